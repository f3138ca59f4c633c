// The static pseudo-devices: discard ("dsc"), loopback ("lo0") and the
// label-switched device ("lsi"): their attributes, unit and family rules,
// module events, the lsi label input and the lsi capability of core-facing
// MPLS families.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/if_dsc.h"
#include "net/if_dev.h"
#include "net/if_ethersubr.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_family.h"
#include "net/if_loop.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_lsi.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "../support/ttp_consumer_record.h"
#include "net/if_ttp_consumers.h"
#include "net/if_tunnel.h"
#include "cookie_records.h"
#include "net/if_vt.h"
#include "net/if_services.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netinet/in_vt.h"
#include "netkey/ipsec_if.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_prodinfo.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "net/if_tunnel.h"
#include "netinet/if_mt_tun.h"
#include "netinet/if_pimd.h"
#include "netinet/if_pime.h"
#include "sys/module.h"
#include "sys/socket.h"
#include "sys/sysctl.h"

using bytes = std::vector<uint8_t>;

// Kernel console output of this program's cases.
namespace {
std::string console;
}
// VPLS input records what it is handed and consumes it.
extern "C" void __wrap_vpls_recv_input(struct mbuf *m) {
  ttp_consumer_record("vpls_recv_input", m, 0);
  m_freem(m);
}

extern "C" int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  console += buf;
  return n;
}

// What the other layers of the program catch (in_ether_test.cc and
// ether_input_test.cc).
std::vector<std::pair<uint32_t, bytes>> &ether_test_ip_received();
extern void (*ether_test_other_input)(const char *where, struct mbuf *m);
extern std::vector<int> isr_scheduled;

namespace {

struct caught {
  std::string where;
  uint32_t rcvif;
  bytes b;
};
std::vector<caught> others;

void catch_other(const char *where, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  others.push_back({where, m->m_pkthdr.rcvif, b});
  m_freem(m);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint64_t ld64(const uint8_t *p, int off) {
  uint64_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}
uint32_t ld32(const uint8_t *p, int off) {
  uint32_t v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

void attach_once() {
  static bool done;
  if (done) return;
  done = true;
  ASSERT_EQ(if_dsc_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_loop_modevent(nullptr, MOD_LOAD, nullptr), 0);
  ASSERT_EQ(if_lsi_modevent(nullptr, MOD_LOAD, nullptr), 0);
}

class pseudo_dev : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    attach_once();
    kmem::log().clear();
    console.clear();
    others.clear();
    ether_test_ip_received().clear();
    isr_scheduled.clear();
    saved_other_ = ether_test_other_input;
    ether_test_other_input = catch_other;
  }
  void TearDown() override {
    ether_test_other_input = saved_other_;
    lsi_hw_vectors_register(nullptr);
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(it->first->iff_ifl->ifl_dev->ifd_ops.iffconfig(it->first->iff_ifl, it->first, IFOP_DELETE,
                                                                nullptr, &out, 0),
                0);
    }
    for (ifd_t *d : {&dscdev, &loop_device, &lsi_device}) {
      while (ifl_t *l = ifl_findnext(d, nullptr)) {
        ifl_t *out = nullptr;
        ASSERT_EQ(d->ifd_ops.iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);
      }
    }
  }

  static int unit_add(ifd_t *d, uint32_t subunit, ifl_t **out, uint8_t lrid = 0, uint32_t label = 0,
                      uint32_t status = 0, uint64_t speed = 0) {
    iflconfig_req r{};
    r.ilr_subunit = subunit;
    r.ilr_lrid = lrid;
    r.ilr_channel = label;
    r.ilr_status = status;
    r.ilr_speed = speed;
    *out = nullptr;
    return d->ifd_ops.iflconfig(d, nullptr, IFOP_ADD, &r, out);
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint8_t lrid = 0, uint32_t label = 0) {
    ifl_t *l = nullptr;
    EXPECT_EQ(unit_add(d, subunit, &l, lrid, label), 0);
    return l;
  }
  int family_add(ifl_t *l, unsigned af, iff_t **out, uint16_t rtb_id = 0) {
    iffconfig_req r{};
    r.ifr_af = static_cast<uint8_t>(af);
    r.ifr_rtb_id = rtb_id;
    r.ifr_flags[0] = 0x5;
    *out = nullptr;
    int e = l->ifl_dev->ifd_ops.iffconfig(l, nullptr, IFOP_ADD, &r, out, 0);
    if (e == 0) families_.emplace_back(*out, af);
    return e;
  }
  void family_delete(iff_t *f) {
    for (auto it = families_.begin(); it != families_.end(); ++it)
      if (it->first == f) {
        families_.erase(it);
        break;
      }
    iff_t *out = nullptr;
    EXPECT_EQ(f->iff_ifl->ifl_dev->ifd_ops.iffconfig(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, 0), 0);
  }

  std::vector<std::pair<iff_t *, unsigned>> families_;
  void (*saved_other_)(const char *, struct mbuf *) = nullptr;
};

using dsc_loop_lsi = pseudo_dev;
using dsc_unit = pseudo_dev;
using loop_unit = pseudo_dev;
using lsi_unit = pseudo_dev;

// ---- attributes and module events ----

TEST_F(dsc_loop_lsi, TheDevicesCarryTheirAttributes) {
  struct row {
    ifd_t *d;
    const char *name;
    uint16_t index, attr16, flags;
    uint32_t mtu;
    uint8_t iftype, media;
    uint32_t word, further;
  } rows[] = {
      {&dscdev, "dsc", 5, 3, 0x12, ~0u, 1, 2, 3, 6},
      {&loop_device, "lo0", 6, 259, 0x2, ~0u, 24, 1, 3, 7},
      {&lsi_device, "lsi", 4, 3, 0, 1496, 150, 2, 0, 5},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.d->ifd_name, r.name);
    EXPECT_EQ(ifd_find(r.name, static_cast<unsigned>(strlen(r.name))), r.d);
    EXPECT_EQ(r.d->ifd_index, r.index);
    EXPECT_EQ(r.d->ifd_pfe_attr.ipa_attr_d, r.attr16);
    EXPECT_EQ(r.d->ifd_flags, r.flags);
    EXPECT_EQ(r.d->ifd_mtu, r.mtu);
    EXPECT_EQ(r.d->ifd_media.ifm_byte0, r.iftype);
    EXPECT_EQ(r.d->ifd_media.ifm_class, r.media);
    EXPECT_EQ(r.d->ifd_media.ifm_fpc_slot, IFM_FPC_NONE);
    EXPECT_EQ(ld32(r.d->ifd_stats, IFD_STATS_DEVICE_ONLY_WORD * 4), r.word);
    EXPECT_EQ(r.d->ifd_config_word, r.further);
  }
  EXPECT_EQ(lodev, &loop_device);
  EXPECT_EQ(loop_device.ifd_ops.iffpointchange, if_generic_iffpointchange);
  EXPECT_EQ(get_lsi_ifd(), &lsi_device);
  EXPECT_EQ(lsi_device.ifd_media.ifd_link, 20);
  EXPECT_EQ(lsi_device.ifd_hwcode, 37);
  EXPECT_EQ(pseudo_ifd_speed(&lsi_device), ~0ull);
  EXPECT_EQ(lsi_device.ifd_q_maxbytes, 12500u);
  EXPECT_LE(lsi_device.ifd_q_maxpkts, 41u);
  EXPECT_EQ(lsi_device.ifd_ops.input, lsi_iflinput);
}

