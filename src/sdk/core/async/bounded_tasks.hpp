#pragma once
// A batch of asynchronous jobs run with a limit on how many are in flight:
// a new job starts whenever one ends, in list order, and every job runs to
// its own end; the caller then sees every outcome in the order in which the
// jobs ended (so "the first failure" is the first one that happened).

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvinthal {

namespace asio = boost::asio;

template <class T>
using AsyncJob = std::function<asio::awaitable<T>()>;

namespace bounded_detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::size_t next = 0;
  std::vector<T> ended;
};

// Takes the next job until none is left. The jobs live in the caller's
// frame, which outlives every worker.
template <class T>
asio::awaitable<void> worker(std::shared_ptr<Shared<T>> s, const std::vector<AsyncJob<T>>* jobs) {
  for (;;) {
    std::size_t i;
    {
      std::lock_guard lk(s->mutex);
      i = s->next++;
    }
    if (i >= jobs->size()) co_return;
    T outcome = co_await (*jobs)[i]();
    std::lock_guard lk(s->mutex);
    s->ended.push_back(std::move(outcome));
  }
}
}  // namespace bounded_detail

// Runs every job, at most `limit` (at least 1) at a time, on the caller's
// executor; the outcomes in the order of ending. Cancelling the caller
// cancels every job in flight.
template <class T>
asio::awaitable<std::vector<T>> run_bounded(std::vector<AsyncJob<T>> jobs, std::size_t limit) {
  auto shared = std::make_shared<bounded_detail::Shared<T>>();
  shared->ended.reserve(jobs.size());
  const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), jobs.size());
  if (workers == 0) co_return std::vector<T>();

  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, bounded_detail::worker<T>(shared, &jobs), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t k = 0; k < workers; ++k)
    ops.push_back(asio::co_spawn(ex, bounded_detail::worker<T>(shared, &jobs), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
  std::lock_guard lk(shared->mutex);
  co_return std::move(shared->ended);
}

}  // namespace corvinthal
