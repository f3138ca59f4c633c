// A connected pair of host stream sockets, non-blocking, for a far end
// (kept apart from the kernel's headers, whose records share host names).
#include <sys/socket.h>

int sio_test_socketpair(int sv[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv); }
