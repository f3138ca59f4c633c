// Queue-counter blocks of forwarding-side devices: which blocks a device's
// queue configuration gives both statistics records and what a failed
// allocation leaves, the remote-counters record, the copy of a round into
// a kept record when the two layouts agree and differ, the predicates of
// who keeps queue statistics, and the encapsulation and LMI counters.

#include "ppp_test_units.h"
#include "../net/ifnet_fixture.h"
#include "../support/kmem_hooks.h"
#include "kernel_names.h"
#include "net/if_fr.h"
#include "net/if_sppp.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/pfestat.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using slot_t = struct if_pfe_q_counter_block *if_pfe_counters::*;
// Pointers to members let one constant name the same kind of block in any record, so a table row
// can list kinds once and be checked against stats, saved_stats or a hand-built record.
constexpr slot_t kEgress = &if_pfe_counters::pc_egress, kChassis = &if_pfe_counters::pc_chassis,
                 kRem = &if_pfe_counters::pc_egress_rem, kIngress = &if_pfe_counters::pc_ingress,
                 kIngressRem = &if_pfe_counters::pc_ingress_rem;
// Every kind must be listed here: held() counts through this array, so a kind left out would not
// show up as leaked or unexpectedly allocated.
constexpr slot_t kAll[] = {kEgress, kChassis, kRem, kIngress, kIngressRem};

// Owns the device tree for one test and undoes what a test changes outside it: the armed
// allocation failure and the global product type.
class if_pfe_cfg_qcount : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<iftest::hierarchy>();
    saved_product_ = qrv_product_type;
    kmem::log().clear();
  }
  void TearDown() override {
    // Disarmed first, so that no failure armed in a test can hit the teardown calls that follow.
    kmem::fail_from(0);
    for (ifd_t *d : devs_) {
      // State hanging off the device goes before the device: frame-relay state, unit
      // configurations, then the forwarding context, and ifd_remove last because the earlier calls
      // still need the device.
      fr_free_ifd_state(d);
      ifl_walk(d, [](void *, ifl_t *l) { return if_pfe_iflconfig_delete(l); }, nullptr);
      if_pfe_ifd_context_free(d);
      ifd_remove(d);
    }
    // The product type is a process-wide global, so a value left by the predicate table would
    // change the results of later tests.
    qrv_product_type = saved_product_;
    h_.reset();
  }
  // A device with a forwarding context and this queue configuration.
  ifd_t *device(uint16_t queues, uint32_t qflags = 0, uint16_t porttype = 0, bool context = true) {
    // Names and indexes follow the order of creation: the first device is xe-0/0/0 with index 10,
    // the second xe-0/0/1 with index 11. Expected log lines spell these names out, so making
    // another device earlier in a test changes them.
    const std::string name = "xe-0/0/" + std::to_string(devs_.size());
    ifd_t *d = h_->device(name, static_cast<uint16_t>(10 + devs_.size()));
    d->ifd_porttype = porttype;
    // Without a context ifd_pfe is left as the hierarchy made it, which the refusal test expects
    // to be null.
    if (context) {
      struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(d);
      c->queues = queues;
      c->qflags = qflags;
    }
    devs_.push_back(d);
    return d;
  }
  // Needs the whole line to match, newline included, but accepts it anywhere in the log; tests
  // that care about the number of lines check the log's size themselves.
  static bool logged(int priority, const std::string &line) {
    for (const auto &l : kmem::log())
      if (l.first == priority && l.second == line) return true;
    return false;
  }
  // Counts kinds with a block, from 0 to 5; the queue count inside a block plays no part.
  static int held(const struct if_pfe_counters &r) {
    int n = 0;
    for (slot_t s : kAll) n += r.*s != nullptr;
    return n;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  // Borrowed pointers into the tree held by h_, which is why TearDown walks them before it resets
  // h_.
  std::vector<ifd_t *> devs_;
  int saved_product_ = 0;
};

// ---- allocation ----

