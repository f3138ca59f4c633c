#pragma once
// /dev/bios and /dev/uflash: the board's flash windows for a privileged
// flash-update program, with byte access to the firmware hub's registers.

#include <cstdint>

#include "sys/conf.h"
#include "sys/module.h"

// The byte-access ioctls' argument.
struct lodren_byte {
  uint32_t addr;  // physical
  uint8_t value;
  uint8_t pad[3];
};
static_assert(sizeof(struct lodren_byte) == 8);

constexpr unsigned long LODREN_READ_BYTE = 0xc0086201;   // _IOWR('b', 1, struct lodren_byte)
constexpr unsigned long LODREN_WRITE_BYTE = 0x80086202;  // _IOW('b', 2, struct lodren_byte)
constexpr int LODREN_MINOR_UFLASH = 0, LODREN_MINOR_BIOS = 1;

__BEGIN_DECLS
extern struct cdevsw lodren_cdevsw;
d_open_t lodren_open;
d_close_t lodren_close;
d_read_t lodrenrw;
d_ioctl_t lodren_ioctl;
int lodren_modevent(module_t mod, int type, void *arg);
// The device as power-on leaves it: closed, nothing mapped (tests).
void lodren_reset(void);
__END_DECLS
