// Address and interface-destination messages. An address message carries
// the destination, local, broadcast and secondary prefixes of an address
// as its next hops' routes give them, the call-control block of an IPv4
// address on a dial-up unit and, for IPv6, the address flags and the
// collision count of a link-local address; with the next-hop option it
// also names the address's next hops. The destination message reads or
// changes the destination state of an address.

#include "netrtsock/rts_ifamsg.h"

#include "idl/ifinfo_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "net/if_family.h"
#include "net/if_ppp.h"
#include "net/if_var.h"
#include "net/rt_iflist.h"
#include "net/if_var_calls.h"
#include "net/if_var_req.h"
#include "net/rt_ifdest.h"
#include "netinet6/in6_ifa.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifmsg.h"
#include "netrtsock/rts_prefix.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

// Info record types: rts_ifamput sends kIn6Flags and kCollisions, and the readers at the end of
// the file look for kCollisions, kVrrpState and kModifier in a request.
constexpr uint32_t kIn6Flags = 243;
constexpr uint32_t kCollisions = 0x9000001;
constexpr uint32_t kVrrpState = 227;
constexpr uint32_t kModifier = 0x9000002;
constexpr uint16_t IFAF_LINKLOCAL_CC = 0x800;
// Bytes taken per next-hop object. add_nh_objects allocates with this constant but indexes by
// struct if_idx_obj, so the two sizes must agree.
constexpr uint32_t kObjSize = 12;
// Indexes into ifa_nh. The message fields are named differently: NH_DEST fills subnet, NH_LOCAL
// fills local and NH_BCAST fills dest.
enum { NH_DEST, NH_LOCAL, NH_BCAST };

// An address with its owners going up. A null at one level leaves the levels after it null, so a
// non-null ifd implies that ifl and iff are non-null too.
struct addr_parts {
  ifa_t *ifa;
  iff_t *iff;
  ifl_t *ifl;
  ifd_t *ifd;
};

addr_parts parts_of(ifa_t *ifa) {
  addr_parts p = {ifa, ifa->ifa_iff, nullptr, nullptr};
  if (p.iff != nullptr) p.ifl = p.iff->iff_ifl;
  if (p.ifl != nullptr) p.ifd = p.ifl->ifl_dev;
  return p;
}

// Null when the address has no next hop of that kind; callers treat this as an absent prefix, not
// as an error.
void *route_of(ifa_t *ifa, int which) { return ifa->ifa_nh[which] != nullptr ? rt_nh_route(ifa->ifa_nh[which]) : nullptr; }

// A null route still goes through rts_prefix_fill, with length 0 and no bytes, so an absent prefix
// is encoded the same way as any other.
int fill_route(struct prefix *pfx, void *route, struct mbuf **list) {
  if (route == nullptr) return rts_prefix_fill(pfx, 0, nullptr, list);
  return rts_prefix_fill(pfx, rt_route_plen(route), rt_route_prefix(route), list);
}

// Null means the unit has no call-control block. The encapsulation is tested first, and PPP units
// are asked only when it does not match. rts_ifamput and rts_ifamlen both decide by this result,
// so that the block sent is also counted.
const uint8_t *call_control_of(ifl_t *ifl) {
  if (ifl->ifl_encap == IFL_ENCAP_CALL_CONTROL) return ifl_call_control(ifl);
  return is_ppp_ifl(ifl) ? ppp_ifl_call_control(ifl) : nullptr;
}

// Tests for fe80::/10. The mask keeps the top two bits of the second byte: fe80 and febf pass,
// while fec0 gives 0xc0 and fails. The length test comes first because a short prefix may not hold
// a second byte.
bool link_local(const struct prefix &p) {
  return p.addr != nullptr && p.addr_len >= 2 && p.addr[0] == 0xfe && (p.addr[1] & 0xc0) == 0x80;
}

