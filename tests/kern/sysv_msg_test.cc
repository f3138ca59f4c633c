// System V message queues through their system calls, with buffers in user
// memory of the fixture's process and waiting callers on kernel threads.

#include <cstring>
#include <string>
#include <vector>

#include "ipc_fixture.h"
#include "support/user_memory.h"
#include "sys/ipc.h"
#include "sys/msg.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/ucred.h"

namespace {

struct prison_stand_in {
  int unused;
};

class Msg : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    um_ = new user_memory(4 * 4096, 0x10000, td());
    saved_ = msginfo;
  }
  void init(int msgssz = 8, int msgseg = 2048, int msgtql = 40) {
    msginfo.msgssz = msgssz;
    msginfo.msgseg = msgseg;
    msginfo.msgtql = msgtql;
    msginit();
    inited_ = true;
  }
  void TearDown() override {
    if (inited_) {
      for (int id : ids_) (void)ctl(id, IPC_RMID);
      EXPECT_EQ(msgunload(), 0);
    }
    msginfo = saved_;
    delete um_;
    IpcTest::TearDown();
  }
  uint32_t ua(uint32_t off) { return um_->base() + off; }
  unsigned char *mem(uint32_t off) { return um_->bytes() + off; }

  int get(int32_t key, int flags) {
    int id = sys(td(), sys_msgget, {static_cast<uint32_t>(key), static_cast<uint32_t>(flags)});
    if (id >= 0) ids_.push_back(id);
    return id;
  }
  int ctl(int id, int cmd, uint32_t buf = 0) {
    return sys(td(), sys_msgctl, {static_cast<uint32_t>(id), static_cast<uint32_t>(cmd), buf});
  }
  // Sends type and text from the buffer at offset 0x1000 of user memory.
  int snd(int id, int32_t type, const std::string &text, int flags = 0, struct thread *t = nullptr) {
    uint32_t off = t == nullptr ? 0x1000 : 0x2000;
    memcpy(mem(off), &type, 4);
    memcpy(mem(off + 4), text.data(), text.size());
    return sys(t != nullptr ? t : td(), sys_msgsnd,
               {static_cast<uint32_t>(id), ua(off), static_cast<uint32_t>(text.size()), static_cast<uint32_t>(flags)});
  }
  // Receives into offset 0x3000: the text length or -errno; type and text out.
  int rcv(int id, uint32_t size, int32_t type, int flags, int32_t *got_type = nullptr, std::string *text = nullptr,
          struct thread *t = nullptr) {
    memset(mem(0x3000), 0, 0x400);
    int n = sys(t != nullptr ? t : td(), sys_msgrcv,
                {static_cast<uint32_t>(id), ua(0x3000), size, static_cast<uint32_t>(type), static_cast<uint32_t>(flags)});
    if (n >= 0 && got_type != nullptr) memcpy(got_type, mem(0x3000), 4);
    if (n >= 0 && text != nullptr) text->assign(reinterpret_cast<char *>(mem(0x3004)), static_cast<size_t>(n));
    return n;
  }
  struct msqid_ds stat(int id) {
    struct msqid_ds ds = {};
    EXPECT_EQ(ctl(id, IPC_STAT, ua(0)), 0);
    memcpy(&ds, mem(0), sizeof ds);
    return ds;
  }

  user_memory *um_ = nullptr;
  struct msginfo saved_ = {};
  bool inited_ = false;
  std::vector<int> ids_;
};

TEST_F(Msg, IdentifiersAndKeys) {
  init();
  int a = get(IPC_PRIVATE, 0600);
  int b = get(IPC_PRIVATE, 0600);
  EXPECT_EQ(a, 1 * 65536 + 0) << "sequence 1, slot 0";
  EXPECT_EQ(b, 1 * 65536 + 1);
  EXPECT_EQ(get(77, 0600), -ENOENT);
  int k = get(77, IPC_CREAT | 0640);
  EXPECT_EQ(get(77, 0), k);
  EXPECT_EQ(get(77, IPC_CREAT), k);
  EXPECT_EQ(get(77, IPC_CREAT | IPC_EXCL), -EEXIST);
  struct msqid_ds ds = stat(k);
  EXPECT_EQ(ds.msg_perm.mode, 0640);
  EXPECT_EQ(ds.msg_qbytes, 2048u);
  EXPECT_EQ(ds.msg_perm.key, 77);

  // A reused slot rejects the old identifier.
  ASSERT_EQ(ctl(a, IPC_RMID), 0);
  EXPECT_EQ(ctl(a, IPC_STAT, ua(0)), -EINVAL);
  int a2 = get(IPC_PRIVATE, 0600);
  EXPECT_EQ(a2, 2 * 65536 + 0);
  EXPECT_EQ(snd(a, 1, "x", IPC_NOWAIT), -EINVAL);
  EXPECT_EQ(snd(a2, 1, "x", IPC_NOWAIT), 0);
  EXPECT_EQ(ctl(40 + (1 << 16), IPC_STAT, ua(0)), -EINVAL) << "an index beyond the slots";

  while (get(IPC_PRIVATE, 0600) >= 0) {
  }
  EXPECT_EQ(get(IPC_PRIVATE, 0600), -ENOSPC);
}

