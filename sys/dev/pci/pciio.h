#pragma once
// The requests of /dev/pci: listing the PCI functions, reading and writing
// their configuration registers, the resources the kernel recorded for a
// function, and reprogramming a function that lost its configuration. The
// layouts are the i386 ones user programs see; addresses are 32-bit.

#include "sys/cdefs.h"
#include "sys/ioccom.h"
#include "dev/pci/pcivar.h"

#include <cstddef>
#include <cstdint>

// One pattern of a listing; flags say which fields must match.
struct pci_match_conf {
  struct pci_bsf_sel pc_sel;
  char pd_name[17];
  uint32_t pd_unit;
  uint16_t pc_vendor, pc_device;
  uint8_t pc_class;
  uint8_t pad[3];
  uint32_t flags;
};
static_assert(sizeof(struct pci_match_conf) == 36);
static_assert(offsetof(struct pci_match_conf, pd_unit) == 20);
static_assert(offsetof(struct pci_match_conf, flags) == 32);

#define PCI_GETCONF_MATCH_BUS 0x01
#define PCI_GETCONF_MATCH_DEV 0x02
#define PCI_GETCONF_MATCH_FUNC 0x04
#define PCI_GETCONF_MATCH_NAME 0x08
#define PCI_GETCONF_MATCH_UNIT 0x10
#define PCI_GETCONF_MATCH_VENDOR 0x20
#define PCI_GETCONF_MATCH_DEVICE 0x40
#define PCI_GETCONF_MATCH_CLASS 0x80

// Status of a listing.
#define PCI_GETCONF_LAST_DEVICE 0
#define PCI_GETCONF_LIST_CHANGED 1
#define PCI_GETCONF_MORE_DEVS 2
#define PCI_GETCONF_ERROR 3

struct pci_getconf_req {
  uint32_t pat_buf_len;
  uint32_t num_patterns;
  uint32_t patterns;  // address of the pci_match_conf array
  uint32_t match_buf_len;
  uint32_t num_matches;
  uint32_t matches;  // address of the pci_conf_entry array
  uint32_t offset;
  uint32_t generation;
  uint32_t status;
};
static_assert(sizeof(struct pci_getconf_req) == 36);

struct pci_cfg_io_req {
  struct pci_bsf_sel pi_sel;
  uint8_t pad;
  uint32_t pi_reg;
  uint32_t pi_width;  // 1, 2 or 4
  uint32_t pi_data;
};
static_assert(sizeof(struct pci_cfg_io_req) == 16);

struct pci_cached_info_req {
  struct pci_bsf_sel pc_sel;
  uint8_t pad;
  uint32_t nummaps;
  uint32_t bar[6];  // recorded start of each base register; unused 0
  uint32_t intline;
};
static_assert(sizeof(struct pci_cached_info_req) == 36);

#define PCI_IOC_GETCONF _IOWR('p', 1, struct pci_getconf_req)
#define PCI_IOC_READ _IOWR('p', 2, struct pci_cfg_io_req)
#define PCI_IOC_WRITE _IOWR('p', 3, struct pci_cfg_io_req)
#define PCI_IOC_REINIT _IOWR('p', 5, struct pci_bsf_sel)
#define PCI_IOC_CACHED_INFO _IOWR('p', 6, struct pci_cached_info_req)
static_assert(PCI_IOC_GETCONF == 0xC0247001u);
static_assert(PCI_IOC_READ == 0xC0107002u);
static_assert(PCI_IOC_WRITE == 0xC0107003u);
static_assert(PCI_IOC_REINIT == 0xC0037005u);
static_assert(PCI_IOC_CACHED_INFO == 0xC0247006u);

struct cdev;
struct thread;

__BEGIN_DECLS
extern struct cdevsw pcicdev;

int pci_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int pci_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int pci_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);

// 0 when the entry matches at least one of the count patterns, else 1.
int pci_conf_match(const struct pci_match_conf *patterns, int count, const struct pci_conf_entry *entry);
// The listing for kernel callers: patterns and matches are kernel
// addresses, used in place. 0 or EINVAL.
int pci_get_bulk_dev_info(struct pci_getconf_req *req);
int pci_get_cached_dev_info(struct pci_cached_info_req *req);
int pci_confreinit(const struct pci_bsf_sel *sel);
int pci_readd_map(device_t dev, struct pci_cfg_regs *cfg, int reg);
__END_DECLS

// A kernel address as the requests carry it; kernel memory lies below
// 4 GiB on every target.
inline uint32_t pci_req_addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
