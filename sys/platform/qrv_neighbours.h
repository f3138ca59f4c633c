#pragma once
// What the platform calls in subsystems that are linked only once they
// are built: each is reached through a weak reference and skipped while
// absent.
// interim: the VPLS mastership reset comes with its subsystem; until it
// links, that step does nothing.

#include "sys/cdefs.h"

#include <cstdint>


__BEGIN_DECLS
// The clean-up of public cloned routes (the PCB route cache).
void rt_cleanup_public_clones(void);
void vpls_mastership_reset(void) __attribute__((weak));
// The aggregate limits of the bundle layer.
extern int ae_max_links;
extern int agg_max_links;
extern uint64_t agg_max_bandwidth;
__END_DECLS
