// One case per process (as ctest runs them): the VM system starts once per process.
// Exec on a real virtual-memory system: the argument block's limits, the
// ELF32 activator loading a program built by the i386 compiler (its
// segments checked against what readelf reports), the strings, vectors and
// auxiliary vector on the new stack word by word, the brand table and the
// refusals of bad images.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vm_kernel_fixture.h"
#include "machine/cpufunc.h"
#include "board.h"
#include "machine/exception.h"
#include "machine/md_var.h"
#include "machine/segments.h"
#include "machine/pcb.h"
#include "machine/sf_buf.h"
#include "machine/vmparam.h"
#include "sys/bootparam.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/imgact_elf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sched.h"
#include "support/kernel_locks.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vm/vm_imgact.h"
#include "vm/vm_kern.h"
#include "support/host_file.h"

extern "C" {
void cpu_thread_setup(struct thread *td);
void setidt(int idx, inthand_t *func, int typ, int dpl, int selec);
}

namespace {

constexpr int kStackPages = 16;
// Lies well above the program's load address of 0x08048000, so a mapping still found here after
// the exec can only be left over from the old image.
constexpr uint32_t kOldData = 0x10000000;  // the old image's memory for arguments
constexpr int64_t kDataMax = 512ll << 20;

// A process with an address space of its own and one current thread.
struct process {
  struct ucred cred = {};
  struct plimit lim = {};  // every limit infinite unless a test sets one
  struct proc p = {};
  struct thread td = {};
  alignas(PAGE_SIZE) unsigned char kstack[kStackPages * PAGE_SIZE];
  // The order matters: cpu_thread_setup needs the kernel stack's address and size and sets up
  // td_pcb, which curpcb then takes. Only after pmap_activate do copyin, copyout and the like
  // reach this process's user addresses.
  process() {
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    for (auto &rl : lim.pl_rlimit) rl = {RLIM_INFINITY, RLIM_INFINITY};
    lim.pl_refcnt = 1;
    p.p_limit = &lim;
    p.p_ucred = &cred;
    p.p_sysent = &null_sysvec;
    p.p_vmspace = vmspace_alloc(0, VM_MAXUSER_ADDRESS);
    p.p_threads = &td;
    td.td_proc = &p;
    td.td_ucred = &cred;
    td.td_kstack = reinterpret_cast<vm_offset_t>(kstack);
    td.td_kstack_pages = kStackPages;
    cpu_thread_setup(&td);
    PCPU_SET(curthread, &td);
    PCPU_SET(curpcb, td.td_pcb);
    pmap_activate(&td);
  }
  // Anonymous memory of the old image at kOldData.
  void map_old(vm_size_t len) {
    // No object is given, so the pages start out zero-filled and appear on first touch, through
    // the page-fault gate that Exec::SetUp installs.
    vm_offset_t addr = kOldData;
    ASSERT_EQ(vm_map_find(&p.p_vmspace->vm_map, nullptr, 0, &addr, len, 0, VM_PROT_ALL, VM_PROT_ALL, 0),
              KR_SUCCESS);
  }
};

void *ua(uint32_t va) { return reinterpret_cast<void *>(static_cast<uintptr_t>(va)); }
// fuword32 answers -1 for an address it cannot read, so a bad address shows up as 0xffffffff.
uint32_t word(uint32_t va) { return static_cast<uint32_t>(fuword32(ua(va))); }
std::string user_string(uint32_t va) {
  std::string s;
  // Stops at the terminator and also at an unreadable byte, for which fubyte gives -1.
  for (int c; (c = fubyte(ua(va))) > 0; va++) s += static_cast<char>(c);
  return s;
}

// Builds an argument vector in the old image: strings, then the pointer
// vectors (null-terminated); returns the addresses of argv and envv.
struct user_vectors {
  uint32_t argv, envv;
};
// For {"prog", "-v"} and {"HOME=/"} the strings go to 0x10000000 and 0x10000005 and argv to
// 0x10000008, taking 12 bytes. "HOME=/" follows at 0x10000014 and ends at 0x1000001b, so envv is
// aligned up to 0x1000001c. The caller must have mapped enough memory with map_old.
user_vectors put_vectors(const std::vector<std::string> &argv, const std::vector<std::string> &envv) {
  uint32_t at = kOldData;
  auto put_list = [&at](const std::vector<std::string> &list) {
    std::vector<uint32_t> ptrs;
    for (const std::string &s : list) {
      EXPECT_EQ(copyout(s.c_str(), ua(at), s.size() + 1), 0);
      ptrs.push_back(at);
      at += static_cast<uint32_t>(s.size() + 1);
    }
    // The null is part of the list, so it is copied and counted with the pointers; an empty list
    // still yields a vector of one null word.
    ptrs.push_back(0);
    at = (at + 3) & ~3u;
    uint32_t vec = at;
    EXPECT_EQ(copyout(ptrs.data(), ua(vec), 4 * ptrs.size()), 0);
    at += static_cast<uint32_t>(4 * ptrs.size());
    return vec;
  };
  user_vectors v;
  v.argv = put_list(argv);
  v.envv = put_list(envv);
  return v;
}

std::vector<unsigned char> read_file(const std::string &path) {
  return hostfile::read<unsigned char>(path);
}

// A memory object holding a file's bytes in valid pages, as the vnode
// pager leaves an executable read in.
vm_object_t image_object(const std::vector<unsigned char> &file) {
  // Rounds up, so 5000 bytes take two pages, the second with 904 bytes of file and zeros after
  // them.
  vm_pindex_t pages = (file.size() + PAGE_SIZE - 1) / PAGE_SIZE;
  vm_object_t object = vm_object_allocate(OBJT_DEFAULT, pages);
  VM_OBJECT_LOCK(object);
  for (vm_pindex_t i = 0; i < pages; i++) {
    vm_page_t m = vm_page_grab(object, i, ALLOC_CLASS_NORMAL | ALLOC_RETRY | ALLOC_ZERO);
    struct sf_buf *sf = sf_buf_alloc(m, 0);
    size_t off = static_cast<size_t>(i) * PAGE_SIZE;
    size_t n = std::min(static_cast<size_t>(PAGE_SIZE), file.size() - off);
    auto *kva = reinterpret_cast<unsigned char *>(sf_buf_kva(sf));
    memset(kva, 0, PAGE_SIZE);
    memcpy(kva, file.data() + off, n);
    sf_buf_free(sf);
    // Marks the page as completely read in. The object has no file behind it, so nothing could
    // fetch the contents later.
    m->valid = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    // vm_page_grab returns the page busy. This releases it for other users, and needs the page
    // queue lock.
    vm_page_wakeup(m);
    mtx_unlock(&vm_page_queue_mtx);
  }
  VM_OBJECT_UNLOCK(object);
  return object;
}

// The loadable segments as readelf reports them.
struct segment {
  uint32_t offset, vaddr, filesz, memsz;
  vm_prot_t prot;
};
std::vector<segment> readelf_segments(const std::string &path) {
  std::vector<segment> out;
  std::string cmd = "readelf -lW " + path;
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::istringstream in(line);
    std::string type;
    in >> type;
    if (type != "LOAD") continue;
    // A line looks like "LOAD 0x001000 0x10000000 0x00000000 0x02000 0x02000 RWE 0x1000". Flags
    // may be split by blanks, as in "R E", so words are joined until one starts with 0x, the
    // alignment. The physical address is read only to get past it.
    std::string off, va, pa, fs, ms, flags, word;
    in >> off >> va >> pa >> fs >> ms;
    // The flags are one to three words of R, W and E before the alignment.
    while (in >> word && word.rfind("0x", 0) != 0) flags += word;
    segment s = {static_cast<uint32_t>(std::stoul(off, nullptr, 16)), static_cast<uint32_t>(std::stoul(va, nullptr, 16)),
                 static_cast<uint32_t>(std::stoul(fs, nullptr, 16)), static_cast<uint32_t>(std::stoul(ms, nullptr, 16)),
                 0};
    if (flags.find('R') != std::string::npos) s.prot |= VM_PROT_READ;
    if (flags.find('W') != std::string::npos) s.prot |= VM_PROT_WRITE;
    if (flags.find('E') != std::string::npos) s.prot |= VM_PROT_EXECUTE;
    out.push_back(s);
  }
  pclose(f);
  return out;
}

