// The send side of UDP over IPv4 and the requests of UDP sockets. A
// sender picks per datagram, through its control data, the route table,
// the interface, the source, a gateway for don't-route sends, the TTL, IP
// options, a label stack to send on directly or a VPLS OAM frame of a
// bridge domain; the source follows the table and the socket's logical
// router. The source-selection and sending steps are shared with raw IP.

#include "sys/libkern.h"

#include "machine/in_cksum.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/nh_indirect.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_rtb.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netinet/udp_var.h"
#include "netinet6/in6_pktopts.h"
#include "netkey/ipsec_output.h"
#include "nettag/tag_raw.h"
#include "netvpls/vpls_bd.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Sends UDP datagrams and serves the socket requests, options and sysctls that go with them. A
// send enters at udp_send and runs through udp_output, which gathers its choices in one
// ip_sendctl, filled first from the PCB and then overridden by control data. The ip_send_ helpers
// read that record to find table, source and next hop, and the finished packet leaves through
// ip_output, tag_raw_output or vpls_oam_xmit. The registry lock comes before the PCB lock wherever
// both are taken. Bind, connect and detach hold both while they change a PCB.
int udpcksum = 1;
int udp_sendspace = 9216;
int udp_recvspace = 42080;

namespace {

constexpr int kProtoUdp = 17;
constexpr int kSinLen = 16;
constexpr int kSinMinLen = 8;  // length, family, port and address
constexpr uint32_t kSoDefaultSource = 0x4000;  // the table's default source address
constexpr uint32_t kPktPriority = 0x200;
constexpr uint8_t kTosPriority = 0xC0;
constexpr int kOutputOptMask = SO_DONTROUTE | SO_BROADCAST;
constexpr int kLocalOut = 2;
constexpr int kLogNotice = 5;
constexpr int kGetcredIndex = 1;

struct inpcb *sotoinpcb(struct socket *so) { return static_cast<struct inpcb *>(so->so_pcb); }
uint32_t v4(const in_pcb_addr &a) { return a.ipa_v4.s_addr; }
// Tests the options copied into the send record, not the live socket.
bool dontroute(const struct ip_sendctl *c) { return (c->so_options & SO_DONTROUTE) != 0; }

// The table's default source address.
int default_source(const struct rtb *rtb, struct in_addr *src) {
  // Fails instead of falling back to another address, so a socket that asked for the table's
  // default source never sends from a different one.
  if (rtb == nullptr || rtb->rtb_addr == nullptr) return EOPNOTSUPP;
  *src = reinterpret_cast<const struct sockaddr_in *>(rtb->rtb_addr)->sin_addr;
  return 0;
}

// A null route gives a null next hop, so callers that need to report a missing route test the
// route itself.
rnh_t *final_next_hop(rtentry_t *rt, struct rtb *rtb) {
  return rt != nullptr ? rt_get_final_nexthop(rt, 0, nullptr, rtb) : nullptr;
}

// Step 3: the route table of the send.
int send_table(const struct inpcb *inp, const struct ip_sendctl *c, struct rtb **rtb, struct bridge_domain **bd) {
  *bd = nullptr;
  // ip_sendctl_init sets -1, so a negative index means that the control data named no table and
  // the PCB and interface decide.
  if (c->rtb_index < 0) {
    *rtb = in_rtb_lookup(AF_INET_CODE, inp, c->ifl, IN_RTB_NO_ID, 0);
    return 0;
  }
  // For an OAM send the same index names a bridge domain, and the route table is the one of that
  // domain. The table may come back null; the route helpers turn that into EHOSTUNREACH.
  if (c->vpls_oam) return ip_send_bridge(c, bd, rtb);
  *rtb = rt_table_get(AF_INET_CODE, static_cast<uint16_t>(c->rtb_index));
  return 0;
}

}  // namespace

