// Machine start-up: `init386` makes process 0 and the boot CPU usable
// before the start-up driver runs.

#include "sys/param.h"
#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/bootparam.h"
#include "sys/kenv.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/preload.h"
#include "sys/proc.h"

#include "machine/bootinfo.h"
#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/memsize.h"
#include "machine/pmap.h"
#include "vm/pmap.h"
#include "machine/pte.h"
#include "machine/segments.h"

union descriptor gdt[NGDT];
union descriptor ldt[NLDT];
struct gate_descriptor idt0[256];
int _default_ldt;
int _ucodesel, _udatasel;


// interim: runs only the steps whose parts exist, in their order: module
// metadata, environment, boot parameters, the per-CPU record, the console,
// the parameters that depend on memory and the message buffer. Process 0,
// descriptor tables, locks, interrupt controllers, memory sizing and the
// physical map come with the machine layer.
extern "C" void init386(vm_paddr_t first) {
  bool metadata_missing = bootinfo.bi_modulep == 0;
  if (!metadata_missing) {
    preload_metadata = reinterpret_cast<caddr_t>(static_cast<uintptr_t>(bootinfo.bi_modulep) + KERNBASE);
    preload_bootstrap_relocate(KERNBASE);
  }
  if (bootinfo.bi_envp != 0) {
    kern_envp = reinterpret_cast<char *>(static_cast<uintptr_t>(bootinfo.bi_envp) + KERNBASE);
  }
  init_param1();
  pcpu_init(&__pcpu, 0, sizeof(__pcpu));
  cninit();
  if (metadata_missing) printf("WARNING: loader(8) metadata is missing!\n");

  // Memory sizing bootstraps the physical map; the message buffer lies at
  // the top of usable memory.
  getmemsize(first);
  init_param2(physmem);
  for (vm_offset_t off = 0; off < MSGBUF_BYTES; off += PAGE_SIZE)
    pmap_kenter(reinterpret_cast<vm_offset_t>(msgbuf_window) + off, avail_end + off);
  msgbufinit(msgbuf_window, MSGBUF_BYTES);
}

// Spin-lock sections: the outermost entry saves the flags and turns
// interrupts off, the outermost exit puts the flags back.
extern "C" void spinlock_enter(void) {
  struct thread *td = curthread;
  if (td->td_md.md_spinlock_count == 0) {
    td->td_md.md_saved_flags = read_eflags();
    disable_intr();
  }
  td->td_md.md_spinlock_count++;
  critical_enter();
}

extern "C" void spinlock_exit(void) {
  struct thread *td = curthread;
  critical_exit();
  if (--td->td_md.md_spinlock_count == 0) write_eflags(td->td_md.md_saved_flags);
}

// Unpacks a hardware segment descriptor.
extern "C" void sdtossd(const struct segment_descriptor *sd, struct soft_segment_descriptor *ssd) {
  ssd->ssd_base = sd->sd_lobase | (static_cast<uint32_t>(sd->sd_hibase) << 24);
  ssd->ssd_limit = sd->sd_lolimit | (static_cast<uint32_t>(sd->sd_hilimit) << 16);
  ssd->ssd_type = sd->sd_type;
  ssd->ssd_dpl = sd->sd_dpl;
  ssd->ssd_p = sd->sd_p;
  ssd->ssd_def32 = sd->sd_def32;
  ssd->ssd_gran = sd->sd_gran;
}
