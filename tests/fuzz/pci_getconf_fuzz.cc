// Fuzz target for the PCI listing: the request a program hands /dev/pci
// (offset, generation, lengths and counts) and its patterns, over a list
// of functions, through the kernel listing that the device's request
// shares its steps with, and every pattern through the matcher.
//
// Input: byte 0 the number of functions (low 3 bits) and byte 1 how far
// the list's generation is from the request's (0: the same); then 40 bytes
// of listing entry per function; then the 36-byte request; the rest are
// patterns. The listing must copy no more entries than the buffer holds,
// only entries a pattern matches, and end with a status it documents.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeds and seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "dev/pci/pciio.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "pci_getconf_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 600; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

constexpr size_t kMaxFuncs = 7, kMaxPatterns = 16, kEntry = sizeof(struct pci_conf_entry);
constexpr size_t kPattern = sizeof(struct pci_match_conf), kRequest = sizeof(struct pci_getconf_req);

// Kernel callers pass kernel memory, which the request's 32-bit words
// reach: these live in the program's own data.
struct pci_dev_rec recs[kMaxFuncs];
struct pci_match_conf patterns[kMaxPatterns];
struct pci_conf_entry matches[kMaxFuncs + 1];

void run(const uint8_t *d, size_t n) {
  cur_data = d, cur_size = n;
  if (n < 2) return;
  if (pci_req_addr(matches) != reinterpret_cast<uintptr_t>(matches)) die("the program's data lie above 4 GiB");
  size_t nfuncs = d[0] & 7, at = 2;
  if (n < at + nfuncs * kEntry + kRequest) return;
  memset(recs, 0, sizeof recs);
  pci_devq.first = nullptr, pci_devq.last = &pci_devq.first;
  for (size_t i = 0; i < nfuncs; i++, at += kEntry) {
    memcpy(&recs[i].conf, d + at, kEntry);
    *pci_devq.last = &recs[i];
    pci_devq.last = &recs[i].next;
  }
  pci_numdevs = static_cast<uint32_t>(nfuncs);
  struct pci_getconf_req req;
  memcpy(&req, d + at, kRequest);
  at += kRequest;
  pci_generation = req.generation + d[1];
  size_t npat = (n - at) / kPattern;
  if (npat > kMaxPatterns) npat = kMaxPatterns;
  memcpy(patterns, d + at, npat * kPattern);
  // A kernel caller's buffers are as long as it says: at most the ones here.
  if (req.num_patterns > npat) req.num_patterns = static_cast<uint32_t>(npat);
  if (req.match_buf_len > sizeof matches) req.match_buf_len = sizeof matches;
  req.patterns = pci_req_addr(patterns);
  req.matches = pci_req_addr(matches);
  memset(matches, 0xa5, sizeof matches);
  const struct pci_getconf_req in = req;

  int error = pci_get_bulk_dev_info(&req);
  if (error != 0 && error != EINVAL) die("an error the listing does not give");
  if (req.status > PCI_GETCONF_ERROR) die("an unknown status");
  if ((error == EINVAL) != (req.status == PCI_GETCONF_ERROR)) die("an argument error without its status");
  if (req.num_matches > in.match_buf_len / kEntry || req.num_matches > nfuncs) die("more entries than room");
  if (req.status == PCI_GETCONF_ERROR || req.status == PCI_GETCONF_LIST_CHANGED) {
    if (req.num_matches != 0) die("entries with an error or a changed list");
  }
  for (uint32_t i = 0; i < req.num_matches; i++) {
    bool found = false;
    for (size_t k = 0; k < nfuncs && !found; k++) found = memcmp(&matches[i], &recs[k].conf, kEntry) == 0;
    if (!found) die("an entry that is not on the list");
    if (in.num_patterns != 0 && pci_conf_match(patterns, static_cast<int>(in.num_patterns), &matches[i]) != 0)
      die("an entry no pattern matches");
  }
  if (req.status == PCI_GETCONF_MORE_DEVS && req.offset >= nfuncs) die("more to come past the end");
  // Every function against every pattern count.
  for (size_t k = 0; k < nfuncs; k++)
    for (int c = -1; c <= static_cast<int>(npat); c++) {
      int r = pci_conf_match(patterns, c, &recs[k].conf);
      if (r != 0 && r != 1) die("a match result other than 0 or 1");
    }
  pci_devq.first = nullptr, pci_devq.last = &pci_devq.first;
  pci_numdevs = 0;
}

}  // namespace

extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }
extern "C" int __wrap_halvern_vprintf(const char *, va_list) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
void put(fuzz::Input &in, const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  in.insert(in.end(), b, b + n);
}

// Functions 0:0.0 .. 0:(n-1).0 of vendors 0x1000 + i, the request, patterns.
fuzz::Input seed(int n, uint8_t gen_delta, struct pci_getconf_req req, std::vector<struct pci_match_conf> pats) {
  fuzz::Input in = {static_cast<uint8_t>(n), gen_delta};
  for (int i = 0; i < n; i++) {
    struct pci_conf_entry e = {};
    e.pc_dev = static_cast<uint8_t>(i), e.pc_vendor = static_cast<uint16_t>(0x1000 + i), e.pc_class = 2;
    if (i == 1) strcpy(e.pd_name, "em");
    put(in, &e, sizeof e);
  }
  req.num_patterns = static_cast<uint32_t>(pats.size());
  if (req.pat_buf_len == 0) req.pat_buf_len = static_cast<uint32_t>(pats.size() * kPattern);
  put(in, &req, sizeof req);
  for (const auto &p : pats) put(in, &p, sizeof p);
  return in;
}
}  // namespace

int main(int argc, char **argv) {
  // pci_getconf_fuzz [rounds]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  struct pci_match_conf vendor = {}, name = {}, never = {};
  vendor.flags = PCI_GETCONF_MATCH_VENDOR, vendor.pc_vendor = 0x1002;
  name.flags = PCI_GETCONF_MATCH_NAME | PCI_GETCONF_MATCH_CLASS, name.pc_class = 2;
  strcpy(name.pd_name, "em");
  struct pci_getconf_req all = {}, piece = {}, later = {}, wrong = {};
  all.match_buf_len = 7 * kEntry;
  piece.match_buf_len = 100;
  later.match_buf_len = 100, later.offset = 2;
  wrong.match_buf_len = 100, wrong.pat_buf_len = 35;
  std::vector<fuzz::Input> seeds = {
      seed(4, 0, all, {}),         seed(4, 0, piece, {}),         seed(5, 0, later, {}),
      seed(5, 1, later, {}),       seed(6, 0, all, {vendor, name}), seed(3, 0, all, {never, vendor}),
      seed(4, 0, wrong, {vendor}), seed(0, 0, all, {}),
  };
  uint32_t x = fuzz::kSeed;
  for (const fuzz::Input &s : seeds) {
    LLVMFuzzerTestOneInput(s.data(), s.size());
    for (uint32_t i = 0; i < rounds / seeds.size(); i++) {
      fuzz::Input v = fuzz::mutate(s, x);
      LLVMFuzzerTestOneInput(v.data(), v.size());
    }
  }
  printf("pci_getconf_fuzz: %zu seeds, %u mutations\n", seeds.size(), rounds);
  return 0;
}
#endif
