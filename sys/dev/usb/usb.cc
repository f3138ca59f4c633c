// The USB bus: one per host controller. Attach enumerates the root hub;
// an event thread per bus explores the device tree whenever a hub reports
// a change, and one task thread for the system runs deferred work such as
// transfer time-outs. /dev/usb hands the event queue to user space,
// /dev/usbN runs requests and answers device information for one bus, and
// a process may ask for a signal on every event.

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
#include "sys/kernel.h"
#include "sys/kobj.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/selinfo.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "sys/uio.h"

// The bus device's state.
struct usb_softc {
  device_t sc_dev;
  struct cdev *sc_usbdev;
  struct usbd_bus_rec *sc_bus;
  struct usbd_port_rec sc_port;  // the root hub's port
  tailq_entry<usb_softc> sc_coldexplist;
  // Tells usb_detach whether the bus is still linked, since removing an entry that is not on the
  // list would corrupt it.
  uint8_t sc_coldexp_queued;  // on the cold-explore list
  // usb_detach waits for the thread only while this is set.
  struct proc *sc_event_thread;  // cleared by the thread as it ends
  // Once set, exploring stops, the event thread ends, and opens and ioctls on the bus node fail
  // with EIO.
  uint8_t sc_dying;
};

namespace {

// Bus nodes use their unit as the minor number, so this one must lie outside the range of bus
// units.
constexpr int USB_DEV_MINOR = 255;  // /dev/usb
constexpr int GID_OPERATOR = 5;
constexpr int UMATCH_GENERIC = -140;
constexpr int NSIG = 32;  // signals a registration may name: 1 to 31

using coldexp_list = tailq<usb_softc, &usb_softc::sc_coldexplist>;
tailq_head<usb_softc> usb_coldexplist;  // set up by the first bus

// A signal registration: whose, and which signal.
struct usbd_sigp_rec {
  struct proc *proc;
  struct thread *td;
  int sig;
  struct usbd_sigp_rec *next;
};
struct usbd_sigp_rec *usb_sigps;
eventhandler_tag usb_exit_tag;

using task_queue = tailq<usbd_task_rec, &usbd_task_rec::next>;
tailq_head<usbd_task_rec> usb_all_tasks;
int usb_taskcreated;
struct proc *usb_task_thread_proc;
int usb_nbus;  // attached buses, for the task thread

struct cdev *usb_dev;  // /dev/usb
int usb_ndevs;
int usb_dev_open;
struct proc *usb_async_proc;
struct selinfo usb_rsel;

// Indexed by bus->usbrev, so the order must follow the USBREV constants. usb_attach maps a value
// out of range to "unknown".
constexpr const char *usbrev_str[] = {"unknown", "pre 1.0", "1.0", "1.1", "2.0"};

task_queue &tasks() {
  task_queue &q = task_queue::of(usb_all_tasks);
  // An empty queue that was set up has a non-null tail pointer, so null means not yet initialised.
  // Doing this on first use lets a task be queued before the task thread exists.
  if (q.tqh_last == nullptr) q.init();
  return q;
}

coldexp_list &coldexp() {
  coldexp_list &q = coldexp_list::of(usb_coldexplist);
  if (q.tqh_last == nullptr) q.init();
  return q;
}

void usb_discover(struct usb_softc *sc) {
  while (sc->sc_bus->needs_explore && !sc->sc_dying) {
    // Cleared before the exploration, not after it: a change reported while the hubs are being
    // walked sets it again and causes another pass instead of being lost.
    sc->sc_bus->needs_explore = 0;
    (void)sc->sc_bus->root_hub->hub->explore(sc->sc_bus->root_hub);
  }
}

void usb_event_thread(void *arg) {
  auto *sc = static_cast<struct usb_softc *>(arg);
  mtx_lock(&Giant);
  // Give the controller time to settle before the first look.
  usb_delay_ms(sc->sc_bus, 500);
  sc->sc_bus->needs_explore = 1;
  // The root hub is missing if its enumeration failed; there is then nothing to explore.
  if (sc->sc_bus->root_hub != nullptr) usb_discover(sc);
  while (!sc->sc_dying) {
    if (sc->sc_bus->root_hub != nullptr) usb_discover(sc);
    (void)tsleep(&sc->sc_bus->needs_explore, PZERO, "usbevt", hz * 60);
  }
  // usb_detach sleeps on sc until this has happened. The pointer is cleared before the wakeup, and
  // the softc is not touched after Giant is released, as the bus may then be gone.
  sc->sc_event_thread = nullptr;
  wakeup(sc);
  mtx_unlock(&Giant);
  kthread_exit(0);
}

void usb_task_thread(void *) {
  mtx_lock(&Giant);
  // Ends when the last bus is gone. The count is tested between tasks, so usb_detach must lower it
  // before waking this thread.
  while (usb_nbus > 0) {
    struct usbd_task_rec *task = tasks().first();
    if (task == nullptr) {
      (void)tsleep(&usb_all_tasks, PZERO, "usbtsk", 0);
      continue;
    }
    tasks().remove(task);
    // The task is off the queue and marked so before it runs. Its function may thus queue the same
    // task again, and the task is not touched after the call.
    task->onqueue = 0;
    task->fun(task->arg);
  }
  usb_taskcreated = 0;
  wakeup(&usb_taskcreated);
  mtx_unlock(&Giant);
  kthread_exit(0);
}

void usb_create_event_thread(struct usb_softc *sc) {
  if (kthread_create(usb_event_thread, sc, &sc->sc_event_thread, RFHIGHPID, 0, "%s",
                     device_get_nameunit(sc->sc_dev)) != 0) {
    printf("%s: unable to create event thread for\n", device_get_nameunit(sc->sc_dev));
    panic("usb_create_event_thread");
  }
  if (!usb_taskcreated) {
    // One task thread serves all buses. The flag goes up before the thread is created so that a
    // further bus does not start a second one; the thread clears it when it ends.
    usb_taskcreated = 1;
    (void)tasks();
    if (kthread_create(usb_task_thread, nullptr, &usb_task_thread_proc, RFHIGHPID, 0, "usbtask") != 0) {
      printf("unable to create task thread\n");
      panic("usb_create_event_thread task");
    }
  }
}

// Drops the registrations of an exiting process, and the process as the
// receiver of SIGIO, so that no signal goes to a process that is gone.
void usb_proc_exit(void *, struct proc *p) {
  // Walks by the address of the link, so the head and a middle entry are unlinked alike. After a
  // removal pp stays put, because it already leads to the next entry; this way several
  // registrations of one process all go.
  for (struct usbd_sigp_rec **pp = &usb_sigps; *pp != nullptr;) {
    struct usbd_sigp_rec *s = *pp;
    if (s->proc == p) {
      *pp = s->next;
      free(s, M_USBDEV);
    } else {
      pp = &s->next;
    }
  }
  if (usb_async_proc == p) usb_async_proc = nullptr;
}

void post_signal(struct proc *p, int sig) {
  // psignal requires the process lock to be held.
  PROC_LOCK(p);
  psignal(p, sig);
  PROC_UNLOCK(p);
}

struct usb_softc *bus_softc(int unit) {
  devclass_t dc = devclass_find("usb");
  // Gives null for a unit without a bus, which the callers turn into ENXIO.
  return dc == nullptr ? nullptr : static_cast<struct usb_softc *>(devclass_get_softc(dc, unit));
}

int usbopen(struct cdev *dev, int, int, struct thread *) {
  int unit = minor(dev);
  if (unit == USB_DEV_MINOR) {
    // /dev/usb has one opener at a time, since reading an event takes it from the queue. Bus nodes
    // can be opened several times.
    if (usb_dev_open) return EBUSY;
    usb_dev_open = 1;
    usb_async_proc = nullptr;
    return 0;
  }
  struct usb_softc *sc = bus_softc(unit);
  if (sc == nullptr) return ENXIO;
  if (sc->sc_dying) return EIO;
  return 0;
}

int usbclose(struct cdev *dev, int, int, struct thread *) {
  if (minor(dev) == USB_DEV_MINOR) {
    usb_async_proc = nullptr;
    usb_dev_open = 0;
  }
  return 0;
}

int usbread(struct cdev *dev, struct uio *uio, int flag) {
  if (minor(dev) != USB_DEV_MINOR) return ENODEV;
  // One read returns exactly one event, so a buffer of any other size is refused before an event
  // is taken from the queue.
  if (uio->remaining != static_cast<int32_t>(sizeof(struct usb_event))) return EINVAL;
  struct usb_event ue;
  for (;;) {
    if (usb_get_next_event(&ue)) break;
    if (flag & O_NONBLOCK) return EWOULDBLOCK;
    // usb_signal_event wakes this address. The queue is looked at again afterwards, as another
    // thread may have got there first. PCATCH lets a signal end the wait with an error.
    int error = tsleep(&usb_nevents, PZERO | PCATCH, "usbrea", 0);
    if (error != 0) return error;
  }
  return uiomove(&ue, sizeof(ue), uio);
}

int usbpoll(struct cdev *dev, int events, struct thread *td) {
  if (minor(dev) != USB_DEV_MINOR) return 0;
  int mask = POLLIN | POLLRDNORM;
  if ((events & mask) && usb_nevents > 0) return events & mask;
  // Records the thread so that the selwakeuppri in usb_signal_event can wake it at the next event.
  if (events & mask) selrecord(td, &usb_rsel);
  return 0;
}

namespace {

// What a user may ask of a control transfer: accepting a short answer. The
// other transfer flags say how the kernel's own buffers are used.
constexpr int32_t kUserRequestFlags = USBD_SHORT_XFER_OK;

}  // namespace

// Runs a user's control transfer through a kernel buffer: data is copied in for a write and copied
// out for a read. A request without data passes a null buffer.
int usb_control_request(struct usb_softc *sc, struct usb_ctl_request *ur, struct thread *td) {
  int len = UGETW(ur->ucr_request.wLength);
  int addr = ur->ucr_addr;
  if (len < 0 || len > 32768) return EINVAL;
  if (addr < 0 || addr >= USB_MAX_DEVICES || sc->sc_bus->devices[addr] == nullptr) return EINVAL;
  if ((ur->ucr_flags & ~kUserRequestFlags) != 0) return EINVAL;
  void *ptr = nullptr;
  int error = 0;
  const bool in = (ur->ucr_request.bmRequestType & UT_READ) != 0;
  if (len != 0) {
    // The buffer starts as zeros, so no old kernel memory can reach the user or the device.
    ptr = malloc(len, M_TEMP, M_WAITOK | M_ZERO);
    if (!in) error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(ur->ucr_data)), ptr, len);
  }
  if (error == 0) {
    int actlen = 0;
    usbd_status err = usbd_do_request_flags(sc->sc_bus->devices[addr], &ur->ucr_request, ptr,
                                            static_cast<uint16_t>(ur->ucr_flags), &actlen, USBD_DEFAULT_TIMEOUT);
    ur->ucr_actlen = actlen;
    // A short answer fills only the first actlen bytes of the buffer.
    if (err != USBD_NORMAL_COMPLETION)
      error = EIO;
    else if (actlen > 0 && in)
      error = copyout(ptr, reinterpret_cast<void *>(static_cast<uintptr_t>(ur->ucr_data)),
                      static_cast<size_t>(actlen < len ? actlen : len));
  }
  if (ptr != nullptr) free(ptr, M_TEMP);
  return error;
}

