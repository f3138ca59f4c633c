// Credentials: reference counts and copies, the exported form, the
// privilege check and the rules for seeing, signalling, scheduling and
// debugging another process.
#include <cstddef>
#include <cstring>

#include <initializer_list>
#include <string>

#include "kmem_hooks.h"
#include "support/user_memory.h"
#include "sys/bootparam.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "support/kernel_threads.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Checks the kernel's credential code by building credentials and processes by hand, calling the
// kernel functions on them and comparing error numbers, ids and reference counts. The fixture Cred
// lends its main thread and process an identity and makes other processes to act on. Setters
// builds on it with a small user address range and a credential that the set-id calls may replace
// while a test runs. All tests share the main process and the global policy switches, so set-up
// gives the switches known values, and tear-down restores the process's borrowed fields before it
// releases the credentials.
MALLOC_DECLARE(M_CRED);

// The identity calls by their link names (the host C library has its own).
extern "C" {
int k_getpid(struct thread *, void *) __asm__("halvern_getpid");
int k_getppid(struct thread *, void *) __asm__("halvern_getppid");
int k_getpgrp(struct thread *, void *) __asm__("halvern_getpgrp");
int k_getuid(struct thread *, void *) __asm__("halvern_getuid");
int k_geteuid(struct thread *, void *) __asm__("halvern_geteuid");
int k_getgid(struct thread *, void *) __asm__("halvern_getgid");
int k_getegid(struct thread *, void *) __asm__("halvern_getegid");
int k_issetugid(struct thread *, void *) __asm__("halvern_issetugid");
// These calls read their arguments from an array of 32-bit words, which Setters::call builds. The
// return value is the error number; results go to td_retval or to user memory.
int sys_setuid(struct thread *, void *);
int sys_seteuid(struct thread *, void *);
int sys_setgid(struct thread *, void *);
int sys_setegid(struct thread *, void *);
int sys_setreuid(struct thread *, void *);
int sys_setregid(struct thread *, void *);
int sys_setresuid(struct thread *, void *);
int sys_setresgid(struct thread *, void *);
int sys_setgroups(struct thread *, void *);
int sys_getgroups(struct thread *, void *);
int sys_getresuid(struct thread *, void *);
int sys_getresgid(struct thread *, void *);
int sys_getlogin(struct thread *, void *);
int sys_setlogin(struct thread *, void *);
int sys_setpgid(struct thread *, void *);
int sys_setsid(struct thread *, void *);
}

namespace {

// The order is effective, real, saved, so {0, 5, 5} is effective root with real uid 5. A list of
// three values leaves the group ids zero. IdentityChangesTable compares whole records with memcmp,
// so a new field must not bring padding with it.
struct ids {
  uid_t uid, ruid, svuid;
  gid_t gid, rgid, svgid;
};

// The list made owns one reference to each credential that cred() returns, until TearDown. The
// helpers as() and target() only store the pointer and take no reference, so a test must not
// release these credentials itself.
class Cred : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    saved_ = main_.p;  // the cases act as a user process: process 0 is given back
    saved_cred_ = main_.td.td_ucred;
    // Set afresh before each test, so a test may change the switches, or stop halfway at a failed
    // assertion, without affecting the next one that uses this fixture.
    suser_enabled = see_other_uids = see_other_gids = conservative_signals = unprivileged_proc_debug = 1;
    securelevel = -1;
  }
  void TearDown() override {
    // Put back field by field: assigning saved_ whole would also overwrite the process lock and
    // whatever else in the process has changed since SetUp.
    main_.p.p_pid = saved_.p_pid, main_.p.p_flag = saved_.p_flag;
    main_.p.p_pptr = saved_.p_pptr, main_.p.p_pgrp = saved_.p_pgrp, main_.p.p_session = saved_.p_session;
    // Must come before the releases below, or the process and thread would still point at a
    // credential that has been freed.
    main_.p.p_ucred = saved_.p_ucred, main_.td.td_ucred = saved_cred_;
    for (struct ucred *cr : made) crfree(cr);
    made.clear();
    KernelThreads::TearDown();
  }
  struct ucred *cred(ids i) {
    struct ucred *cr = crget();
    cr->cr_uid = i.uid, cr->cr_ruid = i.ruid, cr->cr_svuid = i.svuid;
    cr->cr_ngroups = 1;
    // Entry 0 of the group list is the effective gid, so a usable credential has a group count of
    // at least 1.
    cr->cr_groups[0] = i.gid;
    cr->cr_rgid = i.rgid, cr->cr_svgid = i.svgid;
    made.push_back(cr);
    return cr;
  }
  // The test's own thread acting with `cr`.
  struct thread *as(struct ucred *cr) {
    // Thread and process both get the pointer, so a check finds the same identity whichever of the
    // two it starts from.
    main_.td.td_ucred = cr;
    main_.p.p_ucred = cr;
    return &main_.td;
  }
  // Another process with `cr`.
  struct proc *target(struct ucred *cr, int flags = 0) {
    // Each process has its own allocation, so pointers returned earlier stay valid when the vector
    // grows. It starts zeroed, which leaves parent, group and session null until a test sets them.
    others.push_back(std::make_unique<struct proc>());
    struct proc *p = others.back().get();
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_ucred = cr;
    p->p_flag = flags;
    // The size is read after the push, so the first process gets pid 501, the next 502, and so on.
    p->p_pid = 500 + static_cast<pid_t>(others.size());
    return p;
  }
  std::vector<struct ucred *> made;
  std::vector<std::unique_ptr<struct proc>> others;
  struct proc saved_ = {};
  struct ucred *saved_cred_ = nullptr;
};

