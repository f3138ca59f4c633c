// The interface hierarchy of the interface layer's tests.

#include "ifnet_fixture.h"

#include <cstring>

#include "kernel_names.h"
#include "net/if_family.h"
#include "net/if_local.h"
#include "net/if_tree.h"

namespace iftest {

namespace {

// The interface layer's start makes the local channel table last of all.
bool layer_started() { return iflocal_ch_tbl != nullptr; }

}  // namespace

// Sets the global name tree, ifd_local, index table and family tables up for the methods below. In
// kept mode it returns early only if the layer has really started; otherwise it builds the same
// bare set as fresh does.
hierarchy::hierarchy(started_layer mode) : mode_(mode) {
  // The index table has no destructor: it is made once and emptied after
  // each use.
  static bool made;
  if (!made) ift_init(&ifdevtable, 1, 1);
  made = true;
  if (mode_ == started_layer::kept && layer_started()) return;
  if (layer_started()) {
    // The root and ifd_local are saved by value and the family tables by pointer. Nulling each
    // iftable slot makes the last loop create a new table there instead of filling the started
    // one.
    started_ = std::make_unique<set_aside>();
    memcpy(&started_->root, &ifd_root, sizeof ifd_root);
    memcpy(&started_->local, &ifd_local, sizeof ifd_local);
    for (size_t af = 0; af < IF_NAF; af++) {
      started_->tables[af] = iftable[af];
      iftable[af] = nullptr;
    }
    // Index 0 is given up here because the bare ifd_local is entered at it again below.
    ift_remove(&ifdevtable, 0);
  }
  memset(&ifd_root, 0, sizeof ifd_root);
  patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
  memset(&ifd_local, 0, sizeof ifd_local);
  strcpy(ifd_local.ifd_name, ".local.");
  ifd_local.ifd_flags = IFDF_INTERNAL;
  (void)ift_insert(&ifdevtable, &ifd_local, 0);
  ifd_add(&ifd_local);
  // The family tables, unless the interface layer's start made them.
  for (size_t af = 0; af < IF_NAF; af++)
    if (iftable[af] == nullptr) made_[af] = iftable[af] = itable32_create(0, 0);
}

namespace {

void destroy_table(struct itable32 *t) {
  itable32_destroy(t);
  kern_free(t, M_ITABLE32);
}

}  // namespace

hierarchy::~hierarchy() {
  // Frees only tables that iftable no longer points to. One still in place is destroyed by the
  // loop over iftable further down, and freeing it here too would free it twice.
  for (size_t af = 0; af < IF_NAF; af++)
    if (made_[af] != nullptr && made_[af] != iftable[af]) destroy_table(made_[af]);
  for (auto &b : borrowers_)
    if (b.un.iffu_nh_table != nullptr) {
      itable32_destroy(b.un.iffu_nh_table);
      kern_free(b.un.iffu_nh_table, M_ITABLE32);
    }
  if (mode_ == started_layer::kept && layer_started()) {
    for (auto &r : families_) {
      // Families are keyed by their unit's index, or 0 once they have no unit. An entry goes only
      // if it still is this very family, so a test may already have removed or replaced it.
      uint32_t index = r.iff.iff_ifl != nullptr ? r.iff.iff_ifl->ifl_index : 0;
      if (itable32_lookup(iftable[r.iff.iff_af], &index) == &r.iff) itable32_remove(iftable[r.iff.iff_af], &index);
    }
    // A family the table took as its primary gives that up as a deleted
    // one does, once none of the others is left to succeed it.
    for (auto &r : families_) iff_primarycheck(IFOP_DELETE, &r.iff);
    for (auto &l : units_)
      if (itable32_lookup(iftable[0], &l.ifl_index) == &l) itable32_remove(iftable[0], &l.ifl_index);
    for (auto &d : devs_) {
      // The length is bounded because device() leaves a name of IFD_NAMELEN characters without a
      // terminating NUL.
      if (ifd_find(d.ifd_name, static_cast<unsigned>(strnlen(d.ifd_name, IFD_NAMELEN))) == &d) ifd_remove(&d);
      if (ift_lookup(&ifdevtable, d.ifd_index) == &d) ift_remove(&ifdevtable, d.ifd_index);
    }
    return;
  }
  for (auto &d : devs_)
    if (ift_lookup(&ifdevtable, d.ifd_index) == &d) ift_remove(&ifdevtable, d.ifd_index);
  ift_remove(&ifdevtable, 0);
  // The name tree goes back to empty: its nodes are the devices freed here.
  memset(&ifd_root, 0, sizeof ifd_root);
  patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
  for (auto &t : iftable) {
    destroy_table(t);
    t = nullptr;
  }
  if (started_ != nullptr) {
    // The saved root and device go back to the same addresses, after the bare ones have been
    // dropped. Index 0 was emptied above, so ifd_local can be entered there again.
    memcpy(&ifd_root, &started_->root, sizeof ifd_root);
    memcpy(&ifd_local, &started_->local, sizeof ifd_local);
    for (size_t af = 0; af < IF_NAF; af++) iftable[af] = started_->tables[af];
    (void)ift_insert(&ifdevtable, &ifd_local, 0);
  }
}

// The name is filled in before ifd_add, which links the device by it. A deque keeps its elements
// in place as it grows, so the returned pointer and the links stay good until the hierarchy goes.
ifd_t *hierarchy::device(const std::string &name, uint16_t index, uint16_t flags,
                         uint32_t status) {
  ifd_t &d = devs_.emplace_back();
  memset(&d, 0, sizeof d);
  strncpy(d.ifd_name, name.c_str(), IFD_NAMELEN);
  d.ifd_index = index;
  d.ifd_flags = flags;
  d.ifd_status = status;
  (void)ift_insert(&ifdevtable, &d, index);
  ifd_add(&d);
  return &d;
}

ifl_t *hierarchy::unit(ifd_t *ifd, uint32_t subunit, uint32_t index, uint32_t status) {
  ifl_t &l = units_.emplace_back();
  memset(&l, 0, sizeof l);
  l.ifl_subunit = subunit;
  l.ifl_index = index;
  l.ifl_status = status;
  ifl_add(ifd, &l);
  (void)itable32_insert(iftable[0], &l, &index);
  return &l;
}

// The code picks the table, so it must be below IF_NAF and not 0: iftable[0] is where unit()
// enters the units.
iff_t *hierarchy::family(ifl_t *ifl, uint8_t af, uint16_t rtb_id) {
  family_rec &r = families_.emplace_back();
  memset(&r, 0, sizeof r);
  iff_t &f = r.iff;
  f.iff_af = af;
  f.iff_rtb_id = rtb_id;
  iff_add(ifl, &f);
  uint32_t index = ifl->ifl_index;
  (void)itable32_insert(iftable[af], &f, &index);
  return &f;
}

// Appends at the end of the family's list, so addresses stay in the order of the calls.
ifa_t *hierarchy::address(iff_t *iff, void *nh) {
  ifa_t &a = addrs_.emplace_back();
  memset(&a, 0, sizeof a);
  a.ifa_iff = iff;
  a.ifa_nh[1] = nh;
  ifa_t **pp = &iff->iff_addrs;
  while (*pp != nullptr) pp = &(*pp)->ifa_next;
  *pp = &a;
  return &a;
}

// Unlike family(), this makes no entry of its own in iftable[af]. The donor is stored as an index
// and not looked up, so it need not exist yet.
iff_t *hierarchy::borrower(ifd_t *ifd, uint32_t subunit, uint32_t index, uint32_t donor_index,
                           uint8_t af) {
  ifl_t *u = unit(ifd, subunit, index);
  unnumbered &b = borrowers_.emplace_back();
  memset(&b, 0, sizeof b);
  b.iff.iff_af = af;
  b.iff.iff_flags = IFFF_UNNUMBERED;
  b.un.iffu_donor = donor_index;
  iff_add(u, &b.iff);
  return &b.iff;
}

}  // namespace iftest
