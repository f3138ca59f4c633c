// tnp_peer: the forwarding-engine stand-in as a process on the frame port.
// The port is a Unix datagram socket carrying one whole Ethernet frame per
// datagram: an inherited descriptor (--fd) or a socket bound at --bind and
// connected to --connect. Events go to standard output, one per line, and
// the counters when the peer is stopped (SIGTERM) or its time is up.
//
// With --wire OWN,PEER the peer also holds one end of a serial line: a
// Unix datagram socket bound at OWN that sends to PEER, where a second
// tnp_peer holds the other end. Link-layer frames the kernel sends on
// device --wire-dev go down the line; frames from the line reach the
// kernel's unit --wire-unit. --wire-pcap writes the line's frames to a
// capture file of --wire-linktype (ppp, chdlc or a number);
// --wire-down-after cuts the line after that many milliseconds.
//
// With --engine TYPE:INDEX the peer is a forwarding engine of the routing
// engine it reaches with --rdp-connect (the peer listener): once the
// connection is open it announces itself (peer information taking every
// object type and message, then a resynchronisation request) and prints
// each sub-message it is sent as "ipc MAJOR SUBTYPE len N faults N", the
// faults being what its own decoders of the interface-management, route
// and next-hop messages find wrong in the layout; it reports the media of
// each device it is sent up.

#include "peer/ifm_decode.h"
#include "peer/route_decode.h"
#include "peer/serial_wire.h"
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
#include <memory>
#include <string>

