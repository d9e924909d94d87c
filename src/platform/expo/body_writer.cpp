#include "platform/expo/body_writer.h"

#include <zlib.h>
#include <zstd.h>

#include "platform/base/pool.h"

namespace marlquist::platform::expo {
namespace {

constexpr size_t kOutStep = 64 * 1024;

// Compressor states kept for reuse. Their size is set by their parameters, not by the input
// (gzip: 256 KiB; zstd at level 1: about 1.3 MiB), so the bound only guards against a library
// that grows them.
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

struct ZStreamDeleter {
  void operator()(z_stream* z) const {
    deflateEnd(z);
    delete z;
  }
};
using GzipStates = base::Pool<z_stream, ZStreamDeleter>;
GzipStates& GzipPool() {
  static auto* pool = new GzipStates(kIdleStates, kMaxStateBytes);  // never destroyed
  return *pool;
}
// What deflate allocates for windowBits 15 and memLevel 8 (zlib's own formula).
constexpr size_t kGzipStateBytes = (size_t{1} << (15 + 2)) + (size_t{1} << (8 + 9));

class GzipWriter final : public BodyWriter {
 public:
  explicit GzipWriter(std::string& out) : out_(out) {
    z_ = GzipPool().Take().release();
    if (z_ != nullptr) {
      if (deflateReset(z_) != Z_OK) {
        ZStreamDeleter()(z_);
        z_ = nullptr;
      }
    }
    if (z_ == nullptr) {
      z_ = new z_stream{};
      if (deflateInit2(z_, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z_;
        z_ = nullptr;
      }
    }
  }
  ~GzipWriter() override {
    if (z_ == nullptr) return;
    if (clean_) {
      GzipPool().Give(GzipStates::Ptr(z_), kGzipStateBytes);
    } else {
      ZStreamDeleter()(z_);
    }
  }
  base::Status Write(std::string_view data) override { return Run(data, Z_NO_FLUSH); }
  base::Status Close() override {
    base::Status st = Run({}, Z_FINISH);
    if (st.ok()) clean_ = true;
    return st;
  }

 private:
  base::Status Run(std::string_view data, int flush) {
    if (z_ == nullptr) return base::Error("gzip: compressor unavailable");
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = static_cast<uInt>(data.size());
    for (;;) {
      const size_t used = out_.size();
      out_.resize(used + kOutStep);
      z_->next_out = reinterpret_cast<Bytef*>(out_.data() + used);
      z_->avail_out = static_cast<uInt>(kOutStep);
      const int rc = deflate(z_, flush);
      out_.resize(used + kOutStep - z_->avail_out);
      if (rc == Z_STREAM_END) return base::Ok();
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error("gzip: compression failed");
      if (flush == Z_NO_FLUSH && z_->avail_in == 0 && z_->avail_out != 0) return base::Ok();
    }
  }

  std::string& out_;
  z_stream* z_ = nullptr;
  bool clean_ = false;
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
