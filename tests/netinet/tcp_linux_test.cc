// TCP of a booted kernel against the Linux stack: init's program makes
// TCP sockets with the system calls (inet_node.h's "t" commands) while
// socat, ss and tshark work in the namespace behind the port and the
// impairment relay loses frames or holds them back: bulk transfers both
// ways with their digests, the handshake's options, TIME-WAIT after an
// orderly close, a closed port's reset, a lossy path, keepalive probes and
// a connection completed from its SYN cookie.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tcp_linux_fixture.h"

namespace {

using namespace tcplinux;
using linuxports::has;

constexpr int kSolSocket = 0xffff, kSoKeepalive = 0x8;

class tcp_linux : public tcplinux::tcp_linux_base {
 protected:
  tcp_linux() : tcp_linux_base({"tshark", "socat", "ss", "sha256sum", "ping"}) {}

  // The kernel's connection from its port `lport` to Linux's `fport`.
  inetnode::answer tcb(unsigned lport, unsigned fport) {
    return node_.cmd("tcb " + own_addr(0) + " " + std::to_string(lport) + " " + linux_addr(0) + " " +
                     std::to_string(fport));
  }
  int hz() { return atoi(node_.cmd("ticks")["hz"].c_str()); }

  // The kernel connects to a `socat TCP-LISTEN` that writes what it gets
  // to a file, sends `bytes` of the seed's stream and closes. The kernel's
  // port; the kernel's answer to the send in *sent.
  unsigned send_to_socat(unsigned port, unsigned bytes, const std::string &into, inetnode::answer *sent) {
    std::future<std::string> sink = in_background("timeout 90 socat -u TCP-LISTEN:" + std::to_string(port) +
                                                  ",reuseaddr OPEN:" + into + ",creat,trunc");
    if (!listening(port)) {
      ADD_FAILURE() << sink.get();
      return 0;
    }
    std::string fd = tcp_socket();
    EXPECT_EQ(node_.cmd("tconn " + fd + " " + linux_addr(0) + " " + std::to_string(port))["err"], "0")
        << node_.console();
    const unsigned lport = static_cast<unsigned>(atoi(node_.cmd("tname " + fd)["port"].c_str()));
    *sent = node_.cmd("tsend " + fd + " " + std::to_string(bytes) + " 84", 90000);
    EXPECT_EQ(node_.cmd("uclose " + fd)["err"], "0");
    sink.wait();
    return lport;
  }

  // The kernel's one captured SYN (ack "0") or SYN-ACK (ack "1") offers
  // MSS 1460, a window scale and a timestamp.
  void expect_handshake_options(const std::string &ack) {
    std::vector<std::string> syn =
        peer_.capture_fields({"tcp.options.mss_val", "tcp.options.wscale.shift", "tcp.options.timestamp.tsval"},
                             "tcp.flags.syn == 1 && tcp.flags.ack == " + ack + " && ip.src == " + own_addr(0));
    ASSERT_EQ(syn.size(), 1u);
    EXPECT_EQ(syn[0].substr(0, 5), "1460|") << syn[0];
    EXPECT_EQ(std::count(syn[0].begin(), syn[0].end(), '|'), 2);
    EXPECT_FALSE(has(syn[0], "||")) << syn[0] << ": a scale and a timestamp";
    EXPECT_NE(syn[0].back(), '|') << syn[0];
  }

