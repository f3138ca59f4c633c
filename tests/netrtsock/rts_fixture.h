#pragma once
// The routing socket on the socket calls' fixture (tests/socket/
// socket_call_support.h): the route domain added to its started domains,
// sockets made by the superuser or the fixture's ordinary user and by a
// chosen process id, options and records through the system calls, and
// legacy request images. Each case starts as a standalone master engine
// with no veto, locks or installed handlers, and ends with the socket
// calls' counts as it began (control blocks and nodes included).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../socket/socket_call_support.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_dispatch.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_var.h"
#include "netrtsock/rtsm.h"
#include "kmem_hooks.h"

extern "C" {
int sys_send(struct thread *, const uint32_t *);
int rtsm_spares(void);
void rts_filter_kern_init(void *);
}

namespace rtst {

using bytes = std::vector<uint8_t>;

// A legacy request or message: the header and `len - 24` bytes of body
// (zero unless given).
bytes legacy(int type, int op, uint32_t len = RTS_HDR_LEN, int version = -1, uint32_t seq = 7);
struct rts_hdr_legacy hdr_of(const bytes &b);

// User memory layout of the fixture's calls.
constexpr uint32_t kOptBuf = 0x1000;   // option values
constexpr uint32_t kMsgBuf = 0x2000;   // outgoing messages
constexpr uint32_t kRecvBuf = 0x8000;  // incoming records
constexpr uint32_t kProgBuf = 0x10000; // filter programs

class Rts : public scall::SockCall {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A routing socket (family 17, type 5) made by the superuser or not, in
  // the process with this pid (0: the fixture's own).
  int rts(bool root = true, pid_t pid = 0, int proto = 0);
  struct rtcb *rtcb_of(int fd) { return static_cast<struct rtcb *>(so_of(fd)->so_pcb); }
  // Writes one message: 0 or -errno.
  int put_msg(int fd, const bytes &msg);
  // Takes every record waiting on the socket.
  std::vector<bytes> records(int fd);
  int setopt(int fd, int name, const void *v, uint32_t len);
  int getopt(int fd, int name, void *v, uint32_t *len);
  template <typename T>
  int setopt_v(int fd, int name, T v) {
    return setopt(fd, name, &v, sizeof v);
  }
  bool logged(const std::string &needle) const;
  int log_count(const std::string &needle) const;
  std::string log_text() const;

  size_t log_start_ = 0;
  pid_t own_pid_ = 0;
  int spares0_ = 0;
};

// The change queue with daemons reading it through routing sockets, the
// other client types quiet, and the route kind registered: what a case
// needs to follow route replication on asynchronous sockets.
void route_clients_init();

// Little helpers for building filter programs.
struct prog_builder {
  bytes b = bytes(16, 0);
  // Appends an entry; its offset in the program.
  uint32_t entry(uint16_t type, const void *value, uint32_t vlen, uint32_t skip = 0, uint32_t polarity = 0,
                 uint32_t arg = 0);
  uint32_t field(const char *name) { return entry(RTSF_FIELD, name, static_cast<uint32_t>(strlen(name) + 1)); }
  uint32_t strct() { return entry(RTSF_STRUCT, "x", 2); }
  uint32_t context() { return entry(RTSF_CONTEXT, nullptr, 0); }
  uint32_t integer(uint32_t v) { return entry(RTSF_INT, &v, 4); }
  uint32_t op(uint32_t n, uint32_t arg = 0) { return entry(RTSF_OP, &n, 4, 0, 0, arg); }
  uint32_t str(const char *s) { return entry(RTSF_STRING, s, static_cast<uint32_t>(strlen(s) + 1)); }
  // Points entry `at` at the entry at offset `parent`.
  void skip(uint32_t at, uint32_t parent, uint32_t polarity);
  bytes done();
};

}  // namespace rtst
