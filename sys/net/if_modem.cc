// Dial modem devices. Between calls the port's byte stream carries AT
// commands and their result lines; during a call it carries PPP in
// HDLC-like framing. At most one framed packet is in flight to the port;
// the rest wait in the device's output queue, and a partial write goes on
// from the port's transmit-done callback. Received frames are queued for
// software interrupt 26, which hands them to the dialer unit's PPP or to
// the input hook of the component that owns dial-out traffic.

#include "net/if_modem.h"

#include "idl/ifmsg_idl.h"
#include "net/bpf_tap.h"
#include "net/if_dev.h"
#include "net/if_dialer.h"
#include "net/if_spppsubr.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/netisr.h"
#include "netpfe/if_pfe_subifd.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_opaque.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Runs dial modems over a byte port and keeps each device's call state in a softc found through
// the modems table. Input goes to the response parser while the expect bits are set or the dialer
// unit's PPP is not ready, and to the deframer otherwise. A poll that repeats once a second works
// through the dial strings, and a timer bounds each attempt; carrier changes start and stop PPP
// and restart the poll. The receive queue, the use mode and the last call direction are shared by
// all devices, while sc->mtx covers one device's port writes and deframer state. A device must
// pass through modem_ifd_add before the other entry points do anything for it.
struct ifqueue modem_intrq;
int modem_max_intr_pkts = 50;
int modem_use_mode = 1;
// Zero means that no change is waiting. A mode set while a call is up is parked here until
// modem_call_disconnect takes it over.
int pending_modem_use_mode = 0;
// Holds the direction of the latest connect on whichever device had it; modem_softintr routes by
// this value, not by the direction in the softc.
int modem_call_direction = 0;
uint64_t modem_ibytes, modem_ipackets;
uint32_t modem_hookless_drops;

namespace {

// Covers kDisabled and kNoCarrier as well, so a device without carrier counts as down for data.
constexpr uint32_t kDownFlags = 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint32_t kDisabled = 0x2, kNoCarrier = 0x4;
// The receiver runs the FCS over the data and the two transmitted FCS octets together; an
// undamaged frame then leaves the fixed remainder 0xF0B8, so the sent value need not be extracted
// and compared.
constexpr uint16_t kFcsInit = 0xFFFF, kFcsGood = 0xF0B8;
constexpr char kDefaultInit[] = "AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0\n";
// Appended to each init string so that user settings cannot upset the parser: S3=13 and S4=10 make
// lines end in CR LF as next_line expects, V1 gives word results such as "OK", and E0 stops the
// echo of commands. S2=43 makes '+' the escape character, which the "+++" of modem_call_disconnect
// relies on.
constexpr char kInitTail[] = " S2=43S3=13S4=10E0V1\n";
constexpr int kMaxModems = 8;

// A null entry is a free slot. Lookups scan the whole table, so slots may be freed and reused in
// any order.
struct modem_softc *modems[kMaxModems];
modem_input_hook_t send2rtfifo;
modem_tx_hook_t modemkhandler;

// Stops packets but not commands: AT strings go straight to port_write, so a modem with no carrier
// can still be dialed while modem_output refuses its data.
bool down(const ifd_t *ifd) { return (ifd->ifd_status & kDownFlags) != 0; }

// The counters sit at byte offsets in a raw array, so they are copied in and out with memcpy,
// which needs no alignment.
void add64(uint8_t *stats, unsigned off, uint64_t n) {
  uint64_t v;
  memcpy(&v, stats + off, sizeof v);
  v += n;
  memcpy(stats + off, &v, sizeof v);
}

// Writes a command or frame to the port; the caller holds the device mutex.
void port_write(struct modem_softc *sc, const uint8_t *p, uint32_t len) {
  // Stays 0 when the port has no write operation, so nothing counts as sent.
  uint32_t accepted = 0;
  if (sc->ops != nullptr && sc->ops->write != nullptr) (void)sc->ops->write(sc->ifd, p, len, &accepted);
  // Clamped to len so that a port reporting too much cannot push tx_off past the end of the frame
  // when modem_tx_done moves on.
  sc->tx_accepted = static_cast<uint16_t>(accepted > len ? len : accepted);
}

// Takes sc->mtx itself, so code that already holds it must call port_write directly, as
// modem_update_parm and modem_process_dialout do.
void write_command(struct modem_softc *sc, const char *cmd) {
  mtx_guard g(&sc->mtx);
  port_write(sc, reinterpret_cast<const uint8_t *>(cmd), static_cast<uint32_t>(strlen(cmd)));
}

// Frames m into the transmit buffer and starts writing it.
void start_frame(struct modem_softc *sc, struct mbuf *m) {
  // The transmit buffer holds one frame, so this may run only once the previous frame has gone out
  // completely. The framing frees m; the caller must not touch it afterwards.
  mtx_guard g(&sc->mtx);
  sc->tx_left = static_cast<uint16_t>(modem_ppp_output_framing(m, sc->txbuf));
  sc->tx_off = 0;
  port_write(sc, sc->txbuf, sc->tx_left);
}

void flush_outq(struct modem_softc *sc) {
  for (struct mbuf *m; (m = ifq_dequeue(&sc->outq)) != nullptr;) m_freem(m);
}

// Splits a name such as "dl0.5" at the dot: the device is looked up by the first 3 characters and
// the unit by number 5. An empty name, a name without a dot or a device that is not a dialer gives
// null. Nothing is cached, so a changed dialer name takes effect at the next call.
ifl_t *dialer_unit(const struct modem_softc *sc) {
  const char *name = sc->cfg.dialer_name;
  const char *dot = strchr(name, '.');
  if (name[0] == '\0' || dot == nullptr) return nullptr;
  ifd_t *d = ifd_find(name, static_cast<unsigned>(dot - name));
  if (d == nullptr || d->ifd_media.ifd_link != DIALER_IFD_TYPE) return nullptr;
  return ifl_find(d, static_cast<uint32_t>(strtoul(dot + 1, nullptr, 10)));
}

// Decides in modem_input whether bytes are PPP or modem text, so without a dialer unit everything
// is read as text.
bool ppp_ready(const struct modem_softc *sc) {
  ifl_t *ifl = dialer_unit(sc);
  if (ifl == nullptr) return false;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr && (pp->pp_l1ready & 1) != 0;
}

bool ppp_running(ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dialer != nullptr && ifl->ifl_dialer->dl_connected; }

void put_u16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }

// Builds a fixed layout in host byte order: device index at 0, code at 8, device name at 12. With
// 61 bytes per name, the first ends at 73, where a flag byte sits, and the dialer name from 74
// ends at 135, the length sent for a failed dial-out. The buffer starts zeroed, so gaps and unused
// fields go out as zero.
void report(struct modem_softc *sc, int code) {
  uint8_t msg[136] = {};
  const bool failed = code == MODEM_MSG_DIALOUT_FAILED;
  put_u16(msg, sc->ifd->ifd_index);
  put_u16(msg + 8, static_cast<uint16_t>(code));
  msg[10] = failed ? 1 : 0;
  strlcpy(reinterpret_cast<char *>(msg + 12), sc->ifd->ifd_name, 61);
  msg[73] = failed ? 1 : 0;
  if (failed) strlcpy(reinterpret_cast<char *>(msg + 74), sc->cfg.dialer_name, 61);
  rts_async_opaque_report(1, MODEM_ASYNC_OPAQUE_TYPE, msg, failed ? 135 : 136);
}

// Also resets both counters, because next_dial indexes into dial and must not outlive the strings
// it counts.
void free_dial_strings(struct modem_softc *sc) {
  for (int i = 0; i < sc->ndial; i++) free(sc->dial[i], M_DIALERFLTLIST);
  memset(sc->dial, 0, sizeof sc->dial);
  sc->ndial = 0;
  sc->next_dial = 0;
}

