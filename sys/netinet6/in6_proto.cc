// The internet6 domain: the IPv6 protocol switch, whose first row starts
// the family (ip6_init) and ages and drains fragment reassembly, and the
// domain record that registers it.

#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/ip6_var.h"
#include "netinet6/raw_ip6.h"
#include "netinet6/udp6_var.h"
#include "netinet/in_proto.h"
#include "netinet/udp_var.h"
#include "netkey/ipsec_xform.h"
#include "sys/domain.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace {

// IPv6 rows are entered through ip6_row_input by the extension-header
// chain; the socket-layer input entry of a row frees what reaches it.
void row_pr_input(struct mbuf *m, int) { m_freem(m); }

constexpr uint16_t kRawFlags = PR_ATOMIC | PR_ADDR;

constexpr struct protosw row(int16_t type, int16_t proto, void (*init)(void) = nullptr) {
  return {.pr_type = type,
          .pr_domain = &inet6domain,
          .pr_protocol = proto,
          .pr_flags = type == SOCK_STREAM ? uint16_t{0} : kRawFlags,
          .pr_input = init == ip6_init ? nullptr : row_pr_input,
          .pr_output = nullptr,
          .pr_ctlinput = nullptr,
          .pr_ctloutput = nullptr,
          .pr_ousrreq = nullptr,
          .pr_init = init,
          .pr_fasttimo = nullptr,
          .pr_slowtimo = init == ip6_init ? frag6_slowtimo : nullptr,
          .pr_drain = init == ip6_init ? frag6_drain : nullptr,
          .pr_usrreqs = &nousrreqs};
}

constexpr struct protosw udp_row() {
  struct protosw p = row(SOCK_DGRAM, 17);
  p.pr_ctlinput = udp6_ctlinput;
  p.pr_ctloutput = udp_ctloutput;
  p.pr_usrreqs = &udp6_usrreqs;
  return p;
}

constexpr struct protosw tcp_row() {
  struct protosw p = row(SOCK_STREAM, 6);
  p.pr_flags = PR_CONNREQUIRED | PR_IMPLOPCL | PR_WANTRCVD;
  p.pr_ctlinput = tcp6_ctlinput;
  p.pr_ctloutput = tcp_ctloutput;
  p.pr_drain = tcp_drain;
  p.pr_usrreqs = &tcp6_usrreqs;
  return p;
}

// Raw IPv6 sockets: the raw and ICMPv6 rows, RSVP, AH, ESP and the row of
// every protocol without one of its own, which a raw socket of such a
// protocol is made on. Output goes through the user requests' send
// (rip6_output takes the destination and control data).
constexpr struct protosw raw_row(int16_t proto, void (*init)(void) = nullptr) {
  struct protosw p = row(SOCK_RAW, proto, init);
  p.pr_ctloutput = rip6_ctloutput;
  p.pr_usrreqs = &rip6_usrreqs;
  return p;
}

}  // namespace

struct protosw inet6sw[INET6SW_ROWS] = {
    row(0, 41, ip6_init),  udp_row(), tcp_row(), raw_row(255),
    raw_row(58, icmp6_init), raw_row(46),        row(SOCK_RAW, 60),   row(SOCK_RAW, 43),
    row(SOCK_RAW, 44),     raw_row(51),         raw_row(50),         raw_row(0),
};

// The input routines of the rows by the contract of the extension-header
// chain; row 0 (IPv6 in IPv6) has none.
ip6_input_fn *const ip6_row_input[INET6SW_ROWS] = {
    nullptr,         udp6_input,      tcp6_input,      rip6_input,      icmp6_input,     rip6_input,
    dest6_input,     route6_input,    frag6_input,     ah6_input,       esp6_input,      rip6_input,
};

struct domain inet6domain = {
    .dom_family = AF_INET6_CODE,
    .dom_name = "internet6",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = inet6sw,
    .dom_protoswNPROTOSW = inet6sw + INET6SW_ROWS,
    .dom_next = nullptr,
    .dom_rtattach = in6_inithead,
    .dom_rtoffset = 64,
    .dom_maxrtkey = 28,
};

DOMAIN_SET(inet6);
