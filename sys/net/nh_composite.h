#pragma once
// Composite next hops: a daemon's ordered list of component next hops with
// a composition function (5: a chain whose last component forwards), the
// derived next hops the engines' platform layer makes, opaque data and a
// second parameter; and their two encodings, the forwarding-engine body and
// the routing-socket composite message.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct rnh_req;
struct rnh_traverse_arg;

// Parameter TLVs of a composite request (and items of the composite
// message). Each TLV's value is the parameter's record below.
#define RNH_COMP_TLV_NHS 0x4000001u
#define RNH_COMP_TLV_FUNC 0x4000002u
#define RNH_COMP_TLV_DERIVED 0x4000003u
#define RNH_COMP_TLV_OPAQUE 0x4000004u
#define RNH_COMP_TLV_PARAM2 0x4000005u

#define RNH_COMP_FUNC_CHAIN 5
#define RTM_COMP_NH 83
#define RTS_COMP_NH_VERSION 0x60
#define RTS_COMP_NH_FIXLEN 60
#define RNH_COMP_IPC_HDR_LEN 16

// The values of the list and opaque TLVs: a pointer and a count.
struct rnh_comp_tlv_list {
  uint32_t *nhs;
  uint32_t count;
};
struct rnh_comp_tlv_opaque {
  uint8_t *data;
  uint32_t data_len;
};

// The parameters a request carries (NULL: not given).
struct rnh_comp_parms {
  const uint16_t *func;
  const struct rnh_comp_tlv_list *nhs;
  const struct rnh_comp_tlv_list *derived;
  const struct rnh_comp_tlv_opaque *opaque;
  const uint16_t *param2;
};

// An owned index list: the pointer points just behind the count.
struct rnh_comp_idlist {
  uint32_t *nhs;
  uint32_t count;  // num_nhs, num_derived_nh_idx
  uint32_t ids[];
};
struct rnh_comp_opaque {
  uint8_t *data;
  uint32_t nhc_opaque_data_len;
  uint8_t bytes[];
};

struct rnh_comp {
  struct rnh rnhc_head;
  uint16_t *rnh_comp_func;
  struct rnh_comp_idlist *rnh_comp_nh_list;
  struct rnh_comp_opaque *rnh_comp_opaque;
  struct rnh_comp_idlist *rnh_comp_derived_nh_list;
  uint16_t *rnh_comp_param2;
};

struct rts_ifs_subs;

__BEGIN_DECLS
extern int debug_rnh_comp;

[[nodiscard]] int rnh_comp_parms_from_tlvs(const struct rnh_tlv *const *tlvs, unsigned count,
                                           struct rnh_comp_parms *out);
[[nodiscard]] int rnh_comp_setup_parms(int op, rnh_t *rnh, const struct rnh_comp_parms *parms);
[[nodiscard]] int nh_comp_subnh_ref(uint32_t add_count, const uint32_t *add, uint32_t drop_count,
                                    const uint32_t *drop);
[[nodiscard]] int check_nh_ids(const struct rnh_comp_idlist *list);
bool is_diff_nhids(const struct rnh_comp_idlist *old_nhs, const struct rnh_comp_idlist *new_nhs, unsigned kind);
rnh_t *rnh_comp_get_nth_component(rnh_t *rnh, uint32_t n);
rnh_t *rnh_comp_get_final_nh(struct rtentry *rt, rnh_t *comp, void *use_first, struct rtb *rtb);
rnh_t *rnh_comp_get_fwding_nh(rnh_t *rnh, int depth);
int rnh_comp_output(rnh_t *rnh, struct mbuf *m, int arg);
[[nodiscard]] int rnh_comp_send(nh_idx_t index, int op);
[[nodiscard]] int rnh_comp_delay_unref(rnh_t *rnh, int op, struct rnh_comp_idlist *old_derived);
// The completion of that request: drops one reference on each next hop of
// the list and frees the list.
void rnh_comp_substruct_free(struct rts_ifs_subs *node, int op, int final);
void rnh_comp_free(rnh_t *rnh);
void nh_comp_free_tlv_components(uint16_t *func, struct rnh_comp_idlist *nhs, struct rnh_comp_opaque *opaque,
                                 struct rnh_comp_idlist *derived, uint16_t *param2);
unsigned rnh_comp_count(void);

// Encodings.
uint8_t rnh_comp_family_code(uint8_t af);
[[nodiscard]] int rnh_comp_prep_ipc(int op, rnh_t *rnh, uint8_t *buf, uint32_t *len);
[[nodiscard]] int rnh_comp_prep_rtsock(int op, rnh_t *rnh, struct mbuf **mem);
[[nodiscard]] int rnh_comp_prep_tlv_reqinfo(const struct rnh_comp_parms *parms, struct mbuf **mem);

// The forwarding-engine platform layer: builds the derived next hops, or
// takes one reference on each of those a backup's master names (the list
// handed in, which holds none yet), leaves the composite's derived list
// holding its references and says whether the composite has one; the
// platform may veto an add or a change.
[[nodiscard]] int rnh_comp_alloc_derived_nh(int op, rnh_t *rnh, struct rnh_comp_idlist *derived,
                                            int *out_required);
[[nodiscard]] int rnh_comp_platform_proc_add(struct rnh_req *req, rnh_t *rnh);
[[nodiscard]] int rnh_comp_platform_proc_change(struct rnh_req *req, rnh_t *rnh);
// The label layer sends a packet along a chain.
int tag_send_nh_chain(rnh_t *rnh, struct mbuf *m, int arg);
__END_DECLS
