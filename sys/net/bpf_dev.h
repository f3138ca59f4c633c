#pragma once
// The packet capture character devices "bpf%d": their request numbers and
// the request records user programs pass (i386 layouts).

#include <cstdint>

#include "sys/cdefs.h"
#include "sys/conf.h"

// Request records.
struct bpf_program32 {
  uint32_t bf_len;
  uint32_t bf_insns;  // user address of the instructions
};
static_assert(sizeof(struct bpf_program32) == 8);
struct bpf_stat32 {
  uint32_t bs_recv;
  uint32_t bs_drop;
};
static_assert(sizeof(struct bpf_stat32) == 8);
struct bpf_version32 {
  uint16_t bv_major;
  uint16_t bv_minor;
};
static_assert(sizeof(struct bpf_version32) == 4);
struct bpf_timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};
static_assert(sizeof(struct bpf_timeval32) == 8);

// Requests.
#define BIOCGBLEN 0x40044266u
#define BIOCSBLEN 0xc0044266u
#define BIOCSETF 0x80084267u
#define BIOCFLUSH 0x20004268u
#define BIOCPROMISC 0x20004269u
#define BIOCGDLT 0x4004426au
#define BIOCGETIF 0x404c426bu
#define BIOCSETIF 0x804c426cu
#define BIOCSRTIMEOUT 0x8008426du
#define BIOCGRTIMEOUT 0x4008426eu
#define BIOCGSTATS 0x4008426fu
#define BIOCIMMEDIATE 0x80044270u
#define BIOCVERSION 0x40044271u
#define BIOCGRSIG 0x40044272u
#define BIOCSRSIG 0x80044273u
#define BIOCGHDRCMPLT 0x40044274u
#define BIOCSHDRCMPLT 0x80044275u
#define BIOCGSEESENT 0x40044276u
#define BIOCSSEESENT 0x80044277u
#define BIOCSDLT 0x80044278u
#define BIOCGDLTLIST 0xc0084279u
#define BIOCLOCK 0x2000427au
#define BIOCSETWF 0x8008427bu
#define BPF_SIOCGIFADDR 0xc04c6921u

#define BPF_MAJOR_VERSION 1
#define BPF_MINOR_VERSION 1

extern struct cdevsw bpf_cdevsw;

__BEGIN_DECLS
// Start-up: the global lock, the tap list and the cloning of "bpf%d" names.
void bpf_drvinit(void *unused);
void bpf_clone(void *arg, struct ucred *cred, char *name, int namelen, struct cdev **dev);
__END_DECLS
