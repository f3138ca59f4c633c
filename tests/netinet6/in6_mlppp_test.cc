// IPv6 on multilink PPP and multilink frame-relay bundle units: the MTU
// each family starts from and follows, the packets the bundle's send
// operation receives (unframed and whole), the family's own next hop and
// the addresses with their public destination next hops.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "../netinet/in_pseudo_fixture.h"
#include "../route/route_start.h"
#include "net/if_ml.h"
#include "net/if_mlsubr.h"
#include "netiso/iso_link.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifa.h"
#include "netinet6/in6_mlppp.h"
#include "nettag/tag_ppp.h"
#include "nettag/tag_var.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

using pseudo::bytes;

int mlppp6(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = AF_INET6_CODE;
  return in6_mlppp_iffconfig(l, f, op, r, out, 0);
}
int mfr6(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = AF_INET6_CODE;
  return in6_mfr_iffconfig(l, f, op, r, out, 0);
}

// Through the multilink core's family dispatch, as IPv6 (v4 false) or IPv4.
template <bool v4>
int core(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = v4 ? AF_INET : AF_INET6_CODE;
  return ml_bundle_iffconfig(l, f, op, r, out, 0);
}

int core_tag(ifl_t *l, iff_t *f, int op, struct iffconfig_req *r, iff_t **out, struct iff_filter *) {
  if (r != nullptr) r->ifr_af = AF_TAG_CODE;
  return ml_bundle_iffconfig(l, f, op, r, out, 0);
}

