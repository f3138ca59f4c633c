// The terminal layer and its standard discipline on a terminal whose driver
// is the test: characters typed go to the discipline's input routine, output
// is drained into a string, and readers that must sleep run on the lock
// tests' kernel threads.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/kernel_threads.h"
#include "support/kuio.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "sys/timetc.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/pcpu.h"
#include "sys/filio.h"
#include "sys/ioctl_compat.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/lock.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sleepqueue.h"
#include "sys/tty.h"
#include "sys/ttydefaults.h"
#include "sys/uio.h"

namespace {


// Cases call the terminal layer directly on a new record, tp_, whose driver hooks are drain and
// stop. Input goes in through ttyinput, the discipline echoes or queues it, and output started on
// the record reaches drain and ends in g_out, which the cases compare. Settings travel through
// ttyioctl as a user's request would. Where a call must sleep, a spawned thread makes it, run_all
// lets it reach its sleep, and the case then causes the wake-up and runs it again. g_out and
// g_stops are shared globals, so SetUp clears them.
std::string g_out;  // what the driver took off the output queue
int g_stops;        // stop hook calls with 0 (output stopped)

// The queue is emptied in pieces of up to 256 bytes before writers waiting for room are woken.
// TS_TTSTOP is not looked at here, so cases check a stop through that flag or g_stops rather than
// through output held back.
void drain(struct tty *tp) {
  char buf[256];
  int n;
  while ((n = q_to_b(&tp->t_outq, buf, sizeof buf)) > 0) g_out.append(buf, static_cast<size_t>(n));
  ttwwakeup(tp);
}

void stop(struct tty *, int rw) {
  if (rw == 0) g_stops++;
}


class Tty : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    static bool once = [] {
      clist_init(nullptr);
      return true;
    }();
    (void)once;
    // The caller is process 0 standing in for a user process: the session
    // and group the cases give it are taken back at the end.
    saved_pgrp_ = main_.p.p_pgrp, saved_session_ = main_.p.p_session;
    // Hang-ups find the session leader under the process-tree lock.
    if (!(proctree_lock.lock_object.lo_flags & LO_INITIALIZED)) sx_init(&proctree_lock, "proctree");
    g_out.clear();
    g_stops = 0;
    // Terminals other cases made and keep (pseudo-terminal pairs) are
    // counted out: each case gives back what it took.
    kept_ttys_ = kmem::blocks(M_TTYS) - ctotcount;
    // The record is made after the baseline count is taken, so it counts as the case's own and
    // TearDown notices if it is not freed.
    tp_ = ttymalloc(nullptr);
    tp_->t_oproc = drain;
    tp_->t_stop = stop;
    ttyinitmode(tp_, 1, 9600);
    memset(&dev_, 0, sizeof dev_);
    dev_.si_tty = tp_;
    dev_.si_name = "ttytest";
    tp_->t_dev = &dev_;
    // No modem routine reports a carrier for this terminal, so the flags are set by hand. A case
    // that closes and reopens the terminal has to set them again.
    tp_->t_state |= TS_CARR_ON | TS_CONNECTED;
    ASSERT_EQ(tty_open(&dev_, tp_), 0);
  }
  void TearDown() override {
    // A case may have closed the terminal itself; the open flag keeps it from being closed twice.
    // The reference from ttymalloc is still held then and is dropped by ttyrel.
    if (tp_->t_state & TS_ISOPEN) tty_close(tp_);
    ttyrel(tp_);
    EXPECT_EQ(kmem::blocks(M_TTYS) - ctotcount, kept_ttys_) << "terminal records or blocks left";
    main_.p.p_pgrp = saved_pgrp_, main_.p.p_session = saved_session_;
    KernelThreads::TearDown();
  }
  // Whether a signal is pending for the test's process: one its thread does
  // not block is queued on the thread.
  bool pending(int sig) { return SIGISMEMBER(main_.p.p_siglist, sig) || SIGISMEMBER(main_.td.td_siglist, sig); }
  // Both sets are cleared because pending looks in both.
  void clear_pending(int sig) {
    SIGDELSET(main_.p.p_siglist, sig);
    SIGDELSET(main_.td.td_siglist, sig);
  }
  void type(const std::string &s) {
    // The loop variable is unsigned so that a byte such as 0xff arrives as 255. A sign-extended
    // char would also set the higher bits, where ttyinput takes flags such as TTY_PE.
    for (unsigned char c : s) ttyinput(c, tp_);
  }
  // A read that must not sleep.
  std::string read_now(int n = 1000, int *error = nullptr) {
    std::string buf(static_cast<size_t>(n), '\0');
    kuio k(buf.data(), n, DIR_READ);
    // An empty string does not tell end of file from a failure, so cases that care pass error: a
    // hung-up terminal gives an empty string with 0, a background reader an empty string with EIO.
    int e = ttread(tp_, &k.u, kNonBlock);
    if (error != nullptr) *error = e;
    buf.resize(static_cast<size_t>(n - k.u.remaining));
    return buf;
  }
  int write(const std::string &s, int flag = 0, int *left = nullptr) {
    std::string buf = s;
    kuio k(buf.data(), static_cast<int>(buf.size()), DIR_WRITE);
    int e = ttwrite(tp_, &k.u, flag);
    // The count left over shows whether the whole string was consumed, which a return of 0 does
    // not prove.
    if (left != nullptr) *left = k.u.remaining;
    return e;
  }
  int ioctl(u_long cmd, void *data) { return ttyioctl(&dev_, cmd, static_cast<caddr_t>(data), FREAD | FWRITE, curthread); }
  struct termios settings() {
    struct termios t;
    EXPECT_EQ(ioctl(TIOCGETA, &t), 0);
    return t;
  }
  void set(const struct termios &t) {
    struct termios c = t;
    // A failed assertion here ends only this helper, and the calling case goes on with the old
    // settings.
    ASSERT_EQ(ioctl(TIOCSETA, &c), 0);
  }
  struct tty *tp_ = nullptr;
  struct pgrp *saved_pgrp_ = nullptr;
  int64_t kept_ttys_ = 0;
  struct session *saved_session_ = nullptr;
  struct cdev dev_;
};

