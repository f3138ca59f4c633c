// The TNP network layer: frames of Ethertype 0x8850 from the internal
// Ethernet go through the input queue and the "tnp" software interrupt to
// the protocols; sends look the destination up in the neighbour table, get
// a header, a checksum where the protocol has one, and are cut to the
// neighbour's MTU. Packets to this engine's own addresses come back
// through the local queue. The neighbour of each sender holds the queue
// that pieces are reassembled in.

#include "nettnp/tnp.h"

#include "i386/include/in_cksum.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "net/netisr.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Moves TNP packets between links, a local queue and the protocol handlers. Received frames lose
// their Ethernet header in tnp_receive and meet looped-back packets in tnp_input, which validates,
// trims, filters by destination, reassembles and then dispatches on the protocol nibble. Sending
// runs the other way in tnp_output_internal: header, checksum, fragmentation, then the local queue
// or the neighbour's output function. The checksum must precede fragmentation, because it covers
// the whole payload and is written once. Most functions that take a packet consume it, also on
// failure, and a null mbuf coming back means there is nothing left to free. tnp_init has to run
// before either queue is used, since it creates their mutexes.
uint32_t tnp_local_addr;
uint32_t tnp_addr_chassis_server;
uint32_t tnp_addr_virt_chassis_server;
uint8_t tnp_chassis_id;
uint8_t tnp_virt_chassis_id;
// Holds -1 until tnp_init or tnp_set_master_re stores something else; tnp_reset puts -1 back.
int32_t tnp_master_re = -1;
// One counter for all senders, wrapping from 65535 to 0. The pieces of a packet share one value,
// which is how tnp_reassemble tells packets of the same source and protocol apart.
uint16_t tnp_seq;
struct tnpstat tnpstat;
// Packets on tnpintrq still begin with their Ethernet header, while those on tnplocalq begin with
// the TNP header, so each queue needs its own handler in tnpintr.
struct ifqueue tnpintrq, tnplocalq;
int tnp_max_intr_pkts = 50;
uint32_t tnp_bogus_packets;

namespace {

constexpr uint32_t kQueueBytes = 1250000;
constexpr uint32_t kQueuePktsCap = 4166;
// Byte offsets of the checksum field inside each protocol header: 16 is rh_sum in struct rdphdr.
constexpr uint16_t kChecksumOffRdp = 16, kChecksumOffUdp = 6;
// Protocol header bytes that tnp_setsum makes contiguous, enough to reach the checksum field. An
// RDP SYN header is 24 bytes, but its last four are not needed here.
constexpr int kRdpHdrPull = 20, kUdpHdrPull = 8;
// Piece numbers run from 0 to 127, which makes 128 pieces.
constexpr int kMaxPieces = TNP_FRAG_NUM + 1;

// The value of the low 12 bits of tnp_bogus_packets at which count_bogus logs next; it is a power
// of two from 1 to 2048.
uint32_t tnp_bogus_mask = 1;
bool queues_ready;

// Both bounds are inclusive.
bool product_in(int lo, int hi) { return qrv_product_type >= lo && qrv_product_type <= hi; }

// Swaps in either direction, so the same helper reads and writes wire fields; this presumes a
// little-endian host.
inline uint16_t be16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

struct tnp_hdr *hdr_of(struct mbuf *m) { return mtod(m, struct tnp_hdr *); }

// Where the checksummed bytes start: the address fields.
int sum_start(uint8_t vp) { return tnp_hdr_wide_addrs(vp) ? 8 : 6; }

// An engine that is the backup of a cluster whose engines run the
// routing-engine protocol hands TTP to its own socket.
bool cluster_backup() {
  return nmchassis_cluster_is_enabled() && pavrin_cap_p != nullptr && pavrin_cap_p->re_protocol_role == 2;
}

// The source an unbound sender gets.
uint32_t default_source() {
  // In a multichassis system lcc_master counts as well as sys_master. Products 35 to 44, and a
  // master whose server address is still 0, fall through to the engine's own address.
  bool master = qrv_cap_p->sys_master || (qrv_cap_p->multichassis && qrv_cap_p->lcc_master);
  if (master && !product_in(35, 44) && tnp_addr_chassis_server != 0) return tnp_addr_chassis_server;
  return tnp_local_addr;
}

// May run again when tnp_init is repeated: the limits are set anew, but the mutex is initialised
// only the first time, because queues_ready stays true across tnp_reset.
void init_queue(struct ifqueue *q, const char *name, uint32_t maxpkts) {
  if (!queues_ready) mtx_init(&q->ifq_mtx, name, nullptr, MTX_DEF);
  q->ifq_maxlen = kQueueBytes;
  q->ifq_maxpkts = maxpkts;
}

// Thins the log out by doubling the gap: messages come at packets 1, 2, 4 and so on to 2048. The
// mask then reaches 4096, which 12 bits cannot match, and goes back to 1, so the next message
// comes at packet 4097.
void count_bogus(const ifl_t *ifl) {
  tnp_bogus_packets++;
  if ((tnp_bogus_packets & 0xfff) == tnp_bogus_mask) {
    tnp_bogus_mask *= 2;
    const char *name = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
    kern_log(LOG_WARNING, "%s received %d tnp packet(s) with no tnp family configured", name,
             static_cast<int>(tnp_bogus_packets));
  }
  if (tnp_bogus_mask > 0xfff) tnp_bogus_mask = 1;
}

// Drains one queue into fn; false when it stopped at the per-run limit.
bool drain(struct ifqueue *q, void (*fn)(struct mbuf *)) {
  int count = 0;
  while (struct mbuf *m = ifq_dequeue(q)) {
    fn(m);
    // The test follows the handling, so with a limit of 50 the 51st packet is still processed
    // before the run stops. The rest stays queued.
    if (++count > tnp_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_TNP);
      return false;
    }
  }
  return true;
}

