// Fuzz target for what the channels read from outside: messages of the
// monitoring (19), flow-collector (25), flow-aggregator (28), blob (27)
// and asynchronous opaque (30) majors of any bytes into their receive
// handlers while queries and a blob statistics request are pending, and
// routing-socket monitoring configuration bodies (type 43) into
// set_monitoring_params.
//
// Input: records of a control byte, a subtype byte, a two-byte length and
// that many body bytes (fewer at the end of the input). Control bit 7
// names a blob or opaque message, whose other bits pfe_channel_fuzz_blob.h
// reads; otherwise bit 0 is a configuration body rather than a message,
// bit 1 the message's error byte set, bit 2 a collector message, bit 3 a
// message of a foreign major type, bit 4 an aggregator message; for a
// body, bits 1-2 the operation's low bits.
//
// Every result is 0, 2, 22 or 45; afterwards no buffer is held and no
// query slot or request is left beyond those the input started with.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "netpfe/pfe_aggr.h"
#include "netpfe/pfe_cp.h"
#include "netpfe/pfe_monitor.h"
#include "netpfe/pfe_peer.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "pfe_channel_fuzz_blob.h"

namespace {

fuzz::input_log input_log("pfe_channel_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

int64_t held() { return mbuf_buffers_in_use(); }

uint32_t results[4];
constexpr int kPending = 4;

int slot_of(int result) {
  switch (result) {
    case 0: return 0;
    case ENOENT: return 1;
    case EINVAL: return 2;
    case EOPNOTSUPP: return 3;
    default: return -1;
  }
}

void set_up() {
  mbuf_zones_start();
  pfe_channel_blob::set_up();
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  kmem::log().clear();  // the kernel's messages of the last input
  const int64_t before = held();
  // Queries waiting in slots 0-3 (tag 0, no socket left to answer).
  int slot;
  for (int i = 0; i < kPending; i++)
    if (mon_query_alloc(&slot) != 0 || cp_query_alloc(&slot) != 0 || aggr_query_alloc(&slot) != 0)
      die("no query slot");
  pfe_channel_blob::pending blob = pfe_channel_blob::begin();
  if (blob.stats == nullptr || blob.query_req == nullptr) die("no request to wait");
  size_t off = 0;
  std::vector<uint8_t> msg;
  while (off + 4 <= size) {
    const uint8_t ctl = data[off];
    const uint8_t subtype = data[off + 1];
    size_t len = static_cast<size_t>(data[off + 2]) << 8 | data[off + 3];
    off += 4;
    len = std::min(len, size - off);
    int r;
    if (ctl & 0x80) {
      r = pfe_channel_blob::run_one(blob, static_cast<uint8_t>(ctl & 0x7f), subtype, data + off, len);
    } else if (ctl & 0x01) {
      msg.assign(data + off, data + off + len);
      struct mon_obj o = {};
      r = set_monitoring_params(msg.data(), static_cast<uint32_t>(msg.size()), &o, nullptr, nullptr,
                                1 + ((ctl >> 1) & 3));
      if (r == 0 && (o.p.nentries > MON_ENTRIES || o.p.bmbits > 128 || o.p.namelen > MON_NAME_MAX + 1))
        die("parameters beyond their room");
      if (r == 0 && get_monitoring_params(nullptr, &o) > 276 + 64 + 8 * 16 + 16 + 32) die("a message too long");
    } else {
      len = std::min<size_t>(len, IF_PFE_MSG_BUF_PAYLOAD);
      msg.assign(8 + len, 0);
      const bool cp = ctl & 0x04, aggr = ctl & 0x10;
      const uint16_t type = (ctl & 0x08) ? 20 : aggr ? AGGR_MAJOR : cp ? CP_MAJOR : 19;
      const struct ipc_msg_hdr h = {type, subtype, static_cast<uint16_t>(len), 0xa1,
                                    static_cast<uint8_t>((ctl & 0x02) ? subtype | 1 : 0)};
      memcpy(msg.data(), &h, 8);
      memcpy(msg.data() + 8, data + off, len);
      auto *m = reinterpret_cast<struct ipc_msg_hdr *>(msg.data());
      r = aggr ? aggr_pfe_msg_handler(m, 0) : cp ? cp_pfe_msg_handler(m, 0) : mon_pfe_msg_handler(m, 0);
    }
    off += len;
    const int s = slot_of(r);
    if (s < 0) die("a result other than 0, 2, 22 or 45");
    results[s]++;
  }
  if (mon_query_busy() != kPending || cp_query_busy() != kPending || aggr_query_busy() != kPending)
    die("a query slot taken or lost");
  if (!pfe_channel_blob::end(blob)) die("a blob query slot or request left");
  pfe_monitor_clear();
  cp_query_clear();
  aggr_query_clear();
  if (mon_query_busy() != 0 || cp_query_busy() != 0 || aggr_query_busy() != 0) die("a query slot left");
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
void set16(std::vector<uint8_t> &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
void set32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void record(std::vector<uint8_t> &s, uint8_t ctl, uint8_t subtype, const std::vector<uint8_t> &body) {
  s.push_back(ctl);
  s.push_back(subtype);
  put16(s, static_cast<uint32_t>(body.size()));
  s.insert(s.end(), body.begin(), body.end());
}
}  // namespace

int main(int argc, char **argv) {
  // pfe_channel_fuzz [random inputs]
  static constexpr uint8_t kSubtypes[] = {5, 8, 1, 2, 3, 4, 6, 19};
  static constexpr uint8_t kCpSubtypes[] = {15, 9, 10, 11, 12, 17, 18, 14};
  const uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s;
    for (uint32_t n = 1 + fuzz::next(x) % 4; n > 0; n--) {
      std::vector<uint8_t> body;
      if (fuzz::next(x) % 3 == 0) {
        // A blob or opaque message.
        static constexpr uint8_t kBlob[] = {17, 17, 17, 2, 4, 10, 7};
        static constexpr uint8_t kOpaque[] = {5, 11, 5, 11, 3, 7};
        const bool opaque = fuzz::next(x) % 2;
        const uint8_t ctl = static_cast<uint8_t>((opaque ? 0x04 : 0) | (fuzz::next(x) % 3 ? 0x08 : 0) |
                                                 (fuzz::next(x) % 4) << 4 | (fuzz::next(x) % 10 == 0 ? 0x02 : 0));
        const uint8_t subtype = fuzz::next(x) % 6 == 0 ? static_cast<uint8_t>(fuzz::next(x))
                                : opaque               ? kOpaque[fuzz::next(x) % 6]
                                                       : kBlob[fuzz::next(x) % 7];
        if (!opaque) {
          // A statistics reply: the fixed part, mostly whole, and a part
          // whose total, offset and length are mostly small.
          const size_t fixed = fuzz::next(x) % 4 ? 280 : fuzz::next(x) % 300;
          body.assign(fixed, 0);
          for (auto &b : body)
            if (fuzz::next(x) % 16 == 0) b = static_cast<uint8_t>(fuzz::next(x));
          if (body.size() >= 28) {
            body[0] = 0;
            body[1] = fuzz::next(x) % 4 ? 10 : static_cast<uint8_t>(fuzz::next(x));
            const uint16_t total = static_cast<uint16_t>(fuzz::next(x) % 64);
            const uint16_t part_off = static_cast<uint16_t>(fuzz::next(x) % 3 ? 0 : fuzz::next(x) % 64);
            const uint16_t part = static_cast<uint16_t>(fuzz::next(x) % 48);
            for (auto [at, v] : {std::pair<size_t, uint16_t>{22, total}, {24, part_off}, {26, part}}) {
              body[at] = static_cast<uint8_t>(v >> 8);
              body[at + 1] = static_cast<uint8_t>(v);
            }
            for (size_t j = 0; j < static_cast<size_t>(fuzz::next(x) % 3 ? part : fuzz::next(x) % 80); j++)
              body.push_back(static_cast<uint8_t>(fuzz::next(x)));
          }
        } else {
          for (size_t j = 0, n2 = fuzz::next(x) % 40; j < n2; j++) body.push_back(static_cast<uint8_t>(fuzz::next(x)));
        }
        record(s, static_cast<uint8_t>(ctl | 0x80), subtype, body);
        continue;
      }
      if (fuzz::next(x) % 2) {
        // A configuration body: the counts and lengths mostly small, the
        // variable part of any size around them.
        body.assign(276 + fuzz::next(x) % 200, 0);
        for (auto &b : body)
          if (fuzz::next(x) % 8 == 0) b = static_cast<uint8_t>(fuzz::next(x));
        set32(body, 8, fuzz::next(x) % 4 ? static_cast<uint32_t>(body.size()) : fuzz::next(x) % 600);
        set32(body, 80, fuzz::next(x) % 10);
        set16(body, 84, static_cast<uint16_t>(fuzz::next(x) % 70));
        for (int d = 0; d < 8; d++) set32(body, 216 + 4 * d, fuzz::next(x) % 140);
        set16(body, 272, static_cast<uint16_t>(fuzz::next(x) % 140));
        set16(body, 274, static_cast<uint16_t>(fuzz::next(x) % 40));
        record(s, static_cast<uint8_t>(1 | (fuzz::next(x) & 6)), 0, body);
        continue;
      }
      const uint32_t which = fuzz::next(x) % 3;  // monitoring, collector, aggregator
      const bool cp = which == 1, aggr = which == 2;
      const uint8_t subtype = fuzz::next(x) % 5 == 0 ? static_cast<uint8_t>(fuzz::next(x))
                              : aggr                 ? static_cast<uint8_t>(fuzz::next(x) % 4 ? 7 : 6)
                              : cp                   ? kCpSubtypes[fuzz::next(x) % 8]
                                                     : kSubtypes[fuzz::next(x) % 8];
      const size_t n200 = fuzz::next(x) % 3 ? (aggr ? 800 : cp ? 524 : 200) : fuzz::next(x) % 900;
      for (size_t j = 0; j < n200; j++) body.push_back(fuzz::next(x) % 3 ? 0 : static_cast<uint8_t>(fuzz::next(x)));
      // A pending slot and tag 0, mostly.
      if (aggr && body.size() >= 352 && fuzz::next(x) % 2) {
        memset(body.data() + 336, 0, 4);
        memset(body.data() + 348, 0, 4);
        body[339] = static_cast<uint8_t>(fuzz::next(x) % 6);
      } else if (!aggr) {
        const size_t at = cp ? 516 : 12, width = cp ? 4 : 2;
        if (body.size() >= at + 2 * width && fuzz::next(x) % 2) {
          memset(body.data() + at, 0, 2 * width);
          body[at + width - 1] = static_cast<uint8_t>(fuzz::next(x) % 6);
        }
      }
      const uint8_t ctl = static_cast<uint8_t>((cp ? 4 : 0) | (aggr ? 0x10 : 0) | (fuzz::next(x) % 8 == 0 ? 2 : 0) |
                                               (fuzz::next(x) % 10 == 0 ? 8 : 0));
      record(s, ctl, subtype, body);
    }
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("pfe_channel_fuzz: %u inputs; results 0 %u, 2 %u, 22 %u, 45 %u\n", rounds, results[0], results[1],
         results[2], results[3]);
  return 0;
}
#endif
