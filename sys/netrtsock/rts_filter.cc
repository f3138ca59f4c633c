// Routing-socket filter programs: preparation of a daemon's program
// against the table of filterable fields, the stack machine that runs it
// on a kernel object, the policies a daemon binds to its executable, and
// the subtype masks of subscriptions.
//
// Programs come from user space, so preparation checks every entry and
// turns the program into a table of decoded entries: field offsets come
// from the kernel's field table only, skip offsets become forward entry
// indexes onto operators, and every stack value carries the structure it
// points into, so a fetch reads only fields of the structure it was
// prepared for.

#include "netrtsock/rts_filter.h"

#include <type_traits>

#include "net/dfw.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_opaque.h"
#include "netrtsock/rtsock_var.h"
#include "sys/libkern.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Checks filter programs, rewrites them into decoded entries and runs them on a small stack of
// typed values against a kernel object and a socket. Start-up must first fill the field table with
// offsets; rts_filter_prep_fields then resolves a program's field names through that table, and
// rts_filter executes the result. Policies bring in whole blocks of such programs, bound to an
// executable through the fileassoc hook held here, which stays -1 until registered. Every socket
// that attaches counts as a user of the shared set, and a set with users is not released. Subtype
// masks work apart from the programs, on the socket's subscription nodes.
int rts_policy_hook = -1;

