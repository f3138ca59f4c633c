// Ethernet units and the VLAN tree on a started interface layer: units of a
// "tst" device configured by ether_iflconfig through the unit requests a
// daemon sends; the tree checked against a std::map under random adds,
// deletes and changes; the request refusals, header lengths, the driver's
// VLAN channels, device changes and the assertions of a broken walk or tree.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "if_tst.h"
#include "kmem_hooks.h"
#include "idl/ifopt_llc2_idl.h"
#include "net/if_llc2.h"
#include "net/if_vlan.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"

namespace {

// Request flag that admits VLAN id 4095, which is refused without it.
constexpr uint32_t kVlanWide = 0x20000;

// A unit's link address carrying VLAN fields.
struct vlan_addr {
  uint8_t b[ETHER_VLAN_ADDR_MINLEN] = {};
  // Lays the fields out at the offsets that ether_vlan_spec_of reads. The tag count is the second
  // argument but the last field, and `inner` defaults to the value that means no inner VLAN.
  vlan_addr(uint16_t vid, uint16_t ntags, uint16_t inner = ETHER_VLAN_NOINNER, uint16_t native = 0,
            uint16_t tpid = 0x8100, uint16_t tpid2 = 0x8100) {
    b[0] = sizeof b;
    b[1] = 18;
    // Stores big-endian whatever the host's order: id 300 becomes 0x01, 0x2c.
    auto put = [this](int off, uint16_t v) {
      b[ETHER_VLAN_SPEC_OFF + off] = static_cast<uint8_t>(v >> 8);
      b[ETHER_VLAN_SPEC_OFF + off + 1] = static_cast<uint8_t>(v);
    };
    put(0, vid);
    put(2, inner);
    put(6, native);
    put(10, tpid);
    put(12, tpid2);
    put(14, ntags);
  }
  // Points into this object, which must therefore outlive the request that carries the address.
  struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b); }
  // Uses the code's own parsing and key functions, so the model and the tree agree on what a
  // duplicate is. The tag count is not part of the key: one tag, and two tags with inner 4095,
  // give the same key for the same outer id.
  uint32_t key() const {
    vlan_spec s;
    EXPECT_TRUE(ether_vlan_spec_of(reinterpret_cast<const struct sockaddr *>(b), &s));
    return ether_vlan_key(&s);
  }
};

// What a driver's VLAN operation was asked.
struct drv_call {
  int op;
  uint32_t key;
  ifl_t *ifl;
};
// Filled by drv_op in call order. Tests clear it before a step whose calls they count.
std::vector<drv_call> drv_calls;
int drv_result;
// Stands in for a driver. An add gets a channel made from the low 12 bits of the key, 0x1012c for
// VLAN 300, but only if none is set yet, so a channel supplied by replication survives. With
// drv_result non-zero the call is recorded, refused and leaves the channel alone.
int drv_op(ifl_t *ifl, int op, int, void *arg) {
  auto *a = static_cast<struct ether_vlan_arg *>(arg);
  drv_calls.push_back({op, a->va_key, ifl});
  if (drv_result == 0 && op == ETHER_DRV_VLAN_ADD && *a->va_chan == 0) *a->va_chan = 0x10000 | (a->va_key & 0xfff);
  return drv_result;
}

struct thread td;  // configuration runs on a normal thread

