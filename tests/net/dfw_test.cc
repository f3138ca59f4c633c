// Filter program checks, conversion, interpretation and the policer.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "kmem_hooks.h"
#include "dfw_programs.h"
#include "dfw_support.h"
#include "netpfe/pfe_peer.h"
#include "sys/errno.h"

using namespace dfwb;
using dfwt::ld32;

namespace {

// Clears the kernel log and the filter statistics before each case, so that cases can assert
// absolute counter values and exact log sizes. Other globals, such as the product type or the
// hardware filter flag, are not reset here; a case that changes one has to put it back itself.
class dfwCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    kmem::log().clear();
    memset(dfw_stats, 0, sizeof dfw_stats);
  }
};

TEST_F(dfwCheck, BaseProgramPassesAndClearsCountersAndStates) {
  Program p = base_program();
  uint8_t *img;
  // On failure the last kernel log line is printed, which usually names the reason for the
  // refusal.
  ASSERT_EQ(dfwt::check(p, &img), 0) << (kmem::log().empty() ? "" : kmem::log().back().second);
  EXPECT_TRUE(dfw_image_verified(img));
  uint32_t c = dfwt::counter_offset(img, 0);
  // In a counter record the packet count is at byte 132 and the byte count at 136.
  EXPECT_EQ(ld32(img + c + 132), 0u);
  EXPECT_EQ(ld32(img + c + 136), 0u);
  // Terminals now name their actions; the one without action reads 4.
  uint32_t code = 344 + 6 * 52 + 133 + 144 + 176 + 8;
  // The sum above puts the code at byte 1117, which is not 4-byte aligned, so words are read
  // through ld32. tail + 3 is the last word of the code.
  uint32_t tail = static_cast<uint32_t>(p.code.size()) - 4;
  EXPECT_EQ(ld32(img + code + 4 * (tail + 3)), 4u);
  EXPECT_EQ(ld32(img + code + 4 * 10), term(0));
  dfw_image_free(img);

  // Policer states the image already has are zeroed by acceptance.
  std::vector<uint8_t> b = p.image();
  img = dfwt::load(b);
  ASSERT_EQ(dfw_image_alloc_policer_states(img, M_WAITOK), 0);
  // All four fields are set to non-zero values, so the comparison with a zeroed state below shows
  // that the check cleared every one of them.
  dfw_image_policer_states(img)[0] = {1, 2, 3, 4};
  std::vector<uint16_t> scratch(b.size() / 4);
  ASSERT_EQ(dfw_check_filter(static_cast<uint32_t>(b.size()), img, scratch.data()), 0);
  dfw_policer_state zero{};
  EXPECT_EQ(memcmp(dfw_image_policer_states(img), &zero, sizeof zero), 0);
  EXPECT_EQ(dfw_image_policer_state(img, 1), nullptr);  // one policer only
  dfw_image_free(img);

  // States are sized from an unchecked header only within the image.
  uint32_t huge = 0xfffffff0u;
  // Bytes 308-311 of the header hold the size of the policer section, 176 for one policer. The
  // image has not been through the check here, so the allocation itself has to compare this size
  // with the image's length.
  memcpy(&b[308], &huge, 4);
  img = dfwt::load(b);
  EXPECT_EQ(dfw_image_alloc_policer_states(img, M_WAITOK), EINVAL);
  EXPECT_EQ(dfw_image_policer_states(img), nullptr);
  dfw_image_free(img);
}

// The check's own stack failing to allocate refuses the program with
// ENOMEM: it is not marked checked and nothing stays allocated.
TEST_F(dfwCheck, AllocationFailureRefusesWithEnomem) {
  Program p = base_program();
  std::vector<uint8_t> b = p.image();
  int failed = 0;
  bool done = false;
  // Fails the first allocation, then the second and so on, until the check completes without
  // reaching the failing one. That run ends the loop; the limit of 10 only stops a check that
  // never succeeds.
  for (int nth = 1; nth <= 10 && !done; nth++) {
    SCOPED_TRACE(nth);
    uint8_t *img = dfwt::load(b);
    std::vector<uint16_t> scratch(b.size() / 4);
    int64_t temp = kmem::blocks(M_TEMP);
    // Armed after the image is loaded, so that the failure falls inside the check and not in the
    // setup.
    kmem::fail_once(nth);
    int error = dfw_check_filter(static_cast<uint32_t>(b.size()), img, scratch.data());
    // Disarmed at once: in the successful run the failure has not been used up and would otherwise
    // hit a later allocation.
    kmem::fail_once(0);
    if (error == 0) {
      done = true;
      EXPECT_TRUE(dfw_image_verified(img));
    } else {
      failed++;
      EXPECT_EQ(error, ENOMEM);
      EXPECT_FALSE(dfw_image_verified(img));
    }
    // Holds for both outcomes: the temporary stack is released on success as well as on failure.
    EXPECT_EQ(kmem::blocks(M_TEMP), temp);
    dfw_image_free(img);
  }
  EXPECT_TRUE(done);
  // Without this the case would pass even if the check had no allocation to fail.
  EXPECT_GT(failed, 0) << "the check allocated nothing";
}

