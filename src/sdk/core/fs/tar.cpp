#include "sdk/core/fs/tar.hpp"

#include <fmt/format.h>

#include <cstring>

namespace corvinthal::tar {

namespace {

constexpr std::size_t kNameLen = 100;
constexpr char kLongLinkName[] = "././@LongLink";

// Writes `value` into a field of `width` bytes: octal digits filling all but
// the last byte, then NUL; values that do not fit become GNU base-256: the
// first byte's top bit marks the form and its next bit is the sign, so the
// number fills the other 8 * width - 2 bits, big-endian. False when even
// that is too narrow (an 8-byte field holds 62 bits).
bool put_number(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  if (digits * 3 >= 64 || value < (std::uint64_t{1} << (digits * 3))) {
    std::string s = fmt::format("{:0{}o}", value, digits);
    std::memcpy(field, s.data(), digits);
    field[digits] = '\0';
    return true;
  }
  const std::size_t bits = 8 * width - 2;
  if (bits < 64 && (value >> bits) != 0) return false;
  std::memset(field, 0, width);
  for (std::size_t i = 0; i < width - 1 && i < 8; ++i)
    field[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  // Bits above the last full byte share the first byte with the marker.
  const std::size_t tail_bits = 8 * (width - 1);
  const std::uint64_t top = tail_bits < 64 ? value >> tail_bits : 0;
  field[0] = static_cast<char>(0x80 | top);
  return true;
}

Result<void, IoError> fill_block(char* block, std::string_view name, char type, std::uint32_t mode,
                                 std::uint64_t uid, std::uint64_t gid, std::uint64_t mtime,
                                 std::uint64_t size) {
  std::memset(block, 0, kBlockSize);
  std::memcpy(block, name.data(), std::min(name.size(), kNameLen));
  struct NumberField {
    const char* what;
    std::size_t offset, width;
    std::uint64_t value;
  };
  for (const NumberField& f : {NumberField{"mode", 100, 8, mode}, NumberField{"uid", 108, 8, uid},
                               NumberField{"gid", 116, 8, gid}, NumberField{"size", 124, 12, size},
                               NumberField{"mtime", 136, 12, mtime}})
    if (!put_number(block + f.offset, f.width, f.value))
      return fail(IoError{fmt::format("tar entry {} {} does not fit its header field", f.what, f.value),
                          {}, 0});
  block[156] = type;
  std::memcpy(block + 257, "ustar ", 6);
  std::memcpy(block + 263, " ", 2);  // " " and NUL: the GNU magic's version
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlockSize; ++i) sum += static_cast<unsigned char>(block[i]);
  std::string ck = fmt::format("{:06o}", sum);
  std::memcpy(block + 148, ck.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
  return {};
}

std::size_t padding(std::uint64_t size) {
  return static_cast<std::size_t>((kBlockSize - size % kBlockSize) % kBlockSize);
}

}  // namespace

Result<std::string, IoError> encode_header(const EntryHeader& h) {
  if (h.name.empty()) return fail(IoError{"tar entry name is empty", {}, 0});
  if (h.name.find('\0') != std::string::npos)
    return fail(IoError{fmt::format("tar entry name holds a NUL byte: {}", h.name), {}, 0});
  std::string out;
  if (h.name.size() > kNameLen) {
    // The long name's data ends with a NUL, which its size counts.
    const std::uint64_t len = h.name.size() + 1;
    out.resize(kBlockSize);
    CVT_TRY(fill_block(out.data(), kLongLinkName, 'L', 0644, 0, 0, 0, len));
    out += h.name;
    out.push_back('\0');
    out.append(padding(len), '\0');
  }
  std::size_t at = out.size();
  out.resize(at + kBlockSize);
  CVT_TRY(fill_block(out.data() + at, h.name, static_cast<char>(h.type), h.mode & 07777, h.uid,
                     h.gid, h.mtime, h.type == EntryType::Directory ? 0 : h.size));
  return out;
}

Result<void, IoError> Writer::begin_entry(const EntryHeader& header) {
  if (in_entry_) return fail(IoError{"tar entry started before the previous one ended", {}, 0});
  CVT_TRY_ASSIGN(std::string blocks, encode_header(header));
  CVT_TRY(out_.write(blocks));
  in_entry_ = true;
  expected_ = header.type == EntryType::Directory ? 0 : header.size;
  written_ = 0;
  return {};
}

Result<void, IoError> Writer::write_data(std::string_view bytes) {
  if (!in_entry_ || bytes.size() > expected_ - written_)
    return fail(IoError{"tar entry data exceeds its declared size", {}, 0});
  written_ += bytes.size();
  return out_.write(bytes);
}

Result<void, IoError> Writer::end_entry() {
  if (!in_entry_) return fail(IoError{"no tar entry to end", {}, 0});
  if (written_ != expected_)
    return fail(IoError{fmt::format("tar entry data ended after {} of {} bytes", written_, expected_),
                        {}, 0});
  in_entry_ = false;
  static const char zeros[kBlockSize] = {};
  return out_.write(std::string_view(zeros, padding(expected_)));
}

Result<void, IoError> Writer::append(const EntryHeader& header, std::string_view data) {
  CVT_TRY(begin_entry(header));
  CVT_TRY(write_data(data));
  return end_entry();
}

Result<void, IoError> Writer::finish() {
  if (in_entry_) return fail(IoError{"tar archive finished inside an entry", {}, 0});
  static const char zeros[2 * kBlockSize] = {};
  return out_.write(std::string_view(zeros, sizeof zeros));
}

}  // namespace corvinthal::tar
