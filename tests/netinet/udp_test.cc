// UDP and raw IPv4 sockets of this kernel, made by socreate over the
// internet domain: crafted datagrams handed to udp_input and rip_input
// arrive in the sockets' receive buffers, and what the sockets send
// leaves through a recording next hop of the default table. Two more
// tables with a receiving unit each show the table-aware delivery. ICMP
// errors are recorded (tests/netinet/icmp_record.h); every case ends with
// the packet buffers it started with.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "icmp_record.h"
#include "inet_sockets.h"
#include "ip_bytes.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet/udp_var.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/proc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

using Bytes = std::vector<uint8_t>;
using ipt::cksum;
using ipt::get16;
using ipt::put16;

namespace {

// kPeer lies inside the /24 of kPeerNet, the one route SetUp adds to the default table; kOwn lies
// outside it.
const Bytes kOwn = {10, 83, 0, 1}, kPeer = {10, 83, 1, 9}, kPeerNet = {10, 83, 1, 0};
constexpr uint32_t kUnitB = 83, kUnitC = 84;  // receiving units of tables B and C

// Copies four bytes that are already in network order, so s_addr needs no conversion.
in_addr addr(const Bytes &b) {
  in_addr a;
  memcpy(&a, b.data(), 4);
  return a;
}
// Takes the port in host order and converts it here, so callers pass plain numbers.
sockaddr_in sin_of(const Bytes &a, uint16_t port) {
  sockaddr_in s{};
  s.sin_len = 16;
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr = addr(a);
  return s;
}

// A datagram: IPv4 header, then a UDP header (unless raw) and the payload.
struct dgram {
  // The defaults make a good datagram to port 5000 with a checksum; a case changes just the field
  // it is about.
  Bytes src = kPeer, dst = kOwn;
  uint8_t proto = 17, ttl = 64;
  uint16_t sport = 4000, dport = 5000;
  Bytes payload = Bytes(5, 0xab);
  // Negative means the real length, which leaves 0 free to be written as a length.
  int ulen = -1;      // the UDP length field, when not the real one
  bool sum = true;    // a checksum (else 0)
  bool bad_sum = false;

