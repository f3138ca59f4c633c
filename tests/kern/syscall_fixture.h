#pragma once
// System calls as the dispatcher makes them, on kernel threads forked
// from process 0: the fixture's main thread calls with argument words, its
// records lie in user memory from kBase, and the credentials a test makes
// are released with the fixture.

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "support/kernel_threads.h"
#include "support/user_memory.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/ucred.h"

class SyscallFixture : public KernelThreads {
 protected:
  static constexpr uint32_t kBase = 0x10000;
  static constexpr uint32_t kBad = 0x70000000;  // nothing mapped there

  void SetUp() override {
    KernelThreads::SetUp();
    saved_[0] = main_.p.p_ucred, saved_[1] = main_.td.td_ucred;
    um_ = std::make_unique<user_memory>(2 * 4096, kBase, &main_.td);
    sysvec_ = {};
    sysvec_.sv_minsigstksz = 2048;
    sysvec_.sv_usrstack = 0xbfbef000u;
    sysvec_.sv_stackprot = 7;
    saved_sysent_ = main_.p.p_sysent;
    main_.p.p_sysent = &sysvec_;
  }
  void TearDown() override {
    um_.reset();
    main_.p.p_sysent = saved_sysent_;
    main_.p.p_ucred = saved_[0], main_.td.td_ucred = saved_[1];  // process 0's own
    for (struct ucred *cr : creds_) crfree(cr);
    creds_.clear();
    KernelThreads::TearDown();
  }

  // A credential with the saved uid equal to the effective one.
  struct ucred *cred(uid_t uid, uid_t ruid) {
    struct ucred *cr = crget();
    cr->cr_uid = uid, cr->cr_ruid = ruid, cr->cr_svuid = uid;
    cr->cr_ngroups = 1;
    // Per-uid records, as every kernel credential has: a thread forked
    // under it counts its process on the real uid's.
    cr->cr_uidinfo = uifind(uid);
    cr->cr_ruidinfo = uifind(ruid);
    creds_.push_back(cr);
    return cr;
  }
  void as(struct ucred *cr) { main_.td.td_ucred = main_.p.p_ucred = cr; }

  int call(sy_call_t *fn, std::initializer_list<uint32_t> args) {
    uint32_t a[8] = {};
    int i = 0;
    for (uint32_t v : args) a[i++] = v;
    main_.td.td_retval[0] = -1;
    return fn(&main_.td, a);
  }
  uint32_t ua(uint32_t off) const { return kBase + off; }
  template <typename T>
  void put(uint32_t off, const T &v) {
    memcpy(um_->bytes() + off, &v, sizeof v);
  }
  template <typename T>
  T get(uint32_t off) const {
    T v;
    memcpy(&v, um_->bytes() + off, sizeof v);
    return v;
  }

  struct sysentvec sysvec_ = {};  // the native ABI's stack and signal-stack figures
  std::unique_ptr<user_memory> um_;
  std::vector<struct ucred *> creds_;
  struct ucred *saved_[2] = {};
  struct sysentvec *saved_sysent_ = nullptr;
};
