// Multi-chassis helpers: the cluster set-up that the chassis EEPROM asks
// for, the cluster context user space reads, FPC slot translation between
// the whole router and one chassis, TNP address forms, the engine's host
// name, the internal IP addresses of TNP nodes and the address of the
// blade chassis's management module.

#include "platform/qrv_mcluster.h"

#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "nettnp/tnp.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_neighbours.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_tnp_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
struct mcluster_context mcluster_context = {0, 0, 0, 0, 1, 0, {0, 0}, 0, 0};
char qrv_hostname[256] = "unknown";
char qrv_re_to_pfe_ifd_name[60], qrv_re_to_ore_ifd_name[60];
}

SYSCTL_DECL(_hw_re);
SYSCTL_OPAQUE(_hw_re, OID_AUTO, mcluster_context, CTLFLAG_RD, &mcluster_context, sizeof mcluster_context,
              "S,mcluster_context_t", "");
namespace {
int sysctl_mcluster_status(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int v = mcluster_context.state;
  return sysctl_handle_int(oidp, &v, 0, req);
}
}  // namespace
SYSCTL_PROC(_hw_re, OID_AUTO, mcluster_status, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_mcluster_status, "I", "");
SYSCTL_STRING(_hw_re, OID_AUTO, to_pfe_ifd_name, CTLFLAG_RD, qrv_re_to_pfe_ifd_name, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, to_ore_ifd_name, CTLFLAG_RD, qrv_re_to_ore_ifd_name, 0, "");
SYSCTL_STRING(_kern, OID_AUTO, ravek_hostname, CTLFLAG_RD, qrv_hostname, 0, "");

namespace {
bool single_node(int node, int cluster) { return node > 2 || cluster == 15; }
const struct pavrin_capabilities *cap() { return pavrin_cap_p; }
}  // namespace

// --- Cluster set-up ---------------------------------------------------------------

extern "C" void nmchassis_cluster_setup(int node, int cluster, int slots) {
  pavrin_default_capabilities_setup();
  if (single_node(node, cluster)) return;
  struct pavrin_capabilities &c = *pavrin_cap_p;
  c.cluster_id = static_cast<uint8_t>(cluster + 1);
  c.local_chassis_id = static_cast<uint32_t>(node + 1);
  c.fpc_slots_per_chassis = static_cast<uint32_t>(slots);
  c.chassis_count = 2;
  c.total_fpc_slots = static_cast<uint8_t>(2 * slots);
  c.presence_mask = 1ULL << node;
  c.mode = 3;
  c.sub_mode = 0;
  c.flags |= 3;
}

extern "C" void mcluster_init(int node, int cluster, int slots) {
  mcluster_context = {};
  mcluster_context.node_count = 1;
  if (single_node(node, cluster)) return;
  mcluster_context.cluster_id = static_cast<uint8_t>(cluster + 1);
  mcluster_context.node_id = static_cast<uint8_t>(node + 1);
  mcluster_context.state = 0;
  mcluster_context.fpc_slots = static_cast<uint8_t>(slots);
  mcluster_context.node_count = 2;
  mcluster_context.node_state[node < 2 ? node : 0] = 0;
  mcluster_context.presence |= 1u << node;
}

extern "C" void qrv_map_nmchassis_cap_to_mcluster_context(void) {
  const struct pavrin_capabilities &c = *pavrin_cap_p;
  mcluster_context.cluster_id = c.cluster_id;
  mcluster_context.node_id = static_cast<uint8_t>(c.local_chassis_id);
  mcluster_context.state = c.re_protocol_role == 1 ? 1 : c.re_protocol_role == 2 ? 2 : 0;
  mcluster_context.node_count = static_cast<uint8_t>(c.chassis_count);
  mcluster_context.fpc_slots = static_cast<uint8_t>(c.fpc_slots_per_chassis);
  mcluster_context.node_state[0] = c.chassis[0].bytes[8];
  mcluster_context.node_state[1] = c.chassis[1].bytes[8];
  mcluster_context.presence = static_cast<uint32_t>(c.presence_mask);
  mcluster_context.word_a = static_cast<uint8_t>(c.word_a);
  mcluster_context.word_b = static_cast<uint8_t>(c.word_b);
}

// --- The cluster's virtual server neighbour ------------------------------------------------

