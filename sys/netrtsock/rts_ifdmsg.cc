// Device messages. Daemons add, change, delete, get and walk devices with
// them; the kernel answers gets with one, reports and replicates devices
// with them and lists them in dumps. A message is built whole in message
// memory, or not at all: a failed build leaves the caller's list as it was.

#include "netrtsock/rts_ifdmsg.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_dev.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "netvpls/ifd_stp.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// The device's media description is copied whole into the message's media
// record: the fields the interface layer names must be the record's own.
static_assert(sizeof(struct ifmedia) == IFMEDIA_SIZE && sizeof(ifmedia_t) == IFMEDIA_SIZE);
static_assert(offsetof(ifmedia_t, ifd_link) == offsetof(struct ifmedia, link_type));
static_assert(offsetof(ifmedia_t, ifm_fpc_slot) == offsetof(struct ifmedia, slot));
static_assert(offsetof(ifmedia_t, ifm_pic) == offsetof(struct ifmedia, pic));
static_assert(offsetof(ifmedia_t, ifm_porttype) == offsetof(struct ifmedia, port_type));
static_assert(offsetof(ifmedia_t, ifm_unidir) == offsetof(struct ifmedia, med_f18));

namespace {

// Rounds bytes up to 4-byte words: 0 gives 0, 4 gives 1 and 5 gives 2.
constexpr uint32_t words(uint32_t n) { return (n + 3u) / 4u; }

// Starts every device message, including deletes. It clears the record, so fields a caller leaves
// alone go out as zero.
struct ifdev_msg *new_record(struct mbuf **m, int op, uint32_t seq) {
  auto *msg = static_cast<struct ifdev_msg *>(rtsm_mbuf_alloc(m, sizeof(struct ifdev_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) return nullptr;
  memset(msg, 0, sizeof *msg);
  msg->hdr.version = RTS_IFMSG_VERSION;
  msg->hdr.type = RTCB_TYPE_IFD;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_IFD_FIXLEN;
  return msg;
}

// Expects a cleared record: the private flag is or-ed in and never reset. Times are cut to 32 bits
// each.
void fill_fields(struct ifdev_msg *msg, const ifd_t *ifd) {
  if (ifd_is_private(ifd)) msg->hdr.flags |= RTM_F_PRIVATE;
  msg->index = ifd->ifd_index;
  msg->flags = ifd->ifd_flags;
  msg->state = ifd->ifd_status;
  msg->change_time = {static_cast<uint32_t>(ifd->ifd_change_time.tv_sec),
                      static_cast<uint32_t>(ifd->ifd_change_time.tv_usec)};
  msg->flap_time = {static_cast<uint32_t>(ifd->ifd_flap_time.tv_sec), static_cast<uint32_t>(ifd->ifd_flap_time.tv_usec)};
  msg->generation = ifd->ifd_gennum;
  msg->level = ifd->ifd_level;
  // Related devices are sent by index, with 0 for none. Note that parent holds the bundle, while a
  // request's idr_parent is taken from the controller field.
  msg->controller = ifd->ifd_controller != nullptr ? ifd->ifd_controller->ifd_index : 0;
  msg->parent = ifd->ifd_bundle != nullptr ? ifd->ifd_bundle->ifd_index : 0;
  msg->snmp_index = ifd->ifd_snmp_index;
  msg->flaps = ifd->ifd_flaps;
}

// A generic info of len bytes that fill() writes; its kind goes to
// field 15. ENOMEM when it cannot be had or added.
template <typename Fill>
int add_generic(struct ifdev_msg *msg, struct mbuf **m, uint32_t len, Fill fill) {
  struct rts_msg_info *info = rts_ifmsg_generic_info(m, len);
  if (info == nullptr) return ENOMEM;
  // fill sees only this view of the info's data and reports the kind through idb_kind, so the tag
  // can be copied only after fill has run. Any result of fill other than ENOMEM counts as success.
  struct ifd_devinfo_buf buf = {info->u.iftlv_generic.data, static_cast<uint16_t>(len), 0};
  if (fill(&buf) == ENOMEM) return ENOMEM;
  msg->info_tag = buf.idb_kind;
  return rts_ifmsg_info_add(&msg->hdr, info, m);
}

// The device's own info: what devinfo fills, then what it appends.
int add_devinfo(ifd_t *ifd, struct ifdev_msg *msg, struct mbuf **m) {
  // A call with a null buffer only asks for the size, of which the low 16 bits are used. The
  // second call, inside add_generic, writes the data.
  uint32_t len = static_cast<uint16_t>(ifd->ifd_ops.devinfo(ifd, nullptr));
  if (len != 0) {
    int error = add_generic(msg, m, len, [&](struct ifd_devinfo_buf *b) { return ifd->ifd_ops.devinfo(ifd, b); });
    if (error != 0) return error;
  }
  // For the append call the buffer pointer is the message chain itself, not a data area. It is
  // made even when the size was 0, so a device can append records without having info of its own.
  struct ifd_devinfo_buf append = {m, 4, IFINFO_APPEND};
  return ifd->ifd_ops.devinfo(ifd, &append) == ENOMEM ? ENOMEM : 0;
}

// Uses the same two steps, size and then fill. The lambda drops the result of ifd_stp_info and
// returns 0, so that a returned size is never taken for ENOMEM.
int add_stp_info(ifd_t *ifd, struct ifdev_msg *msg, struct mbuf **m) {
  uint32_t len = static_cast<uint32_t>(ifd_stp_info(ifd, nullptr));
  if (len == 0) {
    msg->info_tag = 0;
    return 0;
  }
  return add_generic(msg, m, len, [&](struct ifd_devinfo_buf *b) { return ifd_stp_info(ifd, b), 0; });
}

// The driver's function table and both of its entries are optional. If one is missing or the
// device lacks the attribute, nothing is added and the build goes on.
int add_media_layer(ifd_t *ifd, struct ifdev_msg *msg, struct mbuf **m) {
  const struct if_pfe_sul_apis *sul = if_pfe_drv_sul_get_apis();
  if (sul == nullptr || sul->ifd_has_attr == nullptr || !sul->ifd_has_attr(ifd) || sul->ifd_msg == nullptr) return 0;
  return sul->ifd_msg(ifd, msg, m);
}

// May fail with the message half made in m; freeing it is left to rts_ifdmput.
int build(int op, uint32_t seq, ifd_t *ifd, uint32_t flags, struct mbuf **m) {
  struct ifdev_msg *msg = new_record(m, op, seq);
  if (msg == nullptr) return ENOMEM;
  fill_fields(msg, ifd);
  rts_ifmsg_put_name(m, ifd->ifd_name, &msg->name, &msg->name_len);
  rts_ifmsg_put_addr(m, ifd->ifd_addrs[0], &msg->addr, &msg->addr_count);
  rts_ifmsg_put_addr(m, ifd->ifd_addrs[1], &msg->addr2, &msg->addr2_count);
  rts_ifmsg_put_addr(m, ifd->ifd_addrs[2], &msg->addr3, &msg->addr3_count);
  auto *media = static_cast<struct ifmedia *>(rts_ifmsg_alloc(m, sizeof(struct ifmedia)));
  if (media == nullptr) return ENOMEM;
  // The message gets its own copy, so it does not point into the device. The size and offset
  // checks at the top of the file are what make a plain byte copy valid here.
  memcpy(media, &ifd->ifd_media, IFMEDIA_SIZE);
  msg->media = media;
  msg->media_count = 1;
  const bool full = flags & RTS_IFD_FULL;
  int error = 0;
  // A full message asks the device's devinfo first and falls back to the STP info if that left no
  // info in the header. A message that is not full takes the media layer's records and then the
  // STP info. The first error skips the remaining steps.
  if (full && ifd->ifd_ops.devinfo != nullptr) error = add_devinfo(ifd, msg, m);
  if (error == 0 && !full) error = add_media_layer(ifd, msg, m);
  if (error == 0 && (!full || ifd->ifd_ops.devinfo == nullptr || msg->hdr.info_count == 0))
    error = add_stp_info(ifd, msg, m);
  // Stays last, because the fallback above tests info_count and records added earlier would hide
  // the lack of device info.
  if (error == 0 && full) error = rts_ifmsg_apply_info(&msg->hdr, ifd->ifd_apply_info, m);
  return error;
}

bool answers_with_get(int op) {
  return op == RTM_OP_GET || op == RTM_OP_GETNEXT || op == RTM_OP_ADDGET || op == RTM_OP_CHANGEGET;
}

}  // namespace

// The chain reaches the caller's list only once build has succeeded.
extern "C" int rts_ifdmput(int op, uint32_t seq, struct ifd *ifd, uint32_t flags, struct mbuf **list) {
  struct mbuf *m = nullptr;
  int error = build(op, seq, ifd, flags, &m);
  if (error != 0) {
    rtsm_mbuf_free(m);
    return error;
  }
  rts_ifmsg_append(list, m);
  return 0;
}

// Uses the snapshot, not a device, and sends only the indexes, generation and name, with sequence
// number 0.
extern "C" int rts_ifddelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_ifd_snap *snap = rts_ifd_snapshot(ifs);
  struct mbuf *m = nullptr;
  struct ifdev_msg *msg = new_record(&m, RTM_OP_DELETE, 0);
  if (msg == nullptr) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  msg->index = snap->index;
  msg->snmp_index = snap->snmp_index;
  msg->generation = snap->gennum;
  rts_ifmsg_put_name(&m, snap->name, &msg->name, &msg->name_len);
  rts_ifmsg_append(list, m);
  return 0;
}

// Follows the choices of build without building: the same null-buffer size queries, devinfo for a
// full message when the device has it and STP info otherwise. Each address present is rounded up
// to words by itself.
extern "C" int rts_ifdmlen(struct ifd *ifd, uint32_t flags) {
  uint32_t w = rts_ifmsg_name_words(ifd->ifd_name) + 27;
  for (const struct sockaddr *sa : ifd->ifd_addrs)
    if (sa != nullptr) w += words(sa->sa_len);
  uint32_t info;
  if ((flags & RTS_IFD_FULL) && ifd->ifd_ops.devinfo != nullptr)
    info = static_cast<uint16_t>(ifd->ifd_ops.devinfo(ifd, nullptr));
  else
    info = static_cast<uint32_t>(ifd_stp_info(ifd, nullptr));
  w += words(info);
  return static_cast<int>(RTS_IFD_FIXLEN + 4 * w);
}

// Grows one word at a time: a 3-byte name gives 144 and a 4-byte name gives 148. strnlen stops at
// the limit, so a name filling the whole field needs no terminator and takes the fixed result.
extern "C" int rts_ifddelmlen(struct rts_ifstate *ifs) {
  uint32_t n = static_cast<uint32_t>(strnlen(rts_ifd_snapshot(ifs)->name, RTS_IFMSG_NAMELEN));
  return n == RTS_IFMSG_NAMELEN ? 204 : static_cast<int>((n & ~3u) + 144);
}

extern "C" int rts_ifdmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifdev_msg *>(body);
  const int op = msg->hdr.op;
  const int lop = op == RTM_OP_ADDGET ? RTM_OP_ADD : op == RTM_OP_CHANGEGET ? RTM_OP_CHANGE : op;
  // Device kinds copy the name into the device's 60 bytes.
  if (!rts_ifmsg_name_ok(msg->name, msg->name_len)) return EINVAL;
  // Starts cleared, so a pointer left null tells ifd_request that the message did not carry that
  // part. The pointers that are set refer to the message body or to info, which must both outlive
  // the call.
  struct ifdconfig_req req = {};
  struct ifd_devinfo_buf info = {};
  if (msg->media_count != 0) req.idr_media = reinterpret_cast<ifmedia_t *>(msg->media);
  if (msg->addr_count != 0 && msg->addr != nullptr) req.idr_addr1 = msg->addr[0].addr;
  if (msg->addr3_count != 0 && msg->addr3 != nullptr) req.idr_addr3 = msg->addr3[0].addr;
  // Tags 0 and 255 leave idr_info null even when generic data is present; add_stp_info sends tag 0
  // when it has no info.
  if (struct rts_msg_info *g = rts_ifmsg_find_generic(&msg->hdr);
      g != nullptr && g->u.iftlv_generic.data != nullptr && msg->info_tag != 0 && msg->info_tag != 255) {
    info = {g->u.iftlv_generic.data, static_cast<uint16_t>(g->u.iftlv_generic.data_len), msg->info_tag};
    req.idr_info = &info;
  }
  req.idr_status = msg->state;
  req.idr_word_b = msg->ifd_f23;
  req.idr_snmp_index = msg->snmp_index;
  req.idr_index = msg->index;
  req.idr_parent = msg->controller;
  req.idr_change = static_cast<uint16_t>(msg->change_flags);
  req.idr_gennum = msg->generation;
  req.idr_word_a = msg->ifd_f22;
  req.idr_msg = msg;

  // Entered with the plain op, so an add-and-get runs as an add. Every path from here must reach
  // rtcb_leave.
  struct rtcb *saved = rtcb_enter(rp, RTCB_TYPE_IFD, static_cast<uint8_t>(lop));
  rp->rtcb_addi_valid = static_cast<uint8_t>(msg->hdr.info_count);
  ifd_t *ifd = nullptr;
  int error = ifd_request(lop, &req, &ifd);
  // A request may succeed without giving a device, and then there is no answer. The comparison
  // relies on the two combined ops being numbered above get and getnext; they are answered as a
  // get.
  if (error == 0 && ifd != nullptr && answers_with_get(op))
    error = rts_ifdmput(op >= RTM_OP_ADDGET ? RTM_OP_GET : op, msg->hdr.seqno, ifd, RTS_IFD_REPLY_FLAGS, answers);
  rtcb_leave(rp, saved);
  return error;
}
