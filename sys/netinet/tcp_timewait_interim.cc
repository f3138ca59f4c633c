// interim: TCP time-wait is not built, so no record is ever met; these weak
// definitions stand in until TCP replaces them.

#include "netinet/tcp_timewait.h"

extern "C" {
__weak int tcp_twrecycleable(struct tcptw *) { return 0; }
__weak struct tcptw *tcp_twclose(struct tcptw *, int) { return nullptr; }
}
