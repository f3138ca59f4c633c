#pragma once
// Busy waits of the card code, recorded instead of spent.
#include <vector>

namespace delays {
std::vector<int> &taken();  // microseconds, in order
}