TEST_F(dsc_loop_lsi, UnloadsAreRefusedWithTheConsoleLine) {
  struct row {
    int (*ev)(struct module *, int, void *);
    const char *line;
  } rows[] = {
      {if_dsc_modevent, "if_dsc module unload - not possible for this module type\n"},
      {if_loop_modevent, "if_loop module unload - not possible for this module type\n"},
      {if_lsi_modevent, "if_lsi module unload - not possible for this module type\n"},
      {if_gre_modevent, "if_gre module unload - not possible for this module type\n"},
      {if_ipip_modevent, "if_ipip module unload - not possible for this module type\n"},
      {if_pime_modevent, "if_pime module unload - not possible for this module type\n"},
      {if_pimd_modevent, "if_pimd module unload - not possible for this module type\n"},
      {if_mt_modevent, "if_mt module unload - not possible for this module type\n"},
  };
  for (const row &r : rows) {
    console.clear();
    EXPECT_EQ(r.ev(nullptr, MOD_UNLOAD, nullptr), EINVAL);
    EXPECT_EQ(console, r.line);
    EXPECT_EQ(r.ev(nullptr, 9, nullptr), EOPNOTSUPP);
  }
}

TEST_F(dsc_loop_lsi, DeviceRequestsMaskFlagsAndTakeTheSnmpIndex) {
  const uint32_t before = dscdev.ifd_status;
  const uint16_t attach_flags = dscdev.ifd_flags;
  ifdconfig_req r{};
  r.idr_status = 0xffffffff;  // only the request's share under the mask is taken
  r.idr_snmp_index = 77;
  ASSERT_EQ(dsc_ifdconfig(&dscdev, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(dscdev.ifd_status, (0xffffffff & PSEUDO_IFD_TAKE) | (before & PSEUDO_IFD_KEEP));
  EXPECT_EQ(dscdev.ifd_flags, attach_flags) << "the attach flags are not the request's";
  EXPECT_EQ(dscdev.ifd_snmp_index, 77u);
  r.idr_status = before;
  r.idr_snmp_index = 0;  // zero keeps the index
  ASSERT_EQ(dsc_ifdconfig(&dscdev, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(dscdev.ifd_status, before);
  EXPECT_EQ(dscdev.ifd_snmp_index, 77u);

  // A daemon disabling a device sees it down until it enables it again.
  for (ifd_t *d : {&dscdev, &loop_device, &lsi_device}) {
    SCOPED_TRACE(d->ifd_name);
    const uint32_t was = d->ifd_status;
    ifdconfig_req off{};
    off.idr_status = was | 0x2;
    ASSERT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &off), 0);
    EXPECT_TRUE(ifd_is_down_state(d));
    off.idr_status = was & ~0x2u;
    ASSERT_EQ(d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &off), 0);
    EXPECT_FALSE(ifd_is_down_state(d));
  }

  // The lsi device's MTU is the media record's, 1496 when it gives none.
  const uint32_t lsi_status = lsi_device.ifd_status;
  r.idr_status = lsi_status;
  ifmedia_t media{};
  media.ifm_words[2] = 9000;
  r.idr_media = &media;
  ASSERT_EQ(lsi_ifdconfig(&lsi_device, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(lsi_device.ifd_mtu, 9000u);
  r.idr_media = nullptr;
  ASSERT_EQ(lsi_ifdconfig(&lsi_device, IFOP_CHANGE, &r), 0);
  EXPECT_EQ(lsi_device.ifd_mtu, 1496u);
  EXPECT_EQ(lsi_device.ifd_status, lsi_status);
}

// ---- discard ----

TEST_F(dsc_unit, DiscardHasUnitZeroOnlyAndOnlyIpv4) {
  ifl_t *l = nullptr;
  EXPECT_EQ(unit_add(&dscdev, 1, &l), EINVAL);
  EXPECT_EQ(l, nullptr);
  ASSERT_EQ(unit_add(&dscdev, 0, &l, 3, 0, 0xffffffff), 0);
  EXPECT_EQ(l->ifl_status, PSEUDO_IFL_TAKE);
  EXPECT_EQ(l->ifl_lrid, 3);
  EXPECT_EQ(ifl_find(&dscdev, 0), l);

  iff_t *f = nullptr;
  EXPECT_EQ(family_add(l, AF_INET6, &f), EPROTONOSUPPORT);
  ASSERT_EQ(family_add(l, AF_INET, &f), 0);
  ifl_t *out = nullptr;
  EXPECT_EQ(dsc_iflconfig(&dscdev, l, IFOP_DELETE, nullptr, &out), EISCONN);
  EXPECT_EQ(ifl_find(&dscdev, 0), l) << "the unit stays";

  iflconfig_req c{};
  c.ilr_status = 0x2;
  c.ilr_snmp_index = 12;
  ASSERT_EQ(dsc_iflconfig(&dscdev, l, IFOP_CHANGE, &c, &out), 0);
  EXPECT_EQ(l->ifl_status, 0x2u);
  EXPECT_EQ(l->ifl_snmp_index, 12u);
  EXPECT_EQ(dsc_iflconfig(&dscdev, l, 9, &c, &out), EOPNOTSUPP);
  family_delete(f);
  EXPECT_EQ(dsc_iflconfig(&dscdev, l, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(ifl_find(&dscdev, 0), nullptr);
}

// ---- loopback ----

TEST_F(loop_unit, LoopbackFamiliesByCodeUnitAndTable) {
  ifl_t *u0 = unit(&loop_device, 0);
  ifl_t *u1 = unit(&loop_device, 1);
  ASSERT_NE(u0, nullptr);
  ASSERT_NE(u1, nullptr);
  ASSERT_NE(u0->ifl_stats, nullptr) << "loopback units have their own statistics";
  struct row {
    ifl_t *l;
    unsigned af;
    uint16_t rtb_id;
    int error;
  } rows[] = {
      {u0, AF_INET, 0, 0},
      {u1, AF_INET6, 999, ENOENT},  // no such IPv6 table
      {u0, IF_AF_ANY, 999, 0},      // no table needed
      {u1, IF_AF_ANY, 0, EPROTONOSUPPORT},
      {u0, AF_TAG, 0, EPROTONOSUPPORT},
      {u0, AF_VPLS, 0, EPROTONOSUPPORT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "af " << r.af << " unit " << r.l->ifl_subunit);
    iff_t *f = nullptr;
    EXPECT_EQ(family_add(r.l, r.af, &f, r.rtb_id), r.error);
    if (r.error != 0) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(iff_find(r.l, r.af), nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(iff_find(r.l, r.af), f);
    EXPECT_EQ(f->iff_flags & ~IFFF_PRIMARY, 0x5u) << "taken whole";
    EXPECT_EQ(f->iff_mtu, ~0u);
  }
  const iff_t *any = iff_find(u0, IF_AF_ANY);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->iff_procs, &any_loop_procs);
  EXPECT_EQ(iff_find(u0, AF_INET)->iff_procs, &in_loop_procs);
}

TEST_F(loop_unit, AnIpv4LoopbackFamilyIsItsTablesLoopbackFamilyUntilDeleted) {
  struct rtb *rtb = rt_table_get(AF_INET, 0);
  ASSERT_NE(rtb, nullptr);
  ifl_t *l = unit(&loop_device, 0);
  iff_t *f = nullptr;
  ASSERT_EQ(family_add(l, AF_INET, &f), 0);
  EXPECT_EQ(rtb->rtb_loopback_iff, f);

  iffconfig_req c{};
  c.ifr_flags[0] = 0x9;
  c.ifr_flags[1] = 0x1;
  iff_t *out = nullptr;
  ASSERT_EQ(loop_iffconfig(l, f, IFOP_CHANGE, &c, &out, 0), 0);
  EXPECT_EQ(f->iff_flags & ~IFFF_PRIMARY, 0x100000009ull);

  family_delete(f);
  EXPECT_EQ(rtb->rtb_loopback_iff, nullptr);
  EXPECT_EQ(iff_find(l, AF_INET), nullptr);
}

TEST_F(loop_unit, LoopbackUnitsTakeTheDeviceSpeedWhenTheRequestGivesNone) {
  loop_device.ifd_media.ifm_words[0] = 1000;
  ifl_t *l = nullptr;
  ASSERT_EQ(unit_add(&loop_device, 4, &l, 0, 0, 0, 0), 0);
  EXPECT_EQ(l->ifl_speed, 1000u);
  iflconfig_req c{};
  c.ilr_speed = 5000;
  ifl_t *out = nullptr;
  ASSERT_EQ(loop_iflconfig(&loop_device, l, IFOP_CHANGE, &c, &out), 0);
  EXPECT_EQ(l->ifl_speed, 5000u);
  c.ilr_speed = 0;
  ASSERT_EQ(loop_iflconfig(&loop_device, l, IFOP_CHANGE, &c, &out), 0);
  EXPECT_EQ(l->ifl_speed, 1000u);
  EXPECT_EQ(loop_iflconfig(&loop_device, l, 9, &c, &out), 0) << "other ops are answered 0";
  loop_device.ifd_media.ifm_words[0] = 0;
}

// ---- lsi units ----

TEST_F(lsi_unit, LsiUnitsAreKeyedByRouterAndLabel) {
  ifl_t *a = nullptr, *dup = nullptr, *b = nullptr;
  ASSERT_EQ(unit_add(&lsi_device, 1, &a, 2, 100), 0);
  EXPECT_EQ(a->ifl_link_type, 17);
  EXPECT_EQ(a->ifl_encap, 30);
  EXPECT_EQ(a->ifl_attr_e, 5u);
  EXPECT_EQ(a->ifl_mtu, 1496u);
  EXPECT_TRUE(a->ifl_status & IFLS_P2P);
  EXPECT_EQ(lsi_unit_find(2, 100), a);
  EXPECT_EQ(lsi_unit_find(1, 100), nullptr);
  EXPECT_EQ(lsi_unit_label(a), 100u);

  // The same pair again fails and leaves nothing of the new unit.
  EXPECT_EQ(unit_add(&lsi_device, 2, &dup, 2, 100), EEXIST);
  EXPECT_EQ(dup, nullptr);
  EXPECT_EQ(ifl_find(&lsi_device, 2), nullptr);
  EXPECT_EQ(lsi_unit_find(2, 100), a);
  ASSERT_EQ(unit_add(&lsi_device, 2, &b, 3, 100), 0) << "another router, the same label";

  // A request with a link address, or none, is refused.
  iflconfig_req r{};
  uint8_t addr[16] = {};
  r.ilr_addr = reinterpret_cast<sockaddr *>(addr);
  ifl_t *out = nullptr;
  EXPECT_EQ(lsi_iflconfig(&lsi_device, nullptr, IFOP_ADD, &r, &out), EINVAL);
  EXPECT_EQ(lsi_iflconfig(&lsi_device, nullptr, IFOP_ADD, nullptr, &out), EINVAL);
  EXPECT_EQ(lsi_iflconfig(&lsi_device, a, 9, nullptr, &out), EOPNOTSUPP);

  // A unit with a family stays; without it, it goes with its key.
  iff_t *f = nullptr;
  ASSERT_EQ(family_add(a, AF_INET, &f), 0);
  EXPECT_EQ(family_add(a, 99, &f), EPROTONOSUPPORT);
  EXPECT_EQ(lsi_iflconfig(&lsi_device, a, IFOP_DELETE, nullptr, &out), EISCONN);
  family_delete(iff_find(a, AF_INET));
  ASSERT_EQ(lsi_iflconfig(&lsi_device, a, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(lsi_unit_find(2, 100), nullptr);
  EXPECT_EQ(lsi_unit_find(3, 100), b);
}

TEST_F(lsi_unit, LsiChangeKeepsTheKernelsBitsAndOp7DeletesEveryUnit) {
  ifl_t *a = unit(&lsi_device, 1, 0, 200);
  ASSERT_NE(a, nullptr);
  a->ifl_status |= 0x00000100;  // a bit the kernel keeps (0x06e15379)
  iflconfig_req c{};
  c.ilr_status = 0x2;
  c.ilr_snmp_index = 40;
  ifl_t *out = nullptr;
  ASSERT_EQ(lsi_iflconfig(&lsi_device, a, IFOP_CHANGE, &c, &out), 0);
  EXPECT_EQ(a->ifl_status, 0x2u | 0x100u | IFLS_P2P);
  EXPECT_EQ(a->ifl_snmp_index, 40u);

  for (uint32_t i = 2; i < 6; i++) ASSERT_NE(unit(&lsi_device, i, 0, 200 + i), nullptr);
  ASSERT_EQ(lsi_iflconfig(&lsi_device, nullptr, LSI_OP_DELETE_ALL, nullptr, &out), 0);
  EXPECT_EQ(ifl_findnext(&lsi_device, nullptr), nullptr);
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(lsi_unit_find(0, 200 + i), nullptr);
}

// ---- lsi input ----

class lsi_input_test : public pseudo_dev {
 protected:
  void SetUp() override {
    pseudo_dev::SetUp();
    core_ = unit(&dscdev, 0, 4);  // any unit of logical router 4 serves as the receiving unit
    ASSERT_NE(core_, nullptr);
  }
  static bytes entry(uint32_t label, bool bottom, uint8_t ttl = 64) {
    return {static_cast<uint8_t>(label >> 12), static_cast<uint8_t>(label >> 4),
            static_cast<uint8_t>((label & 0xf) << 4 | (bottom ? 1 : 0)), ttl};
  }
  static void input(const bytes &b, uint32_t rcvif) {
    lsi_input(m_devget(b.data(), static_cast<int>(b.size()), 0, rcvif, nullptr));
  }
  ifl_t *core_ = nullptr;
};

TEST_F(lsi_input_test, EveryPathCountsWhereItEnds) {
  ifl_t *lsi = unit(&lsi_device, 1, 4, 300);
  ifl_t *down = unit(&lsi_device, 2, 4, 301);
  down->ifl_status |= 0x2;
  iff_t *f = nullptr;
  ASSERT_EQ(family_add(lsi, AF_INET6, &f), 0);
  const bytes v4 = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  const bytes v6 = {0x60, 0, 0, 0, 0, 0, 59, 64};
  const bytes iso = {0x81, 0x10, 1};

  struct row {
    const char *what;
    bytes pkt;
    uint32_t rcvif;
    uint32_t device_drops;  // on lsi
    uint64_t unit_errors;   // on the lsi unit
    const char *caught;     // "mpls", "ip6" or nothing
  } rows[] = {
      {"no unit for the label", cat({entry(999, true), v4}), core_->ifl_index, 1, 0, nullptr},
      {"no receiving unit", cat({entry(300, true), v4}), 60000, 1, 0, nullptr},
      {"a down unit", cat({entry(301, true), v4}), core_->ifl_index, 1, 0, nullptr},
      {"IPv4 without its family", cat({entry(300, true), v4}), core_->ifl_index, 0, 1, nullptr},
      {"ISO without its family", cat({entry(300, true), iso}), core_->ifl_index, 0, 1, nullptr},
      {"an unknown nibble", cat({entry(300, true), bytes{0x20, 1}}), core_->ifl_index, 0, 1, nullptr},
      {"nothing behind the entry", entry(300, true), core_->ifl_index, 0, 1, nullptr},
      {"IPv6 with its family", cat({entry(300, true), v6}), core_->ifl_index, 0, 0, "ip6"},
      {"a second label", cat({entry(300, false), entry(17, true), v4}), core_->ifl_index, 0, 0, "tag"},
      {"shorter than an entry", bytes{0, 0x12, 0xc1}, core_->ifl_index, 1, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    others.clear();
    const uint32_t drops = lsi_device.ifd_input_noifl;
    const uint64_t errors = ld64(lsi->ifl_stats, IFSTAT_IERRORS);
    const uint64_t pkts = ld64(lsi->ifl_stats, IFSTAT_IPACKETS);
    const uint64_t dev_pkts = ld64(lsi_device.ifd_stats, IFSTAT_IPACKETS);
    input(r.pkt, r.rcvif);
    EXPECT_EQ(lsi_device.ifd_input_noifl - drops, r.device_drops);
    EXPECT_EQ(ld64(lsi->ifl_stats, IFSTAT_IERRORS) - errors, r.unit_errors);
    EXPECT_EQ(ld64(lsi_device.ifd_stats, IFSTAT_IPACKETS) - dev_pkts, r.pkt.size() >= 4 ? 1u : 0u);
    if (r.caught == nullptr) {
      EXPECT_TRUE(others.empty());
      EXPECT_EQ(ld64(lsi->ifl_stats, IFSTAT_IPACKETS), pkts);
      continue;
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].where, r.caught);
    EXPECT_EQ(others[0].rcvif, lsi->ifl_index) << "received on the lsi unit";
    EXPECT_EQ(others[0].b, bytes(r.pkt.begin() + 4, r.pkt.end())) << "the top entry stripped";
    EXPECT_EQ(ld64(lsi->ifl_stats, IFSTAT_IPACKETS), pkts + 1);
  }
  EXPECT_TRUE(ether_test_ip_received().empty());
}

TEST_F(lsi_input_test, Ipv4GoesToIpInputAndIsoToItsQueue) {
  ifl_t *lsi = unit(&lsi_device, 1, 4, 16);
  iff_t *f = nullptr;
  ASSERT_EQ(family_add(lsi, AF_INET, &f), 0);
  const bytes v4 = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  input(cat({entry(16, true), v4}), core_->ifl_index);
  ASSERT_EQ(ether_test_ip_received().size(), 1u);
  EXPECT_EQ(ether_test_ip_received()[0].first, lsi->ifl_index);
  EXPECT_EQ(ether_test_ip_received()[0].second, v4);
}

TEST_F(lsi_input_test, AMemberLinkUsesItsBundlesRouter) {
  // The receiving unit is a member of a bundle of logical router 6.
  ifl_t bundle{};
  bundle.ifl_lrid = 6;
  ifl_t *member = unit(&loop_device, 7);
  iff_t ae{};
  ae.iff_af = IF_AF_AE;
  ae.iff_agg.bundle = &bundle;
  iff_add(member, &ae);
  ifl_t *lsi = unit(&lsi_device, 1, 6, 500);
  iff_t *f = nullptr;
  ASSERT_EQ(family_add(lsi, AF_INET6, &f), 0);
  input(cat({entry(500, true), bytes{0x60, 0, 0, 0}}), member->ifl_index);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].rcvif, lsi->ifl_index);

  // A member that has joined no bundle yet counts a drop.
  ae.iff_agg.bundle = nullptr;
  const uint32_t drops = lsi_device.ifd_input_noifl;
  input(cat({entry(500, true), bytes{0x60, 0, 0, 0}}), member->ifl_index);
  EXPECT_EQ(lsi_device.ifd_input_noifl, drops + 1);
  iff_remove(&ae);
}

// ---- lsi capability ----

int g_capable = 1;
std::vector<const ifd_t *> g_stats;
int capable(ifl_t *) { return g_capable; }
int stats_alloc(ifd_t *d) {
  g_stats.push_back(d);
  return 0;
}

class lsi_capability : public pseudo_dev {
 protected:
  void SetUp() override {
    pseudo_dev::SetUp();
    g_capable = 1;
    g_stats.clear();
    lr_ = lr_get(0);
    ASSERT_NE(lr_, nullptr);
    saved_ = lr_->lr_default[AF_TAG];
    memset(&mpls_table_, 0, sizeof mpls_table_);
    mpls_table_.rtb_id = 9;
    lr_->lr_default[AF_TAG] = &mpls_table_;
  }
  void TearDown() override {
    lr_->lr_default[AF_TAG] = saved_;
    pseudo_dev::TearDown();
  }
  // An MPLS family of table `rtb_id` on a unit, not attached.
  static iff_t mpls(ifl_t *l, uint16_t rtb_id = 9) {
    iff_t f{};
    f.iff_af = AF_TAG;
    f.iff_ifl = l;
    f.iff_rtb_id = rtb_id;
    return f;
  }
  struct lr *lr_ = nullptr;
  struct rtb *saved_ = nullptr;
  struct rtb mpls_table_;
};

TEST_F(lsi_capability, APlainCoreFacingFamilyIsFlaggedOnlyWithTheVector) {
  ifd_t dev{};
  ifl_t l{};
  l.ifl_dev = &dev;
  iff_t f = mpls(&l);
  EXPECT_TRUE(core_facing_iff(&f));
  iff_t other = mpls(&l, 3);
  EXPECT_FALSE(core_facing_iff(&other)) << "not its router's default MPLS table";

  lsi_capable_iff(IFOP_ADD, &f);
  EXPECT_FALSE(f.iff_flags & IFFF_LSI_CAPABLE) << "no hardware vector";
  EXPECT_TRUE(g_stats.empty());

  const lsi_hw_vec vec = {capable, stats_alloc};
  lsi_hw_vectors_register(&vec);
  lsi_capable_iff(IFOP_ADD, &other);
  EXPECT_FALSE(other.iff_flags & IFFF_LSI_CAPABLE);
  g_capable = 0;
  lsi_capable_iff(IFOP_ADD, &f);
  EXPECT_FALSE(f.iff_flags & IFFF_LSI_CAPABLE);
  g_capable = 1;
  lsi_capable_iff(IFOP_ADD, &f);
  EXPECT_TRUE(f.iff_flags & IFFF_LSI_CAPABLE);
  EXPECT_EQ(g_stats, std::vector<const ifd_t *>{&dev});
}

TEST_F(lsi_capability, TheBundleFlagFollowsItsMembers) {
  const lsi_hw_vec vec = {capable, stats_alloc};
  lsi_hw_vectors_register(&vec);
  ifd_t aedev{}, d1{}, d2{};
  aedev.ifd_media.ifd_link = 29;
  ifl_t bundle{}, m1{}, m2{};
  bundle.ifl_dev = &aedev;
  m1.ifl_dev = &d1;
  m2.ifl_dev = &d2;
  bundle.ifl_agg.members[0] = &m1;
  bundle.ifl_agg.members[1] = &m2;
  bundle.ifl_agg.count = 2;
  iff_t f = mpls(&bundle);
  iff_add(&bundle, &f);
  iff_t ae1{}, ae2{};
  ae1.iff_af = ae2.iff_af = IF_AF_AE;
  ae1.iff_ifl = &m1;
  ae2.iff_ifl = &m2;
  ae1.iff_agg.bundle = ae2.iff_agg.bundle = &bundle;

  // The family attaches before any member has joined: not flagged.
  lsi_capable_iff(IFOP_ADD, &f);
  EXPECT_FALSE(f.iff_flags & IFFF_LSI_CAPABLE);

  // The first capable member joins: flagged, statistics for the members.
  iff_add(&m1, &ae1);
  lsi_capable_iff(IFOP_ADD, &ae1);
  EXPECT_TRUE(f.iff_flags & IFFF_LSI_CAPABLE);
  EXPECT_EQ(g_stats, (std::vector<const ifd_t *>{&d1, &d2}));
  g_stats.clear();
  iff_add(&m2, &ae2);
  lsi_capable_iff(IFOP_ADD, &ae2);
  EXPECT_EQ(g_stats, std::vector<const ifd_t *>{&d2}) << "flagged already: its own statistics";

  // One member leaves while the other stays capable: still flagged.
  lsi_capable_iff(IFOP_DELETE, &ae1);
  EXPECT_TRUE(f.iff_flags & IFFF_LSI_CAPABLE);
  iff_remove(&ae1);
  // The last capable member leaves: cleared.
  lsi_capable_iff(IFOP_DELETE, &ae2);
  EXPECT_FALSE(f.iff_flags & IFFF_LSI_CAPABLE);
  iff_remove(&ae2);

  // A bundle family attached while a capable member is in asks for the
  // bundle's and every member's statistics.
  iff_add(&m1, &ae1);
  g_stats.clear();
  lsi_capable_iff(IFOP_ADD, &f);
  EXPECT_TRUE(f.iff_flags & IFFF_LSI_CAPABLE);
  EXPECT_EQ(g_stats, (std::vector<const ifd_t *>{&aedev, &d1, &d2}));
  iff_remove(&ae1);
  iff_remove(&f);
}

// ---- the dump ----

TEST_F(lsi_unit, DumpLsiPrintsTheUnitsOfALabel) {
  auto dump = [](int label) {
    console.clear();
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.dump_lsi", nullptr, nullptr, &label, sizeof label, nullptr, 0), 0);
    return console;
  };
  EXPECT_EQ(dump(0), "In if_dump_lsi: input label=0\nEmpty pattree\n");
  ifl_t *a = unit(&lsi_device, 1, 2, 40);
  ifl_t *b = unit(&lsi_device, 3, 1, 41);
  char want[256];
  snprintf(want, sizeof want,
           "In if_dump_lsi: input label=41\nEntry 1:\nlrid=1; label=41\nidx: %u (lsi.3)\n\n", b->ifl_index);
  EXPECT_EQ(dump(41), want);
  const std::string all = dump(0);
  EXPECT_NE(all.find("Entry 2:\n"), std::string::npos);
  EXPECT_NE(all.find("lrid=2; label=40\nidx: " + std::to_string(a->ifl_index) + " (lsi.1)\n"), std::string::npos);
}

// ---- vt units ----

class vt_unit : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    kmem::log().clear();
    memset(&pic_, 0, sizeof pic_);
    pic_.pic_slot = 2;
    pic_.pic_num = 1;
    memset(&dev_, 0, sizeof dev_);
    strcpy(dev_.ed_ifd.ifd_name, "vt-2/1/0");
    dev_.ed_ifd.ifd_pic = &pic_;
    dev_.ed_ifd.ifd_porttype = 13;
    dev_.ed_ifd.ifd_media.ifm_words[0] = 1000000;
    ASSERT_EQ(if_tunnel_cookie_init(&dev_.ed_ifd), 0);
    ifd_add(&dev_.ed_ifd);
    ttp_consumer_reset();
  }
  void TearDown() override {
    for (auto it = fams_.rbegin(); it != fams_.rend(); ++it) {
      iff_t *out = nullptr;
      EXPECT_EQ(vpn_tun_iffconfig((*it)->iff_ifl, *it, IFOP_DELETE, nullptr, &out, 0), 0);
    }
    while (ifl_t *l = ifl_findnext(&dev_.ed_ifd, nullptr)) {
      ifl_t *out = nullptr;
      ASSERT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, IFOP_DELETE, nullptr, &out), 0);
    }
    ifd_remove(&dev_.ed_ifd);
    if_tunnel_cookie_release(&dev_.ed_ifd);
    cookiedb::give_back_unrecorded();
  }
  ifl_t *unit(uint32_t subunit, uint32_t snmp = 0) {
    iflconfig_req r{};
    r.ilr_subunit = subunit;
    r.ilr_snmp_index = snmp;
    ifl_t *out = nullptr;
    EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, &r, &out), 0);
    return out;
  }
  iff_t *inet(ifl_t *l) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    iff_t *f = nullptr;
    EXPECT_EQ(vpn_tun_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), 0);
    if (f != nullptr) fams_.push_back(f);
    return f;
  }
  struct pic pic_;
  struct ether_ifd dev_;
  std::vector<iff_t *> fams_;
};

