// TCP's management surfaces: the statistics record, the connection list
// with each connection's PCB, control block and socket, the owner of a
// connection, and the administrative drop of a connection.

#include "netinet/in_pcb.h"
#include "netinet/tcp_timewait.h"
#include "netinet/tcp_var.h"
#include "netinet6/in6_pcb.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

// Serves TCP state through sysctl handlers: fixed-layout records of the connections, the owner of
// one connection, and its forced end. The list handler hands in_pcblist_export_ops a visibility
// test and a writer; the writer lays length, PCB, control block and socket into one zeroed buffer.
// The owner queries and the drop resolve a local and foreign address pair while tcbinfo.mtx is
// held, and IPv4-mapped IPv6 pairs go to the IPv4 lookup. A time-wait PCB keeps a different block
// in proto_cb, so that state is tested before a control block is read.
constexpr int kXtcpcbPcbOff = 4;
constexpr int kXtcpcbTcbOff = kXtcpcbPcbOff + XINPCB_PCB_LEN;
constexpr int kXtcpcbSocketOff = kXtcpcbTcbOff + TCPCB_EXPORT_LEN;
constexpr int kXsoProtocolOff = 20;
// The length word, the three images and eight trailing bytes must fill the record exactly; a part
// that changes size stops the build instead of shifting what readers parse.
static_assert(kXtcpcbSocketOff + XSOCKET_LEN + 8 == XTCPCB_LEN);
// Shared by the full image and the time-wait case, so the state is found at the same place in
// both.
constexpr int kTcbStateOff = 36;
constexpr uint16_t kGetcredIndex = PCB_ANY_TABLE;
constexpr int kAfInet = 2, kAfInet6 = 28;
constexpr int kSinLen = 16, kSin6Len = 28;
constexpr int kSockaddrRec = 128;
constexpr int kSuserFlags = 1;

// Keeps the low 32 bits: 0xffffff8012345678 becomes 0x12345678. The result identifies an object
// and cannot be turned back into a pointer; null stays 0.
uint32_t kaddr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The exported head of the control block in its i386 form: pointers are
// 32-bit handles and every field sits at its fixed offset.
void tcpcb_image(const struct tcpcb *tp, uint8_t out[TCPCB_EXPORT_LEN]) {
  // The layout has gaps, such as bytes 198-199, 229-231 and 341, which no store below reaches;
  // clearing first gives them a defined value.
  memset(out, 0, TCPCB_EXPORT_LEN);
  auto u32 = [out](int off, uint32_t v) { memcpy(out + off, &v, 4); };
  auto ptr = [&](int off, const void *p) { u32(off, kaddr32(p)); };
  ptr(0, tp->reass_queue.lh_first);
  u32(4, static_cast<uint32_t>(tp->reass_count));
  u32(8, static_cast<uint32_t>(tp->dupacks));
  ptr(12, tp->rexmt_timer);
  ptr(16, tp->persist_timer);
  ptr(20, tp->keep_timer);
  ptr(24, tp->twomsl_timer);
  ptr(28, tp->delack_timer);
  ptr(32, tp->inpcb);
  u32(kTcbStateOff, static_cast<uint32_t>(tp->state));
  u32(40, tp->flags);
  // The order of this list is the layout. Its 37 words start at 44 and end at 192, where the byte
  // fields begin, so an insertion or removal moves everything behind it.
  const uint32_t seqs[] = {tp->snd_una,     tp->snd_max,   tp->snd_nxt,       tp->snd_up,      tp->snd_wl1,
                           tp->snd_wl2,     tp->iss,       tp->irs,           tp->rcv_nxt,     tp->rcv_adv,
                           tp->rcv_wnd,     tp->rcv_up,    tp->snd_wnd,       tp->snd_cwnd,    tp->snd_bwnd,
                           tp->snd_ssthresh, tp->snd_bandwidth, tp->snd_recover, tp->maxopd,   tp->mss_limit,
                           tp->peer_mss,    tp->rcvtime,   tp->starttime,     tp->rtttime,     tp->rtseq,
                           tp->bw_rtttime,  tp->bw_rtseq,  static_cast<uint32_t>(tp->rxtcur), tp->maxseg,
                           static_cast<uint32_t>(tp->srtt), static_cast<uint32_t>(tp->rttvar),
                           static_cast<uint32_t>(tp->rxtshift), static_cast<uint32_t>(tp->rttmin),
                           static_cast<uint32_t>(tp->rttbest), tp->rttupdated, tp->max_sndwnd,
                           static_cast<uint32_t>(tp->softerror)};
  for (size_t i = 0; i < sizeof seqs / sizeof seqs[0]; i++) u32(44 + 4 * static_cast<int>(i), seqs[i]);
  const uint8_t bytes[] = {tp->oobflags, tp->iobc, tp->snd_scale, tp->rcv_scale, tp->request_r_scale,
                           tp->requested_s_scale};
  memcpy(out + 192, bytes, sizeof bytes);
  // Seven words from 200 end at 228, right where snd_limited goes.
  const uint32_t more[] = {tp->ts_recent, tp->ts_recent_age, tp->last_ack_sent, tp->snd_cwnd_prev,
                           tp->snd_ssthresh_prev, tp->snd_recover_prev, tp->badrxtwin};
  for (size_t i = 0; i < sizeof more / sizeof more[0]; i++) u32(200 + 4 * static_cast<int>(i), more[i]);
  out[228] = tp->snd_limited;
  u32(232, tp->rcv_second);
  u32(236, tp->rcv_pps);
  u32(240, tp->rcv_byps);
  u32(244, static_cast<uint32_t>(tp->sack_enable));
  u32(248, static_cast<uint32_t>(tp->snd_numholes));
  ptr(252, tp->snd_holes.tqh_first);
  ptr(256, tp->snd_holes.tqh_last);
  u32(260, tp->snd_fack);
  u32(264, static_cast<uint32_t>(tp->rcv_numsacks));
  for (int i = 0; i < 6; i++) {
    // Six start/end pairs of eight bytes run from 268 up to 316, the offset of sack_newdata.
    u32(268 + 8 * i, tp->sackblks[i].start);
    u32(272 + 8 * i, tp->sackblks[i].end);
  }
  u32(316, tp->sack_newdata);
  ptr(320, tp->sack_nexthole);
  u32(324, static_cast<uint32_t>(tp->sack_bytes_rexmit));
  u32(328, static_cast<uint32_t>(tp->rttlow));
  ptr(332, tp->sig_sa);
  u32(336, tp->arrival_ifl);
  out[340] = tp->use_arrival_ifl;
  memcpy(out + 342, &tp->adv_mss, 2);
}

