/*
 * Reads what the kernel reports on a TCP socket: byte counts and state through
 * getsockopt(TCP_INFO), and unacknowledged bytes through the SIOCOUTQ ioctl. A process-wide flag
 * can force the counts to read as zero.
 */
#include "sdk/core/http/tcp_info.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>

namespace corvinthal::http::tcp {

namespace {

// An older kernel fills less of the record than this header knows: what it
// did not fill it does not count.
constexpr socklen_t kCountsEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);

// A lone switch that orders no other data, so relaxed loads and stores are enough.
std::atomic<bool> g_zero{false};

bool read_info(int fd, tcp_info& info, socklen_t& len) noexcept {
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

}  // namespace

std::optional<PeerCounts> peer_counts(int fd) noexcept {
  tcp_info info{};
  socklen_t len = 0;
  // getsockopt shrinks `len` to what the kernel filled, so a record that ends before
  // tcpi_bytes_received yields nothing.
  if (!read_info(fd, info, len) || len < kCountsEnd) return std::nullopt;
  // The flag takes effect only once the record is known to be full, so a socket that is not TCP
  // still yields nothing.
  if (g_zero.load(std::memory_order_relaxed)) return PeerCounts{};
  return PeerCounts{info.tcpi_bytes_acked, info.tcpi_bytes_received};
}

std::optional<std::uint64_t> unacknowledged(int fd) noexcept {
  int queued = 0;
  // A failed call or a negative count gives no answer.
  if (g_zero.load(std::memory_order_relaxed) || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

int state(int fd) noexcept {
  tcp_info info{};
  socklen_t len = 0;
  // `len` must reach past tcpi_state for that field to have been filled.
  return read_info(fd, info, len) && len > offsetof(tcp_info, tcpi_state) ? info.tcpi_state : -1;
}

void testing::counts_stay_zero(bool on) noexcept { g_zero.store(on, std::memory_order_relaxed); }

}  // namespace corvinthal::http::tcp
