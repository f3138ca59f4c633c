// IPv4 on multilink PPP and multilink frame-relay bundle units: the MTU
// each family starts from and follows, the packets the bundle layer's
// output receives (unframed and whole), the shared next hop and the
// address requests.

#include "in_pseudo_fixture.h"
#include "net/if_ml.h"
#include "netinet/in_mlppp.h"
#include "netinet/ip_lookup.h"

namespace {

using pseudo::bytes;
using pseudo::ip;

// One row per bundle kind, so that a case can run the same steps on both. A row has no multicast
// output routine; the cases pick that one by comparing config with in_mlppp_iffconfig.
struct bundle_kind {
  const char *name;
  uint16_t dev_kind;
  pseudo::iffconfig_fn config;
  pseudo::nhrequest_fn nhrequest;
  // Compared with ml_send::kind, which ml_layer_ppp records as 0 and ml_layer_fr as 1.
  int send_slot;  // which send operation the unit's kind uses
};
const bundle_kind kKinds[] = {
    {"multilink PPP", ML_KIND_PPP_BUNDLE, in_mlppp_iffconfig, in_mlppp_unnum_nexthop, 0},
    {"multilink frame relay", ML_KIND_FR_BUNDLE, in_mfr_iffconfig, in_mfr_unnum_nexthop, 1},
};

// Builds bundle units whose device points at the recording layer ml_layer, so each packet sent
// shows up twice: as an entry in ml_sends() and as a frame on the device.
class in_mlppp : public pseudo::fixture {
 protected:
  // The device MTU stays at 9192 whatever unit_mtu is, so the family MTUs expected below can come
  // only from the unit. The unit's MTU is set after unit(), which zeroes the whole structure.
  ifl_t *bundle(uint16_t kind, uint32_t unit_mtu) {
    std::string name = "lsq-0/0/" + std::to_string(n_++);
    pseudo::test_dev *d = device(name.c_str(), 9192, kind);
    d->ifd.ifd_ml_dev = &pseudo::ml_layer;
    ifl_t *l = unit(d);
    l->ifl_mtu = unit_mtu;
    return l;
  }
  // Numbers the devices of a case, because several are attached at the same time and each needs
  // its own name.
  int n_ = 0;
};
using in_mfr = in_mlppp;

// Both families keep room for their framing below the unit's MTU, 4 bytes for PPP and 8 for frame
// relay, but PPP also stops at 1500. From 1508 PPP would get 1504 and is held to 1500, while frame
// relay gets exactly 1500.
TEST_F(in_mlppp, TheFamiliesStartFromTheirMtuAndFollowTheUnitTheirOwnWay) {
  iff_t *ppp = add(in_mlppp_iffconfig, bundle(ML_KIND_PPP_BUNDLE, 1508), 0);
  iff_t *fr = add(in_mfr_iffconfig, bundle(ML_KIND_FR_BUNDLE, 1508), 0);
  EXPECT_EQ(ppp->iff_mtu, 1500u);
  EXPECT_EQ(fr->iff_mtu, 1500u);
  EXPECT_NE(ppp->iff_flags & 0x4, 0u) << "hard down until the NCP opens";
  EXPECT_EQ(fr->iff_flags & 0x4, 0u);
  // The unit's MTU is written before the change calls because the families recompute from it. At
  // 4000 PPP stays at its 1500 ceiling and frame relay rises to 4000 - 8 = 3992.
  ppp->iff_ifl->ifl_mtu = fr->iff_ifl->ifl_mtu = 4000;
  EXPECT_EQ(in_mlppp_ifchange(ppp, 0, 0x8), 0);
  EXPECT_EQ(in_mfr_ifchange(fr, 0, 0x8), 0);
  EXPECT_EQ(ppp->iff_mtu, 1500u);
  EXPECT_EQ(fr->iff_mtu, 3992u);
  // Below the ceiling both follow downwards: 1000 - 4 = 996 and 1000 - 8 = 992.
  ppp->iff_ifl->ifl_mtu = fr->iff_ifl->ifl_mtu = 1000;
  EXPECT_EQ(in_mlppp_ifchange(ppp, 0, 0x8), 0);
  EXPECT_EQ(in_mfr_ifchange(fr, 0, 0x8), 0);
  EXPECT_EQ(ppp->iff_mtu, 996u);
  EXPECT_EQ(fr->iff_mtu, 992u);
  // A change with an MTU below 64 is refused; a requested one is kept.
  for (auto [f, fn] : {std::pair{ppp, pseudo::iffconfig_fn(in_mlppp_iffconfig)}, std::pair{fr, pseudo::iffconfig_fn(in_mfr_iffconfig)}}) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = 63;
    iff_t *out = nullptr;
    EXPECT_EQ(fn(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), EINVAL);
    // 900 lies under both current values, 996 and 992, so neither family has a reason to cut it.
    r.ifr_mtu = 900;
    EXPECT_EQ(fn(f->iff_ifl, f, IFOP_CHANGE, &r, &out, nullptr), 0);
    EXPECT_EQ(f->iff_mtu, 900u);
  }
}

