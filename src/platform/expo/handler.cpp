#include "platform/expo/handler.h"

#include "platform/expo/encoder.h"
#include "platform/expo/negotiate.h"

namespace marlquist::platform::expo {

void ServeMetrics(const Registry& reg, http::ResponseWriter& w, const http::Request& r) {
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
    // Grow the body once instead of doubling it through a large answer.
    size_t samples = 0;
    for (const Family& f : g.families()) samples += f.samples.size();
    body.reserve(body.size() + samples * 96);
  }
  const std::unique_ptr<BodyWriter> writer = NewBodyWriter(encoding, body);
  // A failed write ends the body where it stands; the client sees a short answer.
  (void)Encode(g, format.kind, *writer);
}

}  // namespace marlquist::platform::expo