TEST_F(dfwCheck, EachMutationFailsWithItsCounter) {
  for (const Mutation &c : mutations()) {
    Program p = base_program();
    c.mutate(p);
    // Counters add up over the loop, so each mutation is judged by the difference. Exactly one of
    // counters 6 to 31 may move, by one; a second one moving would mean that the check went on
    // after its first error.
    auto before = dfwt::stats();
    EXPECT_EQ(dfwt::check(p, nullptr), EINVAL) << "counter " << c.counter;
    auto after = dfwt::stats();
    for (int i = 6; i <= 31; i++)
      EXPECT_EQ(after[i] - before[i], i == c.counter ? 1u : 0u) << "case " << c.counter << " counter " << i;
  }
  // A length below the header is refused before any header byte is read.
  std::vector<uint16_t> scratch(4);
  uint8_t *img = dfw_image_alloc(343, M_WAITOK);
  memset(img, 0xee, 343);
  EXPECT_EQ(dfw_check_filter(343, img, scratch.data()), EINVAL);
  // One count comes from a mutation in the loop above and one from this image, which is a byte
  // shorter than the 344-byte header.
  EXPECT_EQ(dfw_stats[6], 2u);
  dfw_image_free(img);
}

TEST_F(dfwCheck, SectionSizesDoNotWrap) {
  Program p = base_program();
  std::vector<uint8_t> b = p.image();
  // Two section sizes whose 32-bit sum wraps to the real total.
  uint32_t s5 = 0x80000000u, s6 = 0x80000000u;
  memcpy(&b[312], &s5, 4);
  memcpy(&b[300], &s6, 4);
  uint8_t *img = dfwt::load(b);
  std::vector<uint16_t> scratch(b.size());
  // Called directly, so the key size that dfw_check_filter would work out is passed by hand: 29 is
  // the size for protocol 2 on chip 0.
  EXPECT_EQ(dfw_sanitize(static_cast<uint32_t>(b.size()), img, 29, scratch.data()), EINVAL);
  EXPECT_EQ(dfw_stats[8], 1u);
  dfw_image_free(img);
}

TEST_F(dfwCheck, ErrorStatsLogExactly) {
  Program p = base_program();
  // This first refusal leaves its counter at 1. The log is cleared before the second check but the
  // statistics are not, which is why both errors are listed below.
  p.version = 3;
  EXPECT_EQ(dfwt::check(p, nullptr), EINVAL);
  p = base_program();
  // The skip of 4000 words points far beyond the end of the code.
  p.code[11] = cmp8(16, 0, false, 17, 4000);
  kmem::log().clear();
  EXPECT_EQ(dfwt::check(p, nullptr), EINVAL);
  ASSERT_EQ(kmem::log().size(), 3u);
  const std::string &first = kmem::log()[0].second;
  EXPECT_EQ(first.rfind("dfw_check_filter():dfw.c:", 0), 0u) << first;
  // The prefix carries a source line number, so only its start and the text from the first space
  // on are compared.
  EXPECT_EQ(first.substr(first.find(' ')), " dfw_sanitize() returned error \n") << first;
  EXPECT_EQ(kmem::log()[1], (std::pair<int, std::string>{3, "1 bad_version errors . \n"}));
  EXPECT_EQ(kmem::log()[2], (std::pair<int, std::string>{3, "1 branch_too_far  errors . \n"}));
}

TEST_F(dfwCheck, KeySizesByProtocolAndChip) {
  struct Case {
    uint8_t proto, chip;
    uint32_t product;
    int size;
  };
  // Only protocol 5 depends on the product type, and only on some chips: chip 3 has a 60-byte key
  // for product 21 but 40 for product 22, and chip 0 keeps 40 even for product 21.
  const Case cases[] = {
      {2, 0, 0, 29}, {2, 1, 0, 31}, {2, 2, 0, 35}, {2, 3, 0, 64}, {2, 5, 0, 64},
      {3, 0, 0, 48}, {3, 1, 0, 52}, {3, 2, 0, 52}, {3, 3, 0, 64}, {4, 3, 0, 40},
      {5, 0, 21, 40}, {5, 3, 0, 40}, {5, 3, 21, 60}, {5, 5, 51, 60}, {5, 3, 22, 40},
      {6, 1, 0, 40}, {7, 5, 0, 40},
  };
  for (const Case &c : cases) {
    Program p;
    p.proto = c.proto;
    p.chip = c.chip;
    std::vector<uint8_t> b = p.image();
    qrv_product_type = c.product;
    EXPECT_EQ(dfw_key_size(b.data()), c.size) << int(c.proto) << "/" << int(c.chip);
  }
  // The product type is global and outlives the case, so it is set back before the program checks
  // that follow.
  qrv_product_type = 0;
  for (uint8_t chip : {4, 6}) {
    Program p = base_program();
    p.chip = chip;
    kmem::log().clear();
    EXPECT_EQ(dfwt::check(p, nullptr), EINVAL);
    ASSERT_EQ(kmem::log().size(), 1u);
    const std::string &l = kmem::log()[0].second;
    EXPECT_EQ(l.rfind("dfw_key_size():dfw.c:", 0), 0u) << l;
    EXPECT_NE(l.find(" Unknown chip version \n"), std::string::npos) << l;
  }
  Program p = base_program();
  p.proto = 9;
  kmem::log().clear();
  EXPECT_EQ(dfwt::check(p, nullptr), EINVAL);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_NE(kmem::log()[0].second.find(" Unknown protocol 9 \n"), std::string::npos);
  // Keys sized for the chip: a compare at byte 59 needs the 60-byte key.
  p = Program();
  p.proto = 5;
  p.chip = 3;
  // With product type 0 the key is 40 bytes and offset 59 lies outside it. Product type 47 gives
  // 60 bytes, where 59 is the last valid offset, and the same program passes.
  p.code = {cmp8(59, 0, false, 1, 1), term(0), term(0)};
  p.actions = {{.term_word = 1}, {.term_word = 2}};
  EXPECT_EQ(dfwt::check(p, nullptr), EINVAL);
  EXPECT_EQ(dfw_stats[21], 1u);
  qrv_product_type = 47;
  EXPECT_EQ(dfwt::check(p, nullptr), 0);
  qrv_product_type = 0;
}

