// The UHCI controller over a register window in memory: the root hub's
// answers, port status and reset, the status-change poll with its port-2
// heuristic and the hub driver on it; the schedule, transfers of the four
// kinds with the test playing the hardware, interrupts, time-outs and
// abort; and the PCI attachment on a bus of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "dev/usb/uhcivar.h"
#include "dev/usb/usb_mem.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "dev/usb/usbdi_util.h"
#include "dev/pci/pci_if.h"
#include "dev/pci/pcivar.h"
#include "platform/qrv_re.h"
#include "sys/bus.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/errno.h"
#include "sys/kobj.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

namespace {

using fakehc::bytes;

struct uhci_rig;
uhci_rig *rig;

usbd_status rig_open(struct usbd_pipe_rec *p) {
  p->methods = p->endpoint->edesc->bEndpointAddress == 0 ? &uhci_root_ctrl_methods : &uhci_root_intr_methods;
  return USBD_NORMAL_COMPLETION;
}
void rig_softintr(void *) {}
void rig_poll(struct usbd_bus_rec *) {}
usbd_status rig_allocm(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma, uint32_t size) {
  return usb_allocmem(bus, size, 0, dma);
}
void rig_freem(struct usbd_bus_rec *bus, struct usbd_dma_buf *dma) { usb_freemem(bus, dma); }
struct usbd_xfer_rec *rig_allocx(struct usbd_bus_rec *) {
  return static_cast<struct usbd_xfer_rec *>(kern_malloc(sizeof(struct usbd_xfer_rec), M_USB, M_NOWAIT | M_ZERO));
}
void rig_freex(struct usbd_bus_rec *, struct usbd_xfer_rec *x) { kern_free(x, M_USB); }
constexpr struct usbd_bus_methods rig_methods = {rig_open,  rig_softintr, rig_poll, rig_allocm,
                                                 rig_freem, rig_allocx,   rig_freex};

int root_top_probe(device_t) { return 0; }
const kobj_method_entry root_top_methods[] = {KOBJMETHOD(device_probe, root_top_probe), KOBJMETHOD(device_attach, root_top_probe),
                                         KOBJMETHOD_END};
struct kobj_class root_top_driver = {"turoot", root_top_methods, 0, nullptr, 0, nullptr};
device_t root_top, root_busdev;

// The controller's registers, in memory.
struct uhci_rig {
  struct uhci_softc_rec sc{};
  uint16_t regs[0x20 / 2] = {};
  struct usbd_dev_rec *root = nullptr;
  uhci_rig() {
    sc.sc_bus.methods = &rig_methods;
    sc.sc_bus.pipe_size = sizeof(struct usbd_pipe_rec);
    sc.iot = 1;
    sc.ioh = reinterpret_cast<uintptr_t>(regs);
    strcpy(sc.sc_vendor, "Intel");
    callout_init(&sc.sc_poll_handle, 0);
    rig = this;
  }
  // What a case's controller took goes back as a detach gives it back:
  // the transfer records it keeps for reuse and its schedule.
  ~uhci_rig() {
    auto &cache = usbd_xfer_queue::of(sc.sc_free_xfers);
    while (struct usbd_xfer_rec *x = cache.first()) {
      cache.remove(x);
      kern_free(x, M_USB);
    }
    uhci_release_schedule(&sc);
  }
  uint16_t &portsc(int port) { return regs[(port == 1 ? UHCI_PORTSC1 : UHCI_PORTSC2) / 2]; }
};

struct uhci_root : testing::Test {
  uhci_rig r;
  struct usbd_dev_rec *dev = nullptr;

  void SetUp() override {
    capture::take();
    dev = fakehc::new_device_on(&r.sc.sc_bus, 0);
    r.portsc(1) = 0x0080;
    r.portsc(2) = 0x0080;
  }
  void TearDown() override {
    if (dev != nullptr) fakehc::free_device(dev);
  }
  // A request with its answer bytes.
  usbd_status request(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t len, bytes *out = nullptr,
                      int *actlen = nullptr) {
    usb_device_request_t r;
    r.bmRequestType = type;
    r.bRequest = req;
    USETW(r.wValue, value);
    USETW(r.wIndex, index);
    USETW(r.wLength, len);
    std::vector<uint8_t> buf(len + 1, 0xee);
    int n = 0;
    usbd_status err = usbd_do_request_flags(dev, &r, buf.data(), USBD_SHORT_XFER_OK, &n, USBD_DEFAULT_TIMEOUT);
    if (out != nullptr) out->assign(buf.begin(), buf.begin() + n);
    if (actlen != nullptr) *actlen = n;
    return err;
  }
};

TEST_F(uhci_root, standard_and_hub_requests) {
  struct row {
    const char *name;
    uint8_t type, req;
    uint16_t value, index, len;
    usbd_status status;
    bytes answer;
  } rows[] = {
      {"device descriptor", 0x80, 6, 0x0100, 0, 18, 0,
       {18, 1, 0x00, 0x01, 9, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 0, 1}},
      {"device descriptor cut", 0x80, 6, 0x0100, 0, 8, 0, {18, 1, 0x00, 0x01, 9, 0, 0, 64}},
      {"configuration alone", 0x80, 6, 0x0200, 0, 9, 0, {9, 2, 25, 0, 1, 1, 0, 0x40, 0}},
      {"configuration whole", 0x80, 6, 0x0200, 0, 25, 0,
       {9, 2, 25, 0, 1, 1, 0, 0x40, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 255}},
      {"string 0", 0x80, 6, 0x0300, 0, 255, 0, {0}},
      {"vendor string", 0x80, 6, 0x0301, 0, 255, 0, {12, 3, 'I', 0, 'n', 0, 't', 0, 'e', 0, 'l', 0}},
      {"product string cut", 0x80, 6, 0x0302, 0, 6, 0, {28, 3, 'U', 0, 'H', 0}},
      {"other descriptor", 0x80, 6, 0x0600, 0, 10, USBD_IOERROR, {}},
      {"hub descriptor", 0xa0, 6, 0x2900, 0, 40, 0, {9, 0x29, 2, 0x0a, 0, 50, 0, 0, 0}},
      {"hub descriptor index 1", 0xa0, 6, 0x2901, 0, 9, USBD_IOERROR, {}},
      {"device status", 0x80, 0, 0, 0, 2, 0, {1, 0}},
      {"interface status", 0x81, 0, 0, 0, 2, 0, {0, 0}},
      {"hub status", 0xa0, 0, 0, 0, 4, 0, {0, 0, 0, 0}},
      {"hub status of 2 bytes", 0xa0, 0, 0, 0, 2, USBD_IOERROR, {}},
      {"port 3 status", 0xa3, 0, 0, 3, 4, USBD_IOERROR, {}},
      {"port 1 status of 2 bytes", 0xa3, 0, 0, 1, 2, USBD_IOERROR, {}},
      {"interface", 0x81, 10, 0, 0, 1, 0, {0}},
      {"set feature device", 0x00, 3, 1, 0, 0, USBD_IOERROR, {}},
      {"clear feature endpoint", 0x02, 1, 0, 0x81, 0, 0, {}},
      {"hub set descriptor", 0x20, 7, 0, 0, 0, USBD_IOERROR, {}},
      {"port power on", 0x23, 3, UHF_PORT_POWER, 1, 0, 0, {}},
      {"port power off", 0x23, 1, UHF_PORT_POWER, 1, 0, USBD_IOERROR, {}},
      {"vendor request", 0x40, 1, 0, 0, 0, USBD_IOERROR, {}},
      {"set address 128", 0x00, 5, 128, 0, 0, USBD_IOERROR, {}},
      {"set configuration 2", 0x00, 9, 2, 0, 0, USBD_IOERROR, {}},
  };
  for (const row &w : rows) {
    bytes got;
    EXPECT_EQ(request(w.type, w.req, w.value, w.index, w.len, &got), w.status) << w.name;
    if (w.status == 0) EXPECT_EQ(got, w.answer) << w.name;
  }
  bytes got;
  EXPECT_EQ(request(0x00, 5, 1, 0, 0), 0);
  EXPECT_EQ(r.sc.sc_addr, 1);
  EXPECT_EQ(request(0x00, 9, 1, 0, 0), 0);
  EXPECT_EQ(request(0x80, 8, 0, 0, 1, &got), 0);
  EXPECT_EQ(got, (bytes{1}));
  // A dying controller answers nothing.
  r.sc.sc_dying = 1;
  EXPECT_EQ(request(0x80, 0, 0, 0, 2), USBD_IOERROR);
}

TEST_F(uhci_root, port_status_and_features) {
  r.portsc(1) = UHCI_PORTSC_CCS | UHCI_PORTSC_CSC | UHCI_PORTSC_PE | UHCI_PORTSC_LSDA | UHCI_PORTSC_OCIC | 0x80;
  bytes got;
  ASSERT_EQ(request(0xa3, 0, 0, 1, 4, &got), 0);
  EXPECT_EQ(got, (bytes{0x03, 0x03, 0x09, 0x00}));  // connected, enabled, power, low speed; connect and OC change
  r.portsc(1) = UHCI_PORTSC_CCS | UHCI_PORTSC_CSC | 0x80;
  ASSERT_EQ(request(0x23, 1, UHF_C_PORT_CONNECTION, 1, 0), 0);
  EXPECT_EQ(r.portsc(1), UHCI_PORTSC_CSC);  // the change bit written back to clear it, nothing else
  r.portsc(2) = UHCI_PORTSC_CCS | UHCI_PORTSC_PE | UHCI_PORTSC_POEDC | 0x0030;
  ASSERT_EQ(request(0x23, 1, UHF_PORT_ENABLE, 2, 0), 0);
  EXPECT_EQ(r.portsc(2), 0);
  r.portsc(2) = 0x0020;
  ASSERT_EQ(request(0xa3, 2, 0, 2, 1, &got), 0);
  EXPECT_EQ(got, (bytes{2}));
  r.portsc(2) = 0;
  ASSERT_EQ(request(0x23, 3, UHF_PORT_SUSPEND, 2, 0), 0);
  EXPECT_EQ(r.portsc(2), UHCI_PORTSC_SUSP);
}

TEST_F(uhci_root, port_reset_shows_its_change_until_cleared) {
  // The port comes up enabled at once (a memory window keeps what is written).
  r.portsc(1) = UHCI_PORTSC_CCS | 0x80;
  EXPECT_EQ(request(0x23, 3, UHF_PORT_RESET, 1, 0), 0);
  EXPECT_EQ(r.portsc(1) & (UHCI_PORTSC_PE | UHCI_PORTSC_PR), UHCI_PORTSC_PE);
  bytes got;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(request(0xa3, 0, 0, 1, 4, &got), 0);
    EXPECT_EQ(got[2] & UPS_C_PORT_RESET, UPS_C_PORT_RESET);
  }
  ASSERT_EQ(request(0x23, 1, UHF_C_PORT_RESET, 1, 0), 0);
  ASSERT_EQ(request(0xa3, 0, 0, 1, 4, &got), 0);
  EXPECT_EQ(got[2] & UPS_C_PORT_RESET, 0);
  EXPECT_EQ(uhci_portreset(&r.sc, 3), USBD_IOERROR);
}

