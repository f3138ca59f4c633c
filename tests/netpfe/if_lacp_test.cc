// The slow protocols and LACP on aggregated-Ethernet members: the input
// rules for LACPDUs and markers, the daemon's hand-off and output, the
// state records the daemon and the replication send, the system address
// setting, and the kernel's own machines between two bundles of this
// kernel whose members are wired to each other port by port.
//
// Members are Ethernet ports of the test hierarchy that join their
// bundles through the aggregate driver; what a member sends is caught by
// its output operation and, for a wired pair, carried to the other end's
// slow-protocol input on the virtual clock.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "net/if_802filter.h"
#include "net/if_agg_tree.h"
#include "net/if_dev.h"
#include "net/if_ether.h"
#include "net/if_ether_ae.h"
#include "ether_port.h"
#include "replicated_request.h"
#include "net/if_lacp.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "net/raw_if.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ae.h"
#include "netpfe/if_pfe_agg.h"
#include "netpfe/if_pfe_media.h"
#include "hook_calls.h"
#include "netpfe/pfestat.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_stp.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"

// The raw-interface input, caught on its way to the daemons' sockets, and
// the software interrupts the input schedules, which the cases run
// themselves.
extern "C" void __real_raw_if_input(struct mbuf *m, int proto);
extern "C" void __real_netisr_schedule(int num);
extern "C" void __real_netisr_rate_exceeded(int num);

namespace {
struct daemon_frame {
  int proto;
  std::vector<uint8_t> bytes;
};
bool catch_daemon_input;
unsigned scheduled;  // bits of the software interrupts asked for
unsigned rate_limited;  // bits of those that used up their share
std::vector<daemon_frame> daemon_frames;

std::vector<uint8_t> bytes_of(struct mbuf *m) {
  std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  return b;
}
}  // namespace

extern "C" void __wrap_raw_if_input(struct mbuf *m, int proto) {
  if (!catch_daemon_input) {
    __real_raw_if_input(m, proto);
    return;
  }
  daemon_frames.push_back({proto, bytes_of(m)});
  m_freem(m);
}

extern "C" void __wrap_netisr_schedule(int num) {
  if (!catch_daemon_input) {
    __real_netisr_schedule(num);
    return;
  }
  scheduled |= 1u << num;
}

extern "C" void __wrap_netisr_rate_exceeded(int num) {
  if (!catch_daemon_input) {
    __real_netisr_rate_exceeded(num);
    return;
  }
  rate_limited |= 1u << num;
}

