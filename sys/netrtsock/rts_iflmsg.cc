// Logical-unit messages. Daemons add, change, delete, get and walk units
// with them; the kernel answers gets with one, reports and replicates
// units with them and lists them in dumps. As with devices, a message is
// built whole or not at all.

#include "netrtsock/rts_iflmsg.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_pointchange.h"
#include "net/if_pred.h"
#include "net/if_session.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace {

// Turns logical units into type 6 messages and decoded type 6 messages into unit requests. build
// allocates the record first and then hangs the name, address, settings, infos and engine address
// on it, taking them from the same mbuf list, so one free releases a half-built message.
// rts_iflmput links the result to the caller's list only once build has succeeded. In the other
// direction rts_iflmproc checks the message, copies it into a request, runs ifl_request between
// rtcb_enter and rtcb_leave, and answers the get forms through rts_iflmput. The length estimates
// walk the same pieces without building anything.
constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }
// Whole 4-byte words that cover n bytes: 5 gives 2, 0 gives 0.
constexpr uint32_t words(uint32_t n) { return (n + 3u) / 4u; }
constexpr uint32_t kSettingsLen = 8;  // the media word and the word after it
constexpr uint8_t kLinkNoPfe[] = {80, 97};  // link types whose units carry no engine address
// channel_objs fills exactly the indexes 0 to 2, so this count and that function change together.
constexpr uint32_t kChannelObjs = 3;

