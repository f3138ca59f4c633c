#pragma once
// Rock Ridge on ISO 9660 volumes: detection, and the attributes, names and
// symbolic links its entries give a directory record.

#include "sys/cdefs.h"
#include "sys/types.h"

struct cd9660_node;
struct cd9660_volume;

// Fields wanted and found by a scan; the low eight are the bits of "RR".
#define RRIP_PX 0x0001
#define RRIP_PN 0x0002
#define RRIP_SL 0x0004
#define RRIP_NM 0x0008
#define RRIP_CL 0x0010
#define RRIP_PL 0x0020
#define RRIP_RE 0x0040
#define RRIP_TF 0x0080
#define RRIP_RR 0x0100
#define RRIP_ER 0x0200
#define RRIP_CE 0x0400
#define RRIP_ST 0x1000

#define RRIP_NAME_MAX 255
#define RRIP_LINK_MAX 1024
// Continuation areas followed for one record; a damaged chain can loop.
#define RRIP_CE_MAX 16

__BEGIN_DECLS
// Probe on the root's "." record: the bytes to skip in every system-use
// area, or -1 without usable Rock Ridge. Sets the volume's root skip.
int cd9660_rrip_offset(const uint8_t *isodir, struct cd9660_volume *imp);
// Mode, links, owner, group, device number and times of a node.
int cd9660_rrip_analyze(const uint8_t *isodir, struct cd9660_node *inop,
                        struct cd9660_volume *imp);
// The name of an entry (outbuf holds RRIP_NAME_MAX bytes); *inump changes
// with a child or parent link; *outlen 0 marks a relocated placeholder.
int cd9660_rrip_getname(const uint8_t *isodir, char *outbuf, uint16_t *outlen, uint32_t *inump,
                        struct cd9660_volume *imp);
// The target of a symbolic link (outbuf holds RRIP_LINK_MAX bytes): non-zero
// when a whole link was assembled, else 0 with *outlen 0.
int cd9660_rrip_getsymname(const uint8_t *isodir, char *outbuf, uint16_t *outlen,
                           struct cd9660_volume *imp);
__END_DECLS
