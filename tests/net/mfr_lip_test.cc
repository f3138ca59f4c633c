// The FRF.16 link integrity protocol on a hand-made link unit whose
// device output is recorded: the transition table, each message byte for
// byte, element parsing and its refusals, the round-trip delay, looped
// lines, retries and the debug switches, and a backup following the
// replicated unit flags.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "ifnet_fixture.h"
#include "kmem_hooks.h"
#include "net/if_mfr_bl.h"
#include "net/if_mfr_mb.h"
#include "net/if_mlsubr.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"

namespace {

using bytes = std::vector<uint8_t>;
// File-scope because the output callback is a plain function pointer with no fixture argument.
// Frames stay in sending order until a test or SetUp clears them, so `sent.back()` is the latest
// and `types()` covers all since the last clear.
std::vector<bytes> sent;
std::vector<uint32_t> magics;  // the bundle's new magics
int armed_ticks;  // ticks of the last armed timer, -1 once cancelled
int timers_armed;

// Takes over the mbuf: the packet, which may span a chain, is flattened into one vector before it
// is freed. Returning 0 tells the protocol that the send worked.
int output(ifd_t *, struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  EXPECT_NE(m->m_flags & 0x200, 0u);
  sent.push_back(b);
  m_freem(m);
  return 0;
}

}  // namespace

// Declared outside the unnamed namespace so that it has external linkage. SetUp does not reset it,
// so a test that sets it must clear it again before it ends.
bool lip_backup;
struct timeval mfr_clock = {0x01020304, 0x10};  // what the wrapped clocks read

extern "C" {
// With the linker's wrap option, calls to `timeout` land here, which needs the unmangled C name.
// The callback is dropped and only the ticks are kept, so no timer fires by itself: tests play an
// expiry by calling `mfrlip_timeout`.
struct callout_handle __wrap_timeout(timeout_t *, void *, int ticks) {
  armed_ticks = ticks;
  timers_armed++;
  return {};
}
void __wrap_untimeout(timeout_t *, void *, struct callout_handle) { armed_ticks = -1; }
// Both clocks return the same fixed time, so magics and timestamps are predictable whichever of
// the two the protocol reads.
void __wrap_getmicrotime(struct timeval *tv) { *tv = mfr_clock; }
void __wrap_microtime(struct timeval *tv) { *tv = mfr_clock; }
}

