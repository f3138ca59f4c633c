#pragma once
// Linux in one or two network namespaces, each behind a frame port of a
// booted kernel (inet_node.h): 10.81.1.0/24 on em1 and, with two,
// 10.81.2.0/24 on em2 (MTU 1400), the kernel at .1 and Linux at .2. A test
// whose tools are missing skips, naming them. Each port's frames pass
// through an impairment relay (impair_relay.h) that forwards them untouched
// until a test gives it settings: relay(i).set(...).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "impair_relay.h"
#include "inet_node.h"
#include "linux_peer.h"

namespace linuxports {

inline constexpr uint8_t kMacA[6] = {0x02, 0x00, 0x00, 0x82, 0x01, 0x01}, kMacB[6] = {0x02, 0x00, 0x00, 0x82, 0x02, 0x01};

inline bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Linux in one or two namespaces, each behind a port of the kernel:
// 10.81.1.0/24 on em1 and, with two, 10.81.2.0/24 on em2.
class linux_ports : public ::testing::Test {
 protected:
  linux_ports(int ports, std::vector<std::string> tools) : ports_(ports), tools_(std::move(tools)) {
    for (int i = 0; i < ports; i++) {
      ns_.push_back("hvip" + std::to_string(i) + "_" + std::to_string(getpid()));
      tap_.push_back("hvi" + std::to_string(i) + "_" + std::to_string(getpid()));
    }
  }
  void SetUp() override {
    std::string missing = linuxpeer::peer::probe(tools_);
    if (!missing.empty()) GTEST_SKIP() << "the Linux peer needs " << missing;
    std::vector<inetnode::port> ports;
    for (int i = 0; i < ports_; i++) {
      int fd = -1;
      std::string e = peer_.add_tap(ns_[i], tap_[i], linux_addr(i) + "/24", 1500, &fd);
      if (!e.empty()) GTEST_SKIP() << "no Linux peer: " << e;
      relays_.push_back(std::make_unique<impair::relay>());
      int kernel_fd = -1;
      e = relays_.back()->open(fd, &kernel_fd);
      ASSERT_EQ(e, "");
      inetnode::port p{kernel_fd, {}};
      memcpy(p.mac, i == 0 ? kMacA : kMacB, 6);
      ports.push_back(p);
    }
    before_boot();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(node_.boot(ports, boot_env_, boot_settings_,
                         [this] {
                           for (auto &r : relays_)
                             if (std::string e = r->start(); !e.empty()) return e;
                           return std::string();
                         }),
              "");
    for (int i = 0; configure_ports_ && i < ports_; i++) {
      std::string cfg = "cfg em" + std::to_string(i + 1) + " " + std::to_string(65 + i) + " " + own_addr(i) +
                        " 24 " + (i == 1 ? "1400" : "0");
      ASSERT_EQ(node_.cmd(cfg)["err"], "0") << node_.console();
    }
  }
  // Runs once the namespaces are up, before the kernel boots: a test may
  // start its servers there and fill the boot's settings below.
  virtual void before_boot() {}
  static std::string own_addr(int i) { return "10.81." + std::to_string(i + 1) + ".1"; }
  static std::string linux_addr(int i) { return "10.81." + std::to_string(i + 1) + ".2"; }
  // A command in namespace i; its output (standard error too).
  std::string in_ns(int i, const std::string &cmd, int *status = nullptr) {
    std::string out;
    int st = peer_.run(ns_[i], cmd + " 2>&1", &out);
    if (status != nullptr) *status = st;
    return out;
  }
  // Linux pings the kernel on port 0, so that each knows the other's MAC
  // before a test times frames or holds them in the relay.
  void learn_neighbours() {
    int st = -1;
    std::string out = in_ns(0, "ping -c 1 -W 2 " + own_addr(0), &st);
    ASSERT_EQ(st, 0) << out << node_.console();
  }
  // Ends the processes named `comm` that run in namespace i, and only
  // those: the host's other namespaces may run the same tools for other
  // tests at the same time.
  void end_in_ns(int i, const std::string &comm) {
    (void)!system(("for p in $(ip netns pids " + ns_[static_cast<size_t>(i)] +
                   "); do [ \"$(cat /proc/$p/comm 2>/dev/null)\" = " + comm + " ] && kill $p; done; true")
                      .c_str());
  }
  // The relay between port i and its TAP.
  impair::relay &relay(int i = 0) { return *relays_[static_cast<size_t>(i)]; }
  long icmp_word(int n) { return atol(node_.cmd("word net.inet.icmp.stats " + std::to_string(n))["value"].c_str()); }

  int ports_;
  std::vector<std::string> tools_;
  // The kernel's further environment and board settings, and whether the
  // test configures each port's unit after the boot (a boot that configures
  // its interface itself does not want that).
  std::vector<std::string> boot_env_;
  std::vector<std::pair<std::string, std::string>> boot_settings_;
  bool configure_ports_ = true;
  std::vector<std::string> ns_, tap_;
  linuxpeer::peer peer_;
  // Torn down after the kernel, before the namespaces.
  std::vector<std::unique_ptr<impair::relay>> relays_;
  inetnode::node node_;
};

}  // namespace linuxports
