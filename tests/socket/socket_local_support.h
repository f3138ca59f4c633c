#pragma once
// The local domain on the socket calls' fixture (socket_call_support.h):
// the domain registered once, and a test file system (tests/kern/testfs)
// as the process's root and current directory, so that sockets bind and
// connect by path. Every case also ends with as many control blocks and
// references in flight as it started with.

#include <string>

#include "kern/uipc_usrreq.h"
#include "socket_call_support.h"
#include "sys/socket_user.h"
#include "testfs/testfs.h"

extern "C" {
int sys_socket(struct thread *, const uint32_t *);
int sys_close(struct thread *, const uint32_t *);
int sys_kqueue(struct thread *, const uint32_t *);
}

namespace unptest {

using scall::kUser;

class LocalSock : public scall::SockCall {
 protected:
  void SetUp() override;
  void TearDown() override;

  static uint32_t u(int v) { return static_cast<uint32_t>(v); }
  int local(int type);  // a new local socket's descriptor
  // A socketpair of the type into fds[0], fds[1].
  void pair(int type, int fds[2]);
  // A local address of `path` written at off; its length (2 + path).
  uint8_t put_path(uint32_t off, const std::string &path);
  int bind_path(int fd, const std::string &path);
  int connect_path(int fd, const std::string &path);
  // A stream listener bound to path.
  int listen_on(const std::string &path);
  // sendmsg of `len` data bytes (at 0x4000) with `clen` control bytes
  // already written at 0x600, and the call's flags; the result.
  int send_control(int fd, uint32_t len, uint32_t clen, uint32_t flags = 0);
  // A rights message for the descriptors at 0x600; its length.
  uint32_t put_rights(std::initializer_list<int> fds);
  // recvmsg into 0x8000 (up to 4096 bytes) with `room` control bytes at
  // 0x700; the result, the message header left at 0x400.
  int recv_control(int fd, uint32_t room);
  struct msghdr received() const { return get<struct msghdr>(0x400); }

  testfs *fs = nullptr;
  struct vnode *root = nullptr;
  u_int unp_count0 = 0;
  int rights0 = 0;
};

}  // namespace unptest
