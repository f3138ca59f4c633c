// USB modems through the serial common layer: matching on the class and
// functional descriptors, attach with its requests and registry entry,
// opening (and failing to), line coding and control lines as class
// requests, serial-state notifications up to the port type and the line
// discipline, input to a claimed port or the terminal, output and its
// completion, and RTS following the raw queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_locks.h"
#include "dev/usb/ucom_modem.h"
#include "dev/usb/umodem.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/clist.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/malloc.h"
#include "sys/taskqueue.h"
#include "sys/termios.h"
#include "sys/tty.h"

extern struct kobj_class umodem_driver;

namespace ucom_modem_tests {
namespace {

using bytes = std::vector<uint8_t>;

// Bit 7 of an endpoint address marks IN and the low four bits are the number: 0x83 is IN 3, 0x81
// is IN 1 (printed as 129 in an error message), 0x02 is OUT 2.
constexpr uint8_t kNotify = 0x83, kIn = 0x81, kOut = 0x02;

int parent_probe(device_t) { return 0; }
int parent_attach(device_t) { return 0; }
const kobj_method_entry parent_methods[] = {KOBJMETHOD(device_probe, parent_probe),
                                            KOBJMETHOD(device_attach, parent_attach), KOBJMETHOD_END};
struct kobj_class parent_driver = {"tucomhub", parent_methods, 0, nullptr, 0, nullptr};
device_t parent;

// SetUp calls this for each test, but the hub and its driver entries outlive a test, so they are
// made once per process. The hub driver goes in before its device is probed, and the modem driver
// is added once the hub's own device class exists to be found.
void build_tree() {
  if (parent != nullptr) return;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &parent_driver);
  parent = device_add_child(root_bus, "tucomhub", 0);
  ASSERT_EQ(device_probe_and_attach(parent), 0);
  (void)devclass_add_driver(devclass_find("tucomhub"), &umodem_driver);
}

// Queued tasks wait until a test calls taskqueue_run, which lets it look at the state before and
// after the deferred work.
void noop_enqueue(void *) {}

// What the registered modem port type saw.
struct port_type_log {
  std::vector<uint32_t> added, deleted, tx_done;
  std::vector<std::pair<uint32_t, bytes>> read;
  std::vector<std::pair<uint32_t, int>> connect;
  bool claim = true;
} seen;
struct ucom_devm modem_type;

// Plays the port type's side of a claim: with opened_by_modem and devm set, the port's input and
// completions come to modem_type. The range check is needed because a port without a slot, such as
// unit 5, is offered too.
int type_add(uint32_t port, struct ucom_softc *) {
  seen.added.push_back(port);
  if (seen.claim && port < UCOM_OPEN_PORTS) {
    ucom_open_bitmap[port].opened_by_modem = 1;
    ucom_open_bitmap[port].devm = &modem_type;
  }
  return 0;
}
int type_delete(uint32_t port) { return seen.deleted.push_back(port), 0; }
// Copies the bytes, since p points into a buffer the test does not own.
int type_read(uint32_t port, const uint8_t *p, uint32_t n) { return seen.read.emplace_back(port, bytes(p, p + n)), 0; }
int type_connect(uint32_t port, uint8_t on) { return seen.connect.emplace_back(port, on != 0), 0; }
int type_tx_done(uint32_t port) { return seen.tx_done.push_back(port), 0; }

// A line discipline that records what reaches it.
struct disc_log {
  std::vector<int> rint, modem;
  int refuse_after = -1;  // characters taken before refusing
} disc;
// A refused character is not recorded, so with a limit of 2 the input abcd leaves a and b here and
// the other two to be counted as lost by the caller.
int d_rint(int c, struct tty *) {
  if (disc.refuse_after >= 0 && static_cast<int>(disc.rint.size()) >= disc.refuse_after) return -1;
  return disc.rint.push_back(c), 0;
}
int d_start(struct tty *) { return 0; }
int d_modem(struct tty *, int on) { return disc.modem.push_back(on), 1; }
// Only the input, start and modem hooks are filled in. A test that puts this discipline on a
// terminal has to keep to paths that need no other hook.
struct linesw recording_disc = {nullptr, nullptr, nullptr, nullptr, nullptr, d_rint, d_start, d_modem};

// The defaults describe a modem that is matched by its class alone, so a test changes just the
// field it is about.
struct modem_shape {
  uint16_t vendor = 0x1111, product = 0x2222;
  uint8_t cls = 2, sub = 2, proto = 1;
  // In cm, bit 0 says the device handles call management and bit 1 that it can do so over the data
  // interface. In acm, bit 0 is the comm feature requests, bit 1 line coding and serial state, bit
  // 2 sending a break.
  uint8_t cm = 0x03, acm = 0x06;
  bool cm_desc = true;
  bool notify_ep = true;
};

// Builds interface 0 (control) with its class descriptors and notification endpoint, then
// interface 1 (data, class 0x0a) with the two bulk endpoints. The order matters, because a
// descriptor belongs to the interface it follows. Type 0x24 marks a class descriptor and the byte
// after it the kind: 0 header, 1 call management, 2 abstract control, 6 union.
bytes config_of(const modem_shape &m) {
  std::vector<bytes> rest = {{9, 4, 0, 0, static_cast<uint8_t>(m.notify_ep ? 1 : 0), m.cls, m.sub, m.proto, 0},
                             {5, 0x24, 0, 0x10, 0x01}};
  // The last byte names the data interface, 1, which is the number the driver prints at attach.
  if (m.cm_desc) rest.push_back({5, 0x24, 1, m.cm, 1});
  rest.push_back({4, 0x24, 2, m.acm});
  rest.push_back({5, 0x24, 6, 0, 1});
  if (m.notify_ep) rest.push_back(fakehc::endpoint(kNotify, UE_INTERRUPT, 16, 10));
  rest.push_back({9, 4, 1, 0, 2, 0x0a, 0, 0, 0});
  rest.push_back(fakehc::endpoint(kIn, UE_BULK, 64));
  rest.push_back(fakehc::endpoint(kOut, UE_BULK, 64));
  return fakehc::config(1, 0x80, 50, rest);
}

// TearDown runs before the members are destroyed, so the driver instance and the device are gone
// by the time hc is.
struct ucom_modem : testing::Test {
  fakehc::controller hc;
  struct usbd_dev_rec *dev = nullptr;
  struct usb_attach_arg uaa{};
  struct usbd_iface_rec *ifaces[2] = {};
  device_t child = nullptr;
  struct taskqueue *saved_giant = nullptr;

