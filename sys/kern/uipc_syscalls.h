#pragma once
// The socket calls' common bodies, for kernel code that calls them with
// its own buffers.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "sys/uio.h"

struct file;
struct filedesc;
struct mbuf;
struct sockaddr;
struct thread;

// A message as the calls pass it around: the buffers are in the address
// space the call names (user addresses as pointers for user space).
// Sending: msg_name is a kernel address made by getsockaddr.
struct ksockmsg {
  void *msg_name;
  uint32_t msg_namelen;
  struct iovec *msg_iov;  // a kernel array
  int32_t msg_iovlen;
  void *msg_control;      // receiving: where control data goes
  uint32_t msg_controllen;
  int32_t msg_flags;
};

__BEGIN_DECLS
[[nodiscard]] int getsock(struct filedesc *fdp, int fd, struct file **fpp);
[[nodiscard]] int getsockaddr(struct sockaddr **namp, const void *uaddr, size_t len);
[[nodiscard]] int sockargs(struct mbuf **mp, const void *buf, int buflen, int type);
[[nodiscard]] int kern_bind(struct thread *td, int fd, struct sockaddr *sa);
[[nodiscard]] int kern_connect(struct thread *td, int fd, struct sockaddr *sa);
[[nodiscard]] int kern_sendit(struct thread *td, int s, struct ksockmsg *mp, int flags, struct mbuf *control,
                              enum uio_seg segflg);
[[nodiscard]] int kern_recvit(struct thread *td, int s, struct ksockmsg *mp, void *namelenp, enum uio_seg segflg,
                              struct mbuf **controlp);
[[nodiscard]] int kern_setsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
                                  uint32_t valsize);
[[nodiscard]] int kern_getsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
                                  uint32_t *valsize);
__END_DECLS
