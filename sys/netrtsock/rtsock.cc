// The routing socket's protocol core: the route domain and its protocol
// switch, the control block's life from attach to detach, the legacy
// request path with its dispatch table and replies, the per-socket
// statistics and the buffers legacy messages are built in.
//
// Giant serialises every path here (the socket layer takes it around the
// routing socket's calls); the receive buffer's own mutex is taken only to
// append a record and wake readers.

#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_cos_msg.h"
#include "netrtsock/rtsock_pkcs_msg.h"
#include "netrtsock/rtsock_sadb.h"
#include "netrtsock/rtsock_pfeinfo.h"
#include "netrtsock/rtsock_dulvo_msg.h"
#include "netrtsock/rtsock_l2tp_msg.h"
#include "netrtsock/rtsock_sample_msg.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_stp.h"
#include "netrtsock/rtsock_ksdb.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_ifbd.h"
#include "netrtsock/rtsock_bulk.h"


#include "netpfe/peer_sync.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rts_ifamsg.h"
#include "netrtsock/rts_nhcmsg.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rts_ifdmsg.h"
#include "netrtsock/rts_iffmsg.h"
#include "netrtsock/rts_iflmsg.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_mac.h"
#include "netrtsock/rts_mcast.h"
#include "netrtsock/rts_nhstats.h"
#include "netrtsock/rts_rtbmsg.h"
#include "netrtsock/rts_rtclassstats.h"
#include "netrtsock/rts_rtreq.h"
#include "netrtsock/rts_rtstatsreq.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_commit.h"
#include "netrtsock/rtsock_gencfg.h"
#include "netrtsock/rtsock_ksync.h"
#include "netrtsock/rtsock_ntbl.h"
#include "netrtsock/rtsock_opaque.h"
#include "netrtsock/rtsock_sysconf.h"
#include "netrtsock/rtsock_var.h"
#include "sys/libkern.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"

tailq_head<struct rtcb> routecb_list;
uint32_t rtcb_global;
int (*rts_veto)(const struct rts_hdr_legacy *hdr);
uint32_t rts_global_stats[3];

// Byte 0: the number of message types; byte t + 1: the layout version of
// type t.
constexpr uint8_t rts_versions[RTM_N_ROWS] = {
    94,
    96, 96, 101, 101, 99, 103, 103, 100, 99, 0,        // 0-9
    104, 97, 97, 97, 98, 97, 98, 97, 97, 99,           // 10-19
    99, 99, 99, 99, 97, 98, 97, 110, 97, 98,           // 20-29
    96, 96, 96, 97, 96, 97, 96, 97, 96, 96,            // 30-39
    97, 97, 97, 99, 97, 97, 97, 97, 97, 97,            // 40-49
    97, 99, 99, 99, 97, 96, 100, 98, 98, 97,           // 50-59
    97, 97, 97, 97, 97, 97, 97, 97, 97, 98,            // 60-69
    98, 96, 101, 98, 98, 98, 98, 98, 97, 96,           // 70-79
    96, 96, 96, 96, 96, 96, 101, 96, 96, 96,           // 80-89
    97, 96, 96, 96,                                    // 90-93
};

