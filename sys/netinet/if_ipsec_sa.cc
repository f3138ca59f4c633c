// The next hops through which the SAs bound to an IPsec family reach the
// encryption-services card: the encrypt next hop (with the bundle next hop
// over it and the tunnel towards the SA's destination), up to two decrypt
// next hops with the routes that steer arriving protected packets to the
// card, and the pass-through next hop. Also the path-MTU reduction of a
// too-big report for the tunnel and the sequence-number snapshot.

#include "netinet/if_ipsec_if.h"

#include "net/if_tree.h"
#include "net/if_pointchange.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_sadb.h"
#include "netpfe/if_pfe_es.h"
#include "netpfe/rt_pfe_msg.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_sadb.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kModeTunnel = 2;
constexpr uint8_t kTypeEncrypt = RNH_UNICAST, kTypeBundle = 18;
constexpr uint8_t kRttIf = 7;
// Key lengths in bits: both addresses, the protocol byte and the SPI make 4 + 4 + 1 + 4 = 13 bytes
// for ESP. AH has four more bytes before its SPI, which makes 17.
constexpr uint16_t kEspKeyBits = 104, kAhKeyBits = 136;
constexpr uint32_t kAhAttr = 0x3c00;
constexpr uint32_t kChangeFlags = 0x1;

struct ipsec_iff *fam_of(iff_t *iff) { return reinterpret_cast<struct ipsec_iff *>(iff); }
// The IPsec record of a family, NULL for a family of another kind.
struct ipsec_iff *ipsec_family_of(iff_t *iff) {
  // The family is recognized by the address of its procedure table. The cast is valid only after
  // this test, as other families do not have the larger record behind the common part.
  return iff != nullptr && iff->iff_procs == &ipsec_iffprocs ? fam_of(iff) : nullptr;
}
// Gives NULL when the family's unit is no IPsec unit; the SA database entry point checks this
// before it dispatches.
struct ipsec_ifl *unit_of(iff_t *iff) { return ipsec_unit_of(iff->iff_ifl); }
const char *name_of(iff_t *iff) {
  ifl_t *l = iff->iff_ifl;
  return l != nullptr && l->ifl_dev != nullptr ? l->ifl_dev->ifd_name : "ipsec";
}
const uint8_t *addr4(const uint8_t *slot) { return slot + 4; }
uint32_t spi_host(const struct ipsec_sa *sa) { return ntohl(sa->sa_spi); }

// The replication slots of an SA message: the indexes of the SA's next
// hops and its cookie, so that a backup engine gives them the master's.
constexpr uint32_t kRepKind = 3;
// These numbers are both the object numbers written into the message and the array positions read
// on replay. Changing one changes the message format between the engines.
enum { kSlotEncrypt = 0, kSlotDecrypt = 1, kSlotPassThru = 2, kSlotBundle = 3, kSlotCookie = 4 };

// On a backup engine replaying an SA message, the master's index of a
// slot's next hop; 0 otherwise, for a fresh one.
nh_idx_t replicated_index(int slot) {
  struct rtcb *rp = current_rtcb;
  if (qrv_cap_p->replica == 0 || rp == nullptr || !rp->rtcb_addi_valid || rp->rtcb_addi == nullptr) return 0;
  // The object array is indexed by SA slots, so another message type here would yield an index
  // that belongs to something else. It panics instead.
  if (rp->rtcb_type != RTM_SADB)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 41", __FILE__, __LINE__);
  return static_cast<const struct if_idx_obj *>(rp->rtcb_addi)[slot].io_value;
}

// The next hop comes back unannounced and without SA or rewrite string. The caller fills those in
// and then attaches it, so that it is not announced half built.
struct ipsec_rnh *nh_alloc(iff_t *iff, uint8_t type, int slot) {
  rnh_t *nh = rnh_alloc2(sizeof(struct ipsec_rnh), replicated_index(slot), ifl_is_private(iff->iff_ifl));
  if (nh == nullptr) return nullptr;
  nh->rnh_output = in_ipsec_output;
  nh->rnh_iff = iff;
  nh->rnh_type = type;
  auto *in = reinterpret_cast<struct ipsec_rnh *>(nh);
  in->in_unit = unit_of(iff);
  return in;
}

void nh_release(struct ipsec_rnh *nh) {
  if (nh == nullptr) return;
  // The SA pointer goes first, since the next hop may outlive this call through other references
  // while the SA is being deleted.
  nh->in_sa = nullptr;
  // Only a next hop announced with its own reference gives one back. Pass-through and decrypt next
  // hops are attached without it and must not lower the count here.
  if (nh->in_held && nh->in_rnh.rnh_refcnt > 0) nh->in_rnh.rnh_refcnt--;
  nh->in_held = false;
  rnh_detach(&nh->in_rnh);
}

// A new encrypt or bundle next hop is announced holding a reference of its
// own, which its release gives back.
void nh_announce_held(struct ipsec_rnh *nh) {
  // The reference is taken before the next hop is announced, and the flag remembers it so that the
  // release drops it exactly once.
  rnh_hold(&nh->in_rnh);
  nh->in_held = true;
  rnh_attach(&nh->in_rnh);
}

void name_into_data(iff_t *iff, const struct ipsec_sa *sa) {
  struct ipsec_iff *rec = fam_of(iff);
  // The field is cleared first so that a shorter name leaves no tail of the previous one. A name
  // of 32 bytes or more fills it without a terminating zero, which readers must allow for.
  memset(rec->is_data + 12, 0, IPSEC_SA_NAME_LEN);
  memcpy(rec->is_data + 12, sa->sa_name, sa->sa_namelen < IPSEC_SA_NAME_LEN ? sa->sa_namelen : IPSEC_SA_NAME_LEN);
  iff->iff_flags |= IPSEC_IFF_SA_BOUND;
}