namespace {

// ---- the field table ----------------------------------------------------------

enum sidx : int16_t {
  // Marks a field that leads nowhere, or a program position with no structure in force. It must
  // not index kStructNames.
  S_NONE = -1,
  S_IFD,
  S_IFL,
  S_IFF,
  S_IFA,
  S_IFMEDIA,
  S_RNH,
  S_RTENTRY,
  S_GENCFG,
  S_ROUTECB,
  S_POLICY,
  S_PROC,
  S_DFW,
  S_DPH,
  S_COUNT
};

// Indexed by sidx, so the order here must follow the enum. struct_index searches these names both
// for a program's base structure and for the type names of structure fields.
constexpr const char *kStructNames[S_COUNT] = {
    "ifd_t", "ifl_t", "iff_t", "ifa_t", "ifmedia_t", "rnh_t", "rtentry_t", "gencfg_t",
    "routecb_t", "rts_policy_t", "rts_proc_t", "dfw_t", "struct dfw_program_header",
};

struct field {
  int16_t owner;
  const char *name;
  const char *type;
  int32_t offset;    // -1 until start-up fills the table
  uint8_t width;     // integer fields: bytes the record's member holds
  bool embedded;     // structure fields: the record holds the structure itself, not a pointer
};

constexpr int kNoOffset = -1;

// Writable because set_field fills in the last three columns at start-up. A new field needs a row
// here and a line in rts_filter_field_offsets_init; with the row alone its offset stays -1 and
// prepare refuses programs that name it.
field filter_types[] = {
    {S_IFD, "ifd_index", "int", kNoOffset, 0, false},
    {S_IFD, "ifd_name", "char []", kNoOffset, 0, false},
    {S_IFD, "ifd_media", "ifmedia_t", kNoOffset, 0, false},
    {S_IFL, "ifl_dev", "ifd_t", kNoOffset, 0, false},
    {S_IFL, "ifl_subunit", "u_int16_t", kNoOffset, 0, false},
    {S_IFF, "iff_af", "u_int8_t", kNoOffset, 0, false},
    {S_IFF, "iff_ifl", "ifl_t", kNoOffset, 0, false},
    {S_IFA, "ifa_iff", "iff_t", kNoOffset, 0, false},
    {S_IFMEDIA, "ifm_porttype", "u_int16_t", kNoOffset, 0, false},
    {S_RNH, "rnh_type", "u_int8_t", kNoOffset, 0, false},
    {S_RNH, "rnh_iff", "iff_t", kNoOffset, 0, false},
    {S_RNH, "rnh_af", "u_int8_t", kNoOffset, 0, false},
    {S_RTENTRY, "rt_nh", "rnh_t", kNoOffset, 0, false},
    {S_RTENTRY, "rt_prefix", "ip_address", kNoOffset, 0, false},
    {S_RTENTRY, "rt_plen", "u_int16_t", kNoOffset, 0, false},
    {S_RTENTRY, "rt_table_id", "u_int16_t", kNoOffset, 0, false},
    {S_GENCFG, "gencfg_major_type", "u_int16_t", kNoOffset, 0, false},
    {S_GENCFG, "gencfg_minor_type", "u_int16_t", kNoOffset, 0, false},
    {S_GENCFG, "gencfg_blob_len", "u_int32_t", kNoOffset, 0, false},
    {S_ROUTECB, "rtm_type", "u_int8_t", kNoOffset, 0, false},
    {S_ROUTECB, "rtm_op", "u_int8_t", kNoOffset, 0, false},
    {S_ROUTECB, "rts_stats", "rts_policy_t", kNoOffset, 0, false},
    {S_ROUTECB, "rts_proc", "rts_proc_t", kNoOffset, 0, false},
    {S_POLICY, "gencfg_total_size", "u_int32_t", kNoOffset, 0, false},
    {S_POLICY, "route_count", "u_int32_t", kNoOffset, 0, false},
    {S_PROC, "dev_id", "u_int16_t", kNoOffset, 0, false},
    {S_DFW, "dfw_dph", "struct dfw_program_header", kNoOffset, 0, false},
    {S_DFW, "dfw_af", "u_int8_t", kNoOffset, 0, false},
    {S_DPH, "dph_flavor", "u_int8_t", kNoOffset, 0, false},
    {S_DPH, "dph_flags", "u_int8_t", kNoOffset, 0, false},
};

int16_t struct_index(const char *name) {
  // A message type without a base structure passes NULL here. Its program can still be prepared,
  // but fields are then reachable only through a CONTEXT entry.
  if (name == nullptr) return S_NONE;
  for (int i = 0; i < S_COUNT; i++)
    if (strcmp(kStructNames[i], name) == 0) return static_cast<int16_t>(i);
  return S_NONE;
}

field *field_lookup(int16_t owner, const char *name) {
  // Names are matched within one owner, so a field of another structure is not found even when its
  // name exists in the table.
  for (auto &f : filter_types)
    if (f.owner == owner && strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

// Records where a field lives in the kernel's record and how wide it is
// there: a fetch reads the member's own bytes, whatever width the field's
// type name gives it.
void set_field(int16_t owner, const char *name, size_t off, size_t width, bool embedded) {
  field *f = field_lookup(owner, name);
  // A name set here without a row in filter_types stops the boot, so the table and the offset list
  // cannot drift apart unnoticed in this direction.
  if (f == nullptr) panic("rts_filter_field_offsets_init: no field %s", name);
  f->offset = static_cast<int32_t>(off);
  // One byte is enough because only integer fetches use the width; the truncated size of a large
  // array or structure is not read.
  f->width = static_cast<uint8_t>(width);
  f->embedded = embedded;
}

// The member's declared type decides between pointer and embedded record, so changing a member
// from one to the other needs no edit here. An array is not a pointer type and counts as embedded.
#define FILTER_FIELD(owner, name, rec, member)                                                  \
  set_field(owner, name, offsetof(rec, member), sizeof(static_cast<rec *>(nullptr)->member), \
            !std::is_pointer_v<decltype(static_cast<rec *>(nullptr)->member)>)

// The entry type a field's type name prepares to, and for a structure
// field the structure it leads to.
uint16_t field_entry_type(const char *type, int16_t *target) {
  *target = S_NONE;
  // Signed int shares the unsigned 32-bit entry type, so a program's comparisons treat such a
  // field as unsigned.
  if (strcmp(type, "int") == 0 || strcmp(type, "u_int") == 0 || strcmp(type, "u_int32_t") == 0) return RTSF_FIELD_U32;
  if (strcmp(type, "u_int16_t") == 0) return RTSF_FIELD_U16;
  if (strcmp(type, "u_int8_t") == 0) return RTSF_FIELD_U8;
  if (strcmp(type, "char *") == 0) return RTSF_FIELD_CHARP;
  if (strcmp(type, "char []") == 0) return RTSF_FIELD_CHARS;
  if (strcmp(type, "ip_address") == 0) return RTSF_FIELD_IPADDR;
  *target = struct_index(type);
  // Any unlisted type name is taken for a structure. If struct_index does not know it, the target
  // is S_NONE and fetch refuses to go through the field.
  return RTSF_FIELD_STRUCT;
}

// Words an ip_address field holds.
constexpr uint32_t kIpAddrWords = 4;

}  // namespace

// ---- prepared programs ----------------------------------------------------------

struct rts_filter_pentry {
  uint32_t skipto;  // byte offset of the parent while decoding, 0 for none
  uint16_t type;
  uint8_t polarity;
  int32_t parent;   // index of the parent operator, -1 for none
  // The IPv6 comparisons take their word count from here; the IPv4 ones only require that it is
  // not zero.
  uint32_t arg;
  uint32_t boff;    // byte offset in the program, for the dump
  int16_t owner;    // fields: the structure they belong to
  int16_t target;   // structure fields: the structure they lead to
  uint8_t width;    // integer fields: bytes of the record's member
  bool embedded;    // structure fields: held in the record, not pointed to
  uint32_t value;   // integer, operator number or field offset
  // Points into the program's own copy, so it is valid just as long as the prepared program.
  const uint8_t *data;  // strings, names and constants (in the program copy)
  uint32_t dlen;
};

// Header, entries and the copied bytes share one allocation, which is why a single free releases a
// program.
struct rts_filter_prog {
  uint32_t n;
  uint32_t total;
  struct rts_filter_pentry *e;
  uint8_t *raw;
};

namespace {

// Indexed by operator number, so the order must match the RTSF_OP values. The dump prints a NULL
// slot as unknown even where run_op can execute that operator.
constexpr const char *kOpText[RTSF_N_OPS] = {
    "==", ">", "<", ">=", "<=", "!=", "+", "-", "==", "string !=", nullptr, nullptr, nullptr, nullptr,
    "&&", "||", "struct deref rvalue", "struct deref lvalues", "~",
};

bool is_string_operand(uint16_t t) { return t == RTSF_STRING || t == RTSF_FIELD_CHARP || t == RTSF_FIELD_CHARS; }

// Requires a terminator somewhere in the entry's own bytes, which lets later code use the data as
// a C string without running into the next entry.
bool nul_inside(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] == 0) return true;
  return false;
}

// Decodes and checks the entries; NULL when any entry is refused.
struct rts_filter_prog *decode(const uint8_t *raw, uint32_t total) {
  // The first pass checks lengths and counts the entries, so that the second can fill one
  // allocation of the exact size.
  uint32_t count = 0;
  for (uint32_t off = sizeof(struct rts_filter_hdr); off < total;) {
    // The loop condition keeps off below total, so this unsigned subtraction cannot wrap.
    if (total - off < sizeof(struct rts_filter_entry)) return nullptr;
    struct rts_filter_entry h;
    memcpy(&h, raw + off, sizeof h);
    if (h.rfe_len < sizeof h || h.rfe_len > total - off) return nullptr;
    count++;
    // Entries start on 16-byte steps: a length of 21 advances by 32. The padding of the last entry
    // may reach past total, which simply ends the loop.
    uint32_t stride = (h.rfe_len + 15u) & ~15u;
    if (stride > RTS_FILTER_ENTRY_MAX) return nullptr;
    off += stride;
  }
  size_t size = sizeof(struct rts_filter_prog) + count * sizeof(rts_filter_pentry) + total;
  // M_WAITOK sleeps until memory is there instead of failing, so the result is used unchecked and
  // callers must be able to sleep.
  auto *p = static_cast<struct rts_filter_prog *>(malloc(size, M_TEMP, M_WAITOK | M_ZERO));
  p->n = count;
  p->total = total;
  p->e = reinterpret_cast<rts_filter_pentry *>(p + 1);
  // The byte copy starts right after the last entry; the size computed above counts on this
  // layout.
  p->raw = reinterpret_cast<uint8_t *>(p->e + count);
  memcpy(p->raw, raw, total);
  uint32_t i = 0;
  for (uint32_t off = sizeof(struct rts_filter_hdr); off < total; i++) {
    struct rts_filter_entry h;
    memcpy(&h, p->raw + off, sizeof h);
    rts_filter_pentry &e = p->e[i];
    e = {};
    e.type = h.rfe_type;
    e.polarity = static_cast<uint8_t>(h.rfe_polarity);
    e.arg = h.rfe_arg;
    e.boff = off;
    e.parent = -1;
    e.data = p->raw + off + sizeof h;
    e.dlen = h.rfe_len - sizeof h;
    // Turns the relative skip into a position in the program: an entry at offset 32 with skip 48
    // refers to offset 80. Zero can mean "no parent" because offset 0 holds the program header.
    e.skipto = h.rfe_skip == 0 ? 0 : off + h.rfe_skip;
    bool ok = true;
    switch (e.type) {
      case RTSF_FIELD:
      case RTSF_STRUCT:
      case RTSF_STRING:
      case RTSF_CONTEXT:
        // A CONTEXT entry needs no name, since it stands for the socket whatever its data says.
        ok = e.type == RTSF_CONTEXT || nul_inside(e.data, e.dlen);
        break;
      case RTSF_INT:
      case RTSF_OP:
        // Integers and operator numbers are read as four bytes, so a shorter entry is refused
        // before the copy.
        ok = e.dlen >= 4;
        if (ok) memcpy(&e.value, e.data, 4);
        break;
      case RTSF_ADDR4:
      case RTSF_ADDR6:
        break;
      default:
        ok = false;  // prepared field types are the kernel's to give
    }
    // A skip has to land inside the program. The exact landing place is checked below, once the
    // offsets of all entries are known.
    if (!ok || (h.rfe_skip != 0 && (h.rfe_skip >= total - off))) {
      free(p, M_TEMP);
      return nullptr;
    }
    off += (h.rfe_len + 15u) & ~15u;
  }
  // Skip offsets land exactly on an operator entry further on.
  for (uint32_t k = 0; k < count; k++) {
    if (p->e[k].skipto == 0) continue;
    // The search starts after the entry itself, so a parent index is larger than its child's. That
    // is what guarantees that the jump loop in rts_filter ends.
    for (uint32_t j = k + 1; j < count; j++)
      if (p->e[j].boff == p->e[k].skipto && p->e[j].type == RTSF_OP) p->e[k].parent = static_cast<int32_t>(j);
    if (p->e[k].parent < 0) {
      free(p, M_TEMP);
      return nullptr;
    }
  }
  return p;
}

// Walks the entries in order, tracking the structure the next field belongs to and the number of
// string operands in a row. Field entries are rewritten in place from names to offsets, so a
// program must pass through here once only: a second pass would not recognise the rewritten types.
bool prepare(struct rts_filter_prog *p, const char *sname) {
  const int16_t object = struct_index(sname);
  int16_t current = S_NONE;
  int strings = 0;
  for (uint32_t i = 0; i < p->n; i++) {
    rts_filter_pentry &e = p->e[i];
    // The previous entry has already been rewritten at this point, so its type is the prepared
    // one.
    const bool after_chars = i > 0 && p->e[i - 1].type == RTSF_FIELD_CHARS;
    switch (e.type) {
      case RTSF_STRUCT:
      case RTSF_CONTEXT:
        e.value = 0;
        // The structure comes from the caller's sname, not from the name inside the STRUCT entry,
        // so a program cannot choose how the object is interpreted.
        current = e.type == RTSF_STRUCT ? object : static_cast<int16_t>(S_ROUTECB);
        e.owner = current;
        strings = 0;
        break;
      case RTSF_FIELD: {
        const char *name = reinterpret_cast<const char *>(e.data);
        field *f = current == S_NONE ? nullptr : field_lookup(current, name);
        // A negative offset means start-up has not filled the table yet; running with it would
        // read in front of the record.
        if (f == nullptr || f->offset < 0) {
          printf("%s error getting %s in %s\n", "rts_filter_prep_fields", name,
                 current == S_NONE ? "(none)" : kStructNames[current]);
          return false;
        }
        e.type = field_entry_type(f->type, &e.target);
        e.owner = current;
        e.width = f->width;
        e.embedded = f->embedded;
        e.value = static_cast<uint32_t>(f->offset);
        // Lets the next field be looked up in the structure just reached: after rt_nh in
        // rtentry_t, the name rnh_af is searched in rnh_t.
        if (e.type == RTSF_FIELD_STRUCT) current = e.target;
        strings = is_string_operand(e.type) ? strings + 1 : 0;
        break;
      }
      case RTSF_STRING:
        strings++;
        break;
      case RTSF_OP:
        // Programs use one equality operator for numbers and strings, and the operand count tells
        // which is meant. For ifd_name, fetch, a string and ==, the count goes 1, 1, 2, so ==
        // becomes the string comparison. With a count of 1 the program is refused.
        if (e.value == RTSF_OP_EQ || e.value == RTSF_OP_NE || e.value == RTSF_OP_REGEX) {
          if (strings == 2) {
            if (e.value == RTSF_OP_EQ) e.value = RTSF_OP_SEQ;
            if (e.value == RTSF_OP_NE) e.value = RTSF_OP_SNE;
          } else if (strings != 0) {
            printf("%s Need at least two string operands\n", "rts_filter_prep_fields");
            return false;
          } else if (e.value == RTSF_OP_REGEX) {
            printf("%s Need string operands for regex\n", "rts_filter_prep_fields");
            return false;
          }
        }
        // A character array is used at its address instead of being loaded, so a fetch directly
        // after such a field becomes the address form.
        if (e.value == RTSF_OP_FETCH && after_chars) e.value = RTSF_OP_LVALUES;
        // A fetch replaces a field by its value, which is still a string operand, so the count
        // survives it. Any other operator yields a number and starts the count again.
        if (e.value != RTSF_OP_FETCH && e.value != RTSF_OP_LVALUES) strings = 0;
        break;
      default:
        strings = 0;
    }
  }
  return true;
}

// ---- evaluation ---------------------------------------------------------------------

enum vkind : uint8_t { V_INT, V_STR, V_PTR, V_FIELD, V_REF, V_CONST };

// Values carry their kind and structure at run time as well, because a skip can bring together
// operands that preparation did not see side by side. fetch compares these tags before it reads
// memory.
struct sval {
  vkind kind;
  uint16_t ftype;  // fields: the entry type
  int16_t sidx;    // pointers: the structure; fields: their owner
  int16_t target;  // structure fields: the structure they lead to
  uintptr_t v;     // integer, pointer or offset
  uint32_t words;  // references and constants: 32-bit words available
  uint8_t width;   // integer fields: bytes of the record's member (0: the type's own)
  bool embedded;   // structure fields: the structure lies in the record
};

// The whole stack lives in rts_filter's frame, so raising this limit costs kernel stack on every
// run.
constexpr int kStackMax = 100;

struct machine {
  sval st[kStackMax];
  int sp = 0;
  bool push(const sval &v) {
    if (sp >= kStackMax) return false;
    st[sp++] = v;
    return true;
  }
};

sval int_val(uint32_t v) { return {V_INT, 0, S_NONE, S_NONE, v, 0}; }

// An integer member of `width` bytes (0: the field type's own width).
uint32_t read_int(const uint8_t *p, uint8_t width, uint16_t ftype) {
  // The member's real size comes first: a one-byte member whose type name says u_int32_t gives one
  // byte, not its neighbours as well. Any width other than 1 or 2 reads four bytes.
  if (width == 0) width = ftype == RTSF_FIELD_U8 ? 1 : ftype == RTSF_FIELD_U16 ? 2 : 4;
  switch (width) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      memcpy(&v, p, sizeof v);
      return v;
    }
    default: {
      uint32_t v;
      memcpy(&v, p, sizeof v);
      return v;
    }
  }
}

