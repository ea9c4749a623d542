#include "sdk/core/http/tls.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvinthal::tls {

extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;

namespace {

// Caches each certificate's extensions now, while it is parsed: comparing or
// verifying a certificate whose extensions are not cached yet takes its lock
// for writing, and a forked child must never meet one held by a parent
// thread.
void cache_extensions(const std::vector<X509*>& certs) {
  for (X509* cert : certs) X509_check_purpose(cert, -1, 0);
}

std::vector<X509*> parse_builtin_roots() {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem, -1);
  if (!bio) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
  cache_extensions(out);
  return out;
}

// What X509_STORE_set_default_paths reads at once: the system's file
// (SSL_CERT_FILE, or OpenSSL's default), parsed. Its directory and store
// URI are looked up lazily, through the lookups new_store adds.
struct SystemFile {
  std::vector<X509*> certs;
  std::vector<X509_CRL*> crls;
};

SystemFile parse_system_file() {
  SystemFile out;
  X509_STORE* scratch = X509_STORE_new();
  if (!scratch) return out;
  // A missing file is no error: the built-in roots still stand.
  if (X509_LOOKUP* file = X509_STORE_add_lookup(scratch, X509_LOOKUP_file()))
    X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(scratch);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509* cert = X509_OBJECT_get0_X509(object)) {
      X509_up_ref(cert);
      out.certs.push_back(cert);
    } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) {
      X509_CRL_up_ref(crl);
      out.crls.push_back(crl);
    }
  }
  X509_STORE_free(scratch);
  ERR_clear_error();
  cache_extensions(out.certs);
  return out;
}

// A store of what was parsed: with `system`, that file's content and the
// directory and store URI lookups X509_STORE_set_default_paths adds; then
// the built-in roots. Parses nothing itself.
X509_STORE* new_store(const std::vector<X509*>& builtin, const SystemFile* system) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (system) {
    for (X509* cert : system->certs) X509_STORE_add_cert(store, cert);
    for (X509_CRL* crl : system->crls) X509_STORE_add_crl(store, crl);
    if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
      X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) X509_LOOKUP_add_store(uri, nullptr);
  }
  for (X509* cert : builtin) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return store;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// What this process has parsed. Never freed: stores hand out references and
// runtime threads may verify against it while the process exits.
struct Trust {
  std::vector<X509*> builtin;
  std::optional<SystemFile> system;  // read for the values below
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  X509_STORE* store = nullptr;  // made of the above in this process
  // Made of the same, with the store, and used by no thread of this process:
  // the store a forked child takes.
  X509_STORE* spare = nullptr;
};

std::mutex g_trust_mutex;
Trust* g_trust = nullptr;  // guarded by g_trust_mutex

// A forked child keeps what the parent parsed (plain memory, taken with
// atomic reference counts) and takes the spare store, which no thread has
// used: a parent thread may have held the parent's store's lock at the fork,
// or waited for it, which leaves it unusable in the child. Neither parsing
// again nor making a store is safe there: both take libcrypto's global locks
// (decoders, ex_data, the store loaders), which parent threads doing TLS
// handshakes take and may have held at the fork. The mutex is held across
// fork() so that no thread is midway through a change.
void before_fork() { g_trust_mutex.lock(); }
void after_fork_in_parent() { g_trust_mutex.unlock(); }
void after_fork_in_child() {
  if (g_trust) {
    // The parent's reference to its store is left alone. Without a spare
    // (a child's own child), the store is made anew on first use.
    g_trust->store = std::exchange(g_trust->spare, nullptr);
  }
  g_trust_mutex.unlock();
}

// With g_trust_mutex held.
Trust& trust_locked() {
  register_fork_handlers();
  if (!g_trust) {
    g_trust = new Trust;
    g_trust->builtin = parse_builtin_roots();
  }
  return *g_trust;
}

}  // namespace

void register_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child); });
}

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
  const bool changed = !t.system || t.cert_file != file || t.cert_dir != dir;
  if (!t.store || changed) {
    if (changed) {
      if (t.system) {  // stores made before hold their own references
        for (X509* cert : t.system->certs) X509_free(cert);
        for (X509_CRL* crl : t.system->crls) X509_CRL_free(crl);
      }
      t.system = parse_system_file();
      t.cert_file = std::move(file);
      t.cert_dir = std::move(dir);
    }
    X509_STORE* fresh = new_store(t.builtin, &*t.system);
    if (!fresh) return TrustStore();
    X509_STORE_free(t.store);  // engines made before keep their own reference
    t.store = fresh;
    X509_STORE_free(t.spare);
    t.spare = new_store(t.builtin, &*t.system);
  }
  X509_STORE_up_ref(t.store);
  return TrustStore(t.store);
}

TrustStore share(const TrustStore& store) {
  if (!store) return TrustStore();
  X509_STORE_up_ref(store.get());
  return TrustStore(store.get());
}

TrustStore make_builtin_trust_store() {
  std::lock_guard lock(g_trust_mutex);
  return TrustStore(new_store(trust_locked().builtin, nullptr));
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
  // curl asks OpenSSL to free a connection's record buffers whenever they
  // run empty, so a kept-alive connection reallocates two 16 KiB buffers for
  // every request and answer, from whichever worker runs it: at a burst's
  // rate those allocations contend on the allocator's locks more than the
  // buffers' 33 KiB per idle connection costs.
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

}  // namespace corvinthal::tls
