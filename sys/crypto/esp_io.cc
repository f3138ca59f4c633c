// ESP on packets: received ESP authenticated, decrypted in place and
// handed to the next protocol (or, through a tunnel-mode SA, to IPv4 or
// IPv6 input again); sent packets given the ESP header, padding, trailer,
// encryption and the ICV behind the IP header. The transforms are the rows
// of the ESP and authentication tables.

#include "crypto/esp_core.h"
#include "i386/include/in_cksum.h"
#include "net/netisr.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet6/ip6_var.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sainfo.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "dev/random/randomdev.h"

// Inbound packets pass a fixed order of steps: SA lookup by SPI, early replay test, ICV over the
// still encrypted bytes, replay window update, decryption, removal of the trailer, then either a
// requeue of the inner packet or removal of the ESP header in front of the payload. Outbound
// packets enter through esp4_output or esp6_output and share esp_output, which makes the payload
// private, puts header and trailer around it, encrypts it and computes the ICV last. IPv4 input
// and esp_output reach esp_auth through ipsec_module_vector and refuse packets while that is
// empty. Input and output functions consume the packet on failure; after a successful esp_output
// it still belongs to the caller.
extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

namespace {

// The SPI and the sequence number, four bytes each; the IV, if the SA has one, follows them.
constexpr int kEspHdr = 8;
constexpr int kIp4 = 20;
constexpr int kIp6 = 40;
constexpr int kProtoEsp = 50;
constexpr int kMaxPad = 232;  // random padding never makes the trailer longer

struct ipsec_log_limit nosa4, tunnel4, nosa6;

struct ip *ip4(struct mbuf *m) { return mtod(m, struct ip *); }
uint8_t *ip6h(struct mbuf *m) { return mtod(m, uint8_t *); }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int pktlen(const struct mbuf *m) { return m->m_pkthdr.len; }

// The encryption row of an SA: its key's, or the null row without key.
const struct esp_algorithm *enc_row(const struct ipsec_sa *sa) {
  return esp_algorithm_lookup(sa->sa_has_enc ? sa->sa_enc.word : SADB_EALG_NULL);
}
int enc_alg(const struct ipsec_sa *sa) { return sa->sa_has_enc ? sa->sa_enc.word : SADB_EALG_NULL; }
// Zero without an IV, so the offset sums on input and output need no separate case.
int iv_len(const struct ipsec_sa *sa) { return sa->sa_has_iv ? static_cast<int>(sa->sa_ivlen) : 0; }
// An ICV is carried when the SA's authentication algorithm is a digest.
bool has_icv(const struct ipsec_sa *sa) {
  return sa->sa_has_auth && sa->sa_auth.word != 0 && sa->sa_auth.word != SADB_X_AALG_NULL;
}
// Rounded up to a multiple of 4, so a 10-byte sum takes 12 bytes in the packet and a 12-byte one
// stays at 12. The rounding keeps the authenticated length a multiple of 4 on input, as esp_auth
// demands.
int icv_len(const struct ah_algorithm *a, const struct ipsec_sa *sa) { return (a->sumsiz(sa) + 3) & ~3; }

// The field is in network order and 16 bits wide, so the sum is cut to 16 bits. esp_output
// therefore compares with IP_MAXPACKET before each call; input passes negative deltas for bytes
// already cut from the chain.
void ip4_len_add(struct mbuf *m, int delta) {
  struct ip *ip = ip4(m);
  ip->ip_len = htons(static_cast<uint16_t>(ntohs(ip->ip_len) + delta));
}
void ip6_plen_add(struct mbuf *m, int delta) {
  uint8_t *h = ip6h(m);
  put16(h + 4, static_cast<uint32_t>(get16(h + 4) + delta));
}

// The buffer of the chain that holds offset `off`, and where in it.
struct mbuf *buffer_at(struct mbuf *m, int off, int *inoff) {
  for (; m != nullptr; m = m->m_next) {
    // Strictly less, so an offset at a buffer's end belongs to the next one and empty buffers are
    // passed over. With buffers of 20 and 100 bytes, offset 20 gives the second buffer and an
    // inner offset of 0. Past the end the result is NULL.
    if (off < m->m_len) break;
    off -= m->m_len;
  }
  *inoff = off;
  return m;
}

// Appends n bytes at the chain's end: in the last buffer when it has room
// and owns its storage, else in a new buffer. NULL when none can be had.
uint8_t *append_room(struct mbuf *m, int n) {
  struct mbuf *last = m;
  while (last->m_next != nullptr) last = last->m_next;
  // External storage may be shared with another chain, so it is not written even when it has room.
  // The caller must pass the head of the chain, since the packet length kept there grows by n as
  // well.
  if ((last->m_flags & M_EXT) == 0 && m_trailingspace(last) > n) {
    uint8_t *p = mtod(last, uint8_t *) + last->m_len;
    last->m_len += n;
    m->m_pkthdr.len += n;
    return p;
  }
  struct mbuf *n2 = m_getone(M_NOWAIT, MT_DATA);
  if (n2 == nullptr) return nullptr;
  if (n > MLEN) {
    m_freeone(n2);
    return nullptr;
  }
  n2->m_len = n;
  last->m_next = n2;
  m->m_pkthdr.len += n;
  return mtod(n2, uint8_t *);
}

}  // namespace

