// TCP of a booted kernel against the Linux stack for what long-lived
// router sessions need: MD5-signed connections with a python3 peer that
// signs through TCP_MD5SIG (both ways, and refused under a wrong key),
// selective acknowledgements on a path that loses and reorders, the
// segment size lowered by a router's frag-needed on a 1280-byte link, and
// the connection list a monitoring program reads.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tcp_linux_fixture.h"

namespace {

using namespace tcplinux;
using linuxports::has;

// The Linux side of a signed connection. "probe" says "ok" when the host
// kernel takes an MD5 key; "serve" listens with the key for one peer and
// writes what it gets to a file; "send" connects from a port with the
// key and sends a file.
constexpr char kMd5Peer[] = R"(import socket, struct, sys

def sign(s, peer, key):
    addr = struct.pack('=H', socket.AF_INET) + struct.pack('!H4s', 0, socket.inet_aton(peer))
    key = key.encode()
    s.setsockopt(socket.IPPROTO_TCP, 14,
                 addr.ljust(128, b'\0') + struct.pack('=BBHi', 0, 0, len(key), 0) + key.ljust(80, b'\0'))

mode = sys.argv[1]
if mode == 'probe':
    sign(socket.socket(), '10.0.0.1', 'k')
    print('ok')
elif mode == 'serve':
    bind, port, peer, key, into = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sign(l, peer, key)
    l.bind((bind, port))
    l.listen(1)
    l.settimeout(60)
    c, _ = l.accept()
    c.settimeout(60)
    with open(into, 'wb') as f:
        while True:
            b = c.recv(65536)
            if not b:
                break
            f.write(b)
    c.close()
elif mode == 'send':
    dst, port, key, path, sport, wait = sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6]), float(sys.argv[7])
    s = socket.socket()
    sign(s, dst, key)
    s.settimeout(wait)
    s.bind(('', sport))
    try:
        s.connect((dst, port))
    except OSError as e:
        print('no connection:', e)
        sys.exit(3)
    s.sendall(open(path, 'rb').read())
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    print('sent')
)";

class tcp_linux_peer : public tcplinux::tcp_linux_base {
 protected:
  explicit tcp_linux_peer(std::vector<std::string> tools) : tcp_linux_base(std::move(tools)) {}

  inetnode::answer tcb(unsigned lport, const std::string &faddr, unsigned fport) {
    return node_.cmd("tcb " + own_addr(0) + " " + std::to_string(lport) + " " + faddr + " " + std::to_string(fport));
  }
  // Linux receives `bytes` of the kernel's stream on `port` (at `faddr` in
  // namespace `ns`) from `sink`, a command started in the background that
  // listens there and writes into `into`. The kernel's connection is
  // checked by `during` before it closes; the kernel's send answer.
  template <typename F>
  inetnode::answer kernel_sends(const std::string &faddr, unsigned port, unsigned bytes, const std::string &ns,
                                std::future<std::string> *sink, F during) {
    inetnode::answer sent;
    if (!listening(port, ns) && !listening(port, ns)) {
      std::string sockets;
      (void)peer_.run(ns.empty() ? ns_[0] : ns, "ss -Hltnp 2>&1; ip -br addr 2>&1", &sockets);
      ADD_FAILURE() << "nothing listens on " << port << " after 20 s:\n" << sockets << sink->get();
      return sent;
    }
    std::string fd = tcp_socket();
    EXPECT_EQ(node_.cmd("tconn " + fd + " " + faddr + " " + std::to_string(port))["err"], "0") << node_.console();
    const unsigned lport = static_cast<unsigned>(atoi(node_.cmd("tname " + fd)["port"].c_str()));
    sent = node_.cmd("tsend " + fd + " " + std::to_string(bytes) + " 85", 90000);
    during(tcb(lport, faddr, port));
    EXPECT_EQ(node_.cmd("uclose " + fd)["err"], "0");
    sink->wait();
    return sent;
  }
};

// ---- signed connections ----

class tcp_sig_linux : public tcp_linux_peer {
 protected:
  tcp_sig_linux() : tcp_linux_peer({"tshark", "python3", "ss", "sha256sum", "ping", "nstat"}) {}

  void SetUp() override {
    tcp_linux_peer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    script_ = file("md5_peer.py");
    std::ofstream(script_) << kMd5Peer;
    std::string out = in_ns(0, "python3 " + script_ + " probe");
    if (!has(out, "ok")) GTEST_SKIP() << "the host kernel refuses TCP_MD5SIG: " << out;
  }
  std::string py(const std::string &args) { return "timeout 90 python3 " + script_ + " " + args; }
  // Linux's count of segments dropped for a wrong MD5 digest.
  long linux_md5_failures() {
    const std::string out = in_ns(0, "nstat -asz TcpExtTCPMD5Failure");
    const size_t at = out.find("TcpExtTCPMD5Failure");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + strlen("TcpExtTCPMD5Failure"));
  }

  std::string script_;
};

