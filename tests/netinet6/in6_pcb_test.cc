// IPv6 protocol control blocks over the started IPv6 tables: binds with
// their reuse rules per route table, the dual-stack conflicts with IPv4
// blocks, privilege, the automatic port search in its order (random
// numbers are the test's), connects, the lookups' scores, error notices,
// the sender's address and the source and hop-limit choices.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "kernel_names.h"
#include "in6_pcb_world.h"
#include "ip6_frag_support.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

namespace {

uint32_t next_random;
int random_calls;

struct pmtu_notice {
  inpcb *inp;
  uint32_t mtu;
};
std::vector<pmtu_notice> &pmtu_notices() {
  static std::vector<pmtu_notice> v;
  return v;
}

}  // namespace

extern "C" {
uint32_t __wrap_halvern_arc4random(void) {
  random_calls++;
  return next_random;
}
void __wrap_ip6_notify_pmtu(struct inpcb *inp, const struct sockaddr_in6 *, const uint32_t *mtu) {
  pmtu_notices().push_back({inp, mtu != nullptr ? *mtu : 0});
}
}

namespace {

in6_addr a6(std::initializer_list<unsigned> groups) {
  in6_addr a{};
  int i = 0;
  for (unsigned g : groups) {
    a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8);
    a.s6_addr[2 * i + 1] = static_cast<uint8_t>(g);
    i++;
  }
  return a;
}

sockaddr_in6 sin6_of(const in6_addr &a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_len = sizeof s;
  s.sin6_family = AF_INET6_CODE;
  s.sin6_port = htons(port);
  s.sin6_addr = a;
  return s;
}

using in6t::udp_sw;
using in6t::udp6_sw;

const in6_addr kLocal = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), kRemote = a6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 9}),
               kGroup = a6({0xff05, 0, 0, 0, 0, 0, 0, 0x101}), kAny{};

struct world : in6t::pcb_world {
  inpcb *pcb(uid_t uid = 0, uint32_t options = 0, bool v6only = false, uint16_t table = 0) {
    return make(&udp6_sw, uid, options, v6only, table);
  }
  inpcb *pcb4(uid_t uid = 0, uint32_t options = 0) { return make(&udp_sw, uid, options); }
};

int bind6(inpcb *inp, const in6_addr &a, uint16_t port) {
  sockaddr_in6 s = sin6_of(a, port);
  return in6_pcbbind(inp, reinterpret_cast<sockaddr *>(&s), inp->socket->so_cred);
}

int bind4(inpcb *inp, uint32_t host_order, uint16_t port) {
  sockaddr_in s{};
  s.sin_len = sizeof s;
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(host_order);
  return in_pcbbind(inp, reinterpret_cast<sockaddr *>(&s), inp->socket->so_cred);
}

bool addr_is(const uint8_t *a, const in6_addr &b) { return memcmp(a, b.s6_addr, 16) == 0; }

class in6_pcb_t : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (started) return;
    started = true;
    route_layer_start(true);
    if (maxsockets < 4096) maxsockets = 4096;
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    ASSERT_NE(udbinfo.zone, nullptr);
    rtb *t6 = rt_table_get(28, 0);
    ASSERT_NE(t6, nullptr);
    ASSERT_NE(rt_add(t6, 128, kLocal.s6_addr, 0, 1, 0, 0, rt_table_perm_nh(t6, RNH_LOCAL), nullptr), nullptr);
    rtb *t4 = rt_table_get(2, 0);
    ASSERT_NE(t4, nullptr);
    uint32_t ten = htonl(0x0a000001);
    ASSERT_NE(rt_add(t4, 32, &ten, 0, 1, 0, 0, rt_table_perm_nh(t4, RNH_LOCAL), nullptr), nullptr);
  }
  void SetUp() override {
    next_random = 0;
    random_calls = 0;
    pmtu_notices().clear();
    ipport_firstauto = ipport_hifirstauto = 49160;
    ipport_lastauto = ipport_hilastauto = 65535;
    ipport_lowfirstauto = 1023;
    ipport_lowlastauto = 600;
  }
  world w;
};

using in6_pcb = in6_pcb_t;

