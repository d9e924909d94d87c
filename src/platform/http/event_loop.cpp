#include "platform/http/event_loop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/base/memory_policy.h"
#include "platform/base/thread.h"
#include "platform/http/listener.h"
#include "platform/http/socket_io.h"

namespace marlquist::platform::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
using ConnPtr = std::unique_ptr<Conn>;
using Phase = Conn::Phase;

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr size_t kReadChunk = 16384;
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerWake = 256;
// The loop looks at the shutdown flag and its timers at least this often.
constexpr std::chrono::milliseconds kMaxSleep(1000);
// Waiting connections that, once three quarters of them have gone, leave enough free memory to
// give back.
constexpr size_t kTrimAfter = 1024;
// Workers kept while there is nothing to do, and how long one more waits for work before it ends.
constexpr int kSpareWorkers = 2;
constexpr std::chrono::seconds kSpareWorkerLife(10);
// Warnings of one kind are repeated at most this often, with the count of what they left out.
constexpr std::chrono::seconds kWarnInterval(60);

void SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Ends a connection for good: the closing alert (TLS), then out of the registry, then closed.
void CloseConn(Conn& c, ConnRegistry& reg) {
  c.tls.reset();
  c.plain.reset();
  reg.Remove(c.id);
  ::close(c.fd);
}

// What the loop and the workers pass each other. The workers are detached and hold it, so a
// worker that is still running a request after the loop ended finds it.
struct Handoff {
  std::shared_ptr<ConnRegistry> reg;
  std::shared_ptr<const ServeSetup> setup;
  int max_workers = 1;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConnPtr> jobs;  // complete heads for the workers
  size_t queued_bytes = 0;   // the bytes those jobs hold
  std::deque<ConnPtr> back;  // kept-alive connections for the loop
  int workers = 0;           // running
  int idle = 0;              // of them, waiting for a job
  bool stopping = false;     // the loop has ended: workers finish the queue and end
  int wake_fd = -1;          // tells the loop that `back` has something; valid until stopping
};

void Work(std::shared_ptr<Handoff> h);

// Starts a worker; the caller has counted it in h->workers.
bool StartWorker(const std::shared_ptr<Handoff>& h) {
  try {
    base::StartThreadWithStopSignalsBlocked(Work, h).detach();
  } catch (...) {
    std::lock_guard lock(h->mu);
    --h->workers;
    return false;
  }
  return true;
}

void Work(std::shared_ptr<Handoff> h) {
  for (;;) {
    ConnPtr c;
    {
      std::unique_lock lock(h->mu);
      ++h->idle;
      const bool woken =
          h->cv.wait_for(lock, kSpareWorkerLife, [&] { return h->stopping || !h->jobs.empty(); });
      --h->idle;
      if (h->jobs.empty()) {
        // A quiet spell ends the workers a burst started; a few stay ready.
        if (!woken && !h->stopping && h->workers <= kSpareWorkers) continue;
        --h->workers;
        return;
      }
      c = std::move(h->jobs.front());
      h->jobs.pop_front();
      h->queued_bytes -= c->buffered.size();
    }
    SetNonBlocking(c->fd, false);
    if (c->tls) c->tls->SetNonBlocking(false);
    const bool keep = ServeBuffered(*c, *h->reg, *h->setup);
    // A connection whose last answer ended our side is drained by the loop, not by a worker.
    const bool drain = !keep && c->io().WriteEnded();
    if (keep || drain) {
      SetNonBlocking(c->fd, true);
      if (c->tls) c->tls->SetNonBlocking(true);
      if (drain) c->phase = Conn::Phase::kDraining;
      std::lock_guard lock(h->mu);
      if (!h->stopping) {
        h->back.push_back(std::move(c));
        const uint64_t one = 1;
        (void)!::write(h->wake_fd, &one, sizeof one);
        continue;
      }
    }
    CloseConn(*c, *h->reg);
  }
}

