// Our own XML scanner: the same language as expat's, read piece by piece at memory speed, driving
// a Sink (see xml/sink.h) that is a template parameter so that its calls are inlined.
//
// The document is scanned token by token in the pieces as they arrive. A token cut by the end of
// a piece (a tag, a reference, a comment, a processing instruction, a character cut between its
// bytes, a CR that may be followed by a LF, a "]" that may start "]]>") is carried over and
// completed with the next piece; text and CDATA sections are read as they come, so only markup
// is ever held whole, and a token longer than 8 MiB is refused as expat's decoder refuses
// markup that needs more than that. A document type declaration, which only the prolog may
// hold, hands the whole document to expat: the prolog before it holds nothing but checked
// declarations, comments, processing instructions and white space, which expat is given as the
// same number of line ends.

#include <expat.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/pool.h"
#include "platform/base/quote.h"
#include "platform/base/result.h"
#include "xml/chars.h"
#include "xml/expat_reader.h"
#include "xml/parser_pool.h"
#include "xml/scan_buffers.h"
#include "xml/sink.h"
#include "xml/text_scan.h"

namespace marlquist::xml {

// The most a single token may take, the same figure as expat's parser memory.
inline constexpr size_t kTokenLimit = kParserMemoryLimit;
// A start tag with more attributes than this is refused as markup needing too much memory: expat
// keeps some 100 bytes for each attribute, so it refuses such a tag too.
inline constexpr size_t kMaxAttributes = 32768;
// A token cut by a piece's end is completed with at least this much of the next piece.
inline constexpr size_t kMinCarry = 256;

template <Sink S>
class Scanner {
 public:
  explicit Scanner(S& sink) : sink_(sink) {
    bufs_ = ScanBufferPool().Take();
    if (bufs_ == nullptr) bufs_ = std::make_unique<ScanBuffers>();
    bufs_->carry.clear();
    bufs_->name_ends.clear();
  }
  ~Scanner() {
    const size_t bytes = bufs_->Bytes();
    ScanBufferPool().Give(std::move(bufs_), bytes);
  }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Reads the next piece. Returns false once the document has failed; later pieces are then
  // ignored, as are pieces after the root's end tag.
  bool Feed(std::string_view piece);
  // Ends the input: ok once the root has closed, else the first fault with its line number.
  platform::base::Status Finish();

 private:
  enum class Mode : uint8_t { kHead, kProlog, kContent, kCdata, kDone, kFailed, kExpat };

  bool Scanning() const { return mode_ <= Mode::kCdata; }

  // Scans what [b, end) holds, counts its lines, and returns the bytes consumed: everything, or
  // up to the start of a token cut by `end`.
  size_t Scan(const char* b, const char* end);
  const char* Head(const char* p, const char* end);
  const char* Prolog(const char* p, const char* end);
  const char* Content(const char* p, const char* end);
  const char* Cdata(const char* p, const char* end);

  // Each of these is given the token's start; returns the byte after it, or null when the token
  // is cut by `end` or was refused (then the mode is kFailed).
  [[gnu::always_inline]] const char* Name(const char* p, const char* end);
  const char* NameChar(const char* p, const char* end, bool first);
  // A character from 0x80 in text or CDATA: moves `p` past it and returns its length, or
  // returns 0 when it is cut by `end`, or -1 when XML refuses it (the fault is recorded).
  int TextChar(const char*& p, const char* end);
  [[gnu::always_inline]] const char* StartTag(const char* p, const char* end);
  const char* Attributes(const char* p, const char* end, size_t* longest);
  const char* AttributeValue(const char* p, const char* end, char quote);
  [[gnu::always_inline]] const char* EndTag(const char* p, const char* end);
  const char* Reference(const char* p, const char* end, bool text);
  const char* Comment(const char* p, const char* end);
  const char* ProcessingInstruction(const char* p, const char* end, bool* declaration);
  const char* Char(const char* p, const char* end);
  bool XmlDeclaration(const char* p, const char* end);
  bool DuplicateAttribute(const char* tag);