// A string counts as true when its first character is not NUL. Pointers, references and fields
// have no truth value, so a program has to compare a pointer with 0 before it can branch on it.
bool truth(const sval &v, uint32_t *out) {
  if (v.kind == V_INT) {
    *out = static_cast<uint32_t>(v.v);
    return true;
  }
  if (v.kind == V_STR && v.v != 0) {
    *out = static_cast<uint8_t>(*reinterpret_cast<const char *>(v.v));
    return true;
  }
  return false;
}

bool words_of(const sval &v, uint32_t need, const uint32_t **w) {
  // Checks the words available before handing out the pointer, so a short constant or a short
  // route prefix makes the comparison fail instead of reading on.
  if ((v.kind != V_REF && v.kind != V_CONST) || v.words < need || v.v == 0) return false;
  *w = reinterpret_cast<const uint32_t *>(v.v);
  return true;
}

// The words an address field of this object holds: a route keeps only
// those its prefix length needs (at least one), so a comparison never
// reads past them.
uint32_t ipaddr_words(int16_t owner, const uint8_t *obj) {
  if (owner != S_RTENTRY) return kIpAddrWords;
  const field *f = field_lookup(S_RTENTRY, "rt_plen");
  // Without a known offset for the length, one word is the least a route holds.
  if (f == nullptr || f->offset < 0) return 1;
  uint16_t plen;
  memcpy(&plen, obj + f->offset, sizeof plen);
  // Rounds up to whole words: length 24 gives 1, 33 gives 2 and 128 gives 4. Length 0 still gives
  // 1.
  const uint32_t words = plen == 0 ? 1 : (plen + 31u) / 32u;
  return words < kIpAddrWords ? words : kIpAddrWords;
}

