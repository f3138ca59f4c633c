// One route report delivered to 1, 16 and 63 subscribed routing sockets,
// as a legacy chain (rts_input) and as an encoded message (rts_input_idl),
// beside a plain loop that copies the same bytes into as many buffers; and
// a device filter program run by rts_filter beside the same test written
// in C++. Every socket's receive buffer is emptied after each report.

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "idl/rts_idl.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_var.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"

extern "C" {
extern struct protosw routesw[];
void rts_filter_kern_init(void *);
}

namespace {

// Upper bound for subscribe's n, since drain indexes `sockets` up to that count.
constexpr int kMaxSockets = 63;
constexpr int kReportLen = 160;  // a route message's size

struct socket sockets[kMaxSockets];
struct rtcb cbs[kMaxSockets];
// The count of the last subscribe call; drain and the reported counter rely on it.
int subscribed;

void start() {
  // The benchmark library calls a benchmark function several times while it settles the iteration
  // count, and several benchmarks share this state, so the setup must run only once.
  static bool done;
  if (done) return;
  done = true;
  mbuf_zones_start();
  rts_init();
  rts_filter_kern_init(nullptr);
  for (int i = 0; i < kMaxSockets; i++) {
    struct socket &so = sockets[i];
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
    so.so_proto = routesw;
    so.so_rcv.sb_hiwat = RTS_RECVSPACE;
    so.so_rcv.sb_mbmax = 8 * RTS_RECVSPACE;
    so.so_lrid = 255;
    // Socket and control block point at each other, paired by index; the link back is so_pcb
    // below.
    cbs[i].rtcb_socket = &so;
    cbs[i].rtcb_pid = 1000 + i;
    cbs[i].rtcb_slave_perms = RTS_SLAVE_PERMS_DEFAULT;
    cbs[i].rtcb_master_perms = RTS_MASTER_PERMS_DEFAULT;
    so.so_pcb = &cbs[i];
  }
}

// Exactly n sockets subscribed to routes (kind 7).
void subscribe(int n) {
  start();
  // Goes over all 63 sockets, not just the first n, because subscriptions outlast a benchmark.
  // With n = 16, sockets 0-15 get mask 0x80 and 16-62 get 0, which clears what an earlier run of
  // 63 left.
  for (int i = 0; i < kMaxSockets; i++) (void)rts_setflags(&cbs[i], i < n ? 1u << 7 : 0, 0);
  subscribed = n;
}

void drain() {
  // Runs after each report, inside the timed loop, so that the buffers don't fill up over the
  // iterations and later reports still find room.
  for (int i = 0; i < subscribed; i++) sbflush(&sockets[i].so_rcv);
}

struct mbuf *legacy_report() {
  struct mbuf *m = rts_getbuf(kReportLen, nullptr, M_NOWAIT);
  // Fields not set below go out as zero.
  std::memset(m->m_data, 0, kReportLen);
  auto *h = mtod(m, struct rts_hdr_legacy *);
  h->rtm_version = 101;
  h->rtm_type = 2;
  h->rtm_op = 1;
  h->rtm_len = kReportLen;
  return m;
}

struct mbuf *encoded_report() {
  struct mbuf *mem = nullptr;
  // The call returns the place to write the header and hands back the mbuf through `mem`, which is
  // what gets delivered. The size is that of rts_base, not kReportLen.
  auto *b = static_cast<struct rts_base *>(rtsm_mbuf_alloc(&mem, sizeof(struct rts_base), RTSM_F_PKTHDR));
  b->hdr.version = 96;
  b->hdr.op = 1;
  return mem;
}

void Legacy(benchmark::State &state) {
  subscribe(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new report is built for each delivery, so its allocation and filling are part of the
    // measured time. List 7 is the one that the mask 1 << 7 in subscribe stands for.
    rts_input(legacy_report(), 0, &rts_lists[7], 255, RTS_NO_FILTER, nullptr);
    drain();
  }
  state.counters["sockets"] = static_cast<double>(subscribed);
}

void Encoded(benchmark::State &state) {
  subscribe(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rts_input_idl(encoded_report(), 0, &rts_lists[7], 255, RTS_NO_FILTER, nullptr);
    drain();
  }
  state.counters["sockets"] = static_cast<double>(subscribed);
}

// The same bytes copied into as many buffers, each a fresh vector.
void PlainCopy(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<unsigned char> report(kReportLen, 1);
  for (auto _ : state) {
    // The buffers are allocated and released in each iteration, so the baseline pays for memory as
    // well as for the copy.
    std::vector<std::vector<unsigned char>> out(static_cast<size_t>(n));
    for (auto &o : out) o.assign(report.begin(), report.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["sockets"] = n;
}

// ---- the device filter ------------------------------------------------------------

// Devices with indexes 2-9.
struct devices {
  ifd_t d[8] = {};
  devices() {
    for (int i = 0; i < 8; i++) {
      d[i].ifd_index = static_cast<uint16_t>(i + 2);
      strcpy(d[i].ifd_name, "ge");
    }
  }
};

// Builds the test "ifd_index equals 5" in postfix order: field, fetch, constant, compare. A
// 16-byte header comes first, then five entries, each with a 16-byte header holding its type at
// offset 12 and its length at 14, in host byte order.
std::vector<uint8_t> device_program() {
  std::vector<uint8_t> b(16, 0);
  auto entry = [&](uint16_t type, const void *v, uint32_t n) {
    uint8_t h[16] = {};
    uint16_t len = static_cast<uint16_t>(16 + n);
    std::memcpy(h + 12, &type, 2);
    std::memcpy(h + 14, &len, 2);
    b.insert(b.end(), h, h + 16);
    b.insert(b.end(), static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + n);
    // Pads the entry to a multiple of 16, while its length field leaves the padding out: "x" with
    // its NUL gives length 18 and takes 32 bytes.
    b.resize((b.size() + 15) & ~size_t{15});
  };
  uint32_t fetch = RTSF_OP_FETCH, eq = RTSF_OP_EQ, five = 5;
  entry(RTSF_STRUCT, "x", 2);
  entry(RTSF_FIELD, "ifd_index", 10);
  entry(RTSF_OP, &fetch, 4);
  entry(RTSF_INT, &five, 4);
  entry(RTSF_OP, &eq, 4);
  // Unlike an entry's length, this one excludes its own header: five entries of 32 bytes make 176
  // in total, so 160 is stored.
  uint16_t len = static_cast<uint16_t>(b.size() - 16);
  std::memcpy(&b[14], &len, 2);
  return b;
}

void Filter(benchmark::State &state) {
  start();
  std::vector<uint8_t> raw = device_program();
  struct rts_filter_prog *p = rts_filter_prep_fields("ifd_t", raw.data(), raw.size());
  if (p == nullptr) {
    state.SkipWithError("the device program was refused");
    return;
  }
  static devices devs;
  int hits = 0, i = 0;
  // The mask cycles through the eight devices, of which only d[3] has index 5, so one call in
  // eight should match.
  for (auto _ : state) hits += rts_filter(&devs.d[i++ & 7], p, nullptr);
  benchmark::DoNotOptimize(hits);
  rts_filter_prog_free(p);
}

void FilterPlain(benchmark::State &state) {
  static devices devs;
  int hits = 0, i = 0;
  for (auto _ : state) {
    const ifd_t *d = &devs.d[i++ & 7];
    // Keeps the compiler from working out the comparison ahead of time and folding the loop away.
    benchmark::DoNotOptimize(d);
    hits += d->ifd_index == 5;
  }
  benchmark::DoNotOptimize(hits);
}

}  // namespace

// The order of these runs is free, since subscribe sets every socket anew; the socket count passed
// must stay within kMaxSockets.
BENCHMARK(Legacy)->Name("Report1/kernel_rts_input")->Arg(1);
BENCHMARK(Encoded)->Name("Report1/kernel_rts_input_idl")->Arg(1);
BENCHMARK(PlainCopy)->Name("Report1/plain_copies")->Arg(1);
BENCHMARK(Legacy)->Name("Report16/kernel_rts_input")->Arg(16);
BENCHMARK(Encoded)->Name("Report16/kernel_rts_input_idl")->Arg(16);
BENCHMARK(PlainCopy)->Name("Report16/plain_copies")->Arg(16);
BENCHMARK(Legacy)->Name("Report63/kernel_rts_input")->Arg(63);
BENCHMARK(Encoded)->Name("Report63/kernel_rts_input_idl")->Arg(63);
BENCHMARK(PlainCopy)->Name("Report63/plain_copies")->Arg(63);
BENCHMARK(Filter)->Name("DeviceFilter/kernel_rts_filter");
BENCHMARK(FilterPlain)->Name("DeviceFilter/plain_cxx");

HALVERN_BENCH_MAIN()
