#pragma once
// Shared pieces of the family, address and circuit message tests: a
// control block made current as the routing socket makes a requesting
// socket's, a replication client that keeps deleted objects' records, and
// reading the messages a builder left in a packet list.

#include <gtest/gtest.h>

#include <vector>

#include "if_tst.h"  // the interface layer's control block
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "sys/mbuf.h"

namespace ifmsg {

// A requesting socket's control block with full rights.
inline struct rtcb requester() {
  struct rtcb cb{};
  cb.rtcb_rtsid = 3;
  cb.rtcb_slave_perms = 13;
  cb.rtcb_master_perms = 15;
  return cb;
}

// The messages of a packet list, freed with it.
struct packets {
  struct mbuf *list = nullptr;
  ~packets() { clear(); }
  void clear() {
    while (list != nullptr) {
      struct mbuf *next = list->m_nextpkt;
      list->m_nextpkt = nullptr;
      rtsm_mbuf_free(list);
      list = next;
    }
  }
  size_t size() const {
    size_t n = 0;
    for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt) n++;
    return n;
  }
  template <typename T>
  T *at(size_t i) const {
    struct mbuf *m = list;
    while (m != nullptr && i-- > 0) m = m->m_nextpkt;
    return m != nullptr ? mtod(m, T *) : nullptr;
  }
};

// A daemon client that acknowledges and has read nothing: deleted
// objects keep their records (and snapshots) until it closes.
struct holder {
  struct rtcb cb{};
  holder(uint64_t types) {
    static const rts_ifstate_client_methods quiet = {
        nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &quiet);
    EXPECT_EQ(rts_ifstate_client_open(reinterpret_cast<struct rts_ifcl **>(&cb.rtcb_client), IFSTATE_CLIENT_USER_DAEMON, types, 0, 0, 1, "hold"), 0);
  }
  ~holder() { rts_ifstate_client_close(static_cast<struct rts_ifcl *>(cb.rtcb_client)); }
};

// The info of a type in a message's header, or NULL.
inline struct rts_msg_info *info_of(const struct rts_hdr &h, uint32_t type) {
  for (uint32_t i = 0; i < h.info_count; i++)
    if (h.info[i]->type == type) return h.info[i];
  return nullptr;
}

}  // namespace ifmsg
