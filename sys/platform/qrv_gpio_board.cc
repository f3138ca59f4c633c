// The routing-engine families' board logic. Every family is a set of pin
// maps and a few rules: which LED numbers user space may name and how a
// number becomes LED lines, how the console multiplexer's selector becomes
// line levels, which slots can be reset, and how the SCI interrupt reads
// the buttons, the status inputs and the Compact Flash detector. The
// tolk families share the brennic routines; kelmar and dunsel share the
// kelmar LED and alarm scheme; the Kontron boards have only a power LED
// and the power button.

#include "platform/qrv_gpio_board.h"

#include "dev/ata/ata.h"
#include "dev/gpio/gpio_chips.h"
#include "dev/onewire/onewire.h"
#include "dev/pci/pcivar.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "platform/qrv_slot_lock.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kerneldump.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "sys/libkern.h"
#include "sys/proc.h"

extern "C" {
// Filled by toggle_button from the SCI handler and read by get_button; entry i belongs to user
// button i + 1.
struct gpio_button brennic_buttons[2];
// Last recorded state of the status inputs. Entry 0 here, and entry 2 of the dunsel array, is the
// Compact Flash detector: 0 stands for a card present and 1 for none, the reverse of the inserted
// argument the event routines take.
uint32_t brennic_gpi[2];
uint32_t dunsel_series_gpi[3];
// Changes of the status inputs, latched until taken. Setting one bit of a pair clears its
// opposite, so the latest change wins; cf_event_done takes the Compact Flash bits.
uint32_t brennic_pending_events;
uint32_t pwrbtn_lvl;
// Null until family_init has set the LED lines up. The routines that drive entry 5 for Compact
// Flash or dumps test it first, since they can be called before that.
const struct gpio_pin *brennic_led_pins;
struct gpio_sigp *brennic_gpio_sigps, *gpio_kontron_sigps;
uint32_t g_dunsel_gpio_inited;
void (*ad_set_led)(int unit, int on);
}

