// The hosted board: the loader stand-in's command line and memory layout,
// the mirror of the kernel's page tables into the kernel window, and whole
// boots of the halvern program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "support/board_input.h"
#include "boot/run_kernel.h"
#include "machine/bootinfo.h"
#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/pmap.h"
#include "machine/pte.h"
#include "machine/cpuregs.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

bool parse(std::vector<std::string> args, board_config *cfg) {
  args.insert(args.begin(), "halvern");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return board_parse_args(static_cast<int>(args.size()), argv.data(), cfg);
}

// A temporary file with the given contents, removed at the end of the test.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &data) {
    char tmpl[] = "/tmp/halvern-board-XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  ~temp_file() { unlink(path.c_str()); }
};

TEST(BoardArgs, MemorySizes) {
  struct Case {
    const char *arg;
    bool ok;
    uint64_t size;
  } cases[] = {
      {"256m", true, 256ull << 20}, {"1G", true, 1ull << 30},   {"65536k", true, 64ull << 20},
      {"0x1000000", true, 16ull << 20}, {"4g", true, 4ull << 30}, {"12x", false, 0},
      {"", false, 0},               {"-16m", false, 0},          {"16mm", false, 0},
      {"8m", false, 0},             {"5g", false, 0},            {"16777217", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    board_config cfg;
    EXPECT_EQ(parse({"-m", c.arg}, &cfg), c.ok);
    if (c.ok) EXPECT_EQ(cfg.memsize, c.size);
  }
  board_config cfg;
  ASSERT_TRUE(parse({}, &cfg));
  EXPECT_EQ(cfg.memsize, 256ull << 20);
}

TEST(BoardArgs, OptionsAndErrors) {
  board_config cfg;
  ASSERT_TRUE(parse({"-e", "a=1", "-h", "0x802", "-e", "b=", "-M", "md_image:/x/root.img", "-M", "/x/m.ko", "-r",
                     "/x/root.iso"},
                    &cfg));
  EXPECT_EQ(cfg.env, (std::vector<std::string>{"a=1", "b="}));
  EXPECT_EQ(cfg.howto, 0x802u);
  // The root image is handed over first, as a memory-disk image.
  ASSERT_EQ(cfg.modules.size(), 3u);
  EXPECT_EQ(cfg.modules[0].type, "md_image");
  EXPECT_EQ(cfg.modules[0].path, "/x/root.iso");
  EXPECT_EQ(cfg.modules[1].type, "md_image");
  EXPECT_EQ(cfg.modules[1].path, "/x/root.img");
  EXPECT_EQ(cfg.modules[2].type, "");
  EXPECT_EQ(cfg.modules[2].path, "/x/m.ko");
  EXPECT_EQ(cfg.root_image, "/x/root.iso");

  // Board settings: the last value of a name wins, in first-seen order.
  ASSERT_TRUE(parse({"-b", "clock=virtual", "-b", "e820=", "-b", "clock=host"}, &cfg));
  EXPECT_EQ(cfg.settings, (std::vector<std::pair<std::string, std::string>>{{"clock", "host"}, {"e820", ""}}));

  for (auto bad : std::vector<std::vector<std::string>>{
           {"-e", "novalue"}, {"-e", "=v"}, {"-h", "12z"}, {"-h", "0x100000000"}, {"-M", "md_image:"},
           {"-q"}, {"extra"}, {"-m"}, {"-b", "novalue"}, {"-b", "=v"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_FALSE(parse(bad, &cfg));
  }
}

TEST(BoardArgs, SettingsReachTheLoadedBoard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  board_config cfg;
  cfg.settings = {{"size", "64k"}, {"name", "x"}, {"bad", "12q"}};
  board_load(cfg);
  EXPECT_STREQ(board_setting("name"), "x");
  EXPECT_EQ(board_setting("absent"), nullptr);
  EXPECT_EQ(board_setting_u64("size", 7), 65536u);
  EXPECT_EQ(board_setting_u64("absent", 7), 7u);
  EXPECT_EXIT(board_setting_u64("bad", 0), testing::ExitedWithCode(BOARD_EXIT_ERROR), "board setting bad=12q");
}

// Walks the metadata records from pa.
struct record {
  uint32_t type;
  std::string data;
};
std::vector<record> metadata(uint32_t pa) {
  std::vector<record> out;
  for (;;) {
    modinfo_hdr h;
    memcpy(&h, board_phys(pa, sizeof h), sizeof h);
    EXPECT_EQ(pa % 4, 0u);
    if (h.mi_type == MODINFO_END && h.mi_len == 0) return out;
    out.push_back({h.mi_type, std::string(static_cast<char *>(board_phys(pa + 8, h.mi_len)), h.mi_len)});
    pa += MODINFO_RECSIZE(h.mi_len);
    if (out.size() > 100) return out;
  }
}
// A kernel address that faults: the signal, or the sanitizer's report of it.
bool faulted(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

std::string text(const char *s) { return std::string(s, strlen(s) + 1); }

// A board for boots that run the whole start-up: the memory test of every
// page is what a boot costs on the hosted board, so keep memory small, and
// the virtual clock takes no wall time to calibrate.
board_config small_board() {
  board_config cfg;
  cfg.memsize = 48u << 20;
  cfg.settings.push_back({"clock", "virtual"});
  return cfg;
}
std::string word(uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); }

TEST(BoardLoader, LaysOutWhatTheLoaderLeaves) {
  temp_file image("root file system bytes");
  temp_file elf(std::string("\177ELF") + std::string(5000, 'x'));
  board_config cfg;
  cfg.memsize = 64ull << 20;
  cfg.howto = 0x800;
  cfg.env = {"kern.hz=100", "init_path=/sbin/init"};
  cfg.modules = {{"md_image", image.path}, {"", elf.path}};
  const board_layout &l = board_load(cfg);

  // The six words above the loader's return address.
  const uint32_t *w = static_cast<uint32_t *>(board_phys(l.sp, 28));
  EXPECT_NE(w[0], 0u);
  EXPECT_EQ(w[1], 0x800u | RB_BOOTINFO);
  EXPECT_EQ(w[5], 0u);
  EXPECT_EQ(w[6], l.bootinfo);

  struct bootinfo bi;
  memcpy(&bi, board_phys(l.bootinfo, sizeof bi), sizeof bi);
  EXPECT_EQ(bi.bi_version, 1u);
  EXPECT_EQ(bi.bi_size, 84u);
  EXPECT_EQ(bi.bi_memsizes_valid, 1);
  EXPECT_EQ(bi.bi_basemem, 640u);
  EXPECT_EQ(bi.bi_extmem, (64u << 10) - 1024);
  EXPECT_STREQ(static_cast<char *>(board_phys(bi.bi_kernelname, 1)), "/boot/kernel/kernel");
  EXPECT_EQ(bi.bi_symtab, l.image_end);
  EXPECT_GT(bi.bi_esymtab, bi.bi_symtab);
  EXPECT_EQ(bi.bi_envp, l.envp);
  EXPECT_EQ(bi.bi_modulep, l.modulep);
  EXPECT_EQ(bi.bi_kernend, l.kernend);
  EXPECT_EQ(l.image, 0x400000u);

  // Environment: the texts in order, then an empty one.
  const char *env = static_cast<char *>(board_phys(l.envp, 64));
  EXPECT_EQ(std::string(env, 34), std::string("kern.hz=100\0init_path=/sbin/init\0\0", 34));

  // Preloaded files: copied to page-aligned addresses below the metadata.
  ASSERT_EQ(l.module_addr.size(), 2u);
  EXPECT_EQ(l.module_addr[0] % PAGE_SIZE, 0u);
  EXPECT_EQ(std::string(static_cast<char *>(board_phys(l.module_addr[0], 22)), 22), "root file system bytes");
  EXPECT_EQ(std::string(static_cast<char *>(board_phys(l.module_addr[1], 4)), 4), "\177ELF");
  EXPECT_GE(l.module_addr[1], l.module_addr[0] + 22);
  EXPECT_GE(l.envp, l.module_addr[1] + 5004);
  EXPECT_GE(l.kernend, l.modulep);

  std::vector<record> want = {
      {MODINFO_NAME, text("/boot/kernel/kernel")},
      {MODINFO_TYPE, text("elf kernel")},
      {MODINFO_ADDR, word(l.image)},
      {MODINFO_SIZE, word(l.image_end - l.image)},
      {MODINFO_METADATA | MODINFOMD_SSYM, word(bi.bi_symtab)},
      {MODINFO_METADATA | MODINFOMD_ESYM, word(bi.bi_esymtab)},
      {MODINFO_NAME, text(image.path.c_str())},
      {MODINFO_TYPE, text("md_image")},
      {MODINFO_ADDR, word(l.module_addr[0])},
      {MODINFO_SIZE, word(22)},
      {MODINFO_NAME, text(elf.path.c_str())},
      {MODINFO_TYPE, text("elf module")},
      {MODINFO_ADDR, word(l.module_addr[1])},
      {MODINFO_SIZE, word(5004)},
  };
  std::vector<record> got = metadata(l.modulep);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].data, want[i].data) << i;
  }
}

