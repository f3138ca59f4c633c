// Boot devices: each board's table of the devices its BIOS boots from, the
// conversions between their names and the BIOS's mask bits and numbers for
// the boot settings, the device this boot came from and the root it
// implies, and what happens to the boot list when a disk fails.

#include "platform/qrv_bootdev.h"

#include "dev/smbus/smb_ctlr.h"
#include "platform/qrv_mastership.h"
#include "platform/qrv_syscaps.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/callout.h"
#include "sys/pcpu.h"
#include "sys/uio.h"


#define BOOTDEV_END {nullptr, 0, -1, 0}

extern "C" {
const struct pavrin_bootdev pavrin_std_bootdevs[] = {
    {"pcmcia-flash", 8, 3, 0}, {"compact-flash", 4, 2, 1}, {"disk", 2, 1, 2}, {"lan", 1, 0, 0}, BOOTDEV_END};
const struct pavrin_bootdev pavrin_legacy_chassis_bootdevs[] = {
    {"floppy", 8, 3, 0}, {"compact-flash", 4, 2, 1}, {"disk", 2, 1, 3}, {"lan", 1, 0, 0}, BOOTDEV_END};
const struct pavrin_bootdev pavrin_re_type4_legacy_chassis_bootdevs[] = {
    {"floppy", 8, 3, 0}, {"compact-flash", 4, 2, 1}, {"disk", 2, 1, 3}, {"lan", 1, 0, 0}, BOOTDEV_END};
const struct pavrin_bootdev pavrin_re_type4_bootdevs[] = {{"pcmcia-flash", 16, 4, 0}, {"pcmcia-flash-1", 8, 3, 0},
                                                          {"compact-flash", 4, 2, 1}, {"disk", 2, 1, 2},
                                                          {"lan", 1, 0, 0},           BOOTDEV_END};
const struct pavrin_bootdev pavrin_vorline_bootdevs[] = {{"usb", 16, 4, 5},
                                                         {"compact-flash", 8, 3, 1},
                                                         {"recovery-compact-flash", 4, 2, 1},
                                                         {"removable-compact-flash", 2, 1, 3},
                                                         {"lan", 1, 0, 0},
                                                         BOOTDEV_END};
const struct pavrin_bootdev pavrin_re_type11_bootdevs[] = {
    {"usb", 8, 3, 0}, {"compact-flash", 4, 2, 1}, {"disk", 2, 1, 3}, {"lan", 1, 0, 0}, BOOTDEV_END};
const struct pavrin_bootdev pavrin_kelmar_bootdevs[] = {
    {"compact-flash", 32, 5, 1}, {"recovery-compact-flash", 16, 4, 2}, {"usb", 8, 3, 5}, BOOTDEV_END};
const struct pavrin_bootdev pavrin_dunsel_bootdevs[] = {{"compact-flash", 16, 4, 1},
                                                        {"recovery-compact-flash", 8, 3, 1},
                                                        {"removable-compact-flash", 4, 2, 3},
                                                        {"usb", 2, 1, 5},
                                                        BOOTDEV_END};
const struct pavrin_bootdev pavrin_re_type19_bootdevs[] = {
    {"usb", 8, 3, 0}, {"compact-flash", 4, 2, 0}, {"disk", 2, 1, 0}, {"lan", 1, 0, 0}, BOOTDEV_END};

const struct pavrin_bootdev *pavrin_bootdevs = pavrin_std_bootdevs;
const char *const qrv_boot_devices[6] = {nullptr, "ad0", "ad1", "ad2", "ad3", "da0"};

char currbootdev[64];
int currbootdev_num = -1;
int qrv_re_bdevstatus;
int hard_disk_only_config = 1;
int qrv_re_bootsuccess;
int reboot_on_diskfail;
int failover_on_diskfail;
int qrv_switchover_on_failure;
int qrv_reboot_on_disk_failure;
}

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, bdevstatus, CTLFLAG_RD, &qrv_re_bdevstatus, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, hard_disk_only_config, CTLFLAG_RD, &hard_disk_only_config, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, reboot_on_diskfail, CTLFLAG_RW, &reboot_on_diskfail, 0,
           "Enable reboot on hard disk failure");
