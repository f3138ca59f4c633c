// The FAT file system's naming layer: local names to 8.3 short names with
// generation numbers and back, long names spread over slots with their
// checksum, the buffer in which a long name is assembled, DOS dates and
// times, and the character tables between ISO 8859-1 and code page 850.

#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/msdosfsmount.h"

#include <array>

#include "machine/clock.h"
#include "sys/dirent.h"
#include "sys/iconv.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_MSDOSFSMNT, "MSDOSFS mount", "MSDOSFS mount structure");

// The character conversion service a module may install; null: absent.
struct iconv_functions *msdosfs_iconv;

namespace {

// Markers of unix2dos.
constexpr uint8_t kInvalid = 0;   // allowed in no name
constexpr uint8_t kLongOnly = 1;  // allowed in long names; '_' in the short name
constexpr uint8_t kDropped = 2;   // left out of the short name

constexpr std::array<uint8_t, 256> make_unix2dos() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7f; c++) t[c] = static_cast<uint8_t>(c);
  for (int c = 0x61; c <= 0x7a; c++) t[c] = static_cast<uint8_t>(c - 0x20);
  for (int c : {0x22, 0x2a, 0x2f, 0x3a, 0x3c, 0x3e, 0x3f, 0x5c, 0x7c}) t[c] = kInvalid;
  for (int c : {0x2b, 0x2c, 0x3b, 0x3d, 0x5b, 0x5d}) t[c] = kLongOnly;
  t[0x20] = kDropped;
  t[0x2e] = kDropped;
  constexpr uint8_t high[] = {
      0xad, 0xbd, 0x9c, 0xcf, 0xbe, 0xdd, 0xf5, 0xf9, 0xb8, 0xa6, 0xae, 0xaa, 0xf0, 0xa9, 0xee,              // a1-af
      0xf8, 0xf1, 0xfd, 0xfc, 0xef, 0xe6, 0xf4, 0xfa, 0xf7, 0xfb, 0xa7, 0xaf, 0xac, 0xab, 0xf3, 0xa8,        // b0-bf
      0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80, 0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,        // c0-cf
      0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0x9e, 0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0xe1,        // d0-df
  };
  for (int i = 0; i < int(sizeof high); i++) t[0xa1 + i] = high[i];
  for (int i = 0; i < 0x20; i++) t[0xe0 + i] = t[0xc0 + i];
  t[0xf7] = 0xf6;
  t[0xff] = 0x98;
  return t;
}

constexpr std::array<uint8_t, 256> make_dos2unix() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = 0x3f;
  for (int c = 0x20; c < 0x80; c++) t[c] = static_cast<uint8_t>(c);
  constexpr uint8_t high[] = {
      0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7, 0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,  // 80
      0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9, 0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x3f,  // 90
      0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba, 0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,  // a0
      0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xc1, 0xc2, 0xc0, 0xa9, 0x3f, 0x3f, 0x3f, 0x3f, 0xa2, 0xa5, 0x3f,  // b0
      0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xe3, 0xc3, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xa4,  // c0
      0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x3f, 0xcd, 0xce, 0xcf, 0x3f, 0x3f, 0x3f, 0x3f, 0xa6, 0xcc, 0x3f,  // d0
      0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe, 0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0x3f,  // e0
      0xad, 0xb1, 0x3f, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8, 0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0x3f, 0x3f,  // f0
  };
  for (int i = 0; i < 0x80; i++) t[0x80 + i] = high[i];
  return t;
}

constexpr std::array<uint8_t, 256> make_u2l() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = static_cast<uint8_t>(c);
  for (int c = 0x41; c <= 0x5a; c++) t[c] = static_cast<uint8_t>(c + 0x20);
  for (int c = 0xc0; c <= 0xde; c++)
    if (c != 0xd7) t[c] = static_cast<uint8_t>(c + 0x20);
  return t;
}

constexpr auto kUnix2dos = make_unix2dos();
constexpr auto kDos2unix = make_dos2unix();
constexpr auto kU2l = make_u2l();

// ---- the character conversion service ------------------------------------------
// A volume mounted with "kiconv" converts through its four handles when the
// service is installed; UCS-2 characters come and go high byte first.

bool converting(const msdosfs_volume *pmp) {
  return pmp != nullptr && (pmp->pm_flags & MSDOSFS_KICONV) != 0 && msdosfs_iconv != nullptr;
}