TEST_F(vt_unit, BothCookiesShareOneIndexAndMakeTheRewrite) {
  // The cookie database hands its indices out in turn, from wherever the
  // device's earlier units left it.
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < 6; i++) {
    ifl_t *l = unit(i);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->ifl_link_type, VT_LINK_TYPE);
    EXPECT_EQ(l->ifl_encap, VT_ENCAP);
    EXPECT_TRUE(l->ifl_status & 0x4000) << "made on a master";
    EXPECT_EQ(l->ifl_bandwidth, 1000000u) << "the device's speed";
    ASSERT_NE(vpn_tun_unit_nh(l), nullptr);
    iff_t *f = inet(l);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->iff_own_nh, nullptr);
    void *rw = nullptr;
    ASSERT_EQ(vpn_tun_getrewrite(f->iff_own_nh, 2, &rw), VT_REWRITE_LEN);
    const uint8_t *b = static_cast<const uint8_t *>(rw);
    EXPECT_EQ(b[0], b[2]);
    EXPECT_EQ(b[1], b[3]);
    EXPECT_EQ(b[0] & 0xe0, 0x60) << "the vt cookie kind";
    indices.push_back((b[0] & 0x1fu) << 8 | b[1]);
    for (int op : {0, 1, 3}) EXPECT_EQ(vpn_tun_getrewrite(f->iff_own_nh, op, &rw), 0) << op;
    EXPECT_EQ(vpn_tun_getrewrite(f->iff_own_nh, 2, nullptr), VT_REWRITE_LEN) << "the length alone";
  }
  for (size_t i = 1; i < indices.size(); i++) EXPECT_GT(indices[i], indices[i - 1]) << i;
  EXPECT_GE(indices.front(), 1u);
  EXPECT_LE(indices.back(), TUN_COOKIE_MAXINDEX);
}

