// The policy engine. A program from an outside provider carries, as
// file-association data, named capabilities and resources with limits
// written as small prefix expressions. A process is under policy when its
// program carries both a provider and an origin id; then the privilege
// check may grant it two privileges, exec applies its resource limits, and
// modules ask for limit checks and values through the accessors.
//
// The data is validated when attached: record heads and offsets only, with
// offsets rewritten relative to their records. The evaluator therefore
// bounds every read by the end of the attached data.

#include "sys/policy_eng.h"

#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Attached data takes one path: the add callbacks check it and rewrite its offsets in place, and
// later queries walk it by those offsets. A query goes through with_item, which finds the named
// record under fileassoc_mtx and runs a callback on it; limit queries go on to the evaluator,
// which tests a value or gathers the highest or lowest bound. The hook ids shared here stay -1
// until policy_eng_init registers them. PXF_POLICY has to be set, by policy_eng_at_exec or
// policy_eng_enforce_proc, before queries or limit enforcement work, as with_item refuses
// processes without it.
int capability_hook = -1;
int resource_hook = -1;
int role_hook = -1;

// The name length is the last byte of each head, so head - 1 finds it for both record kinds, and
// the name follows the head directly. A head whose name length is 0 closes its list.
constexpr size_t kCapHead = 3;    // limits offset, name length
constexpr size_t kResHead = 5;    // limits offset, permissions, name length
constexpr size_t kLimitHead = 4;  // expression offset, type, name length

// Offsets are stored low byte first and read bytewise, so records need no alignment: the bytes
// 0x34 0x12 give 0x1234.
uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Moves the refused block out through freep and clears the data pointer and size, so the caller is
// left with nothing to store but still has the pointer for releasing the memory.
int reject(void **data, size_t *size, void **freep) {
  *freep = *data;
  *data = nullptr;
  *size = 0;
  return EINVAL;
}

// The permission word list at `off`: its bits, or -1 when it does not end
// inside the data.
int translate_perm_bits(const uint8_t *data, size_t size, size_t off) {
  struct word {
    const char *text;
    size_t len;
    int bit;
  };
  static constexpr word words[] = {
      {"get", 3, PE_PERM_GET}, {"add", 3, PE_PERM_ADD}, {"delete", 6, PE_PERM_DELETE}, {"change", 6, PE_PERM_CHANGE}};
  // The list is a run of words, each after its length byte, closed by a length of 0. The bytes 3
  // "get" 3 "add" 0 give PE_PERM_GET | PE_PERM_ADD. A word that is not in the table is passed over
  // without an error, and a repeated word changes nothing.
  int bits = 0;
  for (;;) {
    if (off >= size) return -1;
    size_t len = data[off++];
    if (len == 0) return bits;
    if (off + len > size) return -1;
    for (const word &w : words)
      if (len == w.len && memcmp(data + off, w.text, len) == 0) bits |= w.bit;
    off += len;
  }
}

// Capability and resource data share their walk; `head` is 3 or 5.
int validate_records(uint8_t *data, size_t size, size_t head) {
  // The walk ends well only at a head with name length 0, so a block that stops without one is
  // refused. Offsets count from the start of the block on entry and are rewritten as each record
  // passes; a block must therefore not be walked this way again once it has been accepted.
  for (size_t off = 0;;) {
    if (off + head > size) return EINVAL;
    size_t namelen = data[off + head - 1];
    if (namelen == 0) return 0;
    size_t end = off + head + namelen;
    // A name that reaches exactly to the end is refused too, because another head has to follow
    // it.
    if (end >= size) return EINVAL;
    size_t limits = get16(data + off);
    if (limits != 0) {
      // Limits must begin beyond the record's own name and leave room for one 4-byte limit head.
      // In a 60-byte block an offset of 57 is refused, since 57 + 4 passes the end.
      if (limits <= end || limits + 4 > size) return EINVAL;
      if (policy_eng_valid_limits(data + limits, size - limits) != 0) return EINVAL;
    }
    if (head == kResHead) {
      size_t perms = get16(data + off + 2);
      int bits = 0;
      if (perms != 0) {
        if (perms <= end) return EINVAL;
        if ((bits = translate_perm_bits(data, size, perms)) < 0) return EINVAL;
      }
      // The field that held the offset of the word list now holds the permission bits themselves,
      // so access checks need not parse text under the lock. An offset of 0 means no list and
      // leaves the resource with no permissions.
      put16(data + off + 2, static_cast<uint16_t>(bits));
    }
    // A record at 10 with its limits at 40 stores 30, which policy_eng_record_limits adds to the
    // record's address. A stored 0 is left alone and goes on meaning that there are no limits.
    if (limits != 0) put16(data + off, static_cast<uint16_t>(limits - off));
    off = end;
  }
}

