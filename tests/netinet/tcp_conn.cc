#include "tcp_conn.h"

#include <cstring>

#include "../mbuf/mbuf_zones.h"
#include "inet_start.h"
#include "ip_bytes.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in_pcb.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "sys/callout.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"

namespace tcpt {

namespace {

using ipt::cksum;
using ipt::get16;

std::vector<Bytes> recorded;

int record_output(rnh_t *, struct mbuf *m, int) {
  Bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  recorded.push_back(b);
  m_freem(m);
  return 0;
}

uint32_t get32(const uint8_t *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

domain inet_dom = [] {
  domain d{};
  d.dom_family = AF_INET;
  return d;
}();
protosw tcp_sw = [] {
  protosw p{};
  p.pr_protocol = 6;
  p.pr_domain = &inet_dom;
  p.pr_type = SOCK_STREAM;
  return p;
}();

struct mtx cred_mtx;
rnh_t *recorder;

// The timer settings a case may change, restored after it.
int *const kSettings[] = {&tcp_keepinit, &tcp_keepidle, &tcp_keepintvl, &tcp_msl,        &tcp_maxidle,
                          &tcp_keepcnt,  &always_keepalive, &tcp_rexmit_slop, &tcp_rexmit_min, &path_mtu_discovery};

}  // namespace

struct in_addr addr(const uint8_t b[4]) {
  struct in_addr a;
  memcpy(&a, b, 4);
  return a;
}
struct in_addr addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t k[4] = {a, b, c, d};
  return addr(k);
}

segment decode(const Bytes &b) {
  segment s{};
  s.ip_hlen = static_cast<uint8_t>((b[0] & 0xf) * 4);
  s.tos = b[1];
  s.ip_len = get16(&b[2]);
  s.ip_off = get16(&b[6]);
  s.ttl = b[8];
  memcpy(&s.src, &b[12], 4);
  memcpy(&s.dst, &b[16], 4);
  s.ip_options.assign(b.begin() + 20, b.begin() + s.ip_hlen);
  s.ip_sum_ok = cksum(b.data(), s.ip_hlen) == 0;
  const uint8_t *th = b.data() + s.ip_hlen;
  const size_t tcplen = b.size() - s.ip_hlen;
  s.sport = get16(th);
  s.dport = get16(th + 2);
  s.seq = get32(th + 4);
  s.ack = get32(th + 8);
  s.off = static_cast<uint8_t>((th[12] >> 4) * 4);
  s.flags = th[13];
  s.win = get16(th + 14);
  s.urp = get16(th + 18);
  s.options.assign(th + 20, th + s.off);
  s.data_len = tcplen - s.off;
  Bytes pseudo(12 + tcplen);
  memcpy(pseudo.data(), &b[12], 8);
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>(tcplen >> 8);
  pseudo[11] = static_cast<uint8_t>(tcplen);
  memcpy(pseudo.data() + 12, th, tcplen);
  s.tcp_sum_ok = cksum(pseudo.data(), pseudo.size()) == 0;
  s.raw = b;
  return s;
}

std::vector<segment> &sent() {
  static std::vector<segment> out;
  out.clear();
  for (const Bytes &b : recorded) out.push_back(decode(b));
  return out;
}

void clear_sent() { recorded.clear(); }

void advance(int n) {
  for (int i = 0; i < n; i++) {
    ticks++;
    softclock(nullptr);
  }
}

void tcp_test::SetUpTestSuite() {
  if (hz == 0) hz = 100;
  inet_start();
  if (maxsockets < 4096) maxsockets = 4096;
  if (!mtx_initialized(&accept_mtx)) mtx_init(&accept_mtx, "accept", nullptr, MTX_DEF);
  if (!mtx_initialized(&so_global_mtx)) mtx_init(&so_global_mtx, "so_glabel", nullptr, MTX_DEF);
  if (!mtx_initialized(&cred_mtx)) mtx_init(&cred_mtx, "cred", nullptr, MTX_DEF);
  if (recorder != nullptr) return;
  recorder = rnh_alloc2(sizeof(struct rnh), 0, 0);
  recorder->rnh_type = RNH_UNICAST;
  recorder->rnh_output = record_output;
  const uint8_t net[4] = {10, 84, 1, 0};
  ASSERT_NE(rt_add(rt_table_get(AF_INET, 0), 24, net, 0, RTT_USER, 0, 0, recorder, nullptr), nullptr);
}

void tcp_test::SetUp() {
  recorded.clear();
  tcpstat = {};
  for (size_t i = 0; i < std::size(kSettings); i++) saved_[i] = *kSettings[i];
  mbufs_ = uma_zone_in_use(zone_mbuf);
  tcpcbs_ = uma_zone_in_use(tcpcb_zone);
  records_ = uma_zone_in_use(tcptw_zone);
}

void tcp_test::TearDown() {
  // What a case leaves open closes here, time-wait records first.
  mtx_lock(&tcbinfo.mtx);
  inpcb_list::of(tcb).foreach_safe([](struct inpcb *inp) {
    mtx_lock(&inp->mtx);
    if (inp->version & PCBV_TIMEWAIT)
      (void)tcp_twclose(static_cast<struct tcptw *>(inp->proto_cb), 0);
    else if (inp->proto_cb != nullptr)
      (void)tcp_close(intotcpcb(inp));
    else
      in_pcbdetach(inp);
  });
  mtx_unlock(&tcbinfo.mtx);
  mbuf_zones_fail_nth(0);
  for (size_t i = 0; i < std::size(kSettings); i++) *kSettings[i] = saved_[i];
  for (struct socket &so : sockets_) {
    mtx_destroy(&so.so_rcv.sb_mtx);
    mtx_destroy(&so.so_snd.sb_mtx);
  }
  for (struct ucred &c : creds_) EXPECT_EQ(c.cr_ref, 1u) << "a time-wait record kept its credentials";
  EXPECT_EQ(uma_zone_in_use(zone_mbuf), mbufs_) << "packet buffers leaked";
  EXPECT_EQ(uma_zone_in_use(tcpcb_zone), tcpcbs_);
  EXPECT_EQ(uma_zone_in_use(tcptw_zone), records_);
}

struct tcpcb *tcp_test::conn(int state, uint16_t lport, uint16_t fport) {
  struct ucred &c = creds_.emplace_back();
  c.cr_ref = 1;
  c.cr_mtxp = &cred_mtx;
  c.cr_ngroups = 1;
  struct socket &so = sockets_.emplace_back();
  so.so_type = SOCK_STREAM;
  so.so_cred = &c;
  so.so_lrid = SO_LRID_NONE;
  so.so_proto = &tcp_sw;
  so.so_count = 1;
  so.so_state = SS_ISCONNECTED;
  so.so_rcv.sb_hiwat = 65536;
  so.so_rcv.sb_mbmax = 8 * 65536;
  mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
  mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
  EXPECT_EQ(in_pcballoc(&so, &tcbinfo, "tcpinp"), 0);
  auto *inp = static_cast<struct inpcb *>(so.so_pcb);
  inp->version |= PCBV_IPV4;
  inp->local_addr.ipa_v4 = addr(kOwn);
  inp->local_port = htons(lport);
  inp->foreign_addr.ipa_v4 = addr(kPeer);
  inp->foreign_port = htons(fport);
  EXPECT_EQ(in_pcbinshash(inp), 0);
  struct tcpcb *tp = tcp_newtcpcb(inp);
  EXPECT_NE(tp, nullptr);
  tp->state = state;
  tp->iss = 0x10000;
  tp->snd_una = 0x10001;
  tp->snd_nxt = tp->snd_max = 0x10101;
  tp->irs = 0x70000;
  tp->rcv_nxt = 0x70001;
  tp->rcv_adv = tp->rcv_nxt + 65536;
  tp->snd_wnd = 65536;
  tp->rcvtime = tp->starttime = static_cast<uint32_t>(ticks);
  return tp;
}

struct socket *tcp_test::socket_of(struct tcpcb *tp) { return tp->inpcb->socket; }

int tcp_test::pcbs() {
  int n = 0;
  for (struct inpcb *inp = tcb.lh_first; inp != nullptr; inp = inp->list_link.le_next) n++;
  return n;
}

}  // namespace tcpt
