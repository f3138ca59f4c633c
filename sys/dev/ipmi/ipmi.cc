// The IPMI driver proper, whatever the system interface: requests queue to
// one worker thread per controller, user space reaches the BMC through
// /dev/ipmiN with the OpenIPMI ioctls, the kernel submits its own requests
// and the watchdog framework drives the BMC's timer.

#include "dev/ipmi/ipmivars.h"

#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/ipmi.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/poll.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IPMI, "ipmi", "ipmi");

extern "C" {
int ipmi_on = 1;
uint32_t ipmi_attached;
devclass_t ipmi_devclass;
}

SYSCTL_NODE(_hw, OID_AUTO, ipmi, CTLFLAG_RD, nullptr, "IPMI driver parameters");
SYSCTL_INT(_hw_ipmi, OID_AUTO, on, CTLFLAG_RW, &ipmi_on, 0, "");

namespace {

constexpr int kReplyBuf = 1024;
constexpr int kDrainPri = 92;
constexpr uint8_t kDefaultAddress = 0x20, kDefaultLun = 2;

struct ipmi_softc *softc_of(struct cdev *cdev) { return static_cast<struct ipmi_softc *>(cdev->si_drv1); }

void free_queue(ipmi_request_queue &q) {
  while (struct ipmi_request *req = q.first()) {
    q.remove(req);
    ipmi_free_request(req);
  }
}

// Frees the completed requests nobody received yet.
void purge_completed(struct ipmi_device *dev) {
  while (struct ipmi_request *req = dev->ipmi_completed_requests.first()) {
    dev->ipmi_completed_requests.remove(req);
    dev->ipmi_requests--;
    ipmi_free_request(req);
  }
}

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

}  // namespace

// --- Requests -------------------------------------------------------------------------------

extern "C" struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid, uint8_t addr,
                                                   uint8_t command, size_t requestlen, size_t replylen) {
  auto *req = static_cast<struct ipmi_request *>(
      malloc(sizeof(struct ipmi_request) + requestlen + replylen, M_IPMI, M_WAITOK | M_ZERO));
  req->ir_owner = dev;
  req->ir_msgid = msgid;
  req->ir_addr = addr;
  req->ir_command = command;
  if (requestlen != 0) {
    req->ir_request = reinterpret_cast<uint8_t *>(&req[1]);
    req->ir_requestlen = static_cast<int>(requestlen);
  }
  if (replylen != 0) {
    req->ir_reply = reinterpret_cast<uint8_t *>(&req[1]) + requestlen;
    req->ir_replybuflen = static_cast<int>(replylen);
  }
  return req;
}

extern "C" void ipmi_free_request(struct ipmi_request *req) { free(req, M_IPMI); }

extern "C" int ipmi_polled_enqueue_request(struct ipmi_softc *sc, struct ipmi_request *req) {
  mtx_assert(&sc->ipmi_lock, MA_OWNED);
  sc->ipmi_pending_requests.insert_tail(req);
  cv_signal(&sc->ipmi_request_added);
  return 0;
}

extern "C" struct ipmi_request *ipmi_dequeue_request(struct ipmi_softc *sc) {
  mtx_assert(&sc->ipmi_lock, MA_OWNED);
  while (!sc->ipmi_detaching && sc->ipmi_pending_requests.empty())
    cv_wait(&sc->ipmi_request_added, &sc->ipmi_lock);
  if (sc->ipmi_detaching) return nullptr;
  struct ipmi_request *req = sc->ipmi_pending_requests.first();
  sc->ipmi_pending_requests.remove(req);
  return req;
}

extern "C" void ipmi_complete_request(struct ipmi_softc *sc, struct ipmi_request *req) {
  mtx_assert(&sc->ipmi_lock, MA_OWNED);
  if (req->ir_abandoned) {
    ipmi_free_request(req);
    return;
  }
  if (req->ir_owner == nullptr) {
    wakeup(req);
    return;
  }
  struct ipmi_device *dev = req->ir_owner;
  dev->ipmi_completed_requests.insert_tail(req);
  selwakeup(&dev->ipmi_select);
  if (dev->ipmi_closing) wakeup(&dev->ipmi_requests);
}

