// AH on packets: the ICV over an IPv4 or IPv6 packet with the fields that
// change in transit counted as zeros, received AH verified and removed,
// and AH inserted behind the IP header of sent packets.

#include "i386/include/in_cksum.h"
#include "net/netisr.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_var.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sainfo.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// The bytes in front of the ICV. The ICV therefore starts at this offset in the header, and the
// whole header is this plus the row's sumsiz.
constexpr int kAhFixed = 12;  // next header, length, reserved, SPI, sequence
constexpr int kIp4 = 20;
constexpr int kIp6 = 40;
constexpr int kProtoAh = 51;
constexpr int kProtoVrrp = 112;
// Negative so that they cannot collide with a protocol number from a packet, which is 0 to 255; 0
// itself is a real value in the IPv6 walk.
constexpr int kWalkIp4 = -4;  // walk markers for the header at offset 0
constexpr int kWalkIp6 = -6;

struct ipsec_log_limit nosa4, tunnel4, nosa6;

// Reads a big-endian value byte by byte, so `p` may have any alignment: 12 34 gives 0x1234.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Keeps only the low 16 bits of `v`; the callers must have checked the range.
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Null both for an SA without authentication and for a number the table does not know. `sa` itself
// must not be null.
const struct ah_algorithm *auth_row(const struct ipsec_sa *sa) {
  return sa->sa_has_auth ? ah_algorithm_lookup(sa->sa_auth.word) : nullptr;
}

// A scratch copy of n bytes of the packet.
struct scratch {
  uint8_t small[64];
  // Points into the object itself until make() allocates, so a scratch must not be copied: the
  // copy would refer to the original's buffer.
  uint8_t *p = small;
  bool make(size_t n) {
    // Small requests need no allocation; a 24-byte AH header with a 12-byte ICV fits here.
    if (n <= sizeof small) return true;
    p = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT));
    return p != nullptr;
  }
  ~scratch() {
    if (p != small) free(p, M_TEMP);
  }
};

// Feeds [off, off + len) of the chain to the digest, buffer by buffer.
void ah_update_mbuf(const struct mbuf *m, int off, int len, const struct ah_algorithm *algo,
                    struct ah_digest_state *st) {
  // The common case of a range lying within the first buffer is fed in one call.
  if (off < m->m_len && off + len <= m->m_len) {
    algo->update(st, mtod(m, const uint8_t *) + off, static_cast<size_t>(len));
    return;
  }
  const struct mbuf *b = m;
  for (; b != nullptr; b = b->m_next) {
    // Finds the buffer that holds `off` and makes `off` relative to it. An offset at or past the
    // end of the chain panics below, so callers compare with the packet length first.
    if (off < b->m_len) break;
    off -= b->m_len;
  }
  if (b == nullptr) panic("ah_update_mbuf: wrong offset specified");
  // Only the first buffer is entered at an offset. With 10 bytes left in it and len = 50, 10 are
  // fed there and 40 from the following ones.
  for (; b != nullptr && len > 0; b = b->m_next, off = 0) {
    int n = b->m_len - off < len ? b->m_len - off : len;
    if (n > 0) algo->update(st, mtod(b, const uint8_t *) + off, static_cast<size_t>(n));
    len -= n;
  }
}

// Walks IPv4 options: zeroes the mutable ones in place. EINVAL for a bad one.
int walk_ip4_options(uint8_t *opt, int len) {
  for (int i = 0; i < len;) {
    uint8_t type = opt[i];
    // Bytes behind the end marker are not examined or zeroed; they enter the digest as they are.
    if (type == IPOPT_EOL) break;
    if (type == IPOPT_NOP) {
      i++;
      continue;
    }
    if (i + 1 >= len) {
      ipseclog(LOG_ERR, "ah4_calccksum: invalid IP option (type=%02x)\n", type);
      return EINVAL;
    }
    // Counts the type and length bytes too, so anything below 2 is malformed, and a 0 would keep
    // the loop at the same place.
    int olen = opt[i + 1];
    if (olen < 2 || i + olen > len) {
      ipseclog(LOG_ERR, "ah4_calccksum: invalid IP option (type=%02x len=%02x)\n", type, olen);
      return EINVAL;
    }
    switch (type) {
      // These types are digested with their contents. Any other option is cleared whole, type and
      // length byte included, which is why `olen` was read beforehand.
      case 130: case 133: case 134: case 148: case 149: break;
      default: memset(opt + i, 0, static_cast<size_t>(olen)); break;
    }
    i += olen;
  }
  return 0;
}

// Feeds the first AH header with its ICV field zeroed, or a later one as it
// stands; the header's length, or a negative errno.
int feed_ah(struct mbuf *m, int off, bool first, const struct ah_algorithm *algo, struct ah_digest_state *st,
            const struct ipsec_sa *sa) {
  // Two bytes are enough to learn the header's length; the full length is checked once it is
  // known.
  if (m->m_pkthdr.len < off + 2) return -EMSGSIZE;
  uint8_t h[2];
  m_copydata(m, off, 2, h);
  // The length byte counts 4-byte units less two: a value of 4 means (4 + 2) * 4 = 24 bytes.
  int totlen = (h[1] + 2) * 4;
  if (m->m_pkthdr.len < off + totlen) return -EMSGSIZE;
  // Only the outermost AH is the one being computed. A later one is ordinary content whose ICV is
  // already fixed, so it is digested unchanged.
  if (!first) {
    ah_update_mbuf(m, off, totlen, algo, st);
    return totlen;
  }
  const int sumsiz = algo->sumsiz(sa);
  // The header must have room for the ICV that is about to be zeroed; otherwise the memset would
  // leave the copied header.
  if (totlen - kAhFixed < sumsiz) return -EINVAL;
  scratch s;
  // The zeroing is done on a copy, because a received packet still needs its ICV for the
  // comparison afterwards.
  if (!s.make(static_cast<size_t>(totlen))) return -ENOBUFS;
  m_copydata(m, off, totlen, s.p);
  memset(s.p + kAhFixed, 0, static_cast<size_t>(sumsiz));
  algo->update(st, s.p, static_cast<size_t>(totlen));
  return totlen;
}

