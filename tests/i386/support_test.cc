// User-memory access: every access outside the process's mapped user
// memory fails with EFAULT and copies nothing past the fault.
#include <gtest/gtest.h>

#include <memory>

#include <cstring>

#include "machine/frame.h"
#include "machine/pcb.h"
#include "support/user_memory.h"
#include "sys/proc.h"
#include "vm/pmap.h"
#include "vm/vm_extern.h"
#include "vm/vm_map.h"
#include "sys/signal.h"
#include "sys/errno.h"
#include "sys/systm.h"

extern "C" int sys_mincore(struct thread *td, const uint32_t *args);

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

void *at(uintptr_t a) { return reinterpret_cast<void *>(a); }

// The process's pmap and map describe the memory the copies reach: page
// queries see its resident pages and the ones taken out, pmap_extract finds
// each page's frame, and a page out of memory refuses every access until it
// is back with its bytes.
TEST(UserPages, QueriesSeeWhatIsResident) {
  constexpr uint32_t kBase = 0x10000, kPages = 4;
  user_memory mem(kPages * 4096, kBase);
  pmap_t pm = vmspace_pmap(mem.thread()->td_proc->p_vmspace);
  mem.bytes()[4096] = 'k';
  vm_paddr_t frame = pmap_extract(pm, kBase + 4096);
  EXPECT_NE(frame, 0u);
  EXPECT_EQ(pmap_extract(pm, kBase + 4096 + 5), frame + 5);
  EXPECT_EQ(pmap_mincore(pm, kBase), MINCORE_INCORE);
  EXPECT_EQ(pmap_resident_count(pm), kPages);

  mem.set_resident(kBase + 4096, false);
  mem.set_resident(kBase + 3 * 4096, false);
  EXPECT_EQ(pmap_resident_count(pm), kPages - 2);
  EXPECT_EQ(pmap_extract(pm, kBase + 4096), 0u);
  // The vector lies in the first page; the range runs a page past the end.
  const uint32_t vec = kBase + 0x100;
  const uint32_t args[] = {kBase, (kPages + 1) * 4096, vec};
  memset(mem.bytes() + 0x100, 0xee, 8);
  ASSERT_EQ(sys_mincore(mem.thread(), args), 0);
  const unsigned char want[] = {MINCORE_INCORE, 0, MINCORE_INCORE, 0, 0, 0xee};
  EXPECT_EQ(memcmp(mem.bytes() + 0x100, want, sizeof want), 0);
  char k;
  EXPECT_EQ(copyin(at(kBase + 4096), &k, 1), EFAULT);
  EXPECT_EQ(useracc(at(kBase + 4096), 1, VM_PROT_READ), 0);
  EXPECT_EQ(useracc(at(kBase), 2 * 4096, VM_PROT_READ), 0);
  EXPECT_EQ(useracc(at(kBase + 2 * 4096), 4096, VM_PROT_WRITE), 1);

  mem.set_resident(kBase + 4096, true);
  ASSERT_EQ(copyin(at(kBase + 4096), &k, 1), 0);
  EXPECT_EQ(k, 'k');
  EXPECT_EQ(pmap_extract(pm, kBase + 4096), frame);
  mem.set_writable(kBase + 4096, false);
  EXPECT_EQ(useracc(at(kBase + 4096), 1, VM_PROT_READ), 1);
  EXPECT_EQ(useracc(at(kBase + 4096), 1, VM_PROT_WRITE), 0);
  mem.set_writable(kBase + 4096, true);
  EXPECT_EQ(useracc(at(kBase), 3 * 4096, VM_PROT_WRITE), 1);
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
