#pragma once
// The ICH5 LAN controller behind the DX switch and its two switch ports,
// each an interface device of its own (if_ich5_lan.cc).

#include "dev/fimbrel/vorline_mgmt.h"
#include "dev/fxp/if_fxpvar.h"

struct fimbrel_link_status;

// One switch port: 0 (A, switch port 2, management) or 1 (B, port 3, high
// availability).
struct pseudo_fimbrel_softc {
  struct ether_ifd ec;  // first: the softc and its interface device share one address
  struct ifqueue snd;
  struct device *dev;
  int unit;
  int index;
  struct fxp_softc *owner;
  struct mtx mtx;       // guards the port's own fields
  struct callout tick;  // bound to mtx
  struct iftimer timer_rec;
  int initialized;
  int loopback_mode, diag_mode;  // never set
  struct fxp_filter_marks marks;
  int late_attached;
};

__BEGIN_DECLS
extern struct fxp_softc *g_scs;
extern int ich5_lan_count;
extern int ich5_lan_shutdown_free_mbufs_on_panic;
extern const struct fxp_ident ich5_lan_ident_table[];
extern const struct fxp_diag_ops ich5_lan_diag_callbacks;

int is_ich5_lan_mode(void *port, int type);
void set_ich5_lan_mode(void *port, int type, int on);
void ich5_lan_diag_start(void *port);
// Puts the private tag of port index on a frame: the frame, or null (it
// was released) when no room could be had.
struct mbuf *ich5_lan_add_private_vlan_tag(struct mbuf *m, int index);
// Takes the private tag off a received frame: its port, or null (the frame
// released) when it carries no tag of ours.
struct pseudo_fimbrel_softc *ich5_lan_strip_private_vlan_tag(struct fxp_softc *sc, struct mbuf *m);
void ich5_lan_tick(void *arg);
void ich5_lan_init(void *arg);
void ich5_lan_wait(struct fxp_softc *sc);
void ich5_lan_late_attach(struct fxp_softc *sc);
void ich5_lan_late_attaches(void *arg);
// A command to the switch for the port: 1 when the switch is not started
// (nothing done), else 0.
int fxp_to_pseudo_fimbrel_command(struct pseudo_fimbrel_softc *ps, int cmd, struct fimbrel_link_status *st);
void pseudo_fimbrel_tick(void *arg);
int pseudo_fimbrel_devoutput(ifd_t *ifd, struct mbuf *m);
int pseudo_fimbrel_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int pseudo_fimbrel_mfilter(ifd_t *ifd, void *arg);
int qrv_set_fimbrel_fxp_mac_addr(struct vorline_fxp_mac rec);
__END_DECLS
