#pragma once
// Routing-socket filter programs: the program format, preparation against
// the kernel's table of filterable fields, evaluation, the per-socket
// filter sets, the policies bound to executables and the subtype masks of
// subscriptions.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct rtcb;
struct rts_subnode;
struct thread;

// Program header (16 bytes): the u16 at offset 14 is the length of the
// entries that follow.
struct rts_filter_hdr {
  uint8_t rfh_pad[14];
  uint16_t rfh_len;
};
static_assert(sizeof(struct rts_filter_hdr) == 16);

// One entry; the next starts at the length raised to a multiple of 16.
struct rts_filter_entry {
  uint32_t rfe_skip;      // bytes from this entry on to its parent operator, 0 for none
  uint32_t rfe_polarity;  // low byte: 1 skips the parent when true, 0 when false
  uint32_t rfe_arg;       // operator argument
  uint16_t rfe_type;
  uint16_t rfe_len;       // header included
  // value follows
};
static_assert(sizeof(struct rts_filter_entry) == 16);
#define RTS_FILTER_ENTRY_MAX 0x1fff0

// Entry types.
#define RTSF_FIELD 1
#define RTSF_FIELD_STRUCT 2
#define RTSF_FIELD_U8 3
#define RTSF_FIELD_U16 4
#define RTSF_FIELD_U32 5
#define RTSF_FIELD_CHARP 6
#define RTSF_FIELD_CHARS 7
#define RTSF_FIELD_IPADDR 8
#define RTSF_STRUCT 9
#define RTSF_INT 10
#define RTSF_OP 11
#define RTSF_STRING 12
#define RTSF_CONTEXT 13
#define RTSF_ADDR4 14
#define RTSF_ADDR6 15

// Operators.
enum rts_filter_opnum {
  RTSF_OP_EQ = 0, RTSF_OP_GT, RTSF_OP_LT, RTSF_OP_GE, RTSF_OP_LE, RTSF_OP_NE, RTSF_OP_PLUS,
  RTSF_OP_MINUS, RTSF_OP_SEQ, RTSF_OP_SNE, RTSF_OP_IPV4_EQ, RTSF_OP_IPV4_NEQ, RTSF_OP_IPV6_EQ,
  RTSF_OP_IPV6_NEQ, RTSF_OP_AND, RTSF_OP_OR, RTSF_OP_FETCH, RTSF_OP_LVALUES, RTSF_OP_REGEX,
  RTSF_N_OPS
};

// A prepared program, in kernel memory (M_RTSFILTER).
struct rts_filter_prog;

// The socket's filter set (ROUTE_FILTERS).
struct rts_filter_set {
  uint64_t rfs_mask;
  struct rts_filter_prog *rfs_prog[49];
};

// The message-type filters of a policy.
struct rts_msg_filter_set {
  uint8_t rmf_bitmap[12];
  struct rts_filter_prog *rmf_prog[94];
};

// Source block a daemon associates with its executable, as the
// file-association store hands it over (programs in kernel memory).
struct rts_policy_src {
  uint8_t rps_install[12];
  uint8_t rps_remove[12];
  const void *rps_prog[94];  // by message type
};

// Per-executable policy set, held by the file-association store.
struct rts_policy_set {
  uint32_t rpset_use;
  struct rts_msg_filter_set rpset_msg;
  uint64_t rpset_kinds;
  struct rts_filter_prog *rpset_kind_prog[49];
};

// Per-socket policy record ("rts_policy_t").
struct rts_policy_t {
  uint32_t gencfg_total_size;
  uint32_t route_count;
  uint16_t dev_id;
  struct rts_policy_set *rp_set;
};

__BEGIN_DECLS
// The program's value, or -1 for a malformed program.
int rts_filter(void *obj, void *prog, struct rtcb *rp);
// Prepares a program copied into kernel memory (len bytes, header
// included) for objects of the named record type: the prepared program, or
// NULL when the program is refused.
struct rts_filter_prog *rts_filter_prep_fields(const char *sname, const void *prog, size_t len);
void rts_filter_prog_free(struct rts_filter_prog *p);
void rts_filter_dump(const struct rts_filter_prog *p);
const char *rts_base_struct_name(int kind);
const char *rts_msg_base_struct_name(int type);
// Fills the table of filterable fields from the kernel's records (at
// start-up, by rts_filter_kern_init).
void rts_filter_field_offsets_init(void);

[[nodiscard]] int rts_policy_attach(struct rtcb *rp, struct thread *td);
void rts_policy_detach(struct rtcb *rp);
int rts_policy_register(void);
extern int rts_policy_hook;  // the "rtsock" file-association hook, -1 before registration

// Subtype masks.
struct rts_subtype_opt {
  uint8_t rso_type;
  uint8_t rso_op;  // 1 OR the mask in, 2 clear its bits
  uint8_t rso_pad[2];
  uint32_t rso_mask_lo;
  uint32_t rso_mask_hi;
};
static_assert(sizeof(struct rts_subtype_opt) == 12);
[[nodiscard]] int rts_setsubtypes(struct rtcb *rp, const struct rts_subtype_opt *opt);
[[nodiscard]] int rts_getsubtypes(struct rtcb *rp, struct rts_subtype_opt *opt);
int rts_wants_subtype(const struct rts_subnode *n, int type, const struct mbuf *m);
__END_DECLS