TEST_F(if_pfe_cfg_qcount, EachQueueKindGetsABlockInBothRecords) {
  // Each row gives a configuration and the kinds it must produce. Port type 29 brings the ingress
  // block even with the flag clear, and together with the remaining flag it brings the
  // ingress-remaining block too.
  struct Case {
    const char *what;
    uint16_t queues;
    uint32_t qflags;
    uint16_t porttype;
    std::vector<slot_t> kinds;
    int64_t block_bytes;  // 8 + 240 per queue
  } cases[] = {
      {"eight queues, remaining and ingress", 8, IF_PFE_QF_REMAINING | IF_PFE_QF_INGRESS, 0,
       {kEgress, kChassis, kRem, kIngress, kIngressRem}, 1928},
      {"egress and chassis only", 8, 0, 0, {kEgress, kChassis}, 1928},
      {"remaining without ingress", 4, IF_PFE_QF_REMAINING, 0, {kEgress, kChassis, kRem}, 968},
      {"ingress without remaining", 4, IF_PFE_QF_INGRESS, 0, {kEgress, kChassis, kIngress}, 968},
      {"port type 29 without the ingress flag", 2, 0, 29, {kEgress, kChassis, kIngress}, 488},
      {"port type 29 with remaining", 1, IF_PFE_QF_REMAINING, 29, {kEgress, kChassis, kRem, kIngress, kIngressRem},
       248},
  };
  for (const Case &c : cases) {
    ifd_t *d = device(c.queues, c.qflags, c.porttype);
    // The baseline is read after the device and its context exist, so the differences below count
    // what ifd_q_stats_alloc takes and nothing else.
    const int64_t bytes0 = kmem::bytes(M_DEVBUF), blocks0 = kmem::blocks(M_DEVBUF);
    ASSERT_EQ(ifd_q_stats_alloc(d), 0) << c.what;
    // Doubled because both records get their own set: the first row has 5 kinds, so 10 blocks of
    // 1928 bytes, 19280 in all.
    const int64_t n = static_cast<int64_t>(c.kinds.size()) * 2;
    EXPECT_EQ(kmem::blocks(M_DEVBUF) - blocks0, n) << c.what;
    EXPECT_EQ(kmem::bytes(M_DEVBUF) - bytes0, n * c.block_bytes) << c.what;
    for (const struct if_pfe_counters *r : {&d->ifd_pfe->stats, &d->ifd_pfe->saved_stats}) {
      EXPECT_EQ(held(*r), static_cast<int>(c.kinds.size())) << c.what;
      for (slot_t s : c.kinds) {
        ASSERT_NE(r->*s, nullptr) << c.what;
        EXPECT_EQ((r->*s)->qb_count, c.queues) << c.what;
        EXPECT_EQ((r->*s)->qb_q[c.queues - 1].qc_counter[13], 0u) << c.what << ": zeroed to the last queue";
      }
    }
    EXPECT_NE(d->ifd_pfe->stats.pc_egress, d->ifd_pfe->saved_stats.pc_egress) << "each record its own blocks";
    // The free has two duties, checked separately below: the bytes must return to the baseline,
    // and the pointers must be cleared so that no record still names a released block.
    ifd_q_stats_free(d->ifd_pfe);
    EXPECT_EQ(kmem::bytes(M_DEVBUF), bytes0) << c.what;
    EXPECT_EQ(held(d->ifd_pfe->stats) + held(d->ifd_pfe->saved_stats), 0) << c.what;
  }
  ifd_q_stats_free(nullptr);
}

