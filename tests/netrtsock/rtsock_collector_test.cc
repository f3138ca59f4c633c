// The flow collector through routing sockets: parameter instances and the
// commit marker, file-specification tables (long ones spread over buffers
// and answered as chains), the two maps with their device and key rules,
// reports to the subscribers of flag 29, what an interface-state reader of
// type 33 sees, and the cards' notices and statistics (flag 28).
#include "rtsock_svc_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "netpfe/pfe_cp.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_fc_msg.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/socketvar.h"

namespace rtst {
namespace {


class rtsock_collector : public SvcRts {
 protected:
  void SetUp() override {
    SvcRts::SetUp();
    if (rts_ifstate_methods_of(RTS_IFS_CP_CFG) == nullptr) rts_cp_ifstate_init(nullptr);
    rts_cp_msg_init(nullptr);
    rts_cp_stats_msg_init(nullptr);
    rts_cp_clear();
    cp_query_clear();
  }
  void TearDown() override {
    rts_cp_clear();
    cp_query_clear();
    SvcRts::TearDown();
  }
  void devices() {
    for (auto [name, index] : {std::pair<const char *, uint16_t>{"cp-0/0/0", 10}, {"cp-1/0/0", 11}, {"ge-0/0/0", 12}}) {
      ifd_t *d = h_.device(name, index);
      d->ifd_media.ifm_fpc_slot = static_cast<uint8_t>(index - 9);
      d->ifd_media.ifm_pic = 2;
    }
  }

