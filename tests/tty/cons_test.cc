// The console multiplexer over console records of the test's own beside
// the serial console: the choice at start-up, the kern.console control, muted
// and pausing output, and redirection to a terminal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "kernel_threads.h"
#include "kmem_hooks.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"

extern "C" int kdb_active;

namespace {

struct test_console {
  short pri = CN_DEAD;  // what the probe answers
  std::string out;
  std::deque<int> keys;
};
test_console tcons[4];

test_console &state_of(struct consdev *cp) { return tcons[cp->cn_unit]; }
void tprobe(struct consdev *cp) { cp->cn_pri = state_of(cp).pri; }
void tinit(struct consdev *) {}
int tcheckc(struct consdev *cp) {
  auto &k = state_of(cp).keys;
  if (k.empty()) return -1;
  int c = k.front();
  k.pop_front();
  return c;
}
int tgetc(struct consdev *cp) { return tcheckc(cp); }
void tputc(struct consdev *cp, int c) { state_of(cp).out += static_cast<char>(c); }

struct consdev tcon_a = {tprobe, tinit, nullptr, tgetc, tcheckc, tputc, nullptr, nullptr, 0, nullptr, 0, 0, "tcona"};
struct consdev tcon_b = {tprobe, tinit, nullptr, tgetc, tcheckc, tputc, nullptr, nullptr, 0, nullptr, 1, 0, "tconb"};
struct consdev tcon_c = {tprobe, tinit, nullptr, tgetc, tcheckc, tputc, nullptr, nullptr, 0, nullptr, 2, 0, "tconc"};
struct consdev tcon_d = {tprobe, tinit, nullptr, tgetc, tcheckc, tputc, nullptr, nullptr, 0, nullptr, 3, 0, "tcond"};
DATA_SET(cons_set, tcon_a);
DATA_SET(cons_set, tcon_b);
DATA_SET(cons_set, tcon_c);
DATA_SET(cons_set, tcon_d);

}  // namespace

SET_DECLARE(cons_set, struct consdev);

namespace {

// The named records in the set's order, each followed by a comma.
std::string all_names() {
  std::string s;
  struct consdev **cp;
  SET_FOREACH(cp, cons_set) {
    if ((*cp)->cn_name[0] != '\0') s += std::string((*cp)->cn_name) + ",";
  }
  return s;
}

std::string console_list() {
  char buf[256] = {};
  size_t len = sizeof buf;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.console", buf, &len, nullptr, 0, nullptr, 0), 0);
  return buf;
}

int set_console(const std::string &v) {
  return kernel_sysctlbyname(nullptr, "kern.console", nullptr, nullptr, v.c_str(), v.size() + 1, nullptr, 0);
}

class Console : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    for (auto &t : tcons) t = test_console{};
    boothowto = 0;
  }
  void TearDown() override {
    for (auto &t : tcons) t.pri = CN_DEAD;
    boothowto = 0;
    cninit();  // the serial console alone again
    cn_mute = 0;
    KernelThreads::TearDown();
  }
};

TEST_F(Console, MutedOnlyByTheMuteFlagAlone) {
  struct {
    uint32_t flags;
    int muted;
  } const cases[] = {{0x10000, 1}, {0x10002, 0}, {0x10001, 0}, {0x10800, 0}, {0, 0}};
  for (auto c : cases) {
    boothowto = c.flags;
    cninit();
    EXPECT_EQ(cn_mute, c.muted) << std::hex << c.flags;
  }
  tcons[0].pri = CN_INTERNAL;
  tcons[0].keys = {'z'};
  boothowto = 0x10000;
  cninit();
  cnputc('x');
  EXPECT_EQ(tcons[0].out, "") << "muted output is dropped";
  EXPECT_EQ(cncheckc(), -1) << "and no input is read";
  cn_mute = 0;
  EXPECT_EQ(cncheckc(), 'z');
}

TEST_F(Console, EqualPrioritiesPreferTheEarlierRecord) {
  tcons[0].pri = tcons[1].pri = CN_INTERNAL;
  cninit();
  std::string names = all_names();
  std::string first = names.find("tcona") < names.find("tconb") ? "tcona" : "tconb";
  EXPECT_EQ(console_list(), first + ",/" + names);
  // With the flag for several consoles every live record is listed, the
  // best one first.
  boothowto = 0x20000000;
  cninit();
  std::string list = console_list();
  EXPECT_EQ(list.substr(0, first.size() + 1), first + ",");
  EXPECT_NE(list.find("ttyd0,"), std::string::npos);
}