// Overwrites the handle without cancelling, so no poll may be pending here; modem_process_dialout
// clears the handle on entry and arms again as its last step.
void arm_poll(struct modem_softc *sc) {
  sc->poll_to = timeout(modem_process_dialout, sc->ifd, hz);
}

// untimeout matches the function and argument along with the handle, so fn must be the one the
// timer was armed with. Clearing the handle matters too: modem_call_connect takes a null callout
// to mean that no poll is pending.
void cancel(struct modem_softc *sc, timeout_t *fn, struct callout_handle &h) {
  untimeout(fn, sc->ifd, h);
  h = {};
}

// The step of the receive deframer for one byte inside a frame.
void rx_store(struct modem_softc *sc, uint8_t c) {
  // An overlong frame is not cut short; the discard bit makes deframe skip everything up to the
  // next flag.
  if (sc->rx_count >= MODEM_FRAME_MAX) {
    kern_log(LOG_ERR, "%s: packet too big, ifd (%s)\n", "modem_input", sc->ifd->ifd_name);
    sc->rx_state |= MODEM_RX_DISCARD;
    return;
  }
  sc->rx_buf[sc->rx_count++] = c;
  sc->rx_fcs = modem_fcs16(sc->rx_fcs, &c, 1);
}

// Runs at each flag octet, which may close one frame and open the next. It leaves rx_count at 0
// and both state bits clear on every path, so one bad frame cannot spoil the following one.
void rx_frame_end(struct modem_softc *sc) {
  // An escape still pending here means that the flag came straight after 0x7D, which is how a
  // sender aborts a frame.
  const bool clean = (sc->rx_state & (MODEM_RX_DISCARD | MODEM_RX_ESCAPE)) == 0;
  const int count = sc->rx_count;
  sc->rx_count = 0;
  if (!clean) {
    sc->rx_state &= ~(MODEM_RX_DISCARD | MODEM_RX_ESCAPE);
    return;
  }
  // Two flags in a row enclose nothing; this is normal between frames and is not logged.
  if (count == 0) return;
  if (sc->rx_fcs != kFcsGood) {
    kern_log(LOG_ERR, "%s: bad fcs %x, pkt len %d, ifd (%s)\n", "modem_input", sc->rx_fcs, count,
             sc->ifd->ifd_name);
    return;
  }
  // Six is the smallest whole frame: address, control, two protocol octets and two FCS octets. A
  // compressed protocol field has been widened by now, so it counts as two.
  if (count < 6) {
    kern_log(LOG_ERR, "%s: too short (%d), ifd (%s)\n", "modem_input", count, sc->ifd->ifd_name);
    return;
  }
  ifl_t *ifl = dialer_unit(sc);
  // Drops the two FCS octets. The unit's index goes along with the packet, since modem_softintr
  // looks the unit up again from the mbuf; 0 stands for no unit.
  struct mbuf *m = m_devget(sc->rx_buf, count - 2, 0, ifl != nullptr ? ifl->ifl_index : 0, nullptr);
  if (m == nullptr) {
    kern_log(LOG_ERR, "%s: no input mbufs! ifd (%s) \n", "modem_input", sc->ifd->ifd_name);
    return;
  }
  add64(sc->ifd->ifd_stats, IFSTAT_IBYTES, static_cast<uint64_t>(count - 2));
  add64(sc->ifd->ifd_stats, IFSTAT_IPACKETS, 1);
  if (sc->ifd->ifd_bpf != nullptr) bpf_ifdmtap(sc->ifd, m, BPF_DIR_IN);
  // The mbuf stays ours when the queue refuses it, so it is counted as a drop and freed here.
  if (ifq_enqueue(&modem_intrq, m) != 0) {
    {
      mtx_guard g(&modem_intrq.ifq_mtx);
      modem_intrq.ifq_drops++;
    }
    m_freem(m);
    return;
  }
  netisr_schedule(NETISR_MODEM);
}

void deframe(struct modem_softc *sc, const uint8_t *bytes, uint32_t count) {
  mtx_guard g(&sc->mtx);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t c = bytes[i];
    // Tested before the escape state, because a flag ends the frame even right after 0x7D.
    if (c == 0x7E) {
      rx_frame_end(sc);
      continue;
    }
    if (sc->rx_state & MODEM_RX_DISCARD) continue;
    if (c == 0x7D) {
      sc->rx_state |= MODEM_RX_ESCAPE;
      continue;
    }
    // Undoes the sender's escaping: 0x7D 0x5E on the wire becomes 0x7E. The result is stored as
    // data and can no longer act as a flag.
    if (sc->rx_state & MODEM_RX_ESCAPE) {
      sc->rx_state &= ~MODEM_RX_ESCAPE;
      c ^= 0x20;
    }
    // The octet's position selects its check: 0 is the address, 1 the control field, 2 and 3 the
    // protocol.
    switch (sc->rx_count) {
      case 0:
        sc->rx_fcs = kFcsInit;
        // Modem text or line noise fails here, and the rest up to the next flag is skipped, which
        // is how the deframer finds its footing in the middle of a stream.
        if (c != 0xFF) {
          kern_log(LOG_DEBUG, "%s: garbage received: 0x%x (need 0xFF), ifd (%s) \n", "modem_input", c,
                   sc->ifd->ifd_name);
          sc->rx_state |= MODEM_RX_DISCARD;
          continue;
        }
        break;
      case 1:
        if (c != 0x03) {
          kern_log(LOG_ERR, "%s: missing UI (0x3), got 0x%x, ifd (%s)\n", "modem_input", c, sc->ifd->ifd_name);
          sc->rx_state |= MODEM_RX_DISCARD;
          continue;
        }
        break;
      case 2:
        // A compressed protocol field is widened; the zero octet is not on
        // the wire, so it stays out of the FCS.
        if (c & 1) sc->rx_buf[sc->rx_count++] = 0x00;
        break;
      case 3:
        // The low octet of a PPP protocol number must be odd. 0xC0 0x21 passes, while 0xC0 0x20 is
        // thrown away.
        if ((sc->rx_buf[2] & 1) == 0 && (c & 1) == 0) {
          kern_log(LOG_ERR, "%s: bad protocol %x, ifd (%s)\n", "modem_input", sc->rx_buf[2] << 8 | c,
                   sc->ifd->ifd_name);
          sc->rx_state |= MODEM_RX_DISCARD;
          continue;
        }
        break;
      default: break;
    }
    rx_store(sc, c);
  }
}

// The next line of a response, from *pos: its length up to CR, or -1 when
// no CR LF ends it.
int next_line(const char *buf, uint32_t len, uint32_t *pos, const char **line) {
  while (*pos + 1 < len && buf[*pos] == '\r' && buf[*pos + 1] == '\n') *pos += 2;
  // Both CR and LF must lie inside the buffer. For "\r\nOK\r\n" the leading pair is skipped, the
  // CR is found at 4, the length is 2 and *pos moves to 6, ready for the next call. The line is
  // not NUL-terminated, so callers must use the length.
  for (uint32_t i = *pos; i + 1 < len; i++)
    if (buf[i] == '\r' && buf[i + 1] == '\n') {
      *line = buf + *pos;
      int n = static_cast<int>(i - *pos);
      *pos = i + 2;
      return n;
    }
  return -1;
}

// Matches a prefix, so "CONNECT 33600" counts as "CONNECT". The length test comes first to keep
// memcmp inside the line.
bool starts(const char *line, int n, const char *word) {
  const int w = static_cast<int>(strlen(word));
  return n >= w && memcmp(line, word, static_cast<size_t>(w)) == 0;
}

