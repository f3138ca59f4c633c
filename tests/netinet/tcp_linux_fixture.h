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
  long tcpstat(int word) { return atol(node_.cmd("tcpstat " + std::to_string(word))["value"].c_str()); }

  std::vector<std::string> files_;
};

}  // namespace tcplinux