TEST_F(uhci_root, status_poll_and_the_port_2_heuristic) {
  dev->address = 1;
  r.sc.sc_addr = 1;
  struct usbd_iface_rec ifc = {};
  usb_interface_descriptor_t id = {9, UDESC_INTERFACE, 0, 0, 1, UDCLASS_HUB, 0, 0, 0};
  usb_endpoint_descriptor_t ed = {7, UDESC_ENDPOINT, 0x81, UE_INTERRUPT, {8, 0}, 255};
  struct usbd_endpoint_rec ep = {&ed, 0, 0};
  ifc.device = dev;
  ifc.idesc = &id;
  ifc.endpoints = &ep;
  usbd_pipe_list::of(ifc.pipes).init();
  struct usbd_pipe_rec *pipe;
  struct cb {
    std::vector<uint8_t> seen;
    uint8_t buf[1];
    static void fn(struct usbd_xfer_rec *, void *priv, usbd_status st) {
      auto *c = static_cast<cb *>(priv);
      if (st == 0) c->seen.push_back(c->buf[0]);
    }
  } c;
  ASSERT_EQ(usbd_open_pipe_intr(&ifc, 0x81, USBD_SHORT_XFER_OK, &pipe, &c, c.buf, 1, cb::fn, 255), 0);
  ASSERT_NE(r.sc.sc_intr_xfer, nullptr);
  EXPECT_EQ(r.sc.sc_ival, 255 * hz / 1000);
  struct usbd_xfer_rec *x = r.sc.sc_intr_xfer;
  // Port 2 empty and quiet: every third poll reports it.
  for (int i = 0; i < 9; i++) uhci_poll_hub(x);
  EXPECT_EQ(c.seen, (std::vector<uint8_t>{4, 4, 4}));
  // A connect change of port 1 is reported at once.
  c.seen.clear();
  r.portsc(1) = UHCI_PORTSC_CCS | UHCI_PORTSC_CSC | 0x80;
  r.portsc(2) = 0x95;
  uhci_poll_hub(x);
  EXPECT_EQ(c.seen, (std::vector<uint8_t>{2}));
  r.portsc(1) = 0x80;
  uhci_poll_hub(x);
  EXPECT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(usbd_abort_pipe(pipe), 0);
  EXPECT_EQ(r.sc.sc_intr_xfer, nullptr);
  EXPECT_EQ(usbd_close_pipe(pipe), 0);
}

TEST(uhci_str, lengths) {
  struct row {
    int size;
    int written;
    bytes want;
  } rows[] = {{0, 0, {}}, {1, 1, {6}}, {2, 2, {6, 3}}, {5, 4, {6, 3, 'a', 0}}, {40, 6, {6, 3, 'a', 0, 'b', 0}}};
  for (const row &w : rows) {
    usb_string_descriptor_t sd;
    memset(&sd, 0xee, sizeof sd);
    EXPECT_EQ(uhci_str(&sd, w.size, "ab"), w.written) << w.size;
    auto *p = reinterpret_cast<uint8_t *>(&sd);
    EXPECT_EQ(bytes(p, p + w.written), w.want) << w.size;
  }
}

// The hub driver on the root hub: what the boot prints for it.
TEST_F(uhci_root, hub_driver_attaches_to_the_root_hub) {
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  if (root_top == nullptr) {
    (void)devclass_add_driver(devclass_find("root"), &root_top_driver);
    root_top = device_add_child(root_bus, "turoot", 0);
    ASSERT_EQ(device_probe_and_attach(root_top), 0);
    (void)devclass_add_driver(devclass_find("turoot"), &uhubroot_driver);
  }
  root_busdev = fakehc::bus_device();
  r.sc.sc_bus.bdev = root_busdev;
  fakehc::free_device(dev);
  dev = nullptr;
  struct usbd_port_rec port = {};
  port.power = USB_MAX_POWER;
  ASSERT_EQ(usbd_new_device(root_top, &r.sc.sc_bus, 0, USB_SPEED_FULL, 0, &port), 0);
  std::string out = capture::take();
  EXPECT_NE(out.find("uhub0: Intel UHCI root hub, class 9/0, rev 1.00/1.00, addr 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uhub0: 2 ports with 2 removable, self powered\n"), std::string::npos) << out;
  ASSERT_NE(port.device, nullptr);
  ASSERT_NE(port.device->hub, nullptr);
  EXPECT_EQ(r.sc.sc_addr, 1);
  EXPECT_EQ(r.sc.sc_conf, 1);
  // Exploring with both ports empty finds nothing.
  EXPECT_EQ(port.device->hub->explore(port.device), 0);
  // The hub polls its status through the root's interrupt pipe; unplugged,
  // it aborts and closes that pipe, whose close releases the transfer.
  static const void *status_xfer;
  static bool status_freed;
  status_xfer = r.sc.sc_intr_xfer;
  status_freed = false;
  ASSERT_NE(status_xfer, nullptr);
  kmem::on_free(M_USB, [](const void *addr, size_t) { status_freed |= addr == status_xfer; });
  usb_disconnect_port(&port, root_top);
  kmem::on_free(M_USB, nullptr);
  EXPECT_TRUE(status_freed) << "the hub's status transfer";
  struct usb_event ue;
  while (usb_get_next_event(&ue)) {
  }
}

}  // namespace