// Reads the first run of digits after the 7 letters of "CONNECT": "CONNECT 33600/V34" stores
// 33600, as the slash ends the run. A bare "CONNECT" stores a speed of 0.
void record_connect(struct modem_softc *sc, const char *line, int n, int direction) {
  char num[16] = {};
  int j = 0;
  for (int i = 7; i < n && j < 15; i++)
    if (line[i] >= '0' && line[i] <= '9') num[j++] = line[i];
    else if (j > 0) break;
  sc->call.speed = static_cast<uint32_t>(strtoul(num, nullptr, 10));
  sc->call.direction = static_cast<uint8_t>(direction);
  modem_call_direction = direction;
  sc->call.connect_time = time_second;
  sc->call.state = MODEM_CALL_CONNECTED;
}

// Cuts the line to the size of the field, leaving room for the NUL that the line itself lacks.
void set_failure(struct modem_softc *sc, const char *line, int n) {
  if (n > static_cast<int>(sizeof sc->call.failure) - 1) n = sizeof sc->call.failure - 1;
  memcpy(sc->call.failure, line, static_cast<size_t>(n));
  sc->call.failure[n] = '\0';
}

void take_use_mode(void) {
  if (pending_modem_use_mode != 0) {
    modem_use_mode = pending_modem_use_mode;
    pending_modem_use_mode = 0;
  }
}

struct modem_softc *find_index(uint32_t index) {
  for (auto *sc : modems)
    if (sc != nullptr && sc->ifd->ifd_index == index) return sc;
  return nullptr;
}

// This bit is part of what down() tests, so it also closes and opens the data path; ifd_change
// then passes the new status on.
void set_carrier_flag(struct modem_softc *sc, bool lost) {
  if (lost) sc->ifd->ifd_status |= kNoCarrier;
  else sc->ifd->ifd_status &= ~kNoCarrier;
  ifd_change(sc->ifd, 2);
}

}  // namespace

