// The 802 address filter lists: a random run against a plain prefix-set
// model (entries, walk order, covering, counts and summary bits), the
// cases of adding and removing one key, and the broken invariants.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "net/if_802filter.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

using mac = std::array<uint8_t, 6>;

// The first byte is even, so the group bit is clear and i802_filter_init accepts this as a device
// address. The same call with a first byte of 0x01 gives EINVAL.
constexpr mac kDevice = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr mac kSlow = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};

// Prefix bit i of an address in the receive filters' order: the group bit,
// the first byte's other bits from the top, then every further byte from
// its top bit.
int prefix_bit(const mac &m, unsigned i) {
  // Byte 0 is read out of its natural order, so bit 0 of the string is the group bit. A first byte
  // of 0x02 gives "00000001" and one of 0x01 gives "10000000", which sorts all individual
  // addresses before the group addresses.
  if (i == 0) return m[0] & 1;
  if (i < 8) return (m[0] >> (8 - i)) & 1;
  return (m[i / 8] >> (7 - i % 8)) & 1;
}

// The string is the model's key: one prefix covers another exactly when its string begins the
// other's. Zero bits give the empty string, which begins every key. A length above 48 would index
// past the six bytes, so callers clamp it first.
std::string bit_string(const mac &m, unsigned bits) {
  std::string s;
  for (unsigned i = 0; i < bits; i++) s += static_cast<char>('0' + prefix_bit(m, i));
  return s;
}

// The model: an entry per distinct bit string.
struct model_entry {
  mac addr;
  unsigned bits;
  // Counts the adds made without a mark. An entry that exists through its mark alone stands at 0,
  // as the broadcast and device entries do at the start.
  unsigned refs;
  bool marked;  // the broadcast and device entries
};
using model = std::map<std::string, model_entry>;

// The length test is strict, so an entry does not count as covering itself and the answer is the
// same whether or not the key is in the map.
bool model_covered(const model &m, const std::string &key) {
  for (const auto &[k, e] : m)
    if (k.size() < key.size() && key.compare(0, k.size(), k) == 0) return true;
  return false;
}

// Each test starts from a list that already holds the device and broadcast entries, and the memory
// held before init is compared with what is held after the free. A test that makes a second list
// must therefore leave no memory in it.
struct i802_lists : ::testing::Test {
  void SetUp() override {
    before_ = kmem::holdings();
    ASSERT_EQ(i802_filter_init(&list_, kDevice.data(), 1), 0);
  }
  void TearDown() override {
    if (list_.i8l_root != nullptr) i802_filter_free(&list_);
    EXPECT_EQ(kmem::holdings(), before_) << "the list leaves nothing behind";
    // Repeated here because a failed ASSERT returns from the test early and would otherwise leave
    // allocations failing for the tests after it.
    kmem::fail_nowait(false);
  }

  struct added {
    int err;
    bool changed;
    void *entry;
  };
  // The results start as true and a non-null pointer, so a call that succeeds without storing them
  // is caught by the checks for false and nullptr. The defaults mean a counted add that may wait
  // for memory.
  added add(unsigned bits, const mac &m, int kinds = 0, int wait = 1) {
    added a = {0, true, reinterpret_cast<void *>(1)};
    a.err = i802_filter_add(&list_, static_cast<uint16_t>(bits), m.data(), kinds, wait, &a.changed, &a.entry, nullptr);
    return a;
  }
  struct removed {
    int err;
    bool changed;
    int32_t slot;
  };
  // The slot starts as a pattern no test expects, so an unwritten slot shows. It is returned
  // signed because an entry without a slot has index -1.
  removed remove(unsigned bits, const mac &m, int kinds = 0) {
    removed r = {0, true, 0};
    uint32_t slot = 0x5a5a5a5au;
    void *state = nullptr;
    r.err = i802_filter_remove(&list_, static_cast<uint16_t>(bits), m.data(), kinds, &r.changed, &slot, &state);
    r.slot = static_cast<int32_t>(slot);
    return r;
  }
  // The callback is a plain function pointer, so the lambda can capture nothing and the output
  // vector travels through the void argument. Returning 0 lets the walk go on to the next entry.
  std::vector<std::string> walk() {
    std::vector<std::string> out;
    (void)i802_filter_walk(&list_, [](void *arg, i802_filter *e) {
      mac m;
      memcpy(m.data(), e->if8_addr, 6);
      static_cast<std::vector<std::string> *>(arg)->push_back(bit_string(m, e->if8_bits));
      return 0;
    }, &out);
    return out;
  }
  // The position matters to the tests that compare whole arrays: whole individual addresses,
  // individual prefixes, whole group addresses, group prefixes, device addresses, summary bits.
  std::array<unsigned, 6> counts() const {
    return {list_.i8l_ucast, list_.i8l_ucast_prefix, list_.i8l_group, list_.i8l_group_prefix, list_.i8l_device,
            list_.i8l_summary};
  }