class Paging : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Entry up to the page tables, then paging on as btext turns it on.
  void paging_on(board_cpu_model m) {
    board_set_cpu_model(board_cpu_model::native);
    const board_layout &l = board_load(board_config{});
    memset(&bootinfo, 0, sizeof bootinfo);
    pseflag = pgeflag = 0;
    cpu_feature = 0;
    ASSERT_EQ(recover_bootinfo(l.sp), 0);
    board_set_cpu_model(m);
    identify_cpu();
    create_pagetables();
    board_lcr3(static_cast<uint32_t>(IdlePTD));
    board_lcr0(board_rcr0() | CR0_PG | CR0_PE);
  }
  static volatile uint32_t *kva(vm_paddr_t pa) { return reinterpret_cast<volatile uint32_t *>(KERNBASE + pa); }
};

TEST_F(Paging, KernelAddressesReachPhysicalMemory) {
  for (board_cpu_model m : {board_cpu_model::i486, board_cpu_model::native}) {
    paging_on(m);
    SCOPED_TRACE(pseflag ? "4 MB pages" : "4 KB pages");
    struct Row {
      const char *what;
      vm_paddr_t pa;
    } rows[] = {
        {"page 0", 0},
        {"the image", board_loaded().image},
        {"the metadata", board_loaded().modulep},
        {"the directory", IdlePTD},
        {"process 0's stack", p0kpa + ptoa(KSTACK_PAGES - 1)},
        {"ISA hole", 0xa0000},
        {"vm86 pages", vm86pa},
    };
    for (const Row &r : rows) {
      SCOPED_TRACE(r.what);
      board_phys32(r.pa + 8) = 0x5a5a0000u + static_cast<uint32_t>(r.pa >> 12);
      EXPECT_EQ(kva(r.pa)[2], board_phys32(r.pa + 8));
    }
    // Stores through kernel addresses reach the same memory.
    kva(p0kpa)[1] = 0xfeedf00d;
    EXPECT_EQ(board_phys32(p0kpa + 4), 0xfeedf00du);
    // The recursive slot shows the directory as a page table and itself;
    // the accesses above set the accessed bits as the processor's walk does.
    auto *ptmap = reinterpret_cast<volatile uint32_t *>(PTMAP_ADDRESS);
    EXPECT_EQ(ptmap[PTDPTDI * NPTEPG + KPTDI], board_phys32(IdlePTD + 4 * KPTDI));
    EXPECT_EQ(ptmap[PTDPTDI * NPTEPG + PTDPTDI], static_cast<uint32_t>(IdlePTD) | PG_V | PG_RW | PG_A);
    EXPECT_EQ(ptmap[KPTDI * NPTEPG + atop(0xa0000)], 0xa0000u | PG_V | PG_RW | PG_A);
    // Another directory in CR3 is a user address space: the kernel's stays.
    board_lcr3(static_cast<uint32_t>(physfree));
    EXPECT_EQ(kva(p0kpa)[1], 0xfeedf00du);
  }
}

