// PIM register encapsulation units: where a designated router sends
// multicast data to the rendezvous point inside PIM Register messages. A
// unit keeps the 28-byte outer header of its request, shares a tunnel
// route towards the rendezvous point, and may install a decapsulation
// route that hands matching Register packets to its IPv4 family.

#include "netinet/if_pime.h"

#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_pimsubr.h"
#include "net/if_pointchange.h"
#include "net/if_tree.h"
#include "net/nh_indirect.h"
#include "net/if_dsc.h"
#include "net/if_tunnel.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/in_ipip.h"
#include "netinet/in_var.h"
#include "netinet/ip_fragment.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "netrtsock/qrv_caps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/systm.h"

namespace {

// Builds the outer IPv4 and PIM header once from the request's record and puts it before each
// packet the IPv4 family sends. Adding a unit parses the record, joins a tunnel route to the
// destination, attaches the unit and may install a decapsulation route; a change prepares what can
// fail before it overwrites the unit. Both output paths check unit state, inner source and tunnel
// route, then share encapsulate. The tunnel route reports path MTU and state through
// pime_rtchange, which keeps the MTUs of unit and family in step. Header, tree key and
// decapsulation route describe the same tunnel and have to change together.
constexpr uint8_t kProtoPim = 103, kProtoIgmp = 2;

// The one's-complement checksum of the 8 header bytes alone.
uint16_t header_cksum(const uint8_t *p) {
  // Adds four big-endian 16-bit words and folds the carries back in. The checksum field must still
  // be zero: 21 00 00 00 00 00 00 00 sums to 0x2100 and gives 0xdeff.
  uint32_t sum = 0;
  for (int i = 0; i < 8; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Checks the record and builds the 28-byte header from it. The layout is a fixed head, rec[9]
// bytes that are skipped, the 20-byte IPv4 header, rec[11] selector bytes and a 2-byte table id.
// On an error the content of out is not to be used.
extern "C" int pime_lladdr_parse(const uint8_t *rec, size_t avail, int pic_resident, struct pime_lladdr *out) {
  *out = {};
  // The head has to be there in full before its length fields are read.
  if (rec == nullptr || avail < TUN_LLADDR_HEAD) return EINVAL;
  const unsigned len = rec[0], n = rec[9], s = rec[11];
  if (rec[1] != TUN_LLADDR_FAMILY || rec[8] != TUN_LLADDR_TYPE || rec[10] != TUN_IP_HDRLEN || s > 8) return EINVAL;
  // The parts must fit the length the record claims, and that length must fit the memory given.
  // The sums are unsigned int made of byte values, so they cannot wrap.
  if (len < 32 || len < TUN_LLADDR_HEAD + n + TUN_IP_HDRLEN + s + 2 || len > avail) return EINVAL;
  if (rec[4] > PIME_MAX_KEYBITS) return EINVAL;
  uint8_t *h = out->pl_hdr;
  memcpy(h, rec + TUN_LLADDR_HEAD + n, TUN_IP_HDRLEN);
  if (int e = tunnel_template_check(h, kProtoPim, kProtoIgmp)) return e;
  // Byte 6 holds the IPv4 flags, and 0x40 is Don't Fragment.
  if (pic_resident) h[6] |= 0x40;
  const uint8_t *sel = rec + TUN_LLADDR_HEAD + n + TUN_IP_HDRLEN;
  uint8_t *p = h + TUN_IP_HDRLEN;
  // The whole PIM part is cleared first, so the checksum field counts as zero and bytes not set
  // below are defined.
  memset(p, 0, 8);
  if (h[9] == kProtoPim) {
    p[0] = 0x21;  // version 2, Register
    // The flags are in the fifth selector byte; a shorter selector means that neither is set.
    p[4] = s >= 5 ? static_cast<uint8_t>(sel[4] & 0xc0) : 0;  // Border and Null-Register
  } else {
    p[0] = 0x14;  // version 1 in IGMP
    p[1] = 0x01;
    p[4] = 0x10;
  }
  // Computed last, since it covers the flags: with Border set the sum is 0x2100 + 0x8000 = 0xa100
  // and the checksum 0x5eff.
  const uint16_t c = header_cksum(p);
  p[2] = static_cast<uint8_t>(c >> 8);
  p[3] = static_cast<uint8_t>(c);
  // A shorter requested key is raised to the floor, so 0 becomes 80 for PIM and 88 for IGMP. With
  // the upper limit tested above, the result fits the key buffer in pime_decaps_add.
  const uint8_t floor = h[9] == kProtoPim ? 80 : 88;
  out->pl_keybits = rec[4] < floor ? floor : rec[4];
  // Copied bytewise because the id can lie at an odd address.
  memcpy(&out->pl_transport_table, sel + s, 2);
  return 0;
}

// Register packets a decapsulation route of a unit delivers.
extern "C" int pime_nhinput(rnh_t *nh, struct mbuf *m) { return pim_register_nhinput(nh, m); }
// Sending to the decapsulation hop means taking the packet in, so the output function is the input
// path without the flags.
extern "C" int pime_nh_output(rnh_t *nh, struct mbuf *m, int) { return pime_nhinput(nh, m); }

// ------------------------------------------------------------ units

namespace {

constexpr uint8_t kLinkPime = 8, kEncapPime = 21;
// Neither mask holds 0x10 or 0x4000, so a request cannot touch these two. The backup mask adds
// 0x601009, which includes the route state bits 0x1 and 0x8.
constexpr uint32_t kMasterMask = 0xf91eac86u, kBackupMask = 0xf97ebc8fu;
constexpr uint32_t kOptGiven = 0x8000;  // the optional parameters carry the decapsulate option
constexpr int kOutForwarded = 0x1;
// Bits that tell ifl_change and ifl_kern_change what differs.
constexpr uint32_t kChangeFlags = 0x1, kChangeRecord = 0x2, kChangeMtu = 0x8;

// A unit: the common fields and tunnel part, then what only this kind
// keeps.
struct pime_unit {
  // Has to stay first, with the ifl_t at its start: pime_of casts between the two types.
  struct tunnel_ifl pu_tu;
  rtentry_t *pu_decaps_rt;  // the decapsulation route, or none
  // Set and released together with the route; its table id is how pime_decaps_delete finds the
  // route's table again.
  rnh_t *pu_decaps_nh;
  // Derived from the stored header and pu_transport_table by pime_tree_key; it has to be rebuilt
  // when the header changes, or pime_ifl_find misses duplicates.
  uint8_t pu_key[PIME_KEYLEN];
  uint8_t pu_keybits;
  uint8_t pu_decaps;  // the decapsulate option
  uint16_t pu_transport_table;
  uint8_t *pu_lladdr;  // copy of the request's record
};

// The family: its record, and the one unicast next hop.
struct pime_family {
  iff_t pf_iff;
  rnh_t *pf_nh;
};

// NULL for a null pointer, another link type or a missing tunnel part, so one test covers all
// three.
pime_unit *pime_of(const ifl_t *ifl) {
  return ifl != nullptr && ifl->ifl_link_type == kLinkPime && if_tunnel_ptr_from_ifl_ptr(ifl) != nullptr
             ? const_cast<pime_unit *>(reinterpret_cast<const pime_unit *>(ifl))
             : nullptr;
}
struct if_tunnel *tun_of(pime_unit *u) { return &u->pu_tu.tu_tun; }
uint8_t *hdr_of(pime_unit *u) { return tun_of(u)->tun_hdr; }

bool backup() { return qrv_backup_replicated(); }

// Steps back from the tree node inside an ifl_t to the ifl_t itself; NULL stays NULL, which ends a
// walk.
ifl_t *unit_of(patnode *n) {
  return n == nullptr ? nullptr : reinterpret_cast<ifl_t *>(reinterpret_cast<char *>(n) - offsetof(ifl_t, ifl_node));
}

// What is left for the inner packet: 1500 gives 1472. The no-MTU value is passed through, as
// subtracting from it would turn it into an ordinary number.
uint32_t family_mtu(uint32_t unit_mtu) { return unit_mtu == TUN_NO_MTU ? TUN_NO_MTU : unit_mtu - PIME_HDRLEN; }

// pime_iffconfig accepts IPv4 alone, so the first family is the IPv4 one or there is none.
iff_t *first_family(ifl_t *ifl) { return ifl->ifl_iffs; }

// Decapsulation routes go into the default IPv4 table of the unit's logical router, which need not
// be the transport table.
struct rtb *decaps_table(const ifl_t *ifl) {
  return rt_table_get(AF_INET_CODE, lr_get_default_rtb_id(ifl->ifl_lrid, AF_INET_CODE));
}

// Whether the decapsulate option is in the request, and its value.
bool decaps_option(const struct iflconfig_req *req, uint8_t *on) {
  // Without the option *on is left untouched, so a caller can preset the value it wants to keep.
  if (!(req->ilr_word_h & kOptGiven)) return false;
  *on = static_cast<uint8_t>(req->ilr_byte_d & PIME_OPT_DECAPS);
  return true;
}

// The smaller of configured and path MTU, but not below PIME_MIN_MTU: 1400 configured and a path
// of 1500 give 1400. Tunnel and unit hold the same number and are written together.
void apply_mtu(pime_unit *u) {
  struct if_tunnel *t = tun_of(u);
  uint32_t m = t->tun_cfg_mtu < t->tun_path_mtu ? t->tun_cfg_mtu : t->tun_path_mtu;
  if (m < PIME_MIN_MTU) m = PIME_MIN_MTU;
  t->tun_mtu = m;
  u->pu_tu.tu_ifl.ifl_mtu = m;
}

void release_decaps_nh(pime_unit *u) {
  if (u->pu_decaps_nh == nullptr) return;
  rnh_detach(u->pu_decaps_nh);
  u->pu_decaps_nh = nullptr;
}

}  // namespace

// Key layout: source, destination, table id, then the first four bytes of the PIM header. The last
// two are its checksum, so units that differ just in the Border flag still get different keys
// (0xdeff and 0x5eff). The rest is zeroed because keys are compared over their full length.
extern "C" void pime_tree_key(const uint8_t *hdr, uint16_t table, uint8_t key[PIME_KEYLEN]) {
  memset(key, 0, PIME_KEYLEN);
  memcpy(key, hdr + 12, 4);
  memcpy(key + 4, hdr + 16, 4);
  memcpy(key + 8, &table, 2);
  key[10] = hdr[TUN_IP_HDRLEN];
  key[11] = hdr[TUN_IP_HDRLEN + 1];
  key[12] = hdr[TUN_IP_HDRLEN + 2];
  key[13] = hdr[TUN_IP_HDRLEN + 3];
}

// The device's units are few and keyed by unit number; a unit's tree key
// is found by walking them.
extern "C" ifl_t *pime_ifl_find(ifd_t *ifd, const uint8_t key[PIME_KEYLEN], const ifl_t *except) {
  for (patnode *n = patricia_find_next(&ifd->ifd_ifls, nullptr); n != nullptr;
       n = patricia_find_next(&ifd->ifd_ifls, n)) {
    ifl_t *l = unit_of(n);
    // A unit that is being changed passes itself as except, or it could be reported as its own
    // duplicate.
    pime_unit *u = l != except ? pime_of(l) : nullptr;
    if (u != nullptr && memcmp(u->pu_key, key, PIME_KEYLEN) == 0) return l;
  }
  return nullptr;
}

// Returns 0 when a route was installed, -1 when the same route is already there, or a positive
// errno. Callers must not take -1 for a failure.
extern "C" int pime_decaps_add(ifl_t *ifl, const uint8_t *hdr, uint8_t keybits) {
  pime_unit *u = pime_of(ifl);
  if (u == nullptr) return EINVAL;
  uint8_t key[PIME_MAX_KEYBITS / 8] = {};
  if (ip_prefix_extract(PIME_HDRLEN, hdr, keybits, key) != 0) return EINVAL;
  // Rounded up to whole bytes: 80 bits compare 10 bytes, 81 bits compare 11.
  const unsigned bytes = (keybits + 7u) / 8u;
  rtentry_t *old = u->pu_decaps_rt;
  if (old != nullptr && old->rt_plen == keybits && memcmp(old->rt_prefix, key, bytes) == 0) return -1;
  struct rtb *rtb = decaps_table(ifl);
  if (rtb == nullptr) return ENOENT;
  rnh_t *nh = u->pu_decaps_nh;
  // A replacement route reuses the unit's hop; a fresh one belongs to this call until the route
  // exists.
  const bool fresh = nh == nullptr;
  if (fresh) {
    nh = rnh_alloc2(108, if_tunnel_replicated_unit_nh("../../../../src/sys/netinet/if_pime", 1235),
                    ifl_is_private(ifl));
    if (nh == nullptr) return ENOMEM;
    nh->rnh_type = RNH_LOCAL;
    nh->rnh_output = pime_nh_output;
    nh->rnh_rtb_id = rtb->rtb_id;
    // The hop uses the table's local family, since unit_add gets here before the unit has a family
    // of its own.
    nh->rnh_iff = if_tunnel_local_family(rtb);
    nh->rnh_flags = 0x08;
    nh->rnh_ifl_index = ifl->ifl_index;
  }
  rtentry_t *rt = rt_add(rtb, keybits, key, 0, TUN_DECAPS_RTT, ifl->ifl_index, 0, nh, nullptr);
  if (rt == nullptr) {
    // Not attached yet, so it is freed rather than detached. An older route and its hop stay in
    // use.
    if (fresh) rnh_free(nh);
    return ENOMEM;
  }
  if (fresh) {
    rnh_attach(nh);
    u->pu_decaps_nh = nh;
  }
  // The old route goes after the new one is in, so a failed add leaves the unit with the route it
  // had.
  if (old != nullptr) rt_delete(rtb, old);
  u->pu_decaps_rt = rt;
  return 0;
}

// Does nothing without a route, so it can be called for any unit. The hop is released last because
// it names the table the route is deleted from.
extern "C" void pime_decaps_delete(ifl_t *ifl) {
  pime_unit *u = pime_of(ifl);
  if (u == nullptr || u->pu_decaps_rt == nullptr) return;
  struct rtb *rtb = u->pu_decaps_nh != nullptr ? rt_table_get(AF_INET_CODE, u->pu_decaps_nh->rnh_rtb_id) : nullptr;
  if (rtb == nullptr) panic("pime_decaps_delete: rtb is NULL\n");
  rt_delete(rtb, u->pu_decaps_rt);
  u->pu_decaps_rt = nullptr;
  release_decaps_nh(u);
}

// Sets the configured MTU. With a family the value is the inner size and grows by the header, so
// 1472 configures 1500; without one it is the unit's size. Zero changes nothing.
extern "C" void pime_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu) {
  pime_unit *u = pime_of(ifl);
  if (u == nullptr || mtu == 0) return;
  // Values too near the top are not raised, so the sum cannot pass TUN_NO_MTU.
  if (iff != nullptr && mtu <= TUN_NO_MTU - PIME_HDRLEN) mtu += PIME_HDRLEN;
  if (mtu < PIME_MIN_MTU) mtu = PIME_MIN_MTU;
  struct if_tunnel *t = tun_of(u);
  t->tun_cfg_mtu = mtu;
  const uint32_t was = t->tun_mtu;
  apply_mtu(u);
  if (iff != nullptr) {
    iff->iff_mtu = family_mtu(t->tun_mtu);
    // Only the unit is reported here; a caller that passes a family announces the family itself.
    if (was != t->tun_mtu) ifl_change(ifl, kChangeMtu);
  } else if (iff_t *f = first_family(ifl); f != nullptr && f->iff_mtu != family_mtu(t->tun_mtu)) {
    f->iff_mtu = family_mtu(t->tun_mtu);
    iff_change(f);
  }
}

// Callback of the tunnel route. The new path MTU is stored in every state, but it takes effect
// only when the route is up; otherwise the MTU in force stays.
extern "C" void pime_rtchange(struct if_tunnel *tun, uint32_t mtu, int state) {
  ifl_t *ifl = tun->tun_ifl;
  tun->tun_path_mtu = mtu;
  tun->tun_state = static_cast<uint8_t>(state);
  // A looping route counts as down too; the status bits below tell the two apart.
  tun->tun_down = state != TUN_STATE_UP;
  uint32_t change = 0;
  if (state == TUN_STATE_UP) {
    // With 9000 configured and a path of 1400 the unit gets 1400 and the family 1372.
    uint32_t m = mtu < tun->tun_cfg_mtu ? mtu : tun->tun_cfg_mtu;
    if (m < PIME_MIN_MTU) m = PIME_MIN_MTU;
    if (m != tun->tun_mtu) {
      tun->tun_mtu = m;
      ifl->ifl_mtu = m;
      if (iff_t *f = first_family(ifl); f != nullptr) f->iff_mtu = family_mtu(m);
      change |= kChangeMtu;
    }
  }
  const uint32_t was = ifl->ifl_status;
  // Bits 0x1 (down) and 0x8 (loop) follow the route, and unit_change leaves them alone for that
  // reason.
  ifl->ifl_status &= ~0x9u;
  if (state == TUN_STATE_DOWN) ifl->ifl_status |= 0x1;
  if (state == TUN_STATE_LOOP) ifl->ifl_status |= 0x8;
  if (was != ifl->ifl_status) change |= kChangeFlags;
  if (ifl->ifl_index == 0 || change == 0) return;  // not attached yet, or nothing new
  ifl_kern_change(ifl, change);
  if ((change & kChangeMtu) && first_family(ifl) != nullptr) iff_change(first_family(ifl));
}

namespace {

int unit_add(ifd_t *ifd, struct iflconfig_req *req, ifl_t **out) {
  if (req == nullptr) return EINVAL;
  if (req->ilr_addr == nullptr) return EDESTADDRREQ;
  const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
  struct pime_lladdr p;
  // The record's first byte also serves as the available size, so the caller must supply that many
  // bytes.
  if (int e = pime_lladdr_parse(rec, rec[0], ifd->ifd_porttype != 0, &p)) return e;
  struct rtb *rtb = rt_table_get(AF_INET_CODE, p.pl_transport_table);
  if (rtb == nullptr) return ENOMEM;
  struct in_addr src, dst;
  memcpy(&src, p.pl_hdr + 12, 4);
  memcpy(&dst, p.pl_hdr + 16, 4);
  if (dst.s_addr == 0) return EDESTADDRREQ;
  // The destination has to be reachable already, and the route found also serves to choose a
  // source.
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, dst, 0, rtb);
  if (rt == nullptr) return EADDRNOTAVAIL;
  if (src.s_addr == 0) {
    if (in_primary(&src, rtb, rt->rt_nh, 0, 0, 0) == nullptr || src.s_addr == 0) return EADDRNOTAVAIL;
    // Written into the header before the key is made, so a unit with a chosen source and one that
    // names the same source count as duplicates.
    memcpy(p.pl_hdr + 12, &src, 4);
  }
  uint8_t key[PIME_KEYLEN];
  pime_tree_key(p.pl_hdr, p.pl_transport_table, key);
  if (pime_ifl_find(ifd, key, nullptr) != nullptr) return EADDRINUSE;

  auto *u = static_cast<pime_unit *>(malloc(sizeof(pime_unit), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  u->pu_lladdr = static_cast<uint8_t *>(malloc(rec[0], M_IFLOGICAL, M_NOWAIT));
  if (u->pu_lladdr == nullptr) {
    free(u, M_IFLOGICAL);
    return ENOMEM;
  }
  memcpy(u->pu_lladdr, rec, rec[0]);
  ifl_t *l = &u->pu_tu.tu_ifl;
  tunnel_unit_init(l, ifd, req, kLinkPime, kEncapPime, u->pu_lladdr);
  const uint32_t mask = backup() ? kBackupMask : kMasterMask;
  l->ifl_status = (req->ilr_status & mask) | 0x10 | (backup() ? 0 : 0x4000u);
  uint8_t on = 0;
  if (decaps_option(req, &on)) u->pu_decaps = on;
  u->pu_keybits = p.pl_keybits;
  u->pu_transport_table = p.pl_transport_table;
  memcpy(u->pu_key, key, PIME_KEYLEN);
  struct if_tunnel *t = tun_of(u);
  // Set before if_tunnel_add, after which the route can report its state. While ifl_index is 0,
  // pime_rtchange stores such a report without announcing it.
  t->tun_state_cb = pime_rtchange;
  t->tun_cfg_mtu = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : TUN_NO_MTU;
  t->tun_mtu = t->tun_path_mtu = TUN_NO_MTU;
  t->tun_rtb_id = rtb->rtb_id;
  t->tun_src = src;
  t->tun_dst = dst;
  memcpy(t->tun_hdr, p.pl_hdr, PIME_HDRLEN);
  // The template holds just the 20-byte IPv4 part, tun_hdr all 28 bytes.
  memcpy(t->tun_template, p.pl_hdr, TUN_IP_HDRLEN);
  t->tun_hdrlen = PIME_HDRLEN;

  if (backup()) if_tunnel_set_cookies_from_info(l, nullptr);
  // These record how far the set-up came, so the error path undoes what was done and no more.
  bool cookies = false, routed = false;
  int e = if_tunnel_cookie_get(t);
  if (e == 0) {
    cookies = true;
    uint32_t pmtu = TUN_NO_MTU;
    uint8_t down = 0;
    e = if_tunnel_add(rtb, t, &dst, 32, &pmtu, &down);
    if (e == 0) {
      routed = true;
      t->tun_path_mtu = pmtu;
      if (down) {
        // With the route down the configured MTU is used as it is, since there is no path to
        // measure against.
        t->tun_mtu = l->ifl_mtu = t->tun_cfg_mtu;
        l->ifl_status |= 0x1;
        t->tun_down = 1;
      } else {
        apply_mtu(u);
      }
    }
  }
  if (e == 0) {
    // The index is needed before pime_decaps_add, which writes it into the route and the hop.
    l->ifl_index = req->ilr_index;
    e = ifl_attach(ifd, l);
  }
  if (e == 0) {
    if (t->tun_route != nullptr && t->tun_route->tr_data.rtd_rt != nullptr)
      if_tunnel_set_encap_ifl(t, 1, t->tun_route->tr_data.rtd_rt->rt_nh);
    // Last step that can fail. A negative result means the route is there already and counts as
    // success.
    if (u->pu_decaps && (e = pime_decaps_add(l, t->tun_hdr, u->pu_keybits)) < 0) e = 0;
    if (e != 0) ifl_detach(l);
  }
  if (e != 0) {
    // Back to 0 first, so a state report during the teardown is not announced for a unit that is
    // gone.
    l->ifl_index = 0;
    if (routed) if_tunnel_delete(t);
    // Nothing replicates a unit that never came to be.
    if (cookies) if_tunnel_cookie_giveback(t);
    free(u->pu_lladdr, M_IFLOGICAL);
    free(u, M_IFLOGICAL);
    return e;
  }
  if_tunnel_input_register();
  *out = l;
  return 0;
}

// Parses and checks, then obtains the new tunnel route and decapsulation route, and only then
// overwrites header and key. An error up to that point leaves the old tunnel working.
int unit_change(ifl_t *ifl, struct iflconfig_req *req, ifl_t **out) {
  pime_unit *u = pime_of(ifl);
  if (req == nullptr || u == nullptr) return EINVAL;
  *out = ifl;
  struct if_tunnel *t = tun_of(u);
  uint32_t change = 0;
  uint8_t keybits = u->pu_keybits;
  // The record in p and the new key are valid only while this is true; the later uses of both
  // depend on it.
  bool rekey = false;
  struct pime_lladdr p;
  uint8_t key[PIME_KEYLEN];
  if (req->ilr_addr != nullptr) {
    const auto *rec = reinterpret_cast<const uint8_t *>(req->ilr_addr);
    if (int e = pime_lladdr_parse(rec, rec[0], ifl->ifl_dev->ifd_porttype != 0, &p)) return e;
    keybits = p.pl_keybits;
    static const uint8_t zero[4] = {};
    // A zero address in the request means keep the present one, so it is filled in before the
    // headers are compared.
    if (memcmp(p.pl_hdr + 16, zero, 4) == 0) memcpy(p.pl_hdr + 16, hdr_of(u) + 16, 4);
    if (memcmp(p.pl_hdr + 12, zero, 4) == 0) memcpy(p.pl_hdr + 12, hdr_of(u) + 12, 4);
    // The checksum of the 20-byte template is recomputed per packet.
    if (memcmp(p.pl_hdr, hdr_of(u), PIME_HDRLEN) != 0) {
      // The header cannot change under a family; the families have to be deleted first.
      if (ifl->ifl_iffs != nullptr) return EBUSY;
      // Uses the table from the add; the table id of the new record is not taken over.
      pime_tree_key(p.pl_hdr, u->pu_transport_table, key);
      if (pime_ifl_find(ifl->ifl_dev, key, ifl) != nullptr) return EADDRINUSE;
      rekey = true;
    }
  }
  // Starts from the present setting, so a request without the option keeps it.
  uint8_t on = u->pu_decaps;
  (void)decaps_option(req, &on);
  const bool dst_changed = rekey && memcmp(p.pl_hdr + 16, hdr_of(u) + 16, 4) != 0;
  struct if_tunnel_route *tr = nullptr;
  if (dst_changed) {
    // A unit without an IPv4 family makes the route in the transport
    // table it was added with.
    const iff_t *f = iff_find(ifl, IF_AF_INET);
    struct rtb *rtb = rt_table_get(AF_INET_CODE, f != nullptr ? f->iff_rtb_id : u->pu_transport_table);
    if (rtb == nullptr || (tr = if_tunnel_new(rtb, p.pl_hdr + 16, 32)) == nullptr) return ENOMEM;
  }
  // The route is redone when the option flips, or when it is on and the key length or header
  // differs.
  if (on != u->pu_decaps || (on && (keybits != u->pu_keybits || rekey))) {
    if (on) {
      // The stored header is still the old one here, so a new header has to come from p.
      const int e = pime_decaps_add(ifl, rekey ? p.pl_hdr : hdr_of(u), keybits);
      if (e > 0) {
        // The new tunnel route is not in use yet and is given back, while the unit keeps its old
        // one.
        if (tr != nullptr) if_tunnel_abort(tr);
        return e;
      }
    } else {
      pime_decaps_delete(ifl);
    }
    u->pu_decaps = on;
    change |= kChangeMtu;
  }
  if (rekey) {
    memcpy(u->pu_key, key, PIME_KEYLEN);
    memcpy(hdr_of(u), p.pl_hdr, PIME_HDRLEN);
    memcpy(t->tun_template, p.pl_hdr, TUN_IP_HDRLEN);
    memcpy(&t->tun_src, p.pl_hdr + 12, 4);
    memcpy(&t->tun_dst, p.pl_hdr + 16, 4);
    if (tr != nullptr) {
      uint32_t pmtu = TUN_NO_MTU;
      uint8_t down = 0;
      // Moves the tunnel to the new route; the path MTU and state it returns then go through
      // pime_rtchange like any later report.
      if_tunnel_change(tr, t, &pmtu, &down);
      t->tun_rtb_id = tr->tr_rtb != nullptr ? tr->tr_rtb->rtb_id : t->tun_rtb_id;
      pime_rtchange(t, pmtu, down ? TUN_STATE_DOWN : TUN_STATE_UP);
    }
    change |= kChangeRecord;
  }
  if (keybits != u->pu_keybits) {
    u->pu_keybits = keybits;
    change |= kChangeRecord;
  }
  if (req->ilr_cfg_mtu != 0 && req->ilr_cfg_mtu != t->tun_cfg_mtu) {
    const uint32_t was = t->tun_mtu;
    pime_set_mtu(ifl, nullptr, req->ilr_cfg_mtu);
    // pime_set_mtu has just limited the value by the stored path MTU, which does not apply while
    // the route is down.
    if (t->tun_down) t->tun_mtu = ifl->ifl_mtu = t->tun_cfg_mtu;
    if (was != t->tun_mtu) change |= kChangeMtu;
  }
  const uint32_t keep = ifl->ifl_status & 0x9u;  // what the tunnel route says stays
  const uint32_t mask = backup() ? kBackupMask : kMasterMask;
  // On a master a unit at 0x4011 with 0x2 requested ends at 0x4013: 0x2 from the request, 0x1 kept
  // as route state, 0x4010 from outside the mask.
  const uint32_t status = (req->ilr_status & mask & ~0x9u) | keep | (ifl->ifl_status & ~mask & ~0x9u);
  if (status != ifl->ifl_status) {
    ifl->ifl_status = status;
    change |= kChangeFlags;
  }
  change |= tunnel_unit_change_ids(ifl, req);
  if (change != 0) ifl_change(ifl, change);
  return 0;
}

// Refused while a family exists. Cookies, tunnel route and decapsulation route go while the unit
// is attached, and the memory is freed after ifl_detach.
int unit_delete(ifl_t *ifl, ifl_t **out) {
  pime_unit *u = pime_of(ifl);
  *out = nullptr;
  if (u == nullptr) return EINVAL;
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  struct if_tunnel *t = tun_of(u);
  if_tunnel_cookie_free(t);
  if (t->tun_route != nullptr) if_tunnel_delete(t);
  pime_decaps_delete(ifl);
  ifl->ifl_addr = nullptr;
  ifl_detach(ifl);
  free(u->pu_lladdr, M_IFLOGICAL);
  free(u, M_IFLOGICAL);
  return 0;
}

}  // namespace

extern "C" int pime_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  // Raw TLVs come only with what the master replicated, and a backup's add
  // always brings them.
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && req != nullptr) {
    if (!backup() && req->ilr_info != nullptr) return EINVAL;
    if (backup() && op == IFOP_ADD && req->ilr_info == nullptr) return EINVAL;
  }
  switch (op) {
    case IFOP_ADD: return unit_add(ifd, req, out);
    case IFOP_CHANGE: return unit_change(ifl, req, out);
    case IFOP_DELETE: return unit_delete(ifl, out);
    default: return EOPNOTSUPP;
  }
}

// ------------------------------------------------------------ the IPv4 family

namespace {

pime_unit *unit_of_family(const iff_t *iff) { return iff != nullptr ? pime_of(iff->iff_ifl) : nullptr; }

// The tunnel route's next hop when it is unicast.
rnh_t *unicast_tunnel_nh(struct if_tunnel *t) {
  rnh_t *nh = if_tunnel_output_nh(t);
  // The range test relies on the order of the RNH_ constants from RNH_UNICAST to RNH_RESOLVE. An
  // indirect hop that leads to several targets is excluded as well.
  return nh != nullptr && nh->rnh_type >= RNH_UNICAST && nh->rnh_type <= RNH_RESOLVE && !rnh_is_indr_multirt(nh)
             ? nh
             : nullptr;
}

bool down_drop(iff_t *iff, struct mbuf *m, int *error) {
  pime_unit *u = unit_of_family(iff);
  return in_tun_down(iff, m, u != nullptr ? &tun_of(u)->tun_output_drops : nullptr, error);
}

// Consumes the packet and counts it on the unit and its device; the caller must not touch m
// afterwards.
void count_drop(iff_t *iff, struct mbuf *m) {
  pime_unit *u = unit_of_family(iff);
  if (u != nullptr) tun_of(u)->tun_output_drops++;
  if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr) iff->iff_ifl->ifl_dev->ifd_output_drops++;
  m_freem(m);
}

// The inner source is one of this system's addresses in the family's table.
bool source_is_local(const iff_t *iff, struct in_addr src) {
  struct rtb *rtb = rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  if (rtb == nullptr) return false;
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, src, 0, rtb);
  // Only a host route to a local next hop counts. A source that merely falls into a connected /24
  // matches with length 24 and is not local.
  return rt != nullptr && rt->rt_plen == 32 && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL;
}

