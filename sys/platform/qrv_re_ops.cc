// The routing-engine boards' own operations: where each family keeps its
// boot settings and reboot reason, how it restarts the chassis control
// board, its thermal and memory-test bits and the programmable logic of
// the boards that have one. Boards without a feature get the defaults.

#include "platform/qrv_re_ops.h"

#include "dev/pci/pci_isab.h"
#include "dev/pci/pcivar.h"
#include "vm/pmap.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/pci_cfgreg.h"
#include "dev/pci/pciio.h"
#include "sys/malloc.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Carries out the operations that a board descriptor points to, by reading and writing CMOS bytes,
// I/O ports, BIOS records and PCI configuration registers. Boot settings are table-driven: a
// boot_store row says where a family keeps its fields, and boot_family turns the row into
// functions. Callers mostly come in through this_re, so the board must be selected before the
// sysctls, the chassis restart or the reconfiguration steps do anything useful. Programmable-logic
// accesses run an address phase and then a data phase between a select and a deselect. Flash write
// access is opened and closed in pairs that act on the bridge in bios_dev.
int qrv_reboot_reason;
// Sample kept between reads of machdep.hosttemp; it starts at 0, which a first read returns if
// nothing else has stored a value.
int temperature;

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, reboot_reason, CTLFLAG_RD, &qrv_reboot_reason, 0, "");

// --- CMOS --------------------------------------------------------------------

namespace {
// The number written to the index port selects the byte that the next data-port access reaches, so
// the two accesses have to stay together.
constexpr u_int kCmosIndex = 0x70, kCmosData = 0x71;
// A 16-bit sum, high byte first, which re_type2_cmos_out keeps in step with the bytes it changes.
constexpr uint8_t kCksumHi = 0x7d, kCksumLo = 0x7e;

// With slow set, each port access is followed by a pause of 2 microseconds; the checksummed type 2
// writer asks for this.
uint8_t cmos_read_slow(uint8_t reg, bool slow) {
  outb(kCmosIndex, reg);
  if (slow) DELAY(2);
  uint8_t v = inb(kCmosData);
  if (slow) DELAY(2);
  return v;
}

void cmos_write_slow(uint8_t reg, uint8_t v, bool slow) {
  outb(kCmosIndex, reg);
  if (slow) DELAY(2);
  outb(kCmosData, v);
  if (slow) DELAY(2);
}

// Replaces the masked bits and keeps the rest; value bits outside the mask are dropped. With old
// 0x2f, mask 0x60 and value 0x40 the result is 0x0f | 0x40 = 0x4f.
uint8_t merge(uint8_t old, uint8_t mask, uint8_t value) {
  return static_cast<uint8_t>((old & ~mask) | (value & mask));
}
}  // namespace

extern "C" uint8_t re_cmos_in(uint8_t reg) { return cmos_read_slow(reg, false); }

// Reads before it writes because families pack several settings into one byte: type 4 keeps both
// its boot mask and its next-boot field in 0x6f.
extern "C" void re_cmos_out(uint8_t reg, uint8_t mask, uint8_t value) {
  cmos_write_slow(reg, merge(cmos_read_slow(reg, false), mask, value), false);
}

extern "C" void re_type3_cmos_out(uint8_t reg, uint8_t mask, uint8_t value) { re_cmos_out(reg, mask, value); }

// Adjusts the stored sum by the change in one byte instead of adding up the whole range, so the
// sum stays right only if it was right before. Changing 0x18 to 0x20 under a sum of 0x0234 gives
// 0x023c. The register must not be 0x7d or 0x7e, because the sum is written there last.
extern "C" void re_type2_cmos_out(uint8_t reg, uint8_t mask, uint8_t value) {
  uint8_t old = cmos_read_slow(reg, true);
  uint8_t now = merge(old, mask, value);
  uint16_t sum = static_cast<uint16_t>(cmos_read_slow(kCksumHi, true) << 8 | cmos_read_slow(kCksumLo, true));
  // The cast keeps the arithmetic modulo 65536, so a borrow or carry past 16 bits drops out.
  sum = static_cast<uint16_t>(sum - old + now);
  cmos_write_slow(reg, now, true);
  cmos_write_slow(kCksumHi, static_cast<uint8_t>(sum >> 8), true);
  cmos_write_slow(kCksumLo, static_cast<uint8_t>(sum), true);
}

// --- Defaults ------------------------------------------------------------------