class Exec : public VmKernel {
 protected:
  void SetUp() override {
    VmKernel::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the set-up would go on with no working VM system.
    if (HasFatalFailure()) return;
    kernel_locks_start();
    // The exec submap, as the machine start-up makes it.
    vm_offset_t lo, hi;
    // Room for four argument blocks, each with ARG_MAX bytes of strings and three pages for the
    // rest.
    exec_map = kmem_suballoc(kernel_map, &lo, &hi, 4 * (ARG_MAX + 3 * PAGE_SIZE));
    sf_buf_init(nullptr);
    init_param1();  // the size limits of text, data and stacks
    // Descriptor tables with the page-fault gate: the argument buffer is
    // pageable kernel memory, and user pages fault in on first touch.
    for (int i = 0; i < NGDT; i++) ssdtosd(&gdt_segs[i], &gdt[i].sd);
    board_lgdt(GDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gdt)));
    for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
    // Vector 14 is the page fault. Its interrupt gate enters with interrupts off, unlike the trap
    // gates of the loop above, so the faulting address in CR2 can be read before another fault
    // overwrites it.
    setidt(14, IDTVEC(page), SDT_SYS386IGT, SEL_KPL, KCSEL);
    board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt)));
    // User faults are taken with interrupts enabled, as in a system call.
    enable_intr();
    proc_ = std::make_unique<process>();
    // Empties the table first, so that the two system brands take known places and leave six of
    // the eight slots for a test.
    for (const Elf32_Brandinfo *&b : elf_brand_list) b = nullptr;
    ASSERT_EQ(elf32_insert_brand_entry(&halvern_brand_info), 0);
    ASSERT_EQ(elf32_insert_brand_entry(&halvern_brand_oinfo), 0);
    // The hard limit is kDataMax and the soft one half of it. The interpreter's base is later
    // checked against the hard limit.
    proc_->lim.pl_rlimit[RLIMIT_DATA] = {kDataMax / 2, kDataMax};
  }
  void TearDown() override {
    // Runs after each test, so it also meets blocks that were never filled or have been freed
    // already.
    exec_free_args(&args_);
    disable_intr();
    PCPU_SET(curthread, nullptr);
    PCPU_SET(curpcb, nullptr);
    // Leaves the process's page directory before the VM system and then the process itself are
    // taken down.
    load_cr3(static_cast<uint32_t>(IdlePTD));
    VmKernel::TearDown();
  }

  // The image state for the file bytes, with the first page mapped.
  void prepare(const std::vector<unsigned char> &file) {
    attr_ = {};
    attr_.va_type = VREG;
    attr_.va_size = file.size();
    imgp_ = {};
    imgp_.proc = &proc_->p;
    imgp_.attr = &attr_;
    imgp_.args = &args_;
    // The argument buffer holds ARG_MAX bytes of strings, then EXEC_PATH_MAX for the program's
    // path, then the interpreter's name.
    imgp_.interpreter_name = args_.buf + ARG_MAX + EXEC_PATH_MAX;
    imgp_.object = image_object(file);
    // Maps the page with the ELF header for the activator. Each successful prepare needs an
    // exec_unmap_first_page before the next one, because imgp_ is overwritten.
    ASSERT_EQ(exec_map_first_page(&imgp_), 0);
  }

  std::unique_ptr<process> proc_;
  struct image_args args_ = {};
  struct image_params imgp_ = {};
  struct vattr attr_ = {};
};

