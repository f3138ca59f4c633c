#pragma once
// Small IPv6 address routines shared by the stack: scopes, the text form
// for logs, common prefix lengths, the v4-mapped forms of socket
// addresses, and the route behind an address across table next hops.

#include "netinet/in.h"
#include "netinet6/in6.h"
#include "sys/cdefs.h"

struct sockaddr;
struct rtb;
struct rtentry;

#define IN6_SRC_MAX_HOPS 16  // table next hops in6_src_rtlookup follows

#define IP6_SPRINTF_BUFS 8
#define IP6_SPRINTF_LEN 48

__BEGIN_DECLS
// fe80:: and the interface identifier of the management Ethernet port
// "fxp0", or all zero.
extern uint8_t special_linklocal[16];
void in6_special_linklocal_init(void *arg);

int in6_addrscope(const uint8_t addr[16]);
// The address as text in the next of eight rotating buffers: every group
// as four hex digits, the first run of two or more zero groups as "::",
// other zero groups as "0".
char *ip6_sprintf(const uint8_t addr[16]);
// Equal leading bits of two addresses, 0 to 128.
int in6_matchlen(const uint8_t a[16], const uint8_t b[16]);
void in6_sin6_2_sin(struct sockaddr_in *sin, const struct sockaddr_in6 *sin6);
void in6_sin_2_v4mapsin6(const struct sockaddr_in *sin, struct sockaddr_in6 *sin6);
// In place: the storage of a socket address of 28 bytes takes its IPv4
// form.
void in6_sin6_2_sin_in_sock(struct sockaddr *nam);
// The IPv4 socket address *nam is freed and replaced by a new v4-mapped
// one.
void in6_sin_2_v4mapsin6_in_sock(struct sockaddr **nam);
// ip6_rtmatch in the table and on through the table next hops it meets (at
// most 16, none naming its own table); with `same_table`, a route whose
// next hop belongs to a family of another table gives way to the route
// found in the first one.
struct rtentry *in6_src_rtlookup(int type, const uint8_t addr[16], uint32_t ifl_index, struct rtb *rtb,
                                 int same_table);
__END_DECLS
