// The board examples of docs/board.md, run as a reader runs them: each
// block of commands that boots the kernel and needs no peer (no TAP device,
// no server, no listener) runs in a shell of its own, with `./scripts/boot`
// standing for this build's kernel on the default root image, as the
// script boots it. Every boot must reach init's halt without a panic, and
// the console must hold what the line's comment quotes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boot/run_kernel.h"

namespace {

struct example {
  int line;             // of its first command in the document
  std::string script;   // the commands, as the document has them
};

// The indented blocks of the document that boot the kernel and meet no peer.
std::vector<example> booting_examples(const std::string &doc) {
  std::ifstream in(std::string(HALVERN_SOURCE_DIR) + "/" + doc);
  std::vector<example> out;
  std::string text, l;
  int n = 0, first = 0;
  auto close_block = [&] {
    const bool boots = text.find("./scripts/boot") != std::string::npos;
    const bool needs_peer = text.find("tap:") != std::string::npos || text.find("nfsroot") != std::string::npos ||
                            text.find("tcp:") != std::string::npos;
    if (boots && !needs_peer) out.push_back({first, text});
    text.clear();
  };
  while (std::getline(in, l)) {
    ++n;
    if (l.rfind("    ", 0) == 0) {
      if (text.empty()) first = n;
      text += l.substr(4) + "\n";
    } else if (!l.empty() && !text.empty()) {
      close_block();
    }
  }
  if (!text.empty()) close_block();
  return out;
}

void PrintTo(const example &e, std::ostream *os) { *os << "the example at line " << e.line; }

std::string run(const std::string &cmd, int *status) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

class BoardDocExample : public testing::TestWithParam<example> {};

TEST_P(BoardDocExample, BootsToTheHaltAndSaysWhatTheDocumentQuotes) {
  if (system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso is missing: no root image";
  char dir[] = "/tmp/halvern-doc.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, root = default_root_image(d);
  ASSERT_FALSE(root.empty()) << "images/mkroot failed";
  int st = -1;
  // The document's scratch files go to this case's own directory; each
  // boot ends its output with a line of its own, so that the console of
  // every boot is checked on its own.
  std::string body = std::regex_replace(GetParam().script, std::regex("/tmp/"), d + "/");
  body = std::regex_replace(body, std::regex("\\./scripts/boot"), "boot_example");
  const std::string script = d + "/example.sh";
  std::ofstream(script) << "set -e\ncd " << d << "\n"
                        << "boot_example() { " << HALVERN_BIN << " -r " << root
                        << " -e vfs.root.mountfrom=cd9660:/dev/md0 -b clock=virtual \"$@\" </dev/null 2>&1;"
                        << " echo \"example: boot exited $?\"; }\n"
                        << body;
  const std::string out = run("bash " + script + " 2>&1", &st);
  system(("rm -rf " + d).c_str());
  ASSERT_EQ(st, 0) << out;
  // The boots' consoles, one per "example: boot exited" line.
  std::vector<std::string> consoles;
  std::string console;
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    if (l.rfind("example: boot exited ", 0) == 0) {
      EXPECT_EQ(l, "example: boot exited 0") << console;
      consoles.push_back(console);
      console.clear();
    } else {
      console += l + "\n";
    }
  }
  // What each boot line's comment quotes, in order.
  std::vector<std::string> quoted;
  std::smatch m;
  std::istringstream cmds(GetParam().script);
  std::string joined;
  while (std::getline(cmds, l)) {
    joined += l;
    if (!joined.empty() && joined.back() == '\\') {
      joined.pop_back();
      continue;
    }
    if (joined.find("./scripts/boot") != std::string::npos)
      quoted.push_back(std::regex_search(joined, m, std::regex("# \"([^\"]*)\"")) ? m[1].str() : "");
    joined.clear();
  }
  ASSERT_EQ(consoles.size(), quoted.size()) << out;
  for (size_t i = 0; i < consoles.size(); i++) {
    const std::string &c = consoles[i];
    EXPECT_NE(c.find("The operating system has halted."), std::string::npos) << c;
    EXPECT_EQ(c.find("panic"), std::string::npos) << c;
    if (!quoted[i].empty()) EXPECT_NE(c.find(quoted[i]), std::string::npos) << quoted[i] << "\n" << c;
  }
}

INSTANTIATE_TEST_SUITE_P(BoardDoc, BoardDocExample, testing::ValuesIn(booting_examples("docs/board.md")),
                         [](const testing::TestParamInfo<example> &info) {
                           return "Line" + std::to_string(info.param.line);
                         });

}  // namespace
