#pragma once
// Encoders of gathered families: the text format 0.0.4 and the protocol-buffer forms. Each
// works on the calling thread only and writes through a BodyWriter in chunks of about 64 KiB.

#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/expo/body_writer.h"
#include "platform/expo/gathered.h"

namespace marlquist::platform::expo {

enum class FormatKind { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// Appends one family in the text format 0.0.4 (HELP and TYPE lines, then one line per sample).
void AppendTextFamily(const Gathered& g, const Family& f, std::string& out);

// The two halves of the streaming encoders: what comes before a family's samples, then runs of
// its samples (any split of f.samples, in order).
void AppendTextHeader(const Family& f, std::string& out);
void AppendTextSamples(const Gathered& g, const Family& f, std::span<const uint32_t> samples,
                       std::string& out);
void AppendDelimitedHeader(const Gathered& g, const Family& f, std::string& out);
void AppendDelimitedSamples(const Gathered& g, std::span<const uint32_t> samples, std::string& out);
// The text forms' header ends where the first metric begins; the family's line end follows the
// last run of samples.
void AppendProtoTextHeader(const Family& f, bool one_line, std::string& out);
void AppendProtoTextSamples(const Gathered& g, std::span<const uint32_t> samples, bool one_line,
                            std::string& out);

// Encodes every family in order. Stops at the first failed write and returns its error.
base::Status Encode(const Gathered& g, FormatKind kind, BodyWriter& w);

}  // namespace marlquist::platform::expo
