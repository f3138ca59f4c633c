#pragma once
// The demultiplexing driver: "demux" devices whose units sit on a unit of
// another device and take the packets of their IPv4 and IPv6 prefix sets;
// their channels and rewrites come from the underlying device, their sets
// go to the forwarding engines (IF management subtype 177).

#include "net/if_dev.h"
#include "net/if_var.h"
#include "netpfe/if_pfe.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct demux_inetprefixes;
struct demux_inet6prefixes;
struct ifd_devinfo_buf;
struct ifdconfig_req;
struct iflconfig_req;
struct iffconfig_req;
struct mbuf;
struct module;
struct pfe_peer;

#define IF_PFE_DEMUX_PORTTYPE 107
#define IF_PFE_DEMUX_NIC 255
#define IF_PFE_DEMUX_TLV_STAT_SIZE 10428
#define IF_PFE_DEMUX_SET_SUBTYPE 177
#define IF_PFE_DEMUX_SET_LEN 296
#define IF_PFE_DEMUX_PREFIXES 16  // entries of a prefix set and of the message
#define IF_PFE_DEMUX_INFO_TYPE 210
#define IF_PFE_DEMUX_INFO_NAME_MAX 59  // characters of the underlying device's name in the item
// The i386 size of a unit's driver configuration: 24 bytes left zero, the
// rewrite length and 23 rewrite bytes.
#define IF_PFE_DEMUX_CONFIG_LEN 48

// The driver configuration of a demultiplexing unit.
struct if_pfe_demux_config {
  uint8_t zero[24];
  uint8_t rewrite_len;
  uint8_t rewrite[23];
};
static_assert(sizeof(struct if_pfe_demux_config) == IF_PFE_DEMUX_CONFIG_LEN);

// The channel-rewrite operation of an underlying device: the rewrite of
// channel `chan` on its unit, its length in *len.
typedef int if_pfe_chan_rewrite_t(ifl_t *uifl, uint32_t chan, uint8_t *bytes, uint8_t *len);

__BEGIN_DECLS
extern const struct if_pfe_driver if_pfe_demux_driver;
extern struct ifd_add_entry ifd_add_if_pfe_demux;

int if_pfe_demux_modevent(struct module *mod, int event, void *data);
void if_pfe_demux_attach(void);
int if_pfe_demux_ifd_add(void *tmpl, int unused, unsigned namelen, const char *name, struct ifdconfig_req *req,
                         ifd_t **out);
int if_pfe_demux_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req);
int if_pfe_demux_iflconfig(ifl_t *ifl, int op, struct iflconfig_req *req);
int if_pfe_demux_getrewrite(ifl_t *ifl, void *buf, int flag);
int if_pfe_demux_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
int if_pfe_demux_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
int if_pfe_demux_devinfo(ifd_t *ifd, void *buf);
int if_pfe_demux_linfo(int kind, ifl_t *ifl, struct ifd_devinfo_buf *info);
int if_pfe_demux_output(ifd_t *ifd, struct mbuf *m);
int if_pfe_demux_stat(ifd_t *ifd, int kind, ifl_t *ifl, int mode, void *reply);
int if_pfe_demux_ifdstat(ifd_t *ifd, int kind, int mode, void *reply);
int if_pfe_demux_iflupdate(ifl_t *ifl, int unused, struct pfe_peer *peer);

// The demultiplexing options of a unit's configuration (the decoded
// if_pfe_demux_options record).
int if_pfe_demux_options_proc(ifd_t *ifd, ifl_t *ifl, const void *options);
// The same options as a raw configuration TLV value of vlen bytes: the
// name length (u32), the unit (u32), the IPv4 and IPv6 sets, then the
// name's bytes with their NUL. EINVAL when the value cannot hold them.
int if_pfe_demux_options_raw(ifd_t *ifd, ifl_t *ifl, const uint8_t *value, uint32_t vlen);

int if_msg_ifl_demux_set_cmd_inet(ifl_t *ifl, const struct demux_inetprefixes *set, int index, struct pfe_peer *peer);
int if_msg_ifl_demux_set_cmd_inet6(ifl_t *ifl, const struct demux_inet6prefixes *set, int index,
                                   struct pfe_peer *peer);

int if_pfe_demux_ifl_channel_alloc(ifd_t *uifd, uint32_t *chan);
int if_pfe_demux_ifl_channel_free(ifd_t *uifd, uint32_t chan);
int if_pfe_demux_ifl_get_channel(ifl_t *ifl, int op);
int if_pfe_demux_ifl_return_channel(ifl_t *ifl);
int if_pfe_demux_ifl_is_channel_allocated(const ifl_t *ifl);

int if_pfe_demux_ifdconfig_tlv(uint32_t type, ifd_t *ifd, const void *raw, const void *item);
int if_pfe_demux_ifdstat_ipc(ifd_t *ifd, void *reply, int index);
int if_pfe_demux_iflstat_ipc(ifd_t *ifd, ifl_t *ifl, void *reply, int index);
__END_DECLS
