// Tagged Ethernet against the Linux stack over a frame port backed by a TAP
// device in a network namespace. Linux here has no 802.1Q, so a packet
// socket in the namespace sends the tagged frames, and tshark decodes the
// tags the kernel writes, priorities included. Ethernet input sorts what
// arrives into its unit, its queue or the no-unit count.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "linux_peer.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_vlan.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

// Builds a device with one unit on VLAN 100 for each test, registers it in the kernel's global
// tables and exchanges real frames with a Linux peer. One test pushes tagged frames out of the
// port and compares what a capture saw. The other injects raw frames from Linux, pulls them
// through receive() into ether_input and checks where each landed: the received-IP list declared
// here, the two LLC queues or the device's no-unit counter. Those tables, queues and the list
// outlive a test, so TearDown must undo what SetUp registered.
extern std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &ether_test_ip_received();

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kPort = 2;
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x82, 0x00, 0x01};
constexpr uint8_t kLinuxMac[6] = {0x02, 0x00, 0x00, 0x82, 0x00, 0x02};
constexpr uint8_t kSenderMac[6] = {0x02, 0x00, 0x00, 0x82, 0x0e, 0x01};  // the packet socket's frames

std::string hex(const bytes &b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// A 28-byte IPv4 packet: a 20-byte header and 8 zero bytes where a UDP header would stand. The
// header checksum stays zero. tos is the one field that varies, because the priority test derives
// its expected tag from it.
bytes ipv4(uint8_t tos) {
  bytes p(28, 0);
  const uint8_t head[20] = {0x45, tos, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 82, 0, 1, 10, 82, 0, 2};
  memcpy(p.data(), head, sizeof head);
  return p;
}

class ether_vlan_linux : public ::testing::Test {
 protected:
  // The process id in both names keeps test processes running at the same time from colliding over
  // a namespace or TAP device.
  ether_vlan_linux() : ns_("hvn82_" + std::to_string(getpid())), tap_("hvv" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "python3"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_start();
    int fd = -1;
    std::string e = peer_.add_tap(ns_, tap_, "10.82.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    // TearDown also runs after a skipped or failed SetUp, so this records that there is a port to
    // detach.
    attached_ = true;
    ifd_t *ifd = &dev_.ed_ifd;
    snprintf(ifd->ifd_name, IFD_NAMELEN, "ge-0/0/82");
    ifd->ifd_index = 182;
    ifd->ifd_l2hdr_len = ETHER_VLAN_HDR_LEN;
    memcpy(dev_.ed_hwaddr + 12, kPortMac, 6);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(dev_.ed_hwaddr);
    ASSERT_EQ(ift_insert(&ifdevtable, ifd, ifd->ifd_index), 0);
    ifd_add(ifd);
    unit_.ifl_subunit = 100;
    unit_.ifl_index = 882;
    unit_.ifl_dev = ifd;
    unit_.ifl_encap = 13;
    ifl_add(ifd, &unit_);
    ASSERT_EQ(itable32_insert(iftable[0], &unit_, &unit_.ifl_index), 0);
    // The tables keep pointers to these families, so they live in a deque: emplace_back there
    // leaves earlier elements in place, where a growing vector could move them.
    for (unsigned af : {AF_INET, AF_ISO}) {
      iff_t &f = fams_.emplace_back();
      f.iff_af = static_cast<uint8_t>(af);
      f.iff_ifl = &unit_;
      if (iftable[af] == nullptr) iftable[af] = itable32_create(0, 0);
      ASSERT_EQ(itable32_insert(iftable[af], &f, &unit_.ifl_index), 0);
    }
    // A VLAN tree of one node, whose left and right links lead back to itself. The key holds the
    // outer VLAN id, 100, in the low 16 bits and the no-inner-tag marker above it.
    node_.vn_bit = VLAN_BIT_NONE;
    node_.vn_left = node_.vn_right = &node_;
    node_.vn_vid = ETHER_VLAN_NOINNER << 16 | 100;
    node_.vn_ifl = &unit_;
    node_.vn_rec = {ETHERTYPE_VLAN, 1, 100, 0, 0};
    ifd->ifd_vlan_tree = &node_;
    for (struct ifqueue *q : {&sna_intrq, &esisintrq}) {
      // The queues are globals, so a second test in the same process finds the mutex already
      // initialized and must not initialize it again.
      if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "vlan linux test", nullptr, MTX_DEF);
      q->ifq_maxlen = 1 << 20;
      q->ifq_maxpkts = 100;
    }
    ether_test_ip_received().clear();
  }
  void TearDown() override {
    // ifl_dev is still null if SetUp skipped before registering anything, and then there is
    // nothing to remove.
    if (unit_.ifl_dev != nullptr) {
      for (unsigned af : {AF_INET, AF_ISO}) itable32_remove(iftable[af], &unit_.ifl_index);
      itable32_remove(iftable[0], &unit_.ifl_index);
      ifl_remove(&unit_);
      ifd_remove(&dev_.ed_ifd);
      ift_remove(&ifdevtable, dev_.ed_ifd.ifd_index);
    }
    if (attached_) board_frameport_detach(kPort);
    for (struct ifqueue *q : {&sna_intrq, &esisintrq})
      while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
  }
  // Frames from the packet socket's address, handed to Ethernet input,
  // until `n` arrived or about `ms` milliseconds passed.
  unsigned receive(unsigned n, int ms) {
    uint8_t buf[BOARD_FRAME_MAX];
    unsigned got = 0;
    // Each pass sleeps about a millisecond, so ms bounds the passes. The inner loop empties the
    // port before n is checked again, so the count returned can exceed n.
    for (int i = 0; i < ms && got < n; i++) {
      board_frameports_poll();
      while (size_t len = board_frameport_recv(kPort, buf, sizeof buf)) {
        if (len < 14 || memcmp(buf + 6, kSenderMac, 6) != 0) continue;  // Linux's own frames
        // Counted before input decides the frame's fate, so dropped frames count too.
        got++;
        (void)ether_input(&dev_.ed_ifd, m_devget(buf, static_cast<int>(len), 0, 0, nullptr));
      }
      usleep(1000);
    }
    return got;
  }

  std::string ns_, tap_;
  linuxpeer::peer peer_;
  bool attached_ = false;
  struct ether_ifd dev_{};
  ifl_t unit_{};
  std::deque<iff_t> fams_;
  vlan_node node_{};
};

TEST_F(ether_vlan_linux, TsharkReadsTheTagsAndPrioritiesTheKernelWrites) {
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  bytes v6(48, 0);
  v6[0] = 0x6E;  // traffic class 0xE0
  v6[6] = 59;
  // The expected priority is the top three bits of the payload's own class field: 0xA0 >> 5 is 5
  // and 0xE0 >> 5 is 7. In the MPLS word 0x00010740 the three bits after the 20-bit label are 3.
  // ARP has no such field and gets 0.
  struct row {
    uint16_t type;
    bytes payload;
    const char *want;  // vlan.id|vlan.priority|vlan.etype
  } rows[] = {
      {ETHERTYPE_IP, ipv4(0xA0), "100|5|0x0800"},
      {ETHERTYPE_IPV6, v6, "100|7|0x86dd"},
      {ETHERTYPE_MPLS, {0x00, 0x01, 0x07, 0x40, 0x45, 0, 0, 20}, "100|3|0x8847"},
      {ETHERTYPE_ARP, bytes(28, 0), "100|0|0x0806"},
  };
  for (const row &r : rows) {
    bytes f = cat({bytes(kLinuxMac, kLinuxMac + 6), bytes(kPortMac, kPortMac + 6), be16(r.type), r.payload});
    struct mbuf *m = m_devget(f.data(), static_cast<int>(f.size()), 0, 0, nullptr);
    m = ether_header_to_ether_vlan_header(100, m);
    ASSERT_NE(m, nullptr);
    // Runs on the mbuf the previous call returned, since the priority goes into the tag that call
    // inserted.
    m = ether_set_vlan_user_prior(&unit_, m);
    ASSERT_NE(m, nullptr);
    // Sized from the packet header, not from f, because the tag made the frame four bytes longer.
    bytes out(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, out.data());
    m_freem(m);
    ASSERT_EQ(board_frameport_send(kPort, out.data(), out.size()), 0);
  }
  std::vector<std::string> frames =
      peer_.capture_fields({"vlan.id", "vlan.priority", "vlan.etype"}, "vlan && eth.src == 02:00:00:82:00:01");
  std::vector<std::string> want;
  for (const row &r : rows) want.push_back(r.want);
  EXPECT_EQ(frames, want);
}

TEST_F(ether_vlan_linux, TaggedFramesFromAPacketSocketFindTheirUnitOrAreCountedAsNoUnit) {
  const bytes dst(kPortMac, kPortMac + 6), src(kSenderMac, kSenderMac + 6);
  // Sent with the length, 20, in the type field, which marks an 802.3 frame whose payload starts
  // with an LLC header.
  const bytes llc_sna = {0x04, 0x04, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const bytes llc_esis = {0xFE, 0xFE, 0x03, 0x82, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<bytes> frames = {
      cat({dst, src, be16(0x8100), be16(100), be16(ETHERTYPE_IP), ipv4(0)}),               // VLAN 100: IPv4
      cat({dst, src, be16(0x8100), be16(0xA064), be16(ETHERTYPE_IP), ipv4(0)}),            // priority 5, VLAN 100
      cat({dst, src, be16(0x88A8), be16(100), be16(ETHERTYPE_IP), ipv4(0)}),               // wrong TPID
      cat({dst, src, be16(0x8100), be16(101), be16(ETHERTYPE_IP), ipv4(0)}),               // no such VLAN
      cat({dst, src, be16(ETHERTYPE_IP), ipv4(0)}),                                        // untagged
      cat({dst, src, be16(0x8100), be16(100), be16(static_cast<uint16_t>(llc_sna.size())), llc_sna}),
      cat({dst, src, be16(0x8100), be16(100), be16(static_cast<uint16_t>(llc_esis.size())), llc_esis}),
  };
  // A raw packet socket sends the bytes as given, tags included. The script uses only single
  // quotes because the shell command wraps it in double quotes.
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\n";
  for (const bytes &f : frames) script += "s.send(binascii.unhexlify('" + hex(f) + "'))\n";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "python3 -c \"" + script + "\"", &out), 0) << out;
  // The queue counters carry over between tests, so the checks below compare differences from
  // these values, taken before receive() feeds any frame in.
  const uint32_t noifl0 = dev_.ed_ifd.ifd_input_noifl, sna0 = sna_intrq.ifq_npkts, esis0 = esisintrq.ifq_npkts;
  EXPECT_EQ(receive(static_cast<unsigned>(frames.size()), 5000), frames.size());
  const auto &ip = ether_test_ip_received();
  // The second frame's tag, 0xA064, is 5 << 13 | 100, so it must reach the same unit as the plain
  // tag 100.
  ASSERT_EQ(ip.size(), 2u);
  for (const auto &p : ip) {
    EXPECT_EQ(p.first, unit_.ifl_index);
    EXPECT_EQ(p.second, ipv4(0)) << "the 18-byte header is gone";
  }
  EXPECT_EQ(dev_.ed_ifd.ifd_input_noifl - noifl0, 3u) << "0x88A8, VLAN 101 and the untagged frame";
  EXPECT_EQ(sna_intrq.ifq_npkts - sna0, 1u);
  EXPECT_EQ(esisintrq.ifq_npkts - esis0, 1u);
}

}  // namespace