TEST_F(dfwCheck, SwappedImageConvertsToTheHostOne) {
  Program p = base_program();
  std::vector<uint8_t> host = p.image(false), swapped = p.image(true);
  // Guards the comparison below: if the builder ignored the swap flag, both images would be equal
  // from the start.
  ASSERT_NE(host, swapped);
  uint8_t *a = dfwt::load(host), *b = dfwt::load(swapped);
  std::vector<uint16_t> s(host.size());
  ASSERT_EQ(dfw_check_filter(static_cast<uint32_t>(host.size()), a, s.data()), 0);
  ASSERT_EQ(dfw_check_filter(static_cast<uint32_t>(swapped.size()), b, s.data()), 0);
  EXPECT_EQ(ld32(b), DFW_MAGIC);
  // Compares the whole image, so a multi-byte field left unconverted in any section shows up. Both
  // sides went through the check because it also rewrites terminals and clears counters.
  EXPECT_EQ(memcmp(a, b, host.size()), 0);
  dfw_image_free(a);
  dfw_image_free(b);
}

TEST_F(dfwCheck, UncheckedKindIsAcceptedButBadCodeNeverRuns) {
  Program p = base_program();
  p.kind = 2;
  p.code[11] = cmp8(16, 0, false, 17, 4000);
  uint8_t *img;
  // For kind 2 a bad branch does not refuse the image, it only leaves it unverified. dfw_match
  // then returns 1 without following the code, and counter 22 stays at zero.
  ASSERT_EQ(dfwt::check(p, &img), 0);
  EXPECT_EQ(dfw_stats[22], 0u);
  EXPECT_FALSE(dfw_image_verified(img));
  uint8_t key[29] = {};
  EXPECT_EQ(dfw_match(0, img, key, 29, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      0, nullptr),
            1);
  dfw_image_free(img);
  p.code[11] = cmp8(16, 0, false, 17, 1);
  // The kind alone does not keep an image from being verified: with a skip that stays inside the
  // code the same program is marked verified.
  ASSERT_EQ(dfwt::check(p, &img), 0);
  EXPECT_TRUE(dfw_image_verified(img));
  dfw_image_free(img);
}

// ---- Interpretation ----

struct Outcome {
  int result;
  uint8_t arg;
};

Outcome run(uint8_t *img, const uint8_t *key, uint32_t keylen = 29, const uint8_t *famrec = nullptr) {
  // Starts at 0xaa so that a match which writes no argument can be told from one that writes 0.
  // TrieResultForms relies on this for a terminal without action.
  uint8_t arg = 0xaa;
  int r = dfw_match(0, img, key, keylen, famrec, nullptr, nullptr, nullptr, &arg, nullptr, nullptr,
                    0, nullptr);
  return {r, arg};
}

class dfwMatch : public dfwCheck {};