// The unit changes reported, by unit.
std::vector<std::pair<ifl_t *, uint32_t>> ifl_changes;
}  // namespace
extern "C" void __real_ifl_change(ifl_t *ifl, uint32_t bits);
// Records the change and passes it on, so the interface layer behaves as it would unwrapped.
extern "C" void __wrap_ifl_change(ifl_t *ifl, uint32_t bits) {
  ifl_changes.emplace_back(ifl, bits);
  __real_ifl_change(ifl, bits);
}
namespace {

class vlan : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    // Set for each test, since the per-CPU data is global and requests run as its current thread.
    __pcpu.pc_curthread = &td;
    // The PIC of the test devices supports stacked tags and native VLANs.
    // The store keeps the caller's bytes.
    static uint8_t attr[48];
    attr[44] = 0x90;
    ASSERT_EQ(attrib_pic_store(0, ATTRIB_PIC_ETHER, sizeof attr, attr), 0);
    drv_calls.clear();
    drv_result = 0;
    kmem::log().clear();
    // Baseline for rnodes(), taken before the test makes any unit.
    rnodes_ = kmem::blocks(M_RNODE);
  }
  void TearDown() override {
    // Devices go first, while the attributes of their PIC are still stored.
    for (ifd_t *d : devs_) tst::remove_device(d);
    (void)attrib_pic_delete(0, ATTRIB_PIC_ETHER);
  }
  ifd_t *device(const std::string &name) {
    ifd_t *d = tst::add_device(name);
    d->ifd_ops.iflconfig = ether_iflconfig;
    d->ifd_mtu = 1514;
    devs_.push_back(d);
    return d;
  }
  // Sends an add through the unit request path. A null address asks for an untagged unit, and the
  // result is the request's error number.
  static int add(ifd_t *d, uint32_t unit, vlan_addr *a, ifl_t **out = nullptr, uint32_t flags = 0,
                 uint32_t index = 0) {
    tst::unit_request r(d->ifd_name, unit, index);
    r.req.ilr_addr = a != nullptr ? a->sa() : nullptr;
    r.req.ilr_status = flags;
    return r.run(IFOP_ADD, out);
  }
  // The unit must exist, because its index is read straight from the lookup. The same holds for
  // remove().
  static int change(ifd_t *d, uint32_t unit, vlan_addr *a, uint32_t flags = 0) {
    tst::unit_request r(d->ifd_name, unit, ifl_find(d, unit)->ifl_index);
    r.req.ilr_addr = a != nullptr ? a->sa() : nullptr;
    r.req.ilr_status = flags;
    return r.run(IFOP_CHANGE);
  }
  static int remove(ifd_t *d, uint32_t unit) {
    tst::unit_request r(d->ifd_name, unit, ifl_find(d, unit)->ifl_index);
    return r.run(IFOP_DELETE);
  }
  // M_RNODE blocks gained since SetUp. A tagged unit accounts for two, its tree node and its
  // address record.
  int64_t rnodes() const { return kmem::blocks(M_RNODE) - rnodes_; }
  std::vector<ifd_t *> devs_;
  int64_t rnodes_ = 0;
};

// Every (key, unit) the walk reaches.
int collect(ifd_t *, struct vlan_node *n, uint16_t, void *b, int one) {
  EXPECT_EQ(one, 1);
  static_cast<std::multimap<uint32_t, ifl_t *> *>(b)->emplace(n->vn_vid, n->vn_ifl);
  return 0;
}
std::multimap<uint32_t, ifl_t *> walk(ifd_t *d) {
  std::multimap<uint32_t, ifl_t *> seen;
  EXPECT_EQ(ether_vlan_resync(d, 0, &seen, collect), 0);
  // The walk stack is a global, and a walk that left entries on it would make the next one panic.
  EXPECT_EQ(vn_top, 0);
  return seen;
}

// Bit indexes fall along every downward link, and a search that ends at a
// node ends there for the node's own key.
void check_shape(const vlan_node *root) {
  // A lone root has VLAN_BIT_NONE and no downward links to check.
  if (root == nullptr || root->vn_bit == VLAN_BIT_NONE) return;
  std::vector<const vlan_node *> todo = {root};
  while (!todo.empty()) {
    const vlan_node *n = todo.back();
    todo.pop_back();
    ASSERT_LT(n->vn_bit, 32);
    for (const vlan_node *c : {n->vn_left, n->vn_right}) {
      ASSERT_NE(c, nullptr);
      // Only a link to a lower bit leads down. Any other link ends a search and is not followed,
      // which also guarantees that this loop terminates.
      if (c->vn_bit < n->vn_bit) todo.push_back(c);
    }
  }
}