void unbind_data(iff_t *iff) {
  struct ipsec_iff *rec = fam_of(iff);
  iff->iff_flags &= ~uint64_t{IPSEC_IFF_SA_BOUND};
  // Clears the 52 bytes from offset 12 on: the SA name and the four counters behind it. A counter
  // that is still needed must be copied out before this call.
  memset(rec->is_data + 12, 0, IPSEC_DATA_LEN - 12);
}

// Reads back the cookie from the head of the rewrite string, so it is the one the next hop really
// uses and not what the SA holds by now.
uint16_t rw_cookie(const struct ipsec_rnh *nh) { return static_cast<uint16_t>(nh->in_rw[0] << 8 | nh->in_rw[1]); }

uint32_t rw_word(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The unit's down bits from the tunnel's state; the change bits.
uint32_t apply_tunnel_state(struct ipsec_ifl *u, uint32_t mtu, int down, int notify) {
  ifl_t *ifl = &u->iu_ifl;
  const uint32_t was = ifl->ifl_status & (IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED);
  // State 0 clears both bits, the loop state sets the looped bit, and any other state sets the
  // down bit. The two are never set together.
  const uint32_t bits = down == 0 ? 0 : down == TUN_STATE_LOOP ? IPSEC_IFL_LOOPED : IPSEC_IFL_DOWN;
  ifl->ifl_status = (ifl->ifl_status & ~(IPSEC_IFL_DOWN | IPSEC_IFL_LOOPED)) | bits;
  u->iu_tun_down = static_cast<uint32_t>(down);
  uint32_t change = 0;
  // A path MTU is taken only from a tunnel that is up and reports one that differs. Small values
  // are raised to the minimum, so a reported 68 is stored as 100.
  if (down == 0 && mtu != u->iu_tun_mtu && mtu != TUN_NO_MTU) {
    u->iu_tun_mtu = mtu < IPSEC_MIN_MTU ? IPSEC_MIN_MTU : mtu;
    change = ipsec_set_mtu(u, nullptr, 0, notify);
  }
  // The flags bit is added only when the down bits really moved. A unit that comes up with a new
  // MTU can thus report 0x8 and 0x1 together, and an unchanged one reports 0.
  return bits != was ? change | kChangeFlags : change;
}

// Serves both add and change. It builds the rewrite string, settles the tunnel towards the SA's
// destination, replaces the channel at the card and only then announces the next hops and updates
// the family's addresses.
int encrypt_add(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  struct ipsec_iff *rec = fam_of(iff);
  struct ipsec_ifl *u = unit_of(iff);
  struct ipsec_rnh *enc = rec->is_encrypt_nh;
  const bool existed = enc != nullptr;
  uint8_t prev[IPSEC_RW_BUNDLE_LEN] = {};
  uint32_t prev_len = 0;
  uint16_t prev_cookie = 0;
  uint8_t prev_dst[4] = {};
  bool had_encap = false;
  // The old string is saved before it is overwritten. Its cookie is needed later to remove the old
  // channel, and its destination tells whether the tunnel has to move.
  if (existed) {
    enc->in_rnh.rnh_type = kTypeEncrypt;
    // The code byte tells the length of the old string, and its last four bytes are the
    // destination: offset 12 of 16 bytes, or 16 of 20.
    prev_len = enc->in_rw[3] == IPSEC_ENCRYPT_CODE_BUNDLE ? IPSEC_RW_BUNDLE_LEN : IPSEC_RW_ENCRYPT_LEN;
    memcpy(prev, enc->in_rw, prev_len);
    prev_cookie = static_cast<uint16_t>(prev[0] << 8 | prev[1]);
    memcpy(prev_dst, enc->in_rw + prev_len - 4, 4);
    had_encap = rec->is_has_tunnel && rec->is_tunnel.tun_encap_valid;
  } else if ((enc = nh_alloc(iff, kTypeEncrypt, kSlotEncrypt)) == nullptr) {
    return ENOMEM;
  }
  const bool new_bundle = rec->is_bundle_nh == nullptr;
  // The bundle next hop is allocated before the family record changes, so a failure here only has
  // to give back a newly made encrypt next hop.
  if (new_bundle) {
    struct ipsec_rnh *b = nh_alloc(iff, kTypeBundle, kSlotBundle);
    if (b == nullptr) {
      if (!existed) nh_release(enc);
      return ENOMEM;
    }
    rec->is_bundle_nh = b;
  }
  memcpy(rec->is_bundle_nh->in_name, sa->sa_name, sizeof rec->is_bundle_nh->in_name);
  rec->is_encrypt_nh = enc;
  // Set before the comparison below, so that a different SA with an identical string still becomes
  // the one this next hop refers to.
  enc->in_sa = sa;
  enc->in_rwflags = IPSEC_RWF_ENCRYPT;
  enc->in_unit = u;
  uint8_t rw[IPSEC_RW_BUNDLE_LEN] = {};
  const uint32_t len = ipsec_encrypt_rewrite(sa, cookie, rw);
  const bool bundle = len == IPSEC_RW_BUNDLE_LEN;
  // The string holds the cookie, TTL, code, SPIs and both endpoints. If length and bytes are
  // equal, the tunnel and the channel can stay as they are.
  if (existed && len == prev_len && memcmp(rw, prev, len) == 0) {
    kern_log(LOG_DEBUG, bundle ? "CRYPTO:%s: No change in Bundle Encr Rewrite String\n"
                               : "CRYPTO:%s: No change in Encr Rewrite String\n",
             name_of(iff));
    return 0;
  }
  // Copies the whole zero-filled buffer, not just the used length. Going from a bundle of 20 bytes
  // to 16 thus leaves no old address bytes at the end.
  memcpy(enc->in_rw, rw, sizeof rw);
  enc->in_rwlen = static_cast<uint8_t>(len);
  if (bundle)
    kern_log(LOG_DEBUG, "CRYPTO: %s - Bundle rw: 0x%x 0x%x 0x%x 0x%x 0x%x\n", name_of(iff), rw_word(rw),
             rw_word(rw + 4), rw_word(rw + 8), rw_word(rw + 12), rw_word(rw + 16));
  else
    kern_log(LOG_DEBUG, "CRYPTO: %s - rw: 0x%x 0x%x 0x%x 0x%x\n", name_of(iff), rw_word(rw), rw_word(rw + 4),
             rw_word(rw + 8), rw_word(rw + 12));
  struct if_tunnel *tun = &rec->is_tunnel;
  // Callback and unit are in place before the tunnel joins a route, because a later change of the
  // path is reported through them.
  tun->tun_state_cb = ipsec_rtchange;
  tun->tun_ifl = &u->iu_ifl;
  const uint8_t *dst = addr4(sa->sa_remote);
  // Starts as "no MTU", which the state update below ignores, so the unit keeps its tunnel MTU
  // unless the tunnel code supplies one.
  uint32_t pmtu = TUN_NO_MTU;
  uint8_t down = 0;
  bool moved = false;
  // A tunnel that exists already is moved only when the new destination differs from the one in
  // the old string. Otherwise it keeps its route and state.
  if (existed && rec->is_has_tunnel && memcmp(dst, prev_dst, 4) != 0) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: Changing iftd\n", name_of(iff));
    struct if_tunnel_route *tr = u->iu_rtb != nullptr ? if_tunnel_new(u->iu_rtb, dst, IN_HOST_BITS) : nullptr;
    if (tr == nullptr) {
      kern_log(LOG_ERR, "CRYPTO: Failed to add tunnel for destination\n");
      return ENOMEM;
    }
    if_tunnel_change(tr, tun, &pmtu, &down);
    moved = true;
  } else if (!rec->is_has_tunnel) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: Adding new iftd\n", name_of(iff));
    int e = u->iu_rtb != nullptr ? if_tunnel_add(u->iu_rtb, tun, dst, IN_HOST_BITS, &pmtu, &down) : ENOENT;
    if (e != 0) {
      kern_log(LOG_ERR, "CRYPTO: Failed to add tunnel for destination\n");
      if (!existed) nh_release(enc);
      if (new_bundle) nh_release(rec->is_bundle_nh);
      rec->is_encrypt_nh = nullptr;
      rec->is_bundle_nh = nullptr;
      return e;
    }
    rec->is_has_tunnel = true;
    moved = true;
  }
  if (moved) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: iftd mtu:%u, down:%d\n", name_of(iff), pmtu, down);
    // The unit's listeners are told once, with all change bits together, and not at all when
    // neither state nor MTU moved.
    if (uint32_t change = apply_tunnel_state(u, pmtu, down, 1); change != 0) ifl_kern_change(&u->iu_ifl, change);
  }
  // Announced only here because no step from here on returns an error, so an announced bundle next
  // hop does not have to be taken back.
  if (new_bundle) nh_announce_held(rec->is_bundle_nh);
  // The old channel is removed under the saved cookie, as the next hop already carries the new
  // one. This comes before the encapsulation is set up for the new string.
  if (existed && had_encap && u->iu_ifl.ifl_dev != nullptr)
    (void)if_pfe_es_remove_channel(&u->iu_ifl, prev_cookie, 1);
  kern_log(LOG_DEBUG, "CRYPTO: %s: add channel for ifl %u\n", name_of(iff), u->iu_ifl.ifl_index);
  if_tunnel_set_encap_ifl(tun, 1, if_tunnel_endpoint_nh(tun));
  // A next hop that others know already is changed in place, so references to it stay valid. A new
  // one is attached with its own reference.
  if (existed)
    rnh_change(&enc->in_rnh);
  else
    nh_announce_held(enc);
  ipsec_update_ifa_nh(iff, op);
  name_into_data(iff, sa);
  return 0;
}

