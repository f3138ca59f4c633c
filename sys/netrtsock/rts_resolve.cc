// Resolve requests. A packet that hits an unresolved host under a resolve
// route becomes a short legacy message to the daemon whose socket owns the
// route; the daemon answers by adding the host route. When the route goes
// away the owner's claim on it ends here too.

#include <cstddef>

#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/rt_resolve.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

namespace {

constexpr int kHoldClass = 6;  // resource class whose early-drop mark refuses a request

// The message, host byte order, as the daemon reads it.
struct rts_resolve_msg {
  struct rts_hdr_legacy hdr;
  uint8_t rr_af;  // the owning socket's family
  uint8_t rr_pad[3];
  uint32_t rr_nh_index;
  uint32_t rr_rcvif;
  uint16_t rr_zero;
  uint16_t rr_plen;
} __attribute__((packed));
static_assert(sizeof(struct rts_resolve_msg) == RTS_RESOLVE_FIXLEN);
static_assert(offsetof(struct rts_resolve_msg, rr_nh_index) == 28);

uint32_t resolve_len(uint16_t plen) { return RTS_RESOLVE_FIXLEN + 4u * ((plen + 31u) / 32u); }

void write_msg(uint8_t *buf, uint32_t len, uint32_t seq, uint8_t af, const rnh_t *nh, uint32_t rcvif, uint16_t plen,
               const uint8_t *prefix) {
  memset(buf, 0, len);
  struct rts_resolve_msg m = {};
  m.hdr.rtm_version = RTS_RESOLVE_VERSION;
  m.hdr.rtm_type = RTS_RESOLVE_TYPE;
  m.hdr.rtm_op = RTM_OP_ADD;
  m.hdr.rtm_len = len;
  m.hdr.rtm_seq = seq;
  m.hdr.rtm_sender = 1;
  m.hdr.rtm_fixlen = RTS_RESOLVE_FIXLEN;
  m.rr_af = af;
  m.rr_nh_index = nh->rnh_index;
  m.rr_rcvif = rcvif;
  m.rr_plen = plen;
  memcpy(buf, &m, sizeof m);
  // Whole bytes, then the top bits of a partial last byte.
  uint8_t *out = buf + RTS_RESOLVE_FIXLEN;
  memcpy(out, prefix, plen / 8u);
  if (plen % 8u != 0) out[plen / 8u] = static_cast<uint8_t>(prefix[plen / 8u] & (0xff00u >> (plen % 8u)));
}

}  // namespace

extern "C" {

int rts_resolve(struct rtcb *rp, rnh_t *nh, uint32_t rcvif, uint16_t plen, const uint8_t *prefix, rtentry_t **out) {
  if (prefix == nullptr) {
    if (rp != nullptr) rtcb_delete_route(rp, nh->rnh_rt);
    return 0;
  }
  *out = nullptr;
  if (qrv_backup_replicated() || rp == nullptr) return EINVAL;
  const uint32_t len = resolve_len(plen);
  if (len > MHDRLEN) return EINVAL;
  struct socket *so = rp->rtcb_socket;
  if (sbspace(&so->so_rcv) < static_cast<long>(len)) return ENOBUFS;
  if (rnh_rusage_red_mark(kHoldClass)) return ENOMEM;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  m->m_len = static_cast<int>(len);
  m->m_pkthdr.len = static_cast<int>(len);
  m->m_flags |= M_EOR;
  rp->rtcb_seq++;
  write_msg(mtod(m, uint8_t *), len, rp->rtcb_seq, rp->rtcb_proto, nh, rcvif, plen, prefix);
  SOCKBUF_LOCK(&so->so_rcv);
  sbappendrecord_locked(&so->so_rcv, m);
  if (so->so_rcv.sb_flags & SB_WAKEUP_MASK)
    sorwakeup_locked(so);
  else
    SOCKBUF_UNLOCK(&so->so_rcv);
  return 0;
}

// The resolve layer's callback on the routes daemons own.
int rts_rtr_resolve(void *arg, rnh_t *nh, uint32_t rcvif, uint16_t plen, const uint8_t *prefix, rtentry_t **rt) {
  return rts_resolve(static_cast<struct rtcb *>(arg), nh, rcvif, plen, prefix, rt);
}

}  // extern "C"