namespace tnpt {
namespace {

using frame = std::vector<uint8_t>;

constexpr uint64_t kGig = 1000000000ull;
const uint8_t kSlowAddr[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};

struct ifmedia *media(ifd_t *d) { return reinterpret_cast<struct ifmedia *>(&d->ifd_media); }

// What members sent: the device and the frame.
struct sent_frame {
  ifd_t *ifd;
  frame bytes;
  uint32_t out_index;
  bool tagged;  // carries tag 39 and flag 0x200
};
std::deque<sent_frame> out_frames;

int capture_output(ifd_t *ifd, struct mbuf *m) {
  const bool tagged = m_tag_locate(m, 0, LACP_MTAG, nullptr) != nullptr && (m->m_flags & LACP_MFLAG);
  out_frames.push_back({ifd, bytes_of(m), RAW_IF_OUT_IFL(m), tagged});
  m_freem(m);
  return 0;
}

void put16(frame &f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}
uint16_t get16(const frame &f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

// A LACPDU of `len` bytes from a partner with the given actor values.
struct actor {
  uint16_t sys_prio = 0x8000;
  uint8_t sys[6] = {0x02, 0, 0, 0, 0, 0x99};
  uint16_t key = 7;
  uint16_t port_prio = 0x80;
  uint16_t port = 5;
  uint8_t state = 0x3D;
};
frame lacpdu(const actor &a = {}, size_t len = LACP_PDU_LEN, uint8_t subtype = 1) {
  frame f(len, 0);
  memcpy(f.data(), kSlowAddr, 6);
  f[11] = 0x99;
  put16(f, 12, SLOW_PROTOCOLS_TYPE);
  f[14] = subtype;
  f[15] = 1;
  f[16] = 1;
  f[17] = 20;
  put16(f, 18, a.sys_prio);
  memcpy(&f[20], a.sys, 6);
  put16(f, 26, a.key);
  put16(f, 28, a.port_prio);
  put16(f, 30, a.port);
  f[32] = a.state;
  f[36] = 2;
  f[37] = 20;
  f[56] = 3;
  f[57] = 16;
  return f;
}
frame marker(uint8_t tlv, uint8_t tlv_len = 16) {
  frame f(LACP_PDU_LEN, 0);
  memcpy(f.data(), kSlowAddr, 6);
  f[11] = 0x42;
  put16(f, 12, SLOW_PROTOCOLS_TYPE);
  f[14] = 2;
  f[15] = 1;
  f[16] = tlv;
  f[17] = tlv_len;
  f[18] = 0xAB;  // the requester's port, echoed back
  return f;
}

struct mbuf *packet(const frame &f, uint32_t rcvif) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  EXPECT_NE(m, nullptr);
  EXPECT_LE(f.size(), static_cast<size_t>(MHDRLEN));
  memcpy(m->m_data, f.data(), f.size());
  m->m_len = static_cast<int>(f.size());
  m->m_pkthdr.len = m->m_len;
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

class Lacp : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_STP) == nullptr) rts_stp_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    caps_ = *qrv_cap_p;
    qrv_cap_p->replica = 0;
    qrv_cap_p->re_master = 1;
    userspace_ = lacp_in_userspace;
    lacp_in_userspace = 0;
    vars_ = lacp_system_vars;
    const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(lacp_system_vars.addr, own, 6);
    lacp_system_vars.prio = 0x7F;
    agg_ptree_flush();
    lacp_initialize();
    out_frames.clear();
    daemon_frames.clear();
    catch_daemon_input = true;
  }
  void TearDown() override {
    catch_daemon_input = false;
    for (ifl_t *l : links_)
      if (l->ifl_iffs != nullptr) EXPECT_EQ(leave(l), 0);
    for (auto it = aes_.rbegin(); it != aes_.rend(); ++it) {
      ifd_t *d = *it;
      while (ifl_t *l = ifl_findnext(d, nullptr)) {
        l->ifl_iffs = nullptr;
        (void)if_pfe_ae_iflconfig(l, IFOP_DELETE, nullptr);
        EXPECT_EQ(ae_iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
      for (auto &c : aeifd_of(d)->ae_links) {
        lacp_cleanup(&c);
        c = {};
      }
      EXPECT_EQ(ae_ifdconfig(d, IFOP_DELETE, nullptr), 0);
    }
    for (ifd_t *m : members_)
      if (m->ifd_ifstate != nullptr) rts_ifd_ifstate_detach(m);
    ports_.clear();
    while (ifq_dequeue_all()) {
    }
    agg_ptree_flush();
    lacp_system_vars = vars_;
    lacp_in_userspace = userspace_;
    *qrv_cap_p = caps_;
    h_.reset();
    out_frames.clear();
    PeerIpc::TearDown();
  }
  static bool ifq_dequeue_all() {
    // Whatever the LACP queue still holds goes through its handler.
    lacp_softintr(nullptr);
    return false;
  }

  // A bundle ae<n> with unit 0, running LACP in `mode`.
  ifd_t *bundle(const char *name, uint16_t index, uint16_t mode = AE_LACP_ACTIVE) {
    ifmedia_t m = {};
    m.ifm_fpc_slot = IFM_FPC_NONE;
    m.ifm_porttype = AE_PORTTYPE_AE;
    uint8_t sdl[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x05, 0x85, 0x01, 0x02, static_cast<uint8_t>(index)};
    struct ifdconfig_req req = {};
    req.idr_media = &m;
    req.idr_addr1 = reinterpret_cast<struct sockaddr *>(sdl);
    req.idr_index = index;
    ifd_t *d = nullptr;
    EXPECT_EQ(ae_ifd_add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &req, &d), 0);
    if (d == nullptr) return nullptr;
    aes_.push_back(d);
    struct iflconfig_req lreq = {};
    lreq.ilr_index = static_cast<uint32_t>(index) * 10;
    ifl_t *l = nullptr;
    EXPECT_EQ(ae_iflconfig(d, nullptr, IFOP_ADD, &lreq, &l), 0);
    aeifd_of(d)->aeifd_lacp.options.mode = mode;
    aeifd_of(d)->aeifd_lacp.options.periodic = 2;
    return d;
  }
  // A member port with a MAC of its own, joined to `bundle` (ae<n>.0) with
  // LACP port number `port` and key `key`.
  ifl_t *member(const char *name, const char *bundle, uint16_t port, uint16_t key, uint8_t role = 1) {
    ifd_t *m = ports_.add(name, static_cast<uint16_t>(900 + members_.size()), IFDF_PRESENT, 0);
    m->ifd_porttype = 5;
    media(m)->speed = kGig;
    m->ifd_ops.output = capture_output;
    auto &sdl = sdls_.emplace_back();
    const uint8_t s[18] = {18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x11, 0x22, 0x33, 0x44,
                           static_cast<uint8_t>(members_.size())};
    memcpy(sdl.data(), s, sizeof s);
    m->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl.data());
    members_.push_back(m);
    ifl_t *l = h_->unit(m, 0, static_cast<uint32_t>(9000 + 10 * members_.size()));
    l->ifl_bandwidth = kGig;
    std::vector<uint8_t> &rec = recs_[l] = member_record(bundle, port, 0x80, key);
    rec[26] = role;
    struct iffconfig_req req = {};
    req.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
    iff_t *f = nullptr;
    EXPECT_EQ(ae_ether_iffconfig(l, nullptr, IFOP_ADD, &req, &f, nullptr), 0) << name;
    links_.push_back(l);
    return l;
  }
  // The link-level record of a member's aggregated-Ethernet family.
  static std::vector<uint8_t> member_record(const char *bundle, uint16_t port, uint16_t prio, uint16_t key,
                                            uint8_t len = 100) {
    std::vector<uint8_t> r(len < 28 ? 28 : len, 0);
    r[0] = len;
    r[1] = 18;
    r[8] = 0xA1;
    r[10] = 88;
    const size_t n = strlen(bundle);
    memcpy(&r[12], bundle, n < 13 ? n : 13);
    r[25] = static_cast<uint8_t>(n);
    r[26] = 1;
    if (r.size() >= 34) {
      memcpy(&r[28], &port, 2);
      memcpy(&r[30], &prio, 2);
      memcpy(&r[32], &key, 2);
    }
    return r;
  }
  int leave(ifl_t *l) {
    struct iffconfig_req req = {};
    req.ifr_addr = reinterpret_cast<struct sockaddr *>(recs_[l].data());
    iff_t *out = nullptr;
    return ae_ether_iffconfig(l, l->ifl_iffs, IFOP_DELETE, &req, &out, nullptr);
  }
  static struct ae_child *port_of(ifl_t *l) { return ae_child_of(l->ifl_dev->ifd_bundle, l->ifl_dev); }
  static const struct lacp_port &state(ifl_t *l) { return port_of(l)->aec_port; }
  static uint32_t counter(ifl_t *l, int which) { return port_of(l)->aec_lacp_counters[which]; }

  // Delivers a frame to a member's slow-protocol input and runs the LACP
  // software interrupt.
  static void receive(ifl_t *l, const frame &f) {
    scheduled = 0;
    i802_3_slow_recv_input(packet(f, l->ifl_index));
    if (f[14] == 1) EXPECT_EQ(scheduled, 1u << NETISR_LACP);
    lacp_softintr(nullptr);
  }

  // Two ports wired to each other: what one sends, the other receives.
  void wire(ifl_t *a, ifl_t *b) {
    peer_[a->ifl_dev] = b;
    peer_[b->ifl_dev] = a;
  }
  // Carries what was sent across the wires (frames of an unwired or cut
  // port are lost) and moves the clock by `ms`.
  void run(int ms) {
    for (int i = 0; i < ms; i++) {
      // What was sent by now arrives; answers to it travel the next
      // millisecond.
      std::deque<sent_frame> now;
      now.swap(out_frames);
      for (const sent_frame &s : now) {
        delivered_.push_back(s);
        auto it = peer_.find(s.ifd);
        if (it == peer_.end() || cut_.count(s.ifd) != 0) continue;
        receive(it->second, s.bytes);
      }
      ticks++;
      softclock(nullptr);
    }
  }
  static bool collecting(ifl_t *l) {
    return port_of(l)->aec_mux_state == AE_MUX_COLLECTING_DISTRIBUTING &&
           (state(l).actor_oper_state & (LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING)) ==
               (LACP_STATE_COLLECTING | LACP_STATE_DISTRIBUTING);
  }
  static bool up(const ifd_t *d) { return !(d->ifd_status & IFDS_DOWN); }
  void set_link(ifl_t *l, bool is_up) {
    ifd_t *m = l->ifl_dev;
    if (is_up) {
      m->ifd_status &= ~IFDS_DOWN;
      cut_.erase(m);
    } else {
      m->ifd_status |= IFDS_DOWN;
      cut_.insert(m);
    }
    agg_linkstate_ifd_change(m);
  }

  void mark() { log_from_ = kmem::log().size(); }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> aes_, members_;
  std::vector<ifl_t *> links_;
  aetest::ether_ports ports_;
  std::deque<std::array<uint8_t, 18>> sdls_;
  std::map<ifd_t *, ifl_t *> peer_;
  std::map<ifl_t *, std::vector<uint8_t>> recs_;
  std::vector<sent_frame> delivered_;  // what run() carried
  std::set<ifd_t *> cut_;
  struct qrv_kernel_caps caps_ = {};
  struct lacp_system_vars vars_ = {};
  int userspace_ = 1;
  size_t log_from_ = 0;
};