// Both add callbacks end here. Only file-level data is accepted, and one bad record refuses the
// whole block, since validation may already have rewritten the records before it.
int add_records(void **data, size_t *size, int level, void **freep, size_t head) {
  if (level != FILEASSOC_LEVEL_FILE || *data == nullptr) return reject(data, size, freep);
  if (validate_records(static_cast<uint8_t *>(*data), *size, head) != 0) return reject(data, size, freep);
  return 0;
}

}  // namespace

// Checks one block of limits and makes each expression offset relative to its own limit: a limit
// at 12 whose expression is at 50 ends up storing 38. The expression only has to begin beyond the
// name of its limit; where it begins and ends relative to the end of the data is left to
// policy_eng_eval_limit. On failure the block may be partly rewritten, so the caller must drop it.
int policy_eng_valid_limits(uint8_t *block, size_t size) {
  if (size == 0) return EFAULT;
  for (size_t off = 0;;) {
    if (off + kLimitHead > size) return EFAULT;
    size_t namelen = block[off + 3];
    if (namelen == 0) return 0;
    size_t end = off + kLimitHead + namelen;
    if (end >= size) return EFAULT;
    size_t expr = get16(block + off);
    if (expr <= end) return EFAULT;
    put16(block + off, static_cast<uint16_t>(expr - off));
    off = end;
  }
}

int policy_eng_add_capabilities(void **data, size_t *size, int level, void **freep) {
  return add_records(data, size, level, freep, kCapHead);
}

int policy_eng_add_resources(void **data, size_t *size, int level, void **freep) {
  return add_records(data, size, level, freep, kResHead);
}

// ---- the evaluator ----

namespace {

// The reading position in an expression. Nested calls share one cursor by reference, so reading an
// operand leaves it at the start of the next. has() must be asked before each read, because the
// bytes of an expression are not checked when the data is attached.
struct cursor {
  const uint8_t *p;
  const uint8_t *end;
  bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
};

// An operand: a constant or the value under test, of kind 1 or 2; or
// nothing comparable (a nested expression in modes 1 and 2).
struct operand {
  uint8_t kind;  // PE_KIND_32 / PE_KIND_64, or 0
  bool is_var;
  int64_t value;
};

pe_result error_result(uint32_t error) { return {PE_KIND_ERROR, error, 0}; }
pe_result truth(bool t) { return {PE_KIND_32, t ? 1u : 0u, 0}; }

// Widens a 32-bit result with its sign, so 0xffffffff becomes -1 and compares below 0; a 64-bit
// result is joined from its two halves. result_of is the way back and keeps only the low 32 bits
// for PE_KIND_32.
int64_t value_of(const pe_result &r) {
  if (r.kind == PE_KIND_64) return static_cast<int64_t>(static_cast<uint64_t>(r.high) << 32 | r.value);
  return static_cast<int32_t>(r.value);
}

pe_result result_of(uint8_t kind, int64_t v) {
  if (kind == PE_KIND_64) {
    auto u = static_cast<uint64_t>(v);
    return {PE_KIND_64, static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32)};
  }
  return {PE_KIND_32, static_cast<uint32_t>(v), 0};
}

// The constant's neighbours in its own width (wrapping as the hardware would).
int64_t step(uint8_t kind, int64_t c, int delta) {
  // The sum is formed in unsigned types because signed overflow is undefined in C++. In 32 bits,
  // 2147483647 stepped by 1 becomes -2147483648.
  if (kind == PE_KIND_64) return static_cast<int64_t>(static_cast<uint64_t>(c) + static_cast<uint64_t>(delta));
  return static_cast<int32_t>(static_cast<uint32_t>(c) + static_cast<uint32_t>(delta));
}

bool eval_expr(cursor &c, const pe_result *var, pe_result &out, int mode, int depth);

// Reads one operand; false when it is invalid.
bool eval_arg(cursor &c, const pe_result *var, pe_result &acc, int mode, int depth, operand &op) {
  // An operand starts with a kind byte. Constants follow it with 4 or 8 bytes, low byte first, and
  // an expression follows it with its operator; the value under test has no further bytes, since
  // it comes from var.
  if (!c.has(1)) return false;
  uint8_t kind = *c.p++;
  op = {};
  switch (kind) {
    case PE_ARG_EXPR: {
      if (mode == PE_MODE_TEST) {
        pe_result nested = {};
        // The truth value of a nested expression becomes an ordinary 32-bit operand, so (x > 5) ==
        // 1 can be evaluated, while comparing it with a 64-bit constant is an error.
        if (!eval_expr(c, var, nested, mode, depth + 1) || nested.kind != PE_KIND_32) return false;
        op = {PE_KIND_32, false, static_cast<int32_t>(nested.value)};
        return true;
      }
      // Modes 1 and 2 gather the nested bounds into the same accumulator.
      return eval_expr(c, var, acc, mode, depth + 1);
    }
    case PE_ARG_32:
      if (!c.has(4)) return false;
      op = {PE_KIND_32, false, static_cast<int32_t>(get32(c.p))};
      c.p += 4;
      return true;
    case PE_ARG_64:
      if (!c.has(8)) return false;
      op = {PE_KIND_64, false,
            static_cast<int64_t>(static_cast<uint64_t>(get32(c.p + 4)) << 32 | get32(c.p))};
      c.p += 8;
      return true;
    case PE_KIND_VAR:
      if (var == nullptr || (var->kind != PE_KIND_32 && var->kind != PE_KIND_64)) return false;
      op = {var->kind, true, value_of(*var)};
      return true;
    default:
      return false;
  }
}

