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
// walk_ifd(), walk_ifl(), items(bits) and done(bits); the bases below hold
// the parts read alike at every level.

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

// A decoded message starts with its header.
inline const struct rts_hdr *if_pointchange_hdr(const void *msg) { return static_cast<const struct rts_hdr *>(msg); }

// What every device, unit and family level reads of its request the same
// way; a level derives from one of these and adds kFlagBits, tlv(), items()
// and done() (and may hide flag() or walk_ifd()).
struct if_pointchange_device {
  ifd_t *ifd;
  struct ifdconfig_req *req;
  uint32_t fields() const { return req->idr_word_a; }
  uint64_t flags() const { return req->idr_word_b; }
  int flag(uint64_t f, uint32_t *bits) {
    return ifd_ifd_pointchange_flag(ifd, req, static_cast<uint32_t>(f), bits);
  }
  int field(uint32_t f, uint32_t *bits) { return ifd_ifd_pointchange_field(ifd, req, f, bits); }
  struct ifd_devinfo_buf *block() const { return req->idr_info; }
  const ifd_t *walk_ifd() const { return ifd; }
  const ifl_t *walk_ifl() const { return nullptr; }
  template <typename Fn>
  int each_item(Fn fn) const {
    return if_pointchange_items(if_pointchange_hdr(req->idr_msg), fn);
  }
};

struct if_pointchange_unit {
  ifd_t *ifd;
  ifl_t *ifl;
  struct iflconfig_req *req;
  uint32_t fields() const { return req->ilr_word_g; }
  uint64_t flags() const { return req->ilr_word_h; }
  int flag(uint64_t f, uint32_t *bits) {
    return ifd_ifl_pointchange_flag(ifl, req, static_cast<uint32_t>(f), bits);
  }
  int field(uint32_t f, uint32_t *bits) { return ifd_ifl_pointchange_field(ifl, req, f, bits); }
  struct ifd_devinfo_buf *block() const { return req->ilr_info; }
  const ifd_t *walk_ifd() const { return nullptr; }
  const ifl_t *walk_ifl() const { return ifl; }
  template <typename Fn>
  int each_item(Fn fn) const {
    return if_pointchange_items(if_pointchange_hdr(req->ilr_msg), fn);
  }
};

struct if_pointchange_family {
  ifl_t *ifl;
  iff_t *iff;
  struct iffconfig_req *req;
  uint32_t fields() const { return req->ifr_word_c; }
  uint64_t flags() const { return uint64_t{req->ifr_word_d[0]} | uint64_t{req->ifr_word_d[1]} << 32; }
  int flag(uint64_t f, uint32_t *bits) { return ifd_iff_pointchange_flag(iff, req, f, bits); }
  int field(uint32_t f, uint32_t *bits) { return ifd_iff_pointchange_field(iff, req, f, bits); }
  struct ifd_devinfo_buf *block() const { return req->ifr_info; }
  const ifd_t *walk_ifd() const { return nullptr; }
  const ifl_t *walk_ifl() const { return ifl; }
};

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