  void SetUp() override {
    kernel_locks_start();
    static_locks_start();  // the terminal units' allocator lock
    // The static's initializer runs once per process, however many tests call SetUp.
    static bool clists = (clist_init(nullptr), true);
    (void)clists;
    build_tree();
    // The registry is emptied before modem_type is cleared below, since clearing a record that is
    // still linked would cut the list behind it.
    ucom_devm_reset();
    seen = {};
    disc = {};
    modem_type = {};
    modem_type.porttype = UCOM_PORTTYPE_MODEM;
    modem_type.ifd_add = type_add;
    modem_type.ifd_delete = type_delete;
    modem_type.readcb = type_read;
    modem_type.call_connect = type_connect;
    modem_type.tx_done = type_tx_done;
    // Without parking, an IN transfer would finish at once with no data, and the driver, which
    // queues the next one from its callback, would be answered again straight away.
    hc.parked = {kNotify, kIn};
    // Remembers whether a queue was already there, because TearDown frees only one that SetUp
    // made.
    saved_giant = taskqueue_swi_giant;
    if (taskqueue_swi_giant == nullptr)
      taskqueue_swi_giant = taskqueue_create("tgiant", M_NOWAIT, noop_enqueue, nullptr, nullptr);
    capture::take();
  }
  void TearDown() override {
    // The child goes first: its detach still works on the device's pipes and, when the type is
    // registered, calls type_delete. Only then can the device, the task queue and the registry go.
    if (child != nullptr) (void)device_delete_child(parent, child);
    if (dev != nullptr) fakehc::free_device(dev);
    if (saved_giant == nullptr && taskqueue_swi_giant != nullptr) {
      taskqueue_free(taskqueue_swi_giant);
      taskqueue_swi_giant = nullptr;
    }
    ucom_devm_reset();
  }

