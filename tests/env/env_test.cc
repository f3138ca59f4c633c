// The kernel environment: lookups in the loader's block, numbers with
// suffixes, tunables, and the dynamic table with its limits.
#include <gtest/gtest.h>

#include "env/console_capture.h"
#include <unistd.h>

#include <string>
#include <vector>

#include "env/kenv_names.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// A static environment block built from texts: each with its NUL, then an
// empty text.
struct env_block {
  // After install(), kern_envp points into this vector's storage, so a block has to outlive the
  // lookups made on it and must not grow once installed.
  std::vector<char> bytes;
  explicit env_block(const std::vector<std::string> &texts) {
    // Adding size() + 1 bytes from c_str() takes each text's NUL along. The block {"a=1"} becomes
    // a, =, 1, NUL and then the two NULs pushed below, the first of which is the empty text that
    // ends the list.
    for (auto &t : texts) bytes.insert(bytes.end(), t.c_str(), t.c_str() + t.size() + 1);
    bytes.push_back('\0');
    bytes.push_back('\0');
  }
  void install() { kern_envp = bytes.data(); }
};

// The environment is global state, so it is reset on both sides of each test. A block that is
// local to a test body is already destroyed when TearDown runs.
class StaticEnv : public ::testing::Test {
 protected:
  void SetUp() override { kenv_test_reset(); }
  void TearDown() override { kenv_test_reset(); }
};

// The names are picked to catch partial matches: "hw" is a prefix of two entries, and
// "hw.physmem.x" extends one. A text without '=' defines nothing, an empty value still counts as
// set, and the first of two duplicates wins.
TEST_F(StaticEnv, NamesMatchWholly) {
  env_block b({"hw.physmem=512M", "noequals", "hwx=1", "empty=", "dup=first", "dup=second"});
  b.install();
  struct {
    const char *name;
    const char *value;  // NULL: absent
  } cases[] = {
      {"hw.physmem", "512M"}, {"hw", nullptr},  {"hw.physmem.x", nullptr}, {"noequals", nullptr},
      {"hwx", "1"},           {"empty", ""},    {"dup", "first"},          {"", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    char *v = kern_getenv(c.name);
    EXPECT_EQ(testenv(c.name), c.value != nullptr);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.value);
      // The static form points into the block itself.
      EXPECT_GE(v, b.bytes.data());
      EXPECT_LT(v, b.bytes.data() + b.bytes.size());
      // Here v points into the vector and not at an allocation, so freeenv has to accept a static
      // value without releasing it. Callers can therefore pair it with kern_getenv in either form
      // of the environment.
      freeenv(v);
    }
  }
}

TEST_F(StaticEnv, NoBlockOrAnEmptyOneMeansNothingSet) {
  EXPECT_EQ(kern_getenv("hw.physmem"), nullptr);
  EXPECT_EQ(testenv("hw.physmem"), 0);
  EXPECT_EQ(kernenv_next(nullptr), nullptr);
  // The kernel's own block is a single empty text.
  kern_envp = static_env;
  EXPECT_EQ(kern_getenv("hw.physmem"), nullptr);
  EXPECT_EQ(testenv(""), 0);
  // Building the dynamic table from an empty block gives a table whose first slot is already the
  // null end mark, so the lookup that follows runs on the table and still finds nothing.
  init_dynamic_kenv(nullptr);
  EXPECT_EQ(kenvp[0], nullptr);
  EXPECT_EQ(kern_getenv("hw.physmem"), nullptr);
}