TEST_F(Paging, UnmappedAndProtectedPagesFault) {
  paging_on(board_cpu_model::i486);
  // A page-table page is not in the kernel map.
  EXPECT_EXIT(kva(KPTphys)[0] = 1, faulted, "");
  // Read-only pages are writable until write protection is on.
  kva(0x1000)[0] = 7;
  EXPECT_EQ(board_phys32(0x1000), 7u);
  board_lcr0(board_rcr0() | CR0_WP);
  EXPECT_EQ(kva(0x1000)[0], 7u);
  EXPECT_EXIT(kva(0x1000)[0] = 8, faulted, "");
  // A page entered later appears after invlpg.
  vm_offset_t va = KERNBASE + physfree;
  auto *ptmap = reinterpret_cast<volatile uint32_t *>(PTMAP_ADDRESS);
  board_phys32(0x3000000) = 0xabcdef;
  ptmap[atop(va)] = 0x3000000u | PG_V | PG_RW;
  board_invlpg(static_cast<uint32_t>(va));
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(va), 0xabcdefu);
  // Paging off leaves nothing in the window.
  board_lcr0(board_rcr0() & ~CR0_PG);
  EXPECT_EXIT((void)kva(0)[0], faulted, "");
}

// One kernel page through a sequence of entry stores, each announced to the
// board as the pmap's entry helpers do: what the page shows, whether a
// store faults, and the bits the accesses set follow the entry every time,
// whatever the host was showing there before (the same frame, another
// frame, or nothing).
TEST_F(Paging, AStoredEntryDecidesThePageEveryTime) {
  paging_on(board_cpu_model::i486);
  board_lcr0(board_rcr0() | CR0_WP);
  vm_offset_t va = KERNBASE + physfree + 2 * PAGE_SIZE;
  auto *ptmap = reinterpret_cast<volatile uint32_t *>(PTMAP_ADDRESS);
  volatile uint32_t *pte = &ptmap[atop(va)];
  auto *word = reinterpret_cast<volatile uint32_t *>(va);
  constexpr uint32_t kF1 = 0x3000000, kF2 = 0x3001000;
  board_phys32(kF1) = 0x11111111;
  board_phys32(kF2) = 0x22222222;
  struct row {
    const char *what;
    uint32_t entry;
    uint32_t reads;  // 0: the read faults
    bool writable;
  } rows[] = {
      {"a fresh entry, accessed and modified clear", kF1 | PG_V | PG_RW, 0x11111111, true},
      {"the same frame read-only", kF1 | PG_V | PG_A | PG_M, 0x11111111, false},
      {"no entry", 0, 0, false},
      {"another frame", kF2 | PG_V | PG_RW | PG_A | PG_M, 0x22222222, true},
      {"the first frame again, writable but clean", kF1 | PG_V | PG_RW | PG_A, 0x11111111, true},
      {"the first frame again, unchanged", kF1 | PG_V | PG_RW | PG_A, 0x11111111, true},
      {"another frame read-only", kF2 | PG_V | PG_A, 0x22222222, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    *pte = r.entry;
    board_pte_stored(const_cast<uint32_t *>(pte));
    if (r.reads == 0) {
      EXPECT_EXIT((void)*word, faulted, "");
      continue;
    }
    EXPECT_EQ(*word, r.reads);
    EXPECT_TRUE(*pte & PG_A);
    EXPECT_EQ(*pte & PG_M, r.entry & PG_M) << "a read sets no modified bit";
    if (!r.writable) {
      EXPECT_EXIT(*word = 1, faulted, "");
      continue;
    }
    *word = r.reads + 1;
    EXPECT_TRUE(*pte & PG_M);
    EXPECT_EQ(board_phys32(r.entry & PG_FRAME), r.reads + 1);
    *word = r.reads;
  }
}

// The quick mappings' runs: consecutive entries announced at once show
// their frames with the bits their first accesses set; a read-only entry
// gets no modified bit and refuses stores; cleared entries followed by
// other frames at the same addresses show the new frames.
TEST_F(Paging, AQuickMappingRunShowsItsFramesAndTheNextRunReplacesThem) {
  paging_on(board_cpu_model::i486);
  board_lcr0(board_rcr0() | CR0_WP);
  constexpr unsigned kPages = 5;
  const vm_offset_t va = KERNBASE + physfree + 16 * PAGE_SIZE;
  auto *ptmap = reinterpret_cast<volatile uint32_t *>(PTMAP_ADDRESS);
  volatile uint32_t *pte = &ptmap[atop(va)];
  auto word = [va](unsigned i) { return reinterpret_cast<volatile uint32_t *>(va + ptoa(i)); };
  auto run = [&](const uint32_t (&entries)[kPages]) {
    for (unsigned i = 0; i < kPages; i++) pte[i] = entries[i];
    board_pte_run_stored(const_cast<uint32_t *>(pte), kPages);
  };
  // Four consecutive frames, then one elsewhere, read-only.
  constexpr uint32_t kF = 0x3000000, kOther = 0x3100000, kNext = 0x3200000;
  for (unsigned i = 0; i < kPages; i++) {
    board_phys32(kF + ptoa(i)) = 0x1000 + i;
    board_phys32(kNext + ptoa(i)) = 0x2000 + i;
  }
  board_phys32(kOther) = 0x0ddba11;
  run({kF | PG_V | PG_RW, (kF + 0x1000) | PG_V | PG_RW, (kF + 0x2000) | PG_V | PG_RW, (kF + 0x3000) | PG_V | PG_RW,
       kOther | PG_V});
  for (unsigned i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pte[i] & (PG_A | PG_M), PG_A | PG_M);
    EXPECT_EQ(*word(i), 0x1000 + i);
    *word(i) = 0x1100 + i;
    EXPECT_EQ(board_phys32(kF + ptoa(i)), 0x1100 + i);
  }
  EXPECT_EQ(pte[4] & (PG_A | PG_M), static_cast<uint32_t>(PG_A)) << "read-only: accessed only";
  EXPECT_EQ(*word(4), 0x0ddba11u);
  EXPECT_EXIT(*word(4) = 1, faulted, "");
  // Removed, then other frames entered there.
  run({0, 0, 0, 0, 0});
  run({kNext | PG_V | PG_RW, (kNext + 0x1000) | PG_V | PG_RW, (kNext + 0x2000) | PG_V | PG_RW,
       (kNext + 0x3000) | PG_V | PG_RW, (kNext + 0x4000) | PG_V | PG_RW});
  for (unsigned i = 0; i < kPages; i++) EXPECT_EQ(*word(i), 0x2000 + i) << i;
  // The first frames again, over what the second run showed.
  run({kF | PG_V | PG_RW, (kF + 0x1000) | PG_V | PG_RW, 0, 0, 0});
  EXPECT_EQ(*word(0), 0x1100u);
  EXPECT_EQ(*word(1), 0x1101u);
  // Runs that change pages on both sides of pages that keep their frames:
  // a kept page still shows its frame, takes stores if writable and
  // refuses them if read-only.
  run({kNext | PG_V | PG_RW, (kF + 0x1000) | PG_V | PG_RW, kOther | PG_V, (kNext + 0x3000) | PG_V | PG_RW,
       (kNext + 0x4000) | PG_V | PG_RW});
  EXPECT_EQ(*word(0), 0x2000u);
  EXPECT_EQ(*word(1), 0x1101u);
  *word(1) = 0x1201;
  EXPECT_EQ(board_phys32(kF + 0x1000), 0x1201u);
  EXPECT_EQ(*word(2), 0x0ddba11u);
  run({kNext | PG_V | PG_RW, (kNext + 0x1000) | PG_V | PG_RW, kOther | PG_V, (kNext + 0x3000) | PG_V | PG_RW,
       (kF + 0x4000) | PG_V | PG_RW});
  EXPECT_EQ(*word(1), 0x2001u);
  EXPECT_EQ(*word(2), 0x0ddba11u);
  EXPECT_EXIT(*word(2) = 1, faulted, "");
  EXPECT_EQ(*word(3), 0x2003u);
  EXPECT_EQ(*word(4), 0x1004u);
}

