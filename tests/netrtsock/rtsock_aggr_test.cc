// The flow aggregator through routing sockets: histogram slots, instances
// and filters under kernel-chosen ids (ops 8 and 9 read back), the
// fast-filter table and card configurations, their delete messages and the
// order in which an interface-state reader receives an instance, its
// parents and the collector's commit marker; and instance statistics
// answered by the test cards.
#include "rtsock_svc_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "netpfe/pfe_aggr.h"
#include "netrtsock/rtsock_fagg_msg.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "libkern/itable.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8.
uint32_t pad(uint32_t n) { return (n + 3) & ~3u; }
// A name with its NUL, padded to 4.
bytes padded(const std::string &s) {
  // "first" takes 6 bytes with its NUL and is padded to 8; an empty name still gives 4 zero bytes.
  bytes b(pad(static_cast<uint32_t>(s.size()) + 1), 0);
  memcpy(b.data(), s.data(), s.size());
  return b;
}

// Joins a fixed part of fixlen bytes, zero after the header, to a variable tail. The total length
// covers both, and the builders below then fill in their own fields by offset.
bytes msg(int type, int op, uint16_t fixlen, const bytes &tail = {}) {
  bytes b = legacy(type, op, fixlen + static_cast<uint32_t>(tail.size()), -1, 51);
  // legacy() stored the bare header's length here, so each type has to put its own fixed length
  // over it.
  wr<uint16_t>(b, 20, fixlen);
  if (!tail.empty()) memcpy(b.data() + fixlen, tail.data(), tail.size());
  return b;
}

// The tail is the padded name followed by bucket bytes counting 1, 2, 3 and so on, so a reader can
// tell where an answer was cut. The name length is a single byte that includes the NUL, which
// limits names to 254 characters.
bytes hist(int op, uint32_t id, const std::string &name = "h", uint8_t bucket_bytes = 0, uint32_t attr = 0) {
  bytes tail = padded(name);
  for (int i = 0; i < bucket_bytes; i++) tail.push_back(static_cast<uint8_t>(i + 1));
  bytes b = msg(RTM_AGGR_HIST, op, AGGR_HIST_FIXLEN, tail);
  wr<uint32_t>(b, 28, id);
  wr<uint32_t>(b, 32, attr);
  b[36] = static_cast<uint8_t>(name.size() + 1);
  b[37] = bucket_bytes;
  return b;
}

// Three padded names follow the fixed part back to back, while the length words at 832, 836 and
// 840 hold the unpadded sizes with the NUL. The odd constants are marks that the tests look for in
// the answer.
bytes inst(int op, uint32_t id, const std::string &name, const std::string &fspec = "fs",
           const std::string &flt = "flt", uint32_t nvalues = 2) {
  bytes tail = padded(name), f = padded(fspec), t = padded(flt);
  tail.insert(tail.end(), f.begin(), f.end());
  tail.insert(tail.end(), t.begin(), t.end());
  bytes b = msg(RTM_AGGR_INST, op, AGGR_INST_FIXLEN, tail);
  wr<uint32_t>(b, 28, id);
  wr<uint16_t>(b, 36, 0x1234);
  b[41] = 7;
  b[44] = 0xaa;
  // 56 + 767 is 823, the last byte before the value count at 824, so a copy that stops short shows
  // up.
  b[56 + 767] = 0xbb;
  wr<uint32_t>(b, 824, nvalues);
  b[828] = 3;
  b[829] = 4;
  wr<uint32_t>(b, 832, static_cast<uint32_t>(name.size() + 1));
  wr<uint32_t>(b, 836, static_cast<uint32_t>(fspec.size() + 1));
  wr<uint32_t>(b, 840, static_cast<uint32_t>(flt.size() + 1));
  return b;
}

bytes flt(int op, uint32_t id, const std::string &name, uint32_t data = 0) {
  bytes tail = padded(name);
  // The data is padded but its length word is not: 10 bytes of data add 12 to the tail, and the
  // word at 36 says 10.
  tail.resize(tail.size() + pad(data), 0xdd);
  bytes b = msg(RTM_AGGR_FLT, op, AGGR_FLT_FIXLEN, tail);
  wr<uint32_t>(b, 28, id);
  wr<uint32_t>(b, 32, static_cast<uint32_t>(name.size() + 1));
  wr<uint32_t>(b, 36, data);
  return b;
}

