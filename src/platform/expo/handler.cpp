#include "platform/expo/handler.h"

#include <malloc.h>

#include <atomic>

#include "platform/expo/encoder.h"
#include "platform/expo/negotiate.h"

namespace marlquist::platform::expo {

namespace {

// Scrapes in flight, and whether two or more have overlapped since the last burst ended.
std::atomic<int> in_flight{0};
std::atomic<bool> overlapped{false};

// Marks one scrape in flight. When the last scrape of a burst of overlapping ones ends, the
// memory its threads freed is handed back: each connection thread allocates from its own
// malloc arena, and the free space the burst left in them would otherwise stay resident.
// Scrapes one after another never trim, so they reuse what the one before freed.
class InFlight {
 public:
  InFlight() {
    if (in_flight.fetch_add(1, std::memory_order_acq_rel) > 0) {
      overlapped.store(true, std::memory_order_relaxed);
    }
  }
  ~InFlight() {
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        overlapped.exchange(false, std::memory_order_relaxed)) {
      malloc_trim(0);
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// An upper estimate of the encoded size, from each family's fixed parts and the label bytes.
size_t EstimateBodySize(const Gathered& g, FormatKind kind) {
  constexpr size_t kPerValue = 26;  // the longest number text and a line end, or a wire value
  size_t size = g.label_bytes_total();
  for (const Family& f : g.families()) {
    size += 2 * f.name.size() + 2 * f.help.size() + 32;
    const std::vector<std::string>& labels = g.sample(f.samples[0]).desc->sorted_labels();
    size_t per_sample = kPerValue + (kind == FormatKind::kText ? f.name.size() + 2 : 6);
    for (const std::string& l : labels) per_sample += l.size() + 8;
    size += per_sample * f.samples.size();
  }
  return size;
}

}  // namespace

void ServeMetrics(const Registry& reg, http::ResponseWriter& w, const http::Request& r) {
  const InFlight scrape;
  const Gathered g = reg.Gather();
  WriteGathered(g, w, r);
}

void WriteGathered(const Gathered& g, http::ResponseWriter& w, const http::Request& r) {
  if (g.error()) {
    // Never compressed, so that any client can read why the scrape failed.
    w.DelHeader("Content-Encoding");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(500);
    std::string body = "An error has occurred while serving metrics:\n\n";
    body += g.error()->message();
    body += '\n';
    w.Write(body);
    return;
  }
  const Format format = NegotiateFormat(r.Header("Accept"));
  w.SetHeader("Content-Type", format.content_type);
  const std::vector<std::string_view> encodings = r.HeaderValues("Accept-Encoding");
  const Encoding encoding = NegotiateEncoding(encodings);
  if (encoding != Encoding::kIdentity) w.SetHeader("Content-Encoding", EncodingName(encoding));

  std::string& body = w.Body();
  if (encoding == Encoding::kIdentity) {
    // Size the body once instead of doubling it through a large answer (which would hold the
    // old and the new copy at once). An estimate on the high side costs nothing: the pages
    // past the end are never touched.
    body.reserve(body.size() + EstimateBodySize(g, format.kind));
  }
  const std::unique_ptr<BodyWriter> writer = NewBodyWriter(encoding, body);
  // A failed write ends the body where it stands; the client sees a short answer.
  (void)Encode(g, format.kind, *writer);
}

}  // namespace marlquist::platform::expo
