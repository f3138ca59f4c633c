// The two forms a composite next hop leaves the kernel in: the body of the
// forwarding-engine message (parameters as typed elements, no opaque data)
// and the routing-socket composite message, whose items are the request
// parameters themselves, so a daemon or a backup can replay it.

#include "idl/nexthop_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "net/nh_composite.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

// Writes a composite's parameters out twice over: as padded elements behind a fixed header, and as
// items added to a routing-socket message. The element writers run in two modes, counting lengths
// when given no buffer and writing when given one, so sizing and writing share one path. The
// message items live in memory carved from the message itself, and their list and opaque values
// have the layout of the request parameters, which lets rnh_comp_parms_from_tlvs read them back.
// In both forms a parameter the composite lacks is left out.
static_assert(sizeof(struct rnh_comp_tlv_list) == sizeof(struct nh_comp_nh_list_idl) &&
                  offsetof(struct rnh_comp_tlv_list, count) == offsetof(struct nh_comp_nh_list_idl, nhs_count) &&
                  sizeof(struct nh_comp_derived_nh_list_idl) == sizeof(struct nh_comp_nh_list_idl),
              "a list item's value is the request's list parameter");
// add_opaque fills the message's member while the request parser reads rnh_comp_tlv_opaque and
// checks its size, so the two must agree.
static_assert(sizeof(struct rnh_comp_tlv_opaque) == sizeof(struct nh_comp_opaque_data_idl) &&
                  offsetof(struct rnh_comp_tlv_opaque, data_len) == offsetof(struct nh_comp_opaque_data_idl, data_len),
              "an opaque item's value is the request's opaque parameter");

