#pragma once
// Directory entries: 512-byte chunks of variable-length records.

#include <cstddef>
#include <cstdint>

inline constexpr int DIRBLKSIZ = 512;
inline constexpr int UFS_MAXNAMLEN = 255;

// Entry types: the mode's type divided by 4096.
inline constexpr uint8_t DT_UNKNOWN_UFS = 0;
inline constexpr uint8_t DT_WHT_UFS = 14;

// The fixed head of an entry; the name (NUL-terminated, padded to a multiple
// of four) follows it. A damaged directory can put an entry at any byte, so
// the record is read without assuming its alignment.
struct __attribute__((packed, aligned(1))) direct {
  uint32_t d_ino;
  uint16_t d_reclen;
  uint8_t d_type;
  uint8_t d_namlen;
  char d_name[UFS_MAXNAMLEN + 1];
};
inline constexpr int DIRECT_HEAD = 8;
static_assert(offsetof(direct, d_name) == DIRECT_HEAD);

// Bytes an entry with a name of namlen bytes needs.
constexpr int direct_minsize(int namlen) { return DIRECT_HEAD + 4 * ((namlen + 4) / 4); }
static_assert(direct_minsize(1) == 12 && direct_minsize(3) == 12 && direct_minsize(4) == 16 &&
              direct_minsize(255) == 264);

// The name length of an entry: in the old format byte 6 holds it and byte 7
// is zero.
inline int direct_namlen(const direct *dp, bool oldfmt) { return oldfmt ? dp->d_type : dp->d_namlen; }
