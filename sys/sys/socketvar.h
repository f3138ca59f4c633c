#pragma once
// The kernel's socket: the socket record with its two buffers, the
// connection states and listen queues, the records exported to user
// space, and the socket-layer routines that the system calls, the
// protocols and in-kernel socket users call.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/types.h"

struct accept_filter;
struct aiocblist;
struct file;
struct fileops;
struct ipsec_sainfo;
struct knote;
struct malloc_type;
struct mbuf;
struct module;
struct protosw;
struct sigio;
struct sockaddr;
struct stat;
struct thread;
struct ucred;
struct uio;

// ---- socket buffers -------------------------------------------------------

// A queue of records (chains linked by m_nextpkt of their first mbuf), its
// accounting and the flags through which readers and writers wait.
// Everything is guarded by sb_mtx.
struct sockbuf {
  struct selinfo sb_sel;  // selectors and the kqueue notes
  struct mtx sb_mtx;      // the so_rcv one is also the socket lock
  uint16_t sb_state;      // SS_CANTSENDMORE, SS_CANTRCVMORE, SS_RCVATMARK
  // From here to the end: what sorflush moves out and clears.
  struct mbuf *sb_mb;          // first mbuf of the first record
  struct mbuf *sb_mbtail;      // last mbuf of the whole chain
  struct mbuf *sb_lastrecord;  // first mbuf of the last record
  u_int sb_cc;                 // bytes held, data and control
  u_int sb_hiwat;              // the buffer size
  u_int sb_mbcnt;              // bytes of mbuf storage held
  u_int sb_mbmax;              // limit of sb_mbcnt
  u_int sb_ctl;                // bytes held in mbufs that are not data
  int32_t sb_lowat;
  int32_t sb_timeo;  // ticks; 0 waits without limit
  uint16_t sb_flags;
};

// sb_state
#define SS_CANTSENDMORE 0x0010  // on so_snd
#define SS_CANTRCVMORE 0x0020   // on so_rcv
#define SS_RCVATMARK 0x0040     // on so_rcv

// sb_flags
#define SB_LOCK 0x01
#define SB_WANT 0x02
#define SB_WAIT 0x04
#define SB_SEL 0x08
#define SB_ASYNC 0x10
#define SB_UPCALL 0x20
#define SB_NOINTR 0x40
#define SB_AIO 0x80
#define SB_KNOTE 0x100
#define SB_PLP 0x200
// Flags that make a reader or writer wakeup worth calling sowakeup for.
#define SB_WAKEUP_MASK (SB_WAIT | SB_SEL | SB_ASYNC | SB_UPCALL | SB_AIO | SB_KNOTE)

// Priority of waits on sockets and their buffers.
#define PSOCK 88

// Mbuf types whose bytes a buffer counts as data; all others count in
// sb_ctl as well.
static inline bool sb_data_type(int type) { return type == MT_DATA || type == MT_HEADER || type == MT_OOBDATA; }

// Accounted storage of one mbuf, whatever its external storage.
#define SB_MBUF_STORAGE 256

// ---- the socket -------------------------------------------------------------

using so_upcall_t = void(struct socket *so, void *arg, int waitflag);

struct socket {
  int32_t so_count;  // references; 0 while on a listen queue
  int16_t so_type;
  uint32_t so_options;  // SO_* bits
  int16_t so_linger;    // seconds
  uint16_t so_state;    // SS_* below
  uint32_t so_qstate;   // SQ_*
  void *so_pcb;         // NULL once the protocol detached
  struct protosw *so_proto;
  // Listen queues: guarded by accept_mtx.
  struct socket *so_head;                // the listener whose queue holds this one
  tailq_head<struct socket> so_incomp;   // incomplete connections, oldest first
  tailq_head<struct socket> so_comp;     // complete connections, oldest first
  tailq_entry<struct socket> so_list;    // on one of the above
  uint16_t so_qlen;
  uint16_t so_incqlen;
  uint16_t so_qlimit;
  int16_t so_timeo;  // its address: the channel of connect, accept and linger waits
  uint16_t so_error;
  struct sigio *so_sigio;
  u_int so_oobmark;
  tailq_head<struct aiocblist> so_aiojobq;
  struct sockbuf so_rcv;
  struct sockbuf so_snd;
  so_upcall_t *so_upcall;
  void *so_upcallarg;
  struct ucred *so_cred;  // held
  uint64_t so_gen;
  int32_t so_output_queue;  // 0-3
  struct so_accf *so_accf;
  int16_t so_lrid;  // logical router, SO_LRID_NONE for none
  list_entry<struct socket> so_cod_link;  // close_on_disconnect_list, under so_global_mtx
  struct ipsec_sainfo *so_sainfo;
};

