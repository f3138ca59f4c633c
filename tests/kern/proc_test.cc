// The process table: lookups by pid, and process groups and sessions with
// their job-control counts, orphaning and release.
#include <set>
#include <utility>
#include <vector>

#include <cstring>
#include <memory>

#include "ddb/ddb.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "support/kernel_threads.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/sysctl.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/signal.h"
#include "sys/ucred.h"
#include "sys/sx.h"
#include "sys/systm.h"

namespace {
std::vector<std::pair<pid_t, int>> sent;
}

// Signals posted to processes, in order.
extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) { sent.emplace_back(p->p_pid, sig); }

namespace {

using children = list<proc, &proc::p_sibling>;

class ProcTable : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    maxproc = 64;  // the process table is the start-up's
    sent.clear();
    sx_xlock(&proctree_lock);
    // Process 10 leaves a starting group for its own login session 10.
    mtx_init(&start_sess.s_mtx, "session", nullptr, MTX_DEF);
    start_sess.s_count = 2;  // never released here
    memcpy(start_sess.s_login, "root", 5);
    struct pgrp *start = new_group();
    mtx_init(&start->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    start->pg_session = &start_sess;
    list<struct pgrp, &pgrp::pg_hash>::of(start_bucket).insert_head(start);
    start_group = start;
    leader = proc(10, start);
    pg10 = new_group();
    sess10 = new_session();
    EXPECT_EQ(enterpgrp(leader, 10, pg10, sess10), 0);
    saved_pid = main_.p.p_pid, saved_parent = main_.p.p_pptr;
  }
  // What the case put in the kernel's tables goes with it: its processes
  // leave the process lists, the pid hash, process 0's children and their
  // groups, and a group left without members is deleted as its last
  // member's leaving deletes it (a group the case made but never entered
  // is freed).
  void TearDown() override {
    main_.p.p_pid = saved_pid, main_.p.p_pptr = saved_parent;
    std::set<struct proc *> mine;
    for (auto &p : procs) mine.insert(p.get());
    for (struct proc *q = children::of(main_.p.p_children).first(), *next; q != nullptr; q = next) {
      next = children::next(q);
      if (mine.count(q) != 0) children::remove(q);
    }
    for (struct proc *p : mine) {
      if (on(allproc, p) || on(zombproc, p)) proclist::remove(p);
      for (struct proc *q; (q = pid_exists(p->p_pid)) != nullptr && mine.count(q) != 0;)
        list<struct proc, &proc::p_hash>::remove(q);
    }
    std::set<struct pgrp *> groups;
    for (struct proc *p : mine) {
      if (p->p_pgrp == nullptr) continue;
      groups.insert(p->p_pgrp);
      list<struct proc, &proc::p_pglist>::remove(p);
      p->p_pgrp = nullptr;
    }
    for (struct pgrp *pg : groups) {
      if (pg->pg_members.lh_first != nullptr || made.count(pg) == 0) continue;
      struct pgrp *found = pgfind(pg->pg_id);
      if (found != nullptr) PGRP_UNLOCK(found);
      if (found == pg || pg == start_group) {
        pgdelete(pg);
      } else {
        mtx_destroy(&pg->pg_mtx);
        kern_free(pg, M_PGRP);
      }
    }
    sx_xunlock(&proctree_lock);
    KernelThreads::TearDown();
  }
  static bool on(struct list_head<struct proc> &head, struct proc *p) {
    for (struct proc *q = proclist::of(head).first(); q != nullptr; q = proclist::next(q))
      if (q == p) return true;
    return false;
  }

  struct pgrp *new_group() {
    auto *pg = static_cast<struct pgrp *>(kern_malloc(sizeof(struct pgrp), M_PGRP, M_WAITOK | M_ZERO));
    made.insert(pg);
    return pg;
  }
  struct session *new_session() {
    return static_cast<struct session *>(kern_malloc(sizeof(struct session), M_SESSION, M_WAITOK | M_ZERO));
  }

  // A live process in group pg, child of parent (or of none).
  struct proc *proc(pid_t pid, struct pgrp *pg, struct proc *parent = nullptr) {
    procs.push_back(std::make_unique<struct proc>());
    struct proc *p = procs.back().get();
    *p = {};
    p->p_pid = pid;
    p->p_state = PRS_NORMAL;
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pgrp = pg;
    p->p_session = pg->pg_session;
    list<struct proc, &proc::p_pglist>::of(pg->pg_members).insert_head(p);
    if (parent != nullptr) {
      p->p_pptr = parent;
      children::of(parent->p_children).insert_head(p);
    }
    proc_hash_insert(p);
    return p;
  }

