// The machine part of the per-CPU records.

#include "sys/pcpu.h"

struct pcpu __pcpu;

#if defined(HALVERN_HOSTED)
// The base of the kernel's FS segment: the descriptor tables give it the
// boot CPU's record.
struct pcpu *pcpu_fs_base = &__pcpu;
#endif

extern "C" void cpu_pcpu_init(struct pcpu *pcpu, int, size_t) { pcpu->pc_acpi_id = 0xffffffff; }
