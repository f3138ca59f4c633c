#pragma once
// The spanning-tree entry table made afresh for a case, on a product that
// runs spanning tree. The entries of the table before it go first, each as
// a delete takes it, so that the change queue keeps no record whose entry
// the new table frees.

#include <cstdint>

#include "netvpls/stp_idx.h"

namespace stpt {

inline void fresh_table() {
  for (uint32_t i = 0; i < STP_INDEX_MAX; i++)
    if (stp_lookup_idx(static_cast<uint16_t>(i)) != nullptr) (void)stp_delete_idx(static_cast<uint16_t>(i));
  stp_init_idx(nullptr);
}

}  // namespace stpt
