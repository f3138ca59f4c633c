// The recorded ICMP errors of icmp_record.h.

#include "icmp_record.h"

#include "sys/mbuf.h"

namespace icmptest {

std::vector<call> &calls() {
  static std::vector<call> v;
  return v;
}

}  // namespace icmptest

extern "C" int __wrap_icmp_error(struct mbuf *m, int type, int code, uint32_t arg, int flags, const uint8_t *,
                                 int) {
  icmptest::calls().push_back({type, code, arg, flags});
  if (!(flags & 0x2)) m_freem(m);
  return 0;
}