// The two maps are the model. Each step predicts the result from them, sends the request, and
// updates them only if the request was to succeed.
TEST_F(vlan, TreeAgreesWithAMapUnderRandomChanges) {
  ifd_t *d = device("tstvmodel");
  // A fixed seed, so a failing step number can be reproduced.
  std::mt19937 rng(4094);
  std::map<uint32_t, uint32_t> by_key;   // key -> unit
  std::map<uint32_t, vlan_addr> by_unit;  // unit -> its VLAN
  auto random_vlan = [&rng]() {
    // A small id range makes keys collide often.
    const bool narrow = rng() % 2 == 0;
    const uint16_t vid = static_cast<uint16_t>(1 + rng() % (narrow ? 40 : 4094));
    const uint16_t tags = static_cast<uint16_t>(1 + rng() % 2);
    // A quarter of the two-tag VLANs get no inner id. They share a key with the one-tag VLAN of
    // the same outer id, so collisions across tag counts are covered as well.
    const uint16_t inner = tags == 2 && rng() % 4 != 0 ? static_cast<uint16_t>(1 + rng() % (narrow ? 8 : 4095))
                                                     : ETHER_VLAN_NOINNER;
    return vlan_addr(vid, tags, inner);
  };
  for (int step = 0; step < 3000; step++) {
    // Values 0 to 4 add, 5 to 7 remove, and 8 and 9 change a unit. With no units left every step
    // adds.
    const unsigned what = rng() % 10;
    if (what < 5 || by_unit.empty()) {
      const uint32_t unit = 1 + rng() % 400;
      // A unit number already in use would test another refusal than the one about keys, so the
      // step is skipped.
      if (by_unit.count(unit)) continue;
      vlan_addr a = random_vlan();
      const int want = by_key.count(a.key()) ? EADDRINUSE : 0;
      ASSERT_EQ(add(d, unit, &a), want) << "step " << step;
      if (want == 0) {
        by_key[a.key()] = unit;
        by_unit.emplace(unit, a);
      }
    } else {
      auto it = by_unit.begin();
      // Picks a random existing unit, so removals and changes always have a target.
      std::advance(it, rng() % by_unit.size());
      const uint32_t unit = it->first;
      if (what < 8) {
        ASSERT_EQ(remove(d, unit), 0) << "step " << step;
        // The key is read from the entry, so the entry itself has to be erased second.
        by_key.erase(it->second.key());
        by_unit.erase(it);
      } else {
        vlan_addr a = random_vlan();
        auto held = by_key.find(a.key());
        // A unit may change to the key it already holds. Only a key held by another unit is
        // refused.
        const int want = held != by_key.end() && held->second != unit ? EADDRINUSE : 0;
        ASSERT_EQ(change(d, unit, &a), want) << "step " << step;
        if (want == 0) {
          // The old key goes before the new one is entered. If both are equal, the other order
          // would erase the entry just made.
          by_key.erase(it->second.key());
          by_key[a.key()] = unit;
          it->second = a;
        }
      }
    }
    check_shape(d->ifd_vlan_tree);
    // The shape is checked after each request, but the full comparison and the random probes run
    // only on every 50th step to limit the cost.
    if (step % 50 != 0) continue;
    std::multimap<uint32_t, ifl_t *> expect;
    for (const auto &[key, unit] : by_key) {
      ifl_t *ifl = ifl_find(d, unit);
      ASSERT_NE(ifl, nullptr);
      expect.emplace(key, ifl);
      vlan_node *n = ether_vlan_lookup(d, key);
      ASSERT_NE(n, nullptr) << std::hex << key;
      // The node must belong to the right unit, not merely exist: a change that left the old owner
      // in place would pass a plain lookup.
      EXPECT_EQ(n->vn_ifl, ifl);
      EXPECT_EQ(ifl->ifl_stats, n->vn_stats) << "the node is the unit's statistics block";
      // Offset 15 is the low byte of the big-endian tag count.
      EXPECT_EQ(ether_ifl_vlan_tags(ifl), by_unit.at(unit).b[ETHER_VLAN_SPEC_OFF + 15]);
    }
    EXPECT_EQ(walk(d), expect) << "step " << step;
    for (int probe = 0; probe < 20; probe++) {
      // The outer id sits in the low 12 bits and the inner id from bit 16. A key the model lacks
      // must give null, not some other node where the search happened to end.
      const uint32_t key = static_cast<uint32_t>(rng() % 4096) | static_cast<uint32_t>(rng() % 4096) << 16;
      if (!by_key.count(key)) EXPECT_EQ(ether_vlan_lookup(d, key), nullptr) << std::hex << key;
    }
  }
  // Emptying the tree from a random shape shows that removals leave nothing behind.
  for (const auto &[unit, a] : by_unit) ASSERT_EQ(remove(d, unit), 0);
  EXPECT_EQ(d->ifd_vlan_tree, nullptr);
  EXPECT_EQ(rnodes(), 0) << "every node and address record released";
}