// ---- input ----

using lacp_input = Lacp;

TEST_F(lacp_input, LengthsSubtypesAndModes) {
  ifd_t *d = bundle("ae0", 760);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 1);
  struct row {
    const char *what;
    frame f;
    int counter;  // the port counter that moves, -1: none
    const char *line;
  };
  const row rows[] = {
      {"125 bytes", lacpdu({}, 125), LACP_ST_ILLEGAL,
       "ge-0/0/0: received pdu - length mismatch for lacp : len 125, pdu 124\n"},
      {"123 bytes", lacpdu({}, 123), LACP_ST_ILLEGAL,
       "ge-0/0/0: received pdu - length mismatch for lacp : len 123, pdu 124\n"},
      {"subtype 9", lacpdu({}, LACP_PDU_LEN, 9), LACP_ST_UNKNOWN, nullptr},
      {"marker response", marker(2), LACP_ST_ILLEGAL, nullptr},
      {"marker of length 15", marker(1, 15), LACP_ST_ILLEGAL, nullptr},
      {"124-byte LACPDU", lacpdu(), LACP_ST_LACPDU_RX, nullptr},
  };
  for (const row &r : rows) {
    uint32_t before[12];
    memcpy(before, port_of(l)->aec_lacp_counters, sizeof before);
    mark();
    receive(l, r.f);
    for (int i = 0; i < LACP_ST_LACPDU_TX; i++)
      EXPECT_EQ(counter(l, i), before[i] + (i == r.counter ? 1u : 0u)) << r.what << " counter " << i;
    if (r.line != nullptr) EXPECT_TRUE(logged(LOG_ERR, r.line)) << r.what;
  }
  EXPECT_TRUE(out_frames.empty() || out_frames.front().bytes[14] == 1) << "nothing but our own LACPDUs went out";

  // With LACP off on the bundle a LACPDU is dropped unseen.
  aeifd_of(d)->aeifd_lacp.options.mode = AE_LACP_OFF;
  const uint32_t rx = counter(l, LACP_ST_LACPDU_RX), bad = counter(l, LACP_ST_ILLEGAL);
  receive(l, lacpdu({}, 125));
  receive(l, lacpdu());
  EXPECT_EQ(counter(l, LACP_ST_LACPDU_RX), rx);
  EXPECT_EQ(counter(l, LACP_ST_ILLEGAL), bad);

  // A unit of a device in no bundle: the frame is freed, nothing counted.
  ifd_t *lone = h_->device("ge-0/0/9", 990, IFDF_PRESENT);
  ifl_t *ll = h_->unit(lone, 0, 9990);
  const auto held = kmem::holdings();
  i802_3_slow_recv_input(packet(lacpdu(), ll->ifl_index));
  i802_3_slow_recv_input(packet(marker(1), ll->ifl_index));
  i802_3_slow_recv_input(packet(lacpdu(), 123456));
  lacp_softintr(nullptr);
  EXPECT_EQ(kmem::holdings(), held);
}

TEST_F(lacp_input, ThePassTakesItsShareAndHandsOnTheRest) {
  bundle("ae0", 763);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 1);
  const int saved = lacp_max_intr_pkts;
  lacp_max_intr_pkts = 2;
  for (int i = 0; i < 5; i++) i802_3_slow_recv_input(packet(lacpdu({}, 125), l->ifl_index));
  EXPECT_EQ(counter(l, LACP_ST_ILLEGAL), 0u) << "queued, not yet seen";
  rate_limited = 0;
  lacp_softintr(nullptr);
  EXPECT_EQ(counter(l, LACP_ST_ILLEGAL), 3u) << "its share and one more";
  EXPECT_EQ(rate_limited, 1u << NETISR_LACP);
  rate_limited = 0;
  lacp_softintr(nullptr);
  EXPECT_EQ(counter(l, LACP_ST_ILLEGAL), 5u);
  EXPECT_EQ(rate_limited, 0u) << "the queue ran dry first";
  lacp_max_intr_pkts = saved;
}

TEST_F(lacp_input, AFullQueueCountsADrop) {
  bundle("ae0", 764);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 1);
  const uint32_t limit = lacp_intrq.ifq_maxpkts;
  lacp_intrq.ifq_maxpkts = 2;
  const uint32_t drops = lacp_intrq.ifq_drops;
  for (int i = 0; i < 3; i++) i802_3_slow_recv_input(packet(lacpdu({}, 125), l->ifl_index));
  EXPECT_EQ(lacp_intrq.ifq_npkts, 2u);
  EXPECT_EQ(lacp_intrq.ifq_drops, drops + 1);
  lacp_intrq.ifq_maxpkts = limit;
  lacp_softintr(nullptr);
  EXPECT_EQ(counter(l, LACP_ST_ILLEGAL), 2u) << "the queued ones only";
}

TEST_F(lacp_input, MarkerIsAnsweredFromTheMember) {
  bundle("ae0", 761, AE_LACP_PASSIVE);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 1);
  out_frames.clear();
  receive(l, marker(1));
  ASSERT_EQ(out_frames.size(), 1u);
  const sent_frame &r = out_frames.front();
  EXPECT_EQ(r.ifd, l->ifl_dev);
  ASSERT_EQ(r.bytes.size(), static_cast<size_t>(LACP_PDU_LEN));
  const frame want_src = {0x00, 0x11, 0x22, 0x33, 0x44, 0x00};
  EXPECT_EQ(frame(r.bytes.begin() + 6, r.bytes.begin() + 12), want_src) << "the member's own MAC";
  EXPECT_EQ(r.bytes[14], 2);
  EXPECT_EQ(r.bytes[16], 2) << "a marker response";
  EXPECT_EQ(r.bytes[17], 16);
  EXPECT_EQ(r.bytes[18], 0xAB) << "the rest echoed";
  EXPECT_EQ(r.out_index, l->ifl_index);
  EXPECT_EQ(counter(l, LACP_ST_MARKER_RX), 1u);
  EXPECT_EQ(counter(l, LACP_ST_MARKER_RESP_TX), 1u);
}

