// The memory-range attribute table as the memory devices' control requests
// see it: the one table and the driver that keeps it in step with the
// processor's registers.

#include "dev/mem/memrange.h"

#include "sys/errno.h"
#include "sys/libkern.h"

struct mem_range_softc mem_range_softc;
const char mem_owner_bios[] = "BIOS";

extern "C" int mem_range_attr_get(struct mem_range_desc *mrd, int *arg) {
  if (mem_range_softc.mrs_ops == nullptr) return EOPNOTSUPP;
  if (*arg == 0)
    *arg = mem_range_softc.mrs_count;
  else
    bcopy(mem_range_softc.mrs_descs, mrd, static_cast<size_t>(*arg) * sizeof(struct mem_range_desc));
  return 0;
}

extern "C" int mem_range_attr_set(struct mem_range_desc *mrd, int *arg) {
  if (mem_range_softc.mrs_ops == nullptr) return EOPNOTSUPP;
  return mem_range_softc.mrs_ops->set(&mem_range_softc, mrd, arg);
}

extern "C" struct mem_range_desc *mem_range_match(struct mem_range_softc *sc, struct mem_range_desc *mrd) {
  for (int i = 0; i < sc->mrs_count; i++) {
    struct mem_range_desc *cand = &sc->mrs_descs[i];
    if (cand->md_base == mrd->md_base && cand->md_length == mrd->md_length) return cand;
  }
  return nullptr;
}
