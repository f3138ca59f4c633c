// What every tunnel unit shares: the route to its destination (one per
// destination and table, a clone whose changes tell the units whether they
// are usable, which unit their packets leave by and the path MTU), the
// path MTU learnt from ICMP reports and its aging, the per-PIC cookie
// databases the engines find the units by, and the options TLV.

#include "net/if_tunnel.h"

#include "net/if_dsc.h"
#include "net/if_pic.h"
#include "net/if_pred.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/nh_indirect.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netinet/in.h"
#include "netinet/ip_icmp.h"
#include "netinet/ip_id.h"
#include "netinet/ip_lookup.h"
#include "netinet/in_pcb.h"
#include "netinet/ip_var.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_es.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsm.h"
#include "net/if_var_req.h"
#include "net/if_pointchange.h"
#include "idl/rts_idl.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "netinet/in_var.h"
#include "libkern/patricia.h"
#include "net/if_dev.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_tun.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_qcount.h"
#include "netpfe/if_pfe_tlv.h"
#include "idl/ifmsg_idl.h"
#include "net/if_pppoe.h"
#include "netinet/raw_ip.h"
#include "sys/protosw.h"
#include "sys/socket.h"

// One slot for each FPC and PIC pair that has tunnel devices. A slot is in use while db_users is
// nonzero. Units remember their slot by position, so slots must not be moved.
struct ift_pfe_db_entry ift_pfe_db[TUN_COOKIE_DBS];
// The number of slots ever taken. It does not go down when a slot falls idle, so searches below it
// have to skip idle slots.
unsigned ift_pfe_maxused;
// Routes whose path MTU was learnt and is aging, the earliest expiry at the head. Appending at the
// tail keeps that order as long as if_tunnel_pmtu_timeout is not lowered while routes are listed.
struct if_tunnel_route *if_tunnel_to_list;
// The expiry the pending callout was armed for, in seconds of uptime; 0 means that no callout is
// pending.
uint32_t if_tunnel_nexttime;
int if_tunnel_pmtu_timeout = TUN_PMTU_TIMEOUT;

namespace {

// Addresses the link that the next listed route will fill: the list head while the list is empty,
// otherwise the tr_to_next of the last route.
struct if_tunnel_route **to_tailp = &if_tunnel_to_list;
struct callout_handle if_tunnel_thandle;

// Values of ifl_link_type. if_tunnel_ptr_from_ifl_ptr and fill_tunnel_part compare against the
// same numbers written out, so a change here has to be made there too.
constexpr uint8_t kLinkIpip = 6, kLinkGre = 7, kLinkPime = 8, kLinkPimd = 9, kLinkVt = 24, kLinkLt = 35,
                  kLinkPimd6 = 37, kLinkUt = 51;
constexpr uint8_t kEncIpsec = 18;

// Uptime rather than the time of day, so that setting the clock does not shorten or stretch the
// aging of a learnt MTU.
uint32_t uptime_sec() {
  struct timeval tv;
  getmicrouptime(&tv);
  return static_cast<uint32_t>(tv.tv_sec);
}

// The test is a range over next-hop type codes, so it depends on their order. An indirect next hop
// that leads to a multicast one is left to is_multi. A route whose next hop fits neither test
// counts as down.
bool is_unicast(const rnh_t *nh) {
  return nh != nullptr && nh->rnh_type >= RNH_UNICAST && nh->rnh_type <= RNH_RESOLVE &&
         !rnh_is_indr_multirt(nh);
}
bool is_multi(const rnh_t *nh) {
  return nh != nullptr &&
         ((nh->rnh_type >= RNH_MULTIRT && nh->rnh_type <= RNH_MDISCARD) || rnh_is_indr_multirt(nh));
}

ifl_t *nh_ifl(const rnh_t *nh) { return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr; }
// 0 stands for no unit, whether the next hop, its family or the family's unit is missing.
uint32_t nh_ifl_index(const rnh_t *nh) {
  ifl_t *l = nh_ifl(nh);
  return l != nullptr ? l->ifl_index : 0;
}

// The family MTU of the smallest-MTU next hop along the route; 0 gives
// none known.
uint32_t route_mtu(rtentry_t *rt) {
  rnh_t *min = rt != nullptr ? rt_get_minmtu_nexthop(rt, nullptr) : nullptr;
  if (min == nullptr || min->rnh_iff == nullptr || min->rnh_iff->iff_mtu == 0) return TUN_NO_MTU;
  return min->rnh_iff->iff_mtu;
}

// The same for a next hop the route is about to take.
uint32_t nh_mtu(rnh_t *nh) {
  rnh_t *min = nh->rnh_minmtu != nullptr ? nh->rnh_minmtu(nh, nullptr) : nh;
  if (min == nullptr || min->rnh_iff == nullptr || min->rnh_iff->iff_mtu == 0) return TUN_NO_MTU;
  return min->rnh_iff->iff_mtu;
}

// Route data can belong to other users of the table, so the kind tag is tested before the cast.
// The cast relies on tr_data lying at the start of struct if_tunnel_route.
struct if_tunnel_route *as_route(struct rt_data *rd) {
  return rd != nullptr && rd->rtd_kind == TUN_ROUTE_KIND ? reinterpret_cast<struct if_tunnel_route *>(rd) : nullptr;
}

// Checked before binding, because route changes call the state callback and read the unit without
// testing either.
void check_part(const struct if_tunnel *tun) {
  if (tun->tun_ifl == nullptr || tun->tun_state_cb == nullptr) panic("if_tunnel_add cookie not filled in");
}

void append(struct if_tunnel_route *tr, struct if_tunnel *tun) {
  tun->tun_next = nullptr;
  // tun_prevp holds the address of the pointer that points at this unit. unlink can therefore take
  // it out without a search and without a special case for the first unit.
  tun->tun_prevp = tr->tr_tailp;
  *tr->tr_tailp = tun;
  tr->tr_tailp = &tun->tun_next;
  tun->tun_route = tr;
}

// The unit must be bound. When the last unit leaves, the tail goes back to the link before it. The
// route is kept even when it has no units left; the callers decide on its release.
void unlink(struct if_tunnel *tun) {
  struct if_tunnel_route *tr = tun->tun_route;
  *tun->tun_prevp = tun->tun_next;
  if (tun->tun_next != nullptr)
    tun->tun_next->tun_prevp = tun->tun_prevp;
  else
    tr->tr_tailp = tun->tun_prevp;
  tun->tun_next = nullptr;
  tun->tun_prevp = nullptr;
  tun->tun_route = nullptr;
}

void release_route(struct if_tunnel_route *tr) {
  // The route leaves the aging list before its memory is freed, or the callout would later follow
  // a dangling entry. The table entry goes before the record too, since it points at the route
  // data inside it.
  if_tunnel_untimeout(tr);
  if (tr->tr_data.rtd_rt != nullptr) rt_delete(tr->tr_rtb, tr->tr_data.rtd_rt);
  free(tr, M_RTDATA);
}

// Only relinks the list. tr_expiry is the mark of being listed, and the callers clear or renew it
// themselves.
void to_unlink(struct if_tunnel_route *tr) {
  *tr->tr_to_prevp = tr->tr_to_next;
  if (tr->tr_to_next != nullptr)
    tr->tr_to_next->tr_to_prevp = tr->tr_to_prevp;
  else
    to_tailp = tr->tr_to_prevp;
  tr->tr_to_next = nullptr;
  tr->tr_to_prevp = nullptr;
}

bool services_of(const ifd_t *ifd) { return ifd->ifd_pic != nullptr && if_tunnel_services_pic(ifd->ifd_pic->pic_id); }
// The FPC number comes from pic_slot and the position on that FPC from pic_num. A device without a
// PIC record counts as 0/0.
uint8_t fpc_of(const ifd_t *ifd) { return ifd->ifd_pic != nullptr ? static_cast<uint8_t>(ifd->ifd_pic->pic_slot) : 0; }
uint8_t picslot_of(const ifd_t *ifd) { return ifd->ifd_pic != nullptr ? static_cast<uint8_t>(ifd->ifd_pic->pic_num) : 0; }

// Looks for the slot of the device's PIC and notes the first idle slot on the way. The idle slot
// is of use only when null is returned, because a match ends the search early; -1 means there was
// none below the high-water mark.
struct ift_pfe_db_entry *find_db(const ifd_t *ifd, int *lowest_free) {
  if (lowest_free != nullptr) *lowest_free = -1;
  for (unsigned i = 0; i < ift_pfe_maxused; i++) {
    struct ift_pfe_db_entry *e = &ift_pfe_db[i];
    if (e->db_users == 0) {
      if (lowest_free != nullptr && *lowest_free < 0) *lowest_free = static_cast<int>(i);
      continue;
    }
    if (e->db_fpc == fpc_of(ifd) && e->db_pic == picslot_of(ifd)) return e;
  }
  return nullptr;
}

bool table_used(const struct ift *t) { return t->ift_next != 0; }

// The kind is held in the top three bits of a cookie, which leaves the low thirteen for the index.
// The two PIM encapsulation kinds share one value, and lt and ut units carry no kind bits.
uint16_t kind_bits(uint8_t link_type, const char *panic_text) {
  switch (link_type) {
    case kLinkIpip: return 0xa000;
    case kLinkGre: return 0xe000;
    case kLinkPime:
    case kLinkPimd: return 0xc000;
    case kLinkVt: return 0x6000;
    case kLinkPimd6: return 0x2000;
    case kLinkLt:
    case kLinkUt: return 0;
    default: panic("%s", panic_text);
  }
}

// The index take or return through the allocator of a services PIC.
int cb_op(if_tunnel_cookie_cb cb, int op, uint16_t *index) {
  // The callback works on 32 bits while cookies hold 16, so the index is widened for the call and
  // narrowed again afterwards.
  uint32_t v = *index;
  int r = cb(op, &v);
  *index = static_cast<uint16_t>(v);
  return r;
}

}  // namespace

extern "C" {

// For PICs of these types a callback hands out the cookie indexes instead of the table in
// ift_pfe_db. Changing the list changes which allocator owns the indexes of a PIC.
bool if_tunnel_services_pic(uint16_t t) {
  switch (t) {
    case 619: case 635: case 657: case 663: case 674: case 678: case 679: case 680: case 724: return true;
    default: return false;
  }
}

// ------------------------------------------------------------ requests

int tunnel_template_check(uint8_t *t, uint8_t proto, uint8_t other_proto) {
  // The template is a 20-byte IPv4 header. Zero fields are filled in and the others are checked.
  // 0x45 means version 4 with five header words, so a template cannot carry IP options.
  if (t[0] == 0) t[0] = 0x45;
  if (t[0] != 0x45) return EINVAL;
  if (t[9] == 0) t[9] = proto;
  // other_proto is a second protocol that is also accepted, and 0 means there is none. The value
  // TUN_TMPL_GROUP also selects the multicast rules below for TTL and far end.
  if (t[9] != proto && (other_proto == 0 || t[9] != other_proto)) return EINVAL;
  if ((t[6] & ~0x40) != 0 || t[7] != 0) return EINVAL;  // no fragment field but DF
  if (other_proto == TUN_TMPL_GROUP) {
    if (t[8] == 0) t[8] = static_cast<uint8_t>(ip_defmttl);
    // A far end starting with 0 passes here; tunnel_unit_resolve later refuses an all-zero
    // destination.
    if (t[16] != 0 && (t[16] < 224 || t[16] > 239)) return EINVAL;  // the far end is a group
  } else {
    if (t[8] == 0) t[8] = static_cast<uint8_t>(ip_defttl);
    if (t[16] > 223) return EINVAL;  // a multicast or reserved far end
  }
  // Length, identification and checksum differ from packet to packet, so the template holds zeros
  // there and if_tunnel_send fills them in.
  t[2] = t[3] = t[4] = t[5] = t[10] = t[11] = 0;
  return 0;
}

int tunnel_lladdr_parse(const uint8_t *rec, size_t avail, uint8_t proto, uint8_t other_proto,
                        struct tunnel_lladdr *out) {
  *out = {};
  // The fixed head has to be present before its length bytes can be read.
  if (rec == nullptr || avail < TUN_LLADDR_HEAD) return EINVAL;
  const unsigned len = rec[0], n = rec[9], alen = rec[10], s = rec[11];
  // The selector part ends in two table numbers of two bytes, so it is never shorter than 4.
  if (rec[1] != TUN_LLADDR_FAMILY || rec[8] != TUN_LLADDR_TYPE || alen != TUN_IP_HDRLEN || s < 4) return EINVAL;
  // The record must hold what it says it holds, and lie within the request.
  if (len < 32 || len < TUN_LLADDR_HEAD + n + alen + s || len > avail) return EINVAL;
  memcpy(out->tl_template, rec + TUN_LLADDR_HEAD + n, TUN_IP_HDRLEN);
  if (int e = tunnel_template_check(out->tl_template, proto, other_proto)) return e;
  const uint8_t *sel = rec + TUN_LLADDR_HEAD + n + TUN_IP_HDRLEN;
  // This points into the request itself, so the request must outlive the parsed result.
  out->tl_selector = sel;
  // With 12 selector bytes the first 8 are the selector, bytes 8 and 9 the source table and bytes
  // 10 and 11 the transport table. The numbers are copied bytewise because nothing aligns them,
  // and they are in host order.
  out->tl_selector_len = static_cast<uint8_t>(s - 4);
  memcpy(&out->tl_src_table, sel + s - 4, 2);
  memcpy(&out->tl_transport_table, sel + s - 2, 2);
  return 0;
}

// ------------------------------------------------------------ input

void if_tunnel_noproto_drop(ifl_t *ifl, struct mbuf *m) {
  // Takes the packet in either case; one that arrived on a unit without a tunnel part is freed
  // without being counted.
  if (struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl)) tun->tun_noproto_drops++;
  m_freem(m);
}

