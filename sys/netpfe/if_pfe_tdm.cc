// The TDM (circuit-emulation) driver. A TDM device keeps the option block
// its configuration carries and hands it to each engine as single
// attribute messages; its units live in the port context that the PIC's
// own code installs, and their circuit-emulation counters are asked of
// the engines whenever a daemon reads them.

#include "netpfe/if_pfe_tdm.h"

#include "idl/rts_idl.h"
#include "net/if_pic.h"
#include "net/if_pointchange.h"
#include "net/if_stats.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <cstddef>

namespace {

constexpr int kIfMajor = 3;
// The device's driver-private data word among its kind words.
constexpr int kCeDataWord = 1;
constexpr uint32_t kTraceOptions = 0x4;
// A unit replicated to a backup routing engine names its cookie as the
// unit's channel index objects.
constexpr uint32_t kIflReplicated = 0x10;
constexpr uint16_t kNoRewritePort = 78;
constexpr uint32_t kLinfoCopy = 32;  // the first bytes of ce_data the link information carries
// The configuration block as the message carries it in memory: the info
// record's type word, then the option block.
constexpr uint32_t kCfgBlkLen = offsetof(struct rts_msg_info, u) + IF_PFE_TDM_OPTION_LEN;

// The option block must fill the front of ce_data exactly up to word, since it is copied in and
// out as one piece of that length.
static_assert(offsetof(struct ce_data, word) == IF_PFE_TDM_OPTION_LEN);
// The bytes copied into the link information end right after timeslots. Moving that field stops
// the build instead of silently changing what readers receive.
static_assert(offsetof(struct ce_data, timeslots) + 4 == kLinfoCopy);

// Panics when a caller breaks a precondition, so it must not be used for conditions that ordinary
// input can cause.
void require(bool ok, const char *what) {
  if (!ok) panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
}

// Any missing link in the chain reads as no tracing, so traced() may be asked about a null device.
uint32_t trace_flags(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->opts.trace_flags : 0;
}
bool traced(const ifd_t *ifd) { return (trace_flags(ifd) & IF_PFE_TRACE_DEBUG) != 0; }

// These helpers work byte by byte, so they need no alignment and give big-endian order on any
// host: put32 of 0x01020304 writes 01 02 03 04.
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The upper half is widened to unsigned before the shift, so a first byte of 0x80 or more can't
// overflow a signed int.
uint32_t be32(const uint8_t *p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }

// A unit without state or without a record reports cookie 0, so 0 can also mean that there is
// none.
uint8_t cookie_of(const struct if_pfe_tdm_ifl *t) { return t != nullptr && t->ce_rec != nullptr ? t->ce_rec[0] : 0; }

// The port context of a device's PIC for its port type, or NULL.
struct if_pfe_tdm_port_context *port_context(const ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pic == nullptr) return nullptr;
  return static_cast<struct if_pfe_tdm_port_context *>(if_pfe_get_pic_context(ifd->ifd_pic, ifd->ifd_porttype));
}

// An E1 device has 32 timeslots only when its link type is the full one, otherwise 31. Port types
// other than T1 and E1 get 0.
uint32_t timeslots_of(const ifd_t *ifd) {
  switch (ifd->ifd_porttype) {
    case IF_PFE_TDM_PORT_T1: return 24;
    case IF_PFE_TDM_PORT_E1: return ifd->ifd_media.ifd_link == IF_PFE_TDM_LINK_E1_FULL ? 32 : 31;
    default: return 0;
  }
}

// A device of the TDM media kind and link types.
bool is_tdm(const ifd_t *ifd) {
  return ifd != nullptr && ifd->ifd_media.ifm_class == IF_PFE_TDM_MEDIA_KIND &&
         (ifd->ifd_media.ifd_link == 73 || ifd->ifd_media.ifd_link == 74);
}

