// Routing-socket filter programs: preparation and evaluation on the
// kernel's interface, route and filter records, the checks that refuse unsafe programs, the
// socket filters of ROUTE_FILTERS, subtype masks and executable policies.
#include <cstring>
#include <functional>
#include <vector>

#include "kernel_names.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "rts_fixture.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"

// The policy of an executable lives in the file associations, which key
// their data by a real file's mount and id; this test's executable is a
// stand-in pointer, so its associations are kept here instead, with the
// hook's own callbacks run as the associations run them.
namespace {
// One record per pair of vnode and hook. The record owns data, which is whatever block the hook's
// add callback left in place, and size is the length after that callback ran, so neither need
// match what the caller passed in.
struct stand_in_assoc {
  struct vnode *vp;
  int hook;
  void *data;
  size_t size;
};
// The add, lookup and clear functions below share this list and search it from the front. A record
// leaves only when its cleanup callback returns 0, and nothing empties the list between tests, so
// a test that adds a policy has to clear it.
std::vector<stand_in_assoc> stand_in_assocs;
// Both tables are indexed by the id that registration returned. Add and clear call through them
// without a null check, so a hook has to be registered through the wrapper below before it is
// used.
fileassoc_cleanup_t stand_in_cleanup[FILEASSOC_NHOOKS];
fileassoc_add_t stand_in_add[FILEASSOC_NHOOKS];
}  // namespace

extern "C" {
void *halvern_malloc(size_t size, struct malloc_type *type, int flags);
void halvern_free(void *addr, struct malloc_type *type);
int __real_fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add);
// With the linker's symbol wrapping, calls to fileassoc_register arrive here and the __real_ name
// reaches the kernel's function. The real registration still runs, because it hands out the id. A
// negative id means failure and must not be used as an index.
int __wrap_fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add) {
  int id = __real_fileassoc_register(name, cleanup, add);
  if (id >= 0) {
    stand_in_cleanup[id] = cleanup;
    stand_in_add[id] = add;
  }
  return id;
}
int __wrap_fileassoc_add(struct vnode *vp, int id, void *data, size_t size) {
  for (auto &a : stand_in_assocs)
    if (a.vp == vp && a.hook == id) return EEXIST;
  // The callback gets a heap copy, so the caller's structure may live on the stack, as the policy
  // test's does.
  void *copy = halvern_malloc(size, M_TEMP, M_WAITOK);
  memcpy(copy, data, size);
  void *to_free = nullptr;
  // The callback receives the addresses of copy and size and may replace both. The policy hook
  // does so: an rts_policy_src goes in and a later lookup returns an rts_policy_set. On an error
  // nothing is recorded, so the same pair can be added again without EEXIST.
  if (int error = stand_in_add[id](&copy, &size, FILEASSOC_LEVEL_FILE, &to_free)) {
    if (copy != nullptr) halvern_free(copy, M_TEMP);
    return error;
  }
  // The callback uses to_free to hand back a block it no longer needs, such as the copy it has
  // replaced. It has to be released before the record is stored, as nothing refers to it
  // afterwards.
  if (to_free != nullptr) halvern_free(to_free, M_TEMP);
  stand_in_assocs.push_back({vp, id, copy, size});
  return 0;
}
void *__wrap_fileassoc_lookup(struct vnode *vp, int id, size_t *size_out) {
  for (auto &a : stand_in_assocs)
    if (a.vp == vp && a.hook == id) {
      if (size_out != nullptr) *size_out = a.size;
      return a.data;
    }
  // A miss sets the size to 0 as well as returning null, so a caller never reads a stale length.
  // On a hit the pointer still belongs to the record and is valid only until the pair is cleared.
  if (size_out != nullptr) *size_out = 0;
  return nullptr;
}
int __wrap_fileassoc_clear(struct vnode *vp, int id) {
  for (size_t i = 0; i < stand_in_assocs.size(); i++)
    if (stand_in_assocs[i].vp == vp && stand_in_assocs[i].hook == id) {
      // Cleanup runs before the record is erased and can refuse. Its error goes back to the caller
      // and the record stays, which is how a policy still used by a socket gives EBUSY and can be
      // cleared later.
      if (int error = stand_in_cleanup[id](stand_in_assocs[i].data, stand_in_assocs[i].size, FILEASSOC_LEVEL_FILE))
        return error;
      // The function returns straight after this, since erasing shifts the later records down and
      // the loop index would no longer match them.
      stand_in_assocs.erase(stand_in_assocs.begin() + static_cast<long>(i));
      return 0;
    }
  return ENOENT;
}
}

