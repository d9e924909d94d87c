#include "xml/parser_pool.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/base/pool.h"

namespace marlquist::xml {
namespace {

// More concurrent decodes than this create parsers that are freed when they finish.
constexpr size_t kMaxIdle = 4;

platform::base::Pool<PooledXmlParser, XmlParserFree>& Pool() {
  static auto* pool = new platform::base::Pool<PooledXmlParser, XmlParserFree>(
      kMaxIdle, kKeptParserBytes);  // never destroyed: no exit-order issue
  return *pool;
}

unsigned long NewSalt() {
  std::random_device rd;
  unsigned long salt = 0;
  while (salt == 0) salt = (static_cast<unsigned long>(rd()) << 32) ^ rd();  // 0: expat draws
  return salt;
}

// expat's allocator hooks carry no context: the account of the parser being driven on this
// thread is set around each call that may allocate, and every block remembers its account and
// size in a header, so that it may be freed or grown anywhere.
thread_local XmlParserMemory* current = nullptr;

struct alignas(std::max_align_t) Header {
  XmlParserMemory* account;
  size_t size;
};

class Current {
 public:
  explicit Current(XmlParserMemory* m) : saved_(current) { current = m; }
  ~Current() { current = saved_; }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

 private:
  XmlParserMemory* saved_;
};

bool Charge(XmlParserMemory* m, size_t size) {
  if (m == nullptr) return true;
  if (size > kParserMemoryLimit - m->used) {
    m->refused = true;
    return false;
  }
  m->used += size;
  return true;
}

void* CountedMalloc(size_t size) {
  if (!Charge(current, size)) return nullptr;
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (h == nullptr) {
    if (current != nullptr) current->used -= size;
    return nullptr;
  }
  *h = Header{current, size};
  return h + 1;
}

void CountedFree(void* ptr) {
  if (ptr == nullptr) return;
  Header* h = static_cast<Header*>(ptr) - 1;
  if (h->account != nullptr) h->account->used -= h->size;
  std::free(h);
}

void* CountedRealloc(void* ptr, size_t size) {
  if (ptr == nullptr) return CountedMalloc(size);
  Header* h = static_cast<Header*>(ptr) - 1;
  XmlParserMemory* account = h->account;
  const size_t old = h->size;
  if (size > old && !Charge(account, size - old)) return nullptr;
  auto* grown = static_cast<Header*>(std::realloc(h, sizeof(Header) + size));
  if (grown == nullptr) {
    if (size > old && account != nullptr) account->used -= size - old;
    return nullptr;
  }
  if (size < old && account != nullptr) account->used -= old - size;
  grown->size = size;
  return grown + 1;
}

const XML_Memory_Handling_Suite kCounted{&CountedMalloc, &CountedRealloc, &CountedFree};

}  // namespace

XML_Status PooledXmlParser::Parse(const char* data, int len, bool final) {
  Current scope(&memory);
  return XML_Parse(parser, data, len, final ? XML_TRUE : XML_FALSE);
}

void XmlParserFree::operator()(PooledXmlParser* p) const {
  XML_ParserFree(p->parser);
  delete p;
}

XmlParserPtr TakeXmlParser() {
  XmlParserPtr p = Pool().Take();
  if (p == nullptr) {
    p.reset(new PooledXmlParser);
    Current scope(&p->memory);
    p->parser = XML_ParserCreate_MM("UTF-8", &kCounted, nullptr);
    if (p->parser == nullptr) std::abort();  // out of memory
    p->salt = NewSalt();
  } else {
    Current scope(&p->memory);
    if (XML_ParserReset(p->parser, "UTF-8") == XML_FALSE) {
      std::abort();  // refused only for parsers of external entities
    }
  }
  p->memory.refused = false;
  XML_SetHashSalt(p->parser, p->salt);
  return p;
}

void GiveXmlParser(XmlParserPtr p) {
  const size_t used = p->memory.used;
  Pool().Give(std::move(p), used);
}

}  // namespace marlquist::xml
