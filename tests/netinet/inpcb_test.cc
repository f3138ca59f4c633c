// IPv4 protocol control blocks over the started family's tables: binds
// against local, unicast, broadcast and group next hops, the ephemeral
// ranges and their governor, the two reuse rules, the lookups' preferences
// and table bindings, and the list export; then the route cache: shared
// clones, idle life, expiry and its re-arming, IPv6 path MTUs, the
// mastership clean-up, the backup's reject next hop and the invariants.
// The uptime and the legacy timeouts run on a virtual clock, and random
// choices follow a fixed sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "inet_start.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_ioctl.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rmx.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netinet/tcpip.h"
#include "sys/mbuf.h"
#include "platform/qrv_syscaps.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/ucred.h"

#include "netinet6/ip6_var.h"
#include "sys/domain.h"
// The hash-size case points this at a block of its own inside a death test's child process, so the
// parent's environment stays as it was.
extern char *kern_envp;  // the start-up environment block

namespace {

// Both uptime wrappers read this clock. Cases move it forward by adding to tv_sec and never set it
// back, so time runs on from one case to the next, and expiries have to be worked out relative to
// it.
struct timeval vclock = {1000, 0};
// Zero keeps the clock still. With 1500, two readings around a piece of work lie 1500 microseconds
// apart, which is the time the clean-up case expects to find in the log.
int usec_per_fine_read;  // how far each microsecond-resolution read moves the clock
// One recorded timeout call. Nothing fires by itself: a case reads what was armed and then calls
// the handler directly.
struct armed {
  timeout_t *fn;
  int ticks;
};
// The vector is local to the function, so it is built by the first call, whichever code makes it
// and however early.
std::vector<armed> &timeouts() {
  static std::vector<armed> v;
  return v;
}

}  // namespace

extern "C" {
// The __wrap_ prefix is the one the linker's --wrap option uses to redirect calls to a function of
// that name. This coarse reading never moves the clock, so a case can compare an expiry with
// tv_sec plus a constant.
void __wrap_getmicrouptime(struct timeval *tv) { *tv = vclock; }
// Moves the clock before reading it, so the first reading of a pair already includes one step and
// the difference between the two is exactly one step.
void __wrap_microuptime(struct timeval *tv) {
  vclock.tv_usec += usec_per_fine_read;
  // Carries whole seconds so that tv_usec stays below 1000000: 999000 plus 1500 gives 1000500,
  // which becomes one more second and 500 microseconds.
  while (vclock.tv_usec >= 1000000) {
    vclock.tv_usec -= 1000000;
    vclock.tv_sec++;
  }
  *tv = vclock;
}
// Random choices come from a fixed sequence of the test's.
uint32_t __wrap_halvern_arc4random(void) {
  // The state lives as long as the process and is not reseeded per case, so the numbers a case
  // receives depend on the cases that ran before it. No case may expect a particular random port.
  static uint32_t x = 12345;
  x = x * 1103515245u + 12345u;
  // The low bits of a generator modulo a power of two repeat quickly (the lowest just alternates),
  // so they are dropped. Results are therefore below 2^24.
  return x >> 8;
}
// Records the handler and the delay, drops the argument, and returns an empty handle. Handlers
// that arm themselves again add one entry per run, which lets the timer cases index the list by
// run.
struct callout_handle __wrap_timeout(timeout_t *fn, void *, int ticks) {
  timeouts().push_back({fn, ticks});
  return callout_handle{};
}
}

namespace {

in_addr ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t k[4] = {a, b, c, d};
  return in_addr{in_addr_from_bytes(k)};
}

// The port is given in host order and converted here. The length of 16 matters: the cases that
// change it to 15 are refused with EINVAL.
sockaddr_in sin_of(in_addr a, uint16_t port) {
  sockaddr_in s{};
  s.sin_len = 16;
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr = a;
  return s;
}

// Creates a table by name. Its default next hop is a reject, so an address without a route of its
// own still resolves, but to a refusal. No case deletes its table, so each call needs a name not
// used elsewhere in the program.
rtb *make_table(const char *name, int af = 2) {
  rt_table_req r{};
  r.rtr_af = static_cast<uint8_t>(af);
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = name;
  // The length counts the terminating NUL.
  r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  r.rtr_options = 1;
  r.rtr_def_nh_type = RNH_REJECT;
  rtb *t = nullptr;
  EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0) << name;
  return t;
}

// With the default length this is a route for one host. A plen of 16 or 24 makes a covering route
// instead, which the route-cache cases need so that a /32 clone can be made beneath it.
rtentry_t *host_route(rtb *t, in_addr a, rnh_t *nh, uint16_t plen = 32) {
  return rt_add(t, plen, &a.s_addr, 0, RTT_USER, 0, 0, nh, nullptr);
}

domain domain_of(int family) {
  domain d{};
  d.dom_family = family;
  return d;
}
// A protosw stores a pointer to its domain and sockets store a pointer to the protosw, so these
// objects have to outlive every socket of every case.
domain inet_dom = domain_of(AF_INET), inet6_dom = domain_of(AF_INET6);
protosw proto_of(int proto, domain *d) {
  protosw p{};
  p.pr_protocol = static_cast<int16_t>(proto);
  p.pr_domain = d;
  return p;
}
// The family of the domain behind the switch decides whether world::pcb marks a PCB as IPv4 only
// or as both IPv4 and IPv6.
protosw udp_sw = proto_of(17, &inet_dom), tcp_sw = proto_of(6, &inet_dom), udp6_sw = proto_of(17, &inet6_dom);

// Sockets, credentials and PCBs made by a case, detached at its end.
struct world {
  // A deque does not move its elements when it grows at the end. PCBs and sockets keep pointers to
  // earlier entries, which a vector would leave dangling on reallocation.
  std::deque<socket> sockets;
  std::deque<ucred> creds;
  std::vector<inpcb *> pcbs;

  // Only the uid is filled in; the other fields stay zero. The credential lives until the world
  // ends, so a socket may keep pointing at it.
  ucred *cred(uid_t uid) {
    ucred &c = creds.emplace_back();
    c.cr_uid = uid;
    return &c;
  }
  // Builds a socket by hand and has in_pcballoc attach a PCB to it. The PCB comes back unbound and
  // unconnected, and the world detaches it at its end unless the caller takes it off pcbs first.
  inpcb *pcb(inpcbinfo *info, uid_t uid = 0, uint32_t options = 0, protosw *sw = &udp_sw, int type = SOCK_DGRAM) {
    socket &so = sockets.emplace_back();
    so.so_type = static_cast<int16_t>(type);
    so.so_options = options;
    so.so_cred = cred(uid);
    // Without a logical router and with table index 0, in_pcb_lookup_index answers PCB_ANY_TABLE.
    // PCBs made here therefore belong to no single table until a case sets table_index.
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = sw;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    EXPECT_EQ(in_pcballoc(&so, info, "udpinp"), 0);
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    // An IPv6 switch adds its bit to the IPv4 one instead of replacing it, so such a PCB can also
    // answer IPv4 lookups. The preference case depends on that.
    inp->version |= PCBV_IPV4;
    if (sw->pr_domain->dom_family == AF_INET6) inp->version |= PCBV_IPV6;
    pcbs.push_back(inp);
    return inp;
  }
  // Takes a PCB out of the hashes, leaving it on its registry's list.
  static void unbind(inpcb *p) {
    // This takes the PCB off the registry's list as well as out of the hashes, so the list entry
    // and the count are put back below. The PCB's generation moves on here, as the export case
    // checks.
    in_pcbremlists(p);
    p->local_port = 0;
    p->local_addr.ipa_v4.s_addr = 0;
    p->foreign_port = 0;
    p->foreign_addr.ipa_v4.s_addr = 0;
    inpcb_list::of(*p->registry->list_head).insert_head(p);
    p->registry->count++;
  }
  // The PCBs go first because they still refer to their sockets. Only then are the socket locks
  // destroyed, and the deques release the memory after this body has run.
  ~world() {
    for (inpcb *inp : pcbs) in_pcbdetach(inp);
    for (socket &so : sockets) mtx_destroy(SOCK_MTX(&so));
  }
};

// Binds with the socket's own credential unless another is given. A separate credential lets root
// bind a port for a socket that belongs to someone else.
int bind_to(inpcb *inp, in_addr a, uint16_t port, ucred *cred = nullptr) {
  sockaddr_in s = sin_of(a, port);
  return in_pcbbind(inp, reinterpret_cast<sockaddr *>(&s), cred != nullptr ? cred : inp->socket->so_cred);
}

int set_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}
// Starts from -1, so a read that fails does not return something that looks like a setting.
int get_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

// What TCP sends through these next hops (a drop's reset) is let go.
int sink_output(rnh_t *, struct mbuf *m, int) {
  // The output routine owns the buffer chain it is handed, so it has to free it even though
  // nothing is sent; returning 0 reports the packet as sent.
  m_freem(m);
  return 0;
}
rnh_t unicast_of(uint16_t kflags) {
  rnh_t nh{};
  nh.rnh_type = RNH_UNICAST;
  nh.rnh_kflags = kflags;
  nh.rnh_output = sink_output;
  return nh;
}
// File-wide objects, because the routes that point at them stay in the tables after the case that
// added them has ended. They differ only in the private flag, which the mastership cases test.
rnh_t unicast_nh = unicast_of(0), private_nh = unicast_of(RNHKF_PRIVATE);

// Starts the protocol family once per process and gives each case a fresh world and the usual
// ephemeral ranges. Routes, tables and the virtual clock are shared by all cases, so a case should
// use addresses and ports that others leave alone.
class inpcb_base : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Googletest calls this once for each suite name, and the aliases below make several suites
    // out of this fixture. The flag keeps the later ones from starting the family and adding the
    // routes again.
    static bool started;
    if (started) return;
    // Set before the work starts: a failed ASSERT returns from this function, and later suites
    // then do not attempt a second start.
    started = true;
    if (hz == 0) hz = 100;  // as the clock's start sets it, before the family starts
    inet_start();
    if (maxsockets < 4096) maxsockets = 4096;
    // These two locks are set up here only if the start has not done so already, because a mutex
    // must not be initialised twice.
    if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
    if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
    // Every protocol sets up its registry at the family's start.
    ASSERT_NE(tcbinfo.zone, nullptr);
    ASSERT_NE(udbinfo.zone, nullptr);
    ASSERT_NE(ripcbinfo.zone, nullptr);
    rtb *t = rt_table_get(2, 0);
    ASSERT_NE(t, nullptr);
    // 10.0.0.1 is the router's; the others lead elsewhere.
    ASSERT_NE(host_route(t, ip(10, 0, 0, 1), rt_table_perm_nh(t, RNH_LOCAL)), nullptr);
    ASSERT_NE(host_route(t, ip(10, 0, 0, 2), &unicast_nh), nullptr);
    // Nothing in these addresses' own bits makes them broadcast or group addresses. Only the type
    // of the next hop does, and that is what the bind check is tested on.
    ASSERT_NE(host_route(t, ip(10, 0, 0, 255), rt_table_perm_nh(t, RNH_BCAST)), nullptr);
    ASSERT_NE(host_route(t, ip(10, 0, 2, 1), rt_table_perm_nh(t, RNH_MCAST_LINK)), nullptr);
    ASSERT_NE(host_route(t, ip(10, 0, 3, 1), rt_table_perm_nh(t, RNH_MDISCARD)), nullptr);
    ASSERT_NE(host_route(t, ip(10, 0, 4, 1), rt_table_perm_nh(t, RNH_RECEIVE)), nullptr);
    // Connections leave through 10.1/16.
    ASSERT_NE(host_route(t, ip(10, 1, 0, 0), &unicast_nh, 16), nullptr);
  }
  // Cases change the ranges directly or through sysctl and do not put them back, so every case
  // begins by restoring them: random choice on, ports 49160 to 65535, and no pause of the governor
  // pending.
  void SetUp() override {
    ipport_randomized = 1;
    ipport_firstauto = ipport_hifirstauto = 49160;
    ipport_lastauto = ipport_hilastauto = 65535;
    ipport_stoprandom = 0;
  }
  // A member of the fixture, so it is destroyed after TearDown has run. PCBs and sockets are still
  // there while TearDown works.
  world w;
};

