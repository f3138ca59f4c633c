// interim: no interface-state queue yet (routing sockets do not enter
// asynchronous mode), so no records ever wait for a socket.

#include "netrtsock/rts_ifstate_ready.h"

extern "C" __attribute__((weak)) int rts_ifstate_ready(struct socket *) { return 0; }
