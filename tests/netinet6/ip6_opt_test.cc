// IPv6 socket options and packet options over the control blocks of the
// IPv6 tests: one table of option requests (set, then get) with their
// errors and effects, the raw checksum option, and the control-message
// parser of sends and of the options buffer. Privilege is the test's
// (suser), and user copies are plain copies.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "../route/route_start.h"
#include "in6_pcb_world.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace {
// The answer the wrapped suser gives: 0 while this is set, EPERM otherwise. The fixture's SetUp
// clears it before each test, so a test that turned it on and stopped early at a failed ASSERT
// does not leak privilege into the next one.
bool privileged;
}

extern "C" {
int __wrap_suser(struct thread *) { return privileged ? 0 : EPERM; }
// Source and destination both lie in the test's memory, so the copy cannot fail here and no option
// request answers EFAULT.
int __wrap_copyin(const void *from, void *to, size_t len) {
  memcpy(to, from, len);
  return 0;
}
int __wrap_copyout(const void *from, void *to, size_t len) {
  memcpy(to, from, len);
  return 0;
}
}

namespace {

using in6t::icmp6_sw;
using in6t::raw6_sw;
protosw &udp6_opt_sw = in6t::udp6_sw;

// 2001:db8::7701. SetUpTestSuite adds it to table 0 as a /128 with a local next hop, which is what
// makes it an acceptable source in the control-message tests.
const uint8_t kRouterAddr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77, 0x01};

// A world of control blocks with one zeroed thread that option requests run as. Both directions
// build a fresh sockopt per call, so nothing carries over between requests except what the control
// block itself keeps.
struct opt_world : in6t::pcb_world {
  thread td{};
  inpcb *pcb(protosw *sw = &udp6_opt_sw, uid_t uid = 0) { return make(sw, uid); }
  // Returns the handler's error unchanged. The level defaults to 41, the IPv6 level; a test passes
  // another one to see it refused. The cast is needed because sockopt has one non-const value
  // pointer for both directions.
  int set(inpcb *inp, int name, const void *v, size_t len, int level = 41) {
    sockopt s{};
    s.sopt_dir = SOPT_SET;
    s.sopt_level = level;
    s.sopt_name = name;
    s.sopt_val = const_cast<void *>(v);
    s.sopt_valsize = static_cast<u_int>(len);
    s.sopt_td = &td;
    // The checksum option belongs to the raw handler and the other names go to the general one, so
    // a caller picks the handler through the name alone.
    return name == IPV6_CHECKSUM ? ip6_raw_ctloutput(inp->socket, &s) : ip6_ctloutput(inp->socket, &s);
  }
  int set_int(inpcb *inp, int name, int v) { return set(inp, name, &v, sizeof v); }
  // len works both ways: the size of the buffer going in, the size the handler reports coming out.
  // For IPV6_RTABLE_INDEX 4 goes in and 2 comes back, so a caller that reuses the variable has to
  // set it again.
  int get(inpcb *inp, int name, void *v, size_t *len) {
    sockopt s{};
    s.sopt_dir = SOPT_GET;
    s.sopt_level = 41;
    s.sopt_name = name;
    s.sopt_val = v;
    s.sopt_valsize = static_cast<u_int>(*len);
    s.sopt_td = &td;
    int error = name == IPV6_CHECKSUM ? ip6_raw_ctloutput(inp->socket, &s) : ip6_ctloutput(inp->socket, &s);
    *len = s.sopt_valsize;
    return error;
  }
  // The value is preset to -12345, so a get that answers 0 without writing shows up as a wrong
  // value. Use it for options of four bytes: a two-byte answer would leave half of the preset in
  // place.
  int get_int(inpcb *inp, int name, int *v) {
    *v = -12345;
    size_t len = sizeof *v;
    return get(inp, name, v, &len);
  }
};

class ip6_opt_t : public ::testing::Test {
 protected:
  // The routing layer, the mutexes and the route are process-wide, so the static flag makes this
  // run once even when gtest repeats the suite.
  static void SetUpTestSuite() {
    static bool started;
    if (started) return;
    started = true;
    route_layer_start(true);
    if (maxsockets < 4096) maxsockets = 4096;
    // The two mutexes are initialised only if nothing has done so yet, because mtx_init must not
    // be run on a live mutex.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    rtb *t6 = rt_table_get(28, 0);
    ASSERT_NE(t6, nullptr);
    // The permanent local next hop of the table is what marks the address as the router's own; a
    // route with a unicast next hop would not do that.
    ASSERT_NE(rt_add(t6, 128, kRouterAddr, 0, 7, 0, 0, rt_table_perm_nh(t6, RNH_LOCAL), nullptr), nullptr);
  }
  void SetUp() override { privileged = false; }
  opt_world w;
};
using ip6_opt = ip6_opt_t;