// Says a warning at most once an interval, with the count of the ones left out.
class Throttled {
 public:
  void Say(const std::function<void(const std::string&)>& warn, const std::string& text) {
    const auto now = Clock::now();
    if (now < next_) {
      ++left_out_;
      return;
    }
    if (warn) {
      warn(left_out_ == 0 ? text
                          : fmt::format("{} ({} more since the last report)", text, left_out_));
    }
    left_out_ = 0;
    next_ = now + kWarnInterval;
  }

 private:
  Clock::time_point next_{};
  uint64_t left_out_ = 0;
};

class Loop {
 public:
  Loop(int lfd, const std::string& address, std::shared_ptr<ConnRegistry> reg,
       std::shared_ptr<const ServeSetup> setup, const LoopOptions& options)
      : lfd_(lfd),
        address_(address),
        reg_(std::move(reg)),
        setup_(std::move(setup)),
        options_(options) {}

  std::optional<base::Error> Run();

 private:
  bool Start();
  void Finish();
  void AcceptAll();
  void Admit(int fd);
  void TakeBack();
  void Advance(Conn& c);
  void ReadHead(Conn& c);
  void Drain(Conn& c);
  bool MakeRoom(Conn& c, size_t want);
  ConnPtr Unwatch(Conn& c);
  void Dispatch(Conn& c);
  void Close(Conn& c);
  void CloseOldestWaiting();
  void Watch(Conn& c, uint32_t events);
  void SetDeadline(Conn& c, Clock::time_point t);
  void Expire();
  void GiveBackMemory();
  int SleepMs() const;
  // The time the limits are counted in.
  Clock::time_point Now() const { return options_.clock ? options_.clock() : Clock::now(); }

  int lfd_;
  std::string address_;
  std::shared_ptr<ConnRegistry> reg_;
  std::shared_ptr<const ServeSetup> setup_;
  LoopOptions options_;
  std::shared_ptr<Handoff> handoff_ = std::make_shared<Handoff>();
  int ep_ = -1;
  bool listening_ = false;  // the listener is in the epoll set (it leaves it while out of fds)
  Clock::time_point resume_listening_{};
  std::chrono::milliseconds backoff_{5};
  std::optional<base::Error> failure_;

  std::unordered_map<uint64_t, ConnPtr> waiting_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  std::set<std::pair<Clock::time_point, uint64_t>> oldest_;  // by waiting since
  size_t buffered_ = 0;                                      // head bytes held by waiting_
  size_t peak_waiting_ = 0;  // the most waiting connections since memory was last given back
  Throttled cap_warning_, fd_warning_;
};

bool Loop::Start() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  handoff_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep_ < 0 || handoff_->wake_fd < 0) return false;
  SetNonBlocking(lfd_, true);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, handoff_->wake_fd, &ev) != 0) return false;
  ev.data.u64 = kListenerKey;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev) != 0) return false;
  listening_ = true;
  handoff_->reg = reg_;
  handoff_->setup = setup_;
  handoff_->max_workers = std::max(1, options_.workers);
  const int spare = std::min(kSpareWorkers, handoff_->max_workers);
  for (int i = 0; i < spare; ++i) {
    {
      std::lock_guard lock(handoff_->mu);
      ++handoff_->workers;
    }
    if (!StartWorker(handoff_) && i == 0) return false;
  }
  return true;
}

void Loop::Finish() {
  while (!waiting_.empty()) Close(*waiting_.begin()->second);
  std::deque<ConnPtr> back;
  {
    std::lock_guard lock(handoff_->mu);
    handoff_->stopping = true;
    back.swap(handoff_->back);
    if (handoff_->wake_fd >= 0) ::close(handoff_->wake_fd);
    handoff_->wake_fd = -1;
  }
  handoff_->cv.notify_all();
  for (ConnPtr& c : back) CloseConn(*c, *reg_);
  if (ep_ >= 0) ::close(ep_);
}