TEST_F(lacp_input, TheDaemonGetsPdusWithoutTheirHeader) {
  bundle("ae0", 762);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 1);
  lacp_in_userspace = 1;
  const uint8_t rx_before = static_cast<uint8_t>(state(l).rx_state);
  const frame f = lacpdu();
  receive(l, f);
  ASSERT_EQ(daemon_frames.size(), 1u);
  EXPECT_EQ(daemon_frames[0].proto, 5);
  EXPECT_EQ(daemon_frames[0].bytes, frame(f.begin() + ETHER_HDR_LEN, f.end()));
  EXPECT_EQ(state(l).rx_state, rx_before) << "no kernel machine ran";
  EXPECT_EQ(state(l).partner.port, 0) << "no partner recorded";

  // What the daemon sends goes out of the member it names, tagged.
  out_frames.clear();
  struct mbuf *m = packet(lacpdu(), 0);
  RAW_IF_OUT_IFL(m) = l->ifl_index;
  const uint32_t tx = counter(l, LACP_ST_LACPDU_TX);
  EXPECT_EQ(lacp_proto_output(m, nullptr), 0);
  ASSERT_EQ(out_frames.size(), 1u);
  EXPECT_TRUE(out_frames[0].tagged);
  EXPECT_EQ(counter(l, LACP_ST_LACPDU_TX), tx + 1);
  // No unit, or a unit outside every bundle: ENOENT; no packet: ENOBUFS.
  struct mbuf *stray = packet(lacpdu(), 0);
  RAW_IF_OUT_IFL(stray) = 424242;
  EXPECT_EQ(lacp_proto_output(stray, nullptr), ENOENT);
  EXPECT_EQ(lacp_proto_output(nullptr, nullptr), ENOBUFS);
  // A member without an output operation: ENETDOWN.
  l->ifl_dev->ifd_ops.output = nullptr;
  struct mbuf *down = packet(lacpdu(), 0);
  RAW_IF_OUT_IFL(down) = l->ifl_index;
  EXPECT_EQ(lacp_proto_output(down, nullptr), ENETDOWN);
  l->ifl_dev->ifd_ops.output = capture_output;
}

// ---- the kernel's machines ----

using lacp_machine = Lacp;

// The daemon taking the machines over while a member's kernel timers run:
// the member leaving stops them before its entry is cleared, so none fires
// on the entry once its bundle is gone.
TEST_F(lacp_machine, AMemberLeavingAfterTheDaemonTookOverStopsItsKernelTimers) {
  ifd_t *d = bundle("ae0", 775);
  ifl_t *l = member("ge-0/0/0", "ae0.0", 1, 10);
  run(50);
  const struct ae_child *c = port_of(l);
  ASSERT_NE(c->aec_port.periodic_armed, 0) << "the kernel's periodic machine runs";
  lacp_in_userspace = 1;
  EXPECT_EQ(leave(l), 0);
  EXPECT_EQ(c->aec_port.periodic_armed, 0);
  while (ifl_t *u = ifl_findnext(d, nullptr)) {
    u->ifl_iffs = nullptr;
    (void)if_pfe_ae_iflconfig(u, IFOP_DELETE, nullptr);
    EXPECT_EQ(ae_iflconfig(d, u, IFOP_DELETE, nullptr, nullptr), 0);
  }
  std::erase(aes_, d);
  EXPECT_EQ(ae_ifdconfig(d, IFOP_DELETE, nullptr), 0);
  run(5000);  // a timer left armed would fire on the freed bundle's entry
}

TEST_F(lacp_machine, TwoBundlesComeUpLoseALinkAndRegainIt) {
  ifd_t *d0 = bundle("ae0", 770), *d1 = bundle("ae1", 771);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10), *b = member("ge-0/0/1", "ae0.0", 2, 10);
  ifl_t *c = member("ge-1/0/0", "ae1.0", 1, 20), *e = member("ge-1/0/1", "ae1.0", 2, 20);
  wire(a, c);
  wire(b, e);
  EXPECT_FALSE(up(d0));
  run(5000);
  for (ifl_t *l : {a, b, c, e}) {
    EXPECT_TRUE(collecting(l)) << l->ifl_dev->ifd_name;
    EXPECT_EQ(state(l).rx_state, LACP_RX_CURRENT) << l->ifl_dev->ifd_name;
  }
  EXPECT_TRUE(up(d0));
  EXPECT_TRUE(up(d1));
  EXPECT_EQ(aeifd_of(d0)->ae_selected, 2);
  EXPECT_EQ(state(a).partner.key, 20);
  EXPECT_EQ(state(a).partner.port, 1);
  EXPECT_EQ(state(e).partner.key, 10);
  EXPECT_EQ(state(e).partner.port, 2);
  EXPECT_GT(counter(a, LACP_ST_LACPDU_RX), 0u);
  EXPECT_GT(counter(a, LACP_ST_LACPDU_TX), 0u);

  // The sent PDU carries our system, the port and both ends' states.
  delivered_.clear();
  run(3500);
  int seen = 0;
  for (const sent_frame &s : delivered_) {
    if (s.ifd != a->ifl_dev) continue;
    seen++;
    ASSERT_EQ(s.bytes.size(), static_cast<size_t>(LACP_PDU_LEN));
    EXPECT_TRUE(s.tagged);
    EXPECT_EQ(frame(s.bytes.begin(), s.bytes.begin() + 6), frame(kSlowAddr, kSlowAddr + 6));
    EXPECT_EQ(get16(s.bytes, 12), SLOW_PROTOCOLS_TYPE);
    EXPECT_EQ(get16(s.bytes, 18), 0x7F);
    EXPECT_EQ(s.bytes[25], 0x01);
    EXPECT_EQ(get16(s.bytes, 26), 10);
    EXPECT_EQ(get16(s.bytes, 30), 1);
    EXPECT_EQ(s.bytes[32] & 0x3F, 0x3F) << "active, short, aggregating, in sync, collecting, distributing";
    EXPECT_EQ(get16(s.bytes, 46), 20) << "the partner's key";
    EXPECT_EQ(s.bytes[56], 3);
    EXPECT_EQ(s.bytes[72], 0);
    EXPECT_EQ(s.out_index, a->ifl_index);
  }
  EXPECT_GE(seen, 3) << "a fast partner hears from us every second";
  EXPECT_LE(seen, 4) << "and no more often once both ends agree";

  // One link goes: its ends leave collecting, the bundles stay up on the
  // other link.
  set_link(a, false);
  set_link(c, false);
  run(4000);
  EXPECT_FALSE(collecting(a));
  EXPECT_FALSE(collecting(c));
  EXPECT_EQ(state(a).rx_state, LACP_RX_PORT_DISABLED);
  EXPECT_TRUE(collecting(b));
  EXPECT_TRUE(collecting(e));
  EXPECT_TRUE(up(d0));
  EXPECT_EQ(aeifd_of(d0)->ae_selected, 1);

  // It comes back and both links carry the bundle again.
  set_link(a, true);
  set_link(c, true);
  run(6000);
  for (ifl_t *l : {a, b, c, e}) EXPECT_TRUE(collecting(l)) << l->ifl_dev->ifd_name;
  EXPECT_EQ(aeifd_of(d0)->ae_selected, 2);

  // Its partner falls silent: after the short timeout and the expiry the
  // port is defaulted and leaves collecting.
  cut_.insert(c->ifl_dev);
  cut_.insert(a->ifl_dev);
  run(8000);
  EXPECT_EQ(state(a).rx_state, LACP_RX_DEFAULTED);
  EXPECT_TRUE(state(a).actor_oper_state & LACP_STATE_DEFAULTED);
  EXPECT_FALSE(collecting(a));
  EXPECT_TRUE(collecting(b));
}

