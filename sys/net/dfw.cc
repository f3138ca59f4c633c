// Firewall filter programs: checking a compiled image before it is
// installed, running it over a packet key, and the token-bucket policer.
//
// An image comes from user space, so the checker bounds everything the
// interpreter later follows: section sizes, entry points, action targets,
// skips, key offsets and the prefix tries. The interpreter then trusts the
// image, and a match always ends.

#include "net/dfw.h"

#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/time.h"


// Indexed by the DFW_STAT_* numbers and, in dfw_match, directly by the final action code, so the
// first slots count verdicts and not errors.
uint32_t dfw_stats[DFW_NSTATS];

namespace {

// ---- Byte access: sections follow one another at arbitrary offsets ----

inline uint32_t ld32(const uint8_t *p) {
  uint32_t v;
  // A copy instead of a pointer cast, because a section may start at an address that is not a
  // multiple of four.
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline void st32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
// The low half sits at the lower address. swap64_at stores its result the same way round, so a
// converted rate or burst reads back correctly here.
inline uint64_t ld64(const uint8_t *p) {
  return (uint64_t)ld32(p) | ((uint64_t)ld32(p + 4) << 32);
}
// For key bytes, which stay in network order; the words of the image are read with ld32 once they
// have been converted.
inline uint32_t be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline void swap32_at(uint8_t *p) { st32(p, __builtin_bswap32(ld32(p))); }
inline void swap64_at(uint8_t *p) {
  uint64_t v = __builtin_bswap64(ld64(p));
  st32(p, (uint32_t)v);
  st32(p + 4, (uint32_t)(v >> 32));
}

#define HOFF(f) __builtin_offsetof(struct dfw_program_header, f)
#define AOFF(f) __builtin_offsetof(struct dfw_action, f)
#define COFF(f) __builtin_offsetof(struct dfw_counter, f)
#define POFF(f) __builtin_offsetof(struct dfw_policer, f)

constexpr uint32_t kActionSize = sizeof(struct dfw_action);
constexpr uint32_t kRiSize = sizeof(struct dfw_routing_instance);
constexpr uint32_t kCounterSize = sizeof(struct dfw_counter);
constexpr uint32_t kPolicerSize = sizeof(struct dfw_policer);

// Size words of the header in section order, and the record size each
// section must be a multiple of (0: any size).
struct section_def {
  // Offset of the size word within the header, not of the section itself; locate() finds the
  // section by adding up the sizes before it.
  uint32_t off;
  uint32_t record;
};
// The row order is the order of the sections in the image. locate() accumulates offsets along it
// and the kSec* constants index it, so a row cannot move without both.
constexpr section_def kSections[] = {
    {HOFF(dph_action_size), kActionSize}, {HOFF(dph_ri_size), kRiSize},
    {HOFF(dph_counter_size), kCounterSize}, {HOFF(dph_policer_size), kPolicerSize},
    {HOFF(dph_sec5_size), 0},              {HOFF(dph_sec6_size), 0},
    {HOFF(dph_entry_size), 4},             {HOFF(dph_sec8_size), 0},
    {HOFF(dph_code_size), 4},              {HOFF(dph_trailer_size), 4},
};
constexpr int kSecActions = 0, kSecRi = 1, kSecCounters = 2, kSecPolicers = 3, kSecEntries = 6,
              kSecCode = 8, kSecTrailer = 9;

// Header words converted with the header (the size words and the three
// uninterpreted ones among them).
constexpr uint32_t kHeaderWordsFirst = HOFF(dph_action_size);
// Exclusive bound: the conversion loop in dfw_sanitize stops before dph_w336.
constexpr uint32_t kHeaderWordsEnd = HOFF(dph_w336);

// A program's sections, located from a converted header.
struct layout {
  // Pointers into the image itself, so a layout is usable only as long as the image is.
  uint8_t *sec[10];
  uint32_t size[10];
  uint32_t nactions, nri, ncounters, npolicers, nentries, nwords;
};

// Believes the size words. dfw_sanitize calls it only after the sizes have been shown to add up to
// the image length, which also keeps the 32-bit running offset from wrapping.
void locate(const uint8_t *prog, layout *l) {
  uint32_t off = DFW_HDR_SIZE;
  for (int i = 0; i < 10; i++) {
    l->size[i] = ld32(prog + kSections[i].off);
    l->sec[i] = const_cast<uint8_t *>(prog) + off;
    off += l->size[i];
  }
  l->nactions = l->size[kSecActions] / kActionSize;
  l->nri = l->size[kSecRi] / kRiSize;
  l->ncounters = l->size[kSecCounters] / kCounterSize;
  l->npolicers = l->size[kSecPolicers] / kPolicerSize;
  l->nentries = l->size[kSecEntries] / 4;
  l->nwords = l->size[kSecCode] / 4;
}

// ---- The kernel's record beside each image ----

// Aligned so that the image after it starts on 16 bytes on both targets.
struct alignas(16) image_prefix {
  // Owned by the image: dfw_image_free releases it, and dfw_image_alloc_policer_states replaces
  // it.
  struct dfw_policer_state *ip_states;
  uint32_t ip_nstates;
  // Length of the image alone, without this prefix.
  uint32_t ip_len;
  uint32_t ip_verified;
  uint32_t ip_keysize;  // key size the code was checked against
  uint32_t ip_pad[2];
};
// With 8-byte pointers the fields take 32 bytes, with 4-byte pointers 28, which the alignment
// rounds up to 32; the image starts at the same distance in both cases.
static_assert(sizeof(image_prefix) % 16 == 0);

// Works only on a pointer that dfw_image_alloc returned, since it steps back to the record placed
// just before it.
inline image_prefix *prefix_of(const uint8_t *image) {
  return reinterpret_cast<image_prefix *>(const_cast<uint8_t *>(image) - sizeof(image_prefix));
}

}  // namespace

// Only the prefix is cleared; the image bytes are for the caller to fill. The cleared ip_verified
// makes dfw_match discard until dfw_sanitize has passed the image.
extern "C" uint8_t *dfw_image_alloc(uint32_t len, int flags) {
  auto *p = static_cast<uint8_t *>(malloc(sizeof(image_prefix) + len, M_IPFW, flags));
  if (p == nullptr) return nullptr;
  auto *ip = reinterpret_cast<image_prefix *>(p);
  *ip = image_prefix{};
  ip->ip_len = len;
  return p + sizeof(image_prefix);
}

extern "C" void dfw_image_free(uint8_t *image) {
  if (image == nullptr) return;
  image_prefix *ip = prefix_of(image);
  if (ip->ip_states != nullptr) free(ip->ip_states, M_IPFW);
  // The allocation began at the prefix, so that address is freed and not the image pointer.
  free(ip, M_IPFW);
}

extern "C" uint32_t dfw_image_length(const uint8_t *image) { return prefix_of(image)->ip_len; }

// Takes the policer size word in host order, so the header has to be in host order when this is
// called. An image too short for a header, or one without policers, succeeds with no states.
extern "C" int dfw_image_alloc_policer_states(uint8_t *image, int flags) {
  image_prefix *ip = prefix_of(image);
  if (ip->ip_len < DFW_HDR_SIZE) return 0;
  // The size word is not checked yet: a section larger than the image
  // names no policers worth memory.
  uint32_t size = ld32(image + HOFF(dph_policer_size));
  if (size > ip->ip_len - DFW_HDR_SIZE) return EINVAL;
  uint32_t n = size / kPolicerSize;
  // A repeated call drops the earlier states before allocating, so after ENOMEM the image has none
  // and a count of zero, never a stale pointer.
  if (ip->ip_states != nullptr) {
    free(ip->ip_states, M_IPFW);
    ip->ip_states = nullptr;
    ip->ip_nstates = 0;
  }
  if (n == 0) return 0;
  // Zeroed memory matters: a state whose time is zero is how dfw_police recognises a bucket that
  // has not started.
  auto *s = static_cast<struct dfw_policer_state *>(
      malloc(sizeof(struct dfw_policer_state) * (size_t)n, M_IPFW, flags | M_ZERO));
  if (s == nullptr) return ENOMEM;
  ip->ip_states = s;
  ip->ip_nstates = n;
  return 0;
}

extern "C" struct dfw_policer_state *dfw_image_policer_states(const uint8_t *image) {
  return prefix_of(image)->ip_states;
}

// An index past the allocated states, or an image without states, gives null, which dfw_police
// answers with "not exceeded".
extern "C" struct dfw_policer_state *dfw_image_policer_state(const uint8_t *image, uint32_t i) {
  const image_prefix *ip = prefix_of(image);
  return i < ip->ip_nstates ? &ip->ip_states[i] : nullptr;
}

extern "C" bool dfw_image_verified(const uint8_t *image) {
  return prefix_of(image)->ip_verified != 0;
}

extern "C" uint32_t dfw_program_length(const uint8_t *image) {
  // Summed in 64 bits because ten 32-bit sizes can exceed 32; a sum that does not fit is reported
  // as UINT32_MAX instead of wrapping to a small, plausible length.
  uint64_t total = DFW_HDR_SIZE;
  for (const section_def &s : kSections) total += ld32(image + s.off);
  return total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;
}

// ---- Key sizes ----

extern "C" int dfw_key_size(const uint8_t *prog) {
  // The chip is the high nibble of the version byte; dfw_sanitize checks the low one. Both are
  // single bytes, so this works before the header is converted.
  unsigned chip = prog[HOFF(dph_version)] >> 4;
  unsigned proto = prog[HOFF(dph_proto)];
  if (chip == 4 || chip >= 6) {
    kern_log(3, "%s():%s.c:%d Unknown chip version \n", __func__, "dfw", __LINE__);
    return -1;
  }
  // Chip 5 shares the last column with chip 3. With 4 and everything from 6 up refused above, col
  // stays within 0 to 3, the bounds of the tables below.
  unsigned col = chip == 5 ? 3 : chip;
  switch (proto) {
    case 2: {
      static constexpr int k[] = {29, 31, 35, 64};
      return k[col];
    }
    case 3: {
      static constexpr int k[] = {48, 52, 52, 64};
      return k[col];
    }
    case 5:
      // Only the last column looks at the product type; a type outside the list falls out of the
      // inner switch to the common size of 40.
      if (col == 3) {
        switch (qrv_product_type) {
          case 21: case 33: case 34: case 47: case 48: case 50: case 51:
            return 60;
        }
      }
      return 40;
    case 4:
    case 6:
    case 7:
      return 40;
  }
  kern_log(3, "%s():%s:%d Unknown protocol %d \n", __func__, "dfw.c", __LINE__, proto);
  return -1;
}

// Scratch must hold one 16-bit mark for each code word. An image shorter than the header still
// goes to dfw_sanitize, which refuses and counts it, while an unknown chip or protocol returns
// EINVAL before any counter moves.
extern "C" int dfw_check_filter(uint32_t len, uint8_t *program, uint16_t *scratch) {
  int keysize = DFW_HDR_SIZE;  // unused when the length check refuses the image
  if (len >= DFW_HDR_SIZE) {
    keysize = dfw_key_size(program);
    if (keysize < 0) return EINVAL;
  }
  int error = dfw_sanitize(len, program, (uint32_t)keysize, scratch);
  if (error != 0) {
    kern_log(3, "%s():%s.c:%d dfw_sanitize() returned error \n", __func__, "dfw", __LINE__);
    dfw_log_err_stats();
  }
  return error;
}

namespace {

// Position is the counter number, so the order must follow the DFW_STAT_* values. Null entries
// stand for slots that are not validation errors.
constexpr const char *kStatNames[DFW_NSTATS] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "bad_version", "bad_magic", "bad_size", "bad_segsize", "no_text", "bad_action",
    "bad_counter", "bad_policer", "bad_directory_offset", "bad_termination",
    "multiple_reference", "ins_unreached", "paldrin_sequential", "truncated", "bad_branch",
    "bad_data_offset", "branch_too_far", "branch_into_paldrin", "noref_termination",
    "bad_paldrin_bit", "bad_paldrin_pointer", "paldrin_exec", "paldrin_misalign",
    "paldrin_interleaved", "paldrin_bad_nexthop", "paldrin_section_loop", nullptr,
};

}  // namespace

