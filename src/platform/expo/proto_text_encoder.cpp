// The protocol-buffer text forms: MetricFamily messages as libprotobuf's text printer writes
// them, multi-line (two spaces of indent a level) or on one line, without linking libprotobuf.

#include <cstring>

#include "platform/expo/encoder.h"
#include "platform/expo/number.h"
#include "platform/expo/out_buffer.h"

namespace marlquist::platform::expo {
namespace {

// An escaped byte takes at most four (a backslash and three octal digits).
constexpr size_t kEscapedMax = 4;

// Writes the bytes of a string field the way the printer quotes them, without the quotes: C
// escapes for line feed, carriage return, tab, quotes and backslash, three octal digits for
// every other byte outside printable ASCII (so UTF-8 is written byte by byte). Returns the end.
char* WriteEscaped(char* p, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '"':
      case '\'':
      case '\\':
        *p++ = ch;
        break;
      default:
        p[0] = static_cast<char>('0' + (c >> 6));
        p[1] = static_cast<char>('0' + ((c >> 3) & 7));
        p[2] = static_cast<char>('0' + (c & 7));
        p += 3;
    }
  }
  return p;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// One level's indent in the multi-line form; the one-line form separates fields by a space.
constexpr std::string_view kIndent = "  ";

// Writes `key: "value"` at `depth` and its separator.
char* PutStringField(char* p, bool one_line, size_t depth, std::string_view key,
                     std::string_view value) {
  if (one_line) {
    *p++ = ' ';
  } else {
    for (size_t i = 0; i < depth; ++i) p = Put(p, kIndent);
  }
  p = Put(p, key);
  p = Put(p, ": \"");
  p = WriteEscaped(p, value);
  *p++ = '"';
  if (!one_line) *p++ = '\n';
  return p;
}

// Opens `key {` at `depth`.
char* PutOpen(char* p, bool one_line, size_t depth, std::string_view key) {
  if (one_line) {
    *p++ = ' ';
    p = Put(p, key);
    return Put(p, " {");
  }
  for (size_t i = 0; i < depth; ++i) p = Put(p, kIndent);
  p = Put(p, key);
  return Put(p, " {\n");
}

char* PutClose(char* p, bool one_line, size_t depth) {
  if (one_line) return Put(p, " }");
  for (size_t i = 0; i < depth; ++i) p = Put(p, kIndent);
  return Put(p, "}\n");
}

// Room for the fixed parts of one label pair or of a metric's frame and value, at any depth
// used here, with the number.
constexpr size_t kFixedRoom = 96;

}  // namespace

void AppendProtoTextHeader(const Family& f, bool one_line, std::string& out) {
  const size_t used = out.size();
  char* p = MakeRoom(out, used, kFixedRoom + kEscapedMax * (f.name.size() + f.help.size()));
  p = Put(p, "name: \"");
  p = WriteEscaped(p, f.name);
  p = Put(p, one_line ? "\" help: \"" : "\"\nhelp: \"");
  p = WriteEscaped(p, f.help);
  p = Put(p, one_line ? "\" type: " : "\"\ntype: ");
  p = Put(p, ValueTypeEnumName(f.type));
  if (!one_line) *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendProtoTextSamples(const Gathered& g, std::span<const uint32_t> samples, bool one_line,
                            std::string& out) {
  size_t used = out.size();
  for (uint32_t index : samples) {
    const Sample& s = g.sample(index);
    const std::vector<std::string>& names = s.desc->sorted_labels();
    size_t room = kFixedRoom;
    for (size_t i = 0; i < names.size(); ++i) {
      room += kFixedRoom + kEscapedMax * (names[i].size() + g.label_value(s, i).size());
    }
    char* p = MakeRoom(out, used, room);
    p = PutOpen(p, one_line, 0, "metric");
    for (size_t i = 0; i < names.size(); ++i) {
      p = PutOpen(p, one_line, 1, "label");
      p = PutStringField(p, one_line, 2, "name", names[i]);
      p = PutStringField(p, one_line, 2, "value", g.label_value(s, i));
      p = PutClose(p, one_line, 1);
    }
    p = PutOpen(p, one_line, 1, ValueTypeTextName(s.type));
    p = Put(p, one_line ? " value: " : "    value: ");
    p = WriteTextFormatDouble(p, s.value);
    if (!one_line) *p++ = '\n';
    p = PutClose(p, one_line, 1);
    p = PutClose(p, one_line, 0);
    used = static_cast<size_t>(p - out.data());
  }
  out.resize(used);
}

}  // namespace marlquist::platform::expo
