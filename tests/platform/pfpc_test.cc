// The PIC-processor device's slot locks with real kernel threads, each in
// a process of its own: readers, writers, the need-reload flag, the
// unlock-request counter, the ioctls and the clean-up of an exiting holder.
#include <gtest/gtest.h>

#include "support/kernel_threads.h"
#include "dev/pfpc/pfpc.h"
#include "platform/qrv_slot_lock.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/systm.h"

namespace {

class Pfpc : public KernelThreads {
 protected:
  struct pfpc_lock locks_[4] = {};
  uint32_t info_[4] = {};
  pid_t saved_pid_ = 0;

  void SetUp() override {
    KernelThreads::SetUp();
    pfpc_locks = locks_;
    pfpc_info = info_;
    pfpc_nslots = 4;
    pfpc_locking = 1;
    for (auto &l : locks_) l.need_reload = 1;
    saved_pid_ = main_.p.p_pid;
    main_.p.p_pid = 1;
  }
  void TearDown() override {
    main_.p.p_pid = saved_pid_;
    pfpc_locks = nullptr;
    pfpc_info = nullptr;
    pfpc_nslots = 0;
    pfpc_cleanup_proc = nullptr;
    KernelThreads::TearDown();
  }
  // A thread of process `pid` running body.
  kthread *proc(int pid, std::function<void()> body) {
    kthread *k = spawn(100, std::move(body), false);
    k->p.p_pid = pid;
    start(k);
    return k;
  }
  // Clears the slot's need-reload flag as a loader would: write lock, clear, release.
  void load(int slot) {
    int r;
    pfpc_w_lock(slot, &r);
    pfpc_clr_need_reload_flag(slot);
    pfpc_release_lock(slot);
  }
  static int readers(int slot) {
    int n = 0;
    for (int32_t r : pfpc_locks[slot].readers) n += r != 0;
    return n;
  }
};

TEST_F(Pfpc, ReadersWaitForTheLoaderThenASixthWaitsForAFreeEntry) {
  std::vector<int> got;
  std::vector<kthread *> ks;
  for (int pid = 10; pid < 16; pid++)
    ks.push_back(proc(pid, [&got, pid] {
      int r = -1;
      pfpc_r_lock(0, &r);
      got.push_back(pid);
      EXPECT_EQ(r, 0);
    }));
  run_all();
  EXPECT_TRUE(got.empty()) << "need-reload keeps readers out";
  load(0);
  run_all();
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(readers(0), 5);
  EXPECT_FALSE(ks[5]->done);
  // One of the five lets go: the sixth gets its entry.
  pfpc_locks[0].readers[2] = 0;
  wakeup(&pfpc_locks[0]);
  run_all();
  EXPECT_TRUE(ks[5]->done);
  EXPECT_EQ(pfpc_locks[0].readers[2], 15);
}

TEST_F(Pfpc, RepeatedLocksReportOneAndAddNothing) {
  load(1);
  int r = -1;
  pfpc_r_lock(1, &r);
  EXPECT_EQ(r, 0);
  pfpc_r_lock(1, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(readers(1), 1);
  pfpc_release_lock(1);
  pfpc_w_lock(1, &r);
  EXPECT_EQ(r, 0);
  pfpc_w_lock(1, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(pfpc_locks[1].writer, 1);
  pfpc_release_lock(1);
  EXPECT_EQ(pfpc_locks[1].writer, 0);
}

TEST_F(Pfpc, AWaitingWriterKeepsRaisingTheUnlockCounter) {
  load(0);
  int r;
  pfpc_r_lock(0, &r);  // the main process reads
  bool wrote = false;
  kthread *w = proc(20, [&] {
    int x;
    pfpc_w_lock(0, &x);
    wrote = true;
  });
  run_all();
  EXPECT_EQ(pfpc_locks[0].unlock_requests, 1);
  // Wake-ups that leave the reader in place count again.
  for (int i = 2; i <= 3; i++) {
    wakeup(&pfpc_locks[0]);
    run_all();
    EXPECT_EQ(pfpc_locks[0].unlock_requests, i);
  }
  int32_t words[1] = {0};
  ASSERT_EQ(pfpc_ioctl(nullptr, PFPC_GET_UNLOCK_REQUESTS, reinterpret_cast<caddr_t>(words), 0, nullptr), 0);
  EXPECT_EQ(words[0], 3);
  // The last holder lets go: the counter is 0 again and the writer gets in.
  pfpc_release_lock(0);
  EXPECT_EQ(pfpc_locks[0].unlock_requests, 0);
  run_all();
  EXPECT_TRUE(w->done);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(pfpc_locks[0].writer, 20);
  EXPECT_EQ(pfpc_locks[0].unlock_requests, 0);
}

TEST_F(Pfpc, ConditionalReadLockAndOutOfRangeSlots) {
  int r = -1;
  EXPECT_EQ(pfpc_cond_read_lock(2, &r), 0) << "need-reload set";
  load(2);
  EXPECT_EQ(pfpc_cond_read_lock(2, &r), 1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pfpc_cond_read_lock(2, &r), 1);
  EXPECT_EQ(r, 1) << "already held";
  EXPECT_EQ(pfpc_cond_read_lock(4, &r), 0);
  pfpc_r_lock(4, &r);
  EXPECT_EQ(r, 0) << "a slot beyond the table is never locked";
  pfpc_locking = 0;
  EXPECT_EQ(pfpc_cond_read_lock(3, &r), 1);
  pfpc_r_lock(3, &r);
  EXPECT_EQ(readers(3), 0) << "locking off records nothing";
}

TEST_F(Pfpc, IoctlWords) {
  struct row {
    u_long cmd;
    int32_t in[2];
    int want;
    int32_t out;
  } rows[] = {
      {PFPC_SET_INFO, {1, 0x4000}, 0, 1},
      {PFPC_REQUEST_UNLOCK, {1, 0}, 0, 1},
      {PFPC_GET_UNLOCK_REQUESTS, {1, 0}, 0, 1},
      {PFPC_GET_UNLOCK_REQUESTS, {9, 0}, 0, 0},
      {PFPC_CLR_NEED_RELOAD, {1, 0}, 0, 1},
      {PFPC_COND_READ_LOCK, {1, 0}, 0, 1},
      {PFPC_READ_LOCK, {1, 0}, 0, 1},  // already held
      {0xc004780c, {1, 0}, ENOTTY, 1},
  };
  for (const row &r : rows) {
    int32_t w[2] = {r.in[0], r.in[1]};
    EXPECT_EQ(pfpc_ioctl(nullptr, r.cmd, reinterpret_cast<caddr_t>(w), 0, &main_.td), r.want) << std::hex << r.cmd;
    EXPECT_EQ(w[0], r.out) << std::hex << r.cmd;
  }
  EXPECT_EQ(pfpc_info[1], 0x4000u);
  EXPECT_EQ(pfpc_locks[1].need_reload, 0);
}

TEST_F(Pfpc, AnExitingHolderLosesItsLocks) {
  load(0);
  load(1);
  kthread *k = proc(30, [] {
    int r;
    pfpc_r_lock(0, &r);
    pfpc_w_lock(1, &r);
  });
  run_all();
  ASSERT_TRUE(k->done);
  EXPECT_EQ(pfpc_locks[0].readers[0], 30);
  EXPECT_EQ(pfpc_locks[1].writer, 30);
  clean_up_pfpcs(nullptr, &k->p);  // not the registered supervisor
  EXPECT_EQ(readers(0), 0);
  EXPECT_EQ(pfpc_locks[1].writer, 0);
  EXPECT_EQ(take_kout().find("Not in current process context?\n") != std::string::npos, true);
}

TEST_F(Pfpc, SlotResetHooksTakeTheWriteLock) {
  load(0);
  gpio_slot_lock = pfpc_w_lock;
  gpio_slot_unlock = pfpc_release_lock;
  int keep = -1;
  gpio_slot_lock(0, &keep);
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(pfpc_locks[0].writer, 1);
  gpio_slot_lock(0, &keep);
  EXPECT_EQ(keep, 1) << "already held: the caller keeps it";
  gpio_slot_unlock(0);
  EXPECT_EQ(pfpc_locks[0].writer, 0);
  gpio_slot_lock = nullptr;
  gpio_slot_unlock = nullptr;
}

}  // namespace