namespace {

using L = rts_legacy_proc_t;
using I = rts_idl_proc_t;

// One row per message type: {legacy handler, flags, encoded handler,
// flags}. A handler whose layer is not built yet is NULL here and the row
// answers as a row without handler; its owner names it in its row.
constexpr rts_msgproc_row kMsgProc[RTM_N_ROWS] = {
    {nullptr, 0, nullptr, 0},               // 0 base header
    {nullptr, 0, rts_rtbmproc, 0},          // 1 route table
    {nullptr, 7, rts_rtmproc, 4},           // 2 route
    {nullptr, 2, nullptr, 0},               // 3 route with source data
    {rts_rtsmproc, 4, nullptr, 0},          // 4 route statistics
    {nullptr, 7, rts_ifdmproc, 4},          // 5 device
    {nullptr, 7, rts_iflmproc, 4},          // 6 logical interface
    {nullptr, 0, rts_iffmproc, 4},          // 7 family
    {nullptr, 0, rts_ifamproc, 4},          // 8 address
    {nullptr, 0, nullptr, 0},               // 9 reserved
    {nullptr, 0, rts_rnhmproc, 4},          // 10 next hop
    {nullptr, 2, nullptr, 0},               // 11 resolve request
    {nullptr, 2, rts_rtmmproc, 0},          // 12 route match
    {nullptr, 0, rts_mgrmproc, 0},          // 13 multicast group
    {nullptr, 1, rts_dfwmproc, 0},          // 14 firewall filter
    {rts_ifdsmproc, 6, nullptr, 0},         // 15 device statistics
    {rts_iflsmproc, 6, nullptr, 0},         // 16 unit statistics
    {rts_ifdamproc, 0, nullptr, 0},         // 17 device address
    {nullptr, 0, rts_ifdstmproc, 0},        // 18 interface destination
    {nullptr, 2, nullptr, 0},               // 19 interface mismatch
    {rts_ifdalmproc, 4, nullptr, 0},        // 20 device alarms
    {nullptr, 4, rts_rnhsmproc, 4},         // 21 next-hop statistics
    {rts_dfwsmproc, 2, nullptr, 0},         // 22 filter statistics
    {rts_dfwlmproc, 2, nullptr, 0},         // 23 filter log
    {rts_pfeimproc, 6, nullptr, 0},         // 24 forwarding-engine information
    {rts_pfesmproc, 2, nullptr, 0},         // 25 forwarding-engine statistics (remote objects fill two buffers)
    {rts_rtstatsmproc, 0, nullptr, 0},      // 26 routing-socket statistics
    {nullptr, 0, rts_ifvcmproc, 0},         // 27 virtual circuit
    {nullptr, 0, rts_ntblmproc, 0},         // 28 name table
    {rts_rtcsmproc, 2, nullptr, 0},         // 29 route-class statistics
    {rts_ifrtbmproc, 0, nullptr, 0},        // 30 interface route table
    {rts_cosinfomproc, 0, nullptr, 0}, // 31 class of service: information
    {rts_cosfabricmproc, 0, nullptr, 0}, // 32 class of service: fabric
    {nullptr, 0, rts_cosfqstatsmproc, 0},   // 33 class of service: queue statistics
    {rts_cosclassmproc, 0, nullptr, 0}, // 34 class of service: classifier
    {rts_cospolicymproc, 0, nullptr, 0}, // 35 class of service: policy
    {rts_cosredmproc, 0, nullptr, 0}, // 36 class of service: drop profile
    {rts_cosrewrtmproc, 0, nullptr, 0}, // 37 class of service: rewrite
    {rts_cospolicermproc, 0, nullptr, 0}, // 38 class of service: policer
    {rts_cosshapermproc, 0, nullptr, 0}, // 39 class of service: shaper
    {nullptr, 0, rts_samplemproc, 0},       // 40 sampling
    {rts_sadbmproc, 4, nullptr, 0},         // 41 security association
    {rts_pkcsreqmproc, 0, nullptr, 0},      // 42 certificate request
    {rts_monitormproc, 0, nullptr, 0},      // 43 monitoring
    {rts_mon_statemproc, 0, nullptr, 0},    // 44 monitoring state
    {nullptr, 0, nullptr, 0},               // 45 certificate reply
    {nullptr, 0, rts_ifvpmproc, 0},         // 46 virtual path
    {rts_ifsmproc, 0, nullptr, 0},          // 47 interface-state trace
    {nullptr, 0, rts_sysconfmproc, 0},      // 48 system configuration
    {nullptr, 0, rts_commit_proposalmproc, 0},  // 49 commit proposal
    {rts_sadbsmproc, 0, nullptr, 0},        // 50 security-association statistics
    {rts_mac_dbmproc, 6, nullptr, 0},       // 51 MAC database
    {rts_mac_statsmproc, 4, nullptr, 0},    // 52 MAC statistics
    {rts_dulvomproc, 0, nullptr, 0},        // 53 services-card configuration
    {nullptr, 0, nullptr, 0},               // 54 services-card IPsec report
    {rts_cosglobalmproc, 0, nullptr, 0}, // 55 class of service: global
    {rts_l2tpmproc, 0, nullptr, 0},         // 56 L2TP
    {nullptr, 0, nullptr, 0},               // 57 L2TP report
    {rts_cp_paramsmproc, 0, nullptr, 0},    // 58 flow collector: parameters
    {rts_iif_cp_mapmproc, 3, nullptr, 0},   // 59 flow collector: input-interface map (long tables answer as chains)
    {rts_cp_fspecmproc, 3, nullptr, 0},     // 60 flow collector: flow specification (long tables answer as chains)
    {rts_iif_fspec_mapmproc, 0, nullptr, 0},  // 61 flow collector: input-interface flow map
    {nullptr, 0, nullptr, 0},               // 62 flow collector: destination unavailable
    {nullptr, 0, nullptr, 0},               // 63 flow collector: file failure
    {nullptr, 0, nullptr, 0},               // 64 flow collector: overload
    {nullptr, 0, nullptr, 0},               // 65 flow collector: memory overload
    {rts_cp_statsmproc, 0, nullptr, 0},     // 66 flow collector: statistics
    {rts_cp_file_statsmproc, 0, nullptr, 0},  // 67 flow collector: file statistics
    {nullptr, 0, rts_picmproc, 0},          // 68 service card: rts_picmproc
    {nullptr, 0, rts_ksyncmproc, 0},        // 69 kernel synchronisation
    {rts_iffsmproc, 6, nullptr, 0},         // 70 family statistics
    {rts_cosfragmapmproc, 0, nullptr, 0}, // 71 class of service: fragmentation map
    {nullptr, 0, rts_gencfgmproc, 7},       // 72 generic configuration
    {rts_aggr_histmproc, 0, nullptr, 0},    // 73 aggregator: history
    {rts_aggr_instmproc, 0, nullptr, 0},    // 74 aggregator: instance
    {rts_aggr_fltmproc, 0, nullptr, 0},     // 75 aggregator: filter
    {rts_aggr_flftmproc, 0, nullptr, 0},    // 76 aggregator: flow filter
    {rts_aggr_cfgmproc, 0, nullptr, 0},     // 77 aggregator: configuration
    {rts_aggr_statsmproc, 0, nullptr, 0},   // 78 aggregator: statistics
    {rts_async_opaqueproc, 0, nullptr, 0},  // 79 asynchronous opaque
    {rts_plevmproc, 4, nullptr, 0},         // 80 platform message
    {rts_pfe_dwn_map_proc, 0, nullptr, 0},  // 81 forwarding-engine down map
    {nullptr, 0, rts_stpmproc, 0},          // 82 spanning tree
    {nullptr, 0, rts_nh_composite_mproc, 0},  // 83 composite next hop
    {nullptr, 0, nullptr, 0},               // 84 reserved
    {nullptr, 0, nullptr, 0},               // 85 interface-state client message
    {rts_gencfg_statsmproc, 2, nullptr, 0}, // 86 generic configuration statistics
    // 87, 91 and 92 are served in their encoded form only: their decoded
    // bodies hold pointers, which a legacy request would supply raw.
    {nullptr, 0, rts_mesh_group_mproc, 0},  // 87 mesh group
    {nullptr, 0, nullptr, 0},               // 88 reserved
    {nullptr, 0, rts_bdmproc, 0},           // 89 bridge domain
    {nullptr, 0, rts_ifbdmproc, 0},         // 90 interface bridge domain
    {nullptr, 0, rts_ksdbmproc, 0},         // 91 session database
    {nullptr, 0, rts_bulkstats_mproc, 0},   // 92 bulk statistics
    {nullptr, 0, nullptr, 0},               // 93 multicast forwarding group
    {nullptr, 0, nullptr, 0},               // 94 refused by the version table
};

struct installed {
  L legacy;
  I idl;
};
installed msgproc_installed[RTM_N_ROWS];
uint32_t msg_lockcnt[RTM_N_TYPES];
struct rtcb *curcb;  // one processor

struct rtcb *sotortcb(struct socket *so) { return static_cast<struct rtcb *>(so->so_pcb); }

rts_stat_rec *stat_rec(struct rtcb *rp, int outcome, int type, int op) {
  if (rp == nullptr || rp->rtcb_stats == nullptr || type < 0 || type >= RTM_N_TYPES || op < 0 || op >= RTM_N_OPS)
    return nullptr;
  return &(*rp->rtcb_stats)[outcome][type][op];
}

}  // namespace

