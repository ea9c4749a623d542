#pragma once
// TLS trust and policy for the HTTP engine: the operating system's store
// (OpenSSL's default verify paths, so SSL_CERT_FILE and SSL_CERT_DIR work)
// plus the built-in root set, TLS 1.2 and later with a fixed list of suites
// and groups. Verification is always on.

#include <cstddef>
#include <memory>

typedef struct x509_store_st X509_STORE;
typedef struct ssl_ctx_st SSL_CTX;

namespace corvinthal::tls {

// The suites and groups offered, in order of preference.
inline constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kGroups = "X25519:P-256:P-384";

// Number of certificates in the built-in root set (parsed once per process).
std::size_t builtin_root_count();

struct StoreDeleter {
  void operator()(X509_STORE* s) const noexcept;
};
using TrustStore = std::unique_ptr<X509_STORE, StoreDeleter>;

// The process's store: the system's trust (from the environment's
// SSL_CERT_FILE/SSL_CERT_DIR or OpenSSL's defaults) and the built-in roots,
// parsed on first use and shared by every caller, in a forked child too.
// Reading the system bundle costs tens of milliseconds, so it is read again
// only when either variable has changed since (later callers get a store for
// the new values; earlier ones keep theirs).
TrustStore shared_trust_store();

// One more reference to `store`: a client's later connection pools trust
// what the client trusted when it was made, whatever the environment says
// by then.
TrustStore share(const TrustStore& store);

// A new store holding the built-in roots only (connections that must not
// depend on the machine's trust: the desktop tunnel).
TrustStore make_builtin_trust_store();

// The client policy of every TLS connection made outside curl: TLS 1.2 and
// later, the suites and groups above, peer verification on, `store` as the
// trust anchors. False when OpenSSL refuses a setting.
bool apply_client_policy(SSL_CTX* ctx, TrustStore store);

// Registers the trust store's fork handlers (its lock is held across
// fork()); once. The fork gate calls it before registering its own, so that
// fork() first waits for the threads inside the gate, which may take that
// lock, and only then takes it.
void register_fork_handlers();

// CURLOPT_SSL_CTX_FUNCTION: installs `store` (an X509_STORE*) as the
// context's trust store. Signature kept C-compatible for curl.
int install_trust_store(void* curl, void* ssl_ctx, void* store);

}  // namespace corvinthal::tls