// Ends a digest and keeps sumsiz bytes of it in ans (16 bytes).
int finish(const struct ah_algorithm *algo, struct ah_digest_state *st, const struct ipsec_sa *sa, uint8_t *ans,
           size_t len, int error) {
  uint8_t sum[AH_MAXSUMSIZE];
  // Called even when the walk failed, since result is what wipes and frees the context that init
  // allocated.
  algo->result(st, sum, sizeof sum);
  const size_t sumsiz = static_cast<size_t>(algo->sumsiz(sa));
  // A caller's buffer that is too short is an error, not a reason to truncate the ICV.
  if (error == 0 && len < sumsiz) error = EINVAL;
  if (error == 0) memcpy(ans, sum, sumsiz < AH_ICVBUF ? sumsiz : AH_ICVBUF);
  memset(sum, 0, sizeof sum);
  return error;
}

}  // namespace

extern "C" {

// Looks at all `n` bytes without stopping at the first difference, so the running time does not
// tell how much of an ICV matched. Returns 1 for a difference, 0 for equality, and 0 for n = 0.
int ipsec_icv_differs(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; i++) d |= a[i] ^ b[i];
  return d != 0;
}

int ipsec_strip_header(struct mbuf *m, int off, int strip) {
  // When headers and stripped bytes are contiguous, the `off` bytes in front slide back over the
  // gap and the payload stays put. With a 20-byte IP header and a 24-byte AH, bytes 0-19 move to
  // 24-43 and the data start advances by 24. Pointers taken into the front before the call are
  // stale afterwards.
  if (m->m_len >= off + strip) {
    memmove(mtod(m, uint8_t *) + strip, mtod(m, uint8_t *), static_cast<size_t>(off));
    m->m_data += strip;
    m->m_len -= strip;
    m->m_pkthdr.len -= strip;
    return 1;
  }
  struct mbuf *rest = m_split(m, off, M_NOWAIT);
  // Reports failure without freeing the chain; the input routines drop it themselves.
  if (rest == nullptr) return 0;
  m_adj(rest, strip);
  m_cat(m, rest);
  m->m_pkthdr.len -= strip;
  return 1;
}

// The real AH header size for this SA, or 0 when it cannot be determined. ah6_output takes the 0
// as a reason to refuse the packet.
size_t ah_hdrlen(const struct ipsec_sa *sa) {
  if (ipsec_module_vector == nullptr || sa == nullptr) return 0;
  const struct ah_algorithm *a = auth_row(sa);
  return a != nullptr ? static_cast<size_t>(a->sumsiz(sa)) + kAhFixed : 0;
}

size_t ah_hdrsiz(const struct ipsec_sa *sa) {
  // The fallback for size estimates is a number above the 24 bytes that a 12-byte ICV needs, where
  // ah_hdrlen answers 0.
  if (sa == nullptr || ipsec_module_vector == nullptr) return 28;
  if (sa->sa_proto != kProtoAh) panic("unsupported mode passed to ah_hdrsiz");
  const struct ah_algorithm *a = auth_row(sa);
  if (a == nullptr) return 28;
  return static_cast<size_t>(a->sumsiz(sa)) + kAhFixed;
}

int ah4_calccksum(struct mbuf *m, uint8_t *ans, size_t len, const struct ah_algorithm *algo,
                  struct ipsec_sa *sa) {
  // The walk relies on the packet length in the header of the first buffer.
  if ((m->m_flags & M_PKTHDR) == 0) return EINVAL;
  struct ah_digest_state st = {};
  // After a failed init there is nothing to finish, so this is a direct return; every later exit
  // has to pass through finish().
  if (int error = algo->init(&st, sa); error != 0) return error;
  // `proto` says what lies at `off`. Each round digests one header and moves both on, starting
  // from the marker for the IP header and ending at the first protocol that is not AH.
  int off = 0, proto = kWalkIp4, error = 0;
  bool ahseen = false;
  while (error == 0) {
    if (proto == kWalkIp4) {
      if (m->m_pkthdr.len < kIp4) {
        error = EMSGSIZE;
        break;
      }
      struct ip iphdr;
      m_copydata(m, 0, kIp4, &iphdr);
      // Taken from the packet, so it can be anything from 0 to 60.
      const int hlen = (iphdr.ip_vhl & 0x0f) * 4;
      // Routers change these fields on the way, so both ends count them as zero. The edits are
      // made on a copy and leave the packet alone.
      iphdr.ip_ttl = 0;
      iphdr.ip_sum = 0;
      if (ip4_ah_cleartos) iphdr.ip_tos = 0;
      // The mask is applied in host order and selects which flag and offset bits count. It and the
      // TOS setting above must agree with the peer's handling, or the ICVs differ.
      iphdr.ip_off = htons(static_cast<uint16_t>(ntohs(iphdr.ip_off) & ip4_ah_offsetmask));
      algo->update(&st, reinterpret_cast<const uint8_t *>(&iphdr), kIp4);
      if (hlen > kIp4) {
        if (m->m_pkthdr.len < hlen) {
          error = EMSGSIZE;
          break;
        }
        // The largest header length is 15 * 4 = 60 bytes, which leaves at most 40 for options.
        uint8_t opts[40];
        m_copydata(m, kIp4, hlen - kIp4, opts);
        if ((error = walk_ip4_options(opts, hlen - kIp4)) != 0) break;
        algo->update(&st, opts, static_cast<size_t>(hlen - kIp4));
      }
      proto = iphdr.ip_p;
      off = hlen < kIp4 ? kIp4 : hlen;
    } else if (proto == kProtoAh) {
      uint8_t nxt;
      int n = feed_ah(m, off, !ahseen, algo, &st, sa);
      if (n < 0) {
        error = -n;
        break;
      }
      // feed_ah has already checked that the header lies within the packet, so this byte can be
      // read.
      m_copydata(m, off, 1, &nxt);
      ahseen = true;
      off += n;
      proto = nxt;
    } else {
      // Everything behind the headers is digested as it stands. The length test also keeps a
      // packet without payload from reaching the panic in ah_update_mbuf.
      if (m->m_pkthdr.len > off) ah_update_mbuf(m, off, m->m_pkthdr.len - off, algo, &st);
      break;
    }
  }
  return finish(algo, &st, sa, ans, len, error);
}

