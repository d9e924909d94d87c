#include "platform/expo/body_writer.h"

#include <zlib.h>
#include <zstd.h>

#include <mutex>
#include <vector>

namespace marlquist::platform::expo {
namespace {

constexpr size_t kOutStep = 64 * 1024;
constexpr size_t kPoolSize = 8;

// A small free list of compressor states; a writer takes one and gives it back when done.
template <typename T, typename Deleter>
class StatePool {
 public:
  T* Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return nullptr;
    T* s = free_.back();
    free_.pop_back();
    return s;
  }
  void Give(T* s) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kPoolSize) {
        free_.push_back(s);
        return;
      }
    }
    Deleter()(s);
  }

 private:
  std::mutex mu_;
  std::vector<T*> free_;
};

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
StatePool<z_stream, ZStreamDeleter>& GzipPool() {
  static auto* pool = new StatePool<z_stream, ZStreamDeleter>();
  return *pool;
}

class GzipWriter final : public BodyWriter {
 public:
  explicit GzipWriter(std::string& out) : out_(out) {
    z_ = GzipPool().Take();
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
      GzipPool().Give(z_);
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
StatePool<ZSTD_CCtx, ZstdDeleter>& ZstdPool() {
  static auto* pool = new StatePool<ZSTD_CCtx, ZstdDeleter>();
  return *pool;
}

class ZstdWriter final : public BodyWriter {
 public:
  explicit ZstdWriter(std::string& out) : out_(out) {
    c_ = ZstdPool().Take();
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
      ZstdPool().Give(c_);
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
