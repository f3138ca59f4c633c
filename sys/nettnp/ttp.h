#pragma once
// TTP, the packet transport between the routing engine and the forwarding
// engines: its header, the forwarding-engine tag block, the counters and
// the one TTP socket.

#include "sys/cdefs.h"

#include <cstdint>

struct mbuf;
struct socket;
struct thread;

// The header after the TNP header; multi-byte fields big-endian except the
// hint word of what the routing engine sends (host order).
struct ttp_hdr {
  uint8_t th_type;
  uint8_t th_prio;  // received: priority class
  uint8_t th_proto;
  uint8_t th_pktprio;  // sent: the packet's priority
  uint32_t th_ifl;
  uint16_t th_len;
  uint8_t th_destmask[2];
  uint32_t th_nh;
  uint32_t th_hint;
};
static_assert(sizeof(struct ttp_hdr) == 20);

// th_type
#define TTP_TYPE_L2_IN 1    // link-layer frame for the device
#define TTP_TYPE_L2_OUT 2   // link-layer frame
#define TTP_TYPE_L3_IN 3    // packet for a protocol
#define TTP_TYPE_L3_OUT 4   // layer-3 packet
#define TTP_TYPE_TAP 5      // tap copy

// Hint flags read on receive.
#define TTP_HINT_LOG 0x80000000u
#define TTP_HINT_VALUE16 0x02000000u
#define TTP_HINT_AUTOSENSE 0x00100000u
#define TTP_HINT_L2_ADJUST 0x00080000u
#define TTP_HINT_TAG33 0x00040000u
#define TTP_HINT_UNDERLYING 0x00004000u
// Hint flags set on send.
#define TTP_HINT_PKTFLAG 0x00000001u
#define TTP_HINT_LT_QUEUE 0x00000010u
#define TTP_HINT_PLP 0x00000040u
#define TTP_HINT_L2 0x01000000u
#define TTP_HINT_TAG35 0x02000000u

// Protocol numbers.
#define TTP_PROTO_IPV4 2
#define TTP_PROTO_IPV6 6
#define TTP_PROTO_ISO 10
#define TTP_PROTO_VPLS 27
#define TTP_PROTO_REWRITE 35

// The forwarding-engine tag block; network order on the wire.
struct pfe_tag_block {
  uint32_t ptb_magic;
  uint16_t ptb_len;  // bytes after the block
  uint16_t ptb_carried;
  uint32_t ptb_in_ifl;
  uint32_t ptb_out_ifl;
  uint32_t ptb_words[4];
  uint32_t ptb_l3_offset;
  uint32_t ptb_carried2;
};
static_assert(sizeof(struct pfe_tag_block) == 40);
#define PFE_TAG_MAGIC_IN 0x09110115u   // from a forwarding engine
#define PFE_TAG_MAGIC_OUT 0x09110114u  // copied by the send hook

// Packet tags (cookie 0) TTP reads and writes.
#define TTP_TAG_LOCAL_TRAFFIC 31
#define TTP_TAG_MARK33 33
#define TTP_TAG_FLAG35 35
#define TTP_TAG_PFE 36
#define TTP_TAG_REWRITE 40
#define TTP_TAG_MPLS_SRC 44
#define TTP_TAG_PROTO 47
#define TTP_TAG_VALUE16 51
#define TTP_TAG_AUTOSENSE_L2 52
#define TTP_TAG_AUTOSENSE 53

// The transport attributes of a packet, in its header word 4: what the
// sender of a packet asks of the transport (its priority, layer-3 or
// link-layer, a prepared rewrite, loss priority). A packet without any is
// a link-layer frame of priority 0.
#define TTP_PKT_ATTR(m) ((m)->m_pkthdr.pkt_word4)
#define TTP_PA_PRIO 0x7u           // priority 0..7
#define TTP_PA_L3 0x8u             // layer-3 packet
#define TTP_PA_REWRITE 0x10u       // prepared rewrite in tag 40
#define TTP_PA_PLP 0x20u           // high loss priority
#define TTP_PA_HINT1 0x40u         // carried as hint 0x1
#define TTP_PA_AF(a) (((a) >> 8) & 0xFFu)  // address family of a layer-3 packet
#define TTP_PA_AF_SET(af) ((uint32_t)(af) << 8)

// ttp_stats slots
enum {
  TTPS_SENT = 0,
  TTPS_REFUSED = 1,
  TTPS_DEV_DOWN = 2,
  TTPS_NO_PFE = 3,
  TTPS_NOBUFS = 4,
  TTPS_L2_INPUT = 5,
  TTPS_PROTO0 = 6,  // received type-3 packets per protocol 0..44
  TTPS_NOT_ACCEPTED = 51,
  TTPS_NO_IFL = 52,
  TTPS_RCV_SHORTAGE = 53,
  TTPS_BAD_TYPE = 54,
  TTPS_TAP = 55,
  TTPS_TAG33 = 56,
  TTPS_NSTATS = 57,
};

__BEGIN_DECLS
extern uint64_t ttp_stats[TTPS_NSTATS];
extern struct socket *localttp_socket;
extern int ttp_debug_proto, ttp_debug_l3_only_pkts, ttp_l3_offset_debug;

int ttp_usr_attach(struct socket *so, int proto, struct thread *td);
int ttp_usr_detach(struct socket *so);
[[nodiscard]] int ttp_tcb_attach(struct socket *so, int proto);
[[nodiscard]] int ttp_appendrcvbuf(struct mbuf *m);
// Counts a received type-3 packet of a protocol.
void ttp_count_proto(unsigned proto);
__END_DECLS
