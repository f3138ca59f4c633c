// The twenty routing-engine board descriptors: each board type's feature
// bits, boot-device layout, identity and operations, indexed by
// qrv_re_type through qrv_re_data.

#include "dev/piixsmb/piix_smb.h"
#include "dev/tekiic/at24c32.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_chsmb.h"
#include "platform/qrv_gpio_board.h"
#include "platform/qrv_re_ops.h"
#include "platform/qrv_remac.h"
#include "platform/qrv_watchdog.h"

using namespace qrv_ops;

namespace {

// Builds one constant descriptor for each board type, 0 to 19, while the program is compiled.
// Small selector functions each switch on the type number and pick one part, such as the boot
// layout, the watchdog set-up or the reboot-reason reader. make() puts the parts together with the
// type's identity row. The finished descriptors are published by type number in qrv_re_data, and
// this_re starts at type 0. The descriptors stay constant, but their pointers lead to two kinds of
// writable data here: the port maps and the kelmar slot tables. Code that changes those changes
// what every holder of the descriptor sees.
constexpr uint8_t N = 255;  // the board cannot boot from the device

// Boot-device bit positions by boot-device number (1 network, 2 PC Card or
// floppy, 5 USB, 6 and 7 compact flash, 8 recovery, 9 removable compact
// flash, 10 disk), as the boards' device tables place them.
struct layout {
  // Indexed by boot-device number, giving a bit position and not a mask: in kLegacy device 6 holds
  // 2, so its mask bit is 1 << 2 = 0x04.
  uint8_t bit[11];
  // Boot-device number of each disk unit. The value 11 lies one past the end of bit, so a number
  // taken from here needs a range check before it indexes that array.
  uint32_t disk[4];
};
// Devices 1, 10, 6 and 2 take bits 0 to 3, which together make the default mask 15 that several
// boards of this layout carry in kIdentity.
constexpr layout kLegacy = {{N, 0, 3, N, N, N, 2, N, N, N, 1}, {6, 10, 11, 11}};
// Device 7 takes bit 3 here and pushes device 2 up to bit 4, so masks of this layout and of
// kLegacy are not interchangeable although the other bits agree.
constexpr layout kType4 = {{N, 0, 4, N, N, N, 2, 3, N, N, 1}, {6, 10, 11, 11}};
constexpr layout kVorline = {{N, 0, N, N, N, 4, 3, N, 2, 1, N}, {6, 11, 9, 11}};
constexpr layout kType11 = {{N, 0, N, N, N, 3, 2, N, N, N, 1}, {6, 11, 10, 11}};
// The usable devices 5, 8 and 6 occupy bits 3, 4 and 5, together 0x38. That is the mask
// re_type13_reconfig stores and the one re_type13_get_bootdevs reports, so the three must change
// together.
constexpr layout kKelmar = {{N, N, N, N, N, 3, 5, N, 4, N, N}, {6, 8, 11, 11}};
// Devices 5, 9, 8 and 6 occupy bits 1 to 4, together 0x1e, the same bits that
// re_dunsel_set_ravek_bootlist stores.
constexpr layout kDunsel = {{N, N, N, N, N, 1, 4, N, 3, 2, N}, {6, 11, 9, 11}};
// The bits equal those of kType11; the difference is the disk order, where device 10 is unit 1
// here and unit 2 there.
constexpr layout kType19 = {{N, 0, N, N, N, 3, 2, N, N, N, 1}, {6, 10, 11, 11}};

// Returns a reference to a constant with static lifetime, so the caller may keep it. Types 0 to 3,
// 5, 6 and 10 fall through to the legacy layout.
constexpr const layout &layout_of(int t) {
  switch (t) {
    case 4: return kType4;
    case 7: case 8: case 9: return kVorline;
    case 11: case 12: case 15: case 16: return kType11;
    case 13: case 14: return kKelmar;
    case 17: case 18: return kDunsel;
    case 19: return kType19;
    default: return kLegacy;
  }
}

struct identity {
  // Copied unchanged into re_data::flags. The high byte of an re_feature value picks the byte and
  // the low byte the bit: RE_F_PIIX_ATTACH, 0x0220, tests flags[2] & 0x20, which is set in row 3
  // alone (0xb8).
  uint8_t flags[4];
  uint8_t def_mask;
  uint16_t assembly;
  const char *model;
};
// The row's position is the board type, so rows can't be reordered or dropped. The feature bits
// must also agree with the pointers make() chooses: sysctl_bit, for one, needs both RE_F_TCC and a
// non-null tcc_get before it reports anything.
constexpr identity kIdentity[20] = {
    {{0x02, 0x00, 0x4b, 0x05}, 0, 0x16a, "tavvel"},
    {{0x22, 0x08, 0x98, 0x03}, 0, 0x16b, "cpv5000"},
    {{0x43, 0x81, 0x98, 0x03}, 15, 0x13a, "teknor"},
    {{0x43, 0xa1, 0xb8, 0x03}, 15, 0x14f, "force"},
    {{0x53, 0xd7, 0x98, 0x03}, 31, 0x176, "force"},
    {{0xcf, 0x80, 0x98, 0x03}, 15, 0x177, "kontron"},
    {{0x02, 0x00, 0x99, 0x03}, 0, 0, nullptr},
    {{0x40, 0x10, 0xd1, 0x0b}, 31, 0x190, "celestica"},
    {{0x42, 0x10, 0xd5, 0x0b}, 31, 0x19e, "intel"},
    {{0x42, 0x10, 0xd5, 0x0b}, 31, 0x1a1, "intel"},
    {{0xcd, 0x80, 0x98, 0x03}, 31, 0x1ab, "kontron"},
    {{0xda, 0x90, 0xd9, 0x03}, 31, 0x1da, "kontron"},
    {{0xda, 0x90, 0xd9, 0x03}, 31, 0x1db, "kontron"},
    {{0x42, 0x10, 0xd5, 0x0b}, 63, 0x1c1, "QUORVAL NETWORKS"},
    {{0x42, 0x10, 0xd5, 0x0b}, 63, 0x1bf, "QUORVAL NETWORKS"},
    {{0xda, 0x90, 0xd9, 0x03}, 31, 0x1e4, "kontron"},
    {{0xda, 0x90, 0xd9, 0x03}, 31, 0x1e5, "kontron"},
    {{0x42, 0x10, 0xd5, 0x1b}, 31, 0x1f0, "QUORVAL NETWORKS"},
    {{0x42, 0x10, 0xd5, 0x1a}, 31, 0x1f1, "QUORVAL NETWORKS"},
    {{0x40, 0x00, 0x49, 0x05}, 15, 0x948, "ibm"},
};

// The boot-setting operations of a storage family.
struct boot_ops {
  // The member order has to match the order in which QRV_BOOT_OPS lists its functions, because the
  // macro fills the structure by position.
  void (*set_bootdevs)(uint8_t);
  uint8_t (*get_bootdevs)(void);
  void (*set_nextboot)(uint8_t);
  uint8_t (*get_nextboot)(void);
  int (*set_boot_success)(int);
  uint8_t (*determine_currbootdev)(uint8_t *);
};
// Pastes a family prefix onto six fixed suffixes, so a family must declare all six functions under
// that prefix or the table does not compile.
#define QRV_BOOT_OPS(f) \
  {f##_set_bootdevs, f##_get_bootdevs, f##_set_nextboot, f##_get_nextboot, f##_set_boot_success, \
   f##_determine_currbootdev}
constexpr boot_ops kBootUnsupported = QRV_BOOT_OPS(unsupported);
// Written out by hand because this board can record a successful boot but has no mask or next-boot
// setting to offer.
constexpr boot_ops kBootType1 = {unsupported_set_bootdevs, unsupported_get_bootdevs, unsupported_set_nextboot,
                                 unsupported_get_nextboot, re_type1_set_boot_success,
                                 unsupported_determine_currbootdev};

// Type 19 uses the bare prefix re, which yields names such as re_set_bootdevs. Types 0 and 6 get
// the defaults.
constexpr boot_ops boot_ops_of(int t) {
  switch (t) {
    case 1: return kBootType1;
    case 2: case 5: case 10: return QRV_BOOT_OPS(re_type2);
    case 3: return QRV_BOOT_OPS(re_type3);
    case 4: return QRV_BOOT_OPS(re_type4);
    case 7: return QRV_BOOT_OPS(re_type7);
    case 8: case 9: return QRV_BOOT_OPS(re_type8);
    case 11: case 12: case 15: case 16: return QRV_BOOT_OPS(re_type11);
    case 13: case 14: return QRV_BOOT_OPS(re_type13);
    case 17: case 18: return QRV_BOOT_OPS(re_dunsel);
    case 19: return QRV_BOOT_OPS(re);
    default: return kBootUnsupported;
  }
}
#undef QRV_BOOT_OPS

// The declarator reads as a function taking the board type and returning a pointer to an int
// (void) function; the selectors below have the same shape. Types 5 and 10 share type 2's boot
// settings but get the default here, which does nothing and returns 0.
constexpr int (*scb_restart_of(int t))(void) {
  switch (t) {
    case 1: return re_type1_scb_restart;
    case 2: return re_type2_scb_restart;
    case 3: case 4: return re_type3_scb_restart;
    default: return unsupported_scb_restart;
  }
}

constexpr void (*reboot_reason_of(int t))(void) {
  switch (t) {
    case 3: case 4: return re_type3_set_reboot_reason;
    // The celestica, kelmar and dunsel boards keep the reason alike.
    case 7: case 13: case 14: case 17: case 18: return re_type7_set_reboot_reason;
    // Types 8 and 9 read the reason from a BIOS record where type 7 reads CMOS, so they can't join
    // the case above although they share its watchdog set-up.
    case 8: case 9: return re_type8_set_reboot_reason;
    case 11: case 12: case 15: case 16: return re_type11_set_reboot_reason;
    case 19: return re_type19_set_reboot_reason;
    default: return unsupported_set_reboot_reason;
  }
}

constexpr void (*dog_drvinit_of(int t))(void) {
  switch (t) {
    case 0: return tavvel_dog_drvinit;
    case 1: return re_type1_dog_drvinit;
    case 2: case 5: case 10: return re_type2_dog_drvinit;
    case 3: case 4: return re_type3_dog_drvinit;
    case 7: case 8: case 9: return re_type7_dog_drvinit;
    case 11: case 12: case 15: case 16: return re_type11_dog_drvinit;
    case 13: case 14: return re_type13_dog_drvinit;
    case 17: case 18: return re_dunsel_dog_drvinit;
    case 19: return re_type19_dog_drvinit;
    default: return unsupported_dog_drvinit;
  }
}

// The chosen function is handed a counter pointer by its caller. Types 0, 1 and 6 get the default,
// which ignores it and returns 0.
constexpr int (*wdog_nmi_of(int t))(int *) {
  switch (t) {
    case 2: return re_type2_panic_on_wdog_timeout;
    case 5: case 10: return re_type5_panic_on_wdog_timeout;
    case 3: case 4: return re_type3_panic_on_wdog_timeout;
    case 11: case 12: case 15: case 16: return re_type11_panic_on_wdog_timeout;
    case 7: case 8: case 9: case 13: case 14: case 17: case 18: return re_tco_panic_on_wdog_timeout;
    case 19: return re_type19_panic_on_wdog_timeout;
    default: return unsupported_panic_on_wdog_timeout;
  }
}

// The internal ports' maps: which PCI location plays which role. Claims
// and unit changes at start-up write to them.
using entry = re_port_map_entry;
// Closes every list below; its first member, 255, sets it apart from a port entry.
constexpr entry kEnd = {255, 0, {0, 0}, 0, 0};
constexpr entry kFxpPlain[] = {{0, 1, {0, 0}, 0, 0}, {1, 0, {0, 0}, 0, 1}, kEnd};
constexpr entry kFxpType4[] = {{0, 1, {0, 0}, 0, 0}, {2, 0, {0, 0}, 0, 1}, {4, 0, {0, 0}, 0, 1}, kEnd};
constexpr entry kFxpKontron[] = {{0, 1, {0, 0}, 0, 0}, {2, 0, {0, 0}, 0, 1}, kEnd};
constexpr entry kFxpType15[] = {{0, 1, {0, 0}, 0, 0}, kEnd};
constexpr entry kBcm[] = {{0, 1, {0, 0}, 0, 0}, kEnd};

// Room for the longest list, kFxpType4, with three ports and the terminator. A longer list fails
// the static_assert in copy_map until this grows.
constexpr int kMapLen = 4;
struct board_maps {
  // Tell an absent map from a real one. A map that was not filled is all zeros and holds no 255
  // terminator, so it must not be handed out as an empty list.
  bool has_fxp, has_bcm;
  entry fxp[kMapLen];
  entry bcm[kMapLen];
};

// Copies the terminator along with the ports; slots after it keep the zeros the caller's
// value-initialisation gave them.
template <size_t N>
constexpr void copy_map(entry (&to)[kMapLen], const entry (&from)[N]) {
  static_assert(N <= kMapLen);
  for (size_t i = 0; i < N; i++) to[i] = from[i];
}

// Boards without such ports leave through the default case with both flags false. Type 15, for
// example, gets one fxp port and no bcm map, while type 3 gets two fxp ports and one bcm port.
constexpr board_maps maps_of(int t) {
  board_maps m{};
  switch (t) {
    case 1: case 2: case 3: case 5: case 10: copy_map(m.fxp, kFxpPlain); break;
    case 4: copy_map(m.fxp, kFxpType4); break;
    case 11: case 12: copy_map(m.fxp, kFxpKontron); break;
    case 15: case 16: copy_map(m.fxp, kFxpType15); break;
    default: return m;
  }
  m.has_fxp = true;
  // The comma operator keeps both assignments under the if; split into two statements without
  // braces, the flag would be set for every board that gets here.
  if (t == 3 || t == 4 || t == 11 || t == 12) copy_map(m.bcm, kBcm), m.has_bcm = true;
  return m;
}

// The unchanging copy: qrv_re_port_maps_reset restores from it, and port_map_of reads its flags
// during constant evaluation.
constexpr board_maps kPowerOnMaps[20] = {maps_of(0),  maps_of(1),  maps_of(2),  maps_of(3),  maps_of(4),
                                         maps_of(5),  maps_of(6),  maps_of(7),  maps_of(8),  maps_of(9),
                                         maps_of(10), maps_of(11), maps_of(12), maps_of(13), maps_of(14),
                                         maps_of(15), maps_of(16), maps_of(17), maps_of(18), maps_of(19)};
// The working copy that the descriptors point into. It must start out equal to kPowerOnMaps, so
// both lists call maps_of with the same numbers in the same order.
board_maps port_maps[20] = {maps_of(0),  maps_of(1),  maps_of(2),  maps_of(3),  maps_of(4),
                            maps_of(5),  maps_of(6),  maps_of(7),  maps_of(8),  maps_of(9),
                            maps_of(10), maps_of(11), maps_of(12), maps_of(13), maps_of(14),
                            maps_of(15), maps_of(16), maps_of(17), maps_of(18), maps_of(19)};

// Tests the constant copy but returns an address in the writable one. A constant expression may
// take the address of port_maps but may not read its contents. Kinds other than fxp and bcm give a
// null pointer.
constexpr entry *port_map_of(int t, int mac) {
  if (mac == QRV_MAC_FXP && kPowerOnMaps[t].has_fxp) return port_maps[t].fxp;
  if (mac == QRV_MAC_BCM && kPowerOnMaps[t].has_bcm) return port_maps[t].bcm;
  return nullptr;
}

constexpr void (*etherinfo_of(int t))(int, int, int, int) {
  switch (t) {
    case 1: case 5: case 10: return re_type1_set_etherinfo_single;
    case 2: case 3: return re_type2_set_etherinfo;
    case 4: case 11: case 12: return re_type4_set_etherinfo;
    case 15: case 16: return re_type15_set_etherinfo;
    default: return unsupported_set_etherinfo;
  }
}

// The boards whose flash sits behind an 82802-type firmware hub.
constexpr bool hub_board(int t) { return t == 4 || (t >= 7 && t <= 9) || t == 11 || t == 12 || (t >= 15 && t <= 18); }

constexpr bool kontron_ich(int t) { return t == 11 || t == 12 || t == 15 || t == 16; }

// The slot tables that start-up adjusts: the kelmar boards' PCI and PCI
// Express slots.
uint8_t type13_pci_slots[] = {1, 0, 1, 1, 255, 0};
// Three bytes a record. Start-up matches the first byte, the bus, and writes the third, the
// logical slot, which is 0 until map_pcie_port finds a supported device there.
uint8_t type13_pcie_slots[] = {2, 0, 0, 3, 0, 0, 4, 0, 0, 255, 0, 0};
// Two bytes a record. re_type13_get_pci_dev_info overwrites the bus byte in each record before the
// 255, so the terminator must stay last.
uint8_t type14_pci_slots[] = {1, 0, 1, 1, 255, 0};
uint8_t type14_pcie_slots[] = {2, 0, 0, 3, 0, 0, 4, 0, 0, 255, 0, 0};

// Boards with a 1 MB BIOS window: 4, 7 to 9 and 11 to 18. The others have 512 KB.
constexpr bool big_bios(int t) { return t == 4 || (t >= 7 && t <= 18 && t != 10); }

// Expects t from 0 to 19, as it indexes kIdentity and kPowerOnMaps; in a constexpr initialiser a
// larger number is a compile error.
constexpr re_data make(int t) {
  const identity &id = kIdentity[t];
  const layout &lay = layout_of(t);
  const boot_ops b = boot_ops_of(t);
  // Zeroes the whole descriptor first, so the slot tables, which make() does not set, are null
  // unless with_slots adds them.
  re_data d{};
  for (int i = 0; i < 4; i++) d.flags[i] = id.flags[i];
  d.def_bootmask = id.def_mask;
  for (int i = 0; i < 11; i++) d.bootdev_bit[i] = lay.bit[i];
  for (int i = 0; i < 4; i++) d.disk_bootdev[i] = lay.disk[i];
  d.assembly_id = id.assembly;
  d.smb_param = t == 3 ? 3 : 1;
  d.model = id.model;
  d.init_re_serialid = t == 2 ? re_type2_init_re_serialid : unsupported_init_re_serialid;
  d.scb_restart = scb_restart_of(t);
  d.set_reboot_reason = reboot_reason_of(t);
  d.set_bootdevs = b.set_bootdevs;
  d.get_bootdevs = b.get_bootdevs;
  d.set_nextboot = b.set_nextboot;
  d.get_nextboot = b.get_nextboot;
  d.set_boot_success = b.set_boot_success;
  d.determine_currbootdev = b.determine_currbootdev;
  d.dog_drvinit = dog_drvinit_of(t);
  d.panic_on_wdog_timeout = wdog_nmi_of(t);
  d.gpio_init = t == 7                                        ? gpio_celestica_tolk_init
                : (t == 8 || t == 9)                          ? gpio_intel_tolk_init
                : (t == 11 || t == 12 || t == 15 || t == 16) ? gpio_kontron_init
                : (t == 13 || t == 14)                        ? gpio_quorval_kelmar_init
                : (t == 17 || t == 18)                        ? re_dunsel_gpio_init
                                                              : unsupported_gpio_init;
  // The mmopen and mmclose chains must choose the same family for a type, since closing reverts
  // the register bits that opening changed.
  d.mmopen = (t == 2 || t == 5 || t == 10) ? re_type2_mmopen
             : t == 3                      ? re_type3_mmopen
             : hub_board(t)                ? re_type4_mmopen
             : (t == 13 || t == 14)        ? re_type13_mmopen
                                           : unsupported_mmopen;
  d.mmclose = (t == 2 || t == 5 || t == 10) ? re_type2_mmclose
              : t == 3                      ? re_type3_mmclose
              : hub_board(t)                ? re_type4_mmclose
              : (t == 13 || t == 14)        ? re_type13_mmclose
                                            : unsupported_mmclose;
  d.enable_fpga_int15 = unsupported_enable_fpga_int15;
  d.write_cmos_reboot_reason = kontron_ich(t) ? re_type11_write_cmos_reboot_reason
                               : t == 19      ? re_type19_write_cmos_reboot_reason
                                              : unsupported_write_cmos_reboot_reason;
  d.set_group = (t == 5 || t == 10)                                                     ? chsmb_set_group
                : (t == 7 || t == 8 || t == 9 || t == 13 || t == 14 || t == 17 || t == 18) ? brennic_set_group
                                                                                          : unsupported_set_group;
  d.smb_error_recovery = t == 3                  ? piix_smb_error_recovery
                         : (t == 5 || t == 10) ? chsmb_error_recovery
                                               : unsupported_smb_error_recovery;
  // The loop index is the port kind, so the slots of port_map follow the QRV_MAC_ numbering that
  // port_map_of compares against.
  for (int m = 0; m < 6; m++) d.port_map[m] = port_map_of(t, m);
  d.set_etherinfo = etherinfo_of(t);
  d.at24c32_regs = t == 3 ? &at24c32_regs_force3 : t == 4 ? &at24c32_regs_force4 : nullptr;
  d.i2c_ops = (t == 3 || t == 4)               ? &force_io_primitives
              : (t == 2 || t == 5 || t == 10) ? &teknor_io_primitives
                                              : nullptr;
  d.default_bootdevs = t == 4 ? pavrin_re_type4_legacy_chassis_bootdevs : pavrin_legacy_chassis_bootdevs;
  // Base plus size gives 0xffffffff in both cases, 0xfff00000 + 0xfffff and 0xfff80000 + 0x7ffff:
  // the window ends at the top of the 32-bit address space.
  d.bios_base = big_bios(t) ? 0xfff00000 : 0xfff80000;
  d.bios_size = big_bios(t) ? 0xfffff : 0x7ffff;
  // On type 4 this is the lower half of the 1 MB BIOS window, 0xfff00000 to 0xfff7ffff.
  d.uflash_base = t == 4 ? 0xfff00000 : 0;
  d.uflash_size = t == 4 ? 0x7ffff : 0;
  d.tcc_get = t == 4 ? re_type4_tcc_get : kontron_ich(t) ? re_type11_tcc_get : nullptr;
  d.tcc_set = t == 4 ? re_type4_tcc_set : kontron_ich(t) ? re_type11_tcc_set : nullptr;
  d.ext_mem_test_get = (t == 5 || t == 10) ? re_type5_ext_mem_test_get
                       : kontron_ich(t)    ? re_type11_ext_mem_test_get
                                           : nullptr;
  d.ext_mem_test_set = (t == 5 || t == 10) ? re_type5_ext_mem_test_set
                       : kontron_ich(t)    ? re_type11_ext_mem_test_set
                                           : nullptr;
  // Null on the other boards, as are the thermal and memory-test pointers above, so a caller must
  // test it. The operations with an unsupported_ default can be called without a test.
  d.reconfig = (t == 13 || t == 14)   ? re_type13_reconfig
               : (t == 17 || t == 18) ? re_dunsel_set_ravek_bootlist
                                      : nullptr;
  d.pccard_opt = t == 3;
  d.disk_opt = t == 19;
  d.apic_opt = t == 19;
  return d;
}

// Takes and returns the descriptor by value, so the pointers are in place before the constant is
// initialised.
constexpr re_data with_slots(re_data d, uint8_t *pci, uint8_t *pcie) {
  d.pci_slot_tbl = pci;
  d.pcie_slot_tbl = pcie;
  return d;
}

}  // namespace

extern "C" {
constexpr re_data re_type0_data = make(0), re_type1_data = make(1), re_type2_data = make(2),
                  re_type3_data = make(3), re_type4_data = make(4), re_type5_data = make(5),
                  re_type6_data = make(6), re_type7_data = make(7), re_type8_data = make(8),
                  re_type9_data = make(9), re_type10_data = make(10), re_type11_data = make(11),
                  re_type12_data = make(12);
constexpr re_data re_type13_data = with_slots(make(13), type13_pci_slots, type13_pcie_slots);
constexpr re_data re_type14_data = with_slots(make(14), type14_pci_slots, type14_pcie_slots);
constexpr re_data re_type15_data = make(15), re_type16_data = make(16), re_type17_data = make(17),
                  re_type18_data = make(18), re_type19_data = make(19);

// Twenty of the 44 slots are filled; the rest are null, so a type number from 20 to 43 yields a
// null descriptor.
const struct re_data *qrv_re_data[QRV_RE_DATA_SLOTS] = {
    &re_type0_data,  &re_type1_data,  &re_type2_data,  &re_type3_data,  &re_type4_data,
    &re_type5_data,  &re_type6_data,  &re_type7_data,  &re_type8_data,  &re_type9_data,
    &re_type10_data, &re_type11_data, &re_type12_data, &re_type13_data, &re_type14_data,
    &re_type15_data, &re_type16_data, &re_type17_data, &re_type18_data, &re_type19_data,
};

// Overwrites the entries in place, so the pointers the descriptors hold stay valid while claims
// and unit changes are undone.
void qrv_re_port_maps_reset(void) {
  for (int t = 0; t < 20; t++) port_maps[t] = kPowerOnMaps[t];
}

// The software-only board until identification chooses.
const struct re_data *this_re = &re_type0_data;
}
