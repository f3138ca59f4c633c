// One case per process (as ctest runs them): the machine's buses attach once per process.
// Serial functions on PCI and CardBus buses: which ids are ports and in
// which base register their UART sits, and the unit a port found before
// the hinted ones takes; and serial functions of 16-bit cards, matched by
// their function type. The UART is the board's third port (0x2f8), lent
// to the function by a test bus that answers as the card's bus would.
#include "bus_fixture.h"

#include <string>

#include "board_uart.h"
#include "console.h"
#include "support/kernel_threads.h"
#include <unistd.h>

#include "dev/pccard/card_if.h"
#include "dev/pccard/pccardvar.h"
#include "dev/pci/pcivar.h"
#include "dev/sio/siovar.h"
#include "kern/bus_if.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/tty.h"

namespace sio_pci_fixture {

constexpr uint32_t kUartBase = 0x2f8;

uint32_t fn_devid;
int fn_bar;  // the base register that decodes the UART
int bar_asked;

int tbus_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != PCI_IVAR_DEVID) return ENOENT;
  *v = fn_devid;
  return 0;
}
struct rman_resource *tbus_alloc(device_t, device_t child, int type, int *rid, uint32_t, uint32_t, uint32_t count,
                                 u_int flags) {
  if (type != SYS_RES_IOPORT) return nullptr;
  bar_asked = *rid;
  if (*rid != fn_bar) return nullptr;
  struct rman_resource *r = rman_reserve_resource(&port_rman, kUartBase, kUartBase + 7, count, flags & ~RF_ACTIVE, child);
  if (r == nullptr) return nullptr;
  rman_set_rid(r, *rid);
  rman_set_bustag(r, I386_BUS_SPACE_IO);
  rman_set_bushandle(r, kUartBase);
  if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
    (void)rman_release_resource(r);
    return nullptr;
  }
  return r;
}
int tbus_release(device_t, device_t, int, int, struct rman_resource *r) {
  if (rman_get_flags(r) & RF_ACTIVE) (void)rman_deactivate_resource(r);
  return rman_release_resource(r);
}
int tbus_get_resource(device_t, device_t, int, int, uint32_t *, uint32_t *) { return ENOENT; }
int ok(device_t) { return 0; }

const kobj_method_entry tbus_methods[] = {
    KOBJMETHOD(device_probe, ok),
    KOBJMETHOD(device_attach, ok),
    KOBJMETHOD(bus_read_ivar, tbus_read_ivar),
    KOBJMETHOD(bus_alloc_resource, tbus_alloc),
    KOBJMETHOD(bus_release_resource, tbus_release),
    KOBJMETHOD(bus_get_resource, tbus_get_resource),
    KOBJMETHOD_END,
};
// A PCI bus and a CardBus bus, as the driver's two registrations meet them.
kobj_class tpci_driver = {"tsiopci", tbus_methods, 0, nullptr, 0, nullptr};
kobj_class tcardbus_driver = {"tsiocardbus", tbus_methods, 0, nullptr, 0, nullptr};

class sio_pci : public BusMachine {
 protected:
  // The machine with hints, its bus of the given kind under the root, and
  // the serial driver registered on it.
  device_t bus(std::vector<std::string> hints, kobj_class_t kind) {
    machine({}, std::move(hints));
    kernel_threads_start();
    disable_intr();
    cap_ = new console_capture;
    (void)configure();  // the port manager
    add("root", kind);
    add(kind->name, &sio_pci_driver);
    device_t b = device_add_child(root_bus, kind->name, -1);
    EXPECT_EQ(device_probe_and_attach(b), 0);
    return b;
  }
  // A function with the id whose UART sits behind the given register.
  device_t function(device_t b, uint32_t devid, int bar) {
    fn_devid = devid;
    fn_bar = bar;
    bar_asked = -1;
    device_t d = device_add_child(b, nullptr, -1);
    (void)device_probe_and_attach(d);
    return d;
  }
  void TearDown() override {
    delete cap_;
    BusMachine::TearDown();
  }
  console_capture *cap_ = nullptr;
};

const std::vector<std::string> kTwoHintedPorts = {"hint.sio.0.at=isa", "hint.sio.0.port=0x3F8",
                                                  "hint.sio.1.at=isa", "hint.sio.1.port=0x3E8"};

