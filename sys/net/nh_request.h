#pragma once
// Next-hop requests: the request record that the routing socket fills from
// a next-hop message, the single entry that checks and dispatches it, the
// shared kinds (unicast, discard, unilist, indexed) with their adders, and
// the request-side services of the next-hop layer.

#include <cstddef>

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rtb;
struct rtentry;

// A decoded TLV of a next-hop message: its type and value bytes.
struct rnh_tlv {
  uint32_t tlv_type;
  uint32_t tlv_len;
  const void *tlv_value;
};

#define RNH_TLV_OPAQUE 0x2000001u
#define RNH_TLV_OPAQUE2 0x2000006u
#define RNH_TLV_AF 0x2000003u
#define RNH_TLV_IFL 0x2000004u
#define RNH_TLV_ADDERS 0x2000005u
#define RNH_TLV_SUBNH 0x2000007u
#define RNH_TLV_ADDI 104u

// rnhm_kflags bits read by requests.
#define RNHM_KF_REPLAY 0x0200
#define RNHM_KF_COMPOSITES 0x0400
#define RNHM_KF_CONTAINER 0x2000
#define RNHM_KF_PFE 0x4000
#define RNHM_KF_INDR_MNH 0x8000

// rnhr_flags.
#define RNHR_F_BACKUP_DISCARD 0x02
#define RNHR_F_TOLERANT 0x04

struct rnh_req_ext {
  uint8_t rnhm_req_info;
  uint16_t rnhm_kflags;
  const struct rnh_tlv *const *rnhx_tlvs;
  uint8_t rnhx_ntlvs;
  const struct rnh_tlv *const *rnhx_comp_tlvs;
  uint8_t rnhx_ncomp_tlvs;
};

struct rnh_req {
  uint32_t rnhr_op;
  uint32_t rnhr_index;
  uint32_t rnhr_ifl_index;
  uint8_t rnhr_af;
  uint8_t rnhr_type;
  uint8_t rnhr_subtype;
  uint8_t rnhr_flags;
  uint16_t rnhr_xflags2;
  const void *rnhr_gateway;
  uint8_t rnhr_key_len;
  const void *rnhr_key;
  uint16_t rnhr_rtb_id;
  const void *rnhr_data;
  uint8_t rnhr_data_kind;
  uint16_t rnhr_data_len;
  uint8_t rnhr_target_type;
  const uint8_t *rnhr_tag;
  uint16_t rnhr_msg_word;
  uint32_t rnhr_agg_parent;
  uint32_t rnhr_agg_child;
  uint32_t rnhr_cont_arg;
  uint32_t rnhr_adder;
  rnh_t **rnhr_result;
  struct rnh_req_ext *rnhr_ext;
  uint8_t rnh_req_allow_composites;
  uint8_t rnhr_pfe;
  uint8_t rnhr_af_override;
  uint32_t rnhr_token;
};

// The additional information of a request: 42 slots {kind, slot, value}.
#define RNH_ADDI_SLOTS 42
#define RNH_ADDI_SLOT_MSG_WORD 6
#define RNH_ADDI_SLOT_TOKEN 41

// The unicast handler's copy of a request.
struct rnh_unicast_req {
  uint32_t ur_op;
  uint16_t ur_rtb_id;
  uint8_t ur_af;
  nh_idx_t ur_index;
  uint32_t ur_ifl_index;
  const void *ur_data;
  uint16_t ur_count;
  uint8_t ur_flags;
  uint8_t ur_xflags2;
  const void *ur_gateway;
  const uint8_t *ur_tag;
  uint32_t ur_agg_parent;
  uint32_t ur_agg_child;
  uint32_t ur_cont_arg;
  uint8_t ur_req_info;
  uint32_t ur_adder;
  rnh_t *ur_rnh;
  rnh_t **ur_result;
  struct rnh_req_ext *ur_ext;
};

// Hardware-token operations a loadable module may install.
struct hw_token_procs_t {
  uint32_t (*htp_token)(rnh_t *rnh);
  int (*htp_nh_op)(rnh_t *rnh, struct rnh_req_ext *ext);
  // A unicast neighbour next hop of an Ethernet family added, changed or
  // deleted: 0 with its token in *token, or an errno.
  int (*htp_add)(rnh_t *rnh, uint32_t *token);
  int (*htp_change)(rnh_t *rnh, uint32_t *token);
  int (*htp_delete)(rnh_t *rnh, uint32_t *token);
  // Entries 6 and 7: the token of a unit that carries layer-3 families,
  // allocated (0 with it in *token, or an errno) and freed.
  int (*htp_ifl_alloc)(struct ifl *ifl, uint32_t *token);
  int (*htp_ifl_free)(struct ifl *ifl, uint32_t token);
  // Entries 8 and 9 are the module's own; the kernel does not call them.
  void (*htp_reserved[2])(void);
  // Entries 10 to 12: a composite next hop added, changed or deleted
  // (net/nh_composite.h); the result is returned to the request.
  int (*htp_comp_add)(struct rnh_req *req, rnh_t *rnh);
  int (*htp_comp_change)(struct rnh_req *req, rnh_t *rnh);
  int (*htp_comp_delete)(uintptr_t a, uintptr_t b, uintptr_t c);
};
static_assert(offsetof(struct hw_token_procs_t, htp_comp_add) == 9 * sizeof(void (*)(void)),
              "the composite procedures are the table's tenth to twelfth entries");

