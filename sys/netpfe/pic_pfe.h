#pragma once
// PIC vectors and PIC records of the forwarding side: the operations of
// each PIC family, the map from PIC type id to them, the records that
// routing-socket PIC requests create, change and delete, the PIC-class peer
// of each PIC and the walker of PIC TLV blocks.

#include "net/if_pic.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct rts_msg_info;
struct pfe_peer;

// Types of a request's TLVs.
#define PIC_TLV_MODE 0x1000001     // 8-bit mode
#define PIC_TLV_ONLINE 0x1000002   // 8-bit online state, non-zero online
#define PIC_TLV_KORRIN 0x1000003   // korrin options
#define PIC_TLV_VANDET 0x1000004   // presence only

#define PIC_CHANGE_POINT 0x1       // change mask: a point change
#define PIC_APP_MODE_KORRIN 4
#define PIC_KORRIN_OPTIONS_LEN 10

// pic_flags beyond those of the interface layer.
#define PIC_VANDET_MARK 0x4
#define PIC_REQ_FLAG 0x8

// A routing-socket PIC request as the PIC vectors read it.
struct pic_request {
  uint16_t fpc_slot;
  uint16_t pic_slot;
  uint16_t i2c_id;  // PIC type id
  uint16_t flags;
  uint16_t value;
  uint8_t app_mode;
  uint16_t change_sel;
  // Each TLV is its 32-bit type and its value. info_len, when given, holds
  // the bytes of each value; NULL: every value was decoded whole.
  struct rts_msg_info **info;
  const uint16_t *info_len;
  uint8_t ninfo;
};

// Where a PIC sits.
struct pic_addr {
  uint16_t pa_slot;
  uint16_t pa_pic;
};

// The operations of a PIC family; a slot may be empty.
struct pic_vector {
  int (*add)(const struct pic_request *req);
  int (*send_ifd_ipc)(const ifd_t *ifd, struct pic_addr addr);
  int (*send_ifl_ipc)(const ifl_t *ifl, struct pic_addr addr);
  int (*ifd_op)(ifd_t *ifd, int op, void *arg, int *value);
  int (*ifl_op)(ifd_t *ifd, int op, void *unused, int *chan);
};

__BEGIN_DECLS
extern int pic_pfe_trace_enabled;  // net.pfe.pic_pfe_trace_enabled

extern const struct pic_vector pic_vector_generic;
extern const struct pic_vector pic_vector_ce;
extern const struct pic_vector pic_vector_caddel;
extern const struct pic_vector pic_vector_marbin;
extern const struct pic_vector pic_vector_pundar;
extern const struct pic_vector pic_vector_vimble;
extern const struct pic_vector pic_vector_ct1e1;
extern const struct pic_vector pic_vector_isdn;
extern const struct pic_vector pic_vector_tervish_coc12;
extern const struct pic_vector pic_vector_coc3;
extern const struct pic_vector pic_vector_ct3;
extern const struct pic_vector pic_vector_4xcoc12;
extern const struct pic_vector pic_vector_coc48;
extern const struct pic_vector pic_vector_wistrel;
extern const struct pic_vector pic_vector_korrin;
extern const struct pic_vector pic_vector_vandet;

// The vector of a PIC type id; never NULL.
const struct pic_vector *pic_pfe_get_vectors(uint16_t type_id);
// The family lookups, NULL outside their family.
const struct pic_vector *pic_pfe_marbin_get_vectors(uint16_t type_id);
const struct pic_vector *pic_pfe_marbin_get_tervish_vectors(uint16_t type_id);
const struct pic_vector *pic_pfe_serv_get_vectors(uint16_t type_id);

// The PIC type id of the PIC at (FPC slot, PIC number), 0 when there is none.
uint16_t pic_pfe_get_id(uint32_t fpc_slot, uint32_t pic_slot);

// The common body of every add: the record, or an errno and nothing made.
int pic_pfe_add(const struct pic_request *req, struct pic **out);
int pic_pfe_add_generic(const struct pic_request *req);
int pic_pfe_config_generic(int op, struct pic *p, const struct pic_request *req);
int pic_pointchange_generic(struct pic *p, const struct pic_request *req);
int pic_pfe_send_ifd_ipc_generic(const ifd_t *ifd, struct pic_addr addr);
int pic_pfe_send_ifl_ipc_generic(const ifl_t *ifl, struct pic_addr addr);
int pic_pfe_init_pic_indexstr(struct pic *p);
void pic_pfe_attach(struct pic *p);
void pic_pfe_detach(struct pic *p);
// Reports a changed PIC to the listeners and to replication.
void pic_pfe_change(struct pic *p);

// Attaches (op non-zero) or detaches (op 0) the PIC-class peer of the PIC
// at index FPC slot x 4 + PIC number.
int pic_pfe_peer_op(struct pfe_peer *peer, uint32_t index, int op);

// The TLV under the cursor of a PIC TLV block ({u16, u16 whole length,
// value} padded to 4 bytes), stepping the cursor; NULL at the end or on a
// length that does not fit.
const void *pic_pfe_tlv_getnext(struct pic_addr addr, const uint8_t **cursor, uint32_t *remaining);

// The value of a request's TLV i when it holds at least need bytes; NULL
// and the type otherwise. pic_pfe_req_check: EINVAL when a TLV of a known
// type is shorter than its value.
const void *pic_pfe_req_tlv(const struct pic_request *req, uint8_t i, uint32_t *type, uint16_t need);
int pic_pfe_req_check(const struct pic_request *req);

// ---- services PICs ----
int pic_pfe_add_wistrel(const struct pic_request *req);
int pic_pfe_add_korrin(const struct pic_request *req);
int pic_pfe_add_vandet(const struct pic_request *req);
int pic_pfe_pointchange_wistrel(struct pic *p, const struct pic_request *req);
int pic_pfe_pointchange_vandet(struct pic *p, const struct pic_request *req);
int pic_pfe_config_korrin(int op, struct pic *p, const struct pic_request *req);
int pic_pfe_serv_send_ifd_ipc_wistrel(const ifd_t *ifd, struct pic_addr addr);
int pic_pfe_serv_send_ifl_ipc_wistrel(const ifl_t *ifl, struct pic_addr addr);

// The korrin options record: two bytes and four 16-bit values.
struct pic_korrin_options {
  uint8_t ko_svc1, ko_svc2;
  uint16_t ko_svc3, ko_svc4, ko_svc5, ko_svc6;
};
const struct pic_korrin_options *pic_pfe_serv_get_options_korrin(uint32_t fpc_slot, uint32_t pic_slot);
// The options of a korrin PIC record, NULL for any other record.
const struct pic_korrin_options *pic_pfe_korrin_options(const struct pic *p);
__END_DECLS
