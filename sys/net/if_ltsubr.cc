// Logical tunnel units. Two units of one lt device name each other as peers;
// once both exist each unit's encapsulation cookie is the other's
// decapsulation cookie, each unit's link is down while the other is down,
// and Ethernet units carry MACs taken from the device's address block: the
// two units of an Ethernet pair get base + 0 and base + 1, an Ethernet unit
// facing a cross-connect or VPLS unit an offset of the allocation instance of
// that unit's route table.

#include "net/if_lt.h"

#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_fr.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_vlan.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "netiso/iso_lt.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_iff.h"
#include "netvpls/vpls_lt.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kTakeMaster = 0xF91EAC86u, kTakeBackup = 0xF97EBC8Fu;
constexpr uint32_t kKeepMaster = 0x6E15379u, kKeepBackup = 0x6814370u;
constexpr uint32_t kPeerDownMask = LTF_HARDDOWN | LTF_DOWN | LTF_ADMINDOWN | LTF_CCCDOWN;
constexpr uint32_t kChangeFlags = 0x1, kChangeAddr = 0x2, kChangeMtu = 0x8, kChangeMac = 0x10, kChangeSpeed = 0x20,
                   kChangeBandwidth = 0x40;
constexpr uint16_t kPicBase = 1024;
constexpr uint32_t kObjKind = 4, kObjEncap = 0, kObjDecap = 1, kObjNh = 5, kObjPeer = 7, kObjMac = 8;
constexpr unsigned kAfInet = 2, kAfIso = 7, kAfCcc = 40, kAfVpls = 50;
constexpr int kMacReq = 6;

bool is_fr(uint8_t e) { return e == 10 || e == 11 || e == 12 || e == 13 || e == 36 || e == 71; }
bool is_ether(uint8_t e) {
  return e == 14 || e == 27 || e == 39 || e == 45 || e == 46 || e == 49 || e == 50 || e == 57;
}
bool is_addr_kind(uint8_t e) { return e == 14 || e == 57 || e == 45 || e == 46; }
bool is_xc(uint8_t e) { return e == 27 || e == 39; }
bool is_vpls(uint8_t e) { return e == 49 || e == 50; }
bool is_routed_ether(uint8_t e) { return e == 14 || e == 57; }
bool untagged_ok(uint8_t e) { return e == 14 || e == 39 || e == 45 || e == 49; }
bool ccc_kind(uint8_t e) { return e == 13 || e == 36 || e == 71 || is_xc(e) || is_vpls(e); }

// One device's MAC block: how many offsets an instance has and the
// instances, one per route table of the cross-connect or VPLS families
// served, in key order.
struct lt_mac_inst {
  lt_mac_inst *mi_next;
  uint16_t mi_key;
  uint32_t mi_bits[2];
};
struct lt_dev {
  lt_dev *ld_next;
  ifd_t *ld_ifd;
  uint8_t ld_macs;
  lt_mac_inst *ld_insts;
};
lt_dev *lt_devs;

lt_dev *dev_state(const ifd_t *ifd) {
  for (lt_dev *d = lt_devs; d != nullptr; d = d->ld_next)
    if (d->ld_ifd == ifd) return d;
  return nullptr;
}

lt_mac_inst *inst_find(lt_dev *d, uint16_t key) {
  for (lt_mac_inst *i = d->ld_insts; i != nullptr; i = i->mi_next)
    if (i->mi_key == key) return i;
  return nullptr;
}

void inst_remove(lt_dev *d, lt_mac_inst *inst) {
  for (lt_mac_inst **pp = &d->ld_insts; *pp != nullptr; pp = &(*pp)->mi_next)
    if (*pp == inst) {
      *pp = inst->mi_next;
      free(inst, M_IFLOGICAL);
      return;
    }
}

bool inst_empty(const lt_mac_inst *i) { return i->mi_bits[0] == 0 && i->mi_bits[1] == 0; }
uint32_t off_bit(unsigned off) { return 0x80000000u >> (off % 32); }

lt_ifl *lt_unit(const ifl_t *ifl) { return reinterpret_cast<lt_ifl *>(const_cast<ifl_t *>(ifl)); }
struct if_tunnel *tun_of(const ifl_t *ifl) { return &lt_unit(ifl)->lt_tu.tu_tun; }
bool has_mac(const ifl_t *ifl) { return lt_unit(ifl)->lt_mac_rec[0] != 0; }

// The additional information of the replicated request being applied on a
// backup engine, NULL when there is none.
struct if_idx_obj *replicated_addi(int type, const char *assertion) {
  struct rtcb *rtcb = current_rtcb;
  if (!qrv_backup_replicated() || rtcb == nullptr || !rtcb->rtcb_addi_valid || rtcb->rtcb_addi == nullptr)
    return nullptr;
  if (rtcb->rtcb_type != type)
    panic("Assertion %s (file %s, line %d) failed!", assertion, "../../../../src/sys/net/if_ltsubr", 1400);
  return static_cast<struct if_idx_obj *>(rtcb->rtcb_addi);
}