using soqueue = tailq<struct socket, &socket::so_list>;
using codlist = list<struct socket, &socket::so_cod_link>;

// so_state
#define SS_NOFDREF 0x0001
#define SS_ISCONNECTED 0x0002
#define SS_ISCONNECTING 0x0004
#define SS_ISDISCONNECTING 0x0008
#define SS_NBIO 0x0100
#define SS_ASYNC 0x0200
#define SS_ISCONFIRMING 0x0400
#define SS_ISDISCONNECTED 0x2000

// so_qstate
#define SQ_INCOMP 0x0800
#define SQ_COMP 0x1000

// The socket lock is the receive buffer's mutex.
#define SOCK_MTX(so) (&(so)->so_rcv.sb_mtx)
#define SOCK_LOCK(so) mtx_lock(SOCK_MTX(so))
#define SOCK_UNLOCK(so) mtx_unlock(SOCK_MTX(so))
#define SOCK_OWNED(so) mtx_owned(SOCK_MTX(so))
#define SOCK_LOCK_ASSERT(so) mtx_assert(SOCK_MTX(so), MA_OWNED)
#define SOCKBUF_MTX(sb) (&(sb)->sb_mtx)
#define SOCKBUF_LOCK(sb) mtx_lock(SOCKBUF_MTX(sb))
#define SOCKBUF_UNLOCK(sb) mtx_unlock(SOCKBUF_MTX(sb))
#define SOCKBUF_OWNED(sb) mtx_owned(SOCKBUF_MTX(sb))
#define SOCKBUF_LOCK_ASSERT(sb) mtx_assert(SOCKBUF_MTX(sb), MA_OWNED)
#define ACCEPT_LOCK() mtx_lock(&accept_mtx)
#define ACCEPT_UNLOCK() mtx_unlock(&accept_mtx)
#define ACCEPT_LOCK_ASSERT() mtx_assert(&accept_mtx, MA_OWNED)

// ---- options and accept filters ------------------------------------------

enum sopt_dir { SOPT_GET = 0, SOPT_SET = 1 };

// An option request; sopt_td NULL means the value is in kernel space.
struct sockopt {
  enum sopt_dir sopt_dir;
  int32_t sopt_level;
  int32_t sopt_name;
  void *sopt_val;  // a user address (sopt_td set) or a kernel one
  u_int sopt_valsize;
  struct thread *sopt_td;
};

struct accept_filter {
  char accf_name[16];
  so_upcall_t *accf_callback;  // NULL once deregistered
  void *(*accf_create)(struct socket *so, char *arg);
  void (*accf_destroy)(struct socket *so);
  slist_entry<struct accept_filter> accf_next;
};

// The filter state of a listener.
struct so_accf {
  struct accept_filter *so_accept_filter;
  void *so_accept_filter_arg;  // from accf_create
  char *so_accept_filter_str;  // the saved argument text, or NULL
};

// The option value of SO_ACCEPTFILTER (256 bytes).
struct accept_filter_arg {
  char af_name[16];
  char af_arg[256 - 16];
};
static_assert(sizeof(struct accept_filter_arg) == 256);

// ---- exported records (i386 layouts) --------------------------------------

struct xsockbuf {
  uint32_t sb_cc;
  uint32_t sb_hiwat;
  uint32_t sb_mbcnt;
  uint32_t sb_mbmax;
  int32_t sb_lowat;
  int32_t sb_timeo;
  int16_t sb_flags;
  int16_t sb_pad;
};
static_assert(sizeof(struct xsockbuf) == 28);

#define XSOCKET_LEN 108

