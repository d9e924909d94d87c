#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/http/http.h"

namespace marlquist::platform::http {

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(detail::CanonicalKey(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return detail::EqualFold(h.first, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (detail::EqualFold(key, name)) return value;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  // Codes outside 100..999 cannot be put on a status line; the first valid call wins.
  if (status_ != 0 || status < 100 || status > 999) return;
  status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

std::string& ResponseWriter::Body() {
  WriteHeader(200);
  return body_;
}

}  // namespace marlquist::platform::http
