// An input filter of about forty terms (a 1,000-prefix source trie, hosts,
// protocols, masked ports, TCP flags, fragments, ICMP, counters, a policer
// and a final discard) over 65,536 packets that hit early, late and default
// terms: packets per second through in_dfw_match and through dfw_match on
// the keys of chips 0, 2 and 3, beside a plain C++ loop over the same rules
// (source prefixes by linear and by binary search). The verdicts of every
// path are compared before anything is timed.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "libkern/itable.h"
#include "net/dfw.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/dfw_store.h"
#include "netrtsock/rtsock_dfw_msg.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netinet/in_dfw.h"
#include "sys/mbuf.h"
#include "../tests/net/dfw_builder.h"
#include "mbuf/mbuf_zones.h"

namespace {

using namespace dfwb;

struct Fields {
  uint32_t src, dst;
  uint8_t proto, tcpflags;
  uint16_t sport, dport, off;
};

// Byte offsets of the fields in the key of a chip.
struct KeyMap {
  unsigned chip, dst, src, proto, transport, off, tcpflags;
};
constexpr KeyMap kMaps[] = {{0, 8, 12, 16, 17, 26, 28}, {2, 12, 16, 20, 21, 30, 32}, {3, 16, 20, 24, 25, 34, 36}};

enum class Test { eq8, eq16m, ne16m, eq32, all8 };
struct Cond {
  Test t;
  int field;  // 0 dst, 1 src, 2 proto, 3 sport, 4 dport, 5 off, 6 tcpflags
  uint32_t value, mask;
};
struct Rule {
  std::vector<Cond> conds;
  uint8_t action;  // 0 accept, 1 discard
  bool count, police;
};

struct Filter {
  std::vector<uint32_t> prefixes;  // /24 sources, sorted, discarded first
  std::vector<Rule> rules;
};

uint32_t field(const Fields &f, int which) {
  switch (which) {
    case 0: return f.dst;
    case 1: return f.src;
    case 2: return f.proto;
    case 3: return f.sport;
    case 4: return f.dport;
    case 5: return f.off;
    default: return f.tcpflags;
  }
}

bool holds(const Cond &c, const Fields &f) {
  uint32_t v = field(f, c.field);
  switch (c.t) {
    case Test::eq8:
    case Test::eq32: return v == c.value;
    case Test::eq16m: return (v & ~c.mask & 0xffff) == c.value;
    case Test::ne16m: return (v & ~c.mask & 0xffff) != c.value;
    case Test::all8: return (v & c.value) == c.value;
  }
  return false;
}

Filter make_filter() {
  Filter f;
  std::mt19937 rng(7);
  while (f.prefixes.size() < 1000) f.prefixes.push_back(rng() & 0xffffff00u);
  std::sort(f.prefixes.begin(), f.prefixes.end());
  f.prefixes.erase(std::unique(f.prefixes.begin(), f.prefixes.end()), f.prefixes.end());
  // Fragments first, then hosts, ports, flags and ICMP.
  f.rules.push_back({{{Test::ne16m, 5, 0, 0x4000}}, 1, true, false});
  for (uint32_t h = 0; h < 12; h++)
    f.rules.push_back({{{Test::eq8, 2, 6, 0}, {Test::eq32, 0, 0x0a000100u + h, 0}}, 0, h % 2 == 0, false});
  for (uint32_t p = 0; p < 12; p++)
    f.rules.push_back({{{Test::eq8, 2, 17, 0}, {Test::eq16m, 4, 1024u * (p + 1), 0x000f}}, 0, true, false});
  f.rules.push_back({{{Test::eq8, 2, 6, 0}, {Test::all8, 6, 0x02, 0}, {Test::eq16m, 4, 22, 0}}, 0, true, true});
  for (uint32_t t = 0; t < 8; t++)
    f.rules.push_back({{{Test::eq8, 2, 1, 0}, {Test::eq16m, 3, (t << 8), 0x00ff}}, 0, true, false});
  f.rules.push_back({{}, 1, true, false});  // final discard
  return f;
}

// The plain loop: the fragment rule, then the source set, then the rules.
template <bool Binary>
int plain_verdict(const Filter &f, const Fields &p) {
  if (holds(f.rules[0].conds[0], p)) return 1;
  uint32_t s = p.src & 0xffffff00u;
  bool in = Binary ? std::binary_search(f.prefixes.begin(), f.prefixes.end(), s)
                   : std::find(f.prefixes.begin(), f.prefixes.end(), s) != f.prefixes.end();
  if (in) return 1;
  for (size_t r = 1; r < f.rules.size(); r++) {
    bool ok = true;
    for (const Cond &c : f.rules[r].conds) ok = ok && holds(c, p);
    if (ok) return f.rules[r].action;
  }
  return 1;
}

// Compiles the filter for a chip: each rule's compares skip to the next
// rule when false; the trie's results jump to one shared terminal.
Program compile(const Filter &f, const KeyMap &km) {
  Program p;
  p.chip = static_cast<uint8_t>(km.chip);
  p.name = "bench";
  p.counters = {{"frag"}, {"rules"}};
  p.policers = {{"ssh", 1ull << 40, 1ull << 40}};
  auto off_of = [&](int fld) -> uint32_t {
    switch (fld) {
      case 0: return km.dst;
      case 1: return km.src;
      case 2: return km.proto;
      case 3: return km.transport;
      case 4: return km.transport + 2;
      case 5: return km.off;
      default: return km.tcpflags;
    }
  };
  std::vector<std::pair<size_t, size_t>> fixups;  // (compare word, rule) skips to the next rule
  std::vector<size_t> starts;
  auto emit_rule = [&](const Rule &r, size_t ri) {
    starts.push_back(p.code.size());
    for (const Cond &c : r.conds) {
      fixups.push_back({p.code.size(), ri});
      uint32_t o = off_of(c.field);
      switch (c.t) {
        case Test::eq8: p.code.push_back(cmp8(o, 0, false, c.value, 0)); break;
        case Test::eq32: p.code.push_back(cmp32(o, 0, false, 0)); p.code.push_back(c.value); break;
        case Test::eq16m:
        case Test::ne16m:
          p.code.push_back(mcmp16(o, 0, c.t == Test::ne16m, 0));
          p.code.push_back(c.value << 16 | c.mask);
          break;
        case Test::all8: p.code.push_back(cmp8(o, 3, false, c.value, 0)); break;
      }
    }
    uint32_t a = static_cast<uint32_t>(p.actions.size());
    p.actions.push_back({.code = r.action,
                         .flags = static_cast<uint8_t>((r.count ? DFW_AF_COUNT : 0) | (r.police ? DFW_AF_POLICE : 0)),
                         .counter = ri == 0 ? 0u : 1u,
                         .policer = 0,
                         .term_word = static_cast<uint32_t>(p.code.size())});
    p.code.push_back(term(a));
  };
  emit_rule(f.rules[0], 0);
  // The source trie: fall-through jumps over it to the next rule.
  size_t at = p.code.size();
  p.code.push_back(0);
  p.code.push_back(0);
  std::vector<Prefix> prefixes;
  for (uint32_t s : f.prefixes) prefixes.push_back({s, 24, 0});
  std::vector<uint32_t> rw;
  compile_trie(p.code, static_cast<uint32_t>(at), off_of(1), prefixes, true, &rw);
  size_t hit = p.code.size();
  p.actions.push_back({.code = 1, .flags = DFW_AF_COUNT, .counter = 1, .term_word = static_cast<uint32_t>(hit)});
  p.code.push_back(term(static_cast<uint32_t>(p.actions.size() - 1)));
  for (uint32_t w : rw) p.code[w] = jump(0, static_cast<uint32_t>(hit - (w + 1)));
  size_t after = p.code.size();
  p.code[at + 1] = jump(0, static_cast<uint32_t>(after - (at + 2)));
  // Rule 0 falls to the trie when false; every other rule to the next one.
  std::vector<std::pair<size_t, size_t>> head = fixups;
  fixups.clear();
  starts.clear();
  for (size_t r = 1; r < f.rules.size(); r++) emit_rule(f.rules[r], r);
  starts.push_back(p.code.size());
  auto set_skip = [&](size_t w, size_t target) {
    uint32_t ins = p.code[w], nops = DFW_OP(ins) == 3 || DFW_OP(ins) == 6 ? 1 : 0;
    p.code[w] = ins | static_cast<uint32_t>(target - (w + 1 + nops)) << 12;
  };
  for (auto [w, r] : head) set_skip(w, at);
  for (auto [w, r] : fixups) set_skip(w, starts[r]);
  return p;
}

std::vector<Fields> make_packets(const Filter &f, size_t n) {
  std::mt19937 rng(9);
  std::vector<Fields> v(n);
  for (Fields &p : v) {
    p = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), static_cast<uint8_t>(std::vector<int>{6, 17, 1, 47}[rng() % 4]), 0,
         static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), 0x4000};
    switch (rng() % 8) {
      case 0: p.src = f.prefixes[rng() % f.prefixes.size()] | (rng() & 0xff); break;  // early
      case 1: p.proto = 6; p.dst = 0x0a000100u + rng() % 12; break;
      case 2: p.proto = 17; p.dport = static_cast<uint16_t>(1024 * (1 + rng() % 12) + rng() % 16); break;
      case 3: p.proto = 6; p.tcpflags = 0x02; p.dport = 22; break;
      case 4: p.proto = 1; p.sport = static_cast<uint16_t>((rng() % 8) << 8 | (rng() & 0xff)); break;  // late
      case 5: p.off = 0x2000; break;
      default: break;  // default term
    }
  }
  return v;
}