// A buffer's quick mapping: however scattered its frames, entering them
// costs the host one call (taking the frames shown before off the span) or
// none, moves in and out of it reach the frames through the board's view,
// and a page touched in place shows its own frame, never one of before.
TEST_F(Paging, ABufferRunShowsScatteredFramesOnDemand) {
  paging_on(board_cpu_model::i486);
  board_lcr0(board_rcr0() | CR0_WP);
  constexpr unsigned kPages = 4;
  const vm_offset_t va = KERNBASE + physfree + 32 * PAGE_SIZE;
  auto *ptmap = reinterpret_cast<volatile uint32_t *>(PTMAP_ADDRESS);
  volatile uint32_t *pte = &ptmap[atop(va)];
  auto word = [va](unsigned i) { return reinterpret_cast<volatile uint32_t *>(va + ptoa(i)); };
  auto enter = [&](const uint32_t (&frames)[kPages], bool demand) {
    for (unsigned i = 0; i < kPages; i++) pte[i] = frames[i] | PG_V | PG_RW;
    if (demand)
      board_pte_demand_run_stored(const_cast<uint32_t *>(pte), kPages);
    else
      board_pte_run_stored(const_cast<uint32_t *>(pte), kPages);
  };
  // Frames far apart, none next to another; the old ones are shown (and
  // touched in place) first, as a buffer's earlier pages would be.
  constexpr uint32_t kOld[kPages] = {0x3000000, 0x3001000, 0x3002000, 0x3003000};
  constexpr uint32_t kNew[kPages] = {0x3105000, 0x3017000, 0x3233000, 0x3049000};
  for (unsigned i = 0; i < kPages; i++) {
    board_phys32(kOld[i]) = 0x1000 + i;
    board_phys32(kNew[i]) = 0x2000 + i;
  }
  enter(kOld, false);
  for (unsigned i = 0; i < kPages; i++) ASSERT_EQ(*word(i), 0x1000 + i);

  uint64_t calls = board_window_host_calls();
  enter(kNew, true);
  EXPECT_LE(board_window_host_calls() - calls, 1u) << "the old frames go in one call";
  for (unsigned i = 0; i < kPages; i++) EXPECT_EQ(pte[i] & (PG_A | PG_M), PG_A | PG_M) << i;

  // Out of the buffer and into it, across every page boundary of it.
  calls = board_window_host_calls();
  std::vector<uint32_t> out(kPages * PAGE_SIZE / 4);
  bcopy(reinterpret_cast<const void *>(va), out.data(), kPages * PAGE_SIZE);
  for (unsigned i = 0; i < kPages; i++) EXPECT_EQ(out[i * PAGE_SIZE / 4], 0x2000 + i) << i;
  std::vector<uint32_t> in(PAGE_SIZE / 4, 0x5a5a5a5a);  // one page's worth, across a boundary
  bcopy(in.data(), reinterpret_cast<void *>(va + PAGE_SIZE - 4), in.size() * 4);
  EXPECT_EQ(board_phys32(kNew[0] + PAGE_SIZE - 4), 0x5a5a5a5au);
  EXPECT_EQ(board_phys32(kNew[1]), 0x5a5a5a5au);
  EXPECT_EQ(board_phys32(kNew[2]), 0x2002u) << "the move ends before the third page";
  board_phys32(kNew[2] + 8) = 0xffffffff;
  bzero(reinterpret_cast<void *>(va + 2 * PAGE_SIZE + 8), 4);
  EXPECT_EQ(board_phys32(kNew[2] + 8), 0u);
  EXPECT_EQ(board_window_host_calls(), calls) << "moves and fills map nothing";

  // In place: each page shows its own frame, and a store reaches it.
  EXPECT_EQ(*word(0), 0x2000u);
  EXPECT_EQ(*word(1), 0x5a5a5a5au);
  EXPECT_EQ(*word(3), 0x2003u);
  *word(3) = 0x2103;
  EXPECT_EQ(board_phys32(kNew[3]), 0x2103u);
  // The same frames again cost nothing; moves still reach pages shown or not.
  calls = board_window_host_calls();
  enter(kNew, true);
  EXPECT_EQ(board_window_host_calls(), calls);
  bcopy(reinterpret_cast<const void *>(va), out.data(), kPages * PAGE_SIZE);
  EXPECT_EQ(out[2 * PAGE_SIZE / 4], 0x2002u);
  EXPECT_EQ(out[3 * PAGE_SIZE / 4], 0x2103u);
  // Back to the old frames: a page shown in place is never left showing a
  // frame of before.
  enter(kOld, true);
  for (unsigned i = 0; i < kPages; i++) EXPECT_EQ(*word(i), 0x1000 + i) << i;
}

