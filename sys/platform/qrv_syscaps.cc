// The derived system state: one record of flags that tells the rest of the
// kernel whether this routing engine runs the system, is a backup that
// receives replicated state or belongs to a multi-chassis system, worked
// out anew at every change of its inputs. Also the host capability record
// user space writes for clusters, and small per-product predicates.

#include "platform/qrv_syscaps.h"

#include "netpfe/pfe_peer.h"
#include "nettnp/tnp.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
constexpr qrv_kernel_caps kInitialCaps = [] {
  qrv_kernel_caps c{};
  c.sys_re = c.sys_re_copy = c.not_gres_backup = c.master_copy = c.not_lcc_master = 1;
  return c;
}();
qrv_kernel_caps qrv_kernel_caps_rec = kInitialCaps;
}  // namespace

extern "C" {
struct qrv_kernel_caps *const qrv_cap_p = &qrv_kernel_caps_rec;
struct pavrin_capabilities pavrin_capabilities;
struct pavrin_capabilities *pavrin_cap_p;
int (*pavrin_caps_update)(const struct pavrin_capabilities *rec);
int qrv_failover_state, qrv_failover_error, qrv_multichassis_state;
int32_t sctl_psd_versions[33];
int sctl_sd_mode, sctl_sd_root_domain_id, sctl_rsd_version, sctl_my_sd_version;
uint8_t sctl_sd_psd_id;
int sctl_sd_psd_cplane_bw_percent;
int qrv_override_lcs_per_nic, qrv_override_ports_per_lc;
uint32_t mcl_primary_nsr_ipv4addr;
}

// --- Predicates ------------------------------------------------------------------

extern "C" int qrv_in_psd(void) { return sctl_sd_psd_id >= 1 && sctl_sd_psd_id <= 30; }
extern "C" int qrv_is_chassis_scc(void) { return qrv_product_type == 10; }
extern "C" int qrv_is_chassis_lcc(void) {
  return qrv_product_type == 7 && tnp_chassis_id >= 1 && tnp_chassis_id <= qrv_router_max_lcc_slots;
}

namespace {
bool has_lc_product() {
  return qrv_product_type == 21 || qrv_product_type == 33 || qrv_product_type == 48 || (qrv_tamwick_simulation & 1);
}
}  // namespace

extern "C" int qrv_lcs_per_nic(void) {
  if (qrv_override_lcs_per_nic != 0) return qrv_override_lcs_per_nic;
  return has_lc_product() ? 4 : 0;
}
extern "C" int qrv_ports_per_lc(void) {
  if (qrv_override_ports_per_lc != 0) return qrv_override_ports_per_lc;
  return has_lc_product() ? 10 : 0;
}
extern "C" int qrv_product_has_lc(void) { return has_lc_product(); }
extern "C" int qrv_ifd_max_mtu_multi_stream(void) {
  return (qrv_product_type == 6 || qrv_product_type == 9) ? 4500 : 9192;
}

// --- The recomputation -------------------------------------------------------------

extern "C" void qrv_update_system_state_default(void) {
  qrv_kernel_caps &c = *qrv_cap_p;
  bool master = tnp_master_re == 1;
  bool lcc = qrv_is_chassis_lcc();
  bool mc = qrv_multichassis_state > 0;
  c.sys_re = qrv_is_chassis_scc() || tnp_chassis_id == 0 || qrv_in_psd();
  bool sys = c.sys_re;
  c.multichassis = qrv_is_chassis_scc() || lcc;
  c.sys_master = sys && master;
  c.lcc_master = !sys && master;
  c.gres_backup = !master && (qrv_failover_state == 1 || qrv_failover_state == 3);
  c.lcc_master_mc = c.lcc_master && mc;
  c.sys_master_mc = c.sys_master && mc;
  c.replica = c.gres_backup || c.lcc_master_mc;
  c.reserved_cap = 0;
  c.has_replicas = slave_peer_exists() != 0 || mc;
  c.sys_re_copy = c.sys_re;
  c.not_sys_re = !c.sys_re;
  c.lcc_backup = !master && !sys;
  c.not_gres_backup = !c.gres_backup;
  c.lcc_master_mc_copy = c.lcc_master_mc;
  c.master_copy = master;
  c.not_lcc_master = !(master && lcc);
  c.sys_master_copy = sys && master;
  c.sys_backup = sys && !master;
  c.peer_master = master;
  c.commit_master = master;
}