// The record is taken from the message's own memory, so an error path frees it with the message
// and never by itself. Clearing it keeps unset union bytes from carrying old memory into the
// message.
struct rts_msg_info *info_alloc(uint32_t type, struct mbuf **list) {
  auto *info = static_cast<struct rts_msg_info *>(rtsm_mbuf_alloc(list, sizeof(struct rts_msg_info), 0));
  if (info == nullptr) return nullptr;
  memset(info, 0, sizeof(*info));
  info->type = type;
  return info;
}

// The next-hop object array of an address.
int add_nh_objects(ifa_t *ifa, struct ifa_msg *msg, struct mbuf **list) {
  // Both allocations are tried before either is checked. If just one succeeds, it stays in the
  // list and goes when the caller frees the whole message.
  struct rts_msg_info *info = info_alloc(IF_IDX_INFO_TYPE, list);
  auto *objs = static_cast<struct if_idx_obj *>(rtsm_mbuf_alloc(list, RTS_IFA_NOBJS * kObjSize, 0));
  if (info == nullptr || objs == nullptr) return ENOBUFS;
  memset(objs, 0, RTS_IFA_NOBJS * kObjSize);
  // This has to run before the RPF step, which puts its own values into slots 4 and 5 of the same
  // array.
  ifa_get_iff_nhs(ifa, objs);
  addr_parts p = parts_of(ifa);
  if (p.iff != nullptr && p.ifl != nullptr && (p.iff->iff_flags & IFFF_RPF)) {
    uint32_t index = 0, word = 0;
    iflt_rpf_ifindex_get(p.ifl->ifl_index, &index, &word);
    objs[4] = {1, 4, index};
    objs[5] = {1, 5, word};
  }
  info->u.iftlv_type_id_idx_seq.triples = reinterpret_cast<struct iftlv_type_id_idx_idl *>(objs);
  info->u.iftlv_type_id_idx_seq.triples_count = RTS_IFA_NOBJS;
  return rtsm_info_add(&msg->hdr, info, list) != 0 ? ENOBUFS : 0;
}