// Count is what the request claims and carried is how many entries it really holds. They are equal
// unless a case passes a smaller carried to build a request that claims too much.
bytes flft(int op, uint32_t count, uint32_t carried = ~0u) {
  if (carried == ~0u) carried = count;
  bytes tail(carried * AGGR_FLFT_ENTRY_LEN);
  // Byte i holds i modulo 256, so the position of each byte can be checked in an answer.
  for (size_t i = 0; i < tail.size(); i++) tail[i] = static_cast<uint8_t>(i);
  bytes b = msg(RTM_AGGR_FLFT, op, AGGR_FLFT_FIXLEN, tail);
  wr<uint32_t>(b, 28, count);
  return b;
}

bytes cfg(int op, uint32_t pic, const std::string &name = "sp-0/0/0") {
  bytes b = msg(RTM_AGGR_CFG, op, AGGR_CFG_FIXLEN, padded(name));
  wr<uint32_t>(b, 28, pic);
  wr<uint32_t>(b, 32, 0x55);
  wr<uint32_t>(b, 40, static_cast<uint32_t>(name.size() + 1));
  return b;
}

bytes stats(int op, uint32_t flags, uint32_t id, const std::string &name = "", const std::string &ifname = "") {
  // An empty name must add nothing and have length 0, whereas padded("") would add 4 bytes; this
  // is how a request leaves out the instance or card name.
  bytes tail = name.empty() ? bytes() : padded(name);
  bytes i = ifname.empty() ? bytes() : padded(ifname);
  tail.insert(tail.end(), i.begin(), i.end());
  bytes b = msg(RTM_AGGR_STATS, op, AGGR_STATS_FIXLEN, tail);
  wr<uint32_t>(b, 24, flags);
  wr<uint32_t>(b, 28, id);
  wr<uint32_t>(b, 32, name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1));
  wr<uint32_t>(b, 36, ifname.empty() ? 0 : static_cast<uint32_t>(ifname.size() + 1));
  return b;
}

// The aggregator and collector tables outlive a case, so they are cleared on both sides of it.
// Requests go out on w_, and their answers are read back from the same socket.
class rtsock_aggr : public SvcRts {
 protected:
  void SetUp() override {
    SvcRts::SetUp();
    // The methods stay registered for the life of the process, so only the first case may register
    // them.
    if (rts_ifstate_methods_of(RTS_IFS_AGGR_CFG) == nullptr) rts_aggr_ifstate_init(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_CP_CFG) == nullptr) rts_cp_ifstate_init(nullptr);
    rts_aggr_msg_init(nullptr);
    rts_cp_msg_init(nullptr);
    rts_aggr_clear();
    rts_cp_clear();
    reset_cards();
  }
  void TearDown() override {
    // The objects are dropped before the base fixture's own teardown runs.
    rts_aggr_clear();
    rts_cp_clear();
    reset_cards();
    SvcRts::TearDown();
  }
  static void reset_cards() { aggr_query_clear(); }
  // The id the kernel gave an instance or filter added with op 8.
  uint32_t add_get(const bytes &m) {
    bytes req = m;
    // Byte 6 is the op, so callers can pass the same add image that they would send without
    // wanting an answer.
    req[6] = RTM_OP_ADDGET;
    EXPECT_EQ(put_msg(w_, req), 0);
    bytes r = one(w_);
    EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_ADDGET);
    // An answer too short to hold the id gives all ones instead of a read past its end.
    return r.size() >= 32 ? rd<uint32_t>(r, 28) : ~0u;
  }
};

