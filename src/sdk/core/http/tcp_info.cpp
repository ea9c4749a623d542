#include "sdk/core/http/tcp_info.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace corvinthal::http::tcp {

namespace {

// An older kernel fills less of the record than this header knows: what it
// did not fill it does not count.
constexpr socklen_t kCountsEnd = offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received);

bool read_info(int fd, tcp_info& info, socklen_t& len) noexcept {
  len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// Asked of a socket of our own, once: a socket with nothing to say (no
// descriptor left at load) is taken to be counted, as every kernel of the
// last ten years does.
const bool kCounts = [] {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  tcp_info info{};
  socklen_t len = 0;
  const bool counts = !read_info(fd, info, len) || len >= kCountsEnd;
  ::close(fd);
  return counts;
}();

}  // namespace

std::optional<std::uint64_t> peer_progress(int fd) noexcept {
  tcp_info info{};
  socklen_t len = 0;
  if (!read_info(fd, info, len) || len < kCountsEnd) return std::nullopt;
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

bool counts_peer_progress() noexcept { return kCounts; }

int state(int fd) noexcept {
  tcp_info info{};
  socklen_t len = 0;
  return read_info(fd, info, len) && len > offsetof(tcp_info, tcpi_state) ? info.tcpi_state : -1;
}

}  // namespace corvinthal::http::tcp
