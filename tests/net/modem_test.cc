// Dial modem devices over the hosted board's modem: HDLC-like framing both
// ways, AT command results, dial-out rounds over a dial-string list,
// incoming calls answered or rejected, the initialisation string and
// partial writes. Timers are caught by the wraps of pppoe_input_test.cc and
// run by hand; reports to the daemon are caught here.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "board_modem.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dialer.h"
#include "net/if_modem.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe_modem_port.h"
#include "netpfe/if_pfe_subifd.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"

// The tests run the modem driver against software modems, with no real timers, daemon or port. The
// fixture ties each device to a board modem: what the driver sends goes through port_write into
// the model, and poll() lets the model work, whose callbacks re-enter the driver with received
// bytes, carrier changes and finished writes. Frames that pass the deframer land in the global
// modem_intrq, daemon reports in the vectors below, and armed timers in this list. Nothing fires
// by itself, so a test calls the dial-out or error handler directly and then polls. These globals
// outlive a test, so the fixture clears them before each one.
extern std::vector<std::pair<timeout_t *, int>> pppoe_test_timeouts;

namespace {

// Each entry is a private copy of one report's payload, so a test can decode it after the driver's
// buffer is gone.
std::vector<std::vector<uint8_t>> reports;
// Packets taken by the input hook. They are kept at file scope because the hook is a plain
// function pointer and can carry no captured state.
std::vector<std::vector<uint8_t>> hooked;

}  // namespace

// The software interrupts the modems add, by name, with their handler and
// argument; removing one forgets it.
struct swi_entry {
  std::string name;
  void (*handler)(void *);
  void *arg;
};
// A deque, because the cookies and the tests' references point at its elements, and push_back on a
// deque leaves those valid where a vector could move them. Entries pile up from test to test, so a
// test compares the size with the one it started from.
std::deque<swi_entry> swis;
// The linker's wrap option sends calls of swi_add here. The cookie handed back is the address of
// the new entry, which the removal below casts back.
extern "C" int __wrap_swi_add(struct intr_event **, const char *name, void (*handler)(void *), void *arg, int, int,
                              void **cookiep) {
  swis.push_back({name, handler, arg});
  *cookiep = &swis.back();
  return 0;
}
extern "C" int __wrap_swi_remove(void *cookie) {
  // The entry is renamed and not erased, since erasing from the middle would invalidate the
  // cookies and references to the others.
  static_cast<swi_entry *>(cookie)->name = "removed";
  return 0;
}

extern "C" void __wrap_rts_async_opaque_report(int op, int subtype, const void *payload, uint32_t len) {
  // Reports with another operation or subtype are dropped without a trace, so a count of reports
  // covers the modem's opaque messages alone.
  if (op == 1 && subtype == MODEM_ASYNC_OPAQUE_TYPE) {
    auto *p = static_cast<const uint8_t *>(payload);
    reports.emplace_back(p, p + len);
  }
}

