// The booted IPv4 node of the Linux tests (inet_node.h): the kernel side,
// init's command line, and the test side that boots it and talks to it.

#include "inet_node.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "board_frameport.h"
#include "boot_in_process.h"
#include "if_tst.h"
#include "imgact_hosted.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netinet/if_arp.h"
#include "netinet/ip_lookup.h"
#include "netinet/ip_var.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace inetnode {

std::string mac_text(const uint8_t *m) {
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

namespace {

constexpr int32_t kServe = 218, kEnd = 219;
constexpr int kServed = 45;  // init's exit status once the test said "end"
constexpr uint32_t kMemory = 64u << 20;

// ---- the kernel side ----

int sleeper;

uint32_t parse_ip(const std::string &s) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                            static_cast<uint8_t>(d)};
  uint32_t v;
  memcpy(&v, bytes, 4);
  return v;
}

uint16_t cksum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An IPv4 header of `len` bytes in all for protocol `proto`; the
// identification and checksum are output's.
std::vector<uint8_t> datagram(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(len));
  p[8] = 64;
  p[9] = proto;
  memcpy(&p[12], &src, 4);
  memcpy(&p[16], &dst, 4);
  return p;
}

int send(std::vector<uint8_t> &p) {
  struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
  if (m == nullptr) return ENOBUFS;
  return ip_output(m, rt_table_get(AF_INET, 0), nullptr, 0, nullptr);
}

void say(int seq, const std::string &key, long long v) { fprintf(stderr, "@%d %s %lld\n", seq, key.c_str(), v); }
void say(int seq, const std::string &key, const std::string &v) {
  fprintf(stderr, "@%d %s %s\n", seq, key.c_str(), v.c_str());
}