  // Builds the UDP part first, sums it with its checksum field still 0, and then puts an IP header
  // in front. For other protocols the payload follows the IP header directly and no UDP checksum
  // is made.
  Bytes build() const {
    Bytes body;
    if (proto == 17) {
      body.assign(8, 0);
      put16(&body[0], sport);
      put16(&body[2], dport);
      put16(&body[4], ulen >= 0 ? static_cast<unsigned>(ulen) : static_cast<unsigned>(8 + payload.size()));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    if (proto == 17 && sum) {
      Bytes ph = src;
      ph.insert(ph.end(), dst.begin(), dst.end());
      // The pseudo-header takes its length from the UDP length field as written, so a forced ulen
      // goes into the sum as well.
      ph.insert(ph.end(), {0, 17, body[4], body[5]});
      ph.insert(ph.end(), body.begin(), body.end());
      uint16_t s = cksum(ph.data(), ph.size());
      // A computed 0 is sent as 0xffff, because 0 in the field means that no checksum was made.
      // The spoiling bit is flipped after that.
      put16(&body[6], (s == 0 ? 0xffff : s) ^ (bad_sum ? 1 : 0));
    }
    Bytes p(20, 0);
    // Five words of header and no options, which is why the cases pass 20 as the header length.
    p[0] = 0x45;
    put16(&p[2], static_cast<unsigned>(20 + body.size()));
    p[8] = ttl;
    p[9] = proto;
    memcpy(&p[12], src.data(), 4);
    memcpy(&p[16], dst.data(), 4);
    put16(&p[10], cksum(p.data(), 20));
    p.insert(p.end(), body.begin(), body.end());
    return p;
  }
};

std::vector<Bytes> g_sent;
// Stands in for a link's output: keeps a copy of the bytes, checks that the packet header's length
// agrees with the chain, and frees the mbuf, since the next hop is the packet's last owner.
int record_output(rnh_t *, struct mbuf *m, int) {
  g_sent.push_back(mbt::bytes(m));
  EXPECT_EQ(m->m_pkthdr.len, static_cast<int32_t>(g_sent.back().size())) << "a link output sends the header's length";
  m_freem(m);
  return 0;
}

// Puts the datagram in one buffer. The receiving unit selects the table, through the entries SetUp
// makes in iftable; the default is table B's.
struct mbuf *packet(const Bytes &p, uint32_t rcvif = kUnitB) {
  struct mbuf *m = mbt::build({{mbt::PLAIN, static_cast<int>(p.size())}}, p);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}
// Makes n bytes to send as a chain: an empty buffer with the packet header, then as many data
// buffers as m_getm needs. The send paths thus see data that doesn't start in the first buffer,
// and 65507 bytes work the same way as 4.
struct mbuf *data(size_t n, uint8_t fill = 0x5a) {
  struct mbuf *m = m_getm(nullptr, static_cast<int>(n), M_WAITOK, MT_DATA);
  struct mbuf *head = m_gethead(M_WAITOK, MT_DATA);
  head->m_len = 0;
  head->m_next = m;
  Bytes b(n, fill);
  size_t at = 0;
  for (struct mbuf *x = m; x != nullptr; x = x->m_next) {
    // Each buffer is filled to the end of its room, and the last one takes what is left over.
    size_t take = std::min(n - at, static_cast<size_t>(m_trailingspace(x)));
    memcpy(mtod(x, uint8_t *), b.data() + at, take);
    x->m_len = static_cast<int32_t>(take);
    at += take;
  }
  head->m_pkthdr.len = static_cast<int32_t>(n);
  return head;
}
// Lets data() lay out a chain of the right size and then overwrites its bytes in place, so the
// lengths stay as they are.
struct mbuf *data_bytes(const Bytes &b) {
  struct mbuf *m = data(b.size());
  m_copyback(m, 0, static_cast<int>(b.size()), b.data());
  return m;
}

// One received record: sender, control messages and data.
struct record {
  sockaddr_in from{};
  Bytes control, bytes;
};
// Empties the receive buffer and returns its records in order of arrival. Within a record the mbuf
// type decides where the bytes go: the sender's address, control messages or data.
std::vector<record> drain(struct socket *so) {
  std::vector<record> out;
  SOCKBUF_LOCK(&so->so_rcv);
  while (struct mbuf *m = so->so_rcv.sb_mb) {
    record r;
    for (struct mbuf *x = m; x != nullptr; x = x->m_next) {
      const uint8_t *p = mtod(x, const uint8_t *);
      if (x->m_type == MT_SONAME)
        memcpy(&r.from, p, sizeof r.from);
      else if (x->m_type == MT_CONTROL)
        r.control.insert(r.control.end(), p, p + x->m_len);
      else
        r.bytes.insert(r.bytes.end(), p, p + x->m_len);
    }
    out.push_back(r);
    // Dropping the record moves sb_mb to the next one; the loop ends when none is left.
    sbdroprecord_locked(&so->so_rcv);
  }
  SOCKBUF_UNLOCK(&so->so_rcv);
  return out;
}

class udp_base : public mbt::MbufTest {
 protected:
  // Runs once for each of the suites udp and rawip, so start() has to bear a second call in the
  // same program.
  static void SetUpTestSuite() { inet_sockets::start(); }
  void SetUp() override {
    mbt::MbufTest::SetUp();
    t_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(t_, nullptr);
    ASSERT_NE(t_->rtb_addr, nullptr);
    // Makes kOwn the default table's primary address and keeps the old one, which TearDown writes
    // back.
    saved_primary_ = inet_sockets::take_primary(t_, kOwn.data());
    rec_ = inet_sockets::next_hop(record_output);
    // TearDown deletes everything in routes_ from the default table, so a route added to another
    // table must not go in here.
    routes_.push_back(rt_add(t_, 24, kPeerNet.data(), 0, RTT_USER, 0, 0, rec_, nullptr));
    ASSERT_NE(routes_.back(), nullptr);
    // Tables B and C, each with a receiving unit.
    if (iftable[IF_AF_INET] == nullptr) iftable[IF_AF_INET] = itable32_create(0, 64);
    tb_ = table("udp83-b");
    tc_ = table("udp83-c");
    // These two entries tie a receiving unit to its table: a packet from unit 83 is looked up in
    // table B, one from 84 in table C.
    fam_b_.iff_af = fam_c_.iff_af = AF_INET_CODE;
    fam_b_.iff_rtb_id = tb_->rtb_id;
    fam_c_.iff_rtb_id = tc_->rtb_id;
    uint32_t b = kUnitB, c = kUnitC;
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], &fam_b_, &b), 0);
    ASSERT_EQ(itable32_insert(iftable[IF_AF_INET], &fam_c_, &c), 0);
    // Records, statistics and settings are global and outlive a case, so each case starts by
    // putting them to known values. ipstat is not among them; cases that use it compare with a
    // reading of their own.
    g_sent.clear();
    icmptest::calls().clear();
    udpstat = {};
    udp_blackhole = 0;
    udpcksum = 1;
    ip_iif_restrict = 0;
    // Ephemeral ports in order: this program's random source is not started.
    saved_randomized_ = ipport_randomized;
    ipport_randomized = 0;
  }
  // Undoes SetUp in an order that matters: sockets before the routes they may have used, and the
  // base class last, when everything that could hold a packet buffer has let go.
  void TearDown() override {
    ipport_randomized = saved_randomized_;
    for (struct socket *so : sockets_) close(so);
    for (rtentry_t *rt : routes_) rt_delete(t_, rt);
    uint32_t b = kUnitB, c = kUnitC;
    // The entries point to members of the fixture, so they have to leave the table before the
    // fixture goes.
    itable32_remove(iftable[IF_AF_INET], &b);
    itable32_remove(iftable[IF_AF_INET], &c);
    reinterpret_cast<struct sockaddr_in *>(t_->rtb_addr)->sin_addr.s_addr = saved_primary_;
    mbt::MbufTest::TearDown();
  }
  // Returns the named table and makes it if it isn't there yet. TearDown leaves tables B and C in
  // place, so later cases find those of the first.
  static struct rtb *table(const char *name) {
    if (struct rtb *t = rt_table_name_find(AF_INET_CODE, static_cast<uint32_t>(strlen(name) + 1), name)) return t;
    rt_table_req r{};
    r.rtr_af = AF_INET_CODE;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name;
    // The length counts the terminating NUL, here and in the lookup above; the two have to agree
    // for the name to be found again.
    r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    struct rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0) << name;
    return t;
  }
  ucred *cred(uid_t uid, struct prison *jail = nullptr) { return inet_sockets::cred(creds_, uid, jail); }
  // Notes the socket for TearDown only when socreate succeeded, so a refused one is never closed.
  // Without a credential the caller is uid 0.
  int make(int type, int proto, struct socket **so, ucred *c = nullptr) {
    *so = nullptr;
    int error = socreate(AF_INET, so, type, proto, c != nullptr ? c : cred(0), nullptr);
    if (error == 0) sockets_.push_back(*so);
    return error;
  }
  struct socket *udp_socket() {
    struct socket *so;
    EXPECT_EQ(make(SOCK_DGRAM, 17, &so), 0);
    return so;
  }
  struct socket *raw_socket(int proto) {
    struct socket *so;
    EXPECT_EQ(make(SOCK_RAW, proto, &so), 0);
    return so;
  }
  // Empties the receive buffer before the socket is closed. A case that calls this itself has to
  // take the socket out of sockets_, or TearDown would close it a second time.
  static void close(struct socket *so) {
    drain(so);
    inet_sockets::close(so);
  }
  static inpcb *pcb(struct socket *so) { return static_cast<inpcb *>(so->so_pcb); }
  // Goes straight to the protocol's bind entry with no thread.
  static int bind(struct socket *so, const Bytes &a, uint16_t port) {
    sockaddr_in s = sin_of(a, port);
    return so->so_proto->pr_usrreqs->pru_bind(so, reinterpret_cast<sockaddr *>(&s), nullptr);
  }
  // The data is handed over for good: no case frees it, not even after an error.
  static int send(struct socket *so, struct mbuf *m, const Bytes &to, uint16_t port) {
    sockaddr_in s = sin_of(to, port);
    return so->so_proto->pr_usrreqs->pru_send(so, 0, m, reinterpret_cast<sockaddr *>(&s), nullptr, nullptr);
  }
  static int setopt(struct socket *so, int level, int name, int32_t v) {
    sockopt o{SOPT_SET, level, name, &v, sizeof v, nullptr};
    return so->so_proto->pr_ctloutput(so, &o);
  }
  // Starts from -1, so that a call that succeeds without storing a value shows up in the
  // comparison.
  static int32_t getopt(struct socket *so, int level, int name) {
    int32_t v = -1;
    sockopt o{SOPT_GET, level, name, &v, sizeof v, nullptr};
    EXPECT_EQ(so->so_proto->pr_ctloutput(so, &o), 0);
    return v;
  }

  struct rtb *t_ = nullptr, *tb_ = nullptr, *tc_ = nullptr;
  uint32_t saved_primary_ = 0;
  int saved_randomized_ = 0;
  rnh_t *rec_ = nullptr;
  iff_t fam_b_{}, fam_c_{};
  std::vector<rtentry_t *> routes_;
  std::vector<struct socket *> sockets_;
  // A deque, because adding at its end leaves the elements where they are, and sockets keep
  // pointers to their credentials.
  std::deque<ucred> creds_;
};