// Appends a piece to a fragment queue whose limits the caller checked.
bool fragq_put(struct ifqueue *q, struct mbuf *m) {
  // Takes ownership either way: a piece the queue refuses is counted and freed here, so the caller
  // must not touch it after the call.
  if (ifq_enqueue(q, m) == 0) return true;
  tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_DROP]++;
  m_freem(m);
  return false;
}

// Joins the queued pieces behind the first; NULL when the whole would not
// fit the 16-bit payload length.
struct mbuf *fragq_join(struct ifqueue *q, int hlen) {
  struct mbuf *first = ifq_dequeue(q);
  // The sum is taken from the headers before anything is joined, so an oversized packet can be
  // dropped whole. Pieces of 1484, 1484 and 1032 bytes give 4000.
  uint32_t total = be16(hdr_of(first)->th_len);
  for (struct mbuf *p = q->ifq_head; p != nullptr; p = p->m_nextpkt) total += be16(hdr_of(p)->th_len);
  if (total > 0xffff) {
    tnp_dropQ(q);
    m_freem(first);
    tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_DROP]++;
    return nullptr;
  }
  while (struct mbuf *p = ifq_dequeue(q)) {
    m_adj(p, hlen);
    // The length is read before m_cat, which may copy a small piece into the first chain and free
    // it. m_cat does not update the packet length, hence the addition after it.
    int n = p->m_pkthdr.len;
    m_tag_delete_chain(p, nullptr);
    // Only the first mbuf of a joined chain may carry a packet header, so tags and flag are
    // removed from each appended piece.
    p->m_flags &= ~M_PKTHDR;
    m_cat(first, p);
    first->m_pkthdr.len += n;
  }
  hdr_of(first)->th_len = be16(static_cast<uint16_t>(total));
  return first;
}

}  // namespace

// ---- addresses and headers ---------------------------------------------------

extern "C" bool tnp_addr_is_local(uint32_t a) {
  // Addresses that are not set hold 0, so without this test address 0 would match them and count
  // as local.
  if (a == TNP_ADDR_NONE) return false;
  return a == tnp_local_addr || a == tnp_addr_chassis_server || a == tnp_addr_virt_chassis_server;
}

extern "C" uint32_t tnp_hdr_dst(const struct tnp_hdr *th) {
  // A version-1 address is a single byte and needs no swap.
  return tnp_hdr_wide_addrs(th->th_vp) ? be32(th->th_dst) : th->th_v1dst;
}

extern "C" uint32_t tnp_hdr_src(const struct tnp_hdr *th) {
  return tnp_hdr_wide_addrs(th->th_vp) ? be32(th->th_src) : th->th_v1src;
}

