// The generic codec harness: random records after their descriptors, round
// trips in both forms, truncated input, short output buffers, allocation
// failures and unaligned input, each checked against the encoding rules.
#include "idl_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace idltest {

// Prints two digits per byte with a space after every fourth, so that the 32-bit words of an
// encoding stand apart in failure messages.
std::string hex(const bytes &b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
    if (i % 4 == 3) s += ' ';
  }
  return s;
}

tracker::~tracker() {
  // Frees whatever was not released, so a test that reports a leak does not itself lose the
  // memory.
  for (auto &kv : live) free(kv.first);
}

void *tracker::alloc(uint32_t size, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  // Calls are counted from zero and a failed one counts too. Exactly one call fails, the one whose
  // number equals fail_at, and later calls succeed again.
  if (t->calls++ == t->fail_at) return nullptr;
  // One byte at least, so every block has its own address.
  void *p = malloc(size ? size : 1);
  memset(p, 0xA5, size);  // fresh memory is not zeroed
  t->live[p] = size;
  return p;
}

void tracker::release(void *p, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  t->releases++;
  auto it = t->live.find(p);
  // A pointer that is not in the map was released twice or did not come from this tracker. It is
  // counted but not passed to free, so the test can report it and go on.
  if (it == t->live.end()) {
    t->bad_releases++;
    return;
  }
  free(p);
  t->live.erase(it);
}

namespace {

uint8_t *at(void *p, uint32_t off) { return static_cast<uint8_t *>(p) + off; }
const uint8_t *at(const void *p, uint32_t off) { return static_cast<const uint8_t *>(p) + off; }
// Pointers and words are moved with memcpy, so these helpers work at any address and whatever type
// the record really has there.
void *ldp(const void *p) { void *v; memcpy(&v, p, sizeof v); return v; }
void stp(void *p, void *v) { memcpy(p, &v, sizeof v); }
uint32_t ld32(const void *p) { uint32_t v; memcpy(&v, p, 4); return v; }
void st32(void *p, uint32_t v) { memcpy(p, &v, 4); }

// The space one element takes in the array itself: a word, a whole record, or for IDL_K_SEQP just
// a pointer to a record held elsewhere.
uint32_t elem_size(const idl_field &f) {
  if (f.kind == IDL_K_SEQ32) return 4;
  if (f.kind == IDL_K_SEQP) return sizeof(void *);
  return f.sub->size;
}
// Masks of sequence elements lie side by side even for IDL_K_SEQP, where the elements themselves
// are reached through pointers. The two sizes must therefore not be mixed up.
uint32_t elem_map(const idl_field &f) { return f.kind == IDL_K_SEQ32 ? 4 : f.sub->map; }
bool is_seq(const idl_field &f) {
  return f.kind == IDL_K_SEQ32 || f.kind == IDL_K_SEQ || f.kind == IDL_K_SEQP;
}

uint64_t bits_get(const void *rec, const idl_field &f) {
  // A bit field lives either in one byte or in eight bytes read as two words, low word first. For
  // example, 3 bits at position 2 of the byte 0x14 give (0x14 >> 2) & 7 = 5.
  uint64_t u = f.width == 1 ? *at(rec, f.off) : (ld32(at(rec, f.off)) | (uint64_t(ld32(at(rec, f.off + 4))) << 32));
  // A shift by 64 is undefined in C++, so a field of full width gets its mask directly.
  uint64_t m = f.bits >= 64 ? ~0ull : (1ull << f.bits) - 1;
  return (u >> f.bitpos) & m;
}

// Built rows of a union, where random members come from.
std::vector<const idl_row *> built_rows(const idl_record *r) {
  std::vector<const idl_row *> v;
  // Rows without a member descriptor are passed over, since there would be nothing to fill in.
  for (uint32_t i = 0; i < r->nrows; i++)
    if (r->rows[i].member) v.push_back(&r->rows[i]);
  return v;
}

}  // namespace

