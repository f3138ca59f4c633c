// The multiservice layer of service cards: what services and monitoring
// devices keep of the options the configuring daemon gives them, how the
// card learns them (the bundle messages of subtype 10), and what the
// device-information report shows of them. The card password is a
// secret: no log line carries it and the report shows its text only to a
// reader entitled to it.

#include "netpfe/if_pfe_multiservice.h"

#include "idl/rts_idl.h"
#include "net/if_pic.h"
#include "net/if_var_req.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

static_assert(sizeof(void *) != 4 || sizeof(struct if_pfe_multiservice_options) == IF_PFE_MS_OPTIONS_LEN);
static_assert(sizeof(struct if_pfe_redundancy_options) == IF_PFE_MS_REDUNDANCY_LEN);

// Internal-network addresses of the routing engines, and the form of a
// line-card chassis's own ones.
constexpr uint32_t kReAddr1 = 0x80000001;
constexpr uint32_t kReAddr6 = 0x80000006;
constexpr uint32_t kChassisShift = 24;
constexpr uint32_t kChassisMask = 0x3f;

// Where each opcode of an opcode list lands: a byte or a word of the
// options.
struct opcode_field {
  uint16_t opcode;
  uint8_t if_pfe_multiservice_options::*byte;
  uint32_t if_pfe_multiservice_options::*word;
};
using O = if_pfe_multiservice_options;
constexpr opcode_field kOpcodes[] = {
    {1, &O::o1, nullptr},   {2, &O::o2, nullptr},   {6, &O::o3, nullptr},   {7, &O::o4, nullptr},
    {8, &O::o5, nullptr},   {12, &O::o6, nullptr},  {13, &O::o21, nullptr}, {4, nullptr, &O::o7},
    {5, nullptr, &O::o8},   {11, nullptr, &O::o9},  {3, nullptr, &O::o10},  {9, nullptr, &O::o11},
    {10, nullptr, &O::o12},
};
// The seven option bytes and six option words in their order.
constexpr uint8_t O::*kBytes[] = {&O::o1, &O::o2, &O::o3, &O::o4, &O::o5, &O::o6, &O::o21};
constexpr uint32_t O::*kWords[] = {&O::o7, &O::o8, &O::o9, &O::o10, &O::o11, &O::o12};

uint32_t *addr_words(struct if_pfe_multiservice_options *o) { return &o->tnp_addr1; }
static_assert(offsetof(O, tnp_addr5) == offsetof(O, tnp_addr1) + 16);

uint32_t chassis_bits() { return (static_cast<uint32_t>(tnp_chassis_id) & kChassisMask) << kChassisShift; }

// Step 2 of every configuration kind: the master engine of the master
// (or only) chassis gives a device on a PIC its addresses once.
void seed_addresses(const ifd_t *ifd, struct if_pfe_multiservice_options *o) {
  uint32_t *w = addr_words(o);
  if (!qrv_cap_p->sys_master || w[0] != 0 || ifd->ifd_pic == nullptr) return;
  const uint32_t fpc = ifd->ifd_pic->pic_slot, pic = ifd->ifd_pic->pic_num;
  w[0] = htonl(0x80000000u | ((pic + 1) & 0x1f) << 8 | ((fpc + 16) & 0x3f));
  w[1] = w[2] = htonl(kReAddr1);
  w[3] = w[4] = htonl(kReAddr6);
}

// The password as kinds 92 and 93 give it: stored only when it differs,
// its length never beyond the text it has room for.
void take_password(struct password_msg *to, const struct password_msg *from) {
  const uint32_t len = from->len < IF_PFE_MS_PASSWORD_MAX ? from->len : IF_PFE_MS_PASSWORD_MAX;
  if (to->len == len && memcmp(to->text, from->text, len) == 0) return;
  to->len = len;
  memcpy(to->text, from->text, len);
}