// One attribute message: {u32 ifd index, u32 attribute id, value}, the
// value a byte or a 32-bit word.
int send_attr(ifd_t *ifd, int subtype, uint32_t attr, uint32_t value, bool word, struct pfe_peer *peer,
              const char *fn) {
  if (traced(ifd))
    kern_log(LOG_DEBUG, "%s: %s #%d %u = %d\n", fn, ifd->ifd_name, ifd->ifd_index, attr, static_cast<int>(value));
  // A nonzero answer here, or a peer that needs no such message, counts as success, so
  // if_pfe_tdm_ifdupdate carries on with its next attribute.
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  if (!peer_need_send(peer, kIfMajor, subtype, static_cast<int>(get_peer_index_by_pic_type(ifd)), 0,
                      get_peer_class_mask(ifd, peer)))
    return 0;
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, kIfMajor, subtype, IF_PFE_TDM_ATTR_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_TDM_ATTR_LEN);
  put32(b, ifd->ifd_index);
  put32(b + 4, attr);
  // A word fills bytes 8 to 11, a byte value only byte 8, with zeroes after it. The value 5
  // therefore lands in byte 11 as a word but in byte 8 as a byte.
  if (word)
    put32(b + 8, value);
  else
    b[8] = static_cast<uint8_t>(value);
  return peer_send(peer, b);
}

// A statistics TLV {u16 type, u16 56, the 13 counters}.
uint8_t *put_counters(uint8_t *at, uint16_t type, const uint32_t (&c)[IF_PFE_TDM_COUNTERS]) {
  // The head is in host order and its length counts the head itself: 4 bytes plus 13 counters of 4
  // make 56. The returned pointer is where the next TLV starts.
  const uint16_t head[2] = {type, IF_PFE_TDM_STAT_TLV_LEN};
  memcpy(at, head, sizeof head);
  memcpy(at + sizeof head, c, sizeof c);
  return at + IF_PFE_TDM_STAT_TLV_LEN;
}
static_assert(4 + 4 * IF_PFE_TDM_COUNTERS == IF_PFE_TDM_STAT_TLV_LEN);

}  // namespace

extern "C" {

const struct if_pfe_driver if_pfe_tdm_driver = {nullptr, nullptr, if_pfe_tdm_get_stats_reply};

// The kind word holds the pointer as an integer, and 0 reads back as null, meaning that nothing is
// allocated.
struct ce_data *if_pfe_tdm_ce_data(const ifd_t *ifd) {
  return ifd != nullptr ? reinterpret_cast<struct ce_data *>(ifd->ifd_kind_words[kCeDataWord]) : nullptr;
}

struct if_pfe_tdm_ifl *if_pfe_tdm_ifl_of(const ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_pfe == nullptr) return nullptr;
  return static_cast<struct if_pfe_tdm_ifl *>(ifl->ifl_pfe->further);
}

// May be called again for the same device: an existing block is kept along with its options, while
// the timeslots and the unit hooks are set afresh.
int if_pfe_tdm_alloc(ifd_t *ifd) {
  struct ce_data *d = if_pfe_tdm_ce_data(ifd);
  if (d == nullptr) {
    d = static_cast<struct ce_data *>(malloc(sizeof(struct ce_data), M_DEVBUF, M_WAITOK | M_ZERO));
    if (d == nullptr) return ENOMEM;
    ifd->ifd_kind_words[kCeDataWord] = reinterpret_cast<uintptr_t>(d);
  }
  d->timeslots = timeslots_of(ifd);
  d->add_ifl = if_pfe_tdm_add_ifl;
  d->delete_ifl = if_pfe_tdm_delete_ifl;
  // The units' counter replies reach the driver through the device's table.
  if (struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(ifd); c != nullptr && c->driver == nullptr)
    c->driver = &if_pfe_tdm_driver;
  // Registering again keeps the one entry.
  return if_pfe_msg_register(if_pfe_ce_msg_block);
}

