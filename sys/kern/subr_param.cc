// Boot-time sizing parameters. Each starts from its default and may be
// overridden by a kernel-environment key, in this order; the three steps run
// as the machine start-up learns the clock, the memory and the kernel map.

#include "sys/bootparam.h"

#include "sys/kenv.h"
#include "sys/kernel.h"

namespace {
constexpr int kHz = 1000;
constexpr int kMaxUsers = 8;
constexpr int kMaxFiles = 1500;
constexpr int kMinMaxUsers = 32, kMaxMaxUsers = 384;
constexpr long kPagesPerUser = 512;     // pages of memory per user when sizing
constexpr long kPagesPerProc = 12;      // fewest pages a process may count on
constexpr int kMinPipeKva = 0x80000;
}  // namespace

int hz;
int tick;
int maxswzone;
int maxbcache;
u_long maxtsiz;
u_long dfldsiz;
u_long maxdsiz;
u_long dflssiz;
u_long maxssiz;
u_long sgrowsiz;
int maxusers;
int maxproc;
int maxprocperuid;
int maxfiles;
int maxfilesperproc;
int nbuf;
int ncallout;
int lockable_mem_ratio;
int maxpipekva;

// Clock rate and segment sizes: before the descriptor tables exist.
extern "C" void init_param1(void) {
  hz = kHz;
  getenv_int("kern.hz", &hz);
  // A rate of zero or below would leave no tick length at all.
  if (hz <= 0) hz = kHz;
  tick = 1000000 / hz;
  maxswzone = 0x2000000;
  getenv_int("kern.maxswzone", &maxswzone);
  maxbcache = 0x4600000;
  getenv_int("kern.maxbcache", &maxbcache);
  maxtsiz = 0x8000000;
  getenv_ulong("kern.maxtsiz", &maxtsiz);
  dfldsiz = 0x8000000;
  getenv_ulong("kern.dfldsiz", &dfldsiz);
  maxdsiz = 0x40000000;
  getenv_ulong("kern.maxdsiz", &maxdsiz);
  dflssiz = 0x800000;
  getenv_ulong("kern.dflssiz", &dflssiz);
  maxssiz = 0x4000000;
  getenv_ulong("kern.maxssiz", &maxssiz);
  sgrowsiz = 0x20000;
  getenv_ulong("kern.sgrowsiz", &sgrowsiz);
}

// Limits that scale with physical memory, once it is sized.
extern "C" void init_param2(long physpages) {
  maxusers = kMaxUsers;
  getenv_int("kern.maxusers", &maxusers);
  if (maxusers == 0) {
    long users = physpages / kPagesPerUser;
    if (users < kMinMaxUsers) users = kMinMaxUsers;
    if (users > kMaxMaxUsers) users = kMaxMaxUsers;
    maxusers = static_cast<int>(users);
  }
  maxproc = 20 + 16 * maxusers;
  getenv_int("kern.maxproc", &maxproc);
  if (maxproc > physpages / kPagesPerProc) maxproc = static_cast<int>(physpages / kPagesPerProc);
  maxfiles = kMaxFiles;
  getenv_int("kern.maxfiles", &maxfiles);
  maxprocperuid = (maxproc * 9) / 10;
  maxfilesperproc = maxfiles;
  nbuf = 0;
  getenv_int("kern.nbuf", &nbuf);
  ncallout = 16 + maxproc + maxfiles;
  getenv_int("kern.ncallout", &ncallout);
  lockable_mem_ratio = 1;
}

// Pipe buffer space, once the size of the kernel map is known.
extern "C" void init_param3(long kmempages) {
  long kva = (kmempages / 20) * 4096;
  maxpipekva = kva < kMinPipeKva ? kMinPipeKva : static_cast<int>(kva);
  getenv_int("kern.ipc.maxpipekva", &maxpipekva);
}
