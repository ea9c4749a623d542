#pragma once
// Inside the HTTP engine. The bytes the TLS library of one connection has
// handed down to the socket: whether a turn of curl wrote anything there,
// whatever the kernel counts (gVisor's counts nothing).

#include <cstdint>
#include <memory>

typedef struct ssl_st SSL;

namespace corvinthal::http::tls_writes {

struct Count {
  std::uint64_t bytes = 0;
};

// The count of `ssl`'s writes, kept by a filter set once in front of what
// the connection writes through; the same count for the same connection.
// Nothing where one cannot be set (memory ran out). The count lives as long
// as the connection or its last holder, whichever is later; it is read and
// written only where curl runs that connection.
std::shared_ptr<Count> of(SSL* ssl) noexcept;

}  // namespace corvinthal::http::tls_writes
