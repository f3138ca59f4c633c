// "routerinit", the init of the router example's root image: it
// configures the router's ports as the interface and routing daemons do,
// through requests on a routing socket, waits while traffic crosses the
// router, then prints what the kernel forwarded and halts.
//
// Its settings come from the kernel environment:
//   router.unit.N="<device> <a.b.c.d/len> <IPv6 address/len>"   N = 0, 1, ...
//     the device is brought up and given unit 0, the IPv4 and IPv6
//     families and the two addresses with their subnets;
//   router.route.N="<prefix/len> <gateway>"                      N = 0, 1, ...
//     a route of either family through a gateway on one of those subnets;
//   router.dad_count=N
//     the duplicate-detection probes of an IPv6 address (the sysctl
//     net.inet6.ip6.dad_count), set before the first address is added.
// Once every request was taken it says "routerinit: ready" and reads a line
// from the console; a second later it prints the IPv4 and IPv6 statistics
// and each port's controller counters (the port driver prints those, as it
// last gathered them, when its "stats" node is written) and halts the
// machine. A request the kernel refuses, or
// a setting it cannot read, ends it with a code of its own after saying
// which on the console (the kernel then panics, as for any exit of init).

#include <cstddef>

#include "imgact_hosted.h"
#include "netinet/ip_var.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6_var.h"
#include "rtsock_request.h"
#include "sys/kernel.h"
#include "usys.h"

namespace {

constexpr int32_t kRead = 3, kSocket = 97, kSetsockopt = 105, kSysctl = 202, kNanosleep = 240, kKenv = 390;
constexpr int32_t kKenvGet = 0, kHalt = 0x8;
constexpr int32_t kPfRoute = 17, kSeqpacket = 5, kSlaveMode = 8;  // rights on a board that is no master
constexpr uint32_t kAllRights = 15;
constexpr int kMaxUnits = 4, kMaxRoutes = 8;
enum : int { kConsoleFailed = 20, kBadSetting, kNoSocket, kRefused, kNoStatistics, kRebootFailed };

// The user memory the calls pass: a scratch area well below the stack
// pointer, the calls' own argument words below it.
struct scratch {
  uint32_t base;
  uint32_t at(uint32_t off) const { return base + off; }
};
constexpr uint32_t kText = 0, kRequest = 0x400, kOid = 0x800, kOidLen = 0x880, kData = 0x900;

scratch make_scratch() {
  const uint32_t base = (user_esp() - 0x4000) & ~0xfffu;
  user_set_esp(base - 64);
  return {base};
}

uint32_t length(const char *s) { return static_cast<uint32_t>(rtsreq::name_length(s)); }

void put_text(const scratch &s, uint32_t off, const char *text) { user_store(s.at(off), text, length(text) + 1); }

void say(const scratch &s, const char *line) {
  put_text(s, kText, line);
  usys::call(usys::kWrite, {1, static_cast<int32_t>(s.at(kText)), static_cast<int32_t>(length(line))});
}

char *decimal(uint64_t v, char *buf) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char *at = buf;
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  return buf;
}

// Appends texts to a line of at most 255 characters.
struct line {
  char text[256] = {};
  uint32_t n = 0;
  line &operator<<(const char *t) {
    while (*t != '\0' && n + 1 < sizeof text) text[n++] = *t++;
    text[n] = '\0';
    return *this;
  }
  line &operator<<(uint64_t v) {
    char num[24];
    return *this << decimal(v, num);
  }
};

[[noreturn]] void fail(const scratch &s, int code, const char *what, const char *detail, int32_t error) {
  line l;
  l << "routerinit: " << what << detail;
  if (error != 0) l << ": error " << static_cast<uint64_t>(error);
  say(s, (l << "\n").text);
  usys::exit(code);
}

bool open_console(const scratch &s) {
  put_text(s, kText, "/dev/console");
  if (usys::call(usys::kOpen, {static_cast<int32_t>(s.at(kText)), usys::kOpenReadWrite, 0}) != 0) return false;
  return usys::call(usys::kDup2, {0, 1}) == 1 && usys::call(usys::kDup2, {0, 2}) == 2;
}