extern "C" int ipmi_submit_driver_request(struct ipmi_softc *sc, struct ipmi_request *req, int timo) {
  mtx_guard g(&sc->ipmi_lock);
  int error = sc->ipmi_enqueue_request(sc, req);
  if (error != 0) return error;
  error = msleep(req, &sc->ipmi_lock, 0, "ipmireq", timo);
  if (error == EWOULDBLOCK) {
    // The worker may still hold it; it frees what it completes from now on.
    req->ir_abandoned = true;
    return error;
  }
  return error != 0 ? error : req->ir_error;
}

// --- The character device -------------------------------------------------------------------

namespace {

int ipmi_open(struct cdev *cdev, int, int, struct thread *) {
  if (!ipmi_on) return ENOENT;
  struct ipmi_softc *sc = softc_of(cdev);
  mtx_guard g(&sc->ipmi_lock);
  struct ipmi_device *dev = &sc->ipmi_idev;
  if (dev->ipmi_open) return EBUSY;
  dev->ipmi_open = true;
  return 0;
}

int ipmi_close(struct cdev *cdev, int, int, struct thread *) {
  struct ipmi_softc *sc = softc_of(cdev);
  struct ipmi_device *dev = &sc->ipmi_idev;
  mtx_guard g(&sc->ipmi_lock);
  for (struct ipmi_request *req = sc->ipmi_pending_requests.first(), *next; req != nullptr; req = next) {
    next = sc->ipmi_pending_requests.next(req);
    if (req->ir_owner != dev) continue;
    sc->ipmi_pending_requests.remove(req);
    dev->ipmi_requests--;
    ipmi_free_request(req);
  }
  purge_completed(dev);
  dev->ipmi_closing = true;
  while (dev->ipmi_requests > 0) {
    purge_completed(dev);
    if (dev->ipmi_requests == 0) break;
    (void)msleep(&dev->ipmi_requests, &sc->ipmi_lock, kDrainPri, "ipmidrain", 0);
  }
  dev->ipmi_closing = false;
  dev->ipmi_open = false;
  return 0;
}

int ipmi_poll(struct cdev *cdev, int poll_events, struct thread *td) {
  struct ipmi_softc *sc = softc_of(cdev);
  struct ipmi_device *dev = &sc->ipmi_idev;
  mtx_guard g(&sc->ipmi_lock);
  int revents = 0;
  if (poll_events & (POLLIN | POLLRDNORM)) {
    if (!dev->ipmi_completed_requests.empty()) revents |= poll_events & (POLLIN | POLLRDNORM);
    if (dev->ipmi_requests == 0) revents |= POLLERR;
  }
  if (revents == 0 && (poll_events & (POLLIN | POLLRDNORM))) selrecord(td, &dev->ipmi_select);
  return revents;
}

int send_command(struct ipmi_softc *sc, struct ipmi_device *dev, const struct ipmi_req *r) {
  uint8_t addr[IPMI_MAX_ADDR_SIZE];
  int error = copyin(uptr(r->addr), addr, sizeof addr);
  if (error != 0) return error;
  {
    mtx_guard g(&sc->ipmi_lock);
    purge_completed(dev);
  }
  struct ipmi_request *req =
      ipmi_alloc_request(dev, r->msgid, IPMI_ADDR(static_cast<uint8_t>(r->msg.netfn & 0x3f), 0), r->msg.cmd,
                         r->msg.data_len, kReplyBuf);
  if (r->msg.data_len != 0) {
    error = copyin(uptr(r->msg.data), req->ir_request, r->msg.data_len);
    if (error != 0) {
      ipmi_free_request(req);
      return error;
    }
  }
  mtx_guard g(&sc->ipmi_lock);
  dev->ipmi_requests++;
  error = sc->ipmi_enqueue_request(sc, req);
  if (error != 0) {
    dev->ipmi_requests--;
    ipmi_free_request(req);
  }
  return error;
}

int receive_msg(struct ipmi_softc *sc, struct ipmi_device *dev, u_long cmd, struct ipmi_recv *r) {
  uint8_t addr[IPMI_MAX_ADDR_SIZE];
  int error = copyin(uptr(r->addr), addr, sizeof addr);
  if (error != 0) return error;
  struct ipmi_request *req;
  {
    mtx_guard g(&sc->ipmi_lock);
    req = dev->ipmi_completed_requests.first();
    if (req == nullptr) return EAGAIN;
    r->recv_type = IPMI_RESPONSE_RECV_TYPE;
    r->msgid = static_cast<int32_t>(req->ir_msgid);
    r->msg.netfn = static_cast<uint8_t>((req->ir_addr >> 2) + 1);
    r->msg.cmd = req->ir_command;
    if (req->ir_error != 0) {
      error = req->ir_error;
      dev->ipmi_completed_requests.remove(req);
      dev->ipmi_requests--;
      ipmi_free_request(req);
      return error;
    }
    int stored = req->ir_replylen < req->ir_replybuflen ? req->ir_replylen : req->ir_replybuflen;
    int len = stored + 1;
    if (r->msg.data_len < len && cmd == IPMICTL_RECEIVE_MSG) return EMSGSIZE;
    dev->ipmi_completed_requests.remove(req);
    dev->ipmi_requests--;
    r->msg.data_len = static_cast<uint16_t>(len < r->msg.data_len ? len : r->msg.data_len);
  }
  error = copyout(addr, uptr(r->addr), sizeof addr);
  if (error == 0 && r->msg.data_len > 0) error = copyout(&req->ir_compcode, uptr(r->msg.data), 1);
  if (error == 0 && r->msg.data_len > 1)
    error = copyout(req->ir_reply, static_cast<uint8_t *>(uptr(r->msg.data)) + 1, r->msg.data_len - 1u);
  ipmi_free_request(req);
  return error;
}

int ipmi_ioctl(struct cdev *cdev, u_long cmd, caddr_t data, int, struct thread *) {
  struct ipmi_softc *sc = softc_of(cdev);
  struct ipmi_device *dev = &sc->ipmi_idev;
  switch (cmd) {
    case IPMICTL_SEND_COMMAND: return send_command(sc, dev, reinterpret_cast<const struct ipmi_req *>(data));
    case IPMICTL_RECEIVE_MSG_TRUNC:
    case IPMICTL_RECEIVE_MSG: return receive_msg(sc, dev, cmd, reinterpret_cast<struct ipmi_recv *>(data));
    case IPMICTL_REGISTER_FOR_CMD:
    case IPMICTL_UNREGISTER_FOR_CMD: return EOPNOTSUPP;
    case IPMICTL_SET_GETS_EVENTS_CMD: return 0;
    case IPMICTL_SET_MY_ADDRESS_CMD: {
      mtx_guard g(&sc->ipmi_lock);
      dev->ipmi_address = static_cast<uint8_t>(*reinterpret_cast<uint32_t *>(data));
      return 0;
    }
    case IPMICTL_GET_MY_ADDRESS_CMD: {
      mtx_guard g(&sc->ipmi_lock);
      *reinterpret_cast<uint32_t *>(data) = dev->ipmi_address;
      return 0;
    }
    case IPMICTL_SET_MY_LUN_CMD: {
      mtx_guard g(&sc->ipmi_lock);
      dev->ipmi_lun = static_cast<uint8_t>(*reinterpret_cast<uint32_t *>(data) & 3);
      return 0;
    }
    case IPMICTL_GET_MY_LUN_CMD: {
      mtx_guard g(&sc->ipmi_lock);
      *reinterpret_cast<uint32_t *>(data) = dev->ipmi_lun;
      return 0;
    }
    default:
      device_printf(sc->ipmi_dev, "Unknown IOCTL %lX\n", static_cast<unsigned long>(cmd));
      return ENOIOCTL;
  }
}

struct cdevsw ipmi_cdevsw = {D_VERSION, 0, "ipmi", ipmi_open, nullptr, ipmi_close, nullptr, nullptr, ipmi_ioctl,
                             ipmi_poll};

constexpr gid_t kOperator = 5;

// One synchronous application request with its reply; the submission's
// error, or the request's.
int app_request(struct ipmi_softc *sc, uint8_t cmd, const uint8_t *data, int len, int replylen, int timo,
                struct ipmi_request **out) {
  struct ipmi_request *req = ipmi_alloc_request(nullptr, 0, IPMI_ADDR(IPMI_APP_REQUEST, 0), cmd,
                                                static_cast<size_t>(len), static_cast<size_t>(replylen));
  for (int i = 0; i < len; i++) req->ir_request[i] = data[i];
  int error = ipmi_submit_driver_request(sc, req, timo);
  if (error == EWOULDBLOCK) {
    *out = nullptr;  // the driver frees it
    return error;
  }
  *out = req;
  return error;
}

}  // namespace

