// The entropy entry points beside plain alternatives: read_random of 4096
// bytes from Yarrow (AES-256 of a counter, one CBC call of two blocks per
// 32 bytes, with its gates) beside one call of libcrypto's AES-256-CTR over
// the same bytes; and random_harvest into the per-source queues beside a
// push onto a ring under a spin mutex.
#include <openssl/evp.h>

#include <cstring>

#include "bench_support.h"
#include "dev/random/randomdev.h"
#include "dev/random/yarrow.h"
#include "machine/cpufunc.h"
#include "sys/mutex.h"

namespace {

// The generator without its thread: its state, queues and hooks.
void start_yarrow() {
  static bool done;
  if (done) return;
  done = true;
  random_yarrow_init_alg(nullptr, nullptr);
  mtx_init(&harvest_mtx, "entropy harvest mutex", nullptr, MTX_SPIN);
  emptyfifo.head.init();
  for (auto &f : harvestfifo) f.head.init();
  static harvest_event records[HARVEST_RECORDS];
  for (auto &r : records) {
    emptyfifo.head.insert_tail(&r);
    emptyfifo.count++;
  }
  random_yarrow_init_harvester(random_harvest_internal, random_yarrow_read);
}

// Hands a source's queue back to the free list, as the thread's pass does.
void recycle(enum esource src) {
  mtx_lock_spin(&harvest_mtx);
  emptyfifo.head.concat(harvestfifo[src].head);
  emptyfifo.count += harvestfifo[src].count;
  harvestfifo[src].count = 0;
  mtx_unlock_spin(&harvest_mtx);
}

void BM_read_kernel(benchmark::State &state) {
  start_yarrow();
  uint8_t buf[4096];
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_random(buf, sizeof buf));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_read_evp_ctr(benchmark::State &state) {
  uint8_t key[32], iv[16] = {}, zeros[4096] = {}, buf[4096];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key, iv);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(c, buf, &n, zeros, sizeof zeros);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

void BM_harvest_kernel(benchmark::State &state) {
  start_yarrow();
  const uint32_t sample[2] = {0x12345678, 0x9abcdef0};
  int n = 0;
  for (auto _ : state) {
    random_harvest(sample, sizeof sample, 2, 0, RANDOM_INTERRUPT);
    if (++n == HARVEST_QUEUE_MAX) {
      recycle(RANDOM_INTERRUPT);
      n = 0;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The baseline: a ring of the same records, one spin mutex, no per-source
// queues or free list.
struct ring_record {
  uint64_t stamp;
  uint8_t sample[16];
  u_int size, bits, frac;
  int source;
};

void BM_harvest_ring(benchmark::State &state) {
  static ring_record ring[HARVEST_QUEUE_MAX];
  static struct mtx m;
  mtx_init(&m, "ring", nullptr, MTX_SPIN);
  const uint32_t sample[2] = {0x12345678, 0x9abcdef0};
  int head = 0;
  for (auto _ : state) {
    mtx_lock_spin(&m);
    ring_record &r = ring[head];
    r.stamp = rdtsc();
    memcpy(r.sample, sample, sizeof sample);
    r.size = sizeof sample, r.bits = 2, r.frac = 0, r.source = RANDOM_INTERRUPT;
    head = (head + 1) % HARVEST_QUEUE_MAX;
    mtx_unlock_spin(&m);
    benchmark::ClobberMemory();
  }
  mtx_destroy(&m);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_read_kernel)->Name("read_random_4096/kernel")->UseRealTime();
BENCHMARK(BM_read_evp_ctr)->Name("read_random_4096/evp_aes256_ctr")->UseRealTime();
BENCHMARK(BM_harvest_kernel)->Name("random_harvest/kernel")->UseRealTime();
BENCHMARK(BM_harvest_ring)->Name("random_harvest/spin_mutex_ring")->UseRealTime();

HALVERN_BENCH_MAIN()
