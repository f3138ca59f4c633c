#pragma once
// A seeded impairment relay between two frame descriptors: a booted
// kernel's frame port on one side (a socket pair end), a TAP device on the
// other. A thread of the test process forwards whole Ethernet frames both
// ways and, per direction, loses, delays and reorders them as its settings
// say; a test changes the settings while frames flow and reads counters of
// what happened. The same seed makes the same decisions for the same
// sequence of frames, so a run can be repeated.
//
// Every frame draws its loss, reordering and jitter from its direction's
// random stream in arrival order, whatever the settings, so the n-th frame
// after set() meets the same fate each time the same seed is given.
// Delay and jitter keep the order of a direction's frames (a wire's
// queue); only reordering changes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace impair {

enum dir { to_peer = 0, to_kernel = 1 };  // kernel -> TAP, TAP -> kernel

struct settings {
  double loss = 0;                      // probability that a frame is lost
  std::chrono::milliseconds delay{0};   // every frame waits this long ...
  std::chrono::milliseconds jitter{0};  // ... plus up to this much more, drawn evenly
  double reorder = 0;                   // probability that a frame lets the next one pass it
  bool hold = false;                    // frames queue, none leaves until the hold is lifted
  uint64_t seed = 1;                    // starts the direction's random stream at set()
};

struct counters {
  uint64_t passed = 0;     // frames written on
  uint64_t dropped = 0;    // frames lost by the loss setting
  uint64_t delayed = 0;    // frames that waited (delay, jitter or a hold)
  uint64_t reordered = 0;  // frames that a later frame overtook
  uint64_t overflow = 0;   // frames lost because too many were waiting
};

// The longest a frame picked for reordering waits for a later one to
// overtake it before it leaves anyway.
inline constexpr std::chrono::milliseconds kReorderWait{50};

class relay {
 public:
  relay() = default;
  relay(const relay &) = delete;
  relay &operator=(const relay &) = delete;
  ~relay();

  // Makes the kernel's side: a sequenced-packet socket pair whose one end
  // the kernel's frame port takes (*kernel_fd, the caller owns it) and
  // whose other end the relay keeps, beside the TAP descriptor, which it
  // owns from now on (closed also when opening fails). "" on success, else
  // what failed.
  std::string open(int tap_fd, int *kernel_fd);
  // Starts forwarding (after the kernel has started, so that no thread of
  // the relay's exists when its process is copied). "" on success.
  std::string start();
  // Stops the thread and closes both descriptors; frames still waiting
  // are lost.
  void stop();

  // New settings for a direction (both with the two-argument form); the
  // direction's random stream restarts from their seed. Frames already
  // waiting keep their times, but a lifted hold lets them go at once.
  void set(dir d, const settings &s);
  void set(const settings &to_peer_side, const settings &to_kernel_side);
  // Back to forwarding untouched both ways.
  void clear() { set(settings{}, settings{}); }
  settings get(dir d);

  counters count(dir d);
  // Frames of the direction waiting in the relay now.
  size_t waiting(dir d);

 private:
  struct frame {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point due;
  };
  struct side {
    int in = -1, out = -1;  // read from, written to
    settings s;
    uint64_t stream = 0;
    std::deque<frame> queue;  // in leaving order
    std::chrono::steady_clock::time_point last_due{};
    bool has_held_back = false;  // a frame waiting to be overtaken
    frame held_back;
    bool blocked = false;  // the last write found the far side full
    counters c;
  };

  void run();
  double draw(side &sd);
  void arrive(side &sd, std::vector<uint8_t> bytes, std::chrono::steady_clock::time_point now);
  void enqueue(side &sd, frame f);
  // Reads what the side's descriptor holds; false once it has hung up.
  bool read_side(side &sd, std::chrono::steady_clock::time_point now);
  void send_due(side &sd, std::chrono::steady_clock::time_point now);
  int next_wait_ms(std::chrono::steady_clock::time_point now);
  void wake();

  std::mutex mu_;  // guards sides_ and stopping_ against the test's calls
  side sides_[2];
  bool stopping_ = false;
  int tap_fd_ = -1, own_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace impair
