// IP-level socket options, multicast memberships and the control data of
// datagram sockets, on PCBs of test sockets over the started family: units
// A and B with IPv4 families in table 0, the router's address 10.0.0.1 on
// A with its connected network 10.0.0.0/24. Every case ends with the
// packet buffers and tags it started with, and with no group left joined.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../mbuf/mbuf_support.h"
#include "inet_start.h"
#include "inet_unit.h"
#include "kernel_locks.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/igmp.h"
#include "netinet/in_mcast.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/ip.h"
#include "netinet/ip_moptions.h"
#include "netinet/ip_pfetag.h"
#include "netinet/ip_var.h"
#include "netvpls/vpls_oam.h"
#include "platform/qrv_syscaps.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/ucred.h"

using bytes = std::vector<uint8_t>;

namespace {

// Takes over the packet and reports success, so whatever a join or a leave sends through the
// family's multicast output is freed here and leaves no buffer behind at the end of a case.
int drop_moutput(iff_t *, struct mbuf *m, rnh_t *) {
  m_freem(m);
  return 0;
}
// The value-initialised struct leaves the other hooks null; only multicast output is given a
// function.
const struct iff_procs kProcs = [] {
  struct iff_procs p{};
  p.moutput = drop_moutput;
  return p;
}();

using unit = inet_unit;
// With family false no procs are passed, which gives a unit that has no IPv4 family. The unit
// kBare is made that way, for the rows that expect EADDRNOTAVAIL.
void attach(unit &u, uint32_t index, bool family = true) { inet_unit_attach(u, index, family ? &kProcs : nullptr); }
void detach(unit &u) { inet_unit_detach(u); }

struct in_addr in(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t k[4] = {a, b, c, d};
  return {in_addr_from_bytes(k)};
}
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Copies the object as it lies in memory, so numbers come out in host byte order and a struct
// brings its padding along. Option values and control records are built from this; a field in
// network order needs its own conversion first.
template <typename T>
bytes raw(const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  return bytes(p, p + sizeof v);
}
// Joins byte strings without padding or alignment between them; a part that needs alignment has to
// bring its own filler.
bytes cat(std::initializer_list<bytes> parts) {
  bytes v;
  for (const bytes &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// Copies instead of casting, since the pointer may lead to bytes that are not aligned for a 32-bit
// read.
uint32_t word_at(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The indexes tell the units apart in results: A owns the address and the connected network, B has
// only the IPv4 family, and the bare one has no family at all.
constexpr uint32_t kUnitA = 71, kUnitB = 72, kBare = 73;
const struct in_addr kOwn = in(10, 0, 0, 1), kNeighbour = in(10, 0, 0, 5), kNowhere = in(192, 0, 2, 9);

domain inet_dom = [] {
  domain d{};
  d.dom_family = AF_INET;
  return d;
}();
// Protocol 17 is UDP, the protocol of the PCBs made below. The switch points to the domain above,
// through which a socket's address family is found.
protosw udp_sw = [] {
  protosw p{};
  p.pr_protocol = 17;
  p.pr_domain = &inet_dom;
  return p;
}();

// Sockets of a case with their credentials and PCBs, detached at its end.
struct world {
  // Deques, because emplace_back leaves references to existing elements valid. A socket points to
  // its credential and a PCB to its socket, so elements that moved as the container grew would
  // leave those pointers dangling.
  std::deque<socket> sockets;
  std::deque<ucred> creds;
  // Holds the PCBs that are still attached. A PCB detached early has to be taken out, or the
  // destructor would detach it a second time.
  std::vector<inpcb *> pcbs;

  // Makes a datagram socket by hand instead of going through socket creation, then lets
  // in_pcballoc hang a PCB on it. The default uid 0 is the superuser; pass another uid to test a
  // right that the sender lacks.
  inpcb *pcb(uid_t uid = 0) {
    socket &so = sockets.emplace_back();
    ucred &c = creds.emplace_back();
    c.cr_uid = uid;
    so.so_type = SOCK_DGRAM;
    so.so_cred = &c;
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = &udp_sw;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    EXPECT_EQ(in_pcballoc(&so, &udbinfo, "udpinp"), 0);
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    // The IPv4 mark is set by hand on the fresh PCB, before any option call sees it.
    inp->version |= PCBV_IPV4;
    pcbs.push_back(inp);
    return inp;
  }
  // Detaches one PCB in the middle of a case, to watch what detaching does. Its socket and
  // credential stay in place until the world ends.
  void detach(inpcb *inp) {
    in_pcbdetach(inp);
    std::erase(pcbs, inp);
  }
  ~world() {
    // The PCBs go first, while their sockets, credentials and mutexes still exist; the mutexes are
    // destroyed only after the last detach.
    for (inpcb *inp : pcbs) in_pcbdetach(inp);
    for (socket &so : sockets) mtx_destroy(SOCK_MTX(&so));
  }
};

// Works on a copy, as sockopt wants a writable pointer. An empty value is passed as a null pointer
// with size 0, the form that removes stored options.
int set(inpcb *inp, int name, const bytes &v, int level = 0) {
  bytes copy = v;
  sockopt s{SOPT_SET, level, name, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()), nullptr};
  return ip_ctloutput(inp->socket, &s);
}
int set_int(inpcb *inp, int name, int v) { return set(inp, name, raw(v)); }
// The value of a get, or the error in `error`.
bytes get(inpcb *inp, int name, int *error, size_t room = 64) {
  // The room is the size offered to the call; the default of 64 bytes is more than the largest
  // answer read here, an options record of 44 bytes.
  bytes out(room);
  sockopt s{SOPT_GET, 0, name, out.data(), static_cast<u_int>(room), nullptr};
  *error = ip_ctloutput(inp->socket, &s);
  // On success the answer is cut to the size the call reported. On an error it is empty, so a
  // caller that expects an empty answer must look at the error as well to tell the two apart.
  out.resize(*error == 0 ? s.sopt_valsize : 0);
  return out;
}
// For options that answer with a whole 32-bit word. One-byte and two-byte answers fail the size
// check here and have to be read with get().
int get_int(inpcb *inp, int name) {
  int error;
  bytes v = get(inp, name, &error);
  EXPECT_EQ(error, 0) << name;
  EXPECT_EQ(v.size(), 4u) << name;
  return v.size() == 4 ? static_cast<int>(word_at(v.data())) : -1;
}

// Builds the eight bytes of a membership value: the group, then either a unit index in host order
// or an interface address. The option name decides how the second word is read, so the bytes alone
// do not tell the two forms apart.
bytes membership(struct in_addr group, uint32_t second) { return cat({raw(group.s_addr), raw(second)}); }
bytes membership(struct in_addr group, struct in_addr second) { return membership(group, second.s_addr); }

// Fixture for both suites of the file. Each case gets fresh units, two routes and an empty world;
// table 0 itself belongs to the started family and outlives the case, which is why the fixture
// takes its routes out again.
class ipopt_base : public mbt::MbufTest {
 protected:
  static void SetUpTestSuite() {
    // The two suite names are aliases of this one class, so the framework calls this once for each
    // suite. The static flag keeps the family from being started twice.
    static bool started;
    if (started) return;
    started = true;
    inet_start();
    static_locks_start();
    // Only raises the limit; a larger value stays as it is. It is done before the PCB zone is
    // created below.
    if (maxsockets < 4096) maxsockets = 4096;
    // These mutexes and the PCB zone are global and may already have been set up by another suite
    // in the same process, hence the test before each of them.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    if (udbinfo.zone == nullptr) in_pcbinfo_init(&udbinfo, "udp", "udpcb", &udb, 16, 16);
  }
  void SetUp() override {
    mbt::MbufTest::SetUp();
    igmp_init();
    t_ = rt_table_get(AF_INET_CODE, 0);
    ASSERT_NE(t_, nullptr);
    attach(a_, kUnitA);
    attach(b_, kUnitB);
    attach(bare_, kBare, false);
    ASSERT_EQ(in_nhlocal(&kOwn.s_addr, &a_.fam, &own_), 0);
    // The next hop of the connected network is a plain member filled by hand, not an allocated
    // one, so it is never passed to in_nhfree.
    memset(&link_, 0, sizeof link_);
    link_.rnh_type = RNH_UNICAST;
    link_.rnh_iff = &a_.fam;
    const struct in_addr net = in(10, 0, 0, 0);
    routes_.push_back(rt_add(t_, 32, &kOwn.s_addr, 0, 7, kUnitA, 0, own_, nullptr));
    routes_.push_back(rt_add(t_, 24, &net.s_addr, 0, 7, kUnitA, 0, &link_, nullptr));
    for (rtentry_t *r : routes_) ASSERT_NE(r, nullptr);
    // Drops whatever the setup logged, so a case that checks the log sees only its own messages.
    kmem::log().clear();
  }
  void TearDown() override {
    // Ends the world by hand: as a member it would live on past TearDown, but its PCBs must leave
    // their groups before the checks below and before the units go away.
    w_.~world();
    // Puts an empty world in the same place, because the fixture's destructor will destroy the
    // member once more and needs a live object there.
    new (&w_) world();
    // Detaching the PCBs must have left each group, so a membership still found here was lost by
    // the code under test.
    EXPECT_EQ(in_ifmulti_lookup(kUnitA), nullptr) << "a group is still joined";
    EXPECT_EQ(in_ifmulti_lookup(kUnitB), nullptr) << "a group is still joined";
    // Routes are removed in the reverse order of their adding, and before the next hops and units
    // they refer to.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) rt_delete(t_, *it);
    routes_.clear();
    in_nhfree(own_);
    detach(a_);
    detach(b_);
    detach(bare_);
    // The base comes last, after everything that could still hold a packet buffer or a tag has
    // been released.
    mbt::MbufTest::TearDown();
  }
  // The member entry of a unit in a group of table 0, none when not joined.
  in_grentry *member(struct in_addr g, uint32_t unit) {
    // A null result has two causes: the table has no route for the group, or the group exists but
    // this unit is not a member.
    rtentry_t *rt = in_mgroup_find(t_, reinterpret_cast<const uint8_t *>(&g.s_addr));
    return rt != nullptr ? in_mgroup_lookup(rt->rt_nh, unit) : nullptr;
  }
  struct rtb *t_ = nullptr;
  unit a_, b_, bare_;
  rnh_t *own_ = nullptr;
  rnh_t link_;
  std::vector<rtentry_t *> routes_;
  // Declared last, so it is destroyed before the units, routes and next hops declared above it.
  world w_;
};

using ipopt = ipopt_base;
using cmsg = ipopt_base;

// ---- options whose value is a number or a flag ----

TEST_F(ipopt, NumbersAndFlagsReadBackWhatWasSet) {
  // The pointer to member says which of the two flag words of the PCB holds the bit, so one loop
  // serves both.
  struct flag_row {
    int name;
    uint32_t inpcb::*word;
    uint32_t bit;
  } const flags[] = {
      {IP_RECVOPTS, &inpcb::flags, PCBF_RECV_OPTIONS},     {IP_RECVRETOPTS, &inpcb::flags, PCBF_RECV_REPLY_OPTIONS},
      {IP_RECVDSTADDR, &inpcb::flags, PCBF_RECV_DEST_ADDR}, {IP_RECVIF, &inpcb::flags, PCBF_RECV_IFL},
      {IP_DONTFRAG, &inpcb::flags, PCBF_DONT_FRAG},         {IP_LR_TABLES, &inpcb::flags, PCBF_LR_TABLES},
      {IP_IFL_RESTRICT, &inpcb::flags, PCBF_IFL_RESTRICT},  {IP_PKT_MARK, &inpcb::flags, PCBF_PKT_MARK},
      {IP_RECVTOS, &inpcb::flags, PCBF_RECV_TOS},           {IP_RECV_TAG_IFL, &inpcb::flags, PCBF_RECV_TAG_IFL},
      {IP_RECV_SRC_LINK, &inpcb::flags2, PCBF2_RECV_SRC_LINK},
  };
  inpcb *p = w_.pcb();
  for (const flag_row &f : flags) {
    SCOPED_TRACE(f.name);
    // What the word must look like once the bit is cleared again, whatever its state was before.
    const uint32_t others = p->flags & ~f.bit;
    // Sets 5 but expects to read 1: a nonzero value turns the flag on, and the get answers with
    // the state of the bit, not with the number given.
    EXPECT_EQ(set_int(p, f.name, 5), 0);
    EXPECT_EQ(p->*(f.word) & f.bit, f.bit);
    EXPECT_EQ(get_int(p, f.name), 1);
    EXPECT_EQ(set_int(p, f.name, 0), 0);
    EXPECT_EQ(p->*(f.word) & f.bit, 0u);
    EXPECT_EQ(get_int(p, f.name), 0);
    if (f.word == &inpcb::flags) EXPECT_EQ(p->flags, others) << "only its own bit moves";
  }

  // The rows build on each other. A refused value must leave the former one in place: TTL 0 fails
  // and 33 is still read, and range 3 fails and the 2 of the row before it stays.
  struct number_row {
    const char *what;
    int name, value, error, reads;
  } const numbers[] = {
      {"TOS", IP_TOS, 0x28, 0, 0x28},
      {"TTL", IP_TTL, 33, 0, 33},
      {"TTL 0", IP_TTL, 0, EINVAL, 33},
      {"table index", IP_TABLE_INDEX, 5, 0, 5},
      {"negative table index", IP_TABLE_INDEX, -1, EINVAL, 5},
      {"high ports", IP_PORTRANGE, 1, 0, 1},
      {"low ports", IP_PORTRANGE, 2, 0, 2},
      {"an unknown range", IP_PORTRANGE, 3, EINVAL, 2},
      {"default ports", IP_PORTRANGE, 0, 0, 0},
  };
  for (const number_row &r : numbers) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(set_int(p, r.name, r.value), r.error);
    EXPECT_EQ(get_int(p, r.name), r.reads);
  }
  // The last row chose range 0, which clears both bits; choosing range 1 next must set the high
  // bit alone.
  EXPECT_EQ(p->flags & (PCBF_PORT_HIGH | PCBF_PORT_LOW), 0u);
  EXPECT_EQ(set_int(p, IP_PORTRANGE, 1), 0);
  EXPECT_EQ(p->flags & (PCBF_PORT_HIGH | PCBF_PORT_LOW), PCBF_PORT_HIGH);
  // The rows left table index 5 in the PCB. It is put back to the fixture's table 0 before the
  // case goes on.
  p->table_index = 0;

  // One-byte and two-byte answers.
  int error;
  EXPECT_EQ(set_int(p, IP_MULTICAST_TTL, 0), 0);
  // With braces this is one byte of value 1, while bytes(4) with parentheses is four zero bytes.
  // The comparison therefore also checks that the answer is one byte long.
  EXPECT_EQ(get(p, IP_MULTICAST_TTL, &error), bytes{1}) << "a multicast TTL of 0 is taken as 1";
  EXPECT_EQ(set_int(p, IP_MULTICAST_TTL, 200), 0);
  EXPECT_EQ(get(p, IP_MULTICAST_TTL, &error), bytes{200});
  EXPECT_EQ(set_int(p, IP_MULTICAST_LOOP, 1), 0);
  EXPECT_TRUE(p->flags & PCBF_MCAST_LOOP);
  EXPECT_EQ(get(p, IP_MULTICAST_LOOP, &error), bytes{1});
  // The PCB keeps the full index, but this get answers with 16 bits only: 0x10011 is stored whole
  // and read back as 0x11.
  EXPECT_EQ(set_int(p, IP_BOUND_IFL, 0x10011), 0);
  EXPECT_EQ(p->bound_ifl, 0x10011u);
  EXPECT_EQ(get(p, IP_BOUND_IFL, &error), raw(uint16_t{0x11}));
  EXPECT_EQ(set_int(p, IP_BOUND_IFL, 0), 0);
  // Checked through the flag word, because a get of this option is refused with ENOPROTOOPT.
  EXPECT_EQ(set_int(p, IP_OPT112, 1), 0);
  EXPECT_TRUE(p->flags & PCBF_OPT112);
  EXPECT_EQ(set_int(p, IP_OPT112, 0), 0);
  EXPECT_FALSE(p->flags & PCBF_OPT112);
}

TEST_F(ipopt, RefusalsOfLevelNameAndValue) {
  inpcb *p = w_.pcb();
  // Gets and sets share one table, so the direction is part of the row. For a get the value only
  // supplies the room for an answer, which lets the refusal depend on the name or level and not on
  // a missing buffer.
  struct row {
    const char *what;
    int dir, level, name;
    bytes value;
    int error;
  } const rows[] = {
      {"another level", SOPT_SET, 6, IP_TTL, raw(64), EINVAL},
      {"another level, get", SOPT_GET, 1, IP_TTL, bytes(4), EINVAL},
      {"an unknown option", SOPT_SET, 0, 200, raw(1), ENOPROTOOPT},
      {"an unknown option, get", SOPT_GET, 0, 200, bytes(4), ENOPROTOOPT},
      {"a value shorter than 4 bytes", SOPT_SET, 0, IP_TTL, bytes{1, 0}, EINVAL},
      {"getting a join", SOPT_GET, 0, IP_ADD_MEMBERSHIP, bytes(8), EOPNOTSUPP},
      {"getting a leave by unit", SOPT_GET, 0, IP_DROP_MEMBERSHIP_IFL, bytes(8), EOPNOTSUPP},
      {"getting option 112", SOPT_GET, 0, IP_OPT112, bytes(4), ENOPROTOOPT},
      {"getting the multicast vif", SOPT_GET, 0, IP_MULTICAST_VIF, bytes(4), ENOPROTOOPT},
      {"setting the multicast vif", SOPT_SET, 0, IP_MULTICAST_VIF, raw(1), EOPNOTSUPP},
      {"a join of 4 bytes", SOPT_SET, 0, IP_ADD_MEMBERSHIP_IFL, raw(in(239, 1, 1, 1).s_addr), EINVAL},
      {"an interface by unit of 4 bytes", SOPT_SET, 0, IP_MULTICAST_IFL, raw(kOwn.s_addr), EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The rows are const and sockopt needs a writable pointer, so each call works on its own copy.
    bytes v = r.value;
    sockopt s{static_cast<sopt_dir>(r.dir), r.level, r.name, v.data(), static_cast<u_int>(v.size()), nullptr};
    EXPECT_EQ(ip_ctloutput(p->socket, &s), r.error);
  }
  // None of the refused calls may leave a trace: the TTL is still the default and no membership
  // buffer was allocated.
  EXPECT_EQ(p->ttl, ip_defttl);
  EXPECT_EQ(p->mcast_options, nullptr);
}

// ---- the options record ----

// Record route with room for one address, padded by end-of-list.
const bytes kRecordRoute = {IPOPT_RR, 7, 4, 0, 0, 0, 0, IPOPT_EOL};
// A loose source route through two addresses; the last lies at offset 7.
const bytes kLooseRoute = {IPOPT_NOP, IPOPT_LSRR, 11, 4, 10, 0, 0, 7, 10, 0, 0, 8};

TEST_F(ipopt, TheOptionBytesAreCheckedAndStoredAsARecord) {
  inpcb *p = w_.pcb();
  // The sizes sit on the limits. An IP header has room for 40 option bytes, so 3 + 36 + 1 passes
  // and 3 + 41 = 44 fails. At 232 bytes the value is still refused as bad options, and from 233 as
  // too large. A route pointer counts from 1 and has to clear the type, length and pointer bytes,
  // so 4 is its lowest value; a source route must start at exactly that.
  struct row {
    const char *what;
    bytes opts;
    int error;
  } const rows[] = {
      {"record route", kRecordRoute, 0},
      {"40 bytes", cat({{IPOPT_RR, 39, 4}, bytes(36), {IPOPT_EOL}}), 0},
      {"a length that is no multiple of 4", bytes{IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_NOP},
       EINVAL},
      {"longer than a header can hold", cat({{IPOPT_RR, 39, 4}, bytes(41)}), EINVAL},
      {"232 bytes", bytes(232, IPOPT_NOP), EINVAL},
      {"233 bytes", bytes(233, IPOPT_NOP), EMSGSIZE},
      {"a length beyond the bytes", {IPOPT_RR, 9, 4, 0}, EINVAL},
      {"a length below 2", {IPOPT_RR, 1, 4, 0}, EINVAL},
      {"a record-route pointer of 3", {IPOPT_RR, 7, 3, 0, 0, 0, 0, 0}, EINVAL},
      {"a source-route pointer of 8", {IPOPT_NOP, IPOPT_LSRR, 11, 8, 10, 0, 0, 7, 10, 0, 0, 8}, EINVAL},
      {"a source route of 6 bytes of addresses", {IPOPT_SSRR, 9, 4, 1, 2, 3, 4, 5, 6, 0, 0, 0}, EINVAL},
      {"two source routes", {IPOPT_LSRR, 3, 4, IPOPT_SSRR, 3, 4, 0, 0}, EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(set(p, IP_OPTIONS, r.opts), r.error);
    int error;
    if (r.error == 0) {
      EXPECT_EQ(get(p, IP_OPTIONS, &error), r.opts);
      // The other option name returns the same bytes behind a four-byte head: the option length
      // and the offset of the last address, here 0. Eight option bytes thus come back as twelve.
      bytes rec = get(p, IP_RETOPTS, &error);
      EXPECT_EQ(rec, cat({raw(static_cast<uint16_t>(r.opts.size())), raw(uint16_t{0}), r.opts}));
    }
    // The same bytes given straight to the PCB function must get the same verdict, without the
    // socket option layer in between.
    EXPECT_EQ(ip_pcbopts(p, r.opts.data(), r.opts.size()), r.error);
  }
  int error;
  EXPECT_EQ(set(p, IP_OPTIONS, {}), 0);
  EXPECT_EQ(p->ip_options, nullptr) << "no bytes remove the options";
  // The helper also returns nothing on an error, so the error is checked separately to show that
  // this get succeeded with an empty answer.
  EXPECT_EQ(get(p, IP_OPTIONS, &error), bytes{});
  EXPECT_EQ(error, 0);
  // Without options the record form still has its head, with length and offset both 0.
  EXPECT_EQ(get(p, IP_RETOPTS, &error), bytes(4));
}

TEST_F(ipopt, AWholeRecordMustFitItsValue) {
  inpcb *p = w_.pcb();
  auto record = [](uint16_t len, uint16_t last, const bytes &opts) { return cat({raw(len), raw(last), opts}); };
  struct row {
    const char *what;
    bytes value;
    int error;
  } const rows[] = {
      {"a source route with its last address", record(12, 8, kLooseRoute), 0},
      {"the last address elsewhere", record(12, 4, kLooseRoute), EINVAL},
      {"a length field of 40 with 20 bytes", record(40, 0, bytes(16, IPOPT_NOP)), EINVAL},
      {"shorter than the head", bytes{4, 0}, EINVAL},
      {"longer than 44 bytes", record(40, 0, bytes(44, IPOPT_NOP)), EINVAL},
      {"record route", record(8, 0, kRecordRoute), 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // What is stored before the row runs. A refused record must leave it untouched; the first row
    // stores a valid one, so the failing rows after it have something to lose.
    const bytes before = p->ip_options != nullptr ? mbt::bytes(p->ip_options) : bytes{};
    EXPECT_EQ(set(p, IP_RETOPTS, r.value), r.error);
    int error;
    EXPECT_EQ(get(p, IP_RETOPTS, &error), r.error == 0 ? r.value : before);
  }
  // Eight option bytes follow a length field of 0. The field decides, not the size of the value,
  // so this removes the options.
  EXPECT_EQ(set(p, IP_RETOPTS, record(0, 0, kRecordRoute)), 0);
  EXPECT_EQ(p->ip_options, nullptr) << "a zero option length removes the options";
}

TEST_F(ipopt, SavedOptionsCanBeTurnedRound) {
  // The option bytes must follow the head directly in memory, since the function is handed only
  // the head and reads on from there.
  struct {
    struct ip_optrec head;
    uint8_t opts[12];
  } rec = {{12, 0}, {}};
  memcpy(rec.opts, kLooseRoute.data(), 12);
  // The final argument 1 asks for the reply form. The head goes in with offset 0 and comes out
  // with 8, the place of 10.0.0.8.
  struct mbuf *m = ip_saveoptions(&rec.head, nullptr, nullptr, M_WAITOK, 1);
  ASSERT_NE(m, nullptr);
  const bytes saved = mbt::bytes(m);
  // The last address recorded (at 8) is the reply's first hop; with two
  // addresses nothing else moves.
  EXPECT_EQ(saved, cat({raw(uint16_t{12}), raw(uint16_t{8}),
                        {IPOPT_NOP, IPOPT_LSRR, 11, 4, 10, 0, 0, 7, 10, 0, 0, 8}}));
  const struct ip_optrec none = {0, 0};
  // An empty record yields no buffer and consumes the old one, so m must not be used or freed
  // after this call.
  EXPECT_EQ(ip_saveoptions(&none, nullptr, m, M_WAITOK, 0), nullptr) << "frees what it was given";
}

// ---- multicast interface and memberships ----

TEST_F(ipopt, TheMulticastInterfaceByAddressAndByUnit) {
  inpcb *p = w_.pcb();
  int error;
  // addr and unit are the state of the PCB after the row. For a refused row that is the state the
  // row before it left, so the order of the rows matters. A neighbour's address only selects the
  // unit that leads to it: the unit becomes A while the stored address stays 0.
  struct row {
    const char *what;
    int name;
    bytes value;
    int error;
    uint32_t addr, unit;
  } const rows[] = {
      {"the router's address", IP_MULTICAST_IF, raw(kOwn.s_addr), 0, kOwn.s_addr, kUnitA},
      {"none", IP_MULTICAST_IF, raw(uint32_t{0}), 0, 0, 0},
      {"a neighbour on a connected network", IP_MULTICAST_IF, raw(kNeighbour.s_addr), 0, 0, kUnitA},
      {"an address nothing leads to", IP_MULTICAST_IF, raw(kNowhere.s_addr), EADDRNOTAVAIL, 0, kUnitA},
      {"address and unit", IP_MULTICAST_IFL, membership(kOwn, kUnitA), 0, kOwn.s_addr, kUnitA},
      {"a unit alone", IP_MULTICAST_IFL, membership({0}, kUnitB), 0, 0, kUnitB},
      {"a unit without IPv4", IP_MULTICAST_IFL, membership({0}, kBare), EADDRNOTAVAIL, 0, kUnitB},
      {"not an address of the unit's table", IP_MULTICAST_IFL, membership(kNeighbour, kUnitA), EADDRNOTAVAIL, 0,
       kUnitB},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(set(p, r.name, r.value), r.error);
    EXPECT_EQ(p->mcast_if_addr.s_addr, r.addr);
    EXPECT_EQ(p->bound_ifl, r.unit);
    // Both gets must agree with the PCB, whichever of the two names was used to set it.
    EXPECT_EQ(get(p, IP_MULTICAST_IF, &error), raw(r.addr));
    EXPECT_EQ(get(p, IP_MULTICAST_IFL, &error), cat({raw(r.addr), raw(r.unit)}));
  }
  // A unit whose device takes no multicast cannot serve.
  EXPECT_EQ(set(p, IP_MULTICAST_IF, raw(uint32_t{0})), 0);
  // The device and the logical interface each have their own mark against multicast. They are set
  // one at a time, so either must be enough to refuse the unit, for an address as well as for an
  // index.
  a_.dev.ifd_status |= IFDS_NOMCAST;
  EXPECT_EQ(set(p, IP_MULTICAST_IF, raw(kNeighbour.s_addr)), EADDRNOTAVAIL);
  EXPECT_EQ(set(p, IP_MULTICAST_IF, raw(kOwn.s_addr)), EADDRNOTAVAIL);
  EXPECT_EQ(set(p, IP_MULTICAST_IFL, membership({0}, kUnitA)), EADDRNOTAVAIL);
  a_.dev.ifd_status = 0;
  a_.ifl.ifl_status |= IFLS_NOMCAST;
  EXPECT_EQ(set(p, IP_MULTICAST_IFL, membership({0}, kUnitA)), EADDRNOTAVAIL);
  a_.ifl.ifl_status = 0;
  EXPECT_EQ(p->bound_ifl, 0u);
}

TEST_F(ipopt, JoinsAndLeavesCountTheMembersUses) {
  const struct in_addr g = in(239, 1, 1, 1);
  inpcb *p = w_.pcb(), *q = w_.pcb();
  struct step {
    const char *what;
    inpcb *who;
    int name;
    bytes value;
    int error;
    int uses_a;  // uses of A's entry afterwards, 0 when A is no member
  } const steps[] = {
      {"leave before any join", p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitA), EADDRNOTAVAIL, 0},
      {"join on A", p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitA), 0, 1},
      {"the same join again", p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitA), EADDRINUSE, 1},
      {"the same by A's address", p, IP_ADD_MEMBERSHIP, membership(g, kOwn), EADDRINUSE, 1},
      {"a second socket", q, IP_ADD_MEMBERSHIP, membership(g, kOwn), 0, 2},
      {"the all-systems group", p, IP_ADD_MEMBERSHIP_IFL, membership(in(224, 0, 0, 1), kUnitA), EADDRINUSE, 2},
      {"class E", p, IP_ADD_MEMBERSHIP_IFL, membership(in(240, 0, 0, 1), kUnitA), EADDRNOTAVAIL, 2},
      {"a unit without IPv4", p, IP_ADD_MEMBERSHIP_IFL, membership(g, kBare), EADDRNOTAVAIL, 2},
      {"an interface address nothing leads to", p, IP_ADD_MEMBERSHIP, membership(g, kNowhere), EADDRNOTAVAIL, 2},
      {"the first leaves", p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitA), 0, 1},
      {"and again", p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitA), EADDRNOTAVAIL, 1},
      {"a group never joined", q, IP_DROP_MEMBERSHIP, membership(in(239, 9, 9, 9), kOwn), EADDRNOTAVAIL, 1},
      {"join on B", q, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitB), 0, 1},
      {"the second leaves by address", q, IP_DROP_MEMBERSHIP, membership(g, kOwn), 0, 0},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(set(s.who, s.name, s.value), s.error);
    in_grentry *e = member(g, kUnitA);
    // No entry is counted as 0 uses, which the table writes for a unit that is not a member.
    EXPECT_EQ(e != nullptr ? e->ge_uses : 0, s.uses_a);
  }
  // At this point only q is joined, and only on B, so its detach below removes the group's last
  // member.
  ASSERT_NE(member(g, kUnitB), nullptr);
  // Detaching the socket leaves its groups.
  w_.detach(q);
  // With the last member gone, the route of the group must have gone from the table too, not just
  // the entry.
  EXPECT_EQ(in_mgroup_find(t_, reinterpret_cast<const uint8_t *>(&g.s_addr)), nullptr);
}