// Fills rec, which must have room for r->size bytes, and takes every block it points to from the
// tracker. The walk recurses through nested records. depth counts the nesting, so each way out has
// to decrease it again.
void generator::fill(const idl_record *r, void *rec) {
  memset(rec, 0, r->size);
  depth++;
  if (r->flags & IDL_R_EXTERN) {
    // A socket address of another family than link-level travels as its bytes.
    uint8_t *a = static_cast<uint8_t *>(t->take(16));
    // The first two bytes are the length and the family, as in a BSD socket address. The remaining
    // 14 are random.
    a[0] = 16;
    a[1] = 2;
    for (int i = 2; i < 16; i++) a[i] = static_cast<uint8_t>(rng());
    // The wrapper keeps its address pointer in the last bytes of the record, so the position is
    // found from the record's size.
    stp(at(rec, r->size - sizeof(void *)), a);
    depth--;
    return;
  }
  if (r->flags & IDL_R_UNION) {
    auto rows = built_rows(r);
    // With no row to choose from, the union gets only a discriminant, and its member storage stays
    // zeroed.
    if (rows.empty()) {
      st32(rec, 0xFFFFFFF0u);
      depth--;
      return;
    }
    const idl_row *row = rows[below(rows.size())];
    // Each row covers a range of discriminants with both ends included. A row from 5 to 7 draws
    // below(3), which gives 5, 6 or 7.
    st32(rec, row->lo + below(row->hi - row->lo + 1));
    if (row->pointer) {
      void *m = t->take(row->member->size);
      fill(row->member, m);
      stp(at(rec, r->storage), m);
    } else {
      fill(row->member, at(rec, r->storage));
    }
    depth--;
    return;
  }
  // Deep records get short sequences so that the whole stays small.
  uint32_t maxn = depth > 3 ? 1 : 4;
  for (uint32_t i = 0; i < r->nfields; i++) {
    const idl_field &f = r->fields[i];
    uint8_t *p = at(rec, f.off);
    switch (f.kind) {
      // Hidden fields keep the zero from the memset above. fill_mask and same pass over them as
      // well.
      case IDL_K_HIDDEN:
        break;
      case IDL_K_BITS: {
        uint64_t m = f.bits >= 64 ? ~0ull : (1ull << f.bits) - 1;
        uint64_t v = (uint64_t(rng()) << 32 | rng()) & m;
        uint64_t u = f.width == 1 ? *p : (ld32(p) | (uint64_t(ld32(p + 4)) << 32));
        // Only the field's own bits are replaced, because neighbouring fields may share the same
        // byte or words and may already have been filled.
        u = (u & ~(m << f.bitpos)) | (v << f.bitpos);
        if (f.width == 1) *p = static_cast<uint8_t>(u);
        else { st32(p, static_cast<uint32_t>(u)); st32(p + 4, static_cast<uint32_t>(u >> 32)); }
        break;
      }
      case IDL_K_U8: case IDL_K_U16: case IDL_K_U32: case IDL_K_U64: case IDL_K_I16:
      case IDL_K_FLEX: case IDL_K_FIXED: {
        // The number of bytes to fill: all elements of a fixed array, always 4 for IDL_K_FLEX, and
        // otherwise the width of the single value.
        uint32_t n = f.kind == IDL_K_FIXED ? f.count * f.width : (f.kind == IDL_K_FLEX ? 4 : f.width);
        for (uint32_t k = 0; k < n; k++) p[k] = static_cast<uint8_t>(rng());
        break;
      }
      case IDL_K_BYTES: case IDL_K_VEC: {
        // Lengths run from 0 to maxn + 2, which is 6 near the top and 3 deep down. A zero length
        // gives a null pointer, and the count is stored right after the pointer.
        uint32_t n = below(maxn + 3);
        uint8_t *d = n ? static_cast<uint8_t *>(t->take(n * f.width)) : nullptr;
        for (uint32_t k = 0; k < n * f.width; k++) d[k] = static_cast<uint8_t>(rng());
        stp(p, d);
        st32(p + sizeof(void *), n);
        break;
      }
      case IDL_K_REC:
        fill(f.sub, p);
        break;
      case IDL_K_RECN:
        for (uint32_t k = 0; k < f.count; k++) fill(f.sub, p + k * f.sub->size);
        break;
      default: {  // sequences
        // Deep down maxn is 1, so below gives only 0 and the sequence is empty. This ends the
        // recursion for records that contain sequences of their own kind.
        uint32_t n = below(maxn);
        uint8_t *arr = n ? static_cast<uint8_t *>(t->take(n * elem_size(f))) : nullptr;
        for (uint32_t k = 0; k < n; k++) {
          uint8_t *el = arr + k * elem_size(f);
          if (f.kind == IDL_K_SEQ32) {
            st32(el, rng());
          } else if (f.kind == IDL_K_SEQ) {
            fill(f.sub, el);
          } else {
            // Here the array holds pointers, so each record gets a block of its own and only its
            // address is stored in the element.
            void *e = t->take(f.sub->size);
            fill(f.sub, e);
            stp(el, e);
          }
        }
        stp(p, arr);
        st32(p + sizeof(void *), n);
        break;
      }
    }
  }
  depth--;
}