// The kernel environment's value of `name` into value (NUL-terminated);
// false when it is not set. A value that does not fit ends the program.
bool setting(const scratch &s, const char *name, char *value, uint32_t size) {
  put_text(s, kText, name);
  const int32_t n = usys::call(kKenv, {kKenvGet, static_cast<int32_t>(s.at(kText)), static_cast<int32_t>(s.at(kData)),
                                       static_cast<int32_t>(size)});
  if (n <= 0) return false;
  user_load(s.at(kData), value, static_cast<uint32_t>(n));
  if (value[n - 1] != '\0') fail(s, kBadSetting, "a setting too long: ", name, 0);
  return true;
}

// Splits a setting into its words (at most `max`), in place; their count.
int words(char *text, char **out, int max) {
  int n = 0;
  for (char *p = text; *p != '\0';) {
    while (*p == ' ') *p++ = '\0';
    if (*p == '\0') break;
    if (n == max) return max + 1;
    out[n++] = p;
    while (*p != ' ' && *p != '\0') p++;
  }
  return n;
}

// Writes one request to the routing socket; 0 or the error.
int32_t send(const scratch &s, int32_t fd, const rtsreq::request &r) {
  user_store(s.at(kRequest), r.w, r.bytes());
  const int32_t n = usys::call(usys::kWrite, {fd, static_cast<int32_t>(s.at(kRequest)), static_cast<int32_t>(r.bytes())});
  return n == static_cast<int32_t>(r.bytes()) ? 0 : n < 0 ? -n : 5;  // a short write: EIO
}

// Builds and sends one request; says which and why when it is refused.
template <typename Build>
void request(const scratch &s, int32_t fd, const char *what, const char *object, Build build) {
  rtsreq::request r;
  if (!build(&r)) fail(s, kBadSetting, what, object, 0);
  if (int32_t e = send(s, fd, r); e != 0) {
    line l;
    l << what << object << " was refused";
    fail(s, kRefused, l.text, "", e);
  }
}

// "<device> <a.b.c.d/len> <IPv6/len>": the device up, unit 0, each family
// and its address, as the interface daemon configures a port. The
// device's name is left in `device_name`.
void configure_unit(const scratch &s, int32_t fd, char *text, uint32_t *seq, char device_name[rtsreq::kMaxName + 1]) {
  char *w[3];
  if (words(text, w, 3) != 3)
    fail(s, kBadSetting, "a unit setting is \"<device> <a.b.c.d/len> <IPv6 address/len>\"", "", 0);
  const char *device = w[0];
  const uint32_t n = length(device);
  if (n == 0 || n > rtsreq::kMaxName) fail(s, kBadSetting, "not a device name of 1 to 15 characters: ", device, 0);
  for (uint32_t k = 0; k <= n; k++) device_name[k] = device[k];
  uint8_t v4[4], v6[16];
  uint32_t plen4 = 0, plen6 = 0;
  if (!rtsreq::parse_inet(w[1], v4, &plen4)) fail(s, kBadSetting, "not an IPv4 address/len: ", w[1], 0);
  if (!rtsreq::parse_inet6(w[2], v6, &plen6)) fail(s, kBadSetting, "not an IPv6 address/len: ", w[2], 0);
  request(s, fd, "bringing up ", device, [&](rtsreq::request *r) { return rtsreq::device_up(r, device, (*seq)++); });
  request(s, fd, "unit 0 of ", device, [&](rtsreq::request *r) { return rtsreq::unit_add(r, device, (*seq)++); });
  for (uint32_t af : {rtsreq::kAfInet, rtsreq::kAfInet6}) {
    const bool six = af == rtsreq::kAfInet6;
    request(s, fd, six ? "the IPv6 family of " : "the IPv4 family of ", device,
            [&](rtsreq::request *r) { return rtsreq::family_add(r, device, af, (*seq)++); });
    request(s, fd, six ? "the IPv6 address of " : "the IPv4 address of ", device, [&](rtsreq::request *r) {
      return rtsreq::address_add(r, device, af, six ? plen6 : plen4, six ? v6 : v4, (*seq)++);
    });
  }
  say(s, (line() << "routerinit: " << device << " up with " << w[1] << " and " << w[2] << "\n").text);
}

