#pragma once
// The floating-point unit: detection, how its errors arrive, and the lazy
// saving of thread state (a thread's registers stay in the unit until
// another thread wants it).

#include "sys/cdefs.h"
#include "sys/types.h"

union savefpu;
struct thread;
typedef struct device *device_t;

#define __INITIAL_NPXCW__ 0x127f

// Formats and ownership reported to the machine-context code.
#define _MC_FPFMT_NODEV 0x10000
#define _MC_FPFMT_387 0x10001
#define _MC_FPFMT_XMM 0x10002
#define _MC_FPOWNED_NONE 0x20000
#define _MC_FPOWNED_FPU 0x20001
#define _MC_FPOWNED_PCB 0x20002

#define NPX_SAVE_SIZE 108  // the FNSAVE image at the start of the save area

__BEGIN_DECLS
extern char npx_exists;
extern int npx_ex16, npx_irq13;
extern int hw_float;
extern u_int npx_intrs_while_probing, npx_traps_while_probing;
extern union savefpu npx_cleanstate;
extern int npx_cleanstate_ready;
// The exception code for an index of unmasked status bits plus the
// stack-fault bit.
extern const uint8_t fpetable[128];

void npxinit(u_short control);
void npxexit(struct thread *td);
int npxformat(void);
int npxtrap(void);
int npxdna(void);
void npxsave(union savefpu *addr);
void npxdrop(void);
int npxgetregs(struct thread *td, union savefpu *addr);
void npxsetregs(struct thread *td, union savefpu *addr);
void fpusave(union savefpu *addr);
void fpurstor(union savefpu *addr);
int npx_probe(device_t dev);
int npx_attach(device_t dev);
void npx_intr(void *dummy);
extern struct kobj_class npx_driver;
__END_DECLS