// ---- dispatch rows, locks and statistics ----------------------------------

extern "C" struct rts_msgproc_row rts_msgproc(int type) {
  rts_msgproc_row r = kMsgProc[type];
  if (msgproc_installed[type].legacy != nullptr) r.legacy = msgproc_installed[type].legacy;
  if (msgproc_installed[type].idl != nullptr) r.idl = msgproc_installed[type].idl;
  return r;
}

extern "C" void rts_msgproc_set(int type, rts_legacy_proc_t legacy, rts_idl_proc_t idl) {
  if (type < 0 || type >= RTM_N_ROWS) return;
  msgproc_installed[type] = {legacy, idl};
}

extern "C" void rts_msg_lock(int type) {
  if (type >= 0 && type < RTM_N_TYPES) msg_lockcnt[type]++;
}

extern "C" void rts_msg_unlock(int type) {
  if (type >= 0 && type < RTM_N_TYPES && msg_lockcnt[type] > 0) msg_lockcnt[type]--;
}

extern "C" int rts_msg_locked(int type) {
  if (type < 0 || type >= RTM_N_TYPES) return -1;
  return msg_lockcnt[type] != 0 ? 1 : 0;
}

extern "C" int rts_msg_supports_input_noncontig(int type) {
  if (type < 1 || type >= RTM_N_TYPES) return 0;
  return (kMsgProc[type].legacy_flags & RTS_F_NONCONTIG) != 0;
}

