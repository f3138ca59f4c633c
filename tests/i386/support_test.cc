// User-memory access: every access outside the process's mapped user
// memory fails with EFAULT and copies nothing past the fault.
#include <gtest/gtest.h>

#include <memory>

#include <cstring>

#include "machine/frame.h"
#include "machine/pcb.h"
#include "support/user_memory.h"
#include "sys/proc.h"
#include "sys/signal.h"
#include "sys/errno.h"
#include "sys/systm.h"

namespace {

// One page of user memory at address 0; the page above it is unmapped.
constexpr uint32_t kEnd = 4096;

class UserCopy : public ::testing::Test {
 protected:
  std::unique_ptr<user_memory> mem;
  unsigned char *user = nullptr;
  void SetUp() override {
    mem = std::make_unique<user_memory>(kEnd);
    user = mem->bytes();
  }
  void TearDown() override { mem.reset(); }
  static void *ua(uintptr_t a) { return reinterpret_cast<void *>(a); }
};

TEST_F(UserCopy, BoundsGiveEfault) {
  char k[8] = "kernel";
  EXPECT_EQ(copyout(k, ua(kEnd - 8), 8), 0);
  EXPECT_EQ(copyout(k, ua(kEnd - 7), 8), EFAULT);
  EXPECT_EQ(copyin(ua(kEnd - 4), k, 8), EFAULT);
  EXPECT_EQ(copyin(ua(UINT32_MAX), k, 2), EFAULT);
  EXPECT_EQ(subyte(ua(kEnd - 1), 'x'), 0);
  EXPECT_EQ(subyte(ua(kEnd), 'x'), -1);
  EXPECT_EQ(fubyte(ua(kEnd - 1)), 'x');
  EXPECT_EQ(suword(ua(4), 0x11223344), 0);
  EXPECT_EQ(fuword(ua(4)), 0x11223344);
  EXPECT_EQ(user[4], 0x44);  // little-endian words
}

TEST_F(UserCopy, StringsReportLengthAndErrors) {
  memcpy(user, "init\0", 5);
  char k[16];
  size_t done = 0;
  EXPECT_EQ(copyinstr(ua(0), k, sizeof k, &done), 0);
  EXPECT_STREQ(k, "init");
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(copyinstr(ua(0), k, 3, &done), ENAMETOOLONG);
  EXPECT_EQ(done, 3u);
  memset(user + kEnd - 4, 'a', 4);
  EXPECT_EQ(copyinstr(ua(kEnd - 4), k, sizeof k, &done), EFAULT);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(copyoutstr("halvern", ua(40), 16, &done), 0);
  EXPECT_EQ(done, 8u);
  EXPECT_STREQ(reinterpret_cast<char *>(user + 40), "halvern");
}

}  // namespace

namespace {
// A new thread's user start: entry, a zero frame pointer and the stack
// pointer below the aligned top, where the entry finds its argument as
// the word above its return address.
TEST(Upcall, StartsAtTheEntryWithItsArgumentOnTheStack) {
  user_memory mem(0x3000, 0x1000);
  struct thread *td = mem.thread();
  struct pcb pcb = {};
  struct trapframe tf = {};
  struct pcb *saved_pcb = td->td_pcb;
  struct trapframe *saved_frame = td->td_frame;
  td->td_pcb = &pcb;
  td->td_frame = &tf;
  tf.tf_ebp = 0x1234;
  struct {
    uint32_t base, size, esp;
  } cases[] = {{0x1000, 0x1000, 0x1fec}, {0x1000, 0x1ff9, 0x2fec}, {0x2000, 0xff0, 0x2fdc}};
  for (const auto &c : cases) {
    struct __sigaltstack st = {c.base, c.size, 0};
    cpu_set_upcall_kse(td, 0x401000, 0xabcd0000 + c.esp, &st);
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_esp), c.esp) << std::hex << c.base << " " << c.size;
    EXPECT_EQ(static_cast<uint32_t>(tf.tf_eip), 0x401000u);
    EXPECT_EQ(tf.tf_ebp, 0);
    uint32_t word;
    memcpy(&word, mem.bytes() + (c.esp + 4 - mem.base()), 4);
    EXPECT_EQ(word, 0xabcd0000 + c.esp);
  }
  td->td_pcb = saved_pcb;
  td->td_frame = saved_frame;
}
}  // namespace
