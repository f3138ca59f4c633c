// Sockets bound to SAs by peer: the 60-byte option through the socket
// calls, the tree's Add and Delete counts, the keys of the flag sets and
// of the multicast and link-local packets, the outbound choice, the
// inbound check, the copy to an accepted connection and the two packet
// tags.
#include <cstring>
#include <string>
#include <vector>

#include "rts_fixture.h"
#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sadb.h"
#include "netkey/ipsec_sainfo.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_sadb.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"

namespace rtst {
namespace {

using u8v = std::vector<uint8_t>;

// Lays out the option by hand: op at byte 0, flags at 2, key at 4, name at 28, which leaves 24
// bytes for the key and 32 for the name. A shorter name is padded with zeros; one of 32 bytes or
// more is cut and fills its field without a terminator.
u8v option(uint16_t op, uint16_t flags, const struct sainfo_key &key, const std::string &name) {
  u8v v(IPSEC_SAINFO_LEN, 0);
  memcpy(v.data(), &op, 2);
  memcpy(v.data() + 2, &flags, 2);
  memcpy(v.data() + 4, &key, sizeof key);
  memcpy(v.data() + 28, name.data(), name.size() < 32 ? name.size() : 32);
  return v;
}

// Fields the caller leaves out stay zero, which matters because KeysOfTheFlagSets compares whole
// keys byte by byte. An IPv4 address takes the first four bytes of addr, and the list must fit
// that array.
struct sainfo_key key_of(uint32_t ifl, uint16_t rtb, std::initializer_list<uint8_t> addr) {
  struct sainfo_key k = {};
  k.ifl = ifl;
  k.rtb = rtb;
  size_t i = 0;
  for (uint8_t b : addr) k.addr[i++] = b;
  return k;
}

// Copying the bytes in memory order gives network order on any host, so in4(10, 0, 0, 1) is
// 10.0.0.1.
struct in_addr in4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  struct in_addr x;
  const uint8_t bytes[4] = {a, b, c, d};
  memcpy(&x, bytes, 4);
  return x;
}

// A socket of a family as the binding sees it: its domain and record.
struct fake_socket {
  struct domain dom = {};
  struct protosw proto = {};
  struct socket so = {};
  // The socket reaches its family through so_proto and pr_domain, pointers into this same object,
  // so a fake_socket must stay where it was built and not be copied. Its binding record starts
  // zeroed and is then set up as an empty tree.
  fake_socket(int af, int protocol = 17) {
    dom.dom_family = af;
    proto.pr_domain = &dom;
    proto.pr_protocol = static_cast<int16_t>(protocol);
    so.so_proto = &proto;
    so.so_sainfo = static_cast<struct ipsec_sainfo *>(kern_malloc(sizeof(struct ipsec_sainfo), M_SECA, M_NOWAIT | M_ZERO));
    ipsec_init_sainfo_tree(so.so_sainfo);
  }
  // The nodes go first, while the record that leads to them still exists.
  ~fake_socket() {
    ipsec_delete_sainfo_tree(so.so_sainfo);
    kern_free(so.so_sainfo, M_SECA);
  }
  // Goes straight to the kernel function, past the system call, so errors come back as positive
  // errno values; ipsec_opt below sees them negative.
  int set(uint16_t op, uint16_t flags, const struct sainfo_key &key, const std::string &name) {
    const u8v v = option(op, flags, key, name);
    return ipsec_set_sainfo_in_sock(&so, v.data());
  }
  // Returns a borrowed pointer, null when the key has no node. It is stale once the last Delete of
  // that key removes the node.
  struct sainfo *node(const struct sainfo_key &key) { return ipsec_find_sainfo_node(so.so_sainfo, &key); }
};

class sock_sainfo : public Rts {
 protected:
  // The registrations outlive a single test, so each is made only if its table is still empty. The
  // debug switches are saved and then raised because several tests look for logged lines.
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_SADB) == nullptr) rts_ipsec_ifstate_init(nullptr);
    rts_sadb_msg_init(nullptr);
    debug_ = ipsec_debug, level_ = ipsec_debug_level;
    ipsec_debug = 1;
    ipsec_debug_level = 7;
  }
  // The SAs are flushed before their interface-table entries are removed, index by index from 1,
  // so the next test can use the same small indexes again.
  void TearDown() override {
    ipsec_sadb_flush();
    for (uint32_t i = 1; i < SADB_INDEX_MAX; i++) sadb_iftable_remove(static_cast<uint16_t>(i));
    ipsec_debug = debug_, ipsec_debug_level = level_;
    Rts::TearDown();
  }
  // An SA of the database: manual, transport, ESP.
  struct ipsec_sa *add_sa(const std::string &name, uint16_t index, uint16_t dir, uint32_t spi) {
    u8v local(8, 0), remote(8, 0);
    local[0] = remote[0] = 8;
    local[1] = remote[1] = 2;
    struct sadb_request q = {};
    q.type = SADB_TYPE_MANUAL;
    q.mode = SADB_MODE_TRANSPORT;
    q.dir = dir;
    q.proto = SADB_PROTO_ESP;
    q.spi = spi;
    q.af = 2;
    q.local = local.data();
    q.remote = remote.data();
    struct ipsec_sa *sa = nullptr;
    if (ipsec_sadb_request(SADB_OP_ADD, index, static_cast<uint32_t>(name.size()), name.data(), &q, &sa) != 0)
      return nullptr;
    return ipsec_sadb_request(SADB_OP_GET, index, 0, "", &q, &sa) == 0 ? sa : nullptr;
  }
  // The index alone picks the SA; the empty name and zeroed request play no part in the choice.
  int del_sa(uint16_t index) {
    const struct sadb_request q = {};
    return ipsec_sadb_request(SADB_OP_DELETE, index, 0, "", &q, nullptr);
  }
  // Sets a length of 20 without writing the bytes, which is enough for tests that look at tags and
  // not at contents. The caller frees it.
  struct mbuf *packet() {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    if (m != nullptr) m->m_len = m->m_pkthdr.len = 20;
    return m;
  }
  // Copies the value to the user buffer and makes the real system call, so the length check and
  // the copy-in are covered as well.
  int ipsec_opt(int fd, const void *v, uint32_t len) {
    put(kOptBuf, v, len);
    return sc(sys_setsockopt, {static_cast<uint32_t>(fd), 0xffff, SO_IPSEC_SA, ua(kOptBuf), len});
  }
  int debug_ = 0, level_ = 0;
};

