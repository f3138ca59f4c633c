#pragma once
// The board logic of the routing-engine families on their GPIO lines: LEDs,
// buttons, alarm lamps, slot resets, the console multiplexer, the removable
// Compact Flash detector and the power button.

#include "dev/gpio/gpio.h"
#include "sys/cdefs.h"
#include "sys/time.h"

// A button's last press and release.
struct gpio_button {
  uint8_t pressed;
  struct timeval press_time;
  struct timeval release_time;
};

__BEGIN_DECLS
extern struct gpio_button brennic_buttons[2];
extern uint32_t brennic_gpi[2];
extern uint32_t dunsel_series_gpi[3];
extern uint32_t brennic_pending_events;
extern uint32_t pwrbtn_lvl;
extern const struct gpio_pin *brennic_led_pins;
extern struct gpio_sigp *brennic_gpio_sigps, *gpio_kontron_sigps;
extern uint32_t g_dunsel_gpio_inited;
// The disk driver's activity hook (unit, on); null on most boards.
extern void (*ad_set_led)(int unit, int on);

void gpio_kontron_init(void);
void gpio_celestica_tolk_init(void);
void gpio_intel_tolk_init(void);
void gpio_quorval_kelmar_init(void);
void gpio_quorval_dunsel_init(void);

void dunsel_access_cpld(int flag);
void dumpdev_led(int unit, int on);
void gpio_set_cf_led_on_panic(void *arg, int howto);
void gpio_kontron_power_off(void *arg, int howto);
void brennic_cf_event(int inserted, int quiet);
void dunsel_series_cf_event(int inserted, int quiet);
int dunsel_series_cf_probe(void);

// Forgets the running family, its records and handlers (tests).
void qrv_gpio_board_reset(void);
__END_DECLS
