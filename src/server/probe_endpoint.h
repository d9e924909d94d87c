#pragma once
// The /probe route: GET /probe?target=NAME fetches the statistics page the configuration names
// NAME and answers its families as the metrics path answers the main page's. Only configured
// names are served; nothing in the query is ever fetched. Built during set-up; Serve runs on
// any connection thread, and each target's fetches use its own connections, so a slow target
// holds only the requests made for it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/nginx_rtmp_collector.h"
#include "platform/base/duration.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "server/route_keys.h"

namespace marlquist::server {

inline constexpr std::string_view kProbePath = "/probe";

// The name a probe's query asks for, percent-decoded, or the text of the 400 answer: "Target
// parameter is missing" (absent or empty), "Target parameter is given more than once", or
// "Malformed query" (a broken escape).
platform::base::Result<std::string> ProbeTargetName(std::string_view query);

// The 400 answer's text for a name that is not configured, the name quoted with escapes.
std::string UnknownTargetText(std::string_view name);

// The fetch's limit for a probe: the X-Prometheus-Scrape-Timeout-Seconds value less half a
// second, at most 10 s (also when the header is absent or not a positive number). A timeout of
// half a second or less leaves no room to give back, and is used whole.
platform::base::Duration ProbeFetchLimit(std::string_view scrape_timeout);

class ProbeEndpoint {
 public:
  explicit ProbeEndpoint(const std::vector<ProbeTarget>& targets);

  // Set-up only, before the first probe: what every target's collector sends.
  void Enable(collector::CollectorSwitches switches);

  // Answers 400 for a query that names no configured target; otherwise lets `admit` (the
  // middleware of the metrics path) refuse the request, and else fetches and answers.
  void Serve(platform::http::ResponseWriter& w, const platform::http::Request& r,
             const std::function<bool(platform::http::ResponseWriter&,
                                      const platform::http::Request&)>& admit) const;

 private:
  std::map<std::string, std::shared_ptr<collector::NginxRtmpCollector>, std::less<>> targets_;
};

}  // namespace marlquist::server
