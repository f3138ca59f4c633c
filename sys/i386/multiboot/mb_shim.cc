// The multiboot shim (see mb_entry.S). It runs at its physical address with
// paging off and reaches nothing of the kernel: every function and table it
// uses is in this file, linked into the shim's own sections.
//
// What it leaves, as our loader does:
// - the loader's argument words on a stack at kStack: a return address
//   (mb_return), the boot flags with the whole-record bit, the boot device,
//   two unused words, 0 (no network boot) and the boot-information record;
// - the boot-information record at kBootinfo and the kernel name after it;
// - above the image and the multiboot modules: the kernel's symbol table
//   (the ELF tables the multiboot loader passed when it loaded them, else
//   the table linked into the image), the environment (name=value texts from the command line) and the module
//   metadata (the kernel, then each module as an "elf module" when it is an
//   ELF file, else of type "md_image").
//
// The command line is the kernel's name, then words: "-h N" sets the boot
// flags, a word holding '=' is an environment text.

#include <cstddef>
#include <cstdint>

#include "machine/bootinfo.h"
#include "mb_cmdline.h"
#include "mb_mmap.h"
#include "sys/linker.h"

namespace {

constexpr uint32_t kMultibootMagic = 0x2badb002;
constexpr uint32_t kInfoMem = 0x1;      // mem_lower/mem_upper valid
constexpr uint32_t kInfoCmdline = 0x4;
constexpr uint32_t kInfoMods = 0x8;
constexpr uint32_t kInfoElfShdr = 0x20;  // syms: the ELF section headers
constexpr uint32_t kInfoMmap = 0x40;

struct mb_info {
  uint32_t flags;
  uint32_t mem_lower, mem_upper;  // KiB below 640 KiB and above 1 MiB
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count, mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length, mmap_addr;
};
static_assert(offsetof(mb_info, mmap_addr) == 48);

struct mb_elf_shdr {
  uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(mb_elf_shdr) == 40);
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kElfSymSize = 16;
constexpr uint32_t kKernbase = 0xc0000000;

struct mb_module {
  uint32_t mod_start, mod_end, string, reserved;
};

constexpr uint32_t kBootinfo = 0x8000;
constexpr uint32_t kKernelName = 0x8100;
constexpr uint32_t kKernelNameMax = 0xd00;
constexpr uint32_t kStack = 0x8f00;
constexpr uint32_t kFullBootinfo = 0x80000000;
constexpr uint32_t kBiosDiskDevice = 0x80;
constexpr uint32_t kPage = 4096;

void outb(uint16_t port, uint8_t v) { __asm__ __volatile__("outb %0, %w1" ::"a"(v), "Nd"(port)); }
uint8_t inb(uint16_t port) {
  uint8_t v;
  __asm__ __volatile__("inb %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void say(const char *s) {
  for (; *s != '\0'; s++) {
    while ((inb(0x3fd) & 0x20) == 0) {
    }
    outb(0x3f8, static_cast<uint8_t>(*s));
  }
}

template <class T>
T *at(uint32_t pa) {
  return reinterpret_cast<T *>(static_cast<uintptr_t>(pa));
}

void copy(uint32_t pa, const void *src, size_t len) {
  auto *d = at<volatile uint8_t>(pa);
  auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < len; i++) d[i] = s[i];
}
void zero(uint32_t pa, size_t len) {
  auto *d = at<volatile uint8_t>(pa);
  for (size_t i = 0; i < len; i++) d[i] = 0;
}

struct phys_memory {
  void put(uint32_t pa, const void *data, size_t len) { copy(pa, data, len); }
  void zero(uint32_t pa, size_t len) { ::zero(pa, len); }
};

uint32_t round_page(uint32_t v) { return (v + kPage - 1) & ~(kPage - 1); }
uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Kilobytes of usable memory from 1 MiB up, from the map when there is one
// that does not wrap the address space, else from mem_upper.
uint32_t extended_kib(const mb_info *mbi) {
  if ((mbi->flags & kInfoMmap) && mbi->mmap_addr + uint64_t{mbi->mmap_length} <= 0x100000000ull)
    return mb::map_extended_kib(at<const uint8_t>(mbi->mmap_addr), mbi->mmap_length);
  return (mbi->flags & kInfoMem) ? mbi->mem_upper : 0;
}

// The symbol and string tables to hand over, as physical ranges.
struct sym_tables {
  uint32_t symtab, symsize, strtab, strsize;
};

// The loaded .symtab and its string table from the multiboot section
// headers; false when the loader passed none or left them unloaded.
bool loaded_tables(const mb_info *mbi, sym_tables *t) {
  if ((mbi->flags & kInfoElfShdr) == 0 || mbi->syms[1] != sizeof(mb_elf_shdr)) return false;
  uint32_t num = mbi->syms[0];
  const mb_elf_shdr *sh = at<const mb_elf_shdr>(mbi->syms[2]);
  for (uint32_t i = 0; i < num; i++) {
    if (sh[i].sh_type != kShtSymtab || sh[i].sh_link >= num) continue;
    const mb_elf_shdr &str = sh[sh[i].sh_link];
    if (sh[i].sh_addr == 0 || str.sh_addr == 0 || sh[i].sh_size % kElfSymSize != 0) return false;
    *t = {sh[i].sh_addr, sh[i].sh_size, str.sh_addr, str.sh_size};
    return true;
  }
  return false;
}

}  // namespace

