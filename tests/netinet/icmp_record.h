#pragma once
// The ICMP errors the IPv4 path asks for, recorded in place of sending
// them (the test program wraps icmp_error). Packets are consumed as
// icmp_error consumes them: freed unless flags bit 1 keeps them.

#include <cstdint>
#include <vector>

namespace icmptest {

struct call {
  int type, code;
  uint32_t arg;
  int flags = 0;
  bool operator==(const call &) const = default;
};

std::vector<call> &calls();

}  // namespace icmptest