bool fetch(const sval &left, const sval &right, bool lvalue, sval *out) {
  // The object must have the very structure the field was prepared for; otherwise the offset would
  // be applied to a different record.
  if (right.kind != V_FIELD || left.kind != V_PTR || left.sidx != right.sidx) return false;
  // The whole run then gives -1, so a program that may meet a NULL pointer should test it against
  // 0 and skip the fetch.
  if (left.v == 0) return false;  // through NULL: no policy, no media
  const uint8_t *p = reinterpret_cast<const uint8_t *>(left.v) + right.v;
  switch (right.ftype) {
    case RTSF_FIELD_U8:
    case RTSF_FIELD_U16:
    case RTSF_FIELD_U32:
      if (lvalue) return false;
      *out = int_val(read_int(p, right.width, right.ftype));
      return true;
    // Addresses stay in the record, and the word count travels with the reference for words_of to
    // check.
    case RTSF_FIELD_IPADDR:
      *out = {V_REF, RTSF_FIELD_IPADDR, S_NONE, S_NONE, reinterpret_cast<uintptr_t>(p),
              ipaddr_words(left.sidx, reinterpret_cast<const uint8_t *>(left.v))};
      return true;
    case RTSF_FIELD_CHARS:
      *out = {V_STR, RTSF_FIELD_CHARS, S_NONE, S_NONE, reinterpret_cast<uintptr_t>(p), 0};
      return true;
    case RTSF_FIELD_CHARP: {
      // Loads the string's own pointer, which may be NULL. String operators and truth refuse such
      // a value later.
      if (lvalue) return false;
      uintptr_t v;
      memcpy(&v, p, sizeof v);
      *out = {V_STR, RTSF_FIELD_CHARP, S_NONE, S_NONE, v, 0};
      return true;
    }
    case RTSF_FIELD_STRUCT: {
      // A structure held in the record is reached at its own address; a
      // pointer is followed. The address of a pointer is no structure of
      // the pointer's type.
      if (right.target == S_NONE || (lvalue && !right.embedded)) return false;
      uintptr_t v = reinterpret_cast<uintptr_t>(p);
      // Copied with memcpy, so the pointer need not be aligned in the record. The result may be
      // NULL; it can be compared, but not fetched through.
      if (!right.embedded) memcpy(&v, p, sizeof v);
      *out = {V_PTR, 0, right.target, S_NONE, v, 0};
      return true;
    }
    default:
      return false;
  }
}