// Passes over one operand without evaluating it; false when its bytes are
// not a well-formed operand.
bool skip_arg(cursor &c, int depth) {
  // Skipped bytes are as unchecked as evaluated ones, so the recursion needs its own depth limit
  // here.
  if (depth > PE_MAX_DEPTH || !c.has(1)) return false;
  switch (*c.p++) {
    case PE_ARG_EXPR: {
      if (!c.has(1)) return false;
      uint8_t op = *c.p++;
      if (op >= PE_NOPS) return false;
      // PE_OP_NOP takes no operands; the other operators take two, which are passed over one after
      // the other.
      if (op == PE_OP_NOP) return true;
      return skip_arg(c, depth + 1) && skip_arg(c, depth + 1);
    }
    case PE_ARG_32:
      if (!c.has(4)) return false;
      c.p += 4;
      return true;
    case PE_ARG_64:
      if (!c.has(8)) return false;
      c.p += 8;
      return true;
    case PE_KIND_VAR:
      return true;
    default:
      return false;
  }
}

// The default case stands for PE_OP_LE. eval_expr sends only the five comparison operators this
// way, so no other operator reaches it.
bool compare(int op, int64_t a, int64_t b) {
  switch (op) {
    case PE_OP_EQ: return a == b;
    case PE_OP_GT: return a > b;
    case PE_OP_GE: return a >= b;
    case PE_OP_LT: return a < b;
    default: return a <= b;
  }
}

// The bound a comparison of x with the constant c gives in mode 1 (high) or
// 2 (low), with x on the left when `var_left`; false when it gives none.
bool candidate(int op, bool var_left, int mode, uint8_t kind, int64_t c, int64_t *bound) {
  // Normalise to x OP' c.
  if (!var_left) {
    // Swapping the sides turns the operator round: 10 > x becomes x < 10, which gives the bound 9
    // in mode 1. PE_OP_EQ reads the same from both sides.
    switch (op) {
      case PE_OP_GT: op = PE_OP_LT; break;
      case PE_OP_GE: op = PE_OP_LE; break;
      case PE_OP_LT: op = PE_OP_GT; break;
      case PE_OP_LE: op = PE_OP_GE; break;
      default: break;
    }
  }
  bool high = mode == PE_MODE_HIGH;
  // Bounds are inclusive, so a strict comparison moves the constant by one. x < 100 gives 99 in
  // the high mode and nothing in the low mode, while x == 100 gives 100 in both.
  switch (op) {
    case PE_OP_EQ: *bound = c; return true;
    case PE_OP_LT: *bound = step(kind, c, -1); return high;
    case PE_OP_LE: *bound = c; return high;
    case PE_OP_GT: *bound = step(kind, c, 1); return !high;
    case PE_OP_GE: *bound = c; return !high;
    default: return false;
  }
}

// In the bound modes both operands feed the same accumulator, and AND and OR are treated alike, so
// comparisons on either side can contribute. In test mode the operands must be 32-bit, any nonzero
// value counts as true, and the right one is evaluated only when the left has not settled the
// result.
bool eval_logic(int op, cursor &c, const pe_result *var, pe_result &out, int mode, int depth) {
  operand left, right;
  if (mode != PE_MODE_TEST) {
    if (!eval_arg(c, var, out, mode, depth, left) || out.kind == PE_KIND_ERROR) return false;
    return eval_arg(c, var, out, mode, depth, right) && out.kind != PE_KIND_ERROR;
  }
  pe_result unused = {};
  if (!eval_arg(c, var, unused, mode, depth, left) || left.kind != PE_KIND_32) return false;
  bool l = left.value != 0;
  if ((op == PE_OP_AND && !l) || (op == PE_OP_OR && l)) {
    // The right operand is not evaluated, but passed over, so that an
    // enclosing operator reads its next operand where it starts.
    cursor probe = c;
    // When the skipped operand is malformed, the cursor is moved to the end of the data. The
    // settled result stands, but an enclosing operator that still has to evaluate an operand finds
    // no bytes and fails, where it would otherwise start reading inside a broken one.
    c = skip_arg(probe, depth + 1) ? probe : cursor{c.end, c.end};
    out = truth(l);
    return true;
  }
  if (!eval_arg(c, var, unused, mode, depth, right) || right.kind != PE_KIND_32) return false;
  out = truth(right.value != 0);
  return true;
}

