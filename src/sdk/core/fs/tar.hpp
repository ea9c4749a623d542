#pragma once
// A tar writer with GNU-format headers. Names longer than the header's 100
// bytes go into a preceding "././@LongLink" entry; numbers too large for the
// octal fields (sizes of 8 GiB and more, large owner ids) are written in the
// GNU base-256 form. Only files and directories are written: build contexts
// follow links instead of storing them.

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/fs/byte_sink.hpp"

namespace corvinthal::tar {

inline constexpr std::size_t kBlockSize = 512;

enum class EntryType : char { Regular = '0', Directory = '5' };

struct EntryHeader {
  std::string name;
  EntryType type = EntryType::Regular;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint64_t uid = 0;
  std::uint64_t gid = 0;
  std::uint64_t mtime = 0;  // seconds since the epoch
  std::uint64_t size = 0;   // data bytes; 0 for directories
};

// The header block(s) of one entry: a long-name entry with its data first
// when the name does not fit, then the entry's own header. Fails for an
// empty name or one holding a NUL byte.
Result<std::string, IoError> encode_header(const EntryHeader& header);

class Writer {
 public:
  explicit Writer(ByteSink& out) noexcept : out_(out) {}

  // Writes the header; the entry's data then follows through write_data and
  // end_entry pads it to a whole block.
  Result<void, IoError> begin_entry(const EntryHeader& header);
  Result<void, IoError> write_data(std::string_view bytes);
  // Fails when the data written does not match the size in the header.
  Result<void, IoError> end_entry();

  Result<void, IoError> append(const EntryHeader& header, std::string_view data);
  // The end-of-archive marker: two zero blocks.
  Result<void, IoError> finish();

 private:
  ByteSink& out_;
  bool in_entry_ = false;
  std::uint64_t expected_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace corvinthal::tar
