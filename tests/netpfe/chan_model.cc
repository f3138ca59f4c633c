// The channelised test PIC and the recorders of the channel routines the
// device configuration calls (chan_model.h).

#include "chan_model.h"

#include "kernel_names.h"
#include "net/if_pic.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_controller_op.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netpfe/pic_attrib.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace chanm {

// State shared by every routine below: the operations and the context calls work on the same
// pic.root, so a count set through one is what the other reads.
model pic;
script calls;

void reset() {
  // Assigning an empty model also switches it off, so on has to be set after it. The cleared
  // script has on false too, which lets the scripted wraps pass calls through.
  pic = {};
  pic.on = true;
  calls = {};
}

namespace {

// Bit i sits in byte i / 8, lowest bit first: i = 10 is bit 2 of byte 1.
bool test(const uint8_t *b, int i) { return (b[i >> 3] >> (i & 7)) & 1; }
void set(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] | 1u << (i & 7)); }
void clr(uint8_t *b, int i) { b[i >> 3] = static_cast<uint8_t>(b[i >> 3] & ~(1u << (i & 7))); }

// Take, clear and uncount on one of the root's bit strings, as the
// first-generation PICs do.
int take(uint8_t *s, int *used, int limit, int *value) {
  // Keeps the search inside the root's string, which holds 1024 bits.
  if (limit > kChanBytes * 8) limit = kChanBytes * 8;
  // On a replica the caller names the bit in *value, and it must be in range and still clear.
  // Otherwise the lowest clear bit is picked and handed back through *value.
  if (qrv_cap_p->replica) {
    if (*value < 0 || *value >= limit || test(s, *value)) return ENOMEM;
  } else {
    int i = 0;
    while (i < limit && test(s, i)) i++;
    // The count can be lower than the number of set bits, because uncounting and clearing are
    // separate operations. With a limit of 4 and all four bits set, a count of 3 gives ENOMEM and
    // a count of 4 gives ENOSPC.
    if (i == limit) return *used < limit ? ENOMEM : ENOSPC;
    *value = i;
  }
  set(s, *value);
  (*used)++;
  return 0;
}
// Clears the bit but leaves the count alone; the matching INVALID operation lowers it. A bit that
// is already clear gives ENOENT.
int give(uint8_t *s, int limit, int value) {
  if (value < 0 || value >= limit || !test(s, value)) return ENOENT;
  clr(s, value);
  return 0;
}
// Stops at zero, so a surplus call cannot drive the count negative.
void uncount(int *used) {
  if (*used > 0) (*used)--;
}

// Without a PIC the limit is 0, so take finds no room and give answers ENOENT.
int channels(ifd_t *ifd) {
  const struct pic *p = pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic);
  return p != nullptr ? if_pfe_max_channels(p) : 0;
}

int ifd_op(ifd_t *ifd, int op, void *arg, int *value) {
  root_rec &r = pic.root;
  switch (op) {
    case PIC_IFD_OP_ALLOC_IFC: {
      // Rounded up to whole bytes: 28 channels take 4 bytes. M_NOWAIT may yield null, hence the
      // ENOMEM below.
      const int bits = if_pfe_max_chan(ifd);
      ifd->ifc->ifc_bitstr = static_cast<uint8_t *>(kern_malloc((bits + 7) / 8, M_DEVBUF, M_NOWAIT | M_ZERO));
      return ifd->ifc->ifc_bitstr != nullptr ? 0 : ENOMEM;
    }
    case PIC_IFD_OP_FREE_IFC:
      if (ifd->ifc->ifc_bitstr != nullptr) kern_free(ifd->ifc->ifc_bitstr, M_DEVBUF);
      // Clearing the pointer makes a repeated release harmless.
      ifd->ifc->ifc_bitstr = nullptr;
      return 0;
    case PIC_IFD_OP_ALLOC_CHANNEL: return take(r.chanstr, &r.chans_in_use, channels(ifd), value);
    case PIC_IFD_OP_FREE_CHANNEL: return give(r.chanstr, channels(ifd), *value);
    case PIC_IFD_OP_INVALID_CHANNEL: uncount(&r.chans_in_use); return 0;
    // The limit comes from the root controller, whichever device in the tree asks.
    case PIC_IFD_OP_ALLOC_IFD: return take(r.ifdstr, &r.ifds_in_use, if_pfe_maxifd(if_pfe_get_root_ctlr(ifd)), value);
    case PIC_IFD_OP_FREE_IFD: return give(r.ifdstr, if_pfe_maxifd(if_pfe_get_root_ctlr(ifd)), *value);
    case PIC_IFD_OP_INVALID_IFD: uncount(&r.ifds_in_use); return 0;
    case PIC_IFD_OP_ADD_SCHED: return if_pfe_scheduler_op(ifd, op, 0, value);
    // A null arg counts as 0; the add above ignores arg altogether.
    case PIC_IFD_OP_DEL_SCHED: return if_pfe_scheduler_op(ifd, op, arg != nullptr ? *static_cast<uint8_t *>(arg) : 0, value);
    default: return EINVAL;
  }
}

int ifl_op(ifd_t *, int, void *, int *) {
  pic.ifl_op_calls++;
  return 0;
}

