/*
 * Stands in for a USB host controller beneath the kernel's USB stack and builds the devices and
 * descriptors that tests attach to it. Transfers enter through the pipe methods and are either
 * completed on the spot by finish, with a scripted answer, or kept in on_wire until release,
 * deliver or an abort takes them off. The method tables carry no state of their own: they act on
 * the controller that cur points to, so one must exist before any pipe is opened or transfer
 * started, and must outlive them. A scripted_device can serve as the control handler that answers
 * enumeration and hub requests.
 */
#include "fake_hc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dev/usb/usb_subr.h"
#include "kernel_names.h"
#include "sys/bus.h"
#include "sys/malloc.h"

namespace fakehc {
namespace {

// Set by the constructor and nulled by the destructor; the callbacks dereference it unchecked. A
// controller built later takes over the callbacks of every bus that uses these methods.
controller *cur;

// A control transfer's direction comes from its request, because the endpoint address of a control
// pipe says nothing about it.
bool is_read(const struct usbd_xfer_rec *x) {
  if (x->rqflags & URQ_REQUEST) return (x->request.bmRequestType & UT_READ) != 0;
  return (x->pipe->endpoint->edesc->bEndpointAddress & UE_DIR_IN) != 0;
}

// Output data is copied out of the DMA buffer first, so the control handler or the sent log gets
// its own copy. Without a control handler or a queued endpoint answer, the default-constructed
// answer is used.
void finish(struct usbd_xfer_rec *x) {
  controller &hc = *cur;
  bytes out;
  if (!is_read(x) && x->length != 0) {
    auto *p = static_cast<uint8_t *>(KERNADDR(&x->dmabuf, 0));
    out.assign(p, p + x->length);
  }
  answer a;
  if (x->rqflags & URQ_REQUEST) {
    std::array<uint8_t, 8> s;
    memcpy(s.data(), &x->request, 8);
    hc.setups.push_back(s);
    hc.addr = x->pipe->device->address;
    if (hc.control) a = hc.control(x->request, out);
  } else {
    auto &q = hc.endpoint[x->pipe->endpoint->edesc->bEndpointAddress];
    if (!q.empty()) {
      a = q.front();
      q.pop_front();
    }
    if (!is_read(x)) hc.sent.push_back(out);
  }
  x->status = a.status;
  if (is_read(x)) {
    // The answer is clamped to the buffer: 18 bytes offered to an 8-byte read copy 8 and set
    // actlen to 8, while 4 bytes offered give actlen 4 with the status unchanged.
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(a.data.size()), x->length);
    if (n != 0) memcpy(KERNADDR(&x->dmabuf, 0), a.data.data(), n);
    x->actlen = n;
  } else {
    // Writes are all or nothing: a failed one reports no bytes moved.
    x->actlen = a.status == USBD_NORMAL_COMPLETION ? x->length : 0;
  }
  // Must come last, as completion hands status and actlen on to the transfer's owner.
  usb_transfer_complete(x);
}

bool is_parked(const struct usbd_xfer_rec *x) {
  return !(x->rqflags & URQ_REQUEST) && cur->parked.count(x->pipe->endpoint->edesc->bEndpointAddress) != 0;
}

usbd_status fake_start(struct usbd_xfer_rec *x) {
  // Any other configured status simulates a refused start: the transfer is neither kept in on_wire
  // nor completed here.
  if (cur->start_status != USBD_IN_PROGRESS) return cur->start_status;
  if (cur->hold || is_parked(x)) {
    cur->on_wire.push_back(x);
    return USBD_IN_PROGRESS;
  }
  // Completion runs inside the start call, so a callback may already have run when the caller sees
  // USBD_IN_PROGRESS.
  finish(x);
  return USBD_IN_PROGRESS;
}

usbd_status fake_transfer(struct usbd_xfer_rec *x) {
  usbd_status err = usb_insert_transfer(x);
  if (err != USBD_NORMAL_COMPLETION) return err;
  // Starts the head of the pipe's queue, which is the transfer the insert has just cleared to run.
  return fake_start(usbd_xfer_queue::of(x->pipe->queue).first());
}

void fake_abort(struct usbd_xfer_rec *x) {
  cur->aborts++;
  auto &w = cur->on_wire;
  // Taken off before completing, so that a later release or deliver cannot finish the same
  // transfer twice.
  w.erase(std::remove(w.begin(), w.end(), x), w.end());
  x->status = USBD_CANCELLED;
  usb_transfer_complete(x);
}

void fake_close(struct usbd_pipe_rec *) { cur->closes++; }
void fake_toggle(struct usbd_pipe_rec *) { cur->toggles++; }
void fake_done(struct usbd_xfer_rec *) { cur->dones++; }

constexpr struct usbd_pipe_methods fake_pipe_methods = {fake_transfer, fake_start, fake_abort,
                                                        fake_close,    fake_toggle, fake_done};

usbd_status fake_open(struct usbd_pipe_rec *p) {
  cur->opens++;
  p->methods = &fake_pipe_methods;
  return cur->open_status;
}
void fake_softintr(void *) { cur->softintrs++; }
void fake_poll(struct usbd_bus_rec *) { cur->polls++; }
usbd_status fake_allocm(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma, uint32_t size) {
  cur->allocm_calls++;
  return usb_allocmem(bus, size, 0, dma);
}
void fake_freem(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma) {
  cur->freem_calls++;
  usb_freemem(bus, dma);
}
struct usbd_xfer_rec *fake_allocx(struct usbd_bus_rec *) {
  return static_cast<struct usbd_xfer_rec *>(kern_malloc(sizeof(struct usbd_xfer_rec), M_USB, M_NOWAIT | M_ZERO));
}
void fake_freex(struct usbd_bus_rec *, struct usbd_xfer_rec *x) { kern_free(x, M_USB); }

constexpr struct usbd_bus_methods fake_bus_methods = {fake_open,  fake_softintr, fake_poll, fake_allocm,
                                                      fake_freem, fake_allocx,   fake_freex};

}  // namespace