namespace {

// One modem device on one hosted modem, bound to dialer unit dl0.1.
struct line {
  // Set by add() once modem_ifd_add has returned. Until then model_of cannot match the new device
  // to its modem.
  ifd_t *ifd = nullptr;
  board_modem *m = nullptr;
};
line lines[2];

// Goes from the device the driver knows back to the model behind it, by comparing pointers over
// the two slots. A device in neither slot yields null.
board_modem *model_of(const ifd_t *ifd) {
  for (auto &l : lines)
    if (l.ifd == ifd) return l.m;
  return nullptr;
}
// The driver's way out to the line. The model may take fewer bytes than offered and says how many
// through accepted, which is what the partial-write test builds on.
int port_write(ifd_t *ifd, const uint8_t *b, uint32_t len, uint32_t *accepted) {
  return board_modem_write(model_of(ifd), b, len, accepted);
}
const modem_port_ops kOps = {port_write};
void on_read(void *arg, const uint8_t *b, uint32_t n) { modem_input(static_cast<line *>(arg)->ifd, b, n); }
void on_carrier(void *arg, int on) { (void)modem_call_connect(static_cast<line *>(arg)->ifd, on); }
void on_tx_done(void *arg) { modem_tx_done(static_cast<line *>(arg)->ifd); }
// The order matters: received bytes, carrier change, write finished. Each callback gets the line
// slot as its argument and looks up the device at call time, so a slot can exist before its device
// does.
const board_modem_cbs kCbs = {on_read, on_carrier, on_tx_done};

// Works the check sequence out bit by bit, low bit first, as a second opinion on the driver's own
// result. The value returned is not yet complemented: an empty packet gives 0xFFFF, and a single
// 0xFF turns that into 0xFF00 and, after eight plain shifts, 0x00FF.
uint16_t bitwise_fcs(const std::vector<uint8_t> &p) {
  uint16_t fcs = 0xFFFF;
  for (uint8_t c : p) {
    fcs ^= c;
    for (int i = 0; i < 8; i++) fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
  }
  return fcs;
}

// A frame as the far end puts it on the line: flag, escaped bytes with
// their FCS, flag.
std::vector<uint8_t> wire(const std::vector<uint8_t> &p, bool good_fcs = true) {
  std::vector<uint8_t> out{0x7E};
  auto put = [&](uint8_t c) {
    // Everything below 0x21 is escaped, so the space 0x20 is too and goes out as 0x7D 0x00. 0x7E
    // becomes 0x7D 0x5E and 0x7D becomes 0x7D 0x5D.
    if (c < 0x21 || c == 0x7D || c == 0x7E) {
      out.push_back(0x7D);
      out.push_back(c ^ 0x20);
    } else {
      out.push_back(c);
    }
  };
  for (uint8_t c : p) put(c);
  // The complement is what travels on the line. For a bad frame the XOR with 0x5555 changes both
  // bytes, so the check must fail whatever the packet holds.
  uint16_t fcs = static_cast<uint16_t>(~bitwise_fcs(p) ^ (good_fcs ? 0 : 0x5555));
  // Low byte first, and through the same escaping as the data, since a check byte can itself equal
  // the flag.
  put(fcs & 0xff);
  put(fcs >> 8);
  out.push_back(0x7E);
  return out;
}

struct mbuf *packet(const std::vector<uint8_t> &p) {
  return m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
}

// Flattens the chain by the length in its packet header, so m must be the first mbuf of a packet.
// The chain is left as it was and still belongs to the caller.
std::vector<uint8_t> bytes_of(struct mbuf *m) {
  std::vector<uint8_t> v(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, v.data());
  return v;
}

// A test first calls add() for port 0 or 1, then sets what the model answers, starts something in
// the driver and polls until the line is quiet. Both devices are bound to unit dl0.1 unless the
// test changes the name in the softc.
class modem : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    hooked.clear();
    pppoe_test_timeouts.clear();
    kmem::log().clear();
    dl_ = h_.device("dl0", 60);
    dl_->ifd_media.ifd_link = DIALER_IFD_TYPE;
    dl_->ifd_media.ifm_class = DIALER_IFD_TYPE;
    unit_ = h_.unit(dl_, 1, 960);
    // The unit points at state held in the fixture itself, so the links have to be cut again
    // before the fixture's members are destroyed.
    unit_->ifl_dialer = &dl_state_;
    pp_.pp_ifl = unit_;
    unit_->ifl_ppp = &pp_;
    // Devices replicate their state records.
    if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
    // The registry and its methods are process-wide and survive a test, so they are set up by the
    // first test that finds them missing and not a second time.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if_pfe_modem_attach();
    port_attr("umd");
    // These are globals of the driver and tests leave them changed: the initialisation test ends
    // with a use mode of 2.
    modem_use_mode = 1;
    pending_modem_use_mode = 0;
    modem_call_direction = 0;
  }
  void TearDown() override {
    for (auto &l : lines) {
      // The device goes before its modem, so a write made while it is being deleted would still
      // find a live model.
      if (l.ifd != nullptr) drop_device(l.ifd->ifd_name);
      // Also reached for an unused slot, where the modem pointer is null.
      board_modem_destroy(l.m);
      l = {};
    }
    // The input queue is global. Packets left in it would be counted as the next test's input.
    for (struct mbuf *m; (m = ifq_dequeue(&modem_intrq)) != nullptr;) m_freem(m);
    attach_modem_input_handler(nullptr);
    // h_ is declared before the dialer and PPP state and so is destroyed after them. Without this
    // the hierarchy's unit would outlive what it points to.
    unit_->ifl_dialer = nullptr;
    unit_->ifl_ppp = nullptr;
    (void)attrib_port_delete(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM);
  }
  static void drop_device(const std::string &name) {
    // A name that does not exist is no error, which lets add() call this every time.
    ifd_t *d = ifd_find(name.c_str(), static_cast<unsigned>(name.size()));
    if (d == nullptr) return;
    // Two steps: the modem part is taken down first, which leaves the interface in place, and the
    // interface itself is then deleted through its configuration operation. A device whose modem
    // part is already gone takes the second step alone.
    if (modem_softc_of(d) != nullptr) modem_ifd_delete(d);
    if (d->ifd_ifls.pr_top != nullptr) return;  // the hierarchy's units go with the test
    struct ifdconfig_req req = {};
    ASSERT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, &req), 0);
  }
  // The naming record of the modem port type: replaced, not stacked.
  void port_attr(const char *prefix, uint16_t max_devices = 2, uint32_t speed = 57600) {
    // The stored record holds a pointer to the prefix, so the text is kept in a member that lasts
    // as long as the fixture. add() builds the device name from the same member.
    prefix_ = prefix;
    (void)attrib_port_delete(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM);
    struct port_attr_modem pa = {};
    pa.pam_max_devices = max_devices;
    pa.pam_speed = speed;
    pa.pam_prefix = prefix_.c_str();
    pa.pam_descr = "usb modem";
    ASSERT_EQ(attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, sizeof pa, &pa), 0);
  }
  // The port's modem, its device made through the device request; a
  // device left by an earlier modem of the port is deleted first, as the
  // daemon does when it hears of the modem's end.
  struct modem_softc *add(int port, uint8_t direction = MODEM_DIR_OUT) {
    line &l = lines[port];
    // Prefix and port number make the name, so port 1 under the prefix "umd" is "umd1".
    const std::string name = prefix_ + std::to_string(port);
    drop_device(name);
    l.m = board_modem_create(&kCbs, &l);
    EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, static_cast<uint32_t>(port), l.m, &kOps), 0);
    l.ifd = ifd_find(name.c_str(), static_cast<unsigned>(name.size()));
    struct modem_softc *sc = modem_softc_of(l.ifd);
    // The dialer binding is written straight into the softc and not through modem_update_parm, so
    // adding a device sends no initialisation string that would show up in commands().
    strcpy(sc->cfg.dialer_name, "dl0.1");
    sc->cfg.dialer_configured = 1;
    sc->cfg.direction = direction;
    return sc;
  }
  void ppp_ready(bool on) { pp_.pp_l1ready = on ? 1 : 0; }
  void poll(int port = 0) {
    // Goes on until a whole pass finds nothing to do. The two results are added and not joined
    // with a logical or, so the second modem is polled even when the first had work; on a joined
    // pair the output of one is input for the other.
    while (board_modem_poll(lines[port].m) + (lines[1].m != nullptr ? board_modem_poll(lines[1 - port].m) : 0) > 0) {
    }
  }
  // What the modem was told since the last clear, with "|" between commands, as in "ATDTC|ATDTB".
  std::string commands(int port = 0) { return board_modem_commands(lines[port].m); }
  // Copies the bytes out, so the result stays usable when the model's buffer changes later.
  std::vector<uint8_t> line_data(int port = 0) {
    uint32_t n;
    const uint8_t *p = board_modem_data(lines[port].m, &n);
    return {p, p + n};
  }
  void dial_strings(struct modem_softc *sc, const std::vector<std::string> &list) {
    // The message starts with 13 fixed bytes: the interface index in bytes 0 and 1 in host order,
    // the command in byte 10 and the number of strings in byte 12. The strings follow, each with
    // its terminating zero, so {"A", "B", "C"} makes 13 + 6 = 19 bytes.
    std::vector<uint8_t> msg(13);
    memcpy(msg.data(), &sc->ifd->ifd_index, 2);
    msg[10] = MODEM_CMD_DIAL_STRINGS;
    msg[12] = static_cast<uint8_t>(list.size());
    for (const auto &s : list) msg.insert(msg.end(), s.c_str(), s.c_str() + s.size() + 1);
    modem_rts_async_opaque_handler(msg.data(), static_cast<uint32_t>(msg.size()));
  }
  // Plays the daemon's reply to an incoming call. The 32-bit value sits at byte 12 in host order;
  // in these tests 1 accepts the call and 3 turns it down.
  void answer(struct modem_softc *sc, uint32_t value) {
    uint8_t msg[16] = {};
    memcpy(msg, &sc->ifd->ifd_index, 2);
    msg[10] = MODEM_CMD_ANSWER;
    memcpy(msg + 12, &value, 4);
    modem_rts_async_opaque_handler(msg, sizeof msg);
  }
  // Looks for the text as a part of any entry. The log is not cleared by looking, so a test that
  // expects the same message twice has to clear it in between.
  bool logged(const std::string &text) {
    for (const auto &e : kmem::log())
      if (e.second.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts how often the handler was armed according to the caught list, so three failed attempts
  // give 3 and not 1.
  int armed(timeout_t *fn) {
    int n = 0;
    for (auto &t : pppoe_test_timeouts) n += t.first == fn;
    return n;
  }

  // Must stay the first of the members: they are destroyed in reverse order, and the hierarchy
  // owns the unit that the others are attached to.
  iftest::hierarchy h_;
  std::string prefix_ = "umd";
  ifd_t *dl_ = nullptr;
  ifl_t *unit_ = nullptr;
  dialer_ifl dl_state_{};
  struct ppp_ifl pp_{};
};

TEST_F(modem, FramingEscapesControlBytesAndTheFcs) {
  add(0);
  ppp_ready(true);
  const std::vector<uint8_t> pkt{0xFF, 0x03, 0x00, 0x21, 0x7E, 0x7D, 0x20, 0x45};
  uint8_t out[MODEM_TXBUF_SIZE];
  // The length returned counts both flags, which is why the comparison with wire() needs no
  // trimming.
  const uint32_t n = modem_ppp_output_framing(packet(pkt), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), wire(pkt));
  // The bytes in question go out escaped.
  const std::vector<uint8_t> body(out + 1, out + 1 + 12);
  // The eight packet bytes up to 0x20 take 12 on the line, because five of the first seven need an
  // escape; with the opening flag at out[0] the unescaped 0x45 lands at out[13].
  EXPECT_EQ(body, (std::vector<uint8_t>{0xFF, 0x7D, 0x23, 0x7D, 0x20, 0x21, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x00}));
  EXPECT_EQ(out[13], 0x45);
  // An FCS byte that needs escaping is escaped the same way.
  for (int v = 0; v < 65536; v++) {
    std::vector<uint8_t> p{0xFF, 0x03, 0x00, 0x21, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    const uint16_t fcs = static_cast<uint16_t>(~bitwise_fcs(p));
    if ((fcs & 0xff) != 0x7E) continue;
    const uint32_t k = modem_ppp_output_framing(packet(p), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + k), wire(p));
    // Between the two flags no bare 0x7E may be left, or the receiver would end the frame there.
    EXPECT_EQ(std::count(out + 1, out + k - 1, 0x7E), 0);
    EXPECT_EQ(std::search_n(out + 1, out + k - 1, 1, 0x5E) - out > 0, true);
    return;
  }
  ADD_FAILURE() << "no packet with an FCS byte of 0x7E";
}

