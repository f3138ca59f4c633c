#pragma once
// IPv4 input of a packet whose receiving interface is set, and the
// settings and packet marks of the receive path.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

// Packet tags the receive path reads: deliver locally without a route
// lookup; transit traffic passed up by a forwarding engine.
#define IP_TAG_DELIVER_LOCALLY 33
#define IP_TAG_PFE_TRANSIT 45

// The IP options a received packet carries, ORed into its packet flags
// shifted left by IP_OPTF_SHIFT.
#define IP_OPTF_SHIFT 11
#define IP_OPTF_LSRR 0x01
#define IP_OPTF_SSRR 0x02
#define IP_OPTF_RR 0x04
#define IP_OPTF_TS 0x08
#define IP_OPTF_RA 0x10
#define IP_OPTF_SECURITY 0x20
#define IP_OPTF_SATID 0x40

__BEGIN_DECLS
// net.inet.ip: option and mismatched packets handled per second, whether
// TTL 0 is answered with time exceeded, and by protocol number the
// switches (filled by modules) that send TTL 0 and 1 packets to local
// delivery.
extern int option_rate, mismatch_rate, ip_ttl_zero_reject;
extern uint16_t ip_recv_all[256];

void ip_recv_input(struct mbuf *m);
__END_DECLS