namespace rtst {
namespace {

// The kernel's own records, linked as the interface and route layers
// link them: a device with its media, a unit of it, a family of the unit,
// an address of the family, a next hop out of the family, a route through
// the next hop, and a filter whose image begins with its program header.
struct records_t {
  ifd_t ifd = {};
  ifl_t ifl = {};
  iff_t iff = {};
  ifa_t ifa = {};
  rnh_t rnh = {};
  // The route's prefix words follow the record, so the buffer adds room for four of them, and the
  // alignment makes the cast in rt() valid.
  alignas(rtentry_t) uint8_t rt_raw[sizeof(rtentry_t) + 4 * sizeof(uint32_t)] = {};
  struct dfw_program_header dph = {};
  struct dfw_t dfw = {};
  records_t() {
    // The constructor links the members by their own addresses. A copied or moved records_t would
    // still point into the object it came from, so use it where it was built.
    ifd.ifd_index = 7;
    ifd.ifd_flags = 0xffff;  // beside the index in the record
    strcpy(ifd.ifd_name, "ge-1/2/3");
    ifd.ifd_media.ifm_porttype = 9;
    ifd.ifd_media.ifm_unidir = 0xff;
    // This number does not fit in 16 bits. A read cut to that width would give 3, and both the
    // equality with 0x10003 and the test for more than 0x10002 would fail.
    ifl.ifl_subunit = 0x10003;
    ifl.ifl_dev = &ifd;
    iff.iff_af = 2;
    iff.iff_ifl = &ifl;
    ifa.ifa_iff = &iff;
    rnh.rnh_type = 4;
    rnh.rnh_af = 2;
    rnh.rnh_iff = &iff;
    rt()->rt_nh = &rnh;
    rt()->rt_plen = 24;
    rt()->rt_table_id = 3;
    rt()->rt_prefix[0] = 0x0a000001;
    dph.dph_kind = 4;
    dph.dph_flags = 0x20;
    // The filter's image starts with the header, so a program reaches the header's fields through
    // dfw_dph. Program names need not match member names: dph_flavor reads the 4 stored in
    // dph_kind.
    dfw.dfw_program = reinterpret_cast<uint8_t *>(&dph);
    dfw.dfw_af = 2;
  }
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(rt_raw); }
};

// A device with an index and a name.
struct dev_rec {
  ifd_t d = {};
  dev_rec(uint16_t index, const char *name) {
    d.ifd_index = index;
    // Non-zero flags make a read that is too wide visible. If it took in these bits along with the
    // index, the comparison with 5 would fail.
    d.ifd_flags = 0x8001;
    strcpy(d.ifd_name, name);
  }
};

// A route with its prefix words.
struct route_rec {
  alignas(rtentry_t) uint8_t raw[sizeof(rtentry_t) + 4 * sizeof(uint32_t)] = {};
  // Takes at most four prefix words. The evaluator goes by plen and not by how many words are
  // given here, so a test can store four words and still have only one compared. The next hop
  // stays null, which the pointer filter test relies on.
  route_rec(std::initializer_list<uint32_t> prefix, uint16_t plen) {
    rtentry_t *rt = reinterpret_cast<rtentry_t *>(raw);
    rt->rt_plen = plen;
    size_t i = 0;
    for (uint32_t w : prefix) rt->rt_prefix[i++] = w;
  }
  rtentry_t *rt() { return reinterpret_cast<rtentry_t *>(raw); }
};

class rtsockFilter : public Rts {
 protected:
  struct rts_filter_prog *prep(const char *sname, const bytes &p) { return rts_filter_prep_fields(sname, p.data(), p.size()); }
  // Prepares and runs a program; -2 when preparation refuses it.
  int run(const char *sname, const bytes &p, void *obj, struct rtcb *rp = nullptr) {
    // Each run prepares the program afresh and frees it before returning. The -2 for a refused
    // program stays distinct from the -1 that rts_filter returns when evaluation fails, so a test
    // can tell at which stage a program was stopped.
    struct rts_filter_prog *fp = prep(sname, p);
    if (fp == nullptr) return -2;
    int r = rts_filter(obj, fp, rp);
    rts_filter_prog_free(fp);
    return r;
  }
};

// index == 5
bytes index_is_5() {
  // Programs are in postfix order: operands first, then the operator. After a 16-byte header come
  // five entries of 32 bytes, the last at 144, ending at 176. The tests of refused programs patch
  // bytes at these offsets, so changing an entry here means changing them too.
  prog_builder b;
  b.strct();
  b.field("ifd_index");
  b.op(RTSF_OP_FETCH);
  b.integer(5);
  b.op(RTSF_OP_EQ);
  return b.done();
}

// The object, then each field fetched in turn (the structures on the way
// by operator `via`, 16 unless given), compared with `op` against an integer or a string.
bytes path(std::initializer_list<const char *> fields, uint32_t op, uint32_t v, const char *s = nullptr,
           uint32_t via = RTSF_OP_FETCH) {
  prog_builder b;
  b.strct();
  size_t i = 0;
  for (const char *f : fields) {
    b.field(f);
    // Only the last field is always fetched by value. For ifd_media then ifm_porttype with
    // RTSF_OP_LVALUES, the first gets that operator and the second gets RTSF_OP_FETCH.
    b.op(++i == fields.size() ? RTSF_OP_FETCH : via);
  }
  if (s != nullptr)
    b.str(s);
  else
    b.integer(v);
  b.op(op);
  return b.done();
}

TEST_F(rtsockFilter, ADeviceProgramComparesTheIndex) {
  dev_rec d5(5, "ge-0/0/0"), d6(6, "ge-0/0/1");
  EXPECT_EQ(run("ifd_t", index_is_5(), &d5.d), 1) << "the index is read at its own width";
  EXPECT_EQ(run("ifd_t", index_is_5(), &d6.d), 0);
  // Arithmetic and orderings on unsigned 32-bit values.
  struct {
    // The value pushed first is the left operand, so minus on 3 and 2 gives 1. The row with
    // 0xffffffff holds only for unsigned values, since a signed comparison would see -1 > 1. The
    // logical operators give 0 or 1: 0 OR 7 is 1, not 7.
    uint32_t op, a, b, want;
  } ops[] = {{RTSF_OP_GT, 3, 2, 1}, {RTSF_OP_LT, 3, 2, 0}, {RTSF_OP_GE, 2, 2, 1}, {RTSF_OP_LE, 3, 2, 0},
             {RTSF_OP_NE, 3, 2, 1}, {RTSF_OP_PLUS, 3, 2, 5}, {RTSF_OP_MINUS, 3, 2, 1}, {RTSF_OP_GT, 0xffffffff, 1, 1},
             {RTSF_OP_AND, 3, 0, 0}, {RTSF_OP_OR, 0, 7, 1}};
  for (auto &o : ops) {
    prog_builder b;
    b.integer(o.a);
    b.integer(o.b);
    b.op(o.op);
    EXPECT_EQ(run("ifd_t", b.done(), &d5.d), static_cast<int>(o.want)) << o.op;
  }
}

// Programs naming the fields of every record kind, and routes and
// addresses followed down to their device.
TEST_F(rtsockFilter, ProgramsReachTheFieldsOfTheInterfaceRouteAndFilterRecords) {
  records_t r;
  struct {
    const char *name;
    // Names the record kind whose fields the program may use. The object is passed as a bare
    // pointer, so this name and obj must agree in each row.
    const char *sname;
    void *obj;
    bytes p;
    int want;
  } cases[] = {
      {"device index", "ifd_t", &r.ifd, path({"ifd_index"}, RTSF_OP_EQ, 7), 1},
      {"device name", "ifd_t", &r.ifd, path({"ifd_name"}, RTSF_OP_EQ, 0, "ge-1/2/3"), 1},
      {"device name prefix", "ifd_t", &r.ifd, path({"ifd_name"}, RTSF_OP_REGEX, 0, "xe-"), 0},
      {"the media the device holds", "ifd_t", &r.ifd, path({"ifd_media", "ifm_porttype"}, RTSF_OP_EQ, 9), 1},
      {"the media by its address", "ifd_t", &r.ifd,
       path({"ifd_media", "ifm_porttype"}, RTSF_OP_EQ, 9, nullptr, RTSF_OP_LVALUES), 1},
      {"unit number", "ifl_t", &r.ifl, path({"ifl_subunit"}, RTSF_OP_EQ, 0x10003), 1},
      {"the unit's device", "ifl_t", &r.ifl, path({"ifl_dev", "ifd_index"}, RTSF_OP_EQ, 7), 1},
      {"family", "iff_t", &r.iff, path({"iff_af"}, RTSF_OP_EQ, 2), 1},
      {"the family's device name", "iff_t", &r.iff, path({"iff_ifl", "ifl_dev", "ifd_name"}, RTSF_OP_EQ, 0, "ge-1/2/3"),
       1},
      {"the address's unit", "ifa_t", &r.ifa, path({"ifa_iff", "iff_ifl", "ifl_subunit"}, RTSF_OP_GT, 0x10002), 1},
      {"next-hop type", "rnh_t", &r.rnh, path({"rnh_type"}, RTSF_OP_EQ, 4), 1},
      {"the next hop's device", "rnh_t", &r.rnh, path({"rnh_iff", "iff_ifl", "ifl_dev", "ifd_index"}, RTSF_OP_EQ, 7), 1},
      {"the route's family", "rtentry_t", r.rt(), path({"rt_nh", "rnh_iff", "iff_af"}, RTSF_OP_EQ, 2), 1},
      {"the route's port type", "rtentry_t", r.rt(),
       path({"rt_nh", "rnh_iff", "iff_ifl", "ifl_dev", "ifd_media", "ifm_porttype"}, RTSF_OP_EQ, 9), 1},
      {"the route's other port type", "rtentry_t", r.rt(),
       path({"rt_nh", "rnh_iff", "iff_ifl", "ifl_dev", "ifd_media", "ifm_porttype"}, RTSF_OP_EQ, 8), 0},
      {"route table", "rtentry_t", r.rt(), path({"rt_table_id"}, RTSF_OP_EQ, 3), 1},
      {"filter family", "dfw_t", &r.dfw, path({"dfw_af"}, RTSF_OP_EQ, 2), 1},
      {"filter flavour", "dfw_t", &r.dfw, path({"dfw_dph", "dph_flavor"}, RTSF_OP_EQ, 4), 1},
      {"filter header flags", "dfw_t", &r.dfw, path({"dfw_dph", "dph_flags"}, RTSF_OP_EQ, 0x20), 1},
      // A pointer field is a word like any other.
      {"the route has a next hop", "rtentry_t", r.rt(), path({"rt_nh"}, RTSF_OP_NE, 0), 1},
      {"the route's next hop is not null", "rtentry_t", r.rt(), path({"rt_nh"}, RTSF_OP_EQ, 0), 0},
      {"the unit has a device", "ifl_t", &r.ifl, path({"ifl_dev"}, RTSF_OP_GT, 0), 1},
      {"a device and a family", "iff_t", &r.iff, path({"iff_ifl"}, RTSF_OP_AND, 1), 1},
  };
  for (auto &c : cases) EXPECT_EQ(run(c.sname, c.p, c.obj), c.want) << c.name;

  // A next hop out of no family: the walk stops with a failure, not a read
  // through NULL.
  r.rnh.rnh_iff = nullptr;
  EXPECT_EQ(run("rtentry_t", path({"rt_nh", "rnh_iff", "iff_af"}, RTSF_OP_EQ, 2), r.rt()), -1);
  // The address of a pointer field is no record of the pointer's type.
  EXPECT_EQ(run("ifl_t", path({"ifl_dev", "ifd_index"}, RTSF_OP_EQ, 7, nullptr, RTSF_OP_LVALUES), &r.ifl), -1);
  // A field of another record.
  EXPECT_EQ(run("ifl_t", path({"ifd_index"}, RTSF_OP_EQ, 7), &r.ifl), -2);
  // The name is looked up while the program is prepared, hence -2 and a console message. The case
  // before it names valid fields and so passes preparation, failing only at evaluation with -1.
  EXPECT_NE(kout().find("rts_filter_prep_fields error getting ifd_index in ifl_t\n"), std::string::npos);
}

TEST_F(rtsockFilter, AFalseLeftOperandSkipsTheRightOne) {
  // subunit == 5 && dev->index == 7, the left comparison skipping to the
  // AND when false.
  auto prog = [](uint32_t polarity, uint32_t logic) {
    prog_builder b;
    b.strct();
    b.field("ifl_subunit");
    b.op(RTSF_OP_FETCH);
    b.integer(5);
    uint32_t left = b.op(RTSF_OP_EQ);
    b.strct();
    b.field("ifl_dev");
    b.op(RTSF_OP_FETCH);
    b.field("ifd_index");
    b.op(RTSF_OP_FETCH);
    b.integer(7);
    b.op(RTSF_OP_EQ);
    uint32_t at = b.op(logic);
    // A skip is stored as a distance from its own entry and must run forward, so it can be set
    // only once the logic operator's offset is known. Here the left comparison sits at 144 and the
    // operator at 400, a distance of 256.
    b.skip(left, at, polarity);
    return b.done();
  };
  records_t r;
  // Both units have a null device, so evaluating the right side gives -1. Any other result proves
  // the right side was skipped.
  ifl_t none6 = {}, none5 = {};
  none6.ifl_subunit = 6;
  none5.ifl_subunit = 5;
  r.ifl.ifl_subunit = 5;
  const bytes both = prog(0, RTSF_OP_AND), either = prog(1, RTSF_OP_OR);
  EXPECT_EQ(run("ifl_t", both, &none6), 0) << "the right side would fetch through NULL";
  EXPECT_EQ(run("ifl_t", both, &none5), -1) << "a fetch through NULL";
  EXPECT_EQ(run("ifl_t", both, &r.ifl), 1);
  // Now the left side is true and the device exists but has the wrong index, so the 0 comes from
  // the right comparison and not from a skip.
  r.ifd.ifd_index = 8;
  EXPECT_EQ(run("ifl_t", both, &r.ifl), 0);
  // Polarity 1 skips when true: an OR.
  EXPECT_EQ(run("ifl_t", either, &none5), 1);
  // 6 == 5 is false, and with polarity 1 a false left side does not skip, so the right side runs
  // into the null device.
  EXPECT_EQ(run("ifl_t", either, &none6), -1);
}

TEST_F(rtsockFilter, StringOperands) {
  dev_rec dr(1, "ge-0/0/0");
  ifd_t &d = dr.d;
  // The strings argument sets the operand types: 2 compares the device name with a string, 1 an
  // integer with a string, and 0 two integers. Preparation accepts equality for 2 and 0 but not
  // for the mixed pair, while a regex on two integers is refused with a message of its own.
  auto prog = [](uint32_t op, int strings) {
    prog_builder b;
    if (strings == 2) {
      b.strct();
      b.field("ifd_name");
      b.op(RTSF_OP_FETCH);
    } else {
      b.integer(1);
    }
    if (strings >= 1)
      b.str(op == RTSF_OP_REGEX ? "ge-" : "ge-0/0/0");
    else
      b.integer(1);
    b.op(op);
    return b.done();
  };
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_EQ, 2), &d), 1);
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_NE, 2), &d), 0);
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_REGEX, 2), &d), 1);
  strcpy(d.ifd_name, "xe-1");
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_EQ, 2), &d), 0);
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_REGEX, 2), &d), 0);
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_EQ, 0), &d), 1) << "no strings: an integer comparison";
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_EQ, 1), &d), -2);
  EXPECT_NE(kout().find("rts_filter_prep_fields Need at least two string operands\n"), std::string::npos);
  EXPECT_EQ(run("ifd_t", prog(RTSF_OP_REGEX, 0), &d), -2);
  EXPECT_NE(kout().find("rts_filter_prep_fields Need string operands for regex\n"), std::string::npos);
}

