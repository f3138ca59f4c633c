// Enumeration of a new device on a hub port: addressing, descriptors and
// quirks, power budget, the offer to drivers whole, by interface and
// generically; the device information record, disconnect and the event
// queue. The hub is a scripted device at address 1 on the test controller;
// its children hang under a device of the test's own with USB client
// drivers of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/malloc.h"

namespace {

using fakehc::answer;
using fakehc::bytes;

// Runs usbd_new_device against scripted devices and looks at the result from three sides: the port
// and bus records, the children created under thub, and the messages and events that come out. The
// four client drivers note an offer in probes and then accept by vendor, interface class or the
// generic flag, so the descriptors scripted in newdev decide who attaches. SetUp leaves a hub at
// address 1 and an empty event queue; a typical test then fills newdev.configs, calls enumerate()
// and reads port.device. usb_disconnect_port undoes an enumeration, after which the same port can
// be used for another.
std::vector<std::string> probes;  // "<driver> <interface number or -1>"

struct usb_attach_arg *uaa_of(device_t dev) { return static_cast<struct usb_attach_arg *>(device_get_ivars(dev)); }

// Whole devices of vendor 0x1111.
int whole_probe(device_t dev) {
  auto *uaa = uaa_of(dev);
  probes.push_back("twhole " + std::to_string(uaa->ifaceno));
  // Accepts at the first stage only, where no interface is set and the generic flag is off. 0 is
  // the best value a newbus probe can return; the -10 and -100 of the other drivers rank below it.
  return uaa->iface == nullptr && !uaa->usegeneric && uaa->vendor == 0x1111 ? 0 : ENXIO;
}
// Interfaces of class 0x0a and 0x0b.
int iface_probe(device_t dev, int cls, const char *name) {
  auto *uaa = uaa_of(dev);
  // The offer is noted before the decision, so probes shows refused offers as well.
  probes.push_back(std::string(name) + " " + std::to_string(uaa->ifaceno));
  return uaa->iface != nullptr && uaa->iface->idesc->bInterfaceClass == cls ? -10 : ENXIO;
}
int ifa_probe(device_t dev) { return iface_probe(dev, 0x0a, "tifa"); }
int ifb_probe(device_t dev) { return iface_probe(dev, 0x0b, "tifb"); }
int generic_probe(device_t dev) {
  auto *uaa = uaa_of(dev);
  probes.push_back("tgen " + std::to_string(uaa->ifaceno));
  return uaa->usegeneric ? -100 : ENXIO;
}
int ok_attach(device_t) { return 0; }
int ok_detach(device_t) { return 0; }

const kobj_method_entry whole_methods[] = {KOBJMETHOD(device_probe, whole_probe),
                                           KOBJMETHOD(device_attach, ok_attach),
                                           KOBJMETHOD(device_detach, ok_detach), KOBJMETHOD_END};
const kobj_method_entry ifa_methods[] = {KOBJMETHOD(device_probe, ifa_probe), KOBJMETHOD(device_attach, ok_attach),
                                         KOBJMETHOD(device_detach, ok_detach), KOBJMETHOD_END};
const kobj_method_entry ifb_methods[] = {KOBJMETHOD(device_probe, ifb_probe), KOBJMETHOD(device_attach, ok_attach),
                                         KOBJMETHOD(device_detach, ok_detach), KOBJMETHOD_END};
const kobj_method_entry generic_methods[] = {KOBJMETHOD(device_probe, generic_probe),
                                             KOBJMETHOD(device_attach, ok_attach),
                                             KOBJMETHOD(device_detach, ok_detach), KOBJMETHOD_END};
int hub_probe(device_t) { return 0; }
const kobj_method_entry hub_methods[] = {KOBJMETHOD(device_probe, hub_probe), KOBJMETHOD(device_attach, ok_attach),
                                         KOBJMETHOD_END};

struct kobj_class whole_driver = {"twhole", whole_methods, 0, nullptr, 0, nullptr};
struct kobj_class ifa_driver = {"tifa", ifa_methods, 0, nullptr, 0, nullptr};
struct kobj_class ifb_driver = {"tifb", ifb_methods, 0, nullptr, 0, nullptr};
struct kobj_class generic_driver = {"tgen", generic_methods, 0, nullptr, 0, nullptr};
struct kobj_class hub_driver = {"thub", hub_methods, 0, nullptr, 0, nullptr};

device_t hub_device, usb_device;

// Does its work once per process. The client drivers join the device class of thub, so newbus
// tries them for whatever child the USB code adds under hub_device.
void build_tree() {
  if (hub_device != nullptr) return;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &hub_driver);
  hub_device = device_add_child(root_bus, "thub", 0);
  ASSERT_EQ(device_probe_and_attach(hub_device), 0);
  devclass_t dc = devclass_find("thub");
  for (kobj_class_t d : {&whole_driver, &ifa_driver, &ifb_driver, &generic_driver})
    (void)devclass_add_driver(dc, d);
}

