// Next-hop and composite next-hop requests as the handlers hand them to the
// next-hop layer, which a stand-in plays: the checks made before the layer
// is asked, the request record and its detail in the layer's layout, the
// request bracket, and the answers of get-type requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "idl/label_idl.h"
#include "idl/nexthop_idl.h"
#include "idl/nhinfo_idl.h"
#include "idl/rtopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "net/if_var.h"
#include "net/if_pointchange.h"
#include "net/if_var_req.h"
#include "net/nh_composite.h"
#include "net/nh_mcast.h"
#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_nhcmsg.h"
#include "libkern/itable.h"
#include "netpfe/rt_pfe_cont.h"
#include "netrtsock/rts_rnhmsg.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {
// What the stand-in layer saw and answers.
struct layer_call {
  struct rnh_req req;
  std::vector<uint8_t> data;
  struct mnh_req mnh;  // a multicast request's list request, which lives in the handler's frame
  uint8_t rtcb_type, rtcb_op;
  std::vector<uint32_t> comp_types;
  uint16_t func;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> word_tlvs;  // container records
};
std::vector<layer_call> g_calls;
int g_result;
rnh_t *g_answer;
struct iflist g_list;
unsigned g_list_kind = 99, g_list_count, g_list_freed;
uint16_t g_list_id;
}  // namespace

extern "C" {
int __wrap_rnh_request(struct rnh_req *req, const void *) {
  layer_call c{};
  c.req = *req;
  if (req->rnhr_data != nullptr && req->rnhr_data_len != 0) {
    const auto *p = static_cast<const uint8_t *>(req->rnhr_data);
    c.data.assign(p, p + req->rnhr_data_len);
  }
  if (req->rnhr_data != nullptr && (req->rnhr_type == RNH_MULTIRT || req->rnhr_target_type == RNH_MULTIRT))
    c.mnh = *static_cast<const struct mnh_req *>(req->rnhr_data);
  struct rtcb *rp = rts_current_rtcb();
  c.rtcb_type = rp != nullptr ? rp->rtcb_type : 0;
  c.rtcb_op = rp != nullptr ? rp->rtcb_op : 0;
  const struct rnh_req_ext *x = req->rnhr_ext;
  for (unsigned i = 0; x != nullptr && i < x->rnhx_ncomp_tlvs; i++) {
    c.comp_types.push_back(x->rnhx_comp_tlvs[i]->tlv_type);
    if (x->rnhx_comp_tlvs[i]->tlv_type == RNH_COMP_TLV_FUNC)
      c.func = *static_cast<const uint16_t *>(x->rnhx_comp_tlvs[i]->tlv_value);
  }
  for (unsigned i = 0; x != nullptr && i < x->rnhx_ntlvs; i++) {
    const struct rnh_tlv *t = x->rnhx_tlvs[i];
    if (t->tlv_type != RNHTLV_CONT_CNH_INDICES && t->tlv_type != RNHTLV_CONT_CIFL_INDICES) continue;
    const auto *w = static_cast<const uint32_t *>(t->tlv_value);
    c.word_tlvs.push_back({t->tlv_type, std::vector<uint32_t>(w, w + t->tlv_len / 4)});
  }
  g_calls.push_back(c);
  *req->rnhr_result = g_answer;
  return g_result;
}
int __wrap_iflt_find_idl(const uint32_t *, unsigned count, unsigned table, struct iflist **out, uint16_t id) {
  g_list_kind = table;
  g_list_count = count;
  g_list_id = id;
  g_list.ifle_refcnt = 1;
  *out = &g_list;
  return 0;
}
int __wrap_iflt_find(struct mbuf *, int len, int off, unsigned table, struct iflist **out, uint16_t id) {
  g_list_kind = table;
  g_list_count = static_cast<unsigned>(len - off) / 4;
  g_list_id = id;
  *out = &g_list;
  return 0;
}
void __wrap_iflt_free(struct iflist *list, unsigned) {
  if (list == &g_list) g_list_freed++;
}
}

