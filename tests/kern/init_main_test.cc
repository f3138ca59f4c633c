// The start-up driver on fixture record lists, the verbose record, and the
// search for the init program over a fixture user stack and a fake exec.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kern/init_main.h"
#include "platform/qrv_watchdog.h"
#include "sys/errno.h"
#include "sys/kernel.h"

extern "C" int kern_snprintf(char *buf, size_t size, const char *fmt, ...) __asm__("halvern_snprintf");

namespace {

// --- The driver -----------------------------------------------------------

// A fixture record: its keys, and the batches of records it adds with
// sysinit_add while it runs.
struct record_spec {
  // Doubles as the key in record_set::by_name, so names must be unique within one case. "stop" is
  // taken: record_set sets that entry up after the specs.
  const char *name;
  uint32_t subsystem;
  uint32_t order;
  // Each inner list becomes one sysinit_add call: {{"l1", "l2"}} is one call with two records,
  // {{"l1"}, {"l2"}} is two calls. The names must belong to the same case.
  std::vector<std::vector<const char *>> adds;
};

// Names in the order the records started. run_driver clears it before a run; traced and stop
// append to it.
std::vector<std::string> trace;
// Filled by run_driver right before it enters the driver. stop may run only while that run_driver
// frame is live, so the lists of the death test, which call sysinit_run directly, leave "stop"
// out.
std::jmp_buf stop_env;

// rec.udata points back at the fixture_record that holds it, which is how a plain function pointer
// finds its name and batches. The object must therefore stay at one address.
struct fixture_record {
  struct sysinit rec;
  std::string name;
  std::vector<std::vector<struct sysinit *>> adds;
};

// Logs the name before adding anything, so the trace shows the order in which records start. Each
// batch goes in with its own call while this record is still running.
void traced(void *arg) {
  auto *r = static_cast<fixture_record *>(arg);
  trace.push_back(r->name);
  for (auto &batch : r->adds) sysinit_add(batch.data(), batch.data() + batch.size());
}

// The last record of a fixture list stands for the swapper: it never returns.
void stop(void *) {
  trace.push_back("stop");
  // The jump drops the driver's frame without running destructors, and setjmp in run_driver then
  // returns 1.
  std::longjmp(stop_env, 1);
}

// Records by name, built from specs; "stop" is always there, last of all.
struct record_set {
  std::map<std::string, fixture_record> by_name;