// Makes the first allocation of a message, the one that asks for a packet header. The record is
// cleared because the later steps set a pointer and its length only when they have something to
// store; an absent name or address then reads as NULL and 0.
struct ifl_msg *new_record(struct mbuf **m, int op, uint32_t seq) {
  auto *msg = static_cast<struct ifl_msg *>(rtsm_mbuf_alloc(m, sizeof(struct ifl_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) return nullptr;
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_IFMSG_VERSION;
  msg->hdr.type = RTCB_TYPE_IFL;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_IFL_FIXLEN;
  return msg;
}

// Copies the unit's plain values. Nothing is allocated here, so the step cannot fail. Field names
// differ between the two sides: bandwidth carries ifl_options and flags carries ifl_status, and
// rts_iflmproc reads them back under the same pairing.
void fill_fields(struct ifl_msg *msg, const ifl_t *ifl) {
  if (ifl_is_private(ifl)) msg->hdr.flags |= RTM_F_PRIVATE;
  msg->unit = ifl->ifl_subunit;
  // A unit without a device reports device index 0.
  msg->ifd_index = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_index : 0;
  msg->ifl.idx = ifl->ifl_index;
  msg->flags = ifl->ifl_status;
  msg->snmp_index = ifl->ifl_snmp_index;
  msg->ifl_f9 = ifl->ifl_attr_a;
  msg->change_time = {static_cast<uint32_t>(ifl->ifl_change_time.tv_sec),
                      static_cast<uint32_t>(ifl->ifl_change_time.tv_usec)};
  msg->flap_time = {static_cast<uint32_t>(ifl->ifl_flap_time.tv_sec), static_cast<uint32_t>(ifl->ifl_flap_time.tv_usec)};
  msg->generation = ifl->ifl_gennum;
  msg->flaps = ifl->ifl_flaps;
  msg->bandwidth = ifl->ifl_options;
  msg->ifl_f22 = ifl->ifl_lrid;
  msg->ifl_f23 = ifl->ifl_byte_d;
  msg->ifl_f24 = ifl->ifl_channel;
  msg->ifl_f26 = ifl->ifl_attr_e;
  msg->ifl_f27 = ifl->ifl_attr_f;
  msg->ifl_f31 = ifl->ifl_subset_iif;
  // The session table is searched only once it is populated; otherwise session keeps the zero from
  // new_record.
  if (ksdb_is_populated)
    if (struct ksdb_client_session *ks = ksdb_client_session_get_by_ifl_idx(ifl->ifl_index)) msg->session = ks->ks_id;
}

// The three channel objects: a channel word of the unit, its services
// channel and the alias index that goes with a services channel.
void channel_objs(const ifl_t *ifl, struct if_idx_obj objs[kChannelObjs]) {
  uint32_t chan = 0, word = 0;
  // Only a result of 1 counts as found. Otherwise objects 27 and 28 still go out, with value 0, so
  // the number of objects does not depend on the lookup.
  const bool found = if_pfe_services_ifl_channel_get(ifl->ifl_index, &chan, &word) == 1;
  objs[0] = {RTCB_TYPE_IFL, 26, ifl->ifl_channel};
  objs[1] = {RTCB_TYPE_IFL, 27, found ? chan : 0};
  objs[2] = {RTCB_TYPE_IFL, 28, found ? ifl->ifl_alias_index : 0};
}

// The unit info of the device's operation, then the channel objects.
int add_generic(ifl_t *ifl, struct ifl_msg *msg, struct mbuf **m) {
  // Works in two passes: both sizes are asked for with a NULL window, then one info is allocated
  // and filled. With l = 40 and c = 30 the info gets round4(70) = 72 bytes, the unit info takes
  // bytes 0 to 39 and the objects start at 40.
  ifd_t *ifd = ifl->ifl_dev;
  const bool has_op = ifd != nullptr && ifd->ifd_ops.iflinfo != nullptr;
  // The length is cut to 16 bits because the window's length field has that width; rts_iflmlen
  // applies the same cast.
  const uint32_t l = has_op ? static_cast<uint16_t>(ifd->ifd_ops.iflinfo(ifl, nullptr)) : 0;
  const uint32_t c = rts_ifl_mput_channel_tlvs(ifl, nullptr);
  struct rts_msg_info *info = rts_ifmsg_generic_info(m, round4(l + c));
  if (info == nullptr) return ENOMEM;
  struct ifd_devinfo_buf buf = {info->u.iftlv_generic.data, static_cast<uint16_t>(l), 0};
  if (l != 0 && ifd->ifd_ops.iflinfo(ifl, &buf) == ENOMEM) return ENOMEM;
  // The channel objects are written at idb_len, so it is put back to l whatever the device's
  // operation left there.
  buf.idb_len = static_cast<uint16_t>(l);
  rts_ifl_mput_channel_tlvs(ifl, &buf);
  // Read after the channel objects are written, since that call sets the kind to IFINFO_TLVS. The
  // tag is therefore set even for a device without an iflinfo operation.
  msg->info_tag = buf.idb_kind;
  return rts_ifmsg_info_add(&msg->hdr, info, m);
}

// On an error the part built so far stays in *m, and the caller has to free it.
int build(int op, uint32_t seq, ifl_t *ifl, uint32_t flags, struct mbuf **m) {
  struct ifl_msg *msg = new_record(m, op, seq);
  if (msg == nullptr) return ENOMEM;
  fill_fields(msg, ifl);
  if (ifl->ifl_dev != nullptr) rts_ifmsg_put_name(m, ifl->ifl_dev->ifd_name, &msg->ifd_name, &msg->ifd_name_len);
  rts_ifmsg_put_addr(m, ifl->ifl_addr, &msg->addr, &msg->addr_count);
  if (auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, kSettingsLen, 0))) {
    // Copies eight bytes starting at ifl_media_word, so the second settings word must stay
    // directly behind it in the unit.
    memcpy(p, &ifl->ifl_media_word, kSettingsLen);
    msg->settings = p;
    msg->settings_len = kSettingsLen;
  }
  const bool full = flags & RTS_IFL_FULL;
  // Without RTS_IFL_FULL the message ends up with the record, name, address, settings and engine
  // address only.
  if (full)
    if (int error = add_generic(ifl, msg, m); error != 0) return error;
  rts_ifl_put_pfe_addr(ifl, msg, m);
  if (full) {
    ifd_t *ifd = ifl->ifl_dev;
    if (ifd != nullptr && ifd->ifd_ops.iflinfo != nullptr) {
      // Second call of the same operation, this time with the message's own mbuf list in place of
      // a byte buffer; the kind IFINFO_APPEND marks the difference.
      struct ifd_devinfo_buf append = {m, 4, IFINFO_APPEND};
      if (ifd->ifd_ops.iflinfo(ifl, &append) == ENOMEM) return ENOMEM;
    }
    if (rts_ifmsg_apply_info(&msg->hdr, ifl->ifl_apply_info, m) != 0) return ENOMEM;
  }
  return 0;
}

// The operations that expect the unit back. The two combined ones run as a plain add or change
// first and are answered afterwards.
bool answers_with_get(int op) {
  return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == RTM_OP_ADDGET || op == RTM_OP_CHANGEGET;
}

}  // namespace

// Both the estimate and the writer ask here whether a unit has an engine address, so they agree on
// when it is present.
extern "C" uint32_t rts_ifl_pfe_addrlen(const struct ifl *ifl) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return 0;
  const ifd_t *ifd = ifl->ifl_dev;
  // A device with index 0, or a unit with any bit of IFS_DOWNMASK set, carries no address.
  if (ifd->ifd_index == 0 || (ifl->ifl_status & IFS_DOWNMASK) != 0) return 0;
  for (uint8_t link : kLinkNoPfe)
    if (ifd->ifd_media.ifd_link == link) return 0;
  if (is_aggregate_ifl(ifl)) return 0;
  return if_pfe_get_ifd_pfe_addrlen(ifd);
}

