// The Linux peer of the Ethernet tests (linux_peer.h).

#include "linux_peer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <tuple>

namespace linuxpeer {

namespace {

// Runs argv (no shell) and collects its output; the exit status, -1 when
// it could not run.
int spawn(const std::vector<std::string> &argv, std::string *out, bool with_stderr = true) {
  // Close-on-exec, so that a command another thread starts meanwhile
  // holds no copy of this one's output pipe, whose reader would then wait
  // for that command's end (a background listener's) as well as this one's.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(p[1], 1);
    // Without stderr, warnings cannot mix with output that the caller parses. If /dev/null did not
    // open, they go to the pipe after all.
    dup2(with_stderr || devnull < 0 ? p[1] : devnull, 2);
    close(p[0]);
    close(p[1]);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // A command that cannot be executed shows up as exit status 127, whereas -1 from spawn means a
    // failed pipe or fork, or a command ended by a signal.
    _exit(127);
  }
  // The parent's copy of the write end has to go first, or the read loop below would never see the
  // end of the output.
  close(p[1]);
  std::string got;
  char b[4096];
  // Output is drained before the wait, since a command that fills the pipe would otherwise block
  // and never exit. The loop ends when the last holder of the write end closes it, so a background
  // process started by the command must redirect its output or spawn keeps waiting.
  for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) got.append(b, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out != nullptr) *out = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "command -v" is built into the shell, hence sh here. The name is pasted in unquoted and must be
// a plain word.
bool on_path(const std::string &tool) {
  std::string out;
  return spawn({"sh", "-c", "command -v " + tool}, &out) == 0;
}

// Empty lines are dropped, so when a single field is asked for, packets without it leave no row
// and row numbers need not match packet numbers.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

}  // namespace

// Returns the first thing that is missing, worded for a message, or an empty string when
// everything is there.
std::string peer::probe(const std::vector<std::string> &tools) {
  if (geteuid() != 0) return "root (to make TAP devices and namespaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun";
  if (!on_path("ip")) return "the ip command (iproute2)";
  std::string out;
  if (spawn({"ip", "netns", "list"}, &out) != 0) return "ip netns";
  for (const std::string &t : tools) {
    if (!on_path(t)) return t;
    if (t == "tshark" && !on_path("dumpcap")) return "dumpcap (tshark's capturer)";
  }
  return "";
}

// The capture ends first because dumpcap runs inside one of the namespaces, and a namespace lives
// on while a process is in it.
peer::~peer() {
  capture_stop();
  if (!capture_file_.empty()) unlink(capture_file_.c_str());
  // Deleting a namespace deletes the TAP devices in it.
  for (const std::string &ns : namespaces_) (void)spawn({"ip", "netns", "delete", ns}, nullptr);
}

std::string peer::add_namespace(const std::string &ns) {
  std::string out;
  (void)spawn({"ip", "netns", "delete", ns}, nullptr);  // left by an earlier run that was killed
  // Noted before it is made, so that a run killed between the two steps still has the name on
  // record.
  note_made("netns", ns);
  if (spawn({"ip", "netns", "add", ns}, &out) != 0) return "ip netns add " + ns + ": " + out;
  // Listed before lo is brought up, so the destructor deletes the namespace even if that step
  // fails.
  namespaces_.push_back(ns);
  if (spawn({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}, &out) != 0) return "lo in " + ns + ": " + out;
  return "";
}

std::string peer::add_veth(const std::string &ns1, const std::string &if1, const std::string &cidr1,
                           const std::string &ns2, const std::string &if2, const std::string &cidr2) {
  std::string out;
  // Both ends are created directly inside their namespaces, which must already exist, so neither
  // name has to be free in the host's own.
  if (spawn({"ip", "link", "add", if1, "netns", ns1, "type", "veth", "peer", "name", if2, "netns", ns2}, &out) != 0)
    return "veth " + if1 + "/" + if2 + ": " + out;
  for (const auto &[ns, ifname, cidr] : {std::tuple{ns1, if1, cidr1}, std::tuple{ns2, if2, cidr2}}) {
    if (spawn({"ip", "netns", "exec", ns, "ip", "addr", "add", cidr, "dev", ifname}, &out) != 0 ||
        spawn({"ip", "netns", "exec", ns, "ip", "link", "set", ifname, "up"}, &out) != 0)
      return ifname + " in " + ns + ": " + out;
  }
  return "";
}

std::string peer::add_tap(const std::string &ns, const std::string &tap, const std::string &cidr, int mtu, int *fd) {
  *fd = -1;
  std::string out = add_namespace(ns);
  if (!out.empty()) return out;
  // Close-on-exec keeps the commands spawned below from holding the TAP open. Reads on the
  // descriptor return at once when no frame waits.
  int t = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (t < 0) return std::string("/dev/net/tun: ") + strerror(errno);
  struct ifreq r = {};
  // IFF_NO_PI leaves out the packet information header, so each read or write is a bare Ethernet
  // frame.
  r.ifr_flags = IFF_TAP | IFF_NO_PI;
  snprintf(r.ifr_name, sizeof r.ifr_name, "%s", tap.c_str());
  if (ioctl(t, TUNSETIFF, &r) != 0) {
    std::string e = std::string("TUNSETIFF ") + tap + ": " + strerror(errno);
    close(t);
    return e;
  }
  if (spawn({"ip", "link", "set", tap, "netns", ns}, &out) != 0) {
    close(t);
    return "moving " + tap + " into " + ns + ": " + out;
  }
  // These steps follow the move because a device changing namespace loses its addresses and goes
  // down. The descriptor stays attached to it throughout.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "exec", ns, "ip", "link", "set", tap, "mtu", std::to_string(mtu)},
      {"ip", "netns", "exec", ns, "ip", "addr", "add", cidr, "dev", tap},
      {"ip", "netns", "exec", ns, "ip", "link", "set", tap, "up"},
  };
  for (const auto &s : steps) {
    if (spawn(s, &out) != 0) {
      close(t);
      // Words 5 and 6 name the failed step, such as "addr add".
      return s[5] + " " + s[6] + " in " + ns + ": " + out;
    }
  }
  *fd = t;
  return "";
}

