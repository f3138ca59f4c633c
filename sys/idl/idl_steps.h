#pragma once
// The steps of the IDR codec and of the TLV codec, one field at a time,
// shared by the interpreter and by the straight-line codecs of generated
// units: a generated codec calls the same step for each of its fields with
// the field's constant descriptor, so both paths give one result.

#include "idl/idl_runtime.h"
#include "sys/libkern.h"

// Optimised builds force every step inline, so that a generated codec is
// straight-line code over constant descriptors. Checked builds leave the
// choice to the compiler: forced into every field of every generated codec,
// the steps make the generated units several times slower to build there.
#ifdef INVARIANTS
#define IDL_STEP
#else
#define IDL_STEP [[gnu::always_inline]]
#endif

namespace idl_steps {

// Copies and clears of record and wire bytes, a word at a time (the
// kernel's own routines go byte by byte).
IDL_STEP inline void copy_bytes(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *q = static_cast<const uint8_t *>(src);
  for (; n >= 8; n -= 8, d += 8, q += 8) __builtin_memcpy(d, q, 8);
  for (; n; n--) *d++ = *q++;
}
IDL_STEP inline void zero_bytes(void *dst, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  const uint64_t z = 0;
  for (; n >= 8; n -= 8, d += 8) __builtin_memcpy(d, &z, 8);
  for (; n; n--) *d++ = 0;
}

// --- loads and stores --------------------------------------------------------

IDL_STEP inline uint8_t *at(void *p, uint32_t off) { return static_cast<uint8_t *>(p) + off; }
IDL_STEP inline const uint8_t *at(const void *p, uint32_t off) {
  return static_cast<const uint8_t *>(p) + off;
}

// Fixed-size copies compile to plain loads and stores at any alignment.
IDL_STEP inline uint64_t ld(const void *p, unsigned w) {
  switch (w) {
    case 1: return *static_cast<const uint8_t *>(p);
    case 2: { uint16_t v; __builtin_memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; __builtin_memcpy(&v, p, 4); return v; }
    default: { uint64_t v; __builtin_memcpy(&v, p, 8); return v; }
  }
}

IDL_STEP inline void st(void *p, unsigned w, uint64_t v) {
  switch (w) {
    case 1: *static_cast<uint8_t *>(p) = static_cast<uint8_t>(v); break;
    case 2: { uint16_t x = static_cast<uint16_t>(v); __builtin_memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); __builtin_memcpy(p, &x, 4); break; }
    default: __builtin_memcpy(p, &v, 8); break;
  }
}

IDL_STEP inline uint64_t swap(uint64_t v, unsigned w) {
  switch (w) {
    case 2: return __builtin_bswap16(static_cast<uint16_t>(v));
    case 4: return __builtin_bswap32(static_cast<uint32_t>(v));
    case 8: return __builtin_bswap64(v);
    default: return v;
  }
}

// Wire integers: host order, or big-endian for network-order records.
IDL_STEP inline uint64_t wld(const void *p, unsigned w, bool net) {
  uint64_t v = ld(p, w);
  return net ? swap(v, w) : v;
}
IDL_STEP inline void wst(void *p, unsigned w, uint64_t v, bool net) { st(p, w, net ? swap(v, w) : v); }

IDL_STEP inline void *ldp(const void *p) { void *v; __builtin_memcpy(&v, p, sizeof v); return v; }
IDL_STEP inline void stp(void *p, void *v) { __builtin_memcpy(p, &v, sizeof v); }

IDL_STEP inline uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }
IDL_STEP inline uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

IDL_STEP inline bool net(const idl_record *r) { return r->flags & IDL_R_NETORDER; }

// --- fields ------------------------------------------------------------------

IDL_STEP inline bool mask_bit(const void *mask, const idl_field &f) {
  return *at(mask, f.moff) & (1u << f.mbit);
}
IDL_STEP inline void set_bit(void *mask, const idl_field &f) { *at(mask, f.moff) |= 1u << f.mbit; }

