#pragma once
// A host controller of the test's own behind the USB driver interface: its
// method tables answer every control request from a scripted device, bulk
// and interrupt transfers from per-endpoint scripts, and can hold transfers
// on the "wire" until the test (or a sleep) lets them finish. What the
// layers above asked of it is recorded.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dev/usb/usbdi.h"
#include "dev/usb/usb_quirks.h"

namespace fakehc {

using bytes = std::vector<uint8_t>;

// An answer to one transfer: its status and, for IN, the bytes sent.
struct answer {
  int status = USBD_NORMAL_COMPLETION;
  bytes data;
};

struct controller {
  struct usbd_bus_rec bus{};
  // Control requests by SETUP packet; the default answers every request
  // with success and no data.
  std::function<answer(const usb_device_request_t &, const bytes &out)> control;
  // Per endpoint address, the answers of bulk and interrupt transfers, in
  // order (none left: success with no data).
  std::map<uint8_t, std::deque<answer>> endpoint;
  int addr = -1;          // the device the current request goes to
  bool hold = false;      // transfers stay on the wire
  int open_status = USBD_NORMAL_COMPLETION;
  int start_status = USBD_IN_PROGRESS;  // anything else: the start refuses, finishing nothing
  int allocm_calls = 0, freem_calls = 0, opens = 0, closes = 0, toggles = 0, dones = 0, aborts = 0, polls = 0,
      softintrs = 0;
  std::vector<std::array<uint8_t, 8>> setups;  // every SETUP packet, in order
  std::vector<struct usbd_xfer_rec *> on_wire;
  // Data the OUT transfers sent, in order.
  std::vector<bytes> sent;

  controller();
  ~controller();
  // Endpoints whose bulk and interrupt transfers always wait on the wire
  // for deliver(), as a device with nothing to say keeps an IN pending.
  std::set<uint8_t> parked;
  // Finishes the transfers held on the wire with their scripted answers
  // (those of parked endpoints stay).
  void release();
  // Finishes the oldest transfer waiting on that endpoint with `a`; false
  // when none waits.
  bool deliver(uint8_t address, answer a);
};

// A device that answers the standard requests from its descriptors, and
// hub requests for its ports when it is a hub.
struct scripted_device {
  bytes device;                  // 18-byte device descriptor
  std::vector<bytes> configs;    // by index, whole
  std::map<int, bytes> strings;  // by index; 0 the language list
  int refuse_set_address = 0;    // SET_ADDRESS attempts that fail
  bool self_powered = false;
  // Hub side: what the requests to its ports saw and answered.
  bytes hub;  // the hub descriptor, when a hub
  std::vector<std::pair<int, int>> port_features;  // (port, feature) of SET_FEATURE
  uint16_t port_status = UPS_CURRENT_CONNECT_STATUS | UPS_PORT_POWER, port_change = UPS_C_PORT_RESET;
  // Ports with their own status and change words (the two above serve
  // the others); clearing a change feature clears its bit, a reset sets
  // the reset change and enables the port.
  std::map<int, std::pair<uint16_t, uint16_t>> ports;
  int set_address_calls = 0;
  answer operator()(const usb_device_request_t &r, const bytes &out);
};
bytes device_desc(uint16_t vendor, uint16_t product, uint16_t release, uint8_t cls = 0, uint8_t nconfigs = 1,
                  uint8_t maxpacket = 8);

// The controller whose methods run now.
controller &current();

// A device on the fake bus with its default pipe open.
struct usbd_dev_rec *new_device(controller &hc, int address = 1);
// The same on any bus.
struct usbd_dev_rec *new_device_on(struct usbd_bus_rec *bus, int address);
// Gives the device the configuration descriptor `cd` and builds its
// interface records.
int configure(struct usbd_dev_rec *dev, const bytes &cd);
void free_device(struct usbd_dev_rec *dev);
// The "usb" bus device a test's devices name as their bus: unit 0 under
// the root bus, made when first asked for. Fixtures that attach real
// buses, which want unit 0 for themselves, drop it first.
device_t bus_device();
void drop_bus_device();
// Gives the bus a DMA tag of its own, so that blocks other cases left on
// the free lists are not handed to it.
void own_dma_tag(struct usbd_bus_rec *bus);

// Descriptor builders.
bytes config(uint8_t value, uint8_t attrs, uint8_t maxpower, const std::vector<bytes> &rest);
bytes iface(uint8_t num, uint8_t alt, uint8_t nendpoints, uint8_t cls = 0xff, uint8_t sub = 0);
bytes endpoint(uint8_t addr, uint8_t attrs, uint16_t maxpacket, uint8_t interval = 0);
bytes string_desc(const std::u16string &s);
bytes setup_bytes(const usb_device_request_t &r);

}  // namespace fakehc