extern "C" void tnp_dostats(const struct tnp_hdr *th, int dir) {
  uint64_t *s = tnpstat.tnps[dir];
  // Each call raises one slot for the kind of destination, one for the protocol and one for the
  // version. RDP in version 2 lands in slots 11 and 17; protocols above 6 share slot 8. On input
  // this runs before reassembly, so every piece counts, while a fragmented send is counted once.
  s[tnp_addr_is_broadcast(tnp_hdr_dst(th)) ? TNPS_BROADCAST : TNPS_UNICAST]++;
  if (th->th_frag != 0) s[TNPS_FRAGMENT]++;
  s[TNPS_PROTO(tnp_hdr_proto(th->th_vp))]++;
  s[TNPS_VERSION(tnp_hdr_version(th->th_vp))]++;
}

// ---- start-up and receive ------------------------------------------------------

extern "C" void tnp_init(void) {
  if (product_in(35, 44)) tnp_master_re = 2;
  tnp_seq = 0;
  tnp_tcblist_init();
  // A quarter of the mbufs, with a ceiling: 16000 mbufs allow 4000 packets per queue, 20000 would
  // allow 5000 and are cut to 4166.
  uint32_t pkts = static_cast<uint32_t>(nmbufs) / 4;
  if (pkts > kQueuePktsCap) pkts = kQueuePktsCap;
  init_queue(&tnpintrq, "tnpintrq", pkts);
  init_queue(&tnplocalq, "tnplocalq", pkts);
  queues_ready = true;
  netisr_register(NETISR_TNP, tnpintr, &tnpintrq, NETISR_SELFDRAIN);
  if (nmchassis_cluster_is_enabled()) tnp_addr_chassis_server = nmchassis_make_local_tnp_addr(TNP_NODE_SERVER);
}

extern "C" void tnp_reset(void) {
  tnp_local_addr = tnp_addr_chassis_server = tnp_addr_virt_chassis_server = 0;
  tnp_chassis_id = tnp_virt_chassis_id = 0;
  tnp_master_re = -1;
  tnp_seq = 0;
  tnpstat = {};
  tnp_bogus_packets = 0;
  tnp_bogus_mask = 1;
  tnp_max_intr_pkts = 50;
  // Before the first tnp_init the queues have no mutex and nothing to drain.
  if (queues_ready) {
    while (struct mbuf *m = ifq_dequeue(&tnpintrq)) m_freem(m);
    while (struct mbuf *m = ifq_dequeue(&tnplocalq)) m_freem(m);
  }
  tnp_neighbor_reset();
}

extern "C" void tnp_receive(struct mbuf *m) {
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  // An entry for our own address on the receiving unit is the sign that the family is configured
  // there; without one the frame is counted as bogus and dropped.
  if (ifl == nullptr || tnp_neighbor_lookup(tnp_local_addr, ifl) == nullptr) {
    count_bogus(ifl);
    m_freem(m);
    return;
  }
  // Here frames can arrive with a VLAN header. It is turned into a plain one first, so that the
  // code below can strip a fixed 14 bytes.
  if (qrv_in_psd() && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_l2hdr_len == ETHER_VLAN_HDR_LEN) {
    uint16_t tci;
    if ((m = ether_vlan_header_to_ether_header(m, &tci)) == nullptr) return;
  }
  if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr) return;
  struct ether_header eh;
  // The Ethernet header is copied out because m_adj removes it from the packet, while
  // tnp_hello_input still needs it.
  memcpy(&eh, mtod(m, void *), ETHER_HDR_LEN);
  m_adj(m, ETHER_HDR_LEN);
  tnp_input(m, &eh);
}

// The null header marks a packet that came over no link; tnp_input drops a hello that arrives this
// way.
extern "C" void tnp_loopback(struct mbuf *m) { tnp_input(m, nullptr); }

extern "C" void tnpintr(struct mbuf *) {
  (void)drain(&tnpintrq, tnp_receive);
  (void)drain(&tnplocalq, tnp_loopback);
}

