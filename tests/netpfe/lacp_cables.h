#pragma once
// The two cables between two booted boards' frame ports 0 and 1, run by
// the test process (lacp_boot_test.cc): each board's port i binds own[k][i]
// and sends to the cable's end cable[k][i], which the test process binds;
// what arrives there goes on to the other board's port i. Reads both
// boards' consoles meanwhile, pulls cable 1 when `pull` says so and plugs
// it back when `plug` says so (both asked with the consoles so far), and
// writes what crossed cable 1 to a capture file. Boards whose ports are
// packet sockets on veth ends have their cables in the Linux kernel: then
// no ends are given, and `cable1` takes cable 1 out (false) and puts it
// back (true).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace aecable {

struct outcome {
  std::string console[2];
  int status[2] = {-1, -1};  // the wait status of each board
  bool pulled = false, plugged = false;
  uint64_t carried[2] = {};  // frames each cable carried
  uint64_t lost = 0;         // frames lost in the pulled cable
};

using console_check = std::function<bool(const std::string &, const std::string &)>;

// Binds the cable ends; "" on success, else what failed.
std::string open_ends(const std::string cable[2][2], int ends[2][2]);
// Runs until both consoles end or `limit_seconds` passed (the boards are
// then killed), and waits for both.
outcome run(const pid_t pid[2], const int console[2], const std::string own[2][2], const int ends[2][2],
            const std::string &capture, int limit_seconds, const console_check &pull, const console_check &plug,
            const std::function<void(bool)> &cable1 = {});

}  // namespace aecable