// One character of *in through a handle, with a case request or 0: the
// bytes produced (up to two) into out; *in and *left move past what the
// service took (at least one byte).
size_t convert_char(void *handle, const uint8_t **in, size_t *left, uint8_t out[2], int casetype) {
  const char *ip = reinterpret_cast<const char *>(*in);
  size_t before = *left;
  char *op = reinterpret_cast<char *>(out);
  size_t room = 2;
  if (casetype != 0)
    msdosfs_iconv->convchr_case(handle, &ip, left, &op, &room, casetype);
  else
    msdosfs_iconv->convchr(handle, &ip, left, &op, &room);
  if (*left == before) {  // nothing taken: skip the byte
    ip++;
    (*left)--;
  }
  *in = reinterpret_cast<const uint8_t *>(ip);
  return 2 - room;
}

// The short-name code of the next local character: a marker of unix2dos
// (0, 1, 2), one byte, or two bytes (code > 0xff); *in moves past it.
uint32_t dos_code(const msdosfs_volume *pmp, const uint8_t **in, size_t *left) {
  uint8_t c = **in;
  if (!converting(pmp) || (c & 0x80) == 0) {
    (*in)++;
    (*left)--;
    return kUnix2dos[c];
  }
  uint8_t out[2];
  size_t n = convert_char(pmp->pm_u2d, in, left, out, KICONV_FROM_LOWER);
  if (n == 0) return kLongOnly;  // no short form: '_' stands for it
  return n == 1 ? out[0] : uint32_t(out[0]) << 8 | out[1];
}

// The name as UCS-2 characters into out (room for WIN_MAXLEN); the count,
// or -1 when it does not fit.
int to_ucs2(const msdosfs_volume *pmp, const uint8_t *un, int unlen, uint16_t *out) {
  int n = 0;
  size_t left = size_t(unlen);
  while (left > 0) {
    if (n == WIN_MAXLEN) return -1;
    if (!converting(pmp)) {
      out[n++] = *un++;
      left--;
      continue;
    }
    uint8_t b[2];
    size_t got = convert_char(pmp->pm_u2w, &un, &left, b, 0);
    out[n++] = got == 2 ? uint16_t(b[0] << 8 | b[1]) : got == 1 ? b[0] : '?';
  }
  return n;
}

constexpr int kMaxGenDigits = 6;
constexpr u_int kMaxGen = 999999;