namespace {

// Transfer descriptor chains of the data stage.
TEST(uhci_chain, tds_lengths_toggles_and_links) {
  uhci_rig r;
  struct usbd_dev_rec *d = fakehc::new_device_on(&r.sc.sc_bus, 5);
  usb_endpoint_descriptor_t ed = {7, UDESC_ENDPOINT, 0x02, UE_BULK, {64, 0}, 0};
  struct usbd_endpoint_rec ep = {&ed, 0, 0};
  struct uhci_pipe up = {};
  up.pipe.device = d;
  up.pipe.endpoint = &ep;
  struct usbd_dma_buf dma;
  ASSERT_EQ(usb_allocmem(&r.sc.sc_bus, 4096, 0, &dma), 0);
  struct row {
    int len;
    uint16_t flags;
    int rd, speed, toggle;
    std::vector<int> lengths;
  } rows[] = {
      {128, 0, 0, USB_SPEED_FULL, 0, {64, 64}},
      {128, USBD_FORCE_SHORT_XFER, 0, USB_SPEED_FULL, 0, {64, 64, 0}},
      {130, USBD_FORCE_SHORT_XFER, 1, USB_SPEED_FULL, 1, {64, 64, 2}},
      {10, USBD_SHORT_XFER_OK, 1, USB_SPEED_LOW, 1, {10}},
      {0, 0, 0, USB_SPEED_FULL, 0, {}},
      {0, USBD_FORCE_SHORT_XFER, 0, USB_SPEED_FULL, 1, {0}},
  };
  for (const row &w : rows) {
    d->speed = static_cast<uint8_t>(w.speed);
    up.nexttoggle = w.toggle;
    struct uhci_soft_td *first = nullptr, *last = nullptr;
    ASSERT_EQ(uhci_alloc_std_chain(&up, &r.sc, w.len, w.rd, w.flags, &dma, &first, &last), 0) << w.len;
    std::vector<int> lengths;
    int tog = w.toggle, i = 0;
    for (struct uhci_soft_td *p = first; p != nullptr; p = p->link, i++) {
      uint32_t t = p->td.td_token;
      lengths.push_back(static_cast<int>(UHCI_TD_GET_MAXLEN(t)));
      EXPECT_EQ(UHCI_TD_GET_DT(t), static_cast<uint32_t>(tog)) << w.len << " td " << i;
      EXPECT_EQ(UHCI_TD_GET_PID(t), w.rd ? 0x69u : 0xe1u);
      EXPECT_EQ((t >> 8) & 0x7f, 5u);
      EXPECT_EQ((t >> 15) & 0xf, 2u);
      EXPECT_EQ(p->td.td_buffer, DMAADDR(&dma, static_cast<uint32_t>(i * 64)));
      uint32_t want = 0x188003ffu | (w.speed == USB_SPEED_LOW ? UHCI_TD_LS : 0) |
                      ((w.flags & USBD_SHORT_XFER_OK) ? UHCI_TD_SPD : 0);
      EXPECT_EQ(p->td.td_status, want);
      if (p->link != nullptr)
        EXPECT_EQ(p->td.td_link, p->link->physaddr | UHCI_PTR_VF);
      else
        EXPECT_EQ(p->td.td_link, UHCI_PTR_T | UHCI_PTR_VF);
      if (p->link == nullptr) EXPECT_EQ(p, last);
      tog ^= 1;
    }
    EXPECT_EQ(lengths, w.lengths) << w.len;
    EXPECT_EQ(up.nexttoggle, tog) << w.len;
    if (first != nullptr) uhci_free_std_chain(&r.sc, first, nullptr);
  }
  // A zero-length endpoint size is refused.
  USETW(ed.wMaxPacketSize, 0);
  struct uhci_soft_td *first, *last;
  capture::take();
  EXPECT_EQ(uhci_alloc_std_chain(&up, &r.sc, 8, 0, 0, &dma, &first, &last), USBD_INVAL);
  EXPECT_EQ(capture::take(), "uhci_alloc_std_chain: maxp=0\n");
  usb_freemem(&r.sc.sc_bus, &dma);
  fakehc::free_device(d);
}

TEST(uhci_chain, cells_come_128_to_a_block_and_are_reused) {
  uhci_rig r;
  fakehc::own_dma_tag(&r.sc.sc_bus);
  const int before = usb_blk_nfree;
  std::set<struct uhci_soft_td *> tds;
  std::vector<struct uhci_soft_td *> all;
  for (int i = 0; i < 129; i++) {
    struct uhci_soft_td *t = uhci_alloc_std(&r.sc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->physaddr % 32, reinterpret_cast<uintptr_t>(t) % 32);
    tds.insert(t);
    all.push_back(t);
  }
  EXPECT_EQ(tds.size(), 129u);
  EXPECT_EQ(usb_blk_nfree, before);
  uhci_free_std(&r.sc, all[7]);
  EXPECT_EQ(uhci_alloc_std(&r.sc), all[7]);
  struct uhci_soft_qh *q = uhci_alloc_sqh(&r.sc);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->qh.qh_hlink, 0u);
  uhci_free_sqh(&r.sc, q);
  EXPECT_EQ(uhci_alloc_sqh(&r.sc), q);
}

}  // namespace

namespace {

TEST(uhci_power, suspend_and_resume) {
  uhci_rig r;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  r.sc.sc_dev = device_add_child(root_bus, "uhci", -1);
  r.sc.sc_flbase = 0x00123000;
  r.regs[UHCI_FRNUM / 2] = 0x0155;
  r.regs[UHCI_SOF / 2] = 0x40;
  r.regs[UHCI_CMD / 2] = UHCI_CMD_MAXP | UHCI_CMD_RS;
  r.regs[UHCI_INTR / 2] = UHCI_INTR_ALL;
  // Stopping works when the controller reports itself halted.
  r.regs[UHCI_STS / 2] = UHCI_STS_HCH;
  capture::take();
  uhci_power(PWR_SUSPEND, &r.sc);
  EXPECT_EQ(r.sc.sc_suspend, 1);
  EXPECT_EQ(r.sc.sc_saved_frnum, 0x0155);
  EXPECT_EQ(r.sc.sc_saved_sof, 0x40);
  EXPECT_EQ(r.regs[UHCI_INTR / 2], 0);
  EXPECT_EQ(r.regs[UHCI_CMD / 2] & (UHCI_CMD_EGSM | UHCI_CMD_RS), UHCI_CMD_EGSM);
  EXPECT_EQ(r.sc.sc_bus.use_polling, 0);
  EXPECT_EQ(capture::take(), "");

  r.regs[UHCI_FRNUM / 2] = 0;
  r.regs[UHCI_STS / 2] = 0;  // running once started
  uhci_power(PWR_RESUME, &r.sc);
  EXPECT_EQ(r.sc.sc_suspend, 0);
  EXPECT_EQ(r.regs[UHCI_FRNUM / 2], 0x0155);
  EXPECT_EQ(r.regs[UHCI_SOF / 2] & 0xff, 0x40);
  uint32_t flbase;
  memcpy(&flbase, &r.regs[UHCI_FLBASEADDR / 2], 4);
  EXPECT_EQ(flbase, 0x00123000u);
  EXPECT_EQ(r.regs[UHCI_INTR / 2], UHCI_INTR_ALL);
  EXPECT_EQ(r.regs[UHCI_CMD / 2], UHCI_CMD_MAXP | UHCI_CMD_RS);
  EXPECT_EQ(r.sc.sc_bus.use_polling, 0);
  // A memory window keeps the reset bit: the controller "did not reset".
  EXPECT_NE(capture::take().find(": controller did not reset\n"), std::string::npos);
}

TEST(uhci_run, start_and_stop_report_a_stuck_controller) {
  uhci_rig r;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  r.sc.sc_dev = device_add_child(root_bus, "uhci", -1);
  const std::string name = device_get_nameunit(r.sc.sc_dev);
  capture::take();
  r.regs[UHCI_STS / 2] = UHCI_STS_HCH;
  EXPECT_EQ(uhci_run(&r.sc, 1), USBD_IOERROR);
  EXPECT_EQ(capture::take(), name + ": cannot start\n");
  EXPECT_EQ(uhci_run(&r.sc, 0), 0);
  r.regs[UHCI_STS / 2] = 0;
  EXPECT_EQ(uhci_run(&r.sc, 0), USBD_IOERROR);
  EXPECT_EQ(capture::take(), name + ": cannot stop\n");
  EXPECT_EQ(uhci_run(&r.sc, 1), 0);
  EXPECT_EQ(r.regs[UHCI_CMD / 2] & UHCI_CMD_RS, UHCI_CMD_RS);
}

}  // namespace

extern int64_t usb_delayed_us;  // microseconds of DELAY, added up by the host side

