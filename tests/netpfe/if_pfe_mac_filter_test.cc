// MAC filter tables of Ethernet units: one key changed with the device
// told, SA and EA lists brought into a filter and written back from it,
// the backup's re-indexing, and the debug dump's checks. The device is an
// Ethernet port whose filter routine records what it is asked and hands
// out indexes from 100 on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "kmem_hooks.h"

#include "net/if_802filter.h"
#include "net/if_dev.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_mac_filter.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

using strings = std::vector<std::string>;

struct mac {
  uint8_t b[6];
};
constexpr mac kOwn = {{0x00, 0x10, 0x20, 0x30, 0x40, 0x50}};
constexpr mac kA = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x0a}};
constexpr mac kB = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x0b}};
constexpr mac kC = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x0c}};
constexpr mac kGroup = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};

strings calls;  // "add <index> <last byte>", "del <index> <last byte>"
int mfilter_fail;
int next_index;

int record_mfilter(ifd_t *, void *arg) {
  auto *r = static_cast<struct ifd_mfilter_req *>(arg);
  const auto index = static_cast<int32_t>(r->ifmf_index);
  calls.push_back(std::string(r->ifmf_op == 1 ? "add " : "del ") + std::to_string(index) + " " +
                  std::to_string(r->ifmf_addr[5]));
  if (mfilter_fail != 0) return mfilter_fail;
  if (r->ifmf_op == 1 && index < 0) r->ifmf_index = static_cast<uint32_t>(next_index++);
  return 0;
}

class if_pfe_mac_filter : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    mfilter_fail = 0;
    next_index = 100;
    replica_ = qrv_cap_p->replica;
    qrv_cap_p->replica = 0;
    dev_ = h_.device("ge-0/0/0", 40, IFDF_PRESENT);
    dev_->ifd_media.ifd_link = 3;
    dev_->ifd_kflags |= IFDK_OWN_802;
    dev_->ifd_ops.mfilter = record_mfilter;
    unit_ = h_.unit(dev_, 0, 70);
    unit_->ifl_802_filters = &tree_;
    // A filter starts with the device's own address as the unit address.
    ASSERT_EQ(i802_filter_init(&tree_, kOwn.b, 1), 0);
    i802_filter_lookup(&tree_, 48, kOwn.b)->if8_index = 1;
    // And the broadcast address, which the device programmed under 2.
    static constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    i802_filter_lookup(&tree_, 48, kBroadcast)->if8_index = 2;
  }
  void TearDown() override {
    qrv_cap_p->replica = replica_;
    i802_filter_free(&tree_);
  }

  struct i802_filter *entry(const mac &m) { return i802_filter_lookup(&tree_, 48, m.b); }
  int mod(int op, int owner, const mac &m, int16_t index = -1) {
    return filter_mod(&tree_, op, owner, m.b, 0, index, filter_ifl_cb, unit_);
  }
  // The keys of the filter in key order with their flags.
  strings keys() {
    strings out;
    filter_free(&tree_, [](struct i802_filter *f) {
      if (f->if8_flags & I802FF_BCAST) return;  // every list holds it
      seen().push_back(std::to_string(f->if8_addr[5]) + "/" + std::to_string(f->if8_flags));
    });
    out.swap(seen());
    return out;
  }
  static strings &seen() {
    static strings s;
    return s;
  }

  iftest::hierarchy h_;
  ifd_t *dev_ = nullptr;
  ifl_t *unit_ = nullptr;
  struct i802_filter_list tree_ = {};
  int32_t replica_ = 0;
};