TEST_F(ipopt, AJoinWithoutAUnitNeedsTheTablesMulticastInterface) {
  inpcb *p = w_.pcb();
  const struct in_addr g = in(239, 1, 1, 2);
  // Address 0 and unit 0 both leave the choice of interface to the table, and the fixture never
  // gives the table one, so either form fails.
  EXPECT_EQ(set(p, IP_ADD_MEMBERSHIP, membership(g, {0})), EADDRNOTAVAIL);
  EXPECT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(g, 0)), EADDRNOTAVAIL);
  EXPECT_EQ(p->mcast_options, nullptr);
}

TEST_F(ipopt, FiftyEightJoinsFillOneBufferAndStartASecond) {
  inpcb *p = w_.pcb();
  auto group = [](int i) { return in(239, 2, 0, static_cast<uint8_t>(i + 1)); };
  // One join more than a buffer has slots: indexes 0 to 56 fill the first buffer and index 57
  // opens a second.
  for (int i = 0; i < 58; i++) ASSERT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(group(i), kUnitA)), 0) << i;
  ip_moptions *head = p->mcast_options;
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->imo_next, nullptr);
  EXPECT_EQ(head->imo_next->imo_next, nullptr);
  EXPECT_EQ(head->imo_used, 1) << "the new buffer goes first";
  EXPECT_EQ(head->imo_members, 1);
  // imo_used reaches up to the highest occupied slot and imo_members counts the occupied ones. The
  // two are equal until a membership in the middle leaves.
  EXPECT_EQ(head->imo_next->imo_used, IP_MOPT_SLOTS);
  EXPECT_EQ(head->imo_next->imo_members, IP_MOPT_SLOTS);

  // A hole in the full buffer stays while the first buffer has room.
  ASSERT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(group(10), kUnitA)), 0);
  ip_moptions *full = head->imo_next;
  EXPECT_EQ(full->imo_members, IP_MOPT_SLOTS - 1);
  EXPECT_EQ(full->imo_used, IP_MOPT_SLOTS);
  const struct in_addr late = in(239, 3, 0, 1);
  // The search for room starts at the first buffer, so this join takes slot 1 there and not the
  // hole in the second buffer.
  ASSERT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(late, kUnitA)), 0);
  EXPECT_EQ(head->imo_members, 2);
  EXPECT_EQ(head->imo_used, 2);
  EXPECT_EQ(full->imo_members, IP_MOPT_SLOTS - 1);

  // Leaving the last member of a buffer frees it.
  ASSERT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(group(57), kUnitA)), 0);
  EXPECT_EQ(head->imo_used, 2) << "an empty slot below a used one stays counted";
  ASSERT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(late, kUnitA)), 0);
  // The first buffer was freed by the leave above, so from here on the head pointer is stale and
  // only the pointer to the other buffer may be used.
  EXPECT_EQ(p->mcast_options, full);
  EXPECT_EQ(full->imo_next, nullptr);
  // Trailing empty slots are given back.
  ASSERT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(group(56), kUnitA)), 0);
  EXPECT_EQ(full->imo_used, IP_MOPT_SLOTS - 1);
  // The free slot 10 is taken before a new one.
  ASSERT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(late, kUnitA)), 0);
  // The new entry sits where index 10 was, and imo_used has not grown. The groups still joined at
  // the end are left when the world detaches the PCB.
  EXPECT_EQ(full->imo_slot[10], member(late, kUnitA));
  EXPECT_EQ(full->imo_used, IP_MOPT_SLOTS - 1);
}