TEST_F(rtsockFilter, AddressComparisonsStayInsideTheirOperands) {
  route_rec r({0x0a000001, 0x11, 0x22, 0x33}, 128);
  // The argument of an address operator is the number of 32-bit words to compare, and words is the
  // constant. With 3, a constant ending in 0x99 still equals a route ending in 0x33, as the fourth
  // word is not looked at. With 4, a one-word constant is too short and evaluation fails.
  auto prog = [](uint32_t op, uint32_t arg, uint16_t ctype, std::vector<uint32_t> words) {
    prog_builder b;
    b.strct();
    b.field("rt_prefix");
    b.op(RTSF_OP_FETCH);
    b.entry(ctype, words.data(), static_cast<uint32_t>(words.size() * 4));
    b.op(op, arg);
    return b.done();
  };
  struct {
    const char *name;
    bytes p;
    int want;
  } cases[] = {
      {"v4 equal", prog(RTSF_OP_IPV4_EQ, 1, RTSF_ADDR4, {0x0a000001}), 1},
      {"v4 differs", prog(RTSF_OP_IPV4_EQ, 1, RTSF_ADDR4, {0x0a000002}), 0},
      {"v4 not equal", prog(RTSF_OP_IPV4_NEQ, 1, RTSF_ADDR4, {0x0a000002}), 1},
      {"v4 argument 0", prog(RTSF_OP_IPV4_EQ, 0, RTSF_ADDR4, {0x0a000001}), -1},
      {"v6 four words", prog(RTSF_OP_IPV6_EQ, 4, RTSF_ADDR6, {0x0a000001, 0x11, 0x22, 0x33}), 1},
      {"v6 three words", prog(RTSF_OP_IPV6_EQ, 3, RTSF_ADDR6, {0x0a000001, 0x11, 0x22, 0x99}), 1},
      {"v6 not equal", prog(RTSF_OP_IPV6_NEQ, 4, RTSF_ADDR6, {0x0a000001, 0x11, 0x22, 0x99}), 1},
      {"v6 five words", prog(RTSF_OP_IPV6_EQ, 5, RTSF_ADDR6, {1, 2, 3, 4, 5}), -1},
      {"v6 argument 0", prog(RTSF_OP_IPV6_EQ, 0, RTSF_ADDR6, {0x0a000001}), -1},
      {"constant shorter than the comparison", prog(RTSF_OP_IPV6_EQ, 4, RTSF_ADDR6, {0x0a000001}), -1},
  };
  for (auto &c : cases) EXPECT_EQ(run("rtentry_t", c.p, r.rt()), c.want) << c.name;
  // A route holds only the prefix words its length needs: a /24 route
  // compares one word, never more.
  route_rec short_route({0x0a000001, 0x11, 0x22, 0x33}, 24);
  EXPECT_EQ(run("rtentry_t", prog(RTSF_OP_IPV4_EQ, 1, RTSF_ADDR4, {0x0a000001}), short_route.rt()), 1);
  // The buffer does hold a matching second word, so the failure comes from the prefix length
  // alone. A /24 needs one 32-bit word and a /64 needs two, which is why the same two-word
  // comparison succeeds on the /64 route below.
  EXPECT_EQ(run("rtentry_t", prog(RTSF_OP_IPV6_EQ, 2, RTSF_ADDR6, {0x0a000001, 0x11}), short_route.rt()), -1);
  route_rec v6_64({0x20010db8, 0x11, 0x22, 0x33}, 64);
  EXPECT_EQ(run("rtentry_t", prog(RTSF_OP_IPV6_EQ, 2, RTSF_ADDR6, {0x20010db8, 0x11}), v6_64.rt()), 1);
  EXPECT_EQ(run("rtentry_t", prog(RTSF_OP_IPV6_EQ, 3, RTSF_ADDR6, {0x20010db8, 0x11, 0x22}), v6_64.rt()), -1);
}