namespace {

// Stands for a line the board lacks and keeps the entries after it at their index.
// brennic_set_led, get_led and get_button refuse a number that leads to it.
constexpr gpio_pin NONE = {GPIO_CHIP_NONE, 0};
constexpr char kPwrMsg[] = "\nPower button pressed, system will be halted now.\n";

// The first two kinds form the brennic group and the last two share the kelmar LED and alarm code;
// brennic() and the kel flag in family_ioctl make that split.
enum class kind { celestica, intel, kelmar, dunsel };

// One family's wiring and start-up states.
struct family {
  kind k;
  const gpio_pin *leds;
  int nleds;
  const gpio_pin *slots;
  int nslots;
  const gpio_pin *uart;  // three lines or null
  gpio_pin extra;        // the extra select line
  const gpio_pin *buttons;
  int nbuttons;
  const gpio_pin *status;
  int nstatus;
  const gpio_pin *outputs;
  int noutputs;
  gpio_pin sci;
  // Each points to nleds states, because set_leds reads one for every LED line.
  const int *led_init, *led_shutdown;
};

constexpr gpio_pin cel_leds[] = {{0, 28}, {0, 27}, {1, 60}, {1, 41}, {1, 61}, NONE};
constexpr gpio_pin cel_slots[] = {{0, 19}};
constexpr gpio_pin cel_buttons[] = {{1, 21}, NONE};
constexpr gpio_pin cel_status[] = {NONE, NONE};

constexpr gpio_pin intel_leds[] = {{0, 28}, {0, 27}, {1, 60}, {1, 41}, {1, 61}, {0, 25}};
constexpr gpio_pin intel_slots[] = {{1, 14}, {0, 19}, {0, 20}, {0, 21}, {0, 22}, {0, 23}, {0, 24}};
constexpr gpio_pin intel_uart[] = {{1, 35}, {1, 32}, {1, 34}};
constexpr gpio_pin intel_buttons[] = {{1, 21}, {1, 22}};
constexpr gpio_pin intel_status[] = {{1, 10}, {1, 33}};
constexpr gpio_pin intel_outputs[] = {{1, 13}};  // Compact Flash enable

// User LED n is entry n - 1, with exceptions made in kelmar_set_led: 3 and 10 both work the pair
// at entries 2 and 6, and 4 and 5 the pair at entries 3 and 4. dun_leds must keep the same order.
constexpr gpio_pin kel_leds[] = {{0, 28}, {0, 27}, {0, 25}, {1, 16}, {1, 17},
                                 {1, 10}, {1, 12}, {1, 14}, {1, 15}, {0, 0}};
constexpr gpio_pin kel_slots[] = {NONE, {0, 19}, {0, 33}, {0, 32}, {0, 18}, {0, 20}, {0, 34}};
constexpr gpio_pin kel_uart[] = {{1, 22}, {1, 23}, {1, 24}};
constexpr gpio_pin kel_buttons[] = {{0, 7}};
constexpr gpio_pin kel_status[] = {{1, 21}, {1, 20}};
constexpr gpio_pin kel_outputs[] = {{0, 24}};  // the identification chips' 1-Wire line

constexpr gpio_pin dun_leds[] = {{0, 25}, {0, 28}, {1, 22}, {0, 19}, {0, 18},
                                 {0, 27}, {1, 23}, {1, 24}, {1, 20}, {0, 0}};
constexpr gpio_pin dun_slots[] = {{0, 23}, {0, 32}, {0, 34}, {0, 20}, {0, 21}, {0, 22}};
constexpr gpio_pin dun_uart[] = {{1, 14}, {1, 15}, {1, 16}};
constexpr gpio_pin dun_buttons[] = {{1, 21}};
constexpr gpio_pin dun_status[] = {{0, 8}, {0, 11}, {0, 7}};
constexpr gpio_pin dun_outputs[] = {{0, 16}, {1, 11}, {1, 12}};  // the last the CPLD access line

// States as gpio_set_led takes them, without the inversion kelmar_set_led applies. A 3 in entries
// 0 to 2 of the kelmar and dunsel tables is therefore what a user's 0 turns into.
constexpr int tolk_init[] = {3, 1, 0, 0, 0, 0}, tolk_shutdown[] = {3, 0, 0, 0, 0, 0};
constexpr int kel_init[] = {0, 1, 3, 0, 0, 0, 0, 0, 0, 0}, kel_shutdown[] = {3, 3, 3, 0, 0, 0, 0, 0, 0, 0};
constexpr int dun_init[] = {3, 1, 3, 0, 0, 3, 3, 0, 0, 0}, dun_shutdown[] = {1, 3, 3, 0, 0, 3, 3, 0, 0, 0};

// From user selector to the three-bit line pattern. Entry 0 fills the place of selector 0, which
// set_uart refuses for both families.
constexpr int kelmar_uart_map[7] = {0, 4, 2, 0, 5, 3, 1};
constexpr int dunsel_uart_map[6] = {0, 0, 1, 2, 3, 4};

template <typename T, int N>
constexpr int count(const T (&)[N]) {
  return N;
}

constexpr family kCelestica = {kind::celestica, cel_leds, 6, cel_slots, 1, nullptr, NONE, cel_buttons, 2,
                               cel_status, 2, nullptr, 0, {0, 13}, tolk_init, tolk_shutdown};
constexpr family kIntel = {kind::intel, intel_leds, 6, intel_slots, count(intel_slots), intel_uart, NONE,
                           intel_buttons, 2, intel_status, 2, intel_outputs, 1, {0, 12}, tolk_init, tolk_shutdown};
constexpr family kKelmar = {kind::kelmar, kel_leds, 10, kel_slots, count(kel_slots), kel_uart, {0, 48},
                            kel_buttons, 1, kel_status, 2, kel_outputs, 1, {0, 12}, kel_init, kel_shutdown};
constexpr family kDunsel = {kind::dunsel, dun_leds, 10, dun_slots, count(dun_slots), dun_uart, {1, 13},
                            dun_buttons, 1, dun_status, 3, dun_outputs, 3, {0, 13}, dun_init, dun_shutdown};

// Null until family_init accepts the board. reset_hook and shutdown_leds test it; the ioctl and
// SCI handlers do not, and rely on being registered after it is set.
const family *fam;
struct registration {
  const char *event;
  eventhandler_tag tag;
};
// Kept so that qrv_gpio_board_reset can deregister the handlers. The intel family fills all four
// places, and tag drops what does not fit, so a further handler needs a larger array.
registration tags[4];
int ntags;

bool fitted(const gpio_pin &p) { return p.chip != GPIO_CHIP_NONE; }
bool brennic() { return fam->k == kind::celestica || fam->k == kind::intel; }
const gpio_pin &chip0() {
  static constexpr gpio_pin p = {0, 0};
  return p;
}

void tag(const char *event, eventhandler_tag t) {
  if (ntags < 4) tags[ntags++] = {event, t};
}

int sci_status(const gpio_pin &p) {
  // Starting from 0 makes a status call that delivers nothing read as no event; level does the
  // same for a line's level.
  int s = 0;
  (void)gpio_sci_handle(&p, GPIO_SCI_STATUS, &s);
  return s;
}
int level(const gpio_pin &p) {
  int v = 0;
  (void)gpio_get_level(&p, &v);
  return v;
}

// A process may have registered on either list. It is taken off both, so that no later event
// signals a process that has gone.
void gpio_process_exit(void *, struct proc *p) {
  gpio_sigp_unlink(&brennic_gpio_sigps, p);
  gpio_sigp_unlink(&gpio_kontron_sigps, p);
}

void set_leds(const int *states) {
  for (int i = 0; i < fam->nleds; i++) (void)gpio_set_led(&fam->leds[i], states[i]);
}
void shutdown_leds(void *, int) {
  if (fam != nullptr) set_leds(fam->led_shutdown);
}

// --- Wake-up set-up ----------------------------------------------------------------------

void wakeup_setup() {
  (void)gpio_init_pins(fam->buttons, 1, GPIO_USAGE_BUTTON, fam->nbuttons);
  (void)gpio_init_pins(fam->status, 1, GPIO_USAGE_GPIO, fam->nstatus);
  // Event sources on chip 1 are switched off first. Each input used below is enabled again only
  // after its polarity and recorded state have been set.
  const gpio_pin sio = {1, 0};
  (void)gpio_sci_handle(&sio, GPIO_SCI_DISABLE_ALL, nullptr);
  switch (fam->k) {
    case kind::celestica:
    case kind::intel:
      for (int i = 0; i < fam->nstatus; i++) {
        const gpio_pin &p = fam->status[i];
        if (!fitted(p)) continue;
        // The polarity is set to the level found, and the recorded state with it, so the next
        // event stands for a change from here. A high detector means an empty slot, so the card's
        // side is shut down quietly at once.
        if (level(p) == 1) {
          (void)gpio_select_polarity(&p, 1);
          brennic_gpi[i] = 1;
          if (i == 0) brennic_cf_event(0, 1);
        } else {
          (void)gpio_select_polarity(&p, 0);
          brennic_gpi[i] = 0;
        }
        (void)gpio_sci_handle(&p, GPIO_SCI_ENABLE, nullptr);
      }
      for (int i = 0; i < fam->nbuttons; i++)
        if (fitted(fam->buttons[i])) (void)gpio_sci_handle(&fam->buttons[i], GPIO_SCI_ENABLE, nullptr);
      break;
    case kind::kelmar:
      (void)gpio_select_polarity(&fam->buttons[0], 1);
      (void)gpio_sci_handle(&fam->buttons[0], GPIO_SCI_CLEAR, nullptr);
      (void)gpio_sci_handle(&fam->buttons[0], GPIO_SCI_ENABLE, nullptr);
      break;
    case kind::dunsel: {
      const gpio_pin &cf = fam->status[2];
      // The dunsel detector is judged by its event status and not by its level: a pending event is
      // recorded as no card.
      if (sci_status(cf) == 1) {
        (void)gpio_select_polarity(&cf, 1);
        dunsel_series_gpi[2] = 1;
        dunsel_series_cf_event(0, 1);
      } else {
        (void)gpio_select_polarity(&cf, 0);
        dunsel_series_gpi[2] = 0;
      }
      DELAY(100);
      (void)gpio_sci_handle(&cf, GPIO_SCI_CLEAR, nullptr);
      (void)gpio_sci_handle(&cf, GPIO_SCI_ENABLE, nullptr);
      const gpio_pin &b = fam->buttons[0];
      (void)gpio_select_polarity(&b, 1);
      DELAY(100);
      (void)gpio_sci_handle(&b, GPIO_SCI_CLEAR, nullptr);
      (void)gpio_sci_handle(&b, GPIO_SCI_ENABLE, nullptr);
      break;
    }
  }
  (void)gpio_sci_handle(&chip0(), GPIO_SCI_PWRBTN_ARM, nullptr);
  if (fam->k == kind::dunsel) dunsel_access_cpld(0);
}

// --- LEDs, alarms, buttons, slots, multiplexer -----------------------------------------

int brennic_set_led(uint32_t n, uint32_t state) {
  // LED numbers start at 1. Number 6 is entry 5, which intel has and celestica lacks, so there it
  // gives EINVAL.
  if (n < 1 || n > 6 || state > 3 || !fitted(fam->leds[n - 1])) return EINVAL;
  return gpio_set_led(&fam->leds[n - 1], static_cast<int>(state));
}

// For lines whose LED lights when low: 0 and 3 change places, 1 and 2 pass unchanged.
int inverted(int s) { return s == 0 ? 3 : s == 3 ? 0 : s; }

int kelmar_set_led(uint32_t n, int s) {
  const gpio_pin *l = fam->leds;
  switch (n) {
    case 1: case 2: return gpio_set_led(&l[n - 1], inverted(s));
    case 3:
      // Entries 2 and 6 form one indicator with entry 2 inverted. LED 3 at state 3 clears entry 6
      // and writes 0 to entry 2; LED 10 at state 3 writes 3 to entry 6 and 0 to entry 2.
      // get_system_alarm tells the two apart by entry 6.
      if (s == 3) (void)gpio_set_led(&l[6], 0);
      return gpio_set_led(&l[2], inverted(s));
    // LEDs 4 and 5 exclude each other: setting either one, to whatever state, puts the other's
    // line to 0.
    case 4: (void)gpio_set_led(&l[3], s); return gpio_set_led(&l[4], 0);
    case 5: (void)gpio_set_led(&l[4], s); return gpio_set_led(&l[3], 0);
    // Number 7 drives entry 6 alone and leaves entry 2 as it is, unlike number 10.
    case 7: case 8: case 9: return gpio_set_led(&l[n - 1], s);
    case 10: (void)gpio_set_led(&l[6], s); return gpio_set_led(&l[2], inverted(s));
    default: return EINVAL;
  }
}

int get_led(uint32_t n, uint32_t max, uint32_t *state) {
  if (n < 1 || n > max || !fitted(fam->leds[n - 1])) return EINVAL;
  int s = 0;
  int r = gpio_get_led(&fam->leds[n - 1], &s);
  *state = static_cast<uint32_t>(s);
  return r;
}

int led_state(int idx) {
  int s = 0;
  (void)gpio_get_led(&fam->leds[idx], &s);
  return s;
}

// Alarm 0 leaves entry 2 at 3 and entry 6 at 0, alarm 1 both at 0, alarm 2 entry 2 at 0 and entry
// 6 at 3. get_system_alarm decodes exactly these patterns, so the two must change together.
int set_system_alarm(uint8_t v) {
  switch (v) {
    case 0: return kelmar_set_led(10, 0);
    case 1: return kelmar_set_led(3, 3);
    case 2: return kelmar_set_led(10, 3);
    default: return EINVAL;
  }
}
uint8_t get_system_alarm() {
  // Entry 2 is inverted, so any non-zero state there means that no alarm is shown.
  if (led_state(2) != 0) return 0;
  return led_state(6) == 3 ? 2 : 1;
}
// Bit 0 is LED 9 and bit 1 is LED 8. A value of 2 puts LED 9 to 0 and LED 8 to 3, and get_ha_alarm
// reads entry 7 back as 2.
int set_ha_alarm(uint32_t v) {
  (void)kelmar_set_led(9, (v & 1) ? 3 : 0);
  return kelmar_set_led(8, (v & 2) ? 3 : 0);
}
uint32_t get_ha_alarm() { return (led_state(8) == 3 ? 1u : 0u) | (led_state(7) == 3 ? 2u : 0u); }

void tv_out(const struct timeval &tv, int32_t *sec, int32_t *usec) {
  *sec = static_cast<int32_t>(tv.tv_sec);
  *usec = static_cast<int32_t>(tv.tv_usec);
}

// No press time is kept for the power button. If the last SCI found it down, both times are the
// present time, otherwise both are zero.
void power_button_times(struct gpio_button_info *b) {
  struct timeval now = {};
  if (pwrbtn_lvl) getmicrotime(&now);
  tv_out(now, &b->pressed_sec, &b->pressed_usec);
  tv_out(now, &b->released_sec, &b->released_usec);
}

int get_button(struct gpio_button_info *b) {
  int max = brennic() ? 2 : 1;
  // Button 3 is the power button on every family and needs no entry in the button table.
  if (b->button == 3) {
    power_button_times(b);
    return 0;
  }
  if (b->button < 1 || b->button > max || !fitted(fam->buttons[b->button - 1])) return EINVAL;
  const gpio_button &r = brennic_buttons[b->button - 1];
  tv_out(r.press_time, &b->pressed_sec, &b->pressed_usec);
  struct timeval none = {};
  // While the button is held the release time is given as zero, so the release of an earlier press
  // is not taken for this one.
  tv_out(r.pressed ? none : r.release_time, &b->released_sec, &b->released_usec);
  return 0;
}

// The slot is locked around the reset pulse, which holds the line low for 100 microseconds. The
// lock hook may set keep to have the slot stay locked afterwards; either hook may be absent.
void pulse_slot(int slot) {
  int keep = 0;
  if (gpio_slot_lock != nullptr) gpio_slot_lock(slot, &keep);
  (void)gpio_set_level(&fam->slots[slot], 0);
  DELAY(100);
  (void)gpio_set_level(&fam->slots[slot], 1);
  if (gpio_slot_unlock != nullptr && keep == 0) gpio_slot_unlock(slot);
}

int reset_slot(int slot) {
  // The number comes from an unsigned byte, so only the upper end is checked. Slot 0 is refused
  // outside the brennic group; kelmar has no line for it.
  if (slot >= fam->nslots || (slot == 0 && !brennic())) return EINVAL;
  pulse_slot(slot);
  return 0;
}

void reset_hook(int slot) {
  if (fam != nullptr && slot >= 0 && slot < fam->nslots) pulse_slot(slot);
}

int set_uart(uint8_t sel) {
  int pattern;
  switch (fam->k) {
    case kind::intel:
      if (sel > 6) return EINVAL;
      // Selectors 1 to 6 become patterns 0 to 5. Selector 0 is accepted too and becomes -1, whose
      // low three bits raise all three lines.
      pattern = sel - 1;
      break;
    case kind::kelmar:
      if (sel < 1 || sel > 6) return EINVAL;
      pattern = kelmar_uart_map[sel];
      break;
    case kind::dunsel:
      if (sel < 1 || sel > 5) return EINVAL;
      pattern = dunsel_uart_map[sel];
      break;
    default: return ENOTTY;
  }
  for (int i = 0; i < 3; i++) (void)gpio_set_level(&fam->uart[i], (pattern >> i) & 1);
  return 0;
}

// User space calls this once it has dealt with a card event. Attaching a new card waits for this
// call; the brennic boards have already handled a removal in the SCI, so there only the bit is
// cleared, while dunsel does its removal here.
void cf_event_done() {
  uint32_t detector = fam->k == kind::dunsel ? dunsel_series_gpi[2] : brennic_gpi[0];
  if (brennic_pending_events & GPIO_EV_CF_INSERTED) {
    brennic_pending_events &= ~GPIO_EV_CF_INSERTED;
    // The card may have been pulled again since the event was latched; it is attached only if the
    // detector still shows one.
    if (detector == 0) {
      if (fam->k == kind::dunsel)
        dunsel_series_cf_event(1, 0);
      else
        brennic_cf_event(1, 0);
    }
  } else if (brennic_pending_events & GPIO_EV_CF_REMOVED) {
    brennic_pending_events &= ~GPIO_EV_CF_REMOVED;
    if (fam->k == kind::dunsel) {
      dunsel_series_cf_event(0, 0);
      (void)sci_status(fam->status[2]);
    }
  }
}

int psu_status(uint32_t *out) {
  if (out == nullptr) return EINVAL;
  // The same two lines as in kel_status, read afresh at each call.
  const gpio_pin p21 = {1, 21}, p20 = {1, 20};
  for (int i = 0; i < 2; i++) out[0] = static_cast<uint32_t>(level(p21));
  for (int i = 0; i < 2; i++) out[1] = static_cast<uint32_t>(level(p20));
  return 0;
}

// A command the family does not support leaves the switch by break and goes to gpio_common_ioctl,
// as do the commands not listed here. That call is given the latched events as well as the list of
// registered processes.
int family_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  auto *w = reinterpret_cast<uint32_t *>(data);
  bool kel = fam->k == kind::kelmar || fam->k == kind::dunsel;
  switch (cmd) {
    case GPIO_SET_LED: return kel ? kelmar_set_led(w[0], static_cast<int>(w[1])) : brennic_set_led(w[0], w[1]);
    case GPIO_GET_LED: return get_led(w[0], kel ? 10 : 6, &w[1]);
    case GPIO_SET_UART:
      if (fam->k == kind::celestica) break;
      return set_uart(*reinterpret_cast<uint8_t *>(data));
    case GPIO_RESET_SLOT: return reset_slot(*reinterpret_cast<uint8_t *>(data));
    case GPIO_GET_BUTTON: return get_button(reinterpret_cast<struct gpio_button_info *>(data));
    case GPIO_CF_EVENT_DONE:
      if (fam->k != kind::intel && fam->k != kind::dunsel) break;
      cf_event_done();
      return 0;
    case GPIO_SET_SYSTEM_ALARM:
      if (!kel) break;
      return set_system_alarm(*reinterpret_cast<uint8_t *>(data));
    case GPIO_GET_SYSTEM_ALARM:
      if (!kel) break;
      *reinterpret_cast<uint8_t *>(data) = get_system_alarm();
      return 0;
    case GPIO_SET_HA_ALARM:
      if (!kel) break;
      return set_ha_alarm(w[0]);
    case GPIO_GET_HA_ALARM:
      if (!kel) break;
      w[0] = get_ha_alarm();
      return 0;
    case GPIO_GET_PSU_STATUS:
      if (fam->k != kind::kelmar) break;
      return psu_status(w);
    // A DS2502 that cannot be read is reported as an I/O error.
    case GPIO_GET_ID_ROM:
      if (fam->k != kind::kelmar) break;
      // The buffer chooses the part of the chip to read: contents go in the first, EEPROM data in
      // the second, and the other is null.
      return gpio_ds2502_get_contents(&kel_outputs[0], reinterpret_cast<uint8_t *>(data), nullptr) ? EIO : 0;
    case GPIO_GET_ID_EEPROM:
      if (fam->k != kind::kelmar) break;
      return gpio_ds2502_get_contents(&kel_outputs[0], nullptr, reinterpret_cast<uint8_t *>(data)) ? EIO : 0;
    case GPIO_GET_ID_SERIAL:
      if (fam->k != kind::kelmar) break;
      return gpio_ds2432_read_serial(&kel_outputs[0], reinterpret_cast<struct ds2432_serial_req *>(data));
    default: break;
  }
  return gpio_common_ioctl(&brennic_gpio_sigps, brennic_pending_events, cmd, data, td);
}