TEST_F(rtsock_aggr, HistogramSlots) {
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_GET, 1)), 0);
  bytes r = one(w_);
  ASSERT_EQ(r.size(), 40u) << "an undefined slot answers the bare form";
  // A slot that was never defined reports id 0, even though slot 1 was asked for; compare the last
  // check of this test.
  EXPECT_EQ(rd<uint32_t>(r, 28), 0u);
  EXPECT_EQ(r[36], 0);

  bytes noname = hist(RTM_OP_ADD, 0);
  // Only the length byte is cleared; the name itself is still in the tail.
  noname[36] = 0;
  bytes beyond = hist(RTM_OP_ADD, 0, "h", 16);
  // The full request is 40 + 4 + 16 = 60 bytes and is cut to 52. The total length is rewritten to
  // match, so only the bucket count claims more than is there.
  beyond.resize(beyond.size() - 8);
  wr<uint32_t>(beyond, 8, static_cast<uint32_t>(beyond.size()));
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"id 2", hist(RTM_OP_ADD, 2), -EINVAL},
      {"id 2 on a get", hist(RTM_OP_GET, 2), -EINVAL},
      {"no name", noname, -EINVAL},
      {"buckets beyond the request", beyond, -EMSGSIZE},
      {"change of an undefined slot", hist(RTM_OP_CHANGE, 0), -EINVAL},
      {"delete of an undefined slot", hist(RTM_OP_DELETE, 0), -EINVAL},
      {"get-next from 1", hist(RTM_OP_GETNEXT, 1), -EINVAL},
      {"op 8", hist(RTM_OP_ADDGET, 0), -EOPNOTSUPP},
      {"add", hist(RTM_OP_ADD, 1, "latency", 250, 9), 0},
      {"second add", hist(RTM_OP_ADD, 1), -EEXIST},
  };
  // The rows run in order on one set of slots: the refusals need undefined slots, and the second
  // add needs the first one to have worked.
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  // Buckets are 8 bytes each, so the 250 bytes sent make 31 whole ones (248 bytes) and the last 2
  // are dropped.
  EXPECT_EQ(aggr_hist_table[1].nbuckets, 31u);

  // Get-next from 0 answers slot 1.
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_GETNEXT, 0)), 0);
  r = one(w_);
  ASSERT_EQ(r.size(), 40u + 8 + 248);
  EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_GETNEXT);
  EXPECT_EQ(rd<uint32_t>(r, 28), 1u);
  EXPECT_EQ(rd<uint32_t>(r, 32), 9u);
  EXPECT_EQ(r[36], 8);
  EXPECT_EQ(r[37], 248);
  EXPECT_EQ(str_at(r, 40), "latency");
  // The buckets begin at 48, after the 40 fixed bytes and the 8 of "latency" with its NUL; the
  // last byte kept is the 248th.
  EXPECT_EQ(r[48], 1);
  EXPECT_EQ(r[48 + 247], 248);

  ASSERT_EQ(put_msg(w_, hist(RTM_OP_DELETE, 1)), 0);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_GET, 1)), 0);
  r = one(w_);
  EXPECT_EQ(r.size(), 40u);
  EXPECT_EQ(rd<uint32_t>(r, 28), 1u) << "the stored id stays after the delete";
}