TEST_F(Cred, ReferencesCopiesAndRelease) {
  // Counts are compared with this starting value, since other code may hold blocks of the same
  // type.
  int64_t before = kmem::blocks(M_CRED);
  struct ucred *cr = crget();
  EXPECT_EQ(cr->cr_ref, 1u);
  EXPECT_FALSE(crshared(cr));
  // crhold returns its argument, so taking a reference and storing the pointer can be one
  // expression.
  EXPECT_EQ(crhold(cr), cr);
  EXPECT_TRUE(crshared(cr));
  cr->cr_uid = 7, cr->cr_ruid = 8, cr->cr_svuid = 9, cr->cr_ngroups = 2;
  cr->cr_groups[0] = 20, cr->cr_groups[1] = 21, cr->cr_rgid = 22, cr->cr_svgid = 23;
  cr->cr_spare = cr;  // never copied
  struct ucred *dup = crdup(cr);
  EXPECT_EQ(dup->cr_ref, 1u);
  EXPECT_EQ(dup->cr_spare, nullptr);
  // The copy's lock is picked from the pool by the copy's own address; it is not the original's
  // pointer carried over.
  EXPECT_EQ(dup->cr_mtxp, mtx_pool_find(mtxpool_sleep, dup));
  EXPECT_EQ(memcmp(&dup->cr_uid, &cr->cr_uid, offsetof(struct ucred, cr_spare)), 0);
  // The count goes from 2 to 1, so the original and its copy both still exist: two blocks above
  // the start. Only the second release frees the original.
  crfree(cr);
  EXPECT_EQ(kmem::blocks(M_CRED), before + 2);
  crfree(cr);
  crfree(dup);
  EXPECT_EQ(kmem::blocks(M_CRED), before);
}

// A thread that finds its process's credential replaced (as the set-id
// calls do) takes a reference of its own to the new one and drops its
// reference to the old: the old goes, and the process's release of the new
// one later leaves the thread's.
TEST_F(Cred, ThreadUpdateHoldsTheNewCredentialAndDropsTheOld) {
  int64_t before = kmem::blocks(M_CRED);
  struct ucred *old = crget();  // the process's reference
  main_.p.p_ucred = old;
  main_.td.td_ucred = crhold(old);  // the thread's, as fork gives it
  struct ucred *now = crget();
  main_.p.p_ucred = now;
  // The old credential drops from 2 references to 1 and survives on the thread's, so both blocks
  // are still counted.
  crfree(old);
  ASSERT_EQ(kmem::blocks(M_CRED), before + 2);
  // The new credential goes from 1 reference to 2 and the old one from 1 to 0, which frees it.
  cred_update_thread(&main_.td);
  EXPECT_EQ(main_.td.td_ucred, now);
  EXPECT_EQ(now->cr_ref, 2u);
  EXPECT_EQ(kmem::blocks(M_CRED), before + 1) << "the old credential went with the thread's reference";
  crfree(now);  // the process lets go, as at exit
  EXPECT_EQ(now->cr_ref, 1u);
  // A thread without a credential just takes one.
  main_.td.td_ucred = nullptr;
  cred_update_thread(&main_.td);
  EXPECT_EQ(now->cr_ref, 2u);
  // Setting the thread's pointer to null did not give up the reference it stood for. The update
  // then added another, so two releases are needed to reach zero.
  crfree(now);
  crfree(now);
  main_.td.td_ucred = nullptr;
  EXPECT_EQ(kmem::blocks(M_CRED), before);
}

TEST_F(Cred, ExportedRecordHasItsLayout) {
  struct ucred *cr = cred({1001, 1002, 1003, 30, 31, 32});
  cr->cr_ngroups = 2;
  cr->cr_groups[1] = 77;
  unsigned char raw[80];
  // The fill makes any byte the export leaves unwritten show up as 0xee where a zero or a value is
  // expected.
  memset(raw, 0xee, sizeof raw);
  cru2x(cr, reinterpret_cast<struct xucred *>(raw));
  uint32_t w[20];
  memcpy(w, raw, sizeof w);
  EXPECT_EQ(w[0], 0u);     // version
  EXPECT_EQ(w[1], 1001u);  // effective uid
  EXPECT_EQ(w[2], 2u);     // group count, then zero padding
  EXPECT_EQ(w[3], 30u);
  EXPECT_EQ(w[4], 77u);
  // Words 5 to 19 must be zero, which also shows that the real and saved ids (1002, 1003, 31, 32)
  // and unused group entries are not exported.
  for (int i = 5; i < 20; i++) EXPECT_EQ(w[i], 0u) << "word " << i;
}