// With no SA it takes down whatever the family has, as family removal needs. With an SA it acts
// only if that SA is the one in use.
int encrypt_delete(struct ipsec_sa *sa, iff_t *iff) {
  struct ipsec_iff *rec = fam_of(iff);
  struct ipsec_ifl *u = unit_of(iff);
  u->iu_tun_mtu = IPSEC_DEFAULT_MTU;
  if (struct ipsec_rnh *enc = rec->is_encrypt_nh) {
    // The next hop has gone over to an SA with another SPI. Deleting the old SA must not take down
    // the tunnel of its successor.
    if (sa != nullptr && enc->in_sa != nullptr && enc->in_sa->sa_spi != sa->sa_spi) return 0;
    if (sa != nullptr)
      kern_log(LOG_DEBUG, "CRYPTO: %s: Deleting SA %s with SPI:%x\n", name_of(iff), sa->sa_name, spi_host(sa));
    if (rec->is_has_tunnel) {
      // The encapsulation is withdrawn while the tunnel still has its route; after the delete
      // there would be no attached tunnel to withdraw it from.
      if_tunnel_set_encap_ifl(&rec->is_tunnel, 3, nullptr);
      if_tunnel_delete(&rec->is_tunnel);
      rec->is_has_tunnel = false;
    }
    // The family's pointer is cleared before the release, so that no code reached from there finds
    // a next hop that is going away.
    rec->is_encrypt_nh = nullptr;
    nh_release(enc);
  }
  if (rec->is_bundle_nh != nullptr) {
    nh_release(rec->is_bundle_nh);
    rec->is_bundle_nh = nullptr;
  }
  // Runs after both next hops have left the family record, so the addresses are updated against a
  // family without an encrypt next hop.
  ipsec_update_ifa_nh(iff, IFOP_DELETE);
  if (rec->is_decrypt_nh[0] == nullptr) {
    // The snapshot comes first because the transmit sequence number is one of the counters that
    // the unbind clears. Swapped, the backup unit would be offered 0.
    ipsec_copy_seqno_to_backup_ifl(&u->iu_ifl, iff);
    unbind_data(iff);
  }
  // Without an encrypt SA the unit cannot send, so it goes down. The test keeps a unit that is
  // down already from being reported again.
  if (!(u->iu_ifl.ifl_status & IPSEC_IFL_DOWN)) {
    u->iu_ifl.ifl_status |= IPSEC_IFL_DOWN;
    ifl_kern_change(&u->iu_ifl, kChangeFlags);
  }
  return 0;
}

