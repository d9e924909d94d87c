/*
 * Turns the open, close and text events of a statistics document into an RtmpStat. Each start
 * tag's name is classified into a Name, then matched against the Node on top of a small stack. A
 * child that maps to nothing starts a skip, so its whole subtree is passed over by depth counting.
 * A field child points the text buffer at its target, and that element's close parses or keeps the
 * text. Clients are gathered in per-client members and folded into their stream when the client
 * closes; a live stream is dropped or moved to Idle at its close unless it carries the active
 * marker.
 */
#include "rtmpstat/stat_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "rtmpstat/my_int.h"

namespace marlquist::rtmpstat {

// The element names the records map; every other name is kOther.
enum class StatBuilder::Name : uint8_t {
  kOther,
  kActive,
  kAddress,
  kPid,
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

namespace {

using Name = StatBuilder::Name;

// Classifies a name without its prefix. Called for every start tag, so it looks at the length
// and one byte before comparing. The names only stream details read are compared only with
// details on and after the others, so that the default path does not pay for them.
Name ClassifyLocal(std::string_view n, bool details) {
  // The comparison does not check the size, because every call sits in a case of n.size() equal to
  // the literal's length, so memcmp never reads past n.
  auto is = [&n](std::string_view want) {
    return std::memcmp(n.data(), want.data(), want.size()) == 0;
  };
  switch (n.size()) {
    case 2:
      return is("id") ? Name::kId : Name::kOther;
    case 3:
      return is("pid") ? Name::kPid : Name::kOther;
    case 4:
      if (is("name")) return Name::kName;
      if (is("time")) return Name::kTime;
      if (is("live")) return Name::kLive;
      // Detail-only names are tried last and only when details is set, so without details "meta"
      // is kOther and its subtree is skipped.
      return details && is("meta") ? Name::kMeta : Name::kOther;
    case 5:
      if (is("bw_in")) return Name::kBwIn;
      if (!details) return Name::kOther;
      if (is("video")) return Name::kVideo;
      if (is("audio")) return Name::kAudio;
      if (is("width")) return Name::kWidth;
      return is("codec") ? Name::kCodec : Name::kOther;
    case 6:
      // Several known names are six bytes long, so the first byte narrows the candidates; "stream"
      // and "server" share 's' and are both compared.
      switch (n[0]) {
        case 'a':
          if (is("active")) return Name::kActive;
          return details && is("avsync") ? Name::kAvsync : Name::kOther;
        case 'b':
          return is("bw_out") ? Name::kBwOut : Name::kOther;
        case 'c':
          return is("client") ? Name::kClient : Name::kOther;
        case 'h':
          return details && is("height") ? Name::kHeight : Name::kOther;
        case 's':
          if (is("stream")) return Name::kStream;
          return is("server") ? Name::kServer : Name::kOther;
        case 'u':
          return is("uptime") ? Name::kUptime : Name::kOther;
        default:
          return Name::kOther;
      }
    case 7:
      if (is("dropped")) return Name::kDropped;
      if (is("address")) return Name::kAddress;
      return details && is("profile") ? Name::kProfile : Name::kOther;
    case 8:
      if (is("bw_audio")) return Name::kBwAudio;
      if (is("bw_video")) return Name::kBwVideo;
      if (is("bytes_in")) return Name::kBytesIn;
      if (is("nclients")) return Name::kNclients;
      return details && is("channels") ? Name::kChannels : Name::kOther;
    case 9:
      if (is("bytes_out")) return Name::kBytesOut;
      return is("naccepted") ? Name::kNaccepted : Name::kOther;
    case 10:
      if (is("publishing")) return Name::kPublishing;
      return details && is("frame_rate") ? Name::kFrameRate : Name::kOther;
    case 11:
      if (is("application")) return Name::kApplication;
      return details && is("sample_rate") ? Name::kSampleRate : Name::kOther;
    default:
      return Name::kOther;
  }
}

// The local part of a prefixed name: "a:uptime" is uptime; a name without a colon, or with one
// at either end, stays whole.
std::string_view LocalPart(std::string_view n) {
  const auto colon = std::find(n.begin(), n.end(), ':');
  // ":x" and "x:" stay whole, so neither an empty prefix nor an empty local part is stripped;
  // "a:b:c" splits at its first colon, giving "b:c".
  if (colon == n.begin() || colon == n.end() || colon + 1 == n.end()) return n;
  return n.substr(static_cast<size_t>(colon - n.begin()) + 1);
}

// Known names hold no colon, so a name that is known whole needs no look for a prefix.
Name Classify(std::string_view n, bool details) {
  const Name whole = ClassifyLocal(n, details);
  if (whole != Name::kOther) return whole;
  const std::string_view local = LocalPart(n);
  // When LocalPart returned n unchanged there was no prefix, so the second lookup is skipped:
  // "rtmp:stream" becomes kStream, "rtmp" stays kOther.
  return local.size() == n.size() ? Name::kOther : ClassifyLocal(local, details);
}

}  // namespace

void StatBuilder::Fail(std::string fault) {
  // Only the first fault is kept, and a builder that is already done cannot fail afterwards.
  if (state_ != State::kRunning) return;
  fault_ = std::move(fault);
  state_ = State::kFailed;
}

void StatBuilder::OutOfBounds(std::string_view name, size_t longest_attribute) {
  // Open has already counted this element in open_, so the depth checked includes it; the checks
  // run in Open's order, and the first bound exceeded is the one reported.
  if (open_ > kMaxDepth) {
    Fail(fmt::format("elements nested deeper than {}", kMaxDepth));
  } else if (name.size() > kMaxName) {
    Fail(fmt::format("element name longer than {} bytes", kMaxName));
  } else if (longest_attribute > kMaxName) {
    Fail(fmt::format("attribute name longer than {} bytes", kMaxName));
  }
}

void StatBuilder::Start(std::string_view name) {
  // The first element is the root whatever its name; no node is on the stack yet to match it
  // against.
  if (depth_ == 0) {
    Push(Node::kRoot);
    return;
  }
  // A refused child starts a skip of depth 1, which Open and Close then carry through its subtree.
  // The markers (publishing, active) are recorded inside Match and also return false, so their
  // content is skipped.
  if (!Match(stack_[depth_ - 1], Classify(name, details_))) skip_ = 1;
}

void StatBuilder::End() {
  // A field pushes no node, and its children were skipped, so this close belongs to the field's
  // own element.
  if (field_ != Field::kNone) {
    EndField();
    return;
  }
  switch (stack_[--depth_]) {
    case Node::kLiveStream:
      // Live.back() is the stream closing now, since nothing nested in a stream appends to Live;
      // it is moved out before the pop.
      if (!marked_) {  // not an active stream
        if (workers_) app_->Idle.push_back(std::move(app_->Live.back()));
        app_->Live.pop_back();
      }
      break;
    case Node::kClient:
      // Without either flag, nothing from a client is kept, so the fold is skipped.
      if (details_ || workers_) EndClient();
      break;
    case Node::kRoot:
      EndRoot();
      break;
    default:
      break;
  }
}

void StatBuilder::StartStream(StreamStat* stream) {
  stream_ = stream;
  // Details are allocated when the stream opens, so MatchStream and EndClient can write through
  // Details whenever details_ is set.
  if (details_) stream_->Details = std::make_unique<StreamDetails>();
}

// Folds the client just read into its stream.
void StatBuilder::EndClient() {
  // client_address_ is filled only with workers_, so with details alone no client counts as a
  // relay, and any publishing client sets LocalPublisher.
  if (client_address_.starts_with("unix:")) {
    ++stream_->Relays;
    if (client_publishing_) ++stream_->RelayPublishers;
  } else if (client_publishing_) {
    stream_->LocalPublisher = true;
  }
  if (!details_) return;
  StreamDetails& d = *stream_->Details;
  if (client_publishing_) ++d.Publishers;
  // The sum saturates: Dropped INT64_MAX-1 plus 5 becomes INT64_MAX. Only an addend of that sign
  // can push the sum past that end.
  if (__builtin_add_overflow(d.Dropped, client_dropped_, &d.Dropped)) {
    d.Dropped = client_dropped_ < 0 ? INT64_MIN : INT64_MAX;
  }
  // std::abs(INT64_MIN) is not representable, so that value counts as INT64_MAX; -40 counts as 40.
  const int64_t avsync = client_avsync_ == INT64_MIN ? INT64_MAX : std::abs(client_avsync_);
  d.MaxAvsyncMs = std::max(d.MaxAvsyncMs, avsync);
}

void StatBuilder::IntField(std::string_view name, int64_t* target) {
  // The digits collect in text_ and are parsed only at the element's close; field_name_ is kept
  // for the fault message, and every caller passes a literal.
  field_ = Field::kInt;
  field_name_ = name;
  int_target_ = target;
  text_.clear();
  buf_ = &text_;
}

void StatBuilder::TextField(std::string* target) {
  field_ = Field::kText;
  // The target is cleared first, so a repeated element keeps only the last occurrence's text.
  target->clear();
  buf_ = target;
}

void StatBuilder::ShortField(std::string* target) {
  TextField(target);
  // Set after TextField, which would otherwise leave kText; this value makes Text cap the appended
  // bytes.
  field_ = Field::kShort;
}

// The pid is kept only when it reads as a number: it names the document's worker and is
// checked by nothing else, so a strange one refuses nothing.
void StatBuilder::EndRoot() {
  // Set before the pid check, so Open, Close and Text ignore everything after the root even if the
  // pid is dropped.
  state_ = State::kDone;  // what follows the root is not examined
  int64_t pid = 0;
  // Text keeps at most kMaxShort+1 bytes of a short field, so a 25-byte pid_ was cut off and is
  // dropped rather than parsed.
  if (!pid_.empty() && pid_.size() <= kMaxShort && TryParseMyInt(pid_, &pid) == MyIntFault::kNone) {
    stat_.Pid = pid;
  }
}

void StatBuilder::EndField() {
  // On failure ParseMyInt reruns the parse only to word the message. field_ stays set, but the
  // failed state stops all further events.
  if (field_ == Field::kInt && TryParseMyInt(text_, int_target_) != MyIntFault::kNone) {
    Fail(fmt::format("<{}>: {}", field_name_, ParseMyInt(text_).error().message()));
    return;
  }
  field_ = Field::kNone;
}

// Handles a child of `parent`; returns false when the child maps to nothing.
bool StatBuilder::Match(Node parent, Name n) {
  switch (parent) {
    case Node::kRoot:
      return MatchRoot(n);
    case Node::kServer:
      if (n != Name::kApplication) return false;
      // app_ points into the last server's vector; it changes only when a new application is
      // appended, which also re-points app_.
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
          // Numbers that are never exposed are still parsed into unused_, so a malformed one fails
          // the decode just like a kept one.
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
        // LiveClients is emplaced only with details, so it stays unset in a basic decode even when
        // the document has the element.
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
          // Only reached with details, because Classify yields kAvsync only then.
          IntField("avsync", &client_avsync_);
          return true;
        case Name::kPublishing:
          // The flag counts once per client, however many markers it has; returning false skips
          // the marker's content.
          client_publishing_ = true;
          return false;  // a marker: its content does not matter
        case Name::kAddress:
          // ShortField keeps at most kMaxShort+1 bytes, enough for EndClient's "unix:" test.
          if (!workers_) return false;  // text that only a merge needs
          ShortField(&client_address_);
          return true;
        default:
          return false;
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

bool StatBuilder::MatchRoot(Name n) {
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
    case Name::kPid:
      // The pid is read as capped text and checked at the root's close, so a pid that is no number
      // does not fail the decode the way an IntField would.
      ShortField(&pid_);
      return true;
    default:
      return false;  // nginx_version is text that is never exposed
  }
}

bool StatBuilder::MatchStream(Node parent, Name n) {
  switch (n) {
    case Name::kName:
      TextField(&stream_->Name);
      return true;
    case Name::kClient:
      // The per-client members still hold the previous client's values, so they are reset for each
      // client element.
      ++stream_->Clients;
      client_publishing_ = false;
      client_dropped_ = 0;
      client_avsync_ = 0;
      client_address_.clear();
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
      // The marker counts only under live; under active it is skipped like any unknown child.
      if (parent == Node::kLiveStream) marked_ = true;
      return false;    // a marker: its content does not matter
    case Name::kMeta:  // classified only with details
      // Only classified with details, so StartStream has already created Details.
      media_ = &stream_->Details->Media.emplace();
      Push(Node::kMeta);
      return true;
    default:
      return false;
  }
}

bool StatBuilder::MatchVideo(Name n) {
  switch (n) {
    case Name::kWidth:
      // The optional is emplaced as soon as the element opens, so Width is set even when the
      // element is empty and parses to 0.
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

bool StatBuilder::MatchAudio(Name n) {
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

}  // namespace marlquist::rtmpstat
