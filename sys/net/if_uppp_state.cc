// The state records of the user-space PPP daemon. The daemon tells the
// kernel what it negotiated in element 147 of unit and family requests:
// the LCP state with the peer's MRU and MRRU, the authentication state,
// unit and family flags, the magic number, each NCP's state, the
// addresses IPCP agreed and a bundle's header-compression parameters. They
// are applied here, LCP, authentication and NCP records are kept in the
// unit's and family's opaque tables, and every information reply hands
// the copies back.

#include "net/if_uppp_state.h"

#include "idl/ifmsg_idl.h"

#include "net/if_dialer.h"
#include "net/if_family.h"
#include "net/if_mlsubr.h"
#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/if_unit.h"
#include "net/if_uppp_options.h"
#include "net/if_uppp.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netpfe/if_pfe_agg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <cstdarg>
#include <cstddef>

// Both the slot tables and the records they point to are allocated under this type by
// uppp_opaque_set_tlv and released by uppp_opaque_free, so a record must not be handed to code
// that frees under another type.
MALLOC_DEFINE(M_PPP_OPAQUE, "ppp-opaque", "user-space PPP state records");

namespace {

// The state value that triggers side effects: lcp_state takes over the peer's MRU at it, and
// uppp_ncp_set_state calls sppp_iff_update_rnh for a dialer unit on reaching it.
constexpr uint16_t kOpened = 5;
// Lengths are computed in 32 bits and checked against this before they are narrowed into the
// record's len field.
constexpr uint32_t kStoredMax = 0xffff;  // the stored length is 16 bits
// Bytes in front of the union in a stored record. Record lengths count them, so clearing the body
// means subtracting them again.
constexpr size_t kHead = offsetof(struct uppp_opaque, u);

// The NCP bits of a TCC family and the protocol and slot of each.
struct tcc_ncp {
  uint32_t bit;
  uint16_t protocol;
  // The slot number is also the record type: the same value selects the table entry, names the
  // record in a request and goes into the reply.
  uint16_t slot;
};
// Row order is the order in which uppp_iff_info writes a TCC family's records. That function holds
// the chosen slots in an array of four, so a fifth row needs a larger array there as well as its
// bit in kTccNcpBits.
constexpr tcc_ncp kTccNcps[] = {
    {0x8, PPP_IPCP, UPPP_TCC_IPCP_STATE},
    {0x20, PPP_IPV6CP, UPPP_TCC_IPV6CP_STATE},
    {0x10, PPP_OSINLCP, UPPP_TCC_OSINLCP_STATE},
    {0x4, PPP_MPLSCP, UPPP_TCC_TAGCP_STATE},
};
// Must stay the union of the bits in the table above: 0x20 | 0x10 | 0x8 | 0x4 = 0x3c. A bit
// missing here would be masked off before the table is consulted.
constexpr uint32_t kTccNcpBits = 0x3c;

// A TCC family keeps its NCP bits in its second flag word, among the bits
// that are the request's to set (the cross-connect family's 0x003641fe);
// the first word could not carry the MPLS bit 0x4, which is the kernel's.
uint32_t tcc_word(uint64_t flags) { return static_cast<uint32_t>(flags >> 32); }

// A request's TCC NCP bits: those of its second flag word.
uint32_t uppp_tcc_req_bits(const struct iffconfig_req *req) {
  // A missing request counts as one without NCP bits, which makes uppp_iff_change clear the state
  // of each NCP the family had.
  return req != nullptr ? req->ifr_flags[1] & kTccNcpBits : 0;
}

// A unit with a redundancy record that is not the active one of its pair.
bool uppp_ifl_redundant_standby(const ifl_t *ifl) {
  // The redundancy record's first byte is its state: 1 active.
  const auto *r = static_cast<const uint8_t *>(ifl->ifl_redundancy);
  return r != nullptr && r[0] != 1;
}

// Names for traces alone. The default stands for the MPLS record, so a type outside the NCP group
// would be printed under that name too; the callers here pass NCP types.
const char *ncp_record_name(uint32_t type) {
  switch (type) {
    case UPPP_NCP_STATE: return "IFTLV_UPPP_IFF_NCP_STATE";
    case UPPP_TCC_IPCP_STATE: return "IFTLV_UPPP_IFF_TCC_IPCP_STATE";
    case UPPP_TCC_IPV6CP_STATE: return "IFTLV_UPPP_IFF_TCC_IPV6CP_STATE";
    case UPPP_TCC_OSINLCP_STATE: return "IFTLV_UPPP_IFF_TCC_OSINLCP_STATE";
    default: return "IFTLV_UPPP_IFF_TCC_TAGCP_STATE";
  }
}

const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }


// Length of a stored record with its head, rounded up to a multiple of four: a sum of 41 becomes
// 44. Because of the rounding the largest length within kStoredMax is 65532, not 65535.
uint32_t stored_len(uint32_t fixed_and_data) { return (kHead + fixed_and_data + 3) & ~3u; }

// An LCP or NCP record whose data would not fit a stored record, or
// whose data reference does not hold its length.
bool state_record_ok(const uint8_t *data, uint32_t len) {
  // A length without data is refused because the bytes are copied later; a null reference with
  // length zero is a valid record without options.
  if (len != 0 && data == nullptr) return false;
  return stored_len(sizeof(struct uppp_ncp_state) + len) <= kStoredMax;
}

bool is_tcc(const iff_t *iff) { return iff->iff_af == UPPP_AF_TCC; }

// Where a unit keeps its NCP state bytes.
uint8_t *ncp_states(ifl_t *ifl) {
  // The order of the tests decides which storage wins. A bundle's part is made on first use, so
  // even a plain state query may allocate it, and null here means that there is no place for the
  // state or no memory for it.
  if (uppp_ifl_is_bundle(ifl)) {
    struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
    return b != nullptr ? b->ncp_state : nullptr;
  }
  if (uppp_ifl_is_ci_aps_ppp_ifl(ifl)) return ifl->ifl_agg.ncp_state;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_ncp_state : nullptr;
}

