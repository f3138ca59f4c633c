// Kernel profiling: buffer sizing, the kern.prof control node; process
// profiling: profil's scale check and the counter a sample charges.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "sys/gmon.h"
#include "sys/kclock.h"
#include "sys/pcpu.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "support/user_memory.h"

// The kernel's profil, hidden from host sources.
extern "C" int kern_profil(struct thread *td, struct profil_args *uap) __asm__("halvern_profil");

namespace {

TEST(Prof, BufferSizesFollowTheTextSize) {
  struct {
    uint32_t text, hist;
    int32_t arcs;
  } cases[] = {{6377232, 797154, 65534}, {1000, 125, 50}, {100000, 12500, 2000}, {0, 0, 50}};
  for (const auto &c : cases) {
    gmon_sizes sz = gmon_size(c.text);
    EXPECT_EQ(sz.kcountsize, c.hist) << c.text;
    EXPECT_EQ(sz.fromssize, c.hist) << c.text;
    EXPECT_EQ(sz.tolimit, c.arcs) << c.text;
    EXPECT_EQ(sz.tossize, static_cast<uint32_t>(c.arcs) * 12) << c.text;
  }
}

// A kern.prof request on kernel buffers.
struct prof_req {
  std::string out;
  const void *in = nullptr;
  size_t inlen = 0, inidx = 0;
  static int old_fn(struct sysctl_req *r, const void *p, size_t l) {
    auto *self = static_cast<prof_req *>(r->oldptr);
    if (p != nullptr) self->out.append(static_cast<const char *>(p), l);
    return 0;
  }
  static int new_fn(struct sysctl_req *r, void *p, size_t l) {
    if (r->newlen - r->newidx < l) return EINVAL;
    memcpy(p, static_cast<const char *>(r->newptr) + r->newidx, l);
    r->newidx += l;
    return 0;
  }
  int run(std::initializer_list<int> name, const void *newp = nullptr, size_t newlen = 0) {
    struct sysctl_req req = {};
    req.oldptr = this;
    req.oldlen = 1 << 24;
    req.oldfunc = old_fn;
    req.newptr = newp;
    req.newlen = newlen;
    req.newfunc = new_fn;
    out.clear();
    return sysctl_kern_prof(nullptr, const_cast<int *>(name.begin()), static_cast<int>(name.size()), &req);
  }
};

int write_state(int v) {
  prof_req r;
  return r.run({GPROF_STATE}, &v, sizeof v);
}

TEST(Prof, StateMovesBetweenReleasedOffAndOn) {
  EXPECT_EQ(_gmonparam.state, GMON_PROF_OFF_NOBUFS);
  prof_req r;
  EXPECT_EQ(r.run({GPROF_STATE, 0}), ENOTDIR);
  EXPECT_EQ(r.run({}), ENOTDIR);
  EXPECT_EQ(r.run({5}), EOPNOTSUPP);
  EXPECT_EQ(write_state(7), EINVAL);
  EXPECT_EQ(write_state(GMON_PROF_OFF_NOBUFS), 0);  // the current state again

  {
    console_capture con;
    EXPECT_EQ(write_state(GMON_PROF_OFF), 0);
    EXPECT_EQ(con.text().rfind("Profiling kernel, textsize=", 0), 0u) << con.text();
  }
  EXPECT_EQ(_gmonparam.state, GMON_PROF_OFF);
  EXPECT_EQ(_gmonparam.hashfraction, 8u);
  EXPECT_EQ(_gmonparam.histcounter_type, 16);
  EXPECT_EQ(_gmonparam.highpc % 16, 0u);
  EXPECT_EQ(_gmonparam.textsize, _gmonparam.highpc - _gmonparam.lowpc);
  EXPECT_EQ(_gmonparam.kcountsize, _gmonparam.textsize / 8);

  EXPECT_EQ(r.run({GPROF_GMONPARAM}), 0);
  ASSERT_EQ(r.out.size(), 96u);
  int32_t state;
  memcpy(&state, r.out.data(), 4);
  EXPECT_EQ(state, GMON_PROF_OFF);
  EXPECT_EQ(r.run({GPROF_COUNT}), 0);
  EXPECT_EQ(r.out, std::string(_gmonparam.kcountsize, '\0'));
  EXPECT_EQ(r.run({GPROF_TOS}), 0);
  EXPECT_EQ(r.out.size(), _gmonparam.tossize);

  EXPECT_EQ(write_state(GMON_PROF_ON), 0);
  EXPECT_EQ(_gmonparam.state, GMON_PROF_ON);
  EXPECT_EQ(write_state(GMON_PROF_OFF_NOBUFS), 0);
  EXPECT_EQ(_gmonparam.state, GMON_PROF_OFF_NOBUFS);
  EXPECT_EQ(_gmonparam.tos, 0u);
}

// A process whose user memory is one page at address 0; its profiling
// buffer starts there.
constexpr size_t kWindow = 64;
struct profiled_process {
  struct proc p = {};
  struct thread td = {};
  std::unique_ptr<user_memory> mem;
  unsigned char *window = nullptr;
  profiled_process() {
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    if (!mtx_initialized(&sched_lock)) mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
    td.td_proc = &p;
    mem = std::make_unique<user_memory>(kWindow, 0, &td);
    window = mem->bytes();
  }
};

TEST(Prof, ProfilChecksTheScale) {
  profiled_process pp;
  struct {
    uint32_t scale;
    int error;
    bool profiling;
  } cases[] = {{65536, 0, true}, {65537, EINVAL, true}, {0, 0, false}, {0x8000, 0, true}};
  for (const auto &c : cases) {
    struct profil_args a = {0x10, 32, 0x1000, c.scale};
    EXPECT_EQ(kern_profil(&pp.td, &a), c.error) << c.scale;
    EXPECT_EQ((pp.p.p_flag & P_PROFIL) != 0, c.profiling) << c.scale;
  }
  EXPECT_EQ(pp.p.p_prof.pr_scale, 0x8000u);
  EXPECT_EQ(pp.p.p_prof.pr_off, 0x1000u);
}

TEST(Prof, SamplesChargeTheirCounterOnTheWayBackToUserMode) {
  profiled_process pp;
  struct profil_args a = {0, 32, 0x1000, 0x8000};  // user address 0: the page's start
  ASSERT_EQ(kern_profil(&pp.td, &a), 0);
  struct {
    uintptr_t pc;
    int charged_byte;  // -1: ignored
  } cases[] = {{0x1010, 8}, {0x0fff, -1}, {0x1000, 0}, {0x1003, 0}, {0x1004, 2}, {0x1040, -1}};
  for (const auto &c : cases) {
    memset(pp.window, 0, kWindow);
    pp.td.td_pflags = pp.td.td_flags = 0;
    addupc_intr(&pp.td, c.pc, 3);
    EXPECT_EQ((pp.td.td_pflags & TDP_OWEUPC) != 0, c.charged_byte >= 0) << c.pc;
    EXPECT_EQ((pp.td.td_flags & TDF_ASTPENDING) != 0, c.charged_byte >= 0) << c.pc;
    if (pp.td.td_pflags & TDP_OWEUPC) addupc_task(&pp.td, pp.td.td_profil_addr, pp.td.td_profil_ticks);
    for (int b = 0; b < 64; b += 2) {
      uint16_t v;
      memcpy(&v, pp.window + b, 2);
      EXPECT_EQ(v, b == c.charged_byte ? 3 : 0) << c.pc << " byte " << b;
    }
  }
  // A counter wraps at 16 bits.
  uint16_t full = 0xffff;
  memcpy(pp.window + 8, &full, 2);
  addupc_task(&pp.td, 0x1010, 2);
  uint16_t v;
  memcpy(&v, pp.window + 8, 2);
  EXPECT_EQ(v, 1);
  // A buffer outside user memory stops profiling.
  struct profil_args bad = {0x7ff00000, 32, 0x1000, 0x8000};
  ASSERT_EQ(kern_profil(&pp.td, &bad), 0);
  addupc_task(&pp.td, 0x1010, 1);
  EXPECT_EQ(pp.p.p_flag & P_PROFIL, 0);
}

}  // namespace