extern "C" uint32_t rts_ifl_put_pfe_addr(struct ifl *ifl, struct ifl_msg *msg, struct mbuf **m) {
  const uint32_t len = rts_ifl_pfe_addrlen(ifl);
  if (len == 0) return 0;
  // The storage is padded but the recorded length is not: a 6-byte address takes 8 bytes and is
  // reported as 6.
  auto *p = static_cast<uint8_t *>(rtsm_mbuf_alloc(m, round4(len), 0));
  if (p == nullptr) return 0;
  uint8_t kind = 0;
  if_pfe_get_ifd_pfe_addr(ifl->ifl_dev, ifl, p, &kind);
  msg->pfe_addr = p;
  msg->pfe_addr_len = len;
  // Tells the kind of the address, not its presence. An address of another kind is still carried,
  // with 0 here; pfe_addr_len shows whether there is one.
  msg->pfe_addr_found = kind == IF_PFE_ADDR_KIND_TNP ? 1 : 0;
  return len;
}

extern "C" uint32_t rts_ifl_mput_channel_tlvs(struct ifl *ifl, struct ifd_devinfo_buf *buf) {
  struct if_idx_obj objs[kChannelObjs];
  channel_objs(ifl, objs);
  if (buf == nullptr) return if_info_obj_index(nullptr, 0, objs, kChannelObjs);
  buf->idb_kind = IFINFO_TLVS;
  // Here idb_len is the write position and not the room in the window, so the caller must have
  // reserved enough space behind it.
  const uint32_t at = buf->idb_len;
  const uint32_t n = if_info_obj_index(buf, at, objs, kChannelObjs);
  // The position moves by the padded size while the plain size is returned: at = 40 and n = 30
  // leave idb_len at 72 and return 30.
  buf->idb_len = static_cast<uint16_t>(at + round4(n));
  return n;
}

// Builds into a private list, so a failure leaves the caller's list as it was. Any build error is
// reported as ENOMEM.
extern "C" int rts_iflmput(int op, uint32_t seq, struct ifl *ifl, uint32_t flags, struct mbuf **list) {
  struct mbuf *m = nullptr;
  int error = build(op, seq, ifl, flags, &m);
  if (error != 0) {
    rtsm_mbuf_free(m);
    return ENOMEM;
  }
  rts_ifmsg_append(list, m);
  return 0;
}

// Takes its values from the record's snapshot and does not touch the unit. The sequence number is
// 0, as no request is being answered, and running out of memory gives ENOBUFS here where
// rts_iflmput gives ENOMEM.
extern "C" int rts_ifldelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_ifl_snap *snap = rts_ifl_snapshot(ifs);
  struct mbuf *m = nullptr;
  struct ifl_msg *msg = new_record(&m, RTM_OP_DELETE, 0);
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  msg->ifl.idx = snap->index;
  msg->generation = snap->gennum;
  msg->ifd_index = snap->dev_index;
  msg->unit = snap->unit;
  msg->ifl_f22 = snap->lrid;
  msg->ifl_f27 = snap->attr_f;
  msg->snmp_index = snap->snmp_index;
  rts_ifmsg_put_name(&m, snap->dev_name, &msg->ifd_name, &msg->ifd_name_len);
  rts_ifmsg_put_addr(&m, snap->addr, &msg->addr, &msg->addr_count);
  rts_ifmsg_append(list, m);
  return 0;
}

extern "C" int rts_iflmlen(int, struct ifl *ifl, uint32_t flags) {
  const ifd_t *ifd = ifl->ifl_dev;
  // The 2 is the eight settings bytes in words. An 8-character name (3 words), no address, 30
  // bytes of objects (8 words) and a 6-byte engine address (2 words) give 168 + 4 * 15 = 228.
  uint32_t w = (ifd != nullptr ? rts_ifmsg_name_words(ifd->ifd_name) : 0) + 2;
  if (ifl->ifl_addr != nullptr) w += words(ifl->ifl_addr->sa_len);
  if ((flags & RTS_IFL_FULL) && ifd != nullptr && ifd->ifd_ops.iflinfo != nullptr)
    w += words(static_cast<uint16_t>(ifd->ifd_ops.iflinfo(ifl, nullptr)));
  w += words(rts_ifl_mput_channel_tlvs(ifl, nullptr));
  w += words(rts_ifl_pfe_addrlen(ifl));
  return static_cast<int>(RTS_IFL_FIXLEN + 4 * w);
}

