#pragma once
// Streaming decoder of the statistics document into an RtmpStat.
//
// The body may be fed in pieces as it arrives; each piece is parsed at once, so decoding
// overlaps the transfer and the body need not be kept. The decoder is strict about
// well-formedness up to the root's end tag, accepts UTF-8 only, never loads or expands an
// entity beyond the predefined ones and character references, and ignores whatever follows the
// root. One decoder serves one document and is used by one thread at a time.
//
// So that a hostile document cannot drive memory, it is refused as soon as an element opens
// more than 256 deep, an element or attribute name is longer than 1024 bytes, or a single token
// needs more than 8 MiB (a start tag, comment or attribute value of megabytes, which both
// engines hold whole before reporting it; for expat, its parser's memory).

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "rtmpstat/stat.h"

namespace marlquist::rtmpstat {

// Which engine reads the document: our own scanner, or expat, which the scanner is held to
// (tests and the differential fuzz target run both).
enum class Engine : uint8_t { kScanner, kExpat };
// The engine of the scrape path.
inline constexpr Engine kScrapeEngine = Engine::kScanner;

// What a decode keeps: the default figures, or also each stream's details (StreamDetails and
// the applications' client counts). The details' elements are not even looked at by default.
// kWorkers may be added to either: each stream's relay connections between NGINX workers and
// the streams without the active marker, which only a merge of several workers' pages needs.
enum class Detail : uint8_t { kBasic = 0, kStreams = 1, kWorkers = 2 };

constexpr Detail operator|(Detail a, Detail b) {
  return static_cast<Detail>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool Has(Detail set, Detail part) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(part)) != 0;
}

class StatReader;

class StatDecoder {
 public:
  explicit StatDecoder(Detail detail = Detail::kBasic, Engine engine = kScrapeEngine);
  ~StatDecoder();
  StatDecoder(const StatDecoder&) = delete;
  StatDecoder& operator=(const StatDecoder&) = delete;

  // Parses the next piece of the document. Returns false once the document has failed; later
  // pieces are then ignored. Pieces after the root's end tag are ignored too.
  bool Feed(std::string_view piece);
  // Ends the input and returns the record, or the first fault with its line number.
  platform::base::Result<RtmpStat> Finish();

 private:
  std::unique_ptr<StatReader> reader_;
};

// Decodes a whole document held in memory.
platform::base::Result<RtmpStat> DecodeStat(std::string_view body, Detail detail = Detail::kBasic,
                                            Engine engine = kScrapeEngine);

}  // namespace marlquist::rtmpstat