TEST_F(vt_unit, AChangeOfNothingIsNotSupported) {
  ifl_t *l = unit(0, 30);
  iflconfig_req r{};
  ifl_t *out = nullptr;
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, IFOP_CHANGE, &r, &out), EOPNOTSUPP);
  r.ilr_snmp_index = 30;
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, IFOP_CHANGE, &r, &out), EOPNOTSUPP) << "the same index";
  r.ilr_snmp_index = 31;
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(l->ifl_snmp_index, 31u);
  r.ilr_options[0] = 5000;
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(l->ifl_bandwidth, 5000u);
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, l, 9, &r, &out), EOPNOTSUPP);
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, nullptr, &out), EINVAL);
}

TEST_F(vt_unit, OnlyUnicastFamilyNextHopsAreMade) {
  ifl_t *l = unit(0);
  iff_t f{};
  f.iff_af = AF_INET;
  f.iff_ifl = l;
  rnh_t *nh = nullptr;
  for (int type : {RNH_DISCARD, 1, 3}) {
    nh = reinterpret_cast<rnh_t *>(1);
    EXPECT_EQ(vpn_tun_nh_alloc(&f, 0, type, 0, 0, &nh), EINVAL) << type;
    EXPECT_EQ(nh, nullptr) << type;
    EXPECT_EQ(f.iff_own_nh, nullptr) << "nothing left behind by type " << type;
  }
  ASSERT_EQ(vpn_tun_nh_alloc(&f, 0, RNH_UNICAST, 0x4, 0x2, &nh), 0);
  EXPECT_EQ(nh->rnh_output, discard_output);
  EXPECT_TRUE(nh->rnh_flags & 0x4);
  rnh_t *again = nullptr;
  ASSERT_EQ(vpn_tun_nh_alloc(&f, 0, RNH_DISCARD, 0, 0, &again), 0) << "an existing next hop is given whatever the type";
  EXPECT_EQ(again, nh);
  rnh_detach(nh);
}

