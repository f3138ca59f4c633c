// The GPIO chip drivers. The LPC bridge of the ICH family keeps one bit per
// line in each of its GPIO registers and routes general-purpose input
// events and the power button to the SCI interrupt through its power-
// management block; the SMSC super-I/O keeps a configuration register per
// line and a data byte per group of lines in its runtime block. Each chip
// gets a table of the eight chip operations; the chipset's table also
// takes the SCI and turns the machine off through the sleep registers.

#include "dev/gpio/gpio_chips.h"

#include "dev/pci/pci_isab.h"
#include "dev/pci/pcivar.h"
#include "machine/cpufunc.h"
#include "platform/qrv_re.h"
#include "sys/eventhandler.h"
#include "sys/reboot.h"
#include "sys/rman.h"
#include "sys/systm.h"

#include <initializer_list>

extern "C" {
device_t lpc_dev;
const int gpio_on = 1;
}

namespace {

eventhandler_tag power_off_tag;

// --- Bit access ----------------------------------------------------------------------

uint8_t rd(u_int port) { return inb(port); }
void wr(u_int port, uint8_t v) { outb(port, v); }

int get_bit(u_int port, int pin) {
  int v = 0;
  gpio_getset_pin(0, port, pin, &v);
  return v;
}
void put_bit(u_int port, int pin, int v) { gpio_getset_pin(1, port, pin, &v); }

// --- ICH GPIO block ------------------------------------------------------------------

constexpr u_int kIchSel = 0x00, kIchIo = 0x04, kIchLvl = 0x0c, kIchBlink = 0x18, kIchInv = 0x2c;
// Function select, direction and level of pins 32..63.
constexpr u_int kIchSel2 = 0x30, kIchIo2 = 0x34, kIchLvl2 = 0x38;
constexpr u_int kPm1Sts = 0x00, kPm1En = 0x02, kPm1Cnt = 0x04, kPm1CntHi = 0x05;
constexpr u_int kGpeStsIch2 = 0x2c, kGpeStsIch4 = 0x2a, kGpeEn = 0x2e;
constexpr int kPwrBtnBit = 8, kSciEnBit = 0, kSlpTypShift = 2, kSlpTypWidth = 3, kSlpEnBit = 5;
constexpr int kBridgeGpiRoute = 0xb8, kBridgeSciRoute = 0x44;
constexpr uint32_t kIch2 = 0x24408086, kIch4 = 0x24C08086, kIch6 = 0x24D08086, kIch5r = 0x25A18086,
                   kIch6b = 0x26408086;

u_int gpio_base() { return gpio_iobase[0]; }
u_int pm_base() { return gpio_pmbase[0]; }

bool in(uint8_t pin, std::initializer_list<uint8_t> set) {
  for (uint8_t p : set)
    if (p == pin) return true;
  return false;
}
bool ichx_blink_pin(uint8_t pin) { return in(pin, {18, 19, 25, 27, 28}); }
bool ich6_blink_pin(uint8_t pin) { return in(pin, {25, 27, 28}); }

// The register of a line: bank 0 at reg, or the second bank of the ICH6
// table for pins 32 up.
struct ich_reg {
  u_int port;
  int pin;
};
ich_reg ichx_reg(u_int reg, uint8_t pin) { return {gpio_base() + reg, pin}; }
ich_reg ich6_reg(u_int reg, uint8_t pin) {
  if (pin < 32) return {gpio_base() + reg, pin};
  u_int reg2 = reg == kIchSel ? kIchSel2 : reg == kIchIo ? kIchIo2 : kIchLvl2;
  return {gpio_base() + reg2, pin - 32};
}

template <ich_reg (*Reg)(u_int, uint8_t)>
int ich_set(u_int reg, uint8_t pin, int v) {
  ich_reg r = Reg(reg, pin);
  put_bit(r.port, r.pin, v);
  return 0;
}
template <ich_reg (*Reg)(u_int, uint8_t)>
int ich_get(u_int reg, uint8_t pin) {
  ich_reg r = Reg(reg, pin);
  return get_bit(r.port, r.pin);
}

int set_led_on(ich_reg (*reg)(u_int, uint8_t), bool blink_pin, uint8_t pin, int state) {
  ich_reg lvl = reg(kIchLvl, pin);
  if (!blink_pin) {
    put_bit(lvl.port, lvl.pin, state != 0);
    return 0;
  }
  put_bit(lvl.port, lvl.pin, state == 3);
  put_bit(gpio_base() + kIchBlink, pin, state == 1 || state == 2);
  return 0;
}
int get_led_on(ich_reg (*reg)(u_int, uint8_t), bool blink_pin, uint8_t pin, int *state) {
  if (blink_pin && get_bit(gpio_base() + kIchBlink, pin)) {
    *state = 1;
    return 0;
  }
  ich_reg lvl = reg(kIchLvl, pin);
  *state = get_bit(lvl.port, lvl.pin) ? 3 : 0;
  return 0;
}

}  // namespace

