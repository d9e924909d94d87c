/*
 * Builds the exporter's own up, duration and failure-count families, and on each Record counts a
 * failed fetch under its cause before sending all of them. The failure counts carry a target label
 * only when a non-empty target was given.
 */
#include "collector/scrape_figures.h"

#include "collector/fetch_stat.h"
#include "fetch/fetcher.h"

namespace marlquist::collector {

namespace {

struct Cause {
  int code;
  const char* label;
};
// A fixed set, so that every series exists from the first scrape and rate() sees each start.
constexpr Cause kCauses[] = {
    {fetch::kErrFetchRequest, "request"},
    {fetch::kErrFetchStatus, "status"},
    {fetch::kErrFetchBody, "body"},
    {kErrFetchDecode, "decode"},
};

}  // namespace

// An empty target gives the failure counts the single label name "cause".
ScrapeFigures::ScrapeFigures() : ScrapeFigures(std::string()) {}

ScrapeFigures::ScrapeFigures(std::string target)
    : up_("nginx_rtmp_up",
          "Whether this scrape's fetch and decode of the NGINX-RTMP statistics succeeded (1) or "
          "not (0)",
          {}),
      duration_("nginx_rtmp_scrape_duration_seconds",
                "Time this scrape's fetch and decode of the NGINX-RTMP statistics took in seconds",
                {}),
      errors_("nginx_rtmp_scrape_errors_total",
              "Failed fetches of the NGINX-RTMP statistics since start, by cause (request, "
              "status, body, decode)",
              target.empty() ? std::vector<std::string>{"cause"}
                             : std::vector<std::string>{"cause", "target"}),
      target_(std::move(target)) {}

void ScrapeFigures::Record(const platform::base::Error* failure, double seconds,
                           platform::expo::SampleSink& sink) {
  if (failure != nullptr) {
    for (size_t i = 0; i < failures_.size(); ++i) {
      // The first cause whose code matches wins. An error that matches none is counted nowhere,
      // but nginx_rtmp_up is still sent as 0.
      if (failure->Is(kCauses[i].code)) {
        // Each counter stands alone, so relaxed order is enough. A Record running at the same time
        // on another thread may or may not see this increment when it sends.
        failures_[i].fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  up_.collect(sink, failure == nullptr ? 1 : 0);
  duration_.collect(sink, seconds);
  for (size_t i = 0; i < failures_.size(); ++i) {
    const double count = static_cast<double>(failures_[i].load(std::memory_order_relaxed));
    // The number of label values passed must match the label names chosen in the constructor: one
    // without a target, two with one.
    if (target_.empty()) {
      errors_.collectCounter(sink, count, kCauses[i].label);
    } else {
      errors_.collectCounter(sink, count, kCauses[i].label, target_);
    }
  }
}

}  // namespace marlquist::collector
