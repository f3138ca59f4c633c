// The destination-options header of packets to the router: its options are
// checked as hop-by-hop options are and skipped.

#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

namespace {
constexpr int kOptPad1 = 0, kOptPadN = 1;
}

extern "C" int dest6_input(struct mbuf **mp, int *offp, int) {
  int off = *offp;
  if (ip6_exthdr_check(mp, off, 2) != 0) return IP6_PROTO_FAILED;
  // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes; the two-byte check
  // above makes it readable before the whole header is asked for.
  int hlen = (mtod(*mp, const uint8_t *)[off + 1] + 1) * 8;
  if (ip6_exthdr_check(mp, off, hlen) != 0) return IP6_PROTO_FAILED;
  struct mbuf *m = *mp;
  const uint8_t *h = mtod(m, const uint8_t *) + off;
  for (int i = 2; i < hlen;) {
    if (h[i] == kOptPad1) {
      i++;
      continue;
    }
    int left = hlen - i;
    // An option takes its data length plus two bytes: in an 8-byte header a PadN of length 4 at i
    // = 2 has left = 6 and just fits.
    if (left < 2 || h[i + 1] + 2 > left) {
      ip6stat.ip6s_toosmall++;
      m_freem(m);
      *mp = nullptr;
      return IP6_PROTO_FAILED;
    }
    if (h[i] != kOptPadN && ip6_unknown_opt(h + i, m, off + i) < 0) {
      *mp = nullptr;
      return IP6_PROTO_FAILED;
    }
    i += h[i + 1] + 2;
  }
  *offp = off + hlen;
  return h[0];
}
