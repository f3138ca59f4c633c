// Fuzz target for what a USB device tells the stack about itself: its
// device descriptor, configurations, strings, hub descriptor and HID
// descriptors, taken through enumeration on a hub port, configuration,
// the offer to drivers (the hub driver among them), the device texts and
// records, a hub's first exploration and the disconnect.
//
// Input: byte 0 holds flags (bit 0: the port is high speed; bit 1: the
// port budget is 100 mA; bit 2: the device reports itself self-powered;
// bits 3-4: SET_ADDRESS refusals). Then records of a type byte, a length
// byte and that many bytes: type 1 the device descriptor, 2 the next
// configuration, 3 a string (its index first), 4 the hub descriptor, 5 a
// port status and change (four bytes) for the hub's ports. Afterwards no
// memory of the stack may be left but what it keeps for good.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "kernel_names.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kobj.h"

extern "C" void init_bounce_pages(void *);

namespace {

using fakehc::answer;
using fakehc::bytes;

int leaf_probe(device_t dev) {
  auto *uaa = static_cast<struct usb_attach_arg *>(device_get_ivars(dev));
  return uaa->iface != nullptr && uaa->iface->idesc->bInterfaceClass == 3 ? -10 : ENXIO;
}
int leaf_attach(device_t) { return 0; }
int leaf_detach(device_t) { return 0; }
const kobj_method_entry leaf_methods[] = {KOBJMETHOD(device_probe, leaf_probe),
                                          KOBJMETHOD(device_attach, leaf_attach),
                                          KOBJMETHOD(device_detach, leaf_detach), KOBJMETHOD_END};
struct kobj_class leaf_driver = {"fzleaf", leaf_methods, 0, nullptr, 0, nullptr};
int top_probe(device_t) { return 0; }
const kobj_method_entry top_methods[] = {KOBJMETHOD(device_probe, top_probe), KOBJMETHOD(device_attach, top_probe),
                                         KOBJMETHOD_END};
struct kobj_class top_driver = {"fztop", top_methods, 0, nullptr, 0, nullptr};

device_t top, bus_dev;
uint32_t enumerated, configured, hubs;  // inputs that got this far

void setup_once() {
  if (top != nullptr) return;
  init_bounce_pages(nullptr);
  (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &top_driver);
  top = device_add_child(root_bus, "fztop", 0);
  (void)device_probe_and_attach(top);
  (void)devclass_add_driver(devclass_find("fztop"), &uhub_driver);
  (void)devclass_add_driver(devclass_find("fztop"), &leaf_driver);
  devclass_t hubs = devclass_create("uhub");
  (void)devclass_add_driver(hubs, &uhub_driver);
  (void)devclass_add_driver(hubs, &leaf_driver);
  bus_dev = device_add_child(root_bus, "usb", 0);
}

void run(const uint8_t *data, size_t size) {
  setup_once();
  if (size == 0) return;
  fakehc::controller hc;
  fakehc::scripted_device parent, dev;
  std::vector<std::pair<uint16_t, uint16_t>> port_states;
  uint8_t flags = data[0];
  dev.self_powered = (flags & 4) != 0;
  dev.refuse_set_address = (flags >> 3) & 3;
  dev.strings[0] = fakehc::string_desc(u"\x0409");
  for (size_t i = 1; i + 2 <= size;) {
    uint8_t type = data[i], len = data[i + 1];
    i += 2;
    if (i + len > size) len = static_cast<uint8_t>(size - i);
    bytes body(data + i, data + i + len);
    i += len;
    switch (type % 8) {
      case 1: dev.device = body; break;
      case 2: dev.configs.push_back(body); break;
      case 3:
        if (!body.empty()) dev.strings[body[0]] = bytes(body.begin() + 1, body.end());
        break;
      case 4: dev.hub = body; break;
      case 5:
        if (body.size() >= 4)
          port_states.emplace_back(static_cast<uint16_t>(body[0] | body[1] << 8),
                                   static_cast<uint16_t>(body[2] | body[3] << 8));
        break;
      default: break;
    }
  }
  for (size_t p = 0; p < port_states.size(); p++) dev.ports[static_cast<int>(p + 1)] = port_states[p];

  int64_t usb_before = kmem::blocks(M_USB), dev_before = kmem::blocks(M_USBDEV);
  int blocks_before = usb_blk_nfree;
  hc.bus.bdev = bus_dev;
  hc.control = [&](const usb_device_request_t &r, const bytes &out) {
    if (hc.addr == 1) return parent(r, out);
    answer a = dev(r, out);
    // Devices behind the fuzzed hub get nothing but silence.
    return a;
  };
  struct usbd_dev_rec *p = fakehc::new_device(hc, 1);
  p->self_powered = 1;
  struct usbd_port_rec port = {};
  port.power = (flags & 2) ? 100 : 500;
  port.portno = 1;
  port.parent = p;
  int speed = (flags & 1) ? USB_SPEED_HIGH : USB_SPEED_FULL;
  if (usbd_new_device(top, &hc.bus, 1, speed, 1, &port) == USBD_NORMAL_COMPLETION && port.device != nullptr) {
    struct usbd_dev_rec *d = port.device;
    enumerated++;
    if (d->config != 0) configured++;
    if (d->hub != nullptr) hubs++;
    struct usb_device_info di;
    usbd_fill_deviceinfo(d, &di, 1);
    char line[USB_DEVINFO_LEN];
    usbd_devinfo(d, 3, line);
    char s[USB_MAX_STRING_LEN];
    for (int si = 1; si < 4; si++) (void)usbd_get_string(d, si, s);
    (void)usb_find_desc(d, UDESC_HID, -1);
    for (int i = 0; d->cdesc != nullptr && i < d->cdesc->bNumInterface; i++) {
      void *rd = nullptr;
      int rsize = 0;
      (void)usbd_get_hid_descriptor(&d->ifaces[i]);
      if (usbd_read_report_desc(&d->ifaces[i], &rd, &rsize, M_TEMP) == 0) kern_free(rd, M_TEMP);
    }
    if (d->hub != nullptr) (void)d->hub->explore(d);
    usb_disconnect_port(&port, top);
  }
  fakehc::free_device(p);
  struct usb_event ue;
  while (usb_get_next_event(&ue)) {
  }
  capture::take();
  // DMA block records stay for good, on the free list once released, and
  // a fragment block now and then; nothing else may.
  int64_t usb_after = kmem::blocks(M_USB);
  if (usb_after > usb_before + (usb_blk_nfree - blocks_before) + 1 || kmem::blocks(M_USBDEV) != dev_before) {
    fprintf(stderr, "usb_desc_fuzz: memory left: USB %lld -> %lld, USBdev %lld -> %lld\n",
            static_cast<long long>(usb_before), static_cast<long long>(usb_after),
            static_cast<long long>(dev_before), static_cast<long long>(kmem::blocks(M_USBDEV)));
    for (size_t i = 0; i < size; i++) fprintf(stderr, "%02x", data[i]);
    fprintf(stderr, "\n");
    abort();
  }
}

bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes rec(uint8_t type, const bytes &body) {
  bytes b = {type, static_cast<uint8_t>(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> v;
  bytes hid = {9, UDESC_HID, 0x11, 0x01, 0, 1, 0x22, 40, 0};
  bytes mouse = fakehc::config(1, 0xa0, 50, {fakehc::iface(0, 0, 1, 3, 1), hid, fakehc::endpoint(0x81, 3, 4, 10)});
  bytes composite = fakehc::config(
      1, 0xc0, 100,
      {fakehc::iface(0, 0, 2, 8), fakehc::endpoint(0x81, 2, 64), fakehc::endpoint(0x02, 2, 64),
       fakehc::iface(0, 1, 0, 8), fakehc::iface(1, 0, 1, 3), hid, fakehc::endpoint(0x83, 3, 8, 1)});
  bytes hubcfg = fakehc::config(1, 0xe0, 50, {fakehc::iface(0, 0, 1, 9), fakehc::endpoint(0x81, 3, 1, 255)});
  bytes hubd = {9, UDESC_HUB, 4, 0x0a, 0, 50, 0, 0x02, 0xff};
  bytes big_hubd = {13, UDESC_HUB, 20, 0, 0, 10, 0, 0, 0, 0, 0xff, 0xff, 0xff};
  auto join = [](std::vector<bytes> parts) {
    bytes b;
    for (auto &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  bytes strings = join({rec(3, bytes{1} + fakehc::string_desc(u" Halvern ")),
                        rec(3, bytes{2} + fakehc::string_desc(u"Pointer")),
                        rec(3, bytes{3} + fakehc::string_desc(u"0001"))});
  v.push_back(join({bytes{0}, rec(1, fakehc::device_desc(0x1111, 1, 0x100)), rec(2, mouse), strings}));
  v.push_back(join({bytes{4}, rec(1, fakehc::device_desc(0x1608, 1, 0x94, 0, 2)), rec(2, composite),
                    rec(2, mouse), strings}));
  v.push_back(join({bytes{4}, rec(1, fakehc::device_desc(0x0451, 0x2046, 0x100, 9)), rec(2, hubcfg), rec(4, hubd),
                    rec(5, {0x01, 0x01, 0x01, 0x00}), rec(5, {0x00, 0x01, 0x02, 0x00})}));
  v.push_back(join({bytes{5}, rec(1, fakehc::device_desc(0x0451, 0x2046, 0x100, 9)), rec(2, hubcfg),
                    rec(4, big_hubd)}));
  v.push_back(join({bytes{2}, rec(1, fakehc::device_desc(0x2222, 2, 0x100)), rec(2, composite)}));
  return v;
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // usb_desc_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 300);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> all = seeds();
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 1, 256); });
  printf("usb_desc_fuzz: %zu seeds, %u mutations each; %u enumerated, %u configured, %u hubs\n", all.size(),
         rounds, enumerated, configured, hubs);
  return 0;
}
#endif
