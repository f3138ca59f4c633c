// The 16-bit card bus: on insertion it powers the socket, reads the card's
// CIS, makes one child per card function, chooses each function's
// configuration and resources, writes its configuration registers and lets
// drivers attach; it lends the children their resources and interrupts,
// answers their instance variables, and tears everything down at removal.

#include "dev/pccard/pccard_cis.h"

#include "dev/pccard/card_if.h"
#include "dev/pccard/power_if.h"
#include "kern/bus_if.h"
#include "platform/qrv_re.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Control enters through the method table at the end: a socket controller attaches and detaches
// the card, while drivers reach resources, interrupts and registers through their child device.
// The child's ivars point to its function record and the record's dev points back, so both must be
// set before most helpers here work. A function goes through pccard_function_init,
// pccard_function_enable, pccard_function_disable and pccard_function_free in that order, with
// PFF_ENABLED and ccr_res marking whether its registers can be reached. Resources belong to the
// bus in the resource manager and are only lent to a child by changing their recorded device.
int pccard_debug = 0;
SYSCTL_DECL(_hw_pccard);
TUNABLE_INT("hw.pccard.debug", &pccard_debug);
SYSCTL_INT(_hw_pccard, OID_AUTO, debug, CTLFLAG_RW, &pccard_debug, 0, "pccard debug");

// The arguments are evaluated only when debugging is on, so they must not carry side effects the
// code needs. The do-while form keeps the macro a single statement inside an unbraced if or else.
#define DEVPRINTF(dev, ...)                              \
  do {                                                   \
    if (pccard_debug) device_printf((dev), __VA_ARGS__); \
  } while (0)

namespace {

constexpr uint32_t kCcrWindowSize = 1024;
constexpr uint32_t kFixupIoStart = 0x1F0;
// The three limits bound the rids a child may set or have printed: ports 0 and 1, memory 0 to 4,
// irq 0. kNumMem is also the first rid used for CCR windows, so raising it moves those as well.
constexpr int kNumPorts = 2;
constexpr int kNumMem = 5;
constexpr int kNumIrq = 1;
constexpr size_t kDescSize = 100;
constexpr size_t kQuotedSize = 128;
constexpr size_t kNodeIdSize = 6;

pccard_softc *softc(device_t dev) { return static_cast<pccard_softc *>(device_get_softc(dev)); }
// Yields null until attach_function has called device_set_ivars. Most callers dereference the
// result directly, so they rely on the child having been made there.
pccard_ivar *ivar_of(device_t child) { return static_cast<pccard_ivar *>(device_get_ivars(child)); }
pccard_function_list &functions(pccard_softc *sc) { return pccard_function_list::of(sc->card.pf_head); }
pccard_cfe_list &entries(pccard_function *pf) { return pccard_cfe_list::of(pf->cfe_head); }

// A card is multi-function when it lists more than one function.
bool pccard_mfc(pccard_softc *sc) {
  // Worked out from the list at each call, not stored, so the answer holds only once the CIS has
  // been read into the list. An empty list counts as not multi-function.
  pccard_function *first = functions(sc).first();
  return first != nullptr && functions(sc).next(first) != nullptr;
}

// The handle is used as a plain address, and volatile keeps each register access a real bus
// access. The offset counts from the start of the mapping, not from the CCR base, so callers add
// pf_ccr_offset themselves. The function must have its mapping: pccard_function_disable sets memh
// to 0.
uint8_t ccr_byte(const pccard_function *pf, uint32_t off) {
  return *reinterpret_cast<volatile uint8_t *>(pf->pf_pcmh.memh + off);
}
void set_ccr_byte(pccard_function *pf, uint32_t off, uint8_t v) {
  *reinterpret_cast<volatile uint8_t *>(pf->pf_pcmh.memh + off) = v;
}

bool verbose() { return bootverbose || pccard_debug; }

void dump_ccrs(pccard_function *pf, bool with_mask) {
  // With no CCR mapping there is nothing to read. The loop in pccard_function_enable passes in the
  // functions of the whole card, some of which may not be enabled yet.
  if (!pccard_debug || pf->ccr_res == nullptr) return;
  auto r = [pf](int ccr) { return static_cast<u_int>(pccard_ccr_read(pf, ccr)); };
  if (with_mask)
    device_printf(pf->sc->dev, "function %d CCR at %d offset %x mask %x: %x %x %x %x, %x %x %x %x, %x\n", pf->number,
                  pf->pf_ccr_window, pf->pf_ccr_offset, pf->ccr_mask, r(PCCARD_CCR_OPTION), r(PCCARD_CCR_STATUS),
                  r(PCCARD_CCR_PIN), r(PCCARD_CCR_SOCKETCOPY), r(PCCARD_CCR_IOBASE0), r(PCCARD_CCR_IOBASE1),
                  r(PCCARD_CCR_IOBASE2), r(PCCARD_CCR_IOBASE3), r(PCCARD_CCR_IOSIZE));
  else
    device_printf(pf->sc->dev, "function %d CCR at %d offset %x: %x %x %x %x, %x %x %x %x, %x\n", pf->number,
                  pf->pf_ccr_window, pf->pf_ccr_offset, r(PCCARD_CCR_OPTION), r(PCCARD_CCR_STATUS),
                  r(PCCARD_CCR_PIN), r(PCCARD_CCR_SOCKETCOPY), r(PCCARD_CCR_IOBASE0), r(PCCARD_CCR_IOBASE1),
                  r(PCCARD_CCR_IOBASE2), r(PCCARD_CCR_IOBASE3), r(PCCARD_CCR_IOSIZE));
}

// One space of a configuration entry, allocated for the bus and recorded
// in the child's list; false abandons the entry. A list that cannot take
// the record gives the resource back: short memory at insertion costs the
// entry, not the system.
bool claim_space(device_t bus, resource_list *rl, int type, int rid, uint32_t start, uint32_t end, uint32_t len,
                 u_int flags) {
  // The allocator takes the rid by pointer and may change it, so a copy is passed, and that copy
  // is what gets recorded and released.
  int r_rid = rid;
  rman_resource *r = bus_alloc_resource(bus, type, &r_rid, start, end, len, flags);
  if (r == nullptr) return false;
  resource_list_entry *rle = resource_list_add(rl, type, r_rid, rman_get_start(r), rman_get_end(r), len);
  if (rle == nullptr) {
    (void)bus_release_resource(bus, type, r_rid, r);
    return false;
  }
  // Setting res marks the entry as backed by a real allocation. pccard_alloc_resource then lends
  // it without allocating again, and pccard_function_free knows to release it.
  rle->res = r;
  return true;
}

// Steps 1-4 of choosing a configuration, for one entry.
bool try_entry(pccard_function *pf, pccard_config_entry *cfe) {
  // Everything is allocated in the bus's name but recorded in the child's list, so pf->dev and its
  // ivars must exist before this runs. A false return can leave earlier spaces of the entry in the
  // list; pccard_function_init purges them.
  device_t bus = pf->sc->dev;
  resource_list *rl = &ivar_of(pf->dev)->resources;
  int spaces = 0;
  for (int i = 0; i < cfe->num_iospace; i++) {
    uint32_t start = static_cast<uint32_t>(cfe->iospace[i].start);
    const uint32_t len = static_cast<uint32_t>(cfe->iospace[i].length);
    // A start of 0 means any address will do, so the range is left open to the top. Otherwise the
    // range is exactly the entry's own and its end is inclusive: start 0x3F8 with length 8 gives
    // end 0x3FF.
    const uint32_t end = start != 0 ? start + len - 1 : ~0u;
    // That board's firmware leaves the low ports to its own devices.
    if (start == 0 && this_re != nullptr && this_re->pccard_opt) start = kFixupIoStart;
    DEVPRINTF(bus, "I/O rid %d start %lx end %lx\n", i, static_cast<u_long>(start), static_cast<u_long>(end));
    if (!claim_space(bus, rl, SYS_RES_IOPORT, i, start, end, len, rman_make_alignment_flags(len))) return false;
    spaces++;
  }
  for (int j = 0; j < cfe->num_memspace; j++) {
    const uint32_t start = static_cast<uint32_t>(cfe->memspace[j].hostaddr);
    const uint32_t len = static_cast<uint32_t>(cfe->memspace[j].length);
    const uint32_t end = start != 0 ? start + len - 1 : ~0u;
    DEVPRINTF(bus, "Memory rid %d start %lx end %lx\n", j, static_cast<u_long>(start), static_cast<u_long>(end));
    if (!claim_space(bus, rl, SYS_RES_MEMORY, j, start, end, len, rman_make_alignment_flags(len))) return false;
    spaces++;
  }
  // An interrupt alone does not make an entry usable: it must have at least one I/O or memory
  // space. The test comes before the irq is claimed, so that none is taken for such an entry.
  if (spaces == 0) {
    DEVPRINTF(bus, "Neither memory nor I/O mapped\n");
    return false;
  }
  // The mask only decides whether an interrupt is wanted at all; the range asked for is the full
  // one and the bits do not narrow it. RF_SHAREABLE lets several functions hold the same line.
  if (cfe->irqmask != 0 && !claim_space(bus, rl, SYS_RES_IRQ, 0, 0, ~0u, 1, RF_SHAREABLE)) return false;
  return true;
}

// Returns the number of characters printed, which pccard_print_child adds to its total. The name
// is printed only before the first resource found, so a type with no entries prints nothing.
int print_resources(resource_list *rl, const char *name, int type, int count, const char *format) {
  int retval = 0;
  bool first = true;
  for (int i = 0; i < count; i++) {
    resource_list_entry *rle = resource_list_find(rl, type, i);
    if (rle == nullptr) {
      if (i > 3) break;
      continue;
    }
    retval += first ? printf(" %s ", name) : printf(",");
    first = false;
    retval += printf(format, static_cast<u_long>(rle->start));
    // A single unit prints as one number and a longer range with its inclusive end: start 0x300
    // and count 16 print as 0x300-0x30f.
    if (rle->count > 1) {
      retval += printf("-");
      retval += printf(format, static_cast<u_long>(rle->start + rle->count - 1));
    }
  }
  return retval;
}

}  // namespace

