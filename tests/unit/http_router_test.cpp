/*
 * Tests path cleaning, routing and response writing. RouterTest registers exact and subtree
 * patterns on one Router. Its Serve fills a Request from detail::SplitTarget, routes it, and reads
 * the status, Location, Content-Type and body back from the ResponseWriter. Other tests cover
 * Redirect escaping, case-blind request headers, the ResponseWriter's header and status rules, and
 * the reuse of large body storage.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.h"
#include "platform/http/target.h"

namespace marlquist::platform::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/../metrics", "/metrics"},
      {"/../../x", "/x"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/metrics/", "/metrics/"},
      {"/a//b//", "/a/b/"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
  };
  // A leading slash is added, repeated slashes and . segments collapse, and .. never climbs above
  // the root. A trailing slash survives, and a root result is plain /, while names that merely
  // start with dots are left alone.
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

struct Answer {
  int status;
  std::string location, type, body;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Each handler writes one fixed word, so the body shows which pattern matched.
    auto say = [](std::string text) {
      return [text](ResponseWriter& w, const Request&) { w.Write(text); };
    };
    router_.Handle("/metrics", say("metrics"));
    router_.Handle("/favicon.ico", say("icon"));
    router_.Handle("/tree/", say("tree"));
    // A pattern ending in / matches its whole subtree, and the longer one wins, so /tree/deeper
    // still goes to /tree/ because deep/ needs its slash.
    router_.Handle("/tree/deep/", say("deep"));
    // / catches every unmatched path, so this handler answers 404 itself for anything but the
    // root.
    router_.Handle("/", [](ResponseWriter& w, const Request& r) {
      if (r.path != "/") return NotFound(w, r);
      w.Write("root");
    });
  }

  Answer Serve(const std::string& method, const std::string& target) {
    Request r;
    r.method = method;
    r.target = target;
    detail::TargetParts parts;
    // SplitTarget must accept every target used here; the path it yields is percent-decoded, which
    // is why /%6detrics reaches the /metrics handler.
    EXPECT_TRUE(detail::SplitTarget(method, target, parts)) << target;
    r.path = parts.path;
    r.query = parts.query;
    r.has_query = parts.has_query;
    ResponseWriter w;
    router_.Serve(w, r);
    return {w.Status(), std::string(w.GetHeader("Location")),
            std::string(w.GetHeader("Content-Type")), w.BodyBytes()};
  }

  Router router_;
};

TEST_F(RouterTest, RoutesCleansAndRedirects) {
  const std::string kNotFound = "404 page not found\n";
  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200, "", "metrics"},
      {"HEAD", "/metrics", 200, "", "metrics"},
      {"POST", "/metrics?x=1", 200, "", "metrics"},
      {"BREW", "/metrics", 200, "", "metrics"},
      {"GET", "/%6detrics", 200, "", "metrics"},
      {"GET", "/", 200, "", "root"},
      {"GET", "/?q=1", 200, "", "root"},
      {"GET", "/favicon.ico", 200, "", "icon"},
      {"GET", "/metrics/", 404, "", kNotFound},
      {"GET", "/favicon.ico/", 404, "", kNotFound},
      {"GET", "/nothing", 404, "", kNotFound},
      {"GET", "/metricsx", 404, "", kNotFound},
      {"GET", "/tree/", 200, "", "tree"},
      {"GET", "/tree/leaf", 200, "", "tree"},
      {"GET", "/tree/deep/x", 200, "", "deep"},
      {"GET", "/tree/deeper", 200, "", "tree"},
      {"GET", "//metrics", 301, "/metrics", ""},
      {"GET", "//metrics?x=1&y=2", 301, "/metrics?x=1&y=2", ""},
      {"GET", "/a/../metrics?x=1", 301, "/metrics?x=1", ""},
      {"POST", "/./metrics", 301, "/metrics", ""},
      {"GET", "/metrics/.", 301, "/metrics", ""},
      {"GET", "//metrics?", 301, "/metrics", ""},
      {"GET", "/x//", 301, "/x/", ""},
      {"GET", "/tree", 301, "/tree/", ""},
      {"GET", "/tree?a=b", 301, "/tree/?a=b", ""},
      {"GET", "//tree", 301, "/tree/", ""},
      {"GET", "/a%2F%2Fb", 301, "/a/b", ""},
      {"GET", "/%20//x", 301, "/%20/x", ""},
      {"GET", "http://host/metrics", 200, "", "metrics"},
      {"GET", "http://host", 301, "/", ""},
      {"CONNECT", "//metrics", 404, "", kNotFound},
      {"CONNECT", "/metrics", 200, "", "metrics"},
      {"CONNECT", "/a/../metrics", 404, "", kNotFound},
      {"CONNECT", "example.com:443", 404, "", kNotFound},
      {"CONNECT", "/tree", 301, "/tree/", ""},
  };
  // Unclean paths redirect 301 to their clean form, keeping the query but dropping a lone ?. A
  // subtree pattern asked for without its slash redirects to add it. The method does not matter
  // except for CONNECT: its targets are not cleaned, so unclean or non-path targets get 404 while
  // /tree still redirects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = Serve(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.location, c.location);
    if (c.status == 301) {
      // Only GET redirects carry the HTML link body, and the & in the link must appear as &amp;;
      // the POST case has an empty body.
      if (c.method == "GET") {
        std::string href = c.location;
        for (size_t i = href.find('&'); i != std::string::npos; i = href.find('&', i + 1)) {
          href.replace(i, 1, "&amp;");
        }
        EXPECT_EQ(a.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
      } else {
        EXPECT_EQ(a.body, "");
      }
    } else {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST_F(RouterTest, AnswerHeaders) {
  Answer nf = Serve("GET", "/metrics/");
  EXPECT_EQ(nf.type, "text/plain; charset=utf-8");
  Request r;
  r.method = "GET";
  // Built by hand, without query fields, to check that a NotFound answer sets nosniff.
  r.target = r.path = "/nope";
  ResponseWriter w;
  router_.Serve(w, r);
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");

  // GET and HEAD redirects are typed as HTML, while POST gets no Content-Type at all.
  EXPECT_EQ(Serve("GET", "//metrics").type, "text/html; charset=utf-8");
  EXPECT_EQ(Serve("HEAD", "//metrics").type, "text/html; charset=utf-8");
  EXPECT_EQ(Serve("POST", "//metrics").type, "");
}

TEST_F(RouterTest, AsteriskTarget) {
  // OPTIONS * answers 200 with no body; * with any other method is a bad request.
  Answer options = Serve("OPTIONS", "*");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(Serve("GET", "*").status, 400);
}

TEST(Redirect, EscapesLocationInBodyAndHeader) {
  Request r;
  r.method = "GET";
  r.target = r.path = "/dir/page";
  ResponseWriter w;
  // The Location header keeps the raw text, while the body escapes the quotes, angle brackets,
  // ampersand and apostrophe as HTML entities.
  Redirect(w, r, "/a?x=\"<b>\"&y='1'", 302);
  EXPECT_EQ(w.Status(), 302);
  EXPECT_EQ(w.GetHeader("Location"), "/a?x=\"<b>\"&y='1'");
  EXPECT_EQ(w.BodyBytes(), "<a href=\"/a?x=&#34;&lt;b&gt;&#34;&amp;y=&#39;1&#39;\">Found</a>.\n\n");

  ResponseWriter rel;
  // A relative target resolves against the request path's directory and is cleaned: /dir/ plus
  // other/../next gives /dir/next.
  Redirect(rel, r, "other/../next", 301);
  EXPECT_EQ(rel.GetHeader("Location"), "/dir/next");

  ResponseWriter utf8;
  // Non-ASCII bytes in the Location are percent-encoded with lowercase hex.
  Redirect(utf8, r, "/caf\xc3\xa9", 301);
  EXPECT_EQ(utf8.GetHeader("Location"), "/caf%c3%a9");
}

TEST(RequestHeaders, CaseBlindLookup) {
  Request r;
  r.headers = {{"Accept", "a"}, {"X-Y", "1"}, {"accept", "b"}};
  // Lookup ignores case; Header returns the first match, HeaderValues returns every match in
  // order, and a missing name gives an empty view.
  EXPECT_EQ(r.Header("ACCEPT"), "a");
  EXPECT_EQ(r.Header("missing"), "");
  EXPECT_EQ(r.HeaderValues("accept"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(ResponseWriter, HeadersAndStatus) {
  ResponseWriter w;
  EXPECT_FALSE(w.HeaderWritten());
  w.AddHeader("x-multi", "1");
  w.AddHeader("X-Multi", "2");
  w.SetHeader("content-type", "a");
  w.SetHeader("Content-Type", "b");
  EXPECT_EQ(w.GetHeader("CONTENT-TYPE"), "b");
  // AddHeader appends both X-Multi entries, while SetHeader replaces the single Content-Type,
  // which makes three entries; DelHeader then removes every X-Multi.
  EXPECT_EQ(w.Headers().size(), 3u);
  EXPECT_EQ(w.Headers()[0].first, "X-Multi");  // stored in canonical spelling
  w.DelHeader("x-MULTI");
  EXPECT_EQ(w.Headers().size(), 1u);
  w.WriteHeader(42);  // not a status code: ignored
  EXPECT_FALSE(w.HeaderWritten());
  w.WriteHeader(503);
  // The first valid status sticks, so neither this 200 nor the later Write changes the 503.
  w.WriteHeader(200);
  w.Write("x");
  EXPECT_EQ(w.Status(), 503);
}

// A large body's storage serves the next answer built in place, which keeps what it wrote
// before asking for Body(); a small body is not kept.
TEST(ResponseWriter, RecycledBodyServesTheNextAnswer) {
  const char* storage = nullptr;
  {
    ResponseWriter w;
    w.Body().assign(300 * 1024, 'x');
    storage = w.Body().data();
    // Recycle hands this 300 KiB buffer on to the next ResponseWriter built after it.
    w.Recycle();
  }
  ResponseWriter next;
  next.Write("head;");
  // Body() adopts the recycled storage yet keeps what Write put there first, so the buffer starts
  // with head;.
  std::string& body = next.Body();
  EXPECT_EQ(body.data(), storage);
  EXPECT_EQ(body, "head;");
  EXPECT_GE(body.capacity(), 300u * 1024);
  EXPECT_EQ(next.Status(), 200);

  ResponseWriter small;
  small.Body() = "tiny";
  // Below the size Recycle keeps, the body stays with this writer and nothing is handed on.
  small.Recycle();  // too small to keep
  EXPECT_EQ(small.BodyBytes(), "tiny");
  // next returns the large buffer, so a fresh writer picks it up again.
  next.Recycle();
  ResponseWriter again;
  EXPECT_EQ(again.Body().data(), storage);
  again.Recycle();
}

TEST(SplitTarget, RefusesWhatCannotBeAPath) {
  detail::TargetParts parts;
  // A target with no leading slash, or with a malformed percent escape in its path, is refused,
  // while the query after ? is kept raw.
  EXPECT_FALSE(detail::SplitTarget("GET", "metrics", parts));
  EXPECT_FALSE(detail::SplitTarget("GET", "/bad%zzescape", parts));
  EXPECT_FALSE(detail::SplitTarget("GET", "/bad%2", parts));
  EXPECT_TRUE(detail::SplitTarget("GET", "/ok?%zz", parts));  // the query is not decoded
  EXPECT_EQ(parts.query, "%zz");
}

}  // namespace
}  // namespace marlquist::platform::http