// The index of an NCP in the state bytes, -1 for none.
int ncp_index(const iff_t *iff, uint16_t protocol) {
  uint16_t p = protocol;
  // In an ordinary family the address family alone fixes the NCP and the protocol argument is
  // ignored, which is why callers may pass 0. A TCC family carries several NCPs, so there the
  // protocol decides.
  if (!is_tcc(iff)) {
    switch (iff->iff_af) {
      case AF_INET: p = PPP_IPCP; break;
      case AF_ISO: p = PPP_OSINLCP; break;
      case AF_INET6: p = PPP_IPV6CP; break;
      case AF_TAG: p = PPP_MPLSCP; break;
      default: return -1;
    }
  }
  // These positions follow the layout of ncp_state in the bundle part: IPCP, IPV6CP, OSINLCP,
  // MPLSCP. For example, AF_INET6 maps to PPP_IPV6CP and so to byte 1.
  switch (p) {
    case PPP_IPCP: return 0;
    case PPP_IPV6CP: return 1;
    case PPP_OSINLCP: return 2;
    case PPP_MPLSCP: return 3;
    default: return -1;
  }
}

uint16_t tcc_protocol_of(uint32_t type) {
  for (const tcc_ncp &n : kTccNcps)
    if (n.slot == type) return n.protocol;
  // Zero matches no NCP protocol, so ncp_index answers -1 for it in a TCC family and
  // uppp_ncp_set_state leaves the state bytes alone.
  return 0;
}

// ---- unit records ----

int lcp_state(ifl_t *ifl, struct ppp_ifl *pp, const struct uppp_lcp_state &r, uint32_t *change) {
  // Checked before anything is read or changed, since the trace below already looks into the
  // option bytes.
  if (!state_record_ok(r.options, r.options_len)) return EINVAL;
  if (ppp_debug) {
    uint8_t v[10] = {};
    // The trace shows ten bytes whatever the record holds; the zeroed array fills the places of
    // missing ones.
    for (uint32_t i = 0; i < 10 && i < r.options_len; i++) v[i] = r.options[i];
    uppp_trace("IFTLV_UPP_IFL_LCP_STATE: state 0x%x, mru %d , mrru %d\n", r.state, r.mru, r.mrru);
    uppp_trace("IFTLV_UPP_IFL_LCP_STATE: val 0x[%x %x %x %x, %x %x %x %x %x %x]\n", v[0], v[1], v[2], v[3], v[4], v[5],
          v[6], v[7], v[8], v[9]);
  }
  // A record is applied on a change of state. One that repeats the current state ends here, before
  // the stored copy, the MRU and the MRRU are touched, and sets no change bit.
  if (r.state == pp->pp_lcp_state) return 0;
  pp->pp_lcp_state = r.state;
  if (int e = uppp_opaque_set_tlv(&pp->pp_opaque, UPPP_IFL_SLOTS, UPPP_LCP_STATE, &r, sizeof r); e != 0) return e;
  *change |= UPPP_CHANGE_LCP;
  // The MRRU follows each state change, while the MRU below is taken over at kOpened and otherwise
  // keeps its earlier value.
  pp->pp_mrru = r.mrru;
  if (r.state == kOpened) {
    pp->pp_mru = r.mru;
    if (uppp_ifl_is_bundle_member(ifl) && r.mrru != 0)
      if (ifl_t *bundle = ml_member_bundle(ifl); bundle != nullptr) (void)mlppp_set_remote_mrru(bundle, r.mrru);
  }
  return 0;
}

int ifl_flags(ifl_t *ifl, const struct uppp_ifl_flags &r, uint32_t *change) {
  uppp_trace("IFTLV_UPP_IFL_FLAGS: mask 0x%x, val 0x%x\n", r.mask, r.values);
  // Bits outside UPPP_IFL_FLAG_MASK are cut from the mask first, so the daemon cannot alter other
  // status bits of the unit through this record.
  uint32_t mask = r.mask & UPPP_IFL_FLAG_MASK;
  if ((ifl->ifl_status ^ r.values) & mask) {
    // Setting HARDDOWN is refused while the dialer's call is unsettled. Dropping the bit from the
    // mask, rather than returning, lets the other flags of the same record take effect and also
    // keeps it from uppp_ifl_handle_flags.
    if ((mask & r.values & UPPP_IFL_HARDDOWN) && !(ifl->ifl_status & UPPP_IFL_HARDDOWN) &&
        dialer_ifl_call_unsettled(ifl)) {
      uppp_trace("%s: Disallowing IFF_HARDDOWN set on %s.%d\n", "uppp_ifl_change_tlvs", dev_name(ifl),
            static_cast<int>(ifl->ifl_subunit));
      mask &= ~UPPP_IFL_HARDDOWN;
    }
    const uint32_t was = ifl->ifl_status;
    // Bits under the mask come from the record, the rest from the unit: status 0x5 with mask 0x3
    // and values 0x2 gives 0x4 | 0x2 = 0x6. Comparing with the old word avoids reporting a change
    // when the refusal above left nothing to do.
    ifl->ifl_status = (ifl->ifl_status & ~mask) | (r.values & mask);
    if (ifl->ifl_status != was) *change |= UPPP_CHANGE_STATE;
  }
  (void)uppp_ifl_handle_flags(ifl, mask, r.values);
  return 0;
}

