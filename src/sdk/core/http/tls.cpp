#include "sdk/core/http/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvinthal::tls {

extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;

namespace {

std::vector<X509*> parse_builtin_roots() {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem, -1);
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// What this process has parsed. Never freed: stores hand out references and
// runtime threads may verify against it while the process exits.
struct Trust {
  std::vector<X509*> builtin;
  X509_STORE* store = nullptr;
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};

std::mutex g_trust_mutex;
Trust* g_trust = nullptr;  // guarded by g_trust_mutex

// The mutex is held across fork() so that the child never inherits it held
// by a parsing thread; the child starts from nothing and leaves the parent's
// objects alone.
void before_fork() { g_trust_mutex.lock(); }
void after_fork_in_parent() { g_trust_mutex.unlock(); }
void after_fork_in_child() {
  g_trust = nullptr;
  g_trust_mutex.unlock();
}

// With g_trust_mutex held.
Trust& trust_locked() {
  static bool fork_handlers = false;
  if (!fork_handlers) {
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    fork_handlers = true;
  }
  if (!g_trust) {
    g_trust = new Trust;
    g_trust->builtin = parse_builtin_roots();
  }
  return *g_trust;
}

// A new store with the built-in roots, and the system's trust when asked.
X509_STORE* new_store(const std::vector<X509*>& builtin, bool with_system) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A missing default file or directory is no error: the built-in roots
  // still stand.
  if (with_system) X509_STORE_set_default_paths(store);
  for (X509* cert : builtin) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return store;
}

}  // namespace

std::size_t builtin_root_count() {
  std::lock_guard lock(g_trust_mutex);
  return trust_locked().builtin.size();
}

void StoreDeleter::operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }

TrustStore shared_trust_store() {
  std::optional<std::string> file = env_value("SSL_CERT_FILE");
  std::optional<std::string> dir = env_value("SSL_CERT_DIR");
  std::lock_guard lock(g_trust_mutex);
  Trust& t = trust_locked();
  if (!t.store || t.cert_file != file || t.cert_dir != dir) {
    X509_STORE* fresh = new_store(t.builtin, true);
    if (!fresh) return TrustStore();
    X509_STORE_free(t.store);  // engines made before keep their own reference
    t.store = fresh;
    t.cert_file = std::move(file);
    t.cert_dir = std::move(dir);
  }
  X509_STORE_up_ref(t.store);
  return TrustStore(t.store);
}

TrustStore make_builtin_trust_store() {
  std::lock_guard lock(g_trust_mutex);
  return TrustStore(new_store(trust_locked().builtin, false));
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
