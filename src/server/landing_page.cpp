/*
 * Renders the landing page once into a single HTML string by plain concatenation and serves that
 * string. The built-in stylesheet is used when no CSS is given.
 */
#include "server/landing_page.h"

namespace marlquist::server {
namespace {

// Begins and ends with a newline, so the rules start on the line after <style> and "\t</style>"
// lands on a line of its own.
constexpr std::string_view kCSS = R"css(
body {
	font-family: Arial, sans-serif;
	font-size: 18px;
	line-height: 1.8;
	color: #ffffff;
	background: linear-gradient(45deg, #6e7dff, #00b5e2);
	margin: 0;
	padding: 0;
	text-align: center;
	transition: all 0.3s ease-in-out;
	min-height: 100vh;
	display: flex;
	flex-direction: column;
	justify-content: center;
	align-items: center;
	animation: gradientShift 8s infinite alternate ease-in-out;
}
h1 {
	font-size: 4.5em;
	font-weight: bold;
	margin: 20px 0;
	color: #fff;
	text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
	animation: bounce 3s infinite ease-in-out;
}
ul {
	list-style: none;
	padding: 0;
	margin: 50px 0;
	display: flex;
	flex-direction: column;
	align-items: center;
}
ul li {
	width: 80%;
	max-width: 600px;
	background: rgba(255, 255, 255, 0.15);
	border-radius: 20px;
	margin: 15px 0;
	padding: 25px;
	font-size: 1.6em;
	backdrop-filter: blur(10px);
	transition: transform 0.4s ease, box-shadow 0.4s ease;
	cursor: pointer;
	animation: float 5s infinite alternate ease-in-out;
}
ul li:hover {
	transform: translateY(-5px) scale(1.05);
	box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}
a {
	color: #ffffff;
	font-weight: bold;
	font-size: 1.5em;
	padding: 12px 25px;
	border-radius: 12px;
	background: rgba(255, 255, 255, 0.15);
	display: inline-block;
	transition: background 0.3s ease, transform 0.3s ease;
	animation: pulse 3s infinite ease-in-out;
}
a:hover {
	background: rgba(255, 255, 255, 0.25);
	transform: scale(1.1);
}
p {
	font-size: 1.5em;
	color: #e0e0e0;
	max-width: 800px;
	margin-top: 20px;
	text-align: center;
}
p.version {
	font-size: 1.3em;
	color: #f0f0f0;
	margin-top: 50px;
}
@media (max-width: 768px) {
	h1 {
		font-size: 3.5em;
	}
	ul li {
		width: 90%;
		font-size: 1.4em;
	}
}
@keyframes gradientShift {
	from {
		background: linear-gradient(45deg, #6e7dff, #00b5e2);
	}
	to {
		background: linear-gradient(45deg, #00b5e2, #6e7dff);
	}
}
@keyframes bounce {
	0%, 100% {
		transform: translateY(0);
	}
	50% {
		transform: translateY(-10px);
	}
}
@keyframes float {
	from {
		transform: translateY(0);
	}
	to {
		transform: translateY(-10px);
	}
}
@keyframes pulse {
	0% {
		transform: scale(1);
	}
	50% {
		transform: scale(1.05);
	}
	100% {
		transform: scale(1);
	}
}
)css";

std::string Render(const LandingPageConfig& c) {
  std::string out;
  // The stylesheet dominates the size; 1024 bytes cover the fixed markup and a short name, links
  // and version, and anything longer only grows the string.
  out.reserve(kCSS.size() + 1024);
  out += "<!DOCTYPE html>\n<html>\n<head>\n";
  out += "\t<meta charset=\"UTF-8\">\n";
  out += "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  // Points at the /favicon.ico route registered beside this page.
  out += "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n";
  // The name is used twice, as title and as heading.
  out += "\t<title>" + c.Name + "</title>\n";
  out += "\t<style>" + c.CSS + "\t</style>\n";
  out += "</head>\n<body>\n";
  out += "\t<h1>" + c.Name + "</h1>\n";
  out += "\t<ul>\n";
  // One list item per link, in the order given; an empty list leaves an empty <ul>.
  for (const LandingPageLinks& link : c.Links) {
    out += "\t\t<li><a href=\"" + link.Address + "\">" + link.Text + "</a></li>\n";
  }
  out += "\t</ul>\n";
  out += "\t<p class=\"version\">Version: " + c.Version + "</p>\n";
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace

// Gives a view of the static constant, valid for the life of the program.
std::string_view DefaultLandingPageCSS() {
  return kCSS;
}

platform::base::Result<LandingPageHandler> NewLandingPage(std::string_view css,
                                                          std::string_view name,
                                                          std::vector<LandingPageLinks> links,
                                                          std::string_view version) {
  // An empty css falls back to kCSS. All views are copied into owned strings, so the callers'
  // buffers need not outlive the call.
  LandingPageConfig config{std::string(css.empty() ? kCSS : css), std::string(name),
                           std::move(links), std::string(version)};
  // The template is fixed and every value is plain text, so rendering cannot fail.
  return LandingPageHandler(Render(config));
}

void LandingPageHandler::ServeHTTP(platform::http::ResponseWriter& w,
                                   const platform::http::Request& r) const {
  // Returns as soon as NotFound has answered; nothing else is written.
  if (r.path != "/") return platform::http::NotFound(w, r);
  // No caching headers are set; each answer copies the whole stored page.
  w.SetHeader("Content-Type", "text/html; charset=UTF-8");
  w.Write(landingPage);
}

}  // namespace marlquist::server