int ifl_record(ifl_t *ifl, struct ppp_ifl *pp, const struct uppp_config_info &c, uint32_t *change) {
  switch (c.type) {
    case UPPP_LCP_STATE: return lcp_state(ifl, pp, c.u.uppp_lcp_state, change);
    case UPPP_AUTH_STATE: {
      const struct uppp_auth_state &a = c.u.uppp_auth_state;
      // The two authentication bytes are kept twice: here for the kernel's own use and as an
      // opaque record, which is the copy uppp_ifl_info returns. An authentication change is
      // reported under the LCP change bit.
      pp->pp_auth_state[0] = a.auth1;
      pp->pp_auth_state[1] = a.auth2;
      if (int e = uppp_opaque_set_tlv(&pp->pp_opaque, UPPP_IFL_SLOTS, UPPP_AUTH_STATE, &a, sizeof a); e != 0) return e;
      *change |= UPPP_CHANGE_LCP;
      return 0;
    }
    case UPPP_IFL_FLAGS: return ifl_flags(ifl, c.u.uppp_ifl_flags, change);
    case UPPP_MAGIC:
      pp->pp_magic = c.u.uppp_magic.magic;
      uppp_trace("IFTLV_UPPP_IFL_MAGIC: mnum 0x%x(%d)\n", pp->pp_magic, static_cast<int>(pp->pp_magic));
      return 0;
    // Types without a case are accepted silently, so a list that mixes record kinds does not fail
    // as a whole.
    default: return 0;  // replies' own records, and family records
  }
}

// ---- family records ----

int ncp_state(ifl_t *ifl, iff_t *iff, const struct uppp_config_info &c, uint32_t *change) {
  const struct uppp_ncp_state &r = c.u.uppp_ncp_state;
  if (!state_record_ok(r.options, r.options_len)) return EINVAL;
  // The record type tells which NCP is meant in a TCC family. Elsewhere the family itself does,
  // and 0 is passed.
  const uint16_t protocol = is_tcc(iff) ? tcc_protocol_of(c.type) : 0;
  uppp_trace("%s: af 0x%x, state 0x%x\n", ncp_record_name(c.type), iff->iff_af, r.state);
  // Two copies are updated: the state byte, which uppp_ncp_get_state reads, and below it the full
  // record with its options, which uppp_iff_info sends back. The byte is set first, so its side
  // effects occur even if storing the record then runs out of memory.
  uppp_ncp_set_state(ifl, iff, r.state, protocol);
  if (int e = uppp_opaque_set_tlv(uppp_iff_opaque(iff), UPPP_IFF_SLOTS, static_cast<uint16_t>(c.type), &r, sizeof r);
      e != 0)
    return e;
  *change |= UPPP_CHANGE_STATE;
  return 0;
}

// The family MTU from the unit's MRU (less the label for MPLS); a bundle
// member's families and those of flag 0x800 keep theirs.
void uppp_setfam_mtu(ifl_t *ifl, iff_t *iff) {
  if (uppp_ifl_is_bundle_member(ifl) || (iff->iff_flags & 0x800)) return;
  const uint16_t mru = static_cast<uint16_t>(uppp_get_mru(ifl));
  // With an MRU of 1500 an MPLS family gets 1488 and other families get 1500.
  iff->iff_mtu = iff->iff_af == AF_TAG ? mru - 12u : mru;
}

int iff_flags(ifl_t *ifl, iff_t *iff, const struct uppp_iff_flags &r, uint32_t *change) {
  uppp_trace("IFTLV_UPPP_IFF_FLAGS: mask 0x%x, val 0x%x\n", r.mask, r.values);
  const uint64_t want = r.values & UPPP_IFFF_HARDDOWN;
  // HARDDOWN is the one family flag taken from this record. It is touched when the mask names it
  // and the value differs from the family's, so a repeated value reports no change.
  if ((r.mask & UPPP_IFFF_HARDDOWN) && (iff->iff_flags & UPPP_IFFF_HARDDOWN) != want) {
    if (want != 0 && dialer_ifl_call_unsettled(ifl)) {
      uppp_trace("%s: Not setting IFFF_HARDDOWN on %s.%u\n", "uppp_iff_change_tlvs", dev_name(ifl), ifl->ifl_subunit);
    } else {
      iff->iff_flags = (iff->iff_flags & ~UPPP_IFFF_HARDDOWN) | want;
      *change |= UPPP_CHANGE_IFF_FLAGS;
    }
  }
  // Bundles and units for which uppp_ifl_is_ci_aps_ppp_ifl holds have their flag applied above but
  // leave the MTU alone.
  if (uppp_ifl_is_bundle(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl)) return 0;
  // This tests the flag as it now stands, not a transition: a record that repeats an already clear
  // flag still brings the MTU into line with the MRU. An MRU of 0 means there is no value to use.
  if ((r.mask & UPPP_IFFF_HARDDOWN) && !(iff->iff_flags & UPPP_IFFF_HARDDOWN)) {
    const uint16_t mru = uppp_get_mru(ifl);
    uppp_trace("%s.%u, IFFF Harddown got cleared, changing mtu %u -> %u\n", dev_name(ifl), ifl->ifl_subunit, iff->iff_mtu,
          mru);
    if (mru != 0 && mru != iff->iff_mtu) uppp_setfam_mtu(ifl, iff);
  }
  return 0;
}

int iff_address(iff_t *iff, const struct uppp_config_info &c) {
  const struct uppp_iff_ifa_info &a = c.u.uppp_iff_ifa_info;
  const bool add = c.type == UPPP_IFF_ADD_IFA;
  uppp_trace(add ? "IFTLV_UPPP_IFF_ADD_IFA: af 0x%x local %08x remote %08x\n"
            : "IFTLV_UPPP_IFF_DELETE_IFA: af 0x%x local %08x remote %08x\n",
        iff->iff_af, a.local, a.remote);
  // Addresses for other families are ignored without an error, whereas an IPv4 family that lacks
  // the address operation yields EOPNOTSUPP.
  if (iff->iff_af != AF_INET) return 0;
  if (iff->iff_procs == nullptr || iff->iff_procs->ifarequest == nullptr) return EOPNOTSUPP;
  uint32_t local = htonl(a.local), remote = htonl(a.remote);
  ifa_t *out = nullptr;
  return iff->iff_procs->ifarequest(iff, add ? IFOP_ADD : IFOP_DELETE, remote != 0 ? 32 : 0,
                                    remote != 0 ? &remote : nullptr, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr,
                                    32, 0, &out);
}

