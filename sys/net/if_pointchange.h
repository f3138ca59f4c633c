#pragma once
// Point changes: updates of selected fields, flags and info items of a
// device, unit or family without a full reconfiguration; the TLV walk of
// interface-info blocks; and the index objects that travel in type-104
// info TLVs.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct rts_msg_info;

#define IFINFO_TYPE_GENERIC 0x70000ff  // the generic blob, not an item
#define IFINFO_TYPE_MASK 0xffffff
#define IFTLV_SUBSET_IIF 225
#define IFTLV_APPLY_INFO 245

__BEGIN_DECLS
[[nodiscard]] int if_generic_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req);
[[nodiscard]] int if_generic_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
[[nodiscard]] int if_generic_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);

// The generic item handlers: 0 with the change bits added, or an errno.
// A TLV handler gets the item as a TLV of the info block or as a message
// info (the other one NULL).
int ifd_ifd_pointchange_flag(ifd_t *ifd, struct ifdconfig_req *req, uint32_t flag, uint32_t *bits);
int ifd_ifd_pointchange_field(ifd_t *ifd, struct ifdconfig_req *req, uint32_t field,
                              uint32_t *bits);
int ifd_ifd_pointchange_tlv(uint32_t type, ifd_t *ifd, struct ifdconfig_req *req,
                            const uint8_t *tlv, const struct rts_msg_info *info, uint32_t *bits);
int ifd_ifl_pointchange_flag(ifl_t *ifl, struct iflconfig_req *req, uint32_t flag, uint32_t *bits);
int ifd_ifl_pointchange_field(ifl_t *ifl, struct iflconfig_req *req, uint32_t field,
                              uint32_t *bits);
int ifd_ifl_pointchange_tlv(uint32_t type, ifl_t *ifl, struct iflconfig_req *req,
                            const uint8_t *tlv, const struct rts_msg_info *info, uint32_t *bits);
int ifd_iff_pointchange_flag(iff_t *iff, struct iffconfig_req *req, uint64_t flag, uint32_t *bits);
int ifd_iff_pointchange_field(iff_t *iff, struct iffconfig_req *req, uint32_t field,
                              uint32_t *bits);
int ifd_iff_pointchange_tlv(uint32_t type, iff_t *iff, struct iffconfig_req *req,
                            const uint8_t *tlv, const struct rts_msg_info *info, uint32_t *bits);

// The TLV at *tlv, moving *tlv and *remain past it; NULL at the end or at
// a malformed TLV (logged with the device and unit named).
const uint8_t *iftlv_getnext(const ifd_t *ifd, const ifl_t *ifl, const uint8_t **tlv,
                             uint32_t *remain);
int if_change_validate_user(const char *caller);
// value: bit number 0-15, then nonzero to set it or zero to clear it.
[[nodiscard]] int ifl_mark_subset_iif(ifl_t *ifl, const uint8_t *value, uint32_t *bits);

// Index objects. if_info_obj_index writes a type-104 TLV at `offset` of a
// TLV info block and returns its length (with a NULL info, the length it
// would have).
uint32_t if_info_obj_index(struct ifd_devinfo_buf *info, uint32_t offset,
                           const struct if_idx_obj *objs, uint32_t count);
int if_process_obj_index(struct ifd_devinfo_buf *info,
                         void (*fn)(uint32_t, uint32_t, uint32_t, void *, unsigned), void *arg1,
                         unsigned arg2);
void if_fill_obj_array(uint32_t kind, uint32_t slot, uint32_t value, void *array, unsigned size);
void if_fill_single_obj_entry(uint32_t kind, uint32_t slot, uint32_t value, void *entry,
                              unsigned size);
// The same for the index objects of decoded messages (info type 104): an
// append-mode info gets them as an info of its message; an array takes
// each object at its slot, stopping at the first slot that does not fit;
// an entry takes the value of the first object of its kind and slot.
[[nodiscard]] int if_info_obj_index_idl(struct ifd_devinfo_buf *info, const struct if_idx_obj *objs,
                                        uint32_t count);
void if_fill_obj_array_idl(void *array, uint32_t size, const struct rts_msg_info *info);
void if_fill_single_obj_idl(void *entry, void *unused, const struct rts_msg_info *info);
// On a backup engine, the index objects of the replicated request in
// progress (its additional information, *count of them), which must be a
// unit (type 6) or family (type 7) request as rtcb_type says: NULL on a
// master or when the request carries none. The value of its object
// {kind, slot}, 0 when it has none.
const struct if_idx_obj *if_replicated_objs(int rtcb_type, unsigned *count);
uint32_t if_replicated_obj_value(int rtcb_type, uint32_t kind, uint32_t slot);

// Of the filter messages: replaces an applied-filter list with the info's.
void dfw_update_apply_info(void **list, const struct rts_msg_info *info);
__END_DECLS