bytes datagram6(size_t len) {
  bytes p(len);
  p[0] = 0x60;
  uint16_t plen = static_cast<uint16_t>(len - 40);
  p[4] = static_cast<uint8_t>(plen >> 8);
  p[5] = static_cast<uint8_t>(plen);
  p[6] = 59;
  p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[24] = 0x20, p[25] = 0x01, p[39] = 2;
  for (size_t i = 40; i < len; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

struct bundle_kind {
  const char *name;
  uint16_t dev_kind;
  pseudo::iffconfig_fn config;
  pseudo::nhrequest_fn nhrequest;
  int (*moutput)(iff_t *, struct mbuf *, rnh_t *);
  int send_slot;
};
const bundle_kind kKinds[] = {
    {"multilink PPP", ML_KIND_PPP_BUNDLE, mlppp6, in6_mlppp_unnum_nexthop, in6_mlppp_moutput, 0},
    {"multilink frame relay", ML_KIND_FR_BUNDLE, mfr6, in6_mfr_unnum_nexthop, in6_mfr_moutput, 1},
};

class in6_mlppp : public pseudo::fixture {
 protected:
  void SetUp() override {
    route_layer_start(true);
    pseudo::fixture::SetUp();
    t6_ = rt_table_get(AF_INET6_CODE, 0);
    ASSERT_NE(t6_, nullptr);
  }
  ifl_t *bundle(uint16_t kind, uint32_t unit_mtu) {
    std::string name = "lsq-1/0/" + std::to_string(n_++);
    pseudo::test_dev *d = device(name.c_str(), 9192, kind);
    d->ifd.ifd_ml_dev = &pseudo::ml_layer;
    ifl_t *l = unit(d);
    l->ifl_mtu = unit_mtu;
    return l;
  }
  int change(const bundle_kind &k, iff_t *f, uint32_t mtu) {
    iffconfig_req r{};
    r.ifr_mtu = mtu;
    iff_t *out = nullptr;
    return k.config(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr);
  }
  int n_ = 0;
  rtb *t6_ = nullptr;
};

TEST_F(in6_mlppp, TheFamiliesStartFromTheirMtuAndFollowTheUnitTheirOwnWay) {
  iff_t *ppp = add(mlppp6, bundle(ML_KIND_PPP_BUNDLE, 1508), 0);
  iff_t *fr = add(mfr6, bundle(ML_KIND_FR_BUNDLE, 1508), 40);
  ASSERT_NE(ppp, nullptr);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(ppp->iff_af, AF_INET6_CODE);
  EXPECT_EQ(ppp->iff_mtu, 1500u) << "none given: 1500";
  EXPECT_EQ(fr->iff_mtu, 40u) << "an add takes a small MTU";
  EXPECT_NE(ppp->iff_flags & 0x4, 0u) << "held down until the NCP opens";
  EXPECT_EQ(fr->iff_flags & 0x4, 0u);
  EXPECT_EQ(change(kKinds[1], fr, 0), 0);
  EXPECT_EQ(fr->iff_mtu, 1500u) << "the unit less 8";
  ppp->iff_ifl->ifl_mtu = fr->iff_ifl->ifl_mtu = 4000;
  EXPECT_EQ(in6_mlppp_ifchange(ppp, 0, 0x8), 0);
  EXPECT_EQ(in6_mfr_ifchange(fr, 0, 0x8), 0);
  EXPECT_EQ(ppp->iff_mtu, 1500u) << "multilink PPP only lowers";
  EXPECT_EQ(fr->iff_mtu, 3992u) << "multilink frame relay follows";
  ppp->iff_ifl->ifl_mtu = 1000;
  EXPECT_EQ(in6_mlppp_ifchange(ppp, 0, 0x8), 0);
  EXPECT_EQ(ppp->iff_mtu, 996u);
  for (const bundle_kind &k : kKinds) {
    iff_t *f = &k == &kKinds[0] ? ppp : fr;
    EXPECT_EQ(change(k, f, 63), EINVAL) << k.name;
    EXPECT_EQ(change(k, f, 900), 0) << k.name;
    EXPECT_EQ(f->iff_mtu, 900u) << k.name;
  }
  iffconfig_req r{};
  iff_t *out = nullptr;
  EXPECT_EQ(in6_mfr_iffconfig(fr->iff_ifl, fr, 7, &r, &out, 0), EOPNOTSUPP);
}

TEST_F(in6_mlppp, TheMultilinkCoreHandsEachFamilyToItsBundleKind) {
  ifl_t *ppp = bundle(ML_KIND_PPP_BUNDLE, 1508), *fr = bundle(ML_KIND_FR_BUNDLE, 1508);
  iff_t *ppp6 = add(core<false>, ppp, 0), *fr6 = add(core<false>, fr, 0);
  ASSERT_NE(ppp6, nullptr);
  ASSERT_NE(fr6, nullptr);
  EXPECT_EQ(ppp6->iff_procs, &in6_mlppp_procs);
  EXPECT_EQ(fr6->iff_procs, &in6_mfr_procs);
  EXPECT_EQ(ppp6->iff_af, AF_INET6_CODE);
  iff_t *fr4 = add(core<true>, fr, 0);
  ASSERT_NE(fr4, nullptr);
  EXPECT_EQ(fr4->iff_af, AF_INET);
  EXPECT_NE(fr4->iff_procs, &in6_mfr_procs);
  // A change reaches the family's own handler: the unit less 8 on frame relay.
  iffconfig_req r{};
  iff_t *out = nullptr;
  EXPECT_EQ(ml_bundle_iffconfig(fr, fr6, IFOP_CHANGE, &r, &out, 0), 0);
  EXPECT_EQ(fr6->iff_mtu, 1500u);
  // ISO goes to its own bundle handlers; an unknown family is refused.
  r.ifr_af = 7;
  ASSERT_EQ(ml_bundle_iffconfig(ppp, nullptr, IFOP_ADD, &r, &out, 0), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->iff_procs, &iso_mlppp_linkprocs.ilp_procs);
  iff_t *gone = nullptr;
  EXPECT_EQ(ml_bundle_iffconfig(ppp, out, IFOP_DELETE, nullptr, &gone, 0), 0);
  r.ifr_af = 99;
  EXPECT_EQ(ml_bundle_iffconfig(ppp, nullptr, IFOP_ADD, &r, &out, 0), EPFNOSUPPORT);
  EXPECT_EQ(out, nullptr);
}

TEST_F(in6_mlppp, TheMplsFamilyOfEachBundleKindTakesItsMtuRule) {
  struct row {
    const char *name;
    uint16_t kind;
    uint32_t unit_mtu, cfg;
    const iff_procs *procs;
    uint32_t want;
  };
  const row rows[] = {
      {"multilink PPP, 1488 unless configured", ML_KIND_PPP_BUNDLE, 1508, 0, &tag_mlpppprocs, 1488},
      {"multilink PPP, configured", ML_KIND_PPP_BUNDLE, 1508, 1400, &tag_mlpppprocs, 1400},
      {"multilink frame relay, room for its header and three labels", ML_KIND_FR_BUNDLE, 1508, 0, &tag_mfrprocs,
       1488},
      {"multilink frame relay, configured, capped at the unit less 8", ML_KIND_FR_BUNDLE, 1508, 9000, &tag_mfrprocs,
       1500},
      {"multilink frame relay, small unit", ML_KIND_FR_BUNDLE, 16, 0, &tag_mfrprocs, 8},
      {"multilink frame relay, never above 4458", ML_KIND_FR_BUNDLE, 9000, 0, &tag_mfrprocs, 4458},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    iff_t *f = add(core_tag, bundle(r.kind, r.unit_mtu), r.cfg);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iff_af, AF_TAG_CODE);
    EXPECT_EQ(f->iff_procs, r.procs);
    EXPECT_EQ(f->iff_mtu, r.want);
  }
  // A change refuses MTUs below 64 on both kinds; an MTU change of the unit
  // is followed by the family.
  ifl_t *ppp = bundle(ML_KIND_PPP_BUNDLE, 1508), *fr = bundle(ML_KIND_FR_BUNDLE, 1508);
  iff_t *p = add(core_tag, ppp, 0), *q = add(core_tag, fr, 0);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(q, nullptr);
  for (iff_t *f : {p, q}) {
    iffconfig_req r{};
    r.ifr_af = AF_TAG_CODE;
    r.ifr_mtu = 63;
    iff_t *out = nullptr;
    EXPECT_EQ(ml_bundle_iffconfig(f->iff_ifl, f, IFOP_CHANGE, &r, &out, 0), EINVAL);
  }
  EXPECT_EQ(p->iff_flags & 0x4, 0u) << "PPP in the kernel";
  // A bundle whose PPP runs in user space: the family starts marked and its
  // options go to user-space PPP.
  ifl_t *user = bundle(ML_KIND_PPP_BUNDLE, 1508);
  user->ifl_encap = 15;
  iff_t *u = add(core_tag, user, 0);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->iff_flags & 0x4, 0x4u);
  ppp->ifl_mtu = 1400;
  EXPECT_EQ(p->iff_procs->ifchange(p, 0, 0x8), 0);
  EXPECT_EQ(p->iff_mtu, 1384u) << "the unit less 16 when that is smaller";
  ppp->ifl_mtu = 9000;
  EXPECT_EQ(p->iff_procs->ifchange(p, 0, 0x8), 0);
  EXPECT_EQ(p->iff_mtu, 1384u) << "a larger unit leaves the family";
  fr->ifl_mtu = 1400;
  EXPECT_EQ(q->iff_procs->ifchange(q, 0, 0x8), 0);
  EXPECT_EQ(q->iff_mtu, 1380u);
  fr->ifl_mtu = 16;
  EXPECT_EQ(q->iff_procs->ifchange(q, 0, 0x8), 0);
  EXPECT_EQ(q->iff_mtu, 8u);
}

