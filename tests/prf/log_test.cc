// Where kernel output goes: console, terminals and the message buffer with
// priorities; the log device "klog"; the message-buffer nodes; hex dumps,
// the console line reader, the debugger's buffer listing and the stack
// walkers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clocks/clock_drive.h"
#include "support/board_input.h"
#include "console.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/filio.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "sys/ttycom.h"
#include "../support/proc_table.h"
#undef IOV_MAX  // the host's limits name it too
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/errno.h"

namespace {

int set_int(const char *name, int v) {
  return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

int get_int(const char *name) {
  int v = -1;
  size_t len = sizeof v;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
  return v;
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override { fresh_msgbuf(); }
};

TEST_F(Output, PrintfGoesToConsoleAndLogWithoutPriority) {
  console_capture con;
  EXPECT_EQ(printf("hi %d\n", 5), 5);
  EXPECT_EQ(con.text(), "hi 5\n");
  EXPECT_EQ(msgbuf_text(), "hi 5\n");
  EXPECT_EQ(msgbuftrigger, 1);
}

TEST_F(Output, LogPrioritiesInTheBuffer) {
  struct {
    const char *what;
    std::function<void()> run;
    const char *want;
  } cases[] = {
      {"new priority ends a dangling line",
       [] {
         kern_log(3, "a");
         kern_log(5, "b");
       },
       "<3>a\n<5>b"},
      {"same priority continues the line",
       [] {
         kern_log(3, "a");
         kern_log(3, "b\n");
       },
       "<3>ab\n"},
      {"each line gets its prefix",
       [] {
         kern_log(3, "a\n");
         kern_log(3, "b\n");
       },
       "<3>a\n<3>b\n"},
      {"NUL and carriage return are dropped", [] { kern_log(6, "x\ry%c\n", 0); }, "<6>xy\n"},
      {"printf continues a log line",
       [] {
         kern_log(4, "a");
         printf("b\n");
       },
       "<4>ab\n"},
      {"tablefull", [] { tablefull("proc"); }, "<3>proc: table is full\n"},
  };
  log_open = 1;
  for (const auto &c : cases) {
    fresh_msgbuf();
    console_capture con;
    c.run();
    EXPECT_EQ(msgbuf_text(), c.want) << c.what;
  }
  log_open = 0;
}

TEST_F(Output, LogWithoutReaderGoesToConsoleOnly) {
  console_capture con;
  kern_log(3, "nobody reads %s\n", "this");
  EXPECT_EQ(con.text(), "nobody reads this\n");
  EXPECT_EQ(msgbuf_text(), "");
  EXPECT_EQ(msgbuftrigger, 1);
}

TEST_F(Output, TakenOverConsole) {
  static char consdata[64];
  msgbuf_init(&consmsgbuf, consdata, sizeof consdata);
  struct tty tp = {};
  constty = &tp;
  {
    console_capture con;
    printf("quiet\n");
    EXPECT_EQ(con.text(), "");
    ASSERT_EQ(set_int("kern.always_console_output", 1), 0);
    printf("loud\n");
    EXPECT_EQ(con.text(), "loud\n");
    ASSERT_EQ(set_int("kern.always_console_output", 0), 0);
    kdb_active = 1;  // the debugger writes straight to the console
    printf("kdb\n");
    kdb_active = 0;
    EXPECT_EQ(con.text(), "loud\nkdb\n");
  }
  constty = nullptr;
  char buf[64];
  int n = msgbuf_getbytes(&consmsgbuf, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "quiet\nloud\n");
  EXPECT_EQ(msgbuf_text(), "quiet\nloud\nkdb\n");
}

// The asynchronous-I/O signals the log device sends, as the owner sees them.
int pgsigio_last_sig;
pid_t pgsigio_last_owner;
extern "C" void __wrap_pgsigio(struct sigio **sigiop, int sig, int) {
  pgsigio_last_sig = sig;
  pgsigio_last_owner = fgetown(sigiop);
}

// A process with a session and controlling terminal.
struct process_fixture {
  struct tty &tp = new_terminal();
  int vnode_stand_in = 0;
  struct session sess = {};
  struct proc p = {};
  struct ucred cred = {};
  struct thread td = {};
  struct mtx cred_mtx = {};
  process_fixture(int uid = 0) {
    mtx_init(&sess.s_mtx, "session", nullptr, MTX_DEF);
    mtx_init(&cred_mtx, "credential", nullptr, MTX_DEF);
    cred.cr_mtxp = &cred_mtx;
    cred.cr_ref = 1;
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    sess.s_count = 1;
    sess.s_ttyp = &tp;
    sess.s_ttyvp = reinterpret_cast<struct vnode *>(&vnode_stand_in);
    p.p_session = &sess;
    p.p_flag = P_CONTROLT;
    p.p_pid = 77;
    cred.cr_uid = static_cast<uid_t>(uid);
    td.td_proc = &p;
    td.td_ucred = &cred;
  }
  ~process_fixture() {
    ndflush(&tp.t_outq, tp.t_outq.c_cc);
    ttyrel(&tp);
  }
  // A connected terminal whose output nothing drains.
  static struct tty &new_terminal() {
    static bool once = [] {
      clist_init(nullptr);
      return true;
    }();
    (void)once;
    struct tty *t = ttymalloc(nullptr);
    ttsetwater(t);
    t->t_state |= TS_CONNECTED;
    return *t;
  }
  // The output queue, carriage returns left out.
  std::string tty_text() {
    std::string s;
    unsigned char *cp = tp.t_outq.c_cf;
    int c = cp != nullptr ? *cp : 0;
    for (; cp != nullptr; cp = nextc(&tp.t_outq, cp, &c))
      if ((c & 0xff) != '\r') s += static_cast<char>(c);
    return s;
  }
  // Fills the output queue past the room a kernel message needs.
  void fill() {
    std::string junk(static_cast<size_t>(tp.t_ohiwat + 201), 'j');
    ASSERT_EQ(b_to_q(junk.data(), static_cast<int>(junk.size()), &tp.t_outq), 0);
  }
};

TEST_F(Output, UprintfReachesTheControllingTerminal) {
  process_fixture f;
  EXPECT_EQ(uprintf("none"), 0);  // no current thread
  PCPU_SET(curthread, &f.td);
  EXPECT_EQ(uprintf("to %s\n", "tty"), 7);
  EXPECT_EQ(f.tty_text(), "to tty\n");
  f.p.p_flag = 0;
  EXPECT_EQ(uprintf("lost"), 0);
  f.p.p_flag = P_CONTROLT;
  struct thread *idle = PCPU_GET(idlethread);
  PCPU_SET(idlethread, &f.td);
  EXPECT_EQ(uprintf("idle"), 0);
  PCPU_SET(idlethread, idle);
  PCPU_SET(curthread, nullptr);
  EXPECT_EQ(f.tty_text(), "to tty\n");
  EXPECT_EQ(msgbuf_text(), "");
}

TEST_F(Output, TprintfToTerminalAndLog) {
  process_fixture f;
  tprintf(&f.p, 4, "both\n");
  EXPECT_EQ(f.tty_text(), "both\n");
  EXPECT_EQ(msgbuf_text(), "<4>both\n");
  EXPECT_EQ(f.sess.s_count, 1);  // the session hold is dropped again

  tprintf(&f.p, -1, "tty only\n");
  EXPECT_EQ(f.tty_text(), "both\ntty only\n");
  EXPECT_EQ(msgbuf_text(), "<4>both\n");

  ndflush(&f.tp.t_outq, f.tp.t_outq.c_cc);
  f.fill();  // a terminal that takes no more output
  tprintf(&f.p, 6, "log only\n");
  EXPECT_EQ(msgbuf_text(), "<4>both\n<6>log only\n");

  ndflush(&f.tp.t_outq, f.tp.t_outq.c_cc);
  f.sess.s_ttyvp = nullptr;  // the terminal was revoked
  tprintf(&f.p, 6, "x\n");
  tprintf(nullptr, 6, "y\n");
  EXPECT_EQ(f.tty_text(), "");
  EXPECT_EQ(msgbuf_text(), "<4>both\n<6>log only\n<6>x\n<6>y\n");

  EXPECT_EQ(ttyprintf(&f.tp, "%d", 12), 2);
  EXPECT_EQ(f.tty_text(), "12");
}

TEST_F(Output, ConsoleWritesCopiedToLog) {
  struct {
    const char *what;
    std::string text;
    int enabled;
    const char *want;
  } cases[] = {
      {"a newline is added", "hello", 1, "<118>hello\n"},
      {"a final newline is kept", "a\nb\n", 1, "<118>a\n<118>b\n"},
      {"longer than one chunk", std::string(300, 'z'), 1, nullptr},
      {"switched off", "hello", 0, ""},
  };
  for (const auto &c : cases) {
    fresh_msgbuf();
    ASSERT_EQ(set_int("kern.log_console_output", c.enabled), 0);
    std::string text = c.text;
    struct iovec iov = {text.data(), static_cast<uint32_t>(text.size())};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(text.size()), SEG_SYS, DIR_WRITE, nullptr};
    log_console(&uio);
    std::string want = c.want != nullptr ? c.want : "<118>" + c.text + "\n";
    EXPECT_EQ(msgbuf_text(), want) << c.what;
    EXPECT_EQ(uio.remaining, static_cast<int32_t>(text.size())) << c.what;  // the caller's uio is untouched
  }
  ASSERT_EQ(set_int("kern.log_console_output", 1), 0);
}

TEST_F(Output, HexdumpFlags) {
  struct {
    const char *what;
    const char *data;
    int len;
    const char *hdr;
    int flags;
    std::string want;
  } cases[] = {
      {"default 16 columns", "AB\x01", 3, nullptr, 0,
       "0000   41 42 01" + std::string(13 * 3, ' ') + "  |AB." + std::string(13, ' ') + "|\n"},
      {"columns, delimiter and header", "AB\x7f", 3, "> ", 2 | (':' << 8),
       "> 0000  :41:42  |AB|\n> 0002  :7f     |. |\n"},
      {"no count, no characters", "ABCD", 4, nullptr, 4 | HD_OMIT_COUNT | HD_OMIT_CHARS, " 41 42 43 44\n"},
      {"no hex", "ABCD", 4, nullptr, 4 | HD_OMIT_HEX, "0000    |ABCD|\n"},
      {"nothing to dump", "", 0, "> ", 0, ""},
  };
  for (const auto &c : cases) {
    fresh_msgbuf();
    console_capture con;
    hexdump(c.data, c.len, c.hdr, c.flags);
    EXPECT_EQ(msgbuf_text(), c.want) << c.what;
    EXPECT_EQ(con.text(), c.want) << c.what;
  }
}

class Klog : public ::testing::Test {
 protected:
  process_fixture f;
  struct cdev *dev = nullptr;
  struct cdevsw *sw = nullptr;
  void SetUp() override {
    kernel_threads_start();  // readers sleep as thread 0
    fresh_msgbuf();
    if (!mtx_initialized(&sellock)) selectinit(nullptr);
    if (dev_lookup_name("klog") == nullptr) log_drvinit(nullptr);
    dev = dev_lookup_name("klog");
    ASSERT_NE(dev, nullptr);
    sw = dev->si_devsw;
    // The device's SIGIO owner is the fixture's process, the caller.
    if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
    f.p.p_state = PRS_NORMAL;
    proc_table_add(&f.p);
  }
  void TearDown() override {
    if (log_open) sw->d_close(dev, 0, 0, &f.td);
    proc_table_remove(&f.p);
    kernel_threads_on_idle(nullptr);
    set_int("kern.log_wakeups_per_second", 5);
  }
  // Opens and ioctls that set an owner run as the fixture's thread.
  template <class F>
  int as_owner(F call) {
    struct thread *saved = curthread;
    PCPU_SET(curthread, &f.td);
    int error = call();
    PCPU_SET(curthread, saved);
    return error;
  }
  int open_log() { return as_owner([&] { return sw->d_open(dev, 0, 0, &f.td); }); }
  int ioctl(u_long cmd, int *arg) {
    return as_owner([&] { return sw->d_ioctl(dev, cmd, reinterpret_cast<caddr_t>(arg), 0, &f.td); });
  }
  int read(std::string *out, size_t len, int flags) {
    std::string buf(len, '\0');
    struct iovec iov = {buf.data(), static_cast<uint32_t>(len)};
    struct uio uio = {&iov, 1, 0, static_cast<int32_t>(len), SEG_SYS, DIR_READ, &f.td};
    int error = sw->d_read(dev, &uio, flags);
    *out = buf.substr(0, len - static_cast<size_t>(uio.remaining));
    return error;
  }
};

TEST_F(Klog, DeviceRecord) {
  EXPECT_STREQ(sw->d_name, "log");
  EXPECT_EQ(sw->d_flags & D_NEEDGIANT, static_cast<u_int>(D_NEEDGIANT));
  EXPECT_EQ(dev->si_uid, 0u);
  EXPECT_EQ(dev->si_gid, 0u);
  EXPECT_EQ(dev->si_mode, 0600);
  bool found = false;
  struct sysinit **sipp;
  SET_FOREACH(sipp, sysinit_set) {
    if ((*sipp)->func == log_drvinit) {
      found = true;
      EXPECT_EQ((*sipp)->subsystem, 0x3100000u);
      EXPECT_EQ((*sipp)->order, 0x1000000u);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Klog, OpenOnceAndOwnership) {
  ASSERT_EQ(open_log(), 0);
  EXPECT_EQ(log_open, 1);
  EXPECT_EQ(open_log(), EBUSY);
  // Ids that name no process and no group (the kernel's own threads have
  // processes of their own).
  pid_t no_pid = 12;
  while (pid_exists(no_pid) != nullptr) no_pid++;
  pid_t no_pgid = 5;
  for (struct pgrp *pg; (pg = pgfind(no_pgid)) != nullptr; no_pgid++) PGRP_UNLOCK(pg);
  struct {
    u_long cmd;
    int arg;
    int error;
    int result;      // the argument afterwards
    int owner;       // FIOGETOWN afterwards
  } cases[] = {
      {FIOGETOWN, 0, 0, 77, 77},  // the opener owns SIGIO
      {TIOCGPGRP, 0, 0, -77, 77},
      {FIOSETOWN, no_pid, ESRCH, no_pid, 77},  // no such process: the owner stays
      {TIOCSPGRP, no_pgid, ESRCH, no_pgid, 77},  // nor such a group
      {FIOSETOWN, 77, 0, 77, 77},
      {TIOCGPGRP, 0, 0, -77, 77},
      {FIONBIO, 1, 0, 1, 77},
      {FIONREAD, -1, 0, 0, 77},
      {_IOR('t', 99, int), 0, ENOTTY, 0, 77},
  };
  for (const auto &c : cases) {
    int arg = c.arg;
    EXPECT_EQ(ioctl(c.cmd, &arg), c.error) << std::hex << c.cmd;
    EXPECT_EQ(arg, c.result) << std::hex << c.cmd;
    int owner = 0;
    ioctl(FIOGETOWN, &owner);
    EXPECT_EQ(owner, c.owner) << std::hex << c.cmd;
  }
  kern_log(3, "abc\n");
  int n = -1;
  EXPECT_EQ(ioctl(FIONREAD, &n), 0);
  EXPECT_EQ(n, 7);

  EXPECT_EQ(sw->d_close(dev, 0, 0, &f.td), 0);
  EXPECT_EQ(log_open, 0);
  EXPECT_EQ(open_log(), 0);  // open again after close
}

TEST_F(Klog, ReadStreamsTheBuffer) {
  ASSERT_EQ(open_log(), 0);
  std::string out;
  EXPECT_EQ(read(&out, 16, IOF_NDELAY), EWOULDBLOCK);
  kern_log(3, "hello\n");
  EXPECT_EQ(read(&out, 4, IOF_NDELAY), 0);
  EXPECT_EQ(out, "<3>h");
  EXPECT_EQ(read(&out, 64, 0), 0);
  EXPECT_EQ(out, "ello\n");

  // More than one chunk of text, wrapping around the ring's end.
  std::string big;
  for (int i = 0; i < 400; i++) big += static_cast<char>('a' + i % 26);
  kern_log(5, "%s\n", big.c_str());
  EXPECT_EQ(read(&out, 1000, 0), 0);
  EXPECT_EQ(out, "<5>" + big + "\n");
}

TEST_F(Klog, BlockedReaderWokenByTimeout) {
  ASSERT_EQ(open_log(), 0);
  // While the reader sleeps, a message arrives and the periodic wake-up runs.
  kernel_threads_on_idle([] {
    EXPECT_EQ(thread0.td_wchan, msgbufp);
    kern_log(6, "late\n");
    clock_ticks(hz / 5);
  });
  std::string out;
  EXPECT_EQ(read(&out, 64, 0), 0);
  EXPECT_EQ(out, "<6>late\n");

  // No message and no wake-up: the interruptible sleep ends by a signal,
  // one that restarts the call.
  kernel_threads_on_idle([] {
    PROC_LOCK(&proc0);
    tdsignal(&thread0, SIGALRM, SIG_TO_THREAD);
    PROC_UNLOCK(&proc0);
  });
  EXPECT_EQ(read(&out, 64, 0), ERESTART);
  kernel_threads_on_idle(nullptr);
  EXPECT_TRUE(SIGISMEMBER(thread0.td_siglist, SIGALRM));
  SIGDELSET(thread0.td_siglist, SIGALRM);
}

TEST_F(Klog, PollAndAsynchronousNotice) {
  ASSERT_EQ(open_log(), 0);
  int on = 1;
  ASSERT_EQ(ioctl(FIOASYNC, &on), 0);
  int self = f.p.p_pid;
  ASSERT_EQ(ioctl(FIOSETOWN, &self), 0);
  msgbuftrigger = 0;
  EXPECT_EQ(sw->d_poll(dev, POLLIN | POLLRDNORM | POLLOUT, &f.td), 0);
  pgsigio_last_sig = 0;
  clock_ticks(hz);  // nothing new: nobody is woken
  EXPECT_EQ(pgsigio_last_sig, 0);

  kern_log(3, "x\n");
  EXPECT_EQ(sw->d_poll(dev, POLLIN | POLLRDNORM | POLLOUT, &f.td), POLLIN | POLLRDNORM);
  clock_ticks(hz / 5);
  EXPECT_EQ(pgsigio_last_sig, SIGIO);
  EXPECT_EQ(pgsigio_last_owner, self);
  EXPECT_EQ(msgbuftrigger, 0);

  // Drained again: nothing to poll; with the notice switched off the owner
  // hears nothing of new text.
  std::string out;
  ASSERT_EQ(read(&out, 64, 0), 0);
  EXPECT_EQ(sw->d_poll(dev, POLLIN, &f.td), 0);
  kern_log(3, "y\n");
  pgsigio_last_sig = 0;
  int off = 0;
  ASSERT_EQ(ioctl(FIOASYNC, &off), 0);
  clock_ticks(hz / 5);
  EXPECT_EQ(pgsigio_last_sig, 0);

  // After close the periodic wake-up stops.
  ASSERT_EQ(sw->d_close(dev, 0, 0, &f.td), 0);
  kern_log(3, "z\n");
  clock_ticks(5 * hz);
  EXPECT_EQ(msgbuftrigger, 1);
}

TEST_F(Klog, WakeupRateBelowOneIsAdjusted) {
  ASSERT_EQ(set_int("kern.log_wakeups_per_second", 0), 0);
  console_capture con;
  ASSERT_EQ(open_log(), 0);
  EXPECT_EQ(con.text(), "syslog wakeup is less than one.  Adjusting to 1.\n");
  EXPECT_EQ(get_int("kern.log_wakeups_per_second"), 1);
  ASSERT_EQ(set_int("kern.log_wakeups_per_second", -3), 0);
  clock_ticks(hz);  // the periodic wake-up checks again
  EXPECT_EQ(get_int("kern.log_wakeups_per_second"), 1);
  EXPECT_EQ(con.text(),
            "syslog wakeup is less than one.  Adjusting to 1.\n"
            "syslog wakeup is less than one.  Adjusting to 1.\n");
}

std::string read_msgbuf_node(struct thread *td, int *error) {
  size_t len = 0;
  *error = kernel_sysctlbyname(td, "kern.msgbuf", nullptr, &len, nullptr, 0, &len, 0);
  if (*error) return "";
  std::string buf(len, '\0');
  *error = kernel_sysctlbyname(td, "kern.msgbuf", buf.data(), &len, nullptr, 0, &len, 0);
  buf.resize(len);
  std::string text;
  for (char c : buf)
    if (c != '\0') text += c;  // a buffer not yet full reads as NULs first
  return text;
}

TEST_F(Output, MsgbufNodes) {
  int error;
  printf("first\n");
  EXPECT_EQ(read_msgbuf_node(nullptr, &error), "first\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(msgbuf_getcount(msgbufp), 6);  // reading the node consumes nothing

  // Lapped: the node shows the newest bytes, oldest first.
  std::string line(99, 'q');
  for (int i = 0; i < 50; i++) printf("%02d%s\n", i, line.c_str());
  std::string text = read_msgbuf_node(nullptr, &error);
  EXPECT_EQ(text.size(), static_cast<size_t>(4096 - 28));
  EXPECT_EQ(text.substr(text.size() - 102), "49" + line + "\n");

  process_fixture user(1001);
  EXPECT_EQ(read_msgbuf_node(&user.td, &error).empty(), false);
  ASSERT_EQ(set_int("security.bsd.unprivileged_read_msgbuf", 0), 0);
  read_msgbuf_node(&user.td, &error);
  EXPECT_EQ(error, EPERM);
  process_fixture root(0);
  EXPECT_EQ(read_msgbuf_node(&root.td, &error).empty(), false);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(set_int("security.bsd.unprivileged_read_msgbuf", 1), 0);

  ASSERT_EQ(set_int("kern.msgbuf_clear", 1), 0);
  EXPECT_EQ(get_int("kern.msgbuf_clear"), 0);
  EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
  EXPECT_EQ(read_msgbuf_node(nullptr, &error), "");

  // The clear node is secure at level 1: the superuser may still clear at
  // secure level 1, and is refused above it with the buffer left whole.
  int saved = securelevel;
  int one = 1;
  struct {
    int level, error;
  } const levels[] = {{0, 0}, {1, 0}, {2, EPERM}, {3, EPERM}};
  for (auto const &l : levels) {
    printf("kept\n");
    size_t before = msgbuf_getcount(msgbufp);
    securelevel = l.level;
    EXPECT_EQ(kernel_sysctlbyname(&root.td, "kern.msgbuf_clear", nullptr, nullptr, &one, sizeof one, nullptr, 0),
              l.error)
        << l.level;
    EXPECT_EQ(msgbuf_getcount(msgbufp), l.error ? before : 0u) << l.level;
    securelevel = saved;
    set_int("kern.msgbuf_clear", 1);
  }
}

TEST_F(Output, DebuggerListsTheBuffer) {
  printf("hello");
  console_capture con;
  db_show_msgbuf(0, false, 0, nullptr);
  std::string out = con.text();
  char head[256];
  snprintf(head, sizeof head, "msgbufp = %p\nmagic = 63062, size = 4068, r= 0, w = 5, ptr = %p, cksum= %u\n",
           static_cast<void *>(msgbufp), static_cast<void *>(msgbuf_data(msgbufp)),
           static_cast<unsigned>('h' + 'e' + 'l' + 'l' + 'o'));
  ASSERT_EQ(out.substr(0, strlen(head)), head);
  EXPECT_EQ(out.substr(strlen(head)), "hello\n");  // the unwritten rest is NULs, not sent
  EXPECT_EQ(msgbuf_getcount(msgbufp), 5);  // the listing itself is not logged

  msgbufmapped = 0;
  console_capture con2;
  db_show_msgbuf(0, false, 0, nullptr);
  EXPECT_EQ(con2.text(), "msgbuf not mapped yet\n");
  msgbufmapped = 1;
}

TEST(Console, GetsEditsAndEchoes) {
  struct {
    const char *what;
    std::string input;
    size_t size;
    int visible;
    const char *want;
    const char *echo;
  } cases[] = {
      {"plain line", "abc\n", 16, 1, "abc", "abc\n"},
      {"carriage return ends it", "abc\rdef\n", 16, 0, "abc", ""},
      {"backspace and delete", "ab\bc\x7f" "d\n", 16, 1, "ad", "ab\b \bc\b \bd\n"},
      {"backspace at the start", "\bx\n", 16, 1, "x", "x\n"},
      {"too long", "abcdef\n", 3, 1, "ab", "ab\n"},
      {"silent", "pw\n", 16, 0, "pw", ""},
  };
  for (const auto &c : cases) {
    board_input in(c.input);
    console_capture con;
    char buf[16];
    memset(buf, 'X', sizeof buf);
    gets(buf, c.size, c.visible);
    EXPECT_STREQ(buf, c.want) << c.what;
    EXPECT_EQ(con.text(), c.echo) << c.what;
  }
}

__attribute__((noinline)) vm_offset_t inner(vm_offset_t *trace, vm_offset_t *caller) {
  get_stack_trace(3, trace);
  *caller = get_caller();
  return reinterpret_cast<vm_offset_t>(__builtin_return_address(0));
}

__attribute__((noinline)) vm_offset_t outer(vm_offset_t *trace, vm_offset_t *caller, vm_offset_t *outer_ret) {
  vm_offset_t r = inner(trace, caller);
  *outer_ret = reinterpret_cast<vm_offset_t>(__builtin_return_address(0));
  return r;
}

TEST(StackTrace, WalksTheFramePointers) {
  vm_offset_t trace[3] = {}, caller = 0, outer_ret = 0;
  vm_offset_t inner_ret = outer(trace, &caller, &outer_ret);
  EXPECT_EQ(caller, inner_ret);    // where inner returns into outer
  EXPECT_EQ(trace[1], inner_ret);
  EXPECT_EQ(trace[2], outer_ret);  // where outer returns into the test
  EXPECT_GT(trace[0], reinterpret_cast<vm_offset_t>(&inner));
  EXPECT_LT(trace[0], trace[1] > reinterpret_cast<vm_offset_t>(&inner) ? trace[1] + 0x1000 : ~0ul);
}

}  // namespace
