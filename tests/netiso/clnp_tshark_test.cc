// What tshark makes of the segments CLNP sends, as 802.3 frames with an LLC
// header: type, lifetime, segmentation part and a good checksum in every
// segment, and its own reassembly of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mbuf_support.h"
#include "clnp_tshark.h"
#include "netiso/clnp.h"

namespace {

using mbt::PLAIN;
using isot::bytes;
using isot::ether_8023;
using isot::tshark_lines;

// A data PDU: 10-octet addresses, the segmentation part, a padding option.
bytes pdu(int datalen) {
  bytes p(40 + datalen);
  const uint8_t fixed[] = {ISO8473_CLNP, 40, 1, 25, CNF_SEG_OK | CNF_ERR_OK | CLNP_DT};
  std::copy(fixed, fixed + 5, p.begin());
  p[5] = static_cast<uint8_t>(p.size() >> 8);
  p[6] = static_cast<uint8_t>(p.size());
  p[9] = 10;
  for (int i = 0; i < 10; i++) p[10 + i] = static_cast<uint8_t>(0x49 + i);
  p[20] = 10;
  for (int i = 0; i < 10; i++) p[21 + i] = static_cast<uint8_t>(0x39 + i);
  p[31] = 0x12;
  p[32] = 0x34;
  p[35] = static_cast<uint8_t>(p.size() >> 8);
  p[36] = static_cast<uint8_t>(p.size());
  p[37] = 0xcc;
  p[38] = 1;
  for (int i = 0; i < datalen; i++) p[40 + i] = static_cast<uint8_t>(i);
  return p;
}

using clnp_tshark = mbt::MbufTest;

TEST_F(clnp_tshark, DecodesTheSegmentsSent) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const uint8_t llc[3] = {0xfe, 0xfe, 0x03};
  mbuf *list = nullptr;
  ASSERT_EQ(clnp_fragment(mbt::build({{PLAIN, 140}}, pdu(100)), 0, 60, 3, llc, &list), 0);
  std::vector<bytes> frames;
  while (list != nullptr) {
    mbuf *next = list->m_nextpkt;
    list->m_nextpkt = nullptr;
    frames.push_back(ether_8023(mbt::bytes(list)));
    m_freem(list);
    list = next;
  }
  ASSERT_EQ(frames.size(), 7u);
  auto lines = tshark_lines(frames,
                            "-Y clnp -o clnp.reassemble:FALSE -T fields -E separator='|' -e clnp.cnf.type -e clnp.ttl "
                            "-e clnp.cnf.segmentation -e clnp.cnf.more_segments -e clnp.pdu.len -e clnp.segment_offset "
                            "-e clnp.total_length -e clnp.checksum.status");
  ASSERT_GE(lines.size(), 7u);
  for (int i = 0; i < 7; i++) {
    std::string want = "28|25|1|" + std::string(i < 6 ? "1|56|" : "0|44|") + std::to_string(16 * i) + "|140|1";
    EXPECT_EQ(lines[i], want) << "segment " << i;
  }
  // tshark's own reassembly puts the 100 data octets back together.
  auto whole = tshark_lines(frames, "-Y clnp.reassembled.length -T fields -e clnp.reassembled.length");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole[0], "100");
}

TEST_F(clnp_tshark, DecodesTheErrorReportBuilt) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  iso_addr primary{};
  primary.isoa_len = 13;
  for (int i = 0; i < 13; i++) primary.isoa_genaddr[i] = static_cast<uint8_t>(0x47 + i);
  bytes discarded = pdu(30);
  mbuf *er = clnp_er_build(mbt::build({{PLAIN, 40}, {PLAIN, 30}}, discarded), GEN_BADCSUM, &primary);
  ASSERT_NE(er, nullptr);
  bytes llc = {0xfe, 0xfe, 0x03};
  bytes b = mbt::bytes(er);
  m_freem(er);
  llc.insert(llc.end(), b.begin(), b.end());
  auto lines = tshark_lines({ether_8023(llc)},
                            "-Y clnp -T fields -E separator='|' -e clnp.cnf.type -e clnp.ttl -e clnp.len "
                            "-e clnp.pdu.len -e clnp.checksum.status -e clnp.dsap -e clnp.ssap "
                            "-e osi.options.rfd.error_class -e osi.options.rtd_general");
  ASSERT_FALSE(lines.empty());
  // The report, then the discarded header it carries (without a checksum):
  // type, lifetime, header length 15 + 10 + 14, the whole length, the
  // checksum status (1 good, 3 none), destination and source, and reason
  // 0x02 as general error 2.
  EXPECT_EQ(lines[0],
            "1,28|30,25|39,40|79,70|1,3|393a3b3c3d3e3f404142,494a4b4c4d4e4f505152|"
            "4748494a4b4c4d4e4f5051525300,393a3b3c3d3e3f404142|0|2");
}

}  // namespace