  // The builder's state after an event of the token at `at`.
  void AfterEvent(const char* at) {
    if (sink_.failed()) {
      Fail(at, sink_.fault());
    } else if (sink_.done()) {
      mode_ = Mode::kDone;
    }
  }
  void Fail(const char* at, std::string_view fault) {
    if (mode_ == Mode::kFailed) return;
    bool cr = cr_;
    const size_t line = line_ + CountLines(base_, at, &cr);
    error_ = platform::base::Error(fmt::format("line {}: {}", line, fault));
    mode_ = Mode::kFailed;
  }
  void Invalid(const char* at, XML_Error code = XML_ERROR_INVALID_TOKEN) {
    Fail(at, XML_ErrorString(code));
  }
  void Expat(const char* p, const char* end);

  S& sink_;
  Mode mode_ = Mode::kHead;
  bool at_start_ = true;  // nothing but a byte order mark before: the declaration may come
  platform::base::Error error_;
  size_t line_ = 1;             // the line at base_
  bool cr_ = false;             // the byte before base_ is a CR
  const char* base_ = nullptr;  // the start of what is being scanned
  size_t rescan_at_ = 0;        // the carry is scanned again once it holds this much
  std::unique_ptr<ScanBuffers> bufs_;
  std::unique_ptr<ExpatReader<S>> expat_;  // the document has a DOCTYPE: expat reads it
  bool expat_ok_ = true;
};

template <Sink S>
bool Scanner<S>::Feed(std::string_view piece) {
  if (mode_ == Mode::kExpat) return expat_ok_ = expat_->Feed(piece);
  std::string& carry = bufs_->carry;
  while (!piece.empty() && Scanning()) {
    if (carry.empty()) {
      const size_t n = Scan(piece.data(), piece.data() + piece.size());
      if (mode_ == Mode::kExpat || !Scanning()) break;
      piece.remove_prefix(n);
      if (!piece.empty()) {
        carry.assign(piece);
        rescan_at_ = std::max(2 * carry.size(), kMinCarry);
        if (carry.size() > kTokenLimit) {
          // A cut token of more than the limit in one piece.
          base_ = carry.data();
          Fail(carry.data(),
               fmt::format("markup needs more than {} MiB of parser memory", kTokenLimit >> 20));
        }
      }
      break;
    }
    const size_t take = std::min(piece.size(), std::max<size_t>(rescan_at_ - carry.size(), 1));
    carry.append(piece.data(), take);
    piece.remove_prefix(take);
    // Not scanned again before it has doubled, so that a token fed in small pieces is not
    // scanned over and over; but never held past the limit without a look.
    if (carry.size() < rescan_at_ && carry.size() <= kTokenLimit) break;
    const size_t n = Scan(carry.data(), carry.data() + carry.size());
    if (mode_ == Mode::kExpat) {
      expat_ok_ = expat_->Feed(piece);
      break;
    }
    if (!Scanning()) break;
    if (n == 0) {
      if (carry.size() > kTokenLimit) {
        base_ = carry.data();
        Fail(carry.data(),
             fmt::format("markup needs more than {} MiB of parser memory", kTokenLimit >> 20));
        break;
      }
      rescan_at_ = 2 * carry.size();
      continue;
    }
    // The token is complete; what is left of the carry came from this piece: scan it there.
    const size_t left = carry.size() - n;
    carry.clear();
    piece = std::string_view(piece.data() - left, piece.size() + left);
  }
  return mode_ == Mode::kExpat ? expat_ok_ : mode_ != Mode::kFailed;
}

template <Sink S>
platform::base::Status Scanner<S>::Finish() {
  std::string& carry = bufs_->carry;
  if (Scanning() && !carry.empty()) {
    const size_t n = Scan(carry.data(), carry.data() + carry.size());
    carry.erase(0, n);
  }
  if (mode_ == Mode::kExpat) return expat_->Finish();
  if (mode_ == Mode::kDone) return {};
  if (mode_ != Mode::kFailed) {
    // Named where the cut token starts, or at the end when nothing is cut, as expat does.
    XML_Error code = carry.empty() ? XML_ERROR_NO_ELEMENTS : XML_ERROR_UNCLOSED_TOKEN;
    if (!carry.empty() && (static_cast<unsigned char>(carry[0]) >= 0x80 || EndsInCutChar(carry))) {
      code = XML_ERROR_PARTIAL_CHAR;
    } else if (mode_ == Mode::kCdata) {
      code = XML_ERROR_UNCLOSED_CDATA_SECTION;
    }
    error_ = platform::base::Error(
        fmt::format("line {}: {}{}", line_,
                    code == XML_ERROR_UNCLOSED_CDATA_SECTION ? "" : "unexpected end of input: ",
                    XML_ErrorString(code)));
    mode_ = Mode::kFailed;
  }
  return error_;
}

template <Sink S>
size_t Scanner<S>::Scan(const char* b, const char* end) {
  base_ = b;
  const char* p = b;
  for (;;) {
    const Mode before = mode_;
    const char* q = p;
    switch (mode_) {
      case Mode::kHead:
        q = Head(p, end);
        break;
      case Mode::kProlog:
        q = Prolog(p, end);
        break;
      case Mode::kContent:
        q = Content(p, end);
        break;
      case Mode::kCdata:
        q = Cdata(p, end);
        break;
      default:
        break;
    }
    if (!Scanning() || mode_ == before) {
      if (Scanning()) p = q;
      break;
    }
    p = q;
  }
  if (mode_ == Mode::kExpat) return static_cast<size_t>(end - b);
  line_ += CountLines(b, p, &cr_);
  return static_cast<size_t>(p - b);
}

template <Sink S>
const char* Scanner<S>::Head(const char* p, const char* end) {
  if (end - p < 2) return p;
  const auto a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  // Expat switches to UTF-16 on a byte order mark or a zero byte among the first two, even
  // when told the input is UTF-8; the document is refused there.
  if ((a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || a == 0 || b == 0) {
    Fail(p, "UTF-16 input is not accepted");
    return p;
  }
  if (a == 0xEF && b == 0xBB) {
    if (end - p < 3) return p;
    if (static_cast<unsigned char>(p[2]) == 0xBF) p += 3;  // the UTF-8 byte order mark
  }
  mode_ = Mode::kProlog;
  return p;
}

// The document handed to expat from the DOCTYPE at p on, behind as many line ends as came
// before it.
template <Sink S>
void Scanner<S>::Expat(const char* p, const char* end) {
  bool cr = cr_;
  const size_t lines = line_ - 1 + CountLines(base_, p, &cr);
  expat_ = std::make_unique<ExpatReader<S>>(sink_);
  mode_ = Mode::kExpat;
  if (lines > 0) expat_->Feed(std::string(lines, '\n'));
  expat_ok_ = expat_->Feed(std::string_view(p, static_cast<size_t>(end - p)));
}

template <Sink S>
const char* Scanner<S>::Prolog(const char* p, const char* end) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (IsSpace(c)) {
      at_start_ = false;
      ++p;
      continue;
    }
    if (c != '<') {
      // What expat reads as a token of a DTD (a name, a literal, a bracket) is out of place;
      // anything else is no token at all.
      const bool token = IsAsciiName(c) || std::strchr("\"'[]()|,%>", c) != nullptr;
      Invalid(p, token && c != 0 ? XML_ERROR_SYNTAX : XML_ERROR_INVALID_TOKEN);
      return p;
    }
    if (end - p < 2) return p;
    const char* q = nullptr;
    if (p[1] == '?') {
      bool declaration = false;
      q = ProcessingInstruction(p, end, &declaration);
      if (q == nullptr) return p;
      if (declaration) {
        if (!at_start_) {
          Invalid(p, XML_ERROR_MISPLACED_XML_PI);
          return p;
        }
        if (!XmlDeclaration(p, q)) return p;
      }
    } else if (p[1] == '!') {
      if (end - p < 4) return p;
      if (p[2] != '-' || p[3] != '-') {
        Expat(p, end);  // a DOCTYPE, or what expat refuses
        return end;
      }
      q = Comment(p, end);
      if (q == nullptr) return p;
    } else {
      mode_ = Mode::kContent;  // the root
      q = StartTag(p, end);
      if (q == nullptr) {
        if (mode_ == Mode::kContent) mode_ = Mode::kProlog;  // cut: read again with more
        return p;
      }
      return q;
    }
    at_start_ = false;
    p = q;
  }
  return p;
}