// Builds a random mask in the shape of a record that is already filled in. The discriminants,
// counts and pointers in rec decide which parts of the mask exist, so fill has to run first.
void generator::fill_mask(const idl_record *r, const void *rec, void *mask) {
  memset(mask, 0, r->map);
  if (r->flags & IDL_R_EXTERN) {
    // The address wrapper's mask is that of the address union.
    memset(mask, 0xFF, r->map);
    return;
  }
  if (r->flags & IDL_R_UNION) {
    const idl_row *row = idl_union_row(r, ld32(rec));
    // A union without a known member has nothing to select, and its mask stays zero.
    if (!row || !row->member) return;
    if (row->pointer) {
      const void *m = ldp(at(rec, r->storage));
      if (!m) return;
      // The mask mirrors the record: a member held by pointer has its mask in a separate block,
      // with the address at the start of the union's mask. An inline member has its mask inline.
      void *mm = t->take(row->member->map);
      fill_mask(row->member, m, mm);
      stp(mask, mm);
    } else {
      fill_mask(row->member, at(rec, r->storage), mask);
    }
    return;
  }
  for (uint32_t i = 0; i < r->nfields; i++) {
    const idl_field &f = r->fields[i];
    if (f.kind == IDL_K_HIDDEN) continue;
    // Three fields out of four are selected on average. The masks of nested records and sequences
    // below are filled in whether or not the field's own bit was set.
    if (below(4) != 0) *at(mask, f.moff) |= 1u << f.mbit;
    const uint8_t *p = at(rec, f.off);
    if (f.kind == IDL_K_REC) {
      fill_mask(f.sub, p, at(mask, f.submask));
    } else if (f.kind == IDL_K_RECN) {
      for (uint32_t k = 0; k < f.count; k++)
        fill_mask(f.sub, p + k * f.sub->size, at(mask, f.submask + k * f.sub->map));
    } else if (is_seq(f)) {
      uint32_t n = ld32(p + sizeof(void *));
      const uint8_t *arr = static_cast<const uint8_t *>(ldp(p));
      if (!n) continue;
      uint8_t *ms = static_cast<uint8_t *>(t->take(n * elem_map(f)));
      for (uint32_t k = 0; k < n; k++) {
        uint8_t *em = ms + k * elem_map(f);
        if (f.kind == IDL_K_SEQ32) {
          memset(em, 0, 4);
          // Plain words use a four-byte mask slot in which only the first byte is set, to 1 about
          // two times in three.
          em[0] = below(3) != 0;
        } else if (f.kind == IDL_K_SEQ) {
          fill_mask(f.sub, arr + k * f.sub->size, em);
        } else {
          const void *e = ldp(arr + k * sizeof(void *));
          // A null element still takes up its slot, so mask k goes on belonging to element k.
          if (e) fill_mask(f.sub, e, em);
          else memset(em, 0, f.sub->map);
        }
      }
      stp(at(mask, f.submask), ms);
    }
  }
}

