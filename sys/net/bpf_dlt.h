#pragma once
// Link types of capture taps: the type a new tap gets from its device's
// media type and encapsulation, the type listed for an interface, the
// adjustment made when a descriptor attaches, and the record header
// length that puts the network header on a 4-byte boundary.

#include <cstdint>

#include "net/if_var.h"
#include "sys/cdefs.h"

#define BPF_NO_DLT (-1)

__BEGIN_DECLS
// Offset of packet data in a capture record for a link header of l2len bytes.
uint32_t bpf_hdrlen(uint32_t l2len);
// The link type a tap of the device (and unit, or NULL) is created with, or
// BPF_NO_DLT when such an interface cannot be tapped.
int bpf_attach_dlt(const ifd_t *ifd, const ifl_t *ifl);
// The link type listed for the interface; 0 when it has none to list.
uint32_t bpf_getdlt(const ifd_t *ifd, const ifl_t *ifl);
// The link type a tap of current type *dlt takes when a descriptor attaches
// through the device (and unit, or NULL): 0, or EOPNOTSUPP when the
// encapsulation needs a unit or an index the interface lacks (*dlt is
// then unchanged, although the attach stands).
[[nodiscard]] int bpf_attach_adjust_dlt(const ifd_t *ifd, const ifl_t *ifl, uint32_t *dlt);
// The type of a device tap after the device's encapsulation changed.
uint32_t bpf_encap_change_dlt(uint8_t encap, uint32_t dlt);
__END_DECLS
