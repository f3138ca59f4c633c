// Socket addresses in messages. The encoders turn the address a record
// points to into the address union on the fly; the decoders rebuild an
// ordinary socket address from the decoded union in memory taken from the
// caller's allocator. sdl2idl and idl2sdl convert link-level addresses to
// and from their structured form.

#include "idl/sockaddr_idl.h"

#include "idl/idl_steps.h"
#include "sys/libkern.h"

namespace {

// Fixed part of a link-level address: length, family, option kind, a spare
// byte, the interface index, link type and the name, address and selector
// lengths.
constexpr uint32_t kSdlHeader = 12;
// The VLAN option: 16 fixed bytes at the start of the data, then entries.
constexpr uint32_t kVlanFixed = 16;
constexpr uint32_t kVlanEntry = 6;
constexpr uint32_t kAtmInfo = 152;  // kind 11, and the first part of kind 18
constexpr uint32_t kAtmRepl = 8;    // the second part of kind 18

constexpr uint32_t kKindVlan = 6;
constexpr uint32_t kKindTunnel = 1;
constexpr uint32_t kKindAtm = 11;
constexpr uint32_t kKindAtmRepl = 18;

// Length of the option trailer of each kind; 0 for kinds without one and
// for the VLAN option, which sits before the data.
uint32_t trailer_len(uint32_t kind) {
  switch (kind) {
    case 1: return 4;
    case 2: return 16;
    case 3: return 6;
    case 4: return 4;
    case 8: return 40;
    case 9: return 17;
    case 10: return 15;
    case 11: return kAtmInfo;
    case 12: return 8;
    case 14: return 30;
    case 15: return 88;
    case 18: return kAtmInfo + kAtmRepl;
    default: return 0;
  }
}

inline const uint8_t *bytes(const struct sockaddr *sa) {
  return reinterpret_cast<const uint8_t *>(sa);
}
inline uint8_t *bytes(struct sockaddr *sa) { return reinterpret_cast<uint8_t *>(sa); }

inline uint16_t ld16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
inline void st16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }

uint8_t *carve(uint8_t **cursor, uint32_t len, uint32_t align) {
  uintptr_t p = reinterpret_cast<uintptr_t>(*cursor);
  p = (p + align - 1) & ~static_cast<uintptr_t>(align - 1);
  *cursor = reinterpret_cast<uint8_t *>(p + ((len + 3) & ~3u));
  return reinterpret_cast<uint8_t *>(p);
}

struct sdl_info *new_info(uint8_t **cursor, uint32_t kind, const uint8_t *src, uint32_t len) {
  auto *si = reinterpret_cast<struct sdl_info *>(
      carve(cursor, sizeof(struct sdl_info), alignof(struct sdl_info)));
  memset(si, 0, sizeof *si);
  si->type = kind;
  memcpy(si->u.storage, src, len);
  return si;
}

void sdl2idl_vlan(const uint8_t *a, uint32_t total, struct idl_sockaddr_dl *rec, uint8_t **cursor) {
  uint32_t n = (a[10] - kVlanFixed) / kVlanEntry;
  uint32_t vlan = kVlanFixed + kVlanEntry * n;
  struct sdl_info *si = new_info(cursor, kKindVlan, a, 0);
  struct vlan_tag_map_idl *m = &si->u.vlan_tag_map_idl;
  m->tag.vlan_ids = reinterpret_cast<uint16_t *>(carve(cursor, 4, alignof(uint16_t)));
  m->tag.vlan_ids[0] = ld16(a + 12);
  m->tag.vlan_ids[1] = ld16(a + 14);
  m->tag.vlan_ids_count = 2;
  m->tag.tag2 = ld16(a + 16);
  m->tag.native_vlan = ld16(a + 18);
  m->tag.tag4 = ld16(a + 20);
  m->tag.list5 = reinterpret_cast<uint16_t *>(carve(cursor, 4, alignof(uint16_t)));
  m->tag.list5[0] = ld16(a + 22);
  m->tag.list5[1] = ld16(a + 24);
  m->tag.list5_count = 2;
  m->tag.ntags = ld16(a + 26);
  if (n) {
    m->map = reinterpret_cast<struct vlan_map_idl *>(
        carve(cursor, n * sizeof(struct vlan_map_idl), alignof(struct vlan_map_idl)));
    memcpy(m->map, a + kSdlHeader + kVlanFixed, n * sizeof(struct vlan_map_idl));
  }
  m->map_count = n;
  rec->alen = static_cast<uint8_t>(a[10] - vlan);
  rec->data_len = total - kSdlHeader - vlan;
  rec->data = carve(cursor, rec->data_len, 4);
  memcpy(rec->data, a + kSdlHeader + vlan, rec->data_len);
  rec->info = si;
  rec->info_count = 1;
}

}  // namespace