// Compares two records by what their fields mean, following pointers and ignoring padding. On a
// difference, why names the innermost record and field where it was found, because nested calls
// write it and the outer ones only pass the result on.
bool same(const idl_record *r, const void *a, const void *b, std::string *why) {
  auto differ = [&](const char *what) {
    *why = std::string(r->name) + "." + what;
    return false;
  };
  if (r->flags & IDL_R_EXTERN) return true;  // compared through its encoding
  if (r->flags & IDL_R_UNION) {
    if (ld32(a) != ld32(b)) return differ("(discriminant)");
    const idl_row *row = idl_union_row(r, ld32(a));
    if (!row || !row->member) return true;
    if (row->pointer) {
      const void *ma = ldp(at(a, r->storage)), *mb = ldp(at(b, r->storage));
      // Two missing members are equal, and a missing one differs from one that is present. Neither
      // may be followed.
      if (!ma || !mb) return (ma == nullptr) == (mb == nullptr) ? true : differ("(member pointer)");
      return same(row->member, ma, mb, why);
    }
    return same(row->member, at(a, r->storage), at(b, r->storage), why);
  }
  for (uint32_t i = 0; i < r->nfields; i++) {
    const idl_field &f = r->fields[i];
    const uint8_t *pa = at(a, f.off), *pb = at(b, f.off);
    switch (f.kind) {
      case IDL_K_HIDDEN:
        break;
      case IDL_K_BITS:
        // Comparing the extracted values keeps other bits in the same storage, such as padding,
        // from counting as a difference.
        if (bits_get(a, f) != bits_get(b, f)) return differ(f.name);
        break;
      case IDL_K_U8: case IDL_K_U16: case IDL_K_U32: case IDL_K_U64: case IDL_K_I16:
      case IDL_K_FLEX: case IDL_K_FIXED: {
        uint32_t n = f.kind == IDL_K_FIXED ? f.count * f.width : (f.kind == IDL_K_FLEX ? 4 : f.width);
        if (memcmp(pa, pb, n)) return differ(f.name);
        break;
      }
      case IDL_K_BYTES: case IDL_K_VEC: {
        uint32_t n = ld32(pa + sizeof(void *));
        if (n != ld32(pb + sizeof(void *))) return differ(f.name);
        // The lengths are equal at this point. With a length of zero the pointers may be null and
        // must not reach memcmp.
        if (n && memcmp(ldp(pa), ldp(pb), n * f.width)) return differ(f.name);
        break;
      }
      case IDL_K_REC:
        if (!same(f.sub, pa, pb, why)) return false;
        break;
      case IDL_K_RECN:
        for (uint32_t k = 0; k < f.count; k++)
          if (!same(f.sub, pa + k * f.sub->size, pb + k * f.sub->size, why)) return false;
        break;
      default: {
        // Each side is first reduced to a list of elements that are present, so an array holding
        // x, null, y equals a decoded one holding x, y. An array pointer that is null counts as
        // empty whatever its count says.
        std::vector<const uint8_t *> ea, eb;
        for (int side = 0; side < 2; side++) {
          const uint8_t *p = side ? pb : pa;
          auto &v = side ? eb : ea;
          const uint8_t *arr = static_cast<const uint8_t *>(ldp(p));
          uint32_t n = arr ? ld32(p + sizeof(void *)) : 0;
          for (uint32_t k = 0; k < n; k++) {
            const uint8_t *el = arr + k * elem_size(f);
            if (f.kind == IDL_K_SEQP) {
              el = static_cast<const uint8_t *>(ldp(el));
              if (!el) continue;  // null elements do not travel
            }
            v.push_back(el);
          }
        }
        if (ea.size() != eb.size()) return differ(f.name);
        for (size_t k = 0; k < ea.size(); k++) {
          if (f.kind == IDL_K_SEQ32) {
            if (memcmp(ea[k], eb[k], 4)) return differ(f.name);
          } else if (!same(f.sub, ea[k], eb[k], why)) {
            return false;
          }
        }
        break;
      }
    }
  }
  return true;
}

bytes tlv(const idl_record *r, const void *rec, const void *mask) {
  // A call without a buffer only measures. The second call, given exactly that much room, must
  // report the same size.
  uint32_t n = idl_tlv_encode(r, rec, mask, nullptr, 0);
  bytes b(n);
  EXPECT_EQ(idl_tlv_encode(r, rec, mask, b.data(), n), n) << r->name;
  return b;
}

bytes idr(const idl_record *r, const void *rec) {
  uint32_t n = idl_idr_encode(r, rec, nullptr, 0);
  bytes b(n);
  EXPECT_EQ(idl_idr_encode(r, rec, b.data(), n), n) << r->name;
  return b;
}

