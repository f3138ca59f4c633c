// Fuzz target for system-control requests over the whole registered tree.
//
// Input: byte 0 picks the caller and the form (bit 0 root, bit 1 a new
// value, bit 2 an old buffer, bit 3 a name as text for name2oid, bit 4
// raw name numbers instead of small ones); byte 1 the name length (0-26,
// past the 24 components a name may have); then the name's components (a
// byte each, or 4 bytes each when raw), 2 bytes of old-buffer length, and
// the rest is the new value (or the name text). The name, the old buffer
// and the new value are heap blocks of exactly their size, so a read or
// write past any of them is caught. A write to a node whose job is to stop,
// dump or retime the machine is not sent.
//
// Every request must end with 0 or an errno, the length returned for the
// old buffer may not exceed its size, and an ordinary user's write is taken
// only by a node that anybody may write.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the seeds (every node of the tree read as root and as a
// user and written by a user, the meta-nodes with no name after them, the
// committed corpus) and seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_replay.h"

#include "board.h"
#include "net/nh_index.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

namespace {

struct ucred root_cred{0}, user_cred{1001};
struct thread root{&root_cred, {0, 0}, 0}, someone{&user_cred, {0, 0}, 0};

const uint8_t *cur_data;
size_t cur_size;
uint32_t answered;  // requests that returned 0

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "sysctl_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

// Nodes whose writes act on the machine rather than on a value.
constexpr const char *kNoWrite[] = {
    "debug.kdb.enter", "debug.kdb.current", "kern.live_dump_state", "kern.live_core_dump", "vfs.ctl",
    "kern.timecounter.hardware", "machdep.i8254_freq", "machdep.tsc_freq", "kern.console", "hw.re.issu_state",
    "vm.vtop", "vm.kushmem", "vm.kuackmem", "kern.securelevel", "kern.msgbuf_clear",
    "debug.induce_watchdog_timeout",
};

// Subtrees whose handlers need subsystems this process does not start
// (processes, file systems, the virtual-memory system's running state).
std::vector<std::string> no_read = {
    "kern.proc", "kern.file", "kern.stackprot", "kern.usrstack", "kern.ps_strings", "kern.randompid",
    "kern.function_list", "kern.malloc_stats", "kern.malloc", "kern.ipc.msqids", "kern.ipc.sema", "kern.disks",
    "kern.geom", "vm.vmtotal", "vm.zone_stats", "vfs.worklist_len", "debug.hashstat.nchash",
    "debug.hashstat.rawnchash", "kern.ktrace",
    "net.local.stream.pcblist", "net.local.dgram.pcblist",  // the local domain's start-up makes their lock
    // The internet domain's start-up makes the UDP, raw IP and TCP registries' locks.
    "net.inet.udp.pcblist", "net.inet.udp.getcred", "net.inet.raw.pcblist", "net.inet.tcp.pcblist",
    "net.inet.tcp.getcred", "net.inet.tcp.drop", "net.inet6.tcp6.getcred",
};

void setup() {
  static bool done;
  if (done) return;
  done = true;
  // The clock chips for the nodes that write the real-time clock.
  board_config cfg;
  cfg.memsize = 16u << 20;
  board_load(cfg);
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  // The next-hop index space, which the next-hop debugging nodes search.
  nhid_init(nhid_reserved_size(10), 192);
  nhid_set_maxidx(NHID_PUBLIC_MAX);
  // The clock rate, as the clock's start sets it: the nodes kept in ticks
  // and shown in milliseconds divide by it.
  if (hz == 0) hz = 100;
  sysctl_register_all(nullptr);
}

// The node's dotted name through the name meta-node, or "".
std::string name_of(const int *name, u_int namelen) {
  std::vector<int> q = {0, 1};
  q.insert(q.end(), name, name + namelen);
  char buf[512];
  size_t len = sizeof buf, got = 0;
  if (kernel_sysctl(&root, q.data(), static_cast<u_int>(q.size()), buf, &len, nullptr, 0, &got, 0) != 0 || got == 0)
    return "";
  return std::string(buf, strnlen(buf, got));
}

bool allowed(const int *name, u_int namelen, bool write) {
  std::string n = name_of(name, namelen);
  for (const std::string &r : no_read)
    if (n.compare(0, r.size(), r) == 0 && (n.size() == r.size() || n[r.size()] == '.')) return false;
  if (!write) return true;
  for (const char *w : kNoWrite)
    if (n == w) return false;
  return true;
}

// Whether the node a name reaches says that anybody may write it (its
// kind through the format meta-node, asked as root).
bool user_writable(const int *name, u_int namelen) {
  std::vector<int> q = {0, 4};
  q.insert(q.end(), name, name + namelen);
  uint8_t buf[256];
  size_t len = sizeof buf, got = 0;
  if (kernel_sysctl(&root, q.data(), static_cast<u_int>(q.size()), buf, &len, nullptr, 0, &got, 0) != 0 ||
      got < sizeof(uint32_t))
    return false;
  uint32_t kind;
  memcpy(&kind, buf, sizeof kind);
  return (kind & CTLFLAG_WR) != 0 && (kind & CTLFLAG_ANYBODY) != 0;
}

void request(struct thread *td, const int *name_in, u_int namelen, size_t oldlen, bool with_old, const uint8_t *nv,
             size_t nlen, bool with_new) {
  std::unique_ptr<int[]> name(new int[namelen > 0 ? namelen : 1]);
  if (namelen > 0) memcpy(name.get(), name_in, namelen * sizeof(int));
  std::unique_ptr<uint8_t[]> old(with_old ? new uint8_t[oldlen > 0 ? oldlen : 1] : nullptr);
  std::unique_ptr<uint8_t[]> newv(with_new ? new uint8_t[nlen > 0 ? nlen : 1] : nullptr);
  if (with_new && nlen > 0) memcpy(newv.get(), nv, nlen);
  if (!allowed(name.get(), namelen, with_new)) return;
  // SYSCTL_FUZZ_TRACE=1 names each request on the way in (for triage).
  static const bool trace = getenv("SYSCTL_FUZZ_TRACE") != nullptr;
  if (trace) fprintf(stderr, "%s %s\n", with_new ? "write" : "read", name_of(name.get(), namelen).c_str());
  size_t len = oldlen, got = 0;
  int error = kernel_sysctl(td, name.get(), namelen, old.get(), with_old ? &len : nullptr, newv.get(),
                            with_new ? nlen : 0, &got, 0);
  if (error < 0 || error > ELAST) die("result is not an errno");
  if (error == 0) answered++;
  if (with_old && error == 0 && got > oldlen) die("more old bytes reported than the buffer holds");
  if (with_new && error == 0 && td == &someone && !user_writable(name.get(), namelen))
    die("an ordinary user's write was taken by a node only the superuser may write");
}

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  setup();
  if (n < 2) return;
  uint8_t form = d[0];
  struct thread *td = (form & 1) ? &root : &someone;
  bool with_new = form & 2, with_old = form & 4, text = form & 8, raw = form & 16;
  size_t pos = 2;
  if (text) {
    // name2oid: the text is the new value.
    int q[2] = {0, 3};
    size_t oldlen = d[1] % 32 * sizeof(int);
    request(td, q, 2, oldlen, true, d + pos, n - pos, true);
    return;
  }
  u_int namelen = d[1] % (CTL_MAXNAME + 3);
  std::vector<int> name(namelen);
  for (u_int i = 0; i < namelen; i++) {
    if (raw) {
      if (pos + 4 > n) return;
      memcpy(&name[i], d + pos, 4);
      pos += 4;
    } else {
      if (pos + 1 > n) return;
      name[i] = d[pos++] % 32;
    }
  }
  size_t oldlen = 0;
  if (pos + 2 <= n) oldlen = static_cast<size_t>(d[pos] | d[pos + 1] << 8) % 2048, pos += 2;
  request(td, name.data(), namelen, oldlen, with_old, d + pos, n - pos, with_new);
}

