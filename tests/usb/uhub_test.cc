// The hub driver over scripted hubs and devices on the test controller:
// attach (descriptor reads, power, refusals), exploring (new devices,
// replugs, port errors), the child strings and detach.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kobj.h"

namespace {

using fakehc::answer;
using fakehc::bytes;

// Matches on the interface attach argument alone: an offer made without an interface gets ENXIO,
// so this driver takes only class 0x0a interfaces, the class the scripted devices a and b carry.
// The negative result is a successful match with a priority, which leaves room for a better one.
int leaf_probe(device_t dev) {
  auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(dev));
  return uaa->iface != nullptr && uaa->iface->idesc->bInterfaceClass == 0x0a ? -10 : ENXIO;
}
int leaf_attach(device_t) { return 0; }
int leaf_detach(device_t) { return 0; }
const kobj_method_entry leaf_methods[] = {KOBJMETHOD(device_probe, leaf_probe),
                                          KOBJMETHOD(device_attach, leaf_attach),
                                          KOBJMETHOD(device_detach, leaf_detach), KOBJMETHOD_END};
struct kobj_class leaf_driver = {"tleaf", leaf_methods, 0, nullptr, 0, nullptr};
int top_probe(device_t) { return 0; }
int top_attach(device_t) { return 0; }
const kobj_method_entry top_methods[] = {KOBJMETHOD(device_probe, top_probe), KOBJMETHOD(device_attach, top_attach),
                                         KOBJMETHOD_END};
struct kobj_class top_driver = {"ttop", top_methods, 0, nullptr, 0, nullptr};

// These outlive each test. top is built once per process and reused, while bus_dev is fetched
// again in every SetUp.
device_t top, bus_dev;

// Runs from every SetUp but builds the tree only while top is null, because the drivers and the
// device stay registered between tests. Each driver is added to its parent's devclass before
// anything is probed there. The hub driver goes under both ttop and uhub, so a hub can attach
// below either, and the leaf driver only below a hub.
void build_hub_tree() {
  if (top != nullptr) return;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &top_driver);
  top = device_add_child(root_bus, "ttop", 0);
  ASSERT_EQ(device_probe_and_attach(top), 0);
  (void)devclass_add_driver(devclass_find("ttop"), &uhub_driver);
  devclass_t hubs = devclass_create("uhub");
  (void)devclass_add_driver(hubs, &uhub_driver);
  (void)devclass_add_driver(hubs, &leaf_driver);
}

// Builds a hub descriptor padded with 0xff to the maximum size, so a long read still finds bytes
// to return. Byte 7 starts the removable bitmap, where a set bit means a fixed port. With 8 or
// more ports the bitmap continues into the padding, so those ports read as fixed unless the caller
// clears the bytes.
bytes hub_desc(uint8_t nports, uint16_t characteristics = 0, uint8_t removable = 0) {
  bytes b = {9, UDESC_HUB, nports, static_cast<uint8_t>(characteristics), static_cast<uint8_t>(characteristics >> 8),
             50, 0, removable, 0xff};
  b.resize(USB_HUB_DESCRIPTOR_MAX, 0xff);
  // Replaces the initial 9 with the real length: seven fixed bytes and two bitmaps that each have
  // a bit for port 0. For 7 ports that is 7 + 2 * 1 = 9, for 8 ports 7 + 2 * 2 = 11.
  b[0] = static_cast<uint8_t>(7 + 2 * ((nports + 8) / 8));
  return b;
}

struct uhub_fixture : testing::Test {
  fakehc::controller hc;
  fakehc::scripted_device parent;  // the hub the tested hub hangs on, at address 1
  // Devices by bus address. The pointers are not owned, so each scripted device has to live as
  // long as requests can reach it.
  std::map<int, fakehc::scripted_device *> at;
  std::deque<fakehc::scripted_device *> plugged;  // answer at address 0, in order
  struct usbd_dev_rec *parent_dev = nullptr;
  struct usbd_port_rec port{};
  fakehc::scripted_device hub;

