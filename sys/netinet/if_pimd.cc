// PIM register decapsulation units: the input of the Register packets the
// decapsulation routes of a unit deliver.

#include "netinet/if_pimd.h"

#include "net/if_pimsubr.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" int pimd_nhinput_v4(rnh_t *nh, struct mbuf *m) { return pim_register_nhinput(nh, m); }