  void make_device(const modem_shape &m) {
    dev = fakehc::new_device(hc, 2);
    bytes dd = fakehc::device_desc(m.vendor, m.product, 0x0100, 0);
    memcpy(&dev->ddesc, dd.data(), sizeof dev->ddesc);
    ASSERT_EQ(fakehc::configure(dev, config_of(m)), 0);
    ifaces[0] = &dev->ifaces[0];
    ifaces[1] = &dev->ifaces[1];
    // The argument points at the fixture's own interface array, in which the driver sets the entry
    // it claims to null. Calling make_device again restores both entries.
    uaa.device = dev;
    uaa.iface = ifaces[0];
    uaa.ifaces = ifaces;
    uaa.nifaces = 2;
    uaa.configno = 1;
    uaa.ifaceno = 0;
    uaa.vendor = m.vendor;
    uaa.product = m.product;
  }
  // Offers the control interface to the driver as unit `unit`.
  int attach(const modem_shape &m, int unit = 0) {
    make_device(m);
    child = device_add_child(parent, "ucom", unit);
    // The probe reads the attach argument through the ivars, so they have to be set before it
    // runs.
    device_set_ivars(child, &uaa);
    return device_probe_and_attach(child);
  }
  struct umodem_softc *sc() { return static_cast<struct umodem_softc *>(device_get_softc(child)); }
  struct tty *tp() { return sc()->sc_ucom.sc_tty; }
  // Calls the driver's open hook directly, past the generic terminal open, so the queues get their
  // blocks here. HUPCL is cleared so that close does not hang up the line.
  int open() {
    struct tty *t = tp();
    clist_alloc_cblocks(&t->t_rawq, 1024, 256);
    clist_alloc_cblocks(&t->t_outq, 1024, 256);
    t->t_cflag &= ~HUPCL;
    return t->t_open(t, t->t_dev);
  }
  // The class requests sent since the last call, as SETUP packets.
  std::vector<std::array<uint8_t, 8>> requests() {
    std::vector<std::array<uint8_t, 8>> r;
    // 0x21 is a class request to an interface, host to device. Other requests are filtered out but
    // cleared as well, so a call whose result is ignored serves to drain the log.
    for (auto &s : hc.setups)
      if (s[0] == 0x21) r.push_back(s);
    hc.setups.clear();
    return r;
  }
};

// Value is little-endian, index is 0 for the control interface, and only the low byte of the
// length is filled in, enough for lengths below 256. For example setup(0x22, 3, 0) gives 21 22 03
// 00 00 00 00 00.
std::array<uint8_t, 8> setup(uint8_t req, uint16_t value, uint16_t len) {
  return {0x21, req, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0, 0, static_cast<uint8_t>(len), 0};
}

TEST_F(ucom_modem, matching_by_table_class_and_capabilities) {
  struct row {
    const char *what;
    modem_shape m;
    int want;
  };
  modem_shape table, not_over_data, no_line, no_cm, other_class, table_other_class;
  table.vendor = 0x0482, table.product = 0x0203;
  // 0x01 lacks bit 1, call management over data; 0x04 on the next line offers only the break and
  // lacks bit 1, line coding.
  not_over_data.cm = 0x01;
  no_line.acm = 0x04;
  no_cm.cm_desc = false;
  other_class.proto = 0;
  table_other_class = table, table_other_class.cls = 0xff;
  // A negative result is a bid and the one nearest zero wins, so a table entry at -20 beats a
  // class match at -100. ENXIO is positive and declines. The vendor-class row shows that the table
  // is enough without a class match.
  const row rows[] = {
      {"class 2/2/1", {}, -100},
      {"the id table", table, -20},
      {"the id table, vendor class", table_other_class, -20},
      {"call management not over data", not_over_data, ENXIO},
      {"no line coding capability", no_line, ENXIO},
      {"no call management descriptor", no_cm, ENXIO},
      {"another protocol", other_class, ENXIO},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    make_device(r.m);
    device_t d = device_add_child(parent, "ucom", -1);
    device_set_ivars(d, &uaa);
    EXPECT_EQ(umodem_match(d), r.want);
    // A null iface stands for the offer of the device as a whole; make_device puts the interface
    // back for the next row.
    uaa.iface = nullptr;
    EXPECT_EQ(umodem_match(d), ENXIO) << "a whole-device probe";
    (void)device_delete_child(parent, d);
    fakehc::free_device(dev);
    dev = nullptr;
  }
}

TEST_F(ucom_modem, attach_reports_sets_multiplexing_and_enters_the_registry) {
  register_ucomdev_methods(&modem_type);
  modem_shape m;
  m.acm = 0x03;  // comm feature and line coding, no break
  ASSERT_EQ(attach(m, 0), 0);
  const std::string out = capture::take();
  EXPECT_NE(out.find("ucom0: data interface 1, has CM over data, has no break\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ucom0: status change notification available\n"), std::string::npos);
  EXPECT_NE(out.find(", iclass 2/2\n"), std::string::npos);
  // Request 0x02 sets a comm feature: selector 1 with two bytes of data. The shape announces that
  // capability through bit 0 of acm.
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x02, 1, 2)}));
  EXPECT_EQ(ifaces[1], nullptr) << "the data interface is taken";
  EXPECT_EQ(ucom_open_bitmap[0].porttype, UCOM_PORTTYPE_MODEM);
  EXPECT_EQ(ucom_open_bitmap[0].sc, &sc()->sc_ucom);
  EXPECT_EQ(seen.added, std::vector<uint32_t>{0});
  EXPECT_EQ(modem_type.attached, 1);
  EXPECT_NE(sc()->sc_ucom.sc_dev, nullptr);

  int32_t flag = -1;
  EXPECT_EQ(tp()->t_ioctl(tp(), UMODEM_GET_CM_OVER_DATA, &flag, 0, nullptr), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(tp()->t_ioctl(tp(), UMODEM_SET_CM_OVER_DATA, &flag, 0, nullptr), 0);
  EXPECT_EQ(tp()->t_ioctl(tp(), 0x20007400, &flag, 0, nullptr), ENOTTY);

  // No break capability: a break sends nothing.
  tp()->t_break(tp(), 1);
  EXPECT_TRUE(requests().empty());

  ASSERT_EQ(device_delete_child(parent, child), 0);
  // Cleared so that TearDown does not delete the child a second time.
  child = nullptr;
  EXPECT_EQ(seen.deleted, std::vector<uint32_t>{0});
  EXPECT_EQ(modem_type.attached, 0);
  EXPECT_EQ(ucom_open_bitmap[0].porttype, 0);
  EXPECT_EQ(ucom_open_bitmap[0].sc, nullptr);
}

