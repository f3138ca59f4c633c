#pragma once
// Aggregate next hops: the record every bundle unit keeps of its member
// units and of the unicast next hops over it, each parent with one child
// next hop per usable member, and what a backup routing engine records of
// the master's children so that its own children carry the same indexes.

#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ifl;
struct iff;
struct itable32;
struct mnh_member;
struct pfe_peer;

struct rt_pfe_agg_child;
struct rt_pfe_rep_cnh;

// A member unit of the bundle unit, with its children (one per parent).
struct rt_pfe_agg_ifl_node {
  struct rt_pfe_agg_ifl_node *next;
  struct ifl *ifl;
  struct rt_pfe_agg_child *children;  // linked through mnext
};

// A parent next hop over the bundle unit, with the parameters of the last
// aggregate message sent for it.
struct rt_pfe_nh_elem {
  rnh_t *parent;
  uint8_t proto;
  int rlen;
  void *rewrite;
  uint32_t labels[3];
  int nlabels;
  uint32_t lflags;
  uint32_t zero;
  struct rt_pfe_agg_child *children;  // newest first, linked through pnext
  struct rt_pfe_rep_cnh *reps;        // backup routing engine only
  uint32_t bitvector;                 // the replication layer's handle
};

// One child next hop: on its parent's list and on its member's.
struct rt_pfe_agg_child {
  struct rt_pfe_agg_child *pnext;
  struct rt_pfe_agg_child *mnext;
  rnh_t *nh;
  struct rt_pfe_nh_elem *elem;
  struct rt_pfe_agg_ifl_node *member;
};

// What the backup recorded of one master child.
struct rt_pfe_rep_cnh {
  struct rt_pfe_rep_cnh *pnext;  // a parent element's or representative parent's list
  struct rt_pfe_rep_cnh *mnext;  // its representative member's list
  uint32_t member;               // member ifl index
  uint32_t child;                // the master's child index
  uint32_t parent;               // parent index
};
struct rt_pfe_rep_mnh {
  struct rt_pfe_rep_mnh *next;
  uint32_t parent;
  struct rt_pfe_rep_cnh *children;
};
struct rt_pfe_rep_ifl {
  struct rt_pfe_rep_ifl *next;
  uint32_t member;
  struct rt_pfe_rep_cnh *children;
};

struct rt_pfe_nh_agg_info {
  struct rt_pfe_agg_ifl_node *members;  // ascending ifl index
  struct itable32 *parents;             // parent elements by rnh_index
  struct rt_pfe_rep_mnh *rep_parents;   // backup only
  struct rt_pfe_rep_ifl *rep_members;   // backup only
  struct mnh_member *mnh_head;
};

// The message parameters of a parent next hop as the update slot works
// them out for one peer.
struct rt_pfe_nh_agg_msg {
  uint8_t proto;
  int rlen;
  void *rewrite;
  const uint32_t *labels;
  int nlabels;
  uint32_t lflags;
};

// Unlinks and returns the first element of a singly linked list (linked
// through `next`) that pred accepts, or NULL.
template <class T, class Pred>
T *rt_pfe_agg_unlink_if(T **head, T *T::*next, Pred pred) {
  for (T **pp = head; *pp != nullptr; pp = &((*pp)->*next))
    if (pred(*pp)) {
      T *found = *pp;
      *pp = found->*next;
      found->*next = nullptr;
      return found;
    }
  return nullptr;
}
template <class T>
void rt_pfe_agg_unlink(T **head, T *T::*next, T *elem) {
  (void)rt_pfe_agg_unlink_if(head, next, [elem](T *x) { return x == elem; });
}

__BEGIN_DECLS
struct rt_pfe_nh_agg_info *rt_pfe_nh_agg_info_alloc(struct ifl *bundle);
struct rt_pfe_nh_agg_info *rt_pfe_nh_agg_info_of(const struct ifl *bundle);

struct rt_pfe_nh_elem *rt_pfe_nh_get(struct rt_pfe_nh_agg_info *info, uint32_t parent_index);
[[nodiscard]] int rt_pfe_nh_insert(struct rt_pfe_nh_agg_info *info, struct rt_pfe_nh_elem *elem);
struct rt_pfe_nh_elem *rt_pfe_nh_remove(struct rt_pfe_nh_agg_info *info, uint32_t parent_index);
struct rt_pfe_nh_elem *rt_pfe_alloc_nh_elem(rnh_t *parent);
[[nodiscard]] int rt_pfe_chnh_insert(struct rt_pfe_nh_elem *elem, struct rt_pfe_agg_ifl_node *member, rnh_t *child);
void rt_pfe_chnh_remove(struct rt_pfe_agg_child *c);
struct rt_pfe_agg_ifl_node *rt_pfe_ifl_insert(struct rt_pfe_nh_agg_info *info, struct ifl *member, int *exists);
struct rt_pfe_agg_ifl_node *rt_pfe_ifl_remove(struct rt_pfe_nh_agg_info *info, struct ifl *member);
[[nodiscard]] int rt_pfe_nh_list_build(struct rt_pfe_nh_agg_info *info, rnh_t *parent, uint32_t *indexes,
                                       struct rt_pfe_nh_elem *elem, uint32_t (*pairs)[2], int *count);
