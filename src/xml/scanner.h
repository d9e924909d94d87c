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

  // What a step of the scan came to:
  // - kDone: read, up to `at`. A mode's step is done when it has changed the mode.
  // - kNeedMore: cut by the end of what is there. A mode's step has consumed what comes before
  //   `at`; a token is read again from its start once more has come (its `at` is null).
  // - kFailed: refused; the fault is recorded and the mode is kFailed.
  // A whole word, so that a Scanned comes back in two registers with no padding to keep.
  enum class Step : uintptr_t { kDone, kNeedMore, kFailed };
  struct Scanned {
    Step step;
    const char* at;
  };
  static Scanned Done(const char* at) { return {Step::kDone, at}; }
  static Scanned NeedMore(const char* from) { return {Step::kNeedMore, from}; }
  static Scanned Cut() { return {Step::kNeedMore, nullptr}; }
  // What a mode's step comes to when the token at `start` ends it: cut, the token is read again
  // from its start; refused, or done with the mode changed, as it is.
  static Scanned Stopped(Scanned token, const char* start) {
    return token.step == Step::kNeedMore ? NeedMore(start) : token;
  }

  bool Scanning() const { return mode_ <= Mode::kCdata; }

  // Scans what [b, end) holds, counts its lines, and returns the bytes consumed: everything, or
  // up to the start of a token cut by `end`.
  size_t Scan(const char* b, const char* end);
  // The steps of the modes: each reads from p until it changes the mode, needs more or fails.
  Scanned Head(const char* p, const char* end);
  Scanned Prolog(const char* p, const char* end);
  Scanned Content(const char* p, const char* end);
  Scanned Cdata(const char* p, const char* end);
  // Character data from p, with its line ends normalised and, in content, its references
  // replaced, given to the sink when `want` says so. Moves p to the markup that ends it (done:
  // a '<' in content, the "]]>" that closes a CDATA section) or to where to read on from.
  template <bool kInCdata>
  [[gnu::always_inline]] Step TextRun(const char*& p, const char* end, bool want);
  // A character from 0x80 in text or CDATA: moves `p` past it when done.
  Step TextChar(const char*& p, const char* end);

  // The tokens: each is given its start and reads the token whole.
  // Markup at a '<' in content: a tag, a comment, a processing instruction or a CDATA start.
  [[gnu::always_inline]] Scanned Markup(const char* p, const char* end);
  [[gnu::always_inline]] Scanned Name(const char* p, const char* end);
  Scanned NameChar(const char* p, const char* end, bool first);
  [[gnu::always_inline]] Scanned StartTag(const char* p, const char* end);
  Scanned Attributes(const char* p, const char* end, size_t* longest);
  Scanned AttributeValue(const char* p, const char* end, char quote);
  [[gnu::always_inline]] Scanned EndTag(const char* p, const char* end);
  Scanned Reference(const char* p, const char* end, bool text);
  Scanned Comment(const char* p, const char* end);
  Scanned ProcessingInstruction(const char* p, const char* end, bool* declaration);
  Scanned Char(const char* p, const char* end);
  Scanned XmlDeclaration(const char* p, const char* end);
  bool DuplicateAttribute(const char* tag);

  // The builder's word on an event of the token at `at`, which ends at `next`: refused, or
  // done, with the mode kDone once the builder has seen the root close.
  Scanned AfterEvent(const char* at, const char* next) {
    if (sink_.failed()) return Fail(at, sink_.fault());
    if (sink_.done()) mode_ = Mode::kDone;
    return Done(next);
  }
  Scanned Fail(const char* at, std::string_view fault) {
    if (mode_ != Mode::kFailed) {
      bool cr = cr_;
      const size_t line = line_ + CountLines(base_, at, &cr);
      error_ = platform::base::Error(fmt::format("line {}: {}", line, fault));
      mode_ = Mode::kFailed;
    }
    return {Step::kFailed, nullptr};
  }
  Scanned Invalid(const char* at, XML_Error code = XML_ERROR_INVALID_TOKEN) {
    return Fail(at, XML_ErrorString(code));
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
  while (Scanning()) {
    Scanned s{};
    switch (mode_) {
      case Mode::kHead:
        s = Head(p, end);
        break;
      case Mode::kProlog:
        s = Prolog(p, end);
        break;
      case Mode::kContent:
        s = Content(p, end);
        break;
      default:  // kCdata
        s = Cdata(p, end);
        break;
    }
    if (s.step == Step::kFailed) break;
    p = s.at;
    if (s.step == Step::kNeedMore) break;
  }
  // Past the root's end, a refusal or the hand-over to expat, nothing more is read.
  if (!Scanning()) return static_cast<size_t>(end - b);
  line_ += CountLines(b, p, &cr_);
  return static_cast<size_t>(p - b);
}

