// TCP/IP header compression of a bulk flow's segments (the unidirectional
// special case: a 3-byte header) and their rebuilding, each beside a plain
// memcpy of the 40-byte IP and TCP header the link would otherwise carry.
// Each kernel loop writes the segment's header into place first, as the
// baseline does, so the ratio shows what compression adds to that copy.
#include <cstring>

#include "bench_support.h"
#include "net/slcompress.h"
#include "sys/mbuf.h"

namespace {

constexpr int kData = 512;

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

// The header of segment n of one flow: kData bytes each, the IP id one up.
void header(uint8_t *h, uint32_t n) {
  memset(h, 0, 40);
  h[0] = 0x45;
  put16(h + 2, 40 + kData);
  put16(h + 4, n);
  h[8] = 64;
  h[9] = 6;
  put32(h + 12, 0x0a000001);
  put32(h + 16, 0x0a000002);
  put16(h + 20, 1024);
  put16(h + 22, 80);
  put32(h + 24, 1000 + n * kData);
  put32(h + 28, 7);
  h[32] = 0x50;
  h[33] = 0x10;
  put16(h + 34, 8192);
}

void BM_compress(benchmark::State &state) {
  static uint8_t buf[40 + kData];
  struct slcompress comp;
  sl_compress_init(&comp, -1);
  struct mbuf m = {};
  uint32_t n = 0;
  for (auto _ : state) {
    header(buf, n++);
    m.m_data = buf;
    m.m_len = sizeof buf;
    benchmark::DoNotOptimize(sl_compress_tcp(&m, reinterpret_cast<struct ip *>(buf), &comp, 1));
  }
  if (comp.sls_compressed + 1 < static_cast<uint32_t>(state.iterations())) state.SkipWithError("not compressed");
}

void BM_uncompress(benchmark::State &state) {
  static uint8_t buf[MAX_HDR + 8 + kData];
  struct slcompress comp;
  sl_compress_init(&comp, -1);
  uint8_t first[40];
  header(first, 0);
  first[9] = 0;  // connection 0
  uint8_t *p = buf + MAX_HDR + 8;
  memcpy(p, first, 40);
  sl_uncompress_tcp(&p, 40 + kData, TYPE_UNCOMPRESSED_TCP, &comp);
  const uint8_t vj[3] = {SPECIAL_D, 0, 0};
  for (auto _ : state) {
    p = buf + MAX_HDR + 8 - 3;
    memcpy(p, vj, sizeof vj);
    benchmark::DoNotOptimize(sl_uncompress_tcp(&p, 3 + kData, TYPE_COMPRESSED_TCP, &comp));
  }
  if (comp.sls_errorin != 0) state.SkipWithError("refused");
}

void BM_memcpy(benchmark::State &state) {
  static uint8_t buf[40 + kData];
  uint8_t h[40];
  uint32_t n = 0;
  for (auto _ : state) {
    header(h, n++);
    memcpy(buf, h, 40);
    benchmark::DoNotOptimize(buf);
  }
}

}  // namespace

BENCHMARK(BM_compress)->Name("vj_compress/kernel")->UseRealTime();
BENCHMARK(BM_memcpy)->Name("vj_compress/memcpy_40")->UseRealTime();
BENCHMARK(BM_uncompress)->Name("vj_uncompress/kernel")->UseRealTime();
BENCHMARK(BM_memcpy)->Name("vj_uncompress/memcpy_40")->UseRealTime();

HALVERN_BENCH_MAIN()