namespace {

volatile sig_atomic_t stop;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int unix_dgram(const char *bind_path, const char *peer_path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (bind_path != nullptr) {
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", bind_path);
    unlink(bind_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  }
  if (peer_path != nullptr) {
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", peer_path);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  }
  return fd;
}

bool parse_mac(const char *s, tnp_peer::mac_t &m) {
  unsigned v[6];
  if (std::sscanf(s, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; i++) m[i] = static_cast<uint8_t>(v[i]);
  return true;
}

void be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void be32(uint8_t *p, uint32_t v) {
  be16(p, v >> 16);
  be16(p + 2, v);
}

// One packet of one peer-class sub-message (major 10) with that payload.
tnp_peer::bytes peer_packet(uint16_t subtype, const tnp_peer::bytes &payload) {
  constexpr uint16_t kMajorPeer = 10, kPacketHeader = 1;
  constexpr uint8_t kMsgFlags = 0xa1;
  tnp_peer::bytes p(16 + payload.size(), 0);
  be16(p.data(), kPacketHeader);
  be16(p.data() + 4, static_cast<uint32_t>(8 + payload.size()));
  be16(p.data() + 8, kMajorPeer);
  be16(p.data() + 10, subtype);
  be16(p.data() + 12, static_cast<uint32_t>(payload.size()));
  p[14] = kMsgFlags;
  std::copy(payload.begin(), payload.end(), p.begin() + 16);
  return p;
}

// The engine's peer information: its type, index (its slot too) and the
// forwarding-engine class; it takes every object type and every message.
tnp_peer::bytes engine_info(uint32_t type, uint32_t index) {
  constexpr size_t kInfoLen = 1904, kTableAt = 48, kTableLen = 1856, kCodesAt = 12;
  constexpr uint8_t kTakeAlways = 4;
  constexpr int kObjectTypes = 50;
  tnp_peer::bytes w(kInfoLen, 0);
  be32(w.data() + 4, 1000);  // uptime in milliseconds
  be32(w.data() + 16, type);
  be32(w.data() + 20, index);
  be32(w.data() + 24, index);
  be32(w.data() + 28, 0);  // forwarding-engine class
  const uint64_t every_type = ~0ull >> (64 - kObjectTypes);
  be32(w.data() + kTableAt, static_cast<uint32_t>(every_type >> 32));
  be32(w.data() + kTableAt + 4, static_cast<uint32_t>(every_type));
  std::fill(w.begin() + kTableAt + kCodesAt, w.begin() + kTableAt + kTableLen, kTakeAlways);
  return peer_packet(1, w);
}

tnp_peer::bytes engine_resync(uint32_t type, uint32_t index) {
  tnp_peer::bytes w(8, 0);
  be32(w.data(), type);
  be32(w.data() + 4, index);
  return peer_packet(9, w);
}

// One interface-management sub-message (major 3) of an engine's own: its
// subtype and payload.
tnp_peer::bytes ifm_packet(uint16_t subtype, const tnp_peer::bytes &payload) {
  tnp_peer::bytes p = peer_packet(subtype, payload);
  be16(p.data() + 8, 3);
  return p;
}

// A device the record adds: its index and port type.
struct added_device {
  uint32_t ifd, port;
};

// The port types of a services card's devices, whose data units come up
// when the card says so.
bool services_port(uint32_t port) {
  for (uint32_t p : {53, 55, 56, 58, 65, 71, 72, 102})
    if (port == p) return true;
  return false;
}

// The sub-messages of one record, one line each; the devices it adds.
std::vector<added_device> print_record(const tnp_peer::bytes &rec) {
  constexpr uint16_t kIfdAdd = 3;
  std::vector<added_device> added;
  for (const tnp_peer::ifm_msg &m : tnp_peer::ifm_decode_packet(rec)) {
    if (m.type == 3 && m.subtype == kIfdAdd && m.f.count("ifd") != 0)
      added.push_back({static_cast<uint32_t>(m["ifd"]), m.f.count("media") != 0 ? static_cast<uint32_t>(m["media"]) : 0});
    size_t faults = m.faults.size();
    if (m.type == 6 || m.type == 9) {
      faults = 0;
      for (const tnp_peer::rt_msg &r : tnp_peer::rt_decode_packet(rec))
        if (r.type == m.type && r.subtype == m.subtype && r.payload == m.payload) faults = r.faults.size();
    } else if (m.type != 3) {
      faults = 0;  // no decoder of its own
    }
    std::printf("ipc %u %u len %u faults %zu\n", m.type, m.subtype, m.len, faults);
  }
  return added;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: tnp_peer (--fd N | --connect PATH [--bind PATH]) [--addr A] [--mac M] [--version V]\n"
               "  [--mtu N] [--no-hello] [--drop P] [--dup P] [--reorder P] [--badsum P] [--stray-rst P]\n"
               "  [--silence-after MS] [--seed N] [--rdp-listen PORT] [--rdp-echo] [--rdp-connect A:PORT]\n"
               "  [--udp-echo PORT] [--ttp-echo] [--l2addr-reply ack|nack|none] [--run-for MS]\n"
               "  [--engine TYPE:INDEX]\n"
               "  [--wire OWN,PEER --wire-unit N [--wire-dev N] [--wire-kernel A] [--wire-skip N]\n"
               "   [--wire-pppoe-len OFFSET]"
               "   [--wire-pcap FILE] [--wire-linktype ppp|chdlc|N] [--wire-down-after MS]]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
  tnp_peer::config c;
  int fd = -1;
  const char *bind_path = nullptr, *connect_path = nullptr;
  uint32_t connect_addr = 0;
  uint16_t connect_port = 0;
  int64_t run_for = -1;
  std::string wire;
  tnp_peer::line_config lc;
  const char *pcap = nullptr;
  uint32_t linktype = tnp_peer::linktype_ppp;
  int64_t wire_down_after = -1;
  bool engine = false;
  uint32_t engine_type = 0, engine_index = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    auto num = [&]() { return std::strtoul(val(), nullptr, 0); };
    if (a == "--fd") fd = static_cast<int>(num());
    else if (a == "--bind") bind_path = val();
    else if (a == "--connect") connect_path = val();
    else if (a == "--addr") c.addr = static_cast<uint32_t>(num());
    else if (a == "--mac") { if (!parse_mac(val(), c.mac)) usage(); }
    else if (a == "--version") c.version = static_cast<uint8_t>(num());
    else if (a == "--mtu") c.mtu = static_cast<uint16_t>(num());
    else if (a == "--no-hello") c.hello = false;
    else if (a == "--drop") c.f.drop = static_cast<int>(num());
    else if (a == "--dup") c.f.dup = static_cast<int>(num());
    else if (a == "--reorder") c.f.reorder = static_cast<int>(num());
    else if (a == "--badsum") c.f.badsum = static_cast<int>(num());
    else if (a == "--stray-rst") c.f.stray_rst = static_cast<int>(num());
    else if (a == "--silence-after") c.f.silence_after_ms = static_cast<int64_t>(num());
    else if (a == "--seed") c.seed = static_cast<uint32_t>(num());
    else if (a == "--rdp-listen") c.rdp_listen = static_cast<uint16_t>(num());
    else if (a == "--rdp-echo") c.rdp_echo = true;
    else if (a == "--udp-echo") c.udp_echo = static_cast<uint16_t>(num());
    else if (a == "--ttp-echo") c.ttp_echo = true;
    else if (a == "--l2addr-reply") {
      const std::string r = val();
      if (r == "ack") c.l2addr_reply = 4;
      else if (r == "nack") c.l2addr_reply = 5;
      else if (r == "none") c.l2addr_reply = 0;
      else usage();
    }
    else if (a == "--run-for") run_for = static_cast<int64_t>(num());
    else if (a == "--wire") wire = val();
    else if (a == "--wire-unit") lc.unit_index = static_cast<uint32_t>(num());
    else if (a == "--wire-dev") lc.dev_index = static_cast<uint32_t>(num());
    else if (a == "--wire-kernel") lc.kernel = static_cast<uint32_t>(num());
    else if (a == "--wire-skip") lc.skip = static_cast<size_t>(num());
    else if (a == "--wire-pppoe-len") lc.pppoe_len_at = static_cast<int>(num());
    else if (a == "--wire-pcap") pcap = val();
    else if (a == "--wire-down-after") wire_down_after = static_cast<int64_t>(num());
    else if (a == "--wire-linktype") {
      std::string v = val();
      if (v == "ppp") linktype = tnp_peer::linktype_ppp;
      else if (v == "chdlc") linktype = tnp_peer::linktype_cisco_hdlc;
      else linktype = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
    }
    else if (a == "--engine") {
      const char *v = val();
      char *end;
      engine_type = static_cast<uint32_t>(std::strtoul(v, &end, 0));
      if (*end != ':') usage();
      engine_index = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 0));
      engine = true;
    }
    else if (a == "--rdp-connect") {
      const char *v = val();
      char *end;
      connect_addr = static_cast<uint32_t>(std::strtoul(v, &end, 0));
      if (*end != ':') usage();
      connect_port = static_cast<uint16_t>(std::strtoul(end + 1, nullptr, 0));
    } else usage();
  }
  if (c.version < 1 || c.version > 3) usage();
  if (engine && connect_addr == 0) usage();
  if (fd < 0 && connect_path != nullptr) fd = unix_dgram(bind_path, connect_path);
  if (fd < 0) usage();
  int line = -1;
  if (!wire.empty()) {
    const size_t comma = wire.find(',');
    if (comma == std::string::npos || lc.unit_index == 0) usage();
    line = unix_dgram(wire.substr(0, comma).c_str(), nullptr);
    if (line < 0) usage();
    // The far end may not be bound yet: the address is given on each send.
    wire = wire.substr(comma + 1);
  }
  signal(SIGTERM, [](int) { stop = 1; });
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  const int64_t start = now_ms();
  auto t = [&] { return now_ms() - start; };
  tnp_peer::peer p(c, [fd](const tnp_peer::bytes &f) { (void)send(fd, f.data(), f.size(), 0); });
  sockaddr_un far{};
  far.sun_family = AF_UNIX;
  std::snprintf(far.sun_path, sizeof far.sun_path, "%s", wire.c_str());
  std::unique_ptr<tnp_peer::serial_wire> w;
  if (line >= 0) {
    w = std::make_unique<tnp_peer::serial_wire>(p, lc, [line, &far](const tnp_peer::bytes &f) {
      (void)sendto(line, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&far), sizeof far);
    });
    if (pcap != nullptr && !w->capture(pcap, linktype)) {
      std::fprintf(stderr, "tnp_peer: cannot write %s\n", pcap);
      return 2;
    }
  }
  size_t shown = 0, records_shown = 0;
  bool connected = false, announced = false;
  int engine_conn = 0;
  while (!stop && (run_for < 0 || t() < run_for)) {
    pollfd pfd[2] = {{fd, POLLIN, 0}, {line, POLLIN, 0}};
    if (poll(pfd, line >= 0 ? 2 : 1, 10) > 0) {
      uint8_t buf[16384];
      if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (n > 0) p.receive(buf, static_cast<size_t>(n), t());
      }
      if (line >= 0 && (pfd[1].revents & POLLIN)) {
        ssize_t n = recv(line, buf, sizeof buf, 0);
        if (n > 0) w->from_line(buf, static_cast<size_t>(n));
      }
    }
    if (w && wire_down_after >= 0 && t() >= wire_down_after && !w->settings().down) {
      w->settings().down = true;
      std::printf("line down\n");
    }
    p.tick(t());
    // Connect once the target is a neighbour: before that a SYN has no MAC.
    if (!connected && connect_addr != 0 && p.neighbours().count(connect_addr)) {
      connected = true;
      engine_conn = p.rdp_connect(connect_addr, connect_port, 0, t());
    }
    if (engine && engine_conn != 0) {
      tnp_peer::rdp_conn *ec = p.conn(engine_conn);
      if (ec != nullptr && ec->state == tnp_peer::rdp_conn::open && !announced) {
        announced = true;
        p.rdp_send(engine_conn, engine_info(engine_type, engine_index), t());
        p.rdp_send(engine_conn, engine_resync(engine_type, engine_index), t());
        std::printf("engine announced %u %u\n", engine_type, engine_index);
      }
      // The media of each device added comes up: the engine says so. A
      // services card's device also has its data units come up.
      for (; ec != nullptr && records_shown < ec->received.size(); records_shown++)
        for (const added_device &d : print_record(ec->received[records_shown])) {
          constexpr uint16_t kMediaUp = 8, kDataUnitsUp = 131;
          tnp_peer::bytes w(4);
          be32(w.data(), d.ifd);
          p.rdp_send(engine_conn, ifm_packet(kMediaUp, w), t());
          std::printf("media up %u\n", d.ifd);
          if (services_port(d.port)) {
            p.rdp_send(engine_conn, ifm_packet(kDataUnitsUp, w), t());
            std::printf("data units up %u\n", d.ifd);
          }
        }
    }
    for (; shown < p.events.size(); shown++) std::printf("%s\n", p.events[shown].c_str());
  }
  const tnp_peer::counters &n = p.stats();
  std::printf("stats in %llu out %llu dropped %llu dup %llu reordered %llu badsum %llu rdp %llu ka %llu "
              "rst %llu stray-rst %llu rst-answers %llu\n",
              (unsigned long long)n.frames_in, (unsigned long long)n.frames_out, (unsigned long long)n.dropped,
              (unsigned long long)n.duplicated, (unsigned long long)n.reordered, (unsigned long long)n.bad_sums,
              (unsigned long long)n.rdp_in, (unsigned long long)n.keepalives_in, (unsigned long long)n.resets_in,
              (unsigned long long)n.stray_rst_sent, (unsigned long long)n.rst_answers);
  if (w)
    std::printf("line to %llu from %llu down %llu no-kernel %llu short %llu\n",
                (unsigned long long)w->stats().to_line, (unsigned long long)w->stats().from_line,
                (unsigned long long)w->stats().dropped_down, (unsigned long long)w->stats().dropped_no_kernel,
                (unsigned long long)w->stats().short_frames);
  return 0;
}
