// The BIOS's tables and service entry points in the read-only area below
// 1 MiB: signature search, the BIOS32 directory and the PCI BIOS service,
// the Plug and Play structure, 32-bit calls through a far call and 16-bit
// protected-mode calls with the callee's stack built from a format, and
// identity strings found by signature.

#include "machine/pc/bios.h"

#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/pmap.h"
#include "machine/segments.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/stdarg.h"
#include "sys/systm.h"
#include "vm/pmap.h"

struct bios32_service_entry PCIbios;
struct PnPBIOS_table *PnPBIOStable;
vm_offset_t bios32_SDCI;
char vpd_buffer[256];

// The far pointer of the call gates, and what a 16-bit call keeps.
struct bioscall_far {
  uint32_t offset;
  uint16_t sel;
} __packed;
struct bioscall_far bioscall_vector;
uint32_t bioscall_frame, bioscall_stack;

namespace {

constexpr uint32_t kBiosEnd = BIOS_START + BIOS_SIZE;
constexpr uint8_t kPnpFieldsEnd = 0x1b;  // through the OEM identifier at 0x17
constexpr uint16_t kKernelCode = 0x20;
constexpr uint16_t kSel32Code = 0x68, kSelCode = 0x70, kSelData = 0x78, kSelUtil = 0x80, kSelArgs = 0x88;
constexpr uint32_t kStackTop = 0xfe0;

const uint8_t *bios_ptr(uint32_t pa) { return reinterpret_cast<const uint8_t *>(KERNBASE + pa); }


uint8_t sum_bytes(const uint8_t *p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) { return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

bool disabled(const char *name) {
  char *v = getenv(name);
  bool off = v != nullptr && strcmp(v, "disable") == 0;
  if (v != nullptr) freeenv(v);
  return off;
}

void print_irqs(uint16_t mask) {
  for (int i = 0; i < 16; i++)
    if (mask & (1u << i)) printf("%d ", i);
}

// The interrupt routing table, shown on a verbose boot.
void print_pir(const uint8_t *pt) {
  printf("PCI Interrupt Routing:  %08x\n", addr32(pt) - static_cast<uint32_t>(KERNBASE));
  printf("  Version %d.%d", pt[5], pt[4]);
  printf(" PCI Interrupt Router at %d:%d:%d\n", pt[8], pt[9] >> 3, pt[9] & 7);
  printf("Compatible PCI Interrupt Router %04x", rd32(pt + 12));
  printf(" MiniportData %04x\n", rd32(pt + 16));
  uint16_t excl = rd16(pt + 10);
  if (excl != 0) {
    printf("  Exclusive IRQs ");
    print_irqs(excl);
    printf("\n");
  }
  int n = (rd16(pt + 6) - 32) / 16;
  for (int i = 0; i < n; i++) {
    const uint8_t *e = pt + 32 + 16 * i;
    printf("    %d:%d:%d", e[0], e[1] >> 3, e[1] & 7);
    printf(" Slot %02d\n", e[14]);
    for (int pin = 0; pin < 4; pin++) {
      printf("      INT%c Link 0x%02x IRQs ", 'A' + pin, e[2 + 3 * pin]);
      print_irqs(rd16(e + 3 + 3 * pin));
      printf("\n");
    }
  }
}

void vpd_decode(const uint8_t *p) {
  for (int i = 0; i < 7; i++) {
    if (p[i] >= 0x20 && p[i] <= 0x7e) {
      printf("%c", p[i]);
      vpd_buffer[i] = static_cast<char>(p[i]);
    }
  }
  vpd_buffer[7] = '\0';
  printf("\n");
}

void set_descriptor(int sel, const struct bios_segment &s, int type, int def32) {
  struct soft_segment_descriptor ssd = {};
  ssd.ssd_base = s.base;
  ssd.ssd_limit = s.limit;
  ssd.ssd_type = static_cast<unsigned>(type);
  ssd.ssd_p = 1;
  ssd.ssd_def32 = static_cast<unsigned>(def32);
  ssdtosd(&ssd, &gdt[sel >> 3].sd);
}

// Lays out the 16-bit callee's arguments, lowest first, in the stack page.
void build_stack(uint8_t *at, const char *fmt, va_list ap, uint32_t lowest) {
  for (const char *p = fmt; *p != '\0'; p++) {
    uint16_t w;
    uint32_t d;
    switch (*p) {
      case 'C': w = kSelCode; break;
      case 'D': w = kSelData; break;
      case 'U': w = kSelUtil; break;
      case 's': w = static_cast<uint16_t>(va_arg(ap, int)); break;
      case 'i':
        d = static_cast<uint32_t>(va_arg(ap, int));
        memcpy(at, &d, 4);
        at += 4;
        continue;
      default: {  // 'p'
        uint32_t ptr = addr32(va_arg(ap, void *));
        uint16_t far[2] = {static_cast<uint16_t>(ptr - lowest), kSelArgs};
        memcpy(at, far, 4);
        at += 4;
        continue;
      }
    }
    memcpy(at, &w, 2);
    at += 2;
  }
}

}  // namespace

extern "C" {

#if defined(HALVERN_HOSTED)
// The page the 32-bit trampoline segment is based at.
void bios16_jmp(void) {}
#else
void bios16_jmp(void);  // bios16_i386.S
#endif

int bios_area_holds(vm_offset_t va, size_t len) {
  return va >= KERNBASE + BIOS_START && KERNBASE + kBiosEnd - va >= len;
}

vm_offset_t bios_sigsearch(uint32_t start, const uint8_t *sig, int siglen, int paralen, int sigofs) {
  if (start == 0)
    start = BIOS_START;
  else if (start < BIOS_START || start > kBiosEnd)
    return 0;
  for (uint32_t cand = start; cand + sigofs + siglen < kBiosEnd; cand += paralen)
    if (memcmp(bios_ptr(cand + sigofs), sig, siglen) == 0) return reinterpret_cast<vm_offset_t>(bios_ptr(cand));
  return 0;
}

int bios32(struct bios_register_set *br, vm_offset_t entry, uint16_t sel) {
  bioscall_vector.offset = static_cast<uint32_t>(entry);
  bioscall_vector.sel = sel;
#if defined(HALVERN_HOSTED)
  return board_bios32(br, static_cast<uint32_t>(entry - KERNBASE));
#else
  uint8_t carry;
  __asm__ __volatile__(
      "pushl %%ebp\n\t"
      "lcall *bioscall_vector\n\t"
      "popl %%ebp\n\t"
      "setc %[c]"
      : "+a"(br->eax), "+b"(br->ebx), "+c"(br->ecx), "+d"(br->edx), "+S"(br->esi), "+D"(br->edi), [c] "=m"(carry)
      :
      : "memory", "cc");
  return carry;
#endif
}

int bios32_SDlookup(struct bios32_service_entry *ent) {
  if (bios32_SDCI == 0) return 1;
  struct bios_register_set args = {};
  memcpy(&args.eax, ent->ident, 4);
  args.ebx = 0;
  bios32(&args, bios32_SDCI, kKernelCode);
  if ((args.eax & 0xff) != 0) return 1;
  ent->base = args.ebx;
  ent->len = args.ecx;
  ent->entry = args.edx;
  ent->ventry = static_cast<uint32_t>(args.ebx + args.edx + KERNBASE);
  return 0;
}

void set_bios_selectors(struct bios_segments *seg, int flags) {
  set_descriptor(kSel32Code, seg->code32, SDT_MEMERA, 1);
  if (flags & BIOSCODE_FLAG) set_descriptor(kSelCode, seg->code16, SDT_MEMERA, 0);
  if (flags & BIOSDATA_FLAG) set_descriptor(kSelData, seg->data, SDT_MEMRWA, 0);
  if (flags & BIOSUTIL_FLAG) set_descriptor(kSelUtil, seg->util, SDT_MEMRWA, 0);
  if (flags & BIOSARGS_FLAG) set_descriptor(kSelArgs, seg->args, SDT_MEMRWA, 0);
}

#if defined(HALVERN_HOSTED)
int bios16_call(struct bios_register_set *r, uint32_t stack) {
  bioscall_stack = stack;
  return board_bios16(r, gdt[kSelCode >> 3].sd.sd_lobase | (gdt[kSelCode >> 3].sd.sd_hibase << 24),
                      bioscall_vector.offset);
}
#endif  // the i386 trampoline is in bios16_i386.S

int bios16(struct bios_call_args *args, const char *fmt, ...) {
  int flags = BIOSCODE_FLAG | BIOSDATA_FLAG;
  uint32_t size = 0, lowest = 0xffffffff, highest = 0;
  va_list ap;
  va_start(ap, fmt);
  for (const char *p = fmt; *p != '\0'; p++) {
    switch (*p) {
      case 'C':
      case 'D':
      case 's':
        if (*p == 's') (void)va_arg(ap, int);
        size += 2;
        break;
      case 'U':
        flags |= BIOSUTIL_FLAG;
        size += 2;
        break;
      case 'i':
        (void)va_arg(ap, int);
        size += 4;
        break;
      case 'p': {
        uint32_t ptr = addr32(va_arg(ap, void *));
        flags |= BIOSARGS_FLAG;
        if (ptr < lowest) lowest = ptr;
        if (ptr > highest) highest = ptr;
        size += 4;
        break;
      }
      default:
        va_end(ap);
        return EINVAL;
    }
  }
  va_end(ap);
  if (flags & BIOSARGS_FLAG) {
    if (highest - lowest > 0x10000) return EACCES;
    args->seg.args.base = lowest;
    args->seg.args.limit = 0xffff;
  }
  args->seg.code32.base = trunc_page(addr32(reinterpret_cast<const void *>(&bios16_jmp)));
  args->seg.code32.limit = 0xffff;

  // Virtual page 0 is the callee's stack: the page below the vm86 pages.
  vm_paddr_t stack_pa = vm86pa - PAGE_SIZE;
  auto *pdir = reinterpret_cast<pd_entry_t *>(KERNBASE + IdlePTD);
  pt_entry_t *ptab = nullptr;
  pd_entry_t saved_pde = pdir[0];
  if (rcr3() == IdlePTD) {
    ptab = static_cast<pt_entry_t *>(malloc(PAGE_SIZE, M_TEMP, M_WAITOK | M_ZERO));
    ptab[0] = static_cast<pt_entry_t>(stack_pa) | PG_V | PG_RW;
    pdir[0] = static_cast<pd_entry_t>(pmap_kextract(reinterpret_cast<vm_offset_t>(ptab))) | PG_V | PG_RW;
  } else {
    PTmap[0] = static_cast<pt_entry_t>(stack_pa) | PG_V | PG_RW;
  }
  invltlb();

  uint32_t sp = kStackTop - size;
  va_start(ap, fmt);
  build_stack(reinterpret_cast<uint8_t *>(KERNBASE + stack_pa) + sp, fmt, ap, lowest);
  va_end(ap);

  set_bios_selectors(&args->seg, flags);
  bioscall_vector.offset = args->entry;
  bioscall_vector.sel = kSelCode;
  int r = bios16_call(&args->r, sp);

  if (ptab != nullptr) {
    pdir[0] = saved_pde;
    invltlb();
    free(ptab, M_TEMP);
  } else {
    PTmap[0] = 0;
    invltlb();
  }
  return r;
}

int bios_oem_strings(struct bios_oem *oem, char *buffer, size_t maxlen) {
  if (oem == nullptr || buffer == nullptr || maxlen < 2 || oem->signature[0].anchor == nullptr) return -1;
  uint32_t from = oem->range.from, to = oem->range.to;
  if (from >= to || from < BIOS_START || to > kBiosEnd) return -3;
  int idx = 0;
  for (const struct bios_oem_signature *sig = oem->signature; sig->anchor != nullptr; sig++) {
    int32_t ofs = sig->offset, tot = sig->totlen;
    if (static_cast<int64_t>(to) + ofs > kBiosEnd || static_cast<int64_t>(from) + ofs < BIOS_START) {
      printf("sys/i386/i386/bios: sig '%s' from 0x%0x to 0x%0x offset %d out of BIOS bounds 0x%0x - 0x%0x\n",
             sig->anchor, from, to, ofs, BIOS_START, kBiosEnd);
      return -4;
    }
    if (idx + tot > static_cast<int>(maxlen) - 1) {
      printf("sys/i386/i386/bios: sig '%s' idx %d + tot %d = %d > maxlen-1 %d\n", sig->anchor, idx, tot, idx + tot,
             static_cast<int>(maxlen) - 1);
      return -5;
    }
    size_t alen = strlen(sig->anchor);
    const uint8_t *found = nullptr;
    for (uint32_t p = from; p + alen < to; p++)
      if (memcmp(bios_ptr(p), sig->anchor, alen) == 0) {
        found = bios_ptr(p);
        break;
      }
    if (found == nullptr) continue;
    for (int32_t i = 0; i < tot; i++) {
      char c = static_cast<char>(found[ofs + i]);
      if (c < ' ' || c > '~') c = ' ';
      if (c == ' ' && (idx == 0 || buffer[idx - 1] == ' ')) continue;
      buffer[idx++] = c;
    }
  }
  if (idx > 1 && buffer[idx - 1] == ' ') idx--;
  buffer[idx] = '\0';
  return idx;
}

void vpd_identify(void) {
  vm_offset_t va = bios_sigsearch(0xf0000, reinterpret_cast<const uint8_t *>("VPD"), 3, 16, 2);
  if (va == 0) return;
  bzero(vpd_buffer, sizeof vpd_buffer);  // clean_buffer
  vpd_decode(reinterpret_cast<const uint8_t *>(va) + 0x28);
}

void bios32_init(void *) {
  vm_offset_t sd = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("_32_"), 4, 16, 0);
  if (sd != 0) {
    const auto *d = reinterpret_cast<const uint8_t *>(sd);
    uint32_t entry = rd32(d + 4);
    // The directory's stated length covers its 16 bytes and stays in the
    // area before its checksum is summed.
    if (d[9] == 0 || !bios_area_holds(sd, d[9] * 16u) || sum_bytes(d, d[9] * 16u) != 0 || entry < BIOS_START ||
        entry > kBiosEnd - 1) {
      printf("bios32: Bad BIOS32 Service Directory\n");
    } else {
      bios32_SDCI = entry + KERNBASE;
      if (bootverbose) {
        printf("bios32: Found BIOS32 Service Directory header at %p\n", reinterpret_cast<const void *>(sd));
        printf("bios32: Entry = 0x%x (%x)  Rev = %d  Len = %d\n", entry, static_cast<uint32_t>(bios32_SDCI), d[8],
               d[9]);
      }
    }
  }
  if (!disabled("machdep.bios.pci")) {
    memcpy(PCIbios.ident, "$PCI", 4);
    if (bios32_SDlookup(&PCIbios) == 0 && bootverbose)
      printf("pcibios: PCI BIOS entry at 0x%x+0x%x\n", PCIbios.base, PCIbios.entry);
  }
  if (!disabled("machdep.bios.pnp")) {
    vm_offset_t va = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("$PnP"), 4, 16, 0);
    if (va != 0) {
      const auto *p = reinterpret_cast<const uint8_t *>(va);
      // The fields read below end at 0x1b: a shorter structure, or one
      // that runs out of the area, is as bad as a wrong sum.
      if (p[5] < kPnpFieldsEnd || !bios_area_holds(va, p[5]) || sum_bytes(p, p[5]) != 0) {
        printf("pnpbios: Bad PnP BIOS data checksum\n");
      } else {
        PnPBIOStable = reinterpret_cast<struct PnPBIOS_table *>(va);
        if (bootverbose) {
          printf("pnpbios: Found PnP BIOS data at %p\n", reinterpret_cast<const void *>(va));
          // The protected-mode entry (code base at 0x13, offset at 0x11)
          // and the OEM identifier (0x17), at their places in the
          // firmware's structure.
          printf("pnpbios: Entry = %x:%x  Rev = %d.%d\n", rd32(p + 0x13), rd16(p + 0x11), p[4] >> 4, p[4] & 0xf);
          if ((rd16(p + 6) & 3) == 1) printf("pnpbios: Event flag at %x\n", rd32(p + 9));
          if (rd32(p + 0x17) != 0) printf("pnpbios: OEM ID %x\n", rd32(p + 0x17));
        }
      }
    }
  }
  if (bootverbose) {
    printf("Other BIOS signatures found:\n");
    vm_offset_t rsdp = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("RSD PTR "), 8, 16, 0);
    printf("ACPI: %08x\n", rsdp != 0 ? static_cast<uint32_t>(rsdp - KERNBASE) : 0u);
    vm_offset_t pir = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("$PIR"), 4, 16, 0);
    if (pir != 0) {
      const auto *pt = reinterpret_cast<const uint8_t *>(pir);
      uint16_t size = rd16(pt + 6);
      if (size >= 32 && pir - KERNBASE + size <= kBiosEnd && sum_bytes(pt, size) == 0) print_pir(pt);
    }
  }
}

}  // extern "C"

SYSINIT(bios32, SI_SUB_CPU, SI_ORDER_ANY, bios32_init, nullptr);
