#pragma once
// The engine test peer as a process of its own on one end of a datagram
// socket pair, one frame per datagram: for cases whose kernel must face a
// separate engine rather than the in-process one.

#include <string>
#include <vector>

#include "peer/tnp_wire.h"

namespace tnp_peer {

struct process {
  int pid = -1;
  int fd = -1;  // the kernel's end of the segment
};

// Starts `program` with --fd and the arguments; pid -1 when it could not.
process start_process(const std::string &program, const std::vector<std::string> &args);
// The frames the process sent, waiting up to wait_ms for the first.
std::vector<bytes> frames_from(const process &p, int wait_ms);
void frame_to(const process &p, const bytes &frame);
// Ends the process and closes the kernel's end.
void stop_process(process &p);

}  // namespace tnp_peer
