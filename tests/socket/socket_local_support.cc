/*
 * Gives each case a test file system and the local domain, and wraps socket calls whose arguments
 * must lie in user memory. The wrappers write addresses, iovecs and message headers at fixed
 * offsets and then make the call, so a second use of a wrapper overwrites what the first left
 * there. Setting up notes the counts of control blocks and of references in flight; tearing down
 * closes the open descriptors first and compares afterwards, so that a leak fails the case.
 */
#include "socket_local_support.h"

#include "sys/domain.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/socket_user.h"
#include "sys/vnode.h"


namespace unptest {

void LocalSock::SetUp() {
  SockCall::SetUp();
  static bool once = [] {
    testfs_kernel_init();
    vattr_null(&va_null);
    net_add_domain(&localdomain);
    return true;
  }();
  (void)once;
  fs = testfs_create();
  ASSERT_EQ(testfs_vget(fs, 1, 0, &root), 0);
  fs->nodes[1].mode = 0777;
  // The directory fills two slots of the process and needs a reference for each; TearDown empties
  // the slots and drops both.
  vref(root);
  fdp()->fd_curdir = root;
  fdp()->fd_rootdir = root;
  unp_count0 = unp_count;
  rights0 = unp_rights;
}

void LocalSock::TearDown() {
  for (int fd = 0; fd <= fdp()->fd_highest; fd++)
    if (fdp()->fd_ofiles[fd] != nullptr) (void)kern_close(td(), fd);
  EXPECT_EQ(unp_count, unp_count0) << "control blocks left";
  EXPECT_EQ(unp_rights, rights0) << "references left in flight";
  fdp()->fd_curdir = nullptr;
  fdp()->fd_rootdir = nullptr;
  vrele(root);
  vrele(root);
  cache_purgevfs(&fs->mnt);
  testfs_destroy(fs);
  SockCall::TearDown();
}

int LocalSock::local(int type) {
  int fd = sc(sys_socket, {AF_LOCAL, u(type), 0});
  EXPECT_GE(fd, 0) << "local socket of type " << type;
  return fd;
}

void LocalSock::pair(int type, int fds[2]) {
  ASSERT_EQ(sc(sys_socketpair, {AF_LOCAL, u(type), 0, ua(0xf00)}), 0);
  fds[0] = get<int32_t>(0xf00);
  fds[1] = get<int32_t>(0xf04);
}

uint8_t LocalSock::put_path(uint32_t off, const std::string &path) {
  // The length has to fit one byte, so a path may have at most 253 characters; "srv" gives 5.
  const auto len = static_cast<uint8_t>(2 + path.size());
  // Clearing the block first ends the path with a zero and removes the rest of a longer one
  // written earlier.
  memset(mem(off), 0, 256);
  mem(off)[0] = len;
  mem(off)[1] = AF_LOCAL;
  memcpy(mem(off + 2), path.data(), path.size());
  return len;
}

int LocalSock::bind_path(int fd, const std::string &path) {
  uint8_t len = put_path(0x100, path);
  return sc(sys_bind, {u(fd), ua(0x100), len});
}

int LocalSock::connect_path(int fd, const std::string &path) {
  uint8_t len = put_path(0x100, path);
  return sc(sys_connect, {u(fd), ua(0x100), len});
}

int LocalSock::listen_on(const std::string &path) {
  int fd = local(SOCK_STREAM);
  EXPECT_EQ(bind_path(fd, path), 0);
  EXPECT_EQ(sc(sys_listen, {u(fd), 5}), 0);
  return fd;
}

int LocalSock::send_control(int fd, uint32_t len, uint32_t clen, uint32_t flags) {
  put_val<struct uiovec>(0x340, {ua(0x4000), len});
  put_val<struct msghdr>(0x300, {0, 0, ua(0x340), 1, clen != 0 ? ua(0x600) : 0, clen, 0});
  return sc(sys_sendmsg, {u(fd), ua(0x300), flags});
}

uint32_t LocalSock::put_rights(std::initializer_list<int> fds) {
  auto len = static_cast<uint32_t>(sizeof(struct cmsghdr) + 4 * fds.size());
  put_val<struct cmsghdr>(0x600, {len, SOL_SOCKET, SCM_RIGHTS});
  // The descriptors follow the 12-byte header directly, so one descriptor makes a message of 16
  // bytes.
  uint32_t at = 0x60c;
  for (int fd : fds) {
    put_val<int32_t>(at, fd);
    at += 4;
  }
  return len;
}

int LocalSock::recv_control(int fd, uint32_t room) {
  put_val<struct uiovec>(0x440, {ua(0x8000), 4096});
  put_val<struct msghdr>(0x400, {0, 0, ua(0x440), 1, room != 0 ? ua(0x700) : 0, room, 0});
  return sc(sys_recvmsg, {u(fd), ua(0x400), 0});
}

}  // namespace unptest