// Copies the options behind the fixed header, into room the caller must already have reserved.
// True means that ip_dst now holds the hop taken from the options, so a route looked up for the
// earlier destination no longer fits.
bool ip_send_copy_options(struct ip *ip, const struct ip_optrec *opts) {
  if (opts == nullptr || opts->ior_len == 0) return false;
  auto *dst = reinterpret_cast<uint8_t *>(ip) + IP_HDR_MIN;
  memcpy(dst, opts + 1, opts->ior_len);
  // An offset of 0 means there is no hop to swap. The second test keeps the 4-byte address inside
  // the options: with 8 bytes of options, the last offset accepted is 4.
  if (opts->ior_first == 0 || opts->ior_first + INADDR_LEN > opts->ior_len) return false;
  // The hop and the destination change places. memcpy is used because the slot need not be
  // aligned.
  uint32_t hop;
  memcpy(&hop, dst + opts->ior_first, INADDR_LEN);
  memcpy(dst + opts->ior_first, &ip->ip_dst.s_addr, INADDR_LEN);
  ip->ip_dst.s_addr = hop;
  return true;
}

namespace {

// Step 11: the checksum over the pseudo-header, the header and the data.
void udp_checksum(struct mbuf *m, int off, struct ip *ip, struct udphdr *uh, uint16_t ulen) {
  // The field lies inside the summed range and must be zero while summing. With udpcksum off it
  // stays zero, which tells the receiver that there is no checksum.
  uh->uh_sum = 0;
  if (!udpcksum) return;
  uint32_t pseudo = (ip->ip_src.s_addr >> 16) + (ip->ip_src.s_addr & 0xffff) + (ip->ip_dst.s_addr >> 16) +
                    (ip->ip_dst.s_addr & 0xffff) + htons(kProtoUdp) + htons(ulen);
  uint16_t sum = in_checksum(m, ulen, off, pseudo);
  // A computed 0 would read as no checksum, so it goes out as 0xffff, which is equal to it in
  // ones' complement arithmetic.
  uh->uh_sum = sum == 0 ? 0xffff : sum;
}

// Holds the registry lock when a send may bind or pick a source that
// depends on the registry.
struct registry_hold {
  struct mtx *m = nullptr;
  void take(struct mtx *mtx) {
    m = mtx;
    mtx_lock(m);
  }
  void release() {
    if (m != nullptr) mtx_unlock(m);
    // Clearing the pointer makes a second release do nothing. udp_output can thus release early
    // while the destructor still covers its error returns.
    m = nullptr;
  }
  ~registry_hold() { release(); }
};

// Frees whatever of the two chains is still owned and passes the error through, so that each exit
// fits on one line. Pass null for a chain that has already been consumed.
int refuse(struct mbuf *m, struct mbuf *control, int error) {
  if (m != nullptr) m_freem(m);
  if (control != nullptr) m_freem(control);
  return error;
}

}  // namespace

// ---- the steps shared with raw IP ----

bool ip_send_is_bcast(struct in_addr a) {
  // Matches the all-ones address and the groups, whose first byte is 224 to 239. A directed
  // broadcast of a subnet is not recognised, as that would take the interface's mask.
  return a.s_addr == INADDR_BROADCAST || (ntohl(a.s_addr) & 0xf0000000u) == 0xe0000000u;
}

// Sets the defaults from the PCB. It must run before ip_sendctl_parse, which overwrites only what
// the control data names.
void ip_sendctl_init(struct ip_sendctl *c, const struct inpcb *inp) {
  *c = {};
  c->rtb_index = -1;
  c->ifl = inp->bound_ifl;
  c->opts = inp->ip_options != nullptr ? mtod(inp->ip_options, const struct ip_optrec *) : nullptr;
  c->so_options = inp->socket != nullptr ? inp->socket->so_options : 0;
}

int ip_sendctl_parse(struct ip_sendctl *c, struct mbuf *control, struct inpcb *inp) {
  return ip_parsecontrol(control, &c->rtb_index, &c->ifl, &c->out_ifl, 0, &c->src_given, &c->src, &c->gw_given,
                         &c->gw, &c->opts, &c->labels, inp, &c->ttl, &c->vpls_oam, &c->oam);
}

int ip_send_bridge(const struct ip_sendctl *c, struct bridge_domain **bd, struct rtb **rtb) {
  *bd = bd_lookup_index(static_cast<uint16_t>(c->rtb_index));
  if (*bd == nullptr) return ENETDOWN;
  *rtb = rt_table_get(AF_INET_CODE, (*bd)->bd_rtb_id);
  return 0;
}

