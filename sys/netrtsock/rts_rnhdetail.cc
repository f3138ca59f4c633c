// Route, next-hop and next-hop statistics requests hand the next-hop layers
// the members of a list, indexed, flood or sample detail. Daemons send
// them as decoded records whose gateway is a separate socket address; the
// layers walk fixed entries and reach each gateway through an offset
// word. One layout serves every caller: the entries back to back, then the
// gateway records, the whole within the length the layers are given, so
// their walk ends at the first record and every gateway read stays inside.

#include "netrtsock/rts_rnhdetail.h"

#include "idl/label_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_request.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/unaligned.h"

namespace {

constexpr unsigned kTagHeadLen = 28, kPolicerLen = 6;
static_assert(sizeof(struct tag_int) == kTagHeadLen);
static_assert(kTagHeadLen + 8 * kPolicerLen == RNH_TAG_LEN);
static_assert(RNHL_GW_SA_OFF == RNHF_GW_SA_OFF &&
              RNHL_GW_SA_OFF == RNHS_GW_SA_OFF);

// Where a kind keeps its fields; 0: the kind has no such field. Length,
// type, flags, unit, next hop and give word lie at 0, 2, 3, 4, 8 and 12
// in every kind.
struct layout {
  uint32_t kind;
  uint16_t size, tag, addi, gateway, count;
  uint16_t weight, word2;
  uint16_t aux32a, aux32b, aux16;  // list index, class or slot, the must-be-zero word
};
constexpr layout kLayouts[] = {
    {RTS_DETAIL_UNILIST, RNHL_ENTRY_LEN, RNHL_E_TAG, RNHL_E_ADDI, RNHL_E_GATEWAY, RNHL_E_COUNT, RNHL_E_WEIGHT,
     RNHL_E_WORD2, 0, 0, 0},
    {RTS_DETAIL_INDEXED, RNHI_ENTRY_LEN, RNHI_E_TAG, RNHI_E_ADDI, RNHI_E_GATEWAY, RNHI_E_COUNT, RNHI_E_WEIGHT,
     RNHI_E_WORD2, RNHI_E_LIST_INDEX, RNHI_E_CLASS, RNHI_E_ZERO},
    {RTS_DETAIL_FLOOD, RNHF_ENTRY_LEN, RNHF_E_TAG, RNHF_E_ADDI, RNHF_E_GATEWAY, 0, RNHF_E_WEIGHT, RNHF_E_WORD2,
     RNHF_E_LIST, 0, RNHF_E_SLOT},
    {RTS_DETAIL_SAMPLE, RNHS_ENTRY_LEN, RNHS_E_TAG, RNHS_E_ADDI, RNHS_E_GATEWAY, 0, 0, 0, 0, 0, 0},
};

const layout *layout_of(uint32_t kind) {
  for (const layout &l : kLayouts)
    if (l.kind == kind) return &l;
  return nullptr;
}

// One decoded member, whatever its kind.
struct member {
  uint8_t type, flags;
  uint32_t ifl, nh, give, aux32a, aux32b;
  uint16_t aux16;
  const struct tagp *tag;
  uint16_t weight, word2, addi;
  const uint8_t *gw;  // the socket address, its first byte its length
};

const uint8_t *first_sa(const struct sockaddr_idl *v, uint32_t n) {
  if (v == nullptr || n == 0 || v[0].addr == nullptr) return nullptr;
  return reinterpret_cast<const uint8_t *>(v[0].addr);
}

member member_of(uint32_t kind, const void *array, uint32_t i) {
  switch (kind) {
    case RTS_DETAIL_UNILIST: {
      const auto &e = static_cast<const struct rnhlist_info *>(array)[i];
      return {e.type, e.flags, e.ifl.idx, e.nh.idx, e.ipnh.idx, 0, 0, 0, &e.tag, e.weight, e.weight2, e.attr,
              first_sa(e.gw, e.gw_count)};
    }
    case RTS_DETAIL_INDEXED: {
      const auto &e = static_cast<const struct rnhidxd_info *>(array)[i];
      return {e.type, e.flags, e.ifl.idx, e.nh.idx, e.ipnh.idx, e.parent.idx, e.ix_f8, e.ix_f9, &e.tag, e.ix_f11,
              e.ix_f12, e.ix_f13, first_sa(e.gw, e.gw_count)};
    }
    case RTS_DETAIL_FLOOD: {
      const auto &e = static_cast<const struct rnh_flood_info *>(array)[i];
      return {e.type, e.flags, e.ifl.idx, e.nh.idx, e.ipnh.idx, e.list_nh.idx, 0, e.pos, &e.tag, e.weight,
              e.weight2, e.attr, first_sa(e.gw, e.gw_count)};
    }
    default: {
      const auto &e = static_cast<const struct rnh_sample_list_info *>(array)[i];
      return {e.type, e.flags, e.ifl.idx, e.nh.idx, e.ipnh.idx, 0, 0, 0, &e.tag, 0, 0, e.attr,
              first_sa(e.addr, e.addr_count)};
    }
  }
}

// The room a gateway record takes behind the entries.
uint32_t record_room(const uint8_t *sa) { return sa != nullptr ? RNHL_GW_SA_OFF + ((sa[0] + 3u) & ~3u) : 0; }

}  // namespace

