// The board's USB devices: the control pipe every device has (standard
// requests, the three stages, toggles, address and configuration), hubs
// with their ports and status-change endpoint, and scripted devices built
// from settings. See board_usb.h.

#include "board_usb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_modem.h"

namespace {

constexpr uint8_t kPidSetup = 0x2d, kPidIn = 0x69, kPidOut = 0xe1;
constexpr int kInEndpoints = 16;  // IN endpoints are 16-31 in the per-endpoint tables

// Appends a word low byte first, the order USB descriptors and replies use.
void put16(std::vector<uint8_t> &v, uint16_t w) {
  v.push_back(static_cast<uint8_t>(w));
  v.push_back(static_cast<uint8_t>(w >> 8));
}

// The words of a spec after its kind: key=value or bare flags.
std::string field(const std::string &spec, const std::string &key, const char *dflt = nullptr, bool *present = nullptr) {
  // Words are split at single spaces, so a value cannot contain one. A key has to match a whole
  // word or stand before its "=": looking for in.1 does not find in.10=ff. The first match wins,
  // and a bare flag gives an empty value with present set to true.
  size_t at = 0;
  while (at < spec.size()) {
    size_t end = spec.find(' ', at);
    if (end == std::string::npos) end = spec.size();
    std::string word = spec.substr(at, end - at);
    if (word == key || word.rfind(key + "=", 0) == 0) {
      if (present != nullptr) *present = true;
      return word.size() > key.size() ? word.substr(key.size() + 1) : std::string();
    }
    at = end + 1;
  }
  if (present != nullptr) *present = false;
  return dflt != nullptr ? dflt : std::string();
}

bool has_flag(const std::string &spec, const std::string &key) {
  bool present;
  (void)field(spec, key, nullptr, &present);
  return present;
}

// Reads a numeric value of a spec; dflt is used only when the key is absent. Base 0 lets settings
// write 0x1d5a as well as decimal, and a leading 0 means octal. An empty value or trailing text is
// an error that names the device's path.
unsigned long number(const std::string &spec, const std::string &key, unsigned long dflt, const std::string &path) {
  bool present;
  std::string v = field(spec, key, nullptr, &present);
  if (!present) return dflt;
  char *end;
  unsigned long n = strtoul(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0') board_fail("board: %s: %s=%s is not a number", path.c_str(), key.c_str(), v.c_str());
  return n;
}

// Builds a string descriptor with two bytes a character. The length is a single byte, so text of
// up to 126 characters fits: "hub" gives length 8. With swapped, the two bytes of each character
// change places, so 'h' goes out as 00 68 instead of 68 00.
std::vector<uint8_t> string_desc(const std::string &text, bool swapped) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) {
    uint16_t ch = static_cast<uint8_t>(c);
    if (swapped) ch = static_cast<uint16_t>(ch << 8);
    put16(d, ch);
  }
  return d;
}

}  // namespace

// Turns hex digits into bytes, skipping spaces, colons and commas wherever they stand: "0a:1b"
// gives two bytes. An odd number of digits or any other character returns false, and out may then
// hold the bytes read so far. Empty text succeeds with no bytes.
bool board_usb_hex(const std::string &text, std::vector<uint8_t> *out) {
  out->clear();
  int half = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == ',') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    if (half < 0) {
      half = v;
    } else {
      out->push_back(static_cast<uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  return half < 0;
}

// ---- The control pipe ----

void board_usb_device::log(const char *what, int value) {
  const bool on = board_setting_u64("usb.log", 0) != 0;
  if (!on || path_.empty()) return;
  if (value < 0)
    fprintf(stderr, "board: usb %s: %s\n", path_.c_str(), what);
  else
    fprintf(stderr, "board: usb %s: %s %d\n", path_.c_str(), what, value);
}

// Returns the device to its default state: address 0, not configured, no request under way,
// toggles at 0. Data a derived class holds is left to that class.
void board_usb_device::reset() {
  log("reset", -1);
  address_ = 0;
  address_pending_ = false;
  config_ = 0;
  alt_ = 0;
  in_setup_ = false;
  memset(halted_, 0, sizeof halted_);
  memset(toggle_, 0, sizeof toggle_);
}

// Answers the requests common to all devices. False means refused, which token() turns into a
// stall in a later stage of the request. The reply may be longer than asked; token() cuts it.
bool board_usb_device::standard(const setup_packet &s, std::vector<uint8_t> *reply) {
  const int recipient = s.bmRequestType & 0x1f;
  // Endpoint tables have 32 places, OUT endpoints first: an index of 0x02 is place 2 and 0x81 is
  // place 17.
  const int ep_index = (s.wIndex & 0x0f) + ((s.wIndex & 0x80) ? kInEndpoints : 0);
  switch (s.bRequest) {
    case 0x00:  // GET_STATUS
      if (recipient == 0) {
        bool self = config_desc_.size() > 7 && (config_desc_[7] & 0x40);
        put16(*reply, self ? 1 : 0);
      } else if (recipient == 2) {
        put16(*reply, halted_[ep_index] ? 1 : 0);
      } else {
        put16(*reply, 0);
      }
      return true;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
      // Setting and clearing a halt both put the toggle back to 0, so host and device start again
      // from the same value once the pipe is cleared.
      if (recipient == 2 && s.wValue == 0) {  // ENDPOINT_HALT
        halted_[ep_index] = s.bRequest == 0x03;
        toggle_[ep_index] = 0;
      }
      return true;
    case 0x05:  // SET_ADDRESS, taken at the end of the status stage
      if (s.wValue > 127) return false;
      // The new address must wait, since the status stage of this very request still comes to the
      // old one. token() takes it over when that stage is answered.
      pending_address_ = static_cast<uint8_t>(s.wValue);
      address_pending_ = true;
      return true;
    case 0x06: {  // GET_DESCRIPTOR
      const int type = s.wValue >> 8, index = s.wValue & 0xff;
      if (type == 1 && !device_desc_.empty()) {
        *reply = device_desc_;
      } else if (type == 2 && index == 0 && !config_desc_.empty()) {
        *reply = config_desc_;
      } else if (type == 3 && static_cast<size_t>(index) < strings_.size() && !strings_[index].empty()) {
        *reply = strings_[index];
      } else {
        return false;
      }
      return true;
    }
    case 0x08:  // GET_CONFIGURATION
      reply->push_back(config_);
      return true;
    case 0x09:  // SET_CONFIGURATION
      // Value 0 takes the configuration away. Otherwise the value has to be that of the one
      // configuration, found in byte 5 of its descriptor.
      if (s.wValue != 0 && (config_desc_.size() < 6 || s.wValue != config_desc_[5])) return false;
      config_ = static_cast<uint8_t>(s.wValue);
      log("configuration", config_);
      // Configuring starts the pipes afresh. Place 16, the control pipe's IN toggle, is cleared
      // along with them; the status stage that follows does not check it, and the next SETUP sets
      // it to 1.
      for (int i = 1; i < 32; i++) toggle_[i] = 0, halted_[i] = false;
      return true;
    case 0x0a:  // GET_INTERFACE
      reply->push_back(alt_);
      return true;
    case 0x0b:  // SET_INTERFACE: only alternate setting 0
      return s.wValue == 0;
    default:
      return false;
  }
}

bool board_usb_device::control(const setup_packet &s, const std::vector<uint8_t> &, std::vector<uint8_t> *reply) {
  if ((s.bmRequestType & 0x60) != 0) return false;  // class and vendor requests: none
  return standard(s, reply);
}

// Takes one token and gives the handshake. On an OUT or SETUP, len holds the bytes in buf; on an
// IN that is acknowledged it is set to the bytes returned. A request that sends data to the host
// runs at its SETUP, the others at their status stage, when the OUT data is complete.
board_usb_answer board_usb_device::token(uint8_t pid, int ep, int toggle, uint8_t *buf, int *len) {
  setup_packet parsed = {};
  if (pid == kPidSetup && *len == 8) {
    parsed = {buf[0], buf[1], static_cast<uint16_t>(buf[2] | buf[3] << 8), static_cast<uint16_t>(buf[4] | buf[5] << 8),
              static_cast<uint16_t>(buf[6] | buf[7] << 8)};
  }
  // answers() comes first and can make the device silent to any token. It is given the parsed
  // request on a SETUP only, so a derived class can pick out a single request.
  board_usb_answer a = answers(pid, pid == kPidSetup ? &parsed : nullptr);
  if (a == board_usb_answer::none) return a;

  if (ep == 0) {
    if (pid == kPidSetup) {
      if (*len != 8) return board_usb_answer::none;  // a malformed SETUP is ignored
      // A new SETUP drops whatever request was under way, so a host can give up halfway and start
      // over.
      setup_ = parsed;
      in_setup_ = true;
      // A stall cannot answer a SETUP, so it is remembered here and given in the stage that
      // follows.
      setup_stalled_ = a == board_usb_answer::stall;
      setup_done_ = false;
      out_data_.clear();
      reply_.clear();
      reply_at_ = 0;
      // The first packet after a SETUP carries toggle 1, in either direction.
      toggle_[0] = toggle_[kInEndpoints] = 1;
      if (!setup_stalled_ && (setup_.bmRequestType & 0x80)) {
        setup_stalled_ = !control(setup_, out_data_, &reply_);
        setup_done_ = true;
        // The host gets no more than it asked for: a first read of 8 bytes of an 18-byte device
        // descriptor returns just those 8.
        if (reply_.size() > setup_.wLength) reply_.resize(setup_.wLength);
      }
      return board_usb_answer::ack;  // a SETUP is always taken
    }
    // Without a SETUP the endpoint has nothing to answer, and this also catches tokens that come
    // after the status stage.
    if (!in_setup_) return board_usb_answer::stall;
    const bool device_to_host = setup_.bmRequestType & 0x80;
    if (pid == kPidOut && device_to_host) {  // the status stage of an IN request
      in_setup_ = false;
      return setup_stalled_ ? board_usb_answer::stall : board_usb_answer::ack;
    }
    if (pid == kPidOut) {  // OUT data stage
      if (setup_stalled_) return board_usb_answer::stall;
      // The host missed the acknowledgement and sent the packet again. It is acknowledged but not
      // stored, or the data would appear twice.
      if (toggle != toggle_[0]) {
        toggle_mismatches++;
        return board_usb_answer::ack;  // a repeat of a packet already taken
      }
      toggle_[0] ^= 1;
      out_data_.insert(out_data_.end(), buf, buf + *len);
      return board_usb_answer::ack;
    }
    if (device_to_host) {  // IN data stage
      if (setup_stalled_) return board_usb_answer::stall;
      if (toggle != toggle_[kInEndpoints]) {
        toggle_mismatches++;
        toggle_[kInEndpoints] ^= 1;  // the host threw the packet away and acknowledged it
        return board_usb_answer::nak;
      }
      // With 8-byte packets an 18-byte reply goes out as 8, 8 and 2. Once all is sent, n is 0 and
      // the host gets an empty packet.
      size_t n = std::min(reply_.size() - reply_at_, static_cast<size_t>(maxpacket0()));
      memcpy(buf, reply_.data() + reply_at_, n);
      reply_at_ += n;
      *len = static_cast<int>(n);
      toggle_[kInEndpoints] ^= 1;
      return board_usb_answer::ack;
    }
    // The status stage of a request without data or with OUT data.
    if (!setup_done_ && !setup_stalled_) {
      std::vector<uint8_t> none;
      // The request runs here because its OUT data is known to be complete only now. setup_done_
      // keeps it from running twice.
      setup_stalled_ = !control(setup_, out_data_, &none);
      setup_done_ = true;
    }
    if (setup_stalled_) return board_usb_answer::stall;
    in_setup_ = false;
    *len = 0;
    // The status stage has been answered at the old address; from the next token on the device
    // listens to the new one.
    if (address_pending_) {
      address_ = pending_address_;
      address_pending_ = false;
      log("address", address_);
    }
    return board_usb_answer::ack;
  }

  const int index = ep + (pid == kPidIn ? kInEndpoints : 0);
  // Before a configuration is chosen the other endpoints do not exist, so the token goes
  // unanswered and the host sees a time-out rather than a stall.
  if (config_ == 0 || pid == kPidSetup) return board_usb_answer::none;
  if (halted_[index]) return board_usb_answer::stall;
  if (pid == kPidIn) {
    std::vector<uint8_t> data;
    board_usb_answer r = data_in(ep, &data);
    if (r != board_usb_answer::ack) return r;
    if (toggle != toggle_[index]) {
      toggle_mismatches++;
      toggle_[index] ^= 1;
      return board_usb_answer::nak;
    }
    toggle_[index] ^= 1;
    *len = static_cast<int>(data.size());
    if (!data.empty()) memcpy(buf, data.data(), std::min(data.size(), static_cast<size_t>(kBoardUsbMaxPacket)));
    return board_usb_answer::ack;
  }
  // A repeat of a packet already taken is acknowledged without reaching data_out, so a disk or
  // modem does not get the same bytes twice.
  if (toggle != toggle_[index]) {
    toggle_mismatches++;
    return board_usb_answer::ack;
  }
  board_usb_answer r = data_out(ep, buf, *len);
  // The toggle moves only on an acknowledgement. After a refusal the host sends the packet again
  // with the same toggle, which must still match.
  if (r == board_usb_answer::ack) toggle_[index] ^= 1;
  return r;
}

// ---- Hubs ----

namespace {
constexpr uint16_t PS_CONNECTION = 0x0001, PS_ENABLE = 0x0002, PS_SUSPEND = 0x0004, PS_RESET = 0x0010,
                   PS_POWER = 0x0100;
constexpr uint16_t PC_CONNECTION = 0x0001, PC_ENABLE = 0x0002, PC_SUSPEND = 0x0004, PC_OVER_CURRENT = 0x0008,
                   PC_RESET = 0x0010;
}  // namespace

// Builds the descriptors of a hub with one interface and one interrupt endpoint; the total of 25
// is 9 + 9 + 7. Current is stored in units of 2 mA, so 100 mA becomes 50. The self-powered bit
// here is the one standard() reports in GET_STATUS.
board_usb_hub::board_usb_hub(int ports, bool self_powered, int ma) : ports_(static_cast<size_t>(ports)),
                                                                      self_powered_(self_powered) {
  device_desc_ = {18, 1, 0x10, 0x01, 9, 0, 0, 8, 0x5a, 0x1d, 0x01, 0x01, 0x00, 0x01, 1, 2, 0, 1};
  config_desc_ = {9, 2, 25, 0, 1, 1, 0, static_cast<uint8_t>(0x80 | (self_powered ? 0x40 : 0)),
                  static_cast<uint8_t>(ma / 2),
                  9, 4, 0, 0, 1, 9, 0, 0, 0,
                  7, 5, 0x81, 3, 1, 0, 255};
  strings_ = {{4, 3, 0x09, 0x04}, string_desc("Halvern", false), string_desc("hub", false)};
}

void board_usb_hub::reset() {
  board_usb_device::reset();
  for (port &p : ports_) {
    // A port that was enabled reports the loss. Clearing the status also takes the power away, so
    // the devices below stay plugged but unseen until the driver powers the ports again.
    if (p.status & PS_ENABLE) p.change |= PC_ENABLE;
    p.status = 0;
  }
}

void board_usb_hub::update_connect(port &p) {
  // A device counts as connected only while the port has power. Plugging into an unpowered port
  // therefore raises no change; switching the power on later does.
  const bool connected = (p.status & PS_POWER) && p.dev != nullptr;
  if (connected == ((p.status & PS_CONNECTION) != 0)) return;
  p.change |= PC_CONNECTION;
  if (connected) {
    p.status |= PS_CONNECTION;
  } else {
    p.status &= static_cast<uint16_t>(~(PS_CONNECTION | PS_ENABLE | PS_SUSPEND));
  }
}

// Plugs a device in, or with a null pointer unplugs the present one and parks it for a later plug
// event. Ports count from 1, as in the requests and the settings.
void board_usb_hub::plug(int port_no, std::unique_ptr<board_usb_device> dev) {
  port &p = ports_[static_cast<size_t>(port_no - 1)];
  if (dev == nullptr) {
    if (p.dev != nullptr) p.parked = std::move(p.dev);
  } else {
    p.dev = std::move(dev);
  }
  update_connect(p);
}

// Finds the device with this address at or below the hub. The hub itself comes first, then the
// ports in order; one that is not enabled, or is suspended, hides all that hangs behind it.
// Devices just reset share address 0, and the first one found in this order answers.
board_usb_device *board_usb_hub::route(uint8_t addr) {
  if (addr == address()) return this;
  if (config_ == 0) return nullptr;
  for (port &p : ports_) {
    if (p.dev == nullptr || (p.status & (PS_ENABLE | PS_SUSPEND | PS_RESET)) != PS_ENABLE) continue;
    if (board_usb_device *d = p.dev->route(addr)) return d;
  }
  return nullptr;
}

void board_usb_hub::schedule(int port_no, std::vector<std::pair<uint64_t, bool>> events) {
  ports_[static_cast<size_t>(port_no - 1)].events = std::move(events);
}

// Applies the events due and passes the frame on to the devices below, so a hub behind a hub sees
// its own events as well.
void board_usb_hub::frame(uint64_t now_ns) {
  for (size_t i = 0; i < ports_.size(); i++) {
    port &p = ports_[i];
    while (!p.events.empty() && p.events.front().first <= now_ns) {
      const bool in = p.events.front().second;
      p.events.erase(p.events.begin());
      if (in && p.dev == nullptr && p.parked != nullptr) {
        // The parked device forgets its address and configuration before it shows up again, so it
        // answers at address 0 once its port is enabled.
        p.parked->reset();
        plug(static_cast<int>(i + 1), std::move(p.parked));
      } else if (!in) {
        plug(static_cast<int>(i + 1), nullptr);
      }
    }
    if (p.dev != nullptr) p.dev->frame(now_ns);
  }
}

bool board_usb_hub::control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply) {
  // The direction bit is dropped, so 0xa0 and 0x20 are both requests to the hub itself and 0xa3
  // and 0x23 both requests to a port.
  const int type = s.bmRequestType & 0x7f;
  if ((s.bmRequestType & 0x60) == 0) return board_usb_device::control(s, out, reply);
  if ((s.bmRequestType & 0x60) != 0x20) return false;
  const int n = ports();
  if (type == 0x20) {  // the hub itself
    if (s.bRequest == 0x06 && (s.wValue >> 8) == 0x29) {  // GET_DESCRIPTOR, the hub descriptor
      // One bit for each port and one for bit 0, rounded up to whole bytes: 4 ports need 1 byte
      // and 8 ports need 2. The descriptor length counts the bitmap twice: 9 bytes for 4 ports.
      const int bitmap = (n + 1 + 7) / 8;
      reply->assign({static_cast<uint8_t>(7 + 2 * bitmap), 0x29, static_cast<uint8_t>(n), 0x00, 0x00, 50, 100});
      for (int i = 0; i < bitmap; i++) reply->push_back(0);     // every port removable
      for (int i = 0; i < bitmap; i++) reply->push_back(0xff);  // power switched per port
      return true;
    }
    if (s.bRequest == 0x00) {  // GET_STATUS: local power good, no over-current
      put16(*reply, self_powered_ ? 0 : 1);
      put16(*reply, 0);
      return true;
    }
    // Accepted without effect, so a driver clearing or setting hub features goes on undisturbed.
    return s.bRequest == 0x01 || s.bRequest == 0x03;  // hub features: nothing to do
  }
  if (type != 0x23 || s.wIndex < 1 || s.wIndex > n) return false;
  port &p = ports_[static_cast<size_t>(s.wIndex - 1)];
  switch (s.bRequest) {
    case 0x00:  // GET_STATUS
      put16(*reply, p.status);
      put16(*reply, p.change);
      return true;
    case 0x03:  // SET_FEATURE
      switch (s.wValue) {
        case 1: if (p.status & PS_CONNECTION) p.status |= PS_ENABLE; return true;  // PORT_ENABLE
        case 2: if (p.status & PS_ENABLE) p.status |= PS_SUSPEND; return true;     // PORT_SUSPEND
        case 4:  // PORT_RESET: done at once, the device in its default state
          if (!(p.status & PS_CONNECTION)) return true;
          // PS_CONNECTION is set only while dev is present, so the pointer is valid after the
          // check above.
          p.dev->reset();
          p.status = static_cast<uint16_t>((p.status | PS_ENABLE) & ~(PS_RESET | PS_SUSPEND));
          // The reset is over before the request ends, so the driver learns of it from this change
          // bit and will not find PS_RESET still set.
          p.change |= PC_RESET;
          return true;
        case 8: p.status |= PS_POWER; update_connect(p); return true;  // PORT_POWER
        default: return true;
      }
    case 0x01:  // CLEAR_FEATURE
      switch (s.wValue) {
        case 1: p.status &= static_cast<uint16_t>(~PS_ENABLE); return true;
        case 2: p.status &= static_cast<uint16_t>(~PS_SUSPEND); return true;
        case 8: p.status &= static_cast<uint16_t>(~PS_POWER); update_connect(p); return true;
        // Features 16 to 20 clear the change bits one by one. Until a bit is cleared, the
        // status-change endpoint goes on reporting its port.
        case 16: p.change &= static_cast<uint16_t>(~PC_CONNECTION); return true;
        case 17: p.change &= static_cast<uint16_t>(~PC_ENABLE); return true;
        case 18: p.change &= static_cast<uint16_t>(~PC_SUSPEND); return true;
        case 19: p.change &= static_cast<uint16_t>(~PC_OVER_CURRENT); return true;
        case 20: p.change &= static_cast<uint16_t>(~PC_RESET); return true;
        default: return true;
      }
    default:
      return false;
  }
}

board_usb_answer board_usb_hub::data_in(int ep, std::vector<uint8_t> *data) {
  // Only endpoint 1 exists. Its report has bit 0 for the hub, which is left at 0, and bit n for
  // port n: a change on port 3 gives 0x08. Reading it clears nothing, and with no change there is
  // a NAK.
  if (ep != 1) return board_usb_answer::stall;
  const int n = ports();
  data->assign(static_cast<size_t>((n + 1 + 7) / 8), 0);
  bool any = false;
  for (int i = 0; i < n; i++)
    if (ports_[static_cast<size_t>(i)].change) {
      (*data)[static_cast<size_t>((i + 1) / 8)] |= static_cast<uint8_t>(1 << ((i + 1) % 8));
      any = true;
    }
  return any ? board_usb_answer::ack : board_usb_answer::nak;
}

// ---- Scripted devices ----

namespace {

// A device whose descriptors, strings, IN data and refusals come from its spec, for trying out a
// driver's handling of odd devices. What the spec leaves out gets a default.
class scripted_device : public board_usb_device {
 public:
  explicit scripted_device(const std::string &spec, const std::string &path) : spec_(spec) {
    const uint16_t vendor = static_cast<uint16_t>(number(spec, "vendor", 0x1d5a, path));
    const uint16_t product = static_cast<uint16_t>(number(spec, "product", 0x0100, path));
    const uint8_t cls = static_cast<uint8_t>(number(spec, "class", 0, path));
    const int ma = static_cast<int>(number(spec, "ma", 100, path));
    device_desc_ = {18, 1, 0x10, 0x01, cls, 0, 0, 8};
    put16(device_desc_, vendor);
    put16(device_desc_, product);
    device_desc_.insert(device_desc_.end(), {0x00, 0x01, 1, 2, 0, 1});

    std::vector<int> classes;
    // A list such as 3,8 makes two interfaces of classes 3 and 8, in that order. Without one there
    // is a single interface of class 255.
    std::string list = field(spec, "ifaces", "255");
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      classes.push_back(atoi(list.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
    bool has_hid;
    std::string hid = field(spec, "hid", nullptr, &has_hid);
    if (has_hid && !board_usb_hex(hid, &report_))
      board_fail("board: %s: hid=%s is not hex bytes", path.c_str(), hid.c_str());
    config_desc_ = {9, 2, 0, 0, static_cast<uint8_t>(classes.size()), 1, 0, 0x80, static_cast<uint8_t>(ma / 2)};
    for (size_t i = 0; i < classes.size(); i++) {
      config_desc_.insert(config_desc_.end(), {9, 4, static_cast<uint8_t>(i), 0, 1, static_cast<uint8_t>(classes[i]), 0, 0, 0});
      // An interface of class 3 gets a HID descriptor only when report bytes were given, and it
      // sits between the interface and the endpoint descriptor. Its last word tells the host how
      // many report bytes to ask for.
      if (classes[i] == 3 && has_hid) {
        config_desc_.insert(config_desc_.end(), {9, 0x21, 0x10, 0x01, 0, 1, 0x22});
        put16(config_desc_, static_cast<uint16_t>(report_.size()));
      }
      // Interface i gets the interrupt IN endpoint i + 1: 0x81 for the first, 0x82 for the second.
      config_desc_.insert(config_desc_.end(), {7, 5, static_cast<uint8_t>(0x81 + i), 3, 8, 0, 10});
    }
    // The length written into the descriptor is the true one unless the spec overrides it. For one
    // plain interface that is 9 + 9 + 7 = 25.
    const uint16_t total = static_cast<uint16_t>(number(spec, "total", config_desc_.size(), path));
    config_desc_[2] = static_cast<uint8_t>(total);
    config_desc_[3] = static_cast<uint8_t>(total >> 8);
    // Cuts the bytes really sent, after the length field was written. With cut=20 the descriptor
    // still claims 25 bytes but ends after 20, in the middle of the endpoint descriptor.
    const size_t cut = number(spec, "cut", config_desc_.size(), path);
    if (cut < config_desc_.size()) config_desc_.resize(cut);

    const bool swapped = has_flag(spec, "swap16");
    strings_ = {{4, 3, 0x09, 0x04}};
    // Strings 1 and 2 have defaults because the device descriptor refers to them. The others stay
    // empty when not given, and standard() refuses a request for an empty one.
    for (int i = 1; i < 8; i++) {
      bool present;
      std::string text = field(spec, "string." + std::to_string(i), nullptr, &present);
      if (!present && i == 1) text = "Halvern", present = true;
      if (!present && i == 2) text = "scripted", present = true;
      strings_.push_back(present ? string_desc(text, swapped) : std::vector<uint8_t>());
    }
    // Data that each IN endpoint will hand out, one packet for an endpoint.
    for (int ep = 1; ep < 16; ep++) {
      bool present;
      std::string hex = field(spec, "in." + std::to_string(ep), nullptr, &present);
      if (present && !board_usb_hex(hex, &in_data_[ep]))
        board_fail("board: %s: in.%d=%s is not hex bytes", path.c_str(), ep, hex.c_str());
    }
    silent_ = has_flag(spec, "silent");
    address_answer_ = field(spec, "address");
  }

 protected:
  board_usb_answer answers(uint8_t, const setup_packet *s) override {
    if (silent_) return board_usb_answer::none;
    // This picks out SET_ADDRESS alone. A stall is remembered by token() and given in the status
    // stage, so the address never changes; silence makes the SETUP itself time out.
    if (s != nullptr && s->bmRequestType == 0 && s->bRequest == 0x05) {
      if (address_answer_ == "stall") return board_usb_answer::stall;
      if (address_answer_ == "silent") return board_usb_answer::none;
    }
    return board_usb_answer::ack;
  }
  bool control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply) override {
    // The HID report descriptor, asked of the interface.
    if (s.bmRequestType == 0x81 && s.bRequest == 0x06 && (s.wValue >> 8) == 0x22 && !report_.empty()) {
      *reply = report_;
      return true;
    }
    // Class requests to an interface succeed with no data and no effect, enough for a driver that
    // sets an idle rate or a protocol.
    if ((s.bmRequestType & 0x60) == 0x20 && (s.bmRequestType & 0x1f) == 1) return true;  // class requests: taken
    return board_usb_device::control(s, out, reply);
  }
  board_usb_answer data_in(int ep, std::vector<uint8_t> *data) override {
    // The data goes out once. After that, or when none was given, the endpoint answers NAK, like a
    // device with nothing to report.
    if (in_data_[ep].empty()) return board_usb_answer::nak;
    *data = std::move(in_data_[ep]);
    in_data_[ep].clear();
    return board_usb_answer::ack;
  }
  board_usb_answer data_out(int, const uint8_t *, int) override { return board_usb_answer::ack; }

 private:
  std::string spec_;
  std::vector<uint8_t> report_;
  std::vector<uint8_t> in_data_[16];
  bool silent_ = false;
  std::string address_answer_;
};

// A mass-storage device of 512-byte blocks backed by a host file, in
// 64-byte packets on bulk IN endpoint 1 and OUT endpoint 2. The Bulk-Only
// disk takes a command block wrapper on bulk OUT, moves the data and
// answers a status wrapper on bulk IN; the CBI floppy (UFI commands) takes
// its commands as Accept Device-Specific Command requests, moves the data
// and reports the sense code of each on interrupt IN endpoint 3.
class storage_device : public board_usb_device {
 public:
  storage_device(const std::string &spec, const std::string &path, bool cbi) : path_(path), cbi_(cbi) {
    const uint16_t vendor = static_cast<uint16_t>(number(spec, "vendor", cbi ? 0x057b : 0x1d5a, path));
    const uint16_t product = static_cast<uint16_t>(number(spec, "product", cbi ? 0x0000 : 0x0200, path));
    const uint16_t release = static_cast<uint16_t>(number(spec, "release", cbi ? 0x0130 : 0x0100, path));
    device_desc_ = {18, 1, 0x10, 0x01, 0, 0, 0, 64};
    put16(device_desc_, vendor);
    put16(device_desc_, product);
    put16(device_desc_, release);
    device_desc_.insert(device_desc_.end(), {1, 2, 0, 1});
    if (cbi)
      config_desc_ = {9, 2, 39, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 8, 4, 0, 0, 7, 5, 0x81, 2, 64, 0, 0,
                      7, 5, 0x02, 2, 64, 0, 0, 7, 5, 0x83, 3, 2, 0, 10};
    else
      config_desc_ = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x50, 0,
                      7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0};
    strings_ = {{4, 3, 0x09, 0x04}, string_desc("Halvern", false), string_desc(cbi ? "USB floppy" : "USB disk", false)};
    const std::string file = field(spec, "file");
    if (file.empty()) board_fail("board: %s: a disk needs file=PATH", path.c_str());
    // The image is opened for writing, so blocks the guest writes change the host file itself. The
    // destructor closes it.
    fd_ = open(file.c_str(), O_RDWR);
    if (fd_ < 0) board_fail("board: %s: cannot open %s", path.c_str(), file.c_str());
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size < 512) board_fail("board: %s: %s is not a disk image", path.c_str(), file.c_str());
    // Only whole blocks count: 1474560 bytes make 2880 blocks, and a partial block at the end is
    // out of reach.
    blocks_ = static_cast<uint64_t>(st.st_size) / 512;
    // With ua the first command other than INQUIRY and REQUEST SENSE fails with a unit attention,
    // as after a change of medium.
    attention_ = has_flag(spec, "ua");
    no_max_lun_ = has_flag(spec, "nomaxlun");
  }
  ~storage_device() override {
    if (fd_ >= 0) close(fd_);
  }