// in_mfr is an alias of in_mlppp, so this suite has the same fixture under another name.
TEST_F(in_mfr, PacketsReachTheBundlesSendOperationUnframedAndWhole) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    iff_t *f = add(k.config, bundle(k.dev_kind, 1508), 0);
    // A PPP family starts with this bit set and would refuse output with ENETDOWN; for frame relay
    // the line changes nothing.
    f->iff_flags &= ~uint64_t{0x4};
    rnh_t *nh = nullptr, *again = nullptr;
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &again), 0);
    EXPECT_EQ(nh, again);
    rnh_t *none = nullptr;
    // A broadcast request succeeds without giving a next hop, so a caller has to look at the
    // pointer as well as the error.
    EXPECT_EQ(nhrequest(k.nhrequest, f, RNH_BCAST, 0, &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 1, &none), EINVAL);
    // The record is a function static that outlives each round and case, so it is emptied before
    // the packets are counted.
    pseudo::ml_sends().clear();
    // The 3000-byte datagram is twice the family's MTU of 1500, yet it must arrive as one frame:
    // the family leaves splitting to the bundle layer.
    bytes small = pseudo::datagram(ip(10, 2, 0, 1), 100), big = pseudo::datagram(ip(10, 2, 0, 1), 3000);
    ASSERT_EQ(nh->rnh_output(nh, packet(small), 2), 0);
    ASSERT_EQ(nh->rnh_output(nh, packet(big), 2), 0);
    ASSERT_EQ(k.config == in_mlppp_iffconfig ? in_mlppp_moutput(f, packet(small), nullptr)
                                             : in_mfr_moutput(f, packet(small), nullptr),
              0);
    // A reference, not a copy, so the last check of the round still sees any frame a refused
    // packet might have added.
    auto &frames = dev_of(f)->frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], small);
    EXPECT_EQ(frames[1], big);
    EXPECT_EQ(frames[2], small);
    // The bundle layer's output of the unit's kind took all three, with the
    // output flags in both words, multicast with 0 and 2.
    const std::vector<pseudo::ml_send> &sent = pseudo::ml_sends();
    ASSERT_EQ(sent.size(), 3u);
    for (const pseudo::ml_send &s : sent) EXPECT_EQ(s.kind, k.send_slot);
    EXPECT_EQ(std::make_pair(sent[0].flags, sent[0].flags2), std::make_pair(2, 2));
    EXPECT_EQ(std::make_pair(sent[2].flags, sent[2].flags2), std::make_pair(0, 2));
    // Down and blocked devices.
    f->iff_ifl->ifl_dev->ifd_flags = IFDF_TXBLOCKED;
    EXPECT_EQ(nh->rnh_output(nh, packet(small), 2), ENOBUFS);
    EXPECT_EQ(f->iff_ifl->ifl_dev->ifd_output_drops, 1u);
    // The blocked flag is cleared first, so that ENETDOWN below can come only from the family's
    // own down bit.
    f->iff_ifl->ifl_dev->ifd_flags = 0;
    f->iff_flags |= 0x4;
    EXPECT_EQ(k.config == in_mlppp_iffconfig ? in_mlppp_moutput(f, packet(small), nullptr)
                                             : in_mfr_moutput(f, packet(small), nullptr),
              ENETDOWN);
    EXPECT_EQ(frames.size(), 3u);
  }
}

