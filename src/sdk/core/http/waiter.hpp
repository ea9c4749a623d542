#pragma once
// A waiting task's completion handler, type-erased, for the HTTP engine's
// own asynchronous waits (a transfer's head or body, a connection of the
// client's budget).

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>

namespace corvinthal::http {

namespace asio = boost::asio;

// Completing it posts the result to the task's own executor. The task's
// cancellation slot is left as it is: the task emits it on its own executor
// while this runs on another (a driver's strand, the thread that freed a
// connection), so only the task may clear or reuse it (see wait_on_strand
// for the handler left there).
template <class R>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler h) : impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  void complete(R result) {
    auto impl = std::move(impl_);
    if (impl) impl->complete(std::move(result));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(R result) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete(R result) override {
      auto ex = asio::get_associated_executor(handler);
      asio::defer(ex, [h = std::move(handler), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace corvinthal::http