namespace {
// Descriptors of extern records carry their entry points.
uint32_t enc_tlv(const idl_record *r, const void *rec, const void *mask, void *buf, uint32_t size) {
  // A record's own entry point is used when the descriptor has one, and the interpreter otherwise.
  // The helpers below choose in the same way, so decoding and releasing go through matching code.
  return r->tlv_encode ? r->tlv_encode(rec, mask, buf, size) : idl_tlv_encode(r, rec, mask, buf, size);
}
uint32_t enc_idr(const idl_record *r, const void *rec, void *buf, uint32_t size) {
  return r->idr_encode ? r->idr_encode(rec, buf, size) : idl_idr_encode(r, rec, buf, size);
}
int32_t dec_tlv(const idl_record *r, void *rec, void *mask, const void *d, uint32_t n, tracker *t) {
  // Without a tracker the decoder gets no allocator at all.
  idl_alloc_fn a = t ? tracker::alloc : nullptr;
  return r->tlv_decode ? r->tlv_decode(rec, mask, d, n, a, t) : idl_tlv_decode(r, rec, mask, d, n, a, t);
}
int32_t dec_idr(const idl_record *r, void *rec, const void *d, uint32_t n, tracker *t) {
  idl_alloc_fn a = t ? tracker::alloc : nullptr;
  return r->idr_decode ? r->idr_decode(rec, d, n, a, t) : idl_idr_decode(r, rec, d, n, a, t);
}
void rel_tlv(const idl_record *r, void *rec, void *mask, tracker *t) {
  if (r->tlv_release) r->tlv_release(rec, mask, tracker::release, t);
  else idl_tlv_release(r, rec, mask, tracker::release, t);
}
void rel_idr(const idl_record *r, void *rec, tracker *t) {
  if (r->idr_release) r->idr_release(rec, tracker::release, t);
  else idl_idr_release(r, rec, tracker::release, t);
}

bytes enc(const idl_record *r, const void *rec, const void *mask, bool is_tlv) {
  uint32_t n = is_tlv ? enc_tlv(r, rec, mask, nullptr, 0) : enc_idr(r, rec, nullptr, 0);
  bytes b(n);
  uint32_t m = is_tlv ? enc_tlv(r, rec, mask, b.data(), n) : enc_idr(r, rec, b.data(), n);
  EXPECT_EQ(m, n) << r->name << ": measuring and encoding disagree";
  return b;
}

// Decodes from a heap block of exactly the input's size at the given
// misalignment.
int32_t dec(const idl_record *r, void *rec, void *mask, const bytes &in, tracker *t, bool is_tlv,
            size_t shift = 0) {
  // Because the block ends where the input ends, a memory checker can notice a read past it. At
  // least one byte is allocated for empty input. The copy is gone when this function returns, so a
  // decoded record that pointed into it would be left dangling.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.size() + shift ? in.size() + shift : 1]);
  uint8_t *d = copy.get() + shift;
  if (!in.empty()) memcpy(d, in.data(), in.size());
  return is_tlv ? dec_tlv(r, rec, mask, d, static_cast<uint32_t>(in.size()), t)
                : dec_idr(r, rec, d, static_cast<uint32_t>(in.size()), t);
}

// Record and mask start out zeroed. When decoding stops early, the pointers it did not reach are
// null, and the release calls that follow every attempt depend on that.
struct scratch {
  std::unique_ptr<uint8_t[]> rec, mask;
  explicit scratch(const idl_record *r)
      : rec(new uint8_t[r->size]()), mask(new uint8_t[r->map]()) {}
};

// The top-level fields of a record's TLV form, each with its padding.
std::vector<bytes> tlv_elements(const bytes &e, bool nt) {
  std::vector<bytes> out;
  size_t p = 0;
  // A field is a number and a length of 32 bits each, followed by the value padded to four bytes.
  // A length of 5 ends at (8 + 5 + 3) & ~3 = 16. The end is held to the input's size.
  while (p + 8 <= e.size()) {
    uint32_t l;
    memcpy(&l, e.data() + p + 4, 4);
    if (nt) l = __builtin_bswap32(l);
    size_t end = std::min(e.size(), (p + 8 + l + 3) & ~size_t{3});
    out.emplace_back(e.begin() + p, e.begin() + end);
    p = end;
  }
  return out;
}

bytes join(const std::vector<bytes> &els) {
  bytes b;
  for (const bytes &x : els) b.insert(b.end(), x.begin(), x.end());
  return b;
}

// The record's own TLV decoder (generated, straight-line) against the
// interpreter on reshaped forms of an encoding: fields in reverse order,
// each field dropped, repeated, swapped with the next, given an unknown
// number, its length cut by one or made to run past the input. Both must
// return the same, allocate alike and, on success, decode the same record
// and mask.
void check_tlv_decoders(const idl_record *r, const bytes &e, bool with_mask) {
  // The reshaping relies on the two-word field headers that tlv_elements cuts apart, and needs a
  // decoder to compare with. Records that do not fit are left out.
  if (!r->tlv_decode || (r->flags & (IDL_R_EXTERN | IDL_R_UNION | IDL_R_TLV16))) return;
  const bool nt = (r->flags & IDL_R_NETORDER) != 0;
  auto put32 = [nt](bytes &b, size_t at, uint32_t v) {
    if (nt) v = __builtin_bswap32(v);
    memcpy(b.data() + at, &v, 4);
  };
  auto get32 = [nt](const bytes &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return nt ? __builtin_bswap32(v) : v;
  };
  const std::vector<bytes> els = tlv_elements(e, nt);
  std::vector<std::pair<std::string, bytes>> cases;
  {
    std::vector<bytes> rev(els.rbegin(), els.rend());
    cases.push_back({"reversed", join(rev)});
  }
  for (size_t i = 0; i < els.size(); i++) {
    const std::string at = " field " + std::to_string(i);
    std::vector<bytes> v = els;
    v.erase(v.begin() + i);
    cases.push_back({"dropped" + at, join(v)});
    v = els;
    v.insert(v.begin() + i, els[i]);
    cases.push_back({"repeated" + at, join(v)});
    if (i + 1 < els.size()) {
      v = els;
      std::swap(v[i], v[i + 1]);
      cases.push_back({"swapped" + at, join(v)});
    }
    if (els[i].size() < 8) continue;
    v = els;
    put32(v[i], 0, 0x7FFFFFF1u);
    cases.push_back({"unknown number" + at, join(v)});
    v = els;
    // A length of zero cannot be cut. The bytes themselves stay, so cutting 4 to 3 still pads to
    // the same end, while cutting 5 to 4 leaves four stray bytes where the next header is
    // expected.
    if (uint32_t l = get32(v[i], 4)) {
      put32(v[i], 4, l - 1);
      cases.push_back({"length cut" + at, join(v)});
    }
    v = els;
    // Padding is at most three bytes, so five more pushes the length beyond the field's padded
    // end. It then reaches into the next field or, for the last one, past the input.
    put32(v[i], 4, get32(v[i], 4) + 5);
    cases.push_back({"length past the end" + at, join(v)});
  }
  for (const auto &[what, in] : cases) {
    SCOPED_TRACE(what);
    tracker ta, tb;
    scratch a(r), b(r);
    void *ma = with_mask ? a.mask.get() : nullptr, *mb = with_mask ? b.mask.get() : nullptr;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[in.empty() ? 1 : in.size()]);
    if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
    const uint32_t n = static_cast<uint32_t>(in.size());
    int32_t gen = r->tlv_decode(a.rec.get(), ma, copy.get(), n, tracker::alloc, &ta);
    int32_t interp = idl_tlv_decode(r, b.rec.get(), mb, copy.get(), n, tracker::alloc, &tb);
    EXPECT_EQ(gen, interp) << hex(in);
    // Equal numbers of allocator calls are required even when both decoders fail, so they must
    // also stop at the same stage.
    EXPECT_EQ(ta.calls, tb.calls) << "allocations";
    if (gen >= 0 && gen == interp) {
      std::string why;
      EXPECT_TRUE(same(r, a.rec.get(), b.rec.get(), &why)) << why << "\n" << hex(in);
      // Masks can hold pointers and cannot be compared byte by byte. Encoding each record under
      // its own mask shows whether both select the same content.
      if (with_mask) EXPECT_EQ(hex(enc(r, a.rec.get(), ma, true)), hex(enc(r, b.rec.get(), mb, true)));
    }
    // Release runs after failed decodes too, since blocks taken before the error still hang from
    // the record and the mask.
    rel_tlv(r, a.rec.get(), ma, &ta);
    rel_tlv(r, b.rec.get(), mb, &tb);
    EXPECT_TRUE(ta.live.empty() && tb.live.empty()) << "leaked";
    // One failing case is enough. The remaining ones would mostly repeat the same fault.
    if (::testing::Test::HasFailure()) return;
  }
}