const std::string kFixture = EXEC_FIXTURE;

TEST_F(Exec, ArgumentBlockTakesExactlyTheStringLimit) {
  // 64 strings of 4096 bytes with their terminators fill the 262,144-byte
  // area; the byte after that does not fit.
  proc_->map_old(ptoa(80u));
  // Each string is 4095 characters plus a terminator, 4096 bytes in all. 63 arguments and one
  // environment string make 64 * 4096 = 262,144, so stringspace ends at exactly 0.
  std::vector<std::string> argv(63, std::string(4095, 'a'));
  std::vector<std::string> envv = {std::string(4095, 'e')};
  user_vectors v = put_vectors(argv, envv);
  ASSERT_EQ(exec_copyin_args(&args_, "/bin/prog", EXEC_SEG_KERNEL, v.argv, v.envv), 0);
  EXPECT_EQ(args_.argc, 63);
  EXPECT_EQ(args_.envc, 1);
  EXPECT_EQ(args_.stringspace, 0);
  EXPECT_EQ(args_.begin_envv - args_.begin_argv, 63 * 4096);
  EXPECT_STREQ(args_.fname, "/bin/prog");
  exec_free_args(&args_);

  // One more character makes 262,145 bytes.
  envv[0] += 'x';
  v = put_vectors(argv, envv);
  EXPECT_EQ(exec_copyin_args(&args_, "/bin/prog", EXEC_SEG_KERNEL, v.argv, v.envv), E2BIG);
}

