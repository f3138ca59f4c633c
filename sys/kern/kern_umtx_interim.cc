// What the thread calls need of the user-space mutexes.
// interim: the user-mutex calls are not built, so nobody can wait on a
// user word and a wake-up finds no waiter; their own definition replaces
// this weak one.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;

extern "C" __weak int kern_umtx_wake(struct thread *, uint32_t, int) { return 0; }