TEST_F(Tty, DefaultsAndWaterMarksAtNineSixHundred) {
  struct tty *tp = tp_;
  EXPECT_EQ(tp->t_iflag, 0x6b02u);
  EXPECT_EQ(tp->t_oflag, 0x3u);
  EXPECT_EQ(tp->t_cflag, 0x4b00u);
  EXPECT_EQ(tp->t_lflag, 0x5cbu);
  const cc_t want[NCCS] = {0x04, 0xff, 0xff, 0x7f, 0x17, 0x15, 0x12, 0x08, 0x03, 0x1c,
                           0x1a, 0x19, 0x11, 0x13, 0x16, 0x0f, 1,    0,    0x14, 0xff};
  EXPECT_EQ(memcmp(tp->t_cc, want, NCCS), 0);
  // The low mark is seven eighths of the high one: 7680 * 7 / 8 = 6720. The output marks further
  // down belong to the 9600 set in SetUp, and the export case recognises this terminal partly by
  // its mark of 1296.
  EXPECT_EQ(tp->t_ihiwat, 7680);
  EXPECT_EQ(tp->t_ilowat, 6720);
  EXPECT_EQ(tp->t_rawq.c_cbmax, 77);
  EXPECT_EQ(tp->t_rawq.c_cbreserved, 77) << "limit and reserve 8192";
  EXPECT_EQ(tp->t_olowat, 256);
  EXPECT_EQ(tp->t_ohiwat, 1296);
  EXPECT_EQ(tp->t_outq.c_cbreserved, 22) << "2252 characters";
  EXPECT_EQ(tp->t_timeout, drainwait * hz);
  struct tty *fresh = ttymalloc(nullptr);
  EXPECT_EQ(fresh->t_lflag, 0x580u) << "a new record has no echo";
  EXPECT_EQ(fresh->t_dtr_wait, 3 * hz);
  // Passing an existing record returns the same one, and the single ttyrel after it is enough to
  // free it, as the count in TearDown confirms.
  EXPECT_EQ(ttymalloc(fresh), fresh);
  ttyrel(fresh);
}