  i802_filter_list list_ = {};
  std::vector<kmem::holding> before_;
};

TEST_F(i802_lists, ANewListHoldsTheBroadcastAndTheDeviceAddress) {
  // The device address is counted twice, as an individual address and as a device, while the
  // broadcast counts as a group address. Two entries therefore give three ones.
  EXPECT_EQ(counts(), (std::array<unsigned, 6>{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(walk(), (std::vector<std::string>{bit_string(kDevice, 48), bit_string(kBroadcast, 48)}))
      << "individual addresses on the left of the root's group-bit test";
  i802_filter *d = i802_filter_lookup(&list_, 48, kDevice.data());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->if8_flags, I802FF_DEVICE);
  EXPECT_EQ(d->if8_index, -1);
  EXPECT_EQ(d->if8_bytes, 6);
  EXPECT_EQ(d->if8_mask, 0);
  i802_filter *b = i802_filter_lookup(&list_, 48, kBroadcast.data());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->if8_flags, I802FF_BCAST);
  EXPECT_EQ(list_.i8l_subs_update, i802_filter_update_substruct);

  i802_filter_list other = {};
  const mac group = {0x01, 0, 0, 0, 0, 1};
  EXPECT_EQ(i802_filter_init(&other, group.data(), 1), EINVAL);
  EXPECT_EQ(other.i8l_root, nullptr);
  // The failed init must give back what it had already allocated. Nothing frees the second list
  // here, so a block left behind would show in TearDown's comparison of holdings.
  kmem::fail_once(2);
  EXPECT_EQ(i802_filter_init(&other, kDevice.data(), 0), ENOMEM);
  EXPECT_EQ(other.i8l_root, nullptr);
}

TEST_F(i802_lists, AddingAndRemovingOneKey) {
  // The slow-protocols address twice: one entry, counted twice.
  added a = add(48, kSlow);
  ASSERT_EQ(a.err, 0);
  EXPECT_TRUE(a.changed);
  ASSERT_NE(a.entry, nullptr);
  auto *e = static_cast<i802_filter *>(a.entry);
  EXPECT_EQ(e->if8_flags, I802FF_MCAST);
  EXPECT_EQ(e->if8_refs, 1);
  // Plants a slot number in the entry so that the removal which finally frees it can be seen to
  // report that number.
  e->if8_index = 7;
  a = add(48, kSlow);
  EXPECT_EQ(a.err, 0);
  EXPECT_FALSE(a.changed) << "no hardware change the second time";
  EXPECT_EQ(a.entry, nullptr) << "an existing entry was reused";
  EXPECT_EQ(e->if8_refs, 2);
  // Takes the count from 2 to 1, so the entry stays at the same address and the hardware has
  // nothing to change. The next removal reaches 0 and frees it.
  removed r = remove(48, kSlow);
  EXPECT_EQ(r.err, 0);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, kSlow.data()), e);
  r = remove(48, kSlow);
  EXPECT_EQ(r.err, 0);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.slot, 7) << "the slot it occupied";
  EXPECT_EQ(i802_filter_lookup(&list_, 48, kSlow.data()), nullptr);
  EXPECT_EQ(remove(48, kSlow).err, ENOENT) << "removing what was never there";

  // 49 bits are 48.
  a = add(49, kSlow);
  ASSERT_EQ(a.err, 0);
  EXPECT_EQ(static_cast<i802_filter *>(a.entry)->if8_bits, 48);
  EXPECT_NE(i802_filter_lookup(&list_, 48, kSlow.data()), nullptr);
  EXPECT_EQ(remove(49, kSlow).err, 0);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, kSlow.data()), nullptr);

  // The 1-bit group prefix covers every group address.
  const mac group = {0x01, 0, 0, 0, 0, 0};
  a = add(1, group);
  ASSERT_EQ(a.err, 0);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(list_.i8l_summary, I802FS_ALL_GROUP);
  EXPECT_EQ(list_.i8l_group_prefix, 1);
  // The first bytes 0x01, 0x01 and 0x33 are odd, so all three strings begin with "1", the whole
  // key of the 1-bit entry. A covered address still gets an entry of its own; what it does not
  // cause is a hardware change.
  for (const mac &m : {kSlow, mac{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, mac{0x33, 0x33, 0, 0, 0, 1}}) {
    a = add(48, m);
    EXPECT_EQ(a.err, 0);
    EXPECT_FALSE(a.changed) << "covered";
    EXPECT_NE(a.entry, nullptr);
    r = remove(48, m);
    EXPECT_EQ(r.err, 0);
    EXPECT_FALSE(r.changed) << "still covered";
  }
  a = add(48, mac{0x02, 0, 0, 0, 0, 9});
  EXPECT_TRUE(a.changed) << "an individual address is not";
  EXPECT_EQ(remove(48, mac{0x02, 0, 0, 0, 0, 9}).err, 0);
  EXPECT_TRUE(remove(1, group).changed);
  EXPECT_EQ(list_.i8l_summary, 0);
}