bool run_op(machine &m, uint32_t op, uint32_t arg) {
  if (m.sp < 2) return false;
  // The left operand was pushed first. Both are copied because the result overwrites the left
  // one's slot.
  const sval l = m.st[m.sp - 2], r = m.st[m.sp - 1];
  sval out;
  // Comparisons, arithmetic and logic take the words of any two values: an
  // integer, or the pointer a structure, string or reference stands for,
  // so that a program can test a pointer field against 0.
  const uintptr_t a = l.v, b = r.v;
  // String operators demand two non-NULL strings; anything else ends the run with -1 and does not
  // count as "not equal".
  const bool strs = l.kind == V_STR && r.kind == V_STR && l.v != 0 && r.v != 0;
  const char *ls = reinterpret_cast<const char *>(l.v), *rs = reinterpret_cast<const char *>(r.v);
  switch (op) {
    case RTSF_OP_EQ: out = int_val(a == b); break;
    case RTSF_OP_GT: out = int_val(a > b); break;
    case RTSF_OP_LT: out = int_val(a < b); break;
    case RTSF_OP_GE: out = int_val(a >= b); break;
    case RTSF_OP_LE: out = int_val(a <= b); break;
    case RTSF_OP_NE: out = int_val(a != b); break;
    // Results are cut to 32 bits, so 3 - 5 yields 4294967294 and compares as a large number.
    case RTSF_OP_PLUS: out = int_val(static_cast<uint32_t>(a + b)); break;
    case RTSF_OP_MINUS: out = int_val(static_cast<uint32_t>(a - b)); break;
    case RTSF_OP_SEQ: if (!strs) return false; out = int_val(strcmp(ls, rs) == 0); break;
    case RTSF_OP_SNE: if (!strs) return false; out = int_val(strcmp(ls, rs) != 0); break;
    case RTSF_OP_IPV4_EQ:
    case RTSF_OP_IPV4_NEQ:
    case RTSF_OP_IPV6_EQ:
    case RTSF_OP_IPV6_NEQ: {
      const bool v4 = op <= RTSF_OP_IPV4_NEQ;
      const uint32_t n = v4 ? 1 : arg;
      // The program supplies the IPv6 word count, so it is bounded by the four words an address
      // has. With arg 2, eight bytes are compared: a route of length 48 holds two words and
      // qualifies, while one of length 32 holds one and makes the run fail.
      if (arg == 0 || n > (v4 ? 1u : kIpAddrWords)) return false;
      const uint32_t *x, *y;
      if (!words_of(l, n, &x) || !words_of(r, n, &y)) return false;
      bool same = memcmp(x, y, n * 4) == 0;
      out = int_val((op == RTSF_OP_IPV4_EQ || op == RTSF_OP_IPV6_EQ) ? same : !same);
      break;
    }
    case RTSF_OP_AND: out = int_val(a != 0 && b != 0); break;
    case RTSF_OP_OR: out = int_val(a != 0 || b != 0); break;
    case RTSF_OP_FETCH:
    case RTSF_OP_LVALUES:
      if (!fetch(l, r, op == RTSF_OP_LVALUES, &out)) return false;
      break;
    case RTSF_OP_REGEX:
      if (!strs) return false;
      // Despite its name the operator tests a prefix: "ge-0/0/0" matches "ge-", and an empty right
      // side matches every string.
      out = int_val(strncmp(ls, rs, strlen(rs)) == 0);
      break;
    default:
      return false;
  }
  // The operands are popped only on success. After a failure the machine is abandoned, so its
  // state no longer matters.
  m.sp -= 2;
  return m.push(out);
}

// A comma expression, so that it can stand in a return: it logs and yields -1. The message needs
// exactly one %s, for the function name.
#define FAIL(msg) (kern_log(LOG_ERR, msg, "rts_filter"), -1)

}  // namespace

// Returns 0 when the object does not match, the program's final value when it does, and -1 when
// the program is NULL or cannot be carried out. Callers therefore have to tell -1 from a match
// before testing for nonzero.
extern "C" int rts_filter(void *obj, void *progp, struct rtcb *rp) {
  auto *p = static_cast<const struct rts_filter_prog *>(progp);
  if (p == nullptr) return -1;
  machine m;
  for (uint32_t i = 0; i < p->n; i++) {
    const rts_filter_pentry &e = p->e[i];
    bool ok = true;
    switch (e.type) {
      case RTSF_FIELD_STRUCT:
      case RTSF_FIELD_U8:
      case RTSF_FIELD_U16:
      case RTSF_FIELD_U32:
      case RTSF_FIELD_CHARP:
      case RTSF_FIELD_CHARS:
      case RTSF_FIELD_IPADDR:
        // Pushes the field's description, not its contents; the fetch that follows combines it
        // with the structure below it on the stack.
        ok = m.push({V_FIELD, e.type, e.owner, e.target, e.value, 0, e.width, e.embedded});
        break;
      case RTSF_STRUCT:
        ok = m.push({V_PTR, 0, e.owner, S_NONE, reinterpret_cast<uintptr_t>(obj), 0});
        break;
      case RTSF_CONTEXT:
        ok = m.push({V_PTR, 0, S_ROUTECB, S_NONE, reinterpret_cast<uintptr_t>(rp), 0});
        break;
      case RTSF_INT:
        ok = m.push(int_val(e.value));
        break;
      case RTSF_STRING:
        ok = m.push({V_STR, RTSF_STRING, S_NONE, S_NONE, reinterpret_cast<uintptr_t>(e.data), 0});
        break;
      case RTSF_ADDR4:
      case RTSF_ADDR6:
        ok = m.push({V_CONST, e.type, S_NONE, S_NONE, reinterpret_cast<uintptr_t>(e.data), e.dlen / 4});
        break;
      case RTSF_OP:
        if (e.value >= RTSF_N_OPS) {
          kern_log(LOG_ERR, "%s Invalid operator specified %d!\n", "rts_filter", static_cast<int>(e.value));
          return -1;
        }
        // Ends without a log line, since objects with a NULL pointer on the way can cause this in
        // ordinary use.
        if (!run_op(m, e.value, e.arg)) return -1;
        break;
      default:
        return FAIL("%s Malformed filter \n");
    }
    if (!ok) return FAIL("%s Filter stack overflow!\n");
    // Short-circuit: jump over the parents the top value decides.
    int32_t j = static_cast<int32_t>(i);
    // In a && b, the last entry of a has polarity 0 and the && as parent. If a is 0 the jump is
    // taken and that 0 stands as the result of the &&; otherwise b is evaluated. Polarity 1 does
    // the same for ||, jumping on nonzero. A parent with its own parent is tested in turn, so
    // nested conditions can be left in one go.
    while (p->e[j].parent >= 0) {
      uint32_t v;
      if (m.sp == 0 || !truth(m.st[m.sp - 1], &v)) return FAIL("%s Unexpected value on top!\n");
      const rts_filter_pentry &cur = p->e[j];
      if ((cur.polarity == 1 && v == 0) || (cur.polarity == 0 && v != 0)) break;
      j = cur.parent;
    }
    // The loop's increment then steps past the parent operator, which must not run because its
    // second operand was never pushed.
    i = static_cast<uint32_t>(j);
  }
  // One value has to remain. Leftover operands, or a program without entries, end here.
  if (m.sp != 1) return FAIL("%s Malformed filter\n");
  uint32_t v;
  if (!truth(m.st[0], &v)) return FAIL("%s Unexpected value on top!\n");
  return static_cast<int>(v);
}