// Decides what proto_cb points at: a tcptw when the bit is set, otherwise a tcpcb.
bool timewait(const struct inpcb *inp) { return (inp->version & PCBV_TIMEWAIT) != 0; }

struct ucred *requester(struct sysctl_req *req) { return req->td != nullptr ? req->td->td_ucred : nullptr; }

// A time-wait connection is judged by the credentials it kept, the others
// by their socket.
bool visible(struct sysctl_req *req, struct inpcb *inp) {
  if (!timewait(inp)) return in_pcb_socket_visible(req, inp);
  struct ucred *cred = requester(req);
  const auto *tw = static_cast<const struct tcptw *>(inp->proto_cb);
  // cr_cansee returns an errno, so 0 means the requester may see the connection.
  return cred == nullptr || tw == nullptr || tw->tw_cred == nullptr || cr_cansee(cred, tw->tw_cred) == 0;
}

// Called through the ops table for a connection to be listed. The record starts zeroed, so a part
// the connection lacks reads as zeros.
int write_xtcpcb(struct sysctl_req *req, struct inpcb *inp) {
  uint8_t rec[XTCPCB_LEN] = {};
  const uint32_t len = XTCPCB_LEN;
  memcpy(rec, &len, 4);
  in_pcb_image(inp, rec + kXtcpcbPcbOff);
  // There is no control block to image here, so the state is the one control-block field filled
  // in.
  if (timewait(inp)) {
    const uint32_t state = TCPS_TIME_WAIT;
    memcpy(rec + kXtcpcbTcbOff + kTcbStateOff, &state, 4);
  } else if (const struct tcpcb *tp = intotcpcb(inp)) {
    tcpcb_image(tp, rec + kXtcpcbTcbOff);
  }
  if (inp->socket != nullptr) {
    struct xsocket xso;
    sotoxsocket(inp->socket, &xso);
    memcpy(rec + kXtcpcbSocketOff, &xso, XSOCKET_LEN);
  } else {
    // Without a socket to describe, the row still names its protocol, TCP's number 6.
    const uint32_t proto = 6;
    memcpy(rec + kXtcpcbSocketOff + kXsoProtocolOff, &proto, 4);
  }
  return SYSCTL_OUT(req, rec, sizeof rec);
}