TEST_F(if_pfe_cfg_qcount, RefusalsAndFailuresLeaveNoBlocks) {
  ifd_t *bare = device(8, 0, 0, false);
  EXPECT_EQ(ifd_q_stats_alloc(bare), EINVAL);
  EXPECT_TRUE(logged(3, "xe-0/0/0: Cannot allocate queues (No PFE context)\n"));
  // A refusal must not create the missing context as a side effect.
  EXPECT_EQ(bare->ifd_pfe, nullptr);
  ifd_t *none = device(0);
  EXPECT_EQ(ifd_q_stats_alloc(none), EINVAL);
  EXPECT_TRUE(logged(3, "xe-0/0/1: Invalid queue configuration (0 queues)\n"));
  EXPECT_EQ(held(none->ifd_pfe->stats), 0);
  // Ten blocks; whichever fails, none stays.
  ifd_t *d = device(8, IF_PFE_QF_REMAINING | IF_PFE_QF_INGRESS);
  // Five kinds in two records make ten allocations. With nth at 7, six blocks already exist when
  // the failure comes, and they must be released and their slots cleared in both records. The
  // device is reused, so each pass also relies on the one before having left it empty.
  for (int nth = 1; nth <= 10; nth++) {
    const int64_t bytes0 = kmem::bytes(M_DEVBUF);
    kmem::fail_once(nth);
    EXPECT_EQ(ifd_q_stats_alloc(d), ENOMEM) << nth;
    kmem::fail_from(0);
    EXPECT_EQ(kmem::bytes(M_DEVBUF), bytes0) << nth;
    EXPECT_EQ(held(d->ifd_pfe->stats) + held(d->ifd_pfe->saved_stats), 0) << nth;
  }
}

// The remote record takes three allocations in a fixed order: the record, its egress block, its
// chassis block. Each has its own message, so failure nth must log lines[nth - 1].
TEST_F(if_pfe_cfg_qcount, RemoteCountersAreMadeOnceOrNotAtAll) {
  ifd_t *d = device(4);
  struct if_pfe_ifd_context *c = d->ifd_pfe;
  const char *lines[] = {"if_rpfe_counters_stats_alloc Couldn't allocate rpfe counters!\n",
                         "if_rpfe_counters_stats_alloc Couldn't allocate rpfe queue counters!\n",
                         "if_rpfe_counters_stats_alloc Couldn't allocate rpfe chassis queue counters!\n"};
  for (int nth = 1; nth <= 3; nth++) {
    const int64_t bytes0 = kmem::bytes(M_IFSTAT);
    // Cleared on each pass so that exactly one line can be demanded; a later step logging as well
    // would make the size 2.
    kmem::log().clear();
    kmem::fail_once(nth);
    EXPECT_EQ(if_rpfe_counters_stats_alloc(c, 4), ENOMEM) << nth;
    kmem::fail_from(0);
    EXPECT_EQ(c->remote_counters, nullptr) << nth;
    EXPECT_EQ(kmem::bytes(M_IFSTAT), bytes0) << nth;
    // Fatal on purpose, since the next check indexes the first entry.
    ASSERT_EQ(kmem::log().size(), 1u) << nth;
    EXPECT_EQ(kmem::log()[0], (std::pair<int, std::string>{3, lines[nth - 1]}));
  }
  // The context is configured for 4 queues but 6 are asked for, which shows that the block size
  // comes from the argument.
  ASSERT_EQ(if_rpfe_counters_stats_alloc(c, 6), 0);
  struct if_pfe_counters *r = c->remote_counters;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pc_egress->qb_count, 6);
  EXPECT_EQ(r->pc_chassis->qb_count, 6);
  EXPECT_EQ(r->pc_ingress, nullptr);
  EXPECT_EQ(r->pc_traffic[0], 0u);
  // Success here does not mean room for the requested count: asking for 2 returns 0 and leaves the
  // 6-queue blocks in place, so a caller cannot resize the record this way.
  EXPECT_EQ(if_rpfe_counters_stats_alloc(c, 2), 0);
  EXPECT_EQ(c->remote_counters, r) << "an existing record stays";
  EXPECT_EQ(r->pc_egress->qb_count, 6);
}

// ---- the copy of a round ----

