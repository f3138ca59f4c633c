// The SYN cache: a listening socket answers SYNs from small hashed entries
// instead of a socket and control block each. An entry sends and resends
// the SYN-ACK from four timer queues and becomes a connection when the
// handshake's ACK arrives. When the cache overflows and cookies are on, the
// ISS itself carries what an evicted entry knew, so the ACK can still make
// the connection.

#include "netinet/tcp_syncache.h"

#include "dev/random/randomdev.h"
#include "i386/include/in_cksum.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/in_rmx.h"
#include "netinet/in_rtb.h"
#include "netinet/ip.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "net/netisr.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcpip.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_pktopts.h"
#include "netinet6/ip6_id.h"
#include "netinet6/ip6_lookup.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netkey/ipsec_output.h"
#include "netkey/keydb.h"
#include "netkey/ipsec_sainfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/md5.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "vm/uma.h"


MALLOC_DEFINE(M_SYNCACHE, "syncache", "SYN cache buckets");

struct tcp_syncache_state tcp_syncache;
int tcp_syncookies = 0;
struct tcp_secret_slot tcp_secret[SYNCOOKIE_NSECRETS];
const uint16_t tcp_msstab[] = {0, 536, 1460, 8960};

namespace {

constexpr uint32_t kDefaultHashSize = 512;
constexpr uint32_t kDefaultBucketLimit = 30;
constexpr uint32_t kDefaultCacheLimit = 15360;
constexpr uint32_t kDefaultRexmtLimit = 3;
constexpr int kRexmtSeconds = 3;
constexpr int kSecretLifeSeconds = 16;
constexpr int kAfInet6 = 28;
constexpr uint8_t kProtoTcp = 6;
constexpr int kIpHdrLen = 20;
constexpr uint32_t kRecvOptionMask = 0xEFFE1187u;  // the receive options a connection inherits
constexpr int kTcpHdrLen = 20;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint8_t kOptSignature = 19;
constexpr uint8_t kOptAuth = 101;
constexpr int kMd5SynAckOptLen = 18;  // kind, length and the digest

// The callout argument of each timer queue: its slot number.
int queue_slot[SYNCACHE_NQUEUES] = {0, 1, 2, 3};

syncache_bucket_list &bucket(struct syncache_head *sch) { return syncache_bucket_list::of(sch->sch_bucket); }
syncache_timer_list &timerq(int slot) { return syncache_timer_list::of(tcp_syncache.timerq[slot]); }

uint32_t word_at(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, sizeof w);
  return w;
}

struct syncache_head *head_of(const struct tcp_connkey *key) {
  uint32_t h = tcp_syncache.hash_secret ^ key->fport ^ key->lport;
  if (key->isipv6) {
    h ^= word_at(key->faddr) ^ word_at(key->faddr + 12);
  } else {
    uint32_t fa = word_at(key->faddr + 12);
    h ^= fa ^ (fa >> 16);
  }
  return &tcp_syncache.hashbase[h & tcp_syncache.hashmask];
}

bool key_matches(const struct syncache *sc, const struct tcp_connkey *key) {
  const struct tcp_connkey &k = sc->sc_key;
  if (k.rtb_id != key->rtb_id && key->rtb_id != TCP_CONNKEY_ANY_TABLE) return false;
  if (k.isipv6 != key->isipv6 || k.fport != key->fport || k.lport != key->lport) return false;
  size_t off = key->isipv6 ? 0 : 12;
  return memcmp(k.faddr + off, key->faddr + off, 16 - off) == 0 &&
         memcmp(k.laddr + off, key->laddr + off, 16 - off) == 0;
}

struct in_addr v4_of(const uint8_t *addr) { return in_addr{word_at(addr + 12)}; }

// Puts the entry at the tail of a timer queue with that queue's wait.
void queue_on(struct syncache *sc, int slot) {
  int wait = tcp_backoff[slot] * kRexmtSeconds * hz;
  sc->sc_rxtslot = static_cast<uint16_t>(slot);
  sc->sc_rxttime = static_cast<uint32_t>(ticks + wait);
  timerq(slot).insert_tail(sc);
  if (!callout_active(&tcp_syncache.tt_timerq[slot]))
    callout_reset(&tcp_syncache.tt_timerq[slot], wait, syncache_timer, &queue_slot[slot]);
}

void unqueue(struct syncache *sc) {
  int slot = sc->sc_rxtslot;
  timerq(slot).remove(sc);
  if (timerq(slot).empty()) callout_stop(&tcp_syncache.tt_timerq[slot]);
}

void syncache_free(struct syncache *sc) {
  if (sc->sc_sig_sa != nullptr) key_freesav(static_cast<struct secasvar *>(sc->sc_sig_sa));
  uma_zfree(tcp_syncache.zone, sc);
}

void syncache_drop(struct syncache *sc, struct syncache_head *sch) {
  if (sch == nullptr) sch = head_of(&sc->sc_key);
  bucket(sch).remove(sc);
  sch->sch_length--;
  unqueue(sc);
  tcp_syncache.cache_count--;
  syncache_free(sc);
}