extern "C" {

// Reads without consulting ccr_mask, unlike pccard_ccr_write. The caller must know that the
// function has its CCR mapping.
uint8_t pccard_ccr_read(pccard_function *pf, int ccr) {
  return ccr_byte(pf, pf->pf_ccr_offset + static_cast<uint32_t>(ccr));
}

void pccard_ccr_write(pccard_function *pf, int ccr, uint8_t val) {
  // Only registers the card declares exist.
  if (pf->ccr_mask & (1u << (ccr / 2))) set_ccr_byte(pf, pf->pf_ccr_offset + static_cast<uint32_t>(ccr), val);
}

// Takes the first I/O entry, in list order, whose spaces can all be allocated, and leaves it in
// pf->cfe. When none fits, pf->cfe stays as the caller set it; attach_function's caller cleared it
// to null, which pccard_function_enable reports as ENOMEM.
void pccard_function_init(pccard_function *pf) {
  if (pf->pf_flags & PFF_ENABLED) {
    printf("pccard_function_init: function is enabled");
    return;
  }
  resource_list *rl = &ivar_of(pf->dev)->resources;
  for (pccard_config_entry *cfe : iterate(entries(pf))) {
    // Entries of other interface types are passed over without a message, so a card that has only
    // those ends up with no configuration.
    if (cfe->iftype != PCCARD_IFTYPE_IO) continue;
    if (try_entry(pf, cfe)) {
      pf->cfe = cfe;
      return;
    }
    device_printf(pf->sc->dev, "Allocation failed for cfe %d\n", cfe->number);
    // A failed entry may have claimed some of its spaces. The list is purged so that they neither
    // block the next entry nor mix with its rids.
    resource_list_purge(rl);
  }
}

// Widens the function's recorded I/O range to cover one more block and writes the result to the
// card. An addr of 0 adds nothing and just writes the recorded range again, which
// pccard_function_enable uses after mapping the registers.
void pccard_mfc_adjust_iobase(pccard_function *pf, uint32_t addr, uint32_t offset, uint32_t size) {
  if (addr != 0) {
    const uint32_t start = addr + offset, end = start + size;
    // An iomax of 0 stands for no range recorded yet. Without this case the minimum below would be
    // taken against a base of 0 and the base would stay there.
    if (pf->pf_mfc_iomax == 0) {
      pf->pf_mfc_iobase = start;
      pf->pf_mfc_iomax = end;
    } else {
      if (start < pf->pf_mfc_iobase) pf->pf_mfc_iobase = start;
      if (end > pf->pf_mfc_iomax) pf->pf_mfc_iomax = end;
    }
  }
  // The size is rounded up to a power of two and written less one. Blocks 0x300-0x307 and
  // 0x310-0x31F give base 0x300 and exclusive end 0x320, so iosize becomes 32 and the register
  // gets 31. With no range recorded the loop does not run and 0 is written.
  uint32_t iosize = 1;
  while (iosize < pf->pf_mfc_iomax - pf->pf_mfc_iobase) iosize <<= 1;
  DEVPRINTF(pf->sc->dev, "MFC: I/O base %#jx IOSIZE %#jx\n", static_cast<uintmax_t>(pf->pf_mfc_iobase),
            static_cast<uintmax_t>(iosize));
  // Only the low 16 bits of the base reach the card, low byte first: 0x0300 is written as 0x00 and
  // then 0x03. Registers the card does not declare are skipped inside pccard_ccr_write.
  pccard_ccr_write(pf, PCCARD_CCR_IOBASE0, static_cast<uint8_t>(pf->pf_mfc_iobase & 0xFF));
  pccard_ccr_write(pf, PCCARD_CCR_IOBASE1, static_cast<uint8_t>((pf->pf_mfc_iobase >> 8) & 0xFF));
  pccard_ccr_write(pf, PCCARD_CCR_IOBASE2, 0);
  pccard_ccr_write(pf, PCCARD_CCR_IOBASE3, 0);
  pccard_ccr_write(pf, PCCARD_CCR_IOSIZE, static_cast<uint8_t>(iosize - 1));
}

// Maps the function's configuration registers, then selects the entry chosen by
// pccard_function_init. Returns 0 on success, ENOMEM when there is no chosen entry, and 1 when the
// register window cannot be allocated; callers test only for nonzero.
int pccard_function_enable(pccard_function *pf) {
  pccard_softc *sc = pf->sc;
  device_t bus = sc->dev;
  if (pf->cfe == nullptr) {
    device_printf(bus, "No config entry could be allocated.\n");
    return ENOMEM;
  }
  sc->sc_enabled_count++;
  if (pf->pf_flags & PFF_ENABLED) return 0;

  // Each function's CCR window has a rid of its own, past the functions'
  // own memory rids: the bridge finds windows by rid, and a shared one
  // would let one function's detour move another's window.
  pf->ccr_rid = kNumMem + pf->number;
  pf->ccr_res = bus_alloc_resource(bus, SYS_RES_MEMORY, &pf->ccr_rid, 0, ~0u, kCcrWindowSize, RF_ACTIVE);
  // The count was raised before the allocation, so this path must lower it again. It decides
  // whether the socket is powered on or off, and a stray count would keep the power from being cut
  // at removal.
  if (pf->ccr_res == nullptr) {
    sc->sc_enabled_count--;
    DEVPRINTF(bus, "bad --enabled_count = %d\n", sc->sc_enabled_count);
    return 1;
  }
  DEVPRINTF(bus, "ccr_res == %lx-%lx, base=%x\n", static_cast<u_long>(rman_get_start(pf->ccr_res)),
            static_cast<u_long>(rman_get_end(pf->ccr_res)), pf->ccr_base);
  device_t ctl = device_get_parent(bus);
  (void)CARD_SET_RES_FLAGS(ctl, bus, SYS_RES_MEMORY, pf->ccr_rid, PCCARD_A_MEM_ATTR);
  (void)CARD_SET_MEMORY_OFFSET(ctl, bus, pf->ccr_rid, pf->ccr_base, &pf->pf_ccr_offset);
  // The window's flags and offset are set above and the handle here, and all three must precede
  // the first pccard_ccr_write, which adds pf_ccr_offset to this handle.
  pf->pf_pcmh.memt = rman_get_bustag(pf->ccr_res);
  pf->pf_pcmh.memh = rman_get_bushandle(pf->ccr_res);
  pf->pf_pcmh.realsize = 1;

  const bool mfc = pccard_mfc(sc);
  // The entry's number is cut to the bits of the index field so that it cannot spill into the
  // other option bits. Writing this register is what selects the configuration on the card.
  uint8_t reg = static_cast<uint8_t>((pf->cfe->number & PCCARD_CCR_OPTION_CFINDEX) | PCCARD_CCR_OPTION_LEVIREQ);
  if (mfc) reg |= PCCARD_CCR_OPTION_FUNC_ENABLE | PCCARD_CCR_OPTION_ADDR_DECODE;
  pccard_ccr_write(pf, PCCARD_CCR_OPTION, reg);
  // The status value is built from zero, not read back first. A card whose entry lacks the 16-bit
  // flag is told that its I/O is 8 bits wide.
  reg = 0;
  if (!(pf->cfe->flags & PCCARD_CFE_IO16)) reg |= PCCARD_CCR_STATUS_IOIS8;
  if (pf->cfe->flags & PCCARD_CFE_AUDIO) reg |= PCCARD_CCR_STATUS_AUDIO;
  pccard_ccr_write(pf, PCCARD_CCR_STATUS, reg);
  pccard_ccr_write(pf, PCCARD_CCR_SOCKETCOPY, 0);
  if (mfc) pccard_mfc_adjust_iobase(pf, 0, 0, 0);
  for (pccard_function *tmp : iterate(functions(sc))) dump_ccrs(tmp, false);
  // Set only after the registers are written. From here on pccard_function_free refuses the
  // function until pccard_function_disable has cleared the flag.
  pf->pf_flags |= PFF_ENABLED;
  return 0;
}

// May be reached more than once for one function, from pccard_child_detached and again from card
// removal; the flag turns the later calls into no-ops. The null cfe check comes first and panics,
// so callers test pf->cfe before calling.
void pccard_function_disable(pccard_function *pf) {
  if (pf->cfe == nullptr) panic("pccard_function_disable: function not initialized");
  if (!(pf->pf_flags & PFF_ENABLED)) return;
  device_t bus = pf->sc->dev;
  // A handler the driver left in place is removed while the registers are still mapped, because
  // pccard_teardown_intr reads and writes the option register of a multi-function card. It must
  // therefore stay ahead of the window's release.
  if (pf->intr_handler != nullptr) {
    resource_list_entry *rle = resource_list_find(&ivar_of(pf->dev)->resources, SYS_RES_IRQ, 0);
    if (rle == nullptr) panic("Can't disable an interrupt with no IRQ res\n");
    (void)BUS_TEARDOWN_INTR(bus, pf->dev, rle->res, pf->intr_handler_cookie);
  }
  pf->pf_flags &= ~PFF_ENABLED;
  (void)bus_release_resource(bus, SYS_RES_MEMORY, pf->ccr_rid, pf->ccr_res);
  // pccard_activate_resource and the attribute and register methods test this pointer to tell
  // whether the card can be reached, so it must not outlive the window.
  pf->ccr_res = nullptr;
  pf->pf_pcmh.memh = 0;
  pf->sc->sc_enabled_count--;
}

// Gives back all resources still recorded for the child and then empties its list. The function
// must be disabled first, or the call returns with nothing released.
void pccard_function_free(pccard_function *pf) {
  if (pf->pf_flags & PFF_ENABLED) {
    printf("pccard_function_init: function is enabled");
    return;
  }
  device_t bus = pf->sc->dev;
  resource_list *rl = &ivar_of(pf->dev)->resources;
  for (resource_list_entry *rle = rl->first; rle != nullptr; rle = rle->next) {
    if (rle->res == nullptr) continue;
    // A resource still marked as the child's was not returned by its driver. This is reported, and
    // the resource is released all the same.
    if (rman_get_device(rle->res) != bus)
      device_printf(bus, "function_free: Resource still owned by child, oops. (type=%d, rid=%d, addr=%lx)\n",
                    rle->type, rle->rid, static_cast<u_long>(rman_get_start(rle->res)));
    (void)BUS_RELEASE_RESOURCE(device_get_parent(bus), bus, rle->type, rle->rid, rle->res);
    rle->res = nullptr;
  }
  resource_list_free(rl);
}

// Copies src as a terminated string with a backslash before each double quote, cutting it to len
// bytes including the terminator. A null src gives an empty string, and a len of 0 writes nothing
// at all. For example, a"b needs a len of 5; with 4 the b is dropped, and with 3 only the a
// remains, since the quote and its backslash are not split.
void pccard_safe_quote(char *dst, const char *src, size_t len) {
  if (len == 0) return;
  size_t n = 0;
  if (src != nullptr) {
    for (; *src != '\0' && n + 1 < len; src++) {
      if (*src == '"') {
        // The quote and its backslash must both fit.
        if (n + 2 >= len) break;
        dst[n++] = '\\';
      }
      dst[n++] = *src;
    }
  }
  dst[n] = '\0';
}

}  // extern "C"