TEST_F(in6_pcb, BindsByTableReuseAndFamily) {
  constexpr uint32_t A = SO_REUSEADDR, P = SO_REUSEPORT;
  struct row {
    const char *what;
    uint32_t opts1;
    uint16_t table1;
    in6_addr addr1;
    uint32_t opts2;
    uint16_t table2;
    in6_addr addr2;
    int error;
  } rows[] = {
      {"two route tables", 0, 5, kAny, 0, 6, kAny, 0},
      {"one table", 0, 5, kAny, 0, 5, kAny, EADDRINUSE},
      {"one table, both share the port", P, 5, kAny, P, 5, kAny, 0},
      {"one table, only the second shares", 0, 5, kAny, P, 5, kAny, EADDRINUSE},
      {"one table, only the first shares", P, 5, kAny, 0, 5, kAny, EADDRINUSE},
      {"a group with address reuse", A, 0, kGroup, A, 0, kGroup, 0},
      {"a group without", 0, 0, kGroup, 0, 0, kGroup, EADDRINUSE},
      {"a unicast address with address reuse only", A, 0, kLocal, A, 0, kLocal, EADDRINUSE},
      {"an address beside the unspecified one needs address reuse", 0, 0, kAny, 0, 0, kLocal, EADDRINUSE},
      {"an address beside the unspecified one with it", 0, 0, kAny, A, 0, kLocal, 0},
  };
  for (const row &r : rows) {
    world cw;
    inpcb *a = cw.pcb(0, r.opts1, false, r.table1), *b = cw.pcb(0, r.opts2, false, r.table2);
    ASSERT_EQ(bind6(a, r.addr1, 80), 0) << r.what;
    EXPECT_EQ(bind6(b, r.addr2, 80), r.error) << r.what;
    EXPECT_EQ(b->local_port, r.error == 0 ? htons(80) : 0) << r.what;
  }
}

TEST_F(in6_pcb, BindRefusals) {
  inpcb *p = w.pcb();
  sockaddr_in6 s = sin6_of(kLocal, 7000);
  s.sin6_len = 27;
  EXPECT_EQ(in6_pcbbind(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), EINVAL);
  s = sin6_of(kLocal, 7000);
  s.sin6_family = 2;
  EXPECT_EQ(in6_pcbbind(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), EAFNOSUPPORT);
  EXPECT_EQ(bind6(p, kRemote, 7000), EADDRNOTAVAIL) << "not one of the router's addresses";
  s = sin6_of(kLocal, 7000);
  s.sin6_scope_id = 9;
  ASSERT_EQ(in6_pcbbind(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), 0);
  EXPECT_EQ(s.sin6_scope_id, 0u) << "the scope is cleared";
  EXPECT_TRUE(addr_is(in6p_laddr(p), kLocal));
  EXPECT_EQ(bind6(p, kLocal, 7001), EINVAL) << "bound already";
  // Below 1024 needs privilege; the low range too, and it is searched
  // from 1023 down to 600.
  inpcb *user = w.pcb(1000);
  EXPECT_EQ(bind6(user, kAny, 80), EACCES);
  EXPECT_EQ(bind6(user, kAny, 1024), 0);
  inpcb *low = w.pcb(1000);
  low->flags |= PCBF_PORT_LOW;
  EXPECT_EQ(bind6(low, kAny, 0), EPERM);
  inpcb *root_low = w.pcb(0);
  root_low->flags |= PCBF_PORT_LOW;
  next_random = 100;
  ASSERT_EQ(bind6(root_low, kAny, 0), 0);
  EXPECT_EQ(ntohs(root_low->local_port), 1023 - 100 - 1);
  EXPECT_TRUE(root_low->flags & PCBF_PORT_AUTO);
}

TEST_F(in6_pcb, DualStackAgainstIpv4Blocks) {
  struct row {
    const char *what;
    uint32_t v4addr;  // host order
    bool v6only;
    uid_t uid6;
    int error;
  } rows[] = {
      {"an IPv4 block on an address of the port", 0x0a000001, false, 0, EADDRINUSE},
      {"IPv6 only", 0x0a000001, true, 0, 0},
      {"an IPv4 block on the unspecified address, other family", 0, false, 0, 0},
      {"another user on the unspecified address", 0, false, 1000, EADDRINUSE},
  };
  for (const row &r : rows) {
    world cw;
    inpcb *v4 = cw.pcb4(0);
    ASSERT_EQ(bind4(v4, r.v4addr, 8080), 0) << r.what;
    inpcb *v6 = cw.pcb(r.uid6, 0, r.v6only);
    EXPECT_EQ(bind6(v6, kAny, 8080), r.error) << r.what;
  }
}