extern "C" {
void unsupported_init_re_serialid(void) { re_serialid_str[0] = '\0'; }
int unsupported_scb_restart(void) { return 0; }
void unsupported_set_reboot_reason(void) {}
void unsupported_set_bootdevs(uint8_t) {}
uint8_t unsupported_get_bootdevs(void) { return 0; }
void unsupported_set_nextboot(uint8_t) {}
// 255 stands for no device; 0 can't serve, since it is a value that set_ravek_boot_list stores as
// a next-boot setting.
uint8_t unsupported_get_nextboot(void) { return 255; }
int unsupported_set_boot_success(int) { return 0; }
// Leaves the caller's mask unwritten, so the caller has to initialise it before the call.
uint8_t unsupported_determine_currbootdev(uint8_t *) {
  strlcpy(currbootdev, "unknown", sizeof currbootdev);
  return 255;
}
void unsupported_dog_drvinit(void) {}
int unsupported_panic_on_wdog_timeout(int *) { return 0; }
void unsupported_gpio_init(void) {}
// Succeeds but takes the flash window away: the mapping is released and the pointer cleared, so a
// caller must look at the pointer as well as the result.
int unsupported_mmopen(void **, void **winmap) {
  if (winmap != nullptr && *winmap != nullptr) {
    // The length follows the size-minus-one form of bios_size and equals that field on types 0, 1,
    // 6 and 19, which use this default.
    pmap_unmapdev(reinterpret_cast<vm_offset_t>(*winmap), 0x7ffff);
    *winmap = nullptr;
  }
  return 0;
}
int unsupported_mmclose(void **) { return 0; }
void unsupported_enable_fpga_int15(void *, int) {}
void unsupported_write_cmos_reboot_reason(int) {}
int unsupported_set_group(int) { return 0; }
int unsupported_smb_error_recovery(const struct smb_request *, uint8_t, int, uint8_t *, int) { return 0; }
}

// --- Boot settings by family -----------------------------------------------------

namespace {
// Where a family keeps its boot mask and next-boot field: a CMOS byte (or
// the BIOS record 0 when bios is set), the bits and their shift, the value
// that records boot success, and its CMOS writer.
struct boot_store {
  // The bits are given in their place within the byte, and the shift moves a value to or from
  // there. For kType2, mask 0x0f is stored as 0x0f << 3 = 0x78.
  uint8_t mask_reg, mask_bits, mask_shift;
  uint8_t next_reg, next_bits, next_shift;
  // A next-boot value: set_boot_success records a good boot by storing it in the next-boot field.
  uint8_t success;
  // When set, the register numbers are ignored and both fields live in BIOS record 0.
  bool bios;
  void (*out)(uint8_t reg, uint8_t mask, uint8_t value);
};

// The writer here is the checksummed one, since this family's CMOS bytes are covered by the sum.
constexpr boot_store kType2 = {0x64, 0x78, 3, 0x5d, 0x60, 5, 3, false, re_type2_cmos_out};
constexpr boot_store kType3 = {0x6f, 0x0f, 0, 0x6f, 0x60, 5, 3, false, re_type3_cmos_out};
constexpr boot_store kType4 = {0x6f, 0x1f, 0, 0x6f, 0xe0, 5, 4, false, re_cmos_out};
constexpr boot_store kType7 = {0x6f, 0x1f, 0, 0x6f, 0xe0, 5, 3, false, re_cmos_out};
// The null writer is not reached, because store_set tests bios first.
constexpr boot_store kType8 = {0, 0x1f, 0, 0, 0xe0, 5, 3, true, nullptr};
constexpr boot_store kType11 = {0x6f, 0x1f, 0, 0x6f, 0xe0, 5, 3, false, re_cmos_out};
// Mask and next-boot field sit in separate bytes here, and the next-boot value is stored unshifted
// in the low three bits.
constexpr boot_store kType13 = {0x6d, 0x3d, 0, 0x6f, 0x07, 0, 5, false, re_cmos_out};
constexpr boot_store kDunsel = {0x6d, 0x1e, 0, 0x6f, 0x07, 0, 4, false, re_cmos_out};
constexpr boot_store kGeneric = {0x50, 0x0f, 0, 0x50, 0x60, 5, 2, false, re_cmos_out};

uint8_t store_get(const boot_store &s, uint8_t reg, uint8_t bits, uint8_t shift) {
  uint8_t v = s.bios ? qrv_biosinfo_get(0) : re_cmos_in(reg);
  return static_cast<uint8_t>((v & bits) >> shift);
}

// A value too wide for a CMOS field loses its upper bits in the writer's mask: storing 7 in
// kType3's two-bit next-boot field gives 0xe0 & 0x60, which reads back as 3.
void store_set(const boot_store &s, uint8_t reg, uint8_t bits, uint8_t shift, uint8_t value) {
  uint8_t v = static_cast<uint8_t>(value << shift);
  if (s.bios)
    qrv_biosinfo_set(0, bits, v);
  else
    s.out(reg, bits, v);
}

// The row is a template argument, so each family gets its own static functions whose addresses fit
// the descriptor's plain function pointers.
template <const boot_store &S>
struct boot_family {
  static void set_bootdevs(uint8_t mask) { store_set(S, S.mask_reg, S.mask_bits, S.mask_shift, mask); }
  static uint8_t get_bootdevs() { return store_get(S, S.mask_reg, S.mask_bits, S.mask_shift); }
  static void set_nextboot(uint8_t dev) { store_set(S, S.next_reg, S.next_bits, S.next_shift, dev); }
  static uint8_t get_nextboot() { return store_get(S, S.next_reg, S.next_bits, S.next_shift); }
  // Ignores its argument and reports 1, meaning recorded; re_type1_set_boot_success can return 0
  // instead.
  static int set_boot_success(int) {
    set_nextboot(S.success);
    return 1;
  }
  static uint8_t determine_currbootdev(uint8_t *mask) {
    *mask = get_bootdevs();
    // The current device is read from the next-boot field, so a set_nextboot before this call
    // changes the answer.
    return get_nextboot();
  }
};
}  // namespace

