// The dump writers on the hosted board with a dump device backed by a host
// file: the full ELF dump (checked by readelf), the minidump's layout, a
// dump area too small, CTRL-C on the console line and the shutdown record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_uart.h"
#include "support/board_input.h"
#include "pmap_fixture.h"
#include "machine/dumpmd.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "machine/frame.h"
#include "machine/pcb.h"
#include "machine/segments.h"
#include "sys/kdb.h"
#include "sys/kerneldump.h"
#include "sys/msgbuf.h"
#include "vm/pmap.h"
#include "vm/vm_page.h"
#include "sys/errno.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

uint32_t be32(const uint8_t *p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint64_t be64(const uint8_t *p) { return (static_cast<uint64_t>(be32(p)) << 32) | be32(p + 4); }
// Copying with memcpy allows p to have any alignment. The bytes are taken in host order, which is
// little-endian on x86.
uint32_t le32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }

// A dump device over a temporary host file; it records every request.
struct file_device {
  FILE *f = tmpfile();
  int fail_with = 0;
  int writes = 0;  // requests with data
  struct dumperinfo di = {};
  // di.priv points back at this object, so it must stay where it was built and outlive each use of
  // di.
  explicit file_device(off_t size) {
    di.dumper = &write;
    di.priv = this;
    di.blocksize = 512;
    di.mediaoffset = 0;
    di.mediasize = size;
  }
  ~file_device() { fclose(f); }
  static int write(void *priv, void *va, vm_offset_t, off_t offset, size_t len) {
    auto *d = static_cast<file_device *>(priv);
    // A request without data succeeds even when fail_with is set, and is not counted as a write.
    if (len == 0) return 0;
    if (d->fail_with != 0) return d->fail_with;
    d->writes++;
    // Kernel pages come to the host lazily: read them here, not in pwrite.
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(va), static_cast<const uint8_t *>(va) + len);
    ssize_t n = pwrite(fileno(d->f), copy.data(), len, offset);
    return n == static_cast<ssize_t>(len) ? 0 : EIO;
  }
  // The result ends where the file ends, at the furthest byte written. A size equal to mediasize
  // thus shows that the last byte of the area was reached, and an empty result that nothing was
  // written.
  std::vector<uint8_t> bytes() {
    fflush(f);
    std::vector<uint8_t> v(static_cast<size_t>(di.mediasize));
    ssize_t n = pread(fileno(f), v.data(), v.size(), 0);
    v.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return v;
  }
};

class Dump : public ::testing::Test {
 protected:
  // A console line that has no key and no end, so that the console shows no
  // key unless a test queues one.
  board_input quiet_{"", true};
  // Points the dump code's globals at this fixture: the page bitmap becomes bitmap_, and the old
  // values are kept for TearDown, which must put them back before bitmap_ goes away.
  void SetUp() override {
    k_ = new early_kernel({}, {});
    kernel_vm_end = 0;
    getmemsize(physfree);
    memcpy(saved_avail_, dump_avail, sizeof saved_avail_);
    saved_bitmap_ = vm_page_dump;
    saved_bitmap_size_ = vm_page_dump_size;
    vm_page_dump = reinterpret_cast<uint8_t *>(bitmap_);
    vm_page_dump_size = sizeof bitmap_;
    bzero(bitmap_, sizeof bitmap_);
    saved_vm_end_ = kernel_vm_end;
    board_uart_clear_input();
  }
  void TearDown() override {
    board_uart_clear_input();
    memcpy(dump_avail, saved_avail_, sizeof saved_avail_);
    vm_page_dump = saved_bitmap_;
    vm_page_dump_size = saved_bitmap_size_;
    kernel_vm_end = saved_vm_end_;
    dominidump = 1;
    delete k_;
  }
  // Dumpable memory: the given [start, end) ranges, each filled with a
  // pattern naming its words unless they hold the kernel.
  void ranges(std::vector<std::pair<uint32_t, uint32_t>> r, bool fill = true) {
    // The zeroed rest of the array ends the list of ranges, so ranges from an earlier call cannot
    // linger.
    bzero(dump_avail, sizeof dump_avail);
    for (size_t i = 0; i < r.size(); i++) {
      dump_avail[2 * i] = r[i].first;
      dump_avail[2 * i + 1] = r[i].second;
      // Each word depends on its own address, for example 0x5a5a1000 at 0x1000, so data copied
      // from the wrong place is noticed.
      for (uint32_t pa = r[i].first; fill && pa < r[i].second; pa += 4) board_phys32(pa) = pa ^ 0x5a5a0000;
    }
  }
  early_kernel *k_ = nullptr;
  vm_paddr_t saved_avail_[PHYS_AVAIL_SIZE];
  uint8_t *saved_bitmap_ = nullptr;
  long saved_bitmap_size_ = 0;
  vm_offset_t saved_vm_end_ = 0;
  // One bit per page for 64 MiB: 16384 pages take 512 words, or 2048 bytes.
  uint32_t bitmap_[(64 * MiB / PAGE_SIZE) / 32];
};