TEST_F(Cred, PrivilegeCheck) {
  struct prison *jail = reinterpret_cast<struct prison *>(&others);  // any non-null prison
  // Without flags the effective uid decides; with SUSER_RUID the real one does. So {0, 5, 5} is
  // refused and {5, 0, 5} is allowed when that flag is given. The field enabled is loaded into
  // suser_enabled for its row.
  struct {
    const char *name;
    ids who;
    bool jailed;
    int enabled, flags, priv, want;
  } cases[] = {
      {"root", {0, 0, 0}, false, 1, 0, PRIV_ROOT, 0},
      {"root, another privilege", {0, 5, 5}, false, 1, 0, PRIV_CRED_SETUID, 0},
      {"user", {5, 5, 5}, false, 1, 0, PRIV_ROOT, EPERM},
      {"effective root, real uid asked", {0, 5, 5}, false, 1, SUSER_RUID, PRIV_ROOT, EPERM},
      {"real root, real uid asked", {5, 0, 5}, false, 1, SUSER_RUID, PRIV_ROOT, 0},
      {"root without superuser privilege", {0, 0, 0}, false, 0, 0, PRIV_ROOT, EPERM},
      {"root without superuser privilege, low port", {0, 0, 0}, false, 0, 0, PRIV_NETINET_RESERVEDPORT, EPERM},
      {"jailed root", {0, 0, 0}, true, 1, SUSER_ALLOWJAIL, PRIV_ROOT, EPERM},
  };
  for (auto &c : cases) {
    struct ucred *cr = cred(c.who);
    if (c.jailed) cr->cr_prison = jail;
    suser_enabled = c.enabled;
    as(cr);
    EXPECT_EQ(priv_check_cred(cr, c.priv, c.flags), c.want) << c.name;
    // suser and suser_xxx are given no privilege number, so they are compared only on rows that
    // ask for PRIV_ROOT without flags.
    if (c.priv == PRIV_ROOT && c.flags == 0) {
      EXPECT_EQ(suser(&main_.td), c.want) << c.name;
      EXPECT_EQ(suser_xxx(nullptr, &main_.td, 0), c.want) << c.name;
    }
    cr->cr_prison = nullptr;
  }
  // Under policy (the engine grants nothing yet), with the process lock
  // already held by the caller.
  suser_enabled = 1;
  struct ucred *user = cred({5, 5, 5});
  as(user);
  main_.p.p_rtflags |= PXF_POLICY;
  // The check has to work with the lock already held and must leave it held, which the ownership
  // test after it confirms.
  PROC_LOCK(&main_.p);
  EXPECT_EQ(priv_check_cred(user, PRIV_NETINET_RAW, 0), EPERM);
  EXPECT_TRUE(mtx_owned(&main_.p.p_mtx));
  PROC_UNLOCK(&main_.p);
  // TearDown does not restore p_rtflags, so the flag is cleared here.
  main_.p.p_rtflags &= ~PXF_POLICY;
  // With neither a credential nor a thread there is nobody to judge: the answer is a refusal and a
  // console message.
  EXPECT_EQ(suser_xxx(nullptr, nullptr, 0), EPERM);
  EXPECT_NE(take_kout().find("suser_xxx(): THINK!\n"), std::string::npos);
}