// A backup engine's units copied from the master take no memberships of
// sockets; its own (private) units do.
TEST_F(ipopt, ABackupJoinsAndLeavesOnlyOnItsOwnUnits) {
  inpcb *p = w_.pcb();
  const struct in_addr g = in(239, 5, 5, 5);
  // Joined before the engine becomes a backup, so the refused leave below has a real membership
  // that it must not touch.
  ASSERT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitA)), 0);
  qrv_cap_p->replica = 1;
  EXPECT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitB)), ENOENT);
  EXPECT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitA)), ENOENT);
  EXPECT_EQ(member(g, kUnitA)->ge_uses, 1);
  // Only B is marked as private, so the same join that failed with ENOENT three calls earlier now
  // succeeds, and so does the leave.
  b_.ifl.ifl_kflags |= IFLK_PRIVATE;
  EXPECT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitB)), 0);
  EXPECT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitB)), 0);
  // The flag is global. It has to be cleared before A can be left again, and before another case
  // runs.
  qrv_cap_p->replica = 0;
  EXPECT_EQ(set(p, IP_DROP_MEMBERSHIP_IFL, membership(g, kUnitA)), 0);
}

TEST_F(ipopt, AShortageUndoesTheJoin) {
  inpcb *p = w_.pcb();
  const struct in_addr g = in(239, 4, 4, 4);
  // Another socket joins first, so the group and A's entry already exist with one use. The failed
  // join must bring the count back to that 1, not remove the entry.
  ASSERT_EQ(set(w_.pcb(), IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitA)), 0);
  // Allocations that may not wait fail until this is switched off again. The switch is global, so
  // only the one call under test stands between the two lines.
  kmem::fail_nowait(true);
  EXPECT_EQ(set(p, IP_ADD_MEMBERSHIP_IFL, membership(g, kUnitA)), ENOBUFS);
  kmem::fail_nowait(false);
  EXPECT_EQ(member(g, kUnitA)->ge_uses, 1);
  EXPECT_EQ(p->mcast_options, nullptr);
}

