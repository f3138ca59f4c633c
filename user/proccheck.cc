// "proccheck", a hosted program that checks the process file system from
// user space: started as init, it mounts procfs on /proc and reads its own
// directory, /proc/1/status and /proc/1/rlimit and its own saved arguments
// in kern.proc.args; then it mounts the FAT
// volume of md1 on /mnt with long names, writes a file there and reads it
// back, makes /mnt/a and /mnt/b, mounts a null layer of /mnt/a on /mnt/b,
// writes a file through each mount and reads it through the other, and
// unmounts both. Between the two it turns process accounting on into
// ACCT.LOG, lets a forked child exit, turns it off and reads the child's
// record back. It halts the machine when everything reads as it should,
// and otherwise exits with the code of the step that failed (the kernel
// then panics, naming the code). What it leaves on the volume:
//   KERNEL.TXT                    "written by the kernel\n"
//   ACCT.LOG                      one 48-byte accounting record
//   a/Through the null layer.txt  4000 bytes, 'a' + i % 16 at offset i
//   a/Below the layer.txt         "written below the null layer\n"

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kUnmount = 22, kAcct = 51, kReadlink = 58, kMkdir = 136,
                  kStat = 188, kGetdirentries = 196, kSysctl = 202, kNmount = 378;
constexpr int32_t kWriteCreate = 0x201;  // O_WRONLY | O_CREAT
constexpr int32_t kHalt = 0x8;
constexpr int kMountFailed = 11, kOpenFailed = 12, kReadFailed = 13, kBadStatus = 14, kBadRlimit = 15,
              kBadCurproc = 16, kRebootFailed = 17, kFatMountFailed = 18, kFatWriteFailed = 19, kFatReadBack = 20,
              kFatUnmountFailed = 21, kBadCurprocLink = 22, kBadCurprocDir = 23, kBadCurprocList = 24,
              kFatMkdirFailed = 25, kNullMountFailed = 26, kNullWriteFailed = 27, kNullReadBack = 28,
              kNullUnmountFailed = 29, kBadSavedArgs = 30, kAcctFailed = 31, kBadAcctRecord = 32;
constexpr uint32_t kBufSize = 2048;

// The text of a file (up to kBufSize bytes) into user memory at buf; its
// length.
int32_t read_file(uint32_t *sp, const char *path, uint32_t buf, int fail = kReadFailed) {
  int32_t fd = usys::call(kOpen, {usys::stack_string(sp, path), 0, 0});
  if (fd < 0) usys::exit(kOpenFailed);
  int32_t n = usys::call(kRead, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(kBufSize)});
  usys::call(kClose, {fd});
  if (n < 0) usys::exit(fail);
  return n;
}