using udp = udp_base;

// ---- input ----

TEST_F(udp, InputDropsCountsAndDelivers) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  // A good datagram has a UDP length of 8 + 5 = 13. The row with 7 claims less than the UDP header
  // and the row with 20 more than arrived; both are sent without a checksum, so the length alone
  // decides.
  struct row {
    const char *what;
    dgram d;
    int delivered;
    // The one drop counter that has to move; null demands that none of the four summed below does.
    uint32_t udpstat::*counter;
  } rows[] = {
      {"a good datagram", dgram{}, 1, nullptr},
      {"port 0, silently", [] { dgram d; d.dport = 0; return d; }(), 0, nullptr},
      {"UDP length 7, silently", [] { dgram d; d.ulen = 7; d.sum = false; return d; }(), 0, nullptr},
      {"UDP length beyond the payload", [] { dgram d; d.ulen = 20; d.sum = false; return d; }(), 0,
       &udpstat::udps_badlen},
      {"a zero checksum", [] { dgram d; d.sum = false; return d; }(), 1, nullptr},
      {"a bad checksum", [] { dgram d; d.bad_sum = true; return d; }(), 0, &udpstat::udps_badsum},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    udpstat = {};
    udp_input(packet(r.d.build()), 20);
    std::vector<record> got = drain(so);
    ASSERT_EQ(got.size(), static_cast<size_t>(r.delivered));
    if (r.delivered) {
      EXPECT_EQ(got[0].bytes, r.d.payload);
      EXPECT_EQ(got[0].from.sin_port, htons(4000));
      EXPECT_EQ(got[0].from.sin_addr.s_addr, addr(kPeer).s_addr);
    }
    EXPECT_EQ(udpstat.udps_ipackets, 1u);
    // The sum shows that a drop was counted once and under no second heading, which the check of a
    // single counter would miss.
    uint32_t others = udpstat.udps_badlen + udpstat.udps_badsum + udpstat.udps_noport + udpstat.udps_hdrops;
    EXPECT_EQ(others, r.counter != nullptr ? 1u : 0u);
    if (r.counter != nullptr) EXPECT_EQ(udpstat.*r.counter, 1u);
  }
  // None of the rows, dropped or delivered, may draw an ICMP error.
  EXPECT_TRUE(icmptest::calls().empty());
}

TEST_F(udp, AFullReceiveBufferDropsAndCounts) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  // The five payload bytes would fit into 16, but a record also holds the sender's 16-byte
  // address.
  so->so_rcv.sb_hiwat = 16;
  udp_input(packet(dgram{}.build()), 20);
  EXPECT_TRUE(drain(so).empty());
  EXPECT_EQ(udpstat.udps_fullsock, 1u);
}

