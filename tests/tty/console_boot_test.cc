// The console on one booted hosted kernel: the root image's init is the
// system's own, and its first program (/bin/true) is this binary's
// "ttycheck", which inherits init's descriptors. It writes and reads
// through them, mutes the console, opens the serial terminal's dial-out
// side, polls the console, redirects console output to a pseudo-terminal
// and runs a background job on the console as its controlling terminal,
// reporting what it saw through a row of the system-call table.
// When it exits 0 init halts the machine; the board's input has ended by
// then, so the board stops at the prompt for a key.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/report_rows.h"
#include "boot_in_process.h"
#include "board_uart.h"
#include "imgact_hosted.h"
#include "fs/devfs/devfs.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/linker_set.h"
#include "sys/kernel.h"
#include "sys/kinfo_proc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "usys.h"

SET_DECLARE(cons_set, struct consdev);

namespace {

constexpr int32_t kRead = 3, kClose = 6, kGetpid = 20, kKill = 37, kIoctl = 54, kSetpgid = 82, kMmap = 197,
                  kPoll = 209, kKqueue = 362, kKevent = 363;
constexpr int32_t kReport = 210, kMute = 211, kTicks = 212, kLine = 213, kTerminalOf = 214, kKernelText = 215, kNap = 216;
constexpr int32_t kWuntraced = 2;
constexpr uint32_t kTiocsctty = 0x20007461, kTiocgeta = 0x402c7413, kTiocseta = 0x802c7414,
                   kTiocsti = 0x80017472, kTioccons = 0x80047462, kTiocspgrp = 0x80047476, kTiocgpgrp = 0x40047477;
constexpr uint32_t kTostop = 0x00400000;
constexpr int kSigkill = 9, kSigttin = 21, kSigttou = 22;

// ---- the kernel side ----

int set_mute(struct thread *td, void *args) {
  int v = static_cast<int>(*static_cast<const uint32_t *>(args));
  td->td_retval[0] = 0;
  return kernel_sysctlbyname(td, "kern.consmute", nullptr, nullptr, &v, sizeof v, nullptr, 0);
}

int kernel_text(struct thread *td, void *) {
  printf("kernel text while %s\n", "redirected");
  td->td_retval[0] = 0;
  return 0;
}

int sleeper;
int nap(struct thread *td, void *args) {
  (void)tsleep(&sleeper, PZERO, "nap", static_cast<int>(*static_cast<const uint32_t *>(args)));
  td->td_retval[0] = 0;
  return 0;
}

int ticks_now(struct thread *td, void *) {
  td->td_retval[0] = ticks;
  return 0;
}

// The line: argument 0 or 1 sets the carrier; the result is the
// modem-control register.
int line_control(struct thread *td, void *args) {
  int32_t a = static_cast<int32_t>(*static_cast<const uint32_t *>(args));
  if (a == 0 || a == 1) board_uart_set_carrier(a == 1);
  td->td_retval[0] = board_uart_modem_control();
  return 0;
}

struct tty *sio_terminal() {
  struct consdev **cp;
  SET_FOREACH(cp, cons_set) {
    if (strcmp((*cp)->cn_name, "ttyd0") == 0) return (*cp)->cn_tp;
  }
  return nullptr;
}

// The caller's export record as kern.proc shows it: argument 0 its
// foreground group, 1 whether its terminal device is the one of ttyd0, 2
// the terminal's session, 3 how many records kern.proc.tty selects with
// that device.
int terminal_of(struct thread *td, void *args) {
  int32_t which = static_cast<int32_t>(*static_cast<const uint32_t *>(args));
  struct kinfo_proc kp;
  PROC_LOCK(td->td_proc);
  fill_kinfo_proc(td->td_proc, &kp);
  PROC_UNLOCK(td->td_proc);
  int32_t v = 0;
  if (which == 0) v = kp.ki_tpgid;
  if (which == 1) v = kp.ki_tdev == static_cast<uint32_t>(dev2udev(sio_terminal()->t_dev));
  if (which == 2) v = kp.ki_tsid == td->td_proc->p_session->s_sid;
  if (which == 3) {
    constexpr int kMax = 16;
    int mib[] = {CTL_KERN, KERN_PROC, KERN_PROC_TTY, static_cast<int>(kp.ki_tdev)};
    static struct kinfo_proc buf[kMax];
    size_t len = sizeof buf, got = 0;
    int error = kernel_sysctl(td, mib, 4, buf, &len, nullptr, 0, &got, 0);
    v = error != 0 ? -error : static_cast<int32_t>(got / sizeof(struct kinfo_proc));
  }
  td->td_retval[0] = v;
  return 0;
}

// ---- the program (hosted user code: state only in user memory) ----

constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kName = kPage, kBuf = kPage + 0x100, kStatus = kPage + 0x300, kTermios = kPage + 0x340,
                   kPollfd = kPage + 0x380, kKevents = kPage + 0x3a0, kZero = kPage + 0x3e0, kWord = kPage + 0x3f0;

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

uint32_t put_string(uint32_t at, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
  return n;
}

void report(const char *name, int32_t value) {
  put_string(kName, name);
  usys::call(kReport, {addr(kName), value});
}

int32_t write_text(int fd, const char *s) {
  uint32_t n = put_string(kBuf, s);
  return usys::call(usys::kWrite, {fd, addr(kBuf), static_cast<int32_t>(n)});
}

int32_t open_path(const char *path, int32_t flags = 0) {
  put_string(kBuf, path);
  return usys::call(usys::kOpen, {addr(kBuf), usys::kOpenReadWrite | flags, 0});
}

int32_t ioctl_word(int fd, uint32_t cmd, uint32_t v) {
  user_store32(kWord, v);
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), addr(kWord)});
}