extern "C" void dfw_log_err_stats(void) {
  // The totals are cumulative and are not cleared here, so a log after one refused image also
  // lists errors of earlier ones.
  for (int i = DFW_STAT_BAD_VERSION; i <= DFW_STAT_SECTION_LOOP; i++) {
    if (dfw_stats[i] == 0) continue;
    kern_log(3, i <= 21 ? "%d %s errors . \n" : "%d %s  errors . \n", (int)dfw_stats[i],
             kStatNames[i]);
  }
}

// ---- Validation ----

namespace {

// Marks kept per code word while checking.
constexpr uint16_t kReach = 0x4000;    // reached as an instruction; low byte: highest base
constexpr uint16_t kTrie = 0x8000;     // part of a prefix trie
constexpr uint16_t kTerm = 0x2000;     // terminal named by an action
constexpr uint16_t kOperand = 0x1000;  // operand word of a compare
// Holds a base offset. Those come from 6-bit fields, at most 63, so they fit in the byte beside
// the flags.
constexpr uint16_t kBaseMask = 0x00ff;

// State of one checking pass. The marks record what each word has been used as, and the check
// methods refuse a word that would serve two incompatible roles.
struct checker {
  uint8_t *prog;
  layout l;
  uint32_t keysize;
  uint16_t *mark;
  uint8_t *code;    // code words, host order, at any alignment
  uint32_t cw(uint32_t w) const { return ld32(code + 4 * w); }
  // Checking edits the image: terminal words are rewritten in place into the form that dfw_match
  // expects.
  void set_cw(uint32_t w, uint32_t v) { st32(code + 4 * w, v); }
  bool quiet;       // unchecked kind: run the checks without counting
  int fail(int counter) {
    // Quiet suppresses only the counting. The error is still returned, so run() stops at the same
    // place either way.
    if (!quiet) dfw_stats[counter]++;
    return EINVAL;
  }