void if_pfe_tdm_dealloc(ifd_t *ifd) {
  struct ce_data *d = if_pfe_tdm_ce_data(ifd);
  if (d == nullptr) return;
  free(d, M_DEVBUF);
  // Clearing the word makes a second dealloc harmless and lets a later alloc start with a new
  // block.
  ifd->ifd_kind_words[kCeDataWord] = 0;
}

int if_pfe_tdm_initialize_cookiedb(ifd_t *ifd) {
  struct if_pfe_tdm_port_context *ctx = port_context(ifd);
  if (ctx == nullptr || ctx->ops == nullptr || ctx->ops->cookiedb == nullptr) return EBADF;
  // Any error from the port context's hook is folded into -1; EBADF is kept for a missing context
  // or hook.
  return ctx->ops->cookiedb(ctx) == 0 ? 0 : -1;
}

// Builds the unit's state, lets the port context add the unit, then gets the statistics buffer. A
// failure undoes what this call did, and state left by an earlier add is kept.
int if_pfe_tdm_add_ifl(ifl_t *ifl) {
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  struct if_pfe_tdm_port_context *ctx = port_context(ifd);
  if (ctx == nullptr || ctx->ops == nullptr || ctx->ops->add_ifl == nullptr) {
    if (traced(ifd))
      kern_log(LOG_DEBUG, "%s: %s #%d Ran out of Memory when trying to allocate pic context\n", "if_pfe_tdm_add_ifl",
               ifd != nullptr ? ifd->ifd_name : "", ifd != nullptr ? ifd->ifd_index : 0);
    return ENOMEM;
  }
  struct if_pfe_ifl_context *c = if_pfe_ifl_context_get(ifl);
  if (c == nullptr) return ENOMEM;
  auto *t = static_cast<struct if_pfe_tdm_ifl *>(c->further);
  // Remembers whether this call created the state, since only then may a failure free it.
  const bool made = t == nullptr;
  if (made) {
    t = static_cast<struct if_pfe_tdm_ifl *>(malloc(sizeof(struct if_pfe_tdm_ifl), M_DEVBUF, M_NOWAIT | M_ZERO));
    if (t == nullptr) return ENOMEM;
    // Linked before the port context's hook runs, so the state can be reached from the unit during
    // that call.
    c->further = t;
  }
  if (int e = ctx->ops->add_ifl(ctx, ifl); e != 0) {
    if (made) {
      free(t, M_DEVBUF);
      c->further = nullptr;
    }
    return e;
  }
  // A buffer from an earlier add is reused, so adding a unit again neither leaks nor replaces it.
  if (t->ce_tlv_stat == nullptr) {
    t->ce_tlv_stat = static_cast<uint8_t *>(malloc(IF_PFE_TDM_CE_TLV_STAT_SIZE, M_DEVBUF, M_NOWAIT | M_ZERO));
    if (t->ce_tlv_stat == nullptr) {
      // The port context takes the unit back: nothing of the add stays.
      if (ctx->ops->delete_ifl != nullptr) (void)ctx->ops->delete_ifl(ctx, ifl);
      if (made) {
        free(t, M_DEVBUF);
        c->further = nullptr;
      }
      return ENOMEM;
    }
    t->ce_tlv_len = 0;
  }
  return 0;
}

int if_pfe_tdm_delete_ifl(ifl_t *ifl) {
  require(ifl != nullptr, "tifl != NULL");
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd == nullptr || ifd->ifd_pic == nullptr) return EINVAL;
  struct if_pfe_tdm_port_context *ctx = port_context(ifd);
  if (ctx == nullptr || ctx->ops == nullptr || ctx->ops->delete_ifl == nullptr) {
    if (traced(ifd))
      kern_log(LOG_DEBUG, "%s: %s #%d pic context NULL when it should not be\n", "if_pfe_tdm_delete_ifl",
               ifd->ifd_name, ifd->ifd_index);
    return EINVAL;
  }
  // If the port context refuses, the unit's state stays intact and the delete can be tried again.
  if (int e = ctx->ops->delete_ifl(ctx, ifl); e != 0) return e;
  if_pfe_tdm_ifl_free(ifl);
  return 0;
}

