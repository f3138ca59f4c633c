#pragma once
// What the kernel logged and printed during a test, and a panic that ends
// the test process with its message on stderr (for death tests).

#include <string>
#include <utility>
#include <vector>

namespace capture {
std::vector<std::pair<int, std::string>> &log();
std::string &console();
void clear();
}  // namespace capture
