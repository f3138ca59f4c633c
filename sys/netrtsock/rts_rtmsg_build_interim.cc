// interim: the route, route-table, next-hop and composite messages are not
// constructed yet. Until they are, replication and reports send each
// object's identifying fields only: the header, the table and family, the
// route's type, flags and prefix, the next hop's index, type and flags.

#include "idl/nexthop_idl.h"
#include "idl/route_idl.h"
#include "idl/rts_idl.h"
#include "net/route.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {
template <typename T>
T *new_record(struct mbuf **m, uint8_t version, uint8_t type, uint8_t op, uint32_t seq, uint16_t fixlen) {
  auto *msg = static_cast<T *>(rtsm_mbuf_alloc(m, sizeof(T), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    rtsm_mbuf_free(*m);
    return nullptr;
  }
  memset(msg, 0, sizeof(T));
  msg->hdr.version = version;
  msg->hdr.type = type;
  msg->hdr.op = op;
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = fixlen;
  return msg;
}
}  // namespace

extern "C" {

__weak int rts_rtmputgeneric(uint8_t op, uint32_t seq, uint8_t af, uint16_t table_id, struct rtentry *rt,
                             const void *, uint8_t, struct mbuf **chain) {
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct rt_msg>(&m, 101, 2, op, seq, 188);
  if (msg == nullptr) return ENOBUFS;
  msg->table = table_id;
  msg->af = af;
  msg->rt_f5 = rt->rt_type;
  msg->rt_f9 = rt->rt_lrid;
  msg->rt_f19 = rt->rt_flags;
  if (rt->rt_nh != nullptr) {
    msg->nh_type = rt->rt_nh->rnh_type;
    msg->nh_flags = rt->rt_nh->rnh_flags;
    msg->nh.idx = rt->rt_nh->rnh_index;
  }
  msg->dest.plen = rt->rt_plen;
  uint32_t padded = rt->rt_plen == 0 ? 0 : ((rt->rt_plen + 31u) / 32u) * 4u;
  if (padded != 0)
    if (auto *blob = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, padded, 0))) {
      memcpy(blob, rt->rt_prefix, padded);
      msg->dest.addr = blob;
      msg->dest.addr_len = padded;
    }
  rts_ifmsg_append(chain, m);
  return 0;
}

__weak int rts_rtbmput(uint8_t op, uint32_t seq, struct rtb *rtb, uint8_t, struct mbuf **chain) {
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct rtb_msg>(&m, 96, 1, op, seq, 168);
  if (msg == nullptr) return ENOBUFS;
  msg->table = rtb->rtb_id;
  msg->af = rtb->rtb_af;
  msg->rtb_f6 = rtb->rtb_flags;
  msg->has_name2 = rtb->rtb_lrid;
  rts_ifmsg_append(chain, m);
  return 0;
}

__weak int rts_rnhmputgeneric(uint8_t op, uint32_t seq, rnh_t *rnh, uint8_t, struct mbuf **chain) {
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct rnh_msg>(&m, 104, 10, op, seq, 288);
  if (msg == nullptr) return ENOBUFS;
  msg->nh.idx = rnh->rnh_index;
  msg->type = rnh->rnh_type;
  msg->flags = rnh->rnh_flags;
  msg->af = rnh->rnh_af;
  msg->nh_flags = rnh->rnh_kflags;
  msg->rnh_f17 = 1;
  rts_ifmsg_append(chain, m);
  return 0;
}

__weak int rts_nhc_mput(uint8_t op, uint32_t seq, uint8_t sender, rnh_t *rnh, struct mbuf **chain) {
  if (rnh->rnh_type != RNH_COMPOSITE) return EINVAL;
  struct mbuf *m = nullptr;
  auto *msg = new_record<struct rnhc_msg>(&m, 96, 83, op, seq, 60);
  if (msg == nullptr) return ENOBUFS;
  msg->hdr.sender = sender;
  msg->flags = rnh->rnh_flags;
  msg->kflags = rnh->rnh_kflags;
  msg->nh.idx = rnh->rnh_index;
  msg->af = rnh->rnh_af;
  msg->rnhc_f11 = rnh->rnh_token;
  rts_ifmsg_append(chain, m);
  return 0;
}

}  // extern "C"
