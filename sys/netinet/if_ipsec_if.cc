// IPsec tunnel units and their IPv4 family. The kernel does no
// cryptography here: a packet routed to the family gets the rewrite string
// of the SA bound to it in front and goes to the encryption-services
// device, whose card applies the SA. The unit holds the tunnel block whose
// endpoints key the decapsulation route; its MTU is the smaller of the
// configured MTU and the tunnel's path MTU, and the family's is 100 less.

#include "netinet/if_ipsec_if.h"

#include "net/if_dsc.h"
#include "net/if_family.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in_ipip.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_var.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/if_pfe_qstats.h"
#include "netrtsock/rtsock.h"
#include "nettag/tag_nh.h"
#include "nettag/tag_pseudo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Carries configuration, tunnel reports and routed packets through a unit and its family.
// ipsec_iflconfig builds the unit and its decapsulation route, and in_ipsec_iffconfig hangs the
// family with its procedure table under it. Whether is_encrypt_nh is set decides the type of the
// address and own next hops, and with it whether ipsec_getrewrite yields a string. in_ipsec_output
// puts that string in front of the packet and hands the fragments to the device. MTU changes from
// either configuration or the tunnel meet in ipsec_set_mtu.
constexpr uint32_t kUnitFlags = 0xf91eacd6u, kUnitFlagsReplica = 0xf97ebcdfu;
// The bitwise complements of the two masks above, so each status bit comes either from the request
// or from the unit, not from both. Change a mask and its complement together.
constexpr uint32_t kUnitKeep = 0x06e15329u, kUnitKeepReplica = 0x06814320u;
// The replica mask differs by the one bit 0x4.
constexpr uint32_t kFamFlags0 = 0x29fff93bu, kFamFlags0Replica = 0x29fff93fu, kFamFlags1 = 0x3641feu;
constexpr uint32_t kChangeFlags = 0x1, kChangeMtu = 0x8, kChangeWord = 0x20, kChangeValue = 0x40;
constexpr uint32_t kIfchangeMtu = 0x8000;
constexpr uint8_t kRecFamily = 18, kRecType = 131, kProtoEsp = 50;
constexpr int kOutForwarded = 0x1;
constexpr int kTypeBundle = 18;

bool replica() { return qrv_cap_p->replica != 0; }

struct ipsec_iff *fam_of(iff_t *iff) { return reinterpret_cast<struct ipsec_iff *>(iff); }
struct ipsec_ifl *unit_of(iff_t *iff) { return reinterpret_cast<struct ipsec_ifl *>(iff->iff_ifl); }

uint32_t family_mtu(const struct ipsec_ifl *u) {
  // A unit MTU of 1500 gives 1400; one of 100 or less gives 0 instead of wrapping round.
  return u->iu_mtu > IPSEC_MTU_OVERHEAD ? u->iu_mtu - IPSEC_MTU_OVERHEAD : 0;
}

const char *name_of(const struct ipsec_ifl *u) {
  return u->iu_ifl.ifl_dev != nullptr ? u->iu_ifl.ifl_dev->ifd_name : "ipsec";
}

const uint8_t *block_of(const struct ipsec_ifl *u) { return u->iu_addr + 12; }

// A tunnel record: its 20-byte block and the two table ids behind it
// (left alone when the record is too short to hold them). 0 or EINVAL.
int parse_record(const struct sockaddr *sa, const uint8_t **block, uint16_t *transport, uint16_t *tunnel) {
  const auto *r = reinterpret_cast<const uint8_t *>(sa);
  // Byte 9 is the gap between the 12-byte head and the block. With a gap of 4 the block starts at
  // byte 16 and the record needs at least 36 bytes, or 40 with the table ids.
  if (r[0] < IPSEC_ADDR_REC_LEN || r[1] != kRecFamily || r[2] != 1 || r[8] != kRecType || r[11] > 4 ||
      r[10] != IPSEC_BLOCK_LEN || r[0] < r[9] + r[10] + 12)
    return EINVAL;
  const uint8_t *b = r + 12 + r[9];
  // Bytes 16 to 19 are the destination; a first octet of 224 or more is not a unicast endpoint.
  if (b[16] > 223 && (b[16] | b[17] | b[18] | b[19]) != 0) return EINVAL;
  if (r[0] >= r[9] + r[10] + 12 + 4) {
    // Copied bytewise, since the gap can put the ids at an odd offset.
    memcpy(transport, b + IPSEC_BLOCK_LEN, 2);
    memcpy(tunnel, b + IPSEC_BLOCK_LEN + 2, 2);
  }
  *block = b;
  return 0;
}