void rts_tagp_bytes(const struct tagp *t, uint8_t *area) {
  // The daemons' record widens the flags to a word and has no reserved
  // bytes; the kept record's reserved bytes stay zero, as tree keys
  // compare them.
  memset(area, 0, kTagHeadLen);
  area[0] = t->tag.op;
  memcpy(area + 1, &t->tag.u_mode, 1);
  area[2] = t->tag.tag_f4;
  memcpy(area + 4, &t->tag.u_labels, 8);
  area[12] = static_cast<uint8_t>(t->tag.flags);
  unaligned::wr32(area + 16, t->tag.tag_f11);
  unaligned::wr32(area + 20, t->tag.tag_f12);
  unaligned::wr32(area + 24, t->tag.mtu);
  uint8_t *p = area + kTagHeadLen;
  for (const struct tag_nh_auto_policer &pol : t->policers) {
    unaligned::wr32(p, pol.policer);
    p[4] = pol.pol_f2;
    p[5] = pol.action;
    p += kPolicerLen;
  }
}

bool rts_rnh_detail_fixed(uint32_t kind, uint32_t *size) {
  const layout *l = layout_of(kind);
  if (l != nullptr && size != nullptr) *size = l->size;
  return l != nullptr;
}

int rts_rnh_detail_pack(uint32_t kind, const void *members, uint32_t count, uint32_t len, uint8_t **out,
                        uint16_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  const layout *lay = layout_of(kind);
  if (lay == nullptr || len % lay->size != 0 || len / lay->size > count || (len != 0 && members == nullptr))
    return EINVAL;
  const uint32_t n = len / lay->size;
  uint32_t total = len;
  for (uint32_t i = 0; i < n; i++) total += record_room(member_of(kind, members, i).gw);
  if (total > 0xffff) return EINVAL;
  auto *b = static_cast<uint8_t *>(malloc(total != 0 ? total : 4, M_TEMP, M_NOWAIT | M_ZERO));
  if (b == nullptr) return ENOMEM;
  uint32_t tail = len;
  for (uint32_t i = 0; i < n; i++) {
    const member v = member_of(kind, members, i);
    uint8_t *e = b + i * lay->size;
    unaligned::wr16(e, lay->size);
    e[2] = v.type;
    e[3] = v.flags;
    unaligned::wr32(e + 4, v.ifl);
    unaligned::wr32(e + 8, v.nh);
    unaligned::wr32(e + 12, v.give);
    if (lay->aux32a != 0) unaligned::wr32(e + lay->aux32a, v.aux32a);
    if (lay->aux32b != 0) unaligned::wr32(e + lay->aux32b, v.aux32b);
    if (lay->aux16 != 0) unaligned::wr16(e + lay->aux16, v.aux16);
    rts_tagp_bytes(v.tag, e + lay->tag);
    if (lay->weight != 0) unaligned::wr16(e + lay->weight, v.weight);
    if (lay->word2 != 0) unaligned::wr16(e + lay->word2, v.word2);
    unaligned::wr16(e + lay->addi, v.addi);
    if (v.gw != nullptr) {
      unaligned::wr32(e + lay->gateway, tail - i * lay->size);
      if (lay->count != 0) unaligned::wr32(e + lay->count, 1);
      memcpy(b + tail + RNHL_GW_SA_OFF, v.gw, v.gw[0]);
      tail += record_room(v.gw);
    }
  }
  *out = b;
  *out_len = static_cast<uint16_t>(total);
  return 0;
}
