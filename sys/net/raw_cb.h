#pragma once
// Generic raw sockets: control blocks that name a family and protocol and
// optionally a local and a foreign address, the input routine that hands
// a packet to every matching socket, and the requests domains build on.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/socketvar.h"

struct mbuf;
struct socket;
struct sockaddr;

struct sockproto {
  uint16_t sp_family;
  uint16_t sp_protocol;
};

struct rawcb {
  list_entry<struct rawcb> rcb_list;  // on rawcb_list, under rawcb_mtx
  struct socket *rcb_socket;
  struct sockaddr *rcb_faddr;  // NULL: any source
  struct sockaddr *rcb_laddr;  // NULL: any destination
  struct sockproto rcb_proto;
};
using rawcb_list_t = list<struct rawcb, &rawcb::rcb_list>;

#define RAWSNDQ 8192
#define RAWRCVQ 8192

extern list_head<struct rawcb> rawcb_list;
extern struct mtx rawcb_mtx;
extern struct pr_usrreqs raw_usrreqs;

__BEGIN_DECLS
void raw_init(void);
void raw_ctlinput(int cmd, struct sockaddr *sa, void *arg);
[[nodiscard]] int raw_attach(struct socket *so, int proto);
void raw_detach(struct rawcb *rp);
void raw_disconnect(struct rawcb *rp);
void raw_input(struct mbuf *m, const struct sockproto *proto, const struct sockaddr *src,
               const struct sockaddr *dst);
__END_DECLS

static inline struct rawcb *sotorawcb(struct socket *so) { return static_cast<struct rawcb *>(so->so_pcb); }