TEST_F(Exec, ArgumentBlockRefusals) {
  proc_->map_old(ptoa(4u));
  user_vectors v = put_vectors({"prog"}, {});
  std::string long_path(1024, 'p');  // no room for its terminator
  struct {
    const char *what;
    const char *path;
    int seg;
    uint32_t argv, envv;
    int error;
  } cases[] = {
      {"null argument vector", "/bin/prog", EXEC_SEG_KERNEL, 0, 0, EFAULT},
      {"vector outside the image", "/bin/prog", EXEC_SEG_KERNEL, 0x20000000, 0, EFAULT},
      {"environment outside the image", "/bin/prog", EXEC_SEG_KERNEL, v.argv, 0x20000000, EFAULT},
      {"path without its terminator in 1024 bytes", long_path.c_str(), EXEC_SEG_KERNEL, v.argv, 0, ENAMETOOLONG},
      {"user path outside the image", reinterpret_cast<const char *>(uintptr_t{0x20000000}), EXEC_SEG_USER, v.argv, 0,
       EFAULT},
      {"no environment", "/bin/prog", EXEC_SEG_KERNEL, v.argv, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exec_copyin_args(&args_, c.path, c.seg, c.argv, c.envv), c.error);
    // Frees after refused calls too, since a refusal can come after the buffer was set up and the
    // next round fills args_ again.
    exec_free_args(&args_);
  }
}

TEST_F(Exec, ElfProgramIsMappedAsReadelfSeesIt) {
  std::vector<unsigned char> file = read_file(kFixture);
  ASSERT_GT(file.size(), 4096u) << kFixture;
  ASSERT_EQ(file[EI_OSABI], 0) << "the compiler's image carries OS/ABI 0: the fallback brand takes it";
  std::vector<segment> segs = readelf_segments(kFixture);
  ASSERT_GE(segs.size(), 2u) << "readelf -lW " << kFixture;

  proc_->map_old(ptoa(4u));
  user_vectors v = put_vectors({"prog", "-v"}, {"HOME=/"});
  ASSERT_EQ(exec_copyin_args(&args_, "/bin/prog", EXEC_SEG_KERNEL, v.argv, v.envv), 0);
  prepare(file);
  ASSERT_EQ(exec_elf32_imgact(&imgp_), 0);
  // The process started with null_sysvec; the activator puts in the system vector of the brand it
  // chose.
  EXPECT_EQ(proc_->p.p_sysent, &elf32_halvern_sysvec);
  const auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(file.data());
  EXPECT_EQ(imgp_.entry_addr, hdr->e_entry);
  EXPECT_TRUE(imgp_.vmspace_destroyed);

  vm_map_t map = &proc_->p.p_vmspace->vm_map;
  EXPECT_EQ(entry_at(map, kOldData), nullptr) << "the old image's memory is gone";
  for (const segment &s : segs) {
    SCOPED_TRACE(testing::Message() << "segment at 0x" << std::hex << s.vaddr);
    vm_map_entry_t e = entry_at(map, s.vaddr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->protection, s.prot);
    // Reading through copyin faults each page in by way of the new map, so this checks the
    // mappings and not just the entries.
    std::vector<unsigned char> mem(s.memsz);
    ASSERT_EQ(copyin(ua(s.vaddr), mem.data(), s.memsz), 0);
    EXPECT_EQ(0, memcmp(mem.data(), file.data() + s.offset, s.filesz)) << "file part";
    // The zero part begins inside the last page that holds file data, so the rest of that page has
    // to be cleared as well as the pages after it.
    for (uint32_t i = s.filesz; i < s.memsz; i++) ASSERT_EQ(mem[i], 0) << "zero-filled part at " << i;
  }
  // The data segment records itself as data; the one with the entry as text.
  struct vmspace *vm = proc_->p.p_vmspace;
  // The text size is kept in pages, so the entry point must lie between the text address and that
  // many pages further on.
  EXPECT_LE(vm->vm_taddr, hdr->e_entry);
  EXPECT_GT(vm->vm_taddr + ptoa(static_cast<vm_offset_t>(vm->vm_tsize)), hdr->e_entry);
  const segment &data = segs.back();
  EXPECT_EQ(vm->vm_daddr, trunc_page(data.vaddr));
  // Both ends are rounded outwards to whole pages before the sizes are compared.
  EXPECT_EQ(ptoa(static_cast<vm_offset_t>(vm->vm_dsize)), round_page(data.vaddr + data.memsz) - trunc_page(data.vaddr));

  // The main stack below the user stack top, growing down.
  vm_map_entry_t stack = entry_at(map, elf32_halvern_sysvec.sv_usrstack - 1);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(vm->vm_maxsaddr, elf32_halvern_sysvec.sv_usrstack - maxssiz);
  exec_unmap_first_page(&imgp_);
}