// --- SCI ---------------------------------------------------------------------------------

void toggle_button(int i) {
  gpio_button &b = brennic_buttons[i];
  if (!b.pressed) {
    b.pressed = 1;
    getmicrotime(&b.press_time);
  } else {
    b.pressed = 0;
    getmicrotime(&b.release_time);
  }
}

void brennic_status_inputs() {
  for (int i = 0; i < fam->nstatus; i++) {
    const gpio_pin &p = fam->status[i];
    if (!fitted(p) || sci_status(p) != 1) continue;
    uint32_t before = brennic_gpi[i];
    (void)gpio_select_polarity(&p, 0);
    // The polarity is back at 0 and the line has 50 ms to stop bouncing before its level is taken.
    // The polarity then follows that level, ready for the opposite change.
    DELAY(50000);
    uint32_t now = level(p) == 1 ? 1 : 0;
    (void)gpio_select_polarity(&p, static_cast<int>(now));
    brennic_gpi[i] = now;
    // A detector going from 0 to 1 is a removal: it latches REMOVED, drops an INSERTED not yet
    // taken and shuts the card's side down at once. Going from 1 to 0 only latches INSERTED. A
    // bounce that ends where it began latches nothing.
    if (now != before && i == 0) {
      if (now == 0) {
        brennic_pending_events = (brennic_pending_events | GPIO_EV_CF_INSERTED) & ~GPIO_EV_CF_REMOVED;
      } else {
        brennic_pending_events = (brennic_pending_events | GPIO_EV_CF_REMOVED) & ~GPIO_EV_CF_INSERTED;
        brennic_cf_event(0, 0);
      }
    } else if (now != before && i == 1) {
      brennic_pending_events = now == 0 ? (brennic_pending_events | GPIO_EV_GPI2_LOW) & ~GPIO_EV_GPI2_HIGH
                                        : (brennic_pending_events | GPIO_EV_GPI2_HIGH) & ~GPIO_EV_GPI2_LOW;
    }
    (void)gpio_sci_handle(&p, GPIO_SCI_CLEAR, nullptr);
  }
}

