#pragma once
// The metrics-library registry: a list of collectors that every gather asks in registration
// order. Register and Gather may be called from any thread; the list is guarded by a
// reader-writer lock that is never held while a collector runs.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/base/result.h"
#include "platform/expo/gathered.h"
#include "platform/expo/sample_sink.h"

namespace marlquist::platform::expo {

class Registry {
 public:
  // Adds a collector. One that declares no descriptors is filed unchecked and never refused;
  // declared descriptors must be valid and their names not yet registered.
  base::Status Register(std::shared_ptr<Collector> collector);

  // Asks every collector in registration order, on the calling thread, then checks and sorts
  // the samples (see Gathered).
  Gathered Gather() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::vector<const Desc*> registered_;  // declared descriptors, for the name check
};

}  // namespace marlquist::platform::expo