int ah6_calccksum(struct mbuf *m, uint8_t *ans, size_t len, const struct ah_algorithm *algo,
                  struct ipsec_sa *sa) {
  if ((m->m_flags & M_PKTHDR) == 0) return EINVAL;
  struct ah_digest_state st = {};
  if (int error = algo->init(&st, sa); error != 0) return error;
  int off = 0, proto = kWalkIp6, error = 0;
  bool ahseen = false;
  while (error == 0) {
    if (proto == kWalkIp6) {
      if (m->m_pkthdr.len < kIp6) {
        error = EINVAL;
        break;
      }
      uint8_t h[kIp6];
      m_copydata(m, 0, kIp6, h);
      // Read before the copy is modified. The payload length in h[4] and h[5] stays in the digest,
      // so a sender must have set its final value by now.
      proto = h[6];
      // Leaves the version and clears traffic class and flow label; the hop limit in h[7] goes
      // too, as it changes at each hop.
      h[0] = 0x60;
      h[1] = h[2] = h[3] = 0;
      h[7] = 0;
      // The kernel keeps a scope identifier inside some addresses. It has no meaning to the peer
      // and must not enter the digest.
      in6_clearscope(h + 8);
      in6_clearscope(h + 24);
      algo->update(&st, h, kIp6);
      off = kIp6;
      continue;
    }
    // These two headers carry options, some of which may change in transit, so they need a walk of
    // their own instead of being fed unchanged.
    if (proto == 0 || proto == 60) {
      if (m->m_pkthdr.len < off + 2) {
        error = EINVAL;
        break;
      }
      uint8_t b[2];
      m_copydata(m, off, 2, b);
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes and 255 means 2048.
      const int hlen = (b[1] + 1) * 8;
      if (hlen > 2048 || m->m_pkthdr.len < off + hlen) {
        error = EMSGSIZE;
        break;
      }
      scratch s;
      if (!s.make(static_cast<size_t>(hlen))) {
        error = ENOBUFS;
        break;
      }
      m_copydata(m, off, hlen, s.p);
      for (int i = 2; i < hlen && error == 0;) {
        // Type 0 is a single padding byte without a length; treating it like the others would
        // misread the next option's type as a length.
        if (s.p[i] == 0) {
          i++;
          continue;
        }
        if (i + 2 > hlen || i + 2 + s.p[i + 1] > hlen) {
          error = EINVAL;
          break;
        }
        const int dlen = s.p[i + 1];
        // This bit in the type marks data that may change on the way. Only the data is zeroed: an
        // option at i = 2 with 4 data bytes loses bytes 4 to 7, keeps type and length, and the
        // walk goes on at 8.
        if (s.p[i] & 0x20) memset(s.p + i + 2, 0, static_cast<size_t>(dlen));
        i += 2 + dlen;
      }
      // The breaks inside the option loop leave only that loop, so the error has to be tested
      // again to end the outer walk.
      if (error != 0) break;
      algo->update(&st, s.p, static_cast<size_t>(hlen));
      proto = s.p[0];
      off += hlen;
      continue;
    }
    if (proto == kProtoAh) {
      uint8_t nxt;
      int n = feed_ah(m, off, !ahseen, algo, &st, sa);
      if (n < 0) {
        error = -n;
        break;
      }
      m_copydata(m, off, 1, &nxt);
      ahseen = true;
      off += n;
      proto = nxt;
      continue;
    }
    // An inner IPv6 packet is payload: its header is digested whole, without the zeroing that the
    // outer one gets.
    if (proto == 41) {
      if (m->m_pkthdr.len > off) ah_update_mbuf(m, off, m->m_pkthdr.len - off, algo, &st);
      break;
    }
    int nxt = 0;
    int next = ip6_nexthdr(m, off, proto, &nxt);
    // No further header follows, so the rest of the packet is fed in one go and the walk ends.
    if (next < 0) {
      if (m->m_pkthdr.len > off) ah_update_mbuf(m, off, m->m_pkthdr.len - off, algo, &st);
      break;
    }
    // The next header must lie further on and within the packet. Without the first test a header
    // that does not advance would be walked forever.
    if (next <= off || next > m->m_pkthdr.len) {
      error = EINVAL;
      break;
    }
    ah_update_mbuf(m, off, next - off, algo, &st);
    off = next;
    proto = nxt;
  }
  return finish(algo, &st, sa, ans, len, error);
}

