// The tunnel cookie databases of cases that call the unit entries directly.
#pragma once

#include <cstdint>

#include "net/if_ift.h"
#include "net/if_tunnel.h"

namespace cookiedb {

// A unit's cookie indexes stay taken until its replication record is
// released (if_tunnel_cookie_remove). Cases that call the unit entries
// directly make no such record: once their devices have left their cookie
// databases, the indexes left in a database without users go back.
inline void give_back_unrecorded() {
  for (struct ift_pfe_db_entry &e : ift_pfe_db) {
    if (e.db_users != 0 || e.db_cb != nullptr) continue;
    if (ift_lookup(&e.db_ift, 0) != nullptr) ift_remove(&e.db_ift, 0);
    while (uint16_t i = ift_getnext_index(&e.db_ift, 0)) ift_remove(&e.db_ift, i);
  }
}

}  // namespace cookiedb