// Does nothing once the device's ce_data is gone, so units have to be freed before
// if_pfe_tdm_dealloc runs on their device.
void if_pfe_tdm_ifl_free(ifl_t *ifl) {
  if (ifl == nullptr || if_pfe_tdm_ce_data(ifl->ifl_dev) == nullptr) return;
  if (struct if_pfe_tdm_ifl *t = if_pfe_tdm_ifl_of(ifl)) {
    free(t->ce_tlv_stat, M_DEVBUF);
    free(t, M_DEVBUF);
    // A non-null result from if_pfe_tdm_ifl_of already proves that ifl_pfe is set. Clearing the
    // pointer makes a second call a no-op.
    ifl->ifl_pfe->further = nullptr;
  }
}

// Stores the option block from either a TLV or an info record, with the TLV winning if both are
// given. Nothing is sent from here; if_pfe_tdm_ifdupdate passes the stored options on. Devices
// that aren't TDM are skipped with success.
int if_pfe_tdm_handle_option(ifd_t *ifd, ifl_t *ifl, const uint8_t *tlv16, const struct rts_msg_info *info) {
  if (ifd == nullptr && ifl != nullptr) ifd = ifl->ifl_dev;
  if (!is_tdm(ifd)) return 0;
  struct ce_data *d = if_pfe_tdm_ce_data(ifd);
  uint32_t type = 0;
  const void *value = nullptr;
  uint32_t len = 0;
  if (tlv16 != nullptr) {
    uint16_t head[2];
    // Copied out rather than read in place, as the TLV may sit at any alignment.
    memcpy(head, tlv16, sizeof head);
    type = head[0];
    value = tlv16 + sizeof head;
    // The length in the head includes its own 4 bytes. A smaller value, such as 3, becomes 0
    // instead of wrapping to a huge length, and is then refused below.
    len = head[1] >= sizeof head ? head[1] - sizeof head : 0;
  } else if (info != nullptr) {
    // Only the low 24 bits name the type. The record carries no length of its own here, so its
    // data must hold a whole option block.
    type = info->type & 0xffffff;
    value = &info->u;
    len = IF_PFE_TDM_OPTION_LEN;
  } else {
    return 0;
  }
  if (trace_flags(ifd) & kTraceOptions)
    kern_log(LOG_DEBUG, "%s: %s.%u tlv_type = %d\n", "if_pfe_tdm_handle_option", ifd->ifd_name,
             ifl != nullptr ? ifl->ifl_subunit : 0, static_cast<int>(type));
  if (type != IF_PFE_TDM_OPTION_TLV) return EOPNOTSUPP;
  // A block shorter than the option block is refused whole.
  if (len < IF_PFE_TDM_OPTION_LEN || d == nullptr) return EINVAL;
  // Bytes of a longer block beyond the known options are ignored.
  memcpy(&d->options, value, IF_PFE_TDM_OPTION_LEN);
  return 0;
}

int if_pfe_tdm_get_tlv_len(void) { return IF_PFE_TDM_CFG_BLK_LEN; }

