#pragma once
// A hand-made logical unit on a device of its own, entered in the interface
// tables, with an IPv4 family bound to table 0 whose procedures the test
// gives (none: the unit has no IPv4 family).

#include <gtest/gtest.h>

#include <cstring>

#include "libkern/itable.h"
#include "net/if_var.h"
#include "netinet/in.h"

struct inet_unit {
  ifd_t dev;
  ifl_t ifl;
  iff_t fam;
};

inline void inet_unit_attach(inet_unit &u, uint32_t index, const struct iff_procs *procs) {
  memset(&u, 0, sizeof u);
  u.ifl.ifl_index = index;
  u.ifl.ifl_dev = &u.dev;
  ASSERT_EQ(itable32_insert(iftable[0], &u.ifl, &index), 0);
  if (procs == nullptr) return;
  u.fam.iff_af = AF_INET_CODE;
  u.fam.iff_ifl = &u.ifl;
  u.fam.iff_procs = procs;
  u.ifl.ifl_iffs = &u.fam;
  ASSERT_EQ(itable32_insert(iftable[AF_INET_CODE], &u.fam, &index), 0);
}

inline void inet_unit_detach(inet_unit &u) {
  uint32_t index = u.ifl.ifl_index;
  if (u.ifl.ifl_iffs != nullptr) itable32_remove(iftable[AF_INET_CODE], &index);
  itable32_remove(iftable[0], &index);
}