// 14 bytes of Ethernet header and 4 per VLAN tag: a domain with two tags gives 22. Without a
// bridge domain there is no link header.
int ip_send_linkhdr_len(const struct bridge_domain *bd) {
  if (bd == nullptr) return 0;
  int tags = 0;
  (void)bd_get_bridge_vtag(bd, &tags);
  return 14 + 4 * tags;
}

// Writes the frame header at the front of m, so the room for it must have been prepended before.
// On failure m remains the caller's to free.
int ip_send_vpls_header(const struct ip_sendctl *c, struct mbuf *m, const struct bridge_domain *bd, ifl_t **egress) {
  *egress = ifl_lookup_index(c->oam.voam_egress_ifl);
  if (*egress == nullptr) {
    kern_log(kLogNotice, "Egress ifl NOT found for index %d \n", static_cast<int>(c->oam.voam_egress_ifl));
    return ENETDOWN;
  }
  uint16_t kind = (*egress)->ifl_dev != nullptr ? (*egress)->ifl_dev->ifd_kind : 0;
  if (kind != VPLS_OAM_DEV_KIND_A && kind != VPLS_OAM_DEV_KIND_B) {
    kern_log(kLogNotice, "Cannot send vpls oam packet on local ifl %d \n", static_cast<int>(c->oam.voam_egress_ifl));
    return EOPNOTSUPP;
  }
  vpls_oam_build_header(m, bd, *egress, &c->oam);
  return 0;
}

int ip_send_bcast_source(const struct inpcb *inp, struct ip_sendctl *c, struct rtb *rtb, struct in_addr *src) {
  // The socket's multicast source applies only while the interface is still the bound one; an
  // interface chosen by control data gets its own address instead.
  if (inp->mcast_if_addr.s_addr != 0 && c->ifl == inp->bound_ifl) {
    *src = inp->mcast_if_addr;
    return 0;
  }
  if (c->ifl == 0) {
    // Without an interface, the one of the logical router's default table is used; an unspecified
    // router counts as 0. The choice is stored in c, so ip_send_mark later stamps the packet with
    // the same interface.
    uint8_t lr = in_pcb_lrid(inp);
    struct rtb *def = lr_get_default_rtb(lr == LOGICAL_ROUTER_ID_UNSPEC ? 0 : lr, AF_INET_CODE);
    iff_t *iff = def != nullptr ? def->rtb_primary_iff : nullptr;
    if (iff == nullptr || iff->iff_ifl == nullptr) return EHOSTUNREACH;
    c->ifl = iff->iff_ifl->ifl_index;
  }
  (void)in_primary(src, rtb, nullptr, c->ifl, 0, 1);
  return 0;
}

int ip_send_gateway(const struct ip_sendctl *c, struct rtb *rtb, rtentry_t **rt, rnh_t **nh) {
  *rt = rtb != nullptr ? in_src_rtlookup(IP_RTM_IFROUTE_NH, c->gw, c->ifl, rtb, 0) : nullptr;
  // Only a route for the gateway itself will do. A missing table and a missing route give the same
  // error.
  if (*rt == nullptr) return EHOSTUNREACH;
  *nh = final_next_hop(*rt, rtb);
  return 0;
}

// Source selection for sends that bypass routing and name an interface or a gateway. Without a
// gateway, *rt and *nh stay as the caller set them, so they must be initialised.
int ip_send_dontroute_source(const struct ip_sendctl *c, struct rtb *rtb, bool default_opt, rtentry_t **rt,
                             rnh_t **nh, struct in_addr *src) {
  if (c->gw_given) {
    if (int error = ip_send_gateway(c, rtb, rt, nh)) return error;
  }
  if (default_opt && (c->so_options & kSoDefaultSource)) return default_source(rtb, src);
  (void)in_primary(src, rtb, *nh, c->ifl, 0, 1);
  return 0;
}