TEST_F(dfwMatch, ComparesMasksInversionAndSkips) {
  struct Case {
    const char *what;
    std::vector<uint32_t> insn;  // instruction and its operands; skip 1 = false
    uint32_t base;
    std::vector<std::pair<int, uint8_t>> key;
    bool expect;
  };
  // Operator 0 is equal, 1 greater, 2 any bit set, 3 all bits set. In the masked forms set mask
  // bits are ignored: key 0x5a with mask 0x0f becomes 0x50. Multi-byte key fields are compared in
  // network order.
  const Case cases[] = {
      {"eq8", {cmp8(3, 0, false, 0x11, 1)}, 0, {{3, 0x11}}, true},
      {"eq8 no", {cmp8(3, 0, false, 0x11, 1)}, 0, {{3, 0x12}}, false},
      {"eq8 inverted", {cmp8(3, 0, true, 0x11, 1)}, 0, {{3, 0x11}}, false},
      {"gt8", {cmp8(3, 1, false, 0x11, 1)}, 0, {{3, 0x12}}, true},
      {"gt8 equal", {cmp8(3, 1, false, 0x11, 1)}, 0, {{3, 0x11}}, false},
      {"any8", {cmp8(3, 2, false, 0x0f, 1)}, 0, {{3, 0x10}}, false},
      {"any8 yes", {cmp8(3, 2, false, 0x0f, 1)}, 0, {{3, 0x11}}, true},
      {"all8", {cmp8(3, 3, false, 0x03, 1)}, 0, {{3, 0x07}}, true},
      {"all8 no", {cmp8(3, 3, false, 0x03, 1)}, 0, {{3, 0x05}}, false},
      {"eq16 at base", {cmp16(0, false, 0x1234, 1)}, 4, {{4, 0x12}, {5, 0x34}}, true},
      {"gt16 at base", {cmp16(1, false, 0x1234, 1)}, 4, {{4, 0x12}, {5, 0x34}}, false},
      {"eq16 inverted", {cmp16(0, true, 0x1234, 1)}, 4, {{4, 0x12}, {5, 0x35}}, true},
      {"eq32", {cmp32(8, 0, false, 1), 0xdeadbeef}, 0, {{8, 0xde}, {9, 0xad}, {10, 0xbe}, {11, 0xef}}, true},
      {"gt32", {cmp32(8, 1, false, 1), 0xdeadbeef}, 0, {{8, 0xde}, {9, 0xad}, {10, 0xbe}, {11, 0xee}}, false},
      {"masked8 eq", {mcmp8(0, false, 0x0f, 0x50, 1)}, 2, {{2, 0x5a}}, true},
      {"masked8 eq no", {mcmp8(0, false, 0x0f, 0x50, 1)}, 2, {{2, 0x6a}}, false},
      {"masked8 gt", {mcmp8(1, false, 0x0f, 0x40, 1)}, 2, {{2, 0x5a}}, true},
      {"masked8 any", {mcmp8(2, false, 0x0f, 0xf0, 1)}, 2, {{2, 0x1f}}, true},
      {"masked8 any no", {mcmp8(2, false, 0x0f, 0xf0, 1)}, 2, {{2, 0x0f}}, false},
      {"masked8 all", {mcmp8(3, false, 0x0f, 0xf0, 1)}, 2, {{2, 0xff}}, true},
      {"masked8 all no", {mcmp8(3, false, 0x0f, 0xf0, 1)}, 2, {{2, 0x1f}}, false},
      {"masked16", {mcmp16(6, 0, false, 1), (0x1200u << 16) | 0x00ff}, 0, {{6, 0x12}, {7, 0x99}}, true},
      {"masked16 inverted", {mcmp16(6, 0, true, 1), (0x1200u << 16) | 0x00ff}, 0, {{6, 0x13}}, true},
      {"masked32 gt", {mcmp32(8, 1, false, 1), 0x0a000000, 0x00ffffff}, 0, {{8, 0x0b}}, true},
      {"masked32 eq", {mcmp32(8, 0, false, 1), 0x0a000000, 0x00ffffff}, 0, {{8, 0x0a}, {11, 9}}, true},
  };
  for (const Case &c : cases) {
    Program p;
    // The jump with skip 0 only sets the base that some compares add to their offset. A true
    // compare falls through to term(0), a false one skips a word to term(1). With a one-word
    // compare the terminals are words 2 and 3; operand words move both along, hence t.
    p.code = {jump(c.base, 0)};
    p.code.insert(p.code.end(), c.insn.begin(), c.insn.end());
    uint32_t t = static_cast<uint32_t>(p.code.size());
    p.code.push_back(term(0));
    p.code.push_back(term(1));
    p.actions = {{.code = 0, .arg = 1, .term_word = t}, {.code = 1, .arg = 2, .term_word = t + 1}};
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0) << c.what;
    uint8_t key[29] = {};
    for (auto [off, v] : c.key) key[off] = v;
    Outcome r = run(img, key);
    EXPECT_EQ(r.result, c.expect ? 0 : 1) << c.what;
    EXPECT_EQ(r.arg, c.expect ? 1 : 2) << c.what;
    dfw_image_free(img);
  }
}

// A trie over the destination (key bytes 8-11) with one action per prefix
// (argument = prefix number) and a default terminal after the opcode.
TEST_F(dfwMatch, TriesAgreeWithLongestPrefixModel) {
  // The fixed seed gives the same tries and keys on every run, so a failing round can be repeated.
  std::mt19937 rng(20);
  for (int round = 0; round < 24; round++) {
    bool kind3 = round % 2;
    std::vector<Prefix> prefixes;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    int n = 1 + static_cast<int>(rng() % 60);
    uint32_t root = rng();
    while (static_cast<int>(prefixes.size()) < n) {
      uint32_t len = rng() % 33;
      // Half of the values share one root, which makes nested prefixes common, and a quarter have
      // one bit flipped, so that branches also part at odd depths.
      uint32_t v = (rng() % 2 ? root : rng());
      v ^= rng() % 4 == 0 ? (1u << (rng() % 32)) : 0;
      // Length 8 gives ~(0xffffffff >> 8) = 0xff000000. Length 32 needs its own case because
      // shifting a 32-bit value by 32 is undefined.
      uint32_t mask = len == 0 ? 0 : len == 32 ? ~0u : ~(~0u >> len);
      v &= mask;
      // A repeated prefix is drawn again, since two equal ones would leave the expected action
      // ambiguous.
      if (!seen.insert({v, len}).second) continue;
      prefixes.push_back({v, len, term(static_cast<uint32_t>(prefixes.size()))});
    }
    Program p;
    // Word 0 is filled in by compile_trie with the trie opcode; word 1 is the default terminal and
    // uses action n, the one added after the prefixes' actions.
    p.code = {0, term(static_cast<uint32_t>(n))};
    std::vector<uint32_t> rw;
    // rw receives the code word of each prefix's result, which the matching action must name as
    // its terminal.
    compile_trie(p.code, 0, 8, prefixes, kind3, &rw);
    for (int i = 0; i < n; i++)
      p.actions.push_back({.code = 1, .arg = static_cast<uint8_t>(i), .term_word = rw[i]});
    p.actions.push_back({.code = 0, .arg = 0xee, .term_word = 1});
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0) << "round " << round;
    for (int k = 0; k < 400; k++) {
      uint32_t key32 = rng();
      // Random keys seldom fall under a long prefix, so every second key takes its leading bits
      // from a known one and keeps random bits below them.
      if (k % 2) {
        const Prefix &q = prefixes[rng() % n];
        uint32_t mask = q.len == 0 ? 0 : q.len == 32 ? ~0u : ~(~0u >> q.len);
        key32 = q.value | (key32 & ~mask);
      }
      uint8_t key[29] = {};
      key[8] = static_cast<uint8_t>(key32 >> 24);
      key[9] = static_cast<uint8_t>(key32 >> 16);
      key[10] = static_cast<uint8_t>(key32 >> 8);
      key[11] = static_cast<uint8_t>(key32);
      int want = naive_lpm(prefixes, key32);
      Outcome r = run(img, key);
      // Prefix numbers stay below 60, so the default's 0xee cannot be mistaken for one of them.
      ASSERT_EQ(r.arg, want < 0 ? 0xee : want) << "round " << round << " key " << std::hex << key32;
      ASSERT_EQ(r.result, want < 0 ? 0 : 1);
    }
    dfw_image_free(img);
  }
}

