// Routing-engine mastership. The chassis daemon names the engine master,
// backup or FPC through hw.re.mastership and rewrites it as a keepalive;
// the kernel carries the transition out on the internal network, keeps the
// server TNP address a master answers to, and gives mastership up when the
// keepalive stops, a disk fails, at panic and at shutdown. Timers only set
// flags: the work runs at the next return to user space.

#include "platform/qrv_mastership.h"

#include "dev/smbus/smb_ctlr.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_mcast.h"
#include "net/rt_nexthop.h"
#include "netpfe/pfe_peer.h"
#include "nettnp/tnp.h"
#include "netvpls/vpls_learn.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_neighbours.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "platform/qrv_syscaps.h"
#include "platform/qrv_tnp_if.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "machine/clock.h"

extern "C" {
// Set by mastership_refresh when product 15's timer fires, and cleared by mastership_refresh_work
// and mastership_relinquish_work. The flag asks for the register work without doing it in the
// timer.
int qrv_timo_master_refresh;
int qrv_timo_master_relinquish;
// Zero means no reason is recorded. The first request to give up stores its reason here, and later
// ones leave it until the work or a new mastership write clears it.
int qrv_timo_master_relinquish_reason;
int refresh_timeout = 21;
int mastership_keepalive = 2;
int mastership_debug;
int mastership_chg_pending;
// Called twice by set_server_tnp_address: with 1 as the last argument before the server's
// neighbour is added, and with 0 after. sc_set_tnp_virt_addr has this shape.
int (*set_tnp_server_virt_address)(uint32_t, struct tnp_neighbor *, int);
void (*plev_switchover_callback)(int);
}

namespace {
int mastership_relinquished, mastership_acquired, mtoggle_reason_code;
char mtoggle_timestamp[26];
int ore_alive, ore_slotid;
char ore_fxp0_hw_addr[24];
int ore_shadow_creg = 31;

// Each handle is meaningful only while its armed flag is true, so untimeout is never handed a
// handle that timeout has not filled in.
struct callout_handle relinquish_handle, refresh_handle;
bool relinquish_armed, refresh_armed;
// Uptime of the last refresh work, used to log how long ago the previous one ran.
struct timeval mastership_refresh_time;

// Reasons start at 1 because 0 in qrv_timo_master_relinquish_reason stands for none.
constexpr int kReasonKeepalive = 1, kReasonComponent = 2, kReasonShutdown = 3;

bool product_in(int lo, int hi) { return qrv_product_type >= lo && qrv_product_type <= hi; }
// Tests the product type, while switch_chassis_re tests the engine type over a shorter range. The
// two are not interchangeable.
bool switch_chassis_product() { return product_in(36, 44); }
bool switch_chassis_re() { return qrv_re_type >= 36 && qrv_re_type <= 40; }

void relinquish_timeout(void *) { mastership_relinquish(kReasonKeepalive); }

void cancel_relinquish_timer() {
  if (relinquish_armed) untimeout(relinquish_timeout, nullptr, relinquish_handle);
  relinquish_armed = false;
}

void cancel_refresh_timer() {
  if (refresh_armed) untimeout(mastership_refresh, nullptr, refresh_handle);
  refresh_armed = false;
}

// Cancelling first keeps at most one deadline pending, so each keepalive replaces the last. Zero
// or negative seconds become one tick; 30 becomes 30 * hz ticks.
void arm_relinquish_timer(int seconds) {
  cancel_relinquish_timer();
  relinquish_handle = timeout(relinquish_timeout, nullptr, seconds > 0 ? seconds * hz : 1);
  relinquish_armed = true;
}

// The address a master answers to; its low six bits are 1 in both forms, which
// set_server_tnp_address_from_state relies on. In a PSD with id 3 it is 0x3e000301; otherwise
// chassis id 2 gives 0x02000001.
uint32_t master_server_addr() {
  if (qrv_in_psd()) return 0x3e000001u | static_cast<uint32_t>(sctl_sd_psd_id & 31) << 8;
  return static_cast<uint32_t>(tnp_chassis_id & 63) << 24 | 1;
}

void post_ifstate(const char *msg) {
  rts_ifstate_log_producer(8, nullptr, "%s", msg);
}

// States are 0 for backup, 1 for master and 2 for FPC. The system state is recomputed after the
// store so that it sees the new value.
void set_master_state(int state) {
  tnp_master_re = state;
  qrv_update_system_state();
}
}  // namespace

