// "sockcheck", a hosted program that checks local sockets from user space:
// started as init, it sends bytes both ways over a stream pair and a
// datagram over a datagram pair; a child it forks opens a file of the root
// image and passes the descriptor over the stream pair, and the parent reads
// the file through the descriptor it receives; then it reads the stream
// control-block list and finds its pair in it, each block naming the other
// as its peer; last, it writes and reads back through the FIFO /fifo of the
// root image. It halts the machine when every step succeeds, and otherwise
// exits with the code of the step that failed (the kernel then panics,
// naming the code).

#include "imgact_hosted.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kClose = 6, kRecvmsg = 27, kSendmsg = 28, kSocketpair = 135, kSysctl = 202;
constexpr int32_t kLocal = 1, kStream = 1, kDgram = 2, kHalt = 0x8;
constexpr int32_t kSolSocket = 0xffff, kRights = 1;
constexpr int kPairFailed = 31, kStreamData = 32, kDgramData = 33, kForkFailed = 34, kPassFailed = 35,
              kChildFailed = 36, kRecvFailed = 37, kPassedFileRead = 38, kOidFailed = 39, kListFailed = 40,
              kListBad = 41, kPairNotListed = 42, kRebootFailed = 43, kFifoOpen = 44, kFifoData = 45;

// Scratch user memory below the stack, and the stack pointer the calls use.
struct scratch {
  uint32_t base;
  uint32_t at(uint32_t off) const { return base + off; }
};

constexpr uint32_t kScratch = 8192;
// Offsets in the scratch area.
constexpr uint32_t kPair = 0, kMsg = 16, kIov = 48, kCmsg = 64, kData = 128, kName = 256, kOid = 320, kLen = 380,
                   kList = 1024;

bool same_bytes(uint32_t a, uint32_t b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    uint8_t x, y;
    user_load(a + i, &x, 1);
    user_load(b + i, &y, 1);
    if (x != y) return false;
  }
  return true;
}

void put_bytes(uint32_t at, const char *s, uint32_t n) { user_store(at, s, n); }

int32_t pair_of(const scratch &s, int32_t type, int32_t fds[2]) {
  int32_t r = usys::call(kSocketpair, {kLocal, type, 0, static_cast<int32_t>(s.at(kPair))});
  fds[0] = static_cast<int32_t>(user_load32(s.at(kPair)));
  fds[1] = static_cast<int32_t>(user_load32(s.at(kPair + 4)));
  return r;
}

// A message of n data bytes at kData, with the control bytes at kCmsg.
void put_msg(const scratch &s, uint32_t n, uint32_t controllen) {
  user_store32(s.at(kIov), s.at(kData));
  user_store32(s.at(kIov + 4), n);
  const uint32_t msg[7] = {0, 0, s.at(kIov), 1, controllen != 0 ? s.at(kCmsg) : 0, controllen, 0};
  user_store(s.at(kMsg), msg, sizeof msg);
}

void check_data(const scratch &s) {
  int32_t fds[2];
  if (pair_of(s, kStream, fds) != 0) usys::exit(kPairFailed);
  for (int from = 0; from < 2; from++) {
    put_bytes(s.at(kData), "over a local stream", 19);
    if (usys::call(usys::kWrite, {fds[from], static_cast<int32_t>(s.at(kData)), 19}) != 19) usys::exit(kStreamData);
    if (usys::call(kRead, {fds[1 - from], static_cast<int32_t>(s.at(kData + 32)), 64}) != 19 ||
        !same_bytes(s.at(kData), s.at(kData + 32), 19))
      usys::exit(kStreamData);
  }
  usys::call(kClose, {fds[0]});
  usys::call(kClose, {fds[1]});

  if (pair_of(s, kDgram, fds) != 0) usys::exit(kPairFailed);
  put_bytes(s.at(kData), "a datagram", 10);
  if (usys::call(usys::kWrite, {fds[0], static_cast<int32_t>(s.at(kData)), 10}) != 10 ||
      usys::call(kRead, {fds[1], static_cast<int32_t>(s.at(kData + 32)), 64}) != 10 ||
      !same_bytes(s.at(kData), s.at(kData + 32), 10))
    usys::exit(kDgramData);
  usys::call(kClose, {fds[0]});
  usys::call(kClose, {fds[1]});
}