  // Works in two passes: all records get their map entry first, then the names in the batches are
  // resolved. This lets a record add one that is specified after it, as "a" does with "low" and
  // "late".
  explicit record_set(const std::vector<record_spec> &specs) {
    for (const auto &s : specs) {
      auto &r = by_name[s.name];
      r.name = s.name;
      // &r is the address of a map node, which later insertions into a std::map do not move. A
      // copied record_set would still point into the one it was copied from.
      r.rec = {s.subsystem, s.order, traced, &r};
    }
    auto &z = by_name["stop"];
    z.name = "stop";
    // Both keys are 0xfffffff, which puts it after the other records of the run cases. Its udata
    // is null, so it must not be passed to sorted_names or stable_names, which follow that
    // pointer.
    z.rec = {0xfffffff, 0xfffffff, stop, nullptr};
    for (const auto &s : specs)
      for (const auto &batch : s.adds) {
        by_name[s.name].adds.emplace_back();
        for (const char *n : batch) by_name[s.name].adds.back().push_back(rec(n));
      }
  }
  // at() throws on a misspelt name, where operator[] would quietly add an empty record with no
  // function.
  struct sysinit *rec(const std::string &n) { return &by_name.at(n).rec; }
  // Keeps the order and the repeats of `names`, so a name given twice yields the same pointer
  // twice.
  std::vector<struct sysinit *> list(const std::vector<const char *> &names) {
    std::vector<struct sysinit *> l;
    for (const char *n : names) l.push_back(rec(n));
    return l;
  }
};

// Makes `list` the driver's current list, as an allocated list the way the
// driver itself switches to one, so that the driver may free it.
void make_current(std::vector<struct sysinit *> &list) {
  // A run that ended in stop's jump leaves these globals as they were, possibly naming records of
  // a record_set that has since been destroyed. Clearing both pairs keeps such records out of the
  // new list.
  sysinit = sysinit_end = nullptr;
  newsysinit = newsysinit_end = nullptr;
  sysinit_add(list.data(), list.data() + list.size());
  // sysinit_add leaves its result in the newsysinit pair. Moving it to the current pair and
  // clearing the other means the driver starts with a list and no pending additions.
  sysinit = newsysinit;
  sysinit_end = newsysinit_end;
  newsysinit = newsysinit_end = nullptr;
}

std::vector<std::string> run_driver(record_set &set, const std::vector<const char *> &names) {
  auto list = set.list(names);
  make_current(list);
  trace.clear();
  // The first return of setjmp is 0 and starts the driver; stop brings control back here with 1,
  // and the trace is returned. `list` is not changed after setjmp, so its value is still defined
  // after the jump.
  if (setjmp(stop_env) == 0) sysinit_run();
  return trace;
}

// Sorts the pointers in place with the kernel's routine and maps each one back to its name through
// udata.
std::vector<std::string> sorted_names(record_set &set, const std::vector<const char *> &names) {
  std::vector<std::string> out;
  auto list = set.list(names);
  sysinit_sort(list.data(), list.data() + list.size());
  for (auto *r : list) out.push_back(static_cast<fixture_record *>(const_cast<void *>(r->udata))->name);
  return out;
}

// The reference order: same keys and same unsigned comparison, but records with equal keys keep
// their input order.
std::vector<std::string> stable_names(record_set &set, const std::vector<const char *> &names) {
  auto list = set.list(names);
  std::stable_sort(list.begin(), list.end(), [](const struct sysinit *a, const struct sysinit *b) {
    return a->subsystem != b->subsystem ? a->subsystem < b->subsystem : a->order < b->order;
  });
  std::vector<std::string> out;
  for (auto *r : list) out.push_back(static_cast<fixture_record *>(const_cast<void *>(r->udata))->name);
  return out;
}

struct sort_case {
  const char *what;
  std::vector<record_spec> records;
  std::vector<const char *> input;  // link order
  std::vector<std::string> sorted;
  bool differs_from_stable;  // the case tells the exchange sort from a stable one
};

// An exchange sort swaps a slot with any later smaller entry, which can reverse equal keys. For x,
// b1, b2, y the first pass gives b1, x, b2, y and then y, x, b2, b1; the later passes give y, b2,
// b1, x. A stable sort would give y, b1, b2, x.
TEST(SysinitSort, LeavesTheExchangeOrderAndComparesUnsigned) {
  const sort_case cases[] = {
      {"equal keys moved past a smaller one",
       {{"x", 0x30, 0}, {"b1", 0x20, 0}, {"b2", 0x20, 0}, {"y", 0x10, 0}},
       {"x", "b1", "b2", "y"},
       {"y", "b2", "b1", "x"},
       true},
      {"equal keys ahead of a smaller one",
       {{"a1", 0x2100000, 0}, {"a2", 0x2100000, 0}, {"z", 0x2000000, 1}},
       {"a1", "a2", "z"},
       {"z", "a2", "a1"},
       true},
      {"equal keys already in place",
       {{"a", 0x10, 0}, {"b1", 0x20, 5}, {"b2", 0x20, 5}},
       {"a", "b1", "b2"},
       {"a", "b1", "b2"},
       false},
      {"subsystem and order as unsigned numbers",
       {{"high", 0x80000000, 0},
        {"last", 0xfffffff, 0},
        {"vm_any", 0x1000000, 0xfffffff},
        {"vm_1", 0x1000000, 1},
        {"vm_top", 0x1000000, 0x80000000},
        {"first", 0, 0xfffffff}},
       {"high", "last", "vm_any", "vm_1", "vm_top", "first"},
       {"first", "vm_1", "vm_any", "vm_top", "last", "high"},
       false},
  };
  for (const auto &c : cases) {
    record_set set(c.records);
    EXPECT_EQ(sorted_names(set, c.input), c.sorted) << c.what;
    // Checks the case itself: if the stable order equalled the expected one, the case would say
    // nothing about how ties are left.
    if (c.differs_from_stable) EXPECT_NE(stable_names(set, c.input), c.sorted) << c.what;
  }
}

struct run_case {
  const char *what;
  std::vector<record_spec> records;
  std::vector<const char *> list;
  std::vector<std::string> ran;
};

// In the second case "a" adds "low" (0x1000000) while it runs at 0x2000000. "low" runs next
// although its key is already passed, then "b", then "late", whose order is 0xfffffff. With two
// batches, "l2" runs before "l1" because its order is 0 against 1, though it was added second.
// Subsystems 0 and 1 mark the placeholder and the record that already ran, so neither shows up in
// the trace.
TEST(SysinitRun, RunsEachRecordOnceInKeyOrderAndTakesAddedRecords) {
  const run_case cases[] = {
      {"placeholders and records that ran are skipped",
       {{"placeholder", 0, 0xfffffff}, {"done", 1, 0}, {"b", 0x800001, 1}, {"a", 0x800001, 0}},
       {"b", "placeholder", "stop", "done", "a"},
       {"a", "b", "stop"}},
      {"a lower subsystem added by a running record runs right after it",
       {{"a", 0x2000000, 0, {{"low", "late"}}}, {"b", 0x2000000, 1}, {"low", 0x1000000, 0},
        {"late", 0x2000000, 0xfffffff}},
       {"stop", "b", "a"},
       {"a", "low", "b", "late", "stop"}},
      {"an added record that adds again, from an allocated list",
       {{"a", 0x2000000, 0, {{"low"}}}, {"b", 0x2000000, 1}, {"low", 0x1000000, 0, {{"lower"}}},
        {"lower", 0x1800000, 0}},
       {"a", "b", "stop"},
       {"a", "low", "lower", "b", "stop"}},
      {"two batches added by one record both run",
       {{"a", 0x2000000, 0, {{"l1"}, {"l2"}}}, {"b", 0x2000000, 1}, {"l1", 0x1000000, 1},
        {"l2", 0x1000000, 0}},
       {"a", "b", "stop"},
       {"a", "l2", "l1", "b", "stop"}},
      {"a pointer listed twice runs once",
       {{"p", 0x900000, 0}, {"q", 0x900000, 1}},
       {"p", "q", "p", "stop", "q"},
       {"p", "q", "stop"}},
      {"records added again, run or not, run once",
       {{"a", 0x2000000, 0, {{"a", "b", "b"}}}, {"b", 0x2100000, 0}},
       {"a", "b", "stop"},
       {"a", "b", "stop"}},
  };
  for (const auto &c : cases) {
    record_set set(c.records);
    EXPECT_EQ(run_driver(set, c.list), c.ran) << c.what;
  }
}

// None of these lists holds "stop", so nothing leaves the driver before it runs out of records.
TEST(SysinitRunDeathTest, TheEndOfTheListPanics) {
  // In this style the child process runs the test binary afresh up to the statement under test,
  // instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *what;
    std::vector<record_spec> records;
    std::vector<const char *> list;
  } cases[] = {
      {"empty list", {}, {}},
      {"nothing to run", {{"placeholder", 0, 0xfffffff}, {"done", 1, 0}}, {"done", "placeholder"}},
      {"records without a swapper", {{"a", 0x700000, 0}, {"b", 0x800001, 0}}, {"b", "a"}},
  };
  for (const auto &c : cases) {
    // Only the child's stderr is matched against the pattern, hence the redirection of stdout at
    // the start of the statement. Exit code 3 is how a panic ends the process here.
    EXPECT_EXIT(
        {
          dup2(2, 1);  // the console line, where the panic is printed
          record_set set(c.records);
          auto list = set.list(c.list);
          make_current(list);
          sysinit_run();
        },
        testing::ExitedWithCode(3), "panic: Shouldn't get here!")
        << c.what;
  }
}

