#pragma once
// Raw interface sockets ("rawif", family 41): link-layer control protocols
// exchange frames with daemons, each socket bound to one protocol number;
// control data names the units, bridge domains and flooding of a frame.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/queue.h"

struct mbuf;
struct socket;
struct sockopt;

#define AF_RAWIF 41
#define RAW_IF_PROTO_MAX 20
#define RAW_IF_SENDSPACE 32768
#define RAW_IF_RECVSPACE 32768

// Control entry types (level 0).
#define RAW_IF_CTL_IFL 20
#define RAW_IF_CTL_FLOOD 21
#define RAW_IF_CTL_IFD 22
#define RAW_IF_CTL_BD 23
#define RAW_IF_CTL_SND 24
#define RAW_IF_CTL_HDR 12
#define RAW_IF_SND_LEN 56
#define RAW_IF_NO_BD 0xffff

#define RAW_IF_OPT_BDINDEX 23
#define RAWIF_F_BDINDEX 0x1

// Packet tags and the flooding mark.
#define RAW_IF_TAG_BD 51
#define RAW_IF_TAG_FLOOD 41
#define M_RAWIF_FLOOD 0x100
// The packet's output unit, for the protocol output routines.
#define RAW_IF_OUT_IFL(m) ((m)->m_pkthdr.pkt_word3)

struct rawifcb {
  list_entry<struct rawifcb> rifc_link;  // on rawifcb_list, under Giant
  struct socket *rifc_socket;
  uint32_t rifc_flags;
  uint8_t rifc_proto;
};
using rawifcb_list_t = list<struct rawifcb, &rawifcb::rifc_link>;

// What a send's control data asked for.
struct raw_if_control {
  bool has_ifl, has_ifd, has_bd, has_flood, has_snd;
  uint32_t ifl_index;
  uint16_t ifd_index;
  uint16_t bd_index;
  uint16_t flood_kind, flood_len;
  const uint8_t *flood_data;  // inside the parsed buffer
  uint8_t snd[RAW_IF_SND_LEN];
};

// Counters: [p] delivered for protocol p, then the drops and the sends.
#define RAW_IF_ST_PROTO0_DROP 21
#define RAW_IF_ST_NOCTL 22
#define RAW_IF_ST_FULL 23
#define RAW_IF_ST_NOSOCK 24
#define RAW_IF_ST_SENT 25
#define RAW_IF_ST_SENDERR 46
#define RAW_IF_NSTATS 47
extern uint32_t raw_if_stats[RAW_IF_NSTATS];
extern list_head<struct rawifcb> rawifcb_list;
extern struct domain rawifdomain;
extern struct pr_usrreqs raw_if_usrreqs;

__BEGIN_DECLS
void raw_if_init(void);
// Walks len bytes of control entries; 0, or EMSGSIZE for a malformed one.
[[nodiscard]] int parse_raw_if_control(const uint8_t *buf, uint32_t len, struct raw_if_control *out);
// Sends a frame of the socket's protocol; the frame is always consumed.
[[nodiscard]] int raw_if_output(struct socket *so, struct mbuf *m, struct mbuf *control);
void raw_if_input(struct mbuf *m, int proto);
[[nodiscard]] int raw_if_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS
