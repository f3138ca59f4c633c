// The serial line between two engine stand-ins (see serial_wire.h).

#include "peer/serial_wire.h"

#include <time.h>

namespace tnp_peer {

namespace {

constexpr uint8_t ttp_l2_in = 1, ttp_l2_out = 2;

// Writes the bytes lowest first by shifting, so the capture file is the same on any host byte
// order.
void put_le32(std::FILE *f, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

}  // namespace

// The old hook is saved in next_ before the body replaces it. The new hook holds this, so the
// object must stay where it is.
serial_wire::serial_wire(peer &p, const line_config &c, line_sender out)
    : p_(p), c_(c), out_(std::move(out)), next_(p.ttp_hook) {
  p_.ttp_hook = [this](uint32_t src, const ttp_header &h, const bytes &payload) {
    return from_kernel(src, h, payload) || (next_ && next_(src, h, payload));
  };
}

serial_wire::~serial_wire() {
  // Puts back the hook saved at construction. Ending an older wire first would unhook the newer
  // one, which would later restore a hook into a destroyed object.
  p_.ttp_hook = next_;
  stop_capture();
}

// Returns true for each frame of this port, even a dropped one, so that the next hook sees only
// other traffic.
bool serial_wire::from_kernel(uint32_t src, const ttp_header &h, const bytes &payload) {
  if (h.type != ttp_l2_out || (c_.dev_index != 0 && h.ifl != c_.dev_index)) return false;
  learnt_ = src;
  // The length field counts what follows the header; a packet shorter than
  // it claims carries what it holds.
  size_t end = ttp_header_len + h.len;
  if (end > payload.size()) end = payload.size();
  // With a header length of 100 and a skip of 4, 96 bytes reach the line.
  const size_t start = ttp_header_len + c_.skip;
  if (start >= end) {
    n_.short_frames++;
    return true;
  }
  if (c_.down) {
    n_.dropped_down++;
    return true;
  }
  bytes frame(payload.begin() + static_cast<long>(start), payload.begin() + static_cast<long>(end));
  if (c_.pppoe_len_at >= 0) {
    const size_t at = static_cast<size_t>(c_.pppoe_len_at);
    if (frame.size() < at + 2) {
      n_.short_frames++;
      return true;
    }
    // A 60-byte frame with the field at 18 gets 40, written high byte first.
    const size_t len = frame.size() - (at + 2);
    frame[at] = static_cast<uint8_t>(len >> 8);
    frame[at + 1] = static_cast<uint8_t>(len);
  }
  record(frame.data(), frame.size());
  n_.to_line++;
  out_(frame);
  return true;
}

void serial_wire::from_line(const uint8_t *p, size_t n) {
  if (c_.down) {
    n_.dropped_down++;
    return;
  }
  // Without a configured address, line frames are dropped until the kernel has sent something on
  // this port.
  const uint32_t dst = c_.kernel != 0 ? c_.kernel : learnt_;
  if (dst == 0 || n == 0) {
    n_.dropped_no_kernel++;
    return;
  }
  record(p, n);
  n_.from_line++;
  ttp_header h;
  h.type = ttp_l2_in;
  h.ifl = c_.unit_index;
  p_.send_ttp(dst, h, bytes(p, p + n));
}

bool serial_wire::capture(const std::string &path, uint32_t linktype) {
  stop_capture();
  cap_ = std::fopen(path.c_str(), "wb");
  if (cap_ == nullptr) return false;
  // The pcap magic number; its byte order tells readers that the file is little-endian.
  put_le32(cap_, 0xa1b2c3d4);
  put_le32(cap_, 2 | 4u << 16);  // version 2.4
  put_le32(cap_, 0);             // zone
  put_le32(cap_, 0);             // accuracy
  put_le32(cap_, 65535);         // snapshot length
  put_le32(cap_, linktype);
  std::fflush(cap_);
  return true;
}

void serial_wire::stop_capture() {
  if (cap_ != nullptr) std::fclose(cap_);
  cap_ = nullptr;
}

void serial_wire::record(const uint8_t *p, size_t n) {
  if (cap_ == nullptr) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  put_le32(cap_, static_cast<uint32_t>(ts.tv_sec));
  put_le32(cap_, static_cast<uint32_t>(ts.tv_nsec / 1000));
  // The captured and the original length are equal because frames are stored whole.
  put_le32(cap_, static_cast<uint32_t>(n));
  put_le32(cap_, static_cast<uint32_t>(n));
  std::fwrite(p, 1, n, cap_);
  // Flushed per frame, so the file can be read while the line is running.
  std::fflush(cap_);
}

}  // namespace tnp_peer
