#pragma once
// Multicast options of IPv4 sockets: the groups a socket has joined, kept
// as a chain of buffers of member-entry slots.

#include "sys/cdefs.h"
#include "sys/types.h"

struct inpcb;
struct sockopt;
struct in_grentry;

#define IP_MOPT_SLOTS 57

// One buffer of a socket's membership list: slots below imo_used are in
// use or empty (none), imo_members counts those in use.
struct ip_moptions {
  struct ip_moptions *imo_next;
  uint16_t imo_used;
  uint16_t imo_members;
  struct in_grentry *imo_slot[IP_MOPT_SLOTS];
};

__BEGIN_DECLS
// Options 9 (interface by address), 12 and 13 (join and leave by interface
// address), 101 and 102 (by unit index) and 103 (interface by address and
// unit); EOPNOTSUPP for any other.
[[nodiscard]] int ip_setmoptions(struct sockopt *sopt, struct inpcb *inp, struct ip_moptions **imop);
// Leaves every group of the list and frees its buffers.
void ip_freemoptions(struct ip_moptions *imo);
__END_DECLS