// Reads into kBuf; the bytes read, and the first four of them in report.
int32_t read_some(int fd, const char *name) {
  for (uint32_t i = 0; i < 8; i++) user_store32(kBuf + 4 * i, 0);
  int32_t n = usys::call(kRead, {fd, addr(kBuf), 64});
  report(name, n);
  char text[65] = {};
  if (n > 0) user_load(kBuf, text, static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++)
    if (text[i] == '\r') text[i] = '^';
  fprintf(stderr, "TEXT %s [%s]\n", name, text);
  return n;
}

int32_t poll_events(int fd) {
  user_store32(kPollfd, static_cast<uint32_t>(fd));
  user_store32(kPollfd + 4, 0x1 | 0x4);  // POLLIN | POLLOUT
  if (usys::call(kPoll, {addr(kPollfd), 1, 0}) < 0) return -1;
  return static_cast<int32_t>(user_load32(kPollfd + 4) >> 16);
}

// A read filter on fd: the bytes it reports, or -1 with no event.
int32_t kevent_read(int fd) {
  int32_t kq = usys::call(kKqueue, {});
  if (kq < 0) return -100 + kq;
  user_store32(kKevents, static_cast<uint32_t>(fd));
  user_store32(kKevents + 4, 0xffffu | (0x1u << 16));  // EVFILT_READ, EV_ADD
  for (uint32_t i = 8; i < 20; i += 4) user_store32(kKevents + i, 0);
  user_store32(kZero, 0);
  user_store32(kZero + 4, 0);
  int32_t n = usys::call(kKevent, {kq, addr(kKevents), 1, addr(kKevents + 20), 1, addr(kZero)});
  usys::call(kClose, {kq});
  return n == 1 ? static_cast<int32_t>(user_load32(kKevents + 20 + 12)) : -1;
}

// Stops or exits of a child that tries the terminal from a background
// group of the same session (write: the terminal has TOSTOP).
int32_t background_try(bool write) {
  int32_t pid = usys::fork();
  if (pid == 0) {
    usys::call(kSetpgid, {0, 0});
    if (write) usys::exit(write_text(1, "background write\n") > 0 ? 50 : 51);
    usys::exit(usys::call(kRead, {0, addr(kBuf), 64}) >= 0 ? 60 : 61);
  }
  user_store32(kStatus, 0xdead);
  usys::call(usys::kWait4, {pid, addr(kStatus), kWuntraced, 0});
  int32_t st = static_cast<int32_t>(user_load32(kStatus));
  usys::call(kKill, {pid, kSigkill});
  usys::call(usys::kWait4, {pid, addr(kStatus), 0, 0});
  return st;
}