namespace qrv_ops {
// Gives each family the six plain names that QRV_BOOT_OPS in the descriptor table pastes together.
// The type 13 and generic families are written out below because one or more of their functions
// differ.
#define QRV_BOOT_FAMILY(f, S)                                                                 \
  void f##_set_bootdevs(uint8_t mask) { boot_family<S>::set_bootdevs(mask); }                 \
  uint8_t f##_get_bootdevs(void) { return boot_family<S>::get_bootdevs(); }                   \
  void f##_set_nextboot(uint8_t dev) { boot_family<S>::set_nextboot(dev); }                   \
  uint8_t f##_get_nextboot(void) { return boot_family<S>::get_nextboot(); }                   \
  int f##_set_boot_success(int how) { return boot_family<S>::set_boot_success(how); }         \
  uint8_t f##_determine_currbootdev(uint8_t *mask) { return boot_family<S>::determine_currbootdev(mask); }
QRV_BOOT_FAMILY(re_type2, kType2)
QRV_BOOT_FAMILY(re_type3, kType3)
QRV_BOOT_FAMILY(re_type4, kType4)
QRV_BOOT_FAMILY(re_type7, kType7)
QRV_BOOT_FAMILY(re_type8, kType8)
QRV_BOOT_FAMILY(re_type11, kType11)
QRV_BOOT_FAMILY(re_dunsel, kDunsel)
#undef QRV_BOOT_FAMILY

// The kelmar boards store the mask through 0x3d but report bits 3-5 only.
void re_type13_set_bootdevs(uint8_t mask) { boot_family<kType13>::set_bootdevs(mask); }
uint8_t re_type13_get_bootdevs(void) { return static_cast<uint8_t>(re_cmos_in(0x6d) & 0x38); }
void re_type13_set_nextboot(uint8_t dev) { boot_family<kType13>::set_nextboot(dev); }
uint8_t re_type13_get_nextboot(void) { return boot_family<kType13>::get_nextboot(); }
int re_type13_set_boot_success(int how) { return boot_family<kType13>::set_boot_success(how); }
// Reports the mask through 0x3d, so bits 0 and 2 can show up here although re_type13_get_bootdevs
// leaves them out.
uint8_t re_type13_determine_currbootdev(uint8_t *mask) {
  *mask = static_cast<uint8_t>(re_cmos_in(0x6d) & 0x3d);
  return re_type13_get_nextboot();
}

// The generic family's BIOS has no next-boot value 3: it boots the same
// device under 2.
void re_set_bootdevs(uint8_t mask) { boot_family<kGeneric>::set_bootdevs(mask); }
uint8_t re_get_bootdevs(void) { return boot_family<kGeneric>::get_bootdevs(); }
// After a request for device 3, re_get_nextboot returns 2. The field has two bits, so larger
// numbers are cut down: 4 is stored as 0.
void re_set_nextboot(uint8_t dev) { boot_family<kGeneric>::set_nextboot(dev == 3 ? 2 : dev); }
uint8_t re_get_nextboot(void) { return boot_family<kGeneric>::get_nextboot(); }
int re_set_boot_success(int how) { return boot_family<kGeneric>::set_boot_success(how); }
uint8_t re_determine_currbootdev(uint8_t *mask) { return boot_family<kGeneric>::determine_currbootdev(mask); }

// Type 1 records success through its BIOS set-up ports, except while the
// alternate root is in use.
int re_type1_set_boot_success(int how) {
  // Clears the flag before it is tested, so a call with 2 ends the alternate-root state and
  // records success in one go. Any other value returns 0 while the flag is set.
  if (how == 2) cpv5000_altroot = 0;
  if (cpv5000_altroot) return 0;
  outb(0x5d, 0x0d);
  outb(0x5f, 4);
  return 1;
}

// --- Chassis control board restart ---------------------------------------------

int re_type1_scb_restart(void) {
  // Selects the register that port 0x56 then reaches. Bit 0x40 is raised for 100 microseconds and
  // the earlier value is put back.
  outb(0x55, 0x40);
  uint8_t v = inb(0x56);
  outb(0x56, static_cast<uint8_t>(v | 0x40));
  DELAY(100);
  outb(0x56, v);
  return 0;
}

// The pulse is low here, the reverse of type 1, and the line is left high whatever its state was
// before.
int re_type2_scb_restart(void) {
  uint8_t v = inb(0x4036);
  outb(0x4036, static_cast<uint8_t>(v & ~0x40));
  DELAY(100);
  outb(0x4036, static_cast<uint8_t>(v | 0x40));
  return 0;
}

// Reaches its register through an index and data pair, 0x100 and 0x101, and holds bit 0x20 low for
// 200 microseconds. Types 3 and 4 use it.
int re_type3_scb_restart(void) {
  outb(0x100, 7);
  uint8_t v = inb(0x101);
  outb(0x101, static_cast<uint8_t>(v & ~0x20));
  DELAY(200);
  outb(0x101, static_cast<uint8_t>(v | 0x20));
  return 0;
}

// --- Reboot reasons -----------------------------------------------------------

namespace {
// The first of the bits (high to low order as listed) that is set gives its
// reason; none leaves the reason as it was.
struct reason_bit {
  uint8_t bits;
  int reason;
};

// Row order is priority. With type 7's rows, 0x60 matches 0x40 first and gives reason 8; the 0x20
// that is also set is ignored.
void first_reason(uint8_t v, const reason_bit *rows, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (v & rows[i].bits) {
      qrv_reboot_reason = rows[i].reason;
      return;
    }
}

// The two reason bits the BIOS sets on these boards, cleared once read.
int take_cmos_reason_bits(uint8_t reg) {
  uint8_t v = re_cmos_in(reg);
  // Bit 0 becomes 0x80 and bit 1 becomes 0x100; with both set the result is 0x180.
  int r = ((v & 1) ? 0x80 : 0) | ((v & 2) ? 0x100 : 0);
  // Without this the same reason would be reported again after the next boot. It also means a
  // second call returns 0, so the reason should be fetched once per boot.
  re_cmos_out(reg, 0x03, 0);
  return r;
}
}  // namespace

void re_type3_set_reboot_reason(void) { qrv_reboot_reason = re_cmos_in(0x70) & 7; }

void re_type7_set_reboot_reason(void) {
  static constexpr reason_bit rows[] = {{0x80, 1}, {0x40, 8}, {0x20, 2}, {0x10, 16}};
  first_reason(re_cmos_in(0x70), rows, 4);
}

void re_type8_set_reboot_reason(void) {
  // The last row matches when either of the two low bits is set.
  static constexpr reason_bit rows[] = {{0x10, 1}, {0x08, 8}, {0x04, 2}, {0x03, 16}};
  first_reason(static_cast<uint8_t>(qrv_biosinfo_get(1) & 0x1f), rows, 4);
}

void re_type11_set_reboot_reason(void) {
  int r = take_cmos_reason_bits(0x6d);
  // The taken bits win; the low six bits of 0x6e count when neither was set. A repeated call lands
  // on 0x6e because the first one cleared the bits.
  qrv_reboot_reason = r != 0 ? r : (re_cmos_in(0x6e) & 0x3f);
}

void re_type19_set_reboot_reason(void) {
  int r = take_cmos_reason_bits(0x51);
  // Each test adds a different power of two, so the sum works as an OR. With b = 0x04 the result
  // is 1 + 2 + 0x400 = 0x403; with b = 0x08 it is 0x40. When none of the low four bits is set, the
  // reason becomes 0, where first_reason would keep the old one.
  if (r == 0) {
    uint8_t b = re_cmos_in(0x52);
    if (b & 7) r += 1;
    if (b & 4) r += 2;
    if (b & 3) r += 8;
    if (b & 8) r += 0x40;
    if (b & 1) r += 0x200;
    if (b & 5) r += 0x400;
  }
  qrv_reboot_reason = r;
}

void re_type11_write_cmos_reboot_reason(int code) {
  // The code is itself the bit that take_cmos_reason_bits looks for after the restart: 1 comes
  // back as 0x80 and 2 as 0x100. Other codes leave the stored bits alone.
  if (code == 1 || code == 2) re_cmos_out(0x6d, 0x03, static_cast<uint8_t>(code));
}

void re_type19_write_cmos_reboot_reason(int code) {
  if (code == 1 || code == 2) re_cmos_out(0x51, 0x03, static_cast<uint8_t>(code));
}

// --- Thermal control circuit and extended memory test ---------------------------

int re_type4_tcc_get(void) { return re_cmos_in(0x70) & 0x10; }
void re_type4_tcc_set(int v) { re_cmos_out(0x70, 0x10, static_cast<uint8_t>(v)); }
int re_type11_tcc_get(void) { return re_cmos_in(0x5f) & 0x02; }
// Turns any non-zero request into the bit itself, since a plain 1 would be lost under the mask
// 0x02.
void re_type11_tcc_set(int v) { re_cmos_out(0x5f, 0x02, v != 0 ? 2 : 0); }
int re_type5_ext_mem_test_get(void) { return re_cmos_in(0x4e) & 0x01; }
// Has to use the checksummed writer, as a changed 0x4e would otherwise leave the stored sum wrong.
// Reading needs no such care.
void re_type5_ext_mem_test_set(int v) { re_type2_cmos_out(0x4e, 0x01, v != 0 ? 1 : 0); }
int re_type11_ext_mem_test_get(void) { return re_cmos_in(0x5f) & 0x01; }
// Shares byte 0x5f with the thermal bit, which the mask 0x01 leaves untouched.
void re_type11_ext_mem_test_set(int v) { re_cmos_out(0x5f, 0x01, v != 0 ? 1 : 0); }

// --- Start-up reconfiguration -------------------------------------------------

namespace {
// A fresh BIOS boot list on the boards that keep a flag for it in CMOS 0x71.
void set_ravek_boot_list(uint8_t mask) {
  // A set flag means the list was written on an earlier start, so settings made since then
  // survive. Clearing bit 0 of 0x71 makes the next start write a fresh list.
  if (re_cmos_in(0x71) & 1) return;
  re_cmos_out(0x71, 0x01, 0x01);
  this_re->set_bootdevs(mask);
  this_re->set_nextboot(0);
}
}  // namespace

}  // namespace qrv_ops