TEST_F(vt_unit, FamiliesByCodeAndTheIpsecDispatch) {
  ifl_t *l = unit(0);
  iffconfig_req r{};
  iff_t *f = nullptr;
  for (unsigned af : {7u, 99u}) {
    r.ifr_af = static_cast<uint8_t>(af);
    EXPECT_EQ(vpn_tun_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EPROTONOSUPPORT) << af;
    EXPECT_EQ(ipsec_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EPROTONOSUPPORT) << af;
  }
  r.ifr_af = AF_INET6;
  EXPECT_EQ(ipsec_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EPROTONOSUPPORT) << "IPsec units carry no IPv6";
  r.ifr_af = AF_INET;
  EXPECT_EQ(ipsec_iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0), EINVAL)
      << "IPv4 goes to the IPsec family, which takes only the units of an IPsec device";
  EXPECT_EQ(f, nullptr);
}

TEST_F(vt_unit, InputGoesToVplsAsACopyAndToEthernetWhenAbsorbed) {
  ifl_t *l = unit(0);
  const bytes frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00, 0x45, 0};
  auto input = [&](uint32_t rcvif) {
    vpn_tun_iflinput(&dev_.ed_ifd, m_devget(frame.data(), static_cast<int>(frame.size()), 0, rcvif, nullptr));
  };
  const uint32_t drops = dev_.ed_ifd.ifd_input_noifl;
  input(60001);
  EXPECT_EQ(dev_.ed_ifd.ifd_input_noifl, drops + 1) << "no unit";
  input(l->ifl_index);
  EXPECT_EQ(dev_.ed_ifd.ifd_input_noifl, drops + 2) << "not absorbed";
  EXPECT_EQ(ttp_consumer_ncalls, 0u);

  iff_t vpls{};
  vpls.iff_af = AF_VPLS;
  iff_add(l, &vpls);
  const int product = qrv_product_type;
  qrv_product_type = 21;  // a platform with implicit VLANs
  input(l->ifl_index);
  qrv_product_type = product;
  iff_remove(&vpls);
  EXPECT_EQ(dev_.ed_ifd.ifd_input_noifl, drops + 2);
  ASSERT_EQ(ttp_consumer_ncalls, 1u);
  EXPECT_STREQ(ttp_consumer_calls[0].who, "vpls_recv_input");
  EXPECT_EQ(ttp_consumer_calls[0].len, static_cast<int>(frame.size()));
  EXPECT_EQ(ttp_consumer_calls[0].rcvif, l->ifl_index);
}

