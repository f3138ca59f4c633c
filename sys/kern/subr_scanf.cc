// Formatted scanning of kernel text: the classic conversions in a kernel
// subset (no floating point, no wide characters).

#include "sys/systm.h"

namespace {

// Conversion flags.
constexpr int kLong = 0x01, kShort = 0x04, kSuppress = 0x08, kPointer = 0x10, kNoSkip = 0x20, kQuad = 0x400;
// Number scanning state.
constexpr int kSignOk = 0x40, kNDigits = 0x80, kPfxOk = 0x100, kNzDigits = 0x200;
constexpr int kUnsigned = 0x800;
// Longest number text taken in one conversion; buf has one more byte for the NUL.
constexpr int kMaxIntWidth = 31;

enum conv { CT_NONE, CT_CHAR, CT_CCL, CT_STRING, CT_INT };

inline bool is_white(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Fills tab with the members of the scanset that starts after "[" and
// returns the format position after its closing "]".
const u_char *scanset(char *tab, const u_char *fmt) {
  int c = *fmt++, v = 0;
  if (c == '^') {
    v = 1;
    c = *fmt++;
  }
  memset(tab, v, 256);
  // Steps back onto the NUL so that the caller's next read ends the scan there.
  if (c == 0) return fmt - 1;
  // The table was filled with the default, and listed characters get the opposite: 1 for a plain
  // set, 0 after "^".
  v = 1 - v;
  // Stored before the loop looks for the closing bracket, so a "]" in first place is a member:
  // "[]a]" accepts "]" and "a".
  tab[c] = static_cast<char>(v);
  for (;;) {
    int n = *fmt++;
    switch (n) {
      case 0:
        return fmt - 1;
      case '-':
        n = *fmt;
        // A dash at the end of the set, or before a character lower than c, stands for itself.
        // Otherwise it is a range: in "[a-f]" the a is already stored and the loop below adds b to
        // f.
        if (n == ']' || n < c) {
          c = '-';
          tab[c] = static_cast<char>(v);
          break;
        }
        fmt++;
        do {
          tab[++c] = static_cast<char>(v);
        } while (c < n);
        c = n;
        break;
      case ']':
        return fmt;
      default:
        c = n;
        tab[c] = static_cast<char>(v);
        break;
    }
  }
}

struct scanner {
  const u_char *in;
  size_t inr;   // input characters left
  int nread = 0;
  int nassigned = 0;
  int nconversions = 0;

  // Keeps pointer, remaining count and nread in step. The integer conversion moves the first two
  // by hand, since it may give a character back, and adds to nread at its end.
  void take(size_t n) {
    in += n;
    inr -= n;
    nread += static_cast<int>(n);
  }
  // Running out of input before the first completed conversion gives -1, afterwards the number of
  // assignments. Suppressed conversions count as completed, so "%*d %d" on "5" returns 0.
  int input_failure() const { return nconversions != 0 ? nassigned : -1; }
};

}  // namespace

extern "C" int vsscanf(const char *inp, const char *fmt0, va_list ap) {
  scanner sc{reinterpret_cast<const u_char *>(inp), strlen(inp)};
  const u_char *fmt = reinterpret_cast<const u_char *>(fmt0);
  char ccltab[256];
  for (;;) {
    int c = *fmt++;
    if (c == 0) return sc.nassigned;
    // White space in the format matches any run of it in the input, including none.
    if (is_white(c)) {
      while (sc.inr > 0 && is_white(*sc.in)) sc.take(1);
      continue;
    }
    int flags = 0, width = 0, base = 0;
    conv ct = CT_NONE;
    // Ordinary characters share the matching code of "%%" but enter below its white space skip, so
    // they must match at once.
    if (c != '%') goto literal;
  again:
    c = *fmt++;
    switch (c) {
      case '%':
        // A conversion: input white space before it is skipped.
        while (sc.inr > 0 && is_white(*sc.in)) sc.take(1);
      literal:
        if (sc.inr == 0) return sc.input_failure();
        if (*sc.in != c) return sc.nassigned;
        sc.take(1);
        continue;
      case '*': flags |= kSuppress; goto again;
      case 'l': flags |= kLong; goto again;
      case 'q': flags |= kQuad; goto again;
      case 'h': flags |= kShort; goto again;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        // Builds the width digit by digit: "12" gives 1, then 1 * 10 + 2. A width of 0 counts as
        // none given.
        width = width * 10 + c - '0';
        goto again;
      case 'd': ct = CT_INT; base = 10; break;
      case 'i': ct = CT_INT; base = 0; break;
      case 'o': ct = CT_INT; flags |= kUnsigned; base = 8; break;
      case 'u': ct = CT_INT; flags |= kUnsigned; base = 10; break;
      case 'x': ct = CT_INT; flags |= kUnsigned | kPfxOk; base = 16; break;
      case 'p': ct = CT_INT; flags |= kUnsigned | kPfxOk | kPointer; base = 16; break;
      case 's': ct = CT_STRING; break;
      case '[':
        fmt = scanset(ccltab, fmt);
        flags |= kNoSkip;
        ct = CT_CCL;
        break;
      case 'c': flags |= kNoSkip; ct = CT_CHAR; break;
      case 'n':
        // Takes no input and is not added to nassigned, but it counts as a conversion for
        // input_failure.
        sc.nconversions++;
        if (flags & kSuppress) continue;
        if (flags & kShort)
          *va_arg(ap, short *) = static_cast<short>(sc.nread);
        else if ((flags & kQuad) && !(flags & kLong))
          *va_arg(ap, quad_t *) = sc.nread;
        else
          *va_arg(ap, int *) = sc.nread;
        continue;
      case '\0':
        return sc.input_failure();
      default:
        break;
    }
    // A scanset on an exhausted input simply matches nothing (below).
    if (sc.inr == 0 && ct != CT_CCL) return sc.input_failure();
    // %c and scansets see leading white space as data; the other conversions drop it first.
    if ((flags & kNoSkip) == 0) {
      while (is_white(*sc.in)) {
        sc.take(1);
        if (sc.inr == 0) return sc.input_failure();
      }
    }
    switch (ct) {
      case CT_NONE:
        break;
      case CT_CHAR: {
        size_t n = width == 0 ? 1 : static_cast<size_t>(width);
        if (flags & kSuppress) {
          sc.take(n < sc.inr ? n : sc.inr);
        } else {
          // An assigning %c needs all n characters and stores them without a NUL.
          if (sc.inr < n) return sc.input_failure();
          bcopy(sc.in, va_arg(ap, char *), n);
          sc.take(n);
          sc.nassigned++;
        }
        sc.nconversions++;
        break;
      }
      case CT_CCL:
      case CT_STRING: {
        // The limit leaves out the NUL stored below, so the destination needs width + 1 bytes.
        size_t limit = width == 0 ? ~size_t{0} : static_cast<size_t>(width);
        auto member = [&](u_char ch) { return ct == CT_CCL ? ccltab[ch] != 0 : !is_white(ch); };
        char *dst = (flags & kSuppress) ? nullptr : va_arg(ap, char *);
        size_t n = 0;
        while (n < limit && sc.inr > 0 && member(*sc.in)) {
          if (dst != nullptr) dst[n] = static_cast<char>(*sc.in);
          n++;
          sc.take(1);
        }
        // An empty match fails a scanset. %s cannot get here empty, as white space was skipped and
        // input remains.
        if (ct == CT_CCL && n == 0) return sc.nassigned;
        if (dst != nullptr) {
          dst[n] = '\0';
          sc.nassigned++;
        }
        sc.nconversions++;
        break;
      }
      case CT_INT: {
        if (width == 0 || width > kMaxIntWidth) width = kMaxIntWidth;
        char buf[kMaxIntWidth + 1];
        char *p = buf;
        // All three start set: a sign may come, no digit was seen, and no zero was seen. kNDigits
        // is cleared by the first digit.
        flags |= kSignOk | kNDigits | kNzDigits;
        for (; width > 0 && sc.inr > 0; width--) {
          int ch = *sc.in;
          bool ok = false;
          switch (ch) {
            case '0':
              // For %i a leading zero suggests octal but leaves a hex prefix possible. On "0x1f"
              // the 0 sets base 8, the x changes it to 16, and the result is 31.
              if (base == 0) {
                base = 8;
                flags |= kPfxOk;
              }
              // The first zero leaves kPfxOk alone so that an x can follow; a later zero clears
              // it.
              if (flags & kNzDigits)
                flags &= ~(kSignOk | kNzDigits | kNDigits);
              else
                flags &= ~(kSignOk | kPfxOk | kNDigits);
              ok = true;
              break;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7':
              if (base == 0) base = 10;
              flags &= ~(kSignOk | kPfxOk | kNDigits);
              ok = true;
              break;
            case '8': case '9':
              if (base == 0) base = 10;
              // Ends an octal number with ok still false: "18" under %o stores 1 and leaves the 8
              // for the next directive.
              if (base <= 8) break;
              flags &= ~(kSignOk | kPfxOk | kNDigits);
              ok = true;
              break;
            case 'A': case 'B': case 'C': case 'D': case 'E': case 'F':
            case 'a': case 'b': case 'c': case 'd': case 'e': case 'f':
              if (base <= 10) break;
              flags &= ~(kSignOk | kPfxOk | kNDigits);
              ok = true;
              break;
            case '+': case '-':
              if (flags & kSignOk) {
                flags &= ~kSignOk;
                ok = true;
              }
              break;
            case 'x': case 'X':
              // The x is accepted just as the second character of the number.
              if ((flags & kPfxOk) && p == buf + 1) {
                base = 16;
                flags &= ~kPfxOk;
                ok = true;
              }
              break;
          }
          if (!ok) break;
          *p++ = static_cast<char>(ch);
          sc.in++;
          sc.inr--;
        }
        // Without a digit, as with a lone sign, this is a matching failure and nothing is stored.
        if (flags & kNDigits) return sc.nassigned;
        // An x with no hex digit after it goes back to the input: "0xg" yields 0, and the next
        // directive starts at the x.
        if (p[-1] == 'x' || p[-1] == 'X') {
          --p;
          sc.in--;
          sc.inr++;
        }
        if ((flags & kSuppress) == 0) {
          *p = '\0';
          // buf was collected to suit base, so the whole text is converted. The signed result
          // keeps its bits through the cast and is narrowed to the argument's type below.
          u_quad_t v = (flags & kUnsigned) ? strtouq(buf, nullptr, base)
                                           : static_cast<u_quad_t>(strtoq(buf, nullptr, base));
          if (flags & kPointer)
            *va_arg(ap, void **) = reinterpret_cast<void *>(static_cast<uintptr_t>(v));
          else if (flags & kShort)
            *va_arg(ap, short *) = static_cast<short>(v);
          else if (flags & kLong)
            *va_arg(ap, long *) = static_cast<long>(v);
          else if (flags & kQuad)
            *va_arg(ap, quad_t *) = static_cast<quad_t>(v);
          else
            *va_arg(ap, int *) = static_cast<int>(v);
          sc.nassigned++;
        }
        // p - buf is the length after a returned x has been dropped, so nread matches the input
        // position.
        sc.nread += static_cast<int>(p - buf);
        sc.nconversions++;
        break;
      }
    }
  }
}

extern "C" int sscanf(const char *ibuf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsscanf(ibuf, fmt, ap);
  va_end(ap);
  return r;
}
