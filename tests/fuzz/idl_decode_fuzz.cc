// Fuzz target for the message decoders that read outside input.
//
// Input: byte 0 picks the entry point, byte 1 the allocation that fails
// (0xFF: none), byte 2 bit 0 decodes with a mask; the rest is the message,
// handed over in a heap block of exactly its size. A successful decode is
// encoded again, decoded again and encoded a third time, which must give the
// same bytes; everything taken from the allocator must come back exactly
// once.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds (the golden encodings of the tests) and a
// fixed number of seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_replay.h"

#include "idl/bdopt_idl.h"
#include "idl/bridge_idl.h"
#include "idl/filter_idl.h"
#include "idl/gencfg_idl.h"
#include "idl/ifinfo_idl.h"
#include "idl/ifl2_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/ifppp_idl.h"
#include "idl/ifsonet_idl.h"
#include "idl/ifsul_idl.h"
#include "idl/ifvc_idl.h"
#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/peer_idl.h"
#include "idl/plev_idl.h"
#include "idl/route_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "idl/stats_idl.h"

#include "idl/ifopt_agg_idl.h"
#include "idl/ifopt_atm_idl.h"
#include "idl/ifopt_autoconf_idl.h"
#include "idl/ifopt_demux_idl.h"
#include "idl/ifopt_dev_idl.h"
#include "idl/ifopt_eth_idl.h"
#include "idl/ifopt_lacp_idl.h"
#include "idl/ifopt_llc2_idl.h"
#include "idl/ifopt_ms_idl.h"
#include "idl/ifopt_otn_idl.h"
#include "idl/ifopt_tdm_idl.h"