  static bytes params(int op, uint32_t index, bool marker = false) {
    bytes b = legacy(RTM_CP_PARAMS, op, CP_PARAMS_LEN, -1, 41);
    wr<uint16_t>(b, 20, CP_PARAMS_LEN);
    wr<uint32_t>(b, 28, index);
    wr<uint32_t>(b, 1976, marker ? 1 : 0);
    return b;
  }
  static bytes fspec(int op, uint32_t index, uint32_t tlen, uint32_t carried = ~0u) {
    if (carried == ~0u) carried = tlen;
    bytes b = legacy(RTM_CP_FSPEC, op, CP_FSPEC_FIXLEN + carried, -1, 42);
    wr<uint16_t>(b, 20, CP_FSPEC_FIXLEN);
    wr<uint32_t>(b, 28, index);
    wr<uint32_t>(b, 32, tlen);
    for (uint32_t i = 0; i < carried; i++) b[CP_FSPEC_FIXLEN + i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
  }
  static bytes map(int op, const std::string &name, uint32_t count = 0, const std::string &name2 = "",
                   uint32_t value = 0, uint8_t fill = 0x11) {
    bytes b = legacy(RTM_IIF_CP_MAP, op, CP_MAP_FIXLEN + count * CP_MAP_ENTRY, -1, 43);
    wr<uint16_t>(b, 20, CP_MAP_FIXLEN);
    wr<uint32_t>(b, 28, count);
    wr<uint32_t>(b, 32, count * CP_MAP_ENTRY);
    set_str(b, 36, name);
    set_str(b, 96, name2);
    wr<uint32_t>(b, 156, value);
    for (uint32_t i = 0; i < count * CP_MAP_ENTRY; i++) b[CP_MAP_FIXLEN + i] = static_cast<uint8_t>(fill + i);
    return b;
  }
  static bytes fsmap(int op, const std::string &cp, const std::string &iif, const std::string &fs,
                     uint32_t value = 0) {
    bytes b = legacy(RTM_IIF_FSPEC_MAP, op, CP_FSMAP_LEN, -1, 44);
    wr<uint16_t>(b, 20, CP_FSMAP_LEN);
    wr<uint32_t>(b, 28, value);
    set_str(b, 32, cp);
    set_str(b, 92, iif);
    set_str(b, 152, fs);
    return b;
  }
};

// Header, index and operation rules of the parameters and the marker.
TEST_F(rtsock_collector, ParamsAndMarkerRefusals) {
  bytes shortm = params(RTM_OP_ADD, 0);
  shortm.resize(1900);
  wr<uint32_t>(shortm, 8, 1900);
  bytes longfix = params(RTM_OP_ADD, 1);
  longfix.resize(2000);
  wr<uint32_t>(longfix, 8, 2000);
  wr<uint16_t>(longfix, 20, 2000);
  bytes smallfix = params(RTM_OP_ADD, 0);
  wr<uint16_t>(smallfix, 20, 1976);
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"total below 1980", shortm, -EMSGSIZE},
      {"declared fixed part below the type's", smallfix, -EINVAL},
      {"instance 3", params(RTM_OP_ADD, 3), -EINVAL},
      {"marker of instance 0", params(RTM_OP_ADD, 0, true), -EOPNOTSUPP},
      {"marker of instance 3", params(RTM_OP_ADD, 3, true), -EINVAL},
      {"change of an absent instance", params(RTM_OP_CHANGE, 0), -EINVAL},
      {"delete of an absent instance", params(RTM_OP_DELETE, 0), -EINVAL},
      {"get of an absent instance", params(RTM_OP_GET, 0), -EINVAL},
      {"marker delete while absent", params(RTM_OP_DELETE, 2, true), -EINVAL},
      {"longer declared fixed part", longfix, 0},
      {"second add", params(RTM_OP_ADD, 1), -EEXIST},
      {"get-next", params(RTM_OP_GETNEXT, 1), -EOPNOTSUPP},
      {"marker get", params(RTM_OP_GET, 2, true), -EOPNOTSUPP},
      {"op 6", params(6, 1), -EOPNOTSUPP},
  };
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  // The marker comes and goes and comes again.
  for (int op : {RTM_OP_ADD, RTM_OP_DELETE, RTM_OP_ADD}) EXPECT_EQ(put_msg(w_, params(op, 2, true)), 0);
  EXPECT_EQ(put_msg(w_, params(RTM_OP_ADD, 2, true)), -EEXIST);
  EXPECT_EQ(cmt_marker[2].present, 1);
  EXPECT_EQ(cp_params[2].present, 0) << "the marker is not the instance";
}

// Strings are cut to their fields; the reply keeps the request's flags
// byte and byte 22 and carries the destinations.
TEST_F(rtsock_collector, ParamsGetReturnsTheStoredInstance) {
  bytes a = params(RTM_OP_ADD, 1);
  wr<uint32_t>(a, 32, 5);
  wr<uint32_t>(a, 36, 6);
  set_str(a, 40 + 256, "dest-b");
  set_str(a, 1064, "third");
  memset(a.data() + 1636, 'x', 256);  // no NUL in its field
  wr<uint32_t>(a, 1892, 11);
  set_str(a, 1900, "short");
  wr<uint32_t>(a, 1972, 99);
  ASSERT_EQ(put_msg(w_, a), 0);
  bytes g = params(RTM_OP_GET, 1);
  g[7] = 0x5;
  g[22] = 0x9;
  ASSERT_EQ(put_msg(w_, g), 0);
  const bytes r = one(w_);
  ASSERT_EQ(r.size(), CP_PARAMS_LEN);
  EXPECT_EQ(hdr_of(r).rtm_seq, 41u);
  EXPECT_EQ(hdr_of(r).rtm_op, RTM_OP_GET);
  EXPECT_EQ(r[7], 0x5);
  EXPECT_EQ(r[22], 0x9);
  EXPECT_EQ(rd<uint32_t>(r, 28), 1u);
  EXPECT_EQ(rd<uint32_t>(r, 36), 6u);
  EXPECT_EQ(str_at(r, 40 + 256), "dest-b");
  EXPECT_EQ(str_at(r, 1064), "third");
  EXPECT_EQ(str_at(r, 1636), std::string(255, 'x'));
  EXPECT_EQ(r[1636 + 255], 0);
  EXPECT_EQ(rd<uint32_t>(r, 1892), 11u);
  EXPECT_EQ(str_at(r, 1900), "short");
  EXPECT_EQ(rd<uint32_t>(r, 1972), 99u);
  EXPECT_EQ(rd<uint32_t>(r, 1976), 0u);
}

// A table of 1,100 bytes is stored whole and counted as two entries.
TEST_F(rtsock_collector, FspecCountsWholeEntries) {
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_ADD, 0, 1100)), 0);
  EXPECT_EQ(fspec_params[0].count, 2u);
  EXPECT_EQ(fspec_params[0].length, 1100u);
  EXPECT_EQ(fspec_params[0].table[1099], static_cast<uint8_t>(1099 * 7 + 1));
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_GET, 0, 0)), 0);
  const bytes r = one(w_);
  ASSERT_EQ(r.size(), 36u + 1048);
  EXPECT_EQ(rd<uint32_t>(r, 32), 1048u);
  EXPECT_EQ(r[36 + 1047], static_cast<uint8_t>(1047 * 7 + 1));
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"second add", fspec(RTM_OP_ADD, 0, 524), -EEXIST},
      {"instance 3", fspec(RTM_OP_ADD, 3, 0), -EINVAL},
      {"change of an absent table", fspec(RTM_OP_CHANGE, 1, 0), -EINVAL},
      {"get of an absent table", fspec(RTM_OP_GET, 1, 0), -EINVAL},
      {"delete of an absent table", fspec(RTM_OP_DELETE, 1, 0), -EINVAL},
      {"get-next", fspec(RTM_OP_GETNEXT, 0, 0), -EOPNOTSUPP},
      {"a table beyond the request", fspec(RTM_OP_ADD, 1, 600, 100), -EMSGSIZE},
      {"a change beyond the request", fspec(RTM_OP_CHANGE, 0, 2000, 524), -EMSGSIZE},
  };
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  EXPECT_EQ(fspec_params[1].present, 0) << "nothing stored by the refused add";
  EXPECT_EQ(fspec_params[0].length, 1100u) << "nor by the refused change";
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_CHANGE, 0, 0)), 0);
  EXPECT_EQ(fspec_params[0].count, 0u);
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_DELETE, 0, 0)), 0);
  EXPECT_EQ(fspec_params[0].present, 0);
}

