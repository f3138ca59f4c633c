// The tests' PPP daemon (ppp_daemon.h).

#include "ppp_daemon.h"

#include <cstring>

extern "C" unsigned char *MD5(const unsigned char *d, size_t n, unsigned char *md);

namespace test_pppd {

namespace {

constexpr uint16_t kLcp = 0xc021, kPap = 0xc023, kChap = 0xc223, kIpcp = 0x8021, kIpv6cp = 0x8057;
constexpr uint8_t kConfReq = 1, kConfAck = 2, kConfRej = 4, kTermReq = 5, kTermAck = 6, kEchoReq = 9,
                  kEchoReply = 10;
constexpr uint8_t kOptMru = 1, kOptAuth = 3, kOptMagic = 5, kOptAddress = 3, kOptInterfaceId = 1;
constexpr uint8_t kChapMd5 = 5;
constexpr uint8_t kStateOpened = 5, kStateInitial = 1;
constexpr uint32_t kRecLcp = 1, kRecAuth = 2, kRecIflFlags = 3, kRecMagic = 5, kRecNcp = 8, kRecIffFlags = 13,
                   kRecAddAddr = 14, kRecDeleteAddr = 15;

void put16(bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_text(bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

// Walks the options of a Configure-Request; false when one runs past the
// packet or is shorter than its own header.
template <typename F>
bool each_option(const bytes &data, F f) {
  for (size_t at = 0; at < data.size();) {
    if (at + 2 > data.size() || data[at + 1] < 2 || at + data[at + 1] > data.size()) return false;
    f(data[at], &data[at + 2], static_cast<size_t>(data[at + 1] - 2), bytes(&data[at], &data[at] + data[at + 1]));
    at += data[at + 1];
  }
  return true;
}

}  // namespace

daemon::daemon(const config &c, channel ch) : c_(c), ch_(std::move(ch)) {}

void daemon::start() {
  bytes o = {kOptMru, 4};
  put16(o, c_.mru);
  if (c_.require == auth::pap) o.insert(o.end(), {kOptAuth, 4, 0xc0, 0x23});
  if (c_.require == auth::chap) o.insert(o.end(), {kOptAuth, 5, 0xc2, 0x23, kChapMd5});
  o.insert(o.end(), {kOptMagic, 6});
  put32(o, c_.magic);
  lcp_.options = o;
  send_conf_req(kLcp, lcp_);
}

size_t daemon::pump() {
  size_t n = 0;
  while (!inbox_.empty()) {
    bytes f = std::move(inbox_.front());
    inbox_.pop_front();
    input(f);
    n++;
  }
  return n;
}

void daemon::restart() {
  if (lcp_.req_sent && !lcp_.ack_in) send_conf_req(kLcp, lcp_);
  if (lcp_opened() && !auth_out_done_ && peer_requires_ == auth::pap) {
    bytes d = {static_cast<uint8_t>(c_.name.size())};
    put_text(d, c_.name);
    d.push_back(static_cast<uint8_t>(c_.secret.size()));
    put_text(d, c_.secret);
    send(kPap, 1, auth_id_, d);
  }
  if (lcp_opened() && !auth_in_done_ && c_.require == auth::chap && !challenge_.empty()) {
    bytes d = {static_cast<uint8_t>(challenge_.size())};
    d.insert(d.end(), challenge_.begin(), challenge_.end());
    put_text(d, c_.name);
    send(kChap, 1, auth_id_, d);
  }
  if (network_ && ipcp_.req_sent && !ipcp_.ack_in) send_conf_req(kIpcp, ipcp_);
  if (network_ && ipv6cp_.req_sent && !ipv6cp_.ack_in) send_conf_req(kIpv6cp, ipv6cp_);
}

void daemon::input(const bytes &f) {
  if (f.size() < 6) {
    n_.other_in++;
    return;
  }
  const uint16_t proto = static_cast<uint16_t>(f[0] << 8 | f[1]);
  const uint8_t code = f[2], id = f[3];
  size_t len = static_cast<size_t>(f[4] << 8 | f[5]);
  if (len < 4 || len + 2 > f.size()) len = f.size() - 2;  // the length field is trusted no further than the frame
  const bytes data(f.begin() + 6, f.begin() + 2 + static_cast<long>(len));
  switch (proto) {
    case kLcp:
      n_.lcp_in++;
      return lcp_input(code, id, data);
    case kPap:
      n_.pap_in++;
      return pap_input(code, id, data);
    case kChap:
      n_.chap_in++;
      return chap_input(code, id, data);
    case kIpcp:
      n_.ipcp_in++;
      return ipcp_input(code, id, data);
    case kIpv6cp:
      n_.ipv6cp_in++;
      return ipv6cp_input(code, id, data);
    default:
      n_.other_in++;
  }
}

void daemon::lcp_input(uint8_t code, uint8_t id, const bytes &data) {
  const bool was_open = lcp_opened();
  switch (code) {
    case kConfReq: {
      bytes reject;
      auth wants = auth::none;
      uint32_t magic = 0;
      uint16_t mru = 1500;
      const bool whole = each_option(data, [&](uint8_t type, const uint8_t *v, size_t n, const bytes &opt) {
        if (type == kOptMru && n == 2)
          mru = static_cast<uint16_t>(v[0] << 8 | v[1]);
        else if (type == kOptMagic && n == 4)
          magic = get32(v);
        else if (type == kOptAuth && n == 2 && v[0] == 0xc0 && v[1] == 0x23)
          wants = auth::pap;
        else if (type == kOptAuth && n == 3 && v[0] == 0xc2 && v[1] == 0x23 && v[2] == kChapMd5)
          wants = auth::chap;
        else
          reject.insert(reject.end(), opt.begin(), opt.end());
      });
      if (!whole) return;
      if (!reject.empty()) return send(kLcp, kConfRej, id, reject);
      peer_requires_ = wants;
      peer_magic_ = magic;
      peer_mru_ = mru;
      lcp_.ack_out = true;
      send(kLcp, kConfAck, id, data);
      if (!lcp_.req_sent) start();
      break;
    }
    case kConfAck:
      if (id == lcp_.id && data == lcp_.options) lcp_.ack_in = true;
      break;
    case kTermReq:
      send(kLcp, kTermAck, id, {});
      if (was_open) {
        uppp_config_info r{};
        r.type = kRecLcp;
        r.u.uppp_lcp_state.state = kStateInitial;
        unit_records({r});
      }
      lcp_ = {};
      ipcp_ = {};
      network_ = auth_started_ = auth_in_done_ = auth_out_done_ = false;
      return;
    case kEchoReq:
    case kEchoReply:
      n_.echo_in++;
      return;
    default:
      return;
  }
  if (!was_open && lcp_opened()) lcp_up();
}

void daemon::lcp_up() {
  uppp_config_info lcp{}, magic{};
  lcp.type = kRecLcp;
  lcp.u.uppp_lcp_state.state = kStateOpened;
  lcp.u.uppp_lcp_state.mru = peer_mru_;
  magic.type = kRecMagic;
  magic.u.uppp_magic.magic = c_.magic;
  unit_records({lcp, magic});
  auth_start();
}

void daemon::auth_start() {
  auth_started_ = true;
  auth_in_done_ = c_.require == auth::none;
  auth_out_done_ = peer_requires_ == auth::none;
  auth_id_++;
  if (c_.require == auth::chap) {
    // A challenge of 16 bytes that differs from run to run of the peer's magic.
    challenge_.clear();
    for (uint32_t i = 0, v = c_.magic ^ peer_magic_; i < 16; i++, v = v * 1103515245u + 12345u)
      challenge_.push_back(static_cast<uint8_t>(v >> 16));
  }
  restart();  // the first Authenticate-Request or Challenge
  auth_check_done();
}

void daemon::pap_input(uint8_t code, uint8_t id, const bytes &data) {
  if (!auth_started_) return;
  if (code == 1 && c_.require == auth::pap) {
    // Peer-ID length and text, Password length and text.
    bool ok = false;
    if (!data.empty() && 1u + data[0] < data.size()) {
      const size_t nl = data[0], pl = data[1 + nl];
      if (2 + nl + pl <= data.size()) {
        const std::string name(data.begin() + 1, data.begin() + 1 + static_cast<long>(nl));
        const std::string pass(data.begin() + 2 + static_cast<long>(nl),
                               data.begin() + 2 + static_cast<long>(nl + pl));
        ok = name == c_.peer_name && pass == c_.peer_secret;
      }
    }
    const std::string msg = ok ? "welcome" : "refused";
    bytes d = {static_cast<uint8_t>(msg.size())};
    put_text(d, msg);
    send(kPap, ok ? 2 : 3, id, d);
    if (ok)
      auth_in_done_ = true;
    else
      n_.auth_failures++;
  } else if (code == 2 && peer_requires_ == auth::pap && id == auth_id_) {
    auth_out_done_ = true;
  } else if (code == 3) {
    n_.auth_failures++;
  }
  auth_check_done();
}

bytes daemon::chap_response(uint8_t id, const bytes &challenge, const std::string &secret) const {
  bytes in = {id};
  put_text(in, secret);
  in.insert(in.end(), challenge.begin(), challenge.end());
  bytes md(16);
  MD5(in.data(), in.size(), md.data());
  return md;
}

void daemon::chap_input(uint8_t code, uint8_t id, const bytes &data) {
  if (!auth_started_) return;
  // Value-Size, Value, Name.
  const bool formed = !data.empty() && 1u + data[0] <= data.size();
  if (code == 1 && peer_requires_ == auth::chap && formed) {
    const bytes challenge(data.begin() + 1, data.begin() + 1 + data[0]);
    const bytes md = chap_response(id, challenge, c_.secret);
    bytes d = {static_cast<uint8_t>(md.size())};
    d.insert(d.end(), md.begin(), md.end());
    put_text(d, c_.name);
    send(kChap, 2, id, d);
  } else if (code == 2 && c_.require == auth::chap && formed && id == auth_id_) {
    const bytes value(data.begin() + 1, data.begin() + 1 + data[0]);
    const std::string name(data.begin() + 1 + data[0], data.end());
    const bool ok = name == c_.peer_name && value == chap_response(id, challenge_, c_.peer_secret);
    bytes d;
    put_text(d, ok ? "welcome" : "refused");
    send(kChap, ok ? 3 : 4, id, d);
    if (ok)
      auth_in_done_ = true;
    else
      n_.auth_failures++;
  } else if (code == 3 && peer_requires_ == auth::chap) {
    auth_out_done_ = true;
  } else if (code == 4) {
    n_.auth_failures++;
  }
  auth_check_done();
}

void daemon::auth_check_done() {
  if (network_ || !authenticated()) return;
  network_ = true;
  uppp_config_info a{}, flags{};
  a.type = kRecAuth;
  a.u.uppp_auth_state.auth1 = static_cast<uint8_t>(c_.require);
  a.u.uppp_auth_state.auth2 = static_cast<uint8_t>(peer_requires_);
  flags.type = kRecIflFlags;
  flags.u.uppp_ifl_flags = {0x1, 0};  // out of hard down: the network phase
  unit_records({a, flags});
  bytes o = {kOptAddress, 6};
  put32(o, c_.local);
  ipcp_.options = o;
  send_conf_req(kIpcp, ipcp_);
  if (c_.ipv6_id == 0) return;
  bytes o6 = {kOptInterfaceId, 10};
  put32(o6, static_cast<uint32_t>(c_.ipv6_id >> 32));
  put32(o6, static_cast<uint32_t>(c_.ipv6_id));
  ipv6cp_.options = o6;
  send_conf_req(kIpv6cp, ipv6cp_);
}

void daemon::ipcp_input(uint8_t code, uint8_t id, const bytes &data) {
  if (!network_) return;
  const bool was_open = ipcp_opened();
  if (code == kConfReq) {
    bytes reject;
    uint32_t addr = 0;
    const bool whole = each_option(data, [&](uint8_t type, const uint8_t *v, size_t n, const bytes &opt) {
      if (type == kOptAddress && n == 4)
        addr = get32(v);
      else
        reject.insert(reject.end(), opt.begin(), opt.end());
    });
    if (!whole) return;
    if (!reject.empty()) return send(kIpcp, kConfRej, id, reject);
    peer_addr_ = addr;
    ipcp_.ack_out = true;
    send(kIpcp, kConfAck, id, data);
  } else if (code == kConfAck && id == ipcp_.id && data == ipcp_.options) {
    ipcp_.ack_in = true;
  }
  if (!was_open && ipcp_opened()) ipcp_up();
}

void daemon::ipv6cp_input(uint8_t code, uint8_t id, const bytes &data) {
  if (!network_ || c_.ipv6_id == 0) return;
  const bool was_open = ipv6cp_opened();
  if (code == kConfReq) {
    bytes reject;
    uint64_t peer = 0;
    const bool whole = each_option(data, [&](uint8_t type, const uint8_t *v, size_t n, const bytes &opt) {
      if (type == kOptInterfaceId && n == 8)
        peer = uint64_t{get32(v)} << 32 | get32(v + 4);
      else
        reject.insert(reject.end(), opt.begin(), opt.end());
    });
    if (!whole) return;
    if (!reject.empty()) return send(kIpv6cp, kConfRej, id, reject);
    peer_id_ = peer;
    ipv6cp_.ack_out = true;
    send(kIpv6cp, kConfAck, id, data);
  } else if (code == kConfAck && id == ipv6cp_.id && data == ipv6cp_.options) {
    ipv6cp_.ack_in = true;
  }
  if (was_open || !ipv6cp_opened()) return;
  uppp_config_info ncp{}, flags{};
  ncp.type = kRecNcp;
  ncp.u.uppp_ncp_state.state = kStateOpened;
  flags.type = kRecIffFlags;
  flags.u.uppp_iff_flags = {0x4, 0};
  n_.records_out += 2;
  if (!ch_.family6_records || ch_.family6_records({ncp, flags}) != 0) n_.record_errors++;
}

void daemon::ipcp_up() {
  uppp_config_info ncp{}, flags{}, addr{};
  ncp.type = kRecNcp;
  ncp.u.uppp_ncp_state.state = kStateOpened;
  flags.type = kRecIffFlags;
  flags.u.uppp_iff_flags = {0x4, 0};
  addr.type = kRecAddAddr;
  addr.u.uppp_iff_ifa_info = {c_.local, c_.peer_route ? peer_addr_ : 0};
  family_records({ncp, flags, addr});
}

void daemon::close_ipcp() {
  if (!ipcp_opened()) return;
  uppp_config_info ncp{}, addr{};
  ncp.type = kRecNcp;
  ncp.u.uppp_ncp_state.state = kStateInitial;
  addr.type = kRecDeleteAddr;
  addr.u.uppp_iff_ifa_info = {c_.local, c_.peer_route ? peer_addr_ : 0};
  family_records({addr, ncp});
  ipcp_ = {};
}

void daemon::send_conf_req(uint16_t proto, cp &p) {
  if (!p.req_sent) p.id = static_cast<uint8_t>(p.id + 1);
  p.req_sent = true;
  send(proto, kConfReq, p.id, p.options);
}

void daemon::send(uint16_t proto, uint8_t code, uint8_t id, const bytes &data) {
  bytes f(8, 0);
  memcpy(f.data(), &proto, 2);  // the channel takes the protocol in host order
  f[4] = code;
  f[5] = id;
  f.insert(f.end(), data.begin(), data.end());
  n_.frames_out++;
  ch_.write(f);
}

void daemon::unit_records(const std::vector<uppp_config_info> &r) {
  n_.records_out += static_cast<unsigned>(r.size());
  if (ch_.unit_records(r) != 0) n_.record_errors++;
}

void daemon::family_records(const std::vector<uppp_config_info> &r) {
  n_.records_out += static_cast<unsigned>(r.size());
  if (ch_.family_records(r) != 0) n_.record_errors++;
}

}  // namespace test_pppd