int children(device_t dev) {
  device_t *list;
  int n;
  if (device_get_children(dev, &list, &n) != 0) return -1;
  kern_free(list, M_TEMP);
  return n;
}

struct usb_enum : testing::Test {
  fakehc::controller hc;
  fakehc::scripted_device hubdev, newdev;
  struct usbd_dev_rec *hub = nullptr;
  struct usbd_port_rec port{};

  void SetUp() override {
    build_tree();
    capture::take();
    probes.clear();
    usb_device = fakehc::bus_device();
    hc.bus.bdev = usb_device;
    // Address 1 belongs to the hub; the rest goes to the new device, including requests sent to
    // address 0 before it has an address of its own.
    hc.control = [this](const usb_device_request_t &r, const bytes &out) {
      return hc.addr == 1 ? hubdev(r, out) : newdev(r, out);
    };
    hub = fakehc::new_device(hc, 1);
    port.power = 500;
    port.portno = 1;
    port.parent = hub;
    // Vendor 0x2222 is one twhole refuses, so by default the device falls through to the interface
    // drivers.
    newdev.device = fakehc::device_desc(0x2222, 0x0001, 0x0102);
    newdev.strings = {{0, fakehc::string_desc(u"\x0409")},
                      {1, fakehc::string_desc(u"  Halvern  ")},
                      {2, fakehc::string_desc(u"Widget")}};
    while (usb_get_next_event(&last_event)) {
    }
  }
  void TearDown() override {
    // The order matters: the port record points at the hub, so the child goes before the hub is
    // freed, and the queue is drained last because the disconnect adds an event.
    if (port.device != nullptr) usb_disconnect_port(&port, hub_device);
    fakehc::free_device(hub);
    while (usb_get_next_event(&last_event)) {
    }
  }
  int enumerate() { return usbd_new_device(hub_device, &hc.bus, 1, USB_SPEED_FULL, 1, &port); }
  std::vector<std::string> child_names() {
    std::vector<std::string> v;
    for (int i = 0; port.device->subdevs != nullptr && port.device->subdevs[i] != nullptr; i++)
      v.push_back(device_get_nameunit(port.device->subdevs[i]));
    return v;
  }
  struct usb_event last_event;
};

TEST_F(usb_enum, whole_device_driver) {
  newdev.device = fakehc::device_desc(0x1111, 0x0001, 0x0102);
  newdev.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)})};
  ASSERT_EQ(enumerate(), 0);
  struct usbd_dev_rec *d = port.device;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->address, 2);
  EXPECT_EQ(hc.bus.devices[2], d);
  EXPECT_EQ(d->config, 0);  // a whole-device driver configures it itself
  EXPECT_EQ(child_names(), (std::vector<std::string>{"twhole0"}));
  EXPECT_EQ(UGETW(d->def_ep_desc.wMaxPacketSize), 8);
  EXPECT_GT(d->cookie, 0);
  // The attach event carries the device's strings, trimmed.
  ASSERT_EQ(usb_get_next_event(&last_event), 1);
  EXPECT_EQ(last_event.ue_type, USB_EVENT_DEVICE_ATTACH);
  EXPECT_STREQ(last_event.u.ue_device.udi_vendor, "Halvern");
  EXPECT_STREQ(last_event.u.ue_device.udi_product, "Widget");
  EXPECT_STREQ(last_event.u.ue_device.udi_release, "1.02");
  EXPECT_EQ(last_event.u.ue_device.udi_addr, 2);
  EXPECT_EQ(last_event.u.ue_device.udi_power, 100u);
  EXPECT_STREQ(last_event.u.ue_device.udi_devnames[0], "twhole0");
  EXPECT_EQ(last_event.u.ue_device.udi_cookie, static_cast<uint32_t>(d->cookie));

  usb_disconnect_port(&port, hub_device);
  EXPECT_EQ(capture::take(), "twhole0: at thub0 port 1 (addr 2) disconnected\ntwhole0: detached\n");
  EXPECT_EQ(port.device, nullptr);
  EXPECT_EQ(hc.bus.devices[2], nullptr);
  EXPECT_EQ(children(hub_device), 0);
  ASSERT_EQ(usb_get_next_event(&last_event), 1);
  EXPECT_EQ(last_event.ue_type, USB_EVENT_DEVICE_DETACH);
}