namespace {
constexpr uint32_t kBulkBytes = 48 * sizeof(pci_conf_entry);  // 48 records
constexpr uint16_t pcie_vendor_support_tbl[] = {0x1148, 0x11ab};
// Device ID in the upper 16 bits and vendor ID in the lower, the form in which devvendor is put
// together below.
constexpr uint32_t pci_dev_vendor_support_tbl[] = {0x85008086, 0x18c11057, 0x300110b5, 0x00021172};
// Indexed by the root port's function, so only 0 to 3 are valid; re_type13_get_pci_dev_info
// rejects higher numbers before calling map_pcie_port.
constexpr uint8_t dr_nattle_pcie_func_to_slot_map[4] = {3, 6, 2, 5};

// A configuration read of a function that does not answer returns all ones, and 0xffff is not a
// valid vendor ID.
bool present(int bus, int slot, int func) { return pci_cfgregread(bus, slot, func, 0, 2) != 0xffff; }

// T is deduced from the table and the value alike, so they must have the same type; this is why
// map_pcie_port casts the vendor to uint16_t.
template <typename T, size_t N>
bool in_table(const T (&t)[N], T v) {
  for (T x : t)
    if (x == v) return true;
  return false;
}

// The PCI Express slots behind a root port of the kelmar boards follow the
// port's function.
void map_pcie_port(int func) {
  // Offset 0x19 of a bridge's configuration header is its secondary bus number, the bus on which
  // the slot's device appears.
  uint8_t sec = static_cast<uint8_t>(pci_cfgregread(0, 28, func, 0x19, 1));
  uint16_t vendor = static_cast<uint16_t>(pci_cfgregread(sec, 0, 0, 0, 2));
  if (!in_table(pcie_vendor_support_tbl, vendor) || this_re->pcie_slot_tbl == nullptr) return;
  // For function 1 with secondary bus 3, the record {3, 0, 0} becomes {3, 0, 6}. Records of other
  // buses are left as they are.
  for (uint8_t *p = this_re->pcie_slot_tbl; p[0] != 255; p += 3)
    if (p[0] == sec) p[2] = dr_nattle_pcie_func_to_slot_map[func];
}
}  // namespace

