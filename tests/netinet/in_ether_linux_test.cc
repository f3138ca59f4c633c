// IPv4 over Ethernet against the Linux stack: a frame port backed by a TAP
// device whose far end lives in a network namespace. What the family sends
// (multicast, broadcast, ARP and unicast) reaches Linux and tshark decodes
// it without a malformed frame or an expert warning; what Linux sends
// (ping to a static neighbour entry, arping) arrives at IPv4 input and the
// ARP queue through Ethernet input, and so do ndisc6's neighbour
// solicitations at IPv6 input and LLC frames from a packet socket at the
// SNA and ES-IS queues. IPv6 beside it: an address on the family, Linux as
// a configured neighbour, echoes through it answered, Linux's solicitations
// for the address at IPv6 input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_frameport.h"
#include "inet_start.h"
#include "ip_bytes.h"
#include "linux_peer.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/netisr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/if_llc2.h"
#include "net/raw_if.h"
#include "netinet/if_arp.h"
#include "netinet/in_ether.h"
#include "netinet6/in6_ether.h"
#include "netinet6/ip6_upper_record.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_resolve.h"
#include "sys/domain.h"
#include "libkern/itable.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socket.h"

// The store belongs to the whole test program and outlives a case, which is why SetUp empties it.
extern std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &ether_test_ip_received();
extern void ether_test_set_vlan(const ifl_t *ifl, const ether_vlan_rec *v);
extern "C" int vrrp_proto_output(struct mbuf *m, struct socket *so);
// With the GNU linker's --wrap option this name reaches the function behind the wrapper, so a test
// can send a packet on into real IPv6 input.
extern "C" void __real_ip6_recv_input(struct mbuf *m);
// What the program's IPv6 input wrap hands on outside its own cases.
extern void (*ether_test_other_input)(const char *where, struct mbuf *m);

namespace {

using bytes = std::vector<uint8_t>;

constexpr int kPort = 3;
// One MAC in three roles: the port's, the device's link-level address, and the static neighbour
// entry given to Linux. They must agree for Linux's unicast frames to be addressed to the port.
constexpr uint8_t kPortMac[6] = {0x02, 0x00, 0x00, 0x81, 0x00, 0x01};
constexpr uint8_t kOwn[4] = {10, 81, 0, 1}, kLinux[4] = {10, 81, 0, 2};

// The device's output routine. It flattens the mbuf chain into one buffer, because the port sends
// contiguous bytes, and it owns the mbuf: it is freed here whether or not the send succeeds.
int port_output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return board_frameport_send(kPort, b.data(), b.size());
}

// A UDP datagram to the discard port, its header checksum set (UDP
// carries none).
bytes udp_datagram(const uint8_t dst[4], uint8_t ttl, size_t payload) {
  // 20 bytes of IP header plus 8 of UDP. A payload of 32 gives an IP length of 60 and a UDP length
  // of 40.
  size_t len = 28 + payload;
  bytes p(len, 0);
  // Bytes 10 and 11 stay zero here because the checksum is computed over the header with its own
  // field zero, then stored there.
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x12, 0x34, 0, 0, ttl,
                            17, 0, 0, kOwn[0], kOwn[1], kOwn[2], kOwn[3], dst[0], dst[1], dst[2], dst[3]};
  memcpy(p.data(), head, sizeof head);
  ipt::put16(&p[10], ipt::cksum(p.data(), 20));
  // Source port 0x3039 is 12345. The closing zero checksum means "none", which IPv4 allows for
  // UDP.
  const uint8_t udp[8] = {0x30, 0x39, 0, 9, static_cast<uint8_t>((len - 20) >> 8), static_cast<uint8_t>(len - 20), 0, 0};
  memcpy(p.data() + 20, udp, sizeof udp);
  for (size_t i = 28; i < len; i++) p[i] = static_cast<uint8_t>('a' + i % 26);
  return p;
}

// Copies the bytes into a fresh mbuf with no receiving interface. The output call it is passed to
// takes it over, so build a new one for each send.
struct mbuf *packet(const bytes &b) { return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr); }

