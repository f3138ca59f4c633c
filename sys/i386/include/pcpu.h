#pragma once
// The machine part of the per-CPU record, and access to the current CPU's
// record. On i386 the kernel's FS segment has the record as its base and
// every field is read at its offset through FS; on the hosted board
// `pcpu_fs_base` stands for that segment base.

#include "machine/segments.h"
#include "machine/tss.h"

struct pmap;

#define PCPU_MD_FIELDS                                                      \
  struct pcpu *pc_prvspace;                /* this record's own address */  \
  struct pmap *pc_curpmap;                 /* current physical map */       \
  struct i386tss pc_common_tss;            /* the CPU's task state */       \
  struct segment_descriptor pc_common_tssd; /* copy of its GDT entry */     \
  struct segment_descriptor *pc_tss_gdt;   /* its GDT task-state entry */   \
  struct segment_descriptor *pc_fsgs_gdt;  /* the GDT user FS/GS entry */   \
  int32_t pc_currentldt;                   /* current LDT selector */       \
  uint32_t pc_acpi_id;                     /* processor identifier */       \
  uint32_t pc_apic_id                      /* local APIC identifier */

struct pcpu;

__BEGIN_DECLS
extern struct pcpu __pcpu;  // the boot CPU's record
#if defined(HALVERN_HOSTED)
extern struct pcpu *pcpu_fs_base;
#endif
void cpu_pcpu_init(struct pcpu *pcpu, int cpuid, size_t size);
void db_show_mdpcpu(struct pcpu *pcpu);
__END_DECLS

#if defined(HALVERN_HOSTED)
static inline struct pcpu *__curpcpu(void) { return pcpu_fs_base; }
#else
// The record's self pointer, read through FS.
#define __curpcpu()                                                          \
  ({                                                                         \
    struct pcpu *__pc;                                                       \
    __asm__ volatile("movl %%fs:%c1,%0"                                      \
                     : "=r"(__pc)                                            \
                     : "i"(__builtin_offsetof(struct pcpu, pc_prvspace)));   \
    __pc;                                                                    \
  })
#endif

#define PCPU_GET(member) (__curpcpu()->pc_##member)
#define PCPU_PTR(member) (&__curpcpu()->pc_##member)
#define PCPU_SET(member, value) (__curpcpu()->pc_##member = (value))
