// Label chains over composite next hops. The members of a chain each push
// or swap their own labels, in list order, and the last one, bound to a
// real interface, sends the result with the labels already attached. A
// layer-3 offset tag on the packet tells every member where the IP header
// lies under the labels already pushed.

#include "nettag/tag_output.h"
#include "nettag/tag_var.h"

#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kMtuMax = 0xffffffff;
constexpr int kRoomLabels = 3;

void debug_log(const char *fmt, auto... args) {
  if (tag_debug) kern_log(LOG_DEBUG, fmt, args...);
}

const struct rnh_comp_idlist *members(rnh_t *comp) {
  return reinterpret_cast<struct rnh_comp *>(comp)->rnh_comp_nh_list;
}

// Whether a next hop leaves by a real device (not the local one).
bool iff_bound(const iff_t *iff) {
  const ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
  return ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index != 0;
}

// The family a member leaves by.
iff_t *member_iff(rnh_t *nh) {
  if (nh->rnh_minmtu != nullptr) {
    rnh_t *min = nh->rnh_minmtu(nh, nullptr);
    if (min == nullptr) panic("Assertion %s failed!", "min_mtu_rnh");
    return min->rnh_iff;
  }
  rnh_t *fwd = rnh_get_forwarding_nh(nh, 0);
  return fwd != nullptr ? fwd->rnh_iff : nullptr;
}

// Frees a packet the chain cannot send, counting it once.
int fail(struct mbuf *m, int error) {
  if (m != nullptr) tag_drop(m, nullptr);
  else tagstat.tgs_dropped++;
  return error;
}

}  // namespace

int tag_nh_chain_get_mtu(rnh_t *comp, uint32_t *out) {
  const struct rnh_comp_idlist *list = members(comp);
  uint32_t mtu = kMtuMax;
  bool found = false, has_labels = false;
  int total = 0;
  for (uint32_t i = 0; i < list->count; i++) {
    rnh_t *nh = nhid_lookup_idx(list->nhs[i]);
    if (nh == nullptr) return ENOENT;
    iff_t *iff = member_iff(nh);
    if (iff == nullptr) {
      kern_log(LOG_ERR, "%s(): iff not found for rnh %u component %u at MTU-check\n", "tag_nh_chain_get_mtu",
               comp->rnh_index, i);
      return EINVAL;
    }
    rnh_t *fwd = rnh_get_forwarding_nh(nh, 0);
    const struct rnh_tag *t = tag_of(fwd != nullptr ? fwd : nh);
    total += tag_label_count(t);
    if (!iff_bound(iff)) continue;
    if (found) {
      kern_log(LOG_ERR, "%s(): more than one iff-touching NH in chain of rnh %u \n", "tag_nh_chain_get_mtu",
               comp->rnh_index);
      return EINVAL;
    }
    if (i + 1 != list->count) return EINVAL;
    found = true;
    if (t->tagt_mtu != 0) {
      mtu = t->tagt_mtu;
      continue;
    }
    mtu = iff->iff_mtu;
    iff_t *mpls = iff->iff_ifl != nullptr ? iff_find(iff->iff_ifl, AF_TAG_CODE) : nullptr;
    if (mpls == nullptr) return ENOENT;
    mtu = mpls->iff_mtu;
    has_labels = (mpls->iff_flags & IFF_MTU_HAS_LABELS) != 0;
  }
  if (!found) return EINVAL;
  if (mtu == kMtuMax) panic("Assertion %s failed!", "temp_mtu != -1");
  if (has_labels) {
    *out = mtu - 4 * static_cast<uint32_t>(total);
    return 0;
  }
  if (total > kRoomLabels) {
    kern_log(LOG_DEBUG, "%s(): Default iff MTU saves space for %u labels; chained output path uses %u labels\n",
             "tag_nh_chain_get_mtu", kRoomLabels, total);
    return E2BIG;
  }
  *out = mtu;
  return 0;
}