// Returns a pointer to the last address of a source route inside the packet, or null if there is
// none or the options are malformed. Header and options must be contiguous in the first buffer,
// and the pointer is valid only as long as that buffer stays in place.
const uint8_t *ah4_finaldst(struct mbuf *m) {
  if (m->m_len < kIp4) {
    ipseclog(LOG_DEBUG, "ah4_finaldst: parameter mbuf wrong (not pulled up)\n");
    return nullptr;
  }
  const struct ip *ip = mtod(m, const struct ip *);
  const int hlen = (ip->ip_vhl & 0x0f) * 4;
  if (m->m_len < hlen) {
    ipseclog(LOG_DEBUG, "ah4_finaldst: parameter mbuf wrong (not pulled up)\n");
    return nullptr;
  }
  if (hlen == kIp4) return nullptr;
  if (hlen < kIp4) {
    ipseclog(LOG_DEBUG, "ah4_finaldst: wrong optlen %d\n", hlen - kIp4);
    return nullptr;
  }
  const uint8_t *q = mtod(m, const uint8_t *) + kIp4;
  const int optlen = hlen - kIp4;
  for (int i = 0; i < optlen;) {
    if (q[i] == IPOPT_EOL) break;
    if (q[i] == IPOPT_NOP) {
      i++;
      continue;
    }
    if (i + 1 >= optlen) return nullptr;
    const int olen = q[i + 1];
    if (q[i] == IPOPT_LSRR || q[i] == IPOPT_SSRR) {
      if (olen < 6 || i + olen > optlen) {
        ipseclog(LOG_ERR, "ip_finaldst: invalid IP option (code=%02x len=%02x)\n", q[i], olen);
        return nullptr;
      }
      // The route's final hop is its last 4 bytes. For an option of 11 bytes at i = 0, 3 bytes of
      // preamble and two addresses, this points at byte 7.
      return q + i + olen - 4;
    }
    if (olen < 2 || i + olen > optlen) {
      ipseclog(LOG_ERR, "ip_finaldst: invalid IP option (code=%02x len=%02x)\n", q[i], olen);
      return nullptr;
    }
    i += olen;
  }
  return nullptr;
}