TEST_F(dfwMatch, TrieResultForms) {
  // Prefixes 10/8 terminal, 11/8 terminal without action, 12/8 continue
  // after the opcode, 13/8 base-and-skip to a terminal after the trie.
  std::vector<Prefix> prefixes = {{0x0a000000, 8, term(0)},
                                  {0x0b000000, 8, kTermNone},
                                  {0x0c000000, 8, 0xc},
                                  {0x0d000000, 8, 0}};
  Program p;
  p.code = {0, term(1)};
  std::vector<uint32_t> rw;
  compile_trie(p.code, 0, 8, prefixes, false, &rw);
  uint32_t target = static_cast<uint32_t>(p.code.size());
  p.code.push_back(cmp8(0, 0, false, 0x33, 0));  // base 3 from the result: key byte 3
  p.code.push_back(term(2));
  // Skips count from the word after the jump: from word 20 to word 25 the skip is 25 - 21 = 4. The
  // base of 3 is what makes the compare's offset 0 read key byte 3.
  p.code[rw[3]] = jump(3, target - (rw[3] + 1));
  p.actions = {{.code = 1, .arg = 10, .term_word = rw[0]},
               {.code = 0, .arg = 99, .term_word = 1},
               {.code = 2, .arg = 13, .term_word = target + 1}};
  uint8_t *img;
  ASSERT_EQ(dfwt::check(p, &img), 0);
  // First byte 11 ends without an action, so the result is 1 and the argument keeps its 0xaa. 12
  // goes on at the word after the opcode, which is the default terminal, and so ends like 14,
  // which matches no prefix.
  struct {
    uint8_t first;
    int result;
    uint8_t arg;
  } cases[] = {{10, 1, 10}, {11, 1, 0xaa}, {12, 0, 99}, {13, 2, 13}, {14, 0, 99}};
  for (auto &c : cases) {
    uint8_t key[29] = {};
    key[8] = c.first;
    auto before = dfwt::stats();
    Outcome r = run(img, key);
    EXPECT_EQ(r.result, c.result) << int(c.first);
    EXPECT_EQ(r.arg, c.arg) << int(c.first);
    if (c.first == 11) EXPECT_EQ(dfw_stats[1] - before[1], 1u);
  }
  dfw_image_free(img);
}