template <Sink S>
const char* Scanner<S>::Content(const char* p, const char* end) {
  bool want = sink_.WantsText();
  while (p < end) {
    const char* run = p;
    bool cut = false;
    // Markup right after markup is common: no text to look at then.
    while (p < end && *p != '<') {
      p = SkipPlainText(p, end);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '\n' || c == '\t') {
        ++p;
      } else if (c >= 0x80) {
        const int n = TextChar(p, end);
        if (n < 0) return p;
        if (n == 0) {
          cut = true;
          break;
        }
      } else if (c == ']') {
        if (end - p < 2 || (p[1] == ']' && end - p < 3)) {
          cut = true;
          break;
        }
        if (p[1] == ']' && p[2] == '>') {
          Invalid(p + 2);
          return p;
        }
        ++p;
      } else {
        break;
      }
    }
    if (want && p > run) sink_.Text(run, static_cast<size_t>(p - run));
    if (p == end || cut) return p;
    const char c = *p;
    const char* q;
    if (c == '<') {
      if (end - p < 2) return p;
      switch (p[1]) {
        case '/':
          q = EndTag(p, end);
          break;
        case '?': {
          bool declaration = false;
          q = ProcessingInstruction(p, end, &declaration);
          if (q != nullptr && declaration) {
            Invalid(p, XML_ERROR_MISPLACED_XML_PI);
            return p;
          }
          break;
        }
        case '!':
          if (end - p < 3) return p;
          if (p[2] == '-') {
            q = Comment(p, end);
          } else if (p[2] == '[') {
            if (end - p < 9) return p;
            if (std::memcmp(p + 3, "CDATA[", 6) != 0) {
              for (int i = 3; i < 9; ++i) {
                if (p[i] != "CDATA["[i - 3]) {
                  Invalid(p + i);
                  break;
                }
              }
              return p;
            }
            mode_ = Mode::kCdata;
            return p + 9;
          } else {
            Invalid(p + 2);
            return p;
          }
          break;
        default:
          q = StartTag(p, end);
          break;
      }
      if (q == nullptr || mode_ != Mode::kContent) return q == nullptr ? p : q;
      want = sink_.WantsText();
      p = q;
    } else if (c == '&') {
      q = Reference(p, end, want);
      if (q == nullptr) return p;
      p = q;
    } else if (c == '\r') {
      if (end - p < 2) return p;  // a LF may follow
      if (want) sink_.Text("\n", 1);
      p += p[1] == '\n' ? 2 : 1;
    } else {
      Invalid(p);  // a control character
      return p;
    }
  }
  return p;
}