// On a backup engine replaying a unit request, the master's index of the
// decapsulation next hop ({4, 3, index} among the request's objects);
// 0 otherwise, for a fresh one.
nh_idx_t replicated_decaps_index() {
  return if_replicated_obj_value(RTCB_TYPE_IFL, TUN_ADDI_NH_KIND, TUN_ADDI_NH_PLAIN);
}

bool zero4(const uint8_t *p) { return (p[0] | p[1] | p[2] | p[3]) == 0; }

int keep_record(struct ipsec_ifl *u, const struct sockaddr *sa) {
  const auto *r = reinterpret_cast<const uint8_t *>(sa);
  // The copy is made before the old record is freed, so running out of memory leaves the unit with
  // the record it had.
  auto *copy = static_cast<uint8_t *>(malloc(r[0], M_IFLOGICAL, M_NOWAIT));
  if (copy == nullptr) return ENOMEM;
  memcpy(copy, r, r[0]);
  if (u->iu_rec != nullptr) free(u->iu_rec, M_IFLOGICAL);
  u->iu_rec = copy;
  u->iu_rec_len = r[0];
  return 0;
}

void set_block(struct ipsec_ifl *u, const uint8_t *block) {
  u->iu_addr[0] = IPSEC_ADDR_REC_LEN;
  u->iu_addr[1] = kRecFamily;
  u->iu_addr[8] = kRecType;
  u->iu_addr[10] = IPSEC_BLOCK_LEN;
  memcpy(u->iu_addr + 12, block, IPSEC_BLOCK_LEN);
}