void dunsel_status_inputs() {
  for (int i = 0; i < 3; i++) {
    if (i != 2) continue;
    const gpio_pin &p = fam->status[i];
    if (sci_status(p) == 1) {
      // The level is not read here: an event flips the recorded state. dunsel_series_cf_event
      // later probes for the card and corrects the state if the flip was wrong.
      uint32_t now = dunsel_series_gpi[i] == 0 ? 1 : 0;
      (void)gpio_select_polarity(&p, static_cast<int>(now));
      dunsel_series_gpi[i] = now;
      brennic_pending_events = now == 0 ? (brennic_pending_events | GPIO_EV_CF_INSERTED) & ~GPIO_EV_CF_REMOVED
                                        : (brennic_pending_events | GPIO_EV_CF_REMOVED) & ~GPIO_EV_CF_INSERTED;
    } else {
      kern_log(LOG_WARNING, "%s: spurious removable-flash insertion/removal event\n", "dunsel_gpio_sci_handle");
    }
    DELAY(1000);
    (void)gpio_sci_handle(&p, GPIO_SCI_CLEAR, nullptr);
    DELAY(1000);
  }
}

void family_sci() {
  uint32_t local = 0;
  int lvl = 0;
  (void)gpio_sci_handle(&chip0(), GPIO_SCI_PWRBTN_STATUS, &lvl);
  pwrbtn_lvl = static_cast<uint32_t>(lvl);
  // A pressed power button takes the whole run; the other inputs are not looked at and their
  // events stay uncleared.
  if (pwrbtn_lvl) {
    kern_log(LOG_NOTICE, "%s", kPwrMsg);
    local = GPIO_EV_PWRBTN;
    (void)gpio_set_led(&fam->leds[0], 1);
  } else {
    // On the brennic boards a quiet SCI line means that the interrupt did not come from these
    // inputs, so nothing is read or delivered.
    if (brennic() && sci_status(fam->sci) != 1) return;
    for (int i = 0; i < fam->nbuttons; i++) {
      const gpio_pin &b = fam->buttons[i];
      if (!fitted(b) || sci_status(b) != 1) continue;
      if (brennic()) {
        (void)gpio_sci_handle(&b, GPIO_SCI_CLEAR, nullptr);
      } else {
        (void)gpio_select_polarity(&b, brennic_buttons[i].pressed ? 1 : 0);
        DELAY(fam->k == kind::kelmar ? 100 : 1000);
        (void)gpio_sci_handle(&b, GPIO_SCI_CLEAR, nullptr);
      }
      // This must follow the polarity choice above, which needs the state from before the event.
      // On a first press pressed is still 0, so the polarity becomes 0 to catch the release.
      toggle_button(i);
      // Button events live in local for this one delivery and are not latched like the card
      // events. Button 1 is bit 0, button 2 is bit 1.
      local |= 1u << i;
    }
    if (brennic()) brennic_status_inputs();
    if (fam->k == kind::dunsel) dunsel_status_inputs();
    (void)gpio_sci_handle(&fam->sci, GPIO_SCI_CLEAR, nullptr);
  }
  int n = gpio_deliver_events(brennic_gpio_sigps, local, brennic_pending_events);
  // A process that registered for the power button is left to bring the system down. If the
  // delivery reports none, the kernel halts and powers off by itself.
  if (pwrbtn_lvl && n == 0) {
    printf("%s", kPwrMsg);
    shutdown_nice(RB_HALT | RB_POWEROFF);
  }
}

