#pragma once
// /dev/iic: user access to devices on the board's PCF8584 I2C bus, one
// opener record per process; and the commands (group 'z') that the board's
// other bus devices share with it.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct cdev;
struct thread;
struct uio;
struct proc;

constexpr u_long IIC_SET_NONBLOCK = 0x80047A01;
constexpr u_long IIC_SET_ADDR = 0x80017A02;
constexpr u_long IIC_SET_NOOFFSET = 0x80047A03;
constexpr u_long IIC_SET_OFFSET = 0x80047A04;
constexpr u_long IIC_GET_STATS = 0xC0047A05;
constexpr u_long IIC_SET_GROUP = 0x80017A06;
constexpr u_long IIC_READ_DS2502_MEM = 0xC0047A07;
constexpr u_long IIC_READ_DS2502_ROM = 0xC0047A08;
constexpr u_long IIC_READ_DS2432_ROM = 0xC01C7A08;

// Opener flags.
constexpr uint32_t IIC_F_HOLDS_BUS = 0x1, IIC_F_NONBLOCK = 0x2, IIC_F_NOOFFSET = 0x4, IIC_F_ONESHOT = 0x8;

constexpr int IIC_OPENERS = 20;

// One opener of /dev/iic.
struct iic_softc {
  int32_t pid;
  uint8_t group;
  uint8_t addr;  // 7-bit
  uint8_t reserved;
  uint8_t offset;
  uint32_t flags;
};
static_assert(sizeof(struct iic_softc) == 12);

// The statistics record of IIC_GET_STATS: seven counters, a reserved word
// and the live openers.
struct iic_stats_rec {
  uint32_t counters[7];
  uint32_t reserved;
  uint32_t openers;
};
static_assert(sizeof(struct iic_stats_rec) == 36);

// The chip vectors that the 1-Wire code installs.
typedef int iic_vector_t(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);

__BEGIN_DECLS
extern iic_vector_t *iic_ds2502_vect;
extern iic_vector_t *iic_ds2432_vect;
extern struct cdev *iic_dev;

int iic_attach(void);
int iic_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int iic_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int iic_read(struct cdev *dev, struct uio *uio, int ioflag);
int iic_write(struct cdev *dev, struct uio *uio, int ioflag);
int iic_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
struct iic_softc *iic_get_scp(struct proc *p);
int iic_request_bus(struct iic_softc *sc);
int iic_release_bus(struct iic_softc *sc);
// Forgets the device, the table and the vectors (tests).
void iic_dev_reset(void);
__END_DECLS