TEST_F(udp, TheListsAndStatisticsThroughSysctl) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  (void)raw_socket(89);
  for (const char *name : {"net.inet.udp.pcblist", "net.inet.raw.pcblist"}) {
    SCOPED_TRACE(name);
    inpcbinfo *info = strstr(name, "udp") != nullptr ? &udbinfo : &ripcbinfo;
    size_t len = 0, got = 0;
    // With no buffer given, the call just reports the size to allow for.
    ASSERT_EQ(kernel_sysctlbyname(nullptr, name, nullptr, nullptr, nullptr, 0, &len, 0), 0);
    uint32_t n = info->count;
    // The estimate leaves room for an eighth more PCBs than there are now: 8 of them give 9
    // entries of 344 bytes and 48 besides, 3144 in all. The read below returns n entries exactly.
    EXPECT_EQ(len, (n + n / 8) * 344u + 48u);
    std::vector<uint8_t> buf(len);
    ASSERT_EQ(kernel_sysctlbyname(nullptr, name, buf.data(), &len, nullptr, 0, &got, 0), 0);
    EXPECT_EQ(got, n * 344u + 48u);
  }
  udpstat = {};
  udpstat.udps_opackets = 7;
  uint32_t rec[12];
  // The statistics leave as twelve 32-bit words, 48 bytes; the sent-datagram count is the word at
  // index 10, and 7 marks it.
  size_t len = sizeof rec;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet.udp.stats", rec, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(rec[10], 7u);
}

TEST_F(udp, NoSocketGetsPortUnreachableUnlessBroadcastOrBlackhole) {
  dgram d;
  // No socket is bound to 5999, so each of the three datagrams ends without a receiver.
  d.dport = 5999;
  udp_input(packet(d.build()), 20);
  ASSERT_EQ(icmptest::calls().size(), 1u);
  // Type 3 with code 3 is ICMP's port unreachable.
  EXPECT_EQ(icmptest::calls()[0], (icmptest::call{3, 3, 0, 1}));
  EXPECT_EQ(udpstat.udps_noport, 1u);
  struct mbuf *m = packet(d.build());
  // Marked as a link broadcast, the same datagram is counted as such and draws no ICMP error.
  m->m_flags |= 0x100;
  udp_input(m, 20);
  EXPECT_EQ(udpstat.udps_noportbcast, 1u);
  udp_blackhole = 1;
  udp_input(packet(d.build()), 20);
  // Still the first error alone: neither the broadcast nor the blackholed datagram added one. The
  // port counter below reaches 3 because it counts all of them.
  EXPECT_EQ(icmptest::calls().size(), 1u);
  EXPECT_EQ(udpstat.udps_noport, 3u);
}

TEST_F(udp, SocketsOfTwoTablesGetOnlyTheirOwnDatagrams) {
  struct socket *b = udp_socket(), *c = udp_socket();
  // The tables are set before the binds, so that both sockets can hold port 5000, one in each
  // table.
  pcb(b)->table_index = tb_->rtb_id;
  pcb(c)->table_index = tc_->rtb_id;
  ASSERT_EQ(bind(b, {0, 0, 0, 0}, 5000), 0);
  ASSERT_EQ(bind(c, {0, 0, 0, 0}, 5000), 0);
  for (int i = 0; i < 3; i++) {
    dgram d;
    d.payload = {static_cast<uint8_t>(i)};
    // Datagrams 0 and 2 arrive on unit B and datagram 1 on unit C. The payload is the number, so
    // the records show which socket got which.
    udp_input(packet(d.build(), i == 1 ? kUnitC : kUnitB), 20);
  }
  std::vector<record> rb = drain(b), rc = drain(c);
  ASSERT_EQ(rb.size(), 2u);
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rb[0].bytes, Bytes{0});
  EXPECT_EQ(rb[1].bytes, Bytes{2});
  EXPECT_EQ(rc[0].bytes, Bytes{1});
  // Pinned to no table and of no logical router: every table's.
  struct socket *any = udp_socket();
  any->so_lrid = SO_LRID_NONE;
  ASSERT_EQ(bind(any, {0, 0, 0, 0}, 5002), 0);
  for (uint32_t unit : {kUnitB, kUnitC}) {
    dgram d;
    d.dport = 5002;
    udp_input(packet(d.build(), unit), 20);
  }
  EXPECT_EQ(drain(any).size(), 2u);
}

TEST_F(udp, ABroadcastReachesOneSocket) {
  struct socket *a = udp_socket(), *b = udp_socket();
  // Both sockets need the option for the second bind to the same port to succeed.
  a->so_options |= SO_REUSEPORT;
  b->so_options |= SO_REUSEPORT;
  ASSERT_EQ(bind(a, {0, 0, 0, 0}, 5000), 0);
  ASSERT_EQ(bind(b, {0, 0, 0, 0}, 5000), 0);
  dgram d;
  d.dst = {255, 255, 255, 255};
  struct mbuf *m = packet(d.build());
  m->m_flags |= 0x100;
  udp_input(m, 20);
  // Which of the two gets the datagram is left open; just the total is fixed.
  EXPECT_EQ(drain(a).size() + drain(b).size(), 1u);
}

TEST_F(udp, HeadersOptionDeliversTheTwentyEightHeaderBytes) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  EXPECT_EQ(getopt(so, 17, 1), 0);
  ASSERT_EQ(setopt(so, 17, 1, 1), 0);
  // A set option reads back as its flag bit, 0x2000, and not as the 1 that was stored.
  EXPECT_EQ(getopt(so, 17, 1), 0x2000);
  int32_t v;
  // Built by hand, because getopt() expects the call to succeed.
  sockopt other{SOPT_GET, 17, 2, &v, sizeof v, nullptr};
  EXPECT_EQ(so->so_proto->pr_ctloutput(so, &other), ENOPROTOOPT);
  dgram d;
  Bytes p = d.build();
  udp_input(packet(p), 20);
  std::vector<record> got = drain(so);
  ASSERT_EQ(got.size(), 1u);
  // The data is the whole packet as it arrived: 20 bytes of IP header, 8 of UDP header, then the
  // payload.
  EXPECT_EQ(got[0].bytes, p);
  EXPECT_EQ(got[0].bytes.size(), 28u + d.payload.size());
}