// Lays out the key as local address, remote address, protocol and SPI. The SPI is at byte 9 for
// ESP and at byte 13 for AH, where bytes 9 to 12 stay zero. The buffer is cleared first because
// keys are later compared over all 17 bytes.
void decrypt_key(const struct ipsec_sa *sa, uint8_t key[17], uint16_t *plen, uint32_t *attr) {
  memset(key, 0, 17);
  memcpy(key, addr4(sa->sa_local), 4);
  memcpy(key + 4, addr4(sa->sa_remote), 4);
  key[8] = sa->sa_proto;
  if (sa->sa_proto == IPSEC_PROTO_AH) {
    memcpy(key + 13, &sa->sa_spi, 4);
    *plen = kAhKeyBits;
    *attr = kAhAttr;
  } else {
    memcpy(key + 9, &sa->sa_spi, 4);
    *plen = kEspKeyBits;
    *attr = 0;
  }
}

// Route and next hop may each be missing. The route is deleted first because it leads to the next
// hop, whose route pointer is cleared before the release.
void decrypt_slot_clear(iff_t *iff, int slot) {
  struct ipsec_iff *rec = fam_of(iff);
  struct ipsec_ifl *u = unit_of(iff);
  if (rec->is_decrypt_rt[slot] != nullptr && u->iu_rtb != nullptr) rt_delete(u->iu_rtb, rec->is_decrypt_rt[slot]);
  if (rec->is_decrypt_nh[slot] != nullptr) {
    rec->is_decrypt_nh[slot]->in_rnh.rnh_rt = nullptr;
    nh_release(rec->is_decrypt_nh[slot]);
  }
  rec->is_decrypt_rt[slot] = nullptr;
  rec->is_decrypt_nh[slot] = nullptr;
}

// Slot 0 holds the newest SA and slot 1 the one before it, so both can receive during a rekey. An
// add fills slot 0 anew, a change works on slot 0, and a delete finds its slot by SPI.
int decrypt_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  struct ipsec_iff *rec = fam_of(iff);
  struct ipsec_ifl *u = unit_of(iff);
  if (op == IFOP_DELETE) {
    for (int slot = 0; slot < 2; slot++) {
      struct ipsec_rnh *nh = rec->is_decrypt_nh[slot];
      // With an SA, slots that do not carry its SPI are passed over and the loop ends at the first
      // match. Without one, both slots are cleared.
      if (sa != nullptr && (nh == nullptr || nh->in_sa == nullptr || nh->in_sa->sa_spi != sa->sa_spi)) continue;
      if (sa != nullptr) {
        if (slot == 0 && rec->is_encrypt_nh == nullptr) unbind_data(iff);
        kern_log(LOG_DEBUG, "CRYPTO: %s: Deleting SA %s with SPI:%x\n", name_of(iff), sa->sa_name, spi_host(sa));
      }
      decrypt_slot_clear(iff, slot);
      if (sa != nullptr) break;
    }
    return 0;
  }
  if (op != IFOP_ADD && op != IFOP_CHANGE) return 0;
  // The present SA moves to slot 1 with its route, so its packets are still accepted while the new
  // one is added. A third SA gets ENOSPC until one of the two is deleted.
  if (op == IFOP_ADD && rec->is_decrypt_nh[0] != nullptr) {
    if (rec->is_decrypt_nh[1] != nullptr) {
      kern_log(LOG_ERR, "CRYPTO: 2 SAs already configured for this iff\n");
      return ENOSPC;
    }
    rec->is_decrypt_nh[1] = rec->is_decrypt_nh[0];
    rec->is_decrypt_rt[1] = rec->is_decrypt_rt[0];
    rec->is_decrypt_nh[0] = nullptr;
    rec->is_decrypt_rt[0] = nullptr;
  }
  struct ipsec_rnh *nh = rec->is_decrypt_nh[0];
  // A next hop counts as reused only when it also has a route. After an add has shifted the slots
  // there is none here, so a fresh one is allocated.
  const bool reused = nh != nullptr && nh->in_rnh.rnh_rt != nullptr;
  if (!reused && nh == nullptr && (nh = nh_alloc(iff, RNH_LOCAL, kSlotDecrypt)) == nullptr) return ENOMEM;
  nh->in_rnh.rnh_type = RNH_LOCAL;
  nh->in_rnh.rnh_rtb_id = iff->iff_rtb_id;
  nh->in_sa = sa;
  nh->in_rwflags = IPSEC_RWF_OWN;
  nh->in_unit = u;
  uint8_t rw[IPSEC_RW_SHORT_LEN];
  (void)ipsec_decrypt_rewrite(sa, cookie, rw);
  // Compared before the copy below overwrites the old string; the result decides whether a reused
  // next hop has to be announced again.
  const bool rw_changed = memcmp(rw, nh->in_rw, sizeof rw) != 0;
  memcpy(nh->in_rw, rw, sizeof rw);
  nh->in_rwlen = IPSEC_RW_SHORT_LEN;
  kern_log(LOG_DEBUG, "CRYPTO:%s - rw:0x%x \n", name_of(iff), rw_word(rw));
  rec->is_decrypt_nh[0] = nh;
  if (!reused) {
    kern_log(LOG_DEBUG, "CRYPTO:%s: Attaching new rnh\n", name_of(iff));
    rnh_attach(&nh->in_rnh);
  } else if (rw_changed) {
    kern_log(LOG_DEBUG, "CRYPTO:%s: Changing old rnh\n", name_of(iff));
    rnh_change(&nh->in_rnh);
  }
  uint8_t key[17];
  uint16_t plen = 0;
  uint32_t attr = 0;
  decrypt_key(sa, key, &plen, &attr);
  // Same endpoints, protocol and SPI mean that the installed route still fits. A new cookie or TTL
  // alone changes the next hop above and ends here.
  if (reused && nh->in_plen == plen && memcmp(nh->in_key, key, sizeof key) == 0) {
    kern_log(LOG_DEBUG, "CRYPTO:%s: No RT change needed\n", name_of(iff));
    return 0;
  }
  kern_log(LOG_DEBUG, "CRYPTO:%s: Adding new route\n", name_of(iff));
  // Remembered now because the next hop's route pointer is replaced below, and the old route has
  // to stay in the table until the new one is in.
  rtentry_t *old = reused ? nh->in_rnh.rnh_rt : nullptr;
  rtentry_t *rt = u->iu_rtb != nullptr ? if_tunnel_decaps_route_attr(u->iu_rtb, &u->iu_ifl, plen, key, &nh->in_rnh, attr)
                                       : nullptr;
  if (rt == nullptr) {
    // A reused next hop keeps its old route: released, it would leave that
    // route in the table with no slot to delete it from.
    nh->in_rnh.rnh_rt = old;
    if (!reused) {
      rec->is_decrypt_nh[0] = nullptr;
      nh_release(nh);
    }
    kern_log(LOG_ERR, "CRYPTO: Route add for decrypt failed\n");
    return ENOMEM;
  }
  nh->in_rnh.rnh_rt = rt;
  rec->is_decrypt_rt[0] = rt;
  // The key and its length are kept with the next hop for the comparison at the next change and
  // for adding its route again.
  memcpy(nh->in_key, key, sizeof key);
  nh->in_plen = plen;
  // Deleted only after the new route is installed and recorded, so a failed add leaves the old
  // route working.
  if (old != nullptr) rt_delete(u->iu_rtb, old);
  name_into_data(iff, sa);
  return 0;
}

