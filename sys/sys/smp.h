#pragma once
// The set of processors.

#include "sys/pcpu.h"  // mp_maxid
#include "sys/types.h"

__BEGIN_DECLS
extern cpumask_t all_cpus;  // CPUs present, one bit per id
extern int mp_ncpus;       // CPUs active
__END_DECLS

#define CPU_ABSENT(id) ((all_cpus & (1u << (id))) == 0)