using inpcbs = inpcb_base;

TEST_F(inpcbs, ASecondBindIsRefusedAndTheSamePortTakesNoNewOne) {
  inpcb *p = w.pcb(&udbinfo);
  ASSERT_EQ(bind_to(p, ip(10, 0, 0, 1), 5000), 0);
  EXPECT_EQ(p->local_port, htons(5000));
  EXPECT_FALSE(p->flags & PCBF_PORT_AUTO);
  EXPECT_EQ(bind_to(p, ip(10, 0, 0, 1), 5001), EINVAL);
  // Port 0 asks for an ephemeral port, and that is refused too: a PCB that holds a port does not
  // give it up for another.
  EXPECT_EQ(bind_to(p, in_addr{0}, 0), EINVAL);
  // The checks alone, with a port equal to the one held: no search runs.
  int allocs = ipport_tcpallocs;
  in_addr laddr{0};
  uint16_t lport = htons(5000);
  sockaddr_in s = sin_of(in_addr{0}, 5000);
  // The PCB is in the TCP registry because the counter compared below leaves UDP's choices out.
  inpcb *q = w.pcb(&tcbinfo);
  EXPECT_EQ(in_pcbbind_setup(q, reinterpret_cast<sockaddr *>(&s), &laddr, &lport, q->socket->so_cred), 0);
  EXPECT_EQ(lport, htons(5000));
  EXPECT_EQ(ipport_tcpallocs, allocs);
  // A port of its own while one is held is refused.
  s.sin_port = htons(5002);
  EXPECT_EQ(in_pcbbind_setup(q, reinterpret_cast<sockaddr *>(&s), &laddr, &lport, q->socket->so_cred), EINVAL);
  // A request of another length.
  inpcb *r = w.pcb(&udbinfo);
  s = sin_of(ip(10, 0, 0, 1), 5003);
  s.sin_len = 15;
  EXPECT_EQ(in_pcbbind(r, reinterpret_cast<sockaddr *>(&s), r->socket->so_cred), EINVAL);
}

TEST_F(inpcbs, AnAddressBindsOnlyWhereItsNextHopIsLocalBroadcastOrGroup) {
  struct row {
    const char *what;
    in_addr addr;
    int error;
  } rows[] = {
      {"local", ip(10, 0, 0, 1), 0},
      {"unicast next hop", ip(10, 0, 0, 2), EADDRNOTAVAIL},
      {"only the default reject route", ip(10, 9, 9, 9), EADDRNOTAVAIL},
      {"receive next hop", ip(10, 0, 4, 1), EADDRNOTAVAIL},
      {"subnet broadcast next hop", ip(10, 0, 0, 255), 0},
      {"limited broadcast", ip(255, 255, 255, 255), 0},
      {"multicast link next hop", ip(10, 0, 2, 1), 0},
      {"multicast discard next hop", ip(10, 0, 3, 1), 0},
      {"a group address, no route asked", ip(239, 1, 2, 3), 0},
      {"the wildcard", in_addr{0}, 0},
  };
  for (const row &r : rows) {
    inpcb *p = w.pcb(&udbinfo);
    // All rows use port 7100, so the only thing that varies is the address and the next hop it
    // resolves to.
    EXPECT_EQ(bind_to(p, r.addr, 7100), r.error) << r.what;
    // A refused bind has to leave the address at zero; otherwise the PCB would look half bound.
    EXPECT_EQ(p->local_addr.ipa_v4.s_addr, r.error == 0 ? r.addr.s_addr : 0u) << r.what;
    EXPECT_EQ(p->port_head != nullptr, r.error == 0) << r.what;
    // Gives port 7100 back, so that no row meets the holder left by an earlier one.
    if (r.error == 0) w.unbind(p);
  }
}

TEST_F(inpcbs, ReservedPortsNeedThePrivilege) {
  // The border lies between 1023, the last reserved port, and 1024, the first that uid 1000 may
  // take.
  struct row {
    uid_t uid;
    uint16_t port;
    int error;
  } rows[] = {
      {1000, 80, EACCES}, {1000, 1023, EACCES}, {1000, 1024, 0}, {0, 80, 0}, {1000, 1, EACCES},
  };
  for (const row &r : rows) {
    inpcb *p = w.pcb(&udbinfo, r.uid);
    EXPECT_EQ(bind_to(p, in_addr{0}, r.port), r.error) << r.uid << " port " << r.port;
  }
  // The low range of ephemeral ports needs it too.
  inpcb *low = w.pcb(&udbinfo, 1000);
  // The flag sends a request for port 0 to the low range. The refusal there is EPERM, while naming
  // a reserved port outright gives EACCES.
  low->flags |= PCBF_PORT_LOW;
  EXPECT_EQ(bind_to(low, in_addr{0}, 0), EPERM);
  inpcb *root_low = w.pcb(&udbinfo, 0);
  root_low->flags |= PCBF_PORT_LOW;
  ASSERT_EQ(bind_to(root_low, in_addr{0}, 0), 0);
  EXPECT_GE(ntohs(root_low->local_port), 600);
  EXPECT_LE(ntohs(root_low->local_port), 1023);
  EXPECT_TRUE(root_low->flags & PCBF_PORT_AUTO);
}

TEST_F(inpcbs, TheTwoReuseRules) {
  constexpr uint32_t A = SO_REUSEADDR, P = SO_REUSEPORT;
  // Each row binds a holder first and then tries a second PCB on the same port. The uids drive the
  // ownership rule and the options drive the sharing rule; root skips the first but still has to
  // satisfy the second.
  struct row {
    const char *what;
    uid_t holder_uid;
    uint32_t holder_opts;
    in_addr holder_addr;
    uid_t uid;
    uint32_t opts;
    in_addr addr;
    int error;
  } rows[] = {
      // Owners other than root may not take another user's port ...
      {"another user's port", 1001, 0, in_addr{0}, 1002, P, in_addr{0}, EADDRINUSE},
      {"another user's shared wildcard port", 1001, P, in_addr{0}, 1002, P, in_addr{0}, 0},
      {"another user's shared port, a specific address", 1001, P, in_addr{0}, 1002, P, ip(10, 0, 0, 1), EADDRINUSE},
      {"the same user, shared", 1001, P, in_addr{0}, 1001, P, in_addr{0}, 0},
      {"root takes no notice of owners", 1001, P, in_addr{0}, 0, P, ip(10, 0, 0, 1), 0},
      // ... and every bind shares a reuse option with the holder.
      {"no options", 0, 0, ip(10, 0, 0, 1), 0, 0, ip(10, 0, 0, 1), EADDRINUSE},
      {"only the new bind shares", 0, 0, ip(10, 0, 0, 1), 0, P, ip(10, 0, 0, 1), EADDRINUSE},
      {"both share the port", 0, P, ip(10, 0, 0, 1), 0, P, ip(10, 0, 0, 1), 0},
      {"address reuse is no port sharing", 0, A, ip(10, 0, 0, 1), 0, A, ip(10, 0, 0, 1), EADDRINUSE},
      {"address reuse beside the wildcard", 0, A, in_addr{0}, 0, A, ip(10, 0, 0, 1), 0},
      {"a wildcard holder blocks a plain bind", 0, 0, in_addr{0}, 0, 0, ip(10, 0, 0, 1), EADDRINUSE},
      {"address reuse on a group shares", 0, A, ip(239, 1, 1, 1), 0, A, ip(239, 1, 1, 1), 0},
      {"a group without reuse", 0, 0, ip(239, 1, 1, 1), 0, A, ip(239, 1, 1, 1), EADDRINUSE},
  };
  uint16_t port = 6000;
  for (const row &r : rows) {
    // A port of its own for each row, from 6001 upwards, because the holders stay bound until the
    // case ends.
    port++;
    inpcb *holder = w.pcb(&udbinfo, r.holder_uid, r.holder_opts);
    // Root does the binding here although the socket keeps the row's uid. The ownership rule then
    // has to go by the holder's socket, not by whoever made the bind.
    ASSERT_EQ(bind_to(holder, r.holder_addr, port, w.cred(0)), 0) << r.what;
    inpcb *p = w.pcb(&udbinfo, r.uid, r.opts);
    EXPECT_EQ(bind_to(p, r.addr, port), r.error) << r.what;
  }
}

TEST_F(inpcbs, ATimeWaitHolderSharesOnlyThroughItsRecordedOptions) {
  struct row {
    uint16_t tw_options;
    uid_t uid;
    int error;
  } rows[] = {
      {0, 0, EADDRINUSE},
      {SO_REUSEPORT, 0, 0},
      {SO_REUSEADDR, 0, EADDRINUSE},
      // Another user's time-wait port is not theirs any more; the reuse rule
      // still holds.
      {SO_REUSEPORT, 1002, 0},
  };
  uint16_t port = 6500;
  for (const row &r : rows) {
    port++;
    // The holder's socket has no reuse options at all, so where a row succeeds the sharing can
    // only have come from the options recorded in the time-wait record.
    inpcb *holder = w.pcb(&tcbinfo, 1001, 0, &tcp_sw, SOCK_STREAM);
    ASSERT_EQ(bind_to(holder, ip(10, 0, 0, 1), port, w.cred(0)), 0);
    // A record whose port pair may not be taken yet: its sequence numbers
    // stand far ahead of where new ones would start.
    tcptw tw{};
    tw.tw_so_options = r.tw_options;
    tw.tw_starttime = static_cast<uint32_t>(ticks);
    tw.tw_snd_nxt = tw.tw_rcv_nxt = 0x40000000;
    // The flag says that proto_cb points at a time-wait record rather than a connection's control
    // block, so flag and pointer have to change together.
    holder->version |= PCBV_TIMEWAIT;
    holder->proto_cb = &tw;
    inpcb *p = w.pcb(&tcbinfo, r.uid, SO_REUSEPORT, &tcp_sw, SOCK_STREAM);
    EXPECT_EQ(bind_to(p, ip(10, 0, 0, 1), port), r.error) << r.tw_options << " " << r.uid;
    // The record is on the stack and ends with this round of the loop. The holder lives until the
    // world detaches it, so the pointer must be gone before then.
    holder->version &= ~PCBV_TIMEWAIT;
    holder->proto_cb = nullptr;
  }
}

TEST_F(inpcbs, AnEmptyRangeRefusesAndClearsTheAddress) {
  // Equal ends make an empty range: 50000 to 50000 offers no port at all, not one.
  ASSERT_EQ(set_int("net.inet.ip.portrange.first", 50000), 0);
  ASSERT_EQ(set_int("net.inet.ip.portrange.last", 50000), 0);
  for (inpcbinfo *info : {&udbinfo, &tcbinfo}) {
    inpcb *p = w.pcb(info);
    EXPECT_EQ(bind_to(p, in_addr{0}, 0), EADDRNOTAVAIL);
    EXPECT_EQ(p->local_port, 0);
    // The address the search would have used is cleared.
    p->local_addr.ipa_v4 = ip(10, 0, 0, 1);
    in_addr laddr = p->local_addr.ipa_v4;
    uint16_t lport = 0;
    // Without a requested address the call goes straight to the port search. When that fails it
    // clears the address in the PCB itself, not just the caller's copy.
    EXPECT_EQ(in_pcbbind_setup(p, nullptr, &laddr, &lport, p->socket->so_cred), EADDRNOTAVAIL);
    EXPECT_EQ(p->local_addr.ipa_v4.s_addr, 0u);
  }
}

