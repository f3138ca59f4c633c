// The "usb" bus over the test controller: attach with its root hub, the
// revisions it refuses, detach; /dev/usb and /dev/usbN through their
// switch; signal registrations and what process exit does to them. Kernel
// processes, device nodes and signals are recorded, not made.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "../devfw/capture.h"
#include "fake_hc.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "dev/usb/uhub.h"
#include "dev/usb/usb_bus.h"
#include "dev/usb/usb_event.h"
#include "dev/usb/usb_subr.h"
#include "dev/usb/usbdi.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/kobj.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/signal.h"
#include "sys/proc.h"
#include "sys/uio.h"
#include "support/user_memory.h"

// Builds one stub controller device per process, hangs a usb bus under it for a test and then
// drives that bus by calling the entries of usb_cdevsw directly. Control requests from the bus
// land in hc.control, which passes them to the scripted root hub, so enumeration runs against
// canned descriptors. The __wrap_ functions at the end catch thread, node and signal calls and
// append to the vectors at the top, which the tests compare with exact lists. attach() has to
// succeed before a node answers, and a test that deletes the bus device itself sets busdev to null
// so that TearDown does not detach it again.
extern "C" void eventhandler_init(void *);

namespace {

using fakehc::answer;
using fakehc::bytes;

// Filled by the wrapped kernel calls in call order, so the tests can check order as well as
// content. SetUp clears the other lists but not destroyed, which a test empties just before the
// detach it looks at.
std::vector<std::string> kprocs, nodes, destroyed;
std::vector<std::pair<struct proc *, int>> signals;
struct proc kproc_stub;

int ctl_probe(device_t) { return 0; }
const kobj_method_entry ctl_methods[] = {KOBJMETHOD(device_probe, ctl_probe), KOBJMETHOD(device_attach, ctl_probe),
                                         KOBJMETHOD_END};
struct kobj_class ctl_driver = {"tuhci", ctl_methods, 0, nullptr, 0, nullptr};
device_t ctl;

// Runs its body once per process, since ctl and the driver registrations persist between tests.
// The event handler lists have to exist before anything registers on them, and each driver is
// added to the device class of its parent, which is where newbus looks for candidates for a new
// child.
void build_bus_tree() {
  if (!eventhandler_lists_initted) eventhandler_init(nullptr);
  if (ctl != nullptr) return;
  if (root_bus == nullptr) (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  (void)devclass_add_driver(devclass_find("root"), &ctl_driver);
  ctl = device_add_child(root_bus, "tuhci", 0);
  ASSERT_EQ(device_probe_and_attach(ctl), 0);
  (void)devclass_add_driver(devclass_find("tuhci"), &usb_driver);
  (void)devclass_add_driver(devclass_create("usb"), &uhubroot_driver);
}

// Returns the same static cdev for a given minor on each call, which lets a test pass the very
// node that __wrap_make_dev handed to the bus. The minor indexes the array, so it has to be 0 to
// 255; 255 is /dev/usb and the low numbers are bus units.
struct cdev *node(int minor) {
  static struct cdev devs[256];
  devs[minor].si_drv0 = static_cast<u_int>(minor);
  return &devs[minor];
}

struct usb_bus : testing::Test {
  fakehc::controller hc;
  fakehc::scripted_device root;
  device_t busdev = nullptr;

  void SetUp() override {
    fakehc::drop_bus_device();  // the buses attached here number from usb0
    build_bus_tree();
    // The threads do not run here: the last detach's wait for the task
    // thread stands for its end, which clears the flag it waits on.
    capture::on_sleep([](void *chan) {
      // Clears the flag for this one wait message; other sleeps return 0 at once with their
      // channel untouched, since it need not point to an int.
      if (capture::sleeps().back() == "usbtdt") *static_cast<int *>(chan) = 0;
      return 0;
    });
    capture::take();
    kprocs.clear();
    nodes.clear();
    signals.clear();
    root.device = fakehc::device_desc(0, 0, 0x0100, UDCLASS_HUB);
    root.configs = {fakehc::config(1, 0x40, 0,
                                   {fakehc::iface(0, 0, 1, UDCLASS_HUB), fakehc::endpoint(0x81, UE_INTERRUPT, 8, 255)})};
    root.hub = {9, UDESC_HUB, 2, 0x0a, 0, 50, 0, 0, 0};
    root.strings = {{0, fakehc::string_desc(u"\x0409")}, {1, fakehc::string_desc(u"Intel")},
                    {2, fakehc::string_desc(u"UHCI root hub")}};
    root.self_powered = true;
    root.ports[1] = {UPS_PORT_POWER, 0};
    root.ports[2] = {UPS_PORT_POWER, 0};
    hc.control = [this](const usb_device_request_t &r, const bytes &out) { return root(r, out); };
  }
  void TearDown() override {
    // The detach has to run while the sleep hook is still installed, because it waits on "usbtdt"
    // for a task thread that is not there. The queue is drained after it, since the detach adds
    // events of its own.
    if (busdev != nullptr) {
      (void)device_detach(busdev);
      (void)device_delete_child(ctl, busdev);
    }
    struct usb_event ue;
    while (usb_get_next_event(&ue)) {
    }
    capture::on_sleep(nullptr);
  }
  // Returns the error of probe and attach. The revision and the ivars are set first because the
  // bus driver needs them when it attaches; unit -1 lets newbus pick the lowest free number, so a
  // deleted bus gives its usb0 back.
  int attach(int rev) {
    hc.bus.usbrev = rev;
    busdev = device_add_child(ctl, "usb", -1);
    device_set_ivars(busdev, &hc.bus);
    return device_probe_and_attach(busdev);
  }
  std::vector<int> event_types() {
    std::vector<int> v;
    struct usb_event ue;
    while (usb_get_next_event(&ue)) v.push_back(ue.ue_type);
    return v;
  }
};

TEST_F(usb_bus, attach_enumerates_the_root_hub) {
  ASSERT_EQ(attach(USBREV_1_0), 0);
  std::string out = capture::take();
  EXPECT_NE(out.find("usb0: USB revision 1.0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uhub0: Intel UHCI root hub, class 9/0, rev 1.10/1.00, addr 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("uhub0: 2 ports with 2 removable, self powered\n"), std::string::npos) << out;
  EXPECT_EQ(kprocs, (std::vector<std::string>{"usb0", "usbtask"}));
  EXPECT_EQ(nodes, (std::vector<std::string>{"usb0", "usb"}));
  ASSERT_NE(hc.bus.root_hub, nullptr);
  EXPECT_EQ(hc.bus.root_hub->address, 1);
  EXPECT_EQ(hc.bus.bdev, busdev);
  EXPECT_EQ(hc.bus.use_polling, 0);
  EXPECT_EQ(event_types(), (std::vector<int>{USB_EVENT_CTRLR_ATTACH, USB_EVENT_DRIVER_ATTACH,
                                             USB_EVENT_DEVICE_ATTACH}));
  // A second bus makes its own node and thread only.
  fakehc::controller hc2;
  hc2.control = [this](const usb_device_request_t &r, const bytes &out) { return root(r, out); };
  hc2.bus.usbrev = USBREV_1_1;
  device_t second = device_add_child(ctl, "usb", -1);
  device_set_ivars(second, &hc2.bus);
  ASSERT_EQ(device_probe_and_attach(second), 0);
  EXPECT_EQ(kprocs, (std::vector<std::string>{"usb0", "usbtask", "usb1"}));
  EXPECT_EQ(nodes, (std::vector<std::string>{"usb0", "usb", "usb1"}));
  destroyed.clear();
  EXPECT_EQ(device_detach(second), 0);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"usb1"}));
  (void)device_delete_child(ctl, second);
  // Discards the events of the second bus's attach and detach, so that the list below shows the
  // last detach alone.
  event_types();
  capture::take();
  // The last bus takes /dev/usb with it and reports its detach.
  destroyed.clear();
  EXPECT_EQ(device_detach(busdev), 0);
  EXPECT_EQ(destroyed, (std::vector<std::string>{"usb0", "usb"}));
  // The root hub's driver event goes with the device's detach.
  EXPECT_EQ(event_types(), (std::vector<int>{USB_EVENT_DEVICE_DETACH, USB_EVENT_CTRLR_DETACH}));
  (void)device_delete_child(ctl, busdev);
  busdev = nullptr;
}

// A refused revision leaves no thread and no root hub behind. Each pass deletes the child, so the
// unit number is free again and both rows print usb0.
TEST_F(usb_bus, unsupported_revisions) {
  struct row {
    int rev;
    const char *line;
  } rows[] = {{USBREV_UNKNOWN, "usb0: USB revision unknown, not supported\n"},
              {USBREV_PRE_1_0, "usb0: USB revision pre 1.0, not supported\n"}};
  for (const row &r : rows) {
    EXPECT_EQ(attach(r.rev), ENXIO);
    std::string out = capture::take();
    EXPECT_NE(out.find(r.line), std::string::npos) << out;
    EXPECT_TRUE(kprocs.empty());
    EXPECT_EQ(hc.bus.root_hub, nullptr);
    EXPECT_EQ(usb_cdevsw.d_open(node(0), 0, 0, nullptr), ENXIO);
    (void)device_delete_child(ctl, busdev);
    busdev = nullptr;
  }
}

TEST_F(usb_bus, root_hub_problem_leaves_a_dying_bus) {
  // Enumeration gives up after 15 refused attempts, so 100 refusals mean that an address is never
  // accepted.
  root.refuse_set_address = 100;
  // Attach still reports success: the bus and its threads stay, and the failure shows up later as
  // EIO on open and ioctl.
  ASSERT_EQ(attach(USBREV_1_0), 0);
  std::string out = capture::take();
  EXPECT_NE(out.find("usb0: USB revision 1.0\nusb0: root hub problem, error=10\n"), std::string::npos) << out;
  EXPECT_EQ(kprocs, (std::vector<std::string>{"usb0", "usbtask"}));
  struct thread td = {};
  EXPECT_EQ(usb_cdevsw.d_open(node(0), 0, 0, &td), EIO);
  struct usb_device_stats st;
  EXPECT_EQ(usb_cdevsw.d_ioctl(node(0), USB_DEVICESTATS, reinterpret_cast<caddr_t>(&st), 0, &td), EIO);
  EXPECT_EQ(hc.bus.use_polling, 0);
}

TEST_F(usb_bus, event_node) {
  ASSERT_EQ(attach(USBREV_1_0), 0);
  struct thread td = {};
  struct cdev *usb = node(255);
  ASSERT_EQ(usb_cdevsw.d_open(usb, 0, 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_open(usb, 0, 0, &td), EBUSY);
  // /dev/usbN opens any number of times.
  EXPECT_EQ(usb_cdevsw.d_open(node(0), 0, 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_open(node(0), 0, 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_open(node(7), 0, 0, &td), ENXIO);

  struct usb_event ue;
  // 100 bytes is not the size of a whole event, so the read is refused. The refusal consumes
  // nothing: poll still reports input and the next read returns the controller attach that was
  // queued first.
  struct iovec iov = {&ue, 100};
  struct uio uio = {&iov, 1, 0, 100, SEG_SYS, DIR_READ, &td};
  EXPECT_EQ(usb_cdevsw.d_read(usb, &uio, 0), EINVAL);
  EXPECT_EQ(usb_cdevsw.d_poll(usb, POLLIN, &td), POLLIN);
  iov = {&ue, sizeof(ue)};
  uio = {&iov, 1, 0, static_cast<int32_t>(sizeof(ue)), SEG_SYS, DIR_READ, &td};
  EXPECT_EQ(usb_cdevsw.d_read(usb, &uio, 0), 0);
  EXPECT_EQ(ue.ue_type, USB_EVENT_CTRLR_ATTACH);
  EXPECT_EQ(ue.u.ue_ctrlr.ue_bus, 0);
  // With the queue empty a read has to wait, and O_NONBLOCK turns that wait into EWOULDBLOCK.
  while (usb_get_next_event(&ue)) {
  }
  iov = {&ue, sizeof(ue)};
  uio = {&iov, 1, 0, static_cast<int32_t>(sizeof(ue)), SEG_SYS, DIR_READ, &td};
  EXPECT_EQ(usb_cdevsw.d_read(usb, &uio, O_NONBLOCK), EWOULDBLOCK);
  int one = 1;
  EXPECT_EQ(usb_cdevsw.d_ioctl(usb, FIONBIO, reinterpret_cast<caddr_t>(&one), 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_ioctl(usb, USB_DISCOVER, nullptr, 0, &td), EINVAL);
  EXPECT_EQ(usb_cdevsw.d_close(usb, 0, 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_open(usb, 0, 0, &td), 0);
  EXPECT_EQ(usb_cdevsw.d_close(usb, 0, 0, &td), 0);
}

TEST_F(usb_bus, bus_node_requests) {
  ASSERT_EQ(attach(USBREV_1_0), 0);
  struct thread td = {};
  struct cdev *n = node(0);
  struct usb_ctl_request ur = {};
  // Address 1 is the root hub and the last row shows it accepting the request, so the first row
  // fails for its length of 40000 alone. 0 and 128 lie outside the usable addresses, and 5 is in
  // range but has no device.
  struct row {
    int addr;
    uint16_t wlength;
    int error;
  } rows[] = {{1, 40000, EINVAL}, {0, 0, EINVAL}, {128, 0, EINVAL}, {5, 0, EINVAL}, {1, 0, 0}};
  for (const row &r : rows) {
    ur = {};
    ur.ucr_addr = r.addr;
    ur.ucr_request.bmRequestType = UT_WRITE_DEVICE;
    ur.ucr_request.bRequest = UR_SET_CONFIG;
    USETW(ur.ucr_request.wValue, 1);
    USETW(ur.ucr_request.wLength, r.wlength);
    EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REQUEST, reinterpret_cast<caddr_t>(&ur), 0, &td), r.error) << r.addr;
  }
  // A request the device refuses is an I/O error.
  ur = {};
  ur.ucr_addr = 1;
  ur.ucr_request.bmRequestType = UT_WRITE_DEVICE;
  ur.ucr_request.bRequest = UR_SET_DESCRIPTOR;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REQUEST, reinterpret_cast<caddr_t>(&ur), 0, &td), EIO);

  struct usb_device_stats st;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_DEVICESTATS, reinterpret_cast<caddr_t>(&st), 0, &td), 0);
  EXPECT_EQ(st.uds_requests[USBD_STAT_CONTROL], hc.bus.stats[USBD_STAT_CONTROL]);
  EXPECT_GT(st.uds_requests[USBD_STAT_CONTROL], 10u);
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_DISCOVER, nullptr, 0, &td), 0);

  // Three outcomes by address: 0 is invalid, 2 is valid but empty and gives ENXIO, 1 is filled in.
  // USB_REQUEST above answers EINVAL for an empty address, so the two ioctls differ here.
  struct usb_device_info di = {};
  di.udi_addr = 0;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_DEVICEINFO, reinterpret_cast<caddr_t>(&di), 0, &td), EINVAL);
  di.udi_addr = 2;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_DEVICEINFO, reinterpret_cast<caddr_t>(&di), 0, &td), ENXIO);
  di.udi_addr = 1;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_DEVICEINFO, reinterpret_cast<caddr_t>(&di), 0, &td), 0);
  EXPECT_STREQ(di.udi_product, "UHCI root hub");
  EXPECT_EQ(di.udi_nports, 2u);
  EXPECT_STREQ(di.udi_devnames[0], "uhub0");
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, 0x12345678, nullptr, 0, &td), EINVAL);
}

