// The client's connection budget in situations the seeded model reaches
// too rarely to rely on: time passing with nothing else happening, a driver
// whose records part from the budget's counts, and hurried calls among
// calls that wait for a connection being set up.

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
  explicit Call(std::vector<Call*>* order = nullptr) : order(order) {}
  std::vector<Call*>* order;  // where admissions are noted, in turn
  std::optional<BudgetHold> hold;
  std::optional<HttpError> failure;
  void admitted(const std::shared_ptr<BudgetDriver>&, BudgetHold h, bool, std::optional<Clock::time_point>) override {
    hold = h;
    if (order) order->push_back(this);
  }
  void failed(HttpError why) override { failure = std::move(why); }
};

class ConnectionBudgetTest : public ::testing::Test {
 protected:
  explicit ConnectionBudgetTest(long limit = 2)
      : budget(std::make_shared<ConnectionBudget>(limit, io.get_executor())) {
    budget->add_driver(0, driver);
  }

  std::shared_ptr<Call> ask(const std::string& origin, bool hurried = false) {
    auto c = std::make_shared<Call>(&order);
    budget->start(c, origin, origin + "/x", budget->next_seq(), false, hurried, 0, std::nullopt);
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
  std::vector<Call*> order;  // calls as they were admitted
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

// A TLS origin's first connection is being set up. Calls that are not
// hurried wait for it, to learn whether they can share it; a hurried call
// takes a socket of its own at once, and the calls ahead of it in line
// start before it, in order, and wait for nothing either. Once no hurried
// call is in line, the next call waits for the connection again.
TEST_F(ConnectionBudgetTest, AHurriedCallWaitsForNoConnectionBeingSetUpNorDoTheCallsAheadOfIt) {
  budget = std::make_shared<ConnectionBudget>(10, io.get_executor());
  budget->add_driver(0, driver);
  const std::string origin = "https://store.test";
  auto first = ask(origin);
  ASSERT_TRUE(first->hold && first->hold->ticket);
  ASSERT_TRUE(budget->open_socket(*first->hold));
  auto hurried = ask(origin, /*hurried=*/true);
  auto plain = ask(origin);
  EXPECT_FALSE(plain->hold) << "a call that is not hurried waits to share the connection being set up";
  auto behind = ask(origin, /*hurried=*/true);
  auto later = ask(origin);
  EXPECT_FALSE(later->hold) << "with no hurried call in line, a call waits for the connection again";
  EXPECT_EQ(order, (std::vector<Call*>{first.get(), hurried.get(), plain.get(), behind.get()}));
  for (const auto& c : {hurried, plain, behind}) EXPECT_TRUE(c->hold && c->hold->ticket);
  EXPECT_EQ(budget->waiting(), 1u);
  EXPECT_EQ(budget->self_check(), "");
}

}  // namespace
}  // namespace corvinthal::http