// ---- receive records ----

struct record {
  int level, type;
  bytes data;
  // The defaulted comparison covers level, type and data, which lets whole vectors of records be
  // compared at once.
  bool operator==(const record &) const = default;
};
std::ostream &operator<<(std::ostream &os, const record &r) {
  os << "(" << r.level << ", " << r.type << ", " << r.data.size() << " bytes:";
  // Converted to int, because a uint8_t would be printed as a character.
  for (uint8_t b : r.data) os << " " << int(b);
  return os << ")";
}

// The records of a control buffer, checked for their framing.
std::vector<record> records_of(struct mbuf *c) {
  std::vector<record> out;
  for (; c != nullptr; c = c->m_next) {
    EXPECT_EQ(c->m_type, MT_CONTROL);
    const uint8_t *p = mtod(c, const uint8_t *);
    // Walks record by record: a 12-byte head, the data, then padding. The next record starts at
    // the aligned length, so data of 6 bytes gives a length of 18 and a step of 20.
    for (int at = 0; at < c->m_len;) {
      const auto *cm = reinterpret_cast<const struct cmsghdr *>(p + at);
      EXPECT_GE(cm->cmsg_len, 12u);
      // The padding has to be inside the buffer's length too, also for the last record.
      EXPECT_LE(at + CMSG_ALIGN(cm->cmsg_len), static_cast<u_int>(c->m_len));
      // Cut at the unpadded length, so padding bytes do not show up in the data.
      out.push_back({cm->cmsg_level, cm->cmsg_type, bytes(p + at + 12, p + at + cm->cmsg_len)});
      at += CMSG_ALIGN(cm->cmsg_len);
    }
  }
  return out;
}