TEST_F(udp, ThreeLabelsGiveATwentyEightByteLabelMessage) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 3503), 0);
  dgram d;
  d.dport = 3503;
  // Three entries, the last with the bottom-of-stack bit, then one more.
  Bytes stack = {0, 1, 0x10, 64, 0, 2, 0x20, 64, 0, 3, 0x31, 64, 0, 4, 0x41, 64};
  struct mbuf *labels = mbt::build({{mbt::PLAIN, 16}}, stack);
  // The label stack travels beside the datagram in an mbuf of its own. The low bit of an entry's
  // third byte marks the bottom: 0x10 and 0x20 lack it and 0x31 has it, so the fourth entry must
  // not be copied.
  udp_input_labels(packet(d.build()), 20, labels);
  std::vector<record> got = drain(so);
  ASSERT_EQ(got.size(), 1u);
  // Three words of control header with the total length 28 first, then four bytes with the count 3
  // in the second, then three entries of four bytes: 12 + 4 + 12 = 28.
  Bytes want(28, 0);
  uint32_t head[3] = {28, 0, 112};
  memcpy(want.data(), head, 12);
  want[13] = 3;
  memcpy(&want[16], stack.data(), 12);
  EXPECT_EQ(got[0].control, want);
}

TEST_F(udp, MinimumTtlAndRouterAlertPorts) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  // The minimum is inclusive: the datagram with 254 is dropped and the one with 255 delivered.
  pcb(so)->min_ttl = 255;
  for (uint8_t ttl : {254, 255}) {
    dgram d;
    d.ttl = ttl;
    udp_input(packet(d.build()), 20);
  }
  EXPECT_EQ(drain(so).size(), 1u);
  for (auto [port, local] : {std::pair{3503, 1}, {3784, 1}, {53, 0}}) {
    dgram d;
    d.dport = static_cast<uint16_t>(port);
    // The router-alert hook only says whether the packet is for this system: 1 for ports 3503 and
    // 3784, 0 for 53. The packet stays the caller's, so it is freed here.
    struct mbuf *m = packet(d.build());
    EXPECT_EQ(ip_recv_ra_pkt[17](&m, 20), local) << port;
    m_freem(m);
  }
}

TEST_F(udp, IcmpErrorsReachTheQuotedConnectionOrEveryConnectionToTheHost) {
  struct socket *a = udp_socket(), *b = udp_socket();
  ASSERT_EQ(bind(a, {0, 0, 0, 0}, 5000), 0);
  ASSERT_EQ(bind(b, {0, 0, 0, 0}, 5001), 0);
  for (struct socket *so : {a, b}) {
    // Both sockets connect to the same peer and port, so nothing but the local port tells them
    // apart.
    sockaddr_in peer = sin_of(kPeer, 4000);
    ASSERT_EQ(so->so_proto->pr_usrreqs->pru_connect(so, reinterpret_cast<sockaddr *>(&peer), nullptr), 0);
  }
  // The quoted datagram is a's: a port unreachable refuses a alone.
  dgram quoted;
  // An ICMP error quotes the datagram that caused it, so this one is written as sent by socket a:
  // from kOwn:5000 to kPeer:4000.
  quoted.src = kOwn;
  quoted.dst = kPeer;
  quoted.sport = 5000;
  quoted.dport = 4000;
  Bytes q = quoted.build();
  icmp_ctlparam param{reinterpret_cast<struct ip *>(q.data()), t_, 0};
  sockaddr_in host = sin_of(kPeer, 0);
  // Eight bytes reach just to the end of the address: length, family, port and the four address
  // bytes.
  host.sin_len = 8;
  udp_ctlinput(11, reinterpret_cast<sockaddr *>(&host), &param);
  EXPECT_EQ(a->so_error, ECONNREFUSED);
  EXPECT_EQ(b->so_error, 0);
  // Commands without an error of their own change nothing; a dead host
  // reaches every connection to it, whatever header is quoted.
  a->so_error = 0;
  // socket a's error was cleared above, so a command that sets one would be seen.
  udp_ctlinput(1, reinterpret_cast<sockaddr *>(&host), &param);
  udp_ctlinput(22, reinterpret_cast<sockaddr *>(&host), &param);
  EXPECT_EQ(a->so_error, 0);
  udp_ctlinput(6, reinterpret_cast<sockaddr *>(&host), &param);
  EXPECT_EQ(a->so_error, 64);
  EXPECT_EQ(b->so_error, 64);
}

TEST_F(udp, TheConnectedSourceRestrictionAsksForARouteOfTheReceivingUnit) {
  // The socket is pinned to table B, the table of the default receiving unit, so the restriction
  // is the one thing that can stop these datagrams.
  struct socket *so = udp_socket();
  pcb(so)->table_index = tb_->rtb_id;
  pcb(so)->flags |= PCBF_IFL_RESTRICT;
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  // ipstat runs on from earlier cases, so the check is against this reading.
  uint32_t badrcvif = ipstat.ips_badrcvif;
  udp_input(packet(dgram{}.build()), 20);
  EXPECT_EQ(drain(so).size(), 1u) << "the restriction is off";
  ip_iif_restrict = 1;
  udp_input(packet(dgram{}.build()), 20);
  EXPECT_TRUE(drain(so).empty());
  EXPECT_EQ(ipstat.ips_badrcvif, badrcvif + 1);
  // Puts the peer's subnet on unit B in table B. The route is deleted by hand below, because
  // TearDown removes routes from the default table only.
  rtentry_t *rt = rt_add(tb_, 24, kPeerNet.data(), 0, 7, kUnitB, 0, rec_, nullptr);
  ASSERT_NE(rt, nullptr);
  udp_input(packet(dgram{}.build()), 20);
  EXPECT_EQ(drain(so).size(), 1u) << "the source is on a subnet of the unit";
  rt_delete(tb_, rt);
  ip_iif_restrict = 0;
}

