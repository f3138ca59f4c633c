// Virtual-circuit and virtual-path messages. The kernel fills a circuit's
// or path's identity and the fields it keeps itself; the device's circuit
// and path operations fill the options and counters. While a request
// runs, the requesting control block carries its statistics-query state.

#include "netrtsock/rts_ifvcmsg.h"

#include "idl/ifvc_idl.h"
#include "idl/rts_idl.h"
#include "net/if_atm.h"
#include "net/if_var.h"
#include "net/if_vc.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// The request records the interface layer hands to the device.
struct ifvc_req {
  uint16_t flags;
  uint16_t pad[3];
};
static_assert(sizeof(ifvc_req) == 8);

template <typename T>
T *new_record(struct mbuf **m, uint8_t type, uint8_t version, uint16_t fixlen, int op, uint32_t seq) {
  auto *msg = static_cast<T *>(rtsm_mbuf_alloc(m, sizeof(T), RTSM_F_PKTHDR));
  if (msg == nullptr) return nullptr;
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = version;
  msg->hdr.type = type;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = fixlen;
  return msg;
}

int fail(struct mbuf *m, int error) {
  if (m != nullptr) rtsm_mbuf_free(m);
  return error;
}

void name_arg(const uint8_t *name, uint32_t len, const char **out, unsigned *outlen) {
  *out = nullptr;
  *outlen = 0;
  if (name != nullptr && len != 0) {
    *out = reinterpret_cast<const char *>(name);
    *outlen = len - 1;
  }
}

// The bracket of a circuit or path request: the statistics-query state
// travels in the control block.
struct vc_bracket {
  struct rtcb *rp;
  struct rtcb *saved;
  struct rts_pfe_query query;
  vc_bracket(struct rtcb *r, uint8_t type, uint8_t op, const struct rts_hdr &hdr, uint16_t relay, uint16_t cflags)
      : rp(r), saved(rtcb_enter(r, type, op)), query{relay, cflags, type} {
    rp->rtcb_addi_valid = static_cast<uint8_t>(hdr.info_count);
    if (rp->rtcb_pfestati != nullptr) panic("Assertion %s failed", "current_rtcb->rtcb_pfestati == NULL");
    rp->rtcb_pfestati = &query;
  }
  ~vc_bracket() { rtcb_leave(rp, saved); }
};

}  // namespace

extern "C" {

int rts_ifvcmput(int op, uint32_t seq, uint8_t reqopt, struct ifvc *vc, struct mbuf **list) {
  ifl_t *ifl = vc->ifvc_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct ifvc_msg>(&m, RTM_IFVC, RTS_IFVC_VERSION, RTS_IFVC_FIXLEN, op, seq);
  if (msg == nullptr) return fail(m, ENOBUFS);
  msg->unit = ifl != nullptr ? ifl->ifl_subunit : 0;
  msg->ifd_index = ifd != nullptr ? ifd->ifd_index : 0;
  msg->ifl.idx = ifl != nullptr ? ifl->ifl_index : 0;
  msg->req_opt = reqopt;
  msg->flags = static_cast<uint16_t>(vc->ifvc_flags);
  msg->vc = vc->ifvc_vcdlci;
  msg->vc_f15 = vc->ifvc_ip_dst;
  msg->vc_f16 = vc->ifvc_words[0];
  msg->vc_f17 = vc->ifvc_words[1];
  msg->vc_f18 = vc->ifvc_words[2];
  if (ifd != nullptr && rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, ifd->ifd_name, &m) != 0)
    return fail(m, ENOBUFS);
  if (ifd != nullptr && ifd->ifd_ops.dlciinfo != nullptr) {
    uint32_t num = vc->ifvc_num;
    (void)ifd->ifd_ops.dlciinfo(vc, reqopt, msg, ifl, &num, 0, nullptr, &m);
  }
  rts_msg_append(list, m);
  return 0;
}