TEST_F(in6_mlppp, PacketsReachTheBundlesSendOperationUnframedAndWhole) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    iff_t *f = add(k.config, bundle(k.dev_kind, 1508), 0);
    f->iff_flags &= ~uint64_t{0x4};
    rnh_t *nh = nullptr, *again = nullptr, *none = nullptr;
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &again), 0);
    EXPECT_EQ(nh, again);
    EXPECT_EQ(nhrequest(k.nhrequest, f, RNH_MULTIRT, 0, &none), 0);
    EXPECT_EQ(none, nullptr) << "another type: no next hop";
    EXPECT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 1, &none), EINVAL);
    pseudo::ml_sends().clear();
    bytes small = datagram6(100), big = datagram6(3000);
    ASSERT_EQ(nh->rnh_output(nh, packet(small), 0), 0);
    ASSERT_EQ(nh->rnh_output(nh, packet(big), 0), 0);
    ASSERT_EQ(k.moutput(f, packet(small), nullptr), 0);
    auto &frames = dev_of(f)->frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], small);
    EXPECT_EQ(frames[1], big);
    EXPECT_EQ(frames[2], small);
    const std::vector<pseudo::ml_send> &sent = pseudo::ml_sends();
    ASSERT_EQ(sent.size(), 3u);
    for (const pseudo::ml_send &s : sent) EXPECT_EQ(s.kind, k.send_slot) << "the output of the unit's kind";
    f->iff_ifl->ifl_dev->ifd_flags = IFDF_TXBLOCKED;
    EXPECT_EQ(nh->rnh_output(nh, packet(small), 0), ENOBUFS);
    EXPECT_EQ(f->iff_ifl->ifl_dev->ifd_output_drops, 1u);
    // A device both blocked and down is down: it is tested first.
    f->iff_ifl->ifl_dev->ifd_status |= 0x2;
    EXPECT_EQ(nh->rnh_output(nh, packet(small), 0), ENETDOWN);
    EXPECT_EQ(k.moutput(f, packet(small), nullptr), ENETDOWN);
    EXPECT_EQ(f->iff_ifl->ifl_dev->ifd_output_drops, 1u) << "a down device counts no drop";
    f->iff_ifl->ifl_dev->ifd_status &= ~0x2u;
    f->iff_ifl->ifl_dev->ifd_flags = 0;
    f->iff_flags |= 0x4;
    EXPECT_EQ(k.moutput(f, packet(small), nullptr), ENETDOWN) << "held down";
    EXPECT_EQ(frames.size(), 3u);
  }
}