// Requests with a data stage between the device and the caller's memory:
// a short IN answer reaches only as many bytes as the device sent, the
// rest of the caller's buffer untouched; flags that say how the kernel's
// own buffers are used are refused before anything is sent.
TEST_F(usb_bus, bus_node_request_data_stages) {
  ASSERT_EQ(attach(USBREV_1_0), 0);
  user_memory um(4096, 0x10000000, curthread);
  struct thread td = {};
  struct cdev *n = node(0);
  const bytes vendor = fakehc::string_desc(u"Intel");
  // Builds one request to the root hub and returns the error with the actual length. ucr_actlen
  // starts at -1, so a length the ioctl did not write cannot pass for a real one.
  auto request = [&](uint8_t type, uint8_t req, uint16_t value, uint16_t len, int32_t flags) {
    struct usb_ctl_request ur = {};
    ur.ucr_addr = 1;
    ur.ucr_request.bmRequestType = type;
    ur.ucr_request.bRequest = req;
    USETW(ur.ucr_request.wValue, value);
    USETW(ur.ucr_request.wIndex, 0x0409);
    USETW(ur.ucr_request.wLength, len);
    ur.ucr_data = um.base();
    ur.ucr_flags = flags;
    ur.ucr_actlen = -1;
    int error = usb_cdevsw.d_ioctl(n, USB_REQUEST, reinterpret_cast<caddr_t>(&ur), 0, &td);
    return std::make_pair(error, ur.ucr_actlen);
  };

  // The 0xa5 fill marks untouched bytes. The descriptor for "Intel" is 2 header bytes plus 5
  // UTF-16 units, 12 in all, so although 255 are asked for, bytes 0 to 11 change and bytes 12 to
  // 255 keep the fill.
  memset(um.bytes(), 0xa5, 256);
  EXPECT_EQ(request(UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 1, 255, USBD_SHORT_XFER_OK),
            std::make_pair(0, static_cast<int>(vendor.size())));
  EXPECT_EQ(bytes(um.bytes(), um.bytes() + vendor.size()), vendor);
  EXPECT_EQ(bytes(um.bytes() + vendor.size(), um.bytes() + 256), bytes(256 - vendor.size(), 0xa5))
      << "past the answer the caller's bytes stay";

  const size_t sent = hc.setups.size();
  // The OUT row also carries USBD_SHORT_XFER_OK, a flag accepted above, so an allowed flag does
  // not excuse a refused one beside it.
  struct row {
    const char *what;
    uint8_t type, req;
    uint16_t value, len;
    int32_t flags;
  } refused[] = {
      {"IN without copying", UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 1, 4096, USBD_NO_COPY},
      {"OUT without copying", UT_WRITE_DEVICE, UR_SET_DESCRIPTOR, UDESC_STRING << 8 | 1, 64,
       USBD_NO_COPY | USBD_SHORT_XFER_OK},
      {"synchronous", UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 1, 64, USBD_SYNCHRONOUS},
      {"a flag of no meaning", UT_READ_DEVICE, UR_GET_DESCRIPTOR, UDESC_STRING << 8 | 1, 64, 0x100},
  };
  for (const row &r : refused) {
    SCOPED_TRACE(r.what);
    memset(um.bytes(), 0xa5, 4096);
    EXPECT_EQ(request(r.type, r.req, r.value, r.len, r.flags).first, EINVAL);
    EXPECT_EQ(bytes(um.bytes(), um.bytes() + 4096), bytes(4096, 0xa5));
  }
  EXPECT_EQ(hc.setups.size(), sent) << "nothing reached the device";
}