// ---- output ----

TEST_F(udp, OutputErrors) {
  struct socket *so = udp_socket();
  auto *ur = so->so_proto->pr_usrreqs;
  // No destination is given and the socket isn't connected.
  EXPECT_EQ(ur->pru_send(so, 0, data(4), nullptr, nullptr, nullptr), ENOTCONN);
  sockaddr_in bad = sin_of(kPeer, 7);
  bad.sin_family = AF_INET6;
  EXPECT_EQ(ur->pru_send(so, 0, data(4), reinterpret_cast<sockaddr *>(&bad), nullptr, nullptr), EAFNOSUPPORT);
  sockaddr_in cut = sin_of(kPeer, 7);
  // The address occupies bytes 4 to 7 of the structure, so a length of 6 cuts it in half.
  cut.sin_len = 6;
  EXPECT_EQ(ur->pru_send(so, 0, data(4), reinterpret_cast<sockaddr *>(&cut), nullptr, nullptr), EINVAL)
      << "an address too short to hold one";
  EXPECT_EQ(send(so, data(4), kPeer, 0), EADDRNOTAVAIL);
  EXPECT_EQ(send(so, data(4), {0, 0, 0, 0}, 7), EADDRNOTAVAIL);
  // 65508 bytes and 28 of headers make 65536, one more than the 16-bit total length can hold.
  // 65507 makes exactly 65535 and goes out.
  EXPECT_EQ(send(so, data(65508), kPeer, 7), EMSGSIZE);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(send(so, data(65507), kPeer, 7), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].size(), 65535u);
  EXPECT_EQ(get16(&g_sent[0][2]), 65535u);
  sockaddr_in peer = sin_of(kPeer, 7);
  ASSERT_EQ(ur->pru_connect(so, reinterpret_cast<sockaddr *>(&peer), nullptr), 0);
  // A connected socket takes no destination, not even the one it is connected to.
  EXPECT_EQ(send(so, data(4), kPeer, 7), EISCONN);
  // Of all these sends just the largest datagram counts; the refused ones leave the counter alone.
  EXPECT_EQ(udpstat.udps_opackets, 1u);
}

TEST_F(udp, SentDatagramsCarryTheirChecksumAndAZeroSumGoesAsAllOnes) {
  struct socket *so = udp_socket();
  ASSERT_EQ(send(so, data_bytes({0, 0}), kPeer, 7), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  // Refers into g_sent, and the next send may move its elements, so p is good only until then.
  const Bytes &p = g_sent[0];
  EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), kOwn);
  EXPECT_EQ(p[8], 64) << "the socket's TTL";
  EXPECT_EQ(p[9], 17);
  Bytes ph(p.begin() + 12, p.begin() + 20);
  // Zero byte, protocol 17 and a UDP length of 8 + 2 = 10 complete the pseudo-header. Summing over
  // a packet that includes its own right checksum gives 0.
  ph.insert(ph.end(), {0, 17, 0, 10});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  EXPECT_EQ(cksum(ph.data(), ph.size()), 0) << "the sum holds";
  // The same datagram whose payload is that checksum sums to 0.
  uint16_t c0 = get16(&p[26]);
  // With a zero payload the checksum is the complement of the sum over the rest. Put in the
  // payload, it brings that sum to 0xffff, whose complement is 0. This works because the same
  // socket keeps the ports and the size is still two bytes.
  ASSERT_EQ(send(so, data_bytes({static_cast<uint8_t>(c0 >> 8), static_cast<uint8_t>(c0)}), kPeer, 7), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(get16(&g_sent[1][26]), 0xffffu);
  udpcksum = 0;
  ASSERT_EQ(send(so, data(3), kPeer, 7), 0);
  // With checksums turned off the field is 0, which tells the receiver that there is none.
  EXPECT_EQ(get16(&g_sent[2][26]), 0u);
}

