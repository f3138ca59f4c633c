// The router example (scripts/router-demo) run as a newcomer runs it, on
// this build's kernel: both namespaces reach each other through the
// kernel over IPv4 and IPv6, a file crosses the kernel's route intact, the
// kernel reports what it forwarded (its IP statistics, and port counters
// that account for it) and halts, and nothing the run made is left
// behind, also when the run is stopped by SIGTERM half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

namespace {

constexpr int kMissing = 77;  // the script's exit when something it needs is missing

struct demo_run {
  int status = -1;  // the script's exit status
  std::string out;
  pid_t pid = -1;
};

// Starts the script with its output on a pipe; `until`, when given, is
// called with the output so far after every read and may end the run by
// signalling the script (its pid is known by then).
demo_run run_demo(const std::function<bool(demo_run &)> &until = nullptr) {
  demo_run r;
  int p[2];
  if (pipe(p) != 0) return r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    execl(HALVERN_SOURCE_DIR "/scripts/router-demo", "router-demo", "-k", HALVERN_BIN, "-p", HALVERN_ROUTER_ROOT, "-s",
          "262144", static_cast<char *>(nullptr));
    _exit(126);
  }
  close(p[1]);
  char b[4096];
  bool signalled = false;
  for (ssize_t n; (n = read(p[0], b, sizeof b)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.out.append(b, static_cast<size_t>(n));
    if (!signalled && until != nullptr) signalled = until(r);
  }
  close(p[0]);
  int st = 0;
  if (waitpid(r.pid, &st, 0) == r.pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// Whether anything the run of script `pid` named remains: its namespaces,
// TAP devices or a kernel on its TAP devices.
std::string leftovers(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::string found;
  for (const std::string &ns : {"hvra" + id, "hvrb" + id})
    if (std::system(("ip netns list | grep -qw " + ns).c_str()) == 0) found += " namespace " + ns;
  for (const std::string &tap : {"hvta" + id, "hvtb" + id})
    if (std::system(("ip link show " + tap + " >/dev/null 2>&1").c_str()) == 0) found += " device " + tap;
  if (std::system(("pgrep -f 'frameport[.]0=tap:hvta" + id + "' >/dev/null").c_str()) == 0) found += " a kernel";
  return found;
}

TEST(RouterDemo, TheKernelForwardsBothFamiliesAndAFileBetweenTwoNamespaces) {
  demo_run r = run_demo();
  if (r.status == kMissing) GTEST_SKIP() << r.out;
  ASSERT_EQ(r.status, 0) << r.out;
  // Every step, in the order the script takes them.
  size_t at = 0;
  for (const char *want :
       {"routerinit: em0 up with 10.90.1.1/24 and fd00:90:1::1/64\n", "routerinit: em1 up with 10.90.2.1/24 and fd00:90:2::1/64\n",
        "routerinit: route to 10.90.3.0/24 through 10.90.2.2\n", "routerinit: route to fd00:90:3::/64 through fd00:90:2::2\n",
        "routerinit: ready\n", "ping A -> 10.90.2.2: 2 received\n", "ping B -> 10.90.1.2: 2 received\n",
        "ping A -> fd00:90:2::2: 2 received\n", "ping B -> fd00:90:1::2: 2 received\n",
        "ping A -> 10.90.3.1: 2 received\n", "ping A -> fd00:90:3::1: 2 received\n",
        "262144 bytes sent from A to 10.90.3.1 through the kernel arrived intact", "routerinit: IPv4: ",
        "routerinit: IPv6: ", "em0: Good Packets Rcvd = ", "em1: Good Packets Xmtd = ", "done: the kernel halted\n"}) {
    const size_t found = r.out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << r.out;
    at = found;
  }
  // The kernel forwarded what crossed it: the pings of IPv4 (eight echoes
  // and replies between the namespaces and to B's loopback) and the file
  // (at least its 180 full segments); over IPv6 the six pings, delivered
  // nowhere in the kernel.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("IPv4: (\\d+) received, (\\d+) forwarded"))) << r.out;
  const unsigned long received4 = std::stoul(m[1]), forwarded4 = std::stoul(m[2]);
  EXPECT_GE(forwarded4, 8u + 180u) << r.out;
  EXPECT_LE(forwarded4, received4) << r.out;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("IPv6: (\\d+) received, forwarded not counted, (\\d+) delivered here")))
      << r.out;
  const unsigned long forwarded6 = std::stoul(m[1]) - std::stoul(m[2]);
  EXPECT_GE(forwarded6, 12u) << r.out;
  // The namespaces found the router's addresses by neighbour discovery,
  // and it answered.
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("IPv6 neighbour solicitations: (\\d+) received, \\d+ sent; "
                                           "advertisements: \\d+ received, (\\d+) sent")))
      << r.out;
  EXPECT_GE(std::stoul(m[1]), 1u) << r.out;
  EXPECT_GE(std::stoul(m[2]), 1u) << r.out;
  // The ports took in every packet the kernel forwarded, and sent it on:
  // their controllers' counters account for both families' forwarding.
  unsigned long in = 0, out = 0;
  for (const char *port : {"em0", "em1"}) {
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(std::string(port) + ": Good Packets Rcvd = (\\d+)"))) << r.out;
    in += std::stoul(m[1]);
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(std::string(port) + ": Good Packets Xmtd = (\\d+)"))) << r.out;
    out += std::stoul(m[1]);
  }
  EXPECT_GE(in, forwarded4 + forwarded6) << r.out;
  EXPECT_GE(out, forwarded4 + forwarded6) << r.out;
  EXPECT_FALSE(has(r.out, "panic")) << r.out;
  EXPECT_EQ(leftovers(r.pid), "");
}

TEST(RouterDemo, ARunStoppedBySigtermRemovesWhatItMade) {
  bool stopped = false;
  demo_run r = run_demo([&](demo_run &run) {
    // Once the kernel is booting on the TAP devices in the namespaces.
    if (!has(run.out, "router-demo: booting the kernel")) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopped = kill(run.pid, SIGTERM) == 0;
    return true;
  });
  if (r.status == kMissing) GTEST_SKIP() << r.out;
  ASSERT_TRUE(stopped) << r.out;
  EXPECT_EQ(r.status, 143) << r.out;
  EXPECT_TRUE(has(r.out, "router-demo: stopped")) << r.out;
  EXPECT_EQ(leftovers(r.pid), "");
}

}  // namespace
