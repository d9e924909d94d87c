// The two engines behind StatDecoder: each drives the record builder as its sink.

#include <memory>

#include "rtmpstat/stat_builder.h"
#include "rtmpstat/stat_reader.h"
#include "xml/expat_reader.h"
#include "xml/scanner.h"

namespace marlquist::rtmpstat {
namespace {

template <template <class> class Engine>
class Reader final : public StatReader {
 public:
  explicit Reader(Detail detail) : builder_(detail), engine_(builder_) {}

  bool Feed(std::string_view piece) override { return engine_.Feed(piece); }
  platform::base::Result<RtmpStat> Finish() override {
    platform::base::Status status = engine_.Finish();
    if (!status.ok()) return status.error();
    return builder_.Take();
  }

 private:
  StatBuilder builder_;  // before the engine, which holds a reference to it
  Engine<StatBuilder> engine_;
};

}  // namespace

std::unique_ptr<StatReader> NewExpatStatReader(Detail detail) {
  return std::make_unique<Reader<xml::ExpatReader>>(detail);
}

std::unique_ptr<StatReader> NewScanStatReader(Detail detail) {
  return std::make_unique<Reader<xml::Scanner>>(detail);
}

}  // namespace marlquist::rtmpstat
