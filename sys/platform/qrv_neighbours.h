#pragma once
// What the platform calls in subsystems that are linked only once they
// are built: each is reached through a weak reference and skipped while
// absent.
// interim: the interface-state log, the next-hop and cloned-route clean-up,
// the VPLS mastership reset and the aggregate limits come with their
// subsystems; until they link, these steps do nothing.

#include "sys/cdefs.h"

#include <cstdint>

struct ifs_ident;

__BEGIN_DECLS
void rts_ifstate_log_set(int level) __attribute__((weak));
void rts_ifstate_log_producer(int kind, struct ifs_ident *ident, const char *fmt, ...) __attribute__((weak));
void mnh_handle_in_flight(void) __attribute__((weak));
void rnh_noref_cleanup(void) __attribute__((weak));
void rt_cleanup_public_clones(void) __attribute__((weak));
void vpls_mastership_reset(void) __attribute__((weak));
extern int ae_max_links __attribute__((weak));
extern int agg_max_links __attribute__((weak));
extern uint64_t agg_max_bandwidth __attribute__((weak));
__END_DECLS