// Bit fields live in a u8 unit or in a 64-bit unit of two words, low word
// first, bit 0 the lowest bit of the low word.
IDL_STEP inline uint64_t unit_load(const void *rec, const idl_field &f) {
  if (f.width == 1) return ld(at(rec, f.off), 1);
  return ld(at(rec, f.off), 4) | (ld(at(rec, f.off + 4), 4) << 32);
}
IDL_STEP inline void unit_store(void *rec, const idl_field &f, uint64_t v) {
  if (f.width == 1) { st(at(rec, f.off), 1, v); return; }
  st(at(rec, f.off), 4, v);
  st(at(rec, f.off + 4), 4, v >> 32);
}
IDL_STEP inline uint64_t bits_mask(const idl_field &f) {
  return f.bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << f.bits) - 1;
}
IDL_STEP inline uint64_t bits_get(const void *rec, const idl_field &f) {
  return (unit_load(rec, f) >> f.bitpos) & bits_mask(f);
}
IDL_STEP inline void bits_set(void *rec, const idl_field &f, uint64_t v) {
  uint64_t m = bits_mask(f) << f.bitpos;
  unit_store(rec, f, (unit_load(rec, f) & ~m) | ((v << f.bitpos) & m));
}
// A bit field travels as a u8 (up to 8 bits) or a u32.
IDL_STEP inline unsigned bits_wire(const idl_field &f) { return f.bits <= 8 ? 1 : 4; }

// Width of the scalar a field carries on the wire.
IDL_STEP inline unsigned scalar_width(const idl_field &f) {
  switch (f.kind) {
    case IDL_K_FLEX: return 4;
    case IDL_K_BITS: return bits_wire(f);
    default: return f.width;
  }
}

IDL_STEP inline uint64_t scalar_get(const void *rec, const idl_field &f) {
  return f.kind == IDL_K_BITS ? bits_get(rec, f) : ld(at(rec, f.off), scalar_width(f));
}
IDL_STEP inline void scalar_set(void *rec, const idl_field &f, uint64_t v) {
  if (f.kind == IDL_K_BITS) bits_set(rec, f, v);
  else st(at(rec, f.off), scalar_width(f), v);
}

IDL_STEP inline bool is_scalar(uint8_t k) {
  return k == IDL_K_U8 || k == IDL_K_U16 || k == IDL_K_U32 || k == IDL_K_U64 ||
         k == IDL_K_I16 || k == IDL_K_FLEX || k == IDL_K_BITS;
}

// Element size in memory of a sequence.
IDL_STEP inline uint32_t elem_size(const idl_field &f) {
  if (f.kind == IDL_K_SEQ32) return 4;
  if (f.kind == IDL_K_SEQP) return sizeof(void *);
  return f.sub->size;
}
// Mask size of one element of a sequence.
IDL_STEP inline uint32_t elem_map(const idl_field &f) { return f.kind == IDL_K_SEQ32 ? 4 : f.sub->map; }

// The (pointer, count) pair of variable fields.
IDL_STEP inline void *var_ptr(const void *rec, const idl_field &f) { return ldp(at(rec, f.off)); }
IDL_STEP inline uint32_t var_count(const void *rec, const idl_field &f) {
  return static_cast<uint32_t>(ld(at(rec, f.off + sizeof(void *)), 4));
}
IDL_STEP inline void var_set(void *rec, const idl_field &f, void *p, uint32_t n) {
  stp(at(rec, f.off), p);
  st(at(rec, f.off + sizeof(void *)), 4, n);
}

// --- nested entry points -----------------------------------------------------

IDL_STEP inline uint32_t sub_tlv_encode(const idl_record *r, const void *rec, const void *mask, void *buf,
                        uint32_t size) {
  return r->tlv_encode ? r->tlv_encode(rec, mask, buf, size)
                       : idl_tlv_encode(r, rec, mask, buf, size);
}
IDL_STEP inline int32_t sub_tlv_decode(const idl_record *r, void *rec, void *mask, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  return r->tlv_decode ? r->tlv_decode(rec, mask, data, len, alloc, ctx)
                       : idl_tlv_decode(r, rec, mask, data, len, alloc, ctx);
}
IDL_STEP inline void sub_tlv_release(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx) {
  if (r->tlv_release) r->tlv_release(rec, mask, rel, ctx);
  else idl_tlv_release(r, rec, mask, rel, ctx);
}
IDL_STEP inline uint32_t sub_idr_encode(const idl_record *r, const void *rec, void *buf, uint32_t size) {
  return r->idr_encode ? r->idr_encode(rec, buf, size) : idl_idr_encode(r, rec, buf, size);
}
IDL_STEP inline int32_t sub_idr_decode(const idl_record *r, void *rec, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx) {
  return r->idr_decode ? r->idr_decode(rec, data, len, alloc, ctx)
                       : idl_idr_decode(r, rec, data, len, alloc, ctx);
}
IDL_STEP inline void sub_idr_release(const idl_record *r, void *rec, idl_release_fn rel, void *ctx) {
  if (r->idr_release) r->idr_release(rec, rel, ctx);
  else idl_idr_release(r, rec, rel, ctx);
}

