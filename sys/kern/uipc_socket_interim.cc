// What the socket layer calls of socket options, polling and accept
// filters, and of jails.
// interim: socket polling and accept filters are not built yet: a socket
// reports no readiness, and releasing a listener's filter state only
// clears the option bit (no filter can be installed yet). Jails are not
// built either; their socket-family rule keeps its default. The options
// and filters code and the jail code replace these weak definitions.

#include "sys/socketvar.h"

extern "C" {
__weak int jail_socket_unixiproute_only = 1;

__weak int sopoll(struct socket *, int, struct ucred *, struct thread *) { return 0; }

__weak int do_setopt_accept_filter(struct socket *so, struct sockopt *) {
  so->so_options &= ~uint32_t{SO_ACCEPTFILTER};
  return 0;
}
}