  void SetUp() override {
    build_hub_tree();
    capture::take();
    bus_dev = fakehc::bus_device();
    hc.bus.bdev = bus_dev;
    at[1] = &parent;
    // Routes each control request by the current address. Address 0 goes to the front of plugged,
    // so a device must be queued before enumeration starts. Once SET_ADDRESS succeeds the device
    // moves into the address map, and the next queued one answers at 0. A refused SET_ADDRESS
    // leaves it at the front for the retries.
    hc.control = [this](const usb_device_request_t &r, const bytes &out) {
      if (hc.addr != 0) return (*at[hc.addr])(r, out);
      fakehc::scripted_device *d = plugged.front();
      answer a = (*d)(r, out);
      if (r.bRequest == UR_SET_ADDRESS && a.status == 0) {
        at[UGETW(r.wValue)] = d;
        plugged.pop_front();
      }
      return a;
    };
    parent_dev = fakehc::new_device(hc, 1);
    parent_dev->self_powered = 1;
    port.power = 500;
    port.portno = 1;
    port.parent = parent_dev;
    hub.device = fakehc::device_desc(0x0451, 0x2046, 0x0100, UDCLASS_HUB);
    hub.configs = {
        fakehc::config(1, 0xe0, 50, {fakehc::iface(0, 0, 1, UDCLASS_HUB), fakehc::endpoint(0x81, UE_INTERRUPT, 1, 255)})};
    hub.self_powered = true;
    hub.hub = hub_desc(4);
    hub.strings = {{0, fakehc::string_desc(u"\x0409")}};
  }
  void TearDown() override {
    // The hub goes first because its port still points at parent_dev, which is freed next. The
    // check covers a test that left nothing attached.
    if (port.device != nullptr) usb_disconnect_port(&port, top);
    fakehc::free_device(parent_dev);
    struct usb_event ue;
    // The event queue is not part of the fixture, so events left in it would carry over into the
    // next test.
    while (usb_get_next_event(&ue)) {
    }
  }
  // Plugs the hub into the parent's port 1 at the given depth.
  int attach_hub(int depth = 1) {
    // Queued before the call below, since enumeration begins with requests to address 0.
    plugged.push_back(&hub);
    return usbd_new_device(top, &hc.bus, depth, USB_SPEED_FULL, 1, &port);
  }
  struct usbd_dev_rec *hubrec() { return port.device; }
  // Valid only after an attach that left a driver on the hub, as it reads the first entry of
  // subdevs without a check.
  device_t hubdev() { return port.device->subdevs[0]; }
  // Picks out the class-specific GET_DESCRIPTOR requests; the standard descriptor reads of
  // enumeration have another request type and are skipped.
  std::vector<bytes> hub_descriptor_reads() {
    std::vector<bytes> v;
    for (auto &s : hc.setups)
      if (s[0] == UT_READ_CLASS_DEVICE && s[1] == UR_GET_DESCRIPTOR) v.emplace_back(s.begin(), s.end());
    return v;
  }
};

using uhub_attach = uhub_fixture;

// The first read is always 9 bytes, enough for up to 7 ports. A larger hub needs a second read
// sized from its port count: the bitmap takes 2 bytes for 8 ports and 32 for 255, giving 8 + 2 =
// 10 and 8 + 32 = 40.
TEST_F(uhub_attach, descriptor_reads_by_port_count) {
  struct row {
    uint8_t nports;
    std::vector<uint16_t> lengths;
    std::string line;
  } rows[] = {
      {1, {9}, "uhub0: 1 port with 1 removable, self powered\n"},
      {7, {9}, "uhub0: 7 ports with 7 removable, self powered\n"},
      {8, {9, 10}, "uhub0: 8 ports with 8 removable, self powered\n"},
      {255, {9, 40}, "uhub0: 255 ports with 255 removable, self powered\n"},
  };
  for (const row &r : rows) {
    hub.hub = hub_desc(r.nports);
    hub.hub[7] = 0;  // every port removable
    for (size_t i = 8; i < hub.hub.size(); i++) hub.hub[i] = 0;
    // The setup log and the port feature log both accumulate, so they are emptied to hold this
    // row's requests only.
    hc.setups.clear();
    hub.port_features.clear();
    ASSERT_EQ(attach_hub(), 0);
    ASSERT_NE(hubrec()->hub, nullptr) << int(r.nports);
    std::vector<uint16_t> lengths;
    // Bytes 6 and 7 of a setup packet are wLength, low byte first.
    for (auto &s : hub_descriptor_reads()) lengths.push_back(static_cast<uint16_t>(s[6] | s[7] << 8));
    EXPECT_EQ(lengths, r.lengths);
    std::string out = capture::take();
    EXPECT_NE(out.find(r.line), std::string::npos) << out;
    EXPECT_NE(out.find("uhub0: vendor 0x0451 product 0x2046, class 9/0, rev 1.10/1.00, addr 2\n"),
              std::string::npos)
        << out;
    // Every port powered, in order.
    std::vector<std::pair<int, int>> want;
    for (int p = 1; p <= r.nports; p++) want.emplace_back(p, UHF_PORT_POWER);
    EXPECT_EQ(hub.port_features, want);
    EXPECT_EQ(hubrec()->hub->ports[r.nports - 1].portno, r.nports);
    EXPECT_EQ(hubrec()->hub->ports[0].power, USB_MAX_POWER);
    // Frees the port for the next row, which expects unit uhub0 and address 2 again.
    usb_disconnect_port(&port, top);
    capture::take();
  }
}