  // An instruction at w is reached with base offset `base`.
  int reach(uint32_t w, uint32_t base, bool sequential) {
    if (w >= l.nwords) return fail(DFW_STAT_BRANCH_TOO_FAR);
    uint16_t m = mark[w];
    // Trie words are data to the interpreter. The flag chooses the counter, telling a fall into
    // the trie from a jump into it.
    if (m & kTrie) return fail(sequential ? DFW_STAT_TRIE_SEQUENTIAL : DFW_STAT_BRANCH_INTO_TRIE);
    if (m & kOperand) return fail(DFW_STAT_BAD_BRANCH);
    // A word reached along several paths keeps the largest base, the worst case for instructions
    // that read at the current base. Reached with 4, then 12, then 8, it stays at 12.
    uint16_t b = (m & kReach) ? (m & kBaseMask) : 0;
    if (base > b) b = (uint16_t)base;
    mark[w] = (uint16_t)((m & ~kBaseMask) | kReach | b);
    return 0;
  }

  // Does not bound w; check_insn has already compared the last operand with the code size.
  int operand(uint32_t w) {
    if (mark[w] & (kReach | kTerm | kTrie)) return fail(DFW_STAT_BAD_BRANCH);
    mark[w] |= kOperand;
    return 0;
  }

  int data(uint32_t off, uint32_t width) {
    // Offsets are at most 63, so the sum cannot wrap. With a 29-byte key a 4-byte read at 25
    // passes and one at 26 fails.
    return off + width > keysize ? fail(DFW_STAT_BAD_DATA_OFFSET) : 0;
  }