extern "C" {

const uint16_t fcstab[256] = {
    0x0000, 0x1189, 0x2312, 0x329b, 0x4624, 0x57ad, 0x6536, 0x74bf, 0x8c48, 0x9dc1, 0xaf5a, 0xbed3, 0xca6c, 0xdbe5,
    0xe97e, 0xf8f7, 0x1081, 0x0108, 0x3393, 0x221a, 0x56a5, 0x472c, 0x75b7, 0x643e, 0x9cc9, 0x8d40, 0xbfdb, 0xae52,
    0xdaed, 0xcb64, 0xf9ff, 0xe876, 0x2102, 0x308b, 0x0210, 0x1399, 0x6726, 0x76af, 0x4434, 0x55bd, 0xad4a, 0xbcc3,
    0x8e58, 0x9fd1, 0xeb6e, 0xfae7, 0xc87c, 0xd9f5, 0x3183, 0x200a, 0x1291, 0x0318, 0x77a7, 0x662e, 0x54b5, 0x453c,
    0xbdcb, 0xac42, 0x9ed9, 0x8f50, 0xfbef, 0xea66, 0xd8fd, 0xc974, 0x4204, 0x538d, 0x6116, 0x709f, 0x0420, 0x15a9,
    0x2732, 0x36bb, 0xce4c, 0xdfc5, 0xed5e, 0xfcd7, 0x8868, 0x99e1, 0xab7a, 0xbaf3, 0x5285, 0x430c, 0x7197, 0x601e,
    0x14a1, 0x0528, 0x37b3, 0x263a, 0xdecd, 0xcf44, 0xfddf, 0xec56, 0x98e9, 0x8960, 0xbbfb, 0xaa72, 0x6306, 0x728f,
    0x4014, 0x519d, 0x2522, 0x34ab, 0x0630, 0x17b9, 0xef4e, 0xfec7, 0xcc5c, 0xddd5, 0xa96a, 0xb8e3, 0x8a78, 0x9bf1,
    0x7387, 0x620e, 0x5095, 0x411c, 0x35a3, 0x242a, 0x16b1, 0x0738, 0xffcf, 0xee46, 0xdcdd, 0xcd54, 0xb9eb, 0xa862,
    0x9af9, 0x8b70, 0x8408, 0x9581, 0xa71a, 0xb693, 0xc22c, 0xd3a5, 0xe13e, 0xf0b7, 0x0840, 0x19c9, 0x2b52, 0x3adb,
    0x4e64, 0x5fed, 0x6d76, 0x7cff, 0x9489, 0x8500, 0xb79b, 0xa612, 0xd2ad, 0xc324, 0xf1bf, 0xe036, 0x18c1, 0x0948,
    0x3bd3, 0x2a5a, 0x5ee5, 0x4f6c, 0x7df7, 0x6c7e, 0xa50a, 0xb483, 0x8618, 0x9791, 0xe32e, 0xf2a7, 0xc03c, 0xd1b5,
    0x2942, 0x38cb, 0x0a50, 0x1bd9, 0x6f66, 0x7eef, 0x4c74, 0x5dfd, 0xb58b, 0xa402, 0x9699, 0x8710, 0xf3af, 0xe226,
    0xd0bd, 0xc134, 0x39c3, 0x284a, 0x1ad1, 0x0b58, 0x7fe7, 0x6e6e, 0x5cf5, 0x4d7c, 0xc60c, 0xd785, 0xe51e, 0xf497,
    0x8028, 0x91a1, 0xa33a, 0xb2b3, 0x4a44, 0x5bcd, 0x6956, 0x78df, 0x0c60, 0x1de9, 0x2f72, 0x3efb, 0xd68d, 0xc704,
    0xf59f, 0xe416, 0x90a9, 0x8120, 0xb3bb, 0xa232, 0x5ac5, 0x4b4c, 0x79d7, 0x685e, 0x1ce1, 0x0d68, 0x3ff3, 0x2e7a,
    0xe70e, 0xf687, 0xc41c, 0xd595, 0xa12a, 0xb0a3, 0x8238, 0x93b1, 0x6b46, 0x7acf, 0x4854, 0x59dd, 0x2d62, 0x3ceb,
    0x0e70, 0x1ff9, 0xf78f, 0xe606, 0xd49d, 0xc514, 0xb1ab, 0xa022, 0x92b9, 0x8330, 0x7bc7, 0x6a4e, 0x58d5, 0x495c,
    0x3de3, 0x2c6a, 0x1ef1, 0x0f78};

// Table-driven, one octet per step, and resumable: feeding the result back in continues the sum
// across mbufs. Starting from 0xFFFF, the address octet 0xFF selects entry 0 and gives 0x00FF; the
// control octet 0x03 then selects entry 0xFC and gives 0x3DE3.
uint16_t modem_fcs16(uint16_t fcs, const uint8_t *p, uint32_t len) {
  while (len-- > 0) fcs = static_cast<uint16_t>((fcs >> 8) ^ fcstab[(fcs ^ *p++) & 0xff]);
  return fcs;
}

// Adds the flags, the escaping and the FCS, but no address or control octets, so m must already
// start with 0xFF 0x03. The chain is consumed. Returns the number of octets written to out.
uint32_t modem_ppp_output_framing(struct mbuf *m, uint8_t *out) {
  uint32_t n = 0;
  auto put = [&](uint8_t c) {
    // Escapes control characters and space along with the two framing octets, so the port sees
    // none of them as data: 0x03 becomes 0x7D 0x23. An octet can take two places in out.
    if (c < 0x21 || c == 0x7D || c == 0x7E) {
      out[n++] = 0x7D;
      out[n++] = c ^ 0x20;
    } else {
      out[n++] = c;
    }
  };
  out[n++] = 0x7E;
  uint16_t fcs = kFcsInit;
  // The sum is taken over the unescaped data, and before the copy loop, which frees each mbuf as
  // it goes.
  for (struct mbuf *b = m; b != nullptr; b = b->m_next) fcs = modem_fcs16(fcs, mtod(b, const uint8_t *), b->m_len);
  uint32_t room = MODEM_FRAME_MAX - 2;  // the information field never outgrows the buffer
  while (m != nullptr) {
    const uint8_t *p = mtod(m, const uint8_t *);
    for (int i = 0; i < m->m_len && room > 0; i++, room--) put(p[i]);
    m = m_freeone(m);
  }
  // The complement is sent low octet first and is escaped like data; the receiver's check against
  // kFcsGood depends on both.
  fcs = static_cast<uint16_t>(~fcs);
  put(static_cast<uint8_t>(fcs & 0xff));
  put(static_cast<uint8_t>(fcs >> 8));
  out[n++] = 0x7E;
  return n;
}

// Timers and the transmit interrupt carry the ifd rather than the softc, so their handlers come
// here first and do nothing once the device has left the table. A null ifd finds nothing.
struct modem_softc *modem_softc_of(const ifd_t *ifd) {
  for (auto *sc : modems)
    if (sc != nullptr && ifd != nullptr && sc->ifd == ifd) return sc;
  return nullptr;
}

// A device request built in routing-socket message memory, as a daemon's
// would arrive: add (or delete) of the device of `name`.
static int modem_ifd_request(int op, const char *name, ifd_t **out) {
  struct mbuf *list = nullptr;
  // Counts the NUL, as the name is placed right behind the structure in the same allocation and
  // msg->name points at it.
  const uint32_t namelen = static_cast<uint32_t>(strlen(name)) + 1;
  auto *msg = static_cast<struct ifdev_msg *>(rtsm_mbuf_alloc(&list, sizeof(struct ifdev_msg) + namelen, 0));
  if (msg == nullptr) return ENOMEM;
  memset(msg, 0, sizeof *msg);
  msg->hdr.op = static_cast<uint8_t>(op);
  msg->name = reinterpret_cast<uint8_t *>(msg + 1);
  memcpy(msg->name, name, namelen);
  msg->name_len = namelen;
  ifmedia_t media = {};
  media.ifm_fpc_slot = IFM_FPC_NONE;
  struct ifdconfig_req req = {};
  req.idr_media = &media;
  req.idr_msg = msg;
  *out = nullptr;
  const int e = ifd_request(op, &req, out);
  // The message is freed whether or not the request succeeded; its pointers are good for the
  // duration of the call.
  rtsm_mbuf_free(list);
  return e;
}

static ifd_t *modem_request_ifd(const char *name) {
  ifd_t *ifd = nullptr;
  return modem_ifd_request(IFOP_ADD, name, &ifd) == 0 ? ifd : nullptr;
}

// Gives back a device made for a modem that could not be set up.
static void modem_release_ifd(ifd_t *ifd) {
  ifd_t *found = nullptr;
  (void)modem_ifd_request(IFOP_DELETE, ifd->ifd_name, &found);
}

// The naming record of a port type, or NULL when it is absent or malformed.
static const struct port_attr_modem *modem_port_attr(uint32_t port_type) {
  // The length is checked before the record is read, so a record shorter than the structure is
  // treated as absent.
  uint16_t len = 0;
  void *value = nullptr;
  if (attrib_port_get(0, port_type, ATTRIB_PORT_MODEM, &len, &value) != 0 || value == nullptr ||
      len < sizeof(struct port_attr_modem))
    return nullptr;
  const auto *pa = static_cast<const struct port_attr_modem *>(value);
  return pa->pam_prefix != nullptr ? pa : nullptr;
}

// Every check, including the search for a free slot, comes before the device is created, so these
// failures have nothing to undo. After that, a failed allocation must give the device back.
int modem_ifd_add(uint32_t port_type, uint32_t port, void *handle, const struct modem_port_ops *ops) {
  const struct port_attr_modem *pa = modem_port_attr(port_type);
  if (pa == nullptr) {
    kern_log(LOG_ERR, "%s: Port attributes not initialized!\n", "modem_ifd_add");
    return EINVAL;
  }
  if (port_type != MODEM_PORT_TYPE) {
    kern_log(LOG_CRIT, "%s: Add attempted with unknown port type %u\n", "modem_ifd_add", port_type);
    return EINVAL;
  }
  const uint16_t attached = ops != nullptr && ops->attached != nullptr ? *ops->attached : 0;
  if (attached > pa->pam_max_devices) {
    kern_log(LOG_CRIT, "%s: Exceeded max supported device count on port %u for porttype=%u (%s)\n",
             "modem_ifd_add", port, port_type, pa->pam_descr != nullptr ? pa->pam_descr : "");
    return EINVAL;
  }
  int slot = -1;
  for (int i = 0; i < kMaxModems; i++)
    if (modems[i] == nullptr) {
      slot = i;
      break;
    }
  if (slot < 0) return ENOMEM;
  char name[IFD_NAMELEN];
  snprintf(name, sizeof name, "%s%u", pa->pam_prefix, port);
  ifd_t *ifd = modem_request_ifd(name);
  if (ifd == nullptr) {
    kern_log(LOG_CRIT, "%s: netpfe ifd_add failed for %s\n", "modem_ifd_add", name);
    return EINVAL;
  }
  auto *sc = static_cast<struct modem_softc *>(malloc(sizeof(struct modem_softc), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (sc == nullptr) {
    modem_release_ifd(ifd);
    return ENOMEM;
  }
  sc->ifd = ifd;
  sc->port = port;
  sc->port_handle = handle;
  sc->ops = ops;
  uint64_t speed = pa->pam_speed;
  if (speed == 0) speed = 57600;
  // Works out to speed / 8, one second of line time in bytes: 57600 gives 7200. The packet limit
  // is then 7200 / 300 = 24, or a quarter of the mbuf pool if that is smaller, and never less than
  // 1, since a limit of 0 would refuse every packet.
  sc->outq.ifq_maxlen = static_cast<uint32_t>(speed * 10 / 80);
  const uint32_t quarter = static_cast<uint32_t>(nmbufs) / 4;
  sc->outq.ifq_maxpkts = sc->outq.ifq_maxlen / 300 < quarter ? sc->outq.ifq_maxlen / 300 : quarter;
  if (sc->outq.ifq_maxpkts == 0) sc->outq.ifq_maxpkts = 1;
  mtx_init(&sc->outq.ifq_mtx, "modem outq", nullptr, MTX_DEF);
  mtx_init(&sc->mtx, "network driver", nullptr, MTX_DEF);
  // The receive queue is shared, so the first modem sets it up and its limits hold for later ones.
  // The initialized mutex marks this as done, and modem_softintr tests the same mark.
  if (!mtx_initialized(&modem_intrq.ifq_mtx)) {
    mtx_init(&modem_intrq.ifq_mtx, "modem inq", nullptr, MTX_DEF);
    modem_intrq.ifq_maxlen = sc->outq.ifq_maxlen;
    modem_intrq.ifq_maxpkts = sc->outq.ifq_maxpkts;
    netisr_register(NETISR_MODEM, modem_softintr, &modem_intrq, NETISR_SELFDRAIN);
  }
  if (swi_add(&tty_ithd, "umd tx softintr", modem_tx_driver, ifd, SWI_TTY, 0, &sc->tx_ih) != 0)
    panic("umd tx softintr swi_add fail");
  // Entered in the table last, so a lookup cannot find a softc whose queue, mutexes or interrupt
  // handler are not set up yet.
  modems[slot] = sc;
  return 0;
}

void modem_ifd_delete(ifd_t *ifd) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr) return;
  // The timers go before the dial strings and the softc that their handlers would use.
  cancel(sc, modem_process_dialout, sc->poll_to);
  cancel(sc, modem_dialout_err_handler, sc->dialout_to);
  cancel(sc, modem_dialin_err_handler, sc->dialin_to);
  flush_outq(sc);
  free_dial_strings(sc);
  mtx_destroy(&sc->outq.ifq_mtx);
  mtx_destroy(&sc->mtx);
  if (sc->tx_ih != nullptr) (void)swi_remove(sc->tx_ih);
  for (auto *&s : modems)
    if (s == sc) s = nullptr;
  ifd->ifd_flags &= static_cast<uint16_t>(~0x1u);
  ifd->ifd_status |= 0x1;
  ifd_change(ifd, 0x4002);
  free(sc, M_DEVBUF);
}

void modem_input(ifd_t *ifd, const uint8_t *bytes, uint32_t count) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr || bytes == nullptr || count == 0) return;
  // A pending command keeps the deframer off even when PPP is ready, so an expect bit that is
  // never answered holds back received frames.
  if (sc->expect == 0 && ppp_ready(sc)) deframe(sc, bytes, count);
  else (void)modem_expect_response(sc, bytes, count);
}