// --- IDR ---------------------------------------------------------------------

IDL_STEP inline uint32_t idr_align(const idl_field &f) {
  switch (f.kind) {
    case IDL_K_U8: return 1;
    case IDL_K_U16: case IDL_K_I16: return 2;
    case IDL_K_BITS: return bits_wire(f);
    case IDL_K_FIXED: return f.width == 8 ? 4 : f.width;
    default: return 4;
  }
}

struct idr_writer {
  uint8_t *buf;
  uint32_t size;
  uint64_t p;
  bool net;
  IDL_STEP uint8_t *room(uint64_t len) { return (buf && p + len <= size) ? buf + p : nullptr; }
  IDL_STEP void zero_to(uint64_t to) {
    for (; p < to; p++)
      if (buf && p < size) buf[p] = 0;
  }
  IDL_STEP void word(uint64_t v, unsigned w) {
    if (uint8_t *d = room(w)) wst(d, w, v, net);
    p += w;
  }
  IDL_STEP uint32_t nested(const idl_record *sub, const void *rec) {
    uint32_t n = (buf && p <= size) ? sub_idr_encode(sub, rec, buf + p, size - static_cast<uint32_t>(p))
                                    : sub_idr_encode(sub, rec, nullptr, 0);
    p += n;
    return n;
  }
};

// --- unions ------------------------------------------------------------------

// The union envelope {magic or 0, member length, discriminant} before the
// member's form. Returns 1 with the member's length when a member follows,
// the discriminant stored in rec; otherwise the decode result, the
// discriminant left all-ones where nothing could be read.
IDL_STEP inline int32_t union_envelope(bool has_magic, uint32_t magic, bool nt, void *rec,
                                                     const uint8_t *data, uint32_t len, uint32_t *lenp) {
  if (len < IDL_UNION_HDR) {
    st(rec, 4, 0xFFFFFFFFu);
    return 0;
  }
  if (has_magic && wld(data, 4, nt) != magic) {
    st(rec, 4, 0xFFFFFFFFu);
    return IDL_EMAGIC;
  }
  uint32_t l = static_cast<uint32_t>(wld(data + 4, 4, nt));
  if (l >= IDL_UNION_LEN_WRAP) {
    st(rec, 4, 0xFFFFFFFFu);
    return IDL_EMALFORMED;
  }
  if (len - IDL_UNION_HDR < l) {
    st(rec, 4, 0xFFFFFFFFu);
    return 0;
  }
  st(rec, 4, wld(data + 8, 4, nt));
  *lenp = l;
  return 1;
}

// A union's IDR form: the envelope, then what enc(buf, size) writes of the
// member (0 bytes for none).
template <typename Enc>
IDL_STEP inline uint32_t idr_union_put(bool has_magic, uint32_t magic, bool nt, uint32_t disc,
                                                     void *buf, uint32_t size, Enc enc) {
  if (!buf || size < IDL_UNION_HDR) return IDL_UNION_HDR + enc(nullptr, 0);
  uint32_t n = enc(static_cast<uint8_t *>(buf) + IDL_UNION_HDR, size - IDL_UNION_HDR);
  wst(buf, 4, has_magic ? magic : 0, nt);
  wst(at(buf, 4), 4, n, nt);
  wst(at(buf, 8), 4, disc, nt);
  return IDL_UNION_HDR + n;
}

// The member's slot of a union of pointers, filled with a zeroed member of
// the given size taken from the allocator; null when there is none.
IDL_STEP inline void *union_new_member(void *slot, uint32_t size, idl_alloc_fn alloc, void *ctx) {
  stp(slot, nullptr);
  if (!alloc) return nullptr;
  void *m = alloc(size, ctx);
  if (!m) return nullptr;
  zero_bytes(m, size);
  stp(slot, m);
  return m;
}

// What a union's decoder returns once its member decoded to n.
IDL_STEP inline int32_t union_end(int32_t n, uint32_t l) {
  if (n < 0) return n;
  if (static_cast<uint32_t>(n) != l) return IDL_EMALFORMED;
  return static_cast<int32_t>(IDL_UNION_HDR + l);
}

