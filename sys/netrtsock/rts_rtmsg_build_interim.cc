// interim: the next-hop and composite messages are not constructed yet.
// Until they are, replication sends a next hop's identifying fields only:
// its index, type, flags and family.

#include "idl/nexthop_idl.h"
#include "idl/rts_idl.h"
#include "net/rt_nexthop.h"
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
