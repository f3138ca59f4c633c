// interim: secure neighbour discovery is not built yet. Its 56 bytes of
// parameters ride on the frame in a tag, as the daemon gave them, and its
// daemon's frames go out unchanged through the device of the named unit.

#include <cstdint>

#include "net/if_var.h"
#include "net/raw_if.h"
#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"

namespace {
constexpr int kSndTag = 52;
}

extern "C" {
__weak int nd6_snd_param_attach(struct mbuf *m, const uint8_t *params, uint32_t) {
  struct m_tag *t = m_tag_alloc(0, kSndTag, RAW_IF_SND_LEN, M_NOWAIT);
  if (t == nullptr) return ENOBUFS;
  memcpy(t + 1, params, RAW_IF_SND_LEN);
  t->mt_next = m->m_pkthdr.tags;
  m->m_pkthdr.tags = t;
  return 0;
}

__weak bool nd6_snd_param_get(struct mbuf *m, uint8_t *params) {
  struct m_tag *t = m_tag_locate(m, 0, kSndTag, nullptr);
  if (t == nullptr) return false;
  memcpy(params, t + 1, RAW_IF_SND_LEN);
  return true;
}

__weak int nd6_daemon_output(struct mbuf *m, struct socket *) {
  ifl_t *ifl = ifl_lookup_index(RAW_IF_OUT_IFL(m));
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  return ifd_output(ifd, m);
}
}
