// TCP's loss-recovery structures beside plain baselines in the same run.
//
// Scoreboard: one recovery episode of 32 ACKs with four SACK blocks each
// over 129 segments of 100 bytes: the first 16 SACK every odd segment,
// leaving 64 holes, the last 16 fill the holes in a scattered order while
// the cumulative ACK moves up. tcp_sack_doack on a connection's scoreboard
// beside a sorted std::vector of holes updated by binary search; both start
// empty and must end with the same snd_fack and no holes.
//
// Reassembly: 48 segments of 100 bytes arriving beyond a gap in a fixed
// shuffled order, then the one at rcv_nxt that delivers all 49 to the
// socket, through tcp_reass beside a std::map from sequence number to
// packet drained in order into the same socket buffer.
//
// Both are timed by the wall clock around the updates alone: packets are
// made, and the socket buffer flushed, outside the timed part.
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "bench_support.h"
#include "inet_start.h"
#include "mbuf/mbuf_zones.h"
#include "netinet/in_pcb.h"
#include "netinet/tcp.h"
#include "netinet/tcp_seq.h"
#include "netinet/tcp_var.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

constexpr uint32_t kSeg = 100;
constexpr int kSegments = 129;
constexpr int kBlocksPerAck = 4;
constexpr int kOutOfOrder = 48;

using clock_type = std::chrono::steady_clock;

struct sack_ack {
  uint32_t ack;
  std::vector<sackblk> blocks;
  std::vector<uint8_t> wire;  // the blocks as the option carries them
};

struct world {
  socket so{};
  protosw sw{};
  domain dom{};
  tcpcb *tp = nullptr;
  std::vector<sack_ack> episode;
  std::vector<uint32_t> arrival;  // segment numbers, 1..48 shuffled

  world() {
    mbuf_zones_start();
    inet_start();
    dom.dom_family = AF_INET;
    sw.pr_protocol = 6;
    sw.pr_domain = &dom;
    sw.pr_type = SOCK_STREAM;
    so.so_type = SOCK_STREAM;
    so.so_proto = &sw;
    so.so_lrid = SO_LRID_NONE;
    so.so_count = 1;
    so.so_rcv.sb_hiwat = 1 << 20;
    so.so_rcv.sb_mbmax = 8 << 20;
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
    mtx_init(&so.so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
    if (in_pcballoc(&so, &tcbinfo, "tcpinp") != 0) std::abort();
    auto *inp = static_cast<inpcb *>(so.so_pcb);
    inp->version |= PCBV_IPV4;
    tp = tcp_newtcpcb(inp);
    if (tp == nullptr) std::abort();
    tp->state = TCPS_ESTABLISHED;
    tp->sack_enable = 1;
    make_episode();
    uint32_t x = 0x2545F491u;
    for (uint32_t i = 1; i <= kOutOfOrder; i++) arrival.push_back(i);
    for (size_t i = arrival.size() - 1; i > 0; i--) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      std::swap(arrival[i], arrival[x % (i + 1)]);
    }
  }

  void make_episode() {
    std::vector<sackblk> odd, even;
    for (int s = 1; s < kSegments - 1; s += 2) odd.push_back({s * kSeg, (s + 1) * kSeg});
    for (int s = 0; s < kSegments - 1; s += 2) even.push_back({s * kSeg, (s + 1) * kSeg});
    // Holes fill in a scattered order; the ACK follows the lowest filled.
    std::vector<sackblk> fill;
    for (int k = 0; k < 8; k++)
      for (size_t i = static_cast<size_t>(k); i < even.size(); i += 8) fill.push_back(even[i]);
    auto add = [&](uint32_t ack, std::vector<sackblk> blocks) {
      sack_ack a{ack, blocks, {}};
      for (const sackblk &b : blocks) {
        uint32_t s = htonl(b.start), e = htonl(b.end);
        a.wire.insert(a.wire.end(), reinterpret_cast<uint8_t *>(&s), reinterpret_cast<uint8_t *>(&s) + 4);
        a.wire.insert(a.wire.end(), reinterpret_cast<uint8_t *>(&e), reinterpret_cast<uint8_t *>(&e) + 4);
      }
      episode.push_back(a);
    };
    for (size_t i = 0; i < odd.size(); i += kBlocksPerAck)
      add(0, std::vector<sackblk>(odd.begin() + static_cast<long>(i), odd.begin() + static_cast<long>(i) + 4));
    uint32_t ack = 0;
    for (size_t i = 0; i < fill.size(); i += kBlocksPerAck) {
      std::vector<sackblk> blocks(fill.begin() + static_cast<long>(i), fill.begin() + static_cast<long>(i) + 4);
      // The cumulative ACK moves over the run of filled holes at the front.
      std::vector<bool> filled(even.size());
      for (size_t j = 0; j < i + kBlocksPerAck; j++) filled[fill[j].start / (2 * kSeg)] = true;
      size_t run = 0;
      while (run < filled.size() && filled[run]) run++;
      uint32_t next = run == filled.size() ? (kSegments - 1) * kSeg : static_cast<uint32_t>(run) * 2 * kSeg;
      if (next > ack) ack = next;
      std::vector<sackblk> above;
      for (const sackblk &b : blocks)
        if (b.start > ack) above.push_back(b);
      add(ack, above);
    }
  }