TEST_F(usb_enum, composite_device_interfaces_go_to_different_drivers) {
  newdev.configs = {fakehc::config(1, 0x80, 50,
                                   {fakehc::iface(0, 0, 1, 0x0a), fakehc::endpoint(0x81, UE_INTERRUPT, 8, 10),
                                    fakehc::iface(1, 0, 0, 0x0c), fakehc::iface(2, 0, 0, 0x0b)})};
  ASSERT_EQ(enumerate(), 0);
  struct usbd_dev_rec *d = port.device;
  EXPECT_EQ(d->config, 1);
  EXPECT_EQ(child_names(), (std::vector<std::string>{"tifa0", "tifb0"}));
  // ifacenums runs parallel to subdevs: tifa0 holds interface 0 and tifb0 interface 2, while
  // interface 1, of class 0x0c, matched no driver.
  EXPECT_EQ(d->ifacenums[0], 0);
  EXPECT_EQ(d->ifacenums[1], 2);
  // No child is left over for the interface nobody took.
  EXPECT_EQ(children(hub_device), 2);
  // The whole device was offered first, to every driver.
  EXPECT_EQ(std::count(probes.begin(), probes.end(), "twhole -1"), 1);
  // At least one, not exactly one, because newbus may call the winning probe again before it
  // attaches. "tifb 1" is an offer that was refused.
  EXPECT_GE(std::count(probes.begin(), probes.end(), "tifb 1"), 1);
  EXPECT_GE(std::count(probes.begin(), probes.end(), "tifb 2"), 1);
  usb_disconnect_port(&port, hub_device);
  EXPECT_EQ(capture::take(),
            "tifa0: at thub0 port 1 (addr 2) disconnected\ntifa0: detached\n"
            "tifb0: at thub0 port 1 (addr 2) disconnected\ntifb0: detached\n");
  EXPECT_EQ(children(hub_device), 0);
}

TEST_F(usb_enum, without_any_driver_the_generic_probe_runs) {
  newdev.device = fakehc::device_desc(0x2222, 0x0001, 0x0102, 0, 2);
  // Neither class 0x0c nor 0x0d has a driver, so both configurations are tried in vain before the
  // generic offer, for which the first is set again.
  newdev.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0c)}),
                    fakehc::config(2, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0d)})};
  ASSERT_EQ(enumerate(), 0);
  EXPECT_EQ(child_names(), (std::vector<std::string>{"tgen0"}));
  EXPECT_EQ(port.device->config, 1);  // back on the first configuration
  EXPECT_EQ(probes.back(), "tgen -1");
  EXPECT_EQ(children(hub_device), 1);
}

TEST_F(usb_enum, no_free_address) {
  struct usbd_dev_rec dummy = {};
  // Address 1 is the hub, so filling 2 and up leaves nothing free. A single local record serves
  // for all these slots, and they are cleared at the end because it dies with the test.
  for (int a = 2; a < USB_MAX_DEVICES; a++) hc.bus.devices[a] = &dummy;
  EXPECT_EQ(enumerate(), USBD_NO_ADDR);
  EXPECT_EQ(capture::take(), "usb0: No free USB addresses, new device ignored.\n");
  EXPECT_EQ(port.device, nullptr);
  for (int a = 2; a < USB_MAX_DEVICES; a++) hc.bus.devices[a] = nullptr;
}