 protected:
  bool control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply) override {
    // A finished CBI command has to be settled first, or the phase would still be status and the
    // next command would be refused below.
    settle();
    if (cbi_ && s.bmRequestType == 0x21 && s.bRequest == 0x00) {  // Accept Device-Specific Command
      if (out.size() < 12) return false;
      // The reset comes as a command of its own and is taken in any phase, so the host can get out
      // of a transfer that stopped halfway.
      if (out[0] == 0x1d && out[1] == 0x04) {  // the command-block reset
        phase_ = phase::command;
        in_.clear();
        return true;
      }
      if (phase_ != phase::command) return false;
      // The wrapper a CBI command does not have: its length and direction
      // follow from the command.
      const uint8_t op = out[0];
      // Bytes the data stage will move. READ and WRITE give a count of blocks: 3 blocks are 1536
      // bytes. INQUIRY and the like give the bytes themselves, and a command not listed moves
      // none.
      uint32_t len = 0;
      if (op == 0x03 || op == 0x12 || op == 0x1a) len = out[4];
      if (op == 0x23 || op == 0x5a) len = static_cast<uint32_t>(out[7] << 8 | out[8]);
      if (op == 0x25) len = 8;
      if (op == 0x28 || op == 0x2a) len = static_cast<uint32_t>(out[7] << 8 | out[8]) * 512;
      // The command is put into the same 31-byte wrapper a Bulk-Only host would send: length at 8,
      // direction at 12, command at 15. run_command can then serve both kinds of drive.
      memset(cbw_, 0, sizeof cbw_);
      cbw_[8] = static_cast<uint8_t>(len), cbw_[9] = static_cast<uint8_t>(len >> 8);
      cbw_[10] = static_cast<uint8_t>(len >> 16), cbw_[11] = static_cast<uint8_t>(len >> 24);
      // Only WRITE(10) sends data to the device; the others count as IN, which does not matter
      // when the length is 0.
      cbw_[12] = op == 0x2a ? 0 : 0x80;
      memcpy(cbw_ + 15, out.data(), 12);
      run_command();
      return true;
    }
    if (s.bmRequestType == 0xa1 && s.bRequest == 0xfe) {  // Get Max LUN
      if (no_max_lun_) return false;
      *reply = {0};
      return true;
    }
    if (s.bmRequestType == 0x21 && s.bRequest == 0xff) {  // Bulk-Only reset
      // The reset forgets the transfer under way but keeps the sense data, so the host can still
      // ask why a command failed.
      phase_ = phase::command;
      in_.clear();
      return true;
    }
    return board_usb_device::control(s, out, reply);
  }
  board_usb_answer data_out(int ep, const uint8_t *buf, int len) override {
    settle();
    if (ep != 2) return board_usb_answer::stall;
    if (phase_ == phase::command && !cbi_) {
      // A wrapper is exactly 31 bytes and starts with the signature "USBC". Anything else is
      // stalled and leaves the phase as it was.
      if (len != 31 || le32(buf) != 0x43425355u) return board_usb_answer::stall;
      memcpy(cbw_, buf, 31);
      run_command();
      return board_usb_answer::ack;
    }
    if (phase_ == phase::data_out) {
      out_.insert(out_.end(), buf, buf + len);
      // The write happens once all announced bytes are in; 512 bytes take eight packets of 64.
      // Data to be thrown away is gathered the same way, so the host can finish sending.
      if (out_.size() >= want_) finish_write();
      return board_usb_answer::ack;
    }
    return board_usb_answer::stall;
  }
  board_usb_answer data_in(int ep, std::vector<uint8_t> *data) override {
    settle();
    if (cbi_ && ep == 3) {
      // One report for each command: NAK until settle() has prepared it, and NAK again once it is
      // read.
      if (!status_ready_) return board_usb_answer::nak;
      status_ready_ = false;
      *data = {status_ == 0 ? uint8_t(0) : status_asc_, 0};
      return board_usb_answer::ack;
    }
    if (ep != 1) return board_usb_answer::stall;
    if (phase_ == phase::data_in) {
      // At most 64 bytes a packet. If the host asked for 128 and 64 are there, the first packet is
      // full but short of the request, so the phase stays and an empty packet follows to end the
      // stage. If all 64 were what it asked for, the status comes next.
      const size_t n = std::min<size_t>(64, in_.size() - in_at_);
      data->assign(in_.begin() + static_cast<long>(in_at_), in_.begin() + static_cast<long>(in_at_ + n));
      in_at_ += n;
      // The stage ends with a short packet when less was sent than asked.
      if (in_at_ == in_.size() && (n < 64 || in_.size() == want_)) phase_ = phase::status;
      return board_usb_answer::ack;
    }
    if (phase_ == phase::status) {
      // The status wrapper returns the four tag bytes of the command, so the host can match the
      // two, followed by the residue and the status. A CBI drive does not get here, since settle()
      // has already taken it back to the command phase.
      std::vector<uint8_t> csw = {'U', 'S', 'B', 'S', cbw_[4], cbw_[5], cbw_[6], cbw_[7]};
      put32(csw, residue_);
      csw.push_back(status_);
      *data = csw;
      phase_ = phase::command;
      return board_usb_answer::ack;
    }
    return board_usb_answer::nak;
  }

 private:
  enum class phase { command, data_in, data_out, status };
  // A CBI command's status goes to the interrupt endpoint once its data
  // has moved; the next command may follow at once.
  void settle() {
    if (!cbi_ || phase_ != phase::status) return;
    // The sense code is copied now because a later command may change it before the host reads the
    // interrupt endpoint.
    status_asc_ = sense_asc_ != 0 ? sense_asc_ : 0x3a;
    status_ready_ = true;
    phase_ = phase::command;
  }
  static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
  static uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
  static void put32(std::vector<uint8_t> &v, uint32_t w) {
    put16(v, static_cast<uint16_t>(w));
    put16(v, static_cast<uint16_t>(w >> 16));
  }
  static void put_be32(std::vector<uint8_t> &v, uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
  }
  // Marks the command as failed. The sense key and code stay until REQUEST SENSE fetches them,
  // while status_ is set back to 0 by the next command. The caller still has to choose the next
  // phase.
  void fail(uint8_t key, uint8_t asc) {
    sense_key_ = key;
    sense_asc_ = asc;
    status_ = 1;
  }
  // Data for the host, cut to what it asked for.
  void reply(std::vector<uint8_t> data) {
    if (data.size() > want_) data.resize(want_);
    // Bytes asked for but not sent: 18 bytes of sense data for a request of 255 leave a residue of
    // 237.
    residue_ = static_cast<uint32_t>(want_ - data.size());
    in_ = std::move(data);
    in_at_ = 0;
    phase_ = want_ == 0 ? phase::status : phase::data_in;
  }
  // Carries out the command in cbw_ and sets the phase for what follows. Commands with data return
  // through reply(); the rest break out of the switch, and the lines after it choose a phase that
  // fits the data stage the host expects.
  void run_command() {
    want_ = le32(cbw_ + 8);
    const bool host_in = (cbw_[12] & 0x80) != 0;
    const uint8_t *cdb = cbw_ + 15;
    status_ = 0;
    // Assumes that nothing moves; reply() and a successful write lower it.
    residue_ = static_cast<uint32_t>(want_);
    in_.clear();
    out_.clear();
    const uint8_t op = cdb[0];
    // The attention is reported once and the command that met it is not carried out. INQUIRY and
    // REQUEST SENSE go through, since the host uses them to find out about the drive.
    if (attention_ && op != 0x12 && op != 0x03) {
      attention_ = false;
      fail(6, 0x28);
    } else {
      switch (op) {
        case 0x00:  // TEST UNIT READY
        case 0x1b:  // START STOP UNIT
        case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
          break;
        case 0x03: {  // REQUEST SENSE
          std::vector<uint8_t> sense(18, 0);
          sense[0] = 0x70;
          sense[2] = sense_key_;
          sense[7] = 10;
          sense[12] = sense_asc_;
          // Sense data is read once. It is already copied into the reply, and a second REQUEST
          // SENSE finds none.
          sense_key_ = sense_asc_ = 0;
          reply(sense);
          return;
        }
        case 0x12: {  // INQUIRY
          if (cdb[1] & 1) {
            fail(5, 0x24);
            break;
          }
          // The 8 bytes here and the 28 of the id make 36; the value 31 is the number of bytes
          // after the fifth.
          std::vector<uint8_t> inq = {0x00, 0x80, 0x02, 0x02, 31, 0, 0, 0};
          const char *id = "HALVERN USB DISK        1.00";
          inq.insert(inq.end(), id, id + 28);
          reply(inq);
          return;
        }
        case 0x25: {  // READ CAPACITY(10)
          std::vector<uint8_t> cap;
          // The answer is the number of the last block, not the count: 2880 blocks give 2879.
          put_be32(cap, static_cast<uint32_t>(blocks_ - 1));
          put_be32(cap, 512);
          reply(cap);
          return;
        }
        case 0x28:    // READ(10)
        case 0x2a: {  // WRITE(10)
          const uint64_t lba = be32(cdb + 2);
          const uint64_t count = static_cast<uint64_t>(cdb[7]) << 8 | cdb[8];
          // The range has to lie within the image, and the command has to agree with the wrapper
          // on length and direction. The sum is in 64 bits, so a block number near the 32-bit
          // limit cannot wrap. A mismatch in length would otherwise leave host and device waiting
          // for different amounts of data.
          if (lba + count > blocks_ || count * 512 != want_ || host_in != (op == 0x28)) {
            fail(5, 0x21);
            break;
          }
          if (op == 0x2a) {
            lba_ = lba;
            phase_ = want_ == 0 ? phase::status : phase::data_out;
            // The data is still to come. finish_write() stores it and moves on to the status.
            if (want_ != 0) return;
            residue_ = 0;
            break;
          }
          std::vector<uint8_t> data(want_);
          // A short read counts as a failure as well, so the host does not get a partly filled
          // buffer as good data.
          if (pread(fd_, data.data(), data.size(), static_cast<off_t>(lba * 512)) != static_cast<ssize_t>(data.size())) {
            fail(3, 0x11);
            break;
          }
          reply(data);
          return;
        }
        default:
          fail(5, 0x20);
          break;
      }
    }
    // No data: an IN stage the host expects gets a zero-length packet.
    if (host_in && want_ != 0) {
      // With nothing in in_, data_in() sends an empty packet and then goes on to the status, where
      // the residue is the full length.
      in_.clear();
      in_at_ = 0;
      phase_ = phase::data_in;
      return;
    }
    if (!host_in && want_ != 0 && status_ != 0) {
      // The host still sends its data; it is thrown away.
      lba_ = ~0ull;
      phase_ = phase::data_out;
      return;
    }
    phase_ = phase::status;
  }
  void finish_write() {
    // All ones marks data to be thrown away. A real block number comes from 32 bits and cannot
    // have this value. The failed status of the command stands in that case.
    if (lba_ != ~0ull) {
      if (pwrite(fd_, out_.data(), want_, static_cast<off_t>(lba_ * 512)) != static_cast<ssize_t>(want_)) fail(3, 0x0c);
      else residue_ = 0;
    }
    out_.clear();
    phase_ = phase::status;
  }

  std::string path_;
  bool cbi_;
  bool status_ready_ = false;
  uint8_t status_asc_ = 0;
  int fd_ = -1;
  uint64_t blocks_ = 0;
  bool attention_ = false, no_max_lun_ = false;
  uint8_t cbw_[31] = {};
  phase phase_ = phase::command;
  size_t want_ = 0;
  std::vector<uint8_t> in_, out_;
  size_t in_at_ = 0;
  uint64_t lba_ = 0;
  uint32_t residue_ = 0;
  uint8_t status_ = 0, sense_key_ = 0, sense_asc_ = 0;
};

