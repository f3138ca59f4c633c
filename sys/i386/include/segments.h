#pragma once
// i386 segment descriptors in their hardware form.

#include "sys/types.h"

// A code, data or system segment descriptor of the GDT or an LDT.
struct segment_descriptor {
  unsigned sd_lolimit : 16;  // limit bits 0-15
  unsigned sd_lobase : 24;   // base bits 0-23
  unsigned sd_type : 5;      // segment type, with the descriptor-kind bit
  unsigned sd_dpl : 2;       // privilege level
  unsigned sd_p : 1;         // present
  unsigned sd_hilimit : 4;   // limit bits 16-19
  unsigned sd_xx : 2;        // unused
  unsigned sd_def32 : 1;     // 32-bit default operand size
  unsigned sd_gran : 1;      // limit in 4-KiB pages
  unsigned sd_hibase : 8;    // base bits 24-31
} __packed;
static_assert(sizeof(struct segment_descriptor) == 8);

// Soft form of a segment descriptor: what `ssdtosd` packs and `sdtossd`
// unpacks.
struct soft_segment_descriptor {
  uint32_t ssd_base;
  uint32_t ssd_limit;
  unsigned ssd_type : 5;
  unsigned ssd_dpl : 2;
  unsigned ssd_p : 1;
  unsigned ssd_xx : 4;
  unsigned ssd_xx1 : 2;
  unsigned ssd_def32 : 1;
  unsigned ssd_gran : 1;
};

// Selectors: index * 8 + table bit + privilege.
#define SEL_KPL 0
#define SEL_UPL 3
#define SEL_LDT 4
#define ISPL(s) ((s) & 3)
#define ISLDT(s) ((s) & SEL_LDT)
#define IDXSEL(s) (((s) >> 3) & 0x1fff)
#define GSEL(i, rpl) (((i) << 3) | (rpl))
#define LSEL(i, rpl) (((i) << 3) | SEL_LDT | (rpl))

// GDT entries.
#define GNULL_SEL 0
#define GPRIV_SEL 1    // per-CPU data (FS in the kernel)
#define GUFS_SEL 2     // user FS
#define GUGS_SEL 3     // user GS
#define GCODE_SEL 4    // kernel code
#define GDATA_SEL 5    // kernel data
#define GUCODE_SEL 6   // user code
#define GUDATA_SEL 7   // user data
#define GBIOSLOWMEM_SEL 8
#define GPROC0_SEL 9   // process task state
#define GLDT_SEL 10    // default LDT
#define GUSERLDT_SEL 11
#define GPANIC_SEL 12  // double-fault task
#define GZGUARD_SEL 18 // stack-guard word of calls into zlib (zlib_guard.h)
#define NGDT 19

// Entries of the default LDT.
#define LSYS5CALLS_SEL 0
#define LSYS5SIGR_SEL 1
#define L43BSDCALLS_SEL 2
#define LUCODE_SEL 3
#define LSOL26CALLS_SEL 4
#define LUDATA_SEL 5
#define LBSDICALLS_SEL 16
#define NLDT (LBSDICALLS_SEL + 1)

#define KCSEL GSEL(GCODE_SEL, SEL_KPL)   // 0x20
#define KDSEL GSEL(GDATA_SEL, SEL_KPL)   // 0x28
#define KPSEL GSEL(GPRIV_SEL, SEL_KPL)   // 0x08
#define UCSEL GSEL(GUCODE_SEL, SEL_UPL)  // 0x33
#define UDSEL GSEL(GUDATA_SEL, SEL_UPL)  // 0x3b
static_assert(KCSEL == 0x20 && KDSEL == 0x28 && KPSEL == 0x8 && UCSEL == 0x33 && UDSEL == 0x3b);
static_assert(GSEL(GPROC0_SEL, SEL_KPL) == 0x48 && GSEL(GLDT_SEL, SEL_KPL) == 0x50 &&
              GSEL(GPANIC_SEL, SEL_KPL) == 0x60 && GSEL(GUGS_SEL, SEL_UPL) == 0x1b);

// Descriptor types.
#define SDT_SYSLDT 2    // LDT
#define SDT_SYSTGT 5    // task gate
#define SDT_SYS386TSS 9 // available 386 TSS
#define SDT_SYS386BSY 11
#define SDT_SYS386CGT 12 // 386 call gate
#define SDT_SYS386IGT 14 // 386 interrupt gate
#define SDT_SYS386TGT 15 // 386 trap gate
#define SDT_MEMRWA 19   // read/write data, accessed
#define SDT_MEMRW 18
#define SDT_MEMERA 27   // execute/read code, accessed
#define SDT_MEMER 26

// A gate descriptor of the IDT or an LDT.
struct gate_descriptor {
  unsigned gd_looffset : 16;
  unsigned gd_selector : 16;
  unsigned gd_stkcpy : 5;  // argument words copied by a call gate
  unsigned gd_xx : 3;
  unsigned gd_type : 5;
  unsigned gd_dpl : 2;
  unsigned gd_p : 1;
  unsigned gd_hioffset : 16;
} __packed;
static_assert(sizeof(struct gate_descriptor) == 8);

union descriptor {
  struct segment_descriptor sd;
  struct gate_descriptor gd;
};
static_assert(sizeof(union descriptor) == 8);

// Operand of lgdt and lidt.
struct region_descriptor {
  unsigned rd_limit : 16;
  unsigned rd_base : 32;
} __packed;

// An IDT entry point. On the hosted board the processor's part of an entry
// (the frame words it pushes) is done by the board, which calls the gate's
// handler with the frame; one free word always lies below the frame, where
// the interrupt stubs put the source.
struct trapframe;
typedef void inthand_t(struct trapframe *frame);
#define IDTVEC(name) X##name
#define NIDT 256
#define IDT_LIMIT (NIDT * 8 - 1)
#define GDT_LIMIT (NGDT * 8 - 1)

__BEGIN_DECLS
extern struct gate_descriptor *idt;
void setidt(int idx, inthand_t *func, int typ, int dpl, int selec);
__END_DECLS