TEST_F(Exec, NewStackHoldsStringsVectorsAndAuxiliaryVectorWordByWord) {
  std::vector<unsigned char> file = read_file(kFixture);
  ASSERT_FALSE(file.empty());
  proc_->map_old(ptoa(4u));
  user_vectors v = put_vectors({"prog", "-v"}, {"HOME=/"});
  ASSERT_EQ(exec_copyin_args(&args_, "/bin/prog", EXEC_SEG_KERNEL, v.argv, v.envv), 0);
  prepare(file);
  ASSERT_EQ(exec_elf32_imgact(&imgp_), 0);
  auto *aux = static_cast<Elf32_Auxargs *>(imgp_.auxargs);
  ASSERT_NE(aux, nullptr);
  const auto *hdr = reinterpret_cast<const Elf32_Ehdr *>(file.data());
  // Taken now because elf32_halvern_fixup uses up the auxiliary arguments and clears the pointer.
  uint32_t phdr = aux->phdr, base = aux->base;
  EXPECT_EQ(phdr, 0x08048000u + hdr->e_phoff) << "the first segment starts at offset 0 and holds the headers";

  // exec_copyout_strings writes the strings and pointer vectors and returns the address of argv.
  // The fixup then adds the auxiliary vector after envv and pushes the argument count, which
  // lowers sp by 4.
  uint32_t sp = exec_copyout_strings(&imgp_);
  ASSERT_EQ(elf32_halvern_fixup(&sp, &imgp_), 0);
  EXPECT_EQ(imgp_.auxargs, nullptr);

  // Worked out from the layout: the trampolines below the process-strings
  // record, a spare page, then the 15 bytes of strings rounded to 16.
  const uint32_t ps = 0xbfbeeff0;
  // "prog", "-v" and "HOME=/" take 5 + 3 + 7 = 15 bytes with their terminators, rounded to 16.
  const uint32_t strings = ps - static_cast<uint32_t>(szsigcode) - 4096 - 16;
  // Reserves 30 words for the auxiliary vector and 5 for the pointers: two arguments, one
  // environment string and two nulls. That is 140 bytes below the strings. The auxiliary vector
  // fills only 16 of its 30 words.
  const uint32_t vectors = strings - 4 * 30 - 4 * (2 + 1 + 2);
  EXPECT_EQ(sp, vectors - 4);
  EXPECT_EQ(word(sp), 2u) << "argument count";
  // After the pointers come pairs of type and value, in the order the fixup writes them: header
  // address (3), header size (4), header count (5), page size (6), flags (8), entry (9),
  // interpreter base (7), then the closing pair of zeros.
  const uint32_t want[] = {
      strings, strings + 5, 0,         // argv
      strings + 8, 0,                  // envv
      3, phdr, 4, 32, 5, hdr->e_phnum, 6, 4096, 8, 0, 9, hdr->e_entry, 7, base, 0, 0,
  };
  for (size_t i = 0; i < std::size(want); i++) EXPECT_EQ(word(vectors + 4 * static_cast<uint32_t>(i)), want[i]) << i;
  EXPECT_EQ(user_string(strings), "prog");
  EXPECT_EQ(user_string(strings + 5), "-v");
  EXPECT_EQ(user_string(strings + 8), "HOME=/");
  // The address of argv and its count, then envv and its count. envv starts 12 bytes in, after two
  // pointers and a null.
  const uint32_t record[] = {vectors, 2, vectors + 12, 1};
  for (int i = 0; i < 4; i++) EXPECT_EQ(word(ps + 4 * i), record[i]) << "process-strings word " << i;
  std::vector<char> code(static_cast<size_t>(szsigcode));
  ASSERT_EQ(copyin(ua(ps - static_cast<uint32_t>(szsigcode)), code.data(), code.size()), 0);
  EXPECT_EQ(0, memcmp(code.data(), sigcode, code.size())) << "the trampolines";
  EXPECT_EQ(base, round_page(proc_->p.p_vmspace->vm_daddr + kDataMax)) << "the data start plus the data limit";
  exec_unmap_first_page(&imgp_);
}

