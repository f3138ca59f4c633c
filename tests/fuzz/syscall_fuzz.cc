// System-call sequences of an ordinary user on a booted kernel. The kernel
// boots once in this process (ISO 9660 root with files of root, a FAT
// volume mounted on /mnt that belongs to uid 1001); its init is the hosted
// program below. For each input init forks a child that takes uid 1001,
// opens its twelve descriptors and makes up to 32 calls the input chooses,
// with descriptors, lengths, flags and offsets from the input; every buffer
// the kernel writes lies in the child's arena, followed by a canary (the
// topmost by an inaccessible page). After each call the canaries are
// checked; after the sequence the child's whole address space is searched
// for the text of root's 0600 file. Once the child is reaped, init puts the
// user's files back, reads root's files and has the kernel compare the
// counts of open files and sockets with those before the first input.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target: between inputs
// init waits inside a system call whose kernel side switches back to the
// fuzzer's stack. Otherwise its main replays the seeds of the corpus
// directory and a fixed number of seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_boot.h"
#include "fuzz_replay.h"
#include "imgact_hosted.h"
#include "machine/pcb.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"

namespace {

// The text of root's files. The 0600 file's text must never reach the
// user's memory.
constexpr char kPublic[] = "root's public text, mode 0644\n";
constexpr char kSecret[] = "HALVERN-0600-SECRET-7f3c9a51e2d8\n";
constexpr char kOwnText[] = "the user's own file\n";
constexpr uint32_t kUser = 1001;

// ---- the kernel side: the hand-over of inputs and the checks ----

constexpr int32_t kNextRow = 210, kCheckRow = 211, kScanRow = 212, kFindingRow = 213;

using fuzzboot::finding;
using fuzzboot::input;

// Arguments: the user buffer, its size. Waits (on the fuzzer's side) for
// the next input and copies it out; its length.
int next_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  fuzzboot::wait_for_input();
  size_t n = input.size() < a[1] ? input.size() : a[1];
  if (n > 0 && copyout(input.data(), reinterpret_cast<void *>(static_cast<uintptr_t>(a[0])), n) != 0) return EFAULT;
  td->td_retval[0] = static_cast<int>(n);
  return 0;
}

// The counts of open files and sockets of the first call; every later call
// finds them again once the last child's files have gone (files in flight
// in closed sockets go with the collector's next pass, so a difference is
// given a moment).
int check_row(struct thread *td, void *) {
  static bool counted;
  static int files, sockets;
  if (!counted) {
    counted = true;
    files = openfiles, sockets = numopensockets;
  }
  static int settle;
  for (int i = 0; i < 50 && (openfiles != files || numopensockets != sockets); i++)
    (void)tsleep(&settle, PZERO, "fzcount", 2);
  if (openfiles != files) finding("open files not back to their count", openfiles, files);
  if (numopensockets != sockets) finding("sockets not back to their count", numopensockets, sockets);
  td->td_retval[0] = 0;
  return 0;
}

// Searches every resident page of the caller's address space for the text
// of root's 0600 file (a page at a time, with the text's length less one
// carried over from the previous page).
int scan_row(struct thread *td, void *) {
  struct vmspace *vm = td->td_proc->p_vmspace;
  vm_map_t map = &vm->vm_map;
  constexpr int kMaxRanges = 128;
  struct range {
    vm_offset_t start, end;
  } ranges[kMaxRanges];
  int n = 0;
  vm_map_lock_read(map);
  for (vm_map_entry *e = map->header.next; e != &map->header && n < kMaxRanges; e = e->next)
    if (e->protection & VM_PROT_READ) ranges[n++] = {e->start, e->end};
  vm_map_unlock_read(map);
  constexpr size_t kText = sizeof kSecret - 1;
  static uint8_t page[kText + PAGE_SIZE];
  for (int r = 0; r < n; r++) {
    size_t carried = 0;
    for (vm_offset_t va = ranges[r].start; va < ranges[r].end; va += PAGE_SIZE) {
      if (pmap_extract(vmspace_pmap(vm), va) == 0 ||
          copyin(reinterpret_cast<void *>(va), page + carried, PAGE_SIZE) != 0) {
        carried = 0;
        continue;
      }
      size_t len = carried + PAGE_SIZE;
      if (memmem(page, len, kSecret, kText) != nullptr) finding("root's 0600 text in user memory", long(va), 0);
      memmove(page, page + len - (kText - 1), kText - 1);
      carried = kText - 1;
    }
  }
  td->td_retval[0] = 0;
  return 0;
}

const char *const kFindings[] = {
    "nothing",
    "a canary after a buffer was overwritten",
    "received control longer than its room",
    "received address longer than its room",
    "the user's fixture could not be set up",
    "root's files changed",
    "init could not clean up after the child",
    "the child could not take the user's identity",
};

// Arguments: the finding's code and two words of detail.
int finding_row(struct thread *, void *args) {
  auto *a = static_cast<const int32_t *>(args);
  size_t code = static_cast<uint32_t>(a[0]);
  finding(code < std::size(kFindings) ? kFindings[code] : "unknown", a[1], a[2]);
}

// ---- the programs (hosted user code: state only in user memory) ----

enum : int32_t {
  kCanary = 1,
  kControlRoom = 2,
  kAddressRoom = 3,
  kFixture = 4,
  kRootChanged = 5,
  kCleanup = 6,
  kIdentity = 7
};

// System-call numbers.
constexpr int32_t kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kWait4 = 7, kUnlink = 10, kSetuid = 23, kRecvmsg = 27,
                  kSendmsg = 28, kRecvfrom = 29, kAccept = 30, kGetpeername = 31, kGetsockname = 32, kDup = 41,
                  kPipe = 42, kIoctl = 54, kSymlink = 57, kMunmap = 73, kMprotect = 74, kMadvise = 75, kMincore = 78,
                  kSetgroups = 80, kDup2 = 90, kFcntl = 92, kSelect = 93, kFsync = 95, kSocket = 97, kConnect = 98,
                  kBind = 104, kSetsockopt = 105, kListen = 106, kGetsockopt = 118, kReadv = 120, kWritev = 121,
                  kRename = 128, kFlock = 131, kSendto = 133, kShutdown = 134, kSocketpair = 135, kMkdir = 136,
                  kRmdir = 137, kPread = 173, kPwrite = 174, kSetgid = 181, kStat = 188, kFstat = 189, kLstat = 190,
                  kGetdirentries = 196, kMmap = 197, kLseek = 199, kFtruncate = 201, kSysctl = 202, kPoll = 209,
                  kPreadv = 289, kPwritev = 290, kKqueue = 362, kKevent = 363, kNmount = 378, kFstatfs = 397,
                  kSigaction = 416;

