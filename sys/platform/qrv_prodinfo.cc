// Product identification: the chassis this routing engine sits in, read
// from the chassis identification EEPROM (refining the board type where
// one board serves several routing-engine models), the per-product limits
// the rest of the kernel reads, multi-chassis set-up, and the later
// start-up step that names the engine's internal interfaces and host.

#include "platform/qrv_prodinfo.h"
#include "platform/qrv_remac.h"

#include "dev/smbus/smb_ctlr.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "nettnp/tnp.h"
#include "platform/qrv_chsmb.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_neighbours.h"
#include "platform/qrv_re_ops.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
int qrv_product_type;
char product_model[64];
int qrv_product_series;
int qrv_chassis_max_fpc_slots, qrv_router_max_fpc_slots, qrv_router_max_pfe_per_fpc, qrv_router_max_lcc_slots;
int qrv_product_simulation, qrv_brimwold_simulation, qrv_tamwick_simulation, qrv_tamwick_l2_rel,
    qrv_orvelle_hsl2_mode, qrv_wendrax_simulation;
int qrv_re_slotid;
int qrv_ore_present = -1;
int qrv_re_drovik_ore_present;
}

SYSCTL_NODE(_hw, OID_AUTO, product, CTLFLAG_RW, nullptr, "");
SYSCTL_STRING(_hw_product, OID_AUTO, model, CTLFLAG_RD, product_model, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, series, CTLFLAG_RD, &qrv_product_series, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, chassis_max_fpc_slots, CTLFLAG_RD, &qrv_chassis_max_fpc_slots, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_fpc_slots, CTLFLAG_RD, &qrv_router_max_fpc_slots, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_pfe_per_fpc, CTLFLAG_RD, &qrv_router_max_pfe_per_fpc, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_lcc_slots, CTLFLAG_RD, &qrv_router_max_lcc_slots, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, simulation, CTLFLAG_RD, &qrv_product_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, brimwold_simulation, CTLFLAG_RD, &qrv_brimwold_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, tamwick_simulation, CTLFLAG_RD, &qrv_tamwick_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, tamwick_l2_rel, CTLFLAG_RD, &qrv_tamwick_l2_rel, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, tamwick_hsl2_mode, CTLFLAG_RW, &qrv_orvelle_hsl2_mode, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, wendrax_simulation, CTLFLAG_RD, &qrv_wendrax_simulation, 0, "");
SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, slotid, CTLFLAG_RD, &qrv_re_slotid, 0, "");

// --- Model names -------------------------------------------------------------------

namespace {
struct model_row {
  int product;
  const char *name;
};
constexpr model_row kModels[] = {
    {1, "tavvel"},     {2, "q20"},        {3, "q40"},        {4, "q160"},       {5, "q10"},
    {6, "q640"},       {7, "q1600-lcc"},  {8, "q320"},       {9, "q640i"},      {10, "q1600-scc"},
    {12, "q120"},      {13, "q130"},      {14, "q5"},        {15, "q7"},        {16, "s2300"},
    {17, "s3400"},     {18, "s3600"},     {19, "q9"},        {20, "q950"},      {21, "q480"},
    {22, "s4300"},     {23, "s4350"},     {24, "s2300-sr"},  {25, "s3400-sr"},  {26, "s3600-sr"},
    {27, "s4300-sr"},  {28, "s4350-sr"},  {29, "s5200"},     {30, "s5400"},     {31, "s5200-sr"},
    {32, "s5400-sr"},  {33, "q240"},      {34, "q1800"},     {47, "q1200"},     {48, "q80"},
    {49, "q-fabric"},
};
// The control-system blade's two chassis families: the smaller and larger
// model of family 7, and family 8.
constexpr const char *kDrovikModel7 = "q640", *kDrovikModel7Large = "q1600-scc", *kDrovikModel8 = "q320";
}  // namespace

extern "C" const char *qrv_product_model_name(int product) {
  for (const model_row &r : kModels)
    if (r.product == product) return r.name;
  return "unknown";
}

