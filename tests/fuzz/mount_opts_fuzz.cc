// Fuzz target for the mount options: building a list from name/value pairs,
// its cleaning, merging an update's list with the old one, the queries and
// the filter of unknown names.
//
// Input: byte 0 holds flags (bit 0: names come from a small dictionary, so
// that equal and "no"-prefixed names meet often; bit 1: build the pairs
// with mntarg). The rest is two pair lists (the old options, then the
// update's) separated by the first 0xff byte. A pair is a name-length byte
// (bit 7: leave the terminator off), the name, a value-length byte and the
// value; a dictionary name is one byte (bit 7: prefix "no"). Everything is
// checked against a plain model: a built list holds no two equal options
// and keeps the last of each; a merged list holds no two equal options; the
// filter refuses exactly the lists with a name outside the global and
// legal names; and no memory of the mount type is left afterwards.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the committed corpus and seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "fuzz_replay.h"

#include "kmem_hooks.h"
#include "sys/mount.h"
#include "sys/uio.h"

namespace {

fuzz::input_log input_log("mount_opts_fuzz");
uint32_t merged;  // inputs whose two lists were built and merged

[[noreturn]] void die(const char *what) { input_log.fail(what); }

constexpr const char *dict[] = {"ro", "rw", "exec", "suid", "atime", "fstype", "fspath", "rdonly", "from",
                                "o", "no", "nono", "union", "noexec", "x"};
constexpr const char *global_names[] = {"fstype", "fspath", "rdonly", "ro", "rw", "suid", "exec"};
const char *legal[] = {"atime", "from", "union", nullptr};

struct pair {
  std::string name;  // with its terminator unless it was left off
  std::string value;
};

bool equal_names(const std::string &a, const std::string &b) {
  auto no = [](const std::string &s) { return s.size() >= 2 && s[0] == 'n' && s[1] == 'o'; };
  return a == b || (no(a) && a.substr(2) == b) || (no(b) && b.substr(2) == a);
}

std::vector<pair> parse(const uint8_t *&p, const uint8_t *end, bool use_dict) {
  std::vector<pair> out;
  while (p < end && *p != 0xff) {
    pair x;
    uint8_t h = *p++;
    if (use_dict) {
      std::string n = (h & 0x80 ? "no" : "") + std::string(dict[(h & 0x7f) % std::size(dict)]);
      x.name = n + '\0';
    } else {
      size_t len = h & 0x7f;
      for (size_t i = 0; i < len && p < end && *p != 0xff; i++) x.name += static_cast<char>(*p++);
      if (!(h & 0x80)) x.name += '\0';
    }
    if (p < end && *p != 0xff) {
      size_t vlen = *p++;
      for (size_t i = 0; i < vlen && p < end && *p != 0xff; i++) x.value += static_cast<char>(*p++);
    }
    out.push_back(std::move(x));
  }
  if (p < end) p++;  // the separator
  return out;
}

bool valid(const std::vector<pair> &ps) {
  for (const pair &x : ps)
    if (x.name.empty() || x.name.back() != '\0') return false;
  return true;
}

std::vector<std::string> names(mount_option_list *l) {
  std::vector<std::string> v;
  for (struct mount_option *o : iterate(*l)) v.push_back(o->name);
  return v;
}

void check_clean(mount_option_list *l, const char *what) {
  std::vector<std::string> n = names(l);
  for (size_t i = 0; i < n.size(); i++)
    for (size_t j = i + 1; j < n.size(); j++)
      if (equal_names(n[i], n[j])) die(what);
}

// Builds through a kernel-space transfer descriptor or a mntarg.
int build(std::vector<pair> &ps, bool via_mntarg, mount_option_list **out) {
  if (via_mntarg) {
    struct mntarg *ma = nullptr;
    for (pair &x : ps) {
      // mntarg names are C strings: a name with an inner NUL is cut there.
      ma = mount_arg(ma, x.name.c_str(), x.value.empty() ? nullptr : x.value.data(),
                     static_cast<int>(x.value.size()));
    }
    if (ma == nullptr) ma = mount_arg(nullptr, "fstype", "x", -1);
    struct uio u = {ma->v, ma->len, 0, 0, SEG_SYS, DIR_WRITE, nullptr};
    int e = vfs_buildopts(&u, out);
    free_mntarg(ma);
    return e;
  }
  std::vector<struct iovec> iov;
  for (pair &x : ps) {
    iov.push_back({x.name.data(), static_cast<uint32_t>(x.name.size())});
    iov.push_back({x.value.empty() ? nullptr : x.value.data(), static_cast<uint32_t>(x.value.size())});
  }
  struct uio u = {iov.data(), static_cast<int32_t>(iov.size()), 0, 0, SEG_SYS, DIR_WRITE, nullptr};
  return vfs_buildopts(&u, out);
}

void query_all(mount_option_list *l) {
  for (struct mount_option *o : iterate(*l)) {
    int e = -1;
    char *s = vfs_getopts(l, o->name, &e);
    if ((s == nullptr) == (e == 0)) die("getopts: a value and an error disagree");
    if (s != nullptr && strlen(s) + 1 > static_cast<size_t>(o->len)) die("getopts: string runs past its value");
    uint32_t w = 0;
    if (vfs_flagopt(l, o->name, &w, 1) != 1 || w != 1) die("flagopt misses a present option");
    char c;
    if (vfs_copyopt(l, o->name, &c, 1) != (o->len == 1 ? 0 : EINVAL)) die("copyopt length check");
  }
}

int filter_model(mount_option_list *l) {
  for (const std::string &n : names(l)) {
    std::string p = n.size() >= 2 && n[0] == 'n' && n[1] == 'o' ? n.substr(2) : n;
    bool ok = false;
    for (const char *g : global_names) ok |= p == g;
    for (const char **g = legal; *g; g++) ok |= p == *g;
    if (!ok) return EINVAL;
  }
  return 0;
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  input_log.set(data, size);
  int64_t before = kmem::blocks(M_MOUNT);
  bool use_dict = data[0] & 1, via_mntarg = data[0] & 2;
  const uint8_t *p = data + 1, *end = data + size;
  std::vector<pair> old_pairs = parse(p, end, use_dict);
  std::vector<pair> new_pairs = parse(p, end, use_dict);

  mount_option_list *old_list = nullptr, *new_list = nullptr;
  int e1 = build(old_pairs, via_mntarg, &old_list);
  int e2 = build(new_pairs, via_mntarg, &new_list);
  if (!via_mntarg) {
    if ((e1 == 0) != valid(old_pairs)) die("build result disagrees with the model");
    if ((e2 == 0) != valid(new_pairs)) die("build result disagrees with the model");
  }
  if (e1 == 0) {
    check_clean(old_list, "equal options after cleaning");
    // The last pair of each name is the one kept.
    if (!via_mntarg && !old_pairs.empty()) {
      std::string last = old_pairs.back().name.c_str();
      std::vector<std::string> n = names(old_list);
      if (n.empty() || n.back() != last) die("the last option is not kept");
    }
    query_all(old_list);
  }
  if (e2 == 0) check_clean(new_list, "equal options after cleaning");
  if (e1 == 0 && e2 == 0) {
    vfs_mergeopts(new_list, old_list);
    merged++;
    check_clean(new_list, "equal options after merging");
    query_all(new_list);
    if (vfs_filteropt(new_list, legal) != filter_model(new_list)) die("filter disagrees with the model");
  }
  if (e1 == 0) vfs_freeopts(old_list);
  if (e2 == 0) vfs_freeopts(new_list);
  if (kmem::blocks(M_MOUNT) != before) die("mount memory left over");
  kmem::log().clear();
}

}  // namespace

// The filter's message goes to the console; keep the runs quiet.
extern "C" int __wrap_halvern_printf(const char *, ...) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

}  // namespace

int main(int argc, char **argv) {
  // mount_opts_fuzz [random inputs] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> corpus;
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  for (const auto &s : corpus) run(s.data(), s.size());
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(1 + next() % 64);
    for (auto &b : s) {
      uint32_t r = next();
      // Mostly short lengths and the separator now and then.
      b = static_cast<uint8_t>(r % 16 == 0 ? 0xff : r % 3 == 0 ? r % 6 : r >> 8);
    }
    s[0] = static_cast<uint8_t>(i & 3);
    run(s.data(), s.size());
  }
  printf("mount_opts_fuzz: %zu corpus files, %u random inputs, %u merged\n", files, rounds, merged);
  return 0;
}
#endif
