// The management-port switch of the kernel environment and the address
// hook of the ports that sit behind a switch or a Yukon controller.

#include "dev/fimbrel/vorline_mgmt.h"

#include "platform/qrv_mcluster.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/libkern.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int vorline_mgmt_port_enabled;
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, vorline_mgmt_port_enabled, CTLFLAG_RD, &vorline_mgmt_port_enabled, 0,
           "enable_management_port");

namespace {

vorline_set_fxp_mac_fn gpfn_drvier_set_fxp_mac_addr;

// Whether a routing-engine type has ports behind the hook.
bool hooked_type(int type) { return type == 13 || type == 14 || type == 17 || type == 18 || (type >= 20 && type <= 23); }

// The whole text must be a number, in any base, equal to 1.
bool enables(const char *s) {
  if (s == nullptr || *s == '\0') return false;
  char *end = nullptr;
  const long v = strtol(s, &end, 0);
  return end != s && *end == '\0' && v == 1;
}

int qrv_sctl_fxp_mac_addr(SYSCTL_HANDLER_ARGS) {
  vorline_fxp_mac rec = {};
  const int error = sysctl_handle_opaque(oidp, &rec, sizeof rec, req);
  if (error != 0 || req->newptr == nullptr) return error;
  static const uint8_t zero[6] = {};
  if (memcmp(rec.mac, zero, sizeof zero) == 0) return EINVAL;
  if (hooked_type(qrv_re_type) && gpfn_drvier_set_fxp_mac_addr != nullptr) return gpfn_drvier_set_fxp_mac_addr(rec);
  return 0;
}

}  // namespace

SYSCTL_PROC(_hw_re, OID_AUTO, vorline_fxp_macaddr, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, qrv_sctl_fxp_mac_addr,
            "S", "Mac address for fxp interface");

extern "C" int vorline_mgmt_port_driver_enabled(void) {
  char *v = getenv("enable_management_port");
  vorline_mgmt_port_enabled = enables(v) ? 1 : 0;
  if (v != nullptr) freeenv(v);
  return nmchassis_cluster_is_enabled() || vorline_mgmt_port_enabled ? 1 : 0;
}

extern "C" void vorline_register_set_fxp_mac_driver_fn(vorline_set_fxp_mac_fn fn) {
  if (gpfn_drvier_set_fxp_mac_addr != nullptr) {
    printf("%s: The set fxp port mac function is already                registered\n",
           "vorline_register_set_fxp_mac_driver_fn");
    return;
  }
  gpfn_drvier_set_fxp_mac_addr = fn;
}

extern "C" void vorline_set_fxp_mac_reset(void) { gpfn_drvier_set_fxp_mac_addr = nullptr; }
