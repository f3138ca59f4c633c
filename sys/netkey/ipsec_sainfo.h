#pragma once
// The IPsec SAs a socket is bound to, by peer: a tree of nodes keyed by
// logical unit, route table and address, each naming an SA of the SA
// database. One record per socket (memory type M_SECA), set through the
// SO_IPSEC_SA option; the packet tags that carry the sending socket and
// the SA that processed a received packet between the layers.

#include "libkern/patricia.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct ipsec_sa;

// Bytes of the SO_IPSEC_SA option value: u16 operation, u16 flags, the
// 24-byte key, the 32-byte SA name.
#define IPSEC_SAINFO_LEN 60
#define IPSEC_SAINFO_KEYLEN 24
#define IPSEC_SAINFO_NAMELEN 32

// Option operations.
#define IPSEC_SAINFO_ADD 1
#define IPSEC_SAINFO_DELETE 2
#define IPSEC_SAINFO_DELETE_ALL 3

// Socket flags.
#define IPSEC_SAINFO_F_IFL 0x01      // the key holds the logical unit
#define IPSEC_SAINFO_F_RTB 0x02      // the key holds the route table
#define IPSEC_SAINFO_F_ADDR 0x04     // the key holds the peer's address
#define IPSEC_SAINFO_F_ALL 0x07      // the packet chooses (see the key building)
#define IPSEC_SAINFO_F_NEED_SA 0x08  // a bind must name an existing outbound SA
#define IPSEC_SAINFO_F_ENABLED 0x10  // set by every use of the option
#define IPSEC_SAINFO_F_CLEAR 0x20    // packets no node matches may go in clear

// Packet tag types: the sending socket, the SA of a received packet.
#define IPSEC_TAG_SOCKET 42
#define IPSEC_TAG_SA 43

// The key, compared as bytes.
struct sainfo_key {
  uint32_t ifl;
  uint16_t rtb;
  uint16_t zero;
  uint8_t addr[16];  // IPv4 in the first four bytes
};
static_assert(sizeof(struct sainfo_key) == IPSEC_SAINFO_KEYLEN);

struct sainfo {
  struct patnode sainfo_node;
  struct sainfo_key sainfo_key;  // the tree's key, right after the node
  char sainfo_name[IPSEC_SAINFO_NAMELEN];
  uint32_t sainfo_refcnt;
};

struct ipsec_sainfo {
  struct patroot sai_root;
  uint16_t sai_flags;
  uint32_t sai_count;  // nodes in the tree
};

__BEGIN_DECLS
// On a zeroed record; a record with nodes is left alone.
void ipsec_init_sainfo_tree(struct ipsec_sainfo *sai);
// Releases the nodes; the caller frees the record.
void ipsec_delete_sainfo_tree(struct ipsec_sainfo *sai);
[[nodiscard]] int ipsec_set_sainfo_in_sock(struct socket *so, const void *value);
// The node of a key, or NULL.
struct sainfo *ipsec_find_sainfo_node(struct ipsec_sainfo *sai, const struct sainfo_key *key);
// The key of a packet for the socket: family 2 or 28, the peer's address,
// the local address (both 4 or 16 bytes), the unit and table; `output`
// tells the tests of the two directions apart.
void ipsec_sainfo_build_key(const struct socket *so, int af, const uint8_t *peer, const uint8_t *local,
                            uint32_t ifl, uint16_t rtb, int output, struct sainfo_key *key);
// Tag 43: the SA that authenticated or decrypted a packet. It keeps the
// SA's index, SPI and protocol and finds the SA again when read, so a
// packet that outlived its SA reads none.
[[nodiscard]] int ipsec_set_sa_in_mbuf(struct mbuf *m, const struct ipsec_sa *sa);
struct ipsec_sa *ipsec_get_sa_from_mbuf(struct mbuf *m);
// Tag 42 without clearing it.
struct socket *ipsec_peek_so_in_mbuf(struct mbuf *m);
// Whether an IPv6 packet may be delivered to the socket (16-byte addresses).
bool ipsec6_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, const uint8_t *src, const uint8_t *dst,
                                 uint32_t rcv_ifl, uint16_t rtb_index);
__END_DECLS

// What an accepted connection's packet tells the IPsec binding it copies
// from its listener; which fields count is the listener's choice.
struct ipsec_sa_selector {
  uint32_t ifl;       // receiving unit
  uint16_t rtb_id;    // route table
  uint8_t src[16];    // source address; IPv4 in the last four bytes
};
#define IPSEC_SEL_IFL 0x1
#define IPSEC_SEL_RTB 0x2
#define IPSEC_SEL_SRC 0x4

__BEGIN_DECLS
void ipsec_copy_sainfo(struct socket *head, struct socket *so, const struct ipsec_sa_selector *sel);
// The listening socket's selector flags (IPSEC_SEL_*).
int ipsec_sainfo_selflags(const struct socket *so);
__END_DECLS
