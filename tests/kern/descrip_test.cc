// Descriptor tables, open files and the descriptor system calls, on a real
// table of the fixture's process and files of a test object kind.

#include <cstring>
#include <random>
#include <set>

#include "descrip_fixture.h"
#include "kmem_hooks.h"
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"

namespace {

// Allocates descriptors from a minimum, as the local-socket code would.
int alloc_fd(struct filedesc *fdp, struct thread *td, int minfd) {
  // fdalloc is given the thread and not the table, so fdp has to be the table of td's own process;
  // with another one the wrong lock would be held. An error comes back negated, which keeps it
  // apart from descriptor 0: a full table gives -EMFILE.
  fdtable_lock(fdp);
  int fd = -1;
  int error = fdalloc(td, minfd, &fd);
  fdtable_unlock(fdp);
  return error != 0 ? -error : fd;
}

void free_fd(struct filedesc *fdp, int fd) {
  // Undoes alloc_fd and nothing more: the slot is marked free, but no file is closed or dropped.
  // Use it for slots that were reserved without a file; open files go through sys_close.
  fdtable_lock(fdp);
  fdunused(fdp, fd);
  fdtable_unlock(fdp);
}

TEST_F(Descrip, FreshTableHandsOutTheLowestFreeAndGrowsByTheRule) {
  struct filedesc *t = fdp();
  EXPECT_EQ(t->fd_tablesize, NDFILE);
  EXPECT_EQ(t->fd_highest, -1);
  EXPECT_EQ(t->fd_umask, 022);
  EXPECT_EQ(alloc_fd(t, td(), 0), 0);
  EXPECT_EQ(alloc_fd(t, td(), 0), 1);
  EXPECT_EQ(alloc_fd(t, td(), 0), 2);
  free_fd(t, 1);
  EXPECT_EQ(alloc_fd(t, td(), 0), 1);
  // Refilling the hole at 1 must leave the highest descriptor alone.
  EXPECT_EQ(t->fd_highest, 2);
  // Descriptor 20 needs the table doubled and raised to a multiple of 32.
  for (int want = 3; want <= 20; want++) ASSERT_EQ(alloc_fd(t, td(), 0), want);
  // 20 slots doubled are 40, and 40 raised to a multiple of 32 is 64.
  EXPECT_EQ(t->fd_tablesize, 64);
  // Freeing upwards tests both marks: the first call already brings fd_lowfree down to 0, while
  // fd_highest stays at 20 until the last call finds no used slot below it and falls to -1.
  for (int fd = 0; fd <= 20; fd++) free_fd(t, fd);
  EXPECT_EQ(t->fd_highest, -1);
  EXPECT_EQ(t->fd_lowfree, 0);
}

TEST_F(Descrip, MinimumAbove20GrowsByDoublingUntilItFits) {
  EXPECT_EQ(alloc_fd(fdp(), td(), 100), 100);
  EXPECT_EQ(fdp()->fd_tablesize, 128);  // 20 -> 64 -> 128
  EXPECT_EQ(fdp()->fd_highest, 100);
  // Descriptors 0 to 99 are still free, so a search that began at 100 must not move fd_lowfree;
  // otherwise the next plain allocation would miss them.
  EXPECT_EQ(fdp()->fd_lowfree, 0);
  free_fd(fdp(), 100);
}

TEST_F(Descrip, LimitsStopAllocation) {
  struct case_ {
    int64_t nofile;  // 0: unlimited
    int maxperproc;
    int last;        // last descriptor that can be had
  } cases[] = {{25, 1500, 24}, {0, 30, 29}, {RLIM_INFINITY, 1500, 1499}};
  // The effective limit is the smaller of RLIMIT_NOFILE and maxfilesperproc, and the last usable
  // descriptor is one below it: 25 against 1500 gives 24, unlimited against 30 gives 29.
  for (const auto &c : cases) {
    set_nofile(c.nofile);
    maxfilesperproc = c.maxperproc;
    // Asking for c.last as the minimum reaches the edge in one step. The second request finds that
    // slot taken and its next candidate equal to the limit, hence EMFILE.
    EXPECT_EQ(alloc_fd(fdp(), td(), c.last), c.last) << c.nofile << "/" << c.maxperproc;
    EXPECT_EQ(alloc_fd(fdp(), td(), c.last), -EMFILE);
    EXPECT_EQ(fd_limit(td()), static_cast<u_int>(c.last + 1));
    free_fd(fdp(), c.last);
  }
}

TEST_F(Descrip, WalkUpTo24AtLimit25ThenEmfile) {
  set_nofile(25);
  for (int fd = 0; fd < 25; fd++) ASSERT_EQ(alloc_fd(fdp(), td(), 0), fd);
  EXPECT_EQ(alloc_fd(fdp(), td(), 0), -EMFILE);
  // The condition is constant and picks 32. The limit of 25, rounded up to a multiple of 32,
  // bounds the growth here, where an unlimited walk past 20 slots ends at 64.
  EXPECT_EQ(fdp()->fd_tablesize, 25 <= 32 ? 32 : 64);
  for (int fd = 0; fd < 25; fd++) free_fd(fdp(), fd);
}

// Random allocations, closes and dup2s against a set of open descriptors;
// the bitmap, fd_highest and fd_lowfree must match after every step.
TEST_F(Descrip, ModelOfAllocCloseAndDup2) {
  testobj obj;
  std::set<int> open;
  // A fixed seed makes each run take the same steps, so the step number in a failure message can
  // be reached again.
  std::mt19937 rng(34);
  for (int step = 0; step < 3000; step++) {
    int op = static_cast<int>(rng() % 3);
    // Closing and duplicating need a source descriptor, so with nothing open the step turns into
    // an open whatever op says.
    if (op == 0 || open.empty()) {
      int fd = open_obj(&obj);
      ASSERT_GE(fd, 0);
      // The model's answer is the smallest number missing from the set: with 0, 1 and 3 open it is
      // 2.
      int expect = 0;
      while (open.count(expect)) expect++;
      ASSERT_EQ(fd, expect) << "step " << step;
      open.insert(fd);
    } else if (op == 1) {
      auto it = open.begin();
      std::advance(it, rng() % open.size());
      ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(*it)}), 0);
      open.erase(it);
    } else {
      auto it = open.begin();
      std::advance(it, rng() % open.size());
      // Targets up to 299 lie far beyond the 20 initial slots, so tables grow and become sparse.
      // The target may equal the source or be open already; inserting it into the set again
      // changes nothing, just as the descriptor stays open.
      int to = static_cast<int>(rng() % 300);
      ASSERT_EQ(call(sys_dup2, {static_cast<uint32_t>(*it), static_cast<uint32_t>(to)}), 0);
      EXPECT_EQ(td()->td_retval[0], to);
      open.insert(to);
    }
    struct filedesc *t = fdp();
    int highest = open.empty() ? -1 : *open.rbegin();
    ASSERT_EQ(t->fd_highest, highest) << "step " << step;
    for (int fd = 0; fd < t->fd_tablesize; fd++) {
      ASSERT_EQ(fdisused(t, fd), open.count(fd) ? 1 : 0) << "fd " << fd << " step " << step;
      ASSERT_EQ(t->fd_ofiles[fd] != nullptr, open.count(fd) == 1);
    }
    // fd_lowfree is checked as a lower bound for searches: everything below it must be in use,
    // since a search starting there would skip a free slot. The slot at fd_lowfree itself is left
    // unchecked.
    for (int fd = 0; fd < t->fd_lowfree; fd++) ASSERT_TRUE(open.count(fd)) << "lowfree " << t->fd_lowfree;
  }
  for (int fd : open) ASSERT_EQ(call(sys_close, {static_cast<uint32_t>(fd)}), 0);
}

