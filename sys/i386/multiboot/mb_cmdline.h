#pragma once
// The multiboot command line: the kernel's name, then words; "-h N" sets
// the boot flags, a word holding '=' is an environment text, anything else
// is reported and skipped. Written through a memory object (put and zero at
// physical addresses) so that it needs nothing of the kernel or a C
// library.

#include <cstddef>
#include <cstdint>

namespace mb {

inline bool is_space(char c) { return c == ' ' || c == '\t'; }

// Parses an unsigned number (decimal, or hexadecimal after 0x); false for
// an empty text or another character.
inline bool number(const char *s, size_t n, uint32_t *out) {
  uint32_t v = 0, base = 10;
  size_t i = 0;
  if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, i = 2;
  if (i == n) return false;
  for (; i < n; i++) {
    char c = s[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

constexpr const char kDefaultKernel[] = "/boot/kernel/kernel";

struct cmdline_result {
  uint32_t howto;    // the flags of "-h", 0 without
  uint32_t env_end;  // the environment's closing empty text
};

// Writes the kernel's name (at most name_max - 1 bytes, terminated) at
// name_pa and the environment texts from env_pa, each terminated, then the
// closing empty text. say(message) reports a word it ignores.
template <class Mem, class Say>
cmdline_result parse_cmdline(const char *cmd, Mem &mem, uint32_t name_pa, uint32_t name_max, uint32_t env_pa,
                             Say say) {
  cmdline_result r = {0, 0};
  size_t i = 0;
  while (is_space(cmd[i])) i++;
  size_t name_start = i;
  while (cmd[i] != '\0' && !is_space(cmd[i])) i++;
  const char *name = cmd + name_start;
  size_t name_len = i - name_start;
  if (name_len == 0) {
    name = kDefaultKernel;
    name_len = sizeof kDefaultKernel - 1;
  }
  if (name_len > name_max - 1) name_len = name_max - 1;
  mem.put(name_pa, name, name_len);
  mem.zero(name_pa + static_cast<uint32_t>(name_len), 1);

  uint32_t pa = env_pa;
  bool want_flags = false;
  while (cmd[i] != '\0') {
    while (is_space(cmd[i])) i++;
    size_t start = i;
    bool has_eq = false;
    while (cmd[i] != '\0' && !is_space(cmd[i])) has_eq |= cmd[i++] == '=';
    size_t n = i - start;
    if (n == 0) break;
    if (want_flags) {
      if (!number(cmd + start, n, &r.howto)) say("multiboot: -h wants a number\r\n");
      want_flags = false;
    } else if (n == 2 && cmd[start] == '-' && cmd[start + 1] == 'h') {
      want_flags = true;
    } else if (has_eq) {
      mem.put(pa, cmd + start, n);
      mem.zero(pa + static_cast<uint32_t>(n), 1);
      pa += static_cast<uint32_t>(n) + 1;
    } else {
      say("multiboot: ignoring a word of the command line\r\n");
    }
  }
  mem.zero(pa, 1);
  r.env_end = pa;
  return r;
}

}  // namespace mb