struct mbuf *tag_nh_chain_output(rnh_t *member, struct mbuf *m, int flags, int *op, const uint8_t *l3hdr) {
  rnh_t *fwd = rnh_get_forwarding_nh(member, 0);
  if (fwd == nullptr) {
    tag_drop(m, nullptr);
    return nullptr;
  }
  if (flags & TAGO_RAW) {
    kern_log(LOG_INFO, "%s(): raw tags not supported yet\n", "tag_nh_chain_output");
    tag_drop(m, nullptr);
    return nullptr;
  }
  const struct rnh_tag *t = tag_of(fwd);
  *op = t->tagt_op;
  debug_log("%s(): rnh_index %d, m %p, opcode %d\n", "tag_nh_chain_output", member->rnh_index, static_cast<void *>(m),
            *op);
  uint32_t mtu = kMtuMax;
  if (iff_bound(fwd->rnh_iff)) {
    if (t->tagt_mtu != 0) {
      mtu = t->tagt_mtu;
    } else {
      iff_t *mpls = iff_find(fwd->rnh_iff->iff_ifl, AF_TAG_CODE);
      if (mpls == nullptr) panic("Assertion %s failed!", "mpls_iff");
      uint32_t max = mpls->iff_mtu + ((mpls->iff_flags & IFF_MTU_HAS_LABELS) ? 0 : 4 * kRoomLabels);
      if (mpls->iff_mtu != kMtuMax && max < static_cast<uint32_t>(m->m_pkthdr.len))
        panic("Assertion %s failed!", "mtu == IFM_MTU_MAX || max_allowed_pktsize >= m->m_pkthdr.len");
      mtu = mpls->iff_mtu;
    }
  }
  int delta = 0;
  m = tag_generic_encode_packet(fwd, fwd->rnh_iff, nullptr, m, flags, op, l3hdr, mtu, 0, &delta);
  if (m == nullptr) return nullptr;
  uint32_t *off = tag_l3_offset_mtag(m, 0, 0);
  if (off == nullptr) panic("Assertion %s failed!", "l3_offset_mtag");
  *off = static_cast<uint32_t>(static_cast<int>(*off) + delta);
  fwd->rnh_opackets++;
  fwd->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return m;
}

int tag_send_nh_chain(rnh_t *comp, struct mbuf *m, int flags) {
  if ((flags & TAGO_RAW) || comp->rnh_type != RNH_COMPOSITE) return fail(m, EINVAL);
  const struct rnh_comp_idlist *list = members(comp);
  if (list == nullptr || list->count == 0) panic("Assertion %s failed!", "nh_comp_list && nh_comp_list->num_nhs");
  uint32_t *off = tag_l3_offset_mtag(m, 1, 0);
  if (off == nullptr) {
    kern_log(LOG_ERR, "%s: no tag obtained for l3-offset", "tag_send_nh_chain");
    return fail(m, ENOMEM);
  }
  int want = static_cast<int>(*off) + 20;
  if (m->m_len < want && (m->m_pkthdr.len < want || (m = m_pullup(m, want)) == nullptr)) return fail(m, EINVAL);
  if (!(flags & TAGO_FRAGMENT)) {
    uint32_t mtu = 0;
    if (int error = tag_nh_chain_get_mtu(comp, &mtu)) return fail(m, error);
    if (static_cast<uint32_t>(m->m_pkthdr.len) > mtu) {
      tag_fragment(m, comp, mtu, m->m_data + *tag_l3_offset_mtag(m, 0, 0));
      return 0;
    }
  }
  rnh_t *sender = nullptr;
  int op = 0;
  for (uint32_t i = 0; i < list->count; i++) {
    int mflags = flags | (i > 0 ? TAGO_INNER : 0);
    rnh_t *nh = nhid_lookup_idx(list->nhs[i]);
    if (nh == nullptr || nh->rnh_iff == nullptr) return fail(m, ENOENT);
    if (nh->rnh_type == RNH_COMPOSITE) {
      // The member's own output takes the packet: its result ends the walk.
      return nh->rnh_output(nh, m, mflags);
    }
    rnh_t *fwd = rnh_get_forwarding_nh(nh, 0);
    if (fwd == nullptr) {
      kern_log(LOG_ERR, "%s(): fwd-ing rnh not found for nh %u \n", "tag_send_nh_chain", nh->rnh_index);
      return fail(m, EINVAL);
    }
    if (iff_bound(fwd->rnh_iff)) {
      if (sender != nullptr) {
        kern_log(LOG_ERR, "%s(): got iff-touching NH on %u; another in chain (%u)\n", "tag_send_nh_chain",
                 sender->rnh_index, nh->rnh_index);
        return fail(m, EINVAL);
      }
      sender = nh;
    }
    uint32_t *o = tag_l3_offset_mtag(m, 0, 0);
    if (o == nullptr) panic("Assertion %s failed!", "l3_offset_mtag");
    want = static_cast<int>(*o) + 20;
    if (m->m_len < want && (m->m_pkthdr.len < want || (m = m_pullup(m, want)) == nullptr)) return fail(m, EINVAL);
    m = tag_nh_chain_output(nh, m, mflags, &op, m->m_data + *o);
    if (m == nullptr) {
      kern_log(LOG_ERR, "%s(): no mbuf after tag_nh_chain_output()\n", "tag_send_nh_chain");
      return EINVAL;
    }
  }
  if (sender == nullptr) return fail(m, EINVAL);
  if ((flags & TAGO_LOCAL) && op == TAG_OUTPUT_NONE && tag_loopback_filter(m) != 0) return 1;
  // A send that fails was counted as a drop by the sender.
  int error = sender->rnh_output(sender, m, flags | TAGO_ENCODED);
  if (error == 0) tagstat.tgs_output++;
  return error;
}
