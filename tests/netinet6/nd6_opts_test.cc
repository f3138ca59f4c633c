// The walk over neighbour-discovery options: what a valid set records,
// which damaged sets make the whole set invalid, and where a long set
// stops.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "netinet6/nd6_opts.h"
#include "netinet6/nd6_snd.h"

namespace {

using bytes = std::vector<uint8_t>;

// An option of a type and length (in 8-byte units) whose body repeats a
// marker byte.
bytes opt(uint8_t type, uint8_t units, uint8_t mark = 0) {
  bytes b(size_t(units) * 8, mark);
  if (b.size() < 2) b.resize(2);
  b[0] = type;
  b[1] = units;
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool logged(const std::string &needle) {
  for (const auto &line : kmem::log())
    if (line.second.find(needle) != std::string::npos) return true;
  return false;
}

class nd6_options_test : public ::testing::Test {
 protected:
  void SetUp() override {
    kmem::log().clear();
    nd6_opt_stats = {};
  }
  // Parses a copy of exactly the given bytes, so that a read past them is
  // seen by the sanitizer.
  int parse(const bytes &b) {
    buf_.assign(b.begin(), b.end());
    nd6_option_init(buf_.empty() ? nullptr : buf_.data(), int(buf_.size()), &rec_);
    return nd6_options(&rec_);
  }
  // The offset of the option a slot keeps, -1 for none.
  int at(const nd_opt_hdr *p) const { return p == nullptr ? -1 : int(reinterpret_cast<const uint8_t *>(p) - buf_.data()); }
  int slot(int type) const { return at(rec_.nd_opt_array[type]); }
  bool cleared() const {
    nd6_opts zero{};
    return memcmp(&rec_, &zero, sizeof zero) == 0;
  }
  bytes buf_;
  nd6_opts rec_{};
};

TEST_F(nd6_options_test, ValidSetsKeepTheFirstOfEachType) {
  struct row {
    const char *what;
    bytes in;
    std::vector<std::pair<int, int>> slots;  // type, offset (-1 none)
    int pi_end, snd;
  } rows[] = {
      {"no options", {}, {{1, -1}}, -1, 0},
      {"source and target addresses", cat({opt(1, 1), opt(2, 1)}), {{1, 0}, {2, 8}}, -1, 0},
      {"a repeated source address is ignored", cat({opt(1, 1, 0xa), opt(1, 1, 0xb)}), {{1, 0}}, -1, 0},
      {"prefixes: first in its slot, last apart", cat({opt(3, 4), opt(5, 1), opt(3, 4)}), {{3, 0}, {5, 32}}, 40, 0},
      {"a secure option marks the set", cat({opt(11, 2), opt(16, 1)}), {{11, 0}, {16, 16}}, -1, 1},
      {"unknown types are skipped", cat({opt(0, 1), opt(7, 1), opt(200, 1), opt(4, 2)}),
       {{0, -1}, {7, -1}, {4, 24}}, -1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(parse(r.in), 0);
    for (auto [type, off] : r.slots) EXPECT_EQ(slot(type), off) << "type " << type;
    EXPECT_EQ(at(rec_.nd_opts_pi_end), r.pi_end);
    EXPECT_EQ(rec_.nd_opts_snd, r.snd);
  }
  EXPECT_EQ(nd6_opt_stats.icp6s_nd_badopt, 0u);
}

TEST_F(nd6_options_test, ADamagedOptionInvalidatesTheWholeSet) {
  bytes trailing = cat({opt(1, 1), bytes{2}});
  bytes crossing = cat({opt(1, 1), opt(2, 1)});
  crossing[9] = 2;  // claims 16 bytes where 8 remain
  struct row {
    const char *what;
    bytes in;
  } rows[] = {
      {"zero length first", cat({opt(1, 0), bytes(6, 0)})},
      {"zero length after a valid one", cat({opt(1, 1), opt(2, 0), bytes(6, 0)})},
      {"an option crossing the end", crossing},
      {"one byte left over: its length lies outside", trailing},
      {"a single option longer than the set", bytes{1, 2, 0, 0, 0, 0, 0, 0}},
  };
  uint32_t bad = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(parse(r.in), -1);
    EXPECT_TRUE(cleared()) << "no option of an invalid set is kept";
    EXPECT_EQ(nd6_opt_stats.icp6s_nd_badopt, ++bad);
  }
}

TEST_F(nd6_options_test, ParsingStopsAfterTenOptionsWithoutError) {
  // Ten ignored options, then a source address as the eleventh.
  bytes eleven;
  for (int i = 0; i < 10; i++) eleven = cat({eleven, opt(7, 1)});
  bytes ten = cat({eleven});
  ten.resize(ten.size() - 8);
  ten = cat({ten, opt(1, 1)});
  eleven = cat({eleven, opt(1, 1)});

  EXPECT_EQ(parse(ten), 0);
  EXPECT_EQ(slot(1), 72) << "the tenth option is still read";
  EXPECT_EQ(nd6_opt_stats.icp6s_nd_toomanyopt, 0u);

  nd6_debug = 1;
  EXPECT_EQ(parse(eleven), 0);
  nd6_debug = 0;
  EXPECT_EQ(slot(1), -1) << "the eleventh is not";
  EXPECT_EQ(nd6_opt_stats.icp6s_nd_toomanyopt, 1u);
  EXPECT_TRUE(logged("too many loop in nd opt"));
}

TEST_F(nd6_options_test, TheCursorWalksOneOptionAtATime) {
  bytes b = cat({opt(1, 1), opt(3, 4)});
  buf_ = b;
  nd6_option_init(buf_.data(), int(buf_.size()), &rec_);
  EXPECT_EQ(at(nd6_option(&rec_)), 0);
  EXPECT_FALSE(rec_.nd_opts_done);
  EXPECT_EQ(at(nd6_option(&rec_)), 8);
  EXPECT_TRUE(rec_.nd_opts_done) << "the end reached exactly";
  EXPECT_EQ(nd6_option(&rec_), nullptr);
  EXPECT_FALSE(cleared()) << "a finished walk keeps its record";
}

TEST_F(nd6_options_test, NullAndUninitialisedRecordsAreRefusedAndLogged) {
  EXPECT_EQ(nd6_options(nullptr), -1);
  EXPECT_TRUE(logged("nd6_options: ndopts argument is NULL"));
  nd6_opts blank{};
  EXPECT_EQ(nd6_options(&blank), -1);
  EXPECT_TRUE(logged("nd6_options: uninitialized ndopts argument"));
  EXPECT_EQ(nd6_option(nullptr), nullptr);
  EXPECT_TRUE(logged("nd6_option: ndopts argument is NULL"));
  EXPECT_EQ(nd6_option(&blank), nullptr);
  EXPECT_TRUE(logged("nd6_option: uninitialized ndopts argument"));
}

TEST_F(nd6_options_test, RepeatsAndUnknownTypesAreTracedWithDebug) {
  nd6_debug = 1;
  EXPECT_EQ(parse(cat({opt(2, 1), opt(2, 1), opt(9, 1)})), 0);
  nd6_debug = 0;
  EXPECT_TRUE(logged("duplicated ND6 option found (type=2)"));
  EXPECT_TRUE(logged("nd6_options: unsupported option 9 - option ignored"));
}

}  // namespace
