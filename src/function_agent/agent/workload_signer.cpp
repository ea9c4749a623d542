/*
 * Creates the agent's P-256 key and converts between raw bytes and the unpadded base64url text
 * used for public keys. generate draws the scalar from the OS entropy source and derives the
 * public point with OpenSSL. It encodes that point as text and checks it with
 * parse_public_key_text, the same parser applied to keys read from outside. The destructor wipes
 * the scalar, so the private key lives only inside the signer object.
 */
#include "function_agent/agent/workload_signer.hpp"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include "function_agent/agent/openssl_algorithms.hpp"
#include "function_agent/agent/openssl_handles.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/random_ids.hpp"

namespace corvinthal::function_agent {

namespace {

using ossl::Bn;
using ossl::Point;

// Every key-generation failure shares one outer message, with the specific reason attached as its
// cause.
AgentError crypto_failure(const char* what) { return AgentError("generate Function Agent P-256 key").with_cause(what); }

}  // namespace

// Standard base64, then the padding is stripped and the two differing symbols are swapped; for
// example the bytes "ab" encode as "YWI=" and come out as "YWI".
std::string base64url_unpadded(std::string_view bytes) {
  std::string text = base64::encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// Rejects the standard-alphabet symbols and any padding, maps '-' and '_' back, and pads to a
// multiple of four before the standard decoder runs; characters outside both alphabets are not
// checked here and are left to that decoder.
Result<std::string, std::string> decode_base64url_unpadded(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' || c == '/' || c == '=')
      return fail(std::string("Invalid symbol ") + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                  std::to_string(i) + ".");
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // No whole number of bytes encodes to a length of 1 mod 4, so five characters are refused here;
  // three characters get one '=' and decode to two bytes.
  if (standard.size() % 4 == 1) return fail("Invalid input length: " + std::to_string(text.size()));
  while (standard.size() % 4 != 0) standard += '=';
  return base64::decode(standard);
}

Result<std::array<std::uint8_t, 65>, AgentError> parse_public_key_text(std::string_view text) {
  auto decoded = decode_base64url_unpadded(text);
  if (!decoded.ok())
    return fail(AgentError("decode Function Agent credential public key").with_cause(std::move(decoded).error()));
  const std::string& bytes = *decoded;
  // Only the 65-byte uncompressed form starting with 0x04 is taken; EC_POINT_oct2point then
  // refuses coordinates that do not lie on the curve.
  if (bytes.size() != 65 || static_cast<unsigned char>(bytes[0]) != 0x04)
    return fail(AgentError("Function Agent credential public key must use uncompressed P-256 SEC1 encoding"));
  const EC_GROUP* group = ossl::p256_group();
  Point point(group ? EC_POINT_new(group) : nullptr);
  if (!point || EC_POINT_oct2point(group, point.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), nullptr) != 1)
    return fail(AgentError("Function Agent credential public key is invalid"));
  std::array<std::uint8_t, 65> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Result<std::shared_ptr<const WorkloadSigner>, AgentError> WorkloadSigner::generate() {
  const EC_GROUP* group = ossl::p256_group();
  if (!group) return fail(crypto_failure("the P-256 group is unavailable"));
  const BIGNUM* order = EC_GROUP_get0_order(group);
  std::shared_ptr<WorkloadSigner> signer(new WorkloadSigner);
  Bn scalar(BN_secure_new());
  if (!scalar) return fail(crypto_failure("out of memory"));
  for (;;) {
    // The kernel's generator, not OpenSSL's: OpenSSL makes a generator for
    // each thread on its first draw, fetching its algorithms under
    // libcrypto's global locks, and the thread that starts the agent need
    // not be the one that loaded the module, so priming cannot make it.
    if (!os_random(signer->scalar_)) return fail(crypto_failure("the entropy source failed"));
    if (!BN_bin2bn(signer->scalar_.data(), static_cast<int>(signer->scalar_.size()), scalar.get()))
      return fail(crypto_failure("out of memory"));
    // Rejection sampling: a 32-byte draw is kept only when it is nonzero and below the group
    // order, so the scalar is uniform over its range rather than reduced modulo n.
    if (!BN_is_zero(scalar.get()) && BN_cmp(scalar.get(), order) < 0) break;
  }
  Point point(EC_POINT_new(group));
  unsigned char sec1[65];
  // The public point is the scalar times the generator, and its encoding must come to exactly the
  // 65 bytes of the uncompressed form.
  if (!point || EC_POINT_mul(group, point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, sec1, sizeof sec1, nullptr) !=
          sizeof sec1)
    return fail(crypto_failure("the public point could not be computed"));
  signer->public_key_ = base64url_unpadded(std::string_view(reinterpret_cast<const char*>(sec1), sizeof sec1));
  // A correctly generated key always passes; failing here is a broken
  // invariant, not an ordinary start failure.
  if (!parse_public_key_text(signer->public_key_).ok()) throw std::logic_error("generated P-256 public key is valid");
  // The key id is the fixed prefix followed by the public key text, so it differs for every
  // generated key.
  signer->key_id_ = std::string(kKeyIdPrefix) + signer->public_key_;
  return std::shared_ptr<const WorkloadSigner>(std::move(signer));
}

WorkloadSigner::~WorkloadSigner() { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

}  // namespace corvinthal::function_agent