extern "C" void rts_count_req(struct rtcb *rp, int outcome, int type, int op, uint32_t len) {
  rts_stat_rec *r = stat_rec(rp, outcome, type, op);
  if (r == nullptr) return;
  r->rs_reqs_rcvd++;
  r->rs_bytes_rcvd += len;
  if (len > r->rs_max_rcvd) r->rs_max_rcvd = len;
}

extern "C" void rts_count_sent(struct rtcb *rp, int type, int op, uint32_t len) {
  rts_stat_rec *r = stat_rec(rp, RTS_STAT_ALL, type, op);
  if (r == nullptr) return;
  r->rs_msgs_sent++;
  r->rs_bytes_sent += len;
  if (len > r->rs_max_sent) r->rs_max_sent = len;
}

extern "C" void rts_append_record(struct rtcb *rp, struct mbuf *m) {
  struct socket *so = rp->rtcb_socket;
  SOCKBUF_LOCK(&so->so_rcv);
  sbappendrecord_locked(&so->so_rcv, m);
  sorwakeup_locked(so);
}

extern "C" void rts_noncontig_check(const char *fn, const struct mbuf *m) {
  const auto *h = mtod(m, const struct rts_hdr_legacy *);
  if (m->m_pkthdr.len > RTS_MAX_CONTIG && !rts_msg_supports_input_noncontig(h->rtm_type))
    panic("%s: %d mput function cannot deal with non-contiguous mbuf", fn, h->rtm_type);
}

// ---- the request in progress ------------------------------------------------

extern "C" struct rtcb *rts_current_rtcb(void) { return curcb; }
extern "C" void rts_set_current_rtcb(struct rtcb *rp) { curcb = rp; }

extern "C" struct rtcb *rtcb_enter(struct rtcb *rp, uint8_t type, uint8_t op) {
  struct rtcb *saved = curcb;
  curcb = rp;
  rp->rtcb_type = type;
  rp->rtcb_op = op;
  rp->rtcb_addi_valid = 0;
  return saved;
}

extern "C" void rtcb_leave(struct rtcb *rp, struct rtcb *saved) {
  rp->rtcb_type = 0;
  rp->rtcb_op = 0;
  rp->rtcb_addi_valid = 0;
  rp->rtcb_addi = nullptr;
  rp->rtcb_pfestati = nullptr;
  curcb = saved;
}

namespace {
bool modifying(int op) { return (op >= RTM_OP_ADD && op <= RTM_OP_DELETE) || (op >= RTM_OP_DELETEALL && op <= 9); }
bool read_op(int op) { return op == RTM_OP_GET || op == RTM_OP_GETNEXT; }
}  // namespace

extern "C" void rts_mark_update(int op) {
  if (modifying(op) && curthread != nullptr) curthread->td_pflags |= TDP_RTUPDATE;
}

extern "C" void rts_clear_update(void) {
  if (curthread != nullptr) curthread->td_pflags &= ~TDP_RTUPDATE;
}

extern "C" pid_t rts_ifstate_sender_pid(void) {
  if (curcb == nullptr || curcb->rtcb_rtsid == 1) return 0;
  return curcb->rtcb_pid;
}

extern "C" uint8_t rts_ifstate_sender_rtsid(void) {
  if (curcb == nullptr) return 1;
  if (qrv_backup_replicated()) return curcb->rtcb_origin;
  return curcb->rtcb_rtsid;
}

