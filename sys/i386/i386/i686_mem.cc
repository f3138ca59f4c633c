// Memory-range attributes over the P6-family memory type range registers:
// 88 fixed ranges below 1 MiB (when the processor has and enables them)
// and the variable base/mask pairs above.

#include "dev/mem/memrange.h"
#include "dev/mem/mtrr_cpu.h"

#include "machine/cpuregs.h"
#include "machine/md_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// Keeps a software table of memory ranges in step with the processor's MTRR registers. The driver
// hook installs the operations table on supported processors; its init routine sizes and fills the
// descriptor array that the other operations work on. A change edits descriptors first, then
// writes the whole array to the registers and reads it back, so the table ends up showing what the
// hardware holds. Fixed-range descriptors, when present, fill the front of the array and variable
// ones follow; loops that step through registers and descriptors together rely on that order.
constexpr uint32_t MSR_MTRRcap = 0x0fe;
constexpr uint32_t MSR_MTRRdefType = 0x2ff;
constexpr uint32_t MSR_MTRR64kBase = 0x250;
constexpr uint32_t MSR_MTRR16kBase = 0x258;
constexpr uint32_t MSR_MTRR4kBase = 0x268;
constexpr uint32_t MSR_MTRRVarBase = 0x200;

constexpr uint64_t MTRR_CAP_VCNT = 0xff;
constexpr uint64_t MTRR_CAP_FIXED = 0x100;
constexpr uint64_t MTRR_DEF_ENABLE = 0x800;
constexpr uint64_t MTRR_DEF_FIXED_ENABLE = 0x400;
constexpr uint64_t MTRR_MASK_VALID = 0x800;
constexpr uint64_t MTRR_ADDR_BITS = 0x0000000ffffff000ull;  // bits 12-35
constexpr uint64_t MTRR_36BIT = 0x0000000fffffffffull;

constexpr uint32_t CPUID_MTRR = 0x1000;

// Fixed ranges: 8 of 64 KiB from 0, 16 of 16 KiB from 0x80000, 64 of 4 KiB
// from 0xc0000.
constexpr int MTRR_N64K = 8, MTRR_N16K = 16, MTRR_N4K = 64;
constexpr int kFixedDescs = MTRR_N64K + MTRR_N16K + MTRR_N4K;
// Each register holds eight one-byte types, so 11 * 8 = 88 has to equal kFixedDescs: fetch and
// store advance eight descriptors per register.
constexpr int kFixedMsrs = 1 + 2 + 8;
// Ascending address order, matching the descriptors laid out by i686_mrinit; reordering one alone
// would attach types to the wrong addresses.
constexpr uint32_t kFixedMsr[kFixedMsrs] = {
    MSR_MTRR64kBase, MSR_MTRR16kBase, MSR_MTRR16kBase + 1, MSR_MTRR4kBase,     MSR_MTRR4kBase + 1,
    MSR_MTRR4kBase + 2, MSR_MTRR4kBase + 3, MSR_MTRR4kBase + 4, MSR_MTRR4kBase + 5, MSR_MTRR4kBase + 6,
    MSR_MTRR4kBase + 7};

// The attribute of each MTRR type code (2 and 3 are reserved).
constexpr int i686_mtrrtomrt[] = {MR_UNCACHEABLE,   MR_WRITE_COMBINE, MR_UNDEFINED, MR_UNDEFINED,
                                  MR_WRITE_THROUGH, MR_WRITE_PROTECT, MR_WRITE_BACK};
constexpr int kTypes = sizeof i686_mtrrtomrt / sizeof i686_mtrrtomrt[0];

int mtrrs_disabled;
TUNABLE_INT("machdep.disable_mtrrs", &mtrrs_disabled);

// Read by i686_mrinit; i686_mrAPinit later writes mtrrdef to another processor, so init has to run
// first.
uint64_t mtrrcap, mtrrdef;

int i686_mtrr2mrt(int val) { return val < 0 || val >= kTypes ? MR_UNDEFINED : i686_mtrrtomrt[val]; }

// The MTRR type of an attribute, or -1 when it has none.
int i686_mtrrtype(int flags) {
  flags &= MR_ATTR_MASK;
  for (int i = 0; i < kTypes; i++) {
    // Without this skip MR_UNDEFINED would match the reserved code 2; instead it yields -1, which
    // i686_mrset rejects.
    if (i686_mtrrtomrt[i] == MR_UNDEFINED) continue;
    if (flags == i686_mtrrtomrt[i]) return i;
  }
  return -1;
}

// An attribute without a type code keeps the byte already in the register, so storing the table
// does not disturb a type it could not express.
int i686_mrt2mtrr(int flags, int oldval) {
  int val = i686_mtrrtype(flags);
  return val == -1 ? (oldval & 0xff) : val;
}

