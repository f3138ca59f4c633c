#pragma once
// The flow channels' cases: engines and services cards played by the test
// peer over real reliable-datagram connections, each a peer record that
// announces every change type (so that a record outlives its object for
// the delete), what each read, and answers sent back through the kernel's
// receive path.

#include "pfestat_fixture.h"

#include "../net/ifnet_fixture.h"
#include "../support/kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tnpt {
namespace flowchan {

inline uint32_t be(const bytes &b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b[at + i];
  return v;
}

struct sub {
  uint16_t type, subtype;
  uint8_t error;
  bytes body;
};
// The sub-messages of packets as the engine reads them.
inline std::vector<sub> subs_of(const std::vector<bytes> &pkts) {
  std::vector<sub> out;
  for (const bytes &p : pkts)
    for (size_t at = 8; at + 8 <= p.size();) {
      const uint32_t len = be(p, at + 4, 2);
      sub s{static_cast<uint16_t>(be(p, at, 2)), static_cast<uint16_t>(be(p, at + 2, 2)), p[at + 7], {}};
      s.body.assign(p.begin() + static_cast<long>(at + 8),
                    p.begin() + static_cast<long>(std::min(p.size(), at + 8 + len)));
      out.push_back(std::move(s));
      at += 8 + len;
    }
  return out;
}

inline bool has_line(const std::string &want) {
  for (auto &[lvl, s] : kmem::log())
    if (s.find(want) != std::string::npos) return true;
  return false;
}

}  // namespace flowchan

class FlowChan : public PfeStat {
 protected:
  using sub = flowchan::sub;
  void SetUp() override {
    PfeStat::SetUp();
    peer_type_of(10, PEERTYPE_CAPAB_STATS, 16);
    peer_type_of(11, PEERTYPE_CAPAB_STATS, 64);
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    h_ = std::make_unique<iftest::hierarchy>();
    w_ = rts();
    const uint32_t room = 256 * 1024;
    put(rtst::kOptBuf, &room, 4);
    EXPECT_EQ(sc(sys_setsockopt, {static_cast<uint32_t>(w_), SOL_SOCKET, SO_RCVBUF, ua(rtst::kOptBuf), 4}), 0);
    kmem::log().clear();
  }
  void TearDown() override {
    (void)rtst::Rts::records(w_);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    for (ifd_t *d : devs_)
      if (ifd_find(d->ifd_name, static_cast<unsigned>(strlen(d->ifd_name))) == d) ifd_remove(d);
    h_.reset();
    PfeStat::TearDown();
  }
  // An engine (type 10) or services card (type 11, PIC class) on its own
  // connection, announcing every change type.
  engine &card(uint32_t type, uint32_t index, uint32_t cls) {
    if (!listening_) {
      tnp_peer::config pc;
      pc.rdp_listen = 1020;
      make_peer(pc);
      listening_ = true;
    }
    struct socket *so = tnp_socket(SOCK_SEQPACKET, 3);
    EXPECT_EQ(set_int_opt(so, SOL_SOCKET, SO_SNDBUF, 65536), 0);
    EXPECT_EQ(set_int_opt(so, SOL_SOCKET, SO_RCVBUF, 65536), 0);
    EXPECT_EQ(connect(so, kPeer, 1020), 0);
    EXPECT_TRUE(run_until([&] { return so->so_state & SS_ISCONNECTED; }, 2000));
    auto e = std::make_unique<engine>();
    for (auto &[k, c] : peer_->conns()) {
      bool taken = false;
      for (auto &o : engines_) taken |= o->key == k;
      if (!taken && c.state == tnp_peer::rdp_conn::open) e->key = k;
    }
    e->so = so;
    e->p = add_peer({.type = type, .index = index, .cls = cls, .interests = ~0ull >> 14, .so = so});
    e->p->peer_attach_state = PFE_ATTACH_ATTACHED;
    engines_.push_back(std::move(e));
    return *engines_.back();
  }
  static void takes(engine &e, int type, int subtype, uint8_t code) {
    e.p->peer_rcv_table[PFE_RCV_CODES + 41 * type + subtype] = code;
  }
  // The peer has read the record's add: the record outlives its object.
  static void seen(engine &e, struct rts_ifstate *rec) { rts_ifstate_clear_ops(rec, e.p->peer_ifs_client); }
  // What an engine read since the last look.
  std::vector<sub> read(engine &e) {
    EXPECT_EQ(peer_flush(e.p), 0);
    for (int i = 0; i < 30; i++) step();
    tnp_peer::rdp_conn *c = peer_->conn(e.key);
    if (c == nullptr) return {};
    std::vector<bytes> fresh(c->received.begin() + static_cast<long>(e.done), c->received.end());
    e.done = c->received.size();
    return flowchan::subs_of(fresh);
  }
  // The engine answers with one sub-message.
  void answer(engine &e, const bytes &submessage) {
    peer_->rdp_send(e.key, packet({submessage}), now_ms);
    for (int i = 0; i < 40 && !(e.p->peer_so != nullptr && peer_input_pending(e.p)); i++) step();
    ASSERT_TRUE(peer_input_pending(e.p));
    peer_inputs(e.p);
  }
  std::vector<bytes> of_type(int fd, int type) {
    std::vector<bytes> out;
    for (bytes &r : rtst::Rts::records(fd))
      if (r.size() > 5 && r[5] == type) out.push_back(r);
    return out;
  }
  ifd_t *device(const char *name, uint16_t index, uint8_t media, uint16_t fpc, uint16_t pic) {
    ifd_t *d = h_->device(name, index);
    d->ifd_media_type = media;
    d->ifd_media.ifm_fpc_slot = static_cast<uint8_t>(fpc);
    d->ifd_media.ifm_pic = pic;
    devs_.push_back(d);
    return d;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  int w_ = -1;
};

}  // namespace tnpt