// An eviction tells the listener when its cache last overflowed, which
// the cookie check reads.
void evict(struct syncache *sc, struct syncache_head *sch) {
  sc->sc_tp->ts_recent = static_cast<uint32_t>(ticks);
  syncache_drop(sc, sch);
}

// The oldest entry of the queue furthest along.
bool evict_from_last_queue() {
  for (int slot = SYNCACHE_NQUEUES - 1; slot >= 0; slot--) {
    if (struct syncache *sc = timerq(slot).first()) {
      evict(sc, nullptr);
      return true;
    }
  }
  return false;
}

void syncache_insert(struct syncache *sc, struct syncache_head *sch) {
  if (sch->sch_length >= tcp_syncache.bucket_limit) {
    evict(bucket(sch).first(), sch);
    tcpstat.sc_bucket_overflow++;
  } else if (tcp_syncache.cache_count >= tcp_syncache.cache_limit) {
    (void)evict_from_last_queue();
    tcpstat.sc_cache_overflow++;
  }
  queue_on(sc, 0);
  bucket(sch).insert_tail(sc);
  sch->sch_length++;
  tcp_syncache.cache_count++;
  tcpstat.sc_added++;
}

bool listener_gone(const struct syncache *sc) {
  const struct inpcb *inp = sc->sc_tp->inpcb;
  return inp == nullptr || inp->gen != sc->sc_gen;
}

int key_family(const struct tcp_connkey *key) { return key->isipv6 ? kAfInet6 : AF_INET; }

// The table the entry's SYN-ACK and keys are looked up in.
struct rtb *entry_rtb(const struct syncache *sc, const struct inpcb *linp) {
  uint32_t arrival = sc->sc_use_arrival_ifl ? sc->sc_arrival_ifl : 0;
  return in_rtb_lookup(key_family(&sc->sc_key), linp, 0, IN_RTB_NO_ID, arrival);
}

const char *table_name(const struct rtb *rtb) { return rtb != nullptr ? rtb->rtb_name : "default"; }

uint16_t receive_window(const struct socket *so) {
  long space = sbspace(&so->so_rcv);
  if (space < 0) space = 0;
  if (space > TCP_MAXWIN) space = TCP_MAXWIN;
  return static_cast<uint16_t>(space);
}

uint8_t our_scale(const struct socket *so) {
  uint8_t s = 0;
  while (s < TCP_MAX_WINSHIFT && (static_cast<u_long>(TCP_MAXWIN) << s) < so->so_rcv.sb_hiwat) s++;
  return s;
}

// The MSS the SYN-ACK offers: the table's setting, else the route's
// narrowest interface, else the family default.
int advertised_mss(const struct syncache *sc, struct rtentry *rt) {
  if (sc->sc_tcpmss != 0 && sc->sc_tcpmss != 0xffff) return sc->sc_tcpmss;
  bool v6 = sc->sc_key.isipv6;
  if (rt != nullptr) {
    rnh_t *nh = rt_get_minmtu_nexthop(rt, nullptr);
    int mss = static_cast<int>(tcp_nh_mtu(nh)) - (v6 ? 60 : 40);
    if (nh != nullptr && nh->rnh_iff != nullptr && mss > 0) return mss;
  }
  return v6 ? tcp_v6mssdflt : tcp_mssdflt;
}

// The signature option the SYN-ACK carries: its length (0 for none) and,
// for a key chain, the key valid now; -1 when no key is valid now.
int signature_length(const struct syncache *sc, struct keychain_elem **elem) {
  *elem = nullptr;
  auto *sa = static_cast<struct secasvar *>(sc->sc_sig_sa);
  if (sa == nullptr) return 0;
  if (tcp_sa_sigflags(sa) == TCB_KEYAUTH) return tcp_signature_len(sa, elem);
  return kMd5SynAckOptLen;
}

int options_length(const struct syncache *sc, int siglen) {
  int len = siglen;
  if (!(sc->sc_flags & SCF_NOOPT)) {
    len += 4;
    if (sc->sc_flags & SCF_WINSCALE) len += 4;
    if (sc->sc_flags & SCF_TIMESTAMP) len += 12;
    if (sc->sc_flags & SCF_SACK) len += 2;
  }
  return (len + 3) & ~3;
}

uint8_t *put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t *put32(uint8_t *p, uint32_t v) { return put16(put16(p, v >> 16), v); }