TEST_F(sock_sainfo, TheOptionTakesExactlySixtyBytes) {
  int fd = rts();
  const u8v v = option(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_ADDR, key_of(0, 0, {10, 0, 0, 1}), "a");
  EXPECT_EQ(ipsec_opt(fd, v.data(), 59), -EINVAL);
  EXPECT_EQ(so_of(fd)->so_sainfo->sai_count, 0u);
  EXPECT_EQ(ipsec_opt(fd, v.data(), 60), 0);
  EXPECT_EQ(so_of(fd)->so_sainfo->sai_count, 1u);
  EXPECT_EQ(so_of(fd)->so_sainfo->sai_flags, IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_ENABLED);
  // An op outside the known ones is refused, yet its flags word of 0 has already replaced the
  // address flag set by the Add. What remains is the enabled bit.
  const u8v bad = option(4, 0, key_of(0, 0, {}), "a");
  EXPECT_EQ(ipsec_opt(fd, bad.data(), 60), -EINVAL);
  EXPECT_EQ(so_of(fd)->so_sainfo->sai_flags, IPSEC_SAINFO_F_ENABLED) << "the flags are taken first";
  EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0) << "the socket frees its nodes";
}

TEST_F(sock_sainfo, AddsCountAndDeletesRelease) {
  fake_socket s(AF_INET);
  const auto k = key_of(0, 0, {10, 0, 0, 1});
  ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_ADDR, k, "first"), 0);
  ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_ADDR, k, "second"), 0);
  ASSERT_NE(s.node(k), nullptr);
  EXPECT_STREQ(s.node(k)->sainfo_name, "first") << "a second Add keeps the first name";
  EXPECT_EQ(s.node(k)->sainfo_refcnt, 2u);
  // The name here matches neither Add, so a Delete finds its node by key. The count goes from 2 to
  // 1 and the node stays; the next Delete takes it to 0 and the node goes.
  EXPECT_EQ(s.set(IPSEC_SAINFO_DELETE, IPSEC_SAINFO_F_ADDR, k, "x"), 0);
  ASSERT_NE(s.node(k), nullptr);
  EXPECT_EQ(s.set(IPSEC_SAINFO_DELETE, IPSEC_SAINFO_F_ADDR, k, "x"), 0);
  EXPECT_EQ(s.node(k), nullptr) << "two Deletes remove it";
  EXPECT_EQ(s.set(IPSEC_SAINFO_DELETE, IPSEC_SAINFO_F_CLEAR, k, "x"), 0) << "an absent Delete succeeds";
  EXPECT_EQ(s.so.so_sainfo->sai_flags, IPSEC_SAINFO_F_CLEAR | IPSEC_SAINFO_F_ENABLED) << "and sets the flags";

  struct row {
    const char *what;
    uint16_t op, flags;
    const char *name;
    int err;
  };
  const row rows[] = {
      {"op 0", 0, 0, "a", EINVAL},
      {"Add without a name", IPSEC_SAINFO_ADD, 0, "", EINVAL},
      {"Delete without a name", IPSEC_SAINFO_DELETE, 0, "", EINVAL},
      {"Add of a name with no outbound SA under flag 0x08", IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_NEED_SA, "none", EINVAL},
      {"Delete all", IPSEC_SAINFO_DELETE_ALL, 0, "", 0},
  };
  // The rows share one key and run in order. Delete all is the one op here that succeeds with an
  // empty name, and it leaves the tree empty for the counts below.
  for (const row &r : rows) EXPECT_EQ(s.set(r.op, r.flags, k, r.name), r.err) << r.what;
  EXPECT_TRUE(log_count("SA name none is not found") == 1);
  ASSERT_NE(add_sa("out-a", 5, SADB_DIR_OUT, 0x100), nullptr);
  EXPECT_EQ(s.set(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_NEED_SA, k, "out-a"), 0) << "an outbound head of that name";
  EXPECT_EQ(s.set(IPSEC_SAINFO_ADD, 0, key_of(1, 0, {}), "b"), 0);
  // Two different keys, hence two nodes: the count is of nodes, whereas repeated Adds of one key
  // raise that node's own reference count.
  EXPECT_EQ(s.so.so_sainfo->sai_count, 2u);
  EXPECT_EQ(s.set(IPSEC_SAINFO_DELETE_ALL, 0x20, k, ""), 0);
  EXPECT_EQ(s.so.so_sainfo->sai_count, 0u);

  // The zeroed record a socket starts with is a working tree.
  struct ipsec_sainfo *z = static_cast<struct ipsec_sainfo *>(kern_malloc(sizeof *z, M_SECA, M_NOWAIT | M_ZERO));
  ipsec_init_sainfo_tree(z);
  struct sainfo_key k2 = key_of(7, 3, {1, 2, 3, 4});
  EXPECT_EQ(ipsec_find_sainfo_node(z, &k2), nullptr);
  // Lends the new record to the socket so that set and node work on it. It must be swapped back
  // before it is freed, or the destructor of s would release it a second time and the socket's
  // first record would leak.
  std::swap(z, s.so.so_sainfo);
  ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, 0x07, k2, "t"), 0);
  EXPECT_NE(s.node(k2), nullptr);
  std::swap(z, s.so.so_sainfo);
  ipsec_delete_sainfo_tree(z);
  kern_free(z, M_SECA);
}

