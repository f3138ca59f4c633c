#pragma once
// What the core of the interface layer calls of its neighbours: the
// layer's own point-change, index-object, PIC, unnumbered and session
// modules, the route tables and next hops, class of service, filters,
// packet capture and the engine drivers.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "net/rt_ift.h"
#include "nettnp/tnp.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"

struct ksdb_client_session;
struct rtb;
struct rts_msg_info;

__BEGIN_DECLS
// Point changes and index objects.
int if_generic_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req);
int if_generic_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
int if_generic_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
int if_change_validate_user(const char *caller);
// Fills the array from a type-104 info.
void if_fill_obj_array_idl(void *array, uint32_t size, const struct rts_msg_info *info);
void if_fill_obj_array(uint32_t kind, uint32_t slot, uint32_t value, void *array, unsigned size);
int if_process_obj_index(struct ifd_devinfo_buf *info,
                         void (*fn)(uint32_t, uint32_t, uint32_t, void *, unsigned), void *arg1,
                         unsigned arg2);

// PIC table.
int ifd_find_pic(const ifmedia_t *media, struct pic **out);
void ifd_attach_to_pic(struct pic *pic, ifd_t *ifd);
void ifd_detach_from_pic(struct pic *pic, bool was_top);

// Unnumbered donors.
void iff_unnum_init(uint32_t maxidx);

// Kernel session database.
void ksdb_init(void);
struct ksdb_client_session *ksdb_client_session_get_by_ifl_idx(uint32_t ifl_index);
struct ksdb_client_session *ksdb_client_session_get(uint64_t id);
uint32_t ksdb_client_session_ifl_index(const void *session);
int ksdb_client_session_add(uint64_t id, uint32_t ifl_index, struct ksdb_client_session **out);

// Route tables and next hops.
extern struct rt_ift rt_table_list[IF_NAF];  // laid out as `ift`s (net/rt_ift.h)
uint16_t rtb_flags_of(const struct rtb *rtb);
uint32_t rtb_ref_adjust(struct rtb *rtb, int delta);
iff_t **rtb_primary_iff(struct rtb *rtb);
uint8_t *rtb_primary_score(struct rtb *rtb);
int rt_table_unref(struct rtb *rtb);
#ifndef RTBF_DELETED  // the table flags of net/route.h
#define RTBF_DELETED 0x02
#define RTBF_DONT_FREE 0x04
#endif
void *rt_nh_route(void *nh);  // the route of a next hop, or NULL
uint32_t rt_nh_index(void *nh);
uint32_t rt_route_nh_index(void *route);
int rt_rpf_info_update(int op, void *route, unsigned af, int one);
void rt_rpf_get_ifle_nhlist_index(ifl_t *ifl, uint32_t *index, uint32_t *word);
void *ip6_rtmatch_sraddr(iff_t *iff, const uint8_t prefix[16]);
unsigned rt_route_plen(void *route);
const uint8_t *rt_route_prefix(void *route);
unsigned rt_table_max_af_with_reserved_nexthops(void);
void nhid_init(uint32_t reserved, uint32_t priv);
uint32_t nhid_get_public_base(void);
void nhid_set_maxidx(uint32_t max);
extern int rnhtable_public_entry_start;
extern struct itable32 *rnhnoreftable, *rnhconttable, *rnh_cont_pend_table;
void rnh_rusage_init(void);
void rnh_adders_lookup_init(void);
extern struct itable32 *rts_cos_ifl_table;

// Families and link layers.
int in_mcast_check_iff(iff_t *iff, ifl_t *ifl);
int in6_mcast_check_iff(iff_t *iff, ifl_t *ifl);
void lsi_capable_iff(int op, iff_t *iff);
bool is_dialer_connected(ifl_t *ifl);
uint8_t *dflt_get_filter_info(ifl_t *ifl);
void dflt_add_to_list(uint32_t ifl_index);
void dflt_remove_from_list(uint32_t ifl_index);

// Class of service, filters, sessions of the subscriber layer, capture.
void cos_ifd_clean(uint32_t index);
uint64_t rts_cos_get_shaping_rate_for_ifl(uint32_t ifl_index);
int cos_ifl_clean(uint32_t index);
void dfw_free_apply_info(void **list);
void gencfg_proxy_mark_delete(int kind, void *obj);
void bpfifddetach(ifd_t *ifd);
void bpfifldetach(ifl_t *ifl);
void if_pfe_services_update_channels(ifl_t *ifl, int mode, struct iflconfig_req *req);
void sul_send_tunnel_token_delete(ifl_t *ifl);
void sul_rx_tunnel_token_free(ifl_t *ifl);
__END_DECLS
