#pragma once
// Builds an RtmpStat from the events of a statistics document: elements opening and closing,
// and the character data of the element being read as a field. Both decoders drive it, so that
// they keep the same records and the same refusals for everything past well-formedness: the
// bounds on nesting and names, and the numbers of the fields.
//
// The builder knows nothing of the XML syntax. After any call it may have failed (fault() says
// why, without a line: the caller knows where it is) or seen the root close (done()); either
// way the document is over for it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtmpstat/stat.h"
#include "rtmpstat/stat_decoder.h"

namespace marlquist::rtmpstat {

// Far above anything an NGINX-RTMP server writes (it nests 7 deep, with names of 12 bytes);
// 256 is the depth common XML parsers allow.
inline constexpr int kMaxDepth = 256;
inline constexpr size_t kMaxName = 1024;

class StatBuilder {
 public:
  enum class Name : uint8_t;  // the element names the records map

  explicit StatBuilder(Detail detail)
      : details_(Has(detail, Detail::kStreams)), workers_(Has(detail, Detail::kWorkers)) {
    text_.reserve(64);
  }
  StatBuilder(const StatBuilder&) = delete;
  StatBuilder& operator=(const StatBuilder&) = delete;

  // An element opens. `longest_attribute` is the length of its longest attribute name (0 when
  // it has none). Refuses it past the depth bound or the name bounds.
  void Open(std::string_view name, size_t longest_attribute) {
    if (state_ != State::kRunning) return;
    if (++open_ > kMaxDepth || name.size() > kMaxName || longest_attribute > kMaxName) {
      OutOfBounds(name, longest_attribute);
    } else if (skip_ > 0 || field_ != Field::kNone) {
      ++skip_;  // inside an element that maps to nothing, or inside a field
    } else {
      Start(name);
    }
  }
  // The element open last closes.
  void Close() {
    if (state_ != State::kRunning) return;
    --open_;
    if (skip_ > 0) {
      --skip_;
    } else {
      End();
    }
  }
  // Whether character data is read now; when not, the caller need not report it.
  bool WantsText() const { return field_ != Field::kNone && skip_ == 0; }
  // Character data of the element open last, after line-end normalisation and references.
  void Text(const char* s, size_t n) {
    if (!WantsText()) return;
    if (field_ == Field::kShort) n = std::min(n, kMaxShort + 1 - std::min(kMaxShort, buf_->size()));
    buf_->append(s, n);
  }

  void Fail(std::string fault);
  bool failed() const { return state_ == State::kFailed; }
  bool done() const { return state_ == State::kDone; }
  bool running() const { return state_ == State::kRunning; }
  const std::string& fault() const { return fault_; }
  // The record, once done.
  RtmpStat Take() { return std::move(stat_); }

 private:
  enum class State : uint8_t { kRunning, kDone, kFailed };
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
  // What the character data of the element being read as a field goes to. A short field keeps
  // only its first kMaxShort bytes and one more to show it was longer: enough to tell what it
  // starts with, or that it is no pid.
  enum class Field : uint8_t { kNone, kInt, kText, kShort };
  static constexpr size_t kMaxShort = 24;
  // The deepest record path is root/server/application/live/stream/meta/video.
  static constexpr int kMaxNodes = 8;

  void OutOfBounds(std::string_view name, size_t longest_attribute);
  void Start(std::string_view name);
  void End();
  bool Match(Node parent, Name n);
  bool MatchRoot(Name n);
  bool MatchStream(Node parent, Name n);
  bool MatchVideo(Name n);
  bool MatchAudio(Name n);
  void Push(Node node) { stack_[depth_++] = node; }
  void StartStream(StreamStat* stream);
  void EndClient();
  void IntField(std::string_view name, int64_t* target);
  void TextField(std::string* target);
  void ShortField(std::string* target);
  void EndRoot();
  void EndField();

  const bool details_;  // stream details are read
  const bool workers_;  // relay connections and unmarked live streams are kept for a merge
  State state_ = State::kRunning;
  std::string fault_;
  int open_ = 0;  // elements open in the document
  RtmpStat stat_;

  Node stack_[kMaxNodes] = {};
  int depth_ = 0;
  int skip_ = 0;  // depth inside an element that maps to nothing (or inside a field's children)
  bool marked_ = false;  // the open live stream carries the active marker
  ApplicationStat* app_ = nullptr;
  StreamStat* stream_ = nullptr;
  MediaStat* media_ = nullptr;
  // The client being read, with details.
  bool client_publishing_ = false;
  int64_t client_dropped_ = 0;
  int64_t client_avsync_ = 0;
  std::string client_address_;
  std::string pid_;

  Field field_ = Field::kNone;
  std::string_view field_name_;
  int64_t* int_target_ = nullptr;
  int64_t unused_ = 0;  // checked numbers that are never exposed land here
  std::string* buf_ = nullptr;
  std::string text_;
};

}  // namespace marlquist::rtmpstat
