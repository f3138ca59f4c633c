#pragma once
// What the dialer and modem code offers the forwarding side: the dialer
// operation a device carries (on a sub-device it names the dialer unit
// that dials through it, on a dialer device it sets the unit's channel to
// a sub-device), and the device a dialer unit dials.
// interim: the dialer layer is not built; if_dialer_interim.cc keeps the
// subordinate of each dialer unit that a test names and records every
// channel set.

#include "net/if_var.h"
#include "sys/cdefs.h"

// A dialer's full unit name ("dl0.3") and, in its last byte, the name's
// length (0: no dialer configured).
#define IF_DIALER_NAME_MAX 71
struct if_dialer_name {
  char name[IF_DIALER_NAME_MAX];
  uint8_t len;
};
static_assert(sizeof(struct if_dialer_name) == 72);

struct if_dialer_ops {
  // A sub-device's dialer: fills the record.
  void (*name)(ifd_t *sub, struct if_dialer_name *rec);
  // A dialer device's channel set: its unit to dial through the
  // sub-device's unit (up) or no longer.
  int (*chan_set)(ifd_t *dialer, ifl_t *dialer_ifl, ifd_t *sub, ifl_t *sub_ifl, int up);
};

__BEGIN_DECLS
// The device a dialer unit dials, with its unit in *out; NULL when none.
struct ifd *if_dl_get_subordinate(struct ifl *dialer, struct ifl **out);
// The dialer operation of a device, NULL when it has none.
const struct if_dialer_ops *if_dialer_ops_of(const ifd_t *ifd);

// A dialer bundle's first member arrives (1) or its last leaves (2).
void dialer_ml_set_reset_state(struct ifl *bundle, int op);

// The stand-ins' controls, for tests: a device's dialer operation, the
// subordinate of a dialer unit (NULL unit: none), and the channel sets
// handed over ("dialer.unit sub.unit up").
void dialer_interim_set_ops(const ifd_t *ifd, const struct if_dialer_ops *ops);
void dialer_interim_set_subordinate(const ifl_t *dialer, ifd_t *sub, ifl_t *sub_ifl);
void dialer_interim_reset(void);
__END_DECLS
