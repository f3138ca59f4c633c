// kern.proc: the 768-byte export record read at its i386 offsets, the
// listings by thread and by process with their selectors, the argument
// strings with their size limit, and a listing that loses its process.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kmem_hooks.h"
#include "support/kernel_threads.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kinfo_proc.h"
#include "sys/pcpu.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/jail.h"
#include "sys/vnode.h"

namespace {

// A process record the test lists (its thread never runs).
struct proc_record {
  struct proc p;
  struct thread td;
  struct ksegrp kg;
};

using pidlist = list<proc, &proc::p_hash>;
using memberlist = list<proc, &proc::p_pglist>;

// Copies the value out with memcpy, so the offset need not suit T's alignment on the host. The
// caller keeps off + sizeof(T) within the record, as nothing here checks it.
template <typename T>
T at(const std::vector<unsigned char> &rec, size_t off) {
  T v;
  memcpy(&v, rec.data() + off, sizeof v);
  return v;
}

struct sysentvec test_sysvec = {};

// Fixture for a small process table. SetUp builds one session, one group and process 9030, whose
// thread becomes both curthread and the caller of each sysctl; cases add further processes with
// add() and query them through read() and args_call(). TearDown unlinks whatever is still listed
// before the records are freed.
class ProcSysctl : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    static bool once = false;
    // The registration and the process limit are global to the program, so they are set up once
    // however many cases run in it.
    if (!once) {
      // The lock pools, locks and process table are the start-up's.
      sysctl_register_all(nullptr);
      maxproc = 64;
      once = true;
    }
    test_sysvec.sv_name = "Halvern ELF32";
    mtx_init(&sess_.s_mtx, "session", nullptr, MTX_DEF);
    sess_.s_sid = 9030;
    // 25 characters and the NUL. The name is longer than the 17 characters the record shows, so
    // the cut can be seen.
    memcpy(sess_.s_login, "operator-with-a-long-name", 26);
    pg_.pg_id = 9030;
    pg_.pg_jobc = 2;
    pg_.pg_session = &sess_;
    // Must come before the first add(), which inserts into this list.
    memberlist::of(pg_.pg_members).init();
    me_ = add(9030, cred(100, 100));
    sess_.s_leader = me_;
    // fill_kinfo_proc judges what to show by curthread's credential, so the current thread must be
    // the same process that as_ names.
    PCPU_SET(curthread, me_->p_threads);
    as_ = me_->p_threads;
  }
  void TearDown() override {
    // Put back first, because the thread curthread points at belongs to a record about to go.
    PCPU_SET(curthread, &main_.td);
    for (auto &k : procs_) {
      struct proc *p = &k->p;
      // The checks let a case leave a record half used: one that lends only its thread has pid 0,
      // and a process that was reaped during the case is in neither the hash nor a list. Removing
      // an unlinked entry would damage the list.
      if (p->p_pid != 0 && pid_exists(p->p_pid) == p) pidlist::remove(p);
      if (listed(p)) proclist::remove(p);
      pargs_drop(p->p_args);
      pstats_free(p->p_stats);
    }
    // Each credential has the single reference crget gave it, held by creds_; p_ucred and td_ucred
    // borrow it, so it is freed once, after the processes are unlinked.
    for (struct ucred *cr : creds_) crfree(cr);
    mtx_destroy(&sess_.s_mtx);
    KernelThreads::TearDown();
  }
  // Compares addresses along both the live and the zombie list, since proclist::remove needs an
  // entry that is really linked.
  bool listed(struct proc *p) {
    for (struct proc *q = proclist::of(allproc).first(); q != nullptr; q = proclist::next(q))
      if (q == p) return true;
    for (struct proc *q = proclist::of(zombproc).first(); q != nullptr; q = proclist::next(q))
      if (q == p) return true;
    return false;
  }
  // The saved uid follows the effective one, so cred(200, 300) gives 200, 300 and 200. The group
  // ids all differ (10 and 11 in the list, 12 real, 13 saved), so a record that mixes them up
  // shows it.
  struct ucred *cred(uid_t uid, uid_t ruid) {
    struct ucred *cr = crget();
    cr->cr_uid = uid, cr->cr_ruid = ruid, cr->cr_svuid = uid;
    cr->cr_ngroups = 2;
    cr->cr_groups[0] = 10, cr->cr_groups[1] = 11;
    cr->cr_rgid = 12, cr->cr_svgid = 13;
    creds_.push_back(cr);
    return cr;
  }
  // A live process of one thread in the test's group and session. The
  // cases' pids are in the 9000s, above any the program's own processes
  // reach, so that each pid names one process.
  struct proc *add(pid_t pid, struct ucred *cr) {
    procs_.push_back(std::make_unique<proc_record>());
    proc_record *k = procs_.back().get();
    memset(&k->p, 0, sizeof k->p);
    memset(&k->td, 0, sizeof k->td);
    memset(&k->kg, 0, sizeof k->kg);
    struct proc *p = &k->p;
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pid = pid;
    p->p_ucred = cr;
    p->p_state = PRS_NORMAL;
    // Marks the process resident; without it the record carries no usage and no run time.
    p->p_sflag = PS_INMEM;
    p->p_stats = pstats_alloc();
    p->p_ksegrps = &k->kg;
    p->p_threads = &k->td;
    p->p_numthreads = 1;
    p->p_pgrp = &pg_;
    p->p_session = &sess_;
    p->p_sysent = &test_sysvec;
    // Inserted at the head, so the newest process comes first, which the expected group listing
    // relies on.
    memberlist::of(pg_.pg_members).insert_head(p);
    k->kg.kg_proc = p;
    k->kg.kg_threads = &k->td;
    k->td.td_proc = p;
    k->td.td_ksegrp = &k->kg;
    k->td.td_ucred = cr;
    // Derived from the pid so that a case can predict it: 9031 gives thread id 109031.
    k->td.td_tid = 100000 + pid;
    k->td.td_state = TDS_INHIBITED;
    k->td.td_inhibitors = TDI_SLEEPING;
    k->td.td_wmesg = "select-wait";
    // Comes last, because from here on lookups and listings can find the process and must see it
    // complete.
    proc_hash_insert(p);
    return p;
  }
  // Records of a kern.proc node: its name after kern.proc.
  int read(std::vector<int> sub, std::vector<std::vector<unsigned char>> *recs, size_t *query = nullptr) {
    std::vector<int> name = {CTL_KERN, KERN_PROC};
    name.insert(name.end(), sub.begin(), sub.end());
    size_t len = 0;
    int error = kernel_sysctl(as_, name.data(), static_cast<u_int>(name.size()), nullptr, nullptr, nullptr, 0, &len, 0);
    if (error != 0) return error;
    if (query != nullptr) *query = len;
    std::vector<unsigned char> buf(len);
    size_t got = 0;
    error = kernel_sysctl(as_, name.data(), static_cast<u_int>(name.size()), buf.data(), &len, nullptr, 0, &got, 0);
    if (error != 0) return error;
    recs->clear();
    // Splits by the bytes really written, not by the buffer size, since the estimate includes room
    // for more records than are listed.
    for (size_t off = 0; off + KINFO_PROC_SIZE <= got; off += KINFO_PROC_SIZE)
      recs->emplace_back(buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + KINFO_PROC_SIZE));
    return 0;
  }
  // One entry per record, not per process: a process with two threads listed by thread appears
  // twice.
  std::vector<pid_t> pids(const std::vector<std::vector<unsigned char>> &recs) {
    std::vector<pid_t> v;
    for (auto &r : recs) v.push_back(at<int32_t>(r, 40));
    return v;
  }
  // A null `out` makes this a pure write and a null `newp` a pure read. On success the string
  // takes its length from `got`, so NULs between arguments survive; on error *out is unchanged.
  int args_call(pid_t pid, const void *newp, size_t newlen, std::string *out) {
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ARGS, pid};
    char buf[512];
    size_t len = sizeof buf, got = 0;
    int error = kernel_sysctl(as_, name, 4, out != nullptr ? buf : nullptr, out != nullptr ? &len : nullptr, newp,
                              newlen, &got, 0);
    if (error == 0 && out != nullptr) out->assign(buf, got);
    return error;
  }

  struct session sess_ = {};
  struct pgrp pg_ = {};
  struct proc *me_ = nullptr;
  struct thread *as_ = nullptr;
  // Held by pointer because lists and threads store addresses inside the records, and those must
  // not move when the vector grows.
  std::vector<std::unique_ptr<proc_record>> procs_;
  std::vector<struct ucred *> creds_;
};

