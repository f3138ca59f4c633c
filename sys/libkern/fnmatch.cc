// Shell-pattern matching: "*", "?", bracket expressions with ranges and
// "!" or "^" negation, and backslash escapes.

#include "sys/fnmatch.h"
#include "sys/libkern.h"

namespace {

// Walks pattern and text side by side, one pattern element per turn, and calls itself only to try
// out where a star ends. The start of the text is passed down through each recursion, because a
// period's protection depends on its position. Brackets are parsed on a copy of the pattern
// pointer, so an unclosed one can be reread as plain text.
int fold(int c, int flags) { return (flags & FNM_CASEFOLD) ? tolower(c) : c; }

// A leading period that FNM_PERIOD protects: at the start of the text, or
// after a slash when slashes separate components.
bool protected_period(const char *s, const char *start, int flags) {
  return *s == '.' && (flags & FNM_PERIOD) && (s == start || ((flags & FNM_PATHNAME) && s[-1] == '/'));
}

// Matches c against the bracket expression at *pp (after "["). Returns 1
// on a match, 0 on none, -1 when the expression is not closed (then "["
// is an ordinary character). Leaves *pp after the closing "]".
int bracket(const char **pp, int c, int flags) {
  const char *p = *pp;
  bool negate = *p == '!' || *p == '^';
  if (negate) p++;
  bool ok = false, first = true;
  c = fold(c, flags);
  // The first member is taken even if it is "]", so "[]a]" matches "]" or "a".
  while (first || *p != ']') {
    first = false;
    if (*p == '\0') return -1;
    int lo = static_cast<unsigned char>(*p++);
    if (lo == '\\' && !(flags & FNM_NOESCAPE) && *p != '\0') lo = static_cast<unsigned char>(*p++);
    // Under FNM_PATHNAME a slash member fails the whole expression, negated or not.
    if (lo == '/' && (flags & FNM_PATHNAME)) return 0;
    int hi = lo;
    // A "-" just before "]" is an ordinary member: "[a-]" matches "a" or "-".
    if (*p == '-' && p[1] != ']' && p[1] != '\0') {
      p++;
      hi = static_cast<unsigned char>(*p++);
      if (hi == '\\' && !(flags & FNM_NOESCAPE) && *p != '\0') hi = static_cast<unsigned char>(*p++);
    }
    if (fold(lo, flags) <= c && c <= fold(hi, flags)) ok = true;
  }
  *pp = p + 1;
  return ok != negate;
}

int match(const char *p, const char *s, const char *start, int flags) {
  for (;;) {
    int pc = static_cast<unsigned char>(*p++);
    switch (pc) {
      case '\0':
        // The pattern "/usr" then also matches "/usr/bin".
        if ((flags & FNM_LEADING_DIR) && *s == '/') return 0;
        return *s == '\0' ? 0 : FNM_NOMATCH;
      case '?':
        if (*s == '\0') return FNM_NOMATCH;
        if (*s == '/' && (flags & FNM_PATHNAME)) return FNM_NOMATCH;
        if (protected_period(s, start, flags)) return FNM_NOMATCH;
        s++;
        break;
      case '*': {
        while (*p == '*') p++;
        if (protected_period(s, start, flags)) return FNM_NOMATCH;
        if (*p == '\0') {
          if (flags & FNM_PATHNAME)
            return ((flags & FNM_LEADING_DIR) || strchr(s, '/') == nullptr) ? 0 : FNM_NOMATCH;
          return 0;
        }
        // The star takes the rest of the component; the slash stays in the pattern for the next
        // turn to compare.
        if (*p == '/' && (flags & FNM_PATHNAME)) {
          s = strchr(s, '/');
          if (s == nullptr) return FNM_NOMATCH;
          break;
        }
        // Tries the shortest run first: "*b" against "aab" tests the rest at "aab", "ab" and then
        // "b".
        for (; *s != '\0'; s++) {
          if (match(p, s, start, flags) == 0) return 0;
          if (*s == '/' && (flags & FNM_PATHNAME)) break;
        }
        return match(p, s, start, flags) == 0 ? 0 : FNM_NOMATCH;
      }
      case '[': {
        if (*s == '\0') return FNM_NOMATCH;
        if (*s == '/' && (flags & FNM_PATHNAME)) return FNM_NOMATCH;
        if (protected_period(s, start, flags)) return FNM_NOMATCH;
        const char *q = p;
        int r = bracket(&q, static_cast<unsigned char>(*s), flags);
        if (r == -1) {
          // p still stands just after "[", so the pattern goes on from there as plain text.
          if (*s != '[') return FNM_NOMATCH;
        } else if (r == 0) {
          return FNM_NOMATCH;
        } else {
          p = q;
        }
        s++;
        break;
      }
      case '\\':
        if (!(flags & FNM_NOESCAPE)) {
          pc = static_cast<unsigned char>(*p++);
          // A backslash that ends the pattern stands for itself; stepping back lets the next turn
          // see the terminator.
          if (pc == '\0') {
            pc = '\\';
            p--;
          }
        }
        [[fallthrough]];
      default:
        // pc is not 0 here, so the end of the text fails too and s never runs past it.
        if (fold(pc, flags) != fold(static_cast<unsigned char>(*s), flags)) return FNM_NOMATCH;
        s++;
        break;
    }
  }
}

}  // namespace

extern "C" int fnmatch(const char *pattern, const char *string, int flags) {
  return match(pattern, string, string, flags);
}
