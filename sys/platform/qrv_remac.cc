// Serial ids and internal MAC addresses. One board family reads its serial
// number from a 1-Wire chip on a board register bit; user space stores the
// chassis serial id. The internal Ethernet ports towards the forwarding
// engines and towards the other routing engine get names recorded here at
// start-up and MAC addresses formed from the slot and chassis, so that
// each port's address is predictable.

#include "platform/qrv_remac.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "nettnp/tnp.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" {
char re_serialid_str[30];
char chassis_serialid[20];
uint8_t macaddrs[16];
const char *const qrv_re_mac_prefix[6] = {"fxp", "bcm", "em", "bce", "bge", "ixgbe"};
}

// --- The 1-Wire serial-number chip --------------------------------------------

namespace {

constexpr u_int kLinePort = 0x193;
constexpr uint8_t kLine = 0x08;
constexpr uint8_t kReadRom = 0x0f;
constexpr int kSerialTries = 10;

// The line's port with the other bits as they were when the read began.
struct one_wire {
  uint8_t others;

  one_wire() : others(static_cast<uint8_t>(inb(kLinePort) & ~kLine)) {}
  void set_val(bool high) const { outb(kLinePort, static_cast<uint8_t>(others | (high ? kLine : 0))); }
  static bool read_val() { return (inb(kLinePort) & kLine) != 0; }

  // The port accesses around a wait take about 6 µs of it.
  static void us_delay(int n) { DELAY(n > 5 ? n - 6 : 0); }

  // Polls every 10 µs for the level, within the budget; whether it came.
  static bool wait_for(bool level, int budget) {
    for (;;) {
      if (read_val() == level) return true;
      if (budget <= 0) return false;
      us_delay(10);
      budget -= 10;
    }
  }

  void reset() const {
    set_val(false);
    us_delay(480);
    set_val(true);
    (void)wait_for(true, 5);
    (void)wait_for(false, 60);  // the presence pulse
    us_delay(240);
  }

  void write_byte(uint8_t b) const {
    for (int i = 0; i < 8; i++, b >>= 1) {
      set_val(false);
      if (b & 1) {
        us_delay(5);
        set_val(true);
        us_delay(105);
      } else {
        us_delay(105);
        set_val(true);
      }
    }
    us_delay(105);
  }

  uint8_t read_byte() const {
    uint8_t b = 0;
    for (int i = 0; i < 8; i++) {
      set_val(false);
      us_delay(5);
      set_val(true);
      us_delay(10);
      if (read_val()) b = static_cast<uint8_t>(b | 1 << i);
      us_delay(105);
    }
    return b;
  }
};

}  // namespace

extern "C" uint8_t dallas_crc(const uint8_t *bytes) {
  uint8_t crc = 0;
  for (int i = 0; i < 8; i++) {
    uint8_t b = bytes[i];
    for (int bit = 0; bit < 8; bit++, b >>= 1) {
      bool mix = ((crc ^ b) & 1) != 0;
      crc >>= 1;
      if (mix) crc ^= 0x8c;
    }
  }
  return crc;
}

extern "C" uint8_t dallas_get_serialid(char *out) {
  one_wire w;
  uint8_t rom[8];
  w.reset();
  w.write_byte(kReadRom);
  for (uint8_t &b : rom) b = w.read_byte();
  // The CRC byte first, the family code last.
  snprintf(out, 17, "%02x%02x%02x%02x%02x%02x%02x%02x", rom[7], rom[6], rom[5], rom[4], rom[3], rom[2], rom[1],
           rom[0]);
  return dallas_crc(rom);
}

extern "C" void re_type2_init_re_serialid(void) {
  char id[17] = {};
  for (int i = 0; i < kSerialTries; i++) {
    if (dallas_get_serialid(id) == 0) {
      strlcpy(re_serialid_str, id, sizeof re_serialid_str);
      return;
    }
  }
  kern_log(LOG_ALERT, "Routing Engine Slot %d FAILED CRC on Serial ID = %s\n", qrv_re_slotid, id);
  strlcpy(re_serialid_str, "CRC Failed", sizeof re_serialid_str);
}

extern "C" void init_re_serialid(void *) { this_re->init_re_serialid(); }
SYSINIT(init_re_serialid, SI_SUB_CONFIGURE, SI_ORDER_ANY, init_re_serialid, nullptr);

// --- Sysctls ---------------------------------------------------------------------

