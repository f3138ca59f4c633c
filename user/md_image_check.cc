// The hosted program "mdcheck": attaches the compressed image
// /images/disk.cmp of the root file system as a read-only memory disk
// (its header just past the image's 8-byte prefix), reads the disk
// through its device node and compares it with /images/disk.iso, the
// image it was made from, then mounts the disk read-only as ISO 9660 on
// /mnt and compares /mnt/motd with /images/motd. It halts the machine when
// everything matched; a step that fails ends the program with a code of
// its own (as init, the kernel then reports "init died").

#include "dev/md/md.h"
#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "usys.h"

namespace {

constexpr int32_t kOpen = 5, kRead = 3, kClose = 6, kIoctl = 54, kNmount = 378;
constexpr int32_t kReadOnly = 0, kReadWrite = 2;
constexpr int32_t kHalt = 0x8;
constexpr uint32_t kBlock = 4096;
enum : int {
  kNoControl = 10, kAttachFailed, kNoDisk, kNoOriginal, kDiffers, kLengthDiffers, kMountFailed, kNoCopy, kCopyDiffers,
  kRebootFailed
};

int32_t open(uint32_t *sp, const char *path, int32_t flags) {
  uint32_t at = usys::push_string(sp, path);
  return usys::call(kOpen, {static_cast<int32_t>(at), flags, 0});
}

// Compares two open files block by block; 0, kDiffers or kLengthDiffers.
int compare(int32_t a, int32_t b, uint32_t bufs) {
  for (;;) {
    int32_t na = usys::call(kRead, {a, static_cast<int32_t>(bufs), static_cast<int32_t>(kBlock)});
    int32_t nb = usys::call(kRead, {b, static_cast<int32_t>(bufs + kBlock), static_cast<int32_t>(kBlock)});
    if (na < 0 || nb < 0) return kDiffers;
    if (na != nb) return kLengthDiffers;
    if (na == 0) return 0;
    for (int32_t off = 0; off < na; off += 4)
      if (user_load32(bufs + static_cast<uint32_t>(off)) != user_load32(bufs + kBlock + static_cast<uint32_t>(off)))
        return kDiffers;
  }
}

// Puts one (name, value) pair of mount options on the stack's vector.
void option(uint32_t *sp, uint32_t vec, int i, const char *name, const char *value) {
  uint32_t n = usys::push_string(sp, name), v = usys::push_string(sp, value);
  uint32_t nlen = 0, vlen = 0;
  while (name[nlen] != '\0') nlen++;
  while (value[vlen] != '\0') vlen++;
  user_store32(vec + 16 * i, n);
  user_store32(vec + 16 * i + 4, nlen + 1);
  user_store32(vec + 16 * i + 8, v);
  user_store32(vec + 16 * i + 12, vlen + 1);
}

void mdcheck_main() {
  // The program's data lie in 16 KiB above the stack pointer, out of the
  // way of the argument words each call pushes: two blocks of buffers, the
  // request, then strings and the option vector below them.
  uint32_t sp = user_esp() - 64;
  user_set_esp(sp - 16384);
  sp -= 2 * kBlock;
  uint32_t bufs = sp;
  sp -= sizeof(struct md_ioctl);
  uint32_t req_at = sp;

  int32_t ctl = open(&sp, "/dev/mdctl", kReadWrite);
  if (ctl < 0) usys::exit(kNoControl);
  struct md_ioctl req = {};
  req.md_type = MD_VNODE;
  req.md_options = MD_READONLY | MD_COMPRESSED | MD_AUTOUNIT;
  req.md_file = usys::push_string(&sp, "/images/disk.cmp");
  req.md_cmpoffset = 8;
  user_store(req_at, &req, sizeof req);
  if (usys::call(kIoctl, {ctl, static_cast<int32_t>(MDIOCATTACH), static_cast<int32_t>(req_at)}) != 0)
    usys::exit(kAttachFailed);
  uint32_t unit = user_load32(req_at + __builtin_offsetof(struct md_ioctl, md_unit));
  (void)usys::call(kClose, {ctl});

  char dev[16] = "/dev/md";
  int at = 7;
  if (unit >= 10) dev[at++] = static_cast<char>('0' + unit / 10 % 10);
  dev[at++] = static_cast<char>('0' + unit % 10);
  dev[at] = '\0';
  int32_t disk = open(&sp, dev, kReadOnly);
  if (disk < 0) usys::exit(kNoDisk);
  int32_t original = open(&sp, "/images/disk.iso", kReadOnly);
  if (original < 0) usys::exit(kNoOriginal);
  int result = compare(disk, original, bufs);
  if (result != 0) usys::exit(result);
  (void)usys::call(kClose, {disk});
  (void)usys::call(kClose, {original});

  sp -= 64;
  sp &= ~15u;
  uint32_t vec = sp;
  option(&sp, vec, 0, "fstype", "cd9660");
  option(&sp, vec, 1, "fspath", "/mnt");
  option(&sp, vec, 2, "from", dev);
  if (usys::call(kNmount, {static_cast<int32_t>(vec), 6, MF_READ_ONLY}) != 0) usys::exit(kMountFailed);
  int32_t copy = open(&sp, "/mnt/motd", kReadOnly);
  int32_t motd = open(&sp, "/images/motd", kReadOnly);
  if (copy < 0 || motd < 0) usys::exit(kNoCopy);
  if (compare(copy, motd, bufs) != 0) usys::exit(kCopyDiffers);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_mdcheck(void *) { hosted_program_register("mdcheck", mdcheck_main); }
SYSINIT(hosted_mdcheck, SI_SUB_EXEC, SI_ORDER_ANY, register_mdcheck, nullptr);

}  // namespace