// Looks up the route first, since the source depends on the next hop. *group is only ever set,
// never cleared, so the caller must initialise it. udp_output passes its broadcast flag here, and
// a multicast next hop then selects the multicast TTL.
int ip_send_route_source(const struct ip_sendctl *c, struct rtb *rtb, struct in_addr dst,
                         rtentry_t **rt, rnh_t **nh, struct in_addr *src, bool *group) {
  int type = dontroute(c) ? IP_RTM_IFROUTE_NH : IP_RTM_USABLE;
  *rt = rtb != nullptr ? in_src_rtlookup(type, dst, c->ifl, rtb, 1) : nullptr;
  if (*rt == nullptr) return EHOSTUNREACH;
  *nh = final_next_hop(*rt, rtb);
  if (*nh != nullptr && (((*nh)->rnh_type >= RNH_MULTIRT && (*nh)->rnh_type <= RNH_MDISCARD) ||
                         rnh_is_indr_multirt(*nh)))
    *group = true;
  if (c->so_options & kSoDefaultSource) return default_source(rtb, src);
  (void)in_primary(src, rtb, *nh, c->ifl, 0, dontroute(c) ? 1 : 0);
  return 0;
}

int ip_send_mark(struct mbuf *m, struct inpcb *inp, const struct ip_sendctl *c, uint8_t tos) {
  // 0xC0 is IP precedence 6, so the top two precedence levels get the priority mark.
  if (tos >= kTosPriority) m->m_flags |= kPktPriority;
  m->m_pkthdr.rcvif = c->ifl;
  // On a send this header field carries the chosen outgoing interface, while the receive path
  // reads a next-hop index from it.
  m->m_pkthdr.nh_idx = c->out_ifl;
  return ipsec_set_so_in_mbuf(m, inp->socket) != 0 ? ENOMEM : 0;
}