// Appends the stored options to a message the caller has already begun, so *chain must hold a
// buffer. The record has the layout that if_pfe_tdm_handle_option accepts as an info record.
int if_pfe_tdm_get_tlv_blk(ifd_t *ifd, struct mbuf **chain) {
  if (chain == nullptr || *chain == nullptr) {
    kern_log(LOG_ERR, "%s(%d): Expected mbuf pointer in ifi_data, got NULL", "if_pfe_tdm_get_tlv_blk", 376);
    return EINVAL;
  }
  struct ce_data *d = if_pfe_tdm_ce_data(ifd);
  if (d == nullptr) return EINVAL;
  auto *info = static_cast<struct rts_msg_info *>(rtsm_mbuf_alloc(chain, kCfgBlkLen, 0));
  if (info == nullptr) return ENOMEM;
  // Cleared first so that any padding between the type and the options carries no old memory
  // contents.
  memset(info, 0, kCfgBlkLen);
  info->type = IF_PFE_TDM_OPTION_TLV;
  memcpy(&info->u, &d->options, IF_PFE_TDM_OPTION_LEN);
  return rtsm_info_add(mtod(*chain, struct rts_hdr *), info, chain) != 0 ? ENOMEM : 0;
}

// Lets if_pfe_linfo write the common part, then adds the TDM part after it. The result is the
// total length, so a call with a null info serves to size the buffer.
int if_pfe_tdm_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  const int len = if_pfe_linfo(op, ifl, info);
  ifd_t *ifd = ifl->ifl_dev;
  if (info == nullptr) return len + IF_PFE_TDM_LINFO_LEN;
  struct if_pfe_tdm_ifl *t = if_pfe_tdm_ifl_of(ifl);
  if (info->idb_kind == IFINFO_APPEND && peer_re_process() && (ifl->ifl_status & kIflReplicated)) {
    const uint8_t cookie = cookie_of(t);
    if (traced(ifd))
      kern_log(LOG_DEBUG, "%s(%s.%d): replication addi channel idx %d cookie=0x%x\n", "if_pfe_tdm_linfo",
               ifd->ifd_name, static_cast<int>(ifl->ifl_subunit), static_cast<int>(ifl->ifl_channel), cookie);
    // Both index objects carry the same cookie and differ only in their second number.
    const struct if_idx_obj objs[2] = {{4, 2, cookie}, {4, 5, cookie}};
    return if_info_obj_index_idl(info, objs, 2);
  }
  // Kinds 0 and 255 are treated as a request for TLVs, and the kind is rewritten to say so.
  if (info->idb_kind == 0 || info->idb_kind == 255) info->idb_kind = IFINFO_TLVS;
  if (info->idb_kind == IFINFO_TLVS) {
    // Without a data buffer nothing is written, but the length returned is the same as with one.
    if (info->idb_data != nullptr) {
      // The TLV starts right behind the common part: with 40 bytes written there, it begins at
      // byte 40. The buffer must have room for both.
      uint8_t *at = static_cast<uint8_t *>(info->idb_data) + len;
      const uint16_t head[2] = {IF_PFE_TDM_OPTION_TLV, IF_PFE_TDM_LINFO_LEN};
      memcpy(at, head, sizeof head);
      if (const struct ce_data *d = if_pfe_tdm_ce_data(ifd))
        memcpy(at + sizeof head, d, kLinfoCopy);
      else
        memset(at + sizeof head, 0, kLinfoCopy);
      info->idb_len = static_cast<uint16_t>(len + IF_PFE_TDM_LINFO_LEN);
    }
    return len + IF_PFE_TDM_LINFO_LEN;
  }
  if (info->idb_kind == IFINFO_APPEND) return len;
  if (traced(ifd)) kern_log(LOG_DEBUG, "%s: Unknown ifi type %d", "if_pfe_tdm_linfo", info->idb_kind);
  return len;
}

// The boolean and the u8 form send the same byte layout and differ only in subtype.
int if_pfe_tdm_set_boolean(ifd_t *ifd, uint32_t attr, uint8_t value, struct pfe_peer *peer) {
  return send_attr(ifd, IFM_TDM_SET_BOOLEAN, attr, value, false, peer, "if_pfe_tdm_set_boolean");
}
int if_pfe_tdm_set_u8(ifd_t *ifd, uint32_t attr, uint8_t value, struct pfe_peer *peer) {
  return send_attr(ifd, IFM_TDM_SET_U8, attr, value, false, peer, "if_pfe_tdm_set_u8");
}
int if_pfe_tdm_set_u32(ifd_t *ifd, uint32_t attr, uint32_t value, struct pfe_peer *peer) {
  return send_attr(ifd, IFM_TDM_SET_U32, attr, value, true, peer, "if_pfe_tdm_set_u32");
}

