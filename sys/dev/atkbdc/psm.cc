// The PS/2 mouse on the i8042's auxiliary port: the device commands, the
// vendor identification sequences, packet synchronisation with its recovery
// ladder, each model's packets decoded into one movement-and-buttons status,
// and the "psm%d" (non-blocking) and "bpsm%d" (blocking) devices that serve
// the result at one of three levels.

#include "dev/atkbdc/psmvar.h"

#include "sys/param.h"
#include "sys/bus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/poll.h"
#include "sys/rman.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include "machine/clock.h"

#include "isa/isavar.h"

// Zero unless the loader tunable hw.psm.synaptics_support sets it. At zero enable_synaptics
// returns before sending a command, process_packet decodes no touchpad packets and
// MOUSE_SYN_GETHWINFO answers EINVAL.
int psm_synaptics_support;
int psm_loglevel;
// Runs of bad packets, without an accepted packet between them, after which psmintr resets the
// mouse at once instead of trying the milder steps first.
int psm_pkterrthresh = 2;

// Declared ahead of its SYSCTL_NODE near the end of the file, because synaptics_sysctls hangs its
// own node below it.
SYSCTL_DECL(_hw_psm);

namespace {

// Divides hz to give the delay of the soft interrupt: with hz at 100 and the value 20, a deferred
// packet is delivered 5 ticks later.
int psmhz = 20;
// After a sync error, packets that look right are still dropped until this much time has passed
// since the error.
int psmerrsecs = 2, psmerrusecs = 0;
// The gap psmintr compares with the time since the last soft interrupt. Within it a new packet is
// delivered at once; after a longer pause the soft interrupt is armed instead.
int psmsecs = 0, psmusecs = 500000;
// A touch must have peaked above this pressure to count as a tap.
int tap_threshold = 25;
// Microseconds, counted from the last packet without a finger, within which a touch must end to
// count as a tap.
int tap_timeout = 125000;

// A longer silence in the middle of a packet makes psmintr drop the bytes it has and start afresh.
constexpr int kInputTimeoutSecs = 2;

// Logs at this verbosity or above.
#define VLOG(level, args) \
  do {                    \
    if (psm_loglevel >= (level)) kern_log args; \
  } while (0)

devclass_t psm_devclass;

// psmattach stores the softc in si_drv1 of both nodes, so either one leads to the same state.
struct psm_softc *softc_of(struct cdev *dev) { return static_cast<struct psm_softc *>(dev->si_drv1); }
device_t device_of(struct psm_softc *sc) {
  devclass_t dc = devclass_find("psm");
  return dc != nullptr ? devclass_get_device(dc, sc->unit) : nullptr;
}
// psmattach gives bpsm the even minor and psm the odd one: unit 1 has bpsm1 at 2 and psm1 at 3.
bool blocking_node(struct cdev *dev) { return (minor(dev) & 1) == 0; }

// ---- device primitives ----

bool enable_aux_dev(KBDC k) {
  int res = send_aux_command(k, 0xf4);
  VLOG(2, (LOG_DEBUG, "psm: ENABLE_DEV return code:%04x\n", res));
  return res == PSM_ACK;
}

bool disable_aux_dev(KBDC k) {
  int res = send_aux_command(k, 0xf5);
  VLOG(2, (LOG_DEBUG, "psm: DISABLE_DEV return code:%04x\n", res));
  return res == PSM_ACK;
}

// Status (0xE9) or read data (0xEB): the number of bytes read.
int get_mouse_status(KBDC k, int *status, int data, int len) {
  int cmd = data ? 0xeb : 0xe9;
  // Anything still queued would be taken for the answer, so it is drained before the command goes
  // out.
  empty_aux_buffer(k, 5);
  int res = send_aux_command(k, cmd);
  VLOG(2, (LOG_DEBUG, "psm: SEND_AUX_DEV_%s return code:%04x\n", data ? "DATA" : "STATUS", res));
  if (res != PSM_ACK) return 0;
  int i = 0;
  for (; i < len; i++) {
    status[i] = read_aux_data(k);
    // A failed read ends the answer early. Callers compare the returned count with the length they
    // asked for, and use the bytes only when it is complete.
    if (status[i] < 0) break;
  }
  VLOG(2, (LOG_DEBUG, "psm: %s %02x %02x %02x\n", data ? "data" : "status", status[0], status[1], status[2]));
  return i;
}

// Gives the device's ID byte, or a negative value when the command is not acknowledged or no byte
// follows. Several identification probes depend on this ID changing after a sequence of rates.
int get_aux_id(KBDC k) {
  empty_aux_buffer(k, 5);
  int res = send_aux_command(k, 0xf2);
  VLOG(2, (LOG_DEBUG, "psm: SEND_DEV_ID return code:%04x\n", res));
  if (res != PSM_ACK) return -1;
  // Gives the device 10 ms to follow its acknowledgement with the ID.
  DELAY(10000);
  int id = read_aux_data(k);
  VLOG(2, (LOG_DEBUG, "psm: device ID: %04x\n", id));
  return id;
}

// Returns the rate itself on success and -1 on refusal. The probes compare the result with what
// they asked for, and callers that store it record -1 as an unknown rate.
int set_mouse_sampling_rate(KBDC k, int rate) {
  int res = send_aux_command_and_data(k, 0xf3, rate);
  VLOG(2, (LOG_DEBUG, "psm: SET_SAMPLING_RATE (%d) %04x\n", rate, res));
  return res == PSM_ACK ? rate : -1;
}

// Takes the device's own value, 0 to 3, and returns it or -1 in the same way as the rate. Since
// the argument has two bits, mouse_ext_command uses this command as its carrier.
int set_mouse_resolution(KBDC k, int val) {
  int res = send_aux_command_and_data(k, 0xe8, val);
  VLOG(2, (LOG_DEBUG, "psm: SET_RESOLUTION (%d) %04x\n", val, res));
  return res == PSM_ACK ? val : -1;
}

// Only 2 selects 2:1 scaling; any other value gives 1:1.
bool set_mouse_scaling(KBDC k, int scale) {
  int res = send_aux_command(k, scale == 2 ? 0xe7 : 0xe6);
  VLOG(2, (LOG_DEBUG, "psm: SET_SCALING%s return code:%04x\n", scale == 2 ? "21" : "11", res));
  return res == PSM_ACK;
}

bool set_mouse_mode(KBDC k) {
  int res = send_aux_command(k, 0xea);
  VLOG(2, (LOG_DEBUG, "psm: SET_STREAM_MODE return code:%04x\n", res));
  return res == PSM_ACK;
}

// A byte sent as four resolution commands, its 2-bit groups high first.
bool mouse_ext_command(KBDC k, int command) {
  // 0x39 is 00 11 10 01 in binary and goes out as resolutions 0, 3, 2, 1. One refused group ends
  // the sequence, since the device could not put the byte together without it.
  for (int i = 3; i >= 0; i--) {
    int c = (command >> (2 * i)) & 3;
    if (set_mouse_resolution(k, c) != c) return false;
  }
  return true;
}

int get_mouse_buttons(KBDC k) {
  int status[3];
  // Resolution 0 followed by three 1:1 scaling commands makes mice that know the sequence put
  // their button count in the second status byte, where the resolution would be. A zero there, or
  // any failure, counts as two buttons.
  if (set_mouse_resolution(k, 0) != 0) return 2;
  for (int i = 0; i < 3; i++)
    if (!set_mouse_scaling(k, 1)) return 2;
  if (get_mouse_status(k, status, 0, 3) < 3) return 2;
  return status[1] != 0 ? status[1] : 2;
}

void recover_from_error(KBDC k) {
  // Failures of the two tests are logged and not returned, so a caller still has to put the
  // command byte back, or give up, by itself.
  empty_both_buffers(k, 10);
  if (!test_controller(k)) kern_log(LOG_ERR, "psm: keyboard controller failed.\n");
  if (test_kbd_port(k) != 0) kern_log(LOG_ERR, "psm: keyboard port failed.\n");
}

bool restore_controller(KBDC k, int command_byte) {
  empty_both_buffers(k, 10);
  // The mask 0xff puts back the whole saved byte, unlike set_bits, which touches only the bits in
  // the device mask.
  if (!set_controller_command_byte(k, 0xff, command_byte)) {
    kern_log(LOG_ERR, "psm: failed to restore the keyboard controller command byte.\n");
    empty_both_buffers(k, 10);
    return false;
  }
  empty_both_buffers(k, 10);
  return true;
}

// ---- model identification ----

bool enable_groller(KBDC k, struct psm_softc *sc, int second) {
  int status[3];
  // Resolution 3 and three 1:1 scaling commands form the knock. A mouse that knows it answers the
  // status request with 0x33 and then the byte that tells the two models apart, 0x55 or 0x44.
  if (set_mouse_resolution(k, 3) != 3) return false;
  for (int i = 0; i < 3; i++)
    if (!set_mouse_scaling(k, 1)) return false;
  if (get_mouse_status(k, status, 0, 3) < 3) return false;
  if (status[1] != 0x33 || status[2] != second) return false;
  // With 0x55 the button count is left as it was, so the value psmprobe took from
  // get_mouse_buttons stands.
  if (second == 0x44) sc->hw.buttons = 4;
  return true;
}
bool enable_gmouse(KBDC k, struct psm_softc *sc) { return enable_groller(k, sc, 0x55); }
bool enable_netscroll(KBDC k, struct psm_softc *sc) { return enable_groller(k, sc, 0x44); }

// The extended Logitech packet: its check bits and its type.
bool mouseman_check(const unsigned char *p) {
  // The first byte needs bits 6 and 3, and the second has 11 on top and 10 at the bottom. Bits 3
  // and 2 of the second byte repeat the low two bits of the third: with p[2] at 0x01 the low
  // nibble of p[1] must be 0x06.
  return (p[0] & 0x48) == 0x48 && (p[1] & 0xc3) == 0xc2 && ((p[2] & 3) << 2 | 0x02) == (p[1] & 0x0f);
}
// The high two bits of the type come from p[0] and the low two from p[1]. The packet 0x48 0xd6
// 0x01 passes mouseman_check and is type 1.
int mouseman_type(const unsigned char *p) { return ((p[0] & 0x30) >> 2) | ((p[1] & 0x30) >> 4); }

// Sends the two knock bytes 0x39 and 0xdb, then asks for a movement packet instead of the status.
// A mouse that understood them answers with an extended packet of type 0.
bool enable_mmanplus(KBDC k, struct psm_softc *sc) {
  int data[3];
  if (!set_mouse_scaling(k, 1)) return false;
  if (!mouse_ext_command(k, 0x39) || !mouse_ext_command(k, 0xdb)) return false;
  if (get_mouse_status(k, data, 1, 3) < 3) return false;
  unsigned char p[3] = {static_cast<unsigned char>(data[0]), static_cast<unsigned char>(data[1]),
                        static_cast<unsigned char>(data[2])};
  if (!mouseman_check(p) || mouseman_type(p) != 0) return false;
  // The low byte keeps the device ID and the high byte takes the third byte of the answer;
  // psmattach prints the two halves separately.
  sc->hw.hwid &= 0x00ff;
  sc->hw.hwid |= data[2] << 8;
  return true;
}

template <size_t N>
bool rates(KBDC k, const int (&list)[N]) {
  // The rates have to arrive complete and in order to be recognised, so the first refusal ends the
  // attempt.
  for (int r : list)
    if (set_mouse_sampling_rate(k, r) != r) return false;
  return true;
}

// The rates 200, 200, 80 change the ID of this model to 4. Any other ID leaves hw untouched, and
// identify_model goes on to the next entry.
bool enable_msexplorer(KBDC k, struct psm_softc *sc) {
  if (!rates(k, {200, 200, 80})) return false;
  int id = get_aux_id(k);
  if (id != 4) return false;
  sc->hw.hwid = id;
  sc->hw.buttons = 5;
  // The knock's second half; its id answer is not the device's.
  static const int again[] = {200, 100, 80};
  // A refusal here only ends the loop. The ID 4 has already settled the model, so the result stays
  // true.
  for (int r : again)
    if (set_mouse_sampling_rate(k, r) != r) break;
  (void)get_aux_id(k);
  return true;
}

// Like the other rate knocks, but six rates long and answered by ID 6.
bool enable_4dmouse(KBDC k, struct psm_softc *sc) {
  if (!rates(k, {200, 100, 80, 60, 40, 20})) return false;
  int id = get_aux_id(k);
  if (id != 6) return false;
  sc->hw.hwid = id;
  sc->hw.buttons = 3;
  return true;
}

// Sends no knock of its own: the model shows by the ID it already reports, 8 for four buttons or
// 24 for three.
bool enable_4dplus(KBDC k, struct psm_softc *sc) {
  int id = get_aux_id(k);
  if (id != 8 && id != 24) return false;
  sc->hw.hwid = id;
  sc->hw.buttons = id == 8 ? 4 : 3;
  return true;
}

// The rates 200, 100, 80 change the ID to 3, which marks a mouse with a wheel and four-byte
// packets.
bool enable_msintelli(KBDC k, struct psm_softc *sc) {
  if (!rates(k, {200, 100, 80})) return false;
  int id = get_aux_id(k);
  if (id != 3) return false;
  sc->hw.hwid = id;
  sc->hw.buttons = 3;
  return true;
}

bool enable_aglide(KBDC k, struct psm_softc *) {
  int status[3];
  if (set_mouse_sampling_rate(k, 100) != 100) return false;
  if (set_mouse_resolution(k, 0) != 0) return false;
  for (int i = 0; i < 3; i++)
    if (!set_mouse_scaling(k, 2)) return false;
  if (get_mouse_status(k, status, 0, 3) < 3) return false;
  // An ordinary mouse would report the resolution 0 and rate 100 that were just set. A match needs
  // both values to differ from those.
  return status[1] != 0 && status[2] != 100;
}

bool enable_kmouse(KBDC k, struct psm_softc *) {
  int status[3];
  int id1 = get_aux_id(k);
  // Rate 10 must change the ID to 2. A device that reported 2 before as well, such as a trackball,
  // is turned away by the comparison below.
  if (set_mouse_sampling_rate(k, 10) != 10) return false;
  int id2 = get_aux_id(k);
  if (id1 == id2 || id2 != 2) return false;
  if (set_mouse_resolution(k, 0) != 0) return false;
  if (!rates(k, {20, 60, 40, 20, 20, 60, 40, 20, 20})) return false;
  if (get_mouse_status(k, status, 0, 3) < 3) return false;
  // Resolution 0 and rate 20 were the last values set, so a device that simply reports them back
  // is not this model.
  if (status[1] == 0 || status[2] == 20) return false;
  (void)disable_aux_dev(k);
  // The device was just told to stop sending; what it had already queued is dropped so that it
  // cannot mix with later answers.
  empty_aux_buffer(k, 5);
  return true;
}

bool enable_versapad(KBDC k, struct psm_softc *sc) {
  int status[3];
  (void)set_mouse_resolution(k, 2);
  (void)set_mouse_sampling_rate(k, 100);
  for (int i = 0; i < 4; i++) (void)set_mouse_scaling(k, 1);
  if (get_mouse_status(k, status, 0, 3) < 3) return false;
  // The status must read resolution 0 and rate 10, although 2 and 100 were requested above. That
  // difference is the signature, so the results of those requests are not checked.
  if (status[2] != 0x0a || status[1] != 0) return false;
  (void)set_mouse_scaling(k, 1);
  // These flags make psmresume act on this model and run the full doinitialize after a suspend.
  sc->config |= PSM_CONFIG_HOOKRESUME | PSM_CONFIG_INITAFTERSUSPEND;
  return true;
}

void synaptics_sysctls(struct psm_softc *sc);

// Each query is an argument byte sent by mouse_ext_command, followed by a status request whose
// three bytes are the answer. The queries for version, model, capabilities and mode run in that
// order, and any failure leaves the model unclaimed.
bool enable_synaptics(KBDC k, struct psm_softc *sc) {
  int status[3];
  if (!psm_synaptics_support) return false;
  synaptics_sysctls(sc);
  (void)disable_aux_dev(k);
  sc->hw.buttons = 3;
  synapticshw_t &syn = sc->synhw;
  // Cleared first, so that capability bits not read below, as on a pad without extended
  // capabilities, stay zero.
  syn = synapticshw_t{};
  if (!set_mouse_scaling(k, 1) || !mouse_ext_command(k, 0x00)) return false;
  // 0x47 in the middle byte marks an answer from this kind of touchpad; an ordinary mouse would
  // have its resolution there.
  if (get_mouse_status(k, status, 0, 3) != 3 || status[1] != 0x47) return false;
  syn.infoMinor = status[0];
  syn.infoMajor = status[2] & 0x0f;
  VLOG(2, (LOG_DEBUG, "Synaptics Touchpad v%d.%d\n", syn.infoMajor, syn.infoMinor));
  if (syn.infoMajor < 4) {
    printf("  Unsupported (pre-v4) Touchpad detected\n");
    return false;
  }
  if (!mouse_ext_command(k, 0x03) || get_mouse_status(k, status, 0, 3) != 3) return false;
  // In the model answer the low bit of the middle byte has to be clear. The remaining seven bits
  // become infoHardware.
  if (status[1] & 0x01) {
    printf("  Failed to read model information\n");
    return false;
  }
  syn.infoRot180 = (status[0] & 0x80) >> 7;
  syn.infoPortrait = (status[0] & 0x40) >> 6;
  syn.infoSensor = status[0] & 0x3f;
  syn.infoHardware = (status[1] & 0xfe) >> 1;
  syn.infoNewAbs = (status[2] & 0x80) >> 7;
  syn.capPen = (status[2] & 0x40) >> 6;
  syn.infoSimplC = (status[2] & 0x20) >> 5;
  syn.infoGeometry = status[2] & 0x0f;
  if (psm_loglevel > 1) {
    printf("  Model information:\n");
    printf("   infoRot180: %d\n", syn.infoRot180);
    printf("   infoPortrait: %d\n", syn.infoPortrait);
    printf("   infoSensor: %d\n", syn.infoSensor);
    printf("   infoHardware: %d\n", syn.infoHardware);
    printf("   infoNewAbs: %d\n", syn.infoNewAbs);
    printf("   capPen: %d\n", syn.capPen);
    printf("   infoSimplC: %d\n", syn.infoSimplC);
    printf("   infoGeometry: %d\n", syn.infoGeometry);
  }
  if (!mouse_ext_command(k, 0x02) || get_mouse_status(k, status, 0, 3) != 3) return false;
  if (status[1] != 0x47) {
    printf("  Failed to read extended capability bits\n");
    return false;
  }
  // The further capability bits count only when this one is set, and synaptics_packet takes w from
  // the packet under the same condition.
  syn.capExtended = (status[0] & 0x80) >> 7;
  if (syn.capExtended) {
    syn.capPassthrough = (status[2] & 0x80) >> 7;
    syn.capSleep = (status[2] & 0x10) >> 4;
    syn.capFourButtons = (status[2] & 0x08) >> 3;
    syn.capMultiFinger = (status[2] & 0x02) >> 1;
    syn.capPalmDetect = status[2] & 0x01;
    if (psm_loglevel > 1) {
      printf("  Extended capabilities:\n");
      printf("   capExtended: %d\n", syn.capExtended);
      printf("   capPassthrough: %d\n", syn.capPassthrough);
      printf("   capSleep: %d\n", syn.capSleep);
      printf("   capFourButtons: %d\n", syn.capFourButtons);
      printf("   capMultiFinger: %d\n", syn.capMultiFinger);
      printf("   capPalmDetect: %d\n", syn.capPalmDetect);
    }
    // Any of bits 4 to 6 announces more buttons, counted in the high nibble of the next answer:
    // 0x20 there gives 3 + 2 = 5.
    if (status[0] & 0x70) {
      if (!mouse_ext_command(k, 0x09) || get_mouse_status(k, status, 0, 3) != 3) return false;
      sc->hw.buttons = 3 + (status[1] >> 4);
      if (psm_loglevel > 1) printf("  Additional Buttons: %d\n", sc->hw.buttons - 3);
    }
  } else if (psm_loglevel > 1) {
    printf("  No extended capabilities\n");
  }
  // The mode answer is checked for its 0x47 marker only; its other bytes are not used.
  if (!mouse_ext_command(k, 0x01) || get_mouse_status(k, status, 0, 3) != 3) return false;
  if (status[1] != 0x47) {
    printf("  Failed to read mode byte\n");
    return false;
  }
  // The mode byte is sent as four resolution groups, and the sampling rate of 20 that follows
  // makes the pad store it. Bit 0 asks for w in each packet and is set only for pads with extended
  // capabilities.
  if (!mouse_ext_command(k, syn.capExtended ? 0xc1 : 0xc0)) return false;
  (void)set_mouse_sampling_rate(k, 20);
  if (syn.capFourButtons) sc->hw.buttons = 4;
  return true;
}

// One row per model: how to recognise it and how psmintr has to frame its packets.
struct vendortype {
  int model;
  const char *name;
  // Bits of the first byte that stay the same from packet to packet. psmintr learns their value
  // from one packet and checks the following ones against it.
  unsigned char syncmask;
  // Bytes in a packet as the device sends it, which can differ from what a reader gets at levels 0
  // and 1.
  int packetsize;
  // Null only in the generic row at the end, which identify_model returns without calling it.
  bool (*probefunc)(KBDC, struct psm_softc *);
};

// The order matters, as each probe leaves behind the rates and resolutions it sent. enable_4dplus
// only reads the ID, and so sees the state that the probes before it left.
const vendortype vendortypes[] = {
    {MOUSE_MODEL_NET, "NetMouse/NetScroll Optical", 0x08, 4, enable_gmouse},
    {MOUSE_MODEL_NETSCROLL, "NetScroll", 0xc8, 6, enable_netscroll},
    {MOUSE_MODEL_MOUSEMANPLUS, "MouseMan+", 0x08, 3, enable_mmanplus},
    {MOUSE_MODEL_EXPLORER, "IntelliMouse Explorer", 0x08, 4, enable_msexplorer},
    {MOUSE_MODEL_4D, "4D Mouse", 0x08, 3, enable_4dmouse},
    {MOUSE_MODEL_4DPLUS, "4D+ Mouse", 0xc8, 3, enable_4dplus},
    {MOUSE_MODEL_INTELLI, "IntelliMouse", 0x08, 4, enable_msintelli},
    {MOUSE_MODEL_GLIDEPOINT, "GlidePoint", 0xc0, 3, enable_aglide},
    {MOUSE_MODEL_THINK, "ThinkingMouse", 0x80, 3, enable_kmouse},
    {MOUSE_MODEL_VERSAPAD, "VersaPad", 0xe8, 6, enable_versapad},
    {MOUSE_MODEL_SYNAPTICS, "Synaptics Touchpad", 0xc0, 6, enable_synaptics},
    {MOUSE_MODEL_GENERIC, "Generic PS/2 mouse", 0xc0, 3, nullptr},
};
constexpr int kVendors = sizeof vendortypes / sizeof vendortypes[0];

// The first model of the table that identifies itself, the generic one last.
const vendortype *identify_model(KBDC k, struct psm_softc *sc) {
  // Stops short of the last row, whose probe function is null.
  for (int i = 0; i < kVendors - 1; i++) {
    if (vendortypes[i].probefunc(k, sc)) {
      VLOG(2, (LOG_DEBUG, "psm%d: found %s\n", sc->unit, vendortypes[i].name));
      return &vendortypes[i];
    }
  }
  return &vendortypes[kVendors - 1];
}

void synaptics_sysctls(struct psm_softc *sc) {
  // Written on each call, so an identification during reinitialize also brings back these
  // defaults. The nodes themselves are added once, which the test of syninfo_tree ensures.
  sc->syn_directional_scrolls = 1;
  sc->syn_low_speed_threshold = 20;
  sc->syn_min_movement = 2;
  sc->syn_squelch_level = 3;
  if (sc->syninfo_tree != nullptr) return;
  (void)sysctl_ctx_init(&sc->syninfo_ctx);
  sc->syninfo_tree = SYSCTL_ADD_NODE(&sc->syninfo_ctx, SYSCTL_STATIC_CHILDREN(_hw_psm), OID_AUTO, "synaptics",
                                     CTLFLAG_RD, nullptr, "Synaptics TouchPad");
  // Without the node the defaults above still apply; they just cannot be changed from outside.
  if (sc->syninfo_tree == nullptr) return;
  struct sysctl_oid_list *kids = SYSCTL_CHILDREN(sc->syninfo_tree);
  (void)SYSCTL_ADD_INT(&sc->syninfo_ctx, kids, OID_AUTO, "directional_scrolls", CTLFLAG_RW,
                       &sc->syn_directional_scrolls, 0, "directional pad scrolls (1=yes  0=3rd button)");
  (void)SYSCTL_ADD_INT(&sc->syninfo_ctx, kids, OID_AUTO, "low_speed_threshold", CTLFLAG_RW,
                       &sc->syn_low_speed_threshold, 0, "threshold between low and hi speed positioning");
  (void)SYSCTL_ADD_INT(&sc->syninfo_ctx, kids, OID_AUTO, "min_movement", CTLFLAG_RW,
                       &sc->syn_min_movement, 0, "ignore touchpad movements less than this");
  (void)SYSCTL_ADD_INT(&sc->syninfo_ctx, kids, OID_AUTO, "squelch_level", CTLFLAG_RW,
                       &sc->syn_squelch_level, 0, "squelch level for synaptics touchpads");
}

// ---- queues ----

void flush_packets(struct psm_softc *sc) {
  // Drops both the finished packets that await the soft interrupt and the partial one at
  // pqueue_end. The ring position stays where it is.
  sc->pqueue_start = sc->pqueue_end;
  sc->pqueue[sc->pqueue_end].inputbytes = 0;
}

// Beyond flush_packets this rewinds the ring and forgets the error history. A zero lastinputerror
// means that no error has been seen, and psmintr tests for that.
void clear_packets(struct psm_softc *sc) {
  sc->pqueue_start = sc->pqueue_end = 0;
  for (struct psm_packetbuf &p : sc->pqueue) p.inputbytes = 0;
  sc->syncerrors = sc->pkterrors = 0;
  sc->lastinputerror = timeval{0, 0};
  sc->cmdcount = sc->lasterr = 0;
  sc->inputtimeout = timeval{0, 0};
}

// Everything that one open gathers: output bytes, status, finger tracking and packets. psmopen
// calls it so that a new reader starts without leftovers.
void clear_state(struct psm_softc *sc) {
  sc->queue.count = sc->queue.head = sc->queue.tail = 0;
  sc->status = mousestatus_t{};
  sc->button = 0;
  sc->flags &= ~PSM_FLAGS_FINGERDOWN;
  sc->xold = sc->yold = sc->xaverage = sc->yaverage = 0;
  sc->squelch = sc->zmax = 0;
  clear_packets(sc);
}

// ---- open, close, re-initialisation ----

// The command-byte bits of both drivers set as one: the keyboard's as `kbd`
// says, the mouse's as `aux` says.
bool set_bits(struct psm_softc *sc, int value) {
  // The device mask includes the mouse's bits only once psmprobe has succeeded, which is why the
  // probe passes its mask explicitly instead of calling this.
  return set_controller_command_byte(sc->kbdc, kbdc_get_device_mask(sc->kbdc), value) != 0;
}

// The caller holds the controller lock and passes the command byte it read before shutting off the
// keyboard port. On failure that byte is put back here; on success its keyboard bits are merged
// with an enabled aux port.
int doopen(struct psm_softc *sc, int command_byte) {
  KBDC k = sc->kbdc;
  sc->watchdog = 0;
  if (!enable_aux_dev(k)) {
    recover_from_error(k);
    (void)restore_controller(k, command_byte);
    // From here on psmopen answers ENXIO and psmread EIO.
    sc->state &= ~PSM_VALID;
    kern_log(LOG_ERR, "psm%d: failed to enable the device (doopen).\n", sc->unit);
    return EIO;
  }
  int stat[3];
  if (get_mouse_status(k, stat, 0, 3) < 3)
    kern_log(LOG_DEBUG, "psm%d: failed to get status (doopen).\n", sc->unit);
  // The aux interrupt comes on last. Until then the device's answers are read directly by the code
  // above and are not consumed by psmintr.
  if (!set_bits(sc, (command_byte & KBD_KBD_CONTROL_BITS) | KBD_ENABLE_AUX_PORT | KBD_ENABLE_AUX_INT)) {
    (void)disable_aux_dev(k);
    (void)restore_controller(k, command_byte);
    kern_log(LOG_ERR, "psm%d: failed to enable the aux interrupt (doopen).\n", sc->unit);
    return EIO;
  }
  // Starts the watchdog, which from then on rearms itself once a second.
  sc->callout = timeout(psmtimeout, sc, hz);
  return 0;
}

// Repeats the device part of psmprobe for a mouse that is already attached, with the settings in
// mode. The caller holds the lock and has turned the keyboard port and the aux interrupt off.
bool doinitialize(struct psm_softc *sc, mousemode_t *mode) {
  KBDC k = sc->kbdc;
  int stat[3];
  int t = test_aux_port(k);
  switch (t) {
    // Zero is the expected result. The values 1 to 3 and an acknowledge byte are logged and
    // accepted; any other result fails unless the configuration says to ignore port errors.
    case 0:
      break;
    case 1:
    case 2:
    case 3:
    case PSM_ACK:
      VLOG(1, (LOG_DEBUG, "psm%d: strange result for test aux port (%d).\n", sc->unit, t));
      break;
    default:
      recover_from_error(k);
      if (!(sc->config & PSM_CONFIG_IGNPORTERROR)) return false;
      break;
  }
  if (!(sc->config & PSM_CONFIG_NORESET)) {
    if (!reset_aux_dev(k)) {
      recover_from_error(k);
      return false;
    }
  }
  // Switching the device on and off again proves that it acknowledges commands, and leaves it
  // silent for the identification.
  if (!enable_aux_dev(k) || !disable_aux_dev(k)) return false;
  empty_both_buffers(k, 10);
  // Identification is run again for its effect on the device, since a reset takes it out of its
  // extended packet format. The model it finds is not stored; the one from psmprobe stays.
  if (!(sc->config & PSM_CONFIG_NOIDPROBE)) {
    sc->hw.hwid = get_aux_id(k) & 0xff;
    if (get_mouse_buttons(k) < 0) return false;
    (void)identify_model(k, sc);
  }
  // Unknown values, 0 or less for the rate and negative for the resolution, are not sent. A
  // refused value comes back as -1 and is skipped next time.
  if (mode->rate > 0) mode->rate = set_mouse_sampling_rate(k, mode->rate);
  if (mode->resolution >= 0) mode->resolution = set_mouse_resolution(k, mode->resolution);
  (void)set_mouse_scaling(k, 1);
  (void)set_mouse_mode(k);
  // The constant bits are learned anew from the first complete packet.
  sc->flags |= PSM_NEED_SYNCBITS;
  if (get_mouse_status(k, stat, 0, 3) < 3)
    kern_log(LOG_DEBUG, "psm%d: failed to get status (doinitialize).\n", sc->unit);
  return true;
}

// Used by psmresume and, after repeated sync errors, by psmintr. With doinit false the device is
// stopped and, if open, enabled again, without a reset or a new identification.
int reinitialize(struct psm_softc *sc, bool doinit) {
  KBDC k = sc->kbdc;
  // When the controller is in use elsewhere nothing has been touched yet, so EIO leaves the state
  // as it was.
  if (!kbdc_lock(k, 1)) return EIO;
  sc->watchdog = 0;
  // The watchdog must not fire while the device is being set up. doopen starts it again if the
  // mouse is open.
  untimeout(psmtimeout, sc, sc->callout);
  sc->callout.callout = nullptr;
  empty_both_buffers(k, 10);
  int c = get_controller_command_byte(k);
  VLOG(2, (LOG_DEBUG, "psm%d: current command byte: %04x (reinitialize).\n", sc->unit, c));
  // The keyboard port goes off as well, so that keystrokes do not arrive among the mouse's
  // answers.
  if (c == -1 || !set_bits(sc, KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT | KBD_ENABLE_AUX_PORT | KBD_DISABLE_AUX_INT)) {
    (void)kbdc_lock(k, 0);
    kern_log(LOG_ERR, "psm%d: unable to set the command byte (reinitialize).\n", sc->unit);
    return EIO;
  }
  if (sc->state & PSM_VALID) {
    (void)disable_aux_dev(k);
    empty_aux_buffer(k, 10);
  }
  flush_packets(sc);
  sc->syncerrors = sc->pkterrors = 0;
  int err = 0;
  if (doinit && !doinitialize(sc, &sc->mode)) {
    (void)restore_controller(k, c);
    sc->state &= ~PSM_VALID;
    kern_log(LOG_ERR, "psm%d: the aux device has gone! (reinitialize).\n", sc->unit);
    err = ENXIO;
  }
  // An open mouse goes back to work through doopen, which also restores the keyboard bits from c.
  // If it is closed, or the initialisation failed, the branch below turns the aux port off and
  // gives the keyboard its bits back.
  if (err == 0 && (sc->state & PSM_OPEN)) {
    if (doopen(sc, c) != 0) {
      kern_log(LOG_ERR, "psm%d: failed to enable the device (reinitialize).\n", sc->unit);
      err = ENXIO;
    }
  } else if (!set_bits(sc, (c & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT | KBD_DISABLE_AUX_INT)) {
    kern_log(LOG_ERR, "psm%d: failed to disable the aux port (reinitialize).\n", sc->unit);
    err = EIO;
  }
  (void)kbdc_lock(k, 0);
  return err;
}

// ---- the bus driver ----

int irq_of(device_t dev) {
  // Allocates the interrupt without activating it, reads its number and releases it at once. A
  // result of -1 means there is none to be had.
  int rid = KBDC_RID_AUX;
  struct rman_resource *res = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE);
  if (res == nullptr) return -1;
  int irq = static_cast<int>(rman_get_start(res));
  (void)bus_release_resource(dev, SYS_RES_IRQ, rid, res);
  return irq;
}

void psmidentify(driver_t *, device_t parent) {
  int unit = device_get_unit(parent);
  device_t psm = device_find_child(parent, "psm", -1);
  // The child is added only when none exists, so a repeated identify does not create a second
  // mouse.
  if (psm == nullptr) psm = BUS_ADD_CHILD(parent, KBDC_RID_AUX, "psm", unit);
  if (psm == nullptr) return;
  uint32_t start, count;
  // Zero means that an interrupt is already recorded, and that one takes precedence over the one
  // from Plug and Play.
  if (bus_get_resource(psm, SYS_RES_IRQ, KBDC_RID_AUX, &start, &count) == 0) return;
  // The interrupt a Plug and Play port of that unit found.
  devclass_t dc = devclass_find("psmcpnp");
  device_t pnp = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
  if (pnp != nullptr && bus_get_resource(pnp, SYS_RES_IRQ, 0, &start, &count) == 0)
    (void)bus_set_resource(psm, SYS_RES_IRQ, KBDC_RID_AUX, start, 1);
}

// The probe's failure once the command byte was changed: it goes back.
int probe_fail(struct psm_softc *sc, int command_byte, int error) {
  (void)restore_controller(sc->kbdc, command_byte);
  (void)kbdc_lock(sc->kbdc, 0);
  return error;
}

// Runs under the controller lock with the keyboard port off. It tests the port, resets and
// identifies the device, records its defaults, and leaves the aux port disabled until psmopen.
// Each failure after the command byte was read puts that byte back, if it was changed, and
// releases the lock.
int psmprobe(device_t dev) {
  int unit = device_get_unit(dev);
  auto *sc = static_cast<struct psm_softc *>(device_get_softc(dev));
  if (irq_of(dev) < 0) {
    if (bootverbose) device_printf(dev, "unable to allocate IRQ\n");
    return ENXIO;
  }
  sc->unit = unit;
  sc->kbdc = atkbdc_open(device_get_unit(device_get_parent(dev)));
  if (sc->kbdc == nullptr) return ENXIO;
  sc->config = static_cast<int>(device_get_flags(dev) & 0xffff);
  sc->flags = 0;
  // Raised for the length of the probe only. Every exit after this line has to pass through out,
  // which lowers it again.
  if (bootverbose) ++psm_loglevel;
  device_set_desc(dev, "PS/2 Mouse");
  int error = ENXIO;
  KBDC k = sc->kbdc;
  int stat[3];
  int mask, c, i;
  if (!kbdc_lock(k, 1)) {
    printf("psm%d: unable to lock the controller.\n", unit);
    goto out;
  }
  empty_both_buffers(k, 10);
  // Only computed here; the device mask itself changes at the very end, so a failed probe leaves
  // it alone.
  mask = kbdc_get_device_mask(k) & ~KBD_AUX_CONTROL_BITS;
  c = get_controller_command_byte(k);
  if (c == -1) {
    printf("psm%d: unable to get the current command byte value.\n", unit);
    (void)kbdc_lock(k, 0);
    goto out;
  }
  if (!set_controller_command_byte(k, KBD_KBD_CONTROL_BITS | KBD_AUX_CONTROL_BITS,
                                   KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT | KBD_ENABLE_AUX_PORT |
                                       KBD_DISABLE_AUX_INT)) {
    printf("psm%d: unable to set the command byte.\n", unit);
    error = probe_fail(sc, c, ENXIO);
    goto out;
  }
  (void)write_controller_command(k, 0xa8);  // the auxiliary port on
  switch (i = test_aux_port(k)) {
    case 0:
      break;
    case 1:
    case 2:
    case 3:
    case PSM_ACK:
      VLOG(1, (LOG_DEBUG, "psm%d: strange result for test aux port (%d).\n", unit, i));
      break;
    default:
      recover_from_error(k);
      if (sc->config & PSM_CONFIG_IGNPORTERROR) break;
      (void)restore_controller(k, c);
      printf("psm%d: the aux port is not functioning (%d).\n", unit, i);
      (void)kbdc_lock(k, 0);
      goto out;
  }
  if (!(sc->config & PSM_CONFIG_NORESET)) {
    // A failure of the first reset ends the probe.
    if (!reset_aux_dev(k)) {
      recover_from_error(k);
      (void)restore_controller(k, c);
      printf("psm%d: failed to reset the aux device.\n", unit);
      (void)kbdc_lock(k, 0);
      goto out;
    }
    // The second reset is allowed to fail: it is logged and the probe goes on.
    if (!reset_aux_dev(k)) {
      recover_from_error(k);
      VLOG(2, (LOG_DEBUG, "psm%d: failed to reset the aux device (2).\n", unit));
    }
  }
  if (!enable_aux_dev(k) || !disable_aux_dev(k)) {
    (void)restore_controller(k, c);
    printf("psm%d: failed to enable the aux device.\n", unit);
    (void)kbdc_lock(k, 0);
    goto out;
  }
  // The third status byte is the sampling rate and the second the resolution. They become the
  // defaults, with -1 for unknown when the status cannot be read.
  if (get_mouse_status(k, stat, 0, 3) >= 3) {
    sc->dflt_mode.rate = sc->mode.rate = stat[2];
    sc->dflt_mode.resolution = sc->mode.resolution = stat[1];
  } else {
    sc->dflt_mode.rate = sc->mode.rate = -1;
    sc->dflt_mode.resolution = sc->mode.resolution = -1;
  }
  sc->hw.iftype = MOUSE_IF_PS2;
  sc->hw.hwid = get_aux_id(k);
  switch (sc->hw.hwid) {
    case 2: sc->hw.type = MOUSE_TRACKBALL; break;
    case 0:
    case 3:
    case 4:
    case 6:
    case 8: sc->hw.type = MOUSE_MOUSE; break;
    default: sc->hw.type = MOUSE_UNKNOWN; break;
  }
  {
    const vendortype *v;
    // With identification turned off the mouse is taken as a generic one with two buttons, and no
    // vendor sequence is sent.
    if (sc->config & PSM_CONFIG_NOIDPROBE) {
      sc->hw.buttons = 2;
      v = &vendortypes[kVendors - 1];
    } else {
      sc->hw.buttons = get_mouse_buttons(k);
      v = identify_model(k, sc);
    }
    sc->hw.model = v->model;
    sc->dflt_mode.level = 0;
    sc->dflt_mode.packetsize = MOUSE_PS2_PACKETSIZE;
    sc->dflt_mode.accelfactor = (sc->config & PSM_CONFIG_ACCEL) >> 4;
    // A zero mask makes every first byte match, as the learned bits are then zero too. That turns
    // the sync check in psmintr off.
    if (sc->config & PSM_CONFIG_NOCHECKSYNC)
      sc->dflt_mode.syncmask[0] = 0;
    else
      sc->dflt_mode.syncmask[0] = v->syncmask;
    // With this option process_packet reads the tap bit as a button, so it changes in normal use
    // and must not count as a sync bit.
    if (sc->config & PSM_CONFIG_FORCETAP) sc->dflt_mode.syncmask[0] &= ~MOUSE_PS2_TAP;
    sc->dflt_mode.syncmask[1] = 0;
    // The copy comes first and the packet size after it: dflt_mode keeps the standard size, while
    // mode holds the size that psmintr collects.
    sc->mode = sc->dflt_mode;
    sc->mode.packetsize = v->packetsize;
  }
  // The option holds the resolution plus one, so that zero can mean not configured: 1 asks for
  // resolution 0.
  if (sc->config & PSM_CONFIG_RESOLUTION)
    sc->mode.resolution = set_mouse_resolution(k, (sc->config & PSM_CONFIG_RESOLUTION) - 1);
  else if (sc->mode.resolution >= 0)
    sc->mode.resolution = set_mouse_resolution(k, sc->dflt_mode.resolution);
  if (sc->mode.rate > 0) sc->mode.rate = set_mouse_sampling_rate(k, sc->dflt_mode.rate);
  (void)set_mouse_scaling(k, 1);
  sc->flags |= PSM_NEED_SYNCBITS;
  // What the device now reports replaces what was requested, so the recorded defaults are values
  // it really uses.
  if (get_mouse_status(k, stat, 0, 3) < 3) {
    printf("psm%d: failed to get status.\n", unit);
  } else {
    sc->dflt_mode.rate = sc->mode.rate = stat[2];
    sc->dflt_mode.resolution = sc->mode.resolution = stat[1];
  }
  // The keyboard gets back the bits it had at the start, and the aux port and its interrupt stay
  // off until an open.
  if (!set_controller_command_byte(k, KBD_KBD_CONTROL_BITS | KBD_AUX_CONTROL_BITS,
                                   (c & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT | KBD_DISABLE_AUX_INT)) {
    (void)restore_controller(k, c);
    printf("psm%d: unable to set the command byte.\n", unit);
    (void)kbdc_lock(k, 0);
    goto out;
  }
  // From here set_bits also covers the mouse's bits, which the open, close and ioctl paths need.
  kbdc_set_device_mask(k, mask | KBD_AUX_CONTROL_BITS);
  (void)kbdc_lock(k, 0);
  error = 0;
out:
  if (bootverbose) --psm_loglevel;
  return error;
}

// Takes the interrupt for good and creates the two nodes. The device itself stays disabled, so the
// mouse's data starts with psmopen.
int psmattach(device_t dev) {
  int unit = device_get_unit(dev);
  auto *sc = static_cast<struct psm_softc *>(device_get_softc(dev));
  sc->state = PSM_VALID;
  int rid = KBDC_RID_AUX;
  sc->intr = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE | RF_ACTIVE);
  if (sc->intr == nullptr) return ENXIO;
  int error = bus_setup_intr(dev, sc->intr, INTR_TYPE_TTY, psmintr, sc, &sc->ih);
  // The interrupt is given back here because a failed attach leaves nothing else to release it.
  if (error != 0) {
    (void)bus_release_resource(dev, SYS_RES_IRQ, rid, sc->intr);
    sc->intr = nullptr;
    return error;
  }
  sc->dev = make_dev(&psm_cdevsw, unit * 2 + 1, UID_ROOT, GID_WHEEL, 0666, "psm%d", unit);
  sc->bdev = make_dev(&psm_cdevsw, unit * 2, UID_ROOT, GID_WHEEL, 0666, "bpsm%d", unit);
  // Both nodes lead to the same softc, and softc_of depends on this assignment.
  sc->dev->si_drv1 = sc->bdev->si_drv1 = sc;
  if (bootverbose) ++psm_loglevel;
  if (psm_loglevel < 1) {
    printf("psm%d: model %s, device ID %d\n", unit, model_name(sc->hw.model), sc->hw.hwid & 0x00ff);
  } else {
    printf("psm%d: model %s, device ID %d-%02x, %d buttons\n", unit, model_name(sc->hw.model),
           sc->hw.hwid & 0x00ff, sc->hw.hwid >> 8, sc->hw.buttons);
    printf("psm%d: config:%08x, flags:%08x, packet size:%d\n", unit, sc->config, sc->flags, sc->mode.packetsize);
    printf("psm%d: syncmask:%02x, syncbits:%02x\n", unit, sc->mode.syncmask[0], sc->mode.syncmask[1]);
  }
  if (bootverbose) --psm_loglevel;
  return 0;
}

int psmdetach(device_t dev) {
  auto *sc = static_cast<struct psm_softc *>(device_get_softc(dev));
  if (sc->state & PSM_OPEN) return EBUSY;
  // The handler goes first, so that psmintr no longer runs while the nodes are taken away.
  if (sc->intr != nullptr) {
    (void)bus_teardown_intr(dev, sc->intr, sc->ih);
    (void)bus_release_resource(dev, SYS_RES_IRQ, KBDC_RID_AUX, sc->intr);
    sc->intr = nullptr;
  }
  if (sc->dev != nullptr) destroy_dev(sc->dev);
  if (sc->bdev != nullptr) destroy_dev(sc->bdev);
  sc->dev = sc->bdev = nullptr;
  if (sc->syninfo_tree != nullptr) (void)sysctl_ctx_free(&sc->syninfo_ctx);
  sc->syninfo_tree = nullptr;
  return 0;
}

int psmresume(device_t dev) {
  auto *sc = static_cast<struct psm_softc *>(device_get_softc(dev));
  VLOG(2, (LOG_NOTICE, "psm%d: system resume hook called.\n", sc->unit));
  // Without this option, which enable_versapad also sets, a resume does nothing to the mouse.
  if (!(sc->config & PSM_CONFIG_HOOKRESUME)) return 0;
  int err = reinitialize(sc, (sc->config & PSM_CONFIG_INITAFTERSUSPEND) != 0);
  // A reader asleep on a mouse that did not come back is woken, finds PSM_VALID clear and returns
  // EIO instead of waiting for ever.
  if ((sc->state & PSM_ASLP) && !(sc->state & PSM_VALID)) {
    sc->state &= ~PSM_ASLP;
    wakeup(sc);
  }
  VLOG(2, (LOG_DEBUG, "psm%d: system resume hook exiting.\n", sc->unit));
  return err;
}

// ---- the character device ----

int psmopen(struct cdev *dev, int, int, struct thread *) {
  struct psm_softc *sc = softc_of(dev);
  if (sc == nullptr || !(sc->state & PSM_VALID)) return ENXIO;
  // One open at a time for both nodes together, since they share one output queue.
  if (sc->state & PSM_OPEN) return EBUSY;
  device_t d = device_of(sc);
  // Marks the device as in use. Each failure below has to undo this, which the fail label does;
  // after success psmclose does it.
  if (d != nullptr) device_busy(d);
  // A level chosen through an ioctl lasts until the next open, which starts from the default
  // again.
  sc->mode.level = sc->dflt_mode.level;
  sc->mode.protocol = sc->dflt_mode.protocol;
  sc->watchdog = 0;
  clear_state(sc);
  KBDC k = sc->kbdc;
  int err = EIO;
  if (!kbdc_lock(k, 1)) goto fail;
  {
    int command_byte = get_controller_command_byte(k);
    if (command_byte == -1 ||
        !set_bits(sc, KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT | KBD_ENABLE_AUX_PORT | KBD_DISABLE_AUX_INT)) {
      (void)kbdc_lock(k, 0);
      kern_log(LOG_ERR, "psm%d: unable to set the command byte (psmopen).\n", sc->unit);
      goto fail;
    }
    // Set only after doopen succeeded and before the lock is released; bytes that arrive earlier
    // are read and thrown away by psmintr.
    err = doopen(sc, command_byte);
    if (err == 0) sc->state |= PSM_OPEN;
    (void)kbdc_lock(k, 0);
  }
  if (err == 0) return 0;
fail:
  if (d != nullptr) device_unbusy(d);
  return err;
}

// Shuts down in the reverse order of the open: interrupt off, timers stopped, device disabled,
// then the aux port off and the keyboard bits restored. If the lock or the command byte cannot be
// had it returns EIO and the mouse stays open.
int psmclose(struct cdev *dev, int, int, struct thread *) {
  struct psm_softc *sc = softc_of(dev);
  KBDC k = sc->kbdc;
  if (!kbdc_lock(k, 1)) return EIO;
  int command_byte = get_controller_command_byte(k);
  if (command_byte == -1) {
    (void)kbdc_lock(k, 0);
    return EIO;
  }
  if (!set_bits(sc, KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT | KBD_ENABLE_AUX_PORT | KBD_DISABLE_AUX_INT))
    kern_log(LOG_ERR, "psm%d: failed to disable the aux int (psmclose).\n", sc->unit);
  untimeout(psmtimeout, sc, sc->callout);
  sc->callout.callout = nullptr;
  // A soft interrupt still pending would otherwise run after the close.
  if (sc->state & PSM_SOFTARMED) {
    untimeout(psmsoftintr, sc, sc->softcallout);
    sc->state &= ~PSM_SOFTARMED;
  }
  empty_both_buffers(k, 10);
  // A device already marked as gone is not spoken to; only the controller is set back.
  if (sc->state & PSM_VALID) {
    int stat[3];
    if (!disable_aux_dev(k)) kern_log(LOG_ERR, "psm%d: failed to disable the device (psmclose).\n", sc->unit);
    if (get_mouse_status(k, stat, 0, 3) < 3)
      kern_log(LOG_DEBUG, "psm%d: failed to get status (psmclose).\n", sc->unit);
  }
  if (!set_bits(sc, (command_byte & KBD_KBD_CONTROL_BITS) | KBD_DISABLE_AUX_PORT | KBD_DISABLE_AUX_INT))
    kern_log(LOG_ERR, "psm%d: failed to disable the aux port (psmclose).\n", sc->unit);
  empty_aux_buffer(k, 10);
  sc->state &= ~PSM_OPEN;
  (void)kbdc_lock(k, 0);
  device_t d = device_of(sc);
  if (d != nullptr) device_unbusy(d);
  return 0;
}

int psmread(struct cdev *dev, struct uio *uio, int) {
  struct psm_softc *sc = softc_of(dev);
  unsigned char buf[PSM_SMALLBUFSIZE];
  if (!(sc->state & PSM_VALID)) return EIO;
  // Tested in a loop, because a wakeup does not promise that there is data: psmsoftintr also wakes
  // the reader when a packet was skipped.
  while (sc->queue.count <= 0) {
    if (!blocking_node(dev)) return EWOULDBLOCK;
    // psmsoftintr and psmresume call wakeup only while this flag is set.
    sc->state |= PSM_ASLP;
    int error = tsleep(sc, PZERO | PCATCH, "psmrea", 0);
    sc->state &= ~PSM_ASLP;
    if (error != 0) return error;
    if (!(sc->state & PSM_VALID)) return EIO;
  }
  int error = 0;
  while (sc->queue.count > 0 && uio->remaining > 0) {
    int l = imin(sc->queue.count, static_cast<int>(uio->remaining));
    if (l > PSM_SMALLBUFSIZE) l = PSM_SMALLBUFSIZE;
    // The bytes wrap round the end of the ring. With 3 bytes left before the end and 8 to copy, 3
    // come from the head and 5 from the start of the buffer.
    if (l > PSM_BUFSIZE - sc->queue.head) {
      int part = PSM_BUFSIZE - sc->queue.head;
      memcpy(buf, &sc->queue.buf[sc->queue.head], static_cast<size_t>(part));
      memcpy(&buf[part], sc->queue.buf, static_cast<size_t>(l - part));
    } else {
      memcpy(buf, &sc->queue.buf[sc->queue.head], static_cast<size_t>(l));
    }
    // The bytes leave the queue before uiomove, which may sleep while new packets are added. If
    // the copy fails they are not put back.
    sc->queue.count -= l;
    sc->queue.head = (sc->queue.head + l) % PSM_BUFSIZE;
    error = uiomove(buf, l, uio);
    if (error != 0) break;
  }
  return error;
}

int psmpoll(struct cdev *dev, int events, struct thread *td) {
  struct psm_softc *sc = softc_of(dev);
  int revents = 0;
  if (events & (POLLIN | POLLRDNORM)) {
    // Ready as soon as one byte is queued. Otherwise the caller is recorded, and psmsoftintr
    // notifies it through selwakeuppri; other events are not reported.
    if (sc->queue.count > 0)
      revents |= events & (POLLIN | POLLRDNORM);
    else
      selrecord(td, &sc->rsel);
  }
  return revents;
}

// Stops the mouse's packets while the driver talks to it.
int block_mouse_data(struct psm_softc *sc, int *c) {
  KBDC k = sc->kbdc;
  // On success the lock stays held and *c holds the old command byte, so each successful call
  // needs a matching unblock_mouse_data.
  if (!kbdc_lock(k, 1)) return EIO;
  *c = get_controller_command_byte(k);
  if (*c == -1 ||
      !set_bits(sc, KBD_DISABLE_KBD_PORT | KBD_DISABLE_KBD_INT | KBD_ENABLE_AUX_PORT | KBD_DISABLE_AUX_INT)) {
    (void)kbdc_lock(k, 0);
    return EIO;
  }
  empty_aux_buffer(k, 0);
  (void)read_aux_data_no_wait(k);
  // Part of a packet may already be in, and its remaining bytes were just drained. Dropping it
  // lets the next byte begin a new packet.
  flush_packets(sc);
  sc->pqueue_start = sc->pqueue_end = 0;
  sc->pqueue[0].inputbytes = 0;
  return 0;
}

int unblock_mouse_data(struct psm_softc *sc, int c) {
  KBDC k = sc->kbdc;
  empty_aux_buffer(k, 0);
  int error = 0;
  // Brings back the port and interrupt bits as they were before block_mouse_data, so a closed
  // mouse stays disabled.
  if (!set_bits(sc, c & kbdc_get_device_mask(k))) error = EIO;
  (void)kbdc_lock(k, 0);
  return error;
}

// A requested resolution as the device's value (-2 - the record's form).
int resolution_of(int r, int dflt, int current, int *out) {
  // Positive values are dots per inch, sorted into four steps: 200 to 254 is high, 100 to 199
  // medium high, 50 to 99 medium low and 1 to 49 low. Negative codes go straight to the
  // conversion: MOUSE_GETMODE gives device value 3 as -5, and -2 - -5 is 3 again.
  if (r >= 255) return EINVAL;
  if (r >= 200)
    r = MOUSE_RES_HIGH;
  else if (r >= 100)
    r = MOUSE_RES_MEDIUMHIGH;
  else if (r >= 50)
    r = MOUSE_RES_MEDIUMLOW;
  else if (r > 0)
    r = MOUSE_RES_LOW;
  if (r == MOUSE_RES_DEFAULT)
    *out = dflt;
  else if (r == MOUSE_RES_UNKNOWN)
    *out = current;
  else
    *out = -2 - r;
  return 0;
}

// Fills in the defaults and current values, checks every field, and only then stops the mouse. A
// bad request therefore returns EINVAL with the device and the mode unchanged.
int set_mode(struct psm_softc *sc, mousemode_t *m) {
  if (m->rate > 255) return EINVAL;
  int rate;
  // Zero asks for the default rate and -1 keeps the current one; other negative rates are refused.
  if (m->rate == 0)
    rate = sc->dflt_mode.rate;
  else if (m->rate == -1)
    rate = sc->mode.rate;
  else if (m->rate < 0)
    return EINVAL;
  else
    rate = m->rate;
  int res;
  if (resolution_of(m->resolution, sc->dflt_mode.resolution, sc->mode.resolution, &res) != 0) return EINVAL;
  int level = m->level == -1 ? sc->mode.level : m->level;
  if (level < 0 || level > 2) return EINVAL;
  int accel = m->accelfactor == -1 ? sc->mode.accelfactor : m->accelfactor;
  if (accel < 0) return EINVAL;
  int c;
  int error = block_mouse_data(sc, &c);
  if (error != 0) return error;
  KBDC k = sc->kbdc;
  if (rate > 0) rate = set_mouse_sampling_rate(k, rate);
  if (res >= 0) res = set_mouse_resolution(k, res);
  (void)set_mouse_scaling(k, 1);
  int stat[3];
  // The device may have settled on other values than those sent, so its own report is stored when
  // it can be read.
  if (get_mouse_status(k, stat, 0, 3) >= 3) {
    rate = stat[2];
    res = stat[1];
  }
  sc->mode.rate = rate;
  sc->mode.resolution = res;
  sc->mode.accelfactor = accel;
  sc->mode.level = level;
  // The first packet after the change teaches psmintr the constant bits again.
  sc->flags |= PSM_NEED_SYNCBITS;
  return unblock_mouse_data(sc, c);
}

int psmioctl(struct cdev *dev, u_long cmd, caddr_t addr, int, struct thread *) {
  struct psm_softc *sc = softc_of(dev);
  switch (cmd) {
    case OLD_MOUSE_GETHWINFO: {
      auto *hw = reinterpret_cast<struct old_mousehw *>(addr);
      hw->buttons = sc->hw.buttons;
      hw->iftype = sc->hw.iftype;
      hw->type = sc->hw.type;
      hw->hwid = sc->hw.hwid & 0x00ff;
      return 0;
    }
    case MOUSE_GETHWINFO:
      *reinterpret_cast<mousehw_t *>(addr) = sc->hw;
      // At level 0 the reader gets plain PS/2 packets whatever the hardware is, so the model is
      // given as generic to match.
      if (sc->mode.level == 0) reinterpret_cast<mousehw_t *>(addr)->model = MOUSE_MODEL_GENERIC;
      return 0;
    case OLD_MOUSE_GETMODE: {
      auto *m = reinterpret_cast<struct old_mousemode *>(addr);
      m->protocol = sc->mode.level == 1 ? MOUSE_PROTO_SYSMOUSE : MOUSE_PROTO_PS2;
      m->rate = sc->mode.rate;
      m->resolution = sc->mode.resolution;
      m->accelfactor = sc->mode.accelfactor;
      return 0;
    }
    case MOUSE_GETMODE: {
      auto *m = reinterpret_cast<mousemode_t *>(addr);
      *m = sc->mode;
      // Until a packet has taught the driver the constant bits there is nothing to check against,
      // so both bytes are given as zero. Level 1 overrides them below, as its packets are built by
      // the driver.
      if (sc->flags & PSM_NEED_SYNCBITS) m->syncmask[0] = m->syncmask[1] = 0;
      // Turns the device's 0 to 3 into the record's -2 to -5; resolution_of turns it back.
      m->resolution = -2 - m->resolution;
      switch (m->level) {
        case 0:
          m->protocol = MOUSE_PROTO_PS2;
          m->packetsize = MOUSE_PS2_PACKETSIZE;
          break;
        case 1:
          m->protocol = MOUSE_PROTO_SYSMOUSE;
          m->packetsize = MOUSE_SYS_PACKETSIZE;
          m->syncmask[0] = MOUSE_SYS_SYNCMASK;
          m->syncmask[1] = MOUSE_SYS_SYNC;
          break;
        // Level 2 passes the device's own packets on, so the native packet size and sync bytes
        // stay as copied.
        default:
          m->protocol = MOUSE_PROTO_PS2;
          break;
      }
      return 0;
    }
    case OLD_MOUSE_SETMODE:
    case MOUSE_SETMODE: {
      mousemode_t m = {};
      if (cmd == OLD_MOUSE_SETMODE) {
        auto *o = reinterpret_cast<struct old_mousemode *>(addr);
        m.rate = o->rate;
        // The old record counts resolutions from 1. A value of 3 becomes -4 here, which
        // resolution_of turns into device value 2.
        m.resolution = o->resolution > 0 ? -o->resolution - 1 : o->resolution;
        m.accelfactor = o->accelfactor;
        // The old record is not used for the level, so -1 keeps the current one.
        m.level = -1;
      } else {
        m = *reinterpret_cast<mousemode_t *>(addr);
      }
      return set_mode(sc, &m);
    }
    case MOUSE_GETLEVEL:
      *reinterpret_cast<int *>(addr) = sc->mode.level;
      return 0;
    case MOUSE_SETLEVEL: {
      int level = *reinterpret_cast<int *>(addr);
      if (level < 0 || level > 2) return EINVAL;
      sc->mode.level = level;
      return 0;
    }
    case MOUSE_GETSTATUS: {
      *reinterpret_cast<mousestatus_t *>(addr) = sc->status;
      // Reading the status starts a new accumulation. The live button state in sc->button is a
      // separate field and is not cleared, so process_packet still detects changes correctly.
      sc->status.flags = 0;
      sc->status.obutton = sc->status.button;
      sc->status.button = 0;
      sc->status.dx = sc->status.dy = sc->status.dz = 0;
      return 0;
    }
    case MOUSE_GETVARS: {
      auto *v = reinterpret_cast<mousevar_t *>(addr);
      *v = mousevar_t{};
      v->var[0] = MOUSE_VARS_PS2_SIG;
      v->var[1] = sc->config;
      v->var[2] = sc->flags;
      return 0;
    }
    case MOUSE_SETVARS:
      return ENODEV;
    case MOUSE_READSTATE:
    case MOUSE_READDATA: {
      auto *d = reinterpret_cast<mousedata_t *>(addr);
      // The length must fit the record's buffer. Zero or less reads nothing and ends as EIO below.
      if (d->len > static_cast<int>(sizeof d->buf / sizeof d->buf[0])) return EINVAL;
      int c;
      int error = block_mouse_data(sc, &c);
      if (error != 0) return error;
      d->len = get_mouse_status(sc->kbdc, d->buf, cmd == MOUSE_READDATA, d->len);
      if (d->len <= 0) error = EIO;
      // The mouse is unblocked even after a failed read, as the lock is still held. The first
      // error is the one returned.
      int e2 = unblock_mouse_data(sc, c);
      return error != 0 ? error : e2;
    }
    case MOUSE_SYN_GETHWINFO:
      if (psm_synaptics_support && sc->hw.model == MOUSE_MODEL_SYNAPTICS) {
        *reinterpret_cast<synapticshw_t *>(addr) = sc->synhw;
        return 0;
      }
      return EINVAL;
    default:
      return ENOTTY;
  }
}

// ---- packet decoding ----

int iabs(int v) { return v < 0 ? -v : v; }
// Reads the low bits of v as a signed number: with 4 bits, 0x0f becomes 15 - 16 = -1 and 0x07
// stays 7. Bits above that width must already be masked off.
int sext(int v, int bits) { return (v & (1 << (bits - 1))) ? v - (1 << bits) : v; }
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// A touchpad packet: false when it is to be skipped.
bool synaptics_packet(struct psm_softc *sc, unsigned char *p, mousestatus_t *ms, int *x, int *y) {
  // The first byte must look like 10xx0xxx and the fourth like 11xx0xxx; otherwise the six bytes
  // are not one touchpad packet.
  if ((p[0] & 0xc8) != 0x80 || (p[3] & 0xc8) != 0xc0) return false;
  const synapticshw_t &syn = sc->synhw;
  // w is put together from three places: bits 5 and 4 of p[0], bit 2 of p[0] and bit 2 of p[3].
  // With p[0] at 0x94 and p[3] at 0xc4 it is 4 + 2 + 1 = 7. Pads without extended capabilities get
  // a fixed 4, which counts as one finger below.
  int w = syn.capExtended ? ((p[0] & 0x30) >> 2) | ((p[0] & 0x04) >> 1) | ((p[3] & 0x04) >> 2) : 4;
  int guest = 0;
  // A packet from a device connected through the touchpad: p[1] has its buttons and sign bits,
  // p[4] and p[5] its movement. It returns before the finger tracking, so a touch in progress is
  // not disturbed.
  if (w == 3 && syn.capPassthrough) {
    if (p[1] & 0x01) guest |= MOUSE_BUTTON1DOWN;
    if (p[1] & 0x04) guest |= MOUSE_BUTTON2DOWN;
    if (p[1] & 0x02) guest |= MOUSE_BUTTON3DOWN;
    *x = (p[1] & 0x10) ? p[4] - 256 : p[4];
    *y = (p[1] & 0x20) ? p[5] - 256 : p[5];
    ms->dz = 0;
    ms->button = guest;
    return true;
  }
  int touch = 0;
  if (p[0] & 0x01) touch |= MOUSE_BUTTON1DOWN;
  if (p[0] & 0x02) touch |= MOUSE_BUTTON3DOWN;
  if (syn.capFourButtons) {
    // The extra buttons share bits with the main ones and count only when p[3] has the bit set and
    // p[0] does not.
    if ((p[3] & 0x01) && !(p[0] & 0x01)) touch |= MOUSE_BUTTON4DOWN;
    if ((p[3] & 0x02) && !(p[0] & 0x02)) touch |= MOUSE_BUTTON5DOWN;
  }
  if (p[3] & 0x02) {
    // The low bits of p[4] and p[5] become buttons 4 to 7, or any one of the low four bits of
    // either becomes the middle button.
    if (sc->syn_directional_scrolls) {
      if (p[4] & 0x01) touch |= MOUSE_BUTTON4DOWN;
      if (p[5] & 0x01) touch |= MOUSE_BUTTON5DOWN;
      if (p[4] & 0x02) touch |= MOUSE_BUTTON6DOWN;
      if (p[5] & 0x02) touch |= MOUSE_BUTTON7DOWN;
    } else if ((p[4] & 0x0f) || (p[5] & 0x0f)) {
      touch |= MOUSE_BUTTON2DOWN;
    }
  }
  ms->button = touch | guest;
  struct timeval now;
  getmicrouptime(&now);
  int pressure = p[2];
  // No usable finger: w outside 4 to 7, or a pressure below 16 or from 200 up.
  if (w < 4 || w > 7 || pressure < 16 || pressure >= 200) {
    sc->flags &= ~PSM_FLAGS_FINGERDOWN;
    // The touch that just ended was a tap if it pressed hard enough and ended before the deadline
    // set by the last packet without a finger. w then picks the button: 0 the right, 1 the middle,
    // others the left. Clearing zmax below releases it with the next packet.
    if (sc->zmax > tap_threshold && timevalcmp(&now, &sc->taptimeout, <=)) {
      if (w == 0)
        ms->button |= MOUSE_BUTTON3DOWN;
      else if (w == 1)
        ms->button |= MOUSE_BUTTON2DOWN;
      else
        ms->button |= MOUSE_BUTTON1DOWN;
    }
    sc->zmax = 0;
    sc->taptimeout = now;
    struct timeval add = {tap_timeout / 1000000, tap_timeout % 1000000};
    timevaladd(&sc->taptimeout, &add);
    *x = *y = 0;
  } else {
    // Each coordinate has 13 bits: eight in p[4] or p[5], four in a nibble of p[1] and the top one
    // in p[3]. With p[1] 0x12, p[3] 0xd0, p[4] 0x34 and p[5] 0x56, x is 0x1234 and y is 0x0156.
    int x0 = p[4] | (((p[1] & 0x0f) | (p[3] & 0x10)) << 8);
    int y0 = p[5] | ((p[1] & 0xf0) << 4) | ((p[3] & 0x20) << 7);
    if (sc->flags & PSM_FLAGS_FINGERDOWN) {
      int dxp = x0 - sc->xold, dyp = y0 - sc->yold;
      // A running average without a value yet starts from this difference.
      if (sc->xaverage == 0) sc->xaverage = dxp;
      if (sc->yaverage == 0) sc->yaverage = dyp;
      int oxa = sc->xaverage, oya = sc->yaverage;
      sc->xaverage = (sc->xaverage + dxp) / 2;
      sc->yaverage = (sc->yaverage + dyp) / 2;
      // Fast movement goes a quarter of the way to the new position and is scaled by 10/85. From
      // 1000 to 1400, nx is 1100 and x is 100 * 10 / 85 = 11; the position kept is 1100, so later
      // packets make up the rest. Slow movement gives single steps, and none within
      // syn_min_movement.
      if (iabs(dxp) > sc->syn_low_speed_threshold || iabs(dyp) > sc->syn_low_speed_threshold) {
        int nx = (sc->xold * 3 + x0) / 4, ny = (sc->yold * 3 + y0) / 4;
        *x = (nx - sc->xold) * 10 / 85;
        *y = (ny - sc->yold) * 10 / 85;
        x0 = nx, y0 = ny;
      } else {
        *x = dxp > sc->syn_min_movement ? 1 : dxp < -sc->syn_min_movement ? -1 : 0;
        *y = dyp > sc->syn_min_movement ? 1 : dyp < -sc->syn_min_movement ? -1 : 0;
      }
      // Grows by at least one per packet. At the default level of 3, with steady averages, two
      // packets report no movement and the third passes and starts the count again.
      sc->squelch += (iabs(sc->xaverage - oxa) & iabs(sc->yaverage - oya)) + 1;
      if (sc->squelch < sc->syn_squelch_level)
        *x = *y = 0;
      else
        sc->squelch = 0;
    } else {
      // The first packet of a touch only sets the position, so a finger put down elsewhere does
      // not make the pointer jump.
      sc->flags |= PSM_FLAGS_FINGERDOWN;
      sc->xaverage = sc->yaverage = 0;
      *x = *y = 0;
    }
    sc->xold = x0;
    sc->yold = y0;
    if (pressure > sc->zmax) sc->zmax = pressure;
  }
  // Buttons 4 and 5 double as the wheel, one step per packet for as long as they are held.
  ms->dz = (ms->button & MOUSE_BUTTON4DOWN) ? -1 : (ms->button & MOUSE_BUTTON5DOWN) ? 1 : 0;
  return true;
}

// Indexed by the low three bits of a PS/2 first byte, which run left, right, middle, whereas
// button 2 is the middle one here. Index 3, left and right, gives buttons 1 and 3.
const int butmap[8] = {0,
                       MOUSE_BUTTON1DOWN,
                       MOUSE_BUTTON3DOWN,
                       MOUSE_BUTTON1DOWN | MOUSE_BUTTON3DOWN,
                       MOUSE_BUTTON2DOWN,
                       MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN,
                       MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN,
                       MOUSE_BUTTON1DOWN | MOUSE_BUTTON2DOWN | MOUSE_BUTTON3DOWN};

// One committed packet into the status and the output queue.
void process_packet(struct psm_softc *sc, struct psm_packetbuf *pb) {
  // Points into the packet ring itself: at levels 0 and 1 the outgoing packet is built over the
  // raw one, so all decoding has to be finished before that.
  unsigned char *p = pb->ipacket;
  mousestatus_t ms = {};
  int c = p[0];
  // On this model bit 6 of the first byte stands for the top bit of p[1]. It has to be merged
  // before x is computed: 0x05 becomes 0x85, or 133.
  if (sc->hw.model == MOUSE_MODEL_THINK && (c & 0x40)) p[1] |= 0x80;
  ms.button = butmap[c & MOUSE_PS2_BUTTONS];
  // The tap bit works the other way round: clear means tapped.
  if (((sc->config & PSM_CONFIG_FORCETAP) || sc->hw.model == MOUSE_MODEL_GLIDEPOINT) && !(c & MOUSE_PS2_TAP))
    ms.button |= MOUSE_BUTTON4DOWN;
  // Movement is nine bits wide with the sign in the first byte: p[1] at 0xfb with the sign set is
  // 251 - 256 = -5.
  int x = (c & MOUSE_PS2_XNEG) ? p[1] - 256 : p[1];
  int y = (c & MOUSE_PS2_YNEG) ? p[2] - 256 : p[2];
  ms.dz = 0;
  // The sign bits acceleration uses; some models give their own.
  bool xneg = (c & MOUSE_PS2_XNEG) != 0, yneg = (c & MOUSE_PS2_YNEG) != 0;
  switch (sc->hw.model) {
    case MOUSE_MODEL_NETSCROLL:
      if (p[3] & 0x02) ms.button |= MOUSE_BUTTON4DOWN;
      if (p[3] & 0x01) ms.button |= MOUSE_BUTTON5DOWN;
      ms.dz = (p[3] & 0x10) ? p[4] - 256 : p[4];
      break;
    case MOUSE_MODEL_NET:
    case MOUSE_MODEL_INTELLI:
      if (c & 0x40) ms.button |= MOUSE_BUTTON4DOWN;
      if (c & 0x80) ms.button |= MOUSE_BUTTON5DOWN;
      ms.dz = static_cast<signed char>(p[3]);
      // Larger counts are not taken as wheel movement and are dropped.
      if (ms.dz < -6 || ms.dz > 6) ms.dz = 0;
      break;
    case MOUSE_MODEL_THINK:
      if (c & 0x08) ms.button |= MOUSE_BUTTON4DOWN;
      break;
    case MOUSE_MODEL_MOUSEMANPLUS:
      // Extended packets look like a large move to the right. mouseman_check makes p[1] at least
      // 0xc2, so without a sign bit x is at least 194, above the 191 tested here.
      if ((c & 0x48) == 0x48 && iabs(x) > 191 && mouseman_check(p)) {
        switch (mouseman_type(p)) {
          case 1:
            // For the packet 0x48 0xd6 0x01 the low nibble of p[2] gives a wheel step of 1. With
            // bit 7 set the count is not used, while the button bits still are.
            ms.dz = (p[2] & 0x80) ? 0 : sext(p[2] & 0x0f, 4);
            if (p[2] & 0x10) ms.button |= MOUSE_BUTTON4DOWN;
            if (p[2] & 0x20) ms.button |= MOUSE_BUTTON5DOWN;
            break;
          case 2:
            if (p[2] < 16)
              ms.dz = (p[2] & 0x08) ? -2 : (p[2] & 0x0f) ? 2 : 0;
            else
              ms.dz = (p[2] & 0x80) ? -1 : 1;
            break;
          default:
            VLOG(1, (LOG_DEBUG, "psmintr: unknown PS2++ packet type %d: 0x%02x 0x%02x 0x%02x\n", mouseman_type(p),
                     p[0], p[1], p[2]));
            // An unknown type tells nothing about the buttons, so the previous state is kept and
            // no change is reported.
            ms.button = sc->button;
            break;
        }
        // The bytes held wheel and buttons, not movement.
        x = y = 0;
      } else {
        // Ordinary packets cannot carry the extra buttons, so their last known state is kept.
        // Without this a held extra button would seem released at the next movement.
        ms.button |= sc->button & MOUSE_EXTBUTTONS;
      }
      break;
    case MOUSE_MODEL_VERSAPAD: {
      // This pad has its own button layout, so what the standard decoding found is discarded.
      ms.button = 0;
      if (c & 0x01) ms.button |= MOUSE_BUTTON3DOWN;
      if (c & 0x04) ms.button |= MOUSE_BUTTON1DOWN;
      if (c & 0x02) ms.button |= MOUSE_BUTTON4DOWN;
      if (c & 0x10) {
        // Positions are 12-bit signed numbers with their high bits in the two nibbles of p[4]:
        // 0x0f there and 0xfe in p[1] give 0xffe, or -2.
        int x0 = sext(((p[4] & 0x0f) << 8) | p[1], 12);
        int y0 = sext(((p[4] & 0xf0) << 4) | p[2], 12);
        if (sc->flags & PSM_FLAGS_FINGERDOWN) {
          // The pad reports positions, so movement is the difference from the last one, with x
          // reversed. Each difference is then brought one step closer to zero: 5 becomes 4, and 1
          // or -1 becomes 0.
          x = sc->xold - x0;
          y = y0 - sc->yold;
          x += x < 0 ? 1 : x > 0 ? -1 : 0;
          y += y < 0 ? 1 : y > 0 ? -1 : 0;
        } else {
          sc->flags |= PSM_FLAGS_FINGERDOWN;
          x = y = 0;
        }
        sc->xold = x0;
        sc->yold = y0;
      } else {
        sc->flags &= ~PSM_FLAGS_FINGERDOWN;
        x = y = 0;
      }
      // The sign bits of the first byte mean other things on this pad, so acceleration takes the
      // signs from the result.
      xneg = x < 0;
      yneg = y < 0;
      break;
    }
    case MOUSE_MODEL_EXPLORER:
      if (p[3] & 0x10) ms.button |= MOUSE_BUTTON4DOWN;
      if (p[3] & 0x20) ms.button |= MOUSE_BUTTON5DOWN;
      ms.dz = sext(p[3] & 0x0f, 4);
      break;
    case MOUSE_MODEL_4D:
      // The usual sign bits belong to the wheel code on this model, so each movement byte carries
      // its own sign.
      x = static_cast<signed char>(p[1]);
      y = static_cast<signed char>(p[2]);
      switch (c & 0xf0) {
        case 0x10: ms.dz = 1; break;
        case 0x30: ms.dz = -1; break;
        case 0x40: ms.dz = 2; break;
        case 0xc0: ms.dz = -2; break;
        default: ms.dz = 0; break;
      }
      break;
    case MOUSE_MODEL_4DPLUS:
      // Both values below -240 mark a wheel packet. p[2] is then under 16, and its low four bits
      // are one button and a 3-bit signed count: 7 is a step of -1.
      if (x < -240 && y < -240) {
        if (p[2] & 0x08) ms.button |= MOUSE_BUTTON4DOWN;
        ms.dz = sext(p[2] & 0x07, 3);
        x = y = 0;
      } else {
        ms.button |= sc->button & MOUSE_EXTBUTTONS;
      }
      break;
    case MOUSE_MODEL_SYNAPTICS:
      if (psm_synaptics_support) {
        // A skipped packet returns here, before the status, the watchdog and the output queue are
        // touched.
        if (!synaptics_packet(sc, p, &ms, &x, &y)) return;
        xneg = x < 0;
        yneg = y < 0;
      }
      break;
    default:
      break;
  }
  int a = sc->mode.accelfactor;
  // The movement is squared and divided by the factor, so fast moves gain more. With a factor of
  // 2, -3 becomes 9 / 2 = 4 and then -4, as squaring loses the sign. A result of 0 is raised to 1
  // so that slow movement is not lost.
  if (a > 0) {
    if (x != 0) {
      x = x * x / a;
      if (x == 0) x = 1;
      if (xneg) x = -x;
    }
    if (y != 0) {
      y = y * y / a;
      if (y == 0) y = 1;
      if (yneg) y = -y;
    }
  }
  ms.dx = x;
  ms.dy = y;
  // The exclusive or marks exactly the buttons that changed, so it has to come before sc->button
  // is replaced.
  ms.flags = ((x || y || ms.dz) ? MOUSE_POSCHANGED : 0) | (sc->button ^ ms.button);
  ms.obutton = sc->button;
  sc->button = ms.button;

  // At level 2 the raw packet goes out with this length; the branches below set their own.
  int len = pb->inputbytes;
  if (sc->mode.level < 2) {
    if (sc->mode.level == 0) {
      int b = ms.button;
      // Plain PS/2 packets have three buttons, so button 4, which a tap also reports, is sent as
      // the left one.
      if (b & MOUSE_BUTTON4DOWN) b |= MOUSE_BUTTON1DOWN;
      p[0] = MOUSE_PS2_SYNC;
      if (b & MOUSE_BUTTON1DOWN) p[0] |= MOUSE_PS2_BUTTON1DOWN;
      if (b & MOUSE_BUTTON3DOWN) p[0] |= MOUSE_PS2_BUTTON3DOWN;
      if (b & MOUSE_BUTTON2DOWN) p[0] |= MOUSE_PS2_BUTTON2DOWN;
      // Nine bits is all the format holds. -256 goes out as a zero byte with its sign bit set.
      int dx = clamp(x, -256, 255), dy = clamp(y, -256, 255);
      if (dx < 0) p[0] |= MOUSE_PS2_XNEG;
      if (dy < 0) p[0] |= MOUSE_PS2_YNEG;
      p[1] = static_cast<unsigned char>(dx & 0xff);
      p[2] = static_cast<unsigned char>(dy & 0xff);
      len = MOUSE_PS2_PACKETSIZE;
    } else {
      int b = ms.button;
      p[0] = MOUSE_SYS_SYNC;
      // This format marks buttons that are up, so each bit is the inverse of the state.
      if (!(b & MOUSE_BUTTON1DOWN)) p[0] |= MOUSE_SYS_BUTTON1UP;
      if (!(b & MOUSE_BUTTON2DOWN)) p[0] |= MOUSE_SYS_BUTTON2UP;
      if (!(b & MOUSE_BUTTON3DOWN)) p[0] |= MOUSE_SYS_BUTTON3UP;
      int dx = clamp(x, -256, 255), dy = clamp(y, -256, 255), dz = clamp(ms.dz, -128, 127);
      // Each movement is split into two bytes that the reader adds up: 5 goes as 2 and 3, -5 as -3
      // and -2. The wheel is split likewise, into 7-bit halves.
      p[1] = static_cast<unsigned char>(dx >> 1);
      p[3] = static_cast<unsigned char>(dx - (dx >> 1));
      p[2] = static_cast<unsigned char>(dy >> 1);
      p[4] = static_cast<unsigned char>(dy - (dy >> 1));
      p[5] = static_cast<unsigned char>((dz >> 1) & 0x7f);
      p[6] = static_cast<unsigned char>((dz - (dz >> 1)) & 0x7f);
      p[7] = static_cast<unsigned char>((~b >> 3) & MOUSE_SYS_EXTBUTTONS);
      len = MOUSE_SYS_PACKETSIZE;
    }
  }
  // Adds up until MOUSE_GETSTATUS clears it, whether or not the packet still fits the output
  // queue.
  sc->status.flags |= ms.flags;
  sc->status.dx += ms.dx;
  sc->status.dy += ms.dy;
  sc->status.dz += ms.dz;
  sc->status.button = ms.button;
  // Shows psmtimeout that packets are arriving.
  sc->watchdog = 0;
  if (sc->queue.count + len > PSM_BUFSIZE) return;  // the reader is behind: the packet is dropped
  // A packet that meets the end of the ring is stored in two parts, the second at the start of the
  // buffer.
  int l = imin(len, PSM_BUFSIZE - sc->queue.tail);
  memcpy(&sc->queue.buf[sc->queue.tail], p, static_cast<size_t>(l));
  if (len > l) memcpy(sc->queue.buf, &p[l], static_cast<size_t>(len - l));
  sc->queue.tail = (sc->queue.tail + len) % PSM_BUFSIZE;
  sc->queue.count += len;
}

SYSCTL_NODE(_debug, OID_AUTO, psm, CTLFLAG_RD, nullptr, "ps/2 mouse");
SYSCTL_INT(_debug_psm, OID_AUTO, loglevel, CTLFLAG_RW, &psm_loglevel, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, hz, CTLFLAG_RW, &psmhz, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, errsecs, CTLFLAG_RW, &psmerrsecs, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, errusecs, CTLFLAG_RW, &psmerrusecs, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, secs, CTLFLAG_RW, &psmsecs, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, usecs, CTLFLAG_RW, &psmusecs, 0, "");
SYSCTL_INT(_debug_psm, OID_AUTO, pkterrthresh, CTLFLAG_RW, &psm_pkterrthresh, 0, "");
// Values the loader can set before the driver starts. Synaptics support can be set only this way,
// as it has to be known when psmprobe identifies the device.
TUNABLE_INT("debug.psm.loglevel", &psm_loglevel);
TUNABLE_INT("hw.psm.synaptics_support", &psm_synaptics_support);
TUNABLE_INT("hw.psm.tap_threshold", &tap_threshold);
TUNABLE_INT("hw.psm.tap_timeout", &tap_timeout);

// ---- Plug and Play ports ----

struct isa_pnp_id psmcpnp_ids[] = {
    {pnp_id("PNP0F03"), "PS/2 mouse port"},
    {pnp_id("PNP0F0E"), "PS/2 mouse port"},
    {pnp_id("PNP0F12"), "PS/2 mouse port"},
    {pnp_id("PNP0F13"), "PS/2 mouse port"},
    {pnp_id("PNP0313"), "PS/2 port"},
    {pnp_id("SYN0002"), "Synaptics Touchpad"},
    {pnp_id("AUI0200"), "Ahead Touchpad"},
    {pnp_id("IBM3780"), "IBM PS/2 mouse port"},
    {pnp_id("IBM3781"), "IBM PS/2 mouse port"},
    {pnp_id("SNY9001"), "Sony PS/2 mouse port"},
    {pnp_id("SNY9002"), "Sony PS/2 mouse port"},
    {pnp_id("SNY9003"), "Sony PS/2 mouse port"},
    {pnp_id("SNY9004"), "Sony PS/2 mouse port"},
    {0, nullptr},
};

// Claims the port that the firmware lists and makes sure it has an interrupt resource, which
// psmidentify or psmcpnp_attach then passes on to the real mouse device.
int psmcpnp_probe(device_t dev) {
  if (ISA_PNP_PROBE(device_get_parent(dev), dev, psmcpnp_ids) != 0) return ENXIO;
  uint32_t start, count;
  if (bus_get_resource(dev, SYS_RES_IRQ, 0, &start, &count) != 0) {
    int irq;
    // The irq hint of the psm unit comes first, and 12, the usual line of this port, is the
    // fallback.
    if (resource_int_value("psm", device_get_unit(dev), "irq", &irq) != 0) irq = 12;
    device_printf(dev, "irq resource info is missing; assuming irq %ld\n", static_cast<long>(irq));
    (void)bus_set_resource(dev, SYS_RES_IRQ, 0, static_cast<uint32_t>(irq), 1);
  }
  int rid = 0;
  // Only a test that the interrupt can be had; it is released at once and taken again in attach if
  // needed.
  struct rman_resource *res = bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE);
  if (res == nullptr) return ENXIO;
  (void)bus_release_resource(dev, SYS_RES_IRQ, rid, res);
  if (!bootverbose) device_quiet(dev);
  return 0;
}