TEST_F(usb_bus, signal_registrations_and_process_exit) {
  ASSERT_EQ(attach(USBREV_1_0), 0);
  struct proc p1 = {}, p2 = {};
  mtx_init(&p1.p_mtx, "proc", nullptr, MTX_DEF);
  mtx_init(&p2.p_mtx, "proc", nullptr, MTX_DEF);
  struct thread t1 = {}, t2 = {};
  t1.td_proc = &p1;
  t2.td_proc = &p2;
  struct cdev *n = node(0);
  for (int bad : {0, -1, 32, 128}) {
    int sig = bad;
    EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REGISTER_SIGNAL, reinterpret_cast<caddr_t>(&sig), 0, &t1), EINVAL) << bad;
  }
  int sig = SIGUSR1;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REGISTER_SIGNAL, reinterpret_cast<caddr_t>(&sig), 0, &t1), 0);
  sig = SIGUSR2;  // a thread's second registration replaces its first
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REGISTER_SIGNAL, reinterpret_cast<caddr_t>(&sig), 0, &t1), 0);
  sig = SIGHUP;
  EXPECT_EQ(usb_cdevsw.d_ioctl(n, USB_REGISTER_SIGNAL, reinterpret_cast<caddr_t>(&sig), 0, &t2), 0);
  struct cdev *usb = node(255);
  ASSERT_EQ(usb_cdevsw.d_open(usb, 0, 0, &t2), 0);
  int on = 1;
  EXPECT_EQ(usb_cdevsw.d_ioctl(usb, FIOASYNC, reinterpret_cast<caddr_t>(&on), 0, &t2), 0);

  signals.clear();
  struct usb_event ue = {};
  usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);
  // SIGIO goes out first, then the registrations with the newest ahead: t2 registered after t1. p1
  // appears once with SIGUSR2, so its SIGUSR1 is gone.
  std::vector<std::pair<struct proc *, int>> want = {{&p2, SIGIO}, {&p2, SIGHUP}, {&p1, SIGUSR2}};
  EXPECT_EQ(signals, want);

  // The second process exits: neither its registration nor SIGIO stays.
  EVENTHANDLER_INVOKE(process_exit, &p2);
  signals.clear();
  usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);
  want = {{&p1, SIGUSR2}};
  EXPECT_EQ(signals, want);
  // p1 and p2 live on this stack frame. Removing the last registration matters beyond the check,
  // because the detach in TearDown queues events and would otherwise signal a process struct that
  // is gone.
  EVENTHANDLER_INVOKE(process_exit, &p1);
  signals.clear();
  usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);
  EXPECT_TRUE(signals.empty());
  EXPECT_EQ(usb_cdevsw.d_close(usb, 0, 0, &t2), 0);
}