// A record with blocks of these counts (0: none), counters marked `mark`.
struct record {
  struct if_pfe_counters r = {};
  // Kept apart from r so that the destructor frees the blocks this record made, whatever a copy
  // has done to the pointers in r.
  std::vector<struct if_pfe_q_counter_block *> owned;
  // Queue q of a block holds mark + q, so mark 100 with 4 queues gives 100 to 103 and a copy that
  // stops short or shifts queues shows.
  record(uint64_t mark, std::initializer_list<std::pair<slot_t, uint16_t>> blocks, bool lsi = false) {
    for (uint64_t &v : r.pc_traffic) v = mark;
    r.pc_totals.qc_counter[0] = mark;
    r.pc_peer_mask = static_cast<uint32_t>(mark);
    for (auto [s, n] : blocks) {
      // EXPECT and not ASSERT, because the fatal form returns from the function in a way a
      // constructor does not allow.
      EXPECT_EQ(if_pfe_queue_counters_alloc(&(r.*s), IF_PFE_QBLOCK_SIZE(n), n), 0);
      for (uint16_t q = 0; q < n; q++) (r.*s)->qb_q[q].qc_counter[0] = mark + q;
      owned.push_back(r.*s);
    }
    if (lsi) {
      r.pc_lsi = new if_pfe_counters_lsi_stats{};
      r.pc_lsi->lsi_counter[0] = mark;
    }
  }
  ~record() {
    for (auto *b : owned) kern_free(b, M_DEVBUF);
    delete r.pc_lsi;
  }
  uint64_t first(slot_t s) const { return (r.*s)->qb_q[0].qc_counter[0]; }
};

// Source values start at 100 and destination values at 7, so each value read back tells which
// record it came from.
TEST_F(if_pfe_cfg_qcount, ARoundIsCopiedWholeIntoTheSameLayout) {
  ifd_t *d = device(4);
  record src(100, {{kEgress, 4}, {kChassis, 4}, {kRem, 4}, {kIngress, 4}, {kIngressRem, 4}}, true);
  record dst(7, {{kEgress, 4}, {kChassis, 4}, {kRem, 4}, {kIngress, 4}, {kIngressRem, 4}}, true);
  // A shallow copy: it remembers the destination's pointers, not the counters behind them. Had the
  // source's pointers been carried over with the record, both would share blocks and a later round
  // would alter the kept one.
  const struct if_pfe_counters before = dst.r;
  if_pfe_copy_counters(d, &src.r, &dst.r);
  for (slot_t s : kAll) {
    EXPECT_EQ(dst.r.*s, before.*s) << "the destination keeps its own blocks";
    EXPECT_EQ(dst.first(s), 100u);
    EXPECT_EQ((dst.r.*s)->qb_q[3].qc_counter[0], 103u);
  }
  EXPECT_EQ(dst.r.pc_lsi, before.pc_lsi);
  EXPECT_EQ(dst.r.pc_lsi->lsi_counter[0], 100u);
  EXPECT_EQ(dst.r.pc_traffic[10], 100u);
  EXPECT_EQ(dst.r.pc_totals.qc_counter[0], 100u);
  EXPECT_EQ(dst.r.pc_peer_mask, 100u);
  EXPECT_TRUE(kmem::log().empty());
}

