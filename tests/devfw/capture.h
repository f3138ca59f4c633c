#pragma once
// Kernel console output kept for the test, and sleeps handed to it: a sleep
// records its wait message and runs the test's stand-in for whatever would
// have run meanwhile, whose answer the sleep returns.

#include <functional>
#include <string>
#include <vector>

namespace capture {
std::string &out();  // everything printed since the last take()
std::string take();
std::vector<std::string> &sleeps();  // wait messages, in order
// Priority and timeout in ticks of each msleep, in order.
struct sleep_args {
  int pri, timo;
  bool operator==(const sleep_args &) const = default;
};
std::vector<sleep_args> &msleeps();
void on_sleep(std::function<int(void *chan)> f);
}  // namespace capture