// Releases memory only: an attached unit must first be detached and its decapsulation route
// withdrawn.
void unit_free(struct ipsec_ifl *u) {
  if (u->iu_rec != nullptr) free(u->iu_rec, M_IFLOGICAL);
  free(u, M_IFLOGICAL);
}

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  const uint8_t *block = nullptr;
  // The router's default table stands for both ids when the record is too short to carry them.
  uint16_t def = lr_get_default_rtb_id(req->ilr_lrid, AF_INET_CODE);
  uint16_t transport = def, tunnel = def;
  if (req->ilr_addr != nullptr)
    if (int e = parse_record(req->ilr_addr, &block, &transport, &tunnel); e != 0) return e;
  // Covers a request without a record as well as one whose destination is zero; a zero source
  // passes.
  if (block == nullptr || zero4(block + 16)) return EDESTADDRREQ;
  if (rt_table_get(AF_INET_CODE, transport) == nullptr || rt_table_get(AF_INET_CODE, tunnel) == nullptr)
    return EINVAL;
  auto *u = static_cast<struct ipsec_ifl *>(malloc(sizeof(struct ipsec_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  ifl_t *ifl = &u->iu_ifl;
  if (keep_record(u, req->ilr_addr) != 0) {
    unit_free(u);
    return ENOMEM;
  }
  ifl->ifl_subunit = req->ilr_subunit;
  ifl->ifl_lrid = req->ilr_lrid;
  // A unit starts down, and ipsec_rtchange clears the bit once the tunnel reports that it is up.
  ifl->ifl_status = (req->ilr_status & (replica() ? kUnitFlagsReplica : kUnitFlags)) | IPSEC_IFL_DOWN;
  ifl->ifl_index = req->ilr_index;
  ifl->ifl_snmp_index = req->ilr_snmp_index;
  ifl->ifl_encap = IPSEC_IFL_TYPE;
  ifl->ifl_link_type = IPSEC_IFL_TYPE2;
  u->iu_type[0] = IPSEC_IFL_TYPE;
  u->iu_type[1] = IPSEC_IFL_TYPE2;
  u->iu_word = req->ilr_word_h;
  u->iu_value = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
  u->iu_cfg_mtu = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : ifd->ifd_mtu;
  // The tunnel MTU starts at the configured one, so it imposes no limit until the tunnel reports
  // its own.
  u->iu_mtu = u->iu_tun_mtu = u->iu_cfg_mtu;
  set_block(u, block);
  patricia_root_init(&ifl->ifl_ifvcs, 0, 4, 0);
  if (int e = ifl_attach(ifd, ifl); e != 0) {
    unit_free(u);
    // A negative result of the attach is turned into an errno here.
    return e > 0 ? e : ENOMEM;
  }
  // Must precede ipsec_decaps_add, which refuses a unit without a table.
  u->iu_rtb = rt_table_get(AF_INET_CODE, tunnel);
  int e = ipsec_decaps_add(u, block_of(u));
  // Only positive values are failures; -1 would mean that the route is already there.
  if (e > 0) {
    ifl_detach(ifl);
    unit_free(u);
    return e;
  }
  *out = ifl;
  return 0;
}

int unit_change(struct ipsec_ifl *u, struct iflconfig_req *req, ifl_t **out) {
  ifl_t *ifl = &u->iu_ifl;
  uint32_t change = 0;
  if (req->ilr_addr != nullptr) {
    const uint8_t *given = nullptr;
    uint16_t transport = 0, tunnel = 0;
    if (int e = parse_record(req->ilr_addr, &given, &transport, &tunnel); e != 0) return e;
    uint8_t block[IPSEC_BLOCK_LEN];
    // Merged in a local copy, because the parsed block points into the caller's request.
    memcpy(block, given, sizeof block);
    // A zero endpoint means no change: a request that gives just a new destination keeps the
    // present source.
    if (zero4(block + 12)) memcpy(block + 12, block_of(u) + 12, 4);
    if (zero4(block + 16)) memcpy(block + 16, block_of(u) + 16, 4);
    // Just the eight endpoint bytes are compared, as they are what the block contributes to the
    // decapsulation key.
    if (memcmp(block + 12, block_of(u) + 12, 8) != 0) {
      // The old route goes first because the unit has room for one route and next hop. If the new
      // one fails, the old is put back from iu_addr, which still holds the old block.
      ipsec_decaps_delete(u);
      if (int e = ipsec_decaps_add(u, block); e > 0) {
        (void)ipsec_decaps_add(u, block_of(u));
        return e;
      }
      if (int e = keep_record(u, req->ilr_addr); e != 0) return e;
      set_block(u, block);
    }
  }
  if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != u->iu_cfg_mtu)
    {
    (void)ipsec_set_mtu(u, nullptr, req->ilr_cfg_mtu, 1);
    // With no family to skip, ipsec_set_mtu leaves the unit's announcement to its caller; the bit
    // joins the single ifl_change below.
    change |= kChangeMtu;
  }
  const uint32_t settable = replica() ? kUnitFlagsReplica : kUnitFlags;
  const uint32_t keep = replica() ? kUnitKeepReplica : kUnitKeep;
  // Settable bits come from the request and the rest stay, so a request cannot clear a state bit
  // outside its mask.
  const uint32_t want = (req->ilr_status & settable) | (ifl->ifl_status & keep);
  if (want != ifl->ifl_status) {
    ifl->ifl_status = want;
    change |= kChangeFlags;
  }
  if (req->ilr_word_h != u->iu_word) {
    u->iu_word = req->ilr_word_h;
    change |= kChangeWord;
  }
  // A speed of zero means keep the present value, unlike in unit_add, where it means the device's
  // speed.
  const uint64_t value = req->ilr_speed != 0 ? req->ilr_speed : u->iu_value;
  if (value != u->iu_value) {
    u->iu_value = value;
    change |= kChangeValue;
  }
  // One announcement carries all the changes; a request that alters nothing stays silent.
  if (change != 0) ifl_change(ifl, change);
  *out = ifl;
  return 0;
}

// Address and own next hops of the family follow whether an encrypt SA
// is bound: type 2 with the encrypt rewrite, else type 0 without rewrite.
void set_nh_state(rnh_t *nh, bool up) { nh->rnh_type = up ? RNH_UNICAST : 0; }

bool labelled(const rnh_t *nh) { return (nh->rnh_kflags & RNHKF_IS_TAG) != 0; }

// A next hop's new state announced, with the labelled next hops over it.
void announce_state(rnh_t *nh, bool up) {
  // The type is set before both announcements, since the labelled next hops take it over from nh.
  set_nh_state(nh, up);
  rnh_change(nh);
  tag_ipsec_update_rnh(nh->rnh_index, nh->rnh_type);
}

bool encrypt_bound(iff_t *iff) { return fam_of(iff)->is_encrypt_nh != nullptr; }

// One of the family's SA next hops, or NULL for an address or own one.
struct ipsec_rnh *sa_nh(rnh_t *nh) {
  // Reads the family record through rnh_iff, so the next hop must still have its family.
  struct ipsec_iff *rec = fam_of(nh->rnh_iff);
  struct ipsec_rnh *const all[] = {rec->is_encrypt_nh, rec->is_decrypt_nh[0], rec->is_decrypt_nh[1], rec->is_bundle_nh};
  for (struct ipsec_rnh *s : all)
    if (s != nullptr && &s->in_rnh == nh) return s;
  return nullptr;
}

uint32_t rewrite_flags(rnh_t *nh) {
  // SA next hops carry their own rewrite choice; address and own next hops borrow the encrypt
  // rewrite while they are of type unicast.
  if (struct ipsec_rnh *s = sa_nh(nh)) return s->in_rwflags;
  return nh->rnh_type == RNH_UNICAST ? IPSEC_RWF_ENCRYPT : IPSEC_RWF_NONE;
}

int send_one(void *arg, struct mbuf *m) { return ifd_output(static_cast<ifd_t *>(arg), m); }

const struct in_tun_ifaparams kIfaParams = {
    .itp_output = in_ipsec_output,
    .itp_route_type_by_flag = false,
    .itp_broadcast = false,
    .itp_nhalloc = nullptr,
};

}  // namespace