SYSCTL_DECL(_hw_re);
// Declares the _hw_ore parent that the other engine's entries below attach to, so it has to come
// before them.
SYSCTL_NODE(_hw, OID_AUTO, ore, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_debug, CTLFLAG_RW, &mastership_debug, 0, "Mastership debug level");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_chg_pending, CTLFLAG_RW, &mastership_chg_pending, 0,
           "Mastership change pending flag");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_relinquished, CTLFLAG_RW, &mastership_relinquished, 0,
           "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mastership_acquired, CTLFLAG_RW, &mastership_acquired, 0, "Mastership Toggle Counter");
SYSCTL_INT(_hw_re, OID_AUTO, mtoggle_reason_code, CTLFLAG_RW, &mtoggle_reason_code, 0, "Mastership Toggle Reason");
SYSCTL_STRING(_hw_re, OID_AUTO, mtoggle_timestamp, CTLFLAG_RW, mtoggle_timestamp, sizeof mtoggle_timestamp,
              "Timestamp of last switch");
SYSCTL_INT(_hw_ore, OID_AUTO, present, CTLFLAG_RW, &qrv_ore_present, 0, "Other RE present");
SYSCTL_INT(_hw_ore, OID_AUTO, alive, CTLFLAG_RW, &ore_alive, 0, "Other RE alive");
SYSCTL_INT(_hw_ore, OID_AUTO, slotid, CTLFLAG_RW, &ore_slotid, 0, "Other RE slotid");
SYSCTL_STRING(_hw_ore, OID_AUTO, fxp0_hw_addr, CTLFLAG_RW, ore_fxp0_hw_addr, sizeof ore_fxp0_hw_addr,
              "Other RE's fxp0 hardware address");
SYSCTL_INT(_hw_ore, OID_AUTO, shadow_creg, CTLFLAG_RW, &ore_shadow_creg, 0, "Control Register Shadow");

extern "C" const char *rlnq_str(int reason) {
  switch (reason) {
    case kReasonKeepalive: return "keepalive timer expired";
    case kReasonComponent: return qrv_switchover_on_failure ? "RE component failure" : "voluntarily requested";
    case kReasonShutdown: return "Shutdown";
    default: return "unknown reason";
  }
}

// --- Chassis mastership registers ----------------------------------------------------

namespace {
constexpr uint8_t kChassisLogic = 0x58;
constexpr uint8_t kRegStatus = 0x10, kRegConf = 0x60, kRegAlive = 0x62, kRegAliveCnt = 0x64;
int chsmb_failures;

// Registers travel low byte first: bytes 0x11, 0x00 read as 0x0011. On an error *v is left
// untouched, so callers must check the result or preset the variable.
int reg_read(uint8_t reg, uint16_t *v) {
  uint8_t b[2];
  int error = smb_ctlr_read(kChassisLogic, reg, SMB_F_FIXED, 2, b);
  if (error == 0) *v = static_cast<uint16_t>(b[0] | b[1] << 8);
  return error;
}

int reg_write(uint8_t reg, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return smb_ctlr_write(kChassisLogic, reg, SMB_F_FIXED, 2, b);
}

// Passes the error through and logs on every fifth failure, then starts counting again. The count
// spans calls and a successful access does not restart it, so the five need not be consecutive.
int count_failure(int error) {
  if (++chsmb_failures > 4) {
    kern_log(LOG_WARNING, "Failed too many times to access the mastership registers\n");
    chsmb_failures = 0;
  }
  return error;
}
}  // namespace

// Bit 3 of the status register gives 1 or 0; a failed read gives -1, which callers store in
// qrv_ore_present as it is.
extern "C" int chsmb_is_nre_present(void) {
  uint16_t v;
  if (reg_read(kRegStatus, &v) != 0) return -1;
  return (v >> 3) & 1;
}

