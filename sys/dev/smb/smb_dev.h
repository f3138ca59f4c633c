#pragma once
// /dev/smb: user access to the board's SMBus through whichever host
// controller attached, with bus-group selection and one recovery attempt
// per failed transfer. smb_drvinit (dev/smbus/smb_ctlr.h) creates it.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct cdev;
struct thread;
struct uio;
struct proc;

constexpr u_long SMB_SET_QUIET = 0x80017A09;

constexpr int SMB_OPENERS = 20, SMB_BUFSIZE = 512;
constexpr uint8_t SMB_NO_GROUP = 127;
// Opener flags beyond the shared ones: 0x4 no command byte (the
// controller's own flag), 0x8 one-shot offset, 0x10 quiet.
constexpr uint8_t SMB_F_ONESHOT = 0x08, SMB_F_QUIET_REC = 0x10;

// One opener of /dev/smb.
struct smb_softc {
  int32_t pid;
  uint8_t addr;
  uint8_t flags;
  uint8_t offset;
  uint8_t group;
};
static_assert(sizeof(struct smb_softc) == 8);

typedef int smb_vector_t(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);

__BEGIN_DECLS
extern smb_vector_t *smb_ds2432_vect;
extern struct cdev *smb_dev;
extern uint32_t smb_busy;

int smb_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int smb_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int smb_read(struct cdev *dev, struct uio *uio, int ioflag);
int smb_write(struct cdev *dev, struct uio *uio, int ioflag);
int smb_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
struct smb_softc *smb_get_scp(struct proc *p);
int smb_request_bus(struct smb_softc *sc);
int smb_release_bus(struct smb_softc *sc);
// Forgets the device, the table and the vector (tests).
void smb_dev_reset(void);
__END_DECLS