int psmcpnp_attach(device_t dev) {
  int unit = device_get_unit(dev);
  devclass_t dc = devclass_find("atkbdc");
  device_t atkbdc = dc != nullptr ? devclass_get_device(dc, unit) : nullptr;
  // The controller came up first, so its psm child may have failed for want of an interrupt. The
  // child gets this port's interrupt and is probed again; one that is already attached is left
  // alone.
  if (atkbdc != nullptr && device_is_attached(atkbdc)) {
    device_t psm = device_find_child(atkbdc, "psm", unit);
    if (psm == nullptr) return ENXIO;
    if (!device_is_attached(psm)) {
      uint32_t irq = bus_get_resource_start(dev, SYS_RES_IRQ, 0);
      (void)bus_set_resource(psm, SYS_RES_IRQ, KBDC_RID_AUX, irq, 1);
      (void)device_probe_and_attach(psm);
    }
    return 0;
  }
  // The controller is not there yet: the port holds the interrupt.
  int rid = 0;
  // The allocation is kept, and psmidentify reads the interrupt from this device when the
  // controller attaches later.
  if (bus_alloc_resource(dev, SYS_RES_IRQ, &rid, 0, ~0u, 1, RF_SHAREABLE) == nullptr) return ENXIO;
  return 0;
}