// The kernel's own symbol table in the image (tools/ksymgen.py), at the
// kernel's virtual addresses.
extern "C" const uint8_t halvern_ksym_symtab[], halvern_ksym_strtab[], halvern_ksym_strtab_end[];

// Image bounds from the linker script (physical addresses of kernel symbols).
extern "C" char mb_image_start[], mb_image_end[];
// Where the kernel returns to (mb_entry.S).
extern "C" char mb_return[];

extern "C" uint32_t mb_shim_main(uint32_t magic, uint32_t info) {
  if (magic != kMultibootMagic) {
    say("multiboot: not started by a multiboot loader\r\n");
    return 0;
  }
  const mb_info *mbi = at<const mb_info>(info);
  const char *cmd = (mbi->flags & kInfoCmdline) ? at<const char>(mbi->cmdline) : "";
  const mb_module *mods = at<const mb_module>(mbi->mods_addr);
  uint32_t nmods = (mbi->flags & kInfoMods) ? mbi->mods_count : 0;

  // Free memory starts above the image, the modules and what the loader
  // left for us (the information, its strings, the map).
  uint32_t next = reinterpret_cast<uintptr_t>(mb_image_end);
  next = max32(next, info + sizeof(mb_info));
  for (uint32_t i = 0; i < nmods; i++) {
    next = max32(next, mods[i].mod_end);
    const char *s = at<const char>(mods[i].string);
    uint32_t n = 0;
    while (s[n] != '\0') n++;
    next = max32(next, mods[i].string + n + 1);
  }
  if (mbi->flags & kInfoMmap) next = max32(next, mbi->mmap_addr + mbi->mmap_length);
  if (mbi->flags & kInfoCmdline) {
    uint32_t n = 0;
    while (cmd[n] != '\0') n++;
    next = max32(next, mbi->cmdline + n + 1);
  }
  next = round_page(next);

  // The symbol area, as the kernel linker reads it: the byte count of the
  // symbol table, the table, the byte count of the string table and the
  // strings, each part padded to 4 bytes.
  sym_tables t;
  if (loaded_tables(mbi, &t)) {
    for (uint32_t i = 0; i < mbi->syms[0]; i++) {
      const mb_elf_shdr &sh = at<const mb_elf_shdr>(mbi->syms[2])[i];
      if (sh.sh_addr != 0 && sh.sh_addr < kKernbase) next = max32(next, sh.sh_addr + sh.sh_size);
    }
    next = round_page(max32(next, mbi->syms[2] + mbi->syms[0] * sizeof(mb_elf_shdr)));
  } else {
    auto phys = [](const uint8_t *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) - kKernbase; };
    t = {phys(halvern_ksym_symtab), static_cast<uint32_t>(halvern_ksym_strtab - halvern_ksym_symtab),
         phys(halvern_ksym_strtab), static_cast<uint32_t>(halvern_ksym_strtab_end - halvern_ksym_strtab)};
  }
  auto pad4 = [](uint32_t n) { return (n + 3) & ~3u; };
  uint32_t symtab = next;
  copy(symtab, &t.symsize, 4);
  copy(symtab + 4, at<const uint8_t>(t.symtab), t.symsize);
  uint32_t str = symtab + 4 + pad4(t.symsize);
  copy(str, &t.strsize, 4);
  copy(str + 4, at<const uint8_t>(t.strtab), t.strsize);
  uint32_t esymtab = str + 4 + pad4(t.strsize);
  next = round_page(esymtab);

  // The command line: the kernel's name, flags and environment texts.
  uint32_t envp = next;
  phys_memory mem;
  mb::cmdline_result cl = mb::parse_cmdline(cmd, mem, kKernelName, kKernelNameMax, envp, say);
  uint32_t howto = cl.howto, pa = cl.env_end;
  next = round_page(pa + 1);

  // The metadata: the kernel, then each module.
  uint32_t modulep = next;
  modinfo_writer<phys_memory> md{mem, next};
  uint32_t image = reinterpret_cast<uintptr_t>(mb_image_start);
  md.add_text(MODINFO_NAME, at<const char>(kKernelName));
  md.add_text(MODINFO_TYPE, "elf kernel");
  md.add_word(MODINFO_ADDR, image);
  md.add_word(MODINFO_SIZE, reinterpret_cast<uintptr_t>(mb_image_end) - image);
  md.add_word(MODINFO_METADATA | MODINFOMD_SSYM, symtab);
  md.add_word(MODINFO_METADATA | MODINFOMD_ESYM, esymtab);
  for (uint32_t m = 0; m < nmods; m++) {
    const uint8_t *data = at<const uint8_t>(mods[m].mod_start);
    bool elf = mods[m].mod_end - mods[m].mod_start >= 4 && data[0] == 0x7f && data[1] == 'E' &&
               data[2] == 'L' && data[3] == 'F';
    md.add_text(MODINFO_NAME, at<const char>(mods[m].string));
    md.add_text(MODINFO_TYPE, elf ? "elf module" : "md_image");
    md.add_word(MODINFO_ADDR, mods[m].mod_start);
    md.add_word(MODINFO_SIZE, mods[m].mod_end - mods[m].mod_start);
  }
  md.add(MODINFO_END, nullptr, 0);
  uint32_t kernend = round_page(md.pa);

  // Built in place: nothing here may call the kernel's memory routines.
  zero(kBootinfo, sizeof(struct bootinfo));
  auto *bi = at<volatile struct bootinfo>(kBootinfo);
  bi->bi_version = BOOTINFO_VERSION;
  bi->bi_kernelname = kKernelName;
  bi->bi_size = sizeof(struct bootinfo);
  bi->bi_memsizes_valid = (mbi->flags & (kInfoMem | kInfoMmap)) ? 1 : 0;
  bi->bi_bios_dev = kBiosDiskDevice;
  bi->bi_basemem = (mbi->flags & kInfoMem) ? mbi->mem_lower : 640;
  bi->bi_extmem = extended_kib(mbi);
  bi->bi_symtab = symtab;
  bi->bi_esymtab = esymtab;
  bi->bi_kernend = kernend;
  bi->bi_envp = envp;
  bi->bi_modulep = modulep;

  auto *sp = at<volatile uint32_t>(kStack);
  sp[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mb_return));
  sp[LOADER_ARG_HOWTO] = howto | kFullBootinfo;
  sp[LOADER_ARG_BOOTDEV] = 0;
  sp[3] = 0;
  sp[4] = 0;
  sp[LOADER_ARG_NETBOOT] = 0;
  sp[LOADER_ARG_BOOTINFO] = kBootinfo;
  return kStack;
}

extern "C" void mb_shim_returned(void) { say("multiboot: the kernel refused what it was given\r\n"); }