// Allocates by this build's struct size, while reserved9 takes the fixed length of the i386
// record, so the two need not be equal. The clearing matters: callers set only the fields they
// have and rely on zero for the rest.
struct ifa_msg *new_record(struct mbuf **m) {
  auto *msg = static_cast<struct ifa_msg *>(rtsm_mbuf_alloc(m, sizeof(struct ifa_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) return nullptr;
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_IFA_VERSION;
  msg->hdr.type = RTCB_TYPE_IFA;
  msg->hdr.reserved9 = RTS_IFA_FIXLEN;
  return msg;
}

// The request items of an address message: fields 12 to 16.
void fill_items(struct ifaconfig_req *req, struct ifa_msg *msg) {
  // The order of this array is the item order ifa_request receives: subnet, local, dest, ifa_f15,
  // then the family data as item 4. An item of length 0 gets a null address even if the message
  // held a pointer.
  struct prefix *pfx[] = {&msg->subnet, &msg->local, &msg->dest, &msg->ifa_f15};
  for (int i = 0; i < 4; i++) req->iar_items[i] = {pfx[i]->plen, pfx[i]->plen != 0 ? pfx[i]->addr : nullptr};
  req->iar_items[4] = {static_cast<uint16_t>(msg->af_data_len), msg->af_data};
}

}  // namespace

extern "C" {

// Builds the message in a private chain and joins it to the caller's list only as the last step,
// so a failure at any point leaves the list unchanged. With nhopt set, the next-hop objects are
// added after the other records.
int rts_ifamput(int op, uint32_t seq, struct ifa *ifa, uint32_t nhopt, struct mbuf **list) {
  addr_parts p = parts_of(ifa);
  struct mbuf *m = nullptr;
  // Captures m by reference because m is still null here and is set by the allocations that
  // follow; a copy would free nothing.
  auto fail = [&m](int e) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return e;
  };
  struct ifa_msg *msg = new_record(&m);
  if (msg == nullptr) return fail(ENOBUFS);
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.flags = p.ifl != nullptr && ifl_is_private(p.ifl) ? 1 : 0;
  // An address without a unit or device is still reported, with 0 in the fields that would have
  // come from them.
  msg->unit = p.ifl != nullptr ? p.ifl->ifl_subunit : 0;
  msg->ifd_index = p.ifd != nullptr ? p.ifd->ifd_index : 0;
  msg->ifl.idx = p.ifl != nullptr ? p.ifl->ifl_index : 0;
  msg->plen = ifa->ifa_plen;
  msg->generation = ifa->ifa_gennum;
  msg->af = p.iff != nullptr ? p.iff->iff_af : 0;
  msg->flags = ifa->ifa_flags;
  if (p.ifd != nullptr && rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, p.ifd->ifd_name, &m) != 0)
    return fail(ENOBUFS);
  if (fill_route(&msg->subnet, route_of(ifa, NH_DEST), &m) != 0 ||
      fill_route(&msg->local, route_of(ifa, NH_LOCAL), &m) != 0 ||
      fill_route(&msg->dest, route_of(ifa, NH_BCAST), &m) != 0)
    return fail(ENOBUFS);
  // The secondary prefix hangs off the local route. Without one, ifa_f15 keeps the zeros from
  // new_record, which reads as an empty prefix.
  if (void *local = route_of(ifa, NH_LOCAL)) {
    unsigned plen = 0;
    if (const uint8_t *sec = rt_route_secondary_prefix(local, &plen))
      if (rts_prefix_fill(&msg->ifa_f15, plen, sec, &m) != 0) return fail(ENOBUFS);
  }
  if (msg->af == IF_AF_INET && p.ifl != nullptr) {
    if (const uint8_t *cc = call_control_of(p.ifl)) {
      // The space is rounded up to whole 4-byte words, so a length of 5 would take 8 bytes.
      // af_data_len below keeps the unrounded length.
      auto *copy = static_cast<uint8_t *>(rtsm_mbuf_alloc(&m, (IFL_CALL_CONTROL_LEN + 3) & ~3u, 0));
      if (copy == nullptr) return fail(ENOBUFS);
      memcpy(copy, cc, IFL_CALL_CONTROL_LEN);
      msg->af_data = copy;
      msg->af_data_len = IFL_CALL_CONTROL_LEN;
    }
  }
  if (msg->af == IF_AF_INET6) {
    struct rts_msg_info *fl = info_alloc(kIn6Flags, &m);
    if (fl == nullptr) return fail(ENOBUFS);
    fl->u.in6_addr_flags.flags = ifa->ifa_flags;
    if (rtsm_info_add(&msg->hdr, fl, &m) != 0) return fail(ENOBUFS);
    // link_local reads msg->local, so this must stay after the prefixes are filled. Deletes never
    // carry the collision record.
    if (op != IFOP_DELETE && (ifa->ifa_flags & IFAF_LINKLOCAL_CC) && link_local(msg->local)) {
      // Only the low four bits are sent, although the address may hold more: a count of 0x12 goes
      // out as 2. The log line shows both values.
      uint32_t col = in6_ifa_collisions(ifa);
      kern_log(LOG_INFO, "%s: cc sent to DCD in tlv:0x%x; whole cc in ifa:0x%x\n", "rts_ifamput", col & 0xf, col);
      struct rts_msg_info *ci = info_alloc(kCollisions, &m);
      if (ci == nullptr) return fail(ENOBUFS);
      ci->u.ifatlv_col.col = static_cast<uint8_t>(col & 0xf);
      if (rtsm_info_add(&msg->hdr, ci, &m) != 0) return fail(ENOBUFS);
    }
  }
  if (nhopt != 0) {
    if (add_nh_objects(ifa, msg, &m) != 0) return fail(ENOBUFS);
    // A cont next hop adds its own records to the same header. Its error code is passed on as it
    // is, unlike the allocation failures above, which become ENOBUFS.
    if (ifa->ifa_nh[NH_DEST] != nullptr && rnh_is_cont_nh(ifa->ifa_nh[NH_DEST]))
      if (int e = rnh_cont_append_cnh_tlv(ifa->ifa_nh[NH_DEST], &msg->hdr, &m); e != 0) return fail(e);
  }
  rts_msg_append(list, m);
  return 0;
}

