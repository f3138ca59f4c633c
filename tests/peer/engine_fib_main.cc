// tnp_engine_fib: the engine test peer as a forwarding engine that keeps a
// forwarding table, for switch-over cases. It sits on a frame port (a Unix
// datagram socket bound at --bind that sends to --connect), learns the
// chassis server address (--server) from the routing engines' hellos and
// connects to the peer listener there (--port). Once the connection is
// open it announces itself as engine TYPE:INDEX (peer information taking
// every object type and message, with the sequence number of the last
// commit proposal it acknowledged), and asks for a resynchronisation when
// it holds nothing the kernel vouched for. Every route message it is sent
// changes its table; every commit proposal is acknowledged, --ack-delay
// milliseconds after it came (0 by default). When
// the server address moves to another station (the other routing engine
// took mastership: another station's hellos announce the address) or the
// connection is reset, it connects again and keeps
// its table: the kernel's resynchronisation answer says whether it may
// (flag 0) or must start over (flag 1, the table is emptied and a full
// resynchronisation asked for).
//
// Lines on standard output: "open", "resync-ack FLAG", "route OP table T
// PREFIX/LEN nh N", "commit SEQ", "twice ..." (an add of a route it
// already held from the same connection), and on SIGTERM one "hold table T
// PREFIX/LEN nh N" per route held, then "end".

#include "peer/ipc_cut.h"
#include "peer/route_decode.h"
#include "peer/tnp_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

volatile sig_atomic_t stop;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int frame_port(const char *bind_path, const char *hub_path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", bind_path);
  unlink(bind_path);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", hub_path);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  return fd;
}

void be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void be32(uint8_t *p, uint32_t v) {
  be16(p, v >> 16);
  be16(p + 2, v);
}

constexpr uint16_t kMajorPeer = 10, kPeerInfo = 1, kResync = 9, kResyncAck = 10, kPeerAck = 13;
constexpr uint16_t kMajorRoute = 9, kRouteAdd = 1, kRouteDelete = 2, kRouteChange = 3;

// One packet of one peer-class sub-message with that payload.
tnp_peer::bytes peer_packet(uint16_t subtype, const tnp_peer::bytes &payload) {
  tnp_peer::bytes p(16 + payload.size(), 0);
  be16(p.data(), 1);
  be16(p.data() + 4, static_cast<uint32_t>(8 + payload.size()));
  be16(p.data() + 8, kMajorPeer);
  be16(p.data() + 10, subtype);
  be16(p.data() + 12, static_cast<uint32_t>(payload.size()));
  p[14] = 0xa1;
  std::copy(payload.begin(), payload.end(), p.begin() + 16);
  return p;
}

// The engine's peer information: type, index (its slot too), the
// forwarding-engine class, the commit sequence it last acknowledged; it
// takes every object type and every message.
tnp_peer::bytes engine_info(uint32_t type, uint32_t index, uint32_t commit_seq) {
  constexpr size_t kInfoLen = 1904, kTableAt = 48, kTableLen = 1856, kCodesAt = 12;
  constexpr uint8_t kTakeAlways = 4;
  constexpr int kObjectTypes = 50;
  tnp_peer::bytes w(kInfoLen, 0);
  be32(w.data() + 4, 1000);  // uptime in milliseconds
  be32(w.data() + 16, type);
  be32(w.data() + 20, index);
  be32(w.data() + 24, index);
  be32(w.data() + 28, 0);  // forwarding-engine class
  be32(w.data() + 32, 1);  // it acknowledges commit proposals
  be32(w.data() + 36, commit_seq);
  const uint64_t every_type = ~0ull >> (64 - kObjectTypes);
  be32(w.data() + kTableAt, static_cast<uint32_t>(every_type >> 32));
  be32(w.data() + kTableAt + 4, static_cast<uint32_t>(every_type));
  std::fill(w.begin() + kTableAt + kCodesAt, w.begin() + kTableAt + kTableLen, kTakeAlways);
  return peer_packet(kPeerInfo, w);
}

tnp_peer::bytes words_packet(uint16_t subtype, std::initializer_list<uint32_t> words) {
  tnp_peer::bytes w(4 * words.size(), 0);
  size_t i = 0;
  for (uint32_t v : words) be32(w.data() + 4 * i++, v);
  return peer_packet(subtype, w);
}

