// "proccheck", a hosted program that checks the process file system from
// user space: started as init, it mounts procfs on /proc and reads its own
// directory, /proc/1/status and /proc/1/rlimit; then it mounts the FAT
// volume of md1 on /mnt, writes a file there, reads it back and unmounts.
// It halts the machine when everything reads as it should, and otherwise
// exits with the code of the step that failed (the kernel then panics,
// naming the code).

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kUnmount = 22, kNmount = 378;
constexpr int32_t kWriteCreate = 0x201;  // O_WRONLY | O_CREAT
constexpr int32_t kHalt = 0x8;
constexpr int kMountFailed = 11, kOpenFailed = 12, kReadFailed = 13, kBadStatus = 14, kBadRlimit = 15,
              kBadCurproc = 16, kRebootFailed = 17, kFatMountFailed = 18, kFatWriteFailed = 19, kFatReadBack = 20,
              kFatUnmountFailed = 21;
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

// nmount with name and value pairs; its result.
int32_t mount_pairs(uint32_t *sp, const char *const *pairs, int count) {
  uint32_t strings[8];
  for (int i = 0; i < count; i++) strings[i] = usys::push_string(sp, pairs[i]);
  *sp &= ~3u;
  *sp -= uint32_t(count) * 8;
  uint32_t iov = *sp;
  for (int i = 0; i < count; i++) {
    uint32_t len = 0;
    while (pairs[i][len] != '\0') len++;
    user_store32(iov + 8 * uint32_t(i), strings[i]);
    user_store32(iov + 8 * uint32_t(i) + 4, len + 1);
  }
  user_set_esp(*sp - 16);
  return usys::call(kNmount, {static_cast<int32_t>(iov), count, 0});
}

void fat_check(uint32_t *sp, uint32_t buf) {
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1"};
  if (mount_pairs(sp, pairs, 6) != 0) usys::exit(kFatMountFailed);
  const char text[] = "written by the kernel\n";
  uint32_t path = usys::push_string(sp, "/mnt/KERNEL.TXT");
  uint32_t data = usys::push_string(sp, text);
  *sp &= ~3u;
  user_set_esp(*sp - 32);
  int32_t fd = usys::call(kOpen, {static_cast<int32_t>(path), kWriteCreate, 0644});
  if (fd < 0) usys::exit(kFatWriteFailed);
  int32_t len = int32_t(sizeof text - 1);
  if (usys::call(kWrite, {fd, static_cast<int32_t>(data), len}) != len) usys::exit(kFatWriteFailed);
  usys::call(kClose, {fd});
  if (read_file(sp, "/mnt/KERNEL.TXT", buf) != len || !starts_with(buf, len, text)) usys::exit(kFatReadBack);
  uint32_t mnt = usys::push_string(sp, "/mnt");
  *sp &= ~3u;
  user_set_esp(*sp - 32);
  if (usys::call(kUnmount, {static_cast<int32_t>(mnt), 0}) != 0) usys::exit(kFatUnmountFailed);
}

void proccheck_main() {
  uint32_t sp = user_esp() - 64;
  sp -= kBufSize;
  uint32_t buf = sp;
  const char *pairs[] = {"fstype", "procfs", "fspath", "/proc", "from", "procfs"};
  if (mount_pairs(&sp, pairs, 6) != 0) usys::exit(kMountFailed);

  int32_t n = read_file(&sp, "/proc/curproc/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadCurproc);
  n = read_file(&sp, "/proc/1/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadStatus);
  n = read_file(&sp, "/proc/1/rlimit", buf);
  if (count_lines(buf, n) != 11) usys::exit(kBadRlimit);
  fat_check(&sp, buf);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_proccheck(void *) { hosted_program_register("proccheck", proccheck_main); }
SYSINIT(hosted_proccheck, SI_SUB_EXEC, SI_ORDER_ANY, register_proccheck, nullptr);

}  // namespace