TEST_F(ucom_modem, unit_five_is_offered_but_has_no_slot) {
  register_ucomdev_methods(&modem_type);
  ASSERT_EQ(attach({}, 5), 0);
  // The type hears of the port even though the slot table cannot hold it, so an add callback must
  // check the number before using it as an index.
  EXPECT_EQ(seen.added, std::vector<uint32_t>{5});
  for (auto &e : ucom_open_bitmap) EXPECT_EQ(e.porttype, 0);
  EXPECT_EQ(get_uport_dev_methods(5), nullptr);
}

TEST_F(ucom_modem, attach_failures_print_and_refuse) {
  modem_shape no_cm;
  no_cm.cm_desc = false;
  make_device(no_cm);
  child = device_add_child(parent, "ucom", -1);
  device_set_ivars(child, &uaa);
  // Setting the driver by hand skips the probe, which would already decline this device, so that
  // the checks in attach itself are reached.
  ASSERT_EQ(device_set_driver(child, &umodem_driver), 0);
  EXPECT_EQ(umodem_attach(child), ENXIO);
  EXPECT_NE(capture::take().find(": no CM descriptor\n"), std::string::npos);
  // The failed attach leaves the port marked dying, the state in which open answers ENXIO.
  EXPECT_TRUE(sc()->sc_ucom.sc_dying);
  (void)device_delete_child(parent, child);
  child = nullptr;
  fakehc::free_device(dev);
  dev = nullptr;

  // The data interface already claimed by another driver.
  make_device({});
  // A null entry is how an interface taken by another driver looks in the argument.
  ifaces[1] = nullptr;
  child = device_add_child(parent, "ucom", -1);
  device_set_ivars(child, &uaa);
  ASSERT_EQ(device_set_driver(child, &umodem_driver), 0);
  EXPECT_EQ(umodem_attach(child), ENXIO);
  EXPECT_NE(capture::take().find(": no data interface\n"), std::string::npos);
  (void)device_delete_child(parent, child);
  child = nullptr;
}