// Works from the snapshot alone and never touches an ifa, so it can report an address that no
// longer exists. The sequence number stays 0 since no request is being answered.
int rts_ifadelmput(struct rts_ifstate *ifs, struct mbuf **list) {
  const struct rts_ifa_snap *s = rts_ifa_snapshot(ifs);
  if (s == nullptr) return ENOBUFS;
  struct mbuf *m = nullptr;
  struct ifa_msg *msg = new_record(&m);
  if (msg == nullptr ||
      rts_prefix_fill(&msg->subnet, s->dest_len, s->dest, &m) != 0 ||
      rts_prefix_fill(&msg->local, s->local_len, s->local, &m) != 0 ||
      rts_prefix_fill(&msg->dest, s->bcast_len, s->bcast, &m) != 0) {
    // m is null when the very first allocation failed, and non-null when a prefix could not be
    // filled.
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOBUFS;
  }
  msg->hdr.op = IFOP_DELETE;
  // The device is given by index only; no name is filled, which is why rts_ifadelmlen counts
  // nothing but the three prefixes.
  msg->ifl.idx = s->ifl_index;
  msg->generation = s->gennum;
  msg->ifd_index = s->dev_index;
  msg->unit = s->unit;
  msg->flags = s->flags;
  msg->af = s->af;
  rts_msg_append(list, m);
  return 0;
}

// Computes a length in bytes without building anything: the fixed part plus 4 for each word
// counted in w. An address with no device and no routes and a zero flag gives 140 + 4 * 1 = 144. A
// prefix or block added to rts_ifamput needs its words added here.
int rts_ifamlen(struct ifa *ifa, uint32_t flag) {
  addr_parts p = parts_of(ifa);
  uint32_t w = p.ifd != nullptr ? rts_ifname_words(p.ifd->ifd_name) : 1;
  constexpr int kPrefixed[] = {NH_DEST, NH_LOCAL, NH_BCAST};
  for (int which : kPrefixed)
    if (void *route = route_of(ifa, which)) w += RTS_PREFIX_WORDS(rt_route_plen(route));
  if (void *local = route_of(ifa, NH_LOCAL)) {
    unsigned plen = 0;
    if (rt_route_secondary_prefix(local, &plen) != nullptr) w += RTS_PREFIX_WORDS(plen);
  }
  if (p.iff != nullptr && p.iff->iff_af == IF_AF_INET && p.ifl != nullptr && call_control_of(p.ifl) != nullptr)
    w += 17;
  // The object array is 9 * 12 = 108 bytes, so 27 words.
  if (flag & 0xff) w += RTS_IFA_NOBJS * kObjSize / 4;
  return static_cast<int>(RTS_IFA_FIXLEN + 4 * w);
}

// With no snapshot this returns the bare fixed length, whereas rts_ifadelmput returns ENOBUFS in
// that case.
int rts_ifadelmlen(struct rts_ifstate *ifs) {
  const struct rts_ifa_snap *s = rts_ifa_snapshot(ifs);
  if (s == nullptr) return RTS_IFA_FIXLEN;
  return static_cast<int>(RTS_IFA_FIXLEN +
                          4 * (RTS_PREFIX_WORDS(s->dest_len) + RTS_PREFIX_WORDS(s->local_len) +
                               RTS_PREFIX_WORDS(s->bcast_len)));
}

