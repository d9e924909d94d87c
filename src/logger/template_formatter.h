#pragma once
// The log-file layout: "[LEVEL] time  [file:line]:  message\n", with the time in RFC 3339
// local time (fraction without trailing zeros, "Z" in UTC) and the caller part removed when
// the entry has no caller.

#include "logger/logger.h"

namespace marlquist::logger {

class TemplateFormatter : public Formatter {
 public:
  void Format(const Entry& entry, std::string& line) override;
};

// RFC 3339 with up to nine fraction digits, in local time.
void AppendRfc3339Local(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace marlquist::logger