namespace {

// Forwarding-engine element types, in the order they are written.
constexpr uint16_t kElemNhs = 1, kElemFunc = 2, kElemDerived = 3, kElemParam2 = 5;

struct family_code {
  uint8_t af;
  uint8_t code;
};
constexpr family_code kFamilyCodes[] = {{2, 2},   {7, 10},  {28, 6},  {37, 5},  {40, 14},
                                        {47, 23}, {50, 27}, {51, 36}, {54, 39}, {55, 35},
                                        {56, 40}, {60, 41}, {61, 44}};

// The generic next hop is the first part of rnh_comp, which makes the cast valid. The caller must
// know that the next hop is a composite.
const rnh_comp *as_comp(const rnh_t *rnh) { return reinterpret_cast<const rnh_comp *>(rnh); }

// memcpy lets a field land on any offset; the value keeps the host's byte order.
void put16(uint8_t *p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// Four header bytes plus the value rounded up to a multiple of four: a 6-byte value takes 4 + 8 =
// 12.
uint32_t elem_len(uint32_t value_len) { return 4 + ((value_len + 3u) & ~3u); }

// One element: its header, the value, padding; the length must grow by
// exactly the element's size.
void put_elem(uint8_t *buf, uint32_t *len, uint16_t type, const uint8_t *value, uint32_t value_len) {
  uint32_t old_len = *len;
  uint32_t size = elem_len(value_len);
  if (buf != nullptr) {
    put16(buf + old_len, type);
    // The length field covers the header and the padding as well as the value, so a reader can
    // step from one element to the next by it.
    put16(buf + old_len + 2, static_cast<uint16_t>(size));
    __builtin_memcpy(buf + old_len + 4, value, value_len);
    __builtin_memset(buf + old_len + 4 + value_len, 0, size - 4 - value_len);
  }
  *len += size;
  if (*len - old_len != size) panic("Assertion %s failed!", "(len - old_len) == buf_len");
}

// The 16-bit value is widened to four bytes with zeros behind it, so the element takes 8 bytes and
// needs no padding.
void put_short(uint8_t *buf, uint32_t *len, uint16_t type, uint16_t v) {
  uint8_t value[4] = {};
  put16(value, v);
  put_elem(buf, len, type, value, sizeof value);
}

void put_list(uint8_t *buf, uint32_t *len, uint16_t type, const rnh_comp_idlist *l, const char *what) {
  // A 16-bit count, two zero bytes, then the indexes from offset 4. Three next hops need 4 + 12 =
  // 16 bytes, and 20 as an element.
  uint32_t value_len = 4 + 4 * l->count;
  uint8_t *value = nullptr;
  // The temporary block is needed only for writing. A sizing call allocates nothing and so cannot
  // run into the panic.
  if (buf != nullptr) {
    value = static_cast<uint8_t *>(malloc(value_len, M_TEMP, M_NOWAIT | M_ZERO));
    if (value == nullptr) panic("%s", what);
    put16(value, static_cast<uint16_t>(l->count));
    __builtin_memcpy(value + 4, l->nhs, 4 * l->count);
  }
  if (buf != nullptr)
    put_elem(buf, len, type, value, value_len);
  else
    *len += elem_len(value_len);
  if (value != nullptr) free(value, M_TEMP);
}

// The items of the message, carved from its memory in sizes that keep
// every record aligned for its pointers.
void *carve(uint32_t len, struct mbuf **mem) {
  constexpr uint32_t a = alignof(rts_msg_info);
  // Rounds up to the alignment of an item: with an alignment of 8, a request for 12 bytes takes
  // 16, and the next piece starts aligned again.
  return rts_idl_alloc((len + a - 1) & ~(a - 1), mem);
}

rts_msg_info *new_info(uint32_t type, struct mbuf **mem) {
  auto *info = static_cast<rts_msg_info *>(carve(sizeof(rts_msg_info), mem));
  if (info != nullptr) {
    // Clears the whole item, so fields and padding that are not set afterwards leave the kernel as
    // zeros.
    __builtin_memset(info, 0, sizeof *info);
    info->type = type;
  }
  return info;
}

int add_short(rts_hdr *hdr, uint32_t type, uint16_t v, struct mbuf **mem) {
  rts_msg_info *info = new_info(type, mem);
  if (info == nullptr) return ENOMEM;
  // Types other than RNH_COMP_TLV_FUNC use the index member; the callers here pass
  // RNH_COMP_TLV_PARAM2 for it.
  if (type == RNH_COMP_TLV_FUNC)
    info->u.nh_comp_func.func = v;
  else
    info->u.nh_comp_filter_idx.idx = v;
  return rtsm_info_add(hdr, info, mem);
}

int add_list(rts_hdr *hdr, uint32_t type, const uint32_t *ids, uint32_t count, struct mbuf **mem) {
  rts_msg_info *info = new_info(type, mem);
  if (info == nullptr) return ENOMEM;
  // The item holds a pointer, so the indexes are copied into the message's memory and do not
  // depend on the composite's own list, which a later change may free.
  auto *copy = static_cast<uint32_t *>(carve(4 * count, mem));
  if (copy == nullptr) return ENOMEM;
  __builtin_memcpy(copy, ids, 4 * count);
  // Written through the request's structure; the size and count assertions at the top are what
  // permit this.
  auto *l = reinterpret_cast<rnh_comp_tlv_list *>(&info->u);
  l->nhs = copy;
  l->count = count;
  return rtsm_info_add(hdr, info, mem);
}

int add_opaque(rts_hdr *hdr, const uint8_t *data, uint32_t n, struct mbuf **mem) {
  rts_msg_info *info = new_info(RNH_COMP_TLV_OPAQUE, mem);
  if (info == nullptr) return ENOMEM;
  // With an alignment of 8, five data bytes take an 8-byte copy and the last three are zeroed. The
  // item still reports a length of 5.
  uint32_t padded = (n + alignof(rts_msg_info) - 1) & ~(alignof(rts_msg_info) - 1);
  auto *copy = static_cast<uint8_t *>(carve(padded, mem));
  if (copy == nullptr) return ENOMEM;
  __builtin_memcpy(copy, data, n);
  __builtin_memset(copy + n, 0, padded - n);
  info->u.nh_comp_opaque_data_idl.data = copy;
  info->u.nh_comp_opaque_data_idl.data_len = n;
  return rtsm_info_add(hdr, info, mem);
}

}  // namespace

// Family 7 maps to code 10; a family that is not in the table, such as 3, gets code 1.
uint8_t rnh_comp_family_code(uint8_t af) {
  for (const family_code &f : kFamilyCodes)
    if (f.af == af) return f.code;
  return 1;
}

// Called with no buffer it stores the needed length in *ret_len. Called with one, *ret_len must
// hold the capacity on entry and receives the length written.
int rnh_comp_prep_ipc(int op, rnh_t *rnh, uint8_t *buf, uint32_t *ret_len) {
  if (rnh == nullptr) return ENOENT;
  if (buf != nullptr && *ret_len == 0) return EINVAL;
  const rnh_comp *c = as_comp(rnh);
  uint32_t len = RNH_COMP_IPC_HDR_LEN;
  if (buf != nullptr) {
    // Sized first, so that nothing is written past the buffer.
    uint32_t need = 0;
    (void)rnh_comp_prep_ipc(op, rnh, nullptr, &need);
    if (need > *ret_len) panic("Assertion %s failed!", "len <= *ret_len");
    // Zeroed first, since the fields below leave gaps, such as bytes 4 and 5.
    __builtin_memset(buf, 0, RNH_COMP_IPC_HDR_LEN);
    put32(buf, rnh->rnh_index);
    buf[6] = static_cast<uint8_t>(op);
    buf[7] = rnh_comp_family_code(rnh->rnh_af);
    put32(buf + 8, rnh->rnh_token);
    put16(buf + 12, rnh->rnh_rtb_id);
  }
  // The elements follow the header in a fixed order. A composite with a function and two
  // components takes the header plus 8 plus 16 bytes.
  if (c->rnh_comp_func != nullptr) put_short(buf, &len, kElemFunc, *c->rnh_comp_func);
  if (c->rnh_comp_nh_list != nullptr) put_list(buf, &len, kElemNhs, c->rnh_comp_nh_list, "nhlist");
  if (c->rnh_comp_derived_nh_list != nullptr)
    put_list(buf, &len, kElemDerived, c->rnh_comp_derived_nh_list, "derived_list");
  if (c->rnh_comp_param2 != nullptr) put_short(buf, &len, kElemParam2, *c->rnh_comp_param2);
  *ret_len = len;
  return 0;
}

// Builds the message in new memory hung on *mem. An error part-way frees nothing here, so the
// partly built message stays with the caller.
int rnh_comp_prep_rtsock(int op, rnh_t *rnh, struct mbuf **mem) {
  if (rnh == nullptr) return ENOENT;
  auto *msg = static_cast<rnhc_msg *>(rtsm_mbuf_alloc(mem, sizeof(rnhc_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) return ENOMEM;
  __builtin_memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_COMP_NH_VERSION;
  msg->hdr.type = RTM_COMP_NH;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.flags = rnh_is_private(rnh) ? 1 : 0;
  msg->hdr.msglen = RTS_COMP_NH_FIXLEN;
  msg->hdr.reserved9 = RTS_COMP_NH_FIXLEN;
  msg->flags = rnh->rnh_flags;
  msg->kflags = rnh->rnh_kflags;
  msg->refcnt = rnh->rnh_refcnt;
  msg->nh.idx = rnh->rnh_index;
  // This is the family of the interface record, 0 without one. The next hop's own family travels
  // separately in rnhc_f10, and the two may differ after an override.
  msg->af = rnh->rnh_iff != nullptr ? rt_iff_af(rnh->rnh_iff) : 0;
  msg->rnhc_f8 = rnh->rnh_rtb_id;
  msg->rnhc_f9 = rnh->rnh_xflags2;
  msg->rnhc_f10 = rnh->rnh_af;
  msg->rnhc_f11 = rnh->rnh_token;
  const rnh_comp *c = as_comp(rnh);
  rts_hdr *hdr = &msg->hdr;
  int error = 0;
  // The error variable is tested before every item, so the first failure stops the rest and is the
  // one returned.
  if (error == 0 && c->rnh_comp_func != nullptr) error = add_short(hdr, RNH_COMP_TLV_FUNC, *c->rnh_comp_func, mem);
  if (error == 0 && c->rnh_comp_nh_list != nullptr)
    error = add_list(hdr, RNH_COMP_TLV_NHS, c->rnh_comp_nh_list->nhs, c->rnh_comp_nh_list->count, mem);
  if (error == 0 && c->rnh_comp_derived_nh_list != nullptr)
    error = add_list(hdr, RNH_COMP_TLV_DERIVED, c->rnh_comp_derived_nh_list->nhs,
                     c->rnh_comp_derived_nh_list->count, mem);
  if (error == 0 && c->rnh_comp_param2 != nullptr)
    error = add_short(hdr, RNH_COMP_TLV_PARAM2, *c->rnh_comp_param2, mem);
  if (error == 0 && c->rnh_comp_opaque != nullptr)
    error = add_opaque(hdr, c->rnh_comp_opaque->data, c->rnh_comp_opaque->nhc_opaque_data_len, mem);
  return error;
}

// Appends a request's function and lists to a message that must already start at the head of *mem.
// The parameters come straight from the request, so no composite has to exist yet.
int rnh_comp_prep_tlv_reqinfo(const struct rnh_comp_parms *p, struct mbuf **mem) {
  if (mem == nullptr || *mem == nullptr) return ENOMEM;
  auto *hdr = mtod(*mem, rts_hdr *);
  int error = 0;
  if (error == 0 && p->func != nullptr) error = add_short(hdr, RNH_COMP_TLV_FUNC, *p->func, mem);
  if (error == 0 && p->nhs != nullptr) error = add_list(hdr, RNH_COMP_TLV_NHS, p->nhs->nhs, p->nhs->count, mem);
  if (error == 0 && p->derived != nullptr)
    error = add_list(hdr, RNH_COMP_TLV_DERIVED, p->derived->nhs, p->derived->count, mem);
  return error;
}
