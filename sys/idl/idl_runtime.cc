// The codec interpreter. Every generated record is a table of fields; the
// functions here walk that table to write and read the self-describing TLV
// form and the packed IDR form, and to hand back what decoding allocated.
// Record and wire bytes are reached only through byte copies, so neither
// side needs any alignment.

#include "idl/idl_runtime.h"

#include "idl/idl_steps.h"

#include "sys/libkern.h"

namespace {

using namespace idl_steps;

// --- TLV encoding ------------------------------------------------------------

uint32_t tlv_union_encode(const idl_record *r, const void *rec, const void *mask, void *buf,
                          uint32_t size) {
  uint32_t disc = static_cast<uint32_t>(ld(rec, 4));
  const idl_row *row = idl_union_row(r, disc);
  const void *m = nullptr, *mm = nullptr;
  if (row && row->member) {
    if (row->pointer) {
      m = ldp(at(rec, r->storage));
      mm = mask ? ldp(mask) : nullptr;
    } else {
      m = at(rec, r->storage);
      mm = mask;
    }
  }
  if (!buf || size < IDL_UNION_HDR)
    return IDL_UNION_HDR + (m ? sub_tlv_encode(row->member, m, mm, nullptr, 0) : 0);
  uint32_t n = m ? sub_tlv_encode(row->member, m, mm, static_cast<uint8_t *>(buf) + IDL_UNION_HDR,
                                  size - IDL_UNION_HDR)
                 : 0;
  bool nt = net(r);
  wst(buf, 4, (r->flags & IDL_R_MAGIC) ? r->magic_tlv : 0, nt);
  wst(at(buf, 4), 4, n, nt);
  wst(at(buf, 8), 4, disc, nt);
  return IDL_UNION_HDR + n;
}

// --- TLV decoding ------------------------------------------------------------

// Field numbers are unique within a record, so the search may start
// anywhere; fields mostly come in order, so it starts after the last one.
const idl_field *find_field(const idl_record *r, uint32_t number, uint32_t *hint) {
  for (uint32_t k = 0, i = *hint; k < r->nfields; k++, i = i + 1 < r->nfields ? i + 1 : 0) {
    const idl_field &f = r->fields[i];
    if (f.kind != IDL_K_HIDDEN && f.number == number) {
      *hint = i + 1 < r->nfields ? i + 1 : 0;
      return &f;
    }
  }
  return nullptr;
}

// Reads the 12-byte header of an encoded union (magic, length,
// discriminant) shared by both forms. Returns 1 with the value length and
// the member's row when a member follows; otherwise the decode result, the
// discriminant left all-ones where nothing could be read.
int32_t union_header(const idl_record *r, void *rec, const uint8_t *data, uint32_t len,
                     uint32_t magic, uint32_t *lenp, const idl_row **rowp) {
  uint32_t l;
  if (int32_t e = union_envelope(r->flags & IDL_R_MAGIC, magic, net(r), rec, data, len, &l); e != 1)
    return e;
  const idl_row *row = idl_union_row(r, static_cast<uint32_t>(ld(rec, 4)));
  if (!row || !row->member) return IDL_ENODECODER;
  *lenp = l;
  *rowp = row;
  return 1;
}

int32_t tlv_union_decode(const idl_record *r, void *rec, void *mask, const uint8_t *data,
                         uint32_t len, idl_alloc_fn alloc, void *ctx) {
  uint32_t l;
  const idl_row *row;
  if (int32_t e = union_header(r, rec, data, len, r->magic_tlv, &l, &row); e != 1) return e;
  const idl_record *sub = row->member;
  void *m, *mm;
  if (row->pointer) {
    stp(at(rec, r->storage), nullptr);
    if (mask) stp(mask, nullptr);
    if (!alloc) return IDL_ENOMEM;
    m = alloc(sub->size, ctx);
    if (!m) return IDL_ENOMEM;
    zero_bytes(m, sub->size);
    stp(at(rec, r->storage), m);
    mm = nullptr;
    if (mask) {
      mm = alloc(sub->map, ctx);
      if (!mm) return IDL_ENOMEM;
      zero_bytes(mm, sub->map);
      stp(mask, mm);
    }
  } else {
    m = at(rec, r->storage);
    mm = mask;
  }
  int32_t n = sub_tlv_decode(sub, m, mm, data + IDL_UNION_HDR, l, alloc, ctx);
  if (n < 0) return n;
  if (static_cast<uint32_t>(n) != l) return IDL_EMALFORMED;
  return static_cast<int32_t>(IDL_UNION_HDR + l);
}

// --- release -----------------------------------------------------------------

// One release for both forms: the IDR form has no masks.
void release_rec(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx, bool tlv);

void release_sub(const idl_record *sub, void *rec, void *mask, idl_release_fn rel, void *ctx,
                 bool tlv) {
  if (!(sub->flags & IDL_R_OWNS)) return;
  if (tlv) sub_tlv_release(sub, rec, mask, rel, ctx);
  else sub_idr_release(sub, rec, rel, ctx);
}

void release_union(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx,
                   bool tlv) {
  const idl_row *row = idl_union_row(r, static_cast<uint32_t>(ld(rec, 4)));
  if (!row || !row->member) return;
  if (!row->pointer) {
    release_sub(row->member, at(rec, r->storage), mask, rel, ctx, tlv);
    return;
  }
  void *m = ldp(at(rec, r->storage));
  if (!m) return;
  void *mm = (tlv && mask) ? ldp(mask) : nullptr;
  release_sub(row->member, m, mm, rel, ctx, tlv);
  rel(m, ctx);
  if (mm) rel(mm, ctx);
}

void release_rec(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx,
                 bool tlv) {
  if (!tlv) mask = nullptr;
  if (r->flags & IDL_R_UNION) {
    release_union(r, rec, mask, rel, ctx, tlv);
    return;
  }
  for (uint32_t i = 0; i < r->nfields; i++) {
    const idl_field &f = r->fields[i];
    switch (f.kind) {
      case IDL_K_BYTES: case IDL_K_VEC:
        if (void *p = var_ptr(rec, f)) rel(p, ctx);
        break;
      case IDL_K_REC:
        release_sub(f.sub, at(rec, f.off), mask ? at(mask, f.submask) : nullptr, rel, ctx, tlv);
        break;
      case IDL_K_RECN:
        for (uint32_t k = 0; k < f.count; k++)
          release_sub(f.sub, at(rec, f.off + k * f.sub->size),
                      mask ? at(mask, f.submask + k * f.sub->map) : nullptr, rel, ctx, tlv);
        break;
      case IDL_K_SEQ32: case IDL_K_SEQ: case IDL_K_SEQP: {
        uint8_t *arr = static_cast<uint8_t *>(var_ptr(rec, f));
        uint8_t *masks = mask ? static_cast<uint8_t *>(ldp(at(mask, f.submask))) : nullptr;
        if (arr) {
          uint32_t n = var_count(rec, f);
          for (uint32_t k = 0; k < n && f.kind != IDL_K_SEQ32; k++) {
            void *em = masks ? masks + k * elem_map(f) : nullptr;
            if (f.kind == IDL_K_SEQ) {
              release_sub(f.sub, arr + k * f.sub->size, em, rel, ctx, tlv);
            } else if (void *el = ldp(arr + k * sizeof(void *))) {
              release_sub(f.sub, el, em, rel, ctx, tlv);
              rel(el, ctx);
            }
          }
          rel(arr, ctx);
        }
        if (masks) rel(masks, ctx);
        break;
      }
      default:
        break;
    }
  }
}

// --- IDR ---------------------------------------------------------------------

uint32_t idr_union_encode(const idl_record *r, const void *rec, void *buf, uint32_t size) {
  uint32_t disc = static_cast<uint32_t>(ld(rec, 4));
  const idl_row *row = idl_union_row(r, disc);
  const void *m = nullptr;
  if (row && row->member) m = row->pointer ? ldp(at(rec, r->storage)) : at(rec, r->storage);
  return idr_union_put(r->flags & IDL_R_MAGIC, r->magic_idr, net(r), disc, buf, size,
                       [&](void *b, uint32_t n) { return m ? sub_idr_encode(row->member, m, b, n) : 0; });
}

int32_t idr_union_decode(const idl_record *r, void *rec, const uint8_t *data, uint32_t len,
                         idl_alloc_fn alloc, void *ctx) {
  uint32_t l;
  const idl_row *row;
  if (int32_t e = union_header(r, rec, data, len, r->magic_idr, &l, &row); e != 1) return e;
  const idl_record *sub = row->member;
  void *m = at(rec, r->storage);
  if (row->pointer && !(m = union_new_member(m, sub->size, alloc, ctx))) return IDL_ENOMEM;
  return union_end(sub_idr_decode(sub, m, data + IDL_UNION_HDR, l, alloc, ctx), l);
}

}  // namespace

