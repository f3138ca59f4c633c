// "proccheck", a hosted program that checks the process file system from
// user space: started as init, it mounts procfs on /proc and reads its own
// directory, /proc/1/status and /proc/1/rlimit; it halts the machine when
// everything reads as it should, and otherwise exits with the code of the
// step that failed (the kernel then panics, naming the code).

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kOpen = 5, kClose = 6, kNmount = 378;
constexpr int32_t kHalt = 0x8;
constexpr int kMountFailed = 11, kOpenFailed = 12, kReadFailed = 13, kBadStatus = 14, kBadRlimit = 15,
              kBadCurproc = 16, kRebootFailed = 17;
constexpr uint32_t kBufSize = 2048;

// The text of a file (up to kBufSize bytes) into user memory at buf; its
// length.
int32_t read_file(uint32_t *sp, const char *path, uint32_t buf) {
  uint32_t upath = usys::push_string(sp, path);
  *sp &= ~3u;
  user_set_esp(*sp - 32);  // the call's arguments go below the string
  int32_t fd = usys::call(kOpen, {static_cast<int32_t>(upath), 0, 0});
  if (fd < 0) usys::exit(kOpenFailed);
  int32_t n = usys::call(kRead, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(kBufSize)});
  usys::call(kClose, {fd});
  if (n < 0) usys::exit(kReadFailed);
  return n;
}

bool starts_with(uint32_t buf, int32_t n, const char *prefix) {
  for (int32_t i = 0; prefix[i] != '\0'; i++) {
    char c;
    if (i >= n) return false;
    user_load(buf + uint32_t(i), &c, 1);
    if (c != prefix[i]) return false;
  }
  return true;
}

int count_lines(uint32_t buf, int32_t n) {
  int lines = 0;
  for (int32_t i = 0; i < n; i++) {
    char c;
    user_load(buf + uint32_t(i), &c, 1);
    lines += c == '\n';
  }
  return lines;
}

void proccheck_main() {
  uint32_t sp = user_esp() - 64;
  sp -= kBufSize;
  uint32_t buf = sp;
  // nmount's name and value pairs.
  const char *pairs[] = {"fstype", "procfs", "fspath", "/proc", "from", "procfs"};
  uint32_t strings[6];
  for (int i = 0; i < 6; i++) strings[i] = usys::push_string(&sp, pairs[i]);
  sp &= ~3u;
  sp -= 6 * 8;
  uint32_t iov = sp;
  for (int i = 0; i < 6; i++) {
    uint32_t len = 0;
    while (pairs[i][len] != '\0') len++;
    user_store32(iov + 8 * uint32_t(i), strings[i]);
    user_store32(iov + 8 * uint32_t(i) + 4, len + 1);
  }
  user_set_esp(sp - 16);
  if (usys::call(kNmount, {static_cast<int32_t>(iov), 6, 0}) != 0) usys::exit(kMountFailed);

  int32_t n = read_file(&sp, "/proc/curproc/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadCurproc);
  n = read_file(&sp, "/proc/1/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadStatus);
  n = read_file(&sp, "/proc/1/rlimit", buf);
  if (count_lines(buf, n) != 11) usys::exit(kBadRlimit);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_proccheck(void *) { hosted_program_register("proccheck", proccheck_main); }
SYSINIT(hosted_proccheck, SI_SUB_EXEC, SI_ORDER_ANY, register_proccheck, nullptr);

}  // namespace
