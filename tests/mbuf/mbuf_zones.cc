/*
 * Starts the zone allocator and then, once the Giant mutex and the event handler lists exist, the
 * mbuf zones, at most once per process; also counts items in use from the allocator's own
 * statistics.
 */
#include "mbuf_zones.h"

#include "sys/eventhandler.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

void mbuf_zones_start() {
  static bool started;
  if (started) return;
  started = true;
  uma_kmem_bootstrap();
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  mbuf_init(nullptr);
}


int64_t uma_zone_in_use(uma_zone_t z) {
  int cachefree;
  uint64_t allocs, frees;
  uma_zone_sumstat(z, &cachefree, &allocs, &frees);
  return static_cast<int64_t>(allocs - frees);
}

int64_t mbuf_buffers_in_use() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_pack); }