// Writes the options; the offset of the signature's digest bytes within
// them, or -1 without a signature.
int write_options(const struct syncache *sc, uint8_t *p, int optlen, int mss, int siglen,
                  const struct keychain_elem *elem) {
  uint8_t *start = p, *end = p + optlen;
  int digest_at = -1;
  if (optlen == 0) return digest_at;
  if (!(sc->sc_flags & SCF_NOOPT)) {
    *p++ = 2;
    *p++ = 4;
    p = put16(p, static_cast<uint32_t>(mss));
    if (sc->sc_flags & SCF_WINSCALE) {
      const uint8_t ws[] = {1, 3, 3, static_cast<uint8_t>(sc->sc_scales >> 4)};
      memcpy(p, ws, sizeof ws);
      p += sizeof ws;
    }
    if (sc->sc_flags & SCF_TIMESTAMP) {
      const uint8_t ts[] = {1, 1, 8, 10};
      memcpy(p, ts, sizeof ts);
      p = put32(put32(p + sizeof ts, static_cast<uint32_t>(ticks)), sc->sc_tsrecent);
    }
    if (sc->sc_flags & SCF_SACK) {
      *p++ = 4;
      *p++ = 2;
    }
  }
  if (siglen != 0) {
    if (elem != nullptr) {
      const uint8_t head[] = {1, kOptAuth, static_cast<uint8_t>(siglen - 1), static_cast<uint8_t>(elem->id)};
      memcpy(p, head, sizeof head);
      p += sizeof head;
    } else {
      *p++ = kOptSignature;
      *p++ = kMd5SynAckOptLen;
    }
    digest_at = static_cast<int>(p - start);
  }
  memset(p, 0, static_cast<size_t>(end - p));
  return digest_at;
}

uint16_t pseudo_sum(struct in_addr src, struct in_addr dst, uint32_t tcplen) {
  uint32_t sum = (src.s_addr >> 16) + (src.s_addr & 0xffff) + (dst.s_addr >> 16) + (dst.s_addr & 0xffff) +
                 htons(static_cast<uint16_t>(kProtoTcp + tcplen));
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The SYN-ACK's TCP header of an entry, for either family.
void fill_synack(struct tcphdr *th, const struct syncache *sc, int optlen) {
  *th = {};
  th->th_sport = sc->sc_key.lport;
  th->th_dport = sc->sc_key.fport;
  th->th_seq = htonl(sc->sc_iss);
  th->th_ack = htonl(sc->sc_irs + 1);
  th->th_off = static_cast<uint8_t>(((kTcpHdrLen + optlen) / 4) << 4);
  th->th_flags = TH_SYN | TH_ACK;
  th->th_win = htons(sc->sc_wnd);
}

// The SYN-ACK over IPv6: the entry's flow label, the hop limit of the
// listener, a link-local peer's route through the arrival unit.
int respond6(struct syncache *sc, struct keychain_elem *elem, int siglen, int optlen) {
  const int iphlen = static_cast<int>(sizeof(struct tcpip_ip6hdr));
  int tlen = iphlen + kTcpHdrLen + optlen;
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  m->m_data += max_linkhdr;
  m->m_len = m->m_pkthdr.len = tlen;
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = 0;

  struct inpcb *linp = sc->sc_tp->inpcb;
  mtx_guard g(&linp->mtx);
  auto *ip6 = mtod(m, struct tcpip_ip6hdr *);
  *ip6 = {};
  ip6->ip6_flow = htonl(0x60000000u | (ntohl(sc->sc_flowlabel) & IN6P_FLOWLABEL_MASK));
  ip6->ip6_plen = htons(static_cast<uint16_t>(kTcpHdrLen + optlen));
  ip6->ip6_nxt = kProtoTcp;
  memcpy(ip6->ip6_src, sc->sc_key.laddr, 16);
  memcpy(ip6->ip6_dst, sc->sc_key.faddr, 16);
  ip6->ip6_hlim = static_cast<uint8_t>(in6_selecthlim(linp, 0));
  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + iphlen);
  fill_synack(th, sc, optlen);

  struct rtb *rtb = entry_rtb(sc, linp);
  struct rtentry *rt = linp->route;
  if (rt == nullptr) {
    const bool ll = in6_is_linklocal(ip6->ip6_dst);
    rt = ip6_rtlookup(ll ? IP6_RTM_IFROUTE_NH : IP6_RTM_USABLE, ip6, ll ? sc->sc_arrival_ifl : 0, rtb);
  }
  int digest_at = write_options(sc, reinterpret_cast<uint8_t *>(th + 1), optlen, advertised_mss(sc, rt), siglen, elem);
  if (digest_at >= 0)
    tcp_compute_digest(m, ip6, th, kTcpHdrLen + optlen, tlen, reinterpret_cast<uint8_t *>(th + 1) + digest_at,
                       sc->sc_sig_sa, elem);
  th->th_sum = in6_cksum(m, kProtoTcp, static_cast<uint32_t>(iphlen), static_cast<uint32_t>(kTcpHdrLen + optlen));
  return ip6_output(m, nullptr, rtb, rt, 0, linp);
}