// Consumes m in every case. The caller passes the next hop it already has, or null to have one
// found here.
int ip_send_labels(const struct ip_sendctl *c, struct rtb *rtb, rnh_t *nh, struct in_addr dst, struct mbuf *m,
                   struct ip *ip) {
  // Happens when source selection was skipped, for example because the socket is bound to an
  // address: no next hop was looked up, so the gateway or the interface has to supply it now.
  if (nh == nullptr && dontroute(c) && (c->ifl != 0 || c->gw_given)) {
    rtentry_t *rt = nullptr;
    if (c->gw_given) {
      if (ip_send_gateway(c, rtb, &rt, &nh) != 0) nh = nullptr;
    } else {
      nh = ip_ifl_nexthop(c->ifl);
    }
  } else if (nh == nullptr) {
    int type = dontroute(c) ? IP_RTM_IFROUTE_NH : IP_RTM_USABLE;
    rtentry_t *rt = rtb != nullptr ? ip_rtmatch(type, dst, c->ifl, rtb) : nullptr;
    nh = final_next_hop(rt, rtb);
  }
  if (nh == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  (void)ip_check(0, ip);
  // This path does not go through ip_output, so ip_check has to run on the finished header before
  // the packet is handed over.
  return tag_raw_output(nh, c->labels, m, kLocalOut);
}

// ---- output ----

int udp_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *td) {
  struct socket *so = inp->socket;
  int len = m->m_pkthdr.len;
  struct ip_sendctl c;
  ip_sendctl_init(&c, inp);

  // Step 1: the destination.
  struct sockaddr_in dsin{};
  bool bcast;
  if (addr == nullptr) {
    // A connected socket must not name a destination and an unconnected one must, so exactly one
    // of the two addresses is in use from here on.
    if (v4(inp->foreign_addr) == 0) return refuse(m, control, ENOTCONN);
    bcast = ip_send_is_bcast(inp->foreign_addr.ipa_v4);
  } else {
    if (v4(inp->foreign_addr) != 0) return refuse(m, control, EISCONN);
    if (addr->sa_len < kSinMinLen) return refuse(m, control, EINVAL);
    // Copied into a local so that the jail rewrite below does not alter the caller's address. The
    // 8 bytes checked for are all that is read.
    memcpy(&dsin, addr, kSinMinLen);
    // A send without a thread is judged by the credentials the socket was created with.
    struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
    if (cred != nullptr && jailed(cred)) prison_remote_ip(cred, 0, &dsin.sin_addr.s_addr);
    if (dsin.sin_family != AF_INET) return refuse(m, control, EAFNOSUPPORT);
    if (dsin.sin_port == 0 || dsin.sin_addr.s_addr == 0) return refuse(m, control, EADDRNOTAVAIL);
    bcast = ip_send_is_bcast(dsin.sin_addr);
  }

  // Step 2: the control data and its tag records.
  if (control != nullptr) {
    if (int error = ip_sendctl_parse(&c, control, inp)) return refuse(m, control, error);
    if (int error = parse_cmsg_to_mtag(control, m, c.labels, c.so_options)) return refuse(m, control, error);
  }

  // Steps 3-5: table, options, lengths and room for the headers.
  struct rtb *rtb = nullptr;
  struct bridge_domain *bd = nullptr;
  if (int error = send_table(inp, &c, &rtb, &bd)) return refuse(m, control, error);
  int optlen = c.opts != nullptr ? c.opts->ior_len : 0;
  int linkhdr = c.vpls_oam ? ip_send_linkhdr_len(bd) : 0;
  int hlen = IP_HDR_MIN + optlen;
  int ulen = len + static_cast<int>(sizeof(struct udphdr));
  // Checked before any room is made, and it keeps the 16-bit length fields from wrapping. Without
  // options or link header the largest payload is 65535 - 28 = 65507 bytes.
  if (ulen + hlen + linkhdr > IP_MAXPACKET) return refuse(m, control, EMSGSIZE);
  // One call makes room for all headers. A plain 100-byte payload gets 28 bytes in front, giving a
  // UDP length of 108 and an IP length of 128. The call may return a different head mbuf, so
  // header pointers are taken only afterwards.
  m = m_prepend_room(m, linkhdr + static_cast<int>(sizeof(struct udphdr)) + hlen, M_NOWAIT);
  // The chain is gone on failure, so only the control data is left to free.
  if (m == nullptr) return refuse(nullptr, control, ENOBUFS);

  // Step 6: the frame of a VPLS OAM send.
  ifl_t *egress = nullptr;
  if (c.vpls_oam) {
    if (int error = ip_send_vpls_header(&c, m, bd, &egress)) return refuse(m, control, error);
  }

  // Step 7: the headers.
  auto *ip = reinterpret_cast<struct ip *>(mtod(m, uint8_t *) + linkhdr);
  auto *uh = reinterpret_cast<struct udphdr *>(reinterpret_cast<uint8_t *>(ip) + hlen);
  memset(ip, 0, IP_HDR_MIN);
  // The low half counts 32-bit words: 8 bytes of options make hlen 28 and the byte 0x47. The
  // options length must therefore be a multiple of 4.
  ip->ip_vhl = static_cast<uint8_t>(IPVERSION << 4 | hlen >> 2);
  ip->ip_tos = inp->tos;
  ip->ip_len = htons(static_cast<uint16_t>(hlen + ulen));
  ip->ip_off = htons((inp->flags & PCBF_DONT_FRAG) ? IP_DF : 0);
  ip->ip_p = kProtoUdp;
  uh->uh_ulen = htons(static_cast<uint16_t>(ulen));

  // Steps 8 and 9: locks, ports and addresses.
  registry_hold registry;
  // Must precede the PCB lock to keep the lock order. A connected send that names no source does
  // without the registry, as its ports and addresses are already fixed.
  if (addr != nullptr || (c.src_given && c.src.s_addr != 0)) registry.take(&udbinfo.mtx);
  mtx_guard pcb(&inp->mtx);
  rtentry_t *rt = nullptr;
  rnh_t *nh = nullptr;
  struct in_addr src{}, dst;
  if (addr == nullptr) {
    uh->uh_sport = inp->local_port;
    uh->uh_dport = inp->foreign_port;
    src = inp->local_addr.ipa_v4;
    dst = inp->foreign_addr.ipa_v4;
  } else {
    // The first send of an unbound socket binds it to a port, which it keeps, so replies and later
    // sends use the same one.
    if (inp->local_port == 0) {
      struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
      if (int error = in_pcbbind(inp, nullptr, cred)) return refuse(m, control, error);
    }
    uh->uh_sport = inp->local_port;
    uh->uh_dport = dsin.sin_port;
    dst = dsin.sin_addr;
    int error = 0;
    // The bound address wins, then the one from the control data; only without either is a source
    // selected. In the first two cases rt and nh remain null.
    if (v4(inp->local_addr) != 0) {
      src = inp->local_addr.ipa_v4;
    } else if (c.src_given) {
      src = c.src;
    } else {
      if (bcast)
        error = ip_send_bcast_source(inp, &c, rtb, &src);
      else if (dontroute(&c) && (c.ifl != 0 || c.gw_given))
        error = ip_send_dontroute_source(&c, rtb, true, &rt, &nh, &src);
      else
        error = ip_send_route_source(&c, rtb, dst, &rt, &nh, &src, &bcast);
      if (error == 0 && src.s_addr == 0) error = EADDRNOTAVAIL;
    }
    if (error != 0) return refuse(m, control, error);
  }
  ip->ip_src = src;
  ip->ip_dst = dst;

  // Steps 10-12: TTL, checksum and options.
  ip->ip_ttl = c.ttl != 0 ? c.ttl : (bcast ? inp->mcast_ttl : inp->ttl);
  // Must run before the options are copied: the pseudo-header needs the final destination, and the
  // copy may replace ip_dst with the first hop.
  udp_checksum(m, linkhdr + hlen, ip, uh, static_cast<uint16_t>(ulen));
  bool source_routed = ip_send_copy_options(ip, c.opts);

  // Steps 13-15.
  udpstat.udps_opackets++;
  if (int error = ip_send_mark(m, inp, &c, inp->tos)) return refuse(m, control, error);
  // Source selection did not resolve the gateway if the address was already known, so it is looked
  // up here; otherwise the gateway given would have no effect.
  if (dontroute(&c) && c.gw_given && rt == nullptr) {
    if (int error = ip_send_gateway(&c, rtb, &rt, &nh)) return refuse(m, control, error);
  }
  // Ports and addresses are settled, so the registry need not be held while sending. The PCB lock
  // stays held until the return.
  registry.release();

  // Step 16: sending.
  int error;
  if (c.labels != nullptr) {
    error = ip_send_labels(&c, rtb, rt != nullptr ? nh : nullptr, ip->ip_dst, m, ip);
  } else if (c.vpls_oam) {
    (void)ip_check(0, ip);
    error = vpls_oam_xmit(static_cast<uint16_t>(c.rtb_index), egress, m);
  } else {
    // A source-routed packet goes out without the route found earlier, so that ip_output looks one
    // up for the new ip_dst. Only the don't-route and broadcast options are passed on.
    error = ip_output(m, rtb, source_routed ? nullptr : rt, static_cast<int>(c.so_options & kOutputOptMask), inp);
  }
  // m was consumed by whichever output was called, even on error; only the control data is left.
  return refuse(nullptr, control, error);
}