bool if_tunnel_outer_whole(struct mbuf **mp, unsigned *hlenp) {
  // Has three outcomes. True gives a whole datagram and its header length. False with a length of
  // 0 means the packet was lost, and false with 1 means reassembly has kept the fragment. In both
  // false cases the caller's pointer is null and must not be freed.
  struct mbuf *m = *mp;
  *hlenp = 0;
  if (m->m_len < TUN_IP_HDRLEN && (m = m_pullup(m, TUN_IP_HDRLEN)) == nullptr) {
    *mp = nullptr;
    return false;
  }
  // The low four bits count 32-bit words, so 0x45 gives 20 bytes. A smaller count is raised to 20,
  // the part already known to be contiguous.
  unsigned hlen = (mtod(m, const uint8_t *)[0] & 0x0f) * 4u;
  if (hlen < TUN_IP_HDRLEN) hlen = TUN_IP_HDRLEN;
  const auto *ip = mtod(m, const uint8_t *);
  // The mask 0x3f drops the reserved bit and DF and keeps the more-fragments bit with the offset.
  // A packet with DF alone is therefore whole.
  if (((ip[6] & 0x3f) | ip[7]) != 0) {  // more fragments, or an offset
    if (m->m_len < static_cast<int>(hlen) && (m = m_pullup(m, static_cast<int>(hlen))) == nullptr) {
      *mp = nullptr;
      return false;
    }
    m = ip_reass(m, static_cast<int>(hlen));
    if (m == nullptr) {
      *mp = nullptr;
      *hlenp = 1;  // held, not lost
      return false;
    }
    // Reassembly can hand back another first buffer, so the header length is read afresh.
    hlen = (mtod(m, const uint8_t *)[0] & 0x0f) * 4u;
  }
  *mp = m;
  *hlenp = hlen;
  return true;
}

// ------------------------------------------------------------ binding

struct if_tunnel_route *if_tunnel_new(struct rtb *rtb, const void *dst, uint16_t plen) {
  // Units with the same destination and table share one route, so an existing clone that carries
  // tunnel data is returned as it is. A new route has no units yet: the caller must append one or
  // hand the route to if_tunnel_abort.
  rtentry_t *old = rtb->rtb_ops->rn_find(rtb, plen, dst, RTT_CLONE, null_ifl_idx, TUN_ROUTE_KIND, 0);
  if (old != nullptr)
    if (struct if_tunnel_route *tr = as_route(old->rt_data)) return tr;
  auto *tr = static_cast<struct if_tunnel_route *>(malloc(sizeof(struct if_tunnel_route), M_RTDATA, M_NOWAIT | M_ZERO));
  if (tr == nullptr) return nullptr;
  tr->tr_data.rtd_clone_change = if_tunnel_rtchange;
  tr->tr_data.rtd_kind = TUN_ROUTE_KIND;
  tr->tr_rtb = rtb;
  // An empty list needs its tail at its own head, which zeroed memory does not give.
  tr->tr_tailp = &tr->tr_units;
  tr->tr_af = rtb->rtb_af;
  rtentry_t *rt = rt_clone_add(rtb, plen, dst, RTT_CLONE, null_ifl_idx, &tr->tr_data);
  if (rt == nullptr) {
    free(tr, M_RTDATA);
    return nullptr;
  }
  tr->tr_data.rtd_rt = rt;
  rnh_t *nh = rt->rt_nh;
  // Takes the first state from the next hop the clone has now. With neither a unicast nor a
  // multicast next hop the route starts down, and if_tunnel_rtchange brings it up later.
  if (is_unicast(nh) || is_multi(nh)) {
    tr->tr_ifl_index = nh_ifl_index(nh);
    tr->tr_pmtu = route_mtu(rt);
  } else {
    tr->tr_down = 1;
    tr->tr_pmtu = TUN_NO_MTU;
    tr->tr_ifl_index = 0;
  }
  return tr;
}

int if_tunnel_add(struct rtb *rtb, struct if_tunnel *tun, const void *dst, uint16_t plen, uint32_t *pmtu,
                  uint8_t *down) {
  // Binds a unit that is not yet bound. The route's present MTU and down state are returned rather
  // than sent through the state callback, so the caller has to apply them. On ENOMEM nothing is
  // bound and the outputs are untouched.
  check_part(tun);
  struct if_tunnel_route *tr = if_tunnel_new(rtb, dst, plen);
  if (tr == nullptr) return ENOMEM;
  append(tr, tun);
  *pmtu = tr->tr_pmtu;
  *down = tr->tr_down;
  return 0;
}

void if_tunnel_change(struct if_tunnel_route *tr, struct if_tunnel *tun, uint32_t *pmtu, uint8_t *down) {
  check_part(tun);
  // A unit already on this route returns with both outputs unwritten, so a caller that reads them
  // must set them beforehand.
  if (tun->tun_route == tr) return;
  if (struct if_tunnel_route *old = tun->tun_route) {
    // The old encapsulating unit is cleared while the unit is still bound, because the resolution
    // goes through tun_route.
    if (old->tr_data.rtd_rt != nullptr) if_tunnel_set_encap_ifl(tun, 3, old->tr_data.rtd_rt->rt_nh);
    unlink(tun);
    // Releases the old route if this was its last unit.
    if_tunnel_abort(old);
  }
  append(tr, tun);
  if_tunnel_set_encap_ifl(tun, 1, tr->tr_data.rtd_rt != nullptr ? tr->tr_data.rtd_rt->rt_nh : nullptr);
  *pmtu = tr->tr_pmtu;
  *down = tr->tr_down;
}

void if_tunnel_delete(struct if_tunnel *tun) {
  struct if_tunnel_route *tr = tun->tun_route;
  if (tr == nullptr) panic("if_tunnel_delete no tunnel");
  unlink(tun);
  // The last unit to leave takes the shared route with it, so the caller must not use the route
  // after this call.
  if (tr->tr_units == nullptr) release_route(tr);
}

void if_tunnel_abort(struct if_tunnel_route *tr) {
  if (tr != nullptr && tr->tr_units == nullptr) release_route(tr);
}

void if_tunnel_set_encap_ifl(struct if_tunnel *tun, int op, rnh_t *nh) {
  ifl_t *ifl = tun->tun_ifl;
  // Devices without a port type have no encapsulating unit recorded.
  if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_porttype == 0) return;
  ifl_t *encap = nullptr;
  // A PIM encapsulation unit counts as its own encapsulating unit, whatever the next hop is.
  if (ifl->ifl_link_type == kLinkPime) {
    encap = ifl;
  } else if (nh != nullptr && nh->rnh_iff != nullptr) {
    struct if_tunnel_route *tr = tun->tun_route;
    // The next hop may be indirect or a list, so it is resolved down to the one whose family names
    // the real outgoing unit. This can end in null, which is recorded as index 0.
    rnh_t *fin = rnh_get_final_nh(tr != nullptr ? tr->tr_data.rtd_rt : nullptr, nh, 0,
                                  tr != nullptr ? tr->tr_rtb : nullptr);
    encap = nh_ifl(fin);
  }
  if (ifl->ifl_encap == kEncIpsec) {
    // The encryption-services driver keeps the unit and tells the SA's peers.
    (void)if_pfe_es_tunnel_set_encap_ifl(tun, encap, op);
    return;
  }
  // Operation 1 records the unit, 2 replaces it and 3 clears it. The valid mark is kept apart from
  // the index, so that a binding without a known unit (0 and valid) differs from no binding.
  switch (op) {
    case 1:
    case 2:
      tun->tun_encap_ifl = encap != nullptr ? encap->ifl_index : 0;
      tun->tun_encap_valid = 1;
      break;
    case 3:
      tun->tun_encap_ifl = 0;
      tun->tun_encap_valid = 0;
      break;
    default:
      kern_log(LOG_ERR, "Unexpected op-type %d in %s\n", op, "if_tunnel_set_encap_ifl");
      break;
  }
  ifl_change(ifl, 1);
}

int if_tunnel_rtchange(struct rtb *rtb, int op, rtentry_t *rt, rnh_t *nh) {
  // Called when a tunnel route is about to change, with nh as the next hop it will take. Operation
  // 3 is deletion and 2 a new next hop; others are ignored. Routes that carry other data are left
  // alone.
  struct if_tunnel_route *tr = as_route(rt->rt_data);
  if (tr == nullptr) return 0;
  if (op == 3) {
    if (rt->rt_type == RTT_CLONE)
      for (struct if_tunnel *t = tr->tr_units, *next; t != nullptr; t = next) {
        // The next unit is read first here and in the later loops, so that work on one unit cannot
        // upset the walk.
        next = t->tun_next;
        if_tunnel_cookie_free(t);
      }
    return 0;
  }
  if (op != 2) return 0;
  const uint32_t old_index = tr->tr_ifl_index;
  rnh_t *use = nh;
  bool refused = false;
  // Outside the default table, an indirect or list next hop has to lead to a unicast one before
  // ordinary tunnel units may use it. A route that serves PIM encapsulation units alone skips this
  // test.
  if (!lr_rtb_is_default(rtb) && nh != nullptr && (nh->rnh_type == RNH_INDIRECT || nh->rnh_type == RNH_UNILIST)) {
    bool non_pime = false;
    for (struct if_tunnel *t = tr->tr_units; t != nullptr; t = t->tun_next)
      if (t->tun_ifl->ifl_link_type != kLinkPime) non_pime = true;
    if (non_pime) {
      rnh_t *fin = rnh_get_final_nh(rt, nh, 0, rtb);
      if (is_unicast(fin)) {
        use = fin;
      } else {
        kern_log(LOG_WARNING,
                 "%s: Tunnel route in route-table %s resolved through a non-unicast next hop (NH-id %d); not "
                 "bringing up the tunnel.",
                 "if_tunnel_rtchange", rtb->rtb_name, static_cast<int>(nh->rnh_index));
        // A refused route is handled below like one without a usable next hop: it goes down and
        // its units are told.
        refused = true;
      }
    }
  }
  bool changed = false;
  uint32_t index, mtu;
  uint8_t down;
  if (!refused && is_unicast(use)) {
    index = nh_ifl_index(use);
    mtu = nh_mtu(use);
    // Compares the new next hop's MTU with the one in force. With 1400 learnt and aging, a next
    // hop of 1500 leaves 1400 in place without a change, while one of 1300 replaces it and ends
    // the aging.
    if (tr->tr_pmtu < mtu) {
      if (tr->tr_expiry != 0)
        mtu = tr->tr_pmtu;  // the learned value holds while it ages
      else
        changed = true;
    } else {
      if_tunnel_untimeout(tr);
      if (tr->tr_pmtu != mtu) changed = true;
    }
    if (tr->tr_down) changed = true;
    down = 0;
  } else if (!refused && is_multi(use)) {
    index = nh_ifl_index(use);
    mtu = TUN_NO_MTU;
    // A multicast next hop has no single path MTU. Only an indirect one that leads to a multicast
    // list gives a figure, the smallest in that list; otherwise no limit is recorded.
    if (use->rnh_type == RNH_INDIRECT) {
      rnh_t *target = rnhindr_target(use);
      if (target != nullptr && target->rnh_type == RNH_MULTIRT) {
        mtu = ip_mnh_minmtu(target);
        if (mtu == 0) mtu = TUN_NO_MTU;
      }
    }
    if (mtu != tr->tr_pmtu || tr->tr_down) changed = true;
    down = 0;
  } else {
    index = 0;
    mtu = TUN_NO_MTU;
    down = 1;
    if (!tr->tr_down) changed = true;
    if_tunnel_untimeout(tr);
  }
  // The new state is stored before any unit is told, so a callback that looks at the route sees
  // the new values.
  tr->tr_ifl_index = index;
  tr->tr_pmtu = mtu;
  tr->tr_down = down;
  // Units are told only when the MTU or up state changed or the outgoing unit is another one.
  if (!changed && index == old_index) return 0;
  for (struct if_tunnel *t = tr->tr_units, *next; t != nullptr; t = next) {
    next = t->tun_next;
    const uint32_t own = t->tun_ifl->ifl_index;
    // The route to the tunnel's far end leads out through the tunnel itself. Sending would wrap
    // packets without end, so this unit is put in the loop state while the others on the route
    // stay usable.
    if (index == own) {
      t->tun_state_cb(t, TUN_NO_MTU, TUN_STATE_LOOP);
    } else if (changed || (!down && old_index == own) || index != old_index) {
      t->tun_state_cb(t, mtu, down ? TUN_STATE_DOWN : TUN_STATE_UP);
      // Passes the next hop as it came, because if_tunnel_set_encap_ifl does its own resolution.
      if_tunnel_set_encap_ifl(t, down ? 3 : 2, nh);
    }
  }
  return 0;
}

// ------------------------------------------------------------ path MTU