void ttycheck_main() {
  usys::call(kMmap, {addr(kPage), 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});

  // Init's descriptors: output reaches the board, input comes from it.
  report("write", write_text(1, "ttycheck: on the console\n"));
  report("stderr", write_text(2, "ttycheck: and its error output\n"));
  read_some(0, "line");

  // Muted: the write succeeds and nothing reaches the line.
  report("mute_on", usys::call(kMute, {1}));
  report("muted_write", write_text(1, "this text is muted\n"));
  report("mute_off", usys::call(kMute, {0}));

  // Muting closes the serial terminal under the console: DTR stays up on
  // the console's port; the dial-out side opens at once, without carrier,
  // and keeps the dial-in side out.
  usys::call(kMute, {1});
  report("dtr_closed", usys::call(kLine, {-1}) & 0x1);
  usys::call(kLine, {0});
  int32_t t0 = usys::call(kTicks, {});
  int32_t cua = open_path("/dev/cuad0");
  report("cua_open", cua >= 0 ? 0 : cua);
  report("cua_waited", usys::call(kTicks, {}) - t0);
  report("dtr_dialout", usys::call(kLine, {-1}) & 0x1);
  report("dialin_busy", open_path("/dev/ttyd0", 0x4));  // O_NONBLOCK
  usys::call(kClose, {cua});
  usys::call(kLine, {1});
  t0 = usys::call(kTicks, {});
  usys::call(kMute, {0});
  report("unmute_waited", usys::call(kTicks, {}) - t0);
  report("dtr_console", usys::call(kLine, {-1}) & 0x1);
  report("console_back", write_text(1, "ttycheck: line reopened\n"));

  // Poll and a read filter, before and after a line is pushed in.
  report("poll_empty", poll_events(0));
  report("kevent_empty", kevent_read(0));
  ioctl_word(0, kTiocsti, 'o');
  ioctl_word(0, kTiocsti, 'k');
  report("poll_partial", poll_events(0));
  ioctl_word(0, kTiocsti, '\n');
  report("poll_line", poll_events(0));
  report("kevent_line", kevent_read(0));
  read_some(0, "pushed");

  // Redirection of console output to a pseudo-terminal: writes to the
  // console reach it; the kernel's own output waits in the redirection
  // buffer, and when the pseudo-terminal loses its carrier (its master
  // closes) redirection ends and the buffered text reaches the console.
  // A second redirection ends with the close of its target.
  int32_t master = open_path("/dev/ptyp0");
  int32_t slave = open_path("/dev/ttyp0");
  report("pty", master >= 0 && slave >= 0 ? 0 : master < 0 ? master : slave);
  report("tioccons", ioctl_word(slave, kTioccons, 1));
  report("redirected_write", write_text(1, "to the pty\n"));
  read_some(master, "master");
  usys::call(kKernelText, {});
  usys::call(kClose, {master});
  usys::call(kNap, {500});
  report("after_carrier", write_text(1, "ttycheck: console after the carrier\n"));
  usys::call(kClose, {slave});
  master = open_path("/dev/ptyp1");
  slave = open_path("/dev/ttyp1");
  report("tioccons_again", ioctl_word(slave, kTioccons, 1));
  usys::call(kClose, {slave});
  report("after_write", write_text(1, "ttycheck: console again\n"));
  usys::call(kClose, {master});

  // The console as controlling terminal of a new session; a background
  // group of it is not orphaned, so it is stopped rather than refused.
  report("setsid", usys::call(usys::kSetsid, {}) > 0 ? 0 : -1);
  report("tiocsctty", ioctl_word(0, kTiocsctty, 0));
  report("bg_read", background_try(false));
  report("bg_write_plain", background_try(true));
  usys::call(kIoctl, {0, static_cast<int32_t>(kTiocgeta), addr(kTermios)});
  user_store32(kTermios + 12, user_load32(kTermios + 12) | kTostop);
  report("tostop", usys::call(kIoctl, {0, static_cast<int32_t>(kTiocseta), addr(kTermios)}));
  report("bg_write", background_try(true));

  // The export record's terminal fields; a foreground group that goes
  // away leaves the terminal without one.
  report("kp_tpgid_self", usys::call(kTerminalOf, {0}) == usys::call(kGetpid, {}) ? 0 : -1);
  report("kp_tdev", usys::call(kTerminalOf, {1}));
  report("kp_tsid", usys::call(kTerminalOf, {2}));
  int32_t fg = usys::fork();
  if (fg == 0) {
    for (;;) usys::call(kRead, {0, addr(kBuf), 64});
  }
  usys::call(kSetpgid, {fg, fg});
  report("tiocspgrp", ioctl_word(0, kTiocspgrp, static_cast<uint32_t>(fg)));
  report("kp_tpgid_child", usys::call(kTerminalOf, {0}) == fg ? 0 : -1);
  report("kp_by_tty", usys::call(kTerminalOf, {3}));
  usys::call(kKill, {fg, kSigkill});
  usys::call(usys::kWait4, {fg, addr(kStatus), 0, 0});
  user_store32(kWord, 0);
  usys::call(kIoctl, {0, static_cast<int32_t>(kTiocgpgrp), addr(kWord)});
  report("fg_gone", static_cast<int32_t>(user_load32(kWord)));
  report("kp_tpgid_gone", usys::call(kTerminalOf, {0}));
  usys::exit(0);
}