namespace {

// The profiling clock charges a user tick to the process (on its way back
// to user mode) and a kernel tick to the kernel histogram.
TEST(Prof, ProfilingClockChargesTheInterruptedCode) {
  profiled_process pp;
  struct thread *saved = pcpu_fs_base->pc_curthread;
  pcpu_fs_base->pc_curthread = &pp.td;
  struct profil_args a = {0, 32, 0x1000, 0x8000};
  ASSERT_EQ(kern_profil(&pp.td, &a), 0);
  struct {
    int p_flag_add;  // to P_PROFIL
    int p_flag_clear;
    uint32_t cs, eflags;
    bool charged;
  } users[] = {
      {0, 0, 3, 0, true},
      {0, 0, 0, 0x20000, true},  // virtual-8086 mode is user mode
      {P_PPWAIT, 0, 3, 0, false},
      {0, P_PROFIL, 3, 0, false},
  };
  for (auto &u : users) {
    int saved_flags = pp.p.p_flag;
    pp.p.p_flag = (pp.p.p_flag | u.p_flag_add) & ~u.p_flag_clear;
    pp.td.td_pflags = pp.td.td_flags = 0;
    struct clockframe f = {0x1010, u.cs, u.eflags};
    profclock(&f);
    EXPECT_EQ((pp.td.td_pflags & TDP_OWEUPC) != 0, u.charged) << u.p_flag_add << " " << u.p_flag_clear;
    if (u.charged) {
      EXPECT_EQ(pp.td.td_profil_addr, 0x1010u);
      EXPECT_EQ(pp.td.td_profil_ticks, 1);
    }
    pp.p.p_flag = saved_flags;
  }

  {
    console_capture con;
    ASSERT_EQ(write_state(GMON_PROF_OFF), 0);
  }
  // Turning profiling on records the profiling clock's rate.
  int saved_profhz = profhz;
  profhz = 1024;
  ASSERT_EQ(write_state(GMON_PROF_ON), 0);
  EXPECT_EQ(_gmonparam.profrate, 1024);
  profhz = saved_profhz;
  uint32_t low = _gmonparam.lowpc, size = _gmonparam.textsize;
  struct {
    int state;
    uint32_t pc;
    int counter;  // -1: none grows
  } kernels[] = {
      {GMON_PROF_ON, low, 0},          {GMON_PROF_ON, low + 0x4f, 4}, {GMON_PROF_ON, low + size - 1, -2},
      {GMON_PROF_ON, low - 1, -1},     {GMON_PROF_ON, low + size, -1}, {GMON_PROF_OFF, low + 0x40, -1},
  };
  for (auto &k : kernels) {
    ASSERT_EQ(write_state(k.state), 0);
    prof_req before, after;
    ASSERT_EQ(before.run({GPROF_COUNT}), 0);
    struct clockframe f = {k.pc, 0x8, 0};
    profclock(&f);
    ASSERT_EQ(after.run({GPROF_COUNT}), 0);
    int counter = k.counter == -2 ? static_cast<int>((size - 1) / 16) : k.counter;
    for (size_t i = 0; i + 1 < after.out.size(); i += 2) {
      uint16_t b, n;
      memcpy(&b, before.out.data() + i, 2);
      memcpy(&n, after.out.data() + i, 2);
      if (static_cast<int>(i / 2) == counter)
        EXPECT_EQ(n, b + 1) << std::hex << k.pc;
      else
        ASSERT_EQ(n, b) << std::hex << k.pc << " counter " << i / 2;
    }
  }
  ASSERT_EQ(write_state(GMON_PROF_OFF_NOBUFS), 0);
  pcpu_fs_base->pc_curthread = saved;
}

}  // namespace