// Checks the prefixes, turns the message into an ifaconfig_req, runs it and answers if the op asks
// for it. The early returns come before rtcb_enter, so they have no control block state to undo.
int rts_ifamproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifa_msg *>(body);
  int op = msg->hdr.op;
  // Ops 8 and 9 are an add and a change that also want the result back. The interface layer sees
  // the plain op; the original op is kept to decide on the answer.
  int lop = op == 8 ? IFOP_ADD : op == 9 ? IFOP_CHANGE : op;
  // A prefix shorter than its length needs would be read past its end.
  const struct prefix *prefixes[] = {&msg->subnet, &msg->local, &msg->dest, &msg->ifa_f15};
  for (const struct prefix *pfx : prefixes)
    if (int e = rts_prefix_check(pfx); e != 0) return e;
  // The request borrows its name, prefixes and info records from the message body, so the body
  // must stay in place until ifa_request returns.
  struct ifaconfig_req req = {};
  req.iar_ifl_index = msg->ifl.idx;
  req.iar_ifd_index = msg->ifd_index;
  req.iar_subunit = msg->unit;
  req.iar_name = reinterpret_cast<const char *>(msg->ifd_name);
  // A null name forces the length to 0, whatever length the message claims.
  req.iar_namelen = static_cast<uint16_t>(msg->ifd_name != nullptr ? msg->ifd_name_len : 0);
  req.iar_af = msg->af;
  req.iar_plen = msg->plen;
  req.iar_flags = msg->flags;
  req.iar_gennum = msg->generation;
  fill_items(&req, msg);
  req.iar_infos = msg->hdr.info;
  req.iar_ninfos = msg->hdr.info_count;

  // Pairs with rtcb_leave at the end. Do not return between the two, or the saved control block is
  // not handed back.
  struct rtcb *saved = rtcb_enter(rp, RTCB_TYPE_IFA, static_cast<uint8_t>(lop));
  rp->rtcb_addi_valid = static_cast<uint8_t>(msg->ifa_f17_len);
  ifa_t *ifa = nullptr;
  int error = ifa_request(lop, &req, &ifa);
  if (error == 0 && (op == IFOP_GET || op == IFOP_GETNEXT || op == 8 || op == 9)) {
    if (ifa == nullptr) panic("rts_ifamproc: ifa_request returned NULL ifa\n");
    // Ops 8 and 9 are answered as a get. The answer repeats the request's sequence number and
    // carries no next-hop objects.
    error = rts_ifamput(op == 8 || op == 9 ? IFOP_GET : op, msg->hdr.seqno, ifa, 0, answers);
  }
  rtcb_leave(rp, saved);
  return error;
}

// ---- interface destinations ----

int rts_ifdstmlen(struct ifa *ifa) {
  // Unlike rts_ifamlen, a missing device counts no words for the name, so with no route either the
  // result is the fixed 68 bytes.
  addr_parts p = parts_of(ifa);
  uint32_t w = p.ifd != nullptr ? rts_ifname_words(p.ifd->ifd_name) : 0;
  if (void *route = route_of(ifa, NH_DEST)) w += RTS_PREFIX_WORDS(rt_route_plen(route));
  return static_cast<int>(RTS_IFDEST_FIXLEN + 4 * w);
}

int rts_ifdstmput(int op, uint32_t seq, struct ifa *ifa, struct mbuf **list) {
  addr_parts p = parts_of(ifa);
  struct mbuf *m = nullptr;
  auto *msg = static_cast<struct ifdest_msg *>(rtsm_mbuf_alloc(&m, sizeof(struct ifdest_msg), RTSM_F_PKTHDR));
  if (msg == nullptr) {
    if (m != nullptr) rtsm_mbuf_free(m);
    return ENOMEM;
  }
  memset(msg, 0, sizeof(*msg));
  msg->hdr.version = RTS_IFDEST_VERSION;
  msg->hdr.type = 18;
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->hdr.seqno = seq;
  msg->hdr.reserved9 = RTS_IFDEST_FIXLEN;
  msg->hdr.flags = p.ifl != nullptr && ifl_is_private(p.ifl) ? 1 : 0;
  msg->unit = static_cast<uint16_t>(p.ifl != nullptr ? p.ifl->ifl_subunit : 0);
  msg->ifd_index = p.ifd != nullptr ? p.ifd->ifd_index : 0;
  msg->ifl.idx = p.ifl != nullptr ? p.ifl->ifl_index : 0;
  // Takes bit 2 of the address flags as 0 or 1: flags 0x4 give 1, flags 0x3 give 0.
  msg->dest_flag = (ifa->ifa_flags >> 2) & 1;
  msg->af = p.iff != nullptr ? p.iff->iff_af : 0;
  if ((p.ifd != nullptr && rts_ifname_fill(&msg->ifd_name, &msg->ifd_name_len, p.ifd->ifd_name, &m) != 0) ||
      fill_route(&msg->dest, route_of(ifa, NH_DEST), &m) != 0) {
    rtsm_mbuf_free(m);
    return ENOMEM;
  }
  rts_msg_append(list, m);
  return 0;
}

