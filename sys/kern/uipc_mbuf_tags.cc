// Packet tags: typed, owner-scoped records that travel with a packet header.

#include "sys/mbuf.h"
#include "sys/systm.h"

// Packet tags hang off m_pkthdr.tags as a singly linked list, and m_tag_alloc places header and
// payload in one block. Removal unlinks a tag first and then calls its own mt_free, which
// m_tag_alloc presets to the default. Copying builds new tags on the same path.
MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "packet-attached information");

namespace {
// mt_len is 16 bits wide: a longer payload could not be described.
constexpr int kMaxTagLen = 65535;
}  // namespace

extern "C" struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int how) {
  if (len < 0 || len > kMaxTagLen) return nullptr;
  auto *t = static_cast<struct m_tag *>(malloc(sizeof(struct m_tag) + static_cast<size_t>(len), M_PACKET_TAGS, how));
  if (t == nullptr) return nullptr;
  t->mt_next = nullptr;
  t->mt_type = static_cast<uint16_t>(type);
  t->mt_len = static_cast<uint16_t>(len);
  t->mt_cookie = cookie;
  t->mt_free = m_tag_free_default;
  return t;
}

extern "C" void m_tag_free_default(struct m_tag *t) { free(t, M_PACKET_TAGS); }

// t must be on m's list, since the walk stops only when it finds it.
extern "C" void m_tag_delete(struct mbuf *m, struct m_tag *t) {
  struct m_tag **pp = &m->m_pkthdr.tags;
  while (*pp != t) pp = &(*pp)->mt_next;
  *pp = t->mt_next;
  t->mt_free(t);
}

// A null t means the whole list. With A, B, C, D and t = B, C and D are freed first, then B, and A
// stays.
extern "C" void m_tag_delete_chain(struct mbuf *m, struct m_tag *t) {
  struct m_tag *p = t != nullptr ? t : m->m_pkthdr.tags;
  if (p == nullptr) return;
  while (struct m_tag *q = p->mt_next) {
    p->mt_next = q->mt_next;
    q->mt_free(q);
  }
  m_tag_delete(m, p);
}

extern "C" void m_tag_delete_nonpersistent(struct mbuf *m) {
  for (struct m_tag *t = m->m_pkthdr.tags, *next; t != nullptr; t = next) {
    next = t->mt_next;
    if ((t->mt_type & MTAG_PERSISTENT) == 0) m_tag_delete(m, t);
  }
}

extern "C" struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t) {
  for (t = t != nullptr ? t->mt_next : m->m_pkthdr.tags; t != nullptr; t = t->mt_next)
    if (t->mt_cookie == cookie && static_cast<uint32_t>(t->mt_type) == static_cast<uint32_t>(type)) return t;
  return nullptr;
}

extern "C" struct m_tag *m_tag_copy(struct m_tag *t, int how) {
  struct m_tag *p = m_tag_alloc(t->mt_cookie, t->mt_type, t->mt_len, how);
  if (p == nullptr) return nullptr;
  // The payload starts right behind the header, and is copied byte for byte, so pointers inside it
  // end up shared.
  bcopy(t + 1, p + 1, t->mt_len);
  return p;
}

extern "C" int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how) {
  m_tag_delete_chain(to, nullptr);
  struct m_tag **tail = &to->m_pkthdr.tags;
  for (struct m_tag *p = from->m_pkthdr.tags; p != nullptr; p = p->mt_next) {
    struct m_tag *t = m_tag_copy(p, how);
    if (t == nullptr) {
      // A failed copy leaves the target with no tags rather than some of them.
      m_tag_delete_chain(to, nullptr);
      return 0;
    }
    *tail = t;
    tail = &t->mt_next;
  }
  return 1;
}
