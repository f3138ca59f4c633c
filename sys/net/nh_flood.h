#pragma once
// Flood next hops: the set of next hops a flooded frame is copied to, by
// member index in slot order, with policer settings and opaque data;
// changed in place, the old members released once the change is
// acknowledged.

#include "net/nh_rusage.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"

struct rnh_req;
struct rnh_req_ext;

// A member entry of a request, in its i386 layout. The gateway word holds
// the offset, from the start of the entry, of the gateway record (whose
// socket address lies 32 bytes into it); 0 when the entry has none.
#define RNHF_ENTRY_LEN 120
#define RNHF_E_LEN 0
#define RNHF_E_TYPE 2
#define RNHF_E_FLAGS 3
#define RNHF_E_IFL 4
#define RNHF_E_NH 8
#define RNHF_E_GIVE 12
#define RNHF_E_LIST 16
#define RNHF_E_SLOT 20
#define RNHF_E_TAG 24
#define RNHF_E_WEIGHT 100
#define RNHF_E_WORD2 102
#define RNHF_E_ADDI 104
#define RNHF_E_GATEWAY 112
#define RNHF_GW_SA_OFF 32
#define RNH_DATA_KIND_FLOOD 6
#define RNH_FLOOD_KINDS 4
#define RNH_FLOOD_POLICERS 8
// The policer record: flags at 12 (0x02: policers present), entries from 28.
#define RNHF_POL_FLAGS 12
#define RNHF_POL_PRESENT 0x02
#define RNHF_POL_ENTRIES 28

struct rnh_flood_policer {
  uint32_t rfp_value;
  uint8_t rfp_a;
  uint8_t rfp_b;
};

struct rnh_flood {
  struct rnh rnhf_head;
  uint16_t rnhf_count;
  uint32_t *rnhf_members;  // member indexes
  uint8_t rnhf_kind;
  struct rnh_flood_policer rnhf_policers[RNH_FLOOD_POLICERS];
  uint32_t rnhf_opaque_type;
  uint16_t rnhf_opaque_len;
  void *rnhf_opaque;
};

__BEGIN_DECLS
[[nodiscard]] int rnh_flood_is_valid_floodinfo(int kind, const uint8_t *entry, uint32_t left);
[[nodiscard]] int rnh_flood_get_nhs(uint8_t af, const void *entries, uint8_t data_kind,
                                    uint16_t len, int kind, rnh_t ***out_members,
                                    unsigned *out_count, struct rtb *rtb, unsigned slot_bound);
void rnh_flood_free(rnh_t *flood);
void rnh_flood_nh_free(rnh_t *flood);
int rnh_flood_is_equal(const rnh_t *flood, unsigned count, rnh_t *const *members);
int rnh_policer_is_equal(const uint8_t *policer, const rnh_t *flood);
int rnh_flood_may_loop(rnh_t *flood, unsigned count, rnh_t *const *members);
[[nodiscard]] int rnh_flood_get_opaque_tlv_type(const struct rnh_req_ext *ext, uint32_t *out);
unsigned rnh_flood_count(void);
__END_DECLS
