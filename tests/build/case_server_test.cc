// ctest's way of running a case: case_client hands it to the binary's case
// server, which forks a process for it. The cases here run helper cases of
// this same binary through the client, as ctest would, and read what the
// helpers' processes saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The helpers exist only in a process whose environment asks for them, so
// that the binary's own listing (and ctest) never holds them.
constexpr char kHelperVariable[] = "HALVERN_CASE_HELPER";

int counter = 0;  // a fresh process starts it at zero
int *volatile leaked;

// Appends what the helper's process is to case_record in its directory.
void record() {
  counter++;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const char *mark = getenv("HALVERN_CASE_MARK");
  std::ofstream out("case_record", std::ios::app);
  out << getpid() << ' ' << getppid() << ' ' << getpgrp() << ' ' << counter << ' ' << cwd << ' '
      << (mark != nullptr ? mark : "-") << '\n';
}

class helper : public testing::Test {
 public:
  explicit helper(int kind) : kind_(kind) {}
  void TestBody() override {
    switch (kind_) {
      case 0:
        return;
      case 1:
        ADD_FAILURE() << "the helper fails";
        return;
      case 2:
        abort();
      case 3:
        record();
        return;
      case 4:
        leaked = new int[16];
        leaked = nullptr;
        return;
      default:
        record();
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
  }

 private:
  int kind_;
};

[[maybe_unused]] const bool helpers_registered = [] {
  if (getenv(kHelperVariable) == nullptr) return false;
  const char *names[] = {"Passes", "Fails", "Aborts", "Records", "Leaks", "Waits"};
  for (int k = 0; k < 6; k++)
    testing::RegisterTest("case_helper", names[k], nullptr, nullptr, __FILE__, __LINE__,
                          [k]() -> testing::Test * { return new helper(k); });
  return true;
}();

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakCheck = true;
#elif defined(__has_feature)
constexpr bool kLeakCheck = __has_feature(address_sanitizer);
#else
constexpr bool kLeakCheck = false;
#endif

struct run {
  pid_t client = 0;
  int status = 0;
  std::string output;
};

// Starts the client on one helper of this binary in dir, with env added to
// the environment; with wait, collects its output and status (without, the
// output goes nowhere).
run run_helper(const std::string &name, const std::string &dir, const std::vector<std::string> &env,
               bool wait = true) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  int out[2];
  if (pipe(out) != 0) return {};
  const std::string filter = "--gtest_filter=case_helper." + name;
  run r;
  r.client = fork();
  if (r.client == 0) {
    close(out[0]);
    if (!wait) out[1] = open("/dev/null", O_WRONLY);  // nobody reads what it writes
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv(kHelperVariable, "1", 1);
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    execl(HALVERN_CASE_CLIENT, HALVERN_CASE_CLIENT, exe, filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
    _exit(127);
  }
  close(out[1]);
  if (!wait) {
    close(out[0]);
    return r;
  }
  char buf[4096];
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
  close(out[0]);
  waitpid(r.client, &r.status, 0);
  return r;
}

struct recorded {
  pid_t pid = 0, ppid = 0, pgrp = 0;
  int counter = 0;
  std::string cwd, mark;
};

std::vector<recorded> records_in(const std::string &dir) {
  std::vector<recorded> all;
  std::ifstream in(dir + "/case_record");
  recorded r;
  while (in >> r.pid >> r.ppid >> r.pgrp >> r.counter >> r.cwd >> r.mark) all.push_back(r);
  return all;
}

class case_server : public testing::Test {
 protected:
  std::string made_dir() {
    char t[] = "/tmp/case_server_XXXXXX";
    const char *d = mkdtemp(t);
    if (d != nullptr) dirs_.push_back(d);
    return d != nullptr ? d : "";
  }
  void TearDown() override {
    for (const std::string &d : dirs_) {
      unlink((d + "/case_record").c_str());
      rmdir(d.c_str());
    }
  }