TEST_F(inpcbs, ADownwardRangeIsWalkedFromItsFirstPort) {
  // With randomness off the order of ports is fixed. A first port above the last one makes the
  // search walk downwards.
  ipport_randomized = 0;
  ipport_firstauto = 50010;
  ipport_lastauto = 50000;
  // Port 0 lies outside the range, so the search begins at the first port instead of carrying on
  // from an earlier choice.
  udbinfo.last_port = 0;
  std::vector<uint16_t> got;
  // Both ends count: 50010 down to 50000 is eleven ports, and one more bind finds none free.
  for (int i = 0; i < 11; i++) {
    inpcb *p = w.pcb(&udbinfo);
    ASSERT_EQ(bind_to(p, in_addr{0}, 0), 0) << i;
    EXPECT_TRUE(p->flags & PCBF_PORT_AUTO);
    got.push_back(ntohs(p->local_port));
  }
  std::vector<uint16_t> want;
  for (int port = 50010; port >= 50000; port--) want.push_back(static_cast<uint16_t>(port));
  EXPECT_EQ(got, want);
  // Every port of the range is taken.
  EXPECT_EQ(bind_to(w.pcb(&udbinfo), in_addr{0}, 0), EADDRNOTAVAIL);
  // Upwards the same from the other end, wrapping to the first port.
  ipport_firstauto = 50100;
  ipport_lastauto = 50102;
  // The search goes on from the port after this one: 50102 comes first, the next step passes the
  // end and wraps to 50100, and then 50101 is taken.
  udbinfo.last_port = 50101;
  got.clear();
  for (int i = 0; i < 3; i++) {
    inpcb *p = w.pcb(&udbinfo);
    ASSERT_EQ(bind_to(p, in_addr{0}, 0), 0);
    got.push_back(ntohs(p->local_port));
  }
  EXPECT_EQ(got, (std::vector<uint16_t>{50102, 50100, 50101}));
}

// True for an empty list or a single port as well. The sum is done in int, so a wrap at the end of
// a range counts as a break.
bool consecutive(const std::vector<uint16_t> &v) {
  for (size_t i = 1; i < v.size(); i++)
    if (v[i] != v[i - 1] + 1) return false;
  return true;
}

TEST_F(inpcbs, TheGovernorTurnsRandomnessOffForAllButUdp) {
  // Takes n ephemeral ports from one registry and returns them in order. The PCBs stay bound until
  // the case ends, so no port comes up twice within a registry.
  auto take = [&](inpcbinfo *info, int n) {
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; i++) {
      inpcb *p = w.pcb(info, 0, 0, info == &tcbinfo ? &tcp_sw : &udp_sw);
      EXPECT_EQ(bind_to(p, in_addr{0}, 0), 0);
      ports.push_back(ntohs(p->local_port));
    }
    return ports;
  };
  // Closes the second in which earlier choices fell, so the counting below starts from zero.
  ipport_tick(nullptr);
  // Ten a second keep it on; UDP choices are not counted.
  (void)take(&tcbinfo, 10);
  (void)take(&udbinfo, 30);
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom, 0);
  // Six ports drawn at random from 16376 would hardly ever come out in sequence, so a consecutive
  // run means that the random choice is off.
  EXPECT_FALSE(consecutive(take(&tcbinfo, 6)));
  // Closes off the six choices just made, so that the eleven below cross the limit on their own.
  ipport_tick(nullptr);
  // Eleven switch it off for 45 seconds.
  (void)take(&tcbinfo, 11);
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom, 45);
  EXPECT_TRUE(consecutive(take(&tcbinfo, 6)));
  EXPECT_FALSE(consecutive(take(&udbinfo, 6)));
  // Each quiet second takes one off the pause: 44 ticks bring 45 down to 1, where ports are still
  // handed out in sequence, and one more tick turns randomness on again. The six TCP choices above
  // stay under the limit, so they do not start the pause anew.
  for (int s = 0; s < 44; s++) ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom, 1);
  EXPECT_TRUE(consecutive(take(&tcbinfo, 3)));
  ipport_tick(nullptr);
  EXPECT_EQ(ipport_stoprandom, 0);
  EXPECT_FALSE(consecutive(take(&tcbinfo, 6)));
}

TEST_F(inpcbs, RangeWritesAreClamped) {
  // The low range is held to 1 through 1023 and the others to 1024 through 65535. Each end is
  // clamped by itself and not against its partner: the last two rows leave lowfirst at 1023 and
  // lowlast at 600, which makes a downward range.
  struct row {
    const char *name;
    int written, read;
  } rows[] = {
      {"net.inet.ip.portrange.last", 70000, 65535},   {"net.inet.ip.portrange.lowfirst", 0, 1},
      {"net.inet.ip.portrange.lowlast", 5000, 1023},  {"net.inet.ip.portrange.first", 100, 1024},
      {"net.inet.ip.portrange.hifirst", -5, 1024},    {"net.inet.ip.portrange.hilast", 60000, 60000},
      {"net.inet.ip.portrange.lowfirst", 1023, 1023}, {"net.inet.ip.portrange.lowlast", 600, 600},
  };
  for (const row &r : rows) {
    ASSERT_EQ(set_int(r.name, r.written), 0) << r.name;
    EXPECT_EQ(get_int(r.name), r.read) << r.name << " " << r.written;
  }
  EXPECT_EQ(get_int("net.inet.ip.portrange.randomcps"), 10);
  EXPECT_EQ(get_int("net.inet.ip.portrange.randomtime"), 45);
  EXPECT_EQ(get_int("net.inet.ip.portrange.reservedhigh"), 1023);
  EXPECT_EQ(get_int("net.inet.ip.ttl"), 64);
  EXPECT_EQ(get_int("net.inet.ip.mcast_ttl"), 1);
  // A new PCB takes the defaults of the moment.
  ASSERT_EQ(set_int("net.inet.ip.ttl", 30), 0);
  inpcb *p = w.pcb(&udbinfo);
  EXPECT_EQ(p->ttl, 30);
  EXPECT_EQ(p->mcast_ttl, 1);
  // SetUp does not restore the default TTL, and the export case expects 64 in its records, so it
  // is put back here.
  ASSERT_EQ(set_int("net.inet.ip.ttl", 64), 0);
}

TEST_F(inpcbs, LookupsPreferExactThenAddressThenIpv4) {
  // Three PCBs are going to hold port 7000, two of them on the same address, which works only if
  // all of them share the port.
  inpcb *any = w.pcb(&udbinfo, 0, SO_REUSEPORT), *addr = w.pcb(&udbinfo, 0, SO_REUSEPORT);
  ASSERT_EQ(bind_to(any, in_addr{0}, 7000), 0);
  ASSERT_EQ(bind_to(addr, ip(10, 0, 0, 1), 7000), 0);
  inpcb *conn = w.pcb(&udbinfo, 0, SO_REUSEPORT);
  ASSERT_EQ(bind_to(conn, ip(10, 0, 0, 1), 7000), 0);
  sockaddr_in peer = sin_of(ip(10, 1, 0, 9), 1234);
  ASSERT_EQ(in_pcbconnect(conn, reinterpret_cast<sockaddr *>(&peer), conn->socket->so_cred), 0);
  // Looks up as for an arriving packet: the foreign end first, then the local end, with ports in
  // host order. The last argument says whether PCBs without a foreign end may answer.
  auto find = [&](in_addr faddr, uint16_t fport, in_addr laddr, uint16_t lport, int wild) {
    return in_pcblookup_hash(&udbinfo, faddr, htons(fport), laddr, htons(lport), PCB_ANY_TABLE, wild);
  };
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1234, ip(10, 0, 0, 1), 7000, 0), conn) << "exact";
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1234, ip(10, 0, 0, 1), 7000, 1), conn) << "exact before wildcard";
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1235, ip(10, 0, 0, 1), 7000, 0), nullptr) << "no wildcard asked";
  // From port 1235 the connected PCB no longer matches, because its peer is port 1234. The
  // unconnected one on the same local address takes over.
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1235, ip(10, 0, 0, 1), 7000, 1), addr) << "the exact address";
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1235, ip(10, 0, 0, 255), 7000, 1), any) << "the wildcard address";
  EXPECT_EQ(find(ip(10, 1, 0, 9), 1235, ip(10, 0, 0, 1), 7001, 1), nullptr) << "another port";
  // IPv4 sockets before IPv6 ones on the wildcard, in either order.
  for (bool v6_first : {false, true}) {
    uint16_t port = v6_first ? 7003 : 7002;
    inpcb *a = w.pcb(&udbinfo, 0, 0, v6_first ? &udp6_sw : &udp_sw);
    inpcb *b = w.pcb(&udbinfo, 0, SO_REUSEPORT, v6_first ? &udp_sw : &udp6_sw);
    a->socket->so_options |= SO_REUSEPORT;
    ASSERT_EQ(bind_to(a, in_addr{0}, port), 0);
    ASSERT_EQ(bind_to(b, in_addr{0}, port), 0);
    inpcb *v4 = v6_first ? b : a;
    EXPECT_EQ(find(ip(10, 1, 0, 9), 1, ip(10, 0, 0, 1), port, 1), v4) << v6_first;
    // Without the IPv4 one the IPv6 socket answers.
    w.unbind(v4);
    // The IPv6 PCB carries the IPv4 version bit too, so it may answer for an IPv4 packet once no
    // pure IPv4 PCB is left on the port.
    EXPECT_EQ(find(ip(10, 1, 0, 9), 1, ip(10, 0, 0, 1), port, 1), v6_first ? a : b);
  }
  // The local lookup: the least wildcard cost wins.
  EXPECT_EQ(in_pcblookup_local(&udbinfo, ip(10, 0, 0, 1), htons(7000), PCB_ANY_TABLE, 255, 1), addr);
  EXPECT_EQ(in_pcblookup_local(&udbinfo, ip(10, 0, 0, 7), htons(7000), PCB_ANY_TABLE, 255, 1), any);
  EXPECT_EQ(in_pcblookup_local(&udbinfo, in_addr{0}, htons(7000), PCB_ANY_TABLE, 255, 0), any);
  EXPECT_EQ(in_pcblookup_local(&udbinfo, ip(10, 0, 0, 7), htons(7000), PCB_ANY_TABLE, 255, 0), nullptr);
}

TEST_F(inpcbs, ATableIsFoundForAnotherOnlyThroughATableNextHopChain) {
  rtb *t5 = make_table("pcb-five"), *t6 = make_table("pcb-six"), *t7 = make_table("pcb-seven");
  inpcb *p = w.pcb(&udbinfo);
  p->table_index = t5->rtb_id;
  // Bound in table 5: its own address is local there.
  ASSERT_NE(host_route(t5, ip(10, 5, 0, 1), rt_table_perm_nh(t5, RNH_LOCAL)), nullptr);
  ASSERT_EQ(bind_to(p, ip(10, 5, 0, 1), 8000), 0);
  // Gives the index of the table the packet arrived in. A PCB bound in another table matches only
  // if routes for the local address lead from the PCB's table to that one through table next hops.
  auto find = [&](uint16_t index) {
    return in_pcblookup_hash(&udbinfo, ip(10, 1, 0, 9), htons(1), ip(10, 5, 0, 1), htons(8000), index, 1);
  };
  EXPECT_EQ(find(t5->rtb_id), p);
  EXPECT_EQ(find(t6->rtb_id), nullptr);
  EXPECT_EQ(find(PCB_ANY_TABLE), p) << "any table";
  // 10.5.0.0/16 in table 7 leads to table 6: table 5's route does not.
  ASSERT_NE(host_route(t7, ip(10, 5, 0, 0), rnh_table_alloc(t6, nullptr, 0, 1), 16), nullptr);
  EXPECT_EQ(find(t6->rtb_id), nullptr);
  rtb *mid = make_table("pcb-mid");
  ASSERT_NE(host_route(t5, ip(10, 5, 0, 0), rnh_table_alloc(mid, nullptr, 0, 1), 16), nullptr);
  EXPECT_EQ(find(t6->rtb_id), nullptr) << "the host route still ends in table 5";
  inpcb *q = w.pcb(&udbinfo);
  q->table_index = t5->rtb_id;
  // Address and port have to be in place before in_pcbinshash, since they decide where the PCB is
  // filed.
  q->local_addr.ipa_v4 = ip(10, 5, 1, 1);
  q->local_port = htons(8001);
  ASSERT_EQ(in_pcbinshash(q), 0);
  auto find_q = [&](uint16_t index) {
    return in_pcblookup_hash(&udbinfo, ip(10, 1, 0, 9), htons(1), ip(10, 5, 1, 1), htons(8001), index, 1);
  };
  EXPECT_EQ(find_q(mid->rtb_id), q) << "5 -> mid";
  // The chain reaches the middle table but finds no route onwards there yet, only the default
  // reject, so it stops short of table 6.
  EXPECT_EQ(find_q(t6->rtb_id), nullptr);
  ASSERT_NE(host_route(mid, ip(10, 5, 1, 0), rnh_table_alloc(t6, nullptr, 0, 1), 24), nullptr);
  EXPECT_EQ(find_q(t6->rtb_id), q) << "5 -> mid -> 6";
  EXPECT_FALSE(rnh_lookup_inp_rtb_chain(q, ip(10, 5, 1, 1), t7->rtb_id));
}

