// Device hints: the compiled table, the readers and their results, hints
// for every unit, malformed hints and the choice of source.
#include <gtest/gtest.h>

#include "env/console_capture.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "env/kenv_names.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kenv.h"

namespace {

// Checks where device hints are read from, in which order they are matched and which error a
// failed lookup gives. Some tests search the compiled table; others build a block here, point
// kern_envp at it and query it through the resource calls. The source picked by the first lookup
// stays in force until hints_test_reset, so a reset has to come between lookups meant for
// different sources. Searching also writes to a loader block, because a malformed hint is marked
// in place, so blocks are mutable and have to outlive the lookups.
struct env_block {
  std::vector<char> bytes;
  explicit env_block(const std::vector<std::string> &texts) {
    for (auto &t : texts) bytes.insert(bytes.end(), t.c_str(), t.c_str() + t.size() + 1);
    bytes.push_back('\0');
  }
  char *data() { return bytes.data(); }
  // Steps over i texts by their NULs without a bound, so i must be less than the number of texts
  // the block was built from.
  std::string text_at(size_t i) const {
    const char *p = bytes.data();
    while (i--) p += strlen(p) + 1;
    return p;
  }
};

class Hints : public ::testing::Test {
 protected:
  // The fixture is constructed anew for each test, so this records the mode before the body can
  // change it, and TearDown puts it back.
  int saved_mode = hintmode;
  void SetUp() override {
    kenv_test_reset();
    hints_test_reset();
  }
  void TearDown() override {
    hintmode = saved_mode;
    hints_test_reset();
    kenv_test_reset();
  }
  // Searches the loader's block only, chosen afresh.
  void loader_hints(env_block &b) {
    // The mode is set and the earlier choice dropped before any lookup runs, so the next one
    // chooses again and finds b. The block is not copied here and has to stay alive while hints
    // are read.
    hintmode = 0;
    hints_test_reset();
    kern_envp = b.data();
  }
};

// The compiled table as the board's devices are described: device, then its
// hints in order.
const std::pair<const char *, const char *> kCompiled[] = {
    {"fdc.0", "at=isa port=0x3F0 irq=6 drq=2"},
    {"fd.0", "at=fdc0 drive=0"},
    {"fd.1", "at=fdc0 drive=1"},
    {"ata.0", "at=isa port=0x1F0 irq=14"},
    {"ata.1", "at=isa port=0x170 irq=15"},
    {"adv.0", "at=isa disabled=1"},
    {"bt.0", "at=isa disabled=1"},
    {"aha.0", "at=isa disabled=1"},
    {"aic.0", "at=isa disabled=1"},
    {"atkbdc.0", "at=isa port=0x060"},
    {"atkbd.0", "at=atkbdc irq=1"},
    {"psm.0", "at=atkbdc irq=12"},
    {"vga.0", "at=isa"},
    {"sc.0", "at=isa flags=0x100"},
    {"vt.0", "at=isa disabled=1"},
    {"apm.0", "disabled=1 flags=0x20"},
    {"sio.0", "at=isa port=0x3F8 flags=0x90 irq=4"},
    {"sio.1", "at=isa port=0x3E8 irq=5"},
    {"sio.2", "at=isa port=0x2F8 irq=3"},
    {"sio.3", "at=isa port=0x2E8 irq=7"},
    {"ppc.0", "at=isa irq=7"},
    {"ed.0", "at=isa disabled=1 port=0x280 irq=10 maddr=0xd8000"},
    {"cs.0", "at=isa disabled=1 port=0x300"},
    {"sn.0", "at=isa disabled=1 port=0x300 irq=10"},
    {"ie.0", "at=isa disabled=1 port=0x300 irq=10 maddr=0xd0000"},
    {"fe.0", "at=isa disabled=1 port=0x300"},
    {"lnc.0", "at=isa disabled=1 port=0x280 irq=10 drq=0"},
    {"em.0", "at=pci3"},
};

TEST_F(Hints, CompiledTableHolds76HintsInOrder) {
  std::vector<std::string> want;
  for (auto &[dev, hints] : kCompiled) {
    std::istringstream in(hints);
    // Reading from the stream splits at blanks, so {"fd.0", "at=fdc0 drive=0"} expands to
    // "hint.fd.0.at=fdc0" and "hint.fd.0.drive=0".
    for (std::string h; in >> h;) want.push_back(std::string("hint.") + dev + "." + h);
  }
  // Checks the expected list itself first, so a slip in editing kCompiled shows up as a wrong
  // count before the tables are compared.
  ASSERT_EQ(want.size(), 76u);
  std::vector<std::string> got;
  for (char *cp = static_hints; cp != nullptr; cp = kernenv_next(cp)) got.push_back(cp);
  EXPECT_EQ(got, want);
}

TEST_F(Hints, ReadersAnswerFoundNotFoundOrNotANumber) {
  // The cases below are values of the compiled table, which is what mode 1 searches.
  ASSERT_EQ(hintmode, 1);
  // ENOENT means that no hint matches driver, unit and resource. EFTYPE means that one does but
  // its text is not a number, as with "isa" for sio0's "at".
  struct {
    const char *name;
    int unit;
    const char *res;
    int error;
    long value;
  } cases[] = {
      {"sio", 0, "port", 0, 0x3F8},   {"sio", 0, "flags", 0, 0x90}, {"sio", 3, "irq", 0, 7},
      {"atkbdc", 0, "port", 0, 0x60}, {"lnc", 0, "drq", 0, 0},      {"sio", 4, "irq", ENOENT, 0},
      {"sio", 1, "flags", ENOENT, 0}, {"nope", 0, "at", ENOENT, 0}, {"sio", 0, "at", EFTYPE, 0},
      {"fd", 0, "at", EFTYPE, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << c.unit << "." << c.res);
    // The sentinel -1 must survive every error. It also separates a hint whose value is 0, such as
    // lnc0's drq, from one that was not found.
    int i = -1;
    long l = -1;
    EXPECT_EQ(resource_int_value(c.name, c.unit, c.res, &i), c.error);
    EXPECT_EQ(resource_long_value(c.name, c.unit, c.res, &l), c.error);
    EXPECT_EQ(i, c.error ? -1 : c.value);
    EXPECT_EQ(l, c.error ? -1 : c.value);
  }
  const char *s = nullptr;
  EXPECT_EQ(resource_string_value("em", 0, "at", &s), 0);
  EXPECT_STREQ(s, "pci3");
  EXPECT_EQ(resource_string_value("em", 1, "at", &s), ENOENT);
  EXPECT_EQ(resource_disabled("ed", 0), 1);
  // sio0 has no "disabled" hint at all, and a missing hint counts as not disabled.
  EXPECT_EQ(resource_disabled("sio", 0), 0);
  EXPECT_EQ(resource_disabled("apm", 0), 1);
}

TEST_F(Hints, MatchesWalkTheTableInOrder) {
  std::vector<std::string> got;
  // The anchor carries the position between calls: 0 starts at the top, and each match moves it
  // past the text found. The loop ends when nothing further matches.
  int anchor = 0;
  const char *name;
  int unit;
  while (resource_find_match(&anchor, &name, &unit, "at", "isa") == 0) got.push_back(name + std::to_string(unit));
  // Devices on another parent (fd, atkbd, psm, em) and apm, which has no "at" hint, are left out.
  // The rest follow the table, not the alphabet.
  EXPECT_EQ(got, (std::vector<std::string>{"fdc0", "ata0", "ata1", "adv0", "bt0", "aha0", "aic0", "atkbdc0",
                                           "vga0", "sc0", "vt0", "sio0", "sio1", "sio2", "sio3", "ppc0", "ed0",
                                           "cs0", "sn0", "ie0", "fe0", "lnc0"}));

  std::vector<int> units;
  anchor = 0;
  while (resource_find_dev(&anchor, "sio", &unit, "at", "isa") == 0) units.push_back(unit);
  EXPECT_EQ(units, (std::vector<int>{0, 1, 2, 3}));

  // A null value accepts any text for the resource. The hints of fdc0 are at, port, irq and drq,
  // so irq is the third text and the search would resume at the fourth.
  anchor = 0;
  ASSERT_EQ(resource_find_match(&anchor, &name, &unit, "irq", nullptr), 0);
  EXPECT_STREQ(name, "fdc");
  EXPECT_EQ(anchor, 4);  // the text after "hint.fdc.0.irq", counted from 1
}

TEST_F(Hints, MatchNamesShareARingThatWraps) {
  std::vector<std::string> texts;
  // Names of 32 characters are the longest accepted, so each copy takes 33 bytes with its NUL and
  // the ring fills as fast as it can.
  for (char c = 'a'; c <= 'j'; c++) texts.push_back("hint." + std::string(32, c) + ".0.at=isa");
  env_block b(texts);
  loader_hints(b);
  // The raw pointers are kept on purpose, to show that later matches overwrite earlier names. Code
  // that needs a name for longer has to copy it.
  std::vector<const char *> names;
  int anchor = 0, unit;
  const char *name;
  while (resource_find_match(&anchor, &name, &unit, "at", "isa") == 0) names.push_back(name);
  ASSERT_EQ(names.size(), 10u);
  // Seven 33-byte copies fit below 255; the eighth starts over.
  for (size_t i = 1; i < 7; i++) EXPECT_EQ(names[i], names[i - 1] + 33);
  // Seven copies take 231 bytes and an eighth would need 264. So h lands on a, i on b and j on c,
  // while the seventh name, g, is still intact.
  EXPECT_EQ(names[7], names[0]);
  EXPECT_EQ(std::string(names[0]), std::string(32, 'h'));
  EXPECT_EQ(std::string(names[1]), std::string(32, 'i'));
  EXPECT_EQ(std::string(names[6]), std::string(32, 'g'));
}

// The fallback works per resource, not per unit: unit 2 has its own irq and still takes flags from
// unit -1. A unit's own hint wins even though the -1 text comes first in the block, and a resource
// that unit -1 lacks stays ENOENT.
TEST_F(Hints, UnitMinusOneServesEveryUnitWithoutItsOwn) {
  env_block b({"hint.sio.-1.flags=0x10", "hint.sio.1.flags=0x20", "hint.sio.2.irq=3"});
  loader_hints(b);
  struct {
    int unit;
    const char *res;
    int error, value;
  } cases[] = {{0, "flags", 0, 0x10}, {1, "flags", 0, 0x20}, {2, "flags", 0, 0x10},
               {7, "flags", 0, 0x10}, {2, "irq", 0, 3},      {0, "irq", ENOENT, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << "." << c.res);
    int v = -1;
    EXPECT_EQ(resource_int_value("sio", c.unit, c.res, &v), c.error);
    if (c.error == 0) EXPECT_EQ(v, c.value);
  }
}

TEST_F(Hints, MalformedHintsAreReportedOnceAndDisabled) {
  const char *bad[] = {
      "hint.sio.0.flags",                          // no value
      "hint.sio.0.flags=",                         // empty value
      "hint.sio.x.irq=4",                          // unit not a number
      "hint..0.irq=4",                             // no driver
      "hint.sio.0.=4",                             // no resource
      "hint.sio",                                  // cut short
      "hint.abcdefghijklmnopqrstuvwxyz0123456.0.irq=4",  // driver over 32 characters
  };
  for (const char *text : bad) {
    SCOPED_TRACE(text);
    // The bad text stands before the good one, so the search has to pass it to reach irq 4.
    // "other=1" is no hint at all and must not be reported.
    env_block b({"other=1", text, "hint.sio.0.irq=4"});
    loader_hints(b);
    console_capture_begin();
    int v = 0;
    EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(console_capture_end(), std::string("CONFIG: invalid hint '") + text + "'\n");
    // Changing the first letter to 'H' means the text no longer begins with "hint.", so later
    // searches pass over it silently. This is what limits the report to one.
    EXPECT_EQ(b.text_at(1), "H" + std::string(text + 1));
    console_capture_begin();
    EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
    EXPECT_EQ(console_capture_end(), "");
  }
}

TEST_F(Hints, ValuesMustBeWhollyNumbers) {
  env_block b({"hint.x.0.a=12ab", "hint.x.0.b=0x1f", "hint.x.0.c=-1", "hint.x.0.d=on off"});
  loader_hints(b);
  int v = 0;
  // The digits at the start of "12ab" are not enough: the result is EFTYPE, not 12.
  EXPECT_EQ(resource_int_value("x", 0, "a", &v), EFTYPE);
  EXPECT_EQ(resource_int_value("x", 0, "b", &v), 0);
  EXPECT_EQ(v, 0x1f);
  EXPECT_EQ(resource_int_value("x", 0, "c", &v), 0);
  EXPECT_EQ(v, -1);
  const char *s;
  EXPECT_EQ(resource_string_value("x", 0, "d", &s), 0);
  EXPECT_STREQ(s, "on off");  // the value runs to the end of its text
}

TEST_F(Hints, SourceFollowsTheMode) {
  env_block loader({"hint.sio.0.irq=9", "kern.hz=100"});
  env_block plain({"kern.hz=100"});
  int v;

  // Mode 2 takes the environment when it has hints, else the compiled table.
  hintmode = 2;
  hints_test_reset();
  kern_envp = loader.data();
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
  // The loader says 9 and the compiled table says 4, so the number read tells which source was
  // searched.
  EXPECT_EQ(v, 9);
  hints_test_reset();
  kern_envp = plain.data();
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
  EXPECT_EQ(v, 4);

  // With the dynamic environment, mode 2 searches its table.
  kern_envp = loader.data();
  init_dynamic_kenv(nullptr);
  // Without this reset the lookups would stay with the compiled table chosen just above. The value
  // 11 then differs from both other sources and can come only from the dynamic table.
  hints_test_reset();
  ASSERT_EQ(kern_setenv("hint.sio.0.irq", "11"), 0);
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
  EXPECT_EQ(v, 11);
  ASSERT_EQ(kern_unsetenv("hint.sio.0.irq"), 0);
  // Once the environment has been chosen, losing its last hint does not bring back the compiled
  // table's 4.
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), ENOENT);  // the choice is final

  // Mode 1 never looks at the environment.
  hintmode = 1;
  hints_test_reset();
  ASSERT_EQ(kern_setenv("hint.sio.0.irq", "11"), 0);
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), 0);
  EXPECT_EQ(v, 4);

  // Mode 0 on an empty dynamic table finds nothing.
  hintmode = 0;
  hints_test_reset();
  // The dynamic table was built from two texts, so removing both leaves it empty.
  ASSERT_EQ(kern_unsetenv("hint.sio.0.irq"), 0);
  ASSERT_EQ(kern_unsetenv("kern.hz"), 0);
  EXPECT_EQ(resource_int_value("sio", 0, "irq", &v), ENOENT);
}

}  // namespace
