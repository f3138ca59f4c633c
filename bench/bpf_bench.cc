// The filter machine running a 12-instruction IPv4/UDP destination-port
// program over 64- and 1500-byte frames, flat and cut into two mbufs,
// beside a hand-written predicate that tests the same fields; and a tap
// delivering mbuf packets to one descriptor, extension header included,
// beside a plain copy of the bytes it stores.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "mbuf/mbuf_zones.h"
#include "net/bpf.h"
#include "net/bpf_dev.h"
#include "net/bpf_filter.h"
#include "net/bpf_tap.h"
#include "net/if_var.h"
#include "sys/mbuf.h"

namespace {

// Ethertype IPv4, protocol UDP, not a later fragment, destination port 53:
// keep 96 bytes.
const struct bpf_insn kProgram[12] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 9),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 7),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 5, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 16),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 53, 0, 2),
    BPF_STMT(BPF_LD | BPF_IMM, 96),
    BPF_STMT(BPF_RET | BPF_A, 0),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// The two mbufs point into bytes and m[0] links to m[1] of the same object, so a copied frame
// would still refer to the original. len must be above 37, the last index written.
struct frame {
  std::vector<uint8_t> bytes;
  mbuf m[2];
  explicit frame(size_t len) : bytes(len, 0) {
    bytes[12] = 0x08;
    bytes[14] = 0x45;
    bytes[23] = 17;
    // The 0x45 above declares a 20-byte IP header, so the port sits at 14 + 20 + 2 = 36. Byte 36
    // stays zero, and 53 here completes port 53 in network order.
    bytes[37] = 53;
    // The split falls inside the UDP header, as after a pulled-up IP header.
    size_t cut = 35;
    m[0] = {};
    m[1] = {};
    m[0].m_data = bytes.data();
    m[0].m_len = static_cast<int32_t>(cut);
    m[0].m_next = &m[1];
    m[1].m_data = bytes.data() + cut;
    m[1].m_len = static_cast<int32_t>(len - cut);
  }
};

// Gives kProgram's verdict, 96 or 0. The port needs a second length test because its place depends
// on the header length: 0x45 gives hl = 20 and asks for 38 bytes, while a low nibble of 15 gives
// 60 and asks for 78, more than a 64-byte frame holds.
u_int predicate(const uint8_t *p, size_t len) {
  if (len < 34 || p[12] != 0x08 || p[13] != 0x00 || p[23] != 17) return 0;
  if (((p[20] << 8 | p[21]) & 0x1fff) != 0) return 0;
  size_t hl = (p[14] & 0x0f) * 4u;
  if (len < 14 + hl + 4) return 0;
  return (p[14 + hl + 2] << 8 | p[14 + hl + 3]) == 53 ? 96 : 0;
}

void BM_flat(benchmark::State &state) {
  frame f(static_cast<size_t>(state.range(0)));
  u_int len = static_cast<u_int>(f.bytes.size());
  // Checked once, outside the timing. A buffer length of 0 tells bpf_filter that the pointer is an
  // mbuf chain, so both timed forms are covered.
  if (bpf_filter(kProgram, f.bytes.data(), len, len) != predicate(f.bytes.data(), len) ||
      bpf_filter(kProgram, reinterpret_cast<const u_char *>(&f.m[0]), len, 0) != 96)
    state.SkipWithError("the program and the predicate disagree");
  for (auto _ : state) benchmark::DoNotOptimize(bpf_filter(kProgram, f.bytes.data(), len, len));
}