// An input that reads the node `name` (given as small numbers) into a
// buffer of oldlen bytes.
fuzz::Input read_input(bool as_root, const std::vector<int> &name, uint16_t oldlen) {
  fuzz::Input in = {static_cast<uint8_t>((as_root ? 1 : 0) | 4 | 16), static_cast<uint8_t>(name.size())};
  for (int c : name) {
    auto *p = reinterpret_cast<const uint8_t *>(&c);
    in.insert(in.end(), p, p + 4);
  }
  in.push_back(static_cast<uint8_t>(oldlen));
  in.push_back(static_cast<uint8_t>(oldlen >> 8));
  return in;
}

// An input that writes the integer v to the node `name`, as root.
fuzz::Input write_input(const std::vector<int> &name, int32_t v) {
  fuzz::Input in = read_input(true, name, 0);
  in[0] = static_cast<uint8_t>(1 | 2 | 16);
  auto *p = reinterpret_cast<const uint8_t *>(&v);
  in.insert(in.end(), p, p + 4);
  return in;
}

std::vector<int> oid_of(const char *text) {
  int q[2] = {0, 3}, oid[CTL_MAXNAME];
  size_t len = sizeof oid, got = 0;
  if (kernel_sysctl(&root, q, 2, oid, &len, text, strlen(text), &got, 0) != 0) return {};
  return std::vector<int>(oid, oid + got / sizeof(int));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // sysctl_fuzz [mutations per seed] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20);
  setup();
  std::vector<fuzz::Input> seeds;
  // The meta-nodes asked about no name, and about a name of the most
  // components, by each caller.
  for (int meta : {1, 2, 4, 5})
    for (bool r : {false, true}) {
      seeds.push_back(read_input(r, {0, meta}, 64));
      std::vector<int> deep(CTL_MAXNAME, 0);
      deep[1] = meta;
      seeds.push_back(read_input(r, deep, 64));
    }
  // The clock kept in local time, then an offset beyond the current time.
  seeds.push_back(write_input(oid_of("machdep.wall_cmos_clock"), 1));
  seeds.push_back(write_input(oid_of("machdep.adjkerntz"), 0x7fffffff));
  // Name texts: a leaf, a node, a trailing dot, nothing.
  for (const char *t : {"kern.ostype", "kern", "kern.", "", "..", "sysctl.name2oid"}) {
    fuzz::Input in = {static_cast<uint8_t>(1 | 8), 24};
    in.insert(in.end(), t, t + strlen(t));
    seeds.push_back(in);
  }
  // Every node of the tree, in the order of the next meta-node.
  std::vector<int> at;
  for (int guard = 0; guard < 10000; guard++) {
    std::vector<int> q = {0, 2};
    q.insert(q.end(), at.begin(), at.end());
    int next[CTL_MAXNAME];
    size_t len = sizeof next, got = 0;
    if (kernel_sysctl(&root, q.data(), static_cast<u_int>(q.size()), next, &len, nullptr, 0, &got, 0) != 0) break;
    at.assign(next, next + got / sizeof(int));
    for (bool r : {false, true}) seeds.push_back(read_input(r, at, 2000));
    seeds.push_back(read_input(true, at, 1));  // a short buffer
    // An ordinary user's write of a small integer, with the old value.
    fuzz::Input w = read_input(false, at, 8);
    w[0] |= 2;
    for (uint8_t b : {1, 0, 0, 0}) w.push_back(b);
    seeds.push_back(w);
  }
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], seeds, false) : 0;
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x); });
  fprintf(stdout, "sysctl_fuzz: %zu seeds (%zu corpus files), %u mutations each, %u answered\n", seeds.size(), files, rounds,
         answered);
  return 0;
}
#endif
