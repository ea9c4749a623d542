/*
 * Writes bytes to a raw descriptor, and gzip-compresses bytes into another ByteSink. FdSink loops
 * until the descriptor has accepted every byte. GzipSink hands input to deflate and drains each
 * filled output buffer into the wrapped sink through pump. Its calls must come in order: any
 * number of writes, then one finish, after which both calls fail. A failed initialisation leaves
 * ready_ false, so every call fails.
 */
#include "sdk/core/fs/byte_sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace corvinthal {

Result<void, IoError> FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    // A short write returns a smaller positive count, and the loop resends the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

GzipSink::GzipSink(ByteSink& out, int level) : out_(out), buf_(64 * 1024, '\0') {
  // 15 + 16: the largest window with a gzip wrapper instead of zlib's.
  if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  header_.text = 0;
  header_.time = 0;
  header_.os = 255;
  header_.extra = Z_NULL;
  header_.name = Z_NULL;
  header_.comment = Z_NULL;
  header_.hcrc = 0;
  // If deflateInit2 or this call fails, ready_ stays false.
  ready_ = deflateSetHeader(&zs_, &header_) == Z_OK;
}

GzipSink::~GzipSink() { deflateEnd(&zs_); }

Result<void, IoError> GzipSink::pump(int flush) {
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) return fail(IoError{"gzip stream error", {}, 0});
    std::size_t produced = buf_.size() - zs_.avail_out;
    if (produced > 0) CVT_TRY(out_.write(std::string_view(buf_.data(), produced)));
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
    } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
      return {};
    }
  }
}

Result<void, IoError> GzipSink::write(std::string_view bytes) {
  if (!ready_ || finished_) return fail(IoError{"gzip stream is not writable", {}, 0});
  while (!bytes.empty()) {
    // avail_in is a uInt, so longer inputs go in chunks of at most UINT_MAX bytes.
    std::size_t take = std::min<std::size_t>(bytes.size(), UINT_MAX);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(take);
    CVT_TRY(pump(Z_NO_FLUSH));
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void, IoError> GzipSink::finish() {
  if (!ready_ || finished_) return fail(IoError{"gzip stream is not writable", {}, 0});
  zs_.next_in = nullptr;
  zs_.avail_in = 0;
  CVT_TRY(pump(Z_FINISH));
  finished_ = true;
  return {};
}

}  // namespace corvinthal