TEST_F(Descrip, BitmapSearchesCoverWholeWords) {
  for (int fd = 0; fd < 20; fd++) ASSERT_EQ(alloc_fd(fdp(), td(), 0), fd);
  // Full built-in word: the first free one is past the 20 slots.
  EXPECT_EQ(fd_first_free(fdp(), 0, 20), 20);
  // A minimum at or past the size comes back unchanged, so the caller sees a result outside the
  // range and not a free slot.
  EXPECT_EQ(fd_first_free(fdp(), 25, 20), 25);
  // The range is from the second argument up to, but not including, the third. The bits of slots 7
  // to 19 must be masked off for the call with size 7 to answer 6, and a range that ends before it
  // starts gives -1.
  EXPECT_EQ(fd_last_used(fdp(), 0, 20), 19);
  EXPECT_EQ(fd_last_used(fdp(), 5, 3), -1);
  EXPECT_EQ(fd_last_used(fdp(), 0, 7), 6);
  free_fd(fdp(), 3);
  EXPECT_EQ(fd_first_free(fdp(), 1, 20), 3);
  // The only hole, 3, lies before the start, so the result is the size, 20, which stands for no
  // free slot.
  EXPECT_EQ(fd_first_free(fdp(), 4, 20), 20);
  for (int fd = 0; fd < 20; fd++)
    if (fd != 3) free_fd(fdp(), fd);
}