TEST_F(Msg, SegmentsAndCapacity) {
  init(8, 2);  // two 8-byte segments in all
  int q = get(IPC_PRIVATE, 0600);
  EXPECT_EQ(snd(q, 1, "123456789", IPC_NOWAIT), 0) << "9 bytes take both segments";
  EXPECT_EQ(snd(q, 1, "x", IPC_NOWAIT), -EAGAIN);
  EXPECT_EQ(snd(q, 2, "", IPC_NOWAIT), 0) << "an empty message takes none";
  EXPECT_EQ(stat(q).msg_qnum, 2u);
  EXPECT_EQ(stat(q).msg_cbytes, 9u);
  std::string text;
  int32_t type;
  EXPECT_EQ(rcv(q, 100, 2, 0, &type, &text), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(rcv(q, 100, 0, 0, &type, &text), 9);
  EXPECT_EQ(text, "123456789");
  EXPECT_EQ(snd(q, 1, "abcdefghijklmnop", IPC_NOWAIT), 0) << "both segments came back";
  EXPECT_EQ(rcv(q, 100, 0, 0, &type, &text), 16);
  EXPECT_EQ(text, "abcdefghijklmnop");

  EXPECT_EQ(snd(q, 0, "x", IPC_NOWAIT), -EINVAL) << "types start at 1";
  EXPECT_EQ(snd(q, 1, std::string(2049, 'x'), IPC_NOWAIT), -EINVAL) << "above the capacity";
  EXPECT_EQ(rcv(q, 100, 0, IPC_NOWAIT), -ENOMSG);
  EXPECT_EQ(stat(q).msg_qnum, 0u) << "the refused messages left nothing";
}

TEST_F(Msg, AFullQueueBlocksTheSenderUntilThereIsRoom) {
  init();
  int q = get(IPC_PRIVATE, 0600);
  std::string big(2000, 'b');
  ASSERT_EQ(snd(q, 1, big), 0);
  EXPECT_EQ(snd(q, 2, std::string(100, 'c'), IPC_NOWAIT), -EAGAIN);
  int r = -1;
  kthread *k = user_thread([&] { r = snd(q, 2, std::string(100, 'c'), 0, curthread); });
  run_all();
  ASSERT_FALSE(k->done) << "the sender waits";
  std::string text;
  EXPECT_EQ(rcv(q, 4096, 1, 0, nullptr, &text), 2000);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(rcv(q, 4096, 0, 0, nullptr, &text), 100);
  EXPECT_EQ(text, std::string(100, 'c'));
}

TEST_F(Msg, ReceiveSelectsByTypeAndLength) {
  init();
  int q = get(IPC_PRIVATE, 0600);
  for (int32_t t : {7, 3, 1}) ASSERT_EQ(snd(q, t, "type" + std::to_string(t)), 0);
  int32_t type = 0;
  std::string text;
  EXPECT_EQ(rcv(q, 100, -5, 0, &type, &text), 5);
  EXPECT_EQ(type, 3) << "the first with a type of at most 5";
  EXPECT_EQ(rcv(q, 100, 1, 0, &type, &text), 5);
  EXPECT_EQ(text, "type1");

  // Too long for the buffer: the message stays, unless cutting is asked.
  EXPECT_EQ(rcv(q, 3, 0, 0), -E2BIG);
  EXPECT_EQ(stat(q).msg_qnum, 1u);
  EXPECT_EQ(rcv(q, 3, 0, MSG_NOERROR, &type, &text), 3);
  EXPECT_EQ(text, "typ");
  EXPECT_EQ(type, 7);
  EXPECT_EQ(stat(q).msg_qnum, 0u) << "the cut message is gone";
  EXPECT_EQ(stat(q).msg_cbytes, 0u);
}

TEST_F(Msg, RemovalEndsAWaitingReceiver) {
  init();
  int q = get(IPC_PRIVATE, 0600);
  int r = 0;
  kthread *k = user_thread([&] { r = rcv(q, 100, 0, 0, nullptr, nullptr, curthread); });
  run_all();
  ASSERT_FALSE(k->done);
  ASSERT_EQ(ctl(q, IPC_RMID), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(r, -EIDRM);

  // A signal instead.
  q = get(IPC_PRIVATE, 0600);
  k = user_thread([&] { r = rcv(q, 100, 0, 0, nullptr, nullptr, curthread); });
  run_all();
  interrupt(k, ERESTART);
  run_all();
  EXPECT_EQ(r, -EINTR);
}

TEST_F(Msg, ControlAndPermissions) {
  init();
  int q = get(IPC_PRIVATE, 0600);
  struct ucred *root = td()->td_ucred;
  struct ucred user = *root;
  user.cr_uid = 1000;
  user.cr_ngroups = 1;
  user.cr_groups[0] = 1000;
  struct ucred owner = user;

  // Hand the queue to user 1000.
  struct msqid_ds ds = stat(q);
  ds.msg_perm.uid = 1000;
  ds.msg_perm.gid = 1000;
  ds.msg_perm.mode = 0640;
  memcpy(mem(0), &ds, sizeof ds);
  ASSERT_EQ(ctl(q, IPC_SET, ua(0)), 0);

  td()->td_ucred = &owner;
  ds.msg_qbytes = 4000;
  memcpy(mem(0), &ds, sizeof ds);
  EXPECT_EQ(ctl(q, IPC_SET, ua(0)), -EPERM) << "only the superuser raises the capacity";
  ds.msg_qbytes = 1000;
  memcpy(mem(0), &ds, sizeof ds);
  EXPECT_EQ(ctl(q, IPC_SET, ua(0)), 0) << "the owner may lower it";
  EXPECT_EQ(stat(q).msg_qbytes, 1000u);
  ds.msg_qbytes = 0;
  memcpy(mem(0), &ds, sizeof ds);
  EXPECT_EQ(ctl(q, IPC_SET, ua(0)), -EINVAL);

  struct ucred stranger = user;
  stranger.cr_uid = 2000;
  stranger.cr_groups[0] = 2000;
  td()->td_ucred = &stranger;
  EXPECT_EQ(ctl(q, IPC_STAT, ua(0)), -EACCES) << "other has no read";
  EXPECT_EQ(ctl(q, IPC_RMID), -EPERM);
  EXPECT_EQ(snd(q, 1, "x", IPC_NOWAIT), -EACCES);
  struct ucred member = stranger;
  member.cr_groups[0] = 1000;
  td()->td_ucred = &member;
  EXPECT_EQ(ctl(q, IPC_STAT, ua(0)), 0) << "group read";
  EXPECT_EQ(snd(q, 1, "x", IPC_NOWAIT), -EACCES) << "no group write";

  td()->td_ucred = root;
  ds.msg_qbytes = 100000;
  memcpy(mem(0), &ds, sizeof ds);
  EXPECT_EQ(ctl(q, IPC_SET, ua(0)), 0);
  EXPECT_EQ(stat(q).msg_qbytes, 2048u) << "the superuser gets at most msgmnb";
  EXPECT_EQ(ctl(q, 7), -EINVAL);
}

TEST_F(Msg, TheMultiplexedCallAndJails) {
  init();
  EXPECT_EQ(sys(td(), sys_msgsys, {1, IPC_PRIVATE, 0600}), 1 * 65536);
  ids_.push_back(65536);
  EXPECT_EQ(sys(td(), sys_msgsys, {4}), -EINVAL);
  EXPECT_EQ(sys(td(), sys_msgsys, {static_cast<uint32_t>(-1)}), -EINVAL);

  prison_stand_in jail;
  struct ucred *root = td()->td_ucred;
  struct ucred jailed = *root;
  jailed.cr_prison = reinterpret_cast<struct prison *>(&jail);
  td()->td_ucred = &jailed;
  EXPECT_EQ(get(IPC_PRIVATE, 0600), -ENOSYS);
  EXPECT_EQ(sys(td(), sys_msgsys, {1, IPC_PRIVATE, 0600}), -ENOSYS);
  jail_sysvipc_allowed = 1;
  EXPECT_GE(get(IPC_PRIVATE, 0600), 0);
  jail_sysvipc_allowed = 0;
  td()->td_ucred = root;
}

TEST(MsgDeathTest, SegmentSizeMustBeASmallPowerOfTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct msginfo saved = msginfo;
  msginfo.msgssz = 6;
  EXPECT_DEATH(msginit(), "msginfo.msgssz not a small power of 2");
  msginfo.msgssz = 8;
  msginfo.msgseg = 32768;
  EXPECT_DEATH(msginit(), "msginfo.msgseg > 32767");
  msginfo = saved;
}

}  // namespace