TEST_F(ucom_modem, open_raises_the_lines_and_starts_one_read) {
  ASSERT_EQ(attach({}), 0);
  // Drains whatever attach sent, so that the comparison below sees the open alone.
  requests();
  ASSERT_EQ(open(), 0);
  // Request 0x22 sets the control lines, with bit 0 for DTR and bit 1 for RTS. The value carries
  // both lines, so raising DTR and then RTS sends 1 and then 3.
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x22, 1, 0), setup(0x22, 3, 0)}));
  // With nothing to set and nothing to clear, t_modem just reports the lines.
  EXPECT_EQ(tp()->t_modem(tp(), 0, 0), SER_DTR | SER_RTS);
  size_t reads = 0, notifies = 0;
  for (auto *x : hc.on_wire) {
    uint8_t a = x->pipe->endpoint->edesc->bEndpointAddress;
    reads += a == kIn;
    notifies += a == kNotify;
  }
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(notifies, 1u);
  // Modem control: DTR off, RTS stays.
  EXPECT_EQ(tp()->t_modem(tp(), 0, SER_DTR), 0);
  // The arguments are the lines to set and the lines to clear. Clearing DTR from 3 leaves 2, RTS
  // alone.
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x22, 2, 0)}));
  EXPECT_EQ(tp()->t_modem(tp(), 0, 0), SER_RTS);
  tp()->t_close(tp());
  EXPECT_TRUE(hc.on_wire.empty()) << "close aborts the read and the notifications";
}

TEST_F(ucom_modem, open_failures) {
  ASSERT_EQ(attach({}), 0);
  hc.open_status = USBD_IOERROR;
  // The notification pipe opens first, from the driver's open hook.
  EXPECT_EQ(open(), EIO);
  hc.open_status = USBD_NORMAL_COMPLETION;
  // An address of -1 means there is no notification endpoint, so the next refused open is that of
  // the bulk IN pipe.
  sc()->sc_notify_addr = -1;
  hc.open_status = USBD_IOERROR;
  capture::take();
  EXPECT_EQ(open(), EIO);
  EXPECT_NE(capture::take().find("ucom0: open bulk in error (addr 129): "), std::string::npos);
  hc.open_status = USBD_NORMAL_COMPLETION;
  // Opening works after two failures, so a failed open must not leave the port half open.
  EXPECT_EQ(open(), 0);
  tp()->t_close(tp());

  sc()->sc_ucom.sc_dying = 1;
  EXPECT_EQ(open(), ENXIO) << "a detached port";
  EXPECT_EQ(tp()->t_ioctl(tp(), UMODEM_GET_CM_OVER_DATA, nullptr, 0, nullptr), EIO);
  // Put back so that the detach in TearDown meets an ordinary port.
  sc()->sc_ucom.sc_dying = 0;
}

