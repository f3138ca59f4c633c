#pragma once
// What the platform calls in subsystems that are linked only once they
// are built: each is reached through a weak reference and skipped while
// absent.
// interim: the VPLS mastership reset and the aggregate limits come with
// their subsystems; until they link, these steps do nothing.

#include "sys/cdefs.h"

#include <cstdint>


__BEGIN_DECLS
// The clean-up of public cloned routes (the PCB route cache).
void rt_cleanup_public_clones(void);
void vpls_mastership_reset(void) __attribute__((weak));
extern int ae_max_links __attribute__((weak));
extern int agg_max_links __attribute__((weak));
extern uint64_t agg_max_bandwidth __attribute__((weak));
__END_DECLS