namespace {
bool vorline_re_type() {
  switch (qrv_re_type) {
    case 7: case 8: case 9: case 13: case 14: case 17: case 18: case 20: case 21: case 22: case 23: return true;
    default: return false;
  }
}

// The address the cluster's master engine answers to.
uint32_t primary_server_addr() { return static_cast<uint32_t>(nmchassis_get_cluster_id()) << 20 | 0x0f000001u; }

void add_neighbor(uint32_t addr, struct ifl *ifl, uint8_t hopcount) {
  const tnp_hello_entry d = {QRV_TNP_SERVER_MTU, hopcount, addr};
  uint8_t hw[6];
  qrv_tnp_ifl_hwaddr(ifl, hw);
  (void)tnp_neighbor_add(&d, 0, hw, 0, ifl, 0);
}
}  // namespace

extern "C" int vorline_mcluster_update_virtual_tnp(int master) {
  struct ifl *ifl = qrv_tnp_find_unit("fxp1", 0);
  if (ifl == nullptr) return ENOENT;
  uint32_t addr = primary_server_addr();
  if (master) {
    struct tnp_neighbor *n = tnp_neighbor_lookup(addr, nullptr);
    if (n != nullptr && n->nbr_local) tnp_neighbor_delete(n);
    add_neighbor(addr, ifl, 0);
    tnp_addr_chassis_server = addr;
  } else {
    struct tnp_neighbor *n = tnp_neighbor_lookup(addr, ifl);
    if (n != nullptr && !n->nbr_local) tnp_neighbor_delete(n);
    tnp_addr_chassis_server = tnp_local_addr;
  }
  return 0;
}

extern "C" int tormsa_mcluster_update_virtual_tnp(int master) {
  struct ifl *to_pfe = qrv_tnp_find_unit(qrv_re_to_pfe_ifd_name, 0);
  struct ifl *to_ore = qrv_tnp_find_unit(qrv_re_to_ore_ifd_name, 0);
  if (to_pfe == nullptr || to_ore == nullptr) return -1;
  uint32_t addr = primary_server_addr();
  if (struct tnp_neighbor *n = tnp_neighbor_lookup(addr, to_pfe)) tnp_neighbor_delete(n);
  if (struct tnp_neighbor *n = tnp_neighbor_lookup_alternate(addr, to_pfe)) tnp_neighbor_delete(n);
  if (master) {
    add_neighbor(addr, to_pfe, 0);
    add_neighbor(addr, to_ore, 1);
    tnp_addr_chassis_server = addr;
  } else {
    tnp_addr_chassis_server = tnp_local_addr;
  }
  return 0;
}

extern "C" int pavrin_mcluster_cap_update(const struct pavrin_capabilities *rec) {
  if (rec == nullptr) return EINVAL;
  int old_role = pavrin_cap_p != nullptr ? pavrin_cap_p->re_protocol_role : 0;
  int error = pavrin_default_cap_update(rec);
  if (error != 0) return error;
  qrv_map_nmchassis_cap_to_mcluster_context();
  qrv_update_system_state();
  if (pavrin_cap_p->re_protocol_role != old_role) {
    do_global_chassis_switchover_cleanup();
    if (old_role == 2) rt_cleanup_public_clones();
    bool master = pavrin_cap_p->re_protocol_role == 1;
    (void)(vorline_re_type() ? vorline_mcluster_update_virtual_tnp(master) : tormsa_mcluster_update_virtual_tnp(master));
    if (plev_switchover_callback != nullptr) {
      if (old_role == 1) plev_switchover_callback(0);
      if (old_role == 2) plev_switchover_callback(1);
    }
    qrv_setup_kkcm_server_cap();
  }
  return 0;
}

// --- Slots and addresses ------------------------------------------------------------------

namespace {
int per_chassis() { return static_cast<int>(cap()->fpc_slots_per_chassis); }
bool beyond(int slot) { return slot < 0 || slot >= static_cast<int>(cap()->total_fpc_slots) || per_chassis() == 0; }
}  // namespace

extern "C" int nmchassis_local_fpc_slot_to_global_fpc_slot(int slot, int chassis) {
  return cap() != nullptr ? slot + chassis * per_chassis() : slot;
}