TEST_F(Descrip, CopyForForkSkipsEventQueuesAndSetsLowfree) {
  testobj a, q, b;
  ASSERT_EQ(open_obj(&a), 0);
  ASSERT_EQ(open_obj(&q, FMODE_READ | FMODE_WRITE, FTYPE_KQUEUE), 1);
  ASSERT_EQ(open_obj(&b), 2);
  // Descriptor 40 needs 41 slots, so the table goes from 20 to 64. After the close below, 0, 1 and
  // 40 stay open and the child is copied from a table with a wide gap.
  ASSERT_EQ(call(sys_dup2, {0, 40}), 0);
  ASSERT_EQ(call(sys_close, {2}), 0);
  fdp()->fd_fileflags[0] = FD_CLOEXEC;
  struct filedesc *child = fdcopy(fdp());
  EXPECT_EQ(child->fd_tablesize, 64);
  EXPECT_EQ(child->fd_highest, 40);
  EXPECT_EQ(child->fd_lowfree, 1) << "the skipped event queue";
  EXPECT_EQ(child->fd_ofiles[1], nullptr);
  EXPECT_FALSE(fdisused(child, 1));
  EXPECT_EQ(child->fd_ofiles[40], fdp()->fd_ofiles[40]);
  EXPECT_EQ(child->fd_fileflags[0], FD_CLOEXEC);
  EXPECT_EQ(child->fd_ofiles[0]->f_refs, 4) << "descriptors 0 and 40 in both tables";
  // The child's table lives in a process of its own.
  kthread *k = spawn(120, [] {}, false);
  // fdfree finds its table through a thread, so the copy is put into the process of a thread that
  // is never started. The table spawn gave it is remembered by the fixture.
  k->p.p_fd = child;
  fdfree(&k->td);
  EXPECT_EQ(k->p.p_fd, nullptr);
  // Freeing the child's table drops its two references of the four, and the object stays open
  // through the parent's two.
  EXPECT_EQ(fdp()->fd_ofiles[0]->f_refs, 2);
  EXPECT_EQ(a.closes, 0);
}

TEST_F(Descrip, CopyOfAnEmptyGapOrNoTableAndLowfreeAtTheEnd) {
  EXPECT_EQ(fdcopy(nullptr), nullptr);
  testobj a;
  for (int i = 0; i < 3; i++) ASSERT_EQ(open_obj(&a), i);
  struct filedesc *child = fdcopy(fdp());
  // Slots 0 to 2 are all taken, so the lowest free one is just past fd_highest.
  EXPECT_EQ(child->fd_lowfree, 3);
  EXPECT_EQ(child->fd_highest, 2);
  kthread *k = spawn(120, [] {}, false);
  k->p.p_fd = child;
  fdfree(&k->td);
}

using DescripDeath = Descrip;
TEST_F(DescripDeath, CopyOfAllocatedEmptySlotStops) {
  // In this style the death test runs the binary again for the child, which does not depend on the
  // state of a plain fork of a process with other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fdtable_lock(fdp());
  // Marks slot 4 used without giving it a file, the state a descriptor has between its allocation
  // and its open. fdcopy insists on a file behind each used bit.
  fdused(fdp(), 4);
  fdtable_unlock(fdp());
  EXPECT_DEATH(fdcopy(fdp()),
               "Assertion fdp->fd_ofiles\\[i\\] != NULL \\(file \\.\\./\\.\\./\\.\\./\\.\\./src/sys/kern/kern_descrip, "
               "line 1506\\) failed!");
  // The copy died in the child process; here the slot is still marked and has to be given back.
  free_fd(fdp(), 4);
}