namespace {

uint32_t qh_ptr(const struct uhci_soft_qh *q) { return q->physaddr | UHCI_PTR_QH; }

// Every frame enters its virtual frame's hook TD and runs through the
// interrupt QHs, low-speed and full-speed control and bulk to the last QH;
// bulk users open the loop back to full-speed control.
TEST(uhci_schedule, frames_lead_through_control_and_bulk_to_the_last_qh) {
  uhci_rig r;
  ASSERT_EQ(uhci_build_schedule(&r.sc), 0);
  uint32_t flbase = r.regs[UHCI_FLBASEADDR / 2] | (static_cast<uint32_t>(r.regs[UHCI_FLBASEADDR / 2 + 1]) << 16);
  EXPECT_EQ(flbase, r.sc.sc_flbase);
  EXPECT_EQ(r.sc.sc_dma.len, 4096u);
  auto *fl = static_cast<uint32_t *>(KERNADDR(&r.sc.sc_dma, 0));
  for (int i = 0; i < UHCI_FRAMELIST_COUNT; i++) {
    const struct uhci_vframe_rec &vf = r.sc.sc_vframes[i % UHCI_VFRAMELIST_COUNT];
    ASSERT_EQ(fl[i], vf.htd->physaddr) << i;
    ASSERT_EQ(vf.htd->td.td_status, UHCI_TD_IOS);
    ASSERT_EQ(vf.htd->td.td_link, qh_ptr(vf.hqh));
    ASSERT_EQ(vf.hqh, vf.eqh);
    ASSERT_EQ(vf.hqh->qh.qh_hlink, qh_ptr(r.sc.sc_lctl_start));
    ASSERT_EQ(vf.hqh->qh.qh_elink, UHCI_PTR_T);
  }
  EXPECT_EQ(r.sc.sc_vframes[0].hqh == r.sc.sc_vframes[1].hqh, false);
  EXPECT_EQ(r.sc.sc_lctl_start->qh.qh_hlink, qh_ptr(r.sc.sc_hctl_start));
  EXPECT_EQ(r.sc.sc_lctl_start->hlink, r.sc.sc_bulk_start);
  EXPECT_EQ(r.sc.sc_hctl_start->qh.qh_hlink, qh_ptr(r.sc.sc_bulk_start));
  EXPECT_EQ(r.sc.sc_bulk_start->qh.qh_hlink, qh_ptr(r.sc.sc_last_qh));
  struct uhci_soft_qh *last = r.sc.sc_last_qh;
  EXPECT_EQ(last->qh.qh_hlink, UHCI_PTR_T);
  ASSERT_NE(last->elink, nullptr);
  EXPECT_EQ(last->qh.qh_elink, last->elink->physaddr);
  EXPECT_EQ(last->elink->td.td_link, UHCI_PTR_T);
  EXPECT_EQ(last->elink->td.td_status | last->elink->td.td_token | last->elink->td.td_buffer, 0u);

  // Two bulk QHs: the loop opens with the first and closes with the last.
  struct uhci_soft_qh *a = uhci_alloc_sqh(&r.sc), *b = uhci_alloc_sqh(&r.sc);
  a->qh.qh_elink = b->qh.qh_elink = UHCI_PTR_T;
  uhci_add_bulk(&r.sc, a);
  EXPECT_EQ(last->qh.qh_hlink, qh_ptr(r.sc.sc_hctl_start));
  uhci_add_bulk(&r.sc, b);
  EXPECT_EQ(r.sc.sc_bulk_start->qh.qh_hlink, qh_ptr(a));
  EXPECT_EQ(a->qh.qh_hlink, qh_ptr(b));
  EXPECT_EQ(b->qh.qh_hlink, qh_ptr(last));
  EXPECT_EQ(r.sc.sc_bulk_end, b);
  uhci_remove_bulk(&r.sc, b);
  EXPECT_EQ(r.sc.sc_bulk_end, a);
  EXPECT_EQ(a->qh.qh_hlink, qh_ptr(last));  // copied from b
  EXPECT_EQ(last->qh.qh_hlink, qh_ptr(r.sc.sc_hctl_start));  // a still uses the loop
  uhci_remove_bulk(&r.sc, a);
  EXPECT_EQ(r.sc.sc_bulk_end, r.sc.sc_bulk_start);
  EXPECT_EQ(r.sc.sc_bulk_start->qh.qh_hlink, qh_ptr(last));
  EXPECT_EQ(last->qh.qh_hlink, UHCI_PTR_T);

  // Control QHs go by speed; one taken off with work on it loses its
  // element first, with time for the controller to leave it.
  struct uhci_soft_qh *ls = uhci_alloc_sqh(&r.sc), *fs = uhci_alloc_sqh(&r.sc);
  ls->qh.qh_elink = 0x1000;
  fs->qh.qh_elink = UHCI_PTR_T;
  uhci_add_ls_ctrl(&r.sc, ls);
  uhci_add_hs_ctrl(&r.sc, fs);
  EXPECT_EQ(r.sc.sc_lctl_start->qh.qh_hlink, qh_ptr(ls));
  EXPECT_EQ(ls->qh.qh_hlink, qh_ptr(r.sc.sc_hctl_start));
  EXPECT_EQ(r.sc.sc_hctl_start->qh.qh_hlink, qh_ptr(fs));
  EXPECT_EQ(fs->qh.qh_hlink, qh_ptr(r.sc.sc_bulk_start));
  int64_t before = usb_delayed_us;
  uhci_remove_ls_ctrl(&r.sc, ls);
  EXPECT_EQ(ls->qh.qh_elink, UHCI_PTR_T);
  EXPECT_EQ(usb_delayed_us - before, 10);
  EXPECT_EQ(r.sc.sc_lctl_start->qh.qh_hlink, qh_ptr(r.sc.sc_hctl_start));
  EXPECT_EQ(r.sc.sc_lctl_end, r.sc.sc_lctl_start);
  uhci_remove_hs_ctrl(&r.sc, fs);
  EXPECT_EQ(r.sc.sc_hctl_start->qh.qh_hlink, qh_ptr(r.sc.sc_bulk_start));
  EXPECT_EQ(r.sc.sc_hctl_end, r.sc.sc_hctl_start);
}

// Interrupt pipes take ceil(128 / interval) QHs at the first offset whose
// frames carry the fewest pipes.
TEST(uhci_schedule, interrupt_pipes_go_to_the_least_loaded_frames) {
  uhci_rig r;
  ASSERT_EQ(uhci_build_schedule(&r.sc), 0);
  capture::take();
  struct row {
    int ival, npoll, offset, step;
  } rows[] = {
      {10, 13, 0, 10},   // nothing loaded: offset 0
      {10, 13, 1, 10},   // offset 0 carries the first pipe
      {200, 1, 2, 128},  // clamped to 128: frame 2 is the first free one
      {2, 64, 1, 2},     // the even frames carry 14 pipes, the odd 13
  };
  std::vector<struct uhci_pipe> pipes(std::size(rows));
  for (size_t n = 0; n < std::size(rows); n++) {
    const row &w = rows[n];
    struct uhci_pipe &p = pipes[n];
    std::vector<u_int> bw(UHCI_VFRAMELIST_COUNT);
    for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) bw[i] = r.sc.sc_vframes[i].bandwidth;
    ASSERT_EQ(uhci_device_setintr(&r.sc, &p, w.ival), 0) << w.ival;
    ASSERT_EQ(p.u.intr.npoll, w.npoll) << w.ival;
    for (int j = 0; j < w.npoll; j++) {
      struct uhci_soft_qh *q = p.u.intr.qhs[j];
      const int pos = (w.offset + w.step * j) % UHCI_VFRAMELIST_COUNT;
      ASSERT_EQ(q->pos, pos) << w.ival << " " << j;
      const struct uhci_vframe_rec &vf = r.sc.sc_vframes[pos];
      EXPECT_EQ(vf.eqh, q);
      EXPECT_EQ(q->qh.qh_hlink, qh_ptr(r.sc.sc_lctl_start));
      EXPECT_EQ(q->qh.qh_elink, UHCI_PTR_T);
      EXPECT_EQ(vf.bandwidth, bw[pos] + 1);
    }
  }
  EXPECT_EQ(r.sc.sc_vframes[0].hqh->qh.qh_hlink, qh_ptr(pipes[0].u.intr.qhs[0]));
  EXPECT_EQ(capture::take(), "");

  // Taking the second pipe's QHs off gives their frames back; the odd
  // frames still carry the 2-interval pipe, so a new 10-interval pipe goes
  // to offset 4, the first whose frames carry none.
  for (int j = 0; j < pipes[1].u.intr.npoll; j++) uhci_remove_intr(&r.sc, pipes[1].u.intr.qhs[j]);
  EXPECT_EQ(r.sc.sc_vframes[11].bandwidth, 1u);  // the 2-interval pipe
  EXPECT_EQ(r.sc.sc_vframes[11].hqh->hlink, pipes[3].u.intr.qhs[5]);
  struct uhci_pipe again = {};
  ASSERT_EQ(uhci_device_setintr(&r.sc, &again, 10), 0);
  EXPECT_EQ(again.u.intr.qhs[0]->pos, 4);

  struct uhci_pipe none = {};
  EXPECT_EQ(uhci_device_setintr(&r.sc, &none, 0), USBD_INVAL);
  EXPECT_EQ(capture::take(), "uhci_setintr: 0 interval\n");
  EXPECT_EQ(none.u.intr.qhs, nullptr);
  for (auto *p : {&pipes[0], &pipes[1], &pipes[2], &pipes[3], &again}) kern_free(p->u.intr.qhs, M_USBHC);
}

}  // namespace

namespace {

const struct usbd_pipe_methods ctrl_done_only = {nullptr, nullptr, nullptr, nullptr, nullptr, uhci_device_ctrl_done};

// A controller with its schedule, one device behind it and that device's
// control pipe as the driver opens it: QH, SETUP and status TD, SETUP bytes.
struct uhci_xfers : testing::Test {
  uhci_rig r;
  struct usbd_dev_rec dev{};
  struct uhci_pipe pipe{};
  struct uhci_xfer ux{};
  struct usbd_xfer_rec &x = ux.xfer;