TEST_F(in6_pcb, PortSearchOrder) {
  ipport_firstauto = 5000;
  ipport_lastauto = 5009;
  // S = 5000 + 3 % 9 = 5003: S+1 .. last, S, then first+1 .. last, first.
  struct row {
    const char *what;
    std::vector<int> taken;
    int expect;  // -1: none left
  } rows[] = {
      {"all free: the one after the start", {}, 5004},
      {"above the start taken: the start", {5004, 5005, 5006, 5007, 5008, 5009}, 5003},
      {"from the start up taken: the second pass", {5003, 5004, 5005, 5006, 5007, 5008, 5009}, 5001},
      {"only the first left", {5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5009}, 5000},
      {"all taken", {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5009}, -1},
  };
  for (const row &r : rows) {
    world cw;
    for (int port : r.taken) ASSERT_EQ(bind6(cw.pcb(), kAny, static_cast<uint16_t>(port)), 0);
    next_random = 3;
    inpcb *p = cw.pcb();
    __builtin_memcpy(in6p_laddr(p), kLocal.s6_addr, 16);
    int error = in6_pcbsetport(kLocal.s6_addr, p, p->socket->so_cred);
    if (r.expect < 0) {
      EXPECT_EQ(error, EADDRNOTAVAIL) << r.what;
      EXPECT_TRUE(addr_is(in6p_laddr(p), kAny)) << r.what;
    } else {
      EXPECT_EQ(error, 0) << r.what;
      EXPECT_EQ(ntohs(p->local_port), r.expect) << r.what;
      EXPECT_EQ(udbinfo.last_port, r.expect) << r.what;
    }
  }
  // One port in the range: nothing is tried.
  ipport_lastauto = 5000;
  inpcb *p = w.pcb();
  random_calls = 0;
  EXPECT_EQ(bind6(p, kAny, 0), EADDRNOTAVAIL);
  EXPECT_EQ(random_calls, 0);
  // Counting down: S = 1023 - 5 % 9 = 1018: 1017 .. 1014, S, then 1019 .. 1023.
  ipport_lowfirstauto = 1023;
  ipport_lowlastauto = 1014;
  for (int port = 1014; port <= 1018; port++) ASSERT_EQ(bind6(w.pcb(), kAny, static_cast<uint16_t>(port)), 0);
  next_random = 5;
  inpcb *low = w.pcb();
  low->flags |= PCBF_PORT_LOW;
  ASSERT_EQ(bind6(low, kAny, 0), 0);
  EXPECT_EQ(ntohs(low->local_port), 1019);
}

TEST_F(in6_pcb, LookupScoresAndHash) {
  inpcb *any = w.pcb(0, SO_REUSEPORT), *local = w.pcb(0, SO_REUSEPORT), *conn = w.pcb(0, SO_REUSEPORT);
  ASSERT_EQ(bind6(any, kAny, 9000), 0);
  ASSERT_EQ(bind6(local, kLocal, 9000), 0);
  ASSERT_EQ(bind6(conn, kLocal, 9000), 0);
  __builtin_memcpy(in6p_faddr(conn), kRemote.s6_addr, 16);
  conn->foreign_port = htons(53);
  in_pcbrehash(conn);
  const in6_addr other = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
  const uint16_t p = htons(9000);
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kLocal.s6_addr, p, PCB_ANY_TABLE, 255, 1), local) << "score 0";
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kAny.s6_addr, p, PCB_ANY_TABLE, 255, 1), any) << "score 0";
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, other.s6_addr, p, PCB_ANY_TABLE, 255, 1), any) << "score 1";
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, other.s6_addr, p, PCB_ANY_TABLE, 255, 0), nullptr) << "exact only";
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kLocal.s6_addr, p, PCB_ANY_TABLE, 255, 0), local);
  inpcb *pinned = w.pcb(0, 0, false, 5);
  ASSERT_EQ(bind6(pinned, kAny, 9300), 0);
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kAny.s6_addr, htons(9300), 5, 255, 0), pinned);
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kAny.s6_addr, htons(9300), 7, 255, 0), nullptr) << "another table";
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kLocal.s6_addr, htons(9300), 7, 255, 1), nullptr) << "another table";
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, 1, kLocal.s6_addr, htons(9300), 7, 1), nullptr);
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, htons(53), kLocal.s6_addr, p, PCB_ANY_TABLE, 0), conn);
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, htons(54), kLocal.s6_addr, p, PCB_ANY_TABLE, 0), nullptr);
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, htons(54), kLocal.s6_addr, p, PCB_ANY_TABLE, 1), local);
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, htons(54), other.s6_addr, p, PCB_ANY_TABLE, 1), any);
  // The hash lookups take no IPv4-only block.
  inpcb *v4 = w.pcb4();
  ASSERT_EQ(bind4(v4, 0, 9100), 0);
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, 1, kLocal.s6_addr, htons(9100), PCB_ANY_TABLE, 1), nullptr);
  // A connected block on the address and the unspecified one both score
  // 1 for the address: the first on the port's list (the newest) wins.
  world cw;
  inpcb *c1 = cw.pcb(), *a1 = cw.pcb(0, SO_REUSEADDR);
  ASSERT_EQ(bind6(c1, kLocal, 9200), 0);
  __builtin_memcpy(in6p_faddr(c1), kRemote.s6_addr, 16);
  c1->foreign_port = htons(1);
  in_pcbrehash(c1);
  ASSERT_EQ(bind6(a1, kAny, 9200), 0);
  EXPECT_EQ(in6_pcblookup_local(&udbinfo, kLocal.s6_addr, htons(9200), PCB_ANY_TABLE, 255, 1), a1)
      << "a tie";
}

