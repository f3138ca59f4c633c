#pragma once
// Universally unique identifiers: the 16-byte record, the generator and the
// text and byte-order forms.

#include "sys/cdefs.h"
#include "sys/types.h"

#define UUID_NODE_LEN 6

struct uuid {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_hi_and_reserved;
  uint8_t clock_seq_low;
  uint8_t node[UUID_NODE_LEN];
};
static_assert(sizeof(struct uuid) == 16);

#define UUID_BUFSZ 38  // text form and NUL, with room to spare
#define UUID_MAX_COUNT 2048  // most UUIDs one uuidgen call makes

struct thread;
struct sbuf;

struct uuidgen_args {
  uint32_t store;  // user address of the output records
  int32_t count;
};
static_assert(sizeof(struct uuidgen_args) == 8);

__BEGIN_DECLS
void uuid_init(void *arg);  // start-up record of the lock stage
void uuid_node(uint8_t *node);
uint64_t uuid_time(void);
int uuidgen(struct thread *td, struct uuidgen_args *uap);
int snprintf_uuid(char *buf, size_t sz, const struct uuid *uuid);
int printf_uuid(const struct uuid *uuid);
int sbuf_printf_uuid(struct sbuf *sb, const struct uuid *uuid);
void le_uuid_enc(void *buf, const struct uuid *uuid);
void le_uuid_dec(const void *buf, struct uuid *uuid);
void be_uuid_enc(void *buf, const struct uuid *uuid);
void be_uuid_dec(const void *buf, struct uuid *uuid);
__END_DECLS