  int check_actions();
  int check_insn(uint32_t w);
  int check_trie(uint32_t w, uint32_t base);
  int run();
};

// Ties each action to one terminal word. The action names the word by byte offset, and the word is
// rewritten to carry the action's index, which dfw_match takes from it to find the action again.
int checker::check_actions() {
  for (uint32_t i = 0; i < l.nactions; i++) {
    uint8_t *a = l.sec[kSecActions] + i * kActionSize;
    uint8_t acode = a[AOFF(da_code)];
    uint8_t flags = a[AOFF(da_flags)];
    if (acode > 6) return fail(DFW_STAT_BAD_ACTION);
    // These comparisons also refuse an index into an empty section. Index fields are checked only
    // when the code or flag that makes dfw_match use them is set.
    if (acode == DFW_ACT_RI && ld32(a + AOFF(da_ri)) >= l.nri) return fail(DFW_STAT_BAD_ACTION);
    if ((flags & DFW_AF_COUNT) && ld32(a + AOFF(da_counter)) >= l.ncounters)
      return fail(DFW_STAT_BAD_COUNTER);
    if ((flags & DFW_AF_POLICE) && ld32(a + AOFF(da_policer)) >= l.npolicers)
      return fail(DFW_STAT_BAD_POLICER);
    if (acode == DFW_ACT_CONTINUE && ld32(a + AOFF(da_continue)) >= l.nwords)
      return fail(DFW_STAT_BAD_DIROFF);
    // A byte offset into the code, whereas the continue target above is a word index.
    uint32_t off = ld32(a + AOFF(da_offset));
    if (off >= l.size[kSecCode] || off % 4 != 0) return fail(DFW_STAT_BAD_DIROFF);
    uint32_t w = off / 4;
    uint32_t nib = cw(w) & 0xf;
    // Either terminal form is accepted, 8 with an action or 4 without, because the word becomes
    // the action form below.
    if (nib != 4 && nib != 8) return fail(DFW_STAT_BAD_TERMINATION);
    if ((cw(w) & 0x30) != 0) return fail(DFW_STAT_NOREF_TERMINATION);
    // A second action on the same word would overwrite the index of the first.
    if (mark[w] & kTerm) return fail(DFW_STAT_MULTIPLE_REF);
    mark[w] |= kTerm;
    set_cw(w, DFW_TERMINAL_ACTION(i));
  }
  // Continue targets start over with the base at the key start.
  for (uint32_t i = 0; i < l.nactions; i++) {
    uint8_t *a = l.sec[kSecActions] + i * kActionSize;
    if (a[AOFF(da_code)] != DFW_ACT_CONTINUE) continue;
    // Base 0 mirrors dfw_match, which resets its base to the key start when it follows a continue.
    if (int e = reach(ld32(a + AOFF(da_continue)), 0, false)) return e;
  }
  return 0;
}

// The prefix trie of the opcode word at w, read from base. Every node,
// successor and prefix word is marked; a word can belong to one trie node
// only, so the walk is linear in the code size.
int checker::check_trie(uint32_t w, uint32_t base) {
  // check_insn has refused a base beyond the key, so the subtraction cannot wrap. A 52-byte key
  // read from 12 leaves 320 bits.
  uint32_t avail = (keysize - base) * 8;  // key bits the trie may test
  struct pending {
    uint32_t pos;    // word after the node's own word
    uint32_t field;  // index | kind << 9 | skip << 11
    uint32_t min;    // lowest bit index allowed
  };
  // Each trie word is pushed at most once, so the stack never holds more
  // entries than there are code words (plus the root).
  auto *stack = static_cast<pending *>(
      malloc(sizeof(pending) * ((size_t)l.nwords + 1), M_TEMP, M_NOWAIT));
  // The allocation does not wait, so a shortage of memory fails the check with ENOMEM and no error
  // counter moves.
  if (stack == nullptr) return ENOMEM;
  uint32_t top = 0;
  uint32_t root = cw(w) >> 10;
  stack[top++] = {w + 1, root, 0};
  int error = 0;
  // Only a result word may be a terminal that an action names.
  auto claim = [&](uint32_t p, bool is_result) -> int {
    if (p >= l.nwords) return fail(DFW_STAT_BAD_TRIE_POINTER);
    if (mark[p] & kTrie) return fail(DFW_STAT_TRIE_INTERLEAVED);
    if (mark[p] & (kReach | kOperand)) return fail(DFW_STAT_TRIE_MISALIGN);
    if ((mark[p] & kTerm) && !is_result) return fail(DFW_STAT_BAD_TERMINATION);
    // Marking on first use is what ends the walk: a block that points back at a claimed word is
    // refused instead of being visited again.
    mark[p] |= kTrie;
    return 0;
  };
  // A result word: terminal, continue, or base-and-skip from the word after it.
  auto result = [&](uint32_t p) -> int {
    uint32_t r = cw(p);
    if (r & 3) return fail(DFW_STAT_TRIE_BAD_NEXTHOP);
    bool term_none = r & 4, term_act = r & 8;
    if (term_act && !term_none) {
      // Without an action naming this word, its index bits would never have been checked or
      // rewritten.
      if (!(mark[p] & kTerm)) return fail(DFW_STAT_NOREF_TERMINATION);
      return 0;
    }
    if (mark[p] & kTerm) return fail(DFW_STAT_BAD_TERMINATION);
    if (term_none && !term_act) {
      if (r & 0x30) return fail(DFW_STAT_NOREF_TERMINATION);
      set_cw(p, DFW_TERMINAL_NONE);
      return 0;
    }
    // Both bits set means no match, and dfw_match goes on after the opcode word.
    if (term_none && term_act) return 0;
    // Same layout as the base-and-skip instruction: a 6-bit base from bit 4 and a skip from bit
    // 10, counted from the following word.
    return reach(p + 1 + (r >> 10), (r >> 4) & 0x3f, false);
  };
  while (top > 0 && error == 0) {
    pending n = stack[--top];
    // A field of 0xa20 gives index 32, kind 1 and skip 1. The root field has only the 22 bits
    // above the opcode bits, a successor word all 32.
    uint32_t index = n.field & 0x1ff, kind = (n.field >> 9) & 3, skip = n.field >> 11;
    if (index == DFW_TRIE_END) continue;
    // A block holds the successor words first, then for kinds 1 and 2 a result word followed by
    // the prefix words.
    uint32_t block = n.pos + skip;
    // Bit indexes must rise along a path. That keeps the walk in trie_lookup finite and its
    // candidates ordered from short to long.
    if (index < n.min) { error = fail(DFW_STAT_BAD_TRIE_BIT); break; }
    // For kind 2 the index is a prefix length and may equal the bits available; otherwise it is a
    // bit to test, and kind 3 tests the next one too. With 320 bits the limits are 320, 319 and
    // 318.
    if (kind == 2 ? index > avail : index + (kind == 3 ? 1 : 0) >= avail) {
      error = fail(DFW_STAT_BAD_TRIE_BIT);
      break;
    }
    uint32_t nsucc = kind == 3 ? 4 : kind == 2 ? 0 : 2;
    // Kind 1 with index 24 needs two successors, one result and one prefix word, four in all.
    uint32_t words = nsucc + (kind == 1 || kind == 2 ? 1 + (index + 31) / 32 : 0);
    // The first comparison catches a wrapped block position, and the 64-bit sum keeps the second
    // from wrapping.
    if (block < n.pos || (uint64_t)block + words > l.nwords) {
      error = fail(DFW_STAT_BAD_TRIE_POINTER);
      break;
    }
    for (uint32_t k = 0; k < words && error == 0; k++) error = claim(block + k, k == nsucc && kind != 0 && kind != 3);
    if (error) break;
    if (kind == 1 || kind == 2) {
      // Runs after the whole block is claimed, so a result that skips into its own block is
      // refused by reach().
      if ((error = result(block + nsucc)) != 0) break;
    }
    uint32_t next_min = index + (kind == 3 ? 2 : 1);
    for (uint32_t k = 0; k < nsucc; k++) {
      // The position passed on is the word after the successor, since its own skip is counted from
      // there.
      stack[top++] = {block + k + 1, cw(block + k), next_min};
    }
  }
  free(stack, M_TEMP);
  if (error) return error;
  // Without a match execution goes on after the opcode word.
  return reach(w + 1, base, true);
}

int checker::check_insn(uint32_t w) {
  uint32_t ins = cw(w);
  // The largest base that can be in force here. Only opcodes 2 and 5 read at it; the other reading
  // opcodes set their own.
  uint32_t base = mark[w] & kBaseMask;
  uint32_t op = DFW_OP(ins);
  uint32_t next = w + 1, skip = 0, nbase = base, noperands = 0;
  bool has_skip = true, has_next = true;
  switch (op) {
    case 0:
      if (ins & 8) {
        // An action terminal must have been named in check_actions, otherwise its index is
        // unverified.
        if (!(mark[w] & kTerm) || (ins & 0x30)) return fail(DFW_STAT_NOREF_TERMINATION);
        return 0;
      }
      nbase = (ins >> 4) & 0x3f;
      skip = ins >> 10;
      // This form always jumps, so the word after it need not be an instruction.
      has_next = false;
      break;
    case 1:
      nbase = (ins >> 6) & 0x3f;
      if (int e = data(nbase, 1)) return e;
      skip = (ins >> 12) & 0xfff;
      break;
    case 2:
      if (int e = data(base, 2)) return e;
      skip = (ins >> 6) & 0x3ff;
      break;
    case 3:
      nbase = (ins >> 6) & 0x3f;
      if (int e = data(nbase, 4)) return e;
      noperands = 1;
      skip = ins >> 12;
      break;
    case 4:
      if (!(ins & 8)) {
        if (ins & 0x30) return fail(DFW_STAT_NOREF_TERMINATION);
        if (mark[w] & kTerm) return 0;  // an action names it: rewritten already
        set_cw(w, DFW_TERMINAL_NONE);
        return 0;
      }
      nbase = (ins >> 4) & 0x3f;
      // Equality is allowed and leaves a trie no bits to test.
      if (nbase > keysize) return fail(DFW_STAT_BAD_DATA_OFFSET);
      return check_trie(w, nbase);
    case 5:
      if (int e = data(base, 1)) return e;
      skip = (ins >> 6) & 0x3ff;
      break;
    case 6:
      nbase = (ins >> 6) & 0x3f;
      if (int e = data(nbase, 2)) return e;
      noperands = 1;
      skip = ins >> 12;
      break;
    case 7:
      nbase = (ins >> 6) & 0x3f;
      if (int e = data(nbase, 4)) return e;
      noperands = 2;
      skip = ins >> 12;
      break;
  }
  // Checked before operand() touches the marks of those words.
  if ((uint64_t)w + noperands >= l.nwords) return fail(DFW_STAT_TRUNCATED);
  for (uint32_t k = 1; k <= noperands; k++)
    if (int e = operand(w + k)) return e;
  // Skips count from behind the operands, as in dfw_match.
  next = w + 1 + noperands;
  if (has_next)
    if (int e = reach(next, nbase, true)) return e;
  if (has_skip) {
    // Sequential execution needs a valid next word too, so the last code word cannot be a compare
    // that would run off the end.
    uint64_t target = (uint64_t)next + skip;
    if (target >= l.nwords) return fail(DFW_STAT_BRANCH_TOO_FAR);
    // An unconditional jump of zero words is really a fall-through, so a trie hit there is counted
    // as sequential.
    if (int e = reach((uint32_t)target, nbase, !has_next && skip == 0)) return e;
  }
  return 0;
}

// Actions come first because check_insn relies on terminals being marked and rewritten already.
// Word 0 is where dfw_match starts.
int checker::run() {
  for (uint32_t w = 0; w < l.nwords; w++) mark[w] = 0;
  if (int e = check_actions()) return e;
  if (int e = reach(0, 0, false)) return e;
  for (uint32_t i = 0; i < l.nentries; i++) {
    uint32_t e = ld32(l.sec[kSecEntries] + 4 * i);
    if (e >= l.nwords) return fail(DFW_STAT_BAD_DIROFF);
    if (int r = reach(e, 0, false)) return r;
  }
  // One ascending pass is enough: skips and trie blocks lead only forward, so when a word is
  // examined its jumps from earlier code are recorded and its largest base is final.
  for (uint32_t w = 0; w < l.nwords; w++) {
    uint16_t m = mark[w];
    if (m & kReach) {
      if (int e = check_insn(w)) return e;
    } else if (!(m & (kTrie | kOperand))) {
      // Also catches a terminal that an action names but no path leads to.
      return fail(DFW_STAT_INS_UNREACHED);
    }
  }
  return 0;
}

// Converts the sections whose layout the kernel knows to host order.
void convert_sections(layout *l) {
  for (uint32_t i = 0; i < l->nactions; i++) {
    uint8_t *a = l->sec[kSecActions] + i * kActionSize;
    // Ten words, from byte 8 to byte 44 inclusive; the bytes before them are left as they are.
    for (uint32_t off = 8; off <= 44; off += 4) swap32_at(a + off);
  }
  for (uint32_t i = 0; i < l->npolicers; i++) {
    uint8_t *p = l->sec[kSecPolicers] + i * kPolicerSize;
    swap64_at(p + POFF(dp_rate));
    swap64_at(p + POFF(dp_burst));
    swap32_at(p + POFF(dp_w16));
  }
  for (uint32_t i = 0; i < l->ncounters; i++) {
    uint8_t *c = l->sec[kSecCounters] + i * kCounterSize;
    for (uint32_t off = COFF(dc_packets); off <= COFF(dc_w140); off += 4) swap32_at(c + off);
  }
  for (uint32_t i = 0; i < l->nentries; i++) swap32_at(l->sec[kSecEntries] + 4 * i);
  // The checker and the interpreter read code with ld32, so this has to precede the run.
  for (uint32_t i = 0; i < l->nwords; i++) swap32_at(l->sec[kSecCode] + 4 * i);
  for (uint32_t i = 0; i < l->size[kSecTrailer] / 4; i++) swap32_at(l->sec[kSecTrailer] + 4 * i);
}

}  // namespace