struct xsocket {
  uint32_t xso_len;  // XSOCKET_LEN
  uint32_t xso_so;   // kernel address handle
  int16_t so_type;
  int16_t so_options;  // low 16 bits
  int16_t so_linger;
  int16_t so_state;
  uint32_t so_pcb;  // kernel address handle
  int32_t xso_protocol;
  int32_t xso_family;
  uint16_t so_qlen;
  uint16_t so_incqlen;
  uint16_t so_qlimit;
  int16_t so_timeo;
  uint16_t so_error;
  uint16_t so_pad;
  int32_t so_pgid;
  uint32_t so_oobmark;
  struct xsockbuf so_rcv;
  struct xsockbuf so_snd;
  uint32_t so_uid;
};
static_assert(sizeof(struct xsocket) == XSOCKET_LEN);
static_assert(offsetof(struct xsocket, so_pgid) == 40);
static_assert(offsetof(struct xsocket, so_rcv) == 48);
static_assert(offsetof(struct xsocket, so_snd) == 76);
static_assert(offsetof(struct xsocket, so_uid) == 104);

// ---- globals ----------------------------------------------------------------

MALLOC_DECLARE(M_SONAME);
MALLOC_DECLARE(M_PCB);
MALLOC_DECLARE(M_ACCF);

struct uma_zone;

__BEGIN_DECLS
extern struct uma_zone *socket_zone;
extern int maxsockets;
extern int numopensockets;
extern uint64_t so_gencnt;
extern int somaxconn;
extern struct mtx so_global_mtx;  // so_gencnt, numopensockets, close_on_disconnect_list
extern struct mtx accept_mtx;     // every listen queue, so_head, so_qstate, queue counts
extern list_head<struct socket> close_on_disconnect_list;
extern u_long sb_max;
extern u_long sb_max_adj;
extern u_long sb_efficiency;
extern int sb_max_compress;
extern const struct fileops socketops;
// Filled only by a loadable asynchronous-I/O module.
extern void (*aio_swake)(struct socket *so, struct sockbuf *sb);

// A kernel address as the 32-bit handle of exported records.
uint32_t so_kaddr_handle(const void *p);

// Sockets.
void init_maxsockets(void *);
struct socket *soalloc(int how);
void sodealloc(struct socket *so);
[[nodiscard]] int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred,
                           struct thread *td);
[[nodiscard]] int sobind(struct socket *so, struct sockaddr *nam, struct thread *td);
[[nodiscard]] int solisten(struct socket *so, int backlog, struct thread *td);
[[nodiscard]] int solisten_proto_check(struct socket *so);
void solisten_proto(struct socket *so);
void sofree(struct socket *so);
int soclose(struct socket *so);
int soabort(struct socket *so);
[[nodiscard]] int soaccept(struct socket *so, struct sockaddr **nam);
[[nodiscard]] int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td);
[[nodiscard]] int soconnect2(struct socket *so1, struct socket *so2);
[[nodiscard]] int sodisconnect(struct socket *so);
[[nodiscard]] int soshutdown(struct socket *so, int how);
void sorflush(struct socket *so);
void soisconnecting(struct socket *so);
void soisconnected(struct socket *so);
void soisdisconnecting(struct socket *so);
void soisdisconnected(struct socket *so);
struct socket *sonewconn(struct socket *head, int connstatus);
void socantsendmore(struct socket *so);
void socantsendmore_locked(struct socket *so);
void socantrcvmore(struct socket *so);
void socantrcvmore_locked(struct socket *so);
void close_re_sockets(void);
int socheckuid(struct socket *so, uid_t uid);
struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags);
void sotoxsocket(struct socket *so, struct xsocket *xso);
// References: soref with the socket lock held; sorele with accept_mtx and
// the socket lock held, returning with both released.
void soref(struct socket *so);
void sorele(struct socket *so);
// Frees a socket left with no references, no descriptor and no protocol
// block; entered with accept_mtx and the socket lock, returns with both
// released.
void sotryfree(struct socket *so);
// A protocol's detach: the socket loses its protocol block and, when no
// descriptor refers to it any more, is freed (sotryfree). Takes and drops
// accept_mtx and the socket lock.
void so_pcb_release(struct socket *so);

