// A delayed release waits for every client to read its holder's record.
// A holder without a record (its kind is not registered with the change
// queue) has no reader to wait for, so its release happens at once. This
// is its own unit so that a test can stand in its own waiting.

#include "netrtsock/rtsock_ifstate_nh.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/malloc.h"

void rnh_unrecorded_unref(rnh_t *member, void (*done)(rnh_t *member)) {
  if (member == nullptr) return;
  if (done != nullptr)
    done(member);
  else
    rnh_unhold(member);
}

void rts_unrecorded_subs(struct rts_ifs_subs *node) {
  if (node == nullptr) return;
  // Released as a record's list releases a node without an owner: op 3,
  // final.
  if (node->done != nullptr) node->done(node, IFS_MSG_DEL, 1);
  if (node->free_when_done) free(node, M_IFSTATE);
}
