#pragma once
// A booted hosted kernel as an IPv4 node facing the Linux stack. Its frame
// ports 1, 2, ... are TAP devices the test made (support/linux_peer.h),
// whose far ends live in network namespaces; the board runs on the host
// clock with all its threads, so ARP, IPv4 input and output, ICMP and the
// timers run as on a router. Init serves a command line from the test:
// each command runs in the kernel and answers with "key value" pairs, so
// the test configures units and routes, reads sysctls and ARP entries and
// sends packets of its own while Linux pings and captures.
//
// Commands (addresses in dotted form):
//   cfg <dev> <unit index> <address> <plen> <mtu>   device (one its driver attached is brought
//                                                   up instead), unit 0, IPv4 family, address
//   set <sysctl> <value> / get <sysctl>             an int sysctl
//   word <sysctl> <n>                               the 32-bit word n of a sysctl record
//   bytes <sysctl> <hex>                            writes the record of those bytes
//   udp <src> <dst> <count> <bytes>                 datagrams to port 9, numbered 1..count
//   echo <src> <dst> <bytes> <id> <seq>             an ICMP echo request
//   arp <address>                                   the neighbour entry: type, flags, MAC
//   route <reject|deny> <net> <plen>                a route of the table's own next hop
//   tun <ipip|gre> <index> <end> <far end> <address> <peer> <key> <seq>
//                                                   a tunnel unit with its IPv4 family and address
//   tun6 <index> <address6> <peer6>                 the tunnel unit's IPv6 family and address
//   send6 <index> <src6> <dst6> <bytes> <seq>       an IPv6 datagram, no next header, out of that family
//   eth6 <dev> <address6> [<address6> ...]        the Ethernet unit's IPv6 family, each address
//                                                   with its /64
//   join6|leave6 <index> <group6>                   a membership of the kernel's own on the unit
//   rcvd6                                           what reached IPv6 input: got, and the last one's
//                                                   rcvif, len, src and dst (hex)
//   nd6info <unit index>                            the IPv6 family's retrans (ms) and reachable (s)
//   dsc <local> <dest>                              an address of the discard unit: dest/32 discards
//   lo <address>                                    a host address of a loopback unit
//   mpls <dev>                                      the Ethernet unit's label family
//   lsp <label> <swap|pop> <out label> <gateway>    a label route of the platform space over a
//                                                   labelled next hop towards the neighbour
//   push <net> <plen> <label> <gateway>             an IPv4 route pushing the label towards it
//   push6 <net6> <plen> <label> <gateway6>          an IPv6 route pushing the label towards it
//   tagstat                                         the label statistics, words w0, w1, ...
//   ticks                                           the clock's ticks and rate
//   dog <seconds>                                   the watchdog's period (the node's keeper pets it
//                                                   every second)
//   tcb <laddr> <lport> <faddr> <fport>             a TCP connection: state, maxseg, snd_scale, rcv_scale,
//                                                   flags, its route's path_mtu;
//                                                   in TIME-WAIT tw_left (ticks)
//   tcpstat <n>                                     the 32-bit word n of TCP's statistics
//   synflood <laddr> <lport> <faddr> <fport>        SYNs from faddr into the bucket of that half-open
//                                                   connection until it is evicted: injected, gone
//   md5sa <faddr> <port> <key>                      an MD5 signing SA towards faddr under port (a
//                                                   listener's own, a connect's peer's), key as text,
//                                                   added through a key socket
//   nfsd                                            an NFS server thread (a kernel process in nfssvc)
//   nfsadd <fd>                                     init's socket fd handed to the NFS server
//   nfsexport <path>                                the path's file system exported, root unmapped
//   nfsfh <path>                                    the path's NFS handle: fh (hex)
//   nfsfat <host file> <dir>                        the host file's FAT volume on a new memory disk,
//                                                   mounted on dir with long names and exported:
//                                                   unit, fh (of dir)
//   nfsfatsave <unit>                               the unmounted unit's bytes back to its host file,
//                                                   the unit detached: bytes
//   nfslisten <address> <port>                      a kernel process accepting TCP connections there
//                                                   and handing each to the NFS server
//   nfsmountd <address> <port> <path>               a kernel process answering the mount protocol
//                                                   (version 3, TCP) there with the path's handle
// These commands are init's own, made as a program makes them,
// with the socket system calls (every receive waits at most 2 s):
//   usock <udp|icmp|hdr>                            a UDP, raw ICMP or header-included raw socket: fd
//   ubind <fd> <address> <port>                     bind
//   ujoin|uleave <fd> <group> <unit address>        a multicast membership
//   uxchg <fd> <dst> <port> <count> <max> <extra>   count datagrams of 1..max bytes and one of extra,
//                                                   each awaited back: equal, first_bad
//   urecv <fd> <count>                              datagrams: data (40 bytes shown), from, got
//   uping <fd> <dst> <count> <id>                   echo requests from a raw socket: replies
//   uhdr <fd> <src> <dst> <id> <port>               a UDP datagram with the program's own header
//   uclose <fd>
//   nfsaddsock <fd>                                 the socket handed to the NFS server by nfssvc
//   tsock                                           a TCP socket (sends and receives wait 20 s): fd
//   tlisten <fd> <address> <port>                   bind and listen
//   tconn <fd> <address> <port>                     connect
//   taccept <fd>                                    accept: fd
//   tname <fd>                                      the local port
//   tsend <fd> <bytes> <seed>                       the seed's byte stream: sent, sha256
//   trecv <fd> <max>                                read to the peer's FIN or max bytes: got, sha256
//   topt <fd> <level> <name> <int>                  setsockopt
//   tshut <fd> <how>                                shutdown
//   tlist                                           net.inet.tcp.pcblist: conns, and conn<i> as
//                                                   "laddr:lport faddr:fport state"
//   nmount <dir> <address> <udp|tcp> <handle hex> [plus|v2] [ra=<blocks>]
//                                                   an NFS version-3 mount of the export with that
//                                                   root handle from address port 2049 (on /mnt: the
//                                                   root image has that directory), READDIRPLUS with plus,
//                                                   version 2 with v2 (a 32-byte handle)
//   n4mount <dir> <address> <path|->                an NFS version-4 mount over TCP of the server's
//                                                   path (- its root) from address port 2049
//   numount <dir>                                   unmount
//   ftrunc <path> <size>                            truncate
//   flock <fd>                                      an exclusive advisory lock
//   faccess <path> <mode>                           access (4 read, 2 write, 1 execute)
//   fput <path> <bytes> <seed>                      a new file of the seed's byte stream: sent, sha256
//   fget <path> <max> [nodigest]                    read to the end or max bytes: got, sha256 (not with nodigest)
//   fopen <path>                                    open for reading: fd (uclose closes it)
//   fls <dir>                                       the directory's names and types, in the order read
//                                                   (and count, distinct, namehash: the entries, the
//                                                   distinct names, FNV-1a of those sorted, "/"-joined)
//   fstatfs <path>                                  statfs: bytes, free
//   fop <mkdir|rmdir|unlink> <path>                 a name operation
//   fop <rename|link|symlink> <from> <to>
//   nswap <file> <pages>                            swapon of the file, an anonymous object of that many
//                                                   pages written out to it and paged in again: flushed,
//                                                   out and in (pages moved), damaged (pages that came
//                                                   back different), swapoff (its error)
//   nswapfill <file> <extra pages>                  swapon of the file, page-outs to swap allowed, then
//                                                   init's anonymous memory filled past what is free by
//                                                   that many pages and read back: pages, out, in,
//                                                   damaged, swapoff
// Each answers "err" (0 or an errno value) and what it reads.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inetnode {