int tcp_pcblist(SYSCTL_HANDLER_ARGS) {
  // A request with no output buffer asks just for the size and needs no wiring. Otherwise the
  // buffer is wired beforehand, so that copying rows out does not fault on it during the walk.
  if (req->oldptr != nullptr && req->newptr == nullptr) {
    // Room for the rows and the two generation records: three connections need 3 * XTCPCB_LEN + 2
    // * PCBLIST_GEN_LEN bytes.
    size_t want = static_cast<size_t>(tcbinfo.count) * XTCPCB_LEN + 2 * PCBLIST_GEN_LEN;
    if (int error = sysctl_wire_old_buffer(req, want)) return error;
  }
  static constexpr struct pcblist_ops ops = {XTCPCB_LEN, visible, write_xtcpcb};
  return in_pcblist_export_ops(&tcbinfo, req, &ops);
}

// Writes the owner of the connection `lookup` finds under the registry.
template <typename Lookup>
int write_owner(struct sysctl_req *req, struct ucred *cred, Lookup lookup) {
  struct xucred xuc;
  {
    // The inner scope releases the registry before SYSCTL_OUT, which may fault on the caller's
    // buffer. The owner is therefore copied into xuc while the lock still keeps the connection in
    // place.
    mtx_guard registry(&tcbinfo.mtx);
    struct inpcb *inp = lookup();
    if (inp == nullptr || inp->socket == nullptr) return ENOENT;
    if (int error = cr_canseesocket(cred, inp->socket)) return error;
    cru2x(inp->socket->so_cred, &xuc);
  }
  return SYSCTL_OUT(req, &xuc, sizeof xuc);
}

// The owner of the IPv4 connection {local, foreign}.
int getcred_v4(struct sysctl_req *req, struct ucred *cred, struct in_addr laddr, uint16_t lport,
               struct in_addr faddr, uint16_t fport) {
  // The lookup takes the foreign end first, the reverse of this function's parameters.
  return write_owner(req, cred,
                     [&] { return in_pcblookup_hash(&tcbinfo, faddr, fport, laddr, lport, kGetcredIndex, 0); });
}

int tcp_getcred(SYSCTL_HANDLER_ARGS) {
  struct ucred *cred = requester(req);
  if (cred == nullptr) return EPERM;
  if (int error = suser_cred(cred, kSuserFlags)) return error;
  struct sockaddr_in addrs[2];
  if (int error = SYSCTL_IN(req, addrs, sizeof addrs)) return error;
  // The request carries the local end first and the foreign end second; the drop request uses the
  // opposite order.
  return getcred_v4(req, cred, addrs[0].sin_addr, addrs[0].sin_port, addrs[1].sin_addr, addrs[1].sin_port);
}

// An IPv6 socket address: its length, family, port and address bytes.
struct sin6_view {
  uint8_t len, family;
  uint16_t port;  // network order
  // Points into the record passed to view_of, so the view must not outlive that buffer.
  const uint8_t *addr;
};
sin6_view view_of(const uint8_t *rec) {
  sin6_view v;
  v.len = rec[0];
  v.family = rec[1];
  // Copied bytewise because the record has no alignment guarantee. The address starts at 8, behind
  // the four bytes of flow information.
  memcpy(&v.port, rec + 2, 2);
  v.addr = rec + 8;
  return v;
}
// Matches ten zero bytes followed by two 0xff bytes; the IPv4 address is then in the last four.
bool v4mapped(const uint8_t *a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, kPrefix, sizeof kPrefix) == 0;
}
struct in_addr embedded_v4(const uint8_t *a) {
  struct in_addr v;
  memcpy(&v, a + 12, 4);
  return v;
}

int tcp6_getcred(SYSCTL_HANDLER_ARGS) {
  struct ucred *cred = requester(req);
  if (cred == nullptr) return EPERM;
  if (int error = suser_cred(cred, kSuserFlags)) return error;
  uint8_t addrs[2 * kSin6Len];
  if (int error = SYSCTL_IN(req, addrs, sizeof addrs)) return error;
  // The two records are packed 28 bytes apart here, not in 128-byte slots as in the drop request.
  sin6_view l = view_of(addrs), f = view_of(addrs + kSin6Len);
  if (v4mapped(l.addr)) {
    // One connection cannot join an IPv4 end to an IPv6 end, so a mapped local address needs a
    // mapped foreign one.
    if (!v4mapped(f.addr)) return EINVAL;
    return getcred_v4(req, cred, embedded_v4(l.addr), l.port, embedded_v4(f.addr), f.port);
  }
  return write_owner(req, cred,
                     [&] { return in6_pcblookup_hash(&tcbinfo, f.addr, f.port, l.addr, l.port, kGetcredIndex, 0); });
}

