#include "config/flags.h"

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"
#include "platform/flags/command_line.h"
#include "util/validate_uri.h"

namespace marlquist::config {

namespace {

namespace flags = platform::flags;

// The scrape URI used when the flag's value is refused.
constexpr const char* kDefaultScrapeUri = "";

struct Registered {
  flags::Flag* scrape_uri = nullptr;
  flags::Flag* insecure = nullptr;
};

Registered& Get() {
  static Registered r;
  return r;
}

flags::Flag& Need(flags::Flag* f) {
  if (f == nullptr) {
    std::fputs("config flags read before RegisterFlags\n", stderr);
    std::abort();
  }
  return *f;
}

}  // namespace

void RegisterFlags() {
  flags::FlagSet& set = flags::CommandLine();
  Get().scrape_uri = &set.Add("scrape_uri", flags::Type::kText, "Scrape URI").Short('s');
  Get().insecure = &set.Add("insecure", flags::Type::kBool,
                            "Ignore server certificate if using https, Default: false.");
}

const std::string& ScrapeUriFlag() {
  return Need(Get().scrape_uri).text();
}

void CheckFlags() {
  flags::Flag& uri = Need(Get().scrape_uri);
  if (!uri.text().empty()) {
    if (auto st = util::ValidateURI(uri.text()); !st.ok()) {
      MQ_WARNF("Invalid scrape uri: {}", st.error().message());
      MQ_WARNF("Use default scrape uri: {}", kDefaultScrapeUri);
      uri.SetText(kDefaultScrapeUri);
    }
  }
  if (Need(Get().insecure).boolean()) {
    MQ_WARNF("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace marlquist::config
