// ISO and SNA over an Ethernet frame port backed by a TAP device in a
// network namespace. Linux has no ISO or SNA stack: tshark in the namespace
// decodes the IS-IS hellos a daemon's socket sends and the SNA program's
// frames, and a packet socket there sends the ES-IS hellos that must reach
// the daemon's ES-IS socket with the sender's MAC and the 0x80D5 frames
// that must reach the SNA socket with their unit.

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
#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/inet_sockets.h"
#include "netiso/clnp.h"
#include "netiso/esis.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_link.h"
#include "netiso/iso_var.h"
#include "netsna/sna.h"
#include "net/if_llc2.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace iso_linux {

using bytes = std::vector<uint8_t>;

// The output hook ignores the device it is given and sends on this number, so attach, send,
// receive and detach must all use the same port.
constexpr int kPort = 3;
// Also spelled out as text in the capture filters and expected frames, so a change here must be
// made there too.
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x83, 0x00, 0x01};
constexpr uint8_t kSenderMac[6] = {0x02, 0x00, 0x00, 0x83, 0x0e, 0x01};  // the packet socket's frames
constexpr uint8_t kAllL1Is[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x14};
constexpr uint8_t kAllIs[6] = {0x09, 0x00, 0x2b, 0x00, 0x00, 0x05};

// Takes over the chain: the frame is flattened into one buffer because the port sends from a
// pointer and a length, and the chain is freed as soon as the copy exists.
int port_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(kPort, b.data(), b.size());
}

// Two digits for each octet, so {0x0e, 0x01} gives "0e01". The zero padding matters because
// unhexlify in the sending scripts needs an even number of digits.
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