template <Sink S>
const char* Scanner<S>::Cdata(const char* p, const char* end) {
  const bool want = sink_.WantsText();
  while (p < end) {
    const char* run = p;
    bool cut = false, close = false;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c < 0x80 && c != ']') {
        ++p;
      } else if (c == '\n' || c == '\t') {
        ++p;
      } else if (c == ']') {
        if (end - p < 2 || (p[1] == ']' && end - p < 3)) {
          cut = true;
          break;
        }
        if (p[1] == ']' && p[2] == '>') {
          close = true;
          break;
        }
        ++p;
      } else if (c >= 0x80) {
        const int n = TextChar(p, end);
        if (n < 0) return p;
        if (n == 0) {
          cut = true;
          break;
        }
      } else {
        break;  // CR or a control character
      }
    }
    if (want && p > run) sink_.Text(run, static_cast<size_t>(p - run));
    if (close) {
      mode_ = Mode::kContent;
      return p + 3;
    }
    if (p == end || cut) return p;
    if (*p == '\r') {
      if (end - p < 2) return p;
      if (want) sink_.Text("\n", 1);
      p += p[1] == '\n' ? 2 : 1;
    } else {
      Invalid(p);
      return p;
    }
  }
  return p;
}

// A name at p: returns the byte after it (which is no name character), or null when the name
// is cut by `end` or does not start with a name start character.
template <Sink S>
inline const char* Scanner<S>::Name(const char* p, const char* end) {
  if (p == end) return nullptr;
  const auto* bits = xml::kNameTable.bits;
  auto c = static_cast<unsigned char>(*p);
  if ((bits[c] & xml::kNameStartBit) != 0) {
    ++p;
  } else if (c < 0x80) {
    Invalid(p);
    return nullptr;
  } else {
    p = NameChar(p, end, true);
    if (p == nullptr) return nullptr;
  }
  for (;;) {
    p = SkipAsciiName(p, end);
    if (p == end) return nullptr;
    if (static_cast<unsigned char>(*p) < 0x80) return p;
    p = NameChar(p, end, false);
    if (p == nullptr) return nullptr;
  }
}

template <Sink S>
inline int Scanner<S>::TextChar(const char*& p, const char* end) {
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n < 0) Invalid(p);
  if (n > 0) p += n;
  return n;
}

