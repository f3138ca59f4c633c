#pragma once
// The board's general-purpose I/O lines: chip slots with their operation
// tables, the pin operations board code drives lines through, the board
// family's entry points, event registration, and /dev/gpio.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct cdev;
struct thread;
struct proc;

// One line: the chip slot (0 the chipset's LPC bridge, 1 the super-I/O,
// 2 spare, GPIO_CHIP_NONE not fitted) and the chip's own pin number.
struct gpio_pin {
  uint32_t chip;
  uint8_t pin;
};
constexpr uint32_t GPIO_CHIP_NONE = 3;
constexpr int GPIO_CHIP_SLOTS = 3;

// The eight operations of a chip, each taking the chip's pin number first.
struct gpio_callbacks {
  int (*select_io)(uint8_t pin, int value);        // 0 output, 1 input
  int (*select_usage)(uint8_t pin, int code);      // pin function code
  int (*select_polarity)(uint8_t pin, int value);  // 1 input inverted
  int (*set_level)(uint8_t pin, int value);
  int (*set_led)(uint8_t pin, int state);          // 0 off, 1/2 blink, 3 on
  int (*get_led)(uint8_t pin, int *state);
  int (*get_level)(uint8_t pin, int *value);
  int (*sci_handle)(uint8_t pin, int command, int *result);
};

// Commands of sci_handle.
enum {
  GPIO_SCI_ENABLE = 0,
  GPIO_SCI_DISABLE = 1,
  GPIO_SCI_DISABLE_ALL = 2,
  GPIO_SCI_CLEAR = 3,
  GPIO_SCI_STATUS = 4,
  GPIO_SCI_PWRBTN_ARM = 5,
  GPIO_SCI_PWRBTN_STATUS = 6,
};

// Pin function codes in use.
enum { GPIO_USAGE_GPIO = 1, GPIO_USAGE_LED = 2, GPIO_USAGE_BUTTON = 3, GPIO_USAGE_SIO42 = 7 };

// Event bits.
enum : uint32_t {
  GPIO_EV_BUTTON1 = 0x01,
  GPIO_EV_BUTTON2 = 0x02,
  GPIO_EV_CF_INSERTED = 0x20,
  GPIO_EV_CF_REMOVED = 0x40,
  GPIO_EV_PWRBTN = 0x80,
  GPIO_EV_GPI2_HIGH = 0x100,
  GPIO_EV_GPI2_LOW = 0x200,
};

// One process's event registration.
struct gpio_sigp {
  struct proc *proc;
  uint32_t mask;
  uint32_t pending;
  uint32_t signal;
  struct gpio_sigp *next;
};

// The argument of GPIO_GET_BUTTON, as user space lays it out.
struct gpio_button_info {
  int32_t button;
  int32_t pressed_sec, pressed_usec;
  int32_t released_sec, released_usec;
};
static_assert(sizeof(gpio_button_info) == 20);

// The argument of the ROM reads of the identification chips.
struct ds2432_serial_req {
  uint32_t reserved0, reserved1;
  uint32_t addr;
  uint32_t group;
  uint32_t reserved4;
  uint8_t rom[8];
};
static_assert(sizeof(ds2432_serial_req) == 28);

// /dev/gpio commands (group 'p').
constexpr u_long GPIO_SET_LED = 0xC0087001;
constexpr u_long GPIO_GET_LED = 0xC0087002;
constexpr u_long GPIO_SET_UART = 0xC0017003;
constexpr u_long GPIO_RESET_SLOT = 0xC0017004;
constexpr u_long GPIO_GET_BUTTON = 0xC0147005;
constexpr u_long GPIO_REGISTER_EVENTS = 0xC0087006;
constexpr u_long GPIO_GET_EVENTS = 0xC0047007;
constexpr u_long GPIO_CF_EVENT_DONE = 0x20007008;
constexpr u_long GPIO_GET_PWRBTN_CPLD = 0xC0047008;
constexpr u_long GPIO_SET_PWRBTN_CPLD = 0xC0047009;
constexpr u_long GPIO_GET_ID_ROM = 0xC0087009;
constexpr u_long GPIO_GET_ID_EEPROM = 0xC080700A;
constexpr u_long GPIO_GET_ID_SERIAL = 0xC01C700B;
constexpr u_long GPIO_GET_PSU_STATUS = 0xC008700D;
constexpr u_long GPIO_SET_SYSTEM_ALARM = 0xC001700E;
constexpr u_long GPIO_GET_SYSTEM_ALARM = 0xC001700F;
constexpr u_long GPIO_SET_HA_ALARM = 0xC0047010;
constexpr u_long GPIO_GET_HA_ALARM = 0xC0047011;

typedef int gpio_ioctl_t(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);

__BEGIN_DECLS
extern uint32_t gpio_iobase[GPIO_CHIP_SLOTS];
extern uint32_t gpio_pmbase[GPIO_CHIP_SLOTS];
extern const struct gpio_callbacks *gpio_chip_callbacks[GPIO_CHIP_SLOTS];
extern gpio_ioctl_t *gpio_platform_ioctl;
extern void (*gpio_platform_sci_handler)(void);
extern void (*gpio_reset_hook)(int slot);
extern struct cdev *gpio_dev;

void gpio_chip_register(int index, uint32_t iobase, uint32_t pmbase, const struct gpio_callbacks *callbacks);
void gpio_platform_register(gpio_ioctl_t *ioctl, void (*sci_handler)(void), void (*reset_hook)(int));

int gpio_select_io(const struct gpio_pin *pin, int value);
int gpio_select_usage(const struct gpio_pin *pin, int code);
int gpio_select_polarity(const struct gpio_pin *pin, int value);
int gpio_set_level(const struct gpio_pin *pin, int value);
int gpio_set_led(const struct gpio_pin *pin, int state);
int gpio_get_led(const struct gpio_pin *pin, int *state);
int gpio_get_level(const struct gpio_pin *pin, int *value);
int gpio_sci_handle(const struct gpio_pin *pin, int command, int *result);
int gpio_init_pins(const struct gpio_pin *pins, int io, int usage, int count);

// Event registration on a family's list: GPIO_REGISTER_EVENTS and
// GPIO_GET_EVENTS; any other command ENOTTY. A registration whose signal
// is 0 or past the last signal is refused with EINVAL and changes nothing.
// board_pending is OR'ed into what a reader sees.
int gpio_common_ioctl(struct gpio_sigp **list, uint32_t board_pending, u_long cmd, caddr_t data, struct thread *td);
// Unlinks and frees the records of p.
void gpio_sigp_unlink(struct gpio_sigp **list, struct proc *p);
// Delivers events to every record whose mask meets them; the number of
// records signalled.
int gpio_deliver_events(struct gpio_sigp *list, uint32_t local, uint32_t board_pending);

void gpio_drvinit(void *);
int gpioopen(struct cdev *dev, int oflags, int devtype, struct thread *td);
int gpioclose(struct cdev *dev, int fflag, int devtype, struct thread *td);
int gpioioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);

// Forgets every slot, entry point and the device (tests).
void gpio_reset(void);
__END_DECLS