TEST_F(dfwMatch, CountingOutputsAndStatistics) {
  Program p;
  // Byte 16 equal to 6 ends at word 1, equal to 17 at word 3, and anything else at word 4, which
  // has no action.
  p.code = {cmp8(16, 0, false, 6, 1), term(0), cmp8(16, 0, false, 17, 1), term(1), kTermNone};
  p.actions = {{.code = 2, .arg = 3, .flags = DFW_AF_COUNT | DFW_AF_CALLER, .counter = 1, .term_word = 1},
               {.code = 3, .ri = 1, .term_word = 3}};
  p.counters = {{"a"}, {"b"}};
  p.ris = {{1, "one"}, {7, "seven"}};
  uint8_t *img;
  ASSERT_EQ(dfwt::check(p, &img), 0);
  uint8_t key[29] = {}, fam[35] = {};
  // The packet length is taken from bytes 4 and 5 of this record in network order, here 0x0102 =
  // 258, so two packets add 516 bytes to the counter.
  fam[4] = 0x01;
  fam[5] = 0x02;
  key[16] = 6;
  uint8_t arg = 0;
  int caller = 0;
  const dfw_routing_instance *ri = nullptr;
  auto before = dfwt::stats();
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(dfw_match(0, img, key, 29, fam, nullptr, nullptr, nullptr, &arg, nullptr, &ri, 0, &caller), 2);
  EXPECT_EQ(arg, 3);
  EXPECT_EQ(caller, 1);
  uint32_t c1 = dfwt::counter_offset(img, 1);
  EXPECT_EQ(ld32(img + c1 + 132), 2u);
  EXPECT_EQ(ld32(img + c1 + 136), 2u * 0x102);
  // The action names counter 1, so its neighbour must stay untouched; a wrong record offset would
  // show here.
  EXPECT_EQ(ld32(img + dfwt::counter_offset(img, 0) + 132), 0u);
  key[16] = 17;
  EXPECT_EQ(dfw_match(0, img, key, 29, fam, nullptr, nullptr, nullptr, &arg, nullptr, &ri, 0, &caller), 3);
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(ri->dri_kind, 7);
  EXPECT_STREQ(ri->dri_name, "seven");
  key[16] = 1;
  EXPECT_EQ(run(img, key).result, 1);
  auto after = dfwt::stats();
  EXPECT_EQ(after[2] - before[2], 2u);
  EXPECT_EQ(after[3] - before[3], 1u);
  EXPECT_EQ(after[1] - before[1], 1u);  // the terminal without action
  EXPECT_EQ(after[4] - before[4], 3u);  // terminals with an action
  // Instructions executed: key 6 takes a compare and a terminal, twice; keys 17 and 1 each take
  // two compares and a terminal. That is 4 + 3 + 3 = 10.
  EXPECT_EQ(after[5] - before[5], 2u * 2 + 3 + 3);
  dfw_image_free(img);
}

TEST_F(dfwMatch, ContinuesEndAfter256) {
  struct {
    uint32_t chain;  // continue actions before the final accept
    int result;
    uint32_t loops;
  } cases[] = {{256, 2, 0}, {257, 0, 1}};
  for (auto &c : cases) {
    Program p;
    for (uint32_t i = 0; i < c.chain; i++) {
      p.code.push_back(term(i));
      // Each terminal continues at the next word. After 256 continues the final accept is still
      // reached; the 257th stops the match with result 0 and one count in statistic 31.
      p.actions.push_back({.code = 4, .cont = i + 1, .term_word = i});
    }
    p.code.push_back(term(c.chain));
    p.actions.push_back({.code = 2, .term_word = c.chain});
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    uint8_t key[29] = {};
    auto before = dfwt::stats();
    EXPECT_EQ(run(img, key).result, c.result);
    auto after = dfwt::stats();
    EXPECT_EQ(after[31] - before[31], c.loops);
    // At most 257 passes over the code may run, the first one and 256 continues, which bounds the
    // work for one packet.
    EXPECT_LE(after[5] - before[5], 257u * p.code.size());
    dfw_image_free(img);
  }
  // A continue back to itself stops too.
  Program p;
  p.code = {term(0)};
  p.actions = {{.code = 4, .cont = 0, .term_word = 0}};
  uint8_t *img;
  ASSERT_EQ(dfwt::check(p, &img), 0);
  uint8_t key[29] = {};
  EXPECT_EQ(run(img, key).result, 0);
  // One count is from the chain of 257 above and one from this self-loop.
  EXPECT_EQ(dfw_stats[31], 2u);
  dfw_image_free(img);
}

// Which actions count locally when the engines filter in hardware.
TEST_F(dfwMatch, EngineShortCut) {
  struct Case {
    bool hw;
    int no_short_cut;
    bool ifc;
    uint8_t flags2, code, pfe;
    uint16_t devtype;
    bool counted;
  };
  // The second row is the one that leaves counting to the engine; most others change a single
  // condition of it and count locally again. With dic_pfe 255 the device type decides: type 1
  // counts locally, 67 and 116 do not.
  const Case cases[] = {
      {false, 0, true, 0, 0, 0, 1, true},     {true, 0, true, 0, 0, 0, 1, false},
      {true, 1, true, 0, 0, 0, 1, true},      {true, 0, false, 0, 0, 0, 1, true},
      {true, 0, true, 0x40, 0, 0, 1, true},   {true, 0, true, 0, 1, 0, 1, true},
      {true, 0, true, 0, 0, 255, 1, true},    {true, 0, true, 0, 0, 255, 67, false},
      {true, 0, true, 0, 0, 255, 116, false},
  };
  for (const Case &c : cases) {
    Program p;
    p.code = {term(0)};
    p.actions = {{.code = c.code, .flags = DFW_AF_COUNT, .flags2 = c.flags2, .counter = 0, .term_word = 0}};
    p.counters = {{"x"}};
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    pfe_peer_has_hw_firewall = c.hw;  // what a connected engine's receive table sets
    dfw_ifcontext ifc{};
    ifc.dic_pfe = c.pfe;
    ifc.dic_devtype = c.devtype;
    uint8_t key[29] = {};
    dfw_match(0, img, key, 29, nullptr, nullptr, nullptr, nullptr, nullptr, c.ifc ? &ifc : nullptr,
              nullptr, c.no_short_cut, nullptr);
    EXPECT_EQ(ld32(img + dfwt::counter_offset(img, 0) + 132), c.counted ? 1u : 0u)
        << c.hw << c.no_short_cut << c.ifc << int(c.flags2) << int(c.code) << int(c.pfe) << c.devtype;
    dfw_image_free(img);
  }
  // The flag is global; left set, it would make later matches skip their local counting.
  pfe_peer_has_hw_firewall = 0;
}

