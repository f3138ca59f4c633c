#pragma once
// The board's USB devices: what a host controller model sees on the wire
// of one of its ports. A device answers the tokens addressed to it (SETUP,
// OUT and IN with their data toggle) with ACK and data, NAK, STALL or
// nothing; a hub passes tokens on to the devices behind its enabled ports.
//
// Devices are plugged by settings, one per port, named by the controller's
// function and the path of ports from its root ("usb.<bus>:<slot>.<func>-
// <root port>[.<hub port>...]"):
//   usb.0:7.0-1="hub ports=4 [power=self|bus] [ma=N]"
//                      a hub of 1-8 ports (default 4, self powered)
//   usb.0:7.0-1.2="dev [vendor=0xV] [product=0xP] [class=C] [ma=N]
//                  [ifaces=C,C,...] [string.N=text] [swap16]
//                  [address=stall|silent] [silent] [total=N] [cut=N]
//                  [hid=hex] [in.<ep>=hex]"
//                      a scripted device: its device and configuration
//                      descriptors from the fields (ifaces: one interface
//                      of each class, each with an interrupt IN endpoint,
//                      default one vendor-specific interface; ma: the
//                      configuration's MaxPower in mA, default 100),
//                      its strings (1 maker, 2 product unless given),
//                      UTF-16 strings byte-swapped (swap16), SET_ADDRESS
//                      stalled or unanswered, no answer to anything
//                      (silent), a configuration whose wTotalLength says N
//                      or which is cut after N bytes, a HID descriptor
//                      with the report descriptor hex, and what an IN
//                      endpoint returns once (hex bytes, then NAK)
//   usb.0:7.0-1.3="disk file=PATH [vendor=0xV] [product=0xP] [ua] [nomaxlun]"
//                      a Bulk-Only mass-storage disk of 512-byte blocks
//                      backed by the host file (INQUIRY, READ CAPACITY,
//                      READ and WRITE(10), REQUEST SENSE, TEST UNIT READY,
//                      START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL); ua: the first other command after
//                      power-on reports a unit attention; nomaxlun: Get
//                      Max LUN is stalled
//   usb.0:7.0-1.4="acm [vendor=0xV] [product=0xP] [cm=0xNN] [caps=0xNN] [line=PATH] [dial=N@PATH]"
//                      a CDC ACM modem whose data interface is the line of
//                      a dial modem of the board (board_modem.h); cm and
//                      caps: the capability bytes of its call-management
//                      and ACM descriptors (default 0x03 and 0x06); line:
//                      the modem answers calls on that host Unix socket;
//                      dial: dialling N calls the modem answering at PATH
//                      (another board's, through its line)
//   usb.0:7.0-1.5="floppy file=PATH [vendor=0xV] [product=0xP] [release=0xR]"
//                      the same commands over CBI (a UFI floppy, by
//                      default the ids of 0x057b/0x0000 release 0x0130):
//                      command blocks by Accept Device-Specific Command,
//                      each one's sense code on interrupt IN endpoint 3
//   usb.log=1          each device's resets, addresses and configurations
//                      go to the board's standard error ("board: usb
//                      <path>: address 3")
//   usb.0:7.0-2.at=unplug@MS,plug@MS,...
//                      the port's device leaves or comes back at those
//                      milliseconds of board time after power-on

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum class board_usb_answer { ack, nak, stall, none };
constexpr int kBoardUsbMaxPacket = 1280;

class board_usb_device {
 public:
  virtual ~board_usb_device() = default;
  // A bus reset from the port: address 0, unconfigured, toggles and halts
  // cleared.
  virtual void reset();
  // The device with `addr` at or behind this one, reachable now; nullptr
  // when there is none.
  virtual board_usb_device *route(uint8_t addr) { return addr == address_ ? this : nullptr; }
  // A token addressed to the device. OUT and SETUP carry `len` bytes of
  // `buf`; an IN answer fills `buf` (kBoardUsbMaxPacket bytes at most) and
  // sets `len` to what the device sent, which may exceed what the host
  // asked for (babble).
  board_usb_answer token(uint8_t pid, int ep, int toggle, uint8_t *buf, int *len);
  // A frame boundary (hubs pass it on to their ports).
  virtual void frame(uint64_t /*now_ns*/) {}
  uint8_t address() const { return address_; }
  // The device's port path, for the log.
  void set_path(const std::string &path) { path_ = path; }
  // Counters for tests: packets whose toggle the receiver did not expect.
  int toggle_mismatches = 0;

