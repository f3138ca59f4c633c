// The interface layer on one booted hosted kernel: start-up has built the
// .local. device and the reserved local units, and the one-second timer
// runs from the kernel's own clock. Init is this binary's program; one row
// of the system-call table prints what it finds. A second boot's init asks
// the interface ioctls on a local datagram socket from user mode, before
// and after a row attaches two devices as a driver would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_in_process.h"
#include "imgact_hosted.h"
#include "net/if_ioctl.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

constexpr int32_t kChecks = 214, kEnd = 215, kReport = 216, kDevices = 217;
constexpr int kAllDone = 43;

void result(const char *name, long v) { fprintf(stderr, "RESULT %s %ld\n", name, v); }

int fired;
void watchdog(ifd_t *) { fired++; }
int sleeper;

int run_checks(struct thread *td, void *) {
  ifd_t *l = ifd_find(".local.", 7);
  result("local_found", l == &ifd_local);
  result("local_index", l ? l->ifd_index : -1);
  result("local_flags", l ? l->ifd_flags : -1);
  result("local_status", l ? static_cast<long>(l->ifd_status) : -1);
  result("local_gen", l ? static_cast<long>(l->ifd_gennum) : -1);
  for (uint32_t i = 0; i < 3; i++) {
    ifl_t *u = ifl_lookup_index(i);
    char name[32];
    snprintf(name, sizeof name, "unit%u_channel", i);
    result(name, u != nullptr && u->ifl_dev == l ? static_cast<long>(u->ifl_channel) : -1);
  }
  int transit = -1;
  size_t len = sizeof transit;
  (void)kernel_sysctlbyname(td, "net.transit_re", &transit, &len, nullptr, 0, nullptr, 0);
  result("transit_re", transit);
  // The aggregate limits as the product leaves them.
  for (const char *name : {"net.link.agg.agg_max_links", "net.link.agg.ae_max_links"}) {
    int v = -1;
    len = sizeof v;
    (void)kernel_sysctlbyname(td, name, &v, &len, nullptr, 0, nullptr, 0);
    result(name, v);
  }
  int64_t bw = -1;
  len = sizeof bw;
  (void)kernel_sysctlbyname(td, "net.link.agg.agg_max_bandwidth", &bw, &len, nullptr, 0, nullptr, 0);
  // In two halves: the results are ints.
  result("agg_max_bandwidth_hi", static_cast<long>(static_cast<uint64_t>(bw) >> 32));
  result("agg_max_bandwidth_lo", static_cast<long>(static_cast<uint64_t>(bw) & 0xffffffffu));

  // A countdown of two seconds on the running timer.
  struct iftimer t{nullptr, watchdog, 0, 2};
  iftimer_add(&t);
  int ticks = 0;
  while (fired == 0 && ticks < 5 * hz) {
    (void)tsleep(&sleeper, PZERO, "ifwait", hz / 10);
    ticks += hz / 10;
  }
  iftimer_remove(&t);
  result("watchdog_fired", fired);
  result("watchdog_after_ticks", ticks);
  td->td_retval[0] = 0;
  return 0;
}