TEST_F(usb_enum, refused_set_address_resets_the_port_three_times) {
  // The address is tried up to 15 times, with a port reset after the 4th, 8th and 12th failure. So
  // 15 refusals use up all tries, 14 let the last one succeed after the same 3 resets, 4 need 5
  // calls and 1 reset, and 3 need 4 calls and none.
  struct row {
    int refusals;
    int status;
    int resets;
  } rows[] = {{15, USBD_SET_ADDR_FAILED, 3}, {14, 0, 3}, {4, 0, 1}, {3, 0, 0}};
  newdev.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)})};
  for (const row &r : rows) {
    newdev.refuse_set_address = r.refusals;
    newdev.set_address_calls = 0;
    hubdev.port_features.clear();
    EXPECT_EQ(enumerate(), r.status) << r.refusals;
    EXPECT_EQ(newdev.set_address_calls, std::min(r.refusals + 1, 15));
    int resets = static_cast<int>(std::count(hubdev.port_features.begin(), hubdev.port_features.end(),
                                             std::make_pair(1, static_cast<int>(UHF_PORT_RESET))));
    EXPECT_EQ(resets, r.resets) << r.refusals;
    if (r.status == 0) {
      usb_disconnect_port(&port, hub_device);
    } else {
      EXPECT_EQ(port.device, nullptr);
      EXPECT_EQ(hc.bus.devices[2], nullptr);
    }
    capture::take();
  }
  EXPECT_EQ(children(hub_device), 0);
}

TEST_F(usb_enum, configuration_failures) {
  bytes short_total = fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)});
  // Bytes 2 and 3 are the little-endian wTotalLength, made 4 here, less than the 9 bytes of the
  // configuration descriptor itself.
  short_total[2] = 4;
  short_total[3] = 0;
  // The first row asks for 250 * 2 = 500 mA from a port that has 100. The second declares two
  // endpoints but supplies one, so the walk through the descriptors runs out of data.
  struct row {
    const char *name;
    bytes config;
    uint16_t power;
    int status;
    std::string message;
  } rows[] = {
      {"500 mA on a 100 mA port", fakehc::config(1, 0x80, 250, {fakehc::iface(0, 0, 0, 0x0a)}), 100,
       USBD_NO_POWER,
       "usb0: device addr 2 (config 1) exceeds power budget, 500 mA > 100 mA\n"
       "thub0: port 1, set config at addr 2 failed\n"},
      {"endpoint list cut short",
       fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 2, 0x0a), fakehc::endpoint(0x81, UE_BULK, 64)}), 500,
       USBD_INVAL,
       "usbd_fill_iface_data: bad descriptor(s): out of data\nthub0: port 1, set config at addr 2 failed\n"},
      {"wTotalLength below 9", short_total, 500, USBD_INVAL, "thub0: port 1, set config at addr 2 failed\n"},
  };
  usb_status_t st;  // the first small buffer makes the fragment block, kept for good
  ASSERT_EQ(usbd_get_device_status(hub, &st), 0);
  for (const row &r : rows) {
    newdev.configs = {r.config};
    port.power = r.power;
    // Taken per row and compared after the failure: whatever the attempt allocated from M_USB has
    // to be given back on the error path.
    int64_t held = kmem::blocks(M_USB);
    EXPECT_EQ(enumerate(), r.status) << r.name;
    EXPECT_EQ(capture::take(), r.message) << r.name;
    EXPECT_EQ(port.device, nullptr);
    EXPECT_EQ(hc.bus.devices[2], nullptr);
    EXPECT_EQ(children(hub_device), 0) << r.name;
    EXPECT_EQ(kmem::blocks(M_USB), held) << r.name;
  }
}

TEST_F(usb_enum, power_and_quirks) {
  // How self_powered comes about: 0x40 alone settles it without the device's word, 0xc0 claims
  // both and the device status decides, 0x80 means bus power whatever the device reports. In the
  // fifth row the UQ_BUS_POWERED quirk overrides 0x40, and in the sixth the quirk leaves the power
  // result alone.
  struct row {
    uint16_t vendor, product, release;
    uint8_t attrs;
    bool reports_self;
    uint32_t quirks;
    int self_powered;
  } rows[] = {
      {0x2222, 1, 0x0100, 0x40, false, 0, 1},
      {0x2222, 1, 0x0100, 0xc0, true, 0, 1},
      {0x2222, 1, 0x0100, 0xc0, false, 0, 0},
      {0x2222, 1, 0x0100, 0x80, true, 0, 0},
      {0x0711, 0x0100, 0x0102, 0x40, true, UQ_BUS_POWERED, 0},
      {0x1608, 0x0001, 0x0094, 0x80, false, UQ_SWAP_UNICODE, 0},
  };
  for (const row &r : rows) {
    newdev.device = fakehc::device_desc(r.vendor, r.product, r.release);
    newdev.configs = {fakehc::config(1, r.attrs, 10, {fakehc::iface(0, 0, 0, 0x0a)})};
    newdev.self_powered = r.reports_self;
    ASSERT_EQ(enumerate(), 0);
    EXPECT_EQ(port.device->quirks->uq_flags, r.quirks);
    EXPECT_EQ(port.device->self_powered, r.self_powered) << std::hex << int(r.attrs);
    EXPECT_EQ(port.device->power, 20);
    struct usb_device_info di;
    // With 0 as the last argument the device's own strings are not used, so the vendor shows as a
    // number though newdev has a name for it.
    usbd_fill_deviceinfo(port.device, &di, 0);
    EXPECT_EQ(di.udi_power, r.self_powered ? 0u : 20u);
    EXPECT_STREQ(di.udi_vendor, ("vendor 0x" + [&] {
                                  char b[8];
                                  snprintf(b, sizeof b, "%04x", r.vendor);
                                  return std::string(b);
                                }())
                                    .c_str());
    usb_disconnect_port(&port, hub_device);
    capture::take();
  }
}