// --- The watchdog -----------------------------------------------------------------------------

extern "C" void ipmi_set_watchdog(struct ipmi_softc *sc, int sec) {
  uint8_t set[6] = {0x04, 0, 0, 0, 0, 0};
  if (sec > 0) {
    // The BMC counts 100 ms in 16 bits: a longer time arms the longest
    // count rather than a wrapped, shorter one.
    unsigned count = sec < 0xffff / 10 ? static_cast<unsigned>(sec) * 10 : 0xffff;
    set[0] = 0x44, set[1] = 0x01;
    set[4] = static_cast<uint8_t>(count), set[5] = static_cast<uint8_t>(count >> 8);
  }
  struct ipmi_request *req;
  int error = app_request(sc, IPMI_SET_WDOG, set, sizeof set, 0, 0, &req);
  if (req != nullptr) ipmi_free_request(req);
  if (error != 0) {
    device_printf(sc->ipmi_dev, "Failed to set watchdog\n");
    return;
  }
  if (sec > 0) {
    error = app_request(sc, IPMI_RESET_WDOG, nullptr, 0, 0, 0, &req);
    if (req != nullptr) ipmi_free_request(req);
    if (error != 0) device_printf(sc->ipmi_dev, "Failed to reset watchdog\n");
  }
}

extern "C" void ipmi_wd_event(void *arg, unsigned int cmd, int *error) {
  auto *sc = static_cast<struct ipmi_softc *>(arg);
  unsigned n = cmd & 0xff;
  if (n == 0 || n > 63) {
    ipmi_set_watchdog(sc, 0);
    return;
  }
  uint64_t sec = (uint64_t{1} << n) / 1800000000ull;
  ipmi_set_watchdog(sc, sec > INT32_MAX ? INT32_MAX : static_cast<int>(sec));
  *error = 0;
}

