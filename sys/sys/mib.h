#pragma once
// The fixed system nodes and the host identity: names, release, host name,
// domain name, host ID, security level, and their system calls.

#include "sys/cdefs.h"
#include "sys/types.h"

#define MAXHOSTNAMELEN 256
#define SYS_NMLN 32  // bytes of each field of the uname record

// Numbers of the fixed nodes others reach by number.
#define KERN_OSTYPE 1
#define KERN_OSRELEASE 2
#define KERN_OSREV 3
#define KERN_VERSION 4
#define KERN_MAXPROC 6
#define KERN_ARGMAX 8
#define KERN_SECURELVL 9
#define KERN_HOSTNAME 10
#define KERN_HOSTID 11
#define KERN_NGROUPS 18
#define KERN_JOB_CONTROL 19
#define KERN_SAVED_IDS 20
#define KERN_NISDOMAINNAME 22
#define KERN_OSRELDATE 24
#define KERN_BOOTFILE 26
#define KERN_MAXPROCPERUID 28
#define KERN_POSIX1 30
#define HW_MACHINE 1
#define HW_NCPU 3
#define HW_BYTEORDER 4
#define HW_PHYSMEM 5
#define HW_USERMEM 6
#define HW_PAGESIZE 7
#define HW_MACHINE_ARCH 11

struct thread;
struct mtx;

// System-call arguments, as 32-bit words of user memory.
struct gethostname_args {
  uint32_t hostname;  // user address
  uint32_t len;
};
struct sethostid_args {
  int32_t hostid;
};
struct getdomainname_args {
  uint32_t domainname;  // user address
  int32_t len;
};
struct uname_args {
  uint32_t name;  // user address of five 32-byte fields
};
static_assert(sizeof(struct gethostname_args) == 8);
static_assert(sizeof(struct getdomainname_args) == 8);

__BEGIN_DECLS
extern char machine[];
extern char machine_arch[];
extern char kern_ident[];
extern char hostname[MAXHOSTNAMELEN];
extern char domainname[MAXHOSTNAMELEN];
extern uint32_t hostid;
extern int osreldate;
extern int secureconsole;
extern int jail_set_hostname_allowed;
extern int regression_securelevel_nonmonotonic;
extern uint32_t kernel_debug_flags;
extern struct mtx securelevel_mtx;
void securelevel_init(void *arg);  // start-up record of the lock stage

int ogethostname(struct thread *td, struct gethostname_args *uap);
int osethostname(struct thread *td, struct gethostname_args *uap);
int ogethostid(struct thread *td, void *uap);
int osethostid(struct thread *td, struct sethostid_args *uap);
int oquota(struct thread *td, void *uap);
// The host C library declares these names its own way; host sources reach
// them through tests/kernel_names.h.
#if !defined(HALVERN_HOST_CXX)
int getdomainname(struct thread *td, struct getdomainname_args *uap) __kname(getdomainname);
int setdomainname(struct thread *td, struct getdomainname_args *uap) __kname(setdomainname);
int uname(struct thread *td, struct uname_args *uap) __kname(uname);
#endif
__END_DECLS