namespace {

struct req_fixture : testing::Test {
  struct rtcb cb{};
  struct mbuf *answers = nullptr;
  struct rnh answer_nh{};
  struct rnh_comp comp{};
  void SetUp() override {
    g_calls.clear();
    g_result = 0;
    g_answer = nullptr;
    g_list_kind = 99;
    g_list_freed = 0;
    cb.rtcb_rtsid = 6;
    answer_nh.rnh_type = RNH_UNICAST;
    answer_nh.rnh_index = 321;
    comp.rnhc_head.rnh_type = RNH_COMPOSITE;
    comp.rnhc_head.rnh_index = 654;
  }
  void TearDown() override {
    m_freem_list(answers, rtsm_mbuf_free);
    EXPECT_EQ(rts_current_rtcb(), nullptr) << "the request bracket restores the previous block";
  }
  static struct rnh_msg request(uint8_t op, uint8_t type, uint32_t kind, uint32_t len) {
    struct rnh_msg m{};
    m.hdr.op = op;
    m.hdr.type = 10;
    m.hdr.seqno = 99;
    m.type = type;
    m.af = 2;
    m.info.type = kind;
    m.info_len = len;
    return m;
  }
  // A built message as a daemon sends it back: encoded, decoded by the
  // request path's decoder and handed to the handler; the handler's result.
  int echo(struct mbuf *built) {
    struct rts_msg enc = {};
    enc.type = 10;
    enc.u.rnh_msg = mtod(built, struct rnh_msg *);
    std::vector<uint8_t> wire(4096);
    wire.resize(rts_idr_encode_rts_msg_dir(&enc, wire.data(), static_cast<uint32_t>(wire.size())));
    rtsm_mbuf_free(built);
    EXPECT_GT(wire.size(), 12u);
    struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
    m->m_len = 0;
    m->m_pkthdr.len = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(wire.size()), wire.data()), 1);
    struct rts_msg dec = {};
    struct rts_msg_mask mask = {};
    struct mbuf *mem = nullptr;
    int32_t codec = 0;
    int error = rts_decode_rts_msg(&dec, &mask, m, &mem, &codec);
    EXPECT_EQ(error, 0) << codec;
    if (error == 0) {
      EXPECT_EQ(dec.type, 10u);
      error = rts_rnhmproc(dec.u.rnh_msg, &answers, &cb);
    }
    m_freem(m);
    if (mem != nullptr) rtsm_mbuf_free(mem);
    return error;
  }
  unsigned answer_count() const {
    unsigned n = 0;
    for (struct mbuf *m = answers; m != nullptr; m = m->m_nextpkt) n++;
    return n;
  }
};