TEST_F(in6_pcb, ConnectChoosesSourcePortAndFlowLabel) {
  rtb *t6 = rt_table_get(28, 0);
  auto *def = reinterpret_cast<sockaddr_in6 *>(t6->rtb_addr);
  ASSERT_NE(def, nullptr);
  in6_addr saved = def->sin6_addr;
  def->sin6_addr = kLocal;
  rnh_t nh{};
  nh.rnh_type = RNH_UNICAST;
  in6_addr net = a6({0x2001, 0xdb8, 1});
  rtentry_t *rt = rt_add(t6, 48, net.s6_addr, 0, 1, 0, 0, &nh, nullptr);
  ASSERT_NE(rt, nullptr);
  inpcb *p = w.pcb();
  sockaddr_in6 dst = sin6_of(kRemote, 53);
  next_random = 7;
  ASSERT_EQ(in6_pcbconnect(p, reinterpret_cast<sockaddr *>(&dst), p->socket->so_cred), 0);
  EXPECT_TRUE(addr_is(in6p_laddr(p), kLocal));
  EXPECT_TRUE(addr_is(in6p_faddr(p), kRemote));
  EXPECT_EQ(p->foreign_port, htons(53));
  EXPECT_NE(p->local_port, 0);
  EXPECT_TRUE(p->flags & PCBF_PORT_AUTO);
  EXPECT_NE(ntohl(p->flow) & IN6P_FLOWLABEL_MASK, 0u) << "a random flow label";
  EXPECT_EQ(in6_pcblookup_hash(&udbinfo, kRemote.s6_addr, htons(53), kLocal.s6_addr, p->local_port, PCB_ANY_TABLE, 0),
            p);
  // The same four again in the table: refused.
  inpcb *q = w.pcb(0, SO_REUSEPORT);
  p->socket->so_options |= SO_REUSEPORT;
  sockaddr_in6 self = sin6_of(kLocal, ntohs(p->local_port));
  ASSERT_EQ(in6_pcbbind(q, reinterpret_cast<sockaddr *>(&self), q->socket->so_cred), 0);
  EXPECT_EQ(in6_pcbconnect(q, reinterpret_cast<sockaddr *>(&dst), q->socket->so_cred), EADDRINUSE);
  // Refusals of the destination.
  sockaddr_in6 bad = dst;
  bad.sin6_port = 0;
  EXPECT_EQ(in6_pcbconnect(q, reinterpret_cast<sockaddr *>(&bad), q->socket->so_cred), EADDRNOTAVAIL);
  bad = dst;
  bad.sin6_family = 2;
  EXPECT_EQ(in6_pcbconnect(q, reinterpret_cast<sockaddr *>(&bad), q->socket->so_cred), EAFNOSUPPORT);
  // Disconnecting clears the peer and the flow label.
  in6_pcbdisconnect(p);
  EXPECT_TRUE(addr_is(in6p_faddr(p), kAny));
  EXPECT_EQ(p->foreign_port, 0);
  EXPECT_EQ(ntohl(p->flow) & IN6P_FLOWLABEL_MASK, 0u);
  // Without auto flow label none is drawn.
  inpcb *r = w.pcb();
  r->flags &= ~PCBF_AUTO_FLOWLABEL;
  ASSERT_EQ(in6_pcbconnect(r, reinterpret_cast<sockaddr *>(&dst), r->socket->so_cred), 0);
  EXPECT_EQ(ntohl(r->flow) & IN6P_FLOWLABEL_MASK, 0u);
  rt_delete(t6, rt);
  def->sin6_addr = saved;
}