int bundle_compression(ifl_t *ifl, iff_t *iff, const struct uppp_comp_opt &r) {
  uppp_trace("IFTLV_UPPP_IFF_NCP_COMP: \n");
  // The parameters belong to an IPv4 family on a bundle. Another family, a unit that is not a
  // bundle and a failed allocation of the bundle part all end in EINVAL.
  struct uppp_bundle_part *b = iff->iff_af == AF_INET ? uppp_bundle_part_of(ifl) : nullptr;
  if (b == nullptr) return EINVAL;
  uppp_trace("Writing crtp options to bundle %s.%u\n", dev_name(ifl), ifl->ifl_subunit);
  const uint16_t want[6] = {r.subtype.sub1, r.comp2, r.comp3, r.comp4, r.comp5, r.comp6};
  // Unchanged parameters return early so that the bundle's change hook does not run for a repeated
  // record. The new values are in place before the hook is called.
  if (memcmp(b->comp, want, sizeof want) == 0) return 0;
  memcpy(b->comp, want, sizeof want);
  uppp_trace("Issuing change to bundle %s.%u\n", dev_name(ifl), ifl->ifl_subunit);
  ml_bundle_change_hook(ifl, 5);
  return 0;
}

int iff_record(ifl_t *ifl, iff_t *iff, const struct uppp_config_info &c, uint32_t *change) {
  switch (c.type) {
    case UPPP_NCP_STATE:
    case UPPP_TCC_IPCP_STATE:
    case UPPP_TCC_IPV6CP_STATE:
    case UPPP_TCC_OSINLCP_STATE:
    case UPPP_TCC_TAGCP_STATE: return ncp_state(ifl, iff, c, change);
    case UPPP_IFF_FLAGS: return iff_flags(ifl, iff, c.u.uppp_iff_flags, change);
    case UPPP_IFF_ADD_IFA:
    case UPPP_IFF_DELETE_IFA: return iff_address(iff, c);
    case UPPP_IFF_NCP_COMP: return bundle_compression(ifl, iff, c.u.uppp_comp_opt);
    default: return 0;
  }
}

// ---- the request's opaque list ----

const struct if_uppp_tlv *tlv_of(const struct rts_msg_info *item) {
  // Requests mix information elements of several types in one list. The type must be checked
  // before the union is read, and null tells the callers to pass over the element.
  return item != nullptr && item->type == UPPP_INFO_STATE ? &item->u.if_uppp_tlv : nullptr;
}

struct opaque_list {
  struct rts_msg_info *const *items;
  uint32_t count;
};

opaque_list unit_list(const struct iflconfig_req *req) {
  if (req == nullptr || req->ilr_msg == nullptr) return {nullptr, 0};
  const struct rts_hdr &h = req->ilr_msg->hdr;
  // The count is forced to 0 when the array is missing, so loops over the list need no null check
  // of their own.
  return {h.info, h.info != nullptr ? h.info_count : 0};
}

bool has_state_element(const opaque_list &l) {
  // Lets callers tell a request that merely configures other things, which is no error, from one
  // that carries daemon state.
  for (uint32_t i = 0; i < l.count; i++)
    if (tlv_of(l.items[i]) != nullptr) return true;
  return false;
}

void null_opaque(const ifl_t *ifl) {
  kern_log(LOG_ERR, "%s: NULL ifl message opaque data for %s.%d\n", "uppp_ifl_change", dev_name(ifl),
           static_cast<int>(ifl->ifl_subunit));
}

// ---- replies ----

struct mbuf **reply_list(struct ifd_devinfo_buf *info) {
  // An empty chain is refused too, because close() takes the message header from its first mbuf. A
  // null result makes the information routines return 0 without writing.
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return nullptr;
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  return list != nullptr && *list != nullptr ? list : nullptr;
}

// A reply's element 147 with room for `count` records.
struct reply {
  struct mbuf **list;
  struct rts_msg_info *rec;
  struct uppp_config_info *items;
  struct uppp_config_info **slots;
  uint32_t room, n;

  // Takes the element, the pointer array and the records from the reply's allocator. Nothing is
  // linked into the message until close(), so a failure here or later leaves the reply without
  // element 147 rather than with half of one.
  bool open(uint32_t count) {
    rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
    slots = static_cast<struct uppp_config_info **>(rts_idl_alloc(count * sizeof(void *), list));
    items = static_cast<struct uppp_config_info *>(rts_idl_alloc(count * sizeof(struct uppp_config_info), list));
    if (rec == nullptr || slots == nullptr || items == nullptr) return false;
    // Zeroed so that fields a record type does not fill go out as zero.
    memset(items, 0, count * sizeof(struct uppp_config_info));
    room = count;
    n = 0;
    return true;
  }
  struct uppp_config_info *next(const char *overflow, const char *who) {
    // The callers size the room from the records they are about to write, so this guards against a
    // count and its writers drifting apart when a record is added.
    if (n >= room) {
      kern_log(LOG_ERR, overflow, who);
      return nullptr;
    }
    slots[n] = &items[n];
    return &items[n++];
  }
  // A stored LCP or NCP record: its fixed part, the data copied into the
  // reply's own memory.
  bool put_state(struct uppp_config_info *c, uint32_t type, const struct uppp_opaque *o) {
    c->type = type;
    // LCP records pass through the NCP view of the union as well, so options and options_len have
    // to sit at the same place in both structures. The assignment also copies the stored data
    // pointer, which is cleared at once so that the reply does not refer to kernel-held memory.
    c->u.uppp_ncp_state = o->u.ncp;
    const uint32_t len = o->u.ncp.options_len;
    c->u.uppp_ncp_state.options = nullptr;
    if (len == 0 || o->u.ncp.options == nullptr) {
      // Length and pointer are kept consistent: without data the reply says zero bytes.
      c->u.uppp_ncp_state.options_len = 0;
      return true;
    }
    auto *copy = static_cast<uint8_t *>(rts_idl_alloc(len, list));
    if (copy == nullptr) return false;
    memcpy(copy, o->u.ncp.options, len);
    c->u.uppp_ncp_state.options = copy;
    return true;
  }
  void close() {
    rec->type = UPPP_INFO_STATE;
    // Sends n, the records handed out by next(), and not the room that was reserved.
    rec->u.if_uppp_tlv = {0, slots, n};
    (void)rts_ifmsg_info_add(mtod(*list, struct rts_hdr *), rec, list);
  }
};