TEST_F(rtsock_aggr, InstancesAndFiltersUnderChosenIds) {
  bytes noname = inst(RTM_OP_ADD, 0, "a");
  // The word at 836 is the flow-spec name's length.
  wr<uint32_t>(noname, 836, 0);
  bytes beyond = inst(RTM_OP_ADD, 0, "a");
  // The filter name claims 200 bytes, but only the 4 of padded "flt" follow.
  wr<uint32_t>(beyond, 840, 200);
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"add with an id", inst(RTM_OP_ADD, 4, "a"), -EINVAL},
      {"no flow-spec name", noname, -EINVAL},
      {"three values", inst(RTM_OP_ADD, 0, "a", "fs", "flt", 3), -EINVAL},
      {"a name beyond the request", beyond, -EMSGSIZE},
      {"get of nothing", inst(RTM_OP_GET, 0, "a"), -EINVAL},
      {"change of nothing", inst(RTM_OP_CHANGE, 0, "a"), -EINVAL},
      {"delete of nothing", inst(RTM_OP_DELETE, 0, "a"), -EINVAL},
      {"op 6", inst(6, 0, "a"), -EOPNOTSUPP},
  };
  // All of these are refused, so no instance exists when the ids are handed out below.
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;

  // The 70-character filter name is longer than what is kept, which the length checks below rely
  // on.
  const uint32_t a = add_get(inst(RTM_OP_ADD, 0, "first", "spec", std::string(70, 'f')));
  const uint32_t b = add_get(inst(RTM_OP_ADD, 0, "second"));
  EXPECT_NE(a, b);
  EXPECT_EQ(b, a + 1) << "the lowest free id";
  // The request is named "x" but the answer carries "first": the lookup goes by id.
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_GET, a, "x")), 0);
  bytes r = one(w_);
  EXPECT_EQ(rd<uint32_t>(r, 28), a);
  EXPECT_EQ(rd<uint16_t>(r, 36), 0x1234);
  EXPECT_EQ(r[41], 7);
  EXPECT_EQ(r[44], 0xaa);
  EXPECT_EQ(r[56 + 767], 0xbb);
  EXPECT_EQ(rd<uint32_t>(r, 824), 2u);
  EXPECT_EQ(r[829], 4);
  EXPECT_EQ(rd<uint32_t>(r, 840), 64u) << "the filter name is cut to 63";
  // "first" and "spec" take 8 bytes each once padded, and the cut filter name takes 63 + 1.
  EXPECT_EQ(r.size(), 844u + 8 + 8 + 64);
  EXPECT_EQ(str_at(r, 844), "first");
  EXPECT_EQ(str_at(r, 852), "spec");

  ASSERT_EQ(put_msg(w_, inst(RTM_OP_GETNEXT, a, "x")), 0);
  EXPECT_EQ(rd<uint32_t>(one(w_), 28), b);
  // b is the highest id in use, so there is nothing after it.
  EXPECT_EQ(put_msg(w_, inst(RTM_OP_GETNEXT, b, "x")), -EINVAL);
  bytes chg = inst(RTM_OP_CHANGEGET, b, "renamed");
  ASSERT_EQ(put_msg(w_, chg), 0);
  r = one(w_);
  EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_CHANGEGET);
  // The answer to the change already shows the new name.
  EXPECT_EQ(str_at(r, 844), "renamed");
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_DELETE, a, "x")), 0);
  EXPECT_EQ(put_msg(w_, inst(RTM_OP_GET, a, "x")), -EINVAL);
  // The delete of a left a gap below b, and the lowest free id fills it.
  EXPECT_EQ(add_get(inst(RTM_OP_ADD, 0, "third")), a) << "a freed id is given again";

  // An empty name and one that fills its length to the last byte.
  const uint32_t e = add_get(inst(RTM_OP_ADD, 0, ""));
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_GET, e, "x")), 0);
  // An empty name is kept as a lone NUL, hence length 1.
  EXPECT_EQ(rd<uint32_t>(one(w_), 832), 1u);
  // 254 characters and the NUL make 255, the most that the one-byte length can say.
  bytes full = hist(RTM_OP_ADD, 0, std::string(254, 'n'));
  full[40 + 254] = 'n';  // no NUL within the 255 bytes it claims
  ASSERT_EQ(put_msg(w_, full), 0);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_GET, 0)), 0);
  r = one(w_);
  EXPECT_EQ(r[36], 255) << "254 characters and the NUL";
  // The stored name gives up its last claimed byte to a NUL, so 255 bytes of 'n' come back as 254.
  EXPECT_EQ(str_at(r, 40), std::string(254, 'n'));

  // A filter keeps no data.
  const uint32_t f = add_get(flt(RTM_OP_ADD, 0, "web", 10));
  ASSERT_EQ(put_msg(w_, flt(RTM_OP_GET, f, "")), 0);
  r = one(w_);
  // 40 fixed bytes and 4 for "web" with its NUL; the 10 data bytes sent with the add are gone.
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(rd<uint32_t>(r, 36), 0u);
  EXPECT_EQ(str_at(r, 40), "web");
  // As with instances, an add may not bring its own id.
  EXPECT_EQ(put_msg(w_, flt(RTM_OP_ADD, 3, "x")), -EINVAL);
}