// A modem of the communication device class (abstract control model):
// a control interface with its functional descriptors and a serial-state
// notification endpoint (interrupt IN 3), and a data interface whose bulk
// endpoints (IN 1, OUT 2) are the line of the board's dial modem.
class acm_device : public board_usb_device {
 public:
  acm_device(const std::string &spec, const std::string &path) {
    // Defaults describe an ordinary modem. cm and caps go straight into two of the functional
    // descriptors, so a setting can change the abilities the device claims.
    const uint16_t vendor = static_cast<uint16_t>(number(spec, "vendor", 0x1d5a, path));
    const uint16_t product = static_cast<uint16_t>(number(spec, "product", 0x0300, path));
    const uint8_t cm = static_cast<uint8_t>(number(spec, "cm", 0x03, path));
    const uint8_t caps = static_cast<uint8_t>(number(spec, "caps", 0x06, path));
    device_desc_ = {18, 1, 0x10, 0x01, 2, 0, 0, 64};
    put16(device_desc_, vendor);
    put16(device_desc_, product);
    device_desc_.insert(device_desc_.end(), {0x00, 0x01, 1, 2, 0, 1});
    config_desc_ = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                    9, 4, 0, 0, 1, 2, 2, 1, 0,
                    5, 0x24, 0, 0x10, 0x01,
                    5, 0x24, 1, cm, 1,
                    4, 0x24, 2, caps,
                    5, 0x24, 6, 0, 1,
                    7, 5, 0x83, 3, 16, 0, 10,
                    9, 4, 1, 0, 2, 0x0a, 0, 0, 0,
                    7, 5, 0x81, 2, 64, 0, 0,
                    7, 5, 0x02, 2, 64, 0, 0};
    // The total is filled in from the real size, 67 bytes, which fits in the low byte; the high
    // byte stays 0.
    config_desc_[2] = static_cast<uint8_t>(config_desc_.size());
    strings_ = {{4, 3, 0x09, 0x04}, string_desc("Halvern", false), string_desc("USB modem", false)};
    // The table is static, so it outlives any modem that uses it. The callbacks get the device
    // back through arg, so the object must stay at its address as long as modem_ exists.
    static const board_modem_cbs cbs = {
        [](void *arg, const uint8_t *bytes, uint32_t count) {
          auto *self = static_cast<acm_device *>(arg);
          self->rx_.insert(self->rx_.end(), bytes, bytes + count);
        },
        [](void *arg, int on) {
          auto *self = static_cast<acm_device *>(arg);
          self->state_ = static_cast<uint8_t>(on ? 0x03 : 0x02);  // DCD with DSR, or DSR alone
          self->notify_ = true;
        },
        [](void *) {},
    };
    modem_ = board_modem_create(&cbs, this);
    // line=PATH: the modem takes calls on that host socket; dial=N@PATH:
    // dialling N calls the modem that takes them at PATH.
    if (const std::string line = field(spec, "line", ""); !line.empty())
      if (int e = board_modem_listen(modem_, line.c_str()); e != 0)
        board_fail("board: %s: line=%s: %s", path.c_str(), line.c_str(), strerror(e));
    if (const std::string dial = field(spec, "dial", ""); !dial.empty()) {
      // The split is at the first @, so the path may contain another. Both sides have to be
      // non-empty: 555@/tmp/line dials number 555 at /tmp/line.
      const size_t at = dial.find('@');
      if (at == 0 || at == std::string::npos || at + 1 == dial.size())
        board_fail("board: %s: dial=%s is not NUMBER@PATH", path.c_str(), dial.c_str());
      board_modem_set_line(modem_, dial.substr(0, at).c_str(), dial.substr(at + 1).c_str());
    }
  }
  ~acm_device() override { board_modem_destroy(modem_); }

 protected:
  bool control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply) override {
    // Class requests to the control interface are accepted but change nothing; of the line coding
    // only the size, 7 bytes, is checked. Other class requests to it are refused.
    if (s.bmRequestType == 0x21) {
      switch (s.bRequest) {
        case 0x02:  // SET_COMM_FEATURE
        case 0x22:  // SET_CONTROL_LINE_STATE
        case 0x23:  // SEND_BREAK
          return true;
        case 0x20:  // SET_LINE_CODING
          return out.size() == 7;
        default:
          return false;
      }
    }
    return board_usb_device::control(s, out, reply);
  }
  board_usb_answer data_out(int ep, const uint8_t *buf, int len) override {
    if (ep != 2) return board_usb_answer::stall;
    uint32_t accepted = 0;
    (void)board_modem_write(modem_, buf, static_cast<uint32_t>(len), &accepted);
    return board_usb_answer::ack;
  }
  board_usb_answer data_in(int ep, std::vector<uint8_t> *data) override {
    // Runs the modem until it has no more to do, before either endpoint is looked at. Bytes or a
    // change of line state that the callbacks store meanwhile go out with this very token.
    while (board_modem_poll(modem_) > 0) {
    }
    if (ep == 1 && !rx_.empty()) {
      // Bytes leave in the order they came, up to 64 a packet: 100 waiting bytes go as 64 and 36.
      const size_t n = std::min<size_t>(64, rx_.size());
      data->assign(rx_.begin(), rx_.begin() + static_cast<long>(n));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(n));
      return board_usb_answer::ack;
    }
    // Changes of state are not queued. If the line went up and down again between two polls, the
    // host gets one notification with the latest state.
    if (ep == 3 && notify_) {
      notify_ = false;
      *data = {0xa1, 0x20, 0, 0, 0, 0, 2, 0, state_, 0};
      return board_usb_answer::ack;
    }
    return ep == 1 || ep == 3 ? board_usb_answer::nak : board_usb_answer::stall;
  }

 private:
  // Created in the constructor and destroyed in the destructor, which runs before rx_ is gone, so
  // a callback made during the destruction still finds its buffer.
  struct board_modem *modem_ = nullptr;
  std::vector<uint8_t> rx_;
  uint8_t state_ = 0x02;
  bool notify_ = true;  // the line's state once the pipe opens
};

}  // namespace

