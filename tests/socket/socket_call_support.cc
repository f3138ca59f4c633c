/*
 * Gives each case a fresh domain state, credential and block of user memory, and checks for leaks
 * by comparing resource counts taken at the end of SetUp and after TearDown has closed every
 * descriptor. The helpers build sockets through the system calls themselves, with addresses
 * written into user memory first.
 */
#include "socket_call_support.h"

#include "kmem_hooks.h"
#include "sys/mbuf.h"
#include "sys/ucred.h"

namespace scall {

std::string describe(const counts &c) {
  return "sockets " + std::to_string(c.sockets) + " files " + std::to_string(c.files) + " mbufs " +
         std::to_string(c.mbufs) + " clusters " + std::to_string(c.clusters) + " names " + std::to_string(c.names) +
         " pcbs " + std::to_string(c.pcbs) + " accf " + std::to_string(c.accf) + " cred refs " +
         std::to_string(c.cred_refs);
}

void SockCall::SetUp() {
  IpcTest::SetUp();
  start_sockets();
  ds() = domain_state{};
  td()->td_ucred = sock_cred();
  td()->td_proc->p_ucred = sock_cred();
  um_ = new user_memory(kUserSize, kUser, td());
  // Taken last, so what the set-up itself allocates belongs to the baseline.
  start_ = now();
}

void SockCall::TearDown() {
  // Closing comes before the count, because it is what releases the sockets with their pcbs and
  // names.
  for (int fd = 0; fd <= fdp()->fd_highest; fd++)
    if (fdp()->fd_ofiles[fd] != nullptr) (void)kern_close(td(), fd);
  delete um_;
  EXPECT_EQ(describe(now()), describe(start_));
  IpcTest::TearDown();
}

counts SockCall::now() const {
  return {numopensockets,      openfiles,           mbstat.ms_mbufs,       mbstat.ms_clusters,
          kmem::blocks(M_SONAME), kmem::blocks(M_PCB), kmem::blocks(M_ACCF), static_cast<int64_t>(sock_cred()->cr_ref)};
}

int SockCall::sc(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args) {
  return call_words(td(), fn, args);
}

int SockCall::make(int type, int proto) {
  int fd = sc(sys_socket, {kFamily, static_cast<uint32_t>(type), static_cast<uint32_t>(proto)});
  EXPECT_GE(fd, 0) << "socket " << type;
  return fd;
}

struct socket *SockCall::so_of(int fd) { return static_cast<struct socket *>(fdp()->fd_ofiles[fd]->f_object); }

// With offset 0x100 and index 3, the default length writes the bytes 4, 47, 3, 0xab and returns
// 0x10100.
uint32_t SockCall::put_addr(uint32_t off, int index, uint8_t len) {
  memset(mem(off), 0xab, len);
  mem(off)[0] = len;
  mem(off)[1] = kFamily;
  mem(off)[2] = static_cast<uint8_t>(index);
  return ua(off);
}

int SockCall::bind_to(int fd, int index, uint8_t len) {
  return sc(sys_bind, {static_cast<uint32_t>(fd), put_addr(0x100, index, len), len});
}

int SockCall::listener(int index) {
  int fd = make(SOCK_STREAM);
  EXPECT_EQ(bind_to(fd, index), 0);
  EXPECT_EQ(sc(sys_listen, {static_cast<uint32_t>(fd), 5}), 0);
  return fd;
}

// connect completes the pair inside the domain, so accept finds it queued and does not sleep.
// Closing the listener frees the index for another one.
void SockCall::connected(int index, int *client, int *server) {
  int l = listener(index);
  *client = make(SOCK_STREAM);
  ASSERT_EQ(sc(sys_connect, {static_cast<uint32_t>(*client), put_addr(0x100, index), 4}), 0);
  *server = sc(sys_accept, {static_cast<uint32_t>(l), 0, 0});
  ASSERT_GE(*server, 0);
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(l)}), 0);
}

}  // namespace scall
