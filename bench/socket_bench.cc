// Local sockets beside plain alternatives on the same work. A stream pair
// carries 1 MiB written by a kernel thread in 64-byte and in 64 KiB writes
// and read by the main thread, beside memcpy through a ring of the pair's
// buffer size (in and out, as the bytes go into mbufs and out again) and
// beside a host socket pair; 100-byte datagrams go over a datagram pair in
// bursts, beside a std::deque under a std::mutex.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "bench_support.h"
#include "socket/socket_local_support.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The host side, kept apart from the kernel's headers.
int host_pair_open();
bool host_pair_pass(int pair, uint32_t total, uint32_t chunk, char *src, char *dst, uint32_t span);
void host_pair_close(int pair);

namespace {

constexpr uint32_t kTotal = 1 << 20;
constexpr uint32_t kSrc = 0, kDst = 0x10000, kSpan = 0x10000;  // user offsets: 64 KiB each
constexpr uint32_t kDatagram = 100, kBurst = 16;

class SocketRig : public unptest::LocalSock {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    for (uint32_t i = 0; i < kSpan; i++) mem(kSrc)[i] = static_cast<unsigned char>(i * 7);
  }

  // One pass: the writer thread sends total bytes in pieces of `chunk` over
  // a stream pair; the main thread reads them. The bytes that arrived.
  uint32_t stream_pass(uint32_t total, uint32_t chunk) {
    int fds[2];
    pair(SOCK_STREAM, fds);
    const uint32_t w = u(fds[0]), base = ua(0);
    give_writer([=] {
      struct thread *t = curthread;
      for (uint32_t off = 0; off < total; off += chunk) {
        uint32_t a[8] = {w, base + kSrc + off % kSpan, chunk};
        if (sys_write(t, a) != 0) return;
      }
    });
    uint32_t got = 0;
    while (got < total) {
      uint32_t want = std::min(total - got, kSpan);
      int n = sc(sys_read, {u(fds[1]), base + kDst, want});
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
    }
    run_all();
    (void)kern_close(td(), fds[0]);
    (void)kern_close(td(), fds[1]);
    run_all();  // a writer cut short sees the closed pair and stops
    return job_ ? 0 : got;
  }

  // The writer: one kernel thread of the rig's process for every pass (a
  // kernel process stays once made), running each job it is given.
  void give_writer(std::function<void()> job) {
    if (writer_ == nullptr) {
      writer_ = user_thread([this] {
        for (;;) {
          while (!job_) tsleep(&job_, 120, "job", 0);
          job_();
          job_ = nullptr;
        }
      });
      run_all();  // it waits for its first job
    }
    job_ = std::move(job);
    wakeup(&job_);
  }

  // Datagrams in bursts over a datagram pair: the number received.
  uint32_t datagram_pass(uint32_t count) {
    int fds[2];
    pair(SOCK_DGRAM, fds);
    uint32_t got = 0;
    for (uint32_t sent = 0; sent < count;) {
      uint32_t burst = std::min(kBurst, count - sent);
      for (uint32_t i = 0; i < burst; i++)
        if (sc(sys_write, {u(fds[0]), ua(kSrc), kDatagram}) == static_cast<int>(kDatagram)) sent++;
      for (uint32_t i = 0; i < burst; i++)
        if (sc(sys_read, {u(fds[1]), ua(kDst), kDatagram}) == static_cast<int>(kDatagram)) got++;
    }
    (void)kern_close(td(), fds[0]);
    (void)kern_close(td(), fds[1]);
    return got;
  }

  kthread *writer_ = nullptr;
  std::function<void()> job_;
};

SocketRig &rig() {
  static SocketRig *r = [] {
    auto *p = new SocketRig;
    p->up();
    return p;
  }();
  return *r;
}

uint32_t total_for(uint32_t chunk) {
  auto total = static_cast<uint32_t>(bench::scaled(kTotal) / chunk * chunk);
  return total == 0 ? chunk : total;
}