// --- the interpreter's entry points -------------------------------------------

const idl_row *idl_union_row(const idl_record *r, uint32_t disc) {
  for (uint32_t i = 0; i < r->nrows; i++)
    if (disc >= r->rows[i].lo && disc <= r->rows[i].hi) return &r->rows[i];
  return nullptr;
}

uint32_t idl_tlv_encode(const idl_record *r, const void *rec, const void *mask, void *buf,
                        uint32_t size) {
  if (!buf) size = 0;
  if (r->flags & IDL_R_UNION) return tlv_union_encode(r, rec, mask, buf, size);
  tlv_writer w{static_cast<uint8_t *>(buf), size, 0, net(r), (r->flags & IDL_R_TLV16) != 0};
  for (uint32_t i = 0; i < r->nfields; i++) tlv_put(w, r->fields[i], rec, mask);
  return w.p;
}

int32_t idl_tlv_decode(const idl_record *r, void *rec, void *mask, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  const uint8_t *d = static_cast<const uint8_t *>(data);
  if (r->flags & IDL_R_UNION) return tlv_union_decode(r, rec, mask, d, len, alloc, ctx);
  zero_bytes(rec, r->size);
  if (mask) zero_bytes(mask, r->map);
  tlv_reader rd{d, len, net(r), (r->flags & IDL_R_TLV16) != 0};
  uint32_t hint = 0;
  return tlv_fields(rd, [&](uint32_t number, uint64_t q, uint32_t flen, uint64_t *end) -> int32_t {
    const idl_field *f = find_field(r, number, &hint);
    return f ? tlv_get(*f, rd, q, flen, rec, mask, alloc, ctx, end) : 0;
  });
}