// The next hop's route deleted and added again, so that the table hears
// of its new state.
void readd_route(struct ipsec_ifl *u, struct ipsec_rnh *nh) {
  rtentry_t *rt = nh->in_rnh.rnh_rt;
  // A next hop without a route has nothing to renew, so the callers need not check for one.
  if (rt == nullptr || u->iu_rtb == nullptr) return;
  rt_delete(u->iu_rtb, rt);
  nh->in_rnh.rnh_rt =
      rt_add(u->iu_rtb, nh->in_plen, nh->in_key, 0, kRttIf, u->iu_ifl.ifl_index, 0, &nh->in_rnh, nullptr);
}

// Pass-through uses the family's encrypt slot, so an add takes over an encrypt next hop that is
// there and rewrites it in place. Its string is just the 4-byte head with code 0.
int passthru_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  struct ipsec_iff *rec = fam_of(iff);
  struct ipsec_ifl *u = unit_of(iff);
  struct ipsec_rnh *nh = rec->is_encrypt_nh;
  if (op == IFOP_ADD) {
    const bool reused = nh != nullptr;
    if (!reused && (nh = nh_alloc(iff, kTypeEncrypt, kSlotPassThru)) == nullptr) return ENOMEM;
    nh->in_rnh.rnh_type = kTypeEncrypt;
    nh->in_sa = sa;
    nh->in_rwflags = IPSEC_RWF_PASSTHRU;
    nh->in_unit = u;
    (void)ipsec_passthru_rewrite(sa, cookie, nh->in_rw);
    nh->in_rwlen = IPSEC_RW_SHORT_LEN;
    if (reused) {
      // The type, flags and string are already new at this point, so the route added again leads
      // to the finished next hop.
      readd_route(u, nh);
      rnh_change(&nh->in_rnh);
    } else {
      rec->is_encrypt_nh = nh;
      rnh_attach(&nh->in_rnh);
    }
    return 0;
  }
  if (op == IFOP_DELETE && nh != nullptr) {
    // A next hop tied to an interface address stays in the family with type 0, and its route is
    // renewed to show that. One without an address is released.
    if (nh->in_rnh.rnh_ifa != nullptr) {
      nh->in_rnh.rnh_type = 0;
      readd_route(u, nh);
      rnh_change(&nh->in_rnh);
    } else {
      rec->is_encrypt_nh = nullptr;
      nh_release(nh);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// Add and change share one path, since it finds out by itself whether a next hop exists. An
// operation other than add, change or delete does nothing and returns 0.
int ipsec_encrypt_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  if (op == IFOP_ADD || op == IFOP_CHANGE) return encrypt_add(sa, iff, cookie, op);
  if (op == IFOP_DELETE) return encrypt_delete(sa, iff);
  return 0;
}

int ipsec_decrypt_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  return decrypt_op(sa, iff, cookie, op);
}

