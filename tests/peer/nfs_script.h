#pragma once
// A scripted NFS server inside the test process, for what a real server
// never does: silence, late, duplicate or unmatched replies, JUKEBOX and
// impossible record marks. It is reached through a socket family of its own
// with a datagram, a stream and a sequenced-packet protocol: what the client sends lands in
// the script's call list (stream records reassembled from their marks),
// and the test answers with replies built here by our own XDR, or with raw
// bytes, straight into the client socket's receive buffer, where they wake
// its upcall as a network's arrival would.

#include <cstdint>
#include <functional>
#include <vector>

struct socket;
struct sockaddr;
struct ucred;

namespace nfs_script {

constexpr int kFamily = 53;
constexpr int kStream = 1, kDgram = 2, kSeqpacket = 3;

using Bytes = std::vector<uint8_t>;

struct call {
  uint32_t xid;  // host order
  uint32_t proc;
  Bytes msg;  // the whole call, without its record mark
};

struct server {
  std::vector<call> calls;  // in arrival order
  int connects = 0;
  int sends_refused = 0;  // the client's next sends fail with ENOBUFS
  struct socket *client = nullptr;  // the connected (or last) client socket
  // Over IPv4 (start_inet): the server's own sockets, the connection of
  // the last stream call and the sender of the last datagram call.
  bool inet = false;
  struct socket *udp = nullptr, *listener = nullptr, *conn = nullptr;
  bool last_stream = false;
  uint8_t peer[16] = {};  // a sockaddr_in
  Bytes inbuf;  // stream bytes not yet a whole record
  // The sender a datagram from raw() carries; null: the script's own
  // address.
  struct sockaddr *from = nullptr;
  // Runs for every call received, e.g. to answer at once.
  std::function<void(const call &)> on_call;

  // An accepted reply of `xid` with NFS status `status` and `body`.
  void reply(uint32_t xid, uint32_t status, const Bytes &body = {});
  // Bytes as they stand: a stream's next bytes or one datagram.
  void raw(const Bytes &bytes);
};

// Registers the family once and empties the script.
void start();
// Empties the script and serves it over IPv4 instead: a UDP socket and a
// TCP listener of the kernel on the unspecified address and `port`, made
// with `cred`; each accepted connection becomes the one replies go to.
// The IPv4 family must be up and the packets must reach the kernel's
// input by a thread of the test's, not inside the sender's call.
int start_inet(uint16_t port, struct ucred *cred);
// Closes the IPv4 sockets.
void stop_inet();
// Takes what reached the IPv4 sockets: new connections, datagrams and
// stream bytes, each whole call to the list (and to on_call). The test's
// delivering thread calls it after each packet it hands to input, outside
// the protocols' locks.
void poll_inet();
server &srv();
struct sockaddr *address();

// The reply message (with a record mark in front when `marked`).
Bytes reply_bytes(uint32_t xid, uint32_t status, const Bytes &body, bool marked);
Bytes word(uint32_t w);

}  // namespace nfs_script