void idl_tlv_release(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx) {
  release_rec(r, rec, mask, rel, ctx, true);
}

void idl_idr_release(const idl_record *r, void *rec, idl_release_fn rel, void *ctx) {
  release_rec(r, rec, nullptr, rel, ctx, false);
}

uint32_t idl_idr_encode(const idl_record *r, const void *rec, void *buf, uint32_t size) {
  if (!buf) size = 0;
  if (r->flags & IDL_R_UNION) return idr_union_encode(r, rec, buf, size);
  idr_writer w{static_cast<uint8_t *>(buf), size, 0, net(r)};
  for (uint32_t i = 0; i < r->nfields; i++) idr_put(w, r->fields[i], rec);
  return idr_put_end(w);
}

int32_t idl_idr_decode(const idl_record *r, void *rec, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  const uint8_t *d = static_cast<const uint8_t *>(data);
  if (r->flags & IDL_R_UNION) return idr_union_decode(r, rec, d, len, alloc, ctx);
  zero_bytes(rec, r->size);
  const bool nt = net(r);
  uint64_t p = 0;
  for (uint32_t i = 0; i < r->nfields; i++)
    if (int32_t rc = idr_get(r->fields[i], rec, d, len, nt, p, alloc, ctx); rc < 0) return rc;
  return idr_get_end(p, len);
}

