#pragma once
// One request on the metrics path as it runs through the middleware chain. Made fresh for each
// request by Server::ServeHTTP on that request's connection thread and dropped when it returns.

#include <functional>
#include <optional>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace marlquist::server {

struct Request;

// A middleware step. It refuses the request by setting Error and writing the answer itself
// (normally through Fail); a step that lets the request pass leaves Error unset and writes nothing.
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const platform::http::Request& HttpRequest;
  platform::http::ResponseWriter& ResponseWriter;
  std::optional<platform::base::Error> Error;

  // Answers with `status`, "Content-Type: text/html" and Error's text as the whole body.
  void Fail(int status);
};

}  // namespace marlquist::server