extern "C" void tnp_input(struct mbuf *m, const struct ether_header *eh) {
  // Eight bytes suffice to read the version, and they are the whole version-1 header. Versions 2
  // and 3 need a second pullup to 16 bytes below. m_pullup frees the packet when it fails.
  if (m->m_len < TNP_HDR_LEN_V1 && (m = m_pullup(m, TNP_HDR_LEN_V1)) == nullptr) return;
  int version = tnp_hdr_version(hdr_of(m)->th_vp);
  if (version == 0) {
    tnpstat.tnps[TNPSTAT_IN][TNPS_VERSION(0)]++;
    m_freem(m);
    return;
  }
  int hlen = tnp_hdr_len_of(hdr_of(m)->th_vp);
  if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) return;
  struct tnp_hdr *th = hdr_of(m);
  tnp_dostats(th, TNPSTAT_IN);
  // A payload length that claims more than arrived would send the checksum
  // and reassembly past the packet's end.
  int payload = be16(th->th_len);
  if (m->m_pkthdr.len - hlen < payload) {
    m_freem(m);
    return;
  }
  // Short Ethernet frames arrive padded. With 46 bytes after the Ethernet header, a 16-byte TNP
  // header and a payload of 20, the last 10 bytes are cut off; left in place they would end up
  // inside a reassembled packet.
  if (m->m_pkthdr.len - hlen > payload) m_adj(m, -(m->m_pkthdr.len - hlen - payload));
  uint32_t dst = tnp_hdr_dst(th);
  if (!tnp_addr_is_local(dst) && !tnp_addr_is_broadcast(dst)) {
    m_freem(m);
    return;
  }
  // Returns null while pieces are outstanding or after a drop. A completed packet may start in a
  // different mbuf, so the header is fetched anew from here on.
  if ((m = tnp_reassemble(m)) == nullptr) return;
  switch (tnp_hdr_proto(hdr_of(m)->th_vp)) {
    case TNP_PROTO_HELLO:
      // A hello means something only with the link it came over.
      if (eh != nullptr) {
        tnp_hello_input(m, eh);
        return;
      }
      break;
    case TNP_PROTO_CONTROL:
      tnp_control_input(m);
      return;
    case TNP_PROTO_RDP:
      tnp_rdp_input(m);
      return;
    case TNP_PROTO_UDP:
      tnp_udp_input(m);
      return;
    case TNP_PROTO_TTP:
      if (cluster_backup()) {
        m_adj(m, TNP_HDR_LEN);
        // A nonzero result leaves the packet with us, so it is freed here.
        if (ttp_appendrcvbuf(m) != 0) m_freem(m);
      } else {
        if_pfe_ttp_input(m);
      }
      return;
    default:
      break;
  }
  m_freem(m);
}

// ---- reassembly -------------------------------------------------------------------

extern "C" void tnp_dropQ(struct ifqueue *q) {
  while (struct mbuf *m = ifq_dequeue(q)) m_freem(m);
  // Counts flushes, not the packets they freed.
  tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_FLUSH]++;
}

extern "C" struct mbuf *tnp_reassemble(struct mbuf *m) {
  struct tnp_hdr *th = hdr_of(m);
  // Zero marks a whole packet. The first piece is 0x80 and the last has a nonzero number without
  // the flag, so a piece made by tnp_fragment never carries 0.
  if (th->th_frag == 0) return m;
  struct tnp_neighbor *nbr = tnp_neighbor_lookup(tnp_hdr_src(th), nullptr);
  if (nbr == nullptr || !nbr->nbr_fragq_ready) {
    tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_DROP]++;
    m_freem(m);
    return nullptr;
  }
  struct ifqueue *q = &nbr->nbr_fragq;
  uint32_t num = th->th_frag & TNP_FRAG_NUM;
  bool continues = false;
  {
    mtx_guard g(&q->ifq_mtx);
    if (const struct mbuf *first = q->ifq_head) {
      const struct tnp_hdr *fth = mtod(first, const struct tnp_hdr *);
      // Pieces are accepted strictly in order: piece n fits only while n pieces are queued. For a
      // packet cut in three, 0x80, 0x81 and 0x02 must arrive in that sequence. Sequence numbers
      // are compared in wire order, which is enough for equality.
      continues = th->th_seq == fth->th_seq && tnp_hdr_proto(th->th_vp) == tnp_hdr_proto(fth->th_vp) &&
                  num == q->ifq_npkts && static_cast<uint32_t>(q->ifq_len) < q->ifq_maxlen &&
                  num < q->ifq_maxpkts;
    }
  }
  // A gap, a duplicate or another packet's piece abandons what was queued. A repeated 0x81 with
  // two pieces waiting flushes both and is dropped itself; a new 0x80 flushes and starts over.
  if (!continues) {
    if (q->ifq_head != nullptr) tnp_dropQ(q);
    if (th->th_frag != TNP_FRAG_MORE) {
      tnpstat.tnps[TNPSTAT_IN][TNPS_REASS_DROP]++;
      m_freem(m);
      return nullptr;
    }
    (void)fragq_put(q, m);
    return nullptr;
  }
  // Both values are read from the header before fragq_put, which may free the piece.
  bool last = (th->th_frag & TNP_FRAG_MORE) == 0;
  int hlen = tnp_hdr_len_of(th->th_vp);
  if (!fragq_put(q, m) || !last) return nullptr;
  return fragq_join(q, hlen);
}