extern "C" {

const struct iff_procs ipsec_iffprocs = {
    .nhresolve = tag_ipsec_nhresolve,
    .nhrequest = ipsec_nhrequest,
    .rtrequest = nullptr,
    .moutput = in_ipsec_moutput,
    .ifarequest = ipsec_ifarequest,
    .nhfree = ipsec_nhfree,
    .getrewrite = ipsec_getrewrite,
    .mfilter = nullptr,
    .ifchange = if_ipsec_ifchange,
    .stats = nullptr,
    .spare = nullptr,
    .output = nullptr,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

// The two type bytes that unit_add sets are what permits the cast; a null or foreign unit gives
// null.
struct ipsec_ifl *ipsec_unit_of(ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_encap == IPSEC_IFL_TYPE && ifl->ifl_link_type == IPSEC_IFL_TYPE2
             ? reinterpret_cast<struct ipsec_ifl *>(ifl)
             : nullptr;
}

int ipsec_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE: {
      struct ipsec_ifl *u = ipsec_unit_of(ifl);
      return u != nullptr ? unit_change(u, req, out) : EINVAL;
    }
    case IFOP_DELETE: {
      struct ipsec_ifl *u = ipsec_unit_of(ifl);
      if (u == nullptr) return EINVAL;
      // Runs while the unit is still attached, because the backup is found through its device and
      // subunit.
      ipsec_copy_stats_to_backup(u);
      // The route and next hop refer to the unit, so they are withdrawn before it is detached and
      // freed.
      ipsec_decaps_delete(u);
      ifl_detach(ifl);
      unit_free(u);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

struct ipsec_ifl *ipsec_backup_unit(ifl_t *ifl) {
  if (ifl == nullptr || ifl->ifl_dev == nullptr) return nullptr;
  const char *backup = ipsec_sadb_backup_ifd_name(ifl->ifl_dev);
  if (backup == nullptr || backup[0] == 0) return nullptr;
  ifd_t *bd = ifd_find(backup, static_cast<unsigned>(strnlen(backup, SADB_DEV_MAX)));
  // The backup is the unit with the same subunit number on the backup device, so unit 3 pairs with
  // unit 3 there.
  return bd != nullptr ? ipsec_unit_of(ifl_find(bd, ifl->ifl_subunit)) : nullptr;
}

void ipsec_copy_stats_to_backup(struct ipsec_ifl *u) {
  kern_log(LOG_DEBUG, "CRYPTO: %s: Inside...\n", "ipsec_copy_stats_to_backup");
  struct ipsec_ifl *b = ipsec_backup_unit(&u->iu_ifl);
  // A unit that is its own backup would otherwise have its counters doubled.
  if (b == nullptr || b == u) return;
  const char *to = b->iu_ifl.ifl_dev->ifd_name;
  // Counters are added, not assigned, so what the backup has already counted stays. They go to the
  // residual block where the backup has one.
  if (struct if_pfe_ifstats *r = b->iu_ifl.ifl_plat_resid) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: Copying stats to backup:%s residual stats..\n", name_of(u), to);
    r->is_ibytes += u->iu_ibytes;
    r->is_ipackets += u->iu_ipackets;
    r->is_obytes += u->iu_obytes;
    r->is_opackets += u->iu_opackets;
  } else {
    kern_log(LOG_DEBUG, "CRYPTO: %s: Copying stats to backup:%s local stats..\n", name_of(u), to);
    b->iu_ibytes += u->iu_ibytes;
    b->iu_ipackets += u->iu_ipackets;
    b->iu_obytes += u->iu_obytes;
    b->iu_opackets += u->iu_opackets;
  }
}

void ipsec_decaps_key(const uint8_t block[IPSEC_BLOCK_LEN], uint8_t key[IPSEC_DECAPS_KEYLEN]) {
  memcpy(key, block + 12, 8);
  // The protocol byte follows the two 4-byte endpoints, so just ESP packets between them match the
  // full key.
  key[8] = kProtoEsp;
}

int ipsec_decaps_add(struct ipsec_ifl *u, const uint8_t block[IPSEC_BLOCK_LEN]) {
  // Returns -1 when a route for these endpoints is in place, 0 when one was installed and an errno
  // above zero on failure; callers therefore test for e > 0.
  if (u->iu_decaps_rt != nullptr && memcmp(block + 12, block_of(u) + 12, 8) == 0) return -1;
  if (u->iu_rtb == nullptr) return ENOENT;
  if (if_tunnel_local_family(u->iu_rtb) == nullptr) return EINVAL;
  uint8_t key[IPSEC_DECAPS_KEYLEN];
  ipsec_decaps_key(block, key);
  rnh_t *nh = if_tunnel_decaps_nh(u->iu_rtb, &u->iu_ifl, replicated_decaps_index(), 0, in_ipsec_output);
  if (nh == nullptr) return ENOMEM;
  rtentry_t *rt = if_tunnel_decaps_route(u->iu_rtb, &u->iu_ifl, IPSEC_DECAPS_PLEN, key, nh);
  if (rt == nullptr) {
    // No route took the next hop, so it is released here; the unit's fields are still untouched.
    if_tunnel_decaps_nh_release(u->iu_rtb, nh);
    return ENOMEM;
  }
  // The next hop gets its route before it is attached, and the unit records the pair only after
  // both exist.
  nh->rnh_rt = rt;
  rnh_attach(nh);
  u->iu_decaps_rt = rt;
  u->iu_decaps_nh = nh;
  return 0;
}

void ipsec_decaps_delete(struct ipsec_ifl *u) {
  // Makes a second call do nothing, so a delete after a failed add is allowed.
  if (u->iu_decaps_rt == nullptr) return;
  rt_delete(u->iu_rtb, u->iu_decaps_rt);
  u->iu_decaps_rt = nullptr;
  if (u->iu_decaps_nh != nullptr) {
    // The route is gone by now, so the back pointer is cleared before the next hop is released.
    u->iu_decaps_nh->rnh_rt = nullptr;
    if_tunnel_decaps_nh_release(u->iu_rtb, u->iu_decaps_nh);
  }
  u->iu_decaps_nh = nullptr;
}

// The unit gets the smaller of configured and tunnel MTU: 1500 and 1400 give 1400, and 1300 for
// its families. An mtu of 0 keeps the configured value. skip names a family whose caller sets its
// MTU itself. Returns the change bits of the unit.
uint32_t ipsec_set_mtu(struct ipsec_ifl *u, iff_t *skip, uint32_t mtu, int notify) {
  if (mtu == 0) mtu = u->iu_cfg_mtu;
  if (mtu < IPSEC_MIN_MTU) mtu = IPSEC_MIN_MTU;
  u->iu_cfg_mtu = mtu;
  const uint32_t unit_mtu = mtu < u->iu_tun_mtu ? mtu : u->iu_tun_mtu;
  uint32_t change = 0;
  if (unit_mtu != u->iu_mtu) {
    // Stored before the families are visited, as their ifchange procedure computes from it.
    u->iu_mtu = unit_mtu;
    change = kChangeMtu;
    // A caller that passes a family does not announce the unit, so that happens here; the others
    // announce it from the returned bits.
    if (skip != nullptr) ifl_change(&u->iu_ifl, kChangeMtu);
  }
  for (iff_t *f = u->iu_ifl.ifl_iffs; f != nullptr; f = f->iff_next) {
    // Adding the overhead to the family's side avoids a subtraction that could wrap. Families
    // already in step are left out, so they see no needless change.
    if (f == skip || f->iff_mtu + IPSEC_MTU_OVERHEAD == u->iu_mtu) continue;
    // With notify the family announces its own change; without it the MTU is just stored and the
    // caller must announce.
    if (notify && f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr)
      (void)f->iff_procs->ifchange(f, 0, kIfchangeMtu);
    else
      f->iff_mtu = family_mtu(u);
  }
  return change;
}

int in_ipsec_set_family_mtu(struct ipsec_ifl *u, iff_t *iff, uint32_t mtu) {
  // The request is a family MTU, so the overhead is added to get the unit's: 1300 becomes 1400.
  // Larger values than the test admits are taken as the unit's own MTU.
  if (mtu == 0)
    mtu = IPSEC_DEFAULT_MTU;
  else if (mtu <= IPSEC_DEFAULT_MTU - IPSEC_MTU_OVERHEAD)
    mtu += IPSEC_MTU_OVERHEAD;
  (void)ipsec_set_mtu(u, iff, mtu, 1);
  // Compared with the result, not the request, because the tunnel may cap it; the caller announces
  // the family on a 1.
  const uint32_t was = iff->iff_mtu;
  iff->iff_mtu = family_mtu(u);
  return iff->iff_mtu != was ? 1 : 0;
}

int if_ipsec_ifchange(iff_t *iff, uint32_t, uint32_t flags) {
  if (!(flags & kIfchangeMtu)) return 0;
  const uint32_t mtu = family_mtu(unit_of(iff));
  if (iff->iff_mtu != mtu) {
    iff->iff_mtu = mtu;
    iff_change(iff);
  }
  return 0;
}

void ipsec_rtchange(struct if_tunnel *tun, uint32_t mtu, int down) {
  struct ipsec_ifl *u = ipsec_unit_of(tun->tun_ifl);
  if (u == nullptr) return;
  ifl_t *ifl = &u->iu_ifl;
  // Reached as the state callback of the family's tunnel, set up when the family was added.
  u->iu_tun_down = static_cast<uint32_t>(down);
  const uint32_t was = ifl->ifl_status & (IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED);
  uint32_t bits = 0, change = 0;
  if (down != 0) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: down:%d\n", name_of(u), down);
    // Looped and down exclude each other; a nonzero state other than the loop counts as down, and
    // mtu is then ignored.
    bits = down == TUN_STATE_LOOP ? IPSEC_IFL_LOOPED : IPSEC_IFL_DOWN;
  } else {
    // Raised before the comparison, so repeated reports below the minimum count as a change once
    // at most.
    if (mtu < IPSEC_MIN_MTU) mtu = IPSEC_MIN_MTU;
    if (mtu != u->iu_tun_mtu) {
      // Must be stored before ipsec_set_mtu, which takes the smaller of it and the configured MTU.
      u->iu_tun_mtu = mtu;
      kern_log(LOG_DEBUG, "CRYPTO: %s: iftd mtu:%u\n", name_of(u), mtu);
      change = ipsec_set_mtu(u, nullptr, 0, 0);
      // The call above ran without notify, so the families have their new MTU but are announced
      // here, through the kernel's own change path.
      if (change != 0)
        for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next) iff_kern_change(f);
    }
  }
  // Both bits are replaced together, so coming up clears whichever one was set.
  ifl->ifl_status = (ifl->ifl_status & ~(IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED)) | bits;
  if (bits != was) change |= kChangeFlags;
  if (change != 0) ifl_kern_change(ifl, change);
}