TEST_F(in6_mlppp, AddressesMakeAPublicDestinationNextHopAndRoute) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    ifl_t *l = bundle(k.dev_kind, 1508);
    l->ifl_kflags |= IFLK_PRIVATE;
    iff_t *f = add(k.config, l, 0);
    in6_addr local{}, dst{};
    local.s6_addr[0] = dst.s6_addr[0] = 0x20;
    local.s6_addr[1] = dst.s6_addr[1] = 0x01;
    local.s6_addr[5] = dst.s6_addr[5] = static_cast<uint8_t>(k.send_slot + 7);
    local.s6_addr[15] = 1;
    dst.s6_addr[15] = 2;
    auto req = [&](int op) {
      ifa_t *out = nullptr;
      in6_addr lc = local, d = dst;
      return f->iff_procs->ifarequest(f, op, 128, &d, 128, &lc, 0, nullptr, 0, nullptr, 0, nullptr, 128, 0, &out);
    };
    f->iff_flags |= 0x8;
    ASSERT_EQ(req(IFOP_ADD), 0);
    rtentry_t *rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, 128, dst.s6_addr, 0);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->rt_plen, 128);
    EXPECT_EQ(rt->rt_type, 7u) << "bundles take no tunnel route type";
    EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
    EXPECT_EQ(rt->rt_nh->rnh_output, k.send_slot == 0 ? in6_mlppp_rnhoutput : in6_mfr_rnhoutput);
    EXPECT_FALSE(rnh_is_private(rt->rt_nh)) << "bundle next hops are public";
    EXPECT_EQ(req(IFOP_ADD), EEXIST);
    EXPECT_EQ(req(IFOP_CHANGE), EOPNOTSUPP);
    EXPECT_EQ(req(IFOP_GET), 0);
    ASSERT_EQ(req(IFOP_DELETE), 0);
    rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, 128, dst.s6_addr, 0);
    EXPECT_TRUE(rt == nullptr || rt->rt_plen != 128);
    EXPECT_EQ(req(IFOP_DELETE), ENOENT);

    // A shorter destination prefix: its next hop keeps the prefix too.
    in6_addr prefix{};
    memcpy(prefix.s6_addr, dst.s6_addr, 8);
    in6_addr d64 = prefix, lc = local;
    ifa_t *out = nullptr;
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_ADD, 64, &d64, 128, &lc, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0, &out),
              0);
    rt = t6_->rtb_ops->rn_match(t6_, RNM_HEAD, 64, dst.s6_addr, 0);
    ASSERT_NE(rt, nullptr);
    ASSERT_EQ(rt->rt_plen, 64);
    const auto *gw = static_cast<const sockaddr_in6 *>(rt->rt_nh->rnh_addr);
    ASSERT_NE(gw, nullptr) << "the destination record";
    EXPECT_EQ(gw->sin6_len, 28);
    EXPECT_EQ(gw->sin6_family, AF_INET6_CODE);
    EXPECT_EQ(memcmp(&gw->sin6_addr, &prefix, 16), 0);
    ASSERT_EQ(f->iff_procs->ifarequest(f, IFOP_DELETE, 64, &d64, 128, &lc, 0, nullptr, 0, nullptr, 0, nullptr, 64, 0,
                                       &out),
              0);
  }
}

// A family's own next hop that was detached while the family held it (a
// daemon's next-hop delete) is freed once, when the family goes.
TEST_F(in6_mlppp, AnOwnNextHopDetachedBeforeItsFamilyIsFreedOnce) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    iff_t *f = add(k.config, bundle(k.dev_kind, 1508), 0);
    rnh_t *nh = nullptr;
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nh->rnh_refcnt, 1u) << "held by the family";
    rnh_detach(nh);
    ASSERT_NE(nh->rnh_flags & RNHF_RELEASE, 0u);
    forget(f);
    iff_t *out = f;
    EXPECT_EQ(k.config(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
    EXPECT_EQ(out, nullptr);
  }
}

}  // namespace
