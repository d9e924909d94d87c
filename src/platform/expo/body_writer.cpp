#include "platform/expo/body_writer.h"

#include <libdeflate.h>
#include <zstd.h>

#include "platform/base/memory_policy.h"
#include "platform/base/pool.h"

namespace marlquist::platform::expo {
namespace {

constexpr size_t kOutStep = 64 * 1024;

// Compressor states kept for reuse. Their size is set by their parameters, not by the input
// (gzip at level 1: about 200 KiB; zstd at level 1: about 1.3 MiB), so the bound only guards
// against a library that grows them.
constexpr size_t kIdleStates = 8;
constexpr size_t kMaxStateBytes = 4 * 1024 * 1024;

class IdentityWriter final : public BodyWriter {
 public:
  explicit IdentityWriter(std::string& out) : out_(out) {}
  base::Status Write(std::string_view data) override {
    out_.append(data);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  std::string* Direct() override { return &out_; }

 private:
  std::string& out_;
};

// gzip compresses the whole answer in one call: libdeflate at level 1 matches the ratio of zlib's
// level 6 on metrics text within a few percent, at several times its speed.
constexpr int kGzipLevel = 1;
// What libdeflate 1.14 allocates for a compressor at level 1.
constexpr size_t kGzipStateBytes = 200 * 1024;

struct DeflateDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using GzipStates = base::Pool<libdeflate_compressor, DeflateDeleter>;
GzipStates& GzipPool() {
  static auto* pool = new GzipStates(kIdleStates, kMaxStateBytes);  // never destroyed
  return *pool;
}

// The text a gzip answer collects before it is compressed, kept between answers like the
// answer bodies (a large one is mapped on its own; taken anew every time, its pages would be
// faulted in and zeroed on every scrape).
base::Pool<std::string>& TextPool() {
  static auto* pool = new base::Pool<std::string>(
      base::memory::kPoolIdle, base::memory::kPoolMaxBytes, base::memory::kPoolLargeBytes);
  return *pool;
}

// Collects the text, then compresses it into the output at Close. The peak is the text plus the
// room for its compressed form; the text goes back to its pool as soon as it is compressed.
class GzipWriter final : public BodyWriter {
 public:
  explicit GzipWriter(std::string& out) : out_(out), text_(TextPool().Take()) {
    if (text_ == nullptr) text_ = std::make_unique<std::string>();
  }
  ~GzipWriter() override { GiveText(); }
  base::Status Write(std::string_view data) override {
    if (text_ == nullptr) return base::Error("gzip: written after the end");
    text_->append(data);
    return base::Ok();
  }
  std::string* Direct() override { return text_.get(); }
  base::Status Close() override {
    if (text_ == nullptr) return base::Error("gzip: closed twice");
    base::Status st = Compress(*text_);
    GiveText();
    return st;
  }

 private:
  base::Status Compress(std::string_view text) {
    GzipStates::Ptr c = GzipPool().Take();
    if (c == nullptr) c.reset(libdeflate_alloc_compressor(kGzipLevel));
    if (c == nullptr) return base::Error("gzip: compressor unavailable");
    // Metrics text shrinks several times over, so the room first offered is a quarter of the
    // text: the worst case's room (the text's size and more) would be zeroed in full. A text
    // that does not fit is compressed again with that room.
    const size_t used = out_.size();
    size_t n = 0;
    for (const size_t room :
         {text.size() / 4 + 1024, libdeflate_gzip_compress_bound(c.get(), text.size())}) {
      out_.resize(used + room);
      n = libdeflate_gzip_compress(c.get(), text.data(), text.size(), out_.data() + used, room);
      if (n != 0) break;
    }
    out_.resize(used + n);
    GzipPool().Give(std::move(c), kGzipStateBytes);
    if (n == 0) return base::Error("gzip: compression failed");
    return base::Ok();
  }

  void GiveText() {
    if (text_ == nullptr) return;
    const size_t capacity = text_->capacity();
    if (capacity >= base::memory::kMinPooledBody) {
      text_->clear();
      TextPool().Give(std::move(text_), capacity);
    }
    text_.reset();
  }

  std::string& out_;
  std::unique_ptr<std::string> text_;  // null once compressed
};

struct ZstdDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using ZstdStates = base::Pool<ZSTD_CCtx, ZstdDeleter>;
ZstdStates& ZstdPool() {
  static auto* pool = new ZstdStates(kIdleStates, kMaxStateBytes);  // never destroyed
  return *pool;
}

class ZstdWriter final : public BodyWriter {
 public:
  explicit ZstdWriter(std::string& out) : out_(out) {
    c_ = ZstdPool().Take().release();
    if (c_ == nullptr) c_ = ZSTD_createCCtx();
    if (c_ != nullptr && (ZSTD_isError(ZSTD_CCtx_reset(c_, ZSTD_reset_session_and_parameters)) ||
                          ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 1)))) {
      ZSTD_freeCCtx(c_);
      c_ = nullptr;
    }
  }
  ~ZstdWriter() override {
    if (c_ == nullptr) return;
    if (clean_) {
      ZstdPool().Give(ZstdStates::Ptr(c_), ZSTD_sizeof_CCtx(c_));
    } else {
      ZSTD_freeCCtx(c_);
    }
  }
  base::Status Write(std::string_view data) override { return Run(data, ZSTD_e_continue); }
  base::Status Close() override {
    base::Status st = Run({}, ZSTD_e_end);
    if (st.ok()) clean_ = true;
    return st;
  }

 private:
  base::Status Run(std::string_view data, ZSTD_EndDirective mode) {
    if (c_ == nullptr) return base::Error("zstd: compressor unavailable");
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      const size_t used = out_.size();
      out_.resize(used + kOutStep);
      ZSTD_outBuffer out{out_.data() + used, kOutStep, 0};
      const size_t left = ZSTD_compressStream2(c_, &out, &in, mode);
      out_.resize(used + out.pos);
      if (ZSTD_isError(left)) return base::Error(std::string("zstd: ") + ZSTD_getErrorName(left));
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return base::Ok();
    }
  }

  std::string& out_;
  ZSTD_CCtx* c_ = nullptr;
  bool clean_ = false;
};

}  // namespace

const char* EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
    case Encoding::kIdentity:
      break;
  }
  return "identity";
}

std::unique_ptr<BodyWriter> NewBodyWriter(Encoding encoding, std::string& out) {
  switch (encoding) {
    case Encoding::kGzip:
      return std::make_unique<GzipWriter>(out);
    case Encoding::kZstd:
      return std::make_unique<ZstdWriter>(out);
    case Encoding::kIdentity:
      break;
  }
  return std::make_unique<IdentityWriter>(out);
}

}  // namespace marlquist::platform::expo
