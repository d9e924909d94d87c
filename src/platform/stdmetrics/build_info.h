#pragma once
// marlquist_build_info: a constant 1 labelled with the version and the source revision the
// binary was built from. Holds no mutable state, so concurrent Collect calls are safe.

#include <string>

#include "platform/expo/desc.h"
#include "platform/expo/sample_sink.h"

namespace marlquist::platform::stdmetrics {

class BuildInfo {
 public:
  BuildInfo(std::string version, std::string revision);
  void Collect(expo::SampleSink& sink) const;

 private:
  const expo::Desc info_;
  const std::string version_;
  const std::string revision_;
};

}  // namespace marlquist::platform::stdmetrics
