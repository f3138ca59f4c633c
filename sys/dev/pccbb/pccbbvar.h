/*
 * Declares what the bridge driver's source files share: the per-bridge state, the register
 * layouts, and the functions that act on them. A device method receives a device_t, while the
 * helpers for the socket registers and the resource list take the cbb_softc itself. Resource calls
 * come in three parallel sets; CBB_BRIDGE_METHODS installs the plain names, and the cardbus and
 * pcic names have the same signatures. That macro serves both attachments, so a method changed
 * there changes for PCI and ISA alike. The softc ties the parts together through its resource
 * list, handler queue, flags, and the mutex and condition variable beside them.
 */
#pragma once
// The PCI-CardBus bridge's state: its socket, its resources and windows,
// its event thread and the interrupt handlers of the card's functions.

#include "dev/exca/exca.h"
#include "sys/bus.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "sys/queue.h"

struct rman_resource;
struct proc;

// One resource held through the bridge, keyed by type and rid. The entries form a singly linked
// list that starts at cbb_softc.rl and ends at a null next.
struct cbb_res_entry {
  struct rman_resource *res;
  int type;
  int rid;
  struct cbb_res_entry *next;
};

struct cbb_softc;
// One interrupt handler of a card function, queued on cbb_softc.intr_handlers. It keeps the
// function's own handler and argument together, and sc leads back to the bridge from code that
// holds just the entry.
struct cbb_intr_entry {
  driver_intr_t *intr;
  void *arg;
  struct cbb_softc *sc;
  void *cookie;
  tailq_entry<cbb_intr_entry> link;
};

// Flags.
constexpr uint32_t CBB_CARD_OK = 0x08000000;
// The four flags are separate single bits of cbb_softc.flags, so they can be set and cleared
// independently. The type must stay unsigned because CBB_KTHREAD_DONE uses bit 31.
constexpr uint32_t CBB_16BIT_CARD = 0x20000000;
constexpr uint32_t CBB_KTHREAD_RUNNING = 0x40000000;
constexpr uint32_t CBB_KTHREAD_DONE = 0x80000000;

// State of one bridge. The exca member is embedded, not pointed to, so it lives exactly as long as
// the softc.
struct cbb_softc {
  device_t dev;
  struct exca_softc exca;
  struct rman_resource *base_res;
  struct rman_resource *irq_res;
  void *intrhand;
  // bst selects the access method and takes one of the CBB_BUS_SPACE values below; bsh is the
  // handle that goes with it.
  uintptr_t bst;
  uintptr_t bsh;
  uint8_t secbus;
  uint8_t subbus;
  struct mtx mtx;
  struct cv cv;
  uint32_t flags;
  // Holds one of the CB_ chip family values below, which are plain numbers and not bits.
  int chipset;
  struct cbb_res_entry *rl;  // newest first
  tailq_head<cbb_intr_entry> intr_handlers;
  device_t cbdev;
  struct proc *event_thread;
  void (*chipinit)(struct cbb_softc *sc);
};

// CardBus window registers of the bridge (PCI configuration space).
constexpr int CBBR_MEMBASE0 = 0x1C;
// Window 1 of each kind lies 8 bytes above window 0: memory base 0x1C + 8 = 0x24, I/O base 0x2C +
// 8 = 0x34. The limit registers follow the same step.
constexpr int CBBR_MEMLIMIT0 = 0x20;
constexpr int CBBR_IOBASE0 = 0x2C;
constexpr int CBBR_IOLIMIT0 = 0x30;
constexpr int CBBR_BRIDGECTRL = 0x3E;
// The prefetch bits belong to the two memory windows and are adjacent, so window n has the bit
// 0x0100 << n; window 1 gives 0x0200.
constexpr uint16_t CBBM_BRIDGECTRL_PREFETCH_0 = 0x0100;
constexpr uint16_t CBBM_BRIDGECTRL_PREFETCH_1 = 0x0200;

// C linkage leaves these names unmangled, so a definition must carry the same linkage and none of
// them can be overloaded.
__BEGIN_DECLS
extern uint32_t cbb_start_mem;
extern uint32_t cbb_start_16_io;
extern uint32_t cbb_start_32_io;
extern int cbb_debug;

// Allocation takes rid by pointer, so the callee can hand back a different one; release,
// activation and deactivation take it by value and need the final rid.
struct rman_resource *cbb_alloc_resource(device_t brdev, device_t child, int type, int *rid, uint32_t start,
                                         uint32_t end, uint32_t count, u_int flags);
int cbb_release_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_activate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_deactivate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
struct rman_resource *cbb_cardbus_alloc_resource(device_t brdev, device_t child, int type, int *rid,
                                                 uint32_t start, uint32_t end, uint32_t count, u_int flags);
int cbb_cardbus_release_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_cardbus_activate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_cardbus_deactivate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
struct rman_resource *cbb_pcic_alloc_resource(device_t brdev, device_t child, int type, int *rid, uint32_t start,
                                              uint32_t end, uint32_t count, u_int flags);
