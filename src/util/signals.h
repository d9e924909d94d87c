#pragma once
// The signal watcher. SubscribeSignals installs handlers for SIGINT and SIGTERM that only note
// the signal; HandleSignals subscribes (if not done yet), waits for the first one, logs it and
// calls `stop`. Later signals are noted and ignored,
// so a second signal while the process stops changes nothing. Runs on a thread of its own;
// StopSignalWatcher wakes it without a signal so its owner can join it.

#include <functional>

namespace marlquist::util {

// From its return on, both signals are noted for HandleSignals, whenever its thread runs.
void SubscribeSignals();
void HandleSignals(const std::function<void()>& stop);
// Makes a running (or the next) HandleSignals return without calling `stop`.
void StopSignalWatcher();

}  // namespace marlquist::util
