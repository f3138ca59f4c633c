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

// Behind an I2C-to-1-Wire bridge. Sequence steps give 0, -1 (the chip or
// bridge failed) or a negated bus error; the ioctl vectors give errnos.
typedef void ds2502_error_t(const char *fmt, ...);
// Transports of the DS2432 bridges: cmd -1 sends or receives a byte without
// a command byte.
typedef int ds2432_read_t(int addr, int group, int cmd, uint8_t *buf);
typedef int ds2432_write_t(int addr, int group, int cmd, uint8_t *data, int len);
extern ds2502_error_t *ds2502_error_vect;
extern ds2432_read_t *iic_ds2432_read_vec, *smb_ds2432_read_vec;
extern ds2432_write_t *iic_ds2432_write_vec, *smb_ds2432_write_vec;

struct cdev;
struct thread;
// The DS2502 on the PCF8584's bridge (group 1, address 0x18).
int ds2502_busy(uint8_t *status);
int ds2502_reset(void);
int ds2502_read_byte(uint8_t *data);
int ds2502_write_byte(uint8_t value);
int ds2502_read_contents(uint8_t *rom, uint8_t *mem);
int iic_ds2502_read_contents(struct thread *td);
int iic_ds2502_read_vector(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
void iic_ds2502_platform_init(void *);
// The DS2432 behind a bridge on the iic bus (transport 0) or the SMBus (1).
int iic_ds2432_read(int addr, int group, int cmd, uint8_t *buf);
int iic_ds2432_write(int addr, int group, int cmd, uint8_t *data, int len);
int smb_ds2432_read(int addr, int group, int cmd, uint8_t *buf);
int smb_ds2432_write(int addr, int group, int cmd, uint8_t *data, int len);
int iic_smb_ds2432_busy(int addr, int group, int transport, uint8_t *status);
int iic_smb_ds2432_reset(int addr, int group, int transport);
int iic_smb_ds2432_read_byte(int addr, int group, int transport, uint8_t *data);
int iic_smb_ds2432_write_byte(int addr, int group, int transport, uint8_t value);
int iic_smb_ds2432_write_addr(int addr, int group, int transport, int offset);
int iic_smb_ds2432_read_address(int addr, int group, int transport, int *address);
uint8_t iic_smb_ds2432_calc_crc8(const uint8_t *data, int len);
uint16_t iic_smb_ds2432_calc_crc16(const uint8_t *data, int len);
int iic_smb_ds2432_read_scratchpad(int addr, int group, int transport, uint8_t *data, int *address);
int iic_smb_ds2432_write_scratchpad(int addr, int group, int transport, int offset, const uint8_t *data);
int iic_smb_ds2432_read_rom(int addr, int group, int transport, uint8_t *rom);
int iic_ds2432_access_vector(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
int smb_ds2432_access_vector(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
void iic_ds2432_platform_init(void *);
void smb_ds2432_platform_init(void *);
// Forgets the bridge cache and hooks (tests).
void onewire_bridge_reset(void);
__END_DECLS
