// Interface ioctls: flags, the interface list in both forms, commands
// passed on to the protocol, promiscuous mode and the queue flush.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ioctl.h"
#include "net/if_queue.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

// The user's buffer: user address kUser + i is byte i.
constexpr uint32_t kUser = 0x10000;
std::vector<uint8_t> user(4096);
int copyout_fails_after = -1;  // copies that succeed before one fails; -1 never

bool pcb_has_table;
uint16_t pcb_table;
std::map<void *, const struct sockaddr *> nh_addrs;

}  // namespace

extern "C" {
int __wrap_copyout(const void *k, void *u, size_t len) {
  if (copyout_fails_after == 0) return EFAULT;
  if (copyout_fails_after > 0) copyout_fails_after--;
  uintptr_t off = reinterpret_cast<uintptr_t>(u) - kUser;
  EXPECT_LE(off + len, user.size());
  memcpy(user.data() + off, k, len);
  return 0;
}
bool __wrap_so_pcb_rtb_id(struct socket *, uint16_t *id) {
  *id = pcb_table;
  return pcb_has_table;
}
const struct sockaddr *__wrap_rt_nh_addr(void *nh) {
  auto it = nh_addrs.find(nh);
  return it == nh_addrs.end() ? nullptr : it->second;
}
}

namespace {

struct control_call {
  u_long cmd;
  void *ifp;
};
std::vector<control_call> control_calls;
int control_result;

int record_control(struct socket *, u_long cmd, void *data, struct ifnet *ifp, struct thread *) {
  control_calls.push_back({cmd, ifp});
  // Answer an address query as a protocol would: length 16, family 2.
  auto *ifr = static_cast<struct ifreq *>(data);
  ifr->ifr_ifru.ifru_addr[0] = 16;
  ifr->ifr_ifru.ifru_addr[1] = 2;
  ifr->ifr_ifru.ifru_addr[4] = 10;
  return control_result;
}

struct pr_usrreqs usrreqs;
struct protosw proto;
struct socket sock;

struct sockaddr_blob {
  uint8_t b[32];
};
sockaddr_blob addr(uint8_t len, uint8_t family, uint8_t first) {
  sockaddr_blob a{};
  a.b[0] = len;
  a.b[1] = family;
  a.b[2] = first;
  return a;
}

class ifnet_ioctl : public ::testing::Test {
 protected:
  void SetUp() override {
    kmem::log().clear();
    control_calls.clear();
    control_result = 0;
    usrreqs = {};
    usrreqs.pru_control = record_control;
    proto = {};
    proto.pr_usrreqs = &usrreqs;
    sock.so_proto = &proto;
    sock.so_pcb = nullptr;
    pcb_has_table = false;
    nh_addrs.clear();
    copyout_fails_after = -1;
    std::fill(user.begin(), user.end(), 0xee);
  }

  int flags_of(const char *name, uint16_t *out) {
    struct ifreq r;
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, name, sizeof r.ifr_name);
    r.ifr_ifru.ifru_flags = 0xffff;
    int e = ifioctl(&sock, SIOCGIFFLAGS, &r, nullptr);
    *out = r.ifr_ifru.ifru_flags;
    return e;
  }

  // The list as (name, address bytes) pairs.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> list(u_long cmd, uint32_t size,
                                                                 int *err, uint32_t *filled) {
    struct ifconf ifc{size, kUser};
    *err = ifioctl(&sock, cmd, &ifc, nullptr);
    *filled = ifc.ifc_len;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (uint32_t off = 0; off < ifc.ifc_len;) {
      std::string name(reinterpret_cast<char *>(&user[off]), strnlen(reinterpret_cast<char *>(&user[off]), 60));
      uint8_t alen = user[off + 60];
      uint32_t n = cmd == SIOCGIFCONF && alen > 16 ? alen : 16;
      out.push_back({name, std::vector<uint8_t>(&user[off + 60], &user[off + 60 + n])});
      off += 60 + n;
    }
    return out;
  }

  iftest::hierarchy h;
};