TEST_F(Exec, BadImagesAreRefusedBeforeTheAddressSpaceGoes) {
  std::vector<unsigned char> good = read_file(kFixture);
  ASSERT_FALSE(good.empty());
  // A status of -1 means the activator does not take the image for its own; ENOEXEC means that it
  // did but cannot run it. Bytes 16 and 18 are the low bytes of the header's type and machine.
  // Headers at 4090 would run past byte 4096, and only the first page is mapped.
  struct {
    const char *what;
    void (*edit)(std::vector<unsigned char> &f);
    int status;
  } cases[] = {
      {"not ELF", [](std::vector<unsigned char> &f) { f[1] = 'X'; }, -1},
      {"64-bit class", [](std::vector<unsigned char> &f) { f[EI_CLASS] = 2; }, -1},
      {"big endian", [](std::vector<unsigned char> &f) { f[EI_DATA] = 2; }, -1},
      {"no brand for the machine", [](std::vector<unsigned char> &f) { f[18] = 62; }, -1},
      {"relocatable object", [](std::vector<unsigned char> &f) { f[16] = 1; }, -1},
      {"shared object: no brand number 3", [](std::vector<unsigned char> &f) { f[16] = ET_DYN; }, ENOEXEC},
      {"program headers past the first page",
       [](std::vector<unsigned char> &f) { reinterpret_cast<Elf32_Ehdr *>(f.data())->e_phoff = 4090; }, ENOEXEC},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> f = good;
    c.edit(f);
    prepare(f);
    EXPECT_EQ(exec_elf32_imgact(&imgp_), c.status);
    // The old program still exists, so the caller can return the error to it.
    EXPECT_FALSE(imgp_.vmspace_destroyed);
    exec_unmap_first_page(&imgp_);
  }
}

TEST_F(Exec, TruncatedSegmentEndsTheExecAfterTheAddressSpaceWent) {
  std::vector<unsigned char> f = read_file(kFixture);
  ASSERT_FALSE(f.empty());
  const auto *h = reinterpret_cast<const Elf32_Ehdr *>(f.data());
  auto *ph = reinterpret_cast<Elf32_Phdr *>(f.data() + h->e_phoff);
  // A segment cannot have more bytes in the file than in memory; one byte too many is enough. The
  // edit has to come before prepare, which copies the bytes.
  ph[0].p_filesz = ph[0].p_memsz + 1;
  prepare(f);
  EXPECT_EQ(exec_elf32_imgact(&imgp_), ENOEXEC);
  EXPECT_TRUE(imgp_.vmspace_destroyed) << "the caller must end the process";
  exec_unmap_first_page(&imgp_);

  // A segment whose file part runs past the end of the file.
  f = read_file(kFixture);
  // Assigning f may move its storage, so both pointers into it are worked out again.
  h = reinterpret_cast<const Elf32_Ehdr *>(f.data());
  ph = reinterpret_cast<Elf32_Phdr *>(f.data() + h->e_phoff);
  // Keeps 8 bytes of the second segment. The headers are untouched, so the fault shows only
  // against the file size that prepare puts in va_size.
  f.resize(ph[1].p_offset + 8);
  prepare(f);
  EXPECT_EQ(exec_elf32_imgact(&imgp_), ENOEXEC);
  exec_unmap_first_page(&imgp_);
}

