#pragma once
// The forwarding-engine tag of a locally originated IPv4 packet: which
// table it was sent in, which units it is associated with and how long
// the datagram is, for the engine that forwards it on our behalf.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct m_tag;
struct cmsghdr;

#define MTAG_PFE 36                   // packet tag type, cookie 0
#define PFE_TAG_LEN 40                // the fixed part
#define PFE_TAG_OUT 0x09110114u       // on an outgoing packet
#define PFE_TAG_IN 0x09110115u        // came with a received packet
#define PFE_TAG_NO_IFL 0xFFFFFFFFu
#define PFE_TAG_DONT_ROUTE 0x2        // the engine sends without a route lookup

// The tag's data, host order while in the kernel.
struct ip_pfe_tag {
  uint32_t pt_magic;
  uint16_t pt_ext_len;  // bytes that follow the fixed part
  uint8_t pt_flags;
  uint8_t pt_pad;
  uint32_t pt_in_ifl;
  uint32_t pt_out_ifl;
  uint32_t pt_word16;
  uint32_t pt_word20;
  uint32_t pt_word24;
  uint32_t pt_table_id;
  uint32_t pt_ip_len;  // the writer of the transport header makes it the header's offset
  uint8_t pt_byte36;
  uint8_t pt_reserved[3];
};
static_assert(sizeof(struct ip_pfe_tag) == PFE_TAG_LEN);

// What the send-side control parser hands its tag hook with each message.
struct ip_cmsg_tag_args {
  const struct cmsghdr *cm;
  struct mbuf *control;
  const uint8_t *labels;  // the label stack of the send, or none
  uint32_t so_options;
};

__BEGIN_DECLS
extern int ip_l3_offset_calc_debug, usp_parse_cmsg_debug;

// The tag data of a packet's forwarding-engine tag, none without one.
struct ip_pfe_tag *ip_pfe_tag_of(struct mbuf *m);
// Puts a tag first on a packet's tag list.
void ip_pfe_tag_prepend(struct mbuf *m, struct m_tag *t);

__END_DECLS