// ---- control ------------------------------------------------------------------------

extern "C" void tnp_control_input(struct mbuf *m) {
  struct tnp_hdr *th = hdr_of(m);
  // Must be read before m_adj strips the header, as the reply goes to this address.
  uint32_t src = tnp_hdr_src(th);
  m_adj(m, tnp_hdr_len_of(th->th_vp));
  if (m->m_pkthdr.len < TNP_CONTROL_MINLEN) {
    m_freem(m);
    return;
  }
  if (m->m_len < TNP_CONTROL_MINLEN && (m = m_pullup(m, TNP_CONTROL_MINLEN)) == nullptr) return;
  uint8_t *p = mtod(m, uint8_t *);
  // The type is big-endian, so the bytes 00 01 are an echo request. The request's own mbuf is
  // changed in place and sent back as the reply, with the rest of its data untouched.
  uint16_t type = static_cast<uint16_t>(p[2] << 8 | p[3]);
  switch (type) {
    case TNP_CONTROL_ECHO_REQUEST:
      p[2] = 0;
      p[3] = TNP_CONTROL_ECHO_REPLY;
      (void)tnp_output_internal(m, src, 0, TNP_PROTO_CONTROL, nullptr, nullptr, 0);
      return;
    case TNP_CONTROL_ECHO_REPLY:
      tnp_rawinput(m, src, TNP_PROTO_CONTROL);
      return;
    default:
      m_freem(m);
      return;
  }
}

// ---- checksum ------------------------------------------------------------------------

extern "C" int tnp_setsum(int proto, struct mbuf **mp, int len) {
  struct mbuf *m = *mp;
  int pull, off;
  switch (proto) {
    case TNP_PROTO_HELLO:
    case TNP_PROTO_CONTROL:
    case TNP_PROTO_TTP:
      return 0;
    case TNP_PROTO_RDP:
      pull = kRdpHdrPull, off = kChecksumOffRdp;
      break;
    case TNP_PROTO_UDP:
      pull = kUdpHdrPull, off = kChecksumOffUdp;
      break;
    default:
      m_freem(m);
      *mp = nullptr;
      return EPROTONOSUPPORT;
  }
  // Expects the TNP header already in place with its version byte set, since that decides both the
  // header length and where the sum starts.
  int hlen = tnp_hdr_len_of(hdr_of(m)->th_vp);
  if (m->m_len < hlen + pull && (m = m_pullup(m, hlen + pull)) == nullptr) {
    *mp = nullptr;
    return ENOBUFS;
  }
  *mp = m;
  uint8_t *field = mtod(m, uint8_t *) + hlen + off;
  // The field lies within the summed range and must contribute nothing while the sum is computed.
  field[0] = field[1] = 0;
  int start = sum_start(hdr_of(m)->th_vp);
  // The range starts at the addresses and so leaves out th_frag and th_len, which fragmentation
  // and reassembly rewrite. With a 16-byte header and len 40 it covers 40 + 16 - 8 = 48 bytes from
  // offset 8.
  u_short sum = in_checksum(m, len + hlen - start, start, 0);
  // In one's-complement arithmetic 0 and 0xffff are both zero, so the receiver's check still comes
  // out right while the field itself is never 0.
  if (sum == 0) sum = 0xffff;
  memcpy(field, &sum, 2);
  return 0;
}

extern "C" int tnp_checksum(struct mbuf *m) {
  const struct tnp_hdr *th = hdr_of(m);
  int hlen = tnp_hdr_len_of(th->th_vp);
  int payload = be16(th->th_len);
  // A packet shorter than its header claims gives -1, which no 16-bit sum can equal. Otherwise the
  // stored checksum is summed too, and an intact packet yields 0.
  if (m->m_pkthdr.len - hlen < payload) return -1;
  int start = sum_start(th->th_vp);
  return in_checksum(m, payload + hlen - start, start, 0);
}

// ---- fragmentation -----------------------------------------------------------------