int in_ipsec_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                       struct iff_filter *filter) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  struct ipsec_ifl *u = ipsec_unit_of(ifl);
  if (u == nullptr) return EINVAL;
  if (op != IFOP_DELETE) {
    if (req == nullptr) return EINVAL;
    if (req->ifr_af != IF_AF_INET) return EPROTONOSUPPORT;
    // Zero passes this test, as it asks for the default taken from the device.
    if (req->ifr_mtu >= 1 && req->ifr_mtu < IPSEC_FAMILY_MIN_MTU) return EINVAL;
  }
  const uint32_t dev_mtu = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  const uint32_t f0mask = replica() ? kFamFlags0Replica : kFamFlags0;
  switch (op) {
    case IFOP_ADD: {
      uint32_t mtu = req->ifr_mtu;
      // On a device with an MTU of 1500 the default is 1400, and a request for 1401 fails with
      // E2BIG.
      if (mtu == 0) mtu = dev_mtu > IPSEC_MTU_OVERHEAD ? dev_mtu - IPSEC_MTU_OVERHEAD : 0;
      else if (mtu + IPSEC_MTU_OVERHEAD > dev_mtu) return E2BIG;
      auto *rec = static_cast<struct ipsec_iff *>(malloc(sizeof(struct ipsec_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (rec == nullptr) return ENOMEM;
      iff_t *f = &rec->is_iff;
      f->iff_procs = &ipsec_iffprocs;
      // The second flag word goes to the upper half; widening before the shift keeps its bits.
      f->iff_flags = uint64_t{req->ifr_flags[1] & kFamFlags1} << 32 | (req->ifr_flags[0] & f0mask);
      f->iff_af = IF_AF_INET;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_ifl = ifl;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(f, filter, &changed); e != 0) {
          // A failed copy may have left part of the filter behind, so it is freed before the
          // record.
          iff_free_filter(f);
          free(rec, M_IFFAMILY);
          return e;
        }
      (void)in_ipsec_set_family_mtu(u, f, mtu);
      rec->is_data[0] = IPSEC_DATA_LEN;
      rec->is_data[8] = 1;
      // The tunnel towards the encrypt SA's destination belongs to the unit
      // from the start, so replication can name it before any SA is bound.
      rec->is_tunnel.tun_state_cb = ipsec_rtchange;
      rec->is_tunnel.tun_ifl = ifl;
      // Attached last, when procedures, flags, MTU and tunnel are filled in, because from here on
      // others can reach the family.
      if (int e = iff_attach(ifl, f); e != 0) {
        iff_free_filter(f);
        free(rec, M_IFFAMILY);
        return e;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      int error = 0;
      bool changed = in_tun_iff_change(iff, req, filter, &error);
      if (error != 0) return error;
      // Without this flag the request's MTU is ignored and the family keeps following the unit.
      if (iff->iff_flags & IPSEC_IFF_MTUCONF) {
        uint32_t mtu = req->ifr_mtu;
        if (mtu == 0) mtu = dev_mtu > IPSEC_MTU_OVERHEAD ? dev_mtu - IPSEC_MTU_OVERHEAD : 0;
        else if (mtu + IPSEC_MTU_OVERHEAD > dev_mtu) return E2BIG;
        changed |= in_ipsec_set_family_mtu(u, iff, mtu) != 0;
      }
      if (changed) iff_change(iff);
      *out = iff;
      return 0;
    }
    default: {
      // The record and iff are the same memory, so it is freed last. Cookies and SA next hops are
      // released while the family is still attached, then its own and labelled next hops.
      struct ipsec_iff *rec = fam_of(iff);
      ipsec_sa_release_cookies(iff);
      ipsec_sa_nh_release_all(iff);
      if (iff->iff_own_nh != nullptr) in_tun_detach_shared(iff);
      tag_iff_nhdelete(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(rec, M_IFFAMILY);
      if (out != nullptr) *out = nullptr;
      return 0;
    }
  }
}

int ipsec_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3, void *p3,
                     uint16_t len4, void *, uint16_t len5, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  if (len4 != 0 || len5 != 0) return EINVAL;
  ifa_t *got = nullptr;
  int e = in_tun_ifarequest(&kIfaParams, iff, op, len1, p1, len2, p2, len3, p3, 0, plen, flags, &got);
  // The shared code knows nothing of SAs, so a new address's destination next hop gets its type
  // here, in line with what ipsec_update_ifa_nh later keeps.
  if (e == 0 && op == IFOP_ADD && got != nullptr)
    if (auto *nh = static_cast<rnh_t *>(got->ifa_nh[IFA_NH_DEST]); nh != nullptr) set_nh_state(nh, encrypt_bound(iff));
  if (out != nullptr) *out = got;
  return e;
}

void ipsec_update_ifa_nh(iff_t *iff, int op) {
  // Add stands for an encrypt SA being bound and delete for its going; other operations change
  // nothing.
  if (op != IFOP_ADD && op != IFOP_DELETE) return;
  const bool up = op == IFOP_ADD;
  if (iff->iff_own_nh != nullptr) announce_state(iff->iff_own_nh, up);
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
    if (auto *nh = static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST]); nh != nullptr) announce_state(nh, up);
}