TEST_F(usb_enum, device_info_of_a_hub_with_twenty_ports) {
  newdev.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)})};
  ASSERT_EQ(enumerate(), 0);
  struct usbd_dev_rec *d = port.device;
  // A hub record made up on the stack and hung on an ordinary device. It is unhooked right after
  // the call, or the disconnect in TearDown would find a hub record that points into a dead frame.
  struct usbd_hub_rec hr = {};
  struct usbd_port_rec ports[20] = {};
  hr.hubdesc.bNbrPorts = 20;
  hr.ports = ports;
  const uint16_t status[] = {UPS_PORT_ENABLED | UPS_PORT_POWER, UPS_SUSPEND | UPS_PORT_POWER, UPS_PORT_POWER, 0};
  // The status pattern repeats every four ports as enabled, suspended, powered, off, giving 0xff,
  // 0xfe, 0xfd, 0xfc. Port index 5 would be suspended, 0xfe, but has a device and shows its
  // address, 1. The check covers the 16 port entries of the record, though udi_nports still says
  // 20.
  for (int i = 0; i < 20; i++) USETW(ports[i].status.wPortStatus, status[i % 4]);
  ports[5].device = hub;
  d->hub = &hr;
  struct usb_device_info di;
  usbd_fill_deviceinfo(d, &di, 1);
  d->hub = nullptr;
  EXPECT_EQ(di.udi_nports, 20u);
  const uint8_t want[16] = {0xff, 0xfe, 0xfd, 0xfc, 0xff, 1, 0xfd, 0xfc,
                            0xff, 0xfe, 0xfd, 0xfc, 0xff, 0xfe, 0xfd, 0xfc};
  EXPECT_EQ(bytes(di.udi_ports, di.udi_ports + 16), bytes(want, want + 16));
  EXPECT_EQ(di.udi_bus, 0);
  EXPECT_STREQ(di.udi_vendor, "Halvern");
  EXPECT_STREQ(di.udi_devnames[0], "tifa0");
  EXPECT_STREQ(di.udi_devnames[1], "");
  char line[USB_DEVINFO_LEN];
  usbd_devinfo(d, 3, line);
  EXPECT_STREQ(line, "Halvern Widget, class 0/0, rev 1.10/1.02, addr 2, iclass 10/0");
}

TEST_F(usb_enum, port_reset) {
  // A finished reset is seen on the first read. A status without the connect bit, meaning the
  // device left, also ends the wait with 0. A device that stays connected while the change bit
  // never comes is polled 10 times and then times out.
  struct row {
    uint16_t status, change;
    int result;
    int status_reads;
  } rows[] = {
      {UPS_CURRENT_CONNECT_STATUS, UPS_C_PORT_RESET, 0, 1},
      {0, 0, 0, 1},
      {UPS_CURRENT_CONNECT_STATUS, 0, USBD_TIMEOUT, 10},
  };
  for (const row &r : rows) {
    hubdev.port_status = r.status;
    hubdev.port_change = r.change;
    hc.setups.clear();
    usb_port_status_t ps;
    EXPECT_EQ(usbd_reset_port(hub, 2, &ps), r.result);
    int reads = 0;
    for (auto &s : hc.setups) reads += s[0] == UT_READ_CLASS_OTHER;
    EXPECT_EQ(reads, r.status_reads);
    // s[0] is the request type and s[2] the low byte of wValue, the feature. The change bit is
    // acknowledged as the last request, and only when the reset completed with the device still
    // there.
    bool cleared = hc.setups.back()[0] == UT_WRITE_CLASS_OTHER && hc.setups.back()[2] == UHF_C_PORT_RESET;
    EXPECT_EQ(cleared, r.change != 0 && r.status != 0);
  }
}

