// The transport of the access method: the tree of buses, targets and
// devices that paths name, execution of control blocks, the two scheduling
// steps (a peripheral gets a control block when its device has an opening,
// a queued block goes to its SIM when the device is not frozen and the SIM
// has a send opening), completion through the "cambio" software interrupt,
// events, and registration of buses.

#include "cam/cam_xpt.h"

#include "cam/cam_periph.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt_internal.h"
#include "machine/clock.h"
#include "sys/bus.h"
#include "sys/hints.h"
#include "sys/interrupt.h"
#include "sys/intr_config_hook.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

// A request makes a round trip through shared counters. xpt_schedule queues a peripheral on its
// device and the device on the SIM's allocation queue; xpt_run_dev_allocq then hands a block to
// the peripheral's start routine, which fills it and passes it to xpt_action. From there the block
// waits on the device until xpt_run_dev_sendq gives it to the SIM. The SIM answers through
// xpt_done, camisr_runqueue returns the send openings and calls the callback, and xpt_release_ccb
// returns the allocation opening, which can start the next round. Paths hold references on bus,
// target and device, and the last release frees the record.
MALLOC_DEFINE(M_CAMXPT, "CAM XPT", "CAM XPT buffers");

// Limit for the blocks kept by xpt_get_ccb and xpt_release_ccb. It starts at 16, grows by the
// openings of a new device and shrinks again when the device goes.
uint32_t xpt_max_ccbs;
// Slots left for blocks flagged CAM_HIGH_POWER. xpt_run_dev_sendq takes one per such block and
// camisr_runqueue gives it back.
int num_highpower = 4;
// Raised whenever a peripheral is added to or removed from a device.
uint32_t xpt_generation;
// Raised whenever a bus enters or leaves xpt_busses.
uint32_t bus_generation;
// Null until xptregister has run. Its device carries the event records registered without a path.
struct cam_periph *xpt_periph;
// Sorted by path id. The initializer points the tail at the list's own head, which is the empty
// state, so the list can be used before any start-up code runs.
cam_eb_list xpt_busses = {{nullptr, &xpt_busses.tqh_first}};

SYSCTL_NODE(_kern, OID_AUTO, cam, CTLFLAG_RD, 0, "CAM Subsystem");

#define T_ANY_ ((uint8_t)T_ANY)
#define SIP_ANY (SIP_MEDIA_REMOVABLE | SIP_MEDIA_FIXED)

// Searched in order; the last entry matches every device.
const struct xpt_quirk_entry xpt_quirk_table[] = {
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "XP39100*", "*"}, 0, 24, 32},
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "XP34550*", "*"}, 0, 24, 32},
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "XP32275*", "*"}, 0, 24, 32},
    {{T_DIRECT, SIP_MEDIA_FIXED, "MICROP", "4421-07*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "HP", "C372*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "MICROP", "3391*", "x43h"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "QM39100*", "*"}, 0, 24, 32},
    {{T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "QM318000*", "*"}, 0, 24, 32},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SEAGATE", "ST410800*", "71*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SEAGATE", "ST34520*", "*"}, 0, 2, 2},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SEAGATE", "ST36530*", "*"}, 0, 2, 2},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SEAGATE", "ST39140*", "*"}, 0, 2, 2},
    {{T_DIRECT, SIP_MEDIA_FIXED, "IBM", "DCAS*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_REMOVABLE, "iomega", "jaz*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "CONNER", "CFP2107*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "VMware*", "*", "*"}, CAM_QUIRK_NOLUNS, 2, 255},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SAMSUNG", "WN34324U*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "WDIGTL", "WDE*", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "WDIGTL", "ENTERPRISE", "*"}, 0, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "SAMSUNG", "WN321010S*", "*"}, 0, 2, 32},
    {{T_ENCLOSURE, SIP_MEDIA_FIXED, "SUN", "SENA", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_ANY_, SIP_ANY, "DPT", "*", "*"}, CAM_QUIRK_NOSERIAL | CAM_QUIRK_NOLUNS, 0, 255},
    {{T_CDROM, SIP_MEDIA_REMOVABLE, "SONY", "CD-ROM CDU*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_WORM, SIP_MEDIA_REMOVABLE, "SONY", "CD-R   CDU9*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_WORM, SIP_MEDIA_REMOVABLE, "YAMAHA", "CDR100*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_SEQUENTIAL, SIP_MEDIA_REMOVABLE, "EXABYTE", "EXB-8200*", "*"}, CAM_QUIRK_NOSERIAL | CAM_QUIRK_NOLUNS, 0, 0},
    {{T_SEQUENTIAL, SIP_MEDIA_REMOVABLE, "EXABYTE", "IPL-6860*", "*"}, CAM_QUIRK_NOSERIAL | CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "HITACHI", "DK31*", "*"}, CAM_QUIRK_NOLUNS, 2, 255},
    {{T_DIRECT, SIP_MEDIA_FIXED, "HITACHI", "DK32CJ*", "J8A8"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "HITACHI", "OPEN*", "*"}, CAM_QUIRK_HILUNS, 2, 1024},
    {{T_SEQUENTIAL, SIP_MEDIA_REMOVABLE, "TANDBERG", " TDC 3600", "U07:"}, CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "Maxtor", "1394 storage", "*"}, CAM_QUIRK_NOSERIAL, 0, 0},
    {{T_SEQUENTIAL, SIP_MEDIA_REMOVABLE, "CALIPER", "CP150", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_SEQUENTIAL, SIP_MEDIA_REMOVABLE, "KENNEDY", "96X2*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_PROCESSOR, SIP_MEDIA_FIXED, "Cabletrn", "EA41*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_PROCESSOR, SIP_MEDIA_FIXED, "CABLETRN", "EA41*", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "TERASOLU", "TRC-22", "*"}, 0, 55, 255},
    {{T_DIRECT, SIP_MEDIA_FIXED, "VERITAS", "*", "*"}, CAM_QUIRK_HILUNS, 2, 1024},
    {{T_ANY_, SIP_ANY, "MaxOptix", "Tahiti 1", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_DIRECT, SIP_MEDIA_FIXED, "easyRAID", "*", "*"}, CAM_QUIRK_NOHILUNS, 2, 255},
    {{T_ENCLOSURE, SIP_MEDIA_FIXED, "DP", "BACKPLANE", "*"}, CAM_QUIRK_NOLUNS, 0, 0},
    {{T_ANY_, SIP_ANY, "*", "*", "*"}, 0, 2, 255},
};
const int xpt_quirk_table_size = sizeof xpt_quirk_table / sizeof xpt_quirk_table[0];
// Fails the build when the table and this number disagree, so a new entry means a new number here.
// The entry must go before the last one, which matches everything and would hide it.
static_assert(sizeof xpt_quirk_table / sizeof xpt_quirk_table[0] == 42);

namespace {

// The completion queue and the software interrupt that runs it.
struct mtx cam_bioq_lock;
// Completed blocks wait here, under cam_bioq_lock, until camisr_runqueue takes them.
ccb_hdr_tailq_sim cam_bioq = {{nullptr, &cam_bioq.tqh_first}};
// Null until xpt_init has added the handler. xpt_done queues blocks before that too, but does not
// schedule the interrupt.
void *cambio_ih;
constexpr int cambio_swi_pri = 5;

// The free list of control blocks.
slist<ccb_hdr, &ccb_hdr::periph_links> ccb_freeq = {{nullptr}};
// Counts the blocks made by xpt_get_ccb, whether handed out or on the free list. Blocks from
// xpt_alloc_ccb are not part of it.
uint32_t xpt_ccb_count;

// Blocks waiting for a high-power slot.
tailq<ccb_hdr, &ccb_hdr::xpt_links> highpowerq = {{nullptr, &highpowerq.tqh_first}};

struct cam_sim *xpt_sim;
struct intr_config_hook *xpt_config_hook;
// Buses whose start-up is not finished. xpt_finishconfig counts it down and calls xpt_config_done
// at zero.
int busses_to_config;
// Decides whether xpt_config prints the message about settling; no reset depends on it.
int busses_to_reset;

// These casts go from the embedded scheduling record back to its owner, so the record must stay
// the first member of cam_ed_qinfo, of the control block header and of cam_periph.
inline struct cam_ed *qinfo_device(struct cam_pinfo *p) { return reinterpret_cast<struct cam_ed_qinfo *>(p)->device; }
inline union ccb *pinfo_ccb(struct cam_pinfo *p) { return reinterpret_cast<union ccb *>(p); }
inline struct cam_periph *pinfo_periph(struct cam_pinfo *p) { return reinterpret_cast<struct cam_periph *>(p); }

// --- The tree ---------------------------------------------------------------

struct cam_eb *xpt_find_bus(path_id_t path_id) {
  // A bus that is found comes back with one more reference, which the caller has to drop with
  // xpt_release_bus. Without a match the result is null and no count changes.
  for (struct cam_eb *bus : iterate(xpt_busses))
    if (bus->path_id == path_id) {
      bus->refcount++;
      return bus;
    }
  return nullptr;
}

// Adds a reference for the caller, as xpt_find_bus does. The caller must already hold the bus,
// whose list is walked here.
struct cam_et *xpt_find_target(struct cam_eb *bus, target_id_t target_id) {
  for (struct cam_et *target : iterate(bus->et_entries))
    if (target->target_id == target_id) {
      target->refcount++;
      return target;
    }
  return nullptr;
}

// Adds a reference for the caller, to be dropped with xpt_release_device. The target must be held
// during the search.
struct cam_ed *xpt_find_device(struct cam_et *target, lun_id_t lun_id) {
  for (struct cam_ed *device : iterate(target->ed_entries))
    if (device->lun_id == lun_id) {
      device->refcount++;
      return device;
    }
  return nullptr;
}

void xpt_release_bus(struct cam_eb *bus) {
  // Both conditions are needed to free a bus: no reference and no target left. Each target holds a
  // reference of its own, so a bus with targets normally stays above zero.
  if (--bus->refcount == 0 && bus->et_entries.empty()) {
    xpt_busses.remove(bus);
    bus_generation++;
    free(bus, M_CAMXPT);
  }
}

// Makes a target with one reference, which belongs to the caller, and links it into the bus. Null
// means there was no memory and nothing changed.
struct cam_et *xpt_alloc_target(struct cam_eb *bus, target_id_t target_id) {
  auto *target = static_cast<struct cam_et *>(malloc(sizeof(struct cam_et), M_CAMXPT, M_NOWAIT | M_ZERO));
  if (target == nullptr) return nullptr;
  target->ed_entries.init();
  target->bus = bus;
  target->target_id = target_id;
  target->refcount = 1;
  // The bus is held for as long as the target exists.
  bus->refcount++;
  // Finds the first target with a higher or equal id, so the list stays sorted: 5 goes between 3
  // and 8, and an id above all others goes to the tail.
  struct cam_et *cur = bus->et_entries.first();
  while (cur != nullptr && cur->target_id < target_id) cur = cam_et_list::next(cur);
  if (cur != nullptr)
    cam_et_list::insert_before(cur, target);
  else
    bus->et_entries.insert_tail(target);
  bus->generation++;
  return target;
}

// Drops one reference and frees the target when it was the last and no device remains. That also
// returns the reference taken in xpt_alloc_target and may free the bus, so a caller that goes on
// using the bus needs its own reference.
void xpt_release_target(struct cam_eb *bus, struct cam_et *target) {
  if (--target->refcount == 0 && target->ed_entries.empty()) {
    bus->et_entries.remove(target);
    bus->generation++;
    free(target, M_CAMXPT);
    xpt_release_bus(bus);
  }
}

struct cam_ed *xpt_alloc_device(struct cam_eb *bus, struct cam_et *target, lun_id_t lun_id) {
  // The dead SIM has no device queue that could be enlarged, so no new device appears on a
  // deregistered bus.
  if (bus->sim == &cam_dead_sim) return nullptr;
  struct cam_devq *devq = bus->sim->devq;
  // One more device slot on the SIM's queues.
  if (cam_devq_resize(devq, devq->alloc_queue.array_size + 1) != CAM_REQ_CMP) return nullptr;
  // The slot on the SIM's queues was made first, so a device that exists has room there and
  // camq_insert does not meet a full heap on its behalf. If a later step fails, the slot is taken
  // away again.
  auto *device = static_cast<struct cam_ed *>(malloc(sizeof(struct cam_ed), M_CAMXPT, M_NOWAIT | M_ZERO));
  bool made = device != nullptr && cam_ccbq_init(&device->ccbq, bus->sim->max_dev_openings) == 0;
  // The queue of waiting peripherals starts without slots; xpt_add_periph adds one for each
  // peripheral.
  if (made && camq_init(&device->drvq, 0) != 0) {
    cam_ccbq_fini(&device->ccbq);
    made = false;
  }
  if (!made) {
    free(device, M_CAMXPT);
    (void)cam_devq_resize(devq, devq->alloc_queue.array_size - 1);
    return nullptr;
  }
  // An unqueued entry carries CAM_PRIORITY_NONE, so that xpt_schedule_dev takes over the priority
  // of the first real request.
  device->alloc_ccb_entry.pinfo.priority = CAM_PRIORITY_NONE;
  device->alloc_ccb_entry.pinfo.index = CAM_UNQUEUED_INDEX;
  device->alloc_ccb_entry.device = device;
  device->send_ccb_entry.pinfo.priority = CAM_PRIORITY_NONE;
  device->send_ccb_entry.pinfo.index = CAM_UNQUEUED_INDEX;
  device->send_ccb_entry.device = device;
  device->target = target;
  device->lun_id = lun_id;
  device->asyncs.init();
  device->periphs.init();
  // The catch-all entry stands in until xpt_find_quirk has inquiry data to match, so code that
  // reads the quirk never meets a null pointer.
  device->quirk = &xpt_quirk_table[xpt_quirk_table_size - 1];
  // While this flag is set the last release frees the device. Event replay, XPT_GDEV_TYPE and
  // XPT_GDEV_STATS treat such a device as absent.
  device->flags = CAM_DEV_UNCONFIGURED;
  device->refcount = 1;
  callout_init(&device->c_handle, 0);
  // The target is held for as long as the device exists.
  target->refcount++;
  // Devices are kept sorted by lun, in the same way as targets by id.
  struct cam_ed *cur = target->ed_entries.first();
  while (cur != nullptr && cur->lun_id < lun_id) cur = cam_ed_list::next(cur);
  if (cur != nullptr)
    cam_ed_list::insert_before(cur, device);
  else
    target->ed_entries.insert_tail(device);
  target->generation++;
  // Lets xpt_release_ccb keep as many more blocks as this device can have outstanding.
  xpt_max_ccbs += static_cast<uint32_t>(device->ccbq.devq_openings);
  return device;
}

// Drops one reference. A configured device stays in the tree even at zero references; only one
// flagged CAM_DEV_UNCONFIGURED is taken apart, and its target, and through it the bus, may go with
// it.
void xpt_release_device(struct cam_eb *bus, struct cam_et *target, struct cam_ed *device) {
  if (--device->refcount == 0 && (device->flags & CAM_DEV_UNCONFIGURED) != 0) {
    // The SIM's heaps hold bare pointers to these entries; freeing the device now would leave them
    // pointing at released memory.
    if (device->alloc_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX ||
        device->send_ccb_entry.pinfo.index != CAM_UNQUEUED_INDEX)
      panic("Removing device while still queued for ccbs");
    // The callout has the device as its argument, so it must not fire after the free.
    if ((device->flags & CAM_DEV_REL_TIMEOUT_PENDING) != 0) callout_stop(&device->c_handle);
    target->ed_entries.remove(device);
    target->generation++;
    xpt_max_ccbs -= static_cast<uint32_t>(device->ccbq.devq_openings);
    // After deregistration the bus points to the dead SIM, which has no queues to shrink.
    if (bus->sim != &cam_dead_sim) {
      struct cam_devq *devq = bus->sim->devq;
      (void)cam_devq_resize(devq, devq->alloc_queue.array_size - 1);
    }
    camq_fini(&device->drvq);
    cam_ccbq_fini(&device->ccbq);
    free(device->serial_num, M_CAMXPT);
    free(device, M_CAMXPT);
    // Returns the reference the device took on its target when it was made.
    xpt_release_target(bus, target);
  }
}

// --- Scheduling -------------------------------------------------------------

int xpt_schedule_dev(struct camq *queue, struct cam_pinfo *pinfo, uint32_t new_priority) {
  // Queues a device entry or improves its place. Already queued, it can only move forward: a
  // request at priority 5 leaves an entry at 3 alone, while one at 1 moves it up. The result is 1
  // only for a new insertion, which tells the caller to run the queue.
  if (pinfo->index != CAM_UNQUEUED_INDEX) {
    if (new_priority < pinfo->priority) camq_change_priority(queue, pinfo->index, new_priority);
    return 0;
  }
  if (new_priority < pinfo->priority) pinfo->priority = new_priority;
  // A fresh stamp puts the entry behind those of equal priority that are already waiting.
  pinfo->generation = ++queue->generation;
  camq_insert(queue, pinfo);
  return 1;
}

void xpt_dev_resize_if_needed(struct cam_ed *dev) {
  // xpt_dev_ccbq_resize sets the flag when it lowers the openings. Asking for the present total
  // makes the delta 0, so the counts stay and only the heap is fitted.
  if ((dev->flags & CAM_DEV_RESIZE_QUEUE_NEEDED) != 0) {
    (void)cam_ccbq_resize(&dev->ccbq, dev->ccbq.dev_openings + dev->ccbq.dev_active);
    dev->flags &= ~CAM_DEV_RESIZE_QUEUE_NEEDED;
  }
}

int xpt_schedule_dev_allocq(struct cam_eb *bus, struct cam_ed *dev) {
  // Without an opening the device is not queued; xpt_release_ccb tries again when a block comes
  // back. Callers make sure that a peripheral is waiting, since xpt_run_dev_allocq takes one from
  // the device without a test.
  if (dev->ccbq.devq_openings <= 0 || bus->sim->devq == nullptr) return 0;
  xpt_dev_resize_if_needed(dev);
  return xpt_schedule_dev(&bus->sim->devq->alloc_queue, &dev->alloc_ccb_entry.pinfo,
                          camq_best_priority(&dev->drvq));
}

// Hands a device's queued blocks to the dead SIM as active blocks.
void xpt_fail_queued(struct cam_ed *device) {
  // The block goes on the active list because camisr_runqueue removes a completed block from
  // there. The dead SIM completes it through xpt_done, so its callback runs later and not inside
  // this loop.
  while (device->ccbq.queue.entries > 0) {
    union ccb *work_ccb = pinfo_ccb(camq_remove(&device->ccbq.queue, 1));
    device->ccbq.active_ccbs.insert_tail(&work_ccb->ccb_h);
    work_ccb->ccb_h.pinfo.index = CAM_ACTIVE_INDEX;
    cam_dead_sim.sim_action(&cam_dead_sim, work_ccb);
  }
}

int xpt_schedule_dev_sendq(struct cam_eb *bus, struct cam_ed *dev) {
  // A device of a bus whose adapter went away fails what it queued.
  if (bus->sim == &cam_dead_sim) {
    xpt_fail_queued(dev);
    return 0;
  }
  // Nothing to send, no opening or no queue on the SIM: the device stays off the send queue until
  // a completion or a release tries again.
  if (dev->ccbq.dev_openings <= 0 || dev->ccbq.queue.entries <= 0 || bus->sim->devq == nullptr) return 0;
  return xpt_schedule_dev(&bus->sim->devq->send_queue, &dev->send_ccb_entry.pinfo,
                          camq_best_priority(&dev->ccbq.queue));
}

// Takes a block from the free list or makes one, and charges it to the device. The contents are
// whatever the last user left, so callers run xpt_setup_ccb on it. Null means no memory, and then
// no count has changed.
union ccb *xpt_get_ccb(struct cam_ed *device) {
  union ccb *new_ccb;
  struct ccb_hdr *h = ccb_freeq.first();
  if (h == nullptr) {
    new_ccb = static_cast<union ccb *>(malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT));
    if (new_ccb == nullptr) return nullptr;
    // Done once in the life of a block; blocks from the free list keep their initialized callout.
    callout_init(&new_ccb->ccb_h.timeout_ch, 0);
    xpt_ccb_count++;
  } else {
    ccb_freeq.remove_head();
    new_ccb = reinterpret_cast<union ccb *>(h);
  }
  // Paired with xpt_release_ccb, which returns the opening.
  device->ccbq.devq_openings--;
  device->ccbq.held++;
  return new_ccb;
}

}  // namespace