// Takes over the packet: on each path it is freed or handed to another input routine. The order is
// lookup, length check, replay check, digest, comparison, and only then window update and removal
// of the header.
void ah4_input(struct mbuf *m, int off) {
  // m_pullup frees the chain when it fails, so this path must not free it again.
  if (m->m_len < off + kAhFixed && (m = m_pullup(m, off + kAhFixed)) == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 AH input: can't pullup; dropping the packet \n");
    ipsecstat.in_inval++;
    return;
  }
  const uint8_t *ah = mtod(m, const uint8_t *) + off;
  // Copied by value because the later pullup may move the headers and leave `ah` pointing at old
  // storage.
  const uint8_t nxt = ah[0], plen = ah[1];
  uint32_t spi, seq;
  memcpy(&spi, ah + 4, 4);
  memcpy(&seq, ah + 8, 4);
  // Only the sequence number is turned into host order; `spi` stays in network order for the
  // lookup and is converted just for log messages.
  seq = ntohl(seq);
  struct ip *ip = mtod(m, struct ip *);
  const int hlen = (ip->ip_vhl & 0x0f) * 4;
  if (nxt == kProtoVrrp) {
    rip_input(m, off);
    return;
  }
  if (nxt == 4 && hlen == kIp4) {
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  if (ipsec_module_vector == nullptr || ipsec_module_vector->ah4_calccksum == nullptr) {
    m_freem(m);
    return;
  }
  struct ipsec_sa *sa = ipsec_sadb_inbound_lookup(spi, kProtoAh, &ip->ip_dst);
  if (sa == nullptr) {
    ipsecstat.in_nosa++;
    ipseclog_limited(&nosa4, LOG_WARNING, "IPv4 AH input: no key association found for %s \n",
                     ipsec4_logpacketstr(ip, spi, seq));
    m_freem(m);
    return;
  }
  if (sa->sa_mode == SADB_MODE_TUNNEL && hlen == kIp4) {
    ipsecstat.in_inval++;
    ipseclog_limited(&tunnel4, LOG_DEBUG,
                     "IPv4 AH input: Tunnel mode SA cannot be used for transport mode services. %s %s\n",
                     ipsec4_logpacketstr(ip, spi, seq), ipsec_logsastr(ip, sa));
    m_freem(m);
    return;
  }
  if (!sa->sa_has_auth) {
    ipseclog(LOG_DEBUG, "IPv4 AH input: unspecified authentication algorithm for spi %u", ntohl(spi));
    ipsecstat.in_badspi++;
    m_freem(m);
    return;
  }
  const struct ah_algorithm *a = auth_row(sa);
  if (a == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 AH input: no authentication algorithm, strange! %u", sa->sa_auth.word);
    ipsecstat.in_nosa++;
    m_freem(m);
    return;
  }
  const int siz = a->sumsiz(sa);
  // The length byte must match the SA's ICV size exactly: for 12 bytes it has to be 4, as 4 * 4 -
  // 4 = 12. A value of 0 gives -4 and never matches.
  if (plen * 4 - 4 != siz) {
    ipseclog(LOG_NOTICE, "IPv4 AH input: sum length mismatch (%d should be %u): %s\n", plen * 4 - 4,
             static_cast<unsigned>(siz), ipsec4_logpacketstr(ip, spi, seq));
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  if (m->m_len < off + 16 + siz && (m = m_pullup(m, off + 16 + siz)) == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 AH input: can't pullup;dropping the packet\n");
    ipsecstat.in_inval++;
    return;
  }
  // Reloaded because the pullup may have moved the IP header.
  ip = mtod(m, struct ip *);
  ipseclog(LOG_DEBUG, "IPv4 AH Input: %s \n", ipsec4_logpacketstr(ip, spi, seq));
  // A first look at the window spares the digest for a sequence number that is already known to be
  // unacceptable. It changes nothing in this routine's eyes; the window is updated only after the
  // ICV has matched.
  if (sa->sa_replay != 0 && ipsec_chkreplay(seq, sa) == 0) {
    ipsecstat.in_ahreplay++;
    ipseclog(LOG_WARNING, "IPv4 AH input: replay packet in IPv4 AH input: %s %s\n",
             ipsec4_logpacketstr(ip, spi, seq), ipsec_logsastr(ip, sa));
    m_freem(m);
    return;
  }
  uint8_t sum[AH_ICVBUF] = {};
  // The packet is not modified by this, so the received ICV can still be read from it below.
  if (ipsec_module_vector->ah4_calccksum(m, sum, static_cast<size_t>(siz), a, sa) != 0) {
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  // Counts a computed digest, whether or not it then matches. The mask keeps the algorithm number
  // within a table of 256 entries.
  ipsecstat.in_ahhist[sa->sa_auth.word & 0xff]++;
  if (ipsec_icv_differs(mtod(m, const uint8_t *) + off + kAhFixed, sum, static_cast<size_t>(siz))) {
    ipseclog(LOG_WARNING, "IPv4 AH input: checksum mismatch, authentication failed, %s %s\n",
             ipsec4_logpacketstr(ip, spi, seq), ipsec_logsastr(ip, sa));
    ipsecstat.in_ahauthfail++;
    m_freem(m);
    return;
  }
  m->m_flags |= M_AUTHIPHDR | M_AUTHIPDGM;
  ipsecstat.in_ahauthsucc++;
  // Runs after authentication so that a packet with a wrong ICV cannot advance the window; it can
  // still refuse the number, which counts as a replay.
  if (sa->sa_replay != 0 && ipsec_updatereplay(seq, sa) != 0) {
    ipsecstat.in_ahreplay++;
    m_freem(m);
    return;
  }
  const int strip = kAhFixed + siz;
  // The pullup above made off + 16 + siz bytes contiguous, more than off + strip, so the header is
  // removed in place here.
  if (!ipsec_strip_header(m, off, strip)) {
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  if (m->m_len < kIp4 && (m = m_pullup(m, kIp4)) == nullptr) {
    ipsecstat.in_inval++;
    return;
  }
  ip = mtod(m, struct ip *);
  // The total length loses what was stripped, for instance 84 - 24 = 60, and the protocol field
  // takes the value that AH carried, so the packet reads as if AH had never been there.
  ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) - strip));
  ip->ip_p = nxt;
  // Without memory for the tag the packet goes on untagged, as received
  // in the clear: the receiving socket's IPsec binding decides.
  (void)ipsec_set_sa_in_mbuf(m, sa);
  ipsecstat.in_success++;
  // The payload now begins where AH did, so `off` still points at the right place for the next
  // protocol.
  inetsw[ip_protox[nxt]].pr_input(m, off);
}

int ah6_input(struct mbuf **mp, int *offp, int) {
  struct mbuf *m = *mp;
  const int off = *offp;
  // Captures `m` by reference, so it frees the chain that is current at the time of the call, even
  // after a reload. The caller's pointer is cleared so that the freed packet is not used again. A
  // null counter means the event was counted already.
  auto drop = [&](uint64_t *counter) {
    if (counter != nullptr) (*counter)++;
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  };
  if (ip6_exthdr_check(mp, off, kAhFixed) != 0) return IP6_PROTO_FAILED;
  // The check works through `mp` and may replace the chain, so `m` and the pointers into it are
  // taken afresh after each call.
  m = *mp;
  const uint8_t *ah = mtod(m, const uint8_t *) + off;
  const uint8_t nxt = ah[0], plen = ah[1];
  uint32_t spi, seq;
  memcpy(&spi, ah + 4, 4);
  memcpy(&seq, ah + 8, 4);
  seq = ntohl(seq);
  // A payload length of zero is how a jumbogram shows itself; its real length is in an option that
  // this code does not read.
  if (get16(mtod(m, const uint8_t *) + 4) == 0) {
    ipseclog(LOG_ERR, "IPv6 AH input: AH with IPv6 jumbogram is not supported.\n");
    return drop(&ipsec6stat.in_inval);
  }
  struct ipsec_sa *sa = ipsec6_sadb_inbound_lookup(spi, kProtoAh);
  if (sa == nullptr) {
    ipsec6stat.in_nosa++;
    ipseclog_limited(&nosa6, LOG_WARNING, "IPv6 AH input: no key association found for spi %u\n", ntohl(spi));
    return drop(nullptr);
  }
  if (!sa->sa_has_auth) {
    ipseclog(LOG_DEBUG, "IPv6 AH input: unspecified authentication algorithm for spi %u\n", ntohl(spi));
    return drop(&ipsec6stat.in_badspi);
  }
  const struct ah_algorithm *a = auth_row(sa);
  if (a == nullptr) {
    ipseclog(LOG_DEBUG, "IPv6 AH input: unsupported authentication algorithm for spi %u\n", ntohl(spi));
    return drop(&ipsec6stat.in_nosa);
  }
  const int siz = a->sumsiz(sa);
  if (plen * 4 - 4 != siz) {
    ipseclog(LOG_NOTICE, "IPv6 AH input: sum length mismatch (%d should be %lu): %s\n", plen * 4 - 4,
             static_cast<unsigned long>(siz), ipsec6_logpacketstr(mtod(m, const uint8_t *), spi, seq));
    return drop(&ipsec6stat.in_inval);
  }
  if (ip6_exthdr_check(mp, off, 16 + siz) != 0) return IP6_PROTO_DONE;
  m = *mp;
  const uint8_t *ip6 = mtod(m, const uint8_t *);
  ipseclog(LOG_DEBUG, "IPv6 AH Input: %s \n", ipsec6_logpacketstr(ip6, spi, seq));
  // As on the IPv4 side, only a preliminary test; the window is updated after the comparison has
  // succeeded.
  if (sa->sa_replay != 0 && ipsec_chkreplay(seq, sa) == 0) {
    ipseclog(LOG_WARNING, "IPv6 AH input: replay packet, %s %s\n", ipsec6_logpacketstr(ip6, spi, seq),
             ipsec6_logsastr(ip6, sa));
    return drop(&ipsec6stat.in_ahreplay);
  }
  uint8_t sum[AH_ICVBUF] = {};
  if (ah6_calccksum(m, sum, static_cast<size_t>(siz), a, sa) != 0) return drop(&ipsec6stat.in_inval);
  ipsec6stat.in_ahhist[sa->sa_auth.word & 0xff]++;
  if (ipsec_icv_differs(mtod(m, const uint8_t *) + off + kAhFixed, sum, static_cast<size_t>(siz))) {
    ipseclog(LOG_WARNING, "IPv6 AH input: checksum mismatch, authentication failed, %s %s\n",
             ipsec6_logpacketstr(ip6, spi, seq), ipsec6_logsastr(ip6, sa));
    return drop(&ipsec6stat.in_ahauthfail);
  }
  m->m_flags |= M_AUTHIPHDR | M_AUTHIPDGM;
  ipsec6stat.in_ahauthsucc++;
  if (sa->sa_replay != 0 && ipsec_updatereplay(seq, sa) != 0) return drop(&ipsec6stat.in_ahreplay);
  const int strip = kAhFixed + siz;
  // For a tunnel, the outer header, any extension headers and AH are cut off together, and the
  // inner packet is queued as new IPv6 input.
  if (ipsec6_tunnel_validate(m, off + strip, nxt, sa)) {
    m_adj(m, off + strip);
    // The inner IPv6 header must be contiguous. m_pullup has freed the chain if it fails, hence
    // only the caller's pointer is cleared.
    if (m->m_len < kIp6 && (m = m_pullup(m, kIp6)) == nullptr) {
      ipsec6stat.in_inval++;
      *mp = nullptr;
      return IP6_PROTO_FAILED;
    }
    // The marks spoke of the outer packet and must not be carried over to the inner one, which
    // starts input processing anew.
    m->m_flags &= ~(M_AUTHIPHDR | M_AUTHIPDGM);
    *mp = nullptr;
    if (netisr_queue(NETISR_IPV6, m) != 0) {
      ipsec6stat.in_inval++;
      return IP6_PROTO_FAILED;
    }
    ipsec6stat.in_success++;
    return IP6_PROTO_DONE;
  }
  // Finds the byte that names AH as next header, in the IPv6 header or an extension header. It
  // must be patched before the strip, which moves the front of the packet and would leave `prev`
  // pointing at the old place.
  uint8_t *prev = ip6_get_prevhdr(m, off);
  if (prev == nullptr) return drop(&ipsec6stat.in_inval);
  *prev = nxt;
  if (!ipsec_strip_header(m, off, strip)) return drop(&ipsec6stat.in_inval);
  uint8_t *h = mtod(m, uint8_t *);
  // The payload length at offset 4 excludes the fixed IPv6 header but includes AH, so it shrinks
  // by the stripped bytes.
  put16(h + 4, static_cast<uint32_t>(get16(h + 4) - strip));
  // Without memory for the tag the packet goes on untagged, as received
  // in the clear: the receiving socket's IPsec binding decides.
  (void)ipsec_set_sa_in_mbuf(m, sa);
  ipsec6stat.in_success++;
  *mp = m;
  // Returning the next header number tells the caller to continue with it at the unchanged offset;
  // the FAILED and DONE results mean that there is no packet left to continue with.
  return nxt;
}

// Frees the packet on every error return; on success it stays with the caller, with AH in place.
int ah4_output(struct mbuf *m, struct ipsec_sa *sa) {
  if (ipsec_module_vector == nullptr || ipsec_module_vector->ah4_calccksum == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  const struct ah_algorithm *a = auth_row(sa);
  if (a == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  struct ip *ip = mtod(m, struct ip *);
  const int hlen = (ip->ip_vhl & 0x0f) * 4;
  // The first buffer must hold the IP header with its options and nothing else, because AH is
  // inserted directly behind that buffer.
  if (m->m_len != hlen) panic("ah4_output: assumption failed (first mbuf length)");
  const int siz = a->sumsiz(sa);
  const int ahlen = kAhFixed + siz;
  uint8_t *ah = ipsec_room_behind_first(m, ahlen);
  if (ah == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 AH output: ENOBUFS %d\n", 197);
    m_freem(m);
    return ENOBUFS;
  }
  m->m_pkthdr.len += ahlen;
  ipseclog(LOG_DEBUG, "IPv4 AH Output: %s \n", ipsec4_logpacketstr(ip, sa->sa_spi, sa->sa_rpl.count + 1));
  ah[0] = ip->ip_p;
  // The length byte in 4-byte units less two: 12 / 4 + 1 = 4 for a 24-byte header, the value
  // ah4_input checks for.
  ah[1] = static_cast<uint8_t>(siz / 4 + 1);
  ah[2] = ah[3] = 0;
  memcpy(ah + 4, &sa->sa_spi, 4);
  // With a replay window in use, the last number may not be followed by 0 unless the SA permits
  // wrapping.
  if (sa->sa_replay != 0 && sa->sa_rpl.count == 0xFFFFFFFFu && (sa->sa_flags & SADB_FLAG_SEQ_WRAP) == 0) {
    ipseclog(LOG_WARNING, "IPv4 AH output: replay counter overflowed %s \n", ipsec_logsastr(ip, sa));
    ipsecstat.out_inval++;
    m_freem(m);
    return EINVAL;
  }
  // Incremented before use, so a counter at 0 sends 1 first. The number is consumed even if a
  // later step fails, and is not given out twice that way.
  sa->sa_rpl.count++;
  uint32_t seq = htonl(sa->sa_rpl.count);
  memcpy(ah + 8, &seq, 4);
  memset(ah + kAhFixed, 0, static_cast<size_t>(siz));
  // Protocol and total length must have their final values before the digest: both are covered by
  // it, and the walk finds AH only through this field.
  ip->ip_p = kProtoAh;
  if (ntohs(ip->ip_len) + ahlen >= IP_MAXPACKET) {
    ipseclog(LOG_ERR, "IPv4 AH output: size exceeds limit\n");
    ipsecstat.out_inval++;
    m_freem(m);
    return EMSGSIZE;
  }
  ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) + ahlen));
  // A source-routed packet is signed as its final destination sees it.
  struct in_addr dst = ip->ip_dst;
  if (const uint8_t *fin = ah4_finaldst(m); fin != nullptr) memcpy(&ip->ip_dst, fin, 4);
  uint8_t sum[AH_ICVBUF] = {};
  int error = ipsec_module_vector->ah4_calccksum(m, sum, static_cast<size_t>(siz), a, sa);
  // The real next hop goes back in before the packet leaves; the substituted address was needed
  // only for the digest.
  ip->ip_dst = dst;
  if (error != 0) {
    ipseclog(LOG_ERR, "IPv4 AH output: error after ah4_calccksum\n");
    ipsecstat.out_inval++;
    m_freem(m);
    return error;
  }
  memcpy(ah + kAhFixed, sum, static_cast<size_t>(siz));
  // The header checksum comes last, over the final header. Filling it in does not disturb the ICV,
  // which counted this field as zero.
  ip->ip_sum = 0;
  ip->ip_sum = in_checksum(m, hlen, 0, 0);
  ipsecstat.out_success++;
  ipsecstat.out_ahhist[sa->sa_auth.word & 0xff]++;
  return 0;
}