TEST_F(Exec, BrandTableHoldsEightAndLooksUpInThreePasses) {
  // The brand table keeps pointers to its entries, so they are static and outlive the loop and the
  // test body.
  static Elf32_Brandinfo extra[7];
  static struct sysentvec other = {};
  // With the two brands from SetUp these six fill all eight slots.
  for (int i = 0; i < 6; i++) {
    extra[i] = {100 + i, EM_386, nullptr, nullptr, "/lib/other", &other, nullptr};
    ASSERT_EQ(elf32_insert_brand_entry(&extra[i]), 0) << i;
  }
  extra[6] = {200, EM_386, nullptr, nullptr, "/x", &other, nullptr};
  EXPECT_EQ(elf32_insert_brand_entry(&extra[6]), -1) << "a ninth brand";
  EXPECT_EQ(elf32_remove_brand_entry(&extra[6]), -1);

  Elf32_Ehdr h = {};
  h.e_machine = EM_386;
  struct {
    const char *what;
    int osabi;
    const char *padding;
    const char *interp;
    const Elf32_Brandinfo *want;
  } cases[] = {
      {"brand number", 103, "", nullptr, &extra[3]},
      {"compatibility string in the padding", 0, "Halvern", nullptr, &halvern_brand_info},
      {"interpreter path", 0, "", "/lib/other", &extra[0]},
      {"fallback brand", 0, "", "/lib/unknown", &halvern_brand_info},
  };
  // The passes go by brand number or padding string, then interpreter path, then fallback brand.
  // All six extra brands name /lib/other, so the first inserted, extra[0], wins the second pass.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    memset(h.e_ident, 0, sizeof h.e_ident);
    h.e_ident[EI_OSABI] = static_cast<unsigned char>(c.osabi);
    memcpy(&h.e_ident[8], c.padding, strlen(c.padding));
    EXPECT_EQ(elf32_get_brandinfo(&h, c.interp), c.want);
  }
  // The header still has OS/ABI 0 and empty padding from the last case, and no brand has number
  // 77, so all three passes fail.
  elf32_fallback_brand = 77;
  EXPECT_EQ(elf32_get_brandinfo(&h, nullptr), nullptr) << "no brand of last resort";
  elf32_fallback_brand = ELFOSABI_HALVERN;
  h.e_machine = 62;
  // 103 is the number of extra[3], which would match if the machine were not compared too.
  h.e_ident[EI_OSABI] = 103;
  EXPECT_EQ(elf32_get_brandinfo(&h, nullptr), nullptr) << "brands of another machine are not considered";
  EXPECT_EQ(elf32_remove_brand_entry(&extra[2]), 0);
  EXPECT_EQ(elf32_insert_brand_entry(&extra[6]), 0) << "the freed slot";
}

// ---- core files ---------------------------------------------------------------

// What the core writer wrote, by file offset.
std::vector<unsigned char> core_file;
int core_writes;

}  // namespace

// The writer's file I/O lands here (the link wraps the C++ name of
// vn_rdwr_inchunks).
extern "C" int __wrap__Z16vn_rdwr_inchunks6uio_rwP5vnodePvml7uio_segiP5ucredS5_PmP6thread(
    enum uio_rw, struct vnode *, void *base, size_t len, int64_t offset,
                                       enum uio_seg seg, int, struct ucred *, struct ucred *, size_t *aresid,
                                       struct thread *) {
  core_writes++;
  // Grows the image to the end of this write; a gap left before the offset reads as zeros, like a
  // hole in a file.
  if (core_file.size() < static_cast<size_t>(offset) + len) core_file.resize(static_cast<size_t>(offset) + len);
  // Dumped memory arrives by user address and is read through the process's map; headers and notes
  // come from kernel memory.
  if (seg == SEG_USER) {
    int error = copyin(base, core_file.data() + offset, len);
    if (error != 0) return error;
  } else {
    memcpy(core_file.data() + offset, base, len);
  }
  // Zero bytes left over reports a complete write. The caller may pass null if it does not want
  // the count.
  if (aresid != nullptr) *aresid = 0;
  return 0;
}

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  int status = pclose(f);
  // A failing command adds its status to the output, so comparing the result with "" checks for
  // silence and success together.
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