int syncache_respond(struct syncache *sc, struct mbuf *m) {
  if (m != nullptr) m_freem(m);
  struct keychain_elem *elem = nullptr;
  int siglen = signature_length(sc, &elem);
  if (siglen < 0) {
    tcpstat.auth_no_key++;
    return EAUTH;
  }
  int optlen = options_length(sc, siglen);
  if (sc->sc_key.isipv6) return respond6(sc, elem, siglen, optlen);
  int tlen = kIpHdrLen + kTcpHdrLen + optlen;
  m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return ENOBUFS;
  m->m_data += max_linkhdr;
  m->m_len = m->m_pkthdr.len = tlen;
  m->m_pkthdr.rcvif = null_ifl_idx;
  m->m_pkthdr.nh_idx = 0;

  struct inpcb *linp = sc->sc_tp->inpcb;
  mtx_guard g(&linp->mtx);
  auto *ip = mtod(m, struct ip *);
  *ip = {};
  ip->ip_vhl = 0x45;
  ip->ip_len = htons(static_cast<uint16_t>(tlen));
  if (path_mtu_discovery && !(sc->sc_flags & SCF_UNREACH)) ip->ip_off = htons(kDontFragment);
  ip->ip_ttl = linp->ttl;
  ip->ip_tos = linp->tos;
  ip->ip_p = kProtoTcp;
  ip->ip_src = v4_of(sc->sc_key.laddr);
  ip->ip_dst = v4_of(sc->sc_key.faddr);
  auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + kIpHdrLen);
  fill_synack(th, sc, optlen);

  struct rtb *rtb = entry_rtb(sc, linp);
  struct rtentry *rt = linp->route;
  if (rt == nullptr) rt = ip_rtlookup(IP_RTM_USABLE, ip, 0, 1, rtb);
  int digest_at = write_options(sc, reinterpret_cast<uint8_t *>(th + 1), optlen, advertised_mss(sc, rt), siglen, elem);
  if (digest_at >= 0)
    tcp_compute_digest(m, ip, th, kTcpHdrLen + optlen, tlen, reinterpret_cast<uint8_t *>(th + 1) + digest_at,
                       sc->sc_sig_sa, elem);

  // The pseudo-header is the sum's start; the field itself is summed as 0.
  th->th_sum = in_checksum(m, kTcpHdrLen + optlen, kIpHdrLen,
                           pseudo_sum(ip->ip_src, ip->ip_dst, static_cast<uint32_t>(kTcpHdrLen + optlen)));
  if (int error = ipsec_set_so_in_mbuf(m, linp->socket); error != 0) {
    m_freem(m);
    return error;
  }
  return ip_output(m, rtb, rt, 0, linp);
}

// ---- SYN cookies ----

void cookie_digest(const struct tcp_connkey *key, int slot, uint32_t out[4]) {
  uint8_t block[32 + 28] = {};
  size_t n = 0;
  if (key->isipv6) {
    memcpy(block, key->laddr, 16);
    memcpy(block + 16, key->faddr, 16);
    n = 32 + 8;
  } else {
    memcpy(block, key->laddr + 12, 4);
    memcpy(block + 4, key->faddr + 12, 4);
    n = 8;
  }
  memcpy(block + n, tcp_secret[slot].ts_secbits, 16);
  n += 16;
  memcpy(block + n, &key->lport, 2);
  memcpy(block + n + 2, &key->fport, 2);
  n += 4;
  uint8_t digest[16];
  md5_digest(block, n, digest);
  memcpy(out, digest, sizeof digest);
}

bool secret_expired(int slot) {
  const struct tcp_secret_slot &s = tcp_secret[slot];
  return s.ts_expire == 0 || seq_diff(s.ts_expire, static_cast<uint32_t>(ticks)) < 0;
}

uint32_t syncookie_generate(struct syncache *sc, uint32_t *flowlabel) {
  int slot = (ticks * 2 / hz) % SYNCOOKIE_NSECRETS;
  if (slot < 0) slot += SYNCOOKIE_NSECRETS;
  if (secret_expired(slot)) {
    for (uint32_t &w : tcp_secret[slot].ts_secbits) w = arc4random();
    tcp_secret[slot].ts_expire = static_cast<uint32_t>(ticks + kSecretLifeSeconds * hz);
  }
  uint32_t i = 0;
  for (uint32_t k = 3; k > 0; k--) {
    if (tcp_msstab[k] <= sc->sc_peer_mss) {
      i = k;
      break;
    }
  }
  uint32_t md5[4];
  cookie_digest(&sc->sc_key, slot, md5);
  *flowlabel = md5[1];
  return ((i << 5) | static_cast<uint32_t>(slot)) ^ sc->sc_irs ^ (md5[0] & 0xffffffe0u);
}

