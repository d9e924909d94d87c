#pragma once
// A document read by a pooled expat parser, its callbacks driving a Sink (see xml/sink.h): the
// reference our scanner is held to, and what the scanner hands a document with a DOCTYPE to.

#include <expat.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/base/quote.h"
#include "platform/base/result.h"
#include "xml/parser_pool.h"
#include "xml/sink.h"

namespace marlquist::xml {

// Whether an entity reference's name is one that needs no declaration.
inline bool IsPredefinedOrNumeric(std::string_view ref) {
  return (!ref.empty() && ref[0] == '#') || ref == "amp" || ref == "lt" || ref == "gt" ||
         ref == "quot" || ref == "apos";
}

template <Sink S>
class ExpatReader {
 public:
  explicit ExpatReader(S& sink) : sink_(sink), pooled_(TakeXmlParser()), parser_(pooled_->parser) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &ExpatReader::OnStart, &ExpatReader::OnEnd);
    // Character data is wanted only inside a field; the handler is set while one is open, so
    // that expat does not call out for the whitespace and the skipped elements between fields.
    XML_SetXmlDeclHandler(parser_, &ExpatReader::OnXmlDecl);
    XML_SetSkippedEntityHandler(parser_, &ExpatReader::OnSkippedEntity);
    XML_SetExternalEntityRefHandler(parser_, &ExpatReader::OnExternalEntity);
    XML_SetStartDoctypeDeclHandler(parser_, &ExpatReader::OnDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~ExpatReader() { GiveXmlParser(std::move(pooled_)); }
  ExpatReader(const ExpatReader&) = delete;
  ExpatReader& operator=(const ExpatReader&) = delete;

  // Reads the next piece. Returns false once the document has failed.
  bool Feed(std::string_view piece) {
    if (head_.size() < 2 && state_ == State::kRunning) {
      // Expat switches to UTF-16 on a byte order mark or a leading "<" with a zero byte, even
      // when told the input is UTF-8; hold the first two bytes back to refuse that.
      const size_t take = std::min(piece.size(), 2 - head_.size());
      head_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (head_.size() < 2) return true;
      if (head_ == "\xfe\xff" || head_ == "\xff\xfe" || head_[0] == '\0' || head_[1] == '\0') {
        Fail("UTF-16 input is not accepted");
        return false;
      }
      Parse(head_);
    }
    Parse(piece);
    return state_ != State::kFailed;
  }

  // Ends the input: ok once the root has closed, else the first fault with its line number.
  platform::base::Status Finish() {
    if (head_.size() < 2) Parse(head_);
    if (state_ == State::kRunning) {
      if (pooled_->Parse(nullptr, 0, true) == XML_STATUS_ERROR) {
        AfterError(true);
      } else {
        Fail("unexpected end of input");  // cannot happen: expat reports an open root itself
      }
    }
    if (state_ == State::kFailed) return error_;
    return {};
  }

 private:
  enum class State : uint8_t { kRunning, kDone, kFailed };

  // expat copies what it is given into its own buffer; bounded pieces keep that buffer small.
  void Parse(std::string_view piece) {
    while (state_ == State::kRunning && !piece.empty()) {
      const int len = static_cast<int>(std::min(piece.size(), kPiece));
      if (pooled_->Parse(piece.data(), len, false) == XML_STATUS_ERROR) AfterError(false);
      piece.remove_prefix(static_cast<size_t>(len));
    }
  }

  void AfterError(bool at_end) {
    if (state_ != State::kRunning) return;  // stopped by a handler: done or failed already
    const XML_Error code = XML_GetErrorCode(parser_);
    const auto line = XML_GetCurrentLineNumber(parser_);
    const char* text = XML_ErrorString(code);
    if (code == XML_ERROR_NO_MEMORY && pooled_->memory.refused) {
      error_ = platform::base::Error(
          fmt::format("line {}: markup needs more than {} MiB of parser memory", line,
                      kParserMemoryLimit >> 20));
    } else if (at_end && (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                          code == XML_ERROR_PARTIAL_CHAR)) {
      error_ =
          platform::base::Error(fmt::format("line {}: unexpected end of input: {}", line, text));
    } else {
      error_ = platform::base::Error(fmt::format("line {}: {}", line, text));
    }
    state_ = State::kFailed;
  }

  void Fail(std::string_view fault) {
    if (state_ != State::kRunning) return;
    error_ =
        platform::base::Error(fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser_), fault));
    state_ = State::kFailed;
    XML_StopParser(parser_, XML_FALSE);
  }

  // After each event: the sink may have failed or seen the root's end.
  void AfterEvent() {
    if (sink_.failed()) {
      Fail(sink_.fault());
    } else if (sink_.done()) {
      state_ = State::kDone;
      XML_StopParser(parser_, XML_FALSE);  // what follows the root is not examined
    } else {
      XML_SetCharacterDataHandler(parser_, sink_.WantsText() ? &ExpatReader::OnText : nullptr);
    }
  }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* d = static_cast<ExpatReader*>(self);
    if (d->state_ != State::kRunning) return;
    size_t longest = 0;
    for (; *attrs != nullptr; attrs += 2) longest = std::max(longest, std::strlen(*attrs));
    if (d->scan_tags_ && !d->CheckRawTag()) return;
    d->sink_.Open(name, longest);
    d->AfterEvent();
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* /*name*/) {
    auto* d = static_cast<ExpatReader*>(self);
    if (d->state_ != State::kRunning) return;
    d->sink_.Close();
    d->AfterEvent();
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<ExpatReader*>(self)->sink_.Text(s, static_cast<size_t>(len));
  }
  static void XMLCALL OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int /*standalone*/) {
    auto* d = static_cast<ExpatReader*>(self);
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      d->Fail(fmt::format("unsupported XML version {}", platform::base::Quote(version)));
    } else if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0) {
      d->Fail(fmt::format("unsupported encoding {}: only UTF-8 is accepted",
                          platform::base::Quote(encoding)));
    }
  }
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int parameter) {
    if (parameter) return;  // inside the DTD, which is not read
    static_cast<ExpatReader*>(self)->Fail(
        fmt::format("reference to entity {} is not allowed", platform::base::Quote(name)));
  }
  static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*,
                                      const XML_Char*, const XML_Char*) {
    static_cast<ExpatReader*>(XML_GetUserData(parser))->Fail("external entities are not allowed");
    return XML_STATUS_ERROR;
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    auto* d = static_cast<ExpatReader*>(self);
    d->scan_tags_ = true;
    // With a default handler expat does not expand entities declared in the DTD; it reports
    // their references as skipped, and we refuse them there. Without a DTD no entity can be
    // declared, so the handler is needed only from here on.
    XML_SetDefaultHandler(d->parser_, [](void*, const XML_Char*, int) {});
  }

  // Attribute values expand entities on their own; with a DTD around, look at the raw tag.
  bool CheckRawTag() {
    int offset = 0, size = 0;
    const char* buf = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (buf == nullptr || count <= 0 || offset + count > size) return true;
    std::string_view raw(buf + offset, static_cast<size_t>(count));
    for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
      const size_t semi = raw.find(';', amp);
      if (semi == std::string_view::npos) return true;
      const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
      if (!IsPredefinedOrNumeric(ref)) {
        Fail(fmt::format("reference to entity {} is not allowed", platform::base::Quote(ref)));
        return false;
      }
    }
    return true;
  }

  // The most expat is given at once (libcurl hands over at most this much per read).
  static constexpr size_t kPiece = 128 * 1024;

  S& sink_;
  XmlParserPtr pooled_;
  XML_Parser parser_;
  State state_ = State::kRunning;
  platform::base::Error error_;
  bool scan_tags_ = false;  // a DTD was seen: check attributes for entity references
  std::string head_;        // the first two bytes of the input
};

}  // namespace marlquist::xml