// --- Records of every kind of start-up function --------------------------

// Placeholders (never run by the driver), called here as the driver calls
// a record: each function gets the record's argument as its own type.
int plain_calls;
const int *typed_seen;
void *untyped_seen;
void plain_start() { plain_calls++; }
void typed_start(const int *v) { typed_seen = v; }
void untyped_start(void *v) { untyped_seen = v; }
const int typed_arg = 7;
int untyped_arg;
// Records made as SYSINIT makes them, kept out of the linker set: the
// other programs linked with this one run the set.
const struct sysinit plain_record = {SI_SUB_DUMMY, SI_ORDER_FIRST, sysinit_func<plain_start>(), nullptr};
// The record has one function type, taking void *, so typed_start cannot be stored directly.
// sysinit_func takes the function as a template argument and returns a pointer of the record's
// type.
const struct sysinit typed_record = {SI_SUB_DUMMY, SI_ORDER_FIRST, sysinit_func<typed_start>(), &typed_arg};
const struct sysinit untyped_record = {SI_SUB_DUMMY, SI_ORDER_FIRST, sysinit_func<untyped_start>(), &untyped_arg};

TEST(SysinitRecord, EachFunctionGetsTheRecordsArgumentAsItsOwnType) {
  for (const struct sysinit *r : {&plain_record, &typed_record, &untyped_record})
    r->func(const_cast<void *>(r->udata));
  EXPECT_EQ(plain_calls, 1);
  // Compares addresses, not values: the function must get the very pointer stored in the record.
  EXPECT_EQ(typed_seen, &typed_arg);
  EXPECT_EQ(untyped_seen, &untyped_arg);
}