// --- Start-up and detach ----------------------------------------------------------------------

extern "C" void ipmi_startup(void *arg) {
  auto *sc = static_cast<struct ipmi_softc *>(arg);
  device_t dev = sc->ipmi_dev;
  config_intrhook_disestablish(&sc->ipmi_ich);
  mtx_init(&sc->ipmi_lock, device_get_nameunit(dev), "ipmi", MTX_DEF);
  cv_init(&sc->ipmi_request_added, "ipmireq");
  int error = sc->ipmi_startup(sc);
  if (error != 0) {
    device_printf(dev, "Failed to initialize interface: %d\n", error);
    return;
  }

  struct ipmi_request *req;
  error = app_request(sc, IPMI_GET_DEVICE_ID, nullptr, 0, 15, 3 * hz, &req);
  if (error == EWOULDBLOCK) {
    device_printf(dev, "Timed out waiting for GET_DEVICE_ID\n");
    return;
  }
  if (error != 0 || req->ir_compcode != 0 || req->ir_replylen <= 4) {
    if (error != 0)
      device_printf(dev, "Failed GET_DEVICE_ID: %d\n", error);
    else if (req->ir_compcode != 0)
      device_printf(dev, "Bad completion code for GET_DEVICE_ID: %d\n", req->ir_compcode);
    else
      device_printf(dev, "Short reply for GET_DEVICE_ID: %d\n", req->ir_replylen);
    ipmi_free_request(req);
    return;
  }
  const uint8_t *id = req->ir_reply;
  device_printf(dev, "IPMI device rev. %d, firmware rev. %d.%d, version %d.%d\n", id[1] & 0x0f, id[2] & 0x7f,
                id[3], id[4] & 0x0f, id[4] >> 4);
  ipmi_free_request(req);

  const uint8_t zero = 0;
  error = app_request(sc, IPMI_CLEAR_FLAGS, &zero, 1, 0, 0, &req);
  if (req != nullptr) {
    if (req->ir_compcode == 0xc0) device_printf(dev, "Clear flags is busy\n");
    if (req->ir_compcode == 0xc1) device_printf(dev, "Clear flags illegal\n");
    ipmi_free_request(req);
  }

  // A request that failed carries no completion code (it reads 0): it ends
  // the count and attaches no watchdog, rather than passing for success.
  int channels = 0;
  for (uint8_t ch = 0; ch < 8; ch++) {
    error = app_request(sc, IPMI_GET_CHANNEL_INFO, &ch, 1, 0, 0, &req);
    bool answered = error == 0 && req->ir_compcode == 0;
    if (req != nullptr) ipmi_free_request(req);
    if (!answered) break;
    channels++;
  }
  device_printf(dev, "Number of channels %d\n", channels);

  error = app_request(sc, IPMI_GET_WDOG, nullptr, 0, 0, 0, &req);
  if (req != nullptr) {
    if (error == 0 && req->ir_compcode == 0) {
      device_printf(dev, "Attached watchdog\n");
      sc->ipmi_watchdog_tag = EVENTHANDLER_REGISTER(watchdog_list, ipmi_wd_event, sc, 0);
    }
    ipmi_free_request(req);
  }

  struct ipmi_device *idev = &sc->ipmi_idev;
  idev->ipmi_completed_requests.init();
  idev->ipmi_softc = sc;
  idev->ipmi_address = kDefaultAddress;
  idev->ipmi_lun = kDefaultLun;
  sc->ipmi_cdev = make_dev(&ipmi_cdevsw, device_get_unit(dev), UID_ROOT, kOperator, 0660, "ipmi%d",
                           device_get_unit(dev));
  if (sc->ipmi_cdev == nullptr) {
    device_printf(dev, "Failed to create cdev\n");
    return;
  }
  sc->ipmi_cdev->si_drv1 = sc;
}