// Marks a row whose option cannot be read back. It equals the value get_int presets, so it can
// never be confused with a real answer of the rows.
constexpr int kNoGet = -12345;

// Each row sets one option, reads it back, and then repeats an accepted request with wrong sizes.
// After a refusal the value read is the untouched default: hop limit -2 gives EINVAL and the get
// still returns -1.
TEST_F(ip6_opt, EveryOptionRow) {
  struct row {
    const char *what;
    int name;
    int value;
    bool priv;
    // 0x2000000 is the mark an RFC 2292 option leaves in the control block, as RefusalsAndEffects
    // checks. Setting it directly tests the refusal without issuing such an option first.
    uint32_t preset_flags;  // PCB flags before the request
    int error;
    int get;  // the value read back after the request, or kNoGet
  } rows[] = {
      {"unicast hops -1", IPV6_UNICAST_HOPS, -1, false, 0, 0, -1},
      {"unicast hops 255", IPV6_UNICAST_HOPS, 255, false, 0, 0, 255},
      {"unicast hops -2", IPV6_UNICAST_HOPS, -2, false, 0, EINVAL, -1},
      {"unicast hops 256", IPV6_UNICAST_HOPS, 256, false, 0, EINVAL, -1},
      {"port range high", IPV6_PORTRANGE, 1, false, 0, 0, 1},
      {"port range low", IPV6_PORTRANGE, 2, false, 0, 0, 2},
      {"port range 3", IPV6_PORTRANGE, 3, false, 0, EINVAL, 0},
      {"2292 packet info", IPV6_2292PKTINFO, 1, false, 0, 0, 1},
      {"2292 hop limit", IPV6_2292HOPLIMIT, 1, false, 0, 0, 1},
      {"2292 hop-by-hop unprivileged", IPV6_2292HOPOPTS, 1, false, 0, EPERM, 0},
      {"2292 hop-by-hop", IPV6_2292HOPOPTS, 1, true, 0, 0, 1},
      {"2292 destination options unprivileged", IPV6_2292DSTOPTS, 1, false, 0, EPERM, 0},
      {"2292 destination options", IPV6_2292DSTOPTS, 1, true, 0, 0, 1},
      {"2292 routing header", IPV6_2292RTHDR, 1, false, 0, 0, 1},
      {"v6only unbound", IPV6_V6ONLY, 1, false, 0, 0, 1},
      {"receive packet info", IPV6_RECVPKTINFO, 1, false, 0, 0, 1},
      {"receive packet info after 2292", IPV6_RECVPKTINFO, 1, false, 0x2000000, EINVAL, 0},
      {"receive hop limit after 2292", IPV6_RECVHOPLIMIT, 1, false, 0x2000000, EINVAL, 0},
      {"receive routing header after 2292", IPV6_RECVRTHDR, 1, false, 0x2000000, EINVAL, 0},
      {"receive hop-by-hop unprivileged", IPV6_RECVHOPOPTS, 1, false, 0, EPERM, 0},
      {"receive hop-by-hop after 2292", IPV6_RECVHOPOPTS, 1, true, 0x2000000, EINVAL, 0},
      {"receive destination options", IPV6_RECVDSTOPTS, 1, true, 0, 0, 1},
      {"receive destination options unprivileged", IPV6_RECVDSTOPTS, 1, false, 0, EPERM, 0},
      {"receive dst options before rthdr", IPV6_RECVRTHDRDSTOPTS, 1, true, 0, 0, 1},
      {"minimum MTU 1", IPV6_USE_MIN_MTU, 1, false, 0, 0, 1},
      {"minimum MTU 2", IPV6_USE_MIN_MTU, 2, false, 0, EINVAL, -1},
      {"receive path MTU", IPV6_RECVPATHMTU, 1, false, 0, 0, 1},
      {"hop limit as a sticky option", IPV6_HOPLIMIT, 5, false, 0, ENOPROTOOPT, kNoGet},
      {"hop limit after 2292", IPV6_HOPLIMIT, 5, false, 0x2000000, EINVAL, kNoGet},
      {"receive traffic class", IPV6_RECVTCLASS, 1, false, 0, 0, 1},
      {"receive traffic class after 2292", IPV6_RECVTCLASS, 1, false, 0x2000000, EINVAL, 0},
      {"auto flow label off", IPV6_AUTOFLOWLABEL, 0, false, 0, 0, 0},
      {"traffic class 255", IPV6_TCLASS, 255, false, 0, 0, 255},
      {"traffic class 256", IPV6_TCLASS, 256, false, 0, EINVAL, 0},
      {"do not fragment", IPV6_DONTFRAG, 1, false, 0, 0, 1},
      {"temporary addresses -1", IPV6_PREFER_TEMPADDR, -1, false, 0, 0, -1},
      {"temporary addresses 2", IPV6_PREFER_TEMPADDR, 2, false, 0, EINVAL, -1},
      {"receive route table", IPV6_RECVRTABLE, 1, false, 0, 0, 1},
      {"flow label top", IPV6_FLOWLABEL_VALUE, 0xfffff, false, 0, 0, 0xfffff},
      {"flow label too big", IPV6_FLOWLABEL_VALUE, 0x100000, false, 0, EINVAL, 0},
      {"traffic class value", IPV6_TCLASS_VALUE, 0xab, false, 0, 0, 0xab},
      {"traffic class value 256", IPV6_TCLASS_VALUE, 256, false, 0, EINVAL, 0},
      {"incoming-interface restriction", IPV6_IIF_RESTRICT, 1, false, 0, 0, 1},
      {"receive next header", IPV6_RECVNXT, 1, false, 0, 0, 1},
      {"receive link-layer source", IPV6_RECVLLADDR, 1, false, 0, 0, 1},
      {"an unknown option", 99, 1, false, 0, ENOPROTOOPT, kNoGet},
  };
  for (const row &r : rows) {
    // A new world per row, since flags and sticky options stay in the control block and would
    // change the outcome of later rows.
    opt_world cw;
    inpcb *p = cw.pcb();
    p->flags |= r.preset_flags;
    privileged = r.priv;
    EXPECT_EQ(cw.set_int(p, r.name, r.value), r.error) << r.what;
    if (r.get != kNoGet) {
      int v;
      EXPECT_EQ(cw.get_int(p, r.name, &v), 0) << r.what;
      EXPECT_EQ(v, r.get) << r.what;
    }
    // Options taking an int want exactly four bytes.
    if (r.error == 0) {
      // On a little-endian machine the first four of these eight bytes are the row's accepted
      // value, so a refusal of 8 bytes can only come from the size.
      int64_t big = r.value;
      EXPECT_EQ(cw.set(p, r.name, &big, 3), EINVAL) << r.what << ": 3 bytes";
      // IPV6_PORTRANGE is held to the 3-byte check alone; the test asserts nothing about eight
      // bytes for it.
      if (r.name != IPV6_PORTRANGE) EXPECT_EQ(cw.set(p, r.name, &big, 8), EINVAL) << r.what << ": 8 bytes";
    }
  }
  privileged = false;
}