namespace {

int sysctl_re_serialid(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2, (void)oidp;
  if (re_serialid_str[0] == '\0') return 0;
  return SYSCTL_OUT(req, re_serialid_str, strlen(re_serialid_str) + 1);
}

bool named_chassisd(struct thread *td) {
  return td != nullptr && td->td_proc != nullptr && strncmp(td->td_proc->p_comm, "chassisd", 8) == 0;
}

int sysctl_chassis_serialid(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  struct thread *td = req->td != nullptr ? req->td : curthread;
  if (int error = suser(td); error != 0) return error;
  char old[sizeof chassis_serialid];
  memcpy(old, chassis_serialid, sizeof old);
  int error = sysctl_handle_string(oidp, chassis_serialid, sizeof chassis_serialid, req);
  if (error != 0 || req->newptr == nullptr) return error;
  if (!named_chassisd(td)) {
    memcpy(chassis_serialid, old, sizeof old);
    return EPERM;
  }
  return 0;
}

}  // namespace

SYSCTL_DECL(_hw_re);
SYSCTL_PROC(_hw_re, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_re_serialid, "A", "");
SYSCTL_NODE(_hw, OID_AUTO, chassis, CTLFLAG_RW, 0, "");
SYSCTL_PROC(_hw_chassis, OID_AUTO, serialid, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_chassis_serialid, "A",
            "");
SYSCTL_OPAQUE(_hw_chassis, OID_AUTO, macaddrs, CTLFLAG_RW, macaddrs, sizeof macaddrs, "i2c_macaddr_",
              "chassis mac addresses");

// --- Internal port names ---------------------------------------------------------------

namespace {

constexpr int kMaxLoc = 6, kMaxType = 5, kMaxCplane = 1;

char *cplane_name(int cplane) { return cplane == 0 ? qrv_re_to_pfe_ifd_name : qrv_re_to_ore_ifd_name; }

struct re_port_map_entry *map_of(int type) { return this_re->port_map[type]; }

void unsupported_chassis(int loc, int type, int cplane, int dual) {
  printf("Error: RE plugged in an unsupported chassis 0x%x, loc=%d, type=%d, cplane=%d dual=%d \n", qrv_product_type,
         loc, type, cplane, dual);
}

bool in_range(int loc, int type, int cplane) { return loc <= kMaxLoc && type <= kMaxType && cplane <= kMaxCplane; }
bool fixed_args(int loc, int type, int cplane) { return loc == 7 && type == 6 && cplane == 2; }

}  // namespace

extern "C" void qrv_form_re_mac_name(const char *prefix, int unit, int cplane) {
  if (cplane != 0 && cplane != 1) panic("%s: Unsupported cplane %d\n", "qrv_form_re_mac_name", cplane);
  snprintf(cplane_name(cplane), sizeof qrv_re_to_pfe_ifd_name, "%s%d", prefix, unit);
}

extern "C" void qrv_re_set_ifd_mac(int loc, int type, int cplane) {
  if (loc < 0 || type < 0 || cplane < 0 || !in_range(loc, type, cplane))
    panic("%s: invoked with invalid arguments loc=%d, type=%d, cplane=%d\n", "qrv_re_set_ifd_mac", loc, type, cplane);
  struct re_port_map_entry *map = map_of(type);
  if (map == nullptr) {
    printf("Error: RE does not have MAC map for mac type %d (%s), %p\n", type, qrv_re_mac_prefix[type],
           static_cast<const void *>(this_re->port_map));
  } else {
    for (struct re_port_map_entry *e = map; e->loc != 255; e++) {
      if (e->loc != static_cast<uint32_t>(loc) || e->claimed) continue;
      e->claimed = 1;
      qrv_form_re_mac_name(qrv_re_mac_prefix[type], static_cast<int>(e->unit), cplane);
      return;
    }
    printf("Error: Could not find entry for MAC loc %d in %s map \n", loc, qrv_re_mac_prefix[type]);
  }
  printf("Error: Could not set RE's IFD MAC for cplane %d \n", cplane);
}

extern "C" void qrv_re_mac_lun_incr(int loc, int type) {
  if (loc < 0 || type < 0 || loc > kMaxLoc || type > kMaxType)
    panic("%s: invoked with invalid arguments loc=%d, type=%d\n", "qrv_re_mac_lun_incr", loc, type);
  struct re_port_map_entry *map = map_of(type);
  if (map == nullptr) {
    printf("Error: RE does not have MAC map for mac type %d (%s)\n", type, qrv_re_mac_prefix[type]);
    return;
  }
  for (struct re_port_map_entry *e = map; e->loc != 255; e++)
    if (e->loc == static_cast<uint32_t>(loc)) e->unit++;
}