// Test mode wants two operands of the same kind, so a 64-bit constant against a 32-bit value is an
// error and is not widened silently. In the bound modes both operands are read even if they give
// no bound, because the cursor must end up behind the comparison.
bool eval_compare(int op, cursor &c, const pe_result *var, pe_result &out, int mode, int depth) {
  operand a, b;
  if (!eval_arg(c, var, out, mode, depth, a) || out.kind == PE_KIND_ERROR) return false;
  if (!eval_arg(c, var, out, mode, depth, b) || out.kind == PE_KIND_ERROR) return false;
  if (mode == PE_MODE_TEST) {
    if (a.kind != b.kind || a.kind == 0) return false;
    out = truth(compare(op, a.value, b.value));
    return true;
  }
  // Only the value under test against a constant bounds it.
  if (a.is_var == b.is_var || a.kind == 0 || b.kind == 0) return true;
  const operand &k = a.is_var ? b : a;
  // The accumulator has the kind of the limit, so a constant of the other width makes the
  // expression invalid.
  if (k.kind != out.kind) return false;
  int64_t bound;
  if (!candidate(op, a.is_var, mode, k.kind, k.value, &bound)) return true;
  int64_t cur = value_of(out);
  // The high mode keeps the greatest bound seen, the low mode the least. For x >= 10 AND x <= 20
  // the high pass takes nothing from the first comparison and 20 from the second; the low pass
  // takes 10 and then nothing.
  if (mode == PE_MODE_HIGH ? bound > cur : bound < cur) out = result_of(out.kind, bound);
  return true;
}

bool eval_expr(cursor &c, const pe_result *var, pe_result &out, int mode, int depth) {
  // The depth limit keeps deeply nested data from using up the kernel stack.
  if (depth > PE_MAX_DEPTH || !c.has(1)) {
    out = error_result(EINVAL);
    return false;
  }
  uint8_t op = *c.p++;
  bool ok;
  switch (op) {
    case PE_OP_NOP:
      // An empty expression accepts every value. In the bound modes it says nothing, so the
      // accumulator stays as it was.
      if (mode == PE_MODE_TEST) out = truth(true);
      ok = true;
      break;
    case PE_OP_OR:
    case PE_OP_AND:
      ok = eval_logic(op, c, var, out, mode, depth);
      break;
    case PE_OP_EQ:
    case PE_OP_GT:
    case PE_OP_GE:
    case PE_OP_LT:
    case PE_OP_LE:
      ok = eval_compare(op, c, var, out, mode, depth);
      break;
    default:
      ok = false;
      break;
  }
  // A failure overwrites what was gathered so far, so a half-collected bound cannot pass for a
  // result further up the recursion.
  if (!ok) out = error_result(EINVAL);
  return ok;
}

}  // namespace

// Runs the expression of one limit, found by the offset that policy_eng_valid_limits stored.
// PE_MODE_TEST returns 0 when the value is accepted and EPERM when it is not, and it does not use
// acc, which may then be null. The other modes start from *acc and write it back only on success.
// A malformed expression gives EINVAL.
int policy_eng_eval_limit(const uint8_t *limit, const uint8_t *end, const struct pe_result *var, int mode,
                          struct pe_result *acc) {
  if (end - limit < static_cast<ptrdiff_t>(kLimitHead)) return EINVAL;
  size_t rel = get16(limit);
  // An offset that equals the remaining size gets through here and yields an empty cursor, which
  // eval_expr turns into EINVAL.
  if (static_cast<size_t>(end - limit) < rel) return EINVAL;
  cursor c = {limit + rel, end};
  pe_result out = mode == PE_MODE_TEST ? pe_result{} : *acc;
  (void)eval_expr(c, var, out, mode, 0);
  switch (out.kind) {
    case PE_KIND_32:
      if (mode == PE_MODE_TEST) return out.value != 0 ? 0 : EPERM;
      *acc = out;
      return 0;
    case PE_KIND_64:
      if (mode == PE_MODE_TEST) return EFAULT;
      *acc = out;
      return 0;
    case PE_KIND_ERROR:
      return static_cast<int>(out.value);
    default:
      return EFAULT;
  }
}

// ---- walks over stored data ----

const uint8_t *policy_eng_next_record(const uint8_t *rec, const uint8_t *end, bool resource) {
  size_t head = resource ? kResHead : kCapHead;
  // Null stands both for the closing head and for too few bytes to hold another head, so a walk
  // needs a single test to stop.
  if (static_cast<size_t>(end - rec) < head || rec[head - 1] == 0) return nullptr;
  const uint8_t *next = rec + head + rec[head - 1];
  if (next >= end || static_cast<size_t>(end - next) < head || next[head - 1] == 0) return nullptr;
  return next;
}