// Buffers.
[[nodiscard]] int sbwait(struct sockbuf *sb);
[[nodiscard]] int sb_lock(struct sockbuf *sb);
void sowakeup(struct socket *so, struct sockbuf *sb);
void sohasoutofband(struct socket *so);
[[nodiscard]] int soreserve(struct socket *so, u_long sndcc, u_long rcvcc);
int sbreserve(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td);
int sbreserve_locked(struct sockbuf *sb, u_long cc, struct socket *so, struct thread *td);
void sbrelease(struct sockbuf *sb, struct socket *so);
void sbrelease_locked(struct sockbuf *sb, struct socket *so);
void sbappend(struct sockbuf *sb, struct mbuf *m);
void sbappend_locked(struct sockbuf *sb, struct mbuf *m);
void sbappendstream(struct sockbuf *sb, struct mbuf *m);
void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m);
void sbappendrecord(struct sockbuf *sb, struct mbuf *m0);
void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0);
void sbinsertoob(struct sockbuf *sb, struct mbuf *m0);
void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0);
int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control);
int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control);
int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control);
void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n);
void sbflush(struct sockbuf *sb);
void sbflush_locked(struct sockbuf *sb);
void sbdrop(struct sockbuf *sb, int len);
void sbdrop_locked(struct sockbuf *sb, int len);
void sbdroprecord(struct sockbuf *sb);
void sbdroprecord_locked(struct sockbuf *sb);
// After the first mbufs of the first record went: m (what is left of that
// record, or NULL) and nextrecord (the record after it) become the head,
// and the tail pointers follow an emptied or single-record buffer.
void sbsync_head(struct sockbuf *sb, struct mbuf *m, struct mbuf *nextrecord);
struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level);
void sbtoxsockbuf(struct sockbuf *sb, struct xsockbuf *xsb);

// Send and receive.
[[nodiscard]] int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
                         struct mbuf *control, int flags, struct thread *td);
[[nodiscard]] int soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0,
                            struct mbuf **controlp, int *flagsp);
[[nodiscard]] int soreceive_rcvoob(struct socket *so, struct uio *uio, int flags);

// Options, polling, kqueue and accept filters.
[[nodiscard]] int sosetopt(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int sogetopt(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int so_setsockopt(struct socket *so, int level, int optname, void *optval, size_t optlen);
[[nodiscard]] int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen);
[[nodiscard]] int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len);
[[nodiscard]] int soopt_getm(struct sockopt *sopt, struct mbuf **mp);
[[nodiscard]] int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m);
[[nodiscard]] int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m);
int sopoll(struct socket *so, int events, struct ucred *cred, struct thread *td);
int soo_kqfilter(struct file *fp, struct knote *kn);
[[nodiscard]] int accept_filt_add(struct accept_filter *filt);
[[nodiscard]] int accept_filt_del(char *name);
struct accept_filter *accept_filt_get(char *name);
int accept_filt_generic_mod_event(struct module *mod, int event, void *data);
int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt);

// The socket file operations.
int soo_read(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *td);
int soo_write(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *td);
int soo_ioctl(struct file *fp, u_long cmd, void *data, struct ucred *cred, struct thread *td);
int soo_poll(struct file *fp, int events, struct ucred *cred, struct thread *td);
int soo_stat(struct file *fp, struct stat *ub, struct ucred *cred, struct thread *td);
int soo_close(struct file *fp, struct thread *td);
__END_DECLS

// ---- inline forms -----------------------------------------------------------

// Free space: 0 when either the byte or the storage limit is reached.
static inline long sbspace(const struct sockbuf *sb) {
  if (sb->sb_cc >= sb->sb_hiwat || sb->sb_mbcnt >= sb->sb_mbmax) return 0;
  long bytes = static_cast<long>(sb->sb_hiwat) - static_cast<long>(sb->sb_cc);
  long storage = static_cast<long>(sb->sb_mbmax) - static_cast<long>(sb->sb_mbcnt);
  return bytes < storage ? bytes : storage;
}

__BEGIN_DECLS
// Storage accounted for one mbuf and whether its bytes count as control.
void sballoc(struct sockbuf *sb, struct mbuf *m);
void sbfree(struct sockbuf *sb, struct mbuf *m);

// Takes the long-term lock; wf is M_WAITOK or M_NOWAIT (EWOULDBLOCK at once
// when held).
[[nodiscard]] int sblock(struct sockbuf *sb, int wf);
void sbunlock(struct sockbuf *sb);

// Wakes the readers or writers of a socket, when someone waits.
void sorwakeup_locked(struct socket *so);
void sowwakeup_locked(struct socket *so);
void sorwakeup(struct socket *so);
void sowwakeup(struct socket *so);
__END_DECLS
