#pragma once
// Test fixtures for packet buffers: zone allocations that fail on demand, a
// settable uptime, chains of chosen shapes over known bytes, and a snapshot
// of everything an operation could leak.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/mbuf.h"
#include "sys/time.h"

namespace mbt {

// From the next zone allocation on, the nth no-wait one fails (0: none).
void fail_zone_nth(int n);
// No-wait zone allocations seen since the last fail_zone_nth.
int zone_nowait_seen();
// What getmicrouptime reports.
extern struct timeval uptime;

// Storage of read-only mbufs: host buffers, counted while held.
extern int driver_live;

struct counts {
  uint32_t mbufs, clusters;
  int64_t tags, refcnts;
  int driver_live;
  bool operator==(const counts &) const = default;
};
counts now();
std::string describe(const counts &c);

// The shapes the builder gives each mbuf of a chain.
enum kind { PLAIN, CLUSTER, SHARED, RDONLY };
struct seg {
  kind k;
  int len;
  int lead = 0;  // bytes left free before the data
};

// Bytes 0, 1, 2, ... (mod 251) of the given length.
std::vector<uint8_t> pattern(size_t n, int seed = 0);

// A chain holding `data` split as `segs` (lengths must add up); with hdr the
// first mbuf carries the packet header. Shared mbufs share their cluster
// with a keeper that the builder frees at release_keepers().
mbuf *build(const std::vector<seg> &segs, const std::vector<uint8_t> &data, bool hdr = true);
void release_keepers();

std::vector<uint8_t> bytes(const mbuf *m);
int chain_count(const mbuf *m);

// Every test starts and ends with the same counts.
class MbufTest : public ::testing::Test {
 protected:
  counts start_;
  void SetUp() override;
  void TearDown() override;
};

}  // namespace mbt