TEST_F(Descrip, ShareAndUnshare) {
  struct filedesc *t = fdp();
  fdunshare(&main_.p, td());
  EXPECT_EQ(fdp(), t) << "an unshared table stays";
  testobj a;
  ASSERT_EQ(open_obj(&a), 0);
  kthread *k = spawn(120, [] {}, false);
  // Sharing hands out the same table with one more sharer, so a descriptor opened by either
  // process would show in both.
  k->p.p_fd = fdshare(t);
  EXPECT_EQ(t->fd_sharers, 2);
  // With two sharers the caller gets a private copy and leaves the old table to the other process.
  // The file is then referenced from both tables, which is why freeing the old one below does not
  // close it.
  fdunshare(&main_.p, td());
  EXPECT_NE(fdp(), t);
  EXPECT_EQ(t->fd_sharers, 1);
  EXPECT_EQ(fdp()->fd_ofiles[0], t->fd_ofiles[0]);
  fdfree(&k->td);
  EXPECT_EQ(a.closes, 0);
}

TEST_F(Descrip, CloseOnExecClosesOnlyMarkedDescriptors) {
  testobj a, b;
  ASSERT_EQ(open_obj(&a), 0);
  ASSERT_EQ(open_obj(&b), 1);
  ASSERT_EQ(kern_fcntl(td(), 1, F_SETFD, 1), 0);
  fdcloseexec(td());
  EXPECT_NE(fdp()->fd_ofiles[0], nullptr);
  EXPECT_EQ(fdp()->fd_ofiles[1], nullptr);
  EXPECT_EQ(b.closes, 1);
  EXPECT_EQ(a.closes, 0);
}

TEST_F(Descrip, HoldsKeepTheRecordPastItsLastSharer) {
  struct filedesc *held = fdhold(&main_.p);
  ASSERT_EQ(held, fdp());
  // One hold belongs to the table's users together, the other was just taken by fdhold.
  EXPECT_EQ(held->fd_holds, 2);
  fdfree(td());
  EXPECT_EQ(main_.p.p_fd, nullptr);
  // The last sharer's exit empties the table, but the hold keeps the record itself readable. After
  // fddrop below it must not be touched.
  EXPECT_EQ(held->fd_tablesize, 0);
  EXPECT_EQ(fdhold(&main_.p), nullptr);
  fddrop(held);
}

// ---- open files ----------------------------------------------------------

TEST_F(Descrip, SystemWideLimitReservesFivePercentForRoot) {
  // A twentieth of 1500 is 75, so an ordinary user stops at 1425 open files. The process limits
  // are lifted out of the way so that the system-wide one is what refuses, with ENFILE and not
  // EMFILE.
  maxfiles = 1500;
  set_nofile(0);
  maxfilesperproc = 4000;
  // The reserve goes by the real user id.
  auto cred = [](uid_t ruid, uid_t uid) {
    struct ucred *cr = crget();
    cr->cr_ruid = ruid;
    cr->cr_uid = uid;
    return cr;
  };
  static struct ucred *user = cred(1001, 1001);
  static struct ucred *set_uid_program = cred(1001, 0);
  static struct ucred *root_as_user = cred(0, 1001);
  struct ucred *root = td()->td_ucred;
  testobj a;
  int base = openfiles;
  std::vector<int> fds;
  td()->td_ucred = user;
  ticks = 5000;  // the rate check counts from a start tick other than 0
  // Throws away earlier console output, so that the text compared below comes from this test's
  // refusals alone.
  take_kout();
  for (;;) {
    int fd = open_obj(&a);
    if (fd < 0) {
      EXPECT_EQ(fd, -ENFILE);
      break;
    }
    fds.push_back(fd);
  }
  EXPECT_EQ(openfiles, 1425) << "from " << base;
  // The second refusal follows at once, so the rate check swallows its message and the output
  // holds one line for both.
  EXPECT_EQ(open_obj(&a), -ENFILE);
  std::string out = take_kout();
  EXPECT_EQ(out, "kern.maxfiles limit exceeded by uid 1001, please see tuning(7).\n") << "one message a second";
  // A set-user-id program a user runs is the user's; a superuser running
  // with another effective id keeps the reserve.
  td()->td_ucred = set_uid_program;
  EXPECT_EQ(open_obj(&a), -ENFILE) << "set-user-id program of a user";
  td()->td_ucred = root_as_user;
  EXPECT_GE(open_obj(&a), 0) << "real superuser, effective user";
  // The 1425 files of the user plus the one just opened out of the reserve.
  EXPECT_EQ(openfiles, 1426);
  // Root in a jail is held to the same reserve.
  static struct ucred *jailed_root = crget();
  alignas(8) static unsigned char some_prison[64];
  // A credential counts as jailed once cr_prison is not null; the storage behind it is zero-filled
  // and only lends an address.
  jailed_root->cr_prison = reinterpret_cast<struct prison *>(some_prison);
  td()->td_ucred = jailed_root;
  EXPECT_EQ(open_obj(&a), -ENFILE) << "jailed root";
  td()->td_ucred = root;
  while (openfiles < 1500) ASSERT_GE(open_obj(&a), 0);
  EXPECT_EQ(open_obj(&a), -ENFILE);
  fdfree(td());
  EXPECT_EQ(a.closes, 1500 - base);
  // fdfree leaves the process without a table, so it gets a new empty one.
  main_.p.p_fd = fdinit(nullptr);
}