// The address PPP assigned to a family, deleted through its address
// operation.
int uppp_iff_drop_ppp_address(iff_t *iff) {
  struct in_addr local;
  // A family without a local IPv4 address has nothing to delete, which counts as success. The
  // caller has already checked that the address operation exists.
  if (!in_ifa_local(iff->iff_addrs, &local)) return 0;
  ifa_t *out = nullptr;
  return iff->iff_procs->ifarequest(iff, IFOP_DELETE, 0, nullptr, 32, &local, 0, nullptr, 0, nullptr, 0, nullptr, 32,
                                    0, &out);
}

const struct uppp_opaque *slot(struct uppp_opaque *const *table, unsigned slots, unsigned type) {
  // Types count from 1 and table entries from 0. A missing table, a type out of range and an empty
  // slot all read as null, so callers need one test.
  return table != nullptr && type >= 1 && type <= slots ? table[type - 1] : nullptr;
}

}  // namespace

extern "C" {

// With flags 0x0000002800000000 the second word is 0x28, which stands for IPCP (0x8) and IPV6CP
// (0x20).
uint32_t uppp_tcc_bits(const iff_t *iff) { return tcc_word(iff->iff_flags) & kTccNcpBits; }

// ---- opaque tables ----

int uppp_opaque_set_tlv(struct uppp_opaque ***table, unsigned slots, uint16_t type, const void *rec, uint32_t len) {
  // Three bytes is the whole of an authentication record, so shorter ones
  // are refused, not those below four.
  if (table == nullptr || type == 0 || type > slots || len < 3 || len > sizeof(((struct uppp_opaque *)nullptr)->u))
    return EINVAL;
  // An authentication record has no options. Reading it through the NCP view would take unrelated
  // bytes for a length, so it gets a fixed small size instead.
  const bool has_data = type != UPPP_AUTH_STATE;
  const auto *state = static_cast<const struct uppp_ncp_state *>(rec);
  const uint32_t data_len = has_data ? state->options_len : 0;
  if (has_data && !state_record_ok(state->options, data_len)) return EINVAL;
  const uint32_t want = has_data ? stored_len(sizeof(struct uppp_ncp_state) + data_len) : 8;
  // The table is made with the first record, so units and families without daemon state cost one
  // pointer. M_NOWAIT means that the allocation may fail, and the caller then sees ENOMEM.
  if (*table == nullptr) {
    *table = static_cast<struct uppp_opaque **>(malloc(slots * sizeof(void *), M_PPP_OPAQUE, M_NOWAIT | M_ZERO));
    if (*table == nullptr) return ENOMEM;
  }
  struct uppp_opaque *&o = (*table)[type - 1];
  const uint32_t alloc = want < sizeof(struct uppp_opaque) ? sizeof(struct uppp_opaque) : want;
  // A block is reused while its recorded length covers the new record. Otherwise the new block is
  // obtained before the old one is freed, so running out of memory leaves the previous record
  // intact.
  if (o == nullptr || o->len < want) {
    auto *fresh = static_cast<struct uppp_opaque *>(malloc(alloc, M_PPP_OPAQUE, M_NOWAIT | M_ZERO));
    if (fresh == nullptr) return ENOMEM;
    if (o != nullptr) free(o, M_PPP_OPAQUE);
    o = fresh;
  }
  // The len field records capacity, not the size of the current contents: after a record of 100
  // bytes, one of 60 keeps len at 100, and a later one of 96 still fits without a new block.
  const uint16_t keep = o->len > want ? o->len : static_cast<uint16_t>(want);
  memset(&o->u, 0, sizeof o->u);
  o->type = type;
  o->len = keep;
  memcpy(&o->u, rec, len);
  if (has_data) {
    // The copied record still points at the request's option bytes. They are copied behind the
    // structure and the pointer is redirected there, so the stored record owns its data and is
    // freed in one piece.
    auto *data = reinterpret_cast<uint8_t *>(o + 1);
    if (data_len != 0) memcpy(data, state->options, data_len);
    o->u.ncp.options = data_len != 0 ? data : nullptr;
    o->u.ncp.options_len = data_len;
  }
  return 0;
}

void uppp_opaque_clear_tlv(struct uppp_opaque **table, unsigned slots, uint16_t type) {
  if (table == nullptr || type == 0 || type > slots || table[type - 1] == nullptr) return;
  struct uppp_opaque *o = table[type - 1];
  // An authentication record has len 8 although its block is at least a whole structure, so the
  // larger of the two sizes is cleared.
  const uint32_t size = o->len > sizeof(struct uppp_opaque) ? o->len : sizeof(struct uppp_opaque);
  // The slot stays allocated with its type and length. A later record can reuse it, and
  // uppp_iff_info would still report it, with state 0 and no options, while the family has the
  // NCP's bit.
  memset(&o->u, 0, size - kHead);
}

void uppp_opaque_free(struct uppp_opaque ***table, unsigned slots) {
  // Accepts a table that was never made. Since the pointer is reset at the end, freeing twice or
  // clearing a slot afterwards does nothing.
  if (table == nullptr || *table == nullptr) return;
  for (unsigned i = 0; i < slots; i++)
    if ((*table)[i] != nullptr) free((*table)[i], M_PPP_OPAQUE);
  free(*table, M_PPP_OPAQUE);
  *table = nullptr;
}

struct uppp_opaque ***uppp_iff_opaque(iff_t *iff) { return &iff->iff_uppp_opaque; }

// ---- NCP state ----

bool uppp_iff_is_ncp_present(const iff_t *iff) {
  switch (iff->iff_af) {
    case AF_INET:
    case AF_ISO:
    case AF_INET6:
    case AF_TAG: return true;
    // A TCC family counts as having an NCP as long as one of its four bits is set; without them
    // its state records are neither accepted nor reported.
    case UPPP_AF_TCC: return (uppp_tcc_bits(iff) & kTccNcpBits) != 0;
    default: return false;
  }
}

bool uppp_iff_info_present(ifl_t *ifl) {
  return uppp_ifl_is_ppp_unit(ifl) || uppp_ifl_is_bundle(ifl) || uppp_ifl_is_ci_aps_ppp_ifl(ifl);
}

uint8_t uppp_ncp_get_state(ifl_t *ifl, const iff_t *iff, uint16_t protocol) {
  const uint8_t *s = ncp_states(ifl);
  const int i = ncp_index(iff, protocol);
  // Zero is returned both for a stored state of 0 and where no state is kept, so a caller cannot
  // tell the two apart.
  return s != nullptr && i >= 0 ? s[i] : 0;
}

void uppp_ncp_set_state(ifl_t *ifl, const iff_t *iff, uint8_t state, uint16_t protocol) {
  uint8_t *s = ncp_states(ifl);
  const int i = ncp_index(iff, protocol);
  if (s == nullptr || i < 0) return;
  const uint8_t was = s[i];
  s[i] = state;
  // Acts on the step into kOpened alone; repeating the state does not run the update again. The
  // byte is already stored by then.
  if (state == kOpened && was != kOpened && ifl->ifl_dev != nullptr && is_ifl_dialer(ifl))
    sppp_iff_update_rnh(const_cast<iff_t *>(iff));
}

void uppp_iff_change_tcc_ncp(ifl_t *ifl, iff_t *iff, uint32_t kept_bits) {
  // Finds the NCPs the family has and the caller does not keep: with 0x28 in the family and 0x8
  // kept, 0x20 remains, so IPV6CP loses its state byte and its stored record while IPCP keeps
  // both. The family's flag bits themselves are not changed here.
  const uint32_t gone = uppp_tcc_bits(iff) & kTccNcpBits & ~kept_bits;
  if (gone == 0) return;
  uppp_trace("%s: ncp to clear state=0x%llx\n", "uppp_iff_change_tcc_ncp", static_cast<unsigned long long>(gone));
  for (const tcc_ncp &n : kTccNcps) {
    if (!(gone & n.bit)) continue;
    uppp_ncp_set_state(ifl, iff, 0, n.protocol);
    uppp_opaque_clear_tlv(iff->iff_uppp_opaque, UPPP_IFF_SLOTS, n.slot);
  }
  uppp_trace("%s: ncp to set opaque tlvs=0x%llx\n", "uppp_iff_change_tcc_ncp", static_cast<unsigned long long>(gone));
}

// ---- applying records ----

int uppp_ifl_change_tlvs(ifl_t *ifl, const struct if_uppp_tlv *tlv, uint32_t *change) {
  uint32_t mask = 0;
  int error = 0;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return 0;  // no PPP state to apply them to
  // The standby of a redundant pair reports success without applying anything, so the daemon's
  // request does not fail on it.
  if (uppp_ifl_redundant_standby(ifl)) {
    uppp_trace("%s: Skipped the UPPP IFL change TLVs on %s.%u\n", "uppp_ifl_change_tlvs", dev_name(ifl), ifl->ifl_subunit);
    return 0;
  }
  // The element carries two counts; the smaller bounds the loop, so a count of 5 with 3 entries
  // reads 3.
  const uint32_t n = tlv->count < tlv->entries_count ? tlv->count : tlv->entries_count;
  for (uint32_t i = 0; i < n && error == 0; i++) {
    const struct uppp_config_info *c = tlv->entries != nullptr ? tlv->entries[i] : nullptr;
    if (c == nullptr) {
      kern_log(LOG_ERR, "%s: null config tlv received in IFTLV_TYPE_UPPP_T tlv (%s.%u).\n", "uppp_ifl_change_tlvs",
               dev_name(ifl), ifl->ifl_subunit);
      continue;
    }
    error = ifl_record(ifl, pp, *c, &mask);
  }
  // The first error stops the loop, but records applied before it stay applied. Their change bits
  // are therefore handed over even on failure, and are added to what the caller had gathered from
  // other elements.
  if (change != nullptr) *change |= mask;
  return error;
}

int uppp_iff_change_tlvs(ifl_t *ifl, iff_t *iff, const struct if_uppp_tlv *tlv, uint32_t *change) {
  uint32_t mask = 0;
  int error = 0;
  // Works like the unit's loop, but without its tests for PPP state and standby, so family records
  // are also applied on bundles, which keep their NCP states elsewhere.
  const uint32_t n = tlv->count < tlv->entries_count ? tlv->count : tlv->entries_count;
  for (uint32_t i = 0; i < n && error == 0; i++) {
    const struct uppp_config_info *c = tlv->entries != nullptr ? tlv->entries[i] : nullptr;
    if (c == nullptr) {
      kern_log(LOG_ERR, "%s: null config tlv received in IFTLV_TYPE_UPPP_T tlv (%s.%u).\n", "uppp_iff_change_tlvs",
               dev_name(ifl), ifl->ifl_subunit);
      continue;
    }
    error = iff_record(ifl, iff, *c, &mask);
  }
  if (change != nullptr) *change |= mask;
  return error;
}

int uppp_change_tlvs(ifl_t *ifl, iff_t *iff, uint32_t count, struct rts_msg_info *const *items, uint32_t *change) {
  // An empty list is an error here, so callers for which state is optional test for it first.
  if (count == 0 || items == nullptr) {
    uppp_trace("%s: bad iflm type (%s.%u)\n", "uppp_change_tlvs", dev_name(ifl), ifl->ifl_subunit);
    return EINVAL;
  }
  for (uint32_t i = 0; i < count; i++) {
    const struct if_uppp_tlv *t = tlv_of(items[i]);
    if (t == nullptr) continue;
    // The same elements serve both levels: with a family they are read as family records, without
    // one as unit records. Types of the other level fall through to the default and are ignored.
    int e = iff != nullptr ? uppp_iff_change_tlvs(ifl, iff, t, change) : uppp_ifl_change_tlvs(ifl, t, change);
    if (e != 0) return e;
  }
  return 0;
}

int uppp_ifl_add_handle_tlvs(ifl_t *ifl, struct iflconfig_req *req) {
  const opaque_list l = unit_list(req);
  if (!has_state_element(l)) return 0;
  uint32_t change = 0;
  // The change bits are dropped when a unit is added; the error alone goes back.
  return uppp_change_tlvs(ifl, nullptr, l.count, l.items, &change);
}

int uppp_ifl_change(ifl_t *ifl, struct iflconfig_req *req, uint32_t *change) {
  // A bundle keeps no daemon records of its own at unit level, so state sent to one is refused.
  if (uppp_ifl_is_bundle(ifl)) return EINVAL;
  const opaque_list l = unit_list(req);
  if (l.count == 0) {
    null_opaque(ifl);
    return EINVAL;
  }
  if (!has_state_element(l)) return 0;
  // Without the opaque bit in its change word a request is accepted but its state is not applied,
  // unless qrv_backup_replicated() holds.
  if (!(req->ilr_change & UPPP_IFL_REQ_OPAQUE) && !qrv_backup_replicated()) return 0;
  int error = uppp_change_tlvs(ifl, nullptr, l.count, l.items, change);
  // Runs after the records so that it works from the new state, and is skipped when one of them
  // failed.
  if (error == 0) uppp_ifl_keepalive_after_change(ifl, false);
  return error;
}

int uppp_ifl_pointchange_tlv(ifl_t *ifl, const struct rts_msg_info *item, uint32_t *change) {
  const struct if_uppp_tlv *t = tlv_of(item);
  if (t == nullptr) return 0;
  uint32_t mask = 0;
  int error = uppp_ifl_change_tlvs(ifl, t, &mask);
  // Passed on before the error test, because some records may have taken effect ahead of the
  // failing one.
  if (change != nullptr) *change |= mask;
  if (error != 0) return error;
  uppp_ifl_keepalive_after_change(ifl, true);
  // The aggregate is told when a change bit was set; a record that repeats known state does not
  // reach it.
  if (mask != 0) agg_linkstate_ifl_change(ifl);
  return 0;
}

int uppp_iff_pointchange_tlv(ifl_t *ifl, iff_t *iff, const struct rts_msg_info *item, uint32_t *change) {
  const struct if_uppp_tlv *t = tlv_of(item);
  return t != nullptr ? uppp_iff_change_tlvs(ifl, iff, t, change) : 0;
}

// The family side of the iffconfig routines of PPP-like links.
int uppp_iff_add_handle_tlvs(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req) {
  // State is optional when a family is added: a request without elements, or a family without an
  // NCP, succeeds with nothing applied.
  if (req == nullptr || req->ifr_infos == nullptr || req->ifr_ninfos == 0 || !uppp_iff_is_ncp_present(iff)) return 0;
  uint32_t change = 0;
  return uppp_change_tlvs(ifl, iff, req->ifr_ninfos, req->ifr_infos, &change);
}

int uppp_iff_change(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req, bool *changed) {
  *changed = false;
  // NCPs that the request drops are cleared before anything else, so this happens even if the
  // request carries no records or is turned away below.
  if (is_tcc(iff)) uppp_iff_change_tcc_ncp(ifl, iff, uppp_tcc_req_bits(req));
  if (!uppp_iff_is_ncp_present(iff)) return EINVAL;
  if (req == nullptr || req->ifr_infos == nullptr || req->ifr_ninfos == 0) return 0;
  if (!(uppp_update_word(req) & PPP_UPDATE_TLVS) && !qrv_backup_replicated()) return 0;
  uint32_t change = 0;
  int error = uppp_change_tlvs(ifl, iff, req->ifr_ninfos, req->ifr_infos, &change);
  *changed = change != 0;
  return error;
}

void uppp_iff_cleanup(iff_t *iff) {
  if (iff == nullptr) return;
  ifl_t *ifl = iff->iff_ifl;
  // The address goes first, while the family is still whole, and only if the flag says PPP
  // assigned it; configured addresses are left to others.
  if ((iff->iff_flags & UPPP_IFFF_PPP_ADDR) && iff->iff_addrs != nullptr && iff->iff_procs != nullptr &&
      iff->iff_procs->ifarequest != nullptr)
    (void)uppp_iff_drop_ppp_address(iff);
  // The records go before the state bytes. For a TCC family the call below then finds a null
  // table, so its slot clearing does nothing and just the state bytes are reset.
  uppp_opaque_free(&iff->iff_uppp_opaque, UPPP_IFF_SLOTS);
  if (ifl == nullptr) return;
  if (is_tcc(iff))
    uppp_iff_change_tcc_ncp(ifl, iff, 0);
  else
    uppp_ncp_set_state(ifl, iff, 0, 0);
}

void uppp_ifl_cleanup(ifl_t *ifl) {
  // A unit without PPP state has no table to release. The family tables are released separately by
  // uppp_iff_cleanup.
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) uppp_opaque_free(&pp->pp_opaque, UPPP_IFL_SLOTS);
}