// Drops the claim, bit 0, by read-modify-write so that the other bits survive: 0x15 becomes 0x14,
// and bit 2 is logged as slot 1. If the read fails nothing is written, as the other bits would be
// unknown.
extern "C" void chsmb_relinquish_master(void) {
  uint16_t v;
  if (reg_read(kRegConf, &v) != 0) {
    kern_log(LOG_WARNING, "failed to read mastership register\n");
    return;
  }
  v = static_cast<uint16_t>(v & ~1);
  kern_log(LOG_DEBUG, "Setting slotID %d, master_regs 0x%x\n", (v >> 2) & 1, v);
  if (reg_write(kRegConf, v) != 0) kern_log(LOG_WARNING, "failed to initialize mastership register\n");
}

extern "C" void chsmb_init_mastership(void) {
  chsmb_relinquish_master();
  qrv_ore_present = chsmb_is_nre_present();
}

// Sets the alive count and the alive mark before claiming with bit 0, then polls for the grant in
// bit 4. Failed writes are only logged; the grant bit alone decides between 0 and EBUSY. With 20
// tries a twentieth of a second apart, the wait lasts about one second, plus the register
// accesses.
extern "C" int chsmb_become_master(void) {
  if (reg_write(kRegAliveCnt, static_cast<uint16_t>(refresh_timeout)) != 0)
    kern_log(LOG_WARNING, "Failed to write to master alive cnt register\n");
  if (reg_write(kRegAlive, 1) != 0) kern_log(LOG_WARNING, "Failed to write to master alive register\n");
  if (reg_write(kRegConf, 1) != 0) kern_log(LOG_WARNING, "Failed to write to master config register\n");
  uint16_t conf = 0;
  for (int i = 0; i < 20; i++) {
    // A failed read uses up one try and goes on to the wait, so a brief bus error does not end the
    // attempt.
    if (reg_read(kRegConf, &conf) != 0)
      kern_log(LOG_WARNING, "Failed to read master config register\n");
    else if (conf & 0x10)
      return 0;
    // Before the scheduler runs there is no sleeping: wait in place.
    if (cold) {
      DELAY(1000000 / 20);
    } else if (tsleep(&tnp_master_re, PZERO | PCATCH, "master", hz / 20 > 0 ? hz / 20 : 1) != EWOULDBLOCK) {
      // EWOULDBLOCK means the sleep ran its full time. Any other result, such as a signal let in
      // by PCATCH, ends the polling and the claim is withdrawn below.
      break;
    }
  }
  // The state must be 0 before returning, because platform_become_master then calls
  // set_server_tnp_address_from_state, which chooses the address by it.
  tnp_master_re = 0;
  kern_log(LOG_WARNING, "mastership: timeout becoming master mstr_conf=%x\n", conf);
  // Withdraws the claim so that the grant cannot arrive after this engine has reported failure.
  // The last value read is reused; if no read succeeded, conf is still 0 and 0 is written.
  if (reg_write(kRegConf, static_cast<uint16_t>(conf & ~1)) != 0)
    kern_log(LOG_WARNING, "Cannot write to master conf register\n");
  return EBUSY;
}

// Renews the alive mark only while the grant bit is set; otherwise the claim is dropped too. A
// nonzero result means a register access failed. A lost grant is logged here and returns 0, and
// tnp_master_re is not changed.
extern "C" int chsmb_refresh_mastership(void) {
  uint16_t conf;
  int error = reg_read(kRegConf, &conf);
  if (error != 0) return count_failure(error);
  if (conf & 0x10) {
    error = reg_write(kRegAlive, 1);
    if (error != 0) return count_failure(error);
  } else {
    kern_log(LOG_NOTICE, "Mastership lost 0x%x", conf);
    chsmb_relinquish_master();
  }
  qrv_ore_present = chsmb_is_nre_present();
  return 0;
}

// Caps the interval at 255: 300 is written as 255, and 60 as 60.
extern "C" void chsmb_update_master_alive_interval(int seconds) {
  if (reg_write(kRegAliveCnt, static_cast<uint16_t>(seconds < 255 ? seconds : 255)) != 0)
    kern_log(LOG_WARNING, "Failed to write to master alive cnt register\n");
}

