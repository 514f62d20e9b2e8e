#include "shell/restart.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "shell/stack_thread.h"

namespace tallyfern {
namespace {

TEST(Restart, KeepsTheWholeCommandLineInOrder) {
  char program[] = "/usr/bin/tallyfern-tracker";
  char first[] = "--flag";
  char empty[] = "";
  char spaced[] = "two words";
  char* argv[] = {program, first, empty, spaced, nullptr};
  EXPECT_EQ(restart_arguments(4, argv),
            (std::vector<std::string>{"/usr/bin/tallyfern-tracker", "--flag", "", "two words"}));
  EXPECT_TRUE(restart_arguments(0, argv + 4).empty());
}

TEST(StackThread, RunsTheWorkOnAThreadWithTheRequestedStackAndJoinsIt) {
  std::size_t stack_size = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  Result<void> ran = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
}

TEST(StackThread, ReportsAThreadThatCannotStart) {
  bool ran = false;
  // A stack below the system's minimum is refused by the thread library.
  Result<void> result = run_on_thread_with_stack(1, [&] { ran = true; });
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tallyfern