// A child opens /sbin/init and sends the descriptor; the parent reads the
// file through the one it receives. The stream pair stays open.
void check_passing(const scratch &s, int32_t fds[2]) {
  if (pair_of(s, kStream, fds) != 0) usys::exit(kPairFailed);
  int32_t pid = usys::fork();
  if (pid < 0) usys::exit(kForkFailed);
  if (pid == 0) {
    uint32_t path = s.at(kName);
    user_store(path, "/sbin/init", 11);
    int32_t fd = usys::call(usys::kOpen, {static_cast<int32_t>(path), 0, 0});
    if (fd < 0) usys::exit(kPassFailed);
    const uint32_t cm[4] = {16, kSolSocket, kRights, static_cast<uint32_t>(fd)};
    user_store(s.at(kCmsg), cm, sizeof cm);
    put_bytes(s.at(kData), "f", 1);
    put_msg(s, 1, 16);
    if (usys::call(kSendmsg, {fds[0], static_cast<int32_t>(s.at(kMsg)), 0}) != 1) usys::exit(kPassFailed);
    usys::exit(0);
  }
  uint32_t status = s.at(kLen);
  if (usys::call(usys::kWait4, {pid, static_cast<int32_t>(status), 0, 0}) != pid || user_load32(status) != 0)
    usys::exit(kChildFailed);
  put_msg(s, 16, 64);
  if (usys::call(kRecvmsg, {fds[1], static_cast<int32_t>(s.at(kMsg)), 0}) != 1) usys::exit(kRecvFailed);
  if (user_load32(s.at(kMsg + 20)) != 16 || user_load32(s.at(kCmsg + 8)) != kRights) usys::exit(kRecvFailed);
  int32_t got = static_cast<int32_t>(user_load32(s.at(kCmsg + 12)));
  int32_t n = usys::call(kRead, {got, static_cast<int32_t>(s.at(kData)), 64});
  put_bytes(s.at(kData + 64), "#hosted sockcheck", 17);
  if (n < 17 || !same_bytes(s.at(kData), s.at(kData + 64), 17)) usys::exit(kPassedFileRead);
  usys::call(kClose, {got});
}

// The stream control-block list holds the open pair, each block naming the
// other as its peer.
void check_list(const scratch &s, const int32_t fds[2]) {
  // The name's number path, through the name-to-number node {0, 3}.
  const char name[] = "net.local.stream.pcblist";
  user_store(s.at(kName), name, sizeof name - 1);
  const int32_t meta[2] = {0, 3};
  user_store(s.at(kOid + 48), meta, sizeof meta);
  user_store32(s.at(kLen), 48);
  if (usys::call(kSysctl, {static_cast<int32_t>(s.at(kOid + 48)), 2, static_cast<int32_t>(s.at(kOid)),
                           static_cast<int32_t>(s.at(kLen)), static_cast<int32_t>(s.at(kName)),
                           static_cast<int32_t>(sizeof name - 1)}) != 0)
    usys::exit(kOidFailed);
  const int32_t oidlen = static_cast<int32_t>(user_load32(s.at(kLen)) / 4);
  user_store32(s.at(kLen), kScratch - kList);
  if (usys::call(kSysctl, {static_cast<int32_t>(s.at(kOid)), oidlen, static_cast<int32_t>(s.at(kList)),
                           static_cast<int32_t>(s.at(kLen)), 0, 0}) != 0)
    usys::exit(kListFailed);
  const uint32_t len = user_load32(s.at(kLen));
  const uint32_t list = s.at(kList);
  if (len < 48 || user_load32(list) != 24 || (len - 48) % 776 != 0) usys::exit(kListBad);
  const uint32_t n = (len - 48) / 776;
  if (user_load32(list + 4) < n || user_load32(list + len - 24) != 24) usys::exit(kListBad);
  // Record: length, block handle, the block (socket at 8, peer at 20), the
  // names, the socket record (its length, then at 8 its type).
  uint32_t handles[2] = {0, 0}, peers[2] = {0, 0};
  int found = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t rec = list + 24 + 776 * i;
    if (user_load32(rec) != 776 || user_load32(rec + 660) != 108) usys::exit(kListBad);
    int16_t type;
    user_load(rec + 660 + 8, &type, 2);
    if (type != kStream) usys::exit(kListBad);
    if (found < 2) {
      handles[found] = user_load32(rec + 4);
      peers[found] = user_load32(rec + 8 + 20);
      found++;
    }
  }
  (void)fds;
  if (found != 2 || peers[0] != handles[1] || peers[1] != handles[0]) usys::exit(kPairNotListed);
}

// The FIFO /fifo of the root image, opened for reading and writing (which
// never waits): bytes written come back out.
void check_fifo(const scratch &s) {
  uint32_t path = s.at(kName);
  user_store(path, "/fifo", 6);
  int32_t fd = usys::call(usys::kOpen, {static_cast<int32_t>(path), usys::kOpenReadWrite, 0});
  if (fd < 0) usys::exit(kFifoOpen);
  put_bytes(s.at(kData), "through a fifo", 14);
  if (usys::call(usys::kWrite, {fd, static_cast<int32_t>(s.at(kData)), 14}) != 14 ||
      usys::call(kRead, {fd, static_cast<int32_t>(s.at(kData + 32)), 64}) != 14 ||
      !same_bytes(s.at(kData), s.at(kData + 32), 14))
    usys::exit(kFifoData);
  usys::call(kClose, {fd});
}

void sockcheck_main() {
  uint32_t sp = user_esp() - 64;
  sp -= kScratch;
  scratch s{sp};
  user_set_esp(sp - 64);
  check_data(s);
  int32_t fds[2];
  check_passing(s, fds);
  check_list(s, fds);
  check_fifo(s);
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_sockcheck(void *) { hosted_program_register("sockcheck", sockcheck_main); }
SYSINIT(hosted_sockcheck, SI_SUB_EXEC, SI_ORDER_ANY, register_sockcheck, nullptr);

}  // namespace