extern "C" struct rts_filter_prog *rts_filter_prep_fields(const char *sname, const void *prog, size_t len) {
  // The upper bound keeps the length within 32 bits for decode. The result belongs to the caller,
  // who releases it with rts_filter_prog_free.
  if (prog == nullptr || len < sizeof(struct rts_filter_hdr) || len > 0xffff + sizeof(struct rts_filter_hdr))
    return nullptr;
  struct rts_filter_hdr h;
  memcpy(&h, prog, sizeof h);
  // The length in the header must account for every byte handed in; neither trailing data nor a
  // short buffer is accepted.
  if (sizeof h + h.rfh_len != len) return nullptr;
  struct rts_filter_prog *p = decode(static_cast<const uint8_t *>(prog), static_cast<uint32_t>(len));
  if (p == nullptr) return nullptr;
  if (!prepare(p, sname)) {
    free(p, M_TEMP);
    return nullptr;
  }
  return p;
}

extern "C" void rts_filter_prog_free(struct rts_filter_prog *p) {
  if (p != nullptr) free(p, M_TEMP);
}

extern "C" void rts_filter_dump(const struct rts_filter_prog *p) {
  for (uint32_t i = 0; i < p->n; i++) {
    const rts_filter_pentry &e = p->e[i];
    printf("@offset=%d: ", static_cast<int>(e.boff));
    // Prepared fields show their offset and type, since their type was rewritten; the FIELD line
    // with a name appears only for an entry that prepare has not changed.
    switch (e.type) {
      case RTSF_FIELD: printf("FIELD: %s\n", reinterpret_cast<const char *>(e.data)); break;
      case RTSF_FIELD_STRUCT: printf("FIELD OFFSET: %d\n", static_cast<int>(e.value)); break;
      case RTSF_FIELD_U8:
      case RTSF_FIELD_U16:
      case RTSF_FIELD_U32:
      case RTSF_FIELD_CHARP:
      case RTSF_FIELD_CHARS:
      case RTSF_FIELD_IPADDR:
        printf("FIELD OFFSET: %d,%d\n", static_cast<int>(e.value), e.type);
        break;
      case RTSF_STRUCT: printf("STRUCT: %s\n", reinterpret_cast<const char *>(e.data)); break;
      case RTSF_INT: printf("INT %d\n", static_cast<int>(e.value)); break;
      case RTSF_OP: {
        printf("OPERATOR %d\n", static_cast<int>(e.value));
        const char *t = e.value < RTSF_N_OPS ? kOpText[e.value] : nullptr;
        printf("Operator is %s\n", t != nullptr ? t : "Unknown op!");
        break;
      }
      case RTSF_STRING: printf("STRING %s\n", reinterpret_cast<const char *>(e.data)); break;
      case RTSF_CONTEXT: printf("CONTEXT: %s\n", "routecb_t"); break;
      default: printf("Unrecognized type! %d\n", e.type);
    }
    // The printed distance equals the skip the program came with, because the parent sits at the
    // entry's offset plus that skip.
    if (e.parent >= 0)
      printf("Skip offset to parent=%d polarity=%d\n", static_cast<int>(p->e[e.parent].boff - e.boff), e.polarity);
  }
  printf("@end=%d\n", static_cast<int>(p->total));
}

extern "C" const char *rts_base_struct_name(int kind) {
  switch (kind) {
    case 0: return "ifd_t";
    case 1: return "ifl_t";
    case 2: return "iff_t";
    case 3: return "ifa_t";
    case 6: return "rnh_t";
    case 7: return "rtentry_t";
    case 15: return "dfw_t";
    case 32: return "gencfg_t";
    default: return nullptr;
  }
}

// Goes through the object kinds so that each structure name is written once. The pairs must agree
// with obj2msg_table, because a program prepared for a message type is also used for objects of
// the kinds mapped to it.
extern "C" const char *rts_msg_base_struct_name(int type) {
  switch (type) {
    case 5: return rts_base_struct_name(0);
    case 6: return rts_base_struct_name(1);
    case 7: return rts_base_struct_name(2);
    case 8: return rts_base_struct_name(3);
    case 10: return rts_base_struct_name(6);
    case 2: return rts_base_struct_name(7);
    case 14: return rts_base_struct_name(15);
    case 72: return rts_base_struct_name(32);
    default: return nullptr;
  }
}

// Where each filterable field lives in the kernel's records. A structure
// field leads to the record it points to, or to the one it holds (the
// device's media, reached in place); a filter's program header is the
// head of its image.
extern "C" void rts_filter_field_offsets_init(void) {
  FILTER_FIELD(S_IFD, "ifd_index", ifd_t, ifd_index);
  FILTER_FIELD(S_IFD, "ifd_name", ifd_t, ifd_name);
  FILTER_FIELD(S_IFD, "ifd_media", ifd_t, ifd_media);
  FILTER_FIELD(S_IFL, "ifl_dev", ifl_t, ifl_dev);
  FILTER_FIELD(S_IFL, "ifl_subunit", ifl_t, ifl_subunit);
  FILTER_FIELD(S_IFF, "iff_af", iff_t, iff_af);
  FILTER_FIELD(S_IFF, "iff_ifl", iff_t, iff_ifl);
  FILTER_FIELD(S_IFA, "ifa_iff", ifa_t, ifa_iff);
  FILTER_FIELD(S_IFMEDIA, "ifm_porttype", ifmedia_t, ifm_porttype);
  FILTER_FIELD(S_RNH, "rnh_type", rnh_t, rnh_type);
  FILTER_FIELD(S_RNH, "rnh_iff", rnh_t, rnh_iff);
  FILTER_FIELD(S_RNH, "rnh_af", rnh_t, rnh_af);
  FILTER_FIELD(S_RTENTRY, "rt_nh", rtentry_t, rt_nh);
  // The prefix words follow the route; a comparison reads only those its
  // length needs.
  set_field(S_RTENTRY, "rt_prefix", offsetof(rtentry_t, rt_prefix), 0, true);
  FILTER_FIELD(S_RTENTRY, "rt_plen", rtentry_t, rt_plen);
  FILTER_FIELD(S_RTENTRY, "rt_table_id", rtentry_t, rt_table_id);
  FILTER_FIELD(S_GENCFG, "gencfg_major_type", gencfg_t, gencfg_major_type);
  FILTER_FIELD(S_GENCFG, "gencfg_minor_type", gencfg_t, gencfg_minor_type);
  FILTER_FIELD(S_GENCFG, "gencfg_blob_len", gencfg_t, gencfg_blob_len);
  // Read from the socket's control block, so these two fields reflect what rtcb_type and rtcb_op
  // hold while the program runs.
  FILTER_FIELD(S_ROUTECB, "rtm_type", struct rtcb, rtcb_type);
  FILTER_FIELD(S_ROUTECB, "rtm_op", struct rtcb, rtcb_op);
  FILTER_FIELD(S_ROUTECB, "rts_stats", struct rtcb, rtcb_policy);
  // rts_stats and rts_proc follow the same pointer. The two structure names merely split the
  // policy record's fields into two groups, and both are NULL for a socket without a policy.
  FILTER_FIELD(S_ROUTECB, "rts_proc", struct rtcb, rtcb_policy);
  FILTER_FIELD(S_POLICY, "gencfg_total_size", struct rts_policy_t, gencfg_total_size);
  FILTER_FIELD(S_POLICY, "route_count", struct rts_policy_t, route_count);
  FILTER_FIELD(S_PROC, "dev_id", struct rts_policy_t, dev_id);
  FILTER_FIELD(S_DFW, "dfw_dph", struct dfw_t, dfw_program);
  FILTER_FIELD(S_DFW, "dfw_af", struct dfw_t, dfw_af);
  FILTER_FIELD(S_DPH, "dph_flavor", struct dfw_program_header, dph_kind);
  FILTER_FIELD(S_DPH, "dph_flags", struct dfw_program_header, dph_flags);
}
// Start-up: the operator table is constant data; the field offsets are
// filled here.
extern "C" void rts_filter_kern_init(void *) { rts_filter_field_offsets_init(); }
// A program prepared before this has run is refused at its first field, because the offsets are
// still -1.
SYSINIT(rts_filter_kern_init, 0x3200000, SI_ORDER_SECOND, rts_filter_kern_init, nullptr);

