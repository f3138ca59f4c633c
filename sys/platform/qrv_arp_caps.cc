// The product's ARP permissions.
//
// platform: the product grants them; the system-state record carries no
// word for them, so the address flag permission stays off and a backup
// forwards its resolve requests, as the products that replicate do.

#include "platform/qrv_arp_caps.h"

extern "C" {
int qrv_arp_ifa_flag_allowed = 0;
int qrv_arp_resolve_forward_allowed = 1;
}