namespace {
void set_product(int p) {
  qrv_product_type = p;
  strlcpy(product_model, qrv_product_model_name(p), sizeof product_model);
}

void unknown_product() {
  strlcpy(product_model, "unknown", sizeof product_model);
  qrv_product_type = 0;
}

void limits(int chassis, int router, int pfe) {
  qrv_chassis_max_fpc_slots = chassis;
  qrv_router_max_fpc_slots = router;
  qrv_router_max_pfe_per_fpc = pfe;
}

void shutdown_hook() {
  EVENTHANDLER_REGISTER(shutdown_pre_sync, boot_mastership_relinquish_handler, nullptr, 0);
}

void ifstate_log_level(int level) {
  rts_ifstate_log_set(level);
}

int env_int(const char *name, int dflt) {
  int v = dflt;
  (void)getenv_int(name, &v);
  return v;
}

// One byte received from an SMBus device (no command byte).
int smb_recv(uint8_t addr, uint8_t *v) { return smb_ctlr_read(addr, 255, SMB_F_BYTE | SMB_F_QUIET, 1, v); }
int smb_send(uint8_t addr, uint8_t v) { return smb_ctlr_write(addr, v, SMB_F_BYTE | SMB_F_QUIET, 1, &v); }

int read_eeprom(uint8_t addr, uint8_t *buf) { return smb_ctlr_read(addr, 0, SMB_F_QUIET, 116, buf); }
}  // namespace

// --- Helpers of the product table --------------------------------------------------------

extern "C" int is_plev(void) {
  static char version[1024];
  size_t len = sizeof version - 1;
  memset(version, 0, sizeof version);
  if (kernel_sysctlbyname(curthread, "kern.version", version, &len, nullptr, 0, nullptr, 0) != 0) {
    printf("Failed to retrieve kernel version\n");
    return 0;
  }
  return strstr(version, "PLEV") != nullptr;
}

extern "C" int qrv_get_chassis_id_from_boot_arg(uint8_t *cid) {
  int v = -1;
  (void)getenv_int("cid", &v);
  if (v == -1) return 0;
  if (v >= 0 && v <= 16) {
    printf("INFO: Got chassis ID %d from boot arg\n", v);
    *cid = static_cast<uint8_t>(v);
  } else {
    printf("Illegal chassis ID %d in boot arg, using default %d\n", v, 0);
    *cid = 0;
  }
  qrv_product_simulation = 1;
  return 1;
}

extern "C" int qrv_moravin_get_chassis_id(void) {
  uint8_t cid = 0;
  return qrv_get_chassis_id_from_boot_arg(&cid) ? cid : 0;
}

extern "C" void qrv_cbs_print_multichassis_error(int flag, int number) {
  if (flag) printf("\nERROR: CB switch setting 'M' is invalid on this platform.\n\n");
  if (number != 0) printf("\nERROR: CB Chassis number %d is invalid.\n\n", number);
}

extern "C" int qrv_get_chassis_id_from_cb(void) {
  uint8_t v;
  int error = smb_recv(0x26, &v);
  if (error != 0) {
    printf("ERROR: error %d in reading the SMB Chassis ID\n", error);
    return 0;
  }
  v = static_cast<uint8_t>(~v);
  if (v & 0x10) return (v & 0xf) + 1;
  if (v & 0xf) qrv_cbs_print_multichassis_error(v & 0x10, v & 0xf);
  return 0;
}

namespace {
int read_expander(uint8_t addr, uint8_t *v) {
  int error = smb_recv(addr, v);
  if (error != 0) printf("ERROR: error %d in reading the SMB I2C I/O expander\n", error);
  return error;
}
void expander_warning(uint8_t v) { printf("WARNING: Unexpected value 0x%x in reading SMB I/O expander\n", v); }
}  // namespace

extern "C" int cb_mrvn_chassis_type(void) {
  uint8_t v;
  if (read_expander(0x27, &v) != 0) return -1;
  int t = v & 0x48;
  if (t != 8 && t != 0x40 && t != 0x48) {
    expander_warning(v);
    return -1;
  }
  return t;
}

extern "C" int qrv_orvelle_get_chassis_id(void) {
  uint8_t v;
  if (read_expander(0x27, &v) != 0) return -1;
  int id = v & 0xf;
  if (id != 1 && id != 2 && id != 4) {
    expander_warning(v);
    return -1;
  }
  return id;
}

extern "C" int qrv_fabric_get_sfc_cfg(void) {
  uint8_t v;
  if (read_expander(0x26, &v) != 0) return -1;
  int c = v & 7;
  return (c == 1 || c == 2) ? c : 1;
}

extern "C" int qrv_pembrask_chassis(void) { return 0; }
extern "C" int scs_chassis_type(void) { return -1; }

