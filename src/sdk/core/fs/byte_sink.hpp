#pragma once
// Destinations for streams of bytes that are written once from the front:
// a file descriptor, and a gzip (RFC 1952) stream on top of another sink.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<void, IoError> write(std::string_view bytes) = 0;
};

// Writes to a descriptor it does not own, resuming interrupted and short
// writes.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  Result<void, IoError> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Compresses into another sink. The header carries no file name, comment or
// extra field, modification time 0 and operating system 255 (unknown), so
// the same input gives the same bytes on every machine. finish() must be
// called to write the trailer.
class GzipSink final : public ByteSink {
 public:
  GzipSink(ByteSink& out, int level);
  ~GzipSink() override;
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  Result<void, IoError> write(std::string_view bytes) override;
  Result<void, IoError> finish();

 private:
  Result<void, IoError> pump(int flush);

  ByteSink& out_;
  z_stream zs_{};
  gz_header header_{};
  bool ready_ = false;
  bool finished_ = false;
  std::string buf_;
};

}  // namespace corvinthal