extern "C" struct mbuf *tnp_fragment(struct mbuf *m, int mtu) {
  struct tnp_hdr *th = hdr_of(m);
  int hlen = tnp_hdr_len_of(th->th_vp);
  // The MTU includes the TNP header. With an MTU of 1500 and a 16-byte header, a payload of 4000
  // becomes pieces of 1484, 1484 and 1032 bytes.
  int room = mtu - hlen;
  int payload = m->m_pkthdr.len - hlen;
  if (payload <= room) {
    th->th_frag = 0;
    return m;
  }
  // Pieces are numbered in seven bits: a packet that needs more cannot go.
  if (room <= 0 || (payload + room - 1) / room > kMaxPieces) {
    m_freem(m);
    return nullptr;
  }
  // The original packet becomes piece 0, and the others are chained behind it through m_nextpkt.
  // Each is linked before it is filled, so the failure path frees it with the list.
  struct mbuf **tail = &m->m_nextpkt;
  int num = 1;
  for (int off = hlen + room; off < m->m_pkthdr.len; off += room, num++) {
    int n = m->m_pkthdr.len - off < room ? m->m_pkthdr.len - off : room;
    struct mbuf *piece = m_gethead(M_NOWAIT, MT_DATA);
    if (piece == nullptr) goto fail;
    *tail = piece;
    tail = &piece->m_nextpkt;
    // Copies version, sequence number and addresses from the original header; only th_frag and
    // th_len differ from piece to piece.
    memcpy(mtod(piece, void *), th, static_cast<size_t>(hlen));
    piece->m_len = hlen;
    if ((piece->m_next = m_copym(m, off, n, M_NOWAIT)) == nullptr) goto fail;
    piece->m_pkthdr.len = hlen + n;
    struct tnp_hdr *ph = hdr_of(piece);
    ph->th_frag = static_cast<uint8_t>(TNP_FRAG_MORE | num);
    ph->th_len = be16(static_cast<uint16_t>(n));
    // The last piece loses the more flag but keeps its number, as in 0x82 becoming 0x02.
    if (off + n >= m->m_pkthdr.len) ph->th_frag &= TNP_FRAG_NUM;
  }
  // Cut only now, because the loop copies from the tail and uses the full length as its bound. A
  // packet of 4016 bytes is trimmed by 2516 to the MTU of 1500.
  m_adj(m, mtu - m->m_pkthdr.len);
  th->th_frag = TNP_FRAG_MORE;
  th->th_len = be16(static_cast<uint16_t>(room));
  return m;
fail:
  m_freem_list(m);
  return nullptr;
}

// ---- output -------------------------------------------------------------------------