extern "C" {

// Digests len bytes from offset skip and writes the rounded ICV length to sum, so the caller's
// buffer must hold that many bytes; AH_ICVBUF is enough. The chain is only read, and any nonzero
// return means that sum was not written.
int esp_auth(struct mbuf *m, size_t skip, size_t len, struct ipsec_sa *sa, uint8_t *sum) {
  size_t total = m_length(m, nullptr);
  if (total < skip) {
    ipseclog(LOG_DEBUG, "esp_auth: mbuf length < skip\n");
    return EINVAL;
  }
  if (total < skip + len) {
    ipseclog(LOG_DEBUG, "esp_auth: mbuf length < skip + length\n");
    return EINVAL;
  }
  if (len % 4 != 0) {
    ipseclog(LOG_ERR, "esp_auth: length is not multiple of 4\n");
    return EINVAL;
  }
  if (sa == nullptr) {
    ipseclog(LOG_DEBUG, "esp_auth: NULL SA passed\n");
    return EINVAL;
  }
  const struct ah_algorithm *a = ah_algorithm_lookup(sa->sa_has_auth ? sa->sa_auth.word : 0);
  if (a == nullptr) {
    ipseclog(LOG_ERR, "esp_auth: unsupported algorithm.\n");
    return 1;
  }
  size_t siz = static_cast<size_t>(icv_len(a, sa));
  // Tested before any hashing, because the callers' buffers for the result are AH_ICVBUF bytes
  // long.
  if (siz > AH_ICVBUF) {
    ipseclog(LOG_DEBUG, "esp_auth: AH_MAXSUMSIZE is too small: siz=%lu\n", static_cast<unsigned long>(siz));
    return EINVAL;
  }
  struct ah_digest_state st = {};
  if (int error = a->init(&st, sa); error != 0) return error;
  int off;
  struct mbuf *b = buffer_at(m, static_cast<int>(skip), &off);
  // Only the first buffer is entered at an inner offset; off is reset to 0 for the following ones.
  // The length tests above ensure that len reaches 0 before the chain ends.
  for (; b != nullptr && len > 0; b = b->m_next, off = 0) {
    size_t n = static_cast<size_t>(b->m_len - off) < len ? static_cast<size_t>(b->m_len - off) : len;
    if (n > 0) a->update(&st, mtod(b, const uint8_t *) + off, n);
    len -= n;
  }
  uint8_t out[AH_MAXSUMSIZE];
  a->result(&st, out, sizeof out);
  memcpy(sum, out, siz);
  OPENSSL_cleanse(out, sizeof out);
  return 0;
}

// An estimate of what ESP adds to a packet, made without looking at one. An SA with an 8-byte IV
// and a 12-byte sum gives 17 + 8 + 12 = 37; without an SA, a loaded module or a known encryption
// row the answer is the fixed 41.
size_t esp_hdrsiz(const struct ipsec_sa *sa) {
  if (sa == nullptr || ipsec_module_vector == nullptr) return 41;
  if (sa->sa_proto != kProtoEsp) panic("unsupported mode passed to esp_hdrsiz");
  const struct esp_algorithm *e = enc_row(sa);
  if (e == nullptr) return 41;
  size_t siz = 17 + static_cast<size_t>(sa->sa_has_enc ? iv_len(sa) : 0);
  const struct ah_algorithm *a = sa->sa_has_auth ? ah_algorithm_lookup(sa->sa_auth.word) : nullptr;
  if (a != nullptr) siz += static_cast<size_t>(a->sumsiz(sa));
  return siz;
}

// Replaces just those buffers whose external storage is not writable and keeps the others in
// place, so the returned head may differ from m. On failure the whole chain is freed and NULL
// returned, so the caller must not free it again.
struct mbuf *ipsec_copypkt(struct mbuf *m) {
  // pp is the link that leads to the current buffer. Starting it at m itself lets a replaced first
  // buffer become the returned head with no special case.
  struct mbuf **pp = &m;
  for (struct mbuf *b = m; b != nullptr;) {
    bool shared = (b->m_flags & M_EXT) != 0 && !m_writable(b);
    if (!shared) {
      pp = &b->m_next;
      b = b->m_next;
      continue;
    }
    // Copies of the data: a header buffer first when b carries the
    // packet header, then plain buffers, clusters for the long pieces.
    struct mbuf *head = nullptr, **tail = &head;
    int at = 0;
    bool first = true;
    // The test of first makes an empty buffer yield one copy too, which matters when it carries
    // the packet header. A long buffer is split: with an MCLSIZE of 2048, 5000 bytes become pieces
    // of 2048, 2048 and 904.
    while (at < b->m_len || first) {
      bool hdr = first && (b->m_flags & M_PKTHDR);
      int room = hdr ? MHDRLEN : MLEN;
      int left = b->m_len - at;
      struct mbuf *n = hdr ? m_gethead(M_NOWAIT, b->m_type) : m_getone(M_NOWAIT, b->m_type);
      if (n != nullptr && left > room) {
        m_addclust(n, M_NOWAIT);
        // m_addclust reports nothing here; the missing M_EXT flag is how a failed cluster
        // allocation shows.
        if ((n->m_flags & M_EXT) == 0) {
          m_freeone(n);
          n = nullptr;
        }
        room = MCLSIZE;
      }
      if (n == nullptr) {
        // The finished copies are not linked into m yet, so both chains have to be released.
        m_freem(head);
        m_freem(m);
        return nullptr;
      }
      if (hdr) m_move_pkthdr(n, b);
      int take = left < room ? left : room;
      memcpy(mtod(n, uint8_t *), mtod(b, uint8_t *) + at, static_cast<size_t>(take));
      m_wipe_carry1(n, b);
      n->m_len = take;
      at += take;
      *tail = n;
      tail = &n->m_next;
      first = false;
    }
    *tail = b->m_next;
    // b is cut off first, because m_freem would otherwise free the rest of the chain, which now
    // hangs behind the copies.
    b->m_next = nullptr;
    m_freem(b);
    *pp = head;
    // pp moves to the last copy's link.
    while (*pp != *tail) pp = &(*pp)->m_next;
    b = *tail;
  }
  return m;
}

// Takes over m on every path: it is freed, queued as an inner packet, or passed to the next
// protocol's input. off is the length of the IP header, where the ESP header starts.
void esp4_input(struct mbuf *m, int off) {
  if (ipsec_module_vector == nullptr || ipsec_module_vector->esp_auth == nullptr) {
    m_freem(m);
    return;
  }
  // Both values being multiples of 4 makes the length later given to esp_auth one as well, since
  // the ICV length is rounded.
  if (off % 4 != 0 || pktlen(m) % 4 != 0) {
    ipseclog(LOG_ERR, "IPv4 ESP input: packet alignment problem (off=%d, pktlen=%d)\n", off, pktlen(m));
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  // Brings the IP and ESP headers into one buffer so that they can be read through plain pointers.
  // A failing m_pullup has already freed the chain, hence the return without m_freem.
  if (m->m_len < off + kEspHdr && (m = m_pullup(m, off + kEspHdr)) == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 ESP input: can't pullup in esp4_input\n");
    ipsecstat.in_inval++;
    return;
  }
  struct ip *ip = ip4(m);
  const uint8_t *esp = mtod(m, const uint8_t *) + off;
  uint32_t spi, seq;
  // memcpy avoids an unaligned load. The SPI stays in network order, as the lookup takes it, while
  // the sequence number is converted for the replay functions.
  memcpy(&spi, esp, 4);
  memcpy(&seq, esp + 4, 4);
  seq = ntohl(seq);
  const int hlen = (ip->ip_vhl & 0x0f) * 4;
  struct ipsec_sa *sa = ipsec_sadb_inbound_lookup(spi, kProtoEsp, &ip->ip_dst);
  if (sa == nullptr) {
    ipsecstat.in_nosa++;
    ipseclog_limited(&nosa4, LOG_WARNING, "IPv4 ESP input: no key association found for %s \n",
                     ipsec4_logpacketstr(ip, spi, seq));
    m_freem(m);
    return;
  }
  if (sa->sa_mode == SADB_MODE_TUNNEL && hlen == kIp4) {
    ipsecstat.in_inval++;
    ipseclog_limited(&tunnel4, LOG_DEBUG,
                     "IPv4 ESP input: Tunnel mode SA cannot be used for transport mode services. %s %s\n",
                     ipsec4_logpacketstr(ip, spi, seq), ipsec_logsastr(ip, sa));
    m_freem(m);
    return;
  }
  const struct esp_algorithm *e = enc_row(sa);
  if (e == nullptr || e->decrypt == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 ESP input: unsupported encryption algorithm for spi %u\n", ntohl(spi));
    ipsecstat.in_badspi++;
    m_freem(m);
    return;
  }
  ipseclog(LOG_DEBUG, "IPv4 ESP input: %s \n", ipsec4_logpacketstr(ip, spi, seq));
  // Sequence numbers are examined only under an ICV, since without one nothing vouches for the
  // number in the header.
  if (has_icv(sa)) {
    // A first test that leaves out the digest work for packets already seen. The window itself
    // moves only after the ICV has matched, so a packet that fails authentication cannot use up a
    // sequence number.
    if (ipsec_chkreplay(seq, sa) == 0) {
      ipsecstat.in_espreplay++;
      ipseclog(LOG_WARNING, "IPv4 ESP input: replay packet, %s %s\n", ipsec4_logpacketstr(ip, spi, seq),
               ipsec_logsastr(ip, sa));
      m_freem(m);
      return;
    }
    const struct ah_algorithm *a = ah_algorithm_lookup(sa->sa_auth.word);
    if (a == nullptr) {
      ipsecstat.in_badspi++;
      m_freem(m);
      return;
    }
    const int siz = icv_len(a, sa);
    // Ensures that the ICV copied from the packet's end does not overlap the ESP header and fits
    // the two buffers below.
    if (pktlen(m) < off + kEspHdr + siz || siz > AH_ICVBUF) {
      ipsecstat.in_inval++;
      m_freem(m);
      return;
    }
    uint8_t got[AH_ICVBUF], want[AH_ICVBUF];
    m_copydata(m, pktlen(m) - siz, siz, got);
    // Covers the ESP header, IV and ciphertext but neither the IP header nor the ICV. With off 20,
    // a packet of 120 bytes and an ICV of 12, that is 88 bytes from offset 20.
    int error = ipsec_module_vector->esp_auth(m, static_cast<size_t>(off),
                                              static_cast<size_t>(pktlen(m) - off - siz), sa, want);
    if (error != 0 || ipsec_icv_differs(got, want, static_cast<size_t>(siz)) != 0) {
      ipseclog(LOG_WARNING, "IPv4 ESP input: auth fail, %s %s\n", ipsec4_logpacketstr(ip, spi, seq),
               ipsec_logsastr(ip, sa));
      ipsecstat.in_espauthfail++;
      m_freem(m);
      return;
    }
    // The ICV goes before decryption, so that the trailer becomes the end of the packet.
    m_adj(m, -siz);
    ip = ip4(m);
    ip4_len_add(m, -siz);
    m->m_flags |= M_AUTHIPDGM;
    ipsecstat.in_espauthsucc++;
    if (ipsec_updatereplay(seq, sa) != 0) {
      ipsecstat.in_espreplay++;
      m_freem(m);
      return;
    }
  }
  const int ivlen = iv_len(sa);
  // 10 is the 8-byte ESP header plus the pad length and next header bytes. With off 20 and an
  // 8-byte IV the packet needs at least 38 bytes, so the two-byte read of the trailer below stays
  // behind the IV.
  if (pktlen(m) < off + ivlen + 10) {
    ipseclog(LOG_WARNING, "IPv4 ESP input: packet too short\n");
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  if (m->m_len < off + kEspHdr + ivlen && (m = m_pullup(m, off + kEspHdr + ivlen)) == nullptr) {
    ipseclog(LOG_DEBUG, "IPv4 ESP input: can't pullup\n");
    ipsecstat.in_inval++;
    return;
  }
  if (e->decrypt(m, static_cast<size_t>(off), sa, e, ivlen) != 0) {
    ipseclog(LOG_ERR, "IPv4 ESP input: decrypt fail, %s\n", ipsec_logsastr(ip4(m), sa));
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  // The mask keeps the algorithm number within 256 histogram slots.
  ipsecstat.in_esphist[enc_alg(sa) & 0xff]++;
  m->m_flags |= M_DECRYPTED;
  uint8_t tail[2];
  // Readable only now, because the trailer is encrypted with the payload. The first byte counts
  // the padding without these two bytes, so a value of 6 means 8 bytes to cut.
  m_copydata(m, pktlen(m) - 2, 2, tail);
  const int taillen = tail[0] + 2;
  const uint8_t nxt = tail[1];
  ip = ip4(m);
  // The pad length comes from the packet and is checked before use. At least two bytes must be
  // left behind the IV: with off 20, an 8-byte IV and 100 bytes in all, a pad length of 6 leaves
  // 92, well above the 38 required.
  if (pktlen(m) < taillen || pktlen(m) - taillen < off + kEspHdr + ivlen + 2) {
    ipseclog(LOG_WARNING, "IPv4 ESP input: bad pad length, %s %s\n", ipsec4_logpacketstr(ip, spi, seq),
             ipsec_logsastr(ip, sa));
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  m_adj(m, -taillen);
  ip4_len_add(m, -taillen);
  const int strip = kEspHdr + ivlen;
  // For a tunnel the outer IP header, ESP header and IV all go, and the inner packet starts over
  // as newly received. The pullup gives the input routine a whole basic IP header in the first
  // buffer.
  if (ipsec4_tunnel_validate(m, off + strip, nxt, sa)) {
    m_adj(m, off + strip);
    if (m->m_len < kIp4 && (m = m_pullup(m, kIp4)) == nullptr) {
      ipsecstat.in_inval++;
      return;
    }
    // m is not touched after this call, whichever way it returns.
    if (netisr_queue(NETISR_IP, m) != 0) {
      ipsecstat.in_inval++;
      return;
    }
    ipsecstat.in_success++;
    return;
  }
  // Transport mode: the ESP header and IV are taken out from behind the IP header, so the payload
  // then starts at off, the offset handed to the next protocol.
  if (!ipsec_strip_header(m, off, strip)) {
    ipsecstat.in_inval++;
    m_freem(m);
    return;
  }
  ip = ip4(m);
  ip4_len_add(m, -strip);
  ip->ip_p = nxt;
  // Without memory for the tag the packet goes on untagged, as received
  // in the clear: the receiving socket's IPsec binding decides.
  (void)ipsec_set_sa_in_mbuf(m, sa);
  ipsecstat.in_success++;
  inetsw[ip_protox[nxt]].pr_input(m, off);
}

// Returns the next header number for the caller to go on with, IP6_PROTO_DONE when a tunnelled
// packet was queued, or IP6_PROTO_FAILED. *mp is updated to the current chain, or cleared when the
// packet is gone.
int esp6_input(struct mbuf **mp, int *offp, int) {
  struct mbuf *m = *mp;
  const int off = *offp;
  // m is captured by reference, so this frees the current chain even after m has been read again
  // from *mp. A null counter is for callers that have counted the failure themselves.
  auto drop = [&](uint64_t *counter) {
    if (counter != nullptr) (*counter)++;
    m_freem(m);
    *mp = nullptr;
    return IP6_PROTO_FAILED;
  };
  if (off % 4 != 0 || pktlen(m) % 4 != 0) {
    ipseclog(LOG_ERR, "IPv6 ESP input: packet alignment problem (off=%d, pktlen=%d)\n", off, pktlen(m));
    return drop(&ipsec6stat.in_inval);
  }
  if (ip6_exthdr_check(mp, off, kEspHdr) != 0) return IP6_PROTO_FAILED;
  m = *mp;
  // A jumbogram has 0 in the 16-bit payload length, its real length being in an option, so the
  // length adjustments below could not work on it.
  if (get16(ip6h(m) + 4) == 0) {
    ipseclog(LOG_ERR, "IPv6 ESP input: ESP with IPv6 jumbogram is not supported.\n");
    return drop(&ipsec6stat.in_inval);
  }
  const uint8_t *esp = mtod(m, const uint8_t *) + off;
  uint32_t spi, seq;
  memcpy(&spi, esp, 4);
  memcpy(&seq, esp + 4, 4);
  seq = ntohl(seq);
  struct ipsec_sa *sa = ipsec6_sadb_inbound_lookup(spi, kProtoEsp);
  if (sa == nullptr) {
    ipsec6stat.in_nosa++;
    ipseclog_limited(&nosa6, LOG_WARNING, "IPv6 ESP input: no key association found for spi %u\n", ntohl(spi));
    return drop(nullptr);
  }
  const struct esp_algorithm *e = enc_row(sa);
  if (e == nullptr || e->decrypt == nullptr) {
    ipseclog(LOG_DEBUG, "IPv6 ESP input: unsupported encryption algorithm for spi %u\n", ntohl(spi));
    return drop(&ipsec6stat.in_badspi);
  }
  ipseclog(LOG_DEBUG, "IPv6 ESP input: %s \n", ipsec6_logpacketstr(ip6h(m), spi, seq));
  if (has_icv(sa)) {
    if (ipsec_chkreplay(seq, sa) == 0) {
      ipseclog(LOG_WARNING, "IPv6 ESP input: replay packet, %s %s\n", ipsec6_logpacketstr(ip6h(m), spi, seq),
               ipsec6_logsastr(ip6h(m), sa));
      return drop(&ipsec6stat.in_espreplay);
    }
    const struct ah_algorithm *a = ah_algorithm_lookup(sa->sa_auth.word);
    if (a == nullptr) return drop(&ipsec6stat.in_badspi);
    const int siz = icv_len(a, sa);
    if (pktlen(m) < off + kEspHdr + siz || siz > AH_ICVBUF) return drop(&ipsec6stat.in_inval);
    uint8_t got[AH_ICVBUF], want[AH_ICVBUF];
    m_copydata(m, pktlen(m) - siz, siz, got);
    int error = esp_auth(m, static_cast<size_t>(off), static_cast<size_t>(pktlen(m) - off - siz), sa, want);
    if (error != 0 || ipsec_icv_differs(got, want, static_cast<size_t>(siz)) != 0) {
      ipseclog(LOG_WARNING, "IPv6 ESP input: auth fail, %s %s\n", ipsec6_logpacketstr(ip6h(m), spi, seq),
               ipsec6_logsastr(ip6h(m), sa));
      return drop(&ipsec6stat.in_espauthfail);
    }
    // Chain and payload length shrink together here and at the trailer below. The fixed 40-byte
    // IPv6 header is not part of the payload length, but a difference applies to both alike.
    m_adj(m, -siz);
    ip6_plen_add(m, -siz);
    m->m_flags |= M_AUTHIPDGM;
    ipsec6stat.in_espauthsucc++;
    if (ipsec_updatereplay(seq, sa) != 0) return drop(&ipsec6stat.in_espreplay);
  }
  const int ivlen = iv_len(sa);
  if (pktlen(m) < off + ivlen + 10) {
    ipseclog(LOG_WARNING, "IPv6 ESP input: packet too short\n");
    return drop(&ipsec6stat.in_inval);
  }
  // The check works through mp, so m has to be loaded again afterwards; pointers taken into the
  // old chain must not be used past this point.
  if (ip6_exthdr_check(mp, off, kEspHdr + ivlen) != 0) return IP6_PROTO_FAILED;
  m = *mp;
  if (e->decrypt(m, static_cast<size_t>(off), sa, e, ivlen) != 0) {
    ipseclog(LOG_ERR, "IPv6 ESP input: decrypt fail, %s\n", ipsec6_logsastr(ip6h(m), sa));
    return drop(&ipsec6stat.in_inval);
  }
  ipsec6stat.in_esphist[enc_alg(sa) & 0xff]++;
  m->m_flags |= M_DECRYPTED;
  uint8_t tail[2];
  m_copydata(m, pktlen(m) - 2, 2, tail);
  const int taillen = tail[0] + 2;
  const uint8_t nxt = tail[1];
  const int strip = kEspHdr + ivlen;
  // Unlike IPv4 input, this accepts an empty payload: the remainder may end right behind the IV.
  if (pktlen(m) < taillen || pktlen(m) - taillen < kIp6 || pktlen(m) - taillen < off + strip) {
    ipseclog(LOG_WARNING, "IPv6 ESP input: bad pad length, %s %s\n", ipsec6_logpacketstr(ip6h(m), spi, seq),
             ipsec6_logsastr(ip6h(m), sa));
    return drop(&ipsec6stat.in_inval);
  }
  m_adj(m, -taillen);
  ip6_plen_add(m, -taillen);
  if (ipsec6_tunnel_validate(m, off + strip, nxt, sa)) {
    m_adj(m, off + strip);
    if (m->m_len < kIp6 && (m = m_pullup(m, kIp6)) == nullptr) {
      ipsec6stat.in_inval++;
      *mp = nullptr;
      return IP6_PROTO_FAILED;
    }
    *mp = nullptr;
    if (netisr_queue(NETISR_IPV6, m) != 0) {
      ipsec6stat.in_inval++;
      return IP6_PROTO_FAILED;
    }
    ipsec6stat.in_success++;
    return IP6_PROTO_DONE;
  }
  // The byte that names ESP may sit in an extension header rather than the IPv6 header. It is
  // found and overwritten with the trailer's value before the strip, while the chain is still laid
  // out as it was checked.
  uint8_t *prev = ip6_get_prevhdr(m, off);
  if (prev == nullptr) return drop(&ipsec6stat.in_inval);
  *prev = nxt;
  if (!ipsec_strip_header(m, off, strip)) return drop(&ipsec6stat.in_inval);
  if (m->m_next != nullptr && m->m_len < off) {
    // The headers before the payload in one buffer again.
    struct mbuf *n = m_pullup(m, off);
    if (n == nullptr) {
      printf("IPv6 ESP input: mbuf allocation failed\n");
      *mp = nullptr;
      return IP6_PROTO_FAILED;
    }
    m = n;
  }
  ip6_plen_add(m, -strip);
  // Without memory for the tag the packet goes on untagged, as received
  // in the clear: the receiving socket's IPsec binding decides.
  (void)ipsec_set_sa_in_mbuf(m, sa);
  ipsec6stat.in_success++;
  *mp = m;
  return nxt;
}

// md is the first buffer to encrypt and must be in m's chain; everything before it stays in clear.
// nexthdrp points at the byte among those headers that is to name ESP. An af of 2 selects IPv4 and
// any other value is treated as IPv6.
int esp_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa, int af) {
  const int v = af == 2 ? 4 : 6;
  struct ipsecstat &stat = af == 2 ? ipsecstat : ipsec6stat;
  auto fail = [&](int error) {
    m_freem(m);
    return error;
  };
  if (ipsec_module_vector == nullptr || ipsec_module_vector->esp_auth == nullptr) return fail(EINVAL);
  const struct esp_algorithm *e = enc_row(sa);
  if (e == nullptr || e->encrypt == nullptr) {
    ipseclog(LOG_ERR, "IPv%d ESP Output: unsupported algorithm, SPI=%u\n", v, ntohl(sa->sa_spi));
    return fail(EINVAL);
  }
  if (af == 2)
    ipseclog(LOG_DEBUG, "IPv4 ESP Output: %s \n", ipsec4_logpacketstr(ip4(m), sa->sa_spi, sa->sa_rpl.count + 1));
  else
    ipseclog(LOG_DEBUG, "IPv6 ESP Output: %s \n", ipsec6_logpacketstr(ip6h(m), sa->sa_spi, sa->sa_rpl.count + 1));
  struct mbuf *mprev = m;
  while (mprev != nullptr && mprev->m_next != md) mprev = mprev->m_next;
  // With a null md the search stops at the last buffer instead of running off the chain, so md
  // needs its own test.
  if (mprev == nullptr || md == nullptr) {
    ipseclog(LOG_DEBUG, "IPv%d ESP Output: md is not in chain\n", v);
    return fail(EINVAL);
  }
  int plen = 0;
  for (struct mbuf *b = md; b != nullptr; b = b->m_next) plen += b->m_len;
  // The bytes to encrypt must be ours to change, not a socket buffer's.
  mprev->m_next = nullptr;
  // The chain was cut before md, so a failing copy frees only the payload and the headers in m are
  // still there to be freed once. The headers are not replaced, which keeps nexthdrp valid.
  md = ipsec_copypkt(md);
  if (md == nullptr) {
    m_freem(m);
    return ENOBUFS;
  }
  mprev->m_next = md;
  // The length of everything in front of ESP. This relies on the packet length in m agreeing with
  // the sum of its buffers.
  const int espoff = pktlen(m) - plen;
  const int ivlen = iv_len(sa);
  const int hdrlen = kEspHdr + ivlen;
  uint8_t *esp;
  // Uses the free space in front of the payload when the buffer owns its storage; otherwise a
  // small buffer goes between headers and payload. Either way esp points at hdrlen contiguous
  // bytes, of which the IV part is reserved but not written in this function.
  if ((md->m_flags & M_EXT) == 0 && m_leadingspace(md) >= hdrlen) {
    md->m_data -= hdrlen;
    md->m_len += hdrlen;
    esp = mtod(md, uint8_t *);
  } else {
    struct mbuf *n = m_getone(M_NOWAIT, MT_DATA);
    if (n == nullptr || hdrlen > MLEN) {
      if (n != nullptr) m_freeone(n);
      return fail(ENOBUFS);
    }
    n->m_len = hdrlen;
    n->m_next = md;
    mprev->m_next = n;
    esp = mtod(n, uint8_t *);
  }
  m->m_pkthdr.len += hdrlen;
  const uint8_t nxt = *nexthdrp;
  *nexthdrp = kProtoEsp;
  if (af == 2) {
    // Compared before the addition, since the 16-bit length field would wrap. The same test is
    // repeated for the trailer and the ICV; the IPv6 payload length is not changed in this
    // function.
    if (ntohs(ip4(m)->ip_len) + hdrlen >= IP_MAXPACKET) {
      ipseclog(LOG_ERR, "IPv4 ESP output: size exceeds limit\n");
      stat.out_inval++;
      return fail(EMSGSIZE);
    }
    ip4_len_add(m, hdrlen);
  }
  memcpy(esp, &sa->sa_spi, 4);
  // With replay protection on, a spent 32-bit counter ends the SA's use, unless its flags permit
  // wrapping, because numbers would repeat. The counter is raised before use, so an SA starting at
  // 0 sends 1 first.
  if (sa->sa_replay != 0 && sa->sa_rpl.count == 0xFFFFFFFFu && (sa->sa_flags & SADB_FLAG_SEQ_WRAP) == 0) {
    if (af == 2)
      ipseclog(LOG_WARNING, "IPv4 ESP Output: replay counter overflowed. %s\n", ipsec_logsastr(ip4(m), sa));
    else
      ipseclog(LOG_WARNING, "IPv6 ESP Output: replay counter overflowed. %s\n", ipsec6_logsastr(ip6h(m), sa));
    stat.out_inval++;
    return fail(EINVAL);
  }
  sa->sa_rpl.count++;
  uint32_t seq = htonl(sa->sa_rpl.count);
  memcpy(esp + 4, &seq, 4);

  // Padding to the row's boundary (4 at least), with random extra blocks
  // up to the random-padding limit.
  const int b = e->pad_boundary < 4 ? 4 : static_cast<int>(e->pad_boundary);
  // t counts padding plus the two trailer bytes, so 1 is too small and a whole block is added. For
  // a boundary of 8, a plen of 20 gives 4, 16 gives 8, and 15 gives 1 and thus 9, for 24 bytes in
  // all.
  int t = b - plen % b;
  if (t == 1) t = b + 1;
  const int limit = af == 2 ? ip4_esp_randpad : ip6_esp_randpad;
  if (limit >= 0 && plen + t < limit) {
    // k is the number of choices for the extra blocks. With a limit of 96, a boundary of 8, plen
    // 20 and t 4 it is (96 - 20 + 4) / 8 = 10, so extra is a multiple of 8 from 0 to 72. A
    // negative limit turns random padding off.
    unsigned k = static_cast<unsigned>((limit / b) * b - plen + t) / static_cast<unsigned>(b);
    uint32_t r = 0;
    if (k > 0) read_random(&r, sizeof r);
    int extra = k > 0 ? b * static_cast<int>(r % k) : 0;
    // Extra padding beyond the cap is dropped whole, not shortened, which keeps the block
    // alignment. The cap also lets the pad length fit its single byte.
    if (t + extra <= kMaxPad) t += extra;
  }
  uint8_t *trailer = append_room(m, t);
  if (trailer == nullptr) {
    ipseclog(LOG_DEBUG, "IPv%d ESP Output: can't alloc mbuf\n", v);
    return fail(ENOBUFS);
  }
  // Padding counts up from 1, and the last two bytes are then overwritten. For t = 4 the trailer
  // is 1, 2, the pad length 2 and the old next header number.
  for (int i = 0; i < t; i++) trailer[i] = static_cast<uint8_t>(i + 1);
  trailer[t - 2] = static_cast<uint8_t>(t - 2);
  trailer[t - 1] = nxt;
  if (af == 2) {
    if (ntohs(ip4(m)->ip_len) + t >= IP_MAXPACKET) {
      ipseclog(LOG_ERR, "IPv4 ESP output: size exceeds limit\n");
      stat.out_inval++;
      return fail(EMSGSIZE);
    }
    ip4_len_add(m, t);
  }
  if (e->encrypt(m, static_cast<size_t>(espoff), static_cast<size_t>(plen + t), sa, e, ivlen) != 0) {
    ipseclog(LOG_ERR, "IPv%d ESP Output: packet encryption failure\n", v);
    stat.out_inval++;
    return fail(EINVAL);
  }
  // Runs after encryption, as the ICV covers the ciphertext and input verifies it before
  // decrypting. An algorithm with an empty sum passes this test but appends nothing.
  if (sa->sa_has_auth && sa->sa_auth.word != 0) {
    const struct ah_algorithm *a = ah_algorithm_lookup(sa->sa_auth.word);
    if (a == nullptr) {
      ipseclog(LOG_ERR, "IPv%d ESP Output: unsupported algorithm, SPI=%u\n", v, ntohl(sa->sa_spi));
      stat.out_inval++;
      return fail(EINVAL);
    }
    const int siz = icv_len(a, sa);
    if (siz > AH_ICVBUF) panic("IPv%d ESP Output: assertion failed for AH_MAXSUMSIZE", v);
    if (siz > 0) {
      uint8_t icv[AH_ICVBUF];
      // Computed before room for the ICV is appended, so pktlen(m) - espoff is exactly the ESP
      // header, IV and encrypted bytes.
      if (ipsec_module_vector->esp_auth(m, static_cast<size_t>(espoff), static_cast<size_t>(pktlen(m) - espoff),
                                        sa, icv) != 0) {
        ipseclog(LOG_ERR, "IPv%d ESP Output: ESP checksum generation failure\n", v);
        stat.out_inval++;
        return fail(EINVAL);
      }
      uint8_t *p = append_room(m, siz);
      if (p == nullptr) {
        ipseclog(LOG_DEBUG, "IPv%d ESP Output: can't alloc mbuf\n", v);
        return fail(ENOBUFS);
      }
      memcpy(p, icv, static_cast<size_t>(siz));
      if (af == 2) {
        if (ntohs(ip4(m)->ip_len) + siz >= IP_MAXPACKET) {
          ipseclog(LOG_ERR, "IPv4 ESP Output: size exceeds limit\n");
          stat.out_inval++;
          return fail(EMSGSIZE);
        }
        ip4_len_add(m, siz);
      }
    }
  }
  // Has to come last, because the protocol and length fields have changed since the header was
  // built. The checksum field must be 0 while the sum is taken.
  if (af == 2) {
    struct ip *ip = ip4(m);
    ip->ip_sum = 0;
    ip->ip_sum = in_checksum(m, (ip->ip_vhl & 0x0f) * 4, 0, 0);
  }
  stat.out_success++;
  stat.out_esphist[enc_alg(sa) & 0xff]++;
  return 0;
}

int esp4_output(struct mbuf *m, struct ipsec_sa *sa) {
  if (m->m_len < kIp4) {
    ipseclog(LOG_DEBUG, "IPv4 ESP Output: first mbuf too short\n");
    m_freem(m);
    return EINVAL;
  }
  // Everything behind the first buffer gets encrypted, so the caller must have the IP header, with
  // its options, alone in that buffer. A packet of a single buffer has no md and is refused with
  // EINVAL.
  return esp_output(m, &ip4(m)->ip_p, m->m_next, sa, 2);
}

int esp6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa) {
  if (m->m_len < kIp6) {
    ipseclog(LOG_DEBUG, "IPv6 ESP Output: first mbuf too short\n");
    m_freem(m);
    return EINVAL;
  }
  return esp_output(m, nexthdrp, md, sa, 28);
}

}  // extern "C"
