/*
 * Holds the two exporter-settings flags in process-wide handles and offers their registration, the
 * scrape URI's value and a check for after parsing. RegisterFlags must run before the parse, and
 * CheckFlags after it, because CheckFlags rewrites a refused scrape URI's text in the flag itself.
 */
#include "config/flags.h"

#include "logger/logger.h"
#include "platform/flags/command_line.h"
#include "platform/flags/handle.h"
#include "util/validate_uri.h"

namespace marlquist::config {

namespace {

namespace flags = platform::flags;

// The scrape URI used when the flag's value is refused.
constexpr const char* kDefaultScrapeUri = "";

constinit flags::Handle<std::string> scrape_uri("scrape_uri");
constinit flags::Handle<bool> insecure("insecure");

}  // namespace

void RegisterFlags() {
  flags::FlagSet& set = flags::CommandLine();
  scrape_uri.Add(set, "Scrape URI").Short('s');
  insecure.Add(set, "Ignore server certificate if using https, Default: false.");
}

const std::string& ScrapeUriFlag() {
  return scrape_uri.value();
}

void CheckFlags() {
  flags::Flag& uri = scrape_uri.flag();
  // An unset or empty scrape_uri is never validated and is left as it is.
  if (!uri.text().empty()) {
    if (auto st = util::ValidateURI(uri.text()); !st.ok()) {
      MQ_WARNF("Invalid scrape uri: {}", st.error().message());
      MQ_WARNF("Use default scrape uri: {}", kDefaultScrapeUri);
      uri.SetText(kDefaultScrapeUri);
    }
  }
  if (insecure.value()) {
    MQ_WARNF("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace marlquist::config