// --- Per-product steps ------------------------------------------------------------------

namespace {
void platform_mastership_init(int product) {
  switch (product) {
    // The software-only router is a product of its own with no second
    // engine and no mastership registers: nothing to set up, and nothing
    // unknown about it.
    case 1:
    case 4: case 6: case 7: case 8: case 9: case 10: case 12: case 13: case 20: case 21: case 33: case 34: case 47:
    case 48:
      break;
    case 15: chsmb_init_mastership(); break;
    case 49: kern_log(LOG_ERR, "mastership: %s\n", "mastership_fabric_cb_init"); break;
    default: kern_log(LOG_ERR, "platform_mastership_init: Unknown product_type 0x%08x\n", product);
  }
}

// Products other than 15 have no registers to claim and succeed at once. After a failure the
// server address is brought back in line with the state, which chsmb_become_master has set to 0.
int platform_become_master(int product) {
  int error = product == 15 ? chsmb_become_master() : 0;
  if (error != 0) set_server_tnp_address_from_state();
  return error;
}

void platform_relinquish_master(int product) {
  if (product == 15) chsmb_relinquish_master();
}

int platform_become_backup() { return 0; }
void platform_sysctl_mastership() {}

void platform_master_alive_interval(int product, int seconds) {
  if (product == 15) chsmb_update_master_alive_interval(seconds);
}

// The elapsed time in the message needs the previous refresh time, so the caller must pass it
// before overwriting it: a last refresh at 100 and now at 105 logs 5.
void platform_mastership_refresh_work(int product, const timeval &now, const timeval &last) {
  if (product == 15 && chsmb_refresh_mastership() != 0)
    kern_log(LOG_NOTICE, "mastership: Lost mastership, time since last refresh: %ld\n",
             static_cast<long>(now.tv_sec - last.tv_sec));
}

void platform_boot_mastership_relinquish(int product) {
  if (product == 4) smb_dual_re_set_default();
}
}  // namespace

extern "C" void mastership_init(void *) { platform_mastership_init(qrv_product_type); }
// SI_ORDER_ANY puts this last within the configure stage, after the stage's entries with an
// earlier order.
SYSINIT(mastership_init, SI_SUB_CONFIGURE, SI_ORDER_ANY, mastership_init, nullptr);

// --- Relinquish and refresh ------------------------------------------------------------

extern "C" void mastership_relinquish(int reason) {
  // Records the request and touches neither registers nor addresses, which makes it fit for a
  // timer callback. If the keepalive expires and a component failure follows before the work runs,
  // the keepalive stays the logged reason.
  qrv_timo_master_relinquish = 1;
  if (qrv_timo_master_relinquish_reason == 0) qrv_timo_master_relinquish_reason = reason;
}

// Carries out the request. Timers and flags are cleared first so that no refresh can renew the
// claim being dropped; then the hardware is released, the state changed, the callback told and the
// server address set to 0. Products 36 to 44 return before any of this.
extern "C" void mastership_relinquish_work(int reason) {
  if (switch_chassis_product()) return;
  cancel_relinquish_timer();
  qrv_timo_master_relinquish = 0;
  qrv_timo_master_relinquish_reason = 0;
  cancel_refresh_timer();
  qrv_timo_master_refresh = 0;
  kern_log(LOG_NOTICE, "mastership: routing engine %d relinquishing as master: %s\n", qrv_re_slotid,
           rlnq_str(reason));
  platform_relinquish_master(qrv_product_type);
  set_master_state(0);
  if (plev_switchover_callback != nullptr) plev_switchover_callback(0);
  if (set_server_tnp_address(0) == 0) kern_log(LOG_ERR, "failed to set the server tnp address");
}

extern "C" void mastership_refresh_work(void *) {
  if (switch_chassis_product()) return;
  cancel_refresh_timer();
  qrv_timo_master_refresh = 0;
  struct timeval now;
  microuptime(&now);
  // mastership_refresh_time still holds the previous refresh here; storing the new time first
  // would make the elapsed time always zero.
  platform_mastership_refresh_work(qrv_product_type, now, mastership_refresh_time);
  mastership_refresh_time = now;
  // The work rearms its own timer, so refreshing continues every five seconds until
  // cancel_refresh_timer stops it.
  refresh_handle = timeout(mastership_refresh, nullptr, 5 * hz);
  refresh_armed = true;
}

