// The ISO family's start-up and the furniture of its route tables.
// iso_init registers family 7 with the route layer and asks for the default
// ISO table; iso_rttable_op gives every ISO table its receive, discard and
// reject next hops, its primary-address record and its default route, and
// refuses to delete a table still in use. Also here: the table-level next
// hops, the procedure tables of the table-local and loopback families, and
// the rule that picks the table for a packet or a socket.

#include "netiso/iso_var.h"

#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/route_table.h"
#include "net/rt_iflist.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "libkern/itable.h"
#include "netiso/clnp.h"
#include "netiso/clnp_raw.h"
#include "netiso/esis.h"
#include "netiso/iso_link.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint16_t kNoLogicalRouter = 255;

struct perm_nh {
  int slot;  // the index kind rtb_perm_nh_index_to_use takes
  uint8_t type;
  rnh_output_t output;
};
constexpr perm_nh kPermNh[] = {
    {2, RNH_RECEIVE, iso_recv_output},
    {3, RNH_DISCARD, discard_output},
    {5, RNH_REJECT, iso_reject_output},
};

bool kind_ok(int8_t keyoff) {
  for (uint8_t k : ISO_RTB_KINDS)
    if (static_cast<uint8_t>(keyoff) == k) return true;
  return false;
}

void free_primary_record(struct rtb *rtb) {
  if (rtb->rtb_addr != nullptr) free(rtb->rtb_addr, M_RTABLE);
  rtb->rtb_addr = nullptr;
  rtb->rtb_primary_ifa = nullptr;
  rtb->rtb_primary_loopback = 0;
}

int table_add(struct rtb *rtb, uint32_t flags, uint32_t nhtype) {
  if (!kind_ok(rtb->rtb_keyoff) || rtb->rtb_options > 1) return EINVAL;
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  if (ifl == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local ifl \n", "iso_rttable_op", rtb->rtb_id,
             rtb->rtb_name);
    return EINVAL;
  }
  iff_t *iff = iso_iff_of(ifl->ifl_index);
  if (iff == nullptr) {
    kern_log(LOG_ERR, "%s(): adding route-table %u (%s) without a local family \n", "iso_rttable_op",
             rtb->rtb_id, rtb->rtb_name);
    return EINVAL;
  }
  iff->iff_procs = &isonull_procs;
  if (int error = iso_add_all_perm_nh(rtb, iff)) {
    rt_table_delete_all_perm_nh(rtb);
    return error;
  }
  rtb->rtb_addr = static_cast<struct sockaddr *>(malloc(sizeof(struct iso_sockaddr), M_RTABLE, M_NOWAIT | M_ZERO));
  if (rtb->rtb_addr == nullptr) {
    rt_table_delete_all_perm_nh(rtb);
    return ENOMEM;
  }
  auto fail = [rtb](int error) {
    free_primary_record(rtb);
    rt_table_delete_all_perm_nh(rtb);
    return error;
  };
  rnh_t *defnh = nullptr;
  if (nhtype != RNH_DISCARD && nhtype != RNH_REJECT) return fail(EINVAL);
  if (int error = iso_getnh(rtb, static_cast<int>(nhtype), 0, rtb->rtb_id, &defnh)) return fail(error);
  if (defnh == nullptr) return fail(EINVAL);
  rtb->rtb_procs = &iso_route_procs;
  const uint8_t zero[4] = {};
  rtentry_t *def = rt_alloc(0, zero, ISO_RTT_DEFAULT, 0, static_cast<uint8_t>(flags), defnh, nullptr);
  if (def == nullptr) return fail(ENOMEM);
  if (rn_init(rtb, rtb->rtb_id == 0 ? RN_INIT_CACHE : 0, def) != 0) {
    rt_free(def);
    return fail(ENOMEM);
  }
  rts_rt_ifstate_attach(rtb, def);
  return 0;
}

int table_delete(struct rtb *rtb) {
  if (rtb->rtb_counters[RTB_CNT_ROUTES] != 1 || rtb->rtb_refcnt != 0) return EBUSY;
  free_primary_record(rtb);
  return 0;
}

void start_domain() { iso_init(); }

}  // namespace

// ---- The domain ----