TEST_F(req_fixture, DetailChecksComeBeforeTheLayer) {
  uint32_t ifls[2] = {41, 42};
  uint8_t bytes[16] = {};
  struct rnhlist_info members[2] = {};
  const struct {
    const char *name;
    uint8_t op, type, res_type, af, flood;
    uint32_t kind, len, index;
    int error;
  } rows[] = {
      {"get by interface list without index", 4, 2, 0, 2, 0, 1, 0, 0, EINVAL},
      {"get by interface list with an index", 4, 2, 0, 2, 0, 1, 0, 7, 0},
      {"get-next by interface list", 5, 2, 0, 2, 0, 1, 8, 0, 0},
      {"delete by interface list on a master", 3, 2, 0, 2, 0, 1, 8, 7, EOPNOTSUPP},
      {"add by interface list", 1, 2, 0, 2, 0, 1, 8, 7, EOPNOTSUPP},
      {"multicast list of 6 bytes", 1, 5, 10, 2, 0, 1, 6, 0, EINVAL},
      {"multicast list of another family", 1, 5, 10, 7, 0, 1, 8, 0, EINVAL},
      {"multicast list, empty", 2, 5, 10, 2, 0, 1, 0, 0, EINVAL},
      {"no detail with a length", 1, 2, 0, 2, 0, 0, 4, 0, EINVAL},
      {"list entries without length", 1, 3, 0, 2, 0, 3, 0, 0, EINVAL},
      {"list length beyond the entries", 1, 3, 0, 2, 0, 3, 3 * 108, 0, EINVAL},
      {"list entries of an indirect next hop", 1, 5, 0, 2, 0, 3, 2 * 108, 0, 0},
      {"change of a sampling next hop", 2, 20, 0, 2, 0, 3, 2 * 108, 0, EINVAL},
      {"service change on a master", 2, 22, 0, 2, 0, 5, 16, 0, EINVAL},
      {"service detail on another type", 1, 2, 0, 2, 0, 5, 16, 0, EINVAL},
      {"service beyond its bytes", 1, 22, 0, 2, 0, 5, 17, 0, EINVAL},
      {"service add", 1, 22, 0, 2, 0, 5, 16, 0, 0},
      {"flood kind 4", 1, 21, 0, 2, 4, 6, 0, 0, EINVAL},
      {"flood detail on another type", 1, 2, 0, 2, 0, 6, 0, 0, EINVAL},
      {"generic detail on an add", 1, 2, 0, 2, 0, 7, 16, 0, EINVAL},
      {"generic detail on a get", 4, 2, 0, 2, 0, 7, 16, 0, 0},
  };
  for (const auto &r : rows) {
    g_calls.clear();
    struct rnh_msg m = request(r.op, r.type, r.kind, r.len);
    m.res_type = r.res_type;
    m.af = r.af;
    m.flood_val = r.flood;
    m.nh.idx = r.index;
    switch (r.kind) {
      case 1: m.info.u.rnh_info_iflist = {ifls, 2}; break;
      case 3: m.info.u.rnh_info_unilist = {members, 2}; break;
      case 5: case 7: m.info.u.rnh_info_generic = {bytes, sizeof bytes}; break;
      default: break;
    }
    EXPECT_EQ(rts_rnhmproc(&m, &answers, &cb), r.error) << r.name;
    EXPECT_EQ(g_calls.size(), r.error == 0 ? 1u : 0u) << r.name;
  }
  // A backup that is becoming master takes a service change as done.
  int32_t saved_backup = qrv_cap_p->replica, saved_master = qrv_cap_p->re_master;
  qrv_cap_p->replica = 1;
  g_calls.clear();
  struct rnh_msg svc = request(2, RNH_SERVICE, 5, 16);
  svc.info.u.rnh_info_generic = {bytes, sizeof bytes};
  EXPECT_EQ(rts_rnhmproc(&svc, &answers, &cb), EINVAL) << "a backup only";
  qrv_cap_p->re_master = 1;
  EXPECT_EQ(rts_rnhmproc(&svc, &answers, &cb), 0);
  EXPECT_TRUE(g_calls.empty());
  // Deleting by interface list is a replayed request there.
  struct rnh_msg del = request(3, RNH_UNICAST, 1, 8);
  del.info.u.rnh_info_iflist = {ifls, 2};
  EXPECT_EQ(rts_rnhmproc(&del, &answers, &cb), 0);
  del.info_len = 0;
  EXPECT_EQ(rts_rnhmproc(&del, &answers, &cb), EINVAL);
  qrv_cap_p->replica = saved_backup;
  qrv_cap_p->re_master = saved_master;
}