// Five entries (2,656 bytes) come over several buffers and go back as a
// chain, also to subscribers and interface-state readers.
TEST_F(rtsock_collector, LongTablesAreGatheredAndAnsweredAsChains) {
  const int listener = sub(1ull << RTS_KIND_CP_CFG);
  const int rdr = reader(1ull << RTS_KIND_CP_CFG);
  const bytes add = fspec(RTM_OP_ADD, 2, 5 * CP_FSPEC_ENTRY);
  ASSERT_EQ(put_msg(w_, add), 0);
  ASSERT_EQ(fspec_params[2].count, 5u);
  EXPECT_EQ(0, memcmp(fspec_params[2].table, add.data() + 36, 5 * CP_FSPEC_ENTRY)) << "stored byte for byte";
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_GET, 2, 0)), 0);
  const bytes r = one(w_);
  ASSERT_EQ(r.size(), add.size());
  EXPECT_EQ(bytes(r.begin() + 36, r.end()), bytes(add.begin() + 36, add.end()));
  auto rep = of_type(listener, RTM_CP_FSPEC);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(bytes(rep[0].begin() + 36, rep[0].end()), bytes(add.begin() + 36, add.end()));
  auto seen = of_type(rdr, RTM_CP_FSPEC);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(bytes(seen[0].begin() + 36, seen[0].end()), bytes(add.begin() + 36, add.end()));

  // A map of fifteen entries is 2,080 bytes.
  devices();
  ASSERT_EQ(put_msg(w_, map(RTM_OP_ADD, "ge-0/0/0.1", 15)), 0);
  ASSERT_EQ(put_msg(w_, map(RTM_OP_GET, "ge-0/0/0.1")), 0);
  const bytes mr = one(w_);
  ASSERT_EQ(mr.size(), 160u + 15 * 128);
  EXPECT_EQ(mr[160 + 15 * 128 - 1], static_cast<uint8_t>(0x11 + 15 * 128 - 1));
  EXPECT_EQ(of_type(listener, RTM_IIF_CP_MAP).at(0).size(), mr.size());
}