// Checks and normalises the image in place. The order matters: magic, version, header conversion,
// sizes, section conversion, then code, each step relying on the ones before. The image must come
// from dfw_image_alloc, as the verdict is stored in its prefix.
extern "C" int dfw_sanitize(uint32_t len, uint8_t *prog, uint32_t keysize, uint16_t *scratch) {
  if (len < DFW_HDR_SIZE) {
    dfw_stats[DFW_STAT_BAD_VERSION]++;
    return EINVAL;
  }
  uint32_t magic = ld32(prog);
  bool swapped;
  if (magic == DFW_MAGIC) {
    swapped = false;
  } else if (magic == DFW_MAGIC_SWAPPED) {
    swapped = true;
  } else {
    dfw_stats[DFW_STAT_BAD_MAGIC]++;
    return EINVAL;
  }
  if ((prog[HOFF(dph_version)] & 0xf) != DFW_VERSION) {
    dfw_stats[DFW_STAT_BAD_VERSION]++;
    return EINVAL;
  }
  if (swapped) {
    // The magic changes along with the header words, so the header describes its own byte order
    // correctly afterwards.
    st32(prog, DFW_MAGIC);
    for (uint32_t off = kHeaderWordsFirst; off < kHeaderWordsEnd; off += 4) swap32_at(prog + off);
  }
  uint64_t total = DFW_HDR_SIZE;
  for (const section_def &s : kSections) total += ld32(prog + s.off);
  // Equality in 64 bits puts every section inside the image, which locate() and the section walks
  // depend on.
  if (total != len) {
    dfw_stats[DFW_STAT_BAD_SIZE]++;
    return EINVAL;
  }
  for (const section_def &s : kSections) {
    // Whole records only, so the counts that locate() gets by division leave no partial record at
    // the end.
    if (s.record != 0 && ld32(prog + s.off) % s.record != 0) {
      dfw_stats[DFW_STAT_BAD_SEGSIZE]++;
      return EINVAL;
    }
  }
  checker c{};
  c.prog = prog;
  locate(prog, &c.l);
  // dfw_match reads word 0 unconditionally, so at least one word must exist.
  if (c.l.size[kSecCode] < 4) {
    dfw_stats[DFW_STAT_NO_TEXT]++;
    return EINVAL;
  }
  if (swapped) convert_sections(&c.l);

  c.keysize = keysize;
  c.mark = scratch;
  c.code = c.l.sec[kSecCode];
  // Such a program is still checked, but a failure is neither counted nor returned. It installs
  // unverified, and dfw_match then discards whatever it is given.
  bool unchecked = prog[HOFF(dph_kind)] == DFW_KIND_UNCHECKED;
  c.quiet = unchecked;
  int error = c.run();
  prefix_of(prog)->ip_verified = error == 0;
  // dfw_match compares the key length with this, because the data offsets were bounded for this
  // size only.
  prefix_of(prog)->ip_keysize = keysize;
  if (error != 0 && !unchecked) return error;

  // Counts in the supplied image are dropped, so a program starts from zero.
  for (uint32_t i = 0; i < c.l.ncounters; i++) {
    uint8_t *ctr = c.l.sec[kSecCounters] + i * kCounterSize;
    st32(ctr + COFF(dc_packets), 0);
    st32(ctr + COFF(dc_bytes), 0);
    st32(ctr + COFF(dc_w140), 0);
  }
  for (uint32_t i = 0; i < c.l.npolicers; i++)
    st32(c.l.sec[kSecPolicers] + i * kPolicerSize + POFF(dp_w16), 0);
  image_prefix *ip = prefix_of(prog);
  if (ip->ip_states != nullptr)
    for (uint32_t i = 0; i < ip->ip_nstates; i++) ip->ip_states[i] = dfw_policer_state{};
  return 0;
}

