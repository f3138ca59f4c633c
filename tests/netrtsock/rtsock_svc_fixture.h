#pragma once
// Routing sockets for the service-object tests over the interface layer's
// test hierarchy: a writer, subscribers of other processes, readers in
// interface-state mode, the change queue and the daemon client type set
// up, and byte helpers for message fields.

#include <cstring>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_svcobj.h"
#include "rts_fixture.h"

namespace rtst {

inline std::string str_at(const bytes &b, size_t off) {
  return std::string(reinterpret_cast<const char *>(b.data()) + off);
}
inline void set_str(bytes &b, size_t off, const std::string &s) { memcpy(b.data() + off, s.data(), s.size()); }
template <typename T>
T rd(const bytes &b, size_t off) {
  return rts_svc_get<T>(b.data(), off);
}
template <typename T>
void wr(bytes &b, size_t off, T v) {
  rts_svc_set<T>(b.data(), off, v);
}

class SvcRts : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    w_ = rts();
  }
  void TearDown() override {
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  // A socket of another process subscribed to the kinds.
  int sub(uint64_t kinds, pid_t pid = 4242) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  // A socket reading the kinds' interface-state records.
  int reader(uint64_t kinds) {
    int fd = sub(kinds, 0);
    EXPECT_EQ(setopt_v<uint32_t>(fd, 7, RTS_ASYNC_IFSTATE), 0);
    records(fd);
    return fd;
  }
  std::vector<bytes> of_type(int fd, int type) {
    std::vector<bytes> out;
    for (auto &r : records(fd))
      if (hdr_of(r).rtm_type == type) out.push_back(r);
    return out;
  }
  // The one record waiting on the socket.
  bytes one(int fd) {
    auto got = records(fd);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? bytes() : got[0];
  }

  iftest::hierarchy h_;
  int w_ = -1;
  std::vector<int> fds_;
};

}  // namespace rtst