int encapsulate(iff_t *iff, pime_unit *u, struct mbuf *m, int fragflags) {
  struct if_tunnel *t = tun_of(u);
  // Read before in_tun_encap, which takes over the packet; the inner type of service is still
  // needed for the output call.
  const uint8_t tos = mtod(m, const uint8_t *)[1];
  int error = 0;
  struct mbuf *chain = in_tun_encap(iff, m, fragflags, t->tun_hdr, PIME_HDRLEN, &error);
  if (chain == nullptr) {
    t->tun_output_drops++;
    return error;
  }
  return if_tunnel_output(t, chain, PIME_HDRLEN, t->tun_hdr[9], 1, tos, nullptr, nullptr);
}

}  // namespace

namespace {
// What both outputs check first: the family's unit, its state and the
// inner header's room. NULL when the packet is gone, with the result.
pime_unit *output_start(iff_t *iff, struct mbuf **mp, int *error) {
  pime_unit *u = unit_of_family(iff);
  if (u == nullptr) {
    m_freem(*mp);
    *error = ENETDOWN;
    return nullptr;
  }
  if (down_drop(iff, *mp, error)) return nullptr;
  // m_pullup frees the chain when it fails, so the drop is counted but nothing is freed here.
  if ((*mp)->m_len < TUN_IP_HDRLEN && (*mp = m_pullup(*mp, TUN_IP_HDRLEN)) == nullptr) {
    tun_of(u)->tun_output_drops++;
    *error = ENOBUFS;
    return nullptr;
  }
  return u;
}
}  // namespace

