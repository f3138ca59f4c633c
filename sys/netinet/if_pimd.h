#pragma once
// PIM register decapsulation units: where a rendezvous point takes in the
// data of PIM Register messages.

#include "sys/cdefs.h"

struct rnh;
struct mbuf;

__BEGIN_DECLS
// Register packets an IPv4 decapsulation route of a unit delivers.
int pimd_nhinput_v4(struct rnh *nh, struct mbuf *m);
__END_DECLS