void save(const std::vector<unsigned char> &bytes, const std::string &path) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Exec, CoreFileIsReadByReadelfAndItsGzipFormPassesGzip) {
  process &pr = *proc_;
  strcpy(pr.p.p_comm, "corer");
  pr.td.td_tid = 100123;
  pr.map_old(ptoa(2u));
  std::vector<unsigned char> pattern(2 * PAGE_SIZE);
  // The pattern repeats only every 256 bytes, so data written a few bytes off its place would not
  // compare equal.
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<unsigned char>(i * 7 + 1);
  ASSERT_EQ(copyout(pattern.data(), ua(kOldData), pattern.size()), 0);
  vm_offset_t skipped = 0x20000000;
  ASSERT_EQ(vm_map_find(&pr.p.p_vmspace->vm_map, nullptr, 0, &skipped, PAGE_SIZE, 0, VM_PROT_ALL, VM_PROT_ALL,
                        INSERT_NOCOREDUMP),
            KR_SUCCESS);

  // One header page and the two data pages reach the limit: nothing is written.
  compress_user_cores = 0;
  core_file.clear();
  core_writes = 0;
  // One header page and two data pages are 12,288 bytes. A core that just equals the limit is
  // refused, and one byte more lets it through. The check must come before the first write.
  EXPECT_EQ(elf32_coredump(&pr.td, nullptr, 3 * PAGE_SIZE), EFAULT);
  EXPECT_EQ(core_writes, 0);

  ASSERT_EQ(elf32_coredump(&pr.td, nullptr, 3 * PAGE_SIZE + 1), 0);
  // Kept because core_file is cleared and filled again by the compressed dump.
  std::vector<unsigned char> plain = core_file;
  const std::string dir = testing::TempDir();
  save(plain, dir + "exec_core");
  std::string out = run("readelf -h -l -n -W " + dir + "exec_core 2>&1");
  EXPECT_NE(out.find("CORE (Core file)"), std::string::npos) << out;
  EXPECT_NE(out.find("Intel 80386"), std::string::npos) << out;
  // The note segment, then the one dumped entry (the no-core entry is left out).
  EXPECT_NE(out.find("LOAD           0x001000 0x10000000 0x00000000 0x02000 0x02000 RWE 0x1000"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("0x20000000"), std::string::npos) << out;
  // Notes in order: process information, then the thread's status and
  // floating-point registers, each of the specified size.
  size_t a = out.find("Halvern              0x0000006c"), b = out.find("Halvern              0x00000068"),
         c = out.find("Halvern              0x000000b0");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  ASSERT_EQ(plain.size(), 3u * PAGE_SIZE);
  EXPECT_EQ(0, memcmp(plain.data() + PAGE_SIZE, pattern.data(), pattern.size())) << "the memory at its offset";
  // The status note: its header, the name, then the descriptor with the
  // thread id at offset 24; the process note holds the command name.
  const uint32_t status_hdr[] = {8, 104, 1};
  auto at = std::search(plain.begin(), plain.end(), reinterpret_cast<const unsigned char *>(status_hdr),
                        reinterpret_cast<const unsigned char *>(status_hdr) + sizeof status_hdr);
  ASSERT_NE(at, plain.end());
  uint32_t tid;
  // Past the 12-byte header and the 8-byte name, 24 bytes into the descriptor. memcpy is used
  // because the position need not be aligned.
  memcpy(&tid, &*(at + 12 + 8 + 24), 4);
  EXPECT_EQ(tid, 100123u);
  const std::string name = "corer";
  EXPECT_NE(std::search(plain.begin(), plain.end(), name.begin(), name.end()), plain.end());

  compress_user_cores = 1;
  hogticks = INT32_MAX;  // nothing else could run if compression yielded
  core_file.clear();
  ASSERT_EQ(elf32_coredump(&pr.td, nullptr, 3 * PAGE_SIZE + 1), 0);
  save(core_file, dir + "exec_core.gz");
  // gzip -t unpacks the whole stream and checks its stored checksum and length, so a missing
  // trailer would be noticed.
  EXPECT_EQ(run("gzip -t " + dir + "exec_core.gz 2>&1"), "");
  // The status of the pipeline is that of cmp, which prints nothing and returns 0 only if both
  // streams match to the end.
  EXPECT_EQ(run("gzip -dc " + dir + "exec_core.gz | cmp - " + dir + "exec_core 2>&1"), "")
      << "the compressed core is the same byte stream";
}

}  // namespace
