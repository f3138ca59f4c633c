// Fuzz target for IPv4 address requests: the checks of a request, then
// the sorted address list with its subnet groups and marks, the lookups,
// source selection and the address ioctls, on three hand-made families (a
// subnet family, a point-to-point one and a host family on the loopback
// device) that share one route table.
//
// Input: 16-byte requests, each
//   [0]      op (bits 0-2: add, change, delete, get, get-next, source,
//            ioctl, add) and family (bits 3-4)
//   [1..4]   local address, [5] its length
//   [6..9]   destination, [10] its length
//   [11]     prefix length
//   [12..13] address flags, little-endian
//   [14]     broadcast length, [15] which broadcast: 0 the subnet's
//            all-ones address, 1 the network, 2 255.255.255.255, else the
//            destination with the low byte replaced
// applied in order like a link's address handler applies them: lengths,
// then in_chkaddrs, then the list operation. After each request the list
// must be sorted, each address led by the first member of its group, at
// most one owner per group, the family and table primaries flagged and
// eligible, and every source address one the system holds.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays the committed corpus and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "fuzz_replay.h"
#include "net/if_ioctl.h"
#include "net/ifnet_fixture.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "netinet/inet_records.h"
#include "sys/errno.h"

namespace {

// Set by the constructor of world and cleared by its destructor, so a table lookup made between
// two runs finds nothing.
struct rtb *the_table;

}  // namespace

// Resolves only the IPv4 table of the current world. Its id is 0 because the constructor zeroes
// the record, so another id or family gets null.
extern "C" struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  return af == IF_AF_INET && the_table != nullptr && id == the_table->rtb_id ? the_table : nullptr;
}
// The announcements go nowhere: the target has no routing sockets.
extern "C" void __wrap_ifa_changed_secondary(ifa_t *) {}
extern "C" void __wrap_ifa_attached(ifa_t *) {}
extern "C" void __wrap_ifa_detaching(ifa_t *) {}
extern "C" void __wrap_in_unnum_donor_ifa_op(int, iff_t *, ifa_t *) {}

namespace {

// Aborting is what makes a failed check count as a failed run. Callers depend on it not returning:
// remove() uses its iterator straight after the check that would call this.
[[noreturn]] void broken(const char *what) {
  fprintf(stderr, "inet_addr_fuzz: %s\n", what);
  abort();
}

// Copies rather than casts, because the addresses sit at odd offsets in a request (the local
// address starts at byte 1) and need not be aligned.
uint32_t ntoh_at(const uint8_t *p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return ntohl(w);
}

// Both totals run across all inputs, not per world; main prints them and fails when no address was
// ever added.
uint64_t addresses_added, requests_refused;

// One run's world: the families, the table and the records.
class world {
 public:
  world() {
    memset(&table_, 0, sizeof table_);
    memset(&table_addr_, 0, sizeof table_addr_);
    table_.rtb_addr = reinterpret_cast<struct sockaddr *>(&table_addr_);
    the_table = &table_;
    ifd_t *eth = h_.device("ge-0/0/0", 5);
    ifd_t *p2p = h_.device("so-0/0/0", 6, 0, IFDS_P2P);
    lodev = h_.device("lo0", 7);
    fams_[0] = h_.family(h_.unit(eth, 0, 10), IF_AF_INET);
    fams_[1] = h_.family(h_.unit(p2p, 0, 5), IF_AF_INET);
    fams_[2] = h_.family(h_.unit(lodev, 0, 20), IF_AF_INET);
    table_.rtb_primary_iff = fams_[0];
  }
  ~world() {
    the_table = nullptr;
    lodev = nullptr;
  }

  // The low three bits of byte 0 pick the operation and the next two the family, with family 3
  // folded onto 0. For example 0x0a gives op 2 and family 1: a delete on the point-to-point
  // family.
  void apply(const uint8_t *q) {
    int op = q[0] & 7, fam = (q[0] >> 3) & 3;
    if (fam == 3) fam = 0;
    iff_t *iff = fams_[fam];
    const uint8_t *local = q + 1, *dst = q + 6;
    uint16_t llen = q[5], dlen = q[10], plen = q[11], blen = q[14];
    uint16_t flags;
    memcpy(&flags, q + 12, 2);
    // Has to come first: the code below uses these lengths as table indexes. A request refused
    // here has touched nothing, so it also skips check().
    if (in_ifareq_lengths(plen, dlen, llen, blen, 0, 0) != 0) {
      requests_refused++;
      return;
    }
    uint8_t net[4];
    masked(dst, dlen, net);
    switch (op) {
      case 0:
      case 7: add(fam, iff, local, llen, dst, net, dlen, plen, blen, q[15], flags); break;
      case 1:
        if (ifa_t *a = in_ifaget(iff, net, dlen, local, llen)) {
          // Replaces only the bits a request may set; the owner and primary marks that check()
          // counts live in the same word and must survive a change.
          a->ifa_flags = static_cast<uint16_t>((a->ifa_flags & ~IFAF_REQUEST_MASK) | (flags & IFAF_REQUEST_MASK));
          (void)in_ifachangef(iff, a);
        }
        break;
      case 2:
        if (ifa_t *a = in_ifaget(iff, net, dlen, local, llen)) remove(iff, a);
        break;
      case 3: (void)in_ifaget(iff, net, dlen, local, llen); break;
      case 4: walk(iff, net, dlen, local, llen); break;
      case 5: source(q); break;
      default: ioctls(iff); break;
    }
    check();
  }

