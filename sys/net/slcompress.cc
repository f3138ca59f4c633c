// TCP/IPv4 header compression for low-speed serial links. Each side keeps
// the last header of up to 16 connections; a packet of a known connection
// travels as a change mask and the deltas of the fields that moved, and the
// receiver rebuilds the header from its copy. A SYN, FIN or RST, a fragment
// and anything the deltas cannot say goes whole (uncompressed, naming its
// connection in the protocol field) so that both copies stay the same.

#include "net/slcompress.h"

#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/tcp.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {

constexpr uint8_t kProtoTcp = 6;

inline uint16_t get16(const uint16_t &v) { return ntohs(v); }
inline uint32_t get32(const uint32_t &v) { return ntohl(v); }

inline struct ip *ip_of(struct cstate *cs) { return reinterpret_cast<struct ip *>(cs->cs_hdr); }
inline struct tcphdr *tcp_of(uint8_t *ip) {
  return reinterpret_cast<struct tcphdr *>(ip + ip_hdrlen(reinterpret_cast<struct ip *>(ip)));
}

// The IP header checksum of a header in memory.
uint16_t ip_header_sum(const uint8_t *p, int len) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// ---- encoding ----
// A delta of 1..255 takes one byte, anything else a zero byte and two
// bytes; the "z" form also sends a zero delta, which means something for the
// urgent pointer and the IP id.
inline void encode(uint8_t *&cp, uint32_t n) {
  n &= 0xffff;
  if (n >= 256) {
    *cp++ = 0;
    *cp++ = static_cast<uint8_t>(n >> 8);
    *cp++ = static_cast<uint8_t>(n);
  } else {
    *cp++ = static_cast<uint8_t>(n);
  }
}
inline void encodez(uint8_t *&cp, uint32_t n) {
  n &= 0xffff;
  if (n >= 256 || n == 0) {
    *cp++ = 0;
    *cp++ = static_cast<uint8_t>(n >> 8);
    *cp++ = static_cast<uint8_t>(n);
  } else {
    *cp++ = static_cast<uint8_t>(n);
  }
}

// ---- decoding: a reader that refuses to run past the received bytes ----
struct reader {
  const uint8_t *cp;
  const uint8_t *end;
  bool bad = false;

  uint8_t byte() {
    if (cp >= end) {
      bad = true;
      return 0;
    }
    return *cp++;
  }
  uint32_t delta() {
    uint8_t b = byte();
    if (b != 0) return b;
    uint32_t hi = byte();
    return hi << 8 | byte();
  }
};

// Compares the fields that a compressed header cannot carry: version,
// header length and TOS, fragment word, TTL and protocol, the header
// lengths and both option areas.
bool same_fixed_fields(const struct ip *ip, const struct tcphdr *th, struct cstate *cs) {
  const struct ip *oip = ip_of(cs);
  const struct tcphdr *oth = tcp_of(cs->cs_hdr);
  int hlen = ip_hdrlen(ip);
  if (ip->ip_vhl != oip->ip_vhl || ip->ip_tos != oip->ip_tos || ip->ip_off != oip->ip_off ||
      ip->ip_ttl != oip->ip_ttl || ip->ip_p != oip->ip_p || th->th_off != oth->th_off)
    return false;
  if (hlen > IP_HDR_MIN && memcmp(ip + 1, oip + 1, static_cast<size_t>(hlen - IP_HDR_MIN)) != 0) return false;
  int thlen = tcp_hdrlen(th);
  if (thlen > 20 && memcmp(th + 1, oth + 1, static_cast<size_t>(thlen - 20)) != 0) return false;
  return true;
}

// Finds the send state of the packet's connection and moves it to the
// front of the ring; on a miss the least recently used state is taken over.
// *found says which.
struct cstate *find_send_state(struct slcompress *comp, const struct ip *ip, const struct tcphdr *th,
                               bool *found) {
  auto matches = [&](struct cstate *c) {
    const struct ip *o = ip_of(c);
    const struct tcphdr *ot = tcp_of(c->cs_hdr);
    return c->cs_hlen != 0 && ip->ip_src.s_addr == o->ip_src.s_addr && ip->ip_dst.s_addr == o->ip_dst.s_addr &&
           th->th_sport == ot->th_sport && th->th_dport == ot->th_dport;
  };
  struct cstate *lastcs = comp->last_cs;
  struct cstate *cs = lastcs->cs_next;
  *found = true;
  if (matches(cs)) return cs;  // already the most recent

  comp->sls_searches++;
  struct cstate *lcs = lastcs;
  do {
    if (cs == lastcs) {
      // A miss: the oldest state (lastcs) is taken over and becomes the
      // newest, which moving last_cs back one does.
      comp->sls_misses++;
      *found = false;
      comp->last_cs = lcs;
      return cs;
    }
    lcs = cs;
    cs = cs->cs_next;
  } while (!matches(cs));

  if (cs == lastcs) {
    comp->last_cs = lcs;
  } else {
    lcs->cs_next = cs->cs_next;
    cs->cs_next = lastcs->cs_next;
    lastcs->cs_next = cs;
  }
  return cs;
}

