// interim: the IPsec transforms are not built. The IPsec protocol-switch
// entries take a packet and free it. The definitions are weak so that
// IPsec replaces them.

#include "netinet/in_proto.h"

#include "sys/cdefs.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"

extern "C" {
__weak void esp4_input(struct mbuf *m, int) { m_freem(m); }
__weak void ah4_input(struct mbuf *m, int) { m_freem(m); }
}