  // The TCP frames captured, for a failure's message.
  std::string frames() {
    std::string all;
    for (const std::string &l : peer_.capture_fields({"ip.src", "tcp.srcport", "tcp.dstport", "tcp.flags.str",
                                                      "tcp.seq_raw", "tcp.ack_raw", "tcp.len"},
                                                     "tcp"))
      all += l + "\n";
    return all;
  }
};

TEST_F(tcp_linux, TheKernelSendsFourMiBToSocatAndEndsInTimeWait) {
  const long rate = hz();
  // With a segment lifetime of half a second, the kernel, which closes
  // first, keeps its record for a second once socat's FIN is in.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.msl 500")["err"], "0");
  inetnode::answer sent, tw, gone;
  const std::string brief = file("brief");
  const unsigned brief_port = send_to_socat(7004, 1000, brief, &sent);
  EXPECT_EQ(sha256_of(brief), sent["sha256"]);
  for (int i = 0; i < 100 && (tw = tcb(brief_port, 7004))["state"] != std::to_string(kTimeWait); i++)
    usleep(20 * 1000);
  ASSERT_EQ(tw["state"], std::to_string(kTimeWait)) << tw["err"];
  EXPECT_LE(atol(tw["tw_left"].c_str()), rate);
  for (int i = 0; i < 60 && (gone = tcb(brief_port, 7004))["err"] != std::to_string(ENOENT); i++) usleep(50 * 1000);
  EXPECT_EQ(gone["err"], std::to_string(ENOENT)) << "still " << gone["state"] << " after 3 s";

  // With the lifetime of 30 s: 4 MiB, and a record for a minute. The
  // board's clock is the host's, so its expiry is read, not waited for.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.msl 30000")["err"], "0");
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  const std::string into = file("from_kernel");
  const unsigned lport = send_to_socat(7000, kFourMiB, into, &sent);
  EXPECT_EQ(sent["err"], "0") << node_.console();
  EXPECT_EQ(sent["sent"], std::to_string(kFourMiB));
  EXPECT_EQ(sha256_of(into), sent["sha256"]);
  for (int i = 0; i < 100 && (tw = tcb(lport, 7000))["state"] != std::to_string(kTimeWait); i++) usleep(20 * 1000);
  ASSERT_EQ(tw["state"], std::to_string(kTimeWait)) << tw["err"];
  const long left = atol(tw["tw_left"].c_str());
  EXPECT_LE(left, 60 * rate);
  EXPECT_GT(left, 57 * rate);

  // The SYN offers the segment size of a 1500-byte MTU, a window scale
  // and a timestamp.
  expect_handshake_options("0");
}

TEST_F(tcp_linux, LinuxSendsFourMiBToAKernelListener) {
  const std::string from = file("to_kernel", kFourMiB);
  const std::string want = sha256_of(from);
  std::string lfd = kernel_listener(8000);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  std::future<std::string> source =
      in_background("timeout 90 socat -u OPEN:" + from + " TCP:" + own_addr(0) + ":8000,sourceport=41000");
  inetnode::answer acc = node_.cmd("taccept " + lfd, 20000);
  ASSERT_EQ(acc["err"], "0") << frames();
  EXPECT_EQ(tcb(8000, 41000)["state"], std::to_string(kEstablished));
  inetnode::answer got = node_.cmd("trecv " + acc["fd"] + " " + std::to_string(2 * kFourMiB), 90000);
  EXPECT_EQ(got["err"], "0");
  EXPECT_EQ(got["got"], std::to_string(kFourMiB));
  EXPECT_EQ(got["sha256"], want);
  EXPECT_EQ(source.get(), "");
  EXPECT_EQ(node_.cmd("uclose " + acc["fd"])["err"], "0");
  // Linux closed first, so Linux waits in TIME-WAIT once the kernel's FIN
  // has reached it; the kernel's side is gone once that FIN is acknowledged.
  bool time_wait = false;
  for (int i = 0; i < 50 && !(time_wait = has(in_ns(0, "ss -Htan state time-wait"), ":41000")); i++) usleep(50 * 1000);
  EXPECT_TRUE(time_wait) << in_ns(0, "ss -Htan");
  inetnode::answer gone;
  for (int i = 0; i < 50 && (gone = tcb(8000, 41000))["err"] != std::to_string(ENOENT); i++) usleep(50 * 1000);
  EXPECT_EQ(gone["err"], std::to_string(ENOENT)) << gone["state"];

  // The SYN-ACK answers with the same options.
  expect_handshake_options("1");
}

// A buffer size a socket's own option would refuse is refused; a send
// buffer smaller than a segment shrinks the segments no further than the
// smallest size the kernel accepts from a peer, and the data still crosses.
TEST_F(tcp_linux, ABufferOfNothingIsRefusedAndATinyOneKeepsSegmentsOfTheLeastSize) {
  for (const char *name : {"sendspace", "recvspace"})
    for (const char *v : {"0", "-1"})
      EXPECT_EQ(node_.cmd(std::string("set net.inet.tcp.") + name + " " + v)["err"], std::to_string(EINVAL))
          << name << " " << v;
  EXPECT_EQ(node_.cmd("get net.inet.tcp.sendspace")["value"], "32768");
  EXPECT_EQ(node_.cmd("get net.inet.tcp.recvspace")["value"], "65536");

  ASSERT_EQ(node_.cmd("set net.inet.tcp.sendspace 100")["err"], "0");
  const std::string into = file("tiny_buffer");
  std::future<std::string> sink =
      in_background("timeout 60 socat -u TCP-LISTEN:7006,reuseaddr OPEN:" + into + ",creat,trunc");
  ASSERT_TRUE(listening(7006)) << sink.get();
  std::string fd = tcp_socket();
  ASSERT_EQ(node_.cmd("tconn " + fd + " " + linux_addr(0) + " 7006")["err"], "0") << node_.console();
  const unsigned lport = static_cast<unsigned>(atoi(node_.cmd("tname " + fd)["port"].c_str()));
  EXPECT_EQ(tcb(lport, 7006)["maxseg"], "216") << "net.inet.tcp.minmss, not the buffer's 100 bytes";
  inetnode::answer sent = node_.cmd("tsend " + fd + " 20000 85", 60000);
  EXPECT_EQ(sent["sent"], "20000") << node_.console();
  EXPECT_EQ(node_.cmd("uclose " + fd)["err"], "0");
  sink.wait();
  EXPECT_EQ(sha256_of(into), sent["sha256"]);
  EXPECT_EQ(node_.cmd("set net.inet.tcp.sendspace 32768")["err"], "0");
}

TEST_F(tcp_linux, AClosedKernelPortRefusesLinux) {
  std::string out = in_ns(0, "timeout 10 socat - TCP:" + own_addr(0) + ":9999 </dev/null");
  EXPECT_TRUE(has(out, "Connection refused")) << out;
}

TEST_F(tcp_linux, AMiBCrossesAPathThatLosesFivePercentEachWay) {
  relay().set({.loss = 0.05, .seed = 84}, {.loss = 0.05, .seed = 85});
  // Linux to the kernel: what the kernel misses comes again, and what came
  // after a gap waits in the reassembly queue.
  ASSERT_NE(linux_sends(8002, kOneMiB, "lossy_in"), "");
  EXPECT_GT(tcpstat(kOutOfOrderSegs), 0) << "no segment came after a gap";

  // The kernel to Linux, half as much: the kernel retransmits what was
  // lost.
  const long rexmt = tcpstat(kRexmtSegs);
  const std::string into = file("lossy_out");
  inetnode::answer sent;
  (void)send_to_socat(7001, kOneMiB / 2, into, &sent);
  EXPECT_EQ(sent["err"], "0");
  EXPECT_EQ(sha256_of(into), sent["sha256"]);
  EXPECT_GT(tcpstat(kRexmtSegs), rexmt);
  EXPECT_GT(relay().count(impair::to_peer).dropped, 10u);
  EXPECT_GT(relay().count(impair::to_kernel).dropped, 10u);
}

TEST_F(tcp_linux, KeepaliveProbesGoOutOnceTheIdleTimeIsLowered) {
  // Idle for a second, then a probe each half second.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.keepidle 1000")["err"], "0");
  ASSERT_EQ(node_.cmd("set net.inet.tcp.keepintvl 500")["err"], "0");
  std::future<std::string> sink = in_background("timeout 8 socat -u TCP-LISTEN:7003,reuseaddr /dev/null");
  ASSERT_TRUE(listening(7003)) << sink.get();
  std::string fd = tcp_socket();
  ASSERT_EQ(node_.cmd("topt " + fd + " " + std::to_string(kSolSocket) + " " + std::to_string(kSoKeepalive) + " 1")["err"],
            "0");
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  ASSERT_EQ(node_.cmd("tconn " + fd + " " + linux_addr(0) + " 7003")["err"], "0");
  usleep(2500 * 1000);
  std::vector<std::string> probes = peer_.capture_fields({"tcp.seq"}, "tcp.analysis.keep_alive && ip.src == " + own_addr(0));
  std::vector<std::string> answers =
      peer_.capture_fields({"tcp.ack"}, "tcp.analysis.keep_alive_ack && ip.src == " + linux_addr(0));
  EXPECT_GE(probes.size(), 1u);
  EXPECT_GE(answers.size(), 1u) << "Linux answers each probe";
  EXPECT_GE(tcpstat(kKeepProbes), static_cast<long>(probes.size()));
  (void)node_.cmd("uclose " + fd);
  sink.wait();
}

TEST_F(tcp_linux, ASynCookieCompletesAConnectionWhoseEntryWasEvicted) {
  ASSERT_EQ(node_.cmd("set net.inet.tcp.syncookies 1")["err"], "0");
  std::string lfd = kernel_listener(8003);
  const long cookies = tcpstat(kScCookieCompleted), overflows = tcpstat(kScBucketOverflow);
  // The kernel's SYN-ACK waits in the relay while SYNs the kernel makes up
  // fill the bucket of Linux's entry and evict it; Linux's SYN, should it
  // come again meanwhile, is lost, so that only the cookie is left.
  relay().set(impair::to_peer, {.hold = true});
  std::future<std::string> client = in_background("echo from-a-cookie | timeout 20 socat -t 2 - TCP:" + own_addr(0) +
                                                  ":8003,sourceport=42000");
  for (int i = 0; i < 300 && relay().waiting(impair::to_peer) == 0; i++) usleep(10 * 1000);
  relay().set(impair::to_kernel, {.loss = 1});
  ASSERT_GE(relay().waiting(impair::to_peer), 1u) << "the SYN-ACK is held";
  inetnode::answer flood = node_.cmd("synflood " + own_addr(0) + " 8003 " + linux_addr(0) + " 42000");
  ASSERT_EQ(flood["err"], "0") << node_.console();
  EXPECT_EQ(flood["gone"], "1") << flood["injected"] << " SYNs";
  relay().set(impair::to_kernel, {});
  relay().set(impair::to_peer, {});
  inetnode::answer acc = node_.cmd("taccept " + lfd, 20000);
  ASSERT_EQ(acc["err"], "0") << node_.console();
  inetnode::answer got = node_.cmd("trecv " + acc["fd"] + " 100", 20000);
  EXPECT_EQ(got["got"], "14");
  client.wait();
  EXPECT_EQ(tcpstat(kScCookieCompleted), cookies + 1);
  EXPECT_GT(tcpstat(kScBucketOverflow), overflows);
}

}  // namespace