// A bundle device that no bundle layer serves can frame nothing: the
// packet is dropped, counted and refused with ENXIO.
TEST_F(in_mlppp, ABundleWithoutItsLayersOutputRefusesThePacket) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    ifl_t *l = bundle(k.dev_kind, 1508);
    // Cleared before the family is added, so the family never sees a bundle layer on this device.
    l->ifl_dev->ifd_ml_dev = nullptr;
    iff_t *f = add(k.config, l, 0);
    f->iff_flags &= ~uint64_t{0x4};
    rnh_t *nh = nullptr;
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    pseudo::ml_sends().clear();
    EXPECT_EQ(nh->rnh_output(nh, packet(pseudo::datagram(ip(10, 2, 0, 1), 100)), 2), ENXIO);
    // The counter began at zero because device() clears the structure, so exactly one drop was
    // counted.
    EXPECT_EQ(l->ifl_dev->ifd_output_drops, 1u);
    // The device still has its ordinary output routine; no frame here means the packet did not
    // fall through to it unframed.
    EXPECT_TRUE(dev_of(f)->frames.empty());
    EXPECT_TRUE(pseudo::ml_sends().empty());
  }
}

// The family's own next hop, detached while the family held it (a
// daemon's next-hop delete), is freed once, when the family goes.
TEST_F(in_mlppp, AnOwnNextHopDetachedBeforeItsFamilyIsFreedOnce) {
  for (const bundle_kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    iff_t *f = add(k.config, bundle(k.dev_kind, 1508), 0);
    rnh_t *nh = nullptr;
    ASSERT_EQ(nhrequest(k.nhrequest, f, RNH_UNICAST, 0, &nh), 0);
    ASSERT_NE(nh, nullptr);
    ASSERT_EQ(nh->rnh_refcnt, 1u);
    rnh_detach(nh);
    // TearDown deletes every family still listed, so this one has to leave the list or it would be
    // deleted a second time.
    forget(f);
    // Starts non-null so that the null found afterwards proves the delete wrote it.
    iff_t *out = f;
    EXPECT_EQ(k.config(f->iff_ifl, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
    EXPECT_EQ(out, nullptr);
  }
}

// Runs one address through add, repeat, change, delete and repeated delete on both kinds. The same
// request object serves every step, since the address and destination in it identify the entry.
TEST_F(in_mfr, AddressesMakeOnlyTheDestinationAndChangesAreRefused) {
  using ifareq = pseudo::addr_req::fn_t;
  for (auto [config, ifareq_fn, kind] : {std::tuple{pseudo::iffconfig_fn(in_mlppp_iffconfig), ifareq(in_mlppp_ifarequest),
                                                    ML_KIND_PPP_BUNDLE},
                                         std::tuple{pseudo::iffconfig_fn(in_mfr_iffconfig), ifareq(in_mfr_ifarequest),
                                                    ML_KIND_FR_BUNDLE}}) {
    iff_t *f = add(config, bundle(static_cast<uint16_t>(kind), 1508), 0);
    pseudo::addr_req a;
    a.local = ip(10, 5, 0, 1);
    a.locallen = 32;
    a.dst = ip(10, 5, 0, 0);
    a.dstlen = 30;
    a.bcast = ip(10, 5, 0, 3);
    a.bcastlen = 32;
    a.plen = 30;
    ASSERT_EQ(a.call(ifareq_fn, f, IFOP_ADD), 0);
    // route_to() accepts only an exact prefix and length, so the route has to be the /30 itself
    // and not a wider one that covers it.
    rtentry_t *rt = route_to(ip(10, 5, 0, 0), 30);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->rt_nh->rnh_type, RNH_UNICAST);
    uint32_t bc = ip(10, 5, 0, 3);
    EXPECT_EQ(ip_rtfind(&bc, 0, f->iff_ifl->ifl_index, 0, 0, rtb_), nullptr) << "no broadcast on bundles";
    EXPECT_EQ(a.call(ifareq_fn, f, IFOP_ADD), EEXIST);
    EXPECT_EQ(a.call(ifareq_fn, f, IFOP_CHANGE), EOPNOTSUPP);
    ASSERT_EQ(a.call(ifareq_fn, f, IFOP_DELETE), 0);
    EXPECT_EQ(route_to(ip(10, 5, 0, 0), 30), nullptr);
    EXPECT_EQ(a.call(ifareq_fn, f, IFOP_DELETE), ENOENT);
  }
  // A fifth address pair on the frame-relay bundle.
  iff_t *f = add(in_mfr_iffconfig, bundle(ML_KIND_FR_BUNDLE, 1508), 0);
  pseudo::addr_req a;
  a.local = ip(10, 6, 0, 1);
  a.locallen = 32;
  // A non-zero length makes call() pass a fifth address pointer. The local address has not been
  // used before, so the refusal is not about a duplicate.
  a.len5 = 4;
  EXPECT_EQ(a.call(in_mfr_ifarequest, f, IFOP_ADD), EINVAL);
}

}  // namespace