extern "C" {

void gpio_getset_pin(int set, u_int port, int pin, int *value) {
  u_int p = port + static_cast<u_int>(pin) / 8;
  uint8_t bit = static_cast<uint8_t>(1u << (pin % 8));
  uint8_t b = rd(p);
  if (!set) {
    *value = (b & bit) != 0;
    return;
  }
  wr(p, static_cast<uint8_t>(*value ? b | bit : b & ~bit));
}

void gpio_getset_bits(int set, u_int port, int shift, int width, int *value) {
  uint8_t mask = static_cast<uint8_t>(((1u << width) - 1) << shift);
  uint8_t b = rd(port);
  if (!set) {
    *value = (b & mask) >> shift;
    return;
  }
  wr(port, static_cast<uint8_t>((b & ~mask) | ((static_cast<u_int>(*value) << shift) & mask)));
}

int gpio_ichx_select_io(uint8_t pin, int v) { return ich_set<ichx_reg>(kIchIo, pin, v); }
int gpio_ichx_select_usage(uint8_t pin, int code) { return ich_set<ichx_reg>(kIchSel, pin, code); }
int gpio_ichx_select_polarity(uint8_t pin, int v) { return ich_set<ichx_reg>(kIchInv, pin, v); }
int gpio_ichx_set_level(uint8_t pin, int v) { return ich_set<ichx_reg>(kIchLvl, pin, v); }
int gpio_ichx_get_level(uint8_t pin, int *v) {
  *v = ich_get<ichx_reg>(kIchLvl, pin);
  return 0;
}
int gpio_ichx_set_led(uint8_t pin, int state) { return set_led_on(ichx_reg, ichx_blink_pin(pin), pin, state); }
int gpio_ichx_get_led(uint8_t pin, int *state) { return get_led_on(ichx_reg, ichx_blink_pin(pin), pin, state); }

int gpio_ich6_select_io(uint8_t pin, int v) { return ich_set<ich6_reg>(kIchIo, pin, v); }
int gpio_ich6_select_usage(uint8_t pin, int code) { return ich_set<ich6_reg>(kIchSel, pin, code); }
int gpio_ich6_select_polarity(uint8_t pin, int v) {
  // The second bank has no inversion register.
  return pin < 32 ? ich_set<ich6_reg>(kIchInv, pin, v) : 0;
}
int gpio_ich6_set_level(uint8_t pin, int v) { return ich_set<ich6_reg>(kIchLvl, pin, v); }
int gpio_ich6_get_level(uint8_t pin, int *v) {
  *v = ich_get<ich6_reg>(kIchLvl, pin);
  return 0;
}
int gpio_ich6_set_led(uint8_t pin, int state) { return set_led_on(ich6_reg, ich6_blink_pin(pin), pin, state); }
int gpio_ich6_get_led(uint8_t pin, int *state) { return get_led_on(ich6_reg, ich6_blink_pin(pin), pin, state); }

}  // extern "C"

