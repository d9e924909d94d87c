#include "server/setup_log.h"

#include <cstdint>
#include <limits>

#include "logger/file_rotator.h"
#include "logger/logger.h"
#include "platform/units/bytes.h"

namespace marlquist::server {

platform::base::Status SetupLog(const logger::Config& cfg) {
  auto bytes = platform::units::ParseBytes(cfg.MaxSize);
  if (!bytes) {
    MQ_ERRORF("Parsing log size failed: {}", bytes.error());
    return bytes.error();
  }
  // Sizes of 2^63 bytes and more would turn negative (rotate before every line); they mean
  // "no size limit", so keep them at the largest limit.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t maxSize = *bytes > kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(*bytes);
  logger::Init(logger::NewFileRotator(cfg.LogPath, maxSize, cfg.MaxAge), cfg.Level);
  return {};
}

}  // namespace marlquist::server