int peer::run(const std::string &ns, const std::string &cmd, std::string *out) {
  return spawn({"ip", "netns", "exec", ns, "sh", "-c", cmd}, out);
}

std::string peer::capture_start(const std::string &ns, const std::string &ifname) {
  capture_stop();
  if (!capture_file_.empty()) unlink(capture_file_.c_str());
  char tmpl[] = "/tmp/linux_peer_XXXXXX";
  int f = mkstemp(tmpl);
  if (f < 0) return std::string("capture file: ") + strerror(errno);
  close(f);
  capture_file_ = tmpl;
  // The cached decode rules came from the previous capture's ports.
  decode_found_ = false;
  // mkstemp makes the file private to its owner; the wider mode lets dumpcap write it under
  // another user too.
  chmod(capture_file_.c_str(), 0666);
  pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    // A process group of its own lets capture_stop signal the command and its children together.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // tshark's own capture is dumpcap's: run alone, it writes the same file
    // without loading every dissector first.
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "dumpcap", "-q", "-i", ifname.c_str(), "-w",
           capture_file_.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  capture_pid_ = pid;
  // dumpcap writes the file's header once it captures.
  for (int i = 0; i < 500; i++) {
    // mkstemp left the file empty, so any size above zero is dumpcap's writing. The loop allows
    // about 5 seconds (500 rounds of 10 ms).
    struct stat st;
    if (stat(capture_file_.c_str(), &st) == 0 && st.st_size > 0) {
      usleep(200 * 1000);
      return "";
    }
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so its number must not be signalled later by capture_stop.
      capture_pid_ = -1;
      return "dumpcap ended before capturing";
    }
    usleep(10 * 1000);
  }
  // The process number stays set here, so the next capture_stop still ends the slow dumpcap.
  return "dumpcap did not start capturing";
}

void peer::capture_stop() {
  if (capture_pid_ < 0) return;
  usleep(300 * 1000);
  kill(-capture_pid_, SIGINT);
  // Sent to the process as well, in case it has not yet entered its own group.
  kill(capture_pid_, SIGINT);
  int status;
  for (int i = 0; i < 300 && waitpid(capture_pid_, &status, WNOHANG) == 0; i++) usleep(10 * 1000);
  // If the loop above reaped the child, this call returns -1 rather than 0 and the SIGKILL is
  // skipped. Only a child still running after about 3 seconds gets it.
  if (waitpid(capture_pid_, &status, WNOHANG) == 0) {
    kill(-capture_pid_, SIGKILL);
    (void)waitpid(capture_pid_, &status, 0);
  }
  capture_pid_ = -1;
}

std::vector<std::string> peer::decode_as() {
  if (!reserved_ports_rpc_) return {};
  if (decode_found_) return decode_args_;
  std::string out;
  if (spawn({"tshark", "-n", "-r", capture_file_, "-T", "fields", "-E", "separator=|", "-e", "tcp.srcport", "-e",
             "tcp.dstport", "-e", "udp.srcport", "-e", "udp.dstport"},
            &out, false) != 0)
    return {};
  std::set<std::string> rules;
  for (const std::string &line : lines(out)) {
    std::stringstream in(line);
    const char *protos[] = {"tcp", "tcp", "udp", "udp"};
    int field = 0;
    for (std::string value; field < 4 && std::getline(in, value, '|'); field++) {
      const long port = strtol(value.c_str(), nullptr, 10);
      // A row "1023|2049||" gives the one rule "tcp.port==1023,rpc": 2049 is not below 1024, and
      // an empty field converts to 0. The set keeps one rule per port however many packets use it.
      if (port > 0 && port < 1024 && port != 111)
        rules.insert(std::string(protos[field]) + ".port==" + std::to_string(port) + ",rpc");
    }
  }
  decode_args_.clear();
  for (const std::string &r : rules) decode_args_.insert(decode_args_.end(), {"-d", r});
  decode_found_ = true;
  return decode_args_;
}

std::vector<std::string> peer::capture_fields(const std::vector<std::string> &fields, const std::string &filter) {
  // Reading ends the capture, so the file is complete; later traffic needs a new capture_start. A
  // tshark failure comes back as a single row of text, not as an empty result.
  capture_stop();
  std::vector<std::string> argv = {"tshark", "-n", "-r", capture_file_, "-T", "fields", "-E", "separator=|"};
  for (const std::string &a : decode_as()) argv.push_back(a);
  if (!filter.empty()) {
    argv.push_back("-Y");
    argv.push_back(filter);
  }
  for (const std::string &f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  std::string out;
  if (spawn(argv, &out, false) != 0) return {"tshark failed: " + out};
  return lines(out);
}

std::vector<std::string> peer::capture_expert() {
  capture_stop();
  std::vector<std::string> argv = {"tshark", "-n", "-r", capture_file_};
  for (const std::string &a : decode_as()) argv.push_back(a);
  // An empty result means that no packet matched either condition.
  argv.insert(argv.end(), {"-Y", "_ws.malformed || _ws.expert.severity >= 0x00600000"});
  std::string out;
  if (spawn(argv, &out, false) != 0) return {"tshark failed: " + out};
  return lines(out);
}

}  // namespace linuxpeer
