#pragma once
// The Linux stack as a peer of the kernel's Ethernet ports: TAP devices,
// each moved into a network namespace of its own where iproute2 gives it
// an address and an MTU; commands run in a namespace (ping, arping), and
// captures there go to a file that tshark reads back field by field.
// Everything made is removed when the peer goes, also after a failure.
//
// A test first asks probe() what it needs; a non-empty answer names what
// the machine lacks, and the test skips saying so.

#include <string>
#include <vector>

namespace linuxpeer {

// Called with ("netns", name) before a namespace is made, and by the peers
// built on this one with what they make ("mount", "dir"): a benchmark
// writes them down to remove them however its run ends
// (support/leftovers.h); elsewhere it is null.
inline void (*made)(const char *kind, const std::string &what) = nullptr;
inline void note_made(const char *kind, const std::string &what) {
  if (made != nullptr) made(kind, what);
}

class peer {
 public:
  peer() = default;
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;
  ~peer();

  // "" when root, /dev/net/tun, `ip netns` and every named tool are there;
  // else what is missing.
  static std::string probe(const std::vector<std::string> &tools);

  // Creates TAP `tap` (its descriptor, which carries whole frames without
  // a packet-information header, in *fd; the caller owns it), moves it into
  // the new namespace `ns`, and there gives it `cidr` (e.g. "10.0.0.2/24"),
  // the MTU and the up state. "" on success, else what failed.
  std::string add_tap(const std::string &ns, const std::string &tap, const std::string &cidr, int mtu, int *fd);

  // Makes an empty namespace of the peer's (removed with it); "" on
  // success.
  std::string add_namespace(const std::string &ns);
  // A veth pair with one end in each of two namespaces of the peer, each
  // given its address and the up state; "" on success.
  std::string add_veth(const std::string &ns1, const std::string &if1, const std::string &cidr1,
                       const std::string &ns2, const std::string &if2, const std::string &cidr2);

  // Runs a shell command in a namespace; its exit status, its standard
  // output and error in *out when given.
  int run(const std::string &ns, const std::string &cmd, std::string *out = nullptr);

  // Starts a capture (dumpcap, tshark's capturer) on an interface of a
  // namespace, writing to a file of the peer's; returns once it captures.
  // "" on success.
  std::string capture_start(const std::string &ns, const std::string &ifname);
  // Stops the capture (after a short settling time).
  void capture_stop();
  // The captured frames read back: one line per frame, the fields
  // separated by '|'; with a display filter when given.
  std::vector<std::string> capture_fields(const std::vector<std::string> &fields, const std::string &filter = "");
  // Lines of tshark's expert information about the capture (malformed
  // frames and warnings); empty when there are none.
  std::vector<std::string> capture_expert();
  // From now on the captures are read with every reserved port (below
  // 1024, the port mapper's aside) of their TCP and UDP frames taken as
  // RPC: an RPC client binds one at random, and tshark reads a frame by
  // its lower port, as the service registered there when there is one.
  void capture_reserved_ports_as_rpc() { reserved_ports_rpc_ = true; }

 private:
  std::vector<std::string> namespaces_;
  std::string capture_file_;
  int capture_pid_ = -1;
  bool reserved_ports_rpc_ = false;
  // tshark's "-d" arguments for reading the capture, found once per capture.
  std::vector<std::string> decode_as();
  std::vector<std::string> decode_args_;
  bool decode_found_ = false;
};

}  // namespace linuxpeer