namespace {

int ich_sci(u_int gpe_sts, uint8_t pin, int command, int *result) {
  u_int pm = pm_base();
  switch (command) {
    case GPIO_SCI_ENABLE: {
      put_bit(pm + kGpeEn, pin, 1);
      if (lpc_dev == nullptr) return 0;  // a table registered by hand, without its bridge
      uint32_t route = pci_read_config(lpc_dev, kBridgeGpiRoute, 4);
      route |= static_cast<uint32_t>(uint64_t{2} << (2 * pin));
      pci_write_config(lpc_dev, kBridgeGpiRoute, route, 4);
      return 0;
    }
    case GPIO_SCI_DISABLE: put_bit(pm + kGpeEn, pin, 0); return 0;
    case GPIO_SCI_DISABLE_ALL:
      wr(pm + kGpeEn, 0);
      wr(pm + kGpeEn + 1, 0);
      return 0;
    case GPIO_SCI_CLEAR: gpio_getset_pin(1, pm + gpe_sts, pin, const_cast<int *>(&gpio_on)); return 0;
    case GPIO_SCI_STATUS:
      if (result != nullptr) *result = get_bit(pm + gpe_sts, pin);
      return 0;
    case GPIO_SCI_PWRBTN_ARM:
      wr(pm + kPm1En, 0);
      wr(pm + kPm1En + 1, 0);
      put_bit(pm + kPm1En, kPwrBtnBit, 1);
      put_bit(pm + kPm1Cnt, kSciEnBit, 1);
      return 0;
    case GPIO_SCI_PWRBTN_STATUS: {
      int s = get_bit(pm + kPm1Sts, kPwrBtnBit);
      if (result != nullptr) *result = s;
      if (s) put_bit(pm + kPm1Sts, kPwrBtnBit, 1);
      return 0;
    }
    default: return 0;
  }
}

}  // namespace

extern "C" int gpio_ich2_sci_handle(uint8_t pin, int command, int *result) {
  return ich_sci(kGpeStsIch2, pin, command, result);
}
extern "C" int gpio_ich4_sci_handle(uint8_t pin, int command, int *result) {
  if (pin > 15) return 0;
  return ich_sci(kGpeStsIch4, pin, command, result);
}

// --- SMSC super-I/O ------------------------------------------------------------------