namespace {

// Describes the child by the card's own strings when both are present and by its numeric ids
// otherwise. It returns 0 on each path, so a missing description does not stop the attach in
// attach_function.
int pccard_set_default_descr(device_t dev) {
  const char *vendorstr = nullptr, *prodstr = nullptr;
  uint32_t vendor = 0, prod = 0;
  if (pccard_get_cis_str(dev, PCCARD_IVAR_VENDOR_STR, &vendorstr) != 0) return 0;
  if (pccard_get_cis_str(dev, PCCARD_IVAR_PRODUCT_STR, &prodstr) != 0) return 0;
  if (pccard_get_vendor(dev, &vendor) != 0) return 0;
  if (pccard_get_product(dev, &prod) != 0) return 0;
  char str[kDescSize];
  if (vendorstr != nullptr && prodstr != nullptr)
    snprintf(str, sizeof str, "%s %s", vendorstr, prodstr);
  else
    snprintf(str, sizeof str, "vendor=0x%x product=0x%x", vendor, prod);
  // The copying form is needed because str lives on this function's stack.
  device_set_desc_copy(dev, str);
  return 0;
}

// Gives the child a record, a device and a configuration, powers the
// socket when nothing else holds it, and enables and attaches the function.
void attach_function(device_t dev, pccard_function *pf) {
  pccard_softc *sc = softc(dev);
  auto *ivar = static_cast<pccard_ivar *>(malloc(sizeof(pccard_ivar), M_DEVBUF, M_WAITOK | M_ZERO));
  if (ivar == nullptr) return;
  resource_list_init(&ivar->resources);
  device_t child = device_add_child(dev, nullptr, -1);
  if (child == nullptr) {
    free(ivar, M_DEVBUF);
    return;
  }
  // The ivars and both links come before pccard_function_init, which finds the resource list
  // through pf->dev.
  device_set_ivars(child, ivar);
  ivar->fcn = pf;
  pf->dev = child;
  pccard_function_init(pf);
  if (sc->sc_enabled_count == 0) (void)POWER_ENABLE_SOCKET(device_get_parent(dev), dev);
  if (pccard_function_enable(pf) == 0 && pccard_set_default_descr(child) == 0 && device_probe_and_attach(child) == 0) {
    dump_ccrs(pf, true);
  } else if (pf->cfe != nullptr) {
    // The child itself stays when no driver takes it, so that pccard_driver_added can offer it
    // again. Only the enabling is undone, and if that was what failed, the call returns at once.
    pccard_function_disable(pf);
  }
}

int pccard_detach_card_impl(device_t dev);

// Called on insertion. Returns 0 once the functions have been tried, even if no driver attached; 1
// for an unreadable or empty card; or the error of a driver that refuses to leave when an earlier
// card is still recorded.
int pccard_attach_card(device_t dev) {
  pccard_softc *sc = softc(dev);
  if (!functions(sc).empty()) {
    if (verbose()) device_printf(dev, "Card already inserted.\n");
    // The parse below replaces the function records; the children that
    // still use them go first.
    if (int err = pccard_detach_card_impl(dev)) return err;
  }
  DEVPRINTF(dev, "chip_socket_enable\n");
  (void)POWER_ENABLE_SOCKET(device_get_parent(dev), dev);
  DEVPRINTF(dev, "read_cis\n");
  pccard_read_cis(sc);
  DEVPRINTF(dev, "check_cis_quirks\n");
  // Quirks are applied after the parse and before the checks below, so the error flag and the
  // function list are judged as they stand after both steps.
  pccard_check_cis_quirks(dev);

  if (sc->card.error) {
    device_printf(dev, "CARD ERROR!\n");
    return 1;
  }
  if (functions(sc).empty()) {
    device_printf(dev, "Card has no functions!\n");
    return 1;
  }
  if (verbose()) pccard_print_cis(dev);
  DEVPRINTF(dev, "functions scanning\n");

  int i = 0;
  // All usable functions are initialised before the first is attached, because enabling one walks
  // the whole list in its debug dump and reaches the softc through pf->sc.
  for (pccard_function *pf : iterate(functions(sc))) {
    if (entries(pf).empty()) {
      device_printf(dev, "Function %d has no config entries.!\n", i);
    } else {
      pf->sc = sc;
      pf->cfe = nullptr;
      pf->dev = nullptr;
    }
    i++;
  }
  DEVPRINTF(dev, "Card has %d functions. pccard_mfc is %d\n", i, pccard_mfc(sc) ? 1 : 0);

  for (pccard_function *pf : iterate(functions(sc)))
    if (!entries(pf).empty()) attach_function(dev, pf);
  return 0;
}

// Removes the children one by one and stops at the first driver that refuses, leaving the function
// list in place. Functions already removed have a null dev, so a later call skips them and carries
// on from the one that refused.
int pccard_detach_card_impl(device_t dev) {
  pccard_softc *sc = softc(dev);
  for (pccard_function *pf : iterate(functions(sc))) {
    if (pf->dev == nullptr) continue;
    if (int err = card_detach_function(pf->dev)) return err;
    // The order matters: pccard_function_free does nothing while the function is enabled, and both
    // calls need the child's ivars, which go last.
    if (pf->cfe != nullptr) pccard_function_disable(pf);
    pccard_function_free(pf);
    // Fetched before the child is deleted, since the device is the only way to reach it here.
    pccard_ivar *ivar = ivar_of(pf->dev);
    (void)device_delete_child(dev, pf->dev);
    free(ivar, M_DEVBUF);
    pf->dev = nullptr;
  }
  // The socket is switched off only when no function still counts as enabled. The records are
  // freed after this because the loop above was still using them.
  if (sc->sc_enabled_count == 0) (void)POWER_DISABLE_SOCKET(device_get_parent(dev), dev);
  pccard_free_functions(&sc->card);
  functions(sc).init();
  return 0;
}

int pccard_detach_card(device_t dev) { return pccard_detach_card_impl(dev); }

int pccard_probe(device_t dev) {
  device_set_desc(dev, "16-bit PCCard bus");
  return 0;
}

int pccard_attach(device_t dev) {
  pccard_softc *sc = softc(dev);
  sc->dev = dev;
  sc->sc_enabled_count = 0;
  if (int err = pccard_device_create(sc)) return err;
  // The list must be initialised before the first insertion, because pccard_attach_card begins by
  // testing whether it is empty. The ids start at -1, so no real id shows before a CIS has been
  // read.
  functions(sc).init();
  sc->card.cis1_major = sc->card.cis1_minor = -1;
  sc->card.manufacturer = sc->card.product = -1;
  return bus_generic_attach(dev);
}

int pccard_detach(device_t dev) {
  (void)pccard_detach_card(dev);
  (void)pccard_device_destroy(softc(dev));
  return 0;
}

// Suspending removes the card's children just as pulling the card does, so the insertion after
// resume builds them again from a new reading of the CIS.
int pccard_suspend(device_t dev) {
  (void)pccard_detach_card(dev);
  return 0;
}

// The controller examines the socket again and inserts the card anew.
int pccard_resume(device_t) { return 0; }

int pccard_print_child(device_t dev, device_t child) {
  pccard_ivar *devi = ivar_of(child);
  resource_list *rl = &devi->resources;
  int retval = bus_print_child_header(dev, child);
  retval += printf(" at");
  retval += print_resources(rl, "port", SYS_RES_IOPORT, kNumPorts, "%#lx");
  retval += print_resources(rl, "iomem", SYS_RES_MEMORY, kNumMem, "%#lx");
  retval += print_resources(rl, "irq", SYS_RES_IRQ, kNumIrq, "%ld");
  if (devi->fcn != nullptr)
    retval += printf(" function %d config %d", devi->fcn->number, devi->fcn->cfe ? devi->fcn->cfe->number : -1);
  retval += bus_print_child_footer(dev, child);
  return retval;
}

// Offers a newly loaded driver the functions that no driver holds. They were disabled after their
// last failed probe, so each is enabled again before it is probed and disabled if the new driver
// does not take it either.
void pccard_driver_added(device_t dev, driver_t *driver) {
  DEVICE_IDENTIFY(driver, dev);
  for (pccard_function *pf : iterate(functions(softc(dev)))) {
    if (entries(pf).empty() || pf->dev == nullptr) continue;
    if (device_get_state(pf->dev) != DS_NOTPRESENT) continue;
    if (pccard_function_enable(pf) == 0 && device_probe_and_attach(pf->dev) == 0)
      dump_ccrs(pf, true);
    else if (pf->cfe != nullptr)
      pccard_function_disable(pf);
  }
}

// Disables the function when its driver leaves while the card stays in. The child and its reserved
// resources remain, ready for another driver.
void pccard_child_detached(device_t, device_t dev) {
  pccard_ivar *ivar = ivar_of(dev);
  if (ivar != nullptr && ivar->fcn != nullptr && ivar->fcn->cfe != nullptr) pccard_function_disable(ivar->fcn);
}

// Lends the child a resource the bus holds, allocating it first if the list has none under that
// rid. A reserved resource is lent as recorded, whatever range was asked for. Requests from
// devices further down are passed to the bus's parent.
rman_resource *pccard_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start, uint32_t end,
                                     uint32_t count, u_int flags) {
  if (device_get_parent(child) != dev)
    return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type, rid, start, end, count, flags);
  resource_list *rl = &ivar_of(child)->resources;
  resource_list_entry *rle = resource_list_find(rl, type, *rid);
  // Start 0, end all ones and count 1 together mean that the child wants whatever was reserved
  // under this rid. If nothing is recorded there, no range is known and the request fails.
  const bool isdefault = start == 0 && end == ~0u && count == 1;
  if (rle == nullptr && isdefault) return nullptr;
  if (rle == nullptr || rle->res == nullptr) {
    if (rle != nullptr && isdefault) {
      start = rle->start;
      end = rle->end;
      count = rle->count;
    }
    // Activation is held back here and done below, after the resource has been marked as the
    // child's. That way it passes through pccard_activate_resource, which sets the card's I/O
    // base.
    rman_resource *r = bus_alloc_resource(dev, type, rid, start, end, count, flags & ~RF_ACTIVE);
    if (r == nullptr) {
      device_printf(dev, "WARNING: Resource not reserved by pccard\n");
      return nullptr;
    }
    rle = resource_list_add(rl, type, *rid, rman_get_start(r), rman_get_end(r), count);
    if (rle == nullptr) {
      (void)bus_release_resource(dev, type, *rid, r);
      return nullptr;
    }
    rle->res = r;
  }
  // Lent already.
  if (rman_get_device(rle->res) != dev) return nullptr;
  rman_set_device(rle->res, child);
  if ((flags & RF_ACTIVE) && BUS_ACTIVATE_RESOURCE(dev, child, type, *rid, rle->res) != 0) {
    // The loan is undone when activation fails; otherwise a second try would find the resource
    // already lent.
    rman_set_device(rle->res, dev);
    return nullptr;
  }
  return rle->res;
}