// --- Start-up ----------------------------------------------------------------------------

void family_init(const family &f) {
  // The families' lines are on both chips; a board whose super-I/O did not
  // answer keeps its lines as the firmware left them.
  if (gpio_chip_callbacks[0] == nullptr || gpio_chip_callbacks[1] == nullptr) return;
  // Set before the handlers are registered and before wakeup_setup, all of which read it.
  fam = &f;
  gpio_platform_register(family_ioctl, family_sci, reset_hook);
  wakeup_setup();
  (void)gpio_select_io(&f.sci, 1);
  (void)gpio_select_usage(&f.sci, GPIO_USAGE_GPIO);
  (void)gpio_select_polarity(&f.sci, 1);
  (void)gpio_sci_handle(&f.sci, GPIO_SCI_ENABLE, nullptr);
  if (brennic()) {
    (void)gpio_init_pins(f.leds, 0, GPIO_USAGE_LED, f.nleds);
  } else {
    (void)gpio_init_pins(f.leds, 0, GPIO_USAGE_GPIO, f.nleds);
    // Lines whose LEDs light high keep their polarity.
    for (int i = 0; i < f.nleds; i++) {
      uint8_t pin = f.leds[i].pin;
      // Only the pin number is compared, not the chip. In both families it picks out entries 0 to
      // 2, the ones kelmar_set_led inverts; the rest get their polarity reversed here instead.
      bool high = f.k == kind::kelmar ? (pin == 25 || pin == 27 || pin == 28) : (pin == 25 || pin == 28 || pin == 22);
      if (!high) (void)gpio_select_polarity(&f.leds[i], 1);
    }
  }
  if (f.k == kind::celestica) {
    const gpio_pin p17 = {1, 17};
    (void)gpio_select_io(&p17, 1);
  }
  (void)gpio_init_pins(f.slots, 0, GPIO_USAGE_GPIO, f.nslots);
  if (f.uart != nullptr) (void)gpio_init_pins(f.uart, 0, GPIO_USAGE_GPIO, 3);
  if (fitted(f.extra)) (void)gpio_init_pins(&f.extra, 0, GPIO_USAGE_GPIO, 1);
  (void)gpio_init_pins(f.outputs, 0, GPIO_USAGE_GPIO, f.noutputs);
  // A 1-Wire bus idles high, so the identification line is left high for the first transfer to
  // start from.
  if (f.k == kind::kelmar) {
    (void)gpio_set_level(&f.extra, 1);
    (void)gpio_select_polarity(&f.outputs[0], 0);
    (void)gpio_set_level(&f.outputs[0], 1);
  }
  if (f.k == kind::dunsel) (void)gpio_set_level(&f.extra, 0);
  set_leds(f.led_init);
  // Leaves both families showing system alarm 0. It has to come after set_leds, since dunsel's
  // start-up table puts 3 in entry 6.
  if (f.k == kind::kelmar || f.k == kind::dunsel) {
    (void)gpio_set_led(&f.leds[2], 3);
    (void)gpio_set_led(&f.leds[6], 0);
  }
  // The name has 23 characters, so comparing 24 takes in the terminating null and a longer name
  // with this beginning does not match.
  if (f.k == kind::intel && strncmp(currbootdev, "removable-compact-flash", 24) == 0)
    (void)gpio_set_led(&f.leds[5], 3);
  brennic_led_pins = f.leds;
  if (f.k == kind::intel || f.k == kind::kelmar) ad_set_led = dumpdev_led;
  tag("process_exit", EVENTHANDLER_REGISTER(process_exit, gpio_process_exit, nullptr, 10000));
  tag("shutdown_final", EVENTHANDLER_REGISTER(shutdown_final, shutdown_leds, nullptr, 0));
  if (f.k == kind::intel) {
    // Here the argument is a flag, not an address: non-null asks for the dump light, and the null
    // in the next registration puts the LED out at the end of shutdown.
    tag("shutdown_post_sync", EVENTHANDLER_REGISTER(shutdown_post_sync, gpio_set_cf_led_on_panic, reinterpret_cast<void *>(1), 0));
    tag("shutdown_final", EVENTHANDLER_REGISTER(shutdown_final, gpio_set_cf_led_on_panic, nullptr, 0));
  }
  if (f.k == kind::dunsel) g_dunsel_gpio_inited = 1;
}

