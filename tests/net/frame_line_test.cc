// Two frame-relay devices facing each other across a serial line of the
// engine test peer: each device sends through its own peer (frames as TTP
// link-layer output), the peers' serial wire carries them, and the far
// peer hands them to the other device as link-layer input. Units come from
// unit requests; the LMI runs as DTE against DCE and with both ends
// bidirectional, and the line's capture is decoded by tshark.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_fr.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "peer/serial_wire.h"
#include "peer/tnp_peer.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern uint32_t frame_unit_address;

namespace frtest {
uint32_t word(const std::vector<uint8_t> &o);
std::vector<uint8_t> two(uint32_t dlci);
std::vector<uint8_t> lladdr(const std::vector<uint8_t> &dlci, int alen, std::vector<uint8_t> opts);

namespace {

constexpr uint32_t kKernel = 0x01000004;
constexpr uint32_t kLinktypeFrameRelay = 107;

struct end_point {
  ifd_t *dev = nullptr;
  std::unique_ptr<tnp_peer::peer> engine;
  uint32_t engine_addr = 0;
};
end_point *ends[2];

int to_engine(ifd_t *ifd, struct mbuf *m) {
  end_point *e = ends[0] != nullptr && ends[0]->dev == ifd ? ends[0] : ends[1];
  tnp_peer::bytes f(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, f.data());
  m_freem(m);
  tnp_peer::tnp_packet p;
  p.version = 3;
  p.proto = tnp_peer::ttp;
  p.dst = e->engine_addr;
  p.src = kKernel;
  p.payload = tnp_peer::encode_ttp({.type = 2, .ifl = ifd->ifd_index}, f, true);
  tnp_peer::frame fr;
  fr.dst = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  fr.data = tnp_peer::encode_tnp(p);
  tnp_peer::bytes w = tnp_peer::encode_frame(fr);
  e->engine->receive(w.data(), w.size(), 0);
  return 0;
}

// What an engine sends the kernel: link-layer input of its port, which
// the wire addresses by the port's device index.
void from_engine(const tnp_peer::bytes &w) {
  auto f = tnp_peer::decode_frame(w.data(), w.size());
  if (!f) return;
  auto t = tnp_peer::decode_tnp(f->data.data(), f->data.size());
  if (!t || t->proto != tnp_peer::ttp) return;
  auto h = tnp_peer::decode_ttp(t->payload, false);
  if (!h || h->type != 1) return;
  for (end_point *e : ends)
    if (e != nullptr && e->dev->ifd_index == h->ifl) {
      const size_t n = t->payload.size() - tnp_peer::ttp_header_len;
      (void)fr_input(e->dev, m_devget(t->payload.data() + tnp_peer::ttp_header_len, static_cast<int>(n), 0, 0,
                                      nullptr));
    }
}

struct line_case {
  const char *name;
  uint16_t options[2];  // ifd_options of each end
};

class FrameLine : public ::testing::TestWithParam<line_case> {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    kmem::log().clear();
    fr_lmi_q_init();
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    for (int i = 0; i < 2; i++) {
      end_point &e = e_[i];
      e.dev = h_.device(i == 0 ? "so-1/0/0" : "so-1/0/1", static_cast<uint16_t>(21 + i));
      e.dev->ifd_mtu = 1500;
      e.dev->ifd_media.ifd_link = IFML_FRAMERELAY;
      e.dev->ifd_ops.output = to_engine;
      e.dev->ifd_options = GetParam().options[i];
      ASSERT_EQ(fr_enable_ka_for_ifd(e.dev), 0);
      fr_ka_config(e.dev, nullptr, nullptr);
      e.engine_addr = 0x10u + static_cast<uint32_t>(i);
      tnp_peer::config c;
      c.addr = e.engine_addr;
      c.mac[5] = static_cast<uint8_t>(0x10 + i);
      c.hello = false;
      e.engine = std::make_unique<tnp_peer::peer>(c, from_engine);
      ends[i] = &e;
    }
    for (int i = 0; i < 2; i++) {
      tnp_peer::line_config lc{.dev_index = e_[i].dev->ifd_index, .unit_index = e_[i].dev->ifd_index,
                               .kernel = kKernel};
      wires_[i] = std::make_unique<tnp_peer::serial_wire>(*e_[i].engine, lc, [this, i](const tnp_peer::bytes &f) {
        wires_[1 - i]->from_line(f.data(), f.size());
      });
    }
  }
  void TearDown() override {
    for (end_point &e : e_) {
      while (ifl_t *l = ifl_findnext(e.dev, nullptr)) {
        l->ifl_iffs = nullptr;  // the fixture's families
        ASSERT_EQ(fr_iflconfig(e.dev, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
      fr_disable_ka_for_ifd(e.dev);
    }
    wires_[0].reset();
    wires_[1].reset();
    while (struct mbuf *m = ifq_dequeue(&fr_lmi_q)) m_freem(m);
    ends[0] = ends[1] = nullptr;
    frame_unit_address = 0;
  }
  // A point-to-point unit with its own DLCI.
  ifl_t *unit(int end, uint32_t sub, uint32_t dlci) {
    std::vector<uint8_t> a = lladdr(two(dlci), -1, {});
    iflconfig_req r{};
    r.ilr_subunit = sub;
    r.ilr_index = 200 + 10 * static_cast<uint32_t>(end) + sub;
    r.ilr_status = FR_IFL_P2P;
    r.ilr_addr = reinterpret_cast<struct sockaddr *>(a.data());
    ifl_t *out = nullptr;
    EXPECT_EQ(fr_iflconfig(e_[end].dev, nullptr, IFOP_ADD, &r, &out), 0);
    return out;
  }
  // One keepalive period on both ends, with what each sends carried across
  // and read.
  void tick(int n = 1) {
    for (int k = 0; k < n; k++)
      for (end_point &e : e_) {
        if (e.dev->ifd_options & FR_KA_DCE) fr_LMI_enquiry_proc(e.dev);
        if (!(e.dev->ifd_options & FR_KA_DTE_OFF)) fr_keepalive_proc(e.dev);
        while (fr_lmi_q.ifq_len > 0) fr_recv_LMI(nullptr);
      }
  }
  bool ka_down(int end) { return (e_[end].dev->ifd_status & IFDF_KA_DOWN) != 0; }
  bool active(int end, uint32_t dlci) {
    struct dlci_node *n = nullptr;
    if (fr_dlci_find(e_[end].dev, word(two(dlci)), &n) == nullptr) return false;
    return (n->dn_ifvc.ifvc_status & DLCI_ACTIVE) != 0;
  }

  iftest::hierarchy h_;
  end_point e_[2];
  std::unique_ptr<tnp_peer::serial_wire> wires_[2];
};

TEST_P(FrameLine, EndsLearnEachOthersDlcisAndFollowAPeerThatStopsAndRestarts) {
  char cap[] = "/tmp/frame_line_XXXXXX";
  const int fd = mkstemp(cap);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(wires_[0]->capture(cap, kLinktypeFrameRelay));
  // Both ends carry DLCI 100; each has one the other lacks.
  ifl_t *a100 = unit(0, 1, 100), *a300 = unit(0, 2, 300);
  ifl_t *b100 = unit(1, 1, 100), *b200 = unit(1, 2, 200);
  ASSERT_TRUE(a100 && a300 && b100 && b200);
  tick(8);  // past the first full-status poll
  for (int end : {0, 1}) {
    const bool polls = !(e_[end].dev->ifd_options & FR_KA_DTE_OFF);
    EXPECT_FALSE(ka_down(end)) << end;
    if (!polls) continue;
    const int other = 1 - end;
    EXPECT_GT(e_[end].dev->ifd_fr_state->fs_lmi[FR_LMI_FULL_RCVD], 0u) << end;
    EXPECT_TRUE(active(end, 100)) << end;
    // The DLCI the far end does not carry is reported missing.
    const uint32_t own_only = end == 0 ? 300 : 200;
    EXPECT_FALSE(active(end, own_only)) << end;
    EXPECT_TRUE(fr_ifl_is_down(end == 0 ? a300 : b200, FR_IFL_DLCI_DOWN)) << end;
    EXPECT_FALSE(fr_ifl_is_down(end == 0 ? a100 : b100, FR_IFL_DLCI_DOWN)) << end;
    (void)other;
  }
  // The DCE end deletes its DLCI 100: the polling end takes it inactive and
  // its unit down.
  ASSERT_EQ(fr_iflconfig(e_[1].dev, b100, IFOP_DELETE, nullptr, nullptr), 0);
  tick(7);
  EXPECT_FALSE(active(0, 100));
  EXPECT_TRUE(fr_ifl_is_down(a100, FR_IFL_DLCI_DOWN));
  // The far end stops: nothing leaves its port. The polling end goes
  // keepalive-down, and comes back once the far end answers again.
  wires_[1]->settings().down = true;
  tick(4);
  EXPECT_TRUE(ka_down(0));
  wires_[1]->settings().down = false;
  tick(4);
  EXPECT_FALSE(ka_down(0));
  // Inverse ARP across on DLCI 200: the far unit answers the request.
  ifl_t *a200 = unit(0, 3, 200);
  ASSERT_NE(a200, nullptr);
  frame_unit_address = htonl(0x0a000001);
  for (ifl_t *l : {a200, b200}) {
    l->ifl_status |= FR_IFL_INARP;
    (void)h_.address(h_.family(l, IF_AF_INET), nullptr);
  }
  const std::vector<uint8_t> d200 = two(200);
  fr_arp_send_request(a200, d200.data());
  EXPECT_EQ(b200->ifl_fr_arp_stats[FR_ARP_RCVD], 1u);
  EXPECT_EQ(b200->ifl_fr_arp_stats[FR_ARP_REPLIES], 1u);
  EXPECT_EQ(a200->ifl_fr_arp_stats[FR_ARP_RCVD], 1u) << "the reply came back";
  EXPECT_EQ(a200->ifl_fr_arp_stats[FR_ARP_REPLIES], 0u);
  wires_[0]->stop_capture();
  if (system("command -v tshark >/dev/null 2>&1") != 0) {
    unlink(cap);
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  auto run = [](const std::string &cmd) {
    std::string text;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, p) != nullptr) text += line;
      pclose(p);
    }
    return text;
  };
  const std::string fields =
      run(std::string("tshark -r ") + cap +
          " -T fields -E separator='|' -e fr.dlci -e q933.message_type -e q933.report_type -e q933.dlci -e arp.opcode"
          " 2>/dev/null");
  const std::string malformed = run(std::string("tshark -r ") + cap + " -Y _ws.malformed -T fields -e frame.number 2>/dev/null");
  unlink(cap);
  EXPECT_NE(fields.find("0|0x75|1|"), std::string::npos) << "a link-integrity enquiry\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("0|0x7d|0|"), std::string::npos) << "a full status\n" << fields.substr(0, 400);
  EXPECT_NE(fields.find("200||||8"), std::string::npos) << "inverse ARP request\n" << fields;
  EXPECT_NE(fields.find("200||||9"), std::string::npos) << "inverse ARP reply\n" << fields;
  EXPECT_EQ(malformed, "") << "no frame is malformed";
}

INSTANTIATE_TEST_SUITE_P(frame_line, FrameLine,
                         ::testing::Values(line_case{"DteAgainstDce", {0, FR_KA_DCE | FR_KA_DTE_OFF}},
                                           line_case{"BothBidirectional", {FR_KA_DCE, FR_KA_DCE}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace frtest
