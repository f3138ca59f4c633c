#pragma once
// ICMPv6: the statistics, the input routine of protocol 58, the errors the
// rest of the stack reports through icmp6_error, replies reflected to
// their sender, redirects for the transit path, and the one token bucket
// that limits everything generated.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct sysctl_oid;
struct sysctl_req;

// Message types.
#define ICMP6_DST_UNREACH 1
#define ICMP6_PACKET_TOO_BIG 2
#define ICMP6_TIME_EXCEEDED 3
#define ICMP6_PARAM_PROB 4
#define ICMP6_ECHO_REQUEST 128
#define ICMP6_ECHO_REPLY 129
#define ND_ROUTER_SOLICIT 133
#define ND_ROUTER_ADVERT 134
#define ND_NEIGHBOR_SOLICIT 135
#define ND_NEIGHBOR_ADVERT 136
#define ND_REDIRECT 137

#define ICMP6_HDR_LEN 8
// Error messages carry at most this much of the offending packet.
#define ICMP6_ERROR_QUOTE 1232

// The statistics, exported as they lie in memory (net.inet6.icmp6.stats):
// 64-bit counters in host order, 4328 bytes.
struct __attribute__((packed, aligned(4))) icmp6errstat {
  uint64_t dst_unreach_noroute;
  uint64_t dst_unreach_admin;
  uint64_t dst_unreach_beyondscope;
  uint64_t dst_unreach_addr;
  uint64_t dst_unreach_noport;
  uint64_t packet_too_big;
  uint64_t time_exceed_transit;
  uint64_t time_exceed_reassembly;
  uint64_t paramprob_header;
  uint64_t paramprob_nextheader;
  uint64_t paramprob_option;
  uint64_t redirect;
  uint64_t unknown;
};
struct __attribute__((packed, aligned(4))) icmp6stat {
  uint64_t icp6s_error;          // icmp6_error calls
  uint64_t icp6s_canterror;      // not sent: about an ICMPv6 error or redirect
  uint64_t icp6s_toofreq;        // not sent: over the rate
  uint64_t icp6s_outhist[256];   // sent, by type
  uint64_t icp6s_badcode;
  uint64_t icp6s_tooshort;
  uint64_t icp6s_checksum;
  uint64_t icp6s_badlen;
  uint64_t icp6s_reflect;        // echo replies sent
  uint64_t icp6s_inhist[256];    // received, by type
  uint64_t icp6s_nd_toomanyopt;
  struct icmp6errstat icp6s_outerrhist;
  uint64_t icp6s_unused4272;
  uint64_t icp6s_nd_badopt;
  uint64_t icp6s_badns;
  uint64_t icp6s_badna;
  uint64_t icp6s_badrs;
  uint64_t icp6s_badra;
  uint64_t icp6s_unused4320;
};
static_assert(sizeof(struct icmp6stat) == 4328, "icmp6stat size");
static_assert(__builtin_offsetof(struct icmp6stat, icp6s_badcode) == 2072);
static_assert(__builtin_offsetof(struct icmp6stat, icp6s_inhist) == 2112);
static_assert(__builtin_offsetof(struct icmp6stat, icp6s_outerrhist) == 4168);
static_assert(__builtin_offsetof(struct icmp6stat, icp6s_nd_badopt) == 4280);

// Notification codes handed to the transports' control input.
#define PRC6_MSGSIZE 5
#define PRC6_UNREACH_ADDR 6
#define PRC6_UNREACH_NET 8
#define PRC6_UNREACH_PROTOCOL 10
#define PRC6_UNREACH_PORT 11
#define PRC6_TIMXCEED_INTRANS 18
#define PRC6_TIMXCEED_REASS 19
#define PRC6_PARAMPROB 20
#define PRC6_UNKNOWN 22

// What an error tells the transports: the packet, its ICMPv6 header, the
// inner header and the offset of the inner upper-layer header, the table
// it came in on, the inner source and the final destination.
struct ip6ctlparam {
  struct mbuf *ip6c_m;
  uint8_t *ip6c_icmp6;
  uint8_t *ip6c_ip6;
  int ip6c_off;
  struct rtb *ip6c_rtb;
  uint8_t ip6c_src[28];    // IPv6 socket address (length 28, family 28)
  uint8_t ip6c_finaldst[16];
  uint32_t ip6c_mtu;       // packet too big only
  int ip6c_nxt;
};

__BEGIN_DECLS
extern struct icmp6stat icmp6stat;
extern int icmp6tokenrate, icmp6bucketsize, icmp6_tokens;
extern struct timeval icmp6_timestamp;

int icmp6_input(struct mbuf **mp, int *offp, int proto);
// ICMPv6 start-up: the MLD listener's template and timer.
void icmp6_init(void);
void icmp6_error(struct mbuf *m, int type, int code, uint32_t param);
int icmp6_reflect(struct mbuf *m, int off);
void icmp6_redirect_output(struct mbuf *m, struct rtentry *rt, iff_t *iff);
int icmp6_notify_error(struct mbuf **mp, int off, int icmp6len, int code);
void icmp6_mtudisc_update(struct ip6ctlparam *ip6cp, int validated);
int icmp6_overrate(void);
void icmp6_errcount(struct icmp6errstat *stat, int type, int code);
bool ip6_in6_is_subnet_router_anycast(struct mbuf *m, const uint8_t addr[16]);
int sctl_icmp6_tokenrate(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
int sctl_icmp6_bucketsize(struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req);
__END_DECLS