TEST_F(rtsockFilter, MalformedProgramsFailEvaluation) {
  dev_rec dr(5, "x");
  ifd_t &d = dr.d;
  prog_builder two;
  two.integer(1);
  two.integer(2);
  // Two integers with no operator leave two values on the stack, where a finished program must
  // leave exactly one.
  EXPECT_EQ(run("ifd_t", two.done(), &d), -1);
  EXPECT_TRUE(logged("rts_filter Malformed filter\n"));
  prog_builder over;
  // These programs pass preparation, which does not count pushes. The overflow is caught only
  // during evaluation, on or before the 101st push.
  for (int i = 0; i < 101; i++) over.integer(i);
  EXPECT_EQ(run("ifd_t", over.done(), &d), -1);
  EXPECT_TRUE(logged("rts_filter Filter stack overflow!\n"));
  prog_builder badop;
  badop.integer(1);
  badop.integer(1);
  // An unknown operator number also gets through preparation and is refused only when evaluation
  // reaches it.
  badop.op(19);
  EXPECT_EQ(run("ifd_t", badop.done(), &d), -1);
  EXPECT_TRUE(logged("rts_filter Invalid operator specified 19!\n"));
  prog_builder top;
  top.strct();
  EXPECT_EQ(run("ifd_t", top.done(), &d), -1);
  EXPECT_TRUE(logged("rts_filter Unexpected value on top!\n"));
  prog_builder lone;
  lone.integer(1);
  lone.op(RTSF_OP_EQ);
  EXPECT_EQ(run("ifd_t", lone.done(), &d), -1) << "one operand";
  prog_builder empty;
  EXPECT_EQ(run("ifd_t", empty.done(), &d), -1);
  // A string on top gives its first character.
  prog_builder s;
  s.str("A");
  EXPECT_EQ(run("ifd_t", s.done(), &d), 'A');
}

