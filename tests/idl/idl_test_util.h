#pragma once
// Shared pieces of the codec tests: a tracking allocator for the decoders'
// callbacks, byte builders for expected encodings, and the generic harness
// that checks any record described by its descriptor.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "idl/idl_runtime.h"

namespace idltest {

using bytes = std::vector<uint8_t>;

// Little-endian u32 words, the unit most expected encodings are written in.
inline bytes W(std::initializer_list<uint32_t> words) {
  bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}
inline bytes B(std::initializer_list<int> v) {
  bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
inline bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string hex(const bytes &b);

// Allocator callbacks that know every block they handed out: fresh memory
// is poisoned, the k-th allocation can be made to fail, and a release of a
// block that is not live is recorded as an error.
struct tracker {
  std::map<void *, uint32_t> live;
  uint32_t calls = 0;
  uint32_t fail_at = UINT32_MAX;  // index of the allocation that fails
  uint32_t bad_releases = 0;
  uint32_t releases = 0;

  ~tracker();
  static void *alloc(uint32_t size, void *ctx);
  static void release(void *p, void *ctx);
  void *take(uint32_t size) { return alloc(size, this); }
};

// Encodes to an exact buffer.
bytes tlv(const idl_record *r, const void *rec, const void *mask);
bytes idr(const idl_record *r, const void *rec);

// Decodes from an exact-size heap copy, so reading past it is caught.
int32_t tlv_decode(const idl_record *r, void *rec, void *mask, const bytes &in, tracker *t);
int32_t idr_decode(const idl_record *r, void *rec, const bytes &in, tracker *t);

// Builds random records and masks after a descriptor. Variable parts come
// from the tracker, whose release callback frees them again.
struct generator {
  std::mt19937 rng;
  tracker *t;
  int depth = 0;
  explicit generator(uint32_t seed, tracker *tr) : rng(seed), t(tr) {}
  uint32_t below(uint32_t n) { return n ? rng() % n : 0; }
  void fill(const idl_record *r, void *rec);
  void fill_mask(const idl_record *r, const void *rec, void *mask);
};

// Field-by-field equality of two records after a descriptor.
bool same(const idl_record *r, const void *a, const void *b, std::string *why);

// Runs every generic check on one record type; failures are reported with
// the record's name through GoogleTest.
void check_record(const idl_record *r, uint32_t seed, int rounds);

}  // namespace idltest