int cbb_pcic_release_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_pcic_activate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
int cbb_pcic_deactivate_resource(device_t brdev, device_t child, int type, int rid, struct rman_resource *r);
// These two have no plain or cardbus counterpart: the method table points card_set_res_flags and
// card_set_memory_offset straight at the pcic versions.
int cbb_pcic_set_res_flags(device_t brdev, device_t child, int type, int rid, uint32_t flags);
int cbb_pcic_set_memory_offset(device_t brdev, device_t child, int rid, uint32_t cardaddr, uint32_t *deltap);
int cbb_cardbus_io_open(device_t brdev, int win, uint32_t start, uint32_t end);
int cbb_cardbus_mem_open(device_t brdev, int win, uint32_t start, uint32_t end);
void cbb_cardbus_auto_open(struct cbb_softc *sc, int type);
int cbb_read_ivar(device_t brdev, device_t child, int which, uintptr_t *result);
int cbb_write_ivar(device_t brdev, device_t child, int which, uintptr_t value);
int cbb_maxslots(device_t brdev);
uint32_t cbb_read_config(device_t brdev, int b, int s, int f, int reg, int width);
void cbb_write_config(device_t brdev, int b, int s, int f, int reg, uint32_t val, int width);
int cbb_route_interrupt(device_t pcib, device_t dev, int pin);

// Insertion can fail, and nodiscard makes the compiler warn when a caller drops the result. A
// resource that was not recorded cannot be found again by cbb_find_res.
[[nodiscard]] int cbb_insert_res(struct cbb_softc *sc, struct rman_resource *res, int type, int rid);
// Removal goes by the resource pointer, whereas cbb_find_res looks up by type and rid.
void cbb_remove_res(struct cbb_softc *sc, struct rman_resource *res);
struct rman_resource *cbb_find_res(struct cbb_softc *sc, int type, int rid);
void cbb_destroy_res(struct cbb_softc *sc);
__END_DECLS

// Socket registers.
constexpr uint32_t CBB_SOCKET_EVENT = 0x00;
// The socket registers are 32 bits wide and 4 bytes apart. The ExCA registers share the same block
// from 0x800 on, so one mapping reaches both.
constexpr uint32_t CBB_SOCKET_MASK = 0x04;
constexpr uint32_t CBB_SOCKET_STATE = 0x08;
constexpr uint32_t CBB_SOCKET_FORCE = 0x0C;
constexpr uint32_t CBB_SOCKET_CONTROL = 0x10;
constexpr uint32_t CBB_EXCA_OFFSET = 0x800;

// Two bits, 0x02 and 0x04, one for each card-detect line. The event, mask and state registers use
// the same positions, so the three constants are equal.
constexpr uint32_t CBB_SOCKET_EVENT_CD = 0x06;
constexpr uint32_t CBB_SOCKET_EVENT_POWER = 0x08;
constexpr uint32_t CBB_SOCKET_MASK_CD = 0x06;
// The detect lines are active low: a fully seated card reads 0 in both bits, and a nonzero result
// means absent or partly inserted.
constexpr uint32_t CBB_STATE_CD = 0x06;
constexpr uint32_t CBB_STATE_16BIT_CARD = 0x10;
constexpr uint32_t CBB_STATE_CB_CARD = 0x20;
constexpr uint32_t CBB_STATE_NOT_A_CARD = 0x80;
constexpr uint32_t CBB_STATE_BAD_VCC_REQ = 0x200;
constexpr uint32_t CBB_FORCE_CV_TEST = 0x4000;
// This bit belongs to CBBR_BRIDGECTRL in configuration space, not to the socket block. It shares
// that register with the prefetch bits, so change it by read-modify-write.
constexpr uint16_t CBBM_BRIDGECTRL_RESET = 0x0040;

// Voltage capability flags.
constexpr int CARD_5V_CARD = 0x01;
// Capabilities are bits and combine: a card that accepts 5 V and 3.3 V is 0x01 | 0x02 = 0x03.
constexpr int CARD_3V_CARD = 0x02;
constexpr int CARD_XV_CARD = 0x04;
constexpr int CARD_YV_CARD = 0x08;
// Voltage requests.
constexpr int CARD_OFF = 0;
// Requests are single values, not bits. CARD_VCC_3V is 3, the same number as the 5 V and 3.3 V
// capabilities combined, so the two sets must not be mixed.
constexpr int CARD_VCC_YV = 1;
constexpr int CARD_VCC_XV = 2;
constexpr int CARD_VCC_3V = 3;
constexpr int CARD_VCC_5V = 5;

// Chip families.
constexpr int CB_UNKNOWN = 0;
constexpr int CB_TI113X = 1;
constexpr int CB_TI12XX = 2;
constexpr int CB_TI125X = 3;
constexpr int CB_RF5C47X = 4;
constexpr int CB_RF5C46X = 5;
constexpr int CB_CIRRUS = 6;
constexpr int CB_TOPIC95 = 7;
constexpr int CB_TOPIC97 = 8;
constexpr int CB_O2MICRO = 9;

