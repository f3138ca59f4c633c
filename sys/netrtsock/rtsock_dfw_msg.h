#pragma once
// Firewall filter programs through routing sockets: uploads in chunks
// collected on the sending socket, the filter message builder, reports to
// subscribed sockets, replication records, and the statistics and log
// queries with their reply trains.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_ifstate;
struct dfw_t;
struct gencfg;
struct rts_msg_info;

#define RTS_DFW_MSGTYPE 14
#define RTS_DFW_VERSION 98
#define RTS_DFW_FIXLEN 64
#define RTS_DFW_HEADLEN 344    // what reports and replication carry of an image
#define RTS_DFW_MAGIC_SWAPPED 0xEFBED2FEu
#define RTS_KIND_DFW 15
#define RTS_DFW_IMAGE_MAX (64u << 20)  // default of the longest image an upload may announce
#define RTS_IFS_DFW 7

#define RTS_DFWS_MSGTYPE 22
#define RTS_DFWL_MSGTYPE 23
#define RTS_DFWS_VERSION 99
#define RTS_DFWS_FIXLEN 52
#define RTS_DFWS_TRAIN_MAX 65535u
#define RTS_DFWS_NAME_MAX 132
#define RTS_DFWL_ENTRY 68

__BEGIN_DECLS
// The longest image an upload may announce; longer ones are ENOMEM.
extern uint32_t rts_dfw_image_max;

int rts_dfwmproc(void *body, struct mbuf **answers, struct rtcb *rp);
uint32_t rts_dfwmlen(int whole, uint32_t len);
// Builds one filter message and appends it to *list: 0 or ENOBUFS. With
// `whole` 0 only the image's head travels.
int rts_dfwmput(int op, uint32_t seq, int af, uint32_t index, uint32_t total, uint32_t offset, uint32_t count,
                const uint8_t *bytes, int whole, struct mbuf **list);
int rts_dfwmreporter(void *arg, int op, int af, uint32_t index, uint32_t total, const uint8_t *image);
int rts_dfwmregister(int flag, int (*fn)(void *, int, int, uint32_t, uint32_t, const uint8_t *), void *arg);
int rts_dfwmreport(int op, int af, uint32_t index, uint32_t len, const uint8_t *image);
// Releases the image a socket was collecting, if any.
void rts_dfw_upload_drop(struct rtcb *rp);

// Filter heads stored as generic-configuration objects (NULL for none).
struct gencfg *dfw_get_filter_head(uint32_t index);
struct gencfg *dfw_get_next_filter_head(uint32_t index);
// The filter-binding list of a device or unit, replaced from a point
// change's binding list (count 0: none) and released with its owner.
void dfw_update_apply_info(void **slot, const struct rts_msg_info *info);
void dfw_free_apply_info(void **slot);

// Replication records of installed programs.
void rts_dfw_ifstate_attach(struct dfw_t *rec);
void rts_dfw_ifstate_change(struct dfw_t *rec);
void rts_dfw_ifstate_detach(struct dfw_t *rec);
uint32_t rts_dfwdelmlen(void);
int rts_dfwdelmput(struct rts_ifstate *ifs, struct mbuf **list);
void rts_dfw_ifstate_init(void *);

// Statistics (type 22) and log (type 23) requests; both answer type 22.
int rts_dfwsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_dfwsmput(int op, uint32_t seq, int source, int af, uint8_t flavour, uint32_t index, uint32_t namelen,
                 const char *name, struct mbuf **reply, struct mbuf *chain);
int rts_dfwlmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp);
int rts_dfwlmput(int op, uint32_t seq, int source, int tflag, const uint32_t time[2], uint32_t index,
                 uint32_t param, uint32_t count, struct mbuf **reply, struct mbuf *chain);
__END_DECLS