// Ends the child's loan without freeing the resource, so the same or another driver can ask for it
// again. The release to the system happens in pccard_function_free.
int pccard_release_resource(device_t dev, device_t child, int type, int rid, rman_resource *r) {
  if (device_get_parent(child) != dev) return BUS_RELEASE_RESOURCE(device_get_parent(dev), child, type, rid, r);
  resource_list_entry *rle = resource_list_find(&ivar_of(child)->resources, type, rid);
  if (rle == nullptr) {
    device_printf(dev, "Allocated resource not found, %d %x %lx %lx\n", type, rid,
                  static_cast<u_long>(rman_get_start(r)), static_cast<u_long>(rman_get_size(r)));
    return ENOENT;
  }
  if (rle->res == nullptr) {
    device_printf(dev, "Allocated resource not recorded\n");
    return ENOENT;
  }
  if (rman_get_flags(r) & RF_ACTIVE) {
    // If deactivation fails, the resource stays marked as the child's and the error is returned.
    if (int err = BUS_DEACTIVATE_RESOURCE(dev, child, type, rid, r)) return err;
  }
  // The bus keeps it until the card goes.
  rman_set_device(r, dev);
  return 0;
}

int pccard_activate_resource(device_t dev, device_t child, int type, int rid, rman_resource *r) {
  // On a multi-function card each function decodes its own I/O range, so the registers are given
  // the range before it is switched on. Single-function cards and indirect children skip this
  // step.
  if (type == SYS_RES_IOPORT && device_get_parent(child) == dev && pccard_mfc(softc(dev))) {
    pccard_function *pf = ivar_of(child)->fcn;
    // Without its CCR mapping (function not enabled) there are no registers to write.
    if (pf != nullptr && pf->ccr_res != nullptr)
      pccard_mfc_adjust_iobase(pf, rman_get_start(r), 0, rman_get_size(r));
  }
  return bus_generic_activate_resource(dev, child, type, rid, r);
}

