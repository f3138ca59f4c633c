#pragma once
// Network software interrupts: numbered input handlers run by the "net"
// software interrupt, or by the netdaemon once a handler keeps exceeding
// its per-pass rate.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ifqueue;

#define NETISR_MAX 32

// ni_flags
#define NETISR_MPSAFE 0x1     // runs without Giant
#define NETISR_SELFDRAIN 0x2  // called once with NULL; drains its own queue
#define NETISR_RATELIMIT 0x4  // at most ifq_rate packets a pass

// Netisr numbers.
#define NETISR_HPTIMER 0
#define NETISR_TNP 1
#define NETISR_IP 2
#define NETISR_IPV6 3
#define NETISR_ISO 4
#define NETISR_ARP 5
#define NETISR_PPP 6
#define NETISR_LMI 7
#define NETISR_OAM 8
#define NETISR_TAG 9
#define NETISR_ATM 10
#define NETISR_AUTOCONF 11
#define NETISR_MFR 16
#define NETISR_VPLS 17
#define NETISR_LACP 18
#define NETISR_ISDN 19
#define NETISR_PPPOE 20
#define NETISR_CLNP 21
#define NETISR_SNA 22
#define NETISR_ETHOAMLFM 24
#define NETISR_ETHOAMCFM 25
#define NETISR_MODEM 26

typedef void netisr_t(struct mbuf *);

struct netisr_row {
  netisr_t *ni_handler;
  struct ifqueue *ni_queue;
  uint32_t ni_flags;
};

struct isrstat {
  u_int isrs_count;
  u_int isrs_directed;
  u_int isrs_deferred;
  u_int isrs_queued;
  u_int isrs_drop;
  u_int isrs_swi_count;
};

__BEGIN_DECLS
extern struct netisr_row netisrs[NETISR_MAX];
extern const char *const netisrname[NETISR_MAX];
extern volatile u_int netisr, netdaemon_isr, netratelimit;
extern int netdaemon_prio, netdaemon_wchan;
extern struct isrstat isrstat;
extern u_int netdaemon_stats[NETISR_MAX + 1];
extern int netisr_direct, netdaemon_enabled, netdaemon_maxrun, debug_mpsafenet;

void netisr_register(int num, netisr_t *handler, struct ifqueue *q, int flags);
void netisr_unregister(int num);
void netisr_dispatch(int num, struct mbuf *m);
[[nodiscard]] int netisr_queue(int num, struct mbuf *m);
void legacy_setsoftnet(void);
// Marks num for whoever serves it now: the "net" software interrupt, or the
// netdaemon while num is rate-limited and the daemon serves its priority.
void netisr_schedule(int num);
// A self-draining handler that used up its share of a pass: num becomes
// rate-limited and is handed on (to the netdaemon when it serves num's
// priority, else to the next "net" pass).
void netisr_rate_exceeded(int num);
void swi_net(void *dummy);
void netisr_proc_isr(int num);
void net_warn_not_mpsafe(const char *component);
void net_mpsafe_toolate(void *);  // a start-up record: no argument
void start_netisr(void *dummy);
void start_netdaemon(void *dummy);
void netdaemon(void);
// One round of the netdaemon's loop: runs what is pending, then sleeps once
// (a rate-limit tick, or until new work arrives).
void netdaemon_pass(void);
__END_DECLS
