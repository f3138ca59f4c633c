/*
 * Declares the records and constants that the card bus, its CIS code and the card drivers share. A
 * softc holds one card, the card a list of functions, and a function a list of configuration
 * entries, joined by links inside the records themselves. Drivers need not walk these records: the
 * inline getters at the end ask the parent bus for a value by device and variable number, and pass
 * its error code back.
 */
#pragma once
// The 16-bit card bus's records: the card in a socket as its CIS describes
// it, its functions and their configuration-table entries.

#include "dev/pccard/card_if.h"
#include "sys/bus.h"
#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct rman_resource;
struct cdev;

// Configuration-entry flags, in the order the CIS printer names them.
constexpr uint32_t PCCARD_CFE_MWAIT_REQUIRED = 0x0001;
constexpr uint32_t PCCARD_CFE_RDYBSY_ACTIVE = 0x0002;
constexpr uint32_t PCCARD_CFE_WP_ACTIVE = 0x0004;
constexpr uint32_t PCCARD_CFE_BVD_ACTIVE = 0x0008;
// The two width bits can be set together: the quirk templates' 0x130 is IRQLEVEL, IO16 and IO8,
// while 0x110 is IRQLEVEL and IO8.
constexpr uint32_t PCCARD_CFE_IO8 = 0x0010;
constexpr uint32_t PCCARD_CFE_IO16 = 0x0020;
constexpr uint32_t PCCARD_CFE_IRQSHARE = 0x0040;
constexpr uint32_t PCCARD_CFE_IRQPULSE = 0x0080;
constexpr uint32_t PCCARD_CFE_IRQLEVEL = 0x0100;
constexpr uint32_t PCCARD_CFE_POWERDOWN = 0x0200;
constexpr uint32_t PCCARD_CFE_READONLY = 0x0400;
constexpr uint32_t PCCARD_CFE_AUDIO = 0x0800;

constexpr int PCCARD_IFTYPE_MEMORY = 0;
constexpr int PCCARD_IFTYPE_IO = 1;

// Function types (CISTPL_FUNCID codes).
constexpr int PCCARD_FUNCTION_UNSPEC = -1;
constexpr int PCCARD_FUNCTION_MULTIFUNCTION = 0;
constexpr int PCCARD_FUNCTION_MEMORY = 1;
constexpr int PCCARD_FUNCTION_SERIAL = 2;
constexpr int PCCARD_FUNCTION_PARALLEL = 3;
constexpr int PCCARD_FUNCTION_DISK = 4;
constexpr int PCCARD_FUNCTION_VIDEO = 5;
constexpr int PCCARD_FUNCTION_NETWORK = 6;
constexpr int PCCARD_FUNCTION_AIMS = 7;
constexpr int PCCARD_FUNCTION_SCSI = 8;

constexpr int PCCARD_MAX_IOSPACES = 4;
constexpr int PCCARD_MAX_MEMSPACES = 2;
constexpr int PCCARD_CIS_STRINGS = 4;
constexpr int PCCARD_CIS_INFO_SIZE = 256;

// One way to configure a function. The two num_ fields count the slots in use of the arrays that
// follow them, so they must not exceed 4 I/O ranges and 2 memory ranges.
struct pccard_config_entry {
  int number;
  uint32_t flags;
  int iftype;
  int num_iospace;
  u_long iomask;  // address lines
  struct {
    u_long length;
    u_long start;
  } iospace[PCCARD_MAX_IOSPACES];
  // A bit mask: 0xDEB8 in the quirk templates has bits 3, 4, 5, 7, 9 to 12, 14 and 15 set.
  int irqmask;
  int num_memspace;
  struct {
    u_long length;
    u_long cardaddr;
    u_long hostaddr;
  } memspace[PCCARD_MAX_MEMSPACES];
  int maxtwins;
  // With the link inside the entry, an entry can be on one such list at a time and must come off
  // it before it is freed.
  tailq_entry<pccard_config_entry> cfe_list;
};
using pccard_cfe_list = tailq<pccard_config_entry, &pccard_config_entry::cfe_list>;

struct pccard_softc;

