#pragma once
// Socket options: the option request, the socket-level option names, and
// the routines protocols use to move option values in and out.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct thread;

#define SOPT_GET 0
#define SOPT_SET 1

// One option request. sopt_td null: the value is in kernel memory.
struct sockopt {
  int32_t sopt_dir;       // SOPT_GET or SOPT_SET
  int32_t sopt_level;
  int32_t sopt_name;
  void *sopt_val;
  uint32_t sopt_valsize;  // in: room or length; out: the size used
  struct thread *sopt_td;
};

#ifndef SOL_SOCKET
#define SOL_SOCKET 0xffff
#endif

// Socket-level option names. The flag options are also the bits of
// so_options.
#ifndef SO_DEBUG
#define SO_DEBUG 0x1
#define SO_ACCEPTCONN 0x2
#define SO_REUSEADDR 0x4
#define SO_KEEPALIVE 0x8
#define SO_DONTROUTE 0x10
#define SO_BROADCAST 0x20
#define SO_USELOOPBACK 0x40
#define SO_LINGER 0x80
#define SO_OOBINLINE 0x100
#define SO_REUSEPORT 0x200
#define SO_TIMESTAMP 0x400
#define SO_NOSIGPIPE 0x800
#define SO_ACCEPTFILTER 0x1000
#define SO_BINTIME 0x2000
#define SO_TABLE_SRCADDR 0x4000
#define SO_RTS_ASYNC 0x8000
#define SO_CLOSE_ON_DISCONNECT 0x10000
#define SO_LRID 0x20000
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_LABEL 0x1009
#define SO_PEERLABEL 0x1010
#define SO_LISTENQLIMIT 0x1011
#define SO_LISTENQLEN 0x1012
#define SO_LISTENINCQLEN 0x1013
#define SO_OUTPUT_QUEUE 0x1020
#define SO_IPSEC_SA 0x1021
#define SO_PCB_ID 0x1022
#define SO_PLP 0x1023
#endif

// The SO_LINGER value (i386 layout).
struct linger {
  int32_t l_onoff;
  int32_t l_linger;  // seconds
};
static_assert(sizeof(struct linger) == 8);

__BEGIN_DECLS
[[nodiscard]] int sooptcopyin(struct sockopt *sopt, void *buf, uint32_t len, uint32_t minlen);
[[nodiscard]] int sooptcopyout(struct sockopt *sopt, const void *buf, uint32_t len);
[[nodiscard]] int soopt_getm(struct sockopt *sopt, struct mbuf **mp);
[[nodiscard]] int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m);
[[nodiscard]] int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m);
[[nodiscard]] int sosetopt(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int sogetopt(struct socket *so, struct sockopt *sopt);
[[nodiscard]] int so_setsockopt(struct socket *so, int level, int optname, void *optval, uint32_t optlen);
__END_DECLS