TEST_F(i802_lists, MarksAreSetAndClearedInsteadOfCounted) {
  const mac sa = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  added a = add(48, sa, I802FF_USER);
  ASSERT_EQ(a.err, 0);
  auto *e = static_cast<i802_filter *>(a.entry);
  EXPECT_EQ(e->if8_refs, 0);
  EXPECT_EQ(add(48, sa, I802FF_USER).err, EEXIST);
  EXPECT_EQ(add(48, sa, I802FF_SA).err, 0) << "another mark joins";
  // A plain add to a marked entry raises the count and leaves the marks alone. The entry now has
  // three holders, two marks and one reference, and the removals below show that it lasts until
  // all of them are gone.
  EXPECT_EQ(add(48, sa).err, 0);
  EXPECT_EQ(e->if8_refs, 1);
  EXPECT_EQ(remove(48, sa, I802FF_FLAGS).err, ENOENT) << "a mark it does not have";
  EXPECT_EQ(remove(48, sa, I802FF_USER).err, 0);
  EXPECT_EQ(remove(48, sa).err, 0);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, sa.data()), e) << "the SA mark keeps it";
  EXPECT_EQ(remove(48, sa, I802FF_SA).err, 0);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, sa.data()), nullptr);

  // All four marks force the removal, references and all.
  ASSERT_EQ(add(48, sa).err, 0);
  ASSERT_EQ(add(48, sa).err, 0);
  // The count is 2 and no mark is set, so two plain removals would be needed. Passing the full set
  // of marks drops the entry in one call.
  EXPECT_TRUE(remove(48, sa, I802FF_MARKS).changed);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, sa.data()), nullptr);

  // A device address must be a whole individual address.
  EXPECT_EQ(add(0, sa, I802FF_DEVICE).err, EINVAL);
  EXPECT_EQ(add(48, kSlow, I802FF_DEVICE).err, EINVAL);
  // A second device address, then the first one goes: one remains.
  ASSERT_EQ(add(48, sa, I802FF_DEVICE).err, 0);
  // The count of 2 is what permits the next removal. With a single device address left the same
  // call panics, as the death test at the end shows.
  EXPECT_EQ(list_.i8l_device, 2);
  EXPECT_EQ(remove(48, kDevice, I802FF_DEVICE).err, 0);
  EXPECT_EQ(list_.i8l_device, 1);
  EXPECT_EQ(i802_filter_lookup(&list_, 48, kDevice.data()), nullptr);
  EXPECT_NE(i802_filter_lookup(&list_, 48, kBroadcast.data()), nullptr);
  EXPECT_EQ(counts(), (std::array<unsigned, 6>{1, 0, 1, 0, 1, 0}));

  // A zeroed list has no root. Adding to it is an ordinary error, whereas removing from it stops
  // the system.
  i802_filter_list empty = {};
  bool changed = false;
  void *entry = nullptr;
  EXPECT_EQ(i802_filter_add(&empty, 48, sa.data(), 0, 1, &changed, &entry, nullptr), EADDRNOTAVAIL);
}