TEST_F(rtsock_aggr, FastFilterAndCardConfigurations) {
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"33 entries", flft(RTM_OP_ADD, 33), -EINVAL},
      {"entries beyond the request", flft(RTM_OP_ADD, 4, 2), -EMSGSIZE},
      {"get of an undefined table", flft(RTM_OP_GET, 0), -EINVAL},
      {"change of an undefined table", flft(RTM_OP_CHANGE, 1), -EINVAL},
      {"add of 32", flft(RTM_OP_ADD, 32), 0},
      {"second add", flft(RTM_OP_ADD, 1), -EEXIST},
      {"get-next", flft(RTM_OP_GETNEXT, 0), -EOPNOTSUPP},
      {"card add", cfg(RTM_OP_ADD, 6), 0},
      {"card add again", cfg(RTM_OP_ADD, 6, "other"), -EEXIST},
      {"card change of nothing", cfg(RTM_OP_CHANGE, 7), -EINVAL},
      {"card get of nothing", cfg(RTM_OP_GET, 7), -EINVAL},
      {"card op 8", cfg(RTM_OP_ADDGET, 8), -EOPNOTSUPP},
  };
  // Order matters here too: the table must be undefined for the get and the change, and card 6
  // stays configured for the get-next below.
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_GET, 0)), 0);
  bytes r = one(w_);
  ASSERT_EQ(r.size(), 32u + 32 * 16);
  // 32 entries of 16 bytes are 512, so this is the last one, and 511 modulo 256 is 255.
  EXPECT_EQ(r[32 + 511], static_cast<uint8_t>(511));
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_DELETE, 0)), 0);
  // Unlike a histogram slot, a deleted table does not answer in a bare form; the get is refused.
  EXPECT_EQ(put_msg(w_, flft(RTM_OP_GET, 0)), -EINVAL);

  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_ADD, 9, "sp-1/0/0")), 0);
  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_GETNEXT, 6)), 0);
  // Get-next skips the unused ids 7 and 8 and returns 9.
  r = one(w_);
  EXPECT_EQ(rd<uint32_t>(r, 28), 9u);
  EXPECT_EQ(rd<uint32_t>(r, 32), 0x55u);
  EXPECT_EQ(str_at(r, 44), "sp-1/0/0");
  // "sp-1/0/0" is 9 bytes with its NUL, padded to 12.
  EXPECT_EQ(r.size(), 44u + 12);
}