// Each row breaks one condition for attaching and keeps the others valid. The depth message prints
// the limit, 5, not the offending depth of 6.
TEST_F(uhub_attach, refusals) {
  struct row {
    const char *name;
    int depth;
    bool parent_self, hub_self;
    bytes hubd;
    std::string message;
  } rows[] = {
      {"too deep", 6, true, true, hub_desc(4), "uhub0: hub depth (5) exceeded, hub ignored\n"},
      {"bus powered behind bus powered", 1, false, false, hub_desc(4),
       "uhub0: bus powered hub connected to bus powered hub, ignored\n"},
      {"no ports", 1, true, true, hub_desc(0), "uhub0: no ports, hub ignored\n"},
  };
  for (const row &r : rows) {
    parent_dev->self_powered = r.parent_self;
    hub.self_powered = r.hub_self;
    hub.hub = r.hubd;
    // Counted before the attach, so that the check below shows a refused hub leaves none of its
    // own allocations behind.
    int64_t held = kmem::blocks(M_USBDEV);
    // No hub driver: the device stays enumerated without one.
    ASSERT_EQ(attach_hub(r.depth), 0) << r.name;
    std::string out = capture::take();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.name << ": " << out;
    EXPECT_EQ(hubrec()->hub, nullptr) << r.name;
    EXPECT_EQ(kmem::blocks(M_USBDEV), held + 1) << r.name;  // the attach event only
    usb_disconnect_port(&port, top);
    capture::take();
  }
  // A bus-powered hub behind a self-powered one is fine.
  parent_dev->self_powered = 1;
  hub.self_powered = false;
  // Bit 0 of the bitmap stands for no port, so 0x02 marks port 1. One of the two ports is then
  // fixed and the driver reports 1 removable.
  hub.hub = hub_desc(2, 0, 0x02);  // port 1 fixed
  ASSERT_EQ(attach_hub(), 0);
  EXPECT_NE(capture::take().find("uhub0: 2 ports with 1 removable, bus powered\n"), std::string::npos);
  EXPECT_EQ(hubrec()->hub->ports[0].power, USB_MIN_POWER);
}

using uhub_explore_ports = uhub_fixture;

