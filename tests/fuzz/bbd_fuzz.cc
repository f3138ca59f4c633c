// Fuzz target for the blade-bay text a blade chassis's management module
// publishes: the parser of its text and hexadecimal forms. Each input is
// checked against what the parser promises: a result of 1, 0 or -1; a
// valid result leaves decoded bytes inside their ranges, an empty text
// gives 0, a failure leaves a message and the decoded bytes as they were;
// the message always fits its buffer.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the committed corpus and seeded mutations, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "platform/qrv_re.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;
uint32_t accepted;

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "bbd_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

void run(const uint8_t *data, size_t size) {
  cur_data = data, cur_size = size;
  std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  memset(pollix_data, 0xee, sizeof pollix_data);
  int r = drovik_parse_bbd_string(text.c_str());
  if (strnlen(BBD_error_msg, sizeof BBD_error_msg) == sizeof BBD_error_msg) die("message overruns");
  if (r == 0) {
    if (!text.empty()) die("0 for a text");
    return;
  }
  if (r == -1) {
    if (BBD_error_msg[0] == '\0') die("failure without a message");
    for (uint8_t b : pollix_data)
      if (b != 0xee) die("failure changed the data");
    return;
  }
  if (r != 1) die("result");
  if (BBD_error_msg[0] != '\0') die("message on success");
  const uint8_t *d = pollix_data;
  if (d[0] != 1 || d[1] < 1 || d[1] > 4 || d[2] < 1 || d[2] > 3 || (d[3] != 7 && d[3] != 8) || d[4] < 1 ||
      d[4] > 30 || d[5] < 1 || d[5] > 12 || d[6] > 12 || d[5] == d[6] || d[7] > 1)
    die("decoded bytes out of range");
  accepted++;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // bbd_fuzz [random inputs] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  std::vector<fuzz::Input> corpus;
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  for (const auto &s : corpus) run(s.data(), s.size());
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  const char *const pieces[] = {"V", "v", "DROVIK", "drovik", "SD", "PSD", "REP", "REB", "PRDT", "-", "0", "1",
                                "2", "3", "12", "30", "960", "640", "320", "ff", "x", ""};
  for (uint32_t i = 0; i < rounds; i++) {
    std::string s;
    size_t n = 1 + next() % 24;
    for (size_t k = 0; k < n; k++) s += pieces[next() % (sizeof pieces / sizeof pieces[0])];
    run(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    if (!corpus.empty()) {
      fuzz::Input m = fuzz::mutate(corpus[i % corpus.size()], x);
      run(m.data(), m.size());
    }
  }
  printf("bbd_fuzz: %zu corpus files, %u random inputs, %u accepted\n", files, rounds, accepted);
  return 0;
}
#endif