  struct session start_sess = {};
  struct list_head<struct pgrp> start_bucket = {};
  struct proc *leader = nullptr;
  struct session *sess10 = nullptr;
  struct pgrp *pg10 = nullptr;
  struct pgrp *start_group = nullptr;
  std::set<struct pgrp *> made;  // by new_group
  pid_t saved_pid = 0;
  struct proc *saved_parent = nullptr;
  std::vector<std::unique_ptr<struct proc>> procs;
};

TEST_F(ProcTable, LookupsLockWhatTheyFindAndHideProcessesInCreation) {
  struct proc *a = leader;
  struct proc *b = proc(10 + 16, pg10);  // same bucket as 10 with 16 buckets
  struct proc *fresh = proc(42, pg10);
  fresh->p_state = PRS_NEW;

  struct proc *found = pfind(26);
  ASSERT_EQ(found, b);
  EXPECT_TRUE(mtx_owned(&b->p_mtx));
  PROC_UNLOCK(b);
  found = pfind(10);
  EXPECT_EQ(found, a);
  PROC_UNLOCK(a);
  EXPECT_EQ(pfind(42), nullptr);       // in creation
  EXPECT_EQ(pid_exists(42), fresh);    // but its pid is taken
  EXPECT_EQ(pfind(11), nullptr);
  EXPECT_EQ(zpfind(10), nullptr);      // live, not a zombie

  proclist::remove(a);
  proclist::of(zombproc).insert_head(a);
  a->p_state = PRS_ZOMBIE;
  ASSERT_EQ(zpfind(10), a);
  EXPECT_TRUE(mtx_owned(&a->p_mtx));
  PROC_UNLOCK(a);
}

TEST_F(ProcTable, NewGroupOfTheSessionCountsTheParentAndOrphansWithHangupThenContinue) {
  struct proc *child = proc(11, pg10, leader);
  PGRP_UNLOCK(pgfind(10));
  EXPECT_EQ(pgfind(11), nullptr);

  struct pgrp *pg11 = new_group();
  ASSERT_EQ(enterpgrp(child, 11, pg11, nullptr), 0);
  EXPECT_EQ(child->p_pgrp, pg11);
  EXPECT_EQ(child->p_session, sess10);
  EXPECT_EQ(sess10->s_count, 2);
  EXPECT_EQ(pg11->pg_jobc, 1);  // its parent is in another group of the session
  EXPECT_EQ(pg10->pg_jobc, 0);
  struct pgrp *found = pgfind(11);
  EXPECT_EQ(found, pg11);
  EXPECT_TRUE(mtx_owned(&pg11->pg_mtx));
  PGRP_UNLOCK(found);

  // A stopped member, then the parent leaves: the group is orphaned.
  child->p_flag |= 0x20000;
  fixjobc(leader, pg10, 0);
  EXPECT_EQ(pg11->pg_jobc, 0);
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{11, SIGHUP}, {11, SIGCONT}}));
}