mbuf *to_mbuf(const Fields &f) {
  mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  uint8_t *b = m->m_data;
  memset(b, 0, 40);
  b[0] = 0x45;
  b[3] = 40;
  b[6] = static_cast<uint8_t>(f.off >> 8);
  b[7] = static_cast<uint8_t>(f.off);
  b[8] = 64;
  b[9] = f.proto;
  for (int i = 0; i < 4; i++) {
    b[12 + i] = static_cast<uint8_t>(f.src >> (24 - 8 * i));
    b[16 + i] = static_cast<uint8_t>(f.dst >> (24 - 8 * i));
  }
  b[20] = static_cast<uint8_t>(f.sport >> 8);
  b[21] = static_cast<uint8_t>(f.sport);
  b[22] = static_cast<uint8_t>(f.dport >> 8);
  b[23] = static_cast<uint8_t>(f.dport);
  b[33] = f.tcpflags;
  m->m_len = 40;
  m->m_pkthdr.len = 40;
  return m;
}

struct Data {
  Filter f = make_filter();
  std::vector<Fields> packets = make_packets(f, bench::scaled(65536));
  std::vector<mbuf *> mbufs;
  uint8_t *images[3] = {};
  std::vector<std::vector<uint8_t>> keys[3];
  std::vector<std::array<uint8_t, IN_DFW_RECLEN>> recs;