// --- boxes, the probe and the stubs ------------------------------------------

namespace {
const idl_field box_u32_fields[] = {
    {"value", 1, IDL_K_U32, 4, 0, 0, 0, 0, 0, 0, 0, nullptr}};
const idl_field box_u16_fields[] = {
    {"value", 1, IDL_K_U16, 2, 0, 0, 0, 0, 0, 0, 0, nullptr}};

// A box is one field: its codecs are the field's steps, unrolled as the
// generated units unroll theirs.
template <const idl_field (&box)[1], uint32_t size>
uint32_t box_tlv_encode(const void *rec, const void *mask, void *buf, uint32_t n) {
  const idl_field &f = box[0];
  if (!buf) n = 0;
  tlv_writer w{static_cast<uint8_t *>(buf), n, 0, false, false};
  tlv_put(w, f, rec, mask);
  return w.p;
}
template <const idl_field (&box)[1], uint32_t size, uint32_t map>
int32_t box_tlv_decode(void *rec, void *mask, const void *data, uint32_t len, idl_alloc_fn alloc,
                       void *ctx) {
  const idl_field &f = box[0];
  zero_bytes(rec, size);
  if (mask) zero_bytes(mask, map);
  const tlv_reader rd{static_cast<const uint8_t *>(data), len, false, false};
  return tlv_fields(rd, [&](uint32_t number, uint64_t q, uint32_t flen, uint64_t *end) -> int32_t {
    return number == f.number ? tlv_get(f, rd, q, flen, rec, mask, alloc, ctx, end) : 0;
  });
}
template <const idl_field (&box)[1], uint32_t size>
uint32_t box_idr_encode(const void *rec, void *buf, uint32_t n) {
  const idl_field &f = box[0];
  if (!buf) n = 0;
  idr_writer w{static_cast<uint8_t *>(buf), n, 0, false};
  idr_put(w, f, rec);
  return idr_put_end(w);
}
template <const idl_field (&box)[1], uint32_t size>
int32_t box_idr_decode(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc, void *ctx) {
  const idl_field &f = box[0];
  zero_bytes(rec, size);
  uint64_t p = 0;
  if (int32_t rc = idr_get(f, rec, static_cast<const uint8_t *>(data), len, false, p, alloc, ctx); rc < 0)
    return rc;
  return idr_get_end(p, len);
}
}  // namespace

const idl_record idl_box_u32_rec = {"box u32", 4, 4, IDL_R_FIXED, box_u32_fields, 1,
                                    nullptr, 0, 0, 0, 0,
                                    box_tlv_encode<box_u32_fields, 4>,
                                    box_tlv_decode<box_u32_fields, 4, 4>, nullptr,
                                    box_idr_encode<box_u32_fields, 4>,
                                    box_idr_decode<box_u32_fields, 4>, nullptr};
const idl_record idl_box_u16_rec = {"box u16", 2, 4, IDL_R_FIXED, box_u16_fields, 1,
                                    nullptr, 0, 0, 0, 0,
                                    box_tlv_encode<box_u16_fields, 2>,
                                    box_tlv_decode<box_u16_fields, 2, 4>, nullptr,
                                    box_idr_encode<box_u16_fields, 2>,
                                    box_idr_decode<box_u16_fields, 2>, nullptr};

void tlv_mark_token(void *ptr, void *ctx) { *static_cast<uint32_t *>(ctx) = 1; }

uint32_t tlv_empty_encoder(const void *, const void *, void *, uint32_t) { return 0; }
int32_t tlv_empty_decoder(void *, void *, const void *, uint32_t, idl_alloc_fn, void *) {
  return IDL_ENODECODER;
}
void tlv_empty_releaser(void *, void *, idl_release_fn, void *) {}
uint32_t idr_empty_encoder(const void *, void *, uint32_t) { return 0; }
int32_t idr_empty_decoder(void *, const void *, uint32_t, idl_alloc_fn, void *) {
  return IDL_ENODECODER;
}
void idr_empty_releaser(void *, idl_release_fn, void *) {}