  void reset_sender() {
    tcp_free_sackholes(tp);
    tp->snd_una = tp->snd_nxt = 0;
    tp->snd_max = kSegments * kSeg;
    tp->snd_fack = 0;
  }
};

world &the_world() {
  static world w;
  return w;
}

// ---- scoreboard ----

struct vec_hole {
  uint32_t start, end;
};

// The baseline scoreboard: holes sorted by start, found by binary search.
struct vector_board {
  std::vector<vec_hole> holes;
  uint32_t una = 0, fack = 0, max = 0;

  void update(uint32_t ack, const std::vector<sackblk> &given) {
    std::vector<sackblk> blocks;
    if (SEQ_LT(una, ack) && !holes.empty()) blocks.push_back({una, ack});
    for (const sackblk &b : given)
      if (SEQ_GT(b.end, b.start) && SEQ_GT(b.start, una) && SEQ_GT(b.start, ack) && SEQ_LEQ(b.end, max))
        blocks.push_back(b);
    if (blocks.empty()) return;
    if (holes.empty()) fack = SEQ_GT(ack, una) ? ack : una;
    for (const sackblk &b : blocks) {
      if (SEQ_LT(fack, b.start)) {
        holes.push_back({fack, b.start});
        fack = b.end;
        continue;
      }
      if (SEQ_LT(fack, b.end)) fack = b.end;
      auto it = std::lower_bound(holes.begin(), holes.end(), b.start,
                                 [](const vec_hole &h, uint32_t s) { return SEQ_LEQ(h.end, s); });
      while (it != holes.end() && SEQ_LT(it->start, b.end)) {
        if (SEQ_GT(b.start, it->start) && SEQ_LT(b.end, it->end)) {
          vec_hole tail{b.end, it->end};
          it->end = b.start;
          holes.insert(it + 1, tail);
          break;
        }
        if (SEQ_LEQ(b.start, it->start) && SEQ_GEQ(b.end, it->end)) {
          it = holes.erase(it);
          continue;
        }
        if (SEQ_LEQ(b.start, it->start))
          it->start = b.end;
        else
          it->end = b.start;
        ++it;
      }
    }
    if (SEQ_GT(ack, una)) una = ack;
  }
};

void BM_ScoreboardKernel(benchmark::State &st) {
  world &w = the_world();
  for (auto _ : st) {
    w.reset_sender();
    auto t0 = clock_type::now();
    for (const sack_ack &a : w.episode) {
      tcpopt to{};
      to.to_nsacks = static_cast<uint8_t>(a.blocks.size());
      to.to_sacks = a.wire.data();
      tcp_sack_doack(w.tp, &to, a.ack);
      if (SEQ_GT(a.ack, w.tp->snd_una)) w.tp->snd_una = a.ack;
    }
    auto t1 = clock_type::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (w.tp->snd_numholes != 0 || w.tp->snd_fack != (kSegments - 1) * kSeg) st.SkipWithError("holes left");
  }
  w.reset_sender();
}

