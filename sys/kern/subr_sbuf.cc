// String buffers. One byte of the storage always stays free for the NUL
// that sbuf_finish writes.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Builds a string piece by piece in a buffer that the caller supplies or that is allocated here.
// sbuf_new sets up the state, the appending calls advance len, and sbuf_finish terminates the text
// for sbuf_data. Appends that run out of room turn to sbuf_extend, which grows buffers marked
// SB_AUTOEXTEND. Once SB_OVERFLOWED is set, further appends return -1 until sbuf_clear or
// sbuf_finish resets it.
MALLOC_DEFINE(M_SBUF, "sbuf", "string buffers");

namespace {

constexpr int kMinExtend = 16;
constexpr int kMaxExtend = 4096;

inline bool has_room(const struct sbuf *s) { return s->len < s->size - 1; }
// Leaves out the byte kept for the NUL: size 16 with len 10 has 5 free.
inline int free_space(const struct sbuf *s) { return s->size - s->len - 1; }
inline bool overflowed(const struct sbuf *s) { return (s->flags & SB_OVERFLOWED) != 0; }
inline void set_overflowed(struct sbuf *s) { s->flags |= SB_OVERFLOWED; }

int sbuf_extend(struct sbuf *s, int addlen) {
  if ((s->flags & SB_AUTOEXTEND) == 0) return -1;
  int newsize = sbuf_extendsize(s->size + addlen);
  auto *newbuf = static_cast<char *>(malloc(static_cast<size_t>(newsize), M_SBUF, M_WAITOK));
  if (newbuf == nullptr) return -1;
  bcopy(s->buf, newbuf, static_cast<size_t>(s->size));
  // A buffer supplied by the caller is not freed. From here on the storage is our own, and
  // SB_DYNAMIC makes sbuf_delete free it.
  if (s->flags & SB_DYNAMIC)
    free(s->buf, M_SBUF);
  else
    s->flags |= SB_DYNAMIC;
  s->buf = newbuf;
  s->size = newsize;
  return 0;
}

}  // namespace

extern "C" int sbuf_extendsize(int size) {
  int newsize = kMinExtend;
  // Doubles up to 4096, then grows by 4096 a step: 100 gives 128, 5000 gives 8192 and 9000 gives
  // 12288.
  while (newsize < size) {
    if (newsize < kMaxExtend)
      newsize *= 2;
    else
      newsize += kMaxExtend;
  }
  return newsize;
}

extern "C" struct sbuf *sbuf_new(struct sbuf *s, char *buf, int length, int flags) {
  if (length < 0) return nullptr;
  // The mask keeps callers from setting the internal ownership bits, which decide what sbuf_delete
  // frees.
  uint32_t f = static_cast<uint32_t>(flags) & SB_USRFLAGMSK;
  uint32_t dynstruct = 0;
  if (s == nullptr) {
    s = static_cast<struct sbuf *>(malloc(sizeof *s, M_SBUF, M_WAITOK));
    if (s == nullptr) return nullptr;
    dynstruct = SB_DYNSTRUCT;
  }
  bzero(s, sizeof *s);
  s->flags = f | dynstruct;
  s->size = length;
  if (buf != nullptr) {
    s->buf = buf;
    return s;
  }
  if (f & SB_AUTOEXTEND) s->size = sbuf_extendsize(s->size);
  s->buf = static_cast<char *>(malloc(static_cast<size_t>(s->size), M_SBUF, M_WAITOK));
  if (s->buf == nullptr) {
    if (dynstruct) free(s, M_SBUF);
    return nullptr;
  }
  s->flags |= SB_DYNAMIC;
  return s;
}