TEST_F(modem, DeframerKeepsGoodFramesAndDiscardsBadOnesToTheNextFlag) {
  add(0);
  ppp_ready(true);
  const std::vector<uint8_t> good{0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7E, 0x11};
  // Four header bytes and 1501 of payload. None of the payload bytes needs escaping.
  std::vector<uint8_t> big(1505, 0x41);
  big[0] = 0xFF, big[1] = 0x03, big[2] = 0x00, big[3] = 0x21;
  struct {
    // How the cases come about: the protocol 0x21 is odd, so it is a complete one-byte protocol
    // and is widened to 0x00 0x21, while 0x00 0x20 ends in an even byte and is no protocol at all.
    // In "too short" the three bytes and two of FCS make the 5 in the log.
    const char *name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> queued;  // empty: nothing
    const char *log;              // nullptr: silent
  } cases[] = {
      {"good", wire(good), {0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7E, 0x11}, nullptr},
      {"compressed protocol widened", wire({0xFF, 0x03, 0x21, 0x45, 0x00, 0x01}),
       {0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x01}, nullptr},
      {"no address and control", wire({0x00, 0x21, 0x45, 0x00, 0x01, 0x02}), {}, "garbage received: 0x0 (need 0xFF)"},
      {"no UI", wire({0xFF, 0x13, 0x00, 0x21, 0x45, 0x00}), {}, "missing UI (0x3), got 0x13"},
      {"bad protocol", wire({0xFF, 0x03, 0x00, 0x20, 0x45, 0x00}), {}, "bad protocol 20"},
      {"too short", wire({0xFF, 0x03, 0x00}), {}, "too short (5), ifd (umd0)"},
      {"back-to-back flags", {0x7E, 0x7E, 0x7E}, {}, nullptr},
      {"bad fcs", wire(good, false), {}, "bad fcs"},
      {"too big", wire(big), {}, "packet too big, ifd (umd0)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    kmem::log().clear();
    std::vector<uint8_t> in = c.in;
    // A good frame follows every case: the discard ends at the flag.
    std::vector<uint8_t> after = wire(good);
    // The opening flag of the good frame is left out, so the flag that closes the case's frame has
    // to open the next one as well.
    in.insert(in.end(), after.begin() + 1, after.end());
    // Fed in pieces of at most 255 bytes, as the port reads them.
    for (size_t off = 0; off < in.size(); off += 255)
      modem_input(lines[0].ifd, in.data() + off, static_cast<uint32_t>(std::min<size_t>(255, in.size() - off)));
    std::vector<std::vector<uint8_t>> got;
    for (struct mbuf *m; (m = ifq_dequeue(&modem_intrq)) != nullptr;) {
      // The packet is marked with the index of the dialer unit and not with the modem device it
      // came in on.
      EXPECT_EQ(m->m_pkthdr.rcvif, unit_->ifl_index);
      got.push_back(bytes_of(m));
      m_freem(m);
    }
    std::vector<std::vector<uint8_t>> want;
    if (!c.queued.empty()) want.push_back(c.queued);
    want.push_back(good);
    // Compares the whole queue, so an extra packet, a missing one or a wrong order all fail.
    EXPECT_EQ(got, want);
    if (c.log != nullptr) EXPECT_TRUE(logged(c.log));
    else EXPECT_TRUE(kmem::log().empty());
  }
}

TEST_F(modem, OutputSendsOneFrameAtATimeAndResumesPartialWrites) {
  struct modem_softc *sc = add(0);
  ppp_ready(true);
  board_modem_set_number(lines[0].m, "1", "CONNECT 57600");
  dial_strings(sc, {"1"});
  // Dial-out is normally driven by its timer. Here one call sends one dial command, and the poll
  // after it carries the command out and the result back.
  modem_process_dialout(lines[0].ifd);
  poll();
  ASSERT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  board_modem_clear(lines[0].m);
  board_modem_set_chunk(lines[0].m, 100);
  // The 598 bytes of 0x7E double to 1196, so the frame is a little over 1200 bytes and needs 13
  // writes at 100 bytes each.
  std::vector<uint8_t> a(600, 0x7E), b(300, 0x55);
  a[0] = b[0] = 0xFF, a[1] = b[1] = 0x03;
  EXPECT_EQ(modem_output(lines[0].ifd, packet(a)), 0);
  EXPECT_EQ(modem_output(lines[0].ifd, packet(b)), 0);
  EXPECT_EQ(sc->tx_accepted, 100);
  EXPECT_EQ(sc->outq.ifq_npkts, 1u);  // the second waits behind the one in flight
  poll();
  // Each frame keeps its own two flags, so two flags stand back to back where the frames meet.
  std::vector<uint8_t> want = wire(a), wb = wire(b);
  want.insert(want.end(), wb.begin(), wb.end());
  EXPECT_EQ(line_data(), want);
  EXPECT_EQ(sc->tx_left, 0);
  // A device without carrier refuses output.
  lines[0].ifd->ifd_status |= 0x4;
  EXPECT_EQ(modem_output(lines[0].ifd, packet(b)), ENETDOWN);
}

TEST_F(modem, DialOutTriesTheListFromTheLastAndReportsAFailedRound) {
  struct modem_softc *sc = add(0);
  ifd_t *ifd = lines[0].ifd;
  dial_strings(sc, {"A", "B", "C"});
  // No number is known to the model, so each attempt ends in "NO ANSWER". The driver goes from the
  // end of the list to its start, one string a call.
  for (int i = 0; i < 3; i++) {
    modem_process_dialout(ifd);
    poll();
    EXPECT_EQ(sc->call.state, MODEM_CALL_IDLE);
    EXPECT_STREQ(sc->call.failure, "NO ANSWER");
  }
  EXPECT_EQ(commands(), "ATDTC|ATDTB|ATDTA");
  EXPECT_EQ(armed(modem_dialout_err_handler), 3);
  EXPECT_TRUE(reports.empty());
  // With all three strings tried, this call dials nothing and reports the failed round instead.
  modem_process_dialout(ifd);
  ASSERT_EQ(reports.size(), 1u);
  const auto &r = reports[0];
  ASSERT_EQ(r.size(), 135u);
  uint16_t index, code;
  // The fields are copied out by byte offset, since the payload is a plain byte vector with no
  // promise of alignment.
  memcpy(&index, r.data(), 2);
  memcpy(&code, r.data() + 8, 2);
  EXPECT_EQ(index, ifd->ifd_index);
  EXPECT_EQ(code, MODEM_MSG_DIALOUT_FAILED);
  EXPECT_EQ(r[10], 1);
  EXPECT_EQ(r[73], 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + 12), "umd0");
  EXPECT_STREQ(reinterpret_cast<const char *>(r.data() + 74), "dl0.1");
  // The next round waits out the 3-second floor, then starts again at C;
  // B connects, and after the call the round after starts with B.
  EXPECT_EQ(sc->redial_delay, 3);
  board_modem_clear(lines[0].m);
  board_modem_set_number(lines[0].m, "B", "CONNECT 57600");
  // Each of these three calls uses up one step of the delay of 3 and sends nothing. The fourth
  // call dials C, which still has no answer, and the fifth dials B.
  for (int i = 0; i < 3; i++) modem_process_dialout(ifd);
  EXPECT_EQ(commands(), "");
  modem_process_dialout(ifd);
  poll();
  modem_process_dialout(ifd);
  poll();
  EXPECT_EQ(commands(), "ATDTC|ATDTB");
  EXPECT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  EXPECT_EQ(sc->call.speed, 57600u);
  EXPECT_EQ(sc->call.direction, MODEM_DIR_OUT);
  EXPECT_EQ(modem_call_direction, MODEM_DIR_OUT);
  EXPECT_STREQ(sc->call.dial_string, "B");
  // The line drops: the carrier flag is set and the poll runs at once,
  // dialling B again.
  board_modem_clear(lines[0].m);
  // B is made busy before the line drops, so that the immediate redial ends and poll() leaves the
  // device idle instead of in a second call.
  board_modem_set_number(lines[0].m, "B", "BUSY");
  board_modem_hangup_line(lines[0].m);
  poll();
  EXPECT_EQ(sc->call.state, MODEM_CALL_IDLE);
  EXPECT_NE(lines[0].ifd->ifd_status & 0x4, 0u);
  EXPECT_EQ(commands().substr(0, 5), "ATDTB");
  EXPECT_STREQ(sc->call.failure, "BUSY");
}

