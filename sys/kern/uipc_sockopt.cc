// Socket options: moving option values between the caller of setsockopt or
// getsockopt (a user program, or kernel code with sopt_td null) and the
// socket layer or a protocol, as flat buffers or as mbuf chains.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

// Copies len bytes of the request's value in or out, from user space when
// the request has a thread.
int copy_value_in(const struct sockopt *sopt, const void *from, void *to, size_t len) {
  if (sopt->sopt_td != nullptr) return copyin(from, to, len);
  bcopy(from, to, len);
  return 0;
}

int copy_value_out(const struct sockopt *sopt, const void *from, void *to, size_t len) {
  if (sopt->sopt_td != nullptr) return copyout(from, to, len);
  bcopy(from, to, len);
  return 0;
}

void advance_value(struct sockopt *sopt, u_int len) {
  sopt->sopt_val = static_cast<uint8_t *>(sopt->sopt_val) + len;
  sopt->sopt_valsize -= len;
}

}  // namespace

extern "C" int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen) {
  if (sopt->sopt_valsize < minlen) return EINVAL;
  if (sopt->sopt_valsize > len) sopt->sopt_valsize = static_cast<u_int>(len);
  return copy_value_in(sopt, sopt->sopt_val, buf, sopt->sopt_valsize);
}

extern "C" int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len) {
  if (sopt->sopt_valsize > len) sopt->sopt_valsize = static_cast<u_int>(len);
  if (sopt->sopt_val == nullptr) return 0;
  return copy_value_out(sopt, buf, sopt->sopt_val, sopt->sopt_valsize);
}

// A chain with room for the whole value: plain mbufs, or clusters where
// more than one mbuf's worth remains.
extern "C" int soopt_getm(struct sockopt *sopt, struct mbuf **mp) {
  const int how = sopt->sopt_td != nullptr ? M_WAITOK : M_NOWAIT;
  struct mbuf *head = nullptr, **tail = &head;
  for (uint32_t left = sopt->sopt_valsize; left > 0;) {
    struct mbuf *m = m_getone(how, MT_DATA);
    if (m == nullptr) {
      m_freem(head);
      return ENOBUFS;
    }
    uint32_t room = MLEN;
    if (left > MLEN) {
      m_addclust(m, how);
      if ((m->m_flags & M_EXT) == 0) {
        (void)m_freeone(m);
        m_freem(head);
        return ENOBUFS;
      }
      room = MCLSIZE;
    }
    m->m_len = static_cast<int32_t>(left < room ? left : room);
    left -= static_cast<uint32_t>(m->m_len);
    *tail = m;
    tail = &m->m_next;
  }
  *mp = head;
  return 0;
}

extern "C" int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m) {
  struct mbuf *m0 = m;
  if (sopt->sopt_val == nullptr) return 0;
  for (; m != nullptr && sopt->sopt_valsize >= static_cast<uint32_t>(m->m_len); m = m->m_next) {
    const auto len = static_cast<u_int>(m->m_len);
    int error = copy_value_in(sopt, sopt->sopt_val, mtod(m, uint8_t *), len);
    if (error != 0) {
      m_freem(m0);
      return error;
    }
    advance_value(sopt, len);
  }
  // soopt_getm sized the chain from this request: more mbufs than value
  // means the two were not made for each other.
  if (m != nullptr) panic("ip6_sooptmcopyin");
  return 0;
}

extern "C" int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m) {
  struct mbuf *m0 = m;
  if (sopt->sopt_val == nullptr) return 0;
  uint32_t copied = 0;
  for (; m != nullptr && sopt->sopt_valsize >= static_cast<uint32_t>(m->m_len); m = m->m_next) {
    const auto len = static_cast<u_int>(m->m_len);
    int error = copy_value_out(sopt, mtod(m, uint8_t *), sopt->sopt_val, len);
    if (error != 0) {
      m_freem(m0);
      return error;
    }
    advance_value(sopt, len);
    copied += len;
  }
  if (m != nullptr) {
    m_freem(m0);
    return EINVAL;
  }
  sopt->sopt_valsize = copied;
  return 0;
}