// Table of accepted and refused VLANs, then the same device on a PIC with fewer abilities.
TEST_F(vlan, UnitRequestsRefuseWhatTheDeviceCannotCarry) {
  ifd_t *d = device("tstvedge");
  struct {
    const char *what;
    vlan_addr a;
    uint32_t flags;
    int err;
  } cases[] = {
      {"VLAN 4094", vlan_addr(4094, 1), 0, 0},
      {"VLAN 4095", vlan_addr(4095, 1), 0, EINVAL},
      {"VLAN 4095 with the wide-id flag", vlan_addr(4095, 1), kVlanWide, 0},
      {"three tags", vlan_addr(20, 3), 0, EINVAL},
      {"inner VLAN 4096", vlan_addr(21, 2, 4096), 0, EINVAL},
      {"inner VLAN 0xffff on one tag", vlan_addr(22, 1, 0xffff), 0, EINVAL},
      {"inner VLAN 4095 on two tags", vlan_addr(23, 2, 4095), 0, 0},
      {"native VLAN", vlan_addr(24, 1, ETHER_VLAN_NOINNER, 7), 0, 0},
  };
  uint32_t unit = 1;
  // Each case takes its own unit number, refused ones included, so a result never depends on the
  // case before it. Units 1, 3, 7 and 8 are the ones that remain.
  for (auto &c : cases) EXPECT_EQ(add(d, unit++, &c.a, nullptr, c.flags), c.err) << c.what;

  // A PIC without stacked tags or native VLANs refuses both with 45.
  static uint8_t plain[48];
  // The zero-filled attributes replace those from SetUp, which had set byte 44 to 0x90. The units
  // already made stay as they are.
  ASSERT_EQ(attrib_pic_delete(0, ATTRIB_PIC_ETHER), 0);
  ASSERT_EQ(attrib_pic_store(0, ATTRIB_PIC_ETHER, sizeof plain, plain), 0);
  vlan_addr two(30, 2, 31), native(32, 1, ETHER_VLAN_NOINNER, 5);
  EXPECT_EQ(add(d, 40, &two), EOPNOTSUPP);
  EXPECT_EQ(add(d, 41, &native), EOPNOTSUPP);
  std::vector<std::string> lines;
  // The message is looked for anywhere in the log, so other lines around it do not matter.
  for (const auto &[pri, line] : kmem::log()) lines.push_back(line);
  const std::string name = d->ifd_name;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ether_iflconfig:" + name +
                          " (porttype 0) does not support vlan-tags outer <vlan-id> inner <vlan-id> option\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ether_iflconfig:" + name + " (porttype 0) does not support native-vlan-id option\n"),
            lines.end());

  vlan_addr dup(4094, 1);
  // VLAN 4094 belongs to unit 1 since the first row of the table.
  EXPECT_EQ(add(d, 50, &dup), EADDRINUSE) << "a key another unit holds";
  // Counts the accepted units only, so a refusal that kept a node or an address record would show
  // here.
  EXPECT_EQ(rnodes(), 2 * 4) << "four units, each a node and an address record";
}

TEST_F(vlan, UntaggedUnitsOneUnitZeroOnly) {
  ifd_t *d = device("tstvflat");
  // Has to come before unit 0 exists: with an untagged unit present, a second one is answered with
  // EEXIST, as checked below.
  EXPECT_EQ(add(d, 5, nullptr), EINVAL) << "unit 5 as the first untagged unit";
  ifl_t *u = nullptr;
  ASSERT_EQ(add(d, 0, nullptr, &u), 0);
  EXPECT_EQ(u->ifl_link_type, 3);
  EXPECT_EQ(u->ifl_encap, 14);
  EXPECT_EQ(u->ifl_mtu, 1514u);
  EXPECT_NE(u->ifl_stats, nullptr);
  EXPECT_EQ(d->ifd_l2hdr_len, ETHER_HDR_LEN);
  EXPECT_EQ(add(d, 1, nullptr), EEXIST) << "a second untagged unit";
  EXPECT_EQ(ether_ifl_vlan(u), nullptr);

  // Management ports take any unit number: call the operation directly on
  // a device named like one.
  ifd_t *m = device("tstvme");
  for (const char *name : {"me0", "bme1"}) {
    char saved[IFD_NAMELEN];
    // The name is changed in place on a registered device. It is put back after each round, so
    // TearDown finds the device under the name it was added with.
    memcpy(saved, m->ifd_name, sizeof saved);
    strcpy(m->ifd_name, name);
    tst::unit_request r("", 5, 0);
    ifl_t *out = nullptr;
    // The operation is called directly, so the empty device name in the request is never looked
    // up.
    EXPECT_EQ(ether_iflconfig(m, nullptr, IFOP_ADD, &r.req, &out), 0) << name;
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ether_iflconfig(m, out, IFOP_DELETE, &r.req, &out), 0);
    memcpy(m->ifd_name, saved, sizeof saved);
  }
}

TEST_F(vlan, AnUntaggedUnitThatCannotAttachIsReleased) {
  ifd_t *d = device("tstvattach");
  ifd_t *other = device("tstvother");
  ifl_t *taken = nullptr;
  ASSERT_EQ(add(other, 0, nullptr, &taken), 0);
  // Taken after the other device's unit exists, so the counts include it and must come back
  // unchanged.
  const int64_t units = kmem::blocks(M_IFLOGICAL), stats = kmem::blocks(M_IFSTAT);
  // An index that is in use lets the request get as far as attaching the unit and fail there,
  // after memory may have been taken.
  tst::unit_request r("", 0, taken->ifl_index);  // an index in use
  ifl_t *out = nullptr;
  EXPECT_EQ(ether_iflconfig(d, nullptr, IFOP_ADD, &r.req, &out), EEXIST);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
  EXPECT_EQ(kmem::blocks(M_IFSTAT), stats);
  vlan_addr a(9, 1);
  // The same failure with a VLAN address, where a tree node and an address record must be released
  // too.
  r.req.ilr_addr = a.sa();
  EXPECT_EQ(ether_iflconfig(d, nullptr, IFOP_ADD, &r.req, &out), EEXIST);
  EXPECT_EQ(kmem::blocks(M_IFLOGICAL), units);
  EXPECT_EQ(rnodes(), 0);
}

