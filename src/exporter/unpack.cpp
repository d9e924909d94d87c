/*
 * Maps configuration keys onto fields through pointers into the caller's structs, and decodes the
 * settings file into config::Settings. Each returned Record points into the `config` or `settings`
 * it was given, so that struct must outlive any decode that uses the Record.
 */
#include "exporter/unpack.h"

#include <sys/stat.h>

#include <cerrno>

#include "logger/logger.h"
#include "platform/base/read_file.h"

namespace marlquist::exporter {

platform::yaml::Record ConfigFields(Config& config) {
  // The log keys sit under `log` and are filled into config.Logging.
  logger::Config& log = config.Logging;
  return platform::yaml::Record("exporter.Config")
      .Nested("log", platform::yaml::Record("logger.Config")
                         .Text("level", &log.Level)
                         .Text("log_path", &log.LogPath)
                         .Text("max_size", &log.MaxSize)
                         .Duration("max_age", &log.MaxAge))
      .Text("address", &config.Address)
      .Integer("port", &config.Port)
      .Text("metricsPath", &config.MetricsPath)
      .Text("web_config_file", &config.WebConfigFile);
}

platform::yaml::Record SettingsFields(config::Settings& settings) {
  return platform::yaml::Record("config.Settings")
      .Text("scrape_uri", &settings.ScrapeUri)
      .Boolean("insecure", &settings.Insecure)
      .Boolean("exporter_metrics", &settings.ExporterMetrics)
      .Boolean("stream_details", &settings.StreamDetails)
      .Integer("nginx_workers", &settings.NginxWorkers);
}

platform::base::Status Unpack(const std::string& path, config::Settings& settings) {
  struct stat st {};
  // Any stat failure, not only a missing file, is logged as not found and returns success with
  // `settings` untouched.
  if (::stat(path.c_str(), &st) != 0) {
    MQ_ERRORF("{} file not found", path);
    MQ_DEBUGF("Use default config");
    return {};
  }
  auto text = platform::base::ReadFile(path);
  if (!text.ok()) {
    // Only read errors whose message starts with "open " are logged here; all of them are
    // returned.
    if (text.error().message().starts_with("open ")) {
      MQ_ERRORF("Failed to open config file: {}", text.error().message());
    }
    return text.error();
  }
  // kEof makes a file with no document an error instead of a success that fills nothing.
  return platform::yaml::DecodeDocument(*text, SettingsFields(settings),
                                        platform::yaml::NoDocument::kEof);
}

}  // namespace marlquist::exporter