TEST_F(ucom_modem, line_coding_from_terminal_settings) {
  ASSERT_EQ(attach({}), 0);
  ASSERT_EQ(open(), 0);
  requests();
  struct row {
    speed_t speed;
    tcflag_t cflag;
    bytes coding;  // empty: nothing sent
  };
  // The seven bytes are the speed in four little-endian bytes, then stop bits (0 for one, 2 for
  // two), parity (0 none, 1 odd, 2 even) and data bits. 9600 is 0x2580, hence 80 25 00 00. The
  // rows run in order on one open port, so an empty row means no change from the row before it.
  const row rows[] = {
      {57600, CS8 | CREAD, {0x00, 0xe1, 0x00, 0x00, 0, 0, 8}},
      {57600, CS8 | CREAD, {}},                   // the same speed and control word
      {57600, CS8 | CREAD | CLOCAL, {}},          // a change the line coding does not show
      {9600, CS7 | PARENB | CSTOPB, {0x80, 0x25, 0, 0, 2, 2, 7}},
      {300, CS5 | PARENB | PARODD, {0x2c, 0x01, 0, 0, 0, 1, 5}},
      {1200, CS6, {0xb0, 0x04, 0, 0, 0, 0, 6}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.speed);
    hc.sent.clear();
    struct termios t = tp()->t_termios;
    t.c_ispeed = t.c_ospeed = r.speed;
    t.c_cflag = r.cflag;
    EXPECT_EQ(tp()->t_param(tp(), &t), 0);
    auto reqs = requests();
    if (r.coding.empty()) {
      EXPECT_TRUE(reqs.empty());
      continue;
    }
    ASSERT_EQ(reqs.size(), 1u);
    // Request 0x20 sets the line coding and carries the seven bytes, which are then compared with
    // the driver's stored copy.
    EXPECT_EQ(reqs[0], setup(0x20, 0, 7));
    EXPECT_EQ(bytes(sc()->sc_line_state, sc()->sc_line_state + 7), r.coding);
  }
  struct termios t = tp()->t_termios;
  // The line coding has room for one speed only, so different input and output speeds are refused.
  t.c_ispeed = 1200, t.c_ospeed = 2400;
  EXPECT_EQ(tp()->t_param(tp(), &t), EINVAL);
  tp()->t_close(tp());
}

TEST_F(ucom_modem, break_with_the_capability) {
  modem_shape m;
  m.acm = 0x06;
  ASSERT_EQ(attach(m), 0);
  requests();
  tp()->t_break(tp(), 1);
  tp()->t_break(tp(), 0);
  // Request 0x23 sends a break whose value is a duration: 0xffff holds it until further notice and
  // 0 ends it.
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x23, 0xffff, 0), setup(0x23, 0, 0)}));
}