u_int send_uncompressed(struct slcompress *comp, struct cstate *cs, struct ip *ip, int hlen) {
  memcpy(cs->cs_hdr, ip, static_cast<size_t>(hlen));
  cs->cs_hlen = static_cast<uint16_t>(hlen);
  ip->ip_p = cs->cs_id;
  comp->last_xmit = cs->cs_id;
  return TYPE_UNCOMPRESSED_TCP;
}

}  // namespace

extern "C" {

void sl_compress_init(struct slcompress *comp, int max_state) {
  if (max_state == -1) {
    max_state = MAX_STATES - 1;
    memset(comp, 0, sizeof *comp);
  } else {
    if (max_state < 0 || max_state >= MAX_STATES) max_state = MAX_STATES - 1;
    memset(comp->tstate, 0, sizeof comp->tstate);
    memset(comp->rstate, 0, sizeof comp->rstate);
  }
  struct cstate *tstate = comp->tstate;
  for (int i = max_state; i > 0; i--) {
    tstate[i].cs_id = static_cast<uint8_t>(i);
    tstate[i].cs_next = &tstate[i - 1];
  }
  tstate[0].cs_id = 0;
  tstate[0].cs_next = &tstate[max_state];
  comp->last_cs = &tstate[0];
  comp->last_recv = 255;
  comp->last_xmit = 255;
  comp->flags = SLF_TOSS;
}

u_int sl_compress_tcp(struct mbuf *m, struct ip *ip, struct slcompress *comp, int compress_cid) {
  if ((get16(ip->ip_off) & (IP_MF | IP_OFFMASK)) != 0 || m->m_len < 40 || ip->ip_p != kProtoTcp)
    return TYPE_IP;
  int hlen = ip_hdrlen(ip);
  if (hlen < IP_HDR_MIN) return TYPE_IP;
  auto *th = reinterpret_cast<struct tcphdr *>(reinterpret_cast<uint8_t *>(ip) + hlen);
  if ((th->th_flags & (TH_SYN | TH_FIN | TH_RST | TH_ACK)) != TH_ACK) return TYPE_IP;
  // Header and options must lie in the first buffer, where ip points.
  hlen += tcp_hdrlen(th);
  if (tcp_hdrlen(th) < 20 || reinterpret_cast<uint8_t *>(ip) + hlen > m->m_data + m->m_len) return TYPE_IP;

  comp->sls_packets++;
  bool found = false;
  struct cstate *cs = find_send_state(comp, ip, th, &found);
  if (!found || !same_fixed_fields(ip, th, cs)) return send_uncompressed(comp, cs, ip, hlen);

  struct ip *oip = ip_of(cs);
  struct tcphdr *oth = tcp_of(cs->cs_hdr);
  uint8_t new_seq[16];
  uint8_t *cp = new_seq;
  u_int changes = 0;
  uint32_t delta;

  if (th->th_flags & TH_URG) {
    encodez(cp, get16(th->th_urp));
    changes |= NEW_U;
  } else if (th->th_urp != oth->th_urp) {
    // An urgent pointer that moved without URG: no encoding says that.
    return send_uncompressed(comp, cs, ip, hlen);
  }
  if ((delta = static_cast<uint16_t>(get16(th->th_win) - get16(oth->th_win))) != 0) {
    encode(cp, delta);
    changes |= NEW_W;
  }
  uint32_t delta_ack = get32(th->th_ack) - get32(oth->th_ack);
  if (delta_ack != 0) {
    if (delta_ack > 0xffff) return send_uncompressed(comp, cs, ip, hlen);
    encode(cp, delta_ack);
    changes |= NEW_A;
  }
  uint32_t delta_seq = get32(th->th_seq) - get32(oth->th_seq);
  if (delta_seq != 0) {
    if (delta_seq > 0xffff) return send_uncompressed(comp, cs, ip, hlen);
    encode(cp, delta_seq);
    changes |= NEW_S;
  }

  uint32_t last_data = static_cast<uint32_t>(get16(oip->ip_len) - hlen) & 0xffff;
  switch (changes) {
    case 0:
      // Nothing moved: data after a bare ACK (interactive traffic) goes
      // compressed; anything else is likely a retransmission, sent whole
      // in case the peer lost the compressed one.
      if (ip->ip_len != oip->ip_len && get16(oip->ip_len) == hlen) break;
      return send_uncompressed(comp, cs, ip, hlen);
    case SPECIAL_I:
    case SPECIAL_D:
      // Real changes that read as a special case.
      return send_uncompressed(comp, cs, ip, hlen);
    case NEW_S | NEW_A:
      if (delta_seq == delta_ack && delta_seq == last_data) {
        changes = SPECIAL_I;
        cp = new_seq;
      }
      break;
    case NEW_S:
      if (delta_seq == last_data) {
        changes = SPECIAL_D;
        cp = new_seq;
      }
      break;
    default:
      break;
  }

  if ((delta = static_cast<uint16_t>(get16(ip->ip_id) - get16(oip->ip_id))) != 1) {
    encodez(cp, delta);
    changes |= NEW_I;
  }
  if (th->th_flags & TH_PUSH) changes |= TCP_PUSH_BIT;
  uint16_t sum = get16(th->th_sum);
  memcpy(cs->cs_hdr, ip, static_cast<size_t>(hlen));
  cs->cs_hlen = static_cast<uint16_t>(hlen);

  // The compressed header replaces the tail of the original one in place.
  int deltas = static_cast<int>(cp - new_seq);
  uint8_t *out = reinterpret_cast<uint8_t *>(ip);
  if (compress_cid == 0 || comp->last_xmit != cs->cs_id) {
    comp->last_xmit = cs->cs_id;
    hlen -= deltas + 4;
    out += hlen;
    *out++ = static_cast<uint8_t>(changes | NEW_C);
    *out++ = cs->cs_id;
  } else {
    hlen -= deltas + 3;
    out += hlen;
    *out++ = static_cast<uint8_t>(changes);
  }
  auto gone = static_cast<int32_t>(reinterpret_cast<uint8_t *>(ip) + hlen - m->m_data);
  m->m_len -= gone;
  m->m_data += gone;
  if (m->m_flags & M_PKTHDR) m->m_pkthdr.len -= gone;
  *out++ = static_cast<uint8_t>(sum >> 8);
  *out++ = static_cast<uint8_t>(sum);
  memcpy(out, new_seq, static_cast<size_t>(deltas));
  comp->sls_compressed++;
  return TYPE_COMPRESSED_TCP;
}

int sl_uncompress_tcp_core(uint8_t *buf, int buflen, int total_len, u_int type, struct slcompress *comp,
                           uint8_t **hdrp, u_int *hlenp) {
  struct cstate *cs;
  switch (type) {
    case TYPE_UNCOMPRESSED_TCP: {
      if (buflen < IP_HDR_MIN) goto bad;
      auto *ip = reinterpret_cast<struct ip *>(buf);
      if (ip->ip_p >= MAX_STATES) goto bad;
      int hlen = ip_hdrlen(ip);
      if (hlen < IP_HDR_MIN || hlen + 20 > buflen) goto bad;
      int thlen = tcp_hdrlen(reinterpret_cast<struct tcphdr *>(buf + hlen));
      hlen += thlen;
      if (thlen < 20 || hlen > MAX_HDR || hlen > buflen) goto bad;
      cs = &comp->rstate[comp->last_recv = ip->ip_p];
      comp->flags &= static_cast<uint16_t>(~SLF_TOSS);
      ip->ip_p = kProtoTcp;
      memcpy(cs->cs_hdr, buf, static_cast<size_t>(hlen));
      cs->cs_hlen = static_cast<uint16_t>(hlen);
      comp->sls_uncompressedin++;
      *hdrp = cs->cs_hdr;
      *hlenp = static_cast<u_int>(hlen);
      return 0;
    }
    case TYPE_COMPRESSED_TCP:
      break;
    default:
      goto bad;
  }

  {
    comp->sls_compressedin++;
    reader r{buf, buf + (buflen > 0 ? buflen : 0)};
    u_int changes = r.byte();
    if (r.bad) goto bad;
    if (changes & NEW_C) {
      uint8_t id = r.byte();
      if (r.bad || id >= MAX_STATES) goto bad;
      comp->flags &= static_cast<uint16_t>(~SLF_TOSS);
      comp->last_recv = id;
    } else if (comp->flags & SLF_TOSS) {
      comp->sls_tossed++;
      return -1;
    }
    if (comp->last_recv >= MAX_STATES) goto bad;
    cs = &comp->rstate[comp->last_recv];
    // A connection never set up has no header to rebuild.
    if (cs->cs_hlen == 0) goto bad;

    // Decoded into a copy, so that a packet refused half-way leaves the
    // connection's header as it was.
    uint8_t hdr[MAX_HDR];
    memcpy(hdr, cs->cs_hdr, cs->cs_hlen);
    auto *ip = reinterpret_cast<struct ip *>(hdr);
    struct tcphdr *th = tcp_of(hdr);
    uint32_t last_data = static_cast<uint32_t>(get16(ip->ip_len) - cs->cs_hlen) & 0xffff;

    uint32_t sum = r.byte();
    sum = sum << 8 | r.byte();
    th->th_sum = htons(static_cast<uint16_t>(sum));
    if (changes & TCP_PUSH_BIT) th->th_flags |= TH_PUSH;
    else th->th_flags &= static_cast<uint8_t>(~TH_PUSH);

    switch (changes & SPECIALS_MASK) {
      case SPECIAL_I:
        th->th_ack = htonl(get32(th->th_ack) + last_data);
        th->th_seq = htonl(get32(th->th_seq) + last_data);
        break;
      case SPECIAL_D:
        th->th_seq = htonl(get32(th->th_seq) + last_data);
        break;
      default:
        if (changes & NEW_U) {
          th->th_flags |= TH_URG;
          th->th_urp = htons(static_cast<uint16_t>(r.delta()));
        } else {
          th->th_flags &= static_cast<uint8_t>(~TH_URG);
        }
        if (changes & NEW_W) th->th_win = htons(static_cast<uint16_t>(get16(th->th_win) + r.delta()));
        if (changes & NEW_A) th->th_ack = htonl(get32(th->th_ack) + r.delta());
        if (changes & NEW_S) th->th_seq = htonl(get32(th->th_seq) + r.delta());
        break;
    }
    if (changes & NEW_I) ip->ip_id = htons(static_cast<uint16_t>(get16(ip->ip_id) + r.delta()));
    else ip->ip_id = htons(static_cast<uint16_t>(get16(ip->ip_id) + 1));
    // Deltas that ran past the received bytes: some were lost on the line.
    if (r.bad) goto bad;

    int vjlen = static_cast<int>(r.cp - buf);
    int len = total_len - vjlen + cs->cs_hlen;
    if (total_len < vjlen || len > IP_MAXPACKET) goto bad;
    ip->ip_len = htons(static_cast<uint16_t>(len));
    ip->ip_sum = 0;
    ip->ip_sum = ip_header_sum(hdr, ip_hdrlen(ip));
    memcpy(cs->cs_hdr, hdr, cs->cs_hlen);
    *hdrp = cs->cs_hdr;
    *hlenp = cs->cs_hlen;
    return vjlen;
  }

bad:
  comp->sls_errorin++;
  comp->flags |= SLF_TOSS;
  return -1;
}

int sl_uncompress_tcp(uint8_t **bufp, int len, u_int type, struct slcompress *comp) {
  uint8_t *hdr;
  u_int hlen;
  int vjlen = sl_uncompress_tcp_core(*bufp, len, len, type, comp, &hdr, &hlen);
  if (vjlen < 0) return 0;
  if (vjlen == 0) return len;  // uncompressed: the packet is whole already

  uint8_t *cp = *bufp + vjlen;
  len -= vjlen;
  // The rebuilt IP header starts on a 4-byte boundary.
  if (uintptr_t off = reinterpret_cast<uintptr_t>(cp) & 3) {
    if (len > 0) memmove(cp - off, cp, static_cast<size_t>(len));
    cp -= off;
  }
  cp -= hlen;
  len += static_cast<int>(hlen);
  memcpy(cp, hdr, hlen);
  *bufp = cp;
  return len;
}

}  // extern "C"
