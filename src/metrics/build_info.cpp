/*
 * Builds the marlquist_build_info descriptor with version and revision labels, and on each Collect
 * sends 1 labelled with the stored values.
 */
#include "metrics/build_info.h"

namespace marlquist::metrics {

BuildInfo::BuildInfo(std::string version, std::string revision)
    : info_("marlquist_build_info",
            "A metric with a constant '1' value labeled by version and revision from which "
            "marlquist was built",
            {"version", "revision"}),
      version_(std::move(version)),
      revision_(std::move(revision)) {}

void BuildInfo::Collect(platform::expo::SampleSink& sink) {
  // Label values follow the descriptor's label order: version first, then revision.
  info_.collect(sink, 1, version_, revision_);
}

}  // namespace marlquist::metrics