TEST_F(sock_sainfo, KeysOfTheFlagSets) {
  // The peer and local addresses are given from the socket's side, so a received multicast packet
  // carries the group as local and a sent one carries it as peer. The output field tells the key
  // builder which way the packet goes.
  struct row {
    const char *what;
    int af;
    uint16_t flags;
    int output;
    u8v peer, local;
    struct sainfo_key want;
  };
  const u8v p4 = {10, 0, 0, 1}, l4 = {10, 0, 0, 9}, g4 = {224, 0, 0, 5};
  u8v p6(16, 0), ll6(16, 0), g6(16, 0);
  p6[0] = 0x20, p6[1] = 0x01, p6[15] = 1;
  ll6[0] = 0xfe, ll6[1] = 0x80, ll6[15] = 2;
  g6[0] = 0xff, g6[1] = 0x02, g6[15] = 1;
  const row rows[] = {
      {"address only", AF_INET, 0x04, 1, p4, l4, key_of(0, 0, {10, 0, 0, 1})},
      {"unit only", AF_INET, 0x01, 1, p4, l4, key_of(310, 0, {})},
      {"table only", AF_INET, 0x02, 1, p4, l4, key_of(0, 3, {})},
      {"unit and address", AF_INET, 0x05, 0, p4, l4, key_of(310, 0, {10, 0, 0, 1})},
      {"0x07 to 224.0.0.5: by unit", AF_INET, 0x07, 1, g4, l4, key_of(310, 0, {})},
      {"0x07 to 10.0.0.1: by table and address", AF_INET, 0x07, 1, p4, l4, key_of(0, 3, {10, 0, 0, 1})},
      {"0x07 received for 224.0.0.5", AF_INET, 0x07, 0, p4, g4, key_of(310, 0, {})},
      {"0x07 to ff02::1: by unit", AF_INET6, 0x07, 1, g6, p6, key_of(310, 0, {})},
      {"0x07 from fe80::2: by unit", AF_INET6, 0x07, 1, p6, ll6, key_of(310, 0, {})},
      {"0x07 received for fe80::2", AF_INET6, 0x07, 0, p6, ll6, key_of(310, 0, {})},
      {"0x07 IPv6 otherwise", AF_INET6, 0x07, 1, p6, p6,
       key_of(0, 3, {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
  };
  for (const row &r : rows) {
    fake_socket s(r.af);
    // Writing the flags directly avoids adding a node, since building a key needs nothing from the
    // tree.
    s.so.so_sainfo->sai_flags = r.flags;
    struct sainfo_key got;
    ipsec_sainfo_build_key(&s.so, r.af, r.peer.data(), r.local.data(), 310, 3, r.output, &got);
    EXPECT_EQ(memcmp(&got, &r.want, sizeof got), 0) << r.what;
  }
}

TEST_F(sock_sainfo, OutboundChoice) {
  ASSERT_NE(add_sa("a", 5, SADB_DIR_OUT, 0x100), nullptr);
  struct ipsec_sa *second = add_sa("a", 6, SADB_DIR_OUT, 0x200);
  ASSERT_NE(second, nullptr);
  // Both SAs share the name "a" and so one outbound head. Its first entry is the one added first,
  // index 5, and the lookup must choose that one and not index 6.
  struct ipsec_sa *oldest = ipsec_sadb_out_head("a", 1)->sh_first;
  fake_socket s(AF_INET);
  int ok = -1;
  // A null result has two meanings, told apart by ok: 1 lets the packet go in clear, 0 means it
  // must be dropped. Starting ok at -1 shows that the call sets it.
  EXPECT_EQ(ipsec_find_sa_in_so(&s.so, in4(10, 0, 0, 9), in4(10, 0, 0, 1), 310, 0, &ok), nullptr);
  EXPECT_EQ(ok, 1) << "IPsec not enabled: clear";
  ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_ADDR, key_of(0, 0, {10, 0, 0, 1}), "a"), 0);
  EXPECT_EQ(ipsec_find_sa_in_so(&s.so, in4(10, 0, 0, 9), in4(10, 0, 0, 1), 310, 0, &ok), oldest);
  EXPECT_EQ(oldest->sa_index, 5);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ipsec_find_sa_in_so(&s.so, in4(10, 0, 0, 9), in4(10, 0, 0, 2), 310, 0, &ok), nullptr);
  EXPECT_EQ(ok, 0) << "no node and no 0x20";
  s.so.so_sainfo->sai_flags |= IPSEC_SAINFO_F_CLEAR;
  EXPECT_EQ(ipsec_find_sa_in_so(&s.so, in4(10, 0, 0, 9), in4(10, 0, 0, 2), 310, 0, &ok), nullptr);
  EXPECT_EQ(ok, 1) << "clear allowed";
  // The head goes with its SAs: the bound socket drops its output.
  ASSERT_EQ(del_sa(5), 0);
  ASSERT_EQ(del_sa(6), 0);
  EXPECT_EQ(ipsec_find_sa_in_so(&s.so, in4(10, 0, 0, 9), in4(10, 0, 0, 1), 310, 0, &ok), nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(logged("Couldn't dereference the sa name = a"));
  fake_socket other(AF_ROUTE);
  // Enabled by hand, because a socket without IPsec is answered with clear before its family
  // matters, as the first lookup of this test shows.
  other.so.so_sainfo->sai_flags = IPSEC_SAINFO_F_ENABLED;
  EXPECT_EQ(ipsec_find_sa_in_so(&other.so, in4(0, 0, 0, 0), in4(0, 0, 0, 0), 0, 0, &ok), nullptr);
  EXPECT_EQ(ok, 0);
  EXPECT_TRUE(logged("Unknown family number 17"));
}

TEST_F(sock_sainfo, InboundCheck) {
  struct ipsec_sa *a = add_sa("a", 5, SADB_DIR_IN, 0x100);
  struct ipsec_sa *b = add_sa("b", 6, SADB_DIR_IN, 0x200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto peer = in4(10, 0, 0, 1), me = in4(10, 0, 0, 9), stranger = in4(10, 0, 0, 7);
  struct row {
    const char *what;
    uint16_t flags;  // 0: the option never used
    struct ipsec_sa *tag;
    struct in_addr from;
    bool valid;
  };
  const row rows[] = {
      {"clear to a socket without IPsec", 0, nullptr, peer, true},
      {"protected to a socket without IPsec", 0, b, peer, false},
      {"clear, node for the peer", IPSEC_SAINFO_F_ADDR, nullptr, peer, false},
      {"clear, no node", IPSEC_SAINFO_F_ADDR, nullptr, stranger, false},
      {"clear, no node, 0x20", IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR, nullptr, stranger, true},
      {"by the bound SA", IPSEC_SAINFO_F_ADDR, b, peer, true},
      {"by another SA", IPSEC_SAINFO_F_ADDR, a, peer, false},
      {"protected, no node", IPSEC_SAINFO_F_ADDR, b, stranger, false},
  };
  for (const row &r : rows) {
    fake_socket s(AF_INET);
    // Rows with flags 0 skip the option altogether, which keeps the enabled bit off; even an Add
    // with no flags would turn it on.
    if (r.flags != 0) ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, r.flags, key_of(0, 0, {10, 0, 0, 1}), "b"), 0);
    struct mbuf *m = packet();
    ASSERT_NE(m, nullptr);
    // The tag is what marks a packet as having arrived protected; without one it counts as
    // received in clear.
    if (r.tag != nullptr) ASSERT_EQ(ipsec_set_sa_in_mbuf(m, r.tag), 0);
    EXPECT_EQ(ipsec_is_inbound_pkt_valid(m, &s.so, r.from, me, 310, 0), r.valid) << r.what;
    m_freem(m);
  }
  EXPECT_TRUE(logged("SA passed to a wrong socket"));
  EXPECT_TRUE(logged("Packets are sent in clear to a socket with ipsec enabled; addr=10.0.0.1, ifl=310, rtbl_idx=0"));
  EXPECT_TRUE(logged("Socket option not set with the addr=10.0.0.7, ifl=310, rtbl_idx=0"));
  EXPECT_TRUE(ipsec_is_inbound_pkt_valid(nullptr, nullptr, peer, me, 0, 0)) << "no packet, no socket";
}