void BM_ScoreboardVector(benchmark::State &st) {
  world &w = the_world();
  for (auto _ : st) {
    vector_board b;
    b.holes.reserve(2 * kSegments);
    b.max = kSegments * kSeg;
    auto t0 = clock_type::now();
    for (const sack_ack &a : w.episode) b.update(a.ack, a.blocks);
    auto t1 = clock_type::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    benchmark::DoNotOptimize(b.holes.data());
    if (!b.holes.empty() || b.fack != (kSegments - 1) * kSeg) st.SkipWithError("holes left");
  }
}

// ---- reassembly ----

struct arriving {
  tcphdr th[kOutOfOrder + 1];
  mbuf *m[kOutOfOrder + 1];
};

// Packets for segments 0..48 from rcv_nxt, made outside the timed part.
void make_segments(world &w, arriving &a) {
  static const std::vector<uint8_t> data(kSeg, 0x5a);
  for (int i = 0; i <= kOutOfOrder; i++) {
    a.th[i] = tcphdr{};
    a.th[i].th_seq = w.tp->rcv_nxt + static_cast<uint32_t>(i) * kSeg;
    a.th[i].th_flags = TH_ACK;
    a.m[i] = m_gethead(M_WAITOK, MT_DATA);
    a.m[i]->m_len = a.m[i]->m_pkthdr.len = 0;
    if (m_append(a.m[i], kSeg, data.data()) != 1) std::abort();
  }
}

void check_delivered(benchmark::State &st, world &w) {
  if (w.so.so_rcv.sb_cc != (kOutOfOrder + 1) * kSeg) st.SkipWithError("not all delivered");
  sbflush(&w.so.so_rcv);
}

void BM_ReassKernel(benchmark::State &st) {
  world &w = the_world();
  arriving a;
  for (auto _ : st) {
    make_segments(w, a);
    auto t0 = clock_type::now();
    for (uint32_t i : w.arrival) {
      int len = kSeg;
      (void)tcp_reass(w.tp, &a.th[i], &len, a.m[i]);
    }
    int len = kSeg;
    (void)tcp_reass(w.tp, &a.th[0], &len, a.m[0]);
    auto t1 = clock_type::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    check_delivered(st, w);
  }
}

void BM_ReassMap(benchmark::State &st) {
  world &w = the_world();
  arriving a;
  for (auto _ : st) {
    make_segments(w, a);
    auto t0 = clock_type::now();
    std::map<uint32_t, std::pair<mbuf *, int>> queue;
    auto put = [&](uint32_t seq, mbuf *m, int len) {
      // The neighbours decide what of the segment is new, as the queue does.
      auto next = queue.upper_bound(seq);
      if (next != queue.begin()) {
        auto prev = std::prev(next);
        if (SEQ_GEQ(prev->first + static_cast<uint32_t>(prev->second.second), seq + static_cast<uint32_t>(len))) {
          m_freem(m);
          return;
        }
      }
      queue.emplace(seq, std::make_pair(m, len));
    };
    for (uint32_t i : w.arrival) put(a.th[i].th_seq, a.m[i], kSeg);
    put(a.th[0].th_seq, a.m[0], kSeg);
    struct sockbuf *sb = &w.so.so_rcv;
    SOCKBUF_LOCK(sb);
    for (auto it = queue.begin(); it != queue.end() && it->first == w.tp->rcv_nxt; it = queue.erase(it)) {
      w.tp->rcv_nxt += static_cast<uint32_t>(it->second.second);
      sbappendstream_locked(sb, it->second.first);
    }
    SOCKBUF_UNLOCK(sb);
    auto t1 = clock_type::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    check_delivered(st, w);
  }
}

}  // namespace

BENCHMARK(BM_ScoreboardKernel)->Name("sack_episode_64_holes/kernel")->UseManualTime();
BENCHMARK(BM_ScoreboardVector)->Name("sack_episode_64_holes/sorted_vector")->UseManualTime();
BENCHMARK(BM_ReassKernel)->Name("reass_48_out_of_order/kernel")->UseManualTime();
BENCHMARK(BM_ReassMap)->Name("reass_48_out_of_order/std_map")->UseManualTime();

HALVERN_BENCH_MAIN()
