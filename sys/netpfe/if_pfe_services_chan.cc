// Channels of the services cards and the unit records that hold them.
//
// Channel c is bit (max - c) of its bit string, so channels are handed out
// from the top down; bits 0, 1 and 4096 are taken at start. A channel goes
// back to the pool only once the deletion of the sub-structure that
// announced it has reached every client of the unit's replication record.

#include "netpfe/if_pfe_services_chan.h"

#include "libkern/itable.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_platform.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Gives units of the services cards their output and input channels and tells the forwarding peers
// about them. A unit request enters through if_pfe_services_update_channels, which asks for an
// output channel and, separately, for an alias index with a user record holding the input channel.
// Both paths queue a sub-structure on the unit's replication record, and its done callback returns
// the channel after a delete. The per-peer senders work from those sub-structures or from the
// records, often once for each control unit in the control tree. The bit strings, trees and counts
// here are shared by all of it, and if_pfe_services_init must run before channels can be
// allocated.
uint8_t *services_bitstr, *services_bitstr_tunnel, *services_ifl_bitstr;
// The length in bytes of services_ifl_bitstr. Unit indexes are valid below eight times this value,
// which can be slightly more than the table's maximum because of rounding up.
uint32_t services_ifl_bitstr_bytes;
// services_ifl_count follows the marks in services_ifl_bitstr, and input_services_count the user
// records of units that announce an alias. Their sum is held against services_max_ifls, so a unit
// with both output and input services counts twice.
int services_ifl_count, input_services_count, services_net_tunnel_channels;
int services_debug;
struct patroot services_control_ifl_root, services_user_ifl_root;

namespace {

constexpr uint32_t kUnitIndexMax = 16382;  // when the unit index table has none of its own
// A table maximum above this is treated as no maximum at all. At the limit itself the mark string
// takes 1048576 / 8 = 131072 bytes.
constexpr uint32_t kUnitIndexLimit = 1u << 20;
constexpr uint32_t kDumpUnits = 16382;  // unit indexes 0 to 16381
constexpr uint16_t kPortNoOutput = 78;
// Units on a port of this type also get their input channel copied into ifl_channel when the user
// record is made.
constexpr uint16_t kPortInputWord = 102;

// Channel numbers are turned into bits by subtracting from this value, so it must not move while
// channels are out. With 8192 channel 100 is bit 8092, but with 4096 it would be bit 3996.
uint32_t bitstr_channels;  // services_max_channels when the string was made

// Bits count from the low end of each byte: bit 4096 is mask 0x01 of byte 512. None of the three
// helpers checks a bound, so callers must have checked the index against the string's length.
bool test_bit(const uint8_t *b, uint32_t i) { return (b[i >> 3] >> (i & 7)) & 1; }
void set_bit(uint8_t *b, uint32_t i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] | (1u << (i & 7))); }
void clear_bit(uint8_t *b, uint32_t i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] & ~(1u << (i & 7))); }

uint32_t bytes_for(uint32_t bits) { return bits / 8 + 1; }  // bit `bits` (channel 0) stays addressable

bool dbg() { return services_debug != 0; }

void put32(uint8_t *b, uint32_t v) {
  v = htonl(v);
  memcpy(b, &v, 4);
}
void put16(uint8_t *b, uint16_t v) {
  v = htons(v);
  memcpy(b, &v, 2);
}

