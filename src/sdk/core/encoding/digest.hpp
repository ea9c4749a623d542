#pragma once
// SHA-1 and SHA-256 on OpenSSL's EVP interface (which picks the SHA
// extensions of the processor where present), and lowercase hexadecimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sdk/core/result.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace corvinthal::digest {

namespace detail {
// One incremental hash state; Algorithm picks the function.
class EvpHash {
 public:
  enum class Algorithm : std::uint8_t { Sha1, Sha256 };
  explicit EvpHash(Algorithm a);
  ~EvpHash();
  EvpHash(EvpHash&& other) noexcept;
  EvpHash& operator=(EvpHash&& other) noexcept;
  EvpHash(const EvpHash&) = delete;
  EvpHash& operator=(const EvpHash&) = delete;

  void update(const void* data, std::size_t n);
  // Writes the digest and starts over with an empty state.
  void finish_into(unsigned char* out);
  void reset();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  Algorithm algorithm_;
};

// The algorithm a hash of that kind runs: fetched once for the process.
const EVP_MD* algorithm_md(EvpHash::Algorithm a);
}  // namespace detail

// Fetches the algorithms from OpenSSL's provider. The module calls it while
// it loads, before the runtime's threads start: a fetch takes libcrypto's
// global locks (and the static's guard), which a thread fetching at the
// moment the process forks would leave taken in the child, whose first hash
// would then wait for ever. Without it, the first hash fetches them.
void prime_algorithms();

template <std::size_t N, detail::EvpHash::Algorithm A>
class Hasher {
 public:
  using Digest = std::array<std::uint8_t, N>;
  Hasher() : h_(A) {}

  Hasher& update(std::span<const std::uint8_t> data) {
    h_.update(data.data(), data.size());
    return *this;
  }
  Hasher& update(std::string_view data) {
    h_.update(data.data(), data.size());
    return *this;
  }
  // The digest of everything fed since construction or the last finish.
  Digest finish() {
    Digest d;
    h_.finish_into(d.data());
    return d;
  }
  static Digest of(std::span<const std::uint8_t> data) { return Hasher().update(data).finish(); }
  static Digest of(std::string_view data) { return Hasher().update(data).finish(); }

 private:
  detail::EvpHash h_;
};

using Sha1 = Hasher<20, detail::EvpHash::Algorithm::Sha1>;
using Sha256 = Hasher<32, detail::EvpHash::Algorithm::Sha256>;

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Hexadecimal digit pairs (either case) to bytes. Errors: "Odd number of
// digits" (checked first), else "Invalid character 'c' at position i" for
// the first character that is not a digit.
Result<std::string, std::string> decode_hex(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c) noexcept;

}  // namespace corvinthal::digest
