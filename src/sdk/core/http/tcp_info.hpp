#pragma once
// Inside the HTTP engine. What the kernel says of a TCP connection
// (TCP_INFO, SIOCOUTQ), read in one place: glibc's record of it ends before
// the byte counts, which only the kernel's own header lays out, and the two
// headers cannot meet in one file.

#include <cstdint>
#include <optional>

namespace corvinthal::http::tcp {

// What the peer of the connection has done so far, as the kernel counts it.
struct PeerCounts {
  std::uint64_t acked = 0;     // our bytes it acknowledged
  std::uint64_t received = 0;  // bytes received from it
};

// The counts of the connection on `fd`. Nothing when the kernel's record
// ends before them (before Linux 4.1) or `fd` is not a TCP socket. A kernel
// may answer in the full shape with counts that never move (gVisor's
// network stack does): whether they are worth anything is for the caller to
// judge, from bytes it knows have crossed.
std::optional<PeerCounts> peer_counts(int fd) noexcept;

// Our bytes on `fd` that the kernel holds and the peer has not acknowledged
// yet; nothing where the kernel does not say.
std::optional<std::uint64_t> unacknowledged(int fd) noexcept;

// The connection's TCP state as the kernel numbers them (below); -1 when
// it gives none.
int state(int fd) noexcept;
inline constexpr int kSynSent = 2;
inline constexpr int kListen = 10;

namespace testing {
// While on, peer_counts answers counts of 0 and unacknowledged nothing,
// for every socket: a kernel that counts nothing, as gVisor's does.
void counts_stay_zero(bool on) noexcept;
}  // namespace testing

}  // namespace corvinthal::http::tcp
