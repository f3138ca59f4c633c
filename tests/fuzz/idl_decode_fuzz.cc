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

#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"

namespace {

// The input being run, for the report of a failure.
const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "idl_decode_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%s%02x", i % 4 == 3 ? " " : "", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

struct tracker {
  std::map<void *, uint32_t> live;
  uint32_t calls = 0;
  uint32_t fail_at = UINT32_MAX;
};

void *t_alloc(uint32_t size, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  if (t->calls++ == t->fail_at) return nullptr;
  void *p = malloc(size ? size : 1);
  memset(p, 0xA5, size);
  t->live[p] = size;
  return p;
}

void t_release(void *p, void *ctx) {
  auto *t = static_cast<tracker *>(ctx);
  auto it = t->live.find(p);
  if (it == t->live.end()) die("release of a block that is not live");
  free(p);
  t->live.erase(it);
}

// One decoder entry and its companions, over an opaque record.
struct entry {
  const char *name;
  const idl_record *desc;
  bool tlv;
};

const entry entries[] = {
    {"rts_msg tlv", &idl_desc_rts_msg, true},
    {"rts_msg idr", &idl_desc_rts_msg, false},
    {"rts_msg_info tlv", &idl_desc_rts_msg_info, true},
    {"rts_msg_info idr", &idl_desc_rts_msg_info, false},
    {"sockaddr_idl tlv", &idl_desc_sockaddr_idl, true},
    {"sockaddr_idl idr", &idl_desc_sockaddr_idl, false},
};
constexpr uint32_t n_entries = sizeof entries / sizeof entries[0];

int32_t decode(const entry &e, void *rec, void *mask, const uint8_t *d, uint32_t n, tracker *t) {
  const idl_record *r = e.desc;
  if (e.tlv)
    return r->tlv_decode ? r->tlv_decode(rec, mask, d, n, t_alloc, t)
                         : idl_tlv_decode(r, rec, mask, d, n, t_alloc, t);
  return r->idr_decode ? r->idr_decode(rec, d, n, t_alloc, t) : idl_idr_decode(r, rec, d, n, t_alloc, t);
}

std::vector<uint8_t> encode(const entry &e, const void *rec, const void *mask) {
  const idl_record *r = e.desc;
  auto enc = [&](void *buf, uint32_t size) {
    if (e.tlv)
      return r->tlv_encode ? r->tlv_encode(rec, mask, buf, size) : idl_tlv_encode(r, rec, mask, buf, size);
    return r->idr_encode ? r->idr_encode(rec, buf, size) : idl_idr_encode(r, rec, buf, size);
  };
  uint32_t n = enc(nullptr, 0);
  std::vector<uint8_t> b(n);
  if (enc(b.data(), n) != n) die("measuring and encoding disagree");
  return b;
}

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
  uint8_t *copy = static_cast<uint8_t *>(malloc(in.empty() ? 1 : in.size()));
  if (!in.empty()) memcpy(copy, in.data(), in.size());
  int32_t r = decode(e, rec, mask, copy, static_cast<uint32_t>(in.size()), t);
  free(copy);
  return r;
}

void run(const uint8_t *data, size_t size) {
  if (size < 3) return;
  cur_data = data;
  cur_size = size;
  const entry &e = entries[data[0] % n_entries];
  tracker t;
  if (data[1] != 0xFF) t.fail_at = data[1];
  bool with_mask = e.tlv && (data[2] & 1);
  std::vector<uint8_t> in(data + 3, data + size);

  std::vector<uint8_t> rec(e.desc->size), mask(e.desc->map);
  void *m = with_mask ? mask.data() : nullptr;
  int32_t n = decode_copy(e, rec.data(), m, in, &t);
  if (n > static_cast<int32_t>(in.size())) die("consumed more than the input");
  if (n > 0 && t.fail_at == UINT32_MAX) {
    std::vector<uint8_t> once = encode(e, rec.data(), m);
    tracker t2;
    std::vector<uint8_t> rec2(e.desc->size), mask2(e.desc->map);
    void *m2 = with_mask ? mask2.data() : nullptr;
    int32_t n2 = decode_copy(e, rec2.data(), m2, once, &t2);
    // An empty TLV union value decodes to the discriminant all ones, which
    // has no member when it is read again.
    if (n2 != IDL_ENODECODER || !e.tlv) {
      if (n2 != static_cast<int32_t>(once.size())) die("a re-encoded message does not decode");
      if (encode(e, rec2.data(), m2) != once) die("re-encoding is not stable");
    }
    release(e, rec2.data(), m2, &t2);
    if (!t2.live.empty()) die("leak after the second decode");
  }
  release(e, rec.data(), m, &t);
  if (!t.live.empty()) die("leak");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

std::vector<uint8_t> seed(uint8_t sel, const std::vector<uint8_t> &msg) {
  std::vector<uint8_t> s = {sel, 0xFF, 1};
  s.insert(s.end(), msg.begin(), msg.end());
  return s;
}

// The golden encodings: a header with info elements in both forms, the
// elements alone and link-level and IPv4 addresses.
std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  static iftlv_opcode ops[2] = {{1, 2}, {3, 4}};
  static iftlv_type_id_idx_idl trip[2] = {{5, 1, 2}, {5, 3, 4}};
  static uint8_t bytes3[3] = {1, 2, 3};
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
  return out;
}

std::vector<uint8_t> mutate(std::vector<uint8_t> s, uint32_t &x) {
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int edits = 1 + next() % 4;
  for (int k = 0; k < edits && s.size() > 3; k++) {
    size_t at = 3 + next() % (s.size() - 3);
    switch (next() % 5) {
      case 0: s[at] ^= static_cast<uint8_t>(1u << (next() % 8)); break;
      case 1: s[at] = static_cast<uint8_t>(next()); break;
      case 2: s.resize(at); break;
      case 3: s.insert(s.begin() + at, static_cast<uint8_t>(next())); break;
      default: {
        uint32_t v = next() % 3 == 0 ? 0xFFFFFFF4u : next() % 64;
        if (at + 4 <= s.size()) memcpy(&s[at & ~size_t{3}], &v, 4);
      }
    }
  }
  if (next() % 4 == 0) s[1] = static_cast<uint8_t>(next() % 12);  // fail an allocation
  s[2] = static_cast<uint8_t>(next());
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  // idl_decode_fuzz [mutations per seed] [directory to write the seeds to]
  uint32_t rounds = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)) : 2000;
  auto all = seeds();
  if (argc > 2) {
    for (size_t i = 0; i < all.size(); i++) {
      char path[4096];
      snprintf(path, sizeof path, "%s/seed-%02zu", argv[2], i);
      FILE *f = fopen(path, "wb");
      if (!f) die("cannot write the corpus");
      fwrite(all[i].data(), 1, all[i].size(), f);
      fclose(f);
    }
  }
  uint32_t x = 0x9E3779B9u;
  for (auto &s : all) {
    run(s.data(), s.size());
    for (uint32_t i = 0; i < rounds; i++) {
      auto m = mutate(s, x);
      run(m.data(), m.size());
    }
  }
  printf("idl_decode_fuzz: %zu seeds, %u mutations each\n", all.size(), rounds);
  return 0;
}
#endif