constexpr char kKey[] = "ospf-and-bgp-share-this";

TEST_F(tcp_sig_linux, AMiBCrossesEachWayWithADigestOnEverySegment) {
  // Linux to a kernel listener: the listener's SA is found under its own
  // port.
  ASSERT_EQ(node_.cmd("md5sa " + linux_addr(0) + " 8100 " + kKey)["err"], "0");
  const std::string from = file("to_kernel", kOneMiB);
  const std::string want = sha256_of(from);
  std::string lfd = kernel_listener(8100);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  std::future<std::string> source =
      in_background(py("send " + own_addr(0) + " 8100 " + kKey + " " + from + " 41100 20"));
  inetnode::answer acc = node_.cmd("taccept " + lfd, 20000);
  ASSERT_EQ(acc["err"], "0") << node_.console();
  EXPECT_EQ(tcb(8100, linux_addr(0), 41100)["state"], std::to_string(kEstablished));
  inetnode::answer got = node_.cmd("trecv " + acc["fd"] + " " + std::to_string(2 * kOneMiB), 90000);
  EXPECT_EQ(got["got"], std::to_string(kOneMiB));
  EXPECT_EQ(got["sha256"], want);
  EXPECT_EQ(node_.cmd("uclose " + acc["fd"])["err"], "0");
  EXPECT_TRUE(has(source.get(), "sent"));

  // The kernel to a Linux listener: the connect's SA is found under the
  // peer's port. Linux drops whatever it cannot verify, so the stream
  // arriving whole says the kernel's digests are right.
  ASSERT_EQ(node_.cmd("md5sa " + linux_addr(0) + " 7100 " + kKey)["err"], "0");
  const std::string into = file("from_kernel");
  std::future<std::string> sink =
      in_background(py("serve " + linux_addr(0) + " 7100 " + own_addr(0) + " " + kKey + " " + into));
  inetnode::answer sent = kernel_sends(linux_addr(0), 7100, kOneMiB, "", &sink, [](inetnode::answer c) {
    EXPECT_EQ(c["state"], std::to_string(kEstablished));
  });
  EXPECT_EQ(sent["err"], "0") << node_.console();
  EXPECT_EQ(sent["sent"], std::to_string(kOneMiB));
  EXPECT_EQ(sha256_of(into), sent["sha256"]);

  // Every segment of both connections, either side's, carries option 19.
  const std::string ports = "(tcp.port == 8100 || tcp.port == 7100)";
  const size_t signed_segs = peer_.capture_fields({"frame.number"}, ports + " && tcp.option_kind == 19").size();
  std::vector<std::string> unsigned_segs = peer_.capture_fields(
      {"ip.src", "tcp.srcport", "tcp.dstport", "tcp.flags.str"}, ports + " && !(tcp.option_kind == 19)");
  EXPECT_GT(signed_segs, 2 * kOneMiB / 1460);
  EXPECT_TRUE(unsigned_segs.empty()) << unsigned_segs.size() << " unsigned, the first " << unsigned_segs[0];
  EXPECT_EQ(tcpstat(kAuthDrops), 0);
}

TEST_F(tcp_sig_linux, UnderAWrongKeyNoHandshakeCompletesAndTheKernelLogsIt) {
  ASSERT_EQ(node_.cmd("md5sa " + linux_addr(0) + " 8101 " + kKey)["err"], "0");
  std::string lfd = kernel_listener(8101);
  const std::string from = file("refused", 1000);
  const size_t mark = node_.console().size();
  std::string out = in_ns(0, py("send " + own_addr(0) + " 8101 not-the-key " + from + " 41101 3"));
  EXPECT_TRUE(has(out, "no connection")) << out;
  EXPECT_TRUE(node_.wait_console("tcp_auth_ok: Packet from " + linux_addr(0) + ":41101 wrong MD5 digest\n", mark, 2000))
      << node_.console().substr(mark);
  EXPECT_GT(tcpstat(kAuthDrops), 0);
  EXPECT_EQ(tcb(8101, linux_addr(0), 41101)["err"], std::to_string(ENOENT));

  // The other way: the kernel signs under its key, Linux listens under
  // another and drops every SYN it cannot verify, counting each.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.keepinit 4000")["err"], "0");
  ASSERT_EQ(node_.cmd("md5sa " + linux_addr(0) + " 7101 " + kKey)["err"], "0");
  const long failures = linux_md5_failures();
  const std::string into = file("refused_out");
  std::future<std::string> sink =
      in_background("timeout 6 python3 " + script_ + " serve " + linux_addr(0) + " 7101 " + own_addr(0) +
                    " not-the-key " + into);
  ASSERT_TRUE(listening(7101, "") || listening(7101, ""));
  std::string fd = tcp_socket();
  EXPECT_NE(node_.cmd("tconn " + fd + " " + linux_addr(0) + " 7101", 20000)["err"], "0") << "no connection";
  EXPECT_EQ(node_.cmd("uclose " + fd)["err"], "0");
  EXPECT_GT(linux_md5_failures(), failures) << "Linux's TCPMD5Failure";
  sink.wait();
}