// Forwarded packets and local ones differ in their errors: without a usable route a forwarded
// packet is answered with an ICMP error and 0 is returned, a local one is dropped with
// EHOSTUNREACH.
extern "C" int pime_nhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  iff_t *iff = nh->rnh_iff;
  int error = 0;
  pime_unit *u = output_start(iff, &m, &error);
  if (u == nullptr) return error;
  struct if_tunnel *t = tun_of(u);
  const bool routed = unicast_tunnel_nh(t) != nullptr;
  if (flags & kOutForwarded) {
    struct in_addr src;
    memcpy(&src, mtod(m, const uint8_t *) + 12, 4);
    // Data from the rendezvous point or from this system goes no further.
    if (src.s_addr == t->tun_dst.s_addr || source_is_local(iff, src)) {
      count_drop(iff, m);
      return 0;
    }
    if (!routed) {
      (void)icmp_error(m, 3, 1, 0, 0, nullptr, 0);  // host unreachable
      return 0;
    }
    // Zero means that ip_forward has dealt with the packet; otherwise it goes on to encapsulation.
    if (ip_forward(nh, m) == 0) return 0;
  } else if (!routed) {
    count_drop(iff, m);
    return EHOSTUNREACH;
  }
  // A true result means the packet has been handled there and result is the final answer.
  if (int result; in_tun_features_end(iff, m, flags, &result)) return result;
  return encapsulate(iff, u, m, (flags & kOutForwarded) ? IP_FRAG_FORWARDING : IP_FRAG_LOCAL);
}