// How the socket block is reached: mapped memory, I/O ports, or (hosted
// board) the board's register accessors by physical address.
constexpr uintptr_t CBB_BUS_SPACE_MEM = EXCA_BUS_SPACE_MEM;
// The memory and board values are taken from the ExCA code, so a tag means the same there and
// here; the I/O value must stay different from both.
constexpr uintptr_t CBB_BUS_SPACE_IO = 1;
constexpr uintptr_t CBB_BUS_SPACE_BOARD = EXCA_BUS_SPACE_BOARD;

__BEGIN_DECLS
uint32_t cbb_get(struct cbb_softc *sc, uint32_t reg);
void cbb_set(struct cbb_softc *sc, uint32_t reg, uint32_t val);
int cbb_card_present(struct cbb_softc *sc);
int cbb_detect_card_voltage(device_t brdev);
int cbb_detect_sock_voltage(device_t brdev);
int cbb_power(device_t brdev, int volts);
int cbb_do_power(device_t brdev);
void cbb_cardbus_reset(device_t brdev);
int cbb_power_enable_socket(device_t brdev, device_t child);
int cbb_power_disable_socket(device_t brdev, device_t child);
int cbb_cardbus_power_enable_socket(device_t brdev, device_t child);
int cbb_cardbus_power_disable_socket(device_t brdev, device_t child);
int cbb_pcic_power_enable_socket(device_t brdev, device_t child);
int cbb_pcic_power_disable_socket(device_t brdev, device_t child);
// Both handlers take a void pointer, as driver_intr_t requires, so the argument registered with
// them must be of the type they cast it to.
void cbb_intr(void *arg);
void cbb_func_intr(void *arg);
int cbb_setup_intr(device_t dev, device_t child, struct rman_resource *irq, int flags, driver_intr_t *intr,
                   void *arg, void **cookiep);
int cbb_teardown_intr(device_t dev, device_t child, struct rman_resource *irq, void *cookie);
int cbb_child_present(device_t brdev, device_t child);
void cbb_child_detached(device_t brdev, device_t child);
void cbb_insert(struct cbb_softc *sc);
void cbb_removal(struct cbb_softc *sc);
int cbb_shutdown(device_t brdev);
int cbb_suspend(device_t brdev);
int cbb_resume(device_t brdev);
void cbb_event_thread(void *arg);
int cbb_detach(device_t brdev);
void cbb_driver_added(device_t brdev, driver_t *driver);
// Maps a PCI id to a CB_ family; the description comes back through namep.
int cbb_chipset(uint32_t pci_id, const char **namep);
int cbb_pci_probe(device_t brdev);
int cbb_pci_attach(device_t brdev);
void cbb_chipinit(struct cbb_softc *sc);
void cbb_powerstate_d0(device_t dev);
void cbb_print_config(device_t dev);
int cbb_isa_probe(device_t dev);
int cbb_isa_attach(device_t dev);
int cbb_isa_activate(device_t dev);
void cbb_isa_deactivate(device_t dev);
extern int cbb_isa_intr_mask;
extern struct kobj_class cbb_driver, cbb_isa_driver;
__END_DECLS

// The bridge's methods after probe and attach, the same in both attachments'
// tables (the PCI one adds the PCI-bridge methods).
#define CBB_BRIDGE_METHODS                                                                                    \
  KOBJMETHOD(device_detach, cbb_detach), KOBJMETHOD(device_shutdown, cbb_shutdown),                           \
      KOBJMETHOD(device_suspend, cbb_suspend), KOBJMETHOD(device_resume, cbb_resume),                         \
      KOBJMETHOD(bus_print_child, bus_generic_print_child), KOBJMETHOD(bus_read_ivar, cbb_read_ivar),         \
      KOBJMETHOD(bus_write_ivar, cbb_write_ivar), KOBJMETHOD(bus_alloc_resource, cbb_alloc_resource),         \
      KOBJMETHOD(bus_release_resource, cbb_release_resource),                                                 \
      KOBJMETHOD(bus_activate_resource, cbb_activate_resource),                                               \
      KOBJMETHOD(bus_deactivate_resource, cbb_deactivate_resource),                                           \
      KOBJMETHOD(bus_driver_added, cbb_driver_added), KOBJMETHOD(bus_child_detached, cbb_child_detached),     \
      KOBJMETHOD(bus_setup_intr, cbb_setup_intr), KOBJMETHOD(bus_teardown_intr, cbb_teardown_intr),           \
      KOBJMETHOD(bus_child_present, cbb_child_present), KOBJMETHOD(card_set_res_flags, cbb_pcic_set_res_flags), \
      KOBJMETHOD(card_set_memory_offset, cbb_pcic_set_memory_offset),                                         \
      KOBJMETHOD(power_enable_socket, cbb_power_enable_socket),                                               \
      KOBJMETHOD(power_disable_socket, cbb_power_disable_socket)
