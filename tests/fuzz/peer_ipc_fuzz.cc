// Fuzz target for what forwarding-engine peers send: packets of any bytes
// through the receive demultiplexer as from a connected listener slot (a
// forwarding engine, a services PIC, a routing engine or an empty slot),
// with the interface-management registry filled, and through the judgement
// of a connection's first packet.
//
// Input: records of a control byte (bits 0-1 the listener slot, bit 2 also
// judge it as a first packet, bits 3-5 the mbuf piece size, bits 6-7 a
// statistics request in progress that the packet's counter replies name),
// a two-byte length and that many packet bytes (fewer at the end of the
// input). A named request (1: a prefix's counters, 2: next hops' counters,
// 3: a request of another kind) is made for the record; its id goes into
// every prefix counter reply (major 9, subtype 5), bulk next-hop counter
// reply (major 6, subtype 30), DSL line reply (major 3, subtypes 150 and
// 159, which device 1's line code registers), tunnel-information reply (3/64,
// tunnel device 7) and circuit-emulation counter reply (3/187, unit 8 of TDM
// device 8) of the packet. Device 1 also has a media list whose media takes
// its alarms and subtype 200.
//
// Afterwards no buffer, no request and no decoded message is held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "net/ifnet_fixture.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/nh_index.h"
#include "idl/peer_idl.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe_dsl.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/if_pfe_tun.h"
#include "netpfe/if_pfe_media_list.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_agg.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/if_pfe_es.h"
#include "netrtsock/rts_if_ifstate.h"
#include "net/if_var_req.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_records.h"
#include "netpfe/pfestat.h"
#include "netpfe/rt_pfe_stats.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netpfe/pfe_cos.h"
#include "netpfe/rt_pfe_cos.h"
#include "netrtsock/rtsock.h"
#include "netpfe/dfw_pfestat.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "sys/mbuf.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"

