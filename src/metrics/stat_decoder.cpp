#include "metrics/stat_decoder.h"

#include <expat.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "metrics/my_int.h"
#include "metrics/xml_parser_pool.h"
#include "platform/base/quote.h"

namespace marlquist::metrics {

using platform::base::Error;
using platform::base::Quote;
using platform::base::Result;

namespace {

// The records an open element stands for. Elements that map to nothing are skipped by depth.
enum class Node : uint8_t {
  kRoot,
  kServer,
  kApplication,
  kActive,
  kLive,
  kActiveStream,
  kLiveStream,
  kClient,
  kMeta,
  kVideo,
  kAudio,
};

// What the character data of the element being read as a field goes to.
enum class Field : uint8_t { kNone, kInt, kText };

// The deepest record path is root/server/application/live/stream/meta/video.
constexpr int kMaxNodes = 8;

// Far above anything an NGINX-RTMP server writes (it nests 7 deep, with names of 12 bytes);
// 256 is the depth common XML parsers allow.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxName = 1024;

// The element names the records map; every other name is kOther.
enum class Name : uint8_t {
  kOther,
  kActive,
  kApplication,
  kBwAudio,
  kBwIn,
  kBwOut,
  kBwVideo,
  kBytesIn,
  kBytesOut,
  kClient,
  kDropped,
  kId,
  kLive,
  kName,
  kNaccepted,
  kNclients,
  kPublishing,
  kServer,
  kStream,
  kTime,
  kUptime,
  // Read only with stream details.
  kAudio,
  kAvsync,
  kChannels,
  kCodec,
  kFrameRate,
  kHeight,
  kMeta,
  kProfile,
  kSampleRate,
  kVideo,
  kWidth,
};

// Classifies an element name by its local part (a prefix is ignored: "a:uptime" is uptime).
// Called for every start tag, so it looks at the length and one byte before comparing.
Name Classify(std::string_view n) {
  const size_t colon = n.find(':');
  if (colon != std::string_view::npos && colon != 0 && colon + 1 != n.size()) {
    n.remove_prefix(colon + 1);
  }
  auto is = [&n](std::string_view want) {
    return std::memcmp(n.data(), want.data(), want.size()) == 0;
  };
  switch (n.size()) {
    case 2:
      return is("id") ? Name::kId : Name::kOther;
    case 4:
      if (is("name")) return Name::kName;
      if (is("time")) return Name::kTime;
      if (is("live")) return Name::kLive;
      return Name::kOther;
    case 5:
      return is("bw_in") ? Name::kBwIn : Name::kOther;
    case 6:
      switch (n[0]) {
        case 'a':
          return is("active") ? Name::kActive : Name::kOther;
        case 'b':
          return is("bw_out") ? Name::kBwOut : Name::kOther;
        case 'c':
          return is("client") ? Name::kClient : Name::kOther;
        case 's':
          if (is("stream")) return Name::kStream;
          return is("server") ? Name::kServer : Name::kOther;
        case 'u':
          return is("uptime") ? Name::kUptime : Name::kOther;
        default:
          return Name::kOther;
      }
    case 7:
      return is("dropped") ? Name::kDropped : Name::kOther;
    case 8:
      if (is("bw_audio")) return Name::kBwAudio;
      if (is("bw_video")) return Name::kBwVideo;
      if (is("bytes_in")) return Name::kBytesIn;
      if (is("nclients")) return Name::kNclients;
      return Name::kOther;
    case 9:
      if (is("bytes_out")) return Name::kBytesOut;
      return is("naccepted") ? Name::kNaccepted : Name::kOther;
    case 10:
      return is("publishing") ? Name::kPublishing : Name::kOther;
    case 11:
      return is("application") ? Name::kApplication : Name::kOther;
    default:
      return Name::kOther;
  }
}

// The names only stream details read; asked only for names Classify left as kOther, so that the
// default path does not pay for them.
Name ClassifyDetail(std::string_view n) {
  if (const size_t colon = n.find(':');
      colon != std::string_view::npos && colon != 0 && colon + 1 != n.size()) {
    n.remove_prefix(colon + 1);
  }
  static constexpr std::pair<std::string_view, Name> kNames[] = {
      {"meta", Name::kMeta},         {"video", Name::kVideo},
      {"audio", Name::kAudio},       {"width", Name::kWidth},
      {"height", Name::kHeight},     {"frame_rate", Name::kFrameRate},
      {"codec", Name::kCodec},       {"profile", Name::kProfile},
      {"channels", Name::kChannels}, {"sample_rate", Name::kSampleRate},
      {"avsync", Name::kAvsync},
  };
  for (const auto& [text, value] : kNames) {
    if (n == text) return value;
  }
  return Name::kOther;
}

bool IsPredefinedOrNumeric(std::string_view ref) {
  return (!ref.empty() && ref[0] == '#') || ref == "amp" || ref == "lt" || ref == "gt" ||
         ref == "quot" || ref == "apos";
}

}  // namespace

class StatDecoder::Impl {
 public:
  explicit Impl(Detail detail)
      : details_(detail == Detail::kStreams), pooled_(TakeXmlParser()), parser_(pooled_->parser) {
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Impl::OnStart, &Impl::OnEnd);
    // Character data is wanted only inside a field; the handler is set while one is open, so
    // that expat does not call out for the whitespace and the skipped elements between fields.
    XML_SetXmlDeclHandler(parser_, &Impl::OnXmlDecl);
    XML_SetSkippedEntityHandler(parser_, &Impl::OnSkippedEntity);
    XML_SetExternalEntityRefHandler(parser_, &Impl::OnExternalEntity);
    XML_SetStartDoctypeDeclHandler(parser_, &Impl::OnDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    text_.reserve(64);
  }
  ~Impl() { GiveXmlParser(std::move(pooled_)); }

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

