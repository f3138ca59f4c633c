// CLNP segmentation for links whose MTU is below a PDU's length, and the
// reassembly of received segments, aged by the protocol's slow timer.
// Segments of one PDU are told apart from others only by data unit
// identifier, source and destination.

#include "netiso/clnp.h"

#include "netiso/iso_chksum.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// One kept segment; its chain still starts with its own header.
struct clnp_frag {
  uint16_t cfr_first;  // first data octet, as an offset into the PDU's data
  uint16_t cfr_last;   // last data octet
  uint16_t cfr_bytes;  // header octets to strip when merging
  struct mbuf *cfr_data;
  clnp_frag *cfr_next;
};

// One PDU being reassembled.
struct clnp_fragl {
  struct iso_addr cfl_src;
  struct iso_addr cfl_dst;
  uint16_t cfl_id;
  uint8_t cfl_ttl;     // slow-timer ticks left
  uint16_t cfl_last;   // last data octet of the whole PDU
  struct mbuf *cfl_orighdr;  // the first segment's header: the rebuilt PDU's
  clnp_frag *cfl_frags;      // ordered by first octet
  clnp_fragl *cfl_next;
};

// Newest first; touched by local delivery and the slow timer, both under
// the network's giant lock.
clnp_fragl *clnp_frags;

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t *p, int v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint8_t *hdr_of(struct mbuf *m) { return reinterpret_cast<uint8_t *>(m->m_data); }

// Offset of the segmentation part in a header of hlen octets, or -1 when the
// addresses leave no room for it.
int segpart_offset(const uint8_t *h, int hlen) {
  int at = CLNP_DST;
  if (at >= hlen) return -1;
  at += 1 + h[at];  // destination
  if (at >= hlen) return -1;
  at += 1 + h[at];  // source
  return at + CLNP_SEGPART_LEN <= hlen ? at : -1;
}

// The checksum of a CLNP header that starts skip octets into m.
void header_csum(struct mbuf *m, int skip, int hlen, int flags) {
  uint8_t *h = hdr_of(m) + skip;
  if (flags & CLNP_NO_CKSUM) {
    h[CLNP_CKSUM] = h[CLNP_CKSUM + 1] = 0;
    return;
  }
  m->m_data += skip;
  m->m_len -= skip;
  iso_gen_csum(m, CLNP_CKSUM, hlen);
  m->m_data -= skip;
  m->m_len += skip;
}

// A header buffer with room for len octets.
struct mbuf *header_buffer(int len) {
  if (len <= MHDRLEN) return m_gethead(M_NOWAIT, MT_DATA);
  return m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
}

// A chain about to be appended inside another packet gives up its header.
void demote(struct mbuf *m) {
  if ((m->m_flags & M_PKTHDR) == 0) return;
  m_tag_delete_chain(m, nullptr);
  m->m_flags &= ~M_PKTHDR;
}

}  // namespace