namespace {

fuzz::input_log input_log("peer_ipc_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

uint32_t dispatched, rejected, first_ok;

// The sub-messages the peers' counters saw handed on.
uint32_t received() {
  uint32_t n = 0;
  for (const struct pfe_peer *p : pfe_listeners)
    if (p != nullptr)
      for (const auto &row : p->peer_ipc_rcvd)
        for (uint32_t c : row) n += c;
  return n;
}
ifd_t *services_dev;
ifd_t *tunnel_dev;  // device 7
ifl_t *tdm_unit;    // unit 8

// The per-PIC code of device 1, which no code in the kernel stands for:
// its DSL line records, replies 150 and 159 registered at device level,
// and a media list of one media whose module takes the alarms and
// message subtype 200.
constexpr uint16_t kMediaSubtype = 200;
struct if_pfe_dsl_stats dsl_stats;
struct if_pfe_dsl_line dsl_line;
struct if_pfe_shdsl_stats shdsl_stats;
struct if_pfe_shdsl_line shdsl_line;
struct if_pfe_media_list *media_list;
uint32_t media_seen;

int media_takes(void *, uint16_t subtype) { return subtype == kMediaSubtype; }
int media_ipc(ifd_t *, void *, struct ipc_msg_hdr *m, void *) {
  const auto *body = reinterpret_cast<const uint8_t *>(m + 1);
  for (uint16_t i = 0; i < m->length && i < 8; i++) media_seen += body[i];
  return 0;
}
int media_alarm(ifd_t *, void *, const uint8_t *body, int, uint32_t) { return body[4] & 1 ? EIO : 0; }
constexpr struct if_pfe_media_ops kMedia = {nullptr, nullptr, nullptr, nullptr, nullptr,    nullptr,
                                            nullptr, nullptr, nullptr, media_alarm, media_takes, media_ipc};

int line_ifdstat(ifd_t *ifd, void *reply, int index) {
  auto *m = static_cast<struct ipc_msg_hdr *>(reply);
  if (m->subtype == IFM_DSL_INFO) return if_pfe_dsl_ifdstat_ipc(ifd, &dsl_stats, &dsl_line, m, index);
  if (m->subtype == IFM_SHDSL_INFO) return if_pfe_shdsl_ifdstat_ipc(ifd, &shdsl_stats, &shdsl_line, m, index);
  const struct if_pfe_media_pair pair = {3, 7};
  return if_pfe_media_handle_ifd_ipcs(ifd, media_list, m, nullptr, &pair, 1);
}
constexpr struct if_pfe_driver kLineDriver = {nullptr, line_ifdstat, nullptr};
constexpr struct if_pfe_msg_block_entry kLineBlock[] = {
    {IFM_DSL_INFO, 1, "DSL info"}, {IFM_SHDSL_INFO, 1, "SHDSL info"}, {kMediaSubtype, 1, "media"}, {0, 0, nullptr}};

// TDM device 8 on FPC 1, PIC 0, whose unit 8 lives in a port context that
// takes every unit; tunnel device 7 with its forwarding context.
constexpr uint32_t kTdmUnit = 8;
const struct if_pfe_tdm_port_ops kTdmPortOps = {
    [](void *) { return 0; }, [](void *, ifl_t *) { return 0; }, [](void *, ifl_t *) { return 0; },
    [](void *, const uint8_t *, uint32_t) { return 0; }};
struct if_pfe_tdm_port_context tdm_port = {&kTdmPortOps};
const struct pic_context_entry kTdmContexts[] = {{IF_PFE_TDM_PORT_E1, &tdm_port}, {0, nullptr}};

void set_up() {
  mbuf_zones_start();
  // What start-up gives the peer layer: the interface-state engine with the
  // peers' client types, and the two registered peer types.
  rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
  // The next-hop index table, which engines' next-hop requests look up.
  nhid_init(nhid_reserved_size(4), NHID_PRIVATE_SIZE);
  peer_init(nullptr);
  qrv_router_max_fpc_slots = 16;
  // The PIC table, which a services PIC's peer names its PIC in.
  pic_table_init();
  fwdd_module_init(nullptr);
  pfpc_module_init(nullptr);
  if_pfe_msg_init();
  for (const auto *b : {ae_msg_block, if_pfe_es_msg_block, if_pfe_ce_msg_block, if_pfe_tun_msg_block,
                        rlsq_msg_block, if_pfe_demux_msg_block})
    if_pfe_msg_register(b);
  // Slots 0..2: a forwarding engine, a services PIC, a routing engine;
  // slot 3 stays empty.
  for (auto [type, index, cls] : {std::tuple{10u, 0u, PFE_PEER_CLASS_PFE}, std::tuple{11u, 13u, PFE_PEER_CLASS_PIC},
                                   std::tuple{12u, 1u, PFE_PEER_CLASS_RE}})
    if (peer_records::add(type, index, cls) == nullptr) die("no peer record");
  // Device 1 with unit 1, which the interface replies name.
  // Kept to the end of the process: its records hold the contexts the
  // kernel gives the devices and units, which a destructor run at exit
  // would cut loose before the leak check looks.
  static iftest::hierarchy &h = *new iftest::hierarchy;
  ifd_t *line = h.device("ge-1/0/0", 1);
  (void)h.unit(line, 0, 1);
  if_pfe_msg_register(kLineBlock);
  static struct if_pfe_ifd_context line_ctx = {};
  line_ctx.driver = &kLineDriver;
  line->ifd_pfe = &line_ctx;
  if (if_pfe_media_register(3, &kMedia) != 0) die("no media");
  const uint32_t ids[] = {3};
  if ((media_list = if_pfe_media_alloc(ids, 1, nullptr)) == nullptr) die("no media list");
  // Device 2, a services card's on the services PIC's slot (3/1), which
  // the cards' alarm, health and data-unit records name.
  static ifmedia_t media = {};
  media.ifm_fpc_slot = 3;
  media.ifm_pic = 1;
  media.ifm_porttype = 53;
  struct ifdconfig_req req = {};
  req.idr_media = &media;
  req.idr_index = 2;
  rts_if_ifstate_init(nullptr);  // the device's replication record
  if (if_pfe_services_ifd_add(nullptr, IFOP_ADD, 8, "sp-3/1/0", &req, &services_dev) != 0) die("no services device");
  // Bundle as0 (device 5) with unit 2 and its statistics area, whose
  // get-info replies (subtype 89) reach the bundle statistics.
  static const struct agg_ifd_ops ops = {.num_child_links = aggr_num_child_links, .link_op = aggr_link_op};
  static const struct if_pfe_driver drv = {nullptr, if_pfe_agg_ifdstat_ipc, if_pfe_agg_iflstat_ipc};
  static struct agg_ifd bundle;
  strcpy(bundle.ifd.ifd_name, "as0");
  bundle.ifd.ifd_index = 5;
  bundle.ifd.ifd_porttype = 30;
  bundle.ifd.ifd_flags = IFDF_PRESENT;
  bundle.ifd.ifd_agg_ops = &ops;
  (void)ift_insert(&ifdevtable, &bundle.ifd, 5);
  ifd_add(&bundle.ifd);
  struct if_pfe_ifd_context *c = if_pfe_ifd_context_get(&bundle.ifd);
  if (c == nullptr) die("no bundle context");
  c->driver = &drv;
  c->opts.trace_flags = IF_PFE_TRACE_DEBUG;
  if (if_pfe_agg_iflconfig(h.unit(&bundle.ifd, 0, 2), 1, nullptr) != 0) die("no bundle statistics area");
  // Encryption-services device 4 with unit 4 and its IPv4 family, which
  // the cards' public-key answers and IPsec counters name.
  static ifmedia_t es_media = {};
  es_media.ifm_fpc_slot = 1;
  es_media.ifm_porttype = IF_PFE_ES_PORTTYPE;
  struct ifdconfig_req es_req = {};
  es_req.idr_media = &es_media;
  es_req.idr_index = 4;
  ifd_t *es = nullptr;
  if (if_pfe_es_ifd_add(nullptr, 1, 8, "es-1/1/0", &es_req, &es) != 0) die("no encryption-services device");
  (void)h.family(h.unit(es, 0, 4), IF_AF_INET);
  // Tunnel device 7, and TDM device 8 with unit 8.
  ifd_t *tun = h.device("gr-1/0/0", 7, IFDF_PRESENT);
  tun->ifd_media.ifm_fpc_slot = 1;
  tun->ifd_media.ifm_porttype = IF_PFE_TUN_PORTTYPE;
  if (if_pfe_tun_ifd_start(IFOP_ADD, &tun->ifd_media) != 0) die("no tunnel device");
  if_pfe_tun_ifd_done(IFOP_ADD, tun, 0);
  if (if_pfe_tun_status(tun) == nullptr) die("no tunnel context");
  tunnel_dev = tun;
  static struct pic tdm_pic = {};
  tdm_pic.pic_port_contexts = kTdmContexts;
  ifd_t *tdm = h.device("ce1-1/0/0", 8, IFDF_PRESENT);
  tdm->ifd_media.ifm_fpc_slot = 1;
  tdm->ifd_media.ifm_porttype = IF_PFE_TDM_PORT_E1;
  tdm->ifd_media.ifd_link = 73;
  tdm->ifd_media.ifm_class = IF_PFE_TDM_MEDIA_KIND;
  tdm->ifd_pic = &tdm_pic;
  tdm_unit = h.unit(tdm, 0, kTdmUnit);
  if (if_pfe_tdm_alloc(tdm) != 0 || if_pfe_tdm_add_ifl(tdm_unit) != 0) die("no TDM unit");
}

struct mbuf *chain_of(const uint8_t *p, size_t n, int piece) {
  struct mbuf *top = m_gethead(M_NOWAIT, MT_DATA);
  if (top == nullptr) die("no mbuf");
  top->m_len = 0;
  struct mbuf *m = top;
  size_t off = 0;
  while (off < n) {
    const size_t room = static_cast<size_t>(m_trailingspace(m));
    const size_t take = std::min({static_cast<size_t>(piece), room, n - off});
    memcpy(m->m_data + m->m_len, p + off, take);
    m->m_len += static_cast<int>(take);
    off += take;
    if (off < n) {
      struct mbuf *next = m_getone(M_NOWAIT, MT_DATA);
      if (next == nullptr) die("no mbuf");
      next->m_len = 0;
      m->m_next = next;
      m = next;
    }
  }
  top->m_pkthdr.len = static_cast<int>(n);
  return top;
}

// The statistics requests a record can name.
enum named_request { kNoRequest, kPrefixRequest, kNhRequest, kOtherRequest };
// Replies whose counters reached the request they name.
uint32_t prefix_sums, nh_sums;

// A request in progress that awaits the kind's replies from the engines of
// slots 0..2: a prefix's counters (major 9, subtype 5), next hops' counters
// (major 6, subtype 30, message 1 of 1) or interface counters (major 10).
struct pfestat_req *named_request(int kind) {
  static const struct pfestat_info info = {0, 0, 25, 0};
  const size_t size = kind == kPrefixRequest ? sizeof(struct rt_pfe_prefix_req)
                      : kind == kNhRequest   ? sizeof(struct rt_pfe_nh_req)
                                             : sizeof(struct pfestat_req);
  // The kind's own callbacks: a reply handler knows its requests by them.
  static const struct pfestat_callbacks prefix_cb = {nullptr, rt_pfestat_postprocess, nullptr, rt_pfestat_destroy};
  static const struct pfestat_callbacks nh_cb = {nullptr, rnh_pfestat_postprocess, nullptr, rnh_pfestat_destroy};
  const struct pfestat_callbacks *cb = kind == kPrefixRequest ? &prefix_cb : kind == kNhRequest ? &nh_cb : nullptr;
  struct pfestat_req *r = pfestat_req_create(size, &info, cb);
  if (r == nullptr) die("no request");
  int error;
  if (kind == kPrefixRequest) {
    error = pfestat_req_expect(r, 9, 5, 0, 7, 0);
  } else if (kind == kNhRequest) {
    reinterpret_cast<struct rt_pfe_nh_req *>(r)->rnq_last_seq = 1;
    error = pfestat_req_expect(r, 6, 30, 1, 7, 0);
  } else {
    // Interface counters, and the DSL lines' information of device 1.
    error = pfestat_req_expect(r, 10, 4, 0, 7, 0);
    if (error == 0) error = pfestat_req_expect(r, 3, IFM_DSL_INFO, 0, 7, 0);
    if (error == 0) error = pfestat_req_expect(r, 3, IFM_SHDSL_INFO, 0, 7, 0);
    if (error == 0) error = pfestat_req_expect(r, 3, IFM_TUN_GET_INFO, 0, 7, 0);
    if (error == 0) error = pfestat_req_expect(r, 3, IFM_TDM_CE_STATS, kTdmUnit, 7, 0);
  }
  if (error != 0) die("no request");
  return r;
}

void put_id(uint8_t *p, uint16_t id) {
  p[0] = static_cast<uint8_t>(id >> 8);
  p[1] = static_cast<uint8_t>(id);
}

// Writes id into every counter reply of the packet.
void name_request(std::vector<uint8_t> &pkt, uint16_t id) {
  size_t off = 8;
  while (off + 8 <= pkt.size()) {
    const uint16_t type = static_cast<uint16_t>(pkt[off] << 8 | pkt[off + 1]);
    const uint16_t subtype = static_cast<uint16_t>(pkt[off + 2] << 8 | pkt[off + 3]);
    const size_t len = static_cast<size_t>(pkt[off + 4] << 8 | pkt[off + 5]);
    const size_t body = off + 8;
    if (type == 9 && subtype == 5 && body + 34 <= pkt.size()) put_id(&pkt[body + 32], id);
    if (type == 6 && subtype == 30 && body + 10 <= pkt.size()) put_id(&pkt[body + 8], id);
    if (type == 3 && (subtype == IFM_DSL_INFO || subtype == IFM_SHDSL_INFO) && body + 6 <= pkt.size())
      put_id(&pkt[body + 4], id);
    if (type == 3 && subtype == IFM_TUN_GET_INFO && body + 10 <= pkt.size()) put_id(&pkt[body + 8], id);
    if (type == 3 && subtype == IFM_TDM_CE_STATS && body + 14 <= pkt.size()) put_id(&pkt[body + 12], id);
    off = body + len;
  }
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  const int64_t before = held();
  const int64_t requests = kmem::blocks(M_PFESTAT), decoded = kmem::blocks(M_TEMP);
  size_t off = 0;
  while (off + 3 <= size) {
    const uint8_t ctl = data[off];
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    off += 3;
    len = std::min(len, size - off);
    const uint8_t *pkt = data + off;
    off += len;
    if (ctl & 0x04) {
      struct pfe_msg_peer_info_rec info;
      if (if_pfe_peer_info_parse(pkt, static_cast<int>(len), &info) == 0) first_ok++;
    }
    if (len == 0) continue;
    const int kind = ctl >> 6;
    struct pfestat_req *req = kind != kNoRequest ? named_request(kind) : nullptr;
    std::vector<uint8_t> named;
    if (req != nullptr) {
      named.assign(pkt, pkt + len);
      name_request(named, req->id);
      pkt = named.data();
    }
    static constexpr int kPieces[] = {MLEN, 1, 3, 7, 8, 64, 500, 120};
    const uint32_t before_rcvd = received();
    if (if_pfe_msg_handler(chain_of(pkt, len, kPieces[(ctl >> 3) & 7]), ctl & 3) != 0) rejected++;
    dispatched += received() - before_rcvd;
    if (kind == kPrefixRequest) {
      const auto *q = reinterpret_cast<const struct rt_pfe_prefix_req *>(req);
      const struct rt_pfestat_req &a = q->rpq_answer;
      if (a.rpr_bytes[0] | a.rpr_bytes[1] | a.rpr_packets[0] | a.rpr_packets[1]) prefix_sums++;
    } else if (kind == kNhRequest) {
      const auto *q = reinterpret_cast<const struct rt_pfe_nh_req *>(req);
      if (q->rnq_totals[0] | q->rnq_totals[1]) nh_sums++;
    }
    if (req != nullptr) pfestat_req_destroy(req);
  }
  if (held() != before) die("buffers left over");
  if (kmem::blocks(M_PFESTAT) != requests) die("requests left over");
  if (kmem::blocks(M_TEMP) != decoded) die("decoded messages left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
#if defined(IDL_FUZZ)
  kmem::log().clear();  // the kernel's log lines of millions of inputs
#endif
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
void put16(std::vector<uint8_t> &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
}  // namespace

// Statistics replies (major 10) and probe replies (major 6 subtype 39),
// whole, short and over-announcing, from the forwarding engine in slot 0
// to a request that awaits them: a refused reply leaves the request as it
// was, a whole one completes it.
struct reply_seed {
  uint16_t type, subtype;
  uint32_t len;       // payload bytes carried
  uint32_t announce;  // the sub-message's length field
  bool completes;
};
constexpr reply_seed kReplySeeds[] = {
    {10, 4, 396, 396, true},   {10, 4, 395, 395, false}, {10, 4, 200, 396, false}, {10, 6, 144, 144, true},
    {10, 6, 143, 143, false},  {10, 8, 168, 168, true},  {10, 8, 160, 168, false}, {10, 16, 168, 168, true},
    {10, 16, 4, 4, false},     {10, 36, 12, 12, true},   {10, 36, 11, 11, false},  {10, 36, 2028, 2028, true},
    {6, 39, 16, 16, false}, {6, 39, 4, 4, false},     {6, 39, 7, 7, false},
};

void stats_reply_seeds() {
  const int64_t before = held();
  for (const reply_seed &c : kReplySeeds) {
    const struct pfestat_info info = {0, 0, 25, 0};
    struct pfestat_req *req = pfestat_req_create(sizeof(struct pfestats_req), &info, nullptr);
    if (req == nullptr || pfestat_req_expect(req, c.type, c.subtype, 0, 1, 0) != 0) die("no request");
    std::vector<uint8_t> payload(c.len, 0x5a);
    // The id where each layout keeps it.
    const size_t at = c.subtype == 4 ? 388 : 0;
    if (payload.size() >= at + 2) {
      payload[at] = static_cast<uint8_t>(req->id >> 8);
      payload[at + 1] = static_cast<uint8_t>(req->id);
    }
    if (c.type == 6 && payload.size() >= 8) {
      payload[4] = 0;
      payload[5] = 200;  // words announced past the end
    }
    std::vector<uint8_t> p;
    put16(p, 1);
    put16(p, 0);
    put16(p, static_cast<uint32_t>(8 + payload.size()));
    put16(p, 0);
    put16(p, c.type);
    put16(p, c.subtype);
    put16(p, c.announce);
    p.push_back(0xa1);
    p.push_back(0);
    p.insert(p.end(), payload.begin(), payload.end());
    input_log.set(p.data(), p.size());
    const uint8_t cache0 = pfe_listeners[0]->peer_traffic_stats[0];
    (void)if_pfe_msg_handler(chain_of(p.data(), p.size(), MLEN), 0);
    const bool done = (req->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE;
    if (done != c.completes) die(c.completes ? "a whole reply did not complete its request" : "a refused reply was counted");
    if (!c.completes && (req->expect_head == nullptr || req->expect_head->sendmask_lo != 1))
      die("a refused reply changed what the request awaits");
    if (pfe_listeners[0]->peer_traffic_stats[0] != cache0) die("a reply changed the engine's cache");
    pfestat_req_destroy(req);
  }
  if (held() != before) die("buffers left over");
  printf("peer_ipc_fuzz: %zu statistics and probe reply seeds\n", sizeof(kReplySeeds) / sizeof(kReplySeeds[0]));
}

// The engines' next-hop (major 6) and route (major 9) messages: one seed
// per case, each a record from the forwarding engine of slot 0 unless it
// says otherwise.
struct engine_msg {
  uint16_t type, subtype;
  uint8_t error;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> be(std::initializer_list<std::pair<uint32_t, int>> fields) {
  std::vector<uint8_t> b;
  for (auto [v, width] : fields)
    for (int i = width - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

fuzz::Input record(uint8_t ctl, const std::vector<engine_msg> &msgs) {
  std::vector<uint8_t> body;
  for (const engine_msg &m : msgs) {
    put16(body, m.type);
    put16(body, m.subtype);
    put16(body, static_cast<uint32_t>(m.body.size()));
    body.push_back(0);
    body.push_back(m.error);
    body.insert(body.end(), m.body.begin(), m.body.end());
  }
  fuzz::Input s;
  s.push_back(ctl);
  put16(s, static_cast<uint32_t>(8 + body.size()));
  put16(s, 1);
  put16(s, 0);
  put16(s, static_cast<uint32_t>(body.size()));
  put16(s, 0);
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

std::vector<uint8_t> sized(std::vector<uint8_t> b, size_t n) {
  b.resize(n, 0);
  return b;
}

std::vector<fuzz::Input> engine_seeds() {
  constexpr uint8_t kPrefix = kPrefixRequest << 6, kNh = kNhRequest << 6, kOther = kOtherRequest << 6;
  // A refused unicast add names its next hop at 44, its unit at 52 and its
  // type at 406.
  std::vector<uint8_t> unicast(416, 0);
  unicast[47] = 0x21, unicast[55] = 7, unicast[406] = 2;
  // Prefix counters: two pairs, then the request's id and the peer.
  const std::vector<uint8_t> prefix = be({{0, 4}, {100, 4}, {0, 4}, {6400, 4}, {0, 4}, {3, 4}, {0, 4}, {192, 4},
                                          {0, 2}, {0, 2}, {0, 4}});
  // Bulk next-hop counters: m entries, message 1, the id and the peer, the
  // totals, then {index, packets, bytes} per entry.
  auto bulk = [](uint16_t m, uint16_t carried) {
    std::vector<uint8_t> b = be({{m, 2}, {0, 2}, {1, 4}, {0, 2}, {0, 2}, {0, 4}, {0, 4}, {9, 4}, {0, 4}, {900, 4}});
    for (uint16_t i = 0; i < carried; i++) {
      std::vector<uint8_t> e = be({{0x100u + i, 4}, {0, 4}, {0, 4}, {3, 4}, {0, 4}, {300, 4}});
      b.insert(b.end(), e.begin(), e.end());
    }
    return b;
  };
  // A bundle unit's share: unit 2, header word, counters, two member
  // entries (unit 1 present, unit 9 present), cut to n bytes.
  auto agg_info = [](size_t n) {
    std::vector<uint8_t> b = be({{2, 4}, {0x55, 4}});
    for (int i = 0; i < 6; i++) {
      std::vector<uint8_t> c = be({{0, 4}, {100u + i, 4}});
      b.insert(b.end(), c.begin(), c.end());
    }
    std::vector<uint8_t> t = be({{7, 4}, {8, 4}, {1, 4}, {1, 4}});
    b.insert(b.end(), t.begin(), t.end());
    b.resize(128, 0x11);
    std::vector<uint8_t> e = be({{9, 4}, {1, 4}});
    b.insert(b.end(), e.begin(), e.end());
    b.resize(n, 0);
    return b;
  };
  // A container next hop's add or change answered with its children
  // echoed: the count at 68, then {child, member unit, weight, reserved,
  // ready, reserved} per child from 84.
  auto children = [&](uint16_t count, uint16_t carried) {
    std::vector<uint8_t> c = unicast;
    c[68] = static_cast<uint8_t>(count >> 8), c[69] = static_cast<uint8_t>(count);
    for (uint16_t i = 0; i < carried && 84 + 16 * (i + 1) <= 404; i++) {
      std::vector<uint8_t> e = be({{0x801u + i, 4}, {81u + i, 4}, {i ? 100u : 1u, 2}, {0, 2}, {i & 1u, 1}, {0, 3}});
      std::copy(e.begin(), e.end(), c.begin() + 84 + 16 * i);
    }
    return c;
  };
  // A resolve request: next hop, unit, bits, protocol, then the address.
  const std::vector<uint8_t> resolve = be({{0x2001, 4}, {7, 4}, {32, 2}, {2, 1}, {0, 1}, {0x0a000001, 4}});
  return {
      // Major 6: refusals, the unicast add with its details.
      record(0, {{6, 1, 5, unicast}}),
      record(0, {{6, 1, 5, sized(unicast, 100)}}),
      record(0, {{6, 2, 9, {}}, {6, 11, 3, be({{0x21, 4}})}}),
      record(0, {{6, 2, 0, be({{0x21, 4}})}}),
      record(0, {{6, 39, 7, be({{0, 2}, {1, 2}, {5, 4}})}}),
      // Container children acknowledged or refused with their entries:
      // two children, all sixteen, one more than the message holds, and
      // cut inside the second entry.
      record(0, {{6, 1, 0, children(2, 2)}}),
      record(0, {{6, 1, 5, children(2, 2)}}),
      record(0, {{6, 2, 0, children(16, 16)}}),
      record(0, {{6, 2, 9, children(17, 16)}}),
      record(0, {{6, 2, 0, sized(children(2, 2), 110)}}),
      // Resolve requests: whole, short of their address, short of their
      // head, and from an empty slot (not taken).
      record(0, {{6, 14, 0, resolve}}),
      record(0, {{6, 14, 0, sized(resolve, 13)}}),
      record(0, {{6, 14, 0, sized(resolve, 11)}}),
      record(3, {{6, 14, 0, resolve}}),
      // Bulk counters for the request in progress, short, over-announcing,
      // naming another kind of request, and naming none.
      record(kNh, {{6, 30, 0, bulk(2, 2)}}),
      record(kNh, {{6, 30, 0, sized(bulk(0, 0), 31)}}),
      record(kNh, {{6, 30, 0, bulk(3, 2)}}),
      record(kOther, {{6, 30, 0, bulk(1, 1)}}),
      record(0, {{6, 30, 0, bulk(1, 1)}}),
      // Layer-2 addresses and probe replies.
      record(0, {{6, 36, 0, be({{1, 4}, {2, 4}, {0x00005e00, 4}, {0x0153, 2}, {0, 2}})}}),
      record(0, {{6, 39, 0, be({{0, 2}, {2, 2}, {5, 4}, {6, 4}})}}),
      record(0, {{6, 39, 0, be({{0, 2}, {200, 2}})}}),
      // From a services PIC, which may not send them.
      record(1, {{6, 39, 0, be({{0, 2}, {1, 2}, {5, 4}})}}),
      // Major 9: prefix counters for the request in progress, short, naming
      // another kind of request, naming none; a refused prefix add and
      // another subtype.
      record(kPrefix, {{9, 5, 0, prefix}}),
      record(kPrefix, {{9, 5, 0, sized(prefix, 39)}}),
      record(kOther, {{9, 5, 0, prefix}}),
      record(0, {{9, 5, 0, prefix}}),
      record(0, {{9, 1, 4, be({{0x21, 4}})}, {9, 3, 8, {}}}),
      record(0, {{9, 7, 0, be({{1, 4}})}}),
      // A bundle unit's share (interface management, subtype 89): whole,
      // naming no request; short of its request id; short of its first
      // member entry; and from the routing engine's slot.
      record(0, {{3, 89, 0, agg_info(1092)}}),
      record(0, {{3, 89, 0, agg_info(1088)}}),
      record(0, {{3, 89, 0, agg_info(64)}}),
      record(2, {{3, 89, 0, agg_info(1092)}, {3, 89, 0, agg_info(4)}}),
      // Major 11: a reply block naming no request, a short one, the engine's
      // "No Memory" to a chunk, "Doesn't Exist" to a route-class query, a
      // subtype no relay knows.
      record(0, {{11, 6, 0, sized(be({{0x41, 2}, {0, 2}, {0, 4}, {152, 4}, {0, 4}, {152, 2}}), 176)}}),
      record(0, {{11, 5, 0, sized(be({{0x41, 2}}), 20)}}),
      record(0, {{11, 3, 6, sized(be({{0, 4}, {100, 4}, {0, 4}, {9, 4}}), 20)}}),
      record(0, {{11, 9, 7, sized(be({{0, 4}, {0, 4}, {0x41, 2}}), 20)}}),
      record(0, {{11, 1, 0, be({{0, 4}})}}),
      // Majors 31 and 36: spanning-tree acknowledgements whole and one byte
      // short of their fields, a PfeState of two records one word too long
      // and whole with flags 0x9, an error reply; a bridge-domain reply.
      record(0, {{31, 2, 0, be({{300, 2}, {4, 1}, {5, 1}})}}),
      record(0, {{31, 2, 0, be({{300, 2}, {4, 1}})}}),
      record(0, {{31, 4, 0, be({{300, 2}})}}),
      record(0, {{31, 5, 0, be({{300, 2}})}}),
      record(0, {{31, 6, 0, sized(be({{2, 2}}), 20)}}),
      record(0, {{31, 6, 0, be({{2, 2}, {300, 2}, {9, 2}, {2, 1}, {3, 1}, {4, 1}, {0, 1}, {301, 2}, {4, 2}, {0, 4}})}}),
      record(0, {{31, 1, 8, {}}}),
      record(0, {{36, 1, 0, sized({}, 8)}, {36, 2, 0, {}}}),
      // Both majors in one packet, and the second slot's engine answering.
      record(kPrefix | 2, {{9, 5, 0, prefix}, {6, 1, 5, unicast}, {6, 39, 0, be({{0, 2}, {1, 2}, {5, 4}})}}),
      // Encryption-services answers (99-104) to device 4, whole and shorter
      // than the fields read; its counters (105) and unit 4's SA counters
      // (106), whole, short of their request id, and naming no device.
      record(0, {{3, 99, 0, sized(be({{4, 4}, {7, 4}, {0, 4}, {0x01020304, 4}}), 656)}}),
      record(0, {{3, 99, 0, be({{4, 4}, {7, 4}, {0, 4}})}}),
      record(0, {{3, 100, 0, be({{4, 4}, {7, 4}, {0, 4}, {0x0102, 2}, {0, 2}})}}),
      record(0, {{3, 100, 0, be({{4, 4}, {7, 4}, {0, 4}})}}),
      record(0, {{3, 101, 0, sized(be({{4, 4}, {7, 4}, {0, 4}, {128, 4}}), 400)}}),
      record(0, {{3, 102, 0, be({{4, 4}, {7, 4}, {0, 4}})}}),
      record(0, {{3, 103, 0, be({{4, 4}, {7, 4}, {0, 4}})}}),
      record(0, {{3, 103, 0, be({{4, 4}, {7, 4}})}}),
      record(0, {{3, 104, 0, be({{4, 4}, {7, 4}, {1, 4}, {0, 4}})}, {3, 104, 0, be({{4, 4}})}}),
      record(0, {{3, 105, 0, be({{4, 4}, {5, 4}, {6, 4}, {0, 2}, {0, 2}})}}),
      record(0, {{3, 105, 0, be({{4, 4}, {5, 4}, {6, 4}})}}),
      record(0, {{3, 105, 0, be({{9, 4}, {5, 4}, {6, 4}, {0, 4}})}}),
      record(0, {{3, 106, 0, be({{4, 4}, {4, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 2}, {5, 2}, {0, 2}, {0, 2}})}}),
      record(0, {{3, 106, 0, be({{4, 4}, {4, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 2}, {5, 2}})}}),
      record(0, {{3, 106, 0, be({{4, 4}})}}),
      // Tunnel information of device 7 for the request in progress: whole,
      // one byte short of its layout, naming no request, naming no device.
      record(kOther, {{3, 64, 0, be({{7, 4}, {0x5a000000, 4}, {0, 2}, {0, 2}})}}),
      record(kOther, {{3, 64, 0, be({{7, 4}, {0x5a000000, 4}, {0, 2}, {0, 1}})}}),
      record(0, {{3, 64, 0, be({{7, 4}, {0x5a000000, 4}, {0, 2}, {0, 2}})}}),
      record(0, {{3, 64, 0, be({{77, 4}, {1, 4}, {0, 4}})}}),
      // Circuit-emulation counters of unit 8: whole, one byte short of the
      // 72-byte layout, naming no request, and only its unit.
      record(kOther, {{3, 187, 0, sized(be({{kTdmUnit, 4}, {0, 4}, {0, 4}, {0, 4}, {1000, 4}}), 72)}}),
      record(kOther, {{3, 187, 0, sized(be({{kTdmUnit, 4}, {0, 4}, {0, 4}, {0, 4}, {1000, 4}}), 71)}}),
      record(0, {{3, 187, 0, sized(be({{kTdmUnit, 4}}), 72)}}),
      record(0, {{3, 187, 0, be({{kTdmUnit, 4}})}}),
  };
}

// The services card's records from slot 1 about its device 2: bulk alarms
// that assert and clear services alarms (kind 10), whole and cut short,
// single alarm records whole and short of their entry, health whole and
// short, and the data units going down and up.
std::vector<fuzz::Input> card_seeds() {
  auto bulk = [](std::initializer_list<std::pair<uint8_t, uint32_t>> kinds) {
    struct if_msg_ifd_alarm_cmd one = {};
    one.ifd_index = 2;
    int i = 0;
    for (const auto &[kind, value] : kinds) {
      one.alarm8[i] = kind;
      one.alarm32[i++] = value;
    }
    struct if_msg_ifd_bulk_alarm_cmd rec = {&one, 1};
    std::vector<uint8_t> b(512);
    b.resize(idr_encode_if_msg_ifd_bulk_alarm_cmd_0(&rec, b.data(), static_cast<uint32_t>(b.size())));
    return b;
  };
  const std::vector<uint8_t> assert_all = bulk({{4, 1}, {10, 0x1ff}, {10, 2}});
  // A single record as the cards send it: the index, seven kinds, a pad
  // byte and seven values.
  std::vector<uint8_t> single = be({{2, 4}, {10, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}});
  const std::vector<uint8_t> values = be({{0x40, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}});
  single.insert(single.end(), values.begin(), values.end());
  return {
      record(1, {{3, 91, 0, assert_all}}),
      record(1, {{3, 91, 0, sized(assert_all, assert_all.size() / 2)}}),
      record(1, {{3, 92, 0, bulk({{10, 0x41}})}}),
      record(1, {{3, 16, 0, single}}),
      record(1, {{3, 17, 0, sized(single, 8)}}),
      record(1, {{3, 154, 0, be({{2, 4}, {0x51, 4}})}}),
      record(1, {{3, 154, 0, be({{2, 4}})}}),
      record(1, {{3, 132, 0, be({{2, 4}})}}),
      record(1, {{3, 131, 0, be({{2, 4}})}}),
  };
}

// Class-of-service replies (major 15) from the engine of slot 0 to real
// requests awaiting it: whole ones are kept (when they carry records) and
// count; ones short of their layout or of the records they announce are
// refused, keep nothing and still count the engine as answered, unless
// they are too short to name their request. Each goes to the corpus as a
// file of its own with --write.
struct cos_seed {
  uint16_t subtype;
  uint32_t len;    // payload bytes
  uint32_t count;  // records announced
  bool kept, answered;
};
constexpr cos_seed kCosSeeds[] = {
    {27, 120 + 56, 1, true, true},  {27, 120 + 56, 2, false, true}, {27, 120, 0, false, true},
    {27, 119, 0, false, true},      {27, 53, 0, false, false},      {29, 16 + 16, 2, true, true},
    {29, 16 + 8, 2, false, true},   {29, 15, 0, false, true},       {29, 13, 0, false, false},
    {11, 401, 0, false, true},      {11, 400, 0, false, true},      {11, 397, 0, false, false},
    {1, 4, 0, false, false},        {1, 0, 0, false, false},        {4, 8, 0, false, false},
};

std::vector<uint8_t> cos_payload(const cos_seed &c, uint16_t id) {
  std::vector<uint8_t> b(std::max<uint32_t>(c.len, 402), 0);
  auto set = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  };
  if (c.subtype == 27) {
    set(24, c.count, 4);
    set(52, id, 2);
  } else if (c.subtype == 29) {
    set(0, 3, 2);
    set(4, c.count, 2);
    set(12, id, 2);
  } else if (c.subtype == 11) {
    set(0, static_cast<uint32_t>(qrv_router_max_fpc_slots - 1), 4);  // the last FPC: the final reply
    set(396, id, 2);
  }
  b.resize(c.len);
  return b;
}

void cos_reply_seeds(int argc, char **argv) {
  input_log.set(nullptr, 0);
  const int64_t before = held();
  // The routing-socket request the questions are asked for, served by a
  // thread.
  static struct thread td;
  struct thread *const saved_td = __pcpu.pc_curthread;
  if (saved_td == nullptr) __pcpu.pc_curthread = &td;
  // Two forwarding engines on each FPC.
  const int saved_pfes = qrv_router_max_pfe_per_fpc;
  qrv_router_max_pfe_per_fpc = 2;
  static struct rts_pfe_query query = {0, 0, 35};
  static struct rtcb rp;
  rp.rtcb_pfestati = &query;
  rts_set_current_rtcb(&rp);
  std::vector<fuzz::Input> files;
  for (const cos_seed &c : kCosSeeds) {
    struct pfestat_req *req = nullptr;
    if (c.subtype == 27) req = cos_policy_pfestat_req_create();
    else if (c.subtype == 29) req = cos_red_drop_pfestat_req_create();
    else if (c.subtype == 11 && cos_fqstats_pfes_alloc(&req, 1, 0, 0, 0) != 0) req = nullptr;
    if (c.subtype != 1 && c.subtype != 4 && req == nullptr) die("no class-of-service request");
    if (req != nullptr && pfestat_req_expect(req, 15, c.subtype, c.subtype == 11 ? 1 : 0, 1, 0) != 0)
      die("no class-of-service request");
    fuzz::Input rec = record(0, {{15, c.subtype, 0, cos_payload(c, req != nullptr ? req->id : 0)}});
    files.push_back(rec);
    input_log.set(rec.data(), rec.size());
    (void)if_pfe_msg_handler(chain_of(rec.data() + 3, rec.size() - 3, MLEN), 0);
    if (req != nullptr) {
      const bool answered = (req->flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE;
      if (answered != c.answered) die(c.answered ? "a reply did not count its engine" : "a nameless reply counted");
      const uint8_t *kept = c.subtype == 27   ? cos_policy_kept_reply(req)
                            : c.subtype == 29 ? cos_red_drop_kept_reply(req)
                                              : nullptr;
      if ((kept != nullptr) != c.kept) die(c.kept ? "a whole reply was not kept" : "a refused reply was kept");
      if (c.subtype == 11) pfestat_req_unref(req);
      else pfestat_req_destroy(req);
    }
  }
  rts_set_current_rtcb(nullptr);
  __pcpu.pc_curthread = saved_td;
  qrv_router_max_pfe_per_fpc = saved_pfes;
  input_log.set(nullptr, 0);
  if (argc > 3 && std::string(argv[3]) == "--write")
    for (size_t i = 0; i < files.size(); i++) {
      const std::string path = std::string(argv[2]) + "/cos-" + std::to_string(i);
      if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(files[i].data(), 1, files[i].size(), f);
        fclose(f);
      }
    }
  if (held() != before) die("buffers left over");
  if (kmem::blocks(M_PFESTAT) != 0 && pfestat_stats.in_table != 0) die("requests left over");
  printf("peer_ipc_fuzz: %zu class-of-service reply seeds\n", sizeof(kCosSeeds) / sizeof(kCosSeeds[0]));
}

// Firewall statistics replies (major 11) in blocks from the forwarding
// engine in slot 0 to a request that awaits them: a whole reply completes
// the request with its bytes; a block out of order, one that claims more
// than it carries or than a cluster holds, or one that passes the
// announced total completes it with nothing kept; so does "Doesn't Exist"
// to a route-class query.
struct fw_block {
  uint32_t number, total, carried, claimed, reply;
};
struct fw_seed {
  uint16_t subtype;
  uint8_t error;
  std::vector<fw_block> blocks;
  bool completes;
  uint32_t kept;
};

void fw_reply_seeds() {
  const std::vector<fw_seed> seeds = {
      {6, 0, {{0, 152, 152, 152, 1}}, true, 152},
      {5, 0, {{0, 5000, 2000, 2000, 1}, {1, 5000, 2000, 2000, 1}, {2, 5000, 1000, 1000, 1}}, true, 5000},
      {5, 0, {{0, 5000, 2000, 2000, 1}, {1, 5000, 2000, 2000, 1}}, false, 0},
      {12, 0, {{1, 152, 152, 152, 1}}, true, 0},
      {9, 0, {{0, 336, 168, 168, 1}, {1, 336, 168, 168, 2}}, true, 0},
      {6, 0, {{0, 400, 100, 200, 1}}, true, 0},
      {6, 0, {{0, 3000, 2100, 2100, 1}}, true, 0},
      {10, 0, {{0, 100, 152, 152, 1}}, true, 0},
      {10, 0, {{0, 100, 60, 60, 1}, {1, 100, 60, 60, 1}}, true, 0},
      {9, 7, {{0, 0, 0, 0, 0}}, true, 0},
      {11, 4, {{0, 0, 0, 0, 0}}, false, 0},
  };
  static const struct pfestat_callbacks cb = {nullptr, dfw_pfe_request_postprocess, nullptr, dfw_pfe_request_destroy};
  // The packet zone fills its cache on its first use: counted from there.
  m_freem(m_getclust(M_NOWAIT, MT_DATA, 0));
  const int64_t before = held();
  for (const fw_seed &c : seeds) {
    const struct pfestat_info info = {0, 0, 22, c.subtype};
    auto *q = reinterpret_cast<struct dfw_pfe_req *>(pfestat_req_create(sizeof(struct dfw_pfe_req), &info, &cb));
    if (q == nullptr || pfestat_req_expect(&q->dq_head, 11, c.subtype, 1, 1, 0) != 0) die("no request");
    const uint16_t id = q->dq_head.id;
    std::vector<uint8_t> body;
    for (const fw_block &b : c.blocks) {
      std::vector<uint8_t> payload;
      if (c.error != 0) {
        // The query echoed: its id at 8.
        payload.assign(20, 0);
        payload[8] = static_cast<uint8_t>(id >> 8);
        payload[9] = static_cast<uint8_t>(id);
      } else {
        payload = be({{id, 2}, {0, 2}, {b.number, 4}, {b.total, 4}, {0, 4}, {b.claimed, 2}, {0, 2}, {b.reply, 4}});
        payload.resize(24 + b.carried, 0x5a);
      }
      put16(body, 11);
      put16(body, c.subtype);
      put16(body, static_cast<uint32_t>(payload.size()));
      body.push_back(0xa1);
      body.push_back(c.error);
      body.insert(body.end(), payload.begin(), payload.end());
    }
    std::vector<uint8_t> p;
    put16(p, 1);
    put16(p, 0);
    put16(p, static_cast<uint32_t>(body.size()));
    put16(p, 0);
    p.insert(p.end(), body.begin(), body.end());
    input_log.set(p.data(), p.size());
    (void)if_pfe_msg_handler(chain_of(p.data(), p.size(), MLEN), 0);
    const bool done = (q->dq_head.flags & PFESTAT_STATE_MASK) == PFESTAT_STATE_COMPLETE;
    if (done != c.completes) die(c.completes ? "a firewall reply did not answer its engine" : "a partial reply was counted");
    const uint32_t kept = q->dq_result != nullptr ? m_length(q->dq_result, nullptr) : 0;
    if (kept != c.kept) die("a firewall reply kept the wrong bytes");
    if (q->dq_result != nullptr) m_freem(q->dq_result);
    q->dq_result = nullptr;
    pfestat_req_destroy(&q->dq_head);
  }
  input_log.set(nullptr, 0);
  if (held() != before) die("buffers left over");
  printf("peer_ipc_fuzz: %zu firewall reply seeds\n", seeds.size());
}

bool logged(const char *prefix) {
  for (const auto &[pri, line] : kmem::log())
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

// The seeds (and the corpus files beside them) with mutations of each; the
// next-hop and route handlers must have been reached, on their refusals as
// on the counters they add.
void engine_seed_replay(int argc, char **argv, uint32_t &x) {
  std::vector<fuzz::Input> all = engine_seeds();
  for (fuzz::Input &s : card_seeds()) all.push_back(std::move(s));
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  const size_t files = argc > 2 ? fuzz::read_corpus(argv[2], all, true) : 0;
  kmem::log().clear();
  prefix_sums = nh_sums = 0;
  // The card's records alone first: they reach its device, the alarms
  // asserted, partly cleared and one asserted again, the whole health
  // record's status taken, the data units up again.
  if_pfe_services_pic_status_of(services_dev)->alarms = 0;
  for (const fuzz::Input &s : card_seeds()) LLVMFuzzerTestOneInput(s.data(), s.size());
  input_log.set(nullptr, 0);
  if (if_pfe_services_pic_status_of(services_dev)->alarms != 0x7e) die("the card's alarms did not reach its device");
  if (if_pfe_services_pic_status_of(services_dev)->health != 0x51) die("the card's health did not reach its device");
  if (services_dev->ifd_status & IF_PFE_SERVICES_DATA_DOWN) die("the card's data units stayed down");
  for (const fuzz::Input &s : all) LLVMFuzzerTestOneInput(s.data(), s.size());
  input_log.set(nullptr, 0);
  static constexpr const char *kReached[] = {
      "RT_PFE: NH IPC op 1 (ADD NH) failed", "RT_PFE: NH details: idx 33 type 2 ifl 7",
      "RT_PFE: NH IPC op 39 (DWN MAP PROBE) failed",
      "RT_PFE: RT msg op 1 (ADD PREFIX) failed", "RT_PFE: RT stat reply not found id=0",
      "SERVICES if_pfe_services: Alarm Assert sp-3/1/0 #2:7f (0 => 7f)",
      "SERVICES if_pfe_services: Alarm Clear sp-3/1/0 #2:41 (7f => 3e)",
      "SERVICES if_pfe_services: Alarm Assert sp-3/1/0 #2:40 (3e => 7e)",
      "if_pfe_agg_iflstat_ipc: Could not get req for id=0 iflname=as0 ifl_index=2",
      "rt_pfe_nh: Unexpected message", "DFW_PFE: add/change for filter Unknown failed",
      "STP: STP IPC op 6 (PfeState) peer with index 0 inst 2 expect 18 got 20",
      "STP: STP IPC op 2 (EpochClear) peer with index 0 inst 1 expect 4 got 3",
      "ge-1/0/0: Alarm Handling for media 0 returned err 5 on Alarm Clear.",
  };
  for (const char *line : kReached)
    if (!logged(line)) {
      fprintf(stderr, "peer_ipc_fuzz: never logged \"%s\"\n", line);
      die("an engine message handler was not reached");
    }
  if (prefix_sums == 0 || nh_sums == 0) die("no counter reply reached its request");
  if (dsl_stats.c32[0] == 0 || shdsl_stats.c32[0] == 0) die("no DSL line reply reached its records");
  if (*if_pfe_tun_status(tunnel_dev) != 0x5a) die("no tunnel information reached its device");
  if (if_pfe_tdm_ifl_of(tdm_unit)->counters[0] != 1000) die("no circuit-emulation counters reached their unit");
  if (media_seen == 0) die("no media message reached its media");
  fuzz::replay(all, 200, x, [](const uint8_t *d, size_t n) { LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &y) { return fuzz::mutate(s, y, 1, 64); });
  printf("peer_ipc_fuzz: %zu engine and %zu card message seeds, %zu corpus files; counters reached %u prefix and %u "
         "next-hop requests\n",
         engine_seeds().size(), card_seeds().size(), files, prefix_sums, nh_sums);
}

int main(int argc, char **argv) {
  // peer_ipc_fuzz [random inputs] [corpus directory [--write]]
  static constexpr uint16_t kTypes[] = {3, 6, 9, 10, 11, 15, 19, 20, 21, 24, 25, 27, 28, 30, 31, 36, 1, 77};
  static const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> kControlSubtypes = {
      {10, {1, 4, 6, 8, 9, 13, 16, 18, 29, 31, 32, 33, 34, 36}},
      {21, {0, 1, 9, 19}},
      {24, {5}},
      {30, {2, 4, 5, 7, 11}},
      {3, {5, 8, 9, 25, 39, 53, 82, 90, 91, 92, 116, 117, 127, 131, 132, 138, 139, 154, 164, 165, 169, 183}},
      {6, {39}},
  };
  // Interface replies of fixed layout one word short and whole, lists that
  // announce more entries than they carry: {subtype, payload length, a
  // count at byte 22 (queues) or 0 (negotiated media)}.
  static constexpr uint16_t kIfReplySeeds[][3] = {
      {5, 296, 0},   {5, 300, 0},   {25, 96, 0},   {25, 100, 0},  {53, 116, 0},  {53, 120, 0},
      {82, 40, 0},   {82, 44, 0},   {116, 72, 0},  {116, 76, 0},  {139, 80, 0},  {139, 84, 0},
      {154, 4, 0},   {154, 8, 0},   {169, 88, 0},  {169, 92, 0},  {117, 228, 0}, {117, 232, 1},
      {164, 432, 2}, {127, 232, 1}, {165, 632, 2}, {138, 232, 1}, {183, 4, 0},   {183, 20, 3},
      {90, 4, 0},    {91, 4, 0},    {92, 44, 0},   {131, 4, 0},   {132, 4, 0},   {8, 4, 0},
  };
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      // Mostly a plausible packet: an outer header and sub-messages whose
      // lengths are near the truth.
      std::vector<uint8_t> body;
      for (uint32_t k = fuzz::next(x) % 4; k > 0; k--) {
        uint32_t plen = fuzz::next(x) % 3 == 0 ? 1904 : fuzz::next(x) % 64;
        const uint16_t type = kTypes[fuzz::next(x) % (sizeof(kTypes) / sizeof(kTypes[0]))];
        uint32_t subtype = fuzz::next(x) % 4 == 0 ? fuzz::next(x) % 256 : 1 + fuzz::next(x) % 40;
        // The control classes' own subtypes, and L2TP reports whose header
        // holds up, half of the time.
        const std::vector<uint16_t> *own = nullptr;
        for (const auto &[t, subs] : kControlSubtypes)
          if (t == type) own = &subs;
        if (own != nullptr && fuzz::next(x) % 2 == 0) subtype = (*own)[fuzz::next(x) % own->size()];
        if (type == 24 && subtype == 5 && fuzz::next(x) % 2 == 0)
          plen = fuzz::next(x) % 2 ? 1220 : 4 + 7 + fuzz::next(x) % 40;
        put16(body, type);
        put16(body, subtype);
        put16(body, fuzz::next(x) % 8 == 0 ? fuzz::next(x) % 4000 : plen);
        // Event codes of link events ride in the flags byte.
        body.push_back(fuzz::next(x) % 3 == 0 ? static_cast<uint8_t>(fuzz::next(x) % 70) : 0xa1);
        body.push_back(fuzz::next(x) % 4 == 0 ? static_cast<uint8_t>(fuzz::next(x) % 12) : 0);
        for (uint32_t j = 0; j < plen; j++) body.push_back(static_cast<uint8_t>(fuzz::next(x)));
        if (type == 24 && plen >= 4 && fuzz::next(x) % 2 == 0) {
          uint8_t *h = &body[body.size() - plen];
          h[0] = 0;
          h[1] = 1;
          h[2] = static_cast<uint8_t>((plen - 4) >> 8);
          h[3] = static_cast<uint8_t>(plen - 4);
        }
      }
      std::vector<uint8_t> p;
      put16(p, fuzz::next(x) % 8 == 0 ? fuzz::next(x) % 4 : 1);
      put16(p, 0);
      put16(p, fuzz::next(x) % 8 == 0 ? fuzz::next(x) % 4000 : static_cast<uint32_t>(body.size()));
      put16(p, 0);
      p.insert(p.end(), body.begin(), body.end());
      if (fuzz::next(x) % 6 == 0) p.resize(fuzz::next(x) % (p.size() + 1));
      s.push_back(static_cast<uint8_t>(fuzz::next(x)));
      put16(s, static_cast<uint32_t>(p.size()));
      s.insert(s.end(), p.begin(), p.end());
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  for (const auto &[subtype, len, count] : kIfReplySeeds) {
    std::vector<uint8_t> body;
    put16(body, 3);
    put16(body, subtype);
    put16(body, len);
    body.push_back(0xa1);
    body.push_back(0);
    std::vector<uint8_t> payload(len, 0);
    if (len >= 4) payload[3] = 1;  // object index 1
    if (subtype == 183 && len >= 4) payload[3] = static_cast<uint8_t>(count);
    if (subtype != 183 && len >= 24) payload[23] = static_cast<uint8_t>(count);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> p, s;
    put16(p, 1);
    put16(p, 0);
    put16(p, static_cast<uint32_t>(body.size()));
    put16(p, 0);
    p.insert(p.end(), body.begin(), body.end());
    s.push_back(0);
    put16(s, static_cast<uint32_t>(p.size()));
    s.insert(s.end(), p.begin(), p.end());
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  input_log.set(nullptr, 0);  // the checks below name no input
  printf("peer_ipc_fuzz: %u inputs: %u sub-messages dispatched, %u packets refused, %u first packets taken\n",
         rounds, dispatched, rejected, first_ok);
  // Every control class was reached from some slot.
  for (const auto &[type, subs] : kControlSubtypes) {
    uint32_t n = 0;
    for (struct pfe_peer *p : pfe_listeners)
      if (p != nullptr)
        for (uint16_t st : subs) n += p->peer_ipc_rcvd[type][st];
    printf("peer_ipc_fuzz: major %u: %u sub-messages handled\n", type, n);
    if (n == 0) die("a control class was never reached");
  }
  stats_reply_seeds();
  cos_reply_seeds(argc, argv);
  fw_reply_seeds();
  engine_seed_replay(argc, argv, x);
  return 0;
}
#endif
