#pragma once
// The socket calls and their test domain, apart from the calls' fixture
// (socket_call_support.h) for fixtures of a process of their own. The
// domain has two small protocols:
//   kStream  stream, connection required: connect reaches the listener
//            bound to the address's index byte (or only starts, with
//            hold_connect); a send appends to the peer's receive buffer
//   kDgram   datagrams with addresses and rights: a send goes to the
//            socket bound to its address's index, or the connected one
// A socket's name is the address it was bound with, whatever its length,
// and accept gives the connecting socket's name.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "sys/errno.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

extern "C" {
int sys_socket(struct thread *, const uint32_t *);
int sys_socketpair(struct thread *, const uint32_t *);
int sys_bind(struct thread *, const uint32_t *);
int sys_listen(struct thread *, const uint32_t *);
int sys_connect(struct thread *, const uint32_t *);
int sys_accept(struct thread *, const uint32_t *);
int sys_oaccept(struct thread *, const uint32_t *);
int sys_getsockname(struct thread *, const uint32_t *);
int sys_ogetsockname(struct thread *, const uint32_t *);
int sys_getpeername(struct thread *, const uint32_t *);
int sys_shutdown(struct thread *, const uint32_t *);
int sys_sendto(struct thread *, const uint32_t *);
int sys_osend(struct thread *, const uint32_t *);
int sys_sendmsg(struct thread *, const uint32_t *);
int sys_osendmsg(struct thread *, const uint32_t *);
int sys_recvfrom(struct thread *, const uint32_t *);
int sys_orecv(struct thread *, const uint32_t *);
int sys_recvmsg(struct thread *, const uint32_t *);
int sys_orecvmsg(struct thread *, const uint32_t *);
int sys_setsockopt(struct thread *, const uint32_t *);
int sys_getsockopt(struct thread *, const uint32_t *);
int sys_read(struct thread *, const uint32_t *);
int sys_write(struct thread *, const uint32_t *);
int sys_ioctl(struct thread *, const uint32_t *);
int sys_fstat(struct thread *, const uint32_t *);
int sys_poll(struct thread *, const uint32_t *);
int sys_kqueue(struct thread *, const uint32_t *);
int sys_kevent(struct thread *, const uint32_t *);
int sys_pipe(struct thread *, const uint32_t *);
int sys_close(struct thread *, const uint32_t *);
}

namespace scall {

constexpr int kFamily = 47;
enum proto : int { kStream = 1, kDgram = 2 };

constexpr uint32_t kUser = 0x10000;      // user memory base
constexpr uint32_t kUserSize = 0x20000;  // 128 KiB

struct domain_state {
  bool hold_connect = false;           // connect leaves the socket connecting
  u_long reserve = 4096;               // both buffers, at attach
  std::vector<uint8_t> last_bind;      // the address bind was given
  struct socket *bound[8] = {};
  struct socket *listeners[8] = {};
};
domain_state &ds();

// Starts the mbuf and socket zones and the test domain once per binary.
void start_sockets();
// The credential sockets are made with: uid 1001, group 20.
struct ucred *sock_cred();
// A system call with its argument words: the first result, or -errno.
int call_words(struct thread *td, int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args);

}  // namespace scall
