// PPPoE discovery against Linux's pppoe-discovery over a frame port backed
// by a TAP device in a network namespace. The client's PADI crosses the
// port into the kernel's discovery channel and reaches a raw-interface
// socket of the discovery protocol, where the test's access concentrator
// reads it with its input unit and answers with a PADO sent back through
// the same socket: the client must list the concentrator by name, and
// tshark, where it is installed, decodes both frames.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "linux_peer.h"
#include "net/if_pppoe_var.h"
#include "net/if_var.h"
#include "net/raw_if.h"
#include "socket_core_support.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

// No software-interrupt threads run here: the test drains the discovery
// queue itself.
extern "C" void __wrap_netisr_schedule(int) {}

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kPort = 3;
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x83, 0x00, 0x01};
constexpr uint32_t kUnitIndex = 883;
const char kAcName[] = "halvern-ac";

int port_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(kPort, b.data(), b.size());
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put_tag(bytes &b, uint16_t type, const bytes &value) {
  put16(b, type);
  put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// The concentrator's offer for a PADI: to its sender, the Service-Name and
// Host-Uniq tags echoed, our AC-Name added.
bytes pado_for(const bytes &padi) {
  bytes out(padi.begin() + 6, padi.begin() + 12);
  out.insert(out.end(), kPortMac, kPortMac + 6);
  put16(out, PPPOE_ETHERTYPE_DISC);
  bytes tags;
  put_tag(tags, 0x0102, bytes(kAcName, kAcName + strlen(kAcName)));
  const size_t plen = be16(&padi[18]);
  for (size_t at = 20; at + 4 <= 20 + plen && at + 4 <= padi.size();) {
    const uint16_t type = be16(&padi[at]), len = be16(&padi[at + 2]);
    if (at + 4 + len > padi.size()) break;
    if (type == 0x0101 || type == 0x0103) put_tag(tags, type, bytes(padi.begin() + at + 4, padi.begin() + at + 4 + len));
    at += 4 + len;
  }
  out.push_back(0x11);
  out.push_back(0x07);  // PADO
  put16(out, 0);
  put16(out, static_cast<uint16_t>(tags.size()));
  out.insert(out.end(), tags.begin(), tags.end());
  return out;
}

// One control entry naming the output unit.
bytes unit_entry(uint32_t index) {
  bytes e(20, 0);
  const uint32_t len = 20, level = 0, type = RAW_IF_CTL_IFL;
  memcpy(&e[0], &len, 4);
  memcpy(&e[4], &level, 4);
  memcpy(&e[8], &type, 4);
  memcpy(&e[12], &index, 4);
  return e;
}

class pppoe_linux : public sockt::SocketTest {
 protected:
  pppoe_linux() : ns_("hvn83_" + std::to_string(getpid())), tap_("hvp" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"pppoe-discovery"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    sockt::SocketTest::SetUp();
    socket_up_ = true;
    static bool added;
    if (!added) net_add_domain(&rawifdomain);
    added = true;
    pppoe_init(nullptr);
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, "10.83.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    attached_ = true;
    dev_ = h_.device("ge-0/0/83", 183);
    dev_->ifd_ops.output = port_output;
    unit_ = h_.unit(dev_, 0, kUnitIndex);
    unit_->ifl_dev = dev_;
    ASSERT_EQ(socreate(AF_RAWIF, &so_, SOCK_RAW, PPPOE_RAW_PROTO, cred_, &main_.td), 0);
  }
  void TearDown() override {
    if (so_ != nullptr) EXPECT_EQ(soclose(so_), 0);
    if (attached_) board_frameport_detach(kPort);
    if (socket_up_) sockt::SocketTest::TearDown();
  }

  // Discovery frames from the port go to the kernel's discovery channel;
  // what reaches the socket is answered. Returns the PADIs answered.
  int serve(int ms, const std::string &done_file) {
    uint8_t buf[BOARD_FRAME_MAX];
    int answered = 0;
    for (int i = 0; i < ms; i++) {
      board_frameports_poll();
      while (size_t len = board_frameport_recv(kPort, buf, sizeof buf)) {
        if (len < 14 || be16(buf + 12) != PPPOE_ETHERTYPE_DISC) continue;  // Linux's own chatter
        pppoe_control_input(unit_, m_devget(buf, static_cast<int>(len), 0, kUnitIndex, nullptr));
      }
      pppoeintr(nullptr);
      while (so_->so_rcv.sb_cc != 0) {
        std::string frame;
        struct sockaddr *from = nullptr;
        struct mbuf *c = nullptr;
        int flags = 0;
        EXPECT_EQ(recv(so_, &frame, 2048, &flags, &from, &c), 0);
        kern_free(from, M_SONAME);
        const std::string control = c != nullptr ? sockt::bytes(c) : "";
        m_freem(c);
        uint32_t in_unit = 0;
        if (control.size() >= 16) memcpy(&in_unit, control.data() + 12, 4);
        EXPECT_EQ(in_unit, kUnitIndex) << "the input unit comes with the frame";
        const bytes f(frame.begin(), frame.end());
        if (f.size() < 20 || f[15] != 0x09) continue;  // only PADIs are answered
        const bytes pado = pado_for(f);
        const bytes ctl = unit_entry(kUnitIndex);
        struct mbuf *cm = sockt::chain(std::string(ctl.begin(), ctl.end()), false, MT_CONTROL);
        EXPECT_EQ(raw_if_usrreqs.pru_send(so_, 0, sockt::chain(std::string(pado.begin(), pado.end())), nullptr, cm,
                                          &main_.td),
                  0);
        answered++;
      }
      if (i % 100 == 0 && access(done_file.c_str(), F_OK) == 0) break;
      usleep(1000);
    }
    return answered;
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  bool attached_ = false, socket_up_ = false;
  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  struct socket *so_ = nullptr;
};

TEST_F(pppoe_linux, PppoeDiscoveryFindsTheConcentratorBehindTheDiscoveryChannel) {
  char out_tmpl[] = "/tmp/pppoe_discovery_XXXXXX";
  int f = mkstemp(out_tmpl);
  ASSERT_GE(f, 0);
  close(f);
  const std::string out_file = out_tmpl, done_file = out_file + ".done";
  unlink(done_file.c_str());
  const bool tshark = linuxpeer::peer::probe({"tshark"}).empty();
  if (tshark) ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  ASSERT_EQ(peer_.run(ns_, "(pppoe-discovery -I " + tap_ + " -t 3 -a 1 -S isp > " + out_file +
                               " 2>&1; echo $? > " + done_file + ") </dev/null >/dev/null 2>&1 &"),
            0);
  EXPECT_GE(serve(15000, done_file), 1) << "the PADI reached the socket";
  for (int i = 0; i < 100 && access(done_file.c_str(), F_OK) != 0; i++) usleep(50000);
  std::string out, status;
  peer_.run(ns_, "cat " + out_file, &out);
  peer_.run(ns_, "cat " + done_file, &status);
  unlink(out_file.c_str());
  unlink(done_file.c_str());
  EXPECT_EQ(status, "0\n") << out;
  EXPECT_NE(out.find(std::string("Access-Concentrator: ") + kAcName), std::string::npos) << out;
  EXPECT_NE(out.find("Service-Name: isp"), std::string::npos) << out;
  EXPECT_NE(out.find("AC-Ethernet-Address: 02:00:00:83:00:01"), std::string::npos) << out;
  if (!tshark) return;  // the client's answer above is the whole check then
  // On the wire: the PADI and the offer, the offer from the port with the
  // concentrator's name and the service echoed.
  const std::vector<std::string> seen = peer_.capture_fields(
      {"pppoe.code", "pppoe.session_id", "eth.src", "pppoed.tags.ac_name", "pppoed.tags.service_name"}, "pppoed");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 11), "0x09|0x0000") << seen[0];
  EXPECT_EQ(seen[1], std::string("0x07|0x0000|02:00:00:83:00:01|") + kAcName + "|isp");
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

}  // namespace