// The prefix picks the base, so "010" is octal 8 and "0x10" is 16. One suffix letter in either
// case then scales by a power of 1024: 512M is 512 * 1048576 = 536870912. Anything after the
// suffix, or a suffix without digits, rejects the whole value.
TEST_F(StaticEnv, NumbersTakeOnePrefixAndOneSuffix) {
  struct {
    const char *value;
    bool ok;
    quad_t result;
  } cases[] = {
      {"512M", true, 536870912},
      {"512MB", false, 0},
      {"0x10", true, 16},
      {"010", true, 8},
      {"-3", true, -3},
      {"4k", true, 4096},
      {"2G", true, quad_t{2} << 30},
      {"1t", true, quad_t{1} << 40},
      {"3g", true, quad_t{3} << 30},
      {"7m", true, 7 << 20},
      {"12x", false, 0},
      {"K", false, 0},
      {"", false, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    env_block b({std::string("n=") + c.value});
    b.install();
    // The value -77 appears in no case, so finding it afterwards proves that a rejected number
    // leaves the caller's variable alone.
    quad_t q = -77;
    EXPECT_EQ(getenv_quad("n", &q), c.ok ? 1 : 0);
    EXPECT_EQ(q, c.ok ? c.result : -77);
  }
}

TEST_F(StaticEnv, NarrowGettersKeepTheLow32Bits) {
  env_block b({"big=0x1fffffff1", "neg=-1", "five=5"});
  b.install();
  int i = 0;
  long l = 0;
  u_long ul = 0;
  // 0x1fffffff1 needs 33 bits. The getters still report success and keep 0xfffffff1: int and long
  // read that as -15, sign-extended from 32 bits, while the unsigned long getter zero-extends it
  // to 4294967281.
  EXPECT_EQ(getenv_int("big", &i), 1);
  EXPECT_EQ(i, static_cast<int>(0xfffffff1u));
  EXPECT_EQ(getenv_long("big", &l), 1);
  EXPECT_EQ(l, static_cast<int32_t>(0xfffffff1u));
  EXPECT_EQ(getenv_ulong("big", &ul), 1);
  EXPECT_EQ(ul, 0xfffffff1ul);
  EXPECT_EQ(getenv_ulong("neg", &ul), 1);
  EXPECT_EQ(ul, 0xfffffffful);

  // Four bytes hold "0x1" and the NUL, so the longer value is cut and the call still returns 1. A
  // caller can't tell from the result that text was lost. A missing name returns 0 and leaves the
  // buffer as it was.
  char buf[4];
  EXPECT_EQ(getenv_string("big", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "0x1");
  EXPECT_EQ(getenv_string("none", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "0x1");
}

// The addresses of these variables identify their records in the linker set, so each tunable needs
// a variable of its own. They are globals that no fixture restores, and values set by one run stay
// for the next.
int tun_int = 11;
int tun_bad = 12;
long tun_long = 13;
u_long tun_ulong = 14;
char tun_str[6] = "dflt";
TUNABLE_INT("test.int", &tun_int);
TUNABLE_INT("test.bad", &tun_bad);
TUNABLE_LONG("test.long", &tun_long);
TUNABLE_ULONG("test.ulong", &tun_ulong);
TUNABLE_STR("test.str", tun_str, sizeof tun_str);

// The variable a tunable record fills, or NULL for other records.
const void *tunable_var(const struct sysinit *si) {
  // The handler's address tells which structure udata points to, so each cast is valid only behind
  // its own comparison.
  if (si->func == &tunable_int_init) return static_cast<const struct tunable_int *>(si->udata)->var;
  if (si->func == &tunable_long_init) return static_cast<const struct tunable_long *>(si->udata)->var;
  if (si->func == &tunable_ulong_init) return static_cast<const struct tunable_ulong *>(si->udata)->var;
  if (si->func == &tunable_str_init) return static_cast<const struct tunable_str *>(si->udata)->var;
  return nullptr;
}

// Runs this file's tunable records as the start-up driver would.
int run_test_tunables() {
  int ran = 0;
  const void *mine[] = {&tun_int, &tun_bad, &tun_long, &tun_ulong, tun_str};
  struct sysinit **sipp;
  // The set holds the start-up records of everything linked into the program. Matching on the
  // variable's address runs just the five declared above, and records of other kinds yield NULL,
  // which equals none of the addresses in mine.
  SET_FOREACH(sipp, sysinit_set) {
    struct sysinit *si = *sipp;
    const void *var = tunable_var(si);
    for (const void *v : mine) {
      if (var != v) continue;
      EXPECT_EQ(si->subsystem, SI_SUB_TUNABLES);
      EXPECT_EQ(si->order, SI_ORDER_MIDDLE);
      si->func(const_cast<void *>(si->udata));
      ran++;
    }
  }
  return ran;
}

TEST_F(StaticEnv, TunablesCopyValuesAndKeepDefaultsOnBadInput) {
  env_block b({"test.int=2K", "test.bad=12 ", "test.long=-0x10", "test.ulong=0x100000005",
               "test.str=overlong"});
  b.install();
  // The count includes records whose value is rejected, since a handler runs either way. A result
  // other than 5 means a record is missing from the set or registered twice.
  ASSERT_EQ(run_test_tunables(), 5);
  EXPECT_EQ(tun_int, 2048);
  EXPECT_EQ(tun_bad, 12);  // a trailing blank is not a suffix: the default stays
  // The long and unsigned long tunables go through 32 bits as well: -0x10 gives -16, and
  // 0x100000005 loses its top bit and gives 5.
  EXPECT_EQ(tun_long, -16);
  EXPECT_EQ(tun_ulong, 5u);
  // The buffer has six bytes, so "overlong" keeps five characters and a NUL.
  EXPECT_STREQ(tun_str, "overl");

  // Absent keys leave every variable alone.
  env_block none({"other=1"});
  none.install();
  // A value that neither the default nor the earlier block supplies makes an unwanted write
  // visible.
  tun_int = 1;
  ASSERT_EQ(run_test_tunables(), 5);
  EXPECT_EQ(tun_int, 1);
  EXPECT_STREQ(tun_str, "overl");
}

class DynamicEnv : public ::testing::Test {
 protected:
  // The block is a fixture member because init_dynamic_kenv reads it through kern_envp, so it has
  // to be installed before that call.
  env_block loader{{"a=1", "b=2", "c=3"}};
  void SetUp() override {
    kenv_test_reset();
    loader.install();
    init_dynamic_kenv(nullptr);
  }
  void TearDown() override { kenv_test_reset(); }

  // Reads the raw texts up to the null end mark, so tests can check the order of the slots as well
  // as their contents.
  static std::vector<std::string> entries() {
    std::vector<std::string> v;
    for (int i = 0; kenvp[i] != nullptr; i++) v.push_back(kenvp[i]);
    return v;
  }
};

TEST_F(DynamicEnv, CopiesTheLoaderBlockAndHandsOutPrivateCopies) {
  EXPECT_EQ(entries(), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  // Byte 2 is the value in "a=1". Had the table kept pointers into the block, the lookup below
  // would return "9".
  loader.bytes[2] = '9';  // the table no longer depends on the block
  auto in_use = [] { return M_KENV->stats[0].num_allocs - M_KENV->stats[0].num_frees; };
  // The baseline is taken after the table has been built, so the only allocation it can miss is
  // the copy kern_getenv makes. Equal counts after freeenv show that this copy was given back.
  uint64_t inuse = in_use();
  char *v = kern_getenv("a");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1");
  v[0] = 'x';
  EXPECT_EQ(entries()[0], "a=1");
  freeenv(v);
  EXPECT_EQ(in_use(), inuse);
  EXPECT_EQ(kern_getenv("d"), nullptr);
  EXPECT_EQ(testenv("b"), 1);
  EXPECT_EQ(testenv("a=1"), 0);
}

// A replacement keeps its slot and a new name goes to the end. Removal closes the gap without
// reordering the rest, and removing an absent name returns -1. Setting an empty value stores "d=",
// which is not the same as removing d.
TEST_F(DynamicEnv, SetReplacesInPlaceAndAppendsNew) {
  EXPECT_EQ(kern_setenv("b", "22"), 0);
  EXPECT_EQ(kern_setenv("d", ""), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a=1", "b=22", "c=3", "d="}));
  EXPECT_EQ(kern_unsetenv("a"), 0);
  EXPECT_EQ(kern_unsetenv("a"), -1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"b=22", "c=3", "d="}));
  EXPECT_EQ(kern_unsetenv("d"), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"b=22", "c=3"}));
}

// A text's name ends at its first '=': a name holding one matches no text
// (as in the loader's block) and cannot be set.
TEST(DynamicEnvNames, ANameHoldingAnEqualsSignNamesNothing) {
  kenv_test_reset();
  env_block loader({"a==b", "c=1"});
  loader.install();
  init_dynamic_kenv(nullptr);
  EXPECT_EQ(kern_getenv("a="), nullptr);
  EXPECT_EQ(testenv("a="), 0);
  EXPECT_EQ(kern_unsetenv("a="), -1);
  // The refused call must not fall through to the entry c, whose value is checked further down.
  EXPECT_EQ(kern_setenv("c=", "2"), -1);
  char *v = kern_getenv("a");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "=b");
  freeenv(v);
  v = kern_getenv("c");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1");
  freeenv(v);
  kenv_test_reset();
}