int usb_register_signal(int sig, struct thread *td) {
  // A number outside the signals would be posted to the process as is.
  if (sig <= 0 || sig >= NSIG) return EINVAL;
  struct proc *p = td->td_proc;
  // A thread has at most one registration, so a second call replaces its signal rather than adding
  // another.
  for (struct usbd_sigp_rec **pp = &usb_sigps; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->td == td) {
      struct usbd_sigp_rec *s = *pp;
      *pp = s->next;
      free(s, M_USBDEV);
      break;
    }
  }
  // Entered once, with the first registration, and kept for later ones.
  if (usb_exit_tag == nullptr) usb_exit_tag = EVENTHANDLER_REGISTER(process_exit, usb_proc_exit, nullptr, 0);
  auto *s = static_cast<struct usbd_sigp_rec *>(malloc(sizeof(struct usbd_sigp_rec), M_USBDEV, M_NOWAIT));
  if (s == nullptr) return ENOMEM;
  s->proc = p;
  s->td = td;
  s->sig = sig;
  s->next = usb_sigps;
  usb_sigps = s;
  return 0;
}

int usbioctl(struct cdev *devt, u_long cmd, caddr_t addr, int, struct thread *td) {
  int unit = minor(devt);
  if (unit == USB_DEV_MINOR) {
    switch (cmd) {
      case FIONBIO:
        // Nothing to store: usbread takes the non-blocking mode from its flag argument.
        return 0;
      case FIOASYNC:
        // There is one receiver of SIGIO. A later caller takes the place of an earlier one, and a
        // value of 0 clears it.
        usb_async_proc = *reinterpret_cast<int *>(addr) != 0 ? td->td_proc : nullptr;
        return 0;
      default:
        return EINVAL;
    }
  }
  struct usb_softc *sc = bus_softc(unit);
  if (sc == nullptr) return ENXIO;
  if (sc->sc_dying) return EIO;
  switch (cmd) {
    case USB_DISCOVER:
      // Accepted without effect; exploring is left to the event thread.
      return 0;
    case USB_DEVICESTATS: {
      auto *st = reinterpret_cast<struct usb_device_stats *>(addr);
      for (int i = 0; i < 4; i++) st->uds_requests[i] = sc->sc_bus->stats[i];
      return 0;
    }
    case USB_REGISTER_SIGNAL:
      return usb_register_signal(*reinterpret_cast<int *>(addr), td);
    case USB_REQUEST:
      return usb_control_request(sc, reinterpret_cast<struct usb_ctl_request *>(addr), td);
    case USB_DEVICEINFO: {
      auto *di = reinterpret_cast<struct usb_device_info *>(addr);
      int a = di->udi_addr;
      // Address 0 is the default address of devices not yet configured, so it names none here.
      if (a < 1 || a >= USB_MAX_DEVICES) return EINVAL;
      struct usbd_dev_rec *dev = sc->sc_bus->devices[a];
      if (dev == nullptr) return ENXIO;
      usbd_fill_deviceinfo(dev, di, 1);
      return 0;
    }
    default:
      return EINVAL;
  }
}

}  // namespace

