// Family messages. A request names a family by unit index or by device
// and unit, carries the family's flags, MTU, route table, filter block and
// address, and may carry family info for the device. A built message
// describes one family: in the full form with the family info that the
// device, user-space PPP and multilink produce in turn into one generic
// info, and the index objects the kernel itself fills.

#include "netrtsock/rts_iffmsg.h"

#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_var.h"
#include "net/rt_iflist.h"
#include "net/if_var_calls.h"
#include "net/if_var_req.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kGenericInfo = 0x70000ff;
constexpr uint32_t kObjInfo = IF_IDX_INFO_TYPE;
constexpr uint32_t kObjKind = 5;
constexpr uint32_t kObjRpfIndex = 3, kObjRpfWord = 4, kObjAlias = 10;
constexpr uint32_t kObjSize = 12;

static_assert(offsetof(struct iffilter, flt31) - offsetof(struct iffilter, flt3) == 24 * sizeof(uint16_t));
static_assert(offsetof(struct iff_filter, iffl_u16) == offsetof(struct iffilter, flt3));

void filter_to_msg(struct iffilter *out, const struct iff_filter *f) {
  out->flt1 = f->iffl_mask;
  out->flt2 = f->iffl_u8;
  memcpy(&out->flt3, f->iffl_u16, sizeof(f->iffl_u16));
}

void filter_from_msg(struct iff_filter *out, const struct iffilter *f) {
  out->iffl_mask = f->flt1;
  out->iffl_u8 = f->flt2;
  memcpy(out->iffl_u16, &f->flt3, sizeof(out->iffl_u16));
  out->iffl_blob = f->flt29;
  out->iffl_bloblen = f->flt29_len;
}

bool filter_set(const struct iff_filter *f) {
  if (f->iffl_u8 != 0 || f->iffl_bloblen != 0) return true;
  for (uint16_t v : f->iffl_u16)
    if (v != 0) return true;
  return false;
}

ifd_t *dev_of(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr; }

uint32_t words(uint32_t bytes) { return (bytes + 3) / 4; }

struct rts_msg_info *info_alloc(uint32_t type, struct mbuf **list) {
  auto *info = static_cast<struct rts_msg_info *>(rtsm_mbuf_alloc(list, sizeof(struct rts_msg_info), 0));
  if (info == nullptr) return nullptr;
  memset(info, 0, sizeof(*info));
  info->type = type;
  return info;
}

// The family-info sizes a full build would produce (multilink info also
// goes into plain builds).
uint32_t family_info_len(int op, iff_t *iff) {
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = dev_of(iff);
  uint32_t f = 0;
  if (ifd != nullptr && ifd->ifd_ops.iffinfo != nullptr) f += static_cast<uint16_t>(ifd->ifd_ops.iffinfo(op, iff, nullptr, nullptr));
  if (iff->iff_flags & IFFF_RPF) f += 2 * kObjSize;
  if (ifl != nullptr && uppp_iff_info_present(ifl)) f += static_cast<uint16_t>(uppp_iff_info(RTM_OP_GET, iff, nullptr));
  if (ifl != nullptr && is_ml_link_ifl(ifl)) f += static_cast<uint16_t>(ml_iffinfo(iff, nullptr, nullptr));
  if (ifl != nullptr && ifl->ifl_alias_index != 0) f += kObjSize;
  return f;
}

void set_obj(struct iftlv_type_id_idx_idl *objs, uint32_t slot, uint32_t value) {
  objs[slot] = {kObjKind, slot, value};
}

// One producer's turn in the generic info: it appends behind what is
// there, then may add infos of its own in append mode, which must not
// move the data length.
template <typename Fill, typename Append>
void produce(struct iff_msg *msg, struct iftlv_generic *gen, Fill fill, Append append) {
  struct ifd_devinfo_buf win = {gen->data, static_cast<uint16_t>(msg->info_len), msg->info_tag};
  fill(&win);
  msg->info_len = win.idb_len;
  msg->info_tag = win.idb_kind;
  gen->data_len = win.idb_len;
  uint16_t save_len = win.idb_len;
  append(&win);
  if (save_len != win.idb_len) panic("Assertion %s failed", "save_len == ifi.ifi_len");
}

}  // namespace