// Hands blocks to waiting peripherals while the SIM has allocation openings, best device first.
// Start routines may schedule or release blocks and so come back here; the freeze count taken at
// entry makes the inner call return without work, and the outer loop picks up what it queued.
void xpt_run_dev_allocq(struct cam_eb *bus) {
  struct cam_devq *devq = bus->sim->devq;
  // Reads the old count and raises it in one step. The first entry sees 0 and works; a call from
  // inside a start routine sees 1 and falls through to the decrement.
  uint32_t guard = devq->alloc_queue.qfrozen_cnt++;
  // A count of 0 is the normal case; (uint32_t)-1 happens when a release
  // ran before this entry.
  if ((guard == 0 || guard == static_cast<uint32_t>(-1)) && devq->alloc_queue.entries > 0 &&
      devq->alloc_openings > 0) {
    do {
      struct cam_ed *device = qinfo_device(camq_remove(&devq->alloc_queue, 1));
      // Off the queue, the device takes the priority of its next request.
      device->alloc_ccb_entry.pinfo.priority = CAM_PRIORITY_NONE;
      struct cam_periph *drv = nullptr;
      union ccb *work_ccb = nullptr;
      // The opening is tested before the block is fetched, so xpt_get_ccb is not called for a
      // device that may not have one.
      if (device->ccbq.devq_openings > 0 && (work_ccb = xpt_get_ccb(device)) != nullptr) {
        devq->alloc_openings--;
        devq->alloc_active++;
        // Slot 1 is the best waiting peripheral. It leaves the queue before its start routine
        // runs, so the routine can call xpt_schedule to ask for another block.
        drv = pinfo_periph(camq_remove(&device->drvq, 1));
        xpt_setup_ccb(&work_ccb->ccb_h, drv->path, drv->pinfo.priority);
        drv->periph_start(drv, work_ccb);
      } else {
        // No block to be had: the device waits for the next release.
        break;
      }
      // With more peripherals waiting, the device goes back in with a new stamp, behind other
      // devices of the same priority.
      if (device->drvq.entries > 0) (void)xpt_schedule_dev_allocq(bus, device);
    } while (devq->alloc_queue.entries > 0 && devq->alloc_openings > 0 && devq->alloc_queue.qfrozen_cnt <= 1);
  }
  devq->alloc_queue.qfrozen_cnt--;
}

// Sends one block per turn from the best device until the queue, the SIM's openings or the freeze
// stops it. A completion handled meanwhile may call this again; that call finds the count at 2 and
// leaves the work to this loop.
void xpt_run_dev_sendq(struct cam_eb *bus) {
  struct cam_devq *devq = bus->sim->devq;
  devq->send_queue.qfrozen_cnt++;
  // Our own entry accounts for a count of 1. If the SIM freezes itself inside its action routine,
  // the count becomes 2 and the loop ends after that block.
  while (devq->send_queue.entries > 0 && devq->send_openings > 0 && devq->send_queue.qfrozen_cnt <= 1) {
    struct cam_ed *device = qinfo_device(camq_remove(&devq->send_queue, 1));
    device->send_ccb_entry.pinfo.priority = CAM_PRIORITY_NONE;
    // A frozen device just drops off the queue; xpt_release_devq_device puts it back when its last
    // freeze goes.
    if (device->qfrozen_cnt > 0) continue;
    if (device->ccbq.queue.entries <= 0) {
      printf("device on run queue with no ccbs???\n");
      continue;
    }
    // Only a look at the block, since it has to stay on the device's queue if no high-power slot
    // is free.
    union ccb *work_ccb = cam_ccbq_peek_ccb(&device->ccbq, 1);
    if ((work_ccb->ccb_h.flags & CAM_HIGH_POWER) != 0) {
      // The block is linked on highpowerq and also keeps its place in the device's heap.
      // camisr_runqueue later takes it off highpowerq and drops the freeze, and the block is then
      // sent in the normal way.
      if (num_highpower <= 0) {
        // The device waits, frozen, until a high-power block completes.
        device->qfrozen_cnt++;
        highpowerq.insert_tail(&work_ccb->ccb_h);
        continue;
      }
      num_highpower--;
    }
    // Lets xpt_freeze_simq find the block being handed over if the SIM freezes from within its
    // action routine.
    devq->active_dev = device;
    (void)camq_remove(&device->ccbq.queue, work_ccb->ccb_h.pinfo.index);
    // Added at the tail: the freeze routines take the last active block for the one the SIM is
    // just being given.
    device->ccbq.active_ccbs.insert_tail(&work_ccb->ccb_h);
    work_ccb->ccb_h.pinfo.index = CAM_ACTIVE_INDEX;
    // One unit moves from open to active, on the device and on the SIM. camisr_runqueue makes the
    // opposite moves, so the sums stay constant.
    device->ccbq.dev_active++;
    device->ccbq.dev_openings--;
    devq->send_openings--;
    devq->send_active++;
    // Requeued after every block with a new stamp, so devices of equal priority take turns and
    // none empties its whole queue first.
    if (device->ccbq.queue.entries > 0) (void)xpt_schedule_dev_sendq(bus, device);
    // The block asked that nothing follow it: the device is frozen before the SIM sees the block,
    // and the entry just queued is skipped at its turn.
    if ((work_ccb->ccb_h.flags & CAM_DEV_QFREEZE) != 0) device->qfrozen_cnt++;
    // The tag request of the caller counts only while the device runs tagged; otherwise the flag
    // is cleared, so that the SIM sends the command untagged.
    if (work_ccb->ccb_h.func_code == XPT_SCSI_IO) {
      if ((device->inq_flags & SID_CmdQue) != 0 && work_ccb->csio.tag_action != CAM_TAG_ACTION_NONE)
        work_ccb->ccb_h.flags |= CAM_TAG_ACTION_VALID;
      else
        work_ccb->ccb_h.flags &= ~CAM_TAG_ACTION_VALID;
    }
    struct cam_sim *sim = work_ccb->ccb_h.path->bus->sim;
    sim->sim_action(sim, work_ccb);
    devq->active_dev = nullptr;
  }
  devq->send_queue.qfrozen_cnt--;
}

// Asks for a control block on behalf of a peripheral. The answer is a call of its start routine,
// possibly before this returns. A peripheral waits at most once per device queue: a second request
// while it waits can only raise its priority.
void xpt_schedule(struct cam_periph *perph, uint32_t new_priority) {
  struct cam_ed *device = perph->path->device;
  struct cam_eb *bus = perph->path->bus;
  if (perph->pinfo.index == CAM_UNQUEUED_INDEX && bus->sim == &cam_dead_sim) {
    // A dead bus: the peripheral gets its block at once, to fail it.
    union ccb *work_ccb = xpt_get_ccb(device);
    // No memory: the start routine is not called and the peripheral is not left on a queue.
    if (work_ccb == nullptr) return;
    xpt_setup_ccb(&work_ccb->ccb_h, perph->path, new_priority);
    perph->periph_start(perph, work_ccb);
    return;
  }
  int runq = 0;
  if (perph->pinfo.index == CAM_UNQUEUED_INDEX) {
    perph->pinfo.priority = new_priority;
    // Stamped from the device's own queue, since peripherals compete with each other there.
    perph->pinfo.generation = ++device->drvq.generation;
    // The peripheral queue holds at most one entry per peripheral.
    if (device->drvq.entries >= device->drvq.array_size)
      (void)camq_resize(&device->drvq, device->drvq.array_size + 1);
    camq_insert(&device->drvq, &perph->pinfo);
    runq = xpt_schedule_dev_allocq(bus, device);
  } else if (new_priority < perph->pinfo.priority) {
    // The device's entry on the SIM's queue must follow, because its priority is that of its best
    // waiting peripheral.
    camq_change_priority(&device->drvq, perph->pinfo.index, new_priority);
    runq = xpt_schedule_dev_allocq(bus, device);
  }
  // Zero when the device was already queued or has no opening, and then there is nothing new to
  // start.
  if (runq != 0) xpt_run_dev_allocq(bus);
}