using answer = std::map<std::string, std::string>;

struct port {
  int fd;          // the frame descriptor (a TAP, or a relay's end of it); the node's child keeps its copy
  uint8_t mac[6];  // the port's MAC
};

class node {
 public:
  node() = default;
  node(const node &) = delete;
  node &operator=(const node &) = delete;
  ~node();

  // Boots the kernel with ports[i] as frame port i + 1, the cable of the
  // PRO/1000 port em<i+1> (em0 has none). `env` and `settings` are added
  // to the kernel's environment and the board's settings; `started` runs
  // once the kernel's process exists, before its init is waited for (a
  // relay's thread starts there, so that a boot that reaches the network
  // before init finds it forwarding). With `own_controllers`, em0 is the
  // only PRO/1000 and `settings` plug the controllers whose cables the
  // frame ports are.
  // "" when it serves commands, else what failed.
  std::string boot(const std::vector<port> &ports, const std::vector<std::string> &env = {},
                   const std::vector<std::pair<std::string, std::string>> &settings = {},
                   const std::function<std::string()> &started = {}, bool own_controllers = false);
  // The board's memory for the next boot (0: the node's default of 64 MiB).
  void memory(uint32_t bytes) { memory_ = bytes; }
  // Runs one command; the answer's pairs ("err" always, "timeout" when no
  // answer came in time).
  answer cmd(const std::string &line, int timeout_ms = 10000);
  // Everything the console printed so far.
  std::string console();
  // Waits until the console holds `text` (after `from`), at most `ms`.
  bool wait_console(const std::string &text, size_t from, int ms);

 private:
  void read_console();

  uint32_t memory_ = 0;
  pid_t pid_ = -1;
  int cmd_fd_ = -1;
  int console_fd_ = -1;
  int seq_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string console_;
  bool ended_ = false;
  std::string image_;
};

// "aa:bb:cc:dd:ee:ff".
std::string mac_text(const uint8_t *mac);

}  // namespace inetnode
