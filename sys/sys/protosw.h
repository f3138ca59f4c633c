#pragma once
// The protocol switch: one entry per protocol of a domain, and the user
// requests through which the socket layer reaches a protocol.

#include "sys/cdefs.h"
#include "sys/types.h"

struct domain;
struct ifnet;
struct mbuf;
struct pr_usrreqs;
struct sockaddr;
struct socket;
struct sockopt;
struct stat;
struct thread;
struct ucred;
struct uio;

struct protosw {
  int16_t pr_type;  // SOCK_*; 0 in a spare entry
  struct domain *pr_domain;
  int16_t pr_protocol;  // 0 the domain's default, PROTO_SPACER a spare entry
  uint16_t pr_flags;    // PR_*
  // The protocol's own hooks, called only by the protocol and its peers.
  void (*pr_input)(struct mbuf *m, int off);
  int (*pr_output)(struct mbuf *m, struct socket *so);
  void (*pr_ctlinput)(int cmd, struct sockaddr *sa, void *arg);
  int (*pr_ctloutput)(struct socket *so, struct sockopt *sopt);
  int (*pr_ousrreq)(void);  // kept for old protocols; never called
  void (*pr_init)(void);
  void (*pr_fasttimo)(void);
  void (*pr_slowtimo)(void);
  void (*pr_drain)(void);
  struct pr_usrreqs *pr_usrreqs;
};

// pr_protocol of a spare entry that pf_proto_register may fill.
#define PROTO_SPACER 32767

// pr_flags read by the socket layer; 0x40 and above belong to protocols.
#define PR_ATOMIC 0x01       // each send is one whole record
#define PR_ADDR 0x02         // received records start with the sender's address
#define PR_CONNREQUIRED 0x04
#define PR_WANTRCVD 0x08     // pru_rcvd after data is taken
#define PR_RIGHTS 0x10       // passes access rights
#define PR_IMPLOPCL 0x20     // implied open and close by send

// Flags of pru_send.
#define PRUS_OOB 0x1
#define PRUS_EOF 0x2
#define PRUS_MORETOCOME 0x4

struct pr_usrreqs {
  int (*pru_abort)(struct socket *so);
  int (*pru_accept)(struct socket *so, struct sockaddr **nam);
  int (*pru_attach)(struct socket *so, int proto, struct thread *td);
  int (*pru_bind)(struct socket *so, struct sockaddr *nam, struct thread *td);
  int (*pru_connect)(struct socket *so, struct sockaddr *nam, struct thread *td);
  int (*pru_connect2)(struct socket *so1, struct socket *so2);
  int (*pru_control)(struct socket *so, u_long cmd, void *data, struct ifnet *ifp, struct thread *td);
  int (*pru_detach)(struct socket *so);
  int (*pru_disconnect)(struct socket *so);
  int (*pru_listen)(struct socket *so, struct thread *td);
  int (*pru_peeraddr)(struct socket *so, struct sockaddr **nam);
  int (*pru_rcvd)(struct socket *so, int flags);
  int (*pru_rcvoob)(struct socket *so, struct mbuf *m, int flags);
  // Takes the data and control chains in every case.
  int (*pru_send)(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
                  struct thread *td);
  int (*pru_sense)(struct socket *so, struct stat *sb);
  int (*pru_shutdown)(struct socket *so);
  int (*pru_sockaddr)(struct socket *so, struct sockaddr **nam);
  int (*pru_sosend)(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                    struct mbuf *control, int flags, struct thread *td);
  int (*pru_soreceive)(struct socket *so, struct sockaddr **paddr, struct uio *uio, struct mbuf **mp0,
                       struct mbuf **controlp, int *flagsp);
  int (*pru_sopoll)(struct socket *so, int events, struct ucred *cred, struct thread *td);
  void (*pru_sosetlabel)(struct socket *so);
};

__BEGIN_DECLS
// The defaults of unfilled slots.
int pru_abort_notsupp(struct socket *so);
int pru_accept_notsupp(struct socket *so, struct sockaddr **nam);
int pru_attach_notsupp(struct socket *so, int proto, struct thread *td);
int pru_bind_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect2_notsupp(struct socket *so1, struct socket *so2);
int pru_control_notsupp(struct socket *so, u_long cmd, void *data, struct ifnet *ifp, struct thread *td);
int pru_detach_notsupp(struct socket *so);
int pru_disconnect_notsupp(struct socket *so);
int pru_listen_notsupp(struct socket *so, struct thread *td);
int pru_peeraddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_rcvd_notsupp(struct socket *so, int flags);
int pru_rcvoob_notsupp(struct socket *so, struct mbuf *m, int flags);
int pru_send_notsupp(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
                     struct thread *td);
int pru_sense_null(struct socket *so, struct stat *sb);
int pru_shutdown_notsupp(struct socket *so);
int pru_sockaddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_sosend_notsupp(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                       struct mbuf *control, int flags, struct thread *td);
int pru_soreceive_notsupp(struct socket *so, struct sockaddr **paddr, struct uio *uio, struct mbuf **mp0,
                          struct mbuf **controlp, int *flagsp);
int pru_sopoll_notsupp(struct socket *so, int events, struct ucred *cred, struct thread *td);
void pru_sosetlabel_null(struct socket *so);

// All defaults, in slot order: the requests of spare entries.
extern struct pr_usrreqs nousrreqs;

struct protosw *pffindtype(int family, int type);
struct protosw *pffindproto(int family, int protocol, int type);
[[nodiscard]] int pf_proto_register(int family, struct protosw *npr);
[[nodiscard]] int pf_proto_unregister(int family, int protocol, int type);
void pfctlinput(int cmd, struct sockaddr *sa);
void pfctlinput2(int cmd, struct sockaddr *sa, void *param);
void protosw_init(struct protosw *pr);
__END_DECLS
