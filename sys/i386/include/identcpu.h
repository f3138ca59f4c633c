#pragma once
// CPU identification after the entry's first guess: model names, the CPU
// banner and per-model set-up.

#include "sys/cdefs.h"
#include "sys/types.h"

#define CPUCLASS_286 0
#define CPUCLASS_386 1
#define CPUCLASS_486 2
#define CPUCLASS_586 3
#define CPUCLASS_686 4

// Cyrix configuration registers (index to port 0x22, data at 0x23).
#define CCR0 0xc0
#define CCR1 0xc1
#define CCR2 0xc2
#define CCR3 0xc3
#define CCR4 0xe8
#define CCR5 0xe9
#define PCR0 0x20
#define DIR0 0xfe
#define DIR1 0xff

__BEGIN_DECLS
extern int cpu_class;
extern char cpu_model[128];
extern char cpu_brand[48];
extern u_int cpu_exthigh;
extern u_int amd_feature, amd_feature2;
extern u_int cpu_procinfo2;
extern u_int cyrix_did;
extern int hw_clockrate;
extern int tsc_is_broken;
extern int trap_by_rdmsr;

void finishidentcpu(void);
void initializecpu(void);
void printcpuinfo(void);
void panicifcpuunsupported(void);
int identblue(void);
void identifycyrix(void);
u_char read_cyrix_reg(u_char reg);
void write_cyrix_reg(u_char reg, u_char data);
void db_show_cyrixreg(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