// Takes ownership of m on every path: it is framed, queued or freed, so the caller must not free
// it after an error.
int modem_output(ifd_t *ifd, struct mbuf *m) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  if (down(ifd)) {
    {
      mtx_guard g(&sc->outq.ifq_mtx);
      sc->outq.ifq_drops++;
    }
    m_freem(m);
    return ENETDOWN;
  }
  // Read now because start_frame frees the mbuf; the bpf tap comes before the send for the same
  // reason.
  const uint32_t len = static_cast<uint32_t>(m->m_pkthdr.len);
  bool idle;
  {
    mtx_guard g(&sc->outq.ifq_mtx);
    // Both limits apply, bytes and packets; many small packets can fill the queue long before its
    // byte limit.
    const bool room = static_cast<uint32_t>(sc->outq.ifq_len) + len <= sc->outq.ifq_maxlen &&
                      sc->outq.ifq_npkts < sc->outq.ifq_maxpkts;
    if (!room) {
      sc->outq.ifq_drops++;
      m_freem(m);
      return ENOBUFS;
    }
    // An empty queue is required as well as an idle transmitter, or a new packet could overtake
    // those already waiting.
    idle = sc->tx_left == 0 && sc->outq.ifq_head == nullptr;
  }
  if (ifd->ifd_bpf != nullptr) bpf_ifdmtap(ifd, m, 0);
  add64(ifd->ifd_stats, IFSTAT_OBYTES, len);
  if (idle) {
    start_frame(sc, m);
  } else if (ifq_enqueue(&sc->outq, m) != 0) {
    m_freem(m);
    return ENOBUFS;
  }
  add64(ifd->ifd_stats, IFSTAT_OPACKETS, 1);
  return 0;
}

// Called when the port has finished with the last write. Takes off what was accepted and either
// continues the same frame or starts the next one from the queue.
void modem_tx_done(ifd_t *ifd) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr) return;
  if (down(ifd)) {
    // Clearing the counters lets modem_output see an idle transmitter when the device comes back;
    // a leftover tx_left would make it queue packets behind a frame that is gone.
    sc->tx_left = sc->tx_accepted = sc->tx_off = 0;
    flush_outq(sc);
    return;
  }
  struct mbuf *next = nullptr;
  {
    mtx_guard g(&sc->mtx);
    // For a 100-octet frame of which the port took 60, 40 are left and the next write starts at
    // offset 60. The frame is done when this reaches 0.
    sc->tx_left = static_cast<uint16_t>(sc->tx_left - (sc->tx_accepted > sc->tx_left ? sc->tx_left : sc->tx_accepted));
    if (sc->tx_left > 0) {
      sc->tx_off = static_cast<uint16_t>(sc->tx_off + sc->tx_accepted);
      port_write(sc, sc->txbuf + sc->tx_off, sc->tx_left);
      return;
    }
    sc->tx_off = 0;
    sc->tx_accepted = 0;
  }
  // Done after the guard is released, because start_frame takes sc->mtx again.
  next = ifq_dequeue(&sc->outq);
  if (next != nullptr) start_frame(sc, next);
}

// Sends traffic of dial-out calls, and all traffic in use mode 2, through if_pfe_ttp_output; the
// rest goes straight to the port. modem_softintr makes the matching choice for received packets.
int modem_output_select(ifd_t *ifd, struct mbuf *m) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (ifd == nullptr || sc == nullptr) {
    m_freem(m);
    return EINVAL;
  }
  // An oversized packet is dropped and 0 is returned, so the caller sees no error. An MTU of 0
  // means no limit.
  if (ifd->ifd_mtu != 0 && static_cast<uint32_t>(m->m_pkthdr.len) > ifd->ifd_mtu) {
    m_freem(m);
    return 0;
  }
  if (sc->call.direction == MODEM_DIR_OUT || modem_use_mode == 2) return if_pfe_ttp_output(ifd, m);
  return modem_output(ifd, m);
}

// Takes packets that name no device of their own, so they all go out through umd0.
void modem_receive_rtch(struct mbuf *m) {
  ifd_t *ifd = ifd_find("umd0", 4);
  if (ifd == nullptr || modem_softc_of(ifd) == nullptr) {
    kern_log(LOG_ERR, "%s: couldn't find umd0 ifd\n", "modem_receive_rtch");
    m_freem(m);
    return;
  }
  (void)modem_output(ifd, m);
}

void attach_modem_input_handler(modem_input_hook_t hook) { send2rtfifo = hook; }
void attach_modemkhandler(modem_tx_hook_t hook) { modemkhandler = hook; }
void modem_tx_driver(void *arg) {
  if (modemkhandler != nullptr) modemkhandler(arg);
}

// Drains the shared queue itself and ignores its argument. Each packet is handed to the hook or
// the device's input routine, or is freed.
void modem_softintr(struct mbuf *) {
  if (!mtx_initialized(&modem_intrq.ifq_mtx)) return;
  int handled = 0;
  for (;;) {
    struct mbuf *m = ifq_dequeue(&modem_intrq);
    if (m == nullptr) return;
    ifl_t *ifl = ifl_lookup_index(m->m_pkthdr.rcvif);
    if (ifl == nullptr || ifl->ifl_dev == nullptr) {
      m_freem(m);
    } else if (modem_call_direction == MODEM_DIR_OUT || modem_use_mode == 2) {
      modem_ibytes += static_cast<uint64_t>(m->m_pkthdr.len);
      modem_ipackets++;
      // The hook gets the running totals with each packet, which is why they are raised before the
      // call. Without a hook the packet is counted and freed.
      if (send2rtfifo != nullptr) {
        send2rtfifo(m, modem_ibytes, modem_ipackets);
      } else {
        modem_hookless_drops++;
        m_freem(m);
      }
    } else if (ifl->ifl_dev->ifd_ops.input != nullptr) {
      ifl->ifl_dev->ifd_ops.input(ifl->ifl_dev, m);
    } else {
      m_freem(m);
    }
    // Checked after a packet is handled, so the pass ends once the count goes over the limit:
    // after 51 packets with the default of 50, after one with a limit of 0.
    if (++handled > modem_max_intr_pkts) {
      netisr_rate_exceeded(NETISR_MODEM);
      return;
    }
  }
}