TEST_F(inpcbs, TheTableMatchRules) {
  rtb *a = make_table("match-a");
  // Neither object belongs to a registry; the rows just rewrite their fields. They are therefore
  // never hashed and need no detach.
  socket so{};
  inpcb p{};
  p.socket = &so;
  // A table index of 0 stands for a PCB that is not pinned. Its match then depends on the logical
  // router of its socket, and the PCBF_LR_TABLES flag makes even a pinned PCB go by the router.
  struct row {
    const char *what;
    uint32_t flags;
    uint16_t table_index;
    int lrid;
    uint16_t index;
    bool match;
  } rows[] = {
      {"any table", 0, 9, 0, PCB_ANY_TABLE, true},
      {"pinned, same", 0, 9, 0, 9, true},
      {"pinned, other", 0, 9, 0, 8, false},
      {"unpinned without a logical router", 0, 0, SO_LRID_NONE, 8, true},
      {"unpinned in logical router 0, its table", 0, 0, 0, a->rtb_id, true},
      {"logical-router tables without a router", PCBF_LR_TABLES, 9, SO_LRID_NONE, 8, true},
      {"logical-router tables over a pin", PCBF_LR_TABLES, 9, 0, a->rtb_id, true},
  };
  for (const row &r : rows) {
    p.flags = r.flags;
    p.table_index = r.table_index;
    so.so_lrid = static_cast<int16_t>(r.lrid);
    EXPECT_EQ(match_inp_rtbl_index(2, &p, r.index, PCB_MATCH_TABLE, 0), r.match) << r.what;
  }
  // With no PCB to check, any table index passes.
  EXPECT_TRUE(match_inp_rtbl_index(2, nullptr, 3, PCB_MATCH_TABLE, 0));
  // The lookup index of a PCB.
  p.table_index = 0;
  so.so_lrid = SO_LRID_NONE;
  // An unpinned PCB outside any logical router searches all tables, one in logical router 0
  // searches table 0, and a pin wins over both.
  EXPECT_EQ(in_pcb_lookup_index(&p), PCB_ANY_TABLE);
  so.so_lrid = 0;
  EXPECT_EQ(in_pcb_lookup_index(&p), 0);
  p.table_index = 12;
  EXPECT_EQ(in_pcb_lookup_index(&p), 12);
}

TEST_F(inpcbs, ConnectChecksAndTheConflictingPcb) {
  inpcb *p = w.pcb(&udbinfo), *q = w.pcb(&udbinfo, 0, SO_REUSEPORT);
  p->socket->so_options |= SO_REUSEPORT;
  ASSERT_EQ(bind_to(p, ip(10, 0, 0, 1), 9000), 0);
  ASSERT_EQ(bind_to(q, ip(10, 0, 0, 1), 9000), 0);
  struct row {
    const char *what;
    uint8_t len, family;
    uint16_t port;
    int error;
  } rows[] = {
      {"length", 15, AF_INET, 53, EINVAL},
      {"family", 16, 1, 53, EAFNOSUPPORT},
      {"port 0", 16, AF_INET, 0, EADDRNOTAVAIL},
  };
  for (const row &r : rows) {
    sockaddr_in s = sin_of(ip(10, 1, 0, 9), r.port);
    s.sin_len = r.len;
    s.sin_family = r.family;
    // Each refusal must leave p unconnected, because the same PCB makes the successful connect
    // below.
    EXPECT_EQ(in_pcbconnect(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), r.error) << r.what;
  }
  sockaddr_in s = sin_of(ip(10, 1, 0, 9), 53);
  ASSERT_EQ(in_pcbconnect(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), 0);
  EXPECT_EQ(p->foreign_port, htons(53));
  // Starting from q's own address and port makes the four-part key equal to the one p already
  // holds, which is the conflict wanted here. The call reports that PCB through the conflict
  // pointer.
  in_addr laddr = q->local_addr.ipa_v4, faddr;
  uint16_t lport = q->local_port, fport;
  inpcb *conflict = nullptr;
  EXPECT_EQ(in_pcbconnect_setup(q, reinterpret_cast<sockaddr *>(&s), &laddr, &lport, &faddr, &fport, &conflict,
                                q->socket->so_cred),
            EADDRINUSE);
  EXPECT_EQ(conflict, p);
  // Disconnected, the foreign end is forgotten and the PCB is found on the
  // wildcard again.
  in_pcbdisconnect(p);
  EXPECT_EQ(p->foreign_port, 0);
  // No wildcard is allowed in this search, so a null answer shows that the entry under the old
  // peer is gone from the hash.
  EXPECT_EQ(in_pcblookup_hash(&udbinfo, ip(10, 1, 0, 9), htons(53), ip(10, 0, 0, 1), htons(9000), PCB_ANY_TABLE, 0),
            nullptr);
}

TEST_F(inpcbs, NotifyAllReachesThePcbsOfOneHost) {
  inpcb *a = w.pcb(&udbinfo), *b = w.pcb(&udbinfo), *c = w.pcb(&udbinfo);
  for (auto [pcb, host] : {std::pair{a, 9}, {b, 9}, {c, 8}}) {
    ASSERT_EQ(bind_to(pcb, in_addr{0}, 0), 0);
    sockaddr_in s = sin_of(ip(10, 1, 0, static_cast<uint8_t>(host)), 53);
    pcb->local_addr.ipa_v4 = ip(10, 0, 0, 1);
    ASSERT_EQ(in_pcbconnect(pcb, reinterpret_cast<sockaddr *>(&s), pcb->socket->so_cred), 0);
  }
  // Static, so the callback can reach it without a capture and still convert to a plain function
  // pointer. Being static, it has to be emptied at the start of the case.
  static std::vector<std::pair<inpcb *, int>> seen;
  seen.clear();
  // Returning the PCB says that it still exists; a callback that got rid of it returns null, as
  // tcp_notify does for a dropped connection.
  in_pcbnotifyall(&udbinfo, ip(10, 1, 0, 9), ECONNREFUSED, [](inpcb *inp, int e) {
    seen.push_back({inp, e});
    return inp;
  });
  // Compared as a set, so the order in which the PCBs are visited does not matter.
  std::set<inpcb *> got;
  for (auto &[inp, e] : seen) {
    got.insert(inp);
    EXPECT_EQ(e, ECONNREFUSED);
  }
  EXPECT_EQ(got, (std::set<inpcb *>{a, b}));
  // The walk must not leave a PCB locked once it has returned.
  EXPECT_FALSE(mtx_owned(&a->mtx));
}

TEST_F(inpcbs, AnAcceptedConnectionInheritsTheListenersSettings) {
  inpcb *parent = w.pcb(&tcbinfo, 0, 0, &tcp_sw), *child = w.pcb(&tcbinfo, 0, 0, &tcp_sw);
  parent->mcast_if_addr = ip(10, 0, 0, 1);
  parent->bound_ifl = 17;
  parent->ttl = 9;
  parent->mcast_ttl = 8;
  parent->tos = 0x10;
  parent->protocol = 6;
  parent->table_index = 5;
  parent->version |= PCBV_IPV6;
  // The top four bits are the place of the IP version in an IPv6 header's first word. The child
  // gets the rest: 0x6abcdef1 becomes 0x0abcdef1.
  parent->flow = htonl(0x6abcdef1);
  // Each byte gets a different value, so the check below shows exactly which part is inherited:
  // bytes 16 to 31 and no others.
  for (int i = 0; i < PCB_IN6_PART_LEN; i++) parent->in6_part[i] = static_cast<uint8_t>(i + 1);
  // Only the lower 16 bits of the child's own flags survive. The upper half is taken from the
  // parent, whose flags are zero here, so 0x12345678 ends as 0x5678.
  child->flags = 0x12345678;
  in_pcbinherit(parent, child);
  EXPECT_EQ(child->mcast_if_addr.s_addr, parent->mcast_if_addr.s_addr);
  EXPECT_EQ(child->bound_ifl, 17u);
  EXPECT_EQ(child->ttl, 9);
  EXPECT_EQ(child->mcast_ttl, 8);
  EXPECT_EQ(child->tos, 0x10);
  EXPECT_EQ(child->protocol, 6);
  EXPECT_EQ(child->table_index, 5);
  EXPECT_EQ(child->flags, 0x5678u);
  EXPECT_EQ(child->flow, htonl(0x0abcdef1)) << "without the version bits";
  for (int i = 0; i < PCB_IN6_PART_LEN; i++)
    EXPECT_EQ(child->in6_part[i], i >= 16 && i < 32 ? i + 1 : 0) << i;
  child->version = 0;
}

TEST_F(inpcbs, SocketAddressesAndAGoneControlBlock) {
  inpcb *p = w.pcb(&udbinfo);
  ASSERT_EQ(bind_to(p, ip(10, 0, 0, 1), 9100), 0);
  sockaddr *sa = nullptr;
  ASSERT_EQ(in_setsockaddr(p->socket, &sa, &udbinfo), 0);
  auto *sin = reinterpret_cast<sockaddr_in *>(sa);
  EXPECT_EQ(sin->sin_len, 16);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(sin->sin_port, htons(9100));
  EXPECT_EQ(sin->sin_addr.s_addr, ip(10, 0, 0, 1).s_addr);
  // The address was allocated for the caller, who has to free it under the same type. It goes
  // before the next call overwrites the pointer.
  kern_free(sa, M_SONAME);
  ASSERT_EQ(in_setpeeraddr(p->socket, &sa, &udbinfo), 0);
  // An unconnected PCB is no error for the peer's address: the call succeeds and reports port 0.
  EXPECT_EQ(reinterpret_cast<sockaddr_in *>(sa)->sin_port, 0);
  kern_free(sa, M_SONAME);
  // A zeroed socket has no control block, which both calls report as a reset connection.
  socket gone{};
  EXPECT_EQ(in_setsockaddr(&gone, &sa, &udbinfo), ECONNRESET);
  EXPECT_EQ(in_setpeeraddr(&gone, &sa, &udbinfo), ECONNRESET);
}

