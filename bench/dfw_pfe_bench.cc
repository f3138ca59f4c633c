// A filter program towards the forwarding engines beside a plain copy, in
// one run: a 64 KiB program image framed in chunks of at most 1000 bytes
// for 16 engines (the socket check, each chunk built with its big-endian
// head and bytes and coalesced into the engine's send buffer, the framing
// marks around the last chunk, the resume context written after every
// chunk, full packets handed to the socket layer, which records their size
// and drops them); beside one memcpy of the image into a buffer per
// engine. Both timed by the wall clock. Reported: images per second and
// the ratio.
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "engine_sink.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "netpfe/dfw_pfe.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"

namespace {

constexpr int kPeers = 16;
constexpr size_t kImage = 64 * 1024;
constexpr uint32_t kIndex = 7;

struct setup {
  struct socket so[kPeers] = {};
  struct pfe_peer *peers[kPeers] = {};
  std::vector<uint8_t> image;
  struct dfw_t rec = {};

  setup() : image(kImage) {
    mbuf_zones_start();
    if (ncallout == 0) ncallout = 64;
    for (size_t i = sizeof(dfw_program_header); i < kImage; i++) image[i] = static_cast<uint8_t>(i * 13 + 1);
    auto *h = reinterpret_cast<dfw_program_header *>(image.data());
    memset(h, 0, sizeof *h);
    h->dph_kind = 1;
    h->dph_entry_size = static_cast<uint32_t>(kImage - sizeof *h);
    rec.dfw_program = image.data();
    rec.dfw_index = kIndex;
    rec.dfw_af = 2;
    rec.dfw_gen = 1;
    if (dfw_tables == nullptr) dfw_tables = itable32_create(0, 0);
    uint32_t key = kIndex;
    if (itable32_insert(dfw_tables, &rec, &key) != 0) abort();
    for (int i = 0; i < kPeers; i++) {
      so[i].so_state = SS_ISCONNECTED;
      so[i].so_snd.sb_hiwat = so[i].so_snd.sb_mbmax = 1u << 30;
      struct pfe_peer *p = pfe_peer_alloc(&so[i], PFE_PEER_TYPE_FWDD, static_cast<uint32_t>(i), 0x100 + i, 1);
      if (p == nullptr) abort();
      p->peer_class = PFE_PEER_CLASS_PFE;
      p->peer_state = PFE_MGMT_STATE_ONLINE;
      p->peer_session_capable = 1;
      p->peer_rcv_table[PFE_RCV_CODES + 41 * PFE_MSG_TYPE + PFE_MSG_IFSTATE_RECORD] = PFE_RCV_ALWAYS;
      peers[i] = p;
    }
  }
};

setup &st() {
  static setup s;
  return s;
}

void Frame_kernel(benchmark::State &s) {
  setup &e = st();
  const uint64_t before = bench::engine_bytes;
  for (auto _ : s) {
    for (struct pfe_peer *p : e.peers)
      if (dfw_pfe_program_send(p, DFW_PFE_ADD, 2, kIndex, e.image.data(), 1) != 0) {
        s.SkipWithError("a program was not sent whole");
        return;
      }
    for (struct pfe_peer *p : e.peers) (void)peer_flush(p);
  }
  if (bench::engine_bytes == before) s.SkipWithError("the engines got nothing");
  s.counters["images_per_second"] = benchmark::Counter(double(kPeers) * s.iterations(), benchmark::Counter::kIsRate);
}

void Frame_copy(benchmark::State &s) {
  setup &e = st();
  std::vector<std::vector<uint8_t>> buffers(kPeers, std::vector<uint8_t>(kImage));
  for (auto _ : s) {
    for (std::vector<uint8_t> &b : buffers) memcpy(b.data(), e.image.data(), kImage);
    benchmark::DoNotOptimize(buffers.data());
  }
  s.counters["images_per_second"] = benchmark::Counter(double(kPeers) * s.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
  bench::scale = bench::scale_arg(argc, argv);
  benchmark::RegisterBenchmark("FilterImage64k_16Engines/kernel", Frame_kernel)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("FilterImage64k_16Engines/memcpy", Frame_copy)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  return bench::run(argc, argv);
}