// --- TLV encoding ------------------------------------------------------------

struct tlv_writer {
  uint8_t *buf;
  uint32_t size;
  uint32_t p;
  bool net;
  bool h16;  // {u16 number, u16 length} headers

  IDL_STEP uint32_t hdr() const { return h16 ? 4 : 8; }
  IDL_STEP bool fits(uint64_t end) const { return buf && end <= size; }
  IDL_STEP void header(uint32_t at_, uint32_t number, uint32_t len) {
    if (!fits(uint64_t{at_} + hdr())) return;
    if (h16) {
      wst(buf + at_, 2, number, true);
      wst(buf + at_ + 2, 2, len, true);
    } else {
      wst(buf + at_, 4, number, net);
      wst(buf + at_ + 4, 4, len, net);
    }
  }
  // Zero padding after a value that ended at end.
  IDL_STEP void pad(uint32_t end) {
    uint32_t to = round4(end);
    for (uint32_t i = end; i < to; i++)
      if (fits(uint64_t{i} + 1)) buf[i] = 0;
    p = to;
  }
  IDL_STEP uint8_t *room(uint32_t at_, uint32_t len) { return fits(uint64_t{at_} + len) ? buf + at_ : nullptr; }
};

// A field whose value is a nested encoding: header, then the encoder's output.
IDL_STEP inline void tlv_nested(tlv_writer &w, uint32_t number, const idl_record *sub, const void *rec,
                const void *mask) {
  uint32_t start = w.p, h = w.hdr();
  uint32_t n;
  if (!w.buf || uint64_t{start} + h > w.size)
    n = sub_tlv_encode(sub, rec, mask, nullptr, 0);
  else
    n = sub_tlv_encode(sub, rec, mask, w.buf + start + h, w.size - start - h);
  w.header(start, number, n);
  w.pad(start + h + n);
}

IDL_STEP inline void tlv_scalar(tlv_writer &w, uint32_t number, unsigned width, uint64_t v) {
  uint32_t start = w.p, h = w.hdr();
  if (uint8_t *d = w.room(start, h + width)) {
    w.header(start, number, width);
    wst(d + h, width, v, w.net);
  }
  w.pad(start + h + width);
}

// Fixed or variable array of scalars, or a byte string.
IDL_STEP inline void tlv_array(tlv_writer &w, uint32_t number, unsigned width, const uint8_t *src, uint32_t n) {
  uint32_t start = w.p, h = w.hdr(), len = n * width;
  if (uint8_t *d = w.room(start, h + len)) {
    w.header(start, number, len);
    if (src) {
      if (width == 1 || !w.net) {
        copy_bytes(d + h, src, len);
      } else {
        for (uint32_t i = 0; i < n; i++) wst(d + h + i * width, width, ld(src + i * width, width), true);
      }
    } else {
      zero_bytes(d + h, len);
    }
  }
  w.pad(start + h + len);
}

// One field of a record into the TLV form, when the mask (if any) has it.
IDL_STEP inline void tlv_put(tlv_writer &w, const idl_field &f, const void *rec,
                                           const void *mask) {
  if (f.kind == IDL_K_HIDDEN) return;
  if (mask && !mask_bit(mask, f)) return;
  const void *sm = mask ? at(mask, f.submask) : nullptr;
  switch (f.kind) {
    case IDL_K_FIXED:
      tlv_array(w, f.number, f.width, at(rec, f.off), f.count);
      break;
    case IDL_K_BYTES: case IDL_K_VEC:
      tlv_array(w, f.number, f.width, static_cast<const uint8_t *>(var_ptr(rec, f)), var_count(rec, f));
      break;
    case IDL_K_REC:
      tlv_nested(w, f.number, f.sub, at(rec, f.off), sm);
      break;
    case IDL_K_RECN:
      for (uint32_t k = 0; k < f.count; k++)
        tlv_nested(w, f.number, f.sub, at(rec, f.off + k * f.sub->size),
                   mask ? at(mask, f.submask + k * f.sub->map) : nullptr);
      break;
    case IDL_K_SEQ32: case IDL_K_SEQ: case IDL_K_SEQP: {
      const uint8_t *arr = static_cast<const uint8_t *>(var_ptr(rec, f));
      const uint8_t *masks = mask ? static_cast<const uint8_t *>(ldp(sm)) : nullptr;
      uint32_t n = arr ? var_count(rec, f) : 0;
      for (uint32_t k = 0; k < n; k++) {
        const void *em = masks ? masks + k * elem_map(f) : nullptr;
        if (f.kind == IDL_K_SEQ32)
          tlv_nested(w, f.number, &idl_box_u32_rec, arr + 4 * k, em);
        else if (f.kind == IDL_K_SEQ)
          tlv_nested(w, f.number, f.sub, arr + k * f.sub->size, em);
        else if (const void *el = ldp(arr + k * sizeof(void *)))
          tlv_nested(w, f.number, f.sub, el, em);
      }
      break;
    }
    default:
      tlv_scalar(w, f.number, scalar_width(f), scalar_get(rec, f));
      break;
  }
}