TEST_F(DynamicEnv, LimitsOf128And512) {
  struct {
    size_t namelen, vallen;
    // Both limits count the NUL: 127 characters fit in 128 bytes and 128 do not. The last case
    // shows that name and value are limited separately, not by their sum.
    int result;
  } cases[] = {{127, 1, 0}, {128, 1, -1}, {1, 127, 0}, {1, 128, -1}, {127, 127, 0}};
  char tag = 'a';
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.namelen << "/" << c.vallen);
    // Each case gets its own letter, so a rejected name can be checked as absent. The third case
    // makes the name "c" and replaces the loader's entry, while the fourth makes "d", which the
    // loader doesn't hold.
    std::string name(c.namelen, tag++), value(c.vallen, 'v');
    EXPECT_EQ(kern_setenv(name.c_str(), value.c_str()), c.result);
    char *got = kern_getenv(name.c_str());
    EXPECT_EQ(got != nullptr, c.result == 0);
    if (got) EXPECT_EQ(std::string(got), value);
    // This also runs for the rejected cases, where got is NULL, so freeenv has to accept a null
    // pointer.
    freeenv(got);
  }

  // Fill the table to 512 entries: one more fails and changes nothing, a
  // replacement still works.
  size_t have = entries().size();
  for (size_t i = have; i < KENV_SIZE; i++) ASSERT_EQ(kern_setenv(("k" + std::to_string(i)).c_str(), "x"), 0);
  EXPECT_EQ(entries().size(), size_t{KENV_SIZE});
  EXPECT_EQ(kern_setenv("onemore", "x"), -1);
  EXPECT_EQ(testenv("onemore"), 0);
  // The replacement reuses a's slot, so a full table does not refuse it.
  EXPECT_EQ(kern_setenv("a", "again"), 0);
  EXPECT_EQ(entries().size(), size_t{KENV_SIZE});
}