// ---- policies -------------------------------------------------------------------------

namespace {

// Object kinds 0-48 by the message type whose program they use (0: none).
constexpr uint8_t obj2msg_table[RTM_N_KINDS] = {
    5,  6,  7,  8,  7,  8,  10, 2,  0,  0,  13, 19, 20, 1,  30, 14, 0,  45, 27, 0,  43, 0,  46, 44, 47,
    54, 41, 57, 0,  58, 68, 69, 72, 77, 53, 79, 80, 81, 82, 0,  0,  0,  0,  0,  89, 90, 0,  0,  0,
};

// Bits count from the low end of each byte: type 10 is bit 2 of byte 1. The caller keeps i within
// the map.
bool bit(const uint8_t *map, int i) { return (map[i / 8] >> (i % 8)) & 1; }

void msg_progs_release(struct rts_filter_prog **progs) {
  for (int t = 0; t < RTM_N_TYPES; t++) {
    rts_filter_prog_free(progs[t]);
    progs[t] = nullptr;
  }
}

}  // namespace

// Validates a source block and prepares its programs into progs (all NULL
// on failure).
extern "C" int rts_set_filter_msg_flags(const struct rts_policy_src *src, struct rts_filter_prog **progs) {
  for (int t = 0; t < RTM_N_TYPES; t++) progs[t] = nullptr;
  for (int t = 0; t < RTM_N_TYPES; t++) {
    // An install bit without a program is accepted and leaves NULL, which rts_install_msg_filters
    // treats as clearing that type.
    if (!bit(src->rps_install, t) || src->rps_prog[t] == nullptr) continue;
    struct rts_filter_hdr h;
    // The program's length is taken from its own header and the bytes are read directly, so the
    // pointer must refer to kernel memory holding the whole program.
    memcpy(&h, src->rps_prog[t], sizeof h);
    progs[t] = rts_filter_prep_fields(rts_msg_base_struct_name(t), src->rps_prog[t], sizeof h + h.rfh_len);
    if (progs[t] == nullptr) {
      // Programs prepared so far are dropped, so a block takes effect completely or not at all.
      msg_progs_release(progs);
      return EINVAL;
    }
  }
  return 0;
}

// With a NULL bitmap every type is cleared. Pointer and bit change together, so a set bit keeps
// meaning that a program is present.
extern "C" void rts_filter_msg_free(struct rts_msg_filter_set *set, const uint8_t *bitmap) {
  for (int t = 0; t < RTM_N_TYPES; t++) {
    if (bitmap != nullptr && !bit(bitmap, t)) continue;
    rts_filter_prog_free(set->rmf_prog[t]);
    set->rmf_prog[t] = nullptr;
    set->rmf_bitmap[t / 8] &= static_cast<uint8_t>(~(1u << (t % 8)));
  }
}

extern "C" void rts_install_msg_filters(struct rts_msg_filter_set *set, const struct rts_policy_src *src,
                                       struct rts_filter_prog **progs) {
  // Removal comes first, so a type named in both maps ends up with its new program.
  rts_filter_msg_free(set, src->rps_remove);
  for (int t = 0; t < RTM_N_TYPES; t++) {
    if (!bit(src->rps_install, t)) continue;
    rts_filter_prog_free(set->rmf_prog[t]);
    // Ownership moves to the set here; the caller must not free progs afterwards.
    set->rmf_prog[t] = progs[t];
    if (progs[t] != nullptr)
      set->rmf_bitmap[t / 8] |= static_cast<uint8_t>(1u << (t % 8));
    else
      set->rmf_bitmap[t / 8] &= static_cast<uint8_t>(~(1u << (t % 8)));
  }
}