extern "C" int ipmi_attach(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  sc->ipmi_dev = dev;
  sc->ipmi_pending_requests.init();
  // An interrupt is set up only for an interface with a handler; KCS and
  // SMIC are polled, so a line the firmware names stays allocated, unused.
  sc->ipmi_ich.ich_func = ipmi_startup;
  sc->ipmi_ich.ich_arg = sc;
  if (config_intrhook_establish(&sc->ipmi_ich) != 0) {
    device_printf(dev, "can't establish configuration hook\n");
    return ENOMEM;
  }
  ipmi_attached = 1;
  return 0;
}

extern "C" int ipmi_detach(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  if (!mtx_initialized(&sc->ipmi_lock)) {
    // The configuration hook has not run: there is no worker or device yet.
    config_intrhook_disestablish(&sc->ipmi_ich);
    ipmi_release_resources(dev);
    ipmi_attached = 0;
    return 0;
  }
  {
    mtx_guard g(&sc->ipmi_lock);
    if (sc->ipmi_idev.ipmi_open) return EBUSY;
  }
  if (sc->ipmi_cdev != nullptr) destroy_dev(sc->ipmi_cdev);
  sc->ipmi_cdev = nullptr;
  if (sc->ipmi_watchdog_tag != nullptr) {
    EVENTHANDLER_DEREGISTER(watchdog_list, sc->ipmi_watchdog_tag);
    sc->ipmi_watchdog_tag = nullptr;
    ipmi_set_watchdog(sc, 0);
  }
  mtx_lock(&sc->ipmi_lock);
  sc->ipmi_detaching = true;
  if (sc->ipmi_kthread != nullptr) {
    cv_broadcast(&sc->ipmi_request_added);
    while (sc->ipmi_kthread != nullptr) (void)msleep(&sc->ipmi_kthread, &sc->ipmi_lock, 0, "ipmi_wait", 0);
  }
  free_queue(sc->ipmi_pending_requests);
  mtx_unlock(&sc->ipmi_lock);
  ipmi_release_resources(dev);
  mtx_destroy(&sc->ipmi_lock);
  ipmi_attached = 0;
  return 0;
}