void apply_opcodes(const ifd_t *ifd, struct if_pfe_multiservice_options *o, const struct if_opcode *list) {
  for (uint32_t i = 0; list->ops != nullptr && i < list->ops_count; i++) {
    const struct iftlv_opcode &op = list->ops[i];
    const opcode_field *f = nullptr;
    for (const opcode_field &c : kOpcodes)
      if (c.opcode == op.opcode) f = &c;
    if (f == nullptr) {
      kern_log(LOG_WARNING, "%s(): Unknown Multiservice TLV opcode %u (value %d) (%s)\n",
               "if_pfe_multiservice_ifdconfig_tlv", op.opcode, op.value, ifd->ifd_name);
      continue;
    }
    if (f->byte != nullptr)
      o->*f->byte = static_cast<uint8_t>(op.value);
    else
      o->*f->word = op.value;
  }
}

void apply_options(struct if_pfe_multiservice_options *o, const struct if_pfe_multiservice_options *in) {
  uint32_t *w = addr_words(o);
  if (w[0] == 0) memcpy(w, &in->tnp_addr1, 5 * sizeof(uint32_t));
  if (qrv_is_chassis_lcc()) {
    w[2] = htonl(kReAddr1 | chassis_bits());
    w[4] = htonl(kReAddr6 | chassis_bits());
  }
  o->ifl.idx = in->ifl.idx;
  for (uint8_t O::*b : kBytes) o->*b = in->*b;
  for (uint32_t O::*x : kWords) o->*x = in->*x;
  take_password(&o->password, &in->password);
}

// Whether a kind arrived in its own form: the health status as a legacy
// TLV, the others this driver knows as decoded records.
bool wrong_form(uint32_t kind, const void *tlv, const void *info) {
  switch (kind) {
    case IF_PFE_MS_KIND_OPCODES:
    case IF_PFE_MS_KIND_PASSWORD:
    case IF_PFE_MS_KIND_OPTIONS:
    case IF_PFE_MS_KIND_CONTROL_IFL:
      return info == nullptr;
    case IF_PFE_MS_KIND_HEALTH:
      return tlv == nullptr;
    default:
      return false;
  }
}

// ---- the device-information report ----

int devinfo_records(ifd_t *ifd, struct if_pfe_multiservice_area *area, struct ifd_devinfo_buf *buf) {
  auto **list = static_cast<struct mbuf **>(buf->idb_data);
  if (ifd->ifd_pfe == nullptr || area == nullptr || list == nullptr || *list == nullptr) return EINVAL;
  auto *hdr = mtod(*list, struct rts_hdr *);
  struct rts_msg_info *opts = rts_ifmsg_new_info(list, 4, 0);
  if (opts == nullptr) return ENOMEM;
  memcpy(&opts->u.if_pfe_options, &ifd->ifd_pfe->opts, sizeof(struct if_pfe_ctx_options));
  if (rtsm_info_add(hdr, opts, list) != 0) return ENOMEM;
  struct rts_msg_info *red = rts_ifmsg_new_info(list, IF_PFE_MS_KIND_REDUNDANCY, 0);
  if (red == nullptr) return ENOMEM;
  red->u.if_pfe_redundancy_options = area->red;
  if (rtsm_info_add(hdr, red, list) != 0) return ENOMEM;
  struct rts_msg_info *ms = rts_ifmsg_new_info(list, IF_PFE_MS_KIND_OPTIONS, 0);
  if (ms == nullptr) return ENOMEM;
  // The password goes whole: it is hidden from a reader that may not
  // change the configuration where the message is encoded for it.
  ms->u.if_pfe_multiservice_options = area->ms;
  return rtsm_info_add(hdr, ms, list) != 0 ? ENOMEM : 0;
}

// ---- the bundle message ----

void put32(uint8_t *at, uint32_t v) {
  v = htonl(v);
  memcpy(at, &v, 4);
}
void put16(uint8_t *at, uint16_t v) {
  v = htons(v);
  memcpy(at, &v, 2);
}

uint32_t fpc_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }
uint32_t pic_of(const ifd_t *ifd) { return ifd->ifd_media.ifm_pic; }

bool carries_korrin_options(const ifd_t *ifd) {
  if (ifd->ifd_porttype != 78) return false;
  switch (pic_pfe_get_id(fpc_of(ifd), pic_of(ifd))) {
    case 678: case 679: case 680: case 724: return true;
    default: return false;
  }
}

