#pragma once
// Random IPv4 identifiers: 16-bit values that are never 0 and never repeat
// one of the last `random_id_period` values handed out.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

#define IP_ID_PERIOD_MIN 512
#define IP_ID_PERIOD_MAX 32768
#define IP_ID_PERIOD_DEFAULT 8192

struct mtx;

MALLOC_DECLARE(M_IPID);

__BEGIN_DECLS
extern struct mtx ip_id_mtx;  // guards the ring, the map and the counters
extern int ip_do_randomid;
extern int random_id_collisions;
extern int random_id_total;

uint16_t ip_randomid(void);
void ip_initid(void);
// Sets the window (512-32768, else EINVAL) and restarts it empty.
[[nodiscard]] int ip_id_set_period(int period);
__END_DECLS
