#pragma once
// TCP between init's program in a booted kernel (inet_node.h's "t"
// commands) and Linux in the namespace behind port 0 (linux_ports.h): the
// files a test sends and compares, the program's sockets and listeners,
// commands of a namespace run in the background and the kernel's TCP
// statistics.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "linux_ports.h"

namespace tcplinux {

// Words of the kernel's TCP statistics.
enum tcpstat_word {
  kKeepProbes = 14,
  kRexmtSegs = 19,
  kOutOfOrderSegs = 38,
  kScBucketOverflow = 69,
  kScCookieCompleted = 78,
  kSackRexmitSegs = 82,
  kSackOptionsSent = 85,
  kAuthDrops = 92,
};
// Connection states as the kernel reports them.
constexpr int kListen = 1, kEstablished = 4, kTimeWait = 10;
constexpr unsigned kOneMiB = 1u << 20, kFourMiB = 4u << 20;

class tcp_linux_base : public linuxports::linux_ports {
 protected:
  explicit tcp_linux_base(std::vector<std::string> tools) : linux_ports(1, std::move(tools)) {}

  void SetUp() override {
    linux_ports::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    learn_neighbours();
  }
  void TearDown() override {
    for (const std::string &f : files_) unlink(f.c_str());
  }

  // A file of the test's (removed after it); with `bytes`, that many
  // random bytes.
  std::string file(const std::string &name, unsigned bytes = 0) {
    std::string path = "/tmp/tcp_linux_" + std::to_string(getpid()) + "_" + name;
    files_.push_back(path);
    if (bytes != 0)
      EXPECT_EQ(system(("head -c " + std::to_string(bytes) + " /dev/urandom > " + path).c_str()), 0);
    return path;
  }
  std::string sha256_of(const std::string &path) {
    std::string out = in_ns(0, "sha256sum " + path);
    return out.substr(0, out.find(' '));
  }
  // A TCP socket of the kernel's program; its descriptor.
  std::string tcp_socket() {
    inetnode::answer a = node_.cmd("tsock");
    EXPECT_EQ(a["err"], "0") << node_.console();
    return a["fd"];
  }
  std::string kernel_listener(unsigned port) {
    std::string fd = tcp_socket();
    EXPECT_EQ(node_.cmd("tlisten " + fd + " " + own_addr(0) + " " + std::to_string(port))["err"], "0");
    return fd;
  }
  // Whether a TCP socket of namespace `ns` (the port's when empty)
  // listens on the port, within 10 s.
  bool listening(unsigned port, const std::string &ns = "") {
    const std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>&1";
    for (int i = 0; i < 100; i++) {
      std::string out;
      (void)peer_.run(ns.empty() ? ns_[0] : ns, cmd, &out);
      if (linuxports::has(out, ":" + std::to_string(port))) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  // A command of namespace `ns` (the port's when empty) run meanwhile;
  // its output, standard error too.
  std::future<std::string> in_background(const std::string &cmd, const std::string &ns = "") {
    return std::async(std::launch::async, [this, cmd, ns] {
      std::string out;
      (void)peer_.run(ns.empty() ? ns_[0] : ns, cmd + " 2>&1", &out);
      return out;
    });
  }
  // socat in the namespace sends `bytes` of a random file to a kernel
  // listener on `port`, which accepts and reads to Linux's FIN; what came
  // is checked against the file; `options` go after socat's address (",connect-timeout=1").
  // The accepted descriptor ("" on failure).
  std::string linux_sends(unsigned port, unsigned bytes, const std::string &name, const std::string &options = "") {
    const std::string from = file(name, bytes);
    const std::string want = sha256_of(from);
    std::string lfd = kernel_listener(port);
    std::future<std::string> source =
        in_background("timeout 90 socat -u OPEN:" + from + " TCP:" + own_addr(0) + ":" + std::to_string(port) + options);
    inetnode::answer acc = node_.cmd("taccept " + lfd, 20000);
    EXPECT_EQ(acc["err"], "0") << node_.console();
    if (acc["err"] != "0") return "";
    inetnode::answer got = node_.cmd("trecv " + acc["fd"] + " " + std::to_string(2 * bytes), 90000);
    EXPECT_EQ(got["got"], std::to_string(bytes));
    EXPECT_EQ(got["sha256"], want);
    source.wait();
    return acc["fd"];
  }
  long tcpstat(int word) { return atol(node_.cmd("tcpstat " + std::to_string(word))["value"].c_str()); }

  std::vector<std::string> files_;
};

}  // namespace tcplinux
