#pragma once
// Inside the HTTP engine. What the kernel says of a TCP connection
// (TCP_INFO), read in one place: glibc's record of it ends before the byte
// counts, which only the kernel's own header lays out, and the two headers
// cannot meet in one file.

#include <cstdint>
#include <optional>

namespace corvinthal::http::tcp {

// What the peer of the connection on `fd` has done so far: the bytes it
// acknowledged plus the bytes received from it, as the kernel counts them.
// Nothing when the kernel does not count them (before Linux 4.1), or `fd` is
// not a TCP socket.
std::optional<std::uint64_t> peer_progress(int fd) noexcept;

// Whether this kernel counts them; asked once, when the module loads.
bool counts_peer_progress() noexcept;

// The connection's TCP state as the kernel numbers them (below); -1 when
// it gives none.
int state(int fd) noexcept;
inline constexpr int kSynSent = 2;
inline constexpr int kListen = 10;

}  // namespace corvinthal::http::tcp