TEST_F(req_fixture, RequestRecordAndEntriesInTheLayersLayout) {
  uint8_t gw[8] = {8, 2, 0, 0, 10, 0, 0, 9};
  struct sockaddr_idl el{};
  el.addr = reinterpret_cast<struct sockaddr *>(gw);
  struct rnhlist_info members[2] = {};
  members[0].len = 108;
  members[0].type = RNH_UNICAST;
  members[0].nh.idx = 501;
  members[0].ifl.idx = 41;
  members[0].weight = 3;
  members[0].gw = &el;
  members[0].gw_count = 1;
  members[1].type = RNH_UNICAST;
  members[1].nh.idx = 502;
  members[1].weight2 = 5;
  members[1].attr = 0x77;
  members[1].tag.tag.op = 2;
  struct tagp tag{};
  tag.tag.op = 3;
  struct rnh_msg m = request(8, RNH_UNILIST, 3, 2 * 108);
  m.info.u.rnh_info_unilist = {members, 2};
  m.nh.idx = 600;
  m.ifl.idx = 41;
  m.rnh_f13 = 1;
  m.rnh_f15 = 4;
  m.rnh_f23 = 8;
  m.rnh_f26 = 0x55;
  m.rnh_f29 = 1;
  m.rnh_f32 = 2;
  m.rnh_f33 = 3;
  m.rnh_f34 = 0x21;
  m.rnh_f37 = 0x99;
  m.nh_flags = RNHM_KF_COMPOSITES | RNHM_KF_PFE;
  m.tag = &tag;
  m.tag_count = 1;
  g_answer = &answer_nh;
  ASSERT_EQ(rts_rnhmproc(&m, &answers, &cb), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  const layer_call &c = g_calls[0];
  EXPECT_EQ(c.req.rnhr_op, 1u) << "add-and-get is an add";
  EXPECT_EQ(c.rtcb_type, 2) << "a route-type request to the layers";
  EXPECT_EQ(c.rtcb_op, 8);
  EXPECT_EQ(c.req.rnhr_index, 600u);
  EXPECT_EQ(c.req.rnhr_ifl_index, 41u);
  EXPECT_EQ(c.req.rnhr_type, RNH_UNILIST);
  EXPECT_EQ(c.req.rnhr_rtb_id, 8);
  EXPECT_EQ(c.req.rnhr_msg_word, 0x55);
  EXPECT_EQ(c.req.rnhr_agg_parent, 1u);
  EXPECT_EQ(c.req.rnhr_agg_child, 2u);
  EXPECT_EQ(c.req.rnhr_cont_arg, 3u);
  EXPECT_EQ(c.req.rnhr_xflags2, 0x21);
  EXPECT_EQ(c.req.rnhr_adder, 6u) << "the sender's socket id";
  EXPECT_EQ(c.req.rnh_req_allow_composites, 1);
  EXPECT_EQ(c.req.rnhr_pfe, 1);
  EXPECT_EQ(c.req.rnhr_token, 0x99u);
  EXPECT_NE(c.req.rnhr_tag, nullptr);
  EXPECT_EQ(c.req.rnhr_data_kind, 3);
  // Two entries, then the first one's gateway record.
  ASSERT_EQ(c.data.size(), 2u * RNHL_ENTRY_LEN + RNHL_GW_SA_OFF + 8);
  uint32_t w;
  memcpy(&w, &c.data[RNHL_E_NH], 4);
  EXPECT_EQ(w, 501u);
  memcpy(&w, &c.data[RNHL_E_GATEWAY], 4);
  EXPECT_EQ(w, 2u * RNHL_ENTRY_LEN);
  EXPECT_EQ(memcmp(&c.data[2 * RNHL_ENTRY_LEN + RNHL_GW_SA_OFF], gw, 8), 0);
  EXPECT_EQ(c.data[RNHL_E_WEIGHT], 3);
  memcpy(&w, &c.data[RNHL_ENTRY_LEN + RNHL_E_GATEWAY], 4);
  EXPECT_EQ(w, 0u) << "no gateway";
  EXPECT_EQ(c.data[RNHL_ENTRY_LEN + RNHL_E_WORD2], 5);
  EXPECT_EQ(c.data[RNHL_ENTRY_LEN + RNHL_E_ADDI], 0x77);
  EXPECT_EQ(c.data[RNHL_ENTRY_LEN + RNHL_E_TAG], 2);
  // One answer, a get of what was made.
  ASSERT_EQ(answer_count(), 1u);
  const auto *a = mtod(answers, struct rnh_msg *);
  EXPECT_EQ(a->hdr.type, 10);
  EXPECT_EQ(a->hdr.op, 4);
  EXPECT_EQ(a->hdr.seqno, 99u);
  EXPECT_EQ(a->nh.idx, 321u);
  EXPECT_EQ(cb.rtcb_type, 0);
  EXPECT_EQ(cb.rtcb_addi_valid, 0);
}

TEST_F(req_fixture, AnswersAndTheirKinds) {
  const struct {
    const char *name;
    uint8_t op;
    int layer;
    bool with_nh;
    bool composite;
    int error;
    unsigned answers;
    uint8_t type, answer_op;
  } rows[] = {
      {"add answers nothing", 1, 0, true, false, 0, 0, 0, 0},
      {"get", 4, 0, true, false, 0, 1, 10, 4},
      {"get-next", 5, 0, true, false, 0, 1, 10, 5},
      {"change-and-get", 9, 0, true, false, 0, 1, 10, 4},
      {"a composite add-and-get", 8, 0, true, true, 0, 1, 83, 4},
      {"refused but found is answered", 4, EACCES, true, false, 0, 1, 10, 4},
      {"an add refused but found", 1, EACCES, true, false, EACCES, 0, 0, 0},
      {"refused", 4, EACCES, false, false, EACCES, 0, 0, 0},
      {"not found", 4, ENOENT, false, false, ENOENT, 0, 0, 0},
  };
  for (const auto &r : rows) {
    SetUp();
    g_result = r.layer;
    g_answer = !r.with_nh ? nullptr : r.composite ? &comp.rnhc_head : &answer_nh;
    struct rnh_msg m = request(r.op, RNH_UNICAST, 0, 0);
    m.nh.idx = 5;
    EXPECT_EQ(rts_rnhmproc(&m, &answers, &cb), r.error) << r.name;
    ASSERT_EQ(answer_count(), r.answers) << r.name;
    if (r.answers != 0) {
      const auto *h = mtod(answers, struct rts_hdr *);
      EXPECT_EQ(h->type, r.type) << r.name;
      EXPECT_EQ(h->op, r.answer_op) << r.name;
      EXPECT_EQ(h->seqno, 99u) << r.name;
      if (r.composite) EXPECT_EQ(h->sender, 6u) << "the requester's socket id";
    }
    TearDown();
    answers = nullptr;
  }
}

TEST_F(req_fixture, MulticastListsAndAcknowledgements) {
  uint32_t ifls[3] = {41, 42, 43};
  for (uint8_t af : {uint8_t{2}, uint8_t{28}}) {
    g_calls.clear();
    struct rnh_msg m = request(1, RNH_INDIRECT, 1, 12);
    m.res_type = RNH_MULTIRT;
    m.af = af;
    m.rnh_f34 = 0x01;
    m.info.u.rnh_info_iflist = {ifls, 3};
    ASSERT_EQ(rts_rnhmproc(&m, &answers, &cb), 0);
    EXPECT_EQ(g_list_kind, af == 28 ? 2u : 0u);
    EXPECT_EQ(g_list_count, 3u);
    ASSERT_EQ(g_calls.size(), 1u);
    ASSERT_NE(g_calls[0].req.rnhr_data, nullptr);
    EXPECT_EQ(g_calls[0].mnh.mnhr_list, &g_list);
    EXPECT_EQ(g_calls[0].mnh.mnhr_flags, MNH_REQ_L2);
  }
  EXPECT_EQ(g_list_freed, 2u) << "each request drops the reference it took";

  // On a backup the list keeps the master's id and layer-2 flag, and a
  // multicast next hop itself may carry the list.
  struct iftlv_type_id_idx_idl objs[4] = {{0, 0, 900}, {0, 0, 0}, {0, 2, 77}, {0, 3, 0x40}};
  struct rts_msg_info rep{};
  rep.type = 104;
  rep.u.iftlv_type_id_idx_seq = {objs, 4};
  struct rts_msg_info *infos[1] = {&rep};
  int32_t saved = qrv_cap_p->replica;
  qrv_cap_p->replica = 1;
  {
    g_calls.clear();
    struct rnh_msg m = request(1, RNH_MULTIRT, 1, 8);
    m.info.u.rnh_info_iflist = {ifls, 3};
    m.hdr.info = infos;
    m.hdr.info_count = 1;
    EXPECT_EQ(rts_rnhmproc(&m, &answers, &cb), 0);
    EXPECT_EQ(g_list_id, 77);
    EXPECT_EQ(g_list_count, 2u) << "the length says how many indexes";
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].mnh.mnhr_flags, MNH_REQ_L2);
  }
  // The older form reads the same facts from a TLV info block.
  uint8_t block[4 + 24] = {};
  uint16_t t = 104, l = sizeof block;
  memcpy(block, &t, 2);
  memcpy(block + 2, &l, 2);
  uint32_t words[6] = {0, 2, 55, 0, 3, 0};
  memcpy(block + 4, words, sizeof words);
  struct ifd_devinfo_buf info = {block, sizeof block, IFINFO_TLVS};
  struct mnh_req out{};
  struct mbuf *idx = m_gethead(M_WAITOK, MT_DATA);
  EXPECT_EQ(rts_rnhmproc_iflist(nullptr, 3, idx, 2, &out, &info), 0);
  EXPECT_EQ(g_list_id, 55);
  EXPECT_EQ(g_list_count, 3u);
  EXPECT_EQ(g_list_kind, 2u);
  EXPECT_EQ(out.mnhr_flags, 0u);
  info.idb_kind = 0;
  EXPECT_EQ(rts_rnhmproc_iflist(nullptr, 3, idx, 2, &out, &info), EINVAL) << "a block of another form";
  qrv_cap_p->replica = saved;
  EXPECT_EQ(rts_rnhmproc_iflist(nullptr, 3, idx, 2, &out, &info), 0) << "a master reads no block";
  EXPECT_EQ(g_list_id, 0);
  m_freem(idx);
  // A caller without acknowledgement memory has no free entry.
  g_calls.clear();
  struct rnh_msg m = request(1, RNH_UNICAST, 0, 0);
  m.hdr.flags = 0x02;
  EXPECT_EQ(rts_rnhmproc(&m, &answers, &cb), ENOENT);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(cb.rtcb_ackreq, 0);
}