// --- TLV decoding ------------------------------------------------------------

struct tlv_reader {
  const uint8_t *data;
  uint32_t len;
  bool net;
  bool h16;
  IDL_STEP uint32_t hdr() const { return h16 ? 4 : 8; }
  // Reads the header at q; false when it does not lie within the input.
  IDL_STEP bool header(uint64_t q, uint32_t *number, uint32_t *flen) const {
    if (q + hdr() > len) return false;
    if (h16) {
      *number = static_cast<uint32_t>(wld(data + q, 2, true));
      *flen = static_cast<uint32_t>(wld(data + q + 2, 2, true));
    } else {
      *number = static_cast<uint32_t>(wld(data + q, 4, net));
      *flen = static_cast<uint32_t>(wld(data + q + 4, 4, net));
    }
    return true;
  }
};

// Whether a nested record already holds memory that a new decode would lose.
IDL_STEP inline bool holds_memory(const idl_record *sub, void *rec, void *mask) {
  if (!(sub->flags & IDL_R_OWNS)) return false;
  uint32_t token = 0;
  sub_tlv_release(sub, rec, mask, tlv_mark_token, &token);
  return token != 0;
}

// Decodes one nested value that must be consumed exactly.
IDL_STEP inline int32_t tlv_nested_decode(const idl_record *sub, void *rec, void *mask,
                                                        const uint8_t *v, uint32_t flen,
                                                        idl_alloc_fn alloc, void *ctx) {
  int32_t n = sub_tlv_decode(sub, rec, mask, v, flen, alloc, ctx);
  if (n < 0) return n;
  return static_cast<uint32_t>(n) == flen ? 0 : IDL_EMALFORMED;
}

// A run of fields of one number starting at q: the number of headers that
// lie within the input.
IDL_STEP inline uint32_t run_count(const tlv_reader &rd, uint64_t q, uint32_t number) {
  uint32_t count = 0, num, flen;
  while (rd.header(q, &num, &flen) && num == number) {
    count++;
    q += rd.hdr() + uint64_t{flen};
  }
  return count;
}