extern "C" int nmchassis_global_fpc_slot_to_chassis_info(int slot, int *chassis, int *local) {
  if (cap() == nullptr) {
    *chassis = 0;
    *local = slot >= 0 && slot < 8 ? slot : -1;
  } else if (beyond(slot)) {
    *chassis = *local = -1;
  } else {
    *chassis = slot / per_chassis();
    *local = slot % per_chassis();
  }
  return 0;
}

extern "C" int nmchassis_global_fpc_slot_to_local_fpc_slot(int slot) {
  if (cap() == nullptr) return slot >= 0 && slot < 8 ? slot : -1;
  return beyond(slot) ? -1 : slot % per_chassis();
}

extern "C" int nmchassis_global_fpc_slot_to_chassis_slot(int slot) {
  if (cap() == nullptr) return 0;
  return beyond(slot) ? -1 : slot / per_chassis();
}

extern "C" int nmchassis_global_fpc_slot_to_chassis_id(int slot) {
  if (cap() == nullptr) return 0;
  return beyond(slot) ? -1 : slot / per_chassis() + 1;
}

extern "C" int nmchassis_cluster_is_enabled(void) { return cap() != nullptr && cap()->mode == 3; }
extern "C" int nmchassis_get_max_fpc_slot(void) { return cap() != nullptr ? per_chassis() : 8; }
extern "C" int nmchassis_get_max_chassis_id(void) {
  return cap() != nullptr ? static_cast<int>(cap()->first_chassis_id + cap()->chassis_count) - 1 : 0;
}
extern "C" int nmchassis_get_local_chassis_id(void) {
  return cap() != nullptr ? static_cast<int>(cap()->local_chassis_id) : 0;
}
extern "C" int nmchassis_get_cluster_id(void) { return cap() != nullptr ? cap()->cluster_id : 0; }
extern "C" int nmchassis_get_re_protocol_mode(void) { return cap() != nullptr ? cap()->re_protocol_role : 0; }
extern "C" int nmchassis_is_re_protocol_master(void) { return nmchassis_get_re_protocol_mode() == 1; }
extern "C" int nmchassis_is_re_protocol_backup(void) { return nmchassis_get_re_protocol_mode() == 2; }
extern "C" uint64_t nmchassis_get_chassis_presence_mask(void) {
  return cap() != nullptr ? cap()->presence_mask : 0;
}
extern "C" int nmchassis_get_local_chassis_slot_number(void) {
  int id = nmchassis_get_local_chassis_id();
  return id != 0 ? id - 1 : 0;
}
extern "C" int nmchassis_is_local_fpc_slot(int slot) {
  if (cap() == nullptr) return slot >= 0 && slot < 8;
  return nmchassis_global_fpc_slot_to_chassis_slot(slot) == nmchassis_get_local_chassis_slot_number();
}

extern "C" uint32_t nmchassis_make_chassis_tnp_addr(uint32_t chassis, uint32_t node) {
  uint32_t cluster = static_cast<uint32_t>(nmchassis_get_cluster_id());
  return ((chassis << 24) & 0x3fffffff) | ((cluster << 20) & 0xffffff) | (node & 63);
}
extern "C" uint32_t nmchassis_make_local_tnp_addr(uint32_t node) {
  return nmchassis_make_chassis_tnp_addr(static_cast<uint32_t>(nmchassis_get_local_chassis_id()), node);
}
extern "C" uint32_t nmchassis_make_primary_tnp_addr(uint32_t node) { return nmchassis_make_chassis_tnp_addr(15, node); }

// --- Host name --------------------------------------------------------------------------

namespace {
int form(char *buf, size_t size, int n) { return n >= 0 && static_cast<size_t>(n) < size ? 0 : ENOMEM; }
}  // namespace

extern "C" int pavrin_sys_hostname_form(char *buf, size_t size, int chassis, int slot) {
  if (buf == nullptr || size == 0) return EINVAL;
  bool node_type = qrv_product_type == 35 || (qrv_product_type >= 40 && qrv_product_type <= 44) ||
                   (qrv_re_type >= 38 && qrv_re_type <= 40);
  if (!node_type && slot > 1) return EINVAL;
  if (chassis == 0) return form(buf, size, snprintf(buf, size, "%s%d", node_type ? "fpc" : "re", slot));
  if (chassis == 16 && qrv_product_type == 10) return form(buf, size, snprintf(buf, size, "%s-%s%d", "scc", "re", slot));
  if (chassis == 62) {
    if (!qrv_in_psd()) return EINVAL;
    return form(buf, size, snprintf(buf, size, "%s%d-%s%d", "psd", sctl_sd_psd_id, "re", slot));
  }
  if (qrv_product_type == 7 && chassis >= 1 && chassis <= qrv_router_max_lcc_slots)
    return form(buf, size, snprintf(buf, size, "%s%d-%s%d", "lcc", chassis - 1, "re", slot));
  return EINVAL;
}