// --- Kontron -----------------------------------------------------------------------------

constexpr gpio_pin kontron_power_led_pin = {0, 19};
constexpr int kontron_cpld_pwrbtn_pin = 3;
constexpr u_int kKontronCpldOff = 0x39;
uint32_t kontron_pwrbtn_lvl;

// The power LED's line is reversed: the 0 written by gpio_kontron_init reads back to users as 3,
// and the 3 written by gpio_kontron_power_off as 0.
int swap03(int s) { return s == 3 ? 0 : s == 0 ? 3 : s; }

int kontron_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  auto *w = reinterpret_cast<uint32_t *>(data);
  switch (cmd) {
    // There is a single LED, so the number in w[0] is not looked at.
    case GPIO_SET_LED: return gpio_set_led(&kontron_power_led_pin, swap03(static_cast<int>(w[1])));
    case GPIO_GET_LED: {
      int s = 0;
      int r = gpio_get_led(&kontron_power_led_pin, &s);
      w[1] = static_cast<uint32_t>(swap03(s));
      return r;
    }
    case GPIO_GET_BUTTON: {
      auto *b = reinterpret_cast<struct gpio_button_info *>(data);
      struct timeval now = {};
      if (kontron_pwrbtn_lvl) getmicrotime(&now);
      tv_out(now, &b->pressed_sec, &b->pressed_usec);
      tv_out(now, &b->released_sec, &b->released_usec);
      return 0;
    }
    case GPIO_GET_PWRBTN_CPLD: {
      int v = 0;
      gpio_getset_pin(0, gpio_iobase[0] + kKontronCpldOff, kontron_cpld_pwrbtn_pin, &v);
      w[0] = static_cast<uint32_t>(v);
      return 0;
    }
    case GPIO_SET_PWRBTN_CPLD: {
      // Any non-zero value is reduced to 1, the level written to the pin.
      int v = w[0] != 0;
      gpio_getset_pin(1, gpio_iobase[0] + kKontronCpldOff, kontron_cpld_pwrbtn_pin, &v);
      return 0;
    }
    case GPIO_REGISTER_EVENTS:
    case GPIO_GET_EVENTS: return gpio_common_ioctl(&gpio_kontron_sigps, 0, cmd, data, td);
    default: return ENOTTY;
  }
}

