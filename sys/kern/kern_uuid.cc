// Time-based UUIDs with a random node, and their text and byte forms.

#include "sys/uuid.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Builds version 1 UUIDs from a 60-bit count of 100-nanosecond intervals, a 14-bit clock sequence
// and a random node, and converts them to text and to 16-byte little-endian or big-endian forms.
// The system call uuidgen reserves a run of consecutive times under uuid_mutex, records the last
// of them in uuid_last, and then fills and copies out the records without the lock. The byte
// converters share the small put and get helpers, and both print calls go through snprintf_uuid.
constexpr uint64_t kTimeMask = (1ULL << 60) - 1;
// 100-nanosecond intervals from 15 October 1582 to 1 January 1970.
constexpr uint64_t kGregorianOffset = 0x01b21dd213814000ULL;

// Guarded by uuid_mutex. The time is the last one of the latest batch, not the first, and issued
// stays false until a batch has been made, so that the zeroed fields are not taken for a real
// predecessor.
struct {
  uint64_t time;
  uint16_t seq;
  uint8_t node[UUID_NODE_LEN];
  bool issued;
} uuid_last;

struct mtx uuid_mutex;

void put16be(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32be(uint8_t *p, uint32_t v) {
  put16be(p, v >> 16);
  put16be(p + 2, v);
}
void put16le(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32le(uint8_t *p, uint32_t v) {
  put16le(p, v);
  put16le(p + 2, v >> 16);
}
uint16_t get16be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32be(const uint8_t *p) { return static_cast<uint32_t>(get16be(p)) << 16 | get16be(p + 2); }
uint16_t get16le(const uint8_t *p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t get32le(const uint8_t *p) { return static_cast<uint32_t>(get16le(p + 2)) << 16 | get16le(p); }

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

}  // namespace

extern "C" void uuid_init(void *) { mtx_init(&uuid_mutex, "UUID generator mutex lock", nullptr, MTX_DEF); }
SYSINIT(uuid_lock, SI_SUB_LOCK, SI_ORDER_MIDDLE, uuid_init, nullptr);

extern "C" void uuid_node(uint8_t *node) {
  for (int i = 0; i < 3; i++) put16le(node + 2 * i, arc4random() & 0xffff);
  node[0] |= 0x01;  // the multicast bit marks a random node
}

extern "C" uint64_t uuid_time(void) {
  struct bintime bt;
  bintime(&bt);
  uint64_t t = static_cast<uint64_t>(bt.sec) * 10000000ULL;
  // Only the top 32 bits of the fraction are used, so the product stays inside 64 bits. Half a
  // second is 0x80000000 there, which times 10000000 and shifted down by 32 gives 5000000
  // intervals.
  t += ((bt.frac >> 32) * 10000000ULL) >> 32;
  t += kGregorianOffset;
  return t & kTimeMask;
}

extern "C" int uuidgen(struct thread *, struct uuidgen_args *uap) {
  if (uap->count < 1 || uap->count > UUID_MAX_COUNT) return EINVAL;
  uint8_t node[UUID_NODE_LEN];
  mtx_lock(&uuid_mutex);
  uuid_node(node);
  uint64_t time = uuid_time();
  uint16_t seq;
  if (!uuid_last.issued || memcmp(node, uuid_last.node, UUID_NODE_LEN) != 0)
    seq = static_cast<uint16_t>(arc4random() & 0x3fff);
  else if (uuid_last.time >= time)
    seq = static_cast<uint16_t>((uuid_last.seq + 1) & 0x3fff);
  else
    seq = uuid_last.seq;
  uuid_last.issued = true;
  uuid_last.seq = seq;
  bcopy(node, uuid_last.node, UUID_NODE_LEN);
  // Reserves the whole batch before the lock is dropped: a start of 1000 and a count of 5 record
  // 1004, and the loop below issues 1000 to 1004.
  uuid_last.time = (time + static_cast<uint64_t>(uap->count) - 1) & kTimeMask;
  mtx_unlock(&uuid_mutex);

  char *store = static_cast<char *>(uptr(uap->store));
  for (int32_t i = 0; i < uap->count; i++) {
    struct uuid u;
    u.time_low = static_cast<uint32_t>(time);
    u.time_mid = static_cast<uint16_t>(time >> 32);
    // The low 12 bits hold the top of the time and 0x1000 marks version 1. A time of
    // 0x01b21dd213814000 splits into 0x13814000, 0x1dd2 and 0x11b2.
    u.time_hi_and_version = static_cast<uint16_t>(((time >> 48) & 0xfff) | 0x1000);
    uint8_t cs[2];
    // The top bit is the variant mark; seq is at most 0x3fff, so the bit below it stays clear. A
    // seq of 0x1234 becomes the bytes 0x92 and 0x34.
    put16be(cs, seq | 0x8000u);
    u.clock_seq_hi_and_reserved = cs[0];
    u.clock_seq_low = cs[1];
    bcopy(node, u.node, UUID_NODE_LEN);
    // A failed copy ends the call with the earlier records already in user memory; the reserved
    // times are not given back.
    int error = copyout(&u, store, sizeof u);
    if (error) return error;
    store += sizeof u;
    time = (time + 1) & kTimeMask;
  }
  return 0;
}

// The text form "%08x-%04x-%04x-%04x-%04x%04x%04x": time_low, time_mid,
// time_hi_and_version, the clock-sequence bytes and the node bytes as
// big-endian 16-bit groups. Returns the length of the whole text, like
// snprintf, even when `sz` cuts it.
extern "C" int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid) {
  // Two bytes are read from here, so clock_seq_low must directly follow this field.
  const uint8_t *cs = &uuid->clock_seq_hi_and_reserved;
  struct group {
    uint32_t v;
    int digits;
    bool dash;
  } groups[] = {{uuid->time_low, 8, true},      {uuid->time_mid, 4, true},           {uuid->time_hi_and_version, 4, true},
                {get16be(cs), 4, true},         {get16be(uuid->node), 4, false},     {get16be(uuid->node + 2), 4, false},
                {get16be(uuid->node + 4), 4, false}};
  // The text takes 32 digits, 4 dashes and the NUL, so UUID_BUFSZ must be at least 37.
  char text[UUID_BUFSZ];
  int n = 0;
  for (const group &g : groups) {
    for (int d = g.digits - 1; d >= 0; d--) text[n++] = "0123456789abcdef"[(g.v >> (4 * d)) & 0xf];
    if (g.dash) text[n++] = '-';
  }
  text[n] = '\0';
  if (sz > 0) strlcpy(buf, text, sz);
  return n;
}

extern "C" int printf_uuid(const struct uuid *uuid) {
  char buf[UUID_BUFSZ];
  snprintf_uuid(buf, sizeof buf, uuid);
  return printf("%s", buf);
}

extern "C" int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid) {
  char buf[UUID_BUFSZ];
  snprintf_uuid(buf, sizeof buf, uuid);
  return sbuf_printf(sb, "%s", buf);
}