TEST_F(Cred, Signalling) {
  struct ucred *alice = cred({100, 100, 100, 10, 10, 10});
  struct ucred *bob = cred({200, 200, 200, 20, 20, 20});
  // Effective and real uid are 200 and only the saved uid is alice's 100, so a signal from alice
  // passes on the saved uid alone.
  struct ucred *bob_saved_alice = cred({200, 200, 100, 20, 20, 20});
  struct ucred *root = cred({0, 0, 0});
  struct {
    const char *name;
    struct ucred *sender, *receiver;
    int flags, sig, want;
  } cases[] = {
      {"same user", alice, alice, 0, SIGTERM, 0},
      {"other user", alice, bob, 0, SIGTERM, EPERM},
      {"saved uid matches", alice, bob_saved_alice, 0, SIGTERM, 0},
      {"root to anyone", root, bob, 0, SIGSEGV, 0},
      {"set-id target, harmless signal", alice, alice, P_SUGID, SIGUSR1, 0},
      {"set-id target, other signal", alice, alice, P_SUGID, SIGSEGV, EPERM},
      {"set-id target, root", root, alice, P_SUGID, SIGSEGV, 0},
  };
  // Every row gets a new process carrying its own flags. The sender is passed as a credential, so
  // the main thread's identity plays no part.
  for (auto &c : cases) EXPECT_EQ(cr_cansignal(c.sender, target(c.receiver, c.flags), c.sig), c.want) << c.name;
  // With the switch off, P_SUGID no longer narrows the set of signals and the matching uid is
  // enough, even for SIGSEGV.
  conservative_signals = 0;
  EXPECT_EQ(cr_cansignal(alice, target(alice, P_SUGID), SIGSEGV), 0);

  // SIGCONT within a session needs no common user; the own process always works.
  struct session s = {};
  struct proc *other = target(bob);
  other->p_session = &s;
  main_.p.p_session = &s;
  struct thread *td = as(alice);
  EXPECT_EQ(p_cansignal(td, other, SIGCONT), 0);
  EXPECT_EQ(p_cansignal(td, other, SIGTERM), EPERM);
  EXPECT_EQ(p_cansignal(td, &main_.p, SIGKILL), 0);
  // Without the common session SIGCONT falls back to the uid rule, and alice's 100 matches none of
  // bob's ids.
  main_.p.p_session = nullptr;
  EXPECT_EQ(p_cansignal(td, other, SIGCONT), EPERM);
}

TEST_F(Cred, SeeingSchedulingAndDebugging) {
  struct ucred *alice = cred({100, 100, 100, 10, 10, 10});
  struct ucred *bob = cred({200, 200, 200, 20, 20, 20});
  struct ucred *root = cred({0, 0, 0});
  struct thread *td = as(alice);
  EXPECT_EQ(cr_cansee(alice, bob), 0);
  see_other_uids = 0;
  // A hidden process is reported as not existing, not as forbidden.
  EXPECT_EQ(cr_cansee(alice, bob), ESRCH);
  EXPECT_EQ(cr_cansee(root, bob), 0);
  see_other_uids = 1;
  see_other_gids = 0;
  EXPECT_EQ(cr_seeothergids(alice, bob), ESRCH);
  // Alice's only group is 10. Bob gains it as a second entry, and one group in common anywhere in
  // the list is enough to be seen.
  bob->cr_ngroups = 2, bob->cr_groups[1] = 10;
  EXPECT_EQ(cr_seeothergids(alice, bob), 0);
  see_other_gids = 1;

  EXPECT_EQ(p_cansched(td, target(bob)), EPERM);
  EXPECT_EQ(p_cansched(td, target(cred({300, 100, 300}))), 0);  // real uids match

  struct proc *mine = target(cred({100, 100, 100, 10, 10, 10}));
  EXPECT_EQ(p_candebug(td, mine), 0);
  EXPECT_EQ(p_candebug(td, target(bob)), EPERM);
  EXPECT_EQ(p_candebug(td, target(alice, P_SUGID)), EPERM);
  struct proc *execing = target(alice, P_INEXEC);
  // The uids match here, so the refusal comes from the exec in progress; the error says to try
  // again, not that access is denied.
  EXPECT_EQ(p_candebug(td, execing), EAGAIN);
  EXPECT_EQ(p_candebug(as(root), execing), EAGAIN);  // even for root
  EXPECT_EQ(p_candebug(as(root), target(bob)), 0);
  unprivileged_proc_debug = 0;
  // The thread last acted as root, so alice has to be put back before each check made in her name.
  EXPECT_EQ(p_candebug(as(alice), mine), EPERM);
  EXPECT_EQ(p_candebug(as(alice), &main_.p), EPERM);  // even the own process
  unprivileged_proc_debug = 1;
  struct proc *init = target(root);
  struct proc *kernel_init = initproc;
  // The rule under test singles out the process that initproc points at, so a made-up process
  // takes that place. At securelevel 1 even root may not debug it; at 0 root may.
  initproc = init;
  securelevel = 1;
  EXPECT_EQ(p_candebug(as(root), init), EPERM);
  securelevel = 0;
  EXPECT_EQ(p_candebug(as(root), init), 0);
  initproc = kernel_init;
  securelevel = -1;
}

