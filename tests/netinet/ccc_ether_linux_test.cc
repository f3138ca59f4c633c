// The cross-connect over Ethernet frame ports backed by TAP devices in two
// network namespaces: a frame a packet socket sends in namespace A into a
// cross-connect unit leaves the cross-connected unit into namespace B
// byte for byte; a translational family learns the Linux end's MAC from
// its ARP reply, and arping from Linux to the family's local address gets
// the device's MAC.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "linux_peer.h"
#include "net/if_dl.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netccc/ccc.h"
#include "netccc/tcc_ether.h"
#include "nettag/tag_var.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace ccc_linux {

using bytes = std::vector<uint8_t>;

constexpr int kPortA = 2, kPortB = 3;
constexpr uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x84, 0x00, 0x01}, kMacB[6] = {0x02, 0x00, 0x00, 0x84, 0x00, 0x02};

std::string hex(const bytes &b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

int out_a(ifd_t *, struct mbuf *m);
int out_b(ifd_t *, struct mbuf *m);
int send_port(int port, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(port, b.data(), b.size());
}
int out_a(ifd_t *, struct mbuf *m) { return send_port(kPortA, m); }
int out_b(ifd_t *, struct mbuf *m) { return send_port(kPortB, m); }

struct port {
  int num;
  std::string ns, tap;
  bool attached = false;
  struct ether_ifd dev{};
  ifl_t unit{};
  iff_t *iff = nullptr;
};

class ccc_ether_linux : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "python3", "arping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_start();
    if (lr_get_default_rtb(0, AF_TAG) == nullptr) tag_init();
    const std::string id = std::to_string(getpid());
    a_.num = kPortA;
    a_.ns = "hvn84a_" + id;
    a_.tap = "hva" + id;
    b_.num = kPortB;
    b_.ns = "hvn84b_" + id;
    b_.tap = "hvb" + id;
    open_port(a_, "10.84.0.2/24", kMacA, out_a, 884);
    if (HasFatalFailure() || IsSkipped()) return;
    open_port(b_, "10.84.1.2/24", kMacB, out_b, 885);
  }
  void open_port(port &p, const std::string &cidr, const uint8_t *mac, int (*out)(ifd_t *, struct mbuf *),
                 uint32_t index) {
    int fd = -1;
    std::string e = peer_.add_tap(p.ns, p.tap, cidr, 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(p.num, fd, mac, 10 + p.num));
    p.attached = true;
    ifd_t *ifd = &p.dev.ed_ifd;
    snprintf(ifd->ifd_name, IFD_NAMELEN, "ge-0/0/%u", index);
    ifd->ifd_index = static_cast<uint16_t>(index - 700);
    ifd->ifd_mtu = 1514;
    ifd->ifd_l2hdr_len = 14;
    ifd->ifd_ops.output = out;
    p.dev.ed_hwaddr[0] = SDL_DATA + 6;
    p.dev.ed_hwaddr[1] = 18;
    p.dev.ed_hwaddr[SDL_ALEN] = 6;
    memcpy(p.dev.ed_hwaddr + SDL_DATA, mac, 6);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(p.dev.ed_hwaddr);
    ASSERT_EQ(ift_insert(&ifdevtable, ifd, ifd->ifd_index), 0);
    ifd_add(ifd);
    p.unit.ifl_index = index;
    p.unit.ifl_dev = ifd;
    ifl_add(ifd, &p.unit);
    ASSERT_EQ(itable32_insert(iftable[0], &p.unit, &p.unit.ifl_index), 0);
  }
  void TearDown() override {
    for (rtentry_t *rt : routes_) rt_delete(lr_get_default_rtb(0, AF_TAG), rt);
    for (port *p : {&b_, &a_}) {
      if (p->iff != nullptr) {
        iff_t *out = nullptr;
        if (p->iff->iff_af == TCC_AF) EXPECT_EQ(tcc_ether_iffconfig(&p->unit, p->iff, IFOP_DELETE, nullptr, &out, nullptr), 0);
        else EXPECT_EQ(ccc_ether_iffconfig(&p->unit, p->iff, IFOP_DELETE, nullptr, &out, nullptr), 0);
      }
      if (p->unit.ifl_dev != nullptr) {
        itable32_remove(iftable[0], &p->unit.ifl_index);
        ifl_remove(&p->unit);
        ifd_remove(&p->dev.ed_ifd);
        ift_remove(&ifdevtable, p->dev.ed_ifd.ifd_index);
      }
      if (p->attached) board_frameport_detach(p->num);
    }
  }
  iff_t *family(port &p, uint8_t encap, uint8_t af, const bytes &rec = {}) {
    p.unit.ifl_encap = encap;
    iffconfig_req r{};
    r.ifr_af = af;
    bytes copy = rec;
    r.ifr_addr = copy.empty() ? nullptr : reinterpret_cast<struct sockaddr *>(copy.data());
    int e = af == TCC_AF ? tcc_ether_iffconfig(&p.unit, nullptr, IFOP_ADD, &r, &p.iff, nullptr)
                         : ccc_ether_iffconfig(&p.unit, nullptr, IFOP_ADD, &r, &p.iff, nullptr);
    EXPECT_EQ(e, 0);
    return p.iff;
  }
  // Frames of the port from Linux's end (its other traffic too), handed to
  // Ethernet input, until one of Ethernet type `type` was or about `ms`
  // milliseconds passed; whether it was.
  bool receive(port &p, uint16_t type, int ms, const uint8_t *from) {
    uint8_t buf[BOARD_FRAME_MAX];
    bool seen = false;
    for (int i = 0; i < ms && !seen; i++) {
      board_frameports_poll();
      while (size_t len = board_frameport_recv(p.num, buf, sizeof buf)) {
        if (len < 14 || memcmp(buf + 6, from, 6) != 0) continue;
        seen |= (buf[12] << 8 | buf[13]) == type;
        (void)ether_input(&p.dev.ed_ifd, m_devget(buf, static_cast<int>(len), 0, 0, nullptr));
      }
      usleep(1000);
    }
    return seen;
  }
  bytes tap_mac(const port &p) {
    std::string out;
    EXPECT_EQ(peer_.run(p.ns, "cat /sys/class/net/" + p.tap + "/address", &out), 0);
    bytes m;
    for (size_t i = 0; i + 1 < out.size() && m.size() < 6; i += 3) m.push_back(static_cast<uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
    return m;
  }

  linuxpeer::peer peer_;
  port a_, b_;
  std::vector<rtentry_t *> routes_;
};