// D_NEEDGIANT makes the kernel hold Giant around these entry points. The bus threads hold it too,
// and that is what protects the lists and counters they share.
struct cdevsw usb_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "usb",
    .d_open = usbopen,
    .d_close = usbclose,
    .d_read = usbread,
    .d_ioctl = usbioctl,
    .d_poll = usbpoll,
};

namespace {

int usb_match(device_t) { return UMATCH_GENERIC; }

int usb_attach(device_t self) {
  auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
  sc->sc_dev = self;
  sc->sc_bus = static_cast<struct usbd_bus_rec *>(device_get_ivars(self));
  struct usbd_bus_rec *bus = sc->sc_bus;
  bus->usbctl = sc;
  bus->bdev = self;
  usbd_init();
  usb_nbus++;
  sc->sc_port.power = USB_MAX_POWER;

  const char *name = device_get_nameunit(self);
  int rev = bus->usbrev >= 0 && bus->usbrev <= USBREV_2_0 ? bus->usbrev : USBREV_UNKNOWN;
  printf("%s: USB revision %s", name, usbrev_str[rev]);
  int speed;
  switch (rev) {
    case USBREV_1_0:
    case USBREV_1_1:
      speed = USB_SPEED_FULL;
      break;
    case USBREV_2_0:
      speed = USB_SPEED_HIGH;
      break;
    default:
      printf(", not supported\n");
      sc->sc_dying = 1;
      return ENXIO;
  }
  printf("\n");

  // During boot interrupts are not yet delivered, so transfers have to be polled. It is a count,
  // and each way out of attach from here on must lower it again.
  if (cold) bus->use_polling++;
  struct usb_event ue;
  memset(&ue, 0, sizeof(ue));
  ue.u.ue_ctrlr.ue_bus = device_get_unit(self);
  // Queued before the root hub is enumerated, so that a reader sees the controller before events
  // of devices on it.
  usb_add_event(USB_EVENT_CTRLR_ATTACH, &ue);

  usbd_status err = usbd_new_device(self, bus, 0, speed, 0, &sc->sc_port);
  if (err == USBD_NORMAL_COMPLETION) {
    struct usbd_dev_rec *dev = sc->sc_port.device;
    if (dev->hub == nullptr) {
      sc->sc_dying = 1;
      printf("%s: root device is not a hub\n", name);
      if (cold) bus->use_polling--;
      return ENXIO;
    }
    bus->root_hub = dev;
    if (cold) {
      // A high-speed controller passes slower devices on to its companion controllers. It is
      // therefore explored at once, while full-speed buses wait on the list for usb_cold_explore,
      // when those ports have changed hands.
      if (speed == USB_SPEED_HIGH) {
        (void)dev->hub->explore(bus->root_hub);
      } else {
        coldexp().insert_tail(sc);
        sc->sc_coldexp_queued = 1;
      }
    }
  } else {
    printf("%s: root hub problem, error=%d\n", name, err);
    // Attach still succeeds here: the node is made but its open gives EIO, and the event thread
    // ends by itself.
    sc->sc_dying = 1;
  }
  if (cold) bus->use_polling--;

  usb_create_event_thread(sc);
  int unit = device_get_unit(self);
  sc->sc_usbdev = make_dev(&usb_cdevsw, unit, UID_ROOT, GID_OPERATOR, 0660, "usb%d", unit);
  // The first bus creates the shared node, and the detach that brings the count back to 0 destroys
  // it.
  if (usb_ndevs++ == 0) usb_dev = make_dev(&usb_cdevsw, USB_DEV_MINOR, UID_ROOT, GID_OPERATOR, 0660, "usb");
  return 0;
}

int usb_detach(device_t self) {
  auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
  // Set first, so that the event thread leaves its loops and no new open gets through while the
  // bus is taken apart.
  sc->sc_dying = 1;
  // A bus gone before the cold exploration ran must not be on its list.
  if (sc->sc_coldexp_queued) {
    coldexp().remove(sc);
    sc->sc_coldexp_queued = 0;
  }
  if (sc->sc_port.device != nullptr) usb_disconnect_port(&sc->sc_port, self);
  if (sc->sc_event_thread != nullptr) {
    // Cuts short the thread's sleep of up to a minute. Giant is held until the tsleep, so the
    // thread can't finish and send its wakeup before this side is waiting.
    wakeup(&sc->sc_bus->needs_explore);
    if (tsleep(sc, PZERO, "usbdet", hz * 60) != 0)
      printf("%s: event thread didn't die\n", device_get_nameunit(self));
  }
  if (sc->sc_usbdev != nullptr) destroy_dev(sc->sc_usbdev);
  sc->sc_usbdev = nullptr;
  usb_nbus--;
  if (--usb_ndevs == 0) {
    destroy_dev(usb_dev);
    usb_dev = nullptr;
    // The task thread sleeps without a limit, so it must be woken to notice that no bus is left.
    wakeup(&usb_all_tasks);
    if (usb_taskcreated && tsleep(&usb_taskcreated, PZERO, "usbtdt", hz * 60) != 0)
      printf("usb task thread didn't die\n");
  }
  usbd_finish();
  struct usb_event ue;
  memset(&ue, 0, sizeof(ue));
  ue.u.ue_ctrlr.ue_bus = device_get_unit(self);
  usb_add_event(USB_EVENT_CTRLR_DETACH, &ue);
  return 0;
}

void usb_child_detached(device_t self, device_t) {
  auto *sc = static_cast<struct usb_softc *>(device_get_softc(self));
  // Keeps usb_detach from disconnecting a root hub that has already gone.
  sc->sc_port.device = nullptr;
}

void usb_cold_explore(void *) {
  coldexp_list &q = coldexp();
  while (struct usb_softc *sc = q.first()) {
    q.remove(sc);
    sc->sc_coldexp_queued = 0;
    // A bus whose root hub is missing is taken off the list but not explored.
    if (sc->sc_dying || sc->sc_bus->root_hub == nullptr) continue;
    sc->sc_bus->use_polling++;
    (void)sc->sc_bus->root_hub->hub->explore(sc->sc_bus->root_hub);
    sc->sc_bus->use_polling--;
  }
}

const kobj_method_entry usb_methods[] = {
    KOBJMETHOD(device_probe, usb_match),
    KOBJMETHOD(device_attach, usb_attach),
    KOBJMETHOD(device_detach, usb_detach),
    KOBJMETHOD(bus_child_detached, usb_child_detached),
    KOBJMETHOD(device_suspend, bus_generic_suspend),
    KOBJMETHOD(device_resume, bus_generic_resume),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD_END,
};

devclass_t usb_devclass;

}  // namespace

