#pragma once
// Interface ioctls (group 'i') that arrive on a socket.

#include "sys/cdefs.h"
#include "sys/types.h"

struct socket;
struct thread;

__BEGIN_DECLS
[[nodiscard]] int ifioctl(struct socket *so, u_long cmd, void *data, struct thread *td);
__END_DECLS