std::optional<base::Error> Loop::Run() {
  if (!Start()) {
    Finish();
    return base::Error(
        fmt::format("listen tcp {}: event loop: {}", address_, std::strerror(errno)));
  }
  if (!reg_->SetListener(lfd_, LocalPort(lfd_))) {
    Finish();
    return std::nullopt;
  }
  epoll_event events[kMaxEvents];
  while (!failure_ && !reg_->ShuttingDown()) {
    int n = ::epoll_wait(ep_, events, kMaxEvents, SleepMs());
    if (n < 0 && errno != EINTR) {
      failure_ = base::Error(fmt::format("epoll_wait: {}", std::strerror(errno)));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        AcceptAll();
      } else if (key == kWakeKey) {
        TakeBack();
      } else if (auto it = waiting_.find(key); it != waiting_.end()) {
        Advance(*it->second);
      }
    }
    Expire();
    GiveBackMemory();
    if (!listening_ && Clock::now() >= resume_listening_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerKey;
      listening_ = ::epoll_ctl(ep_, EPOLL_CTL_ADD, lfd_, &ev) == 0;
    }
  }
  Finish();
  return failure_;
}

int Loop::SleepMs() const {
  Clock::duration wait = kMaxSleep;
  if (!deadlines_.empty()) wait = std::min(wait, deadlines_.begin()->first - Now());
  // The pause after running out of descriptors is real time, whatever the limits count in.
  if (!listening_) wait = std::min(wait, resume_listening_ - Clock::now());
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::clamp<long>(ms, 0, kMaxSleep.count()));
}

void Loop::AcceptAll() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff_ = std::chrono::milliseconds(5);
      Admit(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || reg_->ShuttingDown()) return;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      fd_warning_.Say(options_.warn,
                      oldest_.empty()
                          ? fmt::format("Accepting a connection failed: {}: no idle connection "
                                        "to close, accepting pauses",
                                        std::strerror(err))
                          : fmt::format("Accepting a connection failed: {}: the oldest idle "
                                        "connection is closed to make room",
                                        std::strerror(err)));
      if (!oldest_.empty()) {
        CloseOldestWaiting();
        continue;
      }
      // Nothing to give up: wait for connections to end, like the reference server.
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, lfd_, nullptr);
      listening_ = false;
      resume_listening_ = Clock::now() + backoff_;
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      return;
    }
    failure_ = base::Error(fmt::format("accept tcp {}: accept4: {}", address_, std::strerror(err)));
    return;
  }
}

void Loop::Admit(int fd) {
  if (reg_->Count() >= options_.max_connections) {
    cap_warning_.Say(options_.warn,
                     oldest_.empty()
                         ? fmt::format("Connection cap of {} reached: no idle connection to "
                                       "close, the new one is refused",
                                       options_.max_connections)
                         : fmt::format("Connection cap of {} reached: the oldest idle connection "
                                       "is closed to make room",
                                       options_.max_connections));
    if (oldest_.empty()) {
      ::close(fd);
      return;
    }
    CloseOldestWaiting();
  }
  const uint64_t id = reg_->Add(fd);
  if (id == 0) {
    ::close(fd);
    return;
  }
  TuneConnection(fd, options_.write_stall_limit);
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.fd = fd;
  c.id = id;
  c.remote = PeerAddress(fd);
  const auto now = Now();
  c.since = now;
  if (setup_->tls) {
    c.phase = Phase::kOpening;
    c.deadline = now + setup_->handshake_limit;
  } else {
    c.phase = Phase::kFirst;
    c.plain = std::make_unique<PlainTransport>(fd);
    c.deadline = now + setup_->head_limit;
  }
  deadlines_.emplace(c.deadline, id);
  oldest_.emplace(c.since, id);
  waiting_.emplace(id, std::move(owned));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Close(c);
    return;
  }
  c.events = EPOLLIN;
}

void Loop::TakeBack() {
  uint64_t count;
  (void)!::read(handoff_->wake_fd, &count, sizeof count);
  std::deque<ConnPtr> back;
  {
    std::lock_guard lock(handoff_->mu);
    back.swap(handoff_->back);
  }
  const auto now = Now();
  for (ConnPtr& owned : back) {
    Conn& c = *owned;
    const uint64_t id = c.id;
    c.since = now;
    if (c.phase == Phase::kDraining) {
      std::string().swap(c.buffered);
      c.deadline = now + setup_->drain_limit;
    } else {
      // The head clock runs from the end of the answer when the next request is partly in.
      c.phase = c.buffered.empty() ? Phase::kIdle : Phase::kHead;
      c.deadline = now + (c.buffered.empty() ? setup_->idle_limit : setup_->head_limit);
    }
    buffered_ += c.buffered.size();
    deadlines_.emplace(c.deadline, id);
    oldest_.emplace(c.since, id);
    waiting_.emplace(id, std::move(owned));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      Close(c);
      continue;
    }
    c.events = EPOLLIN;
    // TLS may hold decrypted bytes that no event announces.
    Advance(c);
  }
}