 private:
  std::vector<std::string> dirs_;
};

TEST_F(case_server, ACaseEndsAsItsProcessEnds) {
  struct row {
    const char *helper;
    bool exited;
    int code;  // the exit status, or the signal
    const char *output;
  };
  const row rows[] = {
      {"Passes", true, 0, "[       OK ] case_helper.Passes"},
      {"Fails", true, 1, "the helper fails"},
      {"Aborts", false, SIGABRT, "[ RUN      ] case_helper.Aborts"},
      // The leak check runs at the end of each case's process.
      {"Leaks", true, 1, "LeakSanitizer: detected memory leaks"},
  };
  const std::string dir = made_dir();
  for (const row &w : rows) {
    if (std::string(w.helper) == "Leaks" && !kLeakCheck) continue;
    SCOPED_TRACE(w.helper);
    const run r = run_helper(w.helper, dir, {});
    if (w.exited) {
      ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
      EXPECT_EQ(WEXITSTATUS(r.status), w.code);
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
      EXPECT_EQ(WTERMSIG(r.status), w.code);
    }
    EXPECT_NE(r.output.find(w.output), std::string::npos) << r.output;
  }
}

// Two cases of one server: each in a fresh process of its own group, forked
// by the same server, not the client's; without the server the client's
// process runs the case itself.
TEST_F(case_server, EachCaseHasAProcessOfItsOwn) {
  const std::string dir = made_dir();
  const run first = run_helper("Records", dir, {});
  const run second = run_helper("Records", dir, {});
  const run alone = run_helper("Records", dir, {"HALVERN_CASE_SERVER=0"});
  for (const run *r : {&first, &second, &alone}) ASSERT_EQ(r->status, 0) << r->output;
  const std::vector<recorded> seen = records_in(dir);
  ASSERT_EQ(seen.size(), 3u);
  for (const recorded &s : seen) EXPECT_EQ(s.counter, 1);
  EXPECT_EQ(seen[0].pgrp, seen[0].pid);
  EXPECT_EQ(seen[1].pgrp, seen[1].pid);
  EXPECT_NE(seen[0].pid, first.client);
  EXPECT_NE(seen[0].ppid, first.client);
  EXPECT_NE(seen[1].pid, seen[0].pid);
  EXPECT_EQ(seen[1].ppid, seen[0].ppid);  // the server's
  EXPECT_EQ(seen[2].pid, alone.client);
}

// A server serves one directory and one environment: cases started from
// others see their own.
TEST_F(case_server, ACaseSeesItsClientsDirectoryAndEnvironment) {
  const std::string a = made_dir(), b = made_dir();
  ASSERT_EQ(run_helper("Records", a, {"HALVERN_CASE_MARK=first"}).status, 0);
  ASSERT_EQ(run_helper("Records", b, {"HALVERN_CASE_MARK=second"}).status, 0);
  ASSERT_EQ(run_helper("Records", a, {"HALVERN_CASE_MARK=third"}).status, 0);
  const std::vector<recorded> in_a = records_in(a), in_b = records_in(b);
  ASSERT_EQ(in_a.size(), 2u);
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_a[0].cwd, a);
  EXPECT_EQ(in_a[0].mark, "first");
  EXPECT_EQ(in_a[1].mark, "third");
  EXPECT_EQ(in_b[0].cwd, b);
  EXPECT_EQ(in_b[0].mark, "second");
}

// ctest's time-out kills the client: the case goes with it.
TEST_F(case_server, ACaseEndsWithItsClient) {
  const std::string dir = made_dir();
  const run r = run_helper("Waits", dir, {}, false);
  std::vector<recorded> seen;
  for (int i = 0; i < 500 && seen.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = records_in(dir);
  }
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(kill(seen[0].pid, 0), 0);
  kill(r.client, SIGKILL);
  int status;
  waitpid(r.client, &status, 0);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; i++) {
    gone = kill(seen[0].pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  if (!gone) kill(seen[0].pid, SIGKILL);
}

}  // namespace