std::unique_ptr<board_usb_device> board_usb_scripted(const std::string &spec) {
  return std::make_unique<scripted_device>(spec, "usb device");
}

// Builds the device a setting describes, or returns null when there is none. The kind is told by
// how the text starts. A hub builds its own ports by the same function with the port number added:
// port 3 of 0:7.2-1 is read from usb.0:7.2-1.3.
std::unique_ptr<board_usb_device> board_usb_from_setting(const std::string &path) {
  const char *s = board_setting(("usb." + path).c_str());
  if (s == nullptr) return nullptr;
  std::string spec = s;
  if (spec.rfind("hub", 0) == 0) {
    const int ports = static_cast<int>(number(spec, "ports", 4, path));
    if (ports < 1 || ports > 8) board_fail("board: usb.%s: a hub has 1-8 ports, not %d", path.c_str(), ports);
    const std::string power = field(spec, "power", "self");
    if (power != "self" && power != "bus") board_fail("board: usb.%s: power=%s is not self or bus", path.c_str(), power.c_str());
    auto hub = std::make_unique<board_usb_hub>(ports, power == "self", static_cast<int>(number(spec, "ma", 100, path)));
    hub->set_path(path);
    for (int p = 1; p <= ports; p++) {
      std::unique_ptr<board_usb_device> d = board_usb_from_setting(path + "." + std::to_string(p));
      // The ports have no power yet, so plugging here raises no change. The driver sees the
      // devices when it switches the ports on.
      if (d != nullptr) hub->plug(p, std::move(d));
      hub->schedule(p, board_usb_events(path + "." + std::to_string(p)));
    }
    return hub;
  }
  if (spec.rfind("dev", 0) == 0) {
    auto dev = std::make_unique<scripted_device>(spec, "usb." + path);
    dev->set_path(path);
    return dev;
  }
  if (spec.rfind("disk", 0) == 0 || spec.rfind("floppy", 0) == 0) {
    auto dev = std::make_unique<storage_device>(spec, "usb." + path, spec.rfind("floppy", 0) == 0);
    dev->set_path(path);
    return dev;
  }
  if (spec.rfind("acm", 0) == 0) {
    auto dev = std::make_unique<acm_device>(spec, "usb." + path);
    dev->set_path(path);
    return dev;
  }
  board_fail("board: usb.%s=%s is not a hub, a dev, a disk, a floppy or an acm modem", path.c_str(), spec.c_str());
}

// Reads the plug and unplug times of a path: unplug@1500,plug@2000 gives two events, at 1500000000
// and 2000000000 nanoseconds. No setting gives an empty list. The list is not sorted, and its
// users look only at the front, so an entry with an earlier time waits for those written before
// it.
std::vector<std::pair<uint64_t, bool>> board_usb_events(const std::string &path) {
  std::vector<std::pair<uint64_t, bool>> events;
  const char *s = board_setting(("usb." + path + ".at").c_str());
  if (s == nullptr) return events;
  std::string all = s;
  for (size_t at = 0; at < all.size();) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    std::string item = all.substr(at, comma - at);
    unsigned long long ms;
    char what[8];
    if (sscanf(item.c_str(), "%7[a-z]@%llu", what, &ms) != 2 || (strcmp(what, "plug") && strcmp(what, "unplug")))
      board_fail("board: usb.%s.at entry \"%s\" is not plug@MS or unplug@MS", path.c_str(), item.c_str());
    events.push_back({ms * 1000000ull, strcmp(what, "plug") == 0});
    at = comma + 1;
  }
  return events;
}
