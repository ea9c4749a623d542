#pragma once
// Chunk hashes as the service writes them: 64 hexadecimal digits.

#include <string>
#include <string_view>

#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::artifact_storage::ingest {

// The 32 bytes of `hex`, or why it is not a hash: "Odd number of digits",
// then "Invalid string length" (checked in that order, before any digit),
// then "Invalid character {} at position {}" for the first byte that is not
// a hexadecimal digit of either case (the byte shown as a quoted character
// with the escapes of debug output, its byte index).
Result<ChunkHash, std::string> decode_hash_hex(std::string_view hex);

// A byte taken as the character of the same code point, quoted and escaped
// as debug output shows it: 'a', '\n', '\'', '\u{7f}', 'é'.
std::string debug_char(unsigned char c);

}  // namespace corvinthal::artifact_storage::ingest