struct protosw isosw[] = {
    {
        .pr_type = SOCK_DGRAM,
        .pr_domain = &isodomain,
        .pr_protocol = ESIS_PROTO,
        .pr_flags = PR_ATOMIC | PR_ADDR,
        .pr_input = nullptr,
        .pr_output = nullptr,
        .pr_ctlinput = nullptr,
        .pr_ctloutput = nullptr,
        .pr_ousrreq = nullptr,
        .pr_init = esis_init,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
        .pr_drain = nullptr,
        .pr_usrreqs = &esis_usrreqs,
    },
    {
        .pr_type = SOCK_DGRAM,
        .pr_domain = &isodomain,
        .pr_protocol = ISIS_PROTO,
        .pr_flags = PR_ATOMIC | PR_ADDR,
        .pr_input = nullptr,
        .pr_output = nullptr,
        .pr_ctlinput = nullptr,
        .pr_ctloutput = nullptr,
        .pr_ousrreq = nullptr,
        .pr_init = nullptr,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
        .pr_drain = nullptr,
        .pr_usrreqs = &esis_usrreqs,
    },
    {
        .pr_type = SOCK_DGRAM,
        .pr_domain = &isodomain,
        .pr_protocol = 31,
        .pr_flags = 0,
        .pr_input = nullptr,
        .pr_output = nullptr,
        .pr_ctlinput = nullptr,
        .pr_ctloutput = nullptr,
        .pr_ousrreq = nullptr,
        .pr_init = clnp_init,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = clnp_slowtimo,
        .pr_drain = clnp_drain,
        .pr_usrreqs = &rclnp_usrreqs,
    },
    {
        .pr_type = SOCK_RAW,
        .pr_domain = &isodomain,
        .pr_protocol = 255,
        .pr_flags = PR_ATOMIC | PR_ADDR,
        .pr_input = rclnp_input,
        .pr_output = nullptr,
        .pr_ctlinput = nullptr,
        .pr_ctloutput = rclnp_ctloutput,
        .pr_ousrreq = nullptr,
        .pr_init = nullptr,
        .pr_fasttimo = nullptr,
        .pr_slowtimo = nullptr,
        .pr_drain = nullptr,
        .pr_usrreqs = &rclnp_usrreqs,
    },
};

struct domain isodomain = {
    .dom_family = AF_ISO,
    .dom_name = "iso-domain",
    .dom_init = start_domain,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = isosw,
    .dom_protoswNPROTOSW = isosw + sizeof isosw / sizeof isosw[0],
    .dom_next = nullptr,
    .dom_rtattach = nullptr,
    .dom_rtoffset = 48,
    .dom_maxrtkey = 32,
};
DOMAIN_SET(iso);

// ---- Procedure tables ----

const struct route_procs iso_route_procs = {
    .rp_ifmulticast = nullptr,
    .rp_mgroup = nullptr,
    .rp_getprefix = nullptr,
    .rp_getnh = iso_getnh,
    .rp_tlv_info = rtb_tlv_info,
    .rp_rt_request = nullptr,
    .rp_rt_delete = nullptr,
    // The address octets of an iso_sockaddr; at most 20 of them.
    .rp_addr_off = 6,
    .rp_maxplen = ISO_MAXADDRLEN * 8,
};