namespace {

// Searches every line logged since the last clear and ignores the priority. A test that looks for
// a line from one particular step has to clear the log before that step.
bool logged(const std::string &text) {
  for (const auto &[pri, line] : kmem::log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The message type is the third octet, after the two header octets 0xE1 and 0. A frame too short
// to have one gives -1, which matches no message type, so the comparison fails instead of reading
// past the end.
std::vector<int> types() {
  std::vector<int> t;
  for (const bytes &b : sent) t.push_back(b.size() > 2 ? b[2] : -1);
  return t;
}

// Gives each test one link unit on se-0/0/0 that is already a member of a ready bundle ls-0/0/0.
// Tests then write the link's state, flags and retry count directly instead of driving the
// protocol there.
class mfr_lip : public ::testing::Test {
 protected:
  void SetUp() override {
    mbuf_zones_start();
    sent.clear();
    kmem::log().clear();
    ml_debug_flags = 0;
    armed_ticks = -1;
    timers_armed = 0;
    magics.clear();
    mfr_clock = {0x01020304, 0x10};
    dev = h.device("se-0/0/0", 20);
    dev->ifd_ops.output = output;
    dev->ifd_media.ifd_link = ML_IFML_MFR;
    bdev = h.device("ls-0/0/0", 21);
    // Without the ready flag a transmit is refused with EIO, which the byte-for-byte test provokes
    // at its end by clearing it.
    bdev->ifd_ml_devflags = MFR_IFD_READY;
    unit = h.unit(dev, 0, 200);
    l = mfr_bl_link_of(unit);
    ASSERT_NE(l, nullptr);
    // Static because the link keeps only a pointer to this record, which must outlive SetUp.
    static const char record[ML_NAMEREC_LEN] = {'l', 's', '-', '0', '/', '0', '/', '0', 0, 0, 0, 0, 0, 0, 0, 8, 0};
    l->bundle_name = record;
    snprintf(l->own_bid, sizeof l->own_bid, "%s", "ls-0/0/0");
    struct mfr_mb_dev *b = mfr_mb_dev_of(bdev);
    ASSERT_NE(b, nullptr);
    // The lambda captures nothing, so it converts to the hook's plain function pointer. That is
    // why the magics it collects live at file scope.
    b->hooks.set_magic = [](ifd_t *, uint32_t m) { magics.push_back(m); };
    // Makes the unit a member of the bundle. The tests that check per-link delays and counters
    // read this membership at `links[0]`.
    ASSERT_EQ(mfr_mb_lid_add(bdev, unit->ifl_index, 0), 0);
  }
  void TearDown() override {
    mfr_bl_link_release(unit);
    mfr_mb_dev_release(bdev);
    mfr_bl_mn_reset();
  }
  // Feeds one received message to the protocol. The frame starts at the message type, without the
  // 0xE1 and 0 octets that sent frames carry. The mbuf is not freed here, since the input routine
  // takes it over.
  void in(const bytes &frame, const struct timeval *stamp = nullptr) {
    struct mbuf *m = m_devget(frame.data(), static_cast<int>(frame.size()), 0, unit->ifl_index, nullptr);
    ASSERT_NE(m, nullptr);
    if (stamp != nullptr) {
      struct m_tag *t = m_tag_alloc(0, MFRLIP_RXTIME_TAG, 8, M_NOWAIT);
      uint32_t w[2] = {static_cast<uint32_t>(stamp->tv_sec), static_cast<uint32_t>(stamp->tv_usec)};
      // The tag's data follows its header directly, hence `t + 1`. It holds two 32-bit words in
      // host order, seconds and then microseconds.
      memcpy(t + 1, w, 8);
      t->mt_next = m->m_pkthdr.tags;
      m->m_pkthdr.tags = t;
    }
    mfrlip_input(dev, m);
  }
  // The length octet counts the type and length octets too, so four octets of value give 6. The
  // value goes most significant octet first: 0x5555 becomes 3, 6, 0, 0, 0x55, 0x55.
  static bytes magic(uint32_t v) {
    return {3, 6, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  static bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // The 3 added to the length covers the type, the length and the closing zero: "ls-0/0/0" has 8
  // characters and gives 11. The length is one octet, so the text can have at most 252 characters.
  static bytes str(uint8_t type, const std::string &s) {
    bytes b = {type, uint8_t(s.size() + 3)};
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return b;
  }

  iftest::hierarchy h;
  ifd_t *dev = nullptr, *bdev = nullptr;
  ifl_t *unit = nullptr;
  struct mfr_bl_link *l = nullptr;
  // The clock's seconds plus its microseconds, 0x01020314. It has to change together with the time
  // that SetUp puts in `mfr_clock`.
  const uint32_t kMagic = 0x01020304 + 0x10;
};

// The transition test loops from S1 to S8 by number, so these must stay consecutive and in this
// order. The cause texts print the same numbers, for example "state= 4" for up.
constexpr int S1 = MFRLIP_ADD_SENT, S2 = MFRLIP_ACK_RX, S3 = MFRLIP_ADD_RX, S4 = MFRLIP_UP,
              S5 = MFRLIP_IDLE_PENDING, S6 = MFRLIP_IDLE, S7 = MFRLIP_DOWN, S8 = MFRLIP_DOWN_IDLE;
constexpr int ADD = 1, ACK = 2, REJ = 3, HELLO = 4, HACK = 5, REM = 6, REMACK = 7;

// Maps the event numbers of the transition table to the protocol's handlers. An event without a
// case, such as 14, does nothing. Events 2 and 6 need an extra argument, so they get a fixed cause
// and a zero receive time.
void raise(ifl_t *ifl, int event) {
  static const struct mfrlip_cause given = {7, "add_link: Invalid bundle id field"};
  static const struct timeval rx = {};
  switch (event) {
    case 1: mfrlip_ev_add_link_valid(ifl); break;
    case 2: mfrlip_ev_add_link_invalid(ifl, &given); break;
    case 3: mfrlip_ev_add_link_ack(ifl); break;
    case 4: mfrlip_ev_add_link_rej(ifl); break;
    case 5: mfrlip_ev_hello(ifl); break;
    case 6: mfrlip_ev_hello_ack(ifl, &rx); break;
    case 7: mfrlip_ev_remove_link(ifl); break;
    case 8: mfrlip_ev_remove_link_ack(ifl); break;
    case 9: mfrlip_ev_t_hello_exp(ifl); break;
    case 10: mfrlip_ev_t_ack_exp_retry(ifl); break;
    case 11: mfrlip_ev_t_ack_exp_retry_over(ifl); break;
    case 12: mfrlip_ev_phy_deact(ifl); break;
    case 13: mfrlip_ev_phy_act(ifl); break;
    case 15: mfrlip_ev_bl_act(ifl); break;
    case 16: mfrlip_ev_bl_deact(ifl, 0); break;
  }
}

// Runs 15 events in each of 8 states, 120 pairs. Pairs missing from the table are checked as well:
// they must send nothing and keep the state, so a new transition needs a new row.
TEST_F(mfr_lip, EveryEventInEveryStateSendsItsFramesAndMovesOn) {
  struct row {
    int event, state;
    std::vector<int> frames;
    int next;
  };
  // Frames are listed in sending order. For example {2, S2, {REJ, ADD}, S1} says that an invalid
  // add-link in ack_rx is first rejected, then a new add-link goes out, and the link is back in
  // add_sent.
  const std::vector<row> rows = {
      {1, S1, {ACK}, S3},        {1, S2, {ACK}, S4},       {1, S3, {ACK}, S3},       {1, S4, {REJ}, S4},
      {1, S5, {REJ}, S5},        {1, S6, {REJ}, S6},       {2, S1, {REJ}, S1},       {2, S2, {REJ, ADD}, S1},
      {2, S3, {REJ, ADD}, S1},   {2, S4, {REJ, ADD}, S1},  {3, S1, {}, S2},          {3, S2, {}, S2},
      {3, S3, {}, S4},           {4, S1, {}, S1},          {4, S2, {}, S1},          {4, S3, {}, S3},
      {5, S4, {HACK}, S4},       {6, S4, {}, S4},          {7, S1, {REMACK}, S1},    {7, S2, {REMACK}, S1},
      {7, S3, {REMACK}, S1},     {7, S4, {REMACK}, S1},    {7, S5, {REMACK}, S6},    {7, S6, {REMACK}, S6},
      {8, S5, {}, S6},           {9, S1, {ADD}, S1},       {9, S2, {ADD}, S2},       {9, S3, {ADD}, S3},
      {9, S4, {HELLO}, S4},      {10, S1, {}, S1},         {10, S4, {HELLO}, S4},    {10, S5, {REM}, S5},
      {11, S4, {ADD}, S1},       {11, S5, {}, S6},         {12, S1, {}, S7},         {12, S2, {}, S7},         {12, S3, {}, S7},         {12, S4, {}, S7},
      {12, S5, {}, S8},          {12, S6, {}, S8},         {13, S7, {ADD}, S1},      {13, S8, {}, S6},
      {15, S5, {ADD}, S1},       {15, S6, {ADD}, S1},      {15, S8, {}, S7},         {16, S1, {REM}, S6},
      {16, S2, {REM}, S6},       {16, S3, {REM}, S6},      {16, S4, {REM}, S5},      {16, S7, {}, S8},
      {16, S8, {}, S8},
  };
  dev->ifd_status = 0;
  for (int event : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16})
    for (int state = S1; state <= S8; state++) {
      SCOPED_TRACE("event " + std::to_string(event) + " state " + std::to_string(state));
      const row *r = nullptr;
      for (const row &x : rows)
        if (x.event == event && x.state == state) r = &x;
      // The state is forced rather than reached, so the retry count and the recorded frames are
      // reset too. Otherwise one pair's leftovers would show up in the next pair's result.
      l->state = static_cast<uint32_t>(state);
      l->retry = 0;
      sent.clear();
      // A physical deactivation only counts while the line is hard down,
      // and then nothing can be sent.
      dev->ifd_status = event == 12 ? IFF_HARDDOWN : 0;
      raise(unit, event);
      dev->ifd_status = 0;
      if (r == nullptr) {
        EXPECT_EQ(types(), std::vector<int>{}) << "unlisted pairs send nothing";
        EXPECT_EQ(l->state, static_cast<uint32_t>(state));
      } else {
        EXPECT_EQ(types(), r->frames);
        EXPECT_EQ(l->state, static_cast<uint32_t>(r->next));
      }
    }
}

TEST_F(mfr_lip, EachMessageByteForByte) {
  bytes ids = cat({str(1, "ls-0/0/0"), str(2, "se-0/0/0")});
  bytes m = magic(kMagic);
  ASSERT_EQ(mfrlip_tx_packet(unit, ADD, nullptr), 0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, ADD}, ids, m}));
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  // The timestamp element holds seconds and then microseconds, each with its least significant
  // octet first, unlike the magic: 0x01020304 goes out as 4, 3, 2, 1 and 0x10 as 0x10, 0, 0, 0.
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, HELLO}, m, {5, 10, 0x04, 0x03, 0x02, 0x01, 0x10, 0, 0, 0}}));
  // With hardware stamping on, the element keeps its length of 10 but its eight stamp octets go
  // out as zero.
  ml_debug_flags = ML_DBG_HWSTAMP;
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, HELLO}, m, {5, 10, 0, 0, 0, 0, 0, 0, 0, 0}}));
  ml_debug_flags = 0;
  l->state = S4;
  sent.clear();
  mfrlip_ev_bl_deact(unit, 1);
  // Length 17 is the type, the length, the code, 13 characters of text and the closing zero. The 4
  // in the text is the state the link was in when the event came, not the one it moves to.
  bytes cause = {7, 17, 4};
  for (char c : std::string("Bundle down 4")) cause.push_back(uint8_t(c));
  cause.push_back(0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, REM}, m, cause}));
  ASSERT_EQ(mfrlip_tx_packet(unit, REMACK, nullptr), 0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, REMACK}, m}));
  // Answers echo the timestamp of the message they answer.
  l->rx_info = 1u << MFRLIP_IE_TIMESTAMP;
  // The stamp is echoed at the length it was received with, not padded to eight octets: three
  // stored octets give an element of length 5.
  l->ts_len = 3;
  l->ts[0] = 9, l->ts[1] = 8, l->ts[2] = 7;
  ASSERT_EQ(mfrlip_tx_packet(unit, ACK, nullptr), 0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, ACK}, ids, m, {5, 5, 9, 8, 7}}));
  ASSERT_EQ(mfrlip_tx_packet(unit, HACK, nullptr), 0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, HACK}, m, {5, 5, 9, 8, 7}}));
  struct mfrlip_cause c = {3, "add_link: link idle= 6"};
  ASSERT_EQ(mfrlip_tx_packet(unit, REJ, &c), 0);
  bytes rej = {7, uint8_t(strlen(c.text) + 4), 3};
  rej.insert(rej.end(), c.text, c.text + strlen(c.text));
  rej.push_back(0);
  EXPECT_EQ(sent.back(), cat({{0xE1, 0, REJ}, ids, m, rej}));
  EXPECT_EQ(l->counters[MFRLIP_C_ADD_TX], 1u);
  EXPECT_EQ(l->counters[MFRLIP_C_HELLO_TX], 2u);
  // Refusals.
  EXPECT_EQ(mfrlip_tx_packet(unit, 8, nullptr), EINVAL);
  // A bad message type gives EINVAL, while a line or bundle that cannot carry the frame gives EIO.
  // Each obstacle is set up alone, so the line is restored before the bundle loses its ready flag.
  dev->ifd_status = IFF_HARDDOWN;
  EXPECT_EQ(mfrlip_tx_packet(unit, ADD, nullptr), EIO);
  dev->ifd_status = 0;
  bdev->ifd_ml_devflags = 0;
  EXPECT_EQ(mfrlip_tx_packet(unit, ADD, nullptr), EIO) << "no ready bundle";
}