namespace {

constexpr u_int kSioIndex = 0x2e, kSioData = 0x2f;
constexpr uint8_t kSioEnter = 0x55, kSioExit = 0xaa;
constexpr uint8_t kSioIdReg = 0x20, kSioLdnReg = 0x07, kSioGpioLdn = 0x0a, kSioActivate = 0x30;
constexpr uint8_t kSioBaseHi = 0x60, kSioBaseLo = 0x61;
constexpr uint8_t kSmcId = 0x59, k47M172Id = 0x14;
constexpr int smc_pins_count[6] = {8, 8, 8, 4, 8, 2};

// The register offsets of one super-I/O variant.
struct smc_layout {
  u_int cfg, data;
  bool mirrored_events;  // LPC47M172: group registers counted down from the top
  bool leds;             // pins 60 and 61 have LED control registers
};
constexpr smc_layout kSmc = {0x23, 0x4a, false, true};
constexpr smc_layout k47M172 = {0x20, 0x34, true, false};

u_int sio_base() { return gpio_iobase[1]; }
int group_of(uint8_t pin) { return pin / 10; }

u_int cfg_reg(const smc_layout &l, uint8_t pin) {
  int g = group_of(pin), n = 0;
  for (int i = 1; i < g && i <= 6; i++) n += smc_pins_count[i - 1];
  return sio_base() + l.cfg + static_cast<u_int>(n + pin % 10);
}
u_int data_reg(const smc_layout &l, uint8_t pin) { return sio_base() + l.data + static_cast<u_int>(group_of(pin)); }
u_int sts_reg(const smc_layout &l, int g) {
  return l.mirrored_events ? sio_base() + 10 - static_cast<u_int>(g) : sio_base() + 4 + static_cast<u_int>(g);
}
u_int en_reg(const smc_layout &l, int g) {
  return l.mirrored_events ? sio_base() + 14 - static_cast<u_int>(g) : sio_base() + 10 + static_cast<u_int>(g);
}

int map_usage(int code) {
  switch (code) {
    case 1: return 0;
    case 2: return 1;
    case 7: return 1;
    case 3: return 2;
    default: return code;
  }
}

int smc_select_io(const smc_layout &l, uint8_t pin, int v) {
  put_bit(cfg_reg(l, pin), 0, v);
  return 0;
}
int smc_select_polarity(const smc_layout &l, uint8_t pin, int v) {
  put_bit(cfg_reg(l, pin), 1, v);
  return 0;
}
int smc_select_usage(const smc_layout &l, uint8_t pin, int code) {
  if (l.leds && pin < 60 && code == 2) code = 1;
  int f = map_usage(code);
  gpio_getset_bits(1, cfg_reg(l, pin), 2, 2, &f);
  return 0;
}
int smc_set_level(const smc_layout &l, uint8_t pin, int v) {
  put_bit(data_reg(l, pin), pin % 10, v);
  return 0;
}
int smc_get_level(const smc_layout &l, uint8_t pin, int *v) {
  *v = get_bit(data_reg(l, pin), pin % 10);
  return 0;
}
int smc_sci(const smc_layout &l, uint8_t pin, int command, int *result) {
  int g = group_of(pin), bit = pin % 10;
  switch (command) {
    case GPIO_SCI_ENABLE:
      put_bit(sts_reg(l, g), bit, 1);
      put_bit(sio_base(), 0, 1);
      put_bit(en_reg(l, g), bit, 1);
      return 0;
    case GPIO_SCI_DISABLE: put_bit(en_reg(l, g), bit, 0); return 0;
    case GPIO_SCI_DISABLE_ALL:
      for (int i = 0; i <= 4; i++) wr(en_reg(l, i), 0);
      return 0;
    case GPIO_SCI_CLEAR:
      put_bit(sts_reg(l, g), bit, 1);
      put_bit(sio_base(), 0, 1);
      return 0;
    case GPIO_SCI_STATUS:
      if (result != nullptr) *result = get_bit(sts_reg(l, g), bit);
      return 0;
    default: return 0;  // the power button is the chipset's
  }
}

// Enters configuration mode and checks the chip's id; false (and back in
// normal mode) for another chip.
bool sio_enter(uint8_t want) {
  wr(kSioIndex, kSioEnter);
  wr(kSioIndex, kSioIdReg);
  if (rd(kSioData) != want) {
    wr(kSioIndex, kSioExit);
    return false;
  }
  return true;
}
uint8_t sio_read(uint8_t reg) {
  wr(kSioIndex, reg);
  return rd(kSioData);
}
void sio_write(uint8_t reg, uint8_t v) {
  wr(kSioIndex, reg);
  wr(kSioData, v);
}
// The GPIO logical device's runtime base, activating the device first;
// leaves configuration mode.
u_int sio_runtime_base() {
  sio_write(kSioLdnReg, kSioGpioLdn);
  if (sio_read(kSioActivate) == 0) sio_write(kSioActivate, 1);
  u_int base = static_cast<u_int>(sio_read(kSioBaseHi)) << 8 | sio_read(kSioBaseLo);
  wr(kSioIndex, kSioExit);
  return base;
}

}  // namespace

