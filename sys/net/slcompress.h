#pragma once
// TCP/IPv4 header compression for serial links: the per-link state, the
// packet types and the compress and uncompress operations. A link layer that
// uses it keeps one slcompress per link and direction pair.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ip;

#define MAX_STATES 16  // connection ids 0..15
#define MAX_HDR 128    // longest IP plus TCP header kept for a connection

// Packet types, as the first byte's high bits carry them.
#define TYPE_IP 0x40
#define TYPE_UNCOMPRESSED_TCP 0x70
#define TYPE_COMPRESSED_TCP 0x80
#define TYPE_ERROR 0x00

// Change-mask bits of a compressed header.
#define NEW_U 0x01
#define NEW_W 0x02
#define NEW_A 0x04
#define NEW_S 0x08
#define NEW_P 0x10
#define NEW_I 0x20
#define NEW_C 0x40
// Masks no real change produces, standing for the two common cases.
#define SPECIAL_I (NEW_S | NEW_W | NEW_U)          // echoed interactive traffic
#define SPECIAL_D (NEW_S | NEW_A | NEW_W | NEW_U)  // unidirectional data
#define SPECIALS_MASK (NEW_S | NEW_A | NEW_W | NEW_U)
#define TCP_PUSH_BIT NEW_P

// flags of slcompress
#define SLF_TOSS 0x1  // drop compressed packets until the state is set again

// One connection: the last header sent (or received) on it.
struct cstate {
  struct cstate *cs_next;  // send states: the ring, most recently used first after last_cs
  uint16_t cs_hlen;
  uint8_t cs_id;
  uint8_t cs_filler;
  uint8_t cs_hdr[MAX_HDR];
};

struct slcompress {
  struct cstate *last_cs;  // least recently used send state; its successor is the most recent
  uint8_t last_recv;
  uint8_t last_xmit;
  uint16_t flags;
  uint32_t sls_packets;
  uint32_t sls_compressed;
  uint32_t sls_searches;
  uint32_t sls_misses;
  uint32_t sls_uncompressedin;
  uint32_t sls_compressedin;
  uint32_t sls_errorin;
  uint32_t sls_tossed;
  struct cstate tstate[MAX_STATES];
  struct cstate rstate[MAX_STATES];
};

__BEGIN_DECLS
// Resets the state; max_state -1 clears every field and links all 16 send
// states, another value links ids 0..max_state.
void sl_compress_init(struct slcompress *comp, int max_state);
// The type to send the packet as; a compressed packet's first buffer starts
// at its compressed header afterwards, an uncompressed one carries its
// connection id in the IP protocol field. ip points into the first buffer.
u_int sl_compress_tcp(struct mbuf *m, struct ip *ip, struct slcompress *comp, int compress_cid);
// Rebuilds the header of a received packet of the given type in front of
// its data: *bufp moves back to the rebuilt header, which needs MAX_HDR + 4
// bytes of room in front of the buffer. The new length, 0 on error.
int sl_uncompress_tcp(uint8_t **bufp, int len, u_int type, struct slcompress *comp);
// The decoder: buf holds buflen bytes of a packet of total_len bytes. Gives
// the rebuilt header (kept in comp) and its length; returns the bytes of
// compressed header consumed (0 for an uncompressed packet), -1 on error.
int sl_uncompress_tcp_core(uint8_t *buf, int buflen, int total_len, u_int type, struct slcompress *comp,
                           uint8_t **hdrp, u_int *hlenp);
__END_DECLS