// Six pairs of digits, five colons and the terminator fill the 18 bytes. Lower case with colons
// matters, as the result is compared as text with tshark's fields and passed to the ip command.
std::string hex_mac(const uint8_t *m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// Joins the kernel's Ethernet code to a Linux namespace. Sending runs from the family through the
// device's output routine, port_output, to the port and its TAP device. Receiving is driven by the
// test: nothing arrives until receive_until() polls the port and passes the frames to ether_input.
// SetUp builds port, device, unit and family in that order, and TearDown takes apart what was
// reached.
class ether_linux : public ::testing::Test {
 protected:
  // Names of this process's own, so that cases run side by side.
  ether_linux() : ns_("hvn81_" + std::to_string(getpid())), tap_("hve" + std::to_string(getpid())) {
    // These point into the two strings, so ns_ and tap_ must not be changed after construction.
    kNs = ns_.c_str();
    kTap = tap_.c_str();
  }
  // A skip or a failed assertion may end this at several points, and GoogleTest still runs
  // TearDown. So anything added here needs a mark that TearDown can test, such as attached_ or a
  // pointer that is no longer null.
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe({"tshark", "ping", "arping"});
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    inet_start();
    int fd = -1;
    std::string e = peer_.add_tap(kNs, kTap, "10.81.0.2/24", 1500, &fd);
    if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
    ASSERT_TRUE(board_frameport_attach(kPort, fd, kPortMac, 10 + kPort));
    attached_ = true;
    memset(&dev_, 0, sizeof dev_);
    snprintf(dev_.ifd_name, IFD_NAMELEN, "ge-0/0/81");
    dev_.ifd_index = 181;
    // 1500 bytes of IP, the MTU given to the TAP device, plus the 14-byte Ethernet header.
    dev_.ifd_mtu = 1514;
    dev_.ifd_l2hdr_len = ETHER_HDR_LEN;
    sdl_[0] = sizeof sdl_;
    sdl_[1] = 18;
    sdl_[SDL_ALEN] = 6;
    memcpy(sdl_ + SDL_DATA, kPortMac, 6);
    // The device refers to the fixture's own array, which therefore has to live as long as the
    // device is registered.
    dev_.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl_);
    dev_.ifd_ops.output = port_output;
    // The device goes in before its unit, and the unit into the index table before the family is
    // configured on it. TearDown undoes this in the opposite order.
    ASSERT_EQ(ift_insert(&ifdevtable, &dev_, dev_.ifd_index), 0);
    ifd_add(&dev_);
    memset(&unit_, 0, sizeof unit_);
    unit_.ifl_index = 881;
    unit_.ifl_dev = &dev_;
    ifl_add(&dev_, &unit_);
    // The table is keyed by the index inside the unit, so ifl_index must be set before this and
    // stay unchanged until the removal, which uses the same field.
    ASSERT_EQ(itable32_insert(iftable[0], &unit_, &unit_.ifl_index), 0);
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    ASSERT_EQ(in_ether_iffconfig(&unit_, nullptr, IFOP_ADD, &r, &iff_, nullptr), 0);
    // The ARP queue is shared by the whole program. It is emptied so that a case counts its own
    // frames and not those an earlier one left.
    arpinit();
    while (struct mbuf *q = ifq_dequeue(&arpintrq)) m_freem(q);
    ether_test_ip_received().clear();
  }
  void TearDown() override {
    if (iff_ != nullptr) {
      iff_t *out = nullptr;
      EXPECT_EQ(in_ether_iffconfig(&unit_, iff_, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
    // ifl_dev is set after the device has entered the tree, so it tells whether there is anything
    // to unregister. A case skipped in SetUp passes over this block.
    if (unit_.ifl_dev != nullptr) {
      (void)itable32_remove(iftable[0], &unit_.ifl_index);
      ifl_remove(&unit_);
      ifd_remove(&dev_);
      ift_remove(&ifdevtable, dev_.ifd_index);
    }
    if (attached_) board_frameport_detach(kPort);
    // A skipped case can get here before the queue's mutex has been set up, and dequeuing needs
    // the mutex.
    if (mtx_initialized(&arpintrq.ifq_mtx))
      while (struct mbuf *q = ifq_dequeue(&arpintrq)) m_freem(q);
  }
  // Hands every frame waiting at the port to Ethernet input, for about
  // `ms` milliseconds or until `done` says so.
  template <typename Done>
  void receive_until(int ms, Done done) {
    uint8_t buf[BOARD_FRAME_MAX];
    // The condition is looked at before a round and not between frames, so a round may deliver
    // more than was waited for. Each round sleeps a millisecond on top of its work, hence "about".
    for (int i = 0; i < ms && !done(); i++) {
      // Moves what the TAP device holds to the port; the inner loop then empties the port until a
      // length of 0. The frames are marked with the unit's index, which the tests compare with
      // rcvif.
      board_frameports_poll();
      while (size_t n = board_frameport_recv(kPort, buf, sizeof buf))
        ether_input(unit_.ifl_dev, m_devget(buf, static_cast<int>(n), 0, unit_.ifl_index, nullptr));
      usleep(1000);
    }
  }
  // Runs for the full time, since its condition is never true. It serves to show that nothing more
  // comes.
  void receive(int ms) {
    receive_until(ms, [] { return false; });
  }

  std::string ns_, tap_;
  const char *kNs, *kTap;
  linuxpeer::peer peer_;
  bool attached_ = false;
  ifd_t dev_{};
  uint8_t sdl_[SDL_DATA + 6] = {};
  ifl_t unit_{};
  iff_t *iff_ = nullptr;
};

TEST_F(ether_linux, FramesTheFamilySendsReachLinuxAndDecodeCleanly) {
  ASSERT_EQ(peer_.capture_start(kNs, kTap), "");
  const uint8_t group[4] = {224, 0, 0, 1}, bcast[4] = {10, 81, 0, 255};
  EXPECT_EQ(in_ether_moutput(iff_, packet(udp_datagram(group, 1, 32)), nullptr), 0);
  arpnh bnh{};
  bnh.an_rnh.rnh_type = 11;
  bnh.an_rnh.rnh_iff = iff_;
  EXPECT_EQ(in_ether_moutput(iff_, packet(udp_datagram(bcast, 1, 32)), &bnh.an_rnh), 0);
  // An ARP request for Linux's address, from the port's MAC.
  bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
  // The eight fixed bytes are followed by sender MAC and IP, an all-zero target MAC, and the
  // target IP: 8 + 6 + 4 + 6 + 4 = 28 bytes.
  arp.insert(arp.end(), kPortMac, kPortMac + 6);
  arp.insert(arp.end(), kOwn, kOwn + 4);
  arp.insert(arp.end(), 6, 0);
  arp.insert(arp.end(), kLinux, kLinux + 4);
  // With no header image to copy a destination from, the request goes out as a broadcast.
  EXPECT_EQ(in_ether_arpoutput(iff_, packet(arp), in_ether_arpoffset(iff_), nullptr), 0);
  receive_until(3000, [] { return arpintrq.ifq_npkts >= 1; });  // Linux's reply
  std::vector<std::string> frames = peer_.capture_fields({"eth.dst", "eth.src", "eth.type", "ip.dst", "arp.opcode"});
  std::vector<std::string> expert = peer_.capture_expert();
  const std::string own = hex_mac(kPortMac);
  // Searches the lines instead of comparing the whole list, because frames Linux sends by itself
  // are in the capture too. A field a frame lacks is empty: the ARP line has nothing between its
  // two bars for ip.dst, and the IPv4 lines end in a bar.
  auto seen = [&](const std::string &line) {
    for (const std::string &f : frames)
      if (f == line) return true;
    return false;
  };
  EXPECT_TRUE(seen("01:00:5e:00:00:01|" + own + "|0x0800|224.0.0.1|")) << ::testing::PrintToString(frames);
  EXPECT_TRUE(seen("ff:ff:ff:ff:ff:ff|" + own + "|0x0800|10.81.0.255|")) << ::testing::PrintToString(frames);
  EXPECT_TRUE(seen("ff:ff:ff:ff:ff:ff|" + own + "|0x0806||1")) << ::testing::PrintToString(frames);
  EXPECT_EQ(expert, std::vector<std::string>{});
  // Linux answered the request: the reply waits on the ARP queue with its
  // header, sent to the port's MAC.
  ASSERT_GE(arpintrq.ifq_npkts, 1u);
  // 14 bytes of Ethernet header and the first 8 of ARP. The type is at 12 and 13, the low byte of
  // the opcode at 14 + 7 = 21.
  uint8_t head[22];
  m_copydata(arpintrq.ifq_head, 0, sizeof head, head);
  EXPECT_EQ(bytes(head, head + 6), bytes(kPortMac, kPortMac + 6));
  EXPECT_EQ(head[12], 0x08);
  EXPECT_EQ(head[13], 0x06);
  EXPECT_EQ(head[21], 2) << "an ARP reply";
  // A unicast packet through a neighbour whose header carries Linux's MAC.
  alignas(arpnh) uint8_t storage[sizeof(arpnh) + 32] = {};
  // The storage is larger than the structure by 32 bytes, which leaves room for header bytes
  // written past its end.
  auto *an = reinterpret_cast<arpnh *>(storage);
  an->an_rnh.rnh_iff = iff_;
  an->an_rnh.rnh_type = 2;
  // Linux's MAC is taken from the reply, whose Ethernet source starts at offset 6, so this step
  // depends on the ARP exchange above.
  ASSERT_EQ(in_ether_setrewrite(iff_, &an->an_rnh, head + 6, &dev_), 1);
  ASSERT_EQ(peer_.capture_start(kNs, kTap), "");
  EXPECT_EQ(in_ether_output(&an->an_rnh, packet(udp_datagram(kLinux, 64, 64)), 2), 0);
  // Linux may answer a datagram to a closed port with an ICMP error that quotes it. tshark decodes
  // the quoted UDP header as well, so without "!icmp" the error would count as a second frame.
  frames = peer_.capture_fields({"eth.dst", "ip.src", "ip.dst", "udp.dstport"}, "udp && !icmp");
  EXPECT_EQ(frames, std::vector<std::string>{hex_mac(head + 6) + "|10.81.0.1|10.81.0.2|9"});
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

TEST_F(ether_linux, FramesLinuxSendsArriveAtIpv4InputAndTheArpQueue) {
  std::string out;
  // With a permanent entry Linux needs no ARP exchange before it pings, so the echo requests do
  // not depend on the kernel answering ARP.
  ASSERT_EQ(peer_.run(kNs, std::string("ip neigh replace 10.81.0.1 lladdr ") + hex_mac(kPortMac) + " dev " + kTap +
                               " nud permanent", &out), 0) << out;
  (void)peer_.run(kNs, "ping -c 2 -i 0.2 -W 1 10.81.0.1 >/dev/null 2>&1 &");
  // A reference, not a copy: the wait below has to see the store grow while frames are passed in.
  const auto &ip = ether_test_ip_received();
  receive_until(5000, [&] { return ip.size() >= 2; });
  // Goes on listening after the second packet, so that a duplicated echo request would make the
  // count 3 and fail.
  receive(200);  // nothing more comes
  unsigned echoes = 0;
  for (const auto &got : ip) {
    EXPECT_EQ(got.first, unit_.ifl_index);
    // The offsets hold for an IPv4 header without options: protocol 1 at byte 9, source at 12 to
    // 15, ICMP type 8 at byte 20. 28 bytes cover both headers.
    if (got.second.size() >= 28 && got.second[9] == 1 && got.second[20] == 8 &&
        bytes(got.second.begin() + 12, got.second.begin() + 16) == bytes(kLinux, kLinux + 4))
      echoes++;
  }
  EXPECT_EQ(echoes, 2u) << "both echo requests, their Ethernet header removed";
  // Taken after the ping, so that ARP frames queued until now do not pass for arping's.
  uint32_t before = arpintrq.ifq_npkts;
  (void)peer_.run(kNs, std::string("arping -c 2 -w 2 -I ") + kTap + " 10.81.0.1 >/dev/null 2>&1 &");
  receive_until(5000, [&] { return arpintrq.ifq_npkts >= before + 2; });
  EXPECT_GE(arpintrq.ifq_npkts, before + 2) << "arping's requests";
  bool request_seen = false;
  // Walks the queue without removing anything; TearDown frees the frames. Older frames may be
  // among them, so one matching request is enough.
  for (struct mbuf *m = arpintrq.ifq_head; m != nullptr; m = m->m_nextpkt) {
    // 14 + 28 = 42 bytes hold the Ethernet header and a whole ARP packet, with the target IP in
    // the last four, 38 to 41.
    uint8_t head[42];
    if (m->m_pkthdr.len < 42) continue;
    m_copydata(m, 0, sizeof head, head);
    if (head[12] == 0x08 && head[13] == 0x06 && head[21] == 1 && bytes(head + 38, head + 42) == bytes(kOwn, kOwn + 4))
      request_seen = true;
    EXPECT_EQ(m->m_pkthdr.rcvif, unit_.ifl_index);
  }
  EXPECT_TRUE(request_seen);
}

// At namespace scope because the hook is a plain function pointer and cannot carry state. A test
// clears it before installing keep_ipv6.
std::vector<std::pair<uint32_t, bytes>> ipv6_received;
// Stands in for IPv6 input. It owns the mbuf it is given, so it copies the packet first and then
// frees the mbuf, also for inputs other than "ip6", which are not kept.
void keep_ipv6(const char *where, struct mbuf *m) {
  if (strcmp(where, "ip6") == 0) {
    bytes b(static_cast<size_t>(m->m_pkthdr.len));
    m_copydata(m, 0, m->m_pkthdr.len, b.data());
    ipv6_received.emplace_back(m->m_pkthdr.rcvif, b);
  }
  m_freem(m);
}

// Two digits per byte without separators, the form Python's unhexlify reads.
std::string hex(const bytes &b) {
  std::string s;
  char t[3];
  for (uint8_t v : b) {
    snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

TEST_F(ether_linux, NdiscSolicitationsAndLlcFramesReachTheirQueues) {
  std::string missing = linuxpeer::peer::probe({"ndisc6", "python3"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  // The unit carries IPv6 and ISO beside IPv4.
  iff_t fams[2]{};
  const unsigned afs[2] = {AF_INET6, AF_ISO};
  for (int i = 0; i < 2; i++) {
    fams[i].iff_af = static_cast<uint8_t>(afs[i]);
    fams[i].iff_ifl = &unit_;
    // A table may be missing for a family this process has not used yet. One created here stays
    // for later cases.
    if (iftable[afs[i]] == nullptr) iftable[afs[i]] = itable32_create(0, 0);
    ASSERT_EQ(itable32_insert(iftable[afs[i]], &fams[i], &unit_.ifl_index), 0);
  }
  for (struct ifqueue *q : {&sna_intrq, &esisintrq}) {
    if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "ether linux test", nullptr, MTX_DEF);
    // Limits high enough for the few frames sent here to be queued and not dropped.
    q->ifq_maxlen = 1 << 20;
    q->ifq_maxpkts = 100;
    while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
  }
  // The hook is shared by the whole program, so the earlier one is kept and put back at the end.
  void (*other)(const char *, struct mbuf *) = ether_test_other_input;
  ether_test_other_input = keep_ipv6;
  ipv6_received.clear();

  // Neighbour solicitations for the kernel's link-local address, from a
  // link-local address of Linux's that needs no duplicate detection.
  std::string out;
  ASSERT_EQ(peer_.run(kNs, std::string("ip -6 addr add fe80::81:2/64 dev ") + kTap + " nodad", &out), 0) << out;
  (void)peer_.run(kNs, std::string("ndisc6 -q -r 3 -w 300 fe80::81:1 ") + kTap + " >/dev/null 2>&1 &");
  static constexpr uint8_t kTarget[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 1};
  // A solicitation is at least 40 + 8 + 16 = 64 bytes: next header 58 at byte 6, type 135 at 40,
  // the target address from 48. Comparing the target keeps out solicitations Linux sends for other
  // addresses.
  auto solicitations = [] {
    unsigned n = 0;
    for (const auto &[rcvif, p] : ipv6_received)
      if (p.size() >= 64 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 135 && memcmp(&p[48], kTarget, 16) == 0) n++;
    return n;
  };
  receive_until(5000, [&] { return solicitations() >= 3; });
  // keep_ipv6 stores the packets and answers none, so ndisc6 uses up the three tries it was given.
  EXPECT_EQ(solicitations(), 3u) << "ndisc6's three tries, their Ethernet header removed";
  for (const auto &[rcvif, p] : ipv6_received) EXPECT_EQ(rcvif, unit_.ifl_index);

  // LLC frames: an SNA one (SAP 4) and an ES-IS one (SAP 0xFE, UI).
  const bytes dst(kPortMac, kPortMac + 6), src = {0x02, 0x00, 0x00, 0x81, 0x0e, 0x01};
  const bytes sna = {0x04, 0x04, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const bytes esis = {0xFE, 0xFE, 0x03, 0x82, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The tests below look at the growth of these counts.
  const uint32_t sna0 = sna_intrq.ifq_npkts, esis0 = esisintrq.ifq_npkts;
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\n";
  for (const bytes *llc : {&sna, &esis}) {
    bytes f = dst;
    f.insert(f.end(), src.begin(), src.end());
    // The two bytes after the addresses are a length here, not a type. Both payloads are 20 bytes,
    // so the high byte is 0 and the low one 20.
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(llc->size()));
    f.insert(f.end(), llc->begin(), llc->end());
    // Single quotes throughout, because the script is passed to the shell between double quotes.
    script += "s.send(binascii.unhexlify('" + hex(f) + "'))\n";
  }
  ASSERT_EQ(peer_.run(kNs, "python3 -c \"" + script + "\"", &out), 0) << out;
  receive_until(5000, [&] { return sna_intrq.ifq_npkts > sna0 && esisintrq.ifq_npkts > esis0; });
  EXPECT_EQ(sna_intrq.ifq_npkts - sna0, 1u);
  EXPECT_EQ(esisintrq.ifq_npkts - esis0, 1u);
  if (sna_intrq.ifq_head != nullptr) {
    // 14 bytes of Ethernet header and the three LLC bytes behind it. Finding those at offset 14
    // shows that the header was not removed.
    uint8_t head[17];
    m_copydata(sna_intrq.ifq_head, 0, sizeof head, head);
    EXPECT_EQ(bytes(head + 14, head + 17), bytes(sna.begin(), sna.begin() + 3)) << "the frame waits with its header";
  }

  // From here on packets must not reach keep_ipv6, and the tables must let go of the two local
  // families. The queues are emptied last, so that no frame is left for a later case.
  ether_test_other_input = other;
  for (unsigned af : afs) (void)itable32_remove(iftable[af], &unit_.ifl_index);
  for (struct ifqueue *q : {&sna_intrq, &esisintrq})
    while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
}

// ---- VRRP advertisements ----

using vrrp_linux = ether_linux;

// A VRRP version 2 advertisement of virtual router 7 for 10.81.0.254, in
// its Ethernet frame from the virtual router's MAC, as the VRRP daemon
// writes it to its raw interface socket.
bytes vrrp_frame() {
  // Total length 40 is this header plus the 20 bytes of VRRP below. TTL 255 is the value VRRP asks
  // for, and 112 is its protocol number.
  bytes ip = {0x45, 0xc0, 0, 40, 0, 0, 0, 0, 255, 112, 0, 0, kOwn[0], kOwn[1], kOwn[2], kOwn[3], 224, 0, 0, 18};
  ipt::put16(&ip[10], ipt::cksum(ip.data(), 20));
  // 0x21 holds version 2 and type 1, followed by router 7, priority 100 and one address; the test
  // expects these values from tshark. The message is 8 bytes of head, 4 of address and 8 of
  // authentication data, and its checksum at 6 is zero while it is summed.
  bytes vrrp = {0x21, 7, 100, 1, 0, 1, 0, 0, 10, 81, 0, 254, 0, 0, 0, 0, 0, 0, 0, 0};
  ipt::put16(&vrrp[6], ipt::cksum(vrrp.data(), vrrp.size()));
  bytes f = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x12, 0x00, 0x00, 0x5e, 0x00, 0x01, 0x07, 0x08, 0x00};
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), vrrp.begin(), vrrp.end());
  return f;
}

TEST_F(vrrp_linux, AdvertisementsLeaveThePortWithTheUnitsTagAndDecodeAsVrrp) {
  ASSERT_EQ(peer_.capture_start(kNs, kTap), "");
  // The port's device tags its unit's frames with the unit's VLAN.
  dev_.ifd_kind = 116;
  // A local record that the unit refers to during the two sends; it has to be taken off again
  // before this function returns.
  const ether_vlan_rec vlan = {0x8100, 1, 81, 0, 0};
  ether_test_set_vlan(&unit_, &vlan);
  for (int i = 0; i < 2; i++) {
    const bytes f = vrrp_frame();
    struct mbuf *m = packet(f);
    // The output path learns the unit from this field of the mbuf, as there is no socket: the
    // second argument below is null. Set it on every new mbuf.
    RAW_IF_OUT_IFL(m) = unit_.ifl_index;
    EXPECT_EQ(vrrp_proto_output(m, nullptr), 0);
  }
  ether_test_set_vlan(&unit_, nullptr);
  dev_.ifd_kind = 0;
  const std::vector<std::string> frames =
      peer_.capture_fields({"eth.src", "vlan.id", "ip.dst", "vrrp.version", "vrrp.type", "vrrp.virt_rtr_id",
                            "vrrp.prio", "vrrp.ip_addr"},
                           "vrrp");
  const std::string line = "00:00:5e:00:01:07|81|224.0.0.18|2|1|7|100|10.81.0.254";
  // The whole list is compared, so a lost, repeated or untagged frame fails the test. 81 is the
  // VLAN number in the record above.
  EXPECT_EQ(frames, (std::vector<std::string>{line, line}));
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});
}

// ---- SNA over Ethernet ----

using tdm_sna_linux = ether_linux;

TEST_F(tdm_sna_linux, SnaFramesFromAPacketSocketReachTheQueueOfAnLlc2Unit) {
  std::string missing = linuxpeer::peer::probe({"python3"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  if (!mtx_initialized(&sna_intrq.ifq_mtx)) mtx_init(&sna_intrq.ifq_mtx, "ether linux test", nullptr, MTX_DEF);
  sna_intrq.ifq_maxlen = 1 << 20;
  sna_intrq.ifq_maxpkts = 100;
  while (struct mbuf *m = ifq_dequeue(&sna_intrq)) m_freem(m);
  // Makes this an LLC2 unit, the condition under which the test expects the frame at the SNA
  // queue.
  unit_.ifl_status |= IFL_LLC2;
  // A frame of Ethernet type 0x80D5 with an LLC header behind it.
  const bytes dst(kPortMac, kPortMac + 6), src = {0x02, 0x00, 0x00, 0x81, 0x0e, 0x02};
  bytes sna = dst;
  sna.insert(sna.end(), src.begin(), src.end());
  sna.push_back(0x80);
  sna.push_back(0xd5);
  // 48 bytes, which with the 14-byte header make a frame of 62, just above Ethernet's minimum of
  // 60 without the check sequence.
  const bytes body = {0x04, 0x04, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
  sna.insert(sna.end(), body.begin(), body.end());
  std::string script = "import socket,binascii\ns=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\ns.bind(('" +
                       tap_ + "',0))\n";
  script += "s.send(binascii.unhexlify('" + hex(sna) + "'))\n";
  std::string out;
  const uint32_t sna0 = sna_intrq.ifq_npkts;
  ASSERT_EQ(peer_.run(kNs, "python3 -c \"" + script + "\"", &out), 0) << out;
  receive_until(5000, [&] { return sna_intrq.ifq_npkts > sna0; });
  ASSERT_EQ(sna_intrq.ifq_npkts - sna0, 1u);
  // Dequeuing hands the mbuf over, so it is freed here once its bytes are copied.
  struct mbuf *m = ifq_dequeue(&sna_intrq);
  ASSERT_NE(m, nullptr);
  bytes got(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, got.data());
  m_freem(m);
  // Compares as many bytes as were sent; anything behind them, such as padding, is left out.
  EXPECT_EQ(bytes(got.begin(), got.begin() + static_cast<long>(sna.size())), sna) << "the frame keeps its header";
  unit_.ifl_status &= ~IFL_LLC2;
}

// ---- IPv6 over Ethernet ----

constexpr uint8_t kOwn6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// Shares its first eight bytes with kOwn6, which makes both addresses part of the /64 that
// ipv6_up() sets up.
constexpr uint8_t kLinux6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An ICMPv6 echo request from the kernel's address to Linux's (or to
// dst), its checksum over the pseudo-header set.
bytes echo_request(uint16_t seq, const uint8_t *dst = kLinux6) {
  // 8 bytes of ICMPv6 header and 24 of data, 32 in all, so the packet is 72 bytes long.
  const size_t payload = 8 + 24;
  bytes p(40 + payload, 0);
  p[0] = 0x60;
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 58;
  p[7] = 64;
  memcpy(&p[8], kOwn6, 16);
  memcpy(&p[24], dst, 16);
  p[40] = 128;
  p[44] = 0x12;
  p[45] = 0x34;
  p[46] = static_cast<uint8_t>(seq >> 8);
  p[47] = static_cast<uint8_t>(seq);
  for (size_t i = 48; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
  // Sums 16-bit words: both addresses (bytes 8 to 39), then the payload length 32 and next header
  // 58, then the ICMPv6 part with its checksum field still zero. Carries are folded back in before
  // the complement is stored at 42.
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  sum += static_cast<uint32_t>(payload) + 58;
  for (size_t i = 40; i < p.size(); i += 2) sum += uint32_t(p[i] << 8 | (i + 1 < p.size() ? p[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ipt::put16(&p[42], static_cast<uint16_t>(~sum));
  return p;
}

// The unit carries IPv6 with the kernel's address; Linux has its own on
// the subnet, the kernel's MAC as a static neighbour, and is a configured
// neighbour of the kernel's.
class in6_ether_linux : public ether_linux {
 protected:
  // Called by the tests and not from SetUp, so that they can look for their tools and skip first.
  // A failed assertion leaves just this function, so callers must check HasFatalFailure() before
  // using nbr_ or iff6_.
  void ipv6_up() {
    // The domain is added once per process; a later case finds the routing table already there.
    if (rt_table_get(IF_AF_INET6, 0) == nullptr) net_add_domain(&inet6domain);
    dev_.ifd_media.ifm_class = 3;  // Ethernet: its neighbours are resolved
    iffconfig_req r{};
    r.ifr_af = AF_INET6;
    ASSERT_EQ(in6_ether_iffconfig(&unit_, nullptr, IFOP_ADD, &r, &iff6_, nullptr), 0);
    rtb_ = rt_table_get(IF_AF_INET6, 0);
    ASSERT_NE(rtb_, nullptr);
    // The kernel's address makes the subnet that resolves neighbours and
    // the solicited-node group; Linux is a configured neighbour.
    uint8_t prefix[16] = {};
    memcpy(own6_, kOwn6, 16);
    // Eight bytes are the 64 bits of the prefix; the rest stays zero.
    memcpy(prefix, kOwn6, 8);
    ASSERT_EQ(nd6_ifarequest(iff6_, IFOP_ADD, 64, prefix, 128, own6_, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &ifa_), 0);
    std::string out;
    ASSERT_EQ(peer_.run(kNs, std::string("ip -6 addr add 2001:db8:1::2/64 dev ") + kTap + " nodad", &out), 0) << out;
    ASSERT_EQ(peer_.run(kNs, std::string("ip -6 neigh replace 2001:db8:1::1 lladdr ") + hex_mac(kPortMac) + " dev " +
                               kTap + " nud permanent", &out), 0) << out;
    // The TAP device's MAC is not chosen by the test, so it is read from Linux. The neighbour
    // entry needs it, or the frames would not be addressed to Linux.
    ASSERT_EQ(peer_.run(kNs, std::string("cat /sys/class/net/") + kTap + "/address", &out), 0) << out;
    ASSERT_EQ(sscanf(out.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &linux_mac_[0], &linux_mac_[1], &linux_mac_[2],
                   &linux_mac_[3], &linux_mac_[4], &linux_mac_[5]), 6) << out;
    uint8_t sdl[18] = {18, 18};
    sdl[8] = 6;
    sdl[SDL_ALEN] = 6;
    memcpy(sdl + SDL_DATA, linux_mac_, 6);
    ASSERT_EQ(nd6_rtrequest(rtb_, 1, 128, kLinux6, 9, unit_.ifl_index, 2, 0x40, sdl, &nbr_), 0);
    ASSERT_NE(nbr_, nullptr);
  }
  // Undoes ipv6_up() from the end: neighbour, address, family, then the IPv4 side in the base
  // class. Each step depends on a pointer ipv6_up() fills in, so a set-up that stopped halfway is
  // taken down as far as it went.
  void TearDown() override {
    if (nbr_ != nullptr)
      EXPECT_EQ(nd6_rtrequest(rtb_, 3, 128, kLinux6, 9, unit_.ifl_index, 2, 0x40, nullptr, nullptr), 0);
    if (ifa_ != nullptr)
      EXPECT_EQ(nd6_ifarequest(iff6_, IFOP_DELETE, 0, nullptr, 128, own6_, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0,
                               &ifa_),
                0);
    if (iff6_ != nullptr) {
      iff_t *gone = nullptr;
      EXPECT_EQ(in6_ether_iffconfig(&unit_, iff6_, IFOP_DELETE, nullptr, &gone, nullptr), 0);
    }
    // Put back before the base class removes the device it belongs to.
    dev_.ifd_media.ifm_class = 0;
    ether_linux::TearDown();
  }

  iff_t *iff6_ = nullptr;
  struct rtb *rtb_ = nullptr;
  // A writable copy of kOwn6, kept in the fixture because deleting the address names it again.
  uint8_t own6_[16] = {};
  ifa_t *ifa_ = nullptr;
  uint8_t linux_mac_[6] = {};
  rtentry_t *nbr_ = nullptr;
};

TEST_F(in6_ether_linux, AnEchoThroughAStaticNeighbourIsAnsweredAndLinuxsSolicitationsReachIpv6Input) {
  std::string missing = linuxpeer::peer::probe({"ndisc6"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  ipv6_up();
  if (HasFatalFailure()) return;
  iff_t *iff6 = iff6_;
  rtentry_t *nbr = nbr_;
  const uint8_t *linux_mac = linux_mac_;

  void (*other)(const char *, struct mbuf *) = ether_test_other_input;
  ether_test_other_input = keep_ipv6;
  ipv6_received.clear();
  ASSERT_EQ(peer_.capture_start(kNs, kTap), "");
  // Goes through the static neighbour's next hop, so no neighbour discovery has to happen before
  // the packet leaves.
  for (uint16_t seq = 1; seq <= 2; seq++) EXPECT_EQ(nd6_output(iff6, nbr->rt_nh, packet(echo_request(seq)), 0), 0);
  // A multicast packet to the solicited-node group of Linux's address.
  const uint8_t solicited[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0, 0, 2};
  // The group ends in ff00:2, from the last 24 bits of Linux's address, and so maps to the MAC
  // 33:33:ff:00:00:02. No next hop is given, so the MAC comes from the destination.
  EXPECT_EQ(in6_ether_moutput(iff6, packet(echo_request(3, solicited)), nullptr), 0);
  // Type 129 is an echo reply. Matching the source against Linux's unicast address also covers the
  // echo sent to the group, since a reply never has a multicast source.
  auto replies = [] {
    unsigned n = 0;
    for (const auto &[rcvif, p] : ipv6_received)
      if (p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129 && memcmp(&p[8], kLinux6, 16) == 0) n++;
    return n;
  };
  receive_until(5000, [&] { return replies() >= 3; });
  EXPECT_EQ(replies(), 3u) << "Linux answered the echoes, the group's too, the replies at IPv6 input without their "
                              "header";
  const std::vector<std::string> frames =
      peer_.capture_fields({"eth.dst", "eth.src", "eth.type", "ipv6.dst", "icmpv6.type"}, "icmpv6");
  const std::string own = hex_mac(kPortMac), peer_mac = hex_mac(linux_mac);
  auto seen = [&](const std::string &line) {
    for (const std::string &f : frames)
      if (f == line) return true;
    return false;
  };
  EXPECT_TRUE(seen(peer_mac + "|" + own + "|0x86dd|2001:db8:1::2|128")) << ::testing::PrintToString(frames);
  EXPECT_TRUE(seen("33:33:ff:00:00:02|" + own + "|0x86dd|ff02::1:ff00:2|128")) << ::testing::PrintToString(frames);
  EXPECT_TRUE(seen(own + "|" + peer_mac + "|0x86dd|2001:db8:1::1|129")) << ::testing::PrintToString(frames);
  EXPECT_EQ(peer_.capture_expert(), std::vector<std::string>{});

  // Linux's solicitations for the kernel's address, to its solicited-node
  // group's MAC, reach IPv6 input.
  ipv6_received.clear();
  (void)peer_.run(kNs, std::string("ndisc6 -q -r 2 -w 300 2001:db8:1::1 ") + kTap + " >/dev/null 2>&1 &");
  auto solicitations = [] {
    unsigned n = 0;
    for (const auto &[rcvif, p] : ipv6_received)
      if (p.size() >= 64 && p[6] == 58 && p[40] == 135 && memcmp(&p[48], kOwn6, 16) == 0) n++;
    return n;
  };
  // The wait ends at two solicitations or after the time limit, while the expectation is met by
  // one.
  receive_until(5000, [&] { return solicitations() >= 2; });
  EXPECT_GE(solicitations(), 1u);
  for (const auto &[rcvif, p] : ipv6_received) EXPECT_EQ(rcvif, unit_.ifl_index);

  ether_test_other_input = other;
}

// What Linux sends through the real receive path: an echo of 4000 bytes
// in three fragments is reassembled; a UDP datagram behind hop-by-hop and
// destination options (unknown ones to skip) has its options walked and
// reaches the UDP row with its bytes as they came.
struct through_input {
  std::vector<bytes> received;  // as they arrived, their Ethernet header removed
  // A count of 0 means nothing has been recorded yet; the test resets both records and then waits
  // for the count to change.
  ip6_upper_record echo{}, udp{};
} g_through;

// While set, ICMPv6 and UDP input (-Wl,--wrap=icmp6_input,
// --wrap=udp6_input) hand what reaches them to the upper-layer recorder, so
// that the rows' bytes can be compared.
bool g_record_icmp6;

}  // namespace

// With --wrap, calls to icmp6_input go to __wrap_icmp6_input, and __real_icmp6_input names the
// function itself. C linkage outside the unnamed namespace is required, because the linker matches
// these plain names.
extern "C" int __real_icmp6_input(struct mbuf **mp, int *offp, int proto);
extern "C" int __wrap_icmp6_input(struct mbuf **mp, int *offp, int proto) {
  if (g_record_icmp6) return ip6_upper_record_input(mp, offp, proto);
  return __real_icmp6_input(mp, offp, proto);
}
extern "C" int __real_udp6_input(struct mbuf **mp, int *offp, int proto);
extern "C" int __wrap_udp6_input(struct mbuf **mp, int *offp, int proto) {
  // The same switch as for ICMPv6, so it turns both recorders on or off together.
  if (g_record_icmp6) return ip6_upper_record_input(mp, offp, proto);
  return __real_udp6_input(mp, offp, proto);
}

namespace {

// Hook that keeps a copy of the packet as it arrived and then sends it through real IPv6 input,
// noting what came out at the upper layer. Other inputs' packets are freed, as the hook owns them.
void into_ipv6_input(const char *where, struct mbuf *m) {
  if (strcmp(where, "ip6") != 0) {
    m_freem(m);
    return;
  }
  // The copy must come first, because real input takes the mbuf over.
  bytes p(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, p.data());
  g_through.received.push_back(p);
  // Values from before the packet; comparing them afterwards tells what this one packet caused.
  const uint64_t reassembled = ip6stat.ip6s_reassembled;
  const uint32_t rows = ip6_upper_last.count;
  __real_ip6_recv_input(m);
  while (ip6intr_Q.ifq_head != nullptr) ip6intr(nullptr);
  // Nothing reached an upper layer. That is the normal course for a fragment that does not
  // complete its packet.
  if (ip6_upper_last.count == rows) return;
  // An echo counts when this packet completed a reassembly, so a small unfragmented ICMPv6 packet
  // is passed over.
  if (ip6stat.ip6s_reassembled != reassembled && ip6_upper_last.proto == 58) g_through.echo = ip6_upper_last;
  // Next header 0 at byte 6 says that hop-by-hop options come first. 56 is 40 plus two option
  // headers of 8 bytes, so more than 56 leaves something behind them.
  if (p.size() > 56 && p[6] == 0 && ip6_upper_last.proto == 17) g_through.udp = ip6_upper_last;
}

TEST_F(in6_ether_linux, FragmentsAreReassembledAndOptionsWalkedOnTheirWayToTheRows) {
  std::string missing = linuxpeer::peer::probe({"python3"});
  if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
  ipv6_up();
  if (HasFatalFailure()) return;
  // From here ICMPv6 and UDP packets go to the recorder, so the kernel answers neither; it has to
  // be switched off again at the end.
  g_record_icmp6 = true;
  static_assert(offsetof(struct ip6stat, ip6s_reassembled) == 104);
  void (*other)(const char *, struct mbuf *) = ether_test_other_input;
  ether_test_other_input = into_ipv6_input;
  const int direct = netisr_direct;
  netisr_direct = 1;  // the option and fragment drain runs at once
  g_through = {};
  // The counter runs for the whole process, so the test looks for one more than this.
  const uint64_t reassembled = ip6stat.ip6s_reassembled;

  (void)peer_.run(kNs, "ping -6 -c 1 -s 4000 -W 1 2001:db8:1::1 >/dev/null 2>&1 &");
  receive_until(5000, [&] { return g_through.echo.count != 0; });
  EXPECT_EQ(ip6stat.ip6s_reassembled, reassembled + 1);
  unsigned fragments = 0;
  for (const bytes &p : g_through.received)
    if (p.size() >= 48 && p[6] == 44 && memcmp(&p[8], kLinux6, 16) == 0) fragments++;
  // 4000 data bytes and the 8-byte ICMPv6 header make 4008 to carry. A fragment has room for 1500
  // - 40 - 8 = 1452, rounded down to a multiple of eight: 1448. Two of those carry 2896, and the
  // third the remaining 1112.
  EXPECT_EQ(fragments, 3u) << "4048 bytes over a 1500-byte link";
  EXPECT_EQ(g_through.echo.len, 4008);
  EXPECT_EQ(g_through.echo.off, 40) << "the fragment header is gone";
  EXPECT_EQ(g_through.echo.data[0], 128) << "an echo request";
  EXPECT_EQ(g_through.echo.rcvif, unit_.ifl_index);

  const std::string payload = "options walked";
  // Both option headers are 8 bytes: two for next header and length, then option 0x1e with length
  // 4 and four data bytes. The top two bits of 0x1e are zero, which tells a receiver that does not
  // know the option to skip it.
  const std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM)\n"
      "s.bind(('2001:db8:1::2',4242))\n"
      "hbh=bytes([0,0,0x1e,4,0xa1,0xa2,0xa3,0xa4])\n"
      "dst=bytes([0,0,0x1e,4,0xd1,0xd2,0xd3,0xd4])\n"
      "s.sendmsg([b'" + payload + "'],[(41,54,hbh),(41,59,dst)],0,('2001:db8:1::1',9))\n";
  std::string out;
  ASSERT_EQ(peer_.run(kNs, "python3 -c \"" + script + "\"", &out), 0) << out;
  receive_until(5000, [&] { return g_through.udp.count != 0; });
  const bytes *sent = nullptr;
  // Follows the chain through the packet: byte 6 names hop-by-hop (0), byte 40 destination options
  // (60), byte 48 UDP (17).
  for (const bytes &p : g_through.received)
    if (p.size() > 56 && p[6] == 0 && p[40] == 60 && p[48] == 17) sent = &p;
  ASSERT_NE(sent, nullptr) << "the datagram with its two headers arrived";
  // The option starts two bytes into its header, at 40 + 2 = 42, and the second one at 48 + 2 =
  // 50.
  EXPECT_EQ(bytes(sent->begin() + 42, sent->begin() + 48), (bytes{0x1e, 4, 0xa1, 0xa2, 0xa3, 0xa4}));
  EXPECT_EQ(bytes(sent->begin() + 50, sent->begin() + 56), (bytes{0x1e, 4, 0xd1, 0xd2, 0xd3, 0xd4}));
  EXPECT_EQ(g_through.udp.off, 56);
  // 8 bytes of UDP header and 14 of text make 22. This is an assertion because the comparisons
  // below read that many bytes from the record.
  ASSERT_EQ(g_through.udp.len, static_cast<int>(8 + payload.size()));
  EXPECT_EQ(bytes(g_through.udp.data, g_through.udp.data + g_through.udp.len), bytes(sent->begin() + 56, sent->end()))
      << "the UDP header and payload as Linux sent them";
  EXPECT_EQ(std::string(g_through.udp.data + 8, g_through.udp.data + g_through.udp.len), payload);

  // These three are shared by the whole program, and later cases rely on finding them as they
  // were.
  netisr_direct = direct;
  ether_test_other_input = other;
  g_record_icmp6 = false;
}

}  // namespace