// Resets the bus behind the bridge at 1:0.2 and brings the device at 3:1.0 back with its former
// addresses. The locations are fixed, so both ends are probed before use, and a missing one gives
// ENODEV.
extern "C" int re_reconfig_pxh(void) {
  constexpr int kBridge[3] = {1, 0, 2}, kDev[3] = {3, 1, 0};
  auto bridge_ok = [&] { return present(kBridge[0], kBridge[1], kBridge[2]); };
  auto dev_ok = [&] { return present(kDev[0], kDev[1], kDev[2]); };
  auto bw = [&](int reg, uint32_t v, int w) { pci_cfgregwrite(kBridge[0], kBridge[1], kBridge[2], reg, v, w); };
  auto br = [&](int reg, int w) { return pci_cfgregread(kBridge[0], kBridge[1], kBridge[2], reg, w); };
  auto dw = [&](int reg, uint32_t v) { pci_cfgregwrite(kDev[0], kDev[1], kDev[2], reg, v, 4); };
  auto dr = [&](int reg) { return pci_cfgregread(kDev[0], kDev[1], kDev[2], reg, 4); };
  if (!bridge_ok()) return ENODEV;
  bw(0x40, 0x4400, 2);
  if (!dev_ok()) return ENODEV;
  // Saved now because the bus reset wipes the device's base addresses and command register.
  uint32_t bar0 = dr(0x10), bar2 = dr(0x18), cmd = dr(0x04);
  if (!bridge_ok()) return ENODEV;
  uint32_t ctl = br(0x3e, 2);
  // Bit 6 of the bridge control register holds the secondary bus in reset until it is cleared 1000
  // microseconds later.
  bw(0x3e, ctl | 0x40, 2);
  DELAY(1000);
  bw(0x3e, ctl & ~0x40u, 2);
  DELAY(1000);
  // The device may not come back from the reset; in that case nothing is restored.
  if (!dev_ok()) return ENODEV;
  // The base addresses go in before the command register, so that the device does not decode
  // accesses at stale addresses once it is enabled.
  dw(0x10, bar0);
  dw(0x18, bar2);
  dw(0x04, cmd | 0x200);
  return 0;
}

