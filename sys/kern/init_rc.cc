// Whether the start-up scripts have run: a change made by a user process
// outside a routing-socket request counts as made during start-up until
// then (the route layer reads this to pick a change's clients).
//
// platform: the start-up scripts are user space's, and the kernel offers
// them no way to say they are done; with none on this machine the flag
// stays clear.

extern "C" int init_rc_complete;
int init_rc_complete;
