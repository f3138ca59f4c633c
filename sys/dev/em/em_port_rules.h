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
__END_DECLS