// Slot 0 is also the answer for a missing unit or device, so the result alone does not tell the
// two cases apart.
uint8_t fpc_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_fpc_slot : 0;
}
uint16_t pic_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_pic : 0;
}
const char *dev_name(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// The two flags answer different questions: replica decides whether channel numbers in a request
// are taken over, gres_backup whether a channel already held may be replaced by another.
bool replicated() { return qrv_cap_p->replica != 0; }
bool gres_backup() { return qrv_cap_p->gres_backup != 0; }

// The current unit request's additional information, when it has one.
const struct if_idx_obj *unit_addi() {
  // The additional information belongs to the request being processed now, so this is meaningful
  // only while a unit request is running. Requests of another type give NULL, which addi_set and
  // addi_value accept as "nothing set".
  struct rtcb *rp = current_rtcb;
  if (rp == nullptr || !rp->rtcb_addi_valid || rp->rtcb_addi == nullptr || rp->rtcb_type != RTCB_TYPE_IFL)
    return nullptr;
  return static_cast<const struct if_idx_obj *>(rp->rtcb_addi);
}
bool addi_set(const struct if_idx_obj *a, int slot) { return a != nullptr && a[slot].io_kind == RTCB_TYPE_IFL; }
// A slot that is not set reads as 0, the same as a slot set to 0. Callers that must tell them
// apart use addi_set.
uint32_t addi_value(const struct if_idx_obj *a, int slot) { return addi_set(a, slot) ? a[slot].io_value : 0; }

// What the master chose, on an engine that takes replicated state; 0
// (allocate) otherwise.
uint32_t master_value(int slot) { return replicated() ? addi_value(unit_addi(), slot) : 0; }

// The control unit of a device that keeps one takes no output channel.
bool is_control_unit(const ifl_t *ifl) {
  // The subunit number alone is not enough: on a port type that keeps no control unit, the same
  // subunit is an ordinary unit and may take an output channel.
  return ifl->ifl_subunit == SVC_CONTROL_SUBUNIT && ifl->ifl_dev != nullptr &&
         if_pfe_services_ifds_using_control_ifl(ifl->ifl_dev->ifd_porttype);
}

int chan_op(uint8_t *bs, uint32_t max, uint32_t scan_bytes, int op, uint32_t *channel, bool *taken_free) {
  // Channel 0 passes this check because for op 1 it means "pick one". The highest number accepted
  // is max - 1, which is bit 1.
  if (channel == nullptr || *channel >= max) return EINVAL;
  if (bs == nullptr) return op == 1 ? ENOSPC : ENOENT;
  switch (op) {
    case 1: {
      // A number given by the caller is claimed exactly or refused with EEXIST, never replaced by
      // another one. This is how an engine taking replicated state ends up with the master's
      // numbers.
      if (*channel != 0) {
        const uint32_t bit = static_cast<uint16_t>(max - *channel);
        if (test_bit(bs, bit)) return EEXIST;
        set_bit(bs, bit);
        return 0;
      }
      // Full bytes are skipped first, then the first clear bit of the next byte is taken. After
      // the start bits are reserved byte 0 is 0x03, so the first pick is bit 2, channel max - 2.
      // With byte 0 at 0xff and byte 1 at 0x01 it is bit 9, channel max - 9.
      uint32_t i = 0;
      while (i < scan_bytes && bs[i] == 0xff) i++;
      if (i >= scan_bytes) return ENOSPC;
      // The loop that follows needs no bound, because the byte found is not 0xff and so holds a
      // clear bit.
      uint32_t bit = i * 8;
      while (test_bit(bs, bit)) bit++;
      // The last byte scanned can reach past the last usable bit. Bit max would be channel 0,
      // which stands for "no channel" everywhere else, so it must not be handed out.
      if (bit >= max || bit == 0) return ENOSPC;
      set_bit(bs, bit);
      *channel = max - bit;
      if (taken_free != nullptr) *taken_free = true;
      return 0;
    }
    case 3: {
      const uint32_t bit = static_cast<uint16_t>(max - *channel);
      // Releasing a channel that is not taken gives ENOENT and changes nothing, so a repeated
      // release is reported to the caller.
      if (bit > max || !test_bit(bs, bit)) return ENOENT;
      clear_bit(bs, bit);
      return 0;
    }
    default:
      return EOPNOTSUPP;
  }
}

uint8_t *make_bitstr(uint32_t bits, const char *fail) {
  // The memory comes back zeroed, meaning all channels free, and a failure panics, so callers use
  // the result without a check.
  auto *b = static_cast<uint8_t *>(malloc(bytes_for(bits), M_IFSERVICE, M_NOWAIT | M_ZERO));
  if (b == nullptr) panic("%s", fail);
  return b;
}

void reserve_start_bits(uint8_t *b) {
  set_bit(b, 0);
  set_bit(b, 1);
  // Bit 4096 sits in byte 512, so a string passed here needs at least 513 bytes.
  set_bit(b, 4096);
}

template <typename T>
T *rec_of(struct patnode *n) {
  // The cast holds only while the tree node is the first member of both record types. The
  // teardown, which frees records through their node pointer, depends on the same layout. A NULL
  // node stays NULL.
  return reinterpret_cast<T *>(n);
}

void remove_user(struct svc_user_rec *r) {
  // The record must still be in the tree: a failed delete panics rather than freeing memory the
  // tree may point to. The channel is not touched, so callers deal with it first.
  if (!patricia_delete(&services_user_ifl_root, &r->sur_node))
    panic("%s(): unable to remove service IFL record for %u", "if_pfe_services_user_ifl_update", r->sur_index);
  free(r, M_IFSERVICE);
}

// ---- sub-structures ----

struct svc_ialias_subs *ialias_of(struct rts_ifs_subs *n) {
  return reinterpret_cast<struct svc_ialias_subs *>(n);
}
struct svc_oalias_subs *oalias_of(struct rts_ifs_subs *n) {
  return reinterpret_cast<struct svc_oalias_subs *>(n);
}

// Queues a sub-structure on the unit's record; without a record no client
// can hear of it, and it is complete at once.
void queue(ifl_t *ifl, struct rts_ifs_subs *n, int op, uint32_t change) {
  // Callers must not use the sub-structure after this function returns, since on the path without
  // a record it has already been freed.
  ifl_change(ifl, change);
  if (ifl->ifl_ifstate == nullptr) {
    if (op == IFS_MSG_DEL) n->owner = nullptr;
    // The done callback runs right here, inside the caller. Whatever it looks at, such as the user
    // record and its sur_subs, has to be in place before queue() is called.
    n->done(n, op == IFS_MSG_DEL ? IFS_MSG_DEL : IFS_MSG_ADD, 0);
    free(n, M_IFSTATE);
    return;
  }
  (void)rts_ifstate_substruct_request(ifl->ifl_ifstate, n, op);
}

int ifl_ialias_channel_substruct_add(ifl_t *ifl, int op, struct svc_user_rec *rec) {
  // Units of these types carry no alias, and the completion of a delete panics on alias index 0,
  // so they are turned away before anything is queued.
  if (if_pfe_services_ifl_is_interesting(ifl->ifl_subtype)) {
    kern_log(LOG_CRIT, "%s,substruct should not be queued on sp ifl:%d", "ifl_ialias_channel_substruct_add",
             ifl->ifl_index);
    return EINVAL;
  }
  struct svc_ialias_subs *s = nullptr;
  // An announcement still under way is turned into the delete in place. sur_subs is cleared so the
  // record no longer refers to it, and this path needs no memory, so it cannot fail with ENOMEM.
  if (op == IFS_MSG_DEL && rec->sur_subs != nullptr) {
    s = rec->sur_subs;
    rec->sur_subs = nullptr;
  } else {
    s = static_cast<struct svc_ialias_subs *>(malloc(sizeof *s, M_IFSTATE, M_NOWAIT | M_ZERO));
    if (s == nullptr) return ENOMEM;
    s->sa_hdr.kind = SVC_SUBS_IALIAS;
    s->sa_hdr.free_when_done = 1;
    s->sa_hdr.done = ifl_ialias_channel_subs_op_done;
    s->sa_hdr.owner = ifl;
  }
  // Must come before queue(): without a replication record the done callback runs at once and
  // clears sur_subs again. Set afterwards, it would point at freed memory.
  if (op != IFS_MSG_DEL) rec->sur_subs = s;
  s->sa_ifs = ifl->ifl_ifstate;
  // A delete names the alias the record was announced with, because the unit may have moved to
  // another one by now. If the record has 20000 and the unit 20001, the delete carries 20000.
  s->sa_alias = op == IFS_MSG_DEL && rec->sur_alias != 0 ? rec->sur_alias : ifl->ifl_alias_index;
  s->sa_index = ifl->ifl_index;
  // Slot, PIC, index and channel are copied, so the sub-structure can still be sent after the user
  // record has been removed.
  s->sa_fpc = fpc_of(ifl);
  s->sa_pic = pic_of(ifl);
  s->sa_channel = rec->sur_channel;
  s->sa_op = static_cast<uint8_t>(op);
  queue(ifl, &s->sa_hdr, op, SVC_IFL_CHANGE_IALIAS);
  return 0;
}

int ifl_oalias_channel_substruct_add(ifl_t *ifl, int op) {
  uint32_t ch = 0;
  if (op == IFS_MSG_DEL) {
    if (ifl->ifl_svc_channel == 0) {
      kern_log(LOG_CRIT, "%s: Trying to delete channel 0, ifl %d\n", "ifl_oalias_channel_substruct_add",
               ifl->ifl_index);
      return EINVAL;
    }
    ch = ifl->ifl_svc_channel;
    // The unit gives up the channel now, but its bit stays set until the delete completes. Until
    // then no other unit can be given the same number.
    ifl->ifl_svc_channel = 0;
  } else {
    if (ifl->ifl_svc_channel != 0) {
      kern_log(LOG_CRIT, "%s: Trying to create channel %d (exists), ifl %d\n", "ifl_oalias_channel_substruct_add",
               ifl->ifl_svc_channel, ifl->ifl_index);
      return EEXIST;
    }
    // 0 lets the channel operation pick a free channel and write it back into ch; a value from the
    // master is claimed as it is.
    ch = master_value(IFL_ADDI_OCHANNEL);
    if (int e = if_pfe_services_channel_op(1, &ch); e != 0) {
      kern_log(LOG_CRIT, "%s: Channel op %d failed with error %d\n", "ifl_oalias_channel_substruct_add", 1, e);
      return e;
    }
    ifl->ifl_svc_channel = ch;
  }
  auto *s = static_cast<struct svc_oalias_subs *>(malloc(sizeof(struct svc_oalias_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
  if (s == nullptr) {
    // Undoes the step above so that neither side loses track of the channel: a failed delete hands
    // it back to the unit, a failed add returns it to the pool.
    if (op == IFS_MSG_DEL) {
      ifl->ifl_svc_channel = ch;
    } else {
      (void)if_pfe_services_channel_op(3, &ch);
      ifl->ifl_svc_channel = 0;
    }
    return ENOMEM;
  }
  s->so_hdr.kind = SVC_SUBS_OALIAS;
  s->so_hdr.free_when_done = 1;
  s->so_hdr.done = ifl_oalias_channel_subs_op_done;
  s->so_hdr.owner = ifl;
  s->so_ifs = ifl->ifl_ifstate;
  s->so_index = ifl->ifl_index;
  s->so_channel = ch;
  s->so_op = static_cast<uint32_t>(op);
  queue(ifl, &s->so_hdr, op, SVC_IFL_CHANGE_OALIAS);
  return 0;
}

// The unit index marks of units that hold an output channel.
bool marked(uint32_t index) {
  // An index beyond the string counts as not marked, so callers can test any index, even before
  // init or after fini.
  return services_ifl_bitstr != nullptr && index < services_ifl_bitstr_bytes * 8 &&
         test_bit(services_ifl_bitstr, index);
}

void release_user_alias(ifl_t *ifl, const char *what) {
  // The record goes before the alias index, since the delete it queues falls back to the unit's
  // alias when the record has none. The alias is freed even if the record's removal fails; the
  // error is only logged.
  const int e = if_pfe_services_ifl_record_config(3, ifl->ifl_index, ifl->ifl_subunit, 0, ifl, ifl->ifl_subtype);
  ifl_alias_free(ifl);
  if (e != 0) kern_log(LOG_CRIT, "%s for ifl:%d, err:%d", what, ifl->ifl_index, e);
}

}  // namespace

extern "C" {

void if_pfe_services_init(void) {
  // A second call does nothing, so channels already handed out keep their bits.
  if (services_bitstr != nullptr) return;
  (void)patricia_root_init(&services_control_ifl_root, 0, 4,
                           offsetof(struct svc_control_rec, scr_index) - sizeof(struct patnode));
  (void)patricia_root_init(&services_user_ifl_root, 0, 4,
                           offsetof(struct svc_user_rec, sur_index) - sizeof(struct patnode));
  bitstr_channels = services_max_channels;
  services_bitstr = make_bitstr(bitstr_channels, "Unable to setup services bitstring\n");
  services_bitstr_tunnel = make_bitstr(SVC_TUNNEL_MAX_CHANNELS, "Unable to setup services tunnel bitstring\n");
  uint32_t max = iftable[0] != nullptr ? iftable[0]->it32_max : kUnitIndexMax;
  if (max == 0 || max > kUnitIndexLimit) max = kUnitIndexMax;  // a table without a maximum of its own
  // Rounded up to whole bytes: a maximum of 16382 gives 2048 bytes, which cover indexes 0 to
  // 16383.
  services_ifl_bitstr_bytes = (max + 7) / 8;
  services_ifl_bitstr = static_cast<uint8_t *>(malloc(services_ifl_bitstr_bytes, M_IFSERVICE, M_NOWAIT | M_ZERO));
  if (services_ifl_bitstr == nullptr) panic("Unable to setup services ifl bitstring\n");
  reserve_start_bits(services_bitstr);
  reserve_start_bits(services_bitstr_tunnel);
  input_services_count = 0;
  services_ifl_count = 0;
  services_net_tunnel_channels = 0;
}

void if_pfe_services_fini(void) {
  // The walk restarts from the beginning each time, because the node just found is freed and
  // cannot serve as a starting point.
  while (struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr)) {
    (void)patricia_delete(&services_control_ifl_root, n);
    free(n, M_IFSERVICE);
  }
  while (struct patnode *n = patricia_find_next(&services_user_ifl_root, nullptr)) {
    (void)patricia_delete(&services_user_ifl_root, n);
    free(n, M_IFSERVICE);
  }
  uint8_t **strings[] = {&services_bitstr, &services_bitstr_tunnel, &services_ifl_bitstr};
  // The pointers are cleared as well as freed: chan_op refuses a NULL string, and a NULL
  // services_bitstr lets init run again.
  for (uint8_t **b : strings) {
    if (*b != nullptr) free(*b, M_IFSERVICE);
    *b = nullptr;
  }
  services_ifl_bitstr_bytes = 0;
  input_services_count = services_ifl_count = services_net_tunnel_channels = 0;
  services_debug = 0;
}

int if_pfe_services_channel_op(int op, uint32_t *channel) {
  // Once the string exists, the size it was made with counts, not the current
  // services_max_channels. Otherwise a changed setting would map channels to other bits.
  const uint32_t max = services_bitstr != nullptr ? bitstr_channels : services_max_channels;
  return chan_op(services_bitstr, max, (max + 7) / 8, op, channel, nullptr);
}

int if_pfe_services_tunnel_channel_op(int op, uint32_t *channel) {
  bool fresh = false;
  const int e =
      chan_op(services_bitstr_tunnel, SVC_TUNNEL_MAX_CHANNELS, SVC_TUNNEL_MAX_CHANNELS / 8, op, channel, &fresh);
  if (e == 0 && fresh) services_net_tunnel_channels++;
  if (e == 0 && op == 3) services_net_tunnel_channels--;
  return e;
}

// Units of these types are the "sp" units of the code below. They have a user record and an input
// channel but no alias sub-structure, do not count as input services, and are announced to
// themselves instead of to the control units.
int if_pfe_services_ifl_is_interesting(uint8_t t) { return t == 36 || t == 38 || t == 39 || t == 44; }

struct svc_control_rec *if_pfe_services_control_lookup(uint32_t index) {
  // A key length of 0 means the root has not been set up yet, so a lookup before init finds
  // nothing instead of walking an unprepared tree.
  if (services_control_ifl_root.pr_keybytes == 0) return nullptr;
  return rec_of<struct svc_control_rec>(patricia_get(&services_control_ifl_root, 4, &index));
}
struct svc_user_rec *if_pfe_services_user_lookup(uint32_t index) {
  if (services_user_ifl_root.pr_keybytes == 0) return nullptr;
  return rec_of<struct svc_user_rec>(patricia_get(&services_user_ifl_root, 4, &index));
}

int if_pfe_services_ifl_record_config(int op, uint32_t index, uint32_t subunit, uint32_t alias, ifl_t *ifl,
                                      uint8_t type) {
  if (dbg())
    kern_log(LOG_DEBUG, "%s: op %d, ifl_index %d, subunit %d, ifl_alias %d, ifl %p\n",
             "if_pfe_services_ifl_record_config", op, index, subunit, alias, static_cast<void *>(ifl));
  // The subunit alone chooses the tree. A control unit has no alias, so a nonzero one is refused
  // with EINVAL.
  if (subunit == SVC_CONTROL_SUBUNIT) {
    if (alias != 0) return EINVAL;
    return if_pfe_services_control_ifl_update(op, index, ifl);
  }
  return if_pfe_services_user_ifl_update(op, index, alias, ifl, type);
}

int if_pfe_services_control_ifl_update(int op, uint32_t index, ifl_t *ifl) {
  struct svc_control_rec *r = if_pfe_services_control_lookup(index);
  switch (op) {
    case 1: {
      // Adding an index twice succeeds and leaves the existing record as it is.
      if (r != nullptr) return 0;
      r = static_cast<struct svc_control_rec *>(malloc(sizeof *r, M_IFSERVICE, M_NOWAIT | M_ZERO));
      if (r == nullptr) return ENOMEM;
      patricia_node_init_length(&r->scr_node, 4);
      r->scr_index = index;
      r->scr_ifl = ifl;
      // The slot is kept because deletes are addressed by stored index and slot, not through the
      // unit pointer.
      r->scr_fpc = fpc_of(ifl);
      if (!patricia_add(&services_control_ifl_root, &r->scr_node))
        panic("%s(): Unable to add control IFL (%u) to tree", "if_pfe_services_control_ifl_update", index);
      return 0;
    }
    case 3:
      if (r == nullptr) return ENOENT;
      if (!patricia_delete(&services_control_ifl_root, &r->scr_node))
        panic("%s(): Unable to remove control IFL (%u)", "if_pfe_services_control_ifl_update", index);
      free(r, M_IFSERVICE);
      return 0;
    default:
      return EINVAL;
  }
}

int if_pfe_services_user_ifl_update(int op, uint32_t index, uint32_t alias, ifl_t *ifl, uint8_t type) {
  struct svc_user_rec *r = if_pfe_services_user_lookup(index);
  const bool sp = if_pfe_services_ifl_is_interesting(type);
  switch (op) {
    case 1: {
      if (ifl == nullptr) return EINVAL;
      // With services_max_ifls at 100, a new input service is refused once both counts add up to
      // 99. The message names half the limit, as a unit with services in both directions takes two
      // places.
      if (input_services_count + services_ifl_count >= static_cast<int>(services_max_ifls) - 1) {
        kern_log(LOG_CRIT,
                 "%s: Cannot accomodate input service on ifl %d, (%s) Max ifls allowed in the system with input "
                 "services are %d\n",
                 "if_pfe_services_user_ifl_update", index, dev_name(ifl), services_max_ifls / 2);
        return ENOSPC;
      }
      uint32_t ch = master_value(IFL_ADDI_ICHANNEL);
      if (r == nullptr) {
        // The channel is claimed before the record is allocated, so each later failure has to
        // return it.
        if (int e = if_pfe_services_channel_op(1, &ch); e != 0) return e;
        r = static_cast<struct svc_user_rec *>(malloc(sizeof *r, M_IFSERVICE, M_NOWAIT | M_ZERO));
        if (r == nullptr) {
          (void)if_pfe_services_channel_op(3, &ch);
          return ENOMEM;
        }
        patricia_node_init_length(&r->sur_node, 4);
        r->sur_index = index;
        r->sur_alias = alias;
        r->sur_channel = static_cast<uint16_t>(ch);
        r->sur_ifl = ifl;
        r->sur_fpc = fpc_of(ifl);
        // The record has to be in the tree before the sub-structure is queued, because the done
        // callback finds it there by unit index.
        if (!patricia_add(&services_user_ifl_root, &r->sur_node)) panic("Unable to add service IFL to tree");
        if (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortInputWord) ifl->ifl_channel = ch;
        if (!sp) {
          if (int e = ifl_ialias_channel_substruct_add(ifl, IFS_MSG_ADD, r); e != 0) {
            (void)patricia_delete(&services_user_ifl_root, &r->sur_node);
            free(r, M_IFSERVICE);
            (void)if_pfe_services_channel_op(3, &ch);
            return e;
          }
          // Counted only after the announcement was accepted, so the failure path above has no
          // count to undo.
          input_services_count++;
        }
        return 0;
      }
      // A backup follows the master when it names another channel for a unit already recorded.
      if (gres_backup() && ch != r->sur_channel) {
        // No sub-structure announces an sp unit's channel, so there is no delivery to wait for and
        // the old one goes back to the pool at once.
        if (sp) {
          uint32_t old = r->sur_channel;
          (void)if_pfe_services_channel_op(3, &old);
          r->sur_channel = static_cast<uint16_t>(ch);
          return if_pfe_services_channel_op(1, &ch);
        }
        (void)ifl_ialias_channel_substruct_add(ifl, IFS_MSG_DEL, r);
        // By now the delete with the old channel is queued, and the old bit is freed when that
        // completes. If the record held 8190 and the master names 8100, the delete carries 8190
        // and the add below 8100; the record must change between the two.
        if (int e = if_pfe_services_channel_op(1, &ch); e != 0) return e;
        r->sur_alias = ifl->ifl_alias_index;
        r->sur_channel = static_cast<uint16_t>(ch);
        return ifl_ialias_channel_substruct_add(ifl, IFS_MSG_ADD, r);
      }
      kern_log(LOG_CRIT, "%s: ifl_record already exists for ifl index %d\n", "if_pfe_services_user_ifl_update", index);
      return 0;
    }
    case 3:
      if (r == nullptr) return ENOENT;
      // Without a unit no sub-structure can be queued, so the channel is released directly. If
      // that fails the record stays, still naming its channel.
      if (ifl == nullptr) {
        if (r->sur_channel != 0) {
          uint32_t ch = r->sur_channel;
          if (int e = if_pfe_services_channel_op(3, &ch); e != 0) return e;
        }
        remove_user(r);
        return 0;
      }
      // The queued delete has its own copy of the channel and returns it on completion, so the
      // record can go right away. For an sp unit nothing happens here: its record and channel stay
      // until a delete comes without a unit.
      if (!sp) {
        (void)ifl_ialias_channel_substruct_add(ifl, IFS_MSG_DEL, r);
        if (--input_services_count < 0)
          kern_log(LOG_CRIT, "%s: Invalid input service count %d\n", "if_pfe_services_user_ifl_update",
                   input_services_count);
        remove_user(r);
      }
      return 0;
    default:
      return EINVAL;
  }
}

// Drops only the pointer to the unit. The record stays findable by index, so it can still be
// deleted, and its channel remains taken; code that uses the pointer checks it for NULL first.
int if_pfe_services_ifl_invalidate(uint32_t index, uint32_t subunit) {
  if (subunit == SVC_CONTROL_SUBUNIT) {
    struct svc_control_rec *c = if_pfe_services_control_lookup(index);
    if (c == nullptr) return ENOENT;
    c->scr_ifl = nullptr;
    return 0;
  }
  struct svc_user_rec *u = if_pfe_services_user_lookup(index);
  if (u == nullptr) return ENOENT;
  u->sur_ifl = nullptr;
  return 0;
}

void ifl_ialias_channel_subs_op_done(struct rts_ifs_subs *n, int op, int) {
  struct svc_ialias_subs *s = ialias_of(n);
  // Completion of a delete is the point where channel and alias index become free for others.
  // Everything needed is read from the sub-structure, as the user record is usually gone by then.
  if (op == IFS_MSG_DEL) {
    uint32_t ch = s->sa_channel;
    if (ch != 0) (void)if_pfe_services_channel_op(3, &ch);
    if (s->sa_alias == 0) panic("Assertion %s (file %s, line %d) failed!", "ifl_idx_t_getval(idx)", __FILE__, __LINE__);
    // A unit that took the same alias index again (a backup re-announcing
    // its channel) keeps it.
    auto *user = iftable[0] != nullptr ? static_cast<ifl_t *>(itable32_lookup(iftable[0], &s->sa_alias)) : nullptr;
    if (iftable[0] != nullptr && (user == nullptr || user->ifl_alias_index != s->sa_alias))
      itable32_remove(iftable[0], &s->sa_alias);
    return;
  }
  // The record is looked up again rather than remembered, since it may have been removed or
  // replaced meanwhile. The comparison keeps a late completion from clearing a newer announcement.
  if (struct svc_user_rec *r = if_pfe_services_user_lookup(s->sa_index); r != nullptr && r->sur_subs == s)
    r->sur_subs = nullptr;
}

void ifl_oalias_channel_subs_op_done(struct rts_ifs_subs *n, int op, int) {
  struct svc_oalias_subs *s = oalias_of(n);
  // A completed add needs no work, because nothing keeps a pointer to an output sub-structure.
  if (op != IFS_MSG_DEL) return;
  uint32_t ch = s->so_channel;
  if (if_pfe_services_channel_op(3, &ch) != 0)
    kern_log(LOG_CRIT, "%s: Channel op %d failed\n", "ifl_oalias_channel_subs_op_done", 3);
}

int if_pfe_services_oalias_channel_request(int op, ifl_t *ifl) {
  // Units that take no output channel are accepted with 0 and left alone for add and delete alike,
  // so callers need not sort them out.
  if (ifl == nullptr || (ifl->ifl_status & 0x1) || ifl->ifl_index == 0 || is_control_unit(ifl) ||
      (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortNoOutput))
    return 0;
  if (services_ifl_bitstr == nullptr || ifl->ifl_index >= services_ifl_bitstr_bytes * 8) return EINVAL;
  switch (op) {
    case 1: {
      const uint32_t ch = master_value(IFL_ADDI_OCHANNEL);
      // Moving to another channel keeps the unit's mark and count, since it holds an output
      // channel before and after. Only the old channel is announced as deleted before the new one
      // is added.
      if (gres_backup() && ifl->ifl_svc_channel != 0 && ifl->ifl_svc_channel != ch) {
        if (int e = ifl_oalias_channel_substruct_add(ifl, IFS_MSG_DEL); e != 0) return e;
      } else {
        if (marked(ifl->ifl_index)) {
          kern_log(LOG_CRIT, "%s:%s.%d ifl index already marked as used: %d\n",
                   "if_pfe_services_oalias_channel_request", dev_name(ifl), ifl->ifl_subunit, ifl->ifl_index);
          return EEXIST;
        }
        set_bit(services_ifl_bitstr, ifl->ifl_index);
        services_ifl_count++;
      }
      return ifl_oalias_channel_substruct_add(ifl, IFS_MSG_ADD);
    }
    case 3:
      if (!marked(ifl->ifl_index)) {
        kern_log(LOG_CRIT, "%s:%s.%d ifl index is NOT marked as used: %d\n", "if_pfe_services_oalias_channel_request",
                 dev_name(ifl), ifl->ifl_subunit, ifl->ifl_index);
        return ENOENT;
      }
      clear_bit(services_ifl_bitstr, ifl->ifl_index);
      services_ifl_count--;
      // The mark is cleared first and the channel checked after, so a marked unit without a
      // channel is also cleaned up, with nothing to announce.
      if (ifl->ifl_svc_channel != 0) return ifl_oalias_channel_substruct_add(ifl, IFS_MSG_DEL);
      return 0;
    default:
      return 0;
  }
}

void if_pfe_services_update_channels(ifl_t *ifl, int del, struct iflconfig_req *req) {
  if (ifl == nullptr) return;
  if (dbg()) kern_log(LOG_DEBUG, "\n%s: del %d, ifl_index %d", "if_pfe_services_update_channels", del, ifl->ifl_index);
  const bool sp = if_pfe_services_ifl_is_interesting(ifl->ifl_subtype);
  if (del) {
    // The output side goes first, and if it fails the alias and user record are left in place.
    if (ifl->ifl_svc_channel != 0) {
      if (int e = if_pfe_services_oalias_channel_request(3, ifl); e != 0) {
        kern_log(LOG_CRIT, "ochannel deletion failed for ifl:%d, err:%d", ifl->ifl_index, e);
        return;
      }
    }
    if (!sp && ifl->ifl_alias_index != 0) release_user_alias(ifl, "ichannel/ialias deletion failed");
    return;
  }
  const struct if_idx_obj *addi = unit_addi();
  // Without a services word only a backup goes on, and only if the request sets both slots; there
  // a slot set to 0 means the master holds none, so the unit's own is released.
  const bool services = req != nullptr && req->ilr_services != 0;
  if (!services &&
      !(gres_backup() && replicated() && addi_set(addi, IFL_ADDI_OCHANNEL) && addi_set(addi, IFL_ADDI_ALIAS)))
    return;
  uint32_t och = addi_value(addi, IFL_ADDI_OCHANNEL), ialias = addi_value(addi, IFL_ADDI_ALIAS);
  if (services) {
    // A nonzero slot only says that a channel is wanted, and one already held is kept. With slot
    // value 1, a unit holding 8190 gets 8190 and nothing changes; a unit holding none sees 1
    // differ from 0 and asks for a channel.
    if (och != 0 && ifl->ifl_svc_channel != 0) och = ifl->ifl_svc_channel;
    if (ialias != 0 && ifl->ifl_alias_index != 0) ialias = ifl->ifl_alias_index;
  }
  if (dbg()) kern_log(LOG_DEBUG, "\n%s: out channel:%d ,ialias:%d", "if_pfe_services_update_channels", och, ialias);
  // och only decides between add and delete. The number itself is chosen in the request, from the
  // master's value or from the free bits.
  if (och != ifl->ifl_svc_channel) {
    const int op = och != 0 ? 1 : 3;
    if (int e = if_pfe_services_oalias_channel_request(op, ifl); e != 0) {
      kern_log(
          LOG_CRIT,
          op == 1 ? "ochannel allocation failed for ifl:%d, err:%d" : "ochannel deletion failed for ifl:%d, err:%d",
          ifl->ifl_index, e);
      return;
    }
  }
  if (sp || ialias == ifl->ifl_alias_index) return;
  if (ialias == 0) {
    release_user_alias(ifl, "ichannel/ialias deletion failed");
    return;
  }
  // The alias index must exist before the record is made, because the record stores it and the
  // announcement carries it. If the record fails, the alias is given back below.
  int e = ifl_alias_alloc(ifl, services_max_ifls);
  if (e == 0)
    e = if_pfe_services_ifl_record_config(1, ifl->ifl_index, ifl->ifl_subunit, ifl->ifl_alias_index, ifl,
                                          ifl->ifl_subtype);
  if (e != 0) {
    ifl_alias_free(ifl);
    kern_log(LOG_CRIT, "ichannel/ialias allocation failed for ifl:%d, err:%d", ifl->ifl_index, e);
  }
}

int if_pfe_services_ifl_channel_get(uint32_t index, uint32_t *channel, uint32_t *alias) {
  struct svc_user_rec *r = if_pfe_services_user_lookup(index);
  // Returns 0 and leaves both outputs untouched when the unit has no record, so callers must look
  // at the result before using them.
  if (r == nullptr) return 0;
  if (channel != nullptr) *channel = r->sur_channel;
  if (alias != nullptr) *alias = r->sur_alias;
  return 1;
}

int if_pfe_services_input_services_count(void) { return input_services_count; }

// ---- per-peer senders ----

int if_pfe_services_channel_ifl_update(struct pfe_peer *peer, uint32_t index, uint32_t alias, uint32_t channel,
                                       int op) {
  const int subtype = op == 1 ? SVC_CHAN_MSG_ADD : SVC_CHAN_MSG_DEL;
  // A peer that does not want this message counts as success, so a walk over clients is not
  // stopped by it.
  if (!peer_need_send(peer, IFM_MSG_TYPE, subtype, 255, 0, 0)) return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, IFM_MSG_TYPE, subtype, SVC_CHAN_MSG_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, SVC_CHAN_MSG_LEN);
  // The fields are in network byte order: channel at offset 0, unit index at 4, alias at 8, and
  // the 16-bit control subunit at 12. Whatever follows stays zero from the memset.
  put32(b, channel);
  put32(b + 4, index);
  put32(b + 8, alias);
  put16(b + 12, SVC_CONTROL_SUBUNIT);
  return peer_send(peer, b);
}

int if_pfe_services_oalias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *n, int) {
  struct svc_oalias_subs *s = oalias_of(n);
  auto *p = static_cast<struct pfe_peer *>(peer);
  if (dbg())
    kern_log(LOG_DEBUG, "%s: Sending update message to pfe peer %p, ifl %d, oalias index %d channel %d, op %d\n",
             "if_pfe_services_oalias_channel_pfe_update_substruct", peer, s->so_index,
             s->so_index | services_output_alias_bit, s->so_channel, s->so_op);
  if (s->so_channel == 0) {
    kern_log(LOG_ERR, "\r\n %s %d \r\n", "if_pfe_services_oalias_channel_pfe_update_substruct", __LINE__);
    return 0;
  }
  // The output alias is the unit index with services_output_alias_bit set, so it needs no entry in
  // the index table. The operation sent is the one stored when the sub-structure was queued, not
  // the argument.
  return if_pfe_services_channel_ifl_update(p, s->so_index, s->so_index | services_output_alias_bit, s->so_channel,
                                            static_cast<int>(s->so_op));
}

int if_pfe_services_ialias_channel_pfe_update_substruct(void *peer, struct rts_ifs_subs *n, int op) {
  struct svc_ialias_subs *s = ialias_of(n);
  auto *p = static_cast<struct pfe_peer *>(peer);
  if (dbg())
    kern_log(LOG_DEBUG, "%s: alias index %d, ifl_index %d op %d\n",
             "if_pfe_services_ialias_channel_pfe_update_substruct", s->sa_alias, s->sa_index, op);
  // The peer hears of the alias before the channel that refers to it. If the first message fails,
  // the second is not sent and the error goes back to the caller.
  int e = if_msg_ifl_alias_update(s->sa_index, s->sa_alias, s->sa_fpc, s->sa_pic, op == 1 ? 129 : 130, p);
  if (e != 0) return e;
  if (s->sa_channel == 0) {
    kern_log(LOG_ERR, "\r\n %s %d\r\n", "if_pfe_services_ialias_channel_pfe_update_substruct", __LINE__);
    return 0;
  }
  return if_pfe_services_channel_ifl_update(p, s->sa_index, s->sa_alias, s->sa_channel, op);
}

int if_pfe_services_oalias_channel_pfe_update_pfe(struct ifl *ifl, struct pfe_peer *peer) {
  // Builds the message from the unit's present state instead of a queued sub-structure, always as
  // an add.
  if (ifl == nullptr || ifl->ifl_svc_channel == 0) return 0;
  return if_pfe_services_channel_ifl_update(peer, ifl->ifl_index, ifl->ifl_index | services_output_alias_bit,
                                            ifl->ifl_svc_channel, 1);
}

int if_pfe_services_ialias_channel_pfe_update_pfe(uint32_t index, uint8_t type, struct pfe_peer *peer, int op) {
  struct svc_user_rec *r = if_pfe_services_user_lookup(index);
  if (r == nullptr) return 0;
  if (r->sur_channel == 0) {
    kern_log(LOG_ERR, "\r\n %s %d\r\n", "if_pfe_services_ialias_channel_pfe_update_pfe", __LINE__);
    return 0;
  }
  // An sp unit is known by its own index; others go by the alias in their record.
  const uint32_t alias = if_pfe_services_ifl_is_interesting(type) ? index : r->sur_alias;
  return if_pfe_services_channel_ifl_update(peer, index, alias, r->sur_channel, op);
}

// ---- for modules ----

int if_pfe_services_update_channel(int op, struct svc_control_rec *ctl, struct svc_user_rec *user,
                                   struct pfe_peer *peer) {
  if (user == nullptr || user->sur_channel == 0) return 0;
  // The channel is tied to the alias if there is one, else to the unit itself: alias 0 with index
  // 70 sends 70, alias 20000 sends 20000.
  const uint32_t value = user->sur_alias != 0 ? user->sur_alias : user->sur_index;
  // With a control record the message is about the control unit; without one, about the user's own
  // unit.
  ifl_t *target = ctl != nullptr ? ctl->scr_ifl : user->sur_ifl;
  const uint32_t target_index = ctl != nullptr ? ctl->scr_index : user->sur_index;
  const uint8_t fpc = ctl != nullptr ? ctl->scr_fpc : user->sur_fpc;
  switch (op) {
    case 1:
      // An add needs the unit itself and is skipped if the pointer was invalidated, while a delete
      // gets by with the stored index and slot.
      return target != nullptr ? if_msg_ifl_channel_add(target, user->sur_channel, &value, peer) : 0;
    case 3:
      return if_msg_ifl_channel_delete(target_index, user->sur_channel, value, peer, fpc, 0);
    default:
      return EINVAL;
  }
}

int if_pfe_services_control_ifl_walk(int op, struct svc_user_rec *user, struct pfe_peer *peer) {
  int e = 0;
  for (struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr); n != nullptr;
       n = patricia_find_next(&services_control_ifl_root, n)) {
    auto *c = rec_of<struct svc_control_rec>(n);
    // Control units whose pointer was invalidated are passed over for deletes as well as adds.
    if (c->scr_ifl != nullptr) e = if_pfe_services_update_channel(op, c, user, peer);
  }
  return e;
}