// Walks the list of PCI devices to fill in the kelmar slot tables of this_re, so the board must be
// selected first. Every way out of the loop leads to the free at the end. The result is 0, the
// error of a failed step, or 1 for a root port with too high a function number.
extern "C" int re_type13_get_pci_dev_info(void) {
  auto *list = static_cast<pci_conf_entry *>(malloc(kBulkBytes, M_TEMP, M_WAITOK | M_ZERO));
  struct pci_getconf_req req = {};
  // Limits the answer to 48 records; devices beyond that are not examined.
  req.match_buf_len = kBulkBytes;
  req.matches = pci_req_addr(list);
  int error = pci_get_bulk_dev_info(&req);
  for (uint32_t i = 0; error == 0 && i < req.num_matches; i++) {
    const pci_conf_entry *e = &list[i];
    // Device 0x8500 of vendor 0x8086 becomes 0x85008086, the first entry of the table.
    uint32_t devvendor = static_cast<uint32_t>(e->pc_device) << 16 | e->pc_vendor;
    if (e->pc_bus == 0 && e->pc_dev == 28) {
      if (e->pc_func >= 4) {
        printf("PCI-E function number > # of slots.\n");
        error = 1;
        break;
      }
      map_pcie_port(e->pc_func);
    } else if (in_table(pci_dev_vendor_support_tbl, devvendor)) {
      if (this_re->pci_slot_tbl != nullptr)
        for (uint8_t *p = this_re->pci_slot_tbl; p[0] != 255; p += 2) p[0] = e->pc_bus;
      // The first supported bridge ends the scan, so entries later in the list, root ports
      // included, are not looked at.
      break;
    } else if (devvendor == 0x0003177d) {
      // An error here stops the loop through its condition.
      error = re_reconfig_pxh();
    }
  }
  free(list, M_TEMP);
  return error;
}

namespace qrv_ops {
int re_type13_reconfig(void) {
  // A failed scan is reported but not passed on, and the boot list is still set.
  if (re_type13_get_pci_dev_info() != 0) printf("Could not get pci device information\n");
  set_ravek_boot_list(0x38);
  return 0;
}

int re_dunsel_set_ravek_bootlist(void) {
  set_ravek_boot_list(0x1e);
  return 0;
}

void re_dunsel_gpio_init(void) {
  gpio_quorval_dunsel_init();
  // Done here because gpio_init is the hook that only types 17 and 18 point at this function;
  // elsewhere these assignments do not run.
  fimbrel_cpld_read32 = dunsel_fimbrel_cpld_read32;
  fimbrel_cpld_write32 = dunsel_fimbrel_cpld_write32;
}
}  // namespace qrv_ops

// --- Sysctls of the optional bits --------------------------------------------------

namespace {
// Takes the getter and setter as pointers to descriptor members, so one handler serves both bits
// on whichever board is selected.
int sysctl_bit(SYSCTL_HANDLER_ARGS, re_feature f, int (*const re_data::*get)(void),
               void (*const re_data::*set)(int)) {
  (void)arg1, (void)arg2;
  // A board without the feature gets success and no data, and the handler does not touch the
  // hardware.
  if (!re_has(f) || this_re->*get == nullptr) return 0;
  int v = (this_re->*get)();
  int old = v;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // The setter runs for a write that changes the value and not for a read or a repeat, which
  // spares needless CMOS writes.
  if (error == 0 && req->newptr != nullptr && v != old) (this_re->*set)(v);
  return 0;
}

int sysctl_tcc(SYSCTL_HANDLER_ARGS) {
  return sysctl_bit(oidp, arg1, arg2, req, RE_F_TCC, &re_data::tcc_get, &re_data::tcc_set);
}
int sysctl_ext_mem_test(SYSCTL_HANDLER_ARGS) {
  return sysctl_bit(oidp, arg1, arg2, req, RE_F_EXT_MEM_TEST, &re_data::ext_mem_test_get,
                    &re_data::ext_mem_test_set);
}

// Each read reports the sample the previous read took.
int sysctl_hosttemp(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  if (!re_has(RE_F_HOSTTEMP)) return 0;
  int v = temperature;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // The new sample is taken after the copy-out, so this read does not see it.
  outb(0x55, 0x27);
  temperature = inb(0x56);
  return error;
}
}  // namespace

SYSCTL_PROC(_hw_re, OID_AUTO, thermal_control_circuit, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_tcc, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, extended_mem_test, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ext_mem_test, "I",
            "");
SYSCTL_PROC(_machdep, OID_AUTO, hosttemp, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_hosttemp, "I", "");