extern "C" void mastership_refresh(void *) {
  // The timer has just fired, so its handle is no longer pending and must not be cancelled.
  // Product 15 needs register accesses and defers them through the flag; for the others the work
  // is little more than rearming, so it runs right here.
  refresh_armed = false;
  if (qrv_product_type == 15)
    qrv_timo_master_refresh = 1;
  else
    mastership_refresh_work(nullptr);
}

extern "C" void boot_mastership_relinquish(void) {
  if (mastership_debug) kern_log(LOG_DEBUG, "%s", "boot_mastership_relinquish");
  // An engine without the re_master capability set has nothing to hand over, but the product's own
  // reboot step below runs regardless.
  if (qrv_cap_p->re_master) mastership_relinquish_work(kReasonShutdown);
  platform_boot_mastership_relinquish(qrv_product_type);
}

// Adapts boot_mastership_relinquish to the two-argument form of a shutdown handler; both arguments
// are ignored.
extern "C" void boot_mastership_relinquish_handler(void *, int) { boot_mastership_relinquish(); }

extern "C" void do_global_chassis_switchover_cleanup(void) {
  mnh_handle_in_flight();
  rnh_noref_cleanup();
  (void)sysctl_mastership_vpls(nullptr);
}

// --- The server TNP address ---------------------------------------------------------------

namespace {
// The same address can have a neighbour on several units, so the lookup is repeated until it finds
// none. Address 0 means no address and deletes nothing.
void delete_all_at(uint32_t addr) {
  struct tnp_neighbor *n;
  while (addr != 0 && (n = tnp_neighbor_lookup(addr, nullptr)) != nullptr) tnp_neighbor_delete(n);
}

// Adds the server's neighbour on a logical unit of the local node; false
// when the unit has no TNP family.
bool add_server_neighbor(uint32_t addr, const tnp_neighbor *local, struct ifl *ifl, int hop_rule) {
  uint32_t flags;
  // False tells the caller that the unit lacks the TNP family, before anything is added.
  if (!qrv_tnp_ifl_family(ifl, &flags)) return false;
  // The hop count starts at 0 if bit 0 of the flags is set and at 1 otherwise. A PSD replaces it
  // with its own count, and that takes precedence over hop_rule. MTU and link address are copied
  // from the local node's neighbour.
  tnp_hello_entry d = {local->nbr_mtu, static_cast<uint8_t>((flags & 1) ? 0 : 1), addr};
  if (qrv_in_psd())
    d.hopcount = static_cast<uint8_t>(get_hopcount_for_psd(ifl, nullptr));
  else if (hop_rule)
    d.hopcount = static_cast<uint8_t>(get_hopcount_for_switch_re(ifl));
  (void)tnp_neighbor_add(&d, 0, local->nbr_lnkhdr.ether_dhost, 0, ifl, 0);
  return true;
}
}  // namespace

