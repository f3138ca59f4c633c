#pragma once
// Service next hops: traffic steered into a service through one to sixteen
// members made by services families, spread over a unilist when there are
// several. Each service is named by {kind, key byte, family, name}.

#include "libkern/patricia.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/queue.h"

struct rtb;
struct mbuf;
struct rnh_req;

// The service descriptor of a request (data kind 5), in its i386 layout.
#define RNH_DATA_KIND_SERVICE 5
#define RNHSV_D_COOKIE 0
#define RNHSV_D_IFL 4
#define RNHSV_D_NH 68
#define RNHSV_D_LIST 132
#define RNHSV_D_COUNT 136
#define RNHSV_D_KIND 137
#define RNHSV_D_KEYBYTE 138
#define RNHSV_D_NAME 140
#define RNHSV_D_KINDDATA 208
#define RNHSV_DESC_LEN 208      // the bytes every descriptor is read for
#define RNHSV_DESC_MAX 216
#define RNHSV_MAX_MEMBERS 16
#define RNHSV_NAME_LEN 65
#define RNHSV_KEY_LEN 68

// The owner word and the link of a member on its owner's service list.
struct rnh_service;
struct rnh_service_member {
  rnh_t *rsm_nh;
  struct iff *rsm_owner;  // the family that made it; NULL once detached
  struct rnh_service *rsm_service;
  slist_entry<rnh_service_member> rsm_link;
};

struct rnh_service_key {
  uint8_t rsk_kind;
  uint8_t rsk_keybyte;
  uint8_t rsk_af;
  char rsk_name[RNHSV_NAME_LEN];
};
static_assert(sizeof(struct rnh_service_key) == RNHSV_KEY_LEN);

struct rnh_service {
  struct rnh rs_head;
  rnh_t *rs_fwd;  // the unilist, or the single member
  struct rnh_service_member rs_members[RNHSV_MAX_MEMBERS];
  uint32_t rs_count;
  uint32_t rs_cookie;
  uint8_t rs_in_tree;
  uint8_t rs_rtb_ref;   // holds a reference on its local family's table
  uint16_t rs_rtb_id;
  struct patnode rs_node;
  struct rnh_service_key rs_key;  // the tree key: follows the node
  uint8_t rs_kind_data[];         // 4 bytes for kind 3, 8 for kind 5
};

// What a next hop's service tells its output path.
struct rnh_service_cookie_info {
  uint32_t rsc_cookie;
  uint8_t rsc_keybyte;
  uint8_t rsc_kind;
  const uint8_t *rsc_kind_data;  // kinds 3 and 5, else NULL
};

__BEGIN_DECLS
extern struct patroot *rnh_service_root;

struct rnh_service *rnh_service_find(const char *name, uint8_t kind, uint8_t keybyte, uint8_t af);
void rnh_service_free(rnh_t *service);
int rnh_service_output(rnh_t *service, struct mbuf *m, int arg);
struct rnh_service *rnh_service_get_cookie_info(rnh_t *rnh, struct rnh_service_cookie_info *out);
void rnh_service_detach(struct iff *family);
struct rnh_service *rnh_patnode_to_service(struct patnode *node);
unsigned rnh_service_count(void);

// Neighbour: a services family's next-hop request for a member, handed the
// unit and the descriptor (EOPNOTSUPP without one).
int rt_iff_nhrequest_detail(struct iff *iff, struct rtb *rtb, int type, nh_idx_t index,
                            uint32_t ifl_index, uint8_t data_kind, const void *data, rnh_t **out);
__END_DECLS