TEST_F(if_pfe_cfg_qcount, LayoutsThatDifferStopTheCopy) {
  // The rows pin the order of work. Pairs, where one side lacks a block, are checked before
  // anything is copied, so matching egress blocks stay untouched too. Counts are checked kind by
  // kind: egress, remaining and ingress, with chassis after them, so an ingress mismatch of 2
  // against 4 comes when egress and remaining are already copied.
  struct Case {
    const char *what;
    std::vector<std::pair<slot_t, uint16_t>> src, dst;
    std::string line;
    std::vector<slot_t> copied;  // kinds copied before the stop
  } cases[] = {
      {"remaining on the source only",
       {{kEgress, 4}, {kChassis, 4}, {kRem, 4}},
       {{kEgress, 4}, {kChassis, 4}},
       "xe-0/0/0: invalid PFE remaining queue counter pairs to copy, src 0x",
       {}},
      {"chassis on the destination only",
       {{kEgress, 4}},
       {{kEgress, 4}, {kChassis, 4}},
       "xe-0/0/0: invalid PFE chassis queue counter pairs to copy, src 0x0, dst 0x",
       {}},
      {"egress counts differ",
       {{kEgress, 4}, {kChassis, 4}},
       {{kEgress, 8}, {kChassis, 4}},
       "xe-0/0/0: cannot copy mismatched PFE queue counters, src 4, dst 8\n",
       {}},
      {"ingress counts differ after the egress kinds",
       {{kEgress, 4}, {kRem, 4}, {kIngress, 2}, {kChassis, 4}},
       {{kEgress, 4}, {kRem, 4}, {kIngress, 4}, {kChassis, 4}},
       "xe-0/0/0: cannot copy mismatched PFE ingress queue counters, src 2, dst 4\n",
       {kEgress, kRem}},
      {"chassis counts differ last",
       {{kEgress, 4}, {kChassis, 2}},
       {{kEgress, 4}, {kChassis, 4}},
       "xe-0/0/0: cannot copy mismatched PFE chassis queue counters, src 2, dst 4\n",
       {kEgress}},
  };
  ifd_t *d = device(4);
  for (const Case &c : cases) {
    // Built empty and filled below, because the rows hold vectors and the constructor takes an
    // initializer list.
    record src(100, {}), dst(7, {});
    for (auto [s, n] : c.src) {
      ASSERT_EQ(if_pfe_queue_counters_alloc(&(src.r.*s), IF_PFE_QBLOCK_SIZE(n), n), 0);
      (src.r.*s)->qb_q[0].qc_counter[0] = 100;
      // Handed to the record so that its destructor frees the block even if an assertion ends the
      // test early.
      src.owned.push_back(src.r.*s);
    }
    for (auto [s, n] : c.dst) {
      ASSERT_EQ(if_pfe_queue_counters_alloc(&(dst.r.*s), IF_PFE_QBLOCK_SIZE(n), n), 0);
      (dst.r.*s)->qb_q[0].qc_counter[0] = 7;
      dst.owned.push_back(dst.r.*s);
    }
    kmem::log().clear();
    if_pfe_copy_counters(d, &src.r, &dst.r);
    ASSERT_EQ(kmem::log().size(), 1u) << c.what;
    EXPECT_EQ(kmem::log()[0].first, 2) << c.what;
    // A prefix match: the pair messages go on with block addresses that vary between runs, so
    // those rows end at 0x. The chassis row can include src 0x0 because its source block is null.
    EXPECT_EQ(kmem::log()[0].second.rfind(c.line, 0), 0u) << c.what << ": " << kmem::log()[0].second;
    // The record goes after the blocks, so a stopped copy can leave new queue blocks beside old
    // traffic counters.
    EXPECT_EQ(dst.r.pc_traffic[0], 7u) << c.what << ": the record itself is not copied";
    for (auto [s, n] : c.dst) {
      bool copied = false;
      for (slot_t k : c.copied) copied |= k == s;
      EXPECT_EQ(dst.first(s), copied ? 100u : 7u) << c.what;
    }
  }
}

// The layouts differ in both ways that stop an ordinary device: egress has 4 queues against 8, and
// remaining exists on the source alone. For a controller the copy still goes through.
TEST_F(if_pfe_cfg_qcount, AControllerCopiesOnlyTheRecordAndItsLinkServicesBlock) {
  ifd_t *d = device(4);
  d->ifd_media.ifd_link = IFD_LINK_CONTROLLER;
  record src(100, {{kEgress, 4}, {kRem, 4}}, true);
  record dst(7, {{kEgress, 8}}, true);
  struct if_pfe_q_counter_block *kept = dst.r.pc_egress;
  if_pfe_copy_counters(d, &src.r, &dst.r);
  EXPECT_TRUE(kmem::log().empty()) << "no pair or count checks";
  EXPECT_EQ(dst.r.pc_traffic[0], 100u);
  EXPECT_EQ(dst.r.pc_lsi->lsi_counter[0], 100u);
  EXPECT_EQ(dst.r.pc_egress, kept);
  EXPECT_EQ(dst.first(kEgress), 7u) << "blocks are left as they were";
  // The record is copied but its block pointers are not: the source has a remaining block, yet the
  // destination's slot stays null.
  EXPECT_EQ(dst.r.pc_egress_rem, nullptr);
}