void run_command(struct thread *td, int seq, const std::string &line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  int err = EINVAL;
  if (op == "cfg") {
    std::string dev, addr;
    uint32_t index = 0, plen = 0, mtu = 0;
    in >> dev >> index >> addr >> plen >> mtu;
    // em<N> is device N + 1.
    const uint16_t dev_index = static_cast<uint16_t>(atoi(dev.c_str() + (dev.size() > 2 ? 2 : dev.size())) + 1);
    err = tst::configure_inet_unit(dev.c_str(), dev_index, index, parse_ip(addr), static_cast<uint16_t>(plen), mtu);
  } else if (op == "set" || op == "get") {
    std::string name;
    int v = 0;
    in >> name >> v;
    size_t len = sizeof v;
    err = op == "set" ? kernel_sysctlbyname(td, name.c_str(), nullptr, nullptr, &v, sizeof v, nullptr, 0)
                      : kernel_sysctlbyname(td, name.c_str(), &v, &len, nullptr, 0, nullptr, 0);
    if (op == "get") say(seq, "value", v);
  } else if (op == "word") {
    std::string name;
    unsigned n = 0;
    in >> name >> n;
    std::vector<uint32_t> rec(1024);
    size_t len = rec.size() * 4;
    err = kernel_sysctlbyname(td, name.c_str(), rec.data(), &len, nullptr, 0, nullptr, 0);
    if (err == 0 && (n + 1) * 4 > len) err = ERANGE;
    if (err == 0) say(seq, "value", rec[n]);
  } else if (op == "udp") {
    std::string src, dst;
    unsigned count = 0, bytes = 0;
    in >> src >> dst >> count >> bytes;
    err = bytes < 32 ? EINVAL : 0;
    for (unsigned i = 1; err == 0 && i <= count; i++) {
      std::vector<uint8_t> p = datagram(parse_ip(src), parse_ip(dst), 17, bytes);
      put16(&p[20], 12345);
      put16(&p[22], 9);
      put16(&p[24], static_cast<uint16_t>(bytes - 20));
      put16(&p[28], static_cast<uint16_t>(i));  // the datagram's number
      err = send(p);
    }
  } else if (op == "echo") {
    std::string src, dst;
    unsigned bytes = 0, id = 0, sq = 0;
    in >> src >> dst >> bytes >> id >> sq;
    if (bytes >= 28) {
      std::vector<uint8_t> p = datagram(parse_ip(src), parse_ip(dst), 1, bytes);
      p[20] = 8;
      put16(&p[24], static_cast<uint16_t>(id));
      put16(&p[26], static_cast<uint16_t>(sq));
      for (size_t i = 28; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
      put16(&p[22], cksum(&p[20], p.size() - 20));
      err = send(p);
    }
  } else if (op == "arp") {
    std::string addr;
    in >> addr;
    uint32_t a = parse_ip(addr);
    struct rtentry *rt = ip_rtfind(&a, 0, 0, 0, 0, rt_table_get(AF_INET, 0));
    err = rt != nullptr && rt->rt_nh != nullptr ? 0 : ENOENT;
    if (err == 0) {
      auto *an = reinterpret_cast<struct arpnh *>(rt->rt_nh);
      say(seq, "type", an->an_rnh.rnh_type);
      say(seq, "flags", an->an_rnh.rnh_flags);
      say(seq, "tries", an->an_tries);
      say(seq, "held", an->an_hold_count);
      if (an->an_rnh.rnh_type == RNH_UNICAST && an->an_l2len >= 6)
        say(seq, "mac", mac_text(an->an_rewrite + an->an_macoff));
    }
  } else if (op == "ticks") {
    say(seq, "ticks", ticks);
    say(seq, "hz", hz);
    err = 0;
  } else if (op == "route") {
    std::string kind, net;
    unsigned plen = 0;
    in >> kind >> net >> plen;
    struct rtb *rtb = rt_table_get(AF_INET, 0);
    rnh_t *nh = kind == "reject" ? rt_table_perm_nh(rtb, RNH_REJECT)
                : kind == "deny" ? rt_table_perm_nh(rtb, RNH_DENY)
                                 : nullptr;
    uint32_t key = parse_ip(net);
    err = nh == nullptr ? EINVAL
          : rt_add(rtb, static_cast<uint16_t>(plen), &key, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr ? 0
                                                                                                   : EEXIST;
  }
  say(seq, "err", err);
  fprintf(stderr, "@%d done\n", seq);
}

// Init's command loop: lines from the test's pipe, each run in the kernel
// between ticks of sleep, until "end" or the test closes the pipe.
int serve(struct thread *td, void *) {
  int fd = -1;
  (void)getenv_int("inetnode.cmd", &fd);
  (void)fcntl(fd, F_SETFL, O_NONBLOCK);
  fprintf(stderr, "inetnode ready\n");
  std::string pending;
  for (;;) {
    char b[512];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n == 0) break;
    if (n < 0) {
      (void)tsleep(&sleeper, PZERO, "inetcmd", hz / 100 > 0 ? hz / 100 : 1);  // 10 ms
      continue;
    }
    pending.append(b, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      int seq = 0;
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      seq = atoi(line.c_str());
      std::string body = line.substr(sp + 1);
      if (body == "end") {
        td->td_retval[0] = 0;
        return 0;
      }
      run_command(td, seq, body);
    }
  }
  td->td_retval[0] = 0;
  return 0;
}

int end_run(struct thread *, void *) {
  fflush(stderr);
  _exit(kServed);
}

void inet_node_main() {
  usys::call(kServe, {});
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("inetnode", inet_node_main);
  sysent[kServe] = {0, serve, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, end_run, 0};
}
SYSINIT(inet_node_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

}  // namespace

// ---- the test side ----

std::string node::boot(const std::vector<port> &ports) {
  image_ = testboot::root_image({{"sbin/init", "#hosted inetnode\\n"}});
  if (image_.empty()) return "xorriso is missing (scripts/setup installs it)";
  int p[2];
  if (pipe(p) != 0) return "pipe";
  cmd_fd_ = p[1];
  const int child_end = p[0];
  std::vector<port> keep = ports;
  // A clock of 100 Hz: the timers the tests watch count tenths of seconds,
  // and a slower clock leaves the host more room beside other kernels.
  testboot::started s = testboot::start(image_, {"inetnode.cmd=" + std::to_string(child_end), "kern.hz=100"}, "", {},
                                        kMemory, {}, 0,
                                        true, [&] {
                                          close(p[1]);
                                          for (size_t i = 0; i < keep.size(); i++)
                                            (void)board_frameport_attach(static_cast<int>(i) + 1, keep[i].fd,
                                                                         keep[i].mac, 11 + static_cast<int>(i));
                                        });
  close(child_end);
  for (const port &pt : ports) close(pt.fd);  // the child has its own
  if (s.pid < 0) return "could not start the kernel";
  pid_ = s.pid;
  console_fd_ = s.console;
  reader_ = std::thread([this] { read_console(); });
  if (!wait_console("inetnode ready", 0, 60000)) return "the kernel did not come up: " + console();
  return "";
}

void node::read_console() {
  char b[4096];
  for (ssize_t n; (n = read(console_fd_, b, sizeof b)) > 0;) {
    std::lock_guard<std::mutex> l(mu_);
    for (ssize_t i = 0; i < n; i++)
      if (b[i] != '\r') console_ += b[i];
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> l(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::string node::console() {
  std::lock_guard<std::mutex> l(mu_);
  return console_;
}

bool node::wait_console(const std::string &text, size_t from, int ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    return ended_ || (console_.size() >= from && console_.find(text, from) != std::string::npos);
  }) && console_.find(text, from) != std::string::npos;
}

answer node::cmd(const std::string &line, int timeout_ms) {
  answer a;
  const int seq = ++seq_;
  size_t from = console().size();
  std::string text = std::to_string(seq) + " " + line + "\n";
  if (cmd_fd_ < 0 || write(cmd_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    a["err"] = "no kernel";
    return a;
  }
  const std::string tag = "@" + std::to_string(seq) + " ";
  if (!wait_console(tag + "done\n", from, timeout_ms)) {
    a["timeout"] = "1";
    a["err"] = "timeout";
    return a;
  }
  std::string c = console();
  for (size_t at = c.find(tag, from); at != std::string::npos; at = c.find(tag, at + 1)) {
    size_t key = at + tag.size(), sp = c.find(' ', key), nl = c.find('\n', key);
    if (sp == std::string::npos || nl == std::string::npos || sp > nl) continue;
    a[c.substr(key, sp - key)] = c.substr(sp + 1, nl - sp - 1);
  }
  return a;
}

node::~node() {
  if (cmd_fd_ >= 0) {
    std::string end = std::to_string(++seq_) + " end\n";
    (void)!write(cmd_fd_, end.data(), end.size());
    close(cmd_fd_);
  }
  if (pid_ > 0) {
    int status;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
      gone = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) usleep(10 * 1000);
    }
    if (!gone) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (console_fd_ >= 0) close(console_fd_);
  if (!image_.empty()) testboot::remove_image(image_);
}

}  // namespace inetnode
