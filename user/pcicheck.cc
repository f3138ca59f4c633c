// The hosted program "pcicheck": lists the PCI functions through /dev/pci
// and reads and writes their registers. The board it runs on has the host
// bridge (0:0.0), the ISA bridge (0:1.0) and one more function at 0:5.0
// with vendor 0x1234 and device 0x0001. A read-only open lists in pieces
// of two records and may do nothing else; a read-write open reads the
// function's identity, reads all ones from an absent function and cannot
// write to it. It halts the machine when every step gave what it should;
// a step that fails ends the program with a code of its own.

#include "dev/pci/pciio.h"
#include "imgact_hosted.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kOpen = 5, kClose = 6, kIoctl = 54;
constexpr int32_t kReadOnly = 0, kReadWrite = 2;
constexpr int32_t kHalt = 0x8;
enum : int {
  kNoDevice = 10, kListFailed, kFirstPiece, kSecondPiece, kWrongEntry, kReadAllowed, kNoWriteOpen, kReadFailed,
  kWrongIdentity, kAbsentRead, kAbsentWrite, kRebootFailed
};

int32_t open(uint32_t *sp, const char *path, int32_t flags) {
  uint32_t at = usys::push_string(sp, path);
  return usys::call(kOpen, {static_cast<int32_t>(at), flags, 0});
}

int32_t ioctl(int32_t fd, uint32_t cmd, uint32_t arg) {
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), static_cast<int32_t>(arg)});
}

void pcicheck_main() {
  // The program's data lie above the stack pointer, out of the way of the
  // argument words each call pushes: the match buffer, then the requests.
  uint32_t sp = user_esp() - 64;
  user_set_esp(sp - 4096);
  sp -= 3 * sizeof(struct pci_conf_entry);
  uint32_t matches = sp;
  sp -= sizeof(struct pci_getconf_req);
  uint32_t req_at = sp;
  sp -= sizeof(struct pci_cfg_io_req);
  uint32_t io_at = sp;

  int32_t fd = open(&sp, "/dev/pci", kReadOnly);
  if (fd < 0) usys::exit(kNoDevice);
  // 100 bytes hold two records.
  struct pci_getconf_req req = {};
  req.match_buf_len = 100;
  req.matches = matches;
  user_store(req_at, &req, sizeof req);
  if (ioctl(fd, PCI_IOC_GETCONF, req_at) != 0) usys::exit(kListFailed);
  user_load(req_at, &req, sizeof req);
  if (req.num_matches != 2 || req.status != PCI_GETCONF_MORE_DEVS || req.offset != 2) usys::exit(kFirstPiece);
  // The rest from where it stopped.
  user_store(req_at, &req, sizeof req);
  if (ioctl(fd, PCI_IOC_GETCONF, req_at) != 0) usys::exit(kListFailed);
  user_load(req_at, &req, sizeof req);
  if (req.num_matches != 1 || req.status != PCI_GETCONF_LAST_DEVICE) usys::exit(kSecondPiece);
  struct pci_conf_entry e = {};
  user_load(matches, &e, sizeof e);
  if (e.pc_bus != 0 || e.pc_dev != 5 || e.pc_func != 0 || e.pc_vendor != 0x1234 || e.pc_device != 0x0001)
    usys::exit(kWrongEntry);
  struct pci_cfg_io_req io = {{0, 5, 0}, 0, 0, 4, 0};
  user_store(io_at, &io, sizeof io);
  if (ioctl(fd, PCI_IOC_READ, io_at) != -EPERM) usys::exit(kReadAllowed);
  (void)usys::call(kClose, {fd});

  fd = open(&sp, "/dev/pci", kReadWrite);
  if (fd < 0) usys::exit(kNoWriteOpen);
  if (ioctl(fd, PCI_IOC_READ, io_at) != 0) usys::exit(kReadFailed);
  user_load(io_at, &io, sizeof io);
  if (io.pi_data != 0x00011234) usys::exit(kWrongIdentity);
  io = {{0, 31, 7}, 0, 0, 4, 0};
  user_store(io_at, &io, sizeof io);
  if (ioctl(fd, PCI_IOC_READ, io_at) != 0) usys::exit(kAbsentRead);
  user_load(io_at, &io, sizeof io);
  if (io.pi_data != 0xffffffff) usys::exit(kAbsentRead);
  if (ioctl(fd, PCI_IOC_WRITE, io_at) != -ENODEV) usys::exit(kAbsentWrite);
  (void)usys::call(kClose, {fd});
  usys::call(usys::kReboot, {kHalt});
  usys::exit(kRebootFailed);
}

void register_pcicheck(void *) { hosted_program_register("pcicheck", pcicheck_main); }
SYSINIT(hosted_pcicheck, SI_SUB_EXEC, SI_ORDER_ANY, register_pcicheck, nullptr);

}  // namespace