TEST_F(modem, NoDialtoneEndsTheRoundAtOnce) {
  struct modem_softc *sc = add(0);
  dial_strings(sc, {"A", "B", "C"});
  board_modem_set_dialtone(lines[0].m, 0);
  modem_process_dialout(lines[0].ifd);
  poll();
  EXPECT_EQ(commands(), "ATDTC");
  EXPECT_STREQ(sc->call.failure, "NO DIALTONE");
  // The report comes after a single attempt: without a dial tone B and A would fare no better, so
  // they are not dialled.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].size(), 135u);
  // The position is back at the list's length, 3, which makes the next round begin with its last
  // string, C.
  EXPECT_EQ(sc->next_dial, 3);
}

TEST_F(modem, HangUpWaitsForItsResultBehindANoCarrier) {
  struct modem_softc *sc = add(0);
  ifd_t *ifd = lines[0].ifd;
  const struct {
    const char *answer;
    uint8_t still_awaited;
  } cases[] = {{"\r\nNO CARRIER\r\n\r\nOK\r\n", 0}, {"\r\nOK\r\n", 0}, {"\r\nERROR\r\n", 0},
               {"\r\nNO CARRIER\r\n", MODEM_EXPECT_HANGUP}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    // The wait is set by hand, so the answers are tested without a command having been sent. "NO
    // CARRIER" alone must not end it, because the result of the hang-up can still follow. The last
    // case leaves the wait standing, and the step after the loop depends on that.
    sc->expect = MODEM_EXPECT_HANGUP;
    modem_input(ifd, reinterpret_cast<const uint8_t *>(c.answer), static_cast<uint32_t>(strlen(c.answer)));
    EXPECT_EQ(sc->expect, c.still_awaited);
  }
  // The result that comes in the next read ends the wait.
  modem_input(ifd, reinterpret_cast<const uint8_t *>("\r\nOK\r\n"), 6);
  EXPECT_EQ(sc->expect, 0);
  // The "OK" ends the wait but does not overwrite the failure noted earlier.
  EXPECT_STREQ(sc->call.failure, "NO CARRIER");
}

TEST_F(modem, BusyAndNoCarrierAreRecordedAsTheFailure) {
  struct modem_softc *sc = add(0);
  board_modem_set_number(lines[0].m, "1", "BUSY");
  board_modem_set_number(lines[0].m, "2", "NO CARRIER");
  // The last string is dialled first, so "2" gives "NO CARRIER" before "1" gives "BUSY".
  dial_strings(sc, {"1", "2"});
  modem_process_dialout(lines[0].ifd);
  poll();
  EXPECT_STREQ(sc->call.failure, "NO CARRIER");
  modem_process_dialout(lines[0].ifd);
  poll();
  EXPECT_STREQ(sc->call.failure, "BUSY");
  EXPECT_EQ(sc->expect, 0);
}

TEST_F(modem, IncomingCallIsReportedAndRejectedOnTheAnswerOrTheTimer) {
  // Pass 0 has the daemon refuse, pass 1 lets the timer run out, pass 2 has the daemon accept.
  for (int how = 0; how < 3; how++) {
    SCOPED_TRACE(how);
    reports.clear();
    pppoe_test_timeouts.clear();
    kmem::log().clear();
    struct modem_softc *sc = add(0, MODEM_DIR_IN);
    ifd_t *ifd = lines[0].ifd;
    // Carrier is raised directly at the driver. An incoming call is reported, its timer armed and
    // its result awaited before anything is answered.
    ASSERT_EQ(modem_call_connect(ifd, 1), 0);
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].size(), 136u);
    uint16_t code;
    memcpy(&code, reports[0].data() + 8, 2);
    EXPECT_EQ(code, MODEM_MSG_INCOMING_CALL);
    EXPECT_EQ(reports[0][10], 0);
    EXPECT_EQ(reports[0][74], 0);
    EXPECT_EQ(armed(modem_dialin_err_handler), 1);
    EXPECT_EQ(sc->expect, MODEM_EXPECT_INCOMING);
    if (how == 0) answer(sc, 3);
    if (how == 1) modem_dialin_err_handler(ifd);
    if (how == 2) {
      answer(sc, 1);
      // The size less one leaves out the terminating zero, which the modem would not send.
      const char connect[] = "\r\nCONNECT 33600\r\n";
      modem_input(ifd, reinterpret_cast<const uint8_t *>(connect), sizeof connect - 1);
    }
    if (how < 2) {
      EXPECT_EQ(commands(), "+++ATH");
      EXPECT_EQ(sc->call.state, MODEM_CALL_IDLE);
      // The message belongs to the timer alone: a refusal by the daemon hangs up as well, but must
      // not log it.
      EXPECT_EQ(how == 1, logged("ifd (umd0), No response from DOOD! Rejecting incoming call"));
    } else {
      EXPECT_EQ(commands(), "");
      EXPECT_EQ(sc->call.speed, 33600u);
      EXPECT_EQ(sc->call.direction, MODEM_DIR_IN);
      EXPECT_EQ(sc->expect, 0);
    }
    modem_ifd_delete(ifd);
    board_modem_destroy(lines[0].m);
    // The slot is emptied because its modem is already destroyed, and TearDown would otherwise
    // destroy it again. The interface is left over, and the next add() deletes it by name.
    lines[0] = {};
  }
}