// --- Chassis actions of the platform system call -----------------------------------

namespace {
pid_t caller_pid(struct thread *td) { return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0; }
}  // namespace

extern "C" int qrv_scb_restart(struct thread *td) {
  // Other products report success without logging or restarting anything.
  if (qrv_product_type != 5) return 0;
  kern_log(LOG_WARNING, "SCB reset initiated by routing engine: process %d\n", caller_pid(td));
  return this_re->scb_restart();
}

// Drives bit 0x40 of port 0x4036 directly, the same pulse as re_type2_scb_restart, and does not
// consult this_re.
extern "C" int qrv_cfeb_nmi(struct thread *td) {
  kern_log(LOG_WARNING, "CFEB NMI initiated by routing engine: process %d\n", caller_pid(td));
  uint8_t v = inb(0x4036);
  outb(0x4036, static_cast<uint8_t>(v & ~0x40));
  DELAY(100);
  outb(0x4036, static_cast<uint8_t>(v | 0x40));
  return 0;
}

// --- Programmable logic of the type-17/18 boards -------------------------------------

int (*fimbrel_cpld_read32)(struct cpld_req *);
// Both pointers stay null until re_dunsel_gpio_init sets them, so callers on other boards must
// test them.
int (*fimbrel_cpld_write32)(struct cpld_req *);

namespace {
constexpr u_int kCpldData = 0x170, kCpldDevice = 0x176, kCpldCommand = 0x177;
// Twenty-one polls 5 microseconds apart after the first 40 bound the wait to about 145
// microseconds per try, plus the port accesses themselves.
constexpr int kCpldPolls = 21, kCpldTries = 2;

// Waits for a phase to complete: 0, EAGAIN (the logic was reset and may be
// asked again) or EIO.
int cpld_complete(uint8_t ok_bit) {
  DELAY(40);
  uint8_t st = 0;
  int i;
  for (i = 0; i < kCpldPolls; i++) {
    st = inb(kCpldCommand);
    if (st & 0x02) break;
    DELAY(5);
  }
  // A timeout is final: cpld_phase repeats on EAGAIN only.
  if (i == kCpldPolls) return EIO;
  if ((st & 0x20) == 0) {
    outb(kCpldCommand, 1);
    outb(kCpldCommand, 0xfe);
    return EAGAIN;
  }
  // A missing ok_bit also asks for another try, but without the two command writes above.
  return (st & ok_bit) ? 0 : EAGAIN;
}

// The upper half goes to the first two ports and each half is sent low byte first: 0x11223344 is
// written as 0x22, 0x11, 0x44, 0x33. The read in cpld_access puts the bytes back in the same
// order.
void put4(uint32_t v) {
  outb(kCpldData + 0, static_cast<uint8_t>(v >> 16));
  outb(kCpldData + 1, static_cast<uint8_t>(v >> 24));
  outb(kCpldData + 2, static_cast<uint8_t>(v));
  outb(kCpldData + 3, static_cast<uint8_t>(v >> 8));
}

void address_phase(uint32_t addr, bool read) {
  put4(addr);
  outb(0x174, read ? 4 : 0);
  outb(0x175, read ? 5 : 1);
  outb(kCpldDevice, 0x1f);
  // Written last, after address and selectors are in place, because cpld_complete starts polling
  // this port next.
  outb(kCpldCommand, 0x0c);
}

// The unused parameter gives it the signature cpld_phase expects.
void read_phase(uint32_t) {
  outb(0x174, 6);
  outb(0x175, 7);
  outb(kCpldDevice, 0x1f);
  outb(kCpldCommand, 0x14);
}

void write_phase(uint32_t data) {
  put4(data);
  outb(0x174, 2);
  outb(0x175, 3);
  outb(kCpldDevice, 0x1f);
  outb(kCpldCommand, 0x0c);
}

// Runs one phase, once more when the logic asks for it.
int cpld_phase(void (*start)(uint32_t), uint32_t v, uint8_t ok_bit) {
  // Starting from EAGAIN lets the loop run its first try.
  int error = EAGAIN;
  for (int t = 0; t < kCpldTries && error == EAGAIN; t++) {
    start(v);
    error = cpld_complete(ok_bit);
  }
  // A second EAGAIN is turned into EIO, so callers do not see the retry code.
  return error == 0 ? 0 : EIO;
}

int cpld_access(struct cpld_req *req, bool read) {
  if (req == nullptr) return EFAULT;
  // From here to the matching call with 0 there must be no early return, or the logic would stay
  // selected.
  dunsel_access_cpld(1);
  outb(kCpldDevice, 0x10);
  // Lambdas without captures convert to the plain function pointer cpld_phase takes, so the
  // direction is fixed in each one.
  int error = read ? cpld_phase([](uint32_t a) { address_phase(a, true); }, req->addr, 0x80)
                   : cpld_phase([](uint32_t a) { address_phase(a, false); }, req->addr, 0x80);
  if (error == 0) {
    if (read) {
      // The data phase of a read completes with 0x40, where the other phases use 0x80. req->data
      // is written only if it succeeds.
      error = cpld_phase(read_phase, 0, 0x40);
      if (error == 0)
        req->data = static_cast<uint32_t>(inb(kCpldData + 1)) << 24 | static_cast<uint32_t>(inb(kCpldData)) << 16 |
                    static_cast<uint32_t>(inb(kCpldData + 3)) << 8 | inb(kCpldData + 2);
    } else {
      error = cpld_phase(write_phase, req->data, 0x80);
    }
  }
  outb(kCpldDevice, static_cast<uint8_t>(inb(kCpldDevice) & ~0x10));
  dunsel_access_cpld(0);
  return error;
}
}  // namespace