TEST_F(i802_lists, AShortageLeavesTheListAsItWas) {
  // Both adds below pass 0 for wait, since the forced shortage applies to allocations that may not
  // sleep. The 20-bit key runs along the device address's path and so has to split it.
  const std::vector<std::string> was = walk();
  kmem::fail_nowait(true);
  EXPECT_EQ(add(48, kSlow, 0, 0).err, ENOMEM);
  EXPECT_EQ(add(20, kDevice, 0, 0).err, ENOMEM) << "a node that cannot be had";
  kmem::fail_nowait(false);
  EXPECT_EQ(walk(), was);
  EXPECT_EQ(counts(), (std::array<unsigned, 6>{1, 0, 1, 0, 1, 0}));
}

TEST_F(i802_lists, ReplicatedStateMovesWithACopy) {
  added a = add(48, kSlow);
  auto *e = static_cast<i802_filter *>(a.entry);
  int state = 0;
  // The state is a local variable, and a copy moves the pointer so that one entry at a time holds
  // it. The entry's pointer is cleared at the end, before TearDown frees the list.
  e->if8_state = &state;
  i802_filter copy = {};
  i802_filter_copy(&list_, e, &copy);
  EXPECT_EQ(copy.if8_state, &state);
  EXPECT_EQ(e->if8_state, nullptr);
  EXPECT_EQ(memcmp(copy.if8_addr, kSlow.data(), 6), 0);
  // Static, because a lambda that converts to a function pointer cannot capture a local. The
  // separate reset keeps the count right when the test is repeated in one process.
  static int hook_calls;
  hook_calls = 0;
  i802_filter_set_subs_update(&list_, [](i802_filter *, i802_filter *) { hook_calls++; });
  i802_filter_copy(&list_, &copy, e);
  EXPECT_EQ(hook_calls, 1);
  e->if8_state = nullptr;
}