// ---- Policer ----

std::vector<uint8_t> policer_record(uint64_t rate, uint64_t burst, uint8_t flags = 0) {
  Program p;
  p.policers = {{"p", rate, burst, 0, flags}};
  std::vector<uint8_t> b = p.image();
  // The program has no actions, instances or counters, so its policer record starts directly after
  // the 344-byte header. It is handed to dfw_police as built, without a check.
  return std::vector<uint8_t>(b.begin() + 344, b.begin() + 344 + 176);
}

TEST_F(dfwMatch, PolicerTokenBucket) {
  auto pol = policer_record(1000, 3000);
  dfw_policer_state st{};
  dfwt::set_uptime(10, 0);
  EXPECT_FALSE(dfw_police(pol.data(), &st, 100, 0, 0));  // only stamps the time
  EXPECT_EQ(st.dps_sec, 10u);
  EXPECT_EQ(st.dps_tokens, 0u);
  dfwt::set_uptime(13, 0);  // 3 s at 1000 per second: 3000 tokens, the burst
  // Each accepted packet takes its length from the bucket: 3000, 2000, 1000. A packet passes only
  // while more tokens than its length are left, and a refused one takes none.
  EXPECT_FALSE(dfw_police(pol.data(), &st, 1000, 0, 0));
  EXPECT_FALSE(dfw_police(pol.data(), &st, 1000, 0, 0));
  EXPECT_EQ(st.dps_tokens, 1000u);
  EXPECT_TRUE(dfw_police(pol.data(), &st, 1000, 0, 0));  // tokens = length: out of profile
  EXPECT_EQ(st.dps_oop, 1u);
  EXPECT_EQ(st.dps_tokens, 1000u);
  // A very long idle fills the bucket to the burst without wrapping.
  auto fast = policer_record(UINT64_MAX / 2, 5000);
  dfw_policer_state s2{};
  dfwt::set_uptime(1, 0);
  dfw_police(fast.data(), &s2, 1, 0, 0);
  // The rate times nearly 4000000 s does not fit in 64 bits, so the refill has to be capped before
  // it can wrap. The bucket holds the burst of 5000, less this packet's 1000.
  dfwt::set_uptime(4000000, 0);
  EXPECT_FALSE(dfw_police(fast.data(), &s2, 1000, 0, 0));
  EXPECT_EQ(s2.dps_tokens, 4000u);
  // Percentage of the interface rate: 10% of 20000 per second.
  auto pct = policer_record(10, 100000, DFW_POL_PERCENT);
  dfw_policer_state s3{};
  dfwt::set_uptime(1, 0);
  dfw_police(pct.data(), &s3, 1, 20000, 0);
  dfwt::set_uptime(2, 0);
  // The interface rate arrives as a low and a high word. 10% of 20000 is 2000 tokens for the one
  // second, and 1500 of them are used.
  EXPECT_FALSE(dfw_police(pct.data(), &s3, 1500, 20000, 0));
  EXPECT_EQ(s3.dps_tokens, 500u);
  kmem::log().clear();
  // A missing record or state counts as in profile, and each such call logs one line.
  EXPECT_FALSE(dfw_police(nullptr, &s3, 1, 0, 0));
  EXPECT_FALSE(dfw_police(pct.data(), nullptr, 1, 0, 0));
  ASSERT_EQ(kmem::log().size(), 2u);
  EXPECT_EQ(kmem::log()[0].second, "Invalid dpp or dps value\n");
}

// The rate the police function is given: the unit's, or its shaping rate
// when the policer asks for it and one is set.
uint64_t seen_rate;
int record_rate(const uint8_t *, dfw_policer_state *, const void *, uint32_t lo, uint32_t hi) {
  // The rate comes split, low word first. The cases use 0x100000005 so that a lost or exchanged
  // half changes the value.
  seen_rate = static_cast<uint64_t>(hi) << 32 | lo;
  return 0;
}

TEST_F(dfwMatch, PolicerRateBase) {
  struct {
    uint8_t flags;
    uint64_t shaping, want;
  } cases[] = {{0, 7, 0x100000005ull}, {DFW_POL_SHAPING, 7, 7}, {DFW_POL_SHAPING, 0, 0x100000005ull}};
  for (auto &c : cases) {
    Program p;
    p.code = {term(0)};
    p.actions = {{.code = 0, .flags = DFW_AF_POLICE, .policer = 0, .term_word = 0}};
    p.policers = {{"p", 1, 1, 0, c.flags}};
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    dfw_ifcontext ifc{};
    ifc.dic_rate = 0x100000005ull;
    ifc.dic_shaping_rate = c.shaping;
    uint8_t key[29] = {};
    // Cleared for each case, as 0 matches none of the expected rates and so reveals that the
    // police function was not called.
    seen_rate = 0;
    dfw_match(0, img, key, 29, nullptr, record_rate, nullptr, nullptr, nullptr, &ifc, nullptr, 0, nullptr);
    EXPECT_EQ(seen_rate, c.want);
    dfw_image_free(img);
  }
}

int police_calls;
int always_out(const uint8_t *, dfw_policer_state *, const void *, uint32_t, uint32_t) {
  police_calls++;
  return 1;
}