// Replays the stored options to one peer as separate messages. The first error ends it, leaving
// earlier attributes already sent; another call starts again from the mode.
int if_pfe_tdm_ifdupdate(ifd_t *ifd, struct pfe_peer *peer) {
  require(peer != nullptr, "peer != NULL");
  require(ifd != nullptr, "ifd != NULL");
  const struct ce_data *d = if_pfe_tdm_ce_data(ifd);
  require(d != nullptr, "dsifd->ce_data != NULL");
  // Until the status says that options were set, the block isn't sent at all.
  if (!(ifd->ifd_status & IF_PFE_TDM_OPTIONS_SET)) return 0;
  if (traced(ifd)) kern_log(LOG_DEBUG, "%s: %s #%d \n", "if_pfe_tdm_ifdupdate", ifd->ifd_name, ifd->ifd_index);
  const struct if_pfe_ce_options &o = d->options;
  if (int e = if_pfe_tdm_set_u32(ifd, IF_PFE_TDM_ATTR_MODE, o.mode, peer); e != 0) return e;
  if (int e = if_pfe_tdm_set_boolean(ifd, IF_PFE_TDM_ATTR_CLOCK, o.clock, peer); e != 0) return e;
  if (int e = if_pfe_tdm_set_u8(ifd, IF_PFE_TDM_ATTR_FRAMING, o.framing, peer); e != 0) return e;
  const struct {
    uint32_t attr, value;
  } words[] = {{IF_PFE_TDM_ATTR_PAYLOAD, o.payload_size},
               {IF_PFE_TDM_ATTR_JITTER, o.jitter_buffer},
               {IF_PFE_TDM_ATTR_IDLE, o.idle_pattern},
               {IF_PFE_TDM_ATTR_FLAGS, o.flags}};
  for (const auto &w : words)
    if (int e = if_pfe_tdm_set_u32(ifd, w.attr, w.value, peer); e != 0) return e;
  return 0;
}

// Asks the engines for one unit's counters and returns without waiting. The answers come in
// through if_pfe_tdm_get_stats_reply, and if_pfe_tdm_iflstat does the waiting.
int if_pfe_tdm_get_stats(ifl_t *ifl, struct pfestat_req *req) {
  ifd_t *ifd = ifl->ifl_dev;
  if (traced(ifd)) kern_log(LOG_DEBUG, "%s: %s #%d\n", "if_pfe_tdm_get_stats", ifd->ifd_name, ifl->ifl_index);
  if (if_pfe_msg_ifd_present(ifd) != 0) return 0;
  const int slot = static_cast<int>(get_peer_index_by_pic_type(ifd));
  const uint8_t cls = get_peer_class_mask(ifd, nullptr);
  uint64_t mask = 0;
  if (int e = peer_get_multi_stats_ifs_mask(kIfMajor, IFM_TDM_CE_STATS, slot, cls, &mask, ifl->ifl_ifstate); e != 0)
    return e;
  auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(kIfMajor, IFM_TDM_CE_STATS, IF_PFE_TDM_STATS_REQ_LEN, slot, cls));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_TDM_STATS_REQ_LEN);
  put32(b, ifl->ifl_index);
  // The request id goes in bytes 6 and 7, with bytes 4 and 5 left zero. The reply is matched to
  // its request by the id it carries.
  put16(b + 6, static_cast<uint16_t>(pfestat_req_id(req)));
  // The peer mask is split for the send calls: 0x100000002 becomes lo 2 and hi 1.
  const uint32_t lo = static_cast<uint32_t>(mask), hi = static_cast<uint32_t>(mask >> 32);
  if (int e = peer_send_multi(lo, hi, b); e != 0) return e;
  if (int e = peer_flush_multi(lo, hi); e != 0) return e;
  // Replies are registered as expected only after both the send and the flush succeeded, so a
  // failed request leaves none outstanding and the caller can free it.
  return pfestat_req_expect(req, kIfMajor, IFM_TDM_CE_STATS, ifl->ifl_index, lo, hi);
}