int ipsec_passthru_nh_op(struct ipsec_sa *sa, iff_t *iff, uint16_t cookie, int op) {
  return passthru_op(sa, iff, cookie, op);
}

// Writes the objects that a replica reads by slot when it allocates the same next hops. Slots that
// do not apply stay in the message with value 0, which asks for a fresh index.
uint32_t ipsec_sadb_rep_info(const struct ipsec_sa *sa, uint8_t *buf, uint32_t *word) {
  struct if_idx_obj objs[SADB_ADDI_SLOTS];
  for (uint32_t i = 0; i < SADB_ADDI_SLOTS; i++) objs[i] = {kRepKind, i, 0};
  auto index = [](const struct ipsec_rnh *nh) { return nh != nullptr ? uint32_t{nh->in_rnh.rnh_index} : 0u; };
  if (struct ipsec_iff *rec = ipsec_family_of(ipsec_sa_iff(sa))) {
    if (sa->sa_dir == SADB_DIR_OUT) {
      objs[kSlotEncrypt].io_value = index(rec->is_encrypt_nh);
      objs[kSlotBundle].io_value = index(rec->is_bundle_nh);
    } else if (sa->sa_dir == SADB_DIR_IN) {
      // The decrypt next hop of this SA: while rekeying the family holds two.
      for (const struct ipsec_rnh *nh : rec->is_decrypt_nh)
        if (nh != nullptr && nh->in_sa == sa) objs[kSlotDecrypt].io_value = index(nh);
    } else {
      objs[kSlotPassThru].io_value = index(rec->is_encrypt_nh);
    }
  }
  // The cookie is added even if no IPsec family was found above, but only for a tunnel-mode SA
  // that has one.
  if (sa->sa_mode == kModeTunnel && sa->sa_cookie != IPSEC_COOKIE_NONE) objs[kSlotCookie].io_value = sa->sa_cookie;
  struct ifd_devinfo_buf info = {buf, SADB_REP_MAX, IFINFO_TLVS};
  *word = IFINFO_TLVS;
  return if_info_obj_index(&info, 0, objs, SADB_ADDI_SLOTS);
}

// ---- the family's cookie list ----

iff_t *ipsec_sa_iff(const struct ipsec_sa *sa) {
  if (sa == nullptr) return nullptr;
  // The unit index takes precedence. If it no longer resolves, the result is NULL and the device
  // name is not tried.
  if (sa->sa_ifl != 0) {
    ifl_t *ifl = ifl_lookup_index(sa->sa_ifl);
    return ifl != nullptr ? iff_find(ifl, IF_AF_INET) : nullptr;
  }
  // A unit the request named by its device and number.
  return sa->sa_devlen > 1 ? ipsec_sadb_dev_family(sa->sa_dev, sa->sa_devlen - 1u, sa->sa_subunit, IF_AF_INET)
                           : nullptr;
}

// Binding to something that is no IPsec family is an error, ENXIO, whereas the delete below
// returns 0 for it, so cleanup can run without checking first.
int ipsec_if_set_sadb_cookie(iff_t *iff, struct ipsec_sa *sa, int encrypt) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  if (rec == nullptr || sa == nullptr) return ENXIO;
  return ipsec_cookie_set(&rec->is_cookies, sa, encrypt);
}

int ipsec_if_delete_sadb_cookie(iff_t *iff, struct ipsec_sa *sa, int encrypt) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  if (rec == nullptr || sa == nullptr) return 0;
  return ipsec_cookie_delete(&rec->is_cookies, sa, encrypt);
}

int ipsec_if_get_sadb_cookie_mate(iff_t *iff, int encrypt, uint16_t *cookie) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  uint16_t c = 0;
  // The caller's cookie is written only on success, and a caller that just wants a yes or no may
  // pass NULL.
  if (rec == nullptr || !ipsec_cookie_mate(&rec->is_cookies, encrypt, &c)) return 0;
  if (cookie != nullptr) *cookie = c;
  return 1;
}

uint16_t ipsec_if_get_sadb_cookie_id(iff_t *iff, const struct ipsec_sa *sa, int encrypt) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  return rec != nullptr && sa != nullptr ? ipsec_cookie_id(&rec->is_cookies, sa, encrypt) : IPSEC_COOKIE_NONE;
}

// What comes back is the card cookie from the next hop's rewrite string, not the database index.
// Any direction other than outbound reads decrypt slot 0, the newest SA.
uint16_t ipsec_get_sa_index_from_iff(iff_t *iff, int dir) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  if (rec == nullptr || iff->iff_af != IF_AF_INET) return IPSEC_COOKIE_NONE;
  const struct ipsec_rnh *nh = dir == SADB_DIR_OUT ? rec->is_encrypt_nh : rec->is_decrypt_nh[0];
  return nh != nullptr ? rw_cookie(nh) : IPSEC_COOKIE_NONE;
}

struct ipsec_sa *ipsec_get_sadb_entry_from_iff(iff_t *iff, uint16_t cookie, int encrypt) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  if (rec == nullptr || cookie == IPSEC_COOKIE_NONE) return nullptr;
  for (const struct ipsec_cookie *c = rec->is_cookies.icl_head; c != nullptr; c = c->ic_next) {
    if (c->ic_cookie != cookie) continue;
    // The flag is compared as a number, so encrypt must be exactly 0 or 1; a 2 would panic even
    // for an encrypt cookie.
    if ((c->ic_is_encrypt != 0) != encrypt)
      panic("Assertion %s (file %s, line %d) failed!", "is_encrypt == cookie->is_encrypt", __FILE__, __LINE__);
    struct ipsec_sa *sa = ipsec_sadb_lookup_index(c->ic_index);
    // The list stores a database index, not a pointer, so the SA may be gone or the index may name
    // another one. The direction is checked before it is returned.
    if (sa != nullptr && (sa->sa_dir == SADB_DIR_IN) == (encrypt == 0)) return sa;
  }
  return nullptr;
}

