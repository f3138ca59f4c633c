// interim: label switching is not built yet; no labelled next hop is bound
// to a family, so there is none to delete.

#include "nettag/tag_nh.h"

#include "sys/cdefs.h"

extern "C" __weak void tag_iff_nhdelete(struct iff *) {}