// A file outlives its opener's credential change: it holds its own
// reference on the credential it was opened with.
TEST_F(Descrip, FilesKeepTheirOpenersCredential) {
  struct ucred *root = td()->td_ucred;
  struct ucred *opener = crget();
  opener->cr_uid = 1001;
  td()->td_ucred = opener;
  testobj a;
  int fd = open_obj(&a);
  ASSERT_GE(fd, 0);
  // One reference is from crget and one was taken by the open file.
  EXPECT_EQ(opener->cr_ref, 2u);
  td()->td_ucred = root;
  // Drops the reference from crget. The thread was switched back to root's credential first, so it
  // does not go on using one it holds no reference to.
  crfree(opener);  // the thread's credential changed
  struct file *fp = fdp()->fd_ofiles[fd];
  ASSERT_EQ(fp->f_ucred, opener);
  EXPECT_EQ(fp->f_ucred->cr_uid, 1001u) << "still the opener's";
  ASSERT_EQ(kern_close(td(), fd), 0);  // the last reference goes with the file
}

TEST_F(Descrip, LookupsRefuseHalfOpenWrongModeAndWrongKind) {
  struct file *fp;
  int fd;
  ASSERT_EQ(falloc(td(), &fp, &fd), 0);
  struct file *got;
  EXPECT_EQ(fget(td(), fd, &got), EBADF) << "operations not installed yet";
  // falloc leaves two references, one for the descriptor and one for the caller. fdclose empties
  // the slot and drops the first; the fdrop that follows gives up the second.
  fdclose(fdp(), fp, fd, td());
  EXPECT_EQ(fdp()->fd_ofiles[fd], nullptr);
  (void)fdrop(fp, td());

  testobj a;
  int ro = open_obj(&a, FMODE_READ);
  EXPECT_EQ(fget_write(td(), ro, &got), EBADF);
  ASSERT_EQ(fget_read(td(), ro, &got), 0);
  (void)fdrop(got, td());
  struct vnode *vp;
  EXPECT_EQ(fgetvp(td(), ro, &vp), EINVAL);
  // The three ways to miss: a negative number, an empty slot inside the 20-slot table, and a
  // number past its end.
  for (int bad : {-1, 19, 1000}) EXPECT_EQ(fget(td(), bad, &got), EBADF) << bad;
}

TEST_F(Descrip, CloseDuringAReadClosesAtTheReadersLastDrop) {
  testobj a;
  int fd = open_obj(&a);
  struct file *reader;
  // The lookup raises the count to 2. sys_close takes it to 1 and empties the slot, and only the
  // reader's fdrop reaches 0 and calls the object's close.
  ASSERT_EQ(fget(td(), fd, &reader), 0);
  EXPECT_EQ(call(sys_close, {static_cast<uint32_t>(fd)}), 0);
  EXPECT_EQ(a.closes, 0);
  EXPECT_EQ(fdrop(reader, td()), 0);
  EXPECT_EQ(a.closes, 1);
}