// One table of typed input, settings and what is read and echoed.
TEST_F(Tty, LineDiscipline) {
  struct row {
    const char *name;
    // Both are changes to the default modes: bits to add to the input flags and bits to take from
    // the local flags.
    tcflag_t iflag_on, lflag_off;
    cc_t vmin;
    // In the first row \b and 0x7f each take back one character, so b and then c are erased and "a
    // d" is read. Each erasure echoes as back, blank, back. The word erase row shows five of
    // these, for two blanks and the three letters of bar.
    std::string typed, read, echo;
  } const rows[] = {
      {"backspace and delete both erase", 0, 0, 1, "ab\bc\x7f d\n", "a d\n", "ab\b \bc\b \b d\r\n"},
      {"end of file at a line start reads nothing", 0, 0, 1, "\x04", "", "^D\b\b"},
      {"word erase leaves the blank before the word", 0, 0, 1, "foo bar  \x17\n", "foo \n",
       "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n"},
      {"a doubled 0xff under PARMRK", PARMRK, 0, 1, "\xff\n", "\xff\xff\n", "\xff\r\n"},
      {"kill erases the line", 0, 0, 1, "xy\x15z\n", "z\n", "xy\b \b\b \bz\r\n"},
      {"literal next quotes the erase character", 0, 0, 1, "a\x16\x7f\n", "a\x7f\n", "a^\b^?\r\n"},
      {"control characters echo with a caret", 0, 0, 1, "\x01\n", "\x01\n", "^A\r\n"},
      {"raw input is read as it comes", 0, ICANON, 1, "ab\x7f", "ab\x7f", "ab^?"},
      {"literal next shows nothing without echo", 0, ECHO, 1, "a\x16\x7f\n", "a\x7f\n", ""},
      {"a quoted newline does not end the line", 0, 0, 1, "a\x16\nb\n", "a\nb\n", "a^\b^Jb\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    struct termios t = settings();
    t.c_iflag |= r.iflag_on;
    t.c_lflag &= ~r.lflag_off;
    t.c_cc[VMIN] = r.vmin;
    set(t);
    g_out.clear();
    type(r.typed);
    // The impossible start value proves that the read stored its result. For the end of file row
    // the pair to expect is an empty string and 0, not a would-block error.
    int error = -1;
    EXPECT_EQ(read_now(1000, &error), r.read);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(g_out, r.echo);
    ttyflush(tp_, FREAD | FWRITE);
    // Settings are read back at the top of the loop, so without this reset the PARMRK or the
    // missing ICANON of one row would carry into the next. The flush before it drops input the row
    // left unread.
    ttyinitmode(tp_, 1, 9600);
    ttsetwater(tp_);
  }
}

TEST_F(Tty, ParityErrorIsMarked) {
  struct termios t = settings();
  t.c_iflag |= PARMRK | INPCK;
  set(t);
  // The error flag lies above the character's eight bits, so these go to ttyinput directly; type
  // passes plain bytes.
  ttyinput('c' | TTY_PE, tp_);
  ttyinput('d' | TTY_FE, tp_);  // a framing error counts without INPCK
  type("\n");
  // Each bad character is preceded by 0xff and 0, giving 3 + 3 + 1 = 7 bytes. The literal is split
  // because c and d are hexadecimal digits and would be drawn into the \x00 escape.
  EXPECT_EQ(read_now(), std::string("\xff\x00" "c\xff\x00" "d\n", 7));
  t.c_iflag &= ~PARMRK;
  set(t);
  ttyinput('c' | TTY_PE, tp_);
  type("\n");
  EXPECT_EQ(read_now(), std::string("\0\n", 2)) << "without marks the character becomes NUL";
  t.c_iflag |= IGNPAR;
  set(t);
  // With IGNPAR the bad character vanishes, and the newline is all that the line holds.
  ttyinput('c' | TTY_PE, tp_);
  type("\n");
  EXPECT_EQ(read_now(), "\n");
}

TEST_F(Tty, StartEqualToStopToggles) {
  struct termios t = settings();
  // IXANY is among the defaults and would let any character restart output, hiding whether the
  // shared start and stop character did it.
  t.c_iflag &= ~IXANY;
  t.c_cc[VSTART] = t.c_cc[VSTOP] = 0x13;
  set(t);
  type("\x13");
  EXPECT_TRUE(tp_->t_state & TS_TTSTOP);
  EXPECT_EQ(g_stops, 1);
  type("\x13");
  EXPECT_FALSE(tp_->t_state & TS_TTSTOP);
  t.c_cc[VSTART] = 0x11;
  set(t);
  type("\x13");
  type("x");
  EXPECT_TRUE(tp_->t_state & TS_TTSTOP) << "without IXANY only the start character restarts";
  type("\x11");
  EXPECT_FALSE(tp_->t_state & TS_TTSTOP);
}

// Characters typed while output is stopped: which of them start it again.
TEST_F(Tty, StoppedOutputAndTheCharactersThatRestartIt) {
  struct row {
    const char *name;
    tcflag_t iflag_on;
    bool flusho_before;
    std::string typed;
    // What must hold after the typed character: whether output is still stopped, and whether
    // FLUSHO is set.
    bool stopped, flusho;
  } const rows[] = {
      {"discard flushes output, and the flush starts it", 0, false, "\x0f", false, true},
      {"a second discard ends flushing and leaves output stopped", 0, true, "\x0f", true, false},
      {"an ignored return is dropped before anything restarts", IXANY | IGNCR, true, "\r", true, true},
      {"any other character restarts under IXANY", IXANY | IGNCR, true, "x", false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    struct termios t = settings();
    // Only IXANY is taken out here. IGNCR stays set from one row to the next, so a row that needs
    // it off cannot simply be added at the end.
    t.c_iflag &= ~IXANY;
    t.c_iflag |= r.iflag_on;
    set(t);
    type("\x13");
    ASSERT_TRUE(tp_->t_state & TS_TTSTOP);
    // Set directly and after the stop character, so that the row's own character is the first
    // input to meet both states together.
    if (r.flusho_before) tp_->t_lflag |= FLUSHO;
    type(r.typed);
    EXPECT_EQ((tp_->t_state & TS_TTSTOP) != 0, r.stopped);
    EXPECT_EQ((tp_->t_lflag & FLUSHO) != 0, r.flusho);
    // Put back by hand because some rows end stopped or flushing, and the next must start from
    // running output.
    tp_->t_state &= ~TS_TTSTOP;
    tp_->t_lflag &= ~FLUSHO;
    ttyflush(tp_, FREAD | FWRITE);
  }
}

TEST_F(Tty, InputPastTheLimitRingsTheBell) {
  struct termios t = settings();
  t.c_lflag &= ~(ICANON | ECHO);
  set(t);
  // Without canonical mode nothing is edited, and without echo the output holds nothing but bells.
  // The queue takes TTYHOG characters, and each of the five beyond that is dropped with one bell.
  type(std::string(TTYHOG + 5, 'x'));
  EXPECT_EQ(tp_->t_rawq.c_cc, TTYHOG);
  EXPECT_EQ(g_out, std::string(5, '\a'));
  t.c_iflag &= ~IMAXBEL;
  set(t);
  g_out.clear();
  type("yy");
  EXPECT_EQ(g_out, "");
  EXPECT_EQ(tp_->t_rawq.c_cc, TTYHOG);
}

TEST_F(Tty, OutputProcessing) {
  struct row {
    tcflag_t oflag;
    std::string written, out;
  } const rows[] = {
      {OPOST | ONLCR, "a\nb", "a\r\nb"},
      {OPOST | ONLCR | OXTABS, "ab\tc\n\t", "ab      c\r\n        "},
      {OPOST | OCRNL, "x\ry", "x\ny"},
      {OPOST | ONOCR, "\rq\r", "q\r"},
      {OPOST | ONOEOT, "a\x04", "a"},
      {0, "a\n\t", "a\n\t"},
  };
  for (const row &r : rows) {
    struct termios t = settings();
    t.c_oflag = r.oflag;
    set(t);
    // Tabs and ONOCR depend on the column. From column 2 the tab after ab becomes six blanks, and
    // after the newline a tab becomes eight. With ONOCR the return at column 0 is dropped, while
    // the one after q is sent.
    tp_->t_column = 0;
    g_out.clear();
    int left = -1;
    EXPECT_EQ(write(r.written, 0, &left), 0);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(g_out, r.out) << r.written;
  }
}

TEST_F(Tty, WriteUnderFlushOutputQueuesNothing) {
  tp_->t_lflag |= FLUSHO;
  // With no driver routine nothing could drain the queue, so a count of 0 means the text was never
  // queued. The write still reports it as consumed.
  tp_->t_oproc = nullptr;
  int left = -1;
  EXPECT_EQ(write("hello\n", 0, &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(tp_->t_outq.c_cc, 0);
}

TEST_F(Tty, TimedReadWithoutMinimumReturnsEmpty) {
  struct termios t = settings();
  t.c_lflag &= ~ICANON;
  t.c_cc[VMIN] = 0;
  // VTIME counts tenths of a second, so 5 is the half second that is added to ticks below.
  t.c_cc[VTIME] = 5;
  set(t);
  int error = -1, got = -1;
  kthread *k = spawn(120, [&] {
    char buf[8];
    kuio u(buf, sizeof buf, DIR_READ);
    error = ttread(tp_, &u.u, 0);
    got = static_cast<int>(sizeof buf) - u.u.remaining;
  });
  run_all();
  ASSERT_FALSE(k->done);
  EXPECT_STREQ(k->td.td_wmesg, "ttyin");
  // The clock is moved by hand: ticks goes past the deadline, then sleepq_timeout wakes the
  // sleeper as an expired timer would.
  ticks += hz / 2;
  sleepq_timeout(&k->td);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, 0);
}

TEST_F(Tty, ReaderAcrossCloseAndReopenRestarts) {
  int error = 0;
  kthread *k = spawn(120, [&] {
    char buf[8];
    kuio u(buf, sizeof buf, DIR_READ);
    error = ttread(tp_, &u.u, 0);
  });
  run_all();
  ASSERT_FALSE(k->done);
  tty_close(tp_);
  // The reader does not run between the close and this open, so when it wakes the terminal is open
  // again. It must still notice that the open it was reading under has ended, and restart instead
  // of sleeping on.
  ASSERT_EQ(tty_open(&dev_, tp_), 0);
  tp_->t_state |= TS_CARR_ON | TS_CONNECTED;
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(error, ERESTART);
}

TEST_F(Tty, SettingsRequests) {
  // A lock on ECHO keeps the current bit whatever the request says.
  tp_->t_lock_in.c_lflag = ECHO;
  struct termios t = settings();
  t.c_lflag &= ~ECHO;
  t.c_lflag &= ~ECHOE;
  set(t);
  // The request cleared both bits. ECHO is locked and stays, ECHOE is not locked and goes.
  EXPECT_TRUE(tp_->t_lflag & ECHO);
  EXPECT_FALSE(tp_->t_lflag & ECHOE);
  tp_->t_lock_in.c_lflag = 0;

  // Leaving canonical mode puts the pending lines behind the raw queue.
  type("ab\ncd");
  t = settings();
  t.c_lflag &= ~ICANON;
  set(t);
  // The finished line holds 3 characters and the unfinished one 2. All 5 are now in the raw queue
  // in the order typed, and can be read without a further newline.
  EXPECT_EQ(tp_->t_rawq.c_cc, 5);
  EXPECT_EQ(read_now(), "ab\ncd");

  // One past the last slot: the registration case gets 8 as the highest number and is refused 9.
  int d = 9;
  EXPECT_EQ(ioctl(TIOCSETD, &d), ENXIO);
  EXPECT_EQ(ioctl(0x2000749a, nullptr), ENOTTY) << "a command nobody knows";
  int n = -1;
  type("xyz");
  EXPECT_EQ(ioctl(FIONREAD, &n), 0);
  EXPECT_EQ(n, 3);
  t = settings();
  t.c_ispeed = t.c_ospeed = 0;
  // The current output speed would stand in for speeds given as zero, so it has to be zero as well
  // for the request to fail.
  tp_->t_ospeed = 0;
  EXPECT_EQ(ioctl(TIOCSETA, &t), EINVAL) << "no speed at all";
  int owner = INT32_MIN;  // minus a group id that has no negation
  EXPECT_EQ(ioctl(FIOSETOWN, &owner), EINVAL);
  EXPECT_EQ(ioctl(FIOGETOWN, &owner), 0);
  // The refused request left the owner unset.
  EXPECT_EQ(owner, 0);

  // A terminal with pulse-per-second state answers its requests first.
  struct pps_state pps = {};
  pps.ppscap = PPS_CAPTUREASSERT;
  int cap = 0;
  EXPECT_EQ(ioctl(PPS_IOC_GETCAP, &cap), ENOTTY) << "no pulse-per-second state";
  tp_->t_pps = &pps;
  EXPECT_EQ(ioctl(PPS_IOC_GETCAP, &cap), 0);
  EXPECT_EQ(cap, PPS_CAPTUREASSERT);
  EXPECT_EQ(ioctl(FIONREAD, &n), 0) << "other requests still reach the terminal";
  // The state is a local of this case, so the terminal must let go of it before TearDown goes on
  // using the record.
  tp_->t_pps = nullptr;
}

TEST_F(Tty, ForegroundGroupOfTheControllingTerminal) {
  // Allocated rather than static, unlike the sessions of other cases, because sessrele frees it
  // with its last reference.
  auto *sp = static_cast<struct session *>(kern_malloc(sizeof(struct session), M_SESSION, M_WAITOK | M_ZERO));
  struct session &sess = *sp;
  mtx_init(&sess.s_mtx, "session", nullptr, MTX_DEF);
  sess.s_count = 1;
  sess.s_leader = &main_.p;
  sess.s_sid = main_.p.p_pid;
  main_.p.p_session = &sess;
  main_.p.p_pgrp = nullptr;  // in no group yet
  int pg = -1;
  EXPECT_EQ(ioctl(TIOCGPGRP, &pg), ENOTTY) << "not the caller's terminal";
  ASSERT_EQ(ioctl(TIOCSCTTY, nullptr), 0);
  EXPECT_EQ(sess.s_ttyp, tp_);
  EXPECT_TRUE(main_.p.p_flag & P_CONTROLT);
  EXPECT_EQ(ioctl(TIOCGPGRP, &pg), 0);
  EXPECT_EQ(pg, 100000) << "no foreground group";
  tty_close(tp_);  // the session's reference keeps the record
  // One reference is the fixture's from ttymalloc, the other the session's, taken by TIOCSCTTY.
  EXPECT_EQ(tp_->t_refcnt, 2);
  // The process must stop pointing at the session before the release below frees it.
  main_.p.p_session = nullptr;
  sessrele(sp);  // the last reference of the session drops its terminal's
  EXPECT_EQ(tp_->t_refcnt, 1);
  // TearDown restores the process's group and session but not its flags.
  main_.p.p_flag &= ~P_CONTROLT;
}

TEST_F(Tty, BackgroundReaderOfAnOrphanedGroupGetsEio) {
  static struct session sess;
  static struct pgrp fg, bg;
  memset(&sess, 0, sizeof sess);
  memset(&fg, 0, sizeof fg);
  // A zeroed group has a job control count of 0, which is what makes it orphaned. Stopping such a
  // group with a terminal signal would leave nobody to continue it, so requests fail with EIO
  // instead.
  memset(&bg, 0, sizeof bg);
  fg.pg_session = bg.pg_session = &sess;
  fg.pg_id = 500;
  bg.pg_id = 501;
  main_.p.p_session = &sess;
  main_.p.p_pgrp = &bg;
  main_.p.p_flag |= P_CONTROLT;
  tp_->t_session = &sess;
  // The caller's group is 501 while the foreground is 500 in the same session, and P_CONTROLT is
  // set, so the caller counts as being in the background of its own terminal.
  tp_->t_pgrp = &fg;
  int error = 0;
  read_now(10, &error);
  EXPECT_EQ(error, EIO);
  tp_->t_lflag |= TOSTOP;
  EXPECT_EQ(write("x"), EIO);
  struct termios t = settings();
  EXPECT_EQ(ioctl(TIOCSETA, &t), EIO) << "a modifying request from the background";
  tp_->t_lflag &= ~TOSTOP;
  EXPECT_EQ(write("x"), 0) << "without TOSTOP the background writes";
  main_.p.p_session = nullptr;
  main_.p.p_pgrp = nullptr;
  main_.p.p_flag &= ~P_CONTROLT;
  tp_->t_session = nullptr;
  tp_->t_pgrp = nullptr;
}

TEST_F(Tty, CompatibilityRequests) {
  struct sgttyb sg;
  struct termios t = settings();
  t.c_ispeed = t.c_ospeed = 57600;
  set(t);
  ASSERT_EQ(ioctl(TIOCGETP, &sg), 0);
  EXPECT_EQ(sg.sg_ospeed, 16);
  EXPECT_EQ(sg.sg_ispeed, 16);
  EXPECT_EQ(sg.sg_erase, 0x7f);
  t.c_ispeed = t.c_ospeed = 7200;
  set(t);
  ASSERT_EQ(ioctl(TIOCGETP, &sg), 0);
  // In the old codes 12 is 4800, and 7200 has none of its own. Writing the same 12 back must
  // therefore leave 7200 alone instead of slowing it to 4800; the 13 sent next is a real change.
  EXPECT_EQ(sg.sg_ospeed, 12);
  ASSERT_EQ(ioctl(TIOCSETP, &sg), 0);
  EXPECT_EQ(tp_->t_ospeed, 7200u) << "the code of the current speed keeps it";
  sg.sg_ospeed = 13;
  ASSERT_EQ(ioctl(TIOCSETN, &sg), 0);
  EXPECT_EQ(tp_->t_ospeed, 9600u);
  // The whole structure is compared, so a refused speed code must leave no part of the request
  // applied.
  struct termios before = tp_->t_termios;
  sg.sg_ospeed = 18;
  EXPECT_EQ(ioctl(TIOCSETP, &sg), EINVAL);
  EXPECT_EQ(memcmp(&before, &tp_->t_termios, sizeof before), 0);

  int d = -1;
  ASSERT_EQ(ioctl(OTIOCGETD, &d), 0);
  // The old interface calls the standard discipline 2 while the record keeps 0 for it, and the
  // number is translated in both directions.
  EXPECT_EQ(d, 2);
  d = 2;
  ASSERT_EQ(ioctl(OTIOCSETD, &d), 0);
  EXPECT_EQ(tp_->t_line, 0);

  // Raw through the mode word: no processing, eight bits.
  ASSERT_EQ(ioctl(TIOCGETP, &sg), 0);
  // The read just before also replaced the refused code 18 in sg, which would make this request
  // fail too.
  sg.sg_flags = RAW;
  ASSERT_EQ(ioctl(TIOCSETN, &sg), 0);
  EXPECT_EQ(tp_->t_iflag, static_cast<tcflag_t>(IGNBRK | IXANY));
  EXPECT_FALSE(tp_->t_lflag & (ICANON | ISIG | ECHO));
  EXPECT_FALSE(tp_->t_oflag & OPOST);
  EXPECT_EQ(tp_->t_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  int lw = -1;
  ASSERT_EQ(ioctl(TIOCLGET, &lw), 0);
  // These requests carry the upper half of the flag word, so the two bits are shifted down by 16.
  lw = (CRTERA | PRTERA) >> 16;
  ASSERT_EQ(ioctl(TIOCLBIS, &lw), 0);
  EXPECT_TRUE(tp_->t_lflag & ECHOE);
  EXPECT_TRUE(tp_->t_lflag & ECHOPRT);
  struct tchars tc;
  ASSERT_EQ(ioctl(TIOCGETC, &tc), 0);
  EXPECT_EQ(tc.t_intrc, 3);
  // A known value is put in first so that the change shows: -1 for the break character must arrive
  // as the byte 0xff, which disables it.
  tp_->t_cc[VEOL2] = 'x';
  tc.t_brkc = -1;
  ASSERT_EQ(ioctl(TIOCSETC, &tc), 0);
  EXPECT_EQ(tp_->t_cc[VEOL2], 0xff);
}

// The answer lacks the carrier bit whatever lines are asked for, so an open that wants carrier has
// to wait.
int no_carrier(struct tty *, int, int) { return SER_DTR | SER_RTS; }

TEST_F(Tty, DialInOpenWaitsForCarrier) {
  struct tty *tp = ttymalloc(nullptr);
  tp->t_modem = no_carrier;
  struct cdev dev = {};
  dev.si_tty = tp;
  dev.si_name = "ttywait";
  int error = -1;
  kthread *k = spawn(120, [&] { error = ttyopen(&dev, FREAD | FWRITE, 0, curthread); });
  run_all();
  ASSERT_FALSE(k->done);
  EXPECT_STREQ(k->td.td_wmesg, "ttydcd");
  // Reporting carrier is what releases the sleeping open.
  ttymodem(tp, 1);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(tp->t_state & TS_ISOPEN);
  EXPECT_EQ(ttyclose(&dev, FREAD | FWRITE, 0, curthread), 0);
  // The flag is cleared by hand so that the second open again starts without carrier.
  tp->t_state &= ~TS_CARR_ON;
  EXPECT_EQ(ttyopen(&dev, FREAD | O_NONBLOCK, 0, curthread), 0) << "a non-blocking open does not wait";
  EXPECT_EQ(ttyclose(&dev, FREAD, 0, curthread), 0);
  // This record is the case's own, and TearDown would count it as left over.
  ttyrel(tp);
}

TEST_F(Tty, CarrierLossHangsUpAConsoleOnlyWhenAsked) {
  // The terminal is named like the serial console, which is listed.
  dev_.si_name = "ttyd0";
  ASSERT_TRUE(tty_in_console_list(tp_));
  static struct session sess;
  memset(&sess, 0, sizeof sess);
  // The test's process leads the session, so the hang-up signal lands where pending can see it.
  sess.s_leader = &main_.p;
  tp_->t_session = &sess;
  tp_->t_cflag |= CLOCAL;
  EXPECT_EQ(ttymodem(tp_, 0), 1);
  EXPECT_FALSE(tp_->t_state & TS_ZOMBIE) << "CLOCAL ignores the modem lines";
  logoff_console_on_disconnect = 1;
  // Carrier is raised again so that the next call is a loss too. This time the setting outweighs
  // CLOCAL because the terminal is on the console list.
  ttymodem(tp_, 1);
  EXPECT_EQ(ttymodem(tp_, 0), 0);
  // Put back before the checks, as it is a global that other cases share.
  logoff_console_on_disconnect = 0;
  EXPECT_TRUE(tp_->t_state & TS_ZOMBIE);
  EXPECT_FALSE(tp_->t_state & TS_CONNECTED);
  EXPECT_TRUE(pending(SIGHUP)) << "the session leader is hung up";
  clear_pending(SIGHUP);
  int error = -1;
  EXPECT_EQ(read_now(10, &error), "");
  EXPECT_EQ(error, 0) << "a hung-up terminal reads end of file";
  EXPECT_EQ(write("x"), EIO);
  tp_->t_session = nullptr;
}

TEST_F(Tty, StatusLineShowsTheForegroundReader) {
  static struct session sess;
  static struct pgrp pg;
  memset(&sess, 0, sizeof sess);
  memset(&pg, 0, sizeof pg);
  mtx_init(&pg.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
  pg.pg_session = &sess;
  pg.pg_id = 700;
  kthread *k = spawn(120, [&] {
    char buf[8];
    kuio u(buf, sizeof buf, DIR_READ);
    (void)ttread(tp_, &u.u, 0);
  });
  // The reader moves to the foreground group, and back to the fork's at the end.
  using members = list<proc, &proc::p_pglist>;
  struct pgrp *own = k->p.p_pgrp;
  // A process is linked into its group through one member, so it leaves the old list before it
  // joins the new one.
  members::remove(&k->p);
  members::of(pg.pg_members).insert_head(&k->p);
  k->p.p_pgrp = &pg;
  tp_->t_session = &sess;
  tp_->t_pgrp = &pg;
  run_all();
  ASSERT_FALSE(k->done);
  g_out.clear();
  ttyinfo(tp_);
  // What follows the wait message is not predicted here; apart from this prefix only the line's
  // ending is checked.
  std::string want = "load: 0.00  cmd: " + std::string(k->p.p_comm) + " " + std::to_string(k->p.p_pid) + " [ttyin] ";
  EXPECT_EQ(g_out.substr(0, want.size()), want) << g_out;
  EXPECT_EQ(g_out.substr(g_out.size() - 2), "\r\n");
  tp_->t_pgrp = nullptr;
  g_out.clear();
  ttyinfo(tp_);
  // Kernel messages put a return before each newline, which output
  // processing turns into return and newline again.
  EXPECT_EQ(g_out, "load: 0.00 no foreground process group\r\r\n");
  // The group was taken away first and the session now, which gives the two refusals in turn.
  tp_->t_session = nullptr;
  g_out.clear();
  ttyinfo(tp_);
  EXPECT_EQ(g_out, "load: 0.00 not a controlling terminal\r\r\n");
  type("\n");  // lets the reader finish
  run_all();
  EXPECT_TRUE(k->done);
  members::remove(&k->p);
  // The process goes back to its own group, so that the static one keeps no link to it after the
  // case.
  members::of(own->pg_members).insert_head(&k->p);
  k->p.p_pgrp = own;
}

TEST_F(Tty, ExportListsEveryTerminal) {
  tp_->t_column = 17;
  tp_->t_dev = nullptr;  // the fixture's node is no device-file-system record
  size_t len = 0;
  // The first call has no buffer and only reports the size needed; the second fills a vector of
  // that size.
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.ttys", nullptr, nullptr, nullptr, 0, &len, 0), 0);
  ASSERT_GT(len, 0u);
  ASSERT_EQ(len % sizeof(struct xtty), 0u);
  std::vector<struct xtty> all(len / sizeof(struct xtty));
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.ttys", all.data(), &len, nullptr, 0, nullptr, 0), 0);
  bool found = false;
  for (const struct xtty &x : all) {
    EXPECT_EQ(x.xt_size, 136);
    // Other terminals may be listed too, so this one is known by the odd column set above together
    // with its output mark at 9600.
    if (x.xt_column == 17 && x.xt_ohiwat == 1296) found = (x.xt_state & TS_ISOPEN) != 0;
  }
  EXPECT_TRUE(found);
  tp_->t_dev = &dev_;
}

TEST(LineDisciplines, RegistrationHandsOutTheLastTwoSlots) {
  // Separate copies give each registration its own structure. The table is global and these are
  // locals, so slots 7 and 8 must be given up before the case ends.
  struct linesw a = termios_disc, b = termios_disc, c = termios_disc;
  EXPECT_EQ(ldisc_register(-1, &a), 7);
  EXPECT_EQ(ldisc_register(-1, &b), 8);
  EXPECT_EQ(ldisc_register(-1, &c), -1);
  EXPECT_EQ(ldisc_register(9, &c), -1);
  EXPECT_EQ(ldisc_deregister(7), 7);
  // A slot that has been given up is handed out again at once. Numbers outside the table are
  // refused on registering and merely returned on deregistering.
  EXPECT_EQ(ldisc_register(-1, &c), 7);
  EXPECT_EQ(ldisc_deregister(12), 12);
  ldisc_deregister(7);
  ldisc_deregister(8);
  EXPECT_EQ(linesw[7], &nodisc);
  EXPECT_EQ(linesw[2], &termios_disc);
}

}  // namespace