  Data() {
    mbuf_zones_start();
    // Installed filters are replicated: the change queue and the filters'
    // type, as start-up registers them.
    if (ifstate_num_types == 0) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_DFW) == nullptr) rts_dfw_ifstate_init(nullptr);
    dfw_init();
    for (int c = 0; c < 3; c++) {
      Program p = compile(f, kMaps[c]);
      std::vector<uint8_t> b = p.image();
      uint8_t *img = dfw_image_alloc(static_cast<uint32_t>(b.size()), M_WAITOK);
      memcpy(img, b.data(), b.size());
      std::vector<uint16_t> scratch(b.size() / 4);
      if (dfw_check_filter(static_cast<uint32_t>(b.size()), img, scratch.data()) != 0) {
        std::fprintf(stderr, "dfw_match_bench: the chip %u program is refused\n", kMaps[c].chip);
        std::exit(1);
      }
      if (c == 0) {
        // A second checked copy goes into the store for the packet path.
        uint8_t *copy = dfw_image_alloc(static_cast<uint32_t>(b.size()), M_WAITOK);
        memcpy(copy, b.data(), b.size());
        if (dfw_check_filter(static_cast<uint32_t>(b.size()), copy, scratch.data()) != 0 ||
            dfw_request(DFW_OP_ADD, 2, 1, 0, copy, nullptr, nullptr, nullptr) != 0)
          std::exit(1);
      }
      (void)dfw_image_alloc_policer_states(img, M_WAITOK);
      images[c] = img;
    }
    for (const Fields &p : packets) {
      mbuf *m = to_mbuf(p);
      mbufs.push_back(m);
      std::array<uint8_t, IN_DFW_RECLEN> rec;
      in_dfw_record(m, nullptr, 0, rec.data());
      recs.push_back(rec);
      for (int c = 0; c < 3; c++) {
        uint8_t k[64];
        uint32_t n = in_dfw_key(rec.data(), kMaps[c].chip, k);
        keys[c].emplace_back(k, k + n);
      }
    }
    for (size_t i = 0; i < packets.size(); i++) {
      int want = plain_verdict<true>(f, packets[i]);
      int lin = plain_verdict<false>(f, packets[i]);
      uint32_t v = IN_DFW_VERDICT(in_dfw_match(1, mbufs[i], nullptr, nullptr, 1));
      bool bad = lin != want || static_cast<int>(v) != want;
      for (int c = 0; c < 3; c++) bad |= match(c, i) != want;
      if (bad) {
        std::fprintf(stderr, "dfw_match_bench: verdicts differ for packet %zu\n", i);
        std::exit(1);
      }
    }
  }
  int match(int c, size_t i) {
    const auto &k = keys[c][i];
    return dfw_match(1, images[c], k.data(), static_cast<uint32_t>(k.size()), recs[i].data(),
                     in_dfw_police, nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr);
  }
};

