// Limits, nice values, real-time priorities, the usage split and the
// per-uid records, on kernel threads forked from process 0 with the calls'
// records in user memory. The stack rule is seen through the protection
// changes it asks of the map.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "syscall_fixture.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"

// Drives the limit, priority, real-time and usage handlers as the forked process 0, with arguments
// in user memory, then checks the error, the copied-out record and the process's own fields. The
// fixture gives each case fixed system maxima and two credentials, and its teardown puts back the
// process 0 state that cases overwrite. Calls that change limits work on a private limit record,
// so process 0's built-in one is not touched. Calls to change map protection are only logged, and
// the stack case reads that log. The last two cases use the per-uid records directly, one of them
// with two threads racing to make the same record.
MALLOC_DECLARE(M_PLIMIT);
MALLOC_DECLARE(M_UIDINFO);

extern "C" {
int sys_setrlimit(struct thread *, void *);
int sys_getrlimit(struct thread *, void *);
int osetrlimit(struct thread *, void *);
int ogetrlimit(struct thread *, void *);
int sys_setpriority(struct thread *, void *);
int sys_getpriority(struct thread *, void *);
int sys_rtprio(struct thread *, void *);
int sys_getrusage(struct thread *, void *);
}

namespace {

// A process record the test lists (its thread never runs).
struct proc_record {
  struct proc p;
  struct thread td;
  struct ksegrp kg;
};
// One logged request, with the arguments in the order the wrapper pushes them.
struct protect_call {
  vm_map_t map;
  vm_offset_t start, end;
  vm_prot_t prot;
  int set_max;
};
std::vector<protect_call> protects;
}  // namespace

// With the linker's wrap option, calls to vm_map_protect land here. The arguments are logged and
// success is returned without touching the map, so the cases judge what was asked for, not its
// effect on pages.
extern "C" int __wrap_vm_map_protect(vm_map_t map, vm_offset_t start, vm_offset_t end, vm_prot_t prot, int set_max) {
  protects.push_back({map, start, end, prot, set_max});
  return 0;
}

namespace {

constexpr int64_t INF = RLIM_INFINITY;
constexpr uint32_t kStackTop = 0xbfbef000u;

class Resource : public SyscallFixture {
 protected:
  void SetUp() override {
    SyscallFixture::SetUp();
    maxproc = 64;  // the process table and per-uid records are the start-up's
    // The two size maxima are in bytes: 512 << 20 is 536870912, the value that infinite data
    // limits are expected to come down to.
    maxdsiz = 512ul << 20;
    maxssiz = 64ul << 20;
    maxfilesperproc = 1000;
    maxprocperuid = 50;
    see_other_uids = 1;
    main_.p.p_pid = 50;
    root_ = cred(0, 0);
    user_ = cred(100, 100);
    as(root_);
    protects.clear();
    // The braces fill usage_ by position, so this list must keep the member order of the struct:
    // statistics, run time, three tick counts, three reported times, the children's usage, thread
    // state.
    usage_ = {main_.p.p_stats, main_.p.p_runtime, main_.p.p_uticks, main_.p.p_sticks, main_.p.p_iticks,
              main_.p.p_uu,    main_.p.p_su,      main_.p.p_iu,     main_.p.p_crux,   main_.td.td_state};
  }
  void TearDown() override {
    // Process 0 outlives the case: its statistics and usage are put back.
    main_.p.p_stats = usage_.stats;
    main_.p.p_runtime = usage_.runtime;
    main_.p.p_uticks = usage_.ut, main_.p.p_sticks = usage_.st, main_.p.p_iticks = usage_.it;
    main_.p.p_uu = usage_.uu, main_.p.p_su = usage_.su, main_.p.p_iu = usage_.iu;
    main_.p.p_crux = usage_.crux;
    main_.td.td_state = usage_.state;
    // Only a record that limits() or a call put in place is released here. main_.lim is a member
    // of main_, not something lim_alloc returned, so it must not reach lim_free.
    if (main_.p.p_limit != &main_.lim) lim_free(main_.p.p_limit);
    main_.p.p_limit = &main_.lim;
    // The listed records belong to others_, which is destroyed with the fixture. They have to
    // leave both the process list and the pid hash first, or the kernel's lists would keep
    // pointers to freed memory.
    for (struct proc *p : listed_) {
      proclist::remove(p);
      list<proc, &proc::p_hash>::remove(p);
    }
    see_other_uids = 1;
    SyscallFixture::TearDown();
  }
  // A private limit record, every limit infinite but one.
  void limits(int which, struct rlimit_pair rl) {
    // Lets a case call this repeatedly: the private record from the previous call is released
    // before it is replaced.
    if (main_.p.p_limit != &main_.lim) lim_free(main_.p.p_limit);
    struct plimit *l = lim_alloc();
    for (auto &r : l->pl_rlimit) r = {INF, INF};
    l->pl_rlimit[which] = rl;
    main_.p.p_limit = l;
  }
  // Reads through p_limit at the time of the call, so it follows a record that setrlimit has
  // swapped in.
  struct rlimit_pair now(int which) {
    struct rlimit_pair rl;
    lim_rlimit(&main_.p, which, &rl);
    return rl;
  }
  // The caller keeps ownership of cr; the record stores the bare pointer without taking a
  // reference. The process gets one scheduling group, and td is not linked to it.
  struct proc *other(pid_t pid, struct ucred *cr) {
    others_.push_back(std::make_unique<proc_record>());
    proc_record *k = others_.back().get();
    memset(&k->p, 0, sizeof k->p);
    memset(&k->kg, 0, sizeof k->kg);
    struct proc *p = &k->p;
    // MTX_DUPOK keeps the lock-order checker from objecting when one thread holds two process
    // locks of this name.
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pid = pid;
    p->p_ucred = cr;
    p->p_state = PRS_NORMAL;
    p->p_ksegrps = &k->kg;
    k->kg.kg_proc = p;
    proc_hash_insert(p);
    listed_.push_back(p);
    return p;
  }

