// The impairment relay of the Linux tests (impair_relay.h): one thread
// waits on both descriptors and on the time the next waiting frame is due,
// and decides each frame's fate as it arrives.

#include "impair_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace impair {

namespace {

using clock = std::chrono::steady_clock;

// More frames than this waiting in one direction are lost, as a full
// queue of a wire would lose them.
constexpr size_t kMaxWaiting = 8192;
// Frames read from one side before the other gets its turn.
constexpr int kReadBatch = 64;
constexpr size_t kFrameMax = 65536;
// Room in the socket pair for a burst of the kernel's frames.
constexpr int kPairBuffer = 4 << 20;

uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The start of a direction's stream: the two directions of one seed draw
// apart.
uint64_t stream_of(uint64_t seed, dir d) { return seed ^ (d == to_kernel ? 0x5851f42d4c957f2dull : 0); }

void set_buffers(int fd) {
  for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
    const int force = opt == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    if (setsockopt(fd, SOL_SOCKET, force, &kPairBuffer, sizeof kPairBuffer) != 0)
      (void)setsockopt(fd, SOL_SOCKET, opt, &kPairBuffer, sizeof kPairBuffer);
  }
}

}  // namespace

relay::~relay() { stop(); }

std::string relay::open(int tap_fd, int *kernel_fd) {
  *kernel_fd = -1;
  if (tap_fd < 0) return "no TAP descriptor";
  if (own_fd_ >= 0) {
    close(tap_fd);
    return "the relay is open already";
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    const std::string e = std::string("socketpair: ") + strerror(errno);
    close(tap_fd);
    return e;
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const std::string e = std::string("eventfd: ") + strerror(errno);
    close(sv[0]);
    close(sv[1]);
    close(tap_fd);
    return e;
  }
  set_buffers(sv[0]);
  set_buffers(sv[1]);
  (void)fcntl(tap_fd, F_SETFL, fcntl(tap_fd, F_GETFL) | O_NONBLOCK);
  tap_fd_ = tap_fd;
  own_fd_ = sv[0];
  sides_[to_peer].in = own_fd_;
  sides_[to_peer].out = tap_fd_;
  sides_[to_kernel].in = tap_fd_;
  sides_[to_kernel].out = own_fd_;
  for (int d : {to_peer, to_kernel}) sides_[d].stream = stream_of(sides_[d].s.seed, static_cast<dir>(d));
  *kernel_fd = sv[1];
  return "";
}

std::string relay::start() {
  if (own_fd_ < 0) return "the relay is not open";
  if (thread_.joinable()) return "";
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return "";
}