void fill_options(uint8_t *b, const ifd_t *ifd, const struct if_pfe_multiservice_options *o) {
  b[28] = o->o1;
  b[29] = o->o2;
  put16(b + 30, static_cast<uint16_t>(ifd->ifd_mtu));
  b[32] = static_cast<uint8_t>(o->o7);
  put16(b + 34, static_cast<uint16_t>(o->o8));
  const uint32_t len = o->password.len < IF_PFE_MS_PASSWORD_MAX ? o->password.len : IF_PFE_MS_PASSWORD_MAX;
  put32(b + 36, len);
  memcpy(b + 40, o->password.text, len);
  memcpy(b + 172, &o->tnp_addr1, 5 * sizeof(uint32_t));  // already in network order
  put32(b + 192, o->o9);
  if (carries_korrin_options(ifd)) {
    const struct pic_korrin_options *k = pic_pfe_serv_get_options_korrin(fpc_of(ifd), pic_of(ifd));
    if (k != nullptr) {
      b[196] = k->ko_svc1;
      b[197] = k->ko_svc2;
      put16(b + 202, k->ko_svc3);
      put16(b + 204, k->ko_svc4);
      put16(b + 206, k->ko_svc5);
      put16(b + 208, k->ko_svc6);
    }
  }
  b[198] = o->o6;
  b[200] = static_cast<uint8_t>(o->o11);
  b[201] = static_cast<uint8_t>(o->o12);
  b[210] = o->o21;
}

int send_bundle(ifd_t *ifd, const struct if_pfe_multiservice_options *o, uint8_t kind, struct pfe_peer *peer) {
  auto *b = static_cast<uint8_t *>(peer_build_ipc(peer, 3, IF_PFE_MS_BUNDLE_SUBTYPE, IF_PFE_MS_BUNDLE_LEN));
  if (b == nullptr) return ENOMEM;
  memset(b, 0, IF_PFE_MS_BUNDLE_LEN);
  put32(b, ifd->ifd_index);
  b[4] = kind;
  switch (kind) {
    case 1:
      fill_options(b, ifd, o);
      break;
    case 2:
      put32(b + 8, o->ifl.idx);
      break;
    default:
      b[8] = o->o3;
      b[9] = o->o4;
      b[10] = o->o5;
      break;
  }
  if (int error = peer_send(peer, b); error != 0) return error;
  return peer_flush(peer);
}

}  // namespace

extern "C" {

int if_pfe_multiservice_iffinfo(int op, iff_t *iff, struct if_idx_obj *out, uint8_t af) {
  if (op == IFOP_DELETE || iff == nullptr || iff->iff_af != af) return 0;
  if (iff->iff_own_nh != nullptr && out != nullptr) *out = {5, 2, iff->iff_own_nh->rnh_index};
  return 0;
}

struct if_pfe_multiservice_area *if_pfe_multiservice_area_of(const ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return nullptr;
  return static_cast<struct if_pfe_multiservice_area *>(ifd->ifd_pfe->drv_state);
}

struct if_pfe_services_pic_status *if_pfe_services_pic_status_of(const ifd_t *ifd) {
  if (ifd == nullptr || ifd->ifd_pfe == nullptr) return nullptr;
  return static_cast<struct if_pfe_services_pic_status *>(ifd->ifd_pfe->drv_state2);
}

uint8_t *if_pfe_multiservice_info_password(struct rts_msg_info *info) {
  if (info == nullptr || info->type != IF_PFE_MS_KIND_OPTIONS) return nullptr;
  return info->u.if_pfe_multiservice_options.password.text;
}

int if_pfe_multiservice_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  switch (op) {
    case IFOP_ADD: return EINVAL;  // devices come only from the drivers' device adds
    case IFOP_CHANGE: return if_pfe_ifdconfig_change(ifd, nullptr, req);
    case IFOP_DELETE: return if_pfe_ifdconfig_delete(ifd);
    case IFOP_GET: return 0;
    default: return EOPNOTSUPP;
  }
}

