// Names on ISO 9660 volumes: reading recorded characters (8-bit, or UCS-2
// on Joliet volumes), comparing a looked-up name with a recorded one under
// the version and case rules, and the name a listing shows.

#include "isofs/cd9660/cd9660_node.h"
#include "sys/iconv.h"

// Turns the bytes of recorded names into characters, and builds name comparison and name listing
// on that step. isochar reads one recorded character and sgetrune one character of a caller's
// string; isofncmp walks the two side by side, and isofntrans writes the readable form. Conversion
// goes through cd9660_iconv, which may be null; two-byte names are then read without it. Nothing
// is allocated or remembered between calls.
struct iconv_functions *cd9660_iconv;

namespace {

bool converting(int flags) { return (flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr; }

// The bytes a conversion produced, high byte first.
uint16_t packed(const char *out, size_t produced) {
  if (produced == 2) return static_cast<uint16_t>((uint8_t)out[0] << 8 | (uint8_t)out[1]);
  return (uint8_t)out[0];
}

bool is_upper(uint16_t c) { return c >= 'A' && c <= 'Z'; }
constexpr int kCaseShift = 'a' - 'A';

}  // namespace

// Returns the bytes consumed, while *clen tells how many bytes the character takes on output. At
// least one byte must remain, since isofn[0] is read before the end is tested.
int isochar(const uint8_t *isofn, const uint8_t *isoend, int joliet_level, uint16_t *c,
            int *clen, int flags, void *handle) {
  *c = isofn[0];
  if (clen != nullptr) *clen = 1;
  if (joliet_level == 0 || isofn + 1 == isoend) return 1;  // the names 0x00 and 0x01 too
  if (converting(flags)) {
    char out[2] = {};
    const char *in = reinterpret_cast<const char *>(isofn);
    char *outp = out;
    size_t inleft = 2, outleft = sizeof(out);
    cd9660_iconv->convchr(handle, &in, &inleft, &outp, &outleft);
    size_t produced = sizeof(out) - outleft;
    // A character that converts to nothing becomes '?' and still consumes two bytes, so a scan
    // keeps advancing.
    if (produced == 0) {
      *c = '?';
    } else {
      *c = packed(out, produced);
      if (clen != nullptr) *clen = static_cast<int>(produced);
    }
  } else {
    *c = isofn[0] == 0 ? isofn[1] : '?';
  }
  return 2;
}

uint16_t sgetrune(const char *string, size_t n, const char **end, int flags, void *handle) {
  if (converting(flags) && n > 0) {
    char out[2] = {};
    const char *in = string;
    char *outp = out;
    size_t inleft = n < 2 ? n : 2, outleft = sizeof(out);
    cd9660_iconv->convchr(handle, &in, &inleft, &outp, &outleft);
    size_t produced = sizeof(out) - outleft;
    if (in != string && produced > 0) {
      if (end != nullptr) *end = in;
      return packed(out, produced);
    }
  }
  // Without a usable conversion one byte is taken as it stands, so *end moves forward in either
  // case and the loop in isofncmp ends.
  if (end != nullptr) *end = string + 1;
  return (uint8_t)string[0];
}

// Zero means a match, otherwise the sign gives the order. "foo" matches "FOO;1", while "foo;2"
// against "FOO;1" gives 2 - 1 = 1.
int isofncmp(const char *fn, int fnlen, const uint8_t *isofn, int isolen, int joliet_level,
             int flags, void *d2l, void *l2d) {
  const char *fnend = fn + fnlen;
  const uint8_t *isoend = isofn + isolen;
  uint16_t c;
  while (fn < fnend) {
    uint16_t d = sgetrune(fn, fnend - fn, &fn, flags, l2d);
    if (isofn == isoend) return d;
    isofn += isochar(isofn, isoend, joliet_level, &c, nullptr, flags, d2l);
    if (c == ';') {
      if (d != ';') return d;
      // Versions: the rest of both names as decimal numbers.
      int want = 0;
      for (; fn < fnend; fn++) {
        if (*fn < '0' || *fn > '9') return -1;
        want = want * 10 + (*fn - '0');
      }
      int have = 0;
      while (isofn != isoend) {
        isofn += isochar(isofn, isoend, joliet_level, &c, nullptr, flags, d2l);
        have = have * 10 + (c - '0');
      }
      return want - have;
    }
    if (c != d) {
      // Folding goes one way: a recorded 'A' (65 + 32 = 97) matches 'a', but a recorded 'a' does
      // not match a looked-up 'A'.
      if (!is_upper(c) || c + kCaseShift != d) return d - c;
    }
  }
  if (isofn == isoend) return 0;
  isofn += isochar(isofn, isoend, joliet_level, &c, nullptr, flags, d2l);
  switch (c) {
    case ';':
      return 0;  // any version
    case '.':
      // An empty extension before the version.
      if (isofn != isoend) {
        isochar(isofn, isoend, joliet_level, &c, nullptr, flags, d2l);
        if (c == ';') return 0;
      }
      return -1;
    default:
      return -static_cast<int>(c);
  }
}

// outfn needs room for infnlen + 1 bytes: a character never grows on output, and assoc adds the
// '='.
void isofntrans(const uint8_t *infn, int infnlen, char *outfn, uint16_t *outfnlen, int original,
                int assoc, int joliet_level, int flags, void *handle) {
  const uint8_t *infnend = infn + infnlen;
  char *out = outfn;
  if (assoc) *out++ = '=';
  uint16_t prev = 0;
  while (infn < infnend) {
    uint16_t c;
    int clen;
    infn += isochar(infn, infnend, joliet_level, &c, &clen, flags, handle);
    if (!original) {
      if (joliet_level == 0 && is_upper(c)) {
        c += kCaseShift;
      } else if (c == ';') {
        // "README.;1" is listed as "readme": the dot already written is taken back when the
        // version follows it directly.
        if (prev == '.') out--;
        break;
      }
    }
    if (clen == 2) *out++ = static_cast<char>(c >> 8);
    *out++ = static_cast<char>(c);
    prev = c;
  }
  *outfnlen = static_cast<uint16_t>(out - outfn);
}
