// System V semaphores through their system calls, with operation vectors in
// user memory of the fixture's process and waiting callers on kernel threads.

#include <cstring>
#include <vector>

#include "ipc_fixture.h"
#include "support/user_memory.h"
#include "sys/eventhandler.h"
#include "sys/ipc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sem.h"
#include "sys/sleepqueue.h"

namespace {

// Buffers share the four pages by fixed offsets: operation vectors start at 0x1000, SETALL and
// GETALL values and status buffers lie from 0x2000, and the semctl argument word sits at 0x3000. A
// new buffer must keep clear of these, since ctl() and op() overwrite theirs on each call.
class Sem : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    um_ = new user_memory(4 * 4096, 0x10000, td());
    saved_ = seminfo;
    seminit();
  }
  void TearDown() override {
    // SEM_STAT takes a slot number and answers with the identifier, which IPC_RMID needs; a free
    // slot answers with a negative error and is passed over. The sweep reads seminfo.semmni, so
    // the limits are restored after it.
    for (int i = 0; i < seminfo.semmni; i++) {
      int id = ctl(i, 0, SEM_STAT, ua(0x3100));
      if (id >= 0) EXPECT_EQ(ctl(id, 0, IPC_RMID), 0);
    }
    EXPECT_EQ(semunload(), 0);
    seminfo = saved_;
    delete um_;
    IpcTest::TearDown();
  }
  // ua() gives the address a system call sees, mem() the host pointer to the same byte. Offsets
  // must stay below 0x4000, the size of the block.
  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char *mem(uint32_t off) { return um_->bytes() + off; }

  int get(int32_t key, int nsems, int flags = 0600) {
    return sys(td(), sys_semget, {static_cast<uint32_t>(key), static_cast<uint32_t>(nsems), static_cast<uint32_t>(flags)});
  }
  // sys___semctl with its argument word at offset 0x3000.
  int ctl(int id, int num, int cmd, uint32_t arg = 0) {
    // The word holds either a plain value, as for SETVAL, or a user address, as for SETALL and
    // IPC_STAT; the call gets the word's address and not the word.
    memcpy(mem(0x3000), &arg, 4);
    return sys(td(), sys___semctl, {static_cast<uint32_t>(id), static_cast<uint32_t>(num), static_cast<uint32_t>(cmd), ua(0x3000)});
  }
  int val(int id, int num) { return ctl(id, num, GETVAL); }
  // A vector of operations at a per-thread offset.
  int op(int id, std::vector<struct sembuf> ops, struct thread *t = nullptr) {
    // Eight slots of 0x200 bytes run from 0x1000 up to 0x2000. A td_tid of 13 gives 13 % 8 = 5 and
    // offset 0x1a00, so its vector lies apart from the one the test thread writes at 0x1000.
    uint32_t off = t == nullptr ? 0x1000 : 0x1000 + 0x200 * static_cast<uint32_t>(t->td_tid % 8);
    memcpy(mem(off), ops.data(), ops.size() * sizeof(struct sembuf));
    return sys(t != nullptr ? t : td(), sys_semop, {static_cast<uint32_t>(id), ua(off), static_cast<uint32_t>(ops.size())});
  }
  static struct sembuf sb(uint16_t num, int16_t o, int16_t flags = 0) { return {num, o, flags}; }

  user_memory *um_ = nullptr;
  struct seminfo saved_ = {};
};

TEST_F(Sem, CreationLimits) {
  EXPECT_EQ(get(IPC_PRIVATE, 61), -EINVAL) << "above semmsl";
  EXPECT_EQ(get(IPC_PRIVATE, 0), -EINVAL);
  int a = get(IPC_PRIVATE, 50);
  // An identifier is the sequence times 65536 plus the slot, so the first use of slot 0 gives
  // 65536.
  EXPECT_EQ(a, 65536 + 0);
  EXPECT_EQ(get(IPC_PRIVATE, 11), -ENOSPC) << "10 of 60 left";
  int b = get(IPC_PRIVATE, 10);
  EXPECT_EQ(b, 65536 + 1);
  EXPECT_EQ(get(5, 1), -ENOENT);
  int k = sys(td(), sys_semget, {5, 0, IPC_CREAT | 0600});
  EXPECT_EQ(k, -EINVAL) << "a new set needs semaphores";
  ASSERT_EQ(ctl(b, 0, IPC_RMID), 0);
  k = get(5, 3, IPC_CREAT | 0600);
  EXPECT_EQ(k, 2 * 65536 + 1) << "the slot's sequence moved on";
  EXPECT_EQ(val(b, 0), -EINVAL) << "the old identifier is stale";
  EXPECT_EQ(get(5, 2), k);
  EXPECT_EQ(get(5, 4), -EINVAL) << "more than the set has";
  EXPECT_EQ(get(5, 3, IPC_CREAT | IPC_EXCL), -EEXIST);
  // The first word picks the call, here 1 for semget. Sets of 50 and 3 are alive, so 60 - 53 = 7
  // remain and 8 do not fit.
  EXPECT_EQ(sys(td(), sys_semsys, {1, IPC_PRIVATE, 8, 0600}), -ENOSPC) << "7 left; through the multiplexer";
  EXPECT_EQ(sys(td(), sys_semsys, {3}), -EINVAL);
  EXPECT_EQ(sys(td(), sys_semsys, {static_cast<uint32_t>(-1)}), -EINVAL);
  (void)a;
}

