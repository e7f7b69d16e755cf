// Quitting waits for work in flight; close requests of the main window go to
// the interface until quitting starts.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/inflight.hpp"
#include "shell/shell.hpp"
#include "support.hpp"

using namespace velmor;

TEST(Quit, WaitsForSavesInFlightThenExitsZero) {
  test::TestApp t;
  std::optional<int> code;
  t.app.shell().exit = [&](int c) { code = c; };
  g_main_context_acquire(nullptr);
  auto guard = std::make_unique<inflight::Guard>();
  shell::exit_when_idle(t.app);
  // While it waits the main loop sleeps: a blocking iteration returns only
  // when something is due, not thousands of times a second.
  int turns = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    ++turns;
  }
  EXPECT_LT(turns, 30) << "the wait spins the main loop";
  EXPECT_FALSE(code) << "a save in flight holds the exit";
  // released from another thread, as a worker finishing its write would
  std::thread([&] { guard.reset(); }).join();
  ASSERT_TRUE(test::pump_until([&] { return code.has_value(); }, std::chrono::seconds(2)));
  EXPECT_EQ(*code, 0);
  g_main_context_release(nullptr);
}

TEST(Quit, CloseRequestsBecomeQuitterUntilQuitting) {
  shell::quitting().store(false);
  EXPECT_EQ(shell::on_close_request("main"), shell::CloseAction::AskInterface);
  EXPECT_EQ(shell::on_close_request("impression"), shell::CloseAction::Allow);
  test::TestApp t;
  Dispatcher d{t.app};
  shell::register_commands(d, std::make_shared<shell::State>());
  t.app.shell().exit = [](int) {};
  bool answered = false;
  ASSERT_TRUE(d.dispatch({"app_quit", Json::object(), false, "main"}, [&](Answer a) {
    answered = true;
    EXPECT_EQ(a.text, "null");
  }));
  EXPECT_TRUE(answered);
  EXPECT_TRUE(shell::quitting().load());
  EXPECT_EQ(shell::on_close_request("main"), shell::CloseAction::Allow) << "let through after app_quit";
}