extern "C" int pime_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  int error = 0;
  pime_unit *u = output_start(iff, &m, &error);
  if (u == nullptr) return error;
  struct if_tunnel *t = tun_of(u);
  // Compared bytewise against the rendezvous point, since its own data must not be sent back to
  // it. Such a packet is dropped without an error.
  if (memcmp(mtod(m, const uint8_t *) + 12, &t->tun_dst, 4) == 0) {
    count_drop(iff, m);
    return 0;
  }
  if (unicast_tunnel_nh(t) == nullptr) {
    count_drop(iff, m);
    return EHOSTUNREACH;
  }
  if (int result; in_tun_features_end(iff, m, 0, &result)) return result;
  // Counted before encapsulation, so packets that fail in encapsulate are included.
  tun_of(u)->tun_mcast_opackets++;
  return encapsulate(iff, u, m, IP_FRAG_LOCAL);
}

extern "C" int pime_nhrequest(struct rtb *rtb, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                              uint32_t, uint8_t tag_flag, void *, const uint8_t *tag, rnh_t **out) {
  *out = nullptr;
  if (tag != nullptr && memcmp(tag, null_tag, RNH_TAG_LEN) != 0) return EINVAL;  // no labels here
  return in_tun_nhrequest(rtb, iff, type, index, tag_flag, tag, pime_nhoutput, out, nullptr, false, RNHF_RELEASE);
}

