// Fuzz target for what the internal network reads of a frame, on a booted
// kernel: the TNP header, reassembly across frames, control messages,
// hellos, datagrams, RDP segments and TTP packets.
//
// The kernel boots once in this process; its init configures the internal
// device em0 (a PRO/1000 port on a frame port whose far end nobody reads), its unit, the TNP
// family and this engine's address (routing engine 0), and opens family 38
// sockets: a bound datagram socket, a datagram socket connected to a
// forwarding engine, a listening RDP socket, an RDP connection of this
// engine with itself (both ends), a TTP socket and a raw control socket.
//
// Input: frames, each a big-endian 16-bit length and that many bytes from
// the Ethernet header on, handed to tnp_receive in order on the internal
// unit, with the software interrupt's queues drained after each. Then what
// the input left is taken back (the sockets' receive buffers flushed,
// connections the listener made aborted, the fragment queues emptied) and
// the kernel's mbufs, clusters and open sockets must be back at their count
// before the input, the sockets' buffers empty. A panic, a stopped board or
// a count that does not return is a finding, with the input's bytes; the
// sanitizers see the rest. An input that broke the RDP connection has init
// connect again before the next one.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target: between inputs
// init waits inside a system call whose kernel side switches back to the
// fuzzer's stack. Otherwise its main replays its built-in seeds and the seed
// corpus, each with a fixed number of seeded mutations, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "boot_in_process.h"
#include "fuzz_boot.h"
#include "fuzz_replay.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "machine/pcb.h"
#include "net/if_ether.h"
#include "nettnp/tnp.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr uint32_t kSelf = TNP_NODE_RE0, kPeer = 0x11;  // this engine, a forwarding engine
const uint8_t kPeerMac[6] = {2, 0, 0, 0, 0, 0x11};
constexpr uint32_t kUnitIndex = 64;  // above the reserved local units

// The sockets' ports.
constexpr uint16_t kDgramPort = 7000, kConnectedPort = 7002, kPeerPort = 7100, kListenPort = 7001,
                   kClientPort = 7004;

// Rows of the system-call table.
constexpr int32_t kSetupRow = 223, kNextRow = 224, kFailRow = 225;

// The descriptors init passes with every input, in this order.
enum { kFdDgram, kFdConnected, kFdListen, kFdClient, kFdServer, kFdTtp, kFdRaw, kNfds };

// ---- the kernel side ----

using fuzzboot::finding;
using fuzzboot::input;
uint64_t delivered;  // TNP packets taken in, over all inputs
uint32_t reconnects;  // inputs that broke the RDP connection

int setup_row(struct thread *td, void *) {
  td->td_retval[0] = tst::configure_tnp_unit("em0", kUnitIndex, kSelf);
  return 0;
}

int fail_row(struct thread *, void *args) {
  auto *a = static_cast<const int32_t *>(args);
  finding("init could not set up its sockets", a[0], a[1]);
}

ifl_t *unit() { return ifl_lookup_index(kUnitIndex); }

// The forwarding engine the frames come from, learnt as if by its hello.
void learn_peer() {
  if (tnp_neighbor_lookup(kPeer, unit()) != nullptr) return;
  const struct tnp_hello_entry peer = {1500, 1, kPeer};
  (void)tnp_neighbor_add(&peer, 3, kPeerMac, 1000000, unit(), 0);
}

struct counts {
  uint32_t mbufs, clusters;
  int sockets;
  bool operator==(const counts &) const = default;
};
counts now() { return {mbstat.ms_mbufs, mbstat.ms_clusters, numopensockets}; }

void drain_queues() {
  for (int i = 0; i < 4 && (tnpintrq.ifq_npkts != 0 || tnplocalq.ifq_npkts != 0 || i == 0); i++) tnpintr(nullptr);
}

// Takes back what an input left with the sockets and the neighbours.
void take_back(struct socket *const so[kNfds]) {
  for (int i = 0; i < kNfds; i++) {
    if (so[i] == nullptr) continue;
    sbflush(&so[i]->so_rcv);
  }
  if (struct socket *l = so[kFdListen]) {
    while (struct socket *c = l->so_incomp.tqh_first) (void)soabort(c);
    while (struct socket *c = l->so_comp.tqh_first) (void)soabort(c);
  }
  for (struct tnp_neighbor &n : tnp_neighbor_table)
    if (n.nbr_fragq_ready && n.nbr_fragq.ifq_npkts != 0) tnp_dropQ(&n.nbr_fragq);
  drain_queues();
}