extern "C" int qrv_sethostname(int chassis, int slot) {
  return pavrin_sys_hostname_form(qrv_hostname, sizeof qrv_hostname, chassis, slot);
}

// --- Internal IP addresses ----------------------------------------------------------------

extern "C" int iri_ipaddr_from_tnp(uint32_t tnp, int family, void *out) {
  uint8_t c = (tnp >> 24) & 63, n = tnp & 63, d = c == 62 ? (tnp >> 8) & 31 : 0;
  auto *o = static_cast<uint8_t *>(out);
  if (family == 2) {
    uint8_t a[4] = {static_cast<uint8_t>(c == 62 ? 62 : 10), c, d, n};
    memcpy(o, a, 4);
    uint32_t t = __builtin_bswap32(tnp | 0x80000000u);
    memcpy(o + 4, &t, 4);
    return 1;
  }
  if (family == 28) {
    memset(o, 0, 16);
    o[0] = 0xfe, o[1] = 0xc0, o[9] = 0x0a, o[11] = c, o[13] = d, o[15] = n;
    return 1;
  }
  return 0;
}

extern "C" int is_re_cin_addr(uint32_t addr_n) {
  uint32_t a = __builtin_bswap32(addr_n);
  return a >= 0xbe000001u && a <= 0xbe000010u;
}

// --- The management module of the blade chassis ------------------------------------------

namespace {
constexpr const char kPrivateTable[] = "__quorval_private1__";
constexpr uint32_t kAmmUnit = 32766;  // the internal unit the module's host routes leave by
constexpr uint16_t kHostPlen = 32;
}  // namespace

extern "C" bool rt_is_amm_entry(const rtentry_t *rt) {
  if (rt->rt_plen != kHostPlen || (rt->rt_type != 9 && rt->rt_type != 12)) return false;
  const iff_t *iff = rnh_iff_of(rt->rt_nh);
  if (iff == nullptr || iff->iff_ifl == nullptr) {
    kern_log(LOG_ERR, "%s unable to find IFL for route entry", "rt_is_amm_entry");
    return false;
  }
  if (iff->iff_af != IF_AF_INET || iff->iff_ifl->ifl_subunit != kAmmUnit) return false;
  uint32_t dst;
  memcpy(&dst, rt->rt_prefix, sizeof dst);
  return !is_re_cin_addr(dst);
}

extern "C" int re_type19_get_amm_inet_addr(uint32_t *addr_n) {
  if (addr_n == nullptr || !qrv_in_psd()) return EINVAL;
  struct rtb *rtb = rt_table_name_find(IF_AF_INET, 0, kPrivateTable);
  if (rtb == nullptr) {
    kern_log(LOG_ERR, "%s: failed to lookup RTB: %s", "re_type19_get_amm_inet_addr", kPrivateTable);
    return ENOENT;
  }
  rtentry_t *rt = rtb->rtb_ops->rn_getnext(rtb, nullptr, 0);
  if (rt == nullptr) {
    kern_log(LOG_ERR, "%s: found no routes in RTB: %s", "re_type19_get_amm_inet_addr", kPrivateTable);
    return ENOENT;
  }
  for (; rt != nullptr; rt = rtb->rtb_ops->rn_getnext(rtb, rt, 0)) {
    if (!rt_is_amm_entry(rt)) continue;
    memcpy(addr_n, rt->rt_prefix, sizeof *addr_n);
    return 0;
  }
  return ENOENT;
}

namespace {
int sysctl_amm_ipaddr(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  uint32_t addr_n = 0;
  if (int error = re_type19_get_amm_inet_addr(&addr_n)) return error;
  int32_t v = static_cast<int32_t>(addr_n);
  return sysctl_handle_long(oidp, &v, 0, req);
}
}  // namespace
SYSCTL_PROC(_hw_re, OID_AUTO, drovik_amm_ipaddr, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0, sysctl_amm_ipaddr, "L",
            "");
