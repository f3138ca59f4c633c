// interim: the device and unit messages are not built yet.
// Until they are, the builders append nothing, and the replication records
// and reporters that find nothing built skip the object for that client.

#include "netrtsock/rts_ifmsg.h"

#include "net/if_family.h"

extern "C" {
__weak int rts_ifdmput(int, uint32_t, struct ifd *, uint32_t, struct mbuf **) { return 0; }
__weak int rts_ifddelmput(struct rts_ifstate *, struct mbuf **) { return 0; }
__weak int rts_iflmput(int, uint32_t, struct ifl *, uint32_t, struct mbuf **) { return 0; }
__weak int rts_ifldelmput(struct rts_ifstate *, struct mbuf **) { return 0; }
}
