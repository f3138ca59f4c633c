// The system-configuration object and the interface-state engine's own
// messages. The object is one kernel-wide record whose interest flags say
// which of six forwarding settings changed, so peers and daemons learn each
// change through their cursors; a type-48 message sets the settings. The
// trace message (47) describes a record ahead of its object message on a
// tracing socket, and the client message (85) tells a socket that its
// client has caught up.

#include "netrtsock/rtsock_sysconf.h"

#include "idl/sysconf_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The owners of the transit-host and private-next-hop settings are linked
// in with their layers; until then their vector entries are empty and
// skipped.
extern "C" {
void rt_pfe_transit_knob_get(struct rts_sysconf_msg *) __attribute__((weak));
void rt_pfe_transit_knob_set(struct rts_sysconf_msg *) __attribute__((weak));
void route_on_private_nh_get(struct rts_sysconf_msg *) __attribute__((weak));
void route_on_private_nh_set(struct rts_sysconf_msg *) __attribute__((weak));
}

struct rts_ifstate *sysconfig;

sysconf_rts_fn *const sysconf_rts_get_vector[RTS_SYSCONF_NFLAGS] = {
    in_sysconf_redirect_control_get, if_pfe_tap_discard_sample_get, rt_pfe_transit_knob_get,
    route_on_private_nh_get,         if_pfe_ttp_map_get,            if_pfe_ttp_outputmask_get,
};
sysconf_rts_fn *const sysconf_rts_set_vector[RTS_SYSCONF_NFLAGS] = {
    in_sysconf_redirect_control_set, if_pfe_tap_discard_sample_set, rt_pfe_transit_knob_set,
    route_on_private_nh_set,         if_pfe_ttp_map_set,            if_pfe_ttp_outputmask_set,
};

namespace {

struct sysconf_record {
  struct rts_ifstate core;
  rts_ifs_flag_block<RTS_SYSCONF_NFLAGS> flags;
};
#if !defined(__LP64__)
static_assert(sizeof(sysconf_record) == 112);
static_assert(offsetof(rts_sysconf_msg, ip_redirects) == 44 && offsetof(rts_sysconf_msg, discard_listener) == 48 &&
              offsetof(rts_sysconf_msg, transit_host) == 52 && offsetof(rts_sysconf_msg, private_nh) == 56 &&
              offsetof(rts_sysconf_msg, ttp_map) == 60 && offsetof(rts_sysconf_msg, ttp_out_mask) == 68 &&
              sizeof(rts_sysconf_msg) == RTS_SYSCONF_MSGLEN);
#endif

int sysconf_info(struct rts_ifstate **, struct ifs_ident *, void *) { return 0; }

void *sysconf_get_handle(struct rts_ifstate *ifs, int which) {
  return which == IFS_HANDLE_FLAGS ? &reinterpret_cast<sysconf_record *>(ifs)->flags : nullptr;
}

int sysconf_log(struct rts_ifstate *, const char *prefix, char *buf, int size) {
  return snprintf(buf, size, "%s  SYSCONF:\n", prefix);
}

constexpr rts_ifstate_methods rts_sysconf_methods = {
    nullptr, nullptr, nullptr, nullptr, sysconf_info, nullptr, sysconf_get_handle, sysconf_log, nullptr};

void rts_sysconf_ifstate_attach() {
  auto *r = static_cast<sysconf_record *>(malloc(sizeof(sysconf_record), M_IFSTATE, M_WAITOK | M_ZERO));
  rts_ifstate_new(&r->core, RTS_IFSTATE_SYSCONF, &sysconfig, nullptr, 0, IFS_ENQ_TAIL);
}

void put8(uint8_t *b, int off, uint8_t v) { b[off] = v; }
void put16(uint8_t *b, int off, uint16_t v) { memcpy(b + off, &v, 2); }
void put32(uint8_t *b, int off, uint32_t v) { memcpy(b + off, &v, 4); }
int round4(int n) { return (n + 3) & ~3; }

size_t name_len(const struct rts_ifcl *cl) {
  size_t n = 0;
  while (n < IFCL_NAME_LEN && cl->rts_ifcl_name[n] != '\0') n++;
  return n;
}

}  // namespace

// ---- the object ----

void rts_sysconf_ifstate_init(void *) {
  int ret = rts_ifstate_register(RTS_IFSTATE_SYSCONF, &rts_sysconf_methods, RTS_SYSCONF_NFLAGS);
  MPASS4(ret == 0, "ret == 0", __FILE__, __LINE__);
  rts_sysconf_ifstate_attach();
  for (int flag = SYSCONF_IP_REDIRECTS; flag <= SYSCONF_TTP_OUTMASK; flag <<= 1) rts_sysconf_ifstate_change(flag);
}
SYSINIT(rts_sysconf_ifstate, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_sysconf_ifstate_init, nullptr);

void rts_sysconf_ifstate_change(int flags) {
  if (sysconfig == nullptr) return;  // a setting changed before start-up made the object
  struct ifs_ident *ident = nullptr;
  rts_ifstate_chg(sysconfig, &ident, static_cast<uint32_t>(flags));
  struct thread *td = curthread;
  struct proc *p = td != nullptr ? td->td_proc : nullptr;
  ident->pid = p != nullptr ? static_cast<uint32_t>(p->p_pid) : 0;
  ident->rtsid = p != nullptr ? static_cast<uint8_t>(p->p_pid & 0xff) : 1;
}

