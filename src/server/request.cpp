/*
 * Writes a refused step's answer: HTML type, the status, then any error text.
 */
#include "server/request.h"

namespace marlquist::server {

void Request::Fail(int status) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.WriteHeader(status);
  if (Error) ResponseWriter.Write(Error->message());
}

}  // namespace marlquist::server