int if_pfe_services_ifl_msg(int op, uint32_t, uint8_t type, uint32_t index, uint32_t alias, uint32_t subunit,
                            struct pfe_peer *peer) {
  const bool sp = if_pfe_services_ifl_is_interesting(type);
  switch (op) {
    case 2:
      return 0;
    case 1:
      // A unit without an alias has nothing the control units could be told.
      if (!sp && alias == 0) return 0;
      break;
    case 3:
      if (sp && subunit == SVC_CONTROL_SUBUNIT) return 0;
      break;
    default:
      return EINVAL;
  }
  struct svc_user_rec *r = if_pfe_services_user_lookup(index);
  if (r == nullptr) return 0;
  // An sp unit's channel is set on the unit itself; for the others each control unit is told in
  // turn.
  if (sp) return if_pfe_services_update_channel(op, nullptr, r, peer);
  if (op == 3 && r->sur_alias == 0) return 0;
  return if_pfe_services_control_ifl_walk(op, r, peer);
}

struct rts_ifstate *if_pfe_services_ifstate_depend(struct rts_ifcl *client) {
  if (services_control_ifl_root.pr_keybytes == 0) return nullptr;
  for (struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr); n != nullptr;
       n = patricia_find_next(&services_control_ifl_root, n)) {
    const ifl_t *ifl = rec_of<struct svc_control_rec>(n)->scr_ifl;
    struct rts_ifstate *ifs = ifl != nullptr ? ifl->ifl_ifstate : nullptr;
    // A control unit being examined already (it has a services word too)
    // is not its own dependency.
    if (ifs == nullptr || (ifs->rts_ifs_add & RTS_IFS_DEPEND_BIT)) continue;
    // The walk stops at the first control unit the client has still to see. NULL means none is
    // left apart from those skipped above.
    if (struct rts_ifstate *first = rts_ifstate_chk_if_interesting(client, ifs, 1)) return first;
  }
  return nullptr;
}