  void SetUp() override {
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    static device_t uhci_dev = device_add_child(root_bus, "uhci", -1);
    r.sc.sc_dev = uhci_dev;
    r.sc.sc_bus.bdev = fakehc::bus_device();
    uhci_active_list::of(r.sc.sc_intrhead).init();
    ASSERT_EQ(uhci_build_schedule(&r.sc), 0);
    dev.bus = &r.sc.sc_bus;
    dev.address = 3;
    dev.speed = USB_SPEED_FULL;
    dev.def_ep_desc.bLength = USB_ENDPOINT_DESCRIPTOR_SIZE;
    USETW(dev.def_ep_desc.wMaxPacketSize, 8);
    dev.def_ep.edesc = &dev.def_ep_desc;
    pipe.pipe.device = &dev;
    pipe.pipe.endpoint = &dev.def_ep;
    pipe.pipe.methods = &ctrl_done_only;
    pipe.u.ctl.sqh = uhci_alloc_sqh(&r.sc);
    pipe.u.ctl.setup = uhci_alloc_std(&r.sc);
    pipe.u.ctl.stat = uhci_alloc_std(&r.sc);
    ASSERT_EQ(usb_allocmem(&r.sc.sc_bus, sizeof(usb_device_request_t), 0, &pipe.u.ctl.reqdma), 0);
    x.pipe = &pipe.pipe;
    x.device = &dev;
    x.flags = USBD_NO_COPY;
    callout_init(&x.timeout_handle, 0);
    capture::take();
  }
  void TearDown() override { callout_stop(&x.timeout_handle); }
  void request(uint8_t type, uint8_t req, uint16_t len) {
    x.request.bmRequestType = type;
    x.request.bRequest = req;
    USETW(x.request.wValue, 0);
    USETW(x.request.wIndex, 0);
    USETW(x.request.wLength, len);
    x.length = len;
    if (len != 0) ASSERT_EQ(usb_allocmem(&r.sc.sc_bus, len, 0, &x.dmabuf), 0);
  }
  std::vector<struct uhci_soft_td *> chain() {
    std::vector<struct uhci_soft_td *> v;
    for (struct uhci_soft_td *t = ux.iinfo.stdstart; t != nullptr; t = t->link) v.push_back(t);
    return v;
  }
  bool on_schedule() { return !uhci_active_list::of(r.sc.sc_intrhead).empty(); }
  // What the controller does with a TD: done, with `n` bytes moved.
  static void finish(struct uhci_soft_td *t, int n, uint32_t err = 0) {
    t->td.td_status = (t->td.td_status & ~(UHCI_TD_ACTIVE | 0x7ffu)) | static_cast<uint32_t>((n - 1) & 0x7ff) | err;
  }
  int interrupt(uint16_t sts) {
    r.regs[UHCI_STS / 2] = sts;
    return uhci_intr1(&r.sc);
  }
};

// SETUP, the data stage in packets of the endpoint's size with toggles
// from 1, and a status stage the other way; the QH on the list of the
// device's speed; completion found in the written-back TDs.
TEST_F(uhci_xfers, control_requests_are_setup_data_and_status) {
  struct row {
    uint8_t type, req;
    uint16_t len;
    int speed;
    std::vector<uint8_t> pids;  // after SETUP
    std::vector<int> lens, toggles;
  } rows[] = {
      {UT_WRITE_DEVICE, UR_SET_ADDRESS, 0, USB_SPEED_FULL, {UHCI_TD_PID_IN}, {0}, {1}},
      {UT_READ_DEVICE, UR_GET_DESCRIPTOR, 18, USB_SPEED_FULL,
       {UHCI_TD_PID_IN, UHCI_TD_PID_IN, UHCI_TD_PID_IN, UHCI_TD_PID_OUT}, {8, 8, 2, 0}, {1, 0, 1, 1}},
      {UT_WRITE_CLASS_DEVICE, 9, 4, USB_SPEED_LOW, {UHCI_TD_PID_OUT, UHCI_TD_PID_IN}, {4, 0}, {1, 1}},
  };
  const int free_before = [&] {
    int n = 0;
    for (struct uhci_soft_td *t = r.sc.sc_freetds; t != nullptr; t = t->link) n++;
    return n;
  }();
  for (const row &w : rows) {
    SCOPED_TRACE(w.len);
    dev.speed = static_cast<uint8_t>(w.speed);
    request(w.type, w.req, w.len);
    ASSERT_EQ(uhci_device_request(&x), USBD_IN_PROGRESS);
    std::vector<struct uhci_soft_td *> tds = chain();
    ASSERT_EQ(tds.size(), w.pids.size() + 1);
    const uint32_t ls = w.speed == USB_SPEED_LOW ? UHCI_TD_LS : 0;
    EXPECT_EQ(tds[0], pipe.u.ctl.setup);
    EXPECT_EQ(tds[0]->td.td_token, 0x00e0032du);  // SETUP, 8 bytes, address 3, endpoint 0, toggle 0
    EXPECT_EQ(tds[0]->td.td_status, UHCI_TD_SET_ERRCNT(3) | UHCI_TD_ACTIVE | ls);
    EXPECT_EQ(tds[0]->td.td_buffer, DMAADDR(&pipe.u.ctl.reqdma, 0));
    EXPECT_EQ(memcmp(KERNADDR(&pipe.u.ctl.reqdma, 0), &x.request, 8), 0);
    for (size_t i = 1; i < tds.size(); i++) {
      const uint32_t tok = tds[i]->td.td_token;
      EXPECT_EQ(UHCI_TD_GET_PID(tok), w.pids[i - 1]) << i;
      EXPECT_EQ(UHCI_TD_GET_MAXLEN(tok), static_cast<uint32_t>(w.lens[i - 1])) << i;
      EXPECT_EQ(UHCI_TD_GET_DT(tok), static_cast<uint32_t>(w.toggles[i - 1])) << i;
      EXPECT_EQ((tok >> 8) & 0x7f, 3u);
      EXPECT_EQ(tds[i - 1]->td.td_link, tds[i]->physaddr | UHCI_PTR_VF) << i;
      EXPECT_EQ(tds[i]->td.td_status & UHCI_TD_LS, ls);
    }
    EXPECT_EQ(tds.back(), pipe.u.ctl.stat);
    EXPECT_EQ(tds.back()->td.td_link, UHCI_PTR_T);
    EXPECT_TRUE(tds.back()->td.td_status & UHCI_TD_IOC);
    struct uhci_soft_qh *start = w.speed == USB_SPEED_LOW ? r.sc.sc_lctl_start : r.sc.sc_hctl_start;
    EXPECT_EQ(start->qh.qh_hlink, qh_ptr(pipe.u.ctl.sqh));
    EXPECT_EQ(pipe.u.ctl.sqh->qh.qh_elink, pipe.u.ctl.setup->physaddr);
    EXPECT_TRUE(on_schedule());

    // Nothing done yet: the interrupt finds nothing to complete.
    EXPECT_EQ(interrupt(UHCI_STS_USBINT), 1);
    EXPECT_EQ(x.status, USBD_IN_PROGRESS);
    // Every stage but the last done, as when another transfer's
    // interrupt comes while this one is still moving: not complete.
    finish(tds[0], 8);
    for (size_t i = 1; i + 1 < tds.size(); i++) finish(tds[i], w.lens[i - 1]);
    EXPECT_EQ(interrupt(UHCI_STS_USBINT), 1);
    EXPECT_EQ(x.status, USBD_IN_PROGRESS);
    EXPECT_TRUE(on_schedule());
    finish(tds.back(), w.lens.back());
    EXPECT_EQ(interrupt(UHCI_STS_USBINT), 1);
    EXPECT_EQ(x.status, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(x.actlen, w.len);
    EXPECT_FALSE(on_schedule());
    EXPECT_EQ(start->qh.qh_hlink, qh_ptr(w.speed == USB_SPEED_LOW ? r.sc.sc_hctl_start : r.sc.sc_bulk_start));
    if (w.len != 0) usb_freemem(&r.sc.sc_bus, &x.dmabuf);
  }
  int free_after = 0;
  for (struct uhci_soft_td *t = r.sc.sc_freetds; t != nullptr; t = t->link) free_after++;
  EXPECT_EQ(free_after, free_before);  // data-stage TDs went back
  EXPECT_EQ(capture::take(), "");
}

// A stalled TD ends the transfer though later ones are still active; a
// short packet where short transfers are allowed ends it too.
TEST_F(uhci_xfers, stalls_and_short_packets_end_a_transfer_early) {
  struct row {
    uint32_t err;
    int first_len;
    uint16_t flags;
    usbd_status status;
  } rows[] = {
      {UHCI_TD_STALLED, 8, 0, USBD_STALLED},
      {UHCI_TD_STALLED | UHCI_TD_BABBLE, 8, 0, USBD_IOERROR},
      {0, 3, USBD_SHORT_XFER_OK, USBD_NORMAL_COMPLETION},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.status);
    x.flags = USBD_NO_COPY | w.flags;
    request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 18);
    ASSERT_EQ(uhci_device_request(&x), USBD_IN_PROGRESS);
    std::vector<struct uhci_soft_td *> tds = chain();
    finish(tds[0], 8);
    finish(tds[1], w.first_len, w.err);
    EXPECT_EQ(interrupt(UHCI_STS_USBINT | UHCI_STS_USBEI), 1);
    EXPECT_EQ(x.status, w.status);
    EXPECT_EQ(x.actlen, static_cast<uint32_t>(w.first_len));
    EXPECT_FALSE(on_schedule());
    usb_freemem(&r.sc.sc_bus, &x.dmabuf);
  }
}

// Host errors are printed and acknowledged; a halted controller says so
// once and refuses new transfers; a time-out on it completes at once.
TEST_F(uhci_xfers, host_errors_and_a_halted_controller) {
  const std::string name = device_get_nameunit(r.sc.sc_dev);
  EXPECT_EQ(interrupt(0), 0);
  EXPECT_EQ(interrupt(UHCI_STS_HSE | UHCI_STS_HCPE), 1);
  EXPECT_EQ(capture::take(), name + ": host system error\n" + name + ": host controller process error\n");
  EXPECT_EQ(r.regs[UHCI_STS / 2], UHCI_STS_HSE | UHCI_STS_HCPE);  // the acknowledgement

  request(UT_WRITE_DEVICE, UR_SET_ADDRESS, 0);
  x.timeout = 500;
  ASSERT_EQ(uhci_device_request(&x), USBD_IN_PROGRESS);
  EXPECT_EQ(interrupt(UHCI_STS_HCH), 0);  // halted alone: nothing acknowledged
  EXPECT_EQ(interrupt(UHCI_STS_HCH | UHCI_STS_USBINT), 1);
  EXPECT_EQ(capture::take(), name + ": host controller halted\n");
  EXPECT_EQ(r.sc.sc_dying, 1);
  uhci_timeout(&x);
  EXPECT_EQ(x.status, USBD_TIMEOUT);
  EXPECT_TRUE(x.done);
  EXPECT_FALSE(on_schedule());
  EXPECT_EQ(uhci_device_request(&x), USBD_IOERROR);

  // Before the bus exists every interrupt is cleared and the controller stopped.
  r.sc.sc_bus.bdev = nullptr;
  r.regs[UHCI_CMD / 2] = UHCI_CMD_RS;
  r.regs[UHCI_STS / 2] = UHCI_STS_USBINT | UHCI_STS_HCH;
  EXPECT_EQ(uhci_intr1(&r.sc), 0);
  EXPECT_EQ(r.regs[UHCI_CMD / 2] & UHCI_CMD_RS, 0);
  EXPECT_EQ(r.regs[UHCI_INTR / 2], 0);
}

