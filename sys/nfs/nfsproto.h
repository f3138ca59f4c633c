#pragma once
// NFS versions 2 and 3 on the wire: program, versions, the client's
// procedure numbers and the sizes of the XDR items.

#include <cstdint>

#define NFS_PROG 100003
#define NFS_VER2 2
#define NFS_VER3 3

// Procedures, numbered as version 3 numbers them; the version-2 call sent
// for each is nfsv2_procid's entry.
#define NFSPROC_NULL 0
#define NFSPROC_GETATTR 1
#define NFSPROC_SETATTR 2
#define NFSPROC_LOOKUP 3
#define NFSPROC_ACCESS 4
#define NFSPROC_READLINK 5
#define NFSPROC_READ 6
#define NFSPROC_WRITE 7
#define NFSPROC_CREATE 8
#define NFSPROC_MKDIR 9
#define NFSPROC_SYMLINK 10
#define NFSPROC_MKNOD 11
#define NFSPROC_REMOVE 12
#define NFSPROC_RMDIR 13
#define NFSPROC_RENAME 14
#define NFSPROC_LINK 15
#define NFSPROC_READDIR 16
#define NFSPROC_READDIRPLUS 17
#define NFSPROC_FSSTAT 18
#define NFSPROC_FSINFO 19
#define NFSPROC_PATHCONF 20
#define NFSPROC_COMMIT 21
#define NFSPROC_NOOP 22
#define NFS_NPROCS 23

// XDR unit and the largest message a client takes: the headers of a READ
// reply and its data.
#define NFSX_UNSIGNED 4
#define NFS_MAXDATA 32768
#define NFS_V2MAXDATA 8192
#define NFS_MAXDGRAMDATA 16384
#define NFS_MAXPKTHDR 404
#define NFS_MAXPACKET (NFS_MAXPKTHDR + NFS_MAXDATA)

// Groups of a credential beyond the first that an AUTH_UNIX call carries.
#define NFS_MAXGRPS 16

// Version-3 status asking the client to try again later.
#define NFSERR_TRYLATER 10008
// Marks a version-3 status returned with its reply.
#define NFSERR_RETERR 0x80000000

constexpr int nfsm_rndup(int n) { return (n + 3) & ~3; }
