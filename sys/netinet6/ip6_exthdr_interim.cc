// interim: the extension-header chain of local delivery is not built; the
// contiguity check and the walk to the byte that names a header are here
// in their least form, for reassembly. The receive path replaces them.

#include "netinet6/ip6_var.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"

extern "C" __weak int ip6_exthdr_check(struct mbuf **mp, int off, int len) {
  struct mbuf *m = *mp;
  if (m->m_next == nullptr) {
    if (m->m_len >= off + len) return 0;
    ip6stat.ip6s_tooshort++;
    m_freem(m);
    return -1;
  }
  if ((m->m_flags & IP6_M_LOOPED) && m->m_len < off + len) {
    if ((m = m_pullup(m, off + len)) == nullptr) {
      ip6stat.ip6s_exthdrtoolong++;
      return -1;
    }
    *mp = m;
  }
  if (m->m_len >= off + len) return 0;
  ip6stat.ip6s_exthdrtoolong++;
  m_freem(m);
  return -1;
}

extern "C" __weak uint8_t *ip6_get_prevhdr(struct mbuf *m, int off) {
  if (off < IP6_HDR_LEN) return nullptr;
  auto *p = reinterpret_cast<uint8_t *>(m->m_data);
  uint8_t *prev = p + 6;
  int nxt = p[6];
  for (int at = IP6_HDR_LEN; at < off && at + 2 <= m->m_len;) {
    prev = p + at;
    int len = nxt == 44 ? 8 : nxt == 51 ? (p[at + 1] + 2) * 4 : (p[at + 1] + 1) * 8;
    nxt = p[at];
    at += len;
  }
  return prev;
}
