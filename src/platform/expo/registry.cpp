/*
 * Register files a collector's declared descriptors only when every one passes the checks; Gather
 * runs a snapshot of the collector list with the lock released.
 */
#include "platform/expo/registry.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/base/quote.h"

namespace marlquist::platform::expo {

base::Status Registry::Register(std::shared_ptr<Collector> collector) {
  DescSink declared;
  // Describe runs before the lock is taken, so a collector's own code never runs under it.
  collector->Describe(declared);
  std::unique_lock lock(mu_);
  // Returns at the first failing descriptor, before anything is filed, leaving the registry
  // unchanged.
  for (const Desc* d : declared.descs()) {
    if (d->error()) {
      return base::Error(fmt::format("descriptor {} is invalid: {}", base::Quote(d->fq_name()),
                                     d->error()->message()),
                         *d->error());
    }
    for (const Desc* r : registered_) {
      if (r->fq_name() != d->fq_name()) continue;
      if (r->help() == d->help() && r->variable_labels() == d->variable_labels()) {
        return base::Error("duplicate metrics collector registration attempted");
      }
      return base::Error(fmt::format(
          "a previously registered descriptor with the same fully-qualified name as {} has "
          "different label names or a different help string",
          base::Quote(d->fq_name())));
    }
  }
  registered_.insert(registered_.end(), declared.descs().begin(), declared.descs().end());
  collectors_.push_back(std::move(collector));
  return base::Ok();
}

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    // Copies the shared pointers, so the collectors stay alive while they run unlocked.
    collectors = collectors_;
  }
  Gathered g;
  for (const std::shared_ptr<Collector>& c : collectors) c->Collect(g.sink());
  // Runs once, after every collector has added its samples.
  g.Finish();
  return g;
}

}  // namespace marlquist::platform::expo