int clnp_fragment(struct mbuf *m, int flags, int mtu, int linkhdr_len, const uint8_t *linkhdr, struct mbuf **out) {
  *out = nullptr;
  // Step 1.
  nh_idx_t nh = m->m_pkthdr.nh_idx;
  int total = m->m_pkthdr.len;
  int hlen = 0;
  if (m_contiguous(&m, CLNP_FIXLEN)) hlen = hdr_of(m)[CLNP_LI];
  if (hlen < CLNP_FIXLEN || !m_contiguous(&m, hlen)) {
    clnp_stat[cns_odropped]++;
    if (m != nullptr) m_freem(m);
    return ENOBUFS;
  }
  // Step 2.
  uint8_t *h = hdr_of(m);
  int dsize = (mtu - hlen) / 8 * 8;
  if ((h[CLNP_TYPE] & CNF_SEG_OK) == 0 || hlen >= mtu || dsize <= 7) {
    clnp_stat[cns_cantfrag]++;
    clnp_discard(m, GEN_SEGNEEDED);
    return EMSGSIZE;
  }
  // Step 3: a segment cut again continues from its own offset.
  int sp = segpart_offset(h, hlen);
  if (sp < 0) {
    clnp_stat[cns_cantfrag]++;
    clnp_discard(m, GEN_HDRSYNTAX);
    return EMSGSIZE;
  }
  int base = get16(h + sp + 2);
  int datalen = total - hlen;

  // Step 5, the further segments first: they copy from the whole chain.
  struct mbuf *list = nullptr;
  struct mbuf **tail = &list;
  for (int pos = dsize; pos < datalen; pos += dsize) {
    int len = datalen - pos < dsize ? datalen - pos : dsize;
    int front = linkhdr_len + hlen;
    struct mbuf *n = header_buffer(front);
    if (n == nullptr) goto shortage;
    *tail = n;
    tail = &n->m_nextpkt;
    if (linkhdr_len > 0) memcpy(n->m_data, linkhdr, linkhdr_len);
    memcpy(n->m_data + linkhdr_len, h, hlen);
    n->m_len = front;
    if (m_trailingspace(n) >= len) {
      m_copydata(m, hlen + pos, len, n->m_data + front);
      n->m_len += len;
    } else {
      n->m_next = m_copym(m, hlen + pos, len, M_NOWAIT);
      if (n->m_next == nullptr) goto shortage;
    }
    n->m_pkthdr.len = front + len;
    n->m_pkthdr.nh_idx = nh;
    uint8_t *nh_hdr = hdr_of(n) + linkhdr_len;
    put16(nh_hdr + sp + 2, base + pos);
    if (pos + len < datalen)
      nh_hdr[CLNP_TYPE] |= CNF_MORE_SEGS;
    else
      nh_hdr[CLNP_TYPE] &= static_cast<uint8_t>(~CNF_MORE_SEGS);
    put16(nh_hdr + CLNP_SEGLEN, hlen + len);
    header_csum(n, linkhdr_len, hlen, flags);
    clnp_stat[cns_fragments]++;
  }

  // Step 4: the given chain keeps the first part. A PDU that fits (link
  // handlers cut only longer ones) stays whole, its flags as they were.
  if (datalen > dsize) {
    m_adj(m, -(datalen - dsize));
    h = hdr_of(m);
    h[CLNP_TYPE] |= CNF_MORE_SEGS;
    put16(h + CLNP_SEGLEN, hlen + dsize);
  }
  header_csum(m, 0, hlen, flags);
  clnp_stat[cns_fragments]++;

  // Step 6.
  if (linkhdr_len > 0) m = m_prepend_room(m, linkhdr_len, M_NOWAIT);
  if (m == nullptr) {
    clnp_stat[cns_cantfrag]++;
    m_freem_list(list);
    return ENOBUFS;
  }
  if (linkhdr_len > 0) memcpy(m->m_data, linkhdr, linkhdr_len);
  m->m_nextpkt = list;
  clnp_stat[cns_fragmented]++;
  *out = m;
  return 0;

shortage:  // step 7
  clnp_stat[cns_cantfrag]++;
  m_freem_list(list);
  m_freem(m);
  return ENOBUFS;
}

int clnp_flush(struct mbuf *list, int strip, int (*output)(void *dev, struct mbuf *m), void *dev) {
  int error = 0;
  bool failed = false;
  while (list != nullptr) {
    struct mbuf *m = list;
    list = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    if (failed) {
      m_freem(m);
      continue;
    }
    if (strip != 0) m_adj(m, strip);
    error = output(dev, m);
    failed = error != 0;
  }
  return error;
}

// Releases one record and everything it holds; returns the next record.
static clnp_fragl *clnp_freefrags(clnp_fragl *cfl) {
  for (clnp_frag *f = cfl->cfl_frags; f != nullptr;) {
    clnp_frag *next = f->cfr_next;
    m_freem(f->cfr_data);
    free(f, M_TEMP);
    clnp_stat[cns_fragdropped]++;
    f = next;
  }
  m_freem(cfl->cfl_orighdr);
  clnp_stat[cns_fragdropped]++;
  clnp_fragl *next = cfl->cfl_next;
  free(cfl, M_TEMP);
  return next;
}