const struct kobj_method_entry psm_methods[] = {
    KOBJMETHOD(device_identify, psmidentify), KOBJMETHOD(device_probe, psmprobe),
    KOBJMETHOD(device_attach, psmattach),     KOBJMETHOD(device_detach, psmdetach),
    KOBJMETHOD(device_resume, psmresume),     KOBJMETHOD_END,
};

const struct kobj_method_entry psmcpnp_methods[] = {
    KOBJMETHOD(device_probe, psmcpnp_probe),
    KOBJMETHOD(device_attach, psmcpnp_attach),
    KOBJMETHOD_END,
};

devclass_t psmcpnp_devclass;

}  // namespace

SYSCTL_NODE(_hw, OID_AUTO, psm, CTLFLAG_RD, nullptr, "ps/2 mouse");
SYSCTL_INT(_hw_psm, OID_AUTO, tap_threshold, CTLFLAG_RW, &tap_threshold, 0, "");
SYSCTL_INT(_hw_psm, OID_AUTO, tap_timeout, CTLFLAG_RW, &tap_timeout, 0, "");

// Both nodes share these entry points and differ only by their minor number. D_NEEDGIANT has the
// kernel call them with the Giant lock held.
struct cdevsw psm_cdevsw = {D_VERSION, D_NEEDGIANT, "psm", psmopen, nullptr, psmclose, psmread, nullptr, psmioctl,
                            psmpoll};

