#include "platform/stdmetrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string>
#include <utility>

#include "platform/base/read_file.h"

namespace marlquist::platform::stdmetrics {

using base::Result;
using platform::base::Error;

namespace {

// The file's text, or nothing when it cannot be read (the figures from it are then left out).
std::string ReadWhole(const char* path) {
  Result<std::string> text = platform::base::ReadFile(path);
  return text.ok() ? std::move(*text) : std::string();
}

// The boot time in seconds since the epoch (the btime line of /proc/stat), or 0.
double BootTime() {
  std::istringstream in(ReadWhole("/proc/stat"));
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double v = 0;
      in >> v;
      return v;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// Entries of /proc/self/fd, the directory's own descriptor included (as the client libraries
// count them); -1 when it cannot be read.
int64_t OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// A soft limit; no limit is the largest value the kernel reports, as the client libraries show it.
double SoftLimit(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0) return -1;
  return static_cast<double>(r.rlim_cur);  // RLIM_INFINITY is 2^64-1
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view line) {
  // The fields after the command's closing parenthesis, counted from field 3 (state).
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return Error("no command name in process stat");
  std::string_view rest = line.substr(close + 1);
  ProcStat st;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view text = rest.substr(0, end);
    rest.remove_prefix(end);
    if (text.empty()) break;
    ++field;
    auto take = [&](auto* out) {
      return std::from_chars(text.data(), text.data() + text.size(), *out).ec == std::errc();
    };
    bool ok = true;
    switch (field) {
      case 14:
        ok = take(&st.UtimeTicks);
        break;
      case 15:
        ok = take(&st.StimeTicks);
        break;
      case 22:
        ok = take(&st.StartTicks);
        break;
      case 23:
        ok = take(&st.VsizeBytes);
        break;
      case 24:
        ok = take(&st.RssPages);
        break;
      default:
        break;
    }
    if (!ok) return Error("bad field " + std::to_string(field) + " in process stat");
  }
  if (field < 24) return Error("process stat has " + std::to_string(field) + " fields");
  return st;
}

ProcessMetrics::ProcessMetrics()
    : cpu_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}),
      open_fds_("process_open_fds", "Number of open file descriptors.", {}),
      max_fds_("process_max_fds", "Maximum number of open file descriptors.", {}),
      vsize_("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}),
      max_vsize_("process_virtual_memory_max_bytes",
                 "Maximum amount of virtual memory available in bytes.", {}),
      rss_("process_resident_memory_bytes", "Resident memory size in bytes.", {}),
      start_time_("process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", {}) {}

void ProcessMetrics::Collect(expo::SampleSink& sink) const {
  if (Result<ProcStat> st = ParseProcStat(ReadWhole("/proc/self/stat")); st.ok()) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    sink.Add(cpu_, expo::ValueType::kCounter,
             static_cast<double>(st->UtimeTicks + st->StimeTicks) / ticks, {});
    sink.AddGauge(vsize_, static_cast<double>(st->VsizeBytes), {});
    sink.AddGauge(rss_, static_cast<double>(st->RssPages) * page, {});
    if (const double boot = BootTime(); boot > 0) {
      sink.AddGauge(start_time_, boot + static_cast<double>(st->StartTicks) / ticks, {});
    }
  }
  if (const int64_t fds = OpenFds(); fds >= 0)
    sink.AddGauge(open_fds_, static_cast<double>(fds), {});
  if (const double max = SoftLimit(RLIMIT_NOFILE); max >= 0) sink.AddGauge(max_fds_, max, {});
  if (const double max = SoftLimit(RLIMIT_AS); max >= 0) sink.AddGauge(max_vsize_, max, {});
}

}  // namespace marlquist::platform::stdmetrics
