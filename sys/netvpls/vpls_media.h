#pragma once
// The VPLS family on the link kinds that carry it: Ethernet units' family
// operations, and the next hop of a unit's learned route.

#include "net/if_var.h"
#include "net/route.h"
#include "sys/cdefs.h"

struct iffconfig_req;
struct iff_filter;
struct mbuf;
struct ifd_devinfo_buf;
struct if_idx_obj;

// What a unit's unicast next hop sends with: without and with a label tag.
struct vpls_nh_outputs {
  rnh_output_t vno_plain;
  rnh_output_t vno_tag;
};

// What a link kind's VPLS family is made of.
struct vpls_family_spec {
  const char *vfs_fn;  // the handler's name, for its messages
  const struct iff_procs *vfs_procs;
  size_t vfs_size;  // of the family record
  int vfs_ce_facing;
  bool vfs_flags;  // copies the request's flags, masked
};

// A link kind's family steps for its configuration handler.
struct vpls_family_ops {
  int (*vfo_add)(ifl_t *ifl, struct iffconfig_req *req, iff_t **out, struct iff_filter *filter);
  int (*vfo_change)(iff_t *iff, struct iffconfig_req *req, struct iff_filter *filter);
  void (*vfo_delete)(ifl_t *ifl, iff_t *iff);
};

__BEGIN_DECLS
// A configuration request (op 1 add, 2 change, 3 delete) through the
// kind's steps: EINVAL without what the op needs, EOPNOTSUPP for other ops.
int vpls_family_config(const struct vpls_family_ops *ops, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                       iff_t **out, struct iff_filter *filter);
// The family made, attached to the unit with its record and common data,
// in *out: 0, ENOMEM, or the failing step's error with nothing left.
int vpls_family_make(const struct vpls_family_spec *spec, ifl_t *ifl, struct iffconfig_req *req,
                     struct iff_filter *filter, iff_t **out);
// The family's own next hop released.
void vpls_family_release_nh(iff_t *iff);
// The next hop kept in *slot released, the slot cleared.
void vpls_family_release_slot(rnh_t **slot);
// The unicast next hop of the family kept in *slot, with the output of
// `outs` that `tag` asks and next-hop flags `nh_flags`: the one there when
// it matches, else a new one with index `index` in its place. ENOMEM.
int vpls_family_unicast_nh(iff_t *iff, rnh_t **slot, const struct vpls_nh_outputs *outs, nh_idx_t index,
                           const uint8_t *tag, uint8_t nh_flags, rnh_t **out);
// The next-hop index the caller gives, else the one a backup is given.
nh_idx_t vpls_family_nh_index(uint32_t index);
// The family detached, the unit's record deleted and the family freed.
void vpls_family_free(ifl_t *ifl, iff_t *iff);
extern const struct iff_procs vpls_ether_procs;
extern const struct vpls_nh_outputs vpls_ether_outputs;
// Out of the next hop's unit (after an lt unit's tunnel header): ENETDOWN
// when its device is down, ENOBUFS, or the device's answer.
int vpls_ether_output(rnh_t *nh, struct mbuf *m, int flags);
// The same after taking off a label tag's four bytes.
int vpls_ether_tag_output(rnh_t *nh, struct mbuf *m, int flags);
// The family's unicast next hop, made once per output (with or without a
// label tag): kind 2 and request types 0 and 7 only (else EINVAL).
int vpls_ether_nhrequest(struct rtb *rtb, iff_t *iff, int kind, uint8_t flags, uint8_t nh_byte, const void *gateway,
                         uint32_t index, uint32_t ifl_index, uint8_t request_type, void *req, const uint8_t *tag,
                         rnh_t **out);
// The VPLS part of a family's information reply: the family's next hop
// and its TLVs, an lt family's peer MAC first when daemons learn.
int vpls_family_info(const char *fn, int op, iff_t *iff, struct ifd_devinfo_buf *win, struct if_idx_obj *objs,
                     bool lt);
// A VPLS frame of an ATM unit: the engines bridge them, it is released.
int vpls_atm_input(ifl_t *ifl, struct mbuf *m);
// The next hop of the route of a unit in its instance, or NULL.
rnh_t *vpls_findnh(uint32_t ifl_index);
__END_DECLS
