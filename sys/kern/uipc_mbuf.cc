// Packet buffers.
// interim: mbufs and clusters come from malloc (no zones, limits, statistics
// or reference-counted sharing of external storage); only the chain reads,
// frees and packet tags the packet filters use exist. The mbuf subsystem
// replaces this file.

#include "sys/mbuf.h"

#include "sys/systm.h"

MALLOC_DEFINE(M_MBUF, "mbextcnt", "mbuf external storage counters");
MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "packet-attached information");
MALLOC_DEFINE(M_MBUF_INTERIM, "mbuf", "mbufs and clusters");

const uint32_t null_ifl_idx = 0;
const uint32_t null_nh_idx = 0;

extern "C" struct mbuf *m_get(int how, int type) {
  auto *m = static_cast<struct mbuf *>(malloc(sizeof(struct mbuf), M_MBUF_INTERIM, how | M_ZERO));
  if (m == nullptr) return nullptr;
  m->m_type = (uint16_t)type;
  m->m_data = m->m_dat;
  return m;
}

extern "C" struct mbuf *m_gethdr(int how, int type) {
  struct mbuf *m = m_get(how, type);
  if (m == nullptr) return nullptr;
  m->m_flags = M_PKTHDR;
  m->m_data = m->m_pktdat;
  return m;
}

extern "C" struct mbuf *m_getcl(int how, int type, int flags) {
  struct mbuf *m = (flags & M_PKTHDR) ? m_gethdr(how, type) : m_get(how, type);
  if (m == nullptr) return nullptr;
  auto *buf = static_cast<uint8_t *>(malloc(MCLSIZE, M_MBUF_INTERIM, how));
  if (buf == nullptr) {
    m_free(m);
    return nullptr;
  }
  m->m_ext.ext_buf = buf;
  m->m_ext.ext_size = MCLSIZE;
  m->m_ext.ext_type = EXT_CLUST;
  m->m_flags |= M_EXT;
  m->m_data = buf;
  return m;
}

extern "C" struct mbuf *m_free(struct mbuf *m) {
  struct mbuf *n = m->m_next;
  if (m->m_flags & M_PKTHDR) m_tag_delete_chain(m, nullptr);
  if (m->m_flags & M_EXT) free(m->m_ext.ext_buf, M_MBUF_INTERIM);
  free(m, M_MBUF_INTERIM);
  return n;
}

extern "C" void m_freem(struct mbuf *m) {
  while (m != nullptr) m = m_free(m);
}

extern "C" int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *buf) {
  if (off < 0 || len < 0) return 1;
  auto *out = static_cast<uint8_t *>(buf);
  while (off > 0) {
    if (m == nullptr) return 1;
    if (off < m->m_len) break;
    off -= m->m_len;
    m = m->m_next;
  }
  while (len > 0) {
    if (m == nullptr) return 1;
    int n = m->m_len - off < len ? m->m_len - off : len;
    bcopy(m->m_data + off, out, (size_t)n);
    out += n;
    len -= n;
    off = 0;
    m = m->m_next;
  }
  return 0;
}

extern "C" void m_copydata(const struct mbuf *m, int off, int len, void *buf) {
  if (m_copydata_nopanic(m, off, len, buf) != 0) panic("m_copydata: chain too short");
}

extern "C" struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how) {
  if (len < 0) return nullptr;
  auto *t = static_cast<struct m_tag *>(
      malloc(sizeof(struct m_tag) + (size_t)len, M_PACKET_TAGS, how));
  if (t == nullptr) return nullptr;
  t->mt_next = nullptr;
  t->mt_type = (uint16_t)type;
  t->mt_len = (uint16_t)len;
  t->mt_cookie = cookie;
  t->mt_free = m_tag_free_default;
  return t;
}

extern "C" void m_tag_free_default(struct m_tag *t) { free(t, M_PACKET_TAGS); }

// Frees the packet's tags after t (all of them when t is NULL).
extern "C" void m_tag_delete_chain(struct mbuf *m, struct m_tag *t) {
  struct m_tag **pp = t != nullptr ? &t->mt_next : &m->m_pkthdr.tags;
  while (*pp != nullptr) {
    struct m_tag *x = *pp;
    *pp = x->mt_next;
    x->mt_free(x);
  }
}

extern "C" struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t) {
  for (t = t != nullptr ? t->mt_next : m->m_pkthdr.tags; t != nullptr; t = t->mt_next)
    if (t->mt_cookie == cookie && (uint32_t)t->mt_type == (uint32_t)type) return t;
  return nullptr;
}