// Arguments: the user address of kNfds descriptors. Waits (on the fuzzer's
// side) for the next input and runs it; 1 when the RDP connection must be
// made again.
int next_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  fuzzboot::wait_for_input();
  int32_t fds[kNfds];
  if (copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(a[0])), fds, sizeof fds) != 0)
    finding("the descriptors could not be read");
  struct socket *so[kNfds] = {};
  for (int i = 0; i < kNfds; i++)
    if (fgetsock(td, fds[i], &so[i], nullptr) != 0) finding("a descriptor is not a socket", i, fds[i]);
  learn_peer();
  take_back(so);
  const counts before = now();
  const uint64_t seen = tnpstat.tnps[TNPSTAT_IN][TNPS_UNICAST] + tnpstat.tnps[TNPSTAT_IN][TNPS_BROADCAST];
  const uint8_t *data = input.data();
  const size_t size = input.size();
  for (size_t at = 0; at + 2 <= size;) {
    size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (len > size - at) len = size - at;
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_pkthdr.rcvif = kUnitIndex;
    if (len > 0 && m_append(m, static_cast<int>(len), data + at) != 1) finding("no mbufs for the frame", long(len));
    at += len;
    tnp_receive(m);
    drain_queues();
  }
  delivered += tnpstat.tnps[TNPSTAT_IN][TNPS_UNICAST] + tnpstat.tnps[TNPSTAT_IN][TNPS_BROADCAST] - seen;
  take_back(so);
  // Whatever the input started in other threads (a reset being sent, an
  // aborted connection's last reference) is given a moment.
  static int settle;
  for (int i = 0; i < 20 && now() != before; i++) {
    (void)tsleep(&settle, PZERO, "tnpfuzz", 1);
    take_back(so);
  }
  const counts after = now();
  if (after.mbufs != before.mbufs) finding("mbufs not back to their count", after.mbufs, before.mbufs);
  if (after.clusters != before.clusters) finding("clusters not back to their count", after.clusters, before.clusters);
  if (after.sockets != before.sockets) finding("sockets not back to their count", after.sockets, before.sockets);
  for (int i = 0; i < kNfds; i++)
    if (so[i]->so_rcv.sb_cc != 0 || so[i]->so_snd.sb_cc != 0)
      finding("a socket buffer is not empty", long(so[i]->so_rcv.sb_cc), long(so[i]->so_snd.sb_cc));
  const bool broken = !(so[kFdClient]->so_state & SS_ISCONNECTED) || !(so[kFdServer]->so_state & SS_ISCONNECTED);
  for (struct socket *s : so) fputsock(s);
  reconnects += broken;
  td->td_retval[0] = broken ? 1 : 0;
  return 0;
}

// ---- init (hosted user code: state only in user memory) ----

constexpr int32_t kClose = 6, kAccept = 30, kSocket = 97, kConnect = 98, kBind = 104, kListen = 106;
constexpr int32_t kDgram = 2, kRaw = 3, kSeqpacket = 5;

// Scratch below the stack: socket addresses at 0x1800, descriptors at 0x2000.
uint32_t scratch() { return (user_esp() - 0x8000) & ~0xfffu; }

int32_t tnp_sockaddr(uint32_t addr, uint16_t port) {
  uint8_t sa[8] = {8, AF_TNP, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0, 0, 0};
  memcpy(sa + 4, &addr, 4);
  user_store(scratch() + 0x1800, sa, sizeof sa);
  return static_cast<int32_t>(scratch() + 0x1800);
}

int32_t must(int32_t r, int32_t step) {
  if (r < 0) usys::call(kFailRow, {step, r});
  return r;
}

// The RDP connection of this engine with itself: the client's and the
// server's descriptors at slots kFdClient and kFdServer.
void connect_pair(int32_t listener) {
  int32_t c = must(usys::call(kSocket, {AF_TNP, kSeqpacket, TNP_PROTO_RDP}), 20);
  must(usys::call(kBind, {c, tnp_sockaddr(0, kClientPort), 8}), 21);
  must(usys::call(kConnect, {c, tnp_sockaddr(kSelf, kListenPort), 8}), 22);
  int32_t s = must(usys::call(kAccept, {listener, 0, 0}), 23);
  user_store32(scratch() + 0x2000 + 4 * kFdClient, static_cast<uint32_t>(c));
  user_store32(scratch() + 0x2000 + 4 * kFdServer, static_cast<uint32_t>(s));
}