TEST_F(ccc_ether_linux, FramesIntoACrossConnectUnitLeaveTheOtherUnitByteForByte) {
  iff_t *fa = family(a_, ETHER_ENCAP_CCC, CCC_AF), *fb = family(b_, ETHER_ENCAP_CCC, CCC_AF);
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  rnh_t *to_b = nullptr;
  ASSERT_EQ(fb->iff_procs->nhrequest(nullptr, fb, RNH_UNICAST, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &to_b), 0);
  const uint16_t k = ccc_key(a_.unit.ifl_index);
  uint8_t key[8] = {static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
  rtentry_t *rt = rt_add(lr_get_default_rtb(0, AF_TAG), CCC_KEY_PLEN, key, 0, RTT_USER, 0, 0, to_b, nullptr);
  ASSERT_NE(rt, nullptr);
  routes_.push_back(rt);

  const bytes sender = tap_mac(a_);
  ASSERT_EQ(sender.size(), 6u);
  bytes frame = {0x02, 0x00, 0x00, 0x84, 0x77, 0x01};
  frame.insert(frame.end(), sender.begin(), sender.end());
  frame.insert(frame.end(), {0x88, 0xb5});
  for (int i = 0; i < 64; i++) frame.push_back(static_cast<uint8_t>(i * 7));
  ASSERT_EQ(peer_.capture_start(b_.ns, b_.tap), "");
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       a_.tap + "',0))\ns.send(binascii.unhexlify('" + hex(frame) + "'))\n";
  std::string out;
  ASSERT_EQ(peer_.run(a_.ns, "python3 -c \"" + script + "\"", &out), 0) << out;
  ASSERT_TRUE(receive(a_, 0x88b5, 5000, sender.data()));
  std::vector<std::string> got = peer_.capture_fields({"frame.len", "eth.dst", "eth.src", "eth.type", "data.data"},
                                                      "eth.type == 0x88b5");
  ASSERT_EQ(got.size(), 1u);
  char src[18];
  snprintf(src, sizeof src, "%02x:%02x:%02x:%02x:%02x:%02x", sender[0], sender[1], sender[2], sender[3], sender[4],
           sender[5]);
  EXPECT_EQ(got[0], "78|02:00:00:84:77:01|" + std::string(src) + "|0x88b5|" +
                        hex(bytes(frame.begin() + 14, frame.end())));
}

TEST_F(ccc_ether_linux, TranslationalFamilyLearnsTheLinuxMacAndAnswersArping) {
  const uint32_t local = 0x0a540001, remote = 0x0a540002;  // 10.84.0.1, Linux 10.84.0.2
  bytes rec(CCC_ADDR_LEN, 0);
  rec[0] = CCC_ADDR_LEN;
  memcpy(rec.data() + 12, &remote, 4);
  memcpy(rec.data() + 16, &local, 4);
  iff_t *f = family(a_, ETHER_ENCAP_TCC_PORT, TCC_AF, rec);
  ASSERT_NE(f, nullptr);
  auto *te = reinterpret_cast<tcc_ether_iff *>(f);
  const bytes linux_mac = tap_mac(a_);
  // The request of the timer's first run; Linux answers it.
  time_uptime += TCC_ARP_TIMEOUT;
  tcc_ether_arp_do_timeout(nullptr);
  ASSERT_TRUE(receive(a_, 0x0806, 5000, linux_mac.data()));
  EXPECT_EQ(te->te_resolved, 1);
  EXPECT_EQ(bytes(te->te_mac, te->te_mac + 6), linux_mac);
  EXPECT_EQ(tcc_ether_arp_nexttime, 0u);

  // arping from Linux to the local address gets the device's MAC.
  std::string out;
  ASSERT_EQ(peer_.run(a_.ns, "(arping -c 1 -w 5 -I " + a_.tap + " 10.84.0.1 > /tmp/hv_arping_" + a_.tap +
                                 " 2>&1 &)",
                      &out),
            0)
      << out;
  EXPECT_TRUE(receive(a_, 0x0806, 5000, linux_mac.data()));
  std::string said;
  for (int i = 0; i < 50; i++) {
    (void)peer_.run(a_.ns, "cat /tmp/hv_arping_" + a_.tap, &said);
    if (said.find("eceived 1") != std::string::npos || said.find("1 packets received") != std::string::npos) break;
    usleep(100000);
  }
  (void)peer_.run(a_.ns, "rm -f /tmp/hv_arping_" + a_.tap);
  EXPECT_NE(said.find("02:00:00:84:00:01"), std::string::npos) << said;
}

}  // namespace ccc_linux
