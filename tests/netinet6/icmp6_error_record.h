#pragma once
// The ICMPv6 errors a test program's code asked for, in place of sending
// them: the programs that link icmp6_error_wrap.cc and wrap icmp6_error
// keep the last one here (type, code, parameter) and free the packet.

#include <cstdint>

struct ip6_icmp6_record {
  int type, code;
  uint32_t param, count;
};

extern struct ip6_icmp6_record ip6_icmp6_last;
void icmp6_error_note(int type, int code, uint32_t param);
