// The PIC table: allocation and release of PIC records, the change report
// to the PIC layer and the table dump.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "kernel_names.h"
#include "net/if_pic.h"
#include "net/if_var.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"

namespace {

std::string console;
std::vector<int> pfe_changes;  // slave-failed byte seen by each change, -1 without a request
struct rtcb request;

}  // namespace

extern "C" {
int __wrap_halvern_printf(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  console += buf;
  return n;
}
void __wrap_pic_pfe_change(struct pic *) {
  pfe_changes.push_back(current_rtcb ? current_rtcb->rtcb_slave_failed : -1);
}
}

namespace {

constexpr uint32_t kSlots = 3;

class ifnet_pic : public ::testing::Test {
 protected:
  void SetUp() override {
    qrv_router_max_fpc_slots = kSlots;
    pic_table_init();
    kmem::log().clear();
    console.clear();
    pfe_changes.clear();
    rts_set_current_rtcb(nullptr);
  }
  void TearDown() override {
    for (uint32_t s = 0; s < kSlots; s++)
      for (uint32_t n = 0; n < PIC_PER_FPC; n++)
        if (struct pic *p = pic_find(s, n)) EXPECT_EQ(pic_dealloc(p), 0);
    kern_free(pic_table, M_PIC);
    pic_table = nullptr;
  }
  struct pic *make(uint32_t slot, uint32_t num, uint32_t size = PIC_RECORD_MIN) {
    struct pic *p = pic_alloc(slot, num, size);
    if (p != nullptr) {
      p->pic_slot = static_cast<uint16_t>(slot);
      p->pic_num = static_cast<uint16_t>(num);
    }
    return p;
  }
};

TEST_F(ifnet_pic, AllocRefusesOutOfRangeShortAndOccupiedEntries) {
  struct pic *held = make(1, 2);
  ASSERT_NE(held, nullptr);
  kmem::log().clear();
  struct {
    uint32_t slot, num, size;
    const char *message;  // logged at error priority, or nullptr for none
  } const rows[] = {
      {kSlots, 0, PIC_RECORD_MIN, "pic alloc fpc slot out of range\n"},
      {0, 4, PIC_RECORD_MIN, "pic alloc pic port out of range\n"},
      {kSlots, 4, PIC_RECORD_MIN, "pic alloc fpc slot out of range\n"},
      {0, 0, PIC_RECORD_MIN - 1, nullptr},
      {1, 2, PIC_RECORD_MIN, nullptr},  // occupied
  };
  for (auto &r : rows) {
    kmem::log().clear();
    EXPECT_EQ(pic_alloc(r.slot, r.num, r.size), nullptr) << r.slot << "/" << r.num << "/" << r.size;
    if (r.message) {
      ASSERT_EQ(kmem::log().size(), 1u);
      EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{3, r.message}));
    } else {
      EXPECT_TRUE(kmem::log().empty());
    }
  }
  EXPECT_EQ(pic_find(1, 2), held);
  for (auto [s, n] : {std::pair{kSlots, 0u}, std::pair{0u, 4u}, std::pair{0u, 0u}})
    EXPECT_EQ(pic_find(s, n), nullptr);
}

// The record comes zeroed whole, however much its creator asks beyond the
// PIC record; less than a record is refused.
TEST_F(ifnet_pic, AllocZeroesTheWholeRecord) {
  EXPECT_EQ(pic_alloc(2, 3, PIC_RECORD_MIN - 1), nullptr);
  const uint32_t size = PIC_RECORD_MIN + 8;
  auto *p = reinterpret_cast<uint8_t *>(pic_alloc(2, 3, size));
  ASSERT_NE(p, nullptr);
  for (uint32_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(kmem::bytes(M_PIC), int64_t{size} + kSlots * PIC_PER_FPC * int64_t{sizeof(void *)});
  reinterpret_cast<struct pic *>(p)->pic_slot = 2;
  reinterpret_cast<struct pic *>(p)->pic_num = 3;
}

TEST_F(ifnet_pic, DeallocNeedsTheRecordInItsOwnEntry) {
  struct pic *a = make(0, 1);
  struct pic *b = make(2, 0);
  ASSERT_TRUE(a && b);
  a->pic_num = 0;  // names the free entry 0/0
  EXPECT_EQ(pic_dealloc(a), 2);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].second, "pic entry does not match\n");
  b->pic_slot = kSlots;  // outside the table
  EXPECT_EQ(pic_dealloc(b), 2);
  EXPECT_EQ(pic_find(0, 1), a);
  EXPECT_EQ(pic_find(2, 0), b);
  a->pic_num = 1;
  b->pic_slot = 2;
  EXPECT_EQ(pic_dealloc(a), 0);
  EXPECT_EQ(pic_find(0, 1), nullptr);
  EXPECT_EQ(pic_find(2, 0), b);
}