TEST_F(Sem, AVectorAppliesWholeOrWaits) {
  int s = get(IPC_PRIVATE, 2);
  ASSERT_EQ(ctl(s, 0, SETVAL, 1), 0);
  int r = -1;
  // curthread is read inside the new thread, so op() picks that thread's slot and the call runs as
  // its process.
  kthread *k = user_thread([&] { r = op(s, {sb(0, -1), sb(1, -1)}, curthread); });
  run_all();
  ASSERT_FALSE(k->done);
  EXPECT_EQ(val(s, 0), 1) << "the first member is untouched while the second blocks";
  EXPECT_EQ(ctl(s, 1, GETNCNT), 1);
  ASSERT_EQ(op(s, {sb(1, 1)}), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(val(s, 0), 0);
  EXPECT_EQ(val(s, 1), 0);
  EXPECT_EQ(ctl(s, 1, GETNCNT), 0);
  EXPECT_EQ(ctl(s, 0, GETPID), k->p.p_pid);

  // Waiting for zero.
  EXPECT_EQ(op(s, {sb(0, 0)}), 0) << "already 0";
  ASSERT_EQ(ctl(s, 0, SETVAL, 3), 0);
  EXPECT_EQ(op(s, {sb(0, 0, IPC_NOWAIT)}), -EAGAIN);
  k = user_thread([&] { r = op(s, {sb(0, 0)}, curthread); });
  run_all();
  EXPECT_EQ(ctl(s, 0, GETZCNT), 1);
  ASSERT_EQ(op(s, {sb(0, -3)}), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, 0);

  // A signal ends the wait.
  k = user_thread([&] { r = op(s, {sb(1, -1)}, curthread); });
  run_all();
  interrupt(k, EINTR);
  run_all();
  EXPECT_EQ(r, -EINTR);
  EXPECT_EQ(ctl(s, 1, GETNCNT), 0);

  // Removal ends it with EIDRM.
  k = user_thread([&] { r = op(s, {sb(1, -1)}, curthread); });
  run_all();
  ASSERT_EQ(ctl(s, 0, IPC_RMID), 0);
  run_all();
  EXPECT_EQ(r, -EIDRM);
}

TEST_F(Sem, RangesAndErrors) {
  int s = get(IPC_PRIVATE, 2);
  ASSERT_EQ(ctl(s, 1, SETVAL, 32767), 0);
  // Semaphore 0 goes from 0 to 1 before semaphore 1 fails at 32767 + 1, so the error path has to
  // undo the first step.
  EXPECT_EQ(op(s, {sb(0, 1), sb(1, 1)}), -ERANGE) << "32768";
  EXPECT_EQ(val(s, 0), 0) << "the first operation was taken back";
  EXPECT_EQ(val(s, 1), 32767);
  EXPECT_EQ(ctl(s, 0, SETVAL, 40000), -ERANGE);
  EXPECT_EQ(ctl(s, 2, SETVAL, 1), -EINVAL) << "no semaphore 2";
  EXPECT_EQ(op(s, {sb(2, 1)}), -EFBIG);
  EXPECT_EQ(op(s + 65536, {sb(0, 1)}), -EINVAL) << "a stale sequence";
  std::vector<struct sembuf> many(101, sb(0, 0));
  EXPECT_EQ(op(s, many), -E2BIG);
  std::vector<struct sembuf> nine(9, sb(0, 1));
  EXPECT_EQ(op(s, nine), 0) << "more than the local buffer holds";
  EXPECT_EQ(val(s, 0), 9);

  // Get and set all.
  uint16_t vals[2] = {5, 40000};
  memcpy(mem(0x2000), vals, sizeof vals);
  EXPECT_EQ(ctl(s, 0, SETALL, ua(0x2000)), -ERANGE);
  EXPECT_EQ(val(s, 0), 5) << "values before the bad one stay set";
  vals[1] = 6;
  memcpy(mem(0x2000), vals, sizeof vals);
  EXPECT_EQ(ctl(s, 0, SETALL, ua(0x2000)), 0);
  memset(mem(0x2100), 0, 4);
  EXPECT_EQ(ctl(s, 0, GETALL, ua(0x2100)), 0);
  EXPECT_EQ(memcmp(mem(0x2100), vals, 4), 0);

  // Status by slot index and by identifier.
  EXPECT_EQ(ctl(IPCID_TO_IX(s), 0, SEM_STAT, ua(0x2200)), s);
  struct semid_ds ds;
  memcpy(&ds, mem(0x2200), sizeof ds);
  EXPECT_EQ(ds.sem_nsems, 2);
  EXPECT_EQ(ds.sem_perm.mode, 0600 | SEM_ALLOC);
  EXPECT_EQ(ctl(9, 0, SEM_STAT, ua(0x2200)), -EINVAL) << "a free slot";
  EXPECT_EQ(ctl(10, 0, SEM_STAT, ua(0x2200)), -EINVAL) << "no such slot";
  // The new mode lacks SEM_ALLOC. IPC_SET must take the permission bits alone, or the set would
  // look free.
  ds.sem_perm.mode = 0640;
  memcpy(mem(0x2200), &ds, sizeof ds);
  EXPECT_EQ(ctl(s, 0, IPC_SET, ua(0x2200)), 0);
  EXPECT_EQ(ctl(s, 0, IPC_STAT, ua(0x2300)), 0);
  memcpy(&ds, mem(0x2300), sizeof ds);
  EXPECT_EQ(ds.sem_perm.mode, 0640 | SEM_ALLOC) << "the allocated bit stays";
  EXPECT_EQ(ctl(s, 0, 11), -EINVAL);
}

TEST_F(Sem, ExitUndoesTheProcessOperations) {
  int s = get(IPC_PRIVATE, 2);
  ASSERT_EQ(ctl(s, 0, SETVAL, 5), 0);
  // SEM_UNDO records the opposite of each operation for the process: +1 for semaphore 0 and -3 for
  // semaphore 1.
  kthread *k = user_thread([&] {
    EXPECT_EQ(op(s, {sb(0, -1, SEM_UNDO), sb(1, 3, SEM_UNDO)}, curthread), 0);
  });
  run_all();
  EXPECT_EQ(val(s, 0), 4);
  EXPECT_EQ(val(s, 1), 3);
  ASSERT_EQ(op(s, {sb(1, -2)}), 0) << "someone else takes two of the three";
  EVENTHANDLER_INVOKE(process_exit, &k->p);
  EXPECT_EQ(val(s, 0), 5) << "the unit came back";
  EXPECT_EQ(val(s, 1), 0) << "1 - 3 stops at 0";
  EVENTHANDLER_INVOKE(process_exit, &k->p);
  EXPECT_EQ(val(s, 0), 5) << "the record went with the first exit";
}

TEST_F(Sem, UndoEntriesPerProcessAreLimited) {
  int s = get(IPC_PRIVATE, 11);
  for (uint16_t i = 0; i < 10; i++) ASSERT_EQ(op(s, {sb(i, 1, SEM_UNDO)}), 0) << i;
  EXPECT_EQ(op(s, {sb(10, 1, SEM_UNDO)}), -EINVAL) << "the eleventh";
  EXPECT_EQ(val(s, 10), 0) << "its operation was taken back";
  // The entry for semaphore 0 held -1; this operation adds +1, the sum is 0 and semaphore 10 can
  // use the place.
  EXPECT_EQ(op(s, {sb(0, -1, SEM_UNDO)}), 0) << "an entry that returns to 0 frees its place";
  EXPECT_EQ(op(s, {sb(10, 1, SEM_UNDO)}), 0);
  EXPECT_EQ(op(s, {sb(1, 1)}), 0) << "without undo there is no limit";
  ASSERT_EQ(ctl(s, 3, SETVAL, 7), 0);  // drops semaphore 3's entry
  // Semaphore 1 stood at 1 + 1 = 2 with one unit recorded, so the exit leaves 1; semaphore 10 goes
  // 1 - 1 = 0.
  EVENTHANDLER_INVOKE(process_exit, td()->td_proc);
  EXPECT_EQ(val(s, 3), 7) << "its entry was cleared";
  EXPECT_EQ(val(s, 1), 1);
  EXPECT_EQ(val(s, 10), 0);
}

TEST_F(Sem, RemovingASetMovesTheOthersDown) {
  int a = get(IPC_PRIVATE, 3);
  int b = get(IPC_PRIVATE, 2);
  ASSERT_EQ(ctl(b, 0, SETVAL, 11), 0);
  ASSERT_EQ(ctl(b, 1, SETVAL, 22), 0);
  ASSERT_EQ(op(b, {sb(1, -2, SEM_UNDO)}), 0);
  ASSERT_EQ(ctl(a, 0, IPC_RMID), 0);
  EXPECT_EQ(val(b, 0), 11);
  EXPECT_EQ(val(b, 1), 20);
  int c = get(IPC_PRIVATE, 4);
  EXPECT_EQ(val(c, 3), 0) << "new sets start at 0";
  EXPECT_EQ(op(b, {sb(0, -11)}), 0);
  EVENTHANDLER_INVOKE(process_exit, td()->td_proc);
  EXPECT_EQ(val(b, 1), 22) << "the undo entry still names the right semaphore";
  // An adjustment of +2 applied at the semaphore's old place would show up in c.
  for (int i = 0; i < 4; i++) EXPECT_EQ(val(c, i), 0);
}

// A sys_semop that waits on one set while other sets are removed and created
// below and above it: the semaphores it waits on move, and it must find
// them again when it wakes.
TEST_F(Sem, AWaitingOperationSurvivesOtherSetsMoving) {
  int low = get(IPC_PRIVATE, 5);
  int mid = get(IPC_PRIVATE, 3);
  ASSERT_EQ(ctl(mid, 0, SETVAL, 100), 0);
  ASSERT_EQ(ctl(mid, 2, SETVAL, 200), 0);
  int r = -1;
  kthread *k = user_thread([&] { r = op(mid, {sb(0, -1), sb(1, -1)}, curthread); });
  run_all();
  ASSERT_FALSE(k->done);
  ASSERT_EQ(ctl(low, 0, IPC_RMID), 0);
  // With sets packed in order, mid moves from places 5-7 to 0-2 and high takes 3-7, which covers
  // the places mid has left.
  int high = get(IPC_PRIVATE, 5);
  ASSERT_EQ(ctl(high, 1, SETVAL, 7), 0);
  ASSERT_EQ(op(mid, {sb(1, 1)}), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(val(mid, 0), 99);
  EXPECT_EQ(val(mid, 1), 0);
  EXPECT_EQ(val(mid, 2), 200);
  for (int i = 0; i < 3; i++) EXPECT_EQ(ctl(mid, i, GETNCNT), 0) << i;
  for (int i = 0; i < 5; i++) {
    // A waiter that kept its old place, 6, would lower the count of semaphore 3 of high instead of
    // its own.
    EXPECT_EQ(ctl(high, i, GETNCNT), 0) << i;
    EXPECT_EQ(val(high, i), i == 1 ? 7 : 0) << i;
  }
}

TEST_F(Sem, Permissions) {
  int s = get(IPC_PRIVATE, 1, 0604);
  struct ucred *root = td()->td_ucred;
  struct ucred other = *root;
  other.cr_uid = 3000;
  other.cr_ngroups = 1;
  other.cr_groups[0] = 3000;
  // other lives on this stack frame, so td_ucred must point back at root before the test returns.
  // The checks until then are EXPECTs, which do not leave the function early as an ASSERT would.
  td()->td_ucred = &other;
  EXPECT_EQ(val(s, 0), 0) << "other may read";
  EXPECT_EQ(op(s, {sb(0, 0)}), 0) << "waiting for zero only reads";
  EXPECT_EQ(op(s, {sb(0, 1)}), -EACCES);
  EXPECT_EQ(ctl(s, 0, SETVAL, 1), -EACCES);
  EXPECT_EQ(ctl(s, 0, IPC_RMID), -EPERM);
  td()->td_ucred = root;
}

}  // namespace