extern "C" int smb_dual_re_get_re_id(void) {
  uint8_t v;
  if (smb_recv(0x21, &v) != 0) {
    qrv_ore_present = -1;
    return -1;
  }
  qrv_ore_present = (v & 0x04) == 0;
  return (v >> 1) & 1;
}

extern "C" void smb_dual_re_set_default(void) {
  if (smb_send(0x20, 0xff) != 0) printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", 0x20, 0xff);
}

extern "C" void smb_dual_re_set_online_default(void) {
  uint8_t v;
  if (smb_recv(0x20, &v) != 0) {
    printf("Cannot read from SMB, addr 0x%x\n", 0x20);
    return;
  }
  v = static_cast<uint8_t>(v & ~0x60);
  if (smb_send(0x20, v) != 0) printf("Cannot write to SMB, addr 0x%x cmd 0x%x\n", 0x20, v);
}

// --- The control-system blade ----------------------------------------------------------

extern "C" void initialize_psd_globals(void) {
  int v;
  if ((v = env_int("psdre", 0)) > 0) drovik_slot_data[2] = static_cast<uint32_t>(v);
  if ((v = env_int("psdmodel", 0)) > 0) drovik_slot_data[1] = static_cast<uint32_t>(v);
  int psdid = static_cast<int>(drovik_slot_data[6]);
  if ((v = env_int("psdid", -1)) >= 0) {
    psdid = v;
    printf("Got PSD ID %d from file /boot/loader.conf\n", psdid & 31);
  }
  printf("DROVIK Blade: psdid = %d, re_slot = %d, sd = %d model = %d\n", psdid, drovik_slot_data[2],
         drovik_slot_data[7], drovik_slot_data[1]);
  if (psdid < 1 || psdid > 30) {
    printf("Read Invalid PSD ID %d. ", psdid);
    printf("Intializing DROVIK RE blade in non-PSD mode.\n");
    sctl_sd_psd_id = 0;
    return;
  }
  printf("Initializing DROVIK RE blade with psd id %d\n", psdid);
  sctl_sd_psd_id = static_cast<uint8_t>(psdid);
  tnp_sys_set_cid(62);
  sctl_sd_mode = 1;
  if (drovik_slot_data[4] != 0) qrv_re_drovik_ore_present = qrv_ore_present = 1;
}

// --- Software-only routers and simulations -----------------------------------------------

extern "C" int qrv_product_tavvel_or_simulation(void) {
  unknown_product();
  if (qrv_re_type == 0) {
    qrv_brimwold_simulation = env_int("brimwold_simulation", qrv_brimwold_simulation);
    set_product(1);
    uint8_t cid;
    if (qrv_get_chassis_id_from_boot_arg(&cid)) {
      qrv_chassis_max_fpc_slots = cid == 16 ? 32 : 8;
      qrv_router_max_fpc_slots = 32;
      qrv_router_max_lcc_slots = 4;
      qrv_router_max_pfe_per_fpc = 2;
      tnp_sys_set_cid(cid);
    }
    route_private_rnh = 1;
    qrv_update_system_state();
    return 1;
  }
  switch (qrv_re_type) {
    case 7: case 8: case 9: case 13: case 14: case 17: case 18: break;
    default: return 0;
  }
  int model = env_int("model", 0);
  int result = 0;
  switch (model) {
    case 16: case 17: case 18: case 20: case 21: case 22: case 23: case 29: case 30: case 33: case 34: case 47:
    case 48: case 49:
      set_product(model);
      qrv_re_slotid = 0;
      qrv_product_simulation = 1;
      result = 1;
      break;
    default: break;
  }
  qrv_update_system_state();
  return result;
}

// --- Product identification ---------------------------------------------------------------