Data &data() {
  static Data d;
  return d;
}

template <typename F>
void per_packet(benchmark::State &s, F f) {
  Data &d = data();
  size_t i = 0, n = d.packets.size();
  uint32_t before = dfw_stats[DFW_STAT_INSNS];
  uint64_t packets = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(f(d, i));
    if (++i == n) i = 0;
    packets++;
  }
  s.SetItemsProcessed(static_cast<int64_t>(packets));
  s.counters["insns/packet"] = static_cast<double>(dfw_stats[DFW_STAT_INSNS] - before) / static_cast<double>(packets);
}

void InDfwMatch(benchmark::State &s) {
  per_packet(s, [](Data &d, size_t i) { return in_dfw_match(1, d.mbufs[i], nullptr, nullptr, 1); });
}
void Chip0(benchmark::State &s) { per_packet(s, [](Data &d, size_t i) { return d.match(0, i); }); }
void Chip2(benchmark::State &s) { per_packet(s, [](Data &d, size_t i) { return d.match(1, i); }); }
void Chip3(benchmark::State &s) { per_packet(s, [](Data &d, size_t i) { return d.match(2, i); }); }
void PlainBinary(benchmark::State &s) {
  per_packet(s, [](Data &d, size_t i) { return plain_verdict<true>(d.f, d.packets[i]); });
}
void PlainLinear(benchmark::State &s) {
  per_packet(s, [](Data &d, size_t i) { return plain_verdict<false>(d.f, d.packets[i]); });
}

BENCHMARK(InDfwMatch)->Name("FilterPacket/kernel_in_dfw_match");
BENCHMARK(Chip0)->Name("FilterKey/kernel_chip0");
BENCHMARK(Chip2)->Name("FilterKey/kernel_chip2");
BENCHMARK(Chip3)->Name("FilterKey/kernel_chip3");
BENCHMARK(PlainBinary)->Name("FilterKey/plain_binary_search");
BENCHMARK(PlainLinear)->Name("FilterKey/plain_linear_search");
BENCHMARK(PlainBinary)->Name("FilterPacket/plain_binary_search");

}  // namespace

HALVERN_BENCH_MAIN()

// The policer reads the uptime; the benchmark runs on a clock of its own
// that advances one millisecond a reading (the readers are wrapped at link
// time), so refills do not depend on whether the kernel's clock runs.
static struct timeval bench_uptime = {1, 0};
extern "C" void __wrap_getmicrouptime(struct timeval *tv) {
  bench_uptime.tv_usec += 1000;
  if (bench_uptime.tv_usec >= 1000000) {
    bench_uptime.tv_usec -= 1000000;
    bench_uptime.tv_sec++;
  }
  *tv = bench_uptime;
}
extern "C" void __wrap_microtime(struct timeval *tv) { __wrap_getmicrouptime(tv); }
