// interim: the slow-protocols input is not built; its frames are counted
// and freed.

#include "net/if_ethersubr_ext.h"
#include "sys/cdefs.h"
#include "sys/mbuf.h"

uint32_t slowproto_interim_frames;

extern "C" __weak void i802_3_slow_recv_input(struct mbuf *m) {
  slowproto_interim_frames++;
  m_freem(m);
}