// A received datagram from 10.0.0.9 to 10.0.0.1 with TOS 0x10 and the given
// options, on unit A.
struct mbuf *received(const bytes &opts = {}, uint32_t rcvif = kUnitA) {
  bytes h(20);
  // Version 4 and the header length in 32-bit words: 8 option bytes give 5 + 2 = 7 and so 0x47.
  // The options must therefore be a multiple of 4 bytes and at most 40.
  h[0] = static_cast<uint8_t>(0x40 | (5 + opts.size() / 4));
  h[1] = 0x10;
  // Header, options and the 8 bytes of a UDP header left at zero, in network byte order as on the
  // wire.
  const uint16_t len = htons(static_cast<uint16_t>(20 + opts.size() + 8));
  memcpy(&h[2], &len, 2);
  h[8] = 64;
  h[9] = 17;
  const struct in_addr src = in(10, 0, 0, 9);
  memcpy(&h[12], &src, 4);
  memcpy(&h[16], &kOwn, 4);
  bytes p = cat({h, opts, bytes(8)});
  struct mbuf *m = mbt::build({{mbt::PLAIN, static_cast<int>(p.size())}}, p);
  m->m_pkthdr.rcvif = rcvif;
  return m;
}

// A link-level socket address: its length 8, family 18, two zero bytes, then the unit index as a
// host-order word.
bytes link_record(uint32_t index) { return cat({{8, 18, 0, 0}, raw(index)}); }

void add_tag(struct mbuf *m, int type, const bytes &data) {
  // Tag data starts right behind the tag header, which is why the copy goes to t + 1. A failed
  // allocation ends only this helper, not the calling case.
  struct m_tag *t = m_tag_alloc(0, type, static_cast<int>(data.size()), M_NOWAIT);
  ASSERT_NE(t, nullptr);
  memcpy(t + 1, data.data(), data.size());
  ip_pfe_tag_prepend(m, t);
}