struct syncache *syncookie_lookup(const struct tcp_connkey *key, struct tcphdr *th, struct socket *so) {
  uint32_t data = (th->th_ack - 1) ^ (th->th_seq - 1);
  int slot = static_cast<int>(data & 31);
  struct tcpcb *ltp = intotcpcb(static_cast<struct inpcb *>(so->so_pcb));
  if (secret_expired(slot)) return nullptr;
  if (static_cast<int32_t>(static_cast<uint32_t>(ticks) - ltp->ts_recent) > kSecretLifeSeconds * hz) return nullptr;
  uint32_t md5[4];
  cookie_digest(key, slot, md5);
  data ^= md5[0];
  if ((data & 0xffffff80u) != 0) return nullptr;
  auto *sc = static_cast<struct syncache *>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
  if (sc == nullptr) return nullptr;
  sc->sc_key = *key;
  sc->sc_tp = ltp;
  sc->sc_gen = ltp->inpcb->gen;
  if (key->isipv6 && (ltp->inpcb->flags & PCBF_AUTO_FLOWLABEL)) sc->sc_flowlabel = md5[1];
  sc->sc_irs = th->th_seq - 1;
  sc->sc_iss = th->th_ack - 1;
  sc->sc_wnd = receive_window(so);
  sc->sc_peer_mss = tcp_msstab[data >> 5];
  return sc;
}

// ---- the new connection ----

// The new PCB takes over the listener's cached route, and its place among
// the clone's users.
// The new IPv6 connection: the listener's receive options and a copy of
// its packet options, connected to the peer, with the entry's flow label.
bool connect6(const struct syncache *sc, struct inpcb *linp, struct inpcb *inp) {
  inp->flags |= linp->flags & kRecvOptionMask;
  if (in6p(linp)->outputopts.p != nullptr) {
    in6p(inp)->outputopts.p = ip6_copypktopts(in6p(linp)->outputopts.p, M_NOWAIT);
    if (in6p(inp)->outputopts.p == nullptr) return false;
  }
  struct sockaddr_in6 sin6 = {};
  sin6.sin6_len = sizeof sin6;
  sin6.sin6_family = AF_INET6_CODE;
  sin6.sin6_port = sc->sc_key.fport;
  memcpy(sin6.sin6_addr.s6_addr, sc->sc_key.faddr, 16);
  if (in6_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&sin6), thread0.td_ucred) != 0) return false;
  inp->flow = htonl((ntohl(inp->flow) & ~IN6P_FLOWLABEL_MASK) | (ntohl(sc->sc_flowlabel) & IN6P_FLOWLABEL_MASK));
  return true;
}

void take_route(struct inpcb *from, struct inpcb *to) {
  struct rtentry *rt = from->route;
  if (rt == nullptr) return;
  if (struct rmx *r = rt_rmx(rt); r != nullptr && r->rmx_refs > 0) {
    r->rmx_users.remove(from);
    r->rmx_users.insert_tail(to);
  }
  to->route = rt;
  from->route = nullptr;
}

void fill_selector(const struct syncache *sc, struct socket *lso, struct mbuf *m, struct ipsec_sa_selector *sel) {
  *sel = {};
  constexpr int kAll = IPSEC_SEL_IFL | IPSEC_SEL_RTB | IPSEC_SEL_SRC;
  int flags = ipsec_sainfo_selflags(lso);
  // With every field chosen, a multicast destination (IPv6: or a
  // link-local one) is told by its interface alone, any other by its table
  // and source.
  const uint8_t *dst = sc->sc_key.laddr;
  bool by_ifl = sc->sc_key.isipv6 ? in6_is_multicast(dst) || in6_is_linklocal(dst)
                                  : (ntohl(v4_of(dst).s_addr) & 0xf0000000u) == 0xe0000000u;
  if ((flags & kAll) == kAll) flags = by_ifl ? IPSEC_SEL_IFL : IPSEC_SEL_RTB | IPSEC_SEL_SRC;
  if (flags & IPSEC_SEL_IFL) sel->ifl = m->m_pkthdr.rcvif;
  if (flags & IPSEC_SEL_RTB) sel->rtb_id = sc->sc_key.rtb_id;
  if (flags & IPSEC_SEL_SRC) memcpy(sel->src, sc->sc_key.faddr, 16);
}

void init_connection(struct tcpcb *tp, const struct syncache *sc, const struct tcpcb *ltp) {
  tp->state = TCPS_SYN_RECEIVED;
  tp->iss = sc->sc_iss;
  tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->snd_recover = sc->sc_iss;
  tp->irs = sc->sc_irs;
  tp->rcv_nxt = sc->sc_irs + 1;
  tp->snd_wl1 = sc->sc_irs;
  tp->rcv_up = sc->sc_irs + 1;
  tp->rcv_wnd = sc->sc_wnd;
  tp->rcv_adv = tp->rcv_nxt + tp->rcv_wnd;
  tp->flags = ltp->flags & (TCB_NODELAY | TCB_NOPUSH | TCB_PMTUD);
  if (sc->sc_flags & SCF_NOOPT) tp->flags |= TCB_NOOPT;
  if (sc->sc_flags & SCF_WINSCALE) {
    tp->flags |= TCB_REQ_SCALE | TCB_RCVD_SCALE;
    tp->requested_s_scale = sc->sc_scales & 0xf;
    tp->request_r_scale = sc->sc_scales >> 4;
  }
  if (sc->sc_flags & SCF_TIMESTAMP) {
    tp->flags |= TCB_REQ_TSTMP | TCB_RCVD_TSTMP;
    tp->ts_recent = sc->sc_tsrecent;
    tp->ts_recent_age = static_cast<uint32_t>(ticks);
  }
  tp->adv_mss = sc->sc_tcpmss;
  if (sc->sc_flags & SCF_SACK) {
    tp->sack_enable = 1;
    tp->flags |= TCB_SACK_PERMIT;
  }
}

