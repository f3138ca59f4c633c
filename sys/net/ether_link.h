#pragma once
// What the IP families of Ethernet units share: what kind of unit a family
// sits on, the family MTU it can have, the tags and addresses of the
// link header its frames carry, the checks and counting every output
// makes.

#include "net/if_var.h"
#include "sys/types.h"

struct mbuf;

namespace ether_link {

// Device kinds and media the families tell apart.
constexpr uint32_t kIrbKind = 80, kDemuxKind = 107;
constexpr uint8_t kLtMedia = 24;

inline ifd_t *dev_of(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_dev : nullptr; }
bool is_irb(const ifl_t *ifl);
bool is_demux(const ifl_t *ifl);
bool is_lt(const ifl_t *ifl);

// The device's own MAC, NULL when it has none.
const uint8_t *device_mac(const ifd_t *ifd);
// The unit whose VLAN record tags a unit's frames: a demultiplexing unit's
// underlying unit, else the unit itself.
const ifl_t *tagging_unit(const ifl_t *ifl);
// The largest family MTU of a unit: its own on IRB and demultiplexing
// units (when it has one), else the device MTU less its link header.
uint32_t mtu_limit(const ifl_t *ifl);
uint32_t link_hdr_len(const ifd_t *ifd);

void put16(uint8_t *p, uint16_t v);
// The tags behind the addresses of a frame on ifl: from the unit's VLAN
// record (one tag, the second pair when the unit is doubly tagged), or on
// IRB units from the bridge domain. Their length.
int write_tags(uint8_t *p, const ifl_t *ifl);
// Length of the Ethernet header (addresses, tags, type) of a unit's frames.
int ether_hdr_len(const ifl_t *ifl);
// Source, tags and type behind a destination already at p; the header's
// length.
int finish_header(uint8_t *p, const ifl_t *ifl, const uint8_t *src, uint16_t type);

// Step 1 of every output: a blocked device refuses with ENOBUFS, a down
// device or unit with ENETDOWN; 0 when the unit may send.
int output_refused(const ifl_t *ifl);
// Counts an output drop on the device, frees the packet, returns error.
int drop(ifd_t *ifd, struct mbuf *m, int error);
// Puts len header bytes in front of a packet: in place when the first
// buffer is writable and has room, else in a new buffer; NULL when none.
struct mbuf *prepend(struct mbuf *m, int len, const uint8_t *hdr);
// A VPLS virtual-Ethernet layer-2 unit sends what goes out on it.
bool via_ve(const ifl_t *l2);
// The unit's output counters (and its bundle's, for a member) take what
// left.
void count_unit(ifl_t *ifl, uint32_t bytes, uint32_t packets);
// Bytes and packets of a packet list linked by m_nextpkt.
uint32_t chain_bytes(const struct mbuf *m, uint32_t *packets);

// The layer-2 record of a neighbour on an Ethernet family (rewrite kind 3):
// a link-level address in rec (len bytes, zeroed first) that names, on an
// IRB unit, the layer-2 unit the neighbour was learnt on (its index l2, 0
// for none), then the MAC when one is given. Answers the record's length.
int l2_record(uint8_t *rec, size_t len, const ifl_t *ifl, uint32_t l2, const uint8_t *mac);

}  // namespace ether_link