// Moves the server address to addr, or clears it with 0, and returns 1 on success. It needs a
// neighbour at tnp_local_addr as the template for the new entries; without one, or without the TNP
// server feature, it returns 0 and changes nothing.
extern "C" int set_server_tnp_address(uint32_t addr) {
  struct tnp_neighbor *local = tnp_neighbor_lookup(tnp_local_addr, nullptr);
  if (local == nullptr || !re_has(RE_F_TNP_SERVER)) return 0;
  if (!product_in(35, 44)) delete_all_at(tnp_addr_chassis_server);
  // In a PSD the address is rebuilt with the domain's prefix and id, keeping bits 16 to 23 and the
  // low six: 0x02050001 with id 3 becomes 0x3e050301. Zero is left alone, or a request to clear
  // would turn into a real address.
  if (qrv_in_psd() && addr != 0)
    addr = (addr & 0xff0000) | static_cast<uint32_t>(sctl_sd_psd_id & 31) << 8 | (addr & 63) | 0x3e000000;
  // Stored before any neighbour is added, so the new address stays in force even when a later step
  // returns 0.
  tnp_addr_chassis_server = addr;
  kern_log(LOG_INFO, "setting server address to 0x%08X\n", addr);
  // Removes entries already held at the new address before fresh ones are added.
  delete_all_at(addr);
  if (set_tnp_server_virt_address != nullptr) set_tnp_server_virt_address(addr, local, 1);
  if (!add_server_neighbor(addr, local, local->nbr_ifl, switch_chassis_re())) {
    kern_log(LOG_CRIT, "tnp family not configured for ifl %s.%d\n", qrv_tnp_ifl_name(local->nbr_ifl),
             qrv_tnp_ifl_unit(local->nbr_ifl));
    return 0;
  }
  if (set_tnp_server_virt_address != nullptr) set_tnp_server_virt_address(addr, local, 0);
  if (switch_chassis_re()) {
    struct ifl *ifl = local->nbr_ifl;
    // The server must be reachable over further units that carry the local address. The walk
    // continues from the unit just found and stops after four, or earlier when there is no next
    // one.
    for (int i = 0; i < 4; i++) {
      struct tnp_neighbor *next = tnp_neighbor_lookup_next(tnp_local_addr, ifl);
      if (next == nullptr) break;
      ifl = next->nbr_ifl;
      (void)add_server_neighbor(addr, local, ifl, 1);
    }
  } else if (qrv_product_type != 4 && qrv_product_type != 15 && !switch_chassis_product()) {
    // These products reach the server over a second unit as well. Having no alternate counts as
    // failure, though the neighbour on the first unit stays in place.
    struct tnp_neighbor *alt = tnp_neighbor_lookup_alternate(tnp_local_addr, local->nbr_ifl);
    if (alt == nullptr) return 0;
    if (!add_server_neighbor(addr, local, alt->nbr_ifl, 0))
      kern_log(LOG_ERR, "tnp family not configured for ifl %s.%d\n", qrv_tnp_ifl_name(alt->nbr_ifl),
             qrv_tnp_ifl_unit(alt->nbr_ifl));
  }
  return 1;
}

// Corrects the two mismatches between state and address: a master whose server node is 6 takes the
// master address, and a backup whose server node is 1 clears it. With state 0 and address
// 0x02000001 the node is 1, so the address becomes 0. Other combinations are left alone.
extern "C" void set_server_tnp_address_from_state(void) {
  uint32_t node = tnp_addr_chassis_server & 63;
  if (tnp_master_re == 1 && node == 6)
    (void)set_server_tnp_address(master_server_addr());
  else if (tnp_master_re == 0 && node == 1)
    (void)set_server_tnp_address(0);
}

extern "C" void sc_remove_server_virt_tnp_nbrs(uint32_t addr) { delete_all_at(addr); }

extern "C" int sc_set_tnp_virt_addr(uint32_t addr, struct tnp_neighbor *local, int before) {
  if (before) {
    // The first call clears neighbours at both the old and the new virtual address, then remembers
    // the new one for the second call. An address whose low six bits are zero names no node and
    // gets no virtual address.
    sc_remove_server_virt_tnp_nbrs(tnp_addr_virt_chassis_server);
    uint32_t v = (addr & 63) != 0 ? tnp_sys_addr_set_virtual_cid(addr) : 0;
    sc_remove_server_virt_tnp_nbrs(v);
    tnp_addr_virt_chassis_server = v;
    return 1;
  }
  if (addr != 0 && tnp_addr_virt_chassis_server != 0 &&
      !add_server_neighbor(tnp_addr_virt_chassis_server, local, local->nbr_ifl, 0)) {
    kern_log(LOG_CRIT, "tnp family not configured for ifl %s.%d\n", qrv_tnp_ifl_name(local->nbr_ifl),
             qrv_tnp_ifl_unit(local->nbr_ifl));
    return 0;
  }
  return 1;
}

// --- Transitions ---------------------------------------------------------------------------