void kontron_sci() {
  int lvl = 0;
  (void)gpio_sci_handle(&chip0(), GPIO_SCI_PWRBTN_STATUS, &lvl);
  kontron_pwrbtn_lvl = static_cast<uint32_t>(lvl);
  if (!lvl) return;
  kern_log(LOG_NOTICE, "%s", kPwrMsg);
  int n = 0;
  // Delivers the power button without gpio_deliver_events, since it is the one event this board
  // has. Each process is locked while it is signalled, and n counts those told.
  for (struct gpio_sigp *s = gpio_kontron_sigps; s != nullptr; s = s->next) {
    if ((s->mask & GPIO_EV_PWRBTN) == 0) continue;
    s->pending = GPIO_EV_PWRBTN;
    PROC_LOCK(s->proc);
    psignal(s->proc, static_cast<int>(s->signal));
    PROC_UNLOCK(s->proc);
    n++;
  }
  if (n != 0) return;
  printf("%s", kPwrMsg);
  (void)gpio_set_led(&kontron_power_led_pin, 1);
  // Reached only when no process was told: the LED changes, the CPLD's pin is written as 1 and the
  // kernel halts itself.
  int one = 1;
  gpio_getset_pin(1, gpio_iobase[0] + kKontronCpldOff, kontron_cpld_pwrbtn_pin, &one);
  shutdown_nice(RB_HALT | RB_POWEROFF);
}

}  // namespace