TEST_F(rtsockFilter, PreparationRefusesUnsafePrograms) {
  // Each case patches its own new copy of the valid program, so one case's damage cannot hide
  // another's.
  auto raw = [](std::function<void(bytes &)> f) {
    bytes b = index_is_5();
    f(b);
    return b;
  };
  // Within an entry the skip distance is at byte 0, the type at 12, the length at 14 and the
  // payload at 16. The skip cases follow from that: 0xffffffe0 at 144 is -32, 32 from the entry at
  // 16 lands on the field at 48, and 64 from 112 lands on 176, the end of the program.
  auto u32at = [](bytes &b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); };
  auto u16at = [](bytes &b, size_t off, uint16_t v) { memcpy(&b[off], &v, 2); };
  // Entries of index_is_5 start at 16, 48, 80, 112 and 144 (32 bytes each).
  struct {
    const char *name;
    bytes p;
  } cases[] = {
      {"a prepared field type given", raw([&](bytes &b) { u16at(b, 48 + 12, RTSF_FIELD_U32); })},
      {"an unknown entry type", raw([&](bytes &b) { u16at(b, 16 + 12, 77); })},
      {"entry shorter than its header", raw([&](bytes &b) { u16at(b, 16 + 14, 8); })},
      {"entry past the program", raw([&](bytes &b) { u16at(b, 144 + 14, 200); })},
      {"field name without its NUL", raw([&](bytes &b) {
         // The length 25 covers the entry header and nine characters. Ten bytes are filled with
         // 'a', so there is no NUL inside the length and none directly after it.
         u16at(b, 48 + 14, 16 + 9);
         for (int i = 48 + 16; i < 48 + 16 + 10; i++) b[i] = 'a';
       })},
      {"integer without its value", raw([&](bytes &b) { u16at(b, 112 + 14, 16); })},
      {"skip backwards", raw([&](bytes &b) { u32at(b, 144, 0xffffffe0u); })},
      {"skip onto a non-operator", raw([&](bytes &b) { u32at(b, 16, 32); })},
      {"skip past the end", raw([&](bytes &b) { u32at(b, 112, 64); })},
      {"header length differs", raw([&](bytes &b) { u16at(b, 14, static_cast<uint16_t>(b.size())); })},
      {"an unknown field", [] {
         prog_builder b;
         b.strct();
         b.field("ifd_nosuch");
         return b.done();
       }()},
      {"a field without a structure", [] {
         prog_builder b;
         b.field("ifd_index");
         return b.done();
       }()},
      {"a field of another record", [] {
         prog_builder b;
         b.strct();
         b.field("ifl_subunit");
         return b.done();
       }()},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prep("ifd_t", c.p), nullptr);
  }
  struct rts_filter_prog *fp = prep("ifd_t", index_is_5());
  EXPECT_NE(fp, nullptr) << "the unmodified program";
  rts_filter_prog_free(fp);
}

