// The optics link record conversion (words moved as the readers' layout
// has them, four lanes at most) and the lsi statistics blocks of a
// device's statistics records.

#include <gtest/gtest.h>

#include <vector>

#include "kmem_hooks.h"

#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_optics.h"
#include "sys/errno.h"
#include "sys/syslog.h"

namespace {

// A received record whose word k holds 1000 + k (word 31: the lane count).
struct if_pfe_optics_link_rx received(uint32_t lanes) {
  struct if_pfe_optics_link_rx r = {};
  // The added 0x10000 sets a bit above the low half of each word, so a field that keeps 16 bits
  // can be told from one that keeps the whole word. Word 0 holds 0x103e8: cut to 16 bits it reads
  // 1000.
  for (uint32_t k = 0; k < IF_PFE_OPTICS_WORDS; k++) r.w[k] = 0x10000 + 1000 + k;
  // Set after the loop, which has just filled word 31 like the others.
  r.w[31] = lanes;
  return r;
}

TEST(if_pfe_optics, WordsMoveToTheReadersLayout) {
  const struct if_pfe_optics_link_rx r = received(2);
  struct if_pfe_optics_link c = {};
  ASSERT_EQ(if_pfe_optics_link_info_ipc(&r, &c), 0);
  EXPECT_EQ(c.w0, 1000) << "the low 16 bits of word 0";
  EXPECT_EQ(c.w30, 1030);
  EXPECT_EQ(c.w52, 0x10000u + 1052);
  EXPECT_EQ(c.w53, 0x10000u + 1053);
  // Each group of the layout against the received words it takes.
  struct group {
    const uint32_t *at;
    uint32_t first, count;
  };
  // Single words are taken by address so that they pass through the same loop as the arrays. The
  // second member is the received word that the first element must equal, so w6_17[3] is checked
  // against word 9.
  const group groups[] = {{c.w1_3, 1, 3},   {&c.w5, 5, 1},      {&c.w4, 4, 1},      {c.w6_17, 6, 12},
                          {c.w22_25, 22, 4}, {c.w18_21, 18, 4}, {c.w26_29, 26, 4}};
  for (const group &g : groups)
    for (uint32_t i = 0; i < g.count; i++) EXPECT_EQ(g.at[i], 0x10000u + 1000 + g.first + i) << "word " << g.first + i;
  EXPECT_EQ(c.lanes_count, 2u);
  // Lanes start at word 32 and take five words each: word 2 of lane 1 is received word 32 + 5 + 2
  // = 39. Four lanes end before word 32 + 20 = 52, which is where w52 is taken from.
  for (uint32_t k = 0; k < 2; k++)
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(c.lanes[k].w[i], 0x10000u + 1032 + 5 * k + i);
}

TEST(if_pfe_optics, LanesAboveFourKeepTheirCountAndLanesNotReceivedStay) {
  struct row {
    uint32_t lanes;
    uint32_t copied;
  };
  for (const row r : {row{6, 4}, row{0xffffffffu, 4}, row{4, 4}, row{1, 1}, row{0, 0}}) {
    const struct if_pfe_optics_link_rx rx = received(r.lanes);
    struct if_pfe_optics_link c;
    // The fill marks what the conversion leaves alone: a lane that was not received still reads
    // 0xeeeeeeee.
    memset(&c, 0xee, sizeof c);
    ASSERT_EQ(if_pfe_optics_link_info_ipc(&rx, &c), 0);
    // The count comes through as received even when it is above the lanes copied, 6 against 4 in
    // the first row, so a reader of the record has to bound its own loop over lanes.
    EXPECT_EQ(c.lanes_count, r.lanes);
    for (uint32_t k = 0; k < IF_PFE_OPTICS_LANES; k++)
      EXPECT_EQ(c.lanes[k].w[0], k < r.copied ? 0x10000u + 1032 + 5 * k : 0xeeeeeeeeu) << r.lanes << " lane " << k;
  }
}

TEST(if_pfe_optics, MissingRecordsAreRefused) {
  const struct if_pfe_optics_link_rx rx = received(1);
  struct if_pfe_optics_link c = {};
  struct if_pfe_optics_lane lane = {};
  // The log is shared by the cases, so the first new entry is found by the size it had before the
  // calls.
  const size_t from = kmem::log().size();
  EXPECT_EQ(if_pfe_optics_link_info_ipc(nullptr, &c), EINVAL);
  EXPECT_EQ(if_pfe_optics_link_info_ipc(&rx, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_optics_lane_info_ipc(nullptr, &lane), EINVAL);
  EXPECT_EQ(if_pfe_optics_lane_info_ipc(&lane, nullptr), EINVAL);
  ASSERT_GT(kmem::log().size(), from);
  EXPECT_EQ(kmem::log()[from].first, LOG_ERR);
  // Searching backwards from position 0 makes this a prefix test. The pointer values that follow
  // in the line differ from run to run and are left out.
  EXPECT_EQ(kmem::log()[from].second.rfind("if_pfe_optics_link_info_ipc: bad parameters dst(0x", 0), 0u);
}

TEST(if_pfe_lsi, ASecondAllocationKeepsTheFirstBlocks) {
  ifd_t ifd = {};
  strcpy(ifd.ifd_name, "so-1/0/0");
  const size_t from = kmem::log().size();
  EXPECT_EQ(if_pfe_lsi_stats_alloc(&ifd), EINVAL);
  ASSERT_GT(kmem::log().size(), from);
  EXPECT_EQ(kmem::log()[from].second, "so-1/0/0: cannot allocate lsi-stats (no pfe context)\n");

  struct if_pfe_ifd_context ctx = {};
  ifd.ifd_pfe = &ctx;
  ASSERT_EQ(if_pfe_lsi_stats_alloc(&ifd), 0);
  ASSERT_NE(ctx.stats.pc_lsi, nullptr);
  ASSERT_NE(ctx.saved_stats.pc_lsi, nullptr);
  // A marked counter shows that the second allocation neither replaces the block nor clears it.
  ctx.stats.pc_lsi->lsi_counter[1] = 42;
  struct if_pfe_counters_lsi_stats *first = ctx.stats.pc_lsi, *saved = ctx.saved_stats.pc_lsi;
  ASSERT_EQ(if_pfe_lsi_stats_alloc(&ifd), 0);
  EXPECT_EQ(ctx.stats.pc_lsi, first);
  EXPECT_EQ(ctx.saved_stats.pc_lsi, saved);
  EXPECT_EQ(ctx.stats.pc_lsi->lsi_counter[1], 42u);
  if_pfe_lsi_stats_free(&ctx);
  EXPECT_EQ(ctx.stats.pc_lsi, nullptr);
  EXPECT_EQ(ctx.saved_stats.pc_lsi, nullptr);
  if_pfe_lsi_stats_free(&ctx);  // twice is harmless
}

}  // namespace