// ---- requests ----

namespace {

int udp_attach(struct socket *so, int, struct thread *) {
  mtx_guard registry(&udbinfo.mtx);
  if (sotoinpcb(so) != nullptr) return EINVAL;
  // Reserved before the PCB exists, so a failure here leaves nothing to undo. The sizes are read
  // at each attach, so changing the sysctls affects only sockets created later.
  if (int error = soreserve(so, static_cast<u_long>(udp_sendspace), static_cast<u_long>(udp_recvspace)))
    return error;
  if (int error = in_pcballoc(so, &udbinfo, "udpinp")) return error;
  struct inpcb *inp = sotoinpcb(so);
  mtx_guard pcb(&inp->mtx);
  inp->version |= PCBV_IPV4;
  // A snapshot of the default: changing it later does not alter existing sockets.
  inp->ttl = static_cast<uint8_t>(ip_defttl);
  return 0;
}

int udp_bind(struct socket *so, struct sockaddr *nam, struct thread *td) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_guard pcb(&inp->mtx);
  return in_pcbbind(inp, nam, td != nullptr ? td->td_ucred : so->so_cred);
}

int udp_connect(struct socket *so, struct sockaddr *nam, struct thread *td) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_guard pcb(&inp->mtx);
  // A new peer requires a disconnect first; the old one is not silently replaced.
  if (v4(inp->foreign_addr) != 0) return EISCONN;
  struct ucred *cred = td != nullptr ? td->td_ucred : so->so_cred;
  // The address is rewritten in place, so the connect below sees the jail's view. The length check
  // keeps the access inside what the caller supplied.
  if (cred != nullptr && jailed(cred) && nam != nullptr && nam->sa_len >= kSinMinLen)
    prison_remote_ip(cred, 0, &reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr.s_addr);
  int error = in_pcbconnect(inp, nam, cred);
  if (error == 0) soisconnected(so);
  return error;
}