TEST_F(ProcSysctl, RecordFieldsAtTheirOffsets) {
  struct proc *parent = add(9002, cred(0, 0));
  struct proc *p = add(9031, cred(100, 200));
  p->p_pptr = parent;
  p->p_nice = -3;
  p->p_xstat = 0x300;
  p->p_flag = P_SUGID;
  p->p_rtflags = PXF_POLICY;
  // Copies 20 characters without a NUL; the next line overwrites the last one, leaving the 19 of
  // "a-command-name-of-1".
  memcpy(p->p_comm, "a-command-name-of-19", 20);
  p->p_comm[19] = '\0';
  struct sigacts *ps = sigacts_alloc();
  p->p_sigacts = ps;
  SIGADDSET(ps->ps_sigignore, SIGURG);
  SIGADDSET(ps->ps_sigcatch, SIGUSR1);
  SIGADDSET(p->p_siglist, SIGHUP);
  struct thread *td = p->p_threads;
  SIGADDSET(td->td_siglist, 40);
  SIGADDSET(td->td_sigmask, SIGINT);
  // Seconds and a binary fraction in units of 2^-64: 2^63 is one half, so 2.5 seconds, reported as
  // 2500000 microseconds.
  p->p_runtime = {2, 1ull << 63};
  struct vnode trace_vnode = {};
  p->p_tracevp = &trace_vnode;

  std::vector<std::vector<unsigned char>> recs;
  ASSERT_EQ(read({KERN_PROC_PID, 9031}, &recs), 0);
  // The vnode is a local of this case, so the process lets go of it as soon as the record has been
  // read.
  p->p_tracevp = nullptr;
  ASSERT_EQ(recs.size(), 1u);
  auto &r = recs[0];
  EXPECT_EQ(at<uint32_t>(r, 0), 768u);
  EXPECT_EQ(at<int32_t>(r, 40), 9031);
  EXPECT_EQ(at<int32_t>(r, 44), 9002) << "parent";
  EXPECT_EQ(at<int32_t>(r, 48), 9030) << "group";
  EXPECT_EQ(at<int32_t>(r, 56), 9030) << "session";
  EXPECT_EQ(at<int16_t>(r, 64), 2) << "job-control count";
  EXPECT_EQ(at<int32_t>(r, 68), -1) << "no controlling terminal";
  EXPECT_EQ(at<uint32_t>(r, 72), 1u << (SIGHUP - 1));
  // Signal 40 is bit 39 of the set, which is bit 7 of the second 32-bit word (39 - 32).
  EXPECT_EQ(at<uint32_t>(r, 76), 1u << 7) << "the thread's pending signal 40";
  EXPECT_EQ(at<uint32_t>(r, 88), 1u << (SIGINT - 1));
  EXPECT_EQ(at<uint32_t>(r, 104), 1u << (SIGURG - 1));
  EXPECT_EQ(at<uint32_t>(r, 120), 1u << (SIGUSR1 - 1));
  EXPECT_EQ(at<uint32_t>(r, 136), 100u);
  EXPECT_EQ(at<uint32_t>(r, 140), 200u);
  EXPECT_EQ(at<uint32_t>(r, 148), 12u);
  EXPECT_EQ(at<uint32_t>(r, 152), 13u);
  EXPECT_EQ(at<int16_t>(r, 156), 2);
  EXPECT_EQ(at<uint32_t>(r, 164), 11u);
  EXPECT_EQ(at<uint16_t>(r, 248), 0x300);
  EXPECT_EQ(at<uint64_t>(r, 272), 2500000u) << "run time in microseconds";
  EXPECT_EQ(at<int32_t>(r, 296), P_SUGID);
  EXPECT_EQ(at<int8_t>(r, 308), SSLEEP);
  EXPECT_EQ(at<int8_t>(r, 309), -3);
  // The strings below lie back to back, each with its NUL: 314 + 16 + 1 is 331, and 331 + 8 + 1 is
  // 340. A cut one character too long would run into the next field.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[314])), "a-command-name-o") << "cut to 16";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[331])), "select-w") << "cut to 8";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[340])), "operator-with-a-l") << "cut to 17";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[367])), "a-command-name-of-1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r[387])), "Halvern ELF32");
  EXPECT_EQ(at<int32_t>(r, 516), 1);
  EXPECT_EQ(at<int32_t>(r, 520), 109031);
  EXPECT_EQ(at<int32_t>(r, 756), PXF_POLICY);
  // The record has i386-sized pointers, so a host address is expected cut to its low 32 bits.
  EXPECT_EQ(at<uint32_t>(r, 20), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&trace_vnode)))
      << "the trace file";
  EXPECT_EQ(at<uint32_t>(r, 300) & KI_SLEADER, 0u);
  for (size_t off : {16u, 404u, 680u}) EXPECT_EQ(r[off], 0) << off;

  // Thread states, a stopped process, a zombie and a jailed credential.
  struct {
    const char *name;
    int state, inhibitors, pflag;
    const char *lock;
    int stat;
  } states[] = {
      {"running", TDS_RUNNING, 0, 0, nullptr, SRUN},
      {"on the run queue", TDS_RUNQ, 0, 0, nullptr, SRUN},
      {"stopped", TDS_INHIBITED, TDI_SLEEPING, 0x20000, nullptr, SSTOP},
      {"blocked on a lock", TDS_INHIBITED, TDI_LOCK, 0, "vm page queue", SLOCK},
      {"suspended", TDS_INHIBITED, TDI_SUSPENDED, 0, nullptr, SWAIT},
  };
  p->p_sflag = 0;  // not resident: no usage, so no run time to report
  // Each row changes the same process in place and fills a record directly, without a listing. The
  // "stopped" row has the sleeping thread that gave SSLEEP above, so it shows that the process
  // flag outweighs the thread's state.
  for (auto &s : states) {
    td->td_state = s.state;
    td->td_inhibitors = s.inhibitors;
    td->td_lockname = s.lock;
    p->p_flag = s.pflag;
    struct kinfo_proc kp;
    PROC_LOCK(p);
    fill_kinfo_proc(p, &kp);
    PROC_UNLOCK(p);
    EXPECT_EQ(kp.ki_stat, s.stat) << s.name;
    if (s.lock != nullptr) {
      // "vm page queue" cut to 8 characters, the last being the space.
      EXPECT_STREQ(kp.ki_lockname, "vm page ") << s.name;
      EXPECT_TRUE(kp.ki_kiflag & KI_LOCKBLOCK) << s.name;
    }
  }
  // A jailed process shows its jail's number to a reader outside any
  // jail, and only the flag to a jailed reader.
  struct prison jail = {};
  jail.pr_id = 7;
  p->p_ucred->cr_prison = &jail;
  struct kinfo_proc kp;
  fill_kinfo_proc(p, &kp);
  EXPECT_TRUE(kp.ki_flag & P_JAILED);
  EXPECT_EQ(kp.ki_jid, 7);
  struct ucred *reader = curthread->td_ucred;
  struct ucred jailed_reader = {};
  jailed_reader.cr_prison = &jail;
  // Swapped in for one call and put back before the checks, as the credential is a local.
  curthread->td_ucred = &jailed_reader;
  fill_kinfo_proc(p, &kp);
  curthread->td_ucred = reader;
  EXPECT_TRUE(kp.ki_flag & P_JAILED);
  EXPECT_EQ(kp.ki_jid, 0);
  // The jail is a local too, and the credential outlives it until TearDown frees it.
  p->p_ucred->cr_prison = nullptr;
  p->p_sigacts = nullptr;
  // TearDown does not free signal actions, so the case detaches and frees its own.
  sigacts_free(ps);
}