// Adder-pattern element.
struct rnh_adder_elem;

__BEGIN_DECLS
extern struct hw_token_procs_t *hw_token_procs;
extern struct patroot *nh_adders_patroot;
extern struct itable16 *nh_adders_itable;

// Requests.
[[nodiscard]] int rnh_request(struct rnh_req *req, const void *msg);
bool rnh_mod_request_supported(int op, int type, int subtype, rnh_t *rnh, int replicating);
bool decoupled_rtnh_supported(int type);
rnh_t *rnh_rtcb_getnext_rnh(nh_idx_t start);
const struct rnh_tlv *rnh_find_tlv(const struct rnh_req_ext *ext, uint32_t type);

// Adder patterns.
void rnh_adders_lookup_init(void);
uint64_t rnh_get_pattern_from_idx(uint16_t index);
struct rnh_adder_elem *rnh_get_elem_from_adder_pattern(uint64_t pattern);
uint32_t rnh_adder_elem_refcnt(const struct rnh_adder_elem *elem);
[[nodiscard]] int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *out_index, int may_wait);
int rnh_update_adder_pattern_refcnt(uint16_t index, int delta);
bool is_nh_adder(const rnh_t *rnh, unsigned bit);
[[nodiscard]] int set_nh_adder(rnh_t *rnh, unsigned bit, int may_wait);
void clear_nh_adder(rnh_t *rnh, unsigned bit, int may_wait);
void remove_adder_refcount_for_nh(rnh_t *rnh);
unsigned count_nh_adders_in_pattern(uint64_t pattern);
unsigned count_nh_adders(const rnh_t *rnh);
int get_nh_adders(uint64_t *out, const struct rnh_req_ext *ext);
void update_nh_adders(rnh_t *rnh, uint64_t pattern, int may_wait);
// The number of live pattern elements, the zero element included.
unsigned rnh_adder_elem_count(void);

// Post-processing of the shared kinds.
[[nodiscard]] int rnh_dc_post_add_processing(uint32_t adder, rnh_t *rnh, struct rnh_req_ext *ext);
[[nodiscard]] int rnh_dc_change_processing(rnh_t *rnh, struct rnh_req_ext *ext);
[[nodiscard]] int rnh_dc_delete_processing(uint32_t adder, rnh_t *rnh);

// Unicast and discard.
[[nodiscard]] int rnh_unicast_request(struct rnh_unicast_req *ur);
[[nodiscard]] int rnh_discard_request(int op, uint16_t rtb_id, uint8_t af, uint32_t adder,
                                      nh_idx_t index, uint8_t flags, rnh_t *rnh, rnh_t **result,
                                      struct rnh_req_ext *ext);
[[nodiscard]] int rnh_subnh_change_request(rnh_t *rnh, struct rnh_req_ext *ext);

// The family, unit and engine flag a master sends along with a request.
[[nodiscard]] int fixup_nh_af_iflidx_and_pfe_idl(rnh_t *rnh, const struct rnh_tlv *const *tlvs,
                                                 unsigned count, uint32_t af_tlv,
                                                 uint32_t ifl_tlv, uint8_t pfe);

struct rnh_traverse_arg;
int rnh_set_af_flags_and_pfe(rnh_t *rnh, struct rnh_traverse_arg *arg);

// The route layer's next-hop lookup by gateway.
[[nodiscard]] int rt_nhfind(struct rtb *rtb, uint32_t ifl_index, const void *gateway,
                            uint8_t nh_flags, uint8_t extra, nh_idx_t index, uint8_t detail_kind,
                            const void *detail, rnh_t **out, const uint8_t *tag, uint8_t af,
                            int host);
bool rt_unicast_request_is_private(struct rtb *rtb, uint32_t ifl_index, const void *gateway,
                                   uint8_t detail_kind, const uint8_t *tag);

// Engine layers the requests hand work to.
int rnhagg_request(int op, nh_idx_t index, uint32_t parent, uint32_t child);
int rnh_cont_request(int op, uint32_t ifl_index, nh_idx_t index, struct rnh_req_ext *ext,
                     uint32_t arg);

// Handlers of the other kinds.
[[nodiscard]] int rnh_unilist_request(int op, uint16_t rtb_id, uint8_t af, nh_idx_t index,
                                      const void *data, uint8_t data_kind, uint16_t data_len,
                                      uint8_t info, uint32_t adder, rnh_t *rnh, rnh_t **result,
                                      struct rnh_req_ext *ext);
[[nodiscard]] int rnh_idxd_handle_request(struct rnh_req *req, rnh_t *rnh);
[[nodiscard]] int rnhindr_request(struct rnh_req *req, rnh_t *rnh);
[[nodiscard]] int rnh_mcast_request(struct rnh_req *req, struct rtb *rtb);
[[nodiscard]] int rnh_sample_request(struct rnh_req *req, rnh_t *rnh, struct rtb *rtb);
[[nodiscard]] int rnh_flood_request(struct rnh_req *req, rnh_t *rnh);
[[nodiscard]] int rnh_service_request(struct rnh_req *req, rnh_t *rnh, struct rtb *rtb);
[[nodiscard]] int rnh_comp_request(struct rnh_req *req);
__END_DECLS