extern "C" int transition_to_master(int old) {
  // The result is 0 when done, -1 when the sysctl should report success without starting the
  // keepalive, and otherwise an error number handed to the writer. An engine that is rebooting or
  // has switched over on failure refuses with 1.
  if (rebooting || qrv_switchover_on_failure) return 1;
  // The local address already has the master's node number, so recording the state is enough.
  if ((tnp_local_addr & 63) == 1) {
    set_master_state(1);
    return -1;
  }
  kern_log(LOG_NOTICE, "mastership: routing engine %d becoming master\n", qrv_re_slotid);
  // The hardware claim comes before any announcement: if it fails, peers and callbacks never hear
  // of a new master.
  int error = platform_become_master(qrv_product_type);
  if (error != 0) {
    kern_log(LOG_NOTICE, "mastership: returned %d. Failed to become masters \n", error);
    return error;
  }
  post_ifstate("mastership: \t\trouting engine became master\n");
  set_master_state(1);
  rt_cleanup_public_clones();
  // The callback is told of a move from backup only, not from FPC, whose state is 2.
  if (old == 0 && plev_switchover_callback != nullptr) plev_switchover_callback(1);
  if (!nmchassis_cluster_is_enabled()) {
    if (set_server_tnp_address(master_server_addr()) == 0) return -1;
  } else {
    uint32_t a = nmchassis_make_local_tnp_addr(1);
    if (set_server_tnp_address(a) == 0) return -1;
    // Must follow set_server_tnp_address, which finds its template neighbour through the old
    // tnp_local_addr.
    tnp_local_addr = a;
  }
  if (qrv_cap_p->sys_master_copy || qrv_cap_p->sys_backup) do_global_chassis_switchover_cleanup();
  cleanup_peers(1);
  return 0;
}

extern "C" int transition_to_backup(int old) {
  set_master_state(0);
  // The local node is itself at the server address, so neither the address nor the peers are
  // touched.
  if (tnp_local_addr == tnp_addr_chassis_server) return 0;
  if (set_server_tnp_address(product_in(35, 44) ? 6 : 0) == 0) return 0;
  post_ifstate("mastership: \t\trouting engine becoming backup\n");
  if (old == 1) {
    // Only a former master has something to give up. This reason is logged as voluntary unless
    // qrv_switchover_on_failure is set.
    if (!switch_chassis_product()) mastership_relinquish_work(kReasonComponent);
    cleanup_peers(0);
  }
  int error = platform_become_backup();
  if (error != 0) kern_log(LOG_NOTICE, "platform_become_backup: ret %d", error);
  return 0;
}

// Leaves the server address alone; peers are cleaned up only when the engine was master.
extern "C" int transition_to_fpc(int old) {
  set_master_state(2);
  if (old == 1) cleanup_peers(0);
  return 0;
}

// --- Sysctls ---------------------------------------------------------------------------------