void if_tunnel_pmtu(rtentry_t *rt, uint32_t mtu) {
  struct if_tunnel_route *tr = as_route(rt->rt_data);
  if (tr == nullptr) panic("if_tunnel_pmtu not my route");
  // A report can only lower the MTU. It rises again when the aging ends or the next hop changes.
  if (tr->tr_down || mtu >= tr->tr_pmtu) return;
  tr->tr_pmtu = mtu;
  // Starts the aging, or starts it again if the route is already listed.
  if_tunnel_timeout(tr);
  for (struct if_tunnel *t = tr->tr_units, *next; t != nullptr; t = next) {
    next = t->tun_next;
    // The unit that the route itself leaves by is in the loop state, and telling it TUN_STATE_UP
    // would wrongly end that.
    if (t->tun_ifl->ifl_index != tr->tr_ifl_index) t->tun_state_cb(t, mtu, TUN_STATE_UP);
  }
}

void if_tunnel_ctlinput_pmtu(int cmd, struct sockaddr *sa, void *arg, int enabled, uint32_t floor) {
  if (cmd != PRC_MSGSIZE || !enabled || sa == nullptr || arg == nullptr) return;
  const auto *param = static_cast<const struct icmp_ctlparam *>(arg);
  struct in_addr dst = reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
  // A report without a table is looked up in IPv4 table 0.
  struct rtb *rtb = param->icp_rtb != nullptr ? param->icp_rtb : rt_table_get(AF_INET_CODE, 0);
  if (rtb == nullptr) return;
  rtentry_t *rt = ip_rtfind(&dst, RTT_CLONE, null_ifl_idx, 4, 0, rtb);
  // Local destinations and addresses without a clone are ignored, since no tunnel route can be
  // behind them.
  if (rt == nullptr || (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_LOCAL)) return;
  struct if_tunnel_route *tr = as_route(rt->rt_data);
  if (tr == nullptr) return;
  // A unit that asked for its packets to keep their size holds the MTU.
  for (struct if_tunnel *t = tr->tr_units; t != nullptr; t = t->tun_next)
    if (t->tun_ifl->ifl_index != tr->tr_ifl_index && (t->tun_options & 1)) return;
  // A report may carry no MTU, in which case the next lower step below the present one is tried.
  uint32_t mtu = param->icp_mtu != 0 ? param->icp_mtu
                                     : static_cast<uint32_t>(ip_next_mtu(static_cast<int>(tr->tr_pmtu), 1));
  // Keeps a very small report from making the unit useless: with a floor of 576, a report of 200
  // counts as 576. If the result is not below the present MTU, if_tunnel_pmtu leaves the route as
  // it is.
  if (mtu < floor) mtu = floor;
  const auto *a = reinterpret_cast<const uint8_t *>(&dst);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  kern_log(LOG_NOTICE, "MTU for %s reduced to %d\n", text, static_cast<int>(mtu));
  if_tunnel_pmtu(rt, mtu);
}

void if_tunnel_timeout(struct if_tunnel_route *tr) {
  const uint32_t now = uptime_sec();
  // A listed route is unlinked first and goes back in at the tail, because its new expiry is the
  // latest one.
  if (tr->tr_expiry != 0) to_unlink(tr);
  tr->tr_expiry = now + static_cast<uint32_t>(if_tunnel_pmtu_timeout);
  tr->tr_to_next = nullptr;
  tr->tr_to_prevp = to_tailp;
  *to_tailp = tr;
  to_tailp = &tr->tr_to_next;
  // One callout serves the whole list, so it is armed only when none is pending. If the head has
  // moved on by the time it fires, it finds nothing due and arms itself for the new head.
  if (if_tunnel_nexttime == 0) {
    if_tunnel_nexttime = tr->tr_expiry;
    if_tunnel_thandle = timeout(if_tunnel_do_timeout, nullptr, if_tunnel_pmtu_timeout * hz);
  }
}

void if_tunnel_untimeout(struct if_tunnel_route *tr) {
  // A zero expiry means the route is not listed, so this may be called at any time for any tunnel
  // route.
  if (tr->tr_expiry == 0) return;
  tr->tr_expiry = 0;
  to_unlink(tr);
  // The callout is stopped only when the list becomes empty. With other routes still listed it
  // stays armed, even if it now fires early.
  if (if_tunnel_to_list == nullptr) {
    untimeout(if_tunnel_do_timeout, nullptr, if_tunnel_thandle);
    if_tunnel_nexttime = 0;
  }
}

void if_tunnel_do_timeout(void *) {
  const uint32_t now = uptime_sec();
  while (if_tunnel_to_list != nullptr && if_tunnel_to_list->tr_expiry <= now) {
    struct if_tunnel_route *tr = if_tunnel_to_list;
    // Unlinking and clearing the expiry belong together; with the mark left set, a later
    // if_tunnel_untimeout would unlink the route a second time.
    to_unlink(tr);
    tr->tr_expiry = 0;
    rtentry_t *rt = tr->tr_data.rtd_rt;
    if (rt == nullptr || !is_unicast(rt->rt_nh)) continue;
    // The aged value is replaced by the MTU the next hop gives now. If the path is still narrow,
    // the next ICMP report lowers it again.
    const uint32_t mtu = route_mtu(rt), index = nh_ifl_index(rt->rt_nh), old_index = tr->tr_ifl_index;
    if ((mtu == tr->tr_pmtu && index == old_index) || tr->tr_down) continue;
    tr->tr_pmtu = mtu;
    tr->tr_ifl_index = index;
    for (struct if_tunnel *t = tr->tr_units, *next; t != nullptr; t = next) {
      next = t->tun_next;
      const uint32_t own = t->tun_ifl->ifl_index;
      // Units other than the outgoing one are up with the new MTU. The outgoing unit is told of
      // the loop only if it was not the outgoing unit before.
      if (own != index)
        t->tun_state_cb(t, mtu, TUN_STATE_UP);
      else if (own != old_index)
        t->tun_state_cb(t, TUN_NO_MTU, TUN_STATE_LOOP);
    }
  }
  if (if_tunnel_to_list != nullptr) {
    if_tunnel_nexttime = if_tunnel_to_list->tr_expiry;
    // The loop ended because the head expires after now, so the remaining time is at least one
    // second. The callout counts in ticks, hence hz.
    if_tunnel_thandle = timeout(if_tunnel_do_timeout, nullptr, static_cast<int>(if_tunnel_nexttime - now) * hz);
  } else {
    if_tunnel_nexttime = 0;
  }
}

// ------------------------------------------------------------ cookies

int if_tunnel_cookie_init(ifd_t *ifd) {
  // Devices without a port type get no cookies and hold no slot. For the others this call is
  // paired with if_tunnel_cookie_release, which counts the user down again.
  if (ifd->ifd_porttype == 0) return 0;
  int lowest = -1;
  struct ift_pfe_db_entry *e = find_db(ifd, &lowest);
  const bool services = services_of(ifd);
  if_tunnel_cookie_cb cb = services ? if_pfe_services_tunnel_channel_op_callback : nullptr;
  if (e != nullptr) {
    if (services) {
      // Devices on one PIC share its allocator, so a second callback, or one arriving after the
      // table has been used, would give two sources for the same indexes. Both cases panic.
      if (e->db_cb != nullptr && e->db_cb != cb)
        panic("%s: already have callback for %d/%d\n", "if_tunnel_cookie_init", fpc_of(ifd), picslot_of(ifd));
      if (e->db_cb == nullptr && table_used(&e->db_ift))
        panic("%s: table already used before callback for %d/%d\n", "if_tunnel_cookie_init", fpc_of(ifd),
              picslot_of(ifd));
      e->db_cb = cb;
    }
    e->db_users++;
    return 0;
  }
  // An idle slot is reused before the array grows. With slots 0 and 2 in use and 1 idle, the new
  // PIC gets 1 and the high-water mark stays at 3.
  if (lowest >= 0) {
    e = &ift_pfe_db[lowest];
  } else {
    if (ift_pfe_maxused >= TUN_COOKIE_DBS) return ETOOMANYREFS;
    e = &ift_pfe_db[ift_pfe_maxused++];
  }
  e->db_users = 1;
  e->db_fpc = fpc_of(ifd);
  e->db_pic = picslot_of(ifd);
  e->db_cb = cb;
  return 0;
}

void if_tunnel_cookie_release(ifd_t *ifd) {
  if (ifd->ifd_porttype == 0) return;
  struct ift_pfe_db_entry *e = find_db(ifd, nullptr);
  if (e == nullptr) panic("if_tunnel_cookie_release database not present");
  // An idle slot keeps its place below the high-water mark, and clearing the user count is what
  // allows its reuse.
  if (--e->db_users == 0) e->db_fpc = e->db_pic = 0;
}

int if_tunnel_cookie_op(int op, struct if_tunnel *tun, struct ift_pfe_db_entry *db, uint16_t *index, int services) {
  if (index == nullptr) return EINVAL;
  const bool use_cb = services && db->db_cb != nullptr;
  // Operation 1 takes an index and 3 gives one back. A services PIC asks its callback, a backup
  // inserts at the index the master chose, which the caller passes in, and otherwise the table
  // picks a free one.
  if (op == 1) {
    int r;
    if (use_cb)
      r = cb_op(db->db_cb, 1, index);
    else if (qrv_backup_replicated())
      r = ift_insert(&db->db_ift, tun, *index);
    else
      r = ift_alloc(&db->db_ift, tun, nullptr, index, 0);
    if (r != 0) return r;
    // An index too large for a cookie is given back to the allocator it came from before the error
    // is returned; otherwise it would stay taken with no owner.
    if (*index > TUN_COOKIE_MAXINDEX) {
      if (use_cb)
        (void)cb_op(db->db_cb, 3, index);
      else
        ift_remove(&db->db_ift, *index);
      return ETOOMANYREFS;
    }
    return 0;
  }
  if (op == 3) {
    if (*index > TUN_COOKIE_MAXINDEX) return EINVAL;
    if (use_cb)
      (void)cb_op(db->db_cb, 3, index);
    else
      ift_remove(&db->db_ift, *index);
    return 0;
  }
  return EINVAL;
}

int if_tunnel_cookie_get(struct if_tunnel *tun) {
  if (tun->tun_ifl == nullptr) panic("%s: ifl not filled in", "if_tunnel_cookie_get");
  const bool backup = qrv_backup_replicated();
  // A backup is exempt because its unit already holds the master's cookies, which the code below
  // turns back into indexes.
  if (!backup && (tun->tun_decaps_cookie != 0 || tun->tun_encaps_cookie != 0))
    panic("if_tunnel_cookie_get already has cookie");
  ifl_t *ifl = tun->tun_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  if (ifd->ifd_porttype == 0) {
    tun->tun_decaps_cookie = tun->tun_encaps_cookie = 0;
    return 0;
  }
  struct ift_pfe_db_entry *db = find_db(ifd, nullptr);
  if (db == nullptr) panic("if_tunnel_cookie_get no cookie database");
  const int services = services_of(ifd);
  const uint16_t base = tun->tun_cookie_base;
  // Taking off the base and masking off the kind bits gives the index back. With base 1024 a GRE
  // unit with index 5 has the cookie 0xe405; less the base that is 0xe005, and masked it is 5.
  // Other cases start from 0 and let the allocator choose.
  uint16_t decap = backup && !services ? (tun->tun_decaps_cookie - base) & TUN_COOKIE_MASK : 0;
  if (int r = if_tunnel_cookie_op(1, tun, db, &decap, services)) {
    kern_log(LOG_ERR, "%s Cookie allocation failed. Decap idx %d err %d\n", "if_tunnel_cookie_get", decap, r);
    return r;
  }
  uint16_t encap;
  // IP-IP, GRE and ut units take a second index for encapsulation. PIM and vt units use one index
  // for both directions, and lt units have no encapsulation index.
  switch (ifl->ifl_link_type) {
    case kLinkIpip:
    case kLinkGre:
    case kLinkUt:
      encap = backup && !services ? (tun->tun_encaps_cookie - base) & TUN_COOKIE_MASK : 0;
      if (int r = if_tunnel_cookie_op(1, tun, db, &encap, services)) {
        kern_log(LOG_ERR, "%s Cookie allocation failed. Encap idx %d err %d\n", "if_tunnel_cookie_get", encap, r);
        return r;
      }
      break;
    case kLinkPime:
    case kLinkPimd:
    case kLinkVt:
    case kLinkPimd6: encap = decap; break;
    case kLinkLt: encap = 0; break;
    default: panic("%s: funky link type", "if_tunnel_cookie_get");
  }
  const uint16_t bits = kind_bits(ifl->ifl_link_type, "if_tunnel_cookie_get funky link type");
  // The base is added after the kind bits and index are joined, so whoever takes a cookie apart
  // must subtract the base before masking.
  tun->tun_decaps_cookie = static_cast<uint16_t>(base + (bits | decap));
  tun->tun_encaps_cookie = static_cast<uint16_t>(base + (bits | encap));
  // The slot is kept with the unit, so the cookies can be given up later without going through the
  // device.
  tun->tun_db_index = static_cast<uint16_t>(db - ift_pfe_db);
  return 0;
}