// Returns a block from xpt_get_ccb with its openings and starts whoever waited for them. Blocks
// from xpt_alloc_ccb must go to xpt_free_ccb instead, as they took no opening.
void xpt_release_ccb(union ccb *free_ccb) {
  // Path, device and bus are read first because the block may be freed further down.
  struct cam_path *path = free_ccb->ccb_h.path;
  struct cam_ed *device = path->device;
  struct cam_eb *bus = path->bus;
  device->ccbq.held--;
  device->ccbq.devq_openings++;
  // Above the limit the block is freed, otherwise it is kept for reuse. With a limit of 16 and 18
  // blocks made, the next two releases free theirs and the third keeps it.
  if (xpt_ccb_count > xpt_max_ccbs) {
    free(free_ccb, M_CAMXPT);
    xpt_ccb_count--;
  } else {
    ccb_freeq.insert_head(&free_ccb->ccb_h);
  }
  // A dead SIM has no queue and so no openings to return.
  if (bus->sim->devq == nullptr) return;
  bus->sim->devq->alloc_openings++;
  bus->sim->devq->alloc_active--;
  // The device may have dropped out of the queue for want of an opening or of memory; now that a
  // block is back, it gets another try.
  if (device->alloc_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX && device->drvq.entries > 0)
    (void)xpt_schedule_dev_allocq(bus, device);
  struct cam_devq *devq = bus->sim->devq;
  // A count above zero means that xpt_run_dev_allocq is already running further up the stack, or
  // the queue is frozen; the running loop will see the returned opening.
  if (devq->alloc_queue.qfrozen_cnt == 0 && devq->alloc_queue.entries > 0 && devq->alloc_openings > 0)
    xpt_run_dev_allocq(bus);
}

// --- Control blocks and paths -------------------------------------------------

union ccb *xpt_alloc_ccb(void) {
  // May sleep, so it is not for interrupt context. The block is zeroed and takes no opening of a
  // device.
  return static_cast<union ccb *>(malloc(sizeof(union ccb), M_CAMXPT, M_WAITOK | M_ZERO));
}

// Never sleeps, so the caller has to handle a null result.
union ccb *xpt_alloc_ccb_nowait(void) {
  return static_cast<union ccb *>(malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO));
}

void xpt_free_ccb(union ccb *free_ccb) { free(free_ccb, M_CAMXPT); }

// Prepares the header for a path: ids, priority, stamp and cleared flags. Function code, callback
// and status are left alone, and flags must be set after this call or they are lost.
void xpt_setup_ccb(struct ccb_hdr *ccb_h, struct cam_path *path, uint32_t priority) {
  ccb_h->pinfo.priority = priority;
  ccb_h->path = path;
  ccb_h->path_id = path->bus->path_id;
  // A path may lack a target or a device; the missing level is written as a wildcard.
  ccb_h->target_id = path->target != nullptr ? path->target->target_id : CAM_TARGET_WILDCARD;
  if (path->device != nullptr) {
    ccb_h->target_lun = path->device->lun_id;
    // The order among blocks of equal priority is fixed here and not when the block is queued: of
    // two blocks set up for one device, the earlier is sent first even if it reaches xpt_action
    // second.
    ccb_h->pinfo.generation = ++path->device->ccbq.queue.generation;
  } else {
    ccb_h->target_lun = CAM_LUN_WILDCARD;
  }
  // Marks the block as being on no queue. It must not be set up again while a heap still holds it,
  // since its slot number would be lost.
  ccb_h->pinfo.index = CAM_UNQUEUED_INDEX;
  ccb_h->flags = 0;
}

// Fills a path record supplied by the caller. Missing targets and devices are created, a missing
// bus is not. On success the path owns one reference on each level, to be dropped with
// xpt_release_path; on failure new_path is not written.
cam_status xpt_compile_path(struct cam_path *new_path, struct cam_periph *perph, path_id_t path_id,
                            target_id_t target_id, lun_id_t lun_id) {
  cam_status status = CAM_REQ_CMP;
  struct cam_et *target = nullptr;
  struct cam_ed *device = nullptr;
  struct cam_eb *bus = xpt_find_bus(path_id);
  // Buses come into being only through xpt_bus_register, so an unknown id is an error of the path
  // and not a shortage of memory.
  if (bus == nullptr) {
    status = CAM_PATH_INVALID;
  } else {
    target = xpt_find_target(bus, target_id);
    if (target == nullptr) {
      target = xpt_alloc_target(bus, target_id);
      if (target == nullptr) status = CAM_RESRC_UNAVAIL;
    }
    if (target != nullptr) {
      // A device from the search and a new one both arrive with one reference for this path, so
      // the code after this need not tell them apart.
      device = xpt_find_device(target, lun_id);
      if (device == nullptr) {
        device = xpt_alloc_device(bus, target, lun_id);
        if (device == nullptr) status = CAM_RESRC_UNAVAIL;
      }
    }
  }
  if (status == CAM_REQ_CMP) {
    new_path->periph = perph;
    new_path->bus = bus;
    new_path->target = target;
    new_path->device = device;
  } else {
    // Nothing is kept: a target made for this path goes with its reference.
    if (target != nullptr) xpt_release_target(bus, target);
    if (bus != nullptr) xpt_release_bus(bus);
  }
  return status;
}

// Goes from the device up, because releasing a device needs its target and bus, and releasing a
// target needs the bus. Each pointer is cleared once its reference is gone, so a second call does
// nothing. The path record itself is not freed.
void xpt_release_path(struct cam_path *path) {
  if (path->device != nullptr) {
    xpt_release_device(path->bus, path->target, path->device);
    path->device = nullptr;
  }
  if (path->target != nullptr) {
    xpt_release_target(path->bus, path->target);
    path->target = nullptr;
  }
  if (path->bus != nullptr) {
    xpt_release_bus(path->bus);
    path->bus = nullptr;
  }
}

// Allocates the record and compiles it. On any failure the caller's pointer is set to null and
// nothing stays allocated; on success the path goes back through xpt_free_path.
cam_status xpt_create_path(struct cam_path **new_path_ptr, struct cam_periph *perph, path_id_t path_id,
                           target_id_t target_id, lun_id_t lun_id) {
  auto *path = static_cast<struct cam_path *>(malloc(sizeof(struct cam_path), M_CAMXPT, M_NOWAIT));
  if (path == nullptr) {
    *new_path_ptr = nullptr;
    return CAM_RESRC_UNAVAIL;
  }
  cam_status status = xpt_compile_path(path, perph, path_id, target_id, lun_id);
  if (status != CAM_REQ_CMP) {
    free(path, M_CAMXPT);
    path = nullptr;
  }
  *new_path_ptr = path;
  return status;
}

// For paths from xpt_create_path; a path compiled into a local variable needs xpt_release_path
// alone.
void xpt_free_path(struct cam_path *path) {
  xpt_release_path(path);
  free(path, M_CAMXPT);
}

// Returns 0 for equal paths, 1 when the first covers the second, 2 when the second covers the
// first and -1 when they differ. With the same bus, a wildcard target in path1 and target 3 in
// path2 give 1; targets 3 and 4 give -1. Comparing pointers is enough because paths share the
// tree's records.
int xpt_path_comp(struct cam_path *path1, struct cam_path *path2) {
  int retval = 0;
  // A wildcard side is a superset of the other.
  if (path1->bus != path2->bus) {
    if (path1->bus->path_id == CAM_BUS_WILDCARD)
      retval = 1;
    else if (path2->bus->path_id == CAM_BUS_WILDCARD)
      retval = 2;
    else
      return -1;
  }
  if (path1->target != path2->target) {
    if (path1->target->target_id == CAM_TARGET_WILDCARD) {
      if (retval == 0) retval = 1;
    } else if (path2->target->target_id == CAM_TARGET_WILDCARD) {
      retval = 2;
    } else {
      return -1;
    }
  }
  if (path1->device != path2->device) {
    if (path1->device->lun_id == CAM_LUN_WILDCARD) {
      // A direction found at a higher level is kept.
      if (retval == 0) retval = 1;
    } else if (path2->device->lun_id == CAM_LUN_WILDCARD) {
      retval = 2;
    } else {
      return -1;
    }
  }
  return retval;
}

// Formats into the caller's buffer without allocating. Peripheral da0 on SIM sim1, bus 0, target
// 3, lun 0 gives "(da0:sim1:0:3:0): ". Missing levels get placeholders, so half-built paths can be
// printed too.
int xpt_path_string(struct cam_path *path, char *str, size_t str_len) {
  struct sbuf sb;
  sbuf_new(&sb, str, static_cast<int>(str_len), 0);
  if (path == nullptr) {
    sbuf_printf(&sb, "(nopath): ");
  } else {
    if (path->periph != nullptr)
      sbuf_printf(&sb, "(%s%d:", path->periph->periph_name, path->periph->unit_number);
    else
      sbuf_printf(&sb, "(noperiph:");
    if (path->bus != nullptr && path->bus->sim != nullptr)
      sbuf_printf(&sb, "%s%d:%d:", path->bus->sim->sim_name, path->bus->sim->unit_number, path->bus->sim->bus_id);
    else
      sbuf_printf(&sb, "nobus:");
    if (path->target != nullptr)
      sbuf_printf(&sb, "%d:", path->target->target_id);
    else
      sbuf_printf(&sb, "X:");
    if (path->device != nullptr)
      sbuf_printf(&sb, "%d): ", path->device->lun_id);
    else
      sbuf_printf(&sb, "X): ");
  }
  sbuf_finish(&sb);
  return sbuf_len(&sb);
}

void xpt_print_path(struct cam_path *path) {
  // Kept on the stack, so printing needs no memory; text beyond the buffer is cut.
  char buf[64];
  (void)xpt_path_string(path, buf, sizeof buf);
  printf("%s", buf);
}

// The bus must be set; target and lun below fall back to wildcards when their level is missing.
path_id_t xpt_path_path_id(struct cam_path *path) { return path->bus->path_id; }
target_id_t xpt_path_target_id(struct cam_path *path) {
  return path->target != nullptr ? path->target->target_id : CAM_TARGET_WILDCARD;
}
lun_id_t xpt_path_lun_id(struct cam_path *path) {
  return path->device != nullptr ? path->device->lun_id : CAM_LUN_WILDCARD;
}
struct cam_sim *xpt_path_sim(struct cam_path *path) { return path->bus->sim; }
struct cam_periph *xpt_path_periph(struct cam_path *path) { return path->periph; }

// --- Freezing -------------------------------------------------------------------

namespace {

// Declared ahead because the timeout handler and the release routine refer to each other through
// the callout.
void xpt_release_devq_device(struct cam_ed *dev, uint32_t count, int run_queue);

// Callout handler armed by xpt_release_simq_ccb. It drops the one freeze which that request left
// in place and runs the queue.
void xpt_release_devq_timeout(void *arg) {
  auto *device = static_cast<struct cam_ed *>(arg);
  xpt_release_devq_device(device, 1, 1);
}

// Takes count freezes off a device and restarts it when none is left. With run_queue at 0 the
// device is only put on the send queue, and running it is left to others.
void xpt_release_devq_device(struct cam_ed *dev, uint32_t count, int run_queue) {
  if (dev->qfrozen_cnt == 0) return;
  // The counter is unsigned: taking 2 from 1 would wrap to a huge value and freeze the device for
  // good.
  if (count > dev->qfrozen_cnt) count = dev->qfrozen_cnt;
  dev->qfrozen_cnt -= count;
  if (dev->qfrozen_cnt != 0) return;
  // With the last freeze gone, releases that were still to come have lost their object. A timeout
  // left running could later take away a freeze that someone else had set.
  dev->flags &= ~CAM_DEV_REL_ON_COMPLETE;
  if ((dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) != 0) {
    callout_stop(&dev->c_handle);
    dev->flags &= ~CAM_DEV_REL_TIMEOUT_PENDING;
  }
  if (dev->ccbq.queue.entries > 0) {
    struct cam_eb *bus = dev->target->bus;
    if (xpt_schedule_dev_sendq(bus, dev) != 0 && run_queue) xpt_run_dev_sendq(bus);
  }
}
}  // namespace

// Adds freezes that the callers must release one by one, and returns the new total. Blocks already
// with the SIM go on; new ones wait in the device's heap.
uint32_t xpt_freeze_devq(struct cam_path *path, uint32_t count) {
  struct cam_ed *dev = path->device;
  dev->qfrozen_cnt += count;
  // A block the SIM was about to accept is requeued.
  if (!dev->ccbq.active_ccbs.empty()) {
    // Only the newest active block is touched, and only while still in progress, so a block that
    // already has a result keeps it.
    struct ccb_hdr *h = dev->ccbq.active_ccbs.last();
    if ((h->status & CAM_STATUS_MASK) == CAM_REQ_INPROG) h->status = CAM_REQUEUE_REQ;
  }
  return dev->qfrozen_cnt;
}

// Stops sending to the whole SIM, while peripherals can still be given blocks. The count is the
// one xpt_run_dev_sendq tests, so a running loop ends as well.
uint32_t xpt_freeze_simq(struct cam_sim *sim, uint32_t count) {
  struct camq *sendq = &sim->devq->send_queue;
  sendq->qfrozen_cnt += count;
  // Null unless the SIM is inside its action routine, so a freeze at another time marks no block
  // for requeueing.
  struct cam_ed *dev = sim->devq->active_dev;
  if (dev != nullptr && !dev->ccbq.active_ccbs.empty()) {
    struct ccb_hdr *h = dev->ccbq.active_ccbs.last();
    if ((h->status & CAM_STATUS_MASK) == CAM_REQ_INPROG) h->status = CAM_REQUEUE_REQ;
  }
  return sendq->qfrozen_cnt;
}

void xpt_release_devq(struct cam_path *path, uint32_t count, int run_queue) {
  xpt_release_devq_device(path->device, count, run_queue);
}

// Drops one freeze of the SIM. Only the last one stops a pending timeout and, if asked, runs the
// send queue; a surplus release is ignored.
void xpt_release_simq(struct cam_sim *sim, int run_queue) {
  struct camq *sendq = &sim->devq->send_queue;
  if (sendq->qfrozen_cnt == 0) return;
  sendq->qfrozen_cnt--;
  if (sendq->qfrozen_cnt != 0) return;
  if ((sim->flags & CAM_SIM_REL_TIMEOUT_PENDING) != 0) {
    callout_stop(&sim->c_handle);
    sim->flags &= ~CAM_SIM_REL_TIMEOUT_PENDING;
  }
  if (run_queue) {
    // The SIM knows only its path id, so the bus is looked up. The reference from the search keeps
    // the bus in place during the run.
    struct cam_eb *bus = xpt_find_bus(sim->path_id);
    if (bus != nullptr) {
      xpt_run_dev_sendq(bus);
      xpt_release_bus(bus);
    }
  }
}