struct socket *syncache_socket(struct syncache *sc, struct socket *lso, struct mbuf *m) {
  struct socket *so = sonewconn(lso, SS_ISCONNECTED);
  if (so == nullptr) {
    tcpstat.listen_queue_drops++;
    return nullptr;
  }
  auto *inp = static_cast<struct inpcb *>(so->so_pcb);
  struct inpcb *linp = static_cast<struct inpcb *>(lso->so_pcb);
  mtx_lock(&inp->mtx);
  struct tcpcb *tp = intotcpcb(inp);
  tp->arrival_ifl = sc->sc_arrival_ifl;
  tp->use_arrival_ifl = sc->sc_use_arrival_ifl;
  tcp_pcbinherit(linp, inp);

  struct ipsec_sa_selector sel;
  fill_selector(sc, lso, m, &sel);
  ipsec_copy_sainfo(lso, so, &sel);

  inp->table_index = sc->sc_key.rtb_id != TCP_CONNKEY_ANY_TABLE ? sc->sc_key.rtb_id : 0;
  if (sc->sc_key.isipv6)
    inp->version = static_cast<uint8_t>((inp->version & ~PCBV_IPV4) | PCBV_IPV6);
  else
    inp->version = static_cast<uint8_t>((inp->version & ~PCBV_IPV6) | PCBV_IPV4);
  memcpy(&inp->local_addr, sc->sc_key.laddr, 16);
  inp->local_port = sc->sc_key.lport;
  if (in_pcbinshash(inp) != 0) {
    inp->local_addr = {};
    inp->local_port = 0;
    goto abort;
  }
  take_route(linp, inp);
  if (sc->sc_key.isipv6) {
    if (!connect6(sc, linp, inp)) goto abort;
  } else {
    struct sockaddr_in sin = {};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    sin.sin_addr = v4_of(sc->sc_key.faddr);
    sin.sin_port = sc->sc_key.fport;
    struct in_pcb_addr laddr = inp->local_addr;
    if (inp->local_addr.ipa_v4.s_addr == INADDR_ANY) memcpy(&inp->local_addr, sc->sc_key.laddr, 16);
    if (in_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&sin), thread0.td_ucred) != 0) {
      inp->local_addr = laddr;
      goto abort;
    }
  }

  init_connection(tp, sc, intotcpcb(linp));
  tp->sig_sa = sc->sc_sig_sa;
  if (sc->sc_sig_sa != nullptr) tp->flags |= tcp_sa_sigflags(sc->sc_sig_sa);
  sc->sc_sig_sa = nullptr;
  tcp_mss(tp, sc->sc_peer_mss);
  if (sc->sc_rxtslot > 0) tp->snd_cwnd = tp->maxseg;
  callout_reset(tp->keep_timer, tcp_keepinit, tcp_timer_keep, tp);
  mtx_unlock(&inp->mtx);
  tcpstat.conn_accepts++;
  return so;

abort:
  mtx_unlock(&inp->mtx);
  (void)soabort(so);
  return nullptr;
}

}  // namespace

struct syncache *syncache_lookup(const struct tcp_connkey *key, struct syncache_head **headp) {
  struct syncache_head *sch = head_of(key);
  *headp = sch;
  for (struct syncache *sc = bucket(sch).first(); sc != nullptr; sc = syncache_bucket_list::next(sc))
    if (key_matches(sc, key)) return sc;
  return nullptr;
}

void syncache_init(void) {
  tcp_syncache.cache_count = 0;
  tcp_syncache.hashsize = kDefaultHashSize;
  tcp_syncache.bucket_limit = kDefaultBucketLimit;
  tcp_syncache.cache_limit = kDefaultCacheLimit;
  tcp_syncache.rexmt_limit = kDefaultRexmtLimit;
  tcp_syncache.hash_secret = arc4random();
  int v;
  if (getenv_int("net.inet.tcp.syncache.hashsize", &v)) tcp_syncache.hashsize = static_cast<uint32_t>(v);
  if (getenv_int("net.inet.tcp.syncache.cachelimit", &v)) tcp_syncache.cache_limit = static_cast<uint32_t>(v);
  if (getenv_int("net.inet.tcp.syncache.bucketlimit", &v)) tcp_syncache.bucket_limit = static_cast<uint32_t>(v);
  uint32_t size = tcp_syncache.hashsize;
  if (size == 0 || (size & (size - 1)) != 0) {
    printf("WARNING: syncache hash size is not a power of 2.\n");
    tcp_syncache.hashsize = size = kDefaultHashSize;
  }
  tcp_syncache.hashmask = size - 1;
  tcp_syncache.hashbase =
      static_cast<struct syncache_head *>(malloc(size * sizeof(struct syncache_head), M_SYNCACHE, M_WAITOK));
  for (uint32_t i = 0; i < size; i++) {
    bucket(&tcp_syncache.hashbase[i]).init();
    tcp_syncache.hashbase[i].sch_length = 0;
  }
  for (int i = 0; i < SYNCACHE_NQUEUES; i++) {
    timerq(i).init();
    callout_init(&tcp_syncache.tt_timerq[i], debug_mpsafenet);
  }
  tcp_syncache.zone = uma_zcreate("syncache", sizeof(struct syncache), nullptr, nullptr, nullptr, nullptr,
                                  UMA_ALIGN_PTR, 0);
  uma_zone_set_max(tcp_syncache.zone, static_cast<int>(tcp_syncache.cache_limit));
  tcp_syncache.cache_limit--;
}

