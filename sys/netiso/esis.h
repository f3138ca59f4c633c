#pragma once
// The ES-IS and IS-IS sockets of the routing daemons: received ES-IS
// (NLPID 0x82) and IS-IS (0x83) PDUs are delivered with the sender's
// link-level record; PDUs the daemons write leave through the named
// unit's ISO link handler to the record's link address.

#include <stdint.h>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;

inline constexpr int ESIS_PROTO = 34, ISIS_PROTO = 35;

// Counters of esis_stat, by index.
enum esis_stat_index {
  es_dispatched = 0,   // taken from the ISO input queue
  es_badsdl = 1,       // link header not decoded
  es_badhdr = 2,       // bad length indicator, or header not contiguous
  es_accepted = 3,     // taken by their protocol handler
  es_noproto = 4,      // NLPID without handler
  es_senderr = 5,      // sends that failed
  es_rcvfull = 6,      // a socket's receive buffer was full
  es_nodeliver = 7,    // not delivered (append failed, or no socket)
  es_nocopy = 8,       // copies not made
  es_nofamily = 10,    // receiving unit without ISO family
  es_badcsum = 11,     // ES-IS checksum bad
  es_badvers = 12,     // ES-IS version not 1
  es_badtype = 13,     // ES-IS type other than ESH, ISH, RD
  es_toosmall = 14,    // first 9 octets not contiguous
  ESIS_STAT_COUNT = 21
};

struct esis_pcb {
  struct esis_pcb *ep_next;
  struct esis_pcb **ep_prev;  // the previous block's link, or the list head
  struct socket *ep_socket;
};

__BEGIN_DECLS
extern uint32_t esis_stat[ESIS_STAT_COUNT];
extern struct esis_pcb *esis_pcb_list, *isis_pcb_list;
extern u_long esis_sendspace, esis_recvspace;
extern struct pr_usrreqs esis_usrreqs;

void esis_init(void);
int esis_input(struct mbuf *m, const void *sdl);
int isis_input(struct mbuf *m, const void *sdl);
int esis_isis_input(struct mbuf *m, const uint8_t *sdl, int proto);
int esis_isis_output(const uint8_t *sdl, struct mbuf *m);
__END_DECLS
