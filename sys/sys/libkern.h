/*
 * Declares the kernel's basic memory, string, character, conversion, bit, random-number and
 * sorting routines, and defines its typed min/max helpers inline. The prototypes sit between
 * __BEGIN_DECLS and __END_DECLS, and a host build with HALVERN_HOST_CXX drops those that would
 * clash with its own C library.
 */
#pragma once
// Small routines shared by the whole kernel: one implementation on both
// targets (sys/libkern/).

#include "sys/cdefs.h"
#include "sys/types.h"

static inline int imax(int a, int b) { return a > b ? a : b; }
static inline int imin(int a, int b) { return a < b ? a : b; }
static inline long lmax(long a, long b) { return a > b ? a : b; }
static inline long lmin(long a, long b) { return a < b ? a : b; }
// Arguments convert to u_int before the compare, so max(-1, 1) yields 4294967295 while imax(-1, 1)
// yields 1. Wider values lose their high bits: min(0x100000001, 5) returns 1. Pick the helper by
// operand type.
static inline u_int max(u_int a, u_int b) { return a > b ? a : b; }
static inline u_int min(u_int a, u_int b) { return a < b ? a : b; }
static inline quad_t qmax(quad_t a, quad_t b) { return a > b ? a : b; }
static inline quad_t qmin(quad_t a, quad_t b) { return a < b ? a : b; }
static inline u_long ulmax(u_long a, u_long b) { return a > b ? a : b; }
static inline u_long ulmin(u_long a, u_long b) { return a < b ? a : b; }
__BEGIN_DECLS
void bcopy(const void *src, void *dst, size_t len) __kname_libc(bcopy);
void bzero(void *buf, size_t len) __kname_libc(bzero);
// Only zero against non-zero carries meaning; ordering needs memcmp.
int bcmp(const void *a, const void *b, size_t len) __kname_libc(bcmp);
// Destination first, the reverse of bcopy. The regions must not overlap; memmove and bcopy allow
// that.
void *memcpy(void *dst, const void *src, size_t len) __kname_libc(memcpy);
void *memmove(void *dst, const void *src, size_t len) __kname_libc(memmove);
void *memset(void *buf, int c, size_t len) __kname_libc(memset);
int memcmp(const void *a, const void *b, size_t len) __kname_libc(memcmp);

size_t strlen(const char *s) __kname_libc(strlen);
size_t strnlen(const char *s, size_t max) __kname_libc(strnlen);
int strcmp(const char *a, const char *b) __kname_libc(strcmp);
int strncmp(const char *a, const char *b, size_t len) __kname_libc(strncmp);
int strcasecmp(const char *a, const char *b) __kname_libc(strcasecmp);
int strncasecmp(const char *a, const char *b, size_t len) __kname_libc(strncasecmp);
char *strcpy(char *dst, const char *src) __kname_libc(strcpy);
// Leaves dst without a NUL when src has len or more characters: "abcd" with len 4 stores just the
// four letters.
char *strncpy(char *dst, const char *src, size_t len) __kname_libc(strncpy);
char *strcat(char *dst, const char *src) __kname_libc(strcat);
char *strncat(char *dst, const char *src, size_t len) __kname_libc(strncat);
// Returns the full length of src, so a result >= size means truncation: "abcdef" into size 4
// stores "abc" and returns 6.
size_t strlcpy(char *dst, const char *src, size_t size) __kname(strlcpy);
size_t strlcat(char *dst, const char *src, size_t size) __kname(strlcat);
// Their C++ forms in the host C library differ; host sources use those.
#if !defined(HALVERN_HOST_CXX)
char *strchr(const char *s, int c) __kname(strchr);
char *strrchr(const char *s, int c) __kname(strrchr);
char *index(const char *s, int c) __kname(index);
char *rindex(const char *s, int c) __kname(rindex);
char *strstr(const char *s, const char *find) __kname(strstr);
quad_t strtoq(const char *nptr, char **endptr, int base) __kname(strtoq);
u_quad_t strtouq(const char *nptr, char **endptr, int base) __kname(strtouq);
#endif
// Overwrites the delimiter in the caller's string and advances *stringp, which becomes null after
// the last field. Adjacent delimiters give empty fields: "a,,b" yields "a", "", "b".
char *strsep(char **stringp, const char *delim) __kname(strsep);
size_t strspn(const char *s, const char *accept) __kname_libc(strspn);
size_t strcspn(const char *s, const char *reject) __kname_libc(strcspn);

long strtol(const char *nptr, char **endptr, int base) __kname_libc(strtol);
u_long strtoul(const char *nptr, char **endptr, int base) __kname_libc(strtoul);

// Bits count from 1, and 0 means no bit set: for 10 (binary 1010), ffs gives 2 and fls gives 4.
int ffs(int mask) __kname(ffs);
int ffsl(long mask) __kname(ffsl);
int fls(int mask) __kname(fls);
int flsl(long mask) __kname(flsl);

int isspace(int c) __kname_libc(isspace);
int isdigit(int c) __kname_libc(isdigit);
int isxdigit(int c) __kname_libc(isxdigit);
int isupper(int c) __kname_libc(isupper);
int islower(int c) __kname_libc(islower);
int isalpha(int c) __kname_libc(isalpha);
int isalnum(int c) __kname_libc(isalnum);
int isprint(int c) __kname_libc(isprint);
int toupper(int c) __kname_libc(toupper);
int tolower(int c) __kname_libc(tolower);

// Random numbers: an RC4 keystream for values that should be hard to
// predict, and a cheap linear congruential generator.
void arc4rand(void *ptr, u_int len, int reseed);
uint32_t arc4random(void) __kname(arc4random);
int randlog2(int n);
uint32_t randval(uint32_t n);
#if !defined(HALVERN_HOST_CXX)
// POSIX gives this pair different parameter and return types, so both stay hidden from host
// sources.
void srandom(u_long seed) __kname(srandom);
u_long random(void) __kname(random);
#endif

// Elements that compare equal may end up in any order.
void qsort(void *base, size_t nmemb, size_t size, int (*compar)(const void *, const void *)) __kname(qsort);
char *strerror(int error) __kname_libc(strerror);
int fnmatch(const char *pattern, const char *string, int flags) __kname(fnmatch);
int scanc(u_int size, const u_char *cp, const u_char *table, int mask);
// Mask comes first here but last in scanc; mask and size are both int, so swapping them still
// compiles.
int skpc(int mask, int size, const char *cp);
__END_DECLS