// Reports reach the subscribers of flag 33; an interface-state reader gets
// the delete messages from the saved keys.
TEST_F(rtsock_aggr, ReportsAndDeleteMessages) {
  const int listener = sub(1ull << RTS_KIND_AGGR);
  const int rdr = reader(1ull << RTS_KIND_AGGR);
  const uint32_t id = add_get(inst(RTM_OP_ADD, 0, "ab"));
  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_ADD, 6)), 0);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_ADD, 0, "hh", 8)), 0);
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_ADD, 1)), 0);
  EXPECT_EQ(records(listener).size(), 4u);
  // Reading here also empties the reader's queue, so that only delete messages are left for the
  // second read.
  ASSERT_EQ(records(rdr).size(), 4u);

  // Fetched while the instance still exists, because the lookup by id needs it in the table.
  struct rts_ifstate *ifs = static_cast<aggr_inst *>(itable32_lookup(aggr_inst_table, &id))->ifs;
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_DELETE, id, "x")), 0);
  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_DELETE, 6)), 0);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_DELETE, 0)), 0);
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_DELETE, 0)), 0);
  EXPECT_EQ(records(listener).size(), 4u);

  // The record outlives the instance: its key block and log line.
  uint8_t info[64];
  // A null buffer asks only for the size: 16 bytes, then "ab" and its NUL.
  const int n = rts_aggr_config_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, nullptr);
  EXPECT_EQ(n, 19) << "sized as it is written";
  EXPECT_EQ(rts_aggr_config_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, info), n);
  EXPECT_EQ(rts_svc_get<uint32_t>(info, 0), id);
  EXPECT_STREQ(reinterpret_cast<char *>(info) + 16, "ab");
  char line[200];
  rts_aggr_cfg_ifstate_log(ifs, "x", line, sizeof line);
  EXPECT_NE(std::string(line).find("AG_CFG(Instance): iftype (aggr instance) inst (ab:"), std::string::npos) << line;

  auto seen = records(rdr);
  ASSERT_EQ(seen.size(), 4u);
  // The messages arrive in the order in which the objects were deleted.
  const bytes &di = seen[0], &dc = seen[1], &dh = seen[2], &df = seen[3];
  // 844 fixed bytes and 3 for the name: names in delete messages are not padded.
  ASSERT_EQ(di.size(), 847u);
  EXPECT_EQ(hdr_of(di).rtm_op, RTM_OP_DELETE);
  EXPECT_EQ(hdr_of(di).rtm_fixlen, 844u);
  // A socket reader's originator word names the sender; the cards read
  // the id there.
  uint8_t built[900];
  ASSERT_EQ(rts_aggr_ifstate_delmput(AGGR_INST, info, built), 847u);
  EXPECT_EQ(rts_svc_get<uint32_t>(built, 16), id);
  // The comparison starts after the word at 16, which differs between the two forms, and runs to
  // the end of the name.
  EXPECT_EQ(0, memcmp(built + 20, di.data() + 20, 847 - 20));
  EXPECT_EQ(rd<uint32_t>(di, 832), 3u);
  EXPECT_EQ(str_at(di, 844), "ab");
  // The card name takes 9 bytes here, against 12 in the answer to a get.
  ASSERT_EQ(dc.size(), 44u + 9);
  EXPECT_EQ(rd<uint32_t>(dc, 28), 6u) << "the card's id at 28";
  EXPECT_EQ(rd<uint32_t>(dc, 40), 9u);
  ASSERT_EQ(dh.size(), 43u);
  EXPECT_EQ(dh[36], 3);
  EXPECT_EQ(str_at(dh, 40), "hh");
  // The fixed part alone: the delete names the table and carries no entries.
  ASSERT_EQ(df.size(), 32u);
  EXPECT_EQ(hdr_of(df).rtm_type, RTM_AGGR_FLFT);
}

// An instance reaches a reader after the objects it uses; the collector's
// commit marker after every instance.
TEST_F(rtsock_aggr, ReplicationOrder) {
  const int rdr = reader(1ull << RTS_KIND_AGGR | 1ull << RTS_KIND_CP_CFG);
  // The same message type serves for both; a nonzero word at 1976 makes it the commit marker, and
  // params below leaves it zero.
  bytes marker = legacy(RTM_CP_PARAMS, RTM_OP_ADD, CP_PARAMS_LEN, -1, 1);
  wr<uint16_t>(marker, 20, CP_PARAMS_LEN);
  wr<uint32_t>(marker, 28, 2);
  wr<uint32_t>(marker, 1976, 1);
  // Sent before everything else, so its place near the end of the list below comes from ordering
  // rules and not from arrival.
  ASSERT_EQ(put_msg(w_, marker), 0);
  const uint32_t f0 = add_get(flt(RTM_OP_ADD, 0, "zero"));
  ASSERT_EQ(f0, 0u) << "the first filter has id 0";
  const uint32_t f1 = add_get(flt(RTM_OP_ADD, 0, "one"));
  ASSERT_EQ(put_msg(w_, inst(RTM_OP_ADD, 0, "i1")), 0);
  ASSERT_EQ(put_msg(w_, flft(RTM_OP_ADD, 2)), 0);
  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_ADD, 5)), 0);
  ASSERT_EQ(put_msg(w_, hist(RTM_OP_ADD, 1, "h1")), 0);
  bytes params = legacy(RTM_CP_PARAMS, RTM_OP_ADD, CP_PARAMS_LEN, -1, 1);
  wr<uint16_t>(params, 20, CP_PARAMS_LEN);
  wr<uint32_t>(params, 28, 2);
  ASSERT_EQ(put_msg(w_, params), 0);
  // A change of filter 1 moves it behind everything: nothing waits for it.
  ASSERT_EQ(put_msg(w_, flt(RTM_OP_CHANGE, f1, "one")), 0);

  std::vector<std::string> order;
  for (auto &r : records(rdr)) {
    const auto h = hdr_of(r);
    std::string what = std::to_string(h.rtm_type);
    // Parameters and filters are told apart by content, and the other types by their number.
    if (h.rtm_type == RTM_CP_PARAMS) what = rd<uint32_t>(r, 1976) ? "marker" : "params";
    if (h.rtm_type == RTM_AGGR_FLT) what = "flt " + str_at(r, 40);
    order.push_back(what);
  }
  // The marker was written first but comes next to last, and "flt one" has moved from its early
  // place to the end because of the change.
  const std::vector<std::string> want = {"flt zero", "76", "params", "77", "73", "74", "marker", "flt one"};
  EXPECT_EQ(order, want);
}

