#pragma once
// A PPP daemon for the tests, in the place of the user-space one: it reads
// the control frames a PPP unit passes up its raw-interface channel
// (protocol 4; each frame starts with the PPP protocol), negotiates LCP
// with a magic number, authenticates with PAP or CHAP (MD5) in either
// direction, opens IPCP (and IPV6CP when it has an interface identifier),
// and writes what it negotiated into the kernel as element-147 state
// records: LCP state, magic number, authentication state and the unit's
// hard-down flag for the unit; the NCP state, the family's hard-down flag
// and the negotiated addresses for the IPv4 family; the NCP state and the
// hard-down flag for the IPv6 family. Its own frames go out in the channel's write layout (protocol in
// host order, two unused bytes, code, identifier, two unused bytes, data).
// Echo requests and replies never reach it once LCP is open: the kernel
// answers them.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "idl/ifppp_idl.h"

namespace test_pppd {

using bytes = std::vector<uint8_t>;

enum class auth { none, pap, chap };

struct config {
  uint32_t magic = 0;
  uint32_t local = 0, remote = 0;  // IPv4 addresses in host order
  uint16_t mru = 1500;
  auth require = auth::none;       // what this end asks of its peer
  std::string name, secret;        // what this end answers with when asked
  std::string peer_name, peer_secret;  // the credentials it accepts
  bool peer_route = true;          // the peer's address goes into the family as its destination
  uint64_t ipv6_id = 0;            // the IPV6CP interface identifier; 0: no IPV6CP
};

// Where the daemon's output goes: its frames, and its state records for
// the unit and for the unit's IPv4 family (0 or an errno value).
struct channel {
  std::function<void(const bytes &frame)> write;
  std::function<int(const std::vector<uppp_config_info> &)> unit_records;
  std::function<int(const std::vector<uppp_config_info> &)> family_records;
  std::function<int(const std::vector<uppp_config_info> &)> family6_records;  // the IPv6 family's
};

struct counters {
  unsigned lcp_in = 0, pap_in = 0, chap_in = 0, ipcp_in = 0, ipv6cp_in = 0, other_in = 0, echo_in = 0;
  unsigned frames_out = 0, records_out = 0, record_errors = 0, auth_failures = 0;
};

class daemon {
 public:
  daemon(const config &c, channel ch);

  // Layer 1 is up: the first Configure-Request.
  void start();
  // A frame off the channel (protocol first); queued, as a socket's
  // receive buffer holds it, and taken by pump().
  void deliver(const bytes &frame) { inbox_.push_back(frame); }
  // Handles every queued frame; how many.
  size_t pump();
  // The restart timer: what is unacknowledged goes again.
  void restart();
  // IPCP goes down: the negotiated address leaves the family.
  void close_ipcp();

  bool lcp_opened() const { return lcp_.ack_in && lcp_.ack_out; }
  bool authenticated() const { return auth_in_done_ && auth_out_done_; }
  bool ipcp_opened() const { return ipcp_.ack_in && ipcp_.ack_out; }
  bool ipv6cp_opened() const { return ipv6cp_.ack_in && ipv6cp_.ack_out; }
  uint64_t peer_ipv6_id() const { return peer_id_; }
  uint32_t peer_magic() const { return peer_magic_; }
  uint32_t peer_address() const { return peer_addr_; }
  const counters &stats() const { return n_; }

 private:
  struct cp {  // one control protocol's negotiation
    bool req_sent = false, ack_in = false, ack_out = false;
    uint8_t id = 0;
    bytes options;  // of the last Configure-Request sent
  };

  void input(const bytes &frame);
  void lcp_input(uint8_t code, uint8_t id, const bytes &data);
  void pap_input(uint8_t code, uint8_t id, const bytes &data);
  void chap_input(uint8_t code, uint8_t id, const bytes &data);
  void ipcp_input(uint8_t code, uint8_t id, const bytes &data);
  void ipv6cp_input(uint8_t code, uint8_t id, const bytes &data);
  void send(uint16_t proto, uint8_t code, uint8_t id, const bytes &data);
  void send_conf_req(uint16_t proto, cp &p);
  void lcp_up();
  void auth_start();
  void auth_check_done();
  void ipcp_up();
  void unit_records(const std::vector<uppp_config_info> &r);
  void family_records(const std::vector<uppp_config_info> &r);
  bytes chap_response(uint8_t id, const bytes &challenge, const std::string &secret) const;

  config c_;
  channel ch_;
  counters n_;
  std::deque<bytes> inbox_;
  cp lcp_, ipcp_, ipv6cp_;
  auth peer_requires_ = auth::none;
  bool auth_in_done_ = false, auth_out_done_ = false, auth_started_ = false, network_ = false;
  uint8_t auth_id_ = 0;
  bytes challenge_;
  uint32_t peer_magic_ = 0, peer_addr_ = 0;
  uint64_t peer_id_ = 0;
  uint16_t peer_mru_ = 1500;
};

}  // namespace test_pppd