int ipsec_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t flags, uint8_t, const void *, uint32_t index,
                    uint32_t, uint8_t, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EPFNOSUPPORT;
  if (flags != 0) return EINVAL;
  // The family has one own next hop, made on the first request; later requests get the same one
  // and their index is not used.
  if (iff->iff_own_nh == nullptr) {
    rnh_t *nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(index), ifl_is_private(iff->iff_ifl));
    if (nh == nullptr) return ENOMEM;
    nh->rnh_output = in_ipsec_output;
    nh->rnh_iff = iff;
    // An SA may have been bound before this first request, so the type is taken from the present
    // state.
    set_nh_state(nh, encrypt_bound(iff));
    nh->rnh_kflags |= RNHKF_IFNH;
    iff->iff_own_nh = nh;
    rnh_attach(nh);
  }
  // A label key: the labelled next hop over the family's own.
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return tag_ipsec_nhrequest(rtb, iff->iff_own_nh, out, tag);
  *out = iff->iff_own_nh;
  return 0;
}

void ipsec_nhfree(rnh_t *nh) {
  if (labelled(nh)) {
    tag_ipsec_nhfree(nh);
    return;
  }
  iff_t *iff = nh->rnh_iff;
  if (iff != nullptr)
    if (struct ipsec_rnh *s = sa_nh(nh)) s->in_sa = nullptr;
  if (iff != nullptr && iff->iff_own_nh == nh) {
    tag_rnh_detach(nh->rnh_index);
    // Lets the next ipsec_nhrequest make a new own next hop instead of returning this one.
    iff->iff_own_nh = nullptr;
  }
  rnh_detach(nh);
}