// A character from 0x80 in a name: returns the byte after it, or null when it is cut by `end`
// or is no name character (expat refuses it wherever a name goes on).
template <Sink S>
const char* Scanner<S>::NameChar(const char* p, const char* end, bool first) {
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n == 0) return nullptr;
  if (n < 0 || !(first ? xml::IsNameStartChar(cp) : xml::IsNameChar(cp))) {
    Invalid(p);
    return nullptr;
  }
  return p + n;
}

template <Sink S>
inline const char* Scanner<S>::StartTag(const char* p, const char* end) {
  const char* q = Name(p + 1, end);
  if (q == nullptr) return nullptr;
  const std::string_view name(p + 1, static_cast<size_t>(q - p - 1));
  size_t longest = 0;
  bool empty = false;
  if (*q == '>') {
    ++q;
  } else if (*q == '/') {
    if (end - q < 2) return nullptr;
    if (q[1] != '>') {
      Invalid(q + 1);
      return nullptr;
    }
    q += 2;
    empty = true;
  } else if (IsSpace(static_cast<unsigned char>(*q))) {
    q = Attributes(q, end, &longest);
    if (q == nullptr) return nullptr;
    empty = q[-2] == '/';
  } else {
    Invalid(q);
    return nullptr;
  }
  sink_.Open(name, longest);
  AfterEvent(p);
  if (mode_ != Mode::kContent) return q;
  if (empty) {
    sink_.Close();
    AfterEvent(p);
  } else {
    ScanBuffers& b = *bufs_;
    const size_t used = b.name_ends.empty() ? 0 : b.name_ends.back();
    if (b.names.size() < used + name.size() + 16) {
      b.names.resize(std::max(2 * b.names.size(), used + name.size() + 256));
    }
    char* to = b.names.data() + used;
    if (name.size() <= 16 && end - name.data() >= 16) {
      std::memcpy(to, name.data(), 16);
    } else {
      std::memcpy(to, name.data(), name.size());
    }
    b.name_ends.push_back(static_cast<uint32_t>(used + name.size()));
  }
  return q;
}

// The attributes of a start tag, from the white space after its name to its '>' or "/>".
template <Sink S>
const char* Scanner<S>::Attributes(const char* p, const char* end, size_t* longest) {
  const char* tag = p;
  std::vector<uint32_t>& attributes = bufs_->attributes;
  attributes.clear();
  for (;;) {
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return nullptr;
    if (*p == '>' || *p == '/') break;
    const char* name = p;
    p = Name(p, end);
    if (p == nullptr) return nullptr;
    const size_t length = static_cast<size_t>(p - name);
    *longest = std::max(*longest, length);
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return nullptr;
    if (*p != '=') {
      Invalid(p);
      return nullptr;
    }
    ++p;
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return nullptr;
    if (*p != '"' && *p != '\'') {
      Invalid(p);
      return nullptr;
    }
    const char quote = *p;
    p = AttributeValue(p + 1, end, quote);
    if (p == nullptr) return nullptr;
    ++p;  // the closing quote
    if (attributes.size() >= 2 * kMaxAttributes) {
      Fail(name, fmt::format("markup needs more than {} MiB of parser memory", kTokenLimit >> 20));
      return nullptr;
    }
    attributes.push_back(static_cast<uint32_t>(name - tag));
    attributes.push_back(static_cast<uint32_t>(length));
    if (p == end) return nullptr;
    if (*p == '>' || *p == '/') break;
    if (!IsSpace(static_cast<unsigned char>(*p))) {
      Invalid(p);
      return nullptr;
    }
  }
  // At '>' or '/'.
  if (*p == '/') {
    if (end - p < 2) return nullptr;
    if (p[1] != '>') {
      Invalid(p + 1);
      return nullptr;
    }
    ++p;
  }
  if (DuplicateAttribute(tag)) return nullptr;
  return p + 1;
}

template <Sink S>
bool Scanner<S>::DuplicateAttribute(const char* tag) {
  const std::vector<uint32_t>& a = bufs_->attributes;
  const size_t count = a.size() / 2;
  const auto name = [&](size_t i) { return std::string_view(tag + a[2 * i], a[2 * i + 1]); };
  if (count <= 8) {
    for (size_t i = 1; i < count; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (name(i) == name(j)) {
          Invalid(tag + a[2 * i], XML_ERROR_DUPLICATE_ATTRIBUTE);
          return true;
        }
      }
    }
    return false;
  }
  size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  std::vector<uint32_t>& seen = bufs_->seen;
  seen.assign(slots, 0);
  for (size_t i = 0; i < count; ++i) {
    const std::string_view n = name(i);
    size_t h = std::hash<std::string_view>{}(n) & (slots - 1);
    for (; seen[h] != 0; h = (h + 1) & (slots - 1)) {
      if (name(seen[h] - 1) == n) {
        Invalid(tag + a[2 * i], XML_ERROR_DUPLICATE_ATTRIBUTE);
        return true;
      }
    }
    seen[h] = static_cast<uint32_t>(i + 1);
  }
  return false;
}