// Two blocks are used because p ends up with the RFC 2292 mark, which would make later requests on
// it fail for the wrong reason. The remaining checks run on q.
TEST_F(ip6_opt, RefusalsAndEffects) {
  inpcb *p = w.pcb();
  // Bound: the family choice is made.
  p->local_port = htons(1);
  // A nonzero local port is enough to count as bound; with the port back at 0 the same request
  // succeeds.
  EXPECT_EQ(w.set_int(p, IPV6_V6ONLY, 1), EINVAL);
  p->local_port = 0;
  ASSERT_EQ(w.set_int(p, IPV6_V6ONLY, 1), 0);
  // The option works through the PCBV_IPV4 bit of version: set to 1 it removes the bit, set to 0
  // it gives the bit back, so the choice can be reversed while the block is unbound.
  EXPECT_FALSE(p->version & PCBV_IPV4);
  ASSERT_EQ(w.set_int(p, IPV6_V6ONLY, 0), 0);
  EXPECT_TRUE(p->version & PCBV_IPV4);
  // After an RFC 2292 option the standard packet options are refused, even
  // valid ones.
  uint8_t pktinfo[20] = {};
  // The same twenty bytes are accepted here and refused below, which leaves the mark set in
  // between as the sole cause of the EINVAL.
  ASSERT_EQ(w.set(p, IPV6_PKTINFO, pktinfo, sizeof pktinfo), 0);
  ASSERT_EQ(w.set_int(p, IPV6_2292PKTINFO, 0), 0);
  EXPECT_TRUE(p->flags & 0x2000000) << "marked whatever the value";
  EXPECT_EQ(w.set(p, IPV6_PKTINFO, pktinfo, sizeof pktinfo), EINVAL);
  // Flow label and traffic class keep each other's half.
  inpcb *q = w.pcb();
  // Both values live beside each other in the flow word of the IPv6 header, 8 bits of class above
  // 20 bits of label. Writing the all-ones label after the class, and then the class again, would
  // expose a wrong mask in either direction.
  ASSERT_EQ(w.set_int(q, IPV6_TCLASS_VALUE, 0x5c), 0);
  ASSERT_EQ(w.set_int(q, IPV6_FLOWLABEL_VALUE, 0xfffff), 0);
  int v;
  ASSERT_EQ(w.get_int(q, IPV6_TCLASS_VALUE, &v), 0);
  EXPECT_EQ(v, 0x5c);
  ASSERT_EQ(w.set_int(q, IPV6_TCLASS_VALUE, 0x11), 0);
  ASSERT_EQ(w.get_int(q, IPV6_FLOWLABEL_VALUE, &v), 0);
  EXPECT_EQ(v, 0xfffff);
  // A dual-stack block's IPv4 packets leave with the unicast hop limit.
  ASSERT_EQ(w.set_int(q, IPV6_UNICAST_HOPS, 7), 0);
  // The IPv6 hop limit is mirrored into the IPv4 ttl of the block, and -1 puts the system default
  // ip_defttl back instead of storing -1.
  EXPECT_EQ(q->ttl, 7);
  ASSERT_EQ(w.set_int(q, IPV6_UNICAST_HOPS, -1), 0);
  EXPECT_EQ(q->ttl, ip_defttl);
  // Binding and table as two bytes; negative values refused.
  EXPECT_EQ(w.set_int(q, IPV6_BOUND_IFL, -1), EINVAL);
  EXPECT_EQ(w.set_int(q, IPV6_RTABLE_INDEX, -1), EINVAL);
  // Just the low 16 bits survive: 0x10005 & 0xffff is 5, and the get below reports a length of 2.
  ASSERT_EQ(w.set_int(q, IPV6_RTABLE_INDEX, 0x10005), 0);
  uint16_t s = 0;
  size_t len = 4;
  ASSERT_EQ(w.get(q, IPV6_RTABLE_INDEX, &s, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(s, 5);
  // The multicast hop limit reads the default until it is set.
  ASSERT_EQ(w.get_int(q, IPV6_MULTICAST_HOPS, &v), 0);
  EXPECT_EQ(v, ip6_defmcasthlim);
  // The flag is kept apart from the value because 0 is a legal hop limit; the value alone could
  // not tell "set to 0" from "not set".
  in6p(q)->mcast_hlim_set = 1;
  in6p(q)->mcast_hlim = 0;
  ASSERT_EQ(w.get_int(q, IPV6_MULTICAST_HOPS, &v), 0);
  EXPECT_EQ(v, 0) << "an explicit 0 stays 0";
  // Group membership can be requested but not read, which has its own error, EOPNOTSUPP, not the
  // ENOPROTOOPT of an unknown name.
  EXPECT_EQ(w.get_int(q, IPV6_JOIN_GROUP, &v), EOPNOTSUPP);
  // Another level, and no request.
  EXPECT_EQ(w.set(q, IPV6_UNICAST_HOPS, &v, 4, 0), EINVAL);
  EXPECT_EQ(ip6_ctloutput(q->socket, nullptr), EINVAL);
}

// The counter is indexed by protocol, here 17 for UDP, and both the RFC 2292 option and its
// successor feed it. Traced from the starting value: p asks twice, +1; q asks through the old
// name, +2; p withdraws twice, +1; q withdraws, +0.
TEST_F(ip6_opt, HopByHopAsksAreCountedOncePerSocket) {
  // The counter is global and other tests ask for these options too, so the checks are relative to
  // the value found here.
  const uint16_t before = ip6_recv_hopopts[17];
  inpcb *p = w.pcb(), *q = w.pcb();
  privileged = true;
  ASSERT_EQ(w.set_int(p, IPV6_RECVHOPOPTS, 1), 0);
  ASSERT_EQ(w.set_int(p, IPV6_RECVHOPOPTS, 1), 0);
  EXPECT_EQ(ip6_recv_hopopts[17], before + 1) << "asking twice counts once";
  ASSERT_EQ(w.set_int(q, IPV6_2292HOPOPTS, 1), 0);
  EXPECT_EQ(ip6_recv_hopopts[17], before + 2);
  ASSERT_EQ(w.set_int(p, IPV6_RECVHOPOPTS, 0), 0);
  // Withdrawing twice must take away one count at most. The counter is compared as a uint16_t, and
  // going below 0 would wrap it to 65535.
  ASSERT_EQ(w.set_int(p, IPV6_RECVHOPOPTS, 0), 0);
  EXPECT_EQ(ip6_recv_hopopts[17], before + 1);
  ASSERT_EQ(w.set_int(q, IPV6_2292HOPOPTS, 0), 0);
  EXPECT_EQ(ip6_recv_hopopts[17], before);
  privileged = false;
}

// A raw socket starts with -1, no checksum offset, and then takes even offsets: 5 is refused, 6
// accepted. An ICMPv6 socket accepts 2, where the ICMPv6 header has its checksum, and refuses 4
// although it is even.
TEST_F(ip6_opt, RawChecksumOffset) {
  inpcb *raw = w.pcb(&raw6_sw), *icmp = w.pcb(&icmp6_sw);
  int v;
  ASSERT_EQ(w.get_int(raw, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(w.set_int(raw, IPV6_CHECKSUM, -1), EINVAL);
  EXPECT_EQ(w.set_int(raw, IPV6_CHECKSUM, 5), EINVAL);
  ASSERT_EQ(w.set_int(raw, IPV6_CHECKSUM, 6), 0);
  ASSERT_EQ(w.get_int(raw, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, 6);
  // The offset 6 was accepted above as an int, so the refusal here comes from the two-byte size.
  int16_t small = 6;
  EXPECT_EQ(w.set(raw, IPV6_CHECKSUM, &small, 2), EINVAL);
  EXPECT_EQ(w.set_int(icmp, IPV6_CHECKSUM, 4), EINVAL);
  EXPECT_EQ(w.set_int(icmp, IPV6_CHECKSUM, 2), 0);
  ASSERT_EQ(w.get_int(icmp, IPV6_CHECKSUM, &v), 0);
  EXPECT_EQ(v, 2);
  // Built by hand because set() would send this name to the general handler. No value or thread is
  // supplied: the name, and after it the level, must be enough for the refusal.
  sockopt s{};
  s.sopt_dir = SOPT_SET;
  s.sopt_level = 41;
  s.sopt_name = IPV6_V6ONLY;
  EXPECT_EQ(ip6_raw_ctloutput(raw->socket, &s), ENOPROTOOPT);
  s.sopt_level = 0;
  EXPECT_EQ(ip6_raw_ctloutput(raw->socket, &s), EINVAL);
}

// Control data of one buffer from messages of (type, data).
struct cmsg {
  int type;
  std::vector<uint8_t> data;
  int level = 41;
  // An int message has length 12 + 4 = 16, so -16 gives a length field of 0 and 8 gives 24 in a
  // buffer of 16 bytes.
  int len_delta = 0;  // added to the length field
};
// Writes each message as length, level and type of four bytes each, then the data, then zeros up
// to a multiple of 4. The length field leaves the padding out: 19 bytes of data give a length of
// 31 in 32 bytes. No messages give an mbuf of length 0. The caller frees the result.
mbuf *control_of(const std::vector<cmsg> &msgs, int trailing = 0) {
  std::vector<uint8_t> b;
  for (const cmsg &c : msgs) {
    uint32_t len = static_cast<uint32_t>(12 + c.data.size() + c.len_delta);
    size_t at = b.size();
    b.resize(at + 12);
    memcpy(&b[at], &len, 4);
    memcpy(&b[at + 4], &c.level, 4);
    memcpy(&b[at + 8], &c.type, 4);
    b.insert(b.end(), c.data.begin(), c.data.end());
    while (b.size() % 4) b.push_back(0);
  }
  // Trailing zeros stand for a cut-off message; the 8 used by a row are fewer than the 12 bytes of
  // a message header.
  b.resize(b.size() + trailing);
  // A plain mbuf holds MLEN bytes, so a longer set of messages needs a cluster to stay in one
  // contiguous buffer.
  mbuf *m = b.size() > MLEN ? m_getclust(M_NOWAIT, MT_CONTROL, 0) : m_getone(M_NOWAIT, MT_CONTROL);
  EXPECT_NE(m, nullptr);
  memcpy(mtod(m, uint8_t *), b.data(), b.size());
  m->m_len = static_cast<int>(b.size());
  return m;
}
std::vector<uint8_t> int_bytes(int v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}
// The layout of in6_pktinfo: sixteen bytes of address, then the interface index in host order. A
// null address leaves the unspecified one, which asks for a unit without choosing a source.
std::vector<uint8_t> pktinfo_of(const uint8_t *a, uint32_t ifindex) {
  std::vector<uint8_t> b(20, 0);
  if (a != nullptr) memcpy(b.data(), a, 16);
  memcpy(b.data() + 16, &ifindex, 4);
  return b;
}
// The buffer has the 28 bytes of a sockaddr_in6 whatever len says, so a row with length 27 tests
// the length field inside the address and not the size of the message. The address starts at byte
// 8, after port and flow information.
std::vector<uint8_t> sin6_bytes(int family, int len, const uint8_t *a) {
  std::vector<uint8_t> b(28, 0);
  b[0] = static_cast<uint8_t>(len);
  b[1] = static_cast<uint8_t>(family);
  memcpy(b.data() + 8, a, 16);
  return b;
}
// A type 0 routing header of (ext_len + 1) * 8 bytes. An address takes two units of eight, so
// rthdr(2, 1) is 24 bytes with one address still to visit, while rthdr(2, 2) claims two segments
// with room for one.
std::vector<uint8_t> rthdr(int ext_len, int segleft) {
  std::vector<uint8_t> b(static_cast<size_t>((ext_len + 1) * 8), 0);
  b[1] = static_cast<uint8_t>(ext_len);
  b[2] = 0;
  b[3] = static_cast<uint8_t>(segleft);
  return b;
}
// Eight bytes are present in any case; a len of 12 claims more than the message carries and is
// answered with EMSGSIZE.
std::vector<uint8_t> sdl(int len, uint32_t index) {
  std::vector<uint8_t> b(8, 0);
  b[0] = static_cast<uint8_t>(len);
  b[1] = 18;
  memcpy(b.data() + 4, &index, 4);
  return b;
}

// The parser is called directly, so privilege comes in as an argument here and not through suser.
// The row with level 0 carries the hop limit 999, which would be EINVAL if it were parsed; its
// success shows that it was passed over.
TEST_F(ip6_opt, ControlMessages) {
  const uint8_t foreign[16] = {0x20, 0x01, 0x0d, 0xb8, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct row {
    const char *what;
    std::vector<cmsg> msgs;
    int trailing;
    bool priv;
    uid_t uid;
    int error;
  } rows[] = {
      {"none", {}, 0, false, 0, 0},
      {"hop limit", {{IPV6_HOPLIMIT, int_bytes(255)}}, 0, false, 0, 0},
      {"hop limit 256", {{IPV6_HOPLIMIT, int_bytes(256)}}, 0, false, 0, EINVAL},
      {"a short remainder", {{IPV6_HOPLIMIT, int_bytes(1)}}, 8, false, 0, EINVAL},
      {"a zero length", {{IPV6_HOPLIMIT, int_bytes(1), 41, -16}}, 0, false, 0, EINVAL},
      {"a length beyond the buffer", {{IPV6_HOPLIMIT, int_bytes(1), 41, 8}}, 0, false, 0, EINVAL},
      {"another level is skipped", {{IPV6_HOPLIMIT, int_bytes(999), 0}}, 0, false, 0, 0},
      {"packet info of a missing unit", {{IPV6_PKTINFO, pktinfo_of(nullptr, 9999)}}, 0, false, 0, ENXIO},
      {"packet info of 19 bytes", {{IPV6_PKTINFO, std::vector<uint8_t>(19)}}, 0, false, 0, EINVAL},
      {"a multicast packet-info source", {{IPV6_PKTINFO, pktinfo_of(group, 0)}}, 0, false, 0, EADDRNOTAVAIL},
      {"next hop unprivileged", {{IPV6_NEXTHOP, sin6_bytes(28, 28, foreign)}}, 0, false, 0, EPERM},
      {"next hop of family 2", {{IPV6_NEXTHOP, sin6_bytes(2, 28, foreign)}}, 0, true, 0, EAFNOSUPPORT},
      {"next hop of length 27", {{IPV6_NEXTHOP, sin6_bytes(28, 27, foreign)}}, 0, true, 0, EINVAL},
      {"next hop multicast", {{IPV6_NEXTHOP, sin6_bytes(28, 28, group)}}, 0, true, 0, EINVAL},
      {"next hop", {{IPV6_NEXTHOP, sin6_bytes(28, 28, foreign)}}, 0, true, 0, 0},
      {"routing header", {{IPV6_RTHDR, rthdr(2, 1)}}, 0, false, 0, 0},
      {"routing header, segments left not half", {{IPV6_RTHDR, rthdr(2, 2)}}, 0, false, 0, EINVAL},
      {"routing header, odd length", {{IPV6_RTHDR, rthdr(1, 0)}}, 0, false, 0, EINVAL},
      {"hop-by-hop unprivileged", {{IPV6_HOPOPTS, std::vector<uint8_t>(8)}}, 0, false, 0, EPERM},
      {"hop-by-hop of a wrong length", {{IPV6_HOPOPTS, std::vector<uint8_t>(12)}}, 0, true, 0, EINVAL},
      {"outgoing unit beyond its data", {{IP6_OPT_OUTIF, sdl(12, 3)}}, 0, false, 0, EMSGSIZE},
      {"receive unit beyond its data", {{IP6_OPT_RCVIF, sdl(12, 3)}}, 0, false, 0, EMSGSIZE},
      {"source of a non-root socket", {{IP6_OPT_SRCADDR, std::vector<uint8_t>(kRouterAddr, kRouterAddr + 16)}}, 0,
       false, 1000, EPERM},
      {"source of 8 bytes", {{IP6_OPT_SRCADDR, std::vector<uint8_t>(8)}}, 0, false, 0, EMSGSIZE},
      {"route table -1", {{IPV6_RTABLE_INDEX, int_bytes(-1)}}, 0, false, 0, EINVAL},
      {"unknown type", {{99, int_bytes(1)}}, 0, false, 0, ENOPROTOOPT},
  };
  for (const row &r : rows) {
    opt_world cw;
    inpcb *p = cw.pcb(&udp6_opt_sw, r.uid);
    mbuf *c = control_of(r.msgs, r.trailing);
    // Left uninitialised on purpose of the check: ip6_clearpktopts runs on it after errors as
    // well, so ip6_setpktopts must bring the block into a clearable state before it can fail.
    ip6_pktopts opts;
    ip6_sendopts out{};
    out.want_src = 1;
    EXPECT_EQ(ip6_setpktopts(c, &opts, nullptr, r.priv, 17, &out, p), r.error) << r.what;
    ip6_clearpktopts(&opts, -1);
    m_freem(c);
  }
  EXPECT_EQ(ip6_setpktopts(nullptr, nullptr, nullptr, 0, 17, nullptr, nullptr), EINVAL);
}

// A source that is not the router's own is no error: the call answers 0 and reports through
// src_given that none was taken. With trust_src set the same foreign address is taken.
TEST_F(ip6_opt, PacketInfoSourcesAndUnits) {
  inpcb *p = w.pcb();
  const uint8_t foreign[16] = {0x20, 0x01, 0x0d, 0xb8, 0xee, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  struct row {
    const char *what;
    std::vector<cmsg> msgs;
    bool src_given;
    bool trust;
  } rows[] = {
      {"the router's address", {{IPV6_PKTINFO, pktinfo_of(kRouterAddr, 0)}}, true, false},
      {"a foreign address is ignored", {{IPV6_PKTINFO, pktinfo_of(foreign, 0)}}, false, false},
      {"a source message of the router's", {{IP6_OPT_SRCADDR, std::vector<uint8_t>(kRouterAddr, kRouterAddr + 16)}},
       true, false},
      {"a foreign source message is ignored", {{IP6_OPT_SRCADDR, std::vector<uint8_t>(foreign, foreign + 16)}}, false,
       false},
      {"a trusted foreign source", {{IP6_OPT_SRCADDR, std::vector<uint8_t>(foreign, foreign + 16)}}, true, true},
  };
  for (const row &r : rows) {
    mbuf *c = control_of(r.msgs);
    ip6_pktopts opts;
    ip6_sendopts out{};
    out.want_src = 1;
    out.trust_src = r.trust;
    EXPECT_EQ(ip6_setpktopts(c, &opts, nullptr, 0, 17, &out, p), 0) << r.what;
    EXPECT_EQ(out.src_given != 0, r.src_given) << r.what;
    ip6_clearpktopts(&opts, -1);
    m_freem(c);
  }
  // The outgoing and receive units, and a table, in one buffer.
  mbuf *c = control_of({{IP6_OPT_OUTIF, sdl(8, 3)}, {IP6_OPT_RCVIF, sdl(8, 4)}, {IPV6_RTABLE_INDEX, int_bytes(6)},
                        {IPV6_TCLASS, int_bytes(200)}});
  ip6_pktopts opts;
  // want_src stays 0 here, since units and table are reported without asking for a source.
  ip6_sendopts out{};
  ASSERT_EQ(ip6_setpktopts(c, &opts, nullptr, 0, 17, &out, p), 0);
  EXPECT_EQ(out.oif, 3u);
  EXPECT_TRUE(out.oif_given);
  EXPECT_EQ(out.rcvif, 4u);
  EXPECT_EQ(out.rtable, 6);
  EXPECT_EQ(out.rtable_seen, 1);
  // The outgoing unit goes to two places, the send's result and the packet options, and both must
  // agree.
  EXPECT_EQ(opts.ip6po_ifindex, 3u);
  EXPECT_EQ(opts.ip6po_tclass, 200);
  ip6_clearpktopts(&opts, -1);
  m_freem(c);
}

TEST_F(ip6_opt, StickyBlockAndOptionsBuffer) {
  inpcb *p = w.pcb();
  privileged = true;
  std::vector<uint8_t> hbh(8, 0), rh = rthdr(2, 1);
  ASSERT_EQ(w.set(p, IPV6_HOPOPTS, hbh.data(), hbh.size()), 0);
  ASSERT_EQ(w.set(p, IPV6_RTHDR, rh.data(), rh.size()), 0);
  ASSERT_EQ(w.set_int(p, IPV6_TCLASS, 46), 0);
  // The block belongs to the control block, and the test only borrows the pointer to compare
  // addresses with the copy made for a send.
  ip6_pktopts *sticky = in6p(p)->outputopts.p;
  ASSERT_NE(sticky, nullptr);
  ASSERT_NE(sticky->ip6po_hbh, nullptr);
  // A send copies the sticky block and adds its own.
  mbuf *c = control_of({{IPV6_HOPLIMIT, int_bytes(3)}});
  ip6_pktopts opts;
  ASSERT_EQ(ip6_setpktopts(c, &opts, sticky, 0, 17, nullptr, p), 0);
  EXPECT_EQ(opts.ip6po_hlim, 3);
  EXPECT_EQ(opts.ip6po_tclass, 46);
  ASSERT_NE(opts.ip6po_rthdr, nullptr);
  // The copy matters because the clear on the next line releases what opts holds. With a shared
  // pointer it would take the socket's routing header along, which is read back intact just below.
  EXPECT_NE(opts.ip6po_rthdr, sticky->ip6po_rthdr) << "a copy of its own";
  ip6_clearpktopts(&opts, -1);
  m_freem(c);
  uint8_t back[64];
  size_t len = sizeof back;
  ASSERT_EQ(w.get(p, IPV6_RTHDR, back, &len), 0);
  EXPECT_EQ(len, rh.size());
  // The previous get left 24 here, the size of the routing header, so the full buffer size has to
  // be restored.
  len = sizeof back;
  ASSERT_EQ(w.get(p, IPV6_NEXTHOP, back, &len), 0);
  EXPECT_EQ(len, 0u) << "no next hop";
  // An options buffer replaces the block; an empty one removes it.
  inpcb *q = w.pcb();
  mbuf *buf = control_of({{IPV6_2292HOPLIMIT, int_bytes(9)}, {IPV6_2292RTHDR, rh}});
  ASSERT_EQ(w.set(q, IPV6_2292PKTOPTIONS, mtod(buf, uint8_t *), static_cast<size_t>(buf->m_len)), 0);
  m_freem(buf);
  ASSERT_NE(in6p(q)->outputopts.p, nullptr);
  EXPECT_EQ(in6p(q)->outputopts.p->ip6po_hlim, 9);
  EXPECT_NE(in6p(q)->outputopts.p->ip6po_rthdr, nullptr);
  // A null buffer of length 0 is the request to drop the sticky options, and it leaves a null
  // pointer rather than an empty block.
  ASSERT_EQ(w.set(q, IPV6_2292PKTOPTIONS, nullptr, 0), 0);
  EXPECT_EQ(in6p(q)->outputopts.p, nullptr);
  buf = control_of({{IPV6_HOPLIMIT, int_bytes(300)}});
  // The hop limit 300 is out of range. The failed request must not leave a half-built block
  // behind, so the pointer is still null afterwards.
  EXPECT_EQ(w.set(q, IPV6_2292PKTOPTIONS, mtod(buf, uint8_t *), static_cast<size_t>(buf->m_len)), EINVAL);
  EXPECT_EQ(in6p(q)->outputopts.p, nullptr);
  m_freem(buf);
  // As a socket option the RFC 2292 packet options are refused.
  int one = 1;
  ip6_pktopts *block = nullptr;
  EXPECT_EQ(ip6_pcbopt(IPV6_2292PKTINFO, reinterpret_cast<uint8_t *>(&one), 4, &block, 1, 17), ENOPROTOOPT);
  // The call got the address of block and may have filled it before refusing, so whatever it holds
  // is released here.
  ip6_freepcbopts(block);
  privileged = false;
}

}  // namespace