extern "C" struct psm_softc *psm_softc_of(int unit) {
  devclass_t dc = devclass_find("psm");
  return dc != nullptr ? static_cast<struct psm_softc *>(devclass_get_softc(dc, unit)) : nullptr;
}

// Looks the model up in the same table that identification uses.
extern "C" const char *model_name(int model) {
  for (const vendortype &v : vendortypes)
    if (v.model == model) return v.name;
  return "Unknown";
}

// Takes bytes until the controller has none, building packets in the slot at pqueue_end. A
// complete packet passes the sync check and the quiet time after an error, is committed by moving
// pqueue_end, and then goes to psmsoftintr at once or by timer. psmtimeout calls this too, to pick
// up bytes whose interrupt was missed.
extern "C" void psmintr(void *arg) {
  auto *sc = static_cast<struct psm_softc *>(arg);
  KBDC k = sc->kbdc;
  int c;
  while ((c = read_aux_data_no_wait(k)) != -1) {
    // Looked up again for each byte, since committing a packet moves pqueue_end.
    struct psm_packetbuf *pb = &sc->pqueue[sc->pqueue_end];
    // Bytes are still read from the controller while the mouse is closed, but are thrown away.
    if (!(sc->state & PSM_OPEN)) continue;
    struct timeval now;
    getmicrouptime(&now);
    // The rest of the old packet did not come in time, so this byte is taken as the start of a new
    // one.
    if (pb->inputbytes > 0 && timevalcmp(&now, &sc->inputtimeout, >)) {
      VLOG(3, (LOG_DEBUG, "psmintr: delay too long; resetting byte count\n"));
      pb->inputbytes = 0;
      sc->syncerrors = 0;
      sc->pkterrors = 0;
    }
    sc->inputtimeout = now;
    sc->inputtimeout.tv_sec += kInputTimeoutSecs;
    pb->ipacket[pb->inputbytes++] = static_cast<unsigned char>(c);
    if (pb->inputbytes < sc->mode.packetsize) continue;
    VLOG(4, (LOG_DEBUG, "psmintr: %02x %02x %02x %02x %02x %02x\n", pb->ipacket[0], pb->ipacket[1],
             pb->ipacket[2], pb->ipacket[3], pb->ipacket[4], pb->ipacket[5]));
    c = pb->ipacket[0];
    // The first complete packet after a set-up is trusted to be aligned. With the generic mask
    // 0xc0, a first byte of 0x08 gives sync bits 0, and a later 0x48 then counts as out of sync.
    if (sc->flags & PSM_NEED_SYNCBITS) {
      sc->mode.syncmask[1] = static_cast<unsigned char>(c & sc->mode.syncmask[0]);
      sc->flags &= ~PSM_NEED_SYNCBITS;
      VLOG(2, (LOG_DEBUG, "psmintr: Sync bytes now %04x,%04x\n", sc->mode.syncmask[0], sc->mode.syncmask[1]));
    } else if ((c & sc->mode.syncmask[0]) != sc->mode.syncmask[1]) {
      VLOG(1, (LOG_DEBUG, "psmintr: out of sync (%04x != %04x) %d cmds since last error.\n",
               c & sc->mode.syncmask[0], sc->mode.syncmask[1], sc->cmdcount - sc->lasterr));
      sc->lasterr = sc->cmdcount;
      // The packets not yet delivered go with the bad one.
      sc->pqueue_start = sc->pqueue_end;
      // Consecutive errors belong to one bad packet, so only the first of a run is counted here.
      if (sc->syncerrors == 0) sc->pkterrors++;
      ++sc->syncerrors;
      sc->lastinputerror = now;
      // With 3-byte packets, errors 1 and 2 discard a byte each, the third re-enables the mouse, 4
      // and 5 discard again and the sixth resets it. Reaching psm_pkterrthresh bad packets resets
      // it at once, whatever the count.
      if (sc->syncerrors >= sc->mode.packetsize * 2 || sc->pkterrors >= psm_pkterrthresh) {
        VLOG(1, (LOG_DEBUG, "psmintr: reset the mouse.\n"));
        (void)reinitialize(sc, true);
      } else if (sc->syncerrors == sc->mode.packetsize) {
        VLOG(1, (LOG_DEBUG, "psmintr: re-enable the mouse.\n"));
        // Switching the device off and on makes it begin with a whole packet, so the bytes held
        // here are of no more use.
        pb->inputbytes = 0;
        (void)disable_aux_dev(k);
        (void)enable_aux_dev(k);
      } else {
        VLOG(1, (LOG_DEBUG, "psmintr: discard a byte (%d)\n", sc->syncerrors));
        // Shifts the window by one byte: the next byte completes a new candidate, whose first byte
        // was the second of this one.
        pb->inputbytes--;
        memmove(pb->ipacket, pb->ipacket + 1, static_cast<size_t>(pb->inputbytes));
      }
      continue;
    }
    sc->syncerrors = 0;
    if (sc->lastinputerror.tv_sec != 0 || sc->lastinputerror.tv_usec != 0) {
      struct timeval window = sc->lastinputerror;
      struct timeval err = {psmerrsecs, psmerrusecs};
      timevaladd(&window, &err);
      // Shortly after an error a matching first byte may be chance, so the packet is dropped.
      // pkterrors stays as it is, and another error in this time still counts towards the reset.
      if (timevalcmp(&now, &window, <)) {
        pb->inputbytes = 0;
        continue;
      }
    }
    sc->pkterrors = 0;
    sc->cmdcount++;
    // Moving the index commits the packet, and the slot after it has to start empty.
    if (++sc->pqueue_end >= PSM_PACKETQUEUE) sc->pqueue_end = 0;
    sc->pqueue[sc->pqueue_end].inputbytes = 0;
    struct timeval soon = sc->lastsoftintr;
    struct timeval gap = {psmsecs, psmusecs};
    timevaladd(&soon, &gap);
    // One slot always belongs to the packet being filled, and equal indices mean empty. The queue
    // therefore counts as full one step before the indices would meet.
    bool full = (sc->pqueue_end + 1) % PSM_PACKETQUEUE == sc->pqueue_start;
    if (timevalcmp(&now, &soon, <) || full) {
      if (sc->state & PSM_SOFTARMED) {
        // The timer is cancelled because the packets are delivered right here.
        sc->state &= ~PSM_SOFTARMED;
        untimeout(psmsoftintr, sc, sc->softcallout);
      }
      psmsoftintr(sc);
    } else if (!(sc->state & PSM_SOFTARMED)) {
      sc->state |= PSM_SOFTARMED;
      // At least one tick, also when psmhz is larger than hz or below 1.
      sc->softcallout = timeout(psmsoftintr, sc, psmhz < 1 ? 1 : imax(1, hz / psmhz));
    }
  }
}