// An attribute value after its opening quote: returns its closing quote.
template <Sink S>
const char* Scanner<S>::AttributeValue(const char* p, const char* end, char quote) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) return p;
    if (c == '<') {
      Invalid(p);
      return nullptr;
    }
    if (c == '&') {
      p = Reference(p, end, false);
      if (p == nullptr) return nullptr;
      continue;
    }
    p = Char(p, end);
    if (p == nullptr) return nullptr;
  }
  return nullptr;
}

// One character that markup holds: returns the byte after it.
template <Sink S>
const char* Scanner<S>::Char(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x20 && c < 0x80) return p + 1;
  if (c < 0x20) {
    if (IsSpace(c)) return p + 1;
    Invalid(p);
    return nullptr;
  }
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n < 0) Invalid(p);
  return n > 0 ? p + n : nullptr;
}

template <Sink S>
inline const char* Scanner<S>::EndTag(const char* p, const char* end) {
  ScanBuffers& b = *bufs_;
  const uint32_t top_end = b.name_ends.back();
  const uint32_t top_start = b.name_ends.size() > 1 ? b.name_ends[b.name_ends.size() - 2] : 0;
  const size_t length = top_end - top_start;
  const char* top = b.names.data() + top_start;
  const char* q;
  const auto have = static_cast<size_t>(end - p);
  if (have > length + 2 && p[2 + length] == '>' &&
      (length <= 16 && have >= 18 ? Same16(p + 2, top, length)
                                  : std::memcmp(p + 2, top, length) == 0)) {
    q = p + 3 + length;  // the open element's name, checked when it opened
  } else {
    const char* name_end = Name(p + 2, end);
    if (name_end == nullptr) return nullptr;
    q = name_end;
    while (q < end && IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == end) return nullptr;
    if (*q != '>') {
      Invalid(q);
      return nullptr;
    }
    ++q;
    if (std::string_view(p + 2, static_cast<size_t>(name_end - p - 2)) !=
        std::string_view(top, length)) {
      Invalid(p, XML_ERROR_TAG_MISMATCH);
      return nullptr;
    }
  }
  b.name_ends.pop_back();
  sink_.Close();
  AfterEvent(p);
  return q;
}

// A character or entity reference at p, whose character is text when `text` says so.
template <Sink S>
const char* Scanner<S>::Reference(const char* p, const char* end, bool text) {
  const char* q = p + 1;
  if (q == end) return nullptr;
  if (*q == '#') {
    ++q;
    if (q == end) return nullptr;
    const bool hex = *q == 'x';
    if (hex) ++q;
    uint32_t value = 0;
    bool digits = false, over = false;
    for (;; ++q) {
      if (q == end) return nullptr;
      const char c = *q;
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c == ';' && digits) {
        break;
      } else {
        Invalid(q);
        return nullptr;
      }
      digits = true;
      if (!over) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        over = value >= 0x110000;
      }
    }
    if (over || !xml::IsCharNumber(value)) {
      Invalid(p, XML_ERROR_BAD_CHAR_REF);
      return nullptr;
    }
    if (text) {
      char utf8[4];
      sink_.Text(utf8, xml::EncodeUtf8(value, utf8));
    }
    return q + 1;
  }
  const char* name_end = Name(q, end);
  if (name_end == nullptr) return nullptr;
  if (*name_end != ';') {
    Invalid(name_end);
    return nullptr;
  }
  const std::string_view name(q, static_cast<size_t>(name_end - q));
  char c;
  if (name == "lt") {
    c = '<';
  } else if (name == "gt") {
    c = '>';
  } else if (name == "amp") {
    c = '&';
  } else if (name == "quot") {
    c = '"';
  } else if (name == "apos") {
    c = '\'';
  } else {
    Invalid(p, XML_ERROR_UNDEFINED_ENTITY);
    return nullptr;
  }
  if (text) sink_.Text(&c, 1);
  return name_end + 1;
}