TEST_F(rtsockFilter, TheDumpListsEveryEntry) {
  prog_builder b;
  uint32_t first = b.strct();
  b.field("ifd_index");
  b.op(RTSF_OP_FETCH);
  b.integer(5);
  uint32_t eq = b.op(RTSF_OP_EQ);
  // The skip runs from the entry at 16 to the operator at 144, which the dump prints as a distance
  // of 128. The program exists only to be listed and is never evaluated.
  b.skip(first, eq, 1);
  b.op(RTSF_OP_IPV4_EQ);
  b.str("ge");
  b.context();
  bytes p = b.done();
  struct rts_filter_prog *fp = prep("ifd_t", p);
  ASSERT_NE(fp, nullptr);
  // Preparation may have written to the console too. Draining it here lets the comparison below
  // match the dump's text exactly.
  take_kout();
  rts_filter_dump(fp);
  rts_filter_prog_free(fp);
  EXPECT_EQ(take_kout(),
            "@offset=16: STRUCT: x\n"
            "Skip offset to parent=128 polarity=1\n"
            "@offset=48: FIELD OFFSET: " + std::to_string(offsetof(ifd_t, ifd_index)) + ",5\n"
            "@offset=80: OPERATOR 16\nOperator is struct deref rvalue\n"
            "@offset=112: INT 5\n"
            "@offset=144: OPERATOR 0\nOperator is ==\n"
            "@offset=176: OPERATOR 10\nOperator is Unknown op!\n"
            "@offset=208: STRING ge\n"
            "@offset=240: CONTEXT: routecb_t\n"
            "@end=256\n");
}

TEST_F(rtsockFilter, TheContextIsTheRequestersBlock) {
  int fd = rts();
  struct rtcb *rp = rtcb_of(fd);
  prog_builder b;
  // A context entry takes the place of the structure entry. The record name and object passed to
  // run are both null, so the requester's block is the only thing the fields can be read from, and
  // rtm_type reads its rtcb_type.
  b.context();
  b.field("rtm_type");
  b.op(RTSF_OP_FETCH);
  b.integer(26);
  b.op(RTSF_OP_EQ);
  bytes is26 = b.done();
  rp->rtcb_type = 26;
  EXPECT_EQ(run(nullptr, is26, nullptr, rp), 1);
  rp->rtcb_type = 0;
  EXPECT_EQ(run(nullptr, is26, nullptr, rp), 0);
  prog_builder pol;
  pol.context();
  pol.field("rts_stats");
  pol.op(RTSF_OP_FETCH);
  pol.field("route_count");
  pol.op(RTSF_OP_FETCH);
  pol.integer(3);
  pol.op(RTSF_OP_GT);
  // Evaluation fails instead of treating the missing counters as zero, which would have made the
  // comparison false and given 0.
  EXPECT_EQ(run(nullptr, pol.done(), nullptr, rp), -1) << "no policy";
}

TEST_F(rtsockFilter, SocketFiltersChooseTheDevicesDelivered) {
  int fd = rts(), plain = rts();
  bytes p = index_is_5();
  put(kProgBuf, p.data(), p.size());  // inside the fixture's user memory
  const uint32_t prog_ua = ua(kProgBuf);
  auto filters = [&](uint64_t subs, uint64_t install, uint64_t remove, uint32_t addr0) {
    // The option is 55 words, or 220 bytes: three 64-bit masks for subscribing, installing and
    // removing in words 0 to 5, then one program address per kind from word 6. Only kind 0 gets an
    // address here.
    uint32_t a[55] = {};
    memcpy(&a[0], &subs, 8);
    memcpy(&a[2], &install, 8);
    memcpy(&a[4], &remove, 8);
    a[6] = addr0;
    return setopt(fd, 10, a, 220);
  };
  // An unreadable program address: EFAULT and nothing installed.
  EXPECT_EQ(filters(1, 1, 0, scall::kUser + scall::kUserSize + 0x1000), -EFAULT);
  EXPECT_EQ(rtcb_of(fd)->rtcb_filters, nullptr);
  EXPECT_EQ(rtcb_of(fd)->rtcb_flags & 1, 1u) << "the subscription is applied first";
  bytes bad = p;
  bad[48 + 12] = RTSF_FIELD_U32;
  put(kProgBuf + 0x1000, bad.data(), bad.size());
  EXPECT_EQ(filters(1, 1, 0, ua(kProgBuf + 0x1000)), -EINVAL);
  EXPECT_EQ(rtcb_of(fd)->rtcb_filters, nullptr);
  ASSERT_EQ(filters(1, 1, 0, prog_ua), 0);
  ASSERT_NE(rtcb_of(fd)->rtcb_filters, nullptr);
  EXPECT_EQ(rtcb_of(fd)->rtcb_filters->rfs_mask, 1u);
  ASSERT_EQ(setopt_v<uint64_t>(plain, 1, 1), 0);
  // Both sockets are offered the same two messages, which carry identical bytes. Only the device
  // passed beside the message differs, so the filter must judge by that object and not by the
  // message.
  dev_rec r5(5, "a"), r6(6, "b");
  ifd_t &d5 = r5.d, &d6 = r6.d;
  for (ifd_t *d : {&d5, &d6}) {
    struct mbuf *m = rts_getbuf(40, nullptr, M_WAITOK);
    bytes b = legacy(5, 1, 40);
    m_copyback(m, 0, 40, b.data());
    EXPECT_EQ(rts_input(m, 0, &rts_lists[0], 255, 0, d), 0);
  }
  EXPECT_EQ(records(fd).size(), 1u);
  EXPECT_EQ(records(plain).size(), 2u);
  // Through the object walks: the filter of the message type's kind.
  EXPECT_EQ(rts_filter_sync(rtcb_of(fd), &d6, 5), 0);
  EXPECT_GT(rts_filter_sync(rtcb_of(fd), &d5, 5), 0);
  EXPECT_GT(rts_filter_sync(rtcb_of(fd), &d6, 6), 0) << "no program for units";
  EXPECT_GT(rts_filter_sync(rtcb_of(plain), &d6, 5), 0);
  // A program that fails at run time logs and delivers.
  EXPECT_EQ(rts_filter_sync(rtcb_of(fd), nullptr, 5), 0);
  EXPECT_TRUE(logged("rts_filter_sync : Malformed filter for msg_type 5\n"));
  ASSERT_EQ(filters(1, 0, 1, 0), 0);
  // Removing the program clears its bit but keeps the filter set allocated. The subscription
  // stays, and the device with index 6 gets through again.
  EXPECT_EQ(rtcb_of(fd)->rtcb_filters->rfs_mask, 0u);
  EXPECT_GT(rts_filter_sync(rtcb_of(fd), &d6, 5), 0);
}