void check_form(const idl_record *r, const void *orig, const void *omask, bool is_tlv,
                const char *form) {
  SCOPED_TRACE(std::string(r->name) + " " + form + (omask ? " with mask" : ""));
  // Everything below is measured against this one encoding, so the original record and mask must
  // stay unchanged until the end.
  bytes e = enc(r, orig, omask, is_tlv);
  ASSERT_EQ(e.size() % 4, 0u);
  const bool with_mask = omask != nullptr;

  // Round trip: equal fields, and re-encoding gives the same bytes.
  {
    tracker t;
    scratch s(r);
    void *m = with_mask ? s.mask.get() : nullptr;
    int32_t n = dec(r, s.rec.get(), m, e, &t, is_tlv);
    ASSERT_EQ(n, static_cast<int32_t>(e.size())) << hex(e);
    std::string why;
    // A masked encoding leaves out unselected fields, so the decoded record may rightly differ
    // from the original. In that case only the re-encoded bytes are compared.
    if (!with_mask) EXPECT_TRUE(same(r, orig, s.rec.get(), &why)) << why << "\n" << hex(e);
    EXPECT_EQ(hex(enc(r, s.rec.get(), m, is_tlv)), hex(e));
    if (is_tlv) rel_tlv(r, s.rec.get(), m, &t);
    else rel_idr(r, s.rec.get(), &t);
    EXPECT_TRUE(t.live.empty()) << t.live.size() << " blocks leaked";
    EXPECT_EQ(t.bad_releases, 0u);

    // Unaligned input decodes alike.
    tracker t2;
    scratch s2(r);
    // The shift of one byte puts the input at an odd address. The result must be the same as for
    // the aligned copy.
    EXPECT_EQ(dec(r, s2.rec.get(), with_mask ? s2.mask.get() : nullptr, e, &t2, is_tlv, 1), n);
    if (is_tlv) rel_tlv(r, s2.rec.get(), with_mask ? s2.mask.get() : nullptr, &t2);
    else rel_idr(r, s2.rec.get(), &t2);
    EXPECT_TRUE(t2.live.empty());

    // Failing each allocation in turn gives -2, and release frees the rest.
    uint32_t allocs = t.calls;
    for (uint32_t k = 0; k < allocs; k++) {
      tracker tf;
      tf.fail_at = k;
      scratch sf(r);
      void *mf = with_mask ? sf.mask.get() : nullptr;
      EXPECT_EQ(dec(r, sf.rec.get(), mf, e, &tf, is_tlv), IDL_ENOMEM) << "allocation " << k;
      if (is_tlv) rel_tlv(r, sf.rec.get(), mf, &tf);
      else rel_idr(r, sf.rec.get(), &tf);
      EXPECT_TRUE(tf.live.empty()) << "allocation " << k << ": " << tf.live.size() << " leaked";
      EXPECT_EQ(tf.bad_releases, 0u);
    }
  }

  if (is_tlv) check_tlv_decoders(r, e, with_mask);

  // The straight-line IDR path of a fixed record gives what the
  // field-by-field path gives, for whole and for cut input.
  if (!is_tlv && r->idr_encode && !(r->flags & IDL_R_EXTERN)) {
    bytes slow(e.size());
    EXPECT_EQ(idl_idr_encode(r, orig, slow.data(), static_cast<uint32_t>(slow.size())), e.size());
    EXPECT_EQ(hex(slow), hex(e));
    // The upper bound is included, so the last pass decodes the whole encoding.
    for (size_t k = 0; k <= e.size(); k++) {
      scratch a(r), b(r);
      bytes cut(e.begin(), e.begin() + k);
      std::unique_ptr<uint8_t[]> copy(new uint8_t[k ? k : 1]);
      if (k) memcpy(copy.get(), cut.data(), k);
      // No allocator is given to either decoder, as a fixed record has nothing to place outside
      // itself.
      int32_t fast = r->idr_decode(a.rec.get(), copy.get(), static_cast<uint32_t>(k), nullptr, nullptr);
      int32_t field = idl_idr_decode(r, b.rec.get(), copy.get(), static_cast<uint32_t>(k), nullptr, nullptr);
      EXPECT_EQ(fast, field) << "cut at " << k;
      if (fast > 0) {
        std::string why;
        EXPECT_TRUE(same(r, a.rec.get(), b.rec.get(), &why)) << why;
      }
    }
  }

  // Every truncation: never the full length, never past the input, and
  // whatever was allocated is released.
  for (size_t k = 0; k < e.size(); k++) {
    tracker t;
    scratch s(r);
    void *m = with_mask ? s.mask.get() : nullptr;
    bytes cut(e.begin(), e.begin() + k);
    int32_t n = dec(r, s.rec.get(), m, cut, &t, is_tlv);
    // A cut may give a negative error or the length of a shorter prefix that is complete in
    // itself, such as whole leading fields. Both satisfy this bound.
    EXPECT_LE(n, static_cast<int32_t>(k)) << "cut at " << k;
    if (is_tlv) rel_tlv(r, s.rec.get(), m, &t);
    else rel_idr(r, s.rec.get(), &t);
    EXPECT_TRUE(t.live.empty()) << "cut at " << k;
    EXPECT_EQ(t.bad_releases, 0u);
  }

  // Encoding into every shorter buffer writes only bytes of the full
  // encoding, and nothing at or past the end.
  for (size_t k = 0; k < e.size(); k++) {
    // The buffer is longer than the encoding by eight bytes and filled with 0xEE, so a write past
    // the stated size k shows up as a changed byte.
    bytes buf(e.size() + 8, 0xEE);
    uint32_t n = is_tlv ? enc_tlv(r, orig, omask, buf.data(), static_cast<uint32_t>(k))
                        : enc_idr(r, orig, buf.data(), static_cast<uint32_t>(k));
    // The encoder reports the full length even when the buffer is too small, which tells a caller
    // how much room is needed.
    EXPECT_EQ(n, e.size()) << "size " << k;
    for (size_t i = 0; i < buf.size(); i++) {
      if (i >= k) {
        ASSERT_EQ(buf[i], 0xEE) << "size " << k << ": byte " << i << " written";
      } else if (buf[i] != 0xEE) {
        // A byte still holding 0xEE is accepted, as it may have been left unwritten or may really
        // have that value. Any other byte must match the full encoding at the same place.
        ASSERT_EQ(buf[i], e[i]) << "size " << k << ": byte " << i;
      }
    }
  }
}

}  // namespace

