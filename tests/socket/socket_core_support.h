#pragma once
// The socket-layer fixture: kernel threads (tests/support/kernel_threads.h) over
// started mbuf and socket zones, a credential whose uid accounts buffer
// space, and a test domain whose protocols are small enough to show what
// the socket layer does:
//   kPair      stream, connection required, wants pru_rcvd: connected
//              pairs that append what one sends to the other's receive
//              buffer; connect reaches a listener of `listeners`
//   kDgram     datagram with addresses and rights: a send goes to the
//              socket bound to its address (or the connected one)
//   kSinkStream, kSinkDgram  keep every chain the send path hands them in
//              `sent` (the caller frees them)
//   kNoAttach  without an attach request; kFailAttach refuses to attach
// Every case starts and ends with the same counts of sockets, mbufs,
// clusters, addresses, control blocks, credential references and reserved
// buffer bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kernel_threads.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"
#include "sys/uio.h"

namespace sockt {

constexpr int kFamily = 49;
enum proto : int { kPair = 1, kDgram = 2, kSinkStream = 3, kSinkDgram = 4, kNoAttach = 5, kFailAttach = 6 };

// A chain the sink protocols were handed.
struct sent_chain {
  int flags;
  struct mbuf *m;
  struct mbuf *control;
  bool had_addr;
  uint32_t options_during;  // so_options while the protocol ran
};

struct state {
  std::vector<sent_chain> sent;
  std::vector<struct socket *> aborted;  // in pru_abort order
  std::vector<std::string> calls;        // "rcvd", "shutdown", "disconnect", ...
  int send_error = 0;                    // returned by the sink protocols
  int attach_error = EINVAL;             // kFailAttach's refusal
  bool disconnect_later = false;         // pru_disconnect only starts disconnecting
  bool shutdown_sleeps = false;          // pru_shutdown sleeps on &shutdown_chan first
  int shutdown_chan = 0;
  int externalized = 0, disposed = 0;
  // A record the domain's externalize appends here while the receive path
  // has the buffer unlocked, as a datagram arriving meanwhile would.
  struct socket *arrives_during_externalize = nullptr;
  u_long reserve = 8192;  // both buffers, at attach
  struct socket *listeners[4] = {};
};
state &st();

extern struct domain testdomain;
extern struct protosw testsw[];

// An address of the test family: length 4, family, then one index byte.
struct sockaddr *addr(int index);
// The bytes of a chain, and a chain holding bytes (one mbuf per <= 232).
std::string bytes(const struct mbuf *m);
struct mbuf *chain(const std::string &data, bool pkthdr = true, int type = MT_DATA);
void free_sent();

// Walks a buffer and checks its accounting and pointers against its
// contents; empty when consistent.
std::string check_sockbuf(const struct sockbuf *sb);

struct counts {
  int sockets;
  uint32_t mbufs, clusters;
  int64_t names, pcbs, sa, cred_refs, sbsize;
  bool operator==(const counts &) const = default;
};
std::string describe(const counts &c);

class SocketTest : public KernelThreads {
 protected:
  void SetUp() override;
  void TearDown() override;
  counts now() const;

  struct socket *make(int type, int proto);
  // A connected pair of kPair sockets.
  void pair(struct socket **a, struct socket **b);
  // A kernel-space uio over a string buffer.
  struct kuio {
    struct iovec iov;
    struct uio uio;
  };
  kuio out_uio(std::string &buf, size_t len);  // for receiving
  kuio in_uio(const std::string &data);         // for sending
  int send(struct socket *so, const std::string &data, int flags = 0, struct sockaddr *to = nullptr,
           struct mbuf *control = nullptr);
  int recv(struct socket *so, std::string *data, size_t len, int *flags = nullptr, struct sockaddr **from = nullptr,
           struct mbuf **control = nullptr);

  struct ucred *cred_ = nullptr;
  counts start_{};
};

}  // namespace sockt
