#pragma once
// The local domain (family 1): stream and datagram sockets between the
// processes of this host, named by socket nodes of the file system; the
// control block that ties a socket to its peer and its node; the control
// messages that carry descriptors, credentials and time stamps; and the
// records the control-block lists export.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/types.h"
#include "sys/ucred.h"

struct file;
struct mbuf;
struct task;
struct socket;
struct sockopt;
struct thread;
struct vnode;

// ---- addresses ------------------------------------------------------------

#define SUN_PATH_LEN 104

// A local address: its length byte, family 1 and a path (zero-terminated
// when shorter than the field). Its path length is sun_len - 2.
struct sockaddr_un {
  uint8_t sun_len;
  uint8_t sun_family;  // AF_LOCAL
  char sun_path[SUN_PATH_LEN];
};
static_assert(sizeof(struct sockaddr_un) == 106);

// ---- options (level 0) ----------------------------------------------------

#define LOCAL_PEERCRED 1  // get: the peer's xucred
#define LOCAL_CREDS 2     // int: send credentials with the data
#define LOCAL_CONNWAIT 4  // int: a stream connect stays connecting

// ---- control messages -----------------------------------------------------

#define SCM_TIMESTAMP 0x02
#define SCM_CREDS 0x03

#define CMGROUP_MAX 16

// The sender's credentials, as a sender of SCM_CREDS receives them.
struct cmsgcred {
  int32_t cmcred_pid;
  uint32_t cmcred_uid;   // real
  uint32_t cmcred_euid;  // effective
  uint32_t cmcred_gid;   // real
  int16_t cmcred_ngroups;
  uint16_t cmcred_pad;
  uint32_t cmcred_groups[CMGROUP_MAX];
};
static_assert(sizeof(struct cmsgcred) == 84);

// The credentials a receiver that asked for LOCAL_CREDS is sent: the fixed
// part, then sc_ngroups group ids.
struct sockcred {
  uint32_t sc_uid;
  uint32_t sc_euid;
  uint32_t sc_gid;
  uint32_t sc_egid;
  int32_t sc_ngroups;
  uint32_t sc_groups[1];
};
#define SOCKCREDSIZE(ngrps) (20u + 4u * static_cast<u_int>(ngrps))

// The time stamp of SCM_TIMESTAMP (i386 timeval).
struct unp_timestamp {
  int32_t tv_sec;
  int32_t tv_usec;
};
static_assert(sizeof(struct unp_timestamp) == 8);

// ---- the control block ----------------------------------------------------

// up_flags
#define UPF_HAVEPC 0x1    // up_peercred holds the peer's credentials
#define UPF_PCCACHED 0x2  // up_peercred holds the listener's own, cached at listen
#define UPF_WANTCRED 0x4  // credentials go with the next data
#define UPF_CONNWAIT 0x8  // a stream connect from here stays connecting

// Everything here is guarded by unp_mtx.
struct unpcb {
  list_entry<struct unpcb> up_link;  // on unp_shead or unp_dhead
  struct socket *up_socket;
  struct vnode *up_vnode;           // of the bound path, referenced
  uint32_t up_ino;                  // pseudo inode number, 0 until asked
  struct unpcb *up_conn;            // the peer
  list_head<struct unpcb> up_refs;  // datagram sockets connected to this one
  list_entry<struct unpcb> up_reflink;
  struct sockaddr_un *up_addr;      // bound address (M_SONAME)
  int32_t up_cc;                    // receive-buffer bytes as last accounted
  int32_t up_mbcnt;                 // receive-buffer storage as last accounted
  uint64_t up_gencnt;
  int32_t up_flags;
  struct xucred up_peercred;
};

using unp_list = list<struct unpcb, &unpcb::up_link>;
using unp_reflist = list<struct unpcb, &unpcb::up_reflink>;

static inline struct unpcb *sotounpcb(struct socket *so) { return static_cast<struct unpcb *>(so->so_pcb); }

// The control block as the lists export it: 140 bytes, i386 layout.
#define UNPCB_IMAGE_LEN 140
// Records of net.local.{stream,dgram}.pcblist.
#define XUNPGEN_LEN 24
#define XUNPCB_LEN 776
#define XUNPCB_ADDR_LEN 256

// ---- globals and entry points ---------------------------------------------

__BEGIN_DECLS
extern struct domain localdomain;
extern struct pr_usrreqs uipc_usrreqs;
extern const struct sockaddr sun_noname;
extern struct mtx unp_mtx;
extern u_int unp_count;
extern uint64_t unp_gencnt;
extern uint32_t unp_ino;
extern u_long unpst_sendspace, unpst_recvspace, unpdg_sendspace, unpdg_recvspace;
// Descriptor passing and its collector.
extern int unp_rights;    // references in flight (net.local.inflight)
extern int unp_defer;
extern int unp_taskcount; // collections run (net.local.taskcount)
extern int unp_recycled;  // files the collector closed (net.local.recycled)
extern struct task unp_gc_task;

void unp_init(void);
// The 140-byte exported image of a control block.
void unp_image(const struct unpcb *unp, uint8_t out[UNPCB_IMAGE_LEN]);

[[nodiscard]] int unp_internalize(struct mbuf **controlp, struct thread *td);
int unp_externalize(struct mbuf *control, struct mbuf **controlp);
struct mbuf *unp_addsockcred(struct thread *td, struct mbuf *control);
void unp_dispose(struct mbuf *m);
void unp_scan(struct mbuf *m0, void (*op)(struct file *));
void unp_mark(struct file *fp);
void unp_discard(struct file *fp);
void unp_freerights(struct file **rp, int count);
void unp_gc(void *arg, int pending);
int uipc_ctloutput(struct socket *so, struct sockopt *sopt);
__END_DECLS