extern "C" struct sbuf *sbuf_uionew(struct sbuf *s, struct uio *uio, int *error) {
  s = sbuf_new(s, nullptr, uio->remaining + 1, 0);
  if (s == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  *error = uiomove(s->buf, uio->remaining, uio);
  if (*error != 0) {
    sbuf_delete(s);
    return nullptr;
  }
  // uiomove has used up uio->remaining, so the length comes from size. That works because no
  // SB_AUTOEXTEND was passed and size is exactly the length plus one.
  s->len = s->size - 1;
  *error = 0;
  return s;
}

extern "C" void sbuf_clear(struct sbuf *s) {
  s->flags &= ~(SB_FINISHED | SB_OVERFLOWED);
  s->len = 0;
}

extern "C" int sbuf_setpos(struct sbuf *s, int pos) {
  // The position can move back but not forward, as bytes beyond len were not written as text.
  if (pos < 0 || pos > s->len) return -1;
  s->len = pos;
  return 0;
}

extern "C" int sbuf_bcat(struct sbuf *s, const void *buf, size_t len) {
  if (overflowed(s)) return -1;
  const char *p = static_cast<const char *>(buf);
  for (; len > 0; len--) {
    // Asks for all that remains, so one extension covers the rest of the loop. If it fails, the
    // bytes stored so far stay in the buffer.
    if (!has_room(s) && sbuf_extend(s, static_cast<int>(len)) < 0) break;
    s->buf[s->len++] = *p++;
  }
  if (len > 0) {
    set_overflowed(s);
    return -1;
  }
  return 0;
}

extern "C" int sbuf_bcpy(struct sbuf *s, const void *buf, size_t len) {
  sbuf_clear(s);
  return sbuf_bcat(s, buf, len);
}

extern "C" int sbuf_cat(struct sbuf *s, const char *str) {
  if (overflowed(s)) return -1;
  while (*str != '\0') {
    if (!has_room(s) && sbuf_extend(s, static_cast<int>(strlen(str))) < 0) break;
    s->buf[s->len++] = *str++;
  }
  if (*str != '\0') {
    set_overflowed(s);
    return -1;
  }
  return 0;
}

extern "C" int sbuf_cpy(struct sbuf *s, const char *str) {
  sbuf_clear(s);
  return sbuf_cat(s, str);
}

extern "C" int sbuf_bcopyin(struct sbuf *s, const void *uaddr, size_t len) {
  if (overflowed(s)) return -1;
  if (len == 0) return 0;
  if (len > static_cast<size_t>(free_space(s))) {
    sbuf_extend(s, static_cast<int>(len - static_cast<size_t>(free_space(s))));
    if (len > static_cast<size_t>(free_space(s))) len = static_cast<size_t>(free_space(s));
  }
  if (copyin(uaddr, s->buf + s->len, len) != 0) return -1;
  s->len += static_cast<int32_t>(len);
  return 0;
}

extern "C" int sbuf_copyin(struct sbuf *s, const void *uaddr, size_t len) {
  if (overflowed(s)) return -1;
  if (len == 0) len = static_cast<size_t>(free_space(s));
  if (len > static_cast<size_t>(free_space(s))) {
    sbuf_extend(s, static_cast<int>(len));
    if (len > static_cast<size_t>(free_space(s))) len = static_cast<size_t>(free_space(s));
  }
  size_t done = 0;
  switch (copyinstr(uaddr, s->buf + s->len, len + 1, &done)) {
    case ENAMETOOLONG:
      set_overflowed(s);
      [[fallthrough]];
    case 0:
      // done counts the NUL: copying "abc" gives 4 and adds 3 to len. The len + 1 passed above
      // lets that NUL use the reserved byte.
      s->len += static_cast<int32_t>(done) - 1;
      return 0;
    default:
      return -1;
  }
}

extern "C" int sbuf_vprintf(struct sbuf *s, const char *fmt, va_list ap) {
  if (overflowed(s)) return -1;
  int len;
  for (;;) {
    va_list copy;
    // vsnprintf uses up its argument list, so each attempt needs a fresh copy.
    va_copy(copy, ap);
    len = vsnprintf(s->buf + s->len, static_cast<size_t>(free_space(s)) + 1, fmt, copy);
    va_end(copy);
    // len is the full length the output needs, so a result beyond the free space tells how much to
    // extend by before formatting again.
    if (len <= free_space(s) || sbuf_extend(s, len - free_space(s) + 1) != 0) break;
  }
  s->len += len < free_space(s) ? len : free_space(s);
  if (!has_room(s) && (s->flags & SB_AUTOEXTEND) == 0) set_overflowed(s);
  return overflowed(s) ? -1 : 0;
}

extern "C" int sbuf_printf(struct sbuf *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = sbuf_vprintf(s, fmt, ap);
  va_end(ap);
  return r;
}

extern "C" int sbuf_putc(struct sbuf *s, int c) {
  if (overflowed(s)) return -1;
  if (!has_room(s) && sbuf_extend(s, 1) < 0) {
    set_overflowed(s);
    return -1;
  }
  if (c != '\0') s->buf[s->len++] = static_cast<char>(c);
  return 0;
}

extern "C" int sbuf_trim(struct sbuf *s) {
  if (overflowed(s)) return -1;
  while (s->len > 0) {
    char c = s->buf[s->len - 1];
    if (c != ' ' && (c < '\t' || c > '\r')) break;
    s->len--;
  }
  return 0;
}

extern "C" int sbuf_overflowed(struct sbuf *s) { return overflowed(s); }

extern "C" void sbuf_finish(struct sbuf *s) {
  s->buf[s->len] = '\0';
  // Clearing the flag lets sbuf_len report the truncated length, so sbuf_overflowed must be asked
  // before this call.
  s->flags &= ~SB_OVERFLOWED;
  s->flags |= SB_FINISHED;
}

extern "C" char *sbuf_data(struct sbuf *s) { return s->buf; }
extern "C" int sbuf_len(struct sbuf *s) { return overflowed(s) ? -1 : s->len; }
extern "C" int sbuf_done(struct sbuf *s) { return (s->flags & SB_FINISHED) != 0; }

extern "C" void sbuf_delete(struct sbuf *s) {
  if (s->flags & SB_DYNAMIC) free(s->buf, M_SBUF);
  // Read before bzero wipes the flags.
  bool dynstruct = (s->flags & SB_DYNSTRUCT) != 0;
  bzero(s, sizeof *s);
  if (dynstruct) free(s, M_SBUF);
}