extern "C" int rts_ifldelmlen(struct rts_ifstate *ifs) {
  const struct rts_ifl_snap *snap = rts_ifl_snapshot(ifs);
  // Counts just the name and the address, the two variable parts rts_ifldelmput adds.
  uint32_t w = rts_ifmsg_name_words(snap->dev_name);
  if (snap->addr != nullptr) w += words(snap->addr->sa_len);
  return static_cast<int>(RTS_IFL_FIXLEN + 4 * w);
}

// Returns 0 for success without an answer, -1 when an answer was put on the list, and an errno
// otherwise. The checks come before rtcb_enter, so their early returns have nothing to undo.
extern "C" int rts_iflmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifl_msg *>(body);
  const int op = msg->hdr.op;
  const int lop = op == RTM_OP_ADDGET ? RTM_OP_ADD : op == RTM_OP_CHANGEGET ? RTM_OP_CHANGE : op;
  struct sockaddr *addr = msg->addr_count != 0 && msg->addr != nullptr ? msg->addr[0].addr : nullptr;
  if (addr != nullptr && addr->sa_len == 0) return EMSGSIZE;
  if (!rts_ifmsg_name_ok(msg->ifd_name, msg->ifd_name_len)) return EINVAL;
  // The layers read the media word and the word after it whole.
  if (msg->settings_len != 0 && (msg->settings == nullptr || msg->settings_len < kSettingsLen)) return EINVAL;
  struct iflconfig_req req = {};
  struct ifd_devinfo_buf info = {};
  req.ilr_addr = addr;
  req.ilr_settings = msg->settings_len != 0 ? msg->settings : nullptr;
  // The generic info is used only with data and a tag other than 0 and 255. The window is a local,
  // so ilr_info is valid only until this function returns.
  if (struct rts_msg_info *g = rts_ifmsg_find_generic(&msg->hdr);
      g != nullptr && g->u.iftlv_generic.data != nullptr && msg->info_tag != 0 && msg->info_tag != 255) {
    info = {g->u.iftlv_generic.data, static_cast<uint16_t>(g->u.iftlv_generic.data_len), msg->info_tag};
    req.ilr_info = &info;
  }
  req.ilr_index = msg->ifl.idx;
  req.ilr_subunit = msg->unit;
  req.ilr_status = msg->flags;
  req.ilr_word_h = msg->ifl_f30;
  req.ilr_snmp_index = msg->snmp_index;
  // The 64-bit value is split low word first: 0x100000002 becomes 2 and 1.
  req.ilr_options[0] = static_cast<uint32_t>(msg->bandwidth);
  req.ilr_options[1] = static_cast<uint32_t>(msg->bandwidth >> 32);
  req.ilr_lrid = msg->ifl_f22;
  req.ilr_byte_d = msg->ifl_f23;
  req.ilr_change = static_cast<uint16_t>(msg->change_flags);
  req.ilr_channel = msg->ifl_f24;
  req.ilr_attr_f = msg->ifl_f27;
  req.ilr_gennum = msg->generation;
  req.ilr_word_g = msg->ifl_f29;
  req.ilr_flap_time[0] = msg->flap_time.sec;
  req.ilr_flap_time[1] = msg->flap_time.usec;
  req.ilr_msg = msg;

  // From here on each path has to reach rtcb_leave, so errors are carried in a variable instead of
  // returned. The context records the plain operation, not the combined one.
  struct rtcb *saved = rtcb_enter(rp, RTCB_TYPE_IFL, static_cast<uint8_t>(lop));
  rp->rtcb_addi_valid = static_cast<uint8_t>(msg->hdr.info_count);
  ifl_t *ifl = nullptr;
  int error = ifl_request(lop, msg, &req, &ifl);
  // A replicated backup takes a nonzero channel number from the message. This has to happen before
  // the answer is built, because the answer reads ifl_channel.
  if (error == 0 && qrv_backup_replicated() && (lop == RTM_OP_ADD || lop == RTM_OP_CHANGE) && msg->ifl_f24 != 0 &&
      ifl != nullptr)
    ifl->ifl_channel = msg->ifl_f24;
  if (error == 0 && ifl != nullptr && answers_with_get(op)) {
    // Combined operations are answered as a get, while get and getnext keep their own number; the
    // comparison relies on the combined ones being numbered higher. RTS_IFL_REPLY_FLAGS contains
    // the 0x10 of RTS_IFL_FULL, so answers have the full form.
    error = rts_iflmput(op >= RTM_OP_ADDGET ? RTM_OP_GET : op, msg->hdr.seqno, ifl, RTS_IFL_REPLY_FLAGS, answers);
    if (error == 0) error = -1;
  }
  // Sessions go only after the unit's deletion has succeeded.
  if (error == 0 && lop == RTM_OP_DELETE) ksdb_client_session_delete_by_ifl_idx(req.ilr_index);
  rtcb_leave(rp, saved);
  return error;
}