namespace {

// The input being run, for the report of a failure.
const uint8_t *cur_data;
// Set in run before anything is decoded and read by die. While the seeds are still being built
// both are empty, so a failure in selector or encode then prints no bytes after "input:".
size_t cur_size;

// Prints the input as hex with a space before bytes 3, 7, 11 and so on, which sets the three
// control bytes apart from the message and splits the message into groups of four. The bytes 00 ff
// 01 12 34 56 78 9a print as "00ff01 12345678 9a". It ends in abort, so neither libFuzzer nor
// ctest can take the run for a success.
[[noreturn]] void die(const char *what) {
  fprintf(stderr, "idl_decode_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%s%02x", i % 4 == 3 ? " " : "", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

// The state behind the ctx pointer of t_alloc and t_release. Each decode gets a tracker of its
// own, and the release that follows must be given the same one, or its blocks count as not live.
struct tracker {
  // Blocks handed out and not yet released, with the size asked for. It must be empty once the
  // record has been released.
  std::map<void *, uint32_t> live;
  // Counts requests, including the one that is made to fail.
  uint32_t calls = 0;
  // Zero-based number of the request that fails; 0 fails the first one. UINT32_MAX stands for no
  // failure, and run tests for that value before it starts the round trip.
  uint32_t fail_at = UINT32_MAX;
};

// The allocator given to the decoders. It fails at most at the chosen request and records every
// block it returns in live.
void *t_alloc(uint32_t size, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  // The count goes up before the early return, so only this one request fails and later ones
  // succeed again. A decoder that carries on after a failed allocation is therefore exercised too.
  if (t->calls++ == t->fail_at) return nullptr;
  // A request for no bytes still gets a block of its own, because a null result would look like a
  // failed allocation.
  void *p = malloc(size ? size : 1);
  // A non-zero fill keeps a decoder from relying on zeroed memory. A field it forgets to set holds
  // 0xA5 bytes, which can surface as a release of an unknown pointer.
  memset(p, 0xA5, size);
  t->live[p] = size;
  return p;
}

// The counterpart of t_alloc. Dropping the block from live is what makes a second release of the
// same pointer fail.
void t_release(void *p, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  auto it = t->live.find(p);
  // Catches a double release, a pointer that did not come from t_alloc and a null pointer, since
  // null is never put in live.
  if (it == t->live.end()) die("release of a block that is not live");
  free(p);
  t->live.erase(it);
}

// One decoder entry and its companions, over an opaque record.
struct entry {
  const char *name;
  // Gives run the sizes of the record and its mask, and gives the helpers below the record's own
  // functions where it has them.
  const idl_record *desc;
  // Chooses the TLV functions when true and the IDR functions when false. Only the TLV ones take a
  // mask.
  bool tlv;
};

// The row number is the selector in byte 0 of an input, and the seeds use some of these numbers as
// literals, so inserting or moving a row breaks them. The IDR row of a record must directly follow
// its TLV row. dfw_iff_apply_info_blob has only a TLV row, so the rows after it start at an odd
// number.
const entry entries[] = {
    {"rts_msg tlv", &idl_desc_rts_msg, true},
    {"rts_msg idr", &idl_desc_rts_msg, false},
    {"rts_msg_info tlv", &idl_desc_rts_msg_info, true},
    {"rts_msg_info idr", &idl_desc_rts_msg_info, false},
    {"sockaddr_idl tlv", &idl_desc_sockaddr_idl, true},
    {"sockaddr_idl idr", &idl_desc_sockaddr_idl, false},
    {"rnh_info tlv", &idl_desc_rnh_info, true},
    {"rnh_info idr", &idl_desc_rnh_info, false},
    {"tagp tlv", &idl_desc_tagp, true},
    {"tagp idr", &idl_desc_tagp, false},
    {"rnhlist_info tlv", &idl_desc_rnhlist_info, true},
    {"rnhlist_info idr", &idl_desc_rnhlist_info, false},
    {"rnh_flood_info tlv", &idl_desc_rnh_flood_info, true},
    {"rnh_flood_info idr", &idl_desc_rnh_flood_info, false},
    {"rnh_sample_list_info tlv", &idl_desc_rnh_sample_list_info, true},
    {"rnh_sample_list_info idr", &idl_desc_rnh_sample_list_info, false},
    {"rnhidxd_info tlv", &idl_desc_rnhidxd_info, true},
    {"rnhidxd_info idr", &idl_desc_rnhidxd_info, false},
    {"pfe_msg_peer_info_cmd_idl tlv", &idl_desc_pfe_msg_peer_info_cmd_idl, true},
    {"pfe_msg_peer_info_cmd_idl idr", &idl_desc_pfe_msg_peer_info_cmd_idl, false},
    {"pfe_msg_peer_info_cmd_idl_v1 tlv", &idl_desc_pfe_msg_peer_info_cmd_idl_v1, true},
    {"pfe_msg_peer_info_cmd_idl_v1 idr", &idl_desc_pfe_msg_peer_info_cmd_idl_v1, false},
    {"pfe_msg_resync_cmd_idl tlv", &idl_desc_pfe_msg_resync_cmd_idl, true},
    {"pfe_msg_resync_cmd_idl idr", &idl_desc_pfe_msg_resync_cmd_idl, false},
    {"pfe_msg_peer_ack_idl tlv", &idl_desc_pfe_msg_peer_ack_idl, true},
    {"pfe_msg_peer_ack_idl idr", &idl_desc_pfe_msg_peer_ack_idl, false},
    {"re_msg_slave_ack tlv", &idl_desc_re_msg_slave_ack, true},
    {"re_msg_slave_ack idr", &idl_desc_re_msg_slave_ack, false},
    {"re_msg_replication_info tlv", &idl_desc_re_msg_replication_info, true},
    {"re_msg_replication_info idr", &idl_desc_re_msg_replication_info, false},
    {"if_msg_ifd_bulk_mup_down tlv", &idl_desc_if_msg_ifd_bulk_mup_down, true},
    {"if_msg_ifd_bulk_mup_down idr", &idl_desc_if_msg_ifd_bulk_mup_down, false},
    {"if_msg_ifd_bulk_alarm_cmd tlv", &idl_desc_if_msg_ifd_bulk_alarm_cmd, true},
    {"if_msg_ifd_bulk_alarm_cmd idr", &idl_desc_if_msg_ifd_bulk_alarm_cmd, false},
    {"dfw_iff_apply_info_blob tlv", &idl_desc_dfw_iff_apply_info_blob, true},
    {"plev_ipc_msg tlv", &idl_desc_plev_ipc_msg, true},
    {"plev_ipc_msg idr", &idl_desc_plev_ipc_msg, false},
};
// Byte 0 is reduced modulo this count: with 37 rows, byte 40 picks row 3, "rts_msg_info idr".
// Adding a row changes what such larger bytes select in saved inputs.
constexpr uint32_t n_entries = sizeof entries / sizeof entries[0];

// Prefers the record's own decoder and falls back to the generic one driven by the descriptor. A
// positive result is the number of bytes consumed, which run checks against the input size.
int32_t decode(const entry &e, void *rec, void *mask, const uint8_t *d, uint32_t n, tracker *t) {
  const idl_record *r = e.desc;
  if (e.tlv)
    return r->tlv_decode ? r->tlv_decode(rec, mask, d, n, t_alloc, t)
                         : idl_tlv_decode(r, rec, mask, d, n, t_alloc, t);
  // The IDR functions have no mask parameter, so the mask is dropped here; run passes null for
  // these rows anyway.
  return r->idr_decode ? r->idr_decode(rec, d, n, t_alloc, t) : idl_idr_decode(r, rec, d, n, t_alloc, t);
}

// Encodes in two passes: a call without a buffer returns the length, then a second call fills a
// vector of exactly that length.
std::vector<uint8_t> encode(const entry &e, const void *rec, const void *mask) {
  const idl_record *r = e.desc;
  auto enc = [&](void *buf, uint32_t size) {
    if (e.tlv)
      return r->tlv_encode ? r->tlv_encode(rec, mask, buf, size) : idl_tlv_encode(r, rec, mask, buf, size);
    return r->idr_encode ? r->idr_encode(rec, buf, size) : idl_idr_encode(r, rec, buf, size);
  };
  uint32_t n = enc(nullptr, 0);
  std::vector<uint8_t> b(n);
  // Both passes must agree, otherwise the vector would hold bytes that were never written or a
  // message that was cut.
  if (enc(b.data(), n) != n) die("measuring and encoding disagree");
  return b;
}

// Gives back what the decode put in the record, through the same choice of own or generic function
// as decode. It needs the mask and the tracker that the decode was given.
void release(const entry &e, void *rec, void *mask, tracker *t) {
  const idl_record *r = e.desc;
  if (e.tlv) {
    if (r->tlv_release) r->tlv_release(rec, mask, t_release, t);
    else idl_tlv_release(r, rec, mask, t_release, t);
  } else {
    if (r->idr_release) r->idr_release(rec, t_release, t);
    else idl_idr_release(r, rec, t_release, t);
  }
}

// Decodes from an exact-size heap copy.
int32_t decode_copy(const entry &e, void *rec, void *mask, const std::vector<uint8_t> &in, tracker *t) {
  // The block ends where the message ends, so a memory checker can notice a read of even one byte
  // too many. An empty message gets one byte so that the pointer is not null.
  uint8_t *copy = static_cast<uint8_t *>(malloc(in.empty() ? 1 : in.size()));
  if (!in.empty()) memcpy(copy, in.data(), in.size());
  int32_t r = decode(e, rec, mask, copy, static_cast<uint32_t>(in.size()), t);
  // The input is gone before the caller looks at the record. The decoder must therefore have
  // copied what it keeps; a pointer left into the input would dangle when the record is encoded.
  free(copy);
  return r;
}

// Runs one input through decode, round trip and release. It returns normally for rejected
// messages; only a broken rule ends in die.
void run(const uint8_t *data, size_t size) {
  // The three control bytes must be present; a message of no bytes after them is allowed.
  if (size < 3) return;
  cur_data = data;
  cur_size = size;
  const entry &e = entries[data[0] % n_entries];
  tracker t;
  // Values 0 to 254 fail the first to the 255th request.
  if (data[1] != 0xFF) t.fail_at = data[1];
  bool with_mask = e.tlv && (data[2] & 1);
  std::vector<uint8_t> in(data + 3, data + size);

  // Both vectors start zeroed, so a field the decoder did not reach is a null pointer or a zero
  // count when the record is released.
  std::vector<uint8_t> rec(e.desc->size), mask(e.desc->map);
  void *m = with_mask ? mask.data() : nullptr;
  int32_t n = decode_copy(e, rec.data(), m, in, &t);
  // The size is cast to signed because n can be negative on an error. In an unsigned comparison an
  // error code would become a huge number and be reported here.
  if (n > static_cast<int32_t>(in.size())) die("consumed more than the input");
  // The round trip needs a complete record, so it is left out when a failure was requested, even
  // if the decode made too few requests to meet it.
  if (n > 0 && t.fail_at == UINT32_MAX) {
    // The input itself is not the reference, since a decoder may accept a message that the encoder
    // would write differently. The first encoding is compared with the next one instead.
    std::vector<uint8_t> once = encode(e, rec.data(), m);
    tracker t2;
    std::vector<uint8_t> rec2(e.desc->size), mask2(e.desc->map);
    void *m2 = with_mask ? mask2.data() : nullptr;
    int32_t n2 = decode_copy(e, rec2.data(), m2, once, &t2);
    // An empty TLV union value decodes to the discriminant all ones, which
    // has no member when it is read again; so does an IDR union field cut
    // short, after which its record goes on at the same position.
    if (n2 != IDL_ENODECODER) {
      // The encoder adds nothing that the decoder may leave over, so the whole message has to be
      // consumed.
      if (n2 != static_cast<int32_t>(once.size())) die("a re-encoded message does not decode");
      // Encodings are compared rather than the records, because the records hold pointers to
      // different blocks.
      if (encode(e, rec2.data(), m2) != once) die("re-encoding is not stable");
    }
    // Runs even when the second decode failed, so a partly filled record must be releasable too.
    release(e, rec2.data(), m2, &t2);
    if (!t2.live.empty()) die("leak after the second decode");
  }
  // Reached after every outcome of the first decode, including an error or a failed allocation.
  // What such a decode left in the record must be enough to give back all its blocks.
  release(e, rec.data(), m, &t);
  if (!t.live.empty()) die("leak");
}

}  // namespace

// Always returns 0, because a failure never comes back from run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

// The selector of an entry, by its name.
uint8_t selector(const char *name) {
  // Lets seeds name a row instead of fixing its number, which keeps them right when rows are added
  // before it.
  for (uint32_t i = 0; i < n_entries; i++)
    if (strcmp(entries[i].name, name) == 0) return static_cast<uint8_t>(i);
  // Does not return, so a name that is missing from the table stops the program before the replay
  // starts.
  die("no such entry");
}

std::vector<uint8_t> seed(uint8_t sel, const std::vector<uint8_t> &msg) {
  // The header for a clean run: no allocation fails, and bit 0 asks for a mask, which run ignores
  // for IDR rows.
  std::vector<uint8_t> s = {sel, 0xFF, 1};
  s.insert(s.end(), msg.begin(), msg.end());
  return s;
}

// Both forms of a record through the selector pair that starts at sel.
void both(std::vector<std::vector<uint8_t>> &out, uint8_t sel, const void *rec) {
  // The record is encoded at once, so it and what it points to need to live only until this call
  // returns. The pointer is untyped: nothing checks that rec is the type of row sel, or that row
  // sel + 1 is the IDR form of the same record.
  out.push_back(seed(sel, encode(entries[sel], rec, nullptr)));
  out.push_back(seed(sel + 1, encode(entries[sel + 1], rec, nullptr)));
}

// Route, next-hop and bridge-domain messages and the next-hop records they
// nest: the next-hop information of every kind, the label data and the
// member entries, with an IPv4 gateway and a link-level address.
void route_seeds(std::vector<std::vector<uint8_t>> &out) {
  // A BSD socket address: length 16, family 2, port 179 in network byte order and the address
  // 192.0.2.1.
  static uint8_t inet[16] = {16, 2, 0, 179, 192, 0, 2, 1};
  // Bytes 9 to 11 give the lengths of the parts that start at byte 12: 3 for the name, 4 for the
  // address and 5 for the rest. 12 + 3 + 4 + 5 is 24, the total in byte 0.
  static uint8_t link[24] = {24, IDL_AF_LINK, 1, 0, 7, 0, 0, 0, 6, 3, 4, 5,
                             'g', 'e', '0', 1, 2, 3, 4, 9, 0, 1, 0, 2};
  static sockaddr_idl gw[2];
  memset(gw, 0, sizeof gw);
  gw[0].addr = reinterpret_cast<sockaddr *>(inet);
  gw[1].addr = reinterpret_cast<sockaddr *>(link);
  static uint32_t idx[3] = {5, 7, 9};
  static uint8_t block[4] = {1, 2, 3, 4};

  tagp tag;
  // The records are cleared before use so that each pointer and count not set below is null or
  // zero; the encoder would otherwise follow stack garbage.
  memset(&tag, 0, sizeof tag);
  tag.tag.op = 1;
  tag.tag.flags = 2;
  tag_int_set_label1(&tag.tag, 16);
  // 1048575 is 2^20 - 1, the largest value of a 20-bit label, so every bit of the field is set.
  tag_int_set_label2(&tag.tag, 1048575);
  tag_int_set_tag_f9(&tag.tag, 15);
  tag.policers[3].policer = 100;
  // 8 is the row of "tagp tlv"; the other literal selectors here are likewise rows of the entries
  // table.
  both(out, 8, &tag);

  rnhlist_info ul[2];
  memset(ul, 0, sizeof ul);
  rnh_flood_info fl;
  memset(&fl, 0, sizeof fl);
  rnh_sample_list_info sl;
  memset(&sl, 0, sizeof sl);
  rnhidxd_info ix;
  memset(&ix, 0, sizeof ix);
  for (int i = 0; i < 2; i++) {
    ul[i].len = 108;
    ul[i].nh.idx = 40 + i;
    ul[i].tag = tag;
    // The first entry gets the IPv4 gateway and the second the link-level one, so the list of both
    // under type 3 below nests two address forms.
    ul[i].gw = &gw[i];
    ul[i].gw_count = 1;
  }
  fl.len = 120;
  fl.gw = &gw[1];
  fl.gw_count = 1;
  sl.len = 104;
  sl.addr = gw;
  sl.addr_count = 1;
  ix.nh.idx = 3;
  ix.gw = gw;
  ix.gw_count = 2;
  ix.ix_f15 = 15;
  both(out, 10, &ul[0]);
  both(out, 12, &fl);
  both(out, 14, &sl);
  both(out, 16, &ix);

  // One element for each kind. The type must match the union member that is filled, as it is all
  // that tells the encoder which member to read.
  rnh_info infos[9];
  memset(infos, 0, sizeof infos);
  infos[0].type = 1;
  infos[0].u.rnh_info_iflist = {idx, 2};
  infos[1].type = 5;
  infos[1].u.rnh_info_generic = {block, 4};
  infos[2].type = 2;
  infos[2].u.rtr_parameters = {1, 2, 3};
  infos[3].type = 3;
  infos[3].u.rnh_info_unilist = {ul, 2};
  infos[4].type = 4;
  infos[4].u.rnh_info_idxd = {&ix, 1};
  infos[5].type = 6;
  infos[5].u.rnh_info_flood = {&fl, 1};
  static nh_idx_list_info list = {idx, 3};
  infos[6].type = 10;
  infos[6].u.nh_idx_list_info = &list;
  infos[7].type = 11;
  infos[7].u.rnh_info_sample = {&sl, 1};
  infos[8].type = 12;
  // Two lists share one array: the first takes idx[0], the second idx[1] and idx[2].
  infos[8].u.rnh_info_comp_mrt = {idx, 1, idx + 1, 2};
  for (auto &i : infos) both(out, 6, &i);

  rts_msg_info opts[3];
  memset(opts, 0, sizeof opts);
  opts[0].type = 0x5000001;
  opts[0].u.af_fixup.af = 2;
  opts[1].type = 0x2000005;
  // Eight different bytes, so a swapped or lost byte changes the value.
  opts[1].u.rnhtlv_adders.adders = 0x1122334455667788ull;
  opts[2].type = 0x4000001;
  opts[2].u.nh_comp_nh_list_idl = {idx, 3};
  // Headers hold a list of pointers to elements. The messages below take one-element slices of
  // this array, so each of the three options is also encoded inside a header.
  rts_msg_info *optp[3] = {&opts[0], &opts[1], &opts[2]};
  for (auto &o : opts) both(out, 2, &o);

  static uint8_t dest[3] = {10, 1, 2};
  rt_msg rt;
  memset(&rt, 0, sizeof rt);
  rt.hdr.type = 2;
  rt.hdr.info = optp;
  rt.hdr.info_count = 1;
  rt.has_info = 1;
  rt.dest = {24, dest, 3};
  // Copies the union with its pointers, so the route message nests the two list entries with their
  // tags and gateways.
  rt.info = infos[3];
  rt.gw = gw;
  rt.gw_count = 2;
  rt.ifls = idx;
  rt.ifls_count = 3;
  rnh_msg nh;
  memset(&nh, 0, sizeof nh);
  nh.hdr.type = 10;
  nh.hdr.info = optp + 1;
  nh.hdr.info_count = 1;
  nh.addr = gw;
  nh.addr_count = 2;
  nh.info = infos[0];
  nh.tag = &tag;
  nh.tag_count = 1;
  // Fills all 32 members, matching the count below.
  for (int i = 0; i < 32; i++) nh.members[i].idx = 100 + i;
  nh.member_count = 32;
  rnhs_msg st;
  memset(&st, 0, sizeof st);
  st.hdr.type = 21;
  st.count1 = 7;
  st.gw = gw;
  st.gw_count = 2;
  st.info = infos[1];
  st.tag = tag;
  rtb_msg tb;
  memset(&tb, 0, sizeof tb);
  static uint16_t four[4] = {1, 2, 3, 4};
  static rttable_tlvs tlvs[2];
  memset(tlvs, 0, sizeof tlvs);
  tlvs[0].type = 4;
  tlvs[0].u.rtb_seq.seq = 9;
  tlvs[1].type = 2;
  tb.hdr.type = 1;
  tb.rtb_f19 = four;
  tb.rtb_f19_count = 4;
  tb.name = dest;
  tb.name_len = 3;
  tb.tlvs = tlvs;
  tb.tlvs_count = 2;
  rnhc_msg cm;
  memset(&cm, 0, sizeof cm);
  cm.hdr.type = 83;
  cm.hdr.info = optp + 2;
  cm.hdr.info_count = 1;
  cm.nh.idx = 77;
  bd_msg bd;
  memset(&bd, 0, sizeof bd);
  bd.hdr.type = 89;
  bd.name = dest;
  bd.name_len = 3;
  bd.irb.idx = 5;
  // The type selects the body in the envelope and repeats the hdr.type set in that body.
  struct { uint32_t type; void *body; } msgs[] = {{2, &rt}, {10, &nh}, {21, &st}, {1, &tb}, {83, &cm}, {89, &bd}};
  for (auto &m : msgs) {
    rts_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = m.type;
    // The body is stored through the untyped member, so a wrong pair in the table above would make
    // the encoder read it as another record.
    msg.u.ptr = m.body;
    both(out, 0, &msg);
  }
}

// Interface messages through the envelope, and the header info elements
// with lists, unions and byte strings of their option records.
void interface_seeds(std::vector<std::vector<uint8_t>> &out) {
  static uint8_t link[24] = {24, IDL_AF_LINK, 3, 0, 7, 0, 0, 0, 6, 3, 3, 0,
                             'g', 'e', '0', 0, 1, 2, 3, 4, 5, 0x10, 0, 10};
  static uint8_t inet[16] = {16, 2, 0, 0, 10, 0, 0, 1};
  static sockaddr_idl addrs[2];
  memset(addrs, 0, sizeof addrs);
  addrs[0].addr = reinterpret_cast<sockaddr *>(link);
  addrs[1].addr = reinterpret_cast<sockaddr *>(inet);
  static uint8_t name[4] = {'g', 'e', '0', 0};
  static uint8_t a4[4] = {10, 0, 0, 1};

  static rts_msg_info infos[6];
  memset(infos, 0, sizeof infos);
  infos[0].type = 217;
  infos[0].u.ifl_st_ctl_struct = {100, 100, 0};
  infos[1].type = 243;
  infos[1].u.in6_addr_flags.flags = 0x40;
  static ppp_options_info opt[2];
  memset(opt, 0, sizeof opt);
  opt[0].type = 1;
  opt[0].u.uppp_restart_timers = {3, 4};
  opt[1].type = 4;
  opt[1].u.if_ppp_pap_options_msg.local_name = name;
  opt[1].u.if_ppp_pap_options_msg.local_name_len = 4;
  static ppp_options_info *optp[2] = {&opt[0], &opt[1]};
  infos[2].type = 185;
  infos[2].u.if_ppp_options = {3, optp, 2};
  static uppp_config_info st[1];
  memset(st, 0, sizeof st);
  st[0].type = 1;
  st[0].u.uppp_lcp_state.state = 5;
  st[0].u.uppp_lcp_state.options = a4;
  st[0].u.uppp_lcp_state.options_len = 4;
  // The null slot is counted below, so this seed covers a pointer list with an absent element.
  static uppp_config_info *stp[2] = {&st[0], nullptr};
  infos[3].type = 147;
  infos[3].u.if_uppp_tlv = {1, stp, 2};
  static eswitching_options eo[2];
  memset(eo, 0, sizeof eo);
  eo[0].u.esw_svlan_info.svlan = 7;
  eo[1].type = 5;
  infos[4].type = 247;
  infos[4].u.eswitching_info.value = 9;
  infos[4].u.eswitching_info.options = eo;
  infos[4].u.eswitching_info.options_count = 1;
  infos[5].type = 183;
  infos[5].u.iff_tlv_unnum_info.donor.idx = 4;
  infos[5].u.iff_tlv_unnum_info.addr = {24, a4, 4};
  // The device, logical interface and family messages below each take two neighbouring elements,
  // which together cover all six.
  static rts_msg_info *ip[6] = {&infos[0], &infos[1], &infos[2], &infos[3], &infos[4], &infos[5]};
  for (auto &i : infos) both(out, 2, &i);

  static ifmedia media;
  memset(&media, 0, sizeof media);
  media.speed = 1000000000ull;
  media.mtu = 1514;
  media.up_hold = 5;
  media.cos.cos4 = 1;
  static ifdev_msg dev;
  memset(&dev, 0, sizeof dev);
  dev.hdr.type = 5;
  dev.hdr.info = ip;
  dev.hdr.info_count = 2;
  dev.index = 7;
  dev.name = name;
  dev.name_len = 4;
  dev.addr = &addrs[0];
  dev.addr_count = 1;
  dev.media = &media;
  dev.media_count = 1;
  static ifl_msg ifl;
  memset(&ifl, 0, sizeof ifl);
  ifl.hdr.type = 6;
  ifl.hdr.info = ip + 2;
  ifl.hdr.info_count = 2;
  ifl.ifd_name = name;
  ifl.ifd_name_len = 4;
  ifl.addr = &addrs[0];
  ifl.addr_count = 1;
  ifl.settings = a4;
  ifl.settings_len = 4;
  ifl.bandwidth = 1;
  static iff_msg iff;
  memset(&iff, 0, sizeof iff);
  iff.hdr.type = 7;
  iff.hdr.info = ip + 4;
  iff.hdr.info_count = 2;
  iff.filter.flt1 = 0x1fe7ffff;
  iff.filter.flt29 = a4;
  iff.filter.flt29_len = 3;
  iff.addr = &addrs[1];
  iff.addr_count = 1;
  iff.has_filter = 64;
  static ifa_msg ifa;
  memset(&ifa, 0, sizeof ifa);
  ifa.hdr.type = 8;
  ifa.unit = 2;
  // The length 24 goes with 3 bytes of the address and, below, 32 with all 4.
  ifa.subnet = {24, a4, 3};
  ifa.local = {32, a4, 4};
  ifa.af_data = name;
  ifa.af_data_len = 4;
  static ifdest_msg dst;
  memset(&dst, 0, sizeof dst);
  dst.hdr.type = 18;
  dst.af = 2;
  dst.dest = {32, a4, 4};
  static pictlv_korrin_options korrin = {1, 2, 3, 4, 5, 6};
  static rts_msg_info pinfo;
  memset(&pinfo, 0, sizeof pinfo);
  pinfo.type = 0x1000003;
  pinfo.u.pictlv_korrin_options = korrin;
  static rts_msg_info *pip[1] = {&pinfo};
  static pic_msg pic;
  memset(&pic, 0, sizeof pic);
  pic.hdr.type = 68;
  pic.hdr.info = pip;
  pic.hdr.info_count = 1;
  pic.addr = 9;
  pic.has_tlvs = 1;
  static ifbd_msg bd;
  memset(&bd, 0, sizeof bd);
  bd.hdr.type = 90;
  bd.key = {{5}, 6, 7};
  bd.stp_index = 0xFFFF;
  static vpci_shape_1 shape = {1, 2, 3, 4, 5, 6};
  static vpci_qinfo queues[2];
  memset(queues, 0, sizeof queues);
  queues[1].cos.weight = 7;
  queues[1].red.protocol = 1;
  static idl_u64 v30[1] = {30};
  static ifvcstats vst;
  memset(&vst, 0, sizeof vst);
  vst.ibytes = 5;
  vst.extra.extra1 = 1;
  static ifvc_msg vc;
  memset(&vc, 0, sizeof vc);
  vc.hdr.type = 27;
  vc.ifd_name = name;
  vc.ifd_name_len = 4;
  vc.shape = &shape;
  vc.shape_count = 1;
  vc.stats = &vst;
  vc.stats_count = 1;
  vc.vc_f30 = v30;
  vc.vc_f30_count = 1;
  vc.queues = queues;
  vc.queues_count = 2;
  static ifvp_msg vp;
  memset(&vp, 0, sizeof vp);
  vp.hdr.type = 46;
  vp.ifd_name = name;
  vp.ifd_name_len = 4;
  vp.shape = shape;
  vp.stats = vst;
  struct { uint32_t type; void *body; } msgs[] = {{5, &dev}, {6, &ifl}, {7, &iff}, {8, &ifa}, {18, &dst},
                                                 {27, &vc}, {46, &vp}, {68, &pic}, {90, &bd}};
  for (auto &m : msgs) {
    rts_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = m.type;
    msg.u.ptr = m.body;
    both(out, 0, &msg);
  }
}

// The golden encodings: a header with info elements in both forms, the
// elements alone, link-level and IPv4 addresses, the peer payloads, the
// filter apply information and an IPC message.
std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  static iftlv_opcode ops[2] = {{1, 2}, {3, 4}};
  static iftlv_type_id_idx_idl trip[2] = {{5, 1, 2}, {5, 3, 4}};
  static uint8_t bytes3[3] = {1, 2, 3};
  // These elements are encoded twice over: together in the header of one message, and then each
  // alone.
  rts_msg_info infos[4];
  memset(infos, 0, sizeof infos);
  infos[0].type = 3;
  infos[0].u.if_opcode.ops = ops;
  infos[0].u.if_opcode.ops_count = 2;
  infos[1].type = 104;
  infos[1].u.iftlv_type_id_idx_seq.triples = trip;
  infos[1].u.iftlv_type_id_idx_seq.triples_count = 2;
  infos[2].type = 0x70000FF;
  infos[2].u.iftlv_generic.data = bytes3;
  infos[2].u.iftlv_generic.data_len = 3;
  infos[3].type = 94;
  infos[3].u.ifl_idx.idx = 9;
  rts_msg_info *ptrs[4] = {&infos[0], &infos[1], &infos[2], &infos[3]};
  rts_base body;
  memset(&body, 0, sizeof body);
  body.hdr.version = 1;
  body.hdr.seqno = 5;
  body.hdr.info = ptrs;
  body.hdr.info_count = 4;
  rts_msg msg;
  memset(&msg, 0, sizeof msg);
  // The cleared type 0 goes with the rts_base body, which holds just the common header.
  msg.u.rts_base = &body;
  out.push_back(seed(0, encode(entries[0], &msg, nullptr)));
  out.push_back(seed(1, encode(entries[1], &msg, nullptr)));
  for (auto &i : infos) {
    out.push_back(seed(2, encode(entries[2], &i, nullptr)));
    out.push_back(seed(3, encode(entries[3], &i, nullptr)));
  }
  uint8_t sdl[24] = {24, IDL_AF_LINK, 1, 0, 7, 0, 0, 0, 6, 3, 4, 5, 'e', 'm', '0', 1, 2, 3, 4, 9, 0, 1, 0, 2};
  uint8_t inet[16] = {16, 2, 0, 80, 10, 0, 0, 1};
  for (uint8_t *a : {sdl, inet}) {
    sockaddr_idl s;
    memset(&s, 0, sizeof s);
    s.addr = reinterpret_cast<sockaddr *>(a);
    out.push_back(seed(4, encode(entries[4], &s, nullptr)));
    out.push_back(seed(5, encode(entries[5], &s, nullptr)));
  }
  route_seeds(out);

  // The peer payloads, each in both forms.
  static pfe_msg_peer_info_cmd_idl info;
  memset(&info, 0, sizeof info);
  // Both 32-bit halves are non-zero and differ, 1 above and 2 below, so a lost or swapped half
  // changes the value.
  info.uptime_ms = 0x100000002ull;
  info.peer_type = 3;
  info.rcv.types[2].subtype[1] = 1;
  info.rcv.ifm[4] = 2;
  static pfe_msg_peer_info_cmd_idl_v1 info_v1;
  memset(&info_v1, 0, sizeof info_v1);
  info_v1.commit_seq = 9;
  info_v1.rcv.types[35].subtype[40] = 3;
  pfe_msg_resync_cmd_idl resync = {3, 4};
  pfe_msg_peer_ack_idl ack = {1, 0, 2};
  re_msg_slave_ack slave = {5, 1, 0};
  re_msg_replication_info repl = {1};
  static if_msg_ifd_mup_down mups[2] = {{1, 1, 7, 0}, {2, 2, 0, 1}};
  if_msg_ifd_bulk_mup_down mup = {mups, 2};
  static if_msg_ifd_alarm_cmd alarms[2];
  memset(alarms, 0, sizeof alarms);
  alarms[0].ifd_index = 1;
  alarms[1].alarm32[6] = 5;
  if_msg_ifd_bulk_alarm_cmd alarm = {alarms, 2};
  // The order must follow the rows of the table from "pfe_msg_peer_info_cmd_idl tlv" on, since the
  // loop derives the row from the position and the pointers carry no type.
  const void *peer[] = {&info, &info_v1, &resync, &ack, &slave, &repl, &mup, &alarm};
  for (uint8_t i = 0; i < 8; i++) {
    // Each record takes two rows. The first name is row 18, so i = 3 gives 24,
    // "pfe_msg_peer_ack_idl tlv".
    uint8_t sel = static_cast<uint8_t>(selector("pfe_msg_peer_info_cmd_idl tlv") + 2 * i);
    out.push_back(seed(sel, encode(entries[sel], peer[i], nullptr)));
    out.push_back(seed(sel + 1, encode(entries[sel + 1], peer[i], nullptr)));
  }

  static uint32_t idx[2] = {7, 0};
  static uint8_t opaque[3] = {1, 2, 3};
  // Three filled lists and an empty one with a null pointer.
  dfw_iff_apply_info_blob blob = {idx, 2, idx, 1, opaque, 3, nullptr, 0};
  uint8_t sel = selector("dfw_iff_apply_info_blob tlv");
  // Encoded directly and not through both, because this record has no IDR row and the next row
  // belongs to another record.
  out.push_back(seed(sel, encode(entries[sel], &blob, nullptr)));

  static plev_prl_rep_msg prl;
  memset(&prl, 0, sizeof prl);
  prl.hdr.hdr.w1 = 1;
  prl.ifl.idx = 2;
  plev_ipc_msg ipc;
  memset(&ipc, 0, sizeof ipc);
  ipc.type = 0x30000;
  ipc.u.plev_prl_rep_msg = &prl;
  sel = selector("plev_ipc_msg tlv");
  out.push_back(seed(sel, encode(entries[sel], &ipc, nullptr)));
  out.push_back(seed(sel + 1, encode(entries[sel + 1], &ipc, nullptr)));

  // Bodies with byte strings and sequences through the envelope.
  static uint8_t key[2] = {1, 2};
  // Both entries share the key bytes but count 2 and 1 of them, which gives byte strings of
  // different length in one sequence.
  static gencfg_depinfo deps[2] = {{0x20, 0, 0, 0, 0, key, 2}, {0x02, 39, 3, 4, 0, key, 1}};
  static gencfg_peerinfo peers[1] = {{5, 0x10}};
  static gencfg_msg cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.major = 3;
  cfg.blob = bytes3;
  cfg.blob_len = 3;
  cfg.deps = deps;
  cfg.deps_count = 2;
  cfg.peers = peers;
  cfg.peers_count = 1;
  static uint32_t ifls[2] = {70, 71};
  static uint8_t status[2] = {0, 5};
  static subscriber_session_stats ss[1] = {{9, {70}, bytes3, 3}};
  static bulkstats_msg bulk;
  memset(&bulk, 0, sizeof bulk);
  bulk.kind = 1;
  bulk.ifls = ifls;
  bulk.ifls_count = 2;
  bulk.status = status;
  bulk.status_len = 2;
  bulk.entries = ss;
  bulk.entries_count = 1;
  struct {
    uint32_t type;
    void *body;
  } bodies[] = {{72, &cfg}, {92, &bulk}};
  for (auto &b : bodies) {
    // The envelope from above is used again; only its type and body change.
    msg.type = b.type;
    msg.u.ptr = b.body;
    out.push_back(seed(0, encode(entries[0], &msg, nullptr)));
    out.push_back(seed(1, encode(entries[1], &msg, nullptr)));
  }
  interface_seeds(out);

  // Interface option records as info elements, alone and in one header,
  // and link-level addresses with the ATM pair and the member link option.
  {
    static aos_vpi_entry vpis[2] = {{1, 2, 3}, {4, 5, 6}};
    static aos_ioctl_data aos = {7, vpis, 2};
    // Objects with static storage start zeroed, so these records need no memset and only the
    // fields of interest are set.
    static atm_options atm;
    atm.max_vpi = 255;
    atm.vpis[3].max_vci = 9;
    static if_llc2_options llc2;
    llc2.groups[1].track.dlsw.dests[2].mac[0] = 1;
    static uint8_t name[4] = {'g', 'e', '0', 0};
    static if_pfe_demux_options demux;
    demux.ifd_name = name;
    demux.ifd_name_len = 4;
    demux.inet.count = 1;
    static if_pfe_autoconf_ifd_options autoconf;
    autoconf.vlan.ranges[0].range.second = 4094;
    static if_pfe_otn_options otn;
    otn.trig.trig36.o3 = 1;
    static ether_addr macs[2] = {{{1, 2, 3, 4, 5, 6}}, {{7}}};
    static ether_filter filters[1] = {{1, 2, {{3}}}};
    static uint8_t blob[5] = {1, 2, 3, 4, 5};
    static rts_msg_info opt[15];
    memset(opt, 0, sizeof opt);
    opt[0].type = 20, opt[0].u.aos_ioctl_data = &aos;
    opt[1].type = 21, opt[1].u.atm_options = &atm;
    opt[2].type = 145, opt[2].u.if_llc2_options = &llc2;
    opt[3].type = 210, opt[3].u.if_pfe_demux_options = &demux;
    opt[4].type = 215, opt[4].u.if_pfe_autoconf_ifd_options = &autoconf;
    opt[5].type = 230, opt[5].u.if_pfe_otn_options = &otn;
    opt[6].type = 33, opt[6].u.if_pfe_ge_options.o19 = 1;
    opt[7].type = 37, opt[7].u.ge_safilter = {macs, 2};
    opt[8].type = 109, opt[8].u.ge_eafilter = {1, 2, filters, 1};
    opt[9].type = 4, opt[9].u.if_pfe_options.remap.to[1] = 1;
    opt[10].type = 112, opt[10].u.lacp_port_options.actor_state = 0x30;
    opt[11].type = 93, opt[11].u.if_pfe_multiservice_options.data = blob;
    opt[11].u.if_pfe_multiservice_options.data_len = 5;
    opt[12].type = 213, opt[12].u.if_pfe_ce_options.flags = 1;
    opt[13].type = 52, opt[13].u.if_pfe_ds1_options.o20 = 2;
    opt[14].type = 246, opt[14].u.lacp_aggr_lp_switch.second.o1 = 3;
    for (auto &o : opt) {
      out.push_back(seed(2, encode(entries[2], &o, nullptr)));
      out.push_back(seed(3, encode(entries[3], &o, nullptr)));
    }
    // Mixes options stored inside the union with one, the demux options, that the union only
    // points to.
    static rts_msg_info *optp[4] = {&opt[6], &opt[9], &opt[10], &opt[3]};
    // Replaces the element list of the earlier body, while its version and sequence number stay.
    body.hdr.info = optp;
    body.hdr.info_count = 4;
    // The loop over bodies left 92 here, so the type has to go back to 0 before the rts_base body
    // is attached.
    msg.type = 0;
    msg.u.rts_base = &body;
    out.push_back(seed(0, encode(entries[0], &msg, nullptr)));
    out.push_back(seed(1, encode(entries[1], &msg, nullptr)));

    uint8_t atm_sdl[180] = {180, IDL_AF_LINK, 18, 0, 7, 0, 0, 0, 6, 3, 4, 1, 'a', 't', '0', 1, 2, 3, 4, 9};
    uint8_t ae_sdl[108] = {108, IDL_AF_LINK, 15, 0, 7, 0, 0, 0, 6, 3, 4, 1, 'g', 'e', '0', 1, 2, 3, 4, 9,
                           'a', 'e', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1};
    // The name, address and last byte end at 12 + 3 + 4 + 1 = 20, where the ATM data starts. This
    // sets a byte in its first 152 bytes, and the next line sets byte 176, within the 8 bytes
    // after them.
    atm_sdl[20 + 2] = 5;
    atm_sdl[20 + 152 + 4] = 8;
    for (uint8_t *a : {atm_sdl, ae_sdl}) {
      sockaddr_idl s;
      memset(&s, 0, sizeof s);
      s.addr = reinterpret_cast<sockaddr *>(a);
      out.push_back(seed(4, encode(entries[4], &s, nullptr)));
      out.push_back(seed(5, encode(entries[5], &s, nullptr)));
    }
  }
  return out;
}

// Takes the seed by value, so the original stays intact for the next round, and the generator
// state by reference, so each call continues the same sequence.
std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  auto next = [&x] { return fuzz::next(x); };
  int edits = 1 + next() % 4;
  // A cut can leave only the three control bytes. The check stops the edits then, which also keeps
  // the modulo below from dividing by zero.
  for (int k = 0; k < edits && s.size() > 3; k++) {
    // Positions start at 3, the first byte of the message; the control bytes are set after the
    // loop.
    size_t at = 3 + next() % (s.size() - 3);
    switch (next() % 5) {
      case 0: s[at] ^= static_cast<uint8_t>(1u << (next() % 8)); break;
      case 1: s[at] = static_cast<uint8_t>(next()); break;
      // Keeps the bytes before the position; at 3 the message becomes empty.
      case 2: s.resize(at); break;
      case 3: s.insert(s.begin() + at, static_cast<uint8_t>(next())); break;
      default: {
        // Aims at lengths and counts. One time in three it is a value only 12 below the 32-bit
        // wrap to 0, so adding 12 or more to it overflows; otherwise it is 0 to 63.
        uint32_t v = next() % 3 == 0 ? 0xFFFFFFF4u : next() % 64;
        if (at + 4 <= s.size()) memcpy(&s[at & ~size_t{3}], &v, 4);
      }
    }
  }
  // One mutation in four fails one of the first twelve requests. The round trip is skipped for
  // these, so most mutations keep the failure byte of the seed.
  if (next() % 4 == 0) s[1] = static_cast<uint8_t>(next() % 12);  // fail an allocation
  // Only bit 0 matters, so TLV decodes run both with and without a mask.
  s[2] = static_cast<uint8_t>(next());
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  // idl_decode_fuzz [mutations per seed] [directory to write the seeds to]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  auto all = seeds();
  // Written before the replay, so the files exist even if a seed then aborts the program.
  if (argc > 2) fuzz::write_seeds(argv[2], all);
  // A fixed start value makes each run try the same mutations, so a failure can be repeated with
  // the same arguments.
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  // Reached only if nothing failed, since every failure aborts.
  printf("idl_decode_fuzz: %zu seeds, %u mutations each\n", all.size(), rounds);
  return 0;
}
#endif