// Inserts AH in front of buffer `md`, and `nexthdrp` is the byte of the preceding header that
// names what follows. The packet is freed on error and stays with the caller on success.
int ah6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa) {
  if (m->m_len < kIp6) {
    ipseclog(LOG_DEBUG, "IPv6 AH output: first mbuf too short\n");
    m_freem(m);
    return EINVAL;
  }
  // Also 0 when the IPsec module is not loaded or the algorithm is unknown, so both cases end here
  // before the chain is touched.
  const size_t ahlen = ah_hdrlen(sa);
  if (!sa->sa_has_auth || ahlen == 0) {
    m_freem(m);
    return EINVAL;
  }
  // Looks for the buffer whose successor is `md`. A null `md` matches the last buffer, so AH then
  // goes to the end of the chain.
  struct mbuf *mprev = m;
  while (mprev != nullptr && mprev->m_next != md) mprev = mprev->m_next;
  if (mprev == nullptr) {
    ipseclog(LOG_DEBUG, "IPv6 AH output: md is not in chain\n");
    m_freem(m);
    return EINVAL;
  }
  struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
  // A plain buffer holds MLEN bytes; a longer header needs a cluster, and if none could be
  // attached the buffer is given up as well.
  if (n != nullptr && ahlen > MLEN) {
    m_addclust(n, M_NOWAIT);
    if ((n->m_flags & M_EXT) == 0) {
      m_freeone(n);
      n = nullptr;
    }
  }
  if (n == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  n->m_len = static_cast<int>(ahlen);
  n->m_next = md;
  mprev->m_next = n;
  m->m_pkthdr.len += static_cast<int>(ahlen);
  // The payload length field has 16 bits, so everything behind the 40-byte header may be at most
  // 65535 bytes, the new AH included.
  if (m->m_pkthdr.len > 65535 + kIp6) {
    ipseclog(LOG_ERR, "IPv6 AH output: AH with IPv6 jumbogram is not supported\n");
    m_freem(m);
    return EINVAL;
  }
  uint8_t *ip6 = mtod(m, uint8_t *);
  put16(ip6 + 4, static_cast<uint32_t>(m->m_pkthdr.len - kIp6));
  const struct ah_algorithm *a = auth_row(sa);
  if (a == nullptr) {
    ipseclog(LOG_ERR, "IPv6 AH output: unsupported algorithm, SPI=%u\n", ntohl(sa->sa_spi));
    ipsec6stat.out_inval++;
    m_freem(m);
    return EINVAL;
  }
  const int siz = a->sumsiz(sa);
  ipseclog(LOG_DEBUG, "IPv6 AH output: %s \n", ipsec6_logpacketstr(ip6, sa->sa_spi, sa->sa_rpl.count + 1));
  uint8_t *ah = mtod(n, uint8_t *);
  // The old value has to be saved in AH before the byte is overwritten, and both must happen
  // before the digest, whose walk reaches AH through this chain of numbers.
  ah[0] = *nexthdrp;
  *nexthdrp = kProtoAh;
  ah[1] = static_cast<uint8_t>(siz / 4 + 1);
  ah[2] = ah[3] = 0;
  memcpy(ah + 4, &sa->sa_spi, 4);
  // The same rule as for IPv4: no wrap of the counter under a replay window unless the SA's flag
  // allows it.
  if (sa->sa_replay != 0 && sa->sa_rpl.count == 0xFFFFFFFFu && (sa->sa_flags & SADB_FLAG_SEQ_WRAP) == 0) {
    ipseclog(LOG_WARNING, "IPv6 AH output: replay counter overflowed. %s\n", ipsec6_logsastr(ip6, sa));
    ipsec6stat.out_inval++;
    m_freem(m);
    return EINVAL;
  }
  sa->sa_rpl.count++;
  uint32_t seq = htonl(sa->sa_rpl.count);
  memcpy(ah + 8, &seq, 4);
  memset(ah + kAhFixed, 0, static_cast<size_t>(siz));
  uint8_t sum[AH_ICVBUF] = {};
  int error = ah6_calccksum(m, sum, static_cast<size_t>(siz), a, sa);
  // Counted before the error is examined, so failed computations are included here, while
  // ah4_output counts only finished packets.
  ipsec6stat.out_ahhist[sa->sa_auth.word & 0xff]++;
  if (error != 0) {
    ipsec6stat.out_inval++;
    m_freem(m);
    return error;
  }
  // The digest treated this field as zeros, so writing the ICV now does not invalidate it.
  memcpy(ah + kAhFixed, sum, static_cast<size_t>(siz));
  ipsec6stat.out_success++;
  return 0;
}

}  // extern "C"