void if_tunnel_cookie_free(struct if_tunnel *tun) {
  if (tun->tun_ifl == nullptr) panic("if_tunnel_cookie_free not filled in");
  // A zero decapsulation cookie means there is nothing to free, which makes a second call
  // harmless. This function clears the cookies in the unit but does not return the indexes;
  // if_tunnel_cookie_remove does that.
  if (tun->tun_decaps_cookie == 0) return;
  if (tun->tun_db_index >= TUN_COOKIE_DBS || ift_pfe_db[tun->tun_db_index].db_users == 0)
    panic("if_tunnel_cookie_free no database");
  struct ift_pfe_db_entry *db = &ift_pfe_db[tun->tun_db_index];
  // Checks that the table entry at this index really is this unit. With a callback the table is
  // not used, so there is nothing to compare.
  if (db->db_cb == nullptr &&
      ift_lookup(&db->db_ift, (tun->tun_decaps_cookie - tun->tun_cookie_base) & TUN_COOKIE_MASK) != tun)
    panic("if_tunnel_cookie_free not in table");
  // The encapsulating unit is cleared while the route is still bound, so call this before
  // if_tunnel_delete.
  if (tun->tun_route != nullptr && tun->tun_route->tr_data.rtd_rt != nullptr)
    if_tunnel_set_encap_ifl(tun, 3, tun->tun_route->tr_data.rtd_rt->rt_nh);
  tun->tun_decaps_cookie = tun->tun_encaps_cookie = 0;
  tun->tun_db_index = 0;
}

void if_tunnel_cookie_remove(const struct if_tunnel_section *sec) {
  if (sec->ts_db_index >= TUN_COOKIE_DBS) panic("if_tunnel_cookie_remove no database");
  // Works from a section copied earlier, not from the unit, so it can run when the unit has
  // already been freed.
  struct ift_pfe_db_entry *db = &ift_pfe_db[sec->ts_db_index];
  uint16_t decap = static_cast<uint16_t>(sec->ts_decap_cookie - sec->ts_base);
  if (decap == 0) return;
  decap &= TUN_COOKIE_MASK;
  uint16_t encap = static_cast<uint16_t>(sec->ts_encap_cookie - sec->ts_base) & TUN_COOKIE_MASK;
  if (if_tunnel_cookie_op(3, nullptr, db, &decap, sec->ts_services) != 0)
    kern_log(LOG_ERR, "%s: unable to free tunnel decap index\n", "if_tunnel_cookie_remove");
  else if (db->db_cb == nullptr)
    kern_log(LOG_ERR, "%s no callback!!!\n", "if_tunnel_cookie_remove");
  if (sec->ts_link_type == kLinkLt) return;
  // PIM, vt: one index serves both cookies, and it went back just now.
  if (encap == decap && sec->ts_link_type != kLinkIpip && sec->ts_link_type != kLinkGre &&
      sec->ts_link_type != kLinkUt)
    return;
  // A missing encapsulation index is passed over in silence; other failures are logged.
  int r = if_tunnel_cookie_op(3, nullptr, db, &encap, sec->ts_services);
  if (r != 0 && r != ENOENT) kern_log(LOG_ERR, "%s: unable to free tunnel encap index\n", "if_tunnel_cookie_remove");
}

void if_tunnel_section_of(const struct if_tunnel *tun, struct if_tunnel_section *sec) {
  // Copies what is needed to give the indexes back after the unit has gone. A unit without an
  // encapsulating unit is reported with null_ifl_idx.
  const ifl_t *ifl = tun->tun_ifl;
  *sec = {};
  sec->ts_encap_cookie = tun->tun_encaps_cookie;
  sec->ts_encap_ifl = tun->tun_encap_ifl != 0 ? tun->tun_encap_ifl : null_ifl_idx;
  sec->ts_decap_cookie = tun->tun_decaps_cookie;
  sec->ts_fpc = ifl->ifl_dev != nullptr ? fpc_of(ifl->ifl_dev) : 0;
  sec->ts_link_type = ifl->ifl_link_type;
  sec->ts_db_index = tun->tun_db_index;
  sec->ts_base = tun->tun_cookie_base;
  sec->ts_services = ifl->ifl_dev != nullptr && services_of(ifl->ifl_dev);
}

void if_tunnel_cookies(ifl_t *ifl, struct if_tunnel_section *sec) {
  struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (tun != nullptr)
    if_tunnel_section_of(tun, sec);
  else
    *sec = {};
}

void if_tunnel_cookie_giveback(struct if_tunnel *tun) {
  if (tun->tun_decaps_cookie == 0 || tun->tun_ifl == nullptr) return;
  struct if_tunnel_section sec;
  // The section has to be filled before if_tunnel_cookie_free clears the cookies it copies.
  if_tunnel_section_of(tun, &sec);
  if_tunnel_cookie_free(tun);
  if_tunnel_cookie_remove(&sec);
}

void if_tunnel_set_cookies_from_info(ifl_t *ifl, void *) {
  struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (tun == nullptr) return;
  // Cleared first, so that a slot missing from the request leaves its cookie at 0.
  tun->tun_encaps_cookie = tun->tun_decaps_cookie = 0;
  // Only a unit request carries a unit's cookies.
  if (struct rtcb *rtcb = qrv_backup_replicated() ? current_rtcb : nullptr; rtcb != nullptr && rtcb->rtcb_addi_valid) {
    static constexpr const char *kText = "addi && current_rtcb->rtcb_type == 6";
    static constexpr const char *kSource = "../../../../src/sys/net/if_tunnel";
    if (rtcb->rtcb_addi == nullptr) panic("Assertion %s (file %s, line %d) failed!", kText, kSource, 1699);
    if (rtcb->rtcb_type != RTCB_TYPE_IFL) panic("Assertion %s (file %s, line %d) failed!", kText, kSource, 1704);
  }
  unsigned n = 0;
  const struct if_idx_obj *addi = if_replicated_objs(RTCB_TYPE_IFL, &n);
  if (addi == nullptr) return;
  // The replicated request carries the cookies as the unit's information
  // reports them: kind 4, slot 0 encapsulation, slot 1 decapsulation.
  const uint16_t bits = ifl->ifl_link_type == kLinkLt || ifl->ifl_link_type == kLinkUt
                            ? 0
                            : kind_bits(ifl->ifl_link_type, "if_tunnel_set_cookies_from_info funky link type");
  for (unsigned i = 0; i < n; i++) {
    if (addi[i].io_kind != 4 || addi[i].io_slot > 1) continue;
    // Rebuilds the full cookie just as if_tunnel_cookie_get forms it, because that function takes
    // it apart again to find the index to insert.
    const auto v = static_cast<uint16_t>(tun->tun_cookie_base + (bits | (addi[i].io_value & TUN_COOKIE_MASK)));
    (addi[i].io_slot == 0 ? tun->tun_encaps_cookie : tun->tun_decaps_cookie) = v;
  }
}

nh_idx_t if_tunnel_replicated_unit_nh(const char *source, int line) {
  // Returns 0 unless a backup is replaying a request that carries index objects. The source and
  // line arguments serve the panic text only.
  struct rtcb *rtcb = qrv_backup_replicated() ? current_rtcb : nullptr;
  if (rtcb == nullptr || !rtcb->rtcb_addi_valid) return 0;
  if (rtcb->rtcb_addi == nullptr || rtcb->rtcb_type != RTCB_TYPE_IFL)
    panic("Assertion %s (file %s, line %d) failed!", "addi && current_rtcb->rtcb_type == 6", source, line);
  return if_replicated_obj_value(RTCB_TYPE_IFL, TUN_ADDI_NH_KIND, TUN_ADDI_NH_PLAIN);
}

uint16_t if_tunnel_iflinfo(void *, ifl_t *ifl, struct if_tunnel_info_entry *entries, uint16_t index) {
  struct if_tunnel *tun = if_tunnel_ptr_from_ifl_ptr(ifl);
  const uint16_t base = tun != nullptr ? tun->tun_cookie_base : 0;
  const uint16_t enc = tun != nullptr ? tun->tun_encaps_cookie : 0, dec = tun != nullptr ? tun->tun_decaps_cookie : 0;
  // Reports plain indexes without base or kind bits, the form if_tunnel_set_cookies_from_info
  // reads on a backup. The array needs room for two entries from index on, and the return value is
  // the next free position.
  entries[index] = {4, 0, static_cast<uint32_t>((enc - base) & TUN_COOKIE_MASK)};
  entries[index + 1] = {4, 1, static_cast<uint32_t>((dec - base) & TUN_COOKIE_MASK)};
  return static_cast<uint16_t>(index + 2);
}

// ------------------------------------------------------------ options

void if_tunnel_process_options(struct if_tunnel *tun, uint8_t value) {
  // Only bit 0 is taken from the value; the other option bits of the unit stay as they are.
  if (value & 1)
    tun->tun_options |= 1;
  else
    tun->tun_options &= static_cast<uint16_t>(~1u);
}

int if_tunnel_get_tlv_info(struct if_tunnel *tun, struct ifd_devinfo_buf *info) {
  // Returns 0 on every path: a caller that wants no appended records, or has no message to append
  // to, is not an error.
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  if (list == nullptr || *list == nullptr) return 0;
  auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  if (rec == nullptr) return 0;  // no memory: the unit's message goes without it
  rec->type = TUNOPT_TLV;
  rec->u.tunnel_options_struct.flags = tun->tun_options;
  (void)rtsm_info_add(mtod(*list, struct rts_hdr *), rec, list);
  return 0;
}

int if_tunnel_set_tlv_info(struct if_tunnel *tun, struct rts_msg_info *const *items, uint32_t count, int *changes) {
  if (changes != nullptr) *changes = 0;
  for (uint32_t i = 0; items != nullptr && i < count; i++) {
    const struct rts_msg_info *it = items[i];
    // Items of other types are skipped, and the first one of the matching type ends the search.
    if (it == nullptr || (it->type & IFINFO_TYPE_MASK) != TUNOPT_TLV) continue;
    const uint32_t v = it->u.tunnel_options_struct.flags;
    if (v != tun->tun_options) {
      if_tunnel_process_options(tun, static_cast<uint8_t>(v));
      if (changes != nullptr) (*changes)++;
    }
    break;
  }
  return 0;
}

struct rts_msg_info *const *if_tunnel_req_items(const struct iflconfig_req *req, uint32_t *count) {
  *count = 0;
  // The count is set to 0 before anything else, so a null result always comes with an empty count.
  const auto *msg = req != nullptr ? reinterpret_cast<const struct rts_hdr *>(req->ilr_msg) : nullptr;
  if (msg == nullptr || msg->info_count == 0) return nullptr;
  *count = msg->info_count;
  return msg->info;
}

int if_tunnel_req_options(struct if_tunnel *tun, const struct iflconfig_req *req, int *changes) {
  uint32_t n;
  struct rts_msg_info *const *items = if_tunnel_req_items(req, &n);
  return if_tunnel_set_tlv_info(tun, items, n, changes);
}

}  // extern "C"

// ------------------------------------------------------------ tunnel units

namespace {
ifl_t *unit_of(patnode *n) {
  return n == nullptr ? nullptr : reinterpret_cast<ifl_t *>(reinterpret_cast<char *>(n) - offsetof(ifl_t, ifl_node));
}
}  // namespace

// Turns a parsed link-layer address into tables, endpoints and a finished template. A missing
// table gives EINVAL, a missing address record or zero far end EDESTADDRREQ, and no route or no
// usable source EADDRNOTAVAIL. The template is filled only on success.
int tunnel_unit_resolve(const struct tunnel_lladdr *ll, uint8_t lrid, struct tunnel_unit_where *w) {
  *w = {};
  const uint16_t def = lr_get_default_rtb_id(lrid, AF_INET_CODE);
  w->tw_src_rtb = rt_table_get(AF_INET_CODE, ll != nullptr ? ll->tl_src_table : def);
  w->tw_rtb = rt_table_get(AF_INET_CODE, ll != nullptr ? ll->tl_transport_table : def);
  if (w->tw_src_rtb == nullptr || w->tw_rtb == nullptr) return EINVAL;
  if (ll == nullptr) return EDESTADDRREQ;
  memcpy(&w->tw_src, ll->tl_template + 12, 4);
  memcpy(&w->tw_dst, ll->tl_template + 16, 4);
  if (w->tw_dst.s_addr == 0) return EDESTADDRREQ;
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, w->tw_dst, 0, w->tw_rtb);
  if (rt == nullptr) return EADDRNOTAVAIL;
  // A zero source means that one is to be chosen: the primary address that goes with the next hop
  // towards the far end.
  if (w->tw_src.s_addr == 0) {
    struct in_addr a = {};
    if (in_primary(&a, w->tw_src_rtb, rt->rt_nh, 0, 0, 0) == nullptr || a.s_addr == 0) return EADDRNOTAVAIL;
    w->tw_src = a;
  }
  memcpy(w->tw_template, ll->tl_template, TUN_IP_HDRLEN);
  // Overwrites the source in the copied template, which may still be zero there.
  memcpy(w->tw_template + 12, &w->tw_src, 4);
  return 0;
}

