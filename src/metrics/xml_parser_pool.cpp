#include "metrics/xml_parser_pool.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

namespace marlquist::metrics {
namespace {

// More concurrent decodes than this create parsers that are freed when they finish.
constexpr size_t kMaxIdle = 4;

std::mutex mu;
std::vector<PooledXmlParser>& Pool() {
  static auto* pool = new std::vector<PooledXmlParser>();  // never destroyed: no exit-order issue
  return *pool;
}

unsigned long NewSalt() {
  std::random_device rd;
  unsigned long salt = 0;
  while (salt == 0) salt = (static_cast<unsigned long>(rd()) << 32) ^ rd();  // 0: expat draws
  return salt;
}

}  // namespace

PooledXmlParser TakeXmlParser() {
  PooledXmlParser p{nullptr, 0};
  {
    std::lock_guard lock(mu);
    auto& pool = Pool();
    if (!pool.empty()) {
      p = pool.back();
      pool.pop_back();
    }
  }
  if (p.parser == nullptr) {
    p.parser = XML_ParserCreate("UTF-8");
    if (p.parser == nullptr) std::abort();  // out of memory
    p.salt = NewSalt();
  } else if (XML_ParserReset(p.parser, "UTF-8") == XML_FALSE) {
    std::abort();  // refused only for parsers of external entities
  }
  XML_SetHashSalt(p.parser, p.salt);
  return p;
}

void GiveXmlParser(PooledXmlParser p, bool small_buffers) {
  if (small_buffers) {
    std::lock_guard lock(mu);
    auto& pool = Pool();
    if (pool.size() < kMaxIdle) {
      pool.push_back(p);
      return;
    }
  }
  XML_ParserFree(p.parser);
}

}  // namespace marlquist::metrics