const std::vector<std::pair<uint32_t, uint32_t>> kThreeChunks = {
    {0x1000, 0x3000}, {0x100000, 0x105000}, {0x200000, 0x201000}};
// One header page and 2 + 5 + 1 data pages make 0x9000 bytes.
constexpr uint32_t kThreeChunksImage = 4096 + 0x2000 + 0x5000 + 0x1000;

template <class F>
std::string captured(F f) {
  console_capture con;
  f();
  return con.text();
}

// Returns an empty string when the command cannot be started, so the searches in its output then
// fail.
std::string run(const char *cmd) {
  std::string out;
  FILE *p = popen(cmd, "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

TEST_F(Dump, FullDumpOfThreeChunksIsAnElfCoreThatReadelfAgreesWith) {
  ranges(kThreeChunks);
  dominidump = 0;
  file_device dev(1 * MiB);
  int r;
  std::string out = captured([&] { r = dumpsys(&dev.di, 0); });
  ASSERT_EQ(r, 0);
  // The total rounds down, so 32 KB is shown as 0 MB, while the line of a chunk rounds up and
  // shows 20 KB as 1MB.
  EXPECT_NE(out.find("Dumping 0 MB (3 chunks)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  chunk 1: 1MB (5 pages) ... ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDump complete\n"), std::string::npos);

  std::vector<uint8_t> img = dev.bytes();
  ASSERT_EQ(img.size(), 1 * MiB);  // the trailer ends the area
  // The dump sits at the end of the area: a 512-byte leader, the image and a 512-byte trailer.
  // Here the leader starts at 1048576 - 36864 - 1024 = 1010688.
  size_t lead = 1 * MiB - kThreeChunksImage - 1024;
  const uint8_t *kdh = &img[lead];
  EXPECT_STREQ(reinterpret_cast<const char *>(kdh), "Halvern Kernel Dump");
  EXPECT_EQ(be32(kdh + 36), 2u);
  EXPECT_EQ(be64(kdh + 40), kThreeChunksImage);
  EXPECT_EQ(memcmp(kdh, &img[lead + 512 + kThreeChunksImage], 512), 0) << "trailer repeats the leader";
  const uint8_t *elf = kdh + 512;
  EXPECT_EQ(elf[7], 255);
  // Chunk data: the first at 4096 of the image, the others right after.
  EXPECT_EQ(le32(elf + 4096), 0x1000u ^ 0x5a5a0000);
  EXPECT_EQ(le32(elf + 4096 + 0x2000), 0x100000u ^ 0x5a5a0000);
  EXPECT_EQ(le32(elf + 4096 + 0x7000 + 12), 0x20000cu ^ 0x5a5a0000);

  char path[] = "/tmp/halvern_dumpXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // readelf needs the bare ELF image, so the leader and trailer are left out of this file.
  ASSERT_EQ(write(fd, elf, kThreeChunksImage), static_cast<ssize_t>(kThreeChunksImage));
  close(fd);
  std::string rl = run((std::string("readelf -h -l ") + path + " 2>&1").c_str());
  unlink(path);
  EXPECT_NE(rl.find("CORE (Core file)"), std::string::npos) << rl;
  EXPECT_NE(rl.find("Number of program headers:         3"), std::string::npos) << rl;
  EXPECT_NE(rl.find("LOAD           0x001000 0x00001000 0x00001000 0x02000 0x02000 R   0x1000"), std::string::npos) << rl;
  // File offsets are running sums: 0x1000 for the header page plus the 0x2000 bytes of the first
  // chunk gives 0x3000, and 0x5000 more gives 0x8000 for the third.
  EXPECT_NE(rl.find("LOAD           0x003000 0x00100000 0x00100000 0x05000 0x05000 R   0x1000"), std::string::npos) << rl;
  EXPECT_NE(rl.find("LOAD           0x008000 0x00200000 0x00200000 0x01000 0x01000 R   0x1000"), std::string::npos) << rl;
}

TEST_F(Dump, MinidumpOfAnEightMegabyteKernelMapHasTwoPageTables) {
  ranges({{0x1000, 0x9f000}, {0x400000, 0x1000000}}, false);
  // A page table maps 4 MiB, so 8 MiB of kernel map takes two, the 8192 bytes expected in the
  // header.
  kernel_vm_end = KERNBASE + 8 * MiB;
  dump_add_page(0x2000);     // a dumpable page asked for by hand
  dump_add_page(0x3f00000);  // not dumpable: dropped
  file_device dev(8 * MiB);
  int r;
  std::string out = captured([&] { r = dumpsys(&dev.di, 0); });
  ASSERT_EQ(r, 0);
  EXPECT_NE(out.find("\nDump complete\n"), std::string::npos);
  EXPECT_FALSE(is_dumpable(0x3f00000));
  uint32_t pages = 0;
  for (uint32_t w : bitmap_) pages += static_cast<uint32_t>(__builtin_popcount(w));
  EXPECT_GT(pages, 1u);
  // Address 0x3f00000 is page 16128, which is bit 0 of word 504. It lies inside the bitmap, so a
  // clear bit means that the page was refused, not that it had no place.
  EXPECT_EQ(bitmap_[0x3f00000 / PAGE_SIZE / 32] & (1u << ((0x3f00000 / PAGE_SIZE) % 32)), 0u);

  std::vector<uint8_t> img = dev.bytes();
  uint32_t msg = msgbufp->msg_size;
  // The parts are padded to whole pages in the image, so the 2048-byte bitmap takes 4096. The
  // header fields checked below hold the sizes without padding.
  uint64_t size = 4096 + roundup2(msg, PAGE_SIZE) + roundup2(sizeof bitmap_, PAGE_SIZE) + 8192 + 4096ull * pages;
  size_t lead = 8 * MiB - size - 1024;
  ASSERT_EQ(img.size(), 8 * MiB);
  EXPECT_EQ(be64(&img[lead + 40]), size);
  const uint8_t *hdr = &img[lead + 512];
  EXPECT_STREQ(reinterpret_cast<const char *>(hdr), "minidump Halvern/i386");
  EXPECT_EQ(le32(hdr + 24), 1u);
  EXPECT_EQ(le32(hdr + 28), msg);
  EXPECT_EQ(le32(hdr + 32), sizeof bitmap_);
  EXPECT_EQ(le32(hdr + 36), 8192u);
  EXPECT_EQ(le32(hdr + 40), static_cast<uint32_t>(KERNBASE));
  // The page tables are the kernel's own, then the pages in address order:
  // the first marked page is 0x2000 (page 1 is not mapped by the kernel).
  size_t pt = 512 + 4096 + roundup2(msg, PAGE_SIZE) + roundup2(sizeof bitmap_, PAGE_SIZE);
  const auto *pd = reinterpret_cast<const pd_entry_t *>(KERNBASE + IdlePTD);
  // The directory entry for KERNBASE gives the frame of the first kernel page table, which must
  // match the first table in the image.
  const auto *pt0 = reinterpret_cast<const uint8_t *>(board_phys(pd[KERNBASE >> PDRSHIFT] & PG_FRAME, 4096));
  EXPECT_EQ(memcmp(&img[lead + pt], pt0, 4096), 0);
  EXPECT_EQ(memcmp(&img[lead + 512 + size], &img[lead], 512), 0);
}

// A full dump needs its image plus 66560 bytes, so the first case, 36864 + 66560 - 1, is one byte
// short. The size must be checked before the first write, or the area would be left with a partial
// dump.
TEST_F(Dump, AreaTooSmallWritesNothing) {
  struct {
    int mini;
    off_t size;
  } cases[] = {{0, kThreeChunksImage + 66560 - 1}, {0, 4096}, {1, 70000}};
  for (auto &c : cases) {
    ranges(kThreeChunks);
    kernel_vm_end = KERNBASE + 8 * MiB;
    dominidump = c.mini;
    file_device dev(c.size);
    console_capture con;
    EXPECT_EQ(dumpsys(&dev.di, 0), ENOSPC);
    EXPECT_NE(con.text().find("\nDump failed. Partition too small.\n"), std::string::npos) << con.text();
    EXPECT_EQ(dev.writes, 0);
  }
}

TEST_F(Dump, ConsoleKeysDuringTheWrite) {
  struct {
    int mini;
    const char *key;
    int want;
    const char *text;
  } cases[] = {
      {0, "\x03", ECANCELED, "\nDump aborted\n"},
      {1, "\x03", ECANCELED, "\nDump aborted\n"},
      {0, "x", 0, " (CTRL-C to abort) "},
      {1, "x", 0, " (CTRL-C to abort) "},
  };
  for (auto &c : cases) {
    ranges(kThreeChunks);
    kernel_vm_end = KERNBASE + 4 * MiB;
    dominidump = c.mini;
    file_device dev(4 * MiB);
    console_capture con;
    // Queued before the dump starts, so that the key is waiting when the dump polls the console.
    // CTRL-C ends the dump with ECANCELED; another key just brings up the hint and the dump goes
    // on.
    board_uart_queue_input(c.key);
    EXPECT_EQ(dumpsys(&dev.di, 0), c.want);
    std::string out = con.text();
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_EQ(out.find("Dump complete") != std::string::npos, c.want == 0) << out;
  }
}

TEST_F(Dump, LiveFullDumpSizesItsFileAndWritesTheGap) {
  ranges(kThreeChunks);
  dominidump = 0;
  file_device dev(0xffffffffll);
  console_capture con;
  ASSERT_EQ(dumpsys(&dev.di, 1), 0);
  // The live dump cuts the huge size down to what it needs, 36864 + 66560 = 103424. bytes() relies
  // on this, since it allocates a buffer of mediasize.
  EXPECT_EQ(dev.di.mediasize, kThreeChunksImage + 66560);
  std::vector<uint8_t> img = dev.bytes();
  ASSERT_EQ(img.size(), kThreeChunksImage + 1024);
  EXPECT_STREQ(reinterpret_cast<const char *>(&img[316]), "Ravek Live Dump");
  // After the 512-byte leader come the 52-byte ELF header and three program headers of 32 bytes.
  // Bytes 660 to 4607, up to the first chunk, must be zero.
  for (size_t i = 512 + 52 + 3 * 32; i < 512 + 4096; i++) ASSERT_EQ(img[i], 0) << i;
}

// The dump keeps the context of the thread that took it: the current one
// from a dump request, the debugger's trapped one from its dump command.
TEST_F(Dump, DumpsRecordTheContextOfTheDumpingThread) {
  ranges(kThreeChunks);
  dominidump = 0;
  file_device dev(1 * MiB);
  ASSERT_EQ(set_dumper(&dev.di), 0);

  bzero(&dumppcb, sizeof dumppcb);
  int saved_dodump = dodump;
  dodump = 0;  // the context is saved even when no dump is written
  doadump(&dumper, 0);
  dodump = saved_dodump;
  int here;
  // The saved stack pointer must lie near the local variable here, at most 64 KB below or 4 KB
  // above it, which shows that it belongs to this thread's stack.
  uintptr_t sp = static_cast<uintptr_t>(dumppcb.pcb_regs.hr_rsp);
  EXPECT_NE(sp, 0u);
  EXPECT_LT(sp, reinterpret_cast<uintptr_t>(&here) + 4096);
  EXPECT_GT(sp + 65536, reinterpret_cast<uintptr_t>(&here));
  EXPECT_EQ(dev.writes, 0);

  // Outside the debugger there is no frame to dump from.
  std::string out = captured([] { db_ddbdumpsys(); });
  EXPECT_EQ(out, "Cannot dump. Not in kernel debugger\n");

  struct trapframe tf = {};
  tf.tf_eip = 0x1234567, tf.tf_ebp = 0x7654, tf.tf_cs = static_cast<int32_t>(KCSEL);
  bzero(&dumppcb, sizeof dumppcb);
  int saved_dumping = dumping;
  kdb_active = 1;
  kdb_frame = &tf;
  out = captured([] { db_ddbdumpsys(); });
  kdb_active = 0;
  kdb_frame = nullptr;
  EXPECT_NE(out.find("\nDump complete\n"), std::string::npos) << out;
  EXPECT_EQ(dumping, saved_dumping + 1);
  dumping = saved_dumping;
  EXPECT_EQ(dumppcb.pcb_eip, 0x1234567u);
  EXPECT_EQ(dumppcb.pcb_ebp, 0x7654u);
  // A trap taken in kernel mode pushes no stack pointer on i386, so the interrupted stack began at
  // the address of tf_esp. KCSEL in tf_cs marks the frame as such a trap.
  EXPECT_EQ(dumppcb.pcb_esp, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tf.tf_esp)));
  EXPECT_GT(dev.writes, 0);
  // The registered dumper still refers to dev, so it must be removed before dev is destroyed.
  set_dumper(nullptr);
}