extern "C" void qrv_update_system_state_mcluster(void) {
  qrv_kernel_caps &c = *qrv_cap_p;
  int state = mcluster_context.state;
  if (state > 2) {
    kern_log(LOG_WARNING, "%s: Incorrect cluster state %d.\n", "qrv_update_system_state_mcluster", state);
    state = 0;
  }
  bool cl_master = state == 1, cl_backup = state == 2;
  c.sys_master = cl_master;
  c.lcc_master = cl_backup;
  c.gres_backup = 0;
  c.replica = cl_backup;
  c.has_replicas = 1;
  c.not_sys_re = 0;
  c.master_copy = 1;
  c.sys_master_copy = cl_master;
  c.sys_backup = cl_backup || !cl_master;
  c.peer_master = cl_master;
  c.commit_master = cl_master;
}

extern "C" void qrv_update_system_state(void) {
  qrv_cap_p->re_master = tnp_master_re == 1;
  if (mcluster_context.cluster_id != 0)
    qrv_update_system_state_mcluster();
  else
    qrv_update_system_state_default();
}

extern "C" void qrv_setup_kkcm_server_cap(void) {
  qrv_cap_p->kkcm_server = mcluster_context.cluster_id != 0 ? qrv_cap_p->sys_master_copy : qrv_re_slotid == 0;
}

extern "C" uint32_t qrv_get_plev_server_ipv4addr(int flag) {
  uint32_t a;
  if (mcluster_context.cluster_id != 0) {
    a = mcl_primary_nsr_ipv4addr;
  } else {
    uint32_t n = 4 + (qrv_re_slotid == 0 ? 1 : 0);
    if (qrv_in_psd())
      a = 0xbe000000u | static_cast<uint32_t>(sctl_sd_psd_id & 31) << 8 | n;
    else if (flag)
      a = 0x80000000u | static_cast<uint32_t>(tnp_chassis_id & 63) << 24 |
          static_cast<uint32_t>(nmchassis_get_cluster_id() & 15) << 20 | n;
    else
      a = 0x0a000000u | static_cast<uint32_t>(tnp_chassis_id) << 16 | n;
  }
  return __builtin_bswap32(a);
}

// --- The host capability record ----------------------------------------------------

extern "C" void pavrin_default_capabilities_setup(void) {
  if (pavrin_cap_p != nullptr) return;
  pavrin_capabilities = {};
  pavrin_capabilities.chassis_count = 1;
  pavrin_capabilities.fpc_slots_per_chassis = 8;
  pavrin_capabilities.total_fpc_slots = 8;
  pavrin_cap_p = &pavrin_capabilities;
}

extern "C" int pavrin_default_cap_update(const struct pavrin_capabilities *rec) {
  if (rec == nullptr) return EINVAL;
  pavrin_capabilities.re_protocol_role = rec->re_protocol_role;
  pavrin_capabilities.presence_mask = rec->presence_mask;
  memcpy(pavrin_capabilities.chassis, rec->chassis, sizeof rec->chassis);
  pavrin_capabilities.word_a = rec->word_a;
  pavrin_capabilities.word_b = rec->word_b;
  memcpy(pavrin_capabilities.reserved, rec->reserved, sizeof rec->reserved);
  if (pavrin_cap_p == nullptr) pavrin_cap_p = &pavrin_capabilities;
  qrv_update_system_state();
  return 0;
}

extern "C" void qrv_syscaps_reset(void) {
  qrv_kernel_caps_rec = kInitialCaps;
  pavrin_capabilities = {};
  pavrin_cap_p = nullptr;
  pavrin_caps_update = nullptr;
  qrv_failover_state = qrv_failover_error = qrv_multichassis_state = 0;
  memset(sctl_psd_versions, 0, sizeof sctl_psd_versions);
  sctl_sd_mode = sctl_sd_root_domain_id = sctl_rsd_version = sctl_my_sd_version = 0;
  sctl_sd_psd_id = 0;
  sctl_sd_psd_cplane_bw_percent = 0;
  qrv_override_lcs_per_nic = qrv_override_ports_per_lc = 0;
  mcl_primary_nsr_ipv4addr = 0;
}

// --- Sysctls -------------------------------------------------------------------------