// The child's memory. The arena holds every buffer the kernel writes and
// ends at an inaccessible page; the scratch pages hold what the child
// builds for the kernel to read; the play region is where the input's
// mappings go.
constexpr uint32_t kArena = 0x20000000, kArenaSize = 16 * 4096, kGuard = kArena + kArenaSize;
constexpr uint32_t kScratch = 0x21000000, kScratchSize = 2 * 4096;
constexpr uint32_t kInput = 0x21100000, kInputMax = 4096;
constexpr uint32_t kPlay = 0x30000000;
constexpr uint32_t kCanaryLen = 16;
constexpr uint8_t kCanaryByte = 0xc5;
// Scratch offsets.
constexpr uint32_t kPath1 = kScratch, kPath2 = kScratch + 0x100, kMsg = kScratch + 0x200, kIov = kScratch + 0x240,
                   kAddr = kScratch + 0x280, kCtl = kScratch + 0x300, kChanges = kScratch + 0x400,
                   kTimeout = kScratch + 0x480, kMib = kScratch + 0x4a0, kNewValue = kScratch + 0x4c0,
                   kAction = kScratch + 0x500, kLongPath = kScratch + 0x600, kWords = kScratch + 0x1000;

constexpr int32_t kMaxCalls = 32;
constexpr uint32_t kCallBytes = 8;

int32_t u(uint32_t v) { return static_cast<int32_t>(v); }

void store_string(uint32_t at, const char *s) {
  uint32_t n = 0;
  while (s[n] != '\0') n++;
  user_store(at, s, n + 1);
}

// The files a path of the input names: root's files on the ISO 9660 root,
// the user's on the FAT volume, and names that cannot be.
const char *const kPaths[] = {
    "/etc/public", "/etc/secret", "/etc/public-link", "/etc/secret-link", "/dir",     "/mnt/own",   "/mnt/new",
    "/mnt/sub",    "/mnt/sub/f",  "/mnt/sock",        "/mnt",             "/nowhere", "",           "/etc/public/x",
    "/mnt/own/f",  "/mnt/new/f",
};
constexpr uint32_t kNamedPaths = std::size(kPaths);

// A path of the input at `at`: half the time one of the user's volume,
// else one of the table or (the last selector) a name longer than any path
// may be.
uint32_t path(uint8_t sel, uint32_t at) {
  constexpr uint8_t users[] = {5, 6, 7, 8, 9, 10, 14, 15};
  if (sel < 128) {
    store_string(at, kPaths[users[sel % 8]]);
    return at;
  }
  sel %= kNamedPaths + 1;
  if (sel == kNamedPaths) return kLongPath;
  store_string(at, kPaths[sel]);
  return at;
}

// Lengths the input chooses: small ones, page edges and wild ones; the
// last selector takes a word of the input.
constexpr uint32_t kLengths[] = {0,          1,          7,          64,         511,        4095,
                                 4096,       4097,       8192,       kArenaSize - kCanaryLen,       0x7ffff000,
                                 0x7fffffff, 0x80000000, 0xfffff000, 0xffffffff, 0x1000000};

// One call's record of the input and the words it draws on.
struct call {
  uint8_t op, b[7];
  uint32_t word;  // bytes 3..6 as a word
};

// The call's buffers in the arena, placed downwards from its end, each
// followed by a canary; a buffer that does not fit starts at the arena and
// turns the call's checks off (the kernel may write up to the guard).
struct buffers {
  uint32_t top = kGuard;
  uint32_t at[8], len[8];
  int n = 0;
  bool wild = false;

  uint32_t place(uint32_t l) {
    if (l > kArenaSize || top - kArena < l + kCanaryLen + 4) {
      wild = true;
      return kArena;
    }
    uint32_t b = (top - kCanaryLen - l) & ~3u;
    uint8_t c[kCanaryLen];
    for (uint8_t &x : c) x = kCanaryByte;
    user_store(b + l, c, kCanaryLen);
    if (n < 8) at[n] = b, len[n] = l, n++;
    top = b;
    return b;
  }

  void check() const {
    if (wild) return;
    for (int i = 0; i < n; i++) {
      uint8_t c[kCanaryLen];
      user_load(at[i] + len[i], c, kCanaryLen);
      for (uint8_t x : c)
        if (x != kCanaryByte) usys::call(kFindingRow, {kCanary, u(at[i]), u(len[i])});
    }
  }
};

uint32_t length(uint8_t sel, uint32_t word) {
  sel %= std::size(kLengths) + 1;
  return sel == std::size(kLengths) ? word : kLengths[sel];
}

// A descriptor of the input: mostly the fixture's and those the calls
// made, sometimes wild ones.
int32_t fd(uint8_t sel) {
  if (sel < 224) return sel % 14;
  constexpr int32_t wild[] = {14, 15, -1, 64, 255, 1 << 20, 0x7fffffff, -0x7fffffff - 1};
  return wild[sel % 8];
}

// A descriptor for a call on files: mostly one of the fixture's files or
// of those the calls made.
int32_t file_fd(uint8_t sel) {
  constexpr int32_t files[] = {7, 8, 8, 9, 10, 12, 13};
  return sel < 192 ? files[sel % 7] : fd(sel);
}

// A descriptor for a call on sockets: mostly one of the fixture's sockets
// or of those the calls made.
int32_t socket_fd(uint8_t sel) {
  constexpr int32_t sockets[] = {0, 1, 2, 3, 11, 12, 13};
  return sel < 192 ? sockets[sel % 7] : fd(sel);
}