extern "C" int tnp_output_internal(struct mbuf *m, uint32_t dst, uint32_t src, int proto, struct ifl *ifl,
                                   struct tcb *tp, int version) {
  // The 8-bit broadcast forces version 1 and is looked up under the wide broadcast address.
  // Casting that to a byte further down gives 0xff on the wire again.
  if (dst == TNP_ADDR_BROADCAST_V1) {
    version = 1;
    dst = TNP_ADDR_BROADCAST;
  }
  struct tnp_neighbor *nbr = dst != TNP_ADDR_NONE ? tnp_neighbor_lookup(dst, ifl) : nullptr;
  if (nbr == nullptr) {
    m_freem(m);
    return EHOSTUNREACH;
  }
  // Version 0 asks for whatever version the neighbour speaks.
  if (version == 0) version = nbr->nbr_version;
  // A broadcast without a link goes out once for each broadcast entry. Copies are made before a
  // header is added, and each recursive call names its link, so it does not fan out again. The
  // result of those calls is ignored; the value returned concerns the original packet.
  if (ifl == nullptr && dst == TNP_ADDR_BROADCAST) {
    for (struct ifl *at = nbr->nbr_ifl; struct tnp_neighbor *next = tnp_neighbor_lookup_next(dst, at);
         at = next->nbr_ifl) {
      struct mbuf *copy = m_copypacket(m, M_NOWAIT);
      if (copy == nullptr) {
        m_freem(m);
        return ENOBUFS;
      }
      (void)tnp_output_internal(copy, dst, 0, proto, next->nbr_ifl, tp, version);
    }
  }
  int payload = m->m_pkthdr.len;
  int hlen = version >= 2 ? TNP_HDR_LEN : TNP_HDR_LEN_V1;
  if ((m = m_prepend_room(m, hlen, M_NOWAIT)) == nullptr) return ENOBUFS;
  struct tnp_hdr *th = hdr_of(m);
  memset(th, 0, static_cast<size_t>(hlen));
  th->th_vp = static_cast<uint8_t>(version << 4 | (proto & 0xf));
  th->th_len = be16(static_cast<uint16_t>(payload));
  th->th_seq = be16(tnp_seq++);
  // A socket's bound address overrides src, but only while it is still one of our own; otherwise
  // src is used, and 0 selects the default.
  uint32_t bound = tp != nullptr ? tcb_local_addr(tp) : 0;
  if (bound != 0 && tnp_addr_is_local(bound))
    src = bound;
  else if (src == 0)
    src = default_source();
  if (hlen == TNP_HDR_LEN) {
    th->th_dst = be32(dst);
    th->th_src = be32(src);
  } else {
    th->th_v1dst = static_cast<uint8_t>(dst);
    th->th_v1src = static_cast<uint8_t>(src);
  }
  if (int error = tnp_setsum(proto, &m, m->m_pkthdr.len - hlen)) return error;
  // tnp_setsum may have pulled the headers up into another mbuf, which makes the earlier pointer
  // stale.
  th = hdr_of(m);
  if (payload > nbr->nbr_mtu - hlen) {
    if ((m = tnp_fragment(m, nbr->nbr_mtu)) == nullptr) return ENOBUFS;
    th = hdr_of(m);
  } else {
    th->th_frag = 0;
  }
  tnp_dostats(th, TNPSTAT_OUT);
  bool local = tnp_addr_is_local(dst);
  int error = 0;
  while (m != nullptr) {
    // The link is saved and cleared first, since the packet is given away below and must not drag
    // the remaining pieces along.
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    // On products 35 to 46 TTP goes to the neighbour's output function even when the destination
    // is local.
    if (proto == TNP_PROTO_TTP && product_in(35, 46)) {
      error = nbr->nbr_output(nbr, m);
    } else if (local) {
      if ((error = ifq_enqueue(&tnplocalq, m)) != 0) {
        // A refused packet still belongs to the caller, hence the free.
        tnplocalq.ifq_drops++;
        m_freem(m);
      } else {
        netisr_schedule(NETISR_TNP);
      }
    } else {
      error = nbr->nbr_output(nbr, m);
    }
    m = next;
  }
  return error;
}

// ---- Ethernet output -----------------------------------------------------------------

extern "C" struct mbuf *tnp_ether_header_to_ether_vlan_header(struct mbuf *m, const struct ether_vlan_rec *vlan) {
  if (vlan->evr_tpid != ETHERTYPE_VLAN) return m;
  // Only a single tag can be written; any other count drops the packet, and tnp_ether_output
  // reports ENOBUFS.
  if (vlan->evr_ntags != 1) {
    m_freem(m);
    return nullptr;
  }
  return ether_header_to_ether_vlan_header(vlan->evr_vid, m);
}

extern "C" int tnp_ether_output(struct tnp_neighbor *nbr, struct mbuf *m) {
  ifl_t *ifl = nbr->nbr_ifl;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr || ifd->ifd_ops.output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (int error = ifd_output_refusal(ifd, ifl)) {
    m_freem(m);
    return error;
  }
  // Counted before the link header is added, so the byte count includes the TNP header but not the
  // 14 Ethernet bytes.
  ifl_count_output(ifl, static_cast<uint32_t>(m->m_pkthdr.len), 1);
  if ((m = m_prepend_room(m, ETHER_HDR_LEN, M_NOWAIT)) == nullptr) return ENOBUFS;
  // The neighbour entry holds a complete header, so nothing is resolved per packet.
  memcpy(mtod(m, void *), &nbr->nbr_lnkhdr, ETHER_HDR_LEN);
  if (qrv_in_psd()) {
    if (const struct ether_vlan_rec *vlan = ether_ifl_vlan(ifl)) {
      if ((m = tnp_ether_header_to_ether_vlan_header(m, vlan)) == nullptr) return ENOBUFS;
    }
  }
  return ifd->ifd_ops.output(ifd, m);
}

// ---- the platform's setters ---------------------------------------------------------

extern "C" void tnp_sys_set_cid(int cid) {
  // Only the low eight bits are kept.
  tnp_chassis_id = static_cast<uint8_t>(cid);
  if (tnp_chassis_id != 0) printf("INFO: Forcing the TNP chassis ID to be %d\n", cid);
}

extern "C" void tnp_sys_set_virt_cid(int vcid) {
  tnp_virt_chassis_id = static_cast<uint8_t>(vcid);
  if (tnp_virt_chassis_id != 0) printf("INFO: Forcing the TNP virtual chassis ID to be %d\n", vcid);
}

