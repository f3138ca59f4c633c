// The TTP socket: at most one raw socket of protocol 5, through which one
// user process exchanges TTP packets with the kernel; and the sysctls of
// the net.tnp.ttp node that steer which forwarding engine carries what the
// routing engine sends.

#include "nettnp/ttp.h"

#include "netpfe/if_pfe_ttp.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "platform/qrv_mcluster.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps the single socket through which one user process exchanges TTP packets with the kernel,
// together with the TTP counters and the sysctls that steer output. An attach succeeds only while
// localttp_socket is null; it connects the socket to a fixed peer and records it there. Received
// packets are then appended to its receive buffer until the detach clears the pointer. The sysctl
// handlers do not touch the socket: each one changes a single ttp_output setting.
uint64_t ttp_stats[TTPS_NSTATS];
struct socket *localttp_socket;
int ttp_debug_proto, ttp_debug_l3_only_pkts, ttp_l3_offset_debug;

void ttp_count_proto(unsigned proto) {
  // Numbers above 44 share the slot of protocol 0, which keeps the index below TTPS_NOT_ACCEPTED:
  // protocol 6 counts in slot 12, 44 in slot 50 and 200 in slot 6.
  ttp_stats[TTPS_PROTO0 + (proto > 44 ? 0u : proto)]++;
}

namespace {

// The peer of the TTP socket: the chassis server, of the primary chassis
// in a cluster.
void ttp_tcb_connect(struct tcb *tp) {
  const uint32_t addr = nmchassis_cluster_is_enabled() ? nmchassis_make_primary_tnp_addr(1) : 1;
  const struct sockaddr_tnp sa = {sizeof(struct sockaddr_tnp), AF_TNP, 0, addr};
  (void)tcb_connect(tp, &sa);
}

}  // namespace

int ttp_tcb_attach(struct socket *so, int proto) {
  if (so->so_type != SOCK_RAW) return EINVAL;
  // Tested before tcb_attach, so a second socket is refused with nothing to undo.
  if (localttp_socket != nullptr) return EBUSY;
  int error = tcb_attach(so, proto);
  if (error != 0) return error;
  ttp_tcb_connect(sotcb(so));
  // Recorded last, so a failed tcb_attach leaves the place free; the result of the connect does
  // not count.
  localttp_socket = so;
  return 0;
}

int ttp_usr_attach(struct socket *so, int proto, struct thread *td) {
  // A call without a thread skips the privilege check. Other socket types are left for
  // ttp_tcb_attach to refuse with EINVAL.
  if (so->so_type == SOCK_RAW && td != nullptr) {
    int error = suser(td);
    if (error != 0) return error;
  }
  return ttp_tcb_attach(so, proto);
}

int ttp_usr_detach(struct socket *so) {
  struct tcb *tp = sotcb(so);
  if (tp == nullptr) return EINVAL;
  tcb_detach(tp);
  KASSERT(so == localttp_socket, ("so == localttp_socket"));
  if (so != localttp_socket) panic("so == localttp_socket");
  localttp_socket = nullptr;
  return 0;
}

// On either error the packet is neither queued nor freed here, so it still belongs to the caller.
// The length comes from the packet header, which m must therefore have.
int ttp_appendrcvbuf(struct mbuf *m) {
  struct socket *so = localttp_socket;
  if (so == nullptr) {
    ttp_stats[TTPS_NOT_ACCEPTED]++;
    return EHOSTUNREACH;
  }
  const long space = sbspace(&so->so_rcv);
  const int len = m->m_pkthdr.len;
  if (space >= len || (space == 0 && len == 0)) {
    sbappendrecord(&so->so_rcv, m);
    sorwakeup(so);
    return 0;
  }
  ttp_stats[TTPS_RCV_SHORTAGE]++;
  return ENOBUFS;
}

// ---- sysctls ------------------------------------------------------------------

namespace {

// A mode or slot: a failed request or a value outside 0..3 leaves 0.
int sysctl_ttp_small(SYSCTL_HANDLER_ARGS, int *var) {
  int v = *var;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // A plain read ends here with the variable untouched. A write of 4 gets past this test, stores 0
  // and still reports success.
  if (error != 0 || req->newptr == nullptr) {
    if (error != 0) *var = 0;
    return error;
  }
  *var = v >= 0 && v <= 3 ? v : 0;
  return 0;
}

int sysctl_ttp_outputmode(SYSCTL_HANDLER_ARGS) { return sysctl_ttp_small(oidp, arg1, arg2, req, &ttp_output_mode); }
int sysctl_ttp_outputslot(SYSCTL_HANDLER_ARGS) { return sysctl_ttp_small(oidp, arg1, arg2, req, &ttp_output_slot); }

int sysctl_ttp_outputmask(SYSCTL_HANDLER_ARGS) {
  int v = static_cast<int>(ttp_output_mask);
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // Handed to the interface code instead of being assigned here, unlike the other settings.
  if_pfe_ttp_outputmask_store(static_cast<uint32_t>(v));
  return 0;
}

int sysctl_ttp_outputaddr(SYSCTL_HANDLER_ARGS) {
  int v = static_cast<int>(ttp_output_addr);
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error == 0 && req->newptr != nullptr) ttp_output_addr = static_cast<uint32_t>(v);
  return error;
}

}  // namespace

SYSCTL_DECL(_net_tnp);
SYSCTL_NODE(_net_tnp, OID_AUTO, ttp, CTLFLAG_RW, nullptr, "TTP");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputmode, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ttp_outputmode, "I",
            "TTP output mode");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputslot, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ttp_outputslot, "I",
            "TTP output slot");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputmask, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ttp_outputmask, "I",
            "TTP output slot mask");
SYSCTL_PROC(_net_tnp_ttp, OID_AUTO, outputaddr, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ttp_outputaddr, "I",
            "TTP fallback destination");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, protobug, CTLFLAG_RW, &ttp_debug_proto, 0, "IPv4 protocol logged on arrival");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, l3_only_bug, CTLFLAG_RW, &ttp_debug_l3_only_pkts, 0,
           "Log each layer-3 packet sent");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, l3_offset_debug, CTLFLAG_RW, &ttp_l3_offset_debug, 0,
           "Log the layer-3 offset written into tags");
