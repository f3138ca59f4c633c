// init: the first program of the i386 system.
//
// It starts a session, opens /dev/console as its standard input, output and
// error, reads /etc/motd, passes it through a pipe and prints what came
// back. When the kernel environment holds init.selftest=1 it then runs
// /sbin/selftest, and the same program's faulting forms ("int3", "divide"),
// and says what wait reports of each; with init.diskcheck=1 it runs
// /sbin/diskcheck, which reads and writes the first SCSI disk, and says
// how that ended; with init.emdiag=1 likewise /sbin/emdiag, the external
// loopback test of the port em0, and with init.fxpdiag=1 the same test of
// the management port fxp0 once /sbin/ifup has brought it up. With
// init.inet=a.b.c.d/len it has /sbin/ifup give em0 that IPv4 address,
// then runs /sbin/tcpecho on port 7, which answers one TCP connection
// with what it was sent, for at most a minute. Last it forks; the child
// executes /bin/true, and init halts the machine once that has exited 0.
// Asked by init.fido=1 it instead pats the watchdogs once and waits for them; asked
// by init.disk=1 it first writes a known pattern over the first 4 KiB of
// /dev/ad0, so the host can compare the disk's file with it; by
// init.kdbenter=1 it enters the kernel's debugger from a system call
// (debug.kdb.enter) once the console is open. A step
// that fails ends init with a code of its own (the kernel then panics, as
// for any exit of init), saying which on the console once that is open.

#include "sys.h"

namespace {

constexpr int kForkFailed = 1, kExecFailed = 2, kWaitFailed = 3, kChildFailed = 4, kRebootFailed = 5,
              kConsoleFailed = 6, kFileFailed = 7, kPipeFailed = 8;
constexpr size_t kFileMax = 4096;
const char *const kEchoPort = "7", *const kEchoBound = "60";

char motd[kFileMax], back[kFileMax];

[[noreturn]] void fail(int code, const char *what) {
  char num[12];
  write(2, what, u::strlen(what));
  if (errno != 0) {
    write(2, ": error ", 8);
    u::decimal(errno, num);
    write(2, num, u::strlen(num));
  }
  write(2, "\n", 1);
  _exit(code);
}

bool open_console() {
  if (open("/dev/console", u::kRdwr, 0) != 0) return false;
  return dup2(0, 1) == 1 && dup2(0, 2) == 2;
}

// /etc/motd through a pipe, printed as it came out of it.
void print_motd() {
  int fd = open("/etc/motd", u::kRdonly, 0);
  if (fd < 0) fail(kFileFailed, "init: cannot open /etc/motd");
  int n = read(fd, motd, sizeof motd);
  close(fd);
  if (n <= 0) fail(kFileFailed, "init: cannot read /etc/motd");
  int fds[2];
  if (pipe(fds) != 0) fail(kPipeFailed, "init: pipe failed");
  if (write(fds[1], motd, static_cast<size_t>(n)) != n) fail(kPipeFailed, "init: write to the pipe failed");
  close(fds[1]);
  int got = 0;
  for (int r; (r = read(fds[0], back + got, sizeof back - static_cast<size_t>(got))) > 0;) got += r;
  close(fds[0]);
  if (got != n) fail(kPipeFailed, "init: the pipe gave back another length");
  write(1, back, static_cast<size_t>(got));
}

int run(const char *path, const char *arg, const char *arg2 = nullptr) {
  char *argv[] = {const_cast<char *>(path), const_cast<char *>(arg), const_cast<char *>(arg2), nullptr};
  char *envp[] = {nullptr};
  int pid = fork();
  if (pid < 0) fail(kForkFailed, "init: fork failed");
  if (pid == 0) {
    execve(path, argv, envp);
    fail(kExecFailed, "init: execve failed");
  }
  int status = 0;
  if (wait4(pid, &status, 0, nullptr) != pid) fail(kWaitFailed, "init: wait failed");
  return status;
}

// Says how a child ended, from its wait status.
void report(const char *what, int status) {
  char num[12];
  int sig = status & 0x7f;
  if (sig == 0)
    u::say("init: ", what, ": exited ", u::decimal((status >> 8) & 0xff, num), "\n");
  else
    u::say("init: ", what, ": killed by signal ", u::decimal(sig, num), "\n");
}

bool asked(const char *name) {
  char value[8];
  return kenv(u::kKenvGet, name, value, sizeof value) > 0 && u::streq(value, "1");
}

// Pats the watchdogs through /dev/fido with an active time-out of 2^34 ns
// (9 s) and says what the pat returned; then waits for them to act.
[[noreturn]] void pat_and_wait() {
  constexpr unsigned long kPat = 0x8004572a;
  constexpr uint32_t kActive = 0x08000000, kCode = 34;
  char num[12];
  int fd = open("/dev/fido", u::kRdwr, 0);
  if (fd < 0) fail(kFileFailed, "init: cannot open /dev/fido");
  uint32_t word = kActive | kCode;
  errno = 0;
  int r = ioctl(fd, kPat, &word);
  u::say("init: fido pat: ", u::decimal(r == 0 ? 0 : errno, num), "\n");
  for (;;) {
    sigset none = {};
    (void)sigsuspend(&none);
  }
}

// The first 4 KiB of /dev/ad0: byte i is (i * 7 + i / 512) & 0xff, so that
// a sector written at the wrong place or a byte lost shows on the host.
void write_disk_pattern() {
  static uint8_t block[4096];
  for (size_t i = 0; i < sizeof block; i++) block[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xff);
  char num[12];
  int fd = open("/dev/ad0", u::kRdwr, 0);
  if (fd < 0) fail(kFileFailed, "init: cannot open /dev/ad0");
  errno = 0;
  int n = write(fd, block, sizeof block);
  close(fd);
  u::say("init: disk write: ", u::decimal(n == static_cast<int>(sizeof block) ? 0 : (errno ? errno : -1), num), "\n");
}

// Sets the integer node `name` through the name-to-number query.
int set_sysctl(const char *name, int value) {
  const int query[2] = {0, 3};
  int mib[12];
  size_t len = sizeof mib;
  if (__sysctl(query, 2, mib, &len, name, u::strlen(name)) != 0) return -1;
  return __sysctl(mib, static_cast<unsigned>(len / sizeof mib[0]), nullptr, nullptr, &value, sizeof value);
}

}  // namespace

