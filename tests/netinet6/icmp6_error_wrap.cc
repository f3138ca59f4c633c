// icmp6_error of a test program that wraps it: noted and freed.

#include "icmp6_error_record.h"
#include "sys/mbuf.h"

extern "C" void __wrap_icmp6_error(struct mbuf *m, int type, int code, uint32_t param) {
  icmp6_error_note(type, code, param);
  m_freem(m);
}