TEST_F(vlan, HeaderLengthFollowsTheLastTaggedUnit) {
  ifd_t *d = device("tstvhdr");
  vlan_addr one(10, 1), two(11, 2, 12), ctl(13, 1), three(14, 1);
  ASSERT_EQ(add(d, 1, &one), 0);
  // 14 bytes of Ethernet header plus 4 for one tag. Two tags below make it 22.
  EXPECT_EQ(d->ifd_l2hdr_len, 18);
  ASSERT_EQ(add(d, 2, &two), 0);
  EXPECT_EQ(d->ifd_l2hdr_len, 22);
  // An ordinary one-tag unit would bring the length back to 18.
  ASSERT_EQ(add(d, ETHER_CONTROL_UNIT, &ctl), 0);
  EXPECT_EQ(d->ifd_l2hdr_len, 22) << "the control unit leaves it";
  d->ifd_status |= 0x800;  // stacked-tag mode
  // One tag, but counted as two: 14 + 2 * 4 = 22. Without the mode this last unit would set 18.
  ASSERT_EQ(add(d, 3, &three), 0);
  EXPECT_EQ(d->ifd_l2hdr_len, 22) << "stacked-tag mode counts two tags";
  d->ifd_status &= ~0x800u;
  const struct ether_vlan_rec *r = ether_ifl_vlan(ifl_find(d, 2));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->evr_ntags, 2);
  EXPECT_EQ(r->evr_vid, 11);
  EXPECT_EQ(r->evr_vid2, 12);
  EXPECT_EQ(ifl_find(d, 2)->ifl_link_type, 13);
}

// Takes a two-node tree down to one and then to none.
TEST_F(vlan, RemovalsKeepTheSurvivorFindable) {
  ifd_t *d = device("tstvrm");
  vlan_addr a(100, 1), b(200, 1);
  ASSERT_EQ(add(d, 1, &a), 0);
  ASSERT_EQ(add(d, 2, &b), 0);
  ASSERT_EQ(remove(d, 1), 0);
  ASSERT_NE(d->ifd_vlan_tree, nullptr);
  // The survivor is now the root and tests no bit, which is how a tree of one node is marked. It
  // must still be found by its own key.
  EXPECT_EQ(d->ifd_vlan_tree->vn_bit, VLAN_BIT_NONE);
  EXPECT_EQ(d->ifd_vlan_tree->vn_ifl, ifl_find(d, 2));
  EXPECT_EQ(ether_vlan_lookup(d, b.key()), d->ifd_vlan_tree);
  ASSERT_EQ(remove(d, 2), 0);
  EXPECT_EQ(d->ifd_vlan_tree, nullptr);
}

TEST_F(vlan, ChangesOfTheVlan) {
  ifd_t *d = device("tstvchg");
  vlan_addr a(100, 1), b(101, 1);
  ASSERT_EQ(add(d, 1, &a), 0);
  ifl_t *u = ifl_find(d, 1);
  tst::add_family(u, 2);
  // The refusal must leave the tree untouched: the old key still finds the unit and the new one
  // finds nothing.
  EXPECT_EQ(change(d, 1, &b), EINVAL) << "a unit with families keeps its VLAN";
  EXPECT_EQ(ether_vlan_lookup(d, a.key())->vn_ifl, u);
  EXPECT_EQ(ether_vlan_lookup(d, b.key()), nullptr);
  tst::family_request f(d->ifd_name, 1, 2);
  // With the family gone the very same change is accepted, which shows that the family was the
  // obstacle.
  ASSERT_EQ(f.run(IFOP_DELETE), 0);
  ASSERT_EQ(change(d, 1, &b), 0);
  EXPECT_EQ(ether_vlan_lookup(d, a.key()), nullptr);
  EXPECT_EQ(ether_vlan_lookup(d, b.key())->vn_ifl, u);

  // One tag to two with inner 4095: the same key, the node updated in place.
  vlan_node *node = ether_vlan_lookup(d, b.key());
  vlan_addr stacked(101, 2, ETHER_VLAN_NOINNER);
  ASSERT_EQ(stacked.key(), b.key());
  ASSERT_EQ(change(d, 1, &stacked), 0);
  // The same pointer, so the node was kept. Replacing it would have moved the unit's statistics,
  // which live in it.
  EXPECT_EQ(ether_vlan_lookup(d, b.key()), node);
  EXPECT_EQ(ether_ifl_vlan_tags(u), 2);
  EXPECT_EQ(u->ifl_stats, node->vn_stats);
  EXPECT_EQ(rnodes(), 2) << "one node and one address record";
}

