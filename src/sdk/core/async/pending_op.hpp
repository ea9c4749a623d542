#pragma once
// One waiting asynchronous operation of the runtime's own primitives
// (channels, the FIFO mutex, task handles): its type-erased handler, an id
// by which a cancellation finds it, and the completion that always goes
// through the handler's executor, never inline, so a sender never runs a
// receiver's code on its own stack.
//
// Never inline also means never inside the initiation, as for every Asio
// operation. A parallel group relies on it: it launches its operations, then
// emits its cancellations and registers itself on its caller's slot. An
// operation that completed inline would finish the group there, on its
// caller's strand, so the caller would resume and register its next wait on
// that slot, and the group's last step would then take the slot from that
// wait: a later cancellation of the task would reach nothing.
//
// The executor is taken from the handler before it is erased: the erased
// handler's executor (any_completion_executor) has no blocking property, so
// asking it for blocking.never is silently ignored, and it runs the
// completion inline whenever the calling thread is already inside the
// executor (a runtime worker, the task's strand).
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
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "sdk/core/async/runtime.hpp"

namespace corvinthal::async_detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A completion handler with its signature's arguments, erased together with
// the executor it must run on.
template <class... Args>
class ErasedHandler {
 public:
  using Handler = asio::any_completion_handler<void(Args...)>;

  ErasedHandler() = default;
  // A handler without an executor of its own completes on the runtime's
  // workers.
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, ErasedHandler>)
  explicit ErasedHandler(H&& handler)
      : executor_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(
                                   handler, runtime::Runtime::get().executor())),
                               asio::execution::blocking.never)),
        handler_(std::forward<H>(handler)) {}
  ErasedHandler(ErasedHandler&&) noexcept = default;
  ErasedHandler& operator=(ErasedHandler&&) noexcept = default;

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  asio::cancellation_slot cancellation_slot() const noexcept {
    return asio::get_associated_cancellation_slot(handler_);
  }

  void complete(Args... args) && {
    asio::any_io_executor ex = std::move(executor_);
    ex.execute([h = std::move(handler_), tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
    });
  }

 private:
  asio::any_io_executor executor_;
  Handler handler_;
};

template <class... Args>
class PendingOp {
 public:
  template <class H>
  PendingOp(std::uint64_t id, H&& handler) : id_(id), handler_(std::forward<H>(handler)) {}
  PendingOp(PendingOp&&) noexcept = default;
  PendingOp& operator=(PendingOp&&) noexcept = default;

  std::uint64_t id() const noexcept { return id_; }

  // Calls `on_cancel()` when the operation's slot is emitted. Register
  // before the operation is queued, with the primitive's lock not held. (The
  // type-erased handler has a cancellation state of its own between the
  // caller's slot and this one, so this goes on the erased handler's slot.)
  template <class OnCancel>
  void on_cancel(OnCancel on_cancel) {
    auto slot = handler_.cancellation_slot();
    if (slot.is_connected())
      slot.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
        if (type != asio::cancellation_type::none) on_cancel();
      });
  }

  void complete(error_code ec, Args... args) && { std::move(handler_).complete(ec, std::move(args)...); }

 private:
  std::uint64_t id_;
  ErasedHandler<error_code, Args...> handler_;
};

}  // namespace corvinthal::async_detail
