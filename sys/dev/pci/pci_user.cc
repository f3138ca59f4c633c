// /dev/pci: the listing of every PCI function the bus keeps, register
// access on behalf of programs, the resources recorded for a function, and
// reprogramming a function whose configuration was lost. Kernel code gets
// the same listing through pci_get_bulk_dev_info.

#include "dev/pci/pciio.h"

#include "dev/pci/pcireg.h"
#include "machine/pci_cfgreg.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/systm.h"

// The initializers are positional, so their order must match struct cdevsw. D_NEEDGIANT makes the
// kernel hold Giant around these entry points.
struct cdevsw pcicdev = {
    D_VERSION, D_NEEDGIANT, "pci", pci_open, nullptr, pci_close, nullptr, nullptr, pci_ioctl,
};

namespace {

constexpr int kFWrite = 0x2;  // the open file may be written
constexpr uint32_t kEntrySize = sizeof(struct pci_conf_entry);
constexpr uint32_t kPatternSize = sizeof(struct pci_match_conf);

// Linear search of the device list by bus, slot and function. The result points into the list and
// is not a copy, so callers must not free it; null means no such function.
struct pci_dev_rec *find_rec(const struct pci_bsf_sel *sel) {
  for (struct pci_dev_rec *r = pci_devq.first; r != nullptr; r = r->next)
    if (r->cfg.bus == sel->pc_bus && r->cfg.slot == sel->pc_dev && r->cfg.func == sel->pc_func) return r;
  return nullptr;
}

// Sets the request to an argument error: no matches, status 3.
int bad_arguments(struct pci_getconf_req *req) {
  req->status = PCI_GETCONF_ERROR;
  req->num_matches = 0;
  return EINVAL;
}

// Steps 1-3 of a listing; true when the caller goes on with the given
// capacity, false when the request is already answered.
bool listing_start(struct pci_getconf_req *req, uint32_t *capacity) {
  // A listing may take several calls, and offset is a position in the device list. If the list
  // changed since the previous call that position means nothing, so the program must start over.
  // Offset 0 is a fresh start and needs no matching generation.
  if (req->offset != 0 && req->generation != pci_generation) {
    req->num_matches = 0;
    req->status = PCI_GETCONF_LIST_CHANGED;
    return false;
  }
  // Covers a continuation after the last device as well as an empty list.
  if (req->offset >= pci_numdevs) {
    req->num_matches = 0;
    req->status = PCI_GETCONF_LAST_DEVICE;
    return false;
  }
  // Only whole entries count. If an entry took 40 bytes, a 100-byte buffer would give 80 bytes of
  // room and a capacity of 2; a larger buffer is cut to the size of the whole list.
  uint32_t room = req->match_buf_len - req->match_buf_len % kEntrySize;
  uint32_t all = kEntrySize * pci_numdevs;
  *capacity = (room < all ? room : all) / kEntrySize;
  return true;
}

// Step 5 and 6: walks the list from the request's offset and copies out
// every matching entry, through copy; the result is the copy's error.
template <typename Copy>
int listing_walk(struct pci_getconf_req *req, const struct pci_match_conf *patterns, uint32_t npatterns,
                 uint32_t capacity, Copy copy) {
  int error = 0;
  uint32_t i = 0;
  struct pci_dev_rec *r = pci_devq.first;
  req->num_matches = 0;
  for (; r != nullptr && req->num_matches < capacity && error == 0 && i < pci_numdevs; r = r->next, i++) {
    // The list has no random access, so each call walks from the head and skips what earlier calls
    // covered.
    if (i < req->offset) continue;
    struct pci_conf_entry *e = &r->conf;
    device_t dev = r->cfg.dev;
    // A driver may attach after the entry was made, so name and unit are filled in on the first
    // listing that finds one. This must come before matching, or patterns on name or unit would
    // miss the device. A name once stored is not refreshed.
    if (dev != nullptr && e->pd_name[0] == '\0' && device_get_driver(dev) != nullptr &&
        device_get_name(dev) != nullptr) {
      strncpy(e->pd_name, device_get_name(dev), sizeof e->pd_name);
      e->pd_name[sizeof e->pd_name - 1] = '\0';
      e->pd_unit = static_cast<uint32_t>(device_get_unit(dev));
    }
    if (patterns == nullptr || pci_conf_match(patterns, static_cast<int>(npatterns), e) == 0) {
      // Matches are packed from the start of this call's buffer, and one is counted only after its
      // copy succeeded.
      error = copy(e, req->matches + kEntrySize * req->num_matches);
      if (error == 0) req->num_matches++;
    }
  }
  // Counts list positions passed, not matches. With five devices, no patterns and a capacity of 2,
  // successive calls leave offset at 2, 4 and 5; the first two report PCI_GETCONF_MORE_DEVS and
  // the third PCI_GETCONF_LAST_DEVICE.
  req->offset = i;
  req->generation = pci_generation;
  req->status = (r != nullptr && i < pci_numdevs) ? PCI_GETCONF_MORE_DEVS : PCI_GETCONF_LAST_DEVICE;
  return error;
}

// The listing of a program: patterns copied in, entries copied out.
int pci_getconf(struct pci_getconf_req *req) {
  uint32_t capacity;
  // Stale or finished requests are answered before the patterns are looked at, with return value 0
  // and the outcome in status.
  if (!listing_start(req, &capacity)) return 0;
  struct pci_match_conf *patterns = nullptr;
  // Pattern count and length must be both zero, which lists everything, or both set and
  // consistent. A count that reaches the number of devices is refused, which also bounds the
  // allocation below.
  if (req->num_patterns != 0 && req->num_patterns < pci_numdevs && req->pat_buf_len != 0) {
    if (req->pat_buf_len != kPatternSize * req->num_patterns) return bad_arguments(req);
    patterns = static_cast<struct pci_match_conf *>(malloc(req->pat_buf_len, M_TEMP, M_WAITOK));
    if (copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(req->patterns)), patterns,
               req->pat_buf_len) != 0) {
      free(patterns, M_TEMP);
      return EINVAL;
    }
  } else if (req->num_patterns != 0 || req->pat_buf_len != 0) {
    return bad_arguments(req);
  }
  // The entries go to a user address, so copyout is used and its error ends the walk.
  int error = listing_walk(req, patterns, req->num_patterns, capacity,
                           [](const struct pci_conf_entry *e, uint32_t to) {
                             return copyout(e, reinterpret_cast<void *>(static_cast<uintptr_t>(to)), kEntrySize);
                           });
  if (patterns != nullptr) free(patterns, M_TEMP);
  return error;
}