// The end of the aggregation wait moves the mux alone: what it has to
// tell the partner waits for the next periodic send or received PDU.
TEST_F(lacp_machine, TheEndOfTheAggregationWaitSendsNothingOfItsOwn) {
  // Slow ends: no periodic send falls on the wait's end.
  for (ifd_t *d : {bundle("ae0", 776), bundle("ae1", 777)}) aeifd_of(d)->aeifd_lacp.options.periodic = 3;
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10), *c = member("ge-1/0/0", "ae1.0", 1, 20);
  wire(a, c);
  for (int i = 0; i < 10000 && state(a).mux_state != LACP_MUX_WAITING; i++) run(1);
  ASSERT_EQ(state(a).mux_state, LACP_MUX_WAITING);
  for (int i = 0; i < 3000 && state(a).mux_state == LACP_MUX_WAITING; i++) run(1);
  ASSERT_NE(state(a).mux_state, LACP_MUX_WAITING);
  EXPECT_EQ(state(a).ntt, 1) << "the attached state's news is still to be sent";
  for (const sent_frame &s : out_frames) EXPECT_NE(s.ifd, a->ifl_dev) << "nothing left at the wait's end";
  run(32000);
  EXPECT_EQ(state(a).ntt, 0) << "the next periodic send carries it";
  EXPECT_TRUE(collecting(a));
  EXPECT_TRUE(collecting(c));
}

TEST_F(lacp_machine, APartnerWithOurSystemAndKeyIsNeverSelected) {
  bundle("ae0", 772);
  bundle("ae1", 773);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10), *c = member("ge-1/0/0", "ae1.0", 2, 10);
  wire(a, c);
  mark();
  run(6000);
  for (ifl_t *l : {a, c}) {
    EXPECT_EQ(state(l).rx_state, LACP_RX_CURRENT);
    EXPECT_EQ(state(l).selected, LACP_UNSELECTED);
    EXPECT_EQ(state(l).mux_state, LACP_MUX_DETACHED);
  }
  EXPECT_TRUE(logged(LOG_DEBUG, "ge-0/0/0: port is not selected due to loopback\n"));

  // Another key on the far end is another system for the rule.
  ifl_t *b = member("ge-0/0/1", "ae0.0", 3, 10), *e = member("ge-1/0/1", "ae1.0", 4, 11);
  wire(b, e);
  run(6000);
  EXPECT_TRUE(collecting(b));
  EXPECT_TRUE(collecting(e));
}

TEST_F(lacp_machine, ABackupNeverExpiresItsPartner) {
  ifd_t *d = bundle("ae0", 774);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10);
  qrv_cap_p->replica = 1;
  struct lacp_port_options rec = {};
  rec.o5 = AE_LACP_ACTIVE;
  rec.actor_state = 0x3F;
  rec.partner_state = 0x3F;
  rec.partner_key = 33;
  rec.partner_port = 4;
  rec.partner_sys[5] = 0x77;
  lacp_update_slave_state(a->ifl_dev, reinterpret_cast<const uint8_t *>(&rec), sizeof rec);
  EXPECT_TRUE(collecting(a));
  EXPECT_EQ(state(a).rx_state, LACP_RX_CURRENT);
  EXPECT_EQ(aeifd_of(d)->ae_lacp.partner_key, 33u);
  delivered_.clear();
  run(200 * 1000);
  EXPECT_EQ(state(a).rx_state, LACP_RX_CURRENT);
  EXPECT_EQ(state(a).partner.key, 33);
  EXPECT_TRUE(collecting(a));
  EXPECT_TRUE(delivered_.empty() && out_frames.empty()) << "a backup sends no LACPDUs";

  // After a switchover the first expiry is skipped, the second expires.
  qrv_cap_p->replica = 0;
  run(3100);
  EXPECT_EQ(state(a).rx_state, LACP_RX_CURRENT);
  run(3100);
  EXPECT_NE(state(a).rx_state, LACP_RX_CURRENT);
}

TEST_F(lacp_machine, ShortStateRecordsAreRefused) {
  ifd_t *d = bundle("ae0", 775);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10);
  struct lacp_port_options rec = {};
  rec.o5 = AE_LACP_ACTIVE;
  rec.update = 3;  // the result and the machine states
  rec.actor_state = 0x3F;
  rec.mux_state = LACP_MUX_COLLECTING_DISTRIBUTING;
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&rec);
  for (bool user : {false, true}) {
    lacp_in_userspace = user ? 1 : 0;
    qrv_cap_p->replica = 1;
    mark();
    lacp_update_slave_state(a->ifl_dev, raw, LACP_STATE_RECORD_LEN - 1);
    qrv_cap_p->replica = 0;
    lacp_update_state_userspace(d, port_of(a), raw, LACP_STATE_RECORD_LEN - 1);
    lacp_update_state_userspace(d, port_of(a), raw, 16);
    EXPECT_FALSE(collecting(a)) << user;
    EXPECT_TRUE(logged(LOG_ERR, "lacp_update_slave_state: ge-0/0/0: LACP state record of 71 bytes, 72 expected\n"));
    EXPECT_TRUE(
        logged(LOG_ERR, "lacp_update_state_userspace: ge-0/0/0: LACP state record of 16 bytes, 72 expected\n"));
  }
  // The whole record applies.
  lacp_update_state_userspace(d, port_of(a), raw, LACP_STATE_RECORD_LEN);
  EXPECT_TRUE(collecting(a));
  EXPECT_TRUE(up(d));
}

// ---- the system address ----

using lacp_sysctl = Lacp;

TEST_F(lacp_sysctl, ABadSystemAddressKeepsTheOldBytes) {
  const uint8_t before[6] = {0x02, 0, 0, 0, 0, 0x01};
  struct row {
    const char *text;
    int error;
    uint8_t mac[6];
  };
  const row rows[] = {
      {"00:1f:12:ab:CD:0e", 0, {0x00, 0x1f, 0x12, 0xab, 0xcd, 0x0e}},
      {"00:1f:12:ab:cd", EINVAL, {}},
      {"not a mac", EINVAL, {}},
      {"", EINVAL, {}},
  };
  for (const row &r : rows) {
    memcpy(lacp_system_vars.addr, before, 6);
    mark();
    char text[64];
    snprintf(text, sizeof text, "%s", r.text);
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.lacp.system_mac_address", nullptr, nullptr, text,
                                  strlen(text) + 1, nullptr, 0),
              0)
        << r.text;
    EXPECT_STREQ(lacp_system_vars.addr_text, r.text) << "the text shows what was written";
    EXPECT_EQ(memcmp(lacp_system_vars.addr, r.error == 0 ? r.mac : before, 6), 0) << r.text;
    EXPECT_EQ(logged(LOG_ERR, std::string("sysctl_system_mac_address Invalid LACP system mac address ") + r.text),
              r.error != 0)
        << r.text;
    char back[32] = {};
    size_t len = sizeof back;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "net.link.ether.lacp.system_mac_address", back, &len, nullptr, 0, nullptr,
                                  0),
              0);
    EXPECT_STREQ(back, r.text);
  }
}

}  // namespace
}  // namespace tnpt