TEST_F(cmsg, ReceiveRecordsComeInTheirOrderAndSizes) {
  // A source route that has been used up: its length is 7 and its pointer 8 is past the end. In
  // the reply form the pointer is back at 4, and the head gives 4 as the offset of the only
  // address.
  const bytes opts = {IPOPT_NOP, IPOPT_LSRR, 7, 8, 10, 0, 0, 7};
  const bytes reply = cat({raw(uint16_t{8}), raw(uint16_t{4}), {IPOPT_NOP, IPOPT_LSRR, 7, 4, 10, 0, 0, 7}});
  const bytes mac = {2, 0, 0, 0, 0, 0x42};
  struct row {
    const char *what;
    uint32_t flags, flags2;
    bytes opts;
    std::vector<record> want;
  } const rows[] = {
      {"nothing asked", 0, 0, opts, {}},
      {"unit then destination", PCBF_RECV_DEST_ADDR | PCBF_RECV_IFL, 0, {},
       {{0, 20, link_record(kUnitA)}, {0, 7, raw(kOwn.s_addr)}}},
      {"table and TOS", PCBF_LR_TABLES | PCBF_RECV_TOS, 0, {}, {{0, 109, raw(uint32_t{0})}, {0, 115, raw(uint32_t{0x10})}}},
      {"both option records", PCBF_RECV_OPTIONS | PCBF_RECV_REPLY_OPTIONS, 0, opts, {{0, 5, opts}, {0, 5, reply}}},
      {"options asked, none there", PCBF_RECV_OPTIONS, 0, {}, {}},
      {"tagged unit and source link", PCBF_RECV_TAG_IFL, PCBF2_RECV_SRC_LINK, {},
       {{0, 117, link_record(0x1234)}, {0, 120, mac}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A new socket for each row, because the flags are only added and would pile up on a shared
    // one.
    inpcb *p = w_.pcb();
    p->flags |= r.flags;
    p->flags2 |= r.flags2;
    struct mbuf *m = received(r.opts);
    // Both tags are attached in every row, so the rows that do not ask for them also show that
    // they are not reported unasked.
    add_tag(m, 32, raw(uint32_t{0x1234}));
    add_tag(m, 54, mac);
    // Starts as a pointer that is not null, so a null result must have been written by the call
    // even when nothing was asked for.
    struct mbuf *c = reinterpret_cast<struct mbuf *>(1);
    ip_savecontrol(p, &c, mtod(m, struct ip *), m);
    EXPECT_EQ(records_of(c), r.want);
    if (r.want.empty()) EXPECT_EQ(c, nullptr);
    if (!r.want.empty() && c != nullptr) {
      // Lengths: 20, 16, 20 and 24 bytes as given above, padding beyond.
      const auto *cm = mtod(c, const struct cmsghdr *);
      EXPECT_EQ(cm->cmsg_len, 12 + r.want[0].data.size());
    }
    m_freem(c);
    m_freem(m);
  }
}

TEST_F(cmsg, EveryRecordAtOnceFitsOneBuffer) {
  inpcb *p = w_.pcb();
  p->flags |= PCBF_RECV_IFL | PCBF_RECV_TAG_IFL | PCBF_RECV_DEST_ADDR | PCBF_LR_TABLES | PCBF_RECV_TOS |
              PCBF_RECV_OPTIONS | PCBF_RECV_REPLY_OPTIONS;
  p->flags2 |= PCBF2_RECV_SRC_LINK;
  // The timestamp is asked for on the socket, unlike the others, whose flags are in the PCB.
  p->socket->so_options |= SO_TIMESTAMP;
  // Uses the full 40 option bytes, the largest case for both option records.
  struct mbuf *m = received(cat({{IPOPT_RR, 39, 4}, bytes(36), {IPOPT_EOL}}), kUnitB);
  add_tag(m, 32, raw(uint32_t{9}));
  add_tag(m, 54, bytes(6, 1));
  struct mbuf *c = nullptr;
  ip_savecontrol(p, &c, mtod(m, struct ip *), m);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->m_next, nullptr);
  // The aligned sizes add up: 20 each for unit, tagged unit and source link, 16 each for
  // destination, table and TOS, 52 for the options, 56 for the reply options with their head, and
  // 20 for the timestamp, together 236.
  EXPECT_EQ(c->m_len, 236);
  std::vector<record> got = records_of(c);
  std::vector<int> types;
  // Packs level and type into one number, so records of level 0 appear as their bare type and the
  // socket-level timestamp stands out.
  for (const record &r : got) types.push_back(r.level << 16 | r.type);
  EXPECT_EQ(types, (std::vector<int>{20, 117, 120, 7, 109, 115, 5, 5, 0xFFFF << 16 | 2}));
  EXPECT_EQ(got[0].data, link_record(kUnitB));
  EXPECT_EQ(got.back().data.size(), 8u);
  m_freem(c);
  m_freem(m);
}

TEST_F(cmsg, AReceivedEngineTagBecomesTheLastRecord) {
  inpcb *p = w_.pcb();
  p->flags |= PCBF_RECV_DEST_ADDR;
  struct mbuf *m = received();
  ip_pfe_tag tag{};
  tag.pt_magic = PFE_TAG_IN;
  tag.pt_ext_len = 4;
  // The declared length of 4 matches the four bytes appended below; the whole, fixed part and
  // variable part, must arrive as one record.
  tag.pt_in_ifl = 17;
  const bytes tagged = cat({raw(tag), {1, 2, 3, 4}});
  add_tag(m, MTAG_PFE, tagged);
  struct mbuf *c = nullptr;
  ip_savecontrol(p, &c, mtod(m, struct ip *), m);
  // Called after ip_savecontrol with the same pointer, so it has to add to the records already
  // there and not replace them.
  parse_mtag_to_cmsg(&c, m);
  std::vector<record> got = records_of(c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (record{0, IP_CMSG_TAG, tagged}));
  EXPECT_EQ(word_at(got[1].data.data()), 0x09110115u);
  EXPECT_EQ(m_tag_locate(m, 0, MTAG_PFE, nullptr), nullptr) << "the tag is taken off";
  m_freem(c);

  // Alone it makes a buffer of its own; an outgoing tag stays on the packet.
  add_tag(m, MTAG_PFE, tagged);
  c = nullptr;
  parse_mtag_to_cmsg(&c, m);
  EXPECT_EQ(records_of(c), (std::vector<record>{{0, IP_CMSG_TAG, tagged}}));
  m_freem(c);
  tag.pt_magic = PFE_TAG_OUT;
  add_tag(m, MTAG_PFE, raw(tag));
  c = nullptr;
  parse_mtag_to_cmsg(&c, m);
  // An outgoing tag yields no record and is not removed; it is freed later together with the
  // packet.
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(m_tag_locate(m, 0, MTAG_PFE, nullptr), nullptr);
  m_freem(m);
}

// ---- send records ----

bytes cmsg_rec(int type, const bytes &data, int level = 0) {
  // The length field counts head and data without padding, then the bytes are filled with zeros up
  // to the alignment. This is what allows records to be joined by cat() into one buffer.
  bytes r = cat({raw(static_cast<uint32_t>(12 + data.size())), raw(level), raw(type), data});
  r.resize(CMSG_ALIGN(r.size()));
  return r;
}

struct mbuf *control(const bytes &b) {
  // Builds a single buffer without a chain, so the records of a case must fit into it. The caller
  // frees it.
  struct mbuf *m = m_getone(M_NOWAIT, MT_CONTROL);
  memcpy(mtod(m, uint8_t *), b.data(), b.size());
  m->m_len = static_cast<int32_t>(b.size());
  return m;
}

// The odd starting values show what the parser wrote: a table index still at -7 was not touched,
// and a flag that changed from -1 to 0 was cleared by the call.
struct parsed {
  int error;
  int rtb_index = -7;
  uint32_t lookup_ifl = 0, out_ifl = 0;
  int src_given = -1, lookup_given = -1, vpls_given = -1;
  struct in_addr src {}, lookup {};
  const struct ip_optrec *opts = nullptr;
  const uint8_t *labels = nullptr;
  uint8_t ttl = 0;
  vpls_oam_req vpls{};
};

parsed parse(const bytes &b, inpcb *inp, int nocheck = 0) {
  parsed r{};
  struct mbuf *c = control(b);
  // The parser reads from the buffer and does not free it. The address and the VPLS parameters are
  // copied into the result, while options and labels are returned as pointers into the buffer.
  r.error = ip_parsecontrol(c, &r.rtb_index, &r.lookup_ifl, &r.out_ifl, nocheck, &r.src_given, &r.src,
                            &r.lookup_given, &r.lookup, &r.opts, &r.labels, inp, &r.ttl, &r.vpls_given, &r.vpls);
  r.opts = nullptr;  // they point into the freed buffer
  // Only whether labels were found survives the buffer. The value 1 stands for yes and must not be
  // followed.
  r.labels = r.labels != nullptr ? reinterpret_cast<const uint8_t *>(1) : nullptr;
  m_freem(c);
  return r;
}

TEST_F(cmsg, SourceAddressesMustBeTheTablesOwnAndTheSendersRight) {
  // Inside the connected network but not an address of the router, so a route leads to it and it
  // still does not count as local.
  struct in_addr elsewhere = in(10, 0, 0, 200);
  // Type 7 drops an address that is not local in silence, type 24 fails on it; both refuse a
  // sender without the right. Records are handled in order: a table or unit record placed before
  // the source decides where the address is looked up, one placed after it comes too late to
  // matter.
  struct row {
    const char *what;
    bytes records;
    uid_t uid;
    bool pcb;
    int nocheck;
    int error, given;
    uint32_t src;
  } const rows[] = {
      {"an own address, quiet kind", cmsg_rec(7, raw(kOwn.s_addr)), 0, true, 0, 0, 1, kOwn.s_addr},
      {"an own address", cmsg_rec(24, raw(kOwn.s_addr)), 0, true, 0, 0, 1, kOwn.s_addr},
      {"not local, quiet kind: ignored", cmsg_rec(7, raw(elsewhere.s_addr)), 0, true, 0, 0, 0, 0},
      {"not local", cmsg_rec(24, raw(elsewhere.s_addr)), 0, true, 0, EADDRNOTAVAIL, 0, 0},
      {"not local, unchecked", cmsg_rec(24, raw(elsewhere.s_addr)), 0, true, 1, 0, 1, elsewhere.s_addr},
      {"not the superuser", cmsg_rec(24, raw(kOwn.s_addr)), 1001, true, 0, EPERM, 0, 0},
      {"not the superuser, quiet kind", cmsg_rec(7, raw(kOwn.s_addr)), 1001, true, 0, EPERM, 0, 0},
      {"no socket", cmsg_rec(24, raw(kOwn.s_addr)), 0, false, 0, EINVAL, 0, 0},
      {"address 0 needs no right", cmsg_rec(24, raw(uint32_t{0})), 1001, true, 0, 0, 1, 0},
      {"a table without the address first", cat({cmsg_rec(109, raw(9)), cmsg_rec(24, raw(kOwn.s_addr))}), 0, true,
       0, EADDRNOTAVAIL, 0, 0},
      {"the table given after the source", cat({cmsg_rec(24, raw(kOwn.s_addr)), cmsg_rec(109, raw(9))}), 0, true, 0,
       0, 1, kOwn.s_addr},
      {"a unit of the table first", cat({cmsg_rec(107, link_record(kUnitB)), cmsg_rec(24, raw(kOwn.s_addr))}), 0,
       true, 0, 0, 1, kOwn.s_addr},
      {"a unit without IPv4 first", cat({cmsg_rec(107, link_record(kBare)), cmsg_rec(24, raw(kOwn.s_addr))}), 0,
       true, 0, EADDRNOTAVAIL, 0, 0},
      {"another level is skipped", cmsg_rec(24, raw(elsewhere.s_addr), SOL_SOCKET), 0, true, 0, 0, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    inpcb *p = w_.pcb(r.uid);
    parsed out = parse(r.records, r.pcb ? p : nullptr, r.nocheck);
    EXPECT_EQ(out.error, r.error);
    // The outputs are compared only when the call succeeded; in failing rows the last two columns
    // are just filler.
    if (r.error == 0) {
      EXPECT_EQ(out.src_given, r.given);
      EXPECT_EQ(out.src.s_addr, r.src);
    }
  }
}

TEST_F(cmsg, SendRecordsAndTheirChecks) {
  inpcb *p = w_.pcb();
  // A count of 2 in the first two bytes, two more bytes, then two entries of four bytes each. The
  // row that counts 3 has the same 12 bytes and so lacks one entry.
  const bytes labels2 = {0, 2, 0, 0, 0, 1, 0x10, 0xff, 0, 2, 0x11, 0xff};
  // Lengths are checked at each level: the record against the buffer, the link address against its
  // record (12 claimed, 8 there), and the options against theirs (12 claimed, 8 there). An unknown
  // type is passed over without an error.
  struct row {
    const char *what;
    bytes records;
    int error;
  } const rows[] = {
      {"a table index", cmsg_rec(109, raw(4)), 0},
      {"a negative table index", cmsg_rec(109, raw(-1)), EINVAL},
      {"a TTL", cmsg_rec(116, raw(9)), 0},
      {"a negative TTL", cmsg_rec(116, raw(-1)), EINVAL},
      {"an output unit", cmsg_rec(106, link_record(17)), 0},
      {"an output unit of another family", cmsg_rec(106, {8, 2, 0, 0, 17, 0, 0, 0}), EINVAL},
      {"a short link address", cmsg_rec(106, {6, 18, 0, 0, 17, 0}), EINVAL},
      {"a link address longer than its record", cmsg_rec(107, {12, 18, 0, 0, 17, 0, 0, 0}), EINVAL},
      {"a lookup address", cmsg_rec(111, raw(kNeighbour.s_addr)), 0},
      {"two labels", cmsg_rec(112, labels2), 0},
      {"no labels", cmsg_rec(112, {0, 0, 0, 0, 0, 0, 0, 0}), EINVAL},
      {"fewer labels than counted", cmsg_rec(112, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), EINVAL},
      {"a record longer than the buffer", bytes{40, 0, 0, 0, 0, 0, 0, 0, 109, 0, 0, 0, 4, 0, 0, 0}, EINVAL},
      {"a record shorter than its head", bytes{8, 0, 0, 0, 0, 0, 0, 0, 109, 0, 0, 0}, EINVAL},
      {"an unknown type", cmsg_rec(77, raw(1)), 0},
      {"an options record", cmsg_rec(6, cat({raw(uint16_t{8}), raw(uint16_t{0}), kRecordRoute})), 0},
      {"options of 6 bytes", cmsg_rec(6, cat({raw(uint16_t{6}), raw(uint16_t{0}), bytes(8, IPOPT_NOP)})), EINVAL},
      {"options beyond their record", cmsg_rec(6, cat({raw(uint16_t{12}), raw(uint16_t{0}), kRecordRoute})), EINVAL},
      {"a failing record ends the walk", cat({cmsg_rec(116, raw(-1)), cmsg_rec(109, raw(4))}), EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(parse(r.records, p).error, r.error);
  }
  // One record of each kind in a single buffer, to show that no record disturbs the result of
  // another.
  parsed all = parse(cat({cmsg_rec(109, raw(4)), cmsg_rec(116, raw(9)), cmsg_rec(106, link_record(17)),
                          cmsg_rec(107, link_record(kUnitB)), cmsg_rec(111, raw(kNeighbour.s_addr)),
                          cmsg_rec(112, labels2)}),
                     p);
  EXPECT_EQ(all.error, 0);
  EXPECT_EQ(all.rtb_index, 4);
  EXPECT_EQ(all.ttl, 9);
  EXPECT_EQ(all.out_ifl, 17u);
  EXPECT_EQ(all.lookup_ifl, kUnitB);
  EXPECT_EQ(all.lookup_given, 1);
  EXPECT_EQ(all.lookup.s_addr, kNeighbour.s_addr);
  EXPECT_NE(all.labels, nullptr);
  EXPECT_EQ(all.src_given, 0) << "the flags are cleared first";
  EXPECT_EQ(all.vpls_given, 0);
  // An empty control buffer is valid and leaves the table index at its starting value.
  parsed none = parse({}, p);
  EXPECT_EQ(none.error, 0);
  EXPECT_EQ(none.rtb_index, -7) << "nothing given, nothing written";
}

TEST_F(cmsg, AVplsOamRecordGivesTableSourceAndParameters) {
  inpcb *p = w_.pcb();
  vpls_oam_req v{};
  v.voam_egress_ifl = 0xabcdef01;
  v.voam_bd_index = 6;
  // An address that is not the router's own. Unlike the source records of types 7 and 24, this
  // record is accepted without the check for a local address.
  v.voam_src = kNeighbour;
  v.voam_mac[5] = 0x99;
  parsed out = parse(cmsg_rec(29, raw(v)), p);
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.vpls_given, 1);
  // Compared as raw memory, so the parameters must arrive byte for byte.
  EXPECT_EQ(raw(out.vpls), raw(v));
  EXPECT_EQ(out.rtb_index, 6);
  EXPECT_EQ(out.src_given, 1);
  EXPECT_EQ(out.src.s_addr, kNeighbour.s_addr);
  EXPECT_TRUE(kmem::log().empty());

  bytes shorter = raw(v);
  // Cut to 20 bytes, which with the 12-byte head makes the 32 that the log message reports.
  shorter.resize(20);
  out = parse(cmsg_rec(29, shorter), p);
  EXPECT_EQ(out.error, EMSGSIZE);
  EXPECT_EQ(out.vpls_given, 0);
  // Must hold before the entries are indexed below.
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].first, LOG_ERR);
  EXPECT_EQ(kmem::log()[0].second, "ip_parsecontrol(): VPLSOAM len 32 error\n");
}