extern "C" {

int gpio_smc_select_io(uint8_t pin, int v) { return smc_select_io(kSmc, pin, v); }
int gpio_smc_select_usage(uint8_t pin, int code) { return smc_select_usage(kSmc, pin, code); }
int gpio_smc_select_polarity(uint8_t pin, int v) { return smc_select_polarity(kSmc, pin, v); }
int gpio_smc_set_level(uint8_t pin, int v) { return smc_set_level(kSmc, pin, v); }
int gpio_smc_get_level(uint8_t pin, int *v) { return smc_get_level(kSmc, pin, v); }
int gpio_smc_set_led(uint8_t pin, int state) {
  if (pin >= 60) {
    int s = state & 3;
    gpio_getset_bits(1, sio_base() + 0x21 + pin, 0, 2, &s);
    return 0;
  }
  return smc_set_level(kSmc, pin, state != 0);
}
int gpio_smc_get_led(uint8_t pin, int *state) {
  if (pin >= 60) {
    gpio_getset_bits(0, sio_base() + 0x21 + pin, 0, 2, state);
    return 0;
  }
  int v;
  smc_get_level(kSmc, pin, &v);
  *state = v ? 3 : 0;
  return 0;
}
int gpio_smc_sci_handle(uint8_t pin, int command, int *result) { return smc_sci(kSmc, pin, command, result); }

int gpio_smc_47M172_select_io(uint8_t pin, int v) { return smc_select_io(k47M172, pin, v); }
int gpio_smc_47M172_select_usage(uint8_t pin, int code) { return smc_select_usage(k47M172, pin, code); }
int gpio_smc_47M172_select_polarity(uint8_t pin, int v) {
  return pin == 28 ? 0 : smc_select_polarity(k47M172, pin, v);
}
int gpio_smc_47M172_set_level(uint8_t pin, int v) { return smc_set_level(k47M172, pin, v); }
int gpio_smc_47M172_get_level(uint8_t pin, int *v) { return smc_get_level(k47M172, pin, v); }
int gpio_smc_47M172_set_led(uint8_t pin, int state) {
  return pin == 28 ? 0 : smc_set_level(k47M172, pin, state != 0);
}
int gpio_smc_47M172_get_led(uint8_t pin, int *state) {
  int v;
  smc_get_level(k47M172, pin, &v);
  *state = v ? 3 : 0;
  return 0;
}
int gpio_smc_47M172_sci_handle(uint8_t pin, int command, int *result) {
  return smc_sci(k47M172, pin, command, result);
}

const struct gpio_callbacks gpio_ich2_callbacks = {
    gpio_ichx_select_io, gpio_ichx_select_usage, gpio_ichx_select_polarity, gpio_ichx_set_level,
    gpio_ichx_set_led,   gpio_ichx_get_led,      gpio_ichx_get_level,       gpio_ich2_sci_handle};
const struct gpio_callbacks gpio_ich4_callbacks = {
    gpio_ichx_select_io, gpio_ichx_select_usage, gpio_ichx_select_polarity, gpio_ichx_set_level,
    gpio_ichx_set_led,   gpio_ichx_get_led,      gpio_ichx_get_level,       gpio_ich4_sci_handle};
const struct gpio_callbacks gpio_ich6_callbacks = {
    gpio_ich6_select_io, gpio_ich6_select_usage, gpio_ich6_select_polarity, gpio_ich6_set_level,
    gpio_ich6_set_led,   gpio_ich6_get_led,      gpio_ich6_get_level,       gpio_ich4_sci_handle};
const struct gpio_callbacks gpio_smc_callbacks = {
    gpio_smc_select_io, gpio_smc_select_usage, gpio_smc_select_polarity, gpio_smc_set_level,
    gpio_smc_set_led,   gpio_smc_get_led,      gpio_smc_get_level,       gpio_smc_sci_handle};
const struct gpio_callbacks gpio_smc_47M172_callbacks = {
    gpio_smc_47M172_select_io, gpio_smc_47M172_select_usage, gpio_smc_47M172_select_polarity,
    gpio_smc_47M172_set_level, gpio_smc_47M172_set_led,      gpio_smc_47M172_get_led,
    gpio_smc_47M172_get_level, gpio_smc_47M172_sci_handle};

// --- Discovery -----------------------------------------------------------------------

void gpio_chip_init(void) {
  gpio_lpc_dev_init();
  gpio_sio_dev_init();
}

void gpio_lpc_dev_init(void) {
  if (bios_dev == nullptr) {
    if (bootverbose) printf("Did not find the PCI-ISA bridge for GPIO initialization\n");
    return;
  }
  uint32_t id = pci_read_config(bios_dev, 0, 4);
  switch (id) {
    case kIch2: case kIch4: case kIch6: case kIch5r: case kIch6b: gpio_ichx_dev_init(bios_dev); return;
    default: printf("%s, Unknown device: 0x%08x\n", "gpio_lpc_dev_init", id);
  }
}

void gpio_ichx_dev_init(device_t bridge) {
  static const char fn[] = "gpio_ichx_dev_init";
  uint32_t id = pci_read_config(bridge, 0, 4);
  uint32_t pm = pci_read_config(bridge, 0x40, 4) & ~1u;
  const struct gpio_callbacks *table;
  int base_reg;
  switch (id) {
    case kIch2: base_reg = 0x58, table = &gpio_ich2_callbacks; break;
    case kIch4: case kIch5r: base_reg = 0x58, table = &gpio_ich4_callbacks; break;
    case kIch6: base_reg = 0x58, table = &gpio_ich6_callbacks; break;
    case kIch6b: base_reg = 0x48, table = &gpio_ich6_callbacks; break;
    default: return;
  }
  uint32_t base = pci_read_config(bridge, base_reg, 4) & ~1u;
  gpio_chip_register(0, base, pm, table);
  if (power_off_tag == nullptr) power_off_tag = EVENTHANDLER_REGISTER(shutdown_final, ichx_power_off, nullptr, 20010);
  lpc_dev = bridge;
  if (bus_set_resource(bridge, SYS_RES_IRQ, 0, 11, 1) != 0) {
    printf("%s: can't set the interrupt resource\n", fn);
    return;
  }
  int rid = 0;
  struct rman_resource *irq = bus_alloc_resource(bridge, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  if (irq == nullptr) {
    printf("%s: can't allocate interrupt\n", fn);
    return;
  }
  void *cookie;
  if (bus_setup_intr(bridge, irq, INTR_TYPE_MISC, ichx_sci_handler, nullptr, &cookie) != 0) {
    printf("%s: can't set interrupt handler\n", fn);
    return;
  }
  pci_write_config(bridge, kBridgeSciRoute, pci_read_config(bridge, kBridgeSciRoute, 1) | 0x02, 1);
}

void ichx_sci_handler(void *) {
  if (gpio_platform_sci_handler != nullptr) gpio_platform_sci_handler();
}

void ichx_enter_soft_off(void) {
  int slp = 7;
  gpio_getset_bits(1, pm_base() + kPm1CntHi, kSlpTypShift, kSlpTypWidth, &slp);
  printf("\n");
  printf("The operating system has halted.\n");
  printf("Turning the system power off.\n\n");
  put_bit(pm_base() + kPm1CntHi, kSlpEnBit, 1);
}

void ichx_power_off(void *, int howto) {
  if ((howto & RB_POWEROFF) == 0 || lpc_dev == nullptr) return;
  switch (pci_read_config(lpc_dev, 0, 4)) {
    case kIch2: case kIch4: case kIch6: case kIch6b: break;
    default: return;
  }
  struct gpio_pin chip0 = {0, 0};
  (void)gpio_sci_handle(&chip0, GPIO_SCI_DISABLE_ALL, nullptr);
  ichx_enter_soft_off();
}

void gpio_sio_dev_init(void) {
  switch (this_re != nullptr ? this_re->assembly_id : 0) {
    case 0x1bf: case 0x1c1: case 0x1f0: case 0x1f1: gpio_smc_47M172_init(); return;
    default: gpio_smc_dev_init();
  }
}

void gpio_smc_dev_init(void) {
  if (!sio_enter(kSmcId)) return;
  u_int base = sio_runtime_base();
  gpio_chip_register(1, base, 0, &gpio_smc_callbacks);
  struct gpio_pin p42 = {1, 42};
  (void)gpio_select_io(&p42, 0);
  (void)gpio_select_usage(&p42, GPIO_USAGE_SIO42);
  put_bit(base + 2, 0, 1);
}

void gpio_smc_47M172_init(void) {
  if (!sio_enter(k47M172Id)) return;
  u_int base = sio_runtime_base();
  gpio_chip_register(1, base, 0, &gpio_smc_47M172_callbacks);
  put_bit(base + 4, 0, 1);
}

void gpio_chips_reset(void) {
  if (power_off_tag != nullptr) EVENTHANDLER_DEREGISTER(shutdown_final, power_off_tag);
  power_off_tag = nullptr;
  lpc_dev = nullptr;
}

}  // extern "C"