TEST_F(ucom_modem, serial_state_reaches_the_port_type_and_the_discipline) {
  register_ucomdev_methods(&modem_type);
  ASSERT_EQ(attach({}), 0);
  // Passing -1 asks for a free slot. The number is needed again at the end to give the slot back.
  int slot = ldisc_register(-1, &recording_disc);
  ASSERT_GE(slot, 0);
  tp()->t_line = slot;
  ASSERT_EQ(open(), 0);
  capture::take();
  // Builds a serial-state notification: an eight-byte header, with the length in bytes 6 and 7,
  // and two bytes of state. The array stays ten bytes long whatever len says, so state(4, 1) has a
  // wrong length field only. In the state, bit 0 is carrier, bit 1 DSR and bit 3 ring.
  auto state = [](uint16_t len, uint8_t bits) {
    return fakehc::answer{USBD_NORMAL_COMPLETION, {0xa1, 0x20, 0, 0, 0, 0, static_cast<uint8_t>(len), 0, bits, 0}};
  };
  ASSERT_TRUE(hc.deliver(kNotify, state(4, 0x01)));
  EXPECT_EQ(capture::take(), "ucom0: Invalid notification length! (4)\n");
  // Running the queue shows that the malformed notification left no work behind, although its
  // carrier bit was set.
  taskqueue_run(taskqueue_swi_giant);
  EXPECT_TRUE(seen.connect.empty());

  ASSERT_TRUE(hc.deliver(kNotify, state(2, 0x01 | 0x02 | 0x08)));
  EXPECT_TRUE(seen.connect.empty()) << "the change goes through the task queue";
  taskqueue_run(taskqueue_swi_giant);
  EXPECT_EQ(sc()->sc_ucom.sc_msr, SER_DCD | SER_DSR | SER_RI);
  // DSR and ring are kept in sc_msr, but only the carrier is passed on, as a single call to the
  // type and one to the discipline.
  EXPECT_EQ(seen.connect, (std::vector<std::pair<uint32_t, int>>{{0, 1}}));
  EXPECT_EQ(disc.modem, std::vector<int>{1});
  EXPECT_EQ(tp()->t_modem(tp(), 0, 0), SER_DTR | SER_RTS | SER_DCD | SER_DSR | SER_RI);

  // The same carrier again is no change; then the drop.
  ASSERT_TRUE(hc.deliver(kNotify, state(2, 0x01)));
  taskqueue_run(taskqueue_swi_giant);
  ASSERT_TRUE(hc.deliver(kNotify, state(2, 0x00)));
  taskqueue_run(taskqueue_swi_giant);
  // Three valid states were delivered but only two calls made, because the repeated carrier made
  // no difference.
  EXPECT_EQ(seen.connect, (std::vector<std::pair<uint32_t, int>>{{0, 1}, {0, 0}}));
  EXPECT_EQ(disc.modem, (std::vector<int>{1, 0}));

  // Other notifications, and errors.
  ASSERT_TRUE(hc.deliver(kNotify, {USBD_NORMAL_COMPLETION, {0xa1, 0x2a, 0, 0, 0, 0, 2, 0, 1, 0}}));
  ASSERT_TRUE(hc.deliver(kNotify, {USBD_IOERROR, {}}));
  // Only the error prints. The notification of another kind, 0x2a, is dropped without a message,
  // and listening goes on after it, or the second deliver would have found nothing waiting.
  EXPECT_EQ(capture::take(), "ucom0: abnormal status: IOERROR\n");
  taskqueue_run(taskqueue_swi_giant);
  EXPECT_EQ(seen.connect.size(), 2u);
  tp()->t_close(tp());
  // The terminal goes back to discipline 0 before the slot is released, so that nothing calls
  // through a slot no longer in use.
  tp()->t_line = 0;
  (void)ldisc_deregister(slot);
}

TEST_F(ucom_modem, input_goes_to_the_claiming_type_or_the_discipline) {
  register_ucomdev_methods(&modem_type);
  // The type was registered first, so the attach offers it the port and type_add claims it at
  // once.
  ASSERT_EQ(attach({}), 0);
  int slot = ldisc_register(-1, &recording_disc);
  tp()->t_line = slot;
  ASSERT_EQ(open(), 0);
  const bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(hc.deliver(kIn, {USBD_NORMAL_COMPLETION, ten}));
  ASSERT_EQ(seen.read.size(), 1u);
  EXPECT_EQ(seen.read[0].first, 0u);
  EXPECT_EQ(seen.read[0].second, ten);
  EXPECT_TRUE(disc.rint.empty()) << "a claimed port's input is not the terminal's";
  EXPECT_EQ(tp()->t_rawq.c_cc, 0);

  // Unclaimed: byte by byte to the discipline, which refuses after two.
  ucom_open_bitmap[0].opened_by_modem = 0;
  disc.refuse_after = 2;
  capture::take();
  ASSERT_TRUE(hc.deliver(kIn, {USBD_NORMAL_COMPLETION, {'a', 'b', 'c', 'd'}}));
  EXPECT_EQ(disc.rint, (std::vector<int>{'a', 'b'}));
  EXPECT_EQ(capture::take(), "ucom0: lost 2 chars\n");

  // An input error stops reading until the next open.
  ASSERT_TRUE(hc.deliver(kIn, {USBD_IOERROR, {}}));
  EXPECT_EQ(capture::take(), "ucom0: ucomreadcb: IOERROR\n");
  // deliver returns false because no read is waiting: the error callback queued no new one.
  EXPECT_FALSE(hc.deliver(kIn, {USBD_NORMAL_COMPLETION, {'x'}}));
  tp()->t_close(tp());
  tp()->t_line = 0;
  (void)ldisc_deregister(slot);
}

