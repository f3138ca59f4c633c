// The SMBIOS table: found once by its entry point, then walked structure by
// structure for the identity strings the board platform asks for.

#include "machine/pc/bios.h"

#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"

vm_offset_t SMBIOStable;
int SMBIOSnb_struct;

namespace {
// The table's length from the entry point: no structure or string is read
// beyond it, whatever the structure count says.
size_t smbios_table_len;
constexpr size_t kEntryLen = 0x1e;  // through the structure count
constexpr vm_offset_t kBiosEnd = KERNBASE + 0x100000;
constexpr uint32_t kLowEnd = 0x100000;

// The end of the structure's string set inside the table, or nullptr when
// the set runs off the end.
const uint8_t *strings_end(const uint8_t *p, const uint8_t *end) {
  for (; end - p >= 2; p++)
    if (p[0] == 0 && p[1] == 0) return p + 2;
  return nullptr;
}

const uint8_t *table_end() { return reinterpret_cast<const uint8_t *>(SMBIOStable) + smbios_table_len; }

uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) | (static_cast<uint32_t>(p[3]) << 24);
}

// The string of a structure's string field, or none.
const char *field_string(int type, int field) {
  const uint8_t *s = smbios_get_struct(type);
  if (s == nullptr || field >= s[1]) return nullptr;
  return smbios_get_string(s[field], s);
}

}  // namespace

extern "C" {

void smbios_init(void) {
  vm_offset_t va = bios_sigsearch(0, reinterpret_cast<const uint8_t *>("_SM_"), 4, 16, 0);
  if (va == 0) {
    if (bootverbose) printf("smbios: SMBIOS not present\n");
    return;
  }
  const auto *e = reinterpret_cast<const uint8_t *>(va);
  // The fields read below must lie in the entry point and the entry point
  // in the BIOS area.
  bool fits = kBiosEnd - va >= kEntryLen && e[5] >= kEntryLen && kBiosEnd - va >= e[5];
  uint8_t sum = 0;
  for (int i = 0; fits && i < e[5]; i++) sum = static_cast<uint8_t>(sum + e[i]);
  if (!fits || sum != 0) {
    if (bootverbose) printf("smbios: Bad SMBIOS data checksum\n");
    return;
  }
  // The table is read through the kernel's map of the first megabyte
  // and must lie inside it.
  uint32_t table = rd32(e + 0x18);
  size_t len = static_cast<size_t>(e[0x16] | (e[0x17] << 8));
  if (table >= kLowEnd || kLowEnd - table < len) {
    if (bootverbose) printf("smbios: Bad SMBIOS data checksum\n");
    return;
  }
  SMBIOSnb_struct = e[0x1c] | (e[0x1d] << 8);
  smbios_table_len = len;
  SMBIOStable = table + KERNBASE;
  if (bootverbose) {
    printf("smbios: Found SMBIOS Ver %d.%d at %p\n", e[6], e[7], reinterpret_cast<const void *>(va));
    printf("smbios: Table at %p\n", reinterpret_cast<const void *>(SMBIOStable));
  }
}

const uint8_t *smbios_get_struct(int type) {
  if (SMBIOStable == 0) return nullptr;
  const auto *p = reinterpret_cast<const uint8_t *>(SMBIOStable);
  const uint8_t *end = table_end();
  for (int i = 0; i < SMBIOSnb_struct; i++) {
    // A header that does not fit, or a formatted part shorter than the
    // header or longer than what is left, ends the walk.
    // So does a string set that runs past the table.
    if (end - p < 4 || p[1] < 4 || p[1] > end - p) return nullptr;
    const uint8_t *next = strings_end(p + p[1], end);
    if (next == nullptr) return nullptr;
    if (p[0] == type) return p;
    p = next;
  }
  return nullptr;
}

const char *smbios_get_string(int index, const uint8_t *structure) {
  if (index <= 0 || structure == nullptr) return nullptr;
  // Structures come from smbios_get_struct, whose walk found the set's end.
  const uint8_t *set_end = strings_end(structure + structure[1], table_end());
  if (set_end == nullptr) return nullptr;
  const char *s = reinterpret_cast<const char *>(structure + structure[1]);
  for (int i = 1; i < index; i++) {
    if (*s == '\0') return nullptr;  // the set has fewer strings
    s += strlen(s) + 1;
  }
  if (*s == '\0' || reinterpret_cast<const uint8_t *>(s) >= set_end) return nullptr;
  if (bootverbose) printf("smbios: string %s\n", s);
  return s;
}

const char *smbios_whomadeit(void) { return field_string(2, 4); }
const char *smbios_get_sysinfo_manuf(void) { return field_string(1, 4); }
const char *smbios_get_sysinfo_product(void) { return field_string(1, 5); }
const char *smbios_get_baseboardinfo_chassisloc(void) { return field_string(2, 10); }
const char *smbios_biosversion(void) { return field_string(0, 5); }
const char *smbios_biosdate(void) { return field_string(0, 8); }
const char *smbios_get_oemstring(int n) { return smbios_get_string(n, smbios_get_struct(11)); }

int smbios_oemstring_count(void) {
  const uint8_t *s = smbios_get_struct(11);
  return s != nullptr && s[1] > 4 ? s[4] : 0;
}

}  // extern "C"
