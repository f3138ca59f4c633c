#pragma once
// The PRO/1000 driver's rules that hold before a port exists: the probe
// table, descriptor-count tunables, the packet-buffer split, flow-control
// watermarks, station-address validity and which units a board's port map
// gives its controllers.

#include "sys/cdefs.h"

#include <cstdint>

struct re_port_map_entry;

// One row of the probe table; a subsystem value of all ones matches any.
struct em_vendor_info {
  uint16_t vendor_id, device_id, subvendor_id, subdevice_id;
  uint32_t index;  // into em_strings
};
inline constexpr uint16_t EM_PCI_ANY_ID = 0xFFFF;
inline constexpr uint16_t EM_VENDOR_ID = 0x8086;

// A controller's PCI location and its own unit, for the port-map walk.
struct em_port_location {
  uint8_t bus, slot, func;
  int unit;
};

// The receive share of the packet buffer and the 82547's transmit FIFO.
struct em_pba_split {
  uint32_t pba;        // KB for reception (PBA's value)
  uint32_t fifo_size;  // bytes (82547 only, else 0)
  uint32_t fifo_head_addr;
};

struct em_hw;

// The control device's commands (ioctl group 'z') and their register-access
// argument, laid out as the i386 tools pass it on every target.
struct em_reg_access {
  uint32_t offset;
  uint32_t value;
};
static_assert(sizeof(struct em_reg_access) == 8);
inline constexpr unsigned long EM_IOC_CFG_READ = 0xC0087A01, EM_IOC_CFG_WRITE = 0x80087A02,
                               EM_IOC_REG_READ = 0xC0087A03, EM_IOC_REG_WRITE = 0x80087A04,
                               EM_IOC_EXT_READ = 0xC0087A05, EM_IOC_EXT_WRITE = 0x80087A06;
// The largest interrupt delay, in microseconds (65,535 units of 1.024 us).
inline constexpr int EM_INT_DELAY_MAX_USECS = 67108;

__BEGIN_DECLS
extern const struct em_vendor_info em_vendor_info_array[];
extern const char *const em_strings[];
extern const char em_driver_version[];
// The probe table's description index of a device, or -1.
int em_vendor_lookup(uint16_t vendor, uint16_t device, uint16_t subvendor, uint16_t subdevice);
// The descriptor count a tunable asks for, or 256 when the MAC cannot take it.
int em_descriptor_count(int requested, uint32_t mac_type);
struct em_pba_split em_packet_buffer_split(uint32_t mac_type, uint32_t max_frame_size);
// Flow-control watermarks from PBA's receive share (its low 16 bits, KB).
void em_fc_watermarks(uint32_t pba, uint32_t max_frame_size, uint16_t *high, uint16_t *low);
int em_is_valid_ether_addr(const uint8_t *addr);
// Calls attach(port index, unit) for every controller the board uses: with
// no map every port with its own unit, else every present map entry (until
// the 0xFF key) whose location is the port's, with the entry's unit.
void em_board_units(const struct re_port_map_entry *map, const struct em_port_location *ports, int nports,
                    void (*attach)(void *arg, int port, int unit), void *arg);
// Whether a register-access command may touch offset of a register window
// of window_size bytes: 0 or EINVAL.
int em_ctl_offset_check(unsigned long command, uint32_t offset, uint32_t window_size);
// Interrupt-delay microseconds in the registers' units of 1.024 us.
uint32_t em_usecs_to_ticks(uint32_t usecs);
// Writes an interrupt delay of usecs into the delay register at offset
// (RDTR, TIDV, RADV, TADV of the MAC): 0, or EINVAL when out of range.
// For TIDV *txd_cmd gains or loses the descriptors' delay bit.
int em_set_int_delay(struct em_hw *hw, uint32_t offset, int usecs, uint32_t *txd_cmd);
__END_DECLS