TEST_F(uhub_explore_ports, new_device_replug_and_port_errors) {
  hub.hub = hub_desc(2);
  // Each entry is a pair of port status and change bits. Both ports start empty with nothing
  // pending, so the attach finds no device there.
  hub.ports[1] = {0, 0};
  hub.ports[2] = {0, 0};
  ASSERT_EQ(attach_hub(), 0);
  struct usbd_dev_rec *h = hubrec();
  ASSERT_NE(h->hub, nullptr);
  capture::take();

  fakehc::scripted_device a, b;
  a.device = fakehc::device_desc(0x2222, 0x0001, 0x0100);
  a.configs = {fakehc::config(1, 0x80, 50, {fakehc::iface(0, 0, 0, 0x0a)})};
  a.strings = {{0, fakehc::string_desc(u"\x0409")}};
  b = a;
  b.device = fakehc::device_desc(0x2222, 0x0002, 0x0100);

  // Plugged into port 1.
  plugged.push_back(&a);
  hub.ports[1] = {UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER, UPS_C_CONNECT_STATUS};
  EXPECT_EQ(h->hub->explore(h), 0);
  ASSERT_NE(h->hub->ports[0].device, nullptr);
  EXPECT_EQ(UGETW(h->hub->ports[0].device->ddesc.idProduct), 1);
  EXPECT_EQ(hub.ports[1].second, 0);  // changes acknowledged
  char buf[256];
  device_t leaf = h->hub->ports[0].device->subdevs[0];
  // The location string counts ports from 0, so the device in port 1 shows port=0, while the
  // console messages count from 1.
  EXPECT_EQ(BUS_CHILD_LOCATION_STR(hubdev(), leaf, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "port=0 interface=0");
  EXPECT_EQ(BUS_CHILD_PNPINFO_STR(hubdev(), leaf, buf, sizeof buf), 0);
  EXPECT_STREQ(buf,
               "vendor=0x2222 product=0x0001 devclass=0x00 devsubclass=0x00 release=0x0100 sernum=\"\" "
               "intclass=0x0a intsubclass=0x00");
  // top sits on none of the hub's ports. The call still succeeds and yields an empty string.
  EXPECT_EQ(BUS_CHILD_LOCATION_STR(hubdev(), top, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  capture::take();

  // Unplugged and another plugged before the next explore: one pass.
  plugged.push_back(&b);
  // Only the change bit is set again; the status still says connected from before. The driver
  // therefore has to drop the old device because of the change and then enumerate the new one in
  // the same pass.
  hub.ports[1].second = UPS_C_CONNECT_STATUS;
  EXPECT_EQ(h->hub->explore(h), 0);
  ASSERT_NE(h->hub->ports[0].device, nullptr);
  EXPECT_EQ(UGETW(h->hub->ports[0].device->ddesc.idProduct), 2);
  // The address is 3 because the parent holds 1 and the hub 2.
  EXPECT_EQ(capture::take(), "tleaf0: at uhub0 port 1 (addr 3) disconnected\ntleaf0: detached\n");

  // Port 2 keeps reporting enable changes with nothing connected.
  std::string out;
  // Status and change are rewritten on every pass because exploring acknowledges the change. The
  // expected text has eight messages for seven passes: the last two passes print both lines, four
  // print only the restart, and one is silent.
  for (int pass = 0; pass < 7; pass++) {
    hub.ports[2] = {UPS_PORT_POWER, UPS_C_PORT_ENABLED};
    EXPECT_EQ(h->hub->explore(h), 0);
    out += capture::take();
  }
  std::string restarting = "uhub0: port error, restarting port 2\n";
  std::string giving_up = "uhub0: port error, giving up port 2\n";
  EXPECT_EQ(out, restarting + restarting + restarting + restarting + restarting + giving_up + restarting + giving_up);

  // An enable change on an enabled port is only reported.
  hub.ports[2] = {UPS_PORT_POWER | UPS_PORT_ENABLED, UPS_C_PORT_ENABLED};
  EXPECT_EQ(h->hub->explore(h), 0);
  EXPECT_EQ(capture::take(), "uhub0: illegal enable change, port 2\n");

  // A device that cannot be addressed disables its port.
  fakehc::scripted_device mute = a;
  // Enough refusals to outlast the driver's retries, so enumeration fails for good.
  mute.refuse_set_address = 100;
  plugged.push_back(&mute);
  // The status leaves out UPS_PORT_POWER, which is what brings out the message about a connected
  // port without power.
  hub.ports[2] = {UPS_CURRENT_CONNECT_STATUS, UPS_C_CONNECT_STATUS};
  EXPECT_EQ(h->hub->explore(h), 0);
  out = capture::take();
  EXPECT_NE(out.find("uhub0: strange, connected port 2 has no power\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uhub0: device problem (SET_ADDR_FAILED), disabling port 2\n"), std::string::npos) << out;
  EXPECT_EQ(hub.ports[2].first & UPS_PORT_ENABLED, 0);
  // The refusing device was never popped, as that takes a successful SET_ADDRESS, so it would
  // otherwise answer for the next device at address 0.
  plugged.clear();

  // Detach takes the devices on the ports with it.
  EXPECT_EQ(device_detach(hubdev()), 0);
  // h is still usable here: detaching the driver clears its hub pointer but keeps the device
  // record, which TearDown disconnects.
  EXPECT_EQ(h->hub, nullptr);
  // Position 0 means the leaf's message comes before any from the hub, so the children go first.
  EXPECT_EQ(capture::take().find("tleaf"), 0u);
}

TEST_F(uhub_explore_ports, not_running_and_too_deep) {
  ASSERT_EQ(attach_hub(), 0);
  struct usbd_dev_rec *h = hubrec();
  auto *sc = static_cast<struct uhub_softc *>(h->hub->hubsoftc);
  // The running flag is cleared by hand and then restored, so that the second call gets as far as
  // the depth check.
  sc->sc_running = 0;
  EXPECT_EQ(uhub_explore(h), USBD_NOT_STARTED);
  sc->sc_running = 1;
  h->depth = 6;
  EXPECT_EQ(uhub_explore(h), USBD_TOO_DEEP);
  h->depth = 1;
  // The status pipe asked for an exploration as it started.
  EXPECT_EQ(hc.bus.needs_explore, 1);
}

TEST_F(uhub_explore_ports, stalled_status_pipe_is_cleared_not_explored) {
  // Scripted before the attach, because the hub driver starts its status pipe on endpoint 0x81
  // while attaching.
  hc.endpoint[0x81] = {{USBD_STALLED, {}}};
  ASSERT_EQ(attach_hub(), 0);
  EXPECT_EQ(hc.bus.needs_explore, 0);
  bool cleared = false;
  // Looks for CLEAR_FEATURE (request 1) sent to an endpoint (type 0x02) with feature 0, the
  // endpoint halt, and index 0x81, the stalled pipe.
  for (auto &s : hc.setups)
    if (bytes(s.begin(), s.end()) == bytes{0x02, 1, 0, 0, 0x81, 0, 0, 0}) cleared = true;
  EXPECT_TRUE(cleared);
}

}  // namespace