// A CLNP echo request from 49.0005.0909.0909.0909 to 49.0001.aabb.ccdd.ee01
// with eight octets of data, not segmentable, checksummed.
const bytes kLinuxNsap = {0x49, 0x00, 0x05, 9, 9, 9, 9, 9, 9};
// Nine octets, a length that the echo request and the address requests below write as a plain 9.
// Its area differs from Linux's in the third octet, so the 24-bit route to Linux does not cover
// it.
const bytes kOurNsap = {0x49, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
bytes echo_request() {
  // The length octets (1, 5 and 6) and the checksum (7 and 8) start at zero and are filled in
  // below. The last 9 is the destination address length.
  bytes p = {ISO8473_CLNP, 0, 1, 30, CLNP_EC | CNF_ERR_OK, 0, 0, 0, 0, 9};
  p.insert(p.end(), kOurNsap.begin(), kOurNsap.end());
  p.push_back(9);
  p.insert(p.end(), kLinuxNsap.begin(), kLinuxNsap.end());
  // Set before the data is appended, because it counts the header alone: 10 + 9 + 1 + 9 = 29
  // octets.
  p[1] = static_cast<uint8_t>(p.size());
  for (int i = 0; i < 8; i++) p.push_back(static_cast<uint8_t>(0xe0 + i));
  // The low octet of the two-octet segment length, header and data together: 29 + 8 = 37. The high
  // octet can stay zero while the total is below 256.
  p[6] = static_cast<uint8_t>(p.size());
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  // The generator works on an mbuf, so the PDU goes into one and is copied back. It must run after
  // both lengths are set, since they lie in the 29 octets it sums.
  iso_gen_csum(m, 7, p[1]);
  m_copydata(m, 0, static_cast<int>(p.size()), p.data());
  m_freem(m);
  return p;
}

// A level-1 LAN IS-IS hello from system 0000.0000.0001 with one area.
bytes lan_hello() {
  bytes p = {0x83, 27, 1, 0, 15, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 30, 0, 0, 64, 0, 0, 0, 0, 0, 1, 1, 1, 4, 3, 0x49,
             0,    1};
  // The low octet of the PDU length at offsets 17 and 18: the 27-octet header and the 6-octet area
  // field make 33.
  p[18] = static_cast<uint8_t>(p.size());
  return p;
}

// An ES hello (ESH) with a good checksum.
bytes es_hello() {
  bytes p = {0x82, 0, 1, 0, 2, 0, 30, 0, 0, 1, 9, 0x49, 0, 1, 1, 2, 3, 4, 5, 0};
  // An ESH has no data part, so the header length is the whole PDU: 11 octets up to the address
  // and 9 of address, 20 in all. The checksum at offset 7 then covers everything.
  p[1] = static_cast<uint8_t>(p.size());
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  iso_gen_csum(m, 7, p[1]);
  m_copydata(m, 0, static_cast<int>(p.size()), p.data());
  m_freem(m);
  return p;
}

// SetUp builds from the outside in: TAP, frame port, device, unit, ISO family. It can stop at any
// step with a skip or a failure and TearDown still runs, so TearDown looks at what was reached
// before it undoes it.
class iso_ether_linux : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart. The TAP name has to stay within Linux's 15
  // characters, which "hvi" and a process id do.
  iso_ether_linux() : ns_("hvn83_" + std::to_string(getpid())), tap_("hvi" + std::to_string(getpid())) {}
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "python3"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_start();
    inet_sockets::start();
    // The domain stays attached for the life of the process, so a later test in the same run finds
    // table 0 and must not add the domain again.
    if (iso_rtb_get(0) == nullptr) net_add_domain(&isodomain);
    int fd = -1;
    // The error comes back as text, empty on success. A host that cannot make the namespace or the
    // TAP skips the test and does not fail it.
    std::string e = peer_.add_tap(ns_, tap_, "10.83.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    attached_ = true;
    ifd_t *ifd = &dev_.ed_ifd;
    snprintf(ifd->ifd_name, IFD_NAMELEN, "ge-0/0/83");
    ifd->ifd_index = 183;
    // The 1500 octets of the TAP's MTU plus the 14 of the Ethernet header.
    ifd->ifd_mtu = 1514;
    ifd->ifd_l2hdr_len = 14;
    ifd->ifd_kflags |= IFDK_OWN_802;
    ifd->ifd_ops.output = port_output;
    // A link-level socket address laid out by hand: total length, family 18, address length 6, and
    // the MAC at SDL_DATA.
    dev_.ed_hwaddr[0] = SDL_DATA + 6;
    dev_.ed_hwaddr[1] = 18;
    dev_.ed_hwaddr[SDL_ALEN] = 6;
    memcpy(dev_.ed_hwaddr + SDL_DATA, kPortMac, 6);
    ifd->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(dev_.ed_hwaddr);
    ASSERT_EQ(ift_insert(&ifdevtable, ifd, ifd->ifd_index), 0);
    ifd_add(ifd);
    ASSERT_EQ(i802_filter_init(&filters_, nullptr, 1), 0);
    unit_.ifl_subunit = 0;
    unit_.ifl_index = 883;
    unit_.ifl_dev = ifd;
    unit_.ifl_802_filters = &filters_;
    ifl_add(ifd, &unit_);
    // Lets the unit be found by its index, 883. The table refers to storage inside the fixture, so
    // TearDown has to take the entry out before the fixture is destroyed.
    ASSERT_EQ(itable32_insert(iftable[0], &unit_, &unit_.ifl_index), 0);
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    // Leaves the new family in iff_, which TearDown hands back to have it deleted.
    ASSERT_EQ(iso_ether_iffconfig(&unit_, nullptr, IFOP_ADD, &r, &iff_, nullptr), 0);
    while (struct mbuf *m = ifq_dequeue(&esisintrq)) m_freem(m);
  }
  void TearDown() override {
    // Sockets go first, while the unit and family they were used with still exist.
    for (struct socket *so : sockets_) {
      inet_sockets::close(so);
    }
    if (iff_ != nullptr) {
      iff_t *out = nullptr;
      EXPECT_EQ(iso_ether_iffconfig(&unit_, iff_, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    // SetUp sets ifl_dev after the device is in its table and the filter list is ready, so a
    // non-null value means there is something to undo. The filter list is freed last because the
    // unit points to it.
    if (unit_.ifl_dev != nullptr) {
      itable32_remove(iftable[0], &unit_.ifl_index);
      ifl_remove(&unit_);
      ifd_remove(&dev_.ed_ifd);
      ift_remove(&ifdevtable, dev_.ed_ifd.ifd_index);
      i802_filter_free(&filters_);
    }
    if (attached_) board_frameport_detach(kPort);
    while (struct mbuf *m = ifq_dequeue(&esisintrq)) m_freem(m);
  }
  // Records the socket so that TearDown closes it. A failed create is reported but does not end
  // the test, so callers must check for null.
  struct socket *open(int proto, int af = AF_ISO, int type = SOCK_DGRAM) {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(af, &so, type, proto, inet_sockets::cred(creds_, 0), nullptr), 0);
    if (so != nullptr) sockets_.push_back(so);
    return so;
  }
  // The daemon's destination record: family 13, the unit, the MAC.
  bytes record(const uint8_t *mac) const {
    bytes r(18, 0);
    r[0] = 18;
    r[1] = 13;
    // The index is copied in host byte order, and the tests read it back from received records in
    // the same way.
    memcpy(r.data() + 4, &unit_.ifl_index, 4);
    r[8] = 6;
    r[10] = 6;
    memcpy(r.data() + 12, mac, 6);
    return r;
  }
  // Frames from the packet socket's address, handed to Ethernet input,
  // until `n` arrived or about `ms` milliseconds passed.
  unsigned receive(unsigned n, int ms) {
    uint8_t buf[BOARD_FRAME_MAX];
    unsigned got = 0;
    // One pass takes about a millisecond because of the sleep at its end, so the pass count serves
    // as the timeout.
    for (int i = 0; i < ms && got < n; i++) {
      board_frameports_poll();
      // Empties the port on each pass, so more than `n` frames may be handed in and counted.
      while (size_t len = board_frameport_recv(kPort, buf, sizeof buf)) {
        // The source MAC is at offset 6. The length test comes first so that a runt frame is not
        // compared against stale buffer contents.
        if (len < 14 || memcmp(buf + 6, kSenderMac, 6) != 0) continue;  // Linux's own frames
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
  struct i802_filter_list filters_{};
  ifl_t unit_{};
  iff_t *iff_ = nullptr;
  std::vector<struct socket *> sockets_;
  // A deque keeps references to its elements valid when another is added at the end, which a
  // vector would not.
  std::deque<ucred> creds_;
};

TEST_F(iso_ether_linux, TsharkDecodesTheDaemonsIsisHellosBehindTheirLlc) {
  struct socket *so = open(ISIS_PROTO);
  ASSERT_NE(so, nullptr);
  // The capture has to run before the first send, or the hellos would be missed.
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  for (int i = 0; i < 2; i++) {
    bytes rec = record(kAllL1Is);
    bytes pdu = lan_hello();
    struct mbuf *m = m_devget(pdu.data(), static_cast<int>(pdu.size()), 0, 0, nullptr);
    ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, m, reinterpret_cast<struct sockaddr *>(rec.data()), nullptr,
                                                 nullptr),
              0);
  }
  // Filtering on the port's MAC leaves out whatever the namespace itself sends.
  std::vector<std::string> frames =
      peer_.capture_fields({"eth.dst", "eth.src", "llc.dsap", "llc.ssap", "llc.control", "isis.type"},
                           "isis && eth.src == 02:00:00:83:00:01");
  ASSERT_EQ(frames.size(), 2u);
  for (const std::string &f : frames)
    EXPECT_EQ(f, "01:80:c2:00:00:14|02:00:00:83:00:01|0xfe|0xfe|0x0003|15");
  EXPECT_TRUE(peer_.capture_expert().empty());
}

TEST_F(iso_ether_linux, EsHellosFromLinuxReachTheEsisSocketWithTheSendersMac) {
  struct socket *so = open(ESIS_PROTO);
  ASSERT_NE(so, nullptr);
  const bytes hello = es_hello();
  // The 802.3 length field counts the three LLC octets and the 20-octet hello, 23. Octets after
  // that are padding and must not reach the socket.
  const bytes frame = cat({bytes(kAllIs, kAllIs + 6), bytes(kSenderMac, kSenderMac + 6),
                           {0, static_cast<uint8_t>(hello.size() + 3), 0xfe, 0xfe, 0x03}, hello});
  // The script uses single quotes because the shell command wraps it in double quotes. A raw
  // packet socket sends the frame as given, so the source MAC is the one written here and not the
  // TAP's own.
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\ns.send(binascii.unhexlify('" + hex(frame) + "'))\n";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "python3 -c \"" + script + "\"", &out), 0) << out;
  ASSERT_EQ(receive(1, 5000), 1u);
  // Input leaves the PDU on esisintrq. Nothing else runs the handler here, so the test calls it.
  esisintr(nullptr);
  struct mbuf *r = so->so_rcv.sb_mb;
  ASSERT_NE(r, nullptr);
  bytes from, data;
  // Address and data arrive as one chain, told apart by mbuf type: MT_SONAME holds the sender's
  // record, the rest is the PDU.
  for (struct mbuf *m = r; m != nullptr; m = m->m_next) {
    const uint8_t *p = mtod(m, const uint8_t *);
    (m->m_type == MT_SONAME ? from : data).insert(m->m_type == MT_SONAME ? from.end() : data.end(), p, p + m->m_len);
  }
  ASSERT_EQ(from.size(), 76u);
  // Received records carry family 18, while the ones record() builds for sending carry 13. The
  // unit and the MAC are at the same offsets in both.
  EXPECT_EQ(from[1], 18);
  uint32_t unit;
  memcpy(&unit, from.data() + 4, 4);
  EXPECT_EQ(unit, unit_.ifl_index);
  EXPECT_EQ(bytes(from.begin() + 12, from.begin() + 18), bytes(kSenderMac, kSenderMac + 6));
  EXPECT_EQ(data, hello) << "the padding to 60 octets is not the PDU's";
}

TEST_F(iso_ether_linux, ClnpEchoRequestsFromLinuxComeBackAsRepliesWithAGoodChecksum) {
  // Our address on the unit, and the way back to Linux's: a route to its
  // area through the neighbour next hop of the packet socket's MAC.
  bytes us = kOurNsap;
  ifa_t *ifa = nullptr;
  // The prefix length of 72 is the whole nine-octet address, 9 * 8 bits.
  ASSERT_EQ(iso_ifarequest(iff_, IFOP_ADD, 0, nullptr, 9, us.data(), 0, nullptr, 0, nullptr, 0, nullptr, 72, 0, &ifa),
            0);
  rnh_t *nh = nullptr;
  bytes rec = record(kSenderMac);
  ASSERT_EQ(iso_ether_nhrequest(iso_rtb_get(iff_->iff_rtb_id), iff_, RNH_UNICAST, 0, 0, rec.data(), 0,
                                unit_.ifl_index, 0, nullptr, nullptr, &nh),
            0);
  // 24 bits are the octets 49 00 05, which match Linux's address but not ours, 49 00 01.
  rtentry_t *rt = rt_add(iso_rtb_get(iff_->iff_rtb_id), 24, kLinuxNsap.data(), 0, 1, 0, 0, nh, nullptr);
  ASSERT_NE(rt, nullptr);
  const bytes pdu = echo_request();
  const bytes frame = cat({bytes(kPortMac, kPortMac + 6), bytes(kSenderMac, kSenderMac + 6),
                           {0, static_cast<uint8_t>(pdu.size() + 3), 0xfe, 0xfe, 0x03}, pdu});
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\ns.send(binascii.unhexlify('" + hex(frame) + "'))\n";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "python3 -c \"" + script + "\"", &out), 0) << out;
  ASSERT_EQ(receive(1, 5000), 1u);
  // The frames wait on queues until these handlers are called. The link handler runs first so that
  // what it passes on to CLNP can be taken in the same round.
  for (int i = 0; i < 4; i++) {
    esisintr(nullptr);
    clnlintr(nullptr);
  }
  std::vector<std::string> frames = peer_.capture_fields(
      {"eth.dst", "clnp.cnf.type", "clnp.checksum.status", "clnp.dsap"}, "clnp && eth.src == 02:00:00:83:00:01");
  // Route and address are removed before the frames are checked, because a failed ASSERT returns
  // at once and would leave them behind for TearDown.
  rt_delete(iso_rtb_get(iff_->iff_rtb_id), rt);
  EXPECT_EQ(iso_ifarequest(iff_, IFOP_DELETE, 0, nullptr, 9, us.data(), 0, nullptr, 0, nullptr, 0, nullptr, 72, 0, &ifa),
            0);
  ASSERT_EQ(frames.size(), 1u);
  // An echo reply (type 31) to Linux's address, its checksum good.
  EXPECT_EQ(frames[0], "02:00:00:83:0e:01|31|1|490005090909090909");
  EXPECT_TRUE(peer_.capture_expert().empty());
}