TEST_F(modem, InitialisationStringDefaultsAndWaitsForTheCallToEnd) {
  struct modem_softc *sc = add(0);
  ifd_t *ifd = lines[0].ifd;
  modem_cfg cfg = sc->cfg;
  // An empty string selects the default. The part from "S2=43" on is added to a configured string
  // too, as the later "AT&F!" shows.
  cfg.init_string[0] = '\0';
  ASSERT_EQ(modem_update_parm(ifd, &cfg, MODEM_PARM_INIT_STRING), 0);
  EXPECT_EQ(commands(), "AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0 S2=43S3=13S4=10E0V1");
  EXPECT_EQ(sc->expect, MODEM_EXPECT_INIT);
  poll();
  // "OK" asks for the identification, which is kept.
  EXPECT_EQ(sc->call.init_result, 1);
  EXPECT_EQ(commands(), "AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0 S2=43S3=13S4=10E0V1|ATI3");
  EXPECT_STREQ(sc->call.ident, "Hosted V.90 data modem, firmware 2.1");
  EXPECT_EQ(sc->expect, 0);
  // The same string again does nothing; a changed one during a call only
  // logs, and is applied after it.
  ASSERT_EQ(modem_update_parm(ifd, &cfg, MODEM_PARM_INIT_STRING), 0);
  board_modem_clear(lines[0].m);
  // The state is set by hand to stand for a running call, during which neither the string nor the
  // use mode may take effect.
  sc->call.state = MODEM_CALL_CONNECTED;
  // The blanks at both ends and the newline must be trimmed, so the modem sees "AT&F!" followed
  // directly by the fixed part.
  strcpy(cfg.init_string, "  AT&F!  \n");
  ASSERT_EQ(modem_update_parm(ifd, &cfg, MODEM_PARM_INIT_STRING), 0);
  EXPECT_TRUE(logged("ifd (umd0): modem call is up or dial-out is in progress."));
  EXPECT_EQ(commands(), "");
  cfg.use_mode = 2;
  ASSERT_EQ(modem_update_parm(ifd, &cfg, MODEM_PARM_USE_MODE), 0);
  // The new mode is held back while the call lasts; modem_call_disconnect below puts it in force.
  EXPECT_EQ(modem_use_mode, 1);
  modem_call_disconnect(sc, 0);
  EXPECT_EQ(modem_use_mode, 2);
  poll();
  EXPECT_EQ(sc->expect, 0);
  board_modem_clear(lines[0].m);
  ASSERT_EQ(modem_update_parm(ifd, &cfg, MODEM_PARM_INIT_STRING), 0);
  EXPECT_EQ(commands(), "AT&F! S2=43S3=13S4=10E0V1");
  poll();
  // A result of 2 sets this string apart from the default one, which left 1.
  EXPECT_EQ(sc->call.init_result, 2);
  EXPECT_EQ(modem_update_parm(nullptr, &cfg, MODEM_PARM_INIT_STRING), EINVAL);
}

