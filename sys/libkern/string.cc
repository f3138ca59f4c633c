// Memory and string routines of the kernel. The same code runs on both
// targets and before anything else is set up, so it uses nothing but the
// processor: the memory routines move a machine word at a time between a
// byte-wise head and tail (the destination's words aligned, the source's
// read unaligned, which x86 allows), the rest byte-at-a-time; long forward
// moves use the string move instruction.

#include "sys/libkern.h"

#include "sys/types.h"

namespace {

// A word that may alias any object; the unaligned form is for reads of a
// source whose alignment differs from the destination's.
typedef uintptr_t __attribute__((__may_alias__)) word_t;
typedef uintptr_t __attribute__((__may_alias__, __aligned__(1))) uword_t;
constexpr size_t kWord = sizeof(word_t);

inline bool word_aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (kWord - 1)) == 0; }

// Longer forward moves use the processor's string move, which moves whole
// cache lines at once; the sanitizer build keeps the loops it checks.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERNEL_STRING_MOVE 0
#endif
#endif
#if !defined(KERNEL_STRING_MOVE) && !defined(__SANITIZE_ADDRESS__) && (defined(__i386__) || defined(__x86_64__))
#define KERNEL_STRING_MOVE 1
#endif
constexpr size_t kStringMoveMin = 128;

void plain_move(unsigned char *d, const unsigned char *s, size_t len);

void plain_set(unsigned char *p, unsigned char b, size_t len) {
  for (; len && !word_aligned(p); len--) *p++ = b;
  word_t w = b * (~word_t{0} / 0xff);  // the byte in every byte of the word
  for (; len >= kWord; len -= kWord, p += kWord) *reinterpret_cast<word_t *>(p) = w;
  while (len--) *p++ = b;
}

}  // namespace

#if defined(HALVERN_HOSTED)
// platform: the hosted board's memory. The host shows a buffer's pages on
// demand (at their first access in place); a move that does not overlap
// itself, and a fill, reach them a page at a time through the board's view
// of physical memory instead, so that moving or clearing a buffer's bytes
// maps nothing.
// The board sets the span and the way to its bytes (none until it does).
extern "C" {
uintptr_t board_demand_lo, board_demand_hi;
void *(*board_demand_view)(void *va, size_t len, int write);
}

namespace {
constexpr uintptr_t kPage = 4096;

inline bool on_demand(const void *p) {
  return reinterpret_cast<uintptr_t>(p) - board_demand_lo < board_demand_hi - board_demand_lo;
}

// Bytes to the end of p's page.
inline size_t to_page_end(const void *p) { return kPage - (reinterpret_cast<uintptr_t>(p) & (kPage - 1)); }

void move_through_view(unsigned char *d, const unsigned char *s, size_t len) {
  while (len != 0) {
    const bool dv = on_demand(d), sv = on_demand(s);
    size_t n = len;
    if (dv && to_page_end(d) < n) n = to_page_end(d);
    if (sv && to_page_end(s) < n) n = to_page_end(s);
    auto *dd = dv ? static_cast<unsigned char *>(board_demand_view(d, n, 1)) : d;
    auto *ss = sv ? static_cast<const unsigned char *>(board_demand_view(const_cast<unsigned char *>(s), n, 0)) : s;
    plain_move(dd, ss, n);
    d += n;
    s += n;
    len -= n;
  }
}
}  // namespace
#endif

extern "C" {

void *memmove(void *dst, const void *src, size_t len) {
  auto *d = static_cast<unsigned char *>(dst);
  auto *s = static_cast<const unsigned char *>(src);
  if (d == s || len == 0) return dst;
#if defined(HALVERN_HOSTED)
  if ((on_demand(d) || on_demand(s)) && (d + len <= s || s + len <= d)) {
    move_through_view(d, s, len);
    return dst;
  }
#endif
  plain_move(d, s, len);
  return dst;
}
}

namespace {
void plain_move(unsigned char *d, const unsigned char *s, size_t len) {
  if (d < s || d >= s + len) {
#if KERNEL_STRING_MOVE
    if (len >= kStringMoveMin) {
      // Forward byte by byte, as the instruction is defined, overlap included.
      __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(len) : : "memory");
      return;
    }
#endif
    // Forward: a word written never lies above the next one read.
    for (; len && !word_aligned(d); len--) *d++ = *s++;
    for (; len >= kWord; len -= kWord, d += kWord, s += kWord)
      *reinterpret_cast<word_t *>(d) = *reinterpret_cast<const uword_t *>(s);
    while (len--) *d++ = *s++;
  } else {
    // Backward, from the end: a word written never lies below the next one read.
    d += len;
    s += len;
    for (; len && !word_aligned(d); len--) *--d = *--s;
    for (; len >= kWord; len -= kWord) {
      d -= kWord;
      s -= kWord;
      *reinterpret_cast<word_t *>(d) = *reinterpret_cast<const uword_t *>(s);
    }
    while (len--) *--d = *--s;
  }
}
}  // namespace