// "<prefix/len> <gateway>" of either family: a route through the gateway,
// as the routing daemon installs a static route.
void configure_route(const scratch &s, int32_t fd, char *text, uint32_t *seq) {
  char *w[2];
  if (words(text, w, 2) != 2) fail(s, kBadSetting, "a route setting is \"<prefix/len> <gateway>\"", "", 0);
  uint8_t dest[16], gw[16];
  uint32_t plen = 0, gw_plen = 0;
  const bool six = rtsreq::parse_inet6(w[0], dest, &plen);
  // The gateway is parsed as a host prefix of its family.
  line g;
  g << w[1] << (six ? "/128" : "/32");
  if (!six && !rtsreq::parse_inet(w[0], dest, &plen)) fail(s, kBadSetting, "not a prefix/len: ", w[0], 0);
  if (six ? !rtsreq::parse_inet6(g.text, gw, &gw_plen) : !rtsreq::parse_inet(g.text, gw, &gw_plen))
    fail(s, kBadSetting, "not a gateway of the prefix's family: ", w[1], 0);
  const uint32_t af = six ? rtsreq::kAfInet6 : rtsreq::kAfInet;
  request(s, fd, "the route to ", w[0],
          [&](rtsreq::request *r) { return rtsreq::route_add(r, af, plen, dest, gw, (*seq)++); });
  say(s, (line() << "routerinit: route to " << w[0] << " through " << w[1] << "\n").text);
}

// The MIB of a sysctl name (the name-to-MIB node 0.3), at kOid; its length
// in words, 0 when there is no such node.
int32_t mib_of(const scratch &s, const char *name) {
  const int32_t query[2] = {0, 3};
  user_store(s.at(kOid + 64), query, sizeof query);
  put_text(s, kText, name);
  user_store32(s.at(kOidLen), 64);
  if (usys::call(kSysctl, {static_cast<int32_t>(s.at(kOid + 64)), 2, static_cast<int32_t>(s.at(kOid)),
                           static_cast<int32_t>(s.at(kOidLen)), static_cast<int32_t>(s.at(kText)),
                           static_cast<int32_t>(length(name))}) != 0)
    return 0;
  return static_cast<int32_t>(user_load32(s.at(kOidLen)) / 4);
}

// Reads the node `name` into out (`size` bytes); false when it cannot.
bool read_node(const scratch &s, const char *name, void *out, uint32_t size) {
  const int32_t words = mib_of(s, name);
  if (words == 0) return false;
  user_store32(s.at(kOidLen), size);
  if (usys::call(kSysctl, {static_cast<int32_t>(s.at(kOid)), words, static_cast<int32_t>(s.at(kData)),
                           static_cast<int32_t>(s.at(kOidLen)), 0, 0}) != 0 ||
      user_load32(s.at(kOidLen)) != size)
    return false;
  user_load(s.at(kData), out, size);
  return true;
}

// Writes the integer v to the node `name`; false when it cannot.
bool write_node(const scratch &s, const char *name, int32_t v) {
  const int32_t words = mib_of(s, name);
  if (words == 0) return false;
  user_store32(s.at(kData), static_cast<uint32_t>(v));
  return usys::call(kSysctl, {static_cast<int32_t>(s.at(kOid)), words, 0, 0, static_cast<int32_t>(s.at(kData)), 4}) == 0;
}

// What the kernel forwarded: the IPv4 and IPv6 statistics, then each
// port's controller counters.
void print_counters(const scratch &s, int units, char devices[][rtsreq::kMaxName + 1]) {
  struct ipstat ip = {};
  if (!read_node(s, "net.inet.ip.stats", &ip, sizeof ip)) fail(s, kNoStatistics, "cannot read ", "net.inet.ip.stats", 0);
  say(s, (line() << "routerinit: IPv4: " << ip.ips_total << " received, " << ip.ips_forward << " forwarded, "
                 << ip.ips_delivered << " delivered here, " << ip.ips_localout << " sent from here\n")
             .text);
  struct ip6stat ip6 = {};
  if (!read_node(s, "net.inet6.ip6.stats", &ip6, sizeof ip6))
    fail(s, kNoStatistics, "cannot read ", "net.inet6.ip6.stats", 0);
  const uint64_t total6 = ip6.ip6s_total, delivered6 = ip6.ip6s_delivered;
  // IPv6 keeps no count of the packets it forwards (its statistics leave
  // that counter out): the line says so rather than print a guess.
  say(s, (line() << "routerinit: IPv6: " << total6 << " received, forwarded not counted, " << delivered6
                 << " delivered here, " << static_cast<uint64_t>(ip6.ip6s_localout) << " sent from here\n")
             .text);
  // Neighbour discovery is answered by the link's own input and output, past
  // the delivered and sent counts: ICMPv6's counts show it ran.
  struct icmp6stat icmp6 = {};
  if (!read_node(s, "net.inet6.icmp6.stats", &icmp6, sizeof icmp6))
    fail(s, kNoStatistics, "cannot read ", "net.inet6.icmp6.stats", 0);
  constexpr int kSolicitation = 135, kAdvertisement = 136;
  say(s, (line() << "routerinit: IPv6 neighbour solicitations: "
                 << static_cast<uint64_t>(icmp6.icp6s_inhist[kSolicitation]) << " received, "
                 << static_cast<uint64_t>(icmp6.icp6s_outhist[kSolicitation]) << " sent; advertisements: "
                 << static_cast<uint64_t>(icmp6.icp6s_inhist[kAdvertisement]) << " received, "
                 << static_cast<uint64_t>(icmp6.icp6s_outhist[kAdvertisement]) << " sent\n")
             .text);
  for (int i = 0; i < units; i++) {
    // "em0" has the node dev.em.0.stats.
    line node;
    const char *d = devices[i];
    uint32_t k = 0;
    while (d[k] != '\0' && (d[k] < '0' || d[k] > '9')) k++;
    char driver[rtsreq::kMaxName + 1] = {};
    for (uint32_t j = 0; j < k; j++) driver[j] = d[j];
    node << "dev." << driver << "." << d + k << ".stats";
    if (!write_node(s, node.text, 1)) fail(s, kNoStatistics, "cannot write ", node.text, 0);
  }
}