namespace tnpt {
namespace {

// ---- the bundle tree and the members' copies of the bundle ----

using ether_ae_member = Lacp;

TEST_F(ether_ae_member, BundleTreeKeysAndSlots) {
  // A name below 13 characters is keyed with its NUL, one of 13 without.
  struct row {
    const char *name;
    uint16_t key_bytes;
  };
  for (const row &r : {row{"ae0.0", 6}, row{"ae12.123", 9}, row{"ae1234.12345", 13}, row{"ae12345.12345", 13}}) {
    ASSERT_EQ(agg_ptree_create_bnode(r.name), 1) << r.name;
    struct agg_bnode *n = agg_get_bnode_from_name(r.name);
    ASSERT_NE(n, nullptr) << r.name;
    EXPECT_EQ((n->node.pn_length >> 8) + 1, r.key_bytes) << r.name;
    EXPECT_EQ(agg_ptree_create_bnode(r.name), 1) << "present: " << r.name;
  }
  EXPECT_EQ(agg_get_bnode_from_name("ae0"), nullptr) << "a prefix is another name";
  EXPECT_EQ(agg_get_bnode_from_name(nullptr), nullptr);
  EXPECT_EQ(agg_ptree_bundle(nullptr, 1), 0);
  EXPECT_EQ(agg_ptree_create_bnode("ae123456.12345"), 0) << "longer than the key";

  // Eight links fill a bundle with agg_max_links 8; a ninth is refused;
  // a freed slot is the next one given.
  ASSERT_EQ(agg_max_links, 8);
  std::vector<ifl_t> units(10);
  for (int i = 0; i < 8; i++) EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[i], 1), 1) << i;
  EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[8], 1), 0) << "a ninth link";
  EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[3], 1), 1) << "present already";
  EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[2], 3), 1);
  EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[2], 3), 1) << "in no slot";
  EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &units[8], 1), 1);
  struct agg_bnode *n = agg_get_bnode_from_name("ae0.0");
  EXPECT_EQ(n->links[2].ifl, &units[8]) << "the lowest free slot";
  EXPECT_EQ(agg_ptree_link("ae9.0", &units[0], 1), 0) << "an unknown bundle";

  // Marks and the peers' state words.
  agg_ptree_mark_link_bundled(&units[8], "ae0.0", 5, 1);
  EXPECT_EQ(n->links[2].linked, 1);
  n->joined_mask = 0b110;
  n->links[0].peer_mask = 0b100;
  agg_ptree_adjust_state(2);
  EXPECT_EQ(n->joined_mask, 0b010u);
  EXPECT_EQ(n->links[0].peer_mask, 0u);

  // The node stays, empty, until the bundle goes.
  for (ifl_t &u : units) EXPECT_EQ(agg_ptree_handle_link("ae0.0", 5, &u, 3), 1);
  EXPECT_NE(agg_get_bnode_from_name("ae0.0"), nullptr);
  EXPECT_EQ(agg_ptree_bundle("ae0.0", 3), 1);
  EXPECT_EQ(agg_get_bnode_from_name("ae0.0"), nullptr);
  EXPECT_EQ(agg_ptree_bundle("ae0.0", 3), 1) << "missing already";
  EXPECT_DEATH(agg_ptree_bundle("ae0.0", 2), "agg_ptree_bundle");
  EXPECT_DEATH(agg_ptree_link("ae1234.12345", &units[0], 7), "agg_ptree_link");
  EXPECT_DEATH(agg_ptree_handle_link("ae0.0", 5, &units[0], 2), "agg_ptree_handle_link");
}

TEST_F(ether_ae_member, FamilyRefusalsAddAndDelete) {
  ifd_t *d = bundle("ae0", 781);
  ifd_t *p = h_->device("ge-0/0/5", 985, IFDF_PRESENT);
  media(p)->speed = kGig;
  ifl_t *l = h_->unit(p, 0, 9850);
  struct row {
    const char *what;
    std::vector<uint8_t> rec;
    uint16_t porttype;
    int error;
    int pri;
    const char *line;
  };
  std::vector<uint8_t> wrong_type = member_record("ae0.0", 1, 1, 1);
  wrong_type[8] = 6;
  std::vector<uint8_t> long_name = member_record("ae0.0", 1, 1, 1);
  long_name[25] = 14;
  const row rows[] = {
      {"type 6", wrong_type, 5, EINVAL, LOG_WARNING, "ge-0/0/5: sdl type 6 is invalid"},
      {"87 bytes", member_record("ae0.0", 1, 1, 1, 87), 5, EINVAL, LOG_WARNING,
       "ge-0/0/5: sdl address length 87 is invalid"},
      {"name length 14", long_name, 5, EINVAL, 0, nullptr},
      {"untagged on port type 24", member_record("ae0.0", 1, 1, 1), 24, EOPNOTSUPP, LOG_ERR,
       "ge-0/0/5.0: Untagged Link Aggregation not supported on interface\n"},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> rec = r.rec;
    struct iffconfig_req req = {};
    req.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
    p->ifd_porttype = r.porttype;
    const auto held = kmem::holdings();
    mark();
    iff_t *f = nullptr;
    EXPECT_EQ(ae_ether_iffconfig(l, nullptr, IFOP_ADD, &req, &f, nullptr), r.error) << r.what;
    EXPECT_EQ(l->ifl_iffs, nullptr) << r.what;
    EXPECT_EQ(kmem::holdings(), held) << r.what;
    if (r.line != nullptr) EXPECT_TRUE(logged(r.pri, r.line)) << r.what;
  }
  p->ifd_porttype = 5;

  // An add joins the bundle with the record's LACP port values and keeps
  // a copy of the record; a second family is refused; a change on a
  // master is refused; the delete leaves the bundle and frees everything.
  ASSERT_EQ(agg_ptree_create_bnode("ae0.0"), 1);  // the bundle's node outlives its links
  const int64_t held = kmem::bytes(M_IFFAMILY);
  std::vector<uint8_t> rec = member_record("ae0.0", 7, 0x40, 33);
  struct iffconfig_req req = {};
  req.ifr_addr = reinterpret_cast<struct sockaddr *>(rec.data());
  iff_t *f = nullptr;
  ASSERT_EQ(ae_ether_iffconfig(l, nullptr, IFOP_ADD, &req, &f, nullptr), 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->iff_af, 45);
  EXPECT_EQ(f->iff_agg.name_len, 5);
  EXPECT_EQ(memcmp(f->iff_data, rec.data(), rec.size()), 0);
  EXPECT_EQ(p->ifd_bundle, d);
  struct ae_member_lacp lacp = {};
  ASSERT_EQ(ae_ether_member_lacp(f, &lacp), 0);
  EXPECT_EQ(lacp.port, 7);
  EXPECT_EQ(lacp.key, 33);
  EXPECT_EQ(port_of(l)->aec_actor_port, 7);
  EXPECT_EQ(port_of(l)->aec_actor_key, 33);
  mark();
  iff_t *again = nullptr;
  EXPECT_EQ(ae_ether_iffconfig(l, nullptr, IFOP_ADD, &req, &again, nullptr), EINVAL);
  EXPECT_TRUE(logged(LOG_WARNING, "ae_ether_iffconfig: ge-0/0/5.0 already has family 45 configured!"));
  EXPECT_EQ(ae_ether_iffconfig(l, f, IFOP_CHANGE, &req, &again, nullptr), EINVAL);
  EXPECT_EQ(ae_ether_iffconfig(l, f, 9, &req, &again, nullptr), EINVAL);
  iff_t *gone = f;
  EXPECT_EQ(ae_ether_iffconfig(l, f, IFOP_DELETE, &req, &gone, nullptr), 0);
  EXPECT_EQ(l->ifl_iffs, nullptr);
  EXPECT_EQ(p->ifd_bundle, nullptr);
  EXPECT_EQ(kmem::bytes(M_IFFAMILY), held) << "the family and its copy of the record are freed";

  // A delete for a unit whose family is another one is a broken invariant.
  h_->family(l, 2);
  EXPECT_DEATH((void)ae_ether_iffconfig(l, l->ifl_iffs, IFOP_DELETE, &req, &gone, nullptr),
               "link IFL not an aggregated link in family delete");
}

