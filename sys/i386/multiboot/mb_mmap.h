#pragma once
// The multiboot memory map: entries of a size word and the 20 bytes after
// it (base, length, type), each followed by its next at the size it gives.
// The walk reads only whole entries inside the map's length, so a loader's
// size word can neither run it past the map nor stop it from ending.

#include <cstddef>
#include <cstdint>


namespace mb {

constexpr uint32_t kMmapAvailable = 1;
constexpr uint32_t kMmapEntryBody = 20;  // base, length, type
constexpr uint64_t kExtendedBase = 0x100000;

// Kilobytes of usable memory from 1 MiB up to the first hole, ranges in any
// order; entries that do not fit whole, or claim less than their own body,
// end the walk.
inline uint32_t map_extended_kib(const uint8_t *map, uint32_t length) {
  uint64_t top = kExtendedBase;
  for (bool grew = true; grew;) {
    grew = false;
    for (uint64_t off = 0; off + 4 + kMmapEntryBody <= length;) {
      uint32_t size, type;
      uint64_t base, len;
      __builtin_memcpy(&size, map + off, 4);
      if (size < kMmapEntryBody || off + 4 + size > length) break;
      __builtin_memcpy(&base, map + off + 4, 8);
      __builtin_memcpy(&len, map + off + 12, 8);
      __builtin_memcpy(&type, map + off + 20, 4);
      uint64_t end = base + len < base ? UINT64_MAX : base + len;
      if (type == kMmapAvailable && base <= top && end > top) {
        top = end;
        grew = true;
      }
      off += 4 + uint64_t{size};
    }
  }
  if (top > 0xffffffffull) top = 0xfffff000ull;
  return static_cast<uint32_t>((top - kExtendedBase) / 1024);
}

}  // namespace mb