bool addi_value(const struct if_idx_obj *addi, uint32_t slot, uint32_t *out) {
  for (unsigned i = 0; addi != nullptr && i < IFL_ADDI_OBJS; i++)
    if (addi[i].io_kind == kObjKind && addi[i].io_slot == slot) {
      *out = addi[i].io_value;
      return true;
    }
  return false;
}

const char kUnitAssert[] = "addi && current_rtcb->rtcb_type == 6";

void set_peer_subunit_from_info(lt_ifl *lt) {
  uint32_t v;
  if (addi_value(replicated_addi(RTCB_TYPE_IFL, kUnitAssert), kObjPeer, &v)) lt->lt_peer_unit = v;
}
void set_mac_offset_from_info(lt_ifl *lt) {
  uint32_t v;
  if (addi_value(replicated_addi(RTCB_TYPE_IFL, kUnitAssert), kObjMac, &v)) lt->lt_rep_mac_off = static_cast<uint16_t>(v);
}
void set_cookies_from_info(lt_ifl *lt) {
  struct if_tunnel *t = &lt->lt_tu.tu_tun;
  const struct if_idx_obj *addi = replicated_addi(RTCB_TYPE_IFL, kUnitAssert);
  uint32_t v;
  if (addi_value(addi, kObjEncap, &v)) t->tun_encaps_cookie = static_cast<uint16_t>(t->tun_cookie_base + v);
  if (addi_value(addi, kObjDecap, &v)) t->tun_decaps_cookie = static_cast<uint16_t>(t->tun_cookie_base + v);
}

// Information element 114 of a request's TLVs: the peer unit number.
bool info_peer(const struct ifd_devinfo_buf *info, uint32_t *out) {
  if (info == nullptr || info->idb_kind != IFINFO_TLVS || info->idb_data == nullptr) return false;
  const auto *p = static_cast<const uint8_t *>(info->idb_data);
  uint32_t remain = info->idb_len;
  while (remain >= 4) {
    uint16_t type, len;
    memcpy(&type, p, 2);
    memcpy(&len, p + 2, 2);
    if (len < 4 || len > remain) return false;
    if (type == LT_INFO_PEER && len >= 8) {
      memcpy(out, p + 4, 4);
      return true;
    }
    p += len;
    remain -= len;
  }
  return false;
}

uint64_t request_bandwidth(const struct iflconfig_req *req) {
  return static_cast<uint64_t>(req->ilr_options[1]) << 32 | req->ilr_options[0];
}
uint64_t device_speed(const ifd_t *ifd) {
  return static_cast<uint64_t>(ifd->ifd_media.ifm_words[1]) << 32 | ifd->ifd_media.ifm_words[0];
}

void announce(ifl_t *ifl, uint32_t change) {
  if (ifl != nullptr && change != 0) ifl_change(ifl, change);
}

// ---- link addresses ----

int fr_dlci_config(ifl_t *ifl, int op, const struct sockaddr *addr, uint32_t *change) {
  if (addr == nullptr) return op == IFOP_ADD ? EDESTADDRREQ : 0;
  unsigned alen = 0;
  const uint8_t *a = sdl_addr_bytes(addr, &alen);
  if (a == nullptr || alen == 0) return op == IFOP_ADD ? EDESTADDRREQ : 0;
  uint8_t b[4] = {};
  memcpy(b, a, alen < 4 ? alen : 4);
  uint32_t w = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
  unsigned len;
  if (b[1] & 1) {
    len = 2;
    w &= 0xF1FDu;
  } else if (b[2] & 1) {
    len = 3;
    w &= 0xFFF1FDu;
  } else {
    len = 4;
    w &= 0xFFFFF1FDu;
  }
  if ((w & 0xff) == 0 && ((w >> 8) & 0xff) == 0x01) return EADDRINUSE;
  if (alen != len) return ERANGE;
  if (w != ifl->ifl_fr_hdlci || len != ifl->ifl_fr_dlci_len) {
    ifl->ifl_fr_hdlci = w;
    ifl->ifl_fr_dlci_len = static_cast<uint8_t>(len);
    lt_unit(ifl)->lt_fr_addr = w;
    lt_unit(ifl)->lt_fr_alen = static_cast<uint8_t>(len);
    *change |= kChangeAddr;
  }
  return 0;
}

int ether_vlan_id_config(ifl_t *ifl, const struct sockaddr *addr, uint32_t *change) {
  lt_ifl *lt = lt_unit(ifl);
  if (addr == nullptr) return untagged_ok(ifl->ifl_encap) ? 0 : EDESTADDRREQ;
  struct vlan_spec s;
  if (!ether_vlan_spec_of(addr, &s)) return EINVAL;
  if (s.vs_vid > 4094 || s.vs_ntags > 1) return EINVAL;
  if (s.vs_vid == lt->lt_vlan_id && s.vs_inner == lt->lt_vlan_inner && s.vs_ntags == lt->lt_vlan_ntags) return 0;
  if (ifl->ifl_iffs != nullptr) return EINVAL;
  lt->lt_vlan_id = s.vs_vid;
  lt->lt_vlan_inner = s.vs_inner;
  lt->lt_vlan_ntags = s.vs_ntags;
  lt->lt_vlan_tpid = s.vs_tpid != 0 ? s.vs_tpid : 0x8100;
  lt->lt_has_vlan = s.vs_ntags != 0;
  *change |= kChangeAddr;
  return 0;
}