// Matches a reply to its request, turns the payload into host order in place, saves the counters
// in the unit and passes the message on. Other subtypes are ignored with success.
int if_pfe_tdm_get_stats_reply(ifd_t *ifd, ifl_t *ifl, void *reply, int index) {
  require(ifl != nullptr, "tifl != NULL");
  auto *h = static_cast<struct ipc_msg_hdr *>(reply);
  if (h == nullptr || h->subtype != IFM_TDM_CE_STATS) return 0;
  // The whole layout is there before anything is looked up or converted.
  if (h->length < IF_PFE_TDM_STATS_REPLY_LEN) return EINVAL;
  auto *p = reinterpret_cast<uint8_t *>(h + 1);
  if (traced(ifd))
    kern_log(LOG_DEBUG, "%s: CE Get Info Received(%s.%d)\n", "if_pfe_tdm_get_stats_reply", ifd->ifd_name,
             static_cast<int>(ifl->ifl_subunit));
  struct pfestat_req *req = nullptr;
  // The message is still in network order here, so this has to come before the conversions below.
  if (if_pfestat_ntoh_get_and_relay(p + 12, p + 14, index, h, &req) != 0) {
    if (traced(ifd))
      kern_log(LOG_DEBUG, "%s: Could not get req for id=%d ifdname=%s ifd_index=%d\n", "if_pfe_tdm_get_stats_reply",
               be16(p + 12), ifd->ifd_name, ifd->ifd_index);
    return 0;
  }
  uint32_t counters[IF_PFE_TDM_COUNTERS];
  // The payload is two 32-bit words at bytes 0 to 7, four 16-bit fields at 8 to 15, and the 13
  // counters at 16 to 67.
  for (int i = 0; i < IF_PFE_TDM_COUNTERS; i++) counters[i] = be32(p + 16 + 4 * i);
  for (int i = 0; i < 2; i++) {
    const uint32_t v = be32(p + 4 * i);
    memcpy(p + 4 * i, &v, 4);
  }
  for (int i = 0; i < 4; i++) {
    const uint16_t v = be16(p + 8 + 2 * i);
    memcpy(p + 8 + 2 * i, &v, 2);
  }
  memcpy(p + 16, counters, sizeof counters);
  // A request marked as relayed leaves the unit's saved counters untouched.
  if (!(req->cflags & PFESTAT_CF_RELAY))
    if (struct if_pfe_tdm_ifl *t = if_pfe_tdm_ifl_of(ifl)) memcpy(t->counters, counters, sizeof counters);
  (void)pfestat_req_receive(req, ifl->ifl_index, h, static_cast<uint32_t>(index));
  return 0;
}