TEST_F(sock_sainfo, PacketTags) {
  struct ipsec_sa *a = add_sa("a", 5, SADB_DIR_IN, 0x100);
  struct ipsec_sa *b = add_sa("b", 6, SADB_DIR_IN, 0x200);
  ASSERT_NE(a, nullptr);
  struct mbuf *m = packet();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(ipsec_set_sa_in_mbuf(m, a), 0);
  ASSERT_EQ(ipsec_set_sa_in_mbuf(m, b), 0);
  EXPECT_EQ(ipsec_get_sa_from_mbuf(m), a) << "tag 43 keeps the first SA";
  int tags = 0;
  for (struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->mt_next) tags += t->mt_type == IPSEC_TAG_SA;
  EXPECT_EQ(tags, 1);

  // A packet that waited while its SA was deleted reads none, and is
  // refused by the socket bound to that SA.
  ASSERT_EQ(del_sa(5), 0);
  // The tag is still on the packet, but reading it checks that its SA still exists.
  EXPECT_EQ(ipsec_get_sa_from_mbuf(m), nullptr);
  fake_socket s(AF_INET);
  ASSERT_EQ(s.set(IPSEC_SAINFO_ADD, IPSEC_SAINFO_F_ADDR, key_of(0, 0, {10, 0, 0, 1}), "a"), 0);
  EXPECT_FALSE(ipsec_is_inbound_pkt_valid(m, &s.so, in4(10, 0, 0, 1), in4(10, 0, 0, 9), 310, 0));
  // Nor does an SA that took the index afterwards.
  sadb_iftable_remove(5);
  ASSERT_NE(add_sa("c", 5, SADB_DIR_IN, 0x300), nullptr);
  EXPECT_EQ(ipsec_get_sa_from_mbuf(m), nullptr);
  ASSERT_EQ(ipsec_set_sa_in_mbuf(m, nullptr), 0);
  EXPECT_EQ(m_tag_locate(m, 0, IPSEC_TAG_SA, nullptr), nullptr) << "none deletes the tag";

  // Tag 42: only a socket with bindings leaves one; output reads and
  // clears it.
  fake_socket plain(AF_INET);
  ASSERT_EQ(ipsec_set_so_in_mbuf(m, &plain.so), 0);
  EXPECT_EQ(ipsec_get_so_from_mbuf(m), nullptr);
  ASSERT_EQ(ipsec_set_so_in_mbuf(m, &s.so), 0);
  // Peeking leaves the tag in place, so the read after it still finds the socket. That read
  // removes the tag, and a second read gets null.
  EXPECT_EQ(ipsec_peek_so_in_mbuf(m), &s.so);
  EXPECT_EQ(ipsec_get_so_from_mbuf(m), &s.so);
  EXPECT_EQ(ipsec_get_so_from_mbuf(m), nullptr);
  ASSERT_EQ(ipsec_set_so_in_mbuf(m, &s.so), 0);
  ASSERT_EQ(ipsec_set_so_in_mbuf(m, nullptr), 0);
  EXPECT_EQ(ipsec_peek_so_in_mbuf(m), nullptr) << "no socket deletes the tag";
  // The tag was deleted just above, so setting it again needs an allocation, and that allocation
  // fails. The switch is global and has to be turned off before anything else allocates.
  kmem::fail_nowait(true);
  EXPECT_EQ(ipsec_set_so_in_mbuf(m, &s.so), ENOMEM);
  kmem::fail_nowait(false);
  m_freem(m);
}

