// Fuzz target for the local domain's control-message conversion: control
// data from a sender, as sendmsg hands it over, converted to the receive
// form against a table of open files (the two ends of a local stream pair,
// a local datagram socket, a file of a test file system and an event queue,
// which may not travel), then delivered to the process, delivered with
// nothing wanted, or disposed of. Afterwards every file has its references
// back (and the test file's vnode and node theirs), nothing is in flight
// and no mbuf is left.
//
// Input: byte 0 picks the way (low two bits: deliver, deliver with no
// result, dispose; bit 2: the table has room for one more descriptor
// only); the rest is the control data (at most a cluster).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays its seeds with seeded mutations, for ctest.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "socket/socket_local_support.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

namespace {

const uint8_t *cur_data;
size_t cur_size;
uint32_t converted, refused;  // internalizations that succeeded and failed

[[noreturn]] void die(const char *what) {
  fprintf(stderr, "unp_rights_fuzz: %s; input:", what);
  for (size_t i = 0; i < cur_size && i < 256; i++) fprintf(stderr, "%02x", cur_data[i]);
  fprintf(stderr, "\n");
  abort();
}

// The local-socket fixture, started once for the whole run.
class env : public unptest::LocalSock {
 public:
  void TestBody() override {}
  void start() {
    SetUp();
    pair(SOCK_STREAM, fds_);
    dgram_ = local(SOCK_DGRAM);
    // A file of the test file system, opened as an open would leave it.
    struct vnode *vp = nullptr;
    if (testfs_vget(fs, testfs_mknode(fs, 1, "file", VREG), 0, &vp) != 0) die("no vnode");
    struct file *fp;
    if (falloc(td(), &fp, &vnode_) != 0) die("no file");
    mtx_lock(fp->f_mutexp);
    fp->f_vp = vp;
    fp->f_object = vp;
    fp->f_kind = FTYPE_VNODE;
    fp->f_mode = FMODE_READ | FMODE_WRITE;
    fp->f_fops = &vnops;
    mtx_unlock(fp->f_mutexp);
    (void)fdrop(fp, td());
    kq_ = sc(sys_kqueue, {});
    if (fds_[0] != 0 || fds_[1] != 1 || dgram_ != 2 || vnode_ != 3 || kq_ != 4) die("unexpected descriptors");
    for (int fd = 0; fd <= kq_; fd++) files_.push_back(fdp()->fd_ofiles[fd]);
    vp_ = vp;
    vp_counts0_ = vnode_counts();
    mbufs0_ = mbstat.ms_mbufs;
    clusters0_ = mbstat.ms_clusters;
    open0_ = openfiles;
  }

  void run(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const int way = data[0] & 3;
    const bool tight = (data[0] & 4) != 0;
    size_t clen = size - 1;
    if (clen > MCLSIZE) clen = MCLSIZE;
    struct mbuf *control = m_getone(M_WAITOK, MT_CONTROL);
    if (clen > MLEN) m_addclust(control, M_WAITOK);
    if (clen > MLEN && (control->m_flags & M_EXT) == 0) die("no cluster");
    memcpy(mtod(control, void *), data + 1, clen);
    control->m_len = static_cast<int32_t>(clen);
    if (clen == 0) {
      m_freem(control);
      return;
    }
    if (tight) set_nofile(fdp()->fd_highest + 2);
    int error = unp_internalize(&control, td());
    (error == 0 ? converted : refused)++;
    if (error != 0) {
      unp_dispose(control);
      m_freem(control);
    } else if (way == 0 || way == 3) {
      struct mbuf *result = nullptr;
      (void)unp_externalize(control, &result);
      m_freem(result);
    } else if (way == 1) {
      (void)unp_externalize(control, nullptr);
    } else {
      unp_dispose(control);
      m_freem(control);
    }
    if (tight) set_nofile(0);
    check();
  }

 private:
  // Closes what a delivery installed; every file is as it was.
  void check() {
    for (int fd = kq_ + 1; fd <= fdp()->fd_highest; fd++)
      if (fdp()->fd_ofiles[fd] != nullptr) (void)kern_close(td(), fd);
    if (unp_rights != 0) die("references left in flight");
    for (size_t i = 0; i < files_.size(); i++) {
      if (fdp()->fd_ofiles[i] != files_[i]) die("a descriptor of the table changed");
      if (files_[i]->f_refs != 1) die("a file's references changed");
      if (files_[i]->f_inflight != 0) die("a file is still counted in flight");
    }
    if (openfiles != open0_) die("files opened or closed");
    if (vnode_counts() != vp_counts0_) die("the file's vnode or node changed");
    if (mbstat.ms_mbufs != mbufs0_ || mbstat.ms_clusters != clusters0_) die("mbufs left");
  }