int main(int, char **, char **) {
  (void)setsid();
  if (!open_console()) _exit(kConsoleFailed);
  print_motd();
  if (asked("init.kdbenter")) {
    char num[12];
    errno = 0;
    const int r = set_sysctl("debug.kdb.enter", 1);
    u::say("init: debugger left: ", u::decimal(r == 0 ? 0 : errno, num), "\n");
  }
  if (asked("init.fido")) pat_and_wait();
  if (asked("init.disk")) write_disk_pattern();
  if (asked("init.selftest")) {
    report("/sbin/selftest", run("/sbin/selftest", nullptr));
    report("/sbin/selftest int3", run("/sbin/selftest", "int3"));
    report("/sbin/selftest divide", run("/sbin/selftest", "divide"));
  }
  if (asked("init.diskcheck")) report("/sbin/diskcheck", run("/sbin/diskcheck", nullptr));
  if (asked("init.emdiag")) report("/sbin/emdiag", run("/sbin/emdiag", nullptr));
  if (asked("init.fxpdiag")) {
    report("/sbin/ifup fxp0", run("/sbin/ifup", "fxp0"));
    report("/sbin/emdiag /dev/fxp0", run("/sbin/emdiag", "/dev/fxp0"));
  }
  if (char inet[24]; kenv(u::kKenvGet, "init.inet", inet, sizeof inet) > 0) {
    const int up = run("/sbin/ifup", "em0", inet);
    report("/sbin/ifup em0", up);
    if (up == 0) report("/sbin/tcpecho", run("/sbin/tcpecho", kEchoPort, kEchoBound));
  }
  int status = run("/bin/true", nullptr);
  if (status != 0) {
    report("/bin/true", status);
    errno = 0;
    fail(kChildFailed, "init: /bin/true failed");
  }
  reboot(u::kRbHalt);
  fail(kRebootFailed, "init: reboot failed");
}