TEST_F(modem, DialStringListIsReadWithinTheMessage) {
  struct modem_softc *sc = add(0);
  dial_strings(sc, {"111", "222"});
  ASSERT_EQ(sc->ndial, 2);
  std::vector<std::string> sixteen(16, "5");
  // The count promises two strings, but the bytes end inside the second, which has no terminating
  // zero. A reader that trusted the count would run past the message.
  std::vector<uint8_t> unterminated(13);
  memcpy(unterminated.data(), &sc->ifd->ifd_index, 2);
  unterminated[10] = MODEM_CMD_DIAL_STRINGS;
  unterminated[12] = 2;
  for (uint8_t c : {'3', '3', '3', '\0', '4', '4', '4'}) unterminated.push_back(c);
  struct {
    const char *name;
    // Sixteen is one string more than the list holds. In the second case the string of 64 leaves
    // no room for its terminating zero, and the valid "1" before it must not be stored either: a
    // refused list changes nothing.
    std::vector<std::string> list;
  } refused[] = {{"sixteen strings", sixteen}, {"a string of 64", {"1", std::string(64, '9')}}};
  for (auto &c : refused) {
    SCOPED_TRACE(c.name);
    dial_strings(sc, c.list);
    ASSERT_EQ(sc->ndial, 2);
    EXPECT_STREQ(sc->dial[0], "111");
    EXPECT_STREQ(sc->dial[1], "222");
  }
  modem_rts_async_opaque_handler(unterminated.data(), static_cast<uint32_t>(unterminated.size()));
  ASSERT_EQ(sc->ndial, 2);
  EXPECT_STREQ(sc->dial[1], "222");
  // Fifteen strings of 63 are taken whole.
  std::vector<std::string> most(15, std::string(63, '7'));
  dial_strings(sc, most);
  EXPECT_EQ(sc->ndial, 15);
  // A new list starts from its end, so the next string dialled is the fifteenth.
  EXPECT_EQ(sc->next_dial, 15);
  EXPECT_EQ(strlen(sc->dial[14]), 63u);
  // Both index bytes are 0xEE, so the index reads 61166 in either byte order, and the 3 at byte 10
  // is the command type in the log.
  uint8_t stray[16] = {0xEE, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  modem_rts_async_opaque_handler(stray, sizeof stray);
  EXPECT_TRUE(logged("ifd_index=61166 does not exist, cmd_type=3 rcvd"));
  modem_rts_async_opaque_handler(nullptr, 0);
  EXPECT_TRUE(logged("async_msg ptr is NULL"));
}

TEST_F(modem, SoftInterruptHandsFiftyOneARunAndDropsWithoutTheHook) {
  add(0);
  const uint32_t maxpkts = modem_intrq.ifq_maxpkts;
  // Raised so that all 60 packets fit. The limit is global and is put back at the end.
  modem_intrq.ifq_maxpkts = 100;
  for (int i = 0; i < 60; i++) {
    struct mbuf *m = packet({0xFF, 0x03, 0x00, 0x21});
    m->m_pkthdr.rcvif = unit_->ifl_index;
    ASSERT_EQ(ifq_enqueue(&modem_intrq, m), 0);
  }
  modem_call_direction = MODEM_DIR_OUT;
  // The counter runs on across tests, so the difference is what gets checked.
  const uint32_t dropped = modem_hookless_drops;
  modem_softintr(nullptr);
  // One run stops after 51 packets even though more are waiting, and the 9 left over (60 - 51) are
  // for the next run.
  EXPECT_EQ(modem_hookless_drops - dropped, 51u);
  // The hook owns the packet it is given, hence the free. The lambda captures nothing, which is
  // what lets it pass as a function pointer.
  attach_modem_input_handler([](struct mbuf *m, uint64_t, uint64_t) {
    hooked.push_back(bytes_of(m));
    m_freem(m);
  });
  modem_softintr(nullptr);
  EXPECT_EQ(hooked.size(), 9u);
  modem_intrq.ifq_maxpkts = maxpkts;
}

TEST_F(modem, TwoModemsJoinedCarryPppBothWays) {
  struct modem_softc *out = add(0, MODEM_DIR_OUT);
  struct modem_softc *in = add(1, MODEM_DIR_IN);
  // The answering side runs its own dialer unit.
  ifl_t *far = h_.unit(dl_, 2, 961);
  dialer_ifl far_dl{};
  struct ppp_ifl far_pp{};
  far_pp.pp_ifl = far;
  far_pp.pp_l1ready = 1;
  far->ifl_dialer = &far_dl;
  far->ifl_ppp = &far_pp;
  // Replaces the name add() wrote. Both modems would otherwise share dl0.1, and the receive check
  // could not tell the two sides apart.
  strcpy(in->cfg.dialer_name, "dl0.2");
  board_modem_join(lines[0].m, lines[1].m);
  // Dialling this number rings the joined modem, so a single poll() brings up both ends.
  board_modem_set_number(lines[0].m, "555", "JOIN");
  dial_strings(out, {"555"});
  modem_process_dialout(lines[0].ifd);
  poll();
  EXPECT_EQ(out->call.state, MODEM_CALL_CONNECTED);
  EXPECT_EQ(in->call.state, MODEM_CALL_CONNECTED);
  ASSERT_EQ(reports.size(), 1u);  // the incoming call
  answer(in, 1);
  ppp_ready(true);
  // A minimal LCP Configure-Request: code 1, identifier 1 and length 4, with no options.
  const std::vector<uint8_t> lcp{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
  ASSERT_EQ(modem_output(lines[0].ifd, packet(lcp)), 0);
  poll();
  struct mbuf *m = ifq_dequeue(&modem_intrq);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(bytes_of(m), lcp);
  EXPECT_EQ(m->m_pkthdr.rcvif, far->ifl_index);
  m_freem(m);
  // The caller hangs up and waits before it redials; the far end sees the
  // carrier go and puts its initialisation string back.
  ppp_ready(false);
  // With a delay pending the disconnect does not redial at once, which would put a second
  // "ATDT555" among the commands checked below.
  out->redial_delay = 5;
  modem_call_disconnect(out, 0);
  poll();
  EXPECT_EQ(in->call.state, MODEM_CALL_IDLE);
  EXPECT_NE(lines[1].ifd->ifd_status & 0x4, 0u);
  EXPECT_EQ(commands(1), "AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0 S2=43S3=13S4=10E0V1|ATI3");
  EXPECT_EQ(commands(0), "ATDT555|+++ATH|AT S7=45 S0=0 V1 X4 &C1 E0 Q0 &Q8 %C0 S2=43S3=13S4=10E0V1|ATI3");
  // far_dl and far_pp are locals, while the unit belongs to the fixture's hierarchy and outlives
  // them.
  far->ifl_dialer = nullptr;
  far->ifl_ppp = nullptr;
}

}  // namespace

namespace {

TEST_F(modem, CallStatesOfDevicesWithTheirOwnCallControl) {
  struct modem_softc *sc = add(0);
  ifd_t *ifd = lines[0].ifd;
  EXPECT_EQ(modem_call_state_handler(MODEM_CALL_UP, 1, 999), EINVAL);
  EXPECT_TRUE(logged("modem_call_state_handler: ifd_index: 999 ifd not found"));
  // A umd device dials for itself: its call states are ignored.
  EXPECT_EQ(modem_call_state_handler(MODEM_CALL_UP, 1, ifd->ifd_index), 0);
  EXPECT_EQ(sc->call.state, MODEM_CALL_IDLE);
  // A port type named "wl" makes devices that only relay their own layer's
  // call states.
  port_attr("wl");
  sc = add(1);
  ASSERT_NE(sc, nullptr);
  ifd = lines[1].ifd;
  EXPECT_STREQ(ifd->ifd_name, "wl1");
  EXPECT_EQ(modem_call_state_handler(MODEM_CALL_UP, 1, ifd->ifd_index), 0);
  EXPECT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  EXPECT_EQ(ifd->ifd_status & 0x4, 0u);
  // This request is accepted but leaves the call as it is, unlike an unknown number, which is
  // refused with EINVAL.
  EXPECT_EQ(modem_call_state_handler(MODEM_CALL_OP32, 1, ifd->ifd_index), 0);
  EXPECT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  EXPECT_EQ(modem_call_state_handler(MODEM_CALL_DOWN, 1, ifd->ifd_index), 0);
  EXPECT_EQ(sc->call.state, MODEM_CALL_IDLE);
  EXPECT_NE(ifd->ifd_status & 0x4, 0u);
  EXPECT_EQ(modem_call_state_handler(17, 1, ifd->ifd_index), EINVAL);
  EXPECT_TRUE(logged("modem_call_state_handler: unknown request: 17"));
}

TEST_F(modem, PortAttributesNameTheDeviceBoundItsCountAndSizeItsQueue) {
  uint16_t attached = 0;
  // The driver is given the address of the count, so the test can change the number of attached
  // devices without building new ops.
  const modem_port_ops counted = {port_write, &attached};
  // The modem is kept out of lines[1].m, so TearDown does not destroy it a second time after the
  // test has done so itself.
  struct board_modem *m = board_modem_create(&kCbs, &lines[1]);
  auto device = [](const char *name) { return ifd_find(name, static_cast<unsigned>(strlen(name))); };
  (void)attrib_port_delete(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM);
  EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), EINVAL);
  EXPECT_TRUE(logged("modem_ifd_add: Port attributes not initialized!"));
  // A record without a prefix, or one cut short, is none.
  struct port_attr_modem pa = {};
  // The first pass stores a full record without a prefix, the second a record with a prefix but
  // one byte short.
  for (uint16_t len : {static_cast<uint16_t>(sizeof pa), static_cast<uint16_t>(sizeof pa - 1)}) {
    pa.pam_prefix = len == sizeof pa ? nullptr : "umd";
    ASSERT_EQ(attrib_port_store(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM, len, &pa), 0);
    kmem::log().clear();
    EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), EINVAL);
    EXPECT_TRUE(logged("Port attributes not initialized!"));
    (void)attrib_port_delete(0, MODEM_PORT_TYPE, ATTRIB_PORT_MODEM);
  }
  EXPECT_EQ(device("umd3"), nullptr);

  port_attr("umd", 1, 115200);
  // The limit is 1. A count of 2 is refused and a count of 1 is still allowed, so reaching the
  // limit is fine and passing it is not.
  attached = 2;
  EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), EINVAL);
  EXPECT_TRUE(logged("modem_ifd_add: Exceeded max supported device count on port 3 for porttype=98 (usb modem)"));
  EXPECT_EQ(device("umd3"), nullptr);
  attached = 1;
  ASSERT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), 0);
  ifd_t *u = device("umd3");
  ASSERT_NE(u, nullptr);
  lines[1].ifd = u;
  struct modem_softc *sc = modem_softc_of(u);
  ASSERT_NE(sc, nullptr);
  // One second of line time: 115200 bits in bytes, and packets of 300.
  EXPECT_EQ(sc->outq.ifq_maxlen, 14400u);
  EXPECT_EQ(sc->outq.ifq_maxpkts, 48u);
  // The device is the interface layer's: a second add of its name fails.
  modem_ifd_delete(u);
  kmem::log().clear();
  EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), EINVAL);
  EXPECT_TRUE(logged("modem_ifd_add: netpfe ifd_add failed for umd3"));
  drop_device("umd3");
  lines[1].ifd = nullptr;

  // On a board with few mbufs a quarter of them bounds the packets instead.
  const int saved_nmbufs = nmbufs;
  // A quarter of 100 is 25, less than the 48 the line speed would give, so it wins. The byte limit
  // is untouched. The global is restored right after the add, before a failed check can leave the
  // test.
  nmbufs = 100;
  ASSERT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), 0);
  nmbufs = saved_nmbufs;
  u = device("umd3");
  ASSERT_NE(u, nullptr);
  lines[1].ifd = u;
  EXPECT_EQ(modem_softc_of(u)->outq.ifq_maxlen, 14400u);
  EXPECT_EQ(modem_softc_of(u)->outq.ifq_maxpkts, 25u);
  modem_ifd_delete(u);
  drop_device("umd3");
  lines[1].ifd = nullptr;

  // The prefix names the device; a prefix no device kind serves is refused.
  port_attr("usbm");
  kmem::log().clear();
  EXPECT_EQ(modem_ifd_add(MODEM_PORT_TYPE, 3, m, &counted), EINVAL);
  EXPECT_TRUE(logged("modem_ifd_add: netpfe ifd_add failed for usbm3"));
  EXPECT_EQ(device("usbm3"), nullptr);
  board_modem_destroy(m);
}

}  // namespace

