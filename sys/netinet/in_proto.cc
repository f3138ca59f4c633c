// The internet domain: the IPv4 protocol switch, whose first row starts the
// family (ip_init), and the domain record that registers it.

#include "netinet/in_proto.h"

#include "netinet/ip_var.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// Fills the IPv4 protocol switch: row() turns a type, a protocol number, flags and a set of hooks
// into one table entry, raw_hooks() supplies what the raw protocols share, and spare() makes
// placeholder entries. The domain record spans the table by its first and one-past-last rows, and
// each built row points back to that record. DOMAIN_SET then registers the record, and the
// handlers are reached through the table.
constexpr int16_t kSpare = PROTO_SPACER;
constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR;
constexpr uint16_t kLastHdr = 0x40;  // the protocol header is the last one IPv4 reads
constexpr uint16_t kLastHopFlags = kRawFlags | kLastHdr;
constexpr uint16_t kStreamFlags = PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL;

// The table fills this by position, and init, slowtimo and drain share one type, so swapping two
// of them still compiles but installs the wrong hook.
struct row_hooks {
  void (*input)(struct mbuf *, int);
  void (*ctlinput)(int, struct sockaddr *, void *);
  int (*ctloutput)(struct socket *, struct sockopt *);
  void (*init)(void);
  void (*slowtimo)(void);
  void (*drain)(void);
};

constexpr struct protosw row(int16_t type, int16_t proto, uint16_t flags, row_hooks h, struct pr_usrreqs *ur) {
  return {.pr_type = type,
          .pr_domain = &inetdomain,
          .pr_protocol = proto,
          .pr_flags = flags,
          .pr_input = h.input,
          .pr_output = nullptr,
          .pr_ctlinput = h.ctlinput,
          .pr_ctloutput = h.ctloutput,
          .pr_ousrreq = nullptr,
          .pr_init = h.init,
          .pr_fasttimo = nullptr,
          .pr_slowtimo = h.slowtimo,
          .pr_drain = h.drain,
          .pr_usrreqs = ur};
}

// The empty braces leave all six hooks null, while nousrreqs keeps the user-request pointer
// non-null.
constexpr struct protosw spare() { return row(0, kSpare, 0, {}, &nousrreqs); }

// The parameters put init before ctlinput, the reverse of row_hooks; the return statement restores
// the field order.
constexpr row_hooks raw_hooks(void (*input)(struct mbuf *, int), void (*init)(void) = nullptr,
                              void (*ctlinput)(int, struct sockaddr *, void *) = nullptr) {
  return {input, ctlinput, rip_ctloutput, init, nullptr, nullptr};
}

}  // namespace

// Three rows use rip_input but just the last one names rip_init, so the table hooks that start-up
// routine once. Adding a row means checking INETSW_ROWS, since a bound larger than the list leaves
// zeroed rows without a domain.
struct protosw inetsw[INETSW_ROWS] = {
    row(0, 0, 0, {nullptr, nullptr, nullptr, ip_init, ip_slowtimo, ip_drain}, &nousrreqs),
    row(SOCK_DGRAM, 17, kRawFlags, {udp_input, udp_ctlinput, udp_ctloutput, udp_init, nullptr, nullptr},
        &udp_usrreqs),
    row(SOCK_STREAM, 6, kStreamFlags,
        {tcp_input, tcp_ctlinput, tcp_ctloutput, tcp_init, tcp_slowtimo, tcp_drain}, &tcp_usrreqs),
    row(SOCK_RAW, 255, kRawFlags, raw_hooks(rip_input), &rip_usrreqs),
    row(SOCK_RAW, 1, kLastHopFlags, raw_hooks(icmp_input), &rip_usrreqs),
    row(SOCK_RAW, 2, kLastHopFlags, raw_hooks(igmp_input, igmp_init), &rip_usrreqs),
    row(SOCK_RAW, 46, kLastHopFlags, raw_hooks(rip_input), &rip_usrreqs),
    row(SOCK_RAW, 50, kRawFlags, raw_hooks(esp4_input, nullptr, es_ipsec_ctlinput), &rip_usrreqs),
    row(SOCK_RAW, 51, kRawFlags, raw_hooks(ah4_input, nullptr, es_ipsec_ctlinput), &rip_usrreqs),
    spare(), spare(), spare(), spare(), spare(), spare(), spare(), spare(),
    row(SOCK_RAW, 0, kRawFlags, raw_hooks(rip_input, rip_init), &rip_usrreqs),
};

struct domain inetdomain = {
    .dom_family = AF_INET,
    .dom_name = "internet",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = inetsw,
    .dom_protoswNPROTOSW = inetsw + INETSW_ROWS,
    .dom_next = nullptr,
    .dom_rtattach = in_inithead,
    .dom_rtoffset = 32,
    .dom_maxrtkey = 16,
};

DOMAIN_SET(inet);
