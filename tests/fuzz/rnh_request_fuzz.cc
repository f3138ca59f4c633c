// Fuzz target for next-hop requests: member arrays, descriptors and TLV
// lists as a daemon hands them over, into the unilist, indirect, unicast,
// indexed, sample, service and composite requests over a fixture of eight
// units of a test family.
//
// Input: byte 0 picks the request (0 a unilist, 1 an indirect next hop over
// a unilist, 2 a unicast next hop with TLVs, 3 a unilist change of an
// indirect next hop, 4 an indexed next hop in a route table of the fixture,
// 5 a sample next hop, 6 an indirect next hop over a multicast next hop,
// replaced once, 7 a service next hop, 8 a composite next hop over three
// unicast next hops, changed, encoded both ways and replayed from its
// message); the rest is the member entries, the service descriptor, a TLV
// list of {u8 type selector, u8 length, bytes}, or for 6 the unit indexes
// (u8 each) of the interface list and the acknowledgements. Whatever a
// request makes is deleted again, and then no next hop, pattern element,
// record, list, table reference or delayed release may be left: a request
// that fails part-way releases what it took.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "../mbuf/mbuf_zones.h"
#include "fuzz_replay.h"
#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_indexed.h"
#include "net/nh_mcast.h"
#include "net/rt_iflist.h"
#include "libkern/itable.h"
#include "netpfe/pfe_peer.h"
#include "net/route.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_sample.h"
#include "net/nh_service.h"
#include "netinet/ip_var.h"
#include "net/nh_unilist.h"
#include "../route/delay_unref_support.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsm.h"
#include "sys/mbuf.h"

namespace {
constexpr uint32_t kUnits = 8;
iff_t *units[kUnits + 1];  // plain pointers: the fixture lives until the end
std::map<uint32_t, rnh_t *> unit_nh;
}  // namespace

extern "C" {
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  return af == 2 && ifl_index >= 1 && ifl_index <= kUnits ? units[ifl_index] : nullptr;
}
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  uint32_t unit = iff->iff_ifl->ifl_index;
  if (auto it = unit_nh.find(unit); it != unit_nh.end()) {
    *out = it->second;
    return 0;
  }
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (rnh == nullptr) return index != 0 ? EEXIST : ENOMEM;
  rnh->rnh_type = RNH_UNICAST;
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh_attach(rnh);
  unit_nh[unit] = rnh;
  *out = rnh;
  return 0;
}
// Its multicast next hops are the IPv4 family's.
int rt_iff_mnhrequest(struct iff *, struct rtb *rtb, uint8_t, nh_idx_t index, uint8_t kind, const void *data,
                      rnh_t **out) {
  return ip_mnhrequest(index, kind, const_cast<void *>(data), out, rtb != nullptr ? rtb->rtb_lrid : 0);
}
// The services families: a fresh member for each descriptor slot.
int rt_iff_nhrequest_detail(struct iff *iff, struct rtb *, int type, nh_idx_t index, uint32_t,
                            uint8_t, const void *, rnh_t **out) {
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (rnh == nullptr) return index != 0 ? EEXIST : ENOMEM;
  rnh->rnh_type = static_cast<uint8_t>(type);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh_attach(rnh);
  *out = rnh;
  return 0;
}
// The route table indexed next hops need.
struct rtb fixture_table;
struct rtb *__real_rt_table_get(int af, uint16_t id);
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (af == 2 && id == 0) return &fixture_table;
  return __real_rt_table_get(af, id);
}
// Its local family, on unit 1.
struct iff *__wrap_rt_table_local_iff(struct rtb *rtb, int af) {
  return rtb == &fixture_table && af == 2 ? units[1] : nullptr;
}
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  if (rnh->rnh_type == RNH_SAMPLE) {
    if (rnh->rnh_refcnt == 0) rnh_sample_free(rnh);
    return true;
  }
  auto it = unit_nh.find(iff->iff_ifl->ifl_index);
  if (it == unit_nh.end() || it->second != rnh) return false;
  unit_nh.erase(it);
  rnh_free(rnh);
  return true;
}
}

