#pragma once
// One waiting asynchronous operation of the runtime's own primitives
// (bounded channels, the FIFO mutex, task handles): its type-erased
// handler, an id by which a cancellation finds it, and the completion that
// always goes through the handler's executor, never inline, so a sender
// never runs a receiver's code on its own stack.
//
// Cancellation: the primitive registers a handler on the operation's
// cancellation slot that looks the id up under the primitive's lock, so a
// late emission, after the operation has completed, finds nothing and does
// nothing. The completion therefore leaves the slot alone: the slot belongs
// to its owner (a task's frame, a parallel group), which emits on its own
// executor, while the completion may run elsewhere (an operation inside a
// parallel group has no executor of its own and completes on the runtime's
// workers). Clearing it there would free the handler while the owner may be
// running it; the owner frees it instead, when it reuses or drops the slot.

#include <cstdint>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal::async_detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class... Args>
class PendingOp {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Args...)>;

  PendingOp(std::uint64_t id, Handler handler) : id_(id), handler_(std::move(handler)) {}
  PendingOp(PendingOp&&) noexcept = default;
  PendingOp& operator=(PendingOp&&) noexcept = default;

  std::uint64_t id() const noexcept { return id_; }

  // Calls `on_cancel()` when the operation's slot is emitted. Register
  // before the operation is queued, with the primitive's lock not held. (The
  // type-erased handler has a cancellation state of its own between the
  // caller's slot and this one, so this goes on the erased handler's slot.)
  template <class OnCancel>
  void on_cancel(OnCancel on_cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected())
      slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
        if (type != asio::cancellation_type::none) on_cancel();
      });
  }

  void complete(error_code ec, Args... args) && {
    auto ex = asio::prefer(
        asio::get_associated_executor(handler_, runtime::Runtime::get().executor()),
        asio::execution::blocking.never);
    ex.execute([h = std::move(handler_), ec, tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(h)(ec, std::move(a)...); }, std::move(tup));
    });
  }

 private:
  std::uint64_t id_;
  Handler handler_;
};

}  // namespace corvinthal::async_detail