// Works through the expected replies in a fixed order, each stage reading on from where the last
// one stopped, so one buffer may answer several commands. Apart from the identification text,
// nothing is kept between calls, so a result line has to arrive whole. EINVAL means that no
// complete line was found, and the expect bit stays set.
int modem_expect_response(struct modem_softc *sc, const uint8_t *bytes, uint32_t count) {
  const char *buf = reinterpret_cast<const char *>(bytes);
  for (uint32_t i = 0; i < count; i++) kern_log(LOG_DEBUG, "%c", buf[i]);
  uint32_t pos = 0;
  const char *line = nullptr;
  int n;
  if (sc->expect & MODEM_EXPECT_IDENT) {
    // The identification text, then a line "OK" or "ERROR".
    uint32_t p = 0;
    while (p + 1 < count && buf[p] == '\r' && buf[p + 1] == '\n') p += 2;
    // For "\r\nV1.2\r\n\r\nOK\r\n" the text starts at 2 and "OK" is found behind the CR LF at 8.
    // Trimming the empty line moves the end from 8 back to 6, so 4 characters are stored and the
    // next stage reads from 14.
    const uint32_t start = p;
    uint32_t text_end = count;
    bool done = false;
    for (uint32_t q = p; q + 1 < count; q++) {
      if (buf[q] != '\r' || buf[q + 1] != '\n') continue;
      uint32_t l = q + 2;
      uint32_t e = l;
      while (e + 1 < count && !(buf[e] == '\r' && buf[e + 1] == '\n')) e++;
      if (e + 1 >= count) break;
      if (e - l == 2 && memcmp(buf + l, "OK", 2) == 0) {
        text_end = q;
        done = true;
        pos = e + 2;
        break;
      }
      if (e - l == 5 && memcmp(buf + l, "ERROR", 5) == 0) {
        sc->expect &= ~MODEM_EXPECT_IDENT;
        sc->call.ident[0] = '\0';
        return 0;
      }
    }
    while (text_end > start + 1 && buf[text_end - 2] == '\r' && buf[text_end - 1] == '\n') text_end -= 2;
    // The text may come in several buffers, so each piece is appended and cut to the space left.
    // The bit stays set until the closing "OK" or "ERROR" is seen.
    size_t have = strlen(sc->call.ident);
    size_t add = text_end > start ? text_end - start : 0;
    if (have + add > sizeof sc->call.ident - 1) add = sizeof sc->call.ident - 1 - have;
    memcpy(sc->call.ident + have, buf + start, add);
    sc->call.ident[have + add] = '\0';
    if (!done) return 0;
    sc->expect &= ~MODEM_EXPECT_IDENT;
    if (sc->expect == 0) return 0;
  }
  if (sc->expect & MODEM_EXPECT_INIT) {
    if ((n = next_line(buf, count, &pos, &line)) < 0) return EINVAL;
    if (starts(line, n, "OK")) {
      sc->call.init_result = 1;
      sc->expect &= ~MODEM_EXPECT_INIT;
      // The identification is asked for once, after the first successful init; the new bit sends
      // the next input to the stage above.
      if (sc->call.ident[0] == '\0') {
        sc->expect |= MODEM_EXPECT_IDENT;
        write_command(sc, "ATI3\n");
      }
    } else if (starts(line, n, "ERROR")) {
      sc->call.init_result = 2;
      sc->expect &= ~MODEM_EXPECT_INIT;
    }
    if (sc->expect == 0) return 0;
  }
  // With nothing expected, a line is still read, so a "CONNECT" that nobody asked for is recorded
  // as an incoming call.
  if ((sc->expect & MODEM_EXPECT_INCOMING) || sc->expect == 0) {
    if ((n = next_line(buf, count, &pos, &line)) < 0) return EINVAL;
    if (starts(line, n, "CONNECT")) {
      sc->expect &= ~MODEM_EXPECT_INCOMING;
      record_connect(sc, line, n, MODEM_DIR_IN);
    } else if (starts(line, n, "NO CARRIER")) {
      strlcpy(sc->call.failure, "NO CARRIER", sizeof sc->call.failure);
      sc->call.state = MODEM_CALL_IDLE;
    }
    if (sc->expect == 0) return 0;
  }
  if (sc->expect & MODEM_EXPECT_DIALOUT) {
    if ((n = next_line(buf, count, &pos, &line)) < 0) return EINVAL;
    // Unlike a busy or unanswered number, this ends the whole round. The state is set to idle
    // first, so the handler reports the failure and rewinds the list instead of hanging up.
    if (starts(line, n, "NO DIALTONE")) {
      sc->expect &= ~MODEM_EXPECT_DIALOUT;
      cancel(sc, modem_dialout_err_handler, sc->dialout_to);
      strlcpy(sc->call.failure, "NO DIALTONE", sizeof sc->call.failure);
      sc->call.state = MODEM_CALL_IDLE;
      modem_dialout_err_handler(sc->ifd);
    } else if (starts(line, n, "NO ANSWER") || starts(line, n, "NO CARRIER") || starts(line, n, "BUSY")) {
      sc->expect &= ~MODEM_EXPECT_DIALOUT;
      cancel(sc, modem_dialout_err_handler, sc->dialout_to);
      set_failure(sc, line, n);
      sc->call.state = MODEM_CALL_IDLE;
      // The next string is tried after the dialer's own delay, without the minimum applied on the
      // other failure path.
      modem_reset_interface_redial_delay(sc, 0);
    } else if (starts(line, n, "CONNECT")) {
      sc->expect &= ~MODEM_EXPECT_DIALOUT;
      record_connect(sc, line, n, MODEM_DIR_OUT);
      // Takes back the decrement made when dialing, so the number that worked is the first one
      // tried for the next call.
      if (sc->next_dial < sc->ndial) sc->next_dial++;
      cancel(sc, modem_dialout_err_handler, sc->dialout_to);
    }
    if (sc->expect == 0) return 0;
  }
  if (sc->expect & MODEM_EXPECT_HANGUP) {
    if ((n = next_line(buf, count, &pos, &line)) < 0) return EINVAL;
    if (starts(line, n, "NO CARRIER")) {
      // The result of the hang-up follows within the next lines (empty
      // lines are not counted here).
      strlcpy(sc->call.failure, "NO CARRIER", sizeof sc->call.failure);
      // Up to three more lines are read past "NO CARRIER" for the result; if none is "OK" or
      // "ERROR", the bit stays set and later input is still read as a response.
      for (int i = 0; i < 3 && !starts(line, n, "OK") && !starts(line, n, "ERROR"); i++)
        if ((n = next_line(buf, count, &pos, &line)) < 0) return EINVAL;
    }
    if (starts(line, n, "OK") || starts(line, n, "ERROR")) sc->expect &= ~MODEM_EXPECT_HANGUP;
  }
  return 0;
}