namespace {

// Path-MTU news about a packet that left through an inbound SA's peer:
// the packet's own destination gets the smaller MTU, when the SA of the
// SPI it carried exists.
void ipsec6_mtu_notice(int cmd, const struct sockaddr *sa, struct ip6ctlparam *cp, int hdrlen, int spioff,
                       uint8_t proto) {
  const auto *s = reinterpret_cast<const uint8_t *>(sa);
  // The address must start with the length and family bytes of an IPv6 socket address, 28 each,
  // and the command must be in the known range before anything else is read.
  if (s == nullptr || s[0] != 28 || s[1] != 28 || cmd < 0 || cmd > 21) return;
  if (cp == nullptr || cp->ip6c_m == nullptr || cmd != PRC6_MSGSIZE) return;
  // The returned packet may be cut short; without the full header in it the SPI cannot be read.
  if (cp->ip6c_m->m_pkthdr.len < cp->ip6c_off + hdrlen) return;
  uint32_t spi;
  m_copydata(cp->ip6c_m, cp->ip6c_off + spioff, 4, &spi);
  // News about an SPI without an SA is ignored, so it cannot change the MTU of a path that this
  // host does not protect.
  if (ipsec6_sadb_inbound_lookup(spi, proto) == nullptr) return;
  // The offending packet's destination, 32 bytes into the ICMPv6 message.
  if (cp->ip6c_icmp6 != nullptr) memcpy(cp->ip6c_finaldst, cp->ip6c_icmp6 + 32, 16);
  icmp6_mtudisc_update(cp, 1);
}

}  // namespace

