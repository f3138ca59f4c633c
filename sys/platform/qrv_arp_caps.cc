// The product's ARP permissions.
//
// platform: the product grants them; the system-state record carries no
// word for them, so the address flag permission stays off.

#include "platform/qrv_arp_caps.h"

extern "C" {
int qrv_arp_ifa_flag_allowed = 0;
}
