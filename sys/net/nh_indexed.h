#pragma once
// Indexed next hops: one member per class number, with an optional default
// member; a class of several candidates is folded into a unilist.

#include "libkern/patricia.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rtb;
struct rtentry;
struct mbuf;
struct rnh_traverse_arg;

// A request entry, in its i386 layout (the gateway word as in unilist
// entries: the offset of the gateway record from the start of the entry).
#define RNHI_ENTRY_LEN 124
#define RNHI_E_LEN 0
#define RNHI_E_TYPE 2
#define RNHI_E_FLAGS 3
#define RNHI_E_IFL 4
#define RNHI_E_NH 8
#define RNHI_E_GIVE 12
#define RNHI_E_LIST_INDEX 16
#define RNHI_E_CLASS 20
#define RNHI_E_ZERO 24
#define RNHI_E_TAG 28
#define RNHI_E_WEIGHT 104
#define RNHI_E_WORD2 106
#define RNHI_E_ADDI 108
#define RNHI_E_GATEWAY 112
#define RNHI_E_COUNT 116
#define RNHI_CLASS_DEFAULT 0x7fff
#define RNHI_GROUPS 17  // classes 0..15 and the default
#define RNHI_MAX_MEMBERS 16
#define RNH_DATA_KIND_INDEXED 4

struct rnhidxd {
  struct rnh rnhi_head;
  uint16_t rnhi_count;
  uint32_t rnhi_class[RNHI_MAX_MEMBERS];
  rnh_t *rnhi_members[RNHI_MAX_MEMBERS];
  struct patnode rnhi_node;
  uint8_t rnhi_key[RNHI_MAX_MEMBERS * 8 + 8];  // (class, index) words, most significant first
};

__BEGIN_DECLS
extern struct patroot rnh_idxd_root;
// The product types of the platform that allow 8 classes (none is known),
// and a hook through which a test sets the count.
bool rnhidxd_product_allows_8_classes(int product_type);
extern int rnhidxd_max_classes_override;
int rnhidxd_max_classes(void);

[[nodiscard]] int rnhidxd_request(struct rtb *rtb, uint8_t data_kind, uint16_t len,
                                  const void *entries, nh_idx_t index, uint8_t af, rnh_t **out);
void rnhidxd_free(rnh_t *rnh);
int rnhidxd_output(rnh_t *rnh, struct mbuf *m, int arg);
rnh_t *rtnhidxd_get_default_fwd_nh(struct rtentry *rt, rnh_t *rnh, struct rtb *rtb);
unsigned rnhidxd_count(void);
__END_DECLS