// These boots have no root image: the root mount ends at the console's
// dialogue, where an empty line on the console gives up. Each boot runs
// in a death test's process of its own and does not return.
void console_gives_up_root() { static board_input line("\n"); }
constexpr const char *kNoRoot = "panic: Root mount failed, startup aborted.";

// The halted CPU's wait against wakes from other threads: a wake left
// before a wait ends it at once and only that one, a wait nothing wakes
// ends unwoken, and in a long run of wakes racing the CPU's waits none is
// lost (a lost one would leave its wait to run out its five seconds).
TEST(BoardCpuWait, AWakeEndsOneWaitAndNoneIsLostToARace) {
  constexpr uint64_t kLong = uint64_t{5} * 1000 * 1000 * 1000;
  (void)board_cpu_wait(0);  // whatever an earlier test left
  EXPECT_FALSE(board_cpu_wait(0));
  EXPECT_FALSE(board_cpu_wait(1000 * 1000)) << "woken with no wake";
  board_cpu_wake();
  board_cpu_wake();  // wakes before a wait count as one
  EXPECT_TRUE(board_cpu_wait(kLong));
  EXPECT_FALSE(board_cpu_wait(1000 * 1000)) << "one wake ended two waits";

  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    for (int seen = 0; !stop.load();) {
      const int a = asked.load();
      if (a == seen) continue;
      seen = a;
      // Some wakes come before the wait, some while it sleeps.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(a % 8 * 10);
      while (std::chrono::steady_clock::now() < until) {
      }
      board_cpu_wake();
    }
  });
  int ended_woken = 0;
  constexpr int kRounds = 2000;
  for (int i = 1; i <= kRounds; i++) {
    asked.store(i);
    ended_woken += board_cpu_wait(kLong) ? 1 : 0;
  }
  stop.store(true);
  waker.join();
  EXPECT_EQ(ended_woken, kRounds);
  (void)board_cpu_wait(0);
}