TEST_F(inpcbs, TheInterfaceListAsksThePcbForItsTable) {
  rtb *t = make_table("pcb-list-table");
  inpcb *p = w.pcb(&udbinfo);
  // A value none of the tables here has, so reading 0 afterwards proves that the call wrote the
  // result.
  uint16_t id = 0xabcd;
  ASSERT_TRUE(so_pcb_rtb_id(p->socket, &id));
  EXPECT_EQ(id, 0) << "the default table";
  p->table_index = t->rtb_id;
  ASSERT_TRUE(so_pcb_rtb_id(p->socket, &id));
  EXPECT_EQ(id, t->rtb_id);
  p->table_index = 4000;
  EXPECT_FALSE(so_pcb_rtb_id(p->socket, &id)) << "a table that does not exist";
  // A socket of another family holds no IPv4 control block.
  domain local = domain_of(1);
  protosw sw = proto_of(0, &local);
  socket other{};
  other.so_proto = &sw;
  // The pointer is a perfectly good PCB, so the refusal must come from the family of the socket's
  // protocol and not from a missing block.
  other.so_pcb = p;
  EXPECT_FALSE(so_pcb_rtb_id(&other, &id));
}

// A sysctl request into a buffer of the test's.
struct export_req {
  sysctl_req req{};
  std::vector<uint8_t> out;
  size_t room;
  // Stands in for the copy-out routine of a sysctl request. It appends to the vector and advances
  // oldidx, which is how the export learns the running size.
  static int put(sysctl_req *r, const void *p, size_t n) {
    // The cast is valid only because req is the first member, so both have the same address. The
    // assertion after the type holds that in place.
    auto *self = reinterpret_cast<export_req *>(r);
    // A null source means that only the size is wanted: the index advances and nothing is stored.
    if (p == nullptr) {
      r->oldidx += n;
      return 0;
    }
    // A piece that does not fit is refused whole. Neither the vector nor the index changes, so
    // what was copied before stays readable.
    if (self->out.size() + n > self->room) return ENOMEM;
    const auto *b = static_cast<const uint8_t *>(p);
    self->out.insert(self->out.end(), b, b + n);
    r->oldidx += n;
    return 0;
  }
  explicit export_req(size_t cap, const void *newp = nullptr) : room(cap) {
    req.oldfunc = put;
    // The data goes to the vector, never to this byte. Its address only makes oldptr non-null, so
    // that the export sees a buffer; with a capacity of 0 the pointer is null and the request asks
    // for the size.
    static uint8_t sink;
    req.oldptr = cap != 0 ? &sink : nullptr;
    // A new value makes the request a write, which a read-only list has to refuse.
    req.newptr = newp;
  }
};
static_assert(offsetof(export_req, req) == 0);

// Reads through memcpy because fields need not be aligned: records start at multiples of eight and
// their contents four bytes later, so the 64-bit generation sits on an odd multiple of four. The
// offset is not checked and must lie inside the vector.
template <class T>
T at(const std::vector<uint8_t> &v, size_t off) {
  T x;
  memcpy(&x, v.data() + off, sizeof x);
  return x;
}

TEST_F(inpcbs, TheListExportSizesRefusesWritesAndFramesItsRecords) {
  world mine;
  std::vector<inpcb *> made;
  // Nine PCBs, so that the n / 8 allowance in the size estimate amounts to at least one whole
  // record.
  for (int i = 0; i < 9; i++) made.push_back(mine.pcb(&ripcbinfo));
  uint32_t n = ripcbinfo.count;
  export_req size(0);
  ASSERT_EQ(in_pcblist_export(&ripcbinfo, &size.req), 0);
  // The estimate leaves room for PCBs made between the two calls. With n = 9 it is (9 + 1) * 344 +
  // 48 = 3488 bytes, while the real export takes 24 + 9 * 344 + 24 = 3144.
  EXPECT_EQ(size.req.oldidx, (n + n / 8) * 344 + 48);
  int v = 1;
  export_req write(1 << 20, &v);
  EXPECT_EQ(in_pcblist_export(&ripcbinfo, &write.req), EPERM);
  // The image is the PCB's alone: no socket image in these records.
  for (inpcb *p : made) p->socket = nullptr;
  made[0]->local_port = htons(0x1234);
  made[0]->local_addr.ipa_v4 = ip(10, 0, 0, 1);
  ASSERT_EQ(in_pcbinshash(made[0]), 0);
  made[0]->table_index = 7;
  made[0]->bound_ifl = 0x11223344;
  made[0]->flags2 = PCBF2_RECV_SRC_LINK;
  export_req read(1 << 20);
  ASSERT_EQ(in_pcblist_export(&ripcbinfo, &read.req), 0);
  const auto &o = read.out;
  ASSERT_EQ(o.size(), 24 + n * 344 + 24);
  // The same header stands before and after the records. Equal generation counts in both tell a
  // reader that the list did not change during the copy.
  for (size_t hdr : {size_t{0}, o.size() - 24}) {
    EXPECT_EQ(at<uint32_t>(o, hdr), 24u);
    EXPECT_EQ(at<uint32_t>(o, hdr + 4), n);
    EXPECT_EQ(at<uint64_t>(o, hdr + 8), ripcbinfo.gen_count);
    EXPECT_EQ(at<uint64_t>(o, hdr + 16), so_gencnt);
  }
  // The list holds the newest first.
  size_t rec = 24 + (n - 9) * 344 + 8 * 344;
  ASSERT_EQ(at<uint32_t>(o, rec), 344u);
  // Each record begins with its own four-byte length, so an offset inside the PCB image is counted
  // from rec + 4.
  EXPECT_EQ(at<uint16_t>(o, rec + 4 + 34), htons(0x1234));
  EXPECT_EQ(at<uint32_t>(o, rec + 4 + 64), ip(10, 0, 0, 1).s_addr);
  EXPECT_EQ(at<uint16_t>(o, rec + 4 + 72), 7);
  EXPECT_EQ(o[rec + 4 + 97], 64) << "ttl";
  EXPECT_EQ(o[rec + 4 + 98], 1) << "multicast ttl";
  EXPECT_EQ(at<uint64_t>(o, rec + 4 + 176), made[0]->gen);
  EXPECT_EQ(at<uint32_t>(o, rec + 4 + 216), 0x11223344u);
  EXPECT_EQ(at<uint32_t>(o, rec + 4 + 220), 1u);
  // The field in the image has 32 bits, so it holds just the low half of the pointer on a 64-bit
  // host.
  EXPECT_EQ(at<uint32_t>(o, rec + 4 + 184),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(made[0]->mtx.mtx_object.lo_name)));
  for (size_t i = 4 + 224; i < 344; i++) EXPECT_EQ(o[rec + i], 0) << "socket image byte " << i;
  // A reader whose buffer ends after the first header sees the copy error.
  export_req shortr(30);
  // The 24-byte header fits into 30 bytes, but the first 344-byte record does not fit into the 6
  // that are left.
  EXPECT_EQ(in_pcblist_export(&ripcbinfo, &shortr.req), ENOMEM);
  // Generations: each allocation and removal moves the count on.
  uint64_t g = ripcbinfo.gen_count;
  inpcb *extra = mine.pcb(&ripcbinfo);
  EXPECT_EQ(extra->gen, g + 1);
  world::unbind(extra);
  EXPECT_EQ(extra->gen, g + 2);
  for (inpcb *p : made) p->socket = nullptr;
  extra->socket = nullptr;
}

TEST_F(inpcbs, AllocationFailureAndDetachFreeEverything) {
  auto before = kmem::holdings();
  uint32_t count = udbinfo.count;
  {
    // An inner scope, so this world's destructor detaches the PCB before the counts and the memory
    // holdings are compared.
    world mine;
    inpcb *p = mine.pcb(&udbinfo);
    ASSERT_EQ(bind_to(p, ip(10, 0, 0, 1), 9200), 0);
    EXPECT_EQ(udbinfo.count, count + 1);
  }
  EXPECT_EQ(udbinfo.count, count);
  EXPECT_EQ(in_pcblookup_local(&udbinfo, ip(10, 0, 0, 1), htons(9200), PCB_ANY_TABLE, 255, 1), nullptr);
  EXPECT_EQ(kmem::holdings(), before) << "the port head went with its last PCB";
  // A port head that cannot be had: the bind is undone.
  world mine;
  inpcb *p = mine.pcb(&udbinfo);
  // Makes allocations that may not wait fail, which the port head's allocation is. It is switched
  // off right after the bind, so nothing later in the process is affected.
  kmem::fail_nowait(true);
  EXPECT_EQ(bind_to(p, ip(10, 0, 0, 1), 9201), EAGAIN);
  kmem::fail_nowait(false);
  // Port and address must both be cleared, or the PCB would seem bound without being in the port
  // hash.
  EXPECT_EQ(p->local_port, 0);
  EXPECT_EQ(p->local_addr.ipa_v4.s_addr, 0u);
}

// ---------------------------------------------------------------- route cache

class rmx_cache : public inpcb_base {
 protected:
  // Clears the recorded timeouts so that indexes count from this case, and makes the system
  // master.
  void SetUp() override {
    inpcb_base::SetUp();
    timeouts().clear();
    qrv_cap_p->replica = 0;
  }
  // Repeated here because a case that stops at a failed ASSERT would otherwise leave the whole
  // process a backup.
  void TearDown() override { qrv_cap_p->replica = 0; }
  inpcb *tcp() { return w.pcb(&tcbinfo, 0, 0, &tcp_sw, SOCK_STREAM); }
  // Stores the result in the PCB, as a connect does. in_rtfree and the clean-up look there, and
  // the record's user list expects each listed PCB to point back at its route. Without a table
  // given it uses table 0.
  static rtentry_t *take(inpcb *p, in_addr dst, rtb *t = nullptr) {
    p->route = in_rtlookup(p, &dst, t != nullptr ? t : rt_table_get(2, 0), nullptr);
    return p->route;
  }
  // Only looks for an existing clone and never makes one, so a null result means that the clone is
  // gone.
  static rtentry_t *clone_of(in_addr dst, rtb *t = nullptr) {
    t = t != nullptr ? t : rt_table_get(2, 0);
    return t->rtb_ops->rn_find(t, 32, &dst, RTT_CLONE, 0, RMX_OWNER, 0);
  }
  // Compares addresses and never reads through r. A case may therefore ask about a record that has
  // been deleted already.
  static bool on(rmx_list &l, const struct rmx *r) {
    for (struct rmx *e : iterate(l))
      if (e == r) return true;
    return false;
  }
};

TEST_F(rmx_cache, TwoConnectionsShareOneCloneThatOutlivesThem) {
  in_addr dst = ip(10, 1, 0, 20);
  inpcb *a = tcp(), *b = tcp();
  rtentry_t *rt = take(a, dst);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->rt_plen, 32);
  EXPECT_EQ(rt->rt_type, RTT_CLONE);
  EXPECT_EQ(take(b, dst), rt);
  struct rmx *r = rt_rmx(rt);
  ASSERT_NE(r, nullptr);
  // The record counts its users: one clone serves both connections, and each PCB is on its user
  // list.
  EXPECT_EQ(r->rmx_refs, 2u);
  EXPECT_EQ(r->rmx_data.rtd_kind, RMX_OWNER);
  EXPECT_EQ(r->rmx_mtu, 0u) << "no family record and no interface: TCP takes the interface's";
  EXPECT_EQ(r->rmx_users.first(), a);
  EXPECT_TRUE(on(rmx_livelist, r));
  in_rtfree(a, 0);
  EXPECT_EQ(a->route, nullptr);
  EXPECT_EQ(r->rmx_refs, 1u);
  EXPECT_TRUE(on(rmx_livelist, r));
  // An expiry of 0 means in use. The idle time starts only when the last user lets go.
  EXPECT_EQ(r->rmx_expiry, 0u);
  in_rtfree(b, 0);
  EXPECT_FALSE(on(rmx_livelist, r));
  EXPECT_TRUE(on(rmx_timolist, r));
  // The idle life is 120 seconds from the last release, and the record waits for it on the idle
  // list.
  EXPECT_EQ(r->rmx_expiry, static_cast<uint32_t>(vclock.tv_sec) + 120);
  // A third connection within the idle life finds what TCP learnt.
  r->rmx_rtt = 31000;
  r->rmx_ssthresh = 8760;
  r->rmx_mss = 1400;
  r->rmx_mtu = 1000;
  // 100 seconds is still within the 120, so the clone and its metrics are there to be found.
  vclock.tv_sec += 100;
  inpcb *c = tcp();
  EXPECT_EQ(take(c, dst), rt);
  EXPECT_EQ(r->rmx_expiry, 0u);
  EXPECT_TRUE(on(rmx_livelist, r));
  EXPECT_EQ(r->rmx_rtt, 31000u);
  EXPECT_EQ(r->rmx_ssthresh, 8760u);
  EXPECT_EQ(r->rmx_mss, 1400);
  EXPECT_EQ(r->rmx_mtu, 0u) << "the path MTU starts over";
  EXPECT_EQ(r->rmx_mtu_changed, static_cast<uint32_t>(vclock.tv_sec));
  // Released at once, the clone goes.
  in_rtfree(c, 1);
  EXPECT_EQ(clone_of(dst), nullptr);
  // The record is gone by now; only its address is compared.
  EXPECT_FALSE(on(rmx_livelist, r));
}