int link_encaps_update(ifl_t *ifl, int op, const struct sockaddr *addr, uint32_t *change) {
  const uint8_t e = ifl->ifl_encap;
  if (is_fr(e) && e != 12) return fr_dlci_config(ifl, op, addr, change);
  if (is_ether(e)) return ether_vlan_id_config(ifl, addr, change);
  return EINVAL;
}

// ---- MAC addresses and the VPLS peer's static route ----

void mac_rec_fill(lt_ifl *lt, const ifd_t *ifd, unsigned off) {
  memset(lt->lt_mac_rec, 0, sizeof lt->lt_mac_rec);
  const struct sockaddr *base = ifd->ifd_addrs[0];
  if (base != nullptr) memcpy(lt->lt_mac_rec, base, base->sa_len < LT_MAC_REC_LEN ? base->sa_len : LT_MAC_REC_LEN);
  unsigned alen = 0;
  const uint8_t *mac = base != nullptr ? sdl_addr_bytes(base, &alen) : nullptr;
  uint8_t *m = lt->lt_mac_rec + 12;
  if (mac != nullptr && alen == ETHER_ADDR_LEN) memcpy(m, mac, ETHER_ADDR_LEN);
  // The offset is added to the MAC as one big-endian number.
  unsigned carry = off;
  for (int i = ETHER_ADDR_LEN - 1; i >= 0 && carry != 0; i--) {
    carry += m[i];
    m[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  if (lt->lt_mac_rec[0] == 0) lt->lt_mac_rec[0] = LT_MAC_REC_LEN;
}

struct smac_req {
  uint32_t sr_ifl_index;
  uint16_t sr_alen;
  uint8_t sr_op, sr_pad;
  uint8_t sr_mac[ETHER_ADDR_LEN];
};

int smac_request(ifl_t *vpls, const ifl_t *unit, int op, uint32_t nh_index) {
  auto *r = static_cast<smac_req *>(malloc(sizeof(smac_req), M_TEMP, M_NOWAIT | M_ZERO));
  if (r == nullptr) return ENOMEM;
  r->sr_ifl_index = vpls->ifl_index;
  r->sr_alen = ETHER_ADDR_LEN;
  r->sr_op = static_cast<uint8_t>(op);
  memcpy(r->sr_mac, lt_unit(unit)->lt_mac_rec + 12, ETHER_ADDR_LEN);
  int e = vpls_update_static_smac(reinterpret_cast<const uint8_t *>(r), sizeof *r, op, nh_index,
                                  &lt_unit(vpls)->lt_smac_route);
  free(r, M_TEMP);
  return e;
}

int vpls_add_peer_mac_addr_route(ifl_t *vpls, ifl_t *unit, uint32_t nh_index) {
  if (lt_unit(vpls)->lt_smac_route != nullptr || !has_mac(unit)) return 0;
  return smac_request(vpls, unit, 1, nh_index);
}

void vpls_del_peer_mac_addr_route(ifl_t *vpls, ifl_t *unit) {
  if (lt_unit(vpls)->lt_smac_route == nullptr) return;
  (void)smac_request(vpls, unit, 3, 0);
  lt_unit(vpls)->lt_smac_route = nullptr;
}

// The replicated next-hop index of a static MAC route: 6 a unit request,
// 7 a family request; 0 without additional information, -1 other types.
int addi_get_nhidx(uint32_t *out, int type) {
  *out = 0;
  if (type != RTCB_TYPE_IFL && type != RTCB_TYPE_IFF) return -1;
  const struct if_idx_obj *addi =
      replicated_addi(type, type == RTCB_TYPE_IFL ? kUnitAssert : "addi && current_rtcb->rtcb_type == 7");
  (void)addi_value(addi, kObjNh, out);
  return 0;
}

const char *fn_name(int op) { return op == 1 ? "lt_ifl_peer_update" : "lt_iff_peer_update"; }

// ---- announcements of a peer's families ----

void peer_families_refresh(ifl_t *peer) {
  for (iff_t *f = peer->ifl_iffs; f != nullptr; f = f->iff_next) {
    lt_iff_nh_change(f);
    if (is_routed_ether(peer->ifl_encap) && has_mac(peer)) {
      if (f->iff_af == kAfInet) arp_ifaddrchange(f);
      if (f->iff_af == kAfIso) iso_ether_ifaddrchange(f);
    }
    for (ifa_t *a = f->iff_addrs; a != nullptr; a = a->ifa_next)
      for (void *nh : a->ifa_nh)
        if (nh != nullptr) rnh_change(static_cast<rnh_t *>(nh));
  }
}

}  // namespace

extern "C" {

bool lt_ifd_is_lt(const ifd_t *ifd) { return dev_state(ifd) != nullptr; }

struct lt_ifl *lt_of(const ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_link_type != LT_LINK_TYPE || !(ifl->ifl_kflags & IFLK_TUNNEL) ||
      !lt_ifd_is_lt(ifl->ifl_dev))
    return nullptr;
  return lt_unit(ifl);
}

ifl_t *lt_peer(const ifl_t *ifl) {
  const lt_ifl *lt = lt_of(ifl);
  if (lt == nullptr) return nullptr;
  ifl_t *p = ifl_find(ifl->ifl_dev, lt->lt_peer_unit);
  // A peer is a unit that names this one back: a third unit naming one of
  // a pair does not take part in it.
  if (p == nullptr || p == ifl || lt_of(p) == nullptr || lt_unit(p)->lt_peer_unit != ifl->ifl_subunit) return nullptr;
  return p;
}

struct ifl *lt_peer_ifl(struct ifl *ifl) { return lt_peer(ifl); }

const uint8_t *lt_ifl_mac(const ifl_t *ifl) {
  const lt_ifl *lt = lt_of(ifl);
  return lt != nullptr && lt->lt_mac_rec[0] != 0 && is_ether(ifl->ifl_encap) ? lt->lt_mac_rec + 12 : nullptr;
}

uint8_t lt_ifl_encaps_to_ucode_encaps(uint8_t encaps) {
  switch (encaps) {
    case 10: case 11: case 12: return 1;
    case 13: return 2;
    case 14: return 3;
    case 57: return 11;
    case 45: return 4;
    case 46: return 12;
    case 39: case 27: return 5;
    case 49: case 50: return 6;
    default: return 0;
  }
}

int lt_ifl_l2hdr_compute(ifl_t *ifl, const struct lt_vpls_ctx *ctx, const uint8_t *hdr, int hdrlen, uint8_t *out) {
  const lt_ifl *lt = lt_of(ifl);
  const uint16_t cookie = lt != nullptr ? lt->lt_tu.tu_tun.tun_encaps_cookie : 0;
  uint8_t code = lt_ifl_encaps_to_ucode_encaps(lt != nullptr ? lt->lt_peer_encap : 0);
  if (ctx != nullptr && (ctx->lvc_flags & 0x10) && (code == 3 || code == 4 || code == 11 || code == 12)) code |= 0x10;
  if (hdr != nullptr && hdrlen > 0) memmove(out + LT_PREFIX_LEN, hdr, static_cast<size_t>(hdrlen));
  out[0] = static_cast<uint8_t>(cookie >> 8);
  out[1] = static_cast<uint8_t>(cookie);
  out[2] = 0x80;
  out[3] = code;
  return LT_PREFIX_LEN + (hdr != nullptr && hdrlen > 0 ? hdrlen : 0);
}

int lt_ether_hdr_build(uint8_t *buf, ifl_t *ifl, const uint8_t *mac) {
  if (mac != nullptr) memcpy(buf, mac, ETHER_ADDR_LEN);
  else memset(buf, 0, ETHER_ADDR_LEN);
  const uint8_t *own = lt_ifl_mac(ifl);
  if (own != nullptr) memcpy(buf + ETHER_ADDR_LEN, own, ETHER_ADDR_LEN);
  else memset(buf + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
  const lt_ifl *lt = lt_of(ifl);
  int len = ETHER_HDR_LEN;
  if (lt != nullptr && lt->lt_has_vlan) {
    buf[12] = static_cast<uint8_t>(lt->lt_vlan_tpid >> 8);
    buf[13] = static_cast<uint8_t>(lt->lt_vlan_tpid);
    buf[14] = static_cast<uint8_t>(lt->lt_vlan_id >> 8);
    buf[15] = static_cast<uint8_t>(lt->lt_vlan_id);
    len = ETHER_HDR_LEN + 4;
  }
  buf[len - 2] = buf[len - 1] = 0;
  return len;
}

const uint8_t *lt_vpls_get_peer_mac_addr(const ifl_t *ifl) {
  if (lt_of(ifl) == nullptr || !is_vpls(ifl->ifl_encap)) return nullptr;
  return lt_ifl_mac(lt_peer(ifl));
}

int lt_ifl_alloc_mac_addr(ifl_t *ifl, ifl_t *peer, int type) {
  lt_ifl *lt = lt_unit(ifl);
  if (lt->lt_mac_rec[0] != 0) panic("lt_ifl_alloc_mac_addr() : MAC addr already allocated");
  const uint8_t pe = peer->ifl_encap;
  unsigned off;
  if (is_addr_kind(pe)) {
    off = ifl->ifl_subunit >= peer->ifl_subunit ? 1 : 0;
  } else if (is_xc(pe) || is_vpls(pe)) {
    iff_t *f = iff_find(peer, is_xc(pe) ? kAfCcc : kAfVpls);
    if (f == nullptr) return ENOENT;
    lt_dev *d = dev_state(ifl->ifl_dev);
    if (d == nullptr) return ENOENT;
    lt_mac_inst *inst = inst_find(d, f->iff_rtb_id);
    if (inst == nullptr) {
      inst = static_cast<lt_mac_inst *>(malloc(sizeof(lt_mac_inst), M_IFLOGICAL, M_NOWAIT | M_ZERO));
      if (inst == nullptr) return ENOMEM;
      inst->mi_key = f->iff_rtb_id;
      lt_mac_inst **pp = &d->ld_insts;
      while (*pp != nullptr && (*pp)->mi_key < inst->mi_key) pp = &(*pp)->mi_next;
      inst->mi_next = *pp;
      *pp = inst;
    }
    if (qrv_backup_replicated()) {
      off = lt->lt_rep_mac_off;
    } else {
      off = LT_MAC_NONE;
      for (unsigned w = 0; w < 2 && off == LT_MAC_NONE; w++) {
        if (w == 1 && d->ld_macs <= 32) break;
        for (unsigned b = 0; b < 32; b++)
          if (!(inst->mi_bits[w] & (0x80000000u >> b))) {
            off = w * 32 + b;
            break;
          }
      }
    }
    if (off == LT_MAC_NONE || off >= d->ld_macs) {
      lt->lt_mac_off = LT_MAC_NONE;
      if (inst_empty(inst)) inst_remove(d, inst);
      return ENOSPC;
    }
    inst->mi_bits[off / 32] |= off_bit(off);
  } else {
    return EPROTONOSUPPORT;
  }
  mac_rec_fill(lt, ifl->ifl_dev, off);
  lt->lt_mac_off = static_cast<uint16_t>(off);
  if (is_vpls(pe)) {
    uint32_t nh = 0;
    if (qrv_backup_replicated()) (void)addi_get_nhidx(&nh, type);
    (void)vpls_add_peer_mac_addr_route(peer, ifl, nh);
  }
  return 0;
}

void lt_ifl_free_mac_addr(ifl_t *ifl, ifl_t *peer) {
  lt_ifl *lt = lt_unit(ifl);
  const uint8_t pe = peer->ifl_encap;
  if (is_addr_kind(pe)) {
    memset(lt->lt_mac_rec, 0, sizeof lt->lt_mac_rec);
    lt->lt_mac_off = LT_MAC_NONE;
    return;
  }
  if (!(is_xc(pe) || is_vpls(pe)) || lt->lt_mac_off == LT_MAC_NONE) return;
  if (is_vpls(pe)) vpls_del_peer_mac_addr_route(peer, ifl);
  iff_t *f = iff_find(peer, is_xc(pe) ? kAfCcc : kAfVpls);
  if (f == nullptr) panic("lt_ifl_free_mac_addr : no iff found");
  lt_dev *d = dev_state(ifl->ifl_dev);
  lt_mac_inst *inst = d != nullptr ? inst_find(d, f->iff_rtb_id) : nullptr;
  if (inst == nullptr) panic("lt_ifl_free_mac_addr : no MAC allocation instance");
  const unsigned off = lt->lt_mac_off;
  if (off >= d->ld_macs) panic("lt_ifl_free_mac_addr : offset out of bound");
  inst->mi_bits[off / 32] &= ~off_bit(off);
  if (inst_empty(inst)) inst_remove(d, inst);
  memset(lt->lt_mac_rec, 0, sizeof lt->lt_mac_rec);
  lt->lt_mac_off = LT_MAC_NONE;
}

void lt_ifl_update_flags(ifl_t *ifl, ifl_t *peer, uint32_t *ifl_change, uint32_t *peer_change) {
  uint32_t s = ifl->ifl_status, ps = peer != nullptr ? peer->ifl_status : 0;
  if (is_addr_kind(ifl->ifl_encap)) s = has_mac(ifl) ? s & ~LTF_HARDDOWN : s | LTF_HARDDOWN;
  if (peer != nullptr && is_addr_kind(peer->ifl_encap)) ps = has_mac(peer) ? ps & ~LTF_HARDDOWN : ps | LTF_HARDDOWN;
  s = peer == nullptr || (ps & kPeerDownMask) ? s | LTF_LINKDOWN : s & ~LTF_LINKDOWN;
  if (peer != nullptr) ps = (s & kPeerDownMask) ? ps | LTF_LINKDOWN : ps & ~LTF_LINKDOWN;
  if (s != ifl->ifl_status) {
    ifl->ifl_status = s;
    if (ifl_change != nullptr) *ifl_change |= kChangeFlags;
  }
  if (peer != nullptr && ps != peer->ifl_status) {
    peer->ifl_status = ps;
    if (peer_change != nullptr) *peer_change |= kChangeFlags;
  }
}

void lt_ifl_peer_update(ifl_t *ifl, int op) {
  ifl_t *peer = lt_peer(ifl);
  uint32_t uchg = 0, pchg = 0;
  if (peer == nullptr) {
    lt_ifl_update_flags(ifl, nullptr, &uchg, nullptr);
    if (op != IFOP_ADD) announce(ifl, uchg);
    return;
  }
  lt_ifl *lt = lt_unit(ifl), *pl = lt_unit(peer);
  switch (op) {
    case IFOP_ADD: {
      if (is_addr_kind(ifl->ifl_encap)) {
        int e = lt_ifl_alloc_mac_addr(ifl, peer, kMacReq);
        if (vpls_debug) {
          if (e == 0)
            kern_log(LOG_DEBUG, "%s: MAC allocated for ifl %s.%u err %d", fn_name(1), ifl->ifl_dev->ifd_name,
                     ifl->ifl_subunit, e);
          else
            kern_log(LOG_DEBUG, "%s: MAC allocation failed for ifl %s.%u: err %d", fn_name(1),
                     ifl->ifl_dev->ifd_name, ifl->ifl_subunit, e);
        }
      }
      if (is_addr_kind(peer->ifl_encap) && !is_xc(ifl->ifl_encap) && !is_vpls(ifl->ifl_encap)) {
        int e = lt_ifl_alloc_mac_addr(peer, ifl, kMacReq);
        if (e == 0) pchg |= kChangeMac;
        if (vpls_debug) {
          if (e == 0)
            kern_log(LOG_DEBUG, "%s: MAC allocated for peer ifl %s.%u", fn_name(1), peer->ifl_dev->ifd_name,
                     peer->ifl_subunit);
          else
            kern_log(LOG_DEBUG, "%s: MAC allocation failed for peer ifl %s.%u, err %d", fn_name(1),
                     peer->ifl_dev->ifd_name, peer->ifl_subunit, e);
        }
      }
      lt->lt_tu.tu_tun.tun_encaps_cookie = pl->lt_tu.tu_tun.tun_decaps_cookie;
      pl->lt_tu.tu_tun.tun_encaps_cookie = lt->lt_tu.tu_tun.tun_decaps_cookie;
      lt->lt_peer_encap = peer->ifl_encap;
      pl->lt_peer_encap = ifl->ifl_encap;
      lt->lt_paired = pl->lt_paired = 1;
      pchg |= kChangeAddr;
      lt_ifl_update_flags(ifl, peer, &uchg, &pchg);
      announce(peer, pchg);
      peer_families_refresh(peer);
      if (is_vpls(peer->ifl_encap))
        if (iff_t *v = iff_find(peer, kAfVpls); v != nullptr) lt_iff_vpls_routes_update(v, IFOP_ADD);
      break;
    }
    case IFOP_CHANGE:
      lt_ifl_update_flags(ifl, peer, &uchg, &pchg);
      announce(peer, pchg);
      break;
    case IFOP_DELETE:
      pl->lt_tu.tu_tun.tun_encaps_cookie = 0;
      pchg |= kChangeAddr;
      if (is_addr_kind(ifl->ifl_encap)) lt_ifl_free_mac_addr(ifl, peer);
      if (is_addr_kind(peer->ifl_encap)) lt_ifl_free_mac_addr(peer, ifl);
      lt->lt_paired = pl->lt_paired = 0;
      pl->lt_peer_encap = 0;
      lt_ifl_update_flags(peer, nullptr, &pchg, nullptr);
      announce(peer, pchg);
      if (is_vpls(peer->ifl_encap))
        if (iff_t *v = iff_find(peer, kAfVpls); v != nullptr) lt_iff_vpls_routes_update(v, IFOP_DELETE);
      break;
    default: break;
  }
}

int lt_ifl_ccc_status_change(ifl_t *ifl, uint32_t down) {
  if (lt_of(ifl) == nullptr) return 0;
  const uint32_t s = down ? ifl->ifl_status | LTF_CCCDOWN : ifl->ifl_status & ~LTF_CCCDOWN;
  if (s == ifl->ifl_status) return 0;
  ifl->ifl_status = s;
  lt_ifl_peer_update(ifl, IFOP_CHANGE);
  ifl_change(ifl, kChangeFlags);
  return 0;
}

int lt_set_mtu(ifl_t *ifl, uint32_t mtu) {
  lt_unit(ifl)->lt_cfg_mtu = mtu;
  if (ifl->ifl_mtu == mtu) return 0;
  ifl->ifl_mtu = mtu;
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
    if (f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr) (void)f->iff_procs->ifchange(f, 0x8000, 0);
  return kChangeMtu;
}

int lt_ifd_attach(ifd_t *ifd, unsigned macs) {
  if (macs > LT_MAX_MACS) return EINVAL;
  if (dev_state(ifd) != nullptr) return EEXIST;
  auto *d = static_cast<lt_dev *>(malloc(sizeof(lt_dev), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (d == nullptr) return ENOMEM;
  d->ld_ifd = ifd;
  d->ld_macs = static_cast<uint8_t>(macs);
  d->ld_next = lt_devs;
  lt_devs = d;
  ifd->ifd_encap = LT_IFD_LINK_TYPE;
  ifd->ifd_media_type = LT_MEDIA;
  ifd->ifd_ops.iflconfig = lt_iflconfig;
  ifd->ifd_ops.iffconfig = lt_iffconfig;
  ifd->ifd_ops.input = lt_input_op;
  ifd->ifd_ops.iffinfo = lt_iffinfo;
  return 0;
}

void lt_ifd_detach(ifd_t *ifd) {
  for (lt_dev **pp = &lt_devs; *pp != nullptr; pp = &(*pp)->ld_next)
    if ((*pp)->ld_ifd == ifd) {
      lt_dev *d = *pp;
      *pp = d->ld_next;
      while (d->ld_insts != nullptr) inst_remove(d, d->ld_insts);
      free(d, M_IFLOGICAL);
      return;
    }
}

}  // extern "C"

namespace {

void unit_free(lt_ifl *lt) {
  if_tunnel_cookie_giveback(&lt->lt_tu.tu_tun);
  free(lt, M_IFLOGICAL);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  const bool backup = qrv_backup_replicated();
  if (req->ilr_encap == nullptr) return EINVAL;
  const uint32_t flags = req->ilr_status & (backup ? kTakeBackup : kTakeMaster);
  auto *lt = static_cast<lt_ifl *>(malloc(sizeof(lt_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (lt == nullptr) return ENOMEM;
  ifl_t *ifl = &lt->lt_tu.tu_ifl;
  ifl->ifl_kflags |= IFLK_TUNNEL;
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_dev = ifd;
  ifl->ifl_speed = req->ilr_speed != 0 ? req->ilr_speed : device_speed(ifd);
  ifl->ifl_index = req->ilr_index;
  const uint64_t bw = request_bandwidth(req);
  ifl->ifl_bandwidth = bw != 0 ? bw : device_speed(ifd);
  ifl->ifl_link_type = LT_LINK_TYPE;
  ifl->ifl_subtype = LT_LINK_TYPE;
  ifl->ifl_encap = req->ilr_encap->ier_encap;
  ifl->ifl_stats = lt->lt_tu.tu_stats;
  ifl->ifl_status = flags;
  if (!is_ether(ifl->ifl_encap)) ifl->ifl_status |= LTF_P2P;
  lt->lt_mac_off = lt->lt_rep_mac_off = LT_MAC_NONE;
  if (backup) {
    set_peer_subunit_from_info(lt);
    set_mac_offset_from_info(lt);
  } else {
    (void)info_peer(req->ilr_info, &lt->lt_peer_unit);
  }
  uint32_t change = 0;
  if (int e = link_encaps_update(ifl, IFOP_ADD, req->ilr_addr, &change); e != 0) {
    free(lt, M_IFLOGICAL);
    return e;
  }
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_lrid = req->ilr_lrid;
  struct if_tunnel *t = &lt->lt_tu.tu_tun;
  t->tun_ifl = ifl;
  t->tun_cookie_base = ifd->ifd_media.ifm_class == TUN_IFTYPE_PIC ? kPicBase : 0;
  if (backup) set_cookies_from_info(lt);
  else ifl->ifl_status |= LTF_MASTER;
  if (int e = if_tunnel_cookie_get(t); e != 0) {
    free(lt, M_IFLOGICAL);
    return e > 0 ? e : ENOMEM;
  }
  lt_ifl_peer_update(ifl, IFOP_ADD);
  const uint32_t mtu = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : ifd->ifd_mtu != 0 ? ifd->ifd_mtu : 0xffffffffu;
  (void)lt_set_mtu(ifl, mtu);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    lt_ifl_peer_update(ifl, IFOP_DELETE);
    unit_free(lt);
    return e > 0 ? e : ENOMEM;
  }
  t->tun_encap_ifl = ifl->ifl_index;
  *out = ifl;
  return 0;
}

int unit_change(ifl_t *ifl, struct iflconfig_req *req) {
  const bool backup = qrv_backup_replicated();
  lt_ifl *lt = lt_unit(ifl);
  const uint32_t mask = backup ? kTakeBackup : kTakeMaster;
  const uint32_t flags = req->ilr_status & mask;
  if (backup && ccc_kind(ifl->ifl_encap)) (void)lt_ifl_ccc_status_change(ifl, req->ilr_status & LTF_CCCDOWN);
  uint32_t peer_unit = lt->lt_peer_unit;
  if (backup) {
    struct if_idx_obj *addi = replicated_addi(RTCB_TYPE_IFL, kUnitAssert);
    uint32_t v;
    if (addi_value(addi, kObjPeer, &v)) peer_unit = v;
    if (addi_value(addi, kObjMac, &v)) lt->lt_rep_mac_off = static_cast<uint16_t>(v);
  } else {
    (void)info_peer(req->ilr_info, &peer_unit);
  }
  uint32_t change = 0;
  if (int e = link_encaps_update(ifl, IFOP_CHANGE, req->ilr_addr, &change); e != 0) return e;
  if (peer_unit != lt->lt_peer_unit) {
    // A new peer: the old pair comes apart before the new one forms.
    lt_ifl_peer_update(ifl, IFOP_DELETE);
    lt->lt_peer_unit = peer_unit;
    lt_ifl_peer_update(ifl, IFOP_ADD);
    change |= kChangeAddr;
  }
  if (req->ilr_snmp_index != 0) ifl->ifl_snmp_index = req->ilr_snmp_index;
  if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != ifl->ifl_mtu) change |= static_cast<uint32_t>(lt_set_mtu(ifl, req->ilr_cfg_mtu));
  if ((ifl->ifl_status & mask) != flags) {
    ifl->ifl_status = flags | (ifl->ifl_status & (backup ? kKeepBackup : kKeepMaster));
    change |= kChangeFlags;
  }
  if (req->ilr_speed != 0 && req->ilr_speed != ifl->ifl_speed) {
    ifl->ifl_speed = req->ilr_speed;
    change |= kChangeSpeed;
  }
  const uint64_t bw = request_bandwidth(req);
  if ((bw != 0 && bw != ifl->ifl_bandwidth) || (bw == 0 && ifl->ifl_bandwidth != device_speed(ifl->ifl_dev))) {
    ifl->ifl_bandwidth = bw != 0 ? bw : device_speed(ifl->ifl_dev);
    change |= kChangeBandwidth;
  }
  if (change & kChangeFlags) lt_ifl_peer_update(ifl, IFOP_CHANGE);
  announce(ifl, change);
  return 0;
}

void unit_delete(ifl_t *ifl) {
  lt_ifl *lt = lt_unit(ifl);
  lt_ifl_peer_update(ifl, IFOP_DELETE);
  if_tunnel_cookie_free(&lt->lt_tu.tu_tun);
  ifl->ifl_addr = nullptr;
  ifl_detach(ifl);
  free(lt, M_IFLOGICAL);
}

}  // namespace

extern "C" {

int lt_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD:
      if (out == nullptr) return EINVAL;
      *out = nullptr;
      return unit_add(ifd, req, out);
    case IFOP_CHANGE:
      if (lt_of(ifl) == nullptr) return EINVAL;
      if (out != nullptr) *out = ifl;
      return unit_change(ifl, req);
    case IFOP_DELETE:
      if (lt_of(ifl) == nullptr) return EINVAL;
      if (ifl->ifl_iffs != nullptr) return EISCONN;
      if (out != nullptr) *out = nullptr;
      unit_delete(ifl);
      return 0;
    default: return EOPNOTSUPP;
  }
}

int lt_input(ifd_t *ifd, struct mbuf *m) {
  ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
  if (ifl == nullptr || ifl->ifl_dev != ifd || lt_of(ifl) == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (is_fr(ifl->ifl_encap)) return fr_input(ifd, m);
  if (is_ether(ifl->ifl_encap)) return ether_input(ifd, m);
  m_freem(m);
  return EOPNOTSUPP;
}

void lt_input_op(ifd_t *ifd, struct mbuf *m) { (void)lt_input(ifd, m); }

int lt_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *win) {
  const lt_ifl *lt = lt_of(ifl);
  if (op == IFOP_DELETE || win == nullptr || lt == nullptr) return 0;
  if (win->idb_kind == 0 || win->idb_kind == 255) win->idb_kind = IFINFO_TLVS;
  struct if_idx_obj objs[5];
  unsigned n = 0;
  const struct if_tunnel *t = &lt->lt_tu.tu_tun;
  const uint16_t base = t->tun_cookie_base;
  objs[n++] = {kObjKind, kObjEncap, static_cast<uint32_t>((t->tun_encaps_cookie - base) & TUN_COOKIE_MASK)};
  objs[n++] = {kObjKind, kObjDecap, static_cast<uint32_t>((t->tun_decaps_cookie - base) & TUN_COOKIE_MASK)};
  objs[n++] = {kObjKind, kObjPeer, lt->lt_peer_unit};
  if (is_addr_kind(ifl->ifl_encap)) objs[n++] = {kObjKind, kObjMac, lt->lt_mac_off};
  // A VPLS peer's next hop counts for an attachment circuit or a
  // bridge-core family.
  if (ifl_t *peer = lt_peer(ifl); peer != nullptr && is_vpls(peer->ifl_encap))
    if (iff_t *v = iff_find(peer, kAfVpls); v != nullptr && v->iff_own_nh != nullptr) {
      const struct vpls_iff_aux *aux = vpls_iff_aux_table(peer->ifl_index);
      if ((aux != nullptr && aux->viff_ce_facing != 0) || (v->iff_flags & VIFF_F_BRIDGE_CORE))
        objs[n++] = {kObjKind, kObjNh, v->iff_own_nh->rnh_index};
    }
  if (win->idb_kind == IFINFO_TLVS) {
    // The peer element first, then the index objects.
    if (win->idb_data == nullptr) return 0;
    auto *p = static_cast<uint8_t *>(win->idb_data);
    const uint16_t type = LT_INFO_PEER, len = 8;
    memcpy(p, &type, 2);
    memcpy(p + 2, &len, 2);
    memcpy(p + 4, &lt->lt_peer_unit, 4);
    win->idb_len = 8;
    (void)if_info_obj_index(win, 8, objs, n);
    return 0;
  }
  return if_info_obj_index_idl(win, objs, n);
}

}  // extern "C"