extern "C" uint32_t rts_ifstate_sender_global(void) { return curcb != nullptr ? curcb->rtcb_reqno : 0; }

// ---- legacy message buffers ---------------------------------------------------

namespace {

// Resets the first mbuf of a chain for reuse: its tail released, its data
// at the start of its storage.
void reset_first(struct mbuf *m) {
  if (m->m_next != nullptr) {
    m_freem(m->m_next);
    m->m_next = nullptr;
  }
  m->m_data = (m->m_flags & M_EXT) ? m->m_ext.ext_buf : m->m_pktdat;
  m->m_len = 0;
  m->m_pkthdr.len = 0;
}

}  // namespace

extern "C" struct mbuf *rts_getbuf(int len, struct mbuf *m, int how) {
  if (len < 0) return nullptr;
  const bool reused = m != nullptr;
  if (reused) {
    reset_first(m);
    if (len > MHDRLEN && !(m->m_flags & M_EXT)) {
      m_addclust(m, how);
      if (!(m->m_flags & M_EXT)) return nullptr;
      m->m_data = m->m_ext.ext_buf;
    }
  } else {
    m = len > MHDRLEN ? m_getclust(how, MT_DATA, M_PKTHDR) : m_gethead(how, MT_DATA);
    if (m == nullptr) return nullptr;
  }
  int first = len < MCLSIZE ? len : MCLSIZE;
  if (!(m->m_flags & M_EXT) && first > MHDRLEN) first = MHDRLEN;
  m->m_len = first;
  m->m_pkthdr.len = len;
  int left = len - first;
  struct mbuf *last = m;
  while (left > 0) {
    struct mbuf *n = left > MLEN ? m_getclust(how, MT_DATA, 0) : m_getone(how, MT_DATA);
    if (n == nullptr) {
      m_freem(m->m_next);
      m->m_next = nullptr;
      if (!reused) m_freem(m);
      return nullptr;
    }
    n->m_len = left > MLEN ? (left < MCLSIZE ? left : MCLSIZE) : left;
    left -= n->m_len;
    last->m_next = n;
    last = n;
  }
  return m;
}

extern "C" void *rts_chain_alloc(struct mbuf **lastp, int *roomp) {
  struct mbuf *n = m_getclust(M_NOWAIT, MT_DATA, 0);
  if (n == nullptr) return nullptr;
  struct mbuf *last = *lastp;
  last->m_len -= *roomp;
  last->m_next = n;
  n->m_len = MCLSIZE;
  *lastp = n;
  *roomp = MCLSIZE;
  return n->m_data;
}

extern "C" void rts_free_mbuf_pktlist(struct mbuf *list) { m_freem_list(list); }

extern "C" int rts_input_checkspace(const struct rtcb *rp, int len) {
  return len <= sbspace(&rp->rtcb_socket->so_rcv) ? 0 : ENOBUFS;
}

// Appends one finished legacy answer the way a single reply is appended.
extern "C" int rts_sockappendmsg_non_idl(struct mbuf *m, void *, struct rtcb *rp) {
  if (m->m_nextpkt != nullptr) panic("%s: %d We cannot deal with multiple mbuf", "rts_sockappendmsg_non_idl",
                                     mtod(m, struct rts_hdr_legacy *)->rtm_type);
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_magic = 0;
  rts_noncontig_check("rts_sockappendmsg_non_idl", m);
  if (rts_input_checkspace(rp, m->m_pkthdr.len) != 0) {
    m_freem(m);
    return ENOBUFS;
  }
  m->m_flags |= M_EOR;
  rts_count_sent(rp, h->rtm_type, h->rtm_op, static_cast<uint32_t>(m->m_pkthdr.len));
  rts_append_record(rp, m);
  return 0;
}

// ---- the legacy request path --------------------------------------------------