DEFINE_CLASS_0(usb, usb_driver, usb_methods, sizeof(struct usb_softc));
// Only the uhci controller exists here; the others take the bus when added.
DRIVER_MODULE(usb, ohci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, uhci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, ehci, usb_driver, usb_devclass, nullptr, nullptr);
DRIVER_MODULE(usb, dwc, usb_driver, usb_devclass, nullptr, nullptr);
// The interface version the USB client modules depend on.
MODULE_VERSION(usb, 1);
// Runs once in the configuration stage of boot. If the driver is loaded later, cold is 0,
// usb_attach queues nothing and the list is empty.
SYSINIT(usb_cold_explore, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, usb_cold_explore, nullptr);

extern "C" {

void usb_needs_explore(struct usbd_dev_rec *dev) {
  // The event thread sleeps on the flag.
  dev->bus->needs_explore = 1;
  wakeup(&dev->bus->needs_explore);
}

void usb_add_task(struct usbd_dev_rec *, struct usbd_task_rec *task) {
  // A task can be in the queue just once, so adding it again before it has run leads to one call.
  // The flag guards the links, which a second insertion would break.
  if (!task->onqueue) {
    tasks().insert_tail(task);
    task->onqueue = 1;
  }
  wakeup(&usb_all_tasks);
}

void usb_rem_task(struct usbd_dev_rec *, struct usbd_task_rec *task) {
  // Takes back a task that has not started; one that is already running is not waited for.
  if (task->onqueue) {
    tasks().remove(task);
    task->onqueue = 0;
  }
}

// Calls the controller's handler directly, in the context of the caller, and does not defer it.
void usb_schedsoftintr(struct usbd_bus_rec *bus) { bus->methods->softintr(bus); }

// Posts SIGIO to the process that asked for it and every registered
// signal to its process; every event reaches every registration.
void usb_signal_event(void) {
  wakeup(&usb_nevents);
  selwakeuppri(&usb_rsel, PZERO);
  if (usb_async_proc != nullptr) post_signal(usb_async_proc, SIGIO);
  for (struct usbd_sigp_rec *s = usb_sigps; s != nullptr; s = s->next) post_signal(s->proc, s->sig);
}

}  // extern "C"