// Freezes the device by means of a no-op block. A block on the stack is enough, because xpt_action
// finishes XPT_NOOP before it returns.
void cam_freeze_devq(struct cam_path *path) {
  union ccb ccb;
  xpt_setup_ccb(&ccb.ccb_h, path, 1);
  ccb.ccb_h.func_code = XPT_NOOP;
  // Set after xpt_setup_ccb, which clears the flags.
  ccb.ccb_h.flags = CAM_DEV_QFREEZE;
  xpt_action(&ccb);
}

// Builds an XPT_REL_SIMQ request on the stack and returns the freeze count left afterwards. With
// getcount_only and no release flags the count is reported and nothing is released.
uint32_t cam_release_devq(struct cam_path *path, uint32_t relsim_flags, uint32_t openings, uint32_t timeout,
                          int getcount_only) {
  union ccb crs_ccb;
  xpt_setup_ccb(&crs_ccb.ccb_h, path, 1);
  crs_ccb.ccb_h.func_code = XPT_REL_SIMQ;
  // For XPT_REL_SIMQ this flag means that the device stays frozen for now.
  crs_ccb.ccb_h.flags = getcount_only ? CAM_DEV_QFREEZE : 0;
  crs_ccb.crs.release_flags = relsim_flags;
  crs_ccb.crs.openings = static_cast<uint16_t>(openings);
  crs_ccb.crs.release_timeout = timeout;
  xpt_action(&crs_ccb);
  return crs_ccb.crs.qfrozen_cnt;
}

cam_status xpt_dev_ccbq_resize(struct cam_path *path, int newopenings) {
  struct cam_ed *dev = path->device;
  // Computed before the resize, which changes the openings it is based on.
  int diff = newopenings - (dev->ccbq.dev_active + dev->ccbq.dev_openings);
  cam_status result = cam_ccbq_resize(&dev->ccbq, newopenings);
  // After a cut the heap may still be larger than needed; the flag makes xpt_dev_resize_if_needed
  // fit it later.
  if (result == CAM_REQ_CMP && diff < 0) dev->flags |= CAM_DEV_RESIZE_QUEUE_NEEDED;
  // Remembered for a device that runs tagged or is about to, so that xpt_start_tags can return to
  // this number after tags were off for a while.
  if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 || (dev->inq_flags & SID_CmdQue) != 0)
    dev->tag_saved_openings = static_cast<uint32_t>(newopenings);
  // A negative diff works through unsigned wrap-around: adding -4 as a 32-bit value lowers the
  // limit by 4.
  xpt_max_ccbs += static_cast<uint32_t>(diff);
  return result;
}

// --- Completion -----------------------------------------------------------------

void xpt_done(union ccb *done_ccb) {
  // Blocks of immediate functions are not queued: their caller reads the status as soon as
  // xpt_action returns, and no callback is due.
  if ((done_ccb->ccb_h.func_code & XPT_FC_QUEUED) == 0) return;
  // Every peripheral is of the block-I/O kind.
  struct cam_periph *periph = done_ccb->ccb_h.path->periph;
  if (periph != nullptr && periph->type != CAM_PERIPH_BIO) panic("unknown periph type %d", periph->type);
  mtx_lock(&cam_bioq_lock);
  cam_bioq.insert_tail(&done_ccb->ccb_h);
  // Lets xpt_abort see that the block has completed and is too late to abort.
  done_ccb->ccb_h.pinfo.index = CAM_DONEQ_INDEX;
  mtx_unlock(&cam_bioq_lock);
  // Without a handler the block stays on the queue until something calls camisr_runqueue, as
  // polling does.
  if (cambio_ih != nullptr) swi_sched(cambio_ih, 0);
}

// Finishes completed blocks: returns their openings, carries out releases that waited for a
// completion, restarts the queues and calls each block's callback. It runs from the software
// interrupt, and directly from polling and bus deregistration.
void camisr_runqueue(void) {
  ccb_hdr_tailq_sim queue;
  queue.init();
  mtx_lock(&cam_bioq_lock);
  // The whole list is moved in one step, so callbacks run without the lock and may complete more
  // blocks. Those land on cam_bioq and wait for the next run.
  queue.concat(cam_bioq);
  mtx_unlock(&cam_bioq_lock);
  while (struct ccb_hdr *ccb_h = queue.first()) {
    // The block is taken off the list before anything else, since its callback may free it or send
    // it again.
    queue.remove(ccb_h);
    ccb_h->pinfo.index = CAM_UNQUEUED_INDEX;
    int runq = 0;
    // The slot is returned, and the first block waiting for one gets its device thawed, which also
    // runs that device's queue.
    if ((ccb_h->flags & CAM_HIGH_POWER) != 0) {
      num_highpower++;
      if (struct ccb_hdr *send = highpowerq.first()) {
        highpowerq.remove(send);
        xpt_release_devq(send->path, 1, 1);
      }
    }
    struct cam_ed *dev = ccb_h->path->device;
    struct cam_eb *bus = ccb_h->path->bus;
    // Blocks with XPT_FC_USER_CCB were not sent through the device's queue, so there are no
    // openings to return for them.
    if ((ccb_h->func_code & XPT_FC_USER_CCB) == 0) {
      if (dev != nullptr && ccb_h->path->target != nullptr) {
        dev->ccbq.active_ccbs.remove(ccb_h);
        dev->ccbq.dev_active--;
        dev->ccbq.dev_openings++;
        dev->ccbq.held++;
      }
      // The dead SIM keeps no counts.
      if (bus->sim != &cam_dead_sim) {
        bus->sim->devq->send_active--;
        bus->sim->devq->send_openings++;
      }
      if (dev != nullptr) {
        if (((dev->flags & CAM_DEV_REL_ON_COMPLETE) != 0 && (ccb_h->status & CAM_STATUS_MASK) != CAM_REQUEUE_REQ) ||
            ((dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) != 0 && dev->ccbq.dev_active == 0)) {
          // Cleared before the release, so that one pending request drops one freeze. A block to
          // be requeued does not count as a completion for CAM_DEV_REL_ON_COMPLETE, while the
          // other flag waits for the last active block.
          dev->flags &= ~(CAM_DEV_REL_ON_COMPLETE | CAM_DEV_REL_ON_QUEUE_EMPTY);
          xpt_release_devq(ccb_h->path, 1, 0);
        }
        // The count starts at 5, so the fifth completion after it was set turns tags on.
        if ((dev->flags & CAM_DEV_TAG_AFTER_COUNT) != 0 && --dev->tag_delay_count == 0)
          xpt_start_tags(ccb_h->path);
        // The completion freed an opening; a device that has more to send is put back unless it is
        // already queued.
        if (dev->ccbq.queue.entries > 0 && dev->qfrozen_cnt == 0 &&
            dev->send_ccb_entry.pinfo.index == CAM_UNQUEUED_INDEX)
          runq = xpt_schedule_dev_sendq(bus, dev);
      }
    }
    if ((ccb_h->status & CAM_RELEASE_SIMQ) != 0) {
      // This runs the send queue itself, so the run further down is cancelled.
      xpt_release_simq(bus->sim, 1);
      ccb_h->status &= ~CAM_RELEASE_SIMQ;
      runq = 0;
    }
    // The sender asked for the freeze caused by an error to be undone without its help. The status
    // bit is cleared with it, or the callback would see a freeze that no longer exists and release
    // one too many.
    if ((ccb_h->flags & CAM_DEV_QFREEZE_OFF) != 0 && (ccb_h->status & CAM_DEV_QFRZN) != 0) {
      xpt_release_devq(ccb_h->path, 1, 1);
      ccb_h->status &= ~CAM_DEV_QFRZN;
    } else if (runq) {
      xpt_run_dev_sendq(bus);
    }
    (*ccb_h->cbfcnp)(ccb_h->path->periph, reinterpret_cast<union ccb *>(ccb_h));
  }
}

void camisr(void *) { camisr_runqueue(); }