struct notified {
  inpcb *inp;
  int error;
};
std::vector<notified> notices;
inpcb *record_notice(inpcb *inp, int error) {
  notices.push_back({inp, error});
  return inp;
}

TEST_F(in6_pcb, NoticesReachTheMatchingBlocks) {
  inpcb *conn = w.pcb(), *other = w.pcb(), *pmtu = w.pcb();
  for (inpcb *p : {conn, other, pmtu}) ASSERT_EQ(bind6(p, kLocal, 0), 0);
  __builtin_memcpy(in6p_faddr(conn), kRemote.s6_addr, 16);
  conn->foreign_port = htons(53);
  in_pcbrehash(conn);
  pmtu->flags |= PCBF_RECV_PMTU;
  sockaddr_in6 dst = sin6_of(kRemote, 0), src = sin6_of(kLocal, 0);
  notices.clear();
  in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&dst), htons(53), reinterpret_cast<sockaddr *>(&src),
                conn->local_port, 10, nullptr, record_notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].inp, conn);
  EXPECT_EQ(notices[0].error, ECONNREFUSED);
  // A different foreign port: nobody.
  notices.clear();
  in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&dst), htons(54), reinterpret_cast<sockaddr *>(&src),
                conn->local_port, 10, nullptr, record_notice);
  EXPECT_TRUE(notices.empty());
  // Message too big: the unconnected block that asked for path MTUs hears
  // it; the connected one gets EMSGSIZE.
  uint32_t mtu = 1280;
  notices.clear();
  in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&dst), htons(53), reinterpret_cast<sockaddr *>(&src),
                conn->local_port, 5, &mtu, record_notice);
  ASSERT_EQ(pmtu_notices().size(), 1u);
  EXPECT_EQ(pmtu_notices()[0].inp, pmtu);
  EXPECT_EQ(pmtu_notices()[0].mtu, 1280u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].error, EMSGSIZE);
  // Host dead drops the ports: every block talking to the destination.
  notices.clear();
  in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&dst), htons(99), reinterpret_cast<sockaddr *>(&src), 1, 6,
                nullptr, record_notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].error, EHOSTDOWN);
  // Redirects, commands past 21, other families and :: do nothing.
  notices.clear();
  for (int cmd : {14, 17, 22}) in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&dst), 0, nullptr, 0, cmd, nullptr, record_notice);
  sockaddr_in6 unspec = sin6_of(kAny, 0);
  in6_pcbnotify(&udbinfo, reinterpret_cast<sockaddr *>(&unspec), 0, nullptr, 0, 10, nullptr, record_notice);
  EXPECT_TRUE(notices.empty());
}

TEST_F(in6_pcb, SenderAddressesCarryTheLinkScope) {
  struct row {
    in6_addr src;
    uint32_t scope;
  } rows[] = {
      {a6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 17},
      {a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 0},
      {a6({0xff02, 0, 0, 0, 0, 0, 0, 1}), 17},
      {a6({0xff05, 0, 0, 0, 0, 0, 0, 1}), 0},
  };
  for (const row &r : rows) {
    ip6t::bytes b(40, 0);
    memcpy(b.data() + 8, r.src.s6_addr, 16);
    mbuf *m = ip6t::chain(b, {}, 17);
    ASSERT_NE(m, nullptr);
    sockaddr_in6 s;
    EXPECT_EQ(init_sin6(&s, m), r.scope);
    EXPECT_EQ(s.sin6_scope_id, r.scope);
    EXPECT_EQ(s.sin6_len, 28);
    EXPECT_EQ(s.sin6_family, AF_INET6_CODE);
    EXPECT_TRUE(addr_is(s.sin6_addr.s6_addr, r.src));
    m_freem(m);
  }
}