TEST_F(rmx_cache, ConnectTakesTheCloneOrFailsWithoutOne) {
  inpcb *p = tcp();
  ASSERT_EQ(bind_to(p, ip(10, 0, 0, 1), 9300), 0);
  sockaddr_in s = sin_of(ip(10, 1, 0, 30), 80);
  ASSERT_EQ(in_pcbconnect(p, reinterpret_cast<sockaddr *>(&s), p->socket->so_cred), 0);
  ASSERT_NE(p->route, nullptr);
  EXPECT_EQ(p->route, clone_of(ip(10, 1, 0, 30)));
  // The clone covers one host but sends where the 10.1/16 route above it sends.
  EXPECT_EQ(p->route->rt_nh, &unicast_nh) << "the clone takes its parent's next hop";
  // A table that does not exist gives no clone.
  inpcb *q = tcp();
  ASSERT_EQ(bind_to(q, ip(10, 0, 0, 1), 9301), 0);
  q->table_index = 4000;
  EXPECT_EQ(in_pcbconnect(q, reinterpret_cast<sockaddr *>(&s), q->socket->so_cred), EHOSTUNREACH);
  // The last user's detach leaves the clone idle.
  in_pcbdetach(p);
  // p is the first PCB of this case and is detached already, so it has to leave the list before
  // the world detaches it a second time.
  w.pcbs.erase(w.pcbs.begin());
  struct rmx *r = rt_rmx(clone_of(ip(10, 1, 0, 30)));
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(on(rmx_timolist, r));
}

TEST_F(rmx_cache, TheTimerDeletesExpiredClonesAndRearmsForTheNext) {
  in_addr d1 = ip(10, 1, 0, 40), d2 = ip(10, 1, 0, 41);
  // Older idle records of other cases are due first.
  vclock.tv_sec += 1000;
  // All idle records left by other cases expire within 120 seconds, so after a jump of 1000 this
  // run clears them and the list starts empty.
  in_rttimo(nullptr);
  timeouts().clear();
  inpcb *a = tcp(), *b = tcp();
  ASSERT_NE(take(a, d1), nullptr);
  ASSERT_NE(take(b, d2), nullptr);
  in_rtfree(a, 0);
  vclock.tv_sec += 30;
  in_rtfree(b, 0);
  // Counting from the first release, a is due at 120 and b, released at 30, is due at 150. The
  // clock now stands at 119.
  vclock.tv_sec += 89;  // d1 is due in 1 s, d2 in 31 s
  in_rttimo(nullptr);
  ASSERT_EQ(timeouts().size(), 1u);
  // The timer is armed for the record due soonest, not for the full idle life.
  EXPECT_EQ(timeouts()[0].ticks, 1 * hz);
  EXPECT_NE(clone_of(d1), nullptr);
  vclock.tv_sec += 1;
  in_rttimo(nullptr);
  EXPECT_EQ(clone_of(d1), nullptr);
  EXPECT_NE(clone_of(d2), nullptr);
  // The clock stands at 120: the first clone has just gone and the second is due in 30 seconds.
  EXPECT_EQ(timeouts()[1].ticks, 30 * hz);
  vclock.tv_sec += 30;
  in_rttimo(nullptr);
  EXPECT_EQ(clone_of(d2), nullptr);
  EXPECT_EQ(timeouts()[2].ticks, 120 * hz) << "nothing due: the full idle life";
  EXPECT_TRUE(rmx_timolist.empty());
}

// The table is made on the first call and shared afterwards, because the name can be used only
// once.
rtb *inet6_table() {
  static rtb *t = [] {
    // The IPv6 domain is added only if its default table does not exist yet.
    if (rt_table_get(28, 0) == nullptr) net_add_domain(&inet6domain);
    return make_table("rmx-v6", 28);
  }();
  return t;
}

TEST_F(rmx_cache, Ipv6PathMtusFloorAndAgeBack) {
  rtb *t = inet6_table();
  ASSERT_NE(t, nullptr);
  uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The first four bytes of the destination; with a length of 32 they form the route from which
  // the /128 clone is made.
  uint8_t cover[16] = {0x20, 0x01, 0x0d, 0xb8};
  ASSERT_NE(rt_add(t, 32, cover, 0, RTT_USER, 0, 0, &unicast_nh, nullptr), nullptr);
  // The interface family gives the record its starting MTU of 1500, and ageing later returns to
  // that value.
  iff_t fam{};
  fam.iff_mtu = 1500;
  inpcb *p = tcp();
  p->route = in_rtlookup(p, dst, t, &fam);
  ASSERT_NE(p->route, nullptr);
  EXPECT_EQ(p->route->rt_plen, 128);
  struct rmx *r = rt_rmx(p->route);
  EXPECT_EQ(r->rmx_family, 28u);
  EXPECT_EQ(r->rmx_mtu, 1500u);
  EXPECT_TRUE(on(rmx_v6_livelist, r));
  ASSERT_FALSE(timeouts().empty()) << "the first IPv6 record starts the ageing";
  EXPECT_EQ(timeouts().back().fn, in6_age_pmtus);
  EXPECT_EQ(timeouts().back().ticks, 60 * hz);
  // The rows build on each other, since each starts from the MTU the one before has left. A report
  // of 1000 is below 1280, the least MTU IPv6 allows, so it is raised to 1280 and the floor flag
  // is set. Repeating 1280 is then no change.
  struct row {
    uint32_t report, reported_back, mtu;
    int changed;
    uint8_t floor;
  } rows[] = {
      {1600, 1600, 1500, 0, 0},  // not below: nothing
      {1500, 1500, 1500, 0, 0},
      {1400, 1400, 1400, 1, 0},
      {1000, 1280, 1280, 1, RMX_MTU_FLOOR},
      {1280, 1280, 1280, 0, RMX_MTU_FLOOR},  // not below the floor
  };
  for (const row &w : rows) {
    // A copy, because the call writes the value it settled on back through the pointer.
    uint32_t m = w.report;
    EXPECT_EQ(in6_adjust_mtu(p->route, &m), w.changed) << w.report;
    EXPECT_EQ(m, w.reported_back) << w.report;
    EXPECT_EQ(r->rmx_mtu, w.mtu) << w.report;
    EXPECT_EQ(r->rmx_mtu_floor, w.floor) << w.report;
  }
  uint32_t m = 1000;
  EXPECT_EQ(in6_adjust_mtu(nullptr, &m), 0);
  // Ten minutes after the last change the base MTU returns.
  vclock.tv_sec += 599;
  in6_age_pmtus(nullptr);
  // At 599 seconds the lowered MTU still stands; the base value returns at 600 exactly.
  EXPECT_EQ(r->rmx_mtu, 1280u);
  vclock.tv_sec += 1;
  in6_age_pmtus(nullptr);
  EXPECT_EQ(r->rmx_mtu, 1500u);
  EXPECT_EQ(r->rmx_mtu_floor, 0);
  EXPECT_TRUE(on(rmx_v6_livelist, r));
  // Without users, ageing sends the record to the idle list.
  in_rtfree(p, 0);
  EXPECT_TRUE(on(rmx_timolist, r));
  // A report for an idle clone lowers its MTU and leaves it idle.
  m = 1300;
  // The route is reached through the record here, because in_rtfree has cleared the PCB's own
  // pointer.
  EXPECT_EQ(in6_adjust_mtu(r->rmx_data.rtd_rt, &m), 1);
  EXPECT_TRUE(on(rmx_timolist, r));
  EXPECT_FALSE(on(rmx_v6_livelist, r));
  in_rtfree(p, 0);
  // Empties the idle list without waiting for the 120 seconds.
  in_cleanup_rttimo_list();
  EXPECT_FALSE(on(rmx_timolist, r));
}

TEST_F(rmx_cache, BecomingMasterDeletesOnlyPublicClones) {
  rtb *pub = make_table("rmx-public"), *one = rt_table_get(2, 1);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(host_route(pub, ip(10, 2, 0, 0), &unicast_nh, 16), nullptr);
  ASSERT_NE(host_route(pub, ip(10, 3, 0, 0), &private_nh, 16), nullptr);
  ASSERT_NE(host_route(one, ip(10, 2, 0, 0), &unicast_nh, 16), nullptr);
  // Four users, one for each situation: a public clone in use, one with a private next hop, one in
  // table 1, and a public one that goes idle. The clean-up has to find the first and the last,
  // which are on different lists, and leave the other two.
  inpcb *held_pub = tcp(), *held_priv = tcp(), *held_one = tcp(), *idle = tcp();
  ASSERT_NE(take(held_pub, ip(10, 2, 0, 1), pub), nullptr);
  ASSERT_NE(take(held_priv, ip(10, 3, 0, 1), pub), nullptr);
  ASSERT_NE(take(held_one, ip(10, 2, 0, 1), one), nullptr);
  ASSERT_NE(take(idle, ip(10, 2, 0, 2), pub), nullptr);
  in_rtfree(idle, 0);
  // Drops earlier messages, so the checks below see just what the clean-up logs.
  kmem::log().clear();
  rt_cleanup_public_clones();
  // The user loses its route pointer along with the clone; otherwise it would point at a deleted
  // entry.
  EXPECT_EQ(held_pub->route, nullptr);
  EXPECT_EQ(clone_of(ip(10, 2, 0, 1), pub), nullptr);
  EXPECT_EQ(clone_of(ip(10, 2, 0, 2), pub), nullptr) << "the idle public clone";
  EXPECT_NE(held_priv->route, nullptr);
  EXPECT_NE(clone_of(ip(10, 3, 0, 1), pub), nullptr);
  EXPECT_NE(held_one->route, nullptr);
  EXPECT_NE(clone_of(ip(10, 2, 0, 1), one), nullptr);
  EXPECT_TRUE(kmem::log().empty()) << "a quick run is not logged";
  // A run of more than a millisecond is.
  ASSERT_NE(take(held_pub, ip(10, 2, 0, 1), pub), nullptr);
  // Start and end of the run are read with microuptime, so it seems to take 1500 microseconds,
  // which is above the limit of one millisecond.
  usec_per_fine_read = 1500;
  rt_cleanup_public_clones();
  usec_per_fine_read = 0;
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].first, 7);
  // The count is 1 because only the clone just taken again was public; the idle one went in the
  // first run.
  EXPECT_EQ(kmem::log()[0].second, "rt_cleanup_public_clones: cnt 1, Total time 0 secs, 1500 usecs\n");
  EXPECT_EQ(held_pub->route, nullptr);
}

