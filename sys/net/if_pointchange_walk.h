#pragma once
// The order every point change walks its request in, shared by the
// interface layer's generic point changes and the forwarding side's: the
// changed fields lowest bit first (bit 0x1 stands for the flags, each
// changed flag bit visited lowest first), then the TLVs of the info block,
// then the message's items; the first refusal ends the walk and the bits
// collected so far are dropped.
//
// A level supplies: kFlagBits (what a flags change adds), fields(),
// flags(), field(f, bits), flag(f, bits), tlv(type, tlv, bits), block(),
// walk_ifd(), walk_ifl(), items(bits) and done(bits).

#include "idl/rts_idl.h"
#include "net/if_pointchange.h"
#include "net/if_var_req.h"

// One changed field of a level; the flags field visits every changed flag.
template <typename Level>
int if_pointchange_field(Level &lv, uint32_t field, uint32_t *bits) {
  if (field != 0x1) return lv.field(field, bits);
  *bits |= Level::kFlagBits;
  for (uint64_t flags = lv.flags(); flags != 0; flags &= flags - 1)
    if (int err = lv.flag(flags & -flags, bits); err != 0) return err;
  return 0;
}

// Every item of a decoded message but the carrier of the raw block.
template <typename Fn>
int if_pointchange_items(const struct rts_hdr *h, Fn fn) {
  if (h == nullptr) return 0;
  for (uint32_t i = 0; i < h->info_count; i++) {
    const struct rts_msg_info *info = h->info[i];
    if (info == nullptr || info->type == IFINFO_TYPE_GENERIC) continue;
    if (int err = fn(info); err != 0) return err;
  }
  return 0;
}

template <typename Level>
int if_pointchange_walk(Level lv) {
  uint32_t bits = 0;
  for (uint32_t fields = lv.fields(); fields != 0; fields &= fields - 1)
    if (int err = if_pointchange_field(lv, fields & -fields, &bits); err != 0) return err;
  if (struct ifd_devinfo_buf *b = lv.block(); b != nullptr && b->idb_kind == IFINFO_TLVS) {
    const uint8_t *p = static_cast<const uint8_t *>(b->idb_data);
    uint32_t remain = b->idb_len;
    while (const uint8_t *t = iftlv_getnext(lv.walk_ifd(), lv.walk_ifl(), &p, &remain)) {
      uint16_t type;
      __builtin_memcpy(&type, t, sizeof type);
      if (int err = lv.tlv(type, t, &bits); err != 0) return err;
    }
  }
  if (int err = lv.items(&bits); err != 0) return err;
  lv.done(bits);
  return 0;
}