// Only the device part of a map's name is checked; adding the name again
// replaces the entries; walks go in name order.
TEST_F(rtsock_collector, InputInterfaceMaps) {
  devices();
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"no such device", map(RTM_OP_ADD, "xe-9/9/9.0", 1), -ENOENT},
      {"empty name", map(RTM_OP_ADD, "", 1), -ENOENT},
      {"empty device part", map(RTM_OP_ADD, ".5", 1), -ENOENT},
      {"device and unit", map(RTM_OP_ADD, "ge-0/0/0.5", 1, "second", 3), 0},
      {"the device alone", map(RTM_OP_ADD, "cp-1/0/0", 0), 0},
      {"change", map(RTM_OP_CHANGE, "ge-0/0/0.5"), -EOPNOTSUPP},
      {"delete without name", map(RTM_OP_DELETE, ""), -EINVAL},
      {"delete of an absent map", map(RTM_OP_DELETE, "ge-0/0/0.6"), -ENOENT},
      {"get of an absent map", map(RTM_OP_GET, "ge-0/0/0.6"), -ENOENT},
      {"get-next of an absent map", map(RTM_OP_GETNEXT, "ge-0/0/0.6"), -ENOENT},
      {"get-next after the last", map(RTM_OP_GETNEXT, "ge-0/0/0.5"), -ENOENT},
  };
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  EXPECT_TRUE(logged("rts_iif_cp_mapmproc(): Rejecting iif->cpmap config request; ifd for (xe-9/9/9) doesnt exist"));
  bytes bad = map(RTM_OP_ADD, "ge-0/0/0.7", 1);
  wr<uint32_t>(bad, 32, 100);
  EXPECT_EQ(put_msg(w_, bad), -EINVAL) << "byte count not count times 128";
  bytes beyond = map(RTM_OP_ADD, "ge-0/0/0.7", 1);
  wr<uint32_t>(beyond, 28, 2);
  wr<uint32_t>(beyond, 32, 256);
  EXPECT_EQ(put_msg(w_, beyond), -EMSGSIZE) << "entries beyond the request";

  ASSERT_EQ(put_msg(w_, map(RTM_OP_ADD, "ge-0/0/0.5", 2, "other", 4, 0x40)), 0);
  ASSERT_EQ(put_msg(w_, map(RTM_OP_GET, "ge-0/0/0.5")), 0);
  bytes r = one(w_);
  ASSERT_EQ(r.size(), 160u + 256);
  EXPECT_EQ(rd<uint32_t>(r, 28), 2u);
  EXPECT_EQ(str_at(r, 96), "other");
  EXPECT_EQ(rd<uint32_t>(r, 156), 4u);
  EXPECT_EQ(r[160], 0x40);
  icpmap_table_t *t = rts_icpmap_first();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "cp-1/0/0");
  EXPECT_EQ(t->fpc, 2u);
  EXPECT_EQ(t->pic, 2u);

  // Get-next walks from the start with an empty name, then by name.
  ASSERT_EQ(put_msg(w_, map(RTM_OP_GETNEXT, "")), 0);
  EXPECT_EQ(str_at(one(w_), 36), "cp-1/0/0");
  ASSERT_EQ(put_msg(w_, map(RTM_OP_GETNEXT, "cp-1/0/0")), 0);
  EXPECT_EQ(str_at(one(w_), 36), "ge-0/0/0.5");
  ASSERT_EQ(put_msg(w_, map(RTM_OP_DELETE, "ge-0/0/0.5")), 0);
  EXPECT_EQ(put_msg(w_, map(RTM_OP_GET, "ge-0/0/0.5")), -ENOENT);
}