int rts_sysconf_mput(int op, uint32_t seq, struct mbuf **list) {
  struct mbuf *m = nullptr;
  auto *msg = static_cast<rts_sysconf_msg *>(rtsm_mbuf_alloc(&m, sizeof(rts_sysconf_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_SYSCONF_VERSION;
  msg->hdr.type = RTM_SYSCONF;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.msglen = RTS_SYSCONF_MSGLEN;
  msg->hdr.seqno = seq;
  for (sysconf_rts_fn *get : sysconf_rts_get_vector)
    if (get != nullptr) get(msg);
  struct mbuf **tail = list;
  while (*tail != nullptr) tail = &(*tail)->m_nextpkt;
  *tail = m;
  return 0;
}

int rts_sysconfmproc(void *body, struct mbuf **, struct rtcb *rp) {
  auto *msg = static_cast<rts_sysconf_msg *>(body);
  struct rtcb *saved = rtcb_enter(rp, RTM_SYSCONF, msg->hdr.op);
  int error = EOPNOTSUPP;
  if (msg->hdr.op == RTM_OP_ADD || msg->hdr.op == RTM_OP_CHANGE) {
    for (sysconf_rts_fn *set : sysconf_rts_set_vector)
      if (set != nullptr) set(msg);
    error = 0;
  }
  rtcb_leave(rp, saved);
  return error;
}

// ---- the trace message ----

int rts_ifsmlen(struct rts_ifstate *ifs) { return RTS_IFSTRACE_HDRLEN + round4(rts_ifstate_info(ifs, nullptr)); }

int rts_ifsmput(int op, uint32_t seq, struct rts_ifstate *ifs, void *buf) {
  auto *b = static_cast<uint8_t *>(buf);
  memset(b, 0, RTS_IFSTRACE_HDRLEN);
  int info = rts_ifstate_info(ifs, nullptr);
  int total = RTS_IFSTRACE_HDRLEN + round4(info);
  struct ifs_ident *id = &ifs->rts_ifs_ident;
  put8(b, 4, RTS_IFSTRACE_VERSION);
  put8(b, 5, RTM_IFSTRACE);
  put8(b, 6, static_cast<uint8_t>(op));
  put8(b, 7, rts_ifstate_is_private(id) ? 1 : 0);
  put32(b, 8, static_cast<uint32_t>(total));
  put32(b, 12, seq);
  put16(b, 20, RTS_IFSTRACE_HDRLEN);
  put8(b, 23, id->type);
  put32(b, 32, static_cast<uint32_t>(ifs->rts_ifs_add));
  put32(b, 36, static_cast<uint32_t>(ifs->rts_ifs_chg));
  put32(b, 40, static_cast<uint32_t>(ifs->rts_ifs_del));
  put16(b, 44, ifs->rts_ifs_refcnt);
  put8(b, 46, id->rtsid);
  put32(b, 48, id->pid);
  put16(b, 52, static_cast<uint16_t>(info));
  if (info > 0) rts_ifstate_info(ifs, b + RTS_IFSTRACE_HDRLEN);
  memset(b + RTS_IFSTRACE_HDRLEN + info, 0, total - RTS_IFSTRACE_HDRLEN - info);
  return total;
}

int rts_ifsmproc(struct mbuf *req, struct mbuf **, struct rtcb *) {
  struct rts_hdr_legacy h;
  if (req == nullptr || req->m_pkthdr.len < RTS_HDR_LEN) return EMSGSIZE;
  m_copydata(req, 0, RTS_HDR_LEN, &h);
  if ((h.rtm_version > 96 && h.rtm_len <= 55) || h.rtm_len < h.rtm_fixlen) return EMSGSIZE;
  if ((h.rtm_version > 96 && h.rtm_fixlen < RTS_IFSTRACE_HDRLEN) || h.rtm_fixlen <= 23) return EINVAL;
  return EOPNOTSUPP;  // the kernel takes no trace message from user space
}

int rts_ifstrace(int op, struct ifs_ident *ident, struct mbuf **list) {
  struct rts_ifstate *ifs = rts_ifstate_of(ident);
  int len = rts_ifsmlen(ifs);
  struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  auto *buf = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT));
  if (buf == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  if (rts_ifsmput(op, 0, ifs, buf) != len) panic("rts_ifstrace length mismatch");
  m_copyback(m, 0, len, buf);
  free(buf, M_TEMP);
  m->m_nextpkt = *list;
  *list = m;
  return -1;
}

// ---- the client message ----

int rts_ifsclimlen(struct rts_ifcl *client) {
  if (client == nullptr) return RTS_IFSCLI_HDRLEN;
  size_t n = name_len(client);
  return n == IFCL_NAME_LEN ? RTS_IFSCLI_HDRLEN + 24 : 36 + static_cast<int>(n & ~size_t{3});
}

int rts_ifsclimput(int op, uint32_t seq, struct rts_ifcl *client, uint32_t value, void *buf) {
  auto *b = static_cast<uint8_t *>(buf);
  int total = rts_ifsclimlen(client);
  memset(b, 0, total);
  put8(b, 4, RTS_IFSCLI_VERSION);
  put8(b, 5, RTM_IFSCLIENT);
  put8(b, 6, static_cast<uint8_t>(op));
  put8(b, 7, 1);
  put32(b, 8, static_cast<uint32_t>(total));
  put32(b, 12, seq);
  put32(b, 16, value);
  put16(b, 20, RTS_IFSCLI_HDRLEN);
  if (client != nullptr) {
    size_t n = name_len(client);
    put8(b, 28, static_cast<uint8_t>(n + 1));
    memcpy(b + RTS_IFSCLI_HDRLEN, client->rts_ifcl_name, n);
  }
  return total;
}
