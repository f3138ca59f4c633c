// Per-process machine extensions: a process's own LDT.

#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/segments.h"
#include "machine/sysarch.h"

// Installs the process's LDT in the GDT's user-LDT slot and loads it.
extern "C" void set_user_ldt(struct mdproc *mdp) {
  gdt[GUSERLDT_SEL].sd = mdp->md_ldt->ldt_sd.sd;
  lldt(GSEL(GUSERLDT_SEL, SEL_KPL));
  PCPU_SET(currentldt, GSEL(GUSERLDT_SEL, SEL_KPL));
}