// The collector interface must exist for every operation; a get by the
// collector alone answers that collector's first map.
TEST_F(rtsock_collector, FileSpecificationMaps) {
  devices();
  const std::string fs255(255, 'f');
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_ADD, "cp-0/0/0", "ge-0/0/0.0", "zz")), 0);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_ADD, "cp-1/0/0", "ge-0/0/0.2", fs255, 8)), 0);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_ADD, "cp-1/0/0", "ge-0/0/0.1", "first")), 0);
  struct {
    const char *what;
    bytes m;
    int want;
  } cases[] = {
      {"no such collector", fsmap(RTM_OP_GET, "cp-7/0/0", "x", "y"), -ENOENT},
      {"no collector at all", fsmap(RTM_OP_CHANGE, "", "x", "y"), -ENOENT},
      {"change", fsmap(RTM_OP_CHANGE, "cp-1/0/0", "ge-0/0/0.1", "y"), -EOPNOTSUPP},
      {"add without input interface", fsmap(RTM_OP_ADD, "cp-1/0/0", "", "y"), -EINVAL},
      {"add without file specification", fsmap(RTM_OP_ADD, "cp-1/0/0", "x", ""), -EINVAL},
      {"delete without file specification", fsmap(RTM_OP_DELETE, "cp-1/0/0", "ge-0/0/0.1", ""), -EINVAL},
      {"delete of an absent map", fsmap(RTM_OP_DELETE, "cp-1/0/0", "ge-0/0/0.9", "y"), -ENOENT},
      {"get-next without input interface", fsmap(RTM_OP_GETNEXT, "cp-1/0/0", "", ""), -EINVAL},
      {"get-next of an absent key", fsmap(RTM_OP_GETNEXT, "cp-1/0/0", "ge-0/0/0.9", ""), -ENOENT},
      {"get-next after the last", fsmap(RTM_OP_GETNEXT, "cp-1/0/0", "ge-0/0/0.2", ""), -ENOENT},
      {"add of an existing map changes it", fsmap(RTM_OP_ADD, "cp-0/0/0", "ge-0/0/0.0", "new", 5), 0},
  };
  for (auto &c : cases) EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
  EXPECT_TRUE(logged("rts_iif_fspec_mapmproc(): Rejecting iif->fspec config request; ifd for cp-7/0/0 doesnt exist"));

  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_GET, "cp-1/0/0", "", "")), 0);
  bytes r = one(w_);
  ASSERT_EQ(r.size(), CP_FSMAP_LEN);
  EXPECT_EQ(str_at(r, 32), "cp-1/0/0");
  EXPECT_EQ(str_at(r, 92), "ge-0/0/0.1") << "the collector's first map, though cp-0/0/0 sorts before";
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_GETNEXT, "cp-1/0/0", "ge-0/0/0.1", "")), 0);
  r = one(w_);
  EXPECT_EQ(str_at(r, 152), fs255);
  EXPECT_EQ(rd<uint32_t>(r, 28), 8u);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_GET, "cp-0/0/0", "ge-0/0/0.0", "")), 0);
  r = one(w_);
  EXPECT_EQ(str_at(r, 152), "new");
  EXPECT_EQ(rd<uint32_t>(r, 28), 5u);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_DELETE, "cp-0/0/0", "ge-0/0/0.0", "new")), 0);
  EXPECT_EQ(put_msg(w_, fsmap(RTM_OP_GET, "cp-0/0/0", "", "")), -ENOENT);
}