// ---- Interpretation ----

namespace {

constexpr uint16_t kNoShortCutDevtypes[] = {29, 30, 37, 67, 68, 79, 80, 97, 104, 106, 107, 108, 116};

// False for the listed types; dfw_match uses it to decide whether actions have their side effects
// here when the hardware has a firewall.
bool devtype_keeps_local_counting(uint16_t t) {
  for (uint16_t d : kNoShortCutDevtypes)
    if (d == t) return false;
  return true;
}

// Bit 0 is the top bit of the first byte; bit 9 is in byte 1 under mask 0x40.
inline bool key_bit(const uint8_t *base, uint32_t i) { return (base[i / 8] >> (7 - i % 8)) & 1; }

// Leading bits (up to n) in which the key at base agrees with the prefix
// stored big-endian in the words from p; reads no key byte past n bits.
uint32_t prefix_match_bits(const uint8_t *code, uint32_t p, const uint8_t *base, uint32_t n) {
  // A length of 20 bits compares three bytes.
  uint32_t bytes = (n + 7) / 8;
  for (uint32_t j = 0; j < bytes; j++) {
    // Prefix bytes come from the top of each word down: byte 5 is in the second word, shifted
    // right by 16.
    uint8_t pb = (uint8_t)(ld32(code + 4 * (p + j / 4)) >> (24 - 8 * (j % 4)));
    uint8_t diff = (uint8_t)(pb ^ base[j]);
    if (diff != 0) {
      // The count is on 32 bits, hence the 24 taken off. A difference of 0x10 in byte 2 gives 16 +
      // 27 - 24, so 19 bits agree.
      uint32_t m = j * 8 + (uint32_t)__builtin_clz((uint32_t)diff) - 24;
      // The last byte can differ beyond the prefix, so the result is capped at n.
      return m < n ? m : n;
    }
  }
  return n;
}

struct trie_node {
  uint32_t pos;    // word after the node's own word
  uint32_t index;
  uint32_t kind;
  uint32_t block;
};

inline trie_node decode_node(uint32_t pos, uint32_t field) {
  return {pos, field & 0x1ff, (field >> 9) & 3, pos + (field >> 11)};
}

// Walks the trie of the opcode word at w. Returns the position of the
// chosen result word, or UINT32_MAX when execution goes on after the word.
uint32_t trie_lookup(const uint8_t *code, uint32_t w, const uint8_t *base) {
  // Results seen on the way down, held back because the walk tests single bits and has not yet
  // compared whole prefixes.
  uint32_t cand[DFW_TRIE_END + 1];  // result words of candidates, oldest first
  uint32_t cand_len[DFW_TRIE_END + 1];
  uint32_t ncand = 0;
  trie_node n = decode_node(w + 1, ld32(code + 4 * w) >> 10);
  for (;;) {
    if (n.index == DFW_TRIE_END) break;
    if (n.kind == 2) {
      uint32_t m = prefix_match_bits(code, n.block + 1, base, n.index);
      // Kind 2 has no successors, so its result word is the first of the block and the prefix
      // follows it.
      if (m >= n.index) return n.block;
      while (ncand > 0) {
        ncand--;
        // Only the deepest prefix is compared, and shorter candidates are taken to share its
        // leading bits. With candidates of 8, 16 and 24 bits and 20 bits agreeing, 24 is passed
        // over and 16 is chosen.
        if (cand_len[ncand] <= m) return cand[ncand];
      }
      return UINT32_MAX;
    }
    uint32_t slot;
    if (n.kind == 3) {
      // Two key bits select one of four successors, the earlier bit weighing 2: bits 1 and 0 give
      // slot 2.
      slot = (key_bit(base, n.index) ? 2 : 0) + (key_bit(base, n.index + 1) ? 1 : 0);
    } else {
      if (n.kind == 1) {
        // The result word stands behind the two successors, with its prefix right after it.
        cand[ncand] = n.block + 2;
        cand_len[ncand] = n.index;
        ncand++;
      }
      slot = key_bit(base, n.index) ? 1 : 0;
    }
    uint32_t p = n.block + slot;
    n = decode_node(p + 1, ld32(code + 4 * p));
  }
  if (ncand == 0) return UINT32_MAX;
  // The path ended without a leaf, so the longest candidate supplies the prefix to compare and the
  // shorter ones are the fallback.
  uint32_t last = cand[ncand - 1];
  uint32_t m = prefix_match_bits(code, last + 1, base, cand_len[ncand - 1]);
  while (ncand > 0) {
    ncand--;
    if (cand_len[ncand] <= m) return cand[ncand];
  }
  return UINT32_MAX;
}

// Equal, greater, some bit set, or all bits set. For v 0x12 and f 0x10 the third holds and the
// fourth does not.
inline bool compare(uint32_t how, uint32_t f, uint32_t v) {
  switch (how) {
    case 0: return f == v;
    case 1: return f > v;
    case 2: return (f & v) != 0;
    default: return (f & v) == v;
  }
}

// For the first two, set mask bits are ignored in the field. For the others the mask flips the
// field, so a bit of v set in m must be clear in f: v 0x12 with m 0x10 matches f 0x02 fully.
inline bool compare_masked(uint32_t how, uint32_t f, uint32_t v, uint32_t m) {
  switch (how) {
    case 0: return (f & ~m) == v;
    case 1: return (f & ~m) > v;
    case 2: return (v & (m ^ f)) != 0;
    default: return (v & (m ^ f)) == v;
  }
}

}  // namespace

