#pragma once
// Memory-range attributes: the processor's memory-type registers seen as a
// table of physical ranges with caching attributes, read and changed
// through the memory devices' control requests.

#include "sys/cdefs.h"
#include "sys/ioccom.h"
#include "sys/malloc.h"
#include "sys/types.h"

// Attributes (the low 24 bits of md_flags).
#define MR_UNCACHEABLE 0x01
#define MR_WRITE_COMBINE 0x02
#define MR_WRITE_THROUGH 0x04
#define MR_WRITE_BACK 0x08
#define MR_WRITE_PROTECT 0x10
#define MR_UNDEFINED 0x20  // a type this interface cannot name
#define MR_ATTR_MASK 0x00ffffff
// State.
#define MR_FIXED_BASE 0x01000000
#define MR_FIXED_LENGTH 0x02000000
#define MR_FIRMWARE 0x04000000
#define MR_ACTIVE 0x08000000
#define MR_BOGUS 0x10000000
#define MR_FIXED_ACTIVE 0x20000000
#define MR_BUSY 0x40000000
#define MR_FORCE static_cast<int32_t>(0x80000000u)  // request: replace an undefined range

#define MR_CAP_FIXED_RANGES 0x1

// One range, as the kernel keeps it and as user programs exchange it.
struct __attribute__((packed, aligned(4))) mem_range_desc {
  uint64_t md_base;
  uint64_t md_length;
  int32_t md_flags;
  char md_owner[8];
};
static_assert(sizeof(struct mem_range_desc) == 28);

// The argument of the control requests.
struct mem_range_op {
  uint32_t mo_desc;    // user address of the descriptors (op_descs)
  int32_t mo_arg[2];   // op_args: count, or the set action
};
static_assert(sizeof(struct mem_range_op) == 12);

#define MEMORY_RANGE_GET _IOWR('m', 50, struct mem_range_op)
#define MEMORY_RANGE_SET _IOW('m', 51, struct mem_range_op)
static_assert(MEMORY_RANGE_GET == 0xc00c6d32u && MEMORY_RANGE_SET == 0x800c6d33u);

#define MEMORY_RANGE_UPDATE 0
#define MEMORY_RANGE_REMOVE 1

struct mem_range_softc;
struct mem_range_ops {
  void (*init)(struct mem_range_softc *sc);
  int (*set)(struct mem_range_softc *sc, struct mem_range_desc *mrd, int *arg);
  void (*initAP)(struct mem_range_softc *sc);
};

struct mem_range_softc {
  struct mem_range_ops *mrs_ops;  // none when the processor has no supported registers
  int32_t mrs_caps;
  int32_t mrs_count;
  struct mem_range_desc *mrs_descs;
};

MALLOC_DECLARE(M_MEMDESC);

__BEGIN_DECLS
extern struct mem_range_softc mem_range_softc;
extern const char mem_owner_bios[];

[[nodiscard]] int mem_range_attr_get(struct mem_range_desc *mrd, int *arg);
[[nodiscard]] int mem_range_attr_set(struct mem_range_desc *mrd, int *arg);
// The descriptor with exactly this base and length, or none.
struct mem_range_desc *mem_range_match(struct mem_range_softc *sc, struct mem_range_desc *mrd);
__END_DECLS
