#pragma once
// The discard device "dsc": one static device whose only unit, 0, carries
// an IPv4 family that swallows what is routed to it. Also the device
// request every static pseudo-device (discard, loopback, label-switched)
// answers alike.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

#define DSC_IFD_INDEX 5

// Request masks of the pseudo-devices: the device flags taken from a
// request and kept from the old value, and the unit flags taken (master
// routing engine / backup engine receiving replicated state).
#define PSEUDO_IFD_TAKE 0xe6808f06u
#define PSEUDO_IFD_TAKE_BACKUP 0xe6838f0fu
#define PSEUDO_IFD_KEEP 0x197f70f9u
#define PSEUDO_IFD_KEEP_BACKUP 0x197c70f0u
#define PSEUDO_IFL_TAKE 0xf91eacd6u
#define PSEUDO_IFL_TAKE_BACKUP 0xf97ebcdfu

struct module;

// What a static pseudo-device's attach sets of its record besides name,
// index and operations. The interface layer gives these words their
// meaning; the device kinds only set them.
struct pseudo_ifd_attrs {
  uint16_t pa_attr16;     // 16-bit device attribute
  uint16_t pa_flags;      // device flags
  uint8_t pa_iftype;      // interface-type code
  uint8_t pa_media;       // media class
  uint32_t pa_word;       // device attribute word
  uint32_t pa_further;    // further 32-bit attribute
};

// One row of a pseudo-unit's family dispatch: the family code and the
// family's configuration routine.
typedef int (*pseudo_iff_fn)(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                             struct iff_filter *filter);
struct pseudo_iff_row {
  unsigned pr_af;
  pseudo_iff_fn pr_config;
};

__BEGIN_DECLS
extern ifd_t dscdev;

// A family request of a pseudo-unit, handed to the row of its family code
// with the request's filters; `missing` for a family not in the rows.
[[nodiscard]] int pseudo_iff_dispatch(const struct pseudo_iff_row *rows, unsigned nrows, ifl_t *ifl, iff_t *iff,
                                      int op, struct iffconfig_req *req, iff_t **out, int missing);

// The device request of a static pseudo-device: the masked flags (change
// bit 0x2) and a new SNMP index (0x2000), reported with ifd_change. The
// noted bits are added to *change so a caller can add its own.
[[nodiscard]] int pseudo_ifdconfig(ifd_t *ifd, struct ifdconfig_req *req, uint32_t *change);
// The unit flags of a request under the pseudo-units' mask.
uint32_t pseudo_ifl_flags(const struct iflconfig_req *req);

// Fills the record's attributes, an unlimited MTU and no forwarding-engine
// slot.
void pseudo_ifd_fill(ifd_t *ifd, const struct pseudo_ifd_attrs &a);
uint64_t pseudo_ifd_speed(const ifd_t *ifd);
// The module event of a static pseudo-device: load runs attach, unload is
// refused with the console line, other events are not supported.
int pseudo_modevent(const char *name, int event, void (*attach)(void));
// A unit change of the static pseudo-devices: new masked flags (bit 0x1)
// and a new non-zero SNMP index (0x20); answers the bits, not reported.
uint32_t pseudo_ifl_change(ifl_t *ifl, const struct iflconfig_req *req);

int dsc_attach(void);
int if_dsc_modevent(struct module *mod, int event, void *arg);
[[nodiscard]] int dsc_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
[[nodiscard]] int dsc_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int dsc_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                uint32_t extra);
__END_DECLS