void install(void *) {
  hosted_program_register("ttycheck", ttycheck_main);
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kMute] = {1 | SYF_MPSAFE, set_mute, 0};
  sysent[kTicks] = {0 | SYF_MPSAFE, ticks_now, 0};
  sysent[kLine] = {1 | SYF_MPSAFE, line_control, 0};
  sysent[kTerminalOf] = {1 | SYF_MPSAFE, terminal_of, 0};
  sysent[kKernelText] = {0 | SYF_MPSAFE, kernel_text, 0};
  sysent[kNap] = {1 | SYF_MPSAFE, nap, 0};
}
SYSINIT(console_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- outside: one boot for the whole binary ----

// One boot serves every check (ctest runs each case of a binary apart).
TEST(ConsoleBoot, InitsConsoleDescriptorsTheirModesAndTheEndOfInput) {
  // The system's init, with this binary's program as its first one.
  const std::string root = testboot::root_image(
      {{"sbin/init", "#hosted init\\n"}, {"etc/motd", "motd\\n"}, {"bin/true", "#hosted ttycheck\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const testboot::run r = testboot::boot(root, {}, "typed line\n");
  testboot::remove_image(root);
  const std::string &c = r.console;

  {
    SCOPED_TRACE("init's descriptors");
    EXPECT_EQ(r.result("write"), 25) << c;
    EXPECT_NE(c.find("ttycheck: on the console\n"), std::string::npos) << c;
    EXPECT_NE(c.find("ttycheck: and its error output\n"), std::string::npos) << c;
    // The board's input, a line of the terminal's canonical queue.
    EXPECT_EQ(r.result("line"), 11) << c;
    EXPECT_NE(c.find("TEXT line [typed line\n]"), std::string::npos) << c;
    // The program ended well, init halted and the ended line stopped the
    // board at the prompt for a key: no panic, no endless input.
    EXPECT_NE(c.find("The operating system has halted.\n"), std::string::npos) << c;
    EXPECT_NE(c.find("console input has ended and the kernel waits only for it"), std::string::npos) << c;
    EXPECT_EQ(c.find("panic"), std::string::npos) << c;
    EXPECT_EQ(r.exit_code, BOARD_EXIT_HALT) << c;
  }
  {
    SCOPED_TRACE("muted writes succeed and drop their data");
    EXPECT_EQ(r.result("mute_on"), 0) << c;
    EXPECT_EQ(r.result("muted_write"), 19) << c;
    EXPECT_EQ(r.result("mute_off"), 0) << c;
    EXPECT_EQ(c.find("this text is muted"), std::string::npos) << c;
  }
  {
    SCOPED_TRACE("DTR hold-down and the dial-out side of the serial terminal");
    // The console's port keeps DTR up and its interrupts on when its
    // terminal closes (a BREAK is still seen): no hold-down to wait for.
    EXPECT_EQ(r.result("dtr_closed"), 1) << c;
    EXPECT_EQ(r.result("cua_open"), 0) << c;
    EXPECT_LT(r.result("cua_waited"), 100) << c;
    EXPECT_EQ(r.result("dtr_dialout"), 1) << c;
    EXPECT_EQ(r.result("dialin_busy"), -EBUSY) << c;
    EXPECT_LT(r.result("unmute_waited"), 100) << c;
    EXPECT_EQ(r.result("dtr_console"), 1) << c;
    EXPECT_EQ(r.result("console_back"), 24) << c;
    EXPECT_NE(c.find("ttycheck: line reopened\n"), std::string::npos) << c;
  }
  {
    SCOPED_TRACE("poll and the read filter see only complete lines");
    EXPECT_EQ(r.result("poll_empty"), 0x4) << c;  // writable only
    EXPECT_EQ(r.result("kevent_empty"), -1) << c;
    EXPECT_EQ(r.result("poll_partial"), 0x4) << "a canonical line is not readable before its end";
    EXPECT_EQ(r.result("poll_line"), 0x5) << c;
    EXPECT_EQ(r.result("kevent_line"), 3) << c;
    EXPECT_EQ(r.result("pushed"), 3) << c;
  }
  {
    SCOPED_TRACE("TIOCCONS redirects console writes until the target closes");
    EXPECT_EQ(r.result("pty"), 0) << c;
    EXPECT_EQ(r.result("tioccons"), 0) << c;
    EXPECT_EQ(r.result("redirected_write"), 11) << c;
    EXPECT_NE(c.find("TEXT master [to the pty^\n]"), std::string::npos) << c;
    // Not on the line itself (only in the master's report).
    EXPECT_EQ(c.find("to the pty\n"), std::string::npos) << c;
    // The kernel's line came to the console once the carrier went, before
    // the next write.
    const size_t kernel_at = c.find("kernel text while redirected\n");
    EXPECT_NE(kernel_at, std::string::npos) << c;
    EXPECT_GT(kernel_at, c.find("TEXT master")) << c;
    EXPECT_LT(kernel_at, c.find("ttycheck: console after the carrier\n")) << c;
    EXPECT_EQ(r.result("after_carrier"), 36) << c;
    EXPECT_EQ(r.result("tioccons_again"), 0) << c;
    EXPECT_EQ(r.result("after_write"), 24) << c;
    EXPECT_NE(c.find("ttycheck: console again\n"), std::string::npos) << c;
  }
  {
    SCOPED_TRACE("a background group of a live session is stopped by the terminal");
    EXPECT_EQ(r.result("setsid"), 0) << c;
    EXPECT_EQ(r.result("tiocsctty"), 0) << c;
    EXPECT_EQ(r.result("bg_read"), (kSigttin << 8) | 0x7f) << c;
    // Without TOSTOP a background write goes through.
    EXPECT_EQ(r.result("bg_write_plain"), 50 << 8) << c;
    EXPECT_NE(c.find("background write\n"), std::string::npos) << c;
    EXPECT_EQ(r.result("tostop"), 0) << c;
    EXPECT_EQ(r.result("bg_write"), (kSigttou << 8) | 0x7f) << c;
  }
  {
    SCOPED_TRACE("the export record's terminal fields and the foreground group's end");
    EXPECT_EQ(r.result("kp_tpgid_self"), 0) << c;
    EXPECT_EQ(r.result("kp_tdev"), 1) << c;
    EXPECT_EQ(r.result("kp_tsid"), 1) << c;
    EXPECT_EQ(r.result("tiocspgrp"), 0) << c;
    EXPECT_EQ(r.result("kp_tpgid_child"), 0) << c;
    EXPECT_EQ(r.result("kp_by_tty"), 2) << "the program and its foreground child";
    EXPECT_EQ(r.result("fg_gone"), 100000) << c;
    EXPECT_EQ(r.result("kp_tpgid_gone"), 100000) << c;
  }
}

}  // namespace
