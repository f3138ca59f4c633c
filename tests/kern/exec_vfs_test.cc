// Exec's refusals over the test file system: what the path names decides
// the error before anything of the process changes, and no lookup state,
// vnode reference, lock or Giant is left behind. (Images themselves are
// activated in exec_test.cc, on memory objects of their own.)

#include <string>
#include <vector>

#include "namei_fixture.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/vnode.h"

namespace {

class ExecFiles : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    main_.p.p_sysent = &null_sysvec;
    mkdir("bin");
    mode(mkfile("bin/empty"), 0755);
    mode(mkfile("bin/plain", "data"), 0644);
    mode(mkfile("bin/busy", "data"), 0755);
    mode(mkdir("bin/dir"), 0755);
    mode(mkfile("bin/junk", "no image of any kind"), 0755);
  }
  void mode(uint32_t ino, uint16_t m) { fs->nodes[ino].mode = m; }

  // An argument block for path with argument 0 only, in host memory.
  int exec(const char *path) {
    buf.assign(EXEC_ARGBUF_SIZE, 0);
    struct image_args args = {};
    args.buf = buf.data();
    args.begin_argv = args.buf;
    args.fname = args.buf + ARG_MAX;
    strcpy(args.fname, path);
    strcpy(args.begin_argv, path);
    args.endp = args.begin_envv = args.begin_argv + strlen(path) + 1;
    args.stringspace = static_cast<int32_t>(ARG_MAX - strlen(path) - 1);
    args.argc = 1;
    return kern_execve(td(), &args, nullptr);
  }
  std::vector<char> buf;
};

TEST_F(ExecFiles, RefusalsLeaveTheProcessAndTheVnodesAsTheyWere) {
  struct vnode *busy = vnode(ino("bin/busy"));
  busy->v_writecount = 1;  // open for writing
  struct {
    const char *what;
    const char *path;
    bool noexec_mount;
    int error;
  } cases[] = {
      {"no such file", "/bin/none", false, ENOENT},
      {"a directory", "/bin/dir", false, EACCES},
      {"no execute bit", "/bin/plain", false, EACCES},
      {"an empty file", "/bin/empty", false, ENOEXEC},
      {"a file open for writing", "/bin/busy", false, ETXTBSY},
      {"mounted without execution", "/bin/empty", true, EACCES},
      // The test file system's vnodes have no memory objects: the first
      // page cannot be read.
      {"a file without a memory object", "/bin/junk", false, EACCES},
  };
  const std::string comm = main_.p.p_comm;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.noexec_mount) fs->mnt.mnt_flag |= MF_NO_EXEC;
    auto before = usecounts();
    EXPECT_EQ(exec(c.path), c.error);
    fs->mnt.mnt_flag &= ~MF_NO_EXEC;
    EXPECT_EQ(main_.p.p_flag & P_INEXEC, 0) << "still marked inside exec";
    EXPECT_EQ(usecounts(), before);
    EXPECT_EQ(locked_vnodes(), 0);
    EXPECT_FALSE(mtx_owned(&Giant));
    EXPECT_EQ(main_.p.p_textvp, nullptr);
    EXPECT_EQ(main_.p.p_comm, comm) << "the command name is the old program's";
  }
  EXPECT_EQ(busy->v_vflag & VV_TEXT, 0u);

  busy->v_writecount = 0;
  vrele(busy);
}

}  // namespace
