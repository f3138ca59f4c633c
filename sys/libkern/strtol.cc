// Number parsing: one routine for every width. Leading blanks, an optional
// sign, then digits in the base; base 0 picks 16 for "0x", 8 for a leading
// 0 and 10 otherwise. Out-of-range values clamp to the type's limits.

#include "sys/libkern.h"

#include <limits>
#include <type_traits>

namespace {

template <class Unsigned>
Unsigned parse(const char *nptr, char **endptr, int base, bool is_signed, bool *neg_out) {
  const char *s = nptr;
  int c;
  do {
    c = static_cast<unsigned char>(*s++);
  } while (isspace(c));
  bool neg = false;
  if (c == '-') {
    neg = true;
    c = static_cast<unsigned char>(*s++);
  } else if (c == '+') {
    c = static_cast<unsigned char>(*s++);
  }
  if ((base == 0 || base == 16) && c == '0' && (*s == 'x' || *s == 'X') &&
      isxdigit(static_cast<unsigned char>(s[1]))) {
    c = static_cast<unsigned char>(s[1]);
    s += 2;
    base = 16;
  }
  if (base == 0) base = c == '0' ? 8 : 10;

  // Limit on the magnitude: for signed types the positive or negative bound.
  Unsigned limit = std::numeric_limits<Unsigned>::max();
  if (is_signed) limit = neg ? limit / 2 + 1 : limit / 2;
  const Unsigned cutoff = limit / static_cast<Unsigned>(base);
  const int cutlim = static_cast<int>(limit % static_cast<Unsigned>(base));

  Unsigned acc = 0;
  bool any = false, overflow = false;
  for (;; c = static_cast<unsigned char>(*s++)) {
    int d;
    if (isdigit(c))
      d = c - '0';
    else if (isalpha(c))
      d = toupper(c) - 'A' + 10;
    else
      break;
    if (d >= base) break;
    any = true;
    if (overflow || acc > cutoff || (acc == cutoff && d > cutlim)) {
      overflow = true;
      continue;
    }
    acc = acc * static_cast<Unsigned>(base) + static_cast<Unsigned>(d);
  }
  if (overflow) acc = limit;
  if (endptr != nullptr) *endptr = const_cast<char *>(any ? s - 1 : nptr);
  *neg_out = neg;
  return acc;
}

template <class Signed>
Signed parse_signed(const char *nptr, char **endptr, int base) {
  using U = std::make_unsigned_t<Signed>;
  bool neg;
  U acc = parse<U>(nptr, endptr, base, true, &neg);
  return neg ? static_cast<Signed>(U(0) - acc) : static_cast<Signed>(acc);
}

template <class Unsigned>
Unsigned parse_unsigned(const char *nptr, char **endptr, int base) {
  bool neg;
  Unsigned acc = parse<Unsigned>(nptr, endptr, base, false, &neg);
  return neg ? Unsigned(0) - acc : acc;
}

}  // namespace

extern "C" {
long strtol(const char *nptr, char **endptr, int base) {
  return parse_signed<long>(nptr, endptr, base);
}
u_long strtoul(const char *nptr, char **endptr, int base) {
  return parse_unsigned<u_long>(nptr, endptr, base);
}
quad_t strtoq(const char *nptr, char **endptr, int base) {
  return parse_signed<quad_t>(nptr, endptr, base);
}
u_quad_t strtouq(const char *nptr, char **endptr, int base) {
  return parse_unsigned<u_quad_t>(nptr, endptr, base);
}
}