TEST(BoardBoot, EveryCpuModelBootsToTheEndOfStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Parts below the 686 class are identified and then refused.
  struct {
    board_cpu_model m;
    const char *end;
  } cases[] = {{board_cpu_model::native, kNoRoot},
               {board_cpu_model::i386, "CPU: i386DX \\(386-class CPU\\).*panic: CPU class not configured"},
               {board_cpu_model::nexgen, "CPU: NexGen 586 \\(386-class CPU\\).*panic: CPU class not configured"},
               {board_cpu_model::i486, "CPU: i486DX \\(Unknown-class CPU\\).*panic: CPU class not configured"},
               {board_cpu_model::cyrix, "panic: CPU class not configured"}};
  for (auto &c : cases) {
    EXPECT_EXIT(
        {
          board_set_cpu_model(c.m);
          board_load(small_board());
          dup2(2, 1);
          console_gives_up_root();
          board_enter();
        },
        ::testing::ExitedWithCode(BOARD_EXIT_PANIC), c.end);
  }
}

TEST(BoardBoot, FailsLoudlyWhenTheKernelReachesBeyondMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const board_layout &l = board_load(board_config{});
        board_phys32(l.sp + 4 * 6) = 0x10000000 - 8;  // a record that runs off the end of memory
        board_enter();
      },
      ::testing::ExitedWithCode(BOARD_EXIT_ERROR), "beyond memory");
}