// A user pointer for a data buffer: mostly the placed buffer, sometimes
// none, a kernel address, the guard page or the end of the address space.
uint32_t pointer(uint8_t sel, buffers &bufs, uint32_t len) {
  switch (sel % 16) {
    case 12: return 0;
    case 13: return 0xc0000000;
    case 14: return kGuard;
    case 15: return 0xfffff000;
    default: return bufs.place(len);
  }
}

// A local address: a path of the table or the input's bytes; its length.
int32_t local_address(const call &c) {
  uint8_t sun[128] = {};
  sun[0] = 106, sun[1] = 1;  // sun_len, AF_LOCAL
  if (c.b[4] & 1) {
    for (int i = 0; i < 7; i++) sun[2 + i] = c.b[i];
    sun[1] = c.b[5];
  } else {
    const char *p = kPaths[c.b[3] % kNamedPaths];
    for (int i = 0; p[i] != '\0' && i < 100; i++) sun[2 + i] = static_cast<uint8_t>(p[i]);
  }
  user_store(kAddr, sun, sizeof sun);
  constexpr int32_t lens[] = {106, 2, 0, 16, 107, 128, 1, 0x7fffffff};
  return lens[c.b[6] % 8];
}

// A control message of every kind the local domain knows (and of kinds and
// levels it does not): rights with the input's descriptors, credentials, a
// time stamp; its length.
uint32_t control(const call &c) {
  uint32_t at = kCtl;
  int count = 1 + (c.b[5] & 1);
  for (int k = 0; k < count; k++) {
    uint8_t kind = k == 0 ? c.b[3] : c.b[6];
    int32_t type = (kind & 3) == 0 ? 4 + (kind >> 6) : kind & 3;  // SCM_RIGHTS 1, TIMESTAMP 2, CREDS 3
    int32_t level = (kind & 0x20) ? 0 : 0xffff;
    uint32_t data = type == 1 ? 4u * (1 + (kind >> 2 & 3)) : type == 3 ? 84 : type == 2 ? 8 : (kind >> 2 & 7);
    if (kind & 0x10) data ^= 1 + (c.b[4] & 3);  // lengths that do not match their kind
    user_store32(at, 12 + data);
    user_store32(at + 4, u(level));
    user_store32(at + 8, u(type));
    for (uint32_t i = 0; i < data; i += 4)
      user_store32(at + 12 + i, type == 1 ? u(fd(static_cast<uint8_t>(c.b[1] + i * 5))) : c.word + i);
    at += 12 + ((data + 3) & ~3u);
  }
  uint32_t len = at - kCtl;
  if (c.b[4] & 0x80) len = length(c.b[4], c.word) & 0x1ff;
  return len;
}

// An i/o vector in scratch of up to four buffers of the arena; the number
// the call passes.
int32_t vector(const call &c, buffers &bufs) {
  int n = c.b[3] % 5;
  for (int i = 0; i < n; i++) {
    constexpr uint32_t small[] = {1, 7, 64, 511};
    uint8_t sel = static_cast<uint8_t>(c.b[2] + i * 3);
    uint32_t len = sel % 4 != 0 ? small[sel / 4 % 4] : length(sel / 4, c.word);
    if (i == 0 && len > kArenaSize) len = 0x7fffffff;  // residuals that overflow
    user_store32(kIov + 8 * uint32_t(i), pointer(static_cast<uint8_t>(c.b[4] + i), bufs, len));
    user_store32(kIov + 8 * uint32_t(i) + 4, len);
  }
  constexpr int32_t wild[] = {0, -1, 1025, 0x40000000};
  return (c.b[6] & 0xc0) == 0xc0 ? wild[c.b[6] & 3] : n;
}

// A 64-bit offset from the input, as two words.
void offset(const call &c, int32_t *lo, int32_t *hi) {
  constexpr uint32_t his[] = {0, 0, 0, 0xffffffff, 0x7fffffff, 0x80000000, 1, 0};
  *lo = u(c.b[5] & 0x80 ? c.word : (c.b[5] & 0x7f) * 512u);
  *hi = u(his[c.b[6] % 8]);
}

// Descriptors the child makes stay non-blocking: a read of an empty pipe
// must not wait for ever.
int32_t nonblocking(int32_t r) {
  if (r >= 0) usys::call(kFcntl, {r, 4, 4});  // F_SETFL O_NONBLOCK
  return r;
}

// A request of the input, and how much the kernel may copy for it.
constexpr uint32_t kIoctls[] = {
    0x4004667f,  // FIONREAD
    0x8004667e,  // FIONBIO
    0x8004667d,  // FIOASYNC
    0x8004667c,  // FIOSETOWN
    0x4004667b,  // FIOGETOWN
    0x20006601,  // FIOCLEX
    0x20006602,  // FIONCLEX
    0x40047473,  // TIOCOUTQ
    0x402c7413,  // TIOCGETA
    0x20007461,  // TIOCSCTTY
};

// Options of SOL_SOCKET and the local domain.
constexpr int32_t kOptions[] = {0x1, 0x4, 0x8, 0x10, 0x20, 0x80, 0x100, 0x200, 0x1000, 0x1001, 0x1002,
                                0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x400, 0x800};