// Sends a block and waits by calling the SIM's poll routine, for times when interrupts cannot be
// relied on. The result is in the block's status: CAM_RESRC_UNAVAIL if it never found room,
// CAM_CMD_TIMEOUT if no answer came within the rounds.
void xpt_polled_action(union ccb *start_ccb) {
  // Signed and wider than the field: a timeout of 0 gives -1 and no rounds, where unsigned
  // arithmetic would give a very long wait.
  const int64_t rounds = static_cast<int64_t>(start_ccb->ccb_h.timeout) - 1;
  struct cam_sim *sim = start_ccb->ccb_h.path->bus->sim;
  struct cam_devq *devq = sim->devq;
  struct cam_ed *dev = start_ccb->ccb_h.path->device;
  // Reserve an opening so that nothing else takes it while we poll.
  dev->ccbq.devq_openings--;
  dev->ccbq.dev_openings--;
  // The reservation has already lowered the device's count, so room means not below zero: 1
  // opening becomes 0 and passes, 0 becomes -1 and waits. The SIM's count was not touched and must
  // be above zero.
  auto no_room = [&] { return (devq != nullptr && devq->send_openings <= 0) || dev->ccbq.dev_openings < 0; };
  for (int64_t i = 0; i < rounds && no_room(); i++) {
    DELAY(1000);
    (*sim->sim_poll)(sim);
    camisr_runqueue();
  }
  // Tested while the reservation still stands; after the increments the same test would mean
  // something else.
  bool full = no_room();
  dev->ccbq.devq_openings++;
  dev->ccbq.dev_openings++;
  if (full) {
    start_ccb->ccb_h.status = CAM_RESRC_UNAVAIL;
    return;
  }
  xpt_action(start_ccb);
  for (int64_t i = 0; i < rounds; i++) {
    (*sim->sim_poll)(sim);
    camisr_runqueue();
    if ((start_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_INPROG) return;
    DELAY(50);
  }
  if ((start_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_INPROG) start_ccb->ccb_h.status = CAM_CMD_TIMEOUT;
}

// --- Events -------------------------------------------------------------------------

namespace {

// Calls the records whose event mask contains the code. They get the path of the event, which may
// be a wildcard path, and not that of the device they registered on.
void xpt_async_bcast(async_list *async_head, uint32_t async_code, struct cam_path *path, void *async_arg) {
  for (struct async_node *cur = async_head->first(), *next; cur != nullptr; cur = next) {
    // A callback may remove its own record.
    next = cur->links.sle_next;
    if ((cur->event_enable & async_code) != 0) cur->callback(cur->callback_arg, async_code, path, async_arg);
  }
}

// Declared ahead because a negotiation event ends up there.
void xpt_set_transfer_settings(struct ccb_trans_settings *cts, struct cam_ed *device, int async_update);

// The transport's own reaction to an event on one device. xpt_async calls it before the registered
// callbacks, so they see the device already updated.
void xpt_dev_async(uint32_t async_code, struct cam_eb *bus, struct cam_et *target, struct cam_ed *device,
                   void *async_arg) {
  // Wildcard records take no action of their own.
  if (target->target_id == CAM_TARGET_WILDCARD || device->lun_id == CAM_LUN_WILDCARD) return;
  struct cam_path newpath;
  switch (async_code) {
    // After a reset, tags are turned off and their countdown starts again, so the device first
    // completes some untagged commands.
    case AC_BUS_RESET:
    case AC_SENT_BDR:
      if (xpt_compile_path(&newpath, nullptr, bus->path_id, target->target_id, device->lun_id) != CAM_REQ_CMP)
        return;
      xpt_toggle_tags(&newpath);
      xpt_release_path(&newpath);
      break;
    // Inquiry data may have changed, so the lun is scanned again. No block is passed, as nobody
    // waits for this scan.
    case AC_INQ_CHANGED:
      if (xpt_compile_path(&newpath, nullptr, bus->path_id, target->target_id, device->lun_id) != CAM_REQ_CMP)
        return;
      xpt_scan_lun(newpath.periph, &newpath, CAM_EXPECT_INQ_CHANGE, nullptr);
      xpt_release_path(&newpath);
      break;
    case AC_LOST_DEVICE:
      // Only marks the device. Its memory goes with the last reference, which may be the one
      // xpt_async holds at this moment.
      device->flags |= CAM_DEV_UNCONFIGURED;
      break;
    case AC_TRANSFER_NEG:
      // The argument carries the settings already agreed on. The 1 says that they are a report, so
      // they are not checked again or sent to the SIM.
      xpt_set_transfer_settings(static_cast<struct ccb_trans_settings *>(async_arg), device, 1);
      break;
    default:
      break;
  }
}

}  // namespace

// Delivers an event to the devices a path covers, where a wildcard on either side matches, and
// then to the records registered without a path. A wildcard path on a bus therefore reaches every
// device record of that bus.
void xpt_async(uint32_t async_code, struct cam_path *path, void *async_arg) {
  struct cam_eb *bus = path->bus;
  if (async_code == AC_BUS_RESET) microtime(&bus->last_reset);
  for (struct cam_et *target = bus->et_entries.first(), *next_target; target != nullptr; target = next_target) {
    if (path->target != target && path->target->target_id != CAM_TARGET_WILDCARD &&
        target->target_id != CAM_TARGET_WILDCARD) {
      next_target = cam_et_list::next(target);
      continue;
    }
    if (async_code == AC_SENT_BDR) microtime(&path->target->last_reset);
    // Held across the callbacks, which may drop what the tree held.
    target->refcount++;
    for (struct cam_ed *device = target->ed_entries.first(), *next_device; device != nullptr;
         device = next_device) {
      if (path->device != device && path->device->lun_id != CAM_LUN_WILDCARD &&
          device->lun_id != CAM_LUN_WILDCARD) {
        next_device = cam_ed_list::next(device);
        continue;
      }
      // The reference keeps the device in its list until the next pointer has been read; the
      // release may then free it.
      device->refcount++;
      xpt_dev_async(async_code, bus, target, device, async_arg);
      xpt_async_bcast(&device->asyncs, async_code, path, async_arg);
      next_device = cam_ed_list::next(device);
      xpt_release_device(bus, target, device);
    }
    // Read after the callbacks but before the release, so that it reflects changes they made and
    // does not touch freed memory.
    next_target = cam_et_list::next(target);
    xpt_release_target(bus, target);
  }
  // Wildcard registrations hang on the transport peripheral's device.
  if (xpt_periph != nullptr && bus != xpt_periph->path->bus)
    xpt_async_bcast(&xpt_periph->path->device->asyncs, async_code, path, async_arg);
}

// --- Transfer settings and tags -----------------------------------------------------

int xpt_inquiry_tagged(const struct scsi_inquiry_data *inq) {
  // From revision 4 on, exactly one of the two bits must be set: both set or both clear means no
  // tags. Older devices have the SID_CmdQue bit alone.
  if (SID_ANSI_REV(inq) >= 4)
    return ((inq->flags & SID_CmdQue) != 0) != ((inq->spc2_flags & 0x80) != 0);
  return (inq->flags & SID_CmdQue) != 0;
}

namespace {

// Applies transfer settings to a device. With async_update 0 the caller's wishes are completed
// from the current settings, cut down to what adapter and device can do, and sent to the SIM. With
// 1 the settings are already in force. Either way a change of tagging is carried out on the
// device's queue.
void xpt_set_transfer_settings(struct ccb_trans_settings *cts, struct cam_ed *device, int async_update) {
  if (device == nullptr) {
    cts->ccb_h.status = CAM_PATH_INVALID;
    xpt_done(reinterpret_cast<union ccb *>(cts));
    return;
  }
  struct scsi_inquiry_data *inq_data = &device->inq_data;
  struct cam_sim *sim = cts->ccb_h.path->bus->sim;
  if (!async_update) {
    struct ccb_pathinq cpi;
    struct ccb_trans_settings cur;
    // The adapter's abilities and the current settings are asked for first; the checks below need
    // both.
    xpt_setup_ccb(&cpi.ccb_h, cts->ccb_h.path, 1);
    cpi.ccb_h.func_code = XPT_PATH_INQ;
    xpt_action(reinterpret_cast<union ccb *>(&cpi));
    xpt_setup_ccb(&cur.ccb_h, cts->ccb_h.path, 1);
    cur.ccb_h.func_code = XPT_GET_TRAN_SETTINGS;
    cur.flags = CCB_TRANS_CURRENT_SETTINGS;
    xpt_action(reinterpret_cast<union ccb *>(&cur));
    // Fields the caller did not mark valid keep their current values, so that changing one setting
    // does not reset the others.
    if ((cur.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
      if ((cts->valid & CCB_TRANS_SYNC_RATE_VALID) == 0) cts->sync_period = cur.sync_period;
      if ((cts->valid & CCB_TRANS_SYNC_OFFSET_VALID) == 0) cts->sync_offset = cur.sync_offset;
      if ((cts->valid & CCB_TRANS_BUS_WIDTH_VALID) == 0) cts->bus_width = cur.bus_width;
      if ((cts->valid & CCB_TRANS_DISC_VALID) == 0) {
        cts->flags &= ~CCB_TRANS_DISC_ENB;
        cts->flags |= cur.flags & CCB_TRANS_DISC_ENB;
      }
      if ((cts->valid & CCB_TRANS_TQ_VALID) == 0) {
        cts->flags &= ~CCB_TRANS_TAG_ENB;
        cts->flags |= cur.flags & CCB_TRANS_TAG_ENB;
      }
    }
    // Without inquiry data the device's abilities are unknown, and then only the adapter's limits
    // apply to sync and width.
    bool inq_valid = (device->flags & CAM_DEV_INQUIRY_DATA_VALID) != 0;
    // If one side cannot do synchronous transfers, or either value is 0, both are set to 0, since
    // period and offset make sense only together.
    if ((inq_valid && (inq_data->flags & SID_Sync) == 0) || (cpi.hba_inquiry & PI_SDTR_ABLE) == 0 ||
        cts->sync_offset == 0 || cts->sync_period == 0) {
      cts->sync_period = 0;
      cts->sync_offset = 0;
    } else if (cts->sync_period < 10 && (inq_data->spi3data & 0x04) == 0) {
      // Shorter periods need the bit tested above in the device's inquiry data; without it the
      // request is slowed down to 10.
      cts->sync_period = 10;
    }
    // Each width falls to the next when device or adapter lacks it. A request for 32 bits on an
    // adapter with PI_WIDE_16 alone becomes 16, and 8 if the device does not report SID_WBus16.
    switch (cts->bus_width) {
      case MSG_EXT_WDTR_BUS_32_BIT:
        if ((!inq_valid || (inq_data->flags & SID_WBus32) != 0) && (cpi.hba_inquiry & PI_WIDE_32) != 0) break;
        [[fallthrough]];
      case MSG_EXT_WDTR_BUS_16_BIT:
        if ((!inq_valid || (inq_data->flags & SID_WBus16) != 0) && (cpi.hba_inquiry & PI_WIDE_16) != 0) {
          cts->bus_width = MSG_EXT_WDTR_BUS_16_BIT;
          break;
        }
        [[fallthrough]];
      default:
        cts->bus_width = MSG_EXT_WDTR_BUS_8_BIT;
        break;
    }
    // Tagged commands depend on disconnection, so tags go when it is off.
    if ((cts->flags & CCB_TRANS_DISC_ENB) == 0) cts->flags &= ~CCB_TRANS_TAG_ENB;
    // Tags are refused if the adapter, the inquiry data or the device's queue flags rule them out,
    // or if the quirk entry has mintags 0.
    if ((cts->valid & CCB_TRANS_TQ_VALID) != 0 && (cts->flags & CCB_TRANS_TAG_ENB) != 0 &&
        ((cpi.hba_inquiry & PI_TAG_ABLE) == 0 || (inq_valid && !xpt_inquiry_tagged(inq_data)) ||
         (device->queue_flags & SCP_QUEUE_DQUE) != 0 || device->quirk->mintags == 0))
      cts->flags &= ~CCB_TRANS_TAG_ENB;
  }
  // Set when running tags are turned off. The device is then frozen, and the release at the end
  // depends on this.
  int device_tagenb = 0;
  if ((cts->valid & CCB_TRANS_TQ_VALID) != 0) {
    if ((cts->flags & CCB_TRANS_TAG_ENB) != 0) {
      if ((device->inq_flags & SID_CmdQue) == 0 && (device->flags & CAM_DEV_TAG_AFTER_COUNT) == 0) {
        // Tags do not start at once: five completions are counted down in camisr_runqueue, which
        // then calls xpt_start_tags.
        device->tag_delay_count = 5;
        device->flags |= CAM_DEV_TAG_AFTER_COUNT;
      }
    } else if ((device->inq_flags & SID_CmdQue) != 0 || (device->flags & CAM_DEV_TAG_AFTER_COUNT) != 0) {
      // A device still counting down to tags loses the count too, or its
      // tags would start after all.
      struct cam_path *path = cts->ccb_h.path;
      if ((device->inq_flags & SID_CmdQue) != 0) {
        (void)xpt_freeze_devq(path, 1);
        device_tagenb = 1;
      }
      // For a device that runs tagged, the bit goes before the resize. xpt_dev_ccbq_resize would
      // otherwise store the untagged number as the one to return to.
      device->inq_flags &= ~SID_CmdQue;
      (void)xpt_dev_ccbq_resize(path, sim->max_dev_openings);
      device->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
      device->tag_delay_count = 0;
    }
  }
  if (!async_update) {
    // A new rate, offset or width is about to be negotiated, so a tagged device goes through an
    // untagged phase first.
    if ((device->inq_flags & SID_CmdQue) != 0 &&
        (cts->valid & (CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_BUS_WIDTH_VALID)) != 0)
      xpt_toggle_tags(cts->ccb_h.path);
    sim->sim_action(sim, reinterpret_cast<union ccb *>(cts));
  }
  // The freeze is lifted when the tagged blocks still with the SIM are done, so tagged and
  // untagged commands do not mix.
  if (device_tagenb) {
    union ccb crs;
    xpt_setup_ccb(&crs.ccb_h, cts->ccb_h.path, 1);
    crs.ccb_h.func_code = XPT_REL_SIMQ;
    crs.crs.release_flags = RELSIM_RELEASE_AFTER_QEMPTY;
    crs.crs.openings = 0;
    crs.crs.release_timeout = 0;
    xpt_action(&crs);
  }
}

}  // namespace

// Turns tags off and on again for a device that uses them or is about to. The first call clears
// the tagged state, the second starts the countdown. Both pass async_update 1, so only the queue
// state changes and the SIM is not called. Other devices are left alone.
void xpt_toggle_tags(struct cam_path *path) {
  struct cam_ed *dev = path->device;
  if (dev == nullptr || ((dev->inq_flags & SID_CmdQue) == 0 && (dev->flags & CAM_DEV_TAG_AFTER_COUNT) == 0))
    return;
  struct ccb_trans_settings cts;
  xpt_setup_ccb(&cts.ccb_h, path, 1);
  cts.flags = 0;
  // Marks tagging as the only setting in this request.
  cts.valid = CCB_TRANS_TQ_VALID;
  xpt_set_transfer_settings(&cts, dev, 1);
  cts.flags = CCB_TRANS_TAG_ENB;
  xpt_set_transfer_settings(&cts, dev, 1);
}

// Runs when the countdown is over. The device is frozen, marked as tagged and given its tagged
// openings; the freeze ends once the untagged blocks still active are done.
void xpt_start_tags(struct cam_path *path) {
  struct cam_ed *device = path->device;
  device->flags &= ~CAM_DEV_TAG_AFTER_COUNT;
  (void)xpt_freeze_devq(path, 1);
  device->inq_flags |= SID_CmdQue;
  int newopenings;
  // A number set earlier wins. Otherwise the quirk's limit is used, capped by the SIM: 255 with a
  // SIM limit of 64 gives 64, while a quirk of 32 stays 32.
  if (device->tag_saved_openings != 0) {
    newopenings = static_cast<int>(device->tag_saved_openings);
  } else {
    newopenings = static_cast<int>(device->quirk->maxtags);
    if (path->bus->sim->max_tagged_dev_openings < newopenings) newopenings = path->bus->sim->max_tagged_dev_openings;
  }
  (void)xpt_dev_ccbq_resize(path, newopenings);
  union ccb crs;
  xpt_setup_ccb(&crs.ccb_h, path, 1);
  crs.ccb_h.func_code = XPT_REL_SIMQ;
  // If nothing is active, the handler of this request releases the device at once.
  crs.crs.release_flags = RELSIM_RELEASE_AFTER_QEMPTY;
  crs.crs.openings = 0;
  crs.crs.release_timeout = 0;
  xpt_action(&crs);
}

// Takes the first table entry that matches the device's inquiry data, so special entries have to
// stand before general ones. The final wildcard entry makes a miss impossible as long as it stays
// in the table.
void xpt_find_quirk(struct cam_ed *device) {
  const uint8_t *match = cam_quirkmatch(reinterpret_cast<const uint8_t *>(&device->inq_data),
                                        reinterpret_cast<const uint8_t *>(xpt_quirk_table), xpt_quirk_table_size,
                                        sizeof(xpt_quirk_table[0]), scsi_inquiry_match);
  if (match == nullptr) panic("xpt_find_quirk: device didn't match wildcard entry!!");
  device->quirk = reinterpret_cast<const struct xpt_quirk_entry *>(match);
}

// --- Execution ----------------------------------------------------------------------

namespace {

// Aborts a block according to where it is: waiting in the device's heap, on no queue, already
// completed, or with the SIM. The outcome of the request goes into start_ccb, the aborted block
// gets a status of its own.
void xpt_abort(union ccb *start_ccb) {
  union ccb *abort_ccb = start_ccb->cab.abort_ccb;
  if ((abort_ccb->ccb_h.func_code & XPT_FC_DEV_QUEUED) == XPT_FC_DEV_QUEUED) {
    // A waiting block has its heap slot here; the markers for the other states are not slots.
    if (abort_ccb->ccb_h.pinfo.index >= 0) {
      struct cam_ccbq *ccbq = &abort_ccb->ccb_h.path->device->ccbq;
      (void)camq_remove(&ccbq->queue, abort_ccb->ccb_h.pinfo.index);
      // Counted as sent, so that its completion balances the device's and
      // the SIM's counts.
      ccbq->active_ccbs.insert_tail(&abort_ccb->ccb_h);
      ccbq->dev_active++;
      ccbq->dev_openings--;
      struct cam_devq *devq = abort_ccb->ccb_h.path->bus->sim->devq;
      devq->send_openings--;
      devq->send_active++;
      // The added bit tells the owner that the device was frozen on its behalf and has to be
      // released.
      abort_ccb->ccb_h.status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
      (void)xpt_freeze_devq(abort_ccb->ccb_h.path, 1);
      xpt_done(abort_ccb);
      start_ccb->ccb_h.status = CAM_REQ_CMP;
      return;
    }
  }
  // The block was never queued, so no completion is made for it; its status alone tells the owner.
  if (abort_ccb->ccb_h.pinfo.index == CAM_UNQUEUED_INDEX && (abort_ccb->ccb_h.status & CAM_SIM_QUEUED) == 0) {
    abort_ccb->ccb_h.status = CAM_REQ_ABORTED | CAM_DEV_QFRZN;
    (void)xpt_freeze_devq(abort_ccb->ccb_h.path, 1);
    start_ccb->ccb_h.status = CAM_REQ_CMP;
    return;
  }
  if (abort_ccb->ccb_h.pinfo.index == CAM_DONEQ_INDEX) {
    // The result is already on its way to the callback and can no longer be changed.
    start_ccb->ccb_h.status = CAM_UA_ABORT;
    return;
  }
  // The SIM has the block, so only it can stop it; the abort request itself is passed on.
  struct cam_sim *sim = abort_ccb->ccb_h.path->bus->sim;
  sim->sim_action(sim, start_ccb);
}

// Carries out XPT_REL_SIMQ, which acts on the device's queue. CAM_DEV_QFREEZE in the request is
// used as a working flag: set, the freeze stays until a later event; clear, one freeze is dropped
// now.
void xpt_release_simq_ccb(union ccb *start_ccb) {
  struct ccb_relsim *crs = &start_ccb->crs;
  struct cam_ed *dev = crs->ccb_h.path->device;
  if (dev == nullptr) {
    crs->ccb_h.status = CAM_DEV_NOT_THERE;
    return;
  }
  // The openings change only if inquiry data shows that the device can queue tags; otherwise this
  // part is passed over without an error.
  if ((crs->release_flags & RELSIM_ADJUST_OPENINGS) != 0 && crs->openings > 0 &&
      (dev->flags & CAM_DEV_INQUIRY_DATA_VALID) != 0 && xpt_inquiry_tagged(&dev->inq_data)) {
    (void)xpt_dev_ccbq_resize(crs->ccb_h.path, crs->openings);
    if (bootverbose) {
      xpt_print_path(crs->ccb_h.path);
      printf("tagged openings now %d\n", crs->openings);
    }
  }
  if ((crs->release_flags & RELSIM_RELEASE_AFTER_TIMEOUT) != 0) {
    if ((dev->flags & CAM_DEV_REL_TIMEOUT_PENDING) != 0) {
      // The new timeout replaces the pending one, whose freeze it keeps.
      callout_stop(&dev->c_handle);
      start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
    } else {
      start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
    }
    // Milliseconds to ticks: 500 ms at 100 ticks per second gives 50. The product is taken in 64
    // bits, as 5,000,000 ms times 1000 would not fit in 32.
    callout_reset(&dev->c_handle, static_cast<int>(static_cast<uint64_t>(crs->release_timeout) * hz / 1000),
                  xpt_release_devq_timeout, dev);
    dev->flags |= CAM_DEV_REL_TIMEOUT_PENDING;
  }
  if ((crs->release_flags & RELSIM_RELEASE_AFTER_CMDCMPLT) != 0) {
    if ((dev->flags & CAM_DEV_REL_ON_COMPLETE) != 0) {
      // A release on completion is already pending for an earlier freeze. Two freezes need two
      // releases, so this one takes effect now and the other comes with the completion.
      start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
    } else {
      dev->flags |= CAM_DEV_REL_ON_COMPLETE;
      start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
    }
  }
  if ((crs->release_flags & RELSIM_RELEASE_AFTER_QEMPTY) != 0) {
    // With nothing active there will be no last completion to wait for, so the release happens
    // now.
    if ((dev->flags & CAM_DEV_REL_ON_QUEUE_EMPTY) != 0 || dev->ccbq.dev_active == 0) {
      start_ccb->ccb_h.flags &= ~CAM_DEV_QFREEZE;
    } else {
      dev->flags |= CAM_DEV_REL_ON_QUEUE_EMPTY;
      start_ccb->ccb_h.flags |= CAM_DEV_QFREEZE;
    }
  }
  // Reached with the flag clear when no condition was given, when the condition already holds, or
  // when an earlier request still waits for the same event.
  if ((start_ccb->ccb_h.flags & CAM_DEV_QFREEZE) == 0) xpt_release_devq(crs->ccb_h.path, 1, 1);
  start_ccb->crs.qfrozen_cnt = dev->qfrozen_cnt;
  start_ccb->ccb_h.status = CAM_REQ_CMP;
}

// Adds, changes or removes an event record on a device. A record is identified by callback and
// argument together; the new mask replaces the old one, and a mask of 0 removes the record. Events
// that are newly enabled are replayed for devices and buses that already exist.
void xpt_setasync(union ccb *start_ccb) {
  struct ccb_setasync *csa = &start_ccb->csa;
  struct cam_path *path = csa->ccb_h.path;
  struct cam_ed *device = path->device;
  struct async_node *cur_entry = device->asyncs.first();
  while (cur_entry != nullptr &&
         (cur_entry->callback_arg != csa->callback_arg || cur_entry->callback != csa->callback))
    cur_entry = cur_entry->links.sle_next;
  // With events A and B enabled, a new mask of B and C leaves only C as added, so B is not
  // replayed a second time.
  uint32_t added = csa->event_enable;
  if (cur_entry != nullptr) {
    // Only events not already enabled are new.
    added &= ~cur_entry->event_enable;
    if (csa->event_enable == 0) {
      device->asyncs.remove(cur_entry);
      free(cur_entry, M_CAMXPT);
      // Returns the reference the record had taken on its device.
      xpt_release_device(path->bus, path->target, device);
    } else {
      cur_entry->event_enable = csa->event_enable;
    }
  } else if (csa->event_enable != 0) {
    cur_entry = static_cast<struct async_node *>(malloc(sizeof(struct async_node), M_CAMXPT, M_NOWAIT));
    if (cur_entry == nullptr) {
      csa->ccb_h.status = CAM_RESRC_UNAVAIL;
      return;
    }
    cur_entry->event_enable = csa->event_enable;
    cur_entry->callback_arg = csa->callback_arg;
    cur_entry->callback = csa->callback;
    device->asyncs.insert_head(cur_entry);
    // Keeps the device in existence as long as a record hangs on it, even after the path used to
    // register is gone.
    device->refcount++;
  }
  // Someone who registers late would miss the devices found earlier, so each configured device is
  // reported to the new callback now.
  if ((added & AC_FOUND_DEVICE) != 0) {
    struct found_arg {
      ac_callback_t *callback;
      void *arg;
    } fa{csa->callback, csa->callback_arg};
    (void)xpt_for_all_devices(
        [](struct cam_ed *dev, void *arg) -> int {
          auto *f = static_cast<found_arg *>(arg);
          // A visitor's 1 continues the walk, so this skips one device and not the rest.
          if ((dev->flags & CAM_DEV_UNCONFIGURED) != 0) return 1;
          struct cam_path path;
          if (xpt_compile_path(&path, nullptr, dev->target->bus->path_id, dev->target->target_id, dev->lun_id) !=
              CAM_REQ_CMP)
            return 1;
          // Allocated at the size of the whole union, since xpt_action takes a union ccb. If there
          // is no memory, this device is passed over.
          auto *cgd = static_cast<struct ccb_getdev *>(malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO));
          if (cgd != nullptr) {
            xpt_setup_ccb(&cgd->ccb_h, &path, 1);
            cgd->ccb_h.func_code = XPT_GDEV_TYPE;
            xpt_action(reinterpret_cast<union ccb *>(cgd));
            f->callback(f->arg, AC_FOUND_DEVICE, &path, cgd);
            // The block and the path end with the call, so a callback must copy what it wants to
            // keep.
            free(cgd, M_CAMXPT);
          }
          xpt_release_path(&path);
          return 1;
        },
        &fa);
  }
  // The same replay for buses: the callback gets a wildcard path on each bus and the answer to a
  // path inquiry.
  if ((added & AC_PATH_REGISTERED) != 0) {
    struct found_arg {
      ac_callback_t *callback;
      void *arg;
    } fa{csa->callback, csa->callback_arg};
    (void)xpt_for_all_busses(
        [](struct cam_eb *bus, void *arg) -> int {
          auto *f = static_cast<found_arg *>(arg);
          struct cam_path path;
          if (xpt_compile_path(&path, nullptr, bus->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP)
            return 1;
          auto *cpi = static_cast<struct ccb_pathinq *>(malloc(sizeof(union ccb), M_CAMXPT, M_NOWAIT | M_ZERO));
          if (cpi != nullptr) {
            xpt_setup_ccb(&cpi->ccb_h, &path, 1);
            cpi->ccb_h.func_code = XPT_PATH_INQ;
            xpt_action(reinterpret_cast<union ccb *>(cpi));
            f->callback(f->arg, AC_PATH_REGISTERED, &path, cpi);
            free(cpi, M_CAMXPT);
          }
          xpt_release_path(&path);
          return 1;
        },
        &fa);
  }
  csa->ccb_h.status = CAM_REQ_CMP;
}

// Returns one peripheral of a device per call. The caller starts with index 0 and sends the same
// block again until the list status says it was the last. The outcome is in cgdl->status; the
// header's status is CAM_REQ_CMP in each case.
void xpt_getdevlist(union ccb *start_ccb) {
  struct ccb_getdevlist *cgdl = &start_ccb->cgdl;
  struct cam_ed *device = cgdl->ccb_h.path->device;
  // The list changed since the previous call, so the index may point at another peripheral; the
  // caller has to start again at 0. At index 0 there is no earlier generation to compare.
  if (cgdl->index != 0 && cgdl->generation != device->generation) {
    cgdl->status = CAM_GDEVLIST_LIST_CHANGED;
    cgdl->ccb_h.status = CAM_REQ_CMP;
    return;
  }
  uint32_t i = 0;
  struct cam_periph *nperiph = device->periphs.first();
  for (; nperiph != nullptr && i < cgdl->index; i++) nperiph = nperiph->periph_links.sle_next;
  if (nperiph == nullptr) {
    cgdl->status = CAM_GDEVLIST_ERROR;
    cgdl->ccb_h.status = CAM_REQ_CMP;
    return;
  }
  strlcpy(cgdl->periph_name, nperiph->periph_name, DEV_IDLEN);
  cgdl->unit_number = nperiph->unit_number;
  // Leaves the block ready to ask for the next peripheral.
  cgdl->index++;
  cgdl->generation = device->generation;
  cgdl->status = nperiph->periph_links.sle_next != nullptr ? CAM_GDEVLIST_MORE_DEVS : CAM_GDEVLIST_LAST_DEVICE;
  cgdl->ccb_h.status = CAM_REQ_CMP;
}

// Puts a block on its device's heap and starts sending if the device is neither frozen nor full.
// Otherwise the block waits there, and a release or a completion puts the device on the send
// queue.
void xpt_queue_dev_ccb(union ccb *start_ccb) {
  struct cam_path *path = start_ccb->ccb_h.path;
  struct cam_ed *device = path->device;
  struct cam_eb *bus = path->bus;
  if (bus->sim == &cam_dead_sim) {
    // No queueing on a dead bus: the block goes on the active list, where completion expects it,
    // and fails at once.
    device->ccbq.active_ccbs.insert_tail(&start_ccb->ccb_h);
    start_ccb->ccb_h.pinfo.index = CAM_ACTIVE_INDEX;
    cam_dead_sim.sim_action(&cam_dead_sim, start_ccb);
    return;
  }
  // The opening was taken when the block was handed out (xpt_get_ccb) and
  // comes back at its release: queueing it takes none, or every block
  // would cost the device one opening for good.
  if (device->ccbq.queue.entries >= device->ccbq.queue.array_size)
    (void)camq_resize(&device->ccbq.queue, device->ccbq.queue.array_size + 1);
  // The place in the heap follows from the priority and stamp given by xpt_setup_ccb, so that call
  // must come first.
  camq_insert(&device->ccbq.queue, &start_ccb->ccb_h.pinfo);
  if (device->qfrozen_cnt == 0 && device->ccbq.dev_openings > 0) {
    (void)xpt_schedule_dev_sendq(bus, device);
    xpt_run_dev_sendq(bus);
  }
}

}  // namespace

// Entry point for all control blocks. I/O goes through the device's queue and finishes later
// through the callback; some functions go straight to the SIM, and the rest are answered here
// before the call returns.
void xpt_action(union ccb *start_ccb) {
  // Set before the dispatch: polling waits for this value to change, and the freeze routines use
  // it to tell whether a block is still undecided.
  start_ccb->ccb_h.status = CAM_REQ_INPROG;
  struct cam_path *path = start_ccb->ccb_h.path;
  switch (start_ccb->ccb_h.func_code) {
    case XPT_SCSI_IO: {
      // Devices below revision 3 expect the lun in the top three bits of command byte 1: lun 3
      // adds 0x60. Luns from 8 up do not fit, and a command held by pointer is not modified.
      struct cam_ed *dev = path->device;
      if (dev != nullptr && SID_ANSI_REV(&dev->inq_data) < 3 && start_ccb->ccb_h.target_lun < 8 &&
          (start_ccb->ccb_h.flags & CAM_CDB_POINTER) == 0)
        start_ccb->csio.cdb_io.cdb_bytes[1] |= static_cast<uint8_t>(start_ccb->ccb_h.target_lun << 5);
      start_ccb->csio.scsi_status = 0;
      [[fallthrough]];
    }
    case XPT_TARGET_IO:
    case XPT_CONT_TARGET_IO:
      // Cleared so that a SIM which reports no remainder leaves 0 and not a value from an earlier
      // use of the block.
      start_ccb->csio.sense_resid = 0;
      start_ccb->csio.resid = 0;
      [[fallthrough]];
    case XPT_RESET_DEV:
    case XPT_ENG_EXEC:
      xpt_queue_dev_ccb(start_ccb);
      break;
    case XPT_CALC_GEOMETRY:
      // Geometry cannot be computed from a size of zero, so zeros are returned and the SIM is not
      // asked.
      if (start_ccb->ccg.block_size == 0 || start_ccb->ccg.volume_size == 0) {
        start_ccb->ccg.cylinders = 0;
        start_ccb->ccg.heads = 0;
        start_ccb->ccg.secs_per_track = 0;
        start_ccb->ccb_h.status = CAM_REQ_CMP;
        break;
      }
      [[fallthrough]];
    case XPT_PATH_INQ:
    case XPT_GET_TRAN_SETTINGS:
    case XPT_EN_LUN:
    case XPT_NOTIFY_ACK:
    case XPT_ACCEPT_TARGET_IO:
    case XPT_IMMED_NOTIFY:
    case XPT_RESET_BUS: {
      // These functions skip the device's queue, so they reach the SIM even while the device is
      // frozen.
      struct cam_sim *sim = path->bus->sim;
      sim->sim_action(sim, start_ccb);
      break;
    }
    case XPT_SET_TRAN_SETTINGS:
      xpt_set_transfer_settings(&start_ccb->cts, path->device, 0);
      break;
    case XPT_ABORT:
      xpt_abort(start_ccb);
      break;
    case XPT_PATH_STATS:
      start_ccb->cpis.last_reset = path->bus->last_reset;
      start_ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    case XPT_GDEV_STATS: {
      struct cam_ed *dev = path->device;
      // A device record may exist merely because a path names it; unless it is configured, there
      // is nothing to report.
      if (dev == nullptr || (dev->flags & CAM_DEV_UNCONFIGURED) != 0) {
        start_ccb->ccb_h.status = CAM_DEV_NOT_THERE;
        break;
      }
      struct ccb_getdevstats *cgds = &start_ccb->cgds;
      cgds->dev_openings = dev->ccbq.dev_openings;
      cgds->dev_active = dev->ccbq.dev_active;
      cgds->devq_openings = dev->ccbq.devq_openings;
      cgds->devq_queued = dev->ccbq.queue.entries;
      cgds->held = dev->ccbq.held;
      cgds->maxtags = static_cast<int>(dev->quirk->maxtags);
      cgds->mintags = static_cast<int>(dev->quirk->mintags);
      struct cam_et *tar = path->target;
      struct cam_eb *bus = path->bus;
      // A bus reset also resets the target, so the later of the two times is reported.
      cgds->last_reset = timevalcmp(&tar->last_reset, &bus->last_reset, <) ? bus->last_reset : tar->last_reset;
      start_ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    }
    case XPT_GDEV_TYPE: {
      struct cam_ed *dev = path->device;
      if (dev == nullptr || (dev->flags & CAM_DEV_UNCONFIGURED) != 0) {
        start_ccb->ccb_h.status = CAM_DEV_NOT_THERE;
        break;
      }
      struct ccb_getdev *cgd = &start_ccb->cgd;
      memcpy(cgd->inq_data, &dev->inq_data, sizeof cgd->inq_data);
      // The length is set in any case, so the caller can tell a missing serial number from a
      // copied one.
      cgd->serial_num_len = dev->serial_num_len;
      if (dev->serial_num_len > 0 && dev->serial_num != nullptr)
        memcpy(cgd->serial_num, dev->serial_num, dev->serial_num_len);
      start_ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    }
    case XPT_GDEVLIST:
      xpt_getdevlist(start_ccb);
      break;
    case XPT_SASYNC_CB:
      xpt_setasync(start_ccb);
      break;
    case XPT_REL_SIMQ:
      xpt_release_simq_ccb(start_ccb);
      break;
    case XPT_DEV_MATCH:
      xpt_dev_match(start_ccb);
      break;
    case XPT_SCAN_BUS:
      xpt_scan_bus(start_ccb->ccb_h.path->periph, start_ccb);
      break;
    case XPT_SCAN_LUN:
      xpt_scan_lun(start_ccb->ccb_h.path->periph, start_ccb->ccb_h.path, start_ccb->crcn.flags, start_ccb);
      break;
    case XPT_DEBUG:
      start_ccb->ccb_h.status = CAM_FUNC_NOTAVAIL;
      break;
    case XPT_NOOP:
      // Used by cam_freeze_devq; without the flag the block does nothing.
      if ((start_ccb->ccb_h.flags & CAM_DEV_QFREEZE) != 0) (void)xpt_freeze_devq(path, 1);
      start_ccb->ccb_h.status = CAM_REQ_CMP;
      break;
    default:
      start_ccb->ccb_h.status = CAM_PROVIDE_FAIL;
      break;
  }
}

// Registers a callback for events through an XPT_SASYNC_CB block. Without a path the record goes
// to the transport's own wildcard device, whose records xpt_async calls for events on the other
// buses. An event mask of 0 cancels a registration.
cam_status xpt_register_async(uint32_t event, ac_callback_t *cbfunc, void *cbarg, struct cam_path *path) {
  struct cam_path *wildcard = nullptr;
  if (path == nullptr) {
    cam_status status =
        xpt_create_path(&wildcard, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
    if (status != CAM_REQ_CMP) return status;
    path = wildcard;
  }
  union ccb csa;
  xpt_setup_ccb(&csa.ccb_h, path, 5);
  csa.ccb_h.func_code = XPT_SASYNC_CB;
  csa.csa.event_enable = event;
  csa.csa.callback = cbfunc;
  csa.csa.callback_arg = cbarg;
  xpt_action(&csa);
  // The path was needed only for this call; the record holds its own reference on the device.
  if (wildcard != nullptr) xpt_free_path(wildcard);
  return csa.ccb_h.status;
}

// --- Walking the tree ------------------------------------------------------------------

// Each walker calls tr_func for the elements of one list, from start (or
// the first) on, until it answers 0; the result is the last answer (1 for
// an empty list). The next element is taken before the call.

int xptbustraverse(struct cam_eb *start_bus, xpt_busfunc_t *tr_func, void *arg) {
  int retval = 1;
  for (struct cam_eb *bus = start_bus != nullptr ? start_bus : xpt_busses.first(), *next; bus != nullptr; bus = next) {
    next = cam_eb_list::next(bus);
    if ((retval = tr_func(bus, arg)) == 0) return 0;
  }
  return retval;
}

// start_target resumes a walk that stopped earlier; it must still be on the list of this bus.
int xpttargettraverse(struct cam_eb *bus, struct cam_et *start_target, xpt_targetfunc_t *tr_func, void *arg) {
  int retval = 1;
  for (struct cam_et *target = start_target != nullptr ? start_target : bus->et_entries.first(), *next;
       target != nullptr; target = next) {
    next = cam_et_list::next(target);
    if ((retval = tr_func(target, arg)) == 0) return 0;
  }
  return retval;
}

int xptdevicetraverse(struct cam_et *target, struct cam_ed *start_device, xpt_devicefunc_t *tr_func, void *arg) {
  int retval = 1;
  for (struct cam_ed *device = start_device != nullptr ? start_device : target->ed_entries.first(), *next;
       device != nullptr; device = next) {
    next = cam_ed_list::next(device);
    if ((retval = tr_func(device, arg)) == 0) return 0;
  }
  return retval;
}

int xptperiphtraverse(struct cam_ed *device, struct cam_periph *start_periph, xpt_periphfunc_t *tr_func, void *arg) {
  int retval = 1;
  for (struct cam_periph *periph = start_periph != nullptr ? start_periph : device->periphs.first(), *next;
       periph != nullptr; periph = next) {
    // Follows the links between the peripherals of one device; xptpdperiphtraverse below follows
    // the links between the units of one driver.
    next = periph->periph_links.sle_next;
    if ((retval = tr_func(periph, arg)) == 0) return 0;
  }
  return retval;
}

int xptpdrvtraverse(struct periph_driver **start_pdrv, xpt_pdrvfunc_t *tr_func, void *arg) {
  int retval = 1;
  // Before a driver has registered there is no array. Otherwise the array ends with a null
  // pointer, which stops the loop.
  if (periph_drivers == nullptr) return retval;
  for (struct periph_driver **pdrv = start_pdrv != nullptr ? start_pdrv : periph_drivers; *pdrv != nullptr; pdrv++)
    if ((retval = tr_func(pdrv, arg)) == 0) return 0;
  return retval;
}

int xptpdperiphtraverse(struct periph_driver **pdrv, struct cam_periph *start_periph, xpt_periphfunc_t *tr_func,
                        void *arg) {
  int retval = 1;
  for (struct cam_periph *periph = start_periph != nullptr ? start_periph : (*pdrv)->units.first(), *next;
       periph != nullptr; periph = next) {
    next = periph_unit_list::next(periph);
    if ((retval = tr_func(periph, arg)) == 0) return 0;
  }
  return retval;
}

int xpt_for_all_busses(xpt_busfunc_t *tr_func, void *arg) { return xptbustraverse(nullptr, tr_func, arg); }

namespace {

// Carries the visitor and its argument through the bus and target levels, which pass on a single
// pointer.
struct all_devices {
  xpt_devicefunc_t *tr_func;
  void *arg;
};

// Hands the visitor's answer upwards, so a 0 for one device ends the walks over targets and buses
// as well.
int all_devices_in_target(struct cam_et *target, void *arg) {
  auto *a = static_cast<all_devices *>(arg);
  return xptdevicetraverse(target, nullptr, a->tr_func, a->arg);
}

int all_devices_on_bus(struct cam_eb *bus, void *arg) {
  return xpttargettraverse(bus, nullptr, all_devices_in_target, arg);
}

}  // namespace

int xpt_for_all_devices(xpt_devicefunc_t *tr_func, void *arg) {
  // Can live on the stack because the walk is finished before this returns.
  all_devices a{tr_func, arg};
  return xptbustraverse(nullptr, all_devices_on_bus, &a);
}

// --- Peripherals on devices ---------------------------------------------------------------

cam_status xpt_add_periph(struct cam_periph *periph) {
  // Links a peripheral to the device of its path. It is linked even if its queue slot could not be
  // made, with the failure in the result; xpt_schedule tries again to make room when it is needed.
  struct cam_ed *device = periph->path->device;
  cam_status status = CAM_REQ_CMP;
  if (device != nullptr) {
    // One more slot on the device's queue of waiting peripherals.
    status = camq_resize(&device->drvq, device->drvq.array_size + 1);
    // Makes a list walk in progress through XPT_GDEVLIST start over.
    device->generation++;
    device->periphs.insert_head(periph);
  }
  xpt_generation++;
  return status;
}

void xpt_remove_periph(struct cam_periph *periph) {
  struct cam_ed *device = periph->path->device;
  // The entry has to leave the heap before the heap shrinks, because camq_resize requires that the
  // remaining entries fit.
  if (device != nullptr) {
    // A peripheral that still waits for a block leaves the queue first.
    if (periph->pinfo.index != CAM_UNQUEUED_INDEX) (void)camq_remove(&device->drvq, periph->pinfo.index);
    (void)camq_resize(&device->drvq, device->drvq.array_size - 1);
    device->generation++;
    device->periphs.remove(periph);
  }
  xpt_generation++;
}

// Prints where a peripheral sits, what the device is and how fast it transfers. The speed line
// needs an answer from the SIM; without one only tagging is mentioned. The path must have a target
// and a device.
void xpt_announce_periph(struct cam_periph *periph, const char *announce_string) {
  struct cam_path *path = periph->path;
  const char *name = periph->periph_name;
  uint32_t unit = periph->unit_number;
  printf("%s%d at %s%d bus %d target %d lun %d\n", name, unit, path->bus->sim->sim_name,
         path->bus->sim->unit_number, path->bus->sim->bus_id, path->target->target_id, path->device->lun_id);
  printf("%s%d: ", name, unit);
  scsi_print_inquiry(&path->device->inq_data);
  if (bootverbose && path->device->serial_num_len > 0)
    printf("%s%d: Serial Number %.60s\n", name, unit, reinterpret_cast<char *>(path->device->serial_num));

  union ccb cts;
  xpt_setup_ccb(&cts.ccb_h, path, 1);
  cts.ccb_h.func_code = XPT_GET_TRAN_SETTINGS;
  cts.cts.flags = CCB_TRANS_CURRENT_SETTINGS;
  xpt_action(&cts);
  if ((cts.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
    union ccb cpi;
    xpt_setup_ccb(&cpi.ccb_h, path, 1);
    cpi.ccb_h.func_code = XPT_PATH_INQ;
    xpt_action(&cpi);
    // In KB/s, and used unless a synchronous rate is known.
    uint32_t speed = cpi.cpi.base_transfer_speed;
    uint32_t freq = 0;
    if ((cts.cts.valid & CCB_TRANS_SYNC_OFFSET_VALID) != 0 && cts.cts.sync_offset != 0) {
      // One byte moves per clock on an 8-bit bus, so the rate in kHz is also the speed in KB/s.
      freq = scsi_calc_syncsrate(cts.cts.sync_period);
      speed = freq;
    }
    // The width code is a power of two in bytes: 0, 1 and 2 stand for 8, 16 and 32 bits. A rate of
    // 20000 with code 1 gives 40000, printed as 40.000MB/s.
    if ((cts.cts.valid & CCB_TRANS_BUS_WIDTH_VALID) != 0) speed *= 0x01u << cts.cts.bus_width;
    uint32_t mb = speed / 1000;
    if (mb > 0)
      printf("%s%d: %d.%03dMB/s transfers", name, unit, mb, speed % 1000);
    else
      printf("%s%d: %dKB/s transfers", name, unit, speed);
    // Remembers an open parenthesis, since either part may be missing. With both, the line reads
    // "(20.000MHz, offset 15, 16bit)".
    bool open = false;
    if ((cts.cts.valid & CCB_TRANS_SYNC_OFFSET_VALID) != 0 && cts.cts.sync_offset != 0) {
      printf(" (%d.%03dMHz, offset %d", freq / 1000, freq % 1000, cts.cts.sync_offset);
      open = true;
    }
    if ((cts.cts.valid & CCB_TRANS_BUS_WIDTH_VALID) != 0 && cts.cts.bus_width > 0) {
      printf("%s%dbit)", open ? ", " : " (", 8 * (0x01 << cts.cts.bus_width));
      open = false;
    }
    if (open) printf(")");
    // A device that is still counting down to tags is announced as tagged too.
    if ((path->device->inq_flags & SID_CmdQue) != 0 || (path->device->flags & CAM_DEV_TAG_AFTER_COUNT) != 0)
      printf(", Tagged Queueing Enabled");
    printf("\n");
  } else if ((path->device->inq_flags & SID_CmdQue) != 0 || (path->device->flags & CAM_DEV_TAG_AFTER_COUNT) != 0) {
    printf("%s%d: Tagged Queueing Enabled\n", name, unit);
  }
  if (announce_string != nullptr) printf("%s%d: %s\n", name, unit, announce_string);
}

// --- Buses ------------------------------------------------------------------------------

namespace {

// Whether a scbus hint with an "at" value reserves this path id.
bool xptpathid_reserved(path_id_t id) {
  // Carries the position in the hints from one search to the next.
  int anchor = 0;
  const char *name;
  int unit;
  const char *at;
  while (resource_find_match(&anchor, &name, &unit, "at", nullptr) == 0) {
    if (strcmp(name, "scbus") != 0) continue;
    if (resource_string_value("scbus", unit, "at", &at) != 0) continue;
    if (static_cast<path_id_t>(unit) == id) return true;
  }
  return false;
}

// Returns the lowest id that no bus uses and no hint reserves. With buses 0 and 1 present and 2
// reserved, the answer is 3.
path_id_t xptnextfreepathid(void) {
  path_id_t pathid = 0;
  for (;;) {
    bool used = false;
    for (struct cam_eb *bus : iterate(xpt_busses))
      if (bus->path_id == pathid) used = true;
    if (!used && !xptpathid_reserved(pathid)) return pathid;
    pathid++;
  }
}

// Chooses the path id of a new bus. A scbus hint whose "at" names this SIM and unit fixes it:
// scbus 3 at sim0 with bus 1 gives id 3 to bus 1 of sim0. Without a fitting hint the next free id
// is used.
path_id_t xptpathid(const char *sim_name, int sim_unit, int sim_bus) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%d", sim_name, sim_unit);
  // Stands for not found, as it is the transport's own id and not one for an adapter.
  path_id_t pathid = CAM_XPT_PATH_ID;
  int anchor = 0;
  const char *name;
  int unit;
  while (resource_find_match(&anchor, &name, &unit, "at", buf) == 0) {
    if (strcmp(name, "scbus") != 0) continue;
    int val;
    if (resource_int_value("scbus", unit, "bus", &val) == 0) {
      if (val == sim_bus) {
        pathid = static_cast<path_id_t>(unit);
        break;
      }
    } else if (sim_bus == 0) {
      pathid = static_cast<path_id_t>(unit);
      break;
    } else {
      printf(
          "Ambiguous scbus configuration for %s%d bus %d, cannot wire down.  The kernel config entry for "
          "scbus%d should specify a controller bus.\nScbus will be assigned dynamically.\n",
          sim_name, sim_unit, sim_bus, unit);
      break;
    }
  }
  if (pathid == CAM_XPT_PATH_ID) pathid = xptnextfreepathid();
  return pathid;
}

}  // namespace

// Creates the bus record of a SIM, links it in order of path id and announces it. Returns 0, or
// CAM_RESRC_UNAVAIL without memory. The SIM needs its device queue by then, since devices found on
// the bus enlarge it.
int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus) {
  sim->bus_id = bus;
  auto *new_bus = static_cast<struct cam_eb *>(malloc(sizeof(struct cam_eb), M_CAMXPT, M_NOWAIT | M_ZERO));
  if (new_bus == nullptr) return CAM_RESRC_UNAVAIL;
  if (strcmp(sim->sim_name, "xpt") != 0)
    sim->path_id = xptpathid(sim->sim_name, static_cast<int>(sim->unit_number), static_cast<int>(sim->bus_id));
  new_bus->et_entries.init();
  new_bus->path_id = sim->path_id;
  new_bus->sim = sim;
  // Belongs to the registration and is dropped in xpt_bus_deregister, so a bus without targets
  // stays in the list.
  new_bus->refcount = 1;
  struct cam_eb *old_bus = xpt_busses.first();
  while (old_bus != nullptr && old_bus->path_id < new_bus->path_id) old_bus = cam_eb_list::next(old_bus);
  if (old_bus != nullptr)
    cam_eb_list::insert_before(old_bus, new_bus);
  else
    xpt_busses.insert_tail(new_bus);
  bus_generation++;
  // The transport's own bus is registered first and is not announced. For others, listeners get
  // the answer to a path inquiry with the event.
  if (sim->path_id != CAM_XPT_PATH_ID) {
    struct cam_path path;
    if (xpt_compile_path(&path, nullptr, sim->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) == CAM_REQ_CMP) {
      union ccb cpi;
      xpt_setup_ccb(&cpi.ccb_h, &path, 1);
      cpi.ccb_h.func_code = XPT_PATH_INQ;
      xpt_action(&cpi);
      xpt_async(AC_PATH_REGISTERED, &path, &cpi);
      xpt_release_path(&path);
    }
  }
  return 0;
}

// Detaches a SIM from its bus. Listeners hear of it while the old SIM is still in place, then the
// dead SIM takes over and pending work is failed through it. The SIM and its queue are not freed
// here. The bus record lasts until the last path to it is gone.
int32_t xpt_bus_deregister(path_id_t pathid) {
  struct cam_path bus_path;
  cam_status status = xpt_compile_path(&bus_path, nullptr, pathid, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  if (status != CAM_REQ_CMP) return static_cast<int32_t>(status);
  xpt_async(AC_LOST_DEVICE, &bus_path, nullptr);
  xpt_async(AC_PATH_DEREGISTERED, &bus_path, nullptr);
  // Kept aside, because its queues must still be emptied after the bus has changed SIMs.
  struct cam_sim *sim = bus_path.bus->sim;
  bus_path.bus->sim = &cam_dead_sim;
  struct cam_devq *devq = sim->devq;
  // Work still queued for the old SIM fails through the dead one.
  while (devq->send_queue.entries > 0) xpt_fail_queued(qinfo_device(camq_remove(&devq->send_queue, 1)));
  // These devices have peripherals waiting for a block. On the dead bus xpt_schedule gives each
  // one a block at once, so its start routine runs and the request can fail.
  while (devq->alloc_queue.entries > 0) {
    struct cam_ed *device = qinfo_device(camq_remove(&devq->alloc_queue, 1));
    xpt_fail_queued(device);
    while (device->drvq.entries > 0) xpt_schedule(pinfo_periph(camq_remove(&device->drvq, 1)), 1);
  }
  // Callbacks may send new work, which fails and completes in turn, so this repeats until no
  // completed block is left.
  while (!cam_bioq.empty()) {
    camisr_runqueue();
    xpt_async(AC_LOST_DEVICE, &bus_path, nullptr);
    xpt_async(AC_PATH_DEREGISTERED, &bus_path, nullptr);
  }
  // The registration's own reference.
  xpt_release_bus(bus_path.bus);
  xpt_release_path(&bus_path);
  camisr_runqueue();
  return CAM_REQ_CMP;
}

// --- Start-up -------------------------------------------------------------------------------

namespace {

// Action routine of the transport's own SIM. It has no hardware, so it answers a path inquiry with
// zero abilities and rejects other functions.
void xptaction(struct cam_sim *sim, union ccb *work_ccb) {
  switch (work_ccb->ccb_h.func_code) {
    case XPT_PATH_INQ: {
      struct ccb_pathinq *cpi = &work_ccb->cpi;
      cpi->version_num = 1;
      cpi->hba_inquiry = 0;
      cpi->target_sprt = 0;
      cpi->hba_misc = 0;
      cpi->hba_eng_cnt = 0;
      cpi->max_target = 0;
      cpi->max_lun = 0;
      cpi->initiator_id = 0;
      strncpy(cpi->sim_vid, "Halvern", SIM_IDLEN);
      strncpy(cpi->hba_vid, "", HBA_IDLEN);
      strncpy(cpi->dev_name, sim->sim_name, DEV_IDLEN);
      cpi->unit_number = sim->unit_number;
      cpi->bus_id = sim->bus_id;
      cpi->base_transfer_speed = 0;
      cpi->ccb_h.status = CAM_REQ_CMP;
      xpt_done(work_ccb);
      break;
    }
    default:
      work_ccb->ccb_h.status = CAM_REQ_INVALID;
      xpt_done(work_ccb);
      break;
  }
}

// Requests are completed inside xptaction, so there is never anything to poll for.
void xptpoll(struct cam_sim *) {}

// A reset is worth doing when the adapter negotiates 16-bit width or synchronous transfers, and
// allowed unless it sets PIM_NOBUSRESET.
bool xpt_bus_resettable(const struct ccb_pathinq *cpi) {
  return (cpi->hba_inquiry & (PI_WIDE_16 | PI_SDTR_ABLE)) != 0 && (cpi->hba_misc & PIM_NOBUSRESET) == 0;
}

// Ends the start-up: driver init routines run now that the buses have been handled, and the boot
// hook is removed.
void xpt_config_done(void) {
  for (int i = 0; i < nperiph_drivers; i++)
    if (periph_drivers[i]->init != nullptr) periph_drivers[i]->init();
  // A device that only the pass-through driver took is announced now.
  (void)xpt_for_all_devices(
      [](struct cam_ed *device, void *) -> int {
        // Exactly one peripheral, and that one named "pass", means that no other driver attached
        // to the device.
        struct cam_periph *periph = device->periphs.first();
        if (periph != nullptr && periph->periph_links.sle_next == nullptr && strcmp(periph->periph_name, "pass") == 0)
          xpt_announce_periph(periph, nullptr);
        return 1;
      },
      nullptr);
  // The hook is absent when configuration is run without it, and it is cleared here so that it
  // cannot be removed twice.
  if (xpt_config_hook != nullptr) {
    config_intrhook_disestablish(xpt_config_hook);
    free(xpt_config_hook, M_TEMP);
    xpt_config_hook = nullptr;
  }
}

// Moves a bus through its start-up with a single block. After a good reset the block becomes a bus
// scan that has this function as its callback; when the scan completes, the function code is no
// longer XPT_RESET_BUS and the second part runs.
void xpt_finishconfig(struct cam_periph *, union ccb *done_ccb) {
  if (done_ccb->ccb_h.func_code == XPT_RESET_BUS && (done_ccb->ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP) {
    done_ccb->ccb_h.func_code = XPT_SCAN_BUS;
    done_ccb->ccb_h.cbfcnp = xpt_finishconfig;
    done_ccb->crcn.flags = 0;
    xpt_action(done_ccb);
    return;
  }
  // The bus is done: scanned, or left out after a failed inquiry or reset.
  xpt_free_path(done_ccb->ccb_h.path);
  xpt_free_ccb(done_ccb);
  // The last bus to finish ends the configuration, whichever it is.
  if (--busses_to_config == 0) xpt_config_done();
}

// Starts the configuration of the buses in two walks. The first counts them, the second resets and
// scans. Counting comes first because a bus that finished early would otherwise bring the count to
// zero while others had not started.
void xpt_config(void *) {
  busses_to_config = 0;
  busses_to_reset = 0;
  (void)xpt_for_all_busses(
      [](struct cam_eb *bus, void *) -> int {
        // The transport's own bus has no devices to find.
        if (bus->path_id == CAM_XPT_PATH_ID) return 1;
        busses_to_config++;
        struct cam_path path;
        if (xpt_compile_path(&path, nullptr, bus->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD) != CAM_REQ_CMP)
          return 1;
        union ccb cpi;
        xpt_setup_ccb(&cpi.ccb_h, &path, 1);
        cpi.ccb_h.func_code = XPT_PATH_INQ;
        xpt_action(&cpi);
        if ((cpi.ccb_h.status & CAM_STATUS_MASK) == CAM_REQ_CMP && xpt_bus_resettable(&cpi.cpi)) busses_to_reset++;
        xpt_release_path(&path);
        return 1;
      },
      nullptr);
  // Without buses no scan will complete, so the end has to be called from here.
  if (busses_to_config == 0) {
    xpt_config_done();
    return;
  }
  if (busses_to_reset > 0 && scsi_delay >= 2000)
    printf("Waiting %d seconds for SCSI devices to settle\n", scsi_delay / 1000);
  (void)xpt_for_all_busses(
      [](struct cam_eb *bus, void *) -> int {
        if (bus->path_id == CAM_XPT_PATH_ID) return 1;
        union ccb *work_ccb = xpt_alloc_ccb();
        struct cam_path *path;
        cam_status status =
            xpt_create_path(&path, xpt_periph, bus->path_id, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
        if (status != CAM_REQ_CMP) {
          printf("xptconfigfunc: xpt_create_path failed with status %#x for bus %d\n", status, bus->path_id);
          printf("xptconfigfunc: halting bus configuration\n");
          xpt_free_ccb(work_ccb);
          busses_to_config--;
          xpt_config_done();
          return 0;
        }
        xpt_setup_ccb(&work_ccb->ccb_h, path, 1);
        work_ccb->ccb_h.func_code = XPT_PATH_INQ;
        xpt_action(work_ccb);
        if ((work_ccb->ccb_h.status & CAM_STATUS_MASK) != CAM_REQ_CMP) {
          printf("xptconfigfunc: CPI failed on bus %d with status %d\n", bus->path_id, work_ccb->ccb_h.status);
          // The block still carries the inquiry's function code, so this frees it and counts the
          // bus as done.
          xpt_finishconfig(xpt_periph, work_ccb);
          return 1;
        }
        // Read before the block is reused, since the members of the union share their memory.
        bool can_reset = xpt_bus_resettable(&work_ccb->cpi);
        xpt_setup_ccb(&work_ccb->ccb_h, path, 1);
        work_ccb->ccb_h.func_code = XPT_RESET_BUS;
        work_ccb->ccb_h.cbfcnp = nullptr;
        if (can_reset)
          xpt_action(work_ccb);
        else
          work_ccb->ccb_h.status = CAM_REQ_CMP;
        xpt_finishconfig(xpt_periph, work_ccb);
        return 1;
      },
      nullptr);
}


void xpt_periph_init(void) { xpt_make_dev(); }

// Constructor run by cam_periph_alloc. From here on xpt_async can reach the records on the
// transport's own device.
cam_status xptregister(struct cam_periph *periph, void *) {
  xpt_periph = periph;
  return CAM_REQ_CMP;
}

}  // namespace

struct periph_driver xpt_driver = {xpt_periph_init, "xpt", {}, 0};

// Brings the transport up. The lock comes first because completions use it; then the transport's
// SIM, bus and peripheral, which path-less registrations need; then the hook that configures the
// buses, and last the software interrupt.
void xpt_init(void *) {
  mtx_init(&cam_bioq_lock, "CAM BIOQ lock", nullptr, MTX_DEF);
  struct cam_devq *devq = cam_simq_alloc(16);
  // Zero openings per device, since nothing is sent to the transport through a device queue.
  xpt_sim = cam_sim_alloc(xptaction, xptpoll, "xpt", nullptr, 0, 0, 0, devq);
  xpt_max_ccbs = 16;
  (void)xpt_bus_register(xpt_sim, 0);
  struct cam_path *path;
  cam_status status = xpt_create_path(&path, nullptr, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  if (status != CAM_REQ_CMP) {
    printf("xpt_init: xpt_create_path failed with status %#x, failing attach\n", status);
    return;
  }
  (void)cam_periph_alloc(xptregister, nullptr, nullptr, nullptr, "xpt", CAM_PERIPH_BIO, path, nullptr, 0,
                         nullptr);
  xpt_free_path(path);
  // Root mounting waits until every bus is reset and scanned.
  xpt_config_hook = static_cast<struct intr_config_hook *>(
      malloc(sizeof(struct intr_config_hook), M_TEMP, M_NOWAIT | M_ZERO));
  // Without the hook the buses would not be configured, so the start-up stops here.
  if (xpt_config_hook == nullptr) {
    printf("xpt_init: Cannot malloc config hook - failing attach\n");
    return;
  }
  xpt_config_hook->ich_func = xpt_config;
  if (config_intrhook_establish(xpt_config_hook) != 0) {
    free(xpt_config_hook, M_TEMP);
    xpt_config_hook = nullptr;
    printf("xpt_init: config_intrhook_establish failed - failing attach\n");
  }
  (void)swi_add(nullptr, "cambio", camisr, nullptr, cambio_swi_pri, 0, &cambio_ih);
}

// Runs the same configuration on request, without the boot hook.
void xpt_run_config(void) { xpt_config(nullptr); }

// The transport's peripheral drivers and the module that starts it.
PERIPHDRIVER_DECLARE(xpt, xpt_driver);

namespace {
int cam_module_event_handler(module_t, int what, void *) {
  if (what == MOD_LOAD) {
    xpt_init(nullptr);
    return 0;
  }
  // Refused, because callouts, the interrupt handler and registered drivers go on pointing into
  // this code.
  if (what == MOD_UNLOAD) return EBUSY;
  return 0;
}
moduledata_t cam_moduledata = {"cam", cam_module_event_handler, nullptr};
}  // namespace
DECLARE_MODULE(cam, cam_moduledata, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
MODULE_VERSION(cam, 1);
