// Two Cisco HDLC units facing each other across a serial line of the
// engine test peer: each unit's device sends through one test peer (its
// frames as TTP link-layer output), the peers' serial wire carries them,
// and the far peer hands them to the other unit as TTP link-layer input.
// Both ends run their keepalives on the test clock; when one end's line
// goes silent the other declares its link down at the fourth missed
// interval. The line's capture is decoded by tshark.

#include <gtest/gtest.h>
#include <unistd.h>

#include "in_wan_fixture.h"
#include "net/if_spppsubr.h"
#include "peer/serial_wire.h"
#include "peer/tnp_peer.h"
#include "sys/callout.h"
#include "sys/kernel.h"

// The test clock of the sppp cases (sppp_test.cc): on or off, and run on
// by some seconds, firing the keepalive timeout on its way.
extern "C" void sppp_test_clock_on(bool on);
extern "C" void sppp_test_clock_run(double seconds);

namespace {

constexpr uint32_t kKernel = 0x01000004;

// One end: a device whose output goes to its engine stand-in, and the
// engine's packets for the kernel turned into device input.
struct end_point {
  pseudo::test_dev *dev = nullptr;
  ifl_t *unit = nullptr;
  tnp_peer::peer *engine = nullptr;
  uint32_t engine_addr = 0;
};
end_point *ends[2];

int to_engine(ifd_t *ifd, struct mbuf *m) {
  end_point *e = ends[0] != nullptr && &ends[0]->dev->ifd == ifd ? ends[0] : ends[1];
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

// What an engine sends the kernel: link-layer input for a unit.
void from_engine(const tnp_peer::bytes &w) {
  auto f = tnp_peer::decode_frame(w.data(), w.size());
  if (!f) return;
  auto t = tnp_peer::decode_tnp(f->data.data(), f->data.size());
  if (!t || t->proto != tnp_peer::ttp) return;
  auto h = tnp_peer::decode_ttp(t->payload, false);
  if (!h || h->type != 1) return;
  ifl_t *l = ifl_lookup_index(h->ifl);
  if (l == nullptr) return;
  const size_t n = t->payload.size() - tnp_peer::ttp_header_len;
  ciscohdlc_input(l->ifl_dev, m_devget(t->payload.data() + tnp_peer::ttp_header_len, static_cast<int>(n), 0, 0,
                                       nullptr));
  sppp_softintr(nullptr);
}

class sppp_line : public wan::fixture {
 protected:
  void SetUp() override {
    wan::fixture::SetUp();
    sppp_init(nullptr);
    sppp_test_clock_on(true);
    for (int i = 0; i < 2; i++) {
      end_point &e = e_[i];
      e.dev = device(unique(i == 0 ? "se-20/0/0" : "se-21/0/0"), 1500);
      e.dev->ifd.ifd_media.ifd_link = SPPP_LINK_CISCO;
      e.dev->ifd.ifd_ops.output = to_engine;
      e.engine_addr = 0x10u + static_cast<uint32_t>(i);
      tnp_peer::config c;
      c.addr = e.engine_addr;
      c.mac[5] = static_cast<uint8_t>(0x10 + i);
      c.hello = false;
      engines_[i] = std::make_unique<tnp_peer::peer>(c, from_engine);
      e.engine = engines_[i].get();
      ends[i] = &e;
    }
    iflconfig_req r{};
    for (end_point &e : e_) ASSERT_EQ(sppp_iflconfig(&e.dev->ifd, nullptr, IFOP_ADD, &r, &e.unit), 0);
    // The line: each engine's wire knows its own port and unit and hands
    // what comes off its port to the other end.
    for (int i = 0; i < 2; i++) {
      tnp_peer::line_config lc{.dev_index = e_[i].dev->ifd.ifd_index, .unit_index = e_[i].unit->ifl_index,
                               .kernel = kKernel};
      wires_[i] = std::make_unique<tnp_peer::serial_wire>(*engines_[i], lc, [this, i](const tnp_peer::bytes &f) {
        wires_[1 - i]->from_line(f.data(), f.size());
      });
    }
  }
  void TearDown() override {
    for (end_point &e : e_) {
      iflconfig_req r{};
      ifl_t *out = nullptr;
      if (e.unit != nullptr) EXPECT_EQ(sppp_iflconfig(&e.dev->ifd, e.unit, IFOP_DELETE, &r, &out), 0);
    }
    wires_[0].reset();
    wires_[1].reset();
    ends[0] = ends[1] = nullptr;
    sppp_test_clock_on(false);
    wan::fixture::TearDown();
  }
  end_point e_[2];
  std::unique_ptr<tnp_peer::peer> engines_[2];
  std::unique_ptr<tnp_peer::serial_wire> wires_[2];
};

TEST_F(sppp_line, KeepalivesKeepBothEndsUpAndASilentEndIsDownAtTheFourthInterval) {
  char cap[] = "/tmp/sppp_line_XXXXXX";
  int fd = mkstemp(cap);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(wires_[0]->capture(cap, tnp_peer::linktype_cisco_hdlc));
  sppp_test_clock_run(120);
  for (end_point &e : e_) {
    EXPECT_FALSE(e.dev->ifd.ifd_status & SPPP_LINKDOWN) << e.dev->ifd.ifd_name;
    EXPECT_GT(ppp_ifl_of(e.unit)->pp_ka_rcvd, 8u);
    EXPECT_EQ(ppp_ifl_of(e.unit)->pp_mismatch, 0) << "each end reflects the other's recent number";
  }
  EXPECT_GT(wires_[0]->stats().to_line, 8u);
  EXPECT_GT(wires_[0]->stats().from_line, 8u);
  // One end stops just after the other heard from it: nothing leaves its
  // port any more.
  const uint32_t heard = ppp_ifl_of(e_[0].unit)->pp_ka_rcvd;
  while (ppp_ifl_of(e_[0].unit)->pp_ka_rcvd == heard) sppp_test_clock_run(0.1);
  wires_[1]->settings().down = true;
  const std::string warning = std::string(e_[0].dev->ifd.ifd_name) + ".0 down: no keepalive.\n";
  const uint32_t sent_before = ppp_ifl_of(e_[0].unit)->pp_ka_sent;
  while (!(e_[0].dev->ifd.ifd_status & SPPP_LINKDOWN)) {
    sppp_test_clock_run(0.5);
    ASSERT_LT(ppp_ifl_of(e_[0].unit)->pp_ka_sent - sent_before, 10u);
  }
  EXPECT_EQ(ppp_ifl_of(e_[0].unit)->pp_ka_sent - sent_before, 4u) << "down at the fourth missed interval";
  EXPECT_EQ(count_logged(warning), 1);
  wires_[0]->stop_capture();
  if (!wan::have_tshark()) {
    unlink(cap);
    GTEST_SKIP() << "tshark is not installed: the line's capture is not decoded";
  }
  const std::string fields =
      ipt::tshark_fields(cap, "", "-e chdlc.address -e chdlc.protocol -e slarp.ptype");
  std::string expert;
  if (FILE *p = popen((std::string("tshark -q -z expert,warn -r ") + cap + " 2>/dev/null").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p) != nullptr) expert += line;
    pclose(p);
  }
  unlink(cap);
  size_t lines = 0;
  for (size_t at = 0; (at = fields.find('\n', at)) != std::string::npos; at++) lines++;
  EXPECT_GT(lines, 16u);
  EXPECT_EQ(fields.find("0x8f\t0x8035\t2\n"), 0u) << fields.substr(0, 200);
  EXPECT_EQ(fields.find("(tshark failed)"), std::string::npos);
  EXPECT_EQ(expert.find_first_not_of(" \t\n"), std::string::npos) << expert;
}

}  // namespace
