// The blade's baseboard management controller: a KCS interface at
// 0xca2-0xca3 or an SMIC interface at 0xca9-0xcab, named by an SMBIOS
// type-38 record. It answers the application requests the kernel makes
// (Get Device ID, Clear Message Flags, Get Channel Info, the watchdog timer
// and Get Message Flags) at once: its input buffer is never seen full.
//
// The watchdog timer counts the Set Watchdog Timer countdown (100 ms
// units) in board time from each Reset Watchdog Timer; a Set without the
// don't-stop bit (use byte bit 6) stops it. With an NMI pre-timeout
// interrupt it sets the pre-timeout flag and raises the NMI that many
// seconds before the end; at the end it takes its action: a hard reset or
// power cycle resets the board, a power down halts it.
//
// Settings:
//   bmc=kcs|smic|none       the interface (default kcs on board profile 19,
//                           else none)
//   bmc.spacing=N           bits 6-7 of the record's modifier byte (0: 1 byte)
//   bmc.status=0xff         the status or flags register reads 0xff (no BMC)
//   bmc.stuck=1             KCS: the interface stays in the error state
//   bmc.long=N              every reply carries N extra data bytes
//   bmc.cc.0xCC=0xVV        command CC answers with completion code VV
//   bmc.channels=N          channels that answer Get Channel Info (default 1)

#include "board_bmc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "board_dev.h"