TEST_F(DescripDeath, NegativeReferenceCountStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testobj a;
  int fd = open_obj(&a);
  struct file *fp = fdp()->fd_ofiles[fd];
  // The count is spoiled in the child process alone; in this process it stays at 1 and the file
  // can still be closed normally.
  EXPECT_DEATH(
      {
        fp->f_refs = 0;
        (void)fdrop(fp, td());
      },
      "fdrop: count < 0");
}

TEST_F(Descrip, FileTableExportSizesAndRecords) {
  testobj a;
  ASSERT_EQ(open_obj(&a), 0);
  ASSERT_EQ(call(sys_dup, {0}), 0);
  int refs = fdp()->fd_ofiles[0]->f_refs;
  size_t len = 0, got = 0;
  // Without a buffer the call only estimates the size, with room for 16 more records: for two
  // references that is 18 * 52 = 936 bytes. The real export below is 2 * 52 = 104.
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.file", nullptr, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, static_cast<size_t>(16 + refs) * 52);
  struct xfile xf[4] = {};
  len = sizeof xf;
  ASSERT_EQ(kernel_sysctlbyname(td(), "kern.file", xf, &len, nullptr, 0, &got, 0), 0);
  len = got;
  ASSERT_EQ(len, 2 * sizeof(struct xfile)) << "one record per descriptor";
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(xf[i].xf_size, 52u);
    EXPECT_EQ(xf[i].xf_fd, i);
    EXPECT_EQ(xf[i].xf_pid, main_.p.p_pid);
    EXPECT_EQ(xf[i].xf_type, FTYPE_PIPE);
    // Both records describe the same file, so each shows its full count of 2, and not one
    // reference apiece.
    EXPECT_EQ(xf[i].xf_count, 2);
    EXPECT_EQ(xf[i].xf_flag, 3u);
  }
}

TEST_F(Descrip, FileTypeLabels) {
  const char *want[] = {"zero", "vnod", "sock", "pipe", "fifo", "unkn", "crpt", "unkn"};
  for (int k = 0; k < 8; k++) EXPECT_STREQ(file_type_to_name(k), want[k]);
  EXPECT_STREQ(file_type_to_name(-1), "unkn");
}

// ---- descriptor calls ----------------------------------------------------

TEST_F(Descrip, DupForms) {
  testobj a;
  int fd = open_obj(&a);
  ASSERT_EQ(kern_fcntl(td(), fd, F_SETFD, FD_CLOEXEC), 0);
  struct row {
    const char *what;
    int (*fn)(struct thread *, const uint32_t *);
    std::vector<uint32_t> args;
    int error;
    int result;
  } rows[] = {
      {"dup2 onto itself keeps close-on-exec", sys_dup2, {0, 0}, 0, 0},
      {"dup2 of a closed descriptor", sys_dup2, {7, 7}, EBADF, -1},
      {"dup2 of a negative descriptor", sys_dup2, {0xffffffffu, 3}, EBADF, -1},
      {"dup takes the lowest", sys_dup, {0}, 0, 1},
      {"dup2 far out", sys_dup2, {0, 300}, 0, 300},
      {"dup2 at the limit", sys_dup2, {0, 1500}, EMFILE, -1},
  };
  // The rows run in order on one table and build on each other: dup gets 1 because the refused
  // dup2 calls before it left nothing open at 3 or 7.
  for (const auto &r : rows) {
    uint32_t a2[2] = {r.args[0], r.args.size() > 1 ? r.args[1] : 0};
    // The preset shows that a failing call leaves the return value alone.
    td()->td_retval[0] = -1;
    EXPECT_EQ(r.fn(td(), a2), r.error) << r.what;
    EXPECT_EQ(td()->td_retval[0], r.result) << r.what;
  }
  EXPECT_EQ(fdp()->fd_fileflags[0], FD_CLOEXEC);
  EXPECT_EQ(fdp()->fd_fileflags[1], 0) << "no duplicate carries FD_CLOEXEC";
  EXPECT_EQ(fdp()->fd_fileflags[300], 0);
  // A minimum at the limit is a bad argument to F_DUPFD, while dup2 to the same number answers
  // EMFILE.
  EXPECT_EQ(kern_fcntl(td(), 0, F_DUPFD, 1500), EINVAL);
  ASSERT_EQ(kern_fcntl(td(), 0, F_DUPFD, 10), 0);
  EXPECT_EQ(td()->td_retval[0], 10);
  ASSERT_EQ(call(sys_getdtablesize, {}), 0);
  // The answer is the limit a descriptor must stay below, not the present size of the table.
  EXPECT_EQ(td()->td_retval[0], 1500);
}

