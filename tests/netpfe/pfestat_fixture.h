#pragma once
// Multi-peer requests against forwarding engines played by the test peer
// (tests/peer/stats_answer.h) over real reliable-datagram connections on
// the virtual clock. Each engine is one kernel peer record with its own
// connection; what the kernel sends reaches the peer's scripted engine,
// whose replies come back through the peer's receive path. A creator that
// sleeps on a request drives the clock instead, so that the engines answer
// (or do not) while it waits.

#include "peer_ipc_fixture.h"

#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsock_svcobj.h"
#include "peer/stats_answer.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "kernel_names.h"
#include "sys/malloc.h"

#include <functional>
#include <memory>
#include <tuple>

extern std::function<int(struct pfestat_req *, int)> pfestat_sleeper;
extern "C" uint32_t re_msg_closes_sent;

namespace tnpt {

class PfeStat : public PeerIpc {
 protected:
  struct engine {
    struct pfe_peer *p = nullptr;
    struct socket *so = nullptr;
    int key = -1;
    tnp_peer::stats_script s;
    size_t done = 0;
  };

  void SetUp() override {
    PeerIpc::SetUp();
    pfestat_init(nullptr);
    pfestat_timo_lifetime = 10;
    pfestat_log_enable = 1;
    pfestat_num_blocking_timeo = pfestat_num_nonblocking_timeo = pfestat_num_stale_lookup = 0;
    re_msg_closes_sent = 0;
    pfe_dwn_next_request_id = 1;
    saved_caps_ = *qrv_cap_p;
    saved_lcc_ = qrv_router_max_lcc_slots;
    saved_mc_ = qrv_multichassis_state;
    for (int t = 0; t < PFE_PEER_NUM_TYPES; t++) had_row_[t] = pfe_peers[t] != nullptr;
    pfestat_sleeper = [this](struct pfestat_req *req, int timo) { return sleep_for(req, timo); };
  }
  void TearDown() override {
    pfestat_sleeper = nullptr;
    for (auto &e : engines_)
      if (e->p != nullptr) pfe_dwn_map_pfe_down(e->p);
    for (struct pfestat_req *&r : pfestat_table)
      if (r != nullptr) {
        r->refcnt = 0;
        pfestat_req_destroy(r);
      }
    engines_.clear();
    *qrv_cap_p = saved_caps_;
    qrv_router_max_lcc_slots = saved_lcc_;
    qrv_multichassis_state = saved_mc_;
    pfestat_log_enable = 0;
    PeerIpc::TearDown();
    // Rows of peer types this case made go, so that another case's type
    // limits hold.
    for (int t = 0; t < PFE_PEER_NUM_TYPES; t++)
      if (!had_row_[t] && pfe_peers[t] != nullptr) {
        kern_free(pfe_peers[t], M_DEVBUF);
        pfe_peers[t] = nullptr;
      }
  }

  // A peer type with these capabilities and index limit.
  void peer_type_of(uint32_t type, uint32_t capab, uint32_t max_index = 255) {
    attrs_[type] = {capab, max_index};
    peertype_register(static_cast<int>(type), [](struct pfe_peer *) { return 0; }, &attrs_[type]);
  }

  // An attached, online engine with a connection of its own to the test peer.
  // `interests`: the replicated types its client takes.
  engine &add_engine(uint32_t type, uint32_t index, uint32_t cls = PFE_PEER_CLASS_PFE, uint32_t addr = 0,
                     uint64_t interests = 0) {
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
    e->p = add_peer({.type = type, .index = index, .cls = cls, .interests = interests, .so = so});
    e->p->peer_attach_state = PFE_ATTACH_ATTACHED;
    e->p->peer_tnp_addr = addr;
    e->p->peer_rcv_table[PFE_RCV_CODES + 41 * PFE_DWN_MAP_MSG_TYPE + PFE_DWN_MAP_SUBTYPE] = PFE_RCV_ALWAYS;
    e->s.index = static_cast<uint16_t>(index);
    e->s.type = static_cast<uint8_t>(type);
    e->s.re_form = cls == PFE_PEER_CLASS_RE;
    engines_.push_back(std::move(e));
    return *engines_.back();
  }