int pccard_deactivate_resource(device_t dev, device_t child, int type, int rid, rman_resource *r) {
  return bus_generic_deactivate_resource(dev, child, type, rid, r);
}

void pccard_intr(void *arg) {
  auto *pf = static_cast<pccard_function *>(arg);
  if (pccard_mfc(pf->sc)) {
    // Functions share the line: only the one whose request is pending runs.
    const uint8_t reg = pccard_ccr_read(pf, PCCARD_CCR_STATUS);
    if (!(reg & PCCARD_CCR_STATUS_INTR)) return;
    // The request bit is cleared before the driver's handler runs, and the other status bits are
    // written back as they were read.
    pccard_ccr_write(pf, PCCARD_CCR_STATUS, reg & ~PCCARD_CCR_STATUS_INTR);
  }
  // pccard_setup_intr hooks this routine before it stores the driver's handler, so the pointer can
  // still be null here.
  if (pf->intr_handler != nullptr) pf->intr_handler(pf->intr_handler_arg);
}

// Registers pccard_intr with the function record as its argument and keeps the driver's own
// handler in that record. There is room for just one, so a second setup without a teardown panics.
int pccard_setup_intr(device_t dev, device_t child, rman_resource *irq, int flags, driver_intr_t *intr, void *arg,
                      void **cookiep) {
  pccard_function *pf = ivar_of(child)->fcn;
  if (pf->intr_handler != nullptr) panic("Only one interrupt handler per function allowed");
  int err = bus_generic_setup_intr(dev, child, irq, flags, pccard_intr, pf, cookiep);
  if (err != 0) return err;
  pf->intr_handler = intr;
  pf->intr_handler_arg = arg;
  pf->intr_handler_cookie = *cookiep;
  // Multi-function cards must also be told to let this function raise requests. This is done last,
  // once the handler is in place.
  if (pccard_mfc(softc(dev)))
    pccard_ccr_write(pf, PCCARD_CCR_OPTION, pccard_ccr_read(pf, PCCARD_CCR_OPTION) | PCCARD_CCR_OPTION_IREQ_ENABLE);
  return 0;
}

