// Where the firmware says the BMC's system interface is: the SMBIOS type-38
// record, read once and shared by every bus attachment.

#include "dev/ipmi/ipmivars.h"

#include "machine/pc/bios.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "vm/pmap.h"

namespace {

// Finds the SMBIOS entry point in low memory, walks the structure table for type-38 records and
// keeps the result in probed_info. Callers enter through ipmi_smbios_identify, which runs the
// probe on first use and hands out copies. ipmi_probe_state, guarded by ipmi_info_mtx there, makes
// callers that arrive during a probe sleep until it is done.
struct mtx ipmi_info_mtx;
struct ipmi_info probed_info;
enum { kNotProbed, kProbing, kDone } ipmi_probe_state;

constexpr uint32_t kSearchStart = 0xf0000;
constexpr uint32_t kLowEnd = 0x100000;
constexpr int kEntryMin = 0x1e;  // through the structure count
constexpr int kType38 = 38;

// Built from single bytes, so unaligned fields are fine: the bytes 0x34 0x12 give 0x1234.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return rd16(p) | static_cast<uint32_t>(rd16(p + 2)) << 16; }
uint64_t rd64(const uint8_t *p) { return rd32(p) | static_cast<uint64_t>(rd32(p + 4)) << 32; }

// The table's structures, each strings set ending at an empty string; a
// structure that runs past the table ends the walk.
void walk_table(const uint8_t *p, size_t len, int count, struct ipmi_info *info) {
  const uint8_t *end = p + len;
  for (int i = 0; i < count; i++) {
    // The 4-byte header must fit before its length byte p[1] is trusted, and a length below 4
    // could not even cover the header.
    if (end - p < 4 || p[1] < 4 || p[1] > end - p) return;
    const uint8_t *s = p + p[1];
    while (end - s >= 2 && !(s[0] == 0 && s[1] == 0)) s++;
    if (end - s < 2) return;
    // If several type-38 records are accepted, the fields of a later one overwrite those of an
    // earlier one.
    if (p[0] == kType38) smbios_t38_proc_info(p, p[1], info);
    p = s + 2;
  }
}

void ipmi_smbios_probe(struct ipmi_info *info) {
  *info = {};
  vm_offset_t va = bios_sigsearch(kSearchStart, reinterpret_cast<const uint8_t *>("_SM_"), 4, 16, 0);
  if (va == 0) return;
  const auto *e = reinterpret_cast<const uint8_t *>(va);
  if (e[5] < kEntryMin || !bios_area_holds(va, e[5])) return;
  uint8_t sum = 0;
  // The bytes of a valid entry point add up to 0 modulo 256.
  for (int i = 0; i < e[5]; i++) sum = static_cast<uint8_t>(sum + e[i]);
  if (sum != 0) return;
  uint32_t table = rd32(e + 0x18);
  size_t len = rd16(e + 0x16);
  int count = rd16(e + 0x1c);
  // A table wholly below 1 MB is read through the kernel's own mapping. A table at 0xff000 with
  // length 0x1000 just fits; one byte more and it is mapped with pmap_mapdev. Subtracting avoids
  // the overflow that table + len could have.
  if (table < kLowEnd && kLowEnd - table >= len) {
    walk_table(reinterpret_cast<const uint8_t *>(KERNBASE + table), len, count, info);
    return;
  }
  void *map = pmap_mapdev(table, len);
  if (map == nullptr) return;
  walk_table(static_cast<const uint8_t *>(map), len, count, info);
  pmap_unmapdev(reinterpret_cast<vm_offset_t>(map), len);
}

}  // namespace

extern "C" void smbios_t38_proc_info(const uint8_t *p, int len, struct ipmi_info *info) {
  // Byte 16 is read below, so 17 bytes are the minimum; the interrupt at byte 17 is optional.
  if (len < 17) return;
  uint32_t type = p[4];
  uint64_t base = rd64(p + 8);
  switch (type) {
    case KCS_MODE:
    case SMIC_MODE: {
      constexpr uint32_t spacing[] = {1, 4, 16, 0};
      if (spacing[p[16] >> 6] == 0) {
        printf("SMBIOS: Invalid register spacing\n");
        return;
      }
      // Bits 7-6 of byte 16 select the spacing and bit 4 supplies the lowest address bit, because
      // bit 0 of base is the I/O flag. With base 0xca3 and byte 16 at 0x40, the result is port
      // 0xca2 with spacing 4.
      info->offset = spacing[p[16] >> 6];
      info->address = (base & ~uint64_t{1}) | ((p[16] >> 4) & 1);
      info->io_mode = static_cast<uint32_t>(base & 1);
      break;
    }
    case SSIF_MODE:
      // An SMBus address fits in the low byte and is stored shifted left by one, so 0x84 means
      // slave 0x42.
      if (base & ~uint64_t{0xff}) {
        printf("SMBIOS: Invalid SSIF SMBus address, using BMC I2C slave address instead\n");
        info->address = p[6] >> 1;
      } else {
        info->address = (base & ~uint64_t{1}) >> 1;
      }
      break;
    default: return;
  }
  if (len > 17) {
    if (p[17] <= 15)
      info->irq = p[17];
    else
      printf("SMBIOS: Non-ISA IRQ %d for IPMI\n", p[17]);
  }
  // Set last, so a record rejected above leaves the interface type untouched.
  info->iface_type = type;
}

extern "C" int ipmi_smbios_identify(struct ipmi_info *info) {
  if (!mtx_initialized(&ipmi_info_mtx)) mtx_init(&ipmi_info_mtx, "ipmi info", nullptr, MTX_DEF);
  mtx_lock(&ipmi_info_mtx);
  switch (ipmi_probe_state) {
    case kNotProbed:
      ipmi_probe_state = kProbing;
      // The probe runs without the mutex; kProbing keeps other callers from reading probed_info or
      // starting a second probe meanwhile.
      mtx_unlock(&ipmi_info_mtx);
      ipmi_smbios_probe(&probed_info);
      mtx_lock(&ipmi_info_mtx);
      ipmi_probe_state = kDone;
      wakeup(&probed_info);
      break;
    case kProbing:
      while (ipmi_probe_state == kProbing) (void)msleep(&probed_info, &ipmi_info_mtx, 0, "ipmi info", 0);
      break;
    case kDone: break;
  }
  *info = probed_info;
  mtx_unlock(&ipmi_info_mtx);
  return info->iface_type != IPMI_NONE;
}

// Makes the next ipmi_smbios_identify probe again. It takes no lock, so no other caller may be
// inside ipmi_smbios_identify at the time.
extern "C" void ipmi_smbios_reset(void) {
  probed_info = {};
  ipmi_probe_state = kNotProbed;
}