SYSCTL_INT(_hw_re, OID_AUTO, failover_on_diskfail, CTLFLAG_RW, &failover_on_diskfail, 0,
           "Enable failover on hard disk failure");

// --- Names, masks and numbers --------------------------------------------------

extern "C" int pavrin_num_bootdevs(void) {
  int n = 0;
  while (pavrin_bootdevs[n].name != nullptr) n++;
  return n;
}

extern "C" const char *pavrin_bootnum_to_str(int bootnum) {
  for (const pavrin_bootdev *e = pavrin_bootdevs; e->name != nullptr; e++)
    if (e->bootnum == bootnum) return e->name;
  return "unknown";
}

extern "C" const char *pavrin_bootmask_to_str(uint32_t mask) {
  static char buf[128];
  buf[0] = '\0';
  for (const pavrin_bootdev *e = pavrin_bootdevs; e->name != nullptr; e++) {
    if ((e->mask & mask) == 0) continue;
    if (buf[0] != '\0') strlcat(buf, ",", sizeof buf);
    strlcat(buf, e->name, sizeof buf);
  }
  return buf;
}

extern "C" const struct pavrin_bootdev *pavrin_bootname_to_ent(const char *name, int len) {
  size_t n = len < 0 ? strlen(name) : static_cast<size_t>(len);
  for (const pavrin_bootdev *e = pavrin_bootdevs; e->name != nullptr; e++)
    if (strlen(e->name) == n && memcmp(e->name, name, n) == 0) return e;
  return nullptr;
}

extern "C" uint8_t pavrin_bootstr_to_mask(const char *s) {
  uint32_t mask = 0;
  for (;;) {
    const char *comma = strchr(s, ',');
    int len = comma != nullptr ? static_cast<int>(comma - s) : static_cast<int>(strlen(s));
    const pavrin_bootdev *e = pavrin_bootname_to_ent(s, len);
    if (e != nullptr) mask |= e->mask;
    if (comma == nullptr) break;
    s = comma + 1;
  }
  return static_cast<uint8_t>(mask);
}

extern "C" void qrv_set_bootdevs(uint8_t mask) {
  if (mask == 0) mask = this_re->def_bootmask;
  if (qrv_re_type > 43 || mask == 0) {
    kern_log(LOG_WARNING, "%s: bootdevs mask is 0, CMOS boot device mask not updated", "qrv_set_bootdevs");
    return;
  }
  this_re->set_bootdevs(mask);
}

namespace {
// The device's bit in the board's boot mask (0 when it cannot boot from
// it) and its status bit.
uint32_t device_bit(int dev) {
  if (dev < 0 || dev >= 11 || this_re->bootdev_bit[dev] >= 32) return 0;
  return 1u << this_re->bootdev_bit[dev];
}
uint32_t status_bit(int dev) { return (1u << dev) << 8; }

uint32_t platform_is_in_bootmask(int dev, uint8_t mask) {
  uint32_t in = mask & device_bit(dev);
  if (in == 0) qrv_re_bdevstatus |= static_cast<int>(status_bit(dev));
  return in;
}
}  // namespace

extern "C" int pavrin_is_in_bootmask(int dev) {
  uint8_t mask = this_re->get_bootdevs();
  if (mask == 0) return 1;
  return platform_is_in_bootmask(dev, mask) != 0;
}

extern "C" void pavrin_set_nextboot(char *name, size_t size) {
  if (size == 0) return;
  name[size - 1] = '\0';
  for (size_t i = size - 1; i-- > 0 && (name[i] == ' ' || name[i] == '\0');) name[i] = '\0';
  const pavrin_bootdev *e = pavrin_bootname_to_ent(name, -1);
  if (e == nullptr) e = pavrin_bootname_to_ent("compact-flash", -1);
  this_re->set_nextboot(static_cast<uint8_t>(e != nullptr ? e->bootnum : 2));
}

extern "C" void pavrin_nextboot_current(void) {
  if (!re_has(RE_F_NEXTBOOT_CURR) || currbootdev_num < 0) return;
  char name[64];
  strlcpy(name, pavrin_bootdevs[currbootdev_num].name, sizeof name);
  pavrin_set_nextboot(name, sizeof name);
}

