// A bare rtnetlink client of route requests (rtnetlink_client.h).
#include "rtnetlink_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace rtnetlink {
namespace {

// One route request as `ip route add|del PREFIX via 10.0.0.2 dev veth0`
// sends it: a route message, the destination, the gateway and the
// interface.
struct RouteRequest {
  struct nlmsghdr h;
  struct rtmsg r;
  struct rtattr dst_a;
  uint32_t dst;
  struct rtattr gw_a;
  uint32_t gw;
  struct rtattr oif_a;
  int32_t oif;
};
// The members pack without padding: 16 bytes of nlmsghdr, 12 of rtmsg and three attributes of 8
// make 52. As 52 is a multiple of 4, the netlink alignment, an array of these is already a valid
// run of back-to-back messages.
static_assert(sizeof(RouteRequest) == NLMSG_LENGTH(sizeof(struct rtmsg)) + 3 * RTA_LENGTH(4));

void route_request(RouteRequest *q, bool add, const bench::Prefix &p, int oif, uint32_t seq) {
  *q = {};
  q->h.nlmsg_len = sizeof *q;
  q->h.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
  // NLM_F_EXCL makes an add of a prefix already in the table fail, so a duplicate in the list ends
  // the run with an error.
  q->h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  q->h.nlmsg_seq = seq;
  q->r.rtm_family = AF_INET;
  q->r.rtm_dst_len = p.len;
  q->r.rtm_table = RT_TABLE_MAIN;
  q->r.rtm_protocol = add ? RTPROT_BOOT : 0;
  // In a delete, RT_SCOPE_NOWHERE and the zero protocol and type match any value, so the route is
  // picked by prefix, gateway and interface.
  q->r.rtm_scope = add ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  q->r.rtm_type = add ? RTN_UNICAST : 0;
  q->dst_a = {RTA_LENGTH(4), RTA_DST};
  q->dst = htonl(p.addr);
  q->gw_a = {RTA_LENGTH(4), RTA_GATEWAY};
  q->gw = htonl(0x0a000002);  // 10.0.0.2
  q->oif_a = {RTA_LENGTH(4), RTA_OIF};
  q->oif = oif;
}

// Sends every prefix's request, `per_send` to a sendmsg, and reads each
// one's acknowledgement before the next send; "" or what failed.
std::string netlink_requests(int fd, bool add, const std::vector<bench::Prefix> &pfx, int oif, size_t per_send) {
  // `per_send` must be at least 1: the loop steps by it and would never advance at 0.
  std::vector<RouteRequest> out(per_send);
  static char in[1 << 16];
  uint32_t seq = 1;
  for (size_t at = 0; at < pfx.size(); at += per_send) {
    const size_t n = std::min(per_send, pfx.size() - at);
    for (size_t i = 0; i < n; i++) route_request(&out[i], add, pfx[at + i], oif, seq + static_cast<uint32_t>(i));
    // Covers only the n requests built this round, so a short last batch does not resend leftovers
    // of the one before.
    struct iovec iov = {out.data(), n * sizeof(RouteRequest)};
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    struct msghdr m = {};
    m.msg_name = &kernel;
    m.msg_namelen = sizeof kernel;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (sendmsg(fd, &m, 0) != static_cast<ssize_t>(iov.iov_len)) return std::string("sendmsg: ") + strerror(errno);
    // One recv may return one acknowledgement or several, so replies are counted, not reads.
    for (size_t acked = 0; acked < n;) {
      ssize_t got = recv(fd, in, sizeof in, 0);
      if (got < 0) return std::string("recv: ") + strerror(errno);
      size_t left = static_cast<size_t>(got);
      for (struct nlmsghdr *h = reinterpret_cast<struct nlmsghdr *>(in); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        const int error = static_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
        // Errors come as negative errno values and zero is the acknowledgement. With at = 1000 and
        // seq = 1001, a refusal of message 1004 names route 1003, counted from zero. Routes added
        // before it stay in the table.
        if (error != 0)
          return std::string(add ? "an add" : "a delete") + " was refused: " + strerror(-error) + " (route " +
                 std::to_string(at + (h->nlmsg_seq - seq)) + ")";
        if (h->nlmsg_seq != seq + acked) return "an acknowledgement out of order";
        acked++;
      }
    }
    seq += static_cast<uint32_t>(n);
  }
  return "";
}

}  // namespace

std::string run(const std::string &ns, const std::vector<bench::Prefix> &pfx, size_t per_send, double *add_seconds,
                double *delete_seconds, const std::function<void()> &between) {
  std::string why;
  // setns moves only the calling thread, so a thread of its own leaves the caller in its
  // namespace.
  std::thread t([&] {
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      why = "cannot enter the namespace";
      if (nsfd >= 0) close(nsfd);
      return;
    }
    close(nsfd);
    // Looked up after setns because interface indexes belong to a namespace; 0 means there is no
    // veth0.
    const int oif = static_cast<int>(if_nametoindex("veth0"));
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    // Acknowledgements of a whole send queue up here before the first recv, so a large `per_send`
    // needs the room.
    int rcvbuf = 1 << 20;
    if (oif == 0 || fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&self), sizeof self) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
      why = "no rtnetlink socket in the namespace";
      if (fd >= 0) close(fd);
      return;
    }
    auto seconds = [](auto t0) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    auto t0 = std::chrono::steady_clock::now();
    why = netlink_requests(fd, true, pfx, oif, per_send);
    *add_seconds = seconds(t0);
    // After a failed add, `between` and the deletes are skipped and `*delete_seconds` keeps the
    // caller's value.
    if (why.empty()) {
      between();
      t0 = std::chrono::steady_clock::now();
      why = netlink_requests(fd, false, pfx, oif, per_send);
      *delete_seconds = seconds(t0);
    }
    close(fd);
  });
  t.join();
  return why;
}

}  // namespace rtnetlink
