#pragma once
// Starts the zone allocator and the mbuf zones once per test binary, as the
// start-up records would (mbuf_zones_env.cc does it before the first case of a test binary).

#include <cstdint>

#include "vm/uma.h"

void mbuf_zones_start();
// Items of a zone in use: allocations less frees, whatever the caches hold.
int64_t uma_zone_in_use(uma_zone_t z);
// Packet buffers in use: mbufs and packets (an mbuf with its cluster). The
// cluster zone's own count is left out: the packet zone keeps a cluster on
// every packet it caches, so that count moves with the cache, not with what
// a caller kept.
int64_t mbuf_buffers_in_use();

// Zone allocations fail on demand (mbuf_zone_faults.cc, in a binary linked
// with -Wl,--wrap=uma_zalloc_arg): from now on the nth no-wait allocation, of
// `zone` only when one is given, fails; 0 lets all succeed.
void mbuf_zones_fail_nth(int n, uma_zone_t zone = nullptr);
// No-wait allocations counted since the last mbuf_zones_fail_nth.
int mbuf_zones_nowait_seen();
// Allocations failed on demand since the program started.
int mbuf_zones_failed();