namespace {

void release_frag(clnp_frag *f) {
  m_freem(f->cfr_data);
  free(f, M_TEMP);
}

// Keeps the data octets [first, last] of a segment whose chain holds hlen
// header octets, trimming what earlier and later segments already hold. A
// segment that starts on its predecessor's last octet, or ends on its
// successor's first, is trimmed too: left overlapping, the two would never
// merge. One that wholly covers a later one takes its place.
void clnp_insert_frag(clnp_fragl *cfl, struct mbuf *m, int first, int last, int hlen) {
  clnp_frag *prev = nullptr;
  clnp_frag **link = &cfl->cfl_frags;
  while (*link != nullptr && (*link)->cfr_first <= first) {
    prev = *link;
    link = &prev->cfr_next;
  }
  if (prev != nullptr && first <= prev->cfr_last) {
    if (last <= prev->cfr_last) {  // adds nothing
      m_freem(m);
      return;
    }
    if (prev->cfr_first == first) {
      // The new one holds all of its predecessor and more.
      clnp_frag **pl = &cfl->cfl_frags;
      while (*pl != prev) pl = &(*pl)->cfr_next;
      *pl = prev->cfr_next;
      link = pl;
      release_frag(prev);
      prev = nullptr;
    } else {
      m_adj(prev->cfr_data, -(prev->cfr_last - first + 1));
      prev->cfr_last = static_cast<uint16_t>(first - 1);
    }
  }
  while (*link != nullptr && (*link)->cfr_first <= last) {
    clnp_frag *next = *link;
    if (next->cfr_last <= last) {
      *link = next->cfr_next;
      release_frag(next);
      continue;
    }
    m_adj(m, -(last - next->cfr_first + 1));
    last = next->cfr_first - 1;
    break;
  }
  auto *f = static_cast<clnp_frag *>(malloc(sizeof(clnp_frag), M_TEMP, M_NOWAIT));
  if (f == nullptr) {
    clnp_stat[cns_fragdropped]++;
    clnp_discard(m, GEN_CONGEST);
    return;
  }
  f->cfr_first = static_cast<uint16_t>(first);
  f->cfr_last = static_cast<uint16_t>(last);
  f->cfr_bytes = static_cast<uint16_t>(hlen);
  f->cfr_data = m;
  f->cfr_next = *link;
  *link = f;
}

struct mbuf *clnp_comp_pdu(clnp_fragl *cfl) {
  for (clnp_frag *f = cfl->cfl_frags; f != nullptr && f->cfr_next != nullptr;) {
    clnp_frag *n = f->cfr_next;
    if (n->cfr_first != f->cfr_last + 1) {
      f = n;
      continue;
    }
    m_adj(n->cfr_data, n->cfr_bytes);
    demote(n->cfr_data);
    m_cat(f->cfr_data, n->cfr_data);
    f->cfr_last = n->cfr_last;
    f->cfr_next = n->cfr_next;
    free(n, M_TEMP);
  }
  clnp_frag *f = cfl->cfl_frags;
  if (f == nullptr || f->cfr_first != 0 || f->cfr_last != cfl->cfl_last) return nullptr;
  struct mbuf *pdu = cfl->cfl_orighdr;
  m_adj(f->cfr_data, f->cfr_bytes);
  demote(f->cfr_data);
  m_cat(pdu, f->cfr_data);
  m_fixhdr(pdu);
  if (iso_debug[D_REASS_PDU]) {
    printf("clnp_comp_pdu: pdu is:\n");
    for (struct mbuf *b = pdu; b != nullptr; b = b->m_next)
      printf("mbuf %p, m_len %d\n", static_cast<void *>(b), b->m_len);
  }
  free(f, M_TEMP);
  for (clnp_fragl **pl = &clnp_frags; *pl != nullptr; pl = &(*pl)->cfl_next) {
    if (*pl == cfl) {
      *pl = cfl->cfl_next;
      break;
    }
  }
  free(cfl, M_TEMP);
  return pdu;
}

clnp_fragl *clnp_newpkt(struct mbuf *m, const struct iso_addr *src, const struct iso_addr *dst,
                        const struct clnp_segment *seg, int hlen) {
  auto *cfl = static_cast<clnp_fragl *>(malloc(sizeof(clnp_fragl), M_TEMP, M_NOWAIT | M_ZERO));
  struct mbuf *copy = cfl != nullptr ? header_buffer(hlen) : nullptr;
  if (copy == nullptr) {
    if (cfl != nullptr) free(cfl, M_TEMP);
    return nullptr;
  }
  memcpy(copy->m_data, m->m_data, hlen);
  copy->m_len = copy->m_pkthdr.len = hlen;
  copy->m_pkthdr.rcvif = m->m_pkthdr.rcvif;
  copy->m_pkthdr.nh_idx = m->m_pkthdr.nh_idx;
  cfl->cfl_src = *src;
  cfl->cfl_dst = *dst;
  cfl->cfl_id = seg->cng_id;
  cfl->cfl_ttl = hdr_of(m)[CLNP_TTL];
  cfl->cfl_last = static_cast<uint16_t>(seg->cng_tot_len - hlen - 1);
  cfl->cfl_orighdr = copy;
  cfl->cfl_next = clnp_frags;
  clnp_frags = cfl;
  return cfl;
}

}  // namespace