  // The file's vnode references, and what its node holds: the same for
  // every input.
  std::array<long, 5> vnode_counts() const {
    const testfs_node *n = static_cast<const testfs_node *>(vp_->v_data);
    return {vp_->v_usecount, vp_->v_holdcnt, vp_->v_writecount, n != nullptr ? n->nlink : -1,
            n != nullptr ? static_cast<long>(n->data.size()) : -1};
  }

  int fds_[2] = {-1, -1};
  int dgram_ = -1, vnode_ = -1, kq_ = -1;
  struct vnode *vp_ = nullptr;
  std::array<long, 5> vp_counts0_ = {};
  std::vector<struct file *> files_;
  uint32_t mbufs0_ = 0, clusters0_ = 0;
  int open0_ = 0;
};

env &the_env() {
  static env *e = [] {
    auto *p = new env;
    p->start();
    return p;
  }();
  return *e;
}

void run(const uint8_t *data, size_t size) {
  cur_data = data;
  cur_size = size;
  the_env().run(data, size);
}

// A message header and its data as little-endian words.
void put_msg(fuzz::Input &out, uint32_t level, uint32_t type, std::initializer_list<uint32_t> data) {
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  word(12 + 4 * static_cast<uint32_t>(data.size()));
  word(level);
  word(type);
  for (uint32_t w : data) word(w);
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> all;
  for (uint8_t way : {0, 1, 2, 4}) {
    fuzz::Input s = {way};
    put_msg(s, SOL_SOCKET, SCM_RIGHTS, {0, 1, 2, 3});
    all.push_back(s);
    fuzz::Input t = {way};
    put_msg(t, SOL_SOCKET, SCM_CREDS, {});
    put_msg(t, SOL_SOCKET, SCM_RIGHTS, {1, 1, 3});
    put_msg(t, SOL_SOCKET, SCM_TIMESTAMP, {7});
    put_msg(t, SOL_SOCKET, SCM_RIGHTS, {4});
    all.push_back(t);
  }
  fuzz::Input many = {0};
  std::vector<uint32_t> fds(254, 2);
  uint32_t len = 12 + 4 * 254;
  for (uint32_t w : {len, uint32_t{SOL_SOCKET}, uint32_t{SCM_RIGHTS}})
    for (int i = 0; i < 4; i++) many.push_back(static_cast<uint8_t>(w >> (8 * i)));
  for (uint32_t w : fds)
    for (int i = 0; i < 4; i++) many.push_back(static_cast<uint8_t>(w >> (8 * i)));
  all.push_back(many);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // unp_rights_fuzz [mutations per seed] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 20000);
  std::vector<fuzz::Input> all = seeds();
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], all, true) : 0;
  uint32_t x = fuzz::kSeed;
  // Edits that mostly keep the messages' word layout, so that many inputs
  // get past the headers: small numbers into aligned words (descriptors,
  // lengths, types), flipped bits, a changed way, a cut, or any edit.
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) {
    fuzz::Input m = s;
    uint32_t edits = 1 + fuzz::next(x) % 3;
    for (uint32_t e = 0; e < edits && m.size() > 1; e++) {
      size_t words = (m.size() - 1) / 4;
      size_t at = 1 + 4 * (words != 0 ? fuzz::next(x) % words : 0);
      switch (fuzz::next(x) % 6) {
        case 0:
        case 1:
          if (at + 4 <= m.size()) {
            uint32_t v = fuzz::next(x) % 8;
            for (int i = 0; i < 4; i++) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
          }
          break;
        case 2: m[1 + fuzz::next(x) % (m.size() - 1)] ^= static_cast<uint8_t>(1u << (fuzz::next(x) % 8)); break;
        case 3: m[0] = static_cast<uint8_t>(fuzz::next(x) % 8); break;
        case 4: m.resize(1 + fuzz::next(x) % (m.size() - 1)); break;
        default: m = fuzz::mutate(m, x, 1, 64); break;
      }
    }
    return m;
  });
  printf("unp_rights_fuzz: %zu corpus files, %u rounds per seed, %u converted, %u refused\n", files, rounds, converted,
         refused);
  return 0;
}
#endif