namespace {
constexpr int kNoCapabilities = 87;

int sysctl_capabilities_update(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  if (req->newptr != nullptr) {
    if (req->newlen != sizeof(pavrin_capabilities)) return EINVAL;
    struct pavrin_capabilities rec;
    int error = SYSCTL_IN(req, &rec, sizeof rec);
    if (error != 0) return error;
    return pavrin_caps_update != nullptr ? pavrin_caps_update(&rec) : pavrin_default_cap_update(&rec);
  }
  if (pavrin_cap_p == nullptr) return kNoCapabilities;
  return SYSCTL_OUT(req, pavrin_cap_p, sizeof *pavrin_cap_p);
}

// A write of an input that the state derives from recomputes it.
int sysctl_state_input(SYSCTL_HANDLER_ARGS) {
  (void)arg2;
  int error = sysctl_handle_int(oidp, static_cast<int *>(arg1), 0, req);
  if (error == 0 && req->newptr != nullptr) qrv_update_system_state();
  return error;
}

int sysctl_psd_version(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  int v = 0, old = 0;
  if (req->newptr != nullptr) {
    if (req->newlen != sizeof v) return EINVAL;
    int error = SYSCTL_IN(req, &v, sizeof v);
    if (error != 0) return error;
    int index = v & 0xffff;
    if (index < 1 || index > 12) return ENOENT;
    // The reply carries the version the write replaced.
    old = sctl_psd_versions[index];
    sctl_psd_versions[index] = static_cast<int32_t>(static_cast<uint32_t>(v) >> 16);
  }
  return SYSCTL_OUT(req, &old, sizeof old);
}

int sysctl_psd_versions(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  char buf[255] = {};
  for (int i = 0; i < 33; i++) {
    char one[16];
    snprintf(one, sizeof one, " %d ", sctl_psd_versions[i]);
    strlcat(buf, one, sizeof buf);
  }
  return sysctl_handle_string(oidp, buf, sizeof buf, req);
}

int sysctl_lcs_per_nic(SYSCTL_HANDLER_ARGS) {
  int v = qrv_lcs_per_nic();
  (void)arg1, (void)arg2;
  return sysctl_handle_int(oidp, &v, 0, req);
}
int sysctl_ports_per_lc(SYSCTL_HANDLER_ARGS) {
  int v = qrv_ports_per_lc();
  (void)arg1, (void)arg2;
  return sysctl_handle_int(oidp, &v, 0, req);
}
}  // namespace

SYSCTL_DECL(_hw_re);
SYSCTL_DECL(_hw_product);
SYSCTL_PROC(_hw_re, OID_AUTO, pavrin_capabilities_update, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
            sysctl_capabilities_update, "S,host capabilities", "");
SYSCTL_PROC(_hw_re, OID_AUTO, failover, CTLTYPE_INT | CTLFLAG_RW, &qrv_failover_state, 0, sysctl_state_input, "I",
            "");
SYSCTL_INT(_hw_re, OID_AUTO, failover_error, CTLFLAG_RW, &qrv_failover_error, 0, "");
SYSCTL_PROC(_hw_re, OID_AUTO, multichassis, CTLTYPE_INT | CTLFLAG_RW, &qrv_multichassis_state, 0,
            sysctl_state_input, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, sd_psd_version, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_psd_version, "I",
            "PSD version information");
SYSCTL_PROC(_hw_re, OID_AUTO, sd_psd_versions, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_psd_versions, "A",
            "");
SYSCTL_INT(_hw_re, OID_AUTO, sd_mode, CTLFLAG_RW, &sctl_sd_mode, 0, "System domain mode");
SYSCTL_INT(_hw_re, OID_AUTO, sd_root_domain_id, CTLFLAG_RW, &sctl_sd_root_domain_id, 0, "System domain domain ID");
SYSCTL_INT(_hw_re, OID_AUTO, sd_rsd_version, CTLFLAG_RW, &sctl_rsd_version, 0, "RSD version");
SYSCTL_INT(_hw_re, OID_AUTO, sd_my_sd_version, CTLFLAG_RW, &sctl_my_sd_version, 0, "My SD version");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, sd_psd_id, CTLFLAG_RD, &sctl_sd_psd_id, 1, "CU", "System domain PSD ID");
SYSCTL_INT(_hw_re, OID_AUTO, sd_psd_cplane_bw_percent, CTLFLAG_RW, &sctl_sd_psd_cplane_bw_percent, 0,
           "Control Plane Bandwidth Percent");
SYSCTL_UINT(_hw_re, OID_AUTO, mcl_primary_nsr_ipv4addr, CTLFLAG_RW, &mcl_primary_nsr_ipv4addr, 0, "");
SYSCTL_PROC(_hw_product, OID_AUTO, lcs_per_nic, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_lcs_per_nic, "I", "");
SYSCTL_PROC(_hw_product, OID_AUTO, ports_per_lc, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_ports_per_lc, "I", "");
SYSCTL_INT(_hw_product, OID_AUTO, qrv_override_lcs_per_nic, CTLFLAG_RW, &qrv_override_lcs_per_nic, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, qrv_override_ports_per_lc, CTLFLAG_RW, &qrv_override_ports_per_lc, 0, "");
