#pragma once
// What sockets of the internet domain need in a test program beside the
// started family (inet_start.h): the socket zone, the socket layer's
// locks, and one user record behind the cases' credentials.

#include <deque>

#include "inet_start.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "vm/uma.h"

extern "C" uma_zone_t socket_zone;

namespace inet_sockets {

inline struct mtx uid_mtx;
inline struct uidinfo uid_info;

inline void start() {
  inet_start();
  if (socket_zone == nullptr) {
    socket_zone = uma_zcreate("socket", sizeof(struct socket), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
    if (maxsockets < 256) maxsockets = 256;
  }
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  if (!mtx_initialized(&uid_mtx)) mtx_init(&uid_mtx, "uid", nullptr, MTX_DEF);
  uid_info.ui_ref = 1;
  uid_info.ui_mtxp = &uid_mtx;
}

// Closes a socket as the last close of its descriptor does: the protocol
// detaches it and the last reference goes.
inline void close(struct socket *so) {
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  so->so_state |= SS_NOFDREF;
  SOCK_UNLOCK(so);
  ACCEPT_UNLOCK();
  (void)so->so_proto->pr_usrreqs->pru_detach(so);
  ACCEPT_LOCK();
  SOCK_LOCK(so);
  sorele(so);
}

// Credentials kept by the case; the case's own reference is never dropped.
inline ucred *cred(std::deque<ucred> &keep, uid_t uid = 0, struct prison *jail = nullptr) {
  ucred &c = keep.emplace_back();
  c.cr_ref = 1;
  c.cr_mtxp = &uid_mtx;
  c.cr_uid = uid;
  c.cr_ngroups = 1;
  c.cr_uidinfo = &uid_info;
  c.cr_prison = jail;
  return &c;
}

// The default table with `own` (4 bytes) as its primary address; gives
// the address it had, for the case's end.
inline uint32_t take_primary(struct rtb *t, const void *own) {
  auto *primary = reinterpret_cast<struct sockaddr_in *>(t->rtb_addr);
  uint32_t saved = primary->sin_addr.s_addr;
  memcpy(&primary->sin_addr, own, 4);
  return saved;
}

// A unicast next hop whose output is the case's.
inline rnh_t *next_hop(int (*output)(rnh_t *, struct mbuf *, int)) {
  rnh_t *nh = rnh_alloc2(sizeof(struct rnh), 0, 0);
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = output;
  return nh;
}

}  // namespace inet_sockets
