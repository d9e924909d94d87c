/*
 * Holds the process-wide pool of idle scan buffers, which is never destroyed.
 */
#include "xml/scan_buffers.h"

namespace marlquist::xml {

platform::base::Pool<ScanBuffers>& ScanBufferPool() {
  static auto* pool = new platform::base::Pool<ScanBuffers>(4, kKeptBufferBytes);
  return *pool;
}

}  // namespace marlquist::xml