controller::controller() {
  bus.methods = &fake_bus_methods;
  bus.pipe_size = sizeof(struct usbd_pipe_rec);
  bus.usbrev = USBREV_1_0;
  cur = this;
}

controller::~controller() { cur = nullptr; }

// Finishes the held transfers in their order but leaves parked ones waiting. With A, P, B on the
// wire and P's endpoint parked, the swaps leave P in on_wire and A, B in w. The hold is dropped
// first, so transfers started from a completion callback are not held again; as w is local, their
// additions to on_wire do not disturb the loop.
void controller::release() {
  hold = false;
  std::vector<struct usbd_xfer_rec *> w, keep;
  w.swap(on_wire);
  for (auto *x : w) (is_parked(x) ? keep : on_wire).push_back(x);
  w.swap(on_wire);
  on_wire.swap(keep);
  for (auto *x : w) finish(x);
}

// Completes the oldest waiting non-control transfer on this endpoint address, direction bit
// included. Returns false and drops the answer if none is waiting.
bool controller::deliver(uint8_t address, answer a) {
  for (auto it = on_wire.begin(); it != on_wire.end(); ++it) {
    struct usbd_xfer_rec *x = *it;
    if ((x->rqflags & URQ_REQUEST) || x->pipe->endpoint->edesc->bEndpointAddress != address) continue;
    on_wire.erase(it);
    // A repeating interrupt transfer stays in the schedule, as on a real
    // controller; aborting the pipe takes it off again.
    if (x->pipe->repeat) on_wire.push_back(x);
    // Goes in front of answers already queued, because finish takes the first one.
    endpoint[address].push_front(std::move(a));
    finish(x);
    return true;
  }
  return false;
}

controller &current() { return *cur; }

struct usbd_dev_rec *new_device(controller &hc, int address) { return new_device_on(&hc.bus, address); }

// The address doubles as the index into the bus's device table. The slot is filled only after the
// default pipe opens, so a failed open leaves the table as it was.
struct usbd_dev_rec *new_device_on(struct usbd_bus_rec *bus, int address) {
  auto *dev = static_cast<struct usbd_dev_rec *>(kern_malloc(sizeof(struct usbd_dev_rec), M_USB, M_WAITOK | M_ZERO));
  dev->bus = bus;
  dev->address = static_cast<uint8_t>(address);
  dev->speed = USB_SPEED_FULL;
  dev->langid = -1;
  dev->quirks = &usbd_no_quirk;
  dev->def_ep_desc = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0, UE_CONTROL, {8, 0}, 0};
  dev->def_ep.edesc = &dev->def_ep_desc;
  if (usbd_setup_pipe(dev, nullptr, &dev->def_ep, USBD_DEFAULT_INTERVAL, &dev->default_pipe) != 0) return nullptr;
  bus->devices[address] = dev;
  return dev;
}

