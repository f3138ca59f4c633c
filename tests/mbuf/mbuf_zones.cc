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


int64_t mbuf_zone_net(uma_zone_t zone) {
  int cachefree;
  uint64_t allocs, frees;
  uma_zone_sumstat(zone, &cachefree, &allocs, &frees);
  return static_cast<int64_t>(allocs - frees);
}
