#pragma once
// Credentials: the user and group identities of a process and of each of
// its threads, reference counted; a shared credential is never changed.

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mtx;
struct proc;
struct prison;
struct thread;
struct socket;
struct uidinfo;

#define XU_NGROUPS 16  // groups in a credential

struct ucred {
  // Copied by crcopy: from the effective uid through the prison.
  uid_t cr_uid;                 // effective user ID
  uid_t cr_ruid;                // real user ID
  uid_t cr_svuid;               // saved user ID
  short cr_ngroups;             // valid entries of cr_groups, 1 to 16
  gid_t cr_groups[XU_NGROUPS];  // [0] the effective group ID
  gid_t cr_rgid;                // real group ID
  gid_t cr_svgid;               // saved group ID
  struct uidinfo *cr_uidinfo;   // effective uid's accounting, one reference
  struct uidinfo *cr_ruidinfo;  // real uid's accounting, one reference
  struct prison *cr_prison;     // jail, or NULL; one reference
  // Never copied.
  void *cr_spare;
  u_int cr_ref;                 // holders, under *cr_mtxp
  struct mtx *cr_mtxp;          // from the sleep-mutex pool, by address
};
#define cr_gid cr_groups[0]

// The exported credential (user-visible, i386 layout).
struct xucred {
  uint32_t cr_version;  // 0
  uint32_t cr_uid;
  int16_t cr_ngroups;
  uint16_t cr_pad;
  uint32_t cr_groups[XU_NGROUPS];
  uint32_t cr_spare;
};
static_assert(sizeof(struct xucred) == 80, "xucred is 80 bytes");

// Privileges asked of priv_check_cred.
#define PRIV_ROOT 1
#define PRIV_CRED_SETUID 50
#define PRIV_CRED_SETEUID 51
#define PRIV_CRED_SETGID 52
#define PRIV_CRED_SETEGID 53
#define PRIV_CRED_SETGROUPS 54
#define PRIV_CRED_SETREUID 55
#define PRIV_CRED_SETREGID 56
#define PRIV_CRED_SETRESUID 57
#define PRIV_CRED_SETRESGID 58
#define PRIV_SEEOTHERGIDS 59
#define PRIV_SEEOTHERUIDS 60
#define PRIV_DEBUG_DIFFCRED 80
#define PRIV_DEBUG_UNPRIV 82
#define PRIV_JAIL_ATTACH 110
#define PRIV_PROC_SETLOGIN 161
#define PRIV_SCHED_DIFFCRED 200
#define PRIV_SIGNAL_DIFFCRED 230
#define PRIV_SIGNAL_SUGID 231
#define PRIV_NETINET_RESERVEDPORT 590
#define PRIV_NETINET_RAW 597

// Flags of the privilege check.
#define SUSER_ALLOWJAIL 1  // marks a check a jail may pass (the jail rule decides)
#define SUSER_RUID 2       // root by the real uid

__BEGIN_DECLS
// Switches of security.orlan.
extern int suser_enabled, see_other_uids, see_other_gids, conservative_signals, unprivileged_proc_debug;

struct ucred *crget(void);
struct ucred *crhold(struct ucred *cr);
void crfree(struct ucred *cr);
int crshared(struct ucred *cr);
void crcopy(struct ucred *dst, struct ucred *src);
struct ucred *crdup(struct ucred *cr);
void cru2x(struct ucred *cr, struct xucred *xcr);
void cred_update_thread(struct thread *td);

int groupmember(gid_t gid, struct ucred *cr);
int securelevel_gt(struct ucred *cr, int level);
int securelevel_ge(struct ucred *cr, int level);

// 0 when cr holds privilege priv, else an error.
int priv_check_cred(struct ucred *cr, int priv, int flags);
int priv_check(struct thread *td, int priv);
int suser_cred(struct ucred *cr, int flags);
int suser(struct thread *td);
int suser_xxx(struct ucred *cr, struct thread *td, int flags);

// Whether one subject may see, signal, schedule, debug or wait for another.
int cr_seeotheruids(struct ucred *u1, struct ucred *u2);
int cr_seeothergids(struct ucred *u1, struct ucred *u2);
int cr_cansee(struct ucred *u1, struct ucred *u2);
int p_cansee(struct thread *td, struct proc *p);
// 0 when cr may see the socket's owner, else ENOENT.
int cr_canseesocket(struct ucred *cr, struct socket *so);
int p_canwait(struct thread *td, struct proc *p);
int cr_cansignal(struct ucred *cr, struct proc *p, int signum);
int p_cansignal(struct thread *td, struct proc *p, int signum);
int p_cansched(struct thread *td, struct proc *p);
int p_candebug(struct thread *td, struct proc *p);
void setsugid(struct proc *p);

// Identity changes on an unshared credential.
void change_euid(struct ucred *cr, struct uidinfo *euip);
void change_ruid(struct ucred *cr, struct uidinfo *ruip);
void change_svuid(struct ucred *cr, uid_t svuid);
void change_egid(struct ucred *cr, gid_t egid);
void change_rgid(struct ucred *cr, gid_t rgid);
void change_svgid(struct ucred *cr, gid_t svgid);

// Identity system calls without arguments (the host C library has calls
// of these names).
#if !defined(HALVERN_HOST_CXX)
int getppid(struct thread *td, void *args) __kname(getppid);
int getpgrp(struct thread *td, void *args) __kname(getpgrp);
int getuid(struct thread *td, void *args) __kname(getuid);
int geteuid(struct thread *td, void *args) __kname(geteuid);
int getgid(struct thread *td, void *args) __kname(getgid);
int getegid(struct thread *td, void *args) __kname(getegid);
int issetugid(struct thread *td, void *args) __kname(issetugid);
#endif
__END_DECLS
