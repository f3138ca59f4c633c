// The start-up records of the built kernel: their keys and the order in
// which the driver leaves them, read from this binary's own record set and
// symbol table; and the banner the booted kernel prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot/run_kernel.h"
#include "kern/init_main.h"

namespace {

// The kernel's start-up order, in run order: the function of each record
// (NULL for the placeholder), the symbol its argument points at when that
// tells records of one function apart (NULL: any), and its keys. Records
// whose function is not in this image are not built yet and are passed over;
// every record of a function that is here must be found with these keys, and
// found in this order.
struct expected_record {
  const char *func;
  const char *arg;
  uint32_t subsystem;
  uint32_t order;
};

constexpr expected_record kStartupOrder[] = {
    {nullptr, nullptr, 0x0000000, 0xfffffff},  // the placeholder, never run
    {"set_boot_verbose", nullptr, 0x0700000, 0xfffffff},
    {"print_caddr_t", "copyright", 0x0800001, 0},
    {"print_caddr_t", "version", 0x0800001, 1},
    {"vntblinit", nullptr, 0x4000000, 0},
    {"vfs_hashinit", nullptr, 0x4000000, 1},
    {"kproc_start", "vnlru_kp", 0xec00000, 0},
};

// Names of this binary's symbols by address: functions without their
// parameter lists and enclosing scopes.
class symbol_table {
 public:
  symbol_table() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    std::string cmd = std::string("nm -C --defined-only '") + exe + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      size_t s1 = l.find(' '), s2 = s1 == std::string::npos ? s1 : l.find(' ', s1 + 1);
      if (s2 == std::string::npos) continue;
      uintptr_t addr = std::stoull(l.substr(0, s1), nullptr, 16);
      std::string name = plain(l.substr(s2 + 1));
      by_addr_.emplace(addr, name);
      names_[name] = true;
    }
    pclose(p);
  }
  bool empty() const { return by_addr_.empty(); }
  bool defines(const std::string &name) const { return names_.count(name) != 0; }
  bool names(const void *addr, const std::string &name) const {
    auto range = by_addr_.equal_range(reinterpret_cast<uintptr_t>(addr));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == name) return true;
    return false;
  }
  std::string name_of(const void *addr) const {
    auto it = by_addr_.find(reinterpret_cast<uintptr_t>(addr));
    return it == by_addr_.end() ? "?" : it->second;
  }

 private:
  static std::string plain(std::string n) {
    size_t paren = n.find('(');
    if (paren != std::string::npos && paren > 0) n = n.substr(0, paren);
    size_t scope = n.rfind("::");
    if (scope != std::string::npos) n = n.substr(scope + 2);
    return n;
  }
  std::multimap<uintptr_t, std::string> by_addr_;
  std::map<std::string, bool> names_;
};

bool matches(const symbol_table &syms, const expected_record &e, const struct sysinit *r) {
  if (e.func == nullptr) return r->func == nullptr;
  if (r->func == nullptr || !syms.names(reinterpret_cast<const void *>(r->func), e.func)) return false;
  return e.arg == nullptr || syms.names(r->udata, e.arg);
}

std::string row_name(const expected_record &e) {
  if (e.func == nullptr) return "the placeholder";
  return std::string(e.func) + (e.arg ? std::string("(") + e.arg + ")" : "");
}

std::string describe(const symbol_table &syms, const struct sysinit *r) {
  char keys[40];
  snprintf(keys, sizeof keys, " (%#x, %#x)", r->subsystem, r->order);
  if (r->func == nullptr) return std::string("placeholder") + keys;
  return syms.name_of(reinterpret_cast<const void *>(r->func)) + "(" + syms.name_of(r->udata) + ")" + keys;
}

TEST(StartupOrder, TableIsInKeyOrder) {
  for (size_t i = 1; i < std::size(kStartupOrder); i++) {
    const auto &a = kStartupOrder[i - 1], &b = kStartupOrder[i];
    EXPECT_TRUE(a.subsystem < b.subsystem || (a.subsystem == b.subsystem && a.order <= b.order))
        << "row " << i << ": " << row_name(b);
  }
}

TEST(StartupOrder, KernelRecordsSortInTheOrderOfTheTable) {
  symbol_table syms;
  ASSERT_FALSE(syms.empty()) << "no symbols read from this binary";

  // The static list as the driver sorts it, on a copy.
  std::vector<struct sysinit *> list(SET_BEGIN(sysinit_set), SET_LIMIT(sysinit_set));
  ASSERT_FALSE(list.empty());
  sysinit_sort(list.data(), list.data() + list.size());

  std::vector<int> found(std::size(kStartupOrder), 0);
  size_t last_row = 0;
  for (const struct sysinit *r : list) {
    size_t row = 0;
    while (row < std::size(kStartupOrder) && !matches(syms, kStartupOrder[row], r)) row++;
    if (row == std::size(kStartupOrder)) continue;  // not in the table yet
    const auto &e = kStartupOrder[row];
    found[row]++;
    EXPECT_EQ(r->subsystem, e.subsystem) << describe(syms, r);
    EXPECT_EQ(r->order, e.order) << describe(syms, r);
    EXPECT_GE(row, last_row) << describe(syms, r) << " sorts after " << row_name(kStartupOrder[last_row]);
    last_row = std::max(last_row, row);
  }

  for (size_t row = 0; row < std::size(kStartupOrder); row++) {
    const auto &e = kStartupOrder[row];
    bool built = e.func == nullptr || (syms.defines(e.func) && (e.arg == nullptr || syms.defines(e.arg)));
    if (built) EXPECT_GT(found[row], 0) << "no record of " << row_name(e);
  }
  EXPECT_EQ(found[0], 1) << "one placeholder";
}

// The booted kernel prints the copyright lines, then the version text, and
// ends in init's panic when no init program is found.
TEST(Banner, BootPrintsCopyrightThenVersion) {
  const std::string banner = std::string(copyright) + version;
  auto r = run_kernel({});
  EXPECT_EQ(r.status, 3) << r.out;
  size_t at = r.out.find(banner);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("panic: no init\n", at + banner.size()), std::string::npos) << r.out;

  EXPECT_TRUE(std::regex_search(copyright, std::regex("^Copyright [\\s\\S]*\\n$"))) << copyright;
  const std::regex version_form(
      "^RAVEK [^ \\n]+ #[0-9]+: [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4}\\n"
      "    [^@\\n]+@[^:\\n]+:[^\\n]+\\n$");
  EXPECT_TRUE(std::regex_search(version, version_form)) << version;
}

}  // namespace