// A time-out on a running controller goes to the task thread, whose abort
// deactivates the TDs and completes the transfer with 15.
TEST_F(uhci_xfers, a_timeout_aborts_through_the_task_thread) {
  request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, 18);
  x.timeout = 100;
  ASSERT_EQ(uhci_device_request(&x), USBD_IN_PROGRESS);
  std::vector<struct uhci_soft_td *> tds = chain();
  uhci_timeout(&x);
  EXPECT_EQ(x.status, USBD_IN_PROGRESS);
  EXPECT_TRUE(x.abort_task.onqueue);
  EXPECT_EQ(x.abort_task.fun, uhci_timeout_task);
  usb_rem_task(&dev, &x.abort_task);
  // The task thread runs it in a process context.
  struct thread td = {};
  struct thread *saved = pcpu_fs_base->pc_curthread;
  pcpu_fs_base->pc_curthread = &td;
  x.abort_task.fun(x.abort_task.arg);
  pcpu_fs_base->pc_curthread = saved;
  EXPECT_EQ(x.status, USBD_TIMEOUT);
  EXPECT_TRUE(x.done);
  for (struct uhci_soft_td *t : {tds[0], tds[1], tds.back()}) EXPECT_EQ(t->td.td_status & (UHCI_TD_ACTIVE | UHCI_TD_IOC), 0u);
  EXPECT_FALSE(on_schedule());
  EXPECT_EQ(capture::take(), "");
  usb_freemem(&r.sc.sc_bus, &x.dmabuf);
}

}  // namespace

namespace {

// The controller initialised and driven through the stack above it: the
// test plays the hardware whenever the stack waits, finishing every active
// TD with a full packet (and the answer bytes of an IN control request).
TEST(uhci_controller, init_then_control_bulk_and_interrupt_pipes) {
  uhci_rig r;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  static device_t uhci_dev = device_add_child(root_bus, "uhci", -1);
  r.sc.sc_dev = uhci_dev;
  r.sc.sc_bus.bdev = fakehc::bus_device();
  r.sc.sc_addr = 1;
  fakehc::own_dma_tag(&r.sc.sc_bus);
  bool loop_open = false;
  int tds_seen = 0;
  capture::on_sleep([&](void *) {
    auto &q = uhci_active_list::of(r.sc.sc_intrhead);
    if (q.tqh_last == nullptr) return 0;  // not initialised yet
    loop_open = loop_open || r.sc.sc_last_qh->qh.qh_hlink == qh_ptr(r.sc.sc_hctl_start);
    for (struct uhci_active_rec *ii = q.first(); ii != nullptr; ii = uhci_active_list::next(ii)) {
      struct usbd_xfer_rec *x = &ii->xfer->xfer;
      const bool rd = UE_GET_XFERTYPE(x->pipe->endpoint->edesc->bmAttributes) == UE_CONTROL
                          ? (x->request.bmRequestType & UT_READ) != 0
                          : UE_GET_DIR(x->pipe->endpoint->edesc->bEndpointAddress) != 0;
      if (x->length != 0 && rd) memset(KERNADDR(&x->dmabuf, 0), 0x5a, x->length);
      for (struct uhci_soft_td *t = ii->stdstart; t != nullptr; t = t->link, tds_seen++)
        t->td.td_status = (t->td.td_status & ~(UHCI_TD_ACTIVE | 0x7ffu)) |
                          ((UHCI_TD_GET_MAXLEN(t->td.td_token) - 1) & 0x7ff);
    }
    r.regs[UHCI_STS / 2] = UHCI_STS_USBINT;
    (void)uhci_intr1(&r.sc);
    return 0;
  });
  capture::take();
  ASSERT_EQ(uhci_init(&r.sc), 0);
  // The window keeps the reset bit it was written, so the reset complains;
  // the controller still starts.
  EXPECT_EQ(capture::take(), std::string(device_get_nameunit(uhci_dev)) + ": controller did not reset\n");
  EXPECT_EQ(r.sc.sc_bus.methods, &uhci_bus_methods);
  EXPECT_EQ(r.sc.sc_bus.pipe_size, sizeof(struct uhci_pipe));
  EXPECT_EQ(r.regs[UHCI_INTR / 2], UHCI_INTR_ALL);
  EXPECT_EQ(r.regs[UHCI_CMD / 2], UHCI_CMD_MAXP | UHCI_CMD_RS);

  // The default pipe of a device at address 2, and a request on it.
  struct usbd_dev_rec *dev = fakehc::new_device_on(&r.sc.sc_bus, 2);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->default_pipe->methods, &uhci_device_ctrl_methods);
  uint8_t status[2] = {};
  usb_device_request_t req = {UT_READ_DEVICE, UR_GET_STATUS, {0, 0}, {0, 0}, {2, 0}};
  int n = 0;
  EXPECT_EQ(usbd_do_request_flags(dev, &req, status, 0, &n, USBD_DEFAULT_TIMEOUT), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(status[0], 0x5a);
  EXPECT_EQ(tds_seen, 3);

  // Bulk OUT of 192 bytes on a 64-byte endpoint: three TDs through the
  // reclamation loop, which closes again; the toggle is kept at close.
  usb_endpoint_descriptor_t bulk_d = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0x02, UE_BULK, {64, 0}, 0};
  struct usbd_endpoint_rec bulk_ep = {&bulk_d, 0, 0};
  struct usbd_pipe_rec *bulk = nullptr;
  ASSERT_EQ(usbd_setup_pipe(dev, nullptr, &bulk_ep, USBD_DEFAULT_INTERVAL, &bulk), 0);
  EXPECT_EQ(bulk->methods, &uhci_device_bulk_methods);
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  ASSERT_NE(x, nullptr);
  std::vector<uint8_t> data(192, 1);
  uint32_t size = 192;
  tds_seen = 0;
  EXPECT_EQ(usbd_bulk_transfer(x, bulk, 0, 1000, data.data(), &size, "ubulk"), 0);
  EXPECT_EQ(size, 192u);
  EXPECT_EQ(tds_seen, 3);
  EXPECT_TRUE(loop_open);
  EXPECT_EQ(r.sc.sc_last_qh->qh.qh_hlink, UHCI_PTR_T);
  EXPECT_EQ(r.sc.sc_bulk_start->qh.qh_hlink, qh_ptr(r.sc.sc_last_qh));

  // Aborting the pipe with one transfer on the schedule and one queued
  // behind it cancels both and closes the loop again.
  struct usbd_xfer_rec *y = usbd_alloc_xfer(dev);
  ASSERT_NE(y, nullptr);
  usbd_setup_xfer(x, bulk, nullptr, data.data(), 64, 0, 0, nullptr);
  usbd_setup_xfer(y, bulk, nullptr, data.data(), 64, 0, 0, nullptr);
  EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
  EXPECT_EQ(usbd_transfer(y), USBD_IN_PROGRESS);
  struct uhci_soft_td *td = reinterpret_cast<struct uhci_xfer *>(x)->iinfo.stdstart;
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(r.sc.sc_loops, 1);
  struct thread thr = {};
  struct thread *saved = pcpu_fs_base->pc_curthread;
  pcpu_fs_base->pc_curthread = &thr;
  EXPECT_EQ(usbd_abort_pipe(bulk), 0);
  pcpu_fs_base->pc_curthread = saved;
  EXPECT_EQ(x->status, USBD_CANCELLED);
  EXPECT_EQ(y->status, USBD_CANCELLED);
  EXPECT_EQ(r.sc.sc_loops, 0);
  EXPECT_EQ(r.sc.sc_last_qh->qh.qh_hlink, UHCI_PTR_T);
  EXPECT_TRUE(uhci_active_list::of(r.sc.sc_intrhead).empty());
  EXPECT_EQ(usbd_free_xfer(y), 0);
  // No bytes and no forced short packet make no TDs: refused, nothing queued.
  usbd_setup_xfer(x, bulk, nullptr, data.data(), 0, 0, 0, nullptr);
  EXPECT_EQ(uhci_device_bulk_methods.start(x), USBD_INVAL);
  EXPECT_EQ(r.sc.sc_loops, 0);
  EXPECT_TRUE(uhci_active_list::of(r.sc.sc_intrhead).empty());