namespace {
uint8_t chassis_eeprom[116];

// The RE type a product's board turned out to be: the descriptor follows.
void switch_re_type(int type) {
  qrv_re_type = type;
  this_re = qrv_re_data[type];
}

int plev_or(int plev_product, int product) { return is_plev() ? plev_product : product; }

// The products whose board serves several RE models, identified by the RE
// EEPROM after the SMBus segment of the RE is selected. Returns the FPC
// slots per chassis of the cluster set-up, which is the chassis's own
// number even when the RE was not identified.
int brennic_product(int id) {
  int cluster = 7;
  brennic_smb_init();
  uint8_t re[116];
  switch (id) {
    case 0x50f: {
      int group = brennic_set_group(0);
      if (group == 0 && read_eeprom(0x54, re) == 0 && (re[4] << 8 | re[5]) == 0x1a1) {
        switch_re_type(9);
        set_re_name();
        set_product(plev_or(26, 18));
      } else {
        switch_re_type(8);
        set_product(plev_or(25, 17));
      }
      qrv_chassis_max_fpc_slots = 7;
      break;
    }
    case 0x513: {
      if (brennic_set_group(0) == 0 && read_eeprom(0x54, re) == 0) {
        int assembly = re[4] << 8 | re[5];
        if (assembly == 0x1bf) {
          switch_re_type(14);
          set_product(plev_or(28, 23));
          qrv_chassis_max_fpc_slots = 7;
        } else if (assembly == 0x1c1) {
          switch_re_type(13);
          set_re_name();
          set_product(plev_or(27, 22));
          qrv_chassis_max_fpc_slots = 7;
        } else {
          printf("ERROR: routing engine identification failed\n");
          unknown_product();
        }
      } else {
        printf("ERROR: routing engine identification failed\n");
        unknown_product();
      }
      break;
    }
    case 0x515: case 0x516: case 0x518: case 0x519: {
      struct row {
        int id, type, product, plev, slots;
      };
      static constexpr row rows[] = {
          {0x515, 13, 22, 27, 7}, {0x516, 14, 23, 28, 7}, {0x518, 17, 29, 31, 4}, {0x519, 18, 30, 32, 6}};
      const row *r = rows;
      while (r->id != id) r++;
      switch_re_type(r->type);
      set_product(plev_or(r->plev, r->product));
      set_re_name();
      qrv_chassis_max_fpc_slots = r->slots;
      cluster = r->slots;
      break;
    }
  }
  qrv_set_re_model(nullptr);
  qrv_re_slotid = 0;
  return cluster;
}

void cluster_setup(int slots) {
  int node = 15, cluster = 15;
  if (chassis_eeprom[62] == 0xae && chassis_eeprom[63] == 1) {
    node = chassis_eeprom[64] & 0xf;
    cluster = chassis_eeprom[64] >> 4;
  }
  nmchassis_cluster_setup(node, cluster, slots);
  if (nmchassis_cluster_is_enabled()) {
    qrv_router_max_fpc_slots = static_cast<int>(pavrin_cap_p->total_fpc_slots);
    pavrin_caps_update = pavrin_mcluster_cap_update;
    if (qrv_product_type == 34 || qrv_product_type == 47 || qrv_product_type == 50 || qrv_product_type == 51)
      qrv_router_max_lcc_slots *= static_cast<int>(pavrin_cap_p->chassis_count);
  }
  mcluster_init(node, cluster, slots);
  qrv_update_system_state();
}

// The chassis EEPROM did not answer: the older products tell themselves
// apart by their I/O expander. True when that settled the product.
bool identify_without_eeprom(int *id) {
  uint8_t v;
  if (re_has(RE_F_CHASSIS_SMB) && smb_recv(0x27, &v) == 0) {
    chsmb_init();
    switch (v & 0xe0) {
      case 0x20: set_product(14), qrv_re_slotid = 0; break;
      case 0xa0: set_product(15), shutdown_hook(); break;
      case 0x60: set_product(19), qrv_re_slotid = 0; break;
      default: break;
    }
    qrv_update_system_state();
    return true;
  }
  if (this_re->assembly_id == 0x1bf) {
    printf("%s.%d, SMB read failure, Dr. Nattle unrecognized\n", "platform_set_prodinfo", __LINE__);
    *id = 0x513;
    return false;
  }
  set_product(5);
  qrv_re_slotid = 0;
  return true;
}

// The products of chassis id 0x507: the chassis type at the expander.
void mrvn_product() {
  int t = cb_mrvn_chassis_type();
  if (t < 0) {
    printf("ERROR: chassis identification failed (q320, q1600-scc or q1600-lcc)\n");
    unknown_product();
    qrv_re_slotid = 0;
    return;
  }
  uint8_t cid = 0;
  bool have = qrv_get_chassis_id_from_boot_arg(&cid) != 0;
  if (t == 8 || t == 64) {
    if (have && cid != 0) qrv_cbs_print_multichassis_error(1, cid - 1);
  }
  if (t == 8) {
    set_product(8);
  } else if (t == 64) {
    set_product(10);
    limits(32, 32, 2);
    qrv_router_max_lcc_slots = 4;
    tnp_sys_set_cid(16);
    tnp_sys_set_virt_cid(33);
    set_tnp_server_virt_address = sc_set_tnp_virt_addr;
    ifstate_log_level(4);
  } else {
    if (have && cid > 4) {
      printf("\nERROR: LCC number %d beyond range 0..%d\n", cid - 1, 3);
      unknown_product();
      qrv_re_slotid = 0;
      tnp_sys_set_cid(0);
      shutdown_hook();
      return;
    }
    set_product(7);
    if (have && cid != 0) {
      limits(8, 32, 2);
      qrv_router_max_lcc_slots = 4;
    }
    tnp_sys_set_cid(cid);
    qrv_update_system_state();
    ifstate_log_level(4);
  }
  shutdown_hook();
}

// Dispatches on the chassis product id; returns the FPC slots per chassis
// when the product goes on to cluster set-up, 0 when only the system state
// is left to derive, and -1 when nothing is left.
int dispatch_product(int id) {
  switch (id) {
    case 0x502: set_product(5), qrv_re_slotid = 0; return 0;
    case 0x503: {
      int slot = smb_dual_re_get_re_id();
      if (slot < 0) {
        printf("WARNING: routing engine slot identification failed\n");
        unknown_product();
        qrv_re_slotid = 0;
      } else {
        set_product(4);
        qrv_re_slotid = slot;
      }
      shutdown_hook();
      return 0;
    }
    case 0x504: {
      int p = qrv_pembrask_chassis();
      if (p < 0) {
        printf("ERROR: chassis identification failed (q640 or q640i)\n");
        unknown_product();
        qrv_re_slotid = 0;
      } else {
        set_product(p != 0 ? 9 : 6);
      }
      shutdown_hook();
      return 0;
    }
    case 0x505: set_product(3); return 0;
    case 0x506: set_product(2); return 0;
    case 0x507: mrvn_product(); return 0;
    case 0x50a: {
      int t = scs_chassis_type();
      if (t < 0) {
        printf("ERROR:Lorrent vs Tobbin chassis identification failed\n");
        unknown_product();
        qrv_re_slotid = 0;
      } else {
        set_product(t == 8 ? 13 : 12);
        shutdown_hook();
      }
      return 0;
    }
    case 0x50c: chsmb_init(), set_product(14), qrv_re_slotid = 0; return 0;
    case 0x50d: chsmb_init(), set_product(15), shutdown_hook(); return 0;
    case 0x50e:
      set_product(plev_or(24, 16));
      qrv_re_slotid = 0;
      qrv_chassis_max_fpc_slots = 1;
      return 0;
    case 0x50f: case 0x513: case 0x515: case 0x516: case 0x518: case 0x519: return brennic_product(id);
    case 0x510: chsmb_init(), set_product(19), qrv_re_slotid = 0; return 0;
    case 0x511: set_product(20), limits(6, 6, 1), shutdown_hook(); return 0;
    case 0x512: {
      int c = qrv_orvelle_get_chassis_id();
      if (c < 0) {
        unknown_product();
        qrv_re_slotid = 0;
      } else if (c == 1) {
        set_product(21), limits(12, 12, 4);
      } else if (c == 2) {
        set_product(33), limits(6, 6, 4);
      } else {
        set_product(48), limits(3, 3, 4);
      }
      shutdown_hook();
      return 0;
    }
    case 0x51a: {
      int c = qrv_orvelle_get_chassis_id();
      if (c < 0) {
        unknown_product();
        qrv_re_slotid = 0;
        return -1;
      }
      if (c == 1) {
        set_product(34), limits(12, 12, 4);
        qrv_router_max_lcc_slots = 48;
      } else if (c == 2) {
        set_product(47), limits(6, 6, 4);
        qrv_router_max_lcc_slots = 24;
      }
      shutdown_hook();
      qrv_update_system_state();
      return c == 2 ? 6 : 12;
    }
    case 0x52c: {
      int slots = qrv_fabric_get_sfc_cfg() == 2 ? 128 : 32;
      qrv_chassis_max_fpc_slots = qrv_router_max_fpc_slots = slots;
      set_product(49);
      qrv_router_max_pfe_per_fpc = 2;
      shutdown_hook();
      tnp_sys_set_virt_cid(33);
      set_tnp_server_virt_address = sc_set_tnp_virt_addr;
      return 0;
    }
    default:
      printf("\nError: Unrecognized Quorval Product ID (0x%x)\n\n", id);
      unknown_product();
      return 0;
  }
}

void drovik_product() {
  printf("%s deteced PSD CPU blade.. initializing psd globals\n", "platform_set_prodinfo");
  initialize_psd_globals();
  int rsd = static_cast<int>(drovik_slot_data[1]);
  qrv_product_type = rsd;
  const char *name;
  if (rsd == 7 || rsd == 8) {
    name = rsd == 8 ? kDrovikModel8 : drovik_slot_data[8] ? kDrovikModel7Large : kDrovikModel7;
    printf("DROVIK blade: Setting model type to %s\n", name);
  } else {
    printf("DROVIK blade: Setting model type to Tavvel \n");
    name = "tavvel";
  }
  strlcpy(product_model, name, sizeof product_model);
  qrv_re_slotid = static_cast<int>(drovik_slot_data[2]);
  qrv_update_system_state();
  ifstate_log_level(4);
}
}  // namespace