void fuzz_init_main() {
  if (int32_t e = usys::call(kSetupRow, {}); e != 0) usys::call(kFailRow, {1, e});
  const uint32_t fds = scratch() + 0x2000;
  int32_t d = must(usys::call(kSocket, {AF_TNP, kDgram, TNP_PROTO_UDP}), 2);
  must(usys::call(kBind, {d, tnp_sockaddr(0, kDgramPort), 8}), 3);
  int32_t cd = must(usys::call(kSocket, {AF_TNP, kDgram, TNP_PROTO_UDP}), 4);
  must(usys::call(kBind, {cd, tnp_sockaddr(0, kConnectedPort), 8}), 5);
  must(usys::call(kConnect, {cd, tnp_sockaddr(kPeer, kPeerPort), 8}), 6);
  int32_t l = must(usys::call(kSocket, {AF_TNP, kSeqpacket, TNP_PROTO_RDP}), 7);
  must(usys::call(kBind, {l, tnp_sockaddr(0, kListenPort), 8}), 8);
  must(usys::call(kListen, {l, 8}), 9);
  int32_t ttp = must(usys::call(kSocket, {AF_TNP, kRaw, TNP_PROTO_TTP}), 10);
  int32_t raw = must(usys::call(kSocket, {AF_TNP, kRaw, TNP_PROTO_CONTROL}), 11);
  user_store32(fds + 4 * kFdDgram, static_cast<uint32_t>(d));
  user_store32(fds + 4 * kFdConnected, static_cast<uint32_t>(cd));
  user_store32(fds + 4 * kFdListen, static_cast<uint32_t>(l));
  user_store32(fds + 4 * kFdTtp, static_cast<uint32_t>(ttp));
  user_store32(fds + 4 * kFdRaw, static_cast<uint32_t>(raw));
  connect_pair(l);
  for (;;) {
    if (usys::call(kNextRow, {static_cast<int32_t>(fds)}) != 1) continue;
    (void)usys::call(kClose, {static_cast<int32_t>(user_load32(fds + 4 * kFdClient))});
    (void)usys::call(kClose, {static_cast<int32_t>(user_load32(fds + 4 * kFdServer))});
    connect_pair(l);
  }
}

