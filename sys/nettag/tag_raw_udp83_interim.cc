// interim: label-stack sends are not built; the packet is dropped and the
// sender told that the network cannot be reached this way.

#include "nettag/tag_raw.h"

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" __weak int tag_raw_output(struct rnh *, const uint8_t *, struct mbuf *m, int) {
  m_freem(m);
  return ENETUNREACH;
}