int modem_update_parm(ifd_t *ifd, const struct modem_cfg *cfg, int kind) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr || cfg == nullptr) return EINVAL;
  if (kind == MODEM_PARM_USE_MODE) {
    if (cfg->use_mode != 0) {
      // A mode change would reroute packets of a running call, so it waits unless the modem is
      // idle.
      if (sc->call.state == MODEM_CALL_IDLE) modem_use_mode = cfg->use_mode;
      else pending_modem_use_mode = cfg->use_mode;
    }
    return 0;
  }
  if (kind != MODEM_PARM_INIT_STRING) return 0;
  // modem_call_connect passes the softc's own configuration to have it sent again; memcpy must not
  // be given the same memory twice.
  if (&sc->cfg != cfg) {
    memcpy(sc->cfg.init_string, cfg->init_string, sizeof sc->cfg.init_string);
    sc->cfg.init_string[sizeof sc->cfg.init_string - 1] = '\0';
  }
  const char *s = sc->cfg.init_string[0] != '\0' ? sc->cfg.init_string : kDefaultInit;
  // An unchanged string is not sent again. applied_init is not updated on the two deferred paths
  // below, so a later call still sees a difference and sends it.
  if (strcmp(s, sc->applied_init) == 0) return 0;
  char cmd[sizeof kInitTail + 256 + 2];
  {
    mtx_guard g(&sc->mtx);
    if (sc->call.state != MODEM_CALL_IDLE) {
      kern_log(LOG_INFO,
               "ifd (%s): modem call is up or dial-out is in progress. Modem configs will be applied when the call "
               "is disconnected (or modem is reset)\n",
               ifd->ifd_name);
      return 0;
    }
    if (ifd->ifd_status & kDisabled) {
      kern_log(LOG_INFO, "ifd (%s): modem interface is disabled. Configs will be applied when the interface is enabled",
               ifd->ifd_name);
      return 0;
    }
    strlcpy(sc->applied_init, s, sizeof sc->applied_init);
    // The body: blanks and "AT" in front, blanks and the newline behind, cut.
    const char *b = s;
    while (*b == ' ' || *b == '\t') b++;
    if ((b[0] == 'A' || b[0] == 'a') && (b[1] == 'T' || b[1] == 't')) b += 2;
    size_t len = strlen(b);
    while (len > 0 && (b[len - 1] == ' ' || b[len - 1] == '\t' || b[len - 1] == '\n' || b[len - 1] == '\r')) len--;
    // A string of nothing but "AT" and blanks sends no command and sets no expect bit, yet it
    // counts as applied.
    if (len == 0) return 0;
    // The default string loses its "AT" and newline and goes out as "AT S7=45 ... %C0
    // S2=43S3=13S4=10E0V1\n". Stripping first means that the prefix is there exactly once, however
    // the user wrote it.
    snprintf(cmd, sizeof cmd, "AT%.*s%s", static_cast<int>(len), b, kInitTail);
    port_write(sc, reinterpret_cast<const uint8_t *>(cmd), static_cast<uint32_t>(strlen(cmd)));
    sc->expect |= MODEM_EXPECT_INIT;
  }
  return 0;
}

// The delay is counted in polls, about one second each. Without a usable dialer unit the old value
// stays; a nonzero floor raises anything up to 2 to 3.
void modem_reset_interface_redial_delay(struct modem_softc *sc, int floor) {
  ifl_t *ifl = dialer_unit(sc);
  if (ifl != nullptr && ifl->ifl_dialer != nullptr) sc->redial_delay = ifl->ifl_dialer->dl_redial_delay;
  if (floor && sc->redial_delay <= 2) sc->redial_delay = 3;
}

// The dial-out poll. It ends by arming itself again, except when the device is disabled, not set
// for dial-out or already connected; modem_call_connect restarts it when carrier is lost.
void modem_process_dialout(void *arg) {
  struct modem_softc *sc = modem_softc_of(static_cast<ifd_t *>(arg));
  if (sc == nullptr) return;
  sc->poll_to = {};
  if (sc->ifd->ifd_status & kDisabled) {
    kern_log(LOG_INFO, "%s: ifd (%s), is disabled, dial-out will be tried after enabling it\n",
             "modem_process_dialout", sc->ifd->ifd_name);
    return;
  }
  if (sc->cfg.direction != MODEM_DIR_OUT) {
    kern_log(LOG_ERR, "%s: ifd (%s), call direction %d\n", "modem_process_dialout", sc->ifd->ifd_name,
             sc->cfg.direction);
    return;
  }
  bool fail = false;
  {
    mtx_guard g(&sc->mtx);
    // One poll per unit of delay: at 3, three polls count down and the fourth dials.
    if (sc->redial_delay != 0) {
      sc->redial_delay--;
    } else if (sc->call.state >= MODEM_CALL_CONNECTED) {
      return;
    } else if (sc->call.state == MODEM_CALL_IDLE && sc->ndial != 0) {
      // The list is used from the end. With three strings, dial[2], dial[1] and dial[0] are tried
      // in turn; next_dial is then 0 and the next idle poll reports the failure.
      if (sc->next_dial == 0) {
        fail = true;
      } else {
        // Lowered before the string is checked, so an empty one costs a single poll and the next
        // poll moves on.
        const char *s = sc->dial[--sc->next_dial];
        if (s == nullptr || s[0] == '\0') {
          kern_log(LOG_ERR, "%s: ifd (%s), NULL dial string\n", "modem_process_dialout", sc->ifd->ifd_name);
        } else {
          char cmd[4 + MODEM_DIAL_STRING_MAX + 2];
          snprintf(cmd, sizeof cmd, "ATDT%s\n", s);
          port_write(sc, reinterpret_cast<const uint8_t *>(cmd), static_cast<uint32_t>(strlen(cmd)));
          sc->call.state = MODEM_CALL_DIALING;
          strlcpy(sc->call.dial_string, s, sizeof sc->call.dial_string);
          sc->expect |= MODEM_EXPECT_DIALOUT;
          sc->dialout_to = timeout(modem_dialout_err_handler, sc->ifd, 60 * hz);
        }
      }
    }
  }
  // Called without the mutex, since the handler may reach modem_call_disconnect, which takes it.
  if (fail) modem_dialout_err_handler(sc->ifd);
  arm_poll(sc);
}

// Serves the 60-second timer and direct calls. While dialing, it hangs up and leaves the next
// string to the poll. In other states it reports the failure and rewinds the list, provided a
// dialer is configured.
void modem_dialout_err_handler(void *arg) {
  struct modem_softc *sc = modem_softc_of(static_cast<ifd_t *>(arg));
  if (sc == nullptr) return;
  modem_reset_interface_redial_delay(sc, 1);
  if (sc->call.state == MODEM_CALL_DIALING) {
    modem_call_disconnect(sc, 0);
  } else if (sc->cfg.dialer_configured) {
    report(sc, MODEM_MSG_DIALOUT_FAILED);
    sc->next_dial = sc->ndial;
  }
}

// Fires three seconds after an incoming call was reported unless an answer message cancelled it.
// An idle state means that the call has already ended.
void modem_dialin_err_handler(void *arg) {
  struct modem_softc *sc = modem_softc_of(static_cast<ifd_t *>(arg));
  if (sc == nullptr) return;
  sc->dialin_to = {};
  if (sc->call.state == MODEM_CALL_IDLE) return;
  kern_log(LOG_ERR, "%s: ifd (%s), No response from DOOD! Rejecting incoming call\n", "modem_dialin_err_handler",
           sc->ifd->ifd_name);
  modem_call_disconnect(sc, 0);
}

void modem_call_disconnect(struct modem_softc *sc, int reset_auto_answer) {
  if (sc->call.state == MODEM_CALL_DIALING) cancel(sc, modem_dialout_err_handler, sc->dialout_to);
  {
    mtx_guard g(&sc->mtx);
    // Assigned rather than added: replies to earlier commands no longer matter, and a leftover
    // dial-out bit would take the hang-up result for its own.
    sc->expect = MODEM_EXPECT_HANGUP;
    const char *cmd = reset_auto_answer ? "+++ATHS0=0\n" : "+++ATH\n";
    port_write(sc, reinterpret_cast<const uint8_t *>(cmd), static_cast<uint32_t>(strlen(cmd)));
  }
  sc->call.state = MODEM_CALL_IDLE;
  take_use_mode();
}