// Tells whether two overlapping ranges exclude each other. Equal attributes may overlap, and so
// may uncacheable with write-back, where the processor lets uncacheable win; write-combine over
// write-back, for one, is refused.
bool i686_mtrrconflict(int flag1, int flag2) {
  flag1 &= MR_ATTR_MASK;
  flag2 &= MR_ATTR_MASK;
  if (flag1 == flag2) return false;
  if ((flag1 == MR_UNCACHEABLE && flag2 == MR_WRITE_BACK) || (flag1 == MR_WRITE_BACK && flag2 == MR_UNCACHEABLE))
    return false;
  return true;
}

bool has_fixed(struct mem_range_softc *sc) { return (sc->mrs_caps & MR_CAP_FIXED_RANGES) != 0; }

void set_owner(struct mem_range_desc *mrd, const char *owner) {
  strlcpy(mrd->md_owner, owner, sizeof mrd->md_owner);
}

// Replaces the attribute and active state from the registers but keeps other flags such as MR_BUSY
// and MR_FIRMWARE. An owner is filled in only where the name is empty, so names stored by
// i686_mrset survive the re-read.
void i686_mrfetch(struct mem_range_softc *sc) {
  struct mem_range_desc *mrd = sc->mrs_descs;
  if (has_fixed(sc)) {
    for (uint32_t msr : kFixedMsr) {
      uint64_t v = rdmsr(msr);
      // The lowest byte covers the lowest addresses: 0x0606060606060600 makes the first descriptor
      // uncacheable and the next seven write-back.
      for (int j = 0; j < 8; j++, mrd++, v >>= 8) {
        mrd->md_flags = (mrd->md_flags & ~MR_ATTR_MASK) | i686_mtrr2mrt(static_cast<int>(v & 0xff)) | MR_ACTIVE;
        if (mrd->md_owner[0] == 0) set_owner(mrd, mem_owner_bios);
      }
    }
  }
  struct mem_range_desc *end = sc->mrs_descs + sc->mrs_count;
  for (uint32_t msr = MSR_MTRRVarBase; mrd < end; msr += 2, mrd++) {
    uint64_t base = rdmsr(msr);
    mrd->md_flags = (mrd->md_flags & ~MR_ATTR_MASK) | i686_mtrr2mrt(static_cast<int>(base & 0xff));
    mrd->md_base = base & MTRR_ADDR_BITS;
    uint64_t mask = rdmsr(msr + 1);
    if (mask & MTRR_MASK_VALID)
      mrd->md_flags |= MR_ACTIVE;
    else
      mrd->md_flags &= ~MR_ACTIVE;
    // Inverting the mask gives the length: address bits 0xff0000000 invert to 0x00fffffff within
    // 36 bits, and adding 1 gives 0x10000000, 256 MiB.
    mrd->md_length = ((~(mask & MTRR_ADDR_BITS)) & MTRR_36BIT) + 1;
    mrd->md_flags &= ~MR_BOGUS;
    if ((mrd->md_base & PAGE_MASK) != 0 || mrd->md_length < PAGE_SIZE || !powerof2(mrd->md_length) ||
        (mrd->md_base & (mrd->md_length - 1)) != 0)
      mrd->md_flags |= MR_BOGUS;
    if ((mrd->md_flags & MR_ACTIVE) && mrd->md_owner[0] == 0) set_owner(mrd, mem_owner_bios);
  }
}

// Rewrites the calling processor's registers from the table. Caching and the MTRRs are off
// meanwhile, so no access runs under a half-written set; the last steps undo the first ones in
// reverse.
void i686_mrstoreone(struct mem_range_softc *sc) {
  uint32_t cr4save = rcr4();
  // Changing CR4_PGE flushes the whole TLB, global entries included, so translations do not keep
  // old memory types.
  if (cr4save & CR4_PGE) load_cr4(cr4save & ~CR4_PGE);
  // CD set with NW clear stops new cache fills. It has to precede the flush, or the cache could
  // refill behind it.
  load_cr0((rcr0() & ~CR0_NW) | CR0_CD);
  mtrr_cpu::wbinvd();
  wrmsr(MSR_MTRRdefType, rdmsr(MSR_MTRRdefType) & ~MTRR_DEF_ENABLE);

  struct mem_range_desc *mrd = sc->mrs_descs;
  if (has_fixed(sc)) {
    for (uint32_t msr : kFixedMsr) {
      uint64_t omsr = rdmsr(msr), msrv = 0;
      // Packs from the top byte down, the mirror of i686_mrfetch: mrd[7] goes in first and ends in
      // bits 56-63, mrd[0] in bits 0-7.
      for (int j = 7; j >= 0; j--) {
        msrv <<= 8;
        msrv |= static_cast<uint64_t>(i686_mrt2mtrr(mrd[j].md_flags, static_cast<int>((omsr >> (j * 8)) & 0xff)));
      }
      wrmsr(msr, msrv);
      mrd += 8;
    }
  }
  struct mem_range_desc *end = sc->mrs_descs + sc->mrs_count;
  for (uint32_t msr = MSR_MTRRVarBase; mrd < end; msr += 2, mrd++) {
    // An inactive descriptor writes zeros to both registers, which clears the valid bit and frees
    // the pair.
    uint64_t base = 0, mask = 0;
    if (mrd->md_flags & MR_ACTIVE) {
      uint64_t old = rdmsr(msr);
      base = (mrd->md_base & MTRR_ADDR_BITS) |
             static_cast<uint64_t>(i686_mrt2mtrr(mrd->md_flags, static_cast<int>(old & 0xff)));
      // For 128 MiB at 0xd0000000 as write-combine, base is 0xd0000001 and mask 0xff8000800. The
      // arithmetic holds only for a power-of-two length.
      mask = ((~(mrd->md_length - 1)) & MTRR_ADDR_BITS) | MTRR_MASK_VALID;
    }
    wrmsr(msr, base);
    wrmsr(msr + 1, mask);
  }

  mtrr_cpu::wbinvd();
  wrmsr(MSR_MTRRdefType, rdmsr(MSR_MTRRdefType) | MTRR_DEF_ENABLE);
  load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
  load_cr4(cr4save);
}

