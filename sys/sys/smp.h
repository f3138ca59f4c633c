#pragma once
// The set of processors.

#include "sys/types.h"

__BEGIN_DECLS
extern int mp_maxid;          // highest CPU id
extern cpumask_t all_cpus;    // CPUs present, one bit per id
__END_DECLS

#define CPU_ABSENT(id) ((all_cpus & (1u << (id))) == 0)