void Loop::Advance(Conn& c) {
  if (reg_->ShuttingDown()) {
    Close(c);
    return;
  }
  if (c.phase == Phase::kDraining) {
    Drain(c);
    return;
  }
  if (c.phase == Phase::kOpening) {
    char buf[5];
    const size_t have = c.buffered.size();
    ssize_t n = ::recv(c.fd, buf, sizeof buf - have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Close(c);
      return;
    }
    c.buffered.append(buf, static_cast<size_t>(n));
    buffered_ += static_cast<size_t>(n);
    switch (ClassifyOpening(c.buffered)) {
      case Opening::kMore:
        return;
      case Opening::kOther:
        Close(c);
        return;
      case Opening::kHttp:
        c.refusal = kHttpToHttpsAnswer;
        c.plain = std::make_unique<PlainTransport>(c.fd);
        Dispatch(c);
        return;
      case Opening::kTls:
        break;
    }
    std::shared_ptr<const TlsContext> context;
    try {
      context = setup_->tls();  // may read the web configuration afresh
    } catch (...) {
      // Nothing may escape the loop: only this connection is given up.
    }
    buffered_ -= c.buffered.size();
    if (context) c.tls = TlsTransport::Begin(c.fd, std::move(context), std::move(c.buffered));
    c.buffered.clear();
    if (!c.tls) {
      Close(c);
      return;
    }
    c.phase = Phase::kHandshake;
  }
  if (c.phase == Phase::kHandshake) {
    switch (c.tls->HandshakeStep()) {
      case TlsStep::kWantRead:
        Watch(c, EPOLLIN);
        return;
      case TlsStep::kWantWrite:
        Watch(c, EPOLLOUT);
        return;
      case TlsStep::kFailed:
        Close(c);
        return;
      case TlsStep::kDone:
        break;
    }
    c.phase = Phase::kFirst;
    SetDeadline(c, Now() + setup_->head_limit);
  }
  ReadHead(c);
}

void Loop::Drain(Conn& c) {
  char scratch[16384];
  // Bounded: a peer that keeps sending is cut by the drain's deadline.
  for (int round = 0; round < 64; ++round) {
    const ssize_t n = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Close(c);  // the client has read the answer and closed, or the connection failed
    return;
  }
  // More is still coming: the next event, or the deadline, goes on with it.
}

void Loop::ReadHead(Conn& c) {
  // Bounded: every round reads at least one byte toward the head limit, or stops.
  for (int round = 0; round < 1000; ++round) {
    if (HeadComplete(c.buffered)) break;
    const size_t want = std::min(kReadChunk, kMaxHeaderBytes + 1 - c.buffered.size());
    if (!MakeRoom(c, want)) return;
    const size_t before = c.buffered.size();
    bool more = true;
    if (c.tls) {
      switch (c.tls->ReadAvailable(c.buffered, want)) {
        case TlsStep::kDone:
        case TlsStep::kFailed:
          c.ended = true;
          break;
        case TlsStep::kWantWrite:
          Watch(c, EPOLLOUT);
          more = false;
          break;
        case TlsStep::kWantRead:
          Watch(c, EPOLLIN);
          more = c.buffered.size() - before == want;
          break;
      }
    } else {
      // Through the stack, so that a connection holds only what it was sent.
      char chunk[kReadChunk];
      ssize_t n = ::recv(c.fd, chunk, want, MSG_DONTWAIT);
      if (n > 0) c.buffered.append(chunk, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        c.ended = true;
      }
      more = n > 0 && static_cast<size_t>(n) == want;
    }
    buffered_ += c.buffered.size() - before;
    if (c.buffered.size() > before && (c.phase == Phase::kFirst || c.phase == Phase::kIdle)) {
      // The head clock of a kept-alive connection starts with the request's first byte.
      if (c.phase == Phase::kIdle) SetDeadline(c, Now() + setup_->head_limit);
      c.phase = Phase::kHead;
    }
    if (c.ended || !more) break;
  }
  if (c.ended && c.buffered.empty()) {
    Close(c);
  } else if (c.ended || HeadComplete(c.buffered)) {
    Dispatch(c);
  }
}

