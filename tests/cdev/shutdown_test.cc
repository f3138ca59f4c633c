// The way down: uptime, the final handlers, reboot, halt and panic, the
// disk sync loop, the dump device registry and the kernel dump header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "support/board_input.h"
#include "console.h"
#include "test_clock.h"
#include "ddb/ddb.h"
#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kerneldump.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/errno.h"
#include "sys/health_monitor.h"
#include "platform/qrv_syscaps.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

extern void (*dogreset)(int);
extern struct buf *buf;
extern int nbuf;

// Sync passes write buffers out: each pass runs the test's plan (no file
// system is mounted here).
static void (*sync_plan)() = nullptr;
extern "C" int __wrap_kern_sync(struct thread *) {
  if (sync_plan != nullptr) sync_plan();
  return 0;
}

extern "C" void db_panic(db_expr_t, bool, db_expr_t, const char *);

// The replication-information message to the master is only announced.
static int replication_told = 0;
extern "C" int __wrap_re_msg_replication_info(int code) {
  replication_told++;
  printf("[replication info %d]", code);
  return 0;
}

namespace {

// A dump device writing to a host file at the byte offsets it is given.
struct file_dumper {
  std::string path;
  explicit file_dumper(const std::string &p) : path(p) {
    FILE *f = fopen(path.c_str(), "w");
    fclose(f);
  }
  static int write(void *priv, void *virtual_, vm_offset_t, off_t offset, size_t length) {
    if (length == 0) return 0;
    auto *self = static_cast<file_dumper *>(priv);
    FILE *f = fopen(self->path.c_str(), "r+");
    fseek(f, offset, SEEK_SET);
    fwrite(virtual_, 1, length, f);
    fclose(f);
    return 0;
  }
  struct dumperinfo info() {
    struct dumperinfo di = {};
    di.dumper = write;
    di.priv = this;
    di.blocksize = 512;
    di.mediaoffset = 0;
    di.mediasize = 1 << 20;
    return di;
  }
  std::string contents() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// A console pattern: the serial line ends each line with a carriage return.
std::string crlf(std::string re) {
  std::string out;
  for (char ch : re) {
    if (ch == '\n') out += "\r";
    out += ch;
  }
  return out;
}

std::string temp_path(const char *tag) { return std::string("/tmp/halvern_dump_") + tag + "_" + std::to_string(getpid()); }

int set_int(const char *name, int v) { return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0); }

void recording_dogreset(int how) { printf("[dog %d]", how); }

// In a death test child: the kernel after start-up, with the final handlers.
void event_lists() {
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
}

// The waits of the way down (the sync loop's, the reboot count-down) spin on
// the board's 8254: on its virtual clock they take no wall time.
void virtual_board_clock() {
  board_config cfg;
  cfg.memsize = 16u << 20;
  cfg.settings = {{"clock", "virtual"}};
  board_load(cfg);
}

void running_kernel() {
  dup2(2, 1);
  virtual_board_clock();
  event_lists();
  cold = 0;
  dogreset = nullptr;
  static bool registered = false;
  if (!registered) shutdown_conf(nullptr);
  registered = true;
}

TEST(Shutdown, UptimeNamesOnlyTheUnitsThatMatter) {
  struct {
    time_t sec;
    const char *want;
  } cases[] = {
      {0, "Uptime: 0s\n"},      {59, "Uptime: 59s\n"},          {60, "Uptime: 1m0s\n"},
      {3600, "Uptime: 1h0m0s\n"}, {86405, "Uptime: 1d0h0m5s\n"}, {90061, "Uptime: 1d1h1m1s\n"},
  };
  for (const auto &c : cases) {
    struct timeval up = {c.sec, 500000};
    test_clock_set(&up, nullptr);
    console_capture con;
    print_uptime();
    EXPECT_EQ(con.text(), c.want) << c.sec;
  }
  struct timeval zero = {0, 0};
  test_clock_set(&zero, nullptr);
}

TEST(Shutdown, FinalHandlersRunInPriorityOrder) {
  EXPECT_EXIT(
      {
        event_lists();
        shutdown_conf(nullptr);
        std::vector<int> pris;
        struct eventhandler_list *l = eventhandler_find_list("shutdown_final");
        if (l == nullptr) _exit(2);
        for (eventhandler_entry *e = l->el_entries.first(); e != nullptr; e = l->el_entries.next(e))
          pris.push_back(e->ee_priority);
        _exit(pris == std::vector<int>{0, 20100, 20100, 20200} ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Shutdown, NormalRebootRecordsNoDumpAndResets) {
  std::string path = temp_path("normal");
  EXPECT_EXIT(
      {
        running_kernel();
        static file_dumper fd(path);
        struct dumperinfo di = fd.info();
        set_dumper(&di);
        boot(RB_NOSYNC);
      },
      testing::ExitedWithCode(2), crlf("Uptime: 0s\n(.|\n)*Rebooting...\n"));
  file_dumper check(path + "_check");
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find(KERNELDUMPMAGIC), std::string::npos);
  unlink(path.c_str());
  unlink((path + "_check").c_str());
}

TEST(Shutdown, HaltStopsTheWatchdogAndWaitsForAKey) {
  EXPECT_EXIT(
      {
        running_kernel();
        dogreset = recording_dogreset;
        board_input key("x");
        boot(RB_HALT | RB_NOSYNC);
      },
      testing::ExitedWithCode(2),
      crlf("\\[dog -1\\]\\[dog -1\\]Uptime: 0s\nNormal shutdown \\(no dump device defined\\)\n\\[dog 0\\]\nThe operating system has halted.\nPlease press any key to reboot.\n\nRebooting...\n"));
}

TEST(Shutdown, DumperRegistry) {
  file_dumper fd(temp_path("registry"));
  struct dumperinfo di = fd.info();
  EXPECT_EQ(set_dumper(nullptr), 0);
  EXPECT_FALSE(pre_dump_checks());
  {
    console_capture con;
    doadump(&dumper, 0);
    EXPECT_EQ(con.text(), "Cannot dump. No dump device defined.\n");
  }
  EXPECT_EQ(set_dumper(&di), 0);
  EXPECT_TRUE(pre_dump_checks());
  EXPECT_EQ(set_dumper(&di), EBUSY);
  EXPECT_EQ(set_dumper(nullptr), 0);
  EXPECT_EQ(set_dumper(&di), 0);
  EXPECT_EQ(set_dumper(nullptr), 0);
  unlink(fd.path.c_str());
}

uint32_t be(const unsigned char *p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

TEST(DumpHeader, LayoutAndParity) {
  std::string long_reason(191, 'r');
  struct {
    const char *what;
    const char *panic;
    const char *magic;
    int live;
    std::string reason;
  } cases[] = {
      {"normal", nullptr, KERNELDUMPMAGIC_CLEARED, 0, "Ravek Normal Shutdown"},
      {"live", nullptr, KERNELDUMPMAGIC, 1, "Ravek Live Dump"},
      {"panic", "disk on fire", KERNELDUMPMAGIC, 1, "disk on fire"},
      {"long panic", long_reason.c_str(), KERNELDUMPMAGIC, 0, long_reason},
  };
  for (const auto &c : cases) {
    const char *saved = panicstr;
    panicstr = c.panic;
    struct kdump_header h;
    memset(&h, 0xee, sizeof h);
    mkdumpheader(&h, KERNELDUMP_I386_VERSION, 0x123456789aull, 512, c.magic, c.live);
    panicstr = saved;
    auto *b = reinterpret_cast<const unsigned char *>(&h);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b)), c.magic) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 20)), "i386") << c.what;
    EXPECT_EQ(be(b + 32), 1u);
    EXPECT_EQ(be(b + 36), 2u);
    EXPECT_EQ(be(b + 40), 0x12u);
    EXPECT_EQ(be(b + 44), 0x3456789au);
    EXPECT_EQ(be(b + 56), 512u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 124)), std::string(version).substr(0, 191));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 316)), c.reason) << c.what;
    EXPECT_EQ(b[316 + 191], 0) << c.what;
    uint32_t x = 0;
    for (int i = 0; i < 128; i++) x ^= reinterpret_cast<const uint32_t *>(&h)[i];
    EXPECT_EQ(x, 0u) << c.what;
  }
}