// --- The current boot device and the root ------------------------------------------

extern "C" int platform_cookie_read(uint8_t addr, uint8_t cmd, int flags, int count, uint8_t *buf) {
  return smb_ctlr_read(addr, cmd, flags, count, buf);
}

extern "C" int pavrin_get_router_model(void) {
  uint8_t eeprom[116];
  if (platform_cookie_read(0x57, 0, SMB_F_QUIET, sizeof eeprom, eeprom) != 0) return -1;
  return eeprom[4] << 8 | eeprom[5];
}

extern "C" void pavrin_determine_currbootdev(int) {
  uint8_t mask = 0;
  uint8_t n = this_re->determine_currbootdev(&mask);
  if (n == 255) return;
  if (pavrin_get_router_model() == 0x502) pavrin_bootdevs = this_re->default_bootdevs;
  int num = pavrin_num_bootdevs();
  int i = 0;
  while (i < num && pavrin_bootdevs[i].bootnum != n) i++;
  // Backwards from the entry before it, round the table once: the BIOS
  // tried the devices after the one it was told to boot in that order.
  int found = i;
  int j = i;
  for (int step = 0; step < num; step++) {
    j = j == 0 ? num - 1 : j - 1;
    if (j == i) break;
    if (pavrin_bootdevs[j].mask & mask) {
      found = j;
      break;
    }
  }
  if (pavrin_bootdevs[found].name != nullptr)
    strlcpy(currbootdev, pavrin_bootdevs[found].name, sizeof currbootdev);
  else
    snprintf(currbootdev, sizeof currbootdev, "invalid-dev-%d", n);
  currbootdev_num = found;
}

namespace {
void pavrin_create_bootdev(const char *path, const char *alias) {
  if (rootvnode == nullptr) return;
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, curthread);
  if (namei(&nd) != 0) return;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  if (vp->v_type == VCHR && vp->v_rdev != nullptr) make_dev_alias(vp->v_rdev, "%s", alias);
  vrele(vp);
}
}  // namespace

extern "C" int pavrin_set_rootdev_to_bootdev(char *buf, size_t size) {
  if (this_re == nullptr || !re_has(RE_F_ROOT_BOOTDEV) || currbootdev_num < 0) return 0;
  uint32_t idx = pavrin_bootdevs[currbootdev_num].rootidx;
  if (idx == 0 || idx >= 6) return 0;
  const char *disk = qrv_boot_devices[idx];
  char part[32];
  snprintf(part, sizeof part, "%.31ss1a", disk);
  snprintf(buf, size, "ufs:/dev/%s", part);
  printf("Trying to create bootdev, rootpartition %s\n", part);
  for (char s = 'a'; s <= 'e'; s++) {
    char path[32], alias[8];
    snprintf(path, sizeof path, "/dev/%.3ss1%c", disk, s);
    snprintf(alias, sizeof alias, "bo0s1%c", s);
    pavrin_create_bootdev(path, alias);
  }
  return 1;
}

// --- Disk failure ----------------------------------------------------------------

namespace {
bool reboot_requested;
bool switchover_requested;

const char *reboot_word(int how) { return how == 1 ? "Reboot" : "Halt"; }

void delayed_reboot_or_halt_on_diskfail(void *) {
  if (qrv_reboot_on_disk_failure != 0)
    panic(qrv_reboot_on_disk_failure == 1 ? "%s: A reboot request was already made ?\n"
                                          : "%s: A halt request was already made ?\n",
          "delayed_reboot_or_halt_on_diskfail");
  qrv_reboot_on_disk_failure = reboot_on_diskfail;
  printf("Delayed %s requested due to disk failure\n", reboot_word(reboot_on_diskfail));
}
}  // namespace