template <Sink S>
auto Scanner<S>::Head(const char* p, const char* end) -> Scanned {
  if (end - p < 2) return NeedMore(p);
  const auto a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  // Expat switches to UTF-16 on a byte order mark or a zero byte among the first two, even
  // when told the input is UTF-8; the document is refused there.
  if ((a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || a == 0 || b == 0) {
    return Fail(p, "UTF-16 input is not accepted");
  }
  if (a == 0xEF && b == 0xBB) {
    if (end - p < 3) return NeedMore(p);
    if (static_cast<unsigned char>(p[2]) == 0xBF) p += 3;  // the UTF-8 byte order mark
  }
  mode_ = Mode::kProlog;
  return Done(p);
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
auto Scanner<S>::Prolog(const char* p, const char* end) -> Scanned {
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
      return Invalid(p, token && c != 0 ? XML_ERROR_SYNTAX : XML_ERROR_INVALID_TOKEN);
    }
    if (end - p < 2) return NeedMore(p);
    Scanned token;
    if (p[1] == '?') {
      bool declaration = false;
      token = ProcessingInstruction(p, end, &declaration);
      if (token.step != Step::kDone) return Stopped(token, p);
      if (declaration) {
        if (!at_start_) return Invalid(p, XML_ERROR_MISPLACED_XML_PI);
        const Scanned checked = XmlDeclaration(p, token.at);
        if (checked.step != Step::kDone) return checked;
      }
    } else if (p[1] == '!') {
      if (end - p < 4) return NeedMore(p);
      if (p[2] != '-' || p[3] != '-') {
        Expat(p, end);  // a DOCTYPE, or what expat refuses
        return Done(end);
      }
      token = Comment(p, end);
      if (token.step != Step::kDone) return Stopped(token, p);
    } else {
      mode_ = Mode::kContent;  // the root
      token = StartTag(p, end);
      if (token.step == Step::kNeedMore) mode_ = Mode::kProlog;  // read again with more
      return Stopped(token, p);
    }
    at_start_ = false;
    p = token.at;
  }
  return NeedMore(p);
}

template <Sink S>
auto Scanner<S>::Content(const char* p, const char* end) -> Scanned {
  bool want = sink_.WantsText();
  for (;;) {
    const Step text = TextRun<false>(p, end, want);
    if (text != Step::kDone) return {text, p};
    const Scanned markup = Markup(p, end);
    if (markup.step != Step::kDone || mode_ != Mode::kContent) return Stopped(markup, p);
    want = sink_.WantsText();
    p = markup.at;
  }
}

template <Sink S>
auto Scanner<S>::Cdata(const char* p, const char* end) -> Scanned {
  const Step text = TextRun<true>(p, end, sink_.WantsText());
  if (text != Step::kDone) return {text, p};
  mode_ = Mode::kContent;
  return Done(p + 3);  // past "]]>"
}