// The first mbuf's 35 bytes serve the loads at offsets 12 to 23; the port at 36 lies in the
// second, so the filter has to follow m_next.
void BM_chain(benchmark::State &state) {
  frame f(static_cast<size_t>(state.range(0)));
  u_int len = static_cast<u_int>(f.bytes.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(bpf_filter(kProgram, reinterpret_cast<const u_char *>(&f.m[0]), len, 0));
}

void BM_predicate(benchmark::State &state) {
  frame f(static_cast<size_t>(state.range(0)));
  const uint8_t *p = f.bytes.data();
  size_t len = f.bytes.size();
  for (auto _ : state) {
    // Makes the compiler assume the bytes may have changed, so the predicate is not computed once
    // and lifted out of the loop.
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(predicate(p, len));
  }
}

// One descriptor on an Ethernet device's tap, its buffers recycled as a
// reader would drain them.
struct tapped {
  ifd_t ifd{};
  struct capture_tap tap{};
  struct capture_desc d{};
  tapped() {
    // Each run of BM_mtap builds its own tapped, but the zones and the driver are set up once per
    // process.
    static bool started;
    if (!started) {
      mbuf_zones_start();
      bpf_drvinit(nullptr);
      started = true;
    }
    strcpy(ifd.ifd_name, "ge-0/0/0");
    ifd.ifd_index = 5;
    ifd.ifd_media_type = 3;
    ifd.ifd_l2hdr_len = 14;
    bpf_desc_init(&d, "bpf0");
    d.cd_bufsize = 1 << 19;
    if (bpf_allocbufs(&d) != 0) abort();
    capture_desc_list::of(tap.ct_descs).init();
    mtx_init(&tap.ct_mtx, "bpf interface lock", nullptr, MTX_DEF);
    tap.ct_ifp = &ifd;
    tap.ct_hdrlen = 62;
    tap.ct_dlt = 178;
    bpf_attachd(&d, &tap);
  }
  // The descriptor leaves the tap's list before it is freed, and the tap's mutex goes last.
  ~tapped() {
    capture_desc_list::remove(&d);
    bpf_bpfd_cnt--;
    ifd.ifd_bpf = nullptr;
    bpf_freed(&d);
    mtx_destroy(&tap.ct_mtx);
  }
  void drain() {
    if (d.cd_hold != nullptr) {
      mtx_guard g(&d.cd_mtx);
      reset_d(&d);
    }
  }
};

void BM_mtap(benchmark::State &state) {
  frame f(static_cast<size_t>(state.range(0)));
  tapped t;
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  if (f.bytes.size() >= MCLMIN) m_addclust(m, M_WAITOK);
  memcpy(m->m_data, f.bytes.data(), f.bytes.size());
  m->m_len = m->m_pkthdr.len = static_cast<int32_t>(f.bytes.size());
  for (auto _ : state) {
    // The tap leaves the packet with the caller: the same mbuf serves every iteration and is freed
    // once at the end.
    bpf_mtap(&t.tap, m, 1);
    t.drain();
  }
  // A dropped packet was never stored, so its iteration would have timed less work than the
  // baseline's copy.
  if (t.d.cd_dropped != 0) state.SkipWithError("the tap dropped packets");
  m_freem(m);
}

// The same bytes copied into a buffer at 4-byte aligned offsets.
void BM_memcpy(benchmark::State &state) {
  frame f(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buf(1 << 19);
  const uint8_t ext[13] = {'M', 'G', 'C', 0x81, 0, 7, 3, 1, 0, 1, 2, 5, 0};
  // For 64 bytes rec is 62 + 13 + 64 = 139, and the next record starts at 140. The 62 bytes match
  // ct_hdrlen and are skipped, not written.
  size_t at = 0, rec = 62 + sizeof ext + f.bytes.size();
  for (auto _ : state) {
    if (at + rec > buf.size()) at = 0;
    memcpy(&buf[at + 62], ext, sizeof ext);
    memcpy(&buf[at + 62 + sizeof ext], f.bytes.data(), f.bytes.size());
    benchmark::DoNotOptimize(buf.data());
    at = (at + rec + 3) & ~size_t{3};
  }
}

}  // namespace

BENCHMARK(BM_mtap)->Name("bpf_mtap_64/kernel")->Arg(64);
BENCHMARK(BM_memcpy)->Name("bpf_mtap_64/memcpy")->Arg(64);
BENCHMARK(BM_mtap)->Name("bpf_mtap_1500/kernel")->Arg(1500);
BENCHMARK(BM_memcpy)->Name("bpf_mtap_1500/memcpy")->Arg(1500);
BENCHMARK(BM_flat)->Name("bpf_udp_64/kernel_flat")->Arg(64);
// Both names begin with "kernel", and RatioReporter keeps the last such time in a group, so
// hand_predicate is divided by the chain's time.
BENCHMARK(BM_chain)->Name("bpf_udp_64/kernel_chain")->Arg(64);
BENCHMARK(BM_predicate)->Name("bpf_udp_64/hand_predicate")->Arg(64);
BENCHMARK(BM_flat)->Name("bpf_udp_1500/kernel_flat")->Arg(1500);
BENCHMARK(BM_chain)->Name("bpf_udp_1500/kernel_chain")->Arg(1500);
BENCHMARK(BM_predicate)->Name("bpf_udp_1500/hand_predicate")->Arg(1500);

HALVERN_BENCH_MAIN()
