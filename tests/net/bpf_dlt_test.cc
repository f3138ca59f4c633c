// Link types of capture taps: every row of the creation and listing tables,
// the adjustment on attach with its refusals, the change of encapsulation,
// and the record header lengths.

#include "net/bpf_dlt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "sys/errno.h"

namespace {

struct iface {
  ifd_t d;
  ifl_t l;
  iface(uint8_t media, uint8_t encap = 0) {
    memset(&d, 0, sizeof d);
    memset(&l, 0, sizeof l);
    d.ifd_media_type = media;
    d.ifd_encap = encap;
    l.ifl_dev = &d;
  }
};

TEST(bpfDlt, HeaderLengthPutsNetworkHeaderOnAWord) {
  EXPECT_EQ(bpf_hdrlen(14), 62u);
  EXPECT_EQ(bpf_hdrlen(0), 60u);
  EXPECT_EQ(bpf_hdrlen(4), 60u);
  EXPECT_EQ(bpf_hdrlen(1), 63u);  // 64 - 1: data at 63, network header at 64
  for (uint32_t l = 0; l < 40; l++) {
    EXPECT_EQ((bpf_hdrlen(l) + l) % 4, 0u) << l;
    EXPECT_GE(bpf_hdrlen(l) + l, 60u) << l;
  }
}

// Media types decided by the media type alone, for creation and listing.
TEST(bpfDlt, MediaOnlyRows) {
  struct row {
    uint8_t media;
    int dlt;
  };
  const row rows[] = {{0, -1},  {5, -1},  {10, -1}, {18, -1}, {25, -1}, {29, -1}, {32, -1}, {35, -1},
                      {36, -1}, {255, -1}, {1, 0},  {2, 0},   {11, 0},  {12, 0},  {13, 0},  {14, 0},
                      {24, 0},  {3, 178}, {33, 178}, {34, 178}, {4, 10}, {8, 8},   {16, 132}, {17, 133},
                      {19, 164}, {21, 136}, {22, 136}, {23, 136}, {26, 167}, {30, 183}, {31, 200}};
  for (const row &r : rows) {
    iface i(r.media);
    EXPECT_EQ(bpf_attach_dlt(&i.d, nullptr), r.dlt) << int(r.media);
    EXPECT_EQ(bpf_getdlt(&i.d, nullptr), r.dlt < 0 ? 0u : uint32_t(r.dlt)) << int(r.media);
  }
}

// Media types decided by the encapsulation, a unit's sub-type or hardware fields.
TEST(bpfDlt, FieldDecidedRows) {
  struct row {
    uint8_t media, encap;
    bool unit;
    uint8_t subtype;
    int dlt;
  };
  const row rows[] = {
      {6, 0, false, 0, 179},  {6, 4, false, 0, 179},  {6, 5, false, 0, 180},  {6, 10, false, 0, 180},
      {6, 28, false, 0, 180}, {6, 48, false, 0, 180}, {6, 49, false, 0, 180}, {6, 50, false, 0, 180},
      {6, 65, false, 0, 180}, {6, 66, false, 0, 180}, {6, 67, false, 0, 180}, {6, 6, false, 0, 181},
      {6, 17, false, 0, 130}, {6, 18, false, 0, 131}, {6, 1, false, 0, -1},   {6, 19, false, 0, -1},
      {7, 0, false, 0, 179},  {7, 4, false, 0, 179},  {7, 5, false, 0, -1},   {15, 19, false, 0, 130},
      {15, 19, true, 16, 131}, {15, 19, true, 15, 130}, {15, 18, true, 16, -1}, {20, 40, false, 0, -1},
      {20, 40, true, 16, 131}, {20, 40, true, 0, 130}, {20, 39, false, 0, 134}, {20, 41, true, 0, -1},
      {27, 0, false, 0, 179}, {27, 4, false, 0, 179}, {27, 6, false, 0, 181}, {27, 40, false, 0, 130},
      {27, 5, false, 0, -1},
  };
  for (const row &r : rows) {
    iface i(r.media, r.encap);
    i.l.ifl_subtype = r.subtype;
    const ifl_t *u = r.unit ? &i.l : nullptr;
    EXPECT_EQ(bpf_attach_dlt(&i.d, u), r.dlt) << int(r.media) << "/" << int(r.encap);
    EXPECT_EQ(bpf_getdlt(&i.d, u), r.dlt < 0 ? 0u : uint32_t(r.dlt)) << int(r.media) << "/" << int(r.encap);
  }
  iface atm(9);
  EXPECT_EQ(bpf_attach_dlt(&atm.d, nullptr), 137);
  atm.d.ifd_atm_opts = 0x08;
  EXPECT_EQ(bpf_attach_dlt(&atm.d, nullptr), 135);
  // Listing ignores the option byte and goes by hardware code.
  EXPECT_EQ(bpf_getdlt(&atm.d, nullptr), 137u);
  for (uint16_t code : {549, 551, 552, 553, 554, 555, 608, 661, 1550, 1551, 1555, 1567, 1568}) {
    atm.d.ifd_hwcode = code;
    EXPECT_EQ(bpf_getdlt(&atm.d, nullptr), 135u) << code;
  }
  atm.d.ifd_hwcode = 550;
  EXPECT_EQ(bpf_getdlt(&atm.d, nullptr), 137u);
  iface m28(28);
  EXPECT_EQ(bpf_attach_dlt(&m28.d, nullptr), 174);
  m28.d.ifd_hwcode = 1596;
  EXPECT_EQ(bpf_attach_dlt(&m28.d, nullptr), 194);
  EXPECT_EQ(bpf_getdlt(&m28.d, nullptr), 194u);
}

TEST(bpfDlt, EncapsulationChange) {
  EXPECT_EQ(bpf_encap_change_dlt(4, 1), 179u);
  for (uint8_t e : {5, 10, 28, 48, 49, 50, 65, 66, 67}) EXPECT_EQ(bpf_encap_change_dlt(e, 1), 180u) << int(e);
  EXPECT_EQ(bpf_encap_change_dlt(6, 1), 181u);
  EXPECT_EQ(bpf_encap_change_dlt(0, 178), 178u);
  EXPECT_EQ(bpf_encap_change_dlt(17, 178), 178u);
}

// The adjustment when a descriptor attaches, from a tap of type 1 (none of
// the table's results), with and without a unit.
TEST(bpfDlt, AttachAdjustment) {
  struct row {
    const char *name;
    uint8_t encap;
    bool unit;
    uint8_t subtype, unit_encap;
    const char *devname;
    int err;
    uint32_t dlt;
  };
  const row rows[] = {
      {"plain", 0, false, 0, 0, "ge", 0, 1},
      {"e4", 4, true, 0, 0, "ge", 0, 179},
      {"e5", 5, false, 0, 0, "ge", 0, 180},
      {"e67", 67, false, 0, 0, "ge", 0, 180},
      {"e6", 6, false, 0, 0, "ge", 0, 181},
      {"e17", 17, false, 0, 0, "ge", 0, 130},
      {"e17_sub16", 17, true, 16, 0, "ge", 0, 131},
      {"e17_sub15", 17, true, 15, 0, "ge", 0, 130},
      {"e18", 18, false, 0, 0, "ge", 0, 131},
      {"e20_no_unit", 20, false, 0, 0, "ge", EOPNOTSUPP, 1},
      {"e31_unit_not_indexed", 31, true, 0, 0, "ge", EOPNOTSUPP, 1},
      {"e39", 39, false, 0, 0, "ge", 0, 134},
      {"e44_no_unit", 44, false, 0, 0, "ge", EOPNOTSUPP, 1},
      {"e44_u10", 44, true, 0, 10, "ge", 0, 180},
      {"e44_u70", 44, true, 0, 70, "ge", 0, 180},
      {"e44_u13", 44, true, 0, 13, "ge", 0, 178},
      {"e44_u57", 44, true, 0, 57, "ge", 0, 178},
      {"e44_u1", 44, true, 0, 1, "ge", 0, 1},
      {"e56_no_unit", 56, false, 0, 0, "ge", 0, 167},
      {"e56_at", 56, true, 0, 0, "at-1/0/0", 0, 168},
      {"e56_fe", 56, true, 0, 0, "fe-1/0/0", 0, 167},
      {"e56_xe", 56, true, 0, 0, "xe-1/0/0", 0, 167},
      {"e56_so", 56, true, 0, 0, "so-1/0/0", 0, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    iface i(6, r.encap);
    strcpy(i.d.ifd_name, r.devname);
    i.l.ifl_subtype = r.subtype;
    i.l.ifl_encap = r.unit_encap;
    uint32_t dlt = 1;
    EXPECT_EQ(bpf_attach_adjust_dlt(&i.d, r.unit ? &i.l : nullptr, &dlt), r.err);
    EXPECT_EQ(dlt, r.dlt);
  }
}

// Encapsulations 20 and 31 take link type 178 once the unit's index is in
// the second index table.
TEST(bpfDlt, AttachAdjustmentIndexedUnit) {
  struct itable32 *saved = iftable[1];
  iftable[1] = itable32_create(0, 0);
  ASSERT_NE(iftable[1], nullptr);
  iface i(6, 20);
  uint32_t index = 0;
  ASSERT_EQ(itable32_alloc(iftable[1], &i.l, &index, ITABLE_PUBLIC), 0);
  i.l.ifl_index = index;
  uint32_t dlt = 1;
  EXPECT_EQ(bpf_attach_adjust_dlt(&i.d, &i.l, &dlt), 0);
  EXPECT_EQ(dlt, 178u);
  i.d.ifd_encap = 31;
  i.l.ifl_index = index + 1;
  dlt = 1;
  EXPECT_EQ(bpf_attach_adjust_dlt(&i.d, &i.l, &dlt), EOPNOTSUPP);
  EXPECT_EQ(dlt, 1u);
  itable32_remove(iftable[1], &index);
  itable32_destroy(iftable[1]);
  kern_free(iftable[1], M_ITABLE32);
  iftable[1] = saved;
}

}  // namespace