// A record is taken waiting for memory: with every no-wait allocation
// refused while the adds run, the reader still gets the objects.
TEST_F(rtsock_aggr, RecordsWaitForMemory) {
  const int rdr = reader(1ull << RTS_KIND_AGGR);
  ASSERT_EQ(put_msg(w_, cfg(RTM_OP_ADD, 4)), 0) << "the first request makes the tables";
  // Drops the record of card 4, so the final list holds just the two adds made under refusal.
  records(rdr);
  kmem::fail_nowait(true);
  const int hist_add = put_msg(w_, hist(RTM_OP_ADD, 1, "h1"));
  const int cfg_add = put_msg(w_, cfg(RTM_OP_ADD, 5));
  kmem::fail_nowait(false);
  // Checked only after allocations work again: a failed assertion returns from the test at once
  // and would leave them refused.
  ASSERT_EQ(hist_add, 0);
  ASSERT_EQ(cfg_add, 0);
  std::vector<int> types;
  for (auto &r : records(rdr)) types.push_back(hdr_of(r).rtm_type);
  EXPECT_EQ(types, (std::vector<int>{RTM_AGGR_HIST, RTM_AGGR_CFG}));
}

// Which requests reach the cards: refusals first; with no card connected
// and no aggregator interface, a request that would go out gives ENOENT
// and takes no query slot.
TEST_F(rtsock_aggr, InstanceStatistics) {
  h_.device("sp-2/0/0", 30);
  const uint32_t a = add_get(inst(RTM_OP_ADD, 0, "i1"));
  // A second instance with the same name; the get-next rows below need both a last id and one
  // before it.
  const uint32_t c = add_get(inst(RTM_OP_ADD, 0, "i1"));
  EXPECT_EQ(put_msg(w_, stats(RTM_OP_GET, 0, a)), 0) << "no statistics wanted, no card asked";
  bytes long_if = stats(RTM_OP_GET, 1, a, "", "sp-2/0/0");
  // The card name claims 40 bytes, but only 12 are in the request.
  wr<uint32_t>(long_if, 36, 40);
  EXPECT_TRUE(records(w_).empty());
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"no such id", stats(RTM_OP_GET, 1, 99), -EINVAL},
      {"no such name", stats(RTM_OP_GET, 1, 0, "nope"), -EINVAL},
      {"get-next from the last", stats(RTM_OP_GETNEXT, 1, c), -EINVAL},
      {"get-next: a query wants a get", stats(RTM_OP_GETNEXT, 1, a), -EINVAL},
      {"add", stats(RTM_OP_ADD, 1, a), -EOPNOTSUPP},
      {"a card name beyond the request", long_if, -EMSGSIZE},
      {"every card, none known", stats(RTM_OP_GET, 1, 0, "i1"), -ENOENT},
      {"the card named, not connected", stats(RTM_OP_GET, 1, a, "", "sp-2/0/0"), -ENOENT},
  };
  // The two -ENOENT rows come last and are the ones that get past the request checks, one for
  // every card and one for a named card.
  for (auto &k : cases) EXPECT_EQ(put_msg(w_, k.m), k.want) << k.what;
  // Neither the refused requests nor the two that found no card may leave a query pending.
  EXPECT_EQ(aggr_query_busy(), 0);
  EXPECT_TRUE(records(w_).empty());
}

}  // namespace
}  // namespace rtst
