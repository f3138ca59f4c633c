#pragma once
// Multicast tunnels: GRE towards a multicast group, carrying IPv4 only.

#include "net/if_var.h"
#include "netinet/in.h"
#include "sys/cdefs.h"

struct mbuf;
struct rnh;
struct gre_lladdr;

#define MT_IFF_ANYDST 0x10  // family flag: unicast inner destinations are taken in too
#define MT_IFL_NOENCAP 0x2000  // unit flag: no outer header and no tunnel route

struct pfe_peer;

__BEGIN_DECLS
// A unit's record: GRE towards a group (or zero), both tables the logical
// router's default IPv4 table, no R, K or s, DF on an engine PIC.
[[nodiscard]] int mt_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct gre_lladdr *out);
// A received GRE packet (outer IPv4 header first) on a unit: R, K and s
// are header errors, only IPv4 payloads go on. Consumed; 0 or the errno.
int mt_l2input(ifl_t *ifl, struct mbuf *m);
int mt_nhinput(struct rnh *nh, struct mbuf *m);
// The IPv4 payload to the family: unicast destinations only with flag
// MT_IFF_ANYDST (else a header error of the device, EHOSTUNREACH).
int inmt_input(iff_t *iff, struct mbuf *m);
int mt_nh_output(struct rnh *nh, struct mbuf *m, int flags);

// Units: add (EDESTADDRREQ without record or group, EINVAL for a zero
// source or a record in no-encapsulation mode, EADDRINUSE), change and
// delete (EBUSY while it has families; the engines hear the channel go).
struct iflconfig_req;
struct iffconfig_req;
struct ifdconfig_req;
struct ifd_devinfo_buf;
struct if_tunnel;
struct rtb;
struct rtentry;
struct module;
int mt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
ifl_t *mt_ifl_find(ifd_t *ifd, struct in_addr src, struct in_addr dst, const ifl_t *except);
void mt_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu);
int mt_update_mtu(uint32_t fam_mtu, ifl_t *ifl, iff_t *iff);
void mt_rtchange(struct if_tunnel *tun, uint32_t mtu, int state);
void mt_remove_rt(ifl_t *ifl);
// A chain of packets behind the stored header towards the group:
// EPROTONOSUPPORT in no-encapsulation mode, EHOSTUNREACH without route.
int mt_ifoutput(ifl_t *ifl, struct mbuf *m, uint16_t proto_net, int recursion);

// The IPv4 family and its operations.
extern const struct iff_procs mt_iffprocs;
int mt_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int inmt_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t nh_byte, const void *gateway,
                   uint32_t index, uint32_t ifl_index, uint8_t tag_flag, void *req, const uint8_t *tag,
                   struct rnh **out);
void inmt_nhfree(struct rnh *nh);
int inmt_rtrequest(struct rtb *rtb, int op, uint16_t plen, const void *prefix, uint8_t rt_type, uint32_t ifl_index,
                   uint8_t nh_type, uint8_t nh_flags, const void *flag, struct rtentry **out);
int inmt_output(struct rnh *nh, struct mbuf *m, int flags);
int inmt_moutput(iff_t *iff, struct mbuf *m, struct rnh *nh);
int inmt_getrewrite(struct rnh *nh, int op, void **out);
int mt_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);

int mt_ifdconf(void *unused, int op, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out);
int mt_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int mt_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int op);
void mt_initialize(void);
int if_mt_modevent(struct module *mod, int event, void *arg);
extern ifd_t mt_device;
__END_DECLS