TEST_F(in6_pcb, SocketAddresses) {
  inpcb *p = w.pcb();
  ASSERT_EQ(bind6(p, kLocal, 4242), 0);
  sockaddr *nam = nullptr;
  ASSERT_EQ(in6_setsockaddr(p->socket, &nam), 0);
  auto *s = reinterpret_cast<sockaddr_in6 *>(nam);
  EXPECT_EQ(s->sin6_len, 28);
  EXPECT_EQ(s->sin6_port, htons(4242));
  EXPECT_TRUE(addr_is(s->sin6_addr.s6_addr, kLocal));
  kern_free(nam, M_SONAME);
  ASSERT_EQ(in6_setpeeraddr(p->socket, &nam), 0);
  EXPECT_TRUE(addr_is(reinterpret_cast<sockaddr_in6 *>(nam)->sin6_addr.s6_addr, kAny));
  kern_free(nam, M_SONAME);
  in_addr v4{htonl(0x0a000001)};
  nam = in6_v4mapsin6_sockaddr(htons(7), &v4);
  s = reinterpret_cast<sockaddr_in6 *>(nam);
  EXPECT_EQ(s->sin6_addr.s6_addr[10], 0xff);
  EXPECT_EQ(s->sin6_addr.s6_addr[11], 0xff);
  EXPECT_EQ(memcmp(s->sin6_addr.s6_addr + 12, &v4, 4), 0);
  kern_free(nam, M_SONAME);
  socket none{};
  EXPECT_EQ(in6_setsockaddr(&none, &nam), EINVAL);
}