// Reads or writes one register of a function for a program, with a width of 1, 2 or 4 bytes.
int pci_cfg_io(u_long cmd, struct pci_cfg_io_req *io) {
  if (io->pi_width != 1 && io->pi_width != 2 && io->pi_width != 4) return EINVAL;
  device_t dev = pci_find_bsf(io->pi_sel.pc_bus, io->pi_sel.pc_dev, io->pi_sel.pc_func);
  // Reading an absent function succeeds with all ones, as a PCI configuration read with no
  // responder does; writing to one fails with ENODEV.
  if (dev == nullptr) {
    if (cmd == PCI_IOC_WRITE) return ENODEV;
    io->pi_data = 0xffffffff;
    return 0;
  }
  // The parent of the function is its PCI bus, and the parent of that is the bridge that
  // implements the configuration methods.
  device_t pcib = device_get_parent(device_get_parent(dev));
  int reg = static_cast<int>(io->pi_reg), width = static_cast<int>(io->pi_width);
  if (cmd == PCI_IOC_READ)
    io->pi_data = PCIB_READ_CONFIG(pcib, io->pi_sel.pc_bus, io->pi_sel.pc_dev, io->pi_sel.pc_func, reg, width);
  else
    PCIB_WRITE_CONFIG(pcib, io->pi_sel.pc_bus, io->pi_sel.pc_dev, io->pi_sel.pc_func, reg, io->pi_data, width);
  return 0;
}

}  // namespace

// Opening for reading is always allowed. Opening for writing is refused once the securelevel is
// above 1, and because pci_ioctl wants a writable descriptor for the other commands, this check
// guards them too.
extern "C" int pci_open(struct cdev *, int oflags, int, struct thread *td) {
  if ((oflags & kFWrite) == 0) return 0;
  return securelevel_gt(td->td_ucred, 1);
}

extern "C" int pci_close(struct cdev *, int, int, struct thread *) { return 0; }

