// Fuzz target for the core-file name template expander: random templates
// (kern.corefile is set by the administrator, but the names and host name
// it pulls in come from programs) against random command and host names.
//
// Input: byte 0 picks compression (bit 0) and the lengths of the command
// name (bits 1-5, up to 19) and host name (bits 6-7 times 20); then the
// command name, the host name, and the template (at most 1,024 bytes).
// The result is checked against a plain model of the expansion: no name
// when the expansion would pass 1,023 bytes (1,020 with the ".gz" suffix),
// otherwise exactly the model's string. The index is never searched (no
// cores are kept), so no file is touched.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"
#include "kmem_hooks.h"
#include "sys/imgact_elf.h"
#include "sys/malloc.h"
#include "sys/mib.h"
#include "sys/proc.h"
#include "sys/signalvar.h"

extern "C" void halvern_free(void *addr, struct malloc_type *type);

namespace {

fuzz::input_log input_log("corename_fuzz");
uint32_t named;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

struct proc fuzz_proc;
struct thread fuzz_thread;
constexpr uid_t kUid = 4242;

std::string model(const std::string &tmpl, const std::string &name, pid_t pid) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); i++) {
    if (tmpl[i] != '%') {
      out += tmpl[i];
      continue;
    }
    if (++i == tmpl.size()) break;
    switch (tmpl[i]) {
      case '%': out += '%'; break;
      case 'H': out += hostname; break;
      case 'I': out += '0'; break;
      case 'N': out += name; break;
      case 'P': out += std::to_string(pid); break;
      case 'U': out += std::to_string(kUid); break;
      default: break;
    }
  }
  return out;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size == 0) return;
  const bool compress = data[0] & 1;
  size_t name_len = (data[0] >> 1) & 0x1f;
  size_t host_len = static_cast<size_t>(data[0] >> 6) * 20;
  if (name_len > 19) name_len = 19;
  size_t at = 1;
  auto take = [&](size_t n) {
    std::string s;
    for (; n > 0 && at < size; n--, at++)
      if (data[at] != 0) s += static_cast<char>(data[at]);
    return s;
  };
  std::string name = take(name_len), host = take(host_len);
  std::string tmpl;
  for (; at < size && tmpl.size() < sizeof corefilename - 1; at++)
    if (data[at] != 0) tmpl += static_cast<char>(data[at]);

  memcpy(hostname, host.c_str(), host.size() + 1);  // at most 60 of its bytes
  memcpy(corefilename, tmpl.c_str(), tmpl.size() + 1);
  compress_user_cores = compress;
  num_cores = 0;
  kmem::log().clear();

  char *got = expand_name(name.c_str(), kUid, &fuzz_thread);
  std::string want = model(tmpl, name, fuzz_proc.p_pid);
  const size_t limit = compress ? 1020 : 1023;
  if (want.size() > limit) {
    if (got != nullptr) die("a name past the limit");
    return;
  }
  if (compress) want += ".gz";
  if (got == nullptr) die("no name within the limit");
  if (strnlen(got, 1024) >= 1024) die("the name fills its buffer");
  if (want != got) die("the name differs from the model");
  named++;
  halvern_free(got, M_TEMP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    fuzz_proc.p_pid = 321;
    fuzz_thread.td_proc = &fuzz_proc;
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // corename_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  const char alphabet[] = "%%%%HINPUZ%a/.-\0";
  for (uint32_t i = 0; i < rounds; i++) {
    // Mostly short templates, some near and past the limits.
    size_t len = (i % 8 == 0) ? 1000 + next() % 100 : next() % 64;
    std::vector<uint8_t> s(1 + 19 + 60 + len);
    s[0] = static_cast<uint8_t>(next());
    for (size_t k = 1; k < 80; k++) s[k] = static_cast<uint8_t>('a' + next() % 26);
    for (size_t k = 80; k < s.size(); k++) s[k] = static_cast<uint8_t>(alphabet[next() % (sizeof alphabet - 1)]);
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("corename_fuzz: %u random inputs, %u named\n", rounds, named);
  return 0;
}
#endif
