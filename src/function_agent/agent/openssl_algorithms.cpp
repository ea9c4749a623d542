/*
 * Makes the P-256 group and an unkeyed HMAC-SHA256 context in a function-local static, which the
 * language builds exactly once, on first use from any thread. The group is handed out as is, and
 * the HMAC context as a fresh copy per call. prime_algorithms forces both, along with the digest
 * algorithms, to be built ahead of use.
 */
#include "function_agent/agent/openssl_algorithms.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::function_agent::ossl {

namespace {

struct Algorithms {
  EC_GROUP* p256 = nullptr;
  // Never keyed: it is only copied.
  EVP_MAC_CTX* hmac_sha256 = nullptr;
};

EVP_MAC_CTX* make_hmac_sha256() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The new context holds its own reference to the MAC, so the fetched handle can be freed here.
  EVP_MAC_free(mac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A null ctx skips this and is returned as null.
  if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Never freed: a thread may still be signing while the process exits.
const Algorithms& algorithms() {
  static const Algorithms made{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), make_hmac_sha256()};
  return made;
}

}  // namespace

void prime_algorithms() {
  digest::prime_algorithms();
  (void)algorithms();
}

const EC_GROUP* p256_group() { return algorithms().p256; }

EVP_MAC_CTX* new_hmac_sha256() {
  const EVP_MAC_CTX* made = algorithms().hmac_sha256;
  // Each caller gets its own duplicate to key and free; if the template failed to build, the
  // result is null.
  return made ? EVP_MAC_CTX_dup(made) : nullptr;
}

}  // namespace corvinthal::function_agent::ossl