// Returns the length of the rewrite, or 0 for none. *out points into the next hop's record and is
// not a copy, so it lasts no longer than that record.
int ipsec_getrewrite(rnh_t *nh, int kind, void **out) {
  if (labelled(nh)) {
    // The rewrite of the family's next hop the labelled one lies over.
    rnh_t *base = tag_ipnhfind(nh);
    // The base must not be labelled itself, so the recursion ends after one step.
    return base != nullptr && !labelled(base) ? ipsec_getrewrite(base, kind, out) : 0;
  }
  if (nh->rnh_type == 0 || nh->rnh_type == kTypeBundle || (kind != 0 && kind != 2)) return 0;
  struct ipsec_iff *rec = fam_of(nh->rnh_iff);
  switch (rewrite_flags(nh)) {
    case IPSEC_RWF_ENCRYPT:
      if (rec->is_encrypt_nh == nullptr) return 0;
      *out = rec->is_encrypt_nh->in_rw;
      // Byte 3 of the string is the card's operation code: code 5 makes it 20 bytes long, other
      // codes 16.
      return rec->is_encrypt_nh->in_rw[3] == IPSEC_ENCRYPT_CODE_BUNDLE ? IPSEC_RW_BUNDLE_LEN : IPSEC_RW_ENCRYPT_LEN;
    case IPSEC_RWF_OWN:
      *out = reinterpret_cast<struct ipsec_rnh *>(nh)->in_rw;
      return IPSEC_RW_SHORT_LEN;
    case IPSEC_RWF_PASSTHRU:
      if (rec->is_encrypt_nh == nullptr) return 0;
      *out = rec->is_encrypt_nh->in_rw;
      // Pass-through sends just the first 4 bytes of the encrypt rewrite.
      return IPSEC_RW_SHORT_LEN;
    default: return 0;
  }
}

