#include "sdk/core/encoding/digest.hpp"

#include <fmt/format.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace corvinthal::digest::detail {

namespace {

struct Algorithms {
  const EVP_MD* sha1;
  const EVP_MD* sha256;
};

// Fetched once: an implicit fetch on every initialisation costs a lookup in
// the provider's tables per chunk. The module fetches them while it loads
// (prime_algorithms); only programs without it fetch them on first use.
const Algorithms& algorithms() {
  static const Algorithms fetched{EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  return fetched;
}

// The default provider always has both; without them nothing can be hashed
// correctly, so going on would produce wrong ids.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

const EVP_MD* algorithm_md(EvpHash::Algorithm a) {
  const Algorithms& all = algorithms();
  return a == EvpHash::Algorithm::Sha1 ? all.sha1 : all.sha256;
}

EvpHash::EvpHash(Algorithm a) : ctx_(EVP_MD_CTX_new()), algorithm_(a) {
  if (!ctx_) std::abort();
  reset();
}

EvpHash::~EvpHash() { EVP_MD_CTX_free(ctx_); }

EvpHash::EvpHash(EvpHash&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), algorithm_(other.algorithm_) {}

EvpHash& EvpHash::operator=(EvpHash&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(algorithm_, other.algorithm_);
  return *this;
}

void EvpHash::reset() { check(EVP_DigestInit_ex2(ctx_, algorithm_md(algorithm_), nullptr)); }

void EvpHash::update(const void* data, std::size_t n) {
  if (n) check(EVP_DigestUpdate(ctx_, data, n));
}

void EvpHash::finish_into(unsigned char* out) {
  check(EVP_DigestFinal_ex(ctx_, out, nullptr));
  reset();
}

}  // namespace corvinthal::digest::detail

namespace corvinthal::digest {

void prime_algorithms() { (void)detail::algorithms(); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string, std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) >= 0) continue;
    // The whole character, also when it takes several bytes of UTF-8.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return fail(fmt::format("Invalid character '{}' at position {}", text.substr(i, len), i));
  }
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return out;
}

}  // namespace corvinthal::digest
