// Memory-range attributes over the two write-combining/uncacheable range
// words of the K6-family processors (one 64-bit register).

#include "dev/mem/memrange.h"
#include "dev/mem/mtrr_cpu.h"

#include "machine/md_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"

namespace {

// Exposes the two attribute ranges packed into one 64-bit model-specific register through the
// kernel's memory-range operations table. The driver hook at the end installs that table only on
// matching processors. The init operation then decodes the register into software descriptors, and
// the set operation edits one descriptor and rewrites the matching 32-bit half. Descriptor d
// describes half d, and a descriptor of zero length is a free slot.
constexpr uint32_t UWCCR = 0xc0000085;
constexpr int kRanges = 2;
constexpr uint64_t kUnit = 0x20000;  // 128 KiB
constexpr uint32_t kBaseMask = 0xfffe0000;
constexpr uint32_t kWriteCombine = 0x2, kUncacheable = 0x1;

// Counts bits from one, with 0 meaning that no bit is set, so callers that want a shift subtract
// one.
int lowest_bit(uint64_t v) { return v == 0 ? 0 : __builtin_ctzll(v) + 1; }

uint32_t range_word(int d, uint64_t reg) { return static_cast<uint32_t>(reg >> (32 * d)); }

// A word's mask has bits n..14 set for a range of 128 KiB << n.
uint64_t word_length(uint32_t word) {
  // A 256 KiB range has mask 0x7ffe, whose lowest set bit is number 2, giving kUnit << 1. An empty
  // mask yields length 0, which marks the slot as free.
  int n = lowest_bit((word >> 2) & 0x7fff);
  return n == 0 ? 0 : kUnit << (n - 1);
}

void k6_mrinit(struct mem_range_softc *sc) {
  sc->mrs_caps = 0;
  sc->mrs_count = kRanges;
  sc->mrs_descs = static_cast<struct mem_range_desc *>(
      malloc(kRanges * sizeof(struct mem_range_desc), M_MEMDESC, M_NOWAIT | M_ZERO));
  if (sc->mrs_descs == nullptr) panic("k6_mrinit: malloc returns NULL");
  uint64_t reg = rdmsr(UWCCR);
  for (int d = 0; d < kRanges; d++) {
    uint32_t word = range_word(d, reg);
    struct mem_range_desc *mrd = &sc->mrs_descs[d];
    mrd->md_base = word & kBaseMask;
    mrd->md_length = word_length(word);
    mrd->md_flags = ((word & kWriteCombine) ? MR_WRITE_COMBINE : 0) | ((word & kUncacheable) ? MR_UNCACHEABLE : 0);
  }
  printf("K6-family MTRR support enabled (%d registers)\n", kRanges);
}

int k6_mrset(struct mem_range_softc *sc, struct mem_range_desc *desc, int *arg) {
  uint32_t word = 0;
  int d;
  switch (*arg) {
    case MEMORY_RANGE_UPDATE: {
      if ((desc->md_base & (kUnit - 1)) != 0 || desc->md_length < kUnit || !powerof2(desc->md_length))
        return EINVAL;
      if (desc->md_flags & ~(MR_UNCACHEABLE | MR_WRITE_COMBINE | MR_FORCE)) return EOPNOTSUPP;
      // For 256 KiB the shifted length is 2, pos is 1 and the mask becomes 0x7ffe, which
      // word_length turns back into 256 KiB.
      int pos = lowest_bit(desc->md_length >> 17) - 1;
      uint32_t mask = 0x7fffu & ~((1u << pos) - 1);
      word = static_cast<uint32_t>(desc->md_base) | (mask << 2) |
             ((desc->md_flags & MR_WRITE_COMBINE) ? kWriteCombine : 0) |
             ((desc->md_flags & MR_UNCACHEABLE) ? kUncacheable : 0);
      for (d = 0; d < sc->mrs_count; d++) {
        struct mem_range_desc *cur = &sc->mrs_descs[d];
        if (cur->md_length == 0) break;
        if (cur->md_base == desc->md_base && cur->md_length == desc->md_length) return EEXIST;
      }
      if (d == sc->mrs_count) return ENOSPC;
      sc->mrs_descs[d] = *desc;
      break;
    }
    case MEMORY_RANGE_REMOVE: {
      struct mem_range_desc *cur = mem_range_match(sc, desc);
      if (cur == nullptr) return ENOENT;
      d = static_cast<int>(cur - sc->mrs_descs);
      // word is still 0 on this path, so the register half is cleared below while the zeroed
      // length frees the slot.
      bzero(cur, sizeof *cur);
      break;
    }
    default:
      return EOPNOTSUPP;
  }
  mtrr_cpu::intr_off g;
  mtrr_cpu::wbinvd();
  // The read-modify-write keeps the other range's half intact. Caches are flushed before and
  // after, so that no line cached under the old attributes outlives the change.
  uint64_t reg = rdmsr(UWCCR);
  reg &= ~(0xffffffffull << (32 * d));
  reg |= static_cast<uint64_t>(word) << (32 * d);
  wrmsr(UWCCR, reg);
  mtrr_cpu::wbinvd();
  return 0;
}

struct mem_range_ops k6_mrops = {k6_mrinit, k6_mrset, nullptr};

}  // namespace

extern "C" void k6_mem_drvinit(void *) {
  if (strcmp(cpu_vendor, "AuthenticAMD") != 0) return;
  u_int family = (cpu_id >> 8) & 0xf, model = (cpu_id >> 4) & 0xf, stepping = cpu_id & 0xf;
  if (family != 5) return;
  if (model > 8 || (model == 8 && stepping > 7)) mem_range_softc.mrs_ops = &k6_mrops;
}
SYSINIT(k6memdev, SI_SUB_DRIVERS, SI_ORDER_FIRST, k6_mem_drvinit, nullptr);