TEST_F(rmx_cache, ABackupPutsTheRejectNextHopOnPublicClones) {
  rtb *pub = make_table("rmx-backup"), *one = rt_table_get(2, 1);
  ASSERT_NE(host_route(pub, ip(10, 4, 0, 0), &unicast_nh, 16), nullptr);
  inpcb *p = tcp(), *q = tcp();
  ASSERT_NE(take(p, ip(10, 4, 0, 1), pub), nullptr);
  ASSERT_NE(take(q, ip(10, 4, 0, 1), one), nullptr);
  // This is only the proposed next hop. A backup puts the reject in its place, so the clone never
  // points at this local object.
  rnh_t other = unicast_of(0);
  qrv_cap_p->replica = 1;
  rnh_t *reject = rt_table_perm_nh(pub, RNH_REJECT);
  // The count is compared afterwards because a clone that points at a next hop has to hold a
  // reference to it.
  uint32_t refs = reject->rnh_refcnt;
  EXPECT_EQ(proto_clone_change(pub, 2, p->route, &other), 1);
  EXPECT_EQ(p->route->rt_nh, reject);
  EXPECT_EQ(reject->rnh_refcnt, refs + 1);
  EXPECT_EQ(proto_clone_change(pub, 2, p->route, &private_nh), 0) << "a private next hop";
  EXPECT_EQ(proto_clone_change(one, 2, q->route, &other), 0) << "table 1";
  qrv_cap_p->replica = 0;
  EXPECT_EQ(proto_clone_change(pub, 2, p->route, &other), 0) << "the master";
  // A removed next hop drops the record and its users.
  rtentry_t *rt = p->route;
  EXPECT_EQ(proto_clone_change(pub, 3, rt, nullptr), 0);
  EXPECT_EQ(p->route, nullptr);
  // The entry itself is still in the table but has lost its record, so the case deletes it by hand
  // below.
  EXPECT_EQ(rt_rmx(rt), nullptr);
  rt_delete(pub, rt);
}

using rmx_cache_death = rmx_cache;

TEST_F(rmx_cache_death, BrokenInvariantsStopTheSystem) {
  // In this style the child process runs the test program anew up to the death statement, so the
  // fixture starts the family there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  inpcb *p = tcp(), *q = tcp();
  ASSERT_NE(take(p, ip(10, 1, 0, 50)), nullptr);
  // The damage is done in the child only, so p and q are intact for the checks that follow. Here q
  // is on the record's user list while its own route pointer is null.
  EXPECT_DEATH(
      {
        q->route = p->route;
        struct rmx *r = rt_rmx(p->route);
        r->rmx_users.insert_tail(q);
        q->route = nullptr;
        (void)proto_clone_change(rt_table_get(2, 0), 3, p->route, nullptr);
      },
      "proto_clone_change: route on inpcb is different from that on rmx");
  // A record with a listed user must have a count above zero.
  EXPECT_DEATH(
      {
        struct rmx *r = rt_rmx(p->route);
        r->rmx_refs = 0;
        (void)proto_clone_change(rt_table_get(2, 0), 3, p->route, nullptr);
      },
      "proto_clone_change\\(\\): Got an inp 0x[0-9a-f]+ when on rmx with zero refcnt");
  // The record's back pointer names another clone, so releasing p's route must stop instead of
  // freeing the wrong record.
  EXPECT_DEATH(
      {
        rtentry_t *other = take(q, ip(10, 1, 0, 51));
        rt_rmx(p->route)->rmx_data.rtd_rt = other;
        in_rtfree(p, 0);
      },
      "in_rtfree: rmx 0x[0-9a-f]+ belongs to another route");
}

// TCP control blocks on PCBs of the TCP registry, with the route cache's
// clones giving the path facts.
class tcp_cb : public rmx_cache {
 protected:
  // Binds the local end, writes the foreign end straight into the PCB and makes a control block.
  // No connect takes place, so the PCB has no route until the case takes one.
  tcpcb *conn(in_addr laddr, uint16_t lport, in_addr faddr, uint16_t fport) {
    inpcb *p = tcp();
    // world::pcb sets up a single lock per socket; TCP uses the send buffer's as well. It is
    // remembered so that TearDown can destroy it.
    mtx_init(&p->socket->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
    send_locks.push_back(&p->socket->so_snd.sb_mtx);
    EXPECT_EQ(bind_to(p, laddr, lport), 0);
    p->foreign_addr.ipa_v4 = faddr;
    p->foreign_port = htons(fport);
    // The foreign end is part of the hash key, so the PCB has to be filed again after it changes.
    in_pcbrehash(p);
    tcpcb *tp = tcp_newtcpcb(p);
    EXPECT_NE(tp, nullptr);
    return tp;
  }
  // The same two ends each time, so a case has to close one such connection before it makes the
  // next.
  tcpcb *conn() { return conn(ip(10, 0, 0, 1), 5000, ip(10, 1, 0, 9), 80); }
  // The PCB is gone once the connection closes: the world must not detach it again.
  void closed(inpcb *p) { std::erase(w.pcbs, p); }
  // Runs before the world is destroyed, so the sockets that contain these locks still exist.
  void TearDown() override {
    for (struct mtx *m : send_locks) mtx_destroy(m);
    rmx_cache::TearDown();
  }
  std::vector<struct mtx *> send_locks;
};

TEST_F(tcp_cb, ANewBlockTakesTheDefaults) {
  tcpcb *tp = conn();
  // Kept aside because tp is no longer valid after tcp_close, while closed() still needs the PCB's
  // address.
  inpcb *p = tp->inpcb;
  EXPECT_EQ(p->proto_cb, tp);
  EXPECT_EQ(tp->maxseg, 512u);
  EXPECT_EQ(tp->maxopd, 512u);
  EXPECT_EQ(tp->flags, static_cast<uint32_t>(TCB_REQ_SCALE | TCB_REQ_TSTMP | TCB_PMTUD));
  // The variance is held in ticks times 16, so 12 * hz stands for 0.75 seconds. Four times that is
  // the first retransmission timeout of 3 seconds.
  EXPECT_EQ(tp->rttvar, 12 * hz);
  EXPECT_EQ(tp->rxtcur, 3 * hz);
  EXPECT_EQ(tp->rttmin, hz);
  // The largest window TCP can announce: 65535 shifted by the greatest scale of 14.
  EXPECT_EQ(tp->snd_cwnd, 65535u << 14);
  EXPECT_EQ(tp->snd_ssthresh, 65535u << 14);
  EXPECT_EQ(tcp_maxidle, tcp_keepcnt * tcp_keepintvl) << "before the first slow timeout too";
  struct callout *timers[] = {tp->rexmt_timer, tp->persist_timer, tp->keep_timer, tp->twomsl_timer, tp->delack_timer};
  // A set drops duplicates, so five entries prove that no two timers share a callout.
  std::set<callout *> distinct(std::begin(timers), std::end(timers));
  EXPECT_EQ(distinct.size(), 5u);
  int closes = static_cast<int>(tcpstat.conn_closed);
  EXPECT_EQ(tcp_close(tp), nullptr);
  closed(p);
  EXPECT_EQ(static_cast<int>(tcpstat.conn_closed), closes + 1);
}

TEST_F(tcp_cb, RouteMetricsAreAveragedInFromTheSixteenthSample) {
  struct sample {
    uint32_t samples;
    bool stored;
  } cases[] = {{15, false}, {16, true}};
  for (const sample &c : cases) {
    tcpcb *tp = conn();
    inpcb *p = tp->inpcb;
    ASSERT_NE(take(p, ip(10, 1, 0, 9)), nullptr);
    struct rmx *r = rt_rmx(p->route);
    ASSERT_NE(r, nullptr);
    // The route's times are in microseconds. Both rounds find the same clone, so all its metrics
    // are set anew here.
    r->rmx_rtt = 200000;  // 200 ms
    r->rmx_rttvar = 0;
    r->rmx_ssthresh = 0;
    r->rmx_locks = 0;
    tp->rttupdated = c.samples;
    // The smoothed time is in ticks times 32. With hz at 100 that is 10 ticks, stored as 320, and
    // the variance below is 5 ticks, stored as 80.
    tp->srtt = hz / 10 * 32;    // 100 ms in ticks x 32
    tp->rttvar = hz / 20 * 16;  // 50 ms in ticks x 16
    tp->maxseg = 1000;
    tp->snd_ssthresh = 4600;  // rounds to 5 segments
    p->socket->so_snd.sb_hiwat = 65536;
    uint32_t stored = tcpstat.route_rtt_stored;
    // The close gives the route back with its idle life, so the record can still be read
    // afterwards.
    EXPECT_EQ(tcp_close(tp), nullptr);
    closed(p);
    if (!c.stored) {
      EXPECT_EQ(r->rmx_rtt, 200000u) << c.samples;
      EXPECT_EQ(r->rmx_rttvar, 0u) << c.samples;
      EXPECT_EQ(r->rmx_ssthresh, 0u) << c.samples;
      EXPECT_EQ(tcpstat.route_rtt_stored, stored) << c.samples;
    } else {
      // The tolerance allows for rounding when ticks are turned into microseconds.
      EXPECT_NEAR(r->rmx_rtt, 150000u, 1000) << "(200 ms + 100 ms) / 2";
      EXPECT_NEAR(r->rmx_rttvar, 50000u, 1000) << "no old variance: the new one";
      // 4600 bytes in segments of 1000 round to 5, and each counts 40 bytes of IP and TCP headers:
      // 5 * 1040 = 5200.
      EXPECT_EQ(r->rmx_ssthresh, 5u * 1040) << "five segments with their headers";
      EXPECT_EQ(tcpstat.route_rtt_stored, stored + 1);
    }
  }
}

TEST_F(tcp_cb, ARouteWithoutMetricsStillLetsTheBlockGo) {
  tcpcb *tp = conn();
  inpcb *p = tp->inpcb;
  rtb *t = rt_table_get(2, 0);
  in_addr peer = ip(10, 0, 0, 2);
  // A plain user route put in by hand. Unlike a clone it carries no record, so there is nowhere to
  // store metrics.
  p->route = t->rtb_ops->rn_find(t, 32, &peer, RTT_USER, 0, 0, 0);
  ASSERT_NE(p->route, nullptr);
  ASSERT_EQ(rt_rmx(p->route), nullptr);
  // More than the 16 samples needed, so the missing record is the only reason that nothing is
  // stored.
  tp->rttupdated = 40;
  socket *so = p->socket;
  uint32_t count = tcbinfo.count, stored = tcpstat.route_rtt_stored;
  EXPECT_EQ(tcp_close(tp), nullptr);
  closed(p);
  EXPECT_EQ(tcbinfo.count, count - 1);
  EXPECT_EQ(tcpstat.route_rtt_stored, stored);
  EXPECT_TRUE(so->so_state & SS_ISDISCONNECTED);
  EXPECT_EQ(so->so_pcb, nullptr);
}

TEST_F(tcp_cb, NotifyIgnoresRecordsOrDrops) {
  // A drop needs both four timeouts and an error already kept. With three timeouts, or with no
  // error kept, the new error is merely recorded. An established connection ignores the four
  // unreachable or down errors and keeps any other.
  struct row {
    const char *what;
    int state, rxtshift, softerror, error;
    bool dropped;
    int softerror_after;
  } rows[] = {
      {"established, host unreachable", TCPS_ESTABLISHED, 0, 0, EHOSTUNREACH, false, 0},
      {"established, net unreachable", TCPS_ESTABLISHED, 0, 0, ENETUNREACH, false, 0},
      {"established, host down", TCPS_ESTABLISHED, 0, 0, EHOSTDOWN, false, 0},
      {"established, net down", TCPS_ESTABLISHED, 0, 0, ENETDOWN, false, 0},
      {"established, other errors are kept", TCPS_ESTABLISHED, 0, 0, EMSGSIZE, false, EMSGSIZE},
      {"syn-sent after four timeouts with an error kept", TCPS_SYN_SENT, 4, ECONNREFUSED, EHOSTUNREACH, true, 0},
      {"syn-sent after three timeouts", TCPS_SYN_SENT, 3, ECONNREFUSED, EHOSTUNREACH, false, EHOSTUNREACH},
      {"syn-sent with no error kept", TCPS_SYN_SENT, 6, 0, EHOSTUNREACH, false, EHOSTUNREACH},
      {"close-wait keeps host unreachable", TCPS_CLOSE_WAIT, 0, 0, EHOSTUNREACH, false, EHOSTUNREACH},
  };
  for (const row &r : rows) {
    tcpcb *tp = conn();
    inpcb *p = tp->inpcb;
    socket *so = p->socket;
    tp->state = r.state;
    tp->rxtshift = r.rxtshift;
    tp->softerror = r.softerror;
    uint32_t embryonic = tcpstat.embryonic_drops;
    inpcb *left = tcp_notify(p, r.error);
    if (r.dropped) {
      closed(p);
      EXPECT_EQ(left, nullptr) << r.what;
      EXPECT_EQ(tcpstat.embryonic_drops, embryonic + 1) << r.what;
      // The user sees the error that caused the drop, not the one kept before it.
      EXPECT_EQ(so->so_error, r.error) << r.what;
    } else {
      EXPECT_EQ(left, p) << r.what;
      EXPECT_EQ(tp->softerror, r.softerror_after) << r.what;
      // Closed by hand, because the next row uses the same addresses and ports.
      EXPECT_EQ(tcp_close(tp), nullptr);
      closed(p);
    }
  }
}

TEST_F(tcp_cb, DropReportsTheSoftErrorForATimeout) {
  tcpcb *tp = conn();
  inpcb *p = tp->inpcb;
  socket *so = p->socket;
  tp->state = TCPS_ESTABLISHED;
  // A timeout alone says little, so the error kept earlier is reported in its place.
  tp->softerror = EHOSTUNREACH;
  uint32_t drops = tcpstat.conn_drops;
  EXPECT_EQ(tcp_drop(tp, ETIMEDOUT), nullptr);
  closed(p);
  EXPECT_EQ(so->so_error, EHOSTUNREACH);
  EXPECT_EQ(tcpstat.conn_drops, drops + 1);
}

TEST_F(tcp_cb, SegmentSizeFromThePathAndTheOptions) {
  // An MTU of 1500 less 40 bytes of headers gives maxopd 1460; timestamps take 12 more (1448) and
  // a signature 20 more (1428). Eight bytes of IP options lower both figures by 8, to 1452 and
  // 1440. An MTU of 70 would leave 30, which is raised to 64.
  struct row {
    const char *what;
    uint32_t route_mtu;
    uint32_t flags;
    uint32_t maxopd, maxseg;
    size_t ip_options = 0;  // bytes of the PCB's IP options
  } rows[] = {
      {"path MTU 1500 with timestamps", 1500, TCB_PMTUD | TCB_REQ_TSTMP | TCB_RCVD_TSTMP, 1460, 1448},
      {"and signed", 1500, TCB_PMTUD | TCB_REQ_TSTMP | TCB_RCVD_TSTMP | TCB_MD5SIG, 1460, 1428},
      {"timestamps asked but not answered", 1500, TCB_PMTUD | TCB_REQ_TSTMP, 1460, 1460},
      {"9000 without options", 9040, TCB_PMTUD | TCB_NOOPT | TCB_REQ_TSTMP, 9000, 8192},
      {"30 without options", 70, TCB_PMTUD | TCB_NOOPT, 64, 64},
      {"no PMTUD, not directly connected: the default", 1500, 0, 512, 512},
      {"8 bytes of IP options with timestamps", 1500, TCB_PMTUD | TCB_REQ_TSTMP | TCB_RCVD_TSTMP, 1452, 1440, 8},
  };
  for (const row &r : rows) {
    tcpcb *tp = conn();
    inpcb *p = tp->inpcb;
    ASSERT_NE(take(p, ip(10, 1, 0, 9)), nullptr);
    rt_rmx(p->route)->rmx_mtu = r.route_mtu;
    if (r.ip_options != 0) {
      // The value 1 is the IP option for no operation, so these eight bytes only take up room in
      // the header.
      const uint8_t nops[8] = {1, 1, 1, 1, 1, 1, 1, 1};
      ASSERT_EQ(ip_pcbopts(p, nops, r.ip_options), 0);
    }
    // Replaces the flags of a new block, so each row counts just the options it names.
    tp->flags = r.flags;
    tcp_set_maxseg(tp, 0);
    EXPECT_EQ(tp->maxopd, r.maxopd) << r.what;
    EXPECT_EQ(tp->maxseg, r.maxseg) << r.what;
    EXPECT_EQ(tcp_close(tp), nullptr);
    closed(p);
  }
  // Without a route the configured limit, else the family default, and a
  // smaller offer of the peer.
  tcpcb *tp = conn();
  tp->flags = TCB_NOOPT;
  // The smaller of this limit and the peer's offer wins: 1000 at first, then 1200, since a
  // peer_mss of 0 means that no offer was made.
  tp->mss_limit = 1200;
  tp->peer_mss = 1000;
  tcp_set_maxseg(tp, 1);
  EXPECT_EQ(tp->maxseg, 1000u);
  tp->peer_mss = 0;
  tcp_set_maxseg(tp, 1);
  EXPECT_EQ(tp->maxseg, 1200u);
  inpcb *p = tp->inpcb;
  EXPECT_EQ(tcp_close(tp), nullptr);
  closed(p);
}

TEST_F(tcp_cb, InitialSequenceNumbersStepAndTheOffsetRuns) {
  tcpcb *tp = conn();
  // For the same connection the hash part does not change, so the difference is the step alone:
  // 4096 plus a random part below 4096.
  uint32_t a = tcp_new_isn(tp), b = tcp_new_isn(tp);
  EXPECT_GE(b - a, 4096u);
  EXPECT_LE(b - a, 8191u);
  // Another port pair hashes elsewhere.
  tcpcb *other = conn(ip(10, 0, 0, 1), 5001, ip(10, 1, 0, 9), 80);
  uint32_t c = tcp_new_isn(other);
  // If c were b stepped on, c - b - 4096 would lie between 0 and 4095. The subtraction is
  // unsigned, so a c below b gives a large value and passes as well.
  EXPECT_GT(static_cast<uint32_t>(c - b - 4096) , 4095u) << "not the same digest stepped on";
  // One second of ticks, hz/100 apart, moves the offset by at least 1,048,500.
  tcp_isn_tick(nullptr);
  uint32_t start = isn_offset;
  // Each tick adds at least 10485, and a hundred of them make 1,048,500. The difference below is
  // unsigned, so it holds even if the offset wraps.
  for (int i = 0; i < 100; i++) tcp_isn_tick(nullptr);
  EXPECT_GE(isn_offset - start, 1048500u);
  for (tcpcb *t : {tp, other}) {
    inpcb *p = t->inpcb;
    EXPECT_EQ(tcp_close(t), nullptr);
    closed(p);
  }
}

TEST_F(tcp_cb, TheTemplateCarriesThePseudoHeaderSum) {
  tcpcb *tp = conn(ip(10, 0, 0, 1), 5000, ip(10, 1, 0, 9), 80);
  inpcb *p = tp->inpcb;
  p->ttl = 64;
  p->tos = 0x10;
  uint8_t b[TCPIP_TEMPLATE_LEN];
  // Filled with a pattern first, so a zero found later was written by the call and is not left
  // over.
  memset(b, 0xa5, sizeof b);
  tcpip_fillheaders(p, b, b + TCPIP_TEMPLATE_TCP_OFF);
  // Version 4 and a header of five 32-bit words.
  EXPECT_EQ(b[0], 0x45);
  EXPECT_EQ(b[1], 0x10);
  EXPECT_EQ(b[8], 64);
  EXPECT_EQ(b[9], 6);
  // 0x0a00 + 0x0001 + 0x0a01 + 0x0009 + 0x0006, by hand.
  EXPECT_EQ(b[10], 0x14);
  // The sum 0x1411 is stored as it is, without the final inversion, so that the rest of the
  // segment can be added later.
  EXPECT_EQ(b[11], 0x11);
  const uint8_t *th = b + 40;
  EXPECT_EQ((th[0] << 8) | th[1], 5000);
  EXPECT_EQ((th[2] << 8) | th[3], 80);
  // The upper half of the byte is the header's length: five words, so no options.
  EXPECT_EQ(th[12], 0x50);
  for (int i : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19}) EXPECT_EQ(th[i], i == 12 ? 0x50 : 0) << i;
  EXPECT_EQ(tcp_close(tp), nullptr);
  closed(p);
}

