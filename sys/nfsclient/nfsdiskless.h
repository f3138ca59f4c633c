#pragma once
// The records a boot loader fills for a diskless boot with an NFS root, in
// their i386 layout: the current one with a version-3 handle and the older
// one with a version-2 handle.

#include <cstddef>
#include <cstdint>

#include "netinet/in.h"
#include "nfsclient/nfsargs.h"

// The interface's alias request: its name, then address, broadcast address
// and mask; only the address family byte is read.
struct nfs_ifaliasreq {
  uint8_t bytes[108];
};
#define NFS_IFRA_FAMILY 61

// The older root arguments: those of nfs_args from the server address to
// the read-ahead, a reserved word, the dead threshold and the host name.
struct onfs_args {
  uint32_t addr;
  int32_t addrlen;
  int32_t sotype;
  int32_t proto;
  uint32_t fh;
  int32_t fhsize;
  int32_t flags;
  int32_t wsize;
  int32_t rsize;
  int32_t readdirsize;
  int32_t timeo;
  int32_t retrans;
  int32_t maxgrouplist;
  int32_t readahead;
  int32_t leaseterm;  // reserved
  int32_t deadthresh;
  uint32_t hostname;
};
static_assert(sizeof(struct onfs_args) == 68);

struct nfsv3_diskless {
  struct nfs_ifaliasreq myif;
  struct sockaddr_in mygateway;
  struct nfs_args root_args;
  int32_t root_fhsize;
  uint8_t root_fh[64];
  struct sockaddr_in root_saddr;
  char root_hostnam[88];
  int32_t root_time;  // network byte order
  char my_hostnam[256];
};
static_assert(sizeof(struct nfsv3_diskless) == 648);
static_assert(offsetof(struct nfsv3_diskless, root_args) == 124);
static_assert(offsetof(struct nfsv3_diskless, root_fh) == 220);
static_assert(offsetof(struct nfsv3_diskless, root_saddr) == 284);
static_assert(offsetof(struct nfsv3_diskless, root_time) == 388);

struct nfs_diskless {
  struct nfs_ifaliasreq myif;
  struct sockaddr_in mygateway;
  struct onfs_args root_args;
  uint8_t root_fh[32];
  struct sockaddr_in root_saddr;
  char root_hostnam[88];
  int32_t root_time;
  char my_hostnam[256];
};
static_assert(sizeof(struct nfs_diskless) == 588);
static_assert(offsetof(struct nfs_diskless, root_fh) == 192);
static_assert(offsetof(struct nfs_diskless, root_saddr) == 224);
static_assert(offsetof(struct nfs_diskless, root_time) == 328);