struct mbuf *clnp_reass(struct mbuf *m, const struct iso_addr *src, const struct iso_addr *dst,
                        const struct clnp_segment *seg) {
  int hlen = 0;
  if (m_contiguous(&m, CLNP_FIXLEN)) hlen = hdr_of(m)[CLNP_LI];
  if (hlen < CLNP_FIXLEN || !m_contiguous(&m, hlen)) {
    if (m != nullptr) clnp_discard(m, GEN_HDRSYNTAX);
    return nullptr;
  }
  // The segment's data as its length field gives it; a PDU whose total
  // length holds no data, or a segment running past it, cannot be placed.
  int seglen = get16(hdr_of(m) + CLNP_SEGLEN);
  int first = seg->cng_off;
  int last = first + (seglen - hlen) - 1;
  if (seglen <= hlen || m->m_pkthdr.len < seglen || seg->cng_tot_len <= hlen ||
      last > seg->cng_tot_len - hlen - 1) {
    clnp_discard(m, GEN_HDRSYNTAX);
    return nullptr;
  }
  if (m->m_pkthdr.len > seglen) m_adj(m, -(m->m_pkthdr.len - seglen));

  clnp_fragl *cfl = clnp_frags;
  for (; cfl != nullptr; cfl = cfl->cfl_next)
    if (cfl->cfl_id == seg->cng_id && iso_addr_equal(&cfl->cfl_src, src) && iso_addr_equal(&cfl->cfl_dst, dst))
      break;
  if (cfl == nullptr) {
    if (iso_debug[D_REASS]) printf("clnp_reass: new packet!\n");
    cfl = clnp_newpkt(m, src, dst, seg, hlen);
    if (cfl == nullptr) {
      clnp_stat[cns_fragdropped]++;
      clnp_discard(m, GEN_CONGEST);
      return nullptr;
    }
    clnp_insert_frag(cfl, m, first, last, hlen);
    return nullptr;
  }
  if (iso_debug[D_REASS]) printf("clnp_reass: found packet\n");
  clnp_insert_frag(cfl, m, first, last, hlen);
  struct mbuf *pdu = clnp_comp_pdu(cfl);
  if (pdu == nullptr) return nullptr;
  put16(hdr_of(pdu) + CLNP_SEGLEN, seg->cng_tot_len);
  return pdu;
}

void clnp_slowtimo(void) {
  for (clnp_fragl **pl = &clnp_frags; *pl != nullptr;) {
    clnp_fragl *cfl = *pl;
    if (cfl->cfl_ttl > 0) cfl->cfl_ttl--;
    if (cfl->cfl_ttl == 0) {
      *pl = clnp_freefrags(cfl);
      clnp_stat[cns_fragtimeout]++;
    } else {
      pl = &cfl->cfl_next;
    }
  }
}

void clnp_drain(void) {
  while (clnp_frags != nullptr) clnp_frags = clnp_freefrags(clnp_frags);
}
