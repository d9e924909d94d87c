#pragma once
// A few idle expat parsers kept for reuse between documents, each with its memory accounted.
//
// Creating a parser allocates its tables and buffers and draws a hash salt from the system's
// entropy; a reset parser keeps its buffers and gets its own salt back. Every allocation of a
// parser is counted against its own budget of kParserMemoryLimit bytes: past it expat is told
// it is out of memory, so that a long token (expat buffers a whole start tag, comment or
// attribute value before reporting it) cannot drive the peak. A parser given back while it
// holds more than kKeptParserBytes is freed instead of kept, and at most four are kept idle.
// Any thread may take or give back a parser; the pool's mutex is held only for that.

#include <expat.h>

#include <cstddef>
#include <memory>

#include "platform/base/memory_policy.h"

namespace marlquist::xml {

// The most one parser may allocate: 8 MiB, some fifty times what a parser fed pieces of
// 128 KiB holds after a real document of 10,000 streams (150 KiB).
inline constexpr size_t kParserMemoryLimit = 8 * 1024 * 1024;
// A parser holding more than this when given back is freed.
inline constexpr size_t kKeptParserBytes = platform::base::memory::kKeptDecoderBytes;

struct XmlParserMemory {
  size_t used = 0;       // bytes allocated by the parser now
  bool refused = false;  // an allocation was refused since the last reset
};

struct PooledXmlParser {
  XML_Parser parser = nullptr;
  unsigned long salt = 0;  // drawn once per parser, set again after each reset
  XmlParserMemory memory;

  // XML_Parse on this thread with allocations counted against `memory`.
  XML_Status Parse(const char* data, int len, bool final);
};

struct XmlParserFree {
  void operator()(PooledXmlParser* p) const;
};
using XmlParserPtr = std::unique_ptr<PooledXmlParser, XmlParserFree>;

// A parser ready for a new UTF-8 document, with no handlers set.
XmlParserPtr TakeXmlParser();

// Returns a parser for reuse; one that holds more than kKeptParserBytes is freed.
void GiveXmlParser(XmlParserPtr p);

}  // namespace marlquist::xml