struct sub {
  uint16_t type = 0, subtype = 0, len = 0;
  uint8_t flags = 0, error = 0;
  tnp_peer::bytes payload;
  std::vector<std::string> faults;
};

std::string dotted(const tnp_peer::bytes &p) {
  uint8_t b[4] = {};
  for (size_t i = 0; i < p.size() && i < 4; i++) b[i] = p[i];
  char s[20];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return s;
}

// A route by table, prefix and length (the families of one table meet).
using route_key = std::tuple<uint32_t, std::string, uint32_t>;

class engine {
 public:
  engine(tnp_peer::peer &p, uint32_t type, uint32_t index, uint32_t server, uint16_t port, int64_t ack_delay)
      : p_(p), type_(type), index_(index), server_(server), port_(port), ack_delay_(ack_delay) {}

  void tick(int64_t now) {
    auto n = p_.announcers().find(server_);
    if (n == p_.announcers().end()) return;
    tnp_peer::rdp_conn *c = conn_ != 0 ? p_.conn(conn_) : nullptr;
    const bool moved = conn_ != 0 && n->second != server_station_;
    if (moved || (c != nullptr && c->state == tnp_peer::rdp_conn::closed && now - closed_at_ > 500)) {
      if (moved && c != nullptr && c->state != tnp_peer::rdp_conn::closed) p_.rdp_reset(conn_);
      std::printf("lost %s\n", moved ? "server moved" : "connection reset");
      conn_ = 0;
    }
    if (c != nullptr && c->state == tnp_peer::rdp_conn::closed && closed_at_ == 0) closed_at_ = now;
    if (conn_ == 0) {
      server_station_ = n->second;
      conn_ = p_.rdp_connect(server_, port_, 0, now);
      announced_ = false;
      read_ = 0;
      closed_at_ = 0;
      this_conn_.clear();
      return;
    }
    if (c == nullptr || c->state != tnp_peer::rdp_conn::open) return;
    if (!announced_) {
      announced_ = true;
      std::printf("open seq 0x%x\n", commit_seq_);
      p_.rdp_send(conn_, engine_info(type_, index_, commit_seq_), now);
      // With nothing vouched for, the whole state is asked for at once.
      if (commit_seq_ == 0) p_.rdp_send(conn_, words_packet(kResync, {type_, index_}), now);
    }
    for (; read_ < c->received.size(); read_++) record(c->received[read_], now);
    // Commit proposals are acknowledged once their time has come, on the
    // connection that brought them.
    while (!acks_.empty() && acks_.front().due <= now) {
      const pending_ack a = acks_.front();
      acks_.pop_front();
      if (a.conn != conn_) continue;
      p_.rdp_send(conn_, words_packet(kPeerAck, {a.cookie, a.flags, a.seq}), now);
      commit_seq_ = a.seq;
      std::printf("commit 0x%x\n", a.seq);
    }
  }

  void dump() const {
    for (const auto &[k, nh] : table_)
      std::printf("hold table %u %s/%u nh %u\n", std::get<0>(k), std::get<1>(k).c_str(), std::get<2>(k), nh);
    std::printf("end\n");
  }

 private:
  void record(const tnp_peer::bytes &rec, int64_t now) {
    for (const tnp_peer::rt_msg &m : tnp_peer::rt_decode_packet(rec)) {
      if (m.type == kMajorRoute && (m.subtype == kRouteAdd || m.subtype == kRouteChange || m.subtype == kRouteDelete))
        route(m);
    }
    for (const sub &m : tnp_peer::ipc_cut_packet<sub>(rec, [](sub &) {})) {
      if (m.type != kMajorPeer) continue;
      if (m.subtype == kPeerAck && m.payload.size() >= 12) {
        const uint32_t cookie = static_cast<uint32_t>(tnp_peer::ipc_be(&m.payload[0], 4));
        const uint32_t flags = static_cast<uint32_t>(tnp_peer::ipc_be(&m.payload[4], 4));
        const uint32_t seq = static_cast<uint32_t>(tnp_peer::ipc_be(&m.payload[8], 4));
        acks_.push_back({now + ack_delay_, conn_, cookie, flags, seq});
      } else if (m.subtype == kResyncAck && m.payload.size() >= 12) {
        const uint32_t flag = m.payload[8];  // the first byte of the third word
        std::printf("resync-ack %u\n", flag);
        if (flag != 0 && commit_seq_ != 0) {
          // The kernel does not know what this engine holds: start over.
          table_.clear();
          this_conn_.clear();
          commit_seq_ = 0;
          p_.rdp_send(conn_, words_packet(kResync, {type_, index_}), now);
        }
      }
    }
  }