void i686_mrstore(struct mem_range_softc *sc) {
  mtrr_cpu::intr_off g;
  i686_mrstoreone(sc);
}

// The fixed descriptor covering addr, or none.
struct mem_range_desc *i686_mtrrfixsearch(struct mem_range_softc *sc, uint64_t addr) {
  // Reads the first 88 entries unconditionally, so fixed descriptors must exist; i686_mrset tests
  // has_fixed before taking this path.
  for (int i = 0; i < kFixedDescs; i++) {
    struct mem_range_desc *mrd = &sc->mrs_descs[i];
    if (addr >= mrd->md_base && addr < mrd->md_base + mrd->md_length) return mrd;
  }
  return nullptr;
}

// Retypes the run of fixed descriptors from the one holding the first byte to the one holding the
// last: 0xa0000 with length 0x20000 selects entries 16 to 23.
int i686_mrsetlow(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *) {
  struct mem_range_desc *first = i686_mtrrfixsearch(sc, mrd->md_base);
  struct mem_range_desc *last = i686_mtrrfixsearch(sc, mrd->md_base + mrd->md_length - 1);
  if (first == nullptr || last == nullptr) return EINVAL;
  // The whole run is checked before any entry changes, so a refusal leaves the table as it was.
  // MR_FORCE skips the check.
  if ((mrd->md_flags & MR_FORCE) == 0)
    for (struct mem_range_desc *d = first; d <= last; d++)
      if ((d->md_flags & MR_ATTR_MASK) == MR_UNDEFINED) return EACCES;
  for (struct mem_range_desc *d = first; d <= last; d++) {
    d->md_flags = (d->md_flags & ~(MR_ATTR_MASK | MR_FIRMWARE)) | (mrd->md_flags & MR_ATTR_MASK);
    bcopy(mrd->md_owner, d->md_owner, sizeof d->md_owner);
  }
  return 0;
}

// Reuses an active pair with the same base and length, otherwise the first inactive one; an exact
// match replaces a free slot noted earlier. Nothing is written until the checks have passed.
int i686_mrsetvariable(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *) {
  struct mem_range_desc *curr = sc->mrs_descs + (has_fixed(sc) ? kFixedDescs : 0);
  struct mem_range_desc *end = sc->mrs_descs + sc->mrs_count;
  struct mem_range_desc *slot = nullptr;
  for (; curr < end; curr++) {
    if (curr->md_flags & MR_ACTIVE) {
      if (curr->md_base == mrd->md_base && curr->md_length == mrd->md_length) {
        if (curr->md_flags & MR_BUSY) return EBUSY;
        if ((curr->md_flags & MR_ATTR_MASK) == MR_UNDEFINED && (mrd->md_flags & MR_FORCE) == 0) return EACCES;
        slot = curr;
        break;
      }
      bool overlap = curr->md_base < mrd->md_base + mrd->md_length && mrd->md_base < curr->md_base + curr->md_length;
      if (overlap && i686_mtrrconflict(curr->md_flags, mrd->md_flags)) return EINVAL;
    } else if (slot == nullptr) {
      slot = curr;
    }
  }
  if (slot == nullptr) return ENOSPC;
  slot->md_base = mrd->md_base;
  slot->md_length = mrd->md_length;
  slot->md_flags = MR_ACTIVE | (mrd->md_flags & MR_ATTR_MASK);
  bcopy(mrd->md_owner, slot->md_owner, sizeof slot->md_owner);
  return 0;
}