const uint8_t *policy_eng_record_limits(const uint8_t *rec, const uint8_t *end, bool resource) {
  (void)resource;
  // The limits offset is the first field of both record kinds, so one read serves capabilities and
  // resources. Null covers a record without limits as well as a block that opens with its closing
  // head; callers report both as ENOENT.
  size_t rel = get16(rec);
  if (rel == 0 || static_cast<size_t>(end - rec) < rel + kLimitHead) return nullptr;
  const uint8_t *block = rec + rel;
  return block[3] != 0 ? block : nullptr;
}

const uint8_t *policy_eng_next_limit(const uint8_t *limit, const uint8_t *end) {
  // limit[3] is read without a check, so limit must come from policy_eng_record_limits or from an
  // earlier call of this function; both return only limits whose whole head lies inside the data.
  const uint8_t *next = limit + kLimitHead + limit[3];
  if (next >= end || static_cast<size_t>(end - next) < kLimitHead || next[3] == 0) return nullptr;
  return next;
}

namespace {

// A found capability or resource record and the end of its data; valid
// while fileassoc_mtx is held.
struct item {
  const uint8_t *rec = nullptr;
  const uint8_t *end = nullptr;
};

// The item named `name` in the hook's data of the process's program. Called
// with fileassoc_mtx held.
item lookup_item(struct proc *p, int hook, const char *name, bool resource, uint32_t fileid) {
  size_t namelen = strlen(name);
  // An empty name can match nothing, because a stored name length of 0 marks the end of the list.
  if (hook < 0 || namelen == 0 || p->p_textvp == nullptr) return {};
  size_t size = 0;
  auto *data = static_cast<const uint8_t *>(fileassoc_lookup_hint(p->p_textvp, hook, fileid, &size));
  if (data == nullptr) return {};
  const uint8_t *end = data + size;
  size_t head = resource ? kResHead : kCapHead;
  // Validation accepts a block that holds only a closing head; such a block has no first record.
  const uint8_t *rec = size >= head && data[head - 1] != 0 ? data : nullptr;
  for (; rec != nullptr; rec = policy_eng_next_record(rec, end, resource))
    if (rec[head - 1] == namelen && static_cast<size_t>(end - rec) >= head + namelen &&
        memcmp(rec + head, name, namelen) == 0)
      return {rec, end};
  return {};
}

const uint8_t *policy_eng_lookup_limit(const uint8_t *block, const uint8_t *end, const char *name) {
  size_t namelen = strlen(name);
  // Lengths are compared before bytes, so "size" does not match a stored name that merely begins
  // with it. If a name occurs twice, the first limit is used.
  for (const uint8_t *l = block; l != nullptr; l = policy_eng_next_limit(l, end))
    if (l[3] == namelen && static_cast<size_t>(end - l) >= kLimitHead + namelen &&
        memcmp(l + kLimitHead, name, namelen) == 0)
      return l;
  return nullptr;
}

// The file id of the program, read before fileassoc_mtx is taken (reading
// attributes may sleep).
int text_fileid(struct proc *p, uint32_t *fileid) {
  if (p->p_textvp == nullptr) return ENOENT;
  struct vattr va;
  struct thread *td = curthread;
  // The attributes are read with the credentials of the running thread, which need not belong to
  // p.
  if (int error = VOP_GETATTR(p->p_textvp, &va, td->td_ucred, td)) return error;
  *fileid = static_cast<uint32_t>(va.va_fileid);
  return 0;
}

// The common gate of the queries. EOPNOTSUPP marks a process outside policy, ENOENT an item that
// was not found. f runs with fileassoc_mtx held, so it must not sleep, and it must not keep the
// record pointers after it returns.
template <class F>
int with_item(struct proc *p, const char *name, bool resource, F f) {
  if ((p->p_rtflags & PXF_POLICY) == 0) return EOPNOTSUPP;
  if ((resource ? resource_hook : capability_hook) < 0) return ENOENT;  // nothing registered, nothing stored
  uint32_t fileid;
  if (text_fileid(p, &fileid) != 0) return ENOENT;
  mtx_guard g(&fileassoc_mtx);
  item it = lookup_item(p, resource ? resource_hook : capability_hook, name, resource, fileid);
  if (it.rec == nullptr) return ENOENT;
  return f(it);
}

int check_limits(const item &it, bool resource, struct policy_eng_limit_check *list) {
  const uint8_t *block = policy_eng_record_limits(it.rec, it.end, resource);
  if (block == nullptr) return ENOENT;
  // An entry of type 0 closes the list. Every named limit has to accept its value; the first one
  // that is missing, malformed or refusing ends the check with its error. The type is not compared
  // with the limit's own type byte here, so a wrong width shows up as EINVAL once the expression
  // compares the value with a constant.
  for (; list->type != 0; list++) {
    if (list->type != PE_KIND_32 && list->type != PE_KIND_64) return EFAULT;
    const uint8_t *limit = policy_eng_lookup_limit(block, it.end, list->name);
    if (limit == nullptr) return ENOENT;
    pe_result var = result_of(static_cast<uint8_t>(list->type), list->value);
    if (int error = policy_eng_eval_limit(limit, it.end, &var, PE_MODE_TEST, nullptr)) return error;
  }
  return 0;
}

int get_limit_values(const item &it, bool resource, struct policy_eng_limit_get *list) {
  const uint8_t *block = policy_eng_record_limits(it.rec, it.end, resource);
  if (block == nullptr) return ENOENT;
  for (; list->type != 0; list++) {
    const uint8_t *limit = policy_eng_lookup_limit(block, it.end, list->name);
    if (limit == nullptr) return ENOENT;
    // The type chooses both the kind of the accumulator and the width of the store through
    // list->out, so it has to agree with the limit's type byte and with the object that out points
    // to.
    if (list->type != limit[2] || (list->type != PE_KIND_32 && list->type != PE_KIND_64)) return EINVAL;
    auto kind = static_cast<uint8_t>(list->type);
    bool high = list->which == 1;
    // The search starts at the far end of the range, so that a bound can replace it. Asked for the
    // high value of x <= 1023, a 32-bit search goes from INT32_MIN to 1023. If no comparison
    // bounds that side, the start value itself is returned.
    int64_t start = kind == PE_KIND_32 ? (high ? INT32_MIN : INT32_MAX) : (high ? INT64_MIN : INT64_MAX);
    pe_result acc = result_of(kind, start);
    // The bound modes need only the kind of the value under test; its number does not enter the
    // result.
    pe_result var = acc;
    if (int error = policy_eng_eval_limit(limit, it.end, &var, high ? PE_MODE_HIGH : PE_MODE_LOW, &acc)) return error;
    // Results are stored entry by entry, so when a later entry fails, the earlier ones have
    // already been written.
    if (kind == PE_KIND_32)
      *static_cast<int32_t *>(list->out) = static_cast<int32_t>(value_of(acc));
    else
      *static_cast<int64_t *>(list->out) = value_of(acc);
  }
  return 0;
}

}  // namespace