// Runs from word 0 to a verdict. Skips only move forward and continues are capped, so it ends. The
// callbacks, famrec, ifc, ri, action_arg and caller_flag may each be null, which drops the step
// that needs them.
extern "C" int dfw_match(uint16_t tag, const uint8_t *prog, const uint8_t *key, uint32_t keylen,
                         const void *famrec, dfw_police_fn police, dfw_syslog_fn syslog,
                         dfw_dialer_fn dialer, uint8_t *action_arg,
                         const struct dfw_ifcontext *ifc, const struct dfw_routing_instance **ri,
                         int no_short_cut, int *caller_flag) {
  const image_prefix *ip = prefix_of(prog);
  // Code that failed its checks (an unchecked kind) or a key shorter than
  // the one it was checked against never runs.
  if (!ip->ip_verified || keylen < ip->ip_keysize) return DFW_ACT_DISCARD;
  layout l;
  locate(prog, &l);
  const uint8_t *code = l.sec[kSecCode];
  uint32_t w = 0, continues = 0, insns = 0;
  const uint8_t *base = key;
  int result = -1;
  while (result < 0) {
    uint32_t ins = ld32(code + 4 * w);
    insns++;
    // Two bits choose the comparison and the next one inverts its outcome.
    uint32_t op = DFW_OP(ins), how = (ins >> 3) & 3;
    bool inv = ins & 0x20;
    uint32_t next = w + 1;
    bool taken = true;  // compare true: go on with the next instruction
    uint32_t skip = 0;
    switch (op) {
      case 0:
        if (ins & 8) goto terminal;
        base = key + ((ins >> 4) & 0x3f);
        w = next + (ins >> 10);
        continue;
      case 1:
        base = key + ((ins >> 6) & 0x3f);
        taken = compare(how, base[0], ins >> 24) != inv;
        skip = (ins >> 12) & 0xfff;
        break;
      case 2:
        // Reads at the base left by an earlier instruction, the case for which the checker tracks
        // the largest base.
        taken = compare(how, be16(base), ins >> 16) != inv;
        skip = (ins >> 6) & 0x3ff;
        break;
      case 3:
        base = key + ((ins >> 6) & 0x3f);
        taken = compare(how, be32(base), ld32(code + 4 * next)) != inv;
        next += 1;
        skip = ins >> 12;
        break;
      case 4: {
        if (!(ins & 8)) {
          dfw_stats[DFW_STAT_NOACTION]++;
          result = DFW_ACT_DISCARD;
          continue;
        }
        // The base stays set when the lookup finds nothing, as check_trie assumed for the
        // following word.
        base = key + ((ins >> 4) & 0x3f);
        uint32_t r = trie_lookup(code, w, base);
        if (r == UINT32_MAX) {
          w = next;
          continue;
        }
        uint32_t rw = ld32(code + 4 * r);
        if ((rw & 0xc) == 0xc) {
          w = next;
        } else if (rw & 4) {
          dfw_stats[DFW_STAT_NOACTION]++;
          result = DFW_ACT_DISCARD;
        } else if (rw & 8) {
          // The result word takes the place of the instruction, so the terminal code finds the
          // action index in it.
          ins = rw;
          goto terminal;
        } else {
          base = key + ((rw >> 4) & 0x3f);
          w = r + 1 + (rw >> 10);
        }
        continue;
      }
      case 5:
        taken = compare_masked(how, base[0], ins >> 24, (ins >> 16) & 0xff) != inv;
        skip = (ins >> 6) & 0x3ff;
        break;
      case 6: {
        base = key + ((ins >> 6) & 0x3f);
        // One operand word carries both: value in the high half, mask in the low half.
        uint32_t vm = ld32(code + 4 * next);
        taken = compare_masked(how, be16(base), vm >> 16, vm & 0xffff) != inv;
        next += 1;
        skip = ins >> 12;
        break;
      }
      case 7:
        base = key + ((ins >> 6) & 0x3f);
        taken = compare_masked(how, be32(base), ld32(code + 4 * next),
                               ld32(code + 4 * (next + 1))) != inv;
        next += 2;
        skip = ins >> 12;
        break;
    }
    // A true comparison falls through; a false one takes the skip.
    w = taken ? next : next + skip;
    continue;

  terminal: {
    dfw_stats[DFW_STAT_TERMINALS]++;
    const uint8_t *a = l.sec[kSecActions] + (ins >> 10) * kActionSize;
    uint8_t acode = a[AOFF(da_code)];
    uint8_t flags = a[AOFF(da_flags)], flags2 = a[AOFF(da_flags) + 1];
    // Policing comes before the other effects, so a packet dropped here is neither counted nor
    // logged by this action.
    if ((flags & DFW_AF_POLICE) && police != nullptr) {
      uint32_t pi = ld32(a + AOFF(da_policer));
      const uint8_t *pol = l.sec[kSecPolicers] + pi * kPolicerSize;
      uint8_t pflags = pol[POFF(dp_flags)];
      struct dfw_policer_state *st = (pflags & DFW_POL_SHARED)
                                         ? dfw_get_shared_policer_state(pol)
                                         : dfw_image_policer_state(prog, pi);
      // Passed on as two 32-bit halves. dfw_police uses it only for policers given as a
      // percentage; without an interface context it is zero.
      uint64_t rate = 0;
      if (ifc != nullptr)
        rate = (pflags & DFW_POL_SHAPING) && ifc->dic_shaping_rate ? ifc->dic_shaping_rate
                                                                  : ifc->dic_rate;
      // The callback runs, and may charge the bucket, even when either no-discard setting keeps
      // the packet.
      if (police(pol, st, famrec, (uint32_t)rate, (uint32_t)(rate >> 32)) &&
          pol[POFF(dp_nodiscard)] == 0 && !(pflags & DFW_POL_NODISCARD)) {
        dfw_stats[DFW_STAT_POLICED]++;
        // This return bypasses the exit below, so the instruction count is added here as well.
        dfw_stats[DFW_STAT_INSNS] += insns;
        return DFW_ACT_POLICED;
      }
    }
    // Decides whether this code counts, logs and dials. With a hardware firewall, the short cut
    // allowed and a context given, that is left out unless the action is a dialer or a discard, or
    // the dic_pfe and device type test holds.
    bool local = true;
    if (pfe_hw_has_firewall() && !no_short_cut && ifc != nullptr && !(flags2 & DFW_AF9_DIALER))
      local = acode == DFW_ACT_DISCARD ||
              (ifc->dic_pfe == 255 && devtype_keeps_local_counting(ifc->dic_devtype));
    if (local) {
      if (flags & DFW_AF_COUNT) {
        uint8_t *ctr = l.sec[kSecCounters] + ld32(a + AOFF(da_counter)) * kCounterSize;
        // The packet length is a big-endian 16-bit value at byte 4 of the record; without a record
        // only the packet count moves.
        uint32_t len = famrec ? be16(static_cast<const uint8_t *>(famrec) + 4) : 0;
        st32(ctr + COFF(dc_packets), ld32(ctr + COFF(dc_packets)) + 1);
        st32(ctr + COFF(dc_bytes), ld32(ctr + COFF(dc_bytes)) + len);
      }
      if ((flags2 & DFW_AF9_DIALER) && dialer != nullptr && ifc != nullptr) dialer(ifc->dic_ifl);
      // Left untouched when the effects are skipped, so the caller has to initialise it.
      if (caller_flag != nullptr) *caller_flag = (flags & DFW_AF_CALLER) != 0;
      if (flags & DFW_AF_LOG) dfw_log(prog, acode, tag, key, keylen, a[AOFF(da_arg)]);
      if ((flags & DFW_AF_SYSLOG) && syslog != nullptr && dfw_syslog_allows())
        syslog(famrec, acode);
    }
    if (acode == DFW_ACT_CONTINUE) {
      // Continue is the one way to go backwards, so this cap is what stops a program whose
      // sections lead to each other; such a packet is accepted.
      if (++continues > DFW_MAX_CONTINUES) {
        dfw_stats[DFW_STAT_SECTION_LOOP]++;
        result = DFW_ACT_ACCEPT;
        break;
      }
      w = ld32(a + AOFF(da_continue));
      base = key;
      continue;
    }
    if (action_arg != nullptr) *action_arg = a[AOFF(da_arg)];
    if (acode == DFW_ACT_RI && ri != nullptr)
      *ri = reinterpret_cast<const struct dfw_routing_instance *>(
          l.sec[kSecRi] + ld32(a + AOFF(da_ri)) * kRiSize);
    dfw_stats[acode]++;
    result = acode;
  }
  }
  dfw_stats[DFW_STAT_INSNS] += insns;
  return result;
}