template <Sink S>
template <bool kInCdata>
inline auto Scanner<S>::TextRun(const char*& p, const char* end, bool want) -> Step {
  for (;;) {
    const char* run = p;
    // In content, markup right after markup is common: no text to look at then.
    while (p < end && (kInCdata || *p != '<')) {
      p = SkipPlainText<kInCdata>(p, end);
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '\n' || c == '\t') {
        ++p;
      } else if (c >= 0x80) {
        const Step step = TextChar(p, end);
        if (step == Step::kFailed) return step;
        if (step == Step::kNeedMore) break;
      } else if (c == ']') {
        if (end - p < 2 || (p[1] == ']' && end - p < 3)) break;
        if (p[1] == ']' && p[2] == '>') {
          if (!kInCdata) return Invalid(p + 2).step;
          if (want && p > run) sink_.Text(run, static_cast<size_t>(p - run));
          return Step::kDone;  // the section's end
        }
        ++p;
      } else {
        break;  // '<' or '&' in content, a CR, or a control character
      }
    }
    if (want && p > run) sink_.Text(run, static_cast<size_t>(p - run));
    if (p == end) return Step::kNeedMore;
    const auto c = static_cast<unsigned char>(*p);
    if (!kInCdata && c == '<') return Step::kDone;
    if (c == '\r') {
      if (end - p < 2) return Step::kNeedMore;  // a LF may follow
      if (want) sink_.Text("\n", 1);
      p += p[1] == '\n' ? 2 : 1;
    } else if (!kInCdata && c == '&') {
      const Scanned reference = Reference(p, end, want);
      if (reference.step != Step::kDone) return reference.step;  // p stays at its start
      p = reference.at;
    } else if (c == ']' || c >= 0x80) {
      return Step::kNeedMore;  // a "]" that may start "]]>", or a character, cut by `end`
    } else {
      return Invalid(p).step;  // a control character
    }
  }
}

template <Sink S>
inline auto Scanner<S>::TextChar(const char*& p, const char* end) -> Step {
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n > 0) {
    p += n;
    return Step::kDone;
  }
  if (n == 0) return Step::kNeedMore;
  Invalid(p);
  return Step::kFailed;
}

template <Sink S>
inline auto Scanner<S>::Markup(const char* p, const char* end) -> Scanned {
  if (end - p < 2) return Cut();
  switch (p[1]) {
    case '/':
      return EndTag(p, end);
    case '?': {
      bool declaration = false;
      const Scanned pi = ProcessingInstruction(p, end, &declaration);
      if (pi.step == Step::kDone && declaration) return Invalid(p, XML_ERROR_MISPLACED_XML_PI);
      return pi;
    }
    case '!':
      if (end - p < 3) return Cut();
      if (p[2] == '-') return Comment(p, end);
      if (p[2] != '[') return Invalid(p + 2);
      if (end - p < 9) return Cut();
      for (int i = 3; i < 9; ++i) {
        if (p[i] != "CDATA["[i - 3]) return Invalid(p + i);
      }
      mode_ = Mode::kCdata;
      return Done(p + 9);
    default:
      return StartTag(p, end);
  }
}

// A name at p: done at the byte after it, which is no name character.
template <Sink S>
inline auto Scanner<S>::Name(const char* p, const char* end) -> Scanned {
  if (p == end) return Cut();
  const auto* bits = xml::kNameTable.bits;
  auto c = static_cast<unsigned char>(*p);
  if ((bits[c] & xml::kNameStartBit) != 0) {
    ++p;
  } else if (c < 0x80) {
    return Invalid(p);
  } else {
    const Scanned first = NameChar(p, end, true);
    if (first.step != Step::kDone) return first;
    p = first.at;
  }
  for (;;) {
    p = SkipAsciiName(p, end);
    if (p == end) return Cut();
    if (static_cast<unsigned char>(*p) < 0x80) return Done(p);
    const Scanned next = NameChar(p, end, false);
    if (next.step != Step::kDone) return next;
    p = next.at;
  }
}

// A character from 0x80 in a name, refused when it is no name character (expat refuses it
// wherever a name goes on).
template <Sink S>
auto Scanner<S>::NameChar(const char* p, const char* end, bool first) -> Scanned {
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n == 0) return Cut();
  if (n < 0 || !(first ? xml::IsNameStartChar(cp) : xml::IsNameChar(cp))) return Invalid(p);
  return Done(p + n);
}