// Keeps the heads of all waiting connections within the budget: the one holding the most is
// closed first. False when that is `c` itself.
bool Loop::MakeRoom(Conn& c, size_t want) {
  for (int round = 0; round < 100000 && buffered_ + want > options_.head_budget; ++round) {
    Conn* largest = nullptr;
    for (auto& [id, other] : waiting_) {
      if (largest == nullptr || other->buffered.size() > largest->buffered.size()) {
        largest = other.get();
      }
    }
    if (largest == nullptr || largest->buffered.empty()) return true;
    const bool self = largest == &c;
    Close(*largest);
    if (self) return false;
  }
  return true;
}

// Takes a waiting connection out of the loop's sets and hands over its ownership.
ConnPtr Loop::Unwatch(Conn& c) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  deadlines_.erase({c.deadline, c.id});
  oldest_.erase({c.since, c.id});
  buffered_ -= c.buffered.size();
  auto it = waiting_.find(c.id);
  ConnPtr owned = std::move(it->second);
  waiting_.erase(it);
  return owned;
}

void Loop::Dispatch(Conn& c) {
  ConnPtr owned = Unwatch(c);
  const size_t bytes = owned->buffered.size();
  bool fits = false;
  {
    // Heads waiting for a worker are bounded in total too, by the same budget as those the
    // loop holds: past it the connection is closed.
    std::lock_guard lock(handoff_->mu);
    fits = handoff_->queued_bytes + bytes <= options_.head_budget;
    if (fits) handoff_->queued_bytes += bytes;
  }
  if (!fits) {
    CloseConn(*owned, *reg_);
    return;
  }
  bool more_workers = false;
  {
    std::lock_guard lock(handoff_->mu);
    handoff_->jobs.push_back(std::move(owned));
    // Every waiting job has a worker, up to the most there may be.
    if (handoff_->jobs.size() > static_cast<size_t>(handoff_->idle) &&
        handoff_->workers < handoff_->max_workers) {
      ++handoff_->workers;
      more_workers = true;
    }
  }
  handoff_->cv.notify_one();
  if (more_workers) StartWorker(handoff_);
}

void Loop::Close(Conn& c) {
  ConnPtr owned = Unwatch(c);
  CloseConn(*owned, *reg_);
}

void Loop::CloseOldestWaiting() {
  auto it = waiting_.find(oldest_.begin()->second);
  Close(*it->second);
}

void Loop::Watch(Conn& c, uint32_t events) {
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void Loop::SetDeadline(Conn& c, Clock::time_point t) {
  deadlines_.erase({c.deadline, c.id});
  c.deadline = t;
  deadlines_.emplace(t, c.id);
}

void Loop::Expire() {
  const auto now = Now();
  // Bounded by the number of waiting connections: each round closes one.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Close(*waiting_.at(deadlines_.begin()->second));
  }
}

// After a flood of waiting connections has mostly gone, the free memory they leave (spread over
// the heap between live blocks) goes back to the system.
void Loop::GiveBackMemory() {
  peak_waiting_ = std::max(peak_waiting_, waiting_.size());
  if (peak_waiting_ < kTrimAfter || waiting_.size() > peak_waiting_ / 4) return;
  base::memory::TrimHeaps();
  peak_waiting_ = waiting_.size();
}

}  // namespace

std::optional<base::Error> RunEventLoop(int lfd, const std::string& address,
                                        std::shared_ptr<ConnRegistry> reg,
                                        std::shared_ptr<const ServeSetup> setup,
                                        const LoopOptions& options) {
  Loop loop(lfd, address, std::move(reg), std::move(setup), options);
  return loop.Run();
}

}  // namespace marlquist::platform::http::detail
