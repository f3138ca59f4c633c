#pragma once
// The extension header put in front of each mbuf packet a tap captures: a
// magic, flags with the direction, and typed items naming the interfaces
// the packet passed.

#include <cstdint>

#include "net/if_var.h"
#include "sys/cdefs.h"

#define BPF_EXT_MAGIC_LEN 3
#define BPF_EXT_FIXED 6      // magic, flags, item-area length
#define BPF_EXT_ITEMS_MAX 64
#define BPF_EXT_F_ITEMS 0x80

// Item types.
#define BPF_EXT_IFD_INDEX 1
#define BPF_EXT_IFD_ENCAP 3
#define BPF_EXT_IFL_INDEX 4
#define BPF_EXT_IFL_UNIT 5
#define BPF_EXT_IFL_ENCAP 6
#define BPF_EXT_RX_IFD_ENCAP 7
#define BPF_EXT_RX_IFL_ENCAP 8

struct bpf_ext {
  uint8_t hdr[BPF_EXT_FIXED + BPF_EXT_ITEMS_MAX];
  int items;  // bytes of items written
};

__BEGIN_DECLS
// Writes a 1-, 2- or 4-byte value least significant byte first; other
// lengths are copied as they lie in memory.
void write_thrun_le(uint8_t *dst, const void *value, uint8_t len);
// Appends one item at pos of the item area and returns the new position,
// or pos when the item would end beyond the area's 64 bytes.
int gen_thrun_tlv(uint8_t type, uint8_t len, const void *value, uint8_t *area, int pos);
// Starts the header for a packet on the device and unit (or NULL) in the
// direction given (bit 0 set: received) and appends the items 3, 6, 1, 4, 5.
void bpf_ext_begin(struct bpf_ext *e, const ifd_t *ifd, const ifl_t *ifl, int direction);
// Appends items 7 and 8 for the interface a forwarding engine received on.
void bpf_ext_add_rx(struct bpf_ext *e, const ifd_t *rxifd, const ifl_t *rxifl);
// Writes the item-area length and flag; returns the header's length.
uint32_t bpf_ext_finish(struct bpf_ext *e);
__END_DECLS