template <Sink S>
inline auto Scanner<S>::StartTag(const char* p, const char* end) -> Scanned {
  const Scanned name_end = Name(p + 1, end);
  if (name_end.step != Step::kDone) return name_end;
  const char* q = name_end.at;
  const std::string_view name(p + 1, static_cast<size_t>(q - p - 1));
  size_t longest = 0;
  bool empty = false;
  if (*q == '>') {
    ++q;
  } else if (*q == '/') {
    if (end - q < 2) return Cut();
    if (q[1] != '>') return Invalid(q + 1);
    q += 2;
    empty = true;
  } else if (IsSpace(static_cast<unsigned char>(*q))) {
    const Scanned attributes = Attributes(q, end, &longest);
    if (attributes.step != Step::kDone) return attributes;
    q = attributes.at;
    empty = q[-2] == '/';
  } else {
    return Invalid(q);
  }
  sink_.Open(name, longest);
  const Scanned opened = AfterEvent(p, q);
  if (opened.step != Step::kDone || mode_ != Mode::kContent) return opened;
  if (empty) {
    sink_.Close();
    return AfterEvent(p, q);
  }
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
  return Done(q);
}

// The attributes of a start tag, from the white space after its name to its '>' or "/>".
template <Sink S>
auto Scanner<S>::Attributes(const char* p, const char* end, size_t* longest) -> Scanned {
  const char* tag = p;
  std::vector<uint32_t>& attributes = bufs_->attributes;
  attributes.clear();
  for (;;) {
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return Cut();
    if (*p == '>' || *p == '/') break;
    const char* name = p;
    const Scanned name_end = Name(p, end);
    if (name_end.step != Step::kDone) return name_end;
    p = name_end.at;
    const size_t length = static_cast<size_t>(p - name);
    *longest = std::max(*longest, length);
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return Cut();
    if (*p != '=') return Invalid(p);
    ++p;
    while (p < end && IsSpace(static_cast<unsigned char>(*p))) ++p;
    if (p == end) return Cut();
    if (*p != '"' && *p != '\'') return Invalid(p);
    const Scanned value = AttributeValue(p + 1, end, *p);
    if (value.step != Step::kDone) return value;
    p = value.at + 1;  // past the closing quote
    if (attributes.size() >= 2 * kMaxAttributes) {
      return Fail(name,
                  fmt::format("markup needs more than {} MiB of parser memory", kTokenLimit >> 20));
    }
    attributes.push_back(static_cast<uint32_t>(name - tag));
    attributes.push_back(static_cast<uint32_t>(length));
    if (p == end) return Cut();
    if (*p == '>' || *p == '/') break;
    if (!IsSpace(static_cast<unsigned char>(*p))) return Invalid(p);
  }
  // At '>' or '/'.
  if (*p == '/') {
    if (end - p < 2) return Cut();
    if (p[1] != '>') return Invalid(p + 1);
    ++p;
  }
  if (DuplicateAttribute(tag)) return {Step::kFailed, nullptr};
  return Done(p + 1);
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

// An attribute value after its opening quote: done at its closing quote.
template <Sink S>
auto Scanner<S>::AttributeValue(const char* p, const char* end, char quote) -> Scanned {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) return Done(p);
    if (c == '<') return Invalid(p);
    const Scanned next = c == '&' ? Reference(p, end, false) : Char(p, end);
    if (next.step != Step::kDone) return next;
    p = next.at;
  }
  return Cut();
}

// One character that markup holds.
template <Sink S>
auto Scanner<S>::Char(const char* p, const char* end) -> Scanned {
  const auto c = static_cast<unsigned char>(*p);
  if (c >= 0x20 && c < 0x80) return Done(p + 1);
  if (c < 0x20) return IsSpace(c) ? Done(p + 1) : Invalid(p);
  uint32_t cp;
  const int n = xml::MultiByteChar(reinterpret_cast<const unsigned char*>(p),
                                   reinterpret_cast<const unsigned char*>(end), &cp);
  if (n > 0) return Done(p + n);
  return n == 0 ? Cut() : Invalid(p);
}

template <Sink S>
inline auto Scanner<S>::EndTag(const char* p, const char* end) -> Scanned {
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
    const Scanned name_end = Name(p + 2, end);
    if (name_end.step != Step::kDone) return name_end;
    q = name_end.at;
    while (q < end && IsSpace(static_cast<unsigned char>(*q))) ++q;
    if (q == end) return Cut();
    if (*q != '>') return Invalid(q);
    ++q;
    if (std::string_view(p + 2, static_cast<size_t>(name_end.at - p - 2)) !=
        std::string_view(top, length)) {
      return Invalid(p, XML_ERROR_TAG_MISMATCH);
    }
  }
  b.name_ends.pop_back();
  sink_.Close();
  return AfterEvent(p, q);
}