// On a backup, a member-family change that carries the master's mark of
// the active link (the family request's object {5, 15}, as the master's
// family information sets it) makes that member the active one and puts
// the bundle in the state of its role; an unmarked change leaves both.
TEST_F(ether_ae_member, ABackupMakesTheMarkedLinkTheActiveOne) {
  ifd_t *d = bundle("ae0", 781);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 1, 1), *b = member("ge-0/0/1", "ae0.0", 2, 1, 2);
  aeifd_t *ae = aeifd_of(d);
  ae->ae_agg_config[9] = 1;  // link protection
  ASSERT_EQ(port_of(a)->aec_role, 1);
  ASSERT_EQ(port_of(b)->aec_role, 2);
  struct if_idx_obj objs[IFF_ADDI_OBJS] = {};
  replicated_request rq(RTCB_TYPE_IFF, IFOP_CHANGE, objs);
  auto change = [&](ifl_t *l, uint32_t mark_value) {
    objs[AE_IFF_OBJ_ACTIVE] = {AE_IFF_OBJ_KIND, AE_IFF_OBJ_ACTIVE, mark_value};
    struct iffconfig_req req = {};
    req.ifr_addr = reinterpret_cast<struct sockaddr *>(recs_[l].data());
    iff_t *out = nullptr;
    return ae_ether_iffconfig(l, l->ifl_iffs, IFOP_CHANGE, &req, &out, nullptr);
  };
  const struct {
    const char *what;
    ifl_t *l;
    uint32_t mark;
    uint8_t a_active, b_active, state;
    const char *line;
  } rows[] = {
      {"the backup link marked", b, 1, 0, 1, LINK_PROT_STATE_BACKUP_ACTIVE, "ae0: Made link ge-0/0/1 active one\n"},
      {"the primary marked", a, 1, 1, 0, LINK_PROT_STATE_PRIMARY_ACTIVE, "ae0: Made link ge-0/0/0 active one\n"},
      {"an unmarked change", b, 0, 1, 0, LINK_PROT_STATE_PRIMARY_ACTIVE, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    mark();
    EXPECT_EQ(change(r.l, r.mark), 0);
    EXPECT_EQ(port_of(a)->aec_active, r.a_active);
    EXPECT_EQ(port_of(b)->aec_active, r.b_active);
    EXPECT_EQ(ae->ae_lp_state, r.state);
    if (r.line != nullptr) EXPECT_TRUE(logged(LOG_INFO, r.line));
    else EXPECT_FALSE(logged(LOG_INFO, "ae0: Made link ge-0/0/1 active one\n"));
  }
  // With aggregate next hops the member's next hops are made again for
  // its bundle, which gives the family the bundle name's length back.
  const int saved_use = use_agg_nh;
  use_agg_nh = 1;
  ae->aeifd_lacp.options.mode = AE_LACP_OFF;
  b->ifl_iffs->iff_agg.nh_name_len = 0;
  EXPECT_EQ(change(b, 1), 0);
  EXPECT_EQ(b->ifl_iffs->iff_agg.nh_name_len, 5);
  use_agg_nh = saved_use;
  // A marked add takes the state from its record's role byte.
  rq.set_op(IFOP_ADD);
  objs[AE_IFF_OBJ_ACTIVE] = {AE_IFF_OBJ_KIND, AE_IFF_OBJ_ACTIVE, 1};
  (void)member("ge-0/0/2", "ae0.0", 3, 1, 2);
  EXPECT_EQ(ae->ae_lp_state, LINK_PROT_STATE_BACKUP_ACTIVE);
}

