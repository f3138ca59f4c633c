#pragma once
// The forwarding-engine test peer over a real reliable-datagram connection
// on the virtual clock, and the peers' wire form of peer_wire.h made into
// mbuf chains.

#include "../nettnp/tnp_proto_fixture.h"
#include "../socket/socket_call_domain.h"
#include "mbuf_zones.h"
#include "peer_records.h"
#include "peer_wire.h"

#include "net/if_pic.h"
#include "netpfe/handler_log.h"
#include "netpfe/pfe_peer.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

extern "C" void kern_timeout_callwheel_init(void);
extern "C" void softclock(void *);

namespace tnpt {

using tnp_peer::bytes;

// ---- the encoder of the wire form ----

inline bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
// A routing-engine fragment: header, shim, payload bytes.
inline bytes re_fragment(uint16_t type, uint16_t subtype, uint32_t total, uint32_t off, const bytes &piece, bool more,
                  bool fragmented) {
  bytes b;
  put16(b, type);
  put16(b, subtype);
  put16(b, static_cast<uint32_t>(piece.size() + 16));
  b.push_back(0xa1);
  b.push_back(0);
  put16(b, 1);
  put16(b, more ? 1 : 0);
  put32(b, total);
  put32(b, fragmented ? static_cast<uint32_t>(piece.size()) : 0);
  put32(b, off);
  b.insert(b.end(), piece.begin(), piece.end());
  return b;
}
inline struct mbuf *chain_of(const bytes &b, int piece = MLEN) {
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  struct mbuf *m = top;
  top->m_len = 0;
  size_t off = 0;
  while (true) {
    const size_t n = std::min<size_t>(piece, b.size() - off);
    const size_t room = static_cast<size_t>(m_trailingspace(m));
    const size_t take = std::min(n, room);
    memcpy(m->m_data + m->m_len, b.data() + off, take);
    m->m_len += static_cast<int>(take);
    off += take;
    if (off >= b.size()) break;
    struct mbuf *n2 = m_getone(M_NOWAIT, MT_DATA);
    n2->m_len = 0;
    m->m_next = n2;
    m = n2;
  }
  top->m_pkthdr.len = static_cast<int>(b.size());
  return top;
}

// ---- the fixture ----

class PeerIpc : public Tnp {
 protected:
  void SetUp() override {
    Tnp::SetUp();
    if (callwheel == nullptr) kern_timeout_callwheel_init();
    saved_hz_ = hz;
    hz = 1000;
    peer_records::reset();
    handler_log_reset();
    memset(if_pfe_msg_block, 0, sizeof(if_pfe_msg_block));
    if_pfe_unknown_msgs = 0;
    // The PIC table start-up makes, which the engine layers read: room
    // for the most FPC slots a case gives the router.
    if (pic_table == nullptr) {
      const int slots = qrv_router_max_fpc_slots;
      qrv_router_max_fpc_slots = kPicTableSlots;
      pic_table_init();
      qrv_router_max_fpc_slots = slots;
    }
  }
  static constexpr int kPicTableSlots = 32;
  void TearDown() override {
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr) {
        peer_drop_buffer(p);
        p->peer_so = nullptr;  // the fixture closes its sockets
      }
    peer_records::reset();
    for (int i = 0; i < PFE_PEER_NUM_TYPES; i++) peertype_info[i] = {};
    hz = saved_hz_;
    Tnp::TearDown();
  }

  // One millisecond of the virtual clock; frames move every 10.
  void tick_ms(int n = 1) {
    for (int i = 0; i < n; i++) {
      ticks++;
      softclock(nullptr);
      if (++ms_ % 10 == 0) step();
    }
  }

  // A record connection from the kernel to the test peer, its key there.
  struct socket *connect_peer() {
    tnp_peer::config pc;
    pc.rdp_listen = 1020;
    make_peer(pc);
    return connect_again();
  }
  // One more record connection to the same test peer.
  struct socket *connect_again() {
    struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
    EXPECT_EQ(set_int_opt(so, SOL_SOCKET, SO_SNDBUF, 65536), 0);
    EXPECT_EQ(set_int_opt(so, SOL_SOCKET, SO_RCVBUF, 65536), 0);
    EXPECT_EQ(connect(so, kPeer, 1020), 0);
    EXPECT_TRUE(run_until([&] { return so->so_state & SS_ISCONNECTED; }, 2000));
    return so;
  }
  tnp_peer::rdp_conn *far_end() {
    for (auto &[key, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open) return peer_->conn(key);
    return nullptr;
  }
  // What the test peer has received so far, once the frames have moved.
  std::vector<bytes> received() {
    for (int i = 0; i < 30; i++) step();
    tnp_peer::rdp_conn *c = far_end();
    return c != nullptr ? c->received : std::vector<bytes>{};
  }

  // A peer record of the peer layer on a connection of the fixture.
  struct pfe_peer *add_peer(uint32_t type, uint32_t index, uint32_t cls, struct socket *so,
                            int32_t state = PFE_MGMT_STATE_ONLINE) {
    return add_peer({.type = type, .index = index, .cls = cls, .so = so, .state = state});
  }
  struct pfe_peer *add_peer(const peer_records::spec &s) {
    struct pfe_peer *p = peer_records::add(s);
    EXPECT_NE(p, nullptr) << "type " << s.type << " index " << s.index;
    return p;
  }
  struct pfe_peer *online_peer(uint32_t cls = PFE_PEER_CLASS_PFE) {
    return add_peer(cls == PFE_PEER_CLASS_RE ? 12 : 10, 0, cls, connect_peer());
  }

  // Sends one built message of `size` payload bytes filled from pattern.
  int send_msg(struct pfe_peer *p, uint16_t type, uint16_t subtype, size_t size, uint8_t seed) {
    void *payload = peer_build_ipc(p, type, subtype, static_cast<int>(size));
    if (payload == nullptr) return -1;
    bytes b = pattern(size, seed);
    memcpy(payload, b.data(), size);
    return peer_send(p, payload);
  }
  // Appends n framed bytes (any content) straight to the coalescing buffer.
  int append_raw(struct pfe_peer *p, const bytes &framed) {
    bytes copy = framed;
    return peer_send_ipc(p, copy.data(), static_cast<int>(copy.size()));
  }

  int saved_hz_ = 100;
  int64_t ms_ = 0;
};

}  // namespace tnpt