struct if_tunnel *ipsec_get_tunnel_from_iff(iff_t *iff) {
  // The tunnel is part of the family record, so an IPsec family yields a pointer even while no
  // tunnel is attached. A non-NULL result does not mean there is a route.
  if (iff == nullptr || iff->iff_procs != &ipsec_iffprocs) return nullptr;
  return &fam_of(iff)->is_tunnel;
}

// SAs that are not in tunnel mode or not bound to an IPsec family return 0, as nothing has to be
// done for them. One that should have next hops but lacks a cookie fails with ENXIO, because the
// rewrite string cannot be built without it.
int ipsec_handle_sa_db_op(struct ipsec_sa *sa, int op) {
  if (sa == nullptr || sa->sa_mode != kModeTunnel) return 0;
  iff_t *iff = ipsec_sa_iff(sa);
  if (ipsec_family_of(iff) == nullptr || unit_of(iff) == nullptr) return 0;
  if (sa->sa_cookie == IPSEC_COOKIE_NONE) {
    kern_log(LOG_ERR, "CRYPTO:%s: Failed to get cookie id op %d sa %s direction %d\n", "ipsec_handle_sa_db_op", op,
             sa->sa_name, sa->sa_dir);
    return ENXIO;
  }
  switch (sa->sa_dir) {
    case SADB_DIR_OUT: return ipsec_encrypt_nh_op(sa, iff, sa->sa_cookie, op);
    case SADB_DIR_IN: return ipsec_decrypt_nh_op(sa, iff, sa->sa_cookie, op);
    default: return ipsec_passthru_nh_op(sa, iff, sa->sa_cookie, op);
  }
}

void ipsec_sa_release_cookies(iff_t *iff) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  if (rec == nullptr) return;
  for (const struct ipsec_cookie *c = rec->is_cookies.icl_head; c != nullptr; c = c->ic_next) {
    // Only decrypt channels are removed here. The encrypt channel goes when the encrypt next hop
    // is deleted and its encapsulation withdrawn.
    if (c->ic_is_encrypt == 0) (void)if_pfe_es_remove_channel(iff->iff_ifl, c->ic_cookie, 0);
    struct ipsec_sa *sa = ipsec_sadb_lookup_index(c->ic_index);
    if (sa == nullptr) continue;
    sadb_change(sa, 1);
    (void)if_pfe_es_remove_cookie(sa);
    sa->sa_iff = nullptr;
  }
  // The entries are freed after the walk, which still needs their links and indexes.
  ipsec_cookie_clear(&rec->is_cookies);
}

void ipsec_sa_nh_release_all(iff_t *iff) {
  (void)ipsec_encrypt_nh_op(nullptr, iff, 0, IFOP_DELETE);
  (void)ipsec_decrypt_nh_op(nullptr, iff, 0, IFOP_DELETE);
}

void ipsec_update_iff_sa_info(ifl_t *ifl, const struct ipsec_es_sa_counts *c, int kind) {
  if (ifl == nullptr || kind < 4 || kind > 6) return;
  for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next) {
    if (f->iff_procs != &ipsec_iffprocs || f->iff_af != IF_AF_INET) continue;
    struct ipsec_iff *rec = fam_of(f);
    uint8_t *counter = rec->is_data + IPSEC_DATA_COUNTERS;
    // This kind uses no statistics, so it comes before the NULL check of the counts. The first
    // counter is copied to the second and itself left unchanged.
    if (kind == IFOP_CLEAR) {
      memcpy(counter + 4, counter, 4);
      continue;
    }
    if (c == nullptr) continue;
    // Counts are taken only if their cookie is the one the next hop uses now, so late statistics
    // of a replaced SA do not overwrite those of its successor. Decrypt counts go by slot 0 alone.
    if (rec->is_encrypt_nh != nullptr && rw_cookie(rec->is_encrypt_nh) == c->encrypt_cookie)
      memcpy(counter + 12, &c->xmt_num, 4);
    if (rec->is_decrypt_nh[0] != nullptr && rw_cookie(rec->is_decrypt_nh[0]) == c->decrypt_cookie) {
      memcpy(counter + 8, &c->rcv_num, 4);
      memcpy(counter, &c->fail_cnt, 4);
    }
  }
}

void ipsec_copy_seqno_to_backup_ifl(ifl_t *ifl, iff_t *iff) {
  struct ipsec_iff *rec = ipsec_family_of(iff);
  struct ipsec_ifl *bu = rec != nullptr ? ipsec_backup_unit(ifl) : nullptr;
  if (bu == nullptr) return;
  uint32_t xmt;
  memcpy(&xmt, rec->is_data + IPSEC_DATA_COUNTERS + 12, 4);
  // The snapshot only grows: with 500 stored, a family at 300 leaves it alone and one at 700
  // raises it. Lowering it could let the backup unit repeat sequence numbers already sent.
  if (xmt > bu->iu_seq_snapshot) bu->iu_seq_snapshot = xmt;
  // One byte longer than the stored name, which may fill its field without a terminating zero.
  char name[IPSEC_SA_NAME_LEN + 1] = {};
  memcpy(name, rec->is_data + 12, IPSEC_SA_NAME_LEN);
  kern_log(LOG_DEBUG, "CRYPTO: %s:IPSEC SA Name: %s Xmt_num: %u snapshot: %u\n", name_of(iff), name, xmt,
           bu->iu_seq_snapshot);
}

