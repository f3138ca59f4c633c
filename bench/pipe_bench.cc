// 1 MiB through a pipe, written by a kernel thread and read by the main
// thread of one process: in 64 KiB writes (the direct path: the reader
// copies from the writer's held pages) and in 512-byte writes (through the
// pipe's buffer), each beside memcpy of the same bytes in the same pieces.
// The pipe map and page holds are the tests' host stand-ins.

#include <cstring>
#include <functional>

#include "bench_support.h"
#include "kern/descrip_fixture.h"
#include "kern/pipe_vm_stand_in.h"
#include "support/user_memory.h"
#include "sys/pcpu.h"
#include "sys/pipe.h"
#include "sys/proc.h"
#include "sys/systm.h"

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

  // One pass: the writer thread sends total bytes in pieces of `chunk`; the
  // main thread reads them. The bytes moved.
  uint32_t pass(uint32_t total, uint32_t chunk) {
    EXPECT_EQ(call(sys_pipe, {}), 0);
    uint32_t r = static_cast<uint32_t>(td()->td_retval[0]), w = static_cast<uint32_t>(td()->td_retval[1]);
    uint32_t base = um_->base();
    give_writer([=] {
      struct thread *t = curthread;
      for (uint32_t off = 0; off < total; off += chunk) {
        uint32_t a[3] = {w, base + kSrc + off, chunk};
        if (sys_write(t, a) != 0) return;
      }
    });
    uint32_t got = 0;
    while (got < total) {
      uint32_t a[3] = {r, base + kDst + got, total - got};
      if (sys_read(td(), a) != 0 || td()->td_retval[0] <= 0) break;
      got += static_cast<uint32_t>(td()->td_retval[0]);
    }
    run_all();
    (void)kern_close(td(), static_cast<int>(r));
    (void)kern_close(td(), static_cast<int>(w));
    run_all();  // a writer cut short sees the closed pipe and stops
    return job_ ? 0 : got;
  }

  // The writer: one kernel thread of the rig's process for every pass (a
  // kernel process stays once made), running each job it is given.
  void give_writer(std::function<void()> job) {
    if (writer_ == nullptr) {
      writer_ = spawn(120, [this] {
        for (;;) {
          while (!job_) tsleep(&job_, 120, "job", 0);
          job_();
          job_ = nullptr;
        }
      }, false);
      writer_->p.p_fd = fdp();
      writer_->p.p_vmspace = td()->td_proc->p_vmspace;
      writer_->td.td_ucred = td()->td_ucred;
      writer_->td.td_pcb->pcb_cr3 = td()->td_pcb->pcb_cr3;
      start(writer_);
      run_all();  // it waits for its first job
    }
    job_ = std::move(job);
    wakeup(&job_);
  }

  kthread *writer_ = nullptr;
  std::function<void()> job_;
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
