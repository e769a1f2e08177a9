/*
 * Tests TerminationSignals, which catches SIGHUP, SIGTERM and SIGINT and hands each one to
 * OnSignal later from the event loop, not inside the signal handler. Every live instance receives
 * each signal, and the handlers installed before are back once the last instance is gone.
 */
#include "platform/TerminationSignals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "platform/MessageWait.h"

namespace {

using platform::TerminationSignals;

template <typename Done>
void WaitUntil(Done done) {
  // Waits at most 100 times 100 ms, stopping as soon as done() holds.
  for (int i = 0; i < 100 && !done(); ++i) platform::WaitForMessage(100);
}

// Passing a null new action only reads the installed handler and changes nothing.
void (*CurrentHandler(int signalNumber))(int) {
  struct sigaction current {};
  ::sigaction(signalNumber, nullptr, &current);
  return current.sa_handler;
}

TEST(TerminationSignals, RaisedSignalsArriveFromTheEventLoop) {
  const auto before = CurrentHandler(SIGHUP);
  {
    TerminationSignals first;
    TerminationSignals second;
    std::vector<int> seenByFirst;
    std::vector<int> seenBySecond;
    first.OnSignal = [&](int s) { seenByFirst.push_back(s); };
    second.OnSignal = [&](int s) { seenBySecond.push_back(s); };

    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_TRUE(seenByFirst.empty()) << "delivered inside the signal handler";
    WaitUntil([&] { return !seenByFirst.empty() && !seenBySecond.empty(); });
    EXPECT_EQ(seenByFirst, std::vector<int>{SIGHUP});
    EXPECT_EQ(seenBySecond, std::vector<int>{SIGHUP});

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    WaitUntil([&] { return seenByFirst.size() == 3; });
    EXPECT_EQ(seenByFirst, (std::vector<int>{SIGHUP, SIGTERM, SIGINT}));
  }
  // The last instance gives the previous handlers back.
  EXPECT_EQ(CurrentHandler(SIGHUP), before);
}

TEST(TerminationSignals, HandlerMayDestroyTheWatcher) {
  auto* watcher = new TerminationSignals();
  int calls = 0;
  watcher->OnSignal = [&](int) {
    ++calls;
    delete watcher;
  };
  // Two signals waiting at once: the second must not reach the destroyed watcher.
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  WaitUntil([&] { return calls > 0; });
  // Runs anything still queued after the first call, so a second delivery would show up in calls.
  platform::ProcessAllPending();
  EXPECT_EQ(calls, 1);
}

}  // namespace