// Goes through all units of the device, comparing both endpoints. except leaves out the unit being
// readdressed, so that it does not collide with itself.
ifl_t *tunnel_unit_find(ifd_t *ifd, const ifl_t *except, struct in_addr src, struct in_addr dst) {
  for (patnode *n = patricia_find_next(&ifd->ifd_ifls, nullptr); n != nullptr;
       n = patricia_find_next(&ifd->ifd_ifls, n)) {
    ifl_t *l = unit_of(n);
    const struct if_tunnel *t = l != except ? if_tunnel_ptr_from_ifl_ptr(l) : nullptr;
    if (t != nullptr && t->tun_src.s_addr == src.s_addr && t->tun_dst.s_addr == dst.s_addr) return l;
  }
  return nullptr;
}

void tunnel_unit_state(struct if_tunnel *tun, uint32_t pmtu, int state, uint32_t floor) {
  ifl_t *ifl = tun->tun_ifl;
  tun->tun_state = static_cast<uint8_t>(state);
  const uint32_t was_status = ifl->ifl_status, was_mtu = tun->tun_mtu;
  // Bit 0x1 is down and bit 0x8 is loop. Both are cleared first, so no more than one of them is
  // set afterwards.
  ifl->ifl_status &= ~0x9u;
  if (state == TUN_STATE_DOWN) ifl->ifl_status |= 0x1;
  if (state == TUN_STATE_LOOP) ifl->ifl_status |= 0x8;
  tun->tun_down = state != TUN_STATE_UP;
  if (state == TUN_STATE_UP) {
    tun->tun_path_mtu = pmtu;
    // The unit gets the smaller of its configured and path MTU, but not less than the floor.
    // Configured 1476 with a path of 1400 gives 1400; a path of 500 with a floor of 576 gives 576.
    uint32_t m = tun->tun_cfg_mtu < pmtu ? tun->tun_cfg_mtu : pmtu;
    if (m < floor) m = floor;
    tun->tun_mtu = m;
  } else {
    tun->tun_mtu = tun->tun_cfg_mtu;
  }
  ifl->ifl_mtu = tun->tun_mtu;
  // A unit being built has index 0 until just before it is attached, so its first state is stored
  // without being announced.
  if (ifl->ifl_index == 0) return;  // not attached yet
  uint32_t bits = (was_status != ifl->ifl_status ? 1u : 0u) | (was_mtu != tun->tun_mtu ? 8u : 0u);
  if (bits != 0) ifl_kern_change(ifl, bits);
}

namespace {
int fill_tunnel_part(ifl_t *ifl, const struct if_tunnel_cfg *cfg);

// The tunnel record of a new or readdressed unit, bound to its route.
int bind_tunnel(ifl_t *l, const struct tunnel_unit_kind *kind, const struct tunnel_unit_where *w,
                const struct if_tunnel_cfg *cfg, uint32_t cfg_mtu, bool take_cookies) {
  // Works on a copy, because the caller's configuration is const and the resolved endpoints and
  // table must replace what it holds.
  struct if_tunnel_cfg c = *cfg;
  c.tc_src = w->tw_src;
  c.tc_dst = w->tw_dst;
  c.tc_rtb_id = w->tw_rtb->rtb_id;
  // Has to come first: it sets the flag and link type by which if_tunnel_ptr_from_ifl_ptr finds
  // the tunnel part.
  if (int e = fill_tunnel_part(l, &c)) return e;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  t->tun_ifl = l;
  t->tun_state_cb = kind->tk_state_cb;
  t->tun_cfg_mtu = cfg_mtu;
  memcpy(t->tun_template, w->tw_template, TUN_IP_HDRLEN);
  t->tun_kind_flags = w->tw_kind_flags;
  if (take_cookies) {
    // Units of a device the engines report as interface type 108 count
    // their cookies from 1024 (IP-IP devices never keep that type).
    t->tun_cookie_base = l->ifl_dev->ifd_media.ifm_class == TUN_IFTYPE_PIC ? 1024 : 0;
    // A backup takes the cookies the master gave the unit.
    if (qrv_backup_replicated()) if_tunnel_set_cookies_from_info(l, nullptr);
    // The cookies are taken before the route is bound. On an error here or below nothing is undone
    // in this function; tunnel_unit_add does that through unbind_tunnel.
    if (int e = if_tunnel_cookie_get(t)) return e;
  }
  uint32_t pmtu = TUN_NO_MTU;
  uint8_t down = 0;
  // The route covers one host, hence the prefix length of 32.
  if (int e = if_tunnel_add(w->tw_rtb, t, &w->tw_dst, 32, &pmtu, &down)) return e;
  tunnel_unit_state(t, pmtu, down ? TUN_STATE_DOWN : TUN_STATE_UP, kind->tk_floor);
  return 0;
}

// The unit through which a bound unit's packets leave, as its route's
// next hop resolves now.
void record_encap_ifl(struct if_tunnel *t) {
  if (t->tun_route != nullptr && t->tun_route->tr_data.rtd_rt != nullptr)
    if_tunnel_set_encap_ifl(t, 1, t->tun_route->tr_data.rtd_rt->rt_nh);
}

void unbind_tunnel(ifl_t *l, bool cookies_taken) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  if (t == nullptr) return;
  // The route goes first. if_tunnel_cookie_free then finds the unit unbound and does not touch the
  // encapsulating unit again.
  if (t->tun_route != nullptr) if_tunnel_delete(t);
  if (cookies_taken) if_tunnel_cookie_giveback(t);
}
}  // namespace