// The run of R[N] or sequence elements whose first header is at q. end
// receives the end of the last element.
IDL_STEP inline int32_t tlv_run(const idl_field &f, const tlv_reader &rd, uint64_t q,
                                              void *rec, void *mask, idl_alloc_fn alloc, void *ctx,
                                              uint64_t *end) {
  const uint32_t h = rd.hdr();
  uint32_t num, flen;
  if (f.kind == IDL_K_RECN) {
    uint32_t i = 0;
    while (rd.header(q, &num, &flen) && num == f.number) {
      uint64_t e = q + h + uint64_t{flen};
      if (e > rd.len) return IDL_EMALFORMED;
      if (i < f.count) {
        void *el = at(rec, f.off + i * f.sub->size);
        void *em = mask ? at(mask, f.submask + i * f.sub->map) : nullptr;
        if (holds_memory(f.sub, el, em)) return IDL_EMALFORMED;
        int32_t rc = tlv_nested_decode(f.sub, el, em, rd.data + q + h, flen, alloc, ctx);
        if (rc < 0) return rc;
      }
      i++;
      q = e;
    }
    *end = q;
    return 0;
  }

  if (var_ptr(rec, f)) return IDL_EMALFORMED;
  uint32_t count = run_count(rd, q, f.number);
  if (!alloc) return IDL_ENOMEM;
  uint32_t es = elem_size(f);
  void *arr = alloc(count * es, ctx);
  if (!arr) return IDL_ENOMEM;
  zero_bytes(arr, count * es);
  var_set(rec, f, arr, count);
  uint8_t *masks = nullptr;
  if (mask) {
    masks = static_cast<uint8_t *>(ldp(at(mask, f.submask)));
    if (!masks) {
      uint32_t ms = count * elem_map(f);
      masks = static_cast<uint8_t *>(alloc(ms, ctx));
      if (!masks) return IDL_ENOMEM;
      zero_bytes(masks, ms);
      stp(at(mask, f.submask), masks);
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    if (!rd.header(q, &num, &flen) || num != f.number) return IDL_EMALFORMED;
    uint64_t e = q + h + uint64_t{flen};
    if (e > rd.len) return IDL_EMALFORMED;
    void *em = masks ? masks + i * elem_map(f) : nullptr;
    void *el;
    const idl_record *sub = f.sub;
    if (f.kind == IDL_K_SEQP) {
      el = alloc(sub->size, ctx);
      if (!el) return IDL_ENOMEM;
      zero_bytes(el, sub->size);
      stp(static_cast<uint8_t *>(arr) + i * es, el);
    } else {
      el = static_cast<uint8_t *>(arr) + i * es;
      if (f.kind == IDL_K_SEQ32) sub = &idl_box_u32_rec;
    }
    int32_t rc = tlv_nested_decode(sub, el, em, rd.data + q + h, flen, alloc, ctx);
    if (rc < 0) return rc;
    q = e;
  }
  *end = q;
  return 0;
}

// The value of the field whose header is at q and whose value takes flen
// bytes: 0, or a decoder result below 0. end, set to the end of the value,
// moves past the last element of a run.
IDL_STEP inline int32_t tlv_field(const idl_field &f, const tlv_reader &rd, uint64_t q,
                                                uint32_t flen, void *rec, void *mask,
                                                idl_alloc_fn alloc, void *ctx, uint64_t *end) {
  const uint8_t *v = rd.data + q + rd.hdr();
  *end = q + rd.hdr() + uint64_t{flen};
  switch (f.kind) {
    case IDL_K_FLEX: {
      uint32_t x = 0;
      if (flen == 1) x = static_cast<uint32_t>(ld(v, 1));
      else if (flen == 2) x = static_cast<uint32_t>(wld(v, 2, rd.net));
      else if (flen == 4 || flen == 8) x = static_cast<uint32_t>(wld(v, 4, rd.net));
      st(at(rec, f.off), 4, x);
      return 0;
    }
    case IDL_K_U8: case IDL_K_U16: case IDL_K_U32: case IDL_K_U64: case IDL_K_I16:
    case IDL_K_BITS: {
      unsigned w = scalar_width(f);
      if (flen < w) return IDL_EMALFORMED;
      scalar_set(rec, f, wld(v, w, rd.net));
      return 0;
    }
    case IDL_K_FIXED: {
      uint32_t n = flen / f.width;
      if (n > f.count) n = f.count;
      uint8_t *d = at(rec, f.off);
      // A repeated array replaces the earlier value whole, never mixing the two.
      zero_bytes(d, f.count * f.width);
      for (uint32_t i = 0; i < n; i++) st(d + i * f.width, f.width, wld(v + i * f.width, f.width, rd.net));
      return 0;
    }
    case IDL_K_BYTES: case IDL_K_VEC: {
      if (var_ptr(rec, f)) return IDL_EMALFORMED;
      uint32_t n = flen / f.width;
      var_set(rec, f, nullptr, n);
      if (n == 0) return 0;
      if (!alloc) return IDL_ENOMEM;
      uint8_t *d = static_cast<uint8_t *>(alloc(n * f.width, ctx));
      if (!d) return IDL_ENOMEM;
      var_set(rec, f, d, n);
      for (uint32_t i = 0; i < n; i++) st(d + i * f.width, f.width, wld(v + i * f.width, f.width, rd.net));
      return 0;
    }
    case IDL_K_REC: {
      void *sm = mask ? at(mask, f.submask) : nullptr;
      if (holds_memory(f.sub, at(rec, f.off), sm)) return IDL_EMALFORMED;
      return tlv_nested_decode(f.sub, at(rec, f.off), sm, v, flen, alloc, ctx);
    }
    default:
      return tlv_run(f, rd, q, rec, mask, alloc, ctx, end);
  }
}

// One field whose header is at q, unless the mask (if any) already has it;
// the mask then gets it. end as for tlv_field.
IDL_STEP inline int32_t tlv_get(const idl_field &f, const tlv_reader &rd, uint64_t q,
                                              uint32_t flen, void *rec, void *mask,
                                              idl_alloc_fn alloc, void *ctx, uint64_t *end) {
  if (mask && mask_bit(mask, f)) return 0;
  int32_t rc = tlv_field(f, rd, q, flen, rec, mask, alloc, ctx, end);
  if (rc < 0) return rc;
  if (mask) set_bit(mask, f);
  return 0;
}

// The walk over the fields of a record's TLV form, which field(number, q,
// flen, &end) decodes one at a time (0 for a number the record does not
// have): the length taken, or a decoder result below 0.
template <typename F>
IDL_STEP inline int32_t tlv_fields(const tlv_reader &rd, F &&field) {
  uint64_t p = 0;
  uint32_t number, flen;
  while (rd.header(p, &number, &flen)) {
    uint64_t end = p + rd.hdr() + uint64_t{flen};
    if (end > rd.len) break;
    if (int32_t rc = field(number, p, flen, &end); rc < 0) return rc;
    if (round4(end) > rd.len) return static_cast<int32_t>(end);
    p = round4(end);
  }
  return static_cast<int32_t>(p);
}

// --- IDR encoding and decoding ----------------------------------------------

// One field of a record into the IDR form.
IDL_STEP inline void idr_put(idr_writer &w, const idl_field &f, const void *rec) {
  if (f.kind == IDL_K_HIDDEN) return;
  uint32_t a = idr_align(f);
  w.zero_to((w.p + a - 1) & ~uint64_t{a - 1});
  switch (f.kind) {
    case IDL_K_FIXED:
      // One field: written whole when it fits, else not at all.
      if (w.room(uint64_t{f.count} * f.width))
        for (uint32_t k = 0; k < f.count; k++) w.word(ld(at(rec, f.off + k * f.width), f.width), f.width);
      else
        w.p += uint64_t{f.count} * f.width;
      break;
    case IDL_K_BYTES: {
      uint32_t n = var_count(rec, f);
      const uint8_t *src = static_cast<const uint8_t *>(var_ptr(rec, f));
      if (uint8_t *d = w.room(uint64_t{4} + n)) {
        wst(d, 4, n, w.net);
        if (n) {
          if (src) copy_bytes(d + 4, src, n);
          else zero_bytes(d + 4, n);
        }
      }
      w.p += uint64_t{4} + n;
      break;
    }
    case IDL_K_VEC: {
      uint32_t n = var_count(rec, f);
      const uint8_t *src = static_cast<const uint8_t *>(var_ptr(rec, f));
      w.word(n, 4);
      for (uint32_t k = 0; k < n; k++) w.word(src ? ld(src + k * f.width, f.width) : 0, f.width);
      break;
    }
    case IDL_K_REC:
      w.nested(f.sub, at(rec, f.off));
      break;
    case IDL_K_RECN:
      for (uint32_t k = 0; k < f.count; k++) w.nested(f.sub, at(rec, f.off + k * f.sub->size));
      break;
    case IDL_K_SEQ32: case IDL_K_SEQ: case IDL_K_SEQP: {
      const uint8_t *arr = static_cast<const uint8_t *>(var_ptr(rec, f));
      uint32_t n = arr ? var_count(rec, f) : 0;
      if (f.kind == IDL_K_SEQP) {
        // Only non-null elements travel; the count says how many.
        uint32_t live = 0;
        for (uint32_t k = 0; k < n; k++) live += ldp(arr + k * sizeof(void *)) != nullptr;
        w.word(live, 4);
        for (uint32_t k = 0; k < n; k++)
          if (const void *el = ldp(arr + k * sizeof(void *))) w.nested(f.sub, el);
      } else if (f.kind == IDL_K_SEQ) {
        w.word(n, 4);
        for (uint32_t k = 0; k < n; k++) w.nested(f.sub, arr + k * f.sub->size);
      } else {
        w.word(n, 4);
        for (uint32_t k = 0; k < n; k++) w.word(ld(arr + 4 * k, 4), 4);
      }
      break;
    }
    default:
      w.word(scalar_get(rec, f), scalar_width(f));
      break;
  }
}

// The padding after the last field; the length of the form.
IDL_STEP inline uint32_t idr_put_end(idr_writer &w) {
  w.zero_to(round4(w.p));
  return static_cast<uint32_t>(w.p);
}

// One field from the IDR form at p, which it advances: 0, or a decoder
// result below 0.
IDL_STEP inline int32_t idr_get(const idl_field &f, void *rec, const uint8_t *d, uint32_t len,
                                           bool nt, uint64_t &p, idl_alloc_fn alloc, void *ctx) {
  if (f.kind == IDL_K_HIDDEN) return 0;
  uint32_t a = idr_align(f);
  p = (p + a - 1) & ~uint64_t{a - 1};
  switch (f.kind) {
    case IDL_K_FIXED:
      if (p + uint64_t{f.count} * f.width > len) return IDL_EMALFORMED;
      for (uint32_t k = 0; k < f.count; k++, p += f.width)
        st(at(rec, f.off + k * f.width), f.width, wld(d + p, f.width, nt));
      break;
    case IDL_K_BYTES: case IDL_K_VEC: {
      if (p + 4 > len) return IDL_EMALFORMED;
      uint32_t n = static_cast<uint32_t>(wld(d + p, 4, nt));
      p += 4;
      uint64_t bytes = uint64_t{n} * f.width;
      // A count whose data cannot be in the input is refused before any
      // allocation is made for it.
      if (bytes > len - p || bytes > 0xFFFFFFFFu) return IDL_EMALFORMED;
      var_set(rec, f, nullptr, n);
      if (n) {
        if (!alloc) return IDL_ENOMEM;
        uint8_t *v = static_cast<uint8_t *>(alloc(static_cast<uint32_t>(bytes), ctx));
        if (!v) return IDL_ENOMEM;
        var_set(rec, f, v, n);
        for (uint32_t k = 0; k < n; k++) st(v + k * f.width, f.width, wld(d + p + k * f.width, f.width, nt));
      }
      p += bytes;
      break;
    }
    case IDL_K_REC: case IDL_K_RECN: {
      uint32_t n = f.kind == IDL_K_REC ? 1 : f.count;
      for (uint32_t k = 0; k < n; k++) {
        // Alignment may have stepped past the end: nothing is left then.
        uint32_t q = p < len ? static_cast<uint32_t>(p) : len;
        int32_t rc = sub_idr_decode(f.sub, at(rec, f.off + k * f.sub->size), d + q, len - q,
                                    alloc, ctx);
        if (rc < 0) return rc;
        p += static_cast<uint32_t>(rc);
      }
      break;
    }
    case IDL_K_SEQ32: case IDL_K_SEQ: case IDL_K_SEQP: {
      if (p + 4 > len) return IDL_EMALFORMED;
      uint32_t n = static_cast<uint32_t>(wld(d + p, 4, nt));
      p += 4;
      if (n == 0) break;
      // Every element takes 4 bytes at least: a count the input cannot
      // hold, or whose array would not fit in 32 bits, is refused first.
      uint32_t es = elem_size(f);
      if (uint64_t{n} * 4 > len - p || uint64_t{n} * es > 0xFFFFFFFFu) return IDL_EMALFORMED;
      if (!alloc) return IDL_ENOMEM;
      uint8_t *arr = static_cast<uint8_t *>(alloc(n * es, ctx));
      if (!arr) return IDL_ENOMEM;
      zero_bytes(arr, n * es);
      var_set(rec, f, arr, n);
      for (uint32_t k = 0; k < n; k++) {
        if (f.kind == IDL_K_SEQ32) {
          st(arr + 4 * k, 4, wld(d + p, 4, nt));
          p += 4;
          continue;
        }
        void *el = arr + k * es;
        if (f.kind == IDL_K_SEQP) {
          el = alloc(f.sub->size, ctx);
          if (!el) return IDL_ENOMEM;
          zero_bytes(el, f.sub->size);
          stp(arr + k * es, el);
        }
        int32_t rc = sub_idr_decode(f.sub, el, d + p, len - static_cast<uint32_t>(p), alloc, ctx);
        if (rc < 0) return rc;
        // A union element that is cut short took nothing (its
        // discriminant says -1) and the next one starts at the same
        // place; the envelope's length check catches the shortfall.
        p += static_cast<uint32_t>(rc);
      }
      break;
    }
    default: {
      unsigned w = scalar_width(f);
      if (p + w > len) return IDL_EMALFORMED;
      scalar_set(rec, f, wld(d + p, w, nt));
      p += w;
      break;
    }
  }
  return 0;
}

// The padding after the last field; the length taken, or malformed.
IDL_STEP inline int32_t idr_get_end(uint64_t p, uint32_t len) {
  p = round4(p);
  if (p > len) return IDL_EMALFORMED;
  return static_cast<int32_t>(p);
}

}  // namespace idl_steps