// --- The verbose record ---------------------------------------------------

TEST(SetBootVerbose, EachVerboseRequestRaisesTheLevelByOne) {
  // The row {0x800, 2, 3} shows that the level is raised, not set to 1. The row without 0x800
  // shows that other flags leave it alone.
  const struct {
    uint32_t howto;
    int before, after;
  } cases[] = {
      {0, 0, 0}, {0x800, 0, 1}, {0x800, 2, 3}, {0x2 | 0x40 | 0x400000, 0, 0}, {0x800 | 0x2, 5, 6},
  };
  for (const auto &c : cases) {
    boothowto = c.howto;
    bootverbose = c.before;
    set_boot_verbose(nullptr);
    EXPECT_EQ(bootverbose, c.after) << std::hex << c.howto << " from " << c.before;
  }
  boothowto = 0;
  bootverbose = 0;
}

// --- The search for init --------------------------------------------------

constexpr uvaddr_t kTop = 0xbfbfe000;  // the user stack top of the fixture
constexpr uint32_t kPage = 4096;
// Marks bytes that were never written. It shows up as the padding in the expected blocks and is
// counted to prove that nothing below them was touched.
constexpr uint8_t kFill = 0xaa;

// One page of user memory right below kTop, and the exec call's view of it.
struct user_stack {
  // Index 0 is address kTop - kPage and index 4095 is kTop - 1, so each access subtracts kTop -
  // kPage.
  std::vector<uint8_t> mem = std::vector<uint8_t>(kPage, kFill);

  // Whether all `n` bytes from `a` lie in the page. A 4-byte word at kTop - 4 fits; at kTop - 3 it
  // does not, since its last byte would be at kTop.
  bool inside(uvaddr_t a, uint32_t n) const { return a >= kTop - kPage && a <= kTop - n; }
  // Needs inside(a, 4) to hold, as there is no range check here. The memcpy allows an address that
  // is not aligned.
  uint32_t word(uvaddr_t a) const {
    uint32_t w;
    std::memcpy(&w, &mem[a - (kTop - kPage)], 4);
    return w;
  }
  // Reads up to the terminating NUL or the end of the page. An address outside the page gives an
  // empty string.
  std::string text(uvaddr_t a) const {
    std::string s;
    while (inside(a, 1) && mem[a - (kTop - kPage)] != 0) s += static_cast<char>(mem[a++ - (kTop - kPage)]);
    return s;
  }
  // The top `n` bytes, lowest first.
  std::string top(uint32_t n) const { return std::string(mem.end() - n, mem.end()); }
};

