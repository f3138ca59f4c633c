#pragma once
// The chips that carry the board's GPIO lines: the chipset's LPC-bridge
// GPIO block (slot 0) and the SMSC super-I/O GPIO block (slot 1).

#include "dev/gpio/gpio.h"
#include "sys/bus.h"

__BEGIN_DECLS
extern const struct gpio_callbacks gpio_ich2_callbacks, gpio_ich4_callbacks, gpio_ich6_callbacks,
    gpio_smc_callbacks, gpio_smc_47M172_callbacks;
extern device_t lpc_dev;
extern const int gpio_on;

// Bit access on 8-bit ports, read-modify-write of whole bytes.
void gpio_getset_pin(int set, u_int port, int pin, int *value);
void gpio_getset_bits(int set, u_int port, int shift, int width, int *value);

void gpio_chip_init(void);
void gpio_lpc_dev_init(void);
void gpio_ichx_dev_init(device_t bridge);
void gpio_sio_dev_init(void);
void gpio_smc_dev_init(void);
void gpio_smc_47M172_init(void);
void ichx_sci_handler(void *);
void ichx_power_off(void *arg, int howto);
// Sleep type 7 and sleep enable through chip 0's power-management block,
// with the halt messages.
void ichx_enter_soft_off(void);
// Forgets the bridge and its power-off handler (tests).
void gpio_chips_reset(void);
__END_DECLS