extern "C" int pci_ioctl(struct cdev *, u_long cmd, caddr_t data, int fflag, struct thread *) {
  // Only the listing works on a read-only descriptor; even PCI_IOC_READ needs a writable one.
  if ((fflag & kFWrite) == 0 && cmd != PCI_IOC_GETCONF) return EPERM;
  switch (cmd) {
    case PCI_IOC_GETCONF: return pci_getconf(reinterpret_cast<struct pci_getconf_req *>(data));
    case PCI_IOC_READ:
    case PCI_IOC_WRITE: return pci_cfg_io(cmd, reinterpret_cast<struct pci_cfg_io_req *>(data));
    case PCI_IOC_REINIT: return pci_confreinit(reinterpret_cast<struct pci_bsf_sel *>(data));
    case PCI_IOC_CACHED_INFO:
      return pci_get_cached_dev_info(reinterpret_cast<struct pci_cached_info_req *>(data));
    default: return ENOTTY;
  }
}

// Returns 0 for a match and 1 for none, in the manner of strcmp. Patterns are alternatives, while
// the flags within one pattern must all hold: a pattern flagged for bus 0 and vendor 0x8086
// rejects an 0x8086 device on bus 1, but a second pattern may still accept it.
extern "C" int pci_conf_match(const struct pci_match_conf *patterns, int count, const struct pci_conf_entry *e) {
  if (patterns == nullptr || e == nullptr || count <= 0) return 1;
  for (int i = 0; i < count; i++) {
    const struct pci_match_conf *p = &patterns[i];
    uint32_t f = p->flags;
    // A pattern without flags selects nothing; it is not a wildcard.
    if (f == 0) continue;
    if ((f & PCI_GETCONF_MATCH_BUS) && p->pc_sel.pc_bus != e->pc_bus) continue;
    if ((f & PCI_GETCONF_MATCH_DEV) && p->pc_sel.pc_dev != e->pc_dev) continue;
    if ((f & PCI_GETCONF_MATCH_FUNC) && p->pc_sel.pc_func != e->pc_func) continue;
    if ((f & PCI_GETCONF_MATCH_VENDOR) && p->pc_vendor != e->pc_vendor) continue;
    if ((f & PCI_GETCONF_MATCH_DEVICE) && p->pc_device != e->pc_device) continue;
    if ((f & PCI_GETCONF_MATCH_CLASS) && p->pc_class != e->pc_class) continue;
    if ((f & PCI_GETCONF_MATCH_UNIT) && p->pd_unit != e->pd_unit) continue;
    if ((f & PCI_GETCONF_MATCH_NAME) && strncmp(p->pd_name, e->pd_name, sizeof p->pd_name) != 0) continue;
    return 0;
  }
  return 1;
}

// The listing for kernel callers: patterns and matches are kernel addresses, used in place without
// copyin or copyout. Unlike pci_getconf it sets no limit on the number of patterns.
extern "C" int pci_get_bulk_dev_info(struct pci_getconf_req *req) {
  if (req == nullptr) return EINVAL;
  uint32_t capacity;
  if (!listing_start(req, &capacity)) return 0;
  const struct pci_match_conf *patterns = nullptr;
  if (req->num_patterns != 0 && req->pat_buf_len != 0) {
    // The product is formed in 64 bits so that a large count cannot wrap round to a plausible
    // length.
    if (req->pat_buf_len != uint64_t{kPatternSize} * req->num_patterns) {
      printf("pci_ioctl: pat_buf_len %d != num_patterns (%d) * sizeof(struct pci_match_conf) (%d)\n"
             "pci_ioctl: pat_buf_len should be = %d\n",
             static_cast<int>(req->pat_buf_len), static_cast<int>(req->num_patterns), static_cast<int>(kPatternSize),
             static_cast<int>(kPatternSize * req->num_patterns));
      printf("pci_ioctl: do your headers match your kernel?\n");
      return bad_arguments(req);
    }
    patterns = reinterpret_cast<const struct pci_match_conf *>(static_cast<uintptr_t>(req->patterns));
  } else if (req->num_patterns != 0 || req->pat_buf_len != 0) {
    printf("pci_ioctl: invalid GETCONF arguments\n");
    return bad_arguments(req);
  }
  return listing_walk(req, patterns, req->num_patterns, capacity, [](const struct pci_conf_entry *e, uint32_t to) {
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(to)), e, kEntrySize);
    return 0;
  });
}