struct exec_attempt {
  std::string path;
  std::string option;
  bool argv_ok;  // argv[0] is the path, argv[2] is NULL, no environment
};

// The functions in start_init_ops get no context argument, so the fakes reach their state through
// these globals. StartInit::reset points this one at the fixture's own page.
user_stack *stack;
std::vector<exec_attempt> attempts;
std::map<std::string, int> exec_errors;  // by path; unlisted paths do not exist
const char *env_init_path;               // the environment's value, or NULL
std::vector<std::string> env_asked, env_freed;
char *env_given;

// Fails with -1 outside the page, as a store to unmapped user memory would, and keeps the low 8
// bits of `byte`.
int fake_subyte(uvaddr_t a, int byte) {
  if (!stack->inside(a, 1)) return -1;
  stack->mem[a - (kTop - kPage)] = static_cast<uint8_t>(byte);
  return 0;
}

int fake_suword(uvaddr_t a, uint32_t w) {
  if (!stack->inside(a, 4)) return -1;
  std::memcpy(&stack->mem[a - (kTop - kPage)], &w, 4);
  return 0;
}

// Copies the strings out at the time of the call, because the next attempt may overwrite the same
// stack bytes. Vector entries are 4 bytes wide, so argv + 4 is the option and argv + 8 the
// terminator. A listed error of 0 means the program started.
int fake_execve(uvaddr_t path, uvaddr_t argv, uvaddr_t envv) {
  exec_attempt a;
  a.path = stack->text(path);
  a.option = stack->text(stack->word(argv + 4));
  a.argv_ok = stack->word(argv) == path && stack->word(argv + 8) == 0 && envv == 0;
  attempts.push_back(a);
  auto e = exec_errors.find(a.path);
  return e == exec_errors.end() ? ENOENT : e->second;
}

// Logs each name asked for, found or not. The value is a heap copy because fake_freeenv releases
// it with free.
char *fake_getenv(const char *name) {
  env_asked.push_back(name);
  if (env_init_path == nullptr || std::strcmp(name, "init_path") != 0) return nullptr;
  env_given = strdup(env_init_path);
  return env_given;
}

// Logs "?" for a pointer other than the last one handed out, which makes the comparison of
// env_freed fail.
void fake_freeenv(char *value) {
  env_freed.push_back(value == env_given ? "init_path" : "?");
  std::free(value);
}

const struct start_init_ops fake_ops = {fake_subyte, fake_suword, fake_execve, fake_getenv, fake_freeenv};

// The explicit length keeps zero bytes: le32(0) is four NULs, where a plain C string would be
// empty.
std::string le32(uint32_t w) { return std::string(reinterpret_cast<const char *>(&w), 4); }

