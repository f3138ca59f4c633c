// Fuzz target for the policy data of executables: the validation of
// capability and resource data as attached, then the evaluation of every
// limit it holds in the test mode and both bound modes.
//
// Input: byte 0 chooses the data kind (bit 0: resource data) and the value
// under test (bits 1-7); the rest is the data, copied into a block of
// exactly its size so that the sanitizers see any read past it. Validated
// data must keep the records the walk finds inside the block, and no
// evaluation may read outside it.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds with seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"

#include "kmem_hooks.h"
#include "sys/fileassoc.h"
#include "sys/policy_eng.h"

namespace {

uint32_t accepted, evaluated;

void evaluate_all(const uint8_t *data, size_t size, bool resource, int64_t x) {
  const uint8_t *end = data + size;
  size_t head = resource ? 5 : 3;
  if (size < head || data[head - 1] == 0) return;
  for (const uint8_t *rec = data; rec != nullptr; rec = policy_eng_next_record(rec, end, resource)) {
    const uint8_t *block = policy_eng_record_limits(rec, end, resource);
    for (const uint8_t *l = block; l != nullptr; l = policy_eng_next_limit(l, end)) {
      for (uint8_t kind : {uint8_t{PE_KIND_32}, uint8_t{PE_KIND_64}}) {
        pe_result var = {kind, static_cast<uint32_t>(x), static_cast<uint32_t>(static_cast<uint64_t>(x) >> 32)};
        (void)policy_eng_eval_limit(l, end, &var, PE_MODE_TEST, nullptr);
        for (int mode : {PE_MODE_HIGH, PE_MODE_LOW}) {
          pe_result acc = var;
          (void)policy_eng_eval_limit(l, end, &var, mode, &acc);
        }
        evaluated++;
      }
    }
  }
}

void run(const uint8_t *in, size_t size) {
  if (size < 1) return;
  bool resource = in[0] & 1;
  int64_t x = static_cast<int8_t>(in[0]) >> 1;
  size_t n = size - 1;
  auto *copy = static_cast<uint8_t *>(::malloc(n == 0 ? 1 : n));
  memcpy(copy, in + 1, n);
  void *data = copy, *to_free = nullptr;
  size_t len = n;
  int error = resource ? policy_eng_add_resources(&data, &len, FILEASSOC_LEVEL_FILE, &to_free)
                       : policy_eng_add_capabilities(&data, &len, FILEASSOC_LEVEL_FILE, &to_free);
  if (error == 0) {
    if (data != copy || len != n) {
      fprintf(stderr, "policy_data_fuzz: accepted data moved or resized\n");
      abort();
    }
    accepted++;
    evaluate_all(copy, n, resource, x);
  } else if (data != nullptr || len != 0 || to_free != copy) {
    fprintf(stderr, "policy_data_fuzz: refused data not handed back\n");
    abort();
  }
  ::free(copy);
}

using bytes = std::vector<uint8_t>;

// Seeds: a capability with a port limit and a resource with two limits and
// permissions, both in loaded form, each preceded by the form byte.
std::vector<fuzz::Input> seeds() {
  // "bind-low-ports" with "port": and(x <= 1023, x >= 512).
  bytes cap = {0, 0, 14};
  const char *name = "bind-low-ports";
  cap.insert(cap.end(), name, name + 14);
  cap.insert(cap.end(), {0, 0, 0});
  size_t block = cap.size();
  cap[0] = static_cast<uint8_t>(block);
  cap.insert(cap.end(), {0, 0, 1, 4, 'p', 'o', 'r', 't', 0, 0, 0, 0});
  cap[block] = static_cast<uint8_t>(cap.size() - block);
  cap.insert(cap.end(), {2, 0, 7, 253, 1, 0xff, 3, 0, 0, 0, 5, 253, 1, 0, 2, 0, 0});
  cap.insert(cap.begin(), 0x14);

  // "/process/cpu" with "time" (64-bit, x < 2^33) and "priority" (x == 5), "get" "change".
  bytes res = {0, 0, 0, 0, 12};
  const char *path = "/process/cpu";
  res.insert(res.end(), path, path + 12);
  res.insert(res.end(), {0, 0, 0, 0, 0});
  res[2] = static_cast<uint8_t>(res.size());
  res.insert(res.end(), {3, 'g', 'e', 't', 6, 'c', 'h', 'a', 'n', 'g', 'e', 0});
  block = res.size();
  res[0] = static_cast<uint8_t>(block);
  res.insert(res.end(), {0, 0, 2, 4, 't', 'i', 'm', 'e', 0, 0, 1, 8, 'p', 'r', 'i', 'o', 'r', 'i', 't', 'y', 0, 0, 0, 0});
  res[block] = static_cast<uint8_t>(res.size() - block);
  res.insert(res.end(), {6, 253, 2, 0, 0, 0, 0, 2, 0, 0, 0});
  res[block + 8] = static_cast<uint8_t>(res.size() - block);
  res.insert(res.end(), {1, 0, 3, 253, 1, 5, 0, 0, 0, 0, 0});
  res.insert(res.begin(), 0x0b);
  return {cap, res};
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // policy_data_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 3000);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds(), rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 0, 64); });
  printf("policy_data_fuzz: %u accepted, %u limits evaluated\n", accepted, evaluated);
  return accepted > 0 && evaluated > 0 ? 0 : 1;
}
#endif
