/*
 * Appends the microseconds of each DELAY call to one shared list; the linker's wrap option leads
 * the calls here.
 */
#include "delays.h"

namespace delays {
std::vector<int> &taken() {
  static std::vector<int> v;
  return v;
}
}  // namespace delays

extern "C" void __wrap_DELAY(int usec) { delays::taken().push_back(usec); }
