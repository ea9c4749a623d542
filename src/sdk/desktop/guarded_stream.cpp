/*
 * Checks the server's bytes as they are read. FrameWatch::feed runs a phase machine (HTTP answer,
 * frame header, payload, failed) that may cross several phases in one call. on_header decodes each
 * complete header, checks the frame and message limits, and sets how much payload to pass over.
 */
#include "sdk/desktop/guarded_stream.hpp"

#include <fmt/format.h>

namespace corvinthal::desktop::detail {

namespace {

class LimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "desktop tunnel limit"; }
  std::string message(int ev) const override {
    // Any code other than frame_too_long reads as "Message too long".
    return ev == static_cast<int>(LimitError::frame_too_long) ? "Frame too long" : "Message too long";
  }
};

}  // namespace

const boost::system::error_category& limit_category() {
  static const LimitCategory category;
  return category;
}

error_code FrameWatch::feed(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHeaderEnd[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < n) {
    switch (phase_) {
      case Phase::Failed:
        return failure_;
      case Phase::Http:
        // The answer to the upgrade ends at its first blank line; a 101
        // has no body, so frames start right after it.
        http_matched_ = data[i] == kHeaderEnd[http_matched_] ? http_matched_ + 1 : (data[i] == '\r' ? 1 : 0);
        ++i;
        if (http_matched_ == 4) phase_ = Phase::Header;
        break;
      case Phase::Header: {
        // 14 bytes is the largest header: 2, plus 8 length bytes, plus a 4-byte mask.
        header_[header_have_++] = data[i++];
        if (header_have_ == 2) {
          const unsigned len7 = header_[1] & 0x7f;
          // Example: second byte 0xFE (mask bit set, len7 126) needs 2 + 2 + 4 = 8 bytes.
          header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        // With no extended length and no mask, header_need_ stays 2 and the header completes at
        // once.
        if (header_have_ == header_need_)
          if (error_code ec = on_header()) return ec;
        break;
      }
      case Phase::Payload: {
        // Payload is passed over without being stored; it may end mid-buffer, and the next byte is
        // then a header.
        const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, n - i);
        payload_left_ -= skip;
        i += static_cast<std::size_t>(skip);
        if (payload_left_ == 0) phase_ = Phase::Header;
        break;
      }
    }
  }
  return {};
}

error_code FrameWatch::on_header() {
  const unsigned len7 = header_[1] & 0x7f;
  std::uint64_t len = len7;
  if (len7 >= 126) {
    const std::size_t bytes = len7 == 126 ? 2 : 8;
    len = 0;
    // Extended lengths are big-endian, starting right after the first two bytes.
    for (std::size_t k = 0; k < bytes; ++k) len = (len << 8) | header_[2 + k];
  }
  const unsigned opcode = header_[0] & 0x0f;
  // Reset before any return, so the next header starts fresh.
  header_have_ = 0;
  header_need_ = 2;
  auto refuse = [&](LimitError e, std::string text) {
    phase_ = Phase::Failed;
    limit_text_ = std::move(text);
    failure_ = make_error_code(e);
    return failure_;
  };
  // Every frame is checked, control frames included.
  if (len > frame_limit_) return refuse(LimitError::frame_too_long, fmt::format("Frame too long: {} > {}", len, frame_limit_));
  // Opcode 0 continues the current message; 1 to 7 start a new one; control frames (8 and up)
  // never count toward a message.
  if (opcode < 8) {  // a data frame: a new message unless it continues one
    if (opcode != 0) message_bytes_ = 0;
    message_bytes_ += len;
    if (message_bytes_ > message_limit_)
      return refuse(LimitError::message_too_long,
                    fmt::format("Message too long: {} > {}", message_bytes_, message_limit_));
  }
  payload_left_ = len;
  // A zero-length frame goes straight back to Header.
  phase_ = len > 0 ? Phase::Payload : Phase::Header;
  return {};
}

}  // namespace corvinthal::desktop::detail
