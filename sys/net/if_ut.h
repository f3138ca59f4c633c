#pragma once
// Uplink tunnel (ut) units: tunnel units whose traffic leaves through a
// shared-uplink unit on another device. Their link state follows their
// tokens and that uplink; the shared-uplink driver hears when the uplink
// goes up or down. The engine module that provides the ut device installs
// these operations.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

#define UT_LINK_TYPE 51
#define UT_MEDIA_CLASS 36
#define UT_REWRITE_LEN 4

__BEGIN_DECLS
int ut_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
// The unit's 4-byte rewrite {encapsulation cookie, 0x80, 0}, or none with
// length 0.
// The unit's information: kind 3 appends its token status, its peer and
// its cookies to the message.
int ut_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
const uint8_t *ut_getrewrite(const ifl_t *ifl, uint8_t *len);
int ut_ifl_encaps_to_ucode_encaps(int code);
// A change of the unit's device: its link state and the driver follow.
void ut_ifd_uplink_update(uint32_t ifd_flags, ifl_t *ifl);
// Applies token status flags (0 valid, 0x8 not valid); change bits grow.
int ut_ifl_uplink_update(ifl_t *ifl, uint32_t flags, uint32_t *change);
// The peer device name and sub-unit a unit goes out through.
const char *ut_peer_name(const ifl_t *ifl, uint32_t *subunit);
__END_DECLS
