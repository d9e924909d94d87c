#pragma once
// Test support: a collector whose samples come from a function, for gathers built in a test.

#include <functional>
#include <utility>

#include "platform/expo/registry.h"

namespace marlquist::testing_support {

class FuncCollector final : public platform::expo::Collector {
 public:
  explicit FuncCollector(std::function<void(platform::expo::SampleSink&)> f) : f_(std::move(f)) {}
  void Describe(platform::expo::DescSink&) override {}
  void Collect(platform::expo::SampleSink& sink) override { f_(sink); }

 private:
  std::function<void(platform::expo::SampleSink&)> f_;
};

}  // namespace marlquist::testing_support