namespace {

// Makes a request of at most 2048 bytes one buffer, or gives a longer one
// at least 1024 leading bytes in its first buffer.
int make_contiguous(struct mbuf **mp, uint32_t len) {
  struct mbuf *m = *mp;
  if (len <= RTS_MAX_CONTIG) {
    if (m->m_len >= static_cast<int>(len)) return 0;
    struct mbuf *n = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (n == nullptr) return ENOBUFS;
    if (m_copydata_nopanic(m, 0, static_cast<int>(len), n->m_data) != 0) {
      m_freem(n);
      return EINVAL;
    }
    m_move_pkthdr(n, m);
    n->m_len = static_cast<int>(len);
    m_freem(m);
    *mp = n;
    return 0;
  }
  if (m->m_len >= 1024) return 0;
  struct mbuf *n = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
  if (n == nullptr) return ENOBUFS;
  m_move_pkthdr(n, m);
  n->m_len = 0;
  while (m != nullptr && n->m_len < 1024) {
    int take = m->m_len < MCLSIZE - n->m_len ? m->m_len : MCLSIZE - n->m_len;
    memcpy(n->m_data + n->m_len, m->m_data, static_cast<size_t>(take));
    n->m_len += take;
    if (take < m->m_len) {
      m->m_data += take;
      m->m_len -= take;
      break;
    }
    m = m_freeone(m);
  }
  n->m_next = m;
  *mp = n;
  return 0;
}

// Steps 3-13: the checks of a legacy request before its handler runs.
int legacy_admit(struct rtcb *rp, struct mbuf **mp, int *outcome) {
  auto *h = mtod(*mp, struct rts_hdr_legacy *);
  const uint32_t len = h->rtm_len;
  const int type = h->rtm_type, op = h->rtm_op;
  if (static_cast<int32_t>(len) != (*mp)->m_pkthdr.len) return EINVAL;
  if (type >= rts_versions[0]) return EOPNOTSUPP;
  if (h->rtm_version != rts_versions[type + 1])
    kern_log(LOG_WARNING, "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade may be required\n",
             type, h->rtm_version, rts_versions[type + 1]);
  rts_msgproc_row row = rts_msgproc(type);
  if (op < 1 || op > 9 || type > 94 || row.legacy == nullptr) return EOPNOTSUPP;
  rts_count_req(rp, RTS_STAT_ALL, type, op, len);
  if (len > RTS_MAX_CONTIG && !(row.legacy_flags & RTS_F_LONG)) return EMSGSIZE;
  if (!(rp->rtcb_flags & RTCB_F_PRIV) && !read_op(op) && !(type == 72 && rp->rtcb_policy != nullptr)) return EPERM;
  if (msg_lockcnt[type] != 0 && !read_op(op)) {
    *outcome = RTS_STAT_LOCKED;
    return ENOBUFS;
  }
  if (!(row.legacy_flags & RTS_F_OWNPERM) && !rts_rtcb_op_ok(rp, 0, op)) return ENOENT;
  int error = make_contiguous(mp, len);
  if (error != 0) return error;
  h = mtod(*mp, struct rts_hdr_legacy *);
  if (rts_veto != nullptr) {
    error = rts_veto(h);
    if (error != 0) {
      *outcome = RTS_STAT_VETO;
      rts_global_stats[error == ENOBUFS ? 0 : 1]++;
      return error;
    }
  }
  return 0;
}

void drop_partial_filter(struct rtcb *rp) { rts_dfw_upload_drop(rp); }

// Steps 19-20: the handler's answers onto the requester's receive buffer.
int deliver_answers(struct rtcb *rp, struct mbuf *reply, int op) {
  if (reply->m_nextpkt != nullptr) {
    while (reply != nullptr) {
      struct mbuf *next = reply->m_nextpkt;
      reply->m_nextpkt = nullptr;
      auto *h = mtod(reply, struct rts_hdr_legacy *);
      h->rtm_magic = 0;
      rts_noncontig_check("rts_output", reply);
      reply->m_flags |= M_EOR;
      rts_count_sent(rp, h->rtm_type, op, static_cast<uint32_t>(reply->m_pkthdr.len));
      rts_append_record(rp, reply);
      reply = next;
    }
    return 0;
  }
  auto *h = mtod(reply, struct rts_hdr_legacy *);
  h->rtm_magic = 0;
  rts_noncontig_check("rts_output", reply);
  if (rts_input_checkspace(rp, reply->m_pkthdr.len) != 0) {
    m_freem(reply);
    return ENOBUFS;
  }
  reply->m_flags |= M_EOR;
  rts_count_sent(rp, h->rtm_type, op, static_cast<uint32_t>(reply->m_pkthdr.len));
  rts_append_record(rp, reply);
  return 0;
}

}  // namespace

extern "C" int rts_is_idl_msg(const struct mbuf *m) {
  if (m == nullptr || m->m_len < 4) return 0;
  uint32_t magic;
  memcpy(&magic, m->m_data, sizeof magic);
  return magic == RTS_IDL_MAGIC_TLV || magic == RTS_IDL_MAGIC_IDR;
}

