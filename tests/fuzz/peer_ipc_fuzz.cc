// Fuzz target for what forwarding-engine peers send: packets of any bytes
// through the receive demultiplexer as from a connected listener slot (a
// forwarding engine, a services PIC, a routing engine or an empty slot),
// with the interface-management registry filled, and through the judgement
// of a connection's first packet.
//
// Input: records of a control byte (bits 0-1 the listener slot, bit 2 also
// judge it as a first packet, bits 3-5 the mbuf piece size), a two-byte
// length and that many packet bytes (fewer at the end of the input).
//
// Afterwards no buffer is held.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "net/ifnet_fixture.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_pic.h"
#include "net/nh_index.h"
#include "netpfe/pfe_ipc_interim.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netpfe/peer_records.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "platform/qrv_prodinfo.h"
#include "sys/mbuf.h"

namespace {

fuzz::input_log input_log("peer_ipc_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust) + uma_zone_in_use(zone_pack); }

uint32_t dispatched, rejected, first_ok;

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
  static iftest::hierarchy h;
  (void)h.unit(h.device("ge-1/0/0", 1), 0, 1);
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

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  const int64_t before = held();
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
    static constexpr int kPieces[] = {MLEN, 1, 3, 7, 8, 64, 500, 120};
    pfe_ipc_interim.nhandled = 0;
    if (if_pfe_msg_handler(chain_of(pkt, len, kPieces[(ctl >> 3) & 7]), ctl & 3) != 0) rejected++;
    dispatched += static_cast<uint32_t>(pfe_ipc_interim.nhandled);
  }
  if (held() != before) die("buffers left over");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_up();
    return true;
  }();
  (void)once;
  run(data, size);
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

int main(int argc, char **argv) {
  // peer_ipc_fuzz [random inputs]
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
  return 0;
}
#endif