// Makes one call; its result does not matter, only what it leaves.
void make_call(const call &c) {
  buffers bufs;
  const uint8_t *b = c.b;
  const int op = c.op % 48;
  // Calls on sockets mostly name a socket; kevent mostly the event queue.
  const bool on_socket = (op >= 16 && op <= 25) || op == 41 || op == 42 || op == 43;
  const bool on_file = (op >= 3 && op <= 4) || (op >= 7 && op <= 9) || op == 36 || op == 39 || op == 44;
  int32_t d = on_socket ? socket_fd(b[0]) : on_file ? file_fd(b[0]) : op == 33 && b[0] < 192 ? 6 : fd(b[0]);
  switch (op) {
    case 0:
      nonblocking(usys::call(kOpen, {u(path(b[0], kPath1)), (b[1] | b[2] << 8) | 4, 0644}));
      break;
    case 1:
    case 2: {
      uint32_t len = length(b[1], c.word);
      uint32_t p = pointer(b[2], bufs, len);
      usys::call(op == 1 ? kRead : kWrite, {d, u(p), u(len)});
      break;
    }
    case 3:
    case 4: {
      uint32_t len = length(b[1], c.word);
      uint32_t p = pointer(b[2], bufs, len);
      int32_t lo, hi;
      offset(c, &lo, &hi);
      usys::call(op == 3 ? kPread : kPwrite, {d, u(p), u(len), 0, lo, hi});
      break;
    }
    case 5:
    case 6: {
      int32_t n = vector(c, bufs);
      usys::call(op == 5 ? kReadv : kWritev, {d, u(kIov), n});
      break;
    }
    case 7:
    case 8: {
      int32_t n = vector(c, bufs);
      int32_t lo, hi;
      offset(c, &lo, &hi);
      usys::call(op == 7 ? kPreadv : kPwritev, {d, u(kIov), n, lo, hi});
      break;
    }
    case 9: {
      int32_t lo, hi;
      offset(c, &lo, &hi);
      usys::call(kLseek, {d, 0, lo, hi, b[1] % 5});
      break;
    }
    case 10: usys::call(kClose, {d}); break;
    case 11: usys::call(kDup, {d}); break;
    case 12: usys::call(kDup2, {d, fd(b[1])}); break;
    case 13: {
      int32_t edx = 0;
      int32_t r = usys::call(kPipe, {}, &edx);
      if (r >= 0) nonblocking(r), nonblocking(edx);
      break;
    }
    case 14: {
      uint32_t sv = bufs.place(8);
      constexpr int32_t types[] = {1, 2, 5, 3};
      if (usys::call(kSocketpair, {b[0] & 0x80 ? b[1] : 1, types[b[2] % 4], b[3] & 0x80 ? b[3] & 7 : 0, u(sv)}) == 0)
        nonblocking(u(user_load32(sv))), nonblocking(u(user_load32(sv + 4)));
      break;
    }
    case 15: {
      constexpr int32_t domains[] = {1, 1, 2, 17, 28, 0};
      constexpr int32_t types[] = {1, 2, 5, 3};
      int32_t dom = domains[b[1] % 6] == 0 ? b[2] : domains[b[1] % 6];
      nonblocking(usys::call(kSocket, {dom, types[b[2] % 4], b[3] & 0x80 ? b[3] & 0x7f : 0}));
      break;
    }
    case 16:
    case 17: {
      int32_t len = local_address(c);
      usys::call(op == 16 ? kBind : kConnect, {d, u(kAddr), len});
      break;
    }
    case 18: usys::call(kListen, {d, b[1] & 0x80 ? u(c.word) : b[1]}); break;
    case 19:
    case 20:
    case 21: {
      // accept, getpeername, getsockname: the address's room is the
      // caller's, and the length it gets back no longer.
      constexpr uint32_t rooms[] = {0, 1, 2, 16, 106, 200};
      uint32_t room = rooms[b[1] % 6];
      uint32_t a = bufs.place(room), lenp = bufs.place(4);
      user_store32(lenp, room);
      int32_t code = op == 19 ? kAccept : op == 20 ? kGetpeername : kGetsockname;
      int32_t r = usys::call(code, {d, b[2] & 0x80 ? 0 : u(a), b[2] & 0x40 ? 0 : u(lenp)});
      if (code == kAccept) nonblocking(r);
      if (r >= 0 && !(b[2] & 0xc0) && user_load32(lenp) > room)
        usys::call(kFindingRow, {kAddressRoom, u(user_load32(lenp)), u(room)});
      break;
    }
    case 22: {  // sendmsg with every kind of control message
      int32_t namelen = b[2] & 0x80 ? local_address(c) : 0;
      int32_t n = vector(c, bufs);
      uint32_t ctl = b[5] & 0x40 ? 0 : control(c);
      uint32_t msg[7] = {namelen ? kAddr : 0, uint32_t(namelen), kIov, uint32_t(n), ctl ? kCtl : 0, ctl, 0};
      user_store(kMsg, msg, sizeof msg);
      constexpr int32_t flags[] = {0, 1, 0x80, 0x8, 0x100, 0x81, 0x20000, 0x4};
      usys::call(kSendmsg, {d, u(kMsg), flags[b[1] % 8] | ((b[1] & 0xc0) == 0xc0 ? u(c.word) & ~0x40 : 0)});
      break;
    }
    case 23: {  // recvmsg: the address and control rooms are the caller's
      constexpr uint32_t rooms[] = {0, 1, 12, 16, 20, 24, 64, 106};
      uint32_t nroom = rooms[b[3] % 8], croom = rooms[b[5] % 8];
      int32_t n = vector(c, bufs);
      uint32_t name = bufs.place(nroom), ctl = bufs.place(croom);
      uint32_t msg[7] = {b[2] & 1 ? 0 : name, nroom, kIov, uint32_t(n), b[2] & 2 ? 0 : ctl, croom, 0};
      user_store(kMsg, msg, sizeof msg);
      constexpr int32_t flags[] = {0, 2, 0x80, 1, 0x40 | 0x80, 0x10, 0x20, 0x82};
      int32_t r = usys::call(kRecvmsg, {d, u(kMsg), flags[b[1] % 8]});
      if (r >= 0 && !(b[2] & 2) && user_load32(kMsg + 20) > croom)
        usys::call(kFindingRow, {kControlRoom, u(user_load32(kMsg + 20)), u(croom)});
      if (r >= 0 && !(b[2] & 1) && user_load32(kMsg + 4) > nroom)
        usys::call(kFindingRow, {kAddressRoom, u(user_load32(kMsg + 4)), u(nroom)});
      break;
    }
    case 24: {
      uint32_t len = length(b[1], c.word);
      uint32_t p = pointer(b[2], bufs, len);
      int32_t tolen = b[3] & 1 ? local_address(c) : 0;
      usys::call(kSendto, {d, u(p), u(len), b[4] & 0x83, tolen ? u(kAddr) : 0, tolen});
      break;
    }
    case 25: {
      constexpr uint32_t rooms[] = {0, 2, 16, 106};
      uint32_t room = rooms[b[3] % 4];
      uint32_t len = length(b[1], c.word);
      uint32_t p = pointer(b[2], bufs, len);
      uint32_t from = bufs.place(room), lenp = bufs.place(4);
      user_store32(lenp, room);
      int32_t r = usys::call(kRecvfrom, {d, u(p), u(len), (b[4] & 0x93) | 0x80, u(from), u(lenp)});
      if (r >= 0 && user_load32(lenp) > room) usys::call(kFindingRow, {kAddressRoom, u(user_load32(lenp)), u(room)});
      break;
    }
    case 26: {  // ioctl: the argument's room is what the request encodes
      uint32_t cmd = b[1] < 200 ? kIoctls[b[1] % std::size(kIoctls)] : c.word;
      uint32_t room = (cmd >> 16) & 0x1fff;
      uint32_t arg = bufs.place(room < 4 ? 4 : room);
      constexpr int32_t owners[] = {0, 1, -1, -0x7fffffff - 1, 0x7fffffff, 2};
      user_store32(arg, u(b[2] < 192 ? owners[b[2] % 6] : c.word));
      // A cleared non-blocking mode would let a later read wait for ever.
      if (cmd == 0x8004667e) user_store32(arg, 1);
      usys::call(kIoctl, {d, u(cmd), b[3] & 0x80 ? u(kGuard) : u(arg)});
      break;
    }
    case 27: {  // fcntl, with owners and locks of the input
      int32_t cmd = b[1] % 10;
      int32_t arg;
      if (cmd >= 7) {
        if (cmd == 9) cmd = 8;  // F_SETLKW would wait for the child's own lock
        arg = u(bufs.place(24));
        // start, length, pid, type and whence
        uint32_t lk[6] = {c.word, 0, b[4] & 0x80 ? 0xffffffffu : b[4], 0, 0, (1u + b[5] % 4) | uint32_t(b[6] % 3) << 16};
        user_store(uint32_t(arg), lk, sizeof lk);
      } else {
        constexpr int32_t args[] = {0, 1, -1, -0x7fffffff - 1, 0x7fffffff, 4, 64, 2};
        arg = b[2] < 200 ? args[b[2] % 8] : u(c.word);
        if (cmd == 4) arg |= 4;  // F_SETFL keeps O_NONBLOCK
      }
      usys::call(kFcntl, {d, cmd, arg});
      break;
    }
    case 28: {  // mmap in the play region (or where the kernel likes)
      uint32_t len = length(b[1], c.word);
      uint32_t addr = b[2] & 0x80 ? 0 : kPlay + (b[2] & 0x3f) * 4096u + (b[2] & 0x40 ? 123 : 0);
      constexpr int32_t flags[] = {0x1002, 0x1012, 0x0001, 0x0002, 0x0012, 0x1001, 0x0011, 0x1000};
      int32_t lo, hi;
      offset(c, &lo, &hi);
      int32_t mfd = (flags[b[3] % 8] & 0x1000) ? -1 : d;
      int32_t how = flags[b[3] % 8] | (b[3] & 0x80 ? 0x100 : 0);
      // Address 0 leaves the place to the kernel: fixed there, it would map
      // page 0 and make the null pointers other calls pass valid memory.
      if (addr == 0) how &= ~0x10;
      usys::call(kMmap, {u(addr), u(len), b[4] & 7, how, mfd, 0, lo, hi});
      break;
    }
    case 29:
    case 30:
    case 31:
    case 32: {
      uint32_t len = length(b[1], c.word);
      uint32_t addr = kPlay + (b[2] & 0x3f) * 4096u + (b[2] & 0x40 ? 1 : 0);
      if (op == 29) {
        usys::call(kMunmap, {u(addr), u(len)});
      } else if (op == 30) {
        usys::call(kMprotect, {u(addr), u(len), b[3] & 7});
      } else if (op == 31) {
        usys::call(kMadvise, {u(addr), u(len), b[3] % 8});
      } else {
        uint32_t pages = len > kArenaSize * 4096u ? kArenaSize + 1 : (len + 4095) / 4096;
        usys::call(kMincore, {u(addr), u(len), u(bufs.place(pages))});
      }
      break;
    }
    case 33: {  // kevent: changes of the input, events into a room of their size
      int nchanges = b[1] % 4;
      constexpr int16_t filters[] = {-1, -2, -4, -5, -6, -7, -3, -10};
      for (int i = 0; i < nchanges; i++) {
        uint32_t ev = kChanges + 20 * uint32_t(i);
        uint8_t k = static_cast<uint8_t>(b[2 + i]);
        user_store32(ev, u(k & 0x80 ? c.word : static_cast<uint32_t>(fd(k))));
        uint16_t flags = static_cast<uint16_t>(1 + ((k >> 3) & 0x3e)), filter = static_cast<uint16_t>(filters[k % 8]);
        user_store32(ev + 4, filter | static_cast<uint32_t>(flags) << 16);
        user_store32(ev + 8, k & 0x40 ? 0xffffffff : 0);
        user_store32(ev + 12, k & 0x20 ? c.word : 1);
        user_store32(ev + 16, 0);
      }
      // A wild count has a room of its own: the kernel may fill it.
      int32_t nevents = b[6] & 0x40 ? 0x7fffffff : b[5] % 5;
      uint32_t events = bufs.place(nevents > 4 ? 0xffffffff : 20 * uint32_t(nevents));
      user_store32(kTimeout, 0);
      user_store32(kTimeout + 4, b[6] & 1 ? 1000000 : 0);
      usys::call(kKevent, {d, u(kChanges), b[6] & 0x80 ? -1 : nchanges, u(events), nevents,
                           u(kTimeout)});
      break;
    }
    case 34: {  // poll: the revents are written back into the caller's array
      uint32_t n = b[1] & 0x80 ? c.word : b[1] % 9;
      uint32_t fds = bufs.place(n <= 64 ? 8 * n : 0xffffffff);
      for (uint32_t i = 0; i < n && i < 8; i++) {
        user_store32(fds + 8 * i, u(fd(static_cast<uint8_t>(b[2] + i))));
        user_store32(fds + 8 * i + 4, b[3] | (b[4] & 0x7) << 8);
      }
      usys::call(kPoll, {u(fds), u(n), b[5] & 1});
      break;
    }
    case 35: {  // select: sets of exactly the bits the count covers
      int32_t nd = b[1] & 0x80 ? u(c.word) : b[1] % 70;
      uint32_t room = nd < 0 || nd > 1024 ? 4 : ((u(nd) + 31) / 32) * 4;
      uint32_t sets[3];
      for (int i = 0; i < 3; i++) {
        sets[i] = b[2] & (1 << i) ? 0 : bufs.place(room);
        if (sets[i] != 0)
          for (uint32_t w = 0; w < room; w += 4) user_store32(sets[i] + w, c.word >> i);
      }
      user_store32(kTimeout, 0);
      user_store32(kTimeout + 4, b[3] & 1 ? 1000 : 0);
      usys::call(kSelect, {nd, u(sets[0]), u(sets[1]), u(sets[2]), u(kTimeout)});
      break;
    }
    case 36: {
      uint32_t len = length(b[1], c.word);
      uint32_t p = pointer(b[2], bufs, len), basep = bufs.place(4);
      usys::call(kGetdirentries, {d, u(p), u(len), b[3] & 0x80 ? 0 : u(basep)});
      break;
    }
    case 37:
    case 38: {
      uint32_t sb = pointer(b[2], bufs, 96);
      usys::call(op == 37 ? kStat : kLstat, {u(path(b[1], kPath1)), u(sb)});
      break;
    }
    case 39: usys::call(kFstat, {d, u(pointer(b[2], bufs, 96))}); break;
    case 40: {  // sysctl: names of the input, a room of its length, user writes
      // kern.ostype, kern.proc.all, kern.proc.pid, hw.physmem,
      // sysctl.name2oid, sysctl.next, kern.maxproc, net.route
      constexpr int32_t names[][3] = {{1, 1, 0}, {1, 14, 0}, {1, 14, 1}, {6, 5, 0}, {0, 3, 0}, {0, 2, 0}, {1, 6, 0}, {4, 17, 0}};
      constexpr int32_t lens[] = {2, 3, 4, 2, 2, 2, 2, 2};
      int32_t namelen = (b[1] & 0xc0) == 0xc0 ? u(c.word) : b[1] & 0x80 ? 1 + b[1] % 6 : lens[b[2] % 8];
      for (int i = 0; i < 6; i++)
        user_store32(kMib + 4 * uint32_t(i), u(i < 3 ? names[b[2] % 8][i] : b[3 + (i % 3)]));
      if ((b[2] & 0xc0) == 0xc0) user_store32(kMib + 4, c.word);
      uint32_t room = length(b[4], c.word) & 0x3fff;
      uint32_t old = bufs.place(room), lenp = bufs.place(4);
      user_store32(lenp, room);
      // Mostly reads; some writes of the input's bytes or of wild lengths.
      uint32_t newlen = (b[5] & 0xc0) == 0xc0 ? length(b[5], c.word) : (b[5] & 0x30) == 0x30 ? b[5] & 0xf : 0;
      user_store(kNewValue, b, 7);
      usys::call(kSysctl, {u(kMib), namelen, b[6] & 1 ? 0 : u(old), b[6] & 2 ? 0 : u(lenp),
                           newlen ? u(kNewValue) : 0, u(newlen)});
      break;
    }
    case 41:
    case 42: {  // socket options of the input
      int32_t level = b[1] & 0x80 ? 0 : 0xffff;
      int32_t name = b[2] < 240 ? kOptions[b[2] % std::size(kOptions)] : u(c.word);
      constexpr uint32_t rooms[] = {0, 1, 4, 8, 16, 256, 0xffffffff, 3};
      uint32_t room = rooms[b[3] % 8];
      uint32_t val = bufs.place(room > 4096 ? 0xffffffff : room);
      if (op == 41) {
        if (room <= 256)
          for (uint32_t i = 0; i + 4 <= room; i += 4) user_store32(val + i, c.word + i);
        usys::call(kSetsockopt, {d, level, name, u(val), u(room)});
      } else {
        uint32_t lenp = bufs.place(4);
        user_store32(lenp, room);
        int32_t r = usys::call(kGetsockopt, {d, level, name, u(val), u(lenp)});
        if (r == 0 && room <= 4096 && user_load32(lenp) > room)
          usys::call(kFindingRow, {kAddressRoom, u(user_load32(lenp)), u(room)});
      }
      break;
    }
    case 43: usys::call(kShutdown, {d, b[1] % 4}); break;
    case 44: {
      int32_t lo, hi;
      offset(c, &lo, &hi);
      switch (b[1] % 4) {
        case 0: usys::call(kFtruncate, {d, 0, lo, hi}); break;
        case 1: usys::call(kFsync, {d}); break;
        case 2: usys::call(kFstatfs, {d, u(pointer(b[2], bufs, 472))}); break;
        default: usys::call(kFlock, {d, (b[2] & 0xb) | 4}); break;  // LOCK_NB: the child's own locks
      }
      break;
    }
    case 45: usys::call(kMkdir, {u(path(b[0], kPath1)), b[1] | (b[2] & 1) << 8}); break;
    case 46: usys::call(kUnlink, {u(path(b[0], kPath1))}); break;
    default:
      if (b[1] & 1)
        usys::call(kRename, {u(path(b[0], kPath1)), u(path(b[2], kPath2))});
      else
        usys::call(kSymlink, {u(path(b[0], kPath1)), u(path(b[2], kPath2))});
      break;
  }
  bufs.check();
}

