#pragma once
// The routing-socket fixture for the encoded service-object kinds: the
// change queue with the daemon client type and one kind's record type,
// a writing socket, subscribed sockets (in interface-state mode when
// asked), and requests and records in the IDR form.

#include <cstring>
#include <vector>

#include "rts_fixture.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"

namespace rtst {

class SvcIdl : public Rts {
 protected:
  // Starts the change queue and registers the record type with `init`
  // (none for 0).
  void start(uint8_t ifs_type, void (*init)(void *)) {
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (init != nullptr && rts_ifstate_methods_of(ifs_type) == nullptr) init(nullptr);
    w_ = rts();
  }
  // Closes every socket; call before the kind's own teardown.
  void close_all() {
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    fds_.clear();
    if (w_ >= 0) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    w_ = -1;
  }
  // A socket of a process subscribed to `kinds`, with the family filter
  // `proto`, reading the interface-state chain when `async`.
  int sock(uint64_t kinds, pid_t pid, int proto = 0, bool async = false) {
    int fd = rts(true, pid, proto);
    if (async) EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  // The IDR form of a message record.
  static bytes encode(uint32_t type, void *rec) {
    struct rts_msg r = {};
    r.type = type;
    r.u.ptr = rec;
    bytes out(4096);
    out.resize(idr_encode_rts_msg_0(&r, out.data(), static_cast<uint32_t>(out.size())));
    return out;
  }
  // Calls fn(record) for every record of message type `type` waiting on fd.
  template <typename Rec, typename Fn>
  void decode(int fd, uint32_t type, Fn fn) {
    for (const bytes &r : records(fd)) {
      struct rts_msg g = {};
      struct mbuf *mem = nullptr;
      if (idr_decode_rts_msg_0(&g, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem) > 0 &&
          g.type == type && g.u.ptr != nullptr)
        fn(*static_cast<const Rec *>(g.u.ptr));
      rtsm_mbuf_free(mem);
    }
  }
  // Runs `add` once with each of the first `n` no-wait allocations made to
  // fail in turn, and `check` (attempt, add's result) after each; the
  // number of adds that succeeded.
  template <typename Add, typename Check>
  static int with_each_allocation_failing(int n, Add add, Check check) {
    int made = 0;
    for (int nth = 1; nth <= n; nth++) {
      kmem::fail_once(nth);
      const int r = add();
      kmem::fail_from(0);
      if (r == 0) made++;
      check(nth, r);
    }
    return made;
  }

  int w_ = -1;
  std::vector<int> fds_;
};

}  // namespace rtst