extern "C" void platform_set_prodinfo(void) {
  qrv_tamwick_simulation = env_int("tamwick_simulation", qrv_tamwick_simulation);
  if (qrv_re_drovik_blade) {
    drovik_product();
    return;
  }
  if (qrv_product_tavvel_or_simulation() != 0) return;
  int id;
  if (read_eeprom(0x57, chassis_eeprom) != 0) {
    memset(chassis_eeprom, 0, sizeof chassis_eeprom);
    if (identify_without_eeprom(&id)) return;
  } else {
    id = chassis_eeprom[4] << 8 | chassis_eeprom[5];
  }
  int slots = dispatch_product(id);
  if (slots > 0)
    cluster_setup(slots);
  else if (slots == 0)
    qrv_update_system_state();
}

extern "C" void qrv_set_prodinfo(void *) {
  qrv_router_max_fpc_slots = 8;
  qrv_router_max_pfe_per_fpc = 2;
  qrv_chassis_max_fpc_slots = 8;
  ae_max_links = 8;
  agg_max_links = 8;
  agg_max_bandwidth = 159232000000ULL;
  platform_set_prodinfo();
  pavrin_default_capabilities_setup();
}
SYSINIT(qrv_set_prodinfo, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, qrv_set_prodinfo, nullptr);