// ---- queries ----

int policy_eng_has_capability(struct proc *p, const char *name) {
  // Finding the record is the whole test, so the callback has nothing left to check. The answer is
  // 0 when the capability is present, 1 when it is not, and EOPNOTSUPP for a process outside
  // policy.
  int error = with_item(p, name, false, [](const item &) { return 0; });
  return error == ENOENT ? 1 : error;
}

int policy_eng_check_resource_access(struct proc *p, const char *resource, int perms) {
  return with_item(p, resource, true, [perms](const item &it) {
    int bits = get16(it.rec + 2);
    // Every requested bit has to be present: asking for get and add where only get is stored
    // returns 1.
    return (perms & ~bits) == 0 ? 0 : 1;
  });
}

// The record is looked up once and the whole list is checked under one hold of the lock, so all
// entries are judged against the same stored data.
int policy_eng_check_capability_limits(struct proc *p, const char *capability, struct policy_eng_limit_check *list) {
  return with_item(p, capability, false, [list](const item &it) { return check_limits(it, false, list); });
}

int policy_eng_check_resource_limits(struct proc *p, const char *resource, struct policy_eng_limit_check *list) {
  return with_item(p, resource, true, [list](const item &it) { return check_limits(it, true, list); });
}

int policy_eng_get_capability_limit_values(struct proc *p, const char *capability, struct policy_eng_limit_get *list) {
  return with_item(p, capability, false, [list](const item &it) { return get_limit_values(it, false, list); });
}

int policy_eng_get_resource_limit_values(struct proc *p, const char *resource, struct policy_eng_limit_get *list) {
  return with_item(p, resource, true, [list](const item &it) { return get_limit_values(it, true, list); });
}

// ---- the accessors ----

// One-line wrappers: the named limit of one capability or resource, with
// the type the limit has.

int policy_eng_check_bind_low_ports_capability_port_limit(struct proc *p, int32_t value) {
  // Type 1 is the 32-bit kind, and the empty entry closes the list. With a limit of x <= 1023, the
  // value 80 returns 0 and 2049 returns EPERM.
  struct policy_eng_limit_check list[] = {{1, "port", value}, {}};
  return policy_eng_check_capability_limits(p, "bind-low-ports", list);
}

int policy_eng_get_bind_low_ports_capability_port_limit_high_value(struct proc *p, int32_t *out) {
  // The 1 after the name asks for the high bound, where 0 asks for the low one. The result is
  // stored as 32 bits, so out must point to an int32_t.
  struct policy_eng_limit_get list[] = {{1, "port", 1, out}, {}};
  return policy_eng_get_capability_limit_values(p, "bind-low-ports", list);
}

