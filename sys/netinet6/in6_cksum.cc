// The upper-layer checksum of IPv6: the ones'-complement sum of the
// pseudo-header (source, destination, upper-layer length, next header) and
// of the message, taken over the buffer chain by the common Internet
// checksum. Like it, the result is in memory order.

#include "machine/in_cksum.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr int kAddrOff = 8;  // source, then destination, in the IPv6 header

inline uint32_t load16(const uint8_t *p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}

// The pseudo-header's sum in memory order, addresses as they stand.
uint32_t pseudo_sum(struct mbuf *m, uint8_t nxt, uint32_t len) {
  uint8_t ph[40] = {};
  (void)m_copydata_nopanic(m, kAddrOff, 32, ph);
  ph[32] = static_cast<uint8_t>(len >> 24);
  ph[33] = static_cast<uint8_t>(len >> 16);
  ph[34] = static_cast<uint8_t>(len >> 8);
  ph[35] = static_cast<uint8_t>(len);
  ph[39] = nxt;
  uint32_t sum = 0;
  for (int i = 0; i < 40; i += 2) sum += load16(ph + i);
  return sum;
}

}  // namespace

extern "C" uint16_t in6_cksum(struct mbuf *m, uint8_t nxt, uint32_t off, uint32_t len) {
  uint32_t total = static_cast<uint32_t>(m->m_pkthdr.len);
  // Both lines end in a newline, so that the next log record starts a line.
  if (total < off + len)
    kern_log(LOG_ERR, "%s: mbuf len (%d) < off+len (%d+%d)\n", "in6_cksum", static_cast<int>(total),
             static_cast<int>(off), static_cast<int>(len));
  // An offset beyond the chain sums nothing of the message: the chain walk
  // skips every buffer and reports all of it missing.
  int short_by = 0;
  uint16_t sum = in_checksum_counted(m, static_cast<int>(len), static_cast<int>(off), pseudo_sum(m, nxt, len),
                                     &short_by);
  if (short_by > 0) kern_log(LOG_ERR, "%s: out of data\n", "in6_cksum");
  return sum;
}