// Answers from the bus's records without touching the hardware, so it gives the assigned addresses
// even when the function has lost its registers.
extern "C" int pci_get_cached_dev_info(struct pci_cached_info_req *req) {
  if (req == nullptr) return EINVAL;
  struct pci_dev_rec *r = find_rec(&req->pc_sel);
  if (r == nullptr) return ENODEV;
  for (uint32_t &b : req->bar) b = 0;
  for (int i = 0; i < r->cfg.nummaps && i < 6; i++) {
    // A base register is recorded as either memory or I/O under its register offset, so both types
    // are tried. One with no entry stays 0.
    struct resource_list_entry *e = resource_list_find(&r->resources, SYS_RES_MEMORY, PCIR_BAR(i));
    if (e == nullptr) e = resource_list_find(&r->resources, SYS_RES_IOPORT, PCIR_BAR(i));
    if (e != nullptr) req->bar[i] = e->start;
  }
  req->nummaps = r->cfg.nummaps;
  req->intline = r->cfg.intline;
  return 0;
}

// Puts the recorded address back into one base register. Returns 1 if the register reads all ones,
// EINVAL for a 64-bit register, and 0 otherwise, also when no resource is recorded and the old
// value stays.
extern "C" int pci_readd_map(device_t, struct pci_cfg_regs *cfg, int reg) {
  int b = cfg->bus, s = cfg->slot, f = cfg->func;
  uint32_t map = pci_cfgregread(b, s, f, reg, 4);
  if (map == 0xffffffff) return 1;
  // The usual sizing probe: write all ones, read back which bits stick, then restore the old
  // value. Meanwhile the register holds a false address; pci_confreinit gets here only with
  // decoding off.
  pci_cfgregwrite(b, s, f, reg, 0xffffffff, 4);
  uint32_t testval = pci_cfgregread(b, s, f, reg, 4);
  pci_cfgregwrite(b, s, f, reg, map, 4);
  if (pci_maprange(testval) == 64) return EINVAL;
  // Steps back from the cfg member to the record around it, so cfg must be the one embedded in a
  // pci_dev_rec and not a separate copy.
  auto *rec = reinterpret_cast<struct pci_dev_rec *>(reinterpret_cast<char *>(cfg) - offsetof(struct pci_dev_rec, cfg));
  int type = (pci_maptype(map) & PCI_MAPMEM) ? SYS_RES_MEMORY : SYS_RES_IOPORT;
  struct resource_list_entry *e = resource_list_find(&rec->resources, type, reg);
  if (e != nullptr) pci_cfgregwrite(b, s, f, reg, e->start, 4);
  return 0;
}

// Reloads a function from its record using raw configuration cycles, which need no attached
// driver.
extern "C" int pci_confreinit(const struct pci_bsf_sel *sel) {
  if (sel == nullptr) return EINVAL;
  struct pci_dev_rec *r = find_rec(sel);
  if (r == nullptr) return ENODEV;
  struct pci_cfg_regs *c = &r->cfg;
  int b = c->bus, s = c->slot, f = c->func;
  // A function that decodes ports or memory still has its configuration, so it is left alone and
  // the call succeeds.
  if (pci_cfgregread(b, s, f, PCIR_COMMAND, 2) & (PCIM_CMD_PORTEN | PCIM_CMD_MEMEN)) return 0;
  for (int i = 0; i < c->nummaps; i++) {
    int error = pci_readd_map(c->dev, c, PCIR_BAR(i));
    if (error != 0) return error;
  }
  // Only an ordinary header has its subsystem ids there; a bridge keeps
  // the upper halves of its prefetchable window at these offsets.
  if (c->hdrtype == 0) {
    pci_cfgregwrite(b, s, f, PCIR_SUBVEND_0, c->subvendor, 2);
    pci_cfgregwrite(b, s, f, PCIR_SUBDEV_0, c->subdevice, 2);
  }
  pci_cfgregwrite(b, s, f, PCIR_INTLINE, c->intline, 1);
  pci_cfgregwrite(b, s, f, PCIR_CACHELNSZ, c->cachelnsz, 1);
  pci_cfgregwrite(b, s, f, PCIR_LATTIMER, c->lattimer, 1);
  // Written last, since it can enable decoding and the base registers must be right by then.
  pci_cfgregwrite(b, s, f, PCIR_COMMAND, c->cmdreg, 2);
  return 0;
}