// A socket's program for routes that tests the route's next-hop pointer:
// routes without one are filtered out, not delivered as from a malformed
// program.
TEST_F(rtsockFilter, ASocketFilterTestsAPointerField) {
  int fd = rts();
  bytes p = path({"rt_nh"}, RTSF_OP_NE, 0);
  put(kProgBuf, p.data(), p.size());
  uint32_t a[55] = {};
  const uint64_t routes = 1ull << 7;
  memcpy(&a[0], &routes, 8);
  memcpy(&a[2], &routes, 8);
  // Kind 7 uses bit 7 of both masks, so its program address goes in word 6 + 7. The walks below
  // ask with message type 2, which belongs to this kind.
  a[6 + 7] = ua(kProgBuf);
  ASSERT_EQ(setopt(fd, 10, a, 220), 0);
  records_t with;
  route_rec without({0x0a000000}, 8);
  EXPECT_GT(rts_filter_sync(rtcb_of(fd), with.rt(), 2), 0) << "a route with a next hop";
  EXPECT_EQ(rts_filter_sync(rtcb_of(fd), without.rt(), 2), 0) << "a route without one";
  // A malformed program would also return 0, so the result above is not enough. The silent log
  // shows that the pointer was compared and found to be null.
  EXPECT_FALSE(logged("Malformed filter"));
}

TEST_F(rtsockFilter, SubtypeMasks) {
  int fd = rts();
  // The two mask words form one 64-bit mask, so 2 in the high word is bit 33, subtype 33. The
  // first attempt fails because the socket has not yet subscribed to kind 35, and the same request
  // succeeds once it has.
  struct rts_subtype_opt o = {35, 1, {}, 0, 2};
  EXPECT_EQ(setopt(fd, 9, &o, 12), -EINVAL);
  EXPECT_TRUE(logged("setsockopt() ROUTE_SUBTYPES failed: Not registered for type 35 subtype 0x200000000 ignored"));
  EXPECT_EQ(kmem::log().back().first, 7);
  struct rts_subtype_opt events = {36, 1, {}, 0, 2};
  EXPECT_EQ(setopt(fd, 9, &events, 12), -EOPNOTSUPP) << "platform events take no subtypes";
  ASSERT_EQ(setopt_v<uint64_t>(fd, 1, (1ull << 35) | (1ull << 2)), 0);
  ASSERT_EQ(setopt(fd, 9, &o, 12), 0);
  struct rts_subtype_opt g = {35, 0, {}, 0, 0};
  uint32_t len = 12;
  ASSERT_EQ(getopt(fd, 9, &g, &len), 0);
  EXPECT_EQ(g.rso_mask_hi, 2u);
  EXPECT_EQ(g.rso_mask_lo, 0u);
  auto msg = [](int type, int off, uint8_t subtype) {
    // The offset differs by type because the subtype byte sits at 28 in type 80 and at 23 in type
    // 79.
    struct mbuf *m = rts_getbuf(40, nullptr, M_WAITOK);
    bytes b = legacy(type, 1, 40);
    b[off] = subtype;
    m_copyback(m, 0, 40, b.data());
    return m;
  };
  EXPECT_EQ(rts_input(msg(80, 28, 33), 0, &rts_lists[35], 255, RTS_NO_FILTER, nullptr), 0);
  EXPECT_EQ(rts_input(msg(80, 28, 1), 0, &rts_lists[35], 255, RTS_NO_FILTER, nullptr), 0);
  EXPECT_EQ(rts_input(msg(79, 23, 33), 0, &rts_lists[35], 255, RTS_NO_FILTER, nullptr), 0);
  // 97 is 33 + 64, so a shift that wrapped at 64 bits would take it for subtype 33. It must be
  // dropped as out of range.
  EXPECT_EQ(rts_input(msg(80, 28, 97), 0, &rts_lists[35], 255, RTS_NO_FILTER, nullptr), 0);
  EXPECT_EQ(rts_input(msg(5, 28, 33), 0, &rts_lists[35], 255, RTS_NO_FILTER, nullptr), 0);
  auto r = records(fd);
  ASSERT_EQ(r.size(), 2u) << "type 80 and 79 with subtype 33 only";
  EXPECT_EQ(hdr_of(r[0]).rtm_type, 80);
  EXPECT_EQ(hdr_of(r[1]).rtm_type, 79);
  o.rso_op = 2;
  ASSERT_EQ(setopt(fd, 9, &o, 12), 0);
  ASSERT_EQ(getopt(fd, 9, &g, &len), 0);
  EXPECT_EQ(g.rso_mask_hi, 0u);
  // Operation 1 set the subtype and 2 took it away again. 3 is no known operation.
  o.rso_op = 3;
  EXPECT_EQ(setopt(fd, 9, &o, 12), -EINVAL);
}