static_assert(sizeof(struct vlan_map_idl) == kVlanEntry, "a VLAN entry is copied whole");

void sdl2idl(const struct sockaddr *addr, struct idl_sockaddr_dl *rec, uint8_t **cursor) {
  const uint8_t *a = bytes(addr);
  uint32_t total = a[0] < kSdlHeader ? kSdlHeader : a[0];
  uint32_t kind = a[2];
  memset(rec, 0, sizeof *rec);
  rec->family = a[1];
  memcpy(&rec->index, a + 4, 4);
  rec->type = a[8];
  rec->nlen = a[9];
  rec->alen = a[10];
  rec->slen = a[11];

  // An address too short for the option its kind announces carries only
  // its data.
  if (kind == kKindVlan && a[10] >= kVlanFixed &&
      total >= kSdlHeader + kVlanFixed + kVlanEntry * ((a[10] - kVlanFixed) / kVlanEntry)) {
    sdl2idl_vlan(a, total, rec, cursor);
    return;
  }
  uint32_t tl = trailer_len(kind);
  if (tl == 0 || total < kSdlHeader + tl) {
    rec->data_len = total - kSdlHeader;
    rec->data = carve(cursor, rec->data_len, 4);
    memcpy(rec->data, a + kSdlHeader, rec->data_len);
    return;
  }
  rec->data_len = total - kSdlHeader - tl;
  if (rec->data_len) {
    rec->data = carve(cursor, rec->data_len, 4);
    memcpy(rec->data, a + kSdlHeader, rec->data_len);
  }
  const uint8_t *trailer = a + total - tl;
  if (kind == kKindAtmRepl) {
    struct sdl_info *first = new_info(cursor, kKindAtm, trailer, kAtmInfo);
    new_info(cursor, kKindAtmRepl, trailer + kAtmInfo, kAtmRepl);
    rec->info = first;
    rec->info_count = 2;
    return;
  }
  rec->info = new_info(cursor, kind, trailer, tl);
  rec->info_count = 1;
  if (kind == kKindTunnel) rec->slen = static_cast<uint8_t>(rec->slen - tl);
}

uint32_t idl2sdl(const struct idl_sockaddr_dl *rec, struct sockaddr *addr) {
  // The VLAN option of the first kind-6 record goes before the data.
  const struct vlan_tag_map_idl *vlan = nullptr;
  for (uint32_t i = 0; i < rec->info_count && rec->info; i++)
    if (rec->info[i].type == kKindVlan) {
      vlan = &rec->info[i].u.vlan_tag_map_idl;
      break;
    }
  uint32_t vlan_len = vlan ? kVlanFixed + kVlanEntry * vlan->map_count : 0;
  uint32_t len = kSdlHeader + vlan_len + rec->data_len;
  for (uint32_t i = 0; i < rec->info_count && rec->info; i++) {
    uint32_t k = rec->info[i].type;
    if (k == kKindAtmRepl) len += kAtmRepl;
    else if (k != kKindVlan) len += trailer_len(k);
  }
  if (!addr) return len;

  uint8_t *a = bytes(addr);
  memset(a, 0, len);
  a[1] = rec->family;
  memcpy(a + 4, &rec->index, 4);
  a[8] = rec->type;
  a[9] = rec->nlen;
  a[10] = rec->alen;
  a[11] = rec->slen;
  if (rec->data_len) memcpy(a + kSdlHeader + vlan_len, rec->data, rec->data_len);
  uint32_t end = kSdlHeader + vlan_len + rec->data_len;
  bool vlan_done = false;
  for (uint32_t i = 0; i < rec->info_count && rec->info; i++) {
    const struct sdl_info *si = &rec->info[i];
    uint32_t k = si->type;
    a[2] = static_cast<uint8_t>(k);
    if (k == kKindVlan) {
      if (vlan_done) continue;
      vlan_done = true;
      const struct vlan_tag_idl *t = &vlan->tag;
      for (uint32_t j = 0; j < 2 && j < t->vlan_ids_count && t->vlan_ids; j++)
        st16(a + 12 + 2 * j, t->vlan_ids[j]);
      st16(a + 16, t->tag2);
      st16(a + 18, t->native_vlan);
      st16(a + 20, t->tag4);
      for (uint32_t j = 0; j < 2 && j < t->list5_count && t->list5; j++)
        st16(a + 22 + 2 * j, t->list5[j]);
      st16(a + 26, t->ntags);
      if (vlan->map_count && vlan->map)
        memcpy(a + kSdlHeader + kVlanFixed, vlan->map, kVlanEntry * vlan->map_count);
      a[10] = static_cast<uint8_t>(a[10] + vlan_len);
      continue;
    }
    // The kind-18 record is the tail of the ATM option: it follows the
    // kind-11 part when there is one.
    uint32_t tl = k == kKindAtmRepl ? kAtmRepl : trailer_len(k);
    memcpy(a + end, si->u.storage, tl);
    end += tl;
    if (k == kKindTunnel) a[11] = static_cast<uint8_t>(a[11] + tl);
  }
  a[0] = static_cast<uint8_t>(len);
  return len;
}