int in_ipsec_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  struct ipsec_iff *rec = fam_of(iff);
  // Multicast ignores the next hop it was given and follows the encrypt SA; without one the packet
  // is freed.
  if (rec->is_encrypt_nh == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  return in_ipsec_output(&rec->is_encrypt_nh->in_rnh, m, 0);
}

int in_ipsec_output(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  struct ipsec_ifl *u = iff != nullptr ? ipsec_unit_of(iff->iff_ifl) : nullptr;
  ifd_t *ifd = u != nullptr ? u->iu_ifl.ifl_dev : nullptr;
  // The refusals from here to the bundle check free the packet, so a caller must not touch it
  // after an error.
  if (ifd == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  if (ifd->ifd_flags & IFDF_TXBLOCKED) {
    ifd->ifd_output_drops++;
    m_freem(m);
    return ENOBUFS;
  }
  if (ifd_is_down_state(ifd) || (u->iu_ifl.ifl_status & 0x3) != 0) {
    m_freem(m);
    return ENETDOWN;
  }
  if (nh->rnh_type == kTypeBundle) {
    m_freem(m);
    return EINVAL;
  }
  // A result of 0 means forwarding has taken the packet; otherwise it goes on through the steps
  // below.
  if ((flags & kOutForwarded) && ip_forward(nh, m) == 0) return 0;
  if (int result; in_tun_features_end(iff, m, flags, &result)) return result;
  void *rw = nullptr;
  const int rwlen = ipsec_getrewrite(nh, 0, &rw);
  // No SA is bound, or the next hop has no rewrite, so the card could not tell what to apply.
  if (rwlen == 0) {
    m_freem(m);
    return ENETDOWN;
  }
  // Read before encapsulation, which adds the rewrite and may split the packet.
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  int error = 0;
  struct mbuf *chain = in_tun_encap(iff, m, (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL,
                                    static_cast<const uint8_t *>(rw), rwlen, &error);
  if (chain == nullptr) return error;
  uint32_t count = 0;
  for (struct mbuf *p = chain; p != nullptr; p = p->m_nextpkt) {
    // Every fragment names the unit, since the device is shared between units.
    p->m_pkthdr.rcvif = u->iu_ifl.ifl_index;
    count++;
  }
  error = ip_flush(chain, 0, send_one, ifd);
  // Bytes count the packet once and packets count its fragments: 3000 bytes sent as three
  // fragments add 3000 and 3. A failed flush adds nothing.
  if (error == 0) {
    u->iu_obytes += len;
    u->iu_opackets += count;
  }
  return error;
}

int ipsec_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct ipsec_ifl *u = ipsec_unit_of(ifl);
  if (op == IFOP_DELETE || u == nullptr || u->iu_decaps_nh == nullptr) return 0;
  // The same kind and subtype that replicated_decaps_index looks up, so a backup engine can build
  // the next hop under the master's index.
  const struct if_idx_obj obj = {TUN_ADDI_NH_KIND, TUN_ADDI_NH_PLAIN, u->iu_decaps_nh->rnh_index};
  return if_info_obj_index_idl(info, &obj, 1);
}


}  // extern "C"