 private:
  static void masked(const uint8_t *dst, uint16_t dlen, uint8_t *out) {
    uint32_t w;
    memcpy(&w, dst, 4);
    w &= in_netmask[dlen > IN_HOST_BITS ? IN_HOST_BITS : dlen];
    memcpy(out, &w, 4);
  }

  // Builds a record the way the address handler would and links it in. An address already present
  // is left alone and counted neither as added nor as refused. Addresses with the same family,
  // network and length share one destination next hop, and it is by comparing that pointer that
  // remove() and check() recognise a group.
  void add(int fam, iff_t *iff, const uint8_t *local, uint16_t llen, const uint8_t *dst, const uint8_t *net,
           uint16_t dlen, uint16_t plen, uint16_t blen, uint8_t bsel, uint16_t flags) {
    if (in_ifaget(iff, net, dlen, local, llen) != nullptr) return;
    auto key = std::make_tuple(fam, ntoh_at(net), dlen);
    auto it = dest_.find(key);
    rnh_t *dest = it != dest_.end() ? it->second : nullptr;
    // For a known subnet, the address its next hop currently names stands for the group; for a new
    // one, the head of the family's list is passed, which is null while the list is empty.
    const ifa_t *group = dest != nullptr ? dest->rnh_ifa : iff->iff_addrs;
    uint32_t d = ntoh_at(dst), mask = ntohl(in_netmask[dlen]);
    uint32_t b = bsel == 0 ? (d | ~mask) : bsel == 1 ? (d & mask) : bsel == 2 ? INADDR_BROADCAST : (d & ~0xffu) | bsel;
    uint8_t bcast[4];
    uint32_t bn = htonl(b);
    memcpy(bcast, &bn, 4);
    struct in_addr b1, b2;
    int cls = fam + 1;
    if (in_chkaddrs(cls, group, plen, dlen, dst, llen, local, blen, bcast, &b1, &b2) != 0) {
      requests_refused++;
      return;
    }
    ifa_t &a = *r_.record();
    a.ifa_plen = plen;
    a.ifa_flags = static_cast<uint16_t>(flags & IFAF_REQUEST_MASK);
    if (llen != 0) a.ifa_nh[IFA_NH_LOCAL] = r_.nh_key(local, IN_HOST_PLEN, RNH_LOCAL);
    // Length 0 means no destination, so the record joins no group and its slot stays null.
    if (dlen != 0) {
      if (dest == nullptr) {
        dest = r_.nh_key(net, dlen, RNH_UNICAST);
        // Provisional: the record stands for its new group until in_ifaadd below reports an owner.
        dest->rnh_ifa = &a;
        dest_[key] = dest;
      }
      a.ifa_nh[IFA_NH_DEST] = dest;
    }
    if (b1.s_addr != 0) a.ifa_nh[IFA_NH_BCAST] = r_.nh_key(&b1.s_addr, 32, RNH_BCAST);
    ifa_t *owner = in_ifaadd(iff, &a);
    if (owner != nullptr && dest != nullptr) dest->rnh_ifa = owner;
    // Kept so that remove() can find the dest_ entry from the record alone.
    keys_[&a] = key;
    addresses_added++;
  }

  // Unlinks first and then scans what is left, so the deleted record cannot count as a member of
  // its own group. If the group is now empty its dest_ entry goes, and a later add of that subnet
  // makes a new next hop; otherwise the next hop is pointed at the owner that in_ifadelete
  // returned, if there is one.
  void remove(iff_t *iff, ifa_t *a) {
    ifa_t *owner = in_ifadelete(iff, a);
    auto k = keys_.find(a);
    if (k == keys_.end()) broken("delete of an address not added");
    if (a->ifa_nh[IFA_NH_DEST] != nullptr) {
      bool left = false;
      for (ifa_t *o = iff->iff_addrs; o != nullptr; o = o->ifa_next)
        left |= o->ifa_nh[IFA_NH_DEST] == a->ifa_nh[IFA_NH_DEST];
      if (!left)
        dest_.erase(k->second);
      else if (owner != nullptr)
        static_cast<rnh_t *>(a->ifa_nh[IFA_NH_DEST])->rnh_ifa = owner;
    }
    keys_.erase(k);
    for (ifa_t *o = iff->iff_addrs; o != nullptr; o = o->ifa_next)
      if (o == a) broken("a deleted address is still listed");
  }

