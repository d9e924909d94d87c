#pragma once
// Test support: the process's thread and descriptor counts, and waiting for a condition with a
// bound that only a hang reaches.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace marlquist::testing_support {

// The "Threads:" line of /proc/self/status, or -1.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Open descriptors of the process: a server closing a connection shows here.
inline int DescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Polls `done` for up to `limit`; only a hang fails it.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace marlquist::testing_support
