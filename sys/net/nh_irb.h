#pragma once
// IRB expansion of multicast outgoing lists: a route's list with its
// snooping IRB units replaced by the bridge domains' own outgoing units for
// the group, and the indirect multicast next hop over that list, which the
// route keeps as its second next hop.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct iflist;
struct ifl;
struct bridge_domain;

#define IRB_DEVICE_KIND 80
#define RTB_OPT_BRIDGE 0x02

__BEGIN_DECLS
struct mbuf *rt_expand_all_irbs_in_oif(const void *key, unsigned bits, const struct iflist *list,
                                       int flag);
struct mbuf *rt_make_new_list(const struct iflist *list);
struct mbuf *rt_append_list(struct mbuf *m, const uint32_t *idx, unsigned count);
struct iflist *rt_alloc_new_ifle(struct mbuf *m);
rnh_t *rt_locate_inh(int af, const struct iflist *list, const struct mbuf *m);
rnh_t *rt_alloc_new_indr_mnh(struct rtb *rtb, rnh_t *nh, struct mbuf *m, int create, void *arg);
struct rtb *rtb_irb_vpls(const struct ifl *ifl);
struct rtb *rtb_irb_inet(const struct ifl *ifl);
bool ifl_is_irb(const struct ifl *ifl);
bool irb_is_snooped(const struct ifl *ifl);
bool rtb_is_bridge(const struct rtb *rtb);
struct bridge_domain *rt_prefix_to_bd(const struct rtb *rtb, const struct rtentry *rt);
struct ifl *bd_irb_ifl(const struct bridge_domain *bd);
int get_bridge_prefix(const struct ifl *ifl, uint8_t *out, const void *key, unsigned bits,
                      unsigned *len);
void rnh_indr_delay_unref_op_done(rnh_t *nh);
__END_DECLS
