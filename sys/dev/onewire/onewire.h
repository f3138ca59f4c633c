#pragma once
// Dallas 1-Wire identification chips: the DS2502 add-only memory and the
// DS2432 EEPROM, reached by bit-banging a GPIO line; their CRCs and the
// cached read of the DS2502.

#include "dev/gpio/gpio.h"
#include "sys/cdefs.h"

#include <cstdint>

constexpr int DS2502_ROM_LEN = 8, DS2502_MEM_LEN = 128;

__BEGIN_DECLS
uint8_t ds2432_calc_crc8(const uint8_t *data, int len);
uint16_t ds2432_calc_crc16(const uint8_t *data, int len);
// Busy-waits at least usec microseconds on the uptime clock.
void micro_delay(int usec);

// DS2432 on a GPIO line.
void ds2432_init_gpio_pin(const struct gpio_pin *pin);
int ds2432_ow_reset(void);
void ds2432_write_byte(uint8_t v);
uint8_t ds2432_read_byte(void);
int ds2432_write_scratchpad(int offset, const uint8_t *data);
int ds2432_read_scratchpad(uint8_t *data, int *address);
int gpio_ds2432_read_serial(const struct gpio_pin *pin, struct ds2432_serial_req *req);
int gpio_ds2432_read_mem(const struct gpio_pin *pin, int page, uint8_t *buf);

// DS2502 on a GPIO line.
void init_crc_table(uint16_t poly, int bits);
uint16_t ds2502_gen_crc(const uint8_t *page);
int ds2502_ow_crc(const uint8_t *rom);
int ds2502_get_rom_contents(const struct gpio_pin *pin, uint8_t *rom, uint8_t *mem);
int gpio_ds2502_get_contents(const struct gpio_pin *pin, uint8_t *rom, uint8_t *mem);
int gpio_ds2502_read_save_contents(const struct gpio_pin *pin);
// Forgets the GPIO cache (tests).
void onewire_gpio_reset(void);
__END_DECLS