int pccard_teardown_intr(device_t dev, device_t child, rman_resource *r, void *cookie) {
  pccard_function *pf = ivar_of(child)->fcn;
  // The card is told to stop raising requests before the handler goes, the reverse of the setup
  // order.
  if (pccard_mfc(softc(dev)))
    pccard_ccr_write(pf, PCCARD_CCR_OPTION,
                     pccard_ccr_read(pf, PCCARD_CCR_OPTION) & ~PCCARD_CCR_OPTION_IREQ_ENABLE);
  int err = bus_generic_teardown_intr(dev, child, r, cookie);
  // The record is cleared only on success. A null handler is what permits a new setup and keeps
  // pccard_function_disable from tearing down twice.
  if (err == 0) {
    pf->intr_handler = nullptr;
    pf->intr_handler_arg = nullptr;
    pf->intr_handler_cookie = nullptr;
  }
  return err;
}

// Types other than the three listed have no valid rid. The CCR windows use memory rids from
// kNumMem up, so a child cannot set one of them through pccard_set_resource.
bool rid_in_limits(int type, int rid) {
  if (rid < 0) return false;
  switch (type) {
    case SYS_RES_IOPORT: return rid < kNumPorts;
    case SYS_RES_MEMORY: return rid < kNumMem;
    case SYS_RES_IRQ: return rid < kNumIrq;
    default: return false;
  }
}

// Records a range for the child and reserves it at once in the bus's name, ready for
// pccard_alloc_resource to lend. The end is inclusive: start 0x300 with count 16 gives 0x30F. If
// the allocation fails, the entry stays in the list without a resource.
int pccard_set_resource(device_t dev, device_t child, int type, int rid, uint32_t start, uint32_t count) {
  if (!rid_in_limits(type, rid)) return EINVAL;
  resource_list *rl = &ivar_of(child)->resources;
  resource_list_entry *rle = resource_list_find(rl, type, rid);
  // An entry that holds a resource already is not overwritten: that resource would be lost.
  if (rle != nullptr && rle->res != nullptr) return EBUSY;
  const uint32_t end = start + count - 1;
  if (resource_list_add(rl, type, rid, start, end, count) == nullptr) return ENOMEM;
  int r_rid = rid;
  rman_resource *r = bus_alloc_resource(dev, type, &r_rid, start, end, count, 0);
  if (r == nullptr) return ENOMEM;
  resource_list_find(rl, type, rid)->res = r;
  return 0;
}

int pccard_get_resource(device_t, device_t child, int type, int rid, uint32_t *startp, uint32_t *countp) {
  resource_list_entry *rle = resource_list_find(&ivar_of(child)->resources, type, rid);
  if (rle == nullptr) return ENOENT;
  if (startp != nullptr) *startp = rle->start;
  if (countp != nullptr) *countp = rle->count;
  return 0;
}

void pccard_delete_resource(device_t, device_t child, int type, int rid) {
  resource_list_delete(&ivar_of(child)->resources, type, rid);
}

void pccard_probe_nomatch(device_t bus, device_t child) {
  pccard_function *pf = ivar_of(child)->fcn;
  pccard_softc *sc = softc(bus);
  device_printf(bus, "<unknown card>");
  printf(" (manufacturer=0x%04x, product=0x%04x, function_type=%d) at function %d\n", sc->card.manufacturer,
         sc->card.product, pf->function, pf->number);
  device_printf(bus, "   CIS info: ");
  // The strings are printed up to the first missing one, so a string after a gap is not shown.
  for (int i = 0; i < PCCARD_CIS_STRINGS && sc->card.cis1_info[i] != nullptr; i++)
    printf("%s%s", i > 0 ? ", " : "", sc->card.cis1_info[i]);
  printf("\n");
}