TEST_F(udp, ABroadcastFromAnUnboundSocketTakesTheDefaultTablesUnitAndTheGroupTtl) {
  static ifl_t unit{};
  unit.ifl_index = 85;
  static iff_t primary{};
  primary.iff_af = AF_INET_CODE;
  primary.iff_ifl = &unit;
  // The table's own unit is put back right after each send and before any assertion, so that a
  // failing one can't leave the table pointing at this case's structures.
  struct iff *saved = t_->rtb_primary_iff;
  t_->rtb_primary_iff = &primary;
  const Bytes all = {255, 255, 255, 255};
  // The broadcast address lies outside the peer's /24, so it needs a host route of its own to
  // reach the recorder.
  routes_.push_back(rt_add(t_, 32, all.data(), 0, RTT_USER, 0, 0, rec_, nullptr));
  ASSERT_NE(routes_.back(), nullptr);
  struct socket *so = udp_socket();
  // Unlike the usual TTL of 64, the value 3 shows in the header that a broadcast takes the
  // multicast TTL.
  pcb(so)->mcast_ttl = 3;
  int error = send(so, data(8), all, 9);
  t_->rtb_primary_iff = saved;
  ASSERT_EQ(error, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(Bytes(g_sent[0].begin() + 12, g_sent[0].begin() + 16), kOwn);
  EXPECT_EQ(g_sent[0][8], 3);
  // Without a unit for the default table there is no source.
  t_->rtb_primary_iff = nullptr;
  // A fresh socket, so that nothing the first send may have left on the other one plays a part.
  struct socket *other = udp_socket();
  error = send(other, data(8), all, 9);
  t_->rtb_primary_iff = saved;
  EXPECT_EQ(error, EHOSTUNREACH);
}

TEST_F(udp, GetcredLooksInTableOne) {
  struct socket *so = udp_socket();
  ASSERT_EQ(bind(so, {0, 0, 0, 0}, 5000), 0);
  sockaddr_in peer = sin_of(kPeer, 4000);
  ASSERT_EQ(so->so_proto->pr_usrreqs->pru_connect(so, reinterpret_cast<sockaddr *>(&peer), nullptr), 0);
  // The query names our end first and the peer's second.
  sockaddr_in q[2] = {sin_of(kOwn, 5000), sin_of(kPeer, 4000)};
  xucred x{};
  size_t len = sizeof x;
  struct thread td{};
  td.td_ucred = cred(0);
  // Asks as the thread td, whose credential is changed further down; the same query is refused to
  // uid 1000.
  auto ask = [&] { return kernel_sysctlbyname(&td, "net.inet.udp.getcred", &x, &len, q, sizeof q, nullptr, 0); };
  pcb(so)->table_index = tb_->rtb_id;
  EXPECT_EQ(ask(), ENOENT) << "pinned to another table";
  pcb(so)->table_index = 1;
  EXPECT_EQ(ask(), 0);
  EXPECT_EQ(x.cr_uid, 0u);
  td.td_ucred = cred(1000);
  EXPECT_NE(ask(), 0) << "only the superuser asks";
}

// ---- raw sockets ----

using rawip = udp_base;

TEST_F(rawip, EveryMatchingSocketGetsACopy) {
  // Protocol 0 matches every protocol, so `any` gets a copy beside a and b, while the socket for
  // 17 gets none.
  struct socket *a = raw_socket(89), *b = raw_socket(89), *any = raw_socket(0), *other = raw_socket(17);
  struct socket *elsewhere = raw_socket(89);
  // It has the right protocol but is pinned to table C, and the packet arrives on unit B.
  pcb(elsewhere)->table_index = tc_->rtb_id;
  dgram d;
  d.proto = 89;
  Bytes p = d.build();
  uint32_t noproto = ipstat.ips_noproto, delivered = ipstat.ips_delivered;
  rip_input(packet(p), 20);
  for (struct socket *so : {a, b, any}) {
    std::vector<record> got = drain(so);
    ASSERT_EQ(got.size(), 1u);
    // A raw socket's data begins with the IP header, so the whole packet is compared.
    EXPECT_EQ(got[0].bytes, p);
    EXPECT_EQ(got[0].from.sin_addr.s_addr, addr(kPeer).s_addr);
  }
  EXPECT_TRUE(drain(other).empty());
  EXPECT_TRUE(drain(elsewhere).empty());
  EXPECT_EQ(ipstat.ips_noproto, noproto) << "the last match has a protocol";
  // Nobody for protocol 90 but the protocol-0 socket: delivered, and still
  // an unknown protocol; for nobody at all, one delivered taken back.
  d.proto = 90;
  rip_input(packet(d.build()), 20);
  EXPECT_EQ(drain(any).size(), 1u);
  EXPECT_EQ(ipstat.ips_noproto, noproto + 1);
  close(any);
  // Closed by the case itself, so it has to leave the list before TearDown closes what is on it.
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), any));
  rip_input(packet(d.build()), 20);
  EXPECT_EQ(ipstat.ips_noproto, noproto + 2);
  // rip_input takes back one delivery when no socket matches. Nothing here counted the packet as
  // delivered beforehand, so the figure ends one below its start.
  EXPECT_EQ(ipstat.ips_delivered, delivered - 1);
}

TEST_F(rawip, ReceiveAllCountsFlagChangesOnly) {
  struct socket *so = raw_socket(89);
  // The count is kept per protocol number over all sockets, so it goes by changes of the flag:
  // setting it twice adds 1, and clearing it takes that 1 away.
  uint16_t before = ip_recv_all[89];
  EXPECT_EQ(setopt(so, 0, 105, 1), 0);
  EXPECT_EQ(setopt(so, 0, 105, 1), 0);
  EXPECT_EQ(ip_recv_all[89], before + 1);
  // Reads back as the flag bit, not as the 1 that was set.
  EXPECT_EQ(getopt(so, 0, 105), 0x800);
  EXPECT_EQ(setopt(so, 0, 105, 0), 0);
  EXPECT_EQ(ip_recv_all[89], before);
  EXPECT_EQ(setopt(so, 0, 2, 1), 0);
  EXPECT_EQ(getopt(so, 0, 2), 0x8);
  // The same option name under level 1 is refused.
  EXPECT_EQ(setopt(so, 1, 2, 1), EINVAL);
  // A socket closed with the flag gives its count back.
  EXPECT_EQ(setopt(so, 0, 105, 1), 0);
  close(so);
  // The one socket of this case is already closed, so TearDown must find the list empty.
  sockets_.clear();
  EXPECT_EQ(ip_recv_all[89], before);
}