int i686_mrset(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *arg) {
  int error;
  switch (*arg) {
    case MEMORY_RANGE_UPDATE:
      // A variable pair can describe only a power-of-two length on a base that is a multiple of
      // it: 2 MiB at 0x100000 fails.
      if ((mrd->md_base & PAGE_MASK) != 0 || mrd->md_length < PAGE_SIZE || !powerof2(mrd->md_length) ||
          (mrd->md_base & (mrd->md_length - 1)) != 0 || i686_mtrrtype(mrd->md_flags) == -1)
        return EINVAL;
      if (has_fixed(sc) && mrd->md_base + mrd->md_length <= 0x100000)
        error = i686_mrsetlow(sc, mrd, arg);
      else
        error = i686_mrsetvariable(sc, mrd, arg);
      if (error != 0) return error;
      break;
    case MEMORY_RANGE_REMOVE: {
      struct mem_range_desc *targ = mem_range_match(sc, mrd);
      if (targ == nullptr) return ENOENT;
      // Fixed ranges can be retyped but not removed, since their registers have no valid bit per
      // range.
      if (targ->md_flags & MR_FIXED_ACTIVE) return EPERM;
      if (targ->md_flags & MR_BUSY) return EBUSY;
      targ->md_flags &= ~MR_ACTIVE;
      targ->md_owner[0] = 0;
      break;
    }
    default:
      return EOPNOTSUPP;
  }
  i686_mrstore(sc);
  i686_mrfetch(sc);
  return 0;
}

void i686_mrinit(struct mem_range_softc *sc) {
  mtrrcap = rdmsr(MSR_MTRRcap);
  mtrrdef = rdmsr(MSR_MTRRdefType);
  if ((mtrrdef & MTRR_DEF_ENABLE) == 0) {
    if (bootverbose) printf("CPU supports MTRRs but not enabled\n");
    return;
  }
  int nmdesc = static_cast<int>(mtrrcap & MTRR_CAP_VCNT);
  if (bootverbose) printf("Pentium Pro MTRR support enabled\n");
  if ((mtrrcap & MTRR_CAP_FIXED) && (mtrrdef & MTRR_DEF_FIXED_ENABLE)) {
    nmdesc += kFixedDescs;
    sc->mrs_caps |= MR_CAP_FIXED_RANGES;
  }
  // M_ZERO matters because i686_mrfetch merges into existing flags and tests the owner's first
  // byte. Eight variable pairs plus the fixed ranges make 96 entries.
  sc->mrs_descs = static_cast<struct mem_range_desc *>(
      malloc(static_cast<size_t>(nmdesc) * sizeof(struct mem_range_desc), M_MEMDESC, M_WAITOK | M_ZERO));
  sc->mrs_count = nmdesc;
  if (has_fixed(sc)) {
    struct mem_range_desc *mrd = sc->mrs_descs;
    const struct {
      int count;
      uint64_t base, size;
    } blocks[] = {{MTRR_N64K, 0, 0x10000}, {MTRR_N16K, 0x80000, 0x4000}, {MTRR_N4K, 0xc0000, 0x1000}};
    for (auto &b : blocks) {
      for (int i = 0; i < b.count; i++, mrd++) {
        mrd->md_base = b.base + static_cast<uint64_t>(i) * b.size;
        mrd->md_length = b.size;
        mrd->md_flags = MR_FIXED_BASE | MR_FIXED_LENGTH | MR_FIXED_ACTIVE;
      }
    }
  }
  i686_mrfetch(sc);
  // Marks what was already active at init; i686_mrset drops the mark from ranges it retypes.
  for (int i = 0; i < sc->mrs_count; i++)
    if (sc->mrs_descs[i].md_flags & MR_ACTIVE) sc->mrs_descs[i].md_flags |= MR_FIRMWARE;
}

// Loads the shared table into the calling processor, then the saved default type and enable bits,
// so its memory types match those of the processor that ran init.
void i686_mrAPinit(struct mem_range_softc *sc) {
  i686_mrstoreone(sc);
  wrmsr(MSR_MTRRdefType, mtrrdef);
}

struct mem_range_ops i686_mrops = {i686_mrinit, i686_mrset, i686_mrAPinit};

}  // namespace

extern "C" void i686_mem_drvinit(void *) {
  if (mtrrs_disabled) return;
  if ((cpu_feature & CPUID_MTRR) == 0) return;
  u_int family = (cpu_id >> 8) & 0xf;
  if (family != 6 && family != 15) return;
  if (strcmp(cpu_vendor, "GenuineIntel") == 0 || strcmp(cpu_vendor, "AuthenticAMD") == 0)
    mem_range_softc.mrs_ops = &i686_mrops;
}
SYSINIT(i686memdev, SI_SUB_DRIVERS, SI_ORDER_FIRST, i686_mem_drvinit, nullptr);
