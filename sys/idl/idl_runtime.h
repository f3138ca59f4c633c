#pragma once
// The message-codec runtime: the callback and entry-point types every
// generated record shares, the record descriptors the generator emits, and
// the interpreter that walks them for both wire forms.

#include "sys/cdefs.h"
#include "sys/types.h"

// A 64-bit scalar aligned to 4, so records keep one layout on both targets.
typedef uint64_t idl_u64 __attribute__((aligned(4)));

typedef void *(*idl_alloc_fn)(uint32_t size, void *ctx);
typedef void (*idl_release_fn)(void *ptr, void *ctx);

typedef uint32_t (*idl_tlv_encode_fn)(const void *rec, const void *mask, void *buf, uint32_t size);
typedef int32_t (*idl_tlv_decode_fn)(void *rec, void *mask, const void *data, uint32_t len,
                                     idl_alloc_fn alloc, void *ctx);
typedef void (*idl_tlv_release_fn)(void *rec, void *mask, idl_release_fn rel, void *ctx);
typedef uint32_t (*idl_idr_encode_fn)(const void *rec, void *buf, uint32_t size);
typedef int32_t (*idl_idr_decode_fn)(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc,
                                     void *ctx);
typedef void (*idl_idr_release_fn)(void *rec, idl_release_fn rel, void *ctx);

// Decoder results besides a byte count.
#define IDL_EMALFORMED (-1)
#define IDL_ENOMEM (-2)
#define IDL_EMAGIC (-3)
#define IDL_ENODECODER (-4)

// The length of a union header and the smallest member length that wraps.
#define IDL_UNION_HDR 12u
#define IDL_UNION_LEN_WRAP 0xFFFFFFF4u

enum idl_kind : uint8_t {
  IDL_K_U8 = 1,
  IDL_K_U16,
  IDL_K_U32,
  IDL_K_U64,
  IDL_K_I16,
  IDL_K_FLEX,   // u32 decoded from 1, 2, 4 or 8 bytes, else 0
  IDL_K_BITS,   // bit field of a u8 or 64-bit unit
  IDL_K_FIXED,  // u8[N], u16[N], u32[N]
  IDL_K_BYTES,  // pointer, u32 byte count
  IDL_K_VEC,    // u16[], u32[], u64[]: pointer, u32 element count
  IDL_K_REC,    // nested record, box or union, inline
  IDL_K_RECN,   // R[N]
  IDL_K_SEQ32,  // seq u32
  IDL_K_SEQ,    // seq R
  IDL_K_SEQP,   // seq R*
  IDL_K_HIDDEN, // memory only
};

struct idl_record;

struct idl_field {
  const char *name;
  uint32_t number;     // TLV field number
  uint8_t kind;        // enum idl_kind
  uint8_t width;       // element width in bytes (scalars, arrays)
  uint8_t bitpos;      // bits: first bit within the unit
  uint8_t bits;        // bits: field width
  uint32_t count;      // fixed arrays and R[N]: N
  uint32_t off;        // offset in the record
  uint32_t moff;       // offset of the byte of the mask that holds the bit
  uint8_t mbit;        // bit within that byte
  uint32_t submask;    // offset of the sub-mask, or of the element-mask pointer
  const idl_record *sub;  // nested record, union, box or element type
};

struct idl_row {
  uint32_t lo, hi;        // discriminant range
  const idl_record *member;  // null while the row is pending
  const char *member_name;
  uint8_t pointer;        // R* member
};

#define IDL_R_UNION 0x01
#define IDL_R_OWNS 0x02      // may own memory: release not empty, decoders probe
#define IDL_R_NETORDER 0x04  // integers big-endian on the wire
#define IDL_R_TLV16 0x08     // {u16, u16} big-endian field headers, TLV only
#define IDL_R_MAGIC 0x10     // union with a magic tag
#define IDL_R_FIXED 0x20     // no variable part: fixed IDR image
#define IDL_R_EXTERN 0x40    // hand-written codecs

struct idl_record {
  const char *name;
  uint32_t size;     // in-memory size
  uint32_t map;      // mask size
  uint32_t flags;
  const idl_field *fields;
  uint32_t nfields;
  // unions
  const idl_row *rows;
  uint32_t nrows;
  uint32_t storage;  // offset of the member storage
  uint32_t magic_tlv, magic_idr;
  // entry points (null: the interpreter runs on this descriptor)
  idl_tlv_encode_fn tlv_encode;
  idl_tlv_decode_fn tlv_decode;
  idl_tlv_release_fn tlv_release;
  idl_idr_encode_fn idr_encode;
  idl_idr_decode_fn idr_decode;
  idl_idr_release_fn idr_release;
};

extern const idl_record idl_box_u32_rec;
extern const idl_record idl_box_u16_rec;

__BEGIN_DECLS
uint32_t idl_tlv_encode(const idl_record *r, const void *rec, const void *mask, void *buf,
                        uint32_t size);
int32_t idl_tlv_decode(const idl_record *r, void *rec, void *mask, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx);
void idl_tlv_release(const idl_record *r, void *rec, void *mask, idl_release_fn rel, void *ctx);
uint32_t idl_idr_encode(const idl_record *r, const void *rec, void *buf, uint32_t size);
int32_t idl_idr_decode(const idl_record *r, void *rec, const void *data, uint32_t len,
                       idl_alloc_fn alloc, void *ctx);
void idl_idr_release(const idl_record *r, void *rec, idl_release_fn rel, void *ctx);

// The row of a union for a discriminant, or null.
const idl_row *idl_union_row(const idl_record *r, uint32_t disc);

// Release callback that only notes that something would be released.
void tlv_mark_token(void *ptr, void *ctx);

uint32_t tlv_empty_encoder(const void *rec, const void *mask, void *buf, uint32_t size);
int32_t tlv_empty_decoder(void *rec, void *mask, const void *data, uint32_t len,
                          idl_alloc_fn alloc, void *ctx);
void tlv_empty_releaser(void *rec, void *mask, idl_release_fn rel, void *ctx);
uint32_t idr_empty_encoder(const void *rec, void *buf, uint32_t size);
int32_t idr_empty_decoder(void *rec, const void *data, uint32_t len, idl_alloc_fn alloc,
                          void *ctx);
void idr_empty_releaser(void *rec, idl_release_fn rel, void *ctx);
__END_DECLS