namespace {

// Builds the union an address travels as. scratch holds what sdl2idl
// carves.
const struct sockaddr_idl_int *wire_form(const struct sockaddr_idl *rec,
                                         struct sockaddr_idl_int *tmp, uint8_t *scratch) {
  if (!rec->addr) return &rec->sa;
  const uint8_t *a = bytes(rec->addr);
  idl_steps::zero_bytes(tmp, sizeof *tmp);
  if (a[1] == IDL_AF_LINK) {
    tmp->type = 1;
    uint8_t *cursor = scratch;
    sdl2idl(rec->addr, &tmp->u.idl_sockaddr_dl, &cursor);
  } else {
    tmp->type = 0;
    tmp->u.idl_sockaddr_gen.addr = const_cast<uint8_t *>(a);
    tmp->u.idl_sockaddr_gen.addr_len = a[0];
  }
  return tmp;
}

// Whether a decoded link-level record describes an address that can be
// rebuilt: at most 255 bytes, lengths within its data, and options as the
// conversion makes them (none, one, or the ATM pair).
bool rebuildable(const struct idl_sockaddr_dl *dl) {
  if (uint32_t{dl->nlen} + dl->alen + dl->slen > dl->data_len) return false;
  if (dl->info_count > 2) return false;
  if (dl->info_count == 2 && (dl->info[0].type != kKindAtm || dl->info[1].type != kKindAtmRepl))
    return false;
  // The replication record is only the tail of the ATM pair.
  if (dl->info_count == 1 && dl->info[0].type == kKindAtmRepl) return false;
  return idl2sdl(dl, nullptr) <= 255;
}

// The address after the union was decoded: step 2 onwards of decoding.
int32_t rebuild(struct sockaddr_idl *rec, int32_t r, idl_alloc_fn alloc, void *ctx) {
  if (rec->sa.type == 0) {
    const struct idl_sockaddr_gen *g = &rec->sa.u.idl_sockaddr_gen;
    // The bytes must hold the length and family bytes and the length they
    // announce, or the address could not be encoded again; link-level
    // addresses always travel in their structured form.
    if (g->addr_len) {
      if (g->addr_len < 2 || g->addr[0] < 2 || g->addr[0] > g->addr_len) return IDL_EMALFORMED;
      if (g->addr[1] == IDL_AF_LINK) return IDL_EMALFORMED;
    }
    rec->addr = reinterpret_cast<struct sockaddr *>(g->addr);
    return r;
  }
  if (rec->sa.type != 1) return r;
  const struct idl_sockaddr_dl *dl = &rec->sa.u.idl_sockaddr_dl;
  if (!rebuildable(dl)) return IDL_EMALFORMED;
  uint32_t len = idl2sdl(dl, nullptr);
  if (!alloc) return IDL_ENOMEM;
  void *p = alloc(len, ctx);
  if (!p) return IDL_ENOMEM;
  rec->addr = static_cast<struct sockaddr *>(p);
  idl2sdl(dl, rec->addr);
  return r;
}

void release_addr(struct sockaddr_idl *rec, idl_release_fn rel, void *ctx) {
  if (rec->sa.type == 1 && rec->addr) rel(rec->addr, ctx);
}

// Entry points of the descriptor, with the generic signatures.
uint32_t d_tlv_encode(const void *rec, const void *mask, void *buf, uint32_t size) {
  return tlv_encode_sockaddr_idl_0(static_cast<const struct sockaddr_idl *>(rec),
                                   static_cast<const struct sockaddr_idl_mask *>(mask), buf, size);
}
int32_t d_tlv_decode(void *rec, void *mask, const void *data, uint32_t len, idl_alloc_fn alloc,
                     void *ctx) {
  return tlv_decode_sockaddr_idl_0(static_cast<struct sockaddr_idl *>(rec),
                                   static_cast<struct sockaddr_idl_mask *>(mask), data, len, alloc,
                                   ctx);
}
void d_tlv_release(void *rec, void *mask, idl_release_fn rel, void *ctx) {
  tlv_release_sockaddr_idl_0(static_cast<struct sockaddr_idl *>(rec),
                             static_cast<struct sockaddr_idl_mask *>(mask), rel, ctx);
}
uint32_t d_idr_encode(const void *rec, void *buf, uint32_t size) {
  return idr_encode_sockaddr_idl_0(static_cast<const struct sockaddr_idl *>(rec), buf, size);
}
int32_t d_idr_decode(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx) {
  return idr_decode_sockaddr_idl_0(static_cast<struct sockaddr_idl *>(rec), data, len, alloc, ctx);
}
void d_idr_release(void *rec, idl_release_fn rel, void *ctx) {
  idr_release_sockaddr_idl_0(static_cast<struct sockaddr_idl *>(rec), rel, ctx);
}

}  // namespace