TEST_F(tcp_cb, TheInflightLimitFollowsTheMeasuredBandwidth) {
  tcpcb *tp = conn();
  inpcb *p = tp->inpcb;
  tp->maxseg = 1448;
  // Ticks times 32, as for any smoothed time in the block.
  tp->srtt = tp->rttbest = hz / 10 * 32;  // 100 ms
  // The tick counter is global, so it is saved here and put back before the connection is closed.
  int saved_ticks = ticks;
  // A new sample counts for one sixteenth, so 16,000,000 bytes in a second give 1,000,000. Over
  // 100 ms that makes 100,000 bytes, plus two segments of 1448. At 10,000 a second the same sum is
  // only 1000 + 2896 = 3896, so the floor of 6144 applies. The first row's limit is 65535 << 14,
  // the largest window.
  struct row {
    const char *what;
    int rttlow;
    uint32_t acked;  // over one second
    uint32_t bwnd, bandwidth;
  } rows[] = {
      {"a short path turns the limit off", 0, 16000000, 0x3FFFC000u, 0},
      {"1 MB/s over 100 ms, and the slack of two segments", hz / 10, 16000000, 100000 + 2896, 1000000},
      {"a slow path is held at the floor", hz / 10, 160000, 6144, 10000},
  };
  for (const row &r : rows) {
    tp->rttlow = r.rttlow;
    tp->snd_bandwidth = 0;
    ticks = 1000;
    // Puts the start of the measurement exactly one second back, so the bytes acknowledged equal
    // the rate.
    tp->bw_rtttime = static_cast<uint32_t>(ticks - hz);
    tp->bw_rtseq = 5000;
    tcp_xmit_bandwidth_limit(tp, 5000 + r.acked);
    EXPECT_EQ(tp->snd_bwnd, r.bwnd) << r.what;
    EXPECT_EQ(tp->snd_bandwidth, r.bandwidth) << r.what;
  }
  ticks = saved_ticks;
  EXPECT_EQ(tcp_close(tp), nullptr);
  closed(p);
}

using tcp_cb_start_death = tcp_cb;

TEST_F(tcp_cb_start_death, AWrongHashSizeWarnsAndTakes512) {
  // All of this happens in a child process, so the parent's TCP registry keeps its tables. The
  // literal ends with a second NUL, which closes the block after its one entry. 1000 is no power
  // of two, so 512 is used and both masks become 511; the exit status carries the result of that
  // check.
  EXPECT_EXIT(
      {
        static char env[] = "net.inet.tcp.tcbhashsize=1000\0";
        kern_envp = env;
        dup2(2, 1);  // the console writes to standard output; the death test reads standard error
        tcp_init();
        _exit(tcp_tcbhashsize == 512 && tcbinfo.hash_mask == 511 && tcbinfo.port_hash_mask == 511 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "WARNING: TCB hash size not a power of 2");
}

TEST_F(tcp_cb_start_death, ALinkHeaderTooLongForTheFirstBufferStops) {
  // A link header of 144 bytes is the longest that fits. The word printed between the two calls
  // proves that the first one returned and that it was 145 that stopped the system.
  EXPECT_DEATH(
      {
        max_linkhdr = 144;
        tcp_init();
        fprintf(stderr, "fits\n");
        max_linkhdr = 145;
        tcp_init();
      },
      "fits\n(.|\n)*panic: tcp_init");
}

}  // namespace