namespace {

struct rts_policy_set *rts_policy_filter_set(const struct rts_policy_src *src) {
  struct rts_filter_prog *progs[RTM_N_TYPES];
  if (rts_set_filter_msg_flags(src, progs) != 0) return nullptr;
  auto *set = static_cast<struct rts_policy_set *>(malloc(sizeof(struct rts_policy_set), M_TEMP, M_WAITOK | M_ZERO));
  rts_install_msg_filters(&set->rpset_msg, src, progs);
  for (int k = 0; k < RTM_N_KINDS; k++) {
    int t = obj2msg_table[k];
    // Several kinds can share a type: kinds 2 and 4 both take the program of type 7.
    if (t == 0 || set->rpset_msg.rmf_prog[t] == nullptr) continue;
    set->rpset_kind_prog[k] = set->rpset_msg.rmf_prog[t];  // shared with the message program
    // The constant is 64 bits wide because kinds run up to 48.
    set->rpset_kinds |= 1ull << k;
  }
  return set;
}

int rts_app_policy_add_cb(void **data, size_t *size, int op, void **old) {
  if (op != FILEASSOC_OP_ADD) return 0;
  struct rts_policy_set *set = nullptr;
  // The size is checked before the block is read as a source; a short block is handled like an
  // invalid filter.
  if (*size >= sizeof(struct rts_policy_src)) set = rts_policy_filter_set(static_cast<const struct rts_policy_src *>(*data));
  if (set == nullptr) {
    // On this path data, size and old are left as they were, so the caller still holds its
    // original block.
    kern_log(LOG_ERR, "Failed to install rtsock policy filter: Invalid filter\n");
    return EINVAL;
  }
  *old = *data;
  *data = set;
  *size = sizeof *set;
  return 0;
}

int rts_app_policy_cleanup_cb(void *data, size_t, int op) {
  if (op != FILEASSOC_OP_ADD) return 0;
  auto *set = static_cast<struct rts_policy_set *>(data);
  // Attached sockets keep a pointer to the set in their records, so freeing it now would leave
  // them with a dangling one.
  if (set->rpset_use != 0) {
    kern_log(LOG_ERR, "rtsock policy in use. Cannot free up\n");
    return EBUSY;
  }
  // Frees each program once; the per-kind pointers are borrowed from the message set and must not
  // be freed as well.
  rts_filter_msg_free(&set->rpset_msg, nullptr);
  free(set, M_TEMP);
  return 0;
}

}  // namespace

extern "C" int rts_policy_register(void) {
  // Repeated calls keep the first registration. After a failure the hook is negative and a later
  // call tries again.
  if (rts_policy_hook >= 0) return 0;
  rts_policy_hook = fileassoc_register("rtsock", rts_app_policy_cleanup_cb, rts_app_policy_add_cb);
  if (rts_policy_hook < 0) {
    kern_log(LOG_ERR, "rts_policy_register: Unable to register fileassoc hook for rtsock\n");
    return -1;
  }
  return 0;
}

extern "C" int rts_policy_attach(struct rtcb *rp, struct thread *td) {
  // Overwrites whatever was there, so a socket that already has a record must go through
  // rts_policy_detach first or its use count would never drop.
  rp->rtcb_policy = nullptr;
  // Having no hook, no process or no executable is not an error: the socket simply runs without a
  // policy.
  if (rts_policy_hook < 0 || td == nullptr || td->td_proc == nullptr || td->td_proc->p_textvp == nullptr) return 0;
  uintptr_t word;
  auto *set = static_cast<struct rts_policy_set *>(fileassoc_lookup(td->td_proc->p_textvp, rts_policy_hook, &word));
  if (set == nullptr) return 0;
  auto *rec = static_cast<struct rts_policy_t *>(malloc(sizeof(struct rts_policy_t), M_TEMP, M_WAITOK | M_ZERO));
  if (rec == nullptr) return ENOBUFS;
  rec->rp_set = set;
  // Paired with the decrement in rts_policy_detach. The set is shared by the sockets of the
  // executable, while the record allocated above belongs to this socket alone.
  set->rpset_use++;
  rp->rtcb_policy = rec;
  return 0;
}

extern "C" void rts_policy_detach(struct rtcb *rp) {
  struct rts_policy_t *rec = rp->rtcb_policy;
  if (rec == nullptr) return;
  if (rec->rp_set != nullptr) rec->rp_set->rpset_use--;
  free(rec, M_TEMP);
  // Makes a second detach return early instead of lowering the count twice.
  rp->rtcb_policy = nullptr;
}

// ---- subtype masks -------------------------------------------------------------------

namespace {
struct rts_subnode *node_of(struct rtcb *rp, int kind) {
  // Matches on object kind. The options call the value rso_type, but it is a kind and not a
  // message type.
  for (struct rts_subnode *n = rp->rtcb_subs; n != nullptr; n = n->rsn_next)
    if (n->rsn_kind == kind) return n;
  return nullptr;
}
}  // namespace

extern "C" int rts_setsubtypes(struct rtcb *rp, const struct rts_subtype_opt *opt) {
  if (opt == nullptr) return EINVAL;
  if (rp->rtcb_async & 1) return EOPNOTSUPP;
  // Joins the two halves: a high word of 1 with a low word of 0 selects subtype 32.
  const uint64_t mask = (static_cast<uint64_t>(opt->rso_mask_hi) << 32) | opt->rso_mask_lo;
  // Platform events keep subscriptions of their own.
  if (opt->rso_type == 36) return rts_plevsetevents(rp);
  struct rts_subnode *n = node_of(rp, opt->rso_type);
  // A mask can only refine an existing subscription; the socket has to subscribe to the kind
  // first.
  if (n == nullptr) {
    kern_log(LOG_DEBUG, "setsockopt() ROUTE_SUBTYPES failed: Not registered for type %d subtype 0x%llx ignored",
             opt->rso_type, static_cast<unsigned long long>(mask));
    return EINVAL;
  }
  // Operation 1 adds the given subtypes and 2 removes them, leaving the others as they are. Any
  // other value changes nothing.
  if (opt->rso_op == 1)
    n->rsn_subtypes |= mask;
  else if (opt->rso_op == 2)
    n->rsn_subtypes &= ~mask;
  else
    return EINVAL;
  return 0;
}

extern "C" int rts_getsubtypes(struct rtcb *rp, struct rts_subtype_opt *opt) {
  if (rp == nullptr || opt == nullptr) return EINVAL;
  struct rts_subnode *n = node_of(rp, opt->rso_type);
  if (n == nullptr) return EINVAL;
  // Splits the mask the way rts_setsubtypes joins it, so subtype 32 comes back as bit 0 of the
  // high word.
  opt->rso_mask_lo = static_cast<uint32_t>(n->rsn_subtypes);
  opt->rso_mask_hi = static_cast<uint32_t>(n->rsn_subtypes >> 32);
  return 0;
}

extern "C" int rts_wants_subtype(const struct rts_subnode *n, int type, const struct mbuf *m) {
  int off;
  // Only these two message types carry a subtype that can be tested; the offsets locate its byte
  // in the encoded message and must follow any change of layout.
  if (type == 79)
    off = 23;
  else if (type == 80)
    off = 28;
  else
    return 0;
  uint8_t sub;
  // A message too short to hold the byte is not wanted. Values from 64 up are refused before the
  // shift, which would be undefined for a 64-bit mask.
  if (m == nullptr || m_copydata_nopanic(m, off, 1, &sub) != 0 || sub >= 64) return 0;
  return (n->rsn_subtypes >> sub) & 1;
}
