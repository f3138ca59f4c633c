#pragma once
// The host side of the switch-over cases (switchover_boot_test.cc): the
// segment between three frame ports, run by the test process as a shared
// medium (every frame reaches every other port: the routing engines'
// internal ports have no addresses of their own on this board, each
// station takes what its internal-network address is sent), which can cut
// the line between ports 0 and 1 and restore it; and the engine test
// peer's process on port 2.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace swseg {

struct segment {
  static constexpr int kPorts = 3;
  // Each station's port binds own[i] and sends to hub[i], which the switch
  // binds.
  std::string own[kPorts], hub[kPorts];
  // Frames a port holds for its station, as a switch port's buffer (or a
  // host's transmit queue) would: while one is full, the segment reads
  // nothing from the stations that send to it (flow control), so no frame
  // is lost to it.
  static constexpr size_t kPortFrames = 1000;
  std::atomic<bool> cut{false};  // the line between ports 0 and 1
  std::atomic<bool> done{false};
  // Frames queued for a station, lost to the cut and lost to a station that
  // was not there; and the times a full port held a sender back.
  uint64_t carried = 0, lost = 0, unheard = 0, held = 0;

  // Binds the switch's ends; false when one could not be bound.
  bool open();
  // Carries frames until `done`.
  void run();
  ~segment();

 private:
  // Reads what port i's station sent and queues it for the others.
  void take(int i);
  bool room_for(int i) const;
  // Sends port o's queue while its station takes frames.
  void flush(int o);
  // Connects port o's end to its station (see run()).
  bool join(int o);
  int fd_[kPorts] = {-1, -1, -1};
  bool joined_[kPorts] = {};
  std::deque<std::vector<uint8_t>> queue_[kPorts];
};

// The engine peer process, its output (standard output and error) in a file.
struct engine_process {
  pid_t pid = -1;
  std::string out;
};

// Starts the forwarding engine `program` on the port whose own end is `own`.
engine_process start_engine(const std::string &program, const std::vector<std::string> &args,
                            const std::string &out);
// Ends it; the lines it wrote.
std::vector<std::string> stop_engine(engine_process &e);

}  // namespace swseg
