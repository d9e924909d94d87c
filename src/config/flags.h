#pragma once
// The flags of the exporter settings: scrape_uri (-s) and insecure.

#include <string>

namespace marlquist::config {

// Registers scrape_uri and insecure in the process-wide flag set (after flags::Init).
void RegisterFlags();

// Values after a parse.
const std::string& ScrapeUriFlag();

// The checks that belong to the two flags, for after a parse: a scrape_uri that fails
// ValidateURI is logged at warn level and replaced by the default (empty) scrape URI, and an
// insecure flag that is set is warned about.
void CheckFlags();

}  // namespace marlquist::config