// A character or entity reference at p, whose character is text when `text` says so.
template <Sink S>
auto Scanner<S>::Reference(const char* p, const char* end, bool text) -> Scanned {
  const char* q = p + 1;
  if (q == end) return Cut();
  if (*q == '#') {
    ++q;
    if (q == end) return Cut();
    const bool hex = *q == 'x';
    if (hex) ++q;
    uint32_t value = 0;
    bool digits = false, over = false;
    for (;; ++q) {
      if (q == end) return Cut();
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
        return Invalid(q);
      }
      digits = true;
      if (!over) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        over = value >= 0x110000;
      }
    }
    if (over || !xml::IsCharNumber(value)) return Invalid(p, XML_ERROR_BAD_CHAR_REF);
    if (text) {
      char utf8[4];
      sink_.Text(utf8, xml::EncodeUtf8(value, utf8));
    }
    return Done(q + 1);
  }
  const Scanned name_end = Name(q, end);
  if (name_end.step != Step::kDone) return name_end;
  if (*name_end.at != ';') return Invalid(name_end.at);
  const std::string_view name(q, static_cast<size_t>(name_end.at - q));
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
    return Invalid(p, XML_ERROR_UNDEFINED_ENTITY);
  }
  if (text) sink_.Text(&c, 1);
  return Done(name_end.at + 1);
}

// A comment at p ("<!-" seen).
template <Sink S>
auto Scanner<S>::Comment(const char* p, const char* end) -> Scanned {
  if (end - p < 4) return Cut();
  if (p[3] != '-') return Invalid(p + 3);
  const char* q = p + 4;
  while (q < end) {
    if (*q == '-') {
      if (end - q < 2) return Cut();
      if (q[1] == '-') {
        if (end - q < 3) return Cut();
        return q[2] == '>' ? Done(q + 3) : Invalid(q + 2);
      }
      ++q;
      continue;
    }
    const Scanned next = Char(q, end);
    if (next.step != Step::kDone) return next;
    q = next.at;
  }
  return Cut();
}

// A processing instruction at p; `declaration` says whether its target is "xml".
template <Sink S>
auto Scanner<S>::ProcessingInstruction(const char* p, const char* end, bool* declaration)
    -> Scanned {
  const char* target = p + 2;
  const Scanned target_end = Name(target, end);
  if (target_end.step != Step::kDone) return target_end;
  const char* q = target_end.at;
  // The target "xml" in any other letter case is reserved.
  if (q - target == 3 && strncasecmp(target, "xml", 3) == 0) {
    if (std::memcmp(target, "xml", 3) != 0) return Invalid(q);
    *declaration = true;
  }
  if (*q == '?') {
    if (end - q < 2) return Cut();
    return q[1] == '>' ? Done(q + 2) : Invalid(q + 1);
  }
  if (!IsSpace(static_cast<unsigned char>(*q))) return Invalid(q);
  ++q;
  while (q < end) {
    if (*q == '?') {
      if (end - q < 2) return Cut();
      if (q[1] == '>') return Done(q + 2);
      ++q;
      continue;
    }
    const Scanned next = Char(q, end);
    if (next.step != Step::kDone) return next;
    q = next.at;
  }
  return Cut();
}

// The XML declaration [p, end): "<?xml", then version, an optional encoding and an optional
// standalone, each as name = quoted value after white space, and "?>".
template <Sink S>
auto Scanner<S>::XmlDeclaration(const char* p, const char* end) -> Scanned {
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
  if (!ok) return Invalid(std::min(q, stop), XML_ERROR_XML_DECL);  // where it went wrong
  if (version != "1.0") {
    return Fail(
        p, fmt::format("unsupported XML version {}", platform::base::Quote(std::string(version))));
  }
  if (!encoding.empty() &&
      (encoding.size() != 5 || strncasecmp(encoding.data(), "utf-8", 5) != 0)) {
    return Fail(p, fmt::format("unsupported encoding {}: only UTF-8 is accepted",
                               platform::base::Quote(std::string(encoding))));
  }
  return Done(end);
}

}  // namespace marlquist::xml