extern "C" void pime_nhfree(rnh_t *nh) { in_tun_nhfree(nh, nullptr); }

extern "C" int pime_ifarequest(iff_t *iff, int op, uint16_t len1, void *p1, uint16_t len2, void *p2, uint16_t len3,
                               void *p3, uint16_t, void *, uint16_t len5, void *, uint16_t plen, uint16_t flags,
                               ifa_t **out) {
  static const struct in_tun_ifaparams params = {pime_nhoutput, false, false, nullptr};
  return in_tun_ifarequest(&params, iff, op, len1, p1, len2, p2, len3, p3, len5, plen, flags, out);
}

namespace {
// One buffer for all units: each call with op 2 overwrites it, so a caller has to use or copy the
// result before the next.
uint8_t pime_rewrite[4 + PIME_HDRLEN];
}  // namespace

// Returns the length of the rewrite data and points *out at it. Op 2 on a unicast hop gives two
// cookies and the header, 4 + 28 = 32 bytes; ops 1 and 3 give nothing; others get the unit's own
// 28-byte header, not a copy.
extern "C" int pime_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op == 1 || op == 3 || (op == 2 && nh->rnh_type != RNH_UNICAST)) return 0;
  pime_unit *u = unit_of_family(nh->rnh_iff);
  if (u == nullptr) return 0;
  struct if_tunnel *t = tun_of(u);
  if (op != 2) {
    *out = t->tun_hdr;
    return PIME_HDRLEN;
  }
  // The low 16 bits of each cookie, high byte first: 0x1234 is stored as 12 34.
  pime_rewrite[0] = static_cast<uint8_t>(t->tun_decaps_cookie >> 8);
  pime_rewrite[1] = static_cast<uint8_t>(t->tun_decaps_cookie);
  pime_rewrite[2] = static_cast<uint8_t>(t->tun_encaps_cookie >> 8);
  pime_rewrite[3] = static_cast<uint8_t>(t->tun_encaps_cookie);
  memcpy(pime_rewrite + 4, t->tun_hdr, PIME_HDRLEN);
  *out = pime_rewrite;
  return 4 + PIME_HDRLEN;
}

