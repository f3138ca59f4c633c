#pragma once
// PIM register encapsulation units: the outer header a unit sends its
// packets to the rendezvous point in, an IPv4 header and the 8-byte PIM
// Register header (version 2 over protocol 103, version 1 over IGMP).

#include "sys/cdefs.h"
#include "sys/types.h"

#define PIME_HDRLEN 28  // IPv4 header and PIM Register header
#define PIME_MIN_MTU 96
#define PIME_MAX_KEYBITS 104

// A unit's record: {length, family 18, 1, 1 unused, decapsulation key
// length in bits, 3 unused, type 131, name length n, address length 20,
// selector length s (at most 8), name, IPv4 template, s bytes of PIM
// header, transport table id (16 bits, host order)}.
struct pime_lladdr {
  uint8_t pl_hdr[PIME_HDRLEN];  // template and PIM header with its checksum
  uint8_t pl_keybits;           // raised to 80 (version 2) or 88 (version 1)
  uint16_t pl_transport_table;
};

struct rnh;
struct mbuf;

__BEGIN_DECLS
[[nodiscard]] int pime_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct pime_lladdr *out);
int pime_nhinput(struct rnh *nh, struct mbuf *m);
__END_DECLS