TEST_F(Console, ControlAddsRemovesAndRefuses) {
  cninit();
  EXPECT_EQ(console_list(), "ttyd0,/" + all_names());
  EXPECT_EQ(set_console("-ttyd0"), 0);
  EXPECT_EQ(console_list(), "/" + all_names());
  EXPECT_EQ(set_console("nosuch"), ENXIO);
  for (const char *n : {"ttyd0", "tcona", "tconb", "tconc"}) EXPECT_EQ(set_console(n), 0) << n;
  EXPECT_EQ(console_list().substr(0, 6), "tconc,") << "an added console is selected";
  EXPECT_EQ(set_console("tcond"), ENOMEM) << "a fifth console";
  EXPECT_EQ(set_console("tcona"), 0) << "adding a listed console again";
  EXPECT_EQ(console_list().substr(0, 6), "tcona,");
}

TEST_F(Console, OutputGoesToEveryConsoleAndInputFromTheFirst) {
  tcons[0].pri = CN_INTERNAL;
  tcons[1].pri = CN_LOW;
  boothowto = 0x20000000;
  cninit();
  ASSERT_EQ(set_console("-ttyd0"), 0);  // the board's line has input of its own
  cnputc('a');
  cnputc('\n');
  EXPECT_EQ(tcons[0].out, "a\r\n");
  EXPECT_EQ(tcons[1].out, "a\r\n");
  tcons[1].keys = {'q'};
  tcons[0].keys = {'\r'};
  EXPECT_EQ(cngetc(), '\n') << "a return reads as a newline";
  EXPECT_EQ(cngetc(), 'q');
  tcon_a.cn_flags |= CN_FLAG_NODEBUG;
  kdb_active = 1;
  cnputc('k');
  kdb_active = 0;
  tcon_a.cn_flags &= ~CN_FLAG_NODEBUG;
  EXPECT_EQ(tcons[0].out, "a\r\n") << "a console kept out of the debugger";
  EXPECT_EQ(tcons[1].out, "a\r\nk");
}

TEST_F(Console, PauseModeWaitsForAKeyPerLine) {
  tcons[0].pri = CN_INTERNAL;
  boothowto = 0x100000;
  cninit();
  const std::string pause = "<pause; press any key to proceed to next line or '.' to end pause mode>";
  const std::string wiped = "\r" + std::string(pause.size(), ' ') + "\r";
  tcons[0].keys = {'x', '.'};
  for (char c : std::string("one\ntwo\nthree\n")) cnputc(c);
  EXPECT_EQ(tcons[0].out, "one\r\n" + pause + wiped + "two\r\n" + pause + wiped + "three\r\n");
  EXPECT_TRUE(tcons[0].keys.empty());
  cninit_finish();
}

TEST_F(Console, RedirectionEndsWhenTheTerminalLosesCarrier) {
  static bool once = [] {
    clist_init(nullptr);
    return true;
  }();
  (void)once;
  tcons[0].pri = CN_INTERNAL;
  cninit();
  // The redirection buffer's message-buffer header keeps a 32-bit data
  // address, as every kernel address is on the board: its block comes from
  // below 4 GiB, not from the sanitizer build's host heap.
  kmem::low_blocks(M_TTYS);
  struct tty *tp = ttymalloc(nullptr);
  ttsetwater(tp);
  tp->t_state |= TS_CONNECTED;
  constty_set(tp);
  printf("kept\n");
  EXPECT_EQ(tcons[0].out, "") << "console output waits for the terminal";
  tp->t_state &= ~TS_CONNECTED;
  constty_set(tp);  // the next drain finds the terminal gone
  EXPECT_EQ(constty, nullptr);
  EXPECT_EQ(tcons[0].out, "kept\r\n");
  EXPECT_EQ(tp->t_outq.c_cc, 0);
  // The terminal's device named like a listed console counts as one.
  struct cdev dev = {};
  dev.si_name = "tcona";
  tp->t_dev = &dev;
  EXPECT_TRUE(tty_in_console_list(tp));
  dev.si_name = "tconb";
  EXPECT_FALSE(tty_in_console_list(tp));
  tp->t_dev = nullptr;
  ttyrel(tp);
  kmem::low_blocks(nullptr);
}

}  // namespace