TEST_F(vt_unit, InformationNamesTheFamilyNextHopAndTheCookies) {
  ifl_t *l = unit(0);
  iff_t *f = inet(l);
  ASSERT_NE(f, nullptr);
  if_idx_obj objs[3] = {};
  ASSERT_EQ(vpn_tun_iffinfo(IFOP_ADD, f, nullptr, objs), 0);
  EXPECT_EQ(objs[0].io_kind, 5u);
  EXPECT_EQ(objs[0].io_slot, 2u);
  EXPECT_EQ(objs[0].io_value, f->iff_own_nh->rnh_index);
  if_idx_obj none[1] = {};
  ASSERT_EQ(vpn_tun_iffinfo(IFOP_DELETE, f, nullptr, none), 0);
  EXPECT_EQ(none[0].io_kind, 0u) << "nothing on delete";

  // A master refuses a request that carries replication information.
  struct rtcb rp{};
  if_idx_obj addi[IFL_ADDI_OBJS] = {};
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  rp.rtcb_type = RTCB_TYPE_IFL;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&rp);
  iflconfig_req r{};
  r.ilr_subunit = 1;
  ifl_t *out = nullptr;
  EXPECT_EQ(vpn_tun_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, &r, &out), EINVAL);
  rts_set_current_rtcb(saved);
  EXPECT_EQ(ifl_find(&dev_.ed_ifd, 1), nullptr);
}

