#pragma once
// Sockets, credentials and IPv6 control blocks that a case of the IPv6
// socket tests makes in the UDP registry and detaches at its end.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "kernel_names.h"
#include "netinet/in_pcb.h"
#include "netinet6/in6_pcb.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/domain.h"
#include "sys/malloc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"

namespace in6t {

inline domain domain_of(int family) {
  domain d{};
  d.dom_family = family;
  return d;
}
inline domain inet_dom = domain_of(AF_INET), inet6_dom = domain_of(AF_INET6);
inline protosw proto_of(int proto, domain *d) {
  protosw p{};
  p.pr_protocol = static_cast<int16_t>(proto);
  p.pr_domain = d;
  return p;
}
inline protosw udp_sw = proto_of(17, &inet_dom), udp6_sw = proto_of(17, &inet6_dom),
               raw6_sw = proto_of(255, &inet6_dom), icmp6_sw = proto_of(58, &inet6_dom);

struct pcb_world {
  std::deque<socket> sockets;
  std::deque<ucred> creds;
  std::vector<inpcb *> pcbs;

  ucred *cred(uid_t uid) {
    ucred &c = creds.emplace_back();
    c.cr_uid = uid;
    return &c;
  }
  // An IPv6 block (dual-stack unless v6only) or, for an IPv4 protocol, an
  // IPv4 one.
  inpcb *make(protosw *sw, uid_t uid, uint32_t options = 0, bool v6only = false, uint16_t table = 0) {
    socket &so = sockets.emplace_back();
    so.so_type = SOCK_DGRAM;
    so.so_options = options;
    so.so_cred = cred(uid);
    so.so_lrid = SO_LRID_NONE;
    so.so_proto = sw;
    so.so_count = 1;
    mtx_init(SOCK_MTX(&so), "so_rcv", nullptr, MTX_DEF);
    if (in_pcballoc(&so, &udbinfo, "udp6inp") != 0) return nullptr;
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    if (sw->pr_domain->dom_family == AF_INET6) {
      inp->version = PCBV_IPV6_PROTO | PCBV_IPV6 | (v6only ? 0 : PCBV_IPV4);
      if (v6only) inp->flags |= PCBF_V6_ONLY;
      in6p(inp)->hlim = -1;
      in6p(inp)->cksum = -1;
    } else {
      inp->version |= PCBV_IPV4;
    }
    inp->table_index = table;
    pcbs.push_back(inp);
    return inp;
  }
  ~pcb_world() {
    for (inpcb *inp : pcbs)
      if (inp->version & PCBV_IPV6)
        in6_pcbdetach(inp);
      else
        in_pcbdetach(inp);
    for (socket &so : sockets) mtx_destroy(SOCK_MTX(&so));
  }
};

// An IPsec binding on a socket that names no SA of its own: with `clear`
// the socket still takes datagrams sent in clear, without it none.
struct ipsec_binding {
  socket *so;
  ipsec_binding(socket *s, bool clear) : so(s) {
    so->so_sainfo =
        static_cast<ipsec_sainfo *>(kern_malloc(sizeof(ipsec_sainfo), M_SECA, M_NOWAIT | M_ZERO));
    ipsec_init_sainfo_tree(so->so_sainfo);
    // A delete of an absent peer: it sets the socket's flags and adds none.
    uint8_t v[IPSEC_SAINFO_LEN] = {};
    const uint16_t op = IPSEC_SAINFO_DELETE, flags = IPSEC_SAINFO_F_ADDR | (clear ? IPSEC_SAINFO_F_CLEAR : 0);
    memcpy(v, &op, 2);
    memcpy(v + 2, &flags, 2);
    v[4 + IPSEC_SAINFO_KEYLEN] = 'x';
    EXPECT_EQ(ipsec_set_sainfo_in_sock(so, v), 0);
  }
  ~ipsec_binding() {
    ipsec_delete_sainfo_tree(so->so_sainfo);
    kern_free(so->so_sainfo, M_SECA);
    so->so_sainfo = nullptr;
  }
};

}  // namespace in6t