TEST_F(in6_pcb, SourceChoiceFollowsSixteenTableHops) {
  auto table = [](const std::string &name) {
    rt_table_req r{};
    r.rtr_af = 28;
    r.rtr_id = RT_TABLE_ID_BY_NAME;
    r.rtr_name = name.c_str();
    r.rtr_namelen = static_cast<uint32_t>(name.size() + 1);
    r.rtr_def_nh_type = RNH_REJECT;
    rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0);
    return t;
  };
  in6_addr net = a6({0x2001, 0xdb8, 0x77}), dst = a6({0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 1});
  std::vector<rtb *> t;
  for (int i = 0; i < 18; i++) t.push_back(table("in6-src-hop-" + std::to_string(i)));
  std::vector<rnh_t> leave(18);
  for (int i = 0; i < 18; i++) {
    ASSERT_NE(t[i], nullptr);
    leave[i].rnh_type = RNH_UNICAST;
    auto *def = reinterpret_cast<sockaddr_in6 *>(t[i]->rtb_addr);
    ASSERT_NE(def, nullptr);
    def->sin6_addr = a6({0x2001, 0xdb8, 0xee, 0, 0, 0, 0, static_cast<unsigned>(i + 1)});
  }
  ASSERT_NE(rt_add(t[17], 48, net.s6_addr, 0, 1, 0, 0, &leave[17], nullptr), nullptr);
  for (int i = 0; i < 17; i++) {
    rnh_t *nh = nullptr;
    ASSERT_EQ(ip6_getnh(nullptr, RNH_TABLE, 0, t[i + 1]->rtb_id, &nh), 0);
    ASSERT_NE(rt_add(t[i], 48, net.s6_addr, 0, 1, 0, 0, nh, nullptr), nullptr);
  }
  sockaddr_in6 d = sin6_of(dst, 1);
  int error = -1;
  const uint8_t *a = in6_selectsrc(&d, nullptr, nullptr, &error, t[1]->rtb_id);
  ASSERT_NE(a, nullptr) << "16 hops from table 1";
  EXPECT_TRUE(addr_is(a, a6({0x2001, 0xdb8, 0xee, 0, 0, 0, 0, 18})));
  EXPECT_EQ(in6_selectsrc(&d, nullptr, nullptr, &error, t[0]->rtb_id), nullptr);
  EXPECT_EQ(error, EHOSTUNREACH) << "17 hops";
  // A link-local source for a global destination is of a smaller scope.
  reinterpret_cast<sockaddr_in6 *>(t[17]->rtb_addr)->sin6_addr = a6({0xfe80, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(in6_selectsrc(&d, nullptr, nullptr, &error, t[17]->rtb_id), nullptr);
  EXPECT_EQ(error, EHOSTUNREACH);
  // Packet info: a local address of a scope as wide as the destination's
  // is taken; a unit without an IPv6 family has no address; a block bound
  // to such a unit reaches no link-local destination.
  ip6_pktopts opts;
  memcpy(opts.ip6po_pktinfo_addr, kLocal.s6_addr, 16);
  a = in6_selectsrc(&d, nullptr, &opts, &error, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(addr_is(a, kLocal));
  ip6_pktopts unit_only;
  unit_only.ip6po_ifindex = 4242;
  EXPECT_EQ(in6_selectsrc(&d, nullptr, &unit_only, &error, 0), nullptr);
  EXPECT_EQ(error, EADDRNOTAVAIL);
  inpcb *bound = w.pcb();
  bound->bound_ifl = 4242;
  sockaddr_in6 ll = sin6_of(a6({0xfe80, 0, 0, 0, 0, 0, 0, 7}), 1);
  EXPECT_EQ(in6_selectsrc(&ll, bound, nullptr, &error, 0), nullptr);
  EXPECT_EQ(error, ENXIO);
  // A bound address is taken as it is.
  inpcb *p = w.pcb();
  ASSERT_EQ(bind6(p, kLocal, 0), 0);
  a = in6_selectsrc(&d, p, nullptr, &error, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(addr_is(a, kLocal));
}

TEST_F(in6_pcb, HopLimitChoice) {
  inpcb *p = w.pcb();
  EXPECT_EQ(in6_selecthlim(p, 0), 64);
  EXPECT_EQ(in6_selecthlim(nullptr, 0), 64);
  in6p(p)->hlim = 9;
  EXPECT_EQ(in6_selecthlim(p, 0), 9);
  in6p(p)->hlim = 0;
  EXPECT_EQ(in6_selecthlim(p, 0), 0);
  in6p(p)->hlim = -1;
  // A unit of an Ethernet device: the limit its family keeps, which router
  // advertisements set; not for a device without a neighbour cache or
  // another medium.
  ifd_t dev{};
  dev.ifd_media.ifm_class = 3;
  ifl_t unit{};
  unit.ifl_index = 4711;
  unit.ifl_dev = &dev;
  nd6_iff rec{};
  rec.ni_iff.iff_af = AF_INET6_CODE;
  rec.ni_iff.iff_ifl = &unit;
  rec.ni_iff.iff_uflags |= IFFU_ND6;
  rec.ni_nd.ndi_chlim = 17;
  ASSERT_EQ(itable32_insert(iftable[AF_INET6_CODE], &rec.ni_iff, &unit.ifl_index), 0);
  EXPECT_EQ(in6_selecthlim(p, unit.ifl_index), 17);
  EXPECT_EQ(in6_selecthlim(nullptr, unit.ifl_index), 17);
  dev.ifd_flags |= 0x20;
  EXPECT_EQ(in6_selecthlim(p, unit.ifl_index), 64);
  dev.ifd_flags = 0;
  dev.ifd_media.ifm_class = 33;
  EXPECT_EQ(in6_selecthlim(p, unit.ifl_index), 17);
  dev.ifd_media.ifm_class = 5;
  EXPECT_EQ(in6_selecthlim(p, unit.ifl_index), 64);
  in6p(p)->hlim = 3;
  EXPECT_EQ(in6_selecthlim(p, unit.ifl_index), 3) << "the socket's own first";
  in6p(p)->hlim = -1;
  itable32_remove(iftable[AF_INET6_CODE], &unit.ifl_index);
  int v = 40;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.hlim", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  EXPECT_EQ(in6_selecthlim(p, 0), 40);
  v = 64;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.hlim", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
}

TEST_F(in6_pcb, SettingsOfNewBlocks) {
  int v = -1;
  size_t len = sizeof v;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.v6only", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.auto_flowlabel", &v, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(v, 1);
  inpcb *p = w.pcb();
  EXPECT_FALSE(p->flags & PCBF_V6_ONLY);
  EXPECT_TRUE(p->flags & PCBF_AUTO_FLOWLABEL);
  v = 1;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.v6only", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
  socket so{};
  so.so_proto = &udp6_sw;
  so.so_cred = w.cred(0);
  so.so_lrid = SO_LRID_NONE;
  ASSERT_EQ(in_pcballoc(&so, &udbinfo, "udp6inp"), 0);
  auto *q = static_cast<inpcb *>(so.so_pcb);
  EXPECT_TRUE(q->flags & PCBF_V6_ONLY);
  q->socket = nullptr;
  in6_pcbdetach(q);
  v = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "net.inet6.ip6.v6only", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
}

}  // namespace