// A socket is judged by its owner's credential; whichever rule hides the
// owner, the socket is reported as not there.
TEST_F(Cred, SeeingASocket) {
  struct prison *jail = reinterpret_cast<struct prison *>(&others);  // any non-null prison
  struct ucred *alice = cred({100, 100, 100, 10, 10, 10});
  struct ucred *root = cred({0, 0, 0});
  // Owners are matched by real uid: {300, 100, 300} shares alice's real 100 and passes the uid
  // rule, while {100, 200, 100} does not. Both rules must pass, so with both closed a matching uid
  // still fails when the groups are 20 against 10.
  struct {
    const char *name;
    ids owner;
    bool viewer_jailed;
    int uids, gids, want;
  } cases[] = {
      {"another user, both rules open", {200, 200, 200, 20, 20, 20}, false, 1, 1, 0},
      {"another real uid hidden", {100, 200, 100, 10, 10, 10}, false, 0, 1, ENOENT},
      {"the same real uid", {300, 100, 300, 20, 20, 20}, false, 0, 0, ENOENT},  // groups still differ
      {"the same real uid and a group", {300, 100, 300, 10, 10, 10}, false, 0, 0, 0},
      {"no group in common hidden", {100, 100, 100, 20, 20, 20}, false, 1, 0, ENOENT},
      {"a jailed viewer, an unjailed owner", {100, 100, 100, 10, 10, 10}, true, 1, 1, ENOENT},
  };
  for (auto &c : cases) {
    struct socket so {};
    so.so_cred = cred(c.owner);
    see_other_uids = c.uids, see_other_gids = c.gids;
    if (c.viewer_jailed) alice->cr_prison = jail;
    as(alice);
    EXPECT_EQ(cr_canseesocket(alice, &so), c.want) << c.name;
    // Root is asked under the same switches as alice in every row, and stays unjailed even where
    // she is jailed.
    EXPECT_EQ(cr_canseesocket(root, &so), 0) << c.name << ": root sees every socket outside a jail";
    alice->cr_prison = nullptr;
  }
  see_other_uids = see_other_gids = 1;
}

TEST_F(Cred, IdentityCallsReportBothResultWords) {
  struct ucred *cr = cred({100, 200, 300, 10, 20, 30});
  struct thread *td = as(cr);
  struct proc parent = {};
  parent.p_pid = 33;
  struct pgrp pg = {};
  pg.pg_id = 44;
  main_.p.p_pid = 55;
  main_.p.p_pptr = &parent;
  main_.p.p_pgrp = &pg;
  struct {
    const char *name;
    int (*call)(struct thread *, void *);
    int32_t r0, r1;
  } calls[] = {
      {"getpid", k_getpid, 55, 33},   {"getppid", k_getppid, 33, -1}, {"getpgrp", k_getpgrp, 44, -1},
      {"getuid", k_getuid, 200, 100}, {"geteuid", k_geteuid, 100, -1}, {"getgid", k_getgid, 20, 10},
      {"getegid", k_getegid, 10, -1}, {"issetugid", k_issetugid, 0, -1},
  };
  for (auto &c : calls) {
    // Both words start at -1, so an expected second word of -1 means that the call left it alone.
    // Getuid, for instance, gives real 200 and effective 100, while geteuid writes only the first
    // word.
    td->td_retval[0] = td->td_retval[1] = -1;
    EXPECT_EQ(c.call(td, nullptr), 0) << c.name;
    EXPECT_EQ(td->td_retval[0], c.r0) << c.name;
    EXPECT_EQ(td->td_retval[1], c.r1) << c.name;
  }
  main_.p.p_flag |= P_SUGID;
  EXPECT_EQ(k_issetugid(td, nullptr), 0);
  EXPECT_EQ(td->td_retval[0], 1);
  main_.p.p_flag &= ~P_SUGID;
  // The parent and the group are locals of this test, so the process must let go of them before
  // they go out of scope.
  main_.p.p_pptr = nullptr;
  main_.p.p_pgrp = nullptr;
}


// ---- setters ----

class Setters : public Cred {
 protected:
  void SetUp() override {
    Cred::SetUp();
    maxproc = 64;  // the process table and per-uid records are the start-up's
    // User memory is one 4096-byte range at 0x10000, so tests use 0x70000000 as an address that
    // faults.
    um_ = std::make_unique<user_memory>(4096, 0x10000, &main_.td);
  }
  void TearDown() override {
    um_.reset();
    // Must run before the base TearDown, which overwrites the process's credential pointer and
    // would lose the reference still held through it.
    drop();
    Cred::TearDown();
  }
  // The process runs with a credential of its own (the calls replace it).
  void start(ids i, short ngroups = 1) {
    // Releases the credential of an earlier start, so one test can switch identity several times.
    drop();
    struct ucred *cr = crget();
    cr->cr_uid = i.uid, cr->cr_ruid = i.ruid, cr->cr_svuid = i.svuid;
    cr->cr_groups[0] = i.gid, cr->cr_rgid = i.rgid, cr->cr_svgid = i.svgid;
    cr->cr_ngroups = ngroups;
    // Extra groups are numbered from 901: a count of 3 gives the effective gid, 901 and 902. The
    // count must fit in cr_groups.
    for (int g = 1; g < ngroups; g++) cr->cr_groups[g] = 900 + g;
    // Process and thread share the single reference from crget, unlike in a running kernel thread,
    // so drop() releases it once.
    main_.p.p_ucred = main_.td.td_ucred = cr;
    owned_ = true;
    // Cleared so that a test sees the flag only if its own call has set it.
    main_.p.p_flag &= ~P_SUGID;
  }
  void drop() {
    // Frees what the process holds now, not what start() created, because a successful setter has
    // already released that one and installed another.
    if (owned_) crfree(main_.p.p_ucred);
    owned_ = false;
    main_.p.p_ucred = main_.td.td_ucred = nullptr;
  }
  int call(sy_call_t *fn, std::initializer_list<uint32_t> args) {
    // Room for 8 words, which the loop does not check; arguments not given read as zero.
    uint32_t a[8] = {};
    int i = 0;
    for (uint32_t v : args) a[i++] = v;
    main_.td.td_retval[0] = -1;
    int error = fn(&main_.td, a);
    // The pointer is copied without a reference. Left alone, the thread could still point at the
    // credential the call has just released.
    main_.td.td_ucred = main_.p.p_ucred;  // as the next kernel entry would
    return error;
  }
  ids now() const {
    struct ucred *c = main_.p.p_ucred;
    return {c->cr_uid, c->cr_ruid, c->cr_svuid, c->cr_gid, c->cr_rgid, c->cr_svgid};
  }
  uint32_t ua(uint32_t off) const { return 0x10000 + off; }
  std::unique_ptr<user_memory> um_;
  bool owned_ = false;
};