  // expat copies what it is given into its own buffer; bounded pieces keep that buffer small.
  void Parse(std::string_view piece) {
    while (state_ == State::kRunning && !piece.empty()) {
      const int len = static_cast<int>(std::min(piece.size(), kPiece));
      if (pooled_->Parse(piece.data(), len, false) == XML_STATUS_ERROR) AfterError(false);
      piece.remove_prefix(static_cast<size_t>(len));
    }
  }

  Result<RtmpStat> Finish() {
    if (head_.size() < 2) Parse(head_);
    if (state_ == State::kRunning) {
      if (pooled_->Parse(nullptr, 0, true) == XML_STATUS_ERROR) {
        AfterError(true);
      } else {
        Fail("unexpected end of input");  // cannot happen: expat reports an open root itself
      }
    }
    if (state_ == State::kFailed) return error_;
    return std::move(stat_);
  }

 private:
  enum class State : uint8_t { kRunning, kDone, kFailed };

  void AfterError(bool at_end) {
    if (state_ != State::kRunning) return;  // stopped by a handler: done or failed already
    const XML_Error code = XML_GetErrorCode(parser_);
    const auto line = XML_GetCurrentLineNumber(parser_);
    const char* text = XML_ErrorString(code);
    if (code == XML_ERROR_NO_MEMORY && pooled_->memory.refused) {
      error_ = Error(fmt::format("line {}: markup needs more than {} MiB of parser memory", line,
                                 kParserMemoryLimit >> 20));
    } else if (at_end && (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                          code == XML_ERROR_PARTIAL_CHAR)) {
      error_ = Error(fmt::format("line {}: unexpected end of input: {}", line, text));
    } else {
      error_ = Error(fmt::format("line {}: {}", line, text));
    }
    state_ = State::kFailed;
  }