int udp_disconnect(struct socket *so) {
  {
    mtx_guard registry(&udbinfo.mtx);
    struct inpcb *inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    // Locked by hand and not with a guard, because the PCB and its mutex may be gone after
    // in_pcbdisconnect. Comparing so_pcb with the saved pointer decides whether either may still
    // be touched.
    mtx_lock(&inp->mtx);
    if (v4(inp->foreign_addr) == 0) {
      mtx_unlock(&inp->mtx);
      return ENOTCONN;
    }
    in_pcbdisconnect(inp);
    // A socket without descriptor loses its PCB on the way.
    if (so->so_pcb == inp) {
      inp->local_addr.ipa_v4.s_addr = 0;
      mtx_unlock(&inp->mtx);
    }
  }
  // The socket lock is taken only after the registry and PCB locks are dropped.
  SOCK_LOCK(so);
  so->so_state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  SOCK_UNLOCK(so);
  return 0;
}

int udp_detach(struct socket *so) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_lock(&inp->mtx);
  // No unlock follows: in_pcbdetach is entered with the PCB locked and disposes of it, so inp must
  // not be used afterwards.
  in_pcbdetach(inp);
  return 0;
}

int udp_abort(struct socket *so) {
  mtx_guard registry(&udbinfo.mtx);
  struct inpcb *inp = sotoinpcb(so);
  if (inp == nullptr) return EINVAL;
  mtx_lock(&inp->mtx);
  // The socket is marked disconnected first, while its PCB is still attached.
  soisdisconnected(so);
  in_pcbdetach(inp);
  return 0;
}

int udp_shutdown(struct socket *so) {
  struct inpcb *inp;
  {
    mtx_guard registry(&udbinfo.mtx);
    inp = sotoinpcb(so);
    if (inp == nullptr) return EINVAL;
    mtx_lock(&inp->mtx);
  }
  // The registry lock is already released here; the PCB lock alone is kept across the call.
  socantsendmore(so);
  mtx_unlock(&inp->mtx);
  return 0;
}

int udp_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *td) {
  struct inpcb *inp = sotoinpcb(so);
  // udp_send owns both chains, so even this early exit has to free them.
  if (inp == nullptr) return refuse(m, control, EINVAL);
  return udp_output(inp, m, addr, control, td);
}

int udp_sockaddr(struct socket *so, struct sockaddr **nam) { return in_setsockaddr(so, nam, &udbinfo); }
int udp_peeraddr(struct socket *so, struct sockaddr **nam) { return in_setpeeraddr(so, nam, &udbinfo); }

}  // namespace

// The entries must stay in the order in which the struct declares its members, as C++ requires for
// designated initialisers. A null entry means that UDP supplies no handler for that request.
struct pr_usrreqs udp_usrreqs = {
    .pru_abort = udp_abort,
    .pru_accept = nullptr,
    .pru_attach = udp_attach,
    .pru_bind = udp_bind,
    .pru_connect = udp_connect,
    .pru_connect2 = nullptr,
    .pru_control = in_control,
    .pru_detach = udp_detach,
    .pru_disconnect = udp_disconnect,
    .pru_listen = nullptr,
    .pru_peeraddr = udp_peeraddr,
    .pru_rcvd = nullptr,
    .pru_rcvoob = nullptr,
    .pru_send = udp_send,
    .pru_sense = nullptr,
    .pru_shutdown = udp_shutdown,
    .pru_sockaddr = udp_sockaddr,
    .pru_sosend = nullptr,
    .pru_soreceive = nullptr,
    .pru_sopoll = nullptr,
    .pru_sosetlabel = in_pcbsosetlabel,
};

// ---- the socket option ----