// This is -1 as an argument word; the setre and setres calls take it to mean that the id stays as
// it is.
constexpr uint32_t kSame = 0xffffffffu;

TEST_F(Setters, IdentityChangesTable) {
  // The id records run effective, real, saved, but the setre and setres calls take the real id
  // first. So setresuid with 300, 100, 200 ends as {100, 300, 200}. In the swap row, setreuid with
  // 300, 200 gives real 300 and effective 200, and the saved uid follows the new effective one to
  // 200.
  struct {
    const char *name;
    ids before;
    int (*fn)(struct thread *, void *);
    std::vector<uint32_t> args;
    int error;
    ids after;
    bool sugid;
  } cases[] = {
      {"setreuid(-1, x) moves the saved uid", {0, 0, 0, 1, 1, 1}, sys_setreuid, {kSame, 200}, 0, {200, 0, 200, 1, 1, 1}, true},
      {"setreuid to the saved uid", {100, 100, 200, 1, 1, 1}, sys_setreuid, {kSame, 200}, 0, {200, 100, 200, 1, 1, 1}, true},
      {"setreuid swap", {100, 200, 300, 1, 1, 1}, sys_setreuid, {300, 200}, 0, {200, 300, 200, 1, 1, 1}, true},
      {"setreuid foreign", {100, 100, 100, 1, 1, 1}, sys_setreuid, {300, kSame}, EPERM, {100, 100, 100, 1, 1, 1}, false},
      {"setreuid no change", {100, 100, 100, 1, 1, 1}, sys_setreuid, {kSame, kSame}, 0, {100, 100, 100, 1, 1, 1}, false},
      {"setuid to the real uid", {100, 200, 100, 1, 1, 1}, sys_setuid, {200}, 0, {200, 200, 200, 1, 1, 1}, true},
      {"setuid foreign", {100, 100, 100, 1, 1, 1}, sys_setuid, {7}, EPERM, {100, 100, 100, 1, 1, 1}, false},
      {"setuid by root", {0, 0, 0, 1, 1, 1}, sys_setuid, {7}, 0, {7, 7, 7, 1, 1, 1}, true},
      {"seteuid to the saved uid", {100, 100, 300, 1, 1, 1}, sys_seteuid, {300}, 0, {300, 100, 300, 1, 1, 1}, true},
      {"seteuid foreign", {100, 100, 300, 1, 1, 1}, sys_seteuid, {7}, EPERM, {100, 100, 300, 1, 1, 1}, false},
      {"setresuid within the three", {100, 200, 300, 1, 1, 1}, sys_setresuid, {300, 100, 200}, 0, {100, 300, 200, 1, 1, 1}, true},
      {"setresuid foreign", {100, 200, 300, 1, 1, 1}, sys_setresuid, {kSame, kSame, 7}, EPERM, {100, 200, 300, 1, 1, 1}, false},
      {"setgid to the real gid", {5, 5, 5, 10, 20, 10}, sys_setgid, {20}, 0, {5, 5, 5, 20, 20, 20}, true},
      {"setgid foreign", {5, 5, 5, 10, 20, 10}, sys_setgid, {7}, EPERM, {5, 5, 5, 10, 20, 10}, false},
      {"setegid to the saved gid", {5, 5, 5, 10, 20, 30}, sys_setegid, {30}, 0, {5, 5, 5, 30, 20, 30}, true},
      {"setregid(-1, x) moves the saved gid", {0, 0, 0, 1, 1, 1}, sys_setregid, {kSame, 40}, 0, {0, 0, 0, 40, 1, 40}, true},
      {"setresgid by root", {0, 0, 0, 1, 1, 1}, sys_setresgid, {2, 3, 4}, 0, {0, 0, 0, 3, 2, 4}, true},
  };
  for (auto &c : cases) {
    start(c.before);
    int error;
    // call() takes an initializer list, which cannot be made from a vector at run time, so each
    // argument count is written out.
    switch (c.args.size()) {
      case 1: error = call(c.fn, {c.args[0]}); break;
      case 2: error = call(c.fn, {c.args[0], c.args[1]}); break;
      default: error = call(c.fn, {c.args[0], c.args[1], c.args[2]}); break;
    }
    EXPECT_EQ(error, c.error) << c.name;
    ids got = now();
    // All six ids are compared, so a refused call must have changed none, and a uid call must have
    // left the gids alone.
    EXPECT_EQ(memcmp(&got, &c.after, sizeof got), 0)
        << c.name << ": " << got.uid << " " << got.ruid << " " << got.svuid << " " << got.gid << " " << got.rgid
        << " " << got.svgid;
    // The flag is expected only where a call really changed an id: neither a refusal nor a
    // setreuid with two -1 arguments sets it.
    EXPECT_EQ((main_.p.p_flag & P_SUGID) != 0, c.sugid) << c.name;
  }
}