void install(void *) {
  hosted_program_register("tnpfuzz", fuzz_init_main);
  sysent[kSetupRow] = {0, setup_row, 0};
  sysent[kNextRow] = {1, next_row, 0};
  sysent[kFailRow] = {2 | SYF_MPSAFE, fail_row, 0};
}
SYSINIT(tnp_fuzz_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the host side: one boot for every input ----

// Runs one input: the first boots the kernel, every later one wakes init
// where it waits for it.
void run(const uint8_t *data, size_t size) {
  fuzzboot::target_name = "tnp_input_fuzz";
  fuzzboot::run_input(data, size, [](board_config &cfg) {
    if (!fuzzboot::root_image_config(cfg, "tnpfuzz")) return false;
    const std::string &dir = fuzzboot::image_dir;
    for (auto &kv : testboot::pro1000_ports(1, {{"frameport.0", "dgram:" + dir + "/em0," + dir + "/nobody"}}))
      cfg.settings.push_back(kv);
    return true;
  });
}

// ---- seeds ----

void put16(fuzz::Input &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(fuzz::Input &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// One frame of a TNP packet: version 3 header, payload.
void frame(fuzz::Input &b, int proto, uint8_t frag, uint32_t dst, const fuzz::Input &payload, uint32_t src = kPeer,
           uint16_t seq = 1) {
  const uint8_t own[6] = {2, 0, 0, 0, 0, 1};
  fuzz::Input f(own, own + 6);
  f.insert(f.end(), kPeerMac, kPeerMac + 6);
  put16(f, ETHERTYPE_TNP);
  f.push_back(static_cast<uint8_t>(0x30 | proto));
  f.push_back(frag);
  put16(f, static_cast<uint32_t>(payload.size()));
  put16(f, seq);
  put16(f, 0);
  put32(f, dst);
  put32(f, src);
  f.insert(f.end(), payload.begin(), payload.end());
  put16(b, static_cast<uint32_t>(f.size()));
  b.insert(b.end(), f.begin(), f.end());
}

// An RDP segment (checksum 0: not verified).
fuzz::Input rdp(uint8_t flags, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, const fuzz::Input &data) {
  fuzz::Input s;
  const bool syn = flags & 0x80;
  s.push_back(flags | 2);
  s.push_back(syn ? 12 : 10);
  put16(s, sport);
  put16(s, dport);
  put16(s, static_cast<uint32_t>(data.size()));
  put32(s, seq);
  put32(s, ack);
  put16(s, 0);
  put16(s, syn ? 16 : 0);
  if (syn) {
    put16(s, 1500);
    put16(s, 3);
  }
  s.insert(s.end(), data.begin(), data.end());
  return s;
}

fuzz::Input datagram(uint16_t sport, uint16_t dport, const fuzz::Input &data) {
  fuzz::Input d;
  put16(d, sport);
  put16(d, dport);
  put16(d, static_cast<uint32_t>(8 + data.size()));
  put16(d, 0);
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  {
    fuzz::Input b;  // a hello with two entries, then an echo request
    fuzz::Input hello = {0x03, 0xe8, 0x0b, 0xb8, 0x05, 0xdc, 0, 1, 0, 0, 0, 0x11,
                         0x05, 0xdc, 0, 1, 0, 0, 0, 0x12};
    frame(b, TNP_PROTO_HELLO, 0, TNP_ADDR_BROADCAST, hello);
    frame(b, TNP_PROTO_CONTROL, 0, kSelf, {0, 0, 0, 1, 'p', 'i', 'n', 'g'});
    out.push_back(b);
  }
  {
    fuzz::Input b;  // three pieces of one echo request, then a stray piece
    frame(b, TNP_PROTO_CONTROL, 0x80, kSelf, {0, 0, 0, 1, 1, 2, 3, 4});
    frame(b, TNP_PROTO_CONTROL, 0x81, kSelf, fuzz::Input(40, 7));
    frame(b, TNP_PROTO_CONTROL, 0x02, kSelf, {9, 9});
    frame(b, TNP_PROTO_UDP, 0x81, kSelf, fuzz::Input(20, 5), kPeer, 9);
    out.push_back(b);
  }
  {
    fuzz::Input b;  // datagrams to the bound and the connected socket, and a stray one
    frame(b, TNP_PROTO_UDP, 0, kSelf, datagram(kPeerPort, kDgramPort, {'a', 'b', 'c'}));
    frame(b, TNP_PROTO_UDP, 0, kSelf, datagram(kPeerPort, kConnectedPort, fuzz::Input(100, 'd')));
    frame(b, TNP_PROTO_UDP, 0, TNP_ADDR_BROADCAST, datagram(kPeerPort, 9999, {1}));
    out.push_back(b);
  }
  {
    fuzz::Input b;  // a SYN to the listener and the rest of a handshake; data on the connection
    frame(b, TNP_PROTO_RDP, 0, kSelf, rdp(0x80, 1200, kListenPort, 100, 0, {}));
    frame(b, TNP_PROTO_RDP, 0, kSelf, rdp(0x40, 1200, kListenPort, 101, 0, {'x'}));
    frame(b, TNP_PROTO_RDP, 0, kSelf, rdp(0x40, kClientPort, kListenPort, 2, 1, {'y', 'z'}), kSelf);
    frame(b, TNP_PROTO_RDP, 0, kSelf, rdp(0x04 | 0x40, kListenPort, kClientPort, 1, 1, {}), kSelf);
    out.push_back(b);
  }
  {
    fuzz::Input b;  // a reset of the connection, a short segment, TTP packets
    frame(b, TNP_PROTO_RDP, 0, kSelf, rdp(0x10, kClientPort, kListenPort, 0, 0, {}), kSelf);
    frame(b, TNP_PROTO_RDP, 0, kSelf, fuzz::Input(10, 0));
    fuzz::Input ttp(60, 0);
    ttp[0] = 2;
    ttp[1] = 4;
    frame(b, TNP_PROTO_TTP, 0, kSelf, ttp);
    frame(b, TNP_PROTO_TTP, 0, kSelf, fuzz::Input(60, 1));
    out.push_back(b);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // tnp_input_fuzz [mutations per seed] [corpus directory], or --write-seeds <directory>
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) {
    fuzz::write_seeds(argv[2], seeds());
    return 0;
  }
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 300);
  std::vector<fuzz::Input> all = seeds();
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  size_t runs = 0;
  fuzz::replay(all, rounds, x, [&runs](const uint8_t *d, size_t n) { run(d, n), runs++; },
               [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 256); });
  printf("tnp_input_fuzz: %zu inputs, %llu packets taken in, %u broke the RDP connection, no finding\n", runs,
         static_cast<unsigned long long>(delivered), reconnects);
  fuzzboot::remove_root_image();
  return delivered == 0 ? 1 : 0;
}
#endif