int policy_eng_get_bind_low_ports_capability_port_limit_low_value(struct proc *p, int32_t *out) {
  struct policy_eng_limit_get list[] = {{1, "port", 0, out}, {}};
  return policy_eng_get_capability_limit_values(p, "bind-low-ports", list);
}

int policy_eng_check_process_file_resource_size_limit(struct proc *p, int64_t value) {
  // Type 2 is the 64-bit kind. The constants that the stored expression compares with the value
  // must be 64-bit as well, or the check ends in EINVAL.
  struct policy_eng_limit_check list[] = {{2, "size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/file", list);
}

int policy_eng_check_process_file_resource_open_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "open", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/file", list);
}

int policy_eng_check_process_file_resource_core_size_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "core-size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/file", list);
}

int policy_eng_check_process_memory_resource_data_size_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "data-size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_memory_resource_locked_in_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "locked-in", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_memory_resource_resident_set_size_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "resident-set-size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_memory_resource_socket_buffers_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "socket-buffers", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_memory_resource_stack_size_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "stack-size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_memory_resource_virtual_process_size_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "virtual-process-size", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/memory", list);
}

int policy_eng_check_process_cpu_resource_priority_limit(struct proc *p, int32_t value) {
  // This is the one resource limit here of the 32-bit kind, so its expression needs 32-bit
  // constants.
  struct policy_eng_limit_check list[] = {{1, "priority", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/cpu", list);
}

int policy_eng_check_process_cpu_resource_time_limit(struct proc *p, int64_t value) {
  struct policy_eng_limit_check list[] = {{2, "time", value}, {}};
  return policy_eng_check_resource_limits(p, "/process/cpu", list);
}

int policy_eng_get_process_file_resource_size_limit_high_value(struct proc *p, int64_t *out) {
  // The getters listed in rlimit_rows, this one among them, have to keep the int64_t signature
  // that the table's function pointer expects.
  struct policy_eng_limit_get list[] = {{2, "size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_file_resource_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_file_resource_open_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "open", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_file_resource_open_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "open", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_file_resource_core_size_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "core-size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_file_resource_core_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "core-size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/file", list);
}

int policy_eng_get_process_memory_resource_data_size_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "data-size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_data_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "data-size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_locked_in_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "locked-in", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_locked_in_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "locked-in", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_resident_set_size_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "resident-set-size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_resident_set_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "resident-set-size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_socket_buffers_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "socket-buffers", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_socket_buffers_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "socket-buffers", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_stack_size_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "stack-size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_stack_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "stack-size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "virtual-process-size", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "virtual-process-size", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/memory", list);
}

int policy_eng_get_process_cpu_resource_priority_limit_high_value(struct proc *p, int32_t *out) {
  // The result is an int32_t, so this getter cannot stand in rlimit_rows;
  // policy_eng_resource_limit_cpu calls it directly.
  struct policy_eng_limit_get list[] = {{1, "priority", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/cpu", list);
}

int policy_eng_get_process_cpu_resource_priority_limit_low_value(struct proc *p, int32_t *out) {
  struct policy_eng_limit_get list[] = {{1, "priority", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/cpu", list);
}

int policy_eng_get_process_cpu_resource_time_limit_high_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "time", 1, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/cpu", list);
}

int policy_eng_get_process_cpu_resource_time_limit_low_value(struct proc *p, int64_t *out) {
  struct policy_eng_limit_get list[] = {{2, "time", 0, out}, {}};
  return policy_eng_get_resource_limit_values(p, "/process/cpu", list);
}


// ---- process hooks ----

int policy_eng_priv_grant(struct proc *p, int priv) {
  // Only 0 grants. A privilege outside the two cases gets 1 without a lookup, and for these two a
  // process outside policy gets EOPNOTSUPP.
  switch (priv) {
    case PRIV_NETINET_RESERVEDPORT: return policy_eng_has_capability(p, "bind-low-ports");
    case PRIV_NETINET_RAW: return policy_eng_has_capability(p, "network-ipv4-raw-socket");
    default: return 1;
  }
}

// Puts the process under policy without the provider and origin tests that policy_eng_at_exec
// makes.
void policy_eng_enforce_proc(struct proc *p) { p->p_rtflags |= PXF_POLICY; }

// Decides anew at each call whether the process is under policy. Every path sets or clears
// PXF_POLICY, so a flag from the previous program does not linger. No provider means no policy and
// success, a provider without an origin id fails with EPERM, and both together set the flag. The
// limits are not applied here; policy_eng_enforce_resource_limit does that and relies on the flag.
int policy_eng_at_exec(struct image_params *imgp, struct proc *p) {
  if ((p->p_rtflags & PXF_PROVIDER) == 0) {
    p->p_rtflags &= ~PXF_POLICY;
    return 0;
  }
  if ((p->p_rtflags & PXF_ORIGIN) == 0) {
    const char *path = imgp->args != nullptr && imgp->args->fname != nullptr ? imgp->args->fname : "";
    kern_log(LOG_ERR, "policy-eng: no origin ID for file='%s' dev=%u inode=%lu uid=%u pid=%u\n", path,
             static_cast<uint32_t>(imgp->attr->va_fsid),
             static_cast<unsigned long>(static_cast<uint32_t>(imgp->attr->va_fileid)),
             p->p_ucred != nullptr ? p->p_ucred->cr_ruid : 0u, static_cast<uint32_t>(p->p_pid));
    p->p_rtflags &= ~PXF_POLICY;
    return EPERM;
  }
  p->p_rtflags |= PXF_POLICY;
  return 0;
}

namespace {

// Each value is fetched before sched_lock is taken, because the getter may sleep and takes a mutex
// of its own, which must not happen under a spin lock. ENOENT means that the program states no
// such limit, and the current setting stays; other errors are returned.
int policy_eng_resource_limit_cpu(struct proc *p) {
  int64_t time = 0;
  int error = policy_eng_get_process_cpu_resource_time_limit_high_value(p, &time);
  if (error == 0) {
    mtx_lock_spin(&sched_lock);
    // The limit can only tighten: a bound of 60 replaces 100 but leaves 30 as it is.
    if (time < p->p_cpulimit) p->p_cpulimit = time;
    mtx_unlock_spin(&sched_lock);
  } else if (error != ENOENT) {
    return error;
  }
  int32_t priority = 0;
  error = policy_eng_get_process_cpu_resource_priority_limit_high_value(p, &priority);
  if (error == 0) {
    mtx_lock_spin(&sched_lock);
    // A nice value of 10 with a bound of 5 is brought to 5, while a value of 0 is left alone.
    if (p->p_nice > priority) sched_nice(p, priority);
    mtx_unlock_spin(&sched_lock);
  } else if (error != ENOENT) {
    return error;
  }
  return 0;
}

// Pairs a resource limit number with the getter for its high bound. CPU time and priority have no
// row, because they are applied to the process directly under sched_lock and not through
// kern_setrlimit.
struct rlimit_row {
  u_int which;
  int (*get)(struct proc *, int64_t *);
};

constexpr rlimit_row rlimit_rows[] = {
    {RLIMIT_FSIZE, policy_eng_get_process_file_resource_size_limit_high_value},
    {RLIMIT_DATA, policy_eng_get_process_memory_resource_data_size_limit_high_value},
    {RLIMIT_STACK, policy_eng_get_process_memory_resource_stack_size_limit_high_value},
    {RLIMIT_CORE, policy_eng_get_process_file_resource_core_size_limit_high_value},
    {RLIMIT_RSS, policy_eng_get_process_memory_resource_resident_set_size_limit_high_value},
    {RLIMIT_MEMLOCK, policy_eng_get_process_memory_resource_locked_in_limit_high_value},
    {RLIMIT_NOFILE, policy_eng_get_process_file_resource_open_limit_high_value},
    {RLIMIT_SBSIZE, policy_eng_get_process_memory_resource_socket_buffers_limit_high_value},
    {RLIMIT_VMEM, policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value},
};

}  // namespace

// Applies the program's limits to the process of td, CPU time and priority first. A limit the
// program does not state is skipped; any other error from a getter stops the run, and limits
// already applied stay in force. Without PXF_POLICY the first getter returns EOPNOTSUPP, so the
// flag has to be set before this call.
int policy_eng_enforce_resource_limit(struct thread *td) {
  struct proc *p = td->td_proc;
  if (int error = policy_eng_resource_limit_cpu(p)) return error;
  for (const rlimit_row &row : rlimit_rows) {
    int64_t value = 0;
    int error = row.get(p, &value);
    if (error == ENOENT) continue;
    if (error != 0) return error;
    // Soft and hard limit get the same value, which leaves no room to raise the soft one
    // afterwards.
    struct rlimit_pair lim = {value, value};
    (void)kern_setrlimit(td, row.which, &lim);
  }
  return 0;
}

// Registering the add callbacks along with the names ties validation to attaching, and the lookups
// depend on it: they follow stored offsets that only make sense after the rewrite.
void policy_eng_init(void *) {
  capability_hook = fileassoc_register("capability", nullptr, policy_eng_add_capabilities);
  resource_hook = fileassoc_register("resource", nullptr, policy_eng_add_resources);
  role_hook = fileassoc_register("role", nullptr, nullptr);
}

SYSINIT(policy_eng, SI_SUB_LATE_ATTACH, SI_ORDER_ANY, policy_eng_init, nullptr);