TEST_F(ifnet_ioctl, FlagsComposition) {
  ifd_t *d = h.device("ge-0/0/0", 5);
  ifl_t *u0 = h.unit(d, 0, 70);
  h.unit(d, 3, 71, 0x2);
  ifd_t *bare = h.device("lo0", 6, IFDF_INTERNAL);
  struct {
    const char *what, *name;
    uint16_t dflags;
    uint32_t dstatus, ustatus;
    uint16_t want;
  } const rows[] = {
      {"plain unit", "ge-0/0/0.0", 0, 0, 0,
       IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
      {"running, not simplex", "ge-0/0/0.0", IFDF_RUNNING | IFDF_NOTSIMPLEX, 0, 0,
       IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST},
      {"point-to-point, no multicast", "ge-0/0/0.0", 0, IFDS_P2P | IFDS_NOMCAST, 0,
       IFF_UP | IFF_POINTOPOINT | IFF_SIMPLEX},
      {"internal wins over point-to-point", "ge-0/0/0.0", IFDF_INTERNAL, IFDS_P2P, 0,
       IFF_UP | IFF_MULTICAST | IFF_LOOPBACK | IFF_SIMPLEX},
      {"promiscuous, all multicast", "ge-0/0/0.0", 0, IFDS_PROMISC | IFDS_ALLMULTI, 0,
       IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX | IFF_PROMISC | IFF_ALLMULTI},
      {"device down", "ge-0/0/0.0", 0, 0x1, 0, IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
      {"unit down", "ge-0/0/0.3", 0, 0, 0, IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
      {"down bit 0x4 is not down here", "ge-0/0/0.0", 0, 0x4, 0,
       IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
      {"no dot: the first unit", "ge-0/0/0", 0, 0, 0,
       IFF_UP | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
      {"no such unit", "ge-0/0/0.9", 0, 0, 0, IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX},
  };
  for (auto &r : rows) {
    d->ifd_flags = r.dflags;
    d->ifd_status = r.dstatus;
    u0->ifl_status = r.ustatus;
    uint16_t f;
    ASSERT_EQ(flags_of(r.name, &f), 0) << r.what;
    EXPECT_EQ(f, r.want) << r.what << std::hex << " got 0x" << f;
  }
  uint16_t f;
  ASSERT_EQ(flags_of("lo0", &f), 0);
  EXPECT_EQ(f, IFF_MULTICAST | IFF_LOOPBACK | IFF_SIMPLEX);  // no unit: not up
  (void)bare;
  EXPECT_EQ(flags_of("xe-1/1/1", &f), ENXIO);
  EXPECT_EQ(flags_of(".1", &f), EINVAL);
  EXPECT_EQ(flags_of("ge-0/0/0.1a", &f), EINVAL);
}

TEST_F(ifnet_ioctl, CommandsRefusedOrPassedOnToTheProtocol) {
  ifd_t *d = h.device("ge-0/0/0", 5);
  ifl_t *u = h.unit(d, 2, 70);
  h.device("lo0", 6);
  struct ifreq r;
  auto run = [&](const char *name, u_long cmd) {
    memset(&r, 0, sizeof r);
    strncpy(r.ifr_name, name, sizeof r.ifr_name);
    return ifioctl(&sock, cmd, &r, nullptr);
  };
  for (u_long c : {SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCADDMULTI, SIOCDELMULTI, SIOCSIFMTU, SIOCSIFPHYS,
                   SIOCGIFMETRIC, SIOCGIFMTU, SIOCGIFPHYS})
    EXPECT_EQ(run("ge-0/0/0.2", c), EOPNOTSUPP) << std::hex << c;
  for (u_long c : {SIOCSIFADDR, SIOCSIFDSTADDR, SIOCSIFBRDADDR, SIOCSIFNETMASK}) {
    EXPECT_EQ(run("lo0", c), ENXIO) << "no unit";
    EXPECT_EQ(run("ge-0/0/0.2", c), EOPNOTSUPP);
  }
  EXPECT_TRUE(control_calls.empty());

  // Old address queries go on as the new ones; the answer comes back with
  // its family in the first 16-bit word.
  const std::pair<u_long, u_long> old_new[] = {{OSIOCGIFADDR, SIOCGIFADDR},
                                               {OSIOCGIFDSTADDR, SIOCGIFDSTADDR},
                                               {OSIOCGIFBRDADDR, SIOCGIFBRDADDR},
                                               {OSIOCGIFNETMASK, SIOCGIFNETMASK}};
  for (auto [o, n] : old_new) {
    control_calls.clear();
    ASSERT_EQ(run("ge-0/0/0", o), 0);
    ASSERT_EQ(control_calls.size(), 1u);
    EXPECT_EQ(control_calls[0].cmd, n);
    EXPECT_EQ(control_calls[0].ifp, static_cast<void *>(u));
    uint16_t fam;
    memcpy(&fam, r.ifr_ifru.ifru_addr, 2);
    EXPECT_EQ(fam, 2);
    EXPECT_EQ(r.ifr_ifru.ifru_addr[4], 10);
  }
  control_calls.clear();
  control_result = EADDRNOTAVAIL;
  EXPECT_EQ(run("ge-0/0/0.2", SIOCGIFADDR), EADDRNOTAVAIL);
  EXPECT_EQ(r.ifr_ifru.ifru_addr[0], 16);  // the new form is left as it is
  EXPECT_EQ(run("ge-0/0/0.2", 0xc04c6999u), EADDRNOTAVAIL);
  ASSERT_EQ(control_calls.size(), 2u);
  EXPECT_EQ(control_calls[1].cmd, 0xc04c6999u);
  EXPECT_EQ(run("ge-0/0/0.7", SIOCGIFADDR), ENXIO);

  // A parameter too short for a request is neither read nor written as one,
  // whatever the bytes after it say.
  uint8_t small[76];
  control_calls.clear();
  for (const char *name : {"ge-0/0/0.2", "ge-0/0/0.9"}) {
    memset(small, 0x5a, sizeof small);
    memcpy(small, name, strlen(name) + 1);
    for (u_long c : {0xc0046911u /* SIOCGIFFLAGS's number, 4-byte parameter */, 0xc0046921u})
      EXPECT_EQ(ifioctl(&sock, c, small, nullptr), ENXIO) << name;
    EXPECT_EQ(small[60], 0x5a) << name;
    EXPECT_EQ(small[61], 0x5a) << name;
  }
  EXPECT_TRUE(control_calls.empty());

  proto.pr_usrreqs = nullptr;
  EXPECT_EQ(run("ge-0/0/0.2", SIOCGIFADDR), EOPNOTSUPP);
  EXPECT_EQ(run("ge-0/0/0.7", SIOCGIFADDR), EOPNOTSUPP);  // no protocol comes first
}

TEST_F(ifnet_ioctl, InterfaceListInBothForms) {
  auto lladdr = addr(8, 18, 0xaa), in4a = addr(16, 2, 10), in4b = addr(16, 2, 11),
       in6 = addr(28, 28, 0xfe), in4c = addr(16, 2, 12);
  int nh[5];
  nh_addrs = {{&nh[0], reinterpret_cast<sockaddr *>(&in4a)},
              {&nh[1], reinterpret_cast<sockaddr *>(&in4b)},
              {&nh[2], reinterpret_cast<sockaddr *>(&in6)},
              {&nh[4], reinterpret_cast<sockaddr *>(&in4c)}};
  ifd_t *ge = h.device("ge-0/0/0", 5);
  ge->ifd_addrs[0] = reinterpret_cast<sockaddr *>(&lladdr);
  ifl_t *u0 = h.unit(ge, 0, 70);
  iff_t *f4 = h.family(u0, 2, 0);
  h.address(f4, &nh[0]);
  h.address(f4, &nh[3]);  // its next hop has no address
  h.address(f4, nullptr);
  h.address(f4, &nh[1]);
  h.address(h.family(u0, 28, 0), &nh[2]);
  ifl_t *u1 = h.unit(ge, 1, 71);
  h.address(h.family(u1, 2, 4), &nh[4]);  // another route table
  // No unit has an address: listed once under its last unit's name.
  ifd_t *so = h.device("so-1/0/0", 7);
  h.unit(so, 4, 72);
  h.family(h.unit(so, 9, 73), 2);
  h.device("lo1", 9);  // no unit at all: its own name

  int err;
  uint32_t filled;
  using entries = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
  auto v = [](const sockaddr_blob &a, int n) { return std::vector<uint8_t>(a.b, a.b + n); };
  auto empty16 = [] {
    std::vector<uint8_t> e(16, 0);
    e[0] = 16;
    return e;
  };
  auto as16 = [&](sockaddr_blob a) {
    a.b[0] = 16;
    return v(a, 16);
  };
  entries got = list(SIOCGIFCONF, 4096, &err, &filled);
  EXPECT_EQ(err, 0);
  entries want = {{"ge-0/0/0", as16(lladdr)},     {"ge-0/0/0.0", v(in4a, 16)},
                  {"ge-0/0/0.0", v(in4b, 16)},    {"ge-0/0/0.0", v(in6, 28)},
                  {"ge-0/0/0.1", v(in4c, 16)},    {"so-1/0/0.9", empty16()},
                  {"lo1", empty16()}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(filled, 7u * 76 + 12);

  // The old form: 16 address bytes whose first 16-bit word is the family.
  auto old = [](sockaddr_blob a) {
    std::vector<uint8_t> b(a.b, a.b + 16);
    b[0] = a.b[1];
    b[1] = 0;
    return b;
  };
  got = list(OSIOCGIFCONF, 4096, &err, &filled);
  want = {{"ge-0/0/0", old(lladdr)},  {"ge-0/0/0.0", old(in4a)}, {"ge-0/0/0.0", old(in4b)},
          {"ge-0/0/0.0", old(in6)},   {"ge-0/0/0.1", old(in4c)}, {"so-1/0/0.9", empty16()},
          {"lo1", empty16()}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(filled, 7u * 76);

  // A socket bound to route table 4 lists only that table's families.
  sock.so_pcb = &sock;
  pcb_has_table = true;
  pcb_table = 4;
  got = list(SIOCGIFCONF, 4096, &err, &filled);
  want = {{"ge-0/0/0", as16(lladdr)},
          {"ge-0/0/0.1", v(in4c, 16)},
          {"so-1/0/0.9", empty16()},
          {"lo1", empty16()}};
  EXPECT_EQ(got, want);
}

TEST_F(ifnet_ioctl, InterfaceListRoomAndFailures) {
  auto in4 = addr(16, 2, 10), in6 = addr(28, 28, 0xfe);
  int nh[2];
  nh_addrs = {{&nh[0], reinterpret_cast<sockaddr *>(&in4)},
              {&nh[1], reinterpret_cast<sockaddr *>(&in6)}};
  ifd_t *ge = h.device("ge-0/0/0", 5);
  iff_t *f = h.family(h.unit(ge, 0, 70), 2);
  h.address(f, &nh[0]);
  h.address(f, &nh[1]);
  h.address(f, &nh[0]);
  h.device("lo1", 9);
  int err;
  uint32_t filled;
  struct {
    uint32_t size;
    size_t entries;
    uint32_t filled;
  } const rows[] = {
      {16, 0, 0},
      {76, 0, 0},  // a device is begun only with more room than one entry
      {77, 1, 76},
      // The 88-byte entry goes in only with a whole entry's room after it;
      // without, it is left out and the walk goes on.
      {239, 3, 228},
      {240, 3, 240},
      {316, 3, 240},
      {317, 4, 316},
      {4096, 4, 316},
  };
  for (auto &r : rows) {
    auto got = list(SIOCGIFCONF, r.size, &err, &filled);
    EXPECT_EQ(err, 0) << r.size;
    EXPECT_EQ(got.size(), r.entries) << r.size;
    EXPECT_EQ(filled, r.filled) << r.size;
  }
  copyout_fails_after = 1;
  list(SIOCGIFCONF, 4096, &err, &filled);
  EXPECT_EQ(err, EFAULT);
  EXPECT_EQ(filled, 76u);
  copyout_fails_after = -1;

  // A unit name of 60 bytes or more ends the walk with ENOMEM.
  ifd_t *longname = h.device(std::string(57, 'x'), 12);
  h.unit(longname, 12, 80);
  list(SIOCGIFCONF, 4096, &err, &filled);
  EXPECT_EQ(err, ENOMEM);
  EXPECT_EQ(filled, 316u);
}

struct ifdconfig_call {
  int op;
  uint32_t status;
};
std::vector<ifdconfig_call> ifdconfig_calls;
int record_ifdconfig(ifd_t *, int op, struct ifdconfig_req *req) {
  ifdconfig_calls.push_back({op, req->idr_status});
  return 0;
}

TEST_F(ifnet_ioctl, PromiscuousModeIsCountedPerHolder) {
  ifd_t *d = h.device("ge-0/0/0", 5, 0, 0x10);
  d->ifd_ops.ifdconfig = record_ifdconfig;
  ifdconfig_calls.clear();
  EXPECT_EQ(ifpromisc(d, 1), 0);
  EXPECT_EQ(ifpromisc(d, 1), 0);
  EXPECT_EQ(d->ifd_promisc_refs, 2);
  EXPECT_EQ(ifpromisc(d, 0), 0);
  ASSERT_EQ(ifdconfig_calls.size(), 1u);
  EXPECT_EQ(ifpromisc(d, 0), 0);
  ASSERT_EQ(ifdconfig_calls.size(), 2u);
  EXPECT_EQ(ifdconfig_calls[0].op, IFOP_CHANGE);
  EXPECT_EQ(ifdconfig_calls[0].status, 0x110u);
  EXPECT_EQ(ifdconfig_calls[1].op, IFOP_CHANGE);
  EXPECT_EQ(ifdconfig_calls[1].status, 0x10u);
  EXPECT_EQ(kmem::log(), (std::vector<std::pair<int, std::string>>{
                             {6, "ge-0/0/0: promiscuous mode enabled\n"},
                             {6, "ge-0/0/0: promiscuous mode disabled\n"}}));
  EXPECT_EQ(ifpromisc(d, 0), 0);  // no holder left: nothing to release
  EXPECT_EQ(ifdconfig_calls.size(), 2u);

  for (uint32_t down : {0x1u, 0x2u}) {
    d->ifd_status = down;
    EXPECT_EQ(ifpromisc(d, 1), ENETDOWN);
    EXPECT_EQ(d->ifd_promisc_refs, 0);
  }
  // Promiscuous by configuration: holders change nothing.
  d->ifd_status = IFDS_PROMISC | 0x1;
  EXPECT_EQ(ifpromisc(d, 1), 0);
  EXPECT_EQ(d->ifd_promisc_refs, 0);
  EXPECT_EQ(ifdconfig_calls.size(), 2u);
}

TEST_F(ifnet_ioctl, QueueFlushAndDiscardFreeThePackets) {
  struct ifqueue q{};
  mtx_init(&q.ifq_mtx, "test ifq", nullptr, MTX_DEF);
  q.ifq_maxlen = 100000;
  q.ifq_maxpkts = 10;
  for (int i = 0; i < 3; i++) {
    struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
    ASSERT_NE(m, nullptr);
    m->m_pkthdr.len = 100;
    ASSERT_EQ(ifq_enqueue(&q, m), 0);
  }
  q.ifq_drops = 4;
  ifqflush(&q);
  EXPECT_EQ(q.ifq_head, nullptr);
  EXPECT_EQ(q.ifq_tail, nullptr);
  EXPECT_EQ(q.ifq_len, 0);
  EXPECT_EQ(q.ifq_npkts, 0u);
  EXPECT_EQ(q.ifq_drops, 7u);
  ifqflush(&q);
  EXPECT_EQ(q.ifq_drops, 7u);
  mtx_destroy(&q.ifq_mtx);

  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ifoutput_discard(nullptr, m, 0), EHOSTUNREACH);
}

}  // namespace