TEST_F(Setters, RealUidCarriesTheProcessCount) {
  start({0, 0, 0});
  struct ucred *cr = main_.p.p_ucred;
  // Root's record is the kernel processes' too: what they hold is counted
  // before the credential takes its own.
  struct uidinfo *from = uifind(0);  // the test's own reference
  const int64_t refs = from->ui_ref, procs = from->ui_proccnt;
  // start() attaches no per-uid records, so the effective and real ones are added by hand, each
  // with a reference of its own.
  cr->cr_uidinfo = uifind(0);
  cr->cr_ruidinfo = uifind(0);
  ASSERT_EQ(chgproccnt(cr->cr_ruidinfo, 1, 0), 1);
  // Root's setuid changes the real uid too, so the one counted process moves: 4242 goes to 1 and
  // root's record returns to its earlier count.
  ASSERT_EQ(call(sys_setuid, {4242}), 0);
  // This lookup adds no reference, so the 2 expected below are the credential's own, and the
  // record can disappear once they are dropped.
  struct uidinfo *to = uilookup(4242);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->ui_proccnt, 1);
  EXPECT_EQ(from->ui_proccnt, procs);
  EXPECT_EQ(to->ui_ref, 2) << "effective and real";
  EXPECT_EQ(from->ui_ref, refs) << "the old credential's references went with it";
  EXPECT_EQ(main_.p.p_ucred->cr_ruidinfo, to);
  drop();
  EXPECT_EQ(uilookup(4242), nullptr) << "freed with its last credential";
  uifree(from);
}

TEST_F(Setters, Groups) {
  start({0, 0, 0, 10, 10, 10}, 3);
  // A size of 0 asks only for the number of groups; nothing is copied to the null address.
  EXPECT_EQ(call(sys_getgroups, {0, 0}), 0);
  EXPECT_EQ(main_.td.td_retval[0], 3);
  // Three groups do not fit in two entries, and the call refuses rather than returning a shortened
  // list.
  EXPECT_EQ(call(sys_getgroups, {2, ua(0)}), EINVAL);
  ASSERT_EQ(call(sys_getgroups, {16, ua(0)}), 0);
  uint32_t g[3];
  memcpy(g, um_->bytes(), sizeof g);
  EXPECT_EQ(g[0], 10u);
  EXPECT_EQ(g[2], 902u);

  EXPECT_EQ(call(sys_setgroups, {17, ua(0)}), EINVAL);
  EXPECT_EQ(call(sys_setgroups, {2, 0x70000000}), EFAULT);
  ASSERT_EQ(call(sys_setgroups, {0, 0}), 0);
  EXPECT_EQ(main_.p.p_ucred->cr_ngroups, 1) << "the effective gid alone";
  EXPECT_EQ(main_.p.p_ucred->cr_gid, 10u);
  EXPECT_TRUE(main_.p.p_flag & P_SUGID);
  uint32_t list[2] = {55, 66};
  memcpy(um_->bytes(), list, sizeof list);
  ASSERT_EQ(call(sys_setgroups, {2, ua(0)}), 0);
  EXPECT_EQ(main_.p.p_ucred->cr_gid, 55u) << "entry 0 is replaced too";
  EXPECT_EQ(main_.p.p_ucred->cr_groups[1], 66u);
  // The list at offset 0 is still valid and within the limit, so the refusal is due to the caller
  // not being root.
  start({5, 5, 5, 10, 10, 10});
  EXPECT_EQ(call(sys_setgroups, {1, ua(0)}), EPERM);

  // getresuid copies each id it is given an address for.
  start({1, 2, 3, 4, 5, 6});
  memset(um_->bytes(), 0, 16);
  // Only the middle address faults. The error is reported, yet the real uid 2 and the saved uid 3
  // around it are still delivered.
  EXPECT_EQ(call(sys_getresuid, {ua(0), 0x70000000, ua(8)}), EFAULT);
  memcpy(g, um_->bytes(), 12);
  EXPECT_EQ(g[0], 2u);
  EXPECT_EQ(g[2], 3u);
  ASSERT_EQ(call(sys_getresgid, {ua(0), ua(4), ua(8)}), 0);
  // The order in user memory is real, effective, saved, so the credential's {4, 5, 6} arrives as
  // 5, 4, 6.
  memcpy(g, um_->bytes(), 12);
  EXPECT_EQ(g[0], 5u);
  EXPECT_EQ(g[1], 4u);
  EXPECT_EQ(g[2], 6u);
}

