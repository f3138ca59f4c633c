// Fuzz target for the interpreter-script activator: the "#!" line of a
// script's first page and the rewrite of the argument block.
//
// Input: byte 0 picks the caller's argument count (low two bits, 0 to 3)
// and whether there is an environment (bit 2); the rest is the start of
// the file, whose size is the input's length (the header page is zero
// beyond it). The result is checked against a plain model of the line:
// the status, the interpreter name, the optional argument (inner blanks
// kept, trailing ones gone), the new argument list and the untouched
// environment, and the block's bookkeeping.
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
#include "sys/vnode.h"

namespace {

fuzz::input_log input_log("shell_line_fuzz");
uint32_t accepted;

[[noreturn]] void die(const char *what) { input_log.fail(what); }

const char *const caller_args[] = {"argv0", "first arg", "x"};
const char *const env[] = {"PATH=/bin", "TERM=vt100"};
const char kScript[] = "/etc/rc.script";

struct model {
  int status;  // 0, -1 or an errno
  std::string interp, opt;
  bool has_opt = false;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

model expect(const std::string &page, size_t size) {
  model m;
  if (page[0] != '#' || page[1] != '!') {
    m.status = -1;
    return m;
  }
  size_t scan = size < 4096 ? size : 4096;
  size_t i = 2;
  while (i < scan && blank(page[i])) i++;
  size_t s = i;
  while (i < scan && !blank(page[i]) && page[i] != '\n' && page[i] != '\0') i++;
  m.interp = page.substr(s, i - s);
  if (m.interp.empty()) {
    m.status = ENOEXEC;
    return m;
  }
  if (m.interp.size() >= 4096) {
    m.status = ENAMETOOLONG;
    return m;
  }
  while (i < scan && blank(page[i])) i++;
  s = i;
  while (i < scan && page[i] != '\n' && page[i] != '\0') i++;
  size_t e = i;
  while (e > s && blank(page[e - 1])) e--;
  m.has_opt = e > s;
  m.opt = page.substr(s, e - s);
  m.status = 0;
  return m;
}

std::vector<std::string> strings(const char *p, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    v.emplace_back(p);
    p += v.back().size() + 1;
  }
  return v;
}

void run(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  if (size < 1) return;
  int argc = data[0] & 3;
  int envc = (data[0] & 4) ? 2 : 0;
  size_t file_size = size - 1;
  std::string page(4096, '\0');
  memcpy(page.data(), data + 1, file_size < 4096 ? file_size : 4096);

  static std::vector<char> buf(EXEC_ARGBUF_SIZE);
  struct image_args args = {};
  args.buf = buf.data();
  args.begin_argv = args.endp = args.buf;
  args.stringspace = ARG_MAX;
  args.fname = args.buf + ARG_MAX;
  strcpy(args.fname, kScript);
  for (int i = 0; i < argc; i++) {
    size_t n = strlen(caller_args[i]) + 1;
    memcpy(args.endp, caller_args[i], n);
    args.endp += n, args.stringspace -= static_cast<int32_t>(n);
  }
  args.argc = argc;
  args.begin_envv = args.endp;
  for (int i = 0; i < envc; i++) {
    size_t n = strlen(env[i]) + 1;
    memcpy(args.endp, env[i], n);
    args.endp += n, args.stringspace -= static_cast<int32_t>(n);
  }
  args.envc = envc;

  struct vattr attr = {};
  attr.va_size = file_size;
  struct image_params imgp = {};
  imgp.image_header = page.data();
  imgp.attr = &attr;
  imgp.args = &args;
  imgp.interpreter_name = args.buf + ARG_MAX + EXEC_PATH_MAX;

  model m = expect(page, file_size);
  int status = exec_shell_imgact(&imgp);
  if (status != m.status) die("status differs from the model");
  if (status != 0) return;
  accepted++;

  if (!imgp.interpreted) die("not marked interpreted");
  if (m.interp != imgp.interpreter_name) die("interpreter name");
  std::vector<std::string> want = {m.interp};
  if (m.has_opt) want.push_back(m.opt);
  want.emplace_back(kScript);
  for (int i = 1; i < argc; i++) want.emplace_back(caller_args[i]);
  if (args.argc != static_cast<int>(want.size())) die("argument count");
  if (strings(args.begin_argv, args.argc) != want) die("argument list");
  if (strings(args.begin_envv, args.envc) != std::vector<std::string>(env, env + envc)) die("environment moved wrongly");
  size_t used = 0;
  for (const std::string &s : want) used += s.size() + 1;
  if (args.begin_envv != args.begin_argv + used) die("environment start");
  for (int i = 0; i < envc; i++) used += strlen(env[i]) + 1;
  if (args.endp != args.begin_argv + used || args.stringspace != static_cast<int32_t>(ARG_MAX - used))
    die("block bookkeeping");
  // A second pass over the same state is a script naming a script.
  if (exec_shell_imgact(&imgp) != ENOEXEC) die("interpreted twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // shell_line_fuzz [random inputs] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> corpus;
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  for (const auto &s : corpus) run(s.data(), s.size());
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  const char alphabet[] = "#! \t\n\0/abin-x";
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(2 + next() % 48);
    s[0] = static_cast<uint8_t>(next());
    for (size_t k = 1; k < s.size(); k++) s[k] = static_cast<uint8_t>(alphabet[next() % (sizeof alphabet - 1)]);
    // Most inputs are scripts.
    if (i % 4 != 0 && s.size() > 3) s[1] = '#', s[2] = '!';
    run(s.data(), s.size());
  }
  // A name running to the end of a full page.
  std::vector<uint8_t> longest(1 + 4096, 'a');
  longest[0] = 1, longest[1] = '#', longest[2] = '!';
  run(longest.data(), longest.size());
  printf("shell_line_fuzz: %zu corpus files, %u random inputs, %u accepted\n", files, rounds, accepted);
  return 0;
}
#endif