TEST_F(vt_unit, ABackupTakesTheCookiesAndNextHopTheMasterReplicated) {
  struct rtcb rp{};
  if_idx_obj addi[IFL_ADDI_OBJS] = {};
  addi[0] = {4, 0, 5};
  addi[1] = {4, 1, 5};
  addi[2] = {4, 3, 4242};
  rp.rtcb_addi = addi;
  rp.rtcb_addi_valid = 1;
  rp.rtcb_type = RTCB_TYPE_IFL;
  struct rtcb *saved = rts_current_rtcb();
  rts_set_current_rtcb(&rp);
  qrv_cap_p->replica = 1;
  ifl_t *l = unit(3);
  qrv_cap_p->replica = 0;
  rts_set_current_rtcb(saved);
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(l->ifl_status & 0x4000) << "made on a backup";
  ASSERT_NE(if_tunnel_ptr_from_ifl_ptr(l), nullptr) << "the tunnel layer finds the unit's tunnel part";
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_decaps_cookie, 0x6005);
  EXPECT_EQ(if_tunnel_ptr_from_ifl_ptr(l)->tun_encaps_cookie, 0x6005);
  uint8_t len = 0;
  const uint8_t *rw = vpn_tun_rewrite(l, &len);
  ASSERT_EQ(len, VT_REWRITE_LEN);
  EXPECT_EQ(bytes(rw, rw + len), (bytes{0x60, 0x05, 0x60, 0x05})) << "the master's cookies, not fresh ones";
  ASSERT_NE(vpn_tun_unit_nh(l), nullptr);
  EXPECT_EQ(vpn_tun_unit_nh(l)->rnh_index, 4242u) << "the master's next hop index";

  // The replicated index is held: units made afterwards take others.
  for (uint32_t i = 4; i < 10; i++) {
    ifl_t *m = unit(i);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(if_tunnel_ptr_from_ifl_ptr(m)->tun_decaps_cookie, 0x6005) << i;
  }
}

using vt_unitDeathTest = vt_unit;

// A backup reading the unit next hop's index from a request that is not a
// unit request stops the system.
TEST_F(vt_unitDeathTest, TheNextHopIndexOfAFamilyRequestStops) {
  if_idx_obj addi[IFL_ADDI_OBJS] = {};
  EXPECT_DEATH(
      {
        struct rtcb rp{};
        rp.rtcb_addi = addi;
        rp.rtcb_addi_valid = 1;
        rp.rtcb_type = RTCB_TYPE_IFF;
        rts_set_current_rtcb(&rp);
        qrv_cap_p->replica = 1;
        iflconfig_req r{};
        r.ilr_subunit = 5;
        ifl_t *out = nullptr;
        (void)vpn_tun_iflconfig(&dev_.ed_ifd, nullptr, IFOP_ADD, &r, &out);
      },
      "Assertion addi && current_rtcb->rtcb_type == 6 \\(file \\.\\./\\.\\./\\.\\./\\.\\./src/sys/net/if_vt, line "
      "256\\) failed!");
}

// ---- services, monitoring, st and vp units ----

using unit_fn = int (*)(ifd_t *, ifl_t *, int, iflconfig_req *, ifl_t **);
using fam_fn = int (*)(ifl_t *, iff_t *, int, iffconfig_req *, iff_t **, uint32_t);

class services_units : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    kmem::log().clear();
  }
  void TearDown() override {
    for (auto &[d, fn] : devs_) {
      while (ifl_t *l = ifl_findnext(&d, nullptr)) {
        while (iff_t *f = l->ifl_iffs) {
          iff_t *out = nullptr;
          ASSERT_EQ(fams_[&d](l, f, IFOP_DELETE, nullptr, &out, 0), 0);
        }
        ifl_t *out = nullptr;
        ASSERT_EQ(fn(&d, l, IFOP_DELETE, nullptr, &out), 0);
      }
      ifd_remove(&d);
    }
  }
  ifd_t *device(unit_fn fn, fam_fn ffn, uint16_t hwcode = 0, uint32_t status = 0) {
    auto &p = devs_.emplace_back();
    memset(&p.first, 0, sizeof p.first);
    snprintf(p.first.ifd_name, IFD_NAMELEN, "sp-1/0/%zu", devs_.size());
    p.first.ifd_hwcode = hwcode;
    p.first.ifd_status = status;
    p.first.ifd_mtu = 9192;
    p.first.ifd_media.ifm_words[0] = 777;
    p.second = fn;
    fams_[&p.first] = ffn;
    ifd_add(&p.first);
    return &p.first;
  }
  static int add(unit_fn fn, ifd_t *d, uint32_t subunit, uint32_t flags, ifl_t **out,
                 const ifl_encap_rec *rec = nullptr) {
    iflconfig_req r{};
    r.ilr_subunit = subunit;
    r.ilr_status = flags;
    r.ilr_encap = rec;
    return fn(d, nullptr, IFOP_ADD, &r, out);
  }
  std::deque<std::pair<ifd_t, unit_fn>> devs_;
  std::map<ifd_t *, fam_fn> fams_;
};

