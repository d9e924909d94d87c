/*
 * Tests for the exporter's own Registry of Metric sources. Sources are collected in registration
 * order without a duplicate check, and GetMetrics returns a separate list. The registry can itself
 * be registered with expo::Registry, where it declares nothing, so registering it twice is allowed
 * but every sample then arrives twice. GlobalRegistry and RegisterPrometheus hand the global
 * registry to the library, and Register and Collect are run concurrently.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exporter/registry.h"

namespace marlquist::exporter {
namespace {

namespace expo = platform::expo;

// Sends one gauge whose value identifies the source.
class Fixed final : public Metric {
 public:
  // Keeps a reference to the Desc; TestDesc returns a function-local static, so the reference
  // stays valid for every Fixed.
  explicit Fixed(const expo::Desc& d, double v) : desc_(d), value_(v) {}
  void Collect(expo::SampleSink& sink) override {
    // The label value is the value's text, so sources with different values never collide, while
    // equal values give equal labels.
    sink.AddGauge(desc_, value_, std::vector<std::string_view>{std::to_string(value_)});
  }

 private:
  const expo::Desc& desc_;
  double value_;
};

const expo::Desc& TestDesc() {
  static const expo::Desc d("test_value", "test", {"id"});
  return d;
}

std::vector<double> CollectedValues(Registry& reg) {
  expo::SampleSink sink;
  reg.Collect(sink);
  std::vector<double> values;
  for (const expo::Sample& s : sink.samples()) values.push_back(s.value);
  return values;
}

TEST(Registry, CollectsSourcesInRegistrationOrder) {
  Registry reg;
  reg.Register(std::make_shared<Fixed>(TestDesc(), 3));
  reg.Register(std::make_shared<Fixed>(TestDesc(), 1));
  reg.Register(std::make_shared<Fixed>(TestDesc(), 2));
  EXPECT_EQ(CollectedValues(reg), (std::vector<double>{3, 1, 2}));

  expo::DescSink descs;
  reg.Describe(descs);
  // Describe sends no descriptors, which is why the library accepts this registry twice below.
  EXPECT_TRUE(descs.descs().empty());
}

TEST(Registry, GetMetricsIsASnapshot) {
  Registry reg;
  auto first = std::make_shared<Fixed>(TestDesc(), 1);
  reg.Register(first);
  const auto before = reg.GetMetrics();
  reg.Register(first);  // no duplicate check: asked twice from now on
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(reg.GetMetrics().size(), 2u);
  EXPECT_EQ(CollectedValues(reg), (std::vector<double>{1, 1}));
}

TEST(Registry, RegisteredTwiceWithTheLibraryEverySampleIsADuplicate) {
  auto reg = std::make_shared<Registry>();
  reg->Register(std::make_shared<Fixed>(TestDesc(), 1));
  expo::Registry lib;
  ASSERT_TRUE(lib.Register(reg).ok());
  ASSERT_TRUE(lib.Register(reg).ok());
  const expo::Gathered g = lib.Gather();
  ASSERT_TRUE(g.error());
  EXPECT_NE(g.error()->message().find("was collected before"), std::string::npos);
  ASSERT_EQ(g.families().size(), 1u);
  EXPECT_EQ(g.families()[0].samples.size(), 1u);
}

// The gather holds only the family from the global registry, and its first sample has value 5.
TEST(Registry, RegisterPrometheusHandsOverTheGlobalRegistry) {
  GlobalRegistry()->Register(std::make_shared<Fixed>(TestDesc(), 5));
  expo::Registry lib;
  RegisterPrometheus(lib);
  const expo::Gathered g = lib.Gather();
  EXPECT_FALSE(g.error());
  ASSERT_EQ(g.families().size(), 1u);
  EXPECT_EQ(g.sample(g.families()[0].samples[0]).value, 5);
}

// Thread 0 registers 200 sources while three threads collect; collected sizes depend on timing, so
// only the final count of 200 is pinned.
TEST(Registry, RegisterAndCollectFromManyThreads) {
  Registry reg;
  std::atomic<int> collected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          reg.Register(std::make_shared<Fixed>(TestDesc(), i));
        } else {
          collected += static_cast<int>(CollectedValues(reg).size());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(reg.GetMetrics().size(), 200u);
  EXPECT_GE(collected.load(), 0);
}

}  // namespace
}  // namespace marlquist::exporter
