// 1 MiB through a pipe, written by a kernel thread and read by the main
// thread of one process: in 64 KiB writes (the direct path: the reader
// copies from the writer's held pages) and in 512-byte writes (through the
// pipe's buffer), each beside memcpy of the same bytes in the same pieces.
// The pipe map and page holds are the tests' host stand-ins.

#include <cstring>

#include "bench_support.h"
#include "kern/descrip_fixture.h"
#include "kern/pipe_vm_stand_in.h"
#include "support/user_memory.h"
#include "sys/pcpu.h"
#include "sys/pipe.h"
#include "sys/proc.h"

extern "C" int maxpipekva;
extern "C" {
int sys_read(struct thread *, const uint32_t *);
int sys_write(struct thread *, const uint32_t *);
}

namespace {

constexpr uint32_t kTotal = 1 << 20;
constexpr uint32_t kSrc = 0, kDst = kTotal;

class PipeRig : public Descrip {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    pipeinit(nullptr);
    maxpipekva = 4 << 20;
    um_ = new user_memory(2 * kTotal, 0x10000, td());
    pipe_vm_reset(um_);
    for (uint32_t i = 0; i < kTotal; i++) um_->bytes()[kSrc + i] = static_cast<unsigned char>(i * 13);
  }

  // One pass: a writer thread sends total bytes in pieces of `chunk`; the
  // main thread reads them. The bytes moved.
  uint32_t pass(uint32_t total, uint32_t chunk) {
    EXPECT_EQ(call(sys_pipe, {}), 0);
    uint32_t r = static_cast<uint32_t>(td()->td_retval[0]), w = static_cast<uint32_t>(td()->td_retval[1]);
    uint32_t base = um_->base();
    kthread *k = spawn(120, [=] {
      struct thread *t = curthread;
      for (uint32_t off = 0; off < total; off += chunk) {
        uint32_t a[3] = {w, base + kSrc + off, chunk};
        if (sys_write(t, a) != 0) return;
      }
    }, false);
    k->p.p_fd = fdp();
    k->p.p_vmspace = td()->td_proc->p_vmspace;
    k->td.td_ucred = td()->td_ucred;
    k->td.td_pcb->pcb_cr3 = td()->td_pcb->pcb_cr3;
    start(k);
    uint32_t got = 0;
    while (got < total) {
      uint32_t a[3] = {r, base + kDst + got, total - got};
      if (sys_read(td(), a) != 0 || td()->td_retval[0] <= 0) break;
      got += static_cast<uint32_t>(td()->td_retval[0]);
    }
    run_all();
    (void)kern_close(td(), static_cast<int>(r));
    (void)kern_close(td(), static_cast<int>(w));
    if (k->done) {
      free(k->stack);
      threads_.clear();
    }
    return got;
  }

  user_memory *um_ = nullptr;
};

PipeRig &rig() {
  static PipeRig *r = [] {
    auto *p = new PipeRig;
    p->up();
    return p;
  }();
  return *r;
}

void pipe_pass(benchmark::State &state, uint32_t chunk) {
  uint32_t total = static_cast<uint32_t>(bench::scaled(kTotal) / chunk * chunk);
  if (total == 0) total = chunk;
  for (auto _ : state) {
    uint32_t got = rig().pass(total, chunk);
    if (got != total) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

void memcpy_pass(benchmark::State &state, uint32_t chunk) {
  uint32_t total = static_cast<uint32_t>(bench::scaled(kTotal) / chunk * chunk);
  if (total == 0) total = chunk;
  static std::vector<char> src(kTotal), dst(kTotal);
  for (auto _ : state) {
    for (uint32_t off = 0; off < total; off += chunk) std::memcpy(dst.data() + off, src.data() + off, chunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}

void BM_pipe_64k(benchmark::State &s) { pipe_pass(s, 65536); }
void BM_memcpy_64k(benchmark::State &s) { memcpy_pass(s, 65536); }
void BM_pipe_512(benchmark::State &s) { pipe_pass(s, 512); }
void BM_memcpy_512(benchmark::State &s) { memcpy_pass(s, 512); }

}  // namespace

BENCHMARK(BM_pipe_64k)->Name("pipe_1m_64k_writes/kernel");
BENCHMARK(BM_memcpy_64k)->Name("pipe_1m_64k_writes/memcpy");
BENCHMARK(BM_pipe_512)->Name("pipe_1m_512_writes/kernel");
BENCHMARK(BM_memcpy_512)->Name("pipe_1m_512_writes/memcpy");

int main(int argc, char **argv) { return bench::run(argc, argv); }
