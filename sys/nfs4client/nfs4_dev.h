#pragma once
// The version-4 client's upcall device "/dev/nfs4": requests queued for a
// user-space daemon, fetched and answered through two ioctls.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/ioccom.h"
#include "sys/types.h"

struct cdev;
struct thread;

constexpr uint32_t NFS4DEV_VERSION = 0x00030174;
constexpr int NFS4DEV_MAXMSGLEN = 350;

struct nfs4dev_msg {
  uint32_t msg_vers;
  uint32_t msg_type;  // 0 identity mapping
  uint32_t msg_xid;
  uint32_t msg_error;
  uint32_t msg_len;
  uint8_t msg_data[NFS4DEV_MAXMSGLEN];
  uint8_t msg_pad[2];
};
static_assert(sizeof(struct nfs4dev_msg) == 372);

#define NFS4DEV_TYPE_IDMAP 0
#define NFS4DEV_IOC_GET _IOR('C', 0, struct nfs4dev_msg)
#define NFS4DEV_IOC_PUT _IOW('C', 1, struct nfs4dev_msg)

extern struct cdev *nfs4device;

__BEGIN_DECLS
void nfs4dev_init(void);
void nfs4dev_uninit(void);
// One upcall of `type` with payload `data`; the reply's payload lands in
// `reply`, whose capacity *replen gives and which then holds its length.
[[nodiscard]] int nfs4dev_call(uint32_t type, const void *data, size_t len, void *reply, size_t *replen);
void nfs4dev_purge(void);
int nfs4dev_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int nfs4dev_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int nfs4dev_ioctl(struct cdev *dev, u_long cmd, caddr_t data, int fflag, struct thread *td);
int nfs4dev_poll(struct cdev *dev, int events, struct thread *td);
__END_DECLS