TEST_F(ether_ae_member, FilterCopiesRollBackOnAFailedEntry) {
  ifd_t *d = bundle("ae0", 780);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 1);
  ifd_t *m = a->ifl_dev;
  // The bundle's list: broadcast, the slow-protocols address every bundle
  // takes, two slotted entries, one without a slot, a further device
  // address and a source-address entry. Only the four plain entries are the
  // members' to take, whatever slots the others hold.
  void *list = aeifd_of(d)->ae_mfilter;
  struct entry {
    uint8_t mac[6];
    int kinds;
    int16_t index;
    bool copied;
  };
  const entry entries[] = {{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, 0, false},
                           {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x02}, 0, 3, true},
                           {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0, 4, true},
                           {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x02}, 0, 5, true},
                           {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x03}, 0, -1, true},
                           {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x01}, I802FF_DEVICE, 6, false},
                           {{0x02, 0x00, 0x00, 0x00, 0x0a, 0x02}, I802FF_SA, 7, false}};
  bool added[std::size(entries)] = {};
  int16_t before[std::size(entries)] = {};
  for (size_t i = 0; i < std::size(entries); i++) {
    const entry &e = entries[i];
    if (i802_filter_lookup(list, 48, e.mac) == nullptr) {
      added[i] = true;
      bool changed = false;
      void *fresh = nullptr;
      ASSERT_EQ(i802_filter_add(list, 48, e.mac, e.kinds, 1, &changed, &fresh, nullptr), 0);
    }
    struct i802_filter *f = i802_filter_lookup(list, 48, e.mac);
    ASSERT_NE(f, nullptr);
    before[i] = f->if8_index;
    f->if8_index = e.index;
  }
  // The bundle's own address, given a slot too.
  struct i802_filter *own_entry = nullptr;
  (void)i802_filter_walk(list, [](void *arg, struct i802_filter *f) {
    static const uint8_t extra[6] = {0x02, 0x00, 0x00, 0x00, 0x0a, 0x01};
    if ((f->if8_flags & I802FF_DEVICE) && memcmp(f->if8_addr, extra, 6) != 0)
      *static_cast<struct i802_filter **>(arg) = f;
    return 0;
  }, &own_entry);
  ASSERT_NE(own_entry, nullptr);
  const int16_t own_before = own_entry->if8_index;
  own_entry->if8_index = 8;

  // The slow-protocols entry the member holds since it joined; the other
  // plain entries come and go with the copies.
  static const uint8_t kSlow[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
  auto fresh = [](const entry &e) { return e.copied && memcmp(e.mac, kSlow, 6) != 0; };
  aetest::ether_port *port = aetest::ether_ports::of(m);
  auto calls = [port](int op) {
    int n = 0;
    for (const auto &c : port->calls) n += c.op == op;
    return n;
  };
  port->calls.clear();
  EXPECT_EQ(ae_cifd_filters(d, m, 1), 0);
  EXPECT_EQ(calls(IFOP_ADD), 3) << "the new plain entries only";
  for (const entry &e : entries)
    if (e.kinds != 0 || e.copied) EXPECT_EQ(aetest::ether_ports::has(m, e.mac), e.copied) << int(e.mac[5]);
  EXPECT_FALSE(aetest::ether_ports::has(m, own_entry->if8_addr)) << "the bundle's own address stays its own";
  port->calls.clear();
  EXPECT_EQ(ae_cifd_filters(d, m, 3), 0);
  EXPECT_EQ(calls(IFOP_DELETE), 3) << "the plain entries only";
  for (const entry &e : entries)
    if (fresh(e)) EXPECT_FALSE(aetest::ether_ports::has(m, e.mac)) << int(e.mac[5]);
  EXPECT_TRUE(aetest::ether_ports::has(m, kSlow)) << "held since the join";

  // The member refuses one of its adds: nothing the pass added is left on
  // it and the error comes back; those added leave in the order they came.
  for (int after : {0, 1, 2}) {
    port->calls.clear();
    port->refuse_after = after;
    port->refuse_error = ENOSPC;
    EXPECT_EQ(ae_cifd_filters(d, m, 1), ENOSPC) << after;
    port->refuse_after = -1;
    for (const entry &e : entries)
      if (fresh(e)) EXPECT_FALSE(aetest::ether_ports::has(m, e.mac)) << after << " " << int(e.mac[5]);
    EXPECT_EQ(calls(IFOP_DELETE), after) << "the added ones leave again";
    if (after >= 1) {
      EXPECT_EQ(port->calls[static_cast<size_t>(after) + 1].mac, port->calls[0].mac)
          << "the one added first leaves first";
    }
  }
  own_entry->if8_index = own_before;
  for (size_t i = 0; i < std::size(entries); i++)
    if (const entry &e = entries[i]; !added[i]) {
      i802_filter_lookup(list, 48, e.mac)->if8_index = before[i];
    } else {
      bool changed = false;
      uint32_t slot = 0;
      void *state = nullptr;
      EXPECT_EQ(i802_filter_remove(list, 48, e.mac, e.kinds, &changed, &slot, &state), 0);
    }
}

}  // namespace
}  // namespace tnpt

namespace tnpt {
namespace {

// ---- what tshark reads of the kernel's PDUs ----

using lacp_tshark = Lacp;

// The frames as a capture file, one record each.
std::string write_pcap(const std::vector<frame> &frames) {
  const std::string path = "/tmp/halvern_lacp_" + std::to_string(getpid()) + ".pcap";
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  fwrite(head, sizeof head, 1, f);
  uint32_t t = 1;
  for (const frame &b : frames) {
    const uint32_t rec[4] = {t++, 0, static_cast<uint32_t>(b.size()), static_cast<uint32_t>(b.size())};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(b.data(), b.size(), 1, f);
  }
  fclose(f);
  return path;
}

// One line of fields per frame, split at commas.
std::vector<std::vector<std::string>> tshark_fields(const std::string &pcap, const std::vector<std::string> &fields) {
  std::string cmd = "tshark -r " + pcap + " -T fields -E separator=, -E occurrence=f";
  for (const std::string &f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return rows;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::vector<std::string> row;
    std::string cur;
    for (const char *c = line; *c != '\0' && *c != '\n'; c++) {
      if (*c == ',') {
        row.push_back(cur);
        cur.clear();
      } else {
        cur += *c;
      }
    }
    row.push_back(cur);
    rows.push_back(row);
  }
  pclose(p);
  return rows;
}

long number(const std::string &s) { return strtol(s.c_str(), nullptr, 0); }

TEST_F(lacp_tshark, DecodesTheKernelsLacpdusAndMarkerAnswers) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  bundle("ae0", 790);
  bundle("ae1", 791);
  ifl_t *a = member("ge-0/0/0", "ae0.0", 1, 10), *c = member("ge-1/0/0", "ae1.0", 9, 20);
  wire(a, c);
  run(5000);
  ASSERT_TRUE(collecting(a));
  delivered_.clear();
  run(1100);
  std::vector<frame> frames;
  for (const sent_frame &s : delivered_)
    if (s.ifd == a->ifl_dev) frames.push_back(s.bytes);
  ASSERT_FALSE(frames.empty());
  frames.resize(1);
  out_frames.clear();
  receive(a, marker(1));
  ASSERT_EQ(out_frames.size(), 1u);
  frames.push_back(out_frames.front().bytes);
  const std::string pcap = write_pcap(frames);
  ASSERT_FALSE(pcap.empty());
  const auto rows = tshark_fields(pcap, {"slow.subtype", "lacp.actor.sys_priority", "lacp.actor.sysid", "lacp.actor.key",
                                         "lacp.actor.port", "lacp.actor.state", "lacp.partner.sysid", "lacp.partner.key",
                                         "lacp.partner.port", "lacp.partner.state", "marker.tlvType", "eth.src"});
  unlink(pcap.c_str());
  ASSERT_EQ(rows.size(), 2u);
  const auto &pdu = rows[0];
  ASSERT_EQ(pdu.size(), 12u);
  const struct lacp_port &p = state(a);
  EXPECT_EQ(number(pdu[0]), 1);
  EXPECT_EQ(number(pdu[1]), 0x7F);
  EXPECT_EQ(pdu[2], "02:00:00:00:00:01");
  EXPECT_EQ(number(pdu[3]), 10);
  EXPECT_EQ(number(pdu[4]), 1);
  EXPECT_EQ(number(pdu[5]), p.actor_oper_state) << "the port's own state";
  EXPECT_EQ(pdu[6], "02:00:00:00:00:01") << "one system";
  EXPECT_EQ(number(pdu[7]), p.partner.key);
  EXPECT_EQ(number(pdu[8]), 9);
  EXPECT_EQ(number(pdu[9]), p.partner.state) << "the partner as the port records it";
  const auto &answer = rows[1];
  ASSERT_EQ(answer.size(), 12u);
  EXPECT_EQ(number(answer[0]), 2);
  EXPECT_EQ(number(answer[10]), 2) << "a marker response";
  EXPECT_EQ(answer[11], "00:11:22:33:44:00") << "from the member's own address";
}

}  // namespace
}  // namespace tnpt