void syncache_timer(void *arg) {
  int slot = *static_cast<int *>(arg);
  mtx_guard g(&tcbinfo.mtx);
  struct callout *c = &tcp_syncache.tt_timerq[slot];
  if (callout_pending(c) || !callout_active(c)) return;
  callout_deactivate(c);
  while (struct syncache *sc = timerq(slot).first()) {
    int left = seq_diff(sc->sc_rxttime, static_cast<uint32_t>(ticks));
    if (left > 0) {
      callout_reset(c, left, syncache_timer, arg);
      return;
    }
    if (slot == SYNCACHE_NQUEUES - 1 || static_cast<uint32_t>(slot) >= tcp_syncache.rexmt_limit ||
        listener_gone(sc)) {
      syncache_drop(sc, nullptr);
      tcpstat.sc_stale++;
      continue;
    }
    (void)syncache_respond(sc, nullptr);
    tcpstat.sc_rexmits++;
    timerq(slot).remove(sc);
    queue_on(sc, slot + 1);
  }
}

int syncache_add(struct tcp_connkey *key, struct tcpopt *to, struct tcphdr *th, struct socket **sop,
                 struct mbuf *m, int tlen, int hlen) {
  struct socket *so = *sop;
  auto *linp = static_cast<struct inpcb *>(so->so_pcb);
  struct tcpcb *ltp = intotcpcb(linp);
  struct syncache_head *sch;
  *sop = nullptr;

  if (struct syncache *sc = syncache_lookup(key, &sch)) {
    tcpstat.sc_dupsyn++;
    if ((sc->sc_flags & SCF_TIMESTAMP) && (to->to_flags & TOF_TS)) sc->sc_tsrecent = to->to_tsval;
    sc->sc_tp = ltp;
    sc->sc_gen = linp->gen;
    if (syncache_respond(sc, m) == 0) {
      timerq(sc->sc_rxtslot).remove(sc);
      queue_on(sc, sc->sc_rxtslot);
      tcpstat.acks_sent++;
      tcpstat.segs_sent++;
    }
    return 1;
  }

  auto *sc = static_cast<struct syncache *>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
  if (sc == nullptr) {
    (void)evict_from_last_queue();
    tcpstat.sc_memory_drops++;
    sc = static_cast<struct syncache *>(uma_zalloc(tcp_syncache.zone, M_NOWAIT | M_ZERO));
    if (sc == nullptr) return 0;
    sch = head_of(key);
  }
  sc->sc_tp = ltp;
  sc->sc_gen = linp->gen;
  sc->sc_key = *key;
  sc->sc_irs = th->th_seq;
  sc->sc_flags = 0;
  sc->sc_peer_mss = (to->to_flags & TOF_MSS) ? to->to_mss : 0;
  if (tcp_syncookies)
    sc->sc_iss = syncookie_generate(sc, &sc->sc_flowlabel);
  else {
    sc->sc_iss = arc4random();
    if (key->isipv6 && (linp->flags & PCBF_AUTO_FLOWLABEL)) sc->sc_flowlabel = htonl(ip6_randomflowlabel());
  }
  sc->sc_wnd = receive_window(so);
  if (tcp_do_rfc1323) {
    if (to->to_flags & TOF_TS) {
      sc->sc_tsrecent = to->to_tsval;
      sc->sc_flags |= SCF_TIMESTAMP;
    }
    if (to->to_flags & TOF_SCALE) {
      sc->sc_flags |= SCF_WINSCALE;
      sc->sc_scales = static_cast<uint8_t>((our_scale(so) << 4) | (to->to_requested_s_scale & 0xf));
    }
  }
  if (ltp->flags & TCB_NOOPT) sc->sc_flags = SCF_NOOPT;
  if (ltp->use_arrival_ifl) ltp->arrival_ifl = m->m_pkthdr.rcvif;
  sc->sc_arrival_ifl = ltp->arrival_ifl;
  sc->sc_use_arrival_ifl = ltp->use_arrival_ifl;

  struct rtb *rtb = entry_rtb(sc, linp);
  const int alen = key->isipv6 ? 0 : 12;  // an IPv4 address fills the last four bytes
  sc->sc_sig_sa = tcp_getkey_subr(key->isipv6, table_name(rtb), key->laddr + alen, key->faddr + alen,
                                  linp->local_port, linp->foreign_port, 0);
  uint32_t sigflags = sc->sc_sig_sa != nullptr ? tcp_sa_sigflags(sc->sc_sig_sa) : 0;
  if (!tcp_auth_ok(m, mtod(m, void *), th, to, tlen + tcp_hdrlen(th), hlen, sigflags, to->to_flags,
                   sc->sc_sig_sa)) {
    tcpstat.auth_drops++;
    syncache_free(sc);
    return 0;
  }
  // The store takes the peer as the request gave it: an IPv4 address in
  // its own four bytes, not in the key's last four.
  if (ltp->adv_mss == 0xffff)
    sc->sc_tcpmss = tcpmss_get_mss_value(key_family(key), table_name(rtb), key->isipv6 ? key->faddr : key->faddr + 12,
                                         linp->local_port, so->so_lrid);
  if (to->to_flags & TOF_SACKPERM) sc->sc_flags |= SCF_SACK;

  if (syncache_respond(sc, m) == 0) {
    syncache_insert(sc, sch);
    tcpstat.acks_sent++;
    tcpstat.segs_sent++;
  } else {
    syncache_free(sc);
    tcpstat.sc_send_fail++;
  }
  return 1;
}

