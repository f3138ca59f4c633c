// interim: the platform's capability record carries no ARP permissions
// yet. Until it does, the address flag permission is a plain switch, off.

#include "platform/qrv_arp_caps.h"

extern "C" {
int qrv_arp_ifa_flag_allowed = 0;
}