extern "C" int qrv_form_re_mac_addr(const char *name, uint8_t *mac) {
  if (name == nullptr || name[0] == '\0' || mac == nullptr) panic("%s: invalid arguments\n", "qrv_form_re_mac_addr");
  auto matches = [name](const char *role) { return role[0] != '\0' && strncmp(name, role, strlen(role)) == 0; };
  bool pfe = matches(qrv_re_to_pfe_ifd_name), ore = matches(qrv_re_to_ore_ifd_name);
  if (!pfe && !ore) return 0;
  if (pfe && ore) panic("%s: IFD %s name matches both to_pfe and to_ore ifds\n", "qrv_form_re_mac_addr", name);
  int chassis = nmchassis_cluster_is_enabled() ? nmchassis_get_local_chassis_id() : tnp_chassis_id;
  mac[0] = 0x02;
  mac[1] = static_cast<uint8_t>(qrv_re_slotid);
  mac[2] = ore ? 1 : 0;
  mac[3] = static_cast<uint8_t>(chassis);
  mac[4] = 0;
  mac[5] = qrv_re_slotid == 0 ? 4 : 5;
  return 1;
}

// --- The boards' set-up of the two roles ----------------------------------------------------

extern "C" void unsupported_set_etherinfo(int, int, int, int) {}

extern "C" void re_type1_set_etherinfo_single(int loc, int type, int cplane, int dual) {
  if (fixed_args(loc, type, cplane) && !dual)
    qrv_re_set_ifd_mac(1, QRV_MAC_FXP, 0);
  else
    unsupported_chassis(loc, type, cplane, dual);
}

extern "C" void re_type2_set_etherinfo(int loc, int type, int cplane, int dual) {
  if (!dual) {
    if (fixed_args(loc, type, cplane))
      qrv_re_set_ifd_mac(1, QRV_MAC_FXP, 0);
    else
      unsupported_chassis(loc, type, cplane, dual);
    return;
  }
  if (!in_range(loc, type, cplane)) {
    unsupported_chassis(loc, type, cplane, dual);
    return;
  }
  if (cplane == 0) {
    qrv_re_mac_lun_incr(1, QRV_MAC_FXP);
    qrv_re_set_ifd_mac(loc, type, 0);
    qrv_re_set_ifd_mac(1, QRV_MAC_FXP, 1);
  } else {
    printf("Error: RE only supports re_to_pfe MAC on CB, loc=%d type=%d, cplane=%d dual=%d\n", loc, type, cplane,
           dual);
  }
}

extern "C" void re_type4_set_etherinfo(int loc, int type, int cplane, int dual) {
  if (!dual) {
    if (fixed_args(loc, type, cplane)) {
      qrv_re_set_ifd_mac(1, QRV_MAC_EM, 0);
      return;
    }
    unsupported_chassis(loc, type, cplane, dual);
    if (qrv_re_type == 4 && (qrv_product_type == 21 || qrv_product_type == 34)) {
      printf("Allowing RE type %d in chassis 0x%x\n", qrv_re_type, qrv_product_type);
      qrv_re_set_ifd_mac(1, QRV_MAC_EM, 0);
    }
    return;
  }
  if (!in_range(loc, type, cplane)) {
    unsupported_chassis(loc, type, cplane, dual);
    return;
  }
  if (cplane == 0) {
    if (type == QRV_MAC_EM) qrv_re_mac_lun_incr(1, QRV_MAC_EM);
    qrv_re_set_ifd_mac(loc, type, 0);
    qrv_re_set_ifd_mac(1, QRV_MAC_EM, 1);
  } else if (cplane == 1) {
    if (type == QRV_MAC_EM) qrv_re_mac_lun_incr(loc, QRV_MAC_EM);
    qrv_re_set_ifd_mac(1, QRV_MAC_EM, 0);
    qrv_re_set_ifd_mac(loc, type, 1);
  } else {
    printf("Error: Unknown cplane=%d, loc=%d type=%d, dual=%d\n", cplane, loc, type, dual);
  }
}

extern "C" void re_type15_set_etherinfo(int loc, int type, int cplane, int dual) {
  if (dual && fixed_args(loc, type, cplane)) {
    qrv_re_set_ifd_mac(1, QRV_MAC_EM, 0);
    qrv_re_set_ifd_mac(1, QRV_MAC_EM, 1);
  } else {
    unsupported_chassis(loc, type, cplane, dual);
  }
}

extern "C" void qrv_remac_reset(void) {
  qrv_re_port_maps_reset();
  re_serialid_str[0] = chassis_serialid[0] = '\0';
  qrv_re_to_pfe_ifd_name[0] = qrv_re_to_ore_ifd_name[0] = '\0';
  memset(macaddrs, 0, sizeof macaddrs);
}
