// Kernel text output.
// This first form handles the common conversions only; the full formatter
// with the log and message buffer takes its place.

#include "sys/cons.h"
#include "sys/systm.h"

namespace {

struct sink {
  char *buf;
  size_t room;  // bytes left for text (NUL excluded); only for buffers
  int count;
};

void put(sink *s, int c) {
  s->count++;
  if (s->buf == nullptr) {
    cnputc(c);
  } else if (s->room > 0) {
    *s->buf++ = static_cast<char>(c);
    s->room--;
  }
}

void put_num(sink *s, uint64_t v, unsigned base, bool neg) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  if (neg) put(s, '-');
  while (n) put(s, tmp[--n]);
}

void format(sink *s, const char *fmt, va_list ap) {
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      put(s, *fmt);
      continue;
    }
    int longs = 0;
    bool size_z = false;
  again:
    switch (*++fmt) {
      case 'l': longs++; goto again;
      case 'z': size_z = true; goto again;
      case 'd': {
        int64_t v = longs >= 2 ? va_arg(ap, long long) : longs == 1 ? va_arg(ap, long) : va_arg(ap, int);
        put_num(s, static_cast<uint64_t>(v < 0 ? -v : v), 10, v < 0);
        break;
      }
      case 'u':
      case 'x': {
        uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
                     : (longs == 1 || size_z) ? va_arg(ap, unsigned long)
                                               : va_arg(ap, unsigned);
        put_num(s, v, *fmt == 'x' ? 16 : 10, false);
        break;
      }
      case 'p':
        put(s, '0');
        put(s, 'x');
        put_num(s, reinterpret_cast<uintptr_t>(va_arg(ap, void *)), 16, false);
        break;
      case 'c': put(s, va_arg(ap, int)); break;
      case 's': {
        const char *p = va_arg(ap, const char *);
        if (p == nullptr) p = "(null)";
        while (*p) put(s, *p++);
        break;
      }
      case '\0': return;
      default: put(s, *fmt); break;
    }
  }
}

}  // namespace

extern "C" int vprintf(const char *fmt, va_list ap) {
  sink s{nullptr, 0, 0};
  format(&s, fmt, ap);
  return s.count;
}

extern "C" int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  sink s{buf, size ? size - 1 : 0, 0};
  format(&s, fmt, ap);
  if (size) *s.buf = '\0';
  return s.count;
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}