namespace {

constexpr uint16_t kKcsBase = 0xca2, kSmicBase = 0xca9;
enum class iface { none, kcs, smic };

iface kind() {
  const char *b = board_setting("bmc");
  if (b == nullptr) return board_setting_u64("re.profile", 0) == 19 ? iface::kcs : iface::none;
  if (strcmp(b, "kcs") == 0) return iface::kcs;
  if (strcmp(b, "smic") == 0) return iface::smic;
  return iface::none;
}

struct bmc_state {
  std::vector<uint8_t> wdog;  // Set Watchdog Timer data
  int resets = 0;
  bool pretimeout = false;
  bool running = false, pretimeout_raised = false;
  uint64_t started_ns = 0;
  std::vector<std::vector<uint8_t>> requests;
} bmc;

constexpr uint64_t kMs = 1000000;

void wdog_check(uint64_t now) {
  if (!bmc.running || bmc.wdog.size() != 6) return;
  const std::vector<uint8_t> &w = bmc.wdog;
  uint64_t countdown = (w[4] | static_cast<uint64_t>(w[5]) << 8) * 100 * kMs;
  uint64_t pre = static_cast<uint64_t>(w[2]) * 1000 * kMs;
  uint64_t elapsed = now - bmc.started_ns;
  if (!bmc.pretimeout_raised && ((w[1] >> 4) & 7) == 2 && pre != 0 && elapsed + pre >= countdown) {
    bmc.pretimeout_raised = true;
    bmc.pretimeout = true;
    board_nmi_raise();
  }
  if (elapsed < countdown) return;
  bmc.running = false;
  switch (w[1] & 7) {
    case 1:
    case 3: board_exit(BOARD_EXIT_RESET);
    case 2: board_exit(BOARD_EXIT_HALT);
    default: break;
  }
}

// --- The controller ----------------------------------------------------------------------

uint8_t completion_override(uint8_t cmd) {
  char name[32];
  snprintf(name, sizeof name, "bmc.cc.0x%02x", cmd);
  return static_cast<uint8_t>(board_setting_u64(name, 0));
}

// The reply to one request (address byte, command, data): reply address,
// command, completion code, data.
std::vector<uint8_t> answer(const std::vector<uint8_t> &req) {
  if (req.size() < 2) return {};
  bmc.requests.push_back(req);
  uint8_t addr = req[0], cmd = req[1];
  std::vector<uint8_t> data(req.begin() + 2, req.end());
  std::vector<uint8_t> reply = {static_cast<uint8_t>(addr + 4), cmd, 0};
  auto add = [&](std::initializer_list<uint8_t> b) { reply.insert(reply.end(), b); };
  if ((addr >> 2) != 0x06) {
    reply[2] = 0xc1;  // invalid command
  } else {
    switch (cmd) {
      case 0x01:  // Get Device ID: rev. 3, firmware 1.16, IPMI 2.0
        add({0x20, 0x03, 0x01, 0x10, 0x02, 0x9f, 0x02, 0x00, 0x00, 0x12, 0x34, 0, 0, 0, 0});
        break;
      case 0x30:  // Clear Message Flags
        if (!data.empty() && (data[0] & 0x08)) bmc.pretimeout = false;
        break;
      case 0x42:         // Get Channel Info
        if (data.empty() || data[0] >= board_setting_u64("bmc.channels", 1))
          reply[2] = 0xcc;
        else
          add({data[0], 0x05, 0x01, 0x00, 0xf2, 0x1b, 0x00, 0x00, 0x00});
        break;
      case 0x22:  // Reset Watchdog Timer
        if (bmc.wdog.empty())
          reply[2] = 0x80;  // not set yet
        else
          bmc.resets++, bmc.running = true, bmc.pretimeout_raised = false, bmc.started_ns = board_time_ns();
        break;
      case 0x24:  // Set Watchdog Timer
        if (data.size() != 6)
          reply[2] = 0xc7;
        else
          bmc.wdog = data;
        if (data.size() == 6 && !(data[0] & 0x40)) bmc.running = false;
        break;
      case 0x25: {  // Get Watchdog Timer
        std::vector<uint8_t> w = bmc.wdog.empty() ? std::vector<uint8_t>(6, 0) : bmc.wdog;
        reply.insert(reply.end(), w.begin(), w.end());
        add({w[4], w[5]});
        break;
      }
      case 0x31: add({static_cast<uint8_t>(bmc.pretimeout ? 0x08 : 0)}); break;  // Get Message Flags
      default: reply[2] = 0xc1; break;
    }
  }
  if (uint8_t cc = completion_override(cmd)) {
    reply.resize(3);
    reply[2] = cc;
  }
  for (uint64_t i = 0; reply[2] == 0 && i < board_setting_u64("bmc.long", 0); i++)
    reply.push_back(static_cast<uint8_t>(0xa0 + i));
  return reply;
}

bool absent() { return board_setting_u64("bmc.status", 0) == 0xff; }

// --- KCS ---------------------------------------------------------------------------------------

enum kcs_state : uint8_t { kIdle = 0, kRead = 1, kWrite = 2, kError = 3 };

struct kcs_model {
  kcs_state state = kIdle;
  bool obf = false;
  uint8_t out = 0;
  bool last = false;   // the next data byte ends the message
  bool abort = false;  // the next data byte (0) ends an abort
  std::vector<uint8_t> req, reply;
  size_t pos = 0;
} kcs;

void kcs_put(uint8_t b) { kcs.out = b, kcs.obf = true; }

void kcs_command(uint8_t c) {
  if (board_setting_u64("bmc.stuck", 0)) return;
  switch (c) {
    case 0x60: kcs.state = kWrite, kcs.abort = true; break;
    case 0x61: kcs.state = kWrite, kcs.req.clear(), kcs.last = kcs.abort = false; break;
    case 0x62:
      if (kcs.state == kWrite) kcs.last = true; else kcs.state = kError;
      break;
    default: kcs.state = kError; break;
  }
}

void kcs_data(uint8_t b) {
  if (board_setting_u64("bmc.stuck", 0)) return;
  if (kcs.abort) {
    kcs.abort = false;
    kcs.state = kRead;
    kcs.reply = {0x00};  // the status code: no error
    kcs.pos = 1;
    kcs_put(0x00);
    return;
  }
  switch (kcs.state) {
    case kWrite:
      kcs.req.push_back(b);
      if (kcs.last) {
        kcs.reply = answer(kcs.req);
        kcs.state = kRead;
        kcs.pos = 1;
        kcs_put(kcs.reply.empty() ? 0 : kcs.reply[0]);
      }
      return;
    case kRead:
      if (b != 0x68) {
        kcs.state = kError;
        return;
      }
      if (kcs.pos < kcs.reply.size()) {
        kcs_put(kcs.reply[kcs.pos++]);
      } else {
        kcs.state = kIdle;
        kcs_put(0x00);  // the dummy byte of the end
      }
      return;
    default: kcs.state = kError; return;
  }
}

uint32_t kcs_in(uint16_t port, int) {
  if (absent()) return 0xff;
  if (port == kKcsBase) {
    kcs.obf = false;
    return kcs.out;
  }
  if (board_setting_u64("bmc.stuck", 0)) return kError << 6;
  return static_cast<uint32_t>(kcs.state << 6 | (kcs.obf ? 1 : 0));
}

void kcs_out(uint16_t port, int, uint32_t v) {
  if (port == kKcsBase)
    kcs_data(static_cast<uint8_t>(v));
  else
    kcs_command(static_cast<uint8_t>(v));
}

// --- SMIC --------------------------------------------------------------------------------------

struct smic_model {
  uint8_t ctl = 0, status = 0xc0, data = 0, flags = 0x40;
  std::vector<uint8_t> req, reply;
  size_t pos = 0;
} smic;

void smic_run() {
  uint8_t &st = smic.status;
  switch (smic.ctl) {
    case 0x41: smic.req = {smic.data}, st = 0xc1; break;
    case 0x42: smic.req.push_back(smic.data), st = 0xc2; break;
    case 0x43:
      smic.req.push_back(smic.data);
      smic.reply = answer(smic.req);
      smic.pos = 0;
      st = 0xc3;
      break;
    case 0x44:
    case 0x45:
      if (smic.pos >= smic.reply.size() || (smic.ctl == 0x44) != (smic.pos == 0)) {
        st = 0xd0, smic.data = 0x88;  // the BMC's error byte
        break;
      }
      smic.data = smic.reply[smic.pos++];
      st = smic.ctl == 0x44 ? 0xc4 : smic.pos == smic.reply.size() ? 0xc6 : 0xc5;
      break;
    case 0x46: smic.reply.clear(), st = 0xc0; break;
    default: st = 0xd0, smic.data = 0x88; break;
  }
}

uint8_t smic_flags() {
  bool rx = smic.pos < smic.reply.size();
  return static_cast<uint8_t>(0x40 | (rx ? 0x80 : 0));
}

uint32_t smic_in(uint16_t port, int) {
  if (absent()) return 0xff;
  switch (port - kSmicBase) {
    case 0: return smic.data;
    case 1: return smic.status;
    default: return smic_flags();
  }
}

void smic_out(uint16_t port, int, uint32_t v) {
  auto b = static_cast<uint8_t>(v);
  switch (port - kSmicBase) {
    case 0: smic.data = b; return;
    case 1: smic.ctl = b; return;
    default:
      if (b & 0x01) smic_run();  // busy set: the BMC takes the step and clears it
      return;
  }
}

// Ports answered only when the interface is configured.
uint32_t bmc_in(uint16_t port, int width) {
  iface k = kind();
  if (k == iface::kcs && port >= kKcsBase && port <= kKcsBase + 1) return kcs_in(port, width);
  if (k == iface::smic && port >= kSmicBase && port <= kSmicBase + 2) return smic_in(port, width);
  return 0xff;
}
void bmc_out(uint16_t port, int width, uint32_t v) {
  iface k = kind();
  if (k == iface::kcs && port >= kKcsBase && port <= kKcsBase + 1) kcs_out(port, width, v);
  if (k == iface::smic && port >= kSmicBase && port <= kSmicBase + 2) smic_out(port, width, v);
}

void power_on() {
  bmc = bmc_state{};
  kcs = kcs_model{};
  smic = smic_model{};
}

const board_port_model kBmcPorts = {kKcsBase, kSmicBase + 2, bmc_in, bmc_out};

__attribute__((constructor)) void register_bmc() {
  board_port_register(&kBmcPorts);
  board_power_on_register(power_on);
  board_timer_register(wdog_check);
}

}  // namespace

bool board_bmc_smbios_record(std::vector<uint8_t> *f) {
  iface k = kind();
  if (k == iface::none) return false;
  uint16_t at = k == iface::kcs ? kKcsBase : kSmicBase;
  uint64_t base = at | 1;  // bit 0: I/O space; the address's own bit 0 goes to the modifier
  *f = {38, 0, 0, 0, static_cast<uint8_t>(k == iface::kcs ? 1 : 2), 0x20, 0x20, 0xff};
  for (int i = 0; i < 8; i++) f->push_back(static_cast<uint8_t>(base >> (8 * i)));
  f->push_back(static_cast<uint8_t>((board_setting_u64("bmc.spacing", 0) & 3) << 6 | (at & 1) << 4));
  f->push_back(static_cast<uint8_t>(board_setting_u64("bmc.irq", 0)));  // 0: no interrupt
  return true;
}

const std::vector<uint8_t> &board_bmc_watchdog() { return bmc.wdog; }
int board_bmc_watchdog_resets() { return bmc.resets; }
const std::vector<std::vector<uint8_t>> &board_bmc_requests() { return bmc.requests; }
void board_bmc_set_pretimeout(bool on) { bmc.pretimeout = on; }