TEST_F(mfr_lip, CauseTextsOfTheEventsThatGiveThem) {
  struct {
    int event, state;
    const char *text;
  } cases[] = {
      {1, S4, "add_link: unexpected. state= 4"},
      {1, S6, "add_link: link idle= 6"},
      {10, S5, "Link idle 5"},
      {16, S2, "Bundle down 2"},
      {2, S1, "add_link: Invalid bundle id field"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    l->state = static_cast<uint32_t>(c.state);
    sent.clear();
    raise(unit, c.event);
    ASSERT_FALSE(sent.empty());
    const bytes &f = sent.front();
    // Built from iterators, the string keeps the zero octets inside the frame, so the search
    // reaches a cause that follows them. `front()` is used because the frame with the cause goes
    // out first.
    std::string s(f.begin(), f.end());
    EXPECT_NE(s.find(c.text), std::string::npos);
  }
}

TEST_F(mfr_lip, ReceivedAddLinksAreCheckedAgainstTheLearntBundle) {
  // Differs from the link's own magic, as do the values derived from it below, so that no frame
  // here counts as looped.
  uint32_t other = 0x5555;
  l->state = S1;
  in(cat({{ADD}, str(1, "peer-bundle"), str(2, "peer-link"), magic(other)}));
  EXPECT_EQ(types(), std::vector<int>{ACK});
  EXPECT_EQ(l->state, static_cast<uint32_t>(S3));
  EXPECT_STREQ(l->rx_lid, "peer-link");
  // The peer's add-link was acknowledged above, and this acknowledges ours. Both halves are needed
  // before the link is up and joins the bundle.
  in(cat({{ACK}, magic(other + 1)}));
  EXPECT_EQ(l->state, static_cast<uint32_t>(S4));
  EXPECT_EQ(l->bl_lflags, MFR_BL_JOINED | MFR_BL_UP) << "joined and up in the bundle";
  sent.clear();
  // The first add-link fixed the peer's bundle as "peer-bundle". A different name is handled as
  // event 2 in up: reject, start again with a new add-link, and leave the bundle.
  in(cat({{ADD}, str(1, "other-bundle"), magic(other + 2)}));
  ASSERT_EQ(types(), (std::vector<int>{REJ, ADD}));
  std::string rej(sent[0].begin(), sent[0].end());
  EXPECT_NE(rej.find("peer-bundle add_link: inconsistent bundle"), std::string::npos);
  EXPECT_EQ(l->state, static_cast<uint32_t>(S1));
  EXPECT_EQ(l->bl_lflags & MFR_BL_UP, 0);
  sent.clear();
  in(cat({{ADD}, magic(other + 3)}));
  EXPECT_EQ(types(), std::vector<int>{REJ}) << "no bundle id";
}

TEST_F(mfr_lip, ParsingStopsAtTheFirstBadElement) {
  struct {
    const char *what;
    bytes elements;
    // One bit for each element type accepted before parsing ended. Types 1, 2 and 3 give 0xe, and
    // a magic with a cause (types 3 and 7) gives 0x88.
    uint32_t info;
    const char *line;
  } cases[] = {
      {"in order", cat({str(1, "b"), str(2, "l"), magic(7)}), 0xe, nullptr},
      {"out of order", cat({magic(7), str(1, "b")}), 0x8, "not in ascending order"},
      {"link id before bundle id", cat({str(2, "l")}), 0, "bundle id not in LIP packet"},
      {"bad magic length", {3, 5, 1, 2, 3}, 0, "improper magic num field"},
      {"length beyond the frame", {1, 40, 'x', 'y', 0}, 0, "Rx pkt has 5 left but pinfo is 40"},
      {"over-long bundle id", cat({{1, 52}, bytes(50, 'x')}), 0, "bundle id too long"},
      {"short timestamp ignored", cat({magic(7), {5, 2}, {7, 5, 3, 'x', 0}}), 0x88, nullptr},
      {"truncated cause keeps its code", cat({magic(7), {7, 9, 3, 'a', 'b'}}), 0x88, nullptr},
      {"a timestamp longer than its store", cat({magic(7), {5, 20}, bytes(18, 1)}), 0x8, nullptr},
  };
  ml_debug_flags = ML_DBG_LIP;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kmem::log().clear();
    // Cleared for each case, so that bits or a stamp length from the case before cannot make this
    // one pass.
    l->rx_info = 0;
    l->ts_len = 0;
    // The parser is called directly, so the data starts at the first element with no message type.
    // It gets the address of `m`, and the pointer freed afterwards is the one it left there.
    struct mbuf *m = m_devget(c.elements.data(), static_cast<int>(c.elements.size()), 0, 0, nullptr);
    (void)mfrlip_parse_packet(unit, &m);
    m_freem(m);
    EXPECT_EQ(l->rx_info, c.info);
    if (c.line != nullptr) EXPECT_TRUE(logged(c.line));
    EXPECT_LE(l->ts_len, MFRLIP_TS_LEN);
  }
}

