// Allocation of bios.
// interim: a plain allocation of zeroed bios that never waits; the storage
// layer's bio zone replaces it.

#include "geom/geom_bio_interim.h"
#include "sys/malloc.h"

MALLOC_DEFINE(M_GEOMBIO, "bio", "interim bios");

extern "C" struct bio *g_new_bio(void) {
  return static_cast<struct bio *>(malloc(sizeof(struct bio), M_GEOMBIO, M_NOWAIT | M_ZERO));
}

extern "C" void g_destroy_bio(struct bio *bp) { free(bp, M_GEOMBIO); }
