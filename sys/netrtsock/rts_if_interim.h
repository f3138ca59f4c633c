#pragma once
// interim: the interface layer does not use the routing socket's own control
// block and permission checks yet. This is the least of them it needs: the
// current control block with its request fields and checks that admit
// everything unless a test installs a refusal. The listener tables and the
// replication records are the routing socket's own (rts_iflisteners.h,
// rts_if_ifstate.h).

#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct if_idx_obj;
struct ifd;
struct ifl;
struct iff;
struct ifa;

struct mbuf;
struct socket;

// The control block in the routing socket's own layout, so that code
// built against this one reads the same fields of the real one.
struct rtcb {
  struct rtcb *rtcb_link[2];
  void *rtcb_subs;
  void *rtcb_routes;
  void *rtcb_release;
  struct socket *rtcb_socket;
  void *rtcb_mcast;
  struct mbuf *rtcb_dfwmsg;
  uint32_t rtcb_seq;
  int32_t rtcb_pid;
  uint64_t rtcb_flags;
  uint16_t rtcb_lrid;
  uint8_t rtcb_proto;
  uint8_t rtcb_rtsid;
  uint64_t rtcb_loopmask;
  void *rtcb_stats;
  uint32_t rtcb_async;
  void *rtcb_client;
  void *rtcb_addi;  // replication record (index objects) of the request in progress
  uint8_t rtcb_type;
  uint8_t rtcb_op;
  uint8_t rtcb_addi_valid;
  uint8_t rtcb_slave_perms;
  uint8_t rtcb_master_perms;
  uint8_t rtcb_slave_failed;
  void *rtcb_pfestati;
  struct mbuf *rtcb_curmsg;
  void *rtcb_filters;
  uint32_t rtcb_reqno;
  void *rtcb_policy;
  uint8_t rtcb_ackreq;
  uint8_t rtcb_acktype;
  uint8_t rtcb_syncpeer;
  uint8_t rtcb_origin;
  void *rtcb_idlmask;
  void *rtcb_idlhdr;
  uint8_t rtcb_kchange;
};

__BEGIN_DECLS
// The control block of the request in progress; current_rtcb names it.
struct rtcb *rts_current_rtcb(void);
void rts_set_current_rtcb(struct rtcb *rp);
#define current_rtcb (rts_current_rtcb())

int rts_rtcb_op_ok(const struct rtcb *rtcb, int priv, int op);
int rts_rtcb_sync_op_ok(struct rtcb *rtcb, int priv, int op, void *obj, int type);
int rts_rtcb_read_mode(const struct rtcb *rtcb);
int rts_filter_sync(struct rtcb *rtcb, void *obj, int type);
uint8_t rts_ifstate_sender_rtsid(void);
// A test's refusal: returns nonzero to refuse (obj NULL for rts_rtcb_op_ok).
extern int (*rts_if_interim_refuse)(struct rtcb *rtcb, int priv, int op, void *obj, int type);
extern int rts_if_interim_read_mode;

int rts_stats_report(int op, int what, void *ifl, int extra);

void rts_sysconf_ifstate_change(int flag);
__END_DECLS