TEST_F(vlan, DriverChannels) {
  ifd_t *d = device("tstvdrv");
  // Lives on this test's stack, so the device's pointer to it has to be cleared before TearDown
  // removes the device.
  const struct ether_drv_vectors drv = {drv_op, 0};
  d->ifd_ether_drv = &drv;
  vlan_addr a(300, 1), b(301, 1);
  ASSERT_EQ(add(d, 1, &a), 0);
  ifl_t *u = ifl_find(d, 1);
  ASSERT_EQ(drv_calls.size(), 1u);
  EXPECT_EQ(drv_calls[0].op, ETHER_DRV_VLAN_ADD);
  EXPECT_EQ(drv_calls[0].key, a.key());
  EXPECT_EQ(drv_calls[0].ifl, u);
  EXPECT_TRUE(u->ifl_status & 0x4000) << "the driver holds the VLAN";
  // The driver's channel was 0x1012c, and the lookup gives its low 16 bits, 0x012c or 300.
  EXPECT_EQ(ether_vid_find(d, a.sa()), 300 & 0xfff);
  // 0xFFFF means that the tree does not hold the VLAN. An empty tree would panic instead, as the
  // death test shows.
  EXPECT_EQ(ether_vid_find(d, b.sa()), 0xFFFF);

  // A driver refusal must undo the whole add and hand back the driver's error: no unit, no tree
  // node.
  drv_result = ENOSPC;
  EXPECT_EQ(add(d, 2, &b), ENOSPC);
  EXPECT_EQ(ifl_find(d, 2), nullptr);
  EXPECT_EQ(ether_vlan_lookup(d, b.key()), nullptr);
  drv_result = 0;
  // Drops the record of the refused add, so the delete is the only call counted.
  drv_calls.clear();
  ASSERT_EQ(remove(d, 1), 0);
  ASSERT_EQ(drv_calls.size(), 1u);
  EXPECT_EQ(drv_calls[0].op, ETHER_DRV_VLAN_DELETE);

  // A backup engine needs the channel from replication when the driver
  // asks for it.
  const struct ether_drv_vectors replicated = {drv_op, ETHER_DRV_REPLICATED_CHANS};
  d->ifd_ether_drv = &replicated;
  {
    // The enclosing block limits the backup role to this case. It ends before the device is
    // touched again.
    tst::backup_scope backup;
    kmem::log().clear();
    // No message bracket is open here, so there is no replicated channel to take and the add is
    // refused.
    tst::unit_request r("", 4, 0);
    r.req.ilr_addr = a.sa();
    ifl_t *out = nullptr;
    EXPECT_EQ(ether_iflconfig(d, nullptr, IFOP_ADD, &r.req, &out), EINVAL);
    bool logged = false;
    for (const auto &[pri, line] : kmem::log())
      logged |= line == std::string("ether_vid_add: VLAN add failed on ") + d->ifd_name + ".4, no replication info..";
    EXPECT_TRUE(logged);
  }
  // Must precede the return, since both driver tables are locals.
  d->ifd_ether_drv = nullptr;
}

TEST_F(vlan, DeviceChangesReachEveryUnit) {
  ifd_t *d = device("tstvmtu");
  // 12-bit outer and inner ids: keys over bits 0-11 and 16-27, a deep tree
  // that still fits the walk stack.
  std::mt19937 rng(12);
  std::set<uint32_t> keys;
  uint32_t unit = 1;
  while (unit <= 600) {
    vlan_addr a(static_cast<uint16_t>(1 + rng() % 4094), 2, static_cast<uint16_t>(1 + rng() % 4095));
    // A repeated key is drawn again without using up a unit number, so the units are exactly 1 to
    // 600.
    if (!keys.insert(a.key()).second) continue;
    ASSERT_EQ(add(d, unit++, &a), 0);
  }
  // Changes the device only. The units hold their own MTU until a change is propagated.
  d->ifd_mtu = 9000;
  ether_ifchange(d, 0x1);
  EXPECT_EQ(ifl_find(d, 1)->ifl_mtu, 1514u) << "only changes with bits 1-3 propagate";
  ether_ifchange(d, 0x2);
  EXPECT_EQ(vn_top, 0);
  size_t updated = 0;
  for (uint32_t u = 1; u < unit; u++) updated += ifl_find(d, u)->ifl_mtu == 9000;
  EXPECT_EQ(updated, 600u);
  EXPECT_EQ(walk(d).size(), 600u);

  // A resync stops at the first non-zero answer.
  int calls = 0;
  // Counts its calls through the opaque argument and answers 7 on the third. It captures nothing,
  // so it converts to the plain function pointer the walk takes.
  auto stop_third = [](ifd_t *, vlan_node *, uint16_t, void *b, int) { return ++*static_cast<int *>(b) == 3 ? 7 : 0; };
  EXPECT_EQ(ether_vlan_resync(d, 0, &calls, stop_third), 7);
  EXPECT_EQ(calls, 3);
  // Stopping early has to empty the walk stack as well, or the next walk would panic.
  EXPECT_EQ(vn_top, 0);
}

using vlan_death = vlan;