// Runs without a bus or task thread, so onqueue changes through these calls alone. Adding a twice
// leaves it queued once: a single removal brings onqueue back to 0.
TEST(usb_tasks, queued_once_and_unqueued) {
  struct usbd_task_rec a = {}, b = {};
  int runs = 0;
  a.fun = b.fun = [](void *arg) { ++*static_cast<int *>(arg); };
  a.arg = b.arg = &runs;
  usb_add_task(nullptr, &a);
  usb_add_task(nullptr, &a);
  usb_add_task(nullptr, &b);
  EXPECT_EQ(a.onqueue, 1);
  usb_rem_task(nullptr, &a);
  EXPECT_EQ(a.onqueue, 0);
  usb_rem_task(nullptr, &a);  // not queued: nothing happens
  usb_rem_task(nullptr, &b);
  EXPECT_EQ(b.onqueue, 0);
  EXPECT_EQ(runs, 0);  // only the task thread runs them
}

}  // namespace

// The linker sends kthread_create calls here. The function passed in is never started, so bus and
// task threads exist as names only; the caller still gets a non-null proc and success.
extern "C" int __wrap_kthread_create(void (*)(void *), void *, struct proc **newpp, int, int, const char *fmt,
                                     ...) {
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  kprocs.emplace_back(name);
  if (newpp != nullptr) *newpp = &kproc_stub;
  return 0;
}