TEST(BoardBoot, MissingMetadataIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const board_layout &l = board_load(small_board());
        board_phys32(l.bootinfo + offsetof(struct bootinfo, bi_modulep)) = 0;
        dup2(2, 1);  // the console line, where the death test reads
        console_gives_up_root();
        board_enter();
      },
      ::testing::ExitedWithCode(BOARD_EXIT_PANIC),
      std::string("WARNING: loader\\(8\\) metadata is missing!.*") + kNoRoot);
}

TEST(BoardBoot, HalvernTakesEnvironmentModulesAndFlags) {
  temp_file image("a memory disk");
  temp_file root("a root image");
  auto r = run_kernel({"-e", "kern.hz=100", "-e", "init_path=/sbin/init", "-M", "md_image:" + image.path, "-h",
                       "0x800", "-m", "64m", "-r", root.path},
                      "\n");
  // The root image is no file system: the dialogue is given up.
  EXPECT_EQ(r.status, BOARD_EXIT_PANIC) << r.out;
  EXPECT_NE(r.out.find(kNoRoot), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("metadata is missing"), std::string::npos) << r.out;
}

TEST(BoardBoot, HalvernRefusesWhatItCannotLoad) {
  temp_file data("not an ELF file");
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-m", "3x"}, "-m 3x"},
      {{"-M", "/nonexistent/module.ko"}, "cannot open module /nonexistent/module.ko"},
      {{"-M", data.path}, "not an ELF file"},
      {{"-e", "junk"}, "expected name=value"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    auto r = run_kernel(c.args);
    EXPECT_EQ(r.status, BOARD_EXIT_ERROR) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("panic"), std::string::npos) << r.out;
  }
}

