#pragma once
// A bounded set of operations in flight: each runs on a strand of its own,
// outcomes come back in the order they finish, and the owner keeps the
// bound by taking one outcome before starting another. The first failure
// the owner sees ends the set: every operation still running is cancelled
// and its outcome never delivered. Dropping the set does the same, so an
// owner that is itself cancelled leaves nothing behind.

#include <cassert>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal {

namespace asio = boost::asio;

template <class T>
class InFlightSet {
  using Outcome = SdkResult<T>;
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Outcome>)>;

  struct Entry {
    explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
    bool ended = false;                // touched on the strand only
  };

 public:
  explicit InFlightSet(std::size_t limit)
      : limit_(limit == 0 ? 1 : limit),
        outcomes_(std::make_shared<Channel>(runtime::Runtime::get().executor(), limit_)) {}
  ~InFlightSet() { cancel(); }
  InFlightSet(const InFlightSet&) = delete;
  InFlightSet& operator=(const InFlightSet&) = delete;

  // Started and not yet taken.
  std::size_t size() const noexcept { return running_; }
  bool empty() const noexcept { return running_ == 0; }
  bool full() const noexcept { return running_ >= limit_; }

  // Starts `op`; it owns everything it needs (the set may go before it ends).
  void start(asio::awaitable<Outcome> op) {
    auto entry = std::make_shared<Entry>(asio::make_strand(runtime::Runtime::get().executor()));
    entries_.push_back(entry);
    ++running_;
    auto wrapped = [](asio::awaitable<Outcome> op, std::shared_ptr<Entry> entry,
                      std::shared_ptr<Channel> out) -> asio::awaitable<void> {
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(co_await std::move(op));
      } catch (const boost::system::system_error& e) {
        // Cancelled: the owner has stopped listening.
        if (e.code() != asio::error::operation_aborted)
          outcome.emplace(fail(SdkError::client(std::string("internal error: ") + e.what())));
      } catch (const std::exception& e) {
        outcome.emplace(fail(SdkError::client(std::string("internal error: ") + e.what())));
      }
      entry->ended = true;
      if (outcome) out->async_send(boost::system::error_code{}, std::move(outcome), asio::detached);
    };
    // The completion keeps the entry, whose signal the slot lives in, until
    // the spawn is wholly done with it.
    asio::co_spawn(entry->strand, wrapped(std::move(op), entry, outcomes_),
                   asio::bind_cancellation_slot(entry->signal.slot(), [entry](std::exception_ptr) {}));
  }

  // The next outcome to finish. Needs an operation in flight.
  asio::awaitable<Outcome> next() {
    assert(running_ > 0);
    auto [error, outcome] = co_await outcomes_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error || !outcome) {
      cancel();
      co_return fail(SdkError::client("upload set closed"));
    }
    --running_;
    std::erase_if(entries_, [](const auto& e) { return e.use_count() == 1; });
    co_return std::move(*outcome);
  }

  // Takes outcomes until fewer than the bound are in flight, handing each
  // value to `on_done`. The first failure cancels the rest and is returned.
  template <class F>
  asio::awaitable<SdkResult<void>> make_room(F on_done) {
    while (full()) CVT_CO_TRY(co_await take_one(on_done));
    co_return SdkResult<void>{};
  }

  // Takes every outcome, as make_room does.
  template <class F>
  asio::awaitable<SdkResult<void>> drain(F on_done) {
    while (!empty()) CVT_CO_TRY(co_await take_one(on_done));
    co_return SdkResult<void>{};
  }

  // Cancels every operation still running; none of them is heard from again.
  void cancel() {
    for (auto& entry : entries_)
      asio::post(entry->strand, [entry] {
        if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
      });
    entries_.clear();
    running_ = 0;
    outcomes_->close();
  }

 private:
  template <class F>
  asio::awaitable<SdkResult<void>> take_one(F& on_done) {
    Outcome outcome = co_await next();
    if (!outcome.ok()) {
      cancel();
      co_return fail(std::move(outcome).error());
    }
    if constexpr (std::is_void_v<T>)
      on_done();
    else
      on_done(std::move(outcome).value());
    co_return SdkResult<void>{};
  }

  std::size_t limit_;
  std::size_t running_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::shared_ptr<Channel> outcomes_;
};

}  // namespace corvinthal