// The debugger's panic hook prints the stack trace after the message (a
// line "function(...) at location" per frame).
#define TRACE "([^\n]*\\) at [^\n]*\n)*"

TEST(Panic, PrintsTheMessageAndSyncsOnlyWhenAsked) {
  struct {
    int sync;
    const char *re;
  } cases[] = {
      {0, "panic: disk 3 on fire\n" TRACE "Uptime: 0s\nCannot dump. No dump device defined.\nAutomatic reboot in 15 seconds"},
      {1, "panic: disk 3 on fire\n" TRACE "\nsyncing disks... All buffers synced.\nUptime"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          running_kernel();
          set_int("kern.sync_on_panic", c.sync);
          panic("disk %d on fire", 3);
        },
        testing::ExitedWithCode(3), crlf(c.re));
  }
}

// The debugger's "panic" disarms the trace-file hook before it panics (the
// hook here ends the child with 7); an ordinary panic calls it.
TEST(Panic, TheDebuggersPanicWritesNoTraceFile) {
  for (bool from_debugger : {true, false}) {
    EXPECT_EXIT(
        {
          running_kernel();
          do_db_log_stack_trace_cmd = [](const char *) -> int { _exit(7); };
          if (from_debugger)
            db_panic(0, false, -1, "");
          else
            panic("from debugger");
        },
        testing::ExitedWithCode(from_debugger ? 3 : 7), crlf("panic: from debugger\n"));
  }
}

