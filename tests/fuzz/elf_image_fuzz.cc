// Fuzz target for the ELF32 activator's reading of an image's first page:
// the header checks, the program headers' place, the interpreter name and
// the brand lookup. The activator stops where it would replace the address
// space (exec_new_vmspace is wrapped and refuses), so every input ends
// before anything is mapped; what it decided is checked against a plain
// model: the status, and for an accepted image the ABI of the chosen brand.
//
// Input: the first page of the file (zero beyond the input). The brand
// table holds the two system brands and a test brand of another machine
// with brand number 3 and an interpreter path of its own, so that shared
// objects and the interpreter pass are reached.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the committed corpus and seeded random inputs, for ctest.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "sys/imgact.h"
#include "sys/imgact_elf.h"
#include "sys/sysent.h"

namespace {

constexpr int kStopped = 9999;  // what the wrapped exec_new_vmspace returns
const struct sysentvec *chosen;

fuzz::input_log input_log("elf_image_fuzz");
uint32_t reached;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr int kTestMachine = 62;
struct sysentvec test_sysvec = {};
Elf32_Brandinfo test_brand = {3, kTestMachine, nullptr, nullptr, "/lib/ld-test.so.1", &test_sysvec, nullptr};

template <typename T>
T get(const std::vector<uint8_t> &page, size_t off) {
  T v;
  memcpy(&v, page.data() + off, sizeof v);
  return v;
}

struct brand_model {
  int brand, machine;
  const char *compat, *interp;
  const struct sysentvec *sv;
};
const brand_model brands[] = {
    {9, 3, "Halvern", "/libexec/ld-elf.so.1", &elf32_halvern_sysvec},
    {9, 3, "Halvern", "/usr/libexec/ld-elf.so.1", &elf32_halvern_sysvec},
    {3, kTestMachine, nullptr, "/lib/ld-test.so.1", &test_sysvec},
};

const brand_model *find_brand(const std::vector<uint8_t> &page, const char *interp) {
  uint16_t machine = get<uint16_t>(page, 18);
  for (const brand_model &b : brands) {
    if (b.machine != machine) continue;
    if (page[7] == b.brand) return &b;
    if (b.compat != nullptr && memcmp(&page[8], b.compat, strlen(b.compat)) == 0) return &b;
  }
  if (interp != nullptr)
    for (const brand_model &b : brands)
      if (b.machine == machine && strcmp(interp, b.interp) == 0) return &b;
  for (const brand_model &b : brands)
    if (b.machine == machine && b.brand == 9) return &b;
  return nullptr;
}

int expect(const std::vector<uint8_t> &page, const struct sysentvec **sv) {
  if (page[0] != 0x7f || page[1] != 'E' || page[2] != 'L' || page[3] != 'F') return -1;
  if (page[4] != 1 || page[5] != 1 || page[6] != 1) return -1;
  uint16_t type = get<uint16_t>(page, 16), machine = get<uint16_t>(page, 18);
  if (get<uint32_t>(page, 20) != 1 || get<uint16_t>(page, 42) != 32) return -1;
  if (machine != 3 && machine != kTestMachine) return -1;
  if (type != 2 && type != 3) return -1;
  uint64_t phoff = get<uint32_t>(page, 28), phnum = get<uint16_t>(page, 44);
  if (phoff > 4096 || phoff + 32 * phnum > 4096) return ENOEXEC;
  const char *interp = nullptr;
  for (uint64_t i = 0; i < phnum; i++) {
    size_t ph = static_cast<size_t>(phoff + 32 * i);
    if (get<uint32_t>(page, ph) != 3) continue;
    uint64_t off = get<uint32_t>(page, ph + 4), filesz = get<uint32_t>(page, ph + 16);
    if (filesz == 0 || filesz > 1024 || off + filesz > 4096) return ENOEXEC;
    const char *name = reinterpret_cast<const char *>(page.data() + off);
    if (std::string(name, filesz).find('\0') == std::string::npos) return ENOEXEC;
    interp = name;
    break;
  }
  const brand_model *b = find_brand(page, interp);
  if (b == nullptr) return ENOEXEC;
  if (type == 3 && b->brand != 3) return ENOEXEC;
  *sv = b->sv;
  return kStopped;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  std::vector<uint8_t> page(4096 + 1024, 0);  // a guard beyond the page that must stay unread
  memcpy(page.data(), data, size < 4096 ? size : 4096);
  std::vector<uint8_t> first(page.begin(), page.begin() + 4096);
  struct image_params imgp = {};
  imgp.image_header = reinterpret_cast<const char *>(page.data());
  chosen = nullptr;
  const struct sysentvec *want = nullptr;
  int expected = expect(first, &want);
  int status = exec_elf32_imgact(&imgp);
  if (status != expected) die("status differs from the model");
  if (status == kStopped) {
    reached++;
    if (chosen != want) die("brand's ABI");
  }
}

void set_up() {
  static bool done;
  if (done) return;
  done = true;
  if (elf32_insert_brand_entry(&halvern_brand_info) != 0 || elf32_insert_brand_entry(&halvern_brand_oinfo) != 0 ||
      elf32_insert_brand_entry(&test_brand) != 0)
    die("brand table");
}

}  // namespace

extern "C" int __wrap_exec_new_vmspace(struct image_params *, struct sysentvec *sv) {
  chosen = sv;
  return kStopped;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  set_up();
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {
// A valid executable header with n program headers at phoff, the first
// one naming an interpreter when interp is set.
std::vector<uint8_t> seed(uint32_t phoff, uint16_t n, const char *interp) {
  std::vector<uint8_t> s(4096, 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 9};
  memcpy(s.data(), ident, sizeof ident);
  auto put16 = [&s](size_t o, uint16_t v) { memcpy(&s[o], &v, 2); };
  auto put32 = [&s](size_t o, uint32_t v) { memcpy(&s[o], &v, 4); };
  put16(16, 2), put16(18, 3), put32(20, 1), put32(24, 0x08048080), put32(28, phoff);
  put16(40, 52), put16(42, 32), put16(44, n);
  if (interp != nullptr && n > 0) {
    put32(phoff, 3), put32(phoff + 4, 0x200), put32(phoff + 16, static_cast<uint32_t>(strlen(interp) + 1));
    strcpy(reinterpret_cast<char *>(&s[0x200]), interp);
  }
  return s;
}
}  // namespace

int main(int argc, char **argv) {
  // elf_image_fuzz [random inputs] [corpus directory]
  set_up();
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> corpus;
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  for (const auto &s : corpus) run(s.data(), s.size());
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  const char *interps[] = {nullptr, "/lib/ld-test.so.1", "/libexec/ld-elf.so.1", "/x"};
  // Seeded mutations of valid headers: a few bytes of the header, the
  // program-header table or the interpreter name changed at a time.
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s = seed(52 + 32 * (next() % 4), static_cast<uint16_t>(1 + next() % 4), interps[i % 4]);
    int flips = 1 + next() % 3;
    for (int k = 0; k < flips; k++) {
      uint32_t r = next();
      size_t where = r % 3 == 0 ? r % 52 : r % 3 == 1 ? 52 + r % 160 : 0x200 + r % 24;
      s[where] = static_cast<uint8_t>(r % 5 == 0 ? 0 : r % 5 == 1 ? 3 : r % 5 == 2 ? 62 : next());
    }
    run(s.data(), 64 + next() % 4032);
  }
  printf("elf_image_fuzz: %zu corpus files, %u random inputs, %u reached the new address space\n", files, rounds,
         reached);
  return 0;
}
#endif
