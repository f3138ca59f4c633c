// The routing socket as the asynchronous-mode tests see it: its request
// bracket, rights, filters, buffers and message memory reduced to what a
// bare socket needs, so that the interface-state side is tested alone.
// Linked with --wrap for each of these calls (CMakeLists.txt).

#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" {
// Replaces the routing-socket calls at link time: --wrap sends each call of a name to its __wrap_
// version here, so names and signatures must match the real ones. Rights and filter hooks answer
// 1. A message is built in one buffer from rts_getbuf, then checked for space and queued on the
// rtcb's own socket.
struct rtcb *__wrap_rts_current_rtcb(void) { return nullptr; }
int __wrap_rts_rtcb_op_ok(const struct rtcb *, int, int) { return 1; }
int __wrap_rts_filter(void *, void *, struct rtcb *) { return 1; }
pid_t __wrap_rts_ifstate_sender_pid(void) { return 0; }
uint8_t __wrap_rts_ifstate_sender_rtsid(void) { return 1; }
uint32_t __wrap_rts_ifstate_sender_global(void) { return 0; }
struct rtcb *__wrap_rtcb_enter(struct rtcb *rp, uint8_t type, uint8_t op) {
  rp->rtcb_type = type;
  rp->rtcb_op = op;
  return nullptr;
}
void __wrap_rtcb_leave(struct rtcb *rp, struct rtcb *) {
  rp->rtcb_type = rp->rtcb_op = rp->rtcb_addi_valid = 0;
  rp->rtcb_addi = rp->rtcb_pfestati = nullptr;
}
// RTCB_F_PRIV in the arguments is ignored and the rtcb's own bit kept. The cast comes before the
// shift because a 32-bit value can't be shifted by 32.
int __wrap_rts_setflags(struct rtcb *rp, uint32_t lo, uint32_t hi) {
  uint64_t v = (static_cast<uint64_t>(hi) << 32) | lo;
  rp->rtcb_flags = (v & ~RTCB_F_PRIV) | (rp->rtcb_flags & RTCB_F_PRIV);
  return 0;
}
int __wrap_rts_input_checkspace(const struct rtcb *rp, int len) {
  return len <= sbspace(&rp->rtcb_socket->so_rcv) ? 0 : ENOBUFS;
}
void __wrap_rts_noncontig_check(const char *, const struct mbuf *) {}
// Takes over m on both paths: freed when space is short, otherwise owned by the receive buffer.
int __wrap_rts_sockappendmsg_non_idl(struct mbuf *m, void *, struct rtcb *rp) {
  if (__wrap_rts_input_checkspace(rp, m->m_pkthdr.len) != 0) {
    m_freem(m);
    return ENOBUFS;
  }
  struct socket *so = rp->rtcb_socket;
  SOCKBUF_LOCK(&so->so_rcv);
  sbappendrecord_locked(&so->so_rcv, m);
  // Wakes the reader and releases the buffer lock, hence no unlock here.
  sorwakeup_locked(so);
  return 0;
}
struct mbuf *__wrap_rts_getbuf(int len, struct mbuf *, int how) {
  if (len < 0 || len > MCLSIZE) return nullptr;
  struct mbuf *m = len > MHDRLEN ? m_getclust(how, MT_DATA, M_PKTHDR) : m_gethead(how, MT_DATA);
  if (m == nullptr) return nullptr;
  // The space check reads the packet header's length, so both are set.
  m->m_len = m->m_pkthdr.len = len;
  return m;
}
void __wrap_rtsm_mbuf_free(struct mbuf *list) { m_freem_list(list); }
void __wrap_rtsm_msg(struct mbuf *list, struct rts_msg *out) {
  *reinterpret_cast<uint32_t *>(out) = 0;
  (void)list;
}
int __wrap_rts_sockappendmsg(struct rts_msg *, int, struct rtcb *) { return ENOMEM; }
}