int rts_ifvcdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_ifvc_snap *s = rts_ifvc_snapshot(ifs);
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct ifvc_msg>(&m, RTM_IFVC, RTS_IFVC_VERSION, RTS_IFVC_FIXLEN, 3, 0);
  if (msg == nullptr || s == nullptr) return fail(m, ENOBUFS);
  msg->req_opt = 1;
  msg->ifd_index = 0;
  msg->vc = s->vcdlci;
  msg->vc_f15 = s->ip_dst;
  msg->ifl.idx = s->ifl_index;
  rts_msg_append(list, m);
  return 0;
}

int rts_ifvcmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifvc_msg *>(body);
  int op = msg->hdr.op;
  if (op != 1 && op != 2 && op != 4 && op != 5 && op != 6) return EOPNOTSUPP;
  const char *name;
  unsigned namelen;
  name_arg(msg->ifd_name, msg->ifd_name_len, &name, &namelen);
  struct ifvc_req req = {msg->flags, {}};
  vc_bracket b(rp, RTM_IFVC, static_cast<uint8_t>(op), msg->hdr, msg->relay_id, msg->cflags);
  struct ifvc *vc = nullptr;
  int error = ifvc_request(op, msg, namelen, name, &req, &vc);
  if (error == EAGAIN) return 0;  // the answer comes later
  if (error == 0 && (op == 4 || op == 5) && vc != nullptr)
    error = rts_ifvcmput(op, msg->hdr.seqno, msg->req_opt, vc, answers);
  return error;
}

int rts_ifvpmput(int op, uint32_t seq, uint8_t reqopt, struct ifvp *vp, struct mbuf **list) {
  ifd_t *ifd = vp->ifvp_ifd;
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct ifvp_msg>(&m, RTM_IFVP, RTS_IFVP_VERSION, RTS_IFVP_FIXLEN, op, seq);
  if (msg == nullptr) return fail(m, ENOBUFS);
  msg->ifd_index = ifd != nullptr ? ifd->ifd_index : 0;
  msg->req_opt = reqopt;
  msg->flags = vp->ifvp_word;
  msg->vpi = vp->ifvp_avpi;
  // A path whose name cannot be copied is not sent: a failure, not a success.
  if (ifd != nullptr && rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, ifd->ifd_name, &m) != 0)
    return fail(m, ENOBUFS);
  if (ifd != nullptr && ifd->ifd_ops.ifvpinfo != nullptr) {
    uint8_t outb = reqopt;
    uint32_t result = 0;
    struct ifvp *p = vp;
    (void)ifd->ifd_ops.ifvpinfo(ifd, &p, msg, nullptr, 0, reqopt, &outb, &result, &m);
  }
  rts_msg_append(list, m);
  return 0;
}

int rts_ifvpdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_ifvp_snap *s = rts_ifvp_snapshot(ifs);
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct ifvp_msg>(&m, RTM_IFVP, RTS_IFVP_VERSION, RTS_IFVP_FIXLEN, 3, 0);
  if (msg == nullptr || s == nullptr) return fail(m, ENOBUFS);
  msg->vpi = s->avpi;
  msg->ifd_index = s->dev_index;
  rts_msg_append(list, m);
  return 0;
}

int rts_ifvpdelmlen(struct rts_ifstate *) { return RTS_IFVP_FIXLEN; }

int rts_ifvpmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifvp_msg *>(body);
  int op = msg->hdr.op;
  if (op < 1 || op > 6) return EOPNOTSUPP;
  const char *name;
  unsigned namelen;
  name_arg(msg->ifd_name, msg->ifd_name_len, &name, &namelen);
  struct ifvp_req req = {msg->vpi, msg->flags, msg->shape_len != 0 ? &msg->shape : nullptr,
                         msg->oam_len != 0 ? &msg->oam : nullptr};
  vc_bracket b(rp, RTM_IFVP, static_cast<uint8_t>(op), msg->hdr, msg->relay_id, msg->cflags);
  struct ifvp *vp = nullptr;
  int error = ifvp_request(op, msg, namelen, name, &req, &vp);
  if (error == 0 && (op == 4 || op == 5) && vp != nullptr)
    error = rts_ifvpmput(op, msg->hdr.seqno, msg->req_opt, vp, answers);
  return error;
}

}  // extern "C"