namespace {

// The line's bytes written as a pppd record file: a time reset, then the
// bytes as one sent-data record per 65535 bytes.
std::string pppd_record(const std::vector<uint8_t> &line) {
  // Built from a list of characters, since a string literal would be cut off at the first zero
  // byte.
  std::string f = {'\x07', 0x65, 0x00, 0x00, 0x00};
  for (size_t off = 0; off < line.size(); off += 65535) {
    const size_t n = std::min<size_t>(65535, line.size() - off);
    // The length is 16 bits with the high byte first, so 300 bytes are introduced by 01 01 2C.
    // That is also why a record stops at 65535.
    f += '\x01';
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
    f.append(reinterpret_cast<const char *>(line.data() + off), n);
  }
  return f;
}

std::string run_reader(const std::string &cmd) {
  // Errors of the command are hidden and its exit status is not looked at. A reader that fails
  // yields little or no text, and the counts in the test then fail.
  FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

int count_of(const std::string &s, const std::string &what) {
  int n = 0;
  // Moves on by one character after a hit, so overlapping matches would be counted separately.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST_F(modem, TsharkAndPppdumpFindAGoodFcsOnEveryFrameTheLineCarries) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed: nothing reads the record file";
  struct modem_softc *sc = add(0);
  board_modem_set_number(lines[0].m, "1", "CONNECT 57600");
  dial_strings(sc, {"1"});
  modem_process_dialout(lines[0].ifd);
  poll();
  ASSERT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  board_modem_clear(lines[0].m);
  // A small, odd chunk makes the writes break off at changing places in the frames, in the middle
  // of escape pairs too.
  board_modem_set_chunk(lines[0].m, 37);
  // LCP, an IPv4 packet full of bytes that need escaping, and 40 packets
  // of every length from 4 to 1500 bytes.
  std::vector<std::vector<uint8_t>> pkts = {{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}};
  std::vector<uint8_t> ip(64);
  // Runs through 0x7C to 0x80 again and again, so two bytes in five are 0x7D or 0x7E.
  for (size_t i = 0; i < ip.size(); i++) ip[i] = static_cast<uint8_t>(0x7C + i % 5);
  ip[0] = 0xFF, ip[1] = 0x03, ip[2] = 0x00, ip[3] = 0x21, ip[4] = 0x45;
  pkts.push_back(ip);
  for (int i = 0; i < 40; i++) {
    // Lengths go up in steps of 37: 4, 41, 78 and so on to 1447. The first is a bare header
    // without payload.
    std::vector<uint8_t> p(static_cast<size_t>(4 + i * 37), 0);
    for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<uint8_t>(j * 13 + i);
    p[0] = 0xFF, p[1] = 0x03, p[2] = 0x00, p[3] = 0x21;
    pkts.push_back(p);
  }
  for (auto &p : pkts) {
    ASSERT_EQ(modem_output(lines[0].ifd, packet(p)), 0);
    // Lets the line run empty before the next packet, so the output queue never has to hold the
    // whole set.
    poll();
  }
  char path[] = "/tmp/modem_line_XXXXXX";
  // Creates the file and writes its real name into path, which the reader commands then use.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string rec = pppd_record(line_data());
  ASSERT_EQ(write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
  close(fd);
  // The option makes tshark treat the last two bytes of each frame as a 16-bit FCS and check it,
  // which is where the status lines counted below come from.
  const std::string out = run_reader(std::string("tshark -r ") + path + " -o ppp.fcs_type:16-Bit -V");
  // pppdump decodes the framing itself: one "sent" line per frame, and
  // "BAD FCS" under any frame whose check fails.
  const bool have_pppdump = system("command -v pppdump >/dev/null 2>&1") == 0;
  const std::string dump = have_pppdump ? run_reader(std::string("pppdump -p ") + path) : "";
  // Both readers have finished by now; removing the file earlier would leave them nothing to open.
  unlink(path);

  EXPECT_EQ(count_of(out, "[FCS Status: Good]"), static_cast<int>(pkts.size())) << out.substr(0, 2000);
  EXPECT_EQ(count_of(out, "[FCS Status: Bad]"), 0);
  // One packet is LCP. The other 41 carry protocol 0x0021, whatever their payload looks like.
  EXPECT_EQ(count_of(out, "Protocol: Link Control Protocol (0xc021)"), 1);
  EXPECT_EQ(count_of(out, "Protocol: Internet Protocol version 4 (0x0021)"), static_cast<int>(pkts.size()) - 1);
  // The skip leaves the test here, so tshark's results have to be checked before it.
  if (!have_pppdump) GTEST_SKIP() << "pppdump (Debian's ppp package) is not installed: only tshark read the record file";
  // The leading newline ties the word to the start of a line, so "sent" elsewhere in the dump is
  // not counted.
  EXPECT_EQ(count_of(dump, "\nsent "), static_cast<int>(pkts.size())) << dump.substr(0, 2000);
  EXPECT_EQ(count_of(dump, "BAD FCS"), 0);
}

}  // namespace

namespace {
std::vector<void *> tx_runs;  // the arguments the transmit hook ran with
void tx_hook(void *arg) { tx_runs.push_back(arg); }
std::vector<std::string> chan_sets;  // what the dialer device was told
// Notes the call as text, for example "dl0.1 umd0.0 1": dialer unit, modem unit and the up flag.
int chan_set(ifd_t *dl, ifl_t *dl_ifl, ifd_t *sub, ifl_t *sub_ifl, int up) {
  chan_sets.push_back(std::string(dl->ifd_name) + "." + std::to_string(dl_ifl->ifl_subunit) + " " + sub->ifd_name +
                      "." + std::to_string(sub_ifl->ifl_subunit) + " " + std::to_string(up));
  return 1;
}
const struct if_dialer_ops kDialerSet = {nullptr, chan_set, nullptr};
}  // namespace

TEST_F(modem, EachModemHasATransmitSoftwareInterruptThatRunsTheHook) {
  const size_t before = swis.size();
  add(0);
  ASSERT_EQ(swis.size(), before + 1);
  // The reference stays good for the whole test, and through it the renaming by the removal can be
  // seen.
  swi_entry &e = swis.back();
  EXPECT_EQ(e.name, "umd tx softintr");
  EXPECT_EQ(e.handler, modem_tx_driver);
  EXPECT_EQ(e.arg, lines[0].ifd);
  tx_runs.clear();
  e.handler(e.arg);
  EXPECT_TRUE(tx_runs.empty()) << "no hook yet";
  // The handler looks for the hook each time it runs, so attaching one later is enough. It is
  // detached again before the check, since it is global.
  attach_modemkhandler(tx_hook);
  e.handler(e.arg);
  attach_modemkhandler(nullptr);
  EXPECT_EQ(tx_runs, std::vector<void *>{lines[0].ifd});
  // Set beforehand, so that the check below can tell that the deletion cleared it.
  lines[0].ifd->ifd_flags |= 0x1;
  modem_ifd_delete(lines[0].ifd);
  EXPECT_EQ(e.name, "removed") << "deleting the device removes it";
  // The device is left hard down for the daemon to delete.
  EXPECT_EQ(lines[0].ifd->ifd_flags & 0x1, 0);
  EXPECT_NE(lines[0].ifd->ifd_status & 0x1, 0u);
}

TEST_F(modem, CarrierOnADialOutModemChecksTheDialersConfiguration) {
  struct modem_softc *sc = add(0);
  ifl_t *sub = h_.unit(lines[0].ifd, 0, 970);
  ASSERT_NE(sub, nullptr);
  dl_->ifd_porttype = IF_PFE_DIALER_PORTTYPE;
  snprintf(dl_state_.dl_sub_name, sizeof dl_state_.dl_sub_name, "umd0");
  // The dialer names this modem as its configured sub-interface, which is what the carrier has to
  // match for the dialer device to be told.
  dl_state_.dl_sub_configured = true;
  if_dialer_set_ops(dl_, &kDialerSet);
  chan_sets.clear();
  ASSERT_EQ(modem_call_connect(lines[0].ifd, 1), 0);
  EXPECT_EQ(chan_sets, std::vector<std::string>{"dl0.1 umd0.0 1"});
  EXPECT_EQ(sc->call.state, MODEM_CALL_CONNECTED);
  // Without a configured dialer nothing is asked.
  ASSERT_EQ(modem_call_connect(lines[0].ifd, 0), 0);
  sc->cfg.dialer_configured = 0;
  chan_sets.clear();
  ASSERT_EQ(modem_call_connect(lines[0].ifd, 1), 0);
  EXPECT_TRUE(chan_sets.empty());
  if_dialer_set_ops(dl_, nullptr);
  dl_state_.dl_sub_configured = false;
}

std::vector<std::string> tapped;  // what the device's packet taps saw: device, length, direction
// Stands in for the tap and records the packet's length as the driver offered it, before framing
// or after it was taken off.
extern "C" void __wrap_bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int direction) {
  tapped.push_back(std::string(ifd->ifd_name) + " " + std::to_string(m->m_pkthdr.len) + " " +
                   std::to_string(direction));
}

TEST_F(modem, PacketTapsSeeWhatTheLineSendsAndReceives) {
  add(0);
  ppp_ready(true);
  ifd_t *ifd = lines[0].ifd;
  const std::vector<uint8_t> pkt{0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x14};
  tapped.clear();
  ASSERT_EQ(modem_output(ifd, packet(pkt)), 0);
  EXPECT_TRUE(tapped.empty()) << "a device without taps offers nothing";
  int tap = 0;
  // The wrap above does not look at this pointer, so the address of a local serves to mark the
  // device as tapped. It is cleared again before the local goes.
  ifd->ifd_bpf = &tap;
  ASSERT_EQ(modem_output(ifd, packet(pkt)), 0);
  uint8_t framed[MODEM_TXBUF_SIZE];
  const uint32_t n = modem_ppp_output_framing(packet(pkt), framed);
  modem_input(ifd, framed, n);
  ifd->ifd_bpf = nullptr;
  // Both entries show 8 bytes, the packet without flags, escapes or FCS. Direction 0 is the packet
  // sent, 1 the one received.
  EXPECT_EQ(tapped, (std::vector<std::string>{"umd0 8 0", "umd0 8 1"}));
  poll();
}

// The board modem's host line: a modem taking calls on a Unix socket and
// one whose number reaches it, each with its own callbacks, as two boards
// would have them.
TEST(board_modem_line, CallsCarryDataBothWaysAndEndWithTheHangUp) {
  struct end {
    std::string heard;  // result lines and data, as read
    std::vector<int> carrier;
    board_modem *m;
  };
  // One table serves all three modems: the argument tells the callbacks which end they belong to,
  // and transmit completion is ignored.
  const board_modem_cbs cbs = {
      [](void *a, const uint8_t *b, uint32_t n) { static_cast<end *>(a)->heard.append(reinterpret_cast<const char *>(b), n); },
      [](void *a, int on) { static_cast<end *>(a)->carrier.push_back(on); }, [](void *) {}};
  end callee{}, caller{}, third{};
  callee.m = board_modem_create(&cbs, &callee);
  caller.m = board_modem_create(&cbs, &caller);
  third.m = board_modem_create(&cbs, &third);
  char dir[] = "/tmp/halvern-modemline.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/line";
  ASSERT_EQ(board_modem_listen(callee.m, path.c_str()), 0);
  EXPECT_EQ(board_modem_listen(callee.m, path.c_str()), EINVAL) << "one line a modem";
  board_modem_set_line(caller.m, "555", path.c_str());
  board_modem_set_line(third.m, "555", path.c_str());
  // This number leads to a path where nobody listens, to get a failed call that does not involve
  // the callee.
  board_modem_set_line(third.m, "556", (std::string(dir) + "/none").c_str());
  auto write = [](end &e, const std::string &s) {
    uint32_t accepted = 0;
    ASSERT_EQ(board_modem_write(e.m, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()), &accepted), 0);
    EXPECT_EQ(accepted, s.size());
  };
  // Polls both ends until `what` was heard by `e`, for at most a second.
  auto until = [&](end &e, const std::string &what) {
    for (int i = 0; i < 1000 && e.heard.find(what) == std::string::npos; i++) {
      for (end *x : {&callee, &caller, &third}) (void)board_modem_poll(x->m);
      usleep(1000);
    }
    return e.heard.find(what) != std::string::npos;
  };