  struct ucred *root_ = nullptr, *user_ = nullptr;
  // State of process 0 as it was before the case; SetUp fills it by position.
  struct {
    struct pstats *stats;
    struct bintime runtime;
    uint64_t ut, st, it, uu, su, iu;
    struct rusage_ext crux;
    int state;
  } usage_ = {};
  std::vector<std::unique_ptr<proc_record>> others_;
  std::vector<struct proc *> listed_;
};

// Each row starts from its own limits, so the order of rows does not matter. For example, a user
// asking {10, 5} under {64, 64} only lowers the maximum, which is allowed, and the current value
// 10 is then cut to the new maximum, giving {5, 5}.
TEST_F(Resource, SetrlimitChecksClampsAndStores) {
  struct {
    const char *name;
    int which;
    struct rlimit_pair start;
    bool root;
    struct rlimit_pair asked;
    int error;
    struct rlimit_pair want;
  } cases[] = {
      {"current above a lowered maximum", RLIMIT_NOFILE, {64, 64}, false, {10, 5}, 0, {5, 5}},
      {"no processes", RLIMIT_NPROC, {INF, INF}, false, {0, 0}, 0, {1, 1}},
      {"processes above the per-user bound", RLIMIT_NPROC, {INF, INF}, true, {INF, INF}, 0, {50, 50}},
      {"maximum raised by a user", RLIMIT_CORE, {10, 20}, false, {10, 30}, EPERM, {10, 20}},
      {"current raised past the maximum by a user", RLIMIT_CORE, {10, 20}, false, {25, 25}, EPERM, {10, 20}},
      {"maximum raised by root", RLIMIT_CORE, {10, 20}, true, {10, 30}, 0, {10, 30}},
      {"negative means infinite", RLIMIT_FSIZE, {INF, INF}, false, {-1, -5}, 0, {INF, INF}},
      {"data within the system maximum", RLIMIT_DATA, {INF, INF}, true, {INF, INF}, 0, {512 << 20, 512 << 20}},
      {"descriptors within the per-process bound", RLIMIT_NOFILE, {INF, INF}, true, {2000, INF}, 0, {1000, 1000}},
  };
  for (auto &c : cases) {
    limits(c.which, c.start);
    // A refused call must leave the same record in place, not an equal copy, so the pointer is
    // kept for comparison.
    struct plimit *before = main_.p.p_limit;
    as(c.root ? root_ : user_);
    put(0, c.asked);
    EXPECT_EQ(call(sys_setrlimit, {static_cast<uint32_t>(c.which), ua(0)}), c.error) << c.name;
    struct rlimit_pair got = now(c.which);
    EXPECT_EQ(got.rlim_cur, c.want.rlim_cur) << c.name;
    EXPECT_EQ(got.rlim_max, c.want.rlim_max) << c.name;
    if (c.error != 0) EXPECT_EQ(main_.p.p_limit, before) << c.name << ": the record is kept";
  }
  put(0, rlimit_pair{1, 1});
  // RLIM_NLIMITS is the first index past the table, so it tests the bound exactly.
  EXPECT_EQ(call(sys_setrlimit, {RLIM_NLIMITS, ua(0)}), EINVAL);
  EXPECT_EQ(call(sys_setrlimit, {RLIMIT_CORE, kBad}), EFAULT);
  as(root_);
  put(0, rlimit_pair{30, 60});
  ASSERT_EQ(call(sys_setrlimit, {RLIMIT_CPU, ua(0)}), 0);
  // The current CPU limit, 30 and not the maximum 60, is also kept in the process itself.
  EXPECT_EQ(main_.p.p_cpulimit, 30);
}

TEST_F(Resource, ASharedRecordIsNeverChanged) {
  limits(RLIMIT_CORE, {10, 20});
  struct plimit *shared = main_.p.p_limit;
  // Stands for a second process; it is never listed, and only its p_limit is used.
  struct proc q = {};
  q.p_limit = lim_hold(shared);
  put(0, rlimit_pair{5, 20});
  ASSERT_EQ(call(sys_setrlimit, {RLIMIT_CORE, ua(0)}), 0);
  EXPECT_NE(main_.p.p_limit, shared);
  EXPECT_EQ(now(RLIMIT_CORE).rlim_cur, 5);
  EXPECT_EQ(shared->pl_rlimit[RLIMIT_CORE].rlim_cur, 10) << "the other process's limits";
  // lim_hold made two references. The changing process moves to a copy and drops its own, which
  // leaves the one held by q.
  EXPECT_EQ(shared->pl_refcnt, 1);
  // Counted after the copy was made, so the drop of one block can only be the old record going
  // with its last reference.
  int64_t held = kmem::blocks(M_PLIMIT);
  lim_free(q.p_limit);
  EXPECT_EQ(kmem::blocks(M_PLIMIT), held - 1);
}

TEST_F(Resource, OldFormsAndReads) {
  limits(RLIMIT_DATA, {INF, INF});
  put(0, orlimit{-1, -1});  // 0xffffffff: infinity
  ASSERT_EQ(call(osetrlimit, {RLIMIT_DATA, ua(0)}), 0);
  EXPECT_EQ(now(RLIMIT_DATA).rlim_cur, static_cast<int64_t>(maxdsiz)) << "infinite, then clamped";
  // 0x80000000 is one more than a signed 32-bit field can hold. The old form therefore reports
  // 0x7fffffff for it as well as for infinity, while the new form below returns both values whole.
  limits(RLIMIT_CORE, {INF, 0x80000000LL});
  ASSERT_EQ(call(ogetrlimit, {RLIMIT_CORE, ua(16)}), 0);
  EXPECT_EQ(get<orlimit>(16).rlim_cur, 0x7fffffff);
  EXPECT_EQ(get<orlimit>(16).rlim_max, 0x7fffffff);
  ASSERT_EQ(call(sys_getrlimit, {RLIMIT_CORE, ua(32)}), 0);
  EXPECT_EQ(get<rlimit_pair>(32).rlim_cur, INF);
  EXPECT_EQ(get<rlimit_pair>(32).rlim_max, 0x80000000LL);
  EXPECT_EQ(call(sys_getrlimit, {RLIM_NLIMITS, ua(32)}), EINVAL);
  // As an unsigned index, -1 becomes 0xffffffff; it must be refused rather than read before the
  // table.
  EXPECT_EQ(call(ogetrlimit, {static_cast<uint32_t>(-1), ua(32)}), EINVAL);
  EXPECT_EQ(call(sys_getrlimit, {RLIMIT_CORE, kBad}), EFAULT);
}

// The steps build on each other: the second starts from the limit the first stored. Lowering 8 MB
// to 1 MB + 100 bytes revokes from top - 8 MB up to 0xbfaef000, which is top - 1 MB; the odd 100
// bytes do not move that page boundary. Raising to 2 MB then opens top - 2 MB up to the same
// boundary.
TEST_F(Resource, StackLimitChangesTheStackTop) {
  limits(RLIMIT_STACK, {8 << 20, 64 << 20});
  struct {
    const char *name;
    int64_t cur;
    vm_offset_t start, end;
    vm_prot_t prot;
  } steps[] = {
      // The part above the new limit loses all access, whole pages.
      {"lowered", (1 << 20) + 100, kStackTop - (8u << 20), 0xbfaef000, VM_PROT_NONE},
      {"raised", 2 << 20, kStackTop - (2u << 20), 0xbfaef000, VM_PROT_ALL},
  };
  for (auto &s : steps) {
    // Cleared for each step so that the count of one covers this call alone.
    protects.clear();
    put(0, rlimit_pair{s.cur, 64 << 20});
    ASSERT_EQ(call(sys_setrlimit, {RLIMIT_STACK, ua(0)}), 0) << s.name;
    ASSERT_EQ(protects.size(), 1u) << s.name;
    EXPECT_EQ(protects[0].map, &main_.p.p_vmspace->vm_map) << s.name;
    EXPECT_EQ(protects[0].start, s.start) << s.name;
    EXPECT_EQ(protects[0].end, s.end) << s.name;
    EXPECT_EQ(protects[0].prot, s.prot) << s.name;
    EXPECT_EQ(protects[0].set_max, 0) << s.name << ": not the maximum protection";
  }
  protects.clear();
  // Only the maximum moves here, from 64 MB to 32 MB.
  put(0, rlimit_pair{2 << 20, 32 << 20});
  ASSERT_EQ(call(sys_setrlimit, {RLIMIT_STACK, ua(0)}), 0);
  EXPECT_TRUE(protects.empty()) << "the current value did not change";

  // The ABI's limit hook sees the process after every change.
  static struct proc *fixed;
  fixed = nullptr;
  // A lambda without captures is needed to convert to the plain function pointer, which is why the
  // result goes through a static variable.
  sysvec_.sv_fixlimits = [](struct image_params *imgp) { fixed = imgp->proc; };
  put(0, rlimit_pair{100, 200});
  ASSERT_EQ(call(sys_setrlimit, {RLIMIT_CORE, ua(0)}), 0);
  EXPECT_EQ(fixed, &main_.p);
}

TEST_F(Resource, NiceValues) {
  as(user_);
  struct {
    const char *name;
    int nice_before;
    int32_t asked;
    int error, nice_after;
  } cases[] = {
      {"lower without privilege", 0, -5, EACCES, 0},
      {"above the range", 0, 25, 0, 20},
      {"below the range, raised back", 20, -30, EACCES, 20},
      {"higher", 3, 7, 0, 7},
  };
  // Pid 0 names the caller. The range is applied before the privilege check: 25 becomes 20 and is
  // stored, while -30 becomes -20, still below the present 20, and is refused as a lowering.
  for (auto &c : cases) {
    main_.p.p_nice = c.nice_before;
    EXPECT_EQ(call(sys_setpriority, {PRIO_PROCESS, 0, static_cast<uint32_t>(c.asked)}), c.error) << c.name;
    EXPECT_EQ(main_.p.p_nice, c.nice_after) << c.name;
  }
  as(root_);
  EXPECT_EQ(call(sys_setpriority, {PRIO_PROCESS, 0, static_cast<uint32_t>(-30)}), 0);
  EXPECT_EQ(main_.p.p_nice, -20);

  // The lowest nice of a user's visible processes; none visible: ESRCH.
  struct ucred *bob = cred(200, 200);
  struct proc *b1 = other(81, bob), *b2 = other(82, bob);
  b1->p_nice = 4, b2->p_nice = -2;
  ASSERT_EQ(call(sys_getpriority, {PRIO_USER, 200}), 0);
  // The value comes back in td_retval, apart from the error code, so a nice of -2 cannot be
  // mistaken for a failure.
  EXPECT_EQ(main_.td.td_retval[0], -2);
  ASSERT_EQ(call(sys_getpriority, {PRIO_PROCESS, 81}), 0);
  EXPECT_EQ(main_.td.td_retval[0], 4);
  // From here user 100 can no longer see the processes of user 200.
  see_other_uids = 0;
  as(user_);
  EXPECT_EQ(call(sys_getpriority, {PRIO_USER, 200}), ESRCH);
  EXPECT_EQ(call(sys_setpriority, {PRIO_PROCESS, 81, 5}), 0) << "a hidden process counts as found";
  EXPECT_EQ(b1->p_nice, 4);
  EXPECT_EQ(call(sys_getpriority, {PRIO_PROCESS, 99}), ESRCH);
  EXPECT_EQ(call(sys_getpriority, {7, 0}), EINVAL);
}

TEST_F(Resource, RealTimePriorities) {
  struct {
    const char *name;
    bool root;
    int32_t pid;
    k_rtprio rtp;
    int error;
  } sets[] = {
      {"real-time by a user", false, 0, {RTP_PRIO_REALTIME, 10}, EPERM},
      {"priority 32", true, 0, {RTP_PRIO_NORMAL, 32}, EINVAL},
      {"unknown class", true, 0, {5, 1}, EINVAL},
      {"normal by a user", false, 0, {RTP_PRIO_NORMAL, 4}, 0},
      {"another process by a user", false, 83, {RTP_PRIO_NORMAL, 4}, EPERM},
      {"real-time first-in-first-out by root", true, 0, {RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT, 5}, 0},
      {"no such process", true, 99, {RTP_PRIO_NORMAL, 4}, ESRCH},
  };
  // This process has the same credential as the unprivileged caller, so the EPERM row shows that
  // sharing a user is not enough to set another process's priority.
  other(83, user_);
  for (auto &c : sets) {
    as(c.root ? root_ : user_);
    put(0, c.rtp);
    EXPECT_EQ(call(sys_rtprio, {RTP_SET, static_cast<uint32_t>(c.pid), ua(0)}), c.error) << c.name;
  }
  // The row before last set this, and the failed lookup of pid 99 after it left it alone.
  // Real-time priorities start at 128 in the group, so priority 5 is stored as 133.
  EXPECT_EQ(main_.kg.kg_user_pri, 128 + 5);
  EXPECT_EQ(main_.kg.kg_pri_class, RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT);
  ASSERT_EQ(call(sys_rtprio, {RTP_LOOKUP, 0, ua(8)}), 0);
  EXPECT_EQ(get<k_rtprio>(8).type, RTP_PRIO_REALTIME | RTP_PRIO_FIFO_BIT);
  EXPECT_EQ(get<k_rtprio>(8).prio, 5);
  // Another process: its best group.
  struct proc *q = listed_.back();
  q->p_ksegrps->kg_pri_class = RTP_PRIO_IDLE;
  // Idle priorities start at 224, so 231 must be reported as 7.
  q->p_ksegrps->kg_user_pri = 224 + 7;
  ASSERT_EQ(call(sys_rtprio, {RTP_LOOKUP, 83, ua(8)}), 0);
  EXPECT_EQ(get<k_rtprio>(8).type, RTP_PRIO_IDLE);
  EXPECT_EQ(get<k_rtprio>(8).prio, 7);
  EXPECT_EQ(call(sys_rtprio, {2, 0, ua(8)}), EINVAL);
}

TEST_F(Resource, ReportedTimesNeverGoBack) {
  // Run times with exact binary fractions; ticks split them.
  struct {
    const char *name;
    struct bintime runtime;
    uint64_t ut, st, it;
    uint64_t uu, su, iu;
    const char *printed;
  } steps[] = {
      {"even split", {1, 0}, 1, 1, 0, 500000, 500000, 0, nullptr},
      {"user share falls", {1, 1ull << 62}, 1, 3, 0, 500000, 750000, 0, nullptr},
      {"run time goes back", {1, 1ull << 61}, 1, 3, 0, 500000, 750000, 0,
       "calcru: runtime went backwards from 1250000 usec to 1125000 usec for pid 50"},
      {"no ticks at all", {2, 0}, 0, 0, 0, 500000, 1500000, 0, nullptr},
      {"interrupt ticks", {4, 0}, 2, 1, 1, 2000000, 1500000, 500000, nullptr},
      {"negative run time", {-1, 0}, 2, 1, 1, 2000000, 1500000, 500000, "calcru: negative runtime of -1000000 usec"},
  };
  // Shared by all steps on purpose: the times reported by one step are the floor for the next. At
  // 1.25 s with ticks 1:3 the user share would be 312500, but 500000 was already reported, so it
  // stays and the system time gets the remaining 750000. At 4 s with ticks 2:1:1 the system share
  // of 1000000 is likewise held at 1500000, leaving 500000 for interrupts.
  struct rusage_ext rux = {};
  for (auto &s : steps) {
    // Drops earlier console output, so what is read at the end of the step was printed by this
    // calcru1 call.
    take_kout();
    rux.rux_runtime = s.runtime;
    rux.rux_uticks = s.ut, rux.rux_sticks = s.st, rux.rux_iticks = s.it;
    struct timeval up, sp;
    calcru1(&main_.p, &rux, &up, &sp);
    EXPECT_EQ(rux.rux_uu, s.uu) << s.name;
    EXPECT_EQ(rux.rux_su, s.su) << s.name;
    EXPECT_EQ(rux.rux_iu, s.iu) << s.name;
    EXPECT_EQ(static_cast<uint64_t>(up.tv_sec) * 1000000 + static_cast<uint64_t>(up.tv_usec), s.uu) << s.name;
    EXPECT_EQ(static_cast<uint64_t>(sp.tv_sec) * 1000000 + static_cast<uint64_t>(sp.tv_usec), s.su) << s.name;
    std::string out = take_kout();
    if (s.printed != nullptr) EXPECT_NE(out.find(s.printed), std::string::npos) << s.name << ": " << out;
    else EXPECT_EQ(out, "") << s.name;
  }

  // calcru keeps the reported times with the process.
  main_.td.td_state = TDS_INACTIVE;
  // Three seconds split by ticks 1:2 give the 1000000 and 2000000 microseconds expected below.
  main_.p.p_runtime = {3, 0};
  main_.p.p_uticks = 1, main_.p.p_sticks = 2;
  struct timeval up, sp;
  calcru(&main_.p, &up, &sp);
  EXPECT_EQ(main_.p.p_uu, 1000000u);
  EXPECT_EQ(main_.p.p_su, 2000000u);
  main_.td.td_state = TDS_RUNNING;
}

TEST_F(Resource, UsageRecords) {
  struct pstats *ps = pstats_alloc();
  main_.p.p_stats = ps;
  ps->p_ru.ru_nvcsw = 3;
  main_.td.td_state = TDS_INACTIVE;
  // A fraction of 1 << 63 is half a second, so this is 1.5 s; the single user tick assigns all of
  // it to user time.
  main_.p.p_runtime = {1, 1ull << 63};
  main_.p.p_uticks = 1;
  ASSERT_EQ(call(sys_getrusage, {0, ua(0)}), 0);
  auto ru = get<rusage>(0);
  EXPECT_EQ(ru.ru_utime.tv_sec, 1);
  EXPECT_EQ(ru.ru_utime.tv_usec, 500000);
  EXPECT_EQ(ru.ru_stime.tv_sec, 0);
  EXPECT_EQ(ru.ru_nvcsw, 3);
  EXPECT_EQ(call(sys_getrusage, {1, ua(0)}), EINVAL);

  // Adding a child's usage: counters add, the resident set is the larger.
  struct rusage child = {};
  child.ru_maxrss = 9, child.ru_ixrss = 2, child.ru_nivcsw = 5;
  ps->p_cru.ru_maxrss = 4, ps->p_cru.ru_nivcsw = 1;
  // Half a second with one user and one system tick. Added to the half second without ticks below,
  // it makes one second split 1:1, hence the 500000 microseconds each in the children's record.
  struct rusage_ext crux = {{0, 1ull << 63}, 1, 1, 0, 0, 0, 0};
  main_.p.p_crux = {{0, 1ull << 63}, 0, 0, 0, 0, 0, 0};
  ruadd(&ps->p_cru, &main_.p.p_crux, &child, &crux);
  EXPECT_EQ(ps->p_cru.ru_maxrss, 9);
  EXPECT_EQ(ps->p_cru.ru_ixrss, 2);
  EXPECT_EQ(ps->p_cru.ru_nivcsw, 6);
  EXPECT_EQ(main_.p.p_crux.rux_runtime.sec, 1) << "the fractions carry";
  EXPECT_EQ(main_.p.p_crux.rux_runtime.frac, 0u);
  ASSERT_EQ(call(sys_getrusage, {static_cast<uint32_t>(-1), ua(0)}), 0);
  ru = get<rusage>(0);
  EXPECT_EQ(ru.ru_utime.tv_usec, 500000);
  EXPECT_EQ(ru.ru_stime.tv_usec, 500000);
  EXPECT_EQ(ru.ru_nivcsw, 6);

  // A child's statistics start empty but keep the profiling parameters.
  struct pstats *kid = pstats_alloc();
  ps->p_prof.pr_scale = 0x10000;
  ps->p_timer[1].it_value.tv_sec = 3;
  // Filled with junk so that a zero count afterwards proves pstats_fork cleared it.
  memset(&kid->p_ru, 0x5a, sizeof kid->p_ru);
  pstats_fork(ps, kid);
  EXPECT_EQ(kid->p_prof.pr_scale, 0x10000u);
  EXPECT_EQ(kid->p_ru.ru_nvcsw, 0);
  EXPECT_EQ(kid->p_timer[1].it_value.tv_sec, 0);
  pstats_free(kid);
  pstats_free(ps);
  // The record is gone, so the pointer must not stay behind; TearDown later puts back process 0's
  // own.
  main_.p.p_stats = nullptr;
  main_.td.td_state = TDS_RUNNING;
}

// Only the address of this variable matters, as the sleep channel; its value is never used.
void *race_chan;
bool first_slept;
// Runs when a per-uid record is being allocated. The flag must be set before sleeping: the second
// thread's allocation runs this too, and if it also slept, nobody would reach the wakeup, as the
// sleep has no timeout.
void sleep_first_time() {
  if (first_slept) return;
  first_slept = true;
  tsleep(&race_chan, 84, "race", 0);
}

TEST_F(Resource, RacingLookupsShareOneRecord) {
  int64_t before = kmem::blocks(M_UIDINFO);
  struct uidinfo *a = nullptr, *b = nullptr;
  first_slept = false;
  kmem::on_waiting_alloc(M_UIDINFO, sleep_first_time);
  // The first finds no record and sleeps allocating one; the second makes
  // it meanwhile and wakes the first.
  spawn(110, [&] { a = uifind(777); });
  spawn(120, [&] {
    b = uifind(777);
    wakeup(&race_chan);
  });
  run_all();
  // Removes the hook so that later allocations no longer call it.
  kmem::on_waiting_alloc(nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // One reference for each uifind. uilookup adds none, since the record goes after exactly two
  // uifree calls despite the lookups between them.
  EXPECT_EQ(a->ui_ref, 2);
  EXPECT_EQ(uilookup(777), a);
  EXPECT_EQ(kmem::blocks(M_UIDINFO), before + 1) << "the loser's record was freed";
  uifree(a);
  EXPECT_EQ(uilookup(777), a);
  uifree(b);
  EXPECT_EQ(uilookup(777), nullptr);
  EXPECT_EQ(kmem::blocks(M_UIDINFO), before);
}

TEST_F(Resource, ProcessAndSocketBufferCounts) {
  struct uidinfo *ui = uifind(778);
  // The last argument is the maximum, and 0 turns the check off. From 1, adding 1 under a maximum
  // of 1 is refused and leaves the count; without a maximum it reaches 2.
  EXPECT_EQ(chgproccnt(ui, 1, 1), 1);
  EXPECT_EQ(chgproccnt(ui, 1, 1), 0) << "at the maximum";
  EXPECT_EQ(chgproccnt(ui, 1, 0), 1) << "no maximum";
  EXPECT_EQ(ui->ui_proccnt, 2);
  // A decrease is not held to the maximum. 2 - 3 leaves -1, which is reported on the console but
  // still stored.
  EXPECT_EQ(chgproccnt(ui, -3, 1), 1);
  EXPECT_NE(take_kout().find("negative proccnt for uid = 778\n"), std::string::npos);

  u_int hiwat = 0;
  EXPECT_EQ(chgsbsize(ui, &hiwat, 1000, 1500), 1);
  // The change is charged, not the new size: 1000 more on top of 1000 makes 2000, over 1500, so
  // both the total and the mark stay.
  EXPECT_EQ(chgsbsize(ui, &hiwat, 2000, 1500), 0);
  EXPECT_EQ(hiwat, 1000u);
  ui->ui_sbsize = 5000;  // above the maximum: shrinking still goes
  // The mark falls from 1000 to 500, so 500 comes off the total: 5000 becomes 4500.
  EXPECT_EQ(chgsbsize(ui, &hiwat, 500, 1500), 1);
  EXPECT_EQ(ui->ui_sbsize, 4500);
  EXPECT_EQ(hiwat, 500u);
  take_kout();
  // Drops the last reference while both counts are still nonzero, which makes uifree print one
  // line for each.
  uifree(ui);
  std::string out = take_kout();
  EXPECT_NE(out.find("freeing uidinfo: uid = 778, sbsize = 4500\n"), std::string::npos) << out;
  EXPECT_NE(out.find("freeing uidinfo: uid = 778, proccnt = -1\n"), std::string::npos) << out;
}

}  // namespace