int tunnel_unit_add(ifd_t *ifd, const struct tunnel_unit_kind *kind, struct iflconfig_req *req,
                    const struct tunnel_unit_where *w, const struct if_tunnel_cfg *cfg, ifl_t **out) {
  // The source and destination pair has to be unique among the units of one device.
  if (tunnel_unit_find(ifd, nullptr, w->tw_src, w->tw_dst) != nullptr) return EADDRINUSE;
  auto *u = static_cast<struct tunnel_ifl *>(malloc(sizeof(struct tunnel_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  if (u == nullptr) return ENOMEM;
  ifl_t *l = &u->tu_ifl;
  l->ifl_kflags |= IFLK_TUNNEL;
  l->ifl_dev = ifd;
  l->ifl_subunit = req->ilr_subunit;
  const bool backup = qrv_backup_replicated();
  // Only the masked bits come from the request. A backup takes more of them than a master, among
  // them 0x1 and 0x8, but tunnel_unit_state sets those two again from the route.
  l->ifl_status = (req->ilr_status & (backup ? 0xf97ebc8fu : 0xf91eac86u)) | 0x10 | (backup ? 0 : 0x4000u);
  l->ifl_lrid = req->ilr_lrid;
  l->ifl_snmp_index = req->ilr_snmp_index;
  l->ifl_bandwidth = req->ilr_speed != 0 ? req->ilr_speed : pseudo_ifd_speed(ifd);
  l->ifl_stats = u->tu_stats;
  u->tu_stats_kind = TUN_STATS_KIND;
  l->ifl_link_type = kind->tk_link_type;
  l->ifl_encap = kind->tk_encap;
  patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
  const uint32_t cfg_mtu = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : TUN_NO_MTU;
  int e = bind_tunnel(l, kind, w, cfg, cfg_mtu, true);
  if (e == 0) e = if_tunnel_req_options(if_tunnel_ptr_from_ifl_ptr(l), req, nullptr);
  if (e == 0) {
    // The index is filled in only now, so that nothing done while binding is announced for a unit
    // that is not attached.
    l->ifl_index = req->ilr_index;
    e = ifl_attach(ifd, l);
  }
  if (e != 0) {
    // Nothing replicates a unit that never came to be: its cookies go
    // back here or never.
    l->ifl_index = 0;
    unbind_tunnel(l, true);
    free(l, M_IFLOGICAL);
    return e;
  }
  // Done after the attach, because recording the encapsulating unit ends in ifl_change.
  record_encap_ifl(if_tunnel_ptr_from_ifl_ptr(l));
  if_tunnel_input_register();
  *out = l;
  return 0;
}

int tunnel_unit_readdress(ifl_t *ifl, const struct tunnel_unit_kind *kind, const struct tunnel_unit_where *w,
                          const struct if_tunnel_cfg *cfg) {
  // Families have to be removed before the endpoints may change.
  if (ifl->ifl_iffs != nullptr) return EBUSY;
  if (tunnel_unit_find(ifl->ifl_dev, ifl, w->tw_src, w->tw_dst) != nullptr) return EADDRINUSE;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (struct if_tunnel_route *old = t->tun_route) {
    // The old route's encapsulating unit goes with the binding.
    if (old->tr_data.rtd_rt != nullptr) if_tunnel_set_encap_ifl(t, 3, old->tr_data.rtd_rt->rt_nh);
    if_tunnel_delete(t);
  }
  // The cookies stay with the unit, so none are taken here, and the configured MTU is carried
  // over.
  if (int e = bind_tunnel(ifl, kind, w, cfg, t->tun_cfg_mtu, false)) return e;
  record_encap_ifl(if_tunnel_ptr_from_ifl_ptr(ifl));
  return 0;
}

int tunnel_unit_delete(ifl_t *ifl) {
  if (ifl->ifl_iffs != nullptr) return EISCONN;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  // The cookies are cleared while the unit is still bound, since clearing the encapsulating unit
  // needs the route. The later unbind_tunnel gets false and so leaves the cookies alone.
  if (t != nullptr) if_tunnel_cookie_free(t);
  (void)if_pfe_iflconfig_delete(ifl);  // what the unit's TLVs made
  // The unit is detached and then unbound before its memory goes, so that neither the device nor
  // the route keeps a pointer to it.
  ifl_detach(ifl);
  unbind_tunnel(ifl, false);
  free(ifl, M_IFLOGICAL);
  return 0;
}

// ------------------------------------------------------------ tunnel devices

namespace {
bool has_units(ifd_t *ifd) { return patricia_find_next(&ifd->ifd_ifls, nullptr) != nullptr; }
}  // namespace

int tunnel_dev_attach(ifd_t *ifd, const struct tunnel_dev_kind *kind, unsigned namelen, const char *name,
                      uint16_t flags, uint64_t speed) {
  // A name that is too long is cut to leave room for its NUL.
  if (namelen >= sizeof ifd->ifd_name) namelen = sizeof ifd->ifd_name - 1;
  memcpy(ifd->ifd_name, name, namelen);
  ifd->ifd_name[namelen] = '\0';
  ifd->ifd_status |= 0x3;
  ifd->ifd_flags = static_cast<uint16_t>(kind->tdk_flags_as_given ? flags : flags | 0x10);
  // The 64-bit speed is stored as two words, the low one first; the unit functions below join them
  // again for a unit's default bandwidth.
  ifd->ifd_media.ifm_words[0] = static_cast<uint32_t>(speed);
  ifd->ifd_media.ifm_words[1] = static_cast<uint32_t>(speed >> 32);
  ifd->ifd_media.ifm_words[2] = ~0u;
  ifd->ifd_mtu = ~0u;
  // The PIC class survives only for kinds that ask for it. bind_tunnel and tunnel_unit_init read
  // the class to choose the cookie base of the device's units.
  if (!(kind->tdk_keep_pic_type && ifd->ifd_media.ifm_class == TUN_IFTYPE_PIC)) ifd->ifd_media.ifm_class = TUN_IFTYPE;
  ifd->ifd_media.ifm_byte0 = kind->tdk_before;
  ifd->ifd_media.ifd_link = kind->tdk_link;
  ifd->ifd_media_type = kind->tdk_link;
  patricia_root_init(&ifd->ifd_ifls, 0, 4, 0);
  // The operations are in place before ifd_attach, which makes the device known to the rest of the
  // system.
  ifd->ifd_ops.ifdconfig = kind->tdk_ifdconfig;
  ifd->ifd_ops.iflconfig = kind->tdk_iflconfig;
  ifd->ifd_ops.iffconfig = kind->tdk_iffconfig;
  ifd->ifd_ops.iffinfo = kind->tdk_iffinfo;
  ifd->ifd_ops.iflinfo = kind->tdk_iflinfo;
  return ifd_attach(ifd);
}

namespace {
// A tunnel device's output queue: 12500 bytes and a quarter of the
// buffers, at most 41. No device request carries a pair of its own, so
// every tunnel device keeps these.
void tunnel_dev_queue(ifd_t *ifd) {
  const uint32_t quarter = static_cast<uint32_t>(nmbufs) / 4;
  ifd->ifd_q_maxbytes = 12500;
  ifd->ifd_q_maxpkts = quarter < 41 ? quarter : 41;
}
}  // namespace

int tunnel_ifdconf(const struct tunnel_dev_kind *kind, ifd_t *ifd, int op, unsigned namelen, const char *name,
                   struct ifdconfig_req *req, ifd_t **out) {
  const bool backup = qrv_backup_replicated();
  switch (op) {
    case IFOP_ADD: {
      // An added device needs a port type. Devices without one come from tunnel_static_device
      // instead.
      if (req == nullptr || req->idr_media == nullptr || req->idr_media->ifm_porttype == 0) return EINVAL;
      const ifmedia_t *m = req->idr_media;
      if (int e = if_pfe_tun_ifd_start(1, m)) return e;
      auto *d = static_cast<ifd_t *>(malloc(sizeof(ifd_t), M_IFDEVICE, M_NOWAIT | M_ZERO));
      if (d == nullptr) return ENOMEM;
      d->ifd_media.ifm_fpc_slot = m->ifm_fpc_slot;
      d->ifd_media.ifm_pic = m->ifm_pic;
      d->ifd_media.ifm_porttype = m->ifm_porttype;
      // Copied before tunnel_dev_attach, which looks at the class to decide whether to keep it.
      d->ifd_media.ifm_class = m->ifm_class;
      if (pic_table != nullptr) d->ifd_pic = pic_find(m->ifm_fpc_slot, m->ifm_pic);
      d->ifd_snmp_index = req->idr_snmp_index;
      d->ifd_index = req->idr_index;
      tunnel_dev_queue(d);
      d->ifd_ops.stat = if_pfe_tun_stat;
      // The cookie slot is taken before the attach, so that no unit can ask for a cookie before
      // its database exists. ifd_pic has to be set by now, as it selects the slot.
      if (int e = if_tunnel_cookie_init(d)) {
        free(d, M_IFDEVICE);
        return e;
      }
      uint64_t speed = uint64_t{m->ifm_words[1]} << 32 | m->ifm_words[0];
      if (speed == 0) speed = TUN_DEFAULT_SPEED;
      const uint32_t flags = (req->idr_status & kind->tdk_add_mask[backup]) | (backup ? 0 : 1);
      if (int e = tunnel_dev_attach(d, kind, namelen, name, static_cast<uint16_t>(flags), speed)) {
        // Undoes if_tunnel_cookie_init, whose user count would otherwise keep the slot in use.
        if_tunnel_cookie_release(d);
        free(d, M_IFDEVICE);
        return e;
      }
      d->ifd_ops.ifdupdate = reinterpret_cast<void *>(kind->tdk_ifd_update);
      if (kind->tdk_unit_hook) d->ifd_ops.pfe_iflconfig = if_pfe_tun_iflconfig;
      if_pfe_tun_ifd_done(1, d, 0x7f8f);
      *out = d;
      return 0;
    }
    case IFOP_CHANGE: {
      if (req == nullptr || ifd == nullptr) return EINVAL;
      // Collects what changed: 0x1000 for interface TLVs, 4 for the options, 2 for the flags and
      // 0x2000 for the SNMP index. When it stays 0, nobody is told.
      uint32_t change = 0;
      if (ifd->ifd_porttype != 0) {
        // The interface TLVs of the request, decoded or raw; then the
        // engines' tunnel step.
        bool carried = false;
        (void)if_pfe_ifdconfig_req_tlv(ifd, req, &carried);
        if (carried) change |= 0x1000;
        if (int e = if_pfe_tun_ifd_start(2, req->idr_media != nullptr ? req->idr_media : &ifd->ifd_media)) return e;
      }
      // A per-unit scheduler where the kind takes one and the port allows it.
      if (kind->tdk_unit_sched && req->idr_media != nullptr) {
        const auto *m = reinterpret_cast<const struct ifmedia *>(req->idr_media);
        const uint16_t want = m->link_flags & IFD_OPT_PER_UNIT_SCHED;
        // Only switching the scheduler on is checked against the port; switching it off is always
        // accepted.
        if (want && !if_pfe_check_scheduler_legal(ifd)) {
          kern_log(LOG_WARNING, "%s (porttype %d) doesn't support per-unit-scheduler\n", ifd->ifd_name,
                   ifd->ifd_porttype);
          return EINVAL;
        }
        if (want != (ifd->ifd_options & IFD_OPT_PER_UNIT_SCHED)) {
          ifd->ifd_options = static_cast<uint16_t>((ifd->ifd_options & ~IFD_OPT_PER_UNIT_SCHED) | want);
          change |= 4;
        }
      }
      const uint32_t cmp = kind->tdk_cmp_mask[backup];
      const uint32_t mask = kind->tdk_take_mask[backup];
      // One mask decides whether there is a change and another which bits are then taken. Bits in
      // the second mask alone are copied only when a bit of the first differs.
      if ((req->idr_status & cmp) != (ifd->ifd_flags & cmp)) {
        ifd->ifd_flags = static_cast<uint16_t>((ifd->ifd_flags & ~mask) | (req->idr_status & mask));
        change |= 2;
      }
      // A zero SNMP index means that the request gives none, so the old one stays.
      if (req->idr_snmp_index != 0 && req->idr_snmp_index != ifd->ifd_snmp_index) {
        ifd->ifd_snmp_index = req->idr_snmp_index;
        change |= 0x2000;
      }
      if (change != 0) {
        if (ifd->ifd_porttype != 0) if_pfe_tun_ifd_done(2, ifd, change);
        ifd_change(ifd, change);
      }
      if (out != nullptr) *out = ifd;
      return 0;
    }
    case IFOP_DELETE:
      if (ifd == nullptr || ifd->ifd_porttype == 0) return EOPNOTSUPP;
      // Units have to be deleted first, since they point at this device.
      if (has_units(ifd)) return EBUSY;
      (void)if_pfe_tun_ifd_start(3, &ifd->ifd_media);
      if_pfe_tun_ifd_done(3, ifd, 0);
      // Has to run while the device record still exists, because the slot is found through its
      // PIC.
      if_tunnel_cookie_release(ifd);
      ifd_detach(ifd);
      free(ifd, M_IFDEVICE);
      // Keeps the caller from holding on to the freed device.
      if (out != nullptr) *out = nullptr;
      return 0;
    default: return EOPNOTSUPP;
  }
}

int tunnel_static_device(ifd_t *dev, const struct tunnel_dev_kind *kind, const char *name, uint16_t index,
                         uint32_t gennum, struct ifd_add_entry *adds) {
  // The caller owns the storage, and all of it is cleared here, so this is for setting a device up
  // once and not for changing one in use.
  memset(dev, 0, sizeof *dev);
  tunnel_dev_queue(dev);
  dev->ifd_media.ifm_fpc_slot = IFM_FPC_NONE;
  dev->ifd_index = index;
  dev->ifd_gennum = gennum;
  if (int e = tunnel_dev_attach(dev, kind, static_cast<unsigned>(strlen(name)), name, 0, ~0ull)) return e;
  ifd_add_register(adds);
  return 0;
}

void tunnel_unit_init(ifl_t *l, ifd_t *ifd, const struct iflconfig_req *req, uint8_t link_type, uint8_t encap,
                      void *lladdr) {
  // The unit must have been allocated as struct tunnel_ifl, because the casts below reach the
  // counters behind it. The link type must be one that if_tunnel_ptr_from_ifl_ptr accepts, since
  // its result is used without a test.
  l->ifl_kflags |= IFLK_TUNNEL;
  l->ifl_dev = ifd;
  l->ifl_subunit = req->ilr_subunit;
  l->ifl_lrid = req->ilr_lrid;
  l->ifl_snmp_index = req->ilr_snmp_index;
  l->ifl_addr = static_cast<struct sockaddr *>(lladdr);
  l->ifl_link_type = link_type;
  l->ifl_encap = encap;
  l->ifl_bandwidth = req->ilr_speed != 0 ? req->ilr_speed
                                         : uint64_t{ifd->ifd_media.ifm_words[1]} << 32 | ifd->ifd_media.ifm_words[0];
  l->ifl_stats = reinterpret_cast<struct tunnel_ifl *>(l)->tu_stats;
  reinterpret_cast<struct tunnel_ifl *>(l)->tu_stats_kind = TUN_STATS_KIND;
  patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(l);
  t->tun_ifl = l;
  t->tun_cookie_base = ifd->ifd_media.ifm_class == TUN_IFTYPE_PIC ? 1024 : 0;
}

int tunnel_iflinfo_block(ifl_t *ifl, struct ifd_devinfo_buf *info, const struct tunnel_info_hop *hops,
                         unsigned nhops) {
  constexpr unsigned kMost = 6;
  struct if_tunnel_info_entry e[2];
  // The two cookie entries come first and leave room for four next hops. Null hops are skipped and
  // do not use up a place.
  const uint16_t cookies = if_tunnel_iflinfo(nullptr, ifl, e, 0);
  struct if_idx_obj objs[kMost];
  uint16_t n = 0;
  for (uint16_t i = 0; i < cookies; i++) objs[n++] = {e[i].ie_type, e[i].ie_subtype, e[i].ie_value};
  for (unsigned i = 0; i < nhops && n < kMost; i++)
    if (hops[i].tih_nh != nullptr) objs[n++] = {4, hops[i].tih_subtype, hops[i].tih_nh->rnh_index};
  return if_info_obj_index_idl(info, objs, n);
}

uint32_t tunnel_unit_set_mtu(ifl_t *ifl, iff_t *iff, uint32_t mtu, uint32_t floor) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  // An MTU of 0 means the configured one is kept. The result is a set of change bits, 8 when the
  // unit's MTU changed.
  if (mtu == 0) mtu = t->tun_cfg_mtu;
  if (mtu < floor) mtu = floor;
  t->tun_cfg_mtu = mtu;
  const bool own = iff != nullptr && (iff->iff_flags & 0x800);
  // With a configured 1500 and a path of 1400 the unit gets 1400. A family that carries flag 0x800
  // has its MTU taken as it is, without the path limit.
  const uint32_t unit = own || mtu < t->tun_path_mtu ? mtu : t->tun_path_mtu;
  uint32_t change = 0;
  if (unit != t->tun_mtu) {
    t->tun_mtu = unit;
    ifl->ifl_mtu = unit;
    change |= 8;
  }
  if (iff != nullptr) {
    // For a request on one family the change is announced here. For the whole unit, the families
    // without an MTU of their own are told instead, and the returned bits let the caller announce
    // the unit.
    if (change != 0 && ifl->ifl_index != 0) ifl_change(ifl, 8);
  } else {
    for (iff_t *f = ifl->ifl_iffs; f != nullptr; f = f->iff_next)
      if (!(f->iff_flags & 0x800) && f->iff_procs != nullptr && f->iff_procs->ifchange != nullptr)
        (void)f->iff_procs->ifchange(f, 0, 0x8000);
  }
  return change;
}

uint32_t tunnel_unit_change_common(ifl_t *ifl, const struct iflconfig_req *req, bool route_changed,
                                   uint32_t (*set_mtu)(ifl_t *, iff_t *, uint32_t)) {
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (t == nullptr) return 0;
  uint32_t change = 0;
  const uint32_t candidate = req->ilr_cfg_mtu != 0 ? req->ilr_cfg_mtu : t->tun_cfg_mtu;
  // A changed route counts even with the same MTU, because the path limit may be another one.
  if (candidate != t->tun_cfg_mtu || route_changed) {
    if (t->tun_down) {
      // A down unit keeps its configured MTU until its route comes up.
      t->tun_cfg_mtu = candidate;
      t->tun_mtu = ifl->ifl_mtu = candidate;
      if (!(ifl->ifl_status & 0x1)) {
        ifl->ifl_status |= 0x1;
        change |= 0x1;
      }
    } else {
      change |= set_mtu(ifl, nullptr, candidate);
    }
  }
  // The down and loop bits say what the tunnel route says.
  const uint32_t mask = qrv_backup_replicated() ? 0xf97ebc8fu : 0xf91eac86u;
  // Bits outside the mask stay and those inside come from the request. The next step puts the
  // unit's own 0x1 and 0x8 back, which matters on a backup, whose mask includes both.
  uint32_t status = (ifl->ifl_status & ~mask) | (req->ilr_status & mask);
  status = (status & ~0x9u) | (ifl->ifl_status & 0x9u);
  if (status != ifl->ifl_status) {
    ifl->ifl_status = status;
    change |= 0x1;
  }
  return change | tunnel_unit_change_ids(ifl, req);
}

uint32_t tunnel_unit_change_ids(ifl_t *ifl, const struct iflconfig_req *req) {
  uint32_t change = 0;
  if (req->ilr_snmp_index != 0 && req->ilr_snmp_index != ifl->ifl_snmp_index) {
    ifl->ifl_snmp_index = req->ilr_snmp_index;
    change |= 0x20;
  }
  const ifd_t *d = ifl->ifl_dev;
  // A request without a speed sets the bandwidth back to that of the device.
  const uint64_t bw = req->ilr_speed != 0 ? req->ilr_speed
                                          : uint64_t{d->ifd_media.ifm_words[1]} << 32 | d->ifd_media.ifm_words[0];
  if (bw != ifl->ifl_bandwidth) {
    ifl->ifl_bandwidth = bw;
    change |= 0x40;
  }
  return change;
}

int tunnel_decaps_rtrequest(struct tunnel_decaps_route **list, struct rtb *rtb, int op, uint16_t plen,
                            const void *prefix, uint32_t ifl_index, uint16_t rt_flags, rnh_t *nh, bool report,
                            rtentry_t **out) {
  if (out != nullptr) *out = nullptr;
  struct tunnel_decaps_route **pp = list;
  for (; *pp != nullptr; pp = &(*pp)->tdr_next) {
    const rtentry_t *rt = (*pp)->tdr_data.rtd_rt;
    // A route is known by table, prefix length and prefix. The prefix is compared in whole bytes:
    // 72 bits compare 9 bytes.
    if (rt != nullptr && rt->rt_plen == plen && rt->rt_table_id == rtb->rtb_id &&
        memcmp(rt->rt_prefix, prefix, (plen + 7u) / 8u) == 0)
      break;
  }
  struct tunnel_decaps_route *have = *pp;
  switch (op) {
    case IFOP_DELETE:
      if (have == nullptr) return EADDRNOTAVAIL;
      *pp = have->tdr_next;
      if (have->tdr_data.rtd_rt != nullptr) rt_delete(rtb, have->tdr_data.rtd_rt);
      free(have, M_RTDATA);
      return 0;
    case IFOP_ADD:
    case IFOP_CHANGE: {
      // Adding a route that exists is an error, while changing one hands back the existing route
      // as it is. A change for an unknown route adds it.
      if (have != nullptr) {
        if (op == IFOP_ADD) return EEXIST;
        if (out != nullptr) *out = have->tdr_data.rtd_rt;
        return 0;
      }
      if (nh == nullptr) return EINVAL;
      auto *r = static_cast<struct tunnel_decaps_route *>(
          malloc(sizeof(struct tunnel_decaps_route), M_RTDATA, M_NOWAIT | M_ZERO));
      if (r == nullptr) return ENOMEM;
      // The tag differs from that of tunnel destination routes, so as_route does not mistake this
      // data for one.
      r->tdr_data.rtd_kind = TUN_DECAPS_ROUTE_KIND;
      rtentry_t *rt = rt_add(rtb, plen, prefix, 0, TUN_DECAPS_RTT, ifl_index, rt_flags, nh, &r->tdr_data);
      if (rt == nullptr) {
        free(r, M_RTDATA);
        return ENOMEM;
      }
      r->tdr_data.rtd_rt = rt;
      *pp = r;  // at the end: pp stopped there
      if (report) {
        // The next hop is reported before the route that refers to it, so listeners know it by the
        // time the route arrives.
        rts_rnh_ifstate_change(nh);
        rts_rt_ifstate_change(rtb, rt, nullptr);
      }
      if (out != nullptr) *out = rt;
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

void tunnel_decaps_remove_all(struct tunnel_decaps_route **list, const char *panic_text) {
  while (struct tunnel_decaps_route *r = *list) {
    *list = r->tdr_next;
    if (rtentry_t *rt = r->tdr_data.rtd_rt; rt != nullptr) {
      // The table is looked up for each route, since one list may hold routes of several tables.
      struct rtb *rtb = rt_table_get(AF_INET_CODE, rt->rt_table_id);
      if (rtb == nullptr) panic("%s", panic_text);
      rt_delete(rtb, rt);
    }
    free(r, M_RTDATA);
  }
}

int tunnel_ifd_update_check(ifd_t *ifd, struct pfe_peer *peer) {
  if (peer == nullptr || ifd == nullptr)
    panic("Assertion %s (file %s, line %d) failed!", "peer != NULL && ifd != NULL", __FILE__, __LINE__);
  return 0;
}

int tunnel_ifd_update_cos(ifd_t *ifd, struct pfe_peer *peer) {
  (void)tunnel_ifd_update_check(ifd, peer);
  return if_pfe_ifd_update_cos(ifd, peer);
}

// ------------------------------------------------------------ tunnel output

rnh_t *if_tunnel_output_nh(struct if_tunnel *tun) {
  const struct if_tunnel_route *tr = tun->tun_route;
  // A unit without a tunnel route has its far end looked up now. A bound unit whose route is down
  // gives null, which if_tunnel_send treats as having no route.
  if (tr == nullptr) return if_tunnel_endpoint_nh(tun);
  if (tr->tr_down || tr->tr_data.rtd_rt == nullptr) return nullptr;
  return tr->tr_data.rtd_rt->rt_nh;
}

int if_tunnel_output(struct if_tunnel *tun, struct mbuf *m, unsigned lead, uint8_t proto, int set_tos, uint8_t tos,
                     void (*fill)(struct if_tunnel *tun, uint8_t *lead_bytes, struct mbuf *m, void *arg), void *arg) {
  return if_tunnel_send(tun, if_tunnel_output_nh(tun), m, lead, proto, set_tos, tos, fill, arg);
}

namespace {
// A sent packet on the device's own traffic counters.
void count_device_output(ifd_t *ifd, uint32_t bytes) {
  uint64_t v;
  // The counters lie in a byte array, so they are copied out and back rather than accessed as
  // 64-bit words.
  memcpy(&v, ifd->ifd_stats + IFSTAT_OBYTES, sizeof v);
  v += bytes;
  memcpy(ifd->ifd_stats + IFSTAT_OBYTES, &v, sizeof v);
  memcpy(&v, ifd->ifd_stats + IFSTAT_OPACKETS, sizeof v);
  v++;
  memcpy(ifd->ifd_stats + IFSTAT_OPACKETS, &v, sizeof v);
}
}  // namespace

int if_tunnel_send(struct if_tunnel *tun, rnh_t *nh, struct mbuf *m, unsigned lead, uint8_t proto, int set_tos,
                   uint8_t tos, void (*fill)(struct if_tunnel *tun, uint8_t *lead_bytes, struct mbuf *m, void *arg),
                   void *arg) {
  // Sends a chain of packets linked by m_nextpkt and consumes all of them. Each packet already
  // starts with lead bytes that hold the outer header from the template; this function completes
  // the fields that vary. The return value is 0 or the error that stopped the chain.
  ifd_t *ifd = tun->tun_ifl != nullptr ? tun->tun_ifl->ifl_dev : nullptr;
  auto output_error = [&] {
    tun->tun_output_drops++;
    if (ifd != nullptr) ifd->ifd_output_drops++;
  };
  int last = 0;
  bool failed = false;
  while (m != nullptr) {
    struct mbuf *next = m->m_nextpkt;
    m->m_nextpkt = nullptr;
    // One packet that could not go takes the rest of its chain with it.
    if (failed) {
      output_error();
      m_freem(m);
      m = next;
      continue;
    }
    // The header is edited in place, so all of lead has to be contiguous. A failed m_pullup has
    // already freed the packet, which leaves only the counting.
    if (m->m_len < static_cast<int>(lead) && (m = m_pullup(m, static_cast<int>(lead))) == nullptr) {
      output_error();
      failed = true;
      last = ENOBUFS;
      m = next;
      continue;
    }
    uint8_t *ip = mtod(m, uint8_t *);
    const auto len = static_cast<uint16_t>(m->m_pkthdr.len);
    ip[2] = static_cast<uint8_t>(len >> 8), ip[3] = static_cast<uint8_t>(len);
    // A packet with DF is never fragmented, so it keeps the identification it has.
    if (!(ip[6] & 0x40)) {
      // The next identification of the IPv4 output, as the stack numbers it.
      if (ip_do_randomid) {
        const uint16_t id = ip_randomid();
        memcpy(ip + 4, &id, 2);
      } else {
        const uint16_t id = ip_id++;
        ip[4] = static_cast<uint8_t>(id >> 8), ip[5] = static_cast<uint8_t>(id);
      }
    }
    if (set_tos) ip[1] = tos;
    ip[9] = proto;
    // The hook writes the bytes behind the outer IP header. The length field is already set, so it
    // must not change the size of the packet.
    if (fill != nullptr) fill(tun, ip + TUN_IP_HDRLEN, m, arg);
    // The checksum field has to be zero while the sum is taken.
    ip[10] = ip[11] = 0;
    const unsigned hl = (ip[0] & 0x0f) * 4u;
    uint32_t sum = 0;
    // Adds the header as 16-bit big-endian words, and the carries are folded back in below:
    // 0x1fffe becomes 0xffff, whose complement is 0. The limit at lead keeps the loop within the
    // contiguous bytes.
    for (unsigned i = 0; i + 1 < hl && i + 1 < lead; i += 2) sum += uint32_t{ip[i]} << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8), ip[11] = static_cast<uint8_t>(~sum);
    // Counted before the next hop is looked at, so packets dropped for want of a route are
    // included.
    tun->tun_opackets++;
    ifl_count_output(tun->tun_ifl, len, 1);
    if (ifd != nullptr) count_device_output(ifd, len);
    if (nh == nullptr) {
      tun->tun_noroute_drops++;
      m_freem(m);
      last = EHOSTUNREACH;
    } else {
      // The packet leaves by the next hop's unit, whatever unit an inner
      // packet was bound to.
      const ifl_t *via = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
      // A next hop without a family gives index 0 here.
      m->m_pkthdr.nh_idx = via != nullptr ? via->ifl_index : 0;
      nh->rnh_opackets++;
      nh->rnh_obytes += len;
      last = nh->rnh_output(nh, m, 2);
    }
    if (last != 0) {
      if (ifd != nullptr) ifd->ifd_output_drops++;
      // After the first failure the rest of the chain is dropped and counted, and the error of
      // that first packet is returned.
      failed = true;
    }
    m = next;
  }
  return last;
}

// ------------------------------------------------------------ decapsulation routes

void if_tunnel_decaps_key(const uint8_t *tmpl, uint8_t proto, uint8_t key[TUN_DECAPS_KEYLEN]) {
  // The key is the template's source, its destination and the protocol, 9 bytes in all, with the
  // rest zero. if_tunnel_local_input builds the same key from a received packet with the addresses
  // swapped.
  memset(key, 0, TUN_DECAPS_KEYLEN);
  memcpy(key, tmpl + 12, 4);
  memcpy(key + 4, tmpl + 16, 4);
  key[8] = proto;
}

rnh_t *if_tunnel_decaps_nh(struct rtb *rtb, ifl_t *ifl, uint32_t index, uint8_t flags, rnh_output_t out) {
  return if_tunnel_decaps_nh_fam(rtb, ifl, index, flags, out, nullptr);
}

rnh_t *if_tunnel_decaps_nh_fam(struct rtb *rtb, ifl_t *ifl, uint32_t index, uint8_t flags, rnh_output_t out,
                               iff_t *fam) {
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), index, ifl_is_private(ifl));
  if (nh == nullptr) return nullptr;
  nh->rnh_type = RNH_LOCAL;
  nh->rnh_output = out;
  nh->rnh_rtb_id = rtb->rtb_id;
  nh->rnh_flags = flags;
  nh->rnh_ifl_index = ifl->ifl_index;
  // Its family is the IPv4 family of the table's local unit, or a
  // private copy of it.
  nh->rnh_iff = fam != nullptr ? fam : if_tunnel_local_family(rtb);
  // The next hop holds a reference on its table, which if_tunnel_decaps_nh_release gives back. The
  // table passed there has to be the same one.
  rtb->rtb_refcnt++;
  rnh_attach(nh);
  return nh;
}

iff_t *if_tunnel_local_family(struct rtb *rtb) {
  // Each table's local unit is the unit of ifd_local whose number is the table's id. Null is
  // returned when that unit or its IPv4 family is missing.
  ifl_t *local = ifl_find(&ifd_local, rtb->rtb_id);
  return local != nullptr ? iff_find(local, IF_AF_INET) : nullptr;
}

void if_tunnel_decaps_nh_release(struct rtb *rtb, rnh_t *nh) {
  if (nh == nullptr) return;
  rnh_detach(nh);
  if (rtb != nullptr) rt_table_release(rtb);
}

rtentry_t *if_tunnel_decaps_route(struct rtb *rtb, ifl_t *ifl, uint16_t plen, const uint8_t *key, rnh_t *nh) {
  return if_tunnel_decaps_route_attr(rtb, ifl, plen, key, nh, 0);
}

rtentry_t *if_tunnel_decaps_route_attr(struct rtb *rtb, ifl_t *ifl, uint16_t plen, const uint8_t *key, rnh_t *nh,
                                       uint32_t attr) {
  return rt_add(rtb, plen, key, attr, TUN_DECAPS_RTT, ifl->ifl_index, 0, nh, nullptr);
}

// ------------------------------------------------------------ the tunnel part

struct if_tunnel *if_tunnel_ptr_from_ifl_ptr(const ifl_t *ifl) {
  // lt units (35) are not in the list below, so they have no tunnel part and the callers see null
  // for them.
  if (ifl == nullptr || !(ifl->ifl_kflags & IFLK_TUNNEL)) return nullptr;
  switch (ifl->ifl_link_type) {
    case 6: case 7: case 8: case 9: case 24: case 37: case 51:
      // Units of other layers take some of these link types from their
      // requests: only a unit made with a tunnel part has one.
      return &const_cast<struct tunnel_ifl *>(reinterpret_cast<const struct tunnel_ifl *>(ifl))->tu_tun;
    default: return nullptr;
  }
}

rnh_t *if_tunnel_endpoint_nh(struct if_tunnel *t) {
  // The next hop is returned even while the route is marked down; if_tunnel_output_nh is the one
  // that checks the mark.
  if (const struct if_tunnel_route *tr = t->tun_route)
    return tr->tr_data.rtd_rt != nullptr ? tr->tr_data.rtd_rt->rt_nh : nullptr;
  // A part bound to no tunnel route has its far end looked up in its table
  // for each packet.
  struct rtb *rtb = rt_table_get(AF_INET_CODE, t->tun_rtb_id);
  if (rtb == nullptr) return nullptr;
  rtentry_t *rt = ip_rtmatch(IP_RTM_LONGEST, t->tun_dst, 0, rtb);
  return rt != nullptr ? rt->rt_nh : nullptr;
}

int if_tunnel_set_gsp_cookie(struct ifl *ifl, uint8_t *place) {
  // Writes eight bytes at place. The unit number and the encapsulation cookie are stored high byte
  // first, and only the low 16 bits of the unit are used: unit 258 is stored as 01 02. Without a
  // tunnel part the cookie is 0.
  const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  const uint16_t encaps = t != nullptr ? t->tun_encaps_cookie : 0;
  const ifd_t *d = ifl->ifl_dev;
  const bool local = d != nullptr && d->ifd_pic != nullptr && d->ifd_pic->pic_mode == TUN_GSP_LOCAL_ATTACH;
  place[0] = 0x43;
  place[1] = local ? 0xa2 : 0xe2;
  place[2] = static_cast<uint8_t>(ifl->ifl_subunit >> 8);
  place[3] = static_cast<uint8_t>(ifl->ifl_subunit);
  place[4] = 0x00;
  place[5] = 0x40;
  place[6] = static_cast<uint8_t>(encaps >> 8);
  place[7] = static_cast<uint8_t>(encaps);
  return TUN_GSP_COOKIE_LEN;
}

int if_is_tunnel_ifl(const struct ifl *ifl) { return if_tunnel_ptr_from_ifl_ptr(ifl) != nullptr; }

bool if_tunnel_underlying_ifl(const ifl_t *ifl, uint32_t *index, uint32_t *gen) {
  // The outputs are written only when true is returned.
  if (ifl == nullptr || ifl->ifl_demux_uindex == 0) return false;
  *index = ifl->ifl_demux_uindex;
  *gen = ifl->ifl_demux_ugen;
  return true;
}

const char *if_tunnel_ifd_name(const ifl_t *ifl) {
  ifl_t *under = ifl != nullptr ? pppoe_uintf_find(const_cast<ifl_t *>(ifl)) : nullptr;
  return under != nullptr && under->ifl_dev != nullptr ? under->ifl_dev->ifd_name : nullptr;
}

namespace {
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The outer IPv4 header of a configuration and, for GRE, its GRE header.
void build_header(struct if_tunnel *t, const struct if_tunnel_cfg *c) {
  // Length, identification and checksum stay zero in this stored header, as in the templates.
  memset(t->tun_hdr, 0, sizeof t->tun_hdr);
  uint8_t *ip = t->tun_hdr;
  ip[0] = 0x45;
  ip[1] = c->tc_tos;
  if (c->tc_df) put16(ip + 6, 0x4000);
  // A TTL of 0 stands for the default of 64.
  ip[8] = c->tc_ttl != 0 ? c->tc_ttl : 64;
  ip[9] = c->tc_kind == TUN_KIND_GRE ? 47 : 4;
  memcpy(ip + 12, &c->tc_src, 4);
  memcpy(ip + 16, &c->tc_dst, 4);
  t->tun_hdrlen = TUN_IP_HDRLEN;
  if (c->tc_kind != TUN_KIND_GRE) return;
  uint8_t *g = ip + TUN_IP_HDRLEN;
  // The recursion count takes the three bits above the low byte of the GRE flags word, so a count
  // of 1 is 0x0100.
  uint16_t flags = static_cast<uint16_t>((c->tc_recursion & 7) << 8);
  if (c->tc_csum_on) flags |= GRE_CSUM;
  if (c->tc_key_on) flags |= GRE_KEY;
  if (c->tc_seq_on) flags |= GRE_SEQ;
  put16(g, flags);
  put16(g + 2, 0x0800);
  // n runs through the optional fields in their fixed order: checksum, key, sequence. With
  // checksum and key on, the key lies 4 bytes behind the base header and the whole is 8 bytes
  // longer than the base. Only the key has its value written now; the other fields stay zero.
  unsigned n = TUN_GRE_BASELEN;
  if (c->tc_csum_on) n += 4;
  if (c->tc_key_on) {
    put32(g + n, c->tc_key);
    n += 4;
  }
  if (c->tc_seq_on) n += 4;
  t->tun_hdrlen = static_cast<uint8_t>(TUN_IP_HDRLEN + n);
}
}  // namespace

namespace {
// Fills the tunnel part of a unit allocated as struct tunnel_ifl from its
// kind's configuration: link type and encapsulation code, endpoints, GRE
// options and the stored outer header; the cookies and a copy-TOS value
// the unit holds stay. EINVAL for a bad kind. The first tunnel registers
// the input of protocols 4, 41, 47 and 103.
int fill_tunnel_part(ifl_t *ifl, const struct if_tunnel_cfg *cfg) {
  if (ifl == nullptr || cfg == nullptr || (cfg->tc_kind != TUN_KIND_IPIP && cfg->tc_kind != TUN_KIND_GRE))
    return EINVAL;
  const bool gre = cfg->tc_kind == TUN_KIND_GRE;
  if (!(ifl->ifl_kflags & IFLK_TUNNEL) || (ifl->ifl_link_type != 6 && ifl->ifl_link_type != 7)) {
    ifl->ifl_link_type = gre ? 7 : 6;
    ifl->ifl_encap = gre ? 22 : 20;
  }
  // Read before the flag is set on the next line, otherwise a new unit could not be told from an
  // existing one.
  const bool fresh = !(ifl->ifl_kflags & IFLK_TUNNEL);
  ifl->ifl_kflags |= IFLK_TUNNEL;
  struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
  if (fresh || t->tun_ifl == nullptr) {
    t->tun_ifl = ifl;
    t->tun_mtu = TUN_NO_MTU;
  }
  t->tun_kind = cfg->tc_kind;
  t->tun_src = cfg->tc_src;
  t->tun_dst = cfg->tc_dst;
  t->tun_rtb_id = cfg->tc_rtb_id;
  t->tun_has_key = cfg->tc_key_on;
  t->tun_has_seq = cfg->tc_seq_on;
  t->tun_has_csum = cfg->tc_csum_on;
  t->tun_key = cfg->tc_key;
  // The path to the new far end is not known yet. tunnel_unit_state stores the route's value once
  // the unit is bound and up.
  t->tun_path_mtu = TUN_NO_MTU;
  build_header(t, cfg);
  if_tunnel_input_register();
  return 0;
}
}  // namespace

// ------------------------------------------------------------ local input

namespace {
// Nine bytes: two IPv4 addresses and the protocol.
constexpr uint16_t kDecapsKeyBits = 72;

// The table a local outer datagram's decapsulation route is looked up in:
// a tunnel unit of the kind it arrived on decapsulates in its own table,
// any other unit in the table of its IPv4 family (its logical router's
// default table without one).
struct rtb *local_input_table(uint32_t rcvif, uint8_t link_type) {
  ifl_t *ifl = rcvif != 0 && rcvif != null_ifl_idx ? ifl_lookup_index(rcvif) : nullptr;
  if (ifl == nullptr) return rt_table_get(AF_INET_CODE, 0);
  if (ifl->ifl_link_type == link_type) {
    const struct if_tunnel *t = if_tunnel_ptr_from_ifl_ptr(ifl);
    if (t != nullptr) return t->tun_decaps_rtb != nullptr ? t->tun_decaps_rtb : rt_table_get(AF_INET_CODE, t->tun_rtb_id);
  }
  if (const iff_t *iff = iff_find(ifl, IF_AF_INET); iff != nullptr) return rt_table_get(AF_INET_CODE, iff->iff_rtb_id);
  return rt_table_get(AF_INET_CODE, lr_get_default_rtb_id(ifl->ifl_lrid, AF_INET_CODE));
}

// The outer protocols tunnel units take: IPv4 and IPv6 in IPv4 to the
// IP-IP input (the decapsulation route names the unit's family for each),
// GRE to the GRE input, PIM to the Register units' decapsulation routes.
struct protosw tunnel_sw[4] = {
    {.pr_type = SOCK_RAW, .pr_domain = nullptr, .pr_protocol = 4, .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_input = ipip_input, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
     .pr_drain = nullptr, .pr_usrreqs = &nousrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = nullptr, .pr_protocol = 41, .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_input = ipip_input, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
     .pr_drain = nullptr, .pr_usrreqs = &nousrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = nullptr, .pr_protocol = 47, .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_input = gre_input, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
     .pr_drain = nullptr, .pr_usrreqs = &nousrreqs},
    {.pr_type = SOCK_RAW, .pr_domain = nullptr, .pr_protocol = 103, .pr_flags = PR_ATOMIC | PR_ADDR,
     .pr_input = pim_register_local_input, .pr_output = nullptr, .pr_ctlinput = nullptr, .pr_ctloutput = nullptr,
     .pr_ousrreq = nullptr, .pr_init = nullptr, .pr_fasttimo = nullptr, .pr_slowtimo = nullptr,
     .pr_drain = nullptr, .pr_usrreqs = &nousrreqs},
};
// Makes if_tunnel_input_register do its work once, although it is called for each unit that is
// made.
bool tunnel_sw_registered;

// A local outer datagram to its decapsulation route's next hop, or to raw
// IP (the daemons' sockets) without one.
void deliver(struct mbuf *m, int off, rtentry_t *rt) {
  // Hands the packet on in both cases, so the caller must not touch it afterwards.
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_output == nullptr) {
    rip_input(m, off);
    return;
  }
  rnh_t *nh = rt->rt_nh;
  nh->rnh_opackets++;
  nh->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  (void)nh->rnh_output(nh, m, 1);
}
}  // namespace

void if_tunnel_local_input(struct mbuf *m, int off, uint8_t proto, uint8_t link_type) {
  if (m->m_len < TUN_IP_HDRLEN && (m = m_pullup(m, TUN_IP_HDRLEN)) == nullptr) return;
  const auto *ip = mtod(m, const uint8_t *);
  // The decapsulation routes are keyed as the templates read, local end
  // first: a received datagram's destination, then its source.
  uint8_t key[TUN_DECAPS_KEYLEN] = {};
  memcpy(key, ip + 16, 4);
  memcpy(key + 4, ip + 12, 4);
  // A protocol of 0 means that the one in the packet's own header is used.
  key[8] = proto != 0 ? proto : ip[9];
  struct rtb *rtb = local_input_table(m->m_pkthdr.rcvif, link_type);
  rtentry_t *rt = nullptr;
  if (rtb != nullptr && rtb->rtb_ops != nullptr) {
    // Decapsulation routes are bound to their unit, and this route layer
    // orders a prefix's routes of one type by unit: the first one bound to
    // any unit is the one after the unbound position.
    rt = rtb->rtb_ops->rn_findnext(rtb, kDecapsKeyBits, key, TUN_DECAPS_RTT, 0, 0, 0);
    // The lookup gives the next route in table order, which may be of another type or prefix, so
    // it is compared with what was asked for. Anything else counts as no route, and the packet
    // goes to raw IP.
    if (rt != nullptr && (rt->rt_type != TUN_DECAPS_RTT || rt->rt_plen != kDecapsKeyBits ||
                          memcmp(rt->rt_prefix, key, 9) != 0 || rt->rt_nh == nullptr ||
                          rt->rt_nh->rnh_output == nullptr))
      rt = nullptr;
  }
  deliver(m, off, rt);
}

void pim_register_local_input(struct mbuf *m, int off) {
  // The key takes the four bytes behind the outer header: the Register
  // header's type, reserved byte and checksum.
  const int want = off + 4;
  // A packet too short to hold those four bytes cannot be keyed, so it goes to raw IP.
  if (m->m_pkthdr.len < want) {
    rip_input(m, off);
    return;
  }
  if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) return;
  uint8_t key[PIM_DECAPS_MAXBITS / 8] = {};
  rtentry_t *rt = nullptr;
  struct rtb *rtb = local_input_table(m->m_pkthdr.rcvif, 0);
  if (rtb != nullptr && rtb->rtb_ops != nullptr &&
      ip_prefix_extract(static_cast<unsigned>(m->m_len), mtod(m, const uint8_t *), PIM_DECAPS_MAXBITS, key) == 0) {
    // The longest prefix of the key, then the first route of that prefix
    // bound to a unit, which must be a decapsulation route.
    rtentry_t *best = rtb->rtb_ops->rn_match(rtb, RNM_HEAD, PIM_DECAPS_MAXBITS, key, 0);
    // A match shorter than the minimum, such as a default route, says nothing about a Register
    // tunnel and is ignored.
    if (best != nullptr && best->rt_plen >= PIM_DECAPS_MINBITS) {
      rt = rtb->rtb_ops->rn_findnext(rtb, best->rt_plen, best->rt_prefix, TUN_DECAPS_RTT, 0, 0, 0);
      if (rt != nullptr && (rt->rt_type != TUN_DECAPS_RTT || rt->rt_plen != best->rt_plen ||
                            memcmp(rt->rt_prefix, best->rt_prefix, (best->rt_plen + 7u) / 8u) != 0))
        rt = nullptr;
    }
  }
  deliver(m, off, rt);
}

void if_tunnel_input_register(void) {
  if (tunnel_sw_registered) return;
  for (struct protosw &sw : tunnel_sw) {
    struct protosw *have = pffindproto(AF_INET, sw.pr_protocol, SOCK_RAW);
    // The lookup for raw sockets can answer with a general entry for another protocol, so the
    // protocol number is compared before the entry is taken as existing.
    if (have == nullptr || have->pr_protocol != sw.pr_protocol) {
      if (pf_proto_register(AF_INET, &sw) != 0) continue;
      have = pffindproto(AF_INET, sw.pr_protocol, SOCK_RAW);
    }
    // ip_protox maps a protocol number to a position in inetsw. Setting it is what makes IP input
    // hand these protocols to the entry found.
    if (have != nullptr && have->pr_protocol == sw.pr_protocol)
      ip_protox[sw.pr_protocol] = static_cast<uint8_t>(have - inetsw);
  }
  tunnel_sw_registered = true;
}
