// The OAM daemons' sends against the Linux side of a frame port: a
// link-fault-management information PDU and a continuity-check message go
// out through the OAM send routines of a unit whose device is the port, and
// tshark in the far end's namespace decodes them without a malformed frame
// or an expert warning.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "ifnet_fixture.h"
#include "linux_peer.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethoam.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "sys/mbuf.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kPort = 2;
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x82, 0x00, 0x01};

int port_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(kPort, b.data(), b.size());
}

bytes header(const bytes &dst, uint16_t type) {
  bytes b(dst);
  b.insert(b.end(), kPortMac, kPortMac + 6);
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.push_back(static_cast<uint8_t>(type));
  return b;
}

// An information OAMPDU with its local information TLV (active mode,
// 1500-byte PDUs), as the daemon builds it.
bytes information_pdu() {
  bytes b = header({0x01, 0x80, 0xc2, 0x00, 0x00, 0x02}, 0x8809);
  const bytes pdu = {3, 0x00, 0x50, 0x00,                                    // subtype, flags, code
                     1, 16, 1, 0x00, 0x05, 0x00, 0x01, 0x05, 0xdc, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  b.insert(b.end(), pdu.begin(), pdu.end());
  b.resize(60, 0);
  return b;
}

// A continuity-check message of MEP 101 at level 5 with a
// character-string maintenance domain and association.
bytes ccm() {
  bytes b = header({0x01, 0x80, 0xc2, 0x00, 0x00, 0x35}, 0x8902);
  bytes pdu = {0xa0, 1, 0x04, 70, 0, 0, 0, 1, 0, 101};
  bytes maid = {4, 4, 'm', 'd', 'o', 'm', 2, 4, 'm', 'a', 'i', 'd'};
  maid.resize(48, 0);
  pdu.insert(pdu.end(), maid.begin(), maid.end());
  pdu.insert(pdu.end(), 16, 0);
  pdu.push_back(0);  // end TLV
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

struct mbuf *packet(const bytes &b, uint32_t out_ifl) {
  struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
  RAW_IF_OUT_IFL(m) = out_ifl;
  return m;
}

class ether_oam_linux : public ::testing::Test {
 protected:
  ether_oam_linux() : ns_("hvn82_" + std::to_string(getpid())), tap_("hvo" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    mbuf_zones_start();
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, "10.82.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    attached_ = true;
    dev_ = h_.device("ge-0/0/82", 182);
    dev_->ifd_media.ifm_class = 3;
    dev_->ifd_ops.output = port_output;
    unit_ = h_.unit(dev_, 0, 882);
    unit_->ifl_dev = dev_;
  }
  void TearDown() override {
    if (attached_) board_frameport_detach(kPort);
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  bool attached_ = false;
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
};

TEST_F(ether_oam_linux, TsharkDecodesTheOamPdusTheKernelSends) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  EXPECT_EQ(ethoam_lfm_proto_output(packet(information_pdu(), unit_->ifl_index), nullptr), 0);
  EXPECT_EQ(ethoam_cfm_proto_output(packet(ccm(), unit_->ifl_index), nullptr), 0);
  std::vector<std::string> lfm = peer_.capture_fields(
      {"eth.dst", "eth.src", "slow.subtype", "oampdu.code", "oampdu.info.type", "oampdu.info.oampduConfig"},
      "oampdu");
  std::vector<std::string> cfm = peer_.capture_fields(
      {"eth.dst", "cfm.md.level", "cfm.opcode", "cfm.ccm.ma.ep.id", "cfm.maid.md.name.string",
       "cfm.maid.ma.name.string"},
      "cfm");
  EXPECT_EQ(lfm, std::vector<std::string>{"01:80:c2:00:00:02|02:00:00:82:00:01|0x03|0x00|0x01|1500"});
  EXPECT_EQ(cfm, std::vector<std::string>{"01:80:c2:00:00:35|5|1|101|mdom|maid"});
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

}  // namespace