// ---- Policer ----

extern "C" bool dfw_police(const uint8_t *policer, struct dfw_policer_state *state,
                           uint32_t pktlen, uint32_t rate_lo, uint32_t rate_hi) {
  // Returns true when the packet exceeds the policer; missing arguments count as not exceeding.
  if (policer == nullptr || state == nullptr) {
    kern_log(3, "Invalid dpp or dps value\n");
    return false;
  }
  struct timeval now;
  getmicrouptime(&now);
  uint32_t sec = (uint32_t)now.tv_sec, usec = (uint32_t)now.tv_usec;
  // The first packet only starts the clock and passes without charge. Tokens then build up from
  // the stored count.
  if (state->dps_sec == 0 && state->dps_usec == 0) {
    state->dps_sec = sec;
    state->dps_usec = usec;
    return false;
  }
  // A second counts as 2^20 units, so the shift by 20 below turns rate times time into tokens:
  // 1000 per second over two seconds adds 2000.
  int64_t elapsed = ((int64_t)sec - (int64_t)state->dps_sec) * (1 << 20) +
                    ((int64_t)usec - (int64_t)state->dps_usec);
  if (elapsed < 0) elapsed = 0;
  uint64_t rate = ld64(policer + POFF(dp_rate));
  uint64_t burst = ld64(policer + POFF(dp_burst));
  if (policer[POFF(dp_flags)] & DFW_POL_PERCENT) {
    // Here the policer's rate is a percentage: 5 of an interface rate of 1000000 gives 50000. A
    // product that would overflow saturates.
    uint64_t base = ((uint64_t)rate_hi << 32 | rate_lo) / 100;
    rate = rate != 0 && base > UINT64_MAX / rate ? UINT64_MAX : base * rate;
  }
  // A long idle period refills the bucket to the burst; the product never
  // wraps.
  uint64_t tokens;
  uint64_t e = (uint64_t)elapsed;
  if (rate != 0 && e > UINT64_MAX / rate) {
    tokens = burst;
  } else {
    uint64_t add = (rate * e) >> 20;
    tokens = state->dps_tokens + add;
    // A sum smaller than what was added has wrapped, and is treated as a full bucket.
    if (tokens < add || tokens > burst) tokens = burst;
  }
  // The stored token count is 32 bits wide, so larger bursts are cut to that.
  if (tokens > UINT32_MAX) tokens = UINT32_MAX;
  // Stamped for refused packets too, because their earned tokens are stored; otherwise the same
  // interval would be credited twice.
  state->dps_sec = sec;
  state->dps_usec = usec;
  // A packet must leave at least one token: 1500 tokens refuse 1500 bytes, 1501 pass it and leave
  // 1. A refused packet is not charged.
  if (tokens <= pktlen) {
    state->dps_oop++;
    state->dps_tokens = (uint32_t)tokens;
    return true;
  }
  state->dps_tokens = (uint32_t)(tokens - pktlen);
  return false;
}