// ---- who keeps queue statistics ----

TEST_F(if_pfe_cfg_qcount, ThePredicatesFollowOptionsPortTypeAndProduct) {
  // The last three columns are the answers for driver, device and unit. Driver and device are not
  // opposites: port type 79 with per-unit scheduling gives 1 for both. In every row where the
  // driver answers 1 the unit answers 0. Port type 51 shows the product's part: products 16 and 52
  // leave it to the driver, 19 to the generic code.
  struct Case {
    uint16_t options, porttype;
    int product;
    int driver, device, unit;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 0, 0, 0, 1, 1},
      {IFD_OPT_SHARED_SCHED, 0, 0, 0, 1, 1},
      {IFD_OPT_HIER_SCHED, 0, 0, 0, 1, 1},
      {0x0001, 0, 0, 0, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 64, 0, 1, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 73, 0, 1, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 79, 0, 1, 1, 0},
      {IFD_OPT_HIER_SCHED, 79, 0, 0, 1, 0},
      {IFD_OPT_PER_UNIT_SCHED, 51, 16, 1, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 51, 19, 0, 1, 1},
      {IFD_OPT_PER_UNIT_SCHED, 63, 22, 1, 1, 0},
      {IFD_OPT_PER_UNIT_SCHED, 75, 32, 1, 1, 0},
      {IFD_OPT_PER_UNIT_SCHED, 76, 55, 1, 1, 0},
      {IFD_OPT_PER_UNIT_SCHED, 76, 33, 0, 1, 1},
      {IFD_OPT_PER_UNIT_SCHED, 51, 52, 1, 0, 0},
      {IFD_OPT_PER_UNIT_SCHED, 29, 0, 0, 1, 0},
      {IFD_OPT_SHARED_SCHED, 67, 0, 0, 1, 0},
      {IFD_OPT_SHARED_SCHED, 104, 0, 0, 1, 0},
      {IFD_OPT_SHARED_SCHED, 63, 21, 0, 1, 1},
  };
  ifd_t *d = device(8);
  ifl_t *l = h_->unit(d, 0, 900);
  for (const Case &c : cases) {
    // One device and one unit serve all rows, so the predicates must read these fields and the
    // product type afresh on each call.
    d->ifd_options = c.options;
    d->ifd_porttype = c.porttype;
    qrv_product_type = c.product;
    const std::string what = "options " + std::to_string(c.options) + " port type " + std::to_string(c.porttype) +
                             " product " + std::to_string(c.product);
    EXPECT_EQ(if_pfe_driver_handles_ifd_q_stats(d), c.driver) << what;
    EXPECT_EQ(if_pfe_ifd_generic_q_stats_needed(d), c.device) << what;
    EXPECT_EQ(if_pfe_ifl_generic_q_stats_needed(d, l), c.unit) << what;
  }
  // A unit answers for the port type of its own device.
  ifd_t *other = device(8, 0, 29);
  d->ifd_options = IFD_OPT_PER_UNIT_SCHED;
  d->ifd_porttype = 0;
  qrv_product_type = 0;
  ifl_t *foreign = h_->unit(other, 0, 901);
  // Under these settings a unit of d itself answers 1, as in the second row. The 0 shows that the
  // unit's own device, port type 29, is consulted and not just the device passed in.
  EXPECT_EQ(if_pfe_ifl_generic_q_stats_needed(d, foreign), 0);
  // Both units are removed before TearDown removes their devices.
  ifl_remove(foreign);
  ifl_remove(l);
}

// ---- encapsulation and LMI counters ----