// Subscribers hear each change; an interface-state reader gets the delete
// messages from the records' deletion copies, after the objects are gone.
TEST_F(rtsock_collector, ReportsAndDeleteMessages) {
  devices();
  const int listener = sub(1ull << RTS_KIND_CP_CFG);
  const int own = sub(1ull << RTS_KIND_CP_CFG, 0);
  const int rdr = reader(1ull << RTS_KIND_CP_CFG);
  ASSERT_EQ(put_msg(w_, params(RTM_OP_ADD, 2)), 0);
  ASSERT_EQ(put_msg(w_, params(RTM_OP_ADD, 2, true)), 0);
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_ADD, 1, 524)), 0);
  ASSERT_EQ(put_msg(w_, map(RTM_OP_ADD, "ge-0/0/0.3", 2)), 0);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_ADD, "cp-1/0/0", "ge-0/0/0.3", "spec", 6)), 0);
  EXPECT_EQ(records(own).size(), 0u) << "the requester's own process did not ask for its changes";
  EXPECT_EQ(records(rdr).size(), 5u);

  struct rts_ifstate *mapifs = rts_icpmap_first()->ifs;
  struct rts_ifstate *fsifs = rts_ifsmap_first()->ifs;
  ASSERT_EQ(put_msg(w_, params(RTM_OP_DELETE, 2)), 0);
  ASSERT_EQ(put_msg(w_, params(RTM_OP_DELETE, 2, true)), 0);
  ASSERT_EQ(put_msg(w_, fspec(RTM_OP_DELETE, 1, 0)), 0);
  ASSERT_EQ(put_msg(w_, map(RTM_OP_DELETE, "ge-0/0/0.3")), 0);
  ASSERT_EQ(put_msg(w_, fsmap(RTM_OP_DELETE, "cp-1/0/0", "ge-0/0/0.3", "spec")), 0);

  auto rep = records(listener);
  ASSERT_EQ(rep.size(), 10u);
  const bytes &fsdel = rep[7], &mapdel = rep[8];
  EXPECT_EQ(hdr_of(rep[6]).rtm_op, RTM_OP_DELETE);
  EXPECT_EQ(rd<uint32_t>(rep[6], 1976), 1u) << "the marker's report carries its flag";
  ASSERT_EQ(fsdel.size(), 36u);
  EXPECT_EQ(rd<uint32_t>(fsdel, 28), 1u);
  EXPECT_EQ(rd<uint32_t>(fsdel, 32), 0u);
  ASSERT_EQ(mapdel.size(), 160u);
  EXPECT_EQ(rd<uint32_t>(mapdel, 28), 0u);
  EXPECT_EQ(str_at(mapdel, 36), "ge-0/0/0.3");

  // The records outlive the maps until the reader has the deletes.
  char line[256];
  rts_cp_cfg_ifstate_log(mapifs, "x", line, sizeof line);
  EXPECT_EQ(std::string(line), "x CP_CFG(params): iftype (iif_cp_map) mo_name (ge-0/0/0.3) num_entries(0)\n");
  rts_cp_cfg_ifstate_log(fsifs, "x", line, sizeof line);
  EXPECT_EQ(std::string(line),
            "x CP_CFG(params): iftype (iif_fspec_map) cp_name (cp-1/0/0) iif_name (ge-0/0/0.3) fspec_name(spec)\n");
  uint8_t info[CP_INFO_LEN];
  ASSERT_EQ(rts_cp_config_methods.ifstate_info(nullptr, &fsifs->rts_ifs_ident, info), CP_INFO_LEN);
  EXPECT_STREQ(reinterpret_cast<char *>(info) + 60, "cp-1/0/0");
  EXPECT_STREQ(reinterpret_cast<char *>(info) + 120, "ge-0/0/0.3");
  EXPECT_STREQ(reinterpret_cast<char *>(info) + 180, "spec");

  auto seen = records(rdr);
  ASSERT_EQ(seen.size(), 5u);
  struct {
    uint8_t type;
    uint32_t len;
  } want[] = {{58, 1980}, {58, 1980}, {60, 36}, {59, 160}, {61, 408}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(hdr_of(seen[i]).rtm_type, want[i].type) << i;
    EXPECT_EQ(seen[i].size(), want[i].len) << i;
    EXPECT_EQ(hdr_of(seen[i]).rtm_op, RTM_OP_DELETE) << i;
    EXPECT_EQ(hdr_of(seen[i]).rtm_fixlen, want[i].len) << i;
  }
  EXPECT_EQ(rd<uint32_t>(seen[0], 28), 2u);
  EXPECT_EQ(rd<uint32_t>(seen[0], 1976), 0u);
  EXPECT_EQ(rd<uint32_t>(seen[1], 1976), 1u) << "the commit marker's delete";
  EXPECT_EQ(rd<uint32_t>(seen[2], 28), 1u);
  EXPECT_EQ(str_at(seen[3], 36), "ge-0/0/0.3");
  EXPECT_EQ(str_at(seen[4], 32), "cp-1/0/0");
  EXPECT_EQ(str_at(seen[4], 92), "ge-0/0/0.3");
  EXPECT_EQ(str_at(seen[4], 152), "spec");
}