  EXPECT_EQ(usbd_free_xfer(x), 0);
  capture::take();
  EXPECT_EQ(usbd_close_pipe(bulk), 0);
  EXPECT_EQ(bulk_ep.savedtoggle, 1);

  // An interrupt pipe polled every 10 ms: 13 QHs, taken off again at close.
  usb_endpoint_descriptor_t intr_d = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0x81, UE_INTERRUPT, {8, 0}, 10};
  struct usbd_endpoint_rec intr_ep = {&intr_d, 0, 0};
  struct usbd_pipe_rec *intr = nullptr;
  ASSERT_EQ(usbd_setup_pipe(dev, nullptr, &intr_ep, USBD_DEFAULT_INTERVAL, &intr), 0);
  EXPECT_EQ(reinterpret_cast<struct uhci_pipe *>(intr)->u.intr.npoll, 13);
  EXPECT_EQ(r.sc.sc_vframes[120].bandwidth, 1u);
  EXPECT_EQ(usbd_close_pipe(intr), 0);
  EXPECT_EQ(r.sc.sc_vframes[120].bandwidth, 0u);
  EXPECT_EQ(r.sc.sc_vframes[120].hqh->qh.qh_hlink, qh_ptr(r.sc.sc_lctl_start));

  // The root hub's own address gets the emulated pipes.
  struct usbd_dev_rec *root = fakehc::new_device_on(&r.sc.sc_bus, 1);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->default_pipe->methods, &uhci_root_ctrl_methods);
  capture::on_sleep(nullptr);
  fakehc::free_device(root);
  fakehc::free_device(dev);

  // The interrupt entry leaves a polling bus alone; detach stops it all.
  r.regs[UHCI_STS / 2] = UHCI_STS_USBINT;
  r.sc.sc_bus.use_polling = 1;
  EXPECT_EQ(uhci_intr(&r.sc), 0);
  r.sc.sc_bus.use_polling = 0;
  EXPECT_EQ(uhci_intr(&r.sc), 1);
  r.regs[UHCI_STS / 2] = UHCI_STS_HCH;  // stops at once
  EXPECT_EQ(uhci_detach(&r.sc, 0), 0);
  EXPECT_EQ(r.regs[UHCI_INTR / 2], 0);
  EXPECT_EQ(r.regs[UHCI_CMD / 2] & UHCI_CMD_RS, 0);
  EXPECT_TRUE(usbd_xfer_queue::of(r.sc.sc_free_xfers).empty());
  EXPECT_EQ(capture::take(), "");
}

}  // namespace

namespace {

// An isochronous pipe puts one TD behind every virtual frame's hook; a
// transfer fills frames from three past the current one, completes with
// each frame's length, and a second one follows on; close takes them out.
TEST(uhci_controller, isochronous_frames) {
  uhci_rig r;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  static device_t uhci_dev = device_add_child(root_bus, "uhci", -1);
  r.sc.sc_dev = uhci_dev;
  r.sc.sc_bus.bdev = fakehc::bus_device();
  r.sc.sc_addr = 1;
  capture::take();
  ASSERT_EQ(uhci_init(&r.sc), 0);
  capture::take();
  struct usbd_dev_rec *dev = fakehc::new_device_on(&r.sc.sc_bus, 4);
  ASSERT_NE(dev, nullptr);
  usb_endpoint_descriptor_t d = {USB_ENDPOINT_DESCRIPTOR_SIZE, UDESC_ENDPOINT, 0x83, UE_ISOCHRONOUS, {192, 0}, 1};
  struct usbd_endpoint_rec ep = {&d, 0, 0};
  struct usbd_pipe_rec *p = nullptr;
  ASSERT_EQ(usbd_setup_pipe(dev, nullptr, &ep, USBD_DEFAULT_INTERVAL, &p), 0);
  ASSERT_EQ(p->methods, &uhci_device_isoc_methods);
  auto *up = reinterpret_cast<struct uhci_pipe *>(p);
  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
    const struct uhci_vframe_rec &vf = r.sc.sc_vframes[i];
    struct uhci_soft_td *t = up->u.iso.stds[i];
    ASSERT_EQ(vf.htd->link, t);
    ASSERT_EQ(vf.htd->td.td_link, t->physaddr);
    ASSERT_EQ(t->td.td_link, qh_ptr(vf.hqh));
    ASSERT_EQ(t->td.td_status, UHCI_TD_IOS);
    ASSERT_EQ(t->td.td_token, UHCI_TD_IN(0, 0x83, 4, 0));
  }

  r.regs[UHCI_FRNUM / 2] = 126;  // the first transfer starts at frame (126 + 3) mod 128
  uint16_t lens[3] = {100, 0, 192};
  struct usbd_xfer_rec *x = usbd_alloc_xfer(dev);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(usbd_alloc_buffer(x, 292), nullptr);
  usbd_setup_isoc_xfer(x, p, nullptr, lens, 3, USBD_NO_COPY, nullptr);
  EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
  EXPECT_EQ(reinterpret_cast<struct uhci_xfer *>(x)->curframe, 1);
  EXPECT_EQ(up->u.iso.next, 4);
  EXPECT_EQ(up->u.iso.inuse, 3);
  const uint32_t buf = static_cast<uint32_t>(DMAADDR(&x->dmabuf, 0));
  const uint32_t offs[3] = {0, 100, 100};
  for (int i = 0; i < 3; i++) {
    struct uhci_soft_td *t = up->u.iso.stds[1 + i];
    EXPECT_EQ(t->td.td_buffer, buf + offs[i]) << i;
    EXPECT_EQ(UHCI_TD_GET_MAXLEN(t->td.td_token), lens[i]) << i;
    EXPECT_EQ(t->td.td_status, UHCI_TD_IOS | UHCI_TD_ACTIVE | (i == 2 ? UHCI_TD_IOC : 0u)) << i;
  }
  // The controller moves 90, 0 and 192 bytes.
  const int moved[3] = {90, 0, 192};
  for (int i = 0; i < 3; i++) {
    struct uhci_soft_td *t = up->u.iso.stds[1 + i];
    t->td.td_status = (t->td.td_status & ~(UHCI_TD_ACTIVE | 0x7ffu)) | static_cast<uint32_t>((moved[i] - 1) & 0x7ff);
  }
  r.regs[UHCI_STS / 2] = UHCI_STS_USBINT;
  EXPECT_EQ(uhci_intr(&r.sc), 1);
  EXPECT_EQ(x->status, USBD_NORMAL_COMPLETION);
  EXPECT_EQ(x->actlen, 282u);
  EXPECT_EQ(lens[0], 90);
  EXPECT_EQ(lens[2], 192);
  EXPECT_EQ(up->u.iso.inuse, 0);
  EXPECT_EQ(up->u.iso.stds[3]->td.td_status & UHCI_TD_IOC, 0u);

  // The next transfer goes on where the last ended; an abort deactivates it.
  uint16_t two[2] = {8, 8};
  usbd_setup_isoc_xfer(x, p, nullptr, two, 2, USBD_NO_COPY, nullptr);
  EXPECT_EQ(usbd_transfer(x), USBD_IN_PROGRESS);
  EXPECT_EQ(reinterpret_cast<struct uhci_xfer *>(x)->curframe, 4);
  usbd_abort_pipe(p);
  EXPECT_EQ(x->status, USBD_CANCELLED);
  EXPECT_EQ(up->u.iso.stds[4]->td.td_status & (UHCI_TD_ACTIVE | UHCI_TD_IOC), 0u);
  EXPECT_EQ(up->u.iso.stds[5]->td.td_status & (UHCI_TD_ACTIVE | UHCI_TD_IOC), 0u);
  EXPECT_TRUE(uhci_active_list::of(r.sc.sc_intrhead).empty());

  EXPECT_EQ(usbd_free_xfer(x), 0);
  EXPECT_EQ(usbd_close_pipe(p), 0);
  for (int i = 0; i < UHCI_VFRAMELIST_COUNT; i++) {
    const struct uhci_vframe_rec &vf = r.sc.sc_vframes[i];
    ASSERT_EQ(vf.htd->td.td_link, qh_ptr(vf.hqh));
    ASSERT_EQ(vf.etd, vf.htd);
  }
  EXPECT_EQ(capture::take(), "");
  fakehc::free_device(dev);
}

}  // namespace

extern struct kobj_class uhci_pci_driver, usb_driver;