// A replicated container next hop's records reach the layer as words.
TEST_F(req_fixture, ContainerRecordsReachTheLayerAsWords) {
  uint32_t children[3] = {0x901, 0, 0x903}, members[3] = {81, 0, 83};
  struct rts_msg_info cnh{}, cifl{};
  cnh.type = RNHTLV_CONT_CNH_INDICES;
  cnh.u.rnhtlv_cont_cnh_indices = {children, 3};
  cifl.type = RNHTLV_CONT_CIFL_INDICES;
  cifl.u.rnhtlv_cont_cifl_indices = {members, 3};
  struct rts_msg_info *infos[2] = {&cnh, &cifl};
  struct rnh_msg m = request(1, RNH_UNICAST, 0, 0);
  m.nh.idx = 700;
  m.ifl.idx = 71;
  m.hdr.info = infos;
  m.hdr.info_count = 2;
  g_answer = &answer_nh;
  ASSERT_EQ(rts_rnhmproc(&m, &answers, &cb), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  using words = std::vector<uint32_t>;
  EXPECT_EQ(g_calls[0].word_tlvs, (std::vector<std::pair<uint32_t, words>>{
                                      {RNHTLV_CONT_CNH_INDICES, words{0x901, 0, 0x903}},
                                      {RNHTLV_CONT_CIFL_INDICES, words{81, 0, 83}}}));
}

// The master's records of a container next hop over the wire: built,
// encoded, decoded and handed to the layer as the same words.
TEST_F(req_fixture, ContainerRecordsSurviveTheWire) {
  ifd_t dev{}, mdev{};
  dev.ifd_porttype = 108;  // a container device
  ifl_t unit{}, member{};
  unit.ifl_index = 71;
  unit.ifl_dev = &dev;
  member.ifl_index = 81;
  member.ifl_dev = &mdev;
  unit.ifl_agg.members[3] = &member;
  iff_t fam{};
  fam.iff_ifl = &unit;
  fam.iff_af = 2;
  struct rnh nh{};
  nh.rnh_type = RNH_UNICAST;
  nh.rnh_index = 720;
  nh.rnh_iff = &fam;
  nh.rnh_kflags = RNHKF_CONT_PENDING;
  struct rt_pfe_nh_cont_info rec{};
  rec.nh = &nh;
  rec.children[3] = 0x913;
  if (rnhconttable == nullptr) rnhconttable = itable32_create(0, 0);
  uint32_t idx = 720;
  ASSERT_EQ(itable32_insert(rnhconttable, &rec, &idx), 0);
  struct mbuf *built = nullptr;
  ASSERT_EQ(rts_rnhmput(1, 3, &nh, 0, &built), 0);
  itable32_remove(rnhconttable, &idx);
  g_answer = &answer_nh;
  EXPECT_EQ(echo(built), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  std::vector<uint32_t> children(16, 0), members(16, 0);
  children[3] = 0x913;
  members[3] = 81;
  using words = std::vector<uint32_t>;
  EXPECT_EQ(g_calls[0].word_tlvs, (std::vector<std::pair<uint32_t, words>>{{RNHTLV_CONT_CNH_INDICES, children},
                                                                           {RNHTLV_CONT_CIFL_INDICES, members}}));
}

TEST_F(req_fixture, CompositeRequests) {
  const struct {
    const char *name;
    uint8_t op;
    uint32_t index;
    int error;
    bool layer;
  } checks[] = {
      {"change without index", 2, 0, EINVAL, false}, {"get without index", 4, 0, EINVAL, false},
      {"delete without index", 3, 0, EINVAL, false}, {"clear", 6, 5, EOPNOTSUPP, false},
      {"no operation", 0, 5, EOPNOTSUPP, false},     {"add without index", 1, 0, 0, true},
      {"get-next from the start", 5, 0, 0, true},
  };
  g_answer = &comp.rnhc_head;
  for (const auto &c : checks) {
    g_calls.clear();
    struct rnhc_msg m{};
    m.hdr.op = c.op;
    m.hdr.type = 83;
    m.nh.idx = c.index;
    EXPECT_EQ(rts_nh_composite_mproc(&m, &answers, &cb), c.error) << c.name;
    EXPECT_EQ(g_calls.size(), c.layer ? 1u : 0u) << c.name;
    if (c.layer && c.op == 5) EXPECT_EQ(g_calls[0].req.rnh_req_allow_composites, 2) << "composites only";
  }
  TearDown();
  answers = nullptr;

  // Change-and-get with a composition function: the item reaches the layer,
  // the answer keeps op 9.
  struct nh_comp_func func{RNH_COMP_FUNC_CHAIN};
  struct rts_msg_info info{};
  info.type = RNH_COMP_TLV_FUNC;
  info.u.nh_comp_func = func;
  struct rts_msg_info *infos[1] = {&info};
  struct rnhc_msg m{};
  m.hdr.op = 9;
  m.hdr.seqno = 12;
  m.hdr.sender = 4;
  m.hdr.info = infos;
  m.hdr.info_count = 1;
  m.nh.idx = 654;
  m.rnhc_f10 = 28;
  g_calls.clear();
  ASSERT_EQ(rts_nh_composite_mproc(&m, &answers, &cb), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].req.rnhr_op, 2u);
  EXPECT_EQ(g_calls[0].req.rnhr_type, RNH_COMPOSITE);
  EXPECT_EQ(g_calls[0].req.rnhr_af_override, 28);
  EXPECT_EQ(g_calls[0].req.rnhr_adder, 4u);
  EXPECT_EQ(g_calls[0].rtcb_type, 83);
  EXPECT_EQ(g_calls[0].comp_types, std::vector<uint32_t>{RNH_COMP_TLV_FUNC});
  EXPECT_EQ(g_calls[0].func, RNH_COMP_FUNC_CHAIN);
  ASSERT_EQ(answer_count(), 1u);
  EXPECT_EQ(mtod(answers, struct rnhc_msg *)->hdr.op, 9);
  EXPECT_EQ(mtod(answers, struct rnhc_msg *)->hdr.seqno, 12u);
  TearDown();
  answers = nullptr;

  // A get answered with a next hop that is not composite.
  g_answer = &answer_nh;
  m.hdr.op = 4;
  m.hdr.info_count = 0;
  EXPECT_EQ(rts_nh_composite_mproc(&m, &answers, &cb), EINVAL);
  EXPECT_EQ(answers, nullptr);
}

// A message the kernel built, as a daemon echoes it back: encoded,
// decoded by the request path's decoder, and handed to the handler as an
// add of the same list.
TEST_F(req_fixture, AnEchoedListReachesTheLayerWhole) {
  uint8_t gw[8] = {8, 2, 0, 0, 10, 0, 0, 5};
  iff_t fam{};
  ifl_t unit{};
  unit.ifl_index = 41;
  fam.iff_ifl = &unit;
  fam.iff_af = 2;
  struct rnh a{}, b{};
  a.rnh_type = b.rnh_type = RNH_UNICAST;
  a.rnh_index = 701;
  b.rnh_index = 702;
  a.rnh_iff = b.rnh_iff = &fam;
  a.rnh_addr = gw;
  struct rnhlist_member slots[2] = {{&a, 4, 0}, {&b, 6, 1}};
  struct rnhlist list{};
  list.rnhl_head.rnh_type = RNH_UNILIST;
  list.rnhl_head.rnh_index = 710;
  list.rnhl_members = slots;
  list.rnhl_nhops = 2;
  struct mbuf *built = nullptr;
  ASSERT_EQ(rts_rnhmput(4, 3, &list.rnhl_head, 0, &built), 0);
  mtod(built, struct rnh_msg *)->hdr.op = 1;
  EXPECT_EQ(echo(built), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  const layer_call &c = g_calls[0];
  EXPECT_EQ(c.req.rnhr_type, RNH_UNILIST);
  EXPECT_EQ(c.req.rnhr_data_kind, 3);
  ASSERT_EQ(c.data.size(), 2u * RNHL_ENTRY_LEN + RNHL_GW_SA_OFF + 8);
  uint32_t w;
  memcpy(&w, &c.data[RNHL_E_NH], 4);
  EXPECT_EQ(w, 701u);
  memcpy(&w, &c.data[RNHL_ENTRY_LEN + RNHL_E_NH], 4);
  EXPECT_EQ(w, 702u);
  memcpy(&w, &c.data[RNHL_E_IFL], 4);
  EXPECT_EQ(w, 41u);
  EXPECT_EQ(c.data[RNHL_ENTRY_LEN + RNHL_E_WEIGHT], 6);
  EXPECT_EQ(c.data[RNHL_ENTRY_LEN + RNHL_E_WORD2], 1);
  EXPECT_EQ(memcmp(&c.data[2 * RNHL_ENTRY_LEN + RNHL_GW_SA_OFF], gw, 8), 0);
}

}  // namespace