TEST_F(rtsockFilter, ExecutablePolicies) {
  ASSERT_GE(rts_policy_hook, 0);
  static int vnode_stand_in;
  auto *vp = reinterpret_cast<struct vnode *>(&vnode_stand_in);
  struct vnode *saved = td()->td_proc->p_textvp;
  // A socket takes its policy from the process's executable at the moment it is opened. The
  // pointer is swapped only around the first socket and restored before the second, so the two
  // differ in policy alone.
  td()->td_proc->p_textvp = vp;
  bytes dev = index_is_5();
  struct rts_policy_src src = {};
  src.rps_install[0] = 1 << 5;  // message type 5
  src.rps_prog[5] = dev.data();
  // A bad program installs nothing.
  bytes bad = dev;
  bad[48 + 12] = RTSF_FIELD_U32;
  struct rts_policy_src badsrc = src;
  badsrc.rps_prog[5] = bad.data();
  EXPECT_EQ(fileassoc_add(vp, rts_policy_hook, &badsrc, sizeof badsrc), EINVAL);
  EXPECT_TRUE(logged("Failed to install rtsock policy filter: Invalid filter\n"));
  ASSERT_EQ(fileassoc_add(vp, rts_policy_hook, &src, sizeof src), 0);
  // This pointer is borrowed from the association. It may be read up to the final clear at the end
  // of the test, but not after it.
  auto *set = static_cast<struct rts_policy_set *>(fileassoc_lookup(vp, rts_policy_hook, nullptr));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->rpset_use, 0u);
  EXPECT_EQ(set->rpset_kinds, 1u) << "kind 0 maps to message type 5";

  int user = rts(false);
  td()->td_proc->p_textvp = saved;
  int other = rts(false);
  struct rtcb *rp = rtcb_of(user);
  ASSERT_NE(rp->rtcb_policy, nullptr);
  EXPECT_EQ(rtcb_of(other)->rtcb_policy, nullptr);
  EXPECT_EQ(set->rpset_use, 1u);
  // The open socket holds the one use counted above, so cleanup refuses and the association stays
  // in force for the checks that follow.
  EXPECT_EQ(fileassoc_clear(vp, rts_policy_hook), EBUSY);
  EXPECT_TRUE(logged("rtsock policy in use. Cannot free up\n"));

  // Delivery and walks.
  ASSERT_EQ(setopt_v<uint64_t>(user, 1, 1), 0);
  dev_rec r5(5, "a"), r6(6, "b");
  ifd_t &d5 = r5.d, &d6 = r6.d;
  for (ifd_t *d : {&d5, &d6}) {
    struct mbuf *m = rts_getbuf(40, nullptr, M_WAITOK);
    bytes b = legacy(5, 1, 40);
    m_copyback(m, 0, 40, b.data());
    EXPECT_EQ(rts_input(m, 0, &rts_lists[0], 255, 0, d), 0);
  }
  EXPECT_EQ(records(user).size(), 1u);
  EXPECT_GT(rts_filter_sync(rp, &d5, 5), 0);
  EXPECT_EQ(rts_filter_sync(rp, &d6, 5), 0);
  // This differs from a socket's own filter, where a type without a program is delivered. Under a
  // policy, a type it does not list is hidden.
  EXPECT_EQ(rts_filter_sync(rp, &d5, 6), 0) << "a type the policy does not filter is hidden";
  // The one modifying request an ordinary user may send.
  static int calls;
  // The handlers are plain function pointers and cannot capture, so they count through a static.
  // It is reset here because its value outlives one run of the test.
  calls = 0;
  rts_msgproc_set(72, [](struct mbuf *, struct mbuf **, struct rtcb *) { return ++calls, 0; }, nullptr);
  rts_msgproc_set(30, [](struct mbuf *, struct mbuf **, struct rtcb *) { return ++calls, 0; }, nullptr);
  EXPECT_EQ(put_msg(user, legacy(72, 1)), 0);
  EXPECT_EQ(put_msg(other, legacy(72, 1)), -EPERM);
  EXPECT_EQ(put_msg(user, legacy(30, 1)), -EPERM);
  // Only the policy socket's type 72 request reached a handler. The two refused requests were
  // stopped before dispatch, not turned down by the handler.
  EXPECT_EQ(calls, 1);

  // Closing the socket drops the use count to 0, and only then can the association be cleared. The
  // count is read before the clear because cleanup may release the set.
  ASSERT_EQ(sc(sys_close, {static_cast<uint32_t>(user)}), 0);
  EXPECT_EQ(set->rpset_use, 0u);
  EXPECT_EQ(fileassoc_clear(vp, rts_policy_hook), 0);
}

}  // namespace
}  // namespace rtst