// Random adds and removes of prefixes over few addresses, so that they
// share, split and cover one another.
TEST_F(i802_lists, RandomChangesAgreeWithAPrefixSet) {
  // The seed is fixed, so a failing step number leads to the same sequence on the next run.
  std::mt19937 rng(802);
  model m;
  m[bit_string(kDevice, 48)] = {kDevice, 48, 0, true};
  m[bit_string(kBroadcast, 48)] = {kBroadcast, 48, 0, true};
  // The lengths gather at the root and around byte boundaries, where shifts and masks change. 49
  // goes to the list as it is, while the model uses 48.
  const unsigned lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 24, 40, 47, 48, 49};
  std::vector<mac> pool;
  for (int i = 0; i < 12; i++) {
    mac x = {};
    // Four random bits per byte keep the addresses close together, so many share long prefixes.
    // The next line may also set the group bit and the top bit of the first byte; as the group bit
    // can come from either line, it is set about three times in four.
    for (auto &b : x) b = static_cast<uint8_t>(rng() & 0x0f);
    x[0] |= static_cast<uint8_t>((rng() & 1) | ((rng() & 1) << 7));
    pool.push_back(x);
  }
  // Brings the marked branch of the removals into play. The broadcast address is not in the pool,
  // so its count stays at 0 throughout.
  pool.push_back(kDevice);
  for (int step = 0; step < 4000; step++) {
    const mac &x = pool[rng() % pool.size()];
    const unsigned asked = lengths[rng() % std::size(lengths)];
    const unsigned bits = std::min(asked, 48u);
    const std::string key = bit_string(x, bits);
    // Looked up before the list is changed, so the iterator tells whether the key existed
    // beforehand. It stays valid until the model itself erases the entry.
    auto it = m.find(key);
    if (rng() % 2 == 0) {
      added a = add(asked, x);
      ASSERT_EQ(a.err, 0);
      if (it == m.end()) {
        EXPECT_EQ(a.changed, !model_covered(m, key)) << key;
        ASSERT_NE(a.entry, nullptr);
        mac masked = {};
        memcpy(masked.data(), static_cast<i802_filter *>(a.entry)->if8_addr, 6);
        EXPECT_EQ(bit_string(masked, bits), key);
        for (unsigned i = bits; i < 48; i++) ASSERT_EQ(prefix_bit(masked, i), 0) << "masked to the prefix";
        m[key] = {x, bits, 1, false};
      } else {
        EXPECT_FALSE(a.changed);
        EXPECT_EQ(a.entry, nullptr);
        it->second.refs++;
      }
    } else {
      removed r = remove(asked, x);
      if (it == m.end()) {
        EXPECT_EQ(r.err, ENOENT) << key;
      } else if (it->second.marked) {
        ASSERT_EQ(r.err, 0);
        EXPECT_FALSE(r.changed) << "the device's own address stays";
        // A plain removal of the marked device entry succeeds even at a count of 0, and the count
        // stops there instead of wrapping.
        if (it->second.refs != 0) it->second.refs--;
      } else {
        ASSERT_EQ(r.err, 0);
        if (--it->second.refs == 0) {
          // This invalidates the iterator, which is why the covering check afterwards works from
          // the separate key string.
          m.erase(it);
          EXPECT_EQ(r.changed, !model_covered(m, key)) << key;
        } else {
          EXPECT_FALSE(r.changed);
        }
      }
    }
    // Compares the whole list at steps 0, 50 and so on up to 3950, 80 times in all. The result of
    // every single call is checked above.
    if (step % 50 != 0) continue;
    // The walk is the trie's order: a prefix before its extensions, a clear
    // bit before a set one: the model's sorted keys.
    std::vector<std::string> want;
    // The device count is fixed at 1, since the run passes no marks and so neither adds nor
    // removes a device address.
    std::array<unsigned, 6> c = {0, 0, 0, 0, 1, 0};
    for (const auto &[k, e] : m) {
      want.push_back(k);
      // A zero-length prefix has no group bit, whatever its stored address says, so it sets a
      // summary bit and adds to none of the four counts.
      const bool group = e.bits != 0 && (e.addr[0] & 1);
      if (e.bits == 0) c[5] |= I802FS_ALL;
      else if (group) (e.bits == 48 ? c[2] : c[3])++;
      else (e.bits == 48 ? c[0] : c[1])++;
      if (e.bits == 1 && group) c[5] |= I802FS_ALL_GROUP;
      // The model keeps the address as it was first drawn, with bits beyond the prefix still set,
      // so this also checks that the lookup disregards them.
      const i802_filter *f = i802_filter_lookup(&list_, static_cast<uint16_t>(e.bits), e.addr.data());
      ASSERT_NE(f, nullptr) << k;
      EXPECT_EQ(f->if8_refs, e.refs) << k;
    }
    if (c[1] != 0) c[5] |= I802FS_UCAST_PREFIX;
    ASSERT_EQ(walk(), want) << "step " << step;
    ASSERT_EQ(counts(), c) << "step " << step;
  }
}

using i802_lists_DeathTest = i802_lists;

TEST_F(i802_lists_DeathTest, BrokenInvariantsStopTheSystem) {
  // In this style the child process runs the test again from its start up to the statement that
  // should die, so the setup ahead of each statement is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  i802_filter_list empty = {};
  bool changed = false;
  uint32_t slot = 0;
  void *state = nullptr;
  EXPECT_DEATH((void)i802_filter_remove(&empty, 48, kSlow.data(), 0, &changed, &slot, &state),
               "i802_filter_remove no root");
  EXPECT_DEATH(remove(48, kDevice, I802FF_DEVICE), "i802_filter_remove removing device address");
  // With no mark given, this panics for the broadcast entry, while the same plain removal of the
  // device entry returns 0 in the random run.
  EXPECT_DEATH(remove(48, kBroadcast), "i802_filter_remove removing broadcast");
  EXPECT_DEATH(
      {
        // A broadcast entry that lost its kind is freed like any other,
        // leaving one side of the root empty.
        i802_filter_lookup(&list_, 48, kBroadcast.data())->if8_flags = 0;
        i802_filter_free(&list_);
      },
      "i802_filter_free no root!");
  // A second entry that claims to be the broadcast stays as well.
  const mac other = {0x02, 0, 0, 0, 0, 0x80};
  // An individual address, so the entry lies on the other side of the root from the real
  // broadcast. Its flags are changed in the dying child alone, and the parent's TearDown frees an
  // ordinary list.
  ASSERT_EQ(add(48, other).err, 0);
  auto impostor = [&] {
    i802_filter_lookup(&list_, 48, other.data())->if8_flags = I802FF_BCAST;
    i802_filter_free(&list_);
  };
  EXPECT_DEATH(impostor(),
      "i802_filter_free botch");
}

}  // namespace