int if_pfe_multiservice_ifdconfig_tlv(uint32_t kind, ifd_t *ifd, const void *tlv, const void *item) {
  struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifd);
  if (area == nullptr) return EINVAL;
  // An item in the other form, or a redundancy item without its record,
  // is refused before anything is touched.
  if (kind == IF_PFE_MS_KIND_REDUNDANCY && item == nullptr) {
    kern_log(LOG_WARNING, "%s: info NULL for TLV %u (%s)\n", "if_pfe_multiservice_ifdconfig_tlv", kind, ifd->ifd_name);
    return EINVAL;
  }
  if (wrong_form(kind, tlv, item)) return EINVAL;
  struct if_pfe_multiservice_options *o = &area->ms;
  seed_addresses(ifd, o);
  const auto *info = static_cast<const struct rts_msg_info *>(item);
  switch (kind) {
    case IF_PFE_MS_KIND_OPCODES:
      apply_opcodes(ifd, o, &info->u.if_opcode);
      break;
    case IF_PFE_MS_KIND_PASSWORD:
      take_password(&o->password, &info->u.password_msg);
      break;
    case IF_PFE_MS_KIND_OPTIONS:
      apply_options(o, &info->u.if_pfe_multiservice_options);
      break;
    case IF_PFE_MS_KIND_CONTROL_IFL:
      o->ifl.idx = info->u.ifl_idx.idx;
      break;
    case IF_PFE_MS_KIND_REDUNDANCY:
      area->red.state = info->u.if_pfe_redundancy_options.state;
      break;
    case IF_PFE_MS_KIND_HEALTH: {
      struct if_pfe_services_pic_status *st = if_pfe_services_pic_status_of(ifd);
      if (qrv_cap_p->replica && st != nullptr) memcpy(&st->health, static_cast<const uint8_t *>(tlv) + 4, 4);
      break;
    }
    default:
      break;
  }
  return 0;
}

int if_pfe_multiservice_devinfo(ifd_t *ifd, void *request) {
  struct if_pfe_services_pic_status *st = if_pfe_services_pic_status_of(ifd);
  if (request == nullptr) return st != nullptr ? 8 : 0;
  auto *buf = static_cast<struct ifd_devinfo_buf *>(request);
  if (buf->idb_kind == 0 || buf->idb_kind == 255) buf->idb_kind = IFINFO_TLVS;
  struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifd);
  switch (buf->idb_kind) {
    case IFINFO_TLVS:
      if (area == nullptr && st == nullptr) return EINVAL;
      if (st != nullptr) {
        if (buf->idb_data == nullptr || buf->idb_len < 8) return EINVAL;
        const uint16_t head[2] = {IF_PFE_MS_KIND_HEALTH, 8};
        memcpy(buf->idb_data, head, sizeof head);
        memcpy(static_cast<uint8_t *>(buf->idb_data) + 4, &st->health, 4);
      }
      return 0;
    case IFINFO_APPEND:
      return devinfo_records(ifd, area, buf);
    default:
      return EOPNOTSUPP;
  }
}

int if_pfe_multiservice_ifdupdate(ifd_t *ifd, struct pfe_peer *peer) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifd != NULL", __FILE__, __LINE__);
  struct if_pfe_multiservice_area *area = if_pfe_multiservice_area_of(ifd);
  if (area == nullptr) return EINVAL;
  if (!(ifd->ifd_status & IFDS_TLV_CONFIGURED)) return 0;
  return if_pfe_multiservice_sendmsg_bundle(ifd, &area->ms, IF_PFE_MS_BUNDLE_OPTIONS | IF_PFE_MS_BUNDLE_OPTION_BYTES,
                                            peer);
}

int if_pfe_multiservice_sendmsg_bundle(ifd_t *ifd, struct if_pfe_multiservice_options *options, uint32_t kinds,
                                       struct pfe_peer *peer) {
  if (ifd == nullptr) return ENOENT;
  if (options == nullptr || kinds == 0) return EINVAL;
  for (uint8_t kind = 1; kind <= 3; kind++) {
    if (!(kinds & (1u << (kind - 1)))) continue;
    if (!peer_need_send(peer, 3, IF_PFE_MS_BUNDLE_SUBTYPE, static_cast<int>(fpc_of(ifd)), 0, 1)) return 0;
    if (int error = send_bundle(ifd, options, kind, peer); error != 0) return error;
  }
  return 0;
}

}  // extern "C"
