/*
 * Keeps the latest ICMPv6 error noted and counts them all.
 */
#include "icmp6_error_record.h"

struct ip6_icmp6_record ip6_icmp6_last;

void icmp6_error_note(int type, int code, uint32_t param) {
  ip6_icmp6_last.type = type;
  ip6_icmp6_last.code = code;
  ip6_icmp6_last.param = param;
  ip6_icmp6_last.count++;
}