  void Fail(std::string_view fault) {
    if (state_ != State::kRunning) return;
    error_ = Error(fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser_), fault));
    state_ = State::kFailed;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* d = static_cast<Impl*>(self);
    const std::string_view n(name);  // its length is needed twice
    if (d->WithinBounds(n, attrs)) d->Start(n);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char* /*name*/) {
    auto* d = static_cast<Impl*>(self);
    --d->open_;
    d->End();
  }

  // Refuses the element that opens past the depth bound or carries a name past the length
  // bound, as soon as expat reports it.
  bool WithinBounds(std::string_view name, const char** attrs) {
    if (++open_ > kMaxDepth) {
      Fail(fmt::format("elements nested deeper than {}", kMaxDepth));
      return false;
    }
    if (name.size() > kMaxName) {
      Fail(fmt::format("element name longer than {} bytes", kMaxName));
      return false;
    }
    for (; *attrs != nullptr; attrs += 2) {
      if (std::strlen(*attrs) > kMaxName) {
        Fail(fmt::format("attribute name longer than {} bytes", kMaxName));
        return false;
      }
    }
    return true;
  }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    auto* d = static_cast<Impl*>(self);
    if (d->field_ != Field::kNone && d->skip_ == 0) d->buf_->append(s, static_cast<size_t>(len));
  }
  static void XMLCALL OnXmlDecl(void* self, const XML_Char* version, const XML_Char* encoding,
                                int /*standalone*/) {
    auto* d = static_cast<Impl*>(self);
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
      d->Fail(fmt::format("unsupported XML version {}", Quote(version)));
    } else if (encoding != nullptr && strcasecmp(encoding, "utf-8") != 0) {
      d->Fail(fmt::format("unsupported encoding {}: only UTF-8 is accepted", Quote(encoding)));
    }
  }
  static void XMLCALL OnSkippedEntity(void* self, const XML_Char* name, int parameter) {
    if (parameter) return;  // inside the DTD, which is not read
    static_cast<Impl*>(self)->Fail(
        fmt::format("reference to entity {} is not allowed", Quote(name)));
  }
  static int XMLCALL OnExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*,
                                      const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(XML_GetUserData(parser))->Fail("external entities are not allowed");
    return XML_STATUS_ERROR;
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                int) {
    auto* d = static_cast<Impl*>(self);
    d->scan_tags_ = true;
    // With a default handler expat does not expand entities declared in the DTD; it reports
    // their references as skipped, and we refuse them there. Without a DTD no entity can be
    // declared, so the handler is needed only from here on.
    XML_SetDefaultHandler(d->parser_, [](void*, const XML_Char*, int) {});
  }

  // Attribute values expand entities on their own; with a DTD around, look at the raw tag.
  void CheckRawTag() {
    int offset = 0, size = 0;
    const char* buf = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (buf == nullptr || count <= 0 || offset + count > size) return;
    std::string_view raw(buf + offset, static_cast<size_t>(count));
    for (size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
      const size_t semi = raw.find(';', amp);
      if (semi == std::string_view::npos) return;
      const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
      if (!IsPredefinedOrNumeric(ref)) {
        Fail(fmt::format("reference to entity {} is not allowed", Quote(ref)));
        return;
      }
    }
  }

  void Start(std::string_view name) {
    if (state_ != State::kRunning) return;
    if (scan_tags_) CheckRawTag();
    if (skip_ > 0 || field_ != Field::kNone) {
      ++skip_;
      return;
    }
    if (depth_ == 0) {
      Push(Node::kRoot);
      return;
    }
    Name n = Classify(name);
    if (n == Name::kOther && details_) n = ClassifyDetail(name);
    if (!Match(stack_[depth_ - 1], n)) skip_ = 1;
  }

  void End() {
    if (state_ != State::kRunning) return;
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (field_ != Field::kNone) {
      EndField();
      return;
    }
    switch (stack_[--depth_]) {
      case Node::kLiveStream:
        if (!marked_) app_->Live.pop_back();  // checked, but not an active stream
        break;
      case Node::kClient:
        if (details_) EndClient();
        break;
      case Node::kRoot:
        state_ = State::kDone;
        XML_StopParser(parser_, XML_FALSE);  // what follows the root is not examined
        break;
      default:
        break;
    }
  }

  void Push(Node node) { stack_[depth_++] = node; }

  void StartStream(StreamStat* stream) {
    stream_ = stream;
    if (details_) stream_->Details = std::make_unique<StreamDetails>();
  }

  // Folds the client just read into its stream's details.
  void EndClient() {
    StreamDetails& d = *stream_->Details;
    if (client_publishing_) ++d.Publishers;
    if (__builtin_add_overflow(d.Dropped, client_dropped_, &d.Dropped)) {
      d.Dropped = client_dropped_ < 0 ? INT64_MIN : INT64_MAX;
    }
    const int64_t avsync = client_avsync_ == INT64_MIN ? INT64_MAX : std::abs(client_avsync_);
    d.MaxAvsyncMs = std::max(d.MaxAvsyncMs, avsync);
  }

  void IntField(std::string_view name, int64_t* target) {
    field_ = Field::kInt;
    field_name_ = name;
    int_target_ = target;
    text_.clear();
    buf_ = &text_;
    XML_SetCharacterDataHandler(parser_, &Impl::OnText);
  }
  void TextField(std::string* target) {
    field_ = Field::kText;
    target->clear();
    buf_ = target;
    XML_SetCharacterDataHandler(parser_, &Impl::OnText);
  }

  void EndField() {
    if (field_ == Field::kInt && TryParseMyInt(text_, int_target_) != MyIntFault::kNone) {
      Fail(fmt::format("<{}>: {}", field_name_, ParseMyInt(text_).error().message()));
      return;
    }
    field_ = Field::kNone;
    XML_SetCharacterDataHandler(parser_, nullptr);
  }

  // Handles a child of `parent`; returns false when the child maps to nothing.
  bool Match(Node parent, Name n) {
    switch (parent) {
      case Node::kRoot:
        return MatchRoot(n);
      case Node::kServer:
        if (n != Name::kApplication) return false;
        app_ = &stat_.Servers.back().Applications.emplace_back();
        Push(Node::kApplication);
        return true;
      case Node::kApplication:
        switch (n) {
          case Name::kName:
            TextField(&app_->Name);
            return true;
          case Name::kLive:
            Push(Node::kLive);
            return true;
          case Name::kActive:
            Push(Node::kActive);
            return true;
          case Name::kNclients:
            IntField("nclients", &unused_);
            return true;
          case Name::kPublishing:
            IntField("publishing", &unused_);
            return true;
          default:
            return false;
        }
      case Node::kActive:
        if (n != Name::kStream) return false;
        StartStream(&app_->Active.emplace_back());
        Push(Node::kActiveStream);
        return true;
      case Node::kLive:
        if (n == Name::kStream) {
          StartStream(&app_->Live.emplace_back());
          marked_ = false;
          Push(Node::kLiveStream);
        } else if (n == Name::kNclients) {
          IntField("nclients", details_ ? &app_->LiveClients.emplace() : &unused_);
        } else {
          return false;
        }
        return true;
      case Node::kActiveStream:
      case Node::kLiveStream:
        return MatchStream(parent, n);
      case Node::kClient:
        switch (n) {
          case Name::kId:
            IntField("id", &unused_);
            return true;
          case Name::kTime:
            IntField("time", &unused_);
            return true;
          case Name::kDropped:
            IntField("dropped", details_ ? &client_dropped_ : &unused_);
            return true;
          case Name::kAvsync:  // classified only with details
            IntField("avsync", &client_avsync_);
            return true;
          case Name::kPublishing:
            client_publishing_ = true;
            return false;  // a marker: its content does not matter
          default:
            return false;  // address is text that is never exposed
        }
      case Node::kMeta:
        if (n == Name::kVideo) {
          Push(Node::kVideo);
        } else if (n == Name::kAudio) {
          Push(Node::kAudio);
        } else {
          return false;
        }
        return true;
      case Node::kVideo:
        return MatchVideo(n);
      case Node::kAudio:
        return MatchAudio(n);
    }
    return false;
  }

  bool MatchRoot(Name n) {
    switch (n) {
      case Name::kServer:
        stat_.Servers.emplace_back();
        Push(Node::kServer);
        return true;
      case Name::kUptime:
        IntField("uptime", &stat_.Uptime);
        return true;
      case Name::kNaccepted:
        IntField("naccepted", &stat_.Naccepted);
        return true;
      case Name::kBwIn:
        IntField("bw_in", &stat_.BwIn);
        return true;
      case Name::kBytesIn:
        IntField("bytes_in", &stat_.BytesIn);
        return true;
      case Name::kBwOut:
        IntField("bw_out", &stat_.BwOut);
        return true;
      case Name::kBytesOut:
        IntField("bytes_out", &stat_.BytesOut);
        return true;
      default:
        return false;  // nginx_version is text that is never exposed
    }
  }

  bool MatchStream(Node parent, Name n) {
    switch (n) {
      case Name::kName:
        TextField(&stream_->Name);
        return true;
      case Name::kClient:
        ++stream_->Clients;
        client_publishing_ = false;
        client_dropped_ = 0;
        client_avsync_ = 0;
        Push(Node::kClient);
        return true;
      case Name::kBwIn:
        IntField("bw_in", &stream_->BwIn);
        return true;
      case Name::kBwOut:
        IntField("bw_out", &stream_->BwOut);
        return true;
      case Name::kBwAudio:
        IntField("bw_audio", &stream_->BwAudio);
        return true;
      case Name::kBwVideo:
        IntField("bw_video", &stream_->BwVideo);
        return true;
      case Name::kTime:
        IntField("time", details_ ? &stream_->Details->TimeMs : &unused_);
        return true;
      case Name::kBytesIn:
        IntField("bytes_in", details_ ? &stream_->Details->BytesIn : &unused_);
        return true;
      case Name::kBytesOut:
        IntField("bytes_out", details_ ? &stream_->Details->BytesOut : &unused_);
        return true;
      case Name::kActive:
        if (parent == Node::kLiveStream) marked_ = true;
        return false;    // a marker: its content does not matter
      case Name::kMeta:  // classified only with details
        media_ = &stream_->Details->Media.emplace();
        Push(Node::kMeta);
        return true;
      default:
        return false;
    }
  }

  bool MatchVideo(Name n) {
    switch (n) {
      case Name::kWidth:
        IntField("width", &media_->Width.emplace());
        return true;
      case Name::kHeight:
        IntField("height", &media_->Height.emplace());
        return true;
      case Name::kFrameRate:
        IntField("frame_rate", &media_->FrameRate.emplace());
        return true;
      case Name::kCodec:
        TextField(&media_->VideoCodec);
        return true;
      case Name::kProfile:
        TextField(&media_->VideoProfile);
        return true;
      default:
        return false;  // compat and level are never exposed
    }
  }

  bool MatchAudio(Name n) {
    switch (n) {
      case Name::kChannels:
        IntField("channels", &media_->Channels.emplace());
        return true;
      case Name::kSampleRate:
        IntField("sample_rate", &media_->SampleRate.emplace());
        return true;
      case Name::kCodec:
        TextField(&media_->AudioCodec);
        return true;
      case Name::kProfile:
        TextField(&media_->AudioProfile);
        return true;
      default:
        return false;
    }
  }

  // The most expat is given at once (libcurl hands over at most this much per read).
  static constexpr size_t kPiece = 128 * 1024;

  const bool details_;  // stream details are read
  XmlParserPtr pooled_;
  XML_Parser parser_;
  int open_ = 0;  // elements open in the document
  State state_ = State::kRunning;
  Error error_;
  RtmpStat stat_;

  Node stack_[kMaxNodes] = {};
  int depth_ = 0;
  int skip_ = 0;  // depth inside an element that maps to nothing (or inside a field's children)
  bool marked_ = false;     // the open live stream carries the active marker
  bool scan_tags_ = false;  // a DTD was seen: check attributes for entity references
  ApplicationStat* app_ = nullptr;
  StreamStat* stream_ = nullptr;
  MediaStat* media_ = nullptr;
  // The client being read, with details.
  bool client_publishing_ = false;
  int64_t client_dropped_ = 0;
  int64_t client_avsync_ = 0;

  Field field_ = Field::kNone;
  std::string_view field_name_;
  int64_t* int_target_ = nullptr;
  int64_t unused_ = 0;  // checked numbers that are never exposed land here
  std::string* buf_ = nullptr;
  std::string text_;
  std::string head_;  // the first two bytes of the input
};

StatDecoder::StatDecoder(Detail detail) : impl_(std::make_unique<Impl>(detail)) {}
StatDecoder::~StatDecoder() = default;
bool StatDecoder::Feed(std::string_view piece) {
  return impl_->Feed(piece);
}
Result<RtmpStat> StatDecoder::Finish() {
  return impl_->Finish();
}

Result<RtmpStat> DecodeStat(std::string_view body, Detail detail) {
  StatDecoder decoder(detail);
  decoder.Feed(body);
  return decoder.Finish();
}

}  // namespace marlquist::metrics