TEST_F(services_units, EachKindFillsItsUnitByTheTable) {
  const ifl_encap_rec rec = {1400, 99, 98};
  struct row {
    const char *what;
    unit_fn fn;
    fam_fn ffn;
    uint16_t hwcode;
    uint32_t dev_status, subunit, flags;
    const ifl_encap_rec *rec;
    uint8_t link, encap;
    uint32_t want_flags, mtu;
    bool stats;
  } rows[] = {
      {"services", services_iflconfig, services_iffconfig, 0, 0, 1, 0x2, nullptr, 36, 52, 0x12, 9192, true},
      {"services 56", services_iflconfig, services_iffconfig, 56, 0, 1, 0, nullptr, 38, 58, 0x10, 9192, true},
      {"services 58", services_iflconfig, services_iffconfig, 58, 0, 1, 0, nullptr, 39, 59, 0x10, 9192, true},
      {"services 71", services_iflconfig, services_iffconfig, 71, 0, 1, 0, nullptr, 36, 66, 0x10, 9192, true},
      {"services 0x80000", services_iflconfig, services_iffconfig, 0, 0, 1, 0x80000, nullptr, 36, 52, 0x80018, 9192,
       true},
      {"services hard down", services_iflconfig, services_iffconfig, 0, 0x20000, 1, 0, nullptr, 36, 52, 0x11, 9192,
       true},
      {"services special unit", services_iflconfig, services_iffconfig, 0, 0x20000, SERVICES_CTL_UNIT, 0, nullptr, 36,
       52, 0x10, 9192, true},
      {"services record", services_iflconfig, services_iffconfig, 0, 0, 1, 0, &rec, 99, 98, 0x10, 1400, true},
      {"monitoring", monitor_iflconfig, monitor_iffconfig, 0, 0, 1, 0x1, nullptr, 27, 44, 0x10, 9192, false},
      {"monitoring record", monitor_iflconfig, monitor_iffconfig, 0, 0, 1, 0, &rec, 99, 98, 0x10, 1400, false},
      {"st", st_iflconfig, st_iffconfig, 0, 0, 1, 0x2, nullptr, 46, 69, 0x2, 9192, true},
      {"st record", st_iflconfig, st_iffconfig, 0, 0, 1, 0, &rec, 99, 69, 0, 1400, true},
      {"vp", vp_iflconfig, vp_iffconfig, 0, 0, 0, 0xffffffff, nullptr, 45, 68, PSEUDO_IFL_TAKE, 9192, false},
      {"vp record", vp_iflconfig, vp_iffconfig, 0, 0, 0, 0, &rec, 45, 68, 0, 1400, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ifd_t *d = device(r.fn, r.ffn, r.hwcode, r.dev_status);
    ifl_t *l = nullptr;
    ASSERT_EQ(add(r.fn, d, r.subunit, r.flags, &l, r.rec), 0);
    EXPECT_EQ(l->ifl_link_type, r.link);
    EXPECT_EQ(l->ifl_encap, r.encap);
    EXPECT_EQ(l->ifl_status, r.want_flags);
    EXPECT_EQ(l->ifl_mtu, r.mtu);
    EXPECT_EQ(l->ifl_speed, 777u);
    EXPECT_EQ(l->ifl_stats != nullptr, r.stats);
    if (r.stats) EXPECT_EQ(l->ifl_attr_e, 5u);
  }
}

TEST_F(services_units, VpTakesOneUnitAndMonitoringUnitsGetTheirTag) {
  ifd_t *vp = device(vp_iflconfig, vp_iffconfig);
  ifl_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(add(vp_iflconfig, vp, 0, 0, &a), 0);
  EXPECT_EQ(add(vp_iflconfig, vp, 1, 0, &b), EEXIST);
  EXPECT_EQ(b, nullptr);
  ifd_t *mon = device(monitor_iflconfig, monitor_iffconfig);
  ifl_t *m = nullptr;
  iflconfig_req r{};
  r.ilr_index = 0x1345;
  ASSERT_EQ(monitor_iflconfig(mon, nullptr, IFOP_ADD, &r, &m), 0);
  const uint16_t want[3] = {0, 0x1345 | 0x2000, 8};
  EXPECT_EQ(memcmp(monitor_ifl_tag(m), want, sizeof want), 0);
  const bytes pkt = {1, 2, 3};
  EXPECT_EQ(monitor_input(mon, m_devget(pkt.data(), 3, 0, 0, nullptr)), EOPNOTSUPP);
  EXPECT_EQ(monitor_iflconfig(mon, m, 9, &r, &b), EOPNOTSUPP);
  EXPECT_EQ(vp_iflconfig(vp, a, 9, &r, &b), EOPNOTSUPP);
}

TEST_F(services_units, OnlyServicesUnitsTakeIpv6) {
  struct row {
    unit_fn fn;
    fam_fn ffn;
    int v6;
  } rows[] = {{services_iflconfig, services_iffconfig, 0},
              {monitor_iflconfig, monitor_iffconfig, EPFNOSUPPORT},
              {st_iflconfig, st_iffconfig, EPFNOSUPPORT},
              {vp_iflconfig, vp_iffconfig, EPFNOSUPPORT}};
  for (const row &r : rows) {
    ifd_t *d = device(r.fn, r.ffn);
    ifl_t *l = nullptr;
    ASSERT_EQ(add(r.fn, d, 0, 0, &l), 0);
    iffconfig_req q{};
    q.ifr_af = AF_INET6;
    iff_t *f = nullptr;
    EXPECT_EQ(r.ffn(l, nullptr, IFOP_ADD, &q, &f, 0), r.v6);
    EXPECT_EQ(f != nullptr, r.v6 == 0);
    q.ifr_af = AF_ISO;
    iff_t *g = nullptr;
    EXPECT_EQ(r.ffn(l, nullptr, IFOP_ADD, &q, &g, 0), EPFNOSUPPORT);
    if (f != nullptr) {
      ifl_t *out = nullptr;
      EXPECT_EQ(r.fn(d, l, IFOP_DELETE, nullptr, &out), EISCONN) << "a unit with a family stays";
    }
  }
}

TEST_F(services_units, ChangesByKind) {
  ifd_t *sd = device(services_iflconfig, services_iffconfig);
  ifd_t *td = device(st_iflconfig, st_iffconfig);
  ifd_t *md = device(monitor_iflconfig, monitor_iffconfig);
  ifl_t *s = nullptr, *t = nullptr, *m = nullptr;
  ASSERT_EQ(add(services_iflconfig, sd, 1, 0, &s), 0);
  ASSERT_EQ(add(st_iflconfig, td, 1, 0x2, &t), 0);
  ASSERT_EQ(add(monitor_iflconfig, md, 1, 0, &m), 0);
  iflconfig_req r{};
  r.ilr_status = 0x4;
  r.ilr_snmp_index = 9;
  r.ilr_speed = 5;
  ifl_t *out = nullptr;
  s->ifl_status |= 0x1;  // outside the change mask of link type 36 (0xf91eacde)
  ASSERT_EQ(services_iflconfig(sd, s, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(s->ifl_status, 0x5u) << "the requested bits under the mask, the others kept";
  EXPECT_EQ(s->ifl_snmp_index, 9u);
  EXPECT_EQ(s->ifl_speed, 5u);
  ASSERT_EQ(st_iflconfig(td, t, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(t->ifl_status, 0x4u);
  ASSERT_EQ(monitor_iflconfig(md, m, IFOP_CHANGE, &r, &out), 0);
  EXPECT_EQ(m->ifl_status, 0x10u) << "monitoring units keep their flags";
  EXPECT_EQ(services_iflconfig(sd, s, 9, &r, &out), 0) << "other ops change nothing";
  EXPECT_EQ(services_iflconfig(sd, nullptr, IFOP_CHANGE, &r, &out), EINVAL);
}

TEST_F(services_units, AFailedInvalidationIsLoggedAndTheUnitGoes) {
  ifd_t *d = device(services_iflconfig, services_iffconfig);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(services_iflconfig, d, 3, 0, &l), 0);
  const uint32_t index = l->ifl_index;
  (void)if_pfe_services_ifl_record_config(IFOP_DELETE, index, 3, 0, l, l->ifl_link_type);
  ASSERT_NE(if_pfe_services_ifl_invalidate(index, 3), 0) << "the driver knows the unit no more";
  kmem::log().clear();
  ifl_t *out = nullptr;
  ASSERT_EQ(services_iflconfig(d, l, IFOP_DELETE, nullptr, &out), 0);
  EXPECT_EQ(ifl_find(d, 3), nullptr);
  char want[160];
  snprintf(want, sizeof want, "services_iflconfig: unable to invalidate %s.3 (%u) - ", d->ifd_name, index);
  bool seen = false;
  for (const auto &line : kmem::log()) seen = seen || (line.first == 2 && line.second.find(want) == 0);
  EXPECT_TRUE(seen);
}

}  // namespace
