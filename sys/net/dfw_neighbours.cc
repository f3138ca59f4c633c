// What the filter code needs of the forwarding engines.
// interim: the forwarding engines' filter counters and logs are not built
// yet: engine queries find nothing. Each later subsystem replaces its part
// (these definitions are weak).

#include "net/dfw_store.h"
#include "sys/errno.h"

extern "C" {

__weak int dfw_pfe_counter_get(int, uint32_t, const char *, uint32_t, uint32_t, int,
                               struct mbuf **) {
  return ENOENT;
}
__weak int dfw_pfe_psa_counter_get(int, uint32_t, const char *, uint32_t, uint32_t, uint32_t, int,
                                   struct mbuf **) {
  return ENOENT;
}
__weak int dfw_pfe_log_get(int, uint32_t, struct mbuf **) { return ENOENT; }
__weak int dfw_pfe_counter_reset(int, uint32_t, const char *, uint32_t) { return ENOENT; }
__weak int dfw_pfe_psa_reset(int, uint32_t, const char *, uint32_t) { return ENOENT; }

}  // extern "C"