// The event queue.
TEST_F(usb_enum, events_keep_the_newest_hundred) {
  // ue_bus serves as a serial number. Of 150 events the queue keeps 100, so numbers 0 to 49 are
  // dropped and 50 to 149 come out in the order they went in.
  for (int i = 0; i < 150; i++) {
    struct usb_event ue = {};
    ue.u.ue_ctrlr.ue_bus = i;
    usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);
  }
  EXPECT_EQ(usb_nevents, 100);
  for (int i = 50; i < 150; i++) {
    ASSERT_EQ(usb_get_next_event(&last_event), 1);
    EXPECT_EQ(last_event.u.ue_ctrlr.ue_bus, i);
    EXPECT_EQ(last_event.ue_type, USB_EVENT_CTRLR_ATTACH);
  }
  EXPECT_EQ(usb_get_next_event(&last_event), 0);
}

TEST_F(usb_enum, device_detach_takes_its_driver_events) {
  newdev.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)})};
  ASSERT_EQ(enumerate(), 0);
  struct usbd_dev_rec *d = port.device;
  // One driver event is for the new device and one for the hub. With the attach event from
  // enumerate() that makes 3; the test drivers queue none themselves.
  usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, d, d->subdevs[0]);
  usbd_add_drv_event(USB_EVENT_DRIVER_ATTACH, hub, hub_device);
  EXPECT_EQ(usb_nevents, 3);
  usb_disconnect_port(&port, hub_device);
  std::vector<int> types;
  std::vector<std::string> names;
  while (usb_get_next_event(&last_event)) {
    types.push_back(last_event.ue_type);
    if (last_event.ue_type == USB_EVENT_DRIVER_ATTACH) names.push_back(last_event.u.ue_driver.ue_devname);
  }
  // The disconnect removes the driver event of the device and leaves the hub's, then adds the
  // detach at the end. The device's own attach event stays.
  EXPECT_EQ(types, (std::vector<int>{USB_EVENT_DEVICE_ATTACH, USB_EVENT_DRIVER_ATTACH, USB_EVENT_DEVICE_DETACH}));
  EXPECT_EQ(names, (std::vector<std::string>{"thub0"}));
}

}  // namespace

namespace {

// A configuration whose value is 0 is released like any other when the
// device is configured again.
TEST_F(usb_enum, configuration_value_zero_is_released_on_reconfiguration) {
  newdev.configs = {fakehc::config(0, 0x80, 50, {fakehc::iface(0, 0, 1, 0x0c), fakehc::endpoint(0x81, UE_BULK, 64)})};
  ASSERT_EQ(enumerate(), 0);
  struct usbd_dev_rec *d = port.device;
  ASSERT_NE(d->cdesc, nullptr);
  int64_t held = kmem::blocks(M_USB);
  // Each round allocates a descriptor, an interface array and an endpoint array, and has to free
  // the previous three; a value of 0 mistaken for "not configured" would leave 9 extra blocks.
  for (int i = 0; i < 3; i++) ASSERT_EQ(usbd_set_config_index(d, 0, 1), 0);
  EXPECT_EQ(kmem::blocks(M_USB), held);
  // With a pipe open on it the configuration stays.
  struct usbd_pipe_rec *p;
  ASSERT_EQ(usbd_open_pipe(&d->ifaces[0], 0x81, 0, &p), 0);
  // Replacing the configuration would free the endpoint the pipe refers to, so it is refused until
  // the pipe is closed.
  EXPECT_EQ(usbd_set_config_index(d, 0, 1), USBD_IN_USE);
  EXPECT_EQ(usbd_close_pipe(p), 0);
  EXPECT_EQ(usbd_set_config_index(d, -1, 1), 0);
  EXPECT_EQ(d->cdesc, nullptr);
  EXPECT_EQ(kmem::blocks(M_USB), held - 3);  // the descriptor, the interfaces, the endpoints
}

}  // namespace
