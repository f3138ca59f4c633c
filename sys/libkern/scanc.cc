// Byte scanners: the count of bytes left from the first byte that stops
// the scan, or 0 when none does.

#include "sys/libkern.h"

extern "C" int scanc(u_int size, const u_char *cp, const u_char *table, int mask) {
  const u_char *end = cp + size;
  while (cp < end && (table[*cp] & mask) == 0) cp++;
  return static_cast<int>(end - cp);
}

extern "C" int skpc(int mask, int size, const char *cp) {
  const char *end = cp + size;
  while (cp < end && static_cast<u_char>(*cp) == static_cast<u_char>(mask)) cp++;
  return static_cast<int>(end - cp);
}
