// interim: the forwarding-side platform layer does not yet say whether its
// forwarding engines have the multicast extension; a setting stands for it.

#include "net/nh_mcast.h"

int qrv_mcast_ext;

__weak bool platform_has_mcast_ext(void) { return qrv_mcast_ext != 0; }