TEST_F(cmsg, AnOptionsRecordIsCheckedAsItWillBeSent) {
  auto check = [](uint16_t len, uint16_t last, const bytes &opts) {
    bytes b = cat({raw(len), raw(last), opts});
    // Fills the buffer to the size of a full record, a 4-byte head and 40 option bytes, so that a
    // row with a length larger than its options still leads to bytes that exist.
    b.resize(4 + 40);
    return ip_checkopts(reinterpret_cast<const struct ip_optrec *>(b.data()));
  };
  const bytes ssrr = {IPOPT_NOP, IPOPT_SSRR, 11, 4, 10, 0, 0, 7, 10, 0, 0, 8};
  // The offset has to match the options: 8 for the route through two addresses, 0 when there is no
  // source route or an empty one. Options that do not fit their length give EMSGSIZE here, where
  // setting them on a socket gives EINVAL. A route ending at a group address fails with
  // EADDRNOTAVAIL.
  struct row {
    const char *what;
    uint16_t len, last;
    bytes opts;
    int error;
  } const rows[] = {
      {"record route", 8, 0, kRecordRoute, 0},
      {"a source route with its last address", 12, 8, ssrr, 0},
      {"the last address elsewhere", 12, 4, ssrr, EINVAL},
      {"an offset without a source route", 8, 4, kRecordRoute, EINVAL},
      {"length 6", 6, 0, kRecordRoute, EINVAL},
      {"length 0", 0, 0, {}, EINVAL},
      {"length 44", 44, 0, bytes(40, IPOPT_NOP), EINVAL},
      {"a source-route pointer of 8", 12, 8, {IPOPT_NOP, IPOPT_LSRR, 11, 8, 10, 0, 0, 7, 10, 0, 0, 8}, EINVAL},
      {"a source route to a group", 12, 8, {IPOPT_NOP, IPOPT_LSRR, 11, 4, 10, 0, 0, 7, 224, 0, 0, 8}, EADDRNOTAVAIL},
      {"an empty source route", 4, 0, {IPOPT_LSRR, 3, 4, 0}, 0},
      {"an empty source route with an offset", 4, 1, {IPOPT_LSRR, 3, 4, 0}, EINVAL},
      {"two source routes", 8, 0, {IPOPT_LSRR, 3, 4, IPOPT_SSRR, 3, 4, 0, 0}, EINVAL},
      {"an option of length 0", 4, 0, {IPOPT_RR, 0, 0, 0}, EMSGSIZE},
      {"an option beyond the bytes", 4, 0, {IPOPT_NOP, IPOPT_RR, 7, 4}, EMSGSIZE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(check(r.len, r.last, r.opts), r.error);
  }
}

// ---- forwarding-engine tags from send records ----

struct hook_seen {
  int level, type;
};
// Global, because the hook is a plain function pointer. It must be cleared before each use.
std::vector<hook_seen> g_hook_seen;
int record_hook(struct mbuf *, void *arg) {
  const auto *a = static_cast<const struct ip_cmsg_tag_args *>(arg);
  g_hook_seen.push_back({a->cm->cmsg_level, a->cm->cmsg_type});
  // Returning 0 lets the walk go on to the next record.
  return 0;
}

struct tag_kind {
  uint32_t kind;
  uint16_t ext;
};
bytes tag_record(uint32_t kind, uint16_t ext, size_t extra = 0) {
  // Writes the declared length and then that many filler bytes, so by default the record is
  // consistent. The unit 5 lets a case recognise the tag on the packet.
  ip_pfe_tag t{};
  t.pt_magic = kind;
  t.pt_ext_len = ext;
  t.pt_in_ifl = 5;
  return cmsg_rec(IP_CMSG_TAG, cat({raw(t), bytes(ext + extra, 0xee)}));
}

TEST_F(cmsg, ATagRecordBecomesThePacketsTag) {
  // The fixed part of a tag is 40 bytes, so a variable part of 8 gives 48. The row for a missing
  // variable part has exactly those 40 bytes, 4 + 2 + 34, while declaring more. In the last row a
  // second tag of a refused kind does no harm, as the walk has ended at the first.
  struct row {
    const char *what;
    bytes records;
    int error;
    int tag_len;  // 0: no tag
  } const rows[] = {
      {"an outgoing tag", tag_record(PFE_TAG_OUT, 0), 0, 40},
      {"with a variable part", tag_record(PFE_TAG_OUT, 8), 0, 48},
      {"the kind of a received tag", tag_record(PFE_TAG_IN, 0), EINVAL, 0},
      {"shorter than its variable part", cmsg_rec(IP_CMSG_TAG, cat({be32(0), {0, 0x20}, bytes(34)})), EMSGSIZE, 0},
      {"a record longer than the buffer", bytes{90, 0, 0, 0, 0, 0, 0, 0, 119, 0, 0, 0}, EMSGSIZE, 0},
      {"other records first", cat({cmsg_rec(109, raw(4)), tag_record(PFE_TAG_OUT, 0)}), 0, 40},
      {"only the first tag record counts", cat({tag_record(PFE_TAG_OUT, 0), tag_record(PFE_TAG_IN, 0)}), 0, 40},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct mbuf *m = received();
    struct mbuf *c = control(r.records);
    // The tag gets a copy of its own on the packet; the control buffer stays with the caller and
    // is freed here, the tag goes with the packet.
    EXPECT_EQ(parse_cmsg_to_mtag(c, m, nullptr, 0), r.error);
    struct m_tag *t = m_tag_locate(m, 0, MTAG_PFE, nullptr);
    EXPECT_EQ(t != nullptr ? t->mt_len : 0, r.tag_len);
    if (t != nullptr) {
      EXPECT_EQ(m->m_pkthdr.tags, t) << "first on the list";
      EXPECT_EQ(ip_pfe_tag_of(m)->pt_in_ifl, 5u);
    }
    m_freem(c);
    m_freem(m);
  }

  // Records other than a tag go to the product's hook; the walk ends at the
  // tag.
  ip_cmsg_platform_dependent_pfe_tag_handler = record_hook;
  g_hook_seen.clear();
  struct mbuf *m = received();
  struct mbuf *c = control(cat({cmsg_rec(107, link_record(3)), cmsg_rec(1, raw(1), SOL_SOCKET),
                                tag_record(PFE_TAG_OUT, 0), cmsg_rec(109, raw(4))}));
  EXPECT_EQ(parse_cmsg_to_mtag(c, m, nullptr, 0), 0);
  // The hook is global, so it is removed before the checks, where a failed ASSERT would leave the
  // case early.
  ip_cmsg_platform_dependent_pfe_tag_handler = nullptr;
  // Of the four records the hook sees the two in front of the tag, one of them of another level.
  // The tag itself and the table record behind it are not passed on.
  ASSERT_EQ(g_hook_seen.size(), 2u);
  EXPECT_EQ(g_hook_seen[0].type, 107);
  EXPECT_EQ(g_hook_seen[1].level, SOL_SOCKET);
  m_freem(c);
  m_freem(m);
}

}  // namespace
