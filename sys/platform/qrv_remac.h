#pragma once
// Serial ids of the routing engine and the chassis, and the internal
// Ethernet ports' roles and MAC addresses.

#include "sys/cdefs.h"

#include <cstdint>

// One entry of a MAC type's port map; a location code of 255 ends a map.
struct re_port_map_entry {
  uint32_t loc;
  uint8_t claimed;
  uint8_t pci[2];  // the PCI location the NIC drivers match
  uint8_t pad;
  uint32_t unit;
};
static_assert(sizeof(struct re_port_map_entry) == 12);

constexpr int QRV_MAC_FXP = 0, QRV_MAC_BCM = 1, QRV_MAC_EM = 2, QRV_MAC_BCE = 3, QRV_MAC_BGE = 4,
              QRV_MAC_IXGBE = 5;

__BEGIN_DECLS
extern char re_serialid_str[30];
extern char chassis_serialid[20];
extern uint8_t macaddrs[16];
extern const char *const qrv_re_mac_prefix[6];

void init_re_serialid(void *);
void re_type2_init_re_serialid(void);
uint8_t dallas_get_serialid(char *out);
uint8_t dallas_crc(const uint8_t *bytes);

void qrv_form_re_mac_name(const char *prefix, int unit, int cplane);
void qrv_re_set_ifd_mac(int loc, int type, int cplane);
void qrv_re_mac_lun_incr(int loc, int type);
int qrv_form_re_mac_addr(const char *name, uint8_t *mac);

void unsupported_set_etherinfo(int loc, int type, int cplane, int dual);
void re_type1_set_etherinfo_single(int loc, int type, int cplane, int dual);
void re_type2_set_etherinfo(int loc, int type, int cplane, int dual);
void re_type4_set_etherinfo(int loc, int type, int cplane, int dual);
void re_type15_set_etherinfo(int loc, int type, int cplane, int dual);

// The boards' port maps as power-on leaves them, and the serial ids empty
// (tests).
void qrv_remac_reset(void);
__END_DECLS