uint32_t ipsec_get_seq_no_snapshot(ifl_t *ifl, uint32_t ifl_index) {
  // A unit passed in wins over the index, which is looked up only without one. A unit that is no
  // IPsec unit gives 0, the same as one without a snapshot.
  struct ipsec_ifl *u = ipsec_unit_of(ifl != nullptr ? ifl : ifl_lookup_index(ifl_index));
  return u != nullptr ? u->iu_seq_snapshot : 0;
}

// Works from the destination to its tunnel route, the first IPsec unit on it and that unit's
// encrypt SA. The path MTU is lowered only if the quoted packet matches that SA; every other case
// returns without a change.
void es_ipsec_ctlinput(int cmd, struct sockaddr *sa, void *arg) {
  if (cmd != PRC_MSGSIZE || sa == nullptr || arg == nullptr) return;
  const auto *param = static_cast<const struct icmp_ctlparam *>(arg);
  const struct in_addr dst = reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
  struct rtb *rtb = param->icp_rtb != nullptr ? param->icp_rtb : rt_table_get(AF_INET_CODE, 0);
  if (rtb == nullptr) return;
  rtentry_t *rt = ip_rtfind(&dst, RTT_CLONE, null_ifl_idx, 4, 0, rtb);
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type == RNH_LOCAL) return;
  // The route data is cast only when its kind says that it belongs to a tunnel route, as other
  // routes may carry data of another layout.
  struct if_tunnel_route *tr = rt->rt_data != nullptr && rt->rt_data->rtd_kind == TUN_ROUTE_KIND
                                   ? reinterpret_cast<struct if_tunnel_route *>(rt->rt_data)
                                   : nullptr;
  if (tr == nullptr) return;
  struct ipsec_ifl *u = nullptr;
  struct if_tunnel *tun = nullptr;
  for (struct if_tunnel *t = tr->tr_units; t != nullptr && u == nullptr; t = t->tun_next)
    if ((u = ipsec_unit_of(t->tun_ifl)) != nullptr) tun = t;
  if (u == nullptr) return;
  iff_t *iff = nullptr;
  for (iff_t *f = u->iu_ifl.ifl_iffs; f != nullptr; f = f->iff_next)
    if (f->iff_procs == &ipsec_iffprocs) iff = f;
  if (iff == nullptr) return;
  struct ipsec_rnh *enc = fam_of(iff)->is_encrypt_nh;
  struct ipsec_sa *esa = enc != nullptr ? enc->in_sa : nullptr;
  if (esa == nullptr) {
    kern_log(LOG_DEBUG, "CRYPTO: %s: No SA configured\n", name_of(iff));
    return;
  }
  // The quoted header and the first eight bytes behind it: ESP's SPI
  // leads its header, AH's follows the header's first word.
  const struct ip *ip = param->icp_ip;
  if (ip == nullptr) return;
  const auto *q = reinterpret_cast<const uint8_t *>(ip);
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so an ESP SPI is
  // read at byte 20 and an AH SPI at byte 24.
  const unsigned hl = static_cast<unsigned>(q[0] & 0xf) * 4;
  uint32_t spi = 0;
  if (q[9] == IPSEC_PROTO_AH)
    memcpy(&spi, q + hl + 4, 4);
  else if (q[9] == IPSEC_PROTO_ESP)
    memcpy(&spi, q + hl, 4);
  else
    return;
  const auto *sin = reinterpret_cast<const uint8_t *>(sa);
  // The SPIs are compared as stored, both in packet order. The addresses are compared by length
  // byte and then from byte 2 on, leaving out byte 1: a length of 16 compares 14 bytes.
  if (spi != esa->sa_spi || q[9] != esa->sa_proto || esa->sa_remote[0] != sin[0] ||
      memcmp(esa->sa_remote + 2, sin + 2, esa->sa_remote[0] > 2 ? esa->sa_remote[0] - 2 : 0) != 0)
    return;
  (void)tun;
  // A report that carries no MTU gets one derived from the route's present path MTU.
  const uint32_t mtu = param->icp_mtu != 0 ? param->icp_mtu
                                           : static_cast<uint32_t>(ip_next_mtu(static_cast<int>(tr->tr_pmtu), 1));
  const auto *a = reinterpret_cast<const uint8_t *>(&dst);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  kern_log(LOG_NOTICE, "MTU for %s reduced to %d\n", text, static_cast<int>(mtu));
  // The MTU is set on the route and not on the unit found above, so it belongs to the destination;
  // units hear of it through their tunnel's callback.
  if_tunnel_pmtu(rt, mtu);
}

// The bundle next hop names its SA and leads to the family's encrypt
// next hop; the engines' messages carry both.
struct rnh *rnh_crypto_private_nh(struct rnh *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_CRYPTO || rnh->rnh_iff == nullptr ||
      rnh->rnh_iff->iff_procs != &ipsec_iffprocs)
    return nullptr;
  auto *rec = reinterpret_cast<struct ipsec_iff *>(rnh->rnh_iff);
  // Being of the bundle type is not enough: the next hop must be the one the family holds now, so
  // one already replaced or released leads nowhere.
  if (rec->is_bundle_nh == nullptr || &rec->is_bundle_nh->in_rnh != rnh || rec->is_encrypt_nh == nullptr)
    return nullptr;
  return &rec->is_encrypt_nh->in_rnh;
}

// Gives an empty string and never NULL when the next hop has no SA name. Otherwise the result
// points into the next hop and is valid only as long as that is.
const char *rnh_crypto_name(struct rnh *rnh) {
  if (rnh == nullptr || rnh->rnh_type != RNH_CRYPTO || rnh->rnh_iff == nullptr ||
      rnh->rnh_iff->iff_procs != &ipsec_iffprocs)
    return "";
  return reinterpret_cast<struct ipsec_rnh *>(rnh)->in_name;
}

}  // extern "C"
