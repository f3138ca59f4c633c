// interim: what the core of the interface layer calls of modules that are
// not built yet. Each definition is weak and gives way to its module:
// point changes and index objects, unnumbered donors and the
// session database of this layer; the route tables, next hops, reverse-path
// data and family multicast checks; default filters,
// generic configuration, engine services channels and
// subscriber tunnels.

#include "net/if_var_calls.h"
#include "sys/errno.h"

extern "C" {

__weak int if_generic_ifdpointchange(ifd_t *, struct ifdconfig_req *) { return EOPNOTSUPP; }
__weak int if_generic_iflpointchange(ifd_t *, ifl_t *, struct iflconfig_req *) {
  return EOPNOTSUPP;
}
__weak int if_generic_iffpointchange(ifl_t *, iff_t *, struct iffconfig_req *) {
  return EOPNOTSUPP;
}
__weak int if_change_validate_user(const char *) { return 0; }
__weak void if_fill_obj_array_idl(struct if_idx_obj *, unsigned, struct rts_msg_info *) {}
__weak void if_fill_obj_array(uint32_t kind, uint32_t slot, uint32_t value, void *array,
                              unsigned size) {
  if (kind == 0 && slot == 0 && value == 0) return;
  if ((slot + 1) * sizeof(struct if_idx_obj) > size) return;
  static_cast<struct if_idx_obj *>(array)[slot] = {kind, slot, value};
}
__weak int if_process_obj_index(struct ifd_devinfo_buf *,
                                void (*)(uint32_t, uint32_t, uint32_t, void *, unsigned), void *,
                                unsigned) {
  return 0;
}

__weak void iff_unnum_init(uint32_t) {}

__weak void ksdb_init(void) {}
__weak struct ksdb_client_session *ksdb_client_session_get_by_ifl_idx(uint32_t) { return nullptr; }
__weak struct ksdb_client_session *ksdb_client_session_get(uint64_t) { return nullptr; }
__weak uint32_t ksdb_client_session_ifl_index(const void *) { return 0; }
__weak int ksdb_client_session_add(uint64_t, uint32_t, void **) { return 0; }

// No route table exists until the route-table layer creates them.
__weak struct ift rt_table_list[IF_NAF];
__weak uint16_t rtb_flags_of(const struct rtb *) { return 0; }
__weak uint32_t rtb_ref_adjust(struct rtb *, int) { return 0; }
__weak iff_t **rtb_primary_iff(struct rtb *) { return nullptr; }
__weak uint8_t *rtb_primary_score(struct rtb *) { return nullptr; }
__weak void *rt_nh_route(void *) { return nullptr; }
__weak uint32_t rt_nh_index(void *) { return 0; }
__weak uint32_t rt_route_nh_index(void *) { return 0; }
__weak int rt_rpf_info_update(int, void *, unsigned, int) { return 0; }
__weak void iflt_rpf_ifindex_get(ifl_t *, uint32_t *index, uint32_t *word) { *index = *word = 0; }
__weak void rt_rpf_get_ifle_nhlist_index(ifl_t *, uint32_t *index, uint32_t *word) {
  *index = *word = 0;
}
__weak void *ip6_rtmatch_sraddr(iff_t *, const uint8_t *) { return nullptr; }
__weak unsigned rt_route_plen(void *) { return 0; }
__weak const uint8_t *rt_route_prefix(void *) { return nullptr; }
__weak unsigned rt_table_max_af_with_reserved_nexthops(void) { return 10; }
// The next-hop index space keeps only its sizes until the next-hop layer.
namespace {
uint32_t nhid_reserved, nhid_private, nhid_max;
}
__weak void nhid_init(uint32_t reserved, uint32_t priv) {
  nhid_reserved = reserved;
  nhid_private = priv;
}
__weak uint32_t nhid_get_public_base(void) { return nhid_reserved + nhid_private; }
__weak void nhid_set_maxidx(uint32_t max) { nhid_max = max; }
__weak struct itable32 *rnhnoreftable, *rnhconttable, *rnh_cont_pend_table;
__weak void rnh_rusage_init(void) {}
__weak void rnh_adders_lookup_init(void) {}

__weak int in_mcast_check_iff(iff_t *, ifl_t *) { return 0; }
__weak int in6_mcast_check_iff(iff_t *, ifl_t *) { return 0; }
__weak void lsi_capable_iff(int, iff_t *) {}
__weak bool is_dialer_connected(ifl_t *) { return false; }
__weak uint8_t *dflt_get_filter_info(ifl_t *) { return nullptr; }
__weak void dflt_add_to_list(uint32_t) {}
__weak void dflt_remove_from_list(uint32_t) {}

__weak void gencfg_proxy_mark_delete(int, void *) {}
__weak void if_pfe_services_update_channels(ifl_t *, int, struct iflconfig_req *) {}
__weak void sul_send_tunnel_token_delete(ifl_t *) {}
__weak void sul_rx_tunnel_token_free(ifl_t *) {}

}  // extern "C"