TEST_F(ifnet_pic, KernelChangeTellsThePicLayerAsAFailedSlave) {
  struct pic *p = make(0, 0);
  pic_kernel_change(nullptr);
  EXPECT_TRUE(pfe_changes.empty());
  pic_kernel_change(p);
  rts_set_current_rtcb(&request);
  request.rtcb_slave_failed = 0;
  pic_kernel_change(p);
  EXPECT_EQ(request.rtcb_slave_failed, 0);  // restored after the call
  request.rtcb_slave_failed = 3;
  pic_kernel_change(p);
  EXPECT_EQ(request.rtcb_slave_failed, 3);
  rts_set_current_rtcb(nullptr);
  EXPECT_EQ(pfe_changes, (std::vector<int>{-1, 1, 1}));
}

TEST_F(ifnet_pic, DumpListsSlotBySlotAndPicByPic) {
  struct pic *late = make(2, 1);
  struct pic *early = make(0, 3);
  struct pic *mid = make(1, 0);
  late->pic_id = 0x2a;
  early->pic_id = 7;
  early->pic_flags = PIC_ONLINE;
  mid->pic_flags = PIC_ONLINE | PIC_HAS_DEVICES;
  dump_pic_table();
  EXPECT_EQ(console,
            "PIC fpc#0, pic#3, id 0x7, flags 0x1\n"
            "PIC fpc#1, pic#0, id 0x0, flags 0x3\n"
            "PIC fpc#2, pic#1, id 0x2a, flags 0x0\n");
}

ifmedia_t media(uint8_t slot, uint16_t pic, uint16_t porttype) {
  ifmedia_t m{};
  m.ifm_fpc_slot = slot;
  m.ifm_pic = pic;
  m.ifm_porttype = porttype;
  return m;
}

TEST_F(ifnet_pic, DevicesNeedAnOnlinePicUnlessTheyNeedNone) {
  struct pic *online = make(1, 1);
  struct pic *offline = make(1, 2);
  online->pic_flags = PIC_ONLINE;
  struct {
    const char *what;
    ifmedia_t m;
    int err;
    struct pic *want;
  } const rows[] = {
      {"online", media(1, 1, 1), 0, online},
      {"announced, not online", media(1, 2, 1), 2, nullptr},
      {"never announced", media(1, 3, 1), 2, nullptr},
      {"slot outside the table", media(kSlots, 0, 1), 2, nullptr},
      {"not on a card", media(IFM_FPC_NONE, 2, 1), 0, nullptr},
      {"unknown port type", media(1, 3, 0), 0, nullptr},
      {"aggregate on a real slot", media(1, 3, 29), 0, nullptr},
      {"last listed port type", media(1, 3, 116), 0, nullptr},
      {"port type 67 needs one", media(1, 3, 67), 2, nullptr},
  };
  for (auto &r : rows) {
    struct pic *out = offline;
    EXPECT_EQ(ifd_find_pic(&r.m, &out), r.err) << r.what;
    EXPECT_EQ(out, r.want) << r.what;
  }
  struct pic *out;
  ifmedia_t m = media(1, 1, 1);
  EXPECT_EQ(ifd_find_pic(nullptr, &out), 22);
  EXPECT_EQ(ifd_find_pic(&m, nullptr), 22);
}

TEST_F(ifnet_pic, DeviceCountsAndTheDevicesFlag) {
  struct pic *p = make(0, 2);
  p->pic_flags = PIC_ONLINE;
  static ifd_t top{}, child{};
  child.ifd_controller = &top;
  ifd_attach_to_pic(p, &top);
  ifd_attach_to_pic(p, &child);
  ifd_attach_to_pic(nullptr, &child);
  ifd_attach_to_pic(p, nullptr);
  EXPECT_EQ(top.ifd_pic, p);
  EXPECT_EQ(child.ifd_pic, p);
  EXPECT_EQ(p->pic_ndevs, 2);
  EXPECT_EQ(p->pic_ntop, 1);
  EXPECT_EQ(p->pic_flags, PIC_ONLINE | PIC_HAS_DEVICES);
  EXPECT_TRUE(pfe_changes.empty());

  // Every detach tells the PIC layer; the last one also clears the flag.
  ifd_detach_from_pic(p, false);
  EXPECT_EQ(p->pic_ndevs, 1);
  EXPECT_EQ(p->pic_ntop, 1);
  EXPECT_EQ(p->pic_flags, PIC_ONLINE | PIC_HAS_DEVICES);
  EXPECT_EQ(pfe_changes.size(), 1u);
  ifd_detach_from_pic(p, true);
  EXPECT_EQ(p->pic_ndevs, 0);
  EXPECT_EQ(p->pic_ntop, 0);
  EXPECT_EQ(p->pic_flags, PIC_ONLINE);
  EXPECT_EQ(pfe_changes.size(), 2u);
  ifd_detach_from_pic(nullptr, true);
  EXPECT_EQ(pfe_changes.size(), 2u);
}

using ifnet_picDeathTest = ifnet_pic;

TEST_F(ifnet_picDeathTest, EveryOperationNeedsTheTable) {
  struct pic **table = pic_table;
  pic_table = nullptr;
  EXPECT_DEATH(pic_find(0, 0), "Assertion pic_table != NULL \\(file .*if_pic.cc, line [0-9]+\\) failed!");
  EXPECT_DEATH(dump_pic_table(), "Assertion pic_table != NULL");
  pic_table = table;
}

}  // namespace
