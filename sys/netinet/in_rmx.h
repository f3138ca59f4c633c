#pragma once
// The route cache of connected sockets: host routes cloned for a
// destination in the socket's table, each with a metrics record that
// counts its users and keeps what was learnt of the path.

#include "net/route.h"
#include "netinet/in_pcb.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct inpcb;
struct rtb;
struct iff;

#define RMX_OWNER 11  // owner code of the PCB clones
#define RMX_LOCK_MTU 0x1
#define RMX_LOCK_SSTHRESH 0x20
#define RMX_LOCK_RTT 0x40
#define RMX_LOCK_RTTVAR 0x80
#define RMX_MTU_FLOOR 0x1
#define IN6_MIN_MTU 1280

struct rmx {
  struct rt_data rmx_data;  // rtd_rt, rtd_clone_change, rtd_kind = owner
  tailq_entry<rmx> rmx_link;
  tailq<inpcb, &inpcb::clone_link> rmx_users;
  uint32_t rmx_refs;
  uint32_t rmx_locks;
  uint32_t rmx_mtu;
  uint32_t rmx_base_mtu;
  uint32_t rmx_mtu_changed;
  uint32_t rmx_spare1;
  uint32_t rmx_expiry;  // 0 while the clone has users
  uint32_t rmx_recvpipe;
  uint32_t rmx_sendpipe;
  uint32_t rmx_ssthresh;
  uint32_t rmx_rtt;
  uint32_t rmx_rttvar;
  uint32_t rmx_spare2;
  uint32_t rmx_family;
  uint8_t rmx_spare3[8];
  uint16_t rmx_mss;
  uint8_t rmx_spare4[6];
  uint8_t rmx_mtu_floor;
};

using rmx_list = tailq<rmx, &rmx::rmx_link>;

__BEGIN_DECLS
extern rmx_list rmx_livelist, rmx_v6_livelist, rmx_timolist;
extern int rmx_expire_time;
extern int ip6_pmtu_timeout;

// The record of a PCB clone route, or none.
struct rmx *rt_rmx(const struct rtentry *rt);

struct rtentry *in_rtlookup(struct inpcb *inp, const void *dst, struct rtb *rtb, struct iff *fam);
void in_rtfree(struct inpcb *inp, int delete_now);
void in_rttimo(void *arg);
int in6_adjust_mtu(struct rtentry *rt, uint32_t *mtu);
void in6_age_pmtus(void *arg);
int proto_clone_change(struct rtb *rtb, int op, struct rtentry *rt, rnh_t *nh);
void rt_cleanup_public_clones(void);
void in_cleanup_rttimo_list(void);
void in_cleanup_v6_livelist(void);
__END_DECLS
