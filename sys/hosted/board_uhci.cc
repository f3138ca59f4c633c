// The board's UHCI controllers: registers, ports, and the frame-list walk
// of each millisecond. See board_uhci.h.

#include "board_uhci.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "board.h"
#include "board_dev.h"
#include "board_impl.h"
#include "board_pci.h"
#include "board_usb.h"

namespace {

// Registers.
constexpr int USBCMD = 0x00, USBSTS = 0x02, USBINTR = 0x04, FRNUM = 0x06, FLBASEADD = 0x08, SOFMOD = 0x0c,
              PORTSC1 = 0x10, PORTSC2 = 0x12;
constexpr uint16_t CMD_RS = 0x0001, CMD_HCRESET = 0x0002, CMD_GRESET = 0x0004;
constexpr uint16_t STS_USBINT = 0x0001, STS_ERROR = 0x0002, STS_RESUME = 0x0004, STS_HSE = 0x0008,
                   STS_HCPE = 0x0010, STS_HCH = 0x0020;
constexpr uint16_t INTR_TIMEOUT_CRC = 0x0001, INTR_RESUME = 0x0002, INTR_IOC = 0x0004, INTR_SHORT = 0x0008;
constexpr uint16_t PORT_CCS = 0x0001, PORT_CSC = 0x0002, PORT_PE = 0x0004, PORT_PEDC = 0x0008,
                   PORT_LS_J = 0x0010, PORT_RD = 0x0040, PORT_ALWAYS = 0x0080, PORT_PR = 0x0200,
                   PORT_SUSP = 0x1000;

// Link words.
constexpr uint32_t LINK_T = 0x1, LINK_QH = 0x2, LINK_VF = 0x4;
// Transfer descriptor status.
constexpr uint32_t TD_BITSTUFF = 0x00020000, TD_CRCTO = 0x00040000, TD_NAK = 0x00080000, TD_BABBLE = 0x00100000,
                   TD_STALLED = 0x00400000, TD_ACTIVE = 0x00800000, TD_IOC = 0x01000000, TD_SPD = 0x20000000;
constexpr uint32_t TD_ERRCNT_SHIFT = 27;
constexpr uint8_t PID_SETUP = 0x2d, PID_IN = 0x69, PID_OUT = 0xe1;

// Elements one frame visits at most: a frame's bus time is spent.
constexpr int kFrameBudget = 512;
// Frames walked in one look at the clock at most; a longer gap (a halted
// CPU's jump of the virtual clock) skips the rest, as if they were empty.
constexpr uint64_t kFramesPerLook = 2048;
constexpr uint64_t kFrameNs = 1000000;

// The port's device sits in dev while plugged and moves to parked on an unplug event, so the same
// object can come back later. The events are taken from the front, each a time in nanoseconds with
// true for a plug. Bits of sc that follow dev are brought up to date by update_connect, so a
// change of dev has to be followed by it.
struct root_port {
  std::unique_ptr<board_usb_device> dev, parked;
  std::vector<std::pair<uint64_t, bool>> events;
  uint16_t sc = PORT_ALWAYS;
};

// The state of one controller. STS_HCH in sts and CMD_RS in cmd are kept opposite: starting clears
// the one and sets the other, and halt() does the reverse, because run_frame stops on STS_HCH and
// run_frames on CMD_RS.
struct uhci {
  int bus, slot, func;
  uint16_t cmd = 0, sts = STS_HCH, intr = 0, frnum = 0;
  uint32_t flbase = 0;
  uint8_t sof = 64;
  uint16_t usbint_causes = 0;  // INTR_IOC and INTR_SHORT: why USBINT is set
  root_port ports[2];
  // Time at which the next frame is due. It advances in whole frames, so a late look at the clock
  // still walks the frames in between.
  uint64_t next_frame_ns = 0;
  uint64_t first_run_ns = 0;
  bool ran = false;
  // A fault from the settings, raised once by run_frames and then set back to 0. A controller
  // reset touches neither it nor first_run_ns.
  int fault_kind = 0;  // 0 none, STS_HSE or STS_HCPE
  uint64_t fault_after_ns = 0;
  board_uhci_stats stats = {};
};

std::map<std::tuple<int, int, int>, std::unique_ptr<uhci>> models;

// Names a function the way the settings do: bus 0, slot 7, function 2 gives "0:7.2".
std::string prefix(int bus, int slot, int func) {
  return std::to_string(bus) + ":" + std::to_string(slot) + "." + std::to_string(func);
}

bool is_uhci(int bus, int slot, int func) {
  return board_pci_cfg(bus, slot, func, 0x09, 1) == 0x00 && board_pci_cfg(bus, slot, func, 0x0a, 1) == 0x03 &&
         board_pci_cfg(bus, slot, func, 0x0b, 1) == 0x0c;
}

// ---- Connection state of the root ports ----

void update_connect(root_port &p) {
  const bool connected = p.dev != nullptr;
  // Leaving when nothing changed keeps PORT_CSC an edge: a driver that has cleared it does not see
  // it again until the connection really changes.
  if (connected == ((p.sc & PORT_CCS) != 0)) return;
  p.sc |= PORT_CSC;
  if (connected) {
    p.sc |= PORT_CCS | PORT_LS_J;
  } else {
    // PORT_PE has to be looked at before the next line clears it; an enabled port that loses its
    // device reports the disable as a second change.
    if (p.sc & PORT_PE) p.sc |= PORT_PEDC;
    p.sc &= static_cast<uint16_t>(~(PORT_CCS | PORT_LS_J | PORT_PE | PORT_SUSP));
  }
}

// Applies the plug events due by now. The caller passes the time of the frame being walked while
// the controller runs, so an event falls between the right two frames even when many are caught up
// at once.
void port_events(uhci &m, uint64_t now) {
  for (root_port &p : m.ports) {
    while (!p.events.empty() && p.events.front().first <= now) {
      const bool in = p.events.front().second;
      p.events.erase(p.events.begin());
      if (in && p.dev == nullptr && p.parked != nullptr) {
        p.dev = std::move(p.parked);
        // A device that comes back has lost its address and configuration, as after a loss of
        // power.
        p.dev->reset();
      } else if (!in && p.dev != nullptr) {
        p.parked = std::move(p.dev);
      }
      update_connect(p);
    }
  }
}

// Works out the interrupt line afresh from status and enables, so it has to run after any change
// of either. The two halting errors have no enable bit. USBINT counts only if its cause is
// enabled: set by a completion while just INTR_SHORT is on, it shows in the status but raises no
// interrupt.
void update_intx(uhci &m) {
  bool on = (m.sts & (STS_HSE | STS_HCPE)) != 0;
  on |= (m.sts & STS_USBINT) && (m.usbint_causes & m.intr & (INTR_IOC | INTR_SHORT));
  on |= (m.sts & STS_ERROR) && (m.intr & INTR_TIMEOUT_CRC);
  on |= (m.sts & STS_RESUME) && (m.intr & INTR_RESUME);
  board_pci_intx(m.bus, m.slot, m.func, on);
}

// Stops the controller. The callers inside a frame still have to return by themselves; STS_HCH
// ends the walk in run_frame and the cleared CMD_RS ends the loop in run_frames.
void halt(uhci &m, uint16_t why) {
  m.cmd &= static_cast<uint16_t>(~CMD_RS);
  m.sts |= static_cast<uint16_t>(STS_HCH | why);
  update_intx(m);
}

// Puts the registers back to their start values. Plugged devices stay plugged, so their ports come
// up connected with the change bit set and not enabled, and a driver finds them as if they were
// new.
void reset_controller(uhci &m) {
  m.cmd = 0;
  m.sts = STS_HCH;
  m.intr = 0;
  m.frnum = 0;
  m.flbase = 0;
  m.sof = 64;
  m.usbint_causes = 0;
  for (root_port &p : m.ports) {
    p.sc = PORT_ALWAYS;
    if (p.dev != nullptr) {
      p.dev->reset();
      p.sc |= PORT_CCS | PORT_CSC | PORT_LS_J;
    }
  }
  update_intx(m);
}

// ---- The schedule ----

// A word of board memory the controller reads or writes; nullptr (and a
// host system error) outside memory.
uint32_t *word(uhci &m, uint32_t pa) {
  // The sum is made in 64 bits, since in 32 bits an address such as 0xfffffffc plus 4 would wrap
  // to 0 and pass.
  if (static_cast<uint64_t>(pa) + 4 > board_memsize()) {
    halt(m, STS_HSE);
    return nullptr;
  }
  return static_cast<uint32_t *>(board_phys(pa, 4));
}

// Finds the device that hears a token. A port passes traffic only when enabled and neither in
// reset nor suspended; behind it the device's own route() decides, which lets a hub look further
// down.
board_usb_device *route(uhci &m, uint8_t addr) {
  for (root_port &p : m.ports) {
    if (p.dev == nullptr || (p.sc & (PORT_PE | PORT_PR | PORT_SUSP)) != PORT_PE) continue;
    if (board_usb_device *d = p.dev->route(addr)) return d;
  }
  return nullptr;
}

// What became of a descriptor, for run_frame to act on. nak also covers a time-out that still has
// tries left: in both cases the descriptor stays active and the queue does not move on. halted
// means the whole controller has stopped.
enum class outcome { inactive, done, short_done, nak, error, halted };

// Runs one transfer descriptor: its token goes to the addressed device and
// the status is written back.
outcome run_td(uhci &m, uint32_t td) {
  uint32_t *words = word(m, td);
  // The first and the last word are checked; the two between them then lie in memory as well.
  if (words == nullptr || word(m, td + 12) == nullptr) return outcome::halted;
  uint32_t status = words[1];
  const uint32_t token = words[2], buffer = words[3];
  if (!(status & TD_ACTIVE)) return outcome::inactive;
  m.stats.tds++;
  const uint8_t pid = static_cast<uint8_t>(token);
  const uint8_t addr = (token >> 8) & 0x7f;
  const int ep = (token >> 15) & 0xf;
  const int toggle = (token >> 19) & 1;
  // The field holds the length less one: 7 means 8 bytes, and 0x7ff wraps to 0, an empty packet.
  const int maxlen = static_cast<int>(((token >> 21) + 1) & 0x7ff);
  if ((pid != PID_SETUP && pid != PID_IN && pid != PID_OUT) || maxlen > 1280) {
    halt(m, STS_HCPE);
    return outcome::halted;
  }
  // The buffer is checked before the token goes out, so a bad address stops the controller without
  // the device having changed its toggle or given up data.
  if (maxlen > 0 && static_cast<uint64_t>(buffer) + static_cast<uint64_t>(maxlen) > board_memsize()) {
    halt(m, STS_HSE);
    return outcome::halted;
  }
  uint8_t data[kBoardUsbMaxPacket];
  int len = pid == PID_IN ? 0 : maxlen;
  if (pid != PID_IN && maxlen > 0) memcpy(data, board_phys(buffer, static_cast<size_t>(maxlen)), static_cast<size_t>(maxlen));
  board_usb_device *dev = route(m, addr);
  board_usb_answer a = dev != nullptr ? dev->token(pid, ep, toggle, data, &len) : board_usb_answer::none;

  // Ends the descriptor: no longer active, with the actual length stored less one. 8 bytes are
  // stored as 7 and none as 0x7ff.
  auto finish = [&](uint32_t bits, int actual) {
    status &= ~(TD_ACTIVE | TD_NAK | 0x7ffu);
    status |= bits | (static_cast<uint32_t>(actual - 1) & 0x7ff);
    words[1] = status;
  };
  // Every error that ends a descriptor marks it stalled: a stall
  // handshake, babble, or the error count run down to zero.
  auto error = [&](uint32_t bits) {
    finish(bits | TD_STALLED, 0);
    m.sts |= STS_ERROR;
    if (status & TD_IOC) m.sts |= STS_USBINT, m.usbint_causes |= INTR_IOC;
    return outcome::error;
  };
  switch (a) {
    case board_usb_answer::nak:
      m.stats.naks++;
      // TD_ACTIVE stays set, so the same descriptor is tried again in a later frame.
      words[1] = status | TD_NAK;
      return outcome::nak;
    case board_usb_answer::stall:
      m.stats.stalls++;
      return error(TD_STALLED);
    case board_usb_answer::none: {
      m.stats.timeouts++;
      // Tries left. A count of 3 goes to 2 and then 1, with the descriptor still active; the third
      // time-out brings it to 0 and ends it as an error.
      uint32_t errs = (status >> TD_ERRCNT_SHIFT) & 3;
      if (errs == 0) return outcome::nak;  // no error limit: tried again and again
      errs--;
      status = (status & ~(3u << TD_ERRCNT_SHIFT)) | errs << TD_ERRCNT_SHIFT;
      if (errs != 0) {
        words[1] = status;
        return outcome::nak;
      }
      return error(TD_CRCTO);
    }
    case board_usb_answer::ack:
      break;
  }
  if (pid == PID_IN) {
    // The device sent more than the descriptor has room for. Just maxlen bytes reach memory, so
    // nothing beyond the buffer is overwritten.
    if (len > maxlen) {
      memcpy(board_phys(buffer, static_cast<size_t>(maxlen)), data, static_cast<size_t>(maxlen));
      return error(TD_BABBLE);
    }
    if (len > 0) memcpy(board_phys(buffer, static_cast<size_t>(len)), data, static_cast<size_t>(len));
  }
  finish(0, len);
  if (status & TD_IOC) m.sts |= STS_USBINT, m.usbint_causes |= INTR_IOC;
  if (pid == PID_IN && len < maxlen) {
    if (status & TD_SPD) m.sts |= STS_USBINT, m.usbint_causes |= INTR_SHORT;
    return outcome::short_done;
  }
  return outcome::done;
}

// One frame: the list entry of the frame number, then across the chain of
// queue heads and descriptors it starts. A queue runs from its element
// pointer: each descriptor done moves the pointer on; depth-first links
// go on down the queue, the others on across to the next queue.
void run_frame(uhci &m) {
  // The frame number has 11 bits but the list has 1024 entries, so each entry serves two numbers:
  // frame 1025 uses entry 1 again.
  uint32_t *entry = word(m, m.flbase + 4u * (m.frnum & 0x3ff));
  if (entry == nullptr) return;
  uint32_t link = *entry;
  int budget = kFrameBudget;
  std::vector<uint32_t> queues_seen;
  while (!(link & LINK_T) && budget-- > 0 && !(m.sts & STS_HCH)) {
    const uint32_t at = link & ~0xfu;
    // A descriptor linked outside a queue has no element pointer to hold it back, so the walk
    // follows its link whether it was done, refused or inactive.
    if (!(link & LINK_QH)) {
      (void)run_td(m, at);
      uint32_t *w = word(m, at);
      if (w == nullptr) return;
      link = w[0];
      continue;
    }
    // A queue visited twice in a frame: the list loops (reclamation) and
    // the pass found nothing more to do in this frame's time.
    bool seen = false;
    for (uint32_t q : queues_seen) seen |= q == at;
    if (seen) break;
    queues_seen.push_back(at);
    uint32_t *qh = word(m, at);
    if (qh == nullptr || word(m, at + 4) == nullptr) return;
    // The element pointer is read from board memory on each turn, because the loop itself moves
    // it. The budget is shared with the outer loop, so one long queue can use up the frame.
    while (!(qh[1] & LINK_T) && !(qh[1] & LINK_QH) && budget-- > 0) {
      const uint32_t td = qh[1] & ~0xfu;
      outcome o = run_td(m, td);
      if (o == outcome::halted) return;
      // The element pointer is left at this descriptor. After a NAK the next visit tries it again;
      // after an error it is no longer active, and the queue stands still until the driver changes
      // it.
      if (o != outcome::done && o != outcome::short_done) break;
      uint32_t *w = word(m, td);
      if (w == nullptr) return;
      // A short packet with short-packet detection stops the queue at
      // the descriptor for the driver to look at.
      if (o == outcome::short_done && (w[1] & TD_SPD)) break;
      // The pointer moves before the link's depth bit is tested, so a breadth-first queue resumes
      // at its next descriptor in the following pass.
      qh[1] = w[0];
      if (!(w[0] & LINK_VF)) break;
    }
    link = qh[0];
  }
}

// Catches the controller up to now. It runs from the timer and ahead of each register access, so
// the registers reflect all frames due by then, within the limit per look.
void run_frames(uhci &m, uint64_t now) {
  if (m.fault_kind != 0 && m.ran && now >= m.first_run_ns + m.fault_after_ns) {
    halt(m, static_cast<uint16_t>(m.fault_kind));
    m.fault_kind = 0;
  }
  const bool master = board_pci_cfg(m.bus, m.slot, m.func, 0x04, 2) & 0x4;
  uint64_t frames = 0;
  while (m.next_frame_ns <= now && (m.cmd & CMD_RS) && master) {
    // Past the limit the schedule restarts one frame from now. The frames skipped neither count in
    // the statistics nor move the frame number.
    if (++frames > kFramesPerLook) {
      m.next_frame_ns = now + kFrameNs;
      break;
    }
    port_events(m, m.next_frame_ns);
    for (root_port &p : m.ports)
      if (p.dev != nullptr) p.dev->frame(m.next_frame_ns);
    run_frame(m);
    m.stats.frames++;
    m.frnum = (m.frnum + 1) & 0x7ff;
    m.next_frame_ns += kFrameNs;
  }
  // A stopped controller walks no frames, but plugging still has to show in its port registers.
  if (!(m.cmd & CMD_RS)) port_events(m, now);
  update_intx(m);
}

void timer(uint64_t now) {
  for (auto &[key, m] : models) run_frames(*m, now);
}

// ---- Registers ----

uhci *model_at(int bus, int slot, int func);

uint16_t read16(uhci &m, int reg) {
  switch (reg) {
    case USBCMD: return m.cmd;
    case USBSTS: return m.sts;
    case USBINTR: return m.intr;
    case FRNUM: return m.frnum;
    case FLBASEADD: return static_cast<uint16_t>(m.flbase);
    case FLBASEADD + 2: return static_cast<uint16_t>(m.flbase >> 16);
    case SOFMOD: return m.sof;
    case PORTSC1: return m.ports[0].sc;
    case PORTSC2: return m.ports[1].sc;
    default: return 0xffff;
  }
}

// Merges a written value into the port. Change bits are cleared by ones, the control bits are
// taken as written, and the connection bits keep their value whatever the driver writes.
void write_port(uhci &m, root_port &p, uint16_t v) {
  const bool was_reset = p.sc & PORT_PR;
  uint16_t sc = p.sc;
  sc &= static_cast<uint16_t>(~(v & (PORT_CSC | PORT_PEDC)));  // change bits: write one to clear
  sc = static_cast<uint16_t>((sc & ~(PORT_PE | PORT_RD | PORT_PR | PORT_SUSP)) |
                             (v & (PORT_PE | PORT_RD | PORT_PR | PORT_SUSP)));
  if (!(sc & PORT_CCS)) sc &= static_cast<uint16_t>(~PORT_PE);
  if (sc & PORT_PR) {
    sc &= static_cast<uint16_t>(~PORT_PE);  // a port in reset is disabled
    // The device is reset when the bit goes from 0 to 1; writing it again while it is still set
    // does nothing more.
    if (!was_reset && p.dev != nullptr) p.dev->reset();
  }
  p.sc = sc;
  (void)m;
}

void write16(uhci &m, int reg, uint16_t v, uint64_t now) {
  switch (reg) {
    case USBCMD:
      // The reset is complete before the write returns, so the bit is not stored and a driver
      // polling it reads 0 at once. reset_controller has already settled the interrupt line.
      if (v & CMD_HCRESET) {
        reset_controller(m);
        return;
      }
      if ((v & CMD_GRESET) && !(m.cmd & CMD_GRESET))
        for (root_port &p : m.ports)
          if (p.dev != nullptr) p.dev->reset();
      // Only a change from stopped to running sets the frame clock; writing CMD_RS again while
      // running must not push the next frame back.
      if ((v & CMD_RS) && !(m.cmd & CMD_RS)) {
        m.sts &= static_cast<uint16_t>(~STS_HCH);
        m.next_frame_ns = now + kFrameNs;
        if (!m.ran) m.ran = true, m.first_run_ns = now;
      }
      m.cmd = v;
      if (!(v & CMD_RS)) m.sts |= STS_HCH;
      break;
    case USBSTS:
      // Ones clear. STS_HCH is not among the bits, since it follows the run state.
      m.sts &= static_cast<uint16_t>(~(v & (STS_USBINT | STS_ERROR | STS_RESUME | STS_HSE | STS_HCPE)));
      if (!(m.sts & STS_USBINT)) m.usbint_causes = 0;
      break;
    case USBINTR: m.intr = v & 0x000f; break;
    case FRNUM:
      if (m.sts & STS_HCH) m.frnum = v & 0x7ff;
      break;
    case FLBASEADD: m.flbase = (m.flbase & 0xffff0000u) | (v & 0xf000u); break;
    case FLBASEADD + 2: m.flbase = (m.flbase & 0x0000ffffu) | static_cast<uint32_t>(v) << 16; break;
    case SOFMOD: m.sof = static_cast<uint8_t>(v & 0x7f); break;
    case PORTSC1: write_port(m, m.ports[0], v); break;
    case PORTSC2: write_port(m, m.ports[1], v); break;
    default: break;
  }
  update_intx(m);
}

// Finds the controller and register offset behind an I/O port. The function may decode other I/O
// ranges too, so the port is checked against the 32 bytes of base register 0x20; with a base of
// 0xe000, port 0xe010 is offset 0x10.
uhci *io_owner(uint16_t port, int *reg) {
  int bus, slot, func;
  if (!board_pci_io_owner(port, &bus, &slot, &func) || !is_uhci(bus, slot, func)) return nullptr;
  uint32_t base = board_pci_io_base(bus, slot, func, 0x20);
  if (base == 0 || port < base || port >= base + 0x20) return nullptr;
  *reg = port - static_cast<int>(base);
  return model_at(bus, slot, func);
}

bool io_decodes(uint16_t port) {
  int reg;
  return io_owner(port, &reg) != nullptr;
}

uint32_t io_in(uint16_t port, int width) {
  int reg;
  uhci *m = io_owner(port, &reg);
  if (m == nullptr) return 0xffffffff;
  run_frames(*m, board_time_ns());
  uint32_t v = 0;
  // Builds the value from bytes, so any width and odd offsets work: a one-byte read at offset 7
  // returns the high half of FRNUM.
  for (int i = 0; i < width; i++) {
    const int r = reg + i;
    v |= static_cast<uint32_t>((read16(*m, r & ~1) >> (8 * (r & 1))) & 0xff) << (8 * i);
  }
  return v;
}

void io_out(uint16_t port, int width, uint32_t v) {
  int reg;
  uhci *m = io_owner(port, &reg);
  if (m == nullptr) return;
  const uint64_t now = board_time_ns();
  // Frames due before this moment run under the old register values; only then does the write take
  // effect.
  run_frames(*m, now);
  if (width == 1) {
    // A byte of a 16-bit register: the other byte as it reads, change
    // bits of it left alone.
    const int r = reg & ~1;
    uint16_t cur = read16(*m, r);
    if (r == USBSTS || r == PORTSC1 || r == PORTSC2) cur &= static_cast<uint16_t>(~0x000a);
    // Ones clear here, so bits merged in from a read would wipe status the driver did not name.
    // Starting from 0, just the byte written can clear anything.
    if (r == USBSTS) cur = 0;
    const int shift = 8 * (reg & 1);
    cur = static_cast<uint16_t>((cur & ~(0xff << shift)) | (v & 0xff) << shift);
    write16(*m, r, cur, now);
    return;
  }
  write16(*m, reg, static_cast<uint16_t>(v), now);
  // The low half goes first, then the register after it, as for a 32-bit write of the frame list
  // address.
  if (width == 4) write16(*m, reg + 2, static_cast<uint16_t>(v >> 16), now);
}

constexpr board_port_model kIoModel = {0x0000, 0xFFFF, io_in, io_out, io_decodes};

// Returns the model of a function and builds it on first use, with its devices, events and fault
// taken from the settings. The map owns it through a pointer, so the address handed out stays
// valid until power_on clears the map.
uhci *model_at(int bus, int slot, int func) {
  auto key = std::make_tuple(bus, slot, func);
  if (auto it = models.find(key); it != models.end()) return it->second.get();
  if (!is_uhci(bus, slot, func)) return nullptr;
  auto m = std::make_unique<uhci>();
  m->bus = bus, m->slot = slot, m->func = func;
  const std::string name = prefix(bus, slot, func);
  for (int i = 0; i < 2; i++) {
    const std::string path = name + "-" + std::to_string(i + 1);
    m->ports[i].dev = board_usb_from_setting(path);
    m->ports[i].events = board_usb_events(path);
  }
  if (const char *f = board_setting(("uhci." + name + ".fault").c_str())) {
    unsigned long long ms;
    char kind[16];
    if (sscanf(f, "%15[a-z]@%llu", kind, &ms) != 2 || (strcmp(kind, "hse") && strcmp(kind, "process")))
      board_fail("board: uhci.%s.fault=%s is not hse@MS or process@MS", name.c_str(), f);
    m->fault_kind = strcmp(kind, "hse") == 0 ? STS_HSE : STS_HCPE;
    m->fault_after_ns = ms * 1000000ull;
  }
  // This comes after the devices are attached, because the reset sets the connection bits from
  // them.
  reset_controller(*m);
  uhci *p = m.get();
  models[key] = std::move(m);
  return p;
}

// Every plugged UHCI function gets its model at power-on, so that its
// devices' plug times count from then.
void power_on() {
  // The old models go first, and their devices with them, so host files and modems they hold are
  // given up before the new ones are made.
  models.clear();
  int bus, slot, func;
  for (int i = 0; board_pci_function(i, &bus, &slot, &func); i++)
    if (is_uhci(bus, slot, func)) (void)model_at(bus, slot, func);
}

// Runs during static initialization and hooks the model into the board's ports, power-on and
// timer.
[[maybe_unused]] const bool registered = [] {
  board_port_register(&kIoModel);
  board_power_on_register(power_on);
  board_timer_register(timer);
  return true;
}();

}  // namespace

// Reports the state as of the last walk: it runs no frames and, unlike model_at, builds no model
// for a function that has none.
bool board_uhci_stats_of(int bus, int slot, int func, board_uhci_stats *out) {
  auto it = models.find(std::make_tuple(bus, slot, func));
  if (it == models.end()) return false;
  uhci &m = *it->second;
  *out = m.stats;
  out->cmd = m.cmd, out->sts = m.sts, out->intr = m.intr, out->frnum = m.frnum;
  out->portsc[0] = m.ports[0].sc, out->portsc[1] = m.ports[1].sc;
  out->flbase = m.flbase;
  return true;
}