extern "C" int rts_output(struct mbuf *m, struct socket *so) {
  if (rts_is_idl_msg(m)) return rts_output_idl(m, so);
  if (m == nullptr) return ENOBUFS;
  if (m->m_len < RTS_HDR_LEN && (m = m_pullup(m, RTS_HDR_LEN)) == nullptr) return ENOBUFS;
  if (!(m->m_flags & M_PKTHDR) || so->so_pcb == nullptr) panic("rts_output");
  struct rtcb *rp = sotortcb(so);
  int outcome = RTS_STAT_ERROR;
  int error = legacy_admit(rp, &m, &outcome);
  auto *h = mtod(m, struct rts_hdr_legacy *);
  const int type = h->rtm_type, op = h->rtm_op;
  const uint32_t len = h->rtm_len;
  if (error == 0) {
    if (!qrv_backup_replicated() && type != 14) drop_partial_filter(rp);
    rp->rtcb_curmsg = m;
    rts_mark_update(op);
    rp->rtcb_origin = static_cast<uint8_t>(h->rtm_sender);
    rp->rtcb_reqno = ++rtcb_global;
    struct mbuf *reply = m;
    int r = rts_msgproc(type).legacy(m, &reply, rp);
    if (r > 0) {
      rts_clear_update();
      error = r;
    } else {
      peer_update_synchronous(rp->rtcb_syncpeer);
      rp->rtcb_syncpeer = 0;
      rts_clear_update();
      rp->rtcb_curmsg = nullptr;
      if (reply != m) {
        m_freem(m);
        m = reply;
      }
      if (r < 0) {
        error = deliver_answers(rp, m, op);
        m = nullptr;
      }
    }
  }
  if (error > 0) {
    if (type < RTM_N_TYPES) rts_count_req(rp, outcome, type, op, len);
    if (error != ENOBUFS && error != ENOMEM) drop_partial_filter(rp);
  }
  if (m != nullptr) m_freem(m);
  return error;
}

// ---- user requests --------------------------------------------------------------

namespace {

int rts_usr_abort(struct socket *) {
  panic("rts_usrreq");
  return 0;
}

int rts_usr_accept(struct socket *, struct sockaddr **) {
  panic("rts_usrreq");
  return 0;
}

int rts_usr_attach(struct socket *so, int proto, struct thread *td) {
  if (so->so_pcb != nullptr) panic("rts_usrreq PRU_ATTACH");
  auto *rp = static_cast<struct rtcb *>(malloc(sizeof(struct rtcb), M_PCB, M_WAITOK | M_ZERO));
  if (rp == nullptr) return ENOBUFS;
  int error = rts_policy_attach(rp, td);
  if (error != 0) {
    free(rp, M_PCB);
    return error;
  }
  rp->rtcb_socket = so;
  rp->rtcb_pid = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
  rp->rtcb_proto = static_cast<uint8_t>(proto);
  rp->rtcb_rtsid = 3;
  rp->rtcb_slave_perms = RTS_SLAVE_PERMS_DEFAULT;
  rp->rtcb_master_perms = RTS_MASTER_PERMS_DEFAULT;
  if (td != nullptr && suser(td) == 0) rp->rtcb_flags |= RTCB_F_PRIV;
  error = soreserve(so, RTS_SENDSPACE, RTS_RECVSPACE);
  if (error != 0) {
    rts_policy_detach(rp);
    free(rp, M_PCB);
    return error;
  }
  rtcb_list_t::of(routecb_list).insert_tail(rp);
  so->so_pcb = rp;
  soisconnected(so);
  return 0;
}

int rts_usr_detach(struct socket *so) {
  struct rtcb *rp = sotortcb(so);
  if (rp == nullptr) return EINVAL;
  // Leaving asynchronous mode closes the socket's change-queue client.
  if (rp->rtcb_async & RTS_ASYNC_IFSTATE) (void)rts_setasyncmode(rp, 0);
  (void)rts_set_filter_flags(rp, nullptr);
  rts_policy_detach(rp);
  if (rp->rtcb_mcast != nullptr) rts_delifmulti(rp);
  drop_partial_filter(rp);
  rtcb_delete_allroutes(rp);
  if (rp->rtcb_stats != nullptr) {
    free(rp->rtcb_stats, M_IFSTAT);
    rp->rtcb_stats = nullptr;
  }
  so_pcb_release(so);
  rtcb_list_t::of(routecb_list).remove(rp);
  for (struct rtcb_release *rr = rp->rtcb_release; rr != nullptr;) {
    struct rtcb_release *next = rr->rr_next;
    rr->rr_release(rr, rp);
    rr = next;
  }
  free(rp, M_PCB);
  return 0;
}

int rts_usr_disconnect(struct socket *so) {
  if (so->so_pcb == nullptr) return EINVAL;
  soisdisconnected(so);
  if (so->so_state & SS_NOFDREF) return rts_usr_detach(so);
  return 0;
}

int rts_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  if (so->so_pcb == nullptr || (control != nullptr && control->m_len != 0)) {
    m_freem(m);
    m_freem(control);
    return EINVAL;
  }
  m_freem(control);
  return rts_output(m, so);
}

