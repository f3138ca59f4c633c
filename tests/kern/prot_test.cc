// Credentials: reference counts and copies, the exported form, the
// privilege check and the rules for seeing, signalling, scheduling and
// debugging another process.
#include <cstddef>
#include <cstring>

#include "kmem_hooks.h"
#include "kthreads.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/ucred.h"

MALLOC_DECLARE(M_CRED);

namespace {

struct ids {
  uid_t uid, ruid, svuid;
  gid_t gid, rgid, svgid;
};

class Cred : public KThreads {
 protected:
  void SetUp() override {
    KThreads::SetUp();
    static struct mtx_pool *pool = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
    mtxpool_sleep = pool;
    suser_enabled = see_other_uids = see_other_gids = conservative_signals = unprivileged_proc_debug = 1;
    securelevel = -1;
  }
  void TearDown() override {
    for (struct ucred *cr : made) crfree(cr);
    made.clear();
    KThreads::TearDown();
  }
  struct ucred *cred(ids i) {
    struct ucred *cr = crget();
    cr->cr_uid = i.uid, cr->cr_ruid = i.ruid, cr->cr_svuid = i.svuid;
    cr->cr_ngroups = 1;
    cr->cr_groups[0] = i.gid;
    cr->cr_rgid = i.rgid, cr->cr_svgid = i.svgid;
    made.push_back(cr);
    return cr;
  }
  // The test's own thread acting with `cr`.
  struct thread *as(struct ucred *cr) {
    main_.td.td_ucred = cr;
    main_.p.p_ucred = cr;
    return &main_.td;
  }
  // Another process with `cr`.
  struct proc *target(struct ucred *cr, int flags = 0) {
    others.push_back(std::make_unique<struct proc>());
    struct proc *p = others.back().get();
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_ucred = cr;
    p->p_flag = flags;
    p->p_pid = 500 + static_cast<pid_t>(others.size());
    return p;
  }
  std::vector<struct ucred *> made;
  std::vector<std::unique_ptr<struct proc>> others;
};

TEST_F(Cred, ReferencesCopiesAndRelease) {
  int64_t before = kmem::blocks(M_CRED);
  struct ucred *cr = crget();
  EXPECT_EQ(cr->cr_ref, 1u);
  EXPECT_FALSE(crshared(cr));
  EXPECT_EQ(crhold(cr), cr);
  EXPECT_TRUE(crshared(cr));
  cr->cr_uid = 7, cr->cr_ruid = 8, cr->cr_svuid = 9, cr->cr_ngroups = 2;
  cr->cr_groups[0] = 20, cr->cr_groups[1] = 21, cr->cr_rgid = 22, cr->cr_svgid = 23;
  cr->cr_spare = cr;  // never copied
  struct ucred *dup = crdup(cr);
  EXPECT_EQ(dup->cr_ref, 1u);
  EXPECT_EQ(dup->cr_spare, nullptr);
  EXPECT_EQ(dup->cr_mtxp, mtx_pool_find(mtxpool_sleep, dup));
  EXPECT_EQ(memcmp(&dup->cr_uid, &cr->cr_uid, offsetof(struct ucred, cr_spare)), 0);
  crfree(cr);
  EXPECT_EQ(kmem::blocks(M_CRED), before + 2);
  crfree(cr);
  crfree(dup);
  EXPECT_EQ(kmem::blocks(M_CRED), before);
}

TEST_F(Cred, ExportedRecordHasItsLayout) {
  struct ucred *cr = cred({1001, 1002, 1003, 30, 31, 32});
  cr->cr_ngroups = 2;
  cr->cr_groups[1] = 77;
  unsigned char raw[80];
  memset(raw, 0xee, sizeof raw);
  cru2x(cr, reinterpret_cast<struct xucred *>(raw));
  uint32_t w[20];
  memcpy(w, raw, sizeof w);
  EXPECT_EQ(w[0], 0u);     // version
  EXPECT_EQ(w[1], 1001u);  // effective uid
  EXPECT_EQ(w[2], 2u);     // group count, then zero padding
  EXPECT_EQ(w[3], 30u);
  EXPECT_EQ(w[4], 77u);
  for (int i = 5; i < 20; i++) EXPECT_EQ(w[i], 0u) << "word " << i;
}

TEST_F(Cred, PrivilegeCheck) {
  struct prison *jail = reinterpret_cast<struct prison *>(&others);  // any non-null prison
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
  PROC_LOCK(&main_.p);
  EXPECT_EQ(priv_check_cred(user, PRIV_NETINET_RAW, 0), EPERM);
  EXPECT_TRUE(mtx_owned(&main_.p.p_mtx));
  PROC_UNLOCK(&main_.p);
  main_.p.p_rtflags &= ~PXF_POLICY;
  EXPECT_EQ(suser_xxx(nullptr, nullptr, 0), EPERM);
  EXPECT_NE(take_kout().find("suser_xxx(): THINK!\n"), std::string::npos);
}

TEST_F(Cred, Signalling) {
  struct ucred *alice = cred({100, 100, 100, 10, 10, 10});
  struct ucred *bob = cred({200, 200, 200, 20, 20, 20});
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
  for (auto &c : cases) EXPECT_EQ(cr_cansignal(c.sender, target(c.receiver, c.flags), c.sig), c.want) << c.name;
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
  EXPECT_EQ(cr_cansee(alice, bob), ESRCH);
  EXPECT_EQ(cr_cansee(root, bob), 0);
  see_other_uids = 1;
  see_other_gids = 0;
  EXPECT_EQ(cr_seeothergids(alice, bob), ESRCH);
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
  EXPECT_EQ(p_candebug(td, execing), EAGAIN);
  EXPECT_EQ(p_candebug(as(root), execing), EAGAIN);  // even for root
  EXPECT_EQ(p_candebug(as(root), target(bob)), 0);
  unprivileged_proc_debug = 0;
  EXPECT_EQ(p_candebug(as(alice), mine), EPERM);
  EXPECT_EQ(p_candebug(as(alice), &main_.p), EPERM);  // even the own process
  unprivileged_proc_debug = 1;
  struct proc *init = target(root);
  initproc = init;
  securelevel = 1;
  EXPECT_EQ(p_candebug(as(root), init), EPERM);
  securelevel = 0;
  EXPECT_EQ(p_candebug(as(root), init), 0);
  initproc = nullptr;
  securelevel = -1;
}

}  // namespace
