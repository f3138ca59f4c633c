#pragma once
// Interface ioctls (group 'i') that arrive on a socket, reference-counted
// promiscuous mode, and the small output helpers of devices and next hops.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct ifd;
struct ifqueue;
struct mbuf;
struct rnh;
struct sockaddr;
struct socket;
struct thread;

#define IFNAMSIZ 60

// An interface request as programs pass it: a full unit name, then an
// address (first byte its length, second its family) or a flags word.
struct ifreq {
  char ifr_name[IFNAMSIZ];
  union {
    uint8_t ifru_addr[16];
    uint16_t ifru_flags;
  } ifr_ifru;
};
static_assert(sizeof(struct ifreq) == 76);
static_assert(offsetof(struct ifreq, ifr_ifru) == 60);

// The interface list: the user buffer's size in and the bytes filled out,
// and its 32-bit user address.
struct ifconf {
  uint32_t ifc_len;
  uint32_t ifc_buf;
};
static_assert(sizeof(struct ifconf) == 8);
#define IFCONF_ENTRY_SIZE 76  // name and a 16-byte address

#define OSIOCGIFCONF 0xc0086914u
#define SIOCGIFCONF 0xc0086924u
#define SIOCGIFFLAGS 0xc04c6911u
#define SIOCSIFFLAGS 0x804c6910u
#define SIOCSIFMETRIC 0x804c6918u
#define SIOCADDMULTI 0x804c6931u
#define SIOCDELMULTI 0x804c6932u
#define SIOCSIFMTU 0x804c6934u
#define SIOCSIFPHYS 0x804c6936u
#define SIOCGIFMETRIC 0xc04c6917u
#define SIOCGIFMTU 0xc04c6933u
#define SIOCGIFPHYS 0xc04c6935u
#define SIOCSIFADDR 0x804c690cu
#define SIOCSIFDSTADDR 0x804c690eu
#define SIOCSIFBRDADDR 0x804c6913u
#define SIOCSIFNETMASK 0x804c6916u
#define OSIOCGIFADDR 0xc04c690du
#define OSIOCGIFDSTADDR 0xc04c690fu
#define OSIOCGIFBRDADDR 0xc04c6912u
#define OSIOCGIFNETMASK 0xc04c6915u
#define SIOCGIFADDR 0xc04c6921u
#define SIOCGIFDSTADDR 0xc04c6922u
#define SIOCGIFBRDADDR 0xc04c6923u
#define SIOCGIFNETMASK 0xc04c6925u

// Flags of SIOCGIFFLAGS.
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_POINTOPOINT 0x10
#define IFF_LOOPBACK 0x8
#define IFF_RUNNING 0x40
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_SIMPLEX 0x800
#define IFF_MULTICAST 0x8000

__BEGIN_DECLS
[[nodiscard]] int ifioctl(struct socket *so, u_long cmd, void *data, struct thread *td);
[[nodiscard]] int ifconf(struct socket *so, u_long cmd, struct ifconf *ifc);
// Promiscuous mode for packet capture, counted per holder.
[[nodiscard]] int ifpromisc(struct ifd *ifd, int on);
// Frees every packet of the queue, counting each as a drop.
void ifqflush(struct ifqueue *ifq);
// The output routine of next hops that must drop: frees the packet and
// answers EHOSTUNREACH.
int ifoutput_discard(struct rnh *rnh, struct mbuf *m, int flags);

// Of the protocols: the route table of a socket's protocol control block
// (false when the block has none).
bool so_pcb_rtb_id(struct socket *so, uint16_t *rtb_id);
// Of the next hops: the address of a next hop, or NULL.
const struct sockaddr *rt_nh_addr(void *nh);
__END_DECLS
