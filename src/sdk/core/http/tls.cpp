#include "sdk/core/http/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

namespace corvinthal::tls {

extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;

namespace {

// Parsed once per process and never freed: every store takes a reference.
const std::vector<X509*>& builtin_roots() {
  static const std::vector<X509*> roots = [] {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem, -1);
    if (!bio) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the bundle reads as "no start line"
    return out;
  }();
  return roots;
}

}  // namespace

std::size_t builtin_root_count() { return builtin_roots().size(); }

void StoreDeleter::operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }

TrustStore make_trust_store() {
  TrustStore store(X509_STORE_new());
  if (!store) return store;
  // A missing default file or directory is no error: the built-in roots
  // still stand.
  X509_STORE_set_default_paths(store.get());
  for (X509* cert : builtin_roots()) X509_STORE_add_cert(store.get(), cert);
  ERR_clear_error();
  return store;
}

TrustStore make_builtin_trust_store() {
  TrustStore store(X509_STORE_new());
  if (!store) return store;
  for (X509* cert : builtin_roots()) X509_STORE_add_cert(store.get(), cert);
  ERR_clear_error();
  return store;
}

bool apply_client_policy(SSL_CTX* ctx, TrustStore store) {
  if (!store) return false;
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
                  SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
  if (!ok) return false;
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns it now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

int install_trust_store(void* /*curl*/, void* ssl_ctx, void* store) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* st = static_cast<X509_STORE*>(store);
  if (!st) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(ctx, st);
  return CURLE_OK;
}

}  // namespace corvinthal::tls
