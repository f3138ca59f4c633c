#pragma once
// The socket calls' fixture: the descriptor fixture's process (its thread
// makes the calls with i386 argument words, its buffers in user memory at
// kUser), started mbuf and socket zones, a credential that accounts buffer
// space, and the test domain (socket_call_domain.h).
// Every case starts and ends with the same counts of sockets, files,
// mbufs, clusters, addresses, control blocks and credential references.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../kern/ipc_fixture.h"
#include "socket_call_domain.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "support/user_memory.h"

namespace scall {

struct counts {
  int sockets, files;
  uint32_t mbufs, clusters;
  int64_t names, pcbs, accf, cred_refs;
  bool operator==(const counts &) const = default;
};
std::string describe(const counts &c);

class SockCall : public IpcTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  counts now() const;

  uint32_t ua(uint32_t off) const { return kUser + off; }
  unsigned char *mem(uint32_t off) const { return um_->bytes() + off; }
  void put(uint32_t off, const void *p, size_t n) { memcpy(mem(off), p, n); }
  template <typename T>
  void put_val(uint32_t off, T v) {
    memcpy(mem(off), &v, sizeof v);
  }
  template <typename T>
  T get(uint32_t off) const {
    T v;
    memcpy(&v, mem(off), sizeof v);
    return v;
  }
  // A call with its argument words: the first result, or -errno.
  int sc(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args);

  int make(int type, int proto = 0);  // a descriptor
  struct socket *so_of(int fd);
  // A test-family address of `len` bytes (at least 3) with index byte i,
  // written at off.
  uint32_t put_addr(uint32_t off, int index, uint8_t len = 4);
  int bind_to(int fd, int index, uint8_t len = 4);
  // A listener bound to index i, and a connected (client, accepted) pair
  // through it.
  int listener(int index);
  void connected(int index, int *client, int *server);

  user_memory *um_ = nullptr;
  counts start_{};
};

}  // namespace scall