// Called on carrier changes. For incoming calls the connection is not handed to PPP here; it is
// reported, and the timer rejects it if nobody answers.
int modem_call_connect(ifd_t *ifd, int carrier) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (sc == nullptr) return EINVAL;
  sc->carrier_events++;
  ifl_t *dl = dialer_unit(sc);
  if (!carrier) {
    set_carrier_flag(sc, true);
    sc->call.state = MODEM_CALL_IDLE;
    // Skipped when a poll is already armed, as a second one would overwrite its handle and could
    // no longer be cancelled.
    if (sc->cfg.direction == MODEM_DIR_OUT && sc->poll_to.callout == nullptr) modem_process_dialout(ifd);
    if (ppp_running(dl)) dialer_stop_ppp(dl);
    // Forgetting the applied string makes the comparison in modem_update_parm fail, so the modem
    // is set up again after each call.
    sc->applied_init[0] = '\0';
    return modem_update_parm(ifd, &sc->cfg, MODEM_PARM_INIT_STRING);
  }
  if (sc->cfg.direction == MODEM_DIR_OUT) {
    set_carrier_flag(sc, false);
    cancel(sc, modem_process_dialout, sc->poll_to);
    if (sc->cfg.dialer_configured) (void)if_check_config_dialer_state(ifd, IFOP_CHANGE);
    if (dl != nullptr && !ppp_running(dl)) dialer_start_ppp(dl);
    sc->call.state = MODEM_CALL_CONNECTED;
    return 0;
  }
  if (dl != nullptr && ppp_running(dl)) {
    kern_log(LOG_ERR, "%s: incoming call on ifd (%s) dialer: %s already using this interface!\n",
             "modem_call_connect", ifd->ifd_name, sc->cfg.dialer_name);
    return EINVAL;
  }
  if (sc->call.state == MODEM_CALL_IDLE) {
    sc->expect |= MODEM_EXPECT_INCOMING;
    report(sc, MODEM_MSG_INCOMING_CALL);
    sc->dialin_to = timeout(modem_dialin_err_handler, ifd, 3 * hz);
  }
  // Set after the timer is armed and on purpose not idle, which is what lets
  // modem_dialin_err_handler recognize a call still to be rejected.
  sc->call.state = MODEM_CALL_CONNECTED;
  return 0;
}

// The device index is at 0, the command at 10 and the payload from 12. The minimum of 13 bytes
// covers the string count; an answer is four bytes wide and needs 16.
void modem_rts_async_opaque_handler(const uint8_t *msg, uint32_t len) {
  if (msg == nullptr) {
    kern_log(LOG_ERR, "%s: async_msg ptr is NULL\n", "modem_rts_async_opaque_handler");
    return;
  }
  if (len < 13) return;
  uint16_t index;
  memcpy(&index, msg, sizeof index);
  const int cmd = msg[10];
  struct modem_softc *sc = find_index(index);
  if (sc == nullptr) {
    kern_log(LOG_ERR, "%s: ifd_index=%u does not exist, cmd_type=%d rcvd\n", "modem_rts_async_opaque_handler", index,
             cmd);
    return;
  }
  if (cmd == MODEM_CMD_ANSWER) {
    if (len < 16) return;
    uint32_t answer;
    memcpy(&answer, msg + 12, sizeof answer);
    // Any answer stops the timer, acceptance included; a rejection then ends the call at once.
    cancel(sc, modem_dialin_err_handler, sc->dialin_to);
    if (answer == MODEM_ANSWER_REJECT) {
      if (strncmp(sc->ifd->ifd_name, "wl", 2) == 0 && sc->callback != nullptr)
        sc->callback(sc, 9, nullptr, 0, sc->callback_arg);
      else modem_call_disconnect(sc, 0);
    }
    return;
  }
  if (cmd != MODEM_CMD_DIAL_STRINGS) return;
  // The whole list is checked inside the message before the old one goes:
  // a list that is too long, a string that is too long or one that runs
  // past the end is refused.
  const uint8_t count = msg[12];
  const char *p = reinterpret_cast<const char *>(msg + 13);
  const char *end = reinterpret_cast<const char *>(msg + len);
  if (count > MODEM_MAX_DIAL_STRINGS) {
    kern_log(LOG_ERR, "%s: ifd (%s), %u dial strings refused\n", "modem_rts_async_opaque_handler",
             sc->ifd->ifd_name, count);
    return;
  }
  const char *q = p;
  for (int i = 0; i < count; i++) {
    const char *nul = q;
    while (nul < end && *nul != '\0') nul++;
    // For the strings "123" and "45" the message needs 13 + 4 + 3 = 20 bytes; at 19 the second one
    // has no NUL before the end and the whole list is refused.
    if (nul == end || nul - q > MODEM_DIAL_STRING_MAX) {
      kern_log(LOG_ERR, "%s: ifd (%s), dial string %d refused\n", "modem_rts_async_opaque_handler",
               sc->ifd->ifd_name, i);
      return;
    }
    q = nul + 1;
  }
  free_dial_strings(sc);
  for (int i = 0; i < count; i++) {
    // strlen is within bounds here because the loop above found a NUL for each string inside the
    // message.
    const size_t n = strlen(p) + 1;
    char *s = static_cast<char *>(malloc(n, M_DIALERFLTLIST, M_NOWAIT));
    if (s == nullptr) {
      kern_log(LOG_ERR, "%s: failed to allocate memory\n", "modem_rts_async_opaque_handler");
      // Keeps the strings copied so far; ndial counts just those, so the list stays usable.
      break;
    }
    memcpy(s, p, n);
    sc->dial[sc->ndial++] = s;
    p += n;
  }
  // Starts a fresh round at the last string, since dialing counts down.
  sc->next_dial = sc->ndial;
  if (strncmp(sc->ifd->ifd_name, "wl", 2) == 0 && sc->ndial > 0 && sc->callback != nullptr)
    sc->callback(sc, 10, sc->dial[0], static_cast<uint32_t>(strlen(sc->dial[0])), sc->callback_arg);
}

// Does for "wl" devices what modem_call_connect does for the others, but without timers, dialing
// or init strings. Other devices get 0 and no change.
int modem_call_state_handler(int op, int caller, uint32_t index) {
  kern_log(LOG_DEBUG, "%s: caller %u op %u \n", "modem_call_state_handler", static_cast<unsigned>(caller),
           static_cast<unsigned>(op));
  struct modem_softc *sc = find_index(index);
  if (sc == nullptr) {
    kern_log(LOG_ERR, "%s: ifd_index: %d ifd not found", "modem_call_state_handler", static_cast<int>(index));
    return EINVAL;
  }
  // Only devices that run their own call control report call states.
  if (strncmp(sc->ifd->ifd_name, "wl", 2) != 0) return 0;
  ifl_t *dl = dialer_unit(sc);
  switch (op) {
    case MODEM_CALL_UP:
      set_carrier_flag(sc, false);
      // PPP is started or stopped only when its running state differs, so a repeated notice does
      // no harm.
      if (dl != nullptr && !ppp_running(dl)) dialer_start_ppp(dl);
      sc->call.state = MODEM_CALL_CONNECTED;
      return 0;
    case MODEM_CALL_OP32:
    case MODEM_CALL_OP48: return 0;
    case MODEM_CALL_DOWN:
      set_carrier_flag(sc, true);
      sc->call.state = MODEM_CALL_IDLE;
      if (ppp_running(dl)) dialer_stop_ppp(dl);
      return 0;
    default:
      kern_log(LOG_ERR, "%s: unknown request: %d", "modem_call_state_handler", op);
      return EINVAL;
  }
}

// EINVAL means that the device is not a modem, ENOENT that it has no dialer unit. *unit is cleared
// first, so it is null after either error; a null unit turns the call into a plain test.
int if_modem_get_dialer(ifd_t *ifd, ifl_t **unit) {
  struct modem_softc *sc = modem_softc_of(ifd);
  if (unit != nullptr) *unit = nullptr;
  if (sc == nullptr) return EINVAL;
  ifl_t *ifl = dialer_unit(sc);
  if (ifl == nullptr) return ENOENT;
  if (unit != nullptr) *unit = ifl;
  return 0;
}

}  // extern "C"

SYSCTL_DECL(_net_link);
SYSCTL_NODE(_net_link, OID_AUTO, modem, CTLFLAG_RW, nullptr, "MODEM");
// Can be changed while running; modem_softintr reads it again after each packet.
SYSCTL_INT(_net_link_modem, OID_AUTO, modem_max_intr_pkts, CTLFLAG_RW, &modem_max_intr_pkts, 0,
           "number of modem packets processed at a stretch");