// ---- replies ----

int uppp_ifl_info(int op, ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct mbuf **list = reply_list(info);
  // Deletion messages carry no state. This function returns 0 on each path: a reply that cannot
  // take the element goes out without it.
  if (list == nullptr || op == IFOP_DELETE) return 0;
  reply r = {list, nullptr, nullptr, nullptr, 0, 0};
  if (uppp_ifl_is_bundle(ifl)) {
    struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
    if (b == nullptr || !r.open(1)) return 0;
    struct uppp_config_info *c = r.next("%s: Error, attempt to write beyond allocated subtlv space.\n", "uppp_ifl_info");
    const ifd_t *d = ifl->ifl_dev;
    const bool named_parent = d != nullptr && (d->ifd_media_type == 64 || d->ifd_media_type == 73) && d->ifd_controller != nullptr;
    c->type = UPPP_ML_STATE;
    // A bundle reports one record, up or not. It reads 1 when ml_up is set and the device is not
    // one of the two media types above with a controller attached.
    c->u.uppp_ifl_ml_state.state = ifl->ifl_ml->ml_up != 0 && !named_parent ? 1 : 0;
    r.close();
    return 0;
  }
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr) return 0;
  const struct uppp_opaque *lcp = slot(pp->pp_opaque, UPPP_IFL_SLOTS, UPPP_LCP_STATE);
  const struct uppp_opaque *auth = slot(pp->pp_opaque, UPPP_IFL_SLOTS, UPPP_AUTH_STATE);
  // Room for the stored records plus the two that are always written, configuration and magic
  // number: with both LCP and authentication stored, that is four.
  if (!r.open((lcp != nullptr) + (auth != nullptr) + 2)) return 0;
  if (lcp != nullptr) {
    uppp_trace("PPP IFL: writing IFTLV_UPPP_IFL_LCP_STATE opaque - len %u, data %p\n", lcp->len, lcp->u.lcp.options);
    if (struct uppp_config_info *c = r.next("PPP IFL (%s): trying to write beyond allocated buffer.\n", dev_name(ifl)))
      if (!r.put_state(c, UPPP_LCP_STATE, lcp)) return 0;
  }
  if (auth != nullptr) {
    uppp_trace("PPP IFL: writing %s opaque - len %u, data %p\n", "IFTLV_UPPP_IFL_AUTH_STATE", auth->len, &auth->u.auth);
    if (struct uppp_config_info *c = r.next("%s: Error, attempt to write opaque data beyond allocated space.\n", "uppp_ifl_info")) {
      c->type = UPPP_AUTH_STATE;
      c->u.uppp_auth_state = auth->u.auth;
    }
  }
  if (struct uppp_config_info *c = r.next("%s: Error, attempt to write beyond allocated subtlv space.\n", "uppp_ifl_info")) {
    c->type = UPPP_IFL_CONFIG;
    c->u.uppp_ifl_config.link_flags = pp->ppp_mflags;
    // Bit 1 stands for a CHAP block and bit 2 for a PAP block, so a unit with both reports 3.
    c->u.uppp_ifl_config.auth_config = static_cast<uint16_t>((pp->pp_chap != nullptr ? 1 : 0) | (pp->pp_pap != nullptr ? 2 : 0));
    c->u.uppp_ifl_config.link_status = pp->pp_l1ready;
    c->u.uppp_ifl_config.mru = uppp_get_mru(ifl);
  }
  if (struct uppp_config_info *c = r.next("%s: Error, attempt to write beyond allocated subtlv space.\n", "uppp_ifl_info")) {
    c->type = UPPP_MAGIC;
    c->u.uppp_magic.magic = pp->pp_magic;
  }
  r.close();
  return 0;
}