TEST(DynamicEnvLoad, LoaderTextsBeyondTheLimitsAreLeftOut) {
  kenv_test_reset();
  // The first two texts break the name and value limits and take no slot, which is why "ok=1" ends
  // up in slot 0.
  std::vector<std::string> texts{std::string(130, 'n') + "=1", "v=" + std::string(130, 'v'), "ok=1"};
  for (int i = 0; i < KENV_SIZE + 3; i++) texts.push_back("t" + std::to_string(i) + "=1");
  env_block b(texts);
  b.install();
  console_capture_begin();
  init_dynamic_kenv(nullptr);
  std::string out = console_capture_end();
  int n = 0;
  while (kenvp[n] != nullptr) n++;
  EXPECT_EQ(n, KENV_SIZE);
  EXPECT_STREQ(kenvp[0], "ok=1");
  EXPECT_EQ(testenv("v"), 0);
  EXPECT_NE(out.find("WARNING: kenv: ignoring v: too long\n"), std::string::npos) << out;
  // "ok=1" and t0 to t510 fill the 512 slots, so t511 is the first text turned away for lack of
  // room.
  EXPECT_NE(out.find("ignoring t511: too many strings\n"), std::string::npos) << out;
  kenv_test_reset();
}

TEST(DynamicEnvDeathTest, ChangesBeforeKernelMemoryPanic) {
  // No init_dynamic_kenv follows this reset, so there is no dynamic table to change. Setting and
  // unsetting must then panic instead of returning -1.
  kenv_test_reset();
  // panic prints on the console (standard output); the death test reads
  // standard error.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        kern_setenv("a", "1");
      },
      testing::ExitedWithCode(3), "panic: setenv: called before SI_SUB_KMEM");
  // The statement runs in the death test's child process, so redirecting descriptor 1 does not
  // disturb the parent's output.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        kern_unsetenv("a");
      },
      testing::ExitedWithCode(3), "panic: unsetenv: called before SI_SUB_KMEM");
}

}  // namespace