extern "C" {

void gpio_celestica_tolk_init(void) { family_init(kCelestica); }
void gpio_intel_tolk_init(void) { family_init(kIntel); }
void gpio_quorval_kelmar_init(void) { family_init(kKelmar); }
void gpio_quorval_dunsel_init(void) { family_init(kDunsel); }

// No family is selected here, so fam stays null; the ioctl and SCI handlers registered below work
// without it, and there is no slot reset hook.
void gpio_kontron_init(void) {
  gpio_platform_register(kontron_ioctl, kontron_sci, nullptr);
  (void)gpio_sci_handle(&chip0(), GPIO_SCI_PWRBTN_ARM, nullptr);
  (void)gpio_set_led(&kontron_power_led_pin, 0);
  tag("process_exit", EVENTHANDLER_REGISTER(process_exit, gpio_process_exit, nullptr, 10000));
  // Handlers run in rising order of priority, and this one may cut the power, so its high number
  // puts it behind the others.
  tag("shutdown_final", EVENTHANDLER_REGISTER(shutdown_final, gpio_kontron_power_off, nullptr, 20000));
}

void gpio_kontron_power_off(void *, int howto) {
  (void)gpio_set_led(&kontron_power_led_pin, 3);
  if (howto & RB_POWEROFF) ichx_enter_soft_off();
}

void dunsel_access_cpld(int flag) {
  // The line is driven opposite to the flag: 0 raises it, anything else lowers it.
  const gpio_pin &line = dun_outputs[2];
  (void)gpio_set_level(&line, flag == 0 ? 1 : 0);
}

// Installed as ad_set_led on intel and kelmar. Activity on units other than 2 is ignored, as is
// any before the LED lines are set up.
void dumpdev_led(int unit, int on) {
  if (unit == 2 && brennic_led_pins != nullptr) (void)gpio_set_led(&brennic_led_pins[5], on ? 3 : 0);
}

void gpio_set_cf_led_on_panic(void *arg, int howto) {
  if (brennic_led_pins == nullptr) return;
  if (arg == nullptr) {
    (void)gpio_set_led(&brennic_led_pins[5], 0);
    return;
  }
  // Lit only if a dump is really going to run: one was asked for, the system is not merely
  // halting, start-up is over and the dump checks pass.
  if ((howto & RB_DUMP) && !(howto & RB_HALT) && !cold && pre_dump_checks())
    (void)gpio_set_led(&brennic_led_pins[5], 3);
}

// --- Compact Flash -------------------------------------------------------------------------

void brennic_cf_event(int inserted, int quiet) {
  // A quiet call comes from start-up: it prints nothing and skips the detach, but still switches
  // the card's lines and controller settings.
  if (!quiet) printf("\nRemovable Compact Flash %s\n", inserted ? "inserted" : "removed");
  devclass_t pci_dc = devclass_find("atapci"), ata_dc = devclass_find("ata");
  device_t ctlr = pci_dc != nullptr ? devclass_get_device(pci_dc, 0) : nullptr;
  device_t chan = ata_dc != nullptr ? devclass_get_device(ata_dc, 1) : nullptr;
  if (ctlr == nullptr || chan == nullptr) return;
  uint32_t tim = pci_read_config(ctlr, 0x54, 4);
  const gpio_pin &enable = intel_outputs[0];
  // The channel is detached before the controller bit is set and the enable line dropped, so the
  // driver lets go while the card can still answer. Insertion runs the other way: enable,
  // controller settings, then probe.
  if (!inserted) {
    if (!quiet)
      if (int e = device_detach(chan); e != 0) kern_log(LOG_WARNING, "%s: device_detach failed %d \n", "brennic_cf_event", e);
    if (brennic_led_pins != nullptr) (void)gpio_set_led(&brennic_led_pins[5], 0);
    pci_write_config(ctlr, 0x54, tim | (1u << 18), 4);
    (void)gpio_set_level(&enable, 0);
    return;
  }
  (void)gpio_set_level(&enable, 1);
  pci_write_config(ctlr, 0x54, tim & ~((1u << 18) | (1u << 19)), 4);
  uint32_t prim = pci_read_config(ctlr, 0x40, 2), sec = pci_read_config(ctlr, 0x42, 2);
  // The word at 0x42 is made equal to the one at 0x40. If that is zero and the board has
  // RE_F_CF_EVENTS, 0xE307 is used instead. Equal values cause no write.
  uint32_t want = prim == 0 && re_has(RE_F_CF_EVENTS) ? 0xE307 : prim;
  if (want != sec) pci_write_config(ctlr, 0x42, want, 2);
  uint32_t slave = pci_read_config(ctlr, 0x44, 1);
  // Copies the low half of the byte into the high half when they differ: 0x0b becomes 0xbb. The
  // value is or-ed in, so high bits already set remain.
  if ((slave & 0xf) != (slave >> 4)) pci_write_config(ctlr, 0x44, slave | ((slave & 0xf) << 4), 1);
  (void)device_probe_and_attach(chan);
}

// Returns 1 for a card, 0 for none and -1 if the channel cannot be found; callers must test for a
// negative answer before using it as a truth value.
int dunsel_series_cf_probe(void) {
  devclass_t ata_dc = devclass_find("ata");
  if (ata_dc == nullptr) {
    printf("\nRemovable Compact Flash: ata class not found\n");
    return -1;
  }
  device_t chan = devclass_get_device(ata_dc, 1);
  if (chan == nullptr) {
    printf("\nRemovable Compact Flash: ata1 device not found\n");
    return -1;
  }
  if (device_get_softc(chan) == nullptr) {
    printf("\nRemovable Compact Flash: ata1 channel not found\n");
    return -1;
  }
  // No ATA transaction may run between the select and the read.
  uint8_t v;
  {
    mtx_guard g(&static_cast<struct ata_channel *>(device_get_softc(chan))->state_mtx);
    outb(0x176, 0xA0);
    DELAY(10);
    v = inb(0x17A);
  }
  // A status of 0, 0xf8 to 0xff or 0xA5 counts as an empty slot. 0x50 gives 1, 0xff gives 0.
  return !(v == 0 || (v & 0xf8) == 0xf8 || v == 0xA5);
}

void dunsel_series_cf_event(int inserted, int quiet) {
  const gpio_pin &cf = dun_status[2];
  int state = inserted;
  // A loud call does not rely on inserted alone: it waits for the detector to settle and asks the
  // card itself. A quiet one takes inserted as given and never sleeps here.
  if (!quiet) {
    bool settled = false;
    for (int pass = 0; pass < 10 && !settled; pass++) {
      // With hz below 20 the division gives 0, which tsleep takes as no time limit, so the same 50
      // ms are spent in DELAY.
      if (hz / 20 != 0)
        (void)tsleep(&dunsel_series_gpi, 0, "rcfslp", hz / 20);
      else
        DELAY(50000);
      // No event pending means that the detector has stopped moving, and state holds the last
      // answer, or inserted if no probe was needed.
      if (sci_status(cf) != 1) {
        settled = true;
        break;
      }
      int answer = dunsel_series_cf_probe();
      // Without a channel there is nothing to settle; leaving the loop here ends in the error path
      // below.
      if (answer < 0) break;
      state = answer;
      DELAY(1000);
      (void)gpio_select_polarity(&cf, !answer);
      // The detector reads opposite to the probe: a card found, answer 1, is recorded as 0, and
      // the polarity is set to match. The event is then cleared, and a status of 0 confirms the
      // new setting.
      dunsel_series_gpi[2] = static_cast<uint32_t>(!answer);
      DELAY(1000);
      (void)gpio_sci_handle(&cf, GPIO_SCI_CLEAR, nullptr);
      DELAY(1000);
      if (sci_status(cf) == 0) settled = true;
    }
    // After ten passes the channel is left as it was. The pending events are cleared and the power
    // button armed again, so that later insertions and presses still raise an SCI.
    if (!settled) {
      printf("\nRemovable Compact Flash: error while probing, please make sure the card is inserted properly\n");
      (void)gpio_sci_handle(&cf, GPIO_SCI_CLEAR, nullptr);
      DELAY(100);
      (void)gpio_sci_handle(&kDunsel.sci, GPIO_SCI_CLEAR, nullptr);
      DELAY(100);
      (void)gpio_sci_handle(&chip0(), GPIO_SCI_PWRBTN_ARM, nullptr);
      return;
    }
    printf("\nRemovable Compact Flash %s\n", state ? "inserted" : "removed");
  }
  devclass_t pci_dc = devclass_find("atapci");
  if (pci_dc == nullptr) {
    printf("\nRemovable Compact Flash: %s\n", "atapci class not found");
    return;
  }
  device_t ctlr = devclass_get_device(pci_dc, 0);
  if (ctlr == nullptr) {
    printf("\nRemovable Compact Flash: %s\n", "ata controller not found");
    return;
  }
  devclass_t ata_dc = devclass_find("ata");
  if (ata_dc == nullptr) {
    printf("\nRemovable Compact Flash: %s\n", "ata class not found");
    return;
  }
  device_t chan = devclass_get_device(ata_dc, 1);
  if (chan == nullptr) {
    printf("\nRemovable Compact Flash: %s\n", "ata1 device not found");
    return;
  }
  if (state) {
    uint32_t tim = pci_read_config(ctlr, 0x54, 4);
    pci_write_config(ctlr, 0x54, tim & ~((1u << 18) | (1u << 19)), 4);
    uint32_t prim = pci_read_config(ctlr, 0x40, 2), sec = pci_read_config(ctlr, 0x42, 2);
    uint32_t want = prim == 0 && re_has(RE_F_CF_EVENTS) ? 0xE307 : prim;
    if (want != sec) pci_write_config(ctlr, 0x42, want, 2);
    uint32_t slave = pci_read_config(ctlr, 0x44, 1);
    if ((slave & 0xf) != (slave >> 4)) pci_write_config(ctlr, 0x44, slave | ((slave & 0xf) << 4), 1);
    set_dev_rebid_flag(chan);
    (void)device_probe_and_attach(chan);
  } else if (!quiet) {
    if (int e = device_detach(chan); e != 0)
      kern_log(LOG_WARNING, "%s: device_detach failed: %d \n", "dunsel_series_cf_event", e);
  }
}

void qrv_gpio_board_reset(void) {
  // The handlers go first, as they use the state cleared below. An event whose list cannot be
  // found is skipped.
  for (int i = 0; i < ntags; i++)
    if (struct eventhandler_list *l = eventhandler_find_list(tags[i].event)) eventhandler_deregister(l, tags[i].tag);
  ntags = 0;
  fam = nullptr;
  memset(brennic_buttons, 0, sizeof brennic_buttons);
  memset(brennic_gpi, 0, sizeof brennic_gpi);
  memset(dunsel_series_gpi, 0, sizeof dunsel_series_gpi);
  brennic_pending_events = pwrbtn_lvl = kontron_pwrbtn_lvl = 0;
  brennic_led_pins = nullptr;
  gpio_sigp_unlink(&brennic_gpio_sigps, nullptr);
  brennic_gpio_sigps = gpio_kontron_sigps = nullptr;
  g_dunsel_gpio_inited = 0;
  ad_set_led = nullptr;
}

}  // extern "C"