extern "C" {

int rts_ifftlvlen(int op, struct iff *iff, uint32_t, uint32_t) {
  const ifd_t *ifd = dev_of(iff);
  uint32_t w = ifd != nullptr ? rts_ifname_words(ifd->ifd_name) : 1;
  if (peer_re_process() || filter_set(&iff->iff_filter)) w += (iff->iff_filter.iffl_bloblen + 67) / 4;
  w += words(family_info_len(op, iff));
  return static_cast<int>(RTS_IFF_FIXLEN + 4 * w);
}

int rts_iffdelmlen(struct rts_ifstate *) { return RTS_IFF_FIXLEN; }

int rts_iffmput(int op, uint32_t seq, struct iff *iff, uint32_t flags, uint32_t reserved, struct mbuf **list) {
  bool full = flags & RTS_IFF_FULL;
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = dev_of(iff);
  struct mbuf *m = nullptr;
  auto fail = [&m] {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  };
  auto *msg = static_cast<struct iff_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct iff_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) return fail();
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_IFF_VERSION;
  msg->hdr.type = RTCB_TYPE_IFF;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.flags = ifl != nullptr && ifl_is_private(ifl) ? 1 : 0;
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_IFF_FIXLEN;
  msg->unit = ifl != nullptr ? ifl->ifl_subunit : 0;
  msg->ifd_index = ifd != nullptr ? ifd->ifd_index : 0;
  msg->ifl.idx = ifl != nullptr ? ifl->ifl_index : 0;
  msg->flags = iff->iff_flags;
  msg->mtu = iff->iff_mtu;
  msg->generation = iff->iff_gennum;
  msg->table = iff->iff_rtb_id;
  msg->af = iff->iff_af;
  if (ifd != nullptr && rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, ifd->ifd_name, &m) != 0) return fail();
  // The generic family record keeps no socket address: field 15 stays empty.

  // The filter block.
  bool peer = peer_re_process();
  if (peer || filter_set(&iff->iff_filter)) {
    filter_to_msg(&msg->filter, &iff->iff_filter);
    if (iff->iff_filter.iffl_bloblen != 0) {
      auto *blob = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, iff->iff_filter.iffl_bloblen, 0));
      if (blob == nullptr) return fail();
      memcpy(blob, iff->iff_filter.iffl_blob, iff->iff_filter.iffl_bloblen);
      msg->filter.flt29 = blob;
      msg->filter.flt29_len = iff->iff_filter.iffl_bloblen;
    }
    msg->has_filter = RTS_IFF_FILTER_PRESENT;
    if (full && !(if_re_is_backup() && !peer)) msg->filter.flt1 = RTS_IFF_FULL_MASK;
  }

  // The index objects and the generic info.
  struct rts_msg_info *objinfo = info_alloc(kObjInfo, &m);
  auto *objs = static_cast<struct iftlv_type_id_idx_idl *>(rtsm_mbuf_alloc(&m, RTS_IFF_NOBJS * kObjSize, 0));
  if (objinfo == nullptr || objs == nullptr) return fail();
  memset(objs, 0, RTS_IFF_NOBJS * kObjSize);
  uint32_t room = static_cast<uint32_t>(rts_ifftlvlen(op, iff, RTS_IFF_FULL, reserved));
  struct rts_msg_info *geninfo = info_alloc(kGenericInfo, &m);
  auto *data = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, (room + 3) & ~3u, 0));
  if (geninfo == nullptr || data == nullptr) return fail();
  memset(data, 0, (room + 3) & ~3u);
  struct iftlv_generic *gen = &geninfo->u.iftlv_generic;
  gen->data = data;
  auto *idx = reinterpret_cast<struct if_idx_obj *>(objs);
  if (full && ifd != nullptr && ifd->ifd_ops.iffinfo != nullptr) {
    (void)ifd->ifd_ops.iffinfo(op, iff, nullptr, nullptr);
    produce(
        msg, gen, [&](struct ifd_devinfo_buf *w) { (void)ifd->ifd_ops.iffinfo(op, iff, w, idx); },
        [&](struct ifd_devinfo_buf *w) {
          struct ifd_devinfo_buf app = {&m, w->idb_len, IFINFO_APPEND};
          (void)ifd->ifd_ops.iffinfo(op, iff, &app, nullptr);
          w->idb_len = app.idb_len;
        });
  }
  if (full && (iff->iff_flags & IFFF_RPF) && ifl != nullptr) {
    uint32_t index = 0, word = 0;
    iflt_rpf_ifindex_get(ifl->ifl_index, &index, &word);
    set_obj(objs, kObjRpfIndex, index);
    set_obj(objs, kObjRpfWord, word);
  }
  if (full && ifl != nullptr && uppp_iff_info_present(ifl)) {
    produce(
        msg, gen, [&](struct ifd_devinfo_buf *w) { (void)uppp_iff_info(op, iff, w); },
        [&](struct ifd_devinfo_buf *w) {
          struct ifd_devinfo_buf app = {&m, w->idb_len, IFINFO_APPEND};
          (void)uppp_iff_info(op, iff, &app);
          w->idb_len = app.idb_len;
        });
  }
  if (ifl != nullptr && is_ml_link_ifl(ifl)) {
    produce(
        msg, gen, [&](struct ifd_devinfo_buf *w) { (void)ml_iffinfo(iff, w, idx); },
        [&](struct ifd_devinfo_buf *w) {
          struct ifd_devinfo_buf app = {&m, w->idb_len, IFINFO_APPEND};
          (void)ml_iffinfo(iff, &app, idx);
          w->idb_len = app.idb_len;
        });
  }
  if (full && ifl != nullptr && ifl->ifl_alias_index != 0) set_obj(objs, kObjAlias, ifl->ifl_alias_index);
  objinfo->u.iftlv_type_id_idx_seq.triples = objs;
  objinfo->u.iftlv_type_id_idx_seq.triples_count = RTS_IFF_NOBJS;
  if (rtsm_info_add(&msg->hdr, objinfo, &m) != 0 || rtsm_info_add(&msg->hdr, geninfo, &m) != 0) return fail();
  rts_msg_append(list, m);
  return 0;
}