extern "C" {

void ah6_ctlinput(int cmd, struct sockaddr *sa, void *d) {
  // In AH the SPI lies 4 bytes into the 12-byte fixed part.
  ipsec6_mtu_notice(cmd, sa, static_cast<struct ip6ctlparam *>(d), kAhFixed, 4, kProtoAh);
}

void esp6_ctlinput(int cmd, struct sockaddr *sa, void *d) {
  const auto *s = reinterpret_cast<const uint8_t *>(sa);
  auto *cp = static_cast<struct ip6ctlparam *>(d);
  // Checked here as well as in ipsec6_mtu_notice, because the transports are notified before that
  // function gets to its own tests.
  if (s == nullptr || s[0] != 28 || s[1] != 28 || cmd < 0 || cmd > 21 || cp == nullptr || cp->ip6c_m == nullptr)
    return;
  // The transports first, told only where the packet came from.
  struct ip6ctlparam upper = {};
  memcpy(upper.ip6c_src, cp->ip6c_src, sizeof upper.ip6c_src);
  // `upper` is zero apart from the source address, so its packet pointer is null and the
  // transports get no encrypted bytes to interpret as their own header.
  pfctlinput2(cmd, sa, &upper);
  // ESP begins with the SPI, so it is read at offset 0, and 8 bytes of the header must be present.
  ipsec6_mtu_notice(cmd, sa, cp, 8, 0, 50);
}

}  // extern "C"
