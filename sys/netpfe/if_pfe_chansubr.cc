// Channels of channelised forwarding-engine devices. A device whose units
// are told apart on the wire by a DLCI or a VLAN id gives every unit a
// channel index from the device's channel context; with a per-unit
// scheduler its units are also grouped into channel groups that the PIC
// schedules as a block, each group holding a number unique on its root
// controller. The DLCI and VLAN requests of the link layers take those
// indexes and carry every change, in order, to the engines through a
// pending record on the device's replication record; an index given back
// is cleared only when that record has reached every client.
//
// Everything here runs under Giant, in the routing-socket request path or
// in a peer's update work.

#include "netpfe/if_pfe_chansubr.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_fr.h"
#include "net/if_fr.h"
#include "net/if_pic.h"
#include "netpfe/if_pfe.h"
#include "net/if_dev.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/pic_chan.h"
#include "platform/qrv_prodinfo.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Link types of the frame-relay and VLAN encapsulations that take
// per-unit schedulers and rewrite cookies.
constexpr uint8_t kQueuedLinks[] = {5, 10, 18, 28, 48, 49, 50, 65, 66, 67};
// Link types of the PPP family, whose unit updates are PPP ioctls.
constexpr uint8_t kPppLinks[] = {4, 9, 17, 27};

// Linear search of a fixed array whose length is deduced from the argument, so a link type added
// to a set needs no count changed.
template <typename T, size_t N>
bool one_of(T v, const T (&set)[N]) {
  for (T x : set)
    if (x == v) return true;
  return false;
}

uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t picnum_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_pic; }
// The PIC record of the device's FPC slot and PIC number, which the
// interface layer gave the device when it attached it.
const struct pic *pic_of(const ifd_t *ifd) { return ifd->ifd_pic; }
// A device without a PIC record gets type 0, and the attribute lookups then run with that type.
// Code that must tell the two apart tests pic_of itself.
uint16_t type_of(const ifd_t *ifd) { return pic_of(ifd) != nullptr ? pic_of(ifd)->pic_id : 0; }
uint32_t generic_flags(const ifd_t *ifd) { return attrib_pic_get_generic_flags(fpc_of(ifd), picnum_of(ifd)); }
bool debug(const ifd_t *ifd) { return if_pfe_ifd_trace(ifd) != 0; }
bool backup() { return if_re_is_backup(); }

// Null when the device has no PIC record or when its type has no vectors. Callers test both the
// result and the op they want before calling through it.
const struct pic_vector *vector_of(const ifd_t *ifd) {
  const struct pic *p = pic_of(ifd);
  return p != nullptr ? pic_pfe_get_vectors(p->pic_id) : nullptr;
}

// Bits are numbered from the low end of each byte: index 10 is bit 2 of byte 1, mask 0x04. The
// three helpers check no range, so the caller bounds the index first.
bool test_bit(const uint8_t *b, int i) { return (b[i >> 3] >> (i & 7)) & 1; }
void set_bit(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] | (1u << (i & 7))); }
void clear_bit(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] & ~(1u << (i & 7))); }

// Group numbers are the 16-bit words of a root's channel bit string.
uint16_t word_at(const uint8_t *s, unsigned n) {
  // Copied bytewise because the string is a plain byte array with no promise of 16-bit alignment.
  // Word n covers bytes 2n and 2n+1.
  uint16_t w;
  memcpy(&w, s + 2 * n, 2);
  return w;
}
void word_set(uint8_t *s, unsigned n, uint16_t w) { memcpy(s + 2 * n, &w, 2); }

// PIC attribute 9: the channel count and the channels per group.
struct chan_attr {
  uint16_t count, per_group;
};
// Returns false, with *out untouched, when the attribute is absent or shorter than its two 16-bit
// fields. A true result does not rule out a per_group of 0, so callers test that before dividing
// by it.
bool channel_attr(const ifd_t *ifd, chan_attr *out) {
  uint16_t len = 0;
  void *v = nullptr;
  if (attrib_pic_get(type_of(ifd), ATTRIB_PIC_CHANNEL, &len, &v) != 0 || v == nullptr || len < 4) return false;
  memcpy(&out->count, v, 2);
  memcpy(&out->per_group, static_cast<uint8_t *>(v) + 2, 2);
  return true;
}


// The op's status is dropped: n starts at 0, so an op that fails without writing an answer reads
// as no channels in use.
int root_chans_in_use(ifd_t *ifd) {
  int n = 0;
  (void)pic_pfe_pic_context_op(ifd, PIC_CTX_CHANS_IN_USE, nullptr, &n);
  return n;
}
void root_chans_set(ifd_t *ifd, int n) { (void)pic_pfe_pic_context_op(ifd, PIC_CTX_SET_CHANS_IN_USE, &n, nullptr); }
// The root's count is lowered only when it covers the whole amount. With 4 in use and 8 to take
// off it stays at 4 rather than going negative.
void root_chans_sub(ifd_t *ifd, int n) {
  const int have = root_chans_in_use(ifd);
  if (have >= n) root_chans_set(ifd, have - n);
}

// The root controller's channel string, in which a non-zero 16-bit word marks a taken group
// number. The fn argument puts the calling routine's name in the log line; null means the string
// could not be had.
uint8_t *root_chanstr(ifd_t *ifd, const char *fn) {
  uint8_t *s = nullptr;
  if (pic_pfe_pic_context_op(ifd, PIC_CTX_CHANSTR, nullptr, &s) != 0 || s == nullptr) {
    kern_log(LOG_ERR, "%s can't find chanstr for pic %d on fpc %d\n", fn, static_cast<int>(picnum_of(ifd)),
             static_cast<int>(fpc_of(ifd)));
    return nullptr;
  }
  return s;
}

// Whether every channel of a group is clear in the scheduler's bit string:
// the group's own channels from gi x per, whatever the group's width (a
// fixed 16-bit word would look at other groups' channels).
bool group_empty(const struct ifc_sched *s, unsigned gi, unsigned per_group, int len) {
  // With 8 channels per group, group 2 is bits 16 to 23. The second bound stops a last, partial
  // group from reading beyond the string.
  for (unsigned i = gi * per_group; i < (gi + 1) * per_group && static_cast<int>(i) < len; i++)
    if (test_bit(s->sched_bitstr, static_cast<int>(i))) return false;
  return true;
}

// Null both without a channel context and with a context that has no scheduler, so one test covers
// the two cases.
struct ifc_sched *sched_of(const ifd_t *ifd) { return ifd->ifc != nullptr ? ifd->ifc->ifc_sched : nullptr; }

}  // namespace

