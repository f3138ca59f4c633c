#pragma once
// The mount arguments of the "nfs" type as user space passes them, in their
// i386 layout (user pointers are 32-bit words), and their flag bits.

#include <cstddef>
#include <cstdint>

#define NFS_ARGSVERSION 3

struct nfs_args {
  int32_t version;     // NFS_ARGSVERSION
  uint32_t addr;       // user pointer: server socket address
  int32_t addrlen;
  int32_t sotype;      // 1 stream, 2 datagram, 5 sequenced packet
  int32_t proto;       // 0: the type's default
  uint32_t fh;         // user pointer: root file handle
  int32_t fhsize;      // 0 to 64 bytes
  int32_t flags;       // NFSMNT_*
  int32_t wsize;
  int32_t rsize;
  int32_t readdirsize;
  int32_t timeo;       // tenths of a second
  int32_t retrans;     // retry limit of soft mounts
  int32_t maxgrouplist;
  int32_t readahead;   // blocks
  int32_t wcommitsize; // uncommitted bytes allowed per file
  int32_t deadthresh;
  uint32_t hostname;   // user pointer: "server:path"
  int32_t acregmin;    // seconds
  int32_t acregmax;
  int32_t acdirmin;
  int32_t acdirmax;
  int32_t rtblidx;     // route table of the mount's socket when 1 or more
};
static_assert(sizeof(struct nfs_args) == 92);
static_assert(offsetof(struct nfs_args, hostname) == 68);
static_assert(offsetof(struct nfs_args, rtblidx) == 88);

#define NFSMNT_SOFT 0x00000001
#define NFSMNT_WSIZE 0x00000002
#define NFSMNT_RSIZE 0x00000004
#define NFSMNT_TIMEO 0x00000008
#define NFSMNT_RETRANS 0x00000010
#define NFSMNT_MAXGRPS 0x00000020
#define NFSMNT_INT 0x00000040
#define NFSMNT_NOCONN 0x00000080
#define NFSMNT_NFSV3 0x00000200
#define NFSMNT_DUMBTIMR 0x00000800
#define NFSMNT_WCOMMITSIZE 0x00001000
#define NFSMNT_READAHEAD 0x00002000
#define NFSMNT_DEADTHRESH 0x00004000
#define NFSMNT_RESVPORT 0x00008000
#define NFSMNT_RDIRPLUS 0x00010000
#define NFSMNT_READDIRSIZE 0x00020000
#define NFSMNT_ACREGMIN 0x00040000
#define NFSMNT_ACREGMAX 0x00080000
#define NFSMNT_ACDIRMIN 0x00100000
#define NFSMNT_ACDIRMAX 0x00200000
#define NFSMNT_NOLOCKD 0x00400000
#define NFSMNT_NFSV4 0x00800000
#define NFSMNT_RTBLIDX 0x02000000