void routerinit_main() {
  (void)usys::call(usys::kSetsid, {});
  const scratch s = make_scratch();
  if (!open_console(s)) usys::exit(kConsoleFailed);
  const int32_t fd = usys::call(kSocket, {kPfRoute, kSeqpacket, 0});
  if (fd < 0) fail(s, kNoSocket, "no routing socket", "", -fd);
  user_store32(s.at(kData), kAllRights);
  if (int32_t e = usys::call(kSetsockopt, {fd, kPfRoute, kSlaveMode, static_cast<int32_t>(s.at(kData)), 4}); e != 0)
    fail(s, kNoSocket, "no rights on the routing socket", "", -e);

  // Duplicate detection's probes, when a setting gives their number: with
  // none, an IPv6 address is usable at once rather than after three probes
  // 3 seconds apart.
  if (char count[12]; setting(s, "router.dad_count", count, sizeof count)) {
    int32_t v = 0;
    for (const char *c = count; *c != '\0'; c++) {
      if (*c < '0' || *c > '9' || v > 1000) fail(s, kBadSetting, "not a probe count: ", count, 0);
      v = v * 10 + (*c - '0');
    }
    if (count[0] == '\0' || !write_node(s, "net.inet6.ip6.dad_count", v))
      fail(s, kBadSetting, "cannot set net.inet6.ip6.dad_count to ", count, 0);
  }
  uint32_t seq = 1;
  char devices[kMaxUnits][rtsreq::kMaxName + 1] = {};
  int units = 0;
  for (int i = 0; i < kMaxUnits; i++, units++) {
    line name;
    name << "router.unit." << static_cast<uint64_t>(i);
    char text[128];
    if (!setting(s, name.text, text, sizeof text)) break;
    configure_unit(s, fd, text, &seq, devices[i]);
  }
  if (units == 0) fail(s, kBadSetting, "no router.unit.0 in the environment", "", 0);
  for (int i = 0; i < kMaxRoutes; i++) {
    line name;
    name << "router.route." << static_cast<uint64_t>(i);
    char text[128];
    if (!setting(s, name.text, text, sizeof text)) break;
    configure_route(s, fd, text, &seq);
  }
  say(s, "routerinit: ready\n");

  // Until a line arrives on the console (or it ends); then a little over a
  // second, so that the port drivers have gathered their controllers'
  // counters (once a second) since the traffic.
  (void)usys::call(kRead, {0, static_cast<int32_t>(s.at(kData)), 256});
  const int32_t pause[2] = {1, 100 * 1000 * 1000};
  user_store(s.at(kData), pause, sizeof pause);
  (void)usys::call(kNanosleep, {static_cast<int32_t>(s.at(kData)), 0});
  print_counters(s, units, devices);
  usys::call(usys::kReboot, {kHalt});
  fail(s, kRebootFailed, "reboot failed", "", 0);
}

void register_routerinit(void *) { hosted_program_register("routerinit", routerinit_main); }
SYSINIT(hosted_routerinit, SI_SUB_EXEC, SI_ORDER_ANY, register_routerinit, nullptr);

}  // namespace