int udp_ctloutput(struct socket *so, struct sockopt *sopt) {
  struct inpcb *inp;
  {
    mtx_guard registry(&udbinfo.mtx);
    inp = sotoinpcb(so);
    if (inp == nullptr) return ECONNRESET;
    mtx_lock(&inp->mtx);
  }
  if (sopt->sopt_level != IPPROTO_UDP_LEVEL) {
    mtx_unlock(&inp->mtx);
    // IPv6 sockets can use this handler too, so the socket's domain decides who gets options of
    // other levels. The PCB is unlocked first, as those handlers are given only the socket.
    if (so->so_proto->pr_domain->dom_family == AF_INET6) return ip6_ctloutput(so, sopt);
    return ip_ctloutput(so, sopt);
  }
  int error = 0;
  if (sopt->sopt_name != UDP_HEADERS_OPT) {
    error = ENOPROTOOPT;
  } else if (sopt->sopt_dir == SOPT_GET) {
    // Reports the flag bit as it is stored: any nonzero value means on, not necessarily 1.
    int32_t v = static_cast<int32_t>(inp->flags & PCBF_UDP_HEADERS);
    mtx_unlock(&inp->mtx);
    return sooptcopyout(sopt, &v, sizeof v);
  } else {
    int32_t v = 0;
    // Copying from user memory can fault and sleep, which is not allowed under a mutex. The lock
    // is dropped for the copy and taken again to change the flag.
    mtx_unlock(&inp->mtx);
    if ((error = sooptcopyin(sopt, &v, sizeof v, sizeof v)) != 0) return error;
    mtx_guard pcb(&inp->mtx);
    if (v != 0)
      inp->flags |= PCBF_UDP_HEADERS;
    else
      inp->flags &= ~PCBF_UDP_HEADERS;
    return 0;
  }
  mtx_unlock(&inp->mtx);
  return error;
}

// ---- sysctl handlers ----

namespace {

int udp_pcblist(SYSCTL_HANDLER_ARGS) {
  // A null oldptr is a request for the size only, so there is no buffer to wire.
  if (req->oldptr != nullptr) {
    // One record per PCB, with a generation record before and after the list: 3 PCBs need 3 *
    // XINPCB_LEN + 2 * PCBLIST_GEN_LEN bytes. Wiring the buffer keeps later copies into it from
    // faulting.
    size_t want = static_cast<size_t>(udbinfo.count) * XINPCB_LEN + 2 * PCBLIST_GEN_LEN;
    if (int error = sysctl_wire_old_buffer(req, want)) return error;
  }
  return in_pcblist_export(&udbinfo, req);
}

int udp_getcred(SYSCTL_HANDLER_ARGS) {
  struct ucred *cred = req->td != nullptr ? req->td->td_ucred : nullptr;
  if (cred == nullptr) return EPERM;
  if (int error = suser_cred(cred, 0)) return error;
  struct sockaddr_in addrs[2];
  if (int error = SYSCTL_IN(req, addrs, sizeof addrs)) return error;
  struct xucred xuc;
  {
    mtx_guard registry(&udbinfo.mtx);
    // The caller passes two addresses: the first is the local end, the second the remote end.
    struct inpcb *inp = in_pcblookup_hash(&udbinfo, addrs[1].sin_addr, addrs[1].sin_port, addrs[0].sin_addr,
                                          addrs[0].sin_port, kGetcredIndex, 0);
    if (inp == nullptr || inp->socket == nullptr) return ENOENT;
    // Being privileged is not enough; the caller must also be allowed to see this socket.
    if (int error = cr_canseesocket(cred, inp->socket)) return error;
    // Copied to the stack under the registry lock, so that the copy to user memory can run after
    // the lock is released.
    cru2x(inp->socket->so_cred, &xuc);
  }
  return SYSCTL_OUT(req, &xuc, sizeof xuc);
}

}  // namespace

SYSCTL_DECL(_net_inet_udp);
SYSCTL_INT(_net_inet_udp, OID_AUTO, checksum, CTLFLAG_RW, &udpcksum, 0, "");
// Bound to the send buffer size that udp_attach reserves, so it limits a socket through its
// buffer. udp_output itself checks only against IP_MAXPACKET.
SYSCTL_INT(_net_inet_udp, OID_AUTO, maxdgram, CTLFLAG_RW, &udp_sendspace, 0, "Maximum outgoing UDP datagram size");
SYSCTL_INT(_net_inet_udp, OID_AUTO, recvspace, CTLFLAG_RW, &udp_recvspace, 0,
           "Maximum space for incoming UDP datagrams");
SYSCTL_PROC(_net_inet_udp, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, udp_pcblist, "S,xinpcb",
            "List of active UDP sockets");
SYSCTL_PROC(_net_inet_udp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, udp_getcred, "S,xucred",
            "Get the xucred of a UDP connection");
