#pragma once
// A few idle expat parsers kept for reuse between documents.
//
// Creating a parser allocates its tables and buffers and draws a hash salt from the system's
// entropy; a reset parser keeps its buffers and gets its own salt back. Any thread may take or
// give back a parser; the pool's mutex is held only for that.

#include <expat.h>

namespace marlquist::metrics {

struct PooledXmlParser {
  XML_Parser parser;
  unsigned long salt;  // drawn once per parser, set again after each reset
};

// A parser ready for a new UTF-8 document, with no handlers set.
PooledXmlParser TakeXmlParser();

// Returns a parser for reuse. `small_buffers` says every piece fed to it was small, so that it
// holds no large input buffer; a parser that may hold one is freed instead of kept.
void GiveXmlParser(PooledXmlParser p, bool small_buffers);

}  // namespace marlquist::metrics
