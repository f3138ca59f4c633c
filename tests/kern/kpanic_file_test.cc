// The panic trace file /var/tmp/kpanic over the test file system: written
// only when asked and when a root exists, appended to, never through a
// planted symbolic link, and only once per boot.
#include <gtest/gtest.h>

#include <string>

#include "ddb/ddb.h"
#include "namei_fixture.h"
#include "support/kernel_threads.h"
#include "sys/namei.h"

namespace {

class KPanicFile : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    mkdir("var");
    mkdir("var/tmp");
    target = mkfile("target", "keep");
    saved_root = rootvnode;
    rootvnode = root;
    log_panic_trace = 1;
    do_db_log_stack_trace_cmd = db_log_stack_trace_cmd;
    (void)take_kout();
  }
  void TearDown() override {
    rootvnode = saved_root;
    log_panic_trace = 0;
    do_db_log_stack_trace_cmd = db_log_stack_trace_cmd;
    NameiTest::TearDown();
  }
  bool exists(const std::string &path) {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, 0, SEG_SYS, path.c_str(), td());
    if (namei(&nd) != 0) return false;
    NDFREE(&nd, ND_ONLY_BUFFER);
    vrele(nd.ni_vp);
    return true;
  }
  std::string contents(uint32_t ino) { return std::string(fs->nodes[ino].data.begin(), fs->nodes[ino].data.end()); }

  struct vnode *saved_root = nullptr;
  uint32_t target = 0;
};

TEST_F(KPanicFile, WrittenOnlyWhenAskedAndWithARoot) {
  log_panic_trace = 0;
  EXPECT_EQ(db_log_stack_trace_cmd("boom"), 0);
  EXPECT_FALSE(exists("/var/tmp/kpanic"));
  EXPECT_EQ(do_db_log_stack_trace_cmd, db_log_stack_trace_cmd);  // still armed
  // The trace went to the console instead.
  std::string shown = take_kout();
  EXPECT_NE(shown.find("() at "), std::string::npos) << shown;
  log_panic_trace = 1;
  rootvnode = nullptr;
  EXPECT_EQ(db_log_stack_trace_cmd("boom"), 0);
  EXPECT_FALSE(exists("/var/tmp/kpanic"));
  EXPECT_EQ(take_kout().find("Failed"), std::string::npos);
}

TEST_F(KPanicFile, AppendsTheMessageAndTheTraceOnce) {
  EXPECT_EQ(db_log_stack_trace_cmd("boom"), 1);
  EXPECT_EQ(do_db_log_stack_trace_cmd, nullptr);  // a nested panic writes no second trace
  uint32_t ino = this->ino("var/tmp/kpanic");
  std::string first = contents(ino);
  EXPECT_EQ(first.rfind("panic: boom\nKernel Stack Trace:\n\n", 0), 0u) << first;
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.substr(first.size() - 2), "\n\n");
  EXPECT_EQ(fs->nodes[ino].mode & 07777, 0660);
  // The console saw the same lines.
  std::string console = take_kout();
  EXPECT_NE(console.find("panic: boom\nKernel Stack Trace:\n\n"), std::string::npos) << console;

  // A later boot's panic appends; a line of 600 characters goes in pieces
  // of 512.
  std::string msg(600, 'm');
  EXPECT_EQ(db_log_stack_trace_cmd(msg.c_str()), 1);
  std::string both = contents(ino);
  EXPECT_EQ(both.rfind(first, 0), 0u);
  std::string second = both.substr(first.size());
  std::string want = "panic: " + std::string(505, 'm') + "\n" + std::string(95, 'm') + "\nKernel Stack Trace:\n\n";
  EXPECT_EQ(second.rfind(want, 0), 0u) << second.substr(0, 700);
}

TEST_F(KPanicFile, RefusesADirectory) {
  mkdir("var/tmp/kpanic");
  EXPECT_EQ(db_log_stack_trace_cmd("boom"), 0);
  EXPECT_NE(take_kout().find("/var/tmp/kpanic is not a regular file, kernel stack trace not logged\n"),
            std::string::npos);
}

// /var/tmp is writable by all: a link planted there must not aim the
// panic's writes at another file.
TEST_F(KPanicFile, RefusesAPlantedLink) {
  mklink("var/tmp/kpanic", "/target");
  EXPECT_EQ(db_log_stack_trace_cmd("boom"), 0);
  std::string out = take_kout();
  EXPECT_NE(out.find("Failed to open /var/tmp/kpanic\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Kernel Stack Trace"), std::string::npos) << out;
  EXPECT_EQ(contents(target), "keep");
}

}  // namespace