// Cumulative days at the end of each month.
constexpr uint16_t kRegYear[12] = {31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint16_t kLeapYear[12] = {31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr long kSecondsTo1980 = 315532800;
constexpr long kSecondsPerDay = 86400;

// The long-name assembly buffer; byte 255 stays 0.
char *nambuf_ptr;
size_t nambuf_len;
int nambuf_last_id;

// Fills short-name positions [j, end) from the characters of one part
// (per-character rule); the result only grows towards 3. Positions that
// hold the second byte of a two-byte code are marked in *second.
void fill_part(const uint8_t *src, int len, uint8_t *dn, int j, int end, int *conv, const msdosfs_volume *pmp,
               uint16_t *second) {
  size_t left = size_t(len);
  while (left > 0 && j < end) {
    uint8_t first = *src;
    uint32_t code = dos_code(pmp, &src, &left);
    if (code > 0xff) {
      if (j + 1 >= end) {  // half a character does not fit
        *conv = 3;
        dn[j] = ' ';
        return;
      }
      dn[j++] = uint8_t(code >> 8);
      *second |= uint16_t(1u << j);
      dn[j++] = uint8_t(code);
      if (*conv != 3) *conv = 2;
    } else if (code == kLongOnly) {
      dn[j++] = '_';
      *conv = 3;
    } else if (code == kDropped) {
      *conv = 3;
    } else {
      dn[j++] = uint8_t(code);
      if (((code & 0x80) || code != first) && *conv != 3) *conv = 2;
    }
  }
  if (left > 0) *conv = 3;
}

int filled_positions(const uint8_t *dn, int from, int to) {
  int n = 0;
  for (int j = from; j < to; j++) n += dn[j] != ' ';
  return n;
}

}  // namespace

int winLenFixup(const uint8_t *un, int unlen) {
  for (; unlen > 0; unlen--)
    if (un[unlen - 1] != ' ' && un[unlen - 1] != '.') break;
  return unlen;
}

uint8_t winChksum(const uint8_t *name) {
  uint8_t s = 0;
  for (int i = 0; i < 11; i++) s = static_cast<uint8_t>(((s & 1) ? 0x80 : 0) + (s >> 1) + name[i]);
  return s;
}

int winSlotCnt(const uint8_t *un, int unlen, struct msdosfs_volume *pmp) {
  unlen = winLenFixup(un, unlen);
  if (!converting(pmp)) {
    if (unlen > WIN_MAXLEN) return 0;
    return (unlen + WIN_CHARS - 1) / WIN_CHARS;
  }
  uint16_t ucs[WIN_MAXLEN];
  int n = to_ucs2(pmp, un, unlen, ucs);
  return n < 0 ? 0 : (n + WIN_CHARS - 1) / WIN_CHARS;
}

int unix2dosfn(const uint8_t *un, uint8_t dn[12], int unlen, u_int gen, struct msdosfs_volume *pmp) {
  memset(dn, ' ', 11);
  dn[11] = 0;
  if (unlen == 1 && un[0] == '.') {
    dn[0] = '.';
    return gen <= 1;
  }
  if (unlen == 2 && un[0] == '.' && un[1] == '.') {
    dn[0] = dn[1] = '.';
    return gen <= 1;
  }
  int i = 0;
  while (i < unlen && (un[i] == ' ' || un[i] == '.')) i++;
  if (i == unlen) return 0;
  {
    const uint8_t *p = un;
    size_t left = size_t(unlen);
    while (left > 0)
      if (dos_code(pmp, &p, &left) == kInvalid) return 0;
  }

  // The extension follows the last '.' that a non-space comes after; dp1
  // records a '.' not yet followed by one (trailing dots).
  const uint8_t *dp = nullptr, *dp1 = nullptr;
  for (i = 1; i < unlen; i++) {
    if (un[i] == '.') {
      if (dp1 == nullptr) dp1 = un + i + 1;
    } else if (un[i] != ' ') {
      if (dp1 != nullptr) dp = dp1;
      dp1 = nullptr;
    }
  }
  int conv = 1;
  int namelen;
  uint16_t second = 0;
  if (dp != nullptr) {
    int extlen = dp1 != nullptr ? static_cast<int>(dp1 - dp) : unlen - static_cast<int>(dp - un);
    fill_part(dp, extlen, dn, 8, 11, &conv, pmp, &second);
    namelen = static_cast<int>(dp - un) - 1;
  } else {
    namelen = winLenFixup(un, unlen);
  }
  second = 0;
  fill_part(un, namelen, dn, 0, 8, &conv, pmp, &second);
  if (filled_positions(dn, 0, 8) == 0) dn[0] = '_';

  if (conv != 3) {
    if (gen > 1) conv = 0;
  } else if (gen != 0) {
    if (gen > kMaxGen) return 0;
    char digits[kMaxGenDigits + 2];
    int glen = snprintf(digits, sizeof digits, "~%u", gen);
    int at = 8;
    while (at > 0 && dn[at - 1] == ' ') at--;
    if (at + glen > 8) at = 8 - glen;
    if (second & (1u << at)) at--;  // never the second half of a character
    for (int k = 0; k < glen; k++) dn[at++] = static_cast<uint8_t>(digits[k]);
    while (at < 8) dn[at++] = ' ';
  }
  if (dn[0] == SLOT_DELETED) dn[0] = SLOT_E5;
  return conv;
}

int dos2unixfn(const uint8_t dn[11], uint8_t *un, int lower, struct msdosfs_volume *pmp) {
  int len = 0;
  // One short-name byte to local bytes.
  auto put = [&](uint8_t c, bool low) {
    if (!converting(pmp)) {
      c = kDos2unix[c];
      un[len++] = low ? kU2l[c] : c;
      return;
    }
    const uint8_t *in = &c;
    size_t left = 1;
    uint8_t out[2];
    size_t n = convert_char(pmp->pm_d2u, &in, &left, out, low ? KICONV_LOWER : 0);
    if (n == 0) un[len++] = '?';
    for (size_t k = 0; k < n; k++) un[len++] = out[k];
  };
  for (int i = 0; i < 8 && dn[i] != ' '; i++)
    put((i == 0 && dn[0] == SLOT_E5) ? SLOT_DELETED : dn[i], (lower & LCASE_BASE) != 0);
  if (dn[8] != ' ') {
    un[len++] = '.';
    for (int i = 8; i < 11 && dn[i] != ' '; i++) put(dn[i], (lower & LCASE_EXT) != 0);
  }
  un[len] = 0;
  return len;
}

int unix2winfn(const uint8_t *un, int unlen, struct winentry *wep, int cnt, int chksum, struct msdosfs_volume *pmp) {
  uint16_t ucs[WIN_MAXLEN];
  int n = to_ucs2(pmp, un, winLenFixup(un, unlen), ucs);
  if (n < 0) n = WIN_MAXLEN;
  int at = (cnt - 1) * WIN_CHARS;
  memset(wep, 0xff, sizeof *wep);
  wep->weCnt = static_cast<uint8_t>(cnt);
  wep->weAttributes = ATTR_WIN95;
  wep->weReserved1 = 0;
  wep->weChksum = static_cast<uint8_t>(chksum);
  wep->weReserved2[0] = wep->weReserved2[1] = 0;
  uint8_t *parts[] = {wep->wePart1, wep->wePart2, wep->wePart3};
  int sizes[] = {5, 6, 2};
  bool last = false;
  for (int p = 0; p < 3 && !last; p++) {
    for (int k = 0; k < sizes[p]; k++) {
      uint8_t *wcp = parts[p] + 2 * k;
      if (at >= n) {
        wcp[0] = wcp[1] = 0;
        last = true;
        break;
      }
      putushort(wcp, ucs[at++]);
    }
  }
  if (at >= n) last = true;  // the name ends with this slot's last character
  if (last) wep->weCnt |= WIN_LAST;
  return !last;
}

int win2unixfn(struct winentry *wep, int chksum, struct msdosfs_volume *pmp) {
  int idx = wep->weCnt & WIN_CNT;
  if (idx == 0 || idx > WIN_MAXSLOTS) return -1;
  if (wep->weCnt & WIN_LAST)
    chksum = wep->weChksum;
  else if (chksum != wep->weChksum)
    return -1;
  char name[2 * WIN_CHARS + 1];
  int n = 0;
  const uint8_t *parts[] = {wep->wePart1, wep->wePart2, wep->wePart3};
  int sizes[] = {5, 6, 2};
  bool end = false;
  for (int p = 0; p < 3 && !end; p++) {
    for (int k = 0; k < sizes[p]; k++) {
      uint16_t code = static_cast<uint16_t>(parts[p][2 * k] | parts[p][2 * k + 1] << 8);
      if (code == 0) {
        end = true;
        break;
      }
      if (code == '/') return -1;
      if (converting(pmp)) {
        uint8_t in[2] = {uint8_t(code >> 8), uint8_t(code)}, out[2];
        const uint8_t *ip = in;
        size_t left = 2;
        size_t got = convert_char(pmp->pm_w2u, &ip, &left, out, 0);
        if (got == 0) name[n++] = '?';
        for (size_t b = 0; b < got; b++) name[n++] = static_cast<char>(out[b]);
      } else {
        name[n++] = code > 0xff ? '?' : static_cast<char>(code);
      }
    }
  }
  name[n] = 0;
  mbnambuf_write(name, idx - 1);
  return chksum;
}

int winChkName(const uint8_t *un, int unlen, int chksum, struct msdosfs_volume *pmp) {
  struct dirent dirbuf;
  if (mbnambuf_flush(&dirbuf) == nullptr || dirbuf.d_namlen == 0) return -1;
  unlen = winLenFixup(un, unlen);
  if (!converting(pmp)) {
    if (dirbuf.d_namlen != unlen) return -2;
    for (int i = 0; i < unlen; i++)
      if (kU2l[static_cast<uint8_t>(dirbuf.d_name[i])] != kU2l[un[i]]) return -2;
    return chksum;
  }
  // Character by character, both folded by the service.
  const uint8_t *a = reinterpret_cast<const uint8_t *>(dirbuf.d_name), *b = un;
  size_t aleft = dirbuf.d_namlen, bleft = size_t(unlen);
  while (aleft > 0 && bleft > 0) {
    uint8_t ca[2] = {}, cb[2] = {};
    size_t na = convert_char(pmp->pm_u2w, &a, &aleft, ca, KICONV_FROM_LOWER);
    size_t nb = convert_char(pmp->pm_u2w, &b, &bleft, cb, KICONV_FROM_LOWER);
    if (na != nb || memcmp(ca, cb, na) != 0) return -2;
  }
  return aleft == 0 && bleft == 0 ? chksum : -2;
}

// ---- the assembly buffer ------------------------------------------------------------

void mbnambuf_init(void) {
  if (nambuf_ptr == nullptr) {
    nambuf_ptr = static_cast<char *>(malloc(MAXNAMLEN + 1, M_MSDOSFSMNT, M_WAITOK | M_ZERO));
    nambuf_ptr[MAXNAMLEN] = 0;
  }
  nambuf_len = 0;
  nambuf_last_id = -1;
}

void mbnambuf_write(const char *name, int id) {
  if (nambuf_ptr == nullptr) mbnambuf_init();
  size_t count = strlen(name);
  size_t at = static_cast<size_t>(id) * WIN_CHARS;
  if (nambuf_len + count > MAXNAMLEN || at + count > MAXNAMLEN) {
    printf("msdosfs: file name %ld too long\n", static_cast<long>(nambuf_len + count));
    return;
  }
  char *slot = nambuf_ptr + at;
  // A piece of more than one slot's bytes pushes the text after it up.
  if (count > WIN_CHARS && nambuf_len != 0) {
    size_t excess = count - WIN_CHARS;
    size_t tail = nambuf_len > at + WIN_CHARS ? nambuf_len - at - WIN_CHARS : 0;
    if (at + count + tail <= MAXNAMLEN) memmove(slot + WIN_CHARS + excess, slot + WIN_CHARS, tail);
  }
  memcpy(slot, name, count);
  nambuf_len += count;
  nambuf_last_id = id;
}

char *mbnambuf_flush(struct dirent *dp) {
  if (nambuf_ptr == nullptr) mbnambuf_init();
  if (nambuf_len > MAXNAMLEN) {
    mbnambuf_init();
    return nullptr;
  }
  memcpy(dp->d_name, nambuf_ptr, nambuf_len);
  dp->d_name[nambuf_len] = 0;
  dp->d_namlen = static_cast<uint8_t>(nambuf_len);
  mbnambuf_init();
  return dp->d_name;
}

// ---- DOS dates and times -------------------------------------------------------------

void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp) {
  static long lasttime = -1, lastday = -1;
  static uint16_t lastddate, lastdtime;
  long t = static_cast<long>(tsp->tv_sec) - tz_minuteswest * 60L - (wall_cmos_clock ? adjkerntz : 0);
  t &= ~1L;
  if (t != lasttime) {
    lasttime = t;
    lastdtime = static_cast<uint16_t>((((t / 2) % 30) << DT_2SECONDS_SHIFT) | (((t / 60) % 60) << DT_MINUTES_SHIFT) |
                                      (((t / 3600) % 24) << DT_HOURS_SHIFT));
    long days = t / kSecondsPerDay;
    if (days != lastday) {
      lastday = days;
      long year = 1970;
      for (;; year++) {
        long inc = (year & 3) ? 365 : 366;
        if (days < inc) break;
        days -= inc;
      }
      const uint16_t *months = (year & 3) ? kRegYear : kLeapYear;
      int month = 0;
      while (days >= months[month]) month++;
      if (month > 0) days -= months[month - 1];
      lastddate = static_cast<uint16_t>(((days + 1) << DD_DAY_SHIFT) | ((month + 1) << DD_MONTH_SHIFT) |
                                        (year > 1980 ? (year - 1980) << DD_YEAR_SHIFT : 0));
    }
  }
  if (dhp != nullptr) *dhp = static_cast<uint8_t>((tsp->tv_sec & 1) * 100 + tsp->tv_nsec / 10000000);
  if (dtp != nullptr) *dtp = lastdtime;
  *ddp = lastddate;
}