 protected:
  struct setup_packet {
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
  };
  // A control request: fills `reply` for an IN request; false stalls it.
  virtual bool control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply);
  // An IN token on a non-control endpoint: data (ack), nak or stall.
  virtual board_usb_answer data_in(int, std::vector<uint8_t> *) { return board_usb_answer::stall; }
  virtual board_usb_answer data_out(int, const uint8_t *, int) { return board_usb_answer::stall; }
  // Whether the device answers at all, and SET_ADDRESS in particular
  // (scripted faults).
  virtual board_usb_answer answers(uint8_t, const setup_packet *) { return board_usb_answer::ack; }

  std::vector<uint8_t> device_desc_, config_desc_;
  std::vector<std::vector<uint8_t>> strings_;  // by index; [0] the language ids
  uint8_t config_ = 0;
  uint8_t alt_ = 0;
  bool halted_[32] = {};  // by endpoint (IN 16-31)

 private:
  int maxpacket0() const { return device_desc_.size() > 7 && device_desc_[7] != 0 ? device_desc_[7] : 8; }
  bool standard(const setup_packet &s, std::vector<uint8_t> *reply);
  void log(const char *what, int value);
  std::string path_;
  uint8_t address_ = 0;
  uint8_t pending_address_ = 0;
  bool address_pending_ = false;
  int toggle_[32] = {};  // the next DATA toggle by endpoint (IN 16-31)
  // The control transfer in progress on endpoint 0.
  setup_packet setup_ = {};
  bool in_setup_ = false, setup_stalled_ = false, setup_done_ = false;
  std::vector<uint8_t> out_data_, reply_;
  size_t reply_at_ = 0;
};

// A hub: its ports hold devices; the status-change endpoint 1 reports
// connection, enable and reset changes.
class board_usb_hub : public board_usb_device {
 public:
  board_usb_hub(int ports, bool self_powered, int ma);
  board_usb_device *route(uint8_t addr) override;
  void reset() override;
  void frame(uint64_t now_ns) override;
  // Plugs (or with nullptr unplugs) the device of a port (1-based).
  void plug(int port, std::unique_ptr<board_usb_device> dev);
  // Plug (true) and unplug times of a port, in board time, oldest first.
  void schedule(int port, std::vector<std::pair<uint64_t, bool>> events);
  board_usb_device *device(int port) const { return ports_[port - 1].dev.get(); }
  int ports() const { return static_cast<int>(ports_.size()); }

 protected:
  bool control(const setup_packet &s, const std::vector<uint8_t> &out, std::vector<uint8_t> *reply) override;
  board_usb_answer data_in(int ep, std::vector<uint8_t> *data) override;

 private:
  struct port {
    std::unique_ptr<board_usb_device> dev;
    std::unique_ptr<board_usb_device> parked;  // unplugged for now
    std::vector<std::pair<uint64_t, bool>> events;
    uint16_t status = 0, change = 0;
  };
  void update_connect(port &p);
  std::vector<port> ports_;
  bool self_powered_;
};

// The scripted device of the settings above.
std::unique_ptr<board_usb_device> board_usb_scripted(const std::string &spec);
// A device of the "usb.<path>" setting form ("hub ..." or "dev ..."); a
// hub gets the devices of the settings of its ports.
std::unique_ptr<board_usb_device> board_usb_from_setting(const std::string &path);
// Plug and unplug times of a port path's ".at" setting, oldest first:
// (board time in ns, plugged).
std::vector<std::pair<uint64_t, bool>> board_usb_events(const std::string &path);
// Parses hex bytes ("0a1b2c" or "0a 1b 2c"); false on anything else.
bool board_usb_hex(const std::string &text, std::vector<uint8_t> *out);