// ---- selective acknowledgements ----

class tcp_sack_linux : public tcp_linux_peer {
 protected:
  tcp_sack_linux() : tcp_linux_peer({"tshark", "socat", "ss", "sha256sum", "ping"}) {}
};

TEST_F(tcp_sack_linux, FourMiBCrossEachWayOverLossAndReorderingResendingOnlyHoles) {
  // A timeout (after a lost resend, or a loss too near the end of what
  // is in flight for three duplicate acknowledgements) costs 200 ms
  // rather than a second.
  ASSERT_EQ(node_.cmd("set net.inet.tcp.rexmit_min 200")["err"], "0");
  relay().set({.loss = 0.03, .reorder = 0.03, .seed = 851}, {.loss = 0.03, .reorder = 0.03, .seed = 852});
  // Linux to the kernel: what came after a gap is queued, and the
  // kernel's acknowledgements report it.
  const long ooo = tcpstat(kOutOfOrderSegs), sacks_sent = tcpstat(kSackOptionsSent);
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  ASSERT_NE(linux_sends(8102, kFourMiB, "lossy_in"), "");
  EXPECT_GT(tcpstat(kOutOfOrderSegs), ooo);
  EXPECT_GT(tcpstat(kSackOptionsSent), sacks_sent);
  EXPECT_FALSE(peer_.capture_fields({"tcp.options.sack_le"}, "ip.src == " + own_addr(0) + " && tcp.options.sack_le")
                   .empty())
      << "no acknowledgement of the kernel's carried a block";

  // The kernel to Linux: the holes Linux reports are resent from the
  // scoreboard, and what is resent, by the scoreboard or after a timeout,
  // stays near what the path lost (resending the rest of the window after
  // each loss would be many times that).
  const long rexmt = tcpstat(kRexmtSegs), sack_rexmt = tcpstat(kSackRexmitSegs);
  const uint64_t lost_before = relay().count(impair::to_peer).dropped;
  const std::string into = file("lossy_out");
  std::future<std::string> sink =
      in_background("timeout 90 socat -u TCP-LISTEN:7102,reuseaddr OPEN:" + into + ",creat,trunc");
  inetnode::answer sent = kernel_sends(linux_addr(0), 7102, kFourMiB, "", &sink, [](inetnode::answer) {});
  EXPECT_EQ(sent["err"], "0") << node_.console();
  EXPECT_EQ(sent["sent"], std::to_string(kFourMiB));
  EXPECT_EQ(sha256_of(into), sent["sha256"]);
  const long by_scoreboard = tcpstat(kSackRexmitSegs) - sack_rexmt;
  const long resent = tcpstat(kRexmtSegs) - rexmt + by_scoreboard;
  const long lost = static_cast<long>(relay().count(impair::to_peer).dropped - lost_before);
  EXPECT_GT(by_scoreboard, 0);
  EXPECT_GT(lost, 50);
  EXPECT_LE(resent, lost + lost / 2 + 10) << lost << " frames lost towards Linux, " << by_scoreboard
                                          << " resent by the scoreboard";
}

// ---- path MTU through a router ----

// Linux in namespace 0 routes between the kernel's port and a veth link
// to a host in a namespace of its own, which it answers for on the
// kernel's subnet (proxy ARP): the kernel sends to 10.81.1.130 as a
// neighbour and the router's frag-needed tells it the path's MTU. The
// router's end of the link sends at most 1280 bytes while the host's end
// keeps 1500, so that the host offers the segment size of 1500 and only
// its small acknowledgements cross the link towards the router.
class tcp_mss_linux : public tcp_linux_peer {
 protected:
  tcp_mss_linux() : tcp_linux_peer({"tshark", "socat", "ss", "sha256sum", "ping", "ip", "sysctl"}) {}

  void SetUp() override {
    tcp_linux_peer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_ns_ = "hvih_" + std::to_string(getpid());
    std::string e = peer_.add_namespace(host_ns_);
    if (!e.empty()) GTEST_SKIP() << "no third namespace: " << e;
    e = peer_.add_veth(ns_[0], "hvr0", "10.81.9.1/30", host_ns_, "hvr1", "10.81.9.2/30");
    if (!e.empty()) GTEST_SKIP() << "no veth link for the router: " << e;
    int st = -1;
    std::string out = in_ns(0,
                            "ip link set hvr0 mtu 1280 && sysctl -qw net.ipv4.ip_forward=1 && "
                            "sysctl -qw net.ipv4.conf.all.proxy_arp=1 && sysctl -qw net.ipv4.conf.all.rp_filter=0 && "
                            "ip route add " + std::string(kFarHost) + "/32 dev hvr0",
                            &st);
    ASSERT_EQ(st, 0) << out;
    st = peer_.run(host_ns_,
                   "ip addr add " + std::string(kFarHost) +
                       "/32 dev hvr1 && ip route add default via 10.81.9.1 2>&1",
                   &out);
    ASSERT_EQ(st, 0) << out;
  }