void relay::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }
  for (int *fd : {&tap_fd_, &own_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (side &sd : sides_) {
    sd.in = sd.out = -1;
    sd.queue.clear();
    sd.has_held_back = false;
  }
}

void relay::set(dir d, const settings &s) {
  {
    std::lock_guard<std::mutex> l(mu_);
    side &sd = sides_[d];
    sd.s = s;
    sd.stream = stream_of(s.seed, d);
  }
  wake();
}

void relay::set(const settings &to_peer_side, const settings &to_kernel_side) {
  set(to_peer, to_peer_side);
  set(to_kernel, to_kernel_side);
}

settings relay::get(dir d) {
  std::lock_guard<std::mutex> l(mu_);
  return sides_[d].s;
}

counters relay::count(dir d) {
  std::lock_guard<std::mutex> l(mu_);
  return sides_[d].c;
}

size_t relay::waiting(dir d) {
  std::lock_guard<std::mutex> l(mu_);
  return sides_[d].queue.size() + (sides_[d].has_held_back ? 1 : 0);
}

void relay::wake() {
  const uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

// An even draw in [0, 1).
double relay::draw(side &sd) { return static_cast<double>(splitmix64(&sd.stream) >> 11) * 0x1.0p-53; }

void relay::enqueue(side &sd, frame f) {
  if (sd.queue.size() >= kMaxWaiting) {
    sd.c.overflow++;
    return;
  }
  if (f.due < sd.last_due) f.due = sd.last_due;
  sd.last_due = f.due;
  sd.queue.push_back(std::move(f));
}

// A frame's fate: lost, or due after its delay and jitter, and either
// held back for the next frame to pass or passing one held back.
void relay::arrive(side &sd, std::vector<uint8_t> bytes, clock::time_point now) {
  const double lose = draw(sd), swap = draw(sd), spread = draw(sd);
  if (lose < sd.s.loss) {
    sd.c.dropped++;
    return;
  }
  const auto jitter_us = std::chrono::duration_cast<std::chrono::microseconds>(sd.s.jitter).count();
  const auto wait = std::chrono::duration_cast<clock::duration>(sd.s.delay) +
                    std::chrono::microseconds(std::llround(spread * static_cast<double>(jitter_us)));
  frame f{std::move(bytes), now + wait};
  if (wait > clock::duration::zero() || sd.s.hold) sd.c.delayed++;
  if (sd.has_held_back) {
    sd.has_held_back = false;
    sd.held_back.due = f.due;
    enqueue(sd, std::move(f));
    enqueue(sd, std::move(sd.held_back));
    sd.c.reordered++;
    return;
  }
  if (swap < sd.s.reorder) {
    // Its due time now says how long it waits to be overtaken.
    f.due += kReorderWait;
    sd.held_back = std::move(f);
    sd.has_held_back = true;
    return;
  }
  enqueue(sd, std::move(f));
}

bool relay::read_side(side &sd, clock::time_point now) {
  std::vector<uint8_t> b(kFrameMax);
  for (int i = 0; i < kReadBatch; i++) {
    ssize_t n = read(sd.in, b.data(), b.size());
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    arrive(sd, std::vector<uint8_t>(b.begin(), b.begin() + n), now);
  }
  return true;
}

void relay::send_due(side &sd, clock::time_point now) {
  if (sd.has_held_back && sd.held_back.due <= now) {
    // Nothing came to overtake it.
    sd.has_held_back = false;
    sd.held_back.due = now;
    enqueue(sd, std::move(sd.held_back));
  }
  if (sd.s.hold || sd.blocked) return;
  while (!sd.queue.empty() && sd.queue.front().due <= now) {
    const std::vector<uint8_t> &f = sd.queue.front().bytes;
    // The kernel's side may have gone: no signal for that, the frame is lost.
    ssize_t n = sd.out == own_fd_ ? send(sd.out, f.data(), f.size(), MSG_NOSIGNAL) : write(sd.out, f.data(), f.size());
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) {
      sd.blocked = true;
      return;
    }
    // Any other failure loses the frame, as a wire that is down would.
    if (n == static_cast<ssize_t>(f.size())) sd.c.passed++;
    sd.queue.pop_front();
  }
}

// Milliseconds until the next frame is due (rounded up), -1 when none is.
int relay::next_wait_ms(clock::time_point now) {
  clock::duration best = clock::duration::max();
  for (const side &sd : sides_) {
    if (sd.has_held_back) best = std::min(best, sd.held_back.due - now);
    if (!sd.s.hold && !sd.blocked && !sd.queue.empty()) best = std::min(best, sd.queue.front().due - now);
  }
  if (best == clock::duration::max()) return -1;
  if (best <= clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(best).count());
}

void relay::run() {
  std::unique_lock<std::mutex> l(mu_);
  // A descriptor that hung up is no longer watched; what goes to it is lost.
  bool gone[2] = {false, false};  // own_fd_, tap_fd_
  while (!stopping_) {
    clock::time_point now = clock::now();
    for (side &sd : sides_) send_due(sd, now);
    const int wait = next_wait_ms(now);
    struct pollfd fds[3] = {
        {gone[0] ? -1 : own_fd_, static_cast<short>(POLLIN | (sides_[to_kernel].blocked ? POLLOUT : 0)), 0},
        {gone[1] ? -1 : tap_fd_, static_cast<short>(POLLIN | (sides_[to_peer].blocked ? POLLOUT : 0)), 0},
        {wake_fd_, POLLIN, 0},
    };
    l.unlock();
    const int ready = poll(fds, 3, wait);
    l.lock();
    if (ready < 0) continue;
    if (fds[2].revents & POLLIN) {
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    now = clock::now();
    for (int i = 0; i < 2; i++) {
      side &reader = sides_[i == 0 ? to_peer : to_kernel], &writer = sides_[i == 0 ? to_kernel : to_peer];
      const short ev = fds[i].revents;
      if (ev & POLLOUT) writer.blocked = false;
      bool up = !(ev & (POLLERR | POLLNVAL)) && ((ev & POLLIN) ? read_side(reader, now) : !(ev & POLLHUP));
      if (!up) {
        gone[i] = true;
        writer.blocked = false;
      }
    }
  }
}

}  // namespace impair
