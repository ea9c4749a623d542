#pragma once
// The OpenSSL objects behind the agent's key and its resolve proofs, made
// once for the process and then only read, by any thread.

typedef struct ec_group_st EC_GROUP;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace corvinthal::function_agent::ossl {

// Makes them (and the core's digests, which the proofs hash with). The
// module calls it while it loads, before the runtime's threads start:
// making them fetches from OpenSSL's providers under libcrypto's global
// locks, which a thread fetching at the moment user code forks would leave
// taken in the child, where the next fetch would wait for ever. Without it,
// the first use makes them.
void prime_algorithms();

// The P-256 group; nullptr if OpenSSL lacks it.
const EC_GROUP* p256_group();

// A new HMAC-SHA-256 context with no key yet (EVP_MAC_init gives it one),
// or nullptr. Each call copies one context whose digest was chosen once:
// choosing the digest on a fresh context fetches it again.
EVP_MAC_CTX* new_hmac_sha256();

}  // namespace corvinthal::function_agent::ossl