TEST_F(mfr_lip, RoundTripDelayInTenthsOfAMillisecond) {
  ml_debug_flags = ML_DBG_LIP;
  struct {
    // The second case has fewer microseconds at receipt than at sending, so a second is borrowed:
    // 101.1 s minus 100.9 s is 200000 microseconds, or 2000 tenths of a millisecond.
    uint32_t sent_s, sent_us, rx_s, rx_us, delay;
  } cases[] = {
      {100, 0, 101, 499999, 15000},  // 14999, and 999 mod 1000 >= 500
      {100, 900000, 101, 100000, 2000},
      {100, 0, 100, 450, 4},  // 450 mod 1000 < 500
      {100, 0, 100, 550, 6},  // the rounding looks at the microseconds mod 1000
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.delay);
    l->state = S4;
    l->delay = MFRLIP_DELAY_NONE;
    bytes ts = {5, 10};
    for (uint32_t w : {c.sent_s, c.sent_us})
      for (int i = 0; i < 4; i++) ts.push_back(uint8_t(w >> (8 * i)));
    struct timeval rx = {static_cast<time_t>(c.rx_s), static_cast<suseconds_t>(c.rx_us)};
    in(cat({{HACK}, magic(99), ts}), &rx);
    EXPECT_EQ(l->delay, c.delay);
    // Half the round trip: 15000 on the link becomes 7500 in the bundle's record.
    EXPECT_EQ(bdev->ifd_mfr_mb->links[0].delay, c.delay >> 1) << "the bundle keeps the one-way delay";
  }
  // A 6-octet stamp still acknowledges the hello but measures nothing.
  l->retry = 2;
  // An arbitrary earlier value that must survive, which shows that the odd stamp leaves the old
  // delay alone instead of clearing it.
  l->delay = 77;
  in(cat({{HACK}, magic(99), {5, 8, 1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(l->retry, 0);
  EXPECT_NE(l->tflags & MFRLIP_T_HELLO, 0);
  EXPECT_TRUE(logged("rx tm len = 6, expected(8)"));
  EXPECT_EQ(l->delay, 77u);
}

TEST_F(mfr_lip, HardwareStampsGiveTheDelayInSixtyTwoFiftyTickSteps) {
  ml_debug_flags = ML_DBG_HWSTAMP;
  struct {
    // The delay is the tick difference divided by 6250: 62500 ticks give 10, and 0x20000000 ticks
    // give 85899.
    uint32_t tx, rx, delay;
  } cases[] = {
      {1000, 1000 + 62500, 10},
      {0, 0x20000000, 0x20000000u / 6250},  // sixteen times the span passes 32 bits
      {62500, 0, 687195},                    // the receive stamp wrapped
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.delay);
    l->state = S4;
    l->delay = MFRLIP_DELAY_NONE;
    bytes ts = {5, 10};
    // In this mode the element itself carries both stamps, transmit in the first word and receive
    // in the second, so no receive time is passed with the frame.
    for (uint32_t w : {c.tx, c.rx})
      for (int i = 0; i < 4; i++) ts.push_back(uint8_t(w >> (8 * i)));
    in(cat({{HACK}, magic(99), ts}));
    EXPECT_EQ(l->delay, c.delay);
  }
}

TEST_F(mfr_lip, EachMessageCountsOnTheUnitAndInTheBundlesRecordOfTheLink) {
  // Ties the unit to the bundle's record 0. A count goes to that record only while the record also
  // holds this unit's index, as the end of the test shows.
  l->slot = 0;
  struct mfr_mb_link &r = bdev->ifd_mfr_mb->links[0];
  ASSERT_EQ(mfrlip_tx_packet(unit, ADD, nullptr), 0);
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  ASSERT_EQ(mfrlip_tx_packet(unit, REMACK, nullptr), 0);
  // In up, the hello below is answered with a hello ack and the remove-link with a remove-link
  // ack, so received frames raise transmit counts too.
  l->state = S4;
  in(cat({{HELLO}, magic(99)}));
  in(cat({{HACK}, magic(98)}));
  in(cat({{REM}, magic(97)}));
  EXPECT_EQ(l->counters[MFRLIP_C_ADD_TX], 1u);
  EXPECT_EQ(r.add_tx, 1);
  EXPECT_EQ(l->counters[MFRLIP_C_HELLO_TX], 2u);
  EXPECT_EQ(r.hello_tx, 2);
  EXPECT_EQ(r.hello_rx, 1);
  EXPECT_EQ(r.hack_tx, 1) << "the answer to the hello";
  EXPECT_EQ(r.hack_rx, 1);
  EXPECT_EQ(r.rem_rx, 1);
  EXPECT_EQ(l->counters[MFRLIP_C_REMACK_TX], 2u);
  EXPECT_EQ(r.remack_tx, 2) << "one sent here, one answering the remove";
  EXPECT_EQ(r.add_rx + r.ack_rx + r.rej_rx + r.remack_rx, 0);
  // A record that holds another unit is not this link's.
  r.ifl_index = unit->ifl_index + 1;
  const uint16_t before = r.hello_tx;
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  EXPECT_EQ(r.hello_tx, before);
  r.ifl_index = unit->ifl_index;
}

TEST_F(mfr_lip, ASecondLoopedFrameInARowTakesTheLinkDown) {
  l->state = S4;
  l->bl_lflags = MFR_BL_JOINED | MFR_BL_UP;
  // Sending first gives the link a known last magic, `kMagic`, which the next received frame then
  // repeats as a looped line would.
  ASSERT_EQ(mfrlip_tx_packet(unit, HELLO, nullptr), 0);
  sent.clear();
  in(cat({{HELLO}, magic(kMagic)}));
  EXPECT_EQ(types(), std::vector<int>{HACK}) << "one looped frame is handled";
  // Read after the answer has gone out, because a looped line returns the magic of the latest
  // frame sent, and that need not be `kMagic` any more.
  uint32_t answered = l->magic_tx;
  in(cat({{HELLO}, magic(answered)}));
  EXPECT_EQ(types(), std::vector<int>{HACK}) << "the second is dropped";
  EXPECT_NE(dev->ifd_ml_devflags & MFR_IFD_LOOPED, 0u);
  EXPECT_EQ(l->bl_lflags & MFR_BL_UP, 0);
  EXPECT_NE(unit->ifl_status & ML_IFL_HARDDOWN, 0u);
  in(cat({{HELLO}, magic(12345)}));
  EXPECT_EQ(dev->ifd_ml_devflags & MFR_IFD_LOOPED, 0u) << "cleared at the first frame that is not looped";
  // A magic the bundle handed out counts as looped too, and gives the bundle a new one.
  const uint32_t issued = mfr_bl_gen_new_mn();
  // The frame with magic 12345 ended the earlier run, so this one counts as the first looped frame
  // again and `loops` is 1, not 3.
  in(cat({{HELLO}, magic(issued)}));
  EXPECT_EQ(l->loops, 1);
  ASSERT_EQ(magics.size(), 1u);
  EXPECT_NE(magics[0], issued) << "the bundle gets a new magic";
  // With this switch even a frame that carries the link's own last magic is not counted, and the
  // count goes back to 0.
  ml_debug_flags = ML_DBG_NOLOOP;
  in(cat({{HELLO}, magic(l->magic_tx)}));
  EXPECT_EQ(l->loops, 0);
}

TEST_F(mfr_lip, HellosRepeatUntilTheRetriesRunOut) {
  l->state = S4;
  l->n = 2;
  sent.clear();
  // This flag tells `mfrlip_timeout` which timer expired. The hello timer sends the first hello
  // and then waits for its ack, so later calls are ack expiries.
  l->tflags = MFRLIP_T_HELLO;
  mfrlip_timeout(unit);
  EXPECT_EQ(types(), std::vector<int>{HELLO});
  EXPECT_EQ(l->tflags, MFRLIP_T_ACK);
  EXPECT_EQ(armed_ticks, 4 * hz);
  // With `n` at 2, two ack expiries repeat the hello and raise `retry` to 1 and 2. The next one
  // finds the limit reached, sends an add-link, resets the count and takes the unit down.
  mfrlip_timeout(unit);
  mfrlip_timeout(unit);
  EXPECT_EQ(types(), (std::vector<int>{HELLO, HELLO, HELLO}));
  EXPECT_EQ(l->retry, 2);
  mfrlip_timeout(unit);
  EXPECT_EQ(types(), (std::vector<int>{HELLO, HELLO, HELLO, ADD}));
  EXPECT_EQ(l->state, static_cast<uint32_t>(S1));
  EXPECT_EQ(l->retry, 0);
  EXPECT_NE(unit->ifl_status & ML_IFL_HARDDOWN, 0u);
  // At the limit outside "up" the count starts again and hellos resume.
  l->retry = 2;
  l->tflags = MFRLIP_T_ACK;
  mfrlip_timeout(unit);
  EXPECT_EQ(l->retry, 0);
  EXPECT_EQ(l->tflags, MFRLIP_T_HELLO);
}

TEST_F(mfr_lip, BundleDeactivationInUpRepeatsRemoveLink) {
  l->state = S4;
  mfrlip_ev_bl_deact(unit, 0);
  EXPECT_EQ(l->state, static_cast<uint32_t>(S5));
  // The remove-link waits for its ack just as a hello does, so the ack timer repeats it. Once the
  // ack arrives the link is idle and no timer remains.
  EXPECT_EQ(l->tflags, MFRLIP_T_ACK);
  sent.clear();
  mfrlip_timeout(unit);
  EXPECT_EQ(types(), std::vector<int>{REM});
  in(cat({{REMACK}, magic(5)}));
  EXPECT_EQ(l->state, static_cast<uint32_t>(S6));
  EXPECT_EQ(l->tflags, 0);
}

TEST_F(mfr_lip, DebugSwitches) {
  ml_debug_flags = ML_DBG_NOSEND;
  // The transmit reports success although nothing reaches the device, so callers carry on as if
  // the frame had been sent.
  EXPECT_EQ(mfrlip_tx_packet(unit, ADD, nullptr), 0);
  EXPECT_TRUE(sent.empty());
  ml_debug_flags = ML_DBG_NOTIMERS;
  l->state = S4;
  l->tflags = MFRLIP_T_HELLO;
  int before = timers_armed;
  mfrlip_timeout(unit);
  EXPECT_EQ(timers_armed, before) << "not re-armed";
  EXPECT_TRUE(sent.empty());
  ml_debug_flags = ML_DBG_FREEZE;
  in(cat({{HELLO}, magic(5)}));
  EXPECT_TRUE(sent.empty()) << "received frames are dropped";
  l->bl_lflags = MFR_BL_JOINED | MFR_BL_UP;
  mfrlip_is_down(unit);
  EXPECT_EQ(l->bl_lflags, MFR_BL_JOINED | MFR_BL_UP) << "link-down does nothing";
  // Without the freeze this event in up would send an add-link and go to add_sent. Frozen, the
  // link stays up and the count simply runs on from 2 to 3.
  l->retry = 2;
  mfrlip_ev_t_ack_exp_retry_over(unit);
  EXPECT_EQ(l->state, static_cast<uint32_t>(S4));
  EXPECT_EQ(l->retry, 3);
}

TEST_F(mfr_lip, TheProtocolStartsFromDownAndABackupFollowsTheFlags) {
  ml_debug_flags = ML_DBG_LIP;
  mfrlip_start(unit);
  EXPECT_EQ(types(), std::vector<int>{ADD});
  EXPECT_EQ(l->state, static_cast<uint32_t>(S1));
  EXPECT_EQ(l->delay, MFRLIP_DELAY_NONE);
  EXPECT_TRUE(logged("se-0/0/0: event(PH_ACTIVATE): state (down)=>(add_sent)"));
  sent.clear();
  unit->ifl_status = ML_IFL_DOWN;
  // From down, physical activation normally sends an add-link. With the unit marked down it must
  // send nothing and log the reason instead.
  l->state = S7;
  mfrlip_ev_phy_act(unit);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(logged("mfrlip_ev_phy_act: IFD se-0/0/0: NOT ACTIVE"));
  unit->ifl_status = 0;
  lip_backup = true;
  // On a backup, bundle activation goes straight from down to up without exchanging a frame,
  // whereas the transition table has no such row. Deactivation likewise returns straight to down
  // and sets the restart flag.
  mfrlip_ev_bl_act(unit);
  EXPECT_EQ(l->state, static_cast<uint32_t>(S4));
  EXPECT_EQ(l->tflags, MFRLIP_T_HELLO);
  mfrlip_ev_bl_deact(unit, 0);
  EXPECT_EQ(l->state, static_cast<uint32_t>(S7));
  EXPECT_EQ(l->tflags, MFRLIP_T_RESTART);
  // Neither a received hello nor a timer expiry may produce a frame here. `sent` was last cleared
  // before the switch to backup, so the check below covers both bundle events as well.
  in(cat({{HELLO}, magic(5)}));
  mfrlip_timeout(unit);
  EXPECT_TRUE(sent.empty()) << "a backup sends nothing";
  lip_backup = false;
}

}  // namespace