extern "C" void tnp_set_master_re(int which) {
  // The low byte is sign-extended, so 0xff stores -1, the same value as the initial state.
  tnp_master_re = static_cast<int8_t>(which & 0xff);
  qrv_update_system_state();
}

extern "C" uint32_t tnp_sys_addr_set_virtual_cid(uint32_t a) {
  // Replaces the six-bit chassis field and keeps bits 16 to 23, the partition and the node; all
  // other bits are cleared. Virtual chassis 3 turns 0x01000104 into 0x03000104.
  return ((static_cast<uint32_t>(tnp_virt_chassis_id) << 24) & 0x3fffffffu) | (a & 0xff0000) | (a & 0x1f00) |
         (a & 0x3f);
}

// ---- the domain ------------------------------------------------------------------------

namespace {
// Builds a row for a protocol without hooks of its own. pr_input stays null because tnp_input
// dispatches with its own switch.
constexpr struct protosw tnp_row(int16_t type, int16_t proto, uint16_t flags, struct pr_usrreqs *ur) {
  return {.pr_type = type,
          .pr_domain = &tnpdomain,
          .pr_protocol = proto,
          .pr_flags = flags,
          .pr_input = nullptr,
          .pr_output = nullptr,
          .pr_ctlinput = nullptr,
          .pr_ctloutput = nullptr,
          .pr_ousrreq = nullptr,
          .pr_init = nullptr,
          .pr_fasttimo = nullptr,
          .pr_slowtimo = nullptr,
          .pr_drain = nullptr,
          .pr_usrreqs = ur};
}
}  // namespace

// RDP is written out in full because it alone has option, start-up and timer hooks. The last row,
// with protocol 0, is the raw wildcard.
struct protosw tnpsw[5] = {
    tnp_row(SOCK_RAW, TNP_PROTO_CONTROL, PR_ATOMIC | PR_ADDR, &tnp_usrreqs),
    {.pr_type = SOCK_SEQPACKET,
     .pr_domain = &tnpdomain,
     .pr_protocol = TNP_PROTO_RDP,
     .pr_flags = PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL,
     .pr_input = nullptr,
     .pr_output = nullptr,
     .pr_ctlinput = nullptr,
     .pr_ctloutput = rdp_ctloutput,
     .pr_ousrreq = nullptr,
     .pr_init = rdp_init,
     .pr_fasttimo = rdp_fasttimo,
     .pr_slowtimo = rdp_slowtimo,
     .pr_drain = nullptr,
     .pr_usrreqs = &rdp_usrreqs},
    tnp_row(SOCK_DGRAM, TNP_PROTO_UDP, PR_ATOMIC | PR_ADDR, &tnp_usrreqs),
    tnp_row(SOCK_RAW, TNP_PROTO_TTP, PR_ATOMIC, &ttp_usrreqs),
    tnp_row(SOCK_RAW, TNP_PROTO_ANY, PR_ATOMIC | PR_ADDR, &tnp_usrreqs),
};

struct domain tnpdomain = {
    .dom_family = AF_TNP,
    .dom_name = "tnp",
    .dom_init = tnp_init,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = tnpsw,
    .dom_protoswNPROTOSW = tnpsw + sizeof(tnpsw) / sizeof(tnpsw[0]),
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 0,
    .dom_maxrtkey = 0,
};

DOMAIN_SET(tnp);

// ---- sysctls ---------------------------------------------------------------------------

SYSCTL_NODE(_net, OID_AUTO, tnp, CTLFLAG_RW, nullptr, "Trivial Network");
SYSCTL_UINT(_net_tnp, OID_AUTO, tnp_local_addr, CTLFLAG_RD, &tnp_local_addr, 0, "");
// Writable at run time; drain rereads it after each packet, so a change takes effect at once.
SYSCTL_INT(_net_tnp, OID_AUTO, tnp_max_intr_pkts, CTLFLAG_RW, &tnp_max_intr_pkts, 0, "");

namespace {
int sysctl_chassis_id(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  // The variable is one byte wide while sysctl_handle_int works on an int, so a widened copy is
  // handed out.
  int v = tnp_chassis_id;
  return sysctl_handle_int(oidp, &v, 0, req);
}
}  // namespace
SYSCTL_PROC(_net_tnp, OID_AUTO, tnp_chassis_id, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_chassis_id, "I", "");