// The type written through result depends on which variable is asked for, so the caller's storage
// must match it: a 6-byte buffer, a 16-bit value or a full word. An unknown variable gives EINVAL
// and leaves result untouched.
int pccard_read_ivar(device_t bus, device_t child, int which, uintptr_t *result) {
  pccard_function *pf = ivar_of(child) != nullptr ? ivar_of(child)->fcn : nullptr;
  if (pf == nullptr) panic("No pccard function pointer");
  pccard_card *card = &softc(bus)->card;
  switch (which) {
    case PCCARD_IVAR_ETHADDR: {
      // The caller's buffer holds a 6-byte node id; a longer one in the CIS
      // is cut to it.
      size_t n = pf->pf_u.pf_funce_lan.pf_lan_nidlen;
      if (n > kNodeIdSize) n = kNodeIdSize;
      memcpy(result, pf->pf_u.pf_funce_lan.pf_lan_nid, n);
      return 0;
    }
    // The cast to 32 bits first keeps an unset id of -1 from being sign-extended: it reads as
    // 0xFFFFFFFF.
    case PCCARD_IVAR_VENDOR: *result = static_cast<uint32_t>(card->manufacturer); return 0;
    case PCCARD_IVAR_PRODUCT: *result = static_cast<uint32_t>(card->product); return 0;
    case PCCARD_IVAR_PRODEXT: {
      // Copies exactly two bytes, so whatever the caller has beyond them is left as it was.
      const uint16_t v = card->prodext;
      memcpy(result, &v, sizeof v);
      return 0;
    }
    case PCCARD_IVAR_FUNCTION_NUMBER: *result = static_cast<uintptr_t>(pf->number); return 0;
    // The four string variables must be numbered in a row, in the order of cis1_info, for the
    // subtraction below to pick the right one. The result is a pointer to the card's own string,
    // not a copy, and may be null.
    case PCCARD_IVAR_VENDOR_STR:
    case PCCARD_IVAR_PRODUCT_STR:
    case PCCARD_IVAR_CIS3_STR:
    case PCCARD_IVAR_CIS4_STR:
      *result = reinterpret_cast<uintptr_t>(card->cis1_info[which - PCCARD_IVAR_VENDOR_STR]);
      return 0;
    case PCCARD_IVAR_FUNCTION: *result = static_cast<uintptr_t>(static_cast<intptr_t>(pf->function)); return 0;
    default: return EINVAL;
  }
}

int pccard_child_location_str(device_t, device_t child, char *buf, size_t buflen) {
  snprintf(buf, buflen, "function=%d", ivar_of(child)->fcn->number);
  return 0;
}

int pccard_child_pnpinfo_str(device_t bus, device_t child, char *buf, size_t buflen) {
  pccard_function *pf = ivar_of(child)->fcn;
  pccard_card *card = &softc(bus)->card;
  char vendor[kQuotedSize], product[kQuotedSize];
  // Quotes inside the card's strings are escaped so that they cannot end the quoted fields early.
  // Each string is cut to 127 bytes, backslashes included.
  pccard_safe_quote(vendor, card->cis1_info[0], sizeof vendor);
  pccard_safe_quote(product, card->cis1_info[1], sizeof product);
  snprintf(buf, buflen,
           "manufacturer=0x%04x product=0x%04x cisvendor=\"%s\" cisproduct=\"%s\" function_type=%d",
           card->manufacturer, card->product, vendor, product, pf->function);
  return 0;
}

int pccard_set_res_flags(device_t bus, device_t child, int type, int rid, uint32_t flags) {
  return CARD_SET_RES_FLAGS(device_get_parent(bus), child, type, rid, flags);
}

int pccard_set_memory_offset(device_t bus, device_t child, int rid, uint32_t offset, uint32_t *deltap) {
  return CARD_SET_MEMORY_OFFSET(device_get_parent(bus), child, rid, offset, deltap);
}

// Walks a driver's table and returns the first entry that is taken, or null. The table ends at an
// entry whose vendor is 0. Entries may be larger structures that begin with a pccard_product,
// which is why the step is ent_size bytes and not one pointer increment.
const pccard_product *pccard_do_product_lookup(device_t, device_t dev, const pccard_product *tab, size_t ent_size,
                                               pccard_product_match_t *matchfn) {
  uint32_t vendor = 0, prod = 0;
  const char *cis[PCCARD_CIS_STRINGS] = {};
  if (pccard_get_vendor(dev, &vendor) != 0 || pccard_get_product(dev, &prod) != 0) return nullptr;
  for (int i = 0; i < PCCARD_CIS_STRINGS; i++)
    if (pccard_get_cis_str(dev, PCCARD_IVAR_VENDOR_STR + i, &cis[i]) != 0) return nullptr;
  for (const pccard_product *ent = tab; ent->pp_vendor != 0;
       ent = reinterpret_cast<const pccard_product *>(reinterpret_cast<const char *>(ent) + ent_size)) {
    // An entry that names no vendor, product or leading string would take any card at all, so it
    // is skipped before even matchfn sees it.
    if (ent->pp_vendor == PCCARD_VENDOR_ANY && ent->pp_product == PCCARD_PRODUCT_ANY && ent->pp_cis[0] == nullptr &&
        ent->pp_cis[1] == nullptr) {
      if (ent->pp_name != nullptr) device_printf(dev, "Total wildcard entry ignored for %s\n", ent->pp_name);
      continue;
    }
    int matches = 1;
    if (ent->pp_vendor != PCCARD_VENDOR_ANY && ent->pp_vendor != vendor) matches = 0;
    if (matches && ent->pp_product != PCCARD_PRODUCT_ANY && ent->pp_product != prod) matches = 0;
    // Null strings in the entry match anything, but a string the entry names must be present on
    // the card and equal in full.
    for (int i = 0; matches && i < PCCARD_CIS_STRINGS; i++)
      if (ent->pp_cis[i] != nullptr && (cis[i] == nullptr || strcmp(ent->pp_cis[i], cis[i]) != 0)) matches = 0;
    // The driver's routine has the last word: it is also called for entries that did not match,
    // and may take those or refuse ones that did.
    if (matchfn != nullptr) matches = matchfn(dev, ent, matches);
    if (matches) return ent;
  }
  return nullptr;
}

int pccard_compat_do_probe(device_t, device_t child) { return CARD_COMPAT_MATCH(child); }