TEST_F(Descrip, Dup2OverAnOpenDescriptorClosesItsFile) {
  testobj a, b;
  ASSERT_EQ(open_obj(&a), 0);
  ASSERT_EQ(open_obj(&b), 1);
  ASSERT_EQ(call(sys_dup2, {0, 1}), 0);
  EXPECT_EQ(b.closes, 1);
  EXPECT_EQ(fdp()->fd_ofiles[0], fdp()->fd_ofiles[1]);
}

TEST_F(Descrip, FcntlFlagsAndOwners) {
  testobj a;
  int fd = open_obj(&a, FMODE_READ | FMODE_WRITE);
  struct file *fp = fdp()->fd_ofiles[fd];
  ASSERT_EQ(kern_fcntl(td(), fd, F_GETFL, 0), 0);
  EXPECT_EQ(td()->td_retval[0], 2) << "read-write in open(2) form";
  ASSERT_EQ(kern_fcntl(td(), fd, F_SETFL, 0x7fffffff), 0);
  // The settable bits 0x101cc join the read and write bits, 3, which F_SETFL cannot touch:
  // 0x101cf.
  EXPECT_EQ(fp->f_mode, 0x101cfu) << "only 0x101cc changes";
  EXPECT_EQ(a.last_cmd, static_cast<u_long>(FIOASYNC));
  EXPECT_EQ(a.last_int, O_ASYNC);
  ASSERT_EQ(kern_fcntl(td(), fd, F_SETFL, 0), 0);
  EXPECT_EQ(fp->f_mode, 3u);

  // F_SETFL tells the object about non-blocking first and async second. With the second refused it
  // has to send FIONBIO again with 0, which is why that is the last command seen, or the object
  // and f_mode would disagree.
  a.reject_ioctl = FIOASYNC;
  EXPECT_EQ(kern_fcntl(td(), fd, F_SETFL, O_NONBLOCK | O_ASYNC), EINVAL);
  EXPECT_EQ(fp->f_mode & O_NONBLOCK, 0u) << "non-blocking undone";
  EXPECT_EQ(a.last_cmd, static_cast<u_long>(FIONBIO));
  EXPECT_EQ(a.last_int, 0);
  a.reject_ioctl = 0;

  EXPECT_EQ(kern_fcntl(td(), fd, F_SETOWN, 42), 0);
  EXPECT_EQ(a.last_cmd, static_cast<u_long>(FIOSETOWN));
  EXPECT_EQ(a.last_int, 42);
  for (int cmd : {10, 11, 1000, -1}) EXPECT_EQ(kern_fcntl(td(), fd, cmd, 0), EINVAL) << cmd;
  EXPECT_EQ(kern_fcntl(td(), 77, F_GETFD, 0), EBADF);
  // Checked after successes and failures alike: no path may return with Giant still held.
  EXPECT_EQ(mtx_owned(&Giant), 0);
}