// A backup engine that receives replicated state (capability flag 8) and
// has flag 5 clear tells the master before anything is printed; the
// panicking thread is marked for the scheduler, and with hog checking off
// the CPU's hog start time is cleared.
TEST(Panic, TheReplicatedBackupTellsTheMasterAndTheThreadIsMarked) {
  struct {
    int replica, flag5;
    bool told;
  } cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}};
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          running_kernel();
          qrv_cap_p->replica = c.replica;
          qrv_cap_p->gres_backup = c.flag5;
          static struct proc p = {};
          static struct thread td = {};
          td.td_proc = &p;
          PCPU_SET(curthread, &td);
          cpu_hog_checking_enable = 0;
          PCPU_PTR(exec_start)->sec = 7;
          EVENTHANDLER_REGISTER(shutdown_final, +[](void *, int) {
            printf("[told %d inpanic %d hog %d]", replication_told, (curthread->td_flags & TDF_INPANIC) != 0, (int)PCPU_GET(exec_start).sec);
            _exit(5);
          }, nullptr, EVENTHANDLER_PRI_FIRST);
          panic("lost");
        },
        testing::ExitedWithCode(5),
        crlf(std::string(c.told ? "\\[replication info 1\\]" : "") + "panic: lost\n(.|\n)*\\[told " +
             (c.told ? "1" : "0") + " inpanic 1 hog 0\\]"));
  }
}