extern "C" int dunsel_fimbrel_cpld_read32(struct cpld_req *req) { return cpld_access(req, true); }
extern "C" int dunsel_fimbrel_cpld_write32(struct cpld_req *req) { return cpld_access(req, false); }

// --- Flash-window write access -----------------------------------------------------

namespace {
constexpr vm_paddr_t kHubRegs = 0xffb00000;
constexpr vm_size_t kHubRegsSize = 0x100000;
constexpr vm_size_t kHubRegsUnmap = 0xffffe;

// Needs a non-null bios_dev; the open and close functions below test it before they get here.
uint32_t lpc_read(int reg, int width) { return pci_read_config(bios_dev, reg, width); }
void lpc_write(int reg, uint32_t v, int width) { pci_write_config(bios_dev, reg, v, width); }

// The general-purpose output that guards the flash's write line: (the
// power-management base) + 0x30, bit 0.
u_int flash_guard_port() { return (lpc_read(0x40, 4) & ~1u) + 0x30; }

// Write access of the firmware-hub boards: the register window mapped, the
// bridge's BIOS write enable in `enable_reg` (of `width` bytes) set and the
// guard line lowered.
int hub_open(void **lockmap, void **winmap, int enable_reg, int width) {
  *lockmap = pmap_mapdev(kHubRegs, kHubRegsSize);
  if (*lockmap == nullptr) {
    // On failure the flash window is given up too, so the caller is not left with half of the pair
    // mapped.
    if (*winmap != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(*winmap), this_re->bios_size);
    *winmap = nullptr;
    return ENXIO;
  }
  // Without a recorded bridge there is nothing to switch.
  if (bios_dev == nullptr) return 0;
  // Sets bit 0 and keeps the other bits of the register, which hub_close relies on when it clears
  // that same bit.
  lpc_write(enable_reg, lpc_read(enable_reg, width) | 1u, width);
  u_int port = flash_guard_port();
  outb(port, static_cast<uint8_t>(inb(port) & ~1u));
  return 0;
}

// Accepts a null *lockmap, so it can follow a failed open. The flash window is not released here
// and stays the caller's business.
int hub_close(void **lockmap, int enable_reg, int width) {
  if (*lockmap != nullptr) pmap_unmapdev(reinterpret_cast<vm_offset_t>(*lockmap), kHubRegsUnmap);
  *lockmap = nullptr;
  if (bios_dev == nullptr) return 0;
  lpc_write(enable_reg, lpc_read(enable_reg, width) & ~1u, width);
  u_int port = flash_guard_port();
  outb(port, static_cast<uint8_t>(inb(port) | 1u));
  return 0;
}

// Bits 18, 22 and 23 of the 32-bit register at 0x4c, which is 0xc4 in the byte at 0x4e.
constexpr uint32_t kType2WriteBits = 0x00c40000;
}  // namespace

namespace qrv_ops {
// Maps nothing and leaves both pointers alone; write access is purely a matter of the bridge
// register.
int re_type2_mmopen(void **, void **) {
  if (bios_dev != nullptr) lpc_write(0x4c, lpc_read(0x4c, 4) | kType2WriteBits, 4);
  return 0;
}
int re_type2_mmclose(void **) {
  if (bios_dev != nullptr) lpc_write(0x4c, lpc_read(0x4c, 4) & ~kType2WriteBits, 4);
  return 0;
}
// Unlike unsupported_mmopen, this keeps the caller's flash window mapped, so the board remains
// writable through it without any switching.
int re_type3_mmopen(void **, void **) { return 0; }
int re_type3_mmclose(void **) { return 0; }
int re_type4_mmopen(void **lockmap, void **winmap) { return hub_open(lockmap, winmap, 0x4e, 2); }
int re_type4_mmclose(void **lockmap) { return hub_close(lockmap, 0x4e, 2); }
// The same steps as type 4, but the write enable is in the one-byte register 0xdc; the close must
// name the same register and width.
int re_type13_mmopen(void **lockmap, void **winmap) { return hub_open(lockmap, winmap, 0xdc, 1); }
int re_type13_mmclose(void **lockmap) { return hub_close(lockmap, 0xdc, 1); }
}  // namespace qrv_ops