TEST_F(Descrip, RecordLocksNeedVnodesAndCheckOffsets) {
  testobj pipe_obj, vn;
  int pfd = open_obj(&pipe_obj);
  struct flock fl = {0, 0, 0, F_WRLCK, SEEK_SET};
  EXPECT_EQ(kern_fcntl(td(), pfd, F_SETLK, reinterpret_cast<intptr_t>(&fl)), EBADF);
  int vfd = open_obj(&vn, FMODE_READ, FTYPE_VNODE);
  // SEEK_CUR adds the file position to the lock's start, and a negative position is refused as a
  // base before any lock is tried.
  fdp()->fd_ofiles[vfd]->f_pos = -10;
  fl.l_whence = SEEK_CUR;
  fl.l_type = F_RDLCK;
  EXPECT_EQ(kern_fcntl(td(), vfd, F_SETLK, reinterpret_cast<intptr_t>(&fl)), EOVERFLOW);
  // The fields are start, length, process, type and whence; 7 is no lock type.
  fl = {5, 0, 0, 7, SEEK_SET};
  EXPECT_EQ(kern_fcntl(td(), vfd, F_GETLK, reinterpret_cast<intptr_t>(&fl)), EINVAL);
  fl = {0, 0, 0, F_WRLCK, SEEK_SET};
  EXPECT_EQ(kern_fcntl(td(), vfd, F_SETLK, reinterpret_cast<intptr_t>(&fl)), EBADF) << "write lock, read-only";
  // LOCK_NB alone names neither a shared nor an exclusive lock, nor an unlock.
  EXPECT_EQ(call(sys_flock, {static_cast<uint32_t>(vfd), LOCK_NB}), EBADF);
  EXPECT_EQ(call(sys_flock, {static_cast<uint32_t>(pfd), LOCK_EX}), EOPNOTSUPP);
}

TEST_F(Descrip, PathConfiguration) {
  testobj p, k;
  int pfd = open_obj(&p);
  int kfd = open_obj(&k, 3, FTYPE_KQUEUE);
  struct row {
    int fd, name, error, result;
  } rows[] = {{pfd, _PC_PIPE_BUF, 0, 512}, {pfd, _PC_ASYNC_IO, 0, 0}, {pfd, 1, EINVAL, -1},
              {kfd, _PC_ASYNC_IO, 0, 0},    {kfd, _PC_PIPE_BUF, EOPNOTSUPP, -1}, {99, 6, EBADF, -1}};
  // The kind of file decides which names have an answer: _PC_PIPE_BUF works on the pipe and fails
  // on the event queue, while _PC_ASYNC_IO gives 0 for both. Descriptor 99 is not open.
  for (const auto &r : rows) {
    EXPECT_EQ(call(sys_fpathconf, {static_cast<uint32_t>(r.fd), static_cast<uint32_t>(r.name)}), r.error)
        << r.fd << "/" << r.name;
    EXPECT_EQ(td()->td_retval[0], r.result);
  }
}

TEST_F(Descrip, DevFdOpenSharesOrRefusesByMode) {
  testobj a;
  ASSERT_EQ(open_obj(&a), 0);
  int wo = open_obj(&a, FMODE_WRITE);
  ASSERT_EQ(wo, 1);
  // Reserves a slot without a file, the state in which an open in progress calls dupfdopen. The
  // refusals below must leave it empty, since the last call fills it.
  int slot = alloc_fd(fdp(), td(), 0);
  ASSERT_EQ(slot, 2);
  EXPECT_EQ(dupfdopen(td(), fdp(), slot, 1, FMODE_READ, ENODEV), EACCES);
  EXPECT_EQ(dupfdopen(td(), fdp(), slot, 9, FMODE_WRITE, ENODEV), EBADF);
  // ENODEV asks for the descriptor to be shared; another error such as EPERM is handed back as it
  // came.
  EXPECT_EQ(dupfdopen(td(), fdp(), slot, 1, FMODE_WRITE, EPERM), EPERM);
  ASSERT_EQ(dupfdopen(td(), fdp(), slot, 1, FMODE_WRITE, ENODEV), 0);
  EXPECT_EQ(fdp()->fd_ofiles[2], fdp()->fd_ofiles[1]);
  EXPECT_EQ(fdp()->fd_ofiles[1]->f_refs, 2);
}

TEST_F(Descrip, StatGoesToTheObject) {
  testobj a;
  int fd = open_obj(&a);
  alignas(8) unsigned char sb[96];
  auto *st = reinterpret_cast<struct stat *>(sb);
  ASSERT_EQ(kern_fstat(td(), fd, st), 0);
  uint16_t mode;
  // The mode is the 16-bit field at byte 8 of the record, read from raw bytes. 0010000 is the FIFO
  // type.
  memcpy(&mode, sb + 8, 2);
  EXPECT_EQ(mode, 0010000);
  EXPECT_EQ(kern_fstat(td(), 55, st), EBADF);
}

}  // namespace