// Takes alias and channel as values and needs no user record, so it also serves deletes sent after
// the record was removed.
int if_pfe_services_channel_update(struct pfe_peer *peer, uint32_t alias, uint32_t channel, int op) {
  int e = 0;
  for (struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr); n != nullptr;
       n = patricia_find_next(&services_control_ifl_root, n)) {
    auto *c = rec_of<struct svc_control_rec>(n);
    if (c->scr_ifl == nullptr) continue;
    if (op == 1)
      e = if_msg_ifl_channel_add(c->scr_ifl, channel, &alias, peer);
    else if (op == 3)
      e = if_msg_ifl_channel_delete(c->scr_index, channel, alias, peer, c->scr_fpc, 0);
    else
      kern_log(LOG_ERR, "%s: Unknown option %d\n", "if_pfe_services_channel_update", op);
  }
  return e;
}

int if_pfe_services_ialias_channel_update(struct pfe_peer *peer, struct rts_ifs_subs *n, int op) {
  struct svc_ialias_subs *s = ialias_of(n);
  if (dbg())
    kern_log(LOG_DEBUG, "%s: Channel update for %d, alias index %d channel %d, op %d\n",
             "if_pfe_services_ialias_channel_update", s->sa_index, s->sa_alias, s->sa_channel, op);
  return if_pfe_services_channel_update(peer, s->sa_alias, s->sa_channel, op);
}