// EXPECT_DEATH runs its statement in a child process. The panics therefore leave this process, its
// device and its unit as they were, and the cases can follow each other.
TEST_F(vlan_death, BrokenWalksAndTreesPanic) {
  ifd_t *d = device("tstvdeath");
  vlan_addr a(5, 1), b(6, 1);
  EXPECT_DEATH(ether_vid_find(d, a.sa()), "Assertion root != NULL failed!");
  ASSERT_EQ(add(d, 1, &a), 0);
  ifl_t *u = ifl_find(d, 1);
  // Unit 1 holds VLAN 5. The tree has no other node, so the search for VLAN 6 ends at it and the
  // keys differ.
  EXPECT_DEATH(ether_vid_delete(u, b.sa()), "Assertion vn->vn_vid == vid && vn->vn_ifl == ifl failed!");
  // Imitates an entry left by an earlier walk. It is set in the parent, which the child inherits,
  // and must be reset for the cases below.
  vn_top = 1;
  EXPECT_DEATH(ether_ifchange(d, 2), "Assertion vn_top == 0 failed!");
  vn_top = 0;

  // A hand-made chain deeper than the walk stack.
  ifd_t deep{};
  // Node i tests bit 31 - i, from 31 down to 0. Its left link goes to the next node and its right
  // link back to itself, which does not lead down. The walk thus has 32 levels to descend, more
  // than the 31 the assertion allows.
  std::vector<vlan_node> chain(33);
  for (int i = 0; i < 32; i++) {
    chain[i].vn_bit = static_cast<uint8_t>(31 - i);
    chain[i].vn_left = &chain[i + 1];
    chain[i].vn_right = &chain[i];
  }
  chain[32].vn_bit = VLAN_BIT_NONE;
  // This device is not registered anywhere. It only lends the walk its tree.
  deep.ifd_vlan_tree = &chain[0];
  EXPECT_DEATH(ether_ifchange(&deep, 2), "Assertion vn_top < 31 failed!");

  // The first delete empties the tree and the second finds no root. Both happen in the child, so
  // the unit is still whole for TearDown.
  EXPECT_DEATH(
      {
        ether_vid_delete(u, a.sa());
        ether_vid_delete(u, a.sa());
      },
      "Assertion root != NULL failed!");

  tst::backup_scope backup;
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  // The index objects are present and marked valid, so the message type, a device instead of a
  // unit, is the only condition that fails.
  tst::bracket br(RTCB_TYPE_IFD, IFOP_ADD);
  br.cb.rtcb_addi = addi;
  br.cb.rtcb_addi_valid = 1;
  vlan_node n{};
  EXPECT_DEATH(ether_set_vlan_chan_from_info(&n, nullptr), "Assertion addi && current_rtcb->rtcb_type == 6 failed!");
}

// The counterpart of the refusal in DriverChannels: here the open message supplies the channel.
TEST_F(vlan, BackupTakesTheChannelFromTheRequest) {
  ifd_t *d = device("tstvrep");
  const struct ether_drv_vectors replicated = {drv_op, ETHER_DRV_REPLICATED_CHANS};
  d->ifd_ether_drv = &replicated;
  tst::backup_scope backup;
  struct if_idx_obj addi[IFL_ADDI_OBJS] = {};
  // The entry names its type and slot, and 77 is the channel. For VLAN 8 drv_op would have made a
  // channel ending in 8, so the two cannot be confused.
  addi[IFL_ADDI_VLAN_CHAN] = {RTCB_TYPE_IFL, IFL_ADDI_VLAN_CHAN, 77};
  tst::bracket br(RTCB_TYPE_IFL, IFOP_ADD);
  br.cb.rtcb_addi = addi;
  br.cb.rtcb_addi_valid = 1;
  vlan_addr a(8, 1);
  tst::unit_request r("", 1, 0);
  r.req.ilr_addr = a.sa();
  ifl_t *out = nullptr;
  ASSERT_EQ(ether_iflconfig(d, nullptr, IFOP_ADD, &r.req, &out), 0);
  EXPECT_EQ(ether_vid_find(d, a.sa()), 77) << "the master's channel, not the driver's";
  EXPECT_FALSE(out->ifl_status & 0x4000) << "only a master marks the unit";
  // Cleared while the table still exists, since TearDown runs after this function's locals are
  // gone.
  d->ifd_ether_drv = nullptr;
}

// LLC2 options of a unit change: from the message's option record when it
// holds one, else from the request's TLVs; a difference is the unit's
// change bit 0x10, a bad TLV refuses the change.
int32_t llc2_units;
// The same counter for every device, which is enough because a single LLC2 unit is made.
int32_t *llc2_count(ifd_t *, int) { return &llc2_units; }

