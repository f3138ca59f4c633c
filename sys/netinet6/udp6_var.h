#pragma once
// UDP over IPv6: the entry points of the IPv6 protocol switch's UDP row.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct mbuf;
struct pr_usrreqs;
struct sockaddr;
struct thread;

__BEGIN_DECLS
extern struct pr_usrreqs udp6_usrreqs;
int udp6_input(struct mbuf **mp, int *offp, int proto);
void udp6_ctlinput(int cmd, struct sockaddr *sa, void *d);
[[nodiscard]] int udp6_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr6, struct mbuf *control,
                              struct thread *td);
// Removes the extension headers between the saved 40-byte IPv6 header
// and the UDP header at off.
void udp6_strip_ext_hdrs(struct mbuf **mp, const uint8_t *saved, int off);
__END_DECLS