extern "C" {

void *memcpy(void *dst, const void *src, size_t len) { return memmove(dst, src, len); }

void bcopy(const void *src, void *dst, size_t len) { memmove(dst, src, len); }

void *memset(void *buf, int c, size_t len) {
  auto *p = static_cast<unsigned char *>(buf);
  auto b = static_cast<unsigned char>(c);
#if defined(HALVERN_HOSTED)
  if (len != 0 && on_demand(p)) {
    while (len != 0) {
      size_t n = on_demand(p) && to_page_end(p) < len ? to_page_end(p) : len;
      plain_set(on_demand(p) ? static_cast<unsigned char *>(board_demand_view(p, n, 1)) : p, b, n);
      p += n;
      len -= n;
    }
    return buf;
  }
#endif
  plain_set(p, b, len);
  return buf;
}

void bzero(void *buf, size_t len) { memset(buf, 0, len); }

int memcmp(const void *a, const void *b, size_t len) {
  auto *p = static_cast<const unsigned char *>(a);
  auto *q = static_cast<const unsigned char *>(b);
  for (; len; len--, p++, q++)
    if (*p != *q) return *p - *q;
  return 0;
}

int bcmp(const void *a, const void *b, size_t len) { return memcmp(a, b, len) != 0; }

size_t strlen(const char *s) {
  const char *p = s;
  while (*p) p++;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int strcmp(const char *a, const char *b) {
  while (*a == *b++)
    if (*a++ == '\0') return 0;
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*(b - 1));
}

int strncmp(const char *a, const char *b, size_t len) {
  for (; len; len--, a++, b++) {
    if (*a != *b) return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    if (*a == '\0') break;
  }
  return 0;
}

int strcasecmp(const char *a, const char *b) { return strncasecmp(a, b, static_cast<size_t>(-1)); }

int strncasecmp(const char *a, const char *b, size_t len) {
  for (; len; len--, a++, b++) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (ca == '\0') break;
  }
  return 0;
}

char *strcpy(char *dst, const char *src) {
  char *d = dst;
  while ((*d++ = *src++) != '\0') {
  }
  return dst;
}

// Copies at most len characters and fills the rest of dst with NULs.
char *strncpy(char *dst, const char *src, size_t len) {
  size_t i = 0;
  for (; i < len && src[i] != '\0'; i++) dst[i] = src[i];
  for (; i < len; i++) dst[i] = '\0';
  return dst;
}

char *strcat(char *dst, const char *src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char *strncat(char *dst, const char *src, size_t len) {
  char *d = dst + strlen(dst);
  while (len-- && *src) *d++ = *src++;
  *d = '\0';
  return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size) {
  size_t n = strlen(src);
  if (size != 0) {
    size_t c = n < size - 1 ? n : size - 1;
    memmove(dst, src, c);
    dst[c] = '\0';
  }
  return n;
}

size_t strlcat(char *dst, const char *src, size_t size) {
  size_t d = strnlen(dst, size);
  if (d == size) return size + strlen(src);
  return d + strlcpy(dst + d, src, size - d);
}

char *strchr(const char *s, int c) {
  for (;; s++) {
    if (*s == static_cast<char>(c)) return const_cast<char *>(s);
    if (*s == '\0') return nullptr;
  }
}

char *strrchr(const char *s, int c) {
  const char *found = nullptr;
  for (;; s++) {
    if (*s == static_cast<char>(c)) found = s;
    if (*s == '\0') return const_cast<char *>(found);
  }
}

char *index(const char *s, int c) { return strchr(s, c); }
char *rindex(const char *s, int c) { return strrchr(s, c); }

char *strstr(const char *s, const char *find) {
  size_t n = strlen(find);
  if (n == 0) return const_cast<char *>(s);
  for (; *s; s++)
    if (*s == *find && strncmp(s, find, n) == 0) return const_cast<char *>(s);
  return nullptr;
}

size_t strspn(const char *s, const char *accept) {
  size_t n = 0;
  while (s[n] && strchr(accept, s[n])) n++;
  return n;
}

size_t strcspn(const char *s, const char *reject) {
  size_t n = 0;
  while (s[n] && !strchr(reject, s[n])) n++;
  return n;
}

char *strsep(char **stringp, const char *delim) {
  char *s = *stringp;
  if (s == nullptr) return nullptr;
  for (char *p = s;; p++) {
    if (*p == '\0') {
      *stringp = nullptr;
      return s;
    }
    if (strchr(delim, *p)) {
      *p = '\0';
      *stringp = p + 1;
      return s;
    }
  }
}

int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int isdigit(int c) { return c >= '0' && c <= '9'; }
int isxdigit(int c) { return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int isupper(int c) { return c >= 'A' && c <= 'Z'; }
int islower(int c) { return c >= 'a' && c <= 'z'; }
int isalpha(int c) { return isupper(c) || islower(c); }
int isalnum(int c) { return isalpha(c) || isdigit(c); }
int isprint(int c) { return c >= ' ' && c <= '~'; }
int toupper(int c) { return islower(c) ? c - 'a' + 'A' : c; }
int tolower(int c) { return isupper(c) ? c - 'A' + 'a' : c; }

int ffs(int mask) { return mask == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(mask)) + 1; }
int ffsl(long mask) { return mask == 0 ? 0 : __builtin_ctzl(static_cast<unsigned long>(mask)) + 1; }
int fls(int mask) {
  return mask == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(mask));
}
int flsl(long mask) {
  return mask == 0 ? 0
                   : static_cast<int>(sizeof(long) * 8) - __builtin_clzl(static_cast<unsigned long>(mask));
}

}  // extern "C"
