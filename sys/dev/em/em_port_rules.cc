// The PRO/1000 driver's rules that hold before a port exists: which
// devices it drives, what descriptor counts a MAC takes, how the packet
// buffer is split, where the pause watermarks sit and which units the
// board gives its controllers.

#include "dev/em/em_port_rules.h"

#include "dev/em/if_em_hw.h"
#include "platform/qrv_remac.h"
#include "sys/errno.h"

namespace {

constexpr uint16_t kDeviceIds[] = {
    0x100E, 0x1015, 0x1017, 0x1016, 0x101E, 0x1013, 0x1078, 0x1014, 0x1018, 0x1076, 0x107C,
    0x1077, 0x1000, 0x1001, 0x1004, 0x1008, 0x1009, 0x100C, 0x100D, 0x100F, 0x1011, 0x1026,
    0x1027, 0x1028, 0x1010, 0x1012, 0x101D, 0x1079, 0x107A, 0x107B, 0x108A, 0x1099, 0x1019,
    0x101A, 0x1075, 0x105E, 0x105F, 0x1060, 0x107D, 0x107E, 0x107F, 0x108B, 0x108C, 0x109A,
};
constexpr int kDevices = sizeof kDeviceIds / sizeof kDeviceIds[0];
static_assert(kDevices == 44);

constexpr int kDefaultDescriptors = 256;
constexpr uint32_t kMapEnd = 0xFF;

}  // namespace

// Every device with any subsystem, description 0; an all-zero row ends it.
const struct em_vendor_info em_vendor_info_array[kDevices + 1] = {
#define EM_ROW(i) {EM_VENDOR_ID, kDeviceIds[i], EM_PCI_ANY_ID, EM_PCI_ANY_ID, 0}
    EM_ROW(0),  EM_ROW(1),  EM_ROW(2),  EM_ROW(3),  EM_ROW(4),  EM_ROW(5),  EM_ROW(6),  EM_ROW(7),  EM_ROW(8),
    EM_ROW(9),  EM_ROW(10), EM_ROW(11), EM_ROW(12), EM_ROW(13), EM_ROW(14), EM_ROW(15), EM_ROW(16), EM_ROW(17),
    EM_ROW(18), EM_ROW(19), EM_ROW(20), EM_ROW(21), EM_ROW(22), EM_ROW(23), EM_ROW(24), EM_ROW(25), EM_ROW(26),
    EM_ROW(27), EM_ROW(28), EM_ROW(29), EM_ROW(30), EM_ROW(31), EM_ROW(32), EM_ROW(33), EM_ROW(34), EM_ROW(35),
    EM_ROW(36), EM_ROW(37), EM_ROW(38), EM_ROW(39), EM_ROW(40), EM_ROW(41), EM_ROW(42), EM_ROW(43),
#undef EM_ROW
    {0, 0, 0, 0, 0},
};

const char *const em_strings[] = {"Intel(R) PRO/1000 Network Connection"};
const char em_driver_version[] = "Version - 3.2.18";

extern "C" int em_vendor_lookup(uint16_t vendor, uint16_t device, uint16_t subvendor, uint16_t subdevice) {
  if (vendor != EM_VENDOR_ID) return -1;
  for (const em_vendor_info *e = em_vendor_info_array; e->vendor_id != 0; e++) {
    if (vendor != e->vendor_id || device != e->device_id) continue;
    if (subvendor != e->subvendor_id && e->subvendor_id != EM_PCI_ANY_ID) continue;
    if (subdevice != e->subdevice_id && e->subdevice_id != EM_PCI_ANY_ID) continue;
    return static_cast<int>(e->index);
  }
  return -1;
}

extern "C" int em_descriptor_count(int requested, uint32_t mac_type) {
  const int most = mac_type < em_82544 ? 256 : 4096;
  if (requested % 8 != 0 || requested < 80 || requested > most) return kDefaultDescriptors;
  return requested;
}

extern "C" struct em_pba_split em_packet_buffer_split(uint32_t mac_type, uint32_t max_frame_size) {
  const bool jumbo = max_frame_size > 8192;
  em_pba_split s = {};
  switch (mac_type) {
    case em_82547:
    case em_82547_rev_2:
      s.pba = jumbo ? 22 : 30;
      s.fifo_head_addr = s.pba << 7;
      s.fifo_size = (40 - s.pba) * 1024;
      break;
    case em_82571:
    case em_82572:
      s.pba = 32;
      break;
    case em_82573:
      s.pba = 12;
      break;
    default:
      s.pba = jumbo ? 40 : 48;
      break;
  }
  return s;
}

extern "C" void em_fc_watermarks(uint32_t pba, uint32_t max_frame_size, uint16_t *high, uint16_t *low) {
  const uint32_t rx_buffer = (pba & 0xFFFF) * 1024;
  const uint32_t frame = (max_frame_size + 1023) & ~1023u;
  *high = static_cast<uint16_t>(rx_buffer - frame);
  *low = static_cast<uint16_t>(*high - 1500);
}

extern "C" int em_is_valid_ether_addr(const uint8_t *addr) {
  if (addr[0] & 1) return 0;
  for (int i = 0; i < 6; i++)
    if (addr[i] != 0) return 1;
  return 0;
}

extern "C" void em_board_units(const struct re_port_map_entry *map, const struct em_port_location *ports, int nports,
                               void (*attach)(void *arg, int port, int unit), void *arg) {
  for (int i = 0; i < nports; i++) {
    if (map == nullptr) {
      attach(arg, i, ports[i].unit);
      continue;
    }
    // The walk goes on after a match.
    for (const re_port_map_entry *e = map; e->loc != kMapEnd; e++)
      if (e->claimed && e->pci[0] == ports[i].bus && e->pci[1] == ports[i].slot && e->pad == ports[i].func)
        attach(arg, i, static_cast<int>(e->unit & 0xFF));
  }
}

extern "C" int em_ctl_offset_check(unsigned long command, uint32_t offset, uint32_t window_size) {
  if (offset % 4 != 0) return EINVAL;
  switch (command) {
    case EM_IOC_CFG_READ:
    case EM_IOC_CFG_WRITE:
      return offset < 256 ? 0 : EINVAL;
    case EM_IOC_REG_READ:
    case EM_IOC_REG_WRITE:
      return offset < 0x20000 ? 0 : EINVAL;
    case EM_IOC_EXT_READ:
    case EM_IOC_EXT_WRITE:
      if (offset >= 0xFFFFF || (offset >= 0x20000 && offset < 0x80000) || offset >= window_size) return EINVAL;
      return 0;
    default:
      return EINVAL;
  }
}

extern "C" uint32_t em_usecs_to_ticks(uint32_t usecs) { return (usecs * 1000 + 512) / 1024; }

extern "C" int em_set_int_delay(struct em_hw *hw, uint32_t offset, int usecs, uint32_t *txd_cmd) {
  if (usecs < 0 || usecs > EM_INT_DELAY_MAX_USECS) return EINVAL;
  uint32_t ticks = em_usecs_to_ticks(static_cast<uint32_t>(usecs));
  uint32_t v = (em_read_reg(hw, offset) & 0xFFFF0000) | ticks;
  if (offset == em_reg_off(hw, EM_RDTR)) v |= 0x80000000;  // flush partial descriptor blocks
  if (offset == em_reg_off(hw, EM_TIDV)) {
    if (ticks == 0) {
      *txd_cmd &= ~0x80000000u;  // no delay: no IDE, and the register never holds 0
      v |= 1;
    } else {
      *txd_cmd |= 0x80000000u;
    }
  }
  em_write_reg(hw, offset, v);
  return 0;
}
