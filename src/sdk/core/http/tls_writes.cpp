#include "sdk/core/http/tls_writes.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <new>

namespace corvinthal::http::tls_writes {

namespace {

using Held = std::shared_ptr<Count>;

Count& count_of(BIO* b) { return **static_cast<Held*>(BIO_get_data(b)); }

int write_ex(BIO* b, const char* data, size_t len, size_t* written) {
  BIO* next = BIO_next(b);
  if (!next) return 0;
  BIO_clear_retry_flags(b);
  const int ok = BIO_write_ex(next, data, len, written);
  BIO_copy_next_retry(b);
  if (ok > 0) count_of(b).bytes += *written;
  return ok;
}

int read_ex(BIO* b, char* data, size_t len, size_t* read) {
  BIO* next = BIO_next(b);
  if (!next) return 0;
  BIO_clear_retry_flags(b);
  const int ok = BIO_read_ex(next, data, len, read);
  BIO_copy_next_retry(b);
  return ok;
}

long ctrl(BIO* b, int cmd, long num, void* ptr) {
  BIO* next = BIO_next(b);
  if (!next) return 0;
  const long r = BIO_ctrl(next, cmd, num, ptr);
  if (cmd == BIO_CTRL_FLUSH) {
    BIO_clear_retry_flags(b);
    BIO_copy_next_retry(b);
  }
  return r;
}

long callback_ctrl(BIO* b, int cmd, BIO_info_cb* fp) {
  BIO* next = BIO_next(b);
  return next ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

int create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int destroy(BIO* b) {
  delete static_cast<Held*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

// Made once, never freed: connections of any client may use it until the
// process ends.
struct Method {
  int type = 0;
  BIO_METHOD* method = nullptr;
};

const Method& filter_method() {
  static const Method m = [] {
    Method made;
    const int index = BIO_get_new_index();
    if (index < 0) return made;
    made.type = index | BIO_TYPE_FILTER;
    made.method = BIO_meth_new(made.type, "corvinthal write count");
    if (!made.method) return made;
    BIO_meth_set_write_ex(made.method, write_ex);
    BIO_meth_set_read_ex(made.method, read_ex);
    BIO_meth_set_ctrl(made.method, ctrl);
    BIO_meth_set_callback_ctrl(made.method, callback_ctrl);
    BIO_meth_set_create(made.method, create);
    BIO_meth_set_destroy(made.method, destroy);
    return made;
  }();
  return m;
}

}  // namespace

std::shared_ptr<Count> of(SSL* ssl) noexcept try {
  const Method& m = filter_method();
  if (!ssl || !m.method) return nullptr;
  BIO* below = SSL_get_wbio(ssl);
  if (!below) return nullptr;
  // Set already: the filter is what the connection writes through.
  // (SSL_get_wbio looks past the buffering OpenSSL adds while a handshake
  // runs.)
  if (BIO_method_type(below) == m.type) return *static_cast<Held*>(BIO_get_data(below));
  auto count = std::make_shared<Count>();
  auto* holder = new Held(count);  // the filter's from here: freed with it (destroy)
  BIO* filter = BIO_new(m.method);
  if (!filter) {
    delete holder;
    return nullptr;
  }
  BIO_set_data(filter, holder);
  // The filter's hold on what is below it; the SSL keeps its own for
  // reading, which is the same one.
  BIO_up_ref(below);
  BIO_push(filter, below);
  SSL_set0_wbio(ssl, filter);
  return count;
} catch (const std::bad_alloc&) {
  return nullptr;
}

}  // namespace corvinthal::http::tls_writes