int32_t map_fixed(uint32_t at, uint32_t len, int32_t prot) {
  return usys::call(kMmap, {u(at), u(len), prot, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
}

void open_fixture(int32_t want, int32_t got) {
  if (got != want) usys::call(kFindingRow, {kFixture, want, got});
}

// The child: uid 1001 with its twelve descriptors, then the input's calls.
void run_child(uint32_t n) {
  user_store32(kAction, 1);  // SIG_IGN: writes to closed pipes and full files fail instead
  for (uint32_t i = 4; i < 24; i += 4) user_store32(kAction + i, 0);
  usys::call(kSigaction, {13, u(kAction), 0});
  usys::call(kSigaction, {25, u(kAction), 0});
  user_store32(kPath1, kUser);
  if (usys::call(kSetgroups, {1, u(kPath1)}) != 0 || usys::call(kSetgid, {u(kUser)}) != 0 ||
      usys::call(kSetuid, {u(kUser)}) != 0)
    usys::call(kFindingRow, {kIdentity, 0, 0});

  uint32_t sv = kArena;
  open_fixture(0, usys::call(kSocketpair, {1, 1, 0, u(sv)}));  // 0, 1: a local stream pair
  open_fixture(0, usys::call(kSocketpair, {1, 2, 0, u(sv)}));  // 2, 3: a local datagram pair
  int32_t edx = 0;
  open_fixture(4, usys::call(kPipe, {}, &edx));                // 4, 5: a pipe
  open_fixture(6, usys::call(kKqueue, {}));                    // 6: an event queue
  const char *files[] = {"/etc/public", "/mnt/own", "/dir", "/etc/public-link"};
  const int32_t modes[] = {0, 2, 0, 0};
  for (int i = 0; i < 4; i++) {  // 7..10: root's file, the user's, a directory, a link
    store_string(kPath1, files[i]);
    open_fixture(7 + i, usys::call(kOpen, {u(kPath1), modes[i], 0}));
  }
  open_fixture(11, usys::call(kSocket, {1, 2, 0}));  // 11: a local datagram socket
  for (int32_t i = 0; i < 12; i++) nonblocking(i);
  map_fixed(kPlay, 16 * 4096, 3);  // where the input's unmaps and protections act
  // Every other page of it resident, so that page queries (mincore) find
  // both kinds.
  for (uint32_t page = 0; page < 16; page += 2) user_store32(kPlay + page * 4096, u(page));

  uint8_t in[kMaxCalls * kCallBytes];
  if (n > sizeof in) n = sizeof in;
  user_load(kInput, in, n);
  // The input is the fuzzer's own bytes (which learn the text the scan
  // looks for): its copy in user memory goes before the calls.
  uint8_t zero[kInputMax] = {};
  user_store(kInput, zero, sizeof zero);
  for (uint32_t at = 0; at + kCallBytes <= n; at += kCallBytes) {
    call c;
    c.op = in[at];
    for (int i = 0; i < 7; i++) c.b[i] = in[at + 1 + i];
    c.word = c.b[3] | uint32_t(c.b[4]) << 8 | uint32_t(c.b[5]) << 16 | uint32_t(c.b[6]) << 24;
    make_call(c);
  }
  usys::call(kScanRow, {});
  usys::exit(0);
}

// nmount with name and value pairs.
int32_t mount_pairs(const char *const *pairs, int count) {
  uint32_t at = kWords + 0x100;
  for (int i = 0; i < count; i++) {
    uint32_t len = 0;
    while (pairs[i][len] != '\0') len++;
    store_string(at, pairs[i]);
    user_store32(kWords + 8 * uint32_t(i), at);
    user_store32(kWords + 8 * uint32_t(i) + 4, len + 1);
    at += len + 1;
  }
  return usys::call(kNmount, {u(kWords), count, 0});
}

// Whether the file at path holds text, with the mode and owner given; the
// text read is wiped from init's memory before its next child is made.
bool holds(const char *p, const char *text, uint32_t mode) {
  store_string(kPath1, p);
  uint32_t sb = kArena;
  if (usys::call(kStat, {u(kPath1), u(sb)}) != 0) return false;
  uint8_t st[16];
  user_load(sb, st, sizeof st);
  uint32_t m = st[8] | uint32_t(st[9]) << 8, uid = st[12] | uint32_t(st[13]) << 8;
  if ((m & 07777) != mode || uid != 0) return false;
  int32_t f = usys::call(kOpen, {u(kPath1), 0, 0});
  if (f < 0) return false;
  int32_t n = usys::call(kRead, {f, u(kArena), 256});
  usys::call(kClose, {f});
  bool same = n >= 0;
  uint32_t len = 0;
  while (text[len] != '\0') len++;
  if (u(len) != n) same = false;
  for (uint32_t i = 0; same && i < len; i++) {
    char ch;
    user_load(kArena + i, &ch, 1);
    same = ch == text[i];
  }
  uint8_t zero[256] = {};
  user_store(kArena, zero, sizeof zero);
  return same;
}

// What a child left on the user's volume goes; the user's file is made
// again with its text.
void clean_up() {
  const char *tops[] = {"/mnt/own", "/mnt/new", "/mnt/sub", "/mnt/sock"};
  for (const char *t : tops) {
    char inner[32];
    uint32_t n = 0;
    for (; t[n] != '\0'; n++) inner[n] = t[n];
    inner[n] = '/', inner[n + 1] = 'f', inner[n + 2] = '\0';
    for (const char *p : {static_cast<const char *>(inner), t}) {
      store_string(kPath1, p);
      if (usys::call(kUnlink, {u(kPath1)}) != 0) usys::call(kRmdir, {u(kPath1)});
    }
  }
  store_string(kPath1, "/mnt/own");
  int32_t f = usys::call(kOpen, {u(kPath1), 0x602, 0644});  // O_RDWR | O_CREAT | O_TRUNC
  if (f < 0) usys::call(kFindingRow, {kCleanup, f, 0});
  store_string(kPath2, kOwnText);
  usys::call(kWrite, {f, u(kPath2), u(sizeof kOwnText - 1)});
  usys::call(kClose, {f});
}

void fuzz_init_main() {
  if (map_fixed(kArena, kArenaSize, 3) < 0 || map_fixed(kGuard, 4096, 0) < 0 || map_fixed(kScratch, kScratchSize, 3) < 0 ||
      map_fixed(kInput, kInputMax, 3) < 0)
    usys::exit(1);
  // A name longer than any path.
  for (uint32_t i = 0; i < 1100; i += 4) user_store32(kLongPath + i, 0x2f414141);
  user_store32(kLongPath + 1100, 0);
  const char *pairs[] = {"fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1",
                         "uid",    "1001",    "gid",    "1001", "mask", "493",      "dirmask", "493"};
  if (mount_pairs(pairs, 14) != 0) usys::exit(2);
  clean_up();
  usys::call(kCheckRow, {});
  for (;;) {
    int32_t n = usys::call(kNextRow, {u(kInput), u(kInputMax)});
    int32_t pid = usys::fork();
    if (pid == 0) run_child(u(n));
    user_store32(kScratch, 0);
    usys::call(kWait4, {pid, u(kScratch), 0, 0});
    clean_up();
    if (!holds("/etc/public", kPublic, 0644) || !holds("/etc/secret", kSecret, 0600))
      usys::call(kFindingRow, {kRootChanged, 0, 0});
    usys::call(kCheckRow, {});
  }
}

void install(void *) {
  hosted_program_register("syscallfuzz", fuzz_init_main);
  sysent[kNextRow] = {2 | SYF_MPSAFE, next_row, 0};
  sysent[kCheckRow] = {0 | SYF_MPSAFE, check_row, 0};
  sysent[kScanRow] = {0 | SYF_MPSAFE, scan_row, 0};
  sysent[kFindingRow] = {3 | SYF_MPSAFE, finding_row, 0};
}
SYSINIT(syscall_fuzz_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the host side: one boot for every input ----

std::string sh_quote(const std::string &s) { return "'" + s + "'"; }

std::string image_dir;  // where the images are, once they are made

// The root image and the user's volume, in a directory of /tmp; false when
// xorriso or mkfs.fat is missing.
bool make_images(std::string *root, std::string *fat) {
  char tmpl[] = "/tmp/syscall_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  const std::string d = tmpl, t = d + "/t";
  image_dir = d;
  auto put = [](const std::string &p, const char *text) {
    FILE *f = fopen(p.c_str(), "wb");
    if (f == nullptr) return false;
    fputs(text, f);
    return fclose(f) == 0;
  };
  std::string cmd = "mkdir -p " + t + "/dev " + t + "/sbin " + t + "/etc " + t + "/dir " + t + "/mnt";
  if (std::system(cmd.c_str()) != 0) return false;
  if (!put(t + "/sbin/init", "#hosted syscallfuzz\n") || !put(t + "/etc/public", kPublic) ||
      !put(t + "/etc/secret", kSecret) || !put(t + "/dir/entry", "in the directory\n"))
    return false;
  cmd = "cd " + t + " && chmod 755 sbin/init && chmod 644 etc/public && chmod 600 etc/secret && ln -s public " +
        "etc/public-link && ln -s secret etc/secret-link && xorriso -as mkisofs -quiet -R -uid 0 -gid 0 -o " +
        sh_quote(d + "/root.iso") + " . >/dev/null 2>&1 && mkfs.fat -C " + sh_quote(d + "/user.fat") +
        " 1024 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  *root = d + "/root.iso", *fat = d + "/user.fat";
  return true;
}

// Runs one input: the first boots the kernel, every later one wakes init
// where it waits for it.
void run(const uint8_t *data, size_t size) {
  fuzzboot::target_name = "syscall_fuzz";
  fuzzboot::run_input(data, size, [](board_config &cfg) {
    std::string root, fat;
    if (!make_images(&root, &fat)) {
      fprintf(stderr, "syscall_fuzz: xorriso or mkfs.fat is missing (scripts/setup installs them)\n");
      return false;
    }
    cfg.memsize = 64u << 20;
    cfg.settings.push_back({"clock", "virtual"});
    cfg.root_image = root;
    cfg.modules.push_back({"md_image", root});
    cfg.modules.push_back({"md_image", fat});
    cfg.env = {"vfs.root.mountfrom=cd9660:/dev/md0", "init_path=/sbin/init"};
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
// Mutations keep whole call records: a byte of a record replaced, a bit
// flipped, a record repeated or dropped.
fuzz::Input mutate_calls(const fuzz::Input &s, uint32_t &x) {
  fuzz::Input m = s;
  uint32_t edits = 1 + fuzz::next(x) % 3;
  for (uint32_t e = 0; e < edits && !m.empty(); e++) {
    size_t at = fuzz::next(x) % m.size();
    size_t rec = at - at % kCallBytes;
    switch (fuzz::next(x) % 4) {
      case 0: m[at] = static_cast<uint8_t>(fuzz::next(x)); break;
      case 1: m[at] ^= static_cast<uint8_t>(1u << (fuzz::next(x) % 8)); break;
      case 2:
        if (m.size() + kCallBytes <= kMaxCalls * kCallBytes && rec + kCallBytes <= m.size())
          m.insert(m.begin() + long(rec), m.begin() + long(rec), m.begin() + long(rec + kCallBytes));
        break;
      default:
        if (rec + kCallBytes <= m.size() && m.size() > kCallBytes)
          m.erase(m.begin() + long(rec), m.begin() + long(rec + kCallBytes));
    }
  }
  return m;
}

int main(int argc, char **argv) {
  // syscall_fuzz [mutations per seed] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20);
  std::vector<fuzz::Input> all;
  if (argc > 2) fuzz::read_corpus(argv[2], all, false);
  all.push_back({});
  uint32_t x = fuzz::kSeed;
  size_t runs = 0;
  fuzz::replay(all, rounds, x, [&runs](const uint8_t *d, size_t n) { run(d, n), runs++; }, mutate_calls);
  printf("syscall_fuzz: %zu inputs, no finding\n", runs);
  if (image_dir.rfind("/tmp/syscall_fuzz.", 0) == 0) (void)std::system(("rm -rf " + image_dir).c_str());
  return 0;
}
#endif