  static constexpr char kFarHost[] = "10.81.1.130";
  std::string host_ns_;
};

TEST_F(tcp_mss_linux, TheRoutersFragNeededLowersTheSegmentSizeAndTheTransferCompletes) {
  ASSERT_EQ(peer_.capture_start(ns_[0], tap_[0]), "");
  const std::string into = file("through_router");
  std::future<std::string> sink =
      in_background("timeout 60 socat -u TCP-LISTEN:7103,reuseaddr OPEN:" + into + ",creat,trunc", host_ns_);
  std::string maxseg, path_mtu;
  const size_t mark = node_.console().size();
  inetnode::answer sent = kernel_sends(kFarHost, 7103, kOneMiB, host_ns_, &sink, [&](inetnode::answer c) {
    EXPECT_EQ(c["state"], std::to_string(kEstablished)) << c["err"];
    maxseg = c["maxseg"];
    path_mtu = c["path_mtu"];
  });
  EXPECT_EQ(sent["err"], "0") << node_.console();
  EXPECT_EQ(sent["sent"], std::to_string(kOneMiB));
  EXPECT_EQ(sha256_of(into), sent["sha256"]);
  EXPECT_LE(atoi(maxseg.c_str()), 1280 - 40) << maxseg;
  EXPECT_GT(atoi(maxseg.c_str()), 1000) << maxseg;
  EXPECT_EQ(path_mtu, "1280");
  EXPECT_TRUE(node_.wait_console("MTU for " + std::string(kFarHost) + " reduced to 1280\n", mark, 100))
      << node_.console().substr(mark);

  // The kernel started at its link's MTU, the router told it the path's,
  // and its later segments fit.
  std::vector<std::string> frag_needed = peer_.capture_fields(
      {"icmp.mtu"}, "icmp.type == 3 && icmp.code == 4 && ip.dst == " + own_addr(0));
  std::string icmp;
  for (const std::string &l : peer_.capture_fields({"ip.src", "ip.dst", "icmp.type", "icmp.code", "icmp.mtu",
                                                    "tcp.options.mss_val", "ip.len"},
                                                   "icmp || tcp.flags.syn == 1"))
    icmp += l + "\n";
  ASSERT_FALSE(frag_needed.empty()) << "the router sent no frag-needed; maxseg " << maxseg << "\n" << icmp;
  EXPECT_EQ(frag_needed[0], "1280");
  std::vector<std::string> big = peer_.capture_fields({"ip.len"}, "ip.src == " + own_addr(0) + " && ip.len > 1280");
  EXPECT_FALSE(big.empty()) << "the kernel started below its link's MTU";
  EXPECT_LT(big.size(), 40u) << "the kernel kept sending frames the link cannot carry";
}

// ---- the connection list ----

class tcp_stat_linux : public tcp_linux_peer {
 protected:
  tcp_stat_linux() : tcp_linux_peer({"socat", "ss", "ping"}) {}
};

TEST_F(tcp_stat_linux, AProgramListsTheConnectionAndItsListener) {
  std::string lfd = kernel_listener(8104);
  std::future<std::string> client =
      in_background("sleep 3 | timeout 10 socat - TCP:" + own_addr(0) + ":8104,sourceport=41104");
  inetnode::answer acc = node_.cmd("taccept " + lfd, 20000);
  ASSERT_EQ(acc["err"], "0") << node_.console();
  inetnode::answer list = node_.cmd("tlist");
  ASSERT_EQ(list["err"], "0") << node_.console();
  std::vector<std::string> conns;
  for (int i = 0; i < atoi(list["conns"].c_str()); i++) conns.push_back(list["conn" + std::to_string(i)]);
  auto listed = [&](const std::string &want) {
    for (const std::string &c : conns)
      if (c == want) return true;
    return false;
  };
  const std::string all = ::testing::PrintToString(conns);
  EXPECT_TRUE(listed(own_addr(0) + ":8104 " + linux_addr(0) + ":41104 " + std::to_string(kEstablished))) << all;
  EXPECT_TRUE(listed(own_addr(0) + ":8104 0.0.0.0:0 " + std::to_string(kListen))) << all;
  EXPECT_EQ(node_.cmd("uclose " + acc["fd"])["err"], "0");
  client.wait();
}

}  // namespace
