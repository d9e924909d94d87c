#pragma once
// Decoding the configuration file: the YAML fields of both records, and Unpack, which fills the
// exporter settings from the file during start-up (main thread).

#include <string>

#include "config/settings.h"
#include "exporter/config.h"
#include "platform/base/result.h"
#include "platform/yaml/record.h"

namespace marlquist::exporter {

// The keys of the exporter Config: log (level, log_path, max_size, max_age), address, port,
// metricsPath, web_config_file.
platform::yaml::Record ConfigFields(Config& config);
// The keys of the exporter Settings: scrape_uri, insecure, exporter_metrics, stream_details,
// nginx_workers.
platform::yaml::Record SettingsFields(config::Settings& settings);

// Decodes the first document of the file at `path` into `settings`. A file that cannot be
// found is logged and leaves `settings` as it is (no error); one that cannot be opened is logged
// and returned; otherwise the decoder's error is returned ("EOF" for a file with no document).
platform::base::Status Unpack(const std::string& path, config::Settings& settings);

}  // namespace marlquist::exporter