namespace {

// The PCI bus as the attachment sees it: the function's identity and
// configuration bytes, a register window in memory behind the I/O base
// register, an interrupt, and registrations that fail on a chosen count.
struct tpci_state {
  uint16_t vendor = 0x8086, device = 0x7020;
  uint8_t cls = 0x0c, sub = 0x03, progif = 0x00;
  uint8_t sbrn = 0x10;
  uint16_t legsup = 0;
  int fail_setup = 0;  // the registration that fails, 1-based; 0 none
  int setups = 0;
  int busmaster = 0;
  int io_held = 0, irq_held = 0;
  uint16_t regs[0x20 / 2] = {};
  struct rman io{}, irq{};
};
tpci_state *tp;

int tpci_ivar(device_t, device_t, int which, uintptr_t *v) {
  switch (which) {
    case PCI_IVAR_VENDOR: *v = tp->vendor; return 0;
    case PCI_IVAR_DEVICE: *v = tp->device; return 0;
    case PCI_IVAR_DEVID: *v = static_cast<uint32_t>(tp->device) << 16 | tp->vendor; return 0;
    case PCI_IVAR_CLASS: *v = tp->cls; return 0;
    case PCI_IVAR_SUBCLASS: *v = tp->sub; return 0;
    case PCI_IVAR_PROGIF: *v = tp->progif; return 0;
    default: return ENOENT;
  }
}
uint32_t tpci_read(device_t, device_t, int reg, int) { return reg == 0x60 ? tp->sbrn : 0; }
void tpci_write(device_t, device_t, int reg, uint32_t v, int width) {
  if (reg == 0xc0 && width == 2) tp->legsup = static_cast<uint16_t>(v);
}
int tpci_busmaster(device_t, device_t) { return ++tp->busmaster, 0; }
struct rman_resource *tpci_alloc(device_t, device_t child, int type, int *rid, uint32_t, uint32_t, uint32_t,
                                 u_int flags) {
  struct rman *rm = type == SYS_RES_IOPORT && *rid == 0x20 ? &tp->io : type == SYS_RES_IRQ ? &tp->irq : nullptr;
  if (rm == nullptr) return nullptr;
  struct rman_resource *r = rman_reserve_resource(rm, 0, rm == &tp->io ? 0xffff : 15, rm == &tp->io ? 0x20 : 1,
                                                  flags & ~RF_ACTIVE, child);
  if (r == nullptr) return nullptr;
  if (rm == &tp->io) {
    rman_set_bustag(r, 1);  // registers in memory
    rman_set_bushandle(r, reinterpret_cast<uintptr_t>(tp->regs));
    tp->io_held++;
  } else {
    tp->irq_held++;
  }
  return r;
}
int tpci_release(device_t, device_t, int type, int, struct rman_resource *r) {
  (type == SYS_RES_IOPORT ? tp->io_held : tp->irq_held)--;
  return rman_release_resource(r);
}
int tpci_setup(device_t, device_t, struct rman_resource *, int, driver_intr_t *, void *, void **cookiep) {
  if (++tp->setups == tp->fail_setup) return EINVAL;
  *cookiep = &tp->setups;
  return 0;
}
int tpci_teardown(device_t, device_t, struct rman_resource *, void *) { return 0; }
int tpci_probe(device_t) { return 0; }
const kobj_method_entry tpci_methods[] = {
    KOBJMETHOD(device_probe, tpci_probe),          KOBJMETHOD(device_attach, bus_generic_attach),
    KOBJMETHOD(bus_read_ivar, tpci_ivar),          KOBJMETHOD(pci_read_config, tpci_read),
    KOBJMETHOD(pci_write_config, tpci_write),      KOBJMETHOD(pci_enable_busmaster, tpci_busmaster),
    KOBJMETHOD(bus_alloc_resource, tpci_alloc),    KOBJMETHOD(bus_release_resource, tpci_release),
    KOBJMETHOD(bus_setup_intr, tpci_setup),        KOBJMETHOD(bus_teardown_intr, tpci_teardown),
    KOBJMETHOD(bus_print_child, bus_generic_print_child), KOBJMETHOD_END};
struct kobj_class tpci_driver = {"tpci", tpci_methods, 0, nullptr, 0, nullptr};

struct uhci_pci : testing::Test {
  tpci_state st;
  struct re_data board{};
  const struct re_data *saved_re = nullptr;
  int saved_workaround = 0;
  static device_t bus;

  void SetUp() override {
    tp = &st;
    st.io.rm_type = RMAN_ARRAY, st.io.rm_descr = "tpci ports";
    st.irq.rm_type = RMAN_ARRAY, st.irq.rm_descr = "tpci irqs";
    ASSERT_EQ(rman_init(&st.io), 0);
    ASSERT_EQ(rman_init(&st.irq), 0);
    ASSERT_EQ(rman_manage_region(&st.io, 0, 0xffff), 0);
    ASSERT_EQ(rman_manage_region(&st.irq, 0, 15), 0);
    if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
    if (bus == nullptr) {
      (void)devclass_add_driver(devclass_find("root"), &tpci_driver);
      bus = device_add_child(root_bus, "tpci", 0);
      ASSERT_EQ(device_probe_and_attach(bus), 0);
      (void)devclass_add_driver(devclass_find("tpci"), &uhci_pci_driver);
      devclass_t uhcis = devclass_create("uhci");
      if (devclass_find_driver(uhcis, "usb") == nullptr) (void)devclass_add_driver(uhcis, &usb_driver);
    }
    saved_re = this_re;
    board.flags[2] = 0x40;  // the board carries USB
    this_re = &board;
    saved_workaround = usb_want_missed_connections_workaround;
    usb_want_missed_connections_workaround = 1;
    capture::take();
  }
  void TearDown() override {
    this_re = saved_re;
    usb_want_missed_connections_workaround = saved_workaround;
    (void)rman_fini(&st.io);
    (void)rman_fini(&st.irq);
  }
  // Adds the function and tries to attach it; the result and the device.
  int plug(device_t *out = nullptr) {
    device_t d = device_add_child(bus, nullptr, -1);
    int err = device_probe_and_attach(d);
    if (out != nullptr) *out = d;
    return err;
  }
};
device_t uhci_pci::bus;

TEST_F(uhci_pci, matching_by_board_id_and_class) {
  struct row {
    bool usb_board;
    uint16_t vendor, device;
    uint8_t cls, sub, progif;
    const char *desc;  // nullptr: nothing attaches
    int workaround;
  } rows[] = {
      {false, 0x8086, 0x7020, 0x0c, 0x03, 0x00, nullptr, 1},
      {true, 0x8086, 0x2688, 0x0c, 0x03, 0x00, "UHCI (generic) USB controller", 0},
      {true, 0x8086, 0x2688, 0x0c, 0x03, 0x20, nullptr, 0},
      {true, 0x1106, 0x3038, 0x0c, 0x03, 0x00, "VIA 83C572 USB controller", 1},
      {true, 0x1234, 0x5678, 0x0c, 0x03, 0x00, "UHCI (generic) USB controller", 1},
      {true, 0x1234, 0x5678, 0x02, 0x00, 0x00, nullptr, 1},
  };
  for (const row &w : rows) {
    SCOPED_TRACE(w.device);
    board.flags[2] = w.usb_board ? 0x40 : 0;
    st.vendor = w.vendor, st.device = w.device, st.cls = w.cls, st.sub = w.sub, st.progif = w.progif;
    st.sbrn = 0x11;  // the bus refuses it: matching alone is looked at here
    usb_want_missed_connections_workaround = 1;
    device_t d = device_add_child(bus, nullptr, -1);
    (void)device_probe_and_attach(d);
    if (w.desc == nullptr) {
      EXPECT_EQ(device_get_driver(d), nullptr);
    } else {
      ASSERT_NE(device_get_desc(d), nullptr);
      EXPECT_STREQ(device_get_desc(d), w.desc);
    }
    EXPECT_EQ(usb_want_missed_connections_workaround, w.workaround);
    (void)device_delete_child(bus, d);
    capture::take();
  }
}

// A release number the bus does not take: the controller is set up, then
// undone with everything given back.
TEST_F(uhci_pci, a_refused_revision_undoes_the_attach) {
  st.sbrn = 0x11;
  device_t d;
  EXPECT_EQ(plug(&d), EIO);
  const std::string out = capture::take();
  EXPECT_NE(out.find(", not supported"), std::string::npos) << out;
  EXPECT_NE(out.find("USB init failed\n"), std::string::npos) << out;
  EXPECT_EQ(st.busmaster, 1);
  EXPECT_EQ(st.setups, 3);
  EXPECT_EQ(st.legsup, 0x2000);
  EXPECT_EQ(st.io_held, 0);
  EXPECT_EQ(st.irq_held, 0);
  EXPECT_EQ(st.regs[UHCI_INTR / 2], 0);
  (void)device_delete_child(bus, d);
  // The undone attach gave back its schedule, frame list and cells alike:
  // a second one takes no memory of its own.
  const int64_t held = kmem::blocks(M_USB);
  EXPECT_EQ(plug(&d), EIO);
  (void)capture::take();
  (void)device_delete_child(bus, d);
  EXPECT_EQ(kmem::blocks(M_USB), held);
}

TEST_F(uhci_pci, a_failing_interrupt_registration_leaves_nothing) {
  struct row {
    int fail;
    const char *line;
  } rows[] = {{1, "Could not setup irq for INTR_TYPE_NET, err 22\n"},
              {2, "Could not setup irq for INTR_TYPE_TTY, err 22\n"},
              {3, "Could not setup irq for INTR_TYPE_BIO, err 22\n"}};
  for (const row &w : rows) {
    st.fail_setup = w.fail;
    st.setups = 0;
    device_t d;
    EXPECT_EQ(plug(&d), ENXIO);
    const std::string out = capture::take();
    EXPECT_NE(out.find(w.line), std::string::npos) << out;
    EXPECT_EQ(st.io_held, 0) << w.fail;
    EXPECT_EQ(st.irq_held, 0) << w.fail;
    (void)device_delete_child(bus, d);
  }
}

}  // namespace