  // Feeds each address found back in as the next search key, with length 32 for a part it has and
  // 0 for one it lacks. The comparison with the current address catches a step that stands still,
  // and the cap on n catches longer cycles.
  void walk(iff_t *iff, const uint8_t *net, uint16_t dlen, const uint8_t *local, uint16_t llen) {
    int n = 0;
    for (ifa_t *a = in_ifagetnext(iff, net, dlen, local, llen); a != nullptr; n++) {
      if (n > 4096) broken("get-next does not end");
      uint8_t l[4] = {}, d[4] = {};
      in_ifa_local(a, reinterpret_cast<struct in_addr *>(l));
      const rnh_t *dn = static_cast<const rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
      if (dn != nullptr) memcpy(d, dn->rnh_rt->rt_prefix, 4);
      ifa_t *next = in_ifagetnext(iff, d, dn != nullptr ? 32 : 0, l, a->ifa_nh[IFA_NH_LOCAL] != nullptr ? 32 : 0);
      if (next == a) broken("get-next returned its own key");
      a = next;
    }
  }

  void source(const uint8_t *q) {
    // 5, 10 and 20 are the numbers the constructor gives its units; 0 and 99 belong to none of
    // them.
    static constexpr uint32_t kUnits[] = {0, 5, 10, 20, 99};
    // Entry 0 is null, so a request can also ask for a source without a next hop.
    std::vector<rnh_t *> hops = {nullptr};
    for (auto &a : r_.all())
      for (void *n : a.ifa_nh)
        if (n != nullptr) hops.push_back(static_cast<rnh_t *>(n));
    rnh_t *nh = hops[q[1] % hops.size()];
    // The next hop is shared with the address records, so this family stays set for later requests
    // in the same run.
    if (nh != nullptr) nh->rnh_iff = q[3] & 1 ? nullptr : fams_[q[2] % 3];
    ip_local_address_selection = q[4] & 1;
    table_.rtb_flags = q[4] & 2 ? RTBF_PRIVATE1 : 0;
    struct in_addr out;
    if (in_primary(&out, q[4] & 4 ? nullptr : &table_, nh, kUnits[q[5] % 5], kUnits[q[6] % 5], q[7] & 1) != &out)
      broken("in_primary returned another record");
    // Zero is accepted as no address, and the table's own address needs no search since check()
    // ties it to the table primary.
    if (out.s_addr == 0 || out.s_addr == table_addr_.sin_addr.s_addr) return;
    for (auto &a : r_.all()) {
      struct in_addr l;
      if (in_ifa_local(&a, &l) && l.s_addr == out.s_addr) return;
    }
    broken("a source address nobody holds");
  }

  // Results are ignored, as a family without a suitable address may refuse; the calls are made for
  // the list walks behind them.
  void ioctls(iff_t *iff) {
    for (u_long cmd : {SIOCGIFADDR, SIOCGIFDSTADDR, SIOCGIFBRDADDR, SIOCGIFNETMASK}) {
      struct ifreq req;
      memset(&req, 0, sizeof req);
      req.ifr_ifru.ifru_addr[0] = 1;
      (void)in_control(nullptr, cmd, &req, reinterpret_cast<struct ifnet *>(iff->iff_ifl), nullptr);
    }
  }

  static bool eligible(const iff_t *iff, const ifa_t *a) {
    struct in_addr l;
    if (!in_ifa_local(a, &l) || (a->ifa_flags & IFAF_NO_PRIMARY)) return false;
    return !(iff->iff_ifl->ifl_dev == lodev && in_first_byte(l.s_addr) == IN_LOOPBACKNET);
  }