TEST_F(if_pfe_cfg_qcount, EncapsulationAndLmiCountersByLinkType) {
  ifd_t *d = device(0);
  ASSERT_EQ(fr_alloc_ifd_state(d), 0);
  // These point into the frame-relay state itself, so they are good only until fr_free_ifd_state
  // below.
  uint32_t *encap = fr_ifd_encap_stats(d), *lmi = fr_ifd_lmi_stats(d);
  ASSERT_NE(encap, nullptr);
  ASSERT_NE(lmi, nullptr);
  // With 4 as the second argument the calls return the live counters, compared here by address;
  // with 6, further down, they clear the counters and return null.
  for (uint8_t lt : {5, 10, 18, 28, 39, 48, 49, 50, 65, 66, 67}) {
    d->ifd_media.ifd_link = lt;
    EXPECT_EQ(if_pfe_encap_stats(d, 4), encap) << int{lt};
    EXPECT_EQ(if_pfe_lmi_stats(d, 4), lmi) << int{lt};
  }
  for (uint8_t lt : {3, 38}) {
    d->ifd_media.ifd_link = lt;
    EXPECT_EQ(if_pfe_encap_stats(d, 4), nullptr) << int{lt};
  }
  // The loop above ended on link type 38, so that is the type asked about here; type 3, set next,
  // has LMI counters though it has no encapsulation counters.
  EXPECT_EQ(if_pfe_lmi_stats(d, 4), nullptr) << "a controller has none";
  d->ifd_media.ifd_link = 3;
  EXPECT_EQ(if_pfe_lmi_stats(d, 4), lmi) << "the LMI counters go with the frame-relay state";
  // A clear zeroes the third to sixth encapsulation counters and every LMI
  // counter.
  d->ifd_media.ifd_link = 5;
  // Distinct values show which words a clear spares: 10 and 11 must survive while 12 to 15 become
  // 0.
  for (int i = 0; i < FR_ENCAP_STATS_WORDS; i++) encap[i] = 10 + i;
  for (int i = 0; i < FR_LMI_STATS_WORDS; i++) lmi[i] = 20 + i;
  EXPECT_EQ(if_pfe_encap_stats(d, 6), nullptr);
  const uint32_t after[FR_ENCAP_STATS_WORDS] = {10, 11, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(encap, after, sizeof after), 0);
  EXPECT_EQ(if_pfe_lmi_stats(d, 6), nullptr);
  for (int i = 0; i < FR_LMI_STATS_WORDS; i++) EXPECT_EQ(lmi[i], 0u) << i;
  // Without the state, or a PPP device without its unit's record: none.
  fr_free_ifd_state(d);
  EXPECT_EQ(if_pfe_encap_stats(d, 4), nullptr);
  // Null is also what a successful clear returns, so the point here is that clearing without the
  // state is accepted.
  EXPECT_EQ(if_pfe_lmi_stats(d, 6), nullptr);
  // For this link type the counters are reached through a unit and its PPP record, so each missing
  // link in that chain is tried before the record is attached.
  d->ifd_media.ifd_link = 4;
  EXPECT_EQ(if_pfe_encap_stats(d, 4), nullptr) << "no unit";
  ifl_t *l = h_->unit(d, 0, 902);
  EXPECT_EQ(if_pfe_encap_stats(d, 4), nullptr) << "a unit without a PPP record";
  // With the record, its counters; a clear zeroes the third to sixth.
  struct ppp_ifl *pp = ppp_test_attach(l);
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(if_pfe_encap_stats(d, 4), pp->pp_encap_stats);
  for (int i = 0; i < PPP_ENCAP_STATS_WORDS; i++) pp->pp_encap_stats[i] = 30 + i;
  EXPECT_EQ(if_pfe_encap_stats(d, 6), nullptr);
  const uint32_t cleared[PPP_ENCAP_STATS_WORDS] = {30, 31, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(pp->pp_encap_stats, cleared, sizeof cleared), 0);
  d->ifd_media.ifd_link = 5;
  // The PPP record is still attached and the frame-relay state is gone, so null proves that the
  // link type picks the source, not whichever counters happen to exist.
  EXPECT_EQ(if_pfe_encap_stats(d, 4), nullptr) << "a frame-relay link type reads no PPP record";
  // The record comes off while its unit still exists; the unit is removed after it.
  ppp_test_detach(l);
  ifl_remove(l);
}

}  // namespace
