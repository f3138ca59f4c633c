#pragma once
// /dev/tekiic: user access to the board's ID EEPROMs over the bit-banged
// I2C master, one opener record per process, and the PC Card slot LEDs.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct cdev;
struct thread;
struct uio;
struct proc;

constexpr u_long TEKIIC_SET_TRACE = 0x80047A05;
constexpr u_long TEKIIC_RESET = 0x80047A06;
constexpr u_long TEKIIC_GET_SLOT_LEDS = 0x40017A07;
constexpr u_long TEKIIC_SET_SLOT_LED = 0xC0087A08;

constexpr int TEKIIC_OPENERS = 10, TEKIIC_BUFSIZE = 4100, TEKIIC_MAXXFER = 4096;
constexpr int TEKIIC_MAXDEV = 7, TEKIIC_MAXADDR = 4096;
// Opener flag: transfers use the address set by IIC_SET_OFFSET.
constexpr uint32_t TEKIIC_F_IOCTL_ADDR = 0x8;

// One opener of /dev/tekiic.
struct tekiic_softc {
  int32_t pid;
  int32_t dev;   // EEPROM device 0..7
  int64_t addr;  // set by IIC_SET_OFFSET
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(struct tekiic_softc) == 24);

// The argument of TEKIIC_SET_SLOT_LED.
struct tekiic_slot_led {
  uint32_t slot;
  uint32_t state;
};
static_assert(sizeof(struct tekiic_slot_led) == 8);

__BEGIN_DECLS
extern struct cdev *tekiic_dev;
extern uint32_t tekiic_busy;

void tekiic_drvinit(void *);
int tekiic_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int tekiic_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int tekiic_read(struct cdev *dev, struct uio *uio, int ioflag);
int tekiic_write(struct cdev *dev, struct uio *uio, int ioflag);
int tekiic_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
struct tekiic_softc *tekiic_get_scp(struct proc *p);
int tekiic_request_bus(struct tekiic_softc *sc);
int tekiic_release_bus(struct tekiic_softc *sc);
// Forgets the device and the table (tests).
void tekiic_reset(void);
__END_DECLS
