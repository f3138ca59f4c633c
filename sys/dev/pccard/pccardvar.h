#pragma once
// The 16-bit card bus's records: the card in a socket as its CIS describes
// it, its functions and their configuration-table entries.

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
  int irqmask;
  int num_memspace;
  struct {
    u_long length;
    u_long cardaddr;
    u_long hostaddr;
  } memspace[PCCARD_MAX_MEMSPACES];
  int maxtwins;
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
  char *cis1_info[PCCARD_CIS_STRINGS];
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
  int cis_open;
  struct cis_buffer *cis;
};

__BEGIN_DECLS
// Releases every function of the card and its configuration entries.
void pccard_free_functions(struct pccard_card *card);
__END_DECLS
