#include <algorithm>
#include <memory>

#include "platform/base/memory_policy.h"
#include "platform/base/pool.h"
#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace marlquist::platform::http {
namespace {

// Bodies that handlers build in place (the metrics answers) keep their storage for the next
// answer, within the bounds of memory_policy.h: a large body is mapped on its own, and taken
// anew for every scrape its pages would be faulted in, zeroed and unmapped every time.
constexpr size_t kIdleBodies = base::memory::kPoolIdle;
constexpr size_t kMaxBodyBytes = base::memory::kPoolMaxBytes;
constexpr size_t kLargeBodyBytes = base::memory::kPoolLargeBytes;
constexpr size_t kMinPooledBody = base::memory::kMinPooledBody;

base::Pool<std::string>& BodyPool() {
  static auto* pool = new base::Pool<std::string>(kIdleBodies, kMaxBodyBytes, kLargeBodyBytes);
  return *pool;
}

}  // namespace

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(detail::CanonicalKey(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return detail::EqualFoldAscii(h.first, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (detail::EqualFoldAscii(key, name)) return value;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  // Codes outside 100..999 cannot be put on a status line; the first valid call wins.
  if (status_ != 0 || status < 100 || status > 999) return;
  status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

std::string& ResponseWriter::Body() {
  WriteHeader(200);
  if (body_.capacity() < kMinPooledBody) {
    if (std::unique_ptr<std::string> kept = BodyPool().Take()) {
      kept->assign(body_);
      body_.swap(*kept);
    }
  }
  return body_;
}

void ResponseWriter::Recycle() {
  const size_t capacity = body_.capacity();
  if (capacity < kMinPooledBody) return;
  auto kept = std::make_unique<std::string>(std::move(body_));
  kept->clear();
  BodyPool().Give(std::move(kept), capacity);
}

}  // namespace marlquist::platform::http