void rt_pfe_nh_list_cleaner(struct rt_pfe_nh_elem *elem, struct rt_pfe_nh_agg_info *info);
// Frees a child unlinked from both lists; its deletion names parent_index.
void rt_pfe_agg_child_release(rnh_t *child, uint32_t parent_index);
[[nodiscard]] int rt_pfe_alloc_rnh(rnh_t *parent, struct ifl *member, rnh_t **out, uint32_t index);
// A child next hop drops every packet: the kernel never sends on one.
int rt_pfe_nh_agg_child_output(rnh_t *rnh, struct mbuf *m, int flags);
struct iff *rt_pfe_get_agg_piff(const rnh_t *rnh);
struct ifl *get_pifl_from_cifl(struct ifl *member);
uint32_t *rt_pfe_nh_agg_get_bitvector(rnh_t *parent, struct ifl *bundle);
int find_ifl_child_elem(uint32_t ifl_index);
// A child's member and parent indexes (0 for any other next hop).
uint32_t rt_pfe_agg_child_member(const rnh_t *rnh);
uint32_t rt_pfe_agg_child_parent(const rnh_t *rnh);

int rt_pfe_nh_agg_pre_add(rnh_t *parent, struct ifl *bundle);
int rt_pfe_nh_agg_pre_change(rnh_t *parent, struct ifl *bundle, int requeue);
int rt_pfe_nh_agg_pre_delete(rnh_t *parent, struct ifl *bundle);
int rt_pfe_nh_agg_change(rnh_t *parent, struct ifl *bundle);
int rt_pfe_nh_agg_nuke_ifl_nh(struct ifl *bundle, struct rt_pfe_agg_ifl_node *node);
void rt_pfe_agg_nh_update(struct ifl *member, struct rt_pfe_nh_agg_info *info);
int rt_pfe_agg_set_parent_nh2discard(rnh_t *rnh);
// The balances of a bundle whose members differ in speed (16 positions).
int agg_is_unequal_speed(struct ifl *const *members, int n);
void agg_compute_balances(struct ifl *const *members, int n, uint16_t *balances);
void rlsq_compute_balances(int n, int primary, uint16_t *balances, uint16_t *weights);

// The multicast next-hop membership of a bundle unit.
struct mnh;
// (the device's multicast attach slot: the next hops come untyped)
void rt_pfe_nh_agg_mnh_attach(struct ifl *bundle, void *new_mnh, void *old_mnh);
void rt_pfe_agg_mnh_cleanup(struct ifl *bundle);
void rt_pfe_nh_agg_membership_change(struct ifl *bundle, int in_flight);

// ---- backup routing engine ----
struct rt_pfe_rep_mnh *rt_pfe_rep_mnh_get(struct rt_pfe_nh_agg_info *info, uint32_t parent);
struct rt_pfe_rep_ifl *rt_pfe_rep_ifl_get(struct rt_pfe_nh_agg_info *info, uint32_t member);
struct rt_pfe_rep_cnh *rt_pfe_get_rep_cnh_from_agg_nhtbl(struct rt_pfe_nh_elem *elem, uint32_t member);
struct rt_pfe_rep_cnh *rt_pfe_rep_cnh_get(uint32_t parent, struct ifl *member);
struct rt_pfe_rep_cnh *rnhagg_alloc_cnh_elem(struct rt_pfe_nh_agg_info *info, uint32_t child, uint32_t parent,
                                             uint32_t member);
void rnhagg_rep_data_cleanup(struct rt_pfe_nh_agg_info *info, uint32_t parent);
void rt_pfe_nh_agg_free_rep_mnh(struct rt_pfe_nh_agg_info *info);
void rt_pfe_nh_agg_free_rep_ifl(struct rt_pfe_nh_agg_info *info);
int rt_pfe_nh_agg_remove_ifl_backup(struct rt_pfe_nh_agg_info *info, uint32_t member);
void rt_pfe_nh_agg_remove_ifl_nh_backup(struct rt_pfe_nh_agg_info *info, uint32_t member, uint32_t child);
void if_pfe_agg_adjust_namelen(struct ifl *member, int flag);
// An IRB parent changed on the backup: its children take the indexes the
// master recorded for them.
int rt_pfe_nh_irb_pre_chg_backup(rnh_t *parent, struct ifl *bundle);
struct ifl *rt_pfe_irb_cnh_get_agg_pifl(const rnh_t *child);
__END_DECLS