namespace {

struct rtcb socket_cb;
unsigned made_count;  // requests that made (or found) a next hop

void setup() {
  static bool done;
  if (done) return;
  done = true;
  init_bits_set_in_byte_table();
  mbuf_zones_start();
  if_nh_tables_init(nhid_reserved_size(4), 192);
  // The unit table, for the members of interface lists.
  iftable[0] = itable32_create(0, 64);
  iftable_refs = itable32_create(0, 0);
  static ifl_t far_unit;
  uint32_t far = 65000;
  (void)itable32_insert(iftable_refs, &far_unit, &far);
  for (uint32_t i = 1; i <= kUnits; i++) {
    auto *ifl = static_cast<ifl_t *>(calloc(1, sizeof(ifl_t)));
    auto *iff = static_cast<iff_t *>(calloc(1, sizeof(iff_t)));
    ifl->ifl_index = i;
    iff->iff_ifl = ifl;
    iff->iff_af = 2;
    units[i] = iff;
    uint32_t idx = i;
    (void)itable32_insert(iftable[0], ifl, &idx);
  }
  fixture_table.rtb_af = 2;
  socket_cb.rtcb_type = 2;
  socket_cb.rtcb_rtsid = 7;
  socket_cb.rtcb_slave_perms = socket_cb.rtcb_master_perms = 0x0f;
}

// The first n listener slots hold forwarding engines that take next hops.
void engines_wanting_nexthops(unsigned n) {
  static pfe_peer engines[3];
  for (unsigned i = 0; i < 3; i++) {
    engines[i].peer_class = PFE_PEER_CLASS_PFE;
    engines[i].peer_interests = 1ull << 6;
    pfe_listeners[i] = i < n ? &engines[i] : nullptr;
  }
}

int count_nexthops() {
  int n = 0;
  (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &n);
  return n;
}

int request(uint32_t op, uint8_t type, uint8_t target, nh_idx_t index, const uint8_t *data,
            size_t len, struct rnh_req_ext *ext, rnh_t **out,
            uint8_t kind = RNH_DATA_KIND_UNILIST) {
  rnh_req req = {};
  req.rnhr_op = op;
  req.rnhr_type = type;
  req.rnhr_af = 2;
  req.rnhr_index = index;
  req.rnhr_ifl_index = 1;
  req.rnhr_target_type = target;
  req.rnhr_data = data;
  req.rnhr_data_len = static_cast<uint16_t>(len > 0xffff ? 0xffff : len);
  req.rnhr_data_kind = kind;
  req.rnhr_adder = socket_cb.rtcb_rtsid;
  req.rnhr_result = out;
  req.rnhr_ext = ext;
  rts_set_current_rtcb(&socket_cb);
  int error = rnh_request(&req, nullptr);
  rts_set_current_rtcb(nullptr);
  return error;
}

void remove(rnh_t *made, uint8_t type) {
  if (made == nullptr) return;
  made_count++;
  rnh_t *out = nullptr;
  int error = request(3, type, 0, made->rnh_index, nullptr, 0, nullptr, &out);
  if (error != 0) {
    fprintf(stderr, "rnh_request_fuzz: delete of type %d gave %d\n", type, error);
    abort();
  }
}

// TLVs of the input: {selector, length, bytes}; the selector picks one of
// the types requests read.
constexpr uint32_t kTlvTypes[] = {RNH_TLV_ADDERS, RNH_TLV_SUBNH, RNH_TLV_ADDI, RNH_TLV_AF,
                                  RNH_TLV_IFL, RNH_TLV_OPAQUE, 0x2000009};

// A composite's parameters from the input: each TLV's selector picks the
// parameter, its bytes give the value; list bytes name the fixture's three
// unicast next hops (below 200) or indexes that name nothing.
struct comp_input {
  rnh_tlv tlvs[8];
  const rnh_tlv *list[8];
  unsigned n = 0;
  uint16_t shorts[8];
  rnh_comp_tlv_list lists[8];
  rnh_comp_tlv_opaque opaque[8];
  uint32_t ids[8][16];
};

constexpr uint32_t kCompTypes[] = {RNH_COMP_TLV_FUNC, RNH_COMP_TLV_NHS, RNH_COMP_TLV_DERIVED,
                                   RNH_COMP_TLV_OPAQUE, RNH_COMP_TLV_PARAM2};

void comp_parse(const uint8_t *body, size_t len, rnh_t *const *units, comp_input *in) {
  for (size_t off = 0; off + 2 <= len && in->n < 8;) {
    unsigned i = in->n;
    uint32_t type = kCompTypes[body[off] % 5];
    size_t n = std::min<size_t>(body[off + 1], len - off - 2);
    const uint8_t *v = body + off + 2;
    off += 2 + n;
    rnh_tlv &t = in->tlvs[i];
    t.tlv_type = type;
    if (type == RNH_COMP_TLV_FUNC || type == RNH_COMP_TLV_PARAM2) {
      // Small functions, so that chains (5) and named-only lists (3, 4) come up.
      in->shorts[i] = static_cast<uint16_t>(n >= 2 ? v[0] % 8 | v[1] << 8 : n == 1 ? v[0] % 8 : 0);
      t = {type, static_cast<uint32_t>(n >= 1 ? 2 : 0), &in->shorts[i]};
    } else if (type == RNH_COMP_TLV_OPAQUE) {
      in->opaque[i] = {const_cast<uint8_t *>(v), static_cast<uint32_t>(n)};
      t = {type, sizeof in->opaque[i], &in->opaque[i]};
    } else {
      unsigned count = 0;
      for (size_t k = 0; k < n && count < 16; k++)
        in->ids[i][count++] = v[k] < 200 ? units[v[k] % 3]->rnh_index : 0x10000u + v[k];
      in->lists[i] = {count != 0 ? in->ids[i] : nullptr, count};
      t = {type, sizeof in->lists[i], &in->lists[i]};
    }
    in->list[i] = &t;
    in->n++;
  }
}

bool names_only(rnh_t *c) {
  const uint16_t *f = reinterpret_cast<rnh_comp *>(c)->rnh_comp_func;
  return f != nullptr && (*f == 3 || *f == 4);
}

void comp_remove(rnh_t *c) {
  if (names_only(c)) {
    // No request deletes these: the creator's reference goes by hand.
    made_count++;
    rnh_unhold(c);
    return;
  }
  remove(c, RNH_COMPOSITE);
}

int comp_request(uint32_t op, nh_idx_t index, comp_input *in, uint32_t adder, rnh_t **out) {
  rnh_req_ext ext = {};
  ext.rnhx_comp_tlvs = in->list;
  ext.rnhx_ncomp_tlvs = static_cast<uint8_t>(in->n);
  uint8_t saved = socket_cb.rtcb_rtsid;
  socket_cb.rtcb_rtsid = static_cast<uint8_t>(adder);
  int error = request(op, RNH_COMPOSITE, 0, index, nullptr, 0, &ext, out);
  socket_cb.rtcb_rtsid = saved;
  return error;
}

// Both encodings of a composite; the message's items are replayed as a
// request, whose next hop is deleted again.
void comp_encode(rnh_t *c) {
  uint32_t need = 0;
  if (rnh_comp_prep_ipc(1, c, nullptr, &need) != 0) abort();
  std::vector<uint8_t> body(need);
  uint32_t got = need;
  if (rnh_comp_prep_ipc(1, c, body.data(), &got) != 0 || got != need) abort();
  struct mbuf *mem = nullptr;
  if (rnh_comp_prep_rtsock(1, c, &mem) == 0) {
    auto *hdr = mtod(mem, rts_hdr *);
    comp_input replay;
    for (uint32_t i = 0; i < hdr->info_count && replay.n < 8; i++) {
      replay.tlvs[replay.n] = {hdr->info[i]->type, sizeof hdr->info[i]->u, &hdr->info[i]->u};
      replay.list[replay.n] = &replay.tlvs[replay.n];
      replay.n++;
    }
    rnh_t *twin = nullptr;
    if (comp_request(1, 0, &replay, 1, &twin) == 0) comp_remove(twin);
  }
  rtsm_mbuf_free(mem);
}

void composite(const uint8_t *body, size_t len) {
  rnh_t *units[3];
  for (uint32_t u = 0; u < 3; u++) {
    if (rt_iff_nhrequest(rt_iff_lookup(2, u + 1), nullptr, RNH_UNICAST, nullptr, 0, 0, nullptr, &units[u]) != 0)
      abort();
    rnh_hold(units[u]);
  }
  // The first half adds, the second half changes what was made.
  size_t half = len / 2;
  comp_input add, change;
  comp_parse(body, half, units, &add);
  comp_parse(body + half, len - half, units, &change);
  rnh_t *c = nullptr;
  uint32_t adder = len != 0 && (body[0] & 0x80) ? 1 : socket_cb.rtcb_rtsid;
  if (comp_request(1, 0, &add, adder, &c) == 0) {
    rnh_t *out = nullptr;
    (void)comp_request(2, c->rnh_index, &change, adder, &out);
    comp_encode(c);
    rts_delay_unref_ack_all();
    comp_remove(c);
  }
  for (rnh_t *u : units) rnh_unhold(u);
}

void run(const uint8_t *data, size_t size) {
  setup();
  if (size < 1) return;
  uint8_t kind = data[0] % 9;
  const uint8_t *body = data + 1;
  size_t len = size - 1;
  rnh_t *made = nullptr;
  switch (kind) {
    case 0: {
      int error = request(1, RNH_UNILIST, 0, 0, body, len, nullptr, &made);
      if (error == 0) remove(made, RNH_UNILIST);
      break;
    }
    case 1: {
      int error = request(1, RNH_INDIRECT, RNH_UNILIST, 0, body, len, nullptr, &made);
      if (error == 0) remove(made, RNH_INDIRECT);
      break;
    }
    case 2: {
      std::vector<rnh_tlv> tlvs;
      std::vector<const rnh_tlv *> list;
      for (size_t off = 0; off + 2 <= len && tlvs.size() < 16;) {
        uint8_t n = body[off + 1];
        size_t avail = len - off - 2;
        if (n > avail) n = static_cast<uint8_t>(avail);
        tlvs.push_back({kTlvTypes[body[off] % (sizeof kTlvTypes / sizeof kTlvTypes[0])], n,
                        body + off + 2});
        off += 2 + n;
      }
      for (const rnh_tlv &t : tlvs) list.push_back(&t);
      rnh_req_ext ext = {};
      ext.rnhx_tlvs = list.data();
      ext.rnhx_ntlvs = static_cast<uint8_t>(list.size());
      int error = request(1, RNH_UNICAST, 0, 0, nullptr, 0, &ext, &made);
      // A refused sub next hop leaves the socket an adder: the delete takes it back.
      if (made != nullptr && (error == 0 || is_nh_adder(made, socket_cb.rtcb_rtsid)))
        remove(made, RNH_UNICAST);
      break;
    }
    case 4: {
      int error = request(1, RNH_INDEXED, 0, 0, body, len, nullptr, &made, RNH_DATA_KIND_INDEXED);
      if (error == 0) remove(made, RNH_INDEXED);
      break;
    }
    case 5: {
      int error = request(1, RNH_SAMPLE, 0, 0, body, len, nullptr, &made, RNH_DATA_KIND_SAMPLE);
      if (error == 0) remove(made, RNH_SAMPLE);
      break;
    }
    case 6: {
      // Units of the list (any byte, so unknown and repeated ones too), then
      // a membership change of the first unit and the acknowledgements.
      std::vector<uint32_t> idx;
      size_t n = len > 0 ? body[0] % 40 : 0;
      for (size_t i = 1; i <= n && i < len; i++) idx.push_back(body[i] % (kUnits + 2));
      iflist *l = nullptr;
      if (idx.empty() || iflt_find_idl(idx.data(), static_cast<unsigned>(idx.size()), IFLT_IPV4_MCAST, &l, 0) != 0)
        break;
      engines_wanting_nexthops(n < len ? body[n] % 4 : 0);
      mnh_req mr = {l, n + 1 < len ? static_cast<uint32_t>(body[n + 1] & MNH_REQ_L2) : 0u};
      int error = request(1, RNH_INDIRECT, RNH_MULTIRT, 0, reinterpret_cast<const uint8_t *>(&mr), 0,
                          nullptr, &made, 1);
      iflt_free(l, IFLT_IPV4_MCAST);
      if (error != 0) break;
      rnh_t *fwd = rnhindr_get_fwd_nh(made);
      iflist *ml = mnh_iflist(fwd);
      ifl_t *first = ifl_lookup_index(ml->ifle_members[0]);
      mnh_report_membership_change(first, &first->ifl_mnh_head, 0);
      for (size_t i = n + 2; i < len; i++) {
        mnh *m = rnh_to_mnh(rnhindr_get_fwd_nh(made))->mnh_partner;
        if (m == nullptr) m = rnh_to_mnh(rnhindr_get_fwd_nh(made));
        mnh_hard_ack(m->mnh_rnh.rnh_index, body[i] & 1);
        if (body[i] & 2) mnh_report_membership_change(first, &first->ifl_mnh_head, 0);
      }
      // Deleting the indirect next hop releases every mnh of the pair, in
      // whatever step the replacement stands.
      remove(made, RNH_INDIRECT);
      break;
    }
    case 7: {
      int error = request(1, RNH_SERVICE, 0, 0, body, len, nullptr, &made, RNH_DATA_KIND_SERVICE);
      if (error == 0) {
        rnh_t *got = nullptr;
        if (request(4, RNH_SERVICE, 0, 0, body, len, nullptr, &got, RNH_DATA_KIND_SERVICE) != 0 ||
            got != made) {
          fprintf(stderr, "rnh_request_fuzz: a service is not found by its own descriptor\n");
          abort();
        }
        remove(made, RNH_SERVICE);
      }
      break;
    }
    case 8: composite(body, len); break;
    default: {
      // An indirect next hop over unit 1, then re-pointed at the input's list.
      if (request(1, RNH_INDIRECT, RNH_UNICAST, 0, nullptr, 0, nullptr, &made) != 0) abort();
      rnh_t *out = nullptr;
      (void)request(2, RNH_INDIRECT, RNH_UNILIST, made->rnh_index, body, len, nullptr, &out);
      rts_delay_unref_ack_all();
      remove(made, RNH_INDIRECT);
      break;
    }
  }
  rts_delay_unref_ack_all();
  if (count_nexthops() != 0 || rnh_adder_elem_count() != 1 || rnhlist_count() != 0 ||
      rnhidxd_count() != 0 || rnh_sample_count() != 0 || rnh_service_count() != 0 || rnh_comp_count() != 0 ||
      fixture_table.rtb_refcnt != 0 || !unit_nh.empty() || iflt[IFLT_IPV4_MCAST].iflt_root != nullptr) {
    fprintf(stderr, "rnh_request_fuzz: kind %d left %d next hops, %u patterns, %u lists\n", kind,
            count_nexthops(), rnh_adder_elem_count(), rnhlist_count());
    abort();
  }
}

fuzz::Input entries(std::initializer_list<uint32_t> ifls, uint8_t kind) {
  fuzz::Input out = {kind};
  uint16_t weight = 1;
  for (uint32_t ifl : ifls) {
    uint8_t e[RNHL_ENTRY_LEN] = {};
    uint16_t l = RNHL_ENTRY_LEN;
    memcpy(e + RNHL_E_LEN, &l, 2);
    e[RNHL_E_TYPE] = RNH_UNICAST;
    memcpy(e + RNHL_E_IFL, &ifl, 4);
    memcpy(e + RNHL_E_WEIGHT, &weight, 2);
    out.insert(out.end(), e, e + sizeof e);
  }
  return out;
}

fuzz::Input idx_entries(std::initializer_list<std::pair<uint32_t, uint32_t>> members) {
  fuzz::Input out = {4};
  for (auto [cls, ifl] : members) {
    uint8_t e[RNHI_ENTRY_LEN] = {};
    uint16_t l = RNHI_ENTRY_LEN;
    memcpy(e + RNHI_E_LEN, &l, 2);
    e[RNHI_E_TYPE] = RNH_UNICAST;
    memcpy(e + RNHI_E_IFL, &ifl, 4);
    memcpy(e + RNHI_E_CLASS, &cls, 4);
    out.insert(out.end(), e, e + sizeof e);
  }
  return out;
}

fuzz::Input sample_entries(std::initializer_list<uint32_t> ifls) {
  fuzz::Input out = {5};
  for (uint32_t ifl : ifls) {
    uint8_t e[RNHS_ENTRY_LEN] = {};
    uint16_t l = RNHS_ENTRY_LEN;
    memcpy(e + RNHS_E_LEN, &l, 2);
    e[RNHS_E_TYPE] = RNH_UNICAST;
    memcpy(e + RNHS_E_IFL, &ifl, 4);
    out.insert(out.end(), e, e + sizeof e);
  }
  return out;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> s;
  s.push_back(sample_entries({1, 2, 3}));
  s.push_back(idx_entries({{0x7fff, 1}, {0, 2}, {1, 3}, {1, 4}}));
  s.push_back(entries({1, 2, 3}, 0));
  s.push_back(entries({4, 5}, 1));
  s.push_back(entries({2, 6, 7, 8}, 3));
  // A multicast list of three units, three engines, the acknowledgements of
  // both steps and a change while the first runs.
  s.push_back({6, 3, 1, 2, 3, 3, 0, 0, 2, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1});
  // A service over units 1 and 2, and a chain over the fixture's next hops
  // changed to another chain.
  {
    fuzz::Input svc(1 + 216, 0);
    svc[0] = 7;
    uint8_t *d = svc.data() + 1;
    d[RNHSV_D_IFL] = 1;
    d[RNHSV_D_IFL + 4] = 2;
    d[RNHSV_D_COUNT] = 2;
    d[RNHSV_D_KIND] = 5;
    memcpy(d + RNHSV_D_NAME, "svc", 3);
    s.push_back(svc);
  }
  s.push_back({8, 0, 2, 5, 0, 1, 3, 0, 1, 2, 0, 2, 5, 0, 1, 3, 2, 1, 0});
  // Unicast with an adder pattern, a sub next hop of 0 and index objects.
  s.push_back({2, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0, 2, 12, 2, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 512); });
  printf("rnh_request_fuzz: %zu seeds, %u mutations each, %u made a next hop\n", all.size(), rounds,
         made_count);
  if (made_count < all.size()) {
    fprintf(stderr, "rnh_request_fuzz: a seed made nothing\n");
    return 1;
  }
  return 0;
}
#endif
