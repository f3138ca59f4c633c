// The options part of received headers: one table of option octets and the
// reason each is refused with, and where accepted options are recorded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"
#include "mbuf_support.h"
#include "netiso/clnp.h"

namespace {

using mbt::PLAIN;

// The options behind a 20-octet stand-in for the fixed and address parts.
struct header {
  // Owned by this struct: the destructor frees it, so a copy of a header would free the same chain
  // a second time.
  mbuf *m;
  // Offsets in clnp_optidx count from the start of the mbuf data, not from the first option, so
  // the value of a leading option is at 20 + 2 = 22.
  int at = 20;
  explicit header(const std::vector<uint8_t> &opts) {
    std::vector<uint8_t> h(20, 0);
    h.insert(h.end(), opts.begin(), opts.end());
    m = mbt::build({{PLAIN, static_cast<int>(h.size())}}, h);
  }
  ~header() { m_freem(m); }
  // The length passed is what follows the 20 octets, so an empty option list is checked with
  // length 0.
  int sanity(clnp_optidx *ix) {
    return clnp_opt_sanity(m, reinterpret_cast<uint8_t *>(m->m_data) + at, m->m_len - at, ix);
  }
};

using clnp_options = mbt::MbufTest;

// Each row is code, length, value. Route pointers count from 1 at the type octet: 3 is the first
// entry, and after a two-octet entry with its length octet the next is at 3 + 1 + 2 = 6. In a
// source route of length 5, pointer 6 is one past the end and still accepted as traversed.
TEST_F(clnp_options, TableOfOptionsAndReasons) {
  struct {
    const char *what;
    std::vector<uint8_t> opts;
    int reason;
  } cases[] = {
      {"none", {}, 0},
      {"quality of service 0x80", {0xc3, 1, 0x80}, 0},
      {"quality of service 0xc5", {0xc3, 2, 0xc5, 0x01}, 0},
      {"quality of service 0x90", {0xc3, 1, 0x90}, 0x04},
      {"quality of service 0x20", {0xc3, 1, 0x20}, 0x04},
      {"quality of service twice", {0xc3, 1, 0x80, 0xc3, 1, 0x40}, 0x07},
      {"two paddings", {0xcc, 1, 0, 0xcc, 0}, 0x07},
      {"padding, priority", {0xcc, 2, 0, 0, 0xcd, 1, 5}, 0},
      {"priority of two octets", {0xcd, 2, 5, 5}, 0x04},
      {"security 0x40", {0xc5, 2, 0x40, 0x99}, 0},
      {"security 0x41", {0xc5, 1, 0x41}, 0x04},
      {"reason for discard", {0xc1, 2, 0x81, 0}, 0},
      {"reason for discard of 3 octets", {0xc1, 3, 0x81, 0, 0}, 0x04},
      {"source route of two entries", {0xc8, 8, 0, 3, 2, 0x49, 1, 1, 0x47, 0}, 0},
      {"source route from its second entry", {0xc8, 8, 1, 6, 2, 0x49, 1, 1, 0x47, 0}, 0},
      {"source route traversed", {0xc8, 5, 0, 6, 2, 0x49, 1}, 0},
      {"source route past its end", {0xc8, 7, 0, 3, 2, 0x49, 1, 2, 0x47}, 0x91},
      {"source route of type 2", {0xc8, 5, 2, 3, 2, 0x49, 1}, 0x91},
      {"source route pointer 0", {0xc8, 5, 0, 0, 2, 0x49, 1}, 0x91},
      {"source route of one octet", {0xc8, 1, 0}, 0x91},
      {"recording of route", {0xcb, 6, 0, 3, 0, 0, 0, 0}, 0},
      {"recording of route ended", {0xcb, 2, 1, 255}, 0},
      {"recording of route pointer past it", {0xcb, 2, 0, 3}, 0x04},
      {"recording of route of one octet", {0xcb, 1, 0}, 0x06},
      {"unknown code", {0xb0, 0}, 0xb0},
      {"length past the area", {0xc3, 4, 0x80}, 0x06},
      {"a lone code octet", {0xcc, 0, 0xcc}, 0x06},
  };
  for (auto &c : cases) {
    header h(c.opts);
    clnp_optidx ix;
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(h.sanity(&ix), c.reason) << c.what;
  }
}

TEST_F(clnp_options, AcceptedOptionsAreRecorded) {
  // With the first code at 20, the codes fall at 20, 23, 27, 31, 34, 38 and 45, and each value
  // starts two octets later. Reason for discard appears twice and is accepted, unlike a repeated
  // quality of service.
  header h({0xc3, 1, 0x80, 0xc1, 2, 0x03, 0, 0xc5, 2, 0x40, 1, 0xcd, 1, 9, 0xc1, 2, 0xa0, 0,
            0xc8, 5, 0, 3, 2, 0x49, 1, 0xcb, 2, 1, 255});
  clnp_optidx ix;
  ASSERT_EQ(h.sanity(&ix), 0);
  EXPECT_EQ(ix.qos_off, 22);
  EXPECT_EQ(ix.qos_len, 1);
  EXPECT_EQ(ix.er_reason, 0xa0);  // the later one
  EXPECT_EQ(ix.secure_off, 29);
  EXPECT_EQ(ix.secure_len, 2);
  EXPECT_EQ(ix.prior_off, 33);
  EXPECT_EQ(ix.srcrt_off, 40);
  EXPECT_EQ(ix.srcrt_len, 5);
  EXPECT_EQ(ix.recrt_off, 47);
  EXPECT_EQ(ix.recrt_len, 2);

  header none({});
  // The index filled above is reused on purpose: 0xa0 and 40 must give way to 255 and 0, so the
  // check has to reset what an earlier header left.
  ASSERT_EQ(none.sanity(&ix), 0);
  EXPECT_EQ(ix.er_reason, 255);
  EXPECT_EQ(ix.srcrt_off, 0);

  // No entry of a partial route is ours: it is left as it came.
  header sr({0xc8, 5, 0, 3, 2, 0x49, 1});
  // This call must come before the update, which reads the route's position from ix.
  ASSERT_EQ(sr.sanity(&ix), 0);
  auto before = mbt::bytes(sr.m);
  clnp_update_srcrt(sr.m, &ix);
  EXPECT_EQ(mbt::bytes(sr.m), before);
}

}  // namespace

namespace {

TEST_F(clnp_options, TracesOnlyUnderTheirDebugOctet) {
  header h({0xcc, 0, 0xb0, 0});
  clnp_optidx ix;
  {
    // The inner scope ends this capture before the second one starts.
    console_capture cap;
    EXPECT_EQ(h.sanity(&ix), 0xb0);
    EXPECT_EQ(cap.text(), "");
  }
  iso_debug[D_OPTIONS] = 1;
  console_capture cap;
  EXPECT_EQ(h.sanity(&ix), 0xb0);
  // Cleared before the text is examined, since the debug octet is global and would leave tracing
  // on for later tests.
  iso_debug[D_OPTIONS] = 0;
  std::string t = cap.text();
  EXPECT_NE(t.find("clnp_opt_sanity: checking 4 bytes of data:\n"), std::string::npos) << t;
  // Matching consecutive lines as one string checks their order as well as their wording.
  EXPECT_NE(t.find("clnp_opt_sanity: opcode is cc and oplen 0\nclnp_opt_sanity: clnpoval_SRCRT is c8\nCLNPOVAL_PAD\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("UNKNOWN option b0\nclnp_opt_sanity: UNKNOWN OPTION 0xb0\n"), std::string::npos) << t;
}

}  // namespace