extern "C" struct cdev *__real_make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int perms,
                                        const char *fmt, ...);
extern "C" void __real_destroy_dev(struct cdev *d);

// The bus's nodes are recorded; every other switch gets its node made.
extern "C" struct cdev *__wrap_make_dev(struct cdevsw *devsw, int minornr, uid_t uid, gid_t gid, int perms,
                                        const char *fmt, ...) {
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(name, sizeof name, fmt, ap);
  va_end(ap);
  // The arguments were already consumed through va_list, so the finished name is passed on under
  // "%s"; that also keeps a percent sign in it from being read as a format.
  if (devsw != &usb_cdevsw) return __real_make_dev(devsw, minornr, uid, gid, perms, "%s", name);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 5u);
  EXPECT_EQ(perms, 0660);
  nodes.emplace_back(name);
  // Hands the bus the static cdev of that minor instead of a new one. si_devsw is set so that
  // __wrap_destroy_dev can recognise the node, and the name is duplicated because the buffer is
  // local.
  struct cdev *d = node(minornr);
  d->si_devsw = devsw;
  d->si_name = strdup(name);
  return d;
}

extern "C" void __wrap_destroy_dev(struct cdev *d) {
  if (d->si_devsw != &usb_cdevsw) return __real_destroy_dev(d);
  destroyed.emplace_back(d->si_name);
}

extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) { signals.emplace_back(p, sig); }