TEST_F(ucom_modem, fast_input_goes_to_the_raw_queue) {
  ASSERT_EQ(attach({}), 0);
  ASSERT_EQ(open(), 0);
  // With this flag set, input is appended to the raw queue in one go instead of passing through
  // the discipline a character at a time.
  tp()->t_state |= TS_CAN_BYPASS_L_RINT;
  ASSERT_TRUE(hc.deliver(kIn, {USBD_NORMAL_COMPLETION, {'h', 'i'}}));
  EXPECT_EQ(tp()->t_rawq.c_cc, 2);
  EXPECT_EQ(getc(&tp()->t_rawq), 'h');
  tp()->t_state &= ~TS_CAN_BYPASS_L_RINT;
  tp()->t_close(tp());
}

TEST_F(ucom_modem, output_one_transfer_then_tx_done) {
  register_ucomdev_methods(&modem_type);
  ASSERT_EQ(attach({}), 0);
  ASSERT_EQ(open(), 0);
  // Without the hold, the transfer would finish inside t_oproc and the busy state could not be
  // observed.
  hc.hold = true;
  const char msg[] = "ATDT5551212\r";
  // b_to_q returns the number of characters it could not queue, so 0 means all twelve went in.
  ASSERT_EQ(b_to_q(msg, 12, &tp()->t_outq), 0);
  tp()->t_oproc(tp());
  EXPECT_TRUE(tp()->t_state & TS_BUSY);
  tp()->t_oproc(tp());  // busy: no second transfer
  size_t outs = 0;
  // The pending read and notification transfers are on the wire too, hence the filter by address.
  for (auto *x : hc.on_wire) outs += x->pipe->endpoint->edesc->bEndpointAddress == kOut;
  EXPECT_EQ(outs, 1u);
  hc.sent.clear();
  hc.release();
  ASSERT_EQ(hc.sent.size(), 1u);
  EXPECT_EQ(std::string(hc.sent[0].begin(), hc.sent[0].end()), "ATDT5551212\r");
  EXPECT_FALSE(tp()->t_state & TS_BUSY);
  EXPECT_EQ(tp()->t_outq.c_cc, 0);
  // One completed transfer gives one call, and it goes to the type that claimed port 0.
  EXPECT_EQ(seen.tx_done, std::vector<uint32_t>{0});
  tp()->t_close(tp());
}

TEST_F(ucom_modem, rts_follows_the_raw_queue_with_rts_flow_control) {
  ASSERT_EQ(attach({}), 0);
  ASSERT_EQ(open(), 0);
  struct termios t = tp()->t_termios;
  t.c_ispeed = t.c_ospeed = 19200;
  t.c_cflag = CS8 | CREAD | CRTS_IFLOW;
  ASSERT_EQ(tp()->t_param(tp(), &t), 0);
  EXPECT_TRUE(sc()->sc_ucom.sc_state & UCS_RTS_IFLOW);
  requests();
  tp()->t_state |= TS_TBLOCK;
  // The output routine is also where RTS is brought in line with TS_TBLOCK, so it is called though
  // there is nothing to send.
  tp()->t_oproc(tp());
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x22, 1, 0)})) << "RTS drops";
  tp()->t_state &= ~TS_TBLOCK;
  tp()->t_oproc(tp());
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x22, 3, 0)})) << "RTS rises";
  // Flow control off again raises RTS if it was down.
  tp()->t_state |= TS_TBLOCK;
  tp()->t_oproc(tp());
  // The flag is cleared without another t_oproc, so RTS is still down when flow control is
  // switched off and t_param has to raise it.
  tp()->t_state &= ~TS_TBLOCK;
  // Discards the request that dropped RTS, leaving only what t_param sends.
  requests();
  t.c_cflag = CS8 | CREAD;
  ASSERT_EQ(tp()->t_param(tp(), &t), 0);
  EXPECT_FALSE(sc()->sc_ucom.sc_state & UCS_RTS_IFLOW);
  EXPECT_EQ(requests(), (std::vector<std::array<uint8_t, 8>>{setup(0x22, 3, 0)}));
  tp()->t_close(tp());
}

}  // namespace
}  // namespace ucom_modem_tests