  // Recomputes from the bare lists what the list code keeps incrementally, and compares. The
  // primary rules are tested in both directions: a primary must be flagged and eligible, and
  // having none is accepted only if no address qualifies.
  void check() {
    int table_marks = 0;
    for (iff_t *iff : fams_) {
      std::map<void *, int> owners;
      std::map<void *, ifa_t *> first_of;
      int primaries = 0;
      const ifa_t *prev = nullptr;
      for (ifa_t *a = iff->iff_addrs; a != nullptr; prev = a, a = a->ifa_next) {
        if (prev != nullptr && !sorted(prev, a)) broken("list out of order");
        void *d = a->ifa_nh[IFA_NH_DEST];
        if (d != nullptr) {
          // A map is needed because the list is sorted by local address first, so members of one
          // group need not be adjacent.
          if (first_of.find(d) == first_of.end()) first_of[d] = a;
          if (a->ifa_subnet != first_of[d]) broken("leader is not the group's first member");
          if (a->ifa_flags & IFAF_SUBNET_OWNER) owners[d]++;
        }
        if (a->ifa_flags & IFAF_CURRENT_PRIMARY) primaries++;
        if (a->ifa_flags & IFAF_TABLE_PRIMARY) table_marks++;
      }
      for (auto &[d, n] : owners)
        if (n > 1) broken("two owners in one group");
      if (primaries != (iff->iff_primary != nullptr ? 1 : 0)) broken("family primary flags");
      if (iff->iff_primary != nullptr &&
          (!(iff->iff_primary->ifa_flags & IFAF_CURRENT_PRIMARY) || !eligible(iff, iff->iff_primary)))
        broken("family primary not flagged or not eligible");
      if (iff->iff_primary == nullptr)
        for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
          if (eligible(iff, a)) broken("an eligible address but no primary");
    }
    const ifa_t *tp = table_.rtb_primary_ifa;
    if (table_marks != (tp != nullptr ? 1 : 0)) broken("table primary flags");
    // Stays zero without a table primary, so the comparison below also demands that the table's
    // address was cleared.
    struct in_addr l = {0};
    if (tp != nullptr && (tp->ifa_iff->iff_primary != tp || !in_ifa_local(tp, &l)))
      broken("table primary is not a family primary");
    if (table_addr_.sin_addr.s_addr != l.s_addr) broken("table address record");
    if (tp == nullptr)
      for (iff_t *iff : fams_)
        if (iff->iff_primary != nullptr) broken("a family primary but no table primary");
  }

  // Strict order: local address, then destination, then table id, with a missing address ahead of
  // a present one. Prefixes are in network order, so memcmp compares them numerically. Two records
  // equal in all three count as out of order.
  static bool sorted(const ifa_t *a, const ifa_t *b) {
    auto key = [](const void *nh, uint8_t *out) {
      if (nh == nullptr) return false;
      memcpy(out, static_cast<const rnh_t *>(nh)->rnh_rt->rt_prefix, 4);
      return true;
    };
    uint8_t ka[4], kb[4];
    for (int slot : {IFA_NH_LOCAL, IFA_NH_DEST}) {
      bool ha = key(a->ifa_nh[slot], ka), hb = key(b->ifa_nh[slot], kb);
      if (ha != hb) return !ha;
      if (!ha) continue;
      if (int c = memcmp(ka, kb, 4)) return c < 0;
    }
    return a->ifa_rtb_id < b->ifa_rtb_id;
  }

  iftest::hierarchy h_;
  iff_t *fams_[3];
  struct rtb table_;
  struct sockaddr_in table_addr_;
  inettest::records r_;
  std::map<std::tuple<int, uint32_t, uint16_t>, rnh_t *> dest_;
  std::map<ifa_t *, std::tuple<int, uint32_t, uint16_t>> keys_;
};

// Each input gets a new world, so no address outlives it. Trailing bytes short of a full request
// are ignored: 40 bytes make two requests.
void run(const uint8_t *data, size_t size) {
  world w;
  for (size_t at = 0; at + 16 <= size; at += 16) w.apply(data + at);
  // This setting is a global that source() changes, so it is put back for the next input to start
  // alike.
  ip_local_address_selection = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // inet_addr_fuzz [mutations per file] [corpus directory]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> corpus;
  // Without a directory argument the count is 0, which ends the run as a failure instead of
  // passing with nothing tested.
  size_t files = argc > 2 ? fuzz::read_corpus(argv[2], corpus, false) : 0;
  if (files == 0) {
    fprintf(stderr, "inet_addr_fuzz: no corpus\n");
    return 1;
  }
  uint32_t x = fuzz::kSeed;
  // Edits anywhere, keeping whole requests most of the time.
  fuzz::replay(corpus, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 0, 4096); });
  printf("inet_addr_fuzz: %zu corpus files, %u mutations each, %llu addresses added, %llu requests refused\n", files,
         rounds, static_cast<unsigned long long>(addresses_added),
         static_cast<unsigned long long>(requests_refused));
  // A replay in which every add was refused exercised little of the list code, so it fails too.
  return addresses_added == 0 ? 1 : 0;
}
#endif