TEST_F(rawip, HeaderIncludedSends) {
  struct socket *so = raw_socket(89);
  ASSERT_EQ(setopt(so, 0, 2, 1), 0);
  // Makes a header with protocol 89 and TTL 9 and fills it up with 0x77 to the total length. The
  // total is written either in network order or as the host stores it.
  auto header = [](unsigned total, bool host_order, uint16_t id, uint8_t vhl = 0x45) {
    Bytes h(20, 0);
    h[0] = vhl;
    if (host_order) {
      uint16_t t = static_cast<uint16_t>(total);
      memcpy(&h[2], &t, 2);
    } else {
      put16(&h[2], total);
    }
    put16(&h[4], id);
    h[8] = 9;
    h[9] = 89;
    memcpy(&h[12], kOwn.data(), 4);
    memcpy(&h[16], kPeer.data(), 4);
    // Totals from 21 to 99 set the size and others give 24 bytes; the rows here use 24 and 25.
    h.resize(total > 20 && total < 100 ? total : 24, 0x77);
    return h;
  };
  struct row {
    const char *what;
    Bytes pkt;
    int error;
  } rows[] = {
      {"network order", header(24, false, 0x1234), 0},
      {"host order, converted", header(24, true, 0x1234), 0},
      {"identification 0 filled", header(24, false, 0), 0},
      {"total larger than the packet", header(25, false, 0x1234), EINVAL},
      {"shorter than a header", Bytes(12, 0x45), EINVAL},
      {"header length below 5 words", header(24, false, 0x1234, 0x44), EINVAL},
  };
  // Cut back to 24 bytes after it was built, so that the header claims one byte more than there
  // is.
  rows[3].pkt.resize(24);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g_sent.clear();
    EXPECT_EQ(send(so, data_bytes(r.pkt), kPeer, 0), r.error);
    ASSERT_EQ(g_sent.size(), r.error == 0 ? 1u : 0u);
    if (r.error != 0) continue;
    const Bytes &p = g_sent[0];
    // Whichever order the caller used, the total leaves in network order.
    EXPECT_EQ(get16(&p[2]), 24u);
    // An identification the caller gave is kept; a 0 is replaced, and the new value is only known
    // not to be 0.
    if (get16(&r.pkt[4]) != 0)
      EXPECT_EQ(get16(&p[4]), 0x1234u);
    else
      EXPECT_NE(get16(&p[4]), 0u);
    EXPECT_EQ(p[8], 9) << "the caller's TTL";
  }
}

TEST_F(rawip, TheKernelsHeaderCountsItselfInTheLengths) {
  struct socket *so = raw_socket(89);
  // One size small and one larger, so the header's 20 bytes have to be added for both: 28 and 320.
  for (size_t n : {size_t{8}, size_t{300}}) {
    SCOPED_TRACE(n);
    g_sent.clear();
    ASSERT_EQ(send(so, data(n), kPeer, 0), 0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].size(), 20 + n);
    EXPECT_EQ(get16(&g_sent[0][2]), 20 + n) << "the total length";
    EXPECT_EQ(g_sent[0][9], 89);
  }
}

TEST_F(rawip, ASendDestinationRewritesTheHeaderOnlyThroughAResolveRoute) {
  struct socket *so = raw_socket(89);
  ASSERT_EQ(setopt(so, 0, 2, 1), 0);
  // The first address gets a host route through the resolve hop; the second falls under the /24
  // that SetUp added.
  const Bytes resolved = {10, 83, 2, 7}, plain = {10, 83, 1, 7};
  rnh_t *resolve = rnh_alloc2(sizeof(struct rnh), 0, 0);
  resolve->rnh_type = RNH_RESOLVE;
  // Both hops end in the same recorder, so the two packets can be compared side by side.
  resolve->rnh_output = record_output;
  routes_.push_back(rt_add(t_, 32, resolved.data(), 0, RTT_USER, 0, 0, resolve, nullptr));
  ASSERT_NE(routes_.back(), nullptr);
  Bytes h(24, 0);
  h[0] = 0x45;
  put16(&h[2], 24);
  put16(&h[4], 1);
  h[8] = 9;
  h[9] = 89;
  memcpy(&h[12], kOwn.data(), 4);
  // The header names a third address, so the packet that leaves shows whether its destination came
  // from the header or from the send call.
  memcpy(&h[16], Bytes{10, 83, 1, 1}.data(), 4);
  ASSERT_EQ(send(so, data_bytes(h), resolved, 0), 0);
  ASSERT_EQ(send(so, data_bytes(h), plain, 0), 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(Bytes(g_sent[0].begin() + 16, g_sent[0].begin() + 20), resolved);
  EXPECT_EQ(Bytes(g_sent[1].begin() + 16, g_sent[1].begin() + 20), (Bytes{10, 83, 1, 1}));
  // No route covers this address, so the send fails before anything is put out.
  EXPECT_EQ(send(so, data_bytes(h), {10, 99, 0, 1}, 0), EHOSTUNREACH);
}

TEST_F(rawip, AttachNeedsThePrivilegeAndTheJailSetting) {
  struct socket *so;
  EXPECT_EQ(make(SOCK_RAW, 89, &so, cred(1000)), EPERM);
  static struct prison jail;
  jail.pr_ip = 0x0a530001;
  jail.pr_ref = 1;
  int saved = jail_allow_raw_sockets;
  jail_allow_raw_sockets = 0;
  // Being uid 0 isn't enough inside a jail while the setting is off.
  EXPECT_EQ(make(SOCK_RAW, 89, &so, cred(0, &jail)), EPERM);
  jail_allow_raw_sockets = saved;
  // The IP header has one byte for the protocol, so 255 is the highest number a socket can ask
  // for.
  EXPECT_EQ(make(SOCK_RAW, 256, &so), EPROTONOSUPPORT);
  EXPECT_EQ(make(SOCK_RAW, 255, &so), 0);
}

}  // namespace