// Takes a full configuration, such as config() builds, and sets every interface to alternate 0
// without sending a request. The copies belong to the device; after an error they stay on it for
// free_device to release.
int configure(struct usbd_dev_rec *dev, const bytes &cd) {
  dev->cdesc = static_cast<usb_config_descriptor_t *>(kern_malloc(cd.size(), M_USB, M_WAITOK));
  memcpy(dev->cdesc, cd.data(), cd.size());
  int n = dev->cdesc->bNumInterface;
  dev->ifaces = static_cast<struct usbd_iface_rec *>(
      kern_malloc(sizeof(struct usbd_iface_rec) * (n ? n : 1), M_USB, M_WAITOK | M_ZERO));
  dev->config = dev->cdesc->bConfigurationValue;
  for (int i = 0; i < n; i++) {
    int err = usbd_fill_iface_data(dev, i, 0);
    if (err != 0) return err;
  }
  return 0;
}

// Copes with a device that was never configured. The order matters: the interface count is read
// from cdesc, so that is freed after the interfaces, and the device itself goes last.
void free_device(struct usbd_dev_rec *dev) {
  if (dev->default_pipe != nullptr) usbd_kill_pipe(dev->default_pipe);
  if (dev->ifaces != nullptr) {
    for (int i = 0; dev->cdesc != nullptr && i < dev->cdesc->bNumInterface; i++) usbd_free_iface_data(dev, i);
    kern_free(dev->ifaces, M_USB);
  }
  if (dev->cdesc != nullptr) kern_free(dev->cdesc, M_USB);
  if (dev->bus->devices[dev->address] == dev) dev->bus->devices[dev->address] = nullptr;
  kern_free(dev, M_USB);
}

answer scripted_device::operator()(const usb_device_request_t &r, const bytes &) {
  uint16_t value = UGETW(r.wValue), len = UGETW(r.wLength);
  auto cut = [len](bytes b) {
    if (b.size() > len) b.resize(len);
    return answer{0, b};
  };
  // Request type and code form one key: reading a device descriptor is 0x80 and 0x06, giving
  // 0x8006. Whatever matches no case stalls.
  switch (r.bmRequestType << 8 | r.bRequest) {
    case UT_WRITE_DEVICE << 8 | UR_SET_ADDRESS:
      set_address_calls++;
      // With a count of 2, the first two attempts stall and the third succeeds; set_address_calls
      // counts all three.
      if (refuse_set_address > 0) {
        refuse_set_address--;
        return {USBD_STALLED, {}};
      }
      return {};
    case UT_READ_DEVICE << 8 | UR_GET_DESCRIPTOR:
      // The high byte of wValue is the descriptor type and the low byte its index, so 0x0302 asks
      // for string 2.
      switch (value >> 8) {
        case UDESC_DEVICE:
          return cut(device);
        case UDESC_CONFIG:
          if ((value & 0xff) >= configs.size()) return {USBD_STALLED, {}};
          return cut(configs[value & 0xff]);
        case UDESC_STRING: {
          auto it = strings.find(value & 0xff);
          if (it == strings.end()) return {USBD_STALLED, {}};
          return cut(it->second);
        }
      }
      return {USBD_STALLED, {}};
    case UT_READ_DEVICE << 8 | UR_GET_STATUS:
      return {0, {static_cast<uint8_t>(self_powered ? 1 : 0), 0}};
    case UT_WRITE_DEVICE << 8 | UR_SET_CONFIG:
      return {};
    case UT_READ_CLASS_DEVICE << 8 | UR_GET_DESCRIPTOR:
      if (hub.empty()) return {USBD_STALLED, {}};
      return cut(hub);
    case UT_WRITE_CLASS_OTHER << 8 | UR_SET_FEATURE: {
      int port = UGETW(r.wIndex);
      port_features.emplace_back(port, value);
      auto it = ports.find(port);
      // A reset finishes at once: the change bit is raised, but the port becomes enabled only if
      // something is connected.
      if (it != ports.end() && value == UHF_PORT_RESET) {
        it->second.second |= UPS_C_PORT_RESET;
        if (it->second.first & UPS_CURRENT_CONNECT_STATUS) it->second.first |= UPS_PORT_ENABLED;
      }
      return {};
    }
    case UT_WRITE_CLASS_OTHER << 8 | UR_CLEAR_FEATURE: {
      auto it = ports.find(UGETW(r.wIndex));
      if (it != ports.end()) {
        if (value == UHF_C_PORT_CONNECTION) it->second.second &= ~UPS_C_CONNECT_STATUS;
        if (value == UHF_C_PORT_ENABLE) it->second.second &= ~UPS_C_PORT_ENABLED;
        if (value == UHF_C_PORT_RESET) it->second.second &= ~UPS_C_PORT_RESET;
        if (value == UHF_PORT_ENABLE) it->second.first &= ~UPS_PORT_ENABLED;
      }
      return {};
    }
    case UT_READ_CLASS_OTHER << 8 | UR_GET_STATUS: {
      // Ports without an entry of their own report the shared default pair.
      uint16_t st = port_status, ch = port_change;
      auto it = ports.find(UGETW(r.wIndex));
      if (it != ports.end()) {
        st = it->second.first;
        ch = it->second.second;
      }
      return {0, {static_cast<uint8_t>(st), static_cast<uint8_t>(st >> 8), static_cast<uint8_t>(ch),
                  static_cast<uint8_t>(ch >> 8)}};
    }
  }
  return {USBD_STALLED, {}};
}

