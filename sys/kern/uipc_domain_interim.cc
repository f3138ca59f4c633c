// Protocol domains as far as the packet buffers need them.
// interim: no domain is registered yet (the list stays empty, so the mbuf
// reclaim finds no protocol to drain) and the header sizes keep the values
// the first registration would give them with no protocol header.

#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"

extern "C" {
struct domain *domains;
int max_linkhdr = 16;
int max_protohdr;
int max_hdr = 16;
int max_datalen = MHDRLEN - 16;
}

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RD, &max_linkhdr, 0, "Size of largest link layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RD, &max_protohdr, 0, "Size of largest protocol layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RD, &max_hdr, 0, "Size of largest link plus protocol header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RD, &max_datalen, 0, "Minimum space left in mbuf after max_hdr");