extern "C" void ipmi_release_resources(device_t dev) {
  auto *sc = static_cast<struct ipmi_softc *>(device_get_softc(dev));
  if (sc->ipmi_irq != nullptr) (void)bus_teardown_intr(dev, sc->ipmi_irq_res, sc->ipmi_irq);
  sc->ipmi_irq = nullptr;
  if (sc->ipmi_irq_res != nullptr) (void)bus_release_resource(dev, SYS_RES_IRQ, sc->ipmi_irq_rid, sc->ipmi_irq_res);
  sc->ipmi_irq_res = nullptr;
  for (int i = 0; i < MAX_RES; i++) {
    if (sc->ipmi_io_res[i] != nullptr)
      (void)bus_release_resource(dev, sc->ipmi_io_type, sc->ipmi_io_rid + i, sc->ipmi_io_res[i]);
    sc->ipmi_io_res[i] = nullptr;
  }
}

// --- Register access --------------------------------------------------------------------------

namespace {
// The resource and offset of register reg.
struct reg_at {
  struct rman_resource *res;
  uint32_t off;
};
reg_at locate(struct ipmi_softc *sc, int reg) {
  if (reg > 0 && sc->ipmi_io_res[reg] != nullptr) return {sc->ipmi_io_res[reg], 0};
  return {sc->ipmi_io_res[0], static_cast<uint32_t>(reg * sc->ipmi_io_spacing)};
}
}  // namespace

uint8_t ipmi_inb(struct ipmi_softc *sc, int reg) {
  reg_at at = locate(sc, reg);
  if (sc->ipmi_io_type == SYS_RES_MEMORY)
    return *(static_cast<volatile uint8_t *>(rman_get_virtual(at.res)) + at.off);
  return inb(rman_get_start(at.res) + at.off);
}

void ipmi_outb(struct ipmi_softc *sc, int reg, uint8_t v) {
  reg_at at = locate(sc, reg);
  if (sc->ipmi_io_type == SYS_RES_MEMORY) {
    *(static_cast<volatile uint8_t *>(rman_get_virtual(at.res)) + at.off) = v;
    return;
  }
  outb(rman_get_start(at.res) + at.off, v);
}

// --- Module unload ----------------------------------------------------------------------------

namespace {
int ipmi_unload(struct module *, int what, void *) {
  if (what != MOD_UNLOAD) return 0;
  device_t *devs;
  int count;
  if (devclass_get_devices(ipmi_devclass, &devs, &count) != 0) return 0;
  for (int i = 0; i < count; i++) (void)device_delete_child(device_get_parent(devs[i]), devs[i]);
  free(devs, M_TEMP);
  return 0;
}
moduledata_t ipmi_mod = {"ipmi", ipmi_unload, nullptr};
}  // namespace
DECLARE_MODULE(ipmi, ipmi_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);