const struct iff_procs pime_iffprocs = {
    .nhresolve = nullptr,
    .nhrequest = pime_nhrequest,
    .rtrequest = nullptr,
    .moutput = pime_moutput,
    .ifarequest = pime_ifarequest,
    .nhfree = pime_nhfree,
    .getrewrite = pime_getrewrite,
    .mfilter = nullptr,
    .ifchange = nullptr,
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

extern "C" int pime_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af != IF_AF_INET) return EPROTONOSUPPORT;
  pime_unit *u = pime_of(ifl);
  if (u == nullptr) return EINVAL;
  switch (op) {
    case IFOP_ADD: {
      if (req == nullptr) return EINVAL;
      iff_t *f = nullptr;
      if (int e = in_tun_iff_alloc(ifl, &pime_iffprocs, req, req->ifr_filter, &f)) return e;
      f->iff_af = IF_AF_INET;
      // The family is not attached yet, so it is passed explicitly. Its MTU also becomes the
      // unit's configured one, plus 28; without a request it follows the unit.
      if (req->ifr_mtu != 0)
        pime_set_mtu(ifl, f, req->ifr_mtu);
      else
        f->iff_mtu = family_mtu(tun_of(u)->tun_mtu);
      if (int e = iff_attach(ifl, f)) {
        in_tun_iff_free(f);
        return e;
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      if (req == nullptr || iff == nullptr) return EINVAL;
      *out = iff;
      int error = 0;
      (void)in_tun_iff_change(iff, req, req->ifr_filter, &error);
      if (error != 0) return error;
      // A request without an MTU sets the family back to what the unit allows.
      if (req->ifr_mtu != 0)
        pime_set_mtu(ifl, iff, req->ifr_mtu);
      else
        iff->iff_mtu = family_mtu(tun_of(u)->tun_mtu);
      iff_change(iff);
      return 0;
    }
    case IFOP_DELETE:
      if (iff == nullptr) return EINVAL;
      // What the family shares is detached first, while it is still attached to the unit.
      in_tun_detach_shared(iff);
      iff_detach(iff);
      in_tun_iff_free(iff);
      *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

// ------------------------------------------------------------ information

extern "C" int pime_iflinfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  pime_unit *u = pime_of(ifl);
  if (op == IFOP_DELETE || u == nullptr || info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  // The hop is reported only when the option is on and the route exists; otherwise the entry holds
  // NULL.
  const struct tunnel_info_hop hop = {3, u->pu_decaps && u->pu_decaps_rt != nullptr ? u->pu_decaps_nh : nullptr};
  return tunnel_iflinfo_block(ifl, info, &hop, 1);
}

// ------------------------------------------------------------ devices

ifd_t pime_device;

namespace {
int pime_ifl_info(ifl_t *ifl, void *buf) {
  return pime_iflinfo(IFOP_GET, ifl, static_cast<struct ifd_devinfo_buf *>(buf));
}
// Positional initializers, so the order has to match the fields. No family information function is
// given here.
const struct tunnel_dev_kind pime_dev_kind = {13, 11, 0, pime_ifdconfig, pime_iflconfig, pime_iffconfig,
                                              nullptr, pime_ifl_info, 1, {0xe6808c06u, 0xe6838c0fu},
                                              TUN_DEV_CMP_MASKS, TUN_DEV_TAKE_MASKS, 0, pime_ifd_update};
struct ifd_add_entry ifd_pime_add = {{}, "pe-", pime_ifdconf};
}  // namespace

extern "C" int pime_ifd_update(ifd_t *ifd, struct pfe_peer *peer, int) { return tunnel_ifd_update_check(ifd, peer); }

extern "C" int pime_ifdconf(void *, int op, unsigned namelen, const char *name, struct ifdconfig_req *req,
                            ifd_t **out) {
  // On add there is no device yet, so NULL is passed; for other operations the caller has to
  // supply it in *out.
  return tunnel_ifdconf(&pime_dev_kind, op != IFOP_ADD && out != nullptr ? *out : nullptr, op, namelen, name, req,
                        out);
}

extern "C" int pime_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  // Receives the result in place of the caller's pointer, which stays as it was.
  ifd_t *d = ifd;
  return tunnel_ifdconf(&pime_dev_kind, ifd, op, 0, "", req, &d);
}

extern "C" void pime_initialize(void) {
  if (tunnel_static_device(&pime_device, &pime_dev_kind, "pime", 25, 0, &ifd_pime_add) != 0) panic("pime_initialize can't attach");
}

extern "C" int if_pime_modevent(struct module *, int event, void *) {
  return pseudo_modevent("if_pime", event, pime_initialize);
}

namespace {
moduledata_t if_pime_mod = {"if_pime", if_pime_modevent, nullptr};
}  // namespace
// Hooks the module into the configure stage of start-up, after the entries of SI_ORDER_FIRST.
DECLARE_MODULE(if_pime, if_pime_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
