/*
 * Exports a single gauge, always 1, whose label values are the version and revision given at
 * construction. Collect passes them in the order the Desc names its labels.
 */
#include "platform/stdmetrics/build_info.h"

#include <array>
#include <string_view>

namespace marlquist::platform::stdmetrics {

BuildInfo::BuildInfo(std::string version, std::string revision)
    : info_("marlquist_build_info",
            "A metric with a constant '1' value labeled by version and revision from which "
            "marlquist was built",
            {"version", "revision"}),
      version_(std::move(version)),
      revision_(std::move(revision)) {}

void BuildInfo::Collect(expo::SampleSink& sink) const {
  const std::array<std::string_view, 2> labels{version_, revision_};
  sink.AddGauge(info_, 1, labels);
}

}  // namespace marlquist::platform::stdmetrics
