#pragma once
// TNP sockets on the routing-socket fixture (tests/netrtsock/rts_fixture.h)
// with the TNP family added, facing the forwarding-engine test peer
// (tests/peer/tnp_peer.h) on a simulated internal Ethernet: what the kernel
// sends to the peer's address leaves through the peer's neighbour entry and
// reaches the peer as a frame, what the peer sends enters tnp_input. The
// clock is virtual: step() advances it 10 ms, delivers the frames and runs
// the RDP timers when their periods come round (protocol timer 200 ms,
// keepalive timers 500 ms and 100 ms, slow timer 500 ms).

#include "../netrtsock/rts_fixture.h"
#include "nettnp/rdp.h"
#include "nettnp/tnp.h"
#include "nettnp/tnp_usrreq.h"
#include "peer/peer_process.h"
#include "peer/tnp_peer.h"

#include <deque>
#include <memory>

namespace tnpt {

using tnp_peer::bytes;

constexpr uint32_t kLocal = 0x00000004;  // routing engine 0 of chassis 0
constexpr uint32_t kPeer = 0x00000010;   // a forwarding engine

// Faults of what the kernel sends, in percent.
struct kernel_faults {
  int drop = 0, dup = 0;
};

class Tnp : public rtst::Rts {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The peer, made afresh with this configuration (its address is kPeer).
  tnp_peer::peer &make_peer(tnp_peer::config c = {});
  // Advances the virtual clock by 10 ms.
  void step();
  void run_ms(int64_t ms);
  // Runs until pred() holds or the time is up; whether it held.
  template <class F>
  bool run_until(F pred, int64_t limit_ms) {
    for (int64_t t = 0; t < limit_ms; t += 10) {
      if (pred()) return true;
      step();
    }
    return pred();
  }

  // Kernel sockets of the superuser.
  struct socket *tnp_socket(int type, int proto);
  void close(struct socket *so);
  int connect(struct socket *so, uint32_t addr, uint16_t port);
  int bind(struct socket *so, uint32_t addr, uint16_t port);
  int set_int_opt(struct socket *so, int level, int name, int v);
  int get_int_opt(struct socket *so, int level, int name, int *v);
  // Sends one record or datagram (to `to` when given).
  int send(struct socket *so, const bytes &data, const struct sockaddr_tnp *to = nullptr);
  // Takes the records waiting on a socket; a datagram's sender into *from.
  std::vector<bytes> records(struct socket *so, std::vector<struct sockaddr_tnp> *from = nullptr);

  // A TNP packet from the peer straight into tnp_input, `skew` bytes past
  // an aligned address in its buffer (2 as a driver that puts the 14-byte
  // Ethernet header at the buffer's start hands it on).
  void inject(const tnp_peer::tnp_packet &p, int skew = 0);
  void inject_raw(const bytes &pkt, int skew = 0);

  // What the kernel sent to the peer, decoded, in order.
  std::vector<tnp_peer::tnp_packet> sent;
  std::vector<int64_t> sent_at;
  kernel_faults kf;
  int64_t now_ms = 0;
  std::unique_ptr<tnp_peer::peer> peer_;
  // A peer process in place of peer_ while it runs; the case starts and
  // stops it.
  tnp_peer::process far_;
  std::deque<bytes> to_peer, to_kernel;
  struct tnp_neighbor &clear_peer_entry();
  std::vector<struct socket *> open_;
  // The superuser's credential the sockets are made with (and the
  // connections a listener accepts inherit).
  struct ucred *root_ = nullptr;

 private:
  static int capture(struct tnp_neighbor *nbr, struct mbuf *m);
  void deliver_to_kernel(const bytes &frame, int skew = 0);
  uint32_t rng_ = 12345;
  bool roll(int percent);
};

}  // namespace tnpt