TEST_F(sock_sainfo, CopyToAnAcceptedConnection) {
  fake_socket head(AF_INET, 6), child(AF_INET, 6), miss(AF_INET, 6);
  const uint16_t flags = IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_CLEAR;
  ASSERT_EQ(head.set(IPSEC_SAINFO_ADD, flags, key_of(0, 0, {10, 0, 0, 1}), "a"), 0);
  // Tells the caller which selector fields the listening socket's flags need; keyed by address, it
  // asks for the source. The clear flag adds nothing.
  EXPECT_EQ(ipsec_sainfo_selflags(&head.so), IPSEC_SEL_SRC);
  struct ipsec_sa_selector sel = {};
  const uint8_t src[4] = {10, 0, 0, 1};
  // The selector holds an IPv4 address in the last four of its 16 bytes, while the key holds it in
  // the first four, so the copy has to convert between them to find the node.
  memcpy(sel.src + 12, src, 4);
  ipsec_copy_sainfo(&head.so, &child.so, &sel);
  const auto k = key_of(0, 0, {10, 0, 0, 1});
  ASSERT_NE(child.node(k), nullptr);
  EXPECT_STREQ(child.node(k)->sainfo_name, "a");
  EXPECT_EQ(child.node(k)->sainfo_refcnt, 0u) << "a copy holds no count";
  EXPECT_EQ(child.so.so_sainfo->sai_flags, flags | IPSEC_SAINFO_F_ENABLED);
  sel.src[15] = 2;
  ipsec_copy_sainfo(&head.so, &miss.so, &sel);
  EXPECT_EQ(miss.so.so_sainfo->sai_count, 0u);
  EXPECT_EQ(miss.so.so_sainfo->sai_flags, 0) << "no node: its own flags";
  // A null listening socket must be accepted; reaching the end of the test is the check.
  ipsec_copy_sainfo(nullptr, &miss.so, &sel);
}

}  // namespace
}  // namespace rtst
