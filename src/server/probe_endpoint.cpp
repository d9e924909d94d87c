/*
 * Serves probe requests. It picks one configured target by the query's target parameter and builds
 * a registry holding only that target's collector. That collector is bounded by a time limit taken
 * from the scrape-timeout header, and the answer goes out through ServeMetrics.
 */
#include "server/probe_endpoint.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/base/quote.h"
#include "platform/expo/registry.h"
#include "platform/http/query.h"
#include "server/metrics_endpoint.h"

namespace marlquist::server {

namespace http = platform::http;
using platform::base::Duration;

namespace {

// Both the cap on any fetch limit and the limit used when the header is missing or unusable.
constexpr Duration kMaxProbeLimit = std::chrono::seconds(10);
constexpr Duration kScrapeTimeoutMargin = std::chrono::milliseconds(500);

// One target's collector held to one request's limit, as the only source of a gather.
class LimitedProbe final : public platform::expo::Collector {
 public:
  LimitedProbe(std::shared_ptr<collector::NginxRtmpCollector> target, Duration limit)
      : target_(std::move(target)), limit_(limit) {}
  // Describes nothing; the registration below relies on undeclared collectors being accepted.
  void Describe(platform::expo::DescSink&) override {}
  void Collect(platform::expo::SampleSink& sink) override { target_->CollectWithin(sink, limit_); }

 private:
  std::shared_ptr<collector::NginxRtmpCollector> target_;
  Duration limit_;
};

}  // namespace

platform::base::Result<std::string> ProbeTargetName(std::string_view query) {
  auto values = http::QueryValues(query, "target");
  if (!values.ok()) return platform::base::Error("Malformed query");
  // "target=a" gives "a"; "target=a&target=b" and "target=" are errors.
  if (values->size() > 1) return platform::base::Error("Target parameter is given more than once");
  if (values->empty() || values->front().empty()) {
    return platform::base::Error("Target parameter is missing");
  }
  return std::move(values->front());
}

std::string UnknownTargetText(std::string_view name) {
  return "Unknown target " + platform::base::Quote(name);
}

Duration ProbeFetchLimit(std::string_view scrape_timeout) {
  double seconds = 0;
  const char* end = scrape_timeout.data() + scrape_timeout.size();
  auto [ptr, ec] = std::from_chars(scrape_timeout.data(), end, seconds);
  // Anything but a whole positive finite number of seconds below 1e6, such as "", "5s", "-1" or
  // "inf", gives the 10 s cap.
  if (scrape_timeout.empty() || ec != std::errc() || ptr != end || !std::isfinite(seconds) ||
      seconds <= 0 || seconds >= 1e6) {
    return kMaxProbeLimit;
  }
  const Duration given =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  // Leaves room for the answer: "5" gives 4.5 s, and "0.3" stays 0.3 s since it is not above the
  // margin. "30" gives 29.5 s, which is then capped to 10 s.
  const Duration limit = given > kScrapeTimeoutMargin ? given - kScrapeTimeoutMargin : given;
  return std::min(limit, kMaxProbeLimit);
}

ProbeEndpoint::ProbeEndpoint(const std::vector<ProbeTarget>& targets) {
  for (const ProbeTarget& t : targets) {
    targets_.emplace(
        t.name, std::make_shared<collector::NginxRtmpCollector>(t.stat_url, t.options, t.name));
  }
}

void ProbeEndpoint::Enable(collector::CollectorSwitches switches) {
  for (auto& [name, target] : targets_) target->Enable(switches);
}

void ProbeEndpoint::Serve(
    http::ResponseWriter& w, const http::Request& r,
    const std::function<bool(http::ResponseWriter&, const http::Request&)>& admit) const {
  auto name = ProbeTargetName(r.query);
  if (!name.ok()) {
    http::WriteError(w, name.error().message(), 400);
    return;
  }
  const auto found = targets_.find(*name);
  if (found == targets_.end()) {
    http::WriteError(w, UnknownTargetText(*name), 400);
    return;
  }
  // Only requests naming a known target are passed to admit; the rest get their 400 without it.
  if (!admit(w, r)) return;
  // A fresh registry per request, so the answer holds this target's samples only.
  platform::expo::Registry reg;
  // An undeclared collector is never refused.
  (void)reg.Register(std::make_shared<LimitedProbe>(
      found->second, ProbeFetchLimit(r.Header("X-Prometheus-Scrape-Timeout-Seconds"))));
  ServeMetrics(reg, w, r);
}

}  // namespace marlquist::server