  // The engines read what came, answer when their time comes, and the
  // kernel reads the answers.
  void pump() {
    for (auto &e : engines_) {
      tnp_peer::rdp_conn *c = peer_->conn(e->key);
      if (c == nullptr) continue;
      while (e->done < c->received.size())
        for (bytes &pkt : tnp_peer::stats_answer(e->s, c->received[e->done++]))
          outbox_.emplace_back(ms_ + e->s.late_ms, e->key, std::move(pkt));
    }
    for (size_t i = 0; i < outbox_.size();) {
      if (std::get<0>(outbox_[i]) <= ms_) {
        peer_->rdp_send(std::get<1>(outbox_[i]), std::get<2>(outbox_[i]), now_ms);
        outbox_.erase(outbox_.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    for (auto &e : engines_)
      if (e->p->peer_so != nullptr && peer_input_pending(e->p)) peer_inputs(e->p);
  }
  void advance(int ms) {
    for (int i = 0; i < ms; i++) {
      tick_ms(1);
      if (ms_ % 10 == 0) pump();
    }
  }
  int sleep_for(struct pfestat_req *req, int timo) {
    for (int t = 0; t < timo; t++) {
      advance(1);
      if ((req->flags & PFESTAT_STATE_MASK) != PFESTAT_STATE_INPROGRESS) return 0;
    }
    return EWOULDBLOCK;
  }

  // A sub-message handed to the demultiplexer as from an engine.
  int from_engine(const engine &e, const bytes &packet) {
    return if_pfe_msg_handler(chain_of(packet), e.p->peer_listener_index);
  }

  // Routing-socket requests.
  static bytes stats_msg(uint8_t type, uint8_t who, uint8_t ptype, uint8_t index, uint16_t flags = 0, int op = 4,
                         const bytes &selector = {}) {
    bytes m = rtst::legacy(25, op, static_cast<uint32_t>(32 + ((selector.size() + 3) & ~size_t{3})), 98, 61);
    rts_svc_set<uint16_t>(m.data(), 20, 32);
    m[22] = type;
    m[23] = who;
    m[24] = ptype;
    m[25] = index;
    rts_svc_set<uint16_t>(m.data(), 26, static_cast<uint16_t>(selector.size()));
    rts_svc_set<uint16_t>(m.data(), 28, flags);
    std::copy(selector.begin(), selector.end(), m.begin() + 32);
    return m;
  }
  static bytes info_msg(int op, uint8_t type, uint8_t index) {
    bytes m = rtst::legacy(24, op, 28, 97, 4);
    rts_svc_set<uint16_t>(m.data(), 20, 28);
    m[22] = type;
    m[23] = index;
    return m;
  }
  // A down-map probe of a body of `plen` bytes to the engine at `addr`;
  // the body's word at 36 is the source unit.
  static bytes dmap_msg(uint32_t src, uint32_t addr, uint16_t plen = 72, uint32_t value = 0xfeed, uint8_t words = 2) {
    bytes m = rtst::legacy(81, 4, 40 + ((plen + 3u) & ~3u), 96, 2);
    rts_svc_set<uint16_t>(m.data(), 20, 40);
    rts_svc_set<uint16_t>(m.data(), 24, plen);
    rts_svc_set<uint32_t>(m.data(), 28, value);
    rts_svc_set<uint32_t>(m.data(), 32, addr);
    rts_svc_set<uint32_t>(m.data(), 76, src);
    uint8_t *body = m.data() + 40;
    rts_svc_set<uint16_t>(body, 40, 0x0506);
    body[47] = words;
    for (uint8_t i = 0; i < words && 56u + 4u * i + 4u <= plen; i++) rts_svc_set<uint32_t>(body, 56 + 4 * i, 0x100u + i);
    return m;
  }

  std::vector<std::unique_ptr<engine>> engines_;
  std::vector<std::tuple<int64_t, int, bytes>> outbox_;
  struct qrv_kernel_caps saved_caps_{};
  int saved_lcc_ = 0, saved_mc_ = 0;
  bool had_row_[PFE_PEER_NUM_TYPES] = {};
  bool listening_ = false;  // the test peer takes connections
  struct peertype_attr attrs_[PFE_PEER_NUM_TYPES] = {};
};

}  // namespace tnpt