extern "C" void pavrin_remove_from_bootmask(int dev) {
  if (!re_has(RE_F_DISKFAIL_MASK) || dev < 0 || dev > 23) return;
  if (qrv_re_bdevstatus & (1 << dev)) return;
  qrv_re_bdevstatus |= 1 << dev;
  uint8_t mask = static_cast<uint8_t>(this_re->get_bootdevs() & ~device_bit(dev));
  int unit = 0;
  while (unit < 4 && this_re->disk_bootdev[unit] != static_cast<uint32_t>(dev)) unit++;
  if (hard_disk_only_config == 0 && (mask & (device_bit(6) | device_bit(10))) != 0) {
    this_re->set_bootdevs(mask);
    printf("ad%d removed from the boot list\n", unit);
  } else {
    printf("ad%d not removed from the boot list as there will be no boot device for the next boot\n", unit);
  }
  if (qrv_cap_p->re_master && failover_on_diskfail && !switchover_requested) {
    switchover_requested = true;
    mastership_relinquish(0);
    qrv_switchover_on_failure = 1;
    printf("Switchover requested due to disk failure\n");
  }
  if (reboot_on_diskfail != 0 && !reboot_requested) {
    reboot_requested = true;
    if (qrv_switchover_on_failure) {
      timeout(delayed_reboot_or_halt_on_diskfail, nullptr, 60 * hz);
    } else {
      qrv_reboot_on_disk_failure = reboot_on_diskfail;
      printf("%s requested due to disk failure\n", reboot_word(reboot_on_diskfail));
    }
  }
}

// Starts a new boot's disk-failure record (tests boot many boards in one
// process).
extern "C" void pavrin_bootdev_reset(void) {
  reboot_requested = switchover_requested = false;
  qrv_switchover_on_failure = 0;
  qrv_reboot_on_disk_failure = 0;
  qrv_re_bdevstatus = 0;
  currbootdev_num = -1;
  currbootdev[0] = '\0';
  hard_disk_only_config = 1;
}

// --- Sysctls -----------------------------------------------------------------------

namespace {
int sysctl_bootdevs(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  char buf[128] = {};
  uint8_t mask = this_re->get_bootdevs();
  int error;
  if (mask != 0) {
    strlcpy(buf, pavrin_bootmask_to_str(mask), sizeof buf);
    error = sysctl_handle_string(oidp, buf, sizeof buf, req);
  } else {
    error = req->newptr != nullptr ? sysctl_handle_string(oidp, buf, sizeof buf, req) : 0;
  }
  if (error != 0 || req->newptr == nullptr) return error;
  for (size_t i = strnlen(buf, sizeof buf - 1); i > 0 && buf[i - 1] == ' '; i--) buf[i - 1] = '\0';
  qrv_set_bootdevs(pavrin_bootstr_to_mask(buf));
  return 0;
}

int sysctl_nextbootdev(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  char buf[64] = {};
  uint8_t n = this_re->get_nextboot();
  int error;
  if (n != 255) {
    strlcpy(buf, pavrin_bootnum_to_str(n), sizeof buf);
    error = sysctl_handle_string(oidp, buf, sizeof buf, req);
  } else {
    error = req->newptr != nullptr ? sysctl_handle_string(oidp, buf, sizeof buf, req) : 0;
  }
  if (error != 0 || req->newptr == nullptr) return error;
  pavrin_set_nextboot(buf, sizeof buf);
  return 0;
}

int bootsuccess_value;

int sysctl_bootsuccess(SYSCTL_HANDLER_ARGS) {
  (void)arg1, (void)arg2;
  int v = bootsuccess_value;
  int error = sysctl_handle_int(oidp, &v, 0, req);
  if (error != 0 || req->newptr == nullptr) return error;
  qrv_re_bootsuccess = 1;
  bootsuccess_value = this_re->set_boot_success(v);
  return 0;
}
}  // namespace

SYSCTL_PROC(_machdep, OID_AUTO, bootdevs, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_bootdevs, "A", "");
SYSCTL_PROC(_machdep, OID_AUTO, nextbootdev, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0, sysctl_nextbootdev, "A", "");
SYSCTL_PROC(_machdep, OID_AUTO, bootsuccess, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_bootsuccess, "I", "");
SYSCTL_STRING(_machdep, OID_AUTO, currbootdev, CTLFLAG_RD, currbootdev, 0, "");