// Only reads are answered with a message; a change returns just its error code. The op and prefix
// are checked before the control block is entered, so those returns need no rtcb_leave.
int rts_ifdstmproc(void *body, struct mbuf **answers, struct rtcb *rp) {
  auto *msg = static_cast<struct ifdest_msg *>(body);
  int op = msg->hdr.op;
  // The op is the handler's first test; the family, the route layer's first.
  if (op != IFOP_CHANGE && op != IFOP_GET && op != IFOP_GETNEXT) return EOPNOTSUPP;
  if (int e = rts_prefix_check(&msg->dest); e != 0) return e;
  const char *name = nullptr;
  unsigned namelen = 0;
  if (msg->ifd_name != nullptr && msg->ifd_name_len != 0) {
    name = reinterpret_cast<const char *>(msg->ifd_name);
    // Passes on one byte less than the message counts, so 5 becomes 4. The test for a zero length
    // above keeps this subtraction from wrapping.
    namelen = msg->ifd_name_len - 1;
  }
  struct rtcb *saved = rtcb_enter(rp, 18, static_cast<uint8_t>(op));
  ifa_t *ifa = nullptr;
  int error = rt_ifdest_request(op, msg->ifl.idx, msg->ifd_index, namelen, name, msg->unit, msg->af, msg->dest_flag,
                                msg->dest.plen, msg->dest.addr, &ifa);
  if (error == 0 && (op == IFOP_GET || op == IFOP_GETNEXT)) {
    error = rts_ifdstmput(op, msg->hdr.seqno, ifa, answers);
    if (error != 0) printf("\n In %s, rts_ifdstmput returned error code %d", "rts_ifdstmproc", error);
  }
  rtcb_leave(rp, saved);
  return error;
}

// Stops at the first matching record. On EINVAL neither output is written, so callers must not
// read them then.
int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *state, uint8_t *group) {
  struct rtcb *rp = current_rtcb;
  struct rts_hdr *hdr = rp != nullptr ? rp->rtcb_idlhdr : nullptr;
  if (hdr == nullptr || hdr->info == nullptr) return EINVAL;
  uint8_t n = static_cast<uint8_t>(hdr->info_count);
  for (uint8_t i = 0; i < n; i++) {
    struct rts_msg_info *in = hdr->info[i];
    if (in != nullptr && in->type == kVrrpState) {
      *state = in->u.ifvrrptlv_vrrp_state.state;
      *group = in->u.ifvrrptlv_vrrp_state.group;
      return 0;
    }
  }
  return EINVAL;
}

// Both flags are cleared before anything can fail, so they are valid even on EINVAL. A return of 0
// means only that a record list was there: the flags say what was found, and an output without its
// flag is left unwritten.
int rt_get_snd_tlvs_from_rtcb(uint8_t *col, int *has_col, uint8_t modifier[16], int *has_modifier) {
  *has_col = *has_modifier = 0;
  struct rtcb *rp = current_rtcb;
  struct rts_hdr *hdr = rp != nullptr ? rp->rtcb_idlhdr : nullptr;
  if (hdr == nullptr || hdr->info == nullptr) return EINVAL;
  // Walks the whole list, since the two records may come in either order; if a type occurs twice,
  // the later one wins.
  for (uint32_t i = 0; i < hdr->info_count; i++) {
    const struct rts_msg_info *in = hdr->info[i];
    if (in == nullptr) continue;
    if (in->type == kCollisions) {
      *col = in->u.ifatlv_col.col;
      *has_col = 1;
    } else if (in->type == kModifier) {
      memcpy(modifier, in->u.ifatlv_cga_modifier.modifier, 16);
      *has_modifier = 1;
    }
  }
  return 0;
}

}  // extern "C"
