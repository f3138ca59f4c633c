#pragma once
// String buffers: fixed-size buffers that drop what does not fit and mark
// themselves overflowed, or buffers that grow on demand.

#include "sys/cdefs.h"
#include "sys/stdarg.h"
#include "sys/types.h"

struct uio;

struct sbuf {
  char *buf;      // the character storage
  int32_t size;   // bytes of storage
  int32_t len;    // characters of text, the NUL not counted
  uint32_t flags;
};

#define SB_FIXEDLEN 0x00000000u
#define SB_AUTOEXTEND 0x00000001u
#define SB_USRFLAGMSK 0x0000ffffu
#define SB_DYNAMIC 0x00010000u     // storage from malloc
#define SB_FINISHED 0x00020000u
#define SB_OVERFLOWED 0x00040000u
#define SB_DYNSTRUCT 0x00080000u   // the record itself from malloc

__BEGIN_DECLS
struct sbuf *sbuf_new(struct sbuf *s, char *buf, int length, int flags);
struct sbuf *sbuf_uionew(struct sbuf *s, struct uio *uio, int *error);
void sbuf_clear(struct sbuf *s);
int sbuf_setpos(struct sbuf *s, int pos);
int sbuf_bcat(struct sbuf *s, const void *buf, size_t len);
int sbuf_bcpy(struct sbuf *s, const void *buf, size_t len);
int sbuf_bcopyin(struct sbuf *s, const void *uaddr, size_t len);
int sbuf_cat(struct sbuf *s, const char *str);
int sbuf_cpy(struct sbuf *s, const char *str);
int sbuf_copyin(struct sbuf *s, const void *uaddr, size_t len);
int sbuf_printf(struct sbuf *s, const char *fmt, ...) __printflike(2, 3);
int sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap);
int sbuf_putc(struct sbuf *s, int c);
int sbuf_trim(struct sbuf *s);
int sbuf_overflowed(struct sbuf *s);
void sbuf_finish(struct sbuf *s);
char *sbuf_data(struct sbuf *s);
int sbuf_len(struct sbuf *s);
int sbuf_done(struct sbuf *s);
void sbuf_delete(struct sbuf *s);
int sbuf_extendsize(int size);
__END_DECLS