// --- Later board properties ---------------------------------------------------------------

extern "C" void platform_set_re_misc_properties(void) {
  int dual;
  switch (qrv_product_type) {
    case 6: case 7: case 8: case 9: case 10: case 12: case 20: case 21: case 33: case 34: case 47: case 48: case 49:
      dual = 1;
      break;
    case 1: case 2: case 3: case 4: case 5: case 14: case 15: case 16: case 17: case 18: case 19: case 22:
    case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 52: case 53:
    case 54: case 55:
      dual = 0;
      break;
    default:
      kern_log(LOG_WARNING, "Could not determine RAVEK product type for setting local ifd names\n");
      dual = 0;
  }
  if (this_re->set_etherinfo != nullptr) this_re->set_etherinfo(7, 6, 2, dual);
  if (qrv_in_psd()) {
    qrv_form_re_mac_name("fxp", 0, 0);
    qrv_form_re_mac_name("fxp", 1, 1);
  }
  if (qrv_sethostname(tnp_chassis_id, qrv_re_slotid) != 0)
    kern_log(LOG_ERR, "Unable to set RAVEK hostname for chassis %d, RE %d\n", tnp_chassis_id, qrv_re_slotid);
  if (this_re->reconfig != nullptr) this_re->reconfig();
}

extern "C" void qrv_set_re_misc_properties(void *) { platform_set_re_misc_properties(); }
SYSINIT(qrv_set_re_misc_properties, SI_SUB_LATE_ATTACH, SI_ORDER_FIRST, qrv_set_re_misc_properties,
        nullptr);

extern "C" void qrv_prodinfo_reset(void) {
  qrv_product_type = 0;
  product_model[0] = '\0';
  qrv_chassis_max_fpc_slots = qrv_router_max_fpc_slots = qrv_router_max_pfe_per_fpc = 0;
  qrv_router_max_lcc_slots = 0;
  qrv_product_simulation = qrv_brimwold_simulation = qrv_tamwick_simulation = 0;
  qrv_re_slotid = 0;
  qrv_ore_present = -1;
  qrv_re_drovik_ore_present = 0;
  route_private_rnh = 0;
  memset(chassis_eeprom, 0, sizeof chassis_eeprom);
}