TEST_F(vlan, LlcOptionsOfAChangeComeFromTheOptionRecordOrTheTlvs) {
  struct if_pfe_ether_apis apis = {};
  apis.ifd_llc2_count = llc2_count;
  // The call returns the table in force before. It is put back at the end, because `apis` is a
  // local.
  const struct if_pfe_ether_apis *before = if_pfe_drv_ether_set_apis(&apis);
  ifd_t *d = device("tstvllc");
  d->ifd_media.ifm_class = 3;
  constexpr uint32_t kLlc2 = 0x1000000;
  vlan_addr a(100, 1);
  ifl_t *l = nullptr;
  ASSERT_EQ(add(d, 1, &a, &l, kLlc2), 0);
  ASSERT_TRUE(is_llc2_ifl(l));
  // Static storage starts zeroed, so the two records differ in groups[9].o8 alone.
  static struct if_llc2_options mine, other;
  mine.groups[2].macs[1].first[0] = 0x22;
  other = mine;
  other.groups[9].o8 = 1;
  // Gives the unit the options that every row is compared against.
  ASSERT_EQ(if_llc2_ifl_options_update(d, l, &mine), 0);

  using bytes = std::vector<uint8_t>;
  // Builds type 145 in byte 0, the length little-endian in bytes 2 and 3, and the options from
  // byte 4. The length is passed separately so that it can be wrong while the buffer keeps its
  // full size.
  auto tlv = [](const struct if_llc2_options *o, uint16_t len) {
    bytes b(4 + LLC2_OPTIONS_LEN, 0);
    b[0] = 145;
    b[2] = static_cast<uint8_t>(len);
    b[3] = static_cast<uint8_t>(len >> 8);
    memcpy(b.data() + 4, o, LLC2_OPTIONS_LEN);
    return b;
  };
  const bytes none;
  // A null `record` sends no message items and empty `tlvs` sends no TLV buffer. In the third row
  // the two disagree, and no change reported means the record won.
  struct row {
    const char *what;
    uint32_t flags;
    const struct if_llc2_options *record;
    bytes tlvs;
    int result;
    bool changed;
  } rows[] = {
      {"the same record", kLlc2, &mine, none, 0, false},
      {"another record", kLlc2, &other, none, 0, true},
      {"the record before the TLVs", kLlc2, &mine, tlv(&other, LLC2_OPTIONS_TLV_LEN), 0, false},
      {"TLVs alone", kLlc2, nullptr, tlv(&other, LLC2_OPTIONS_TLV_LEN), 0, true},
      {"TLVs of the same options", kLlc2, nullptr, tlv(&mine, LLC2_OPTIONS_TLV_LEN), 0, false},
      {"a TLV of the wrong length", kLlc2, nullptr, tlv(&other, LLC2_OPTIONS_TLV_LEN - 4), EINVAL, false},
      {"neither", kLlc2, nullptr, none, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tst::unit_request q(d->ifd_name, 1, l->ifl_index);
    q.req.ilr_addr = a.sa();
    q.req.ilr_status = r.flags;
    struct rts_msg_info other_item = {}, item = {};
    // An item of another type comes first, so the option record must be searched for by type and
    // not taken from the front.
    other_item.type = 20;
    item.type = 145 | 0x1000000;  // flags ride in the high byte
    item.u.if_llc2_options = const_cast<struct if_llc2_options *>(r.record);
    struct rts_msg_info *items[] = {&other_item, &item};
    if (r.record != nullptr) {
      q.msg.hdr.info = items;
      q.msg.hdr.info_count = 2;
    }
    // A mutable copy, because the buffer descriptor holds a plain pointer. It has to live until
    // the request has run.
    bytes tlvs = r.tlvs;
    struct ifd_devinfo_buf info = {tlvs.data(), static_cast<uint16_t>(tlvs.size()), IFINFO_TLVS};
    if (!tlvs.empty()) q.req.ilr_info = &info;
    // Only changes reported by this row's request may count.
    ifl_changes.clear();
    EXPECT_EQ(q.run(IFOP_CHANGE), r.result);
    bool changed = false;
    // Looks for bit 0x10 on this unit. Other bits and other units are ignored.
    for (const auto &[u, bits] : ifl_changes) changed |= u == l && (bits & 0x10);
    EXPECT_EQ(changed, r.changed);
  }
  // No row stored its options, which is also why the rows do not depend on their order.
  EXPECT_EQ(memcmp(if_get_llc2_options(l), &mine, LLC2_OPTIONS_LEN), 0) << "comparing changes no options";
  tst::unit_request del(d->ifd_name, 1, l->ifl_index);
  del.req.ilr_status = kLlc2;
  ASSERT_EQ(del.run(IFOP_DELETE), 0);
  EXPECT_EQ(llc2_units, 0) << "the delete of an LLC2 unit uncounts it";
  (void)if_pfe_drv_ether_set_apis(before);
}

}  // namespace