const struct iff_procs isonull_procs = {
    .nhresolve = nullptr,
    .nhrequest = clnp_nhrequest,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = iso_ifalrequest,
    .nhfree = clnp_nhfree,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = nullptr,
    .stats = nullptr,
    .spare = nullptr,
    .output = iso_null_output,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

const struct iff_procs iso_loop_procs = {
    .nhresolve = nullptr,
    .nhrequest = nullptr,
    .rtrequest = nullptr,
    .moutput = nullptr,
    .ifarequest = iso_loop_ifarequest,
    .nhfree = nullptr,
    .getrewrite = nullptr,
    .mfilter = nullptr,
    .ifchange = nullptr,
    .stats = nullptr,
    .spare = nullptr,
    .output = iso_null_output,
    .arpoutput = nullptr,
    .setrewrite = nullptr,
    .setlocal = nullptr,
    .arpoffset = nullptr,
    .driver_nh = nullptr,
    .getenaddr = nullptr,
    .getl2len = nullptr,
};

// ---- Start-up ----

struct rt_table_req iso_rtb = {
    .rtr_id = 0,
    .rtr_af = AF_ISO,
    .rtr_keyoff = 0,
    .rtr_flags = 0,
    .rtr_repl_mask = 0,
    .rtr_options = 1,
    .rtr_options_mask = 0,
    .rtr_table_nh_index = 0,
    .rtr_def_flags = 0,
    .rtr_def_nh_type = RNH_REJECT,
    .rtr_lrid = 0,
    .rtr_repl = {},
    .rtr_repl_list = nullptr,
    .rtr_name = "default",
    .rtr_namelen = sizeof "default",
    .rtr_lrname = "null",
    .rtr_lrnamelen = sizeof "null",
};

void iso_init(void) {
  rt_table_register(AF_ISO, rt_table_alloc, iso_rttable_op, rts_rtb_ifstate_detach, rts_rtb_af_ifstate_free);
  struct rtb *rtb = nullptr;
  if (int error = rt_table_request(1, &iso_rtb, &rtb, nullptr))
    panic("iso_init(): table init failed err=%d\n", error);
  iso_ether_nhinit();
}

// ---- Tables ----

int iso_rttable_op(struct rtb *rtb, int op, uint32_t flags, uint32_t nhtype) {
  switch (op) {
    case 1: return table_add(rtb, flags, nhtype);
    case 3: return table_delete(rtb);
    default: return EOPNOTSUPP;
  }
}

int iso_add_all_perm_nh(struct rtb *rtb, iff_t *iff) {
  for (const perm_nh &p : kPermNh) {
    if (rt_table_perm_nh(rtb, p.type) != nullptr) continue;
    nh_idx_t index = 0;
    rtb_perm_nh_index_to_use(rtb, p.slot, &index);
    rnh_t *nh = rt_table_rnh_perm_alloc(iff, p.output, p.type, index);
    if (nh == nullptr) return ENOMEM;
    nh->rnh_rtb_id = rtb->rtb_id;
    *rt_table_perm_nh_slot(rtb, p.type) = nh;
  }
  return 0;
}

int iso_getnh(struct rtb *rtb, int type, nh_idx_t index, uint16_t table_id, rnh_t **out) {
  *out = nullptr;
  if (rtb == nullptr && type != RNH_TABLE) return ENOENT;
  switch (type) {
    case RNH_DISCARD:
    case RNH_REJECT: return rt_table_getnh(rtb, type, out);
    case RNH_TABLE: {
      struct rtb *target = iso_rtb_get(table_id);
      if (target == nullptr) return ENOENT;
      if (target->rtb_table_nh != nullptr) {
        *out = target->rtb_table_nh;
        return 0;
      }
      iff_t *iff = iso_local_iff(target);
      if (iff == nullptr) return ENOENT;
      *out = rnh_table_alloc(target, iff, index, 0);
      if (*out != nullptr) return 0;
      kern_log(LOG_ERR, "%s(): table nexthop <%u> not there for routing instance <%s>\n", "iso_getnh", index,
               target->rtb_name);
      return ENOMEM;
    }
    default: return EOPNOTSUPP;
  }
}

int clnp_nhrequest(struct rtb *rtb, iff_t *, int type, uint8_t, uint8_t, const void *, nh_idx_t index, uint32_t id,
                   uint8_t must_be_zero, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (must_be_zero != 0) return EINVAL;
  return iso_getnh(rtb, type, index, static_cast<uint16_t>(id), out);
}

void clnp_nhfree(rnh_t *nh) {
  switch (nh->rnh_type) {
    case RNH_UNILIST: rnhlist_free(nh); break;
    case RNH_INDEXED: rnhidxd_free(nh); break;
    case RNH_INDIRECT: rnhindr_free(nh); break;
    case RNH_RESOLVE: rnh_free(nh); break;
    case RNH_TABLE: rnh_table_free(nh); break;
    case RNH_IFLIST: iflt_nhfree(nh); break;
    case RNH_SAMPLE: rnh_sample_free(nh); break;
    default: panic("clnp_nhfree: bad next hop type %u", nh->rnh_type);
  }
}

int iso_null_output(rnh_t *, struct mbuf *m, int) {
  m_freem(m);
  return 0;
}

int iso_null_sdl(iff_t *, struct mbuf *, void *) { return 0; }

int iso_recv_output(rnh_t *, struct mbuf *, int) { panic("iso_recv_output"); }

int iso_reject_output(rnh_t *, struct mbuf *m, int flags) {
  if (flags & ISO_NH_FORWARDED)
    clnp_discard(m, ADDR_DESTUNKNOWN);
  else
    m_freem(m);
  return EHOSTUNREACH;
}

// ---- Choosing a table ----

iff_t *iso_iff_of(uint32_t ifl_index) {
  if (iftable[AF_ISO] == nullptr) return nullptr;
  return static_cast<iff_t *>(itable32_lookup(iftable[AF_ISO], &ifl_index));
}

struct rtb *iso_rtb_get(uint16_t id) { return rt_table_get(AF_ISO, id); }

iff_t *iso_local_iff(const struct rtb *rtb) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb->rtb_id);
  return ifl != nullptr ? iso_iff_of(ifl->ifl_index) : nullptr;
}

struct rtb *iso_rtb_lookup(const struct clnp_ctlrec *pcb, uint32_t ifl_index, uint16_t table_id) {
  if (ifl_index != 0) {
    iff_t *iff = iso_iff_of(ifl_index);
    return iff != nullptr ? iso_rtb_get(static_cast<uint16_t>(iff->iff_rtb_id)) : nullptr;
  }
  if (table_id != 0) return iso_rtb_get(table_id);
  if (pcb != nullptr && pcb->co_rtb_id != 0) return iso_rtb_get(pcb->co_rtb_id);
  if (pcb != nullptr && pcb->co_so != nullptr && pcb->co_so->so_lrid != kNoLogicalRouter) {
    if (struct lr *lr = lr_get(static_cast<uint8_t>(pcb->co_so->so_lrid))) return lr->lr_default[AF_ISO];
  }
  return lr_get_default_rtb(0, AF_ISO);
}

struct iso_sockaddr *iso_primary_record(const struct rtb *rtb) {
  return rtb != nullptr ? reinterpret_cast<struct iso_sockaddr *>(rtb->rtb_addr) : nullptr;
}

const struct iso_addr *iso_primary(const struct rtb *rtb) {
  static const struct iso_addr none = {1, {0}};
  struct iso_sockaddr *rec = iso_primary_record(rtb);
  return rec != nullptr ? &rec->siso_addr : &none;
}

int iso_addrmatch1(const struct iso_addr *a, const struct iso_addr *b) { return iso_addr_equal(a, b); }

int iso_addrmatch(const struct iso_sockaddr *sa, const struct iso_addr *b) {
  return iso_addr_equal(&sa->siso_addr, b);
}