// A comment at p ("<!-" seen).
template <Sink S>
const char* Scanner<S>::Comment(const char* p, const char* end) {
  if (end - p < 4) return nullptr;
  if (p[3] != '-') {
    Invalid(p + 3);
    return nullptr;
  }
  const char* q = p + 4;
  while (q < end) {
    if (*q == '-') {
      if (end - q < 2) return nullptr;
      if (q[1] == '-') {
        if (end - q < 3) return nullptr;
        if (q[2] != '>') {
          Invalid(q + 2);
          return nullptr;
        }
        return q + 3;
      }
      ++q;
      continue;
    }
    q = Char(q, end);
    if (q == nullptr) return nullptr;
  }
  return nullptr;
}

// A processing instruction at p; `declaration` says whether its target is "xml".
template <Sink S>
const char* Scanner<S>::ProcessingInstruction(const char* p, const char* end, bool* declaration) {
  const char* target = p + 2;
  const char* q = Name(target, end);
  if (q == nullptr) return nullptr;
  // The target "xml" in any other letter case is reserved.
  if (q - target == 3 && strncasecmp(target, "xml", 3) == 0) {
    if (std::memcmp(target, "xml", 3) != 0) {
      Invalid(q);
      return nullptr;
    }
    *declaration = true;
  }
  if (*q == '?') {
    if (end - q < 2) return nullptr;
    if (q[1] != '>') {
      Invalid(q + 1);
      return nullptr;
    }
    return q + 2;
  }
  if (!IsSpace(static_cast<unsigned char>(*q))) {
    Invalid(q);
    return nullptr;
  }
  ++q;
  while (q < end) {
    if (*q == '?') {
      if (end - q < 2) return nullptr;
      if (q[1] == '>') return q + 2;
      ++q;
      continue;
    }
    q = Char(q, end);
    if (q == nullptr) return nullptr;
  }
  return nullptr;
}

// The XML declaration [p, end): "<?xml", then version, an optional encoding and an optional
// standalone, each as name = quoted value after white space, and "?>".
template <Sink S>
bool Scanner<S>::XmlDeclaration(const char* p, const char* end) {
  const char* q = p + 5;
  const char* stop = end - 2;
  std::string_view name, value;
  // One pseudo-attribute; false when malformed. `name` is left empty when only white space is
  // left.
  auto next = [&]() {
    name = {};
    if (q == stop) return true;
    if (!IsSpace(static_cast<unsigned char>(*q))) return false;
    while (q < stop && IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == stop) return true;
    const char* n = q;
    while (q < stop && *q != '=' && !IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == stop || q == n) return false;
    name = std::string_view(n, static_cast<size_t>(q - n));
    while (q < stop && IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == stop || *q != '=') return false;
    ++q;
    while (q < stop && IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == stop || (*q != '"' && *q != '\'')) return false;
    const char open = *q++;
    const char* v = q;
    for (; q < stop && *q != open; ++q) {
      const char c = *q;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_')) {
        return false;
      }
    }
    if (q == stop) return false;
    value = std::string_view(v, static_cast<size_t>(q - v));
    ++q;
    return true;
  };
  std::string_view version, encoding;
  bool ok = next() && name == "version";
  if (ok) {
    version = value;
    ok = next();
  }
  if (ok && name == "encoding") {
    ok = !value.empty() &&
         ((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z'));
    encoding = value;
    if (ok) ok = next();
  }
  if (ok && !name.empty()) {
    ok = name == "standalone" && (value == "yes" || value == "no");
    if (ok) {
      while (q < stop && IsSpace(static_cast<unsigned char>(*q))) ++q;
      ok = q == stop;
    }
  }
  if (!ok) {
    Invalid(std::min(q, stop), XML_ERROR_XML_DECL);  // where it went wrong
    return false;
  }
  if (version != "1.0") {
    Fail(p, fmt::format("unsupported XML version {}", platform::base::Quote(std::string(version))));
    return false;
  }
  if (!encoding.empty() &&
      (encoding.size() != 5 || strncasecmp(encoding.data(), "utf-8", 5) != 0)) {
    Fail(p, fmt::format("unsupported encoding {}: only UTF-8 is accepted",
                        platform::base::Quote(std::string(encoding))));
    return false;
  }
  return true;
}

}  // namespace marlquist::xml
