/*
 * Parses the Accept and Accept-Encoding request headers and picks the answer's format and
 * compression from them. ParseAccept splits Accept into media ranges, each with its q and
 * parameters, and orders them by preference. NegotiateFormat walks that order and takes the first
 * protobuf range with a known encoding, stopping early at a fitting text/plain range. The content
 * type carries the last recognised escaping seen along the way. ParseAcceptEncoding reads codings
 * with optional q values across all header lines, and NegotiateEncoding picks the best of
 * identity, gzip and zstd.
 */
#include "platform/expo/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace marlquist::platform::expo {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoBase =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A quality as a 32-bit float; anything unparsable counts as 0, an overflow as infinity.
float ParseQuality(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no leading '+', so one sign is stripped by hand. A second sign is refused,
  // and so is '(', which keeps nan(...) forms from being read.
  if (body.empty() || body.front() == '+' || body.front() == '-' || body.find('(') != body.npos) {
    return 0;
  }
  float v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Trailing characters void the whole value: "0.5x" counts as 0.
  if (ptr != body.data() + body.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    const size_t e = body.find_first_of("eE");
    // A negative exponent means the value underflowed: "1e-50" gives 0, while "1e50" gives
    // infinity.
    const bool tiny = e != body.npos && e + 1 < body.size() && body[e + 1] == '-';
    v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc()) {
    return 0;
  }
  if (std::isnan(v)) return 0;
  // The sign is applied last, so "-0.5" gives -0.5.
  return negative ? -v : v;
}

// Header characters as HTTP classes them.
bool IsTokenChar(unsigned char c) {
  if (c < 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={} \t").find(static_cast<char>(c)) ==
         std::string_view::npos;
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// "0" or "1", optionally "." and digits; -1 when malformed. The fraction's digits are summed
// with wrap-around so that absurdly long fractions still give a number.
double ExpectQuality(std::string_view& s) {
  // A malformed start empties the view, so that the caller reads nothing further from the line.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) {
    s = {};
    return -1;
  }
  const double q = s[0] == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  uint64_t n = 0;
  uint64_t d = 1;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    d *= 10;
  }
  s.remove_prefix(i);
  // For example, "0.25" gives n = 25 and d = 100, so 0.25.
  return q + static_cast<double>(static_cast<int64_t>(n)) /
                 static_cast<double>(static_cast<int64_t>(d));
}

}  // namespace

std::string_view MediaRange::Param(std::string_view name) const {
  // The search runs from the back, so the last parameter of that name wins; an absent name gives
  // an empty view.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  size_t pos = 0;
  // The loop runs once past the last comma so that the final part is read. An empty part has no
  // slash and a type other than "*", so it is skipped.
  while (pos <= header.size()) {
    const size_t comma = std::min(header.find(',', pos), header.size());
    const std::string_view part = TrimSpaces(header.substr(pos, comma - pos));
    pos = comma + 1;

    const size_t semi = std::min(part.find(';'), part.size());
    const std::string_view media = part.substr(0, semi);
    MediaRange r;
    const size_t slash = media.find('/');
    r.type = TrimSpaces(media.substr(0, slash));
    if (slash == media.npos) {
      if (r.type != "*") continue;
      r.subtype = "*";
    } else {
      const std::string_view sub = media.substr(slash + 1);
      if (sub.find('/') != sub.npos) continue;
      r.subtype = TrimSpaces(sub);
    }
    size_t p = semi;
    while (p < part.size()) {
      // The search starts at p + 1, so the semicolon at p itself is skipped.
      const size_t next = std::min(part.find(';', p + 1), part.size());
      const std::string_view param = part.substr(p + 1, next - p - 1);
      p = next;
      const size_t eq = param.find('=');
      if (eq == param.npos) continue;
      const std::string_view name = TrimSpaces(param.substr(0, eq));
      // q is kept apart from the parameters, and a repeated q takes the last value.
      if (name == "q") {
        r.q = ParseQuality(param.substr(eq + 1));
      } else {
        r.params.emplace_back(name, TrimSpaces(param.substr(eq + 1)));
      }
    }
    ranges.push_back(std::move(r));
  }
  // Higher q comes first. At equal q, concrete types go before "*" and concrete subtypes before
  // "*". The stable sort keeps header order for the rest.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.q != b.q) return a.q > b.q;
    const bool a_any = a.type == "*", b_any = b.type == "*";
    if (a_any != b_any) return b_any;
    return a.subtype != "*" && b.subtype == "*";
  });
  return ranges;
}

