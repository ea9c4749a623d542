/*
 * Signs the agent's Secret Service resolve proof and checks the service's answer.
 * sign_resolve_request joins the proof fields with newlines and passes them to sign_p256_sha256.
 * That function derives its nonce through the RFC 6979 HMAC steps on one reused OpenSSL MAC
 * context, computes r and s with OpenSSL big numbers, and returns them fixed-width.
 * match_resolved_values accepts an answer only when its grant, its count and each positional value
 * agree with the references; it then moves the values into environment entries.
 */
#include "function_agent/agent/credentials.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "function_agent/agent/openssl_algorithms.hpp"
#include "function_agent/agent/openssl_handles.hpp"
#include "function_agent/agent/workload_signer.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::function_agent::credentials {

namespace {

using Block = std::array<std::uint8_t, 32>;

using ossl::Bn;

// Every OpenSSL failure in signing becomes a logic_error, so no signing function returns a partial
// result.
void require(bool ok) {
  // Signing with a valid key cannot fail; OpenSSL failing here is a broken
  // invariant, not an error a caller could handle.
  if (!ok) throw std::logic_error("P-256 signing failed");
}

// HMAC-SHA-256 of the concatenated pieces under `key`, on a context that
// each call keys afresh.
Block hmac(EVP_MAC_CTX* mac, const Block& key, std::initializer_list<std::basic_string_view<std::uint8_t>> pieces) {
  // Passing the key re-keys the same context, so one EVP_MAC_CTX serves every HMAC in a signature.
  // The pieces are fed in order, as if concatenated.
  require(EVP_MAC_init(mac, key.data(), key.size(), nullptr) == 1);
  for (auto piece : pieces) require(EVP_MAC_update(mac, piece.data(), piece.size()) == 1);
  Block out{};
  std::size_t len = 0;
  require(EVP_MAC_final(mac, out.data(), &len, out.size()) == 1 && len == out.size());
  return out;
}

std::basic_string_view<std::uint8_t> view(const Block& b) { return {b.data(), b.size()}; }

// bits2octets of RFC 6979 for a 256-bit order and digest: the digest as an
// integer reduced once modulo the order, back to 32 bytes.
Block reduce_once(const Block& digest, const BIGNUM* order, BN_CTX* ctx) {
  // One subtraction is enough, since any 32-byte value is below 2^256, which is at most twice a
  // 256-bit order.
  Bn z(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
  require(z != nullptr);
  if (BN_cmp(z.get(), order) >= 0) require(BN_sub(z.get(), z.get(), order) == 1);
  Block out{};
  // Left-pads with zero bytes, so a reduced value with leading zeros still fills all 32 bytes.
  require(BN_bn2binpad(z.get(), out.data(), static_cast<int>(out.size())) == 32);
  (void)ctx;
  return out;
}

}  // namespace

std::array<std::uint8_t, 64> sign_p256_sha256(const Block& scalar, std::string_view message) {
  const EC_GROUP* group = ossl::p256_group();
  ossl::MacCtx mac(ossl::new_hmac_sha256());
  ossl::BnCtx ctx(BN_CTX_secure_new());
  require(group && mac && ctx);
  const BIGNUM* order = EC_GROUP_get0_order(group);

  // The reduced digest h feeds only the nonce derivation; e at the next step is built from the
  // unreduced hash, and the modular arithmetic below reduces it.
  const Block hash = digest::Sha256::of(message);
  const Block h = reduce_once(hash, order, ctx.get());

  // RFC 6979 section 3.2, steps b to h.
  Block v;
  // Step b sets V to 32 bytes of 0x01, and step c sets K to 32 zero bytes.
  v.fill(0x01);
  Block k{};
  const std::uint8_t zero = 0x00, one = 0x01;
  // Steps d to g: K is re-keyed over V, a separator byte (0x00, then 0x01), the scalar and h, and
  // V is refreshed after each change of K.
  k = hmac(mac.get(), k, {view(v), {&zero, 1}, view(scalar), view(h)});
  v = hmac(mac.get(), k, {view(v)});
  k = hmac(mac.get(), k, {view(v), {&one, 1}, view(scalar), view(h)});
  v = hmac(mac.get(), k, {view(v)});

  Bn x(BN_secure_new()), e(BN_new()), nonce(BN_secure_new()), r(BN_new()), s(BN_new()), kinv(BN_secure_new());
  require(x && e && nonce && r && s && kinv);
  // The constant-time flag asks OpenSSL to avoid timing that depends on the nonce.
  BN_set_flags(nonce.get(), BN_FLG_CONSTTIME);
  require(BN_bin2bn(scalar.data(), 32, x.get()) && BN_bin2bn(hash.data(), 32, e.get()));
  ossl::Point point(EC_POINT_new(group));
  require(point != nullptr);

  std::array<std::uint8_t, 64> signature{};
  // Step h: each pass takes a fresh V as the candidate nonce. A candidate that is zero, or at or
  // above the order, or that yields a zero r or s, is dropped; K and V are then updated with 0x00
  // and the loop tries again.
  for (;;) {
    v = hmac(mac.get(), k, {view(v)});
    require(BN_bin2bn(v.data(), 32, nonce.get()) != nullptr);
    if (!BN_is_zero(nonce.get()) && BN_cmp(nonce.get(), order) < 0) {
      require(EC_POINT_mul(group, point.get(), nonce.get(), nullptr, nullptr, ctx.get()) == 1);
      // r is the x-coordinate of nonce·G, reduced modulo the order on the next line.
      require(EC_POINT_get_affine_coordinates(group, point.get(), r.get(), nullptr, ctx.get()) == 1);
      require(BN_nnmod(r.get(), r.get(), order, ctx.get()) == 1);
      if (!BN_is_zero(r.get())) {
        // s = k^-1 (e + x r) mod n
        require(BN_mod_inverse(kinv.get(), nonce.get(), order, ctx.get()) != nullptr);
        require(BN_mod_mul(s.get(), x.get(), r.get(), order, ctx.get()) == 1);
        require(BN_mod_add(s.get(), s.get(), e.get(), order, ctx.get()) == 1);
        require(BN_mod_mul(s.get(), s.get(), kinv.get(), order, ctx.get()) == 1);
        if (!BN_is_zero(s.get())) break;
      }
    }
    k = hmac(mac.get(), k, {view(v), {&zero, 1}});
    v = hmac(mac.get(), k, {view(v)});
  }
  // Fixed 32-byte halves keep the signature at 64 bytes even when r or s has leading zero bytes.
  require(BN_bn2binpad(r.get(), signature.data(), 32) == 32);
  require(BN_bn2binpad(s.get(), signature.data() + 32, 32) == 32);
  // K and V determine the nonce, and a known nonce gives away the private scalar, so both are
  // cleared.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(v.data(), v.size());
  return signature;
}

std::string sign_resolve_request(const Block& scalar, std::uint64_t timestamp_ms, std::string_view consumer_id,
                                 std::string_view bearer_token) {
  const std::string timestamp = std::to_string(timestamp_ms);
  std::string text;
  // Reserves room for the final text, 7 parts and 6 newlines, so that appending never reallocates
  // and leaves unwiped copies of the bearer token in freed memory.
  text.reserve(kProofLabel.size() + 6 + kResolvePath.size() + timestamp.size() + kWorkloadKind.size() +
               consumer_id.size() + bearer_token.size() + 6);
  for (std::string_view part : {kProofLabel, std::string_view("POST"), kResolvePath, std::string_view(timestamp),
                                kWorkloadKind, consumer_id, bearer_token}) {
    // Newlines go only between parts, for example: label, POST, /workload/v1/resolve, timestamp,
    // function-agent, consumer id, token.
    if (!text.empty()) text += '\n';
    text += part;
  }
  const auto signature = sign_p256_sha256(scalar, text);
  // The text holds the bearer token, so it is cleared as soon as the signature exists.
  wipe_string(text);
  return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

namespace {

// Targets a resolved secret may never set. usable_target also refuses any name starting with
// CORVINTHAL_.
constexpr std::string_view kReservedTargets[] = {
    "NODE_PATH",    "LD_PRELOAD",      "PYTHONHOME",         "PYTHONPATH",
    "NODE_OPTIONS", "LD_LIBRARY_PATH", "PYTHONFAULTHANDLER", "DYLD_INSERT_LIBRARIES",
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts 1 to 256 ASCII letters, digits or underscores, not starting with a digit, and not
// reserved. The comparison is case-sensitive, so "ld_preload" passes.
bool usable_target(std::string_view target) {
  if (target.empty() || target.size() > 256) return false;
  if (!is_letter(target[0]) && target[0] != '_') return false;
  if (!std::all_of(target.begin(), target.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '_'; }))
    return false;
  if (std::find(std::begin(kReservedTargets), std::end(kReservedTargets), target) != std::end(kReservedTargets))
    return false;
  return !target.starts_with("CORVINTHAL_");
}

bool matches(const FunctionSecretReference& reference, const ResolvedValue& value) {
  // A pinned reference needs that exact version; otherwise any version is accepted except a
  // default-constructed Uuid.
  if (const auto* pinned = std::get_if<VersionPinned>(&reference.version_policy)) {
    if (value.version_id != pinned->version_id) return false;
  } else if (value.version_id == json::Uuid{}) {
    return false;
  }
  // The value must hold no NUL byte, since C environment strings end at the first one.
  return value.secret_id == reference.secret_id && value.purpose == "env" && value.target == reference.target &&
         usable_target(value.target) && value.value.view().find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<ResolvedEnvironmentVariable>, PreparationFailure> match_resolved_values(
    const std::vector<FunctionSecretReference>& references, const json::Uuid& grant_id, ResolveResponse response) {
  // Values of a refused answer die with `response`, and SecretString zeroes
  // them as they go.
  if (response.grant_id != grant_id || response.values.size() != references.size())
    return fail(PreparationFailure{"Secret Service returned a mismatched credential batch",
                                   FailureReason::credential_rejected});
  // The views point into response.values, which stay in place until after this loop. A repeated
  // target refuses the whole batch.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const ResolvedValue& value = response.values[i];
    // Matching is by position: values[i] must answer references[i].
    if (!matches(references[i], value) || !seen.insert(value.target).second)
      return fail(PreparationFailure{"Secret Service returned a mismatched credential reference",
                                     FailureReason::credential_rejected});
  }
  std::vector<ResolvedEnvironmentVariable> environment;
  environment.reserve(response.values.size());
  // The secret values are moved out rather than copied, and the targets are copied.
  for (ResolvedValue& value : response.values)
    environment.push_back(ResolvedEnvironmentVariable{value.target, std::move(value.value)});
  return environment;
}

}  // namespace corvinthal::function_agent::credentials