extern "C" {

// ---- bit strings ----

int if_pfe_get_bindex(uint8_t *bitstr, int len, int *out) {
  // Takes the lowest clear bit and sets it in the same step, so the caller owns the index on
  // return. A full string gives ENOSPC and -1.
  for (int i = 0; i < len; i++)
    if (!test_bit(bitstr, i)) {
      set_bit(bitstr, i);
      *out = i;
      return 0;
    }
  *out = -1;
  return ENOSPC;
}

// Claims one particular bit, for a standby engine that has to mirror the index the master picked.
// An index out of range panics instead of returning an error, so if_pfe_chan_map and
// if_pfe_chan_op compare a replicated index with the length before they call.
int if_pfe_set_bindex(uint8_t *bitstr, int t_maxchan, int index) {
  if (index < 0 || index >= t_maxchan)
    panic("Assertion %s (file %s, line %d) failed!", "bindex < t_maxchan", __FILE__, __LINE__);
  if (test_bit(bitstr, index)) return ENOMEM;
  set_bit(bitstr, index);
  return 0;
}

// With clear at 0 this only checks that the index is held and leaves the bit set, which is how a
// soft delete keeps the index from being handed out again. ENOENT means the bit was not set,
// ERANGE that the index lies outside the string.
int if_pfe_del_bindex(uint8_t *bitstr, int len, int index, int clear) {
  if (index < 0 || index >= len) return ERANGE;
  if (!test_bit(bitstr, index)) return ENOENT;
  if (clear) clear_bit(bitstr, index);
  return 0;
}

int if_pfe_get_set_bits_count(const uint8_t *bitstr, int bits) {
  int n = 0;
  for (int i = 0; i < bits; i++) n += test_bit(bitstr, i);
  return n;
}

// ---- limits ----

uint32_t if_pfe_max_dlci_vlan_range(const ifd_t *ifd) {
  // The port's own range wins over the PIC's, and a fixed default serves when neither exists. A
  // PIC with PIC_FRFLAG_RANGE63 is held to 63 until the device has its full range enabled,
  // whatever range the attribute gives. The result is the highest number allowed, not a count.
  uint32_t range = 0, flags = 0;
  if (attrib_port_get_dlci_vlan_range(type_of(ifd), ifd->ifd_porttype, &range)) return range;
  if (!attrib_pic_get_fr_range(type_of(ifd), &flags, &range)) return PIC_DEFAULT_DLCI_VLAN_RANGE;
  if ((flags & PIC_FRFLAG_RANGE63) && ifd->ifd_dlci_full_range == 0) return 63;
  return range;
}

// How many group numbers the root can hand out: the smaller of the whole 16-bit words in its
// channel string and the groups the attribute describes. With 256 channels the string has 32 bytes
// or 16 words; a count of 256 at 8 per group gives 32 groups, so the limit is 16. The result is 0
// when the PIC or a usable attribute is missing, and an add that needs a new group then ends in
// ENOSPC.
unsigned if_pfe_chan_group_limit(const ifd_t *ifd) {
  const struct pic *p = pic_of(ifd);
  chan_attr a;
  if (p == nullptr || !channel_attr(ifd, &a) || a.per_group == 0) return 0;
  const int channels = if_pfe_max_channels(p);
  const unsigned words = channels > 0 ? static_cast<unsigned>((channels + 7) / 8) / 2 : 0;
  const unsigned groups = a.count / a.per_group;
  return words < groups ? words : groups;
}

// ---- the channel context ----

int if_pfe_alloc_ifc(ifd_t *ifd, int flags, void (*callback)(void)) {
  // One context per device: a second call without if_pfe_free_ifc in between panics. On failure
  // the device is left with no context, so the call can be repeated.
  if (ifd->ifc != nullptr) panic("Assertion %s (file %s, line %d) failed!", "ifd->ifc == NULL", __FILE__, __LINE__);
  auto *c = static_cast<struct ifc *>(malloc(sizeof(struct ifc), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (c == nullptr) return ENOMEM;
  // Attached before the PIC's op runs, because the op is handed only the device and can reach the
  // context through nothing else. The failure path below has to detach it again.
  ifd->ifc = c;
  if (flags & IFC_ALLOC_INDEXES) {
    const struct pic_vector *v = vector_of(ifd);
    int made;
    if (v != nullptr && v->ifd_op != nullptr) {
      // Some families keep no index string (their ifd_op answers 0 and
      // makes none, or makes another record): the op's answer decides.
      made = v->ifd_op(ifd, PIC_IFD_OP_ALLOC_IFC, nullptr, nullptr) == 0;
      if (!made) (void)v->ifd_op(ifd, PIC_IFD_OP_FREE_IFC, nullptr, nullptr);
    } else {
      // Rounded up to whole bytes: 100 channels take 13 bytes.
      const int bits = if_pfe_max_chan(ifd);
      c->ifc_bitstr = static_cast<uint8_t *>(malloc(static_cast<size_t>(bits + 7) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
      made = c->ifc_bitstr != nullptr;
    }
    if (!made) {
      free(c, M_DEVBUF);
      ifd->ifc = nullptr;
      return ENOMEM;
    }
    // Set once the indexes exist. if_pfe_chan_map hands out indexes only under this flag, and
    // if_msg_dlci_ioctl stops early for a context that lacks it.
    c->ifc_flags |= IFC_USES_INDEXES;
  }
  if (flags & IFC_ALLOC_FLAG4) c->ifc_flags |= IFC_CREATOR_4;
  if (flags & IFC_ALLOC_FLAG1) c->ifc_flags |= IFC_CREATOR_1;
  c->ifc_count = 0;
  c->ifc_callback = callback;
  return 0;
}

// A device without a context is a success, so the call may be repeated. Whoever made the index
// string disposes of it: the PIC's op when there is one, a plain free otherwise.
int if_pfe_free_ifc(ifd_t *ifd) {
  struct ifc *c = ifd->ifc;
  if (c == nullptr) return 0;
  const struct pic_vector *v = vector_of(ifd);
  if (v != nullptr && v->ifd_op != nullptr) {
    (void)v->ifd_op(ifd, PIC_IFD_OP_FREE_IFC, nullptr, nullptr);
  } else if (c->ifc_bitstr != nullptr) {
    free(c->ifc_bitstr, M_DEVBUF);
  }
  c->ifc_bitstr = nullptr;
  // The scheduler goes before the context, since if_pfe_del_scheduler finds it through ifd->ifc
  // and writes to the context afterwards.
  if (c->ifc_sched != nullptr) if_pfe_del_scheduler(ifd);
  free(c, M_DEVBUF);
  ifd->ifc = nullptr;
  return 0;
}

int if_pfe_ifl_queued(const ifd_t *ifd) { return (ifd->ifd_options & IFD_SCHED_QUEUED) != 0; }

// ---- schedulers ----

int if_pfe_add_scheduler(ifd_t *ifd) {
  // Needs a PIC record and a channel context, and does nothing when a scheduler is already there.
  // Nothing is attached to the context until both arrays are allocated, so a failure leaves the
  // device as it was.
  if (pic_of(ifd) == nullptr) {
    kern_log(LOG_CRIT, "%s %d can't find pic structure of pic %d at nic %d\n.", "if_pfe_add_scheduler", 2000,
             static_cast<int>(picnum_of(ifd)), static_cast<int>(fpc_of(ifd)));
    return ENOENT;
  }
  struct ifc *c = ifd->ifc;
  if (c == nullptr) return ENOMEM;
  if (c->ifc_sched != nullptr) return 0;
  auto *s = static_cast<struct ifc_sched *>(malloc(sizeof(struct ifc_sched), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (s == nullptr) return ENOMEM;
  // Kept between 1 and IFC_SCHED_GROUPS_MAX. if_pfe_chan_op refuses channels that fall in a group
  // beyond this table.
  int groups = if_pfe_max_channel_groups(ifd);
  if (groups > IFC_SCHED_GROUPS_MAX) groups = IFC_SCHED_GROUPS_MAX;
  if (groups < 1) groups = 1;
  // Sized for one bit more than if_pfe_max_chan, the length that if_pfe_chan_op and
  // if_pfe_scheduler_op use: 64 channels need 65 bits, and (64 + 8) / 8 gives 9 bytes. Changing
  // the length in one place means changing it in all three.
  s->sched_bitstr = static_cast<uint8_t *>(
      malloc(static_cast<size_t>(if_pfe_max_chan(ifd) + 8) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
  s->sched_groups = static_cast<struct ifc_sched_group *>(
      malloc(sizeof(struct ifc_sched_group) * static_cast<size_t>(groups), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (s->sched_bitstr == nullptr || s->sched_groups == nullptr) {
    if (s->sched_bitstr != nullptr) free(s->sched_bitstr, M_DEVBUF);
    if (s->sched_groups != nullptr) free(s->sched_groups, M_DEVBUF);
    free(s, M_DEVBUF);
    return ENOMEM;
  }
  s->sched_ngroups = static_cast<uint16_t>(groups);
  // Zeroed memory would read as group number 0, which is a valid number on the root, so each entry
  // is marked as having none.
  for (int i = 0; i < groups; i++) s->sched_groups[i].grp_num = IFC_GRP_NONE;
  c->ifc_sched = s;
  return 0;
}

// Tolerates a device with no scheduler. The pointer in the context is cleared last, so later calls
// see that the scheduler is gone.
void if_pfe_del_scheduler(ifd_t *ifd) {
  struct ifc_sched *s = sched_of(ifd);
  if (s == nullptr) return;
  if (s->sched_bitstr != nullptr) free(s->sched_bitstr, M_DEVBUF);
  if (s->sched_groups != nullptr) free(s->sched_groups, M_DEVBUF);
  if (s->sched_aux != nullptr) free(s->sched_aux, M_DEVBUF);
  free(s, M_DEVBUF);
  ifd->ifc->ifc_sched = nullptr;
}

int if_pfe_check_scheduler_legal(ifd_t *ifd) {
  // Whether per-unit scheduling is allowed, asked from the widest source to the narrowest: product
  // type, the device's own capability bit, the PIC's generic attribute, then the port's attribute.
  // The first yes ends the search, and a missing or negative PIC attribute merely moves on to the
  // port.
  const int t = qrv_product_type;
  if ((t >= 16 && t <= 18) || (t >= 22 && t <= 32) || (t >= 52 && t <= 55)) return 1;
  if (ifd->ifd_sched_capable & 0x80) return 1;
  uint16_t len = 0;
  void *v = nullptr;
  if (attrib_pic_get(type_of(ifd), ATTRIB_PIC_GENERIC, &len, &v) != 0 || v == nullptr || len < 1)
    kern_log(LOG_DEBUG, "%s %d Can't find generic pic attribute of pic %d of fpc %d.\n",
             "if_pfe_check_scheduler_legal", 1407, static_cast<int>(picnum_of(ifd)), static_cast<int>(fpc_of(ifd)));
  else if (*static_cast<uint8_t *>(v) & PIC_GFLAG_SCHED)
    return 1;
  // The port has the last word, so here a missing attribute means no.
  if (attrib_port_get(type_of(ifd), ifd->ifd_porttype, ATTRIB_PORT_SCHED, &len, &v) != 0 || v == nullptr ||
      len < 1) {
    kern_log(LOG_DEBUG, "%s %d Can't find port scheduler attribute of pic %d of fpc %d.\n",
             "if_pfe_check_scheduler_legal", 1420, static_cast<int>(picnum_of(ifd)), static_cast<int>(fpc_of(ifd)));
    return 0;
  }
  return *static_cast<uint8_t *>(v) & 0x1;
}

int if_pfe_check_shared_scheduler_legal(ifd_t *ifd) { return (generic_flags(ifd) & PIC_GFLAG_SHARED_SCHED) != 0; }
int if_pfe_check_hier_scheduler_legal(ifd_t *ifd) { return (generic_flags(ifd) & PIC_GFLAG_HIER_SCHED) != 0; }

// Switches the device between queued and plain operation. The legality checks come first, so a
// refused mode changes nothing. A device with no channel context returns 0 with nothing done, and
// otherwise IFD_SCHED_QUEUED alone decides between adding and deleting.
int if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value) {
  static const char kFn[] = "if_pfe_change_scheduler";
  struct checks {
    uint16_t flag;
    int (*legal)(ifd_t *);
    const char *msg;
  };
  // Each requested mode is paired with the test that allows it and the message logged on refusal.
  // The first failing row ends the call.
  static constexpr checks kChecks[] = {
      {IFD_SCHED_PER_UNIT, if_pfe_check_scheduler_legal, "%s (porttype %d) doesn't support per-unit-scheduler\n"},
      {IFD_SCHED_SHARED, if_pfe_check_shared_scheduler_legal, "%s (porttype %d) doesn't support shared-scheduler\n"},
      {IFD_SCHED_HIER, if_pfe_check_hier_scheduler_legal,
       "%s (porttype %d) doesn't support hierarchical-scheduler\n"},
  };
  for (const checks &c : kChecks)
    if ((flags & c.flag) && !c.legal(ifd)) {
      kern_log(LOG_WARNING, c.msg, ifd->ifd_name, ifd->ifd_porttype);
      return EINVAL;
    }
  if (ifd->ifd_pfe == nullptr) return EINVAL;
  if (ifd->ifc == nullptr) return 0;
  const struct pic_vector *v = vector_of(ifd);
  if (v == nullptr || v->ifd_op == nullptr) {
    kern_log(LOG_CRIT, "%s: %d null pic vector %s\n", kFn, 1514, ifd->ifd_name);
    return EINVAL;
  }
  int chan = 0;
  if (flags & IFD_SCHED_QUEUED) {
    if (!one_of(ifd->ifd_media.ifd_link, kQueuedLinks)) {
      kern_log(LOG_WARNING, "%s: illegal encapsulation for per-unit-scheduler\n", ifd->ifd_name);
      return EINVAL;
    }
    if (int e = v->ifd_op(ifd, PIC_IFD_OP_ADD_SCHED, nullptr, &chan); e != 0) {
      kern_log(LOG_CRIT, "%s error(%d) is adding scheduler for ifd %s\n", kFn, e, ifd->ifd_name);
      return e;
    }
  } else {
    // When deleting, value is the force flag, passed on as a single byte.
    uint8_t force = static_cast<uint8_t>(value);
    if (int e = v->ifd_op(ifd, PIC_IFD_OP_DEL_SCHED, &force, &chan); e != 0) {
      // A result of 1 is not logged as an error: it is what if_pfe_scheduler_op returns while
      // units still hold channels. It still goes back to the caller, and the cookie below is left
      // alone.
      if (e != 1) kern_log(LOG_CRIT, "%s error(%d) while deleting scheduler for ifd %s\n", kFn, e, ifd->ifd_name);
      return e;
    }
    // Without a scheduler the traffic goes by the device's own channel, so the op's answer in chan
    // is replaced.
    chan = ifd->ifd_chan_id;
  }
  // The low 10 bits of the channel fill the top of the cookie: eight in the first byte, two in the
  // high end of the second. Channel 341 (0x155) gives 0x55 and 0x40, the same leading bytes
  // if_pfe_getrewrite produces for it, so the two must change together.
  struct if_pfe_ifd_context *x = ifd->ifd_pfe;
  x->sched_chan[0] = static_cast<uint8_t>(chan >> 2);
  x->sched_chan[1] = static_cast<uint8_t>((chan & 3) << 6);
  x->cookie_len = 4;
  return 0;
}

// Add makes the scheduler if there is none, takes one channel from it for the device, and returns
// that channel's number on the root controller. Any other op is treated as a delete.
int if_pfe_scheduler_op(ifd_t *ifd, int op, uint8_t force, int *chan) {
  static const char kFn[] = "if_pfe_scheduler_op";
  if (op == PIC_IFD_OP_ADD_SCHED) {
    if (chan == nullptr) return EINVAL;
    if (int e = if_pfe_add_scheduler(ifd); e != 0) {
      kern_log(LOG_CRIT, "%s error(%d) is adding scheduler for ifd %s\n", kFn, e, ifd->ifd_name);
      return e;
    }
    uint32_t b = 0;
    if (int e = if_pfe_chan_op(ifd, IFC_CHAN_ADD, &b); e != 0) return e;
    *chan = if_pfe_get_global_index(ifd, b);
    return 0;
  }
  struct ifc_sched *s = sched_of(ifd);
  if (s != nullptr && s->sched_bitstr != nullptr) {
    // Counts set bits rather than members, so channels whose delete has not yet reached every
    // client still count as used.
    const int used = if_pfe_get_set_bits_count(s->sched_bitstr, if_pfe_max_chan(ifd) + 1);
    if (chan != nullptr) *chan = used;
    // One channel in use is the one the add took for the device, so only a count above 1 means
    // units are still there. With 3 bits set and no force the scheduler stays and 1 is returned.
    if (!force && used > 1) {
      kern_log(LOG_NOTICE, "%s: per-unit-scheduler change is waiting for all ifl to be deleted\n", ifd->ifd_name);
      return 1;
    }
    (void)if_pfe_ctlr_sched_dlci0_delete(ifd);
  }
  if_pfe_del_scheduler(ifd);
  return 0;
}

// ---- channels of units ----

int if_pfe_chan_map(ifd_t *ifd, int op, uint32_t number, uint32_t *index, uint8_t *bitstr, int len) {
  // Ties a DLCI or VLAN number to a channel index. An add writes *index, and the two deletes read
  // it. Removal takes two calls: the soft delete lowers the count and keeps the bit, and the later
  // delete clears the bit.
  static const char kFn[] = "if_pfe_chan_map";
  if (index == nullptr) return EINVAL;
  const uint32_t range = if_pfe_max_dlci_vlan_range(ifd);
  // The limit itself is allowed: with a range of 63, number 63 passes and 64 is refused. The check
  // comes before the switch, so it applies to deletes as well.
  if (number > range) {
    if (debug(ifd)) kern_log(LOG_CRIT, "%s: VLAN/DLCI %d > %d is invalid on this interface\n", ifd->ifd_name,
                             static_cast<int>(number), static_cast<int>(range));
    kern_log(LOG_CRIT, "%s: VLAN/DLCI  %d> %d is invalid on this interface\n", ifd->ifd_name,
             static_cast<int>(number), static_cast<int>(range));
    return EINVAL;
  }
  struct ifc *c = ifd->ifc;
  // Without an index string the number serves as its own index, and nothing is counted or claimed.
  if (c == nullptr || c->ifc_bitstr == nullptr) {
    *index = number;
    return 0;
  }
  if (!(c->ifc_flags & IFC_USES_INDEXES)) return 0;
  // Under this flag number 0 has index 0 by rule. Its add and its deletes bypass both the bit
  // string and the count.
  const bool zero_at_zero = (c->ifc_flags & IFC_ZERO_AT_ZERO) != 0;
  const int t_maxchan = if_pfe_max_chan(ifd);
  switch (op) {
    case IFC_CHAN_ADD: {
      if (zero_at_zero && number == 0) {
        *index = 0;
        return 0;
      }
      int e;
      // The standby engine has to end up with the master's index, so it claims the one already in
      // *index instead of searching. The range test keeps if_pfe_set_bindex from panicking on a
      // bad value.
      if (backup()) {
        // The master chose the index; one it could not have chosen is
        // taken as already in use.
        e = *index < static_cast<uint32_t>(t_maxchan) ? if_pfe_set_bindex(c->ifc_bitstr, t_maxchan,
                                                                            static_cast<int>(*index))
                                                      : ENOMEM;
        if (e != 0)
          kern_log(LOG_CRIT, "%s: chan(%d) set on replicated RE vid/dlci(%d)\n", ifd->ifd_name,
                   static_cast<int>(*index), static_cast<int>(number));
      } else {
        int got = -1;
        e = if_pfe_get_bindex(c->ifc_bitstr, t_maxchan, &got);
        if (e == 0) *index = static_cast<uint32_t>(got);
      }
      if (e != 0) {
        // The count and the string can disagree, because a soft-deleted index has left the count
        // and still holds its bit. A refusal while the count is below the limit is therefore
        // ENOMEM, and ENOSPC is kept for a device that really has its full number of channels.
        if (c->ifc_count < t_maxchan) {
          kern_log(LOG_INFO, "%s: can't find empty vlan/dlci index(%d)\n", ifd->ifd_name, static_cast<int>(number));
          return ENOMEM;
        }
        kern_log(LOG_CRIT, "%s: limit of %d vlans/dlcis exceeded(%d)\n", ifd->ifd_name, t_maxchan - c->ifc_reserved,
                 static_cast<int>(number));
        return ENOSPC;
      }
      c->ifc_count++;
      return 0;
    }
    // The DLCI stops counting at once, but its bit stays set, so the index cannot go to a new DLCI
    // while some client still links it to the old one.
    case IFC_CHAN_SOFT_DEL: {
      if (zero_at_zero && *index == 0) return 0;
      const int e = if_pfe_del_bindex(c->ifc_bitstr, t_maxchan, static_cast<int>(*index), 0);
      if (e == 0 && c->ifc_count > 0) c->ifc_count--;
      if (e == ENOENT && debug(ifd))
        kern_log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, static_cast<int>(*index));
      return e;
    }
    // Clears the bit in the string the caller passes. The count is left alone because the soft
    // delete has already lowered it.
    case IFC_CHAN_DEL: {
      if (zero_at_zero && *index == 0) return 0;
      if (bitstr == nullptr) {
        if (debug(ifd))
          kern_log(LOG_DEBUG, "%s: delete vlan/dlci index %d with NULL del_ifc_bitstr\n", ifd->ifd_name,
                   static_cast<int>(*index));
        return EINVAL;
      }
      const int e = if_pfe_del_bindex(bitstr, len, static_cast<int>(*index), 1);
      if (e == ENOENT && debug(ifd))
        kern_log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, static_cast<int>(*index));
      return e;
    }
    default:
      kern_log(LOG_CRIT, "%s: unknown op %u\n", kFn, static_cast<unsigned>(op));
      return EINVAL;
  }
}

// Allocates and frees scheduled channels for units and the device. *bindex is the channel within
// the device: the result of an add, the input of both deletes. It needs a scheduler and a usable
// channel attribute, and deletes take the same two steps as in if_pfe_chan_map.
int if_pfe_chan_op(ifd_t *ifd, int op, uint32_t *bindex) {
  static const char kFn[] = "if_pfe_chan_op";
  chan_attr a;
  if (!channel_attr(ifd, &a)) return EINVAL;
  if (a.per_group == 0) {
    kern_log(LOG_CRIT, "%s: invalid channel per block (%d) for pic %d\n", kFn, 0, static_cast<int>(picnum_of(ifd)));
    return EINVAL;
  }
  struct ifc_sched *s = sched_of(ifd);
  if (s == nullptr) {
    kern_log(LOG_CRIT, "%s: %s: ifc not defined %d\n", kFn, ifd->ifd_name, ifd->ifd_porttype);
    return EINVAL;
  }
  if (if_pfe_ctlr_trace_enabled)
    kern_log(LOG_INFO, "%s op=%d ifd(%s) bindex(chan)=%d\n", kFn, op, ifd->ifd_name, static_cast<int>(*bindex));
  // A PIC type with its own unit op takes over the whole operation, and none of the group handling
  // below runs. *bindex is written back even when the op fails.
  if (const struct pic_vector *v = vector_of(ifd); v != nullptr && v->ifl_op != nullptr) {
    int chan = static_cast<int>(*bindex);
    const int e = v->ifl_op(ifd, op, nullptr, &chan);
    *bindex = static_cast<uint32_t>(chan);
    return e;
  }
  const unsigned per = a.per_group;
  const unsigned groups = a.count / per;
  if (groups == 0) {
    kern_log(LOG_CRIT, "%s: IFD %s: Invalid channel attribute mac channel:%d, channel per block %d\n", kFn,
             ifd->ifd_name, a.count, a.per_group);
    return EINVAL;
  }
  // The group table holds the groups the device was given; a channel
  // beyond them has no group.
  const unsigned table = groups < s->sched_ngroups ? groups : s->sched_ngroups;
  const int len = if_pfe_max_chan(ifd) + 1;
  switch (op) {
    // First a bit in the device's string, then, for the first channel of a group, a number on the
    // root controller. The counters move only after both have succeeded, so a failure has just the
    // bit to undo.
    case IFC_CHAN_ADD: {
      int b = -1;
      uint8_t master = IFC_GRP_NONE;
      if (backup()) {
        uint32_t chan = 0;
        // On the standby engine both the channel and the group number come from the master's
        // replicated data, and without a group number the add cannot be repeated here. The channel
        // is checked against len because if_pfe_set_bindex panics on a bad index.
        if_pfe_queued_ifl_rep_info(&chan, &master);
        if (master == IFC_GRP_NONE) return ENOMEM;
        if (chan >= static_cast<uint32_t>(len)) return EINVAL;
        b = static_cast<int>(chan);
        if (int e = if_pfe_set_bindex(s->sched_bitstr, len, b); e != 0) return e;
      } else if (int e = if_pfe_get_bindex(s->sched_bitstr, len, &b); e != 0) {
        // Bits of soft-deleted channels can fill the string while the count is still below its
        // length. That case returns 1, and a count at the limit returns ENOSPC.
        if (s->sched_count < len) {
          kern_log(LOG_CRIT, "%s %s : %s\n", kFn, ifd->ifd_name, strerror(e));
          return 1;
        }
        kern_log(LOG_CRIT, "%s:No more channels available on ifd %s\n", kFn, ifd->ifd_name);
        return ENOSPC;
      }
      const unsigned gi = static_cast<unsigned>(b) / per;
      // Drops the bit just claimed and passes the error through. Each failure from here to the
      // counters has to use it, or the channel would stay taken with no owner.
      auto give_back = [&](int e) {
        clear_bit(s->sched_bitstr, b);
        return e;
      };
      if (gi >= table) {
        kern_log(LOG_CRIT, "%s: %s: exceeded the number of schdulable dlci/vlan %d\n", kFn, ifd->ifd_name,
                 ifd->ifd_porttype);
        return give_back(EINVAL);
      }
      struct ifc_sched_group &g = s->sched_groups[gi];
      // The group has no number yet, so one is reserved on the root. Later channels of the same
      // group share it.
      if (g.grp_num == IFC_GRP_NONE) {
        uint8_t *root = root_chanstr(ifd, kFn);
        if (root == nullptr) return give_back(ENOENT);
        const unsigned words = if_pfe_chan_group_limit(ifd);
        unsigned n = words;
        if (backup()) {
          // A replicated number must lie inside the root's string and still be free; otherwise
          // this engine's picture differs from the master's and the add is refused.
          if (master >= words) {
            kern_log(LOG_ERR, "%s: Bad global channel group number - IFD %s, grp_num %d, bindex %d\n", kFn,
                     ifd->ifd_name, master, b);
            return give_back(EINVAL);
          }
          if (word_at(root, master) != 0) {
            kern_log(LOG_ERR, "%s: Global channel group number is in use - IFD %s, grp_num %d, bindex %d\n", kFn,
                     ifd->ifd_name, master, b);
            return give_back(EINVAL);
          }
          n = master;
        } else {
          // Takes the lowest free number. If none is free, n keeps its starting value of words,
          // which the test below treats as failure.
          for (unsigned i = 0; i < words; i++)
            if (word_at(root, i) == 0) {
              n = i;
              break;
            }
        }
        // The number is stored in one byte in which IFC_GRP_NONE means no number, so that value
        // and those above it cannot be used even if the root's string has room for them.
        if (n >= words || n >= IFC_GRP_NONE) {
          (void)give_back(0);
          const struct pic *p = pic_of(ifd);
          int bits = if_pfe_max_chan(ifd);
          const int have = p != nullptr ? if_pfe_max_channels(p) : 0;
          if (have < bits) bits = have;
          kern_log(LOG_CRIT, "%s: IFD %s: Failed to get channel for queued DLCI - tot_channels_alloc %d\n", kFn,
                   ifd->ifd_name, if_pfe_get_set_bits_count(root, bits));
          return ENOSPC;
        }
        // The whole word is marked, whatever the group's width, because a group number is free
        // exactly when its word is zero.
        word_set(root, n, 0xffff);
        g.grp_num = static_cast<uint8_t>(n);
        // The root is charged for the full group at once: the first channel of an 8-channel group
        // adds 8, and its neighbours add nothing.
        root_chans_set(ifd, root_chans_in_use(ifd) + static_cast<int>(per));
      } else if (backup() && g.grp_num != master) {
        kern_log(LOG_ERR,
                 "%s: Different group channel group number - ifd %s,old group %d, current group %d, bindex %d\n",
                 kFn, ifd->ifd_name, g.grp_num, master, b);
        return give_back(EINVAL);
      }
      s->sched_count++;
      g.members++;
      *bindex = static_cast<uint32_t>(b);
      return 0;
    }
    case IFC_CHAN_SOFT_DEL: {
      const unsigned gi = *bindex / per;
      if (gi >= table) {
        kern_log(LOG_CRIT, "if_pfe_ifc_chan_op: %s: exceeded the number of schedulable dlci/vlan %d\n",
                 ifd->ifd_name, static_cast<int>(*bindex));
        return EINVAL;
      }
      // Checks the bit and leaves it set. The counters fall now, while the group keeps its number
      // on the root until IFC_CHAN_DEL clears its last bit.
      const int e = if_pfe_del_bindex(s->sched_bitstr, len, static_cast<int>(*bindex), 0);
      struct ifc_sched_group &g = s->sched_groups[gi];
      if (e == 0) {
        if (s->sched_count > 0) s->sched_count--;
        if (g.members > 0) g.members--;
        if (g.members == 0) root_chans_sub(ifd, static_cast<int>(per));
      } else if (debug(ifd)) {
        if (e == ENOENT)
          kern_log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, static_cast<int>(*bindex));
        else
          kern_log(LOG_DEBUG, "%s: vlan/dlci delete %d: %s\n", ifd->ifd_name, static_cast<int>(*bindex), strerror(e));
      }
      return e;
    }
    case IFC_CHAN_DEL: {
      const unsigned gi = *bindex / per;
      if (gi >= table) {
        kern_log(LOG_CRIT, "if_pfe_ifc_chan_op: %s: exceeded the number of schdulable dlci/vlan %d\n",
                 ifd->ifd_name, ifd->ifd_porttype);
        return EINVAL;
      }
      const int e = if_pfe_del_bindex(s->sched_bitstr, len, static_cast<int>(*bindex), 1);
      if (e == ENOENT && debug(ifd))
        kern_log(LOG_DEBUG, "%s: no such index vlan/dlci delete %d\n", ifd->ifd_name, static_cast<int>(*bindex));
      struct ifc_sched_group &g = s->sched_groups[gi];
      // The number goes back to the root only when no bit of the group is left. A neighbour that
      // is soft-deleted but not yet released still has its bit set and so keeps the number
      // reserved.
      if (e == 0 && g.grp_num != IFC_GRP_NONE && group_empty(s, gi, per, len)) {
        if (uint8_t *root = root_chanstr(ifd, kFn)) word_set(root, g.grp_num, 0);
        g.grp_num = IFC_GRP_NONE;
      }
      return e;
    }
    default:
      kern_log(LOG_CRIT, "%s: unknown op %u\n", kFn, static_cast<unsigned>(op));
      return 0;
  }
}

// Turns a channel within the device into its number on the root controller by swapping the local
// group for the group's root number. At 8 per group, channel 19 is entry 3 of group 2; if that
// group holds number 5 the result is 5 * 8 + 3 = 43. PICs without groups, and channels outside the
// table, use the channel unchanged.
uint16_t if_pfe_get_global_index(ifd_t *ifd, uint32_t bindex) {
  if (generic_flags(ifd) & PIC_GFLAG_NO_GROUPS) return static_cast<uint16_t>(bindex);
  const uint32_t per = static_cast<uint32_t>(if_pfe_channel_per_group(ifd));
  const struct ifc_sched *s = sched_of(ifd);
  const uint32_t gi = bindex / per;
  if (s == nullptr || gi >= s->sched_ngroups) return static_cast<uint16_t>(bindex);
  return static_cast<uint16_t>(s->sched_groups[gi].grp_num * per + bindex % per);
}

// With a per-unit scheduler each unit has its own number on the root; without one, the units share
// the device's channel.
uint32_t if_get_dlcivlan_l1index(ifl_t *ifl) {
  ifd_t *ifd = ifl->ifl_dev;
  if (if_pfe_ifl_queued(ifd)) return if_pfe_get_global_index(ifd, ifl->ifl_channel);
  return ifd->ifd_chan_id;
}

// Needs both the PIC's cookie flag and one of the queued link types. A missing frame-relay
// attribute means no cookie.
int if_pfe_need_cookie_fr(ifl_t *ifl) {
  const ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr) return 0;
  uint32_t flags = 0, range = 0;
  return attrib_pic_get_fr_range(type_of(ifd), &flags, &range) && (flags & PIC_FRFLAG_COOKIE) &&
         one_of(ifd->ifd_media.ifd_link, kQueuedLinks);
}

// Builds the rewrite cookie in network byte order: the low 10 bits of the channel at the top, plus
// two fixed bits when flag is set. Channel 43 gives 0x0ac00000, or 0x0ad80000 with the flag.
uint32_t if_pfe_getrewrite(ifl_t *ifl, int flag) {
  ifd_t *ifd = ifl->ifl_dev;
  const uint32_t chan = if_pfe_ifl_queued(ifd) && if_pfe_need_cookie_fr(ifl)
                            ? if_pfe_get_global_index(ifd, ifl->ifl_channel)
                            : ifd->ifd_chan_id;
  return htonl((chan & 0x3ff) << 22 | (flag ? 0x180000u : 0u));
}

// Obtains a channel and a device index through the PIC's op. The outputs are written only when
// both succeed, so a caller never sees half a result.
int if_pfe_ctlr_ifd_chan_add(ifd_t *ifd, uint16_t *bindex, uint16_t *index_in_ctlr) {
  static const char kFn[] = "if_pfe_ctlr_ifd_chan_add";
  if (if_pfe_get_root_ctlr(ifd) == nullptr) {
    kern_log(LOG_CRIT, "%s: can't find root ifd\n", kFn);
    return ENOENT;
  }
  const struct pic_vector *v = vector_of(ifd);
  if (v == nullptr || v->ifd_op == nullptr) {
    kern_log(LOG_CRIT, "%s %s: has no pic_vectors=%pn", kFn, ifd->ifd_name, static_cast<const void *>(v));
    return EINVAL;
  }
  int chan = -1, idx = -1;
  // The standby engine starts from the values already recorded in the device, so that the op can
  // settle on the same ones. Otherwise both start as -1.
  if (backup()) {
    chan = ifd->ifd_chan_id;
    idx = ifd->ifd_index_in_ctlr;
  }
  if (int e = v->ifd_op(ifd, PIC_IFD_OP_ALLOC_CHANNEL, nullptr, &chan); e != 0) {
    if (e != ENOMEM) kern_log(LOG_CRIT, "%s %s: Failed to allocate channel.\n", kFn, ifd->ifd_name);
    return e;
  }
  // The channel is already taken at this point, so a failure here has to free it before returning.
  // ENOMEM is passed up without a log line in both steps.
  if (int e = v->ifd_op(ifd, PIC_IFD_OP_ALLOC_IFD, nullptr, &idx); e != 0) {
    (void)v->ifd_op(ifd, PIC_IFD_OP_FREE_CHANNEL, nullptr, &chan);
    (void)v->ifd_op(ifd, PIC_IFD_OP_INVALID_CHANNEL, nullptr, &chan);
    if (e != ENOMEM) kern_log(LOG_CRIT, "%s %s: Failed to allocate ifd.\n", kFn, ifd->ifd_name);
    return e;
  }
  *bindex = static_cast<uint16_t>(chan);
  *index_in_ctlr = static_cast<uint16_t>(idx);
  return 0;
}


// ---- DLCI and VLAN channel requests ----

void if_pfe_dlci_index(const struct if_dlci_req *req, uint16_t *dlci, uint32_t *q922, uint32_t **chan_index) {
  // Decodes a Q.922 address held left-justified in the word. The low bit of an octet marks the
  // last one, which selects the two-, three- or four-octet form. For 0x18410000 the octets are
  // 0x18 and 0x41, the second ends the address, and 6 << 4 | 4 gives DLCI 100. The returned index
  // pointer refers to the caller's storage, so an add writes straight into it.
  const uint32_t w = req->dr_q922;
  const uint32_t o1 = w >> 24, o2 = (w >> 16) & 0xff, o3 = (w >> 8) & 0xff, o4 = w & 0xff;
  uint32_t d;
  if (w & 0x10000)
    d = (o1 >> 2) << 4 | o2 >> 4;
  else if (w & 0x100)
    d = (o1 >> 2) << 10 | (o2 >> 4) << 6 | o3 >> 2;
  else
    d = (o1 >> 2) << 17 | (o2 >> 4) << 13 | (o3 >> 1) << 6 | o4 >> 2;
  *dlci = static_cast<uint16_t>(d);
  *q922 = w;
  *chan_index = req->dr_chan_index;
}

// Chooses the command code sent to the engine. Adds and deletes have a queued form, used with a
// per-unit scheduler on PICs that ask for it and on PICs that allow a shared scheduler. A change
// has a single form, and an unknown op gives 0.
uint8_t if_pfe_remap_cmd(ifd_t *ifd, int op) {
  const bool queued = ((generic_flags(ifd) & PIC_GFLAG_QUEUED_CMDS) && if_pfe_ifl_queued(ifd)) ||
                      if_pfe_check_shared_scheduler_legal(ifd);
  switch (op) {
    case IF_DLCI_ADD: return queued ? 3 : 1;
    case IF_DLCI_DELETE: return queued ? 4 : 2;
    case IF_DLCI_CHANGE: return 5;
    default: return 0;
  }
}

// True for the queued add and delete codes from if_pfe_remap_cmd, whose message body has one more
// word.
int if_pfe_need_qifl_ipc(uint8_t cmd) { return cmd == 3 || cmd == 4; }

}  // extern "C"

namespace {

// The cast relies on dp_subs being the first member of if_dlci_pending.
struct if_dlci_pending *pending_of(struct rts_ifs_subs *n) { return reinterpret_cast<struct if_dlci_pending *>(n); }

// The state a DLCI/VLAN command carries. Link type 18 would send 29 while
// a further word of the unit is set, but no unit record here carries that
// word: every link sends the unit's state.
uint16_t dlci_state(const ifl_t *ifl) { return ifl->ifl_byte_d; }

// The ioctl body (the message from byte 8 on) of one DLCI/VLAN command, in
// host order.
struct dlci_fields {
  uint16_t dlci, state;
  uint32_t l1index, chan_index, ifl_index;
  uint8_t cmd;
};
void fill_body(uint8_t *body, const dlci_fields &f) {
  // Offsets are counted from the start of the message, while body begins at byte 8, hence the
  // subtraction: offset 16 lands at body[8].
  auto put16 = [body](unsigned off, uint16_t v) { memcpy(body + off - 8, &v, 2); };
  auto put32 = [body](unsigned off, uint32_t v) { memcpy(body + off - 8, &v, 4); };
  put16(8, f.dlci);
  put16(14, f.state);
  // The queued form puts the root channel number at 16 and moves the other two words up by four
  // bytes. A receiver has to know the command to find chan_index, at 20 here and at 16 otherwise.
  if (if_pfe_need_qifl_ipc(f.cmd)) {
    put32(16, f.l1index);
    put32(20, f.chan_index);
    put32(24, f.ifl_index);
  } else {
    put32(16, f.chan_index);
    put32(20, f.ifl_index);
  }
}

// Asks whether this peer should get device ioctls for the given FPC slot. Both senders below treat
// a no as success, not as an error.
bool wants(struct pfe_peer *peer, uint8_t fpc_slot) {
  return peer_need_send(peer, IFM_MSG_TYPE, IFM_IFD_IOCTL, fpc_slot, 0, 1 << PFE_PEER_CLASS_PFE);
}

int send_dlci(struct pfe_peer *peer, uint16_t ifd_index, const dlci_fields &f) {
  // Zeroed first, so the bytes that fill_body does not write go out as zero.
  uint8_t body[IF_PFE_IOCTL_BODY] = {};
  fill_body(body, f);
  return if_msg_ifd_ioctl_send(peer, ifd_index, f.cmd, body);
}

// The release of a DLCI/VLAN's channel once its delete reached every
// client: the index is cleared, and so is the unit's scheduled channel.
void release_channels(ifd_t *ifd, struct if_dlci_pending *p) {
  // The device is looked up by index when the completion runs and may be gone by then, or may have
  // lost its context. There is then no string to clear.
  if (ifd == nullptr || ifd->ifc == nullptr) return;
  const int e = if_pfe_chan_map(ifd, IFC_CHAN_DEL, p->dp_dlci, &p->dp_chan_index, ifd->ifc->ifc_bitstr,
                                if_pfe_max_chan(ifd));
  // The scheduled channel follows only if the index was released. The queued flag is the one saved
  // with the request, so a scheduler change made in the meantime does not alter what is given
  // back.
  if (e == 0 && (p->dp_flags & IF_DLCI_PENDING_QUEUED)) {
    uint32_t ch = p->dp_ifl_channel;
    (void)if_pfe_chan_op(ifd, IFC_CHAN_DEL, &ch);
  }
}

// Gives back what an add took when its request cannot be queued.
void undo_add(ifd_t *ifd, ifl_t *ifl, uint16_t dlci, uint32_t *index, bool queued) {
  // No client has heard of the add yet, so both halves of the delete can run back to back. The
  // soft delete corrects the counters and the second one clears the bit. The scheduled channel,
  // taken last, goes first.
  if (queued) {
    uint32_t ch = ifl->ifl_channel;
    if (if_pfe_chan_op(ifd, IFC_CHAN_SOFT_DEL, &ch) == 0) (void)if_pfe_chan_op(ifd, IFC_CHAN_DEL, &ch);
  }
  if (if_pfe_chan_map(ifd, IFC_CHAN_SOFT_DEL, dlci, index, nullptr, 0) == 0 && ifd->ifc != nullptr)
    (void)if_pfe_chan_map(ifd, IFC_CHAN_DEL, dlci, index, ifd->ifc->ifc_bitstr, if_pfe_max_chan(ifd));
}

}  // namespace

extern "C" {

// Works in two stages: the local channel bookkeeping for the op, then a record that replication
// carries to the engines. Errors from the first stage return before anything is queued.
int if_msg_dlci_ioctl(ifl_t *ifl, int op, void *, struct if_dlci_req *req) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  if (ifd == nullptr) return EINVAL;
  uint16_t dlci = 0;
  uint32_t q922 = 0, *index = nullptr;
  if (req != nullptr) if_pfe_dlci_index(req, &dlci, &q922, &index);
  const bool queued = if_pfe_ifl_queued(ifd) != 0;
  switch (op) {
    case IF_DLCI_ADD: {
      if (req == nullptr) return EINVAL;
      if (int e = if_pfe_chan_map(ifd, IFC_CHAN_ADD, dlci, index, ifd->ifc != nullptr ? ifd->ifc->ifc_bitstr : nullptr,
                                  if_pfe_max_chan(ifd));
          e != 0)
        return e;
      if (queued) {
        // The add works on a copy, so the unit keeps its old channel if no new one can be had.
        uint32_t ch = ifl->ifl_channel;
        if (int e = if_pfe_chan_op(ifd, IFC_CHAN_ADD, &ch); e != 0) {
          // Passes false for queued because the scheduled channel was never obtained; only the
          // index needs undoing.
          undo_add(ifd, ifl, dlci, index, false);
          return e;
        }
        ifl->ifl_channel = ch;
      }
      break;
    }
    case IF_DLCI_DELETE: {
      if (req == nullptr) return EINVAL;
      // A soft delete only. The bit is cleared in release_channels, once the delete has reached
      // every client or when there is no replication record to carry it.
      if (int e = if_pfe_chan_map(ifd, IFC_CHAN_SOFT_DEL, dlci, index, nullptr, 0); e != 0) return e;
      if (queued) {
        uint32_t ch = ifl->ifl_channel;
        if (int e = if_pfe_chan_op(ifd, IFC_CHAN_SOFT_DEL, &ch); e != 0) return e;
      }
      break;
    }
    // A query answered on the spot, with nothing queued.
    case IF_DLCI_GET_CHAN:
      if (req == nullptr) return EINVAL;
      *index = fr_dlci_get_chan(ifd, __builtin_bswap32(q922));
      return 0;
    case IF_DLCI_CHANGE:
      break;
    default:
      return EINVAL;
  }
  // A context that keeps no indexes has nothing to tell the engines. A device with no context at
  // all still goes on.
  if (ifd->ifc != nullptr && !(ifd->ifc->ifc_flags & IFC_USES_INDEXES)) return 0;
  if (debug(ifd)) kern_log(LOG_DEBUG, "if_msg_ioctl_t(%s #%d) op %d\n", ifd->ifd_name, ifd->ifd_index, op);
  if ((!queued && if_pfe_msg_ifd_present(ifd) != 0) || req == nullptr) return 0;

  // A node hangs one record, the queue's picture of that live DLCI: a second
  // request before every client has seen the first changes the record (a
  // delete cancels an add no client has seen) rather than queueing another
  // whose completion would find the node freed.
  struct dlci_node *node = req->dr_node;
  struct if_dlci_pending *p = node != nullptr && node->dn_pending != nullptr ? pending_of(node->dn_pending) : nullptr;
  const bool fresh = p == nullptr;
  if (fresh) {
    p = static_cast<struct if_dlci_pending *>(malloc(sizeof(struct if_dlci_pending), M_IFSTATE, M_NOWAIT | M_ZERO));
    if (p == nullptr) {
      // An add gives back the index, and the scheduled channel if there is one, because no record
      // will ever announce them.
      if (op == IF_DLCI_ADD) undo_add(ifd, ifl, dlci, index, queued);
      return ENOMEM;
    }
    // Set only for a new record; a reused one keeps its owner and completion. With free_when_done
    // set, the replication side frees the record, so this function frees it only on the path that
    // never queues it.
    p->dp_subs.kind = IF_SUBS_DLCI;
    p->dp_subs.free_when_done = 1;
    p->dp_subs.owner = node;
    p->dp_subs.done = if_msg_dlci_ioctl_op_done;
  }
  // The record holds copies of everything that if_msg_dlci_ioctl_update sends, so the update reads
  // neither the unit nor the node. Reusing a record overwrites them all, so a client that has not
  // yet been served gets only the newest state.
  p->dp_ifd_index = ifd->ifd_index;
  p->dp_ifl_index = ifl->ifl_index;
  p->dp_ifl_channel = ifl->ifl_channel;
  p->dp_state = dlci_state(ifl);
  p->dp_dlci = dlci;
  // Must come after the add has stored ifl_channel, because a queued unit's number is worked out
  // from it.
  p->dp_l1index = if_get_dlcivlan_l1index(ifl);
  p->dp_chan_index = index != nullptr ? *index : 0;
  p->dp_fpc_slot = static_cast<uint8_t>(fpc_of(ifd));
  p->dp_cmd = if_pfe_remap_cmd(ifd, op);
  p->dp_flags = queued ? IF_DLCI_PENDING_QUEUED : 0;
  if (ifd->ifd_ifstate == nullptr) {
    // No client can hear of the change: a delete is complete at once.
    if (op == IF_DLCI_DELETE) release_channels(ifd, p);
    if (node != nullptr) node->dn_pending = nullptr;
    free(p, M_IFSTATE);
    return 0;
  }
  if (node != nullptr) node->dn_pending = &p->dp_subs;
  ifd_change(ifd, 16);
  if (op == IF_DLCI_DELETE) {
    (void)rts_ifstate_substruct_request(ifd->ifd_ifstate, &p->dp_subs, IFS_MSG_DEL);
    // The link layer frees its node after a delete; the record no longer
    // points at it.
    if (node != nullptr) node->dn_pending = nullptr;
  } else {
    (void)rts_ifstate_substruct_request(ifd->ifd_ifstate, &p->dp_subs, fresh ? IFS_MSG_ADD : IFS_MSG_CHG);
  }
  return 0;
}

void if_msg_dlci_ioctl_op_done(struct rts_ifs_subs *n, int op, int ifd_deleted) {
  struct if_dlci_pending *p = pending_of(n);
  if (auto *node = static_cast<struct dlci_node *>(n->owner); node != nullptr && node->dn_pending == n)
    node->dn_pending = nullptr;
  if (ifd_deleted) {
    if (if_pfe_ctlr_trace_enabled)
      kern_log(LOG_INFO, "%s op=%d ifd_deleted=%d\n", "if_msg_dlci_ioctl_op_done", op, ifd_deleted);
    return;
  }
  // Adds and changes leave the DLCI in place, so its index stays claimed; a finished delete is
  // what releases it.
  if (op != IFS_MSG_DEL) return;
  // Cleared on an absent device too: nothing else would give the index back.
  release_channels(ifd_lookup_index(p->dp_ifd_index), p);
}

// Sends one queued change to one peer, from the record alone. A peer that does not want the slot's
// messages returns 0, and an acknowledgement is asked for only after a successful send.
int if_msg_dlci_ioctl_update(void *peer, struct rts_ifs_subs *n, int) {
  auto *pp = static_cast<struct pfe_peer *>(peer);
  const struct if_dlci_pending *p = pending_of(n);
  const dlci_fields f = {p->dp_dlci, p->dp_state, p->dp_l1index, p->dp_chan_index, p->dp_ifl_index, p->dp_cmd};
  if (!wants(pp, p->dp_fpc_slot)) return 0;
  const int e = send_dlci(pp, p->dp_ifd_index, f);
  if (e == 0) peer_set_ack_required(pp);
  return e;
}

// Sends the same message as if_msg_dlci_ioctl_update, but builds it from the live node instead of
// a pending record and asks for no acknowledgement. The resync in if_msg_dlci_map_ifdupdate uses
// it as its callback for a device being added.
int if_msg_send_dlci_ioctl(ifd_t *ifd, struct pfe_peer *peer, struct dlci_node *node, int op) {
  if (ifd == nullptr || node == nullptr || node->dn_ifl == nullptr) return EINVAL;
  const struct if_dlci_req req = {node->dn_dlci, &node->dn_chan_index, node};
  uint16_t dlci = 0;
  uint32_t q922 = 0, *index = nullptr;
  if_pfe_dlci_index(&req, &dlci, &q922, &index);
  ifl_t *ifl = node->dn_ifl;
  // The root channel number is 0 for an unqueued device. That is harmless when the command is an
  // unqueued one, whose body leaves this field out.
  const dlci_fields f = {dlci, dlci_state(ifl), if_pfe_ifl_queued(ifd) ? if_get_dlcivlan_l1index(ifl) : 0,
                         node->dn_chan_index, ifl->ifl_index, if_pfe_remap_cmd(ifd, op)};
  if (!wants(peer, static_cast<uint8_t>(fpc_of(ifd)))) return 0;
  return send_dlci(peer, ifd->ifd_index, f);
}

int if_msg_dlci_map_ifdupdate(ifd_t *ifd, struct pfe_peer *peer, int op) {
  if (ifd->ifc == nullptr) return 0;
  int first = 0;
  // Remembers the first error and lets the remaining steps run, so one failure does not keep the
  // peer from the later updates.
  auto keep = [&first](int e) {
    if (first == 0) first = e;
  };
  // When a device is added for a peer, the resync describes the DLCIs from their nodes, and the
  // pending records are then walked without a send callback. For any other op the pending records
  // themselves are sent.
  if (op == IFOP_ADD) {
    keep(fr_dlci_resync(ifd, peer, if_msg_send_dlci_ioctl));
    keep(peer_ifs_substruct_update(peer, ifd->ifd_ifstate, IF_SUBS_DLCI, nullptr));
  } else {
    keep(peer_ifs_substruct_update(peer, ifd->ifd_ifstate, IF_SUBS_DLCI, if_msg_dlci_ioctl_update));
  }
  // Runs for every op, and after the DLCI records.
  keep(peer_ifs_substruct_update(peer, ifd->ifd_ifstate, IF_SUBS_DLCI0_DELETE, if_pfe_ctlr_dlci0_dummy_delete));
  return first;
}

int if_pfe_chan_ifd_ifl_pfe_update(ifl_t *ifl, int, struct pfe_peer *peer) {
  if (ifl->ifl_dev == nullptr) return EINVAL;
  // Units on other link types need no PPP ioctl, so they count as done and not as an error.
  if (!one_of(ifl->ifl_dev->ifd_media.ifd_link, kPppLinks)) return 0;
  return if_msg_ifd_ppp_ioctl_update(ifl, peer);
}

}  // extern "C"