int syncache_expand(struct tcp_connkey *key, struct tcphdr *th, struct socket **sop, struct mbuf *m) {
  struct syncache_head *sch;
  struct syncache *sc = syncache_lookup(key, &sch);
  bool from_cookie = sc == nullptr;
  if (from_cookie) {
    if (!tcp_syncookies) return 0;
    sc = syncookie_lookup(key, th, *sop);
    if (sc == nullptr) return 0;
    tcpstat.sc_cookie_completed++;
  }
  if (th->th_ack != sc->sc_iss + 1) {
    if (from_cookie) syncache_free(sc);
    return 0;
  }
  struct socket *so = syncache_socket(sc, *sop, m);
  if (so == nullptr) {
    m_freem(m);
    tcpstat.sc_aborted++;
  } else {
    tcpstat.sc_completed++;
  }
  *sop = so;
  if (from_cookie)
    syncache_free(sc);
  else
    syncache_drop(sc, sch);
  return 1;
}

void syncache_chkrst(struct tcp_connkey *key, struct tcphdr *th) {
  struct syncache_head *sch;
  struct syncache *sc = syncache_lookup(key, &sch);
  if (sc == nullptr) return;
  if (SEQ_GEQ(th->th_seq, sc->sc_irs) && SEQ_LEQ(th->th_seq, sc->sc_irs + sc->sc_wnd)) {
    syncache_drop(sc, sch);
    tcpstat.sc_reset++;
  }
}

void syncache_badack(struct tcp_connkey *key) {
  struct syncache_head *sch;
  if (struct syncache *sc = syncache_lookup(key, &sch)) {
    syncache_drop(sc, sch);
    tcpstat.sc_bad_ack++;
  }
}

void syncache_unreach(struct tcp_connkey *key, struct tcphdr *th) {
  struct syncache_head *sch;
  struct syncache *sc = syncache_lookup(key, &sch);
  if (sc == nullptr || ntohl(th->th_seq) != sc->sc_iss) return;
  if (!(sc->sc_flags & SCF_UNREACH) || sc->sc_rxtslot < SYNCACHE_NQUEUES - 1) {
    sc->sc_flags |= SCF_UNREACH;
    return;
  }
  syncache_drop(sc, sch);
  tcpstat.sc_unreach++;
}

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_NODE(_net_inet_tcp, OID_AUTO, syncache, CTLFLAG_RW, nullptr, "SYN cache");
SYSCTL_DECL(_net_inet_tcp_syncache);
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, bucketlimit, CTLFLAG_RD, &tcp_syncache.bucket_limit, 0,
            "Entries one bucket holds");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, cachelimit, CTLFLAG_RD, &tcp_syncache.cache_limit, 0,
            "Entries the cache holds");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, count, CTLFLAG_RD, &tcp_syncache.cache_count, 0,
            "Entries held now");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, hashsize, CTLFLAG_RD, &tcp_syncache.hashsize, 0,
            "Buckets of the cache");
SYSCTL_UINT(_net_inet_tcp_syncache, OID_AUTO, rexmtlimit, CTLFLAG_RW, &tcp_syncache.rexmt_limit, 0,
            "Limit on SYN/ACK retransmissions");
SYSCTL_INT(_net_inet_tcp, OID_AUTO, syncookies, CTLFLAG_RW, &tcp_syncookies, 0,
           "Use TCP SYN cookies if the syncache overflows");