int uppp_iff_info(int op, iff_t *iff, struct ifd_devinfo_buf *info) {
  struct mbuf **list = reply_list(info);
  if (list == nullptr || op == IFOP_DELETE || !uppp_iff_is_ncp_present(iff)) return 0;
  struct uppp_opaque *const *table = iff->iff_uppp_opaque;
  // One place for each row of kTccNcps, the most a TCC family can fill; other families use at most
  // one.
  uint16_t types[4];
  uint32_t count = 0;
  if (is_tcc(iff)) {
    for (const tcc_ncp &n : kTccNcps)
      if ((uppp_tcc_bits(iff) & n.bit) && slot(table, UPPP_IFF_SLOTS, n.slot) != nullptr) types[count++] = n.slot;
  } else if (slot(table, UPPP_IFF_SLOTS, UPPP_NCP_STATE) != nullptr) {
    types[count++] = UPPP_NCP_STATE;
  }
  reply r = {list, nullptr, nullptr, nullptr, 0, 0};
  // The records are counted before anything is allocated, so a family without stored state adds no
  // empty element.
  if (count == 0 || !r.open(count)) return 0;
  for (uint32_t i = 0; i < count; i++) {
    const struct uppp_opaque *o = slot(table, UPPP_IFF_SLOTS, types[i]);
    uppp_trace("PPP IFF: writing type %s opaque - len %u, data %p\n", ncp_record_name(types[i]), o->len, o->u.ncp.options);
    struct uppp_config_info *c = r.next("PPP IFF (%s): trying to write beyond allocated buffer\n", "uppp_iff_info");
    // If the copy of one record's options cannot be allocated, the element is dropped whole, since
    // close() has not yet linked it into the message.
    if (c == nullptr || !r.put_state(c, types[i], o)) return 0;
  }
  r.close();
  return 0;
}

}  // extern "C"
