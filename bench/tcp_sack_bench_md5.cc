// The signing case of tcp_sack_bench: MD5 signing of a 1448-byte TCP
// segment whose headers and data lie in three buffers, beside one
// libcrypto MD5 over the same bytes laid out flat (pseudo-header, fixed
// header, data, key).
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "netinet/tcp.h"
#include "netinet/tcp_var.h"
#include "netkey/keydb.h"
#include "sys/mbuf.h"

namespace {

constexpr int kData = 1448, kHeaders = 20 + 20 + 20;
const char kKey[] = "bench-md5-secret";

// The segment: IPv4 and TCP headers with the signature option in the
// first buffer, the data split over two more.
struct segment {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kHeaders + kData);
  mbuf m[3] = {};
  struct secasvar sa = {};
  struct {
    struct sadb_key k = {(8 + sizeof kKey - 1 + 7) / 8, 8, 0, 0};
    uint8_t bytes[sizeof kKey - 1];
  } key;
  segment() {
    uint32_t x = 11;
    for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    bytes[0] = 0x45;
    bytes[20 + 12] = (40 / 4) << 4;
    const uint8_t opt[4] = {1, 1, 19, 18};
    memcpy(&bytes[40], opt, 4);
    const int cuts[] = {0, kHeaders, kHeaders + 700, kHeaders + kData};
    for (int i = 0; i < 3; i++) {
      m[i].m_data = bytes.data() + cuts[i];
      m[i].m_len = cuts[i + 1] - cuts[i];
      m[i].m_next = i < 2 ? &m[i + 1] : nullptr;
    }
    key.k.sadb_key_bits = 8 * (sizeof kKey - 1);
    memcpy(key.bytes, kKey, sizeof kKey - 1);
    sa.key_auth = &key.k;
  }
};

void BM_kernel(benchmark::State &state) {
  segment s;
  auto *th = reinterpret_cast<struct tcphdr *>(s.bytes.data() + 20);
  for (auto _ : state) {
    tcp_compute_digest(&s.m[0], s.bytes.data(), th, 40 + kData, kHeaders, s.bytes.data() + 44, &s.sa, nullptr);
    benchmark::DoNotOptimize(s.bytes[44]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}

void BM_flat(benchmark::State &state) {
  segment s;
  std::vector<uint8_t> flat(12 + 20 + kData + sizeof kKey - 1);
  memcpy(flat.data(), s.bytes.data() + 12, 8);
  memcpy(flat.data() + 12, s.bytes.data() + 20, 20);
  memcpy(flat.data() + 32, s.bytes.data() + kHeaders, kData);
  memcpy(flat.data() + 32 + kData, kKey, sizeof kKey - 1);
  uint8_t out[16];
  for (auto _ : state) {
    unsigned n = 0;
    EVP_Digest(flat.data(), flat.size(), out, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}

}  // namespace

BENCHMARK(BM_kernel)->Name("tcp_md5_1448/kernel")->UseRealTime();
BENCHMARK(BM_flat)->Name("tcp_md5_1448/openssl_flat")->UseRealTime();
