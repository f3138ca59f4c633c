// The chassis side of the board's SMBus: the segment a request goes to
// (behind the chassis I/O expander or the board's multiplexer), recovery
// of a bus a device hung through the chassis logic's watchdog bit, and the
// chassis logic's online LED.

#include "platform/qrv_chsmb.h"

#include "dev/smbus/smb_ctlr.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {
// The first two parts are reached through recv_byte and send_byte, which move a single byte; the
// chassis logic has numbered registers and goes through read_word and write_word.
constexpr uint8_t kExpander = 0x27, kMux = 0x77, kChassisLogic = 0x58;
constexpr uint8_t kRegWatchdog = 0x1e, kRegLed = 0x24;

// Indexed by segment number, each entry the one-bit value that selects the segment. The order
// follows the board's wiring: segment 1 is 0x01 on wickfold and dunsel but 0x10 on kelmar.
constexpr uint8_t wickfold_mux_settings[8] = {0x80, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
constexpr uint8_t kelmar_mux_settings[7] = {0x80, 0x10, 0x04, 0x01, 0x20, 0x08, 0x02};
constexpr uint8_t dunsel_mux_settings[7] = {0x20, 0x01, 0x02, 0x04, 0x08, 0x10, 0x40};

// A value counts only while its flag is set. Clearing the flags makes the next selection read the
// part again before it decides whether a switch is needed.
bool iox_cached, mux_cached;
uint8_t iox_value, mux_value;

int recv_byte(uint8_t addr, uint8_t *v) { return smb_ctlr_read(addr, 0, SMB_F_BYTE, 1, v); }
int send_byte(uint8_t addr, uint8_t v) { return smb_ctlr_write(addr, v, SMB_F_BYTE, 1, &v); }

int read_word(uint8_t reg, uint16_t *v) {
  uint8_t b[2];
  int error = smb_ctlr_read(kChassisLogic, reg, SMB_F_FIXED, 2, b);
  // The low byte comes first on the bus: 0x04 then 0x01 gives 0x0104. On an error *v is left
  // untouched.
  if (error == 0) *v = static_cast<uint16_t>(b[0] | b[1] << 8);
  return error;
}

int write_word(uint8_t reg, uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  return smb_ctlr_write(kChassisLogic, reg, SMB_F_FIXED, 2, b);
}

// The multiplexer table of the board, by its assembly id.
const uint8_t *mux_table(int *n) {
  switch (this_re->assembly_id) {
    case 0x1c1: case 0x1bf: *n = 7; return kelmar_mux_settings;
    case 0x1f0: case 0x1f1: *n = 7; return dunsel_mux_settings;
    default: *n = 8; return wickfold_mux_settings;
  }
}

int retry(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data, int is_read) {
  return is_read ? smb_ctlr_read(req->addr, cmd, req->flags, count, data)
                 : smb_ctlr_write(req->addr, cmd, req->flags, count, data);
}
}  // namespace

extern "C" void chsmb_reset_cache(void) { iox_cached = mux_cached = false; }

extern "C" int chsmb_set_group(int group) {
  if (group < 0 || group > 15) return EINVAL;
  int error;
  if (!iox_cached) {
    if ((error = recv_byte(kExpander, &iox_value)) != 0) {
      kern_log(LOG_ERR, "IOX read failed\n");
      return error;
    }
    iox_cached = true;
  }
  // The low four bits hold the segment and the high four must survive a switch. With 0xa3 cached,
  // group 3 returns without a bus transfer and group 5 writes 0xa5.
  if ((iox_value & 0x0f) == group) return 0;
  if ((error = send_byte(kExpander, static_cast<uint8_t>((iox_value & 0xf0) | group))) != 0) {
    kern_log(LOG_ERR, "IOX set group failed 0x%x", group);
    return error;
  }
  // The switch is checked by reading the expander back, at most four times. Each read lands in
  // iox_value, so the cache follows what the expander reports and not what was sent.
  for (int i = 0; i < 4; i++) {
    if ((error = recv_byte(kExpander, &iox_value)) != 0) {
      kern_log(LOG_ERR, "IOX set group failed 0x%x", group);
      return error;
    }
    if ((iox_value & 0x0f) == group) return 0;
    kern_log(LOG_ERR, "SET_GRP failed group %x, value %x\n", group, iox_value);
  }
  kern_log(LOG_ERR, "SET_GRP failed group %x, value %x\n", group, iox_value);
  return 0;
}

extern "C" int brennic_set_group(int group) {
  if (group < 0 || group > 7) return EINVAL;
  int n;
  const uint8_t *table = mux_table(&n);
  // The seven-segment boards have no segment 7.
  if (group >= n) return EINVAL;
  int error;
  if (!mux_cached) {
    if ((error = recv_byte(kMux, &mux_value)) != 0) {
      kern_log(LOG_ERR, "SMB MUX read failed\n");
      return error;
    }
    mux_cached = true;
  }
  uint8_t v = table[group];
  // The whole byte is compared, unlike the expander's, because the multiplexer value carries
  // nothing but the selection.
  if (v == mux_value) return 0;
  mux_value = v;
  if ((error = send_byte(kMux, v)) != 0) {
    kern_log(LOG_ERR, "SMB MUX set group failed 0x%x", group);
    return error;
  }
  return 0;
}

extern "C" int chsmb_error_recovery(const struct smb_request *req, uint8_t cmd, int count, uint8_t *data,
                                    int is_read) {
  bool quiet = (req->flags & SMB_F_QUIET) != 0;
  uint16_t v;
  int error = read_word(kRegWatchdog, &v);
  if (error != 0) {
    kern_log(LOG_ALERT, "SMB bus in an unstable condition. Some device failed on the SMB bus");
    return error;
  }
  // A set bit 2 means no hang was caught, so the request simply failed and is not repeated. A
  // clear bit means a hang: the bit is set again with the others kept, 0x0012 becoming 0x0016, and
  // the request is repeated once, its result going to the caller.
  if (v & 0x04) {
    if (!quiet) kern_log(LOG_DEBUG, "SMB device not present?\n");
    return EIO;
  }
  if (!quiet) kern_log(LOG_CRIT, "SMB bus hang was detected. Some device on the SMB bus failed\n");
  if ((error = write_word(kRegWatchdog, static_cast<uint16_t>(v | 0x04))) != 0) {
    kern_log(LOG_CRIT, "Write to CPLD watch-dog failed");
    return error;
  }
  return retry(req, cmd, count, data, is_read);
}

// The pointer itself is the switch and the integer is ignored, so the handler registered with a
// null argument turns the LED off at shutdown whatever the shutdown flags are.
extern "C" void chsmb_online_led(void *arg, int) {
  bool on = arg != nullptr;
  if (write_word(kRegLed, on ? 4 : 0) != 0) kern_log(LOG_WARNING, "failed to set online LED to %s\n", on ? "ON" : "OFF");
}

extern "C" void chsmb_init(void) {
  // Both vectors go in before the LED is written, as that write is already an SMBus transfer.
  smb_hw_group_select_vector = this_re->set_group;
  smb_hw_error_recovery_vector = this_re->smb_error_recovery;
  static int on = 1;
  chsmb_online_led(&on, 0);
  EVENTHANDLER_REGISTER(shutdown_final, chsmb_online_led, nullptr, 0);
}

extern "C" void brennic_smb_init(void) { smb_hw_group_select_vector = this_re->set_group; }
