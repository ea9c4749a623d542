#pragma once
// An executor that runs every function it is given inside the fork gate
// (fork_gate.hpp), for I/O objects whose handlers call into libcrypto
// outside libcurl: a TLS stream over Asio performs each step of its
// handshake, reads and writes inside the handler that a socket completion
// runs. Each handler is short and waits on nothing, so fork() still waits
// only for work that ends on its own.

#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "sdk/core/http/fork_gate.hpp"

namespace corvinthal::tls {

template <class Inner>
class ForkGatedExecutor {
 public:
  explicit ForkGatedExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      ForkGate gate;
      std::move(f)();
    });
  }

  // Every property is the inner executor's.
  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> ForkGatedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return ForkGatedExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(
        boost::asio::require(inner_, p));
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> ForkGatedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return ForkGatedExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(
        boost::asio::prefer(inner_, p));
  }

  friend bool operator==(const ForkGatedExecutor& a, const ForkGatedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ForkGatedExecutor& a, const ForkGatedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

}  // namespace corvinthal::tls
