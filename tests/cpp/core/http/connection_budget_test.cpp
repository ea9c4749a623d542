// The client's connection budget in situations the seeded model reaches
// too rarely to rely on: time passing with nothing else happening, and a
// driver whose records part from the budget's counts.

#include "sdk/core/http/connection_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace corvinthal::http {
namespace {

using Clock = std::chrono::steady_clock;

struct Driver final : BudgetDriver {
  std::vector<BudgetOrigin*> asked;  // requests to close an idle connection
  void retire_idle(BudgetOrigin& origin) override { asked.push_back(&origin); }
};

struct Call final : BudgetCall {
  std::optional<BudgetHold> hold;
  std::optional<HttpError> failure;
  void admitted(const std::shared_ptr<BudgetDriver>&, BudgetHold h, bool, std::optional<Clock::time_point>) override {
    hold = h;
  }
  void failed(HttpError why) override { failure = std::move(why); }
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  explicit ConnectionBudgetTest(long limit = 2)
      : budget(std::make_shared<ConnectionBudget>(limit, io.get_executor())) {
    budget->add_driver(0, driver);
  }

  std::shared_ptr<Call> ask(const std::string& origin) {
    auto c = std::make_shared<Call>();
    budget->start(c, origin, origin + "/x", budget->next_seq(), false, 0, std::nullopt);
    return c;
  }

  // A call that opens a connection of its own, is answered, and leaves it idle.
  void idle_connection(const std::string& origin) {
    auto c = ask(origin);
    ASSERT_TRUE(c->hold && c->hold->ticket);
    ASSERT_TRUE(budget->open_socket(*c->hold));
    const SocketMove established{c->hold->origin, SocketState::opening, SocketState::busy};
    budget->connected(*c->hold, {&established, 1});
    const SocketMove left{c->hold->origin, SocketState::busy, SocketState::idle};
    budget->release(*c->hold, {&left, 1});
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::shared_ptr<Driver> driver = std::make_shared<Driver>();
  std::shared_ptr<ConnectionBudget> budget;
};

// At the bound, a call to B makes the budget ask for A's idle connection to
// close. The driver finds none: taken since (the counts knew), or the counts
// had parted from its records. Either way the request is made once, not over
// and over, and the budget's counts are the driver's from then on.
TEST_F(ConnectionBudgetTest, ARequestToCloseThatFindsNoneIsNotMadeAgain) {
  struct Case {
    const char* what;
    SocketCounts truth;  // what the driver holds of A when it looks
    bool b_admitted;     // B then has a place
  };
  const Case cases[] = {
      {"the counts had parted: the connection is not there", {0, 0, 0}, true},
      {"the connection is busy, as the counts do not know", {1, 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    budget = std::make_shared<ConnectionBudget>(1, io.get_executor());
    budget->add_driver(0, driver);
    driver->asked.clear();
    idle_connection("http://a.test");
    auto b = ask("http://b.test");
    ASSERT_FALSE(b->hold);
    ASSERT_EQ(driver->asked.size(), 1u);
    budget->retired(*driver->asked.front(), 0, &c.truth);
    for (int i = 0; i < 3; ++i) budget->serve();
    EXPECT_EQ(driver->asked.size(), 1u) << "asked again for a connection that is not idle";
    EXPECT_EQ(bool(b->hold), c.b_admitted);
    EXPECT_EQ(budget->totals("http://a.test").idle, 0);
    EXPECT_EQ(budget->self_check(), "");
  }
}

// Descriptors ran out: the budget keeps to the sockets open then. When that
// while is over the calls waiting are served, though nothing else happens.
TEST_F(ConnectionBudgetTest, CallsWaitingBehindTheDescriptorCeilingAreServedWhenItLapses) {
  auto first = ask("http://a.test");
  ASSERT_TRUE(first->hold && budget->open_socket(*first->hold));
  auto second = ask("http://a.test");
  ASSERT_TRUE(second->hold && budget->open_socket(*second->hold));
  budget->socket_failed(*second->hold, /*out_of_descriptors=*/true);
  budget->release(*second->hold);
  auto waiting = ask("http://a.test");
  ASSERT_FALSE(waiting->hold) << "admitted above the sockets open when descriptors ran out";
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!waiting->hold && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(waiting->hold) << "still waiting once the ceiling lapsed";
  EXPECT_FALSE(waiting->failure);
}

}  // namespace
}  // namespace corvinthal::http