// Closes the connection a lookup found (under the registry): a time-wait
// one ends, a listener is left alone, any other is dropped.
int drop_found(struct inpcb *inp) {
  if (inp == nullptr) return ESRCH;
  mtx_lock(&inp->mtx);
  if (timewait(inp)) {
    (void)tcp_twclose(static_cast<struct tcptw *>(inp->proto_cb), 0);
    return 0;
  }
  struct tcpcb *tp = intotcpcb(inp);
  // Listeners carry SO_ACCEPTCONN. One that is spared still yields 0, so the caller cannot tell it
  // from a completed drop.
  if (tp != nullptr && inp->socket != nullptr && !(inp->socket->so_options & SO_ACCEPTCONN)) {
    (void)tcp_drop(tp, ECONNABORTED);
    return 0;
  }
  // Reached only when the connection is left alone. After tcp_twclose or tcp_drop the PCB may be
  // gone, so those branches return without touching it.
  mtx_unlock(&inp->mtx);
  return 0;
}

int drop_v4(struct in_addr faddr, uint16_t fport, struct in_addr laddr, uint16_t lport) {
  // Held across both lookup and drop, so the connection found cannot disappear in between.
  mtx_guard registry(&tcbinfo.mtx);
  return drop_found(in_pcblookup_hash(&tcbinfo, faddr, fport, laddr, lport, kGetcredIndex, 0));
}

int sysctl_drop(SYSCTL_HANDLER_ARGS) {
  // The node is write-only: a request for output is refused, and one without a new value gets
  // EPERM.
  if (req->oldptr != nullptr || req->oldlen != 0) return EINVAL;
  if (req->newptr == nullptr) return EPERM;
  if (req->newlen < TCP_DROP_REQ_LEN) return ENOMEM;
  uint8_t addrs[2 * kSockaddrRec];
  if (int error = SYSCTL_IN(req, addrs, sizeof addrs)) return error;
  // The foreign end comes first, each end in a 128-byte slot. Byte 0 of a slot is the address
  // length and byte 1 the family.
  const uint8_t *frec = addrs, *lrec = addrs + kSockaddrRec;
  if (frec[1] == kAfInet) {
    if (frec[0] != kSinLen || lrec[0] != kSinLen) return EINVAL;
    struct sockaddr_in f, l;
    memcpy(&f, frec, sizeof f);
    memcpy(&l, lrec, sizeof l);
    return drop_v4(f.sin_addr, f.sin_port, l.sin_addr, l.sin_port);
  }
  if (frec[1] != kAfInet6) return EINVAL;
  sin6_view f = view_of(frec), l = view_of(lrec);
  if (f.len != kSin6Len || l.len != kSin6Len) return EINVAL;
  if (v4mapped(f.addr)) {
    if (!v4mapped(l.addr)) return EINVAL;
    return drop_v4(embedded_v4(f.addr), f.port, embedded_v4(l.addr), l.port);
  }
  mtx_guard registry(&tcbinfo.mtx);
  return drop_found(in6_pcblookup_hash(&tcbinfo, f.addr, f.port, l.addr, l.port, kGetcredIndex, 0));
}

}  // namespace

SYSCTL_DECL(_net_inet_tcp);
// Writable, so an administrator can reset the counters by storing a new record.
SYSCTL_STRUCT(_net_inet_tcp, OID_AUTO, stats, CTLFLAG_RW, &tcpstat, tcpstat,
              "TCP statistics (struct tcpstat, netinet/tcp_var.h)");
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, tcp_pcblist, "S,xtcpcb",
            "List of active TCP connections");
// Writable because the address pair arrives as the new value while the owner goes back as the old
// one.
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, tcp_getcred, "S,xucred",
            "Get the xucred of a TCP connection");
// CTLFLAG_SKIP keeps this write-only node out of listings of the tree.
SYSCTL_PROC(_net_inet_tcp, OID_AUTO, drop, CTLTYPE_STRUCT | CTLFLAG_WR | CTLFLAG_SKIP, nullptr, 0, sysctl_drop, "",
            "Drop TCP connection");
// The IPv6 family's TCP node, where its credential query lives.
SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, 6, tcp6, CTLFLAG_RW, nullptr, "TCP6");
SYSCTL_PROC(_net_inet6_tcp6, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, tcp6_getcred, "S,xucred",
            "Get the xucred of a TCP6 connection");
