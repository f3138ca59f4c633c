// What a test binary's case server and its client (case_client.cc) share:
// the key that names a server, where its socket lives and the messages of a
// connection. A server serves the cases of one binary file, started in one
// directory with one environment: the key covers all three, so a case never
// runs in a process whose start-up saw anything else than its own would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace case_protocol {

// One request: "HCS1", the key, the case's arguments, each ended by a NUL,
// with the case's standard input, output and error attached.
inline constexpr char kMagic[] = "HCS1";
inline constexpr int kMaxArgs = 64;
inline constexpr size_t kMaxRequest = 16384;

// Replies: the server refuses (the client runs the binary itself), or it
// names the case's process, then gives its wait status.
enum reply_kind : int32_t { kRefused = 0, kStarted = 1, kEnded = 2 };
struct reply {
  int32_t kind;
  int32_t value;  // the process id, or the wait status
};
static_assert(sizeof(reply) == 8);

inline constexpr int kIdleSeconds = 10;  // a server with no case for this long ends

inline void fnv(uint64_t &h, const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    h ^= b[i];
    h *= 0x100000001b3ULL;
  }
}

inline void fnv_str(uint64_t &h, const char *s) { fnv(h, s, strlen(s) + 1); }

// The key of a binary (its resolved path and the file's identity), a working
// directory and an environment, as 16 hex digits in out[17]. False when the
// binary cannot be found.
inline bool key_of(const char *exe_path, const char *cwd, char *const *envp, char out[17]) {
  struct stat st;
  if (stat(exe_path, &st) != 0) return false;
  uint64_t h = 0xcbf29ce484222325ULL;
  fnv_str(h, exe_path);
  const uint64_t id[] = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                         uint64_t(st.st_mtim.tv_sec), uint64_t(st.st_mtim.tv_nsec)};
  fnv(h, id, sizeof id);
  fnv_str(h, cwd);
  for (char *const *e = envp; *e != nullptr; e++) fnv_str(h, *e);
  for (int i = 15; i >= 0; i--, h >>= 4) out[i] = "0123456789abcdef"[h & 0xf];
  out[16] = '\0';
  return true;
}

}  // namespace case_protocol