void local_stream(benchmark::State &state, uint32_t chunk) {
  const uint32_t total = total_for(chunk);
  for (auto _ : state)
    if (rig().stream_pass(total, chunk) != total) state.SkipWithError("short transfer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

// The same bytes into and out of a ring of the stream buffer's size.
void ring_memcpy(benchmark::State &state, uint32_t chunk) {
  const uint32_t total = total_for(chunk);
  const uint32_t ring_size = static_cast<uint32_t>(unpst_recvspace);
  static std::vector<char> src(kSpan), dst(kSpan), ring(1 << 16);
  for (auto _ : state) {
    uint32_t head = 0;
    for (uint32_t off = 0; off < total; off += chunk) {
      for (uint32_t done = 0; done < chunk;) {
        uint32_t n = std::min({chunk - done, ring_size - head});
        std::memcpy(ring.data() + head, src.data() + (off + done) % kSpan, n);
        std::memcpy(dst.data() + (off + done) % kSpan, ring.data() + head, n);
        head = (head + n) % ring_size;
        done += n;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

// A host stream socket pair in one thread: each piece written, then read
// (socket_bench_host.cc).
void host_socketpair(benchmark::State &state, uint32_t chunk) {
  const uint32_t total = total_for(chunk);
  static std::vector<char> src(kSpan), dst(kSpan);
  int pair = host_pair_open();
  if (pair < 0) {
    state.SkipWithError("no host socket pair");
    return;
  }
  for (auto _ : state)
    if (!host_pair_pass(pair, total, chunk, src.data(), dst.data(), kSpan)) state.SkipWithError("short host transfer");
  host_pair_close(pair);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

uint32_t datagram_count() { return static_cast<uint32_t>(bench::scaled(kTotal / kDatagram)); }

void local_datagrams(benchmark::State &state) {
  const uint32_t count = datagram_count();
  for (auto _ : state)
    if (rig().datagram_pass(count) != count) state.SkipWithError("datagrams lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void deque_datagrams(benchmark::State &state) {
  const uint32_t count = datagram_count();
  std::deque<std::array<char, kDatagram>> q;
  std::mutex m;
  std::array<char, kDatagram> in{}, out{};
  for (auto _ : state) {
    for (uint32_t sent = 0; sent < count;) {
      uint32_t burst = std::min(kBurst, count - sent);
      for (uint32_t i = 0; i < burst; i++, sent++) {
        std::lock_guard<std::mutex> g(m);
        q.push_back(in);
      }
      for (uint32_t i = 0; i < burst; i++) {
        std::lock_guard<std::mutex> g(m);
        out = q.front();
        q.pop_front();
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

void BM_local_64(benchmark::State &s) { local_stream(s, 64); }
void BM_ring_64(benchmark::State &s) { ring_memcpy(s, 64); }
void BM_host_64(benchmark::State &s) { host_socketpair(s, 64); }
void BM_local_64k(benchmark::State &s) { local_stream(s, 65536); }
void BM_ring_64k(benchmark::State &s) { ring_memcpy(s, 65536); }
void BM_host_64k(benchmark::State &s) { host_socketpair(s, 65536); }

}  // namespace

BENCHMARK(BM_local_64)->Name("stream_1m_64_writes/kernel");
BENCHMARK(BM_ring_64)->Name("stream_1m_64_writes/ring_memcpy");
BENCHMARK(BM_host_64)->Name("stream_1m_64_writes/host_socketpair");
BENCHMARK(BM_local_64k)->Name("stream_1m_64k_writes/kernel");
BENCHMARK(BM_ring_64k)->Name("stream_1m_64k_writes/ring_memcpy");
BENCHMARK(BM_host_64k)->Name("stream_1m_64k_writes/host_socketpair");
BENCHMARK(local_datagrams)->Name("datagrams_100_bytes/kernel");
BENCHMARK(deque_datagrams)->Name("datagrams_100_bytes/deque_mutex");

int main(int argc, char **argv) { return bench::run(argc, argv); }