constexpr struct pic_vector kVector = {nullptr, nullptr, nullptr, ifd_op, nullptr};
// Differs from kVector only in the last slot, so a case can count the calls that arrive there.
constexpr struct pic_vector kVectorIflOp = {nullptr, nullptr, nullptr, ifd_op, ifl_op};

}  // namespace
}  // namespace chanm

extern "C" {

const struct pic_vector *__real_pic_pfe_get_vectors(uint16_t id);
const struct pic_vector *__wrap_pic_pfe_get_vectors(uint16_t id) {
  if (chanm::pic.on && id == chanm::kPicType) return chanm::pic.has_ifl_op ? &chanm::kVectorIflOp : &chanm::kVector;
  return __real_pic_pfe_get_vectors(id);
}

int __real_pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out);
int __wrap_pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out) {
  const struct pic *p = pic_find(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic);
  // Devices on other PICs, or on none, go to the real routine even while the model is on.
  if (!chanm::pic.on || p == nullptr || p->pic_id != chanm::kPicType) return __real_pic_pfe_pic_context_op(ifd, op, arg, out);
  if (!chanm::pic.with_context) return ENOENT;
  chanm::root_rec &r = chanm::pic.root;
  switch (op) {
    // Hands out the live array, not a copy, so bits the caller changes are seen by take and give.
    case PIC_CTX_CHANSTR: *static_cast<uint8_t **>(out) = r.chanstr; return 0;
    case PIC_CTX_IFDSTR: *static_cast<uint8_t **>(out) = r.ifdstr; return 0;
    case PIC_CTX_SET_CHANS_IN_USE: r.chans_in_use = *static_cast<int *>(arg); return 0;
    case PIC_CTX_SET_IFDS_IN_USE: r.ifds_in_use = *static_cast<int *>(arg); return 0;
    case PIC_CTX_CHANS_IN_USE: *static_cast<int *>(out) = r.chans_in_use; return 0;
    case PIC_CTX_IFDS_IN_USE: *static_cast<int *>(out) = r.ifds_in_use; return 0;
    // Other operations succeed and leave out untouched.
    default: return 0;
  }
}

// ---- recorders ----

void __real_if_pfe_ctlr_mup(ifd_t *ifd, struct pfe_peer *peer);
void __wrap_if_pfe_ctlr_mup(ifd_t *ifd, struct pfe_peer *peer) {
  // Recorded before the real routine runs, so the entry precedes whatever that routine records
  // itself.
  if_pfe_hook_record("if_pfe_ctlr_mup", ifd, nullptr, 0, nullptr, 0, 0);
  __real_if_pfe_ctlr_mup(ifd, peer);
}
void __real_if_pfe_ctlr_mdown(ifd_t *ifd, struct pfe_peer *peer);
void __wrap_if_pfe_ctlr_mdown(ifd_t *ifd, struct pfe_peer *peer) {
  if_pfe_hook_record("if_pfe_ctlr_mdown", ifd, nullptr, 0, nullptr, 0, 0);
  __real_if_pfe_ctlr_mdown(ifd, peer);
}
int __real_if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up);
int __wrap_if_pfe_ctlr_ifd_iffdown(ifd_t *ctlr, int up) {
  if_pfe_hook_record("if_pfe_ctlr_ifd_iffdown", ctlr, nullptr, static_cast<uint32_t>(up), nullptr, 0, 0);
  return __real_if_pfe_ctlr_ifd_iffdown(ctlr, up);
}
int __real_if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value);
int __wrap_if_pfe_change_scheduler(ifd_t *ifd, uint16_t flags, int value) {
  // Packs both arguments into one word: flags 2 with value 5 gives 0x205, and value -1 keeps only
  // its low byte, 0xff.
  if_pfe_hook_record("if_pfe_change_scheduler", ifd, nullptr, static_cast<uint32_t>(flags) << 8 | (value & 0xff),
                     nullptr, 0, 0);
  return chanm::calls.on ? chanm::calls.sched_result : __real_if_pfe_change_scheduler(ifd, flags, value);
}
int __real_if_pfe_free_ifc(ifd_t *ifd);
int __wrap_if_pfe_free_ifc(ifd_t *ifd) {
  if_pfe_hook_record("if_pfe_free_ifc", ifd, nullptr, 0, nullptr, 0, 0);
  return __real_if_pfe_free_ifc(ifd);
}
int __real_if_pfe_ctlr_ifd_chan_add(ifd_t *ifd, uint16_t *bindex, uint16_t *index_in_ctlr);
int __wrap_if_pfe_ctlr_ifd_chan_add(ifd_t *ifd, uint16_t *bindex, uint16_t *index_in_ctlr) {
  if (!chanm::calls.on) return __real_if_pfe_ctlr_ifd_chan_add(ifd, bindex, index_in_ctlr);
  // A scripted failure leaves both outputs unwritten. On success next_chan 4 yields 4 and 5, and
  // it does not advance, so the case must change it to get another channel.
  if (chanm::calls.chan_result != 0) return chanm::calls.chan_result;
  *bindex = chanm::calls.next_chan;
  *index_in_ctlr = static_cast<uint16_t>(chanm::calls.next_chan + 1);
  return 0;
}

}  // extern "C"
