// The hosted programs of the root file system: init, which starts the
// system's first program and halts once it is done, and "true", which
// does nothing and succeeds.
//
// Init starts a session, opens "/dev/console" as its standard input,
// output and error (which its children inherit); it reads /etc/motd,
// passes its bytes through a pipe, waits in poll for them to be readable,
// reads them back and says on the console whether they came back equal;
// then it forks; the child
// executes /bin/true, the parent waits for it and halts the machine when it
// exited 0. A step that fails ends init with a code of its own (the kernel
// then panics, as it does for any exit of init), saying which on the
// console once that is open.

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kHalt = 0x8;
// Init's exit codes, one per failing step.
constexpr int kForkFailed = 1, kExecFailed = 2, kWaitFailed = 3, kChildFailed = 4, kRebootFailed = 5,
              kConsoleFailed = 6, kFileFailed = 7, kPipeFailed = 8;
constexpr int32_t kRead = 3, kClose = 6, kPipe = 42, kPoll = 209;
constexpr int16_t kPollIn = 0x0001;
constexpr uint32_t kFileMax = 1024;

void true_main() { usys::exit(0); }

[[noreturn]] void fail(int code, const char *what) {
  uint32_t sp = user_esp() - 64;
  uint32_t msg = usys::push_string(&sp, what);
  uint32_t n = 0;
  while (what[n] != '\0') n++;
  user_set_esp((sp & ~3u) - 16);
  usys::call(usys::kWrite, {2, static_cast<int32_t>(msg), static_cast<int32_t>(n)});
  usys::exit(code);
}

// Descriptors 0, 1 and 2 on the console.
bool open_console() {
  uint32_t sp = user_esp() - 64;
  uint32_t path = usys::push_string(&sp, "/dev/console");
  user_set_esp((sp & ~3u) - 16);
  if (usys::call(usys::kOpen, {static_cast<int32_t>(path), usys::kOpenReadWrite, 0}) != 0) return false;
  return usys::call(usys::kDup2, {0, 1}) == 1 && usys::call(usys::kDup2, {0, 2}) == 2;
}

// Writes a line to the console.
void say(const char *line) {
  uint32_t sp = user_esp() - 64;
  uint32_t msg = usys::push_string(&sp, line);
  uint32_t n = 0;
  while (line[n] != '\0') n++;
  user_set_esp((sp & ~3u) - 16);
  usys::call(usys::kWrite, {1, static_cast<int32_t>(msg), static_cast<int32_t>(n)});
}

// Reads /etc/motd, writes it into a pipe, polls the read end for input and
// reads it back; fails unless the bytes come back as they were read.
void pipe_check() {
  uint32_t sp = user_esp() - 64;
  uint32_t file = (sp - kFileMax) & ~3u;
  uint32_t back = file - kFileMax;
  uint32_t fds = back - 8, pfd = fds - 8;
  sp = pfd;
  uint32_t path = usys::push_string(&sp, "/etc/motd");
  user_set_esp((sp & ~3u) - 32);
  int32_t fd = usys::call(usys::kOpen, {static_cast<int32_t>(path), 0, 0});
  if (fd < 0) fail(kFileFailed, "init: cannot open /etc/motd\n");
  int32_t n = usys::call(kRead, {fd, static_cast<int32_t>(file), static_cast<int32_t>(kFileMax)});
  usys::call(kClose, {fd});
  if (n <= 0) fail(kFileFailed, "init: cannot read /etc/motd\n");

  int32_t wfd = 0;
  int32_t rfd = usys::call(kPipe, {}, &wfd);
  if (rfd < 0) fail(kPipeFailed, "init: pipe failed\n");
  if (usys::call(usys::kWrite, {wfd, static_cast<int32_t>(file), n}) != n)
    fail(kPipeFailed, "init: write to the pipe failed\n");
  user_store32(pfd, static_cast<uint32_t>(rfd));
  user_store32(pfd + 4, static_cast<uint16_t>(kPollIn));  // events, no revents yet
  if (usys::call(kPoll, {static_cast<int32_t>(pfd), 1, 1000}) != 1 || (user_load32(pfd + 4) >> 16 & kPollIn) == 0)
    fail(kPipeFailed, "init: the pipe did not poll readable\n");
  int32_t got = 0;
  while (got < n) {
    int32_t r = usys::call(kRead, {rfd, static_cast<int32_t>(back + uint32_t(got)), n - got});
    if (r <= 0) fail(kPipeFailed, "init: read from the pipe failed\n");
    got += r;
  }
  usys::call(kClose, {rfd});
  usys::call(kClose, {wfd});
  for (int32_t i = 0; i < n; i++) {
    char a, b;
    user_load(file + uint32_t(i), &a, 1);
    user_load(back + uint32_t(i), &b, 1);
    if (a != b) fail(kPipeFailed, "init: /etc/motd came back changed through the pipe\n");
  }
  say("init: /etc/motd read, passed through a pipe and read back equal\n");
}

void init_main() {
  (void)usys::call(usys::kSetsid, {});
  if (!open_console()) usys::exit(kConsoleFailed);
  pipe_check();
  int32_t pid = usys::fork();
  if (pid < 0) fail(kForkFailed, "init: fork failed\n");
  if (pid == 0) {
    uint32_t sp = user_esp() - 64;
    uint32_t path = usys::push_string(&sp, "/bin/true");
    sp &= ~3u;
    sp -= 8;
    user_store32(sp, path);
    user_store32(sp + 4, 0);
    user_set_esp(sp - 16);
    int32_t error = -usys::call(usys::kExecve, {static_cast<int32_t>(path), static_cast<int32_t>(sp), 0});
    // The error's number, in decimal.
    char line[64] = "init: cannot execute /bin/true: error ";
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + error % 10);
      error /= 10;
    } while (error > 0 && n < 11);
    char *at = line + sizeof "init: cannot execute /bin/true: error " - 1;
    while (n > 0) *at++ = digits[--n];
    *at++ = '\n';
    *at = '\0';
    fail(kExecFailed, line);
  }
  uint32_t status_at = user_esp() - 16;
  user_set_esp(status_at - 16);
  if (usys::call(usys::kWait4, {pid, static_cast<int32_t>(status_at), 0, 0}) != pid)
    fail(kWaitFailed, "init: wait failed\n");
  if (user_load32(status_at) != 0) fail(kChildFailed, "init: /bin/true failed\n");
  usys::call(usys::kReboot, {kHalt});
  fail(kRebootFailed, "init: reboot failed\n");
}

void register_programs(void *) {
  hosted_program_register("init", init_main);
  hosted_program_register("true", true_main);
}
SYSINIT(hosted_programs, SI_SUB_EXEC, SI_ORDER_ANY, register_programs, nullptr);

}  // namespace