int rts_iffdelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_iff_snap *s = rts_iff_snapshot(ifs);
  if (s == nullptr) return ENOBUFS;
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct iff_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct iff_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_IFF_VERSION;
  msg->hdr.type = RTCB_TYPE_IFF;
  msg->hdr.op = IFOP_DELETE;
  msg->hdr.reserved9 = RTS_IFF_FIXLEN;
  msg->hdr.msglen = RTS_IFF_FIXLEN;
  msg->ifl.idx = s->ifl_index;
  msg->ifd_index = s->dev_index;
  msg->unit = s->unit;
  msg->generation = s->gennum;
  msg->mtu = s->mtu;
  msg->flags = s->flags;
  msg->table = s->rtb;
  msg->af = s->af;
  char name[IFD_NAMELEN + 1] = {};
  memcpy(name, s->dev_name, IFD_NAMELEN);
  if (rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, name, &m) != 0) {
    rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  rts_msg_append(list, m);
  return 0;
}

int rts_iffmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct iff_msg *>(body);
  int op = msg->hdr.op;
  int lop = op == 8 ? IFOP_ADD : op == 9 ? IFOP_CHANGE : op;
  uint32_t seq = msg->hdr.seqno;
  const char *name = nullptr;
  unsigned namelen = 0;
  if (msg->ifd_name != nullptr && msg->ifd_name_len != 0) {
    name = reinterpret_cast<const char *>(msg->ifd_name);
    namelen = msg->ifd_name_len - 1;
  }
  struct iff_filter filter = {};
  struct iff_filter *fp = nullptr;
  if (msg->has_filter != 0) {
    filter_from_msg(&filter, &msg->filter);
    fp = &filter;
  }
  struct sockaddr *addr = nullptr;
  if (msg->addr != nullptr && msg->addr_count != 0) {
    addr = msg->addr[0].addr;
    if (addr == nullptr || addr->sa_len == 0) return EMSGSIZE;
  }
  struct iffconfig_req req = {};
  struct ifd_devinfo_buf info = {};
  req.ifr_addr = addr;
  req.ifr_mtu = msg->mtu;
  req.ifr_flags[0] = static_cast<uint32_t>(msg->flags);
  req.ifr_flags[1] = static_cast<uint32_t>(msg->flags >> 32);
  req.ifr_word_d[0] = static_cast<uint32_t>(msg->iff_f20);
  req.ifr_word_d[1] = static_cast<uint32_t>(msg->iff_f20 >> 32);
  req.ifr_rtb_id = msg->table;
  req.ifr_af = msg->af;
  if (msg->hdr.info_count != 0 && msg->hdr.info != nullptr) {
    for (uint32_t i = 0; i < msg->hdr.info_count; i++) {
      struct rts_msg_info *in = msg->hdr.info[i];
      if (in != nullptr && in->type == kGenericInfo) {
        info.idb_data = in->u.iftlv_generic.data;
        break;
      }
    }
    info.idb_len = static_cast<uint16_t>(msg->info_len);
    info.idb_kind = msg->info_tag;
    req.ifr_info = &info;
  }
  req.ifr_infos = msg->hdr.info;
  req.ifr_ninfos = static_cast<uint8_t>(msg->hdr.info_count);
  req.ifr_filter = fp;
  req.ifr_change = static_cast<uint16_t>(msg->iff_f9);
  req.ifr_gennum = msg->generation;
  req.ifr_word_c = msg->iff_f19;

  struct rtcb *saved = rtcb_enter(rp, RTCB_TYPE_IFF, static_cast<uint8_t>(lop));
  rp->rtcb_addi_valid = static_cast<uint8_t>(msg->info_len);
  iff_t *iff = nullptr;
  int error = iff_request(lop, msg->ifl.idx, msg->ifd_index, namelen, name, msg->unit, 0, &req, &iff,
                          msg);
  if (error == 0 && (op == IFOP_GET || op == IFOP_GETNEXT || op == 8 || op == 9)) {
    int rop = op == 8 || op == 9 ? IFOP_GET : op;
    error = iff != nullptr ? rts_iffmput(rop, seq, iff, RTS_IFF_FULL, 0, answers) : ENOENT;
  }
  rtcb_leave(rp, saved);
  return error;
}

}  // extern "C"