// Refreshes the counters from the engines first, whatever the level, and only then acts on it.
int if_pfe_tdm_iflstat(ifd_t *, int level, ifl_t *ifl, int, void *out) {
  require(ifl != nullptr, "tifl != NULL");
  ifd_t *ifd = ifl->ifl_dev;
  struct if_pfe_tdm_ifl *t = if_pfe_tdm_ifl_of(ifl);
  struct pfestat_req *req = nullptr;
  // A request already pending for the unit is joined, so several readers share one round of
  // messages.
  if (!ifl_pfestat_req_pending(ifl, &req)) {
    if (int e = ifl_pfestat_req_alloc(&req, IF_PFESTAT_MIN_SIZE, 0, nullptr, ifl); e != 0) return e;
    if (int e = if_pfe_tdm_get_stats(ifl, req); e != 0) {
      if (traced(ifd))
        kern_log(LOG_DEBUG, "%s: ifl index %d cookie 0x%08x error %d\n", "if_pfe_tdm_iflstat", ifl->ifl_index,
                 cookie_of(t), e);
      ifl_pfestat_req_free(req, ifl);
      return e;
    }
  }
  const int e = ifl_pfestat_req_wait(ifl, "iflstat", req);
  // Only these two errors end the call. After any other, it goes on with the counters last saved.
  if (e == ENOENT || e == EWOULDBLOCK) return e;
  if (e != 0 && traced(ifd)) kern_log(LOG_DEBUG, "if_pfe_iflstat: timed out\n");
  // Fetched again because the wait can sleep, and the unit's state may have changed meanwhile.
  t = if_pfe_tdm_ifl_of(ifl);
  if (level <= 3) return 0;
  if (level == IFOP_GET || level == IFOP_GETNEXT) {
    if (t == nullptr || t->ce_tlv_stat == nullptr) {
      if (traced(ifd)) kern_log(LOG_DEBUG, "%s: ifl ce_tlv_stat buffer NULL\n", "if_pfe_tdm_iflstat");
      return -1;
    }
    // Current counters first, the baseline directly after, 112 bytes in all. The caller gets
    // pointers into the unit's own buffer, not copies, so the next read overwrites them and
    // deleting the unit ends their life.
    uint8_t *second = put_counters(t->ce_tlv_stat, IF_PFE_TDM_STAT_TLV_CUR, t->counters);
    (void)put_counters(second, IF_PFE_TDM_STAT_TLV_BASE, t->baseline);
    t->ce_tlv_len = 2 * IF_PFE_TDM_STAT_TLV_LEN;
    if (auto *rec = static_cast<struct ifallstats *>(out)) {
      rec->ias_tlv = t->ce_tlv_stat;
      rec->ias_tlv_len = IF_PFE_TDM_STAT_TLV_LEN;
      rec->ias_tlv2 = second;
      rec->ias_tlv2_len = IF_PFE_TDM_STAT_TLV_LEN;
    }
    return 0;
  }
  // A clear leaves the counters running and only records them as the baseline. Cleared at 500 and
  // read at 520, the two TLVs differ by 20.
  if (level == IFOP_CLEAR && t != nullptr) memcpy(t->baseline, t->counters, sizeof t->counters);
  return 0;
}

// Returns the rewrite bytes prepared for a unit, with their number in *count. They still belong to
// the driver configuration, so the caller must not free them. A null result goes with a count of
// 0, unless count itself was null.
const uint8_t *ce_prepend_rewrite_info(ifl_t *ifl, uint8_t *count) {
  if (ifl == nullptr || count == nullptr) return nullptr;
  *count = 0;
  ifd_t *ifd = ifl->ifl_dev;
  require(ifd != nullptr, "ifd != NULL");
  if (ifd->ifd_porttype == kNoRewritePort) return nullptr;
  struct if_pfe_tdm_port_context *ctx = port_context(ifd);
  const struct if_pfe_driver_config *dc = ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->driver_config : nullptr;
  if (ctx == nullptr || dc == nullptr) return nullptr;
  // Compared as signed, so a channel of 0 and one with its top bit set both panic.
  require(static_cast<int32_t>(ifl->ifl_channel) > 0, "ifl->ifl_channel > 0");
  *count = dc->len;
  // The port context has the last word: without a check_rewrite hook, or when it answers below
  // zero for this channel, the bytes are withheld.
  if (dc->bytes != nullptr && ctx->ops != nullptr && ctx->ops->check_rewrite != nullptr &&
      ctx->ops->check_rewrite(nullptr, dc->bytes, ifl->ifl_channel) >= 0)
    return dc->bytes;
  *count = 0;
  return nullptr;
}

}  // extern "C"