struct pccard_function {
  int number;
  int function;
  int last_config_index;
  uint32_t ccr_base;
  uint32_t ccr_mask;
  struct rman_resource *ccr_res;
  int ccr_rid;
  // Needs init before the first insert, and again after a whole-struct copy, since a copied head
  // does not describe a list of the new function's own.
  pccard_cfe_list cfe_head;
  tailq_entry<pccard_function> pf_list;
  struct pccard_softc *sc;
  struct pccard_config_entry *cfe;
  struct {
    uintptr_t memt, memh;
    uint32_t addr, size, realsize, cardaddr;
    int kind;
  } pf_pcmh;
  device_t dev;
  uint32_t pf_ccr_offset;
  int pf_ccr_window;
  uint32_t pf_mfc_iobase;
  uint32_t pf_mfc_iomax;
  int pf_flags;
  driver_intr_t *intr_handler;
  void *intr_handler_arg;
  void *intr_handler_cookie;
  // The members share storage, so a function can hold the network node id or the disk interface,
  // not both.
  union {
    struct {
      uint16_t pf_lan_nidlen;
      uint8_t pf_lan_nid[8];
    } pf_funce_lan;
    struct {
      uint16_t pf_disk_interface;
    } pf_funce_disk;
  } pf_u;
};
using pccard_function_list = tailq<pccard_function, &pccard_function::pf_list>;

struct pccard_card {
  int cis1_major;
  int cis1_minor;
  char cis1_info_buf[PCCARD_CIS_INFO_SIZE];
  // Printing stops at the first null slot, and a quirk match by strings needs the first two slots
  // to be set.
  char *cis1_info[PCCARD_CIS_STRINGS];
  // The quirk matching takes -1 here and in product as "no id" and then falls back to the strings.
  int32_t manufacturer;
  int32_t product;
  uint16_t prodext;
  uint16_t error;
  pccard_function_list pf_head;
};

struct pccard_softc {
  device_t dev;
  struct pccard_card card;
  int sc_enabled_count;
  struct cdev *cisdev;
  // Set while the CIS device is open, so that a second open gets EBUSY. It can be 1 with cis null,
  // when the bus had no child at open; reads then return no data.
  int cis_open;
  // Belongs to the open CIS device: allocated and filled in its open, freed in its close.
  struct cis_buffer *cis;
};

// Function flags.
constexpr int PFF_ENABLED = 0x0001;

// What the bus keeps for each child: its resources and its function.
struct pccard_ivar {
  struct resource_list resources;
  struct pccard_function *fcn;
};

// Card Configuration Registers, by offset from the CCR base.
constexpr int PCCARD_CCR_OPTION = 0x00;
constexpr int PCCARD_CCR_STATUS = 0x02;
constexpr int PCCARD_CCR_PIN = 0x04;
constexpr int PCCARD_CCR_SOCKETCOPY = 0x06;
// The four base registers are a byte wide and two offsets apart, and together they can hold a
// 32-bit I/O base.
constexpr int PCCARD_CCR_IOBASE0 = 0x0A;
constexpr int PCCARD_CCR_IOBASE1 = 0x0C;
constexpr int PCCARD_CCR_IOBASE2 = 0x0E;
constexpr int PCCARD_CCR_IOBASE3 = 0x10;
constexpr int PCCARD_CCR_IOSIZE = 0x12;
constexpr uint8_t PCCARD_CCR_OPTION_CFINDEX = 0x3F;
// This bit and the next two lie inside CFINDEX (0x3F), so an index written to the register also
// sets them: 0x27 has all three on, 0x20 has none. LEVIREQ (0x40) lies outside the index.
constexpr uint8_t PCCARD_CCR_OPTION_FUNC_ENABLE = 0x01;
constexpr uint8_t PCCARD_CCR_OPTION_ADDR_DECODE = 0x02;
constexpr uint8_t PCCARD_CCR_OPTION_IREQ_ENABLE = 0x04;
constexpr uint8_t PCCARD_CCR_OPTION_LEVIREQ = 0x40;
constexpr uint8_t PCCARD_CCR_STATUS_INTR = 0x02;
constexpr uint8_t PCCARD_CCR_STATUS_AUDIO = 0x08;
constexpr uint8_t PCCARD_CCR_STATUS_IOIS8 = 0x20;

// Memory-window kinds a controller is asked for.
constexpr uint32_t PCCARD_A_MEM_COM = 0;
constexpr uint32_t PCCARD_A_MEM_ATTR = 1;