  void route(const tnp_peer::rt_msg &m) {
    auto raw = m.raw.find("prefix");
    const tnp_peer::bytes prefix = raw != m.raw.end() ? raw->second : tnp_peer::bytes{};
    const route_key k{static_cast<uint32_t>(m["table"]), dotted(prefix), static_cast<uint32_t>(m["plen"])};
    const char *op = m.subtype == kRouteAdd ? "add" : m.subtype == kRouteChange ? "change" : "delete";
    const uint32_t nh = m.subtype == kRouteDelete ? 0 : static_cast<uint32_t>(m["nh"]);
    std::printf("route %s table %u %s/%u nh %u faults %zu\n", op, std::get<0>(k), std::get<1>(k).c_str(),
                std::get<2>(k), nh, m.faults.size());
    if (m.subtype == kRouteDelete) {
      table_.erase(k);
      this_conn_.erase(k);
      return;
    }
    if (m.subtype == kRouteAdd && !this_conn_.insert(k).second)
      std::printf("twice table %u %s/%u\n", std::get<0>(k), std::get<1>(k).c_str(), std::get<2>(k));
    table_[k] = nh;
  }

  tnp_peer::peer &p_;
  const uint32_t type_, index_, server_;
  const uint16_t port_;
  const int64_t ack_delay_;  // milliseconds between a proposal and its acknowledgement
  struct pending_ack {
    int64_t due;
    int conn;
    uint32_t cookie, flags, seq;
  };
  std::deque<pending_ack> acks_;
  uint32_t server_station_ = 0;  // the routing engine that answered to the server address
  int conn_ = 0;
  bool announced_ = false;
  size_t read_ = 0;
  int64_t closed_at_ = 0;
  uint32_t commit_seq_ = 0;
  std::map<route_key, uint32_t> table_;
  std::set<route_key> this_conn_;  // adds taken on the current connection
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tnp_engine_fib --bind PATH --connect PATH --addr A --engine TYPE:INDEX --server A "
               "[--port N] [--mac M] [--ack-delay MS]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  tnp_peer::config c;
  const char *bind_path = nullptr, *hub_path = nullptr;
  uint32_t type = 0, index = 0, server = 1;
  uint16_t port = 1020;
  int64_t ack_delay = 0;
  bool have_engine = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--bind") bind_path = val();
    else if (a == "--connect") hub_path = val();
    else if (a == "--addr") c.addr = static_cast<uint32_t>(std::strtoul(val(), nullptr, 0));
    else if (a == "--server") server = static_cast<uint32_t>(std::strtoul(val(), nullptr, 0));
    else if (a == "--port") port = static_cast<uint16_t>(std::strtoul(val(), nullptr, 0));
    else if (a == "--ack-delay") ack_delay = static_cast<int64_t>(std::strtoul(val(), nullptr, 0));
    else if (a == "--mac") {
      unsigned v[6];
      if (std::sscanf(val(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) usage();
      for (int k = 0; k < 6; k++) c.mac[k] = static_cast<uint8_t>(v[k]);
    } else if (a == "--engine") {
      char *end;
      type = static_cast<uint32_t>(std::strtoul(val(), &end, 0));
      if (*end != ':') usage();
      index = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
      have_engine = true;
    } else usage();
  }
  if (bind_path == nullptr || hub_path == nullptr || !have_engine) usage();
  const int fd = frame_port(bind_path, hub_path);
  if (fd < 0) usage();
  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t start = now_ms();
  auto t = [&] { return now_ms() - start; };
  tnp_peer::peer p(c, [fd](const tnp_peer::bytes &f) { (void)send(fd, f.data(), f.size(), 0); });
  engine e(p, type, index, server, port, ack_delay);
  size_t shown = 0;
  while (!stop) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 10) > 0) {
      uint8_t buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) p.receive(buf, static_cast<size_t>(n), t());
    }
    p.tick(t());
    e.tick(t());
    for (; shown < p.events.size(); shown++) std::printf("%s\n", p.events[shown].c_str());
  }
  e.dump();
  return 0;
}