void check_record(const idl_record *r, uint32_t seed, int rounds) {
  for (int i = 0; i < rounds; i++) {
    tracker t;
    // Each round has its own seed made from the caller's seed and the round number, so a failing
    // record can be produced again. The factor keeps the rounds of neighbouring seeds apart as
    // long as there are fewer than 7919 of them.
    generator g(seed * 7919u + i, &t);
    std::unique_ptr<uint8_t[]> rec(new uint8_t[r->size]);
    std::unique_ptr<uint8_t[]> mask(new uint8_t[r->map]);
    g.fill(r, rec.get());
    g.fill_mask(r, rec.get(), mask.get());
    check_form(r, rec.get(), nullptr, true, "tlv");
    check_form(r, rec.get(), mask.get(), true, "tlv");
    // Records flagged IDL_R_TLV16 are checked in their TLV form only. IDR has no mask, so one pass
    // is enough for it.
    if (!(r->flags & IDL_R_TLV16)) check_form(r, rec.get(), nullptr, false, "idr");
    // Only a failed ASSERT ends the rounds early. After a failed EXPECT the remaining records are
    // still tried.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace idltest

namespace idltest {

int32_t tlv_decode(const idl_record *r, void *rec, void *mask, const bytes &in, tracker *t) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.empty() ? 1 : in.size()]);
  if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
  // This goes straight to the interpreter even when the record has a decoder of its own. With no
  // tracker, no allocator is passed.
  return idl_tlv_decode(r, rec, mask, copy.get(), static_cast<uint32_t>(in.size()),
                        t ? tracker::alloc : nullptr, t);
}

int32_t idr_decode(const idl_record *r, void *rec, const bytes &in, tracker *t) {
  // As in tlv_decode, the input is copied to a block of exactly its size, and that block is freed
  // on return.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[in.empty() ? 1 : in.size()]);
  if (!in.empty()) memcpy(copy.get(), in.data(), in.size());
  return idl_idr_decode(r, rec, copy.get(), static_cast<uint32_t>(in.size()),
                        t ? tracker::alloc : nullptr, t);
}

}  // namespace idltest