TEST_F(iso_ether_linux, SnaFramesTravelBetweenLinuxAndTheSnaSocket) {
  bool added = false;
  // The domain outlives a single test, so the list is searched before it is added.
  for (struct domain *d = domains; d != nullptr; d = d->dom_next) added |= d == &snadomain;
  if (!added) net_add_domain(&snadomain);
  unit_.ifl_status |= IFL_LLC2;
  struct socket *so = open(0, AF_SNA, SOCK_RAW);
  ASSERT_NE(so, nullptr);
  // A frame of type 0x80D5 from Linux reaches the socket with its unit.
  bytes frame = cat({bytes(kPortMac, kPortMac + 6), bytes(kSenderMac, kSenderMac + 6), {0x80, 0xd5}});
  // 46 octets after the 14-octet header make 60, the Ethernet minimum, so no padding can upset the
  // comparison of the whole frame.
  for (int i = 0; i < 46; i++) frame.push_back(static_cast<uint8_t>(i));
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\ns.send(binascii.unhexlify('" + hex(frame) + "'))\n";
  std::string out;
  ASSERT_EQ(peer_.run(ns_, "python3 -c \"" + script + "\"", &out), 0) << out;
  ASSERT_EQ(receive(1, 5000), 1u);
  snaintr(nullptr);
  struct mbuf *r = so->so_rcv.sb_mb;
  ASSERT_NE(r, nullptr);
  bytes ctl, data;
  for (struct mbuf *m = r; m != nullptr; m = m->m_next) {
    const uint8_t *p = mtod(m, const uint8_t *);
    (m->m_type == MT_CONTROL ? ctl : data).insert(m->m_type == MT_CONTROL ? ctl.end() : data.end(), p, p + m->m_len);
  }
  EXPECT_EQ(data, frame) << "the whole frame";
  // A 12-octet control header and 8 octets of data. As words: length 20 in the first, type 1 in
  // the third, the unit's index in the fourth.
  ASSERT_EQ(ctl.size(), 20u);
  uint32_t w[5];
  memcpy(w, ctl.data(), sizeof w);
  EXPECT_EQ(w[0], 20u);
  EXPECT_EQ(w[2], 1u);
  EXPECT_EQ(w[3], unit_.ifl_index);
  // The program's frame leaves unchanged.
  ASSERT_EQ(peer_.capture_start(ns_, tap_), "");
  bytes mine = cat({bytes(kSenderMac, kSenderMac + 6), bytes(kPortMac, kPortMac + 6), {0x80, 0xd5}});
  for (int i = 0; i < 46; i++) mine.push_back(0x5a);
  // Laid out like the control message received above, but just the last two words, the unit and a
  // zero, are passed on as its 8 octets of data.
  uint32_t rec[5] = {20, 0, 0, unit_.ifl_index, 0};
  struct mbuf *c = sbcreatecontrol(&rec[3], 8, 0, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(so->so_proto->pr_usrreqs->pru_send(so, 0, m_devget(mine.data(), static_cast<int>(mine.size()), 0, 0, nullptr),
                                               nullptr, c, nullptr),
            0);
  // The inbound frame has the same type but was sent before the capture began, so one frame is
  // expected.
  std::vector<std::string> frames = peer_.capture_fields({"eth.src", "eth.type"}, "eth.type == 0x80d5");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "02:00:00:83:00:01|0x80d5");
}

}  // namespace iso_linux
