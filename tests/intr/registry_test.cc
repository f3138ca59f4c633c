// The interrupt-source registry over a controller that records what the
// registry asks of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "ddb/ddb.h"
#include "kmem_hooks.h"
#include "support/board_input.h"
#include "sys/kdb.h"
#include "sys/interrupt.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "support/kernel_threads.h"
#include "sys/sysctl.h"
#include "machine/cpufunc.h"
#include "machine/intr_machdep.h"
#include "sys/errno.h"

namespace {

// Controller calls in order, as "operation irq". It is global because the callbacks in test_pic
// are plain function pointers and cannot capture the fixture.
std::vector<std::string> calls;

// The intsrc must stay the first member: irq_of() casts the registry's pointer back to the
// enclosing test_src, so a bare intsrc must not be given to test_pic.
struct test_src {
  struct intsrc is;
  int irq;
};

int irq_of(struct intsrc *is) { return reinterpret_cast<test_src *>(is)->irq; }
void rec(const char *op, struct intsrc *is) { calls.push_back(std::string(op) + " " + std::to_string(irq_of(is))); }

// The initialisers are positional and must follow the field order of struct pic. The first four
// callbacks record their call; irq_of supplies the number under which the registry files a source.
struct pic test_pic = {
    [](struct intsrc *is) { rec("enable_source", is); },
    [](struct intsrc *is, int eoi) { rec(eoi == PIC_EOI ? "disable_source+eoi" : "disable_source", is); },
    [](struct intsrc *is) { rec("eoi", is); },
    [](struct intsrc *is) { rec("enable_intr", is); },
    irq_of,
    [](struct intsrc *) { return 0; },
    nullptr,
    nullptr,
    [](struct intsrc *, int, int) { return 0; },
    [](struct intsrc *, u_int) {},
    nullptr,
};

// Handlers that have run, in order, which tells a handler run at interrupt time from one still
// waiting for its thread.
std::vector<std::string> ran;

class Registry : public ::testing::Test {
 protected:
  struct thread &td = thread0;  // the interrupted thread
  // One test also calls this directly to start each of its rows afresh, so it has to work more
  // than once in a process.
  void SetUp() override {
    kernel_threads_start();
    memset(intrcnt, 0, sizeof(uint32_t) * INTRCNT_COUNT);
    memset(intrnames, 0, INTRNAME_LEN * INTRCNT_COUNT);
    intr_init(nullptr);
    // Registering a controller twice gives EBUSY, so success on a repeated SetUp depends on
    // intr_init() having forgotten the earlier registration.
    ASSERT_EQ(intr_register_pic(&test_pic), 0);
    calls.clear();
    ran.clear();
    kmem::log().clear();
  }
  // Sources live as long as the registry that points at them.
  static test_src *source(int irq) {
    // Neither the vector nor the sources are freed, so the registry's pointers stay valid and the
    // sources stay reachable until the process ends.
    static auto *all = new std::vector<test_src *>;
    auto *s = new test_src{};
    all->push_back(s);
    s->is.is_pic = &test_pic;
    s->irq = irq;
    return s;
  }
  static std::string name(int slot) { return std::string(intrnames + INTRNAME_LEN * slot); }
};

// Both handlers only record their name. Whether one runs at once or in a thread is decided by the
// INTR_FAST flag at registration, not by the function.
void fast_a(void *) { ran.push_back("fast_a"); }
void threaded_b(void *) { ran.push_back("threaded_b"); }

TEST_F(Registry, SecondSourceForAnIrqIsRefusedAndLosesItsEvent) {
  test_src *a = source(5), *b = source(5);
  ASSERT_EQ(intr_register_source(&a->is), 0);
  EXPECT_EQ(intr_register_source(&b->is), EEXIST);
  // The refused source must not keep an event, while the lookup below still finds the first one.
  EXPECT_EQ(b->is.is_event, nullptr);
  EXPECT_EQ(intr_lookup_source(5), &a->is);
  EXPECT_EQ(intr_register_pic(&test_pic), EBUSY);
  // No source is registered for IRQ 6, so adding a handler and configuring the line both fail with
  // EINVAL.
  EXPECT_EQ(intr_add_handler("x", 6, fast_a, nullptr, INTR_FAST, nullptr), EINVAL);
  EXPECT_EQ(intr_config_intr(6, INTR_TRIGGER_EDGE, INTR_POLARITY_HIGH), EINVAL);
}

TEST_F(Registry, CounterNamesArePaddedAndFollowTheHandlers) {
  test_src *a = source(9);
  // Registration takes two counter slots, one for interrupts and the next for strays.
  ASSERT_EQ(intr_register_source(&a->is), 0);
  EXPECT_EQ(name(0), "???                ");
  EXPECT_EQ(name(1), "irq9:              ");
  EXPECT_EQ(name(2), "stray irq9         ");
  ASSERT_EQ(intr_add_handler("abc", 9, fast_a, nullptr, INTR_FAST | INTR_TYPE_CLK, nullptr), 0);
  EXPECT_EQ(name(1), "irq9: abc          ");
  EXPECT_EQ(a->is.is_count, &intrcnt[1]);
  EXPECT_EQ(a->is.is_straycount, &intrcnt[2]);
  uint32_t *c = nullptr;
  intrcnt_add("cpu0: timer", &c);
  EXPECT_EQ(c, &intrcnt[3]);
  EXPECT_EQ(name(3), "cpu0: timer        ");
  // Names are padded to a fixed 19 characters, so a shorter name fully covers a longer one and
  // slot offsets hold.
  for (int i = 0; i < 4; i++) EXPECT_EQ(strlen(intrnames + INTRNAME_LEN * i), 19u) << i;

  // The nodes copy the whole tables.
  std::vector<char> names(INTRNAME_LEN * INTRCNT_COUNT + 64);
  // The buffer is 64 bytes larger than the table, so the returned size shows the table's length
  // and not the buffer's.
  size_t len = names.size();
  size_t got = 0;
  ASSERT_EQ(kernel_sysctlbyname(&td, "hw.intrnames", names.data(), &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, static_cast<size_t>(INTRNAME_LEN * INTRCNT_COUNT));
  EXPECT_EQ(std::string(names.data() + INTRNAME_LEN), "irq9: abc          ");
  // A value stored just before the call shows that the node returns the current counters.
  intrcnt[1] = 77;
  std::vector<uint32_t> counts(INTRCNT_COUNT + 4);
  len = counts.size() * 4;
  ASSERT_EQ(kernel_sysctlbyname(&td, "hw.intrcnt", counts.data(), &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 4u * INTRCNT_COUNT);
  EXPECT_EQ(counts[1], 77u);
}

TEST_F(Registry, DebuggerCountListingStopsWhenThePagerQuits) {
  // The tables are filled by hand with 30 lines, more than one page, and with counts from 1 to 30
  // so that no line has a zero count.
  for (int i = 0; i < 30; i++) {
    char name[16];
    snprintf(name, sizeof name, "line%02d", i);
    snprintf(intrnames + INTRNAME_LEN * i, INTRNAME_LEN, "%-*s", INTRNAME_LEN - 1, name);
    intrcnt[i] = static_cast<uint32_t>(i + 1);
  }
  kdb_active = 1;  // the listing runs in the debugger
  std::string out;
  {
    // The "q" is queued before the listing starts and answers its first --More-- prompt.
    board_input keys("q");
    console_capture con;
    db_show_intrcnt(0, false, 0, "");
    out = con.text();
  }
  // Paging and kdb_active are global, so both are put back before the checks and for later tests.
  db_setup_paging(nullptr, nullptr, -1);
  kdb_active = 0;
  size_t more = out.find("--More--");
  ASSERT_NE(more, std::string::npos) << out;
  EXPECT_NE(out.find("line19"), std::string::npos) << out;  // a page of 20 lines
  EXPECT_EQ(out.find("line20"), std::string::npos) << out;  // and nothing after the quit
}

// "show irqs" prints each registered line's event as "show intr" does;
// with "v" its handlers too.
TEST_F(Registry, DebuggerIrqsListsTheEventsOfRegisteredLines) {
  test_src *a = source(5);
  ASSERT_EQ(intr_register_source(&a->is), 0);
  ASSERT_EQ(intr_add_handler("tick", 5, fast_a, nullptr, INTR_FAST | INTR_TYPE_CLK, nullptr), 0);
  kdb_active = 1;
  std::string plain, verbose;
  {
    console_capture con;
    db_show_irqs(0, false, 0, "");
    plain = con.text();
  }
  {
    console_capture con;
    db_show_irqs(0, false, 0, "v");
    verbose = con.text();
  }
  db_setup_paging(nullptr, nullptr, -1);
  kdb_active = 0;
  // The only handler is a fast one, so the event has no thread to show.
  EXPECT_NE(plain.find("irq5: tick (no thread)"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("fast_a"), std::string::npos) << plain;
  EXPECT_NE(verbose.find("tick       CLK"), std::string::npos) << verbose;  // the handler line
  EXPECT_NE(verbose.find("{FAST}"), std::string::npos) << verbose;
}

TEST_F(Registry, EnableIntrOnlyForTheFirstHandlerEnableSourceEveryTime) {
  test_src *a = source(3);
  ASSERT_EQ(intr_register_source(&a->is), 0);
  ASSERT_EQ(intr_add_handler("one", 3, fast_a, nullptr, INTR_FAST | INTR_TYPE_CLK, nullptr), 0);
  ASSERT_EQ(intr_add_handler("two", 3, fast_a, nullptr, INTR_FAST | INTR_TYPE_CLK, nullptr), 0);
  // The first handler brings enable_intr and then enable_source; the second brings enable_source
  // alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"enable_intr 3", "enable_source 3", "enable_source 3"}));
}

TEST_F(Registry, StraysAreMaskedCountedAndLoggedFourTimesThenOnce) {
  test_src *a = source(4);
  ASSERT_EQ(intr_register_source(&a->is), 0);
  // The source has no handlers, so each call is a stray. The null frame is enough because no
  // handler is there to receive it.
  for (int i = 0; i < 7; i++) intr_execute_handlers(&a->is, nullptr);
  EXPECT_EQ(*a->is.is_straycount, 7u);
  EXPECT_EQ(*a->is.is_count, 7u);
  // Of seven strays the first four are logged at priority 3, the fifth gives the closing message
  // at priority 2, and the last two are silent: 4 + 1 = 5 entries.
  ASSERT_EQ(kmem::log().size(), 5u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(kmem::log()[i], std::make_pair(3, std::string("stray irq4\n")));
  EXPECT_EQ(kmem::log()[4], std::make_pair(2, std::string("too many stray irq 4's: not logging anymore\n")));
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], "disable_source+eoi 4");
}

TEST_F(Registry, FastOnlyIsAcknowledgedAThreadedHandlerMasksAndSchedules) {
  struct {
    const char *what;
    bool threaded;
    std::vector<std::string> pic_calls;
  } cases[] = {
      {"fast only", false, {"eoi 0"}},
      {"fast and threaded", true, {"disable_source+eoi 0"}},
  };
  for (auto &c : cases) {
    // Each row needs IRQ 0 unregistered and both logs empty, as a second source for the same IRQ
    // would be refused.
    SetUp();
    test_src *a = source(0);
    ASSERT_EQ(intr_register_source(&a->is), 0);
    ASSERT_EQ(intr_add_handler("f", 0, fast_a, nullptr, INTR_FAST | INTR_TYPE_CLK, nullptr), 0);
    if (c.threaded) ASSERT_EQ(intr_add_handler("t", 0, threaded_b, nullptr, INTR_TYPE_NET, nullptr), 0);
    // Adding handlers has already recorded enable calls; dropping them leaves only what the
    // interrupt itself causes.
    calls.clear();
    clkintr_pending = 0;
    intr_execute_handlers(&a->is, nullptr);
    // With only a fast handler the line is acknowledged and stays open. With a threaded one it is
    // also masked, so it cannot interrupt again before the thread has run.
    EXPECT_EQ(calls, c.pic_calls) << c.what;
    EXPECT_EQ(ran, std::vector<std::string>{"fast_a"}) << c.what;  // the threaded one waits for its thread
    EXPECT_EQ(clkintr_pending, 1) << c.what;                      // IRQ 0 arrived
    EXPECT_EQ(td.td_intr_nesting_level, 0) << c.what;
    // The thread runs the threaded handler and unmasks the line again.
    calls.clear();
    // Interrupts are enabled just while the threads run and disabled again before the checks.
    enable_intr();
    kernel_threads_run();
    disable_intr();
    if (c.threaded) {
      EXPECT_EQ(ran, (std::vector<std::string>{"fast_a", "threaded_b"})) << c.what;
      // The single enable_source undoes the mask set at interrupt time, once the threaded handler
      // has run.
      EXPECT_EQ(calls, std::vector<std::string>{"enable_source 0"}) << c.what;
    } else {
      // Without a threaded handler, running the threads must add nothing: fast_a ran once, at
      // interrupt time.
      EXPECT_EQ(ran.size(), 1u) << c.what;
    }
  }
}

}  // namespace