// Devices as a driver attaches them, for the user program's ioctls:
// "io0" running, with a link-level address and unit 0 whose IPv4 family has
// one address (its second next hop carries 10.0.0.1); "io1" with unit 3 and
// no addressed unit.
struct sockaddr_blob {
  uint8_t b[16];
};
sockaddr_blob io0_lladdr = {{8, 18, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
sockaddr_blob io0_inet = {{16, 2, 0, 0, 10, 0, 0, 1}};
rnh_t io0_nh;
ifd_t io_dev[2];
ifl_t io_unit[2];
iff_t io_family;
ifa_t io_addr;

int make_devices(struct thread *td, void *) {
  const char *names[2] = {"io0", "io1"};
  for (int i = 0; i < 2; i++) {
    strcpy(io_dev[i].ifd_name, names[i]);
    if (ifd_attach(&io_dev[i]) != 0) return EIO;
  }
  io_dev[0].ifd_flags = IFDF_RUNNING;
  io_dev[0].ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(&io0_lladdr);
  io_unit[0].ifl_subunit = 0;
  io_unit[1].ifl_subunit = 3;
  for (int i = 0; i < 2; i++)
    if (ifl_attach(&io_dev[i], &io_unit[i]) != 0) return EIO;
  io_family.iff_af = 2;
  if (iff_attach(&io_unit[0], &io_family) != 0) return EIO;
  io0_nh.rnh_addr = &io0_inet;
  io_addr.ifa_iff = &io_family;
  io_addr.ifa_nh[1] = &io0_nh;
  io_family.iff_addrs = &io_addr;
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kAllDone);
}

void ifnet_init_main() {
  usys::call(kChecks, {});
  usys::call(kEnd, {});
}

// The user program's findings: (key, value) printed as a result row.
const char *const kKeys[] = {"socket",      "local_flags_error", "conf_error",    "conf_len",
                             "small_error", "small_len",         "unknown_error", "devices",
                             "io0_flags",   "io0_7_flags",       "list_len",      "list_names",
                             "list_inet",   "list_empty",        "olist_len",     "olist_inet_family",
                             "olist_lladdr_family"};
int report(struct thread *td, void *uap) {
  const int32_t *a = static_cast<const int32_t *>(uap);
  if (a[0] >= 0 && a[0] < static_cast<int32_t>(sizeof kKeys / sizeof kKeys[0])) result(kKeys[a[0]], a[1]);
  td->td_retval[0] = 0;
  return 0;
}

// Init of the ioctl boot, on one local datagram socket: SIOCGIFFLAGS of
// ".local." (not a unit name: the name check refuses it), the interface
// list in a buffer with room (only the engines' tap pseudo-device: the
// local device is never listed) and in one of 16 bytes, and the flags of a
// device nothing has.
void ifioctl_main() {
  constexpr int kStartDevices = 9;
  constexpr int32_t kSocket = 97, kIoctl = 54, kLocal = 1, kDgram = 2;
  constexpr uint32_t kReq = 0, kConf = 128, kList = 256, kRoom = 4096;
  uint32_t sp = user_esp() - 64;
  sp -= kList + kRoom;
  const uint32_t base = sp;
  user_set_esp(sp - 64);
  auto put = [](int key, int32_t v) { usys::call(kReport, {key, v}); };
  int32_t so = usys::call(kSocket, {kLocal, kDgram, 0});
  put(0, so);

  struct ifreq r = {};
  strncpy(r.ifr_name, ".local.", sizeof r.ifr_name);
  user_store(base + kReq, &r, sizeof r);
  put(1, usys::call(kIoctl, {so, static_cast<int32_t>(SIOCGIFFLAGS), static_cast<int32_t>(base + kReq)}));

  struct ifconf c = {kRoom, base + kList};
  user_store(base + kConf, &c, sizeof c);
  put(2, usys::call(kIoctl, {so, static_cast<int32_t>(SIOCGIFCONF), static_cast<int32_t>(base + kConf)}));
  user_load(base + kConf, &c, sizeof c);
  put(3, static_cast<int32_t>(c.ifc_len));

  c = {16, base + kList};
  user_store(base + kConf, &c, sizeof c);
  put(4, usys::call(kIoctl, {so, static_cast<int32_t>(SIOCGIFCONF), static_cast<int32_t>(base + kConf)}));
  user_load(base + kConf, &c, sizeof c);
  put(5, static_cast<int32_t>(c.ifc_len));

  strncpy(r.ifr_name, "nosuch0", sizeof r.ifr_name);
  user_store(base + kReq, &r, sizeof r);
  put(6, usys::call(kIoctl, {so, static_cast<int32_t>(SIOCGIFFLAGS), static_cast<int32_t>(base + kReq)}));

  // With devices: the flags of a name without a dot (the first unit) and of
  // a unit that does not exist, and both list forms.
  put(7, usys::call(kDevices, {}));
  auto flags_of = [&](const char *name) -> int32_t {
    struct ifreq q = {};
    strncpy(q.ifr_name, name, sizeof q.ifr_name);
    user_store(base + kReq, &q, sizeof q);
    if (usys::call(kIoctl, {so, static_cast<int32_t>(SIOCGIFFLAGS), static_cast<int32_t>(base + kReq)}) != 0)
      return -1;
    user_load(base + kReq, &q, sizeof q);
    uint16_t f;
    memcpy(&f, reinterpret_cast<const uint8_t *>(&q) + 60, 2);
    return f;
  };
  put(8, flags_of("io0"));
  put(9, flags_of("io0.7"));
  struct ifreq e[12];
  auto list = [&](uint32_t cmd) -> int32_t {
    struct ifconf lc = {kRoom, base + kList};
    user_store(base + kConf, &lc, sizeof lc);
    if (usys::call(kIoctl, {so, static_cast<int32_t>(cmd), static_cast<int32_t>(base + kConf)}) != 0) return -1;
    user_load(base + kConf, &lc, sizeof lc);
    user_load(base + kList, e, sizeof e);
    return static_cast<int32_t>(lc.ifc_len);
  };
  // The devices attached at start-up come first: the engines' tap
  // pseudo-device, the static GRE, IP-IP, PIM decapsulation and
  // encapsulation and multicast tunnel devices and the discard, loopback
  // and label-switched devices, in any order.
  auto addr = [&](int i) { return reinterpret_cast<const uint8_t *>(&e[kStartDevices + i]) + 60; };
  auto named = [&](int i, const char *name) { return strcmp(e[i].ifr_name, name) == 0; };
  put(10, list(SIOCGIFCONF));
  bool start_devices = true;
  for (const char *name : {"tap", "gre", "ipip", "pimd", "pime", "mtun", "dsc", "lo0", "lsi"}) {
    bool seen = false;
    for (int i = 0; i < kStartDevices; i++) seen = seen || named(i, name);
    start_devices = start_devices && seen;
  }
  put(11, start_devices && named(kStartDevices, "io0") && named(kStartDevices + 1, "io0.0") &&
              named(kStartDevices + 2, "io1.3"));
  put(12, addr(1)[0] == 16 && addr(1)[1] == 2 && addr(1)[4] == 10 && addr(1)[7] == 1);
  put(13, addr(2)[0] == 16 && addr(2)[1] == 0);
  put(14, list(OSIOCGIFCONF));
  uint16_t fam;
  memcpy(&fam, addr(1), 2);
  put(15, fam);
  memcpy(&fam, addr(0), 2);
  put(16, fam);
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("ifnettest", ifnet_init_main);
  hosted_program_register("ifioctltest", ifioctl_main);
  sysent[kChecks] = {0, run_checks, 0};
  sysent[kEnd] = {0, end_run, 0};
  sysent[kReport] = {2, report, 0};
  sysent[kDevices] = {0, make_devices, 0};
}
SYSINIT(ifnet_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

TEST(ifnet_boot, TheLocalDeviceReservedUnitsAndTheTimer) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted ifnettest\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const testboot::run r = testboot::boot(root, {});
  testboot::remove_image(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;
  EXPECT_EQ(r.result("local_found"), 1) << c;
  EXPECT_EQ(r.result("local_index"), 0) << c;
  EXPECT_EQ(r.result("local_flags"), 0x103) << c;
  EXPECT_EQ(r.result("local_status"), 0x10) << c;
  EXPECT_EQ(r.result("local_gen"), 1) << c;
  EXPECT_EQ(r.result("unit0_channel"), 1) << c;
  EXPECT_EQ(r.result("unit1_channel"), 0) << c;
  EXPECT_EQ(r.result("unit2_channel"), 2) << c;
  EXPECT_EQ(r.result("transit_re"), 1) << c;
  EXPECT_EQ(r.result("net.link.agg.agg_max_links"), 8) << c;
  EXPECT_EQ(r.result("net.link.agg.ae_max_links"), 8) << c;
  // 159,232,000,000 = 37 x 2^32 + 318,210,048: all of it, not its low half.
  EXPECT_EQ(r.result("agg_max_bandwidth_hi"), 37) << c;
  EXPECT_EQ(r.result("agg_max_bandwidth_lo"), 318210048) << c;
  EXPECT_EQ(r.result("watchdog_fired"), 1) << c;
  // Index 0 is .local.: the watchdog gets it. Two one-second steps, give
  // or take the phase of the first.
  EXPECT_GE(r.result("watchdog_after_ticks"), 1) << c;
}

TEST(ifnet_boot, InterfaceIoctlsFromUserModeOnALocalSocket) {
  const std::string root = testboot::root_image({{"sbin/init", "#hosted ifioctltest\\n"}});
  if (root.empty()) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  const testboot::run r = testboot::boot(root, {});
  testboot::remove_image(root);
  const std::string &c = r.console;
  ASSERT_EQ(r.exit_code, kAllDone) << c;
  EXPECT_GE(r.result("socket"), 0) << c;
  EXPECT_EQ(r.result("local_flags_error"), -EINVAL) << c;
  EXPECT_EQ(r.result("conf_error"), 0) << c;
  EXPECT_EQ(r.result("conf_len"), 9 * 76)
      << "the tap pseudo-device, the static GRE, IP-IP, PIM and multicast tunnel devices and dsc, lo0 and lsi\n"
      << c;
  EXPECT_EQ(r.result("small_error"), 0) << c;
  EXPECT_EQ(r.result("small_len"), 0) << c;
  EXPECT_EQ(r.result("unknown_error"), -ENXIO) << c;

  ASSERT_EQ(r.result("devices"), 0) << c;
  EXPECT_EQ(r.result("io0_flags"), IFF_UP | IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX) << c;
  EXPECT_EQ(r.result("io0_7_flags"), IFF_RUNNING | IFF_MULTICAST | IFF_BROADCAST | IFF_SIMPLEX)
      << "no such unit: not up\n" << c;
  // The device with its link-level address, the unit's one address, and
  // the device without an addressed unit once, under its last unit's name.
  EXPECT_EQ(r.result("list_len"), 12 * 76) << c;
  EXPECT_EQ(r.result("list_names"), 1) << c;
  EXPECT_EQ(r.result("list_inet"), 1) << c;
  EXPECT_EQ(r.result("list_empty"), 1) << c;
  EXPECT_EQ(r.result("olist_len"), 12 * 76) << c;
  EXPECT_EQ(r.result("olist_inet_family"), 2) << "the old form starts with the family\n" << c;
  EXPECT_EQ(r.result("olist_lladdr_family"), 18) << c;
}

}  // namespace