const idl_record idl_desc_sockaddr_idl = {
    "sockaddr_idl", sizeof(struct sockaddr_idl), sizeof(struct sockaddr_idl_mask),
    IDL_R_OWNS | IDL_R_EXTERN, nullptr, 0, nullptr, 0, 0, 0, 0,
    d_tlv_encode, d_tlv_decode, d_tlv_release, d_idr_encode, d_idr_decode, d_idr_release};

uint32_t tlv_encode_sockaddr_idl_0(const struct sockaddr_idl *rec,
                                   const struct sockaddr_idl_mask *mask, void *buf,
                                   uint32_t size) {
  struct sockaddr_idl_int tmp;
  alignas(8) uint8_t scratch[IDL_SDL_SCRATCH];
  return tlv_encode_sockaddr_idl_int_0(wire_form(rec, &tmp, scratch), mask ? &mask->sa : nullptr,
                                       buf, size);
}

uint32_t idr_encode_sockaddr_idl_0(const struct sockaddr_idl *rec, void *buf, uint32_t size) {
  struct sockaddr_idl_int tmp;
  alignas(8) uint8_t scratch[IDL_SDL_SCRATCH];
  return idr_encode_sockaddr_idl_int_0(wire_form(rec, &tmp, scratch), buf, size);
}

int32_t tlv_decode_sockaddr_idl_0(struct sockaddr_idl *rec, struct sockaddr_idl_mask *mask,
                                  const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx) {
  memset(rec, 0, sizeof *rec);
  int32_t r = tlv_decode_sockaddr_idl_int_0(&rec->sa, mask ? &mask->sa : nullptr, data, len,
                                            alloc, ctx);
  if (r < 0) return r;
  return rebuild(rec, r, alloc, ctx);
}

int32_t idr_decode_sockaddr_idl_0(struct sockaddr_idl *rec, const void *data, uint32_t len,
                                  idl_alloc_fn alloc, void *ctx) {
  idl_steps::zero_bytes(rec, sizeof *rec);
  int32_t r = idr_decode_sockaddr_idl_int_0(&rec->sa, data, len, alloc, ctx);
  if (r < 0) return r;
  return rebuild(rec, r, alloc, ctx);
}

void tlv_release_sockaddr_idl_0(struct sockaddr_idl *rec, struct sockaddr_idl_mask *mask,
                                idl_release_fn rel, void *ctx) {
  release_addr(rec, rel, ctx);
  tlv_release_sockaddr_idl_int_0(&rec->sa, mask ? &mask->sa : nullptr, rel, ctx);
}

void idr_release_sockaddr_idl_0(struct sockaddr_idl *rec, idl_release_fn rel, void *ctx) {
  release_addr(rec, rel, ctx);
  idr_release_sockaddr_idl_int_0(&rec->sa, rel, ctx);
}