TEST_F(ProcSysctl, ListingsByThreadByProcessAndSelector) {
  struct proc *a = add(9041, cred(100, 100)), *b = add(9042, cred(200, 300));
  // b has a second thread.
  procs_.push_back(std::make_unique<proc_record>());
  // Only the thread of this record is used; its process keeps pid 0, which TearDown takes as not
  // listed.
  struct thread *t2 = &procs_.back()->td;
  memset(t2, 0, sizeof *t2);
  t2->td_proc = b;
  t2->td_ksegrp = b->p_ksegrps;
  t2->td_tid = 100999;
  b->p_threads->td_kgnext = t2;
  b->p_numthreads = 2;
  b->p_pgrp = nullptr;  // no group: never matches a group selector
  (void)a;

  std::vector<std::vector<unsigned char>> recs;
  size_t query = 0;
  ASSERT_EQ(read({KERN_PROC_ALL}, &recs, &query), 0);
  std::vector<pid_t> all = pids(recs);
  EXPECT_EQ(std::count(all.begin(), all.end(), 9042), 2) << "one record per thread";
  // The first call's estimate against the second call's count: four records would give (4 + 5) *
  // 768 = 6912 bytes.
  EXPECT_EQ(query, (all.size() + 5) * KINFO_PROC_SIZE) << "five records of slack";
  ASSERT_EQ(read({KERN_PROC_PROC}, &recs), 0);
  all = pids(recs);
  EXPECT_EQ(std::count(all.begin(), all.end(), 9042), 1) << "one record per process";
  // The flag is or-ed into the selector, so a lookup by pid returns one record per thread too.
  ASSERT_EQ(read({KERN_PROC_PID | KERN_PROC_INC_THREAD, 9042}, &recs), 0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(at<int32_t>(recs[1], 520), 100999);

  struct {
    const char *name;
    std::vector<int> sub;
    int error;
    // Pids in listing order, newest process first. 9042 is missing from the group row because its
    // group was cleared, yet stays in the session row through p_session.
    std::vector<pid_t> want;
  } cases[] = {
      {"effective uid", {KERN_PROC_UID, 200}, 0, {9042}},
      {"real uid", {KERN_PROC_RUID, 300}, 0, {9042}},
      {"real uid of another", {KERN_PROC_RUID, 200}, 0, {}},
      {"group", {KERN_PROC_PGRP, 9030}, 0, {9041, 9030}},
      {"session", {KERN_PROC_SESSION, 9030}, 0, {9042, 9041, 9030}},
      {"effective gid", {KERN_PROC_GID, 10}, 0, {9042, 9041, 9030}},
      {"no such pid", {KERN_PROC_PID, 999}, ESRCH, {}},
      {"pid without its argument", {KERN_PROC_PID}, EINVAL, {}},
      {"uid with two arguments", {KERN_PROC_UID, 1, 2}, EINVAL, {}},
      {"all with an argument", {KERN_PROC_PROC, 1, 2}, EINVAL, {}},
  };
  for (auto &c : cases) {
    EXPECT_EQ(read(c.sub, &recs), c.error) << c.name;
    // After an error `recs` still holds the previous row's records, so they are compared only on
    // success.
    if (c.error == 0) EXPECT_EQ(pids(recs), c.want) << c.name;
  }

  // A process the reader may not see is left out.
  see_other_uids = 0;
  // The reader has uid 100 and the process 200 and 300. A listing by uid skips it and succeeds
  // empty, while a lookup by pid answers as if it did not exist.
  ASSERT_EQ(read({KERN_PROC_UID, 200}, &recs), 0);
  EXPECT_TRUE(recs.empty());
  EXPECT_EQ(read({KERN_PROC_PID, 9042}, &recs), ESRCH);
  // A global setting, put back for the cases that follow.
  see_other_uids = 1;
  b->p_threads->td_kgnext = nullptr;
}

TEST_F(ProcSysctl, ArgumentStringsAndTheirLimit) {
  struct proc *other = add(9051, cred(100, 100));
  std::string out;
  ASSERT_EQ(args_call(9030, nullptr, 0, &out), 0);
  EXPECT_EQ(out, "") << "no arguments yet";
  // The longest string accepted and the shortest refused, one byte apart, so a limit that shifts
  // either way fails here.
  std::string fits(244, 'a'), over(245, 'b');
  ASSERT_EQ(args_call(9030, fits.data(), fits.size(), nullptr), 0);
  ASSERT_EQ(args_call(9030, nullptr, 0, &out), 0);
  EXPECT_EQ(out, fits);
  EXPECT_EQ(args_call(9030, over.data(), over.size(), nullptr), ENOMEM);
  // Both processes run under uid 100, so the refusal comes from the target being another process,
  // not from its owner.
  EXPECT_EQ(args_call(9051, fits.data(), fits.size(), nullptr), EPERM) << "another process's";
  EXPECT_EQ(args_call(999, nullptr, 0, &out), ESRCH);

  // Shared with a child until either is given new strings.
  other->p_args = me_->p_args;
  // Two processes now point at one set of strings and TearDown drops a reference for each, so the
  // second pointer needs its own.
  pargs_hold(other->p_args);
  // The length is given because the string has a NUL inside; built from the literal alone it would
  // end after "ls".
  const std::string ls("ls\0-l\0", 6);
  ASSERT_EQ(args_call(9030, ls.data(), ls.size(), nullptr), 0);
  ASSERT_EQ(args_call(9051, nullptr, 0, &out), 0);
  // The old strings are intact, so the write replaced only the caller's pointer, and the refused
  // 245-byte write above changed nothing.
  EXPECT_EQ(out, fits);
  ASSERT_EQ(args_call(9030, nullptr, 0, &out), 0);
  EXPECT_EQ(out, ls);
}

// A request whose copy-out reaps the process it is given.
struct vanishing {
  // Must stay the first member: out() receives a pointer to the request and casts it back to the
  // whole structure.
  struct sysctl_req req = {};
  struct proc *victim = nullptr;
  int records = 0;
  static int out(struct sysctl_req *r, const void *, size_t) {
    auto *v = reinterpret_cast<vanishing *>(r);
    v->records++;
    // Unlinks the victim from the process list and the pid hash under the exclusive lock, then
    // reports success, so the error the case expects cannot come from the copy itself.
    sx_xlock(&allproc_lock);
    proclist::remove(v->victim);
    pidlist::remove(v->victim);
    sx_xunlock(&allproc_lock);
    return 0;
  }
};

TEST_F(ProcSysctl, AProcessThatExitsDuringTheCopyIsEagain) {
  struct proc *p = add(9061, cred(100, 100));
  vanishing v;
  v.req.oldfunc = vanishing::out;
  v.victim = p;
  // sysctl_out_proc is entered with the process locked and returns with it unlocked, also when it
  // fails.
  PROC_LOCK(p);
  EXPECT_EQ(sysctl_out_proc(p, &v.req, KERN_PROC_NOTHREADS), EAGAIN);
  // One record went out before the loss was noticed, so the EAGAIN comes from a check made after
  // the copy.
  EXPECT_EQ(v.records, 1);
  EXPECT_FALSE(mtx_owned(&p->p_mtx)) << "unlocked inside";
}

TEST_F(ProcSysctl, AbiNameAndAProcessWithoutExecutable) {
  char buf[64];
  size_t len = sizeof buf, got = 0;
  int sv[] = {CTL_KERN, KERN_PROC, KERN_PROC_SV_NAME, 9030};
  ASSERT_EQ(kernel_sysctl(as_, sv, 4, buf, &len, nullptr, 0, &got, 0), 0);
  EXPECT_STREQ(buf, "Halvern ELF32");
  // A name of three numbers lacks the pid.
  EXPECT_EQ(kernel_sysctl(as_, sv, 3, buf, &len, nullptr, 0, &got, 0), EINVAL);
  // The caller by its pid, and -1, which means the calling process; neither has an executable to
  // name.
  for (int pid : {9030, -1}) {
    int path[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, pid};
    // The call may change the length, so each round sets it again.
    len = sizeof buf;
    EXPECT_EQ(kernel_sysctl(as_, path, 4, buf, &len, nullptr, 0, &got, 0), ENOENT) << pid;
  }
}

}  // namespace
