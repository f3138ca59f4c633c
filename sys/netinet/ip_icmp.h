#pragma once
// ICMP for IPv4: the message header, the statistics record, the settings,
// errors about received or local packets, the replies to requests, the
// shared token bucket, the millisecond clock of timestamps and the MTU
// plateaus.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct ip;
struct in_addr;
struct timeval;

// The fixed 8 bytes of every message; the last word depends on the type.
struct __attribute__((packed)) icmp {
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint16_t icmp_cksum;
  union {
    uint8_t ih_pptr;      // parameter problem: the offending byte
    uint32_t ih_gwaddr;   // redirect: the new gateway, network order
    uint32_t ih_void;
    struct __attribute__((packed)) {
      uint16_t ipm_void;
      uint16_t ipm_nextmtu;  // need fragmentation: the next-hop MTU
    } ih_pmtu;
  } icmp_hun;
};
static_assert(sizeof(struct icmp) == 8);

#define ICMP_MINLEN 8
#define ICMP_TSLEN 20        // timestamp: header and three times
#define ICMP_MASKLEN 12      // address mask: header and the mask
#define ICMP_ADVLENMIN 36    // header, quoted IP header and 8 bytes
#define ICMP_MAXTYPE 40

#define ICMP_ECHOREPLY 0
#define ICMP_UNREACH 3
#define ICMP_SOURCEQUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_ROUTERADVERT 9
#define ICMP_ROUTERSOLICIT 10
#define ICMP_TIMXCEED 11
#define ICMP_PARAMPROB 12
#define ICMP_TSTAMP 13
#define ICMP_TSTAMPREPLY 14
#define ICMP_IREQ 15
#define ICMP_IREQREPLY 16
#define ICMP_MASKREQ 17
#define ICMP_MASKREPLY 18

#define ICMP_UNREACH_NEEDFRAG 4

// The statistics record, exported whole and counted by position.
struct icmpstat {
  uint32_t icps_error;                      // 0 errors generated
  uint32_t icps_oldshort;                   // 1 offending packet too short
  uint32_t icps_oldicmp;                    // 2 offending packet an error, or its type unreadable
  uint32_t icps_outhist[ICMP_MAXTYPE + 1];  // 3-43 sent, by type
  uint32_t icps_badcode;                    // 44
  uint32_t icps_tooshort;                   // 45
  uint32_t icps_checksum;                   // 46
  uint32_t icps_badlen;                     // 47
  uint32_t icps_reflect;                    // 48 replies sent
  uint32_t icps_inhist[ICMP_MAXTYPE + 1];   // 49-89 received, by type
  uint32_t icps_bmcastecho;                 // 90 echo to broadcast or multicast refused
  uint32_t icps_bmcasttstamp;               // 91 timestamp to broadcast or multicast refused
  uint32_t icps_nolocalifl;                 // 92 no local unit for a reply
  uint32_t icps_noroute;                    // 93 no route for a reply
  uint32_t icps_badaddr;                    // 94 source 0 or 255.255.255.255
  uint32_t icps_ratelimit;                  // 95 suppressed by the token bucket
};
static_assert(sizeof(struct icmpstat) == 384);
static_assert(offsetof(struct icmpstat, icps_badcode) == 44 * 4);
static_assert(offsetof(struct icmpstat, icps_bmcastecho) == 90 * 4);

// What a transport's control input receives with an error's command and
// the quoted destination.
struct icmp_ctlparam {
  struct ip *icp_ip;    // the quoted IP header, followed by 8 bytes
  struct rtb *icp_rtb;  // the table the error arrived in, none without one
  uint16_t icp_mtu;     // the next-hop MTU field, host order
};

// Control-input commands an error turns into.
#define PRC_QUENCH 4
#define PRC_MSGSIZE 5
#define PRC_UNREACH_NET 8
#define PRC_UNREACH_PORT 11
#define PRC_TIMXCEED_INTRANS 18
#define PRC_PARAMPROB 20
#define PRC_UNREACH_ADMIN_PROHIB 21

__BEGIN_DECLS
extern struct icmpstat icmpstat;
extern int icmpmaskrepl, drop_redirect, log_redirect, icmpbmcastecho;
extern int icmptokenrate, icmpbucketsize;
extern uint32_t icmp_tokens;
extern struct timeval icmp_timestamp;

// An error about packet m: the argument is a redirect's gateway (network
// order), a need-fragmentation error's next-hop MTU or a parameter
// problem's pointer; flags bit 0 sends only for a packet of the host's
// own, bit 1 leaves m to the caller; ext (extlen bytes) follows the quoted
// packet.
int icmp_error(struct mbuf *m, int type, int code, uint32_t arg, int flags, const uint8_t *ext, int extlen);
// A request turned into its reply and sent back; rt is the route a mask
// reply leaves by (none for echo and timestamp).
void icmp_reflect(struct mbuf *m, struct rtentry *rt);
// The shared token bucket: 1 when empty, else 0 after taking a token.
int icmp_overrate(void);
// The reversed source route an error about `ip` carries: its length (0
// for none), the hop the error goes to and the option it came from.
int icmp_error_optlen(const struct ip *ip, struct in_addr *dst, const uint8_t **opt, struct rtb *rtb);
// Writes that route behind the 20-byte header `nip` and sets its length.
void icmp_error_optcopy(const struct ip *oip, struct ip *nip, int len, const uint8_t *opt);
// The next MTU plateau above (dir < 0) or below an MTU.
int ip_next_mtu(int mtu, int dir);
// Milliseconds since midnight UT, in network order.
uint32_t iptime(void);
__END_DECLS

// ---- the protocol error map of control input ----
#define PRC_HOSTDEAD 6
#define PRC_REDIRECT_NET 14
#define PRC_REDIRECT_TOSHOST 17
#define PRC_NCMDS 22

// Command of an ICMP error to errno; 0 ignores the command.
inline constexpr uint8_t inetctlerrmap[PRC_NCMDS] = {0,  0,  0,  0,  0,  40, 64, 65, 65, 65, 61,
                                                     61, 40, 65, 0,  0,  0,  0,  65, 0,  42, 61};