namespace {
// A write of 0, 1 or 2 names a state. A larger number means master and is also the keepalive time
// in seconds, so the daemon holds mastership by repeating it. Reads return the current state and
// end at the newptr test.
int sysctl_mastership(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int old = tnp_master_re;
  int value = old;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // A state is 0, 1 or 2; anything below names none and changes nothing.
  if (value < 0) return EINVAL;
  int k = 0;
  // Writing 30 gives k = 30 and value = 1: become or stay master, and give up unless written again
  // within 30 seconds.
  if (value > 2) {
    k = value;
    value = 1;
  }
  if (panicstr != nullptr) return EPERM;
  // Repeating the same state without a time changes nothing. A repeated keepalive has k set and
  // goes on to rearm the timer.
  if (value == old && k == 0) {
    platform_sysctl_mastership();
    return 0;
  }
  // Without a local TNP address there is no neighbour to work from, so the products allowed here
  // only record the state; the rest get EINVAL.
  if (tnp_local_addr == 0) {
    platform_sysctl_mastership();
    if (qrv_product_type != 1 && qrv_product_type != 35 && !switch_chassis_product() && !qrv_product_simulation)
      return EINVAL;
    set_master_state(value);
    return 0;
  }
  // The old deadline and any request it raised are dropped before the transition, so a keepalive
  // that arrives just in time is not undone by a pending relinquish.
  if (!switch_chassis_product()) cancel_relinquish_timer();
  qrv_timo_master_relinquish = 0;
  qrv_timo_master_relinquish_reason = 0;
  if (value != old) {
    if (value == 1) {
      int r = transition_to_master(old);
      // The transition stopped early without an error to report, so no refresh or deadline is
      // started.
      if (r == -1) return 0;
      if (r != 0) return r;
    } else if (value == 0) {
      return transition_to_backup(old);
    } else {
      return transition_to_fpc(old);
    }
  }
  platform_sysctl_mastership();
  if (value == 1 && !switch_chassis_product()) {
    // The refresh runs at once, without waiting five seconds for the first timer, and only then
    // does the new deadline start.
    mastership_refresh_work(nullptr);
    arm_relinquish_timer(k);
  }
  return 0;
}

int sysctl_master_alive_interval(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int old = refresh_timeout, v = old;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  // Writing 0 restores the default: from 60 it gives 21. The register is written only if the
  // resulting value differs from the old one.
  if (v == 0 && old != 0) v = 21;
  refresh_timeout = v;
  if (v != old) platform_master_alive_interval(qrv_product_type, v);
  return 0;
}

// The software-only chassis's own server neighbour on the loopback unit
// lo0.32768: a non-zero value makes this engine the chassis server, 0 takes
// the neighbour away. Clustered and domain engines learn their server
// elsewhere.
int vorline_tnp;

int sysctl_vorline_tnp(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int v = vorline_tnp;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  vorline_tnp = v;
  if (!nmchassis_cluster_is_enabled() && !qrv_in_psd()) {
    struct ifl *lo = qrv_tnp_find_unit("lo0", 32768);
    if (lo == nullptr) return ENOENT;
    // Built like the master address outside a PSD: chassis id 2 gives 0x02000001.
    uint32_t addr = static_cast<uint32_t>(tnp_chassis_id & 63) << 24 | 1;
    struct tnp_neighbor *n = tnp_neighbor_lookup(addr, lo);
    if (v != 0) {
      tnp_addr_chassis_server = addr;
      // An existing neighbour is kept, so writing a non-zero value again adds no duplicate. The
      // link address is all zero because the loopback has no peer to address.
      if (n == nullptr) {
        const tnp_hello_entry d = {QRV_TNP_SERVER_MTU, 0, addr};
        const uint8_t zero[6] = {};
        (void)tnp_neighbor_add(&d, 0, zero, 0, lo, 0);
      }
      tnp_local_addr = addr;
    } else {
      if (n != nullptr) tnp_neighbor_delete(n);
      tnp_local_addr = 0;
    }
  }
  // Reached for any accepted value, 0 included, and in clusters and PSDs too, so the engine counts
  // as master afterwards.
  tnp_master_re = 1;
  return 0;
}

int sysctl_mastership_keepalive(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int error = sysctl_handle_int(oidp, &mastership_keepalive, 0, req);
  // A plain read has no newptr and logs nothing.
  if (error == 0 && req->newptr != nullptr && mastership_debug)
    kern_log(LOG_DEBUG, "mastership: keepalive %d secs\n", mastership_keepalive);
  return error;
}
}  // namespace

SYSCTL_PROC(_hw_re, OID_AUTO, mastership, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, master_alive_interval, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            sysctl_master_alive_interval, "I", "");
SYSCTL_PROC(_hw_re, OID_AUTO, mastership_keepalive, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mastership_keepalive,
            "I", "Mastership keepalive interval");
SYSCTL_PROC(_hw_re, OID_AUTO, vorline_tnp, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_vorline_tnp, "I", "");

// Timers go first so that none fires into the cleared state. The mastership state and the TNP
// addresses are not reset here.
extern "C" void qrv_mastership_reset(void) {
  cancel_relinquish_timer();
  cancel_refresh_timer();
  qrv_timo_master_refresh = qrv_timo_master_relinquish = qrv_timo_master_relinquish_reason = 0;
  refresh_timeout = 21;
  mastership_keepalive = 2;
  mastership_debug = 0;
  set_tnp_server_virt_address = nullptr;
  plev_switchover_callback = nullptr;
  chsmb_failures = 0;
}
