#pragma once
// Bytes of FAT images made by mkfs.fat, for tests that build or patch them
// on the host.

#include <cstdint>
#include <vector>

namespace fattest {

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }
inline void put16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t *p, uint32_t v) { put16(p, v); put16(p + 2, v >> 16); }

// A FAT32 volume made by mkfs.fat as the mount wants it: a small one keeps
// its size in the 16-bit field, where FAT32 wants the 32-bit one (in the
// boot sector and its backup); and FSInfo gets the signature at the end of
// its second sector that mkfs.fat leaves out (without all four the mount
// does not keep FSInfo up to date). Images that are not FAT32 stay as they
// are.
inline void fit_fat32(std::vector<uint8_t> &img) {
  if (img.size() < 512 || le16(img.data() + 17) != 0) return;
  uint32_t sector = le16(img.data() + 11);
  for (uint32_t bs : {0u, le16(img.data() + 50) * sector}) {
    if (bs + 512 > img.size() || le16(img.data() + bs + 19) == 0) continue;
    put32(img.data() + bs + 32, le16(img.data() + bs + 19));
    put16(img.data() + bs + 19, 0);
  }
  size_t fsinfo = size_t(le16(img.data() + 48)) * sector;
  if (fsinfo + 1024 <= img.size()) put32(img.data() + fsinfo + 1020, 0xaa550000);
}

}  // namespace fattest