int if_pfe_services_oalias_channel_resync(ifl_t *ifl, struct pfe_peer *peer, struct svc_control_rec *ctl) {
  if (ifl == nullptr || (ifl->ifl_status & 0x1) || ifl->ifl_index == 0 || is_control_unit(ifl) ||
      (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_porttype == kPortNoOutput) || ifl->ifl_svc_channel == 0)
    return 0;
  const uint32_t oalias = ifl->ifl_index | services_output_alias_bit;
  if (dbg())
    kern_log(LOG_DEBUG, "%s: Sending update message to pfe peer %p, ifl %d, oalias index %d channel %d\n",
             "if_pfe_services_oalias_channel_resync", static_cast<void *>(peer), ifl->ifl_index, oalias,
             ifl->ifl_svc_channel);
  // With a control record, only that control unit is told of the channel; without one, all of them
  // are.
  if (ctl != nullptr)
    return ctl->scr_ifl != nullptr ? if_msg_ifl_channel_add(ctl->scr_ifl, ifl->ifl_svc_channel, &oalias, peer) : 0;
  int e = 0;
  for (struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr); n != nullptr;
       n = patricia_find_next(&services_control_ifl_root, n)) {
    auto *c = rec_of<struct svc_control_rec>(n);
    if (c->scr_ifl != nullptr) e = if_msg_ifl_channel_add(c->scr_ifl, ifl->ifl_svc_channel, &oalias, peer);
  }
  return e;
}