bytes device_desc(uint16_t vendor, uint16_t product, uint16_t release, uint8_t cls, uint8_t nconfigs,
                  uint8_t maxpacket) {
  return {18, UDESC_DEVICE, 0x10, 0x01, cls, 0, 0, maxpacket, static_cast<uint8_t>(vendor),
          static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8),
          static_cast<uint8_t>(release), static_cast<uint8_t>(release >> 8), 1, 2, 0, nconfigs};
}

bytes config(uint8_t value, uint8_t attrs, uint8_t maxpower, const std::vector<bytes> &rest) {
  bytes b = {9, UDESC_CONFIG, 0, 0, 0, value, 0, attrs, maxpower};
  uint8_t nifaces = 0, last = 0xff;
  for (auto &r : rest) {
    // Alternates of one interface count once, provided they are adjacent: numbers 0, 0, 1 give 2
    // interfaces. The size check guards the read of r[2].
    if (r.size() >= 3 && r[1] == UDESC_INTERFACE && r[2] != last) {
      nifaces++;
      last = r[2];
    }
    b.insert(b.end(), r.begin(), r.end());
  }
  // The total length is known only now: 9 for the header plus a 9-byte interface and a 7-byte
  // endpoint gives 25, stored low byte first.
  b[2] = static_cast<uint8_t>(b.size());
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  b[4] = nifaces;
  return b;
}

bytes iface(uint8_t num, uint8_t alt, uint8_t nendpoints, uint8_t cls, uint8_t sub) {
  return {9, UDESC_INTERFACE, num, alt, nendpoints, cls, sub, 0, 0};
}

bytes endpoint(uint8_t addr, uint8_t attrs, uint16_t maxpacket, uint8_t interval) {
  return {7, UDESC_ENDPOINT, addr, attrs, static_cast<uint8_t>(maxpacket), static_cast<uint8_t>(maxpacket >> 8),
          interval};
}

// The length byte covers the two-byte header, so "ab" gives 6; at most 126 code units fit.
bytes string_desc(const std::u16string &s) {
  bytes b = {static_cast<uint8_t>(2 + 2 * s.size()), UDESC_STRING};
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

bytes setup_bytes(const usb_device_request_t &r) {
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  return bytes(p, p + 8);
}

namespace {
device_t shared_bus;
}  // namespace

// Creates the root bus and the shared child on first use; later calls return the same child until
// drop_bus_device.
device_t bus_device() {
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  if (shared_bus == nullptr) shared_bus = device_add_child(root_bus, "usb", 0);
  return shared_bus;
}

void own_dma_tag(struct usbd_bus_rec *bus) {
  int err = bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR_32BIT, BUS_SPACE_MAXADDR, nullptr, nullptr,
                               BUS_SPACE_MAXSIZE_32BIT, 1, BUS_SPACE_MAXSIZE_32BIT, 0, nullptr, nullptr,
                               &bus->parent_dmatag);
  if (err != 0) std::abort();
}

void drop_bus_device() {
  if (shared_bus == nullptr) return;
  (void)device_delete_child(root_bus, shared_bus);
  // Cleared so that the next bus_device call adds a new child.
  shared_bus = nullptr;
}

}  // namespace fakehc