TEST_F(if_pfe_mac_filter, one_key_on_the_master) {
  EXPECT_EQ(mod(1, 0x84, kA), 0);
  EXPECT_EQ(calls, (strings{"add -1 10"})) << "a new entry: the device chooses";
  ASSERT_NE(entry(kA), nullptr);
  EXPECT_EQ(entry(kA)->if8_index, 100) << "and its choice is kept";

  calls.clear();
  EXPECT_EQ(mod(1, 0, kA), 0);
  EXPECT_EQ(calls, strings{}) << "an existing key without owner flags only counts";
  EXPECT_EQ(entry(kA)->if8_refs, 1u);
  EXPECT_EQ(mod(1, 0x84, kA), EEXIST) << "its owner flags are there already";
  EXPECT_EQ(calls, strings{});

  EXPECT_EQ(mod(2, 0, kA), EINVAL);
  EXPECT_EQ(mod(3, 0, kB), 0) << "no such key";
  EXPECT_EQ(calls, strings{});

  // A device that refuses the key leaves the filter without it.
  mfilter_fail = ENOSPC;
  EXPECT_EQ(mod(1, 0x84, kB), ENOSPC);
  EXPECT_EQ(entry(kB), nullptr);
  mfilter_fail = 0;

  calls.clear();
  EXPECT_EQ(mod(3, 0x84, kA), 0);
  EXPECT_EQ(mod(3, 0, kA), 0);
  EXPECT_EQ(entry(kA), nullptr);
  EXPECT_EQ(calls, (strings{"del 100 10", "del 100 10"})) << "each delete of a programmed entry is told";

  struct i802_filter_list empty = {};
  EXPECT_EQ(filter_mod(&empty, 1, 0x84, kA.b, 48, -1, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(i802_filter_entries(&empty), 0u) << "an empty filter takes nothing";
  EXPECT_EQ(filter_mod(nullptr, 1, 0x84, kA.b, 48, -1, filter_ifl_cb, unit_), 0);
}

// An SA list: individual addresses only, checked before anything changes;
// listed ones added, other SA entries removed, nothing else touched.
struct sa_block {
  alignas(4) uint8_t raw[FILTER_SA_BLOCK_LEN(4)] = {};
  struct filter_sa_list &l = *reinterpret_cast<struct filter_sa_list *>(raw);
};
void sa_of(sa_block &b, std::initializer_list<mac> macs) {
  for (const mac &m : macs) memcpy(b.l.mac[b.l.count++], m.b, 6);
}
struct ea_block {
  alignas(4) uint8_t raw[FILTER_EA_BLOCK_LEN(3)] = {};
  struct filter_ea_list &l = *reinterpret_cast<struct filter_ea_list *>(raw);
};

TEST_F(if_pfe_mac_filter, sa_lists) {
  sa_block first;
  sa_of(first, {kA, kC});
  ASSERT_EQ(filter_sa_proc(&tree_, &first.l, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(keys(), (strings{"10/132", "12/132", "80/32"}));

  calls.clear();
  sa_block bad;
  sa_of(bad, {kB, kGroup});
  EXPECT_EQ(filter_sa_proc(&tree_, &bad.l, filter_ifl_cb, unit_), EINVAL);
  EXPECT_EQ(keys(), (strings{"10/132", "12/132", "80/32"})) << "a group address stops the list before any change";
  EXPECT_EQ(calls, strings{});

  sa_block next;
  sa_of(next, {kB, kC});
  ASSERT_EQ(filter_sa_proc(&tree_, &next.l, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(keys(), (strings{"11/132", "12/132", "80/32"}));
  EXPECT_EQ(calls, (strings{"add -1 11", "del 100 10"}));

  // Written back: the SA entries in key order.
  uint32_t n = 0;
  EXPECT_EQ(filter_sa_cntlen(&tree_, &n), FILTER_SA_BLOCK_LEN(2));
  EXPECT_EQ(n, 2u);
  sa_block out;
  filter_tlv_sa_putblk(&tree_, &out.l);
  ASSERT_EQ(out.l.count, 2u);
  EXPECT_EQ(memcmp(out.l.mac[0], kB.b, 6), 0);
  EXPECT_EQ(memcmp(out.l.mac[1], kC.b, 6), 0);

  sa_block none;
  ASSERT_EQ(filter_sa_proc(&tree_, &none.l, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(keys(), (strings{"80/32"})) << "an empty list removes the SA entries only";
}

// A filter of more entries than a small table would hold is written back
// whole, in key order, and an empty list still clears every SA entry.
TEST_F(if_pfe_mac_filter, long_sa_lists_are_written_whole) {
  constexpr uint32_t kMany = 150;
  std::vector<uint8_t> in(FILTER_SA_BLOCK_LEN(kMany) + 4, 0), out(FILTER_SA_BLOCK_LEN(kMany) + 4, 0);
  auto *list = reinterpret_cast<struct filter_sa_list *>(in.data());
  for (uint32_t i = 0; i < kMany; i++) {
    const uint32_t k = kMany - 1 - i;  // handed over in reverse
    const uint8_t m[6] = {0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    memcpy(list->mac[list->count++], m, 6);
  }
  ASSERT_EQ(filter_sa_proc(&tree_, list, filter_ifl_cb, unit_), 0);
  uint32_t n = 0;
  EXPECT_EQ(filter_sa_cntlen(&tree_, &n), FILTER_SA_BLOCK_LEN(kMany));
  EXPECT_EQ(n, kMany);
  auto *written = reinterpret_cast<struct filter_sa_list *>(out.data());
  filter_tlv_sa_putblk(&tree_, written);
  ASSERT_EQ(written->count, kMany);
  for (uint32_t k = 0; k < kMany; k++) {
    uint8_t m[6];
    memcpy(m, written->mac[k], 6);
    EXPECT_EQ(m[4] * 256 + m[5], static_cast<int>(k)) << "entry " << k;
  }
  EXPECT_EQ(keys().size(), kMany + 1) << "every entry is walked, the unit address too";
  struct filter_sa_list none = {};
  ASSERT_EQ(filter_sa_proc(&tree_, &none, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(keys(), (strings{"80/32"}));
}

// An EA list names the whole filter: group 1 the SA entries, group 2 the
// rest with their indexes; what it leaves out goes unless referenced.
TEST_F(if_pfe_mac_filter, ea_lists) {
  ASSERT_EQ(mod(1, 0x84, kC), 0);  // index 100, not in the list below
  ASSERT_EQ(mod(1, 0, kB), 0);     // index 101, a referenced entry
  ASSERT_EQ(mod(1, 0, kB), 0);
  calls.clear();
  ea_block ea;
  ea.l.count1 = 1;
  ea.l.count2 = 1;
  ea.l.e[0] = {48, 0, -1, {}};
  memcpy(ea.l.e[0].mac, kA.b, 6);
  ea.l.e[1] = {48, 0, 1, {}};
  memcpy(ea.l.e[1].mac, kOwn.b, 6);
  ASSERT_EQ(filter_ea_proc(&tree_, &ea.l, filter_ifl_cb, unit_), 0);
  EXPECT_EQ(keys(), (strings{"10/132", "11/16", "80/32"}))
      << "C leaves; B stays marked for its references; the unit address stays";
  EXPECT_EQ(calls, (strings{"add -1 10", "del 100 12"}));

  uint16_t g1 = 0, g2 = 0;
  EXPECT_EQ(filter_ea_cntlen(&tree_, &g1, &g2), FILTER_EA_BLOCK_LEN(4));
  EXPECT_EQ(g1, 1);
  EXPECT_EQ(g2, 3) << "B, the unit address and the broadcast address";
  ea_block out;
  filter_tlv_ea_putblk(&tree_, &out.l, 1);
  EXPECT_EQ(out.l.e[0].index, 102);
  EXPECT_EQ(out.l.e[1].index, 101) << "B, the first group-2 entry in key order";
  EXPECT_EQ(out.l.e[2].index, 1);
  EXPECT_EQ(out.l.e[2].plen, 48);
  EXPECT_EQ(out.l.e[3].index, 2);
}

// A backup takes the master's indexes.
TEST_F(if_pfe_mac_filter, backup_reindexes) {
  ASSERT_EQ(mod(1, 0, kA), 0);  // master: index 100
  ASSERT_EQ(mod(1, 0, kA), 0);
  ASSERT_EQ(mod(1, 0, kA), 0);
  qrv_cap_p->replica = 1;
  calls.clear();
  EXPECT_EQ(mod(1, 0, kA, 100), 0) << "the same index: nothing to do";
  EXPECT_EQ(calls, strings{});
  const uint32_t refs = entry(kA)->if8_refs;

  EXPECT_EQ(mod(1, 0, kA, 7), 0);
  EXPECT_EQ(calls, (strings{"del 100 10", "add 7 10"})) << "released under the old index, programmed under the new";
  ASSERT_NE(entry(kA), nullptr);
  EXPECT_EQ(entry(kA)->if8_index, 7);
  EXPECT_EQ(entry(kA)->if8_refs, refs) << "the references survive the re-add; a backup's add takes none";

  calls.clear();
  EXPECT_EQ(mod(1, 0x20, kOwn, 9), 0);
  EXPECT_EQ(calls, (strings{"add 9 80"})) << "the only unit address simply takes the index";
  EXPECT_EQ(entry(kOwn)->if8_index, 9);

  calls.clear();
  EXPECT_EQ(mod(1, 0x84, kB, 12), 0);
  EXPECT_EQ(entry(kB)->if8_index, 12) << "a new entry gets the master's index";
  EXPECT_EQ(calls, (strings{"add 12 11"}));
  EXPECT_EQ(mod(1, 0x84, kB, 12), EEXIST);
}

TEST_F(if_pfe_mac_filter, dump_sysctl_checks_the_unit) {
  ifd_t *so = h_.device("so-1/0/0", 41, IFDF_PRESENT);
  so->ifd_media.ifd_link = 10;
  ifl_t *sunit = h_.unit(so, 0, 71);
  (void)sunit;
  struct row {
    int index;
    int result;
  };
  for (const row r : {row{70, 0}, row{71, EINVAL}, row{72, ENOENT}}) {
    int v = r.index;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.dump_ifl_filters", nullptr, nullptr, &v, sizeof v, nullptr, 0),
              r.result)
        << r.index;
  }
  int v = 40;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "debug.dump_ifd_filters", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
}

}  // namespace
