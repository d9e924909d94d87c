// Configuration files are written by operators. Decodes the input over both configuration
// records, as loadConfig and Unpack do, and checks that decoding never crashes and that a
// malformed document changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exporter/unpack.h"

namespace exporter = marlquist::exporter;
namespace yaml = marlquist::platform::yaml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exporter::Config config = exporter::Defaults();
  const auto st =
      yaml::DecodeDocument(text, exporter::ConfigFields(config), yaml::NoDocument::kAccept);
  if (!st.ok() && st.error().message().rfind("yaml: unmarshal errors:", 0) != 0) {
    const exporter::Config& d = exporter::Defaults();
    if (config.Port != d.Port || config.Address != d.Address ||
        config.MetricsPath != d.MetricsPath || config.Logging.Level != d.Logging.Level ||
        config.Logging.MaxAge != d.Logging.MaxAge) {
      std::abort();
    }
  }
  marlquist::config::Settings settings;
  (void)yaml::DecodeDocument(text, exporter::SettingsFields(settings), yaml::NoDocument::kEof);
  return 0;
}