Format NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  for (const MediaRange& r : ParseAccept(accept)) {
    const std::string_view e = r.Param("escaping");
    // Only the four known escapings are taken, and each later range in the order overrides an
    // earlier one, including ranges that end up skipped.
    if (e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values") escaping = e;
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        r.Param("proto") == "io.prometheus.client.MetricFamily") {
      const std::string_view enc = r.Param("encoding");
      FormatKind kind;
      if (enc == "delimited") {
        kind = FormatKind::kProtoDelimited;
      } else if (enc == "text") {
        kind = FormatKind::kProtoText;
      } else if (enc == "compact-text") {
        kind = FormatKind::kProtoCompactText;
      } else {
        // A protobuf range with an unknown encoding is passed over, and the search goes on.
        continue;
      }
      return Format{kind,
                    std::string(kProtoBase).append(enc).append("; escaping=").append(escaping)};
    }
    const std::string_view version = r.Param("version");
    if (r.type == "text" && r.subtype == "plain" && (version == "0.0.4" || version.empty())) {
      break;
    }
  }
  return Format{FormatKind::kText, std::string(kTextType).append("; escaping=").append(escaping)};
}

std::vector<EncodingSpec> ParseAcceptEncoding(std::span<const std::string_view> lines) {
  std::vector<EncodingSpec> entries;
  for (std::string_view s : lines) {
    for (;;) {
      size_t i = 0;
      while (i < s.size() && (IsTokenChar(static_cast<unsigned char>(s[i])) || s[i] == '/')) ++i;
      EncodingSpec entry{s.substr(0, i), 1};
      s.remove_prefix(i);
      if (entry.coding.empty()) break;
      s = SkipSpace(s);
      if (!s.empty() && s[0] == ';') {
        s = SkipSpace(s.substr(1));
        // Anything after ';' other than "q=" drops this entry and the rest of the line.
        if (!s.starts_with("q=")) break;
        s.remove_prefix(2);
        entry.q = ExpectQuality(s);
        if (entry.q < 0) break;
      }
      entries.push_back(entry);
      s = SkipSpace(s);
      // For example, "gzip;q=0.5, zstd" yields gzip at 0.5 and then zstd at 1.
      if (s.empty() || s[0] != ',') break;
      s = SkipSpace(s.substr(1));
    }
  }
  return entries;
}

Encoding NegotiateEncoding(std::span<const std::string_view> lines) {
  static constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity}, {"gzip", Encoding::kGzip}, {"zstd", Encoding::kZstd}};
  const std::vector<EncodingSpec> entries = ParseAcceptEncoding(lines);
  Encoding best = Encoding::kIdentity;
  double best_q = -1;
  for (const auto& [name, encoding] : kOffers) {
    for (const EncodingSpec& entry : entries) {
      // The comparison is strict, so at equal q the earlier offer wins. "gzip, zstd" gives gzip,
      // and "*" matches every offer.
      if (entry.q > best_q && (entry.coding == "*" || entry.coding == name)) {
        best_q = entry.q;
        best = encoding;
      }
    }
  }
  // A best q of 0 means the client refused everything, so the answer falls back to identity. With
  // no entries at all, best_q stays -1 and identity is kept.
  return best_q == 0 ? Encoding::kIdentity : best;
}

}  // namespace marlquist::platform::expo