TEST_F(sio_pci, AModemFoundBeforeTheHintedPortsMovesAboveThem) {
  struct row {
    const char *what;
    std::vector<std::string> hints;
    int unit;
    bool moved;
  };
  for (const row &r : {row{"two hinted ports", kTwoHintedPorts, 2, true},
                       row{"a port hint of 0 ends the run", {"hint.sio.0.port=0x3F8", "hint.sio.1.port=0"}, 1, true},
                       row{"no hints", {}, 0, false}}) {
    SCOPED_TRACE(r.what);
    EXPECT_EXIT(
        {
          device_t b = bus(r.hints, &tpci_driver);
          device_t d = function(b, 0x048011C1, 0x14);
          const std::string o = cap_->text();
          EXPECT_TRUE(device_is_attached(d)) << o;
          EXPECT_EQ(device_get_unit(d), r.unit);
          EXPECT_STREQ(device_get_desc(d), "Lucent kermit based PCI Modem");
          EXPECT_EQ(o.find("moving to sio") != std::string::npos, r.moved) << o;
          if (r.moved) EXPECT_NE(o.find("sio0: moving to sio" + std::to_string(r.unit) + "\n"), std::string::npos) << o;
          // The port the driver works is the one behind register 0x14.
          ASSERT_NE(sio_port_of(r.unit), nullptr);
          EXPECT_EQ(sio_port_of(r.unit)->iobase, kUartBase);
          EXPECT_NE(o.find("type 16550A"), std::string::npos) << o;
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(sio_pci, IdsAndTheirRegisters) {
  struct row {
    uint32_t devid;
    int bar;
    const char *desc;  // nullptr: not a port
  };
  const row rows[] = {
      {0x7101135E, 0x18, "SeaLevel Ultra 530.PCI Single Port Serial"},
      {0x95211415, 0x10, "Oxford Semiconductor PCI Dual Port Serial"},
      {0x048111C1, 0x10, nullptr},
  };
  EXPECT_EXIT(
      {
        device_t b = bus({}, &tpci_driver);
        for (const row &r : rows) {
          SCOPED_TRACE(r.devid);
          device_t d = function(b, r.devid, r.bar);
          EXPECT_EQ(device_is_attached(d), r.desc != nullptr);
          if (r.desc != nullptr) {
            EXPECT_STREQ(device_get_desc(d), r.desc);
            EXPECT_EQ(bar_asked, r.bar);
            EXPECT_EQ(device_detach(d), 0);
          } else {
            EXPECT_EQ(bar_asked, -1);  // no port was asked for
          }
          (void)device_delete_child(b, d);
        }
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(sio_pci, ACardBusModemAttachesOnTheCardBus) {
  EXPECT_EXIT(
      {
        device_t b = bus({}, &tcardbus_driver);
        device_t d = function(b, 0x0103115D, 0x10);
        EXPECT_TRUE(device_is_attached(d));
        EXPECT_STREQ(device_get_desc(d), "Xircom Cardbus modem");
        EXPECT_STREQ(device_get_name(d), "sio");
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace sio_pci_fixture

// ---- Serial functions of 16-bit cards ----

int sio_test_socketpair(int sv[2]);

namespace sio_pccard_fixture {

using sio_pci_fixture::kUartBase;

int fn_type;        // the function type the card bus reports
int type_read_err;  // the error of reading it

int tpccard_read_ivar(device_t, device_t, int which, uintptr_t *v) {
  if (which != PCCARD_IVAR_FUNCTION) return ENOENT;
  if (type_read_err != 0) return type_read_err;
  *v = static_cast<uintptr_t>(fn_type);
  return 0;
}
// The card bus's side of the older driver interface: the match answers the
// probe; the driver's probe then its attach answer the attach.
int tpccard_do_probe(device_t, device_t dev) { return CARD_COMPAT_MATCH(dev); }
int tpccard_do_attach(device_t, device_t dev) {
  if (int error = CARD_COMPAT_PROBE(dev); error > 0) return error;
  return CARD_COMPAT_ATTACH(dev);
}
struct rman_resource *tpccard_alloc(device_t b, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                    uint32_t count, u_int flags) {
  // The function's first I/O window is rid 0.
  sio_pci_fixture::fn_bar = 0;
  return sio_pci_fixture::tbus_alloc(b, child, type, rid, start, end, count, flags);
}

const kobj_method_entry tpccard_methods[] = {
    KOBJMETHOD(device_probe, sio_pci_fixture::ok),
    KOBJMETHOD(device_attach, sio_pci_fixture::ok),
    KOBJMETHOD(bus_read_ivar, tpccard_read_ivar),
    KOBJMETHOD(bus_alloc_resource, tpccard_alloc),
    KOBJMETHOD(bus_release_resource, sio_pci_fixture::tbus_release),
    KOBJMETHOD(bus_get_resource, sio_pci_fixture::tbus_get_resource),
    KOBJMETHOD(card_compat_do_probe, tpccard_do_probe),
    KOBJMETHOD(card_compat_do_attach, tpccard_do_attach),
    KOBJMETHOD_END,
};
kobj_class tpccard_driver = {"tsiopccard", tpccard_methods, 0, nullptr, 0, nullptr};

class sio_pccard : public BusMachine {
 protected:
  device_t bus() {
    machine({}, {});
    kernel_threads_start();
    disable_intr();
    cap_ = new console_capture;
    (void)configure();
    add("root", &tpccard_driver);
    add("tsiopccard", &sio_pccard_driver);
    device_t b = device_add_child(root_bus, "tsiopccard", -1);
    EXPECT_EQ(device_probe_and_attach(b), 0);
    return b;
  }
  void TearDown() override {
    delete cap_;
    BusMachine::TearDown();
  }
  console_capture *cap_ = nullptr;

 public:
  console_capture *cap() { return cap_; }
};

struct match_row {
  int type, err, result;
};
const match_row kMatches[] = {
    {PCCARD_FUNCTION_SERIAL, 0, -100},
    {PCCARD_FUNCTION_NETWORK, 0, ENXIO},
    {PCCARD_FUNCTION_UNSPEC, 0, ENXIO},
    {PCCARD_FUNCTION_SERIAL, ENOENT, ENOENT},  // the type cannot be read
};

// In a child of its own: the card's machine is made once per process.
void serial_function(sio_pccard *t, device_t b) {
  console_capture &cap = *t->cap();
  // The match alone, by function type, as the bus asks the driver of a
  // function it is probing.
  device_t probe_only = device_add_child(b, nullptr, -1);
  ASSERT_EQ(device_set_driver(probe_only, &sio_pccard_driver), 0);
  for (const match_row &r : kMatches) {
    fn_type = r.type;
    type_read_err = r.err;
    EXPECT_EQ(CARD_COMPAT_DO_PROBE(b, probe_only), r.result) << r.type << " " << r.err;
  }
  (void)device_delete_child(b, probe_only);

  // A serial function attaches at its first window; what the terminal
  // sends leaves the UART.
  fn_type = PCCARD_FUNCTION_SERIAL;
  type_read_err = 0;
  comconsole = -1;  // the card's port is not the console
  device_t d = device_add_child(b, nullptr, -1);
  EXPECT_EQ(device_probe_and_attach(d), 0) << cap.text();
  EXPECT_STREQ(device_get_name(d), "sio");
  struct sio_port *com = sio_port_of(device_get_unit(d));
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(com->iobase, kUartBase);
  int sv[2];
  ASSERT_EQ(sio_test_socketpair(sv), 0);
  board_uart_set_far_end(2, sv[0]);
  struct tty *tp = com->tp;
  ASSERT_EQ(ttyopen(tp->t_dev, FREAD | FWRITE | O_NONBLOCK, 0, curthread), 0);
  struct termios raw = tp->t_termios;
  raw.c_oflag &= ~OPOST;
  tp->t_termios = raw;
  ASSERT_EQ(tp->t_param(tp, &raw), 0);
  const std::string sent = "AT&F\r";
  ASSERT_EQ(b_to_q(sent.data(), static_cast<int>(sent.size()), &tp->t_outq), 0);
  std::string got;
  for (int round = 0; round < 100 && got.size() < sent.size(); round++) {
    tp->t_oproc(tp);
    board_uart_poll();
    siointr(com);
    siopoll(nullptr);
    char buf[64];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, sent);
  board_uart_set_far_end(2, -1);
}

TEST_F(sio_pccard, SerialFunctionsMatchAndTheirPortCarriesBytes) {
  EXPECT_EXIT(
      {
        serial_function(this, bus());
        if (::testing::Test::HasFailure()) fprintf(stderr, "%s", cap_->text().c_str());
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace sio_pccard_fixture
