#include <cstring>

#include "platform/expo/encoder.h"
#include "platform/expo/number.h"

namespace marlquist::platform::expo {
namespace {

// HELP escapes backslash and line feed; label values also the double quote.
template <bool kQuote>
void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && (!kQuote || c != '"')) continue;
    out.append(s.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// The fixed parts of a sample line for one descriptor: the name with the opening of the first
// label, the separators before each further label, and the closing before the value.
struct LineParts {
  const Desc* desc = nullptr;
  std::string head;               // name{first="  or  name␠
  std::vector<std::string> seps;  // ",next="
  std::string tail;               // "}␠

  void For(const Desc* d, std::string_view name) {
    if (desc == d) return;
    desc = d;
    const std::vector<std::string>& labels = d->sorted_labels();
    head.assign(name);
    seps.clear();
    if (labels.empty()) {
      head += ' ';
      tail.clear();
      return;
    }
    head += '{';
    head += labels[0];
    head += "=\"";
    for (size_t i = 1; i < labels.size(); ++i) seps.push_back("\"," + labels[i] + "=\"");
    tail = "\"} ";
  }
};

}  // namespace

void AppendTextFamily(const Gathered& g, const Family& f, std::string& out) {
  AppendTextHeader(f, out);
  AppendTextSamples(g, f, f.samples, out);
}

void AppendTextHeader(const Family& f, std::string& out) {
  out += "# HELP ";
  out.append(f.name);
  out += ' ';
  AppendEscaped<false>(out, f.help);
  out += "\n# TYPE ";
  out.append(f.name);
  out += ' ';
  out += ValueTypeTextName(f.type);
  out += '\n';
}

void AppendTextSamples(const Gathered& g, const Family& f, std::span<const uint32_t> samples,
                       std::string& out) {
  thread_local LineParts parts;
  parts.desc = nullptr;
  for (uint32_t index : samples) {
    const Sample& s = g.sample(index);
    parts.For(s.desc, f.name);
    out += parts.head;
    const size_t n = s.desc->label_count();
    if (n > 0) {
      AppendEscaped<true>(out, g.label_value(s, 0));
      for (size_t i = 1; i < n; ++i) {
        out += parts.seps[i - 1];
        AppendEscaped<true>(out, g.label_value(s, i));
      }
      out += parts.tail;
    }
    char num[32];
    char* end = WriteTextNumber(num, s.value);
    *end++ = '\n';
    out.append(num, end);
  }
}

}  // namespace marlquist::platform::expo