TEST_F(dfwMatch, PolicerActionAndExemptions) {
  // The first row's action has no police flag, so the function is not called. In the second the
  // excess packet gets result 6 and is counted. The last two set no-discard in the record or in
  // its flags: the function still runs, but the action's own result stands.
  struct Case {
    uint8_t nodiscard, flags;
    int result;
    uint32_t policed;
  } cases[] = {{0, 0, 1, 0}, {0, 0, 6, 1}, {1, 0, 1, 0}, {0, DFW_POL_NODISCARD, 1, 0}};
  for (size_t i = 0; i < 4; i++) {
    const auto &c = cases[i];
    Program p;
    p.code = {term(0)};
    p.actions = {{.code = 1, .flags = static_cast<uint8_t>(i == 0 ? 0 : DFW_AF_POLICE), .policer = 0,
                  .term_word = 0}};
    p.policers = {{"p", 1, 1, c.nodiscard, c.flags}};
    uint8_t *img;
    ASSERT_EQ(dfwt::check(p, &img), 0);
    uint8_t key[29] = {};
    auto before = dfwt::stats();
    police_calls = 0;
    EXPECT_EQ(dfw_match(0, img, key, 29, nullptr, always_out, nullptr, nullptr, nullptr, nullptr,
                        nullptr, 0, nullptr),
              c.result);
    EXPECT_EQ(police_calls, i == 0 ? 0 : 1);
    EXPECT_EQ(dfw_stats[32] - before[32], c.policed);
    dfw_image_free(img);
  }
}

}  // namespace

namespace {

// The assembler's layout against images written byte by byte.
TEST(dfwBuilder, WritesTheWireLayout) {
  // Writes in host order through memcpy, since several of the offsets used below are not 4-byte
  // aligned.
  auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
  {
    // 400 bytes are the header (344), one action (52) and one code word (4).
    std::vector<uint8_t> hand(400, 0);
    put32(hand, 0, 0xfed2beef);
    // The chip sits in the high four bits and the format in the low four, so chip 3 below gives
    // 0x32.
    hand[5] = 0x12;  // chip 1, format 2
    hand[7] = 1;
    hand[10] = 2;  // IPv4
    hand[11] = 'f';
    put32(hand, 284, 52);
    put32(hand, 328, 4);
    hand[344 + 4] = 9;        // action argument
    hand[344 + 8] = 0x01;     // count
    put32(hand, 344 + 40, 0); // terminal at code byte 0
    put32(hand, 396, 8);
    Program p;
    p.chip = 1;
    p.code = {term(0)};
    p.actions = {{.code = 0, .arg = 9, .flags = DFW_AF_COUNT}};
    EXPECT_EQ(p.image(), hand);
  }
  {
    size_t len = 344 + 52 + 133 + 144 + 176 + 4 + 8;
    std::vector<uint8_t> hand(len, 0);
    put32(hand, 0, 0xfed2beef);
    hand[4] = 2;
    hand[5] = 0x32;
    hand[6] = 0x20;
    hand[7] = 2;
    hand[9] = 1;
    hand[10] = 3;
    hand[11] = 'g';
    hand[12] = 'h';
    hand[139] = 0xd1;
    put32(hand, 284, 52);
    put32(hand, 288, 133);
    put32(hand, 304, 144);
    put32(hand, 308, 176);
    put32(hand, 316, 4);
    put32(hand, 328, 8);
    // Sections follow each other without padding. With one record in each, the counter starts at
    // 344 + 52 + 133 = 529 and the code at 853.
    size_t a = 344, r = a + 52, c = r + 133, pl = c + 144, e = pl + 176, code = e + 4;
    hand[a] = 3;
    hand[a + 9] = 0x40;
    put32(hand, a + 12, 1);
    put32(hand, a + 16, 0);
    put32(hand, a + 20, 0);
    put32(hand, a + 24, 0);
    // The image stores the terminal's position in bytes, so word 1 becomes 4.
    put32(hand, a + 40, 4);
    hand[r + 4] = 6;
    hand[r + 5] = 'r';
    hand[c + 3] = 1;
    hand[c + 4] = 'c';
    put32(hand, c + 132, 5);
    put32(hand, c + 136, 50);
    // The 64-bit rate is stored low word first.
    put32(hand, pl + 0, 0x55667788);
    put32(hand, pl + 4, 0x11223344);
    put32(hand, pl + 8, 9);
    hand[pl + 27] = 1;
    hand[pl + 28] = 'p';
    hand[pl + 156] = 1;
    hand[pl + 158] = 0x08;
    put32(hand, e, 1);
    put32(hand, code, 4);
    put32(hand, code + 4, 8);
    Program p;
    p.kind = 2;
    p.chip = 3;
    p.flags = 0x20;
    p.clear_named = 1;
    p.proto = 3;
    p.name = "gh";
    p.digest[0] = 0xd1;
    p.code = {kTermNone, term(0)};
    p.entries = {1};
    p.actions = {{.code = 3, .flags2 = 0x40, .cont = 1, .term_word = 1}};
    p.ris = {{6, "r"}};
    p.counters = {{"c", 5, 50}};
    p.policers = {{"p", 0x1122334455667788ull, 9, 1, 0x08}};
    EXPECT_EQ(p.image(), hand);
  }
}

}  // namespace
