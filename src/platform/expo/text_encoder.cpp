#include <algorithm>
#include <cstring>

#include "platform/expo/encoder.h"
#include "platform/expo/number.h"
#include "platform/expo/out_buffer.h"

namespace marlquist::platform::expo {
namespace {

// Whether any byte of `x` is a backslash, a line feed or (for label values) a double quote.
template <bool kQuote>
bool HasSpecial(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has = [x](char c) {
    const uint64_t y = x ^ (kOnes * static_cast<unsigned char>(c));
    return (y - kOnes) & ~y & kHigh;
  };
  return (has('\\') | has('\n') | (kQuote ? has('"') : 0)) != 0;
}

// Writes `s` at `p` with its escapes; `p` has room for twice its size. Returns the end. Label
// values are short and almost never need escaping: they are checked and copied a word at a
// time, the last word overlapping the one before, with no library call for the copy.
template <bool kQuote>
char* WriteEscaped(char* p, std::string_view s) {
  const size_t n = s.size();
  const char* src = s.data();
  if (n >= 8) {
    size_t i = 0;
    while (i + 8 < n && !HasSpecial<kQuote>(Load64(src + i))) i += 8;
    if (i + 8 >= n && !HasSpecial<kQuote>(Load64(src + n - 8))) {
      return CopyShort(p, src, n);
    }
  } else if (n >= 4) {
    const uint32_t head = Load32(src), tail = Load32(src + n - 4);
    if (!HasSpecial<kQuote>(head) && !HasSpecial<kQuote>(tail)) {
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
      return p + n;
    }
  }
  for (const char c : s) {
    if (c == '\\' || c == '\n' || (kQuote && c == '"')) {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

// Whether any of the `n` bytes at `p` is a backslash, a line feed or a double quote; `n` is at
// least 4. Checked a word at a time, the last word overlapping the one before.
bool HasSpecialIn(const char* p, size_t n) {
  if (n < 8) return HasSpecial<true>(Load32(p)) || HasSpecial<true>(Load32(p + n - 4));
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (HasSpecial<true>(Load64(p + i))) return true;
  }
  return HasSpecial<true>(Load64(p + n - 8));
}

// Writes a label value that needs no escaping, with no library call for the short ones.
char* PutPlain(char* p, std::string_view s) {
  if (s.size() >= 4) return CopyShort(p, s.data(), s.size());
  for (const char c : s) *p++ = c;
  return p;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The fixed parts of a sample line for one descriptor: the name with the opening of the first
// label, the separators before each further label, and the closing before the value.
struct LineParts {
  const Desc* desc = nullptr;
  std::string head;               // name{first="  or  name and a space
  std::vector<std::string> seps;  // ",next="
  size_t fixed = 0;               // bytes of all the parts together, kTail included
  // The closing of the labels: a quote, a brace and a space.
  static constexpr std::string_view kTail = "\"} ";

  void For(const Desc* d, std::string_view name) {
    if (desc == d) return;
    desc = d;
    const std::vector<std::string>& labels = d->sorted_labels();
    head.assign(name);
    seps.clear();
    if (labels.empty()) {
      head += ' ';
    } else {
      head += '{';
      head += labels[0];
      head += "=\"";
      for (size_t i = 1; i < labels.size(); ++i) seps.push_back("\"," + labels[i] + "=\"");
    }
    fixed = head.size() + (labels.empty() ? 0 : kTail.size());
    for (const std::string& s : seps) fixed += s.size();
  }
};

// Room for a number and its line end.
constexpr size_t kNumberRoom = 32 + 1;

}  // namespace

void AppendTextFamily(const Gathered& g, const Family& f, std::string& out) {
  AppendTextHeader(f, out);
  AppendTextSamples(g, f, f.samples, out);
}

void AppendTextHeader(const Family& f, std::string& out) {
  const size_t old = out.size();
  out.resize(old + 16 + 2 * f.name.size() + 2 * f.help.size() + 16);
  char* p = out.data() + old;
  p = Put(p, "# HELP ");
  p = Put(p, f.name);
  *p++ = ' ';
  p = WriteEscaped<false>(p, f.help);
  p = Put(p, "\n# TYPE ");
  p = Put(p, f.name);
  *p++ = ' ';
  p = Put(p, ValueTypeTextName(f.type));
  *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendTextSamples(const Gathered& g, const Family& f, std::span<const uint32_t> samples,
                       std::string& out) {
  thread_local LineParts parts;
  parts.desc = nullptr;
  // Samples are read in order but their labels lie scattered: ask for them a few lines ahead.
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < std::min(kAhead, samples.size()); ++k) g.Prefetch(g.sample(samples[k]));
  // The output grows in blocks, so that a line costs no resize of its own.
  size_t used = out.size();
  for (size_t k = 0; k < samples.size(); ++k) {
    if (k + kAhead < samples.size()) g.Prefetch(g.sample(samples[k + kAhead]));
    const Sample& s = g.sample(samples[k]);
    parts.For(s.desc, f.name);
    const size_t n = s.desc->label_count();
    const char* const labels = g.label_bytes(s);
    const char* end = labels;
    for (size_t i = 0; i < n; ++i) NextLabelValue(end);
    const auto label_size = static_cast<size_t>(end - labels);
    // Twice the label bytes, lengths included, is room for every value escaped.
    const size_t room = parts.fixed + kNumberRoom + 2 * label_size;

    char* p = MakeRoom(out, used, room);
    p = Put(p, parts.head);
    if (n > 0) {
      const char* at = labels;
      // One look over all the label bytes, lengths included, settles most lines: with no byte
      // to escape among them, the values are copied as they are. A length byte that happens to
      // be such a byte only sends the line through the check of each value.
      if (!HasSpecialIn(labels, label_size)) {
        p = PutPlain(p, NextLabelValue(at));
        for (size_t i = 1; i < n; ++i) {
          p = CopyShort(p, parts.seps[i - 1].data(), parts.seps[i - 1].size());
          p = PutPlain(p, NextLabelValue(at));
        }
      } else {
        p = WriteEscaped<true>(p, NextLabelValue(at));
        for (size_t i = 1; i < n; ++i) {
          p = Put(p, parts.seps[i - 1]);
          p = WriteEscaped<true>(p, NextLabelValue(at));
        }
      }
      std::memcpy(p, LineParts::kTail.data(), LineParts::kTail.size());
      p += LineParts::kTail.size();
    }
    p = WriteTextNumber(p, s.value);
    *p++ = '\n';
    used = static_cast<size_t>(p - out.data());
  }
  out.resize(used);
}

}  // namespace marlquist::platform::expo