TEST_F(ProcTable, OrphanedGroupWithoutStoppedMembersGetsNoSignal) {
  struct proc *child = proc(11, pg10, leader);
  struct pgrp *pg11 = new_group();
  ASSERT_EQ(enterpgrp(child, 11, pg11, nullptr), 0);
  fixjobc(leader, pg10, 0);
  EXPECT_EQ(pg11->pg_jobc, 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(ProcTable, LastMemberFreesTheGroupAndLastGroupTheSession) {
  struct proc *p = proc(12, pg10, leader);
  p->p_flag |= P_CONTROLT;
  int64_t groups = kmem::blocks(M_PGRP), sessions = kmem::blocks(M_SESSION);

  // A new session: its own group, no terminal, the login name kept.
  struct pgrp *pg12 = new_group();
  struct session *s12 = new_session();
  ASSERT_EQ(enterpgrp(p, 12, pg12, s12), 0);
  EXPECT_EQ(p->p_session, s12);
  EXPECT_EQ(s12->s_leader, p);
  EXPECT_EQ(s12->s_sid, 12);
  EXPECT_EQ(s12->s_count, 1);
  EXPECT_STREQ(s12->s_login, "root");
  EXPECT_EQ(p->p_flag & P_CONTROLT, 0);
  EXPECT_EQ(pg12->pg_jobc, 0);  // the parent is in another session
  EXPECT_EQ(kmem::blocks(M_PGRP), groups + 1);

  // Back into group 10: group 12 is empty and goes, and with it session 12.
  ASSERT_EQ(enterthispgrp(p, pg10), 0);
  EXPECT_EQ(p->p_pgrp, pg10);
  EXPECT_EQ(pgfind(12), nullptr);
  EXPECT_EQ(kmem::blocks(M_PGRP), groups);
  EXPECT_EQ(kmem::blocks(M_SESSION), sessions);

  // Leaving for good (reaping) keeps a group that still has members.
  EXPECT_EQ(leavepgrp(p), 0);
  EXPECT_EQ(p->p_pgrp, nullptr);
  EXPECT_EQ(pg10->pg_members.lh_first, leader);
}

TEST_F(ProcTable, TheDebuggersGroupDumpListsEachBucketWithItsGroupsAndMembers) {
  struct proc *child = proc(11, pg10, leader);
  struct db_command *cmd = db_show_command_find("pgrpdump");
  ASSERT_NE(cmd, nullptr);
  take_kout();
  cmd->fcn(0, false, 0, "");
  std::string out = take_kout();
  char line[160];
  snprintf(line, sizeof line, "\tpgrp %p, pgid 10, sess %p, sesscnt 1, mem %p\n", static_cast<void *>(pg10),
           static_cast<void *>(sess10), static_cast<void *>(child));
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // The group follows its bucket's line, and its members follow it.
  size_t bucket = out.rfind("\tindx ", at);
  ASSERT_NE(bucket, std::string::npos) << out;
  EXPECT_EQ(out.find('\n', bucket) + 1, at) << out;
  snprintf(line, sizeof line, "\t\tpid 11 addr %p pgrp %p\n\t\tpid 10 addr %p pgrp %p\n",
           static_cast<void *>(child), static_cast<void *>(pg10), static_cast<void *>(leader),
           static_cast<void *>(pg10));
  EXPECT_EQ(out.compare(out.find('\n', at) + 1, strlen(line), line), 0) << out;
}

TEST_F(ProcTable, InferiorWalksParentsToTheCurrentProcess) {
  struct proc *me = &main_.p;
  me->p_pid = 5;
  struct proc *root = proc(0, pg10);
  leader->p_pptr = root;
  me->p_pptr = root;
  struct proc *kid = proc(20, pg10, me);
  struct proc *grandkid = proc(21, pg10, kid);
  struct proc *stranger = proc(30, pg10, root);
  EXPECT_TRUE(inferior(grandkid));
  EXPECT_TRUE(inferior(me));
  EXPECT_FALSE(inferior(stranger));
}

// Pid allocation: runs of taken ids, zombies, wraps and high pids.
class PidAllocation : public ProcTable {
 protected:
  void SetUp() override {
    ProcTable::SetUp();
    sx_xlock(&allproc_lock);
    // A high-pid allocation from the top wraps and forgets the free-pid
    // bound that an earlier test's table left.
    lastpid = 99998;
    (void)next(RFHIGHPID);
    randompid = 0;
  }
  void TearDown() override {
    sx_xunlock(&allproc_lock);
    ProcTable::TearDown();
  }
  pid_t next(int flags = 0) { return fork_findpid(flags); }
  // A group `pgid` in a session `sid` that no process has as its pid.
  struct pgrp *foreign_group(pid_t pgid, pid_t sid) {
    extra_sess.push_back(std::make_unique<struct session>());
    extra_pgrp.push_back(std::make_unique<struct pgrp>());
    struct pgrp *pg = extra_pgrp.back().get();
    pg->pg_id = pgid;
    pg->pg_session = extra_sess.back().get();
    pg->pg_session->s_sid = sid;
    mtx_init(&pg->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    return pg;
  }
  std::vector<std::unique_ptr<struct session>> extra_sess;
  std::vector<std::unique_ptr<struct pgrp>> extra_pgrp;
};

TEST_F(PidAllocation, SkipsPidsGroupAndSessionIdsAndZombies) {
  proc(12, pg10, leader);
  proc(20, foreign_group(14, 15), leader);
  struct proc *z = proc(17, pg10, leader);
  proclist::remove(z);
  proclist::of(zombproc).insert_head(z);
  lastpid = 9;
  std::vector<pid_t> got;
  for (int i = 0; i < 5; i++) got.push_back(next());
  EXPECT_EQ(got, (std::vector<pid_t>{11, 13, 16, 18, 19}));
  EXPECT_EQ(lastpid, 19);
  EXPECT_EQ(next(), 21);  // past process 20 again after the bound
}

TEST_F(PidAllocation, WrapsToTheLowestFreeFromOneHundred) {
  proc(100, pg10, leader);
  proc(102, foreign_group(101, 10), leader);
  lastpid = 99997;
  EXPECT_EQ(next(), 99998);
  EXPECT_EQ(next(), 103);
  EXPECT_EQ(next(), 104);
}

TEST_F(PidAllocation, HighPidsStartAtTenAndLeaveLastpid) {
  lastpid = 3;
  EXPECT_EQ(next(RFHIGHPID), 11);  // 10 is the leader's
  EXPECT_EQ(lastpid, 3);
  EXPECT_EQ(next(), 4);
}

TEST_F(ProcTable, RandomPidWritesAreClamped) {
  struct {
    int written, stored;
  } cases[] = {{1, 0}, {0, 0}, {2, 100}, {50, 100}, {99, 100}, {100, 100}, {500, 500},
               {99899, 99899}, {99900, 99899}, {200000, 99899}, {-5, 99899}};
  for (auto &c : cases) {
    int v = c.written;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.randompid", nullptr, nullptr, &v, sizeof v, nullptr, 0), 0);
    int out = -1;
    size_t len = sizeof out;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.randompid", &out, &len, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(out, c.stored) << "written " << c.written;
  }
  randompid = 0;
}

}  // namespace

// SIGIO owners: who may own an object, what the owner lists hold, who the
// signal reaches, and what goes with the owner.
TEST_F(ProcTable, SigioOwnersAreCheckedListedSignalledAndRemovedWithTheirOwner) {
  sx_xunlock(&proctree_lock);  // fsetown takes it itself
  if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
  struct mtx cred_mtx;
  mtx_init(&cred_mtx, "test credentials", nullptr, MTX_DEF);
  std::vector<std::unique_ptr<struct ucred>> creds;
  auto cred = [&](uid_t uid, uid_t ruid) {
    creds.push_back(std::make_unique<struct ucred>());
    struct ucred *cr = creds.back().get();
    cr->cr_uid = uid;
    cr->cr_ruid = ruid;
    cr->cr_ref = 1;
    cr->cr_mtxp = &cred_mtx;
    return cr;
  };
  struct ucred *setter = cred(5, 5);
  struct ucred *saved_cred = main_.td.td_ucred;
  struct session *saved_sess = main_.p.p_session;
  main_.td.td_ucred = setter;
  main_.p.p_session = sess10;  // the caller is in session 10

  struct proc *member = proc(12, pg10);
  member->p_flag |= P_CONTROLT;
  member->p_ucred = cred(7, 5);  // real uid matches the setter's
  struct proc *exiting = proc(13, pg10);
  exiting->p_flag |= P_WEXIT;
  exiting->p_ucred = cred(5, 5);
  leader->p_ucred = cred(6, 6);  // no uid in common with the setter
  struct pgrp *other = new_group();
  mtx_init(&other->pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
  other->pg_session = &start_sess;
  struct proc *stranger = proc(20, other);
  stranger->p_ucred = cred(5, 5);

  struct sigio *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(fsetown(12, &a), 0);
  EXPECT_EQ(fgetown(&a), 12);
  EXPECT_EQ(member->p_sigiolst.slh_first, a);
  EXPECT_EQ(a->sio_cred, setter);
  EXPECT_EQ(setter->cr_ref, 2u);
  struct {
    pid_t owner;
    int error;
  } refused[] = {{20, EPERM}, {-20, ESRCH}, {99, ESRCH}, {-77, ESRCH}, {INT32_MIN, EINVAL}};
  for (auto &r : refused) {
    EXPECT_EQ(fsetown(r.owner, &a), r.error) << r.owner;
    EXPECT_EQ(fgetown(&a), 12) << "the previous owner stays after " << r.owner;
  }
  EXPECT_EQ(setter->cr_ref, 2u) << "refused records give their reference back";
  // An exiting process is found to be exiting only once the old owner is
  // gone.
  EXPECT_EQ(fsetown(13, &c), ESRCH);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(exiting->p_sigiolst.slh_first, nullptr);
  EXPECT_EQ(setter->cr_ref, 2u);

  ASSERT_EQ(fsetown(-10, &b), 0);
  EXPECT_EQ(fgetown(&b), -10);
  EXPECT_EQ(pg10->pg_sigiolst.slh_first, b);
  ASSERT_EQ(fsetown(12, &c), 0);

  // The setter's credential decides: uid 5 reaches real uid 5 members,
  // not the leader; checkctty leaves out members without a terminal.
  sent.clear();
  pgsigio(&a, SIGIO, 0);
  pgsigio(&b, SIGURG, 0);
  pgsigio(&b, SIGIO, 1);
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{12, SIGIO}, {13, SIGURG}, {12, SIGURG}, {12, SIGIO}}));
  struct sigio *none = nullptr;
  pgsigio(&none, SIGIO, 0);
  EXPECT_EQ(sent.size(), 4u);

  // The owner goes: every object it owned forgets it.
  funsetownlst(&member->p_sigiolst);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(member->p_sigiolst.slh_first, nullptr);
  EXPECT_EQ(fsetown(0, &b), 0);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(pg10->pg_sigiolst.slh_first, nullptr);
  EXPECT_EQ(setter->cr_ref, 1u);

  main_.td.td_ucred = saved_cred;
  main_.p.p_session = saved_sess;
  sx_xlock(&proctree_lock);
}
