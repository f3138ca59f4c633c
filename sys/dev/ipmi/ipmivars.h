#pragma once
// The IPMI driver: requests to a baseboard management controller, the
// controller's record shared by the bus attachments and the KCS and SMIC
// interfaces, and the in-kernel request interface.

#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/conf.h"
#include "sys/eventhandler.h"
#include "sys/intr_config_hook.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/selinfo.h"
#include "sys/types.h"

#include <cstdint>

struct ipmi_softc;
struct proc;
struct rman_resource;

struct ipmi_request {
  tailq_entry<ipmi_request> ir_link;
  struct ipmi_device *ir_owner;  // null for kernel requests
  uint8_t *ir_request;
  int ir_requestlen;
  uint8_t *ir_reply;
  int ir_replybuflen;
  int ir_replylen;
  int ir_error;
  long ir_msgid;
  uint8_t ir_addr;  // network function << 2 | LUN
  uint8_t ir_command;
  uint8_t ir_compcode;
  bool ir_abandoned;  // its kernel submitter stopped waiting: the worker frees it
};

using ipmi_request_queue = tailq<ipmi_request, &ipmi_request::ir_link>;

// The one open of a controller's character device. Guarded by the
// controller's mutex.
struct ipmi_device {
  ipmi_request_queue ipmi_completed_requests;
  struct selinfo ipmi_select;
  struct ipmi_softc *ipmi_softc;
  bool ipmi_open;
  bool ipmi_closing;
  int ipmi_requests;  // submitted and not yet received or purged
  uint8_t ipmi_address;
  uint8_t ipmi_lun;
};

constexpr int MAX_RES = 3;

struct ipmi_softc {
  device_t ipmi_dev;
  // Register resources: one holding every register, or one per register.
  struct rman_resource *ipmi_io_res[MAX_RES];
  int ipmi_io_type;  // SYS_RES_IOPORT or SYS_RES_MEMORY
  int ipmi_io_rid;
  int ipmi_io_spacing;
  struct rman_resource *ipmi_irq_res;
  int ipmi_irq_rid;
  void *ipmi_irq;
  bool ipmi_detaching;
  struct ipmi_device ipmi_idev;
  // The mutex guards the pending queue, the open device and the request sleeps.
  struct mtx ipmi_lock;
  ipmi_request_queue ipmi_pending_requests;
  struct cv ipmi_request_added;
  struct proc *ipmi_kthread;
  int (*ipmi_startup)(struct ipmi_softc *);
  int (*ipmi_enqueue_request)(struct ipmi_softc *, struct ipmi_request *);
  eventhandler_tag ipmi_watchdog_tag;
  struct intr_config_hook ipmi_ich;
  struct cdev *ipmi_cdev;
};

// What the firmware's SMBIOS table says of the system interface.
enum ipmi_iface {
  IPMI_NONE = 0,
  KCS_MODE = 1,
  SMIC_MODE = 2,
  BT_MODE = 3,
  SSIF_MODE = 4,
};

struct ipmi_info {
  uint32_t iface_type;
  uint64_t address;
  uint32_t offset;  // register spacing in bytes
  uint32_t io_mode;  // 1 I/O ports, 0 memory
  uint32_t irq;      // 0 none
};

constexpr uint8_t IPMI_ADDR(uint8_t netfn, uint8_t lun) { return static_cast<uint8_t>(netfn << 2 | (lun & 3)); }
constexpr uint8_t IPMI_REPLY_ADDR(uint8_t addr) { return static_cast<uint8_t>(addr + 4); }

constexpr uint8_t IPMI_APP_REQUEST = 0x06;
constexpr uint8_t IPMI_GET_DEVICE_ID = 0x01;
constexpr uint8_t IPMI_RESET_WDOG = 0x22;
constexpr uint8_t IPMI_SET_WDOG = 0x24;
constexpr uint8_t IPMI_GET_WDOG = 0x25;
constexpr uint8_t IPMI_CLEAR_FLAGS = 0x30;
constexpr uint8_t IPMI_GET_MSG_FLAGS = 0x31;
constexpr uint8_t IPMI_GET_CHANNEL_INFO = 0x42;

// Register access of the interfaces: register r at offset 0 of its own
// resource, or at r times the spacing in the first one.
uint8_t ipmi_inb(struct ipmi_softc *sc, int reg);
void ipmi_outb(struct ipmi_softc *sc, int reg, uint8_t v);

// PCI functions known to carry the BMC interface; the list ends with vendor 0.
struct ipmi_ident {
  uint16_t vendor, device;
  const char *desc;
};

extern "C" {
extern const struct ipmi_ident ipmi_identifiers[];
extern int ipmi_on;  // hw.ipmi.on
extern uint32_t ipmi_attached;
extern devclass_t ipmi_devclass;
}

__BEGIN_DECLS
struct ipmi_request *ipmi_alloc_request(struct ipmi_device *dev, long msgid, uint8_t addr, uint8_t command,
                                        size_t requestlen, size_t replylen);
void ipmi_free_request(struct ipmi_request *req);
// Submits a kernel request and sleeps until it completes (timo ticks, 0
// none). After EWOULDBLOCK the request belongs to the driver, which frees
// it once the worker has completed it.
[[nodiscard]] int ipmi_submit_driver_request(struct ipmi_softc *sc, struct ipmi_request *req, int timo);
int ipmi_polled_enqueue_request(struct ipmi_softc *sc, struct ipmi_request *req);
// Mutex held: the next pending request, waiting for one; null once the
// controller detaches.
struct ipmi_request *ipmi_dequeue_request(struct ipmi_softc *sc);
void ipmi_complete_request(struct ipmi_softc *sc, struct ipmi_request *req);

int ipmi_attach(device_t dev);
int ipmi_detach(device_t dev);
void ipmi_release_resources(device_t dev);
// The configuration hook's work: the worker, the BMC's identity, the
// watchdog and the character device.
void ipmi_startup(void *arg);
void ipmi_wd_event(void *arg, unsigned int cmd, int *error);
void ipmi_set_watchdog(struct ipmi_softc *sc, int sec);

int ipmi_smbios_identify(struct ipmi_info *info);
// Test access: forget the probed SMBIOS information.
void ipmi_smbios_reset(void);
// One type-38 structure (its formatted part, `len` bytes) into info.
void smbios_t38_proc_info(const uint8_t *p, int len, struct ipmi_info *info);

int ipmi_kcs_attach(struct ipmi_softc *sc);
int ipmi_kcs_probe_align(struct ipmi_softc *sc);
int ipmi_smic_attach(struct ipmi_softc *sc);
// The workers' bodies: they return when the controller detaches.
void kcs_loop(void *arg);
void smic_loop(void *arg);
int kcs_polled_request(struct ipmi_softc *sc, struct ipmi_request *req);
int smic_polled_request(struct ipmi_softc *sc, struct ipmi_request *req);
__END_DECLS