// A record is taken waiting for memory: with every no-wait allocation
// refused while the adds run, the reader still gets both objects.
TEST_F(rtsock_collector, RecordsWaitForMemory) {
  devices();
  const int rdr = reader(1ull << RTS_KIND_CP_CFG);
  kmem::fail_nowait(true);
  const int params_add = put_msg(w_, params(RTM_OP_ADD, 2));
  const int fsmap_add = put_msg(w_, fsmap(RTM_OP_ADD, "cp-1/0/0", "ge-0/0/0.3", "spec", 6));
  kmem::fail_nowait(false);
  ASSERT_EQ(params_add, 0);
  ASSERT_EQ(fsmap_add, 0);
  auto seen = records(rdr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(hdr_of(seen[0]).rtm_type, RTM_CP_PARAMS);
  EXPECT_EQ(hdr_of(seen[1]).rtm_type, RTM_IIF_FSPEC_MAP);
}

// The cards' notices (major 25 sub-messages) reach the subscribers of
// flag 28 in their own layouts; an address stays in network order.
TEST_F(rtsock_collector, NoticesInTheirLayouts) {
  const int listener = sub(1ull << RTS_KIND_CP_PIC);
  auto be = [](bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  auto handle = [](int subtype, const bytes &body) {
    bytes m(8 + body.size());
    struct ipc_msg_hdr h = {CP_MAJOR, static_cast<uint16_t>(subtype), static_cast<uint16_t>(body.size()), 0xa1, 0};
    memcpy(m.data(), &h, 8);
    memcpy(m.data() + 8, body.data(), body.size());
    return cp_pfe_msg_handler(reinterpret_cast<struct ipc_msg_hdr *>(m.data()), 0);
  };
  bytes ov(20, 0);
  for (uint32_t i = 0; i < 5; i++) be(ov, 4 * i, i + 1);
  ASSERT_EQ(handle(CP_IPC_OVLOAD, ov), 0);
  ASSERT_EQ(handle(CP_IPC_MEM_OVLOAD, ov), 0);
  bytes du(12, 0);
  be(du, 0, 1);
  be(du, 4, 2);
  du[8] = 10, du[9] = 1, du[10] = 2, du[11] = 3;
  ASSERT_EQ(handle(CP_IPC_DST_UNAVAIL, du), 0);
  bytes ff(16, 0);
  for (uint32_t i = 0; i < 4; i++) be(ff, 4 * i, 10 + i);
  ASSERT_EQ(handle(CP_IPC_FILE_FAIL, ff), 0);
  bytes fs(76, 0);
  be(fs, 4, 0x01020304);  // the low word of the first u64
  be(fs, 24, 7);
  ASSERT_EQ(handle(CP_IPC_FILE_STATS_REPLY, fs), 0);
  bytes note(12, 0);
  be(note, 8, 0x55);
  ASSERT_EQ(handle(CP_IPC_FILE_STATS_NOTICE, note), 0);
  // Short ones are dropped with 22; unknown subtypes give 45.
  EXPECT_EQ(handle(CP_IPC_OVLOAD, bytes(19, 0)), EINVAL);
  EXPECT_EQ(handle(CP_IPC_PIC_STATS_REPLY, bytes(523, 0)), EINVAL);
  EXPECT_EQ(handle(13, bytes(20, 0)), EOPNOTSUPP);

  auto got = records(listener);
  ASSERT_EQ(got.size(), 6u);
  const uint32_t addr = 10 | 1u << 8 | 2u << 16 | 3u << 24;
  struct {
    uint8_t type;
    uint32_t len;
    std::vector<std::pair<size_t, uint32_t>> words;
  } want[] = {
      {64, 52, {{28, 2}, {32, 1}, {36, 3}, {40, 4}, {44, 5}, {48, 0}}},
      {65, 52, {{28, 1}, {32, 2}, {36, 3}, {40, 4}, {44, 5}, {48, 0}}},
      {62, 300, {{28, 1}, {32, addr}, {36, 2}}},
      {63, 928, {{28, 10}, {32, 13}, {36, 12}}},
      {67, 280, {{28, 0x01020304}, {28 + 24, 7}}},
      {67, 280, {{28 + 68, 0x55}, {28 + 72, 1}}},
  };
  for (size_t i = 0; i < 6; i++) {
    ASSERT_EQ(got[i].size(), want[i].len) << i;
    EXPECT_EQ(hdr_of(got[i]).rtm_type, want[i].type) << i;
    for (auto [off, v] : want[i].words) EXPECT_EQ(rd<uint32_t>(got[i], off), v) << i << " at " << off;
  }
}

bytes stats_req(int op, uint32_t index, const std::string &name) {
  bytes b = legacy(RTM_CP_STATS, op, CP_STATS_LEN, -1, 77);
  wr<uint16_t>(b, 20, CP_STATS_LEN);
  wr<uint32_t>(b, 540, index);
  set_str(b, 552, name);
  return b;
}
bytes file_req(int op, uint32_t index, const std::string &name) {
  bytes b = legacy(RTM_CP_FILE_STATS, op, CP_FILE_STATS_LEN, -1, 78);
  wr<uint16_t>(b, 20, CP_FILE_STATS_LEN);
  wr<uint32_t>(b, 96, index);
  set_str(b, 220, name);
  return b;
}

// Which card a statistics request is for, and the errors before any goes:
// with no card connected, each names its device in the no-peer line.
TEST_F(rtsock_collector, StatisticsRequestsChooseTheirCard) {
  EXPECT_EQ(put_msg(w_, stats_req(RTM_OP_GET, 0, "")), -ENOENT) << "no cp- device";
  EXPECT_EQ(put_msg(w_, file_req(RTM_OP_GET, 0, "")), -ENOENT);
  devices();
  struct {
    const char *what;
    bytes m;
    int want;
    const char *line;
  } cases[] = {
      {"index and name", stats_req(RTM_OP_GET, 10, "cp-0/0/0"), -EINVAL, nullptr},
      {"index with get-next", stats_req(RTM_OP_GETNEXT, 10, ""), -EINVAL, nullptr},
      {"add", stats_req(RTM_OP_ADD, 0, ""), -EOPNOTSUPP, nullptr},
      {"no such index", stats_req(RTM_OP_GET, 99, ""), -ENOENT, nullptr},
      {"get-next from the last cp- device", stats_req(RTM_OP_GETNEXT, 0, "cp-1/0/0"), -ENOENT, nullptr},
      {"get-next by name: a query wants a get", stats_req(RTM_OP_GETNEXT, 0, "cp-0/0/0"), -EINVAL, nullptr},
      {"file statistics get-next", file_req(RTM_OP_GETNEXT, 0, ""), -EOPNOTSUPP, nullptr},
      {"first cp- device", stats_req(RTM_OP_GET, 0, ""), -ENOENT,
       "send_pfe_cp_stats_query_msg: no pfe peer found for cp-0/0/0:10\n"},
      {"by index", stats_req(RTM_OP_GET, 12, ""), -ENOENT,
       "send_pfe_cp_stats_query_msg: no pfe peer found for ge-0/0/0:12\n"},
      {"by prefix", stats_req(RTM_OP_GET, 0, "cp-1"), -ENOENT,
       "send_pfe_cp_stats_query_msg: no pfe peer found for cp-1/0/0:11\n"},
      {"file statistics, first cp- device", file_req(RTM_OP_GET, 0, ""), -ENOENT,
       "send_pfe_cp_file_stats_query_msg: no pfe peer found for cp-0/0/0:10\n"},
      {"file statistics by name", file_req(RTM_OP_GET, 0, "ge-"), -ENOENT,
       "send_pfe_cp_file_stats_query_msg: no pfe peer found for ge-0/0/0:12\n"},
      {"file statistics by index", file_req(RTM_OP_GET, 11, ""), -ENOENT,
       "send_pfe_cp_file_stats_query_msg: no pfe peer found for cp-1/0/0:11\n"},
  };
  for (auto &c : cases) {
    kmem::log().clear();
    EXPECT_EQ(put_msg(w_, c.m), c.want) << c.what;
    bool seen = false;
    for (auto &[lvl, l] : kmem::log()) seen |= c.line != nullptr && l == c.line;
    if (c.line != nullptr) EXPECT_TRUE(seen) << c.what;
  }
  EXPECT_EQ(cp_query_busy(), 0);
  EXPECT_TRUE(records(w_).empty());
}

}  // namespace
}  // namespace rtst