// The symbol area holds the kernel's own symbols in the layout the kernel
// linker reads: each part's byte count, the part, padded to 4 bytes, and
// nothing past the end address the loader reports.
TEST(BoardLoad, SymbolAreaHoldsTheKernelsFunctions) {
  board_config cfg;
  cfg.memsize = 64ull << 20;
  const board_layout &l = board_load(cfg);
  uint32_t p = l.symtab;
  uint32_t symsize = *static_cast<uint32_t *>(board_phys(p, 4));
  ASSERT_GT(symsize, 16u);
  ASSERT_EQ(symsize % 16, 0u);
  const auto *syms = static_cast<const uint8_t *>(board_phys(p + 4, symsize));
  p += 4 + ((symsize + 3) & ~3u);
  uint32_t strsize = *static_cast<uint32_t *>(board_phys(p, 4));
  const auto *strs = static_cast<const char *>(board_phys(p + 4, strsize));
  p += 4 + ((strsize + 3) & ~3u);
  EXPECT_EQ(p, l.esymtab);
  ASSERT_GT(strsize, 0u);
  EXPECT_EQ(strs[strsize - 1], '\0');

  struct {
    const char *name;
    uintptr_t addr;
  } wanted[] = {{"panic", reinterpret_cast<uintptr_t>(&panic)},
                {"mi_startup", reinterpret_cast<uintptr_t>(&mi_startup)}};
  for (const auto &w : wanted) {
    bool found = false;
    for (uint32_t i = 16; i + 16 <= symsize && !found; i += 16) {
      uint32_t name, value;
      memcpy(&name, syms + i, 4);
      memcpy(&value, syms + i + 4, 4);
      ASSERT_LT(name, strsize);
      found = strcmp(strs + name, w.name) == 0 && value == static_cast<uint32_t>(w.addr);
    }
    EXPECT_TRUE(found) << w.name;
  }
}

// A port is answered by the first model, in registration order, whose range
// holds it and that decodes it: models of a wide range (a PCI function's I/O
// window, wherever its base register puts it) take their turn among those of
// a few ports, before the table of ports is made and after.
namespace ports {
uint32_t wide_first_in(uint16_t, int) { return 0x11; }
uint32_t narrow_in(uint16_t, int) { return 0x22; }
uint32_t wide_later_in(uint16_t, int) { return 0x33; }
uint32_t narrow_last_in(uint16_t, int) { return 0x44; }
bool wide_first_decodes(uint16_t p) { return p >= 0x7c0 && p <= 0x7c3; }
bool wide_later_decodes(uint16_t p) { return p >= 0x7a0 && p <= 0x7a7; }
const board_port_model kWideFirst = {0x0000, 0xffff, wide_first_in, nullptr, wide_first_decodes};
const board_port_model kNarrow = {0x7a0, 0x7a3, narrow_in, nullptr};
const board_port_model kNarrowUnder = {0x7c0, 0x7c1, narrow_in, nullptr};
const board_port_model kWideLater = {0x0000, 0xffff, wide_later_in, nullptr, wide_later_decodes};
const board_port_model kNarrowLast = {0x7a6, 0x7a6, narrow_last_in, nullptr};
// Registered as the board's own models are, when the program starts.
[[maybe_unused]] const bool at_start =
    (board_port_register(&kWideFirst), board_port_register(&kNarrow), board_port_register(&kNarrowUnder), true);
}  // namespace ports

TEST(BoardPorts, TheFirstModelThatDecodesAPortAnswersIt) {
  (void)inb(0x80);  // the table of ports exists from here on
  board_port_register(&ports::kWideLater);
  board_port_register(&ports::kNarrowLast);
  struct {
    uint16_t port;
    uint8_t value;
  } const cases[] = {
      {0x7a0, 0x22}, {0x7a3, 0x22},  // the narrow model came before the wide one decoding them
      {0x7a4, 0x33}, {0x7a7, 0x33},  // the wide one alone
      {0x7a6, 0x33},                 // the wide one came before the last narrow one
      {0x7c0, 0x11}, {0x7c1, 0x11},  // the first wide model came before the narrow one under it
      {0x7c2, 0x11}, {0x7a8, 0xff},  // no model decodes 0x7a8
  };
  for (const auto &c : cases) EXPECT_EQ(inb(c.port), c.value) << std::hex << c.port;
}

}  // namespace
