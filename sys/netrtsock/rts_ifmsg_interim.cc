// interim: the family and address messages are not built yet.
// Until they are, the builders append nothing, and the replication records
// and reporters that find nothing built skip the object for that client.

#include "netrtsock/rts_ifmsg.h"

#include "net/if_family.h"

extern "C" {
__weak int rts_iffmput(int, uint32_t, struct iff *, uint32_t, uint32_t, struct mbuf **) { return 0; }
__weak int rts_iffdelmput(struct rts_ifstate *, struct mbuf **) { return 0; }
__weak int rts_ifamput(int, uint32_t, struct ifa *, uint32_t, struct mbuf **) { return 0; }
__weak int rts_ifadelmput(struct rts_ifstate *, struct mbuf **) { return 0; }
}