// Creates path with the count bytes at buf, written in pieces of at most
// kBufSize; exits with fail unless every byte is written.
void write_file(uint32_t *sp, const char *path, uint32_t buf, int32_t count, int fail) {
  int32_t fd = usys::call(kOpen, {usys::stack_string(sp, path), kWriteCreate, 0644});
  if (fd < 0) usys::exit(fail);
  for (int32_t done = 0; done < count;) {
    int32_t piece = count - done < int32_t(kBufSize) ? count - done : int32_t(kBufSize);
    if (usys::call(kWrite, {fd, static_cast<int32_t>(buf), piece}) != piece) usys::exit(fail);
    done += piece;
  }
  usys::call(kClose, {fd});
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

// nmount with up to five name and value pairs; its result.
int32_t mount_pairs(uint32_t *sp, const char *const *pairs, int count) {
  uint32_t strings[10];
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

// The entries of a directory read with getdirentries into buf: whether
// every one of the names is among them.
bool lists(uint32_t *sp, const char *path, uint32_t buf, const char *const *names, int count) {
  *sp -= 8;
  uint32_t basep = *sp;
  int32_t fd = usys::call(kOpen, {usys::stack_string(sp, path), 0, 0});
  if (fd < 0) return false;
  int32_t n = usys::call(kGetdirentries, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(kBufSize),
                                          static_cast<int32_t>(basep)});
  usys::call(kClose, {fd});
  int found = 0;
  for (int k = 0; k < count; k++) {
    uint32_t len = 0;
    while (names[k][len] != '\0') len++;
    for (int32_t at = 0; at + 8 <= n;) {
      uint32_t head[2];
      user_load(buf + uint32_t(at), head, sizeof head);
      uint32_t reclen = head[1] & 0xffff, namlen = head[1] >> 24;
      if (reclen == 0) break;
      if (namlen == len && starts_with(buf + uint32_t(at) + 8, int32_t(namlen), names[k])) {
        found++;
        break;
      }
      at += int32_t(reclen);
    }
  }
  return found == count;
}

// /proc/curproc is a link to the reader's own directory: "1", the same
// node as /proc/1, listing the process's files; init is a system process,
// so "map" is not among them.
void curproc_check(uint32_t *sp, uint32_t buf) {
  int32_t n = usys::call(kReadlink, {usys::stack_string(sp, "/proc/curproc"), static_cast<int32_t>(buf), 16});
  if (n != 1 || !starts_with(buf, n, "1")) usys::exit(kBadCurprocLink);
  constexpr uint32_t kStatSize = 96, kIno = 4, kMode = 8;
  uint32_t mine = buf, init = buf + kStatSize;
  if (usys::call(kStat, {usys::stack_string(sp, "/proc/curproc"), static_cast<int32_t>(mine)}) != 0 ||
      usys::call(kStat, {usys::stack_string(sp, "/proc/1"), static_cast<int32_t>(init)}) != 0)
    usys::exit(kBadCurprocDir);
  if (user_load32(mine + kIno) != user_load32(init + kIno) || (user_load32(mine + kMode) & 0170000) != 0040000)
    usys::exit(kBadCurprocDir);
  const char *names[] = {".", "..", "status", "rlimit", "cmdline"}, *hidden[] = {"map"};
  if (!lists(sp, "/proc/curproc", buf, names, 5) || lists(sp, "/proc/curproc", buf, hidden, 1))
    usys::exit(kBadCurprocList);
  n = read_file(sp, "/proc/curproc/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadCurproc);
}

// The argument strings exec saved for the listing (kern.proc.args of
// process 1): the path start_init ran and its option text, as they were
// handed over.
void saved_args_check(uint32_t *sp, uint32_t buf) {
  static constexpr char kArgs[] = "/sbin/init\0--";  // with the final NUL: 14 bytes
  *sp -= 24;
  uint32_t mib = *sp, lenp = *sp + 16;
  const int32_t name[4] = {1, 14, 7, 1};  // kern.proc.args.1
  user_store(mib, name, sizeof name);
  user_store32(lenp, kBufSize);
  user_set_esp(*sp - 32);
  if (usys::call(kSysctl, {static_cast<int32_t>(mib), 4, static_cast<int32_t>(buf), static_cast<int32_t>(lenp), 0, 0}) != 0)
    usys::exit(kBadSavedArgs);
  uint32_t n = user_load32(lenp);
  if (n != sizeof kArgs) usys::exit(kBadSavedArgs);
  for (uint32_t i = 0; i < n; i++) {
    char c;
    user_load(buf + i, &c, 1);
    if (c != kArgs[i]) usys::exit(kBadSavedArgs);
  }
}

void fat_check(uint32_t *sp, uint32_t buf) {
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1", "win95", "", "longname", ""};
  if (mount_pairs(sp, pairs, 10) != 0) usys::exit(kFatMountFailed);
  const char text[] = "written by the kernel\n";
  int32_t len = int32_t(sizeof text - 1);
  write_file(sp, "/mnt/KERNEL.TXT", static_cast<uint32_t>(usys::stack_string(sp, text)), len, kFatWriteFailed);
  if (read_file(sp, "/mnt/KERNEL.TXT", buf) != len || !starts_with(buf, len, text)) usys::exit(kFatReadBack);
}

// Little-endian words of a record read into user memory.
uint32_t load16(uint32_t at) {
  uint8_t b[2];
  user_load(at, b, 2);
  return b[0] | uint32_t(b[1]) << 8;
}

// Accounting on: a child that exits without exec appends init's name, uid
// 0, no terminal and the forked-only flag; accounting off keeps the file.
void acct_check(uint32_t *sp, uint32_t buf) {
  write_file(sp, "/mnt/ACCT.LOG", buf, 0, kAcctFailed);
  if (usys::call(kAcct, {usys::stack_string(sp, "/mnt/ACCT.LOG")}) != 0) usys::exit(kAcctFailed);
  int32_t pid = usys::fork();
  if (pid == 0) usys::exit(0);
  if (pid < 0) usys::exit(kAcctFailed);
  user_set_esp(*sp - 32);
  if (usys::call(usys::kWait4, {pid, static_cast<int32_t>(buf), 0, 0}) != pid) usys::exit(kAcctFailed);
  if (usys::call(kAcct, {0}) != 0) usys::exit(kAcctFailed);
  int32_t n = read_file(sp, "/mnt/ACCT.LOG", buf);
  if (n != 48 || !starts_with(buf, n, "init")) usys::exit(kBadAcctRecord);
  char pad[12];
  user_load(buf + 4, pad, sizeof pad);
  for (char c : pad)
    if (c != '\0') usys::exit(kBadAcctRecord);
  uint8_t flag;
  user_load(buf + 44, &flag, 1);
  uint32_t uid = load16(buf + 28) | load16(buf + 30) << 16, tty = load16(buf + 40) | load16(buf + 42) << 16;
  if (uid != 0 || tty != 0xffffffffu || flag != 0x1) usys::exit(kBadAcctRecord);
}

// A null layer of /mnt/a on /mnt/b: a file written above reads the same
// below, and one written below reads the same above.
void null_check(uint32_t *sp, uint32_t buf) {
  if (usys::call(kMkdir, {usys::stack_string(sp, "/mnt/a"), 0755}) != 0 || usys::call(kMkdir, {usys::stack_string(sp, "/mnt/b"), 0755}) != 0)
    usys::exit(kFatMkdirFailed);
  const char *pairs[] = {"fstype", "nullfs", "fspath", "/mnt/b", "target", "/mnt/a"};
  if (mount_pairs(sp, pairs, 6) != 0) usys::exit(kNullMountFailed);

  // Longer than the buffer, so that it takes several clusters and writes;
  // the pattern's period divides the buffer's size, so it runs on across
  // the pieces.
  constexpr int32_t kAboveSize = 4000;
  static_assert(kBufSize % 16 == 0);
  for (uint32_t i = 0; i < kBufSize; i++) {
    char c = char('a' + i % 16);
    user_store(buf + i, &c, 1);
  }
  write_file(sp, "/mnt/b/Through the null layer.txt", buf, kAboveSize, kNullWriteFailed);
  int32_t fd = usys::call(kOpen, {usys::stack_string(sp, "/mnt/a/Through the null layer.txt"), 0, 0});
  if (fd < 0) usys::exit(kNullReadBack);
  int32_t total = 0;
  for (int32_t n; (n = usys::call(kRead, {fd, static_cast<int32_t>(buf), static_cast<int32_t>(kBufSize)})) > 0;) {
    for (int32_t i = 0; i < n; i++) {
      char c;
      user_load(buf + uint32_t(i), &c, 1);
      if (c != char('a' + (total + i) % 16)) usys::exit(kNullReadBack);
    }
    total += n;
  }
  usys::call(kClose, {fd});
  if (total != kAboveSize) usys::exit(kNullReadBack);

  const char below[] = "written below the null layer\n";
  int32_t len = int32_t(sizeof below - 1);
  write_file(sp, "/mnt/a/Below the layer.txt", static_cast<uint32_t>(usys::stack_string(sp, below)), len, kNullWriteFailed);
  if (read_file(sp, "/mnt/b/Below the layer.txt", buf, kNullReadBack) != len || !starts_with(buf, len, below))
    usys::exit(kNullReadBack);

  if (usys::call(kUnmount, {usys::stack_string(sp, "/mnt/b"), 0}) != 0) usys::exit(kNullUnmountFailed);
  if (usys::call(kUnmount, {usys::stack_string(sp, "/mnt"), 0}) != 0) usys::exit(kFatUnmountFailed);
}

void proccheck_main() {
  uint32_t sp = user_esp() - 64;
  sp -= kBufSize;
  uint32_t buf = sp;
  const char *pairs[] = {"fstype", "procfs", "fspath", "/proc", "from", "procfs"};
  if (mount_pairs(&sp, pairs, 6) != 0) usys::exit(kMountFailed);

  curproc_check(&sp, buf);
  saved_args_check(&sp, buf);
  int32_t n = read_file(&sp, "/proc/1/status", buf);
  if (!starts_with(buf, n, "init 1 0 ")) usys::exit(kBadStatus);
  n = read_file(&sp, "/proc/1/rlimit", buf);
  if (count_lines(buf, n) != 11) usys::exit(kBadRlimit);
  fat_check(&sp, buf);
  acct_check(&sp, buf);
  null_check(&sp, buf);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

// "usbdiskcheck": the FAT volume of the first SCSI disk (a USB disk) on
// /mnt: HELLO.TXT reads "hello from usb\n", KERNEL.TXT is written and read
// back, and the volume is unmounted; then the machine halts.
void usbdiskcheck_main() {
  uint32_t sp = user_esp() - 64;
  sp -= kBufSize;
  uint32_t buf = sp;
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/da0"};
  if (mount_pairs(&sp, pairs, 6) != 0) usys::exit(kFatMountFailed);
  const char hello[] = "hello from usb\n";
  if (read_file(&sp, "/mnt/HELLO.TXT", buf) != int32_t(sizeof hello - 1) || !starts_with(buf, sizeof hello - 1, hello))
    usys::exit(kFatReadBack);
  const char text[] = "written by the kernel\n";
  const int32_t len = int32_t(sizeof text - 1);
  write_file(&sp, "/mnt/KERNEL.TXT", static_cast<uint32_t>(usys::stack_string(&sp, text)), len, kFatWriteFailed);
  if (read_file(&sp, "/mnt/KERNEL.TXT", buf) != len || !starts_with(buf, len, text)) usys::exit(kFatReadBack);
  if (usys::call(kUnmount, {usys::stack_string(&sp, "/mnt"), 0}) != 0) usys::exit(kFatUnmountFailed);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_proccheck(void *) {
  hosted_program_register("proccheck", proccheck_main);
  hosted_program_register("usbdiskcheck", usbdiskcheck_main);
}
SYSINIT(hosted_proccheck, SI_SUB_EXEC, SI_ORDER_ANY, register_proccheck, nullptr);

}  // namespace
