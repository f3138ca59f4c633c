/*
 * Stands in for IPv6 local input: both delivery entries go through one settable hook or free the
 * packet, and the receive entry records its packet before freeing it.
 */
#include "ip6_deliver_hook.h"

#include "../support/ttp_consumer_record.h"
#include "net/if_ttp_consumers.h"
#include "sys/mbuf.h"

int (*ip6_test_deliver)(struct mbuf *m, rnh_t *nh, int flags);

extern "C" int __wrap_ip6_input(rnh_t *nh, struct mbuf *m, int flags) {
  if (ip6_test_deliver != nullptr) return ip6_test_deliver(m, nh, flags);
  m_freem(m);
  return 0;
}

// A looped-back packet is delivered at once.
extern "C" int __wrap_ip6_local_input(struct mbuf *m, rnh_t *nh) { return __wrap_ip6_input(nh, m, 0); }

extern "C" void __wrap_ip6_recv_input(struct mbuf *m) {
  ttp_consumer_record("ip6_recv_input", m, 0);
  m_freem(m);
}