// ---- dump ----

void if_pfe_services_dump(int v) {
  printf("Control tree:\n");
  struct patnode *n = patricia_find_next(&services_control_ifl_root, nullptr);
  if (n == nullptr) printf("Control tree is empty\n");
  for (; n != nullptr; n = patricia_find_next(&services_control_ifl_root, n)) {
    auto *c = rec_of<struct svc_control_rec>(n);
    printf("Control IFL %u has ifd %p, nic %d\n", c->scr_index, static_cast<void *>(c->scr_ifl), c->scr_fpc);
  }
  printf("\n");
  printf("User tree:\n");
  n = patricia_find_next(&services_user_ifl_root, nullptr);
  if (n == nullptr) printf("User tree is empty\n");
  for (; n != nullptr; n = patricia_find_next(&services_user_ifl_root, n)) {
    auto *u = rec_of<struct svc_user_rec>(n);
    // The number after "bindex" is the unit's input channel; "ochannel" is read from the unit and
    // shows 0 if its pointer was invalidated.
    printf("User IFL %u has ifl %p, alias %u, bindex = %d, ochannel = %u\n", u->sur_index,
           static_cast<void *>(u->sur_ifl), u->sur_alias, u->sur_channel,
           u->sur_ifl != nullptr ? u->sur_ifl->ifl_svc_channel : 0);
  }
  int count = 0;
  for (uint32_t i = 0; i < kDumpUnits; i++) {
    if (!marked(i)) continue;
    ifl_t *ifl = ifl_lookup_index(i);
    // A mark without a unit is logged and left out of the count. With three marks and one unit
    // missing, the last line shows services_ifl_count=3 and ochannel_count=2.
    if (ifl == nullptr) {
      kern_log(LOG_CRIT, "%s: family inet or inet6 for ifl index %d is not present in the system\n",
               "if_pfe_services_dump_channels", i);
      continue;
    }
    count++;
    if (v == 1) printf("IFL %s.%d has ochannel = %u\n", dev_name(ifl), ifl->ifl_subunit, ifl->ifl_svc_channel);
  }
  printf("services_ifl_count=%d, ochannel_count=%d", services_ifl_count, count);
}

}  // extern "C"

namespace {

int if_pfe_services_dump_channels(SYSCTL_HANDLER_ARGS) {
  int v = 0;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  // A plain read ends here with the value 0 and prints nothing; only a write goes on to the dump.
  if (error != 0 || req->newptr == nullptr) return error;
  // Writing 2 switches the debug lines on or off and still dumps, but without the line for each
  // unit that 1 adds.
  if (v == 2) {
    services_debug = !services_debug;
    printf("%s, flipped the service debug to %d", "if_pfe_services_dump_channels", services_debug);
  }
  if_pfe_services_dump(v);
  return 0;
}

}  // namespace

SYSCTL_DECL(_net);
// Appears as net.dump_channels. It has to be writable, because the written value is what selects
// the action.
SYSCTL_PROC(_net, OID_AUTO, dump_channels, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, if_pfe_services_dump_channels, "I",
            "Dump service channel Table");