int pccard_compat_do_attach(device_t, device_t child) {
  int res = CARD_COMPAT_PROBE(child);
  // Only a positive result is an error. Zero and negative values are both successful probe
  // answers, so the attach goes ahead.
  if (res > 0) return res;
  return CARD_COMPAT_ATTACH(child);
}

// Attribute memory in the CCRs' 1 KiB block is read through their mapping;
// elsewhere the mapping is moved there for the access and back after it.
template <class Access>
int attr_access(device_t bus, device_t child, int offset, Access access) {
  pccard_function *pf = ivar_of(child)->fcn;
  // A function that is not enabled has no mapping to reach the card through.
  if (pf->ccr_res == nullptr) return ENXIO;
  const uint32_t off = static_cast<uint32_t>(offset);
  // Two offsets share a block when their division by 1024 agrees. With ccr_base 0x3F8, offset
  // 0x3FA lies in block 0 and is reached at pf_ccr_offset + 2, while 0x400 lies in block 1 and
  // needs the window moved.
  if (off / kCcrWindowSize == pf->ccr_base / kCcrWindowSize) {
    // The mapping starts at the CCR base's distance before it.
    access(pf, pf->pf_ccr_offset + (off - pf->ccr_base));
    return 0;
  }
  // The moved window's offset goes to a local, so pf_ccr_offset keeps describing the register
  // position. If the move fails, the card is not touched.
  uint32_t delta = 0;
  if (int err = CARD_SET_MEMORY_OFFSET(bus, bus, pf->ccr_rid, off, &delta)) return err;
  access(pf, delta);
  (void)CARD_SET_MEMORY_OFFSET(bus, bus, pf->ccr_rid, pf->ccr_base, &pf->pf_ccr_offset);
  return 0;
}

int pccard_attr_read_impl(device_t bus, device_t child, int offset, uint8_t *val) {
  return attr_access(bus, child, offset, [val](pccard_function *pf, uint32_t at) { *val = ccr_byte(pf, at); });
}

int pccard_attr_write_impl(device_t bus, device_t child, int offset, uint8_t val) {
  return attr_access(bus, child, offset, [val](pccard_function *pf, uint32_t at) { set_ccr_byte(pf, at, val); });
}

// The offset is relative to the CCR base, as in pccard_ccr_read, whereas pccard_attr_read_impl
// takes an offset in attribute memory.
int pccard_ccr_read_impl(device_t, device_t child, int offset, uint8_t *val) {
  pccard_function *pf = ivar_of(child)->fcn;
  // Without the CCR mapping (function not enabled) there are no registers to read.
  if (pf->ccr_res == nullptr) return ENXIO;
  *val = pccard_ccr_read(pf, offset);
  device_printf(child, "ccr_read of %#x (%#x) is %#x\n", offset, pf->pf_ccr_offset, *val);
  return 0;
}

int pccard_ccr_write_impl(device_t, device_t child, int offset, uint8_t val) {
  pccard_function *pf = ivar_of(child)->fcn;
  // Without the CCR mapping (function not enabled) there are no registers to write.
  if (pf->ccr_res == nullptr) return ENXIO;
  device_printf(child, "ccr_write of %#x to %#x (%#x)\n", val, offset, pf->pf_ccr_offset);
  // Writes the byte directly, without the ccr_mask test that pccard_ccr_write applies.
  set_ccr_byte(pf, pf->pf_ccr_offset + static_cast<uint32_t>(offset), val);
  return 0;
}

const kobj_method_entry pccard_methods[] = {
    KOBJMETHOD(device_probe, pccard_probe),
    KOBJMETHOD(device_attach, pccard_attach),
    KOBJMETHOD(device_detach, pccard_detach),
    KOBJMETHOD(device_shutdown, bus_generic_shutdown),
    KOBJMETHOD(device_suspend, pccard_suspend),
    KOBJMETHOD(device_resume, pccard_resume),
    KOBJMETHOD(bus_print_child, pccard_print_child),
    KOBJMETHOD(bus_driver_added, pccard_driver_added),
    KOBJMETHOD(bus_child_detached, pccard_child_detached),
    KOBJMETHOD(bus_alloc_resource, pccard_alloc_resource),
    KOBJMETHOD(bus_release_resource, pccard_release_resource),
    KOBJMETHOD(bus_activate_resource, pccard_activate_resource),
    KOBJMETHOD(bus_deactivate_resource, pccard_deactivate_resource),
    KOBJMETHOD(bus_setup_intr, pccard_setup_intr),
    KOBJMETHOD(bus_teardown_intr, pccard_teardown_intr),
    KOBJMETHOD(bus_set_resource, pccard_set_resource),
    KOBJMETHOD(bus_get_resource, pccard_get_resource),
    KOBJMETHOD(bus_delete_resource, pccard_delete_resource),
    KOBJMETHOD(bus_probe_nomatch, pccard_probe_nomatch),
    KOBJMETHOD(bus_read_ivar, pccard_read_ivar),
    KOBJMETHOD(bus_child_pnpinfo_str, pccard_child_pnpinfo_str),
    KOBJMETHOD(bus_child_location_str, pccard_child_location_str),
    KOBJMETHOD(card_set_res_flags, pccard_set_res_flags),
    KOBJMETHOD(card_set_memory_offset, pccard_set_memory_offset),
    KOBJMETHOD(card_attach_card, pccard_attach_card),
    KOBJMETHOD(card_detach_card, pccard_detach_card),
    KOBJMETHOD(card_do_product_lookup, pccard_do_product_lookup),
    KOBJMETHOD(card_compat_do_probe, pccard_compat_do_probe),
    KOBJMETHOD(card_compat_do_attach, pccard_compat_do_attach),
    KOBJMETHOD(card_cis_scan, pccard_scan_cis),
    KOBJMETHOD(card_attr_read, pccard_attr_read_impl),
    KOBJMETHOD(card_attr_write, pccard_attr_write_impl),
    KOBJMETHOD(card_ccr_read, pccard_ccr_read_impl),
    KOBJMETHOD(card_ccr_write, pccard_ccr_write_impl),
    KOBJMETHOD_END,
};

}  // namespace

extern "C" {
devclass_t pccard_devclass;
// The softc size given here is what makes the cast in softc() valid for devices of this driver.
DEFINE_CLASS_0(pccard, pccard_driver, pccard_methods, sizeof(pccard_softc));
}

// The same driver is registered under two parent bus drivers, so the bus can attach below either
// kind of controller.
DRIVER_MODULE(pccard, cbb, pccard_driver, pccard_devclass, nullptr, nullptr);
DRIVER_MODULE(pccard, pcic, pccard_driver, pccard_devclass, nullptr, nullptr);
MODULE_VERSION(pccard, 1);