extern "C" void psmsoftintr(void *arg) {
  auto *sc = static_cast<struct psm_softc *>(arg);
  // psmintr measures from this time to decide between delivering at once and arming the timer.
  getmicrouptime(&sc->lastsoftintr);
  // Works through the packets in the order they arrived. process_packet drops what the output
  // queue cannot hold, so the loop always empties the ring.
  while (sc->pqueue_start != sc->pqueue_end) {
    struct psm_packetbuf *pb = &sc->pqueue[sc->pqueue_start];
    if (++sc->pqueue_start >= PSM_PACKETQUEUE) sc->pqueue_start = 0;
    process_packet(sc, pb);
  }
  if (sc->state & PSM_ASLP) {
    sc->state &= ~PSM_ASLP;
    wakeup(sc);
  }
  // Serves the pollers that psmpoll recorded; sleeping readers are woken separately above.
  selwakeuppri(&sc->rsel, PZERO);
  sc->state &= ~PSM_SOFTARMED;
}

// Runs once a second while the mouse is open. It sets the flag that process_packet clears, so
// finding it still set means no packet was decoded for a second, and the controller is polled in
// case an interrupt was lost.
extern "C" void psmtimeout(void *arg) {
  auto *sc = static_cast<struct psm_softc *>(arg);
  // If another user holds the controller the poll is left out and tried again a second later.
  if (sc->watchdog && kbdc_lock(sc->kbdc, 1)) {
    VLOG(4, (LOG_DEBUG, "psm%d: lost interrupt?\n", sc->unit));
    psmintr(sc);
    (void)kbdc_lock(sc->kbdc, 0);
  }
  sc->watchdog = 1;
  // The timer goes on until psmclose or reinitialize cancels it.
  sc->callout = timeout(psmtimeout, sc, hz);
}

extern "C" {
DEFINE_CLASS_0(psm, psm_driver, psm_methods, sizeof(struct psm_softc));
// This driver uses no softc of its own, hence the nominal size of 1.
DEFINE_CLASS_0(psmcpnp, psmcpnp_driver, psmcpnp_methods, 1);
}
// The mouse attaches below the keyboard controller and the Plug and Play port below the ISA bus,
// so the two meet only through the device classes and the interrupt resource.
DRIVER_MODULE(psm, atkbdc, psm_driver, psm_devclass, nullptr, nullptr);
DRIVER_MODULE(psmcpnp, isa, psmcpnp_driver, psmcpnp_devclass, nullptr, nullptr);