// Instance variables of a card function's device.
enum {
  // These numbers are the contract between the getters below and the bus's read method, so the two
  // sides must agree on them.
  PCCARD_IVAR_ETHADDR = 0,
  PCCARD_IVAR_VENDOR = 1,
  PCCARD_IVAR_PRODUCT = 2,
  PCCARD_IVAR_PRODEXT = 3,
  PCCARD_IVAR_FUNCTION_NUMBER = 4,
  PCCARD_IVAR_VENDOR_STR = 5,
  PCCARD_IVAR_PRODUCT_STR = 6,
  PCCARD_IVAR_CIS3_STR = 7,
  PCCARD_IVAR_CIS4_STR = 8,
  PCCARD_IVAR_FUNCTION = 9,
};

// A row of a driver's product table; a vendor of 0 ends the table.
constexpr uint32_t PCCARD_VENDOR_ANY = 0xFFFFFFFF;
// Both wildcards have the bit pattern of -1, so a card id of -1 converted to uint32_t compares
// equal to them.
constexpr uint32_t PCCARD_PRODUCT_ANY = 0xFFFFFFFF;
struct pccard_product {
  const char *pp_name;
  uint32_t pp_vendor;
  uint32_t pp_product;
  const char *pp_cis[PCCARD_CIS_STRINGS];
};

__BEGIN_DECLS
extern int pccard_debug;
// Releases every function of the card and its configuration entries.
void pccard_free_functions(struct pccard_card *card);
uint8_t pccard_ccr_read(struct pccard_function *pf, int ccr);
void pccard_ccr_write(struct pccard_function *pf, int ccr, uint8_t val);
void pccard_function_init(struct pccard_function *pf);
int pccard_function_enable(struct pccard_function *pf);
void pccard_function_disable(struct pccard_function *pf);
void pccard_function_free(struct pccard_function *pf);
void pccard_mfc_adjust_iobase(struct pccard_function *pf, uint32_t addr, uint32_t offset, uint32_t size);
void pccard_safe_quote(char *dst, const char *src, size_t len);
__END_DECLS

// The instance variables as drivers read them.
inline int pccard_read_ivar_of(device_t dev, int which, uintptr_t *v) {
  return BUS_READ_IVAR(device_get_parent(dev), dev, which, v);
}
// The start value of -1 is PCCARD_FUNCTION_UNSPEC after the cast, so that is the answer if the bus
// reports success without storing a type. On an error *type is left as it was; the getters below
// that use a local word do the same.
inline int pccard_get_function(device_t dev, int *type) {
  uintptr_t v = static_cast<uintptr_t>(-1);
  int err = pccard_read_ivar_of(dev, PCCARD_IVAR_FUNCTION, &v);
  if (err == 0) *type = static_cast<int>(v);
  return err;
}
inline int pccard_get_function_number(device_t dev, int *n) {
  uintptr_t v = 0;
  int err = pccard_read_ivar_of(dev, PCCARD_IVAR_FUNCTION_NUMBER, &v);
  if (err == 0) *n = static_cast<int>(v);
  return err;
}
// The bus's word is cut to its low 32 bits, so an id of -1 arrives as 0xFFFFFFFF whatever the size
// of uintptr_t.
inline int pccard_get_vendor(device_t dev, uint32_t *id) {
  uintptr_t v = 0;
  int err = pccard_read_ivar_of(dev, PCCARD_IVAR_VENDOR, &v);
  if (err == 0) *id = static_cast<uint32_t>(v);
  return err;
}
inline int pccard_get_product(device_t dev, uint32_t *id) {
  uintptr_t v = 0;
  int err = pccard_read_ivar_of(dev, PCCARD_IVAR_PRODUCT, &v);
  if (err == 0) *id = static_cast<uint32_t>(v);
  return err;
}
// The word is taken as a pointer, so which must be one of the _STR variables. The getter makes no
// copy of the string.
inline int pccard_get_cis_str(device_t dev, int which, const char **s) {
  uintptr_t v = 0;
  int err = pccard_read_ivar_of(dev, which, &v);
  if (err == 0) *s = reinterpret_cast<const char *>(v);
  return err;
}
// The first row of a driver's product table that the card matches.
inline const pccard_product *pccard_product_lookup(device_t dev, const pccard_product *tab, size_t ent_size,
                                                   pccard_product_match_t *matchfn) {
  return CARD_DO_PRODUCT_LOOKUP(device_get_parent(dev), dev, tab, ent_size, matchfn);
}
// Unlike the other getters, this one passes the caller's buffer itself as the result slot, so addr
// must have room for whatever the bus stores there.
inline int pccard_get_ether(device_t dev, uint8_t *addr) {
  return pccard_read_ivar_of(dev, PCCARD_IVAR_ETHADDR, reinterpret_cast<uintptr_t *>(addr));
}
