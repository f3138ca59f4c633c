// interim: nothing tells the kernel yet that the start-up scripts have
// run; until then changes made by user processes outside a routing-socket
// request are treated as made during start-up.

extern "C" int init_rc_complete;
int init_rc_complete;