int rts_usr_shutdown(struct socket *so) {
  if (so->so_pcb == nullptr) return EINVAL;
  socantsendmore(so);
  return 0;
}

int rts_usr_sense(struct socket *so, struct stat *) { return so->so_pcb == nullptr ? EINVAL : 0; }

int rts_usr_addr(struct socket *so, struct sockaddr **nam) {
  if (so->so_pcb == nullptr) return EINVAL;
  auto *sa = static_cast<struct sockaddr *>(malloc(2, M_SONAME, M_WAITOK | M_ZERO));
  sa->sa_len = 2;
  sa->sa_family = AF_ROUTE;
  *nam = sa;
  return 0;
}

int rts_usr_bind(struct socket *so, struct sockaddr *, struct thread *) {
  return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP;
}
int rts_usr_connect(struct socket *so, struct sockaddr *, struct thread *) {
  return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP;
}
int rts_usr_control(struct socket *so, u_long, void *, struct ifnet *, struct thread *) {
  return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP;
}
int rts_usr_listen(struct socket *so, struct thread *) { return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP; }
int rts_usr_rcvd(struct socket *so, int) { return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP; }
int rts_usr_rcvoob(struct socket *so, struct mbuf *, int) { return so->so_pcb == nullptr ? EINVAL : EOPNOTSUPP; }

void rts_slowtimo(void) {}

struct pr_usrreqs rts_usrreqs = {
    .pru_abort = rts_usr_abort,
    .pru_accept = rts_usr_accept,
    .pru_attach = rts_usr_attach,
    .pru_bind = rts_usr_bind,
    .pru_connect = rts_usr_connect,
    .pru_connect2 = pru_connect2_notsupp,
    .pru_control = rts_usr_control,
    .pru_detach = rts_usr_detach,
    .pru_disconnect = rts_usr_disconnect,
    .pru_listen = rts_usr_listen,
    .pru_peeraddr = rts_usr_addr,
    .pru_rcvd = rts_usr_rcvd,
    .pru_rcvoob = rts_usr_rcvoob,
    .pru_send = rts_usr_send,
    .pru_sense = rts_usr_sense,
    .pru_shutdown = rts_usr_shutdown,
    .pru_sockaddr = rts_usr_addr,
    .pru_sosend = sosend,
    .pru_soreceive = rts_usr_receive,
    .pru_sopoll = rts_usr_poll,
    .pru_sosetlabel = pru_sosetlabel_null,
};

}  // namespace

extern "C" void rts_init(void) {
  rtcb_list_t::of(routecb_list).init();
  rts_lists_init();
  (void)rts_policy_register();
}

extern struct domain routedomain;
struct protosw routesw[] = {
    {.pr_type = SOCK_SEQPACKET,
     .pr_domain = &routedomain,
     .pr_protocol = 0,
     .pr_flags = PR_ATOMIC,
     .pr_input = nullptr,
     .pr_output = rts_output,
     .pr_ctlinput = nullptr,
     .pr_ctloutput = rts_ctloutput,
     .pr_ousrreq = nullptr,
     .pr_init = nullptr,
     .pr_fasttimo = nullptr,
     .pr_slowtimo = rts_slowtimo,
     .pr_drain = nullptr,
     .pr_usrreqs = &rts_usrreqs},
};

struct domain routedomain = {
    .dom_family = AF_ROUTE,
    .dom_name = RTS_DOMAIN_NAME,
    .dom_init = rts_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = routesw,
    .dom_protoswNPROTOSW = routesw + 1,
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

DOMAIN_SET(route);