  write(third, "ATDT556\r");
  EXPECT_TRUE(until(third, "\r\nNO ANSWER\r\n")) << "no modem answers there";
  write(caller, "ATDT555\r");
  EXPECT_TRUE(until(caller, "\r\nCONNECT 57600\r\n"));
  EXPECT_TRUE(until(callee, "\r\nCONNECT 57600\r\n")) << "the callee answers at once";
  EXPECT_EQ(caller.carrier, std::vector<int>{1});
  EXPECT_EQ(callee.carrier, std::vector<int>{1});
  // During the call the line is busy for anyone else.
  write(third, "ATDT555\r");
  EXPECT_TRUE(until(third, "\r\nNO CARRIER\r\n")) << third.heard;
  // Data both ways, "+++" inside data staying data.
  const std::string frame("\x7e\xff\x03+++\x00\x21\x7e", 9);
  callee.heard.clear();
  caller.heard.clear();
  write(caller, frame);
  EXPECT_TRUE(until(callee, frame));
  write(callee, "pong");
  EXPECT_TRUE(until(caller, "pong"));
  // The caller hangs up; the callee loses carrier and can be called again.
  write(caller, "+++ATH\r");
  EXPECT_TRUE(until(caller, "\r\nOK\r\n"));
  EXPECT_TRUE(until(callee, "\r\nNO CARRIER\r\n"));
  EXPECT_EQ(callee.carrier, (std::vector<int>{1, 0}));
  EXPECT_EQ(caller.carrier, (std::vector<int>{1, 0}));
  // Forgets what the callee heard in the first call, so the "CONNECT" awaited next can come from
  // the new call alone.
  callee.heard.clear();
  write(third, "ATDT555\r");
  EXPECT_TRUE(until(callee, "\r\nCONNECT 57600\r\n"));
  for (end *x : {&callee, &caller, &third}) board_modem_destroy(x->m);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the line's socket goes with its modem";
  (void)rmdir(dir);
}