extern "C" void le_uuid_enc(void *buf, const struct uuid *uuid) {
  auto *p = static_cast<uint8_t *>(buf);
  put32le(p, uuid->time_low);
  put16le(p + 4, uuid->time_mid);
  put16le(p + 6, uuid->time_hi_and_version);
  // Eight bytes from here cover both clock-sequence bytes and the six node bytes, which are kept
  // in the same order in either form; the fields must stay contiguous.
  bcopy(&uuid->clock_seq_hi_and_reserved, p + 8, 8);
}

extern "C" void le_uuid_dec(const void *buf, struct uuid *uuid) {
  auto *p = static_cast<const uint8_t *>(buf);
  uuid->time_low = get32le(p);
  uuid->time_mid = get16le(p + 4);
  uuid->time_hi_and_version = get16le(p + 6);
  bcopy(p + 8, &uuid->clock_seq_hi_and_reserved, 8);
}

extern "C" void be_uuid_enc(void *buf, const struct uuid *uuid) {
  auto *p = static_cast<uint8_t *>(buf);
  put32be(p, uuid->time_low);
  put16be(p + 4, uuid->time_mid);
  put16be(p + 6, uuid->time_hi_and_version);
  bcopy(&uuid->clock_seq_hi_and_reserved, p + 8, 8);
}

extern "C" void be_uuid_dec(const void *buf, struct uuid *uuid) {
  auto *p = static_cast<const uint8_t *>(buf);
  uuid->time_low = get32be(p);
  uuid->time_mid = get16be(p + 4);
  uuid->time_hi_and_version = get16be(p + 6);
  bcopy(p + 8, &uuid->clock_seq_hi_and_reserved, 8);
}