TEST_F(Setters, LoginNames) {
  struct session s = {};
  mtx_init(&s.s_mtx, "session", nullptr, MTX_DEF);
  // Nine bytes are the eight letters and their terminator.
  memcpy(s.s_login, "operator", 9);
  main_.p.p_session = &s;
  start({5, 5, 5});
  memset(um_->bytes(), 0xee, 200);
  // The caller offers 100 bytes but only 65 are written, room for a 64-character name and its
  // terminator. The 0xee fill shows where the copy stopped.
  ASSERT_EQ(call(sys_getlogin, {ua(0), 100}), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(um_->bytes()), "operator");
  EXPECT_EQ(um_->bytes()[64], 0) << "65 bytes copied";
  EXPECT_EQ(um_->bytes()[65], 0xee);
  strcpy(reinterpret_cast<char *>(um_->bytes()), "daemon");
  EXPECT_EQ(call(sys_setlogin, {ua(0)}), EPERM);
  start({0, 0, 0});
  // One character too many: 65 and a terminator do not fit, while the 64 tried afterwards do. The
  // refused name must leave the session's old one in place.
  std::string long_name(65, 'x');
  strcpy(reinterpret_cast<char *>(um_->bytes()), long_name.c_str());
  EXPECT_EQ(call(sys_setlogin, {ua(0)}), EINVAL);
  EXPECT_STREQ(s.s_login, "operator");
  strcpy(reinterpret_cast<char *>(um_->bytes()), std::string(64, 'y').c_str());
  ASSERT_EQ(call(sys_setlogin, {ua(0)}), 0);
  EXPECT_EQ(std::string(s.s_login), std::string(64, 'y'));
  main_.p.p_session = nullptr;
  mtx_destroy(&s.s_mtx);
}

TEST_F(Setters, GroupMovesRefused) {
  struct session s = {};
  struct pgrp pg = {};
  pg.pg_id = 55;
  pg.pg_session = &s;
  // The group id equals the caller's pid, which makes the caller a group leader; setsid refuses it
  // for that reason.
  main_.p.p_pid = 55;
  main_.p.p_pgrp = &pg;
  main_.p.p_session = &s;
  s.s_leader = &main_.p;
  start({5, 5, 5});
  struct proc *kid = target(cred({5, 5, 5}), P_EXEC);
  kid->p_pptr = &main_.p;
  kid->p_pgrp = &pg;
  kid->p_session = &s;
  kid->p_state = PRS_NORMAL;
  struct proc *stranger = target(cred({5, 5, 5}));
  stranger->p_state = PRS_NORMAL;
  struct proc *nobody = target(cred({0, 0, 0}));  // a root the caller is not below
  nobody->p_pid = 0;
  // The stranger's parent chain ends at pid 0 without passing through the caller, so the stranger
  // is found by pid but refused as no descendant.
  stranger->p_pptr = nobody;
  // setpgid finds its target by pid, so both processes must be in the table; otherwise their rows
  // would fail like the one for pid 4444.
  proc_hash_insert(kid);
  proc_hash_insert(stranger);
  // A pid of 0 means the caller, and a group of 0 means the target's own pid. Each row breaks one
  // rule, so its error names the check that stopped it.
  struct {
    const char *name;
    int32_t pid, pgid;
    int error;
  } cases[] = {
      {"negative group", 0, -1, EINVAL},
      {"a child that has run a program", kid->p_pid, 0, EACCES},
      {"not a descendant", stranger->p_pid, 0, ESRCH},
      {"no such process", 4444, 0, ESRCH},
      {"the session leader itself", 0, 0, EPERM},
  };
  for (auto &c : cases)
    EXPECT_EQ(call(sys_setpgid, {static_cast<uint32_t>(c.pid), static_cast<uint32_t>(c.pgid)}), c.error) << c.name;
  EXPECT_EQ(call(sys_setsid, {}), EPERM) << "a group leader";
  // The kernel's lists link through the processes themselves, so both must be unlinked before the
  // fixture frees them.
  for (struct proc *p : {kid, stranger}) {
    proclist::remove(p);
    list<proc, &proc::p_hash>::remove(p);
  }
  // The group and session live on this test's stack, so the process must not keep pointing at
  // them.
  main_.p.p_pgrp = nullptr;
  main_.p.p_session = nullptr;
}
}  // namespace
