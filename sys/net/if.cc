// The interface layer's global tables, memory types and generation
// counters, shared by its request, tree and start-up modules.

#include "net/if_var.h"
#include "net/if_var_calls.h"


extern "C" {

struct patroot ifd_root;
struct patroot ifd_addroot;
struct ift ifdevtable;
struct itable32 *iftable[IF_NAF];
struct itable32 *iftable_refs;
struct itable32 *rt_table_if[IF_NAF];
struct patroot *ifd_snmp_patroot;
struct patroot *ifl_snmp_patroot;
ifd_t ifd_local;
uint32_t ifd_count, ifl_count;
iff_t *static_ifprimary[IF_NAF];
uint8_t static_ifpr_scores[IF_NAF];

uint32_t ifd_generation = IF_GEN_PUBLIC_FIRST, ifl_generation = IF_GEN_PUBLIC_FIRST,
         iff_generation = IF_GEN_PUBLIC_FIRST, ifa_generation = IF_GEN_PUBLIC_FIRST;
uint32_t ifd_priv_generation = 1, ifl_priv_generation = 1, iff_priv_generation = 1,
         ifa_priv_generation = 1;

bool if_re_is_backup(void) { return qrv_cap_p->replica != 0; }

}  // extern "C"