TEST(Panic, ANestedPanicKeepsTheFirstReasonAndNeverSyncs) {
  std::string path = temp_path("nested");
  EXPECT_EXIT(
      {
        running_kernel();
        set_int("kern.sync_on_panic", 1);
        static file_dumper fd(path);
        struct dumperinfo di = fd.info();
        set_dumper(&di);
        cold = 1;  // the first panic's sync is skipped; the nested one must not sync either
        EVENTHANDLER_REGISTER(shutdown_post_sync, +[](void *, int) {
          static bool once;
          if (once) return;
          once = true;
          cold = 0;
          panic("second %s", "fault");
        }, nullptr, EVENTHANDLER_PRI_ANY);
        panic("first fault");
      },
      testing::ExitedWithCode(3),
      crlf("panic: first fault\n" TRACE "Uptime: 0s\npanic: second fault\n" TRACE "Uptime: 0s\n(.|\n)*Dump complete\n(.|\n)*Automatic"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string img = ss.str();
  // The dump's leading header is the first block written, near the end of
  // the area.
  size_t lead = img.find(KERNELDUMPMAGIC);
  ASSERT_NE(lead, std::string::npos);
  ASSERT_GE(img.size(), lead + 512);
  EXPECT_EQ(std::string(img.c_str() + lead), KERNELDUMPMAGIC);
  EXPECT_EQ(std::string(img.c_str() + lead + 316), "first fault");
  unlink(path.c_str());
}

// The sync loop: busy buffers that keep dropping keep it going; a count
// that stays put ends it after 20 passes.
TEST(Shutdown, SyncLoopGoesOnWhileBuffersDrain) {
  struct {
    const char *what;
    int busy, drop;
    const char *re;
  } cases[] = {
      {"draining",
       30,
       1,
       "\nsyncing disks... Syncing disks, buffers remaining... 30 29 28 27 26 25 24 23 22 21 20 19 18 17 16 15 14 13 "
       "12 11 10 9 8 7 6 5 4 3 2 1 \nFinal sync complete\n$"},
      {"stuck", 5, 0,
       "\nsyncing disks... Syncing disks, buffers remaining... (5 ){20}\nGiving up on 5 buffers\n$"},
      {"clean", 0, 0, "\nsyncing disks... All buffers synced.\n$"},
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          dup2(2, 1);
          virtual_board_clock();
          static struct buf bufs[64];
          static int drop;
          // The buffer locks need their pool interlocks.
          if (mtxpool_lockbuilder == nullptr)
            mtxpool_lockbuilder = mtx_pool_create("lockbuilder mtxpool", 128, MTX_NOWITNESS | MTX_QUIET);
          for (int i = 0; i < 64; i++) {
            lockinit(&bufs[i].b_lock, PRIBIO + 4, "bufwait", 0, 0);
            bufs[i].b_flags = i < c.busy ? B_DELWRI : 0;
          }
          buf = bufs;
          nbuf = 64;
          drop = c.drop;
          static bool first_sync;
          first_sync = true;
          sync_plan = [] {
            if (first_sync) {  // the first sync starts the writes
              first_sync = false;
              return;
            }
            for (int i = 63, n = drop; i >= 0 && n > 0; i--)
              if (bufs[i].b_flags & B_DELWRI) {
                bufs[i].b_flags &= ~B_DELWRI;
                n--;
              }
          };
          boot_sync_disk(0);
          fflush(stdout);
          _exit(0);
        },
        testing::ExitedWithCode(0), crlf(c.re))
        << c.what;
  }
}

TEST(Shutdown, Nodes) {
  struct {
    const char *name;
    int dflt;
  } cases[] = {
      {"debug.debugger_on_panic", 1}, {"debug.trace_on_panic", 1},          {"kern.sync_on_panic", 0},
      {"kern.shutdown.poweroff_delay", 5000}, {"kern.shutdown.kproc_shutdown_wait", 60}, {"machdep.do_dump", 1},
      {"hw.re.qrv_rebooting", 0},     {"hw.re.issu_state", 0},
  };
  for (const auto &c : cases) {
    int v = -1;
    size_t len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, c.name, &v, &len, nullptr, 0, nullptr, 0), 0) << c.name;
    EXPECT_EQ(v, c.dflt) << c.name;
  }
  EXPECT_EQ(set_int("hw.re.issu_state", 4), 0);
  EXPECT_EQ(issu_state, 4);
  EXPECT_EQ(set_int("hw.re.issu_state", 0), 0);
}

}  // namespace