// Whether the kernel formatter handles "%.*s", which two messages use.
std::string without_cr(const std::string &s) {
  // Drops carriage returns, so that expected console text can be written with a bare \n.
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

class StartInit : public testing::Test {
 protected:
  StartInit() {
    // Must come before reset(), which copies saved_path back into init_path. What init_path holds
    // at this point counts as the built-in list for the test.
    std::memcpy(saved_path, init_path, sizeof saved_path);
    reset();
  }
  // Restoring init_path here matters to the next test too, since its constructor saves whatever it
  // finds there.
  void TearDown() override { reset(); }
  // Back to the built-in list, no flags, an empty stack and fresh fakes.
  void reset() {
    // Copies the whole buffer, not just the string, so nothing of a longer earlier list stays
    // behind the NUL.
    std::memcpy(init_path, saved_path, sizeof saved_path);
    boothowto = 0;
    bootverbose = 0;
    mem = user_stack{};
    stack = &mem;
    attempts.clear();
    exec_errors.clear();
    env_init_path = nullptr;
    env_asked.clear();
    env_freed.clear();
  }
  user_stack mem;
  char saved_path[sizeof init_path];
};

// Strings are packed down from kTop and the vector sits below them on a 4-byte boundary. With no
// flags "--" takes 3 bytes, at kTop - 14 begin the 11 bytes of "/sbin/init", kTop - 16 is the next
// boundary down, and 12 bytes of vector start at kTop - 28, which leaves 2 filler bytes. With
// "-xs" the path starts at kTop - 15 and 1 filler byte is left.
TEST_F(StartInit, ArgumentBlockIsBuiltByteForByte) {
  const struct {
    uint32_t howto;
    const char *path;
    uvaddr_t path_at, options_at;  // addresses worked out by hand
    std::string top;               // the bytes from the argument vector up to kTop
  } cases[] = {
      {0, "/sbin/init", kTop - 14, kTop - 3,
       le32(kTop - 14) + le32(kTop - 3) + le32(0) + "\xaa\xaa" + "/sbin/init" + '\0' + "--" + '\0'},
      {0x2, "/sbin/init", kTop - 14, kTop - 3,
       le32(kTop - 14) + le32(kTop - 3) + le32(0) + "\xaa\xaa" + "/sbin/init" + '\0' + "-s" + '\0'},
      {0x400000, "/sbin/init", kTop - 14, kTop - 3,
       le32(kTop - 14) + le32(kTop - 3) + le32(0) + "\xaa\xaa" + "/sbin/init" + '\0' + "-x" + '\0'},
      {0x2 | 0x400000, "/sbin/init", kTop - 15, kTop - 4,
       le32(kTop - 15) + le32(kTop - 4) + le32(0) + "\xaa" + "/sbin/init" + '\0' + "-xs" + '\0'},
      {0x40 | 0x800, "/init/xy", kTop - 12, kTop - 3,
       le32(kTop - 12) + le32(kTop - 3) + le32(0) + "/init/xy" + '\0' + "--" + '\0'},
      {0x400000, "/sbin/preinit", kTop - 17, kTop - 3,
       le32(kTop - 17) + le32(kTop - 3) + le32(0) + "\xaa\xaa\xaa" + "/sbin/preinit" + '\0' + "-x" + '\0'},
  };
  for (const auto &c : cases) {
    // Refills the page, so that bytes written by the previous case are not taken for padding or
    // for stray writes.
    reset();
    boothowto = c.howto;
    uvaddr_t path_at = 0;
    uvaddr_t argv = start_init_args(&fake_ops, kTop, c.path, std::strlen(c.path), &path_at);
    EXPECT_EQ(path_at, c.path_at) << c.path << " howto " << std::hex << c.howto;
    EXPECT_EQ(argv, kTop - c.top.size()) << c.path << " howto " << std::hex << c.howto;
    EXPECT_EQ(mem.top(static_cast<uint32_t>(c.top.size())), c.top) << c.path << " howto " << std::hex << c.howto;
    EXPECT_EQ(c.options_at, mem.word(argv + 4));
    // Nothing below the argument vector is touched.
    EXPECT_EQ(std::count(mem.mem.begin(), mem.mem.end() - c.top.size(), kFill),
              static_cast<long>(kPage - c.top.size()));
  }
}

TEST_F(StartInit, TriesEachPathOfTheListUntilOneStarts) {
  // 1026 characters, of which the case expects the first 1023 to remain; "bcd" would show up in
  // the tried path if the cut came later.
  const std::string long_value = std::string(1023, 'a') + "bcd";
  const struct {
    const char *what;
    const char *list;   // init_path, or NULL for the built-in list
    const char *env;    // the environment's init_path, or NULL
    uint32_t howto;
    std::map<std::string, int> errors;
    std::vector<std::string> tried;
    std::string option;
    std::string list_after;
  } cases[] = {
      {"the built-in list in order", nullptr, nullptr, 0, {{"/sbin/init", 0}},
       {"/sbin/preinit", "/sbin/preinit.bak", "/sbin/init"}, "--",
       "/sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:/sbin/init.bak:/stand/sysinstall"},
      {"runs of colons are skipped", "::/a::/b:", nullptr, 0x2, {{"/b", 0}}, {"/a", "/b"}, "-s", "::/a::/b:"},
      {"other errors go on to the next path", "/a:/b:/c", nullptr, 0x400000, {{"/a", EACCES}, {"/b", 0}},
       {"/a", "/b"}, "-x", "/a:/b:/c"},
      {"the environment replaces the list", "/a", "/x:/y", 0x400002, {{"/y", 0}, {"/a", 0}}, {"/x", "/y"},
       "-xs", "/x:/y"},
      {"an overlong environment value is cut to the buffer", "/a", long_value.c_str(), 0, {},
       {std::string(1023, 'a')}, "--", std::string(1023, 'a')},
  };
  for (const auto &c : cases) {
    reset();
    if (c.list) std::strcpy(init_path, c.list);
    env_init_path = c.env;
    boothowto = c.howto;
    exec_errors = c.errors;
    // Lets the overlong path start, so that its case ends with a successful exec and not in the
    // panic for an exhausted list. The other cases never try this path.
    exec_errors.emplace(std::string(1023, 'a'), 0);
    start_init_search(&fake_ops, kTop);
    std::vector<std::string> tried;
    for (const auto &a : attempts) {
      tried.push_back(a.path);
      // Checked for each attempt, as the strings and the vector have to be right for paths of
      // different lengths tried one after another.
      EXPECT_EQ(a.option, c.option) << c.what << ": " << a.path;
      EXPECT_TRUE(a.argv_ok) << c.what << ": " << a.path;
    }
    EXPECT_EQ(tried, c.tried) << c.what;
    EXPECT_EQ(std::string(init_path), c.list_after) << c.what;
    EXPECT_EQ(env_asked, std::vector<std::string>{"init_path"}) << c.what;
    // A value that was handed out must be given back exactly once, and nothing may be freed when
    // the variable is unset.
    EXPECT_EQ(env_freed, c.env ? std::vector<std::string>{"init_path"} : std::vector<std::string>{}) << c.what;
  }
}

// A path that does not exist (ENOENT) is passed over silently: in "/a:/b:/c" there is no line for
// /a, while /b reports its error 8. The verbose lines are the same at levels 1 and 2.
TEST_F(StartInit, PrintsFailedExecsAndVerboseTrials) {
  const struct {
    const char *list;
    int verbose;
    std::map<std::string, int> errors;
    std::string out;
  } cases[] = {
      {"/a:/b", 0, {{"/a", EACCES}, {"/b", 0}}, "exec /a: error 13\n"},
      {"/a:/b:/c", 0, {{"/b", ENOEXEC}, {"/c", 0}}, "exec /b: error 8\n"},
      {"::/a:/b", 1, {{"/b", 0}}, "Trying... ::/a:/b\nstart_init: trying /a\nstart_init: trying /b\n"},
      {"/a:/b", 2, {{"/a", EFAULT}, {"/b", 0}},
       "Trying... /a:/b\nstart_init: trying /a\nexec /a: error 14\nstart_init: trying /b\n"},
  };
  for (const auto &c : cases) {
    reset();
    std::strcpy(init_path, c.list);
    bootverbose = c.verbose;
    exec_errors = c.errors;
    testing::internal::CaptureStdout();
    start_init_search(&fake_ops, kTop);
    EXPECT_EQ(without_cr(testing::internal::GetCapturedStdout()), c.out) << c.list;
  }
}

// No path is listed in exec_errors, so each exec fails with ENOENT and the search runs off the
// end. In the last case the message shows "::", the environment's value, and not the "/a" it
// replaced.
TEST_F(StartInit, NoProgramFoundPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char *list;
    const char *env;
    const char *out;
  } cases[] = {
      {"", nullptr, "init: not found in path "},
      {":::", nullptr, "init: not found in path :::"},
      {"/a:/b", nullptr, "init: not found in path /a:/b"},
      {"/a", "::", "init: not found in path ::"},
  };
  for (const auto &c : cases) {
    // The globals are changed inside the statement, so the changes happen in the child. The raw
    // output is matched here, hence the optional \r before the newline.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          dogreset = soft_dogreset;  // as the board's start-up leaves it
          std::strcpy(init_path, c.list);
          env_init_path = c.env;
          start_init_search(&fake_ops, kTop);
        },
        testing::ExitedWithCode(3), std::string(c.out) + "\r?\npanic: no init")
        << c.list;
  }
}

}  // namespace