void dos2unixtime(u_int dd, u_int dt, u_int dh, struct timespec *tsp) {
  static u_int lastdosdate;
  static long lastseconds;
  if (dd == 0) {
    tsp->tv_sec = 0;
    tsp->tv_nsec = 0;
    return;
  }
  long seconds = ((dt & DT_2SECONDS_MASK) >> DT_2SECONDS_SHIFT) * 2 + ((dt & DT_MINUTES_MASK) >> DT_MINUTES_SHIFT) * 60 +
                 ((dt & DT_HOURS_MASK) >> DT_HOURS_SHIFT) * 3600 + dh / 100;
  if (dd != lastdosdate) {
    lastdosdate = dd;
    long year = (dd & DD_YEAR_MASK) >> DD_YEAR_SHIFT;
    long days = year * 365 + year / 4 + ((year % 4) != 0);
    const uint16_t *months = (year % 4) ? kRegYear : kLeapYear;
    long month = (dd & DD_MONTH_MASK) >> DD_MONTH_SHIFT;
    if (month < 1 || month > 12) {
      printf("dos2unixtime(): month value out of range (%ld)\n", month);
      month = 1;
    }
    if (month > 1) days += months[month - 2];
    days += ((dd & DD_DAY_MASK) >> DD_DAY_SHIFT) - 1;
    lastseconds = days * kSecondsPerDay + kSecondsTo1980;
  }
  tsp->tv_sec = seconds + lastseconds + tz_minuteswest * 60L + adjkerntz;
  tsp->tv_nsec = static_cast<long>(dh % 100) * 10000000;
}