TEST_F(Dump, ShutdownRecord) {
  struct {
    bool device;
    int error;
    const char *text;
  } cases[] = {
      {false, 0, "Normal shutdown (no dump device defined)\n"},
      {true, 0, "recorded reboot as normal shutdown\n"},
      {true, EIO, "i/o error\nCould not write reboot record!\n"},
      {true, EINTR, "aborted from console\nCould not write reboot record!\n"},
      {true, ENOMEM, "Could not write reboot record!\n"},
  };
  for (auto &c : cases) {
    file_device dev(64 * 1024);
    dev.fail_with = c.error;
    console_capture con;
    mark_shutdown(c.device ? &dev.di : nullptr);
    EXPECT_EQ(con.text(), c.text);
    std::vector<uint8_t> img = dev.bytes();
    if (c.device && c.error == 0) {
      ASSERT_EQ(img.size(), 64u * 1024);
      // The record is a single header in the last 512 bytes, at 65024 of 65536. Its length field
      // at offset 40 is 0 because no image goes with it.
      const uint8_t *h = &img[64 * 1024 - 512];
      EXPECT_STREQ(reinterpret_cast<const char *>(h), "Quorval Normal Shdn");
      EXPECT_EQ(be64(h + 40), 0u);
      EXPECT_STREQ(reinterpret_cast<const char *>(h + 316), "Ravek Normal Shutdown");
    } else {
      EXPECT_TRUE(img.empty());
    }
  }
}

}  // namespace
