// The instruction display beside the binutils: a table of instructions
// assembled by `as --32`, and the whole i386 kernel text, each decoded by
// db_disasm and by `objdump -d`; lengths must agree everywhere the
// decoder knows the instruction, and mnemonics and operands once both
// sides are brought to one spelling of suffixes, aliases and numbers.
#include "ddb_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine/db_machdep.h"

namespace {

std::string shown;
void collect(int c, void *) { shown += static_cast<char>(c); }

// One instruction at loc as the debugger prints it (raw, tabs kept), and
// its length; a fault shows as "<fault>".
std::string disasm(db_addr_t loc, size_t *len) {
  shown.clear();
  do_db_putchar_log = collect;
  struct kdb_jmpbuf jb;
  int mark = db_md_fault_mark();
  struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
  db_addr_t next = loc;
  if (setjmp(&jb.buf) == 0) {
    next = db_disasm(loc, false);
  } else {
    db_md_fault_unwind(mark);
    shown += "<fault>";
  }
  (void)kdb_jmpbuf(prev);
  do_db_putchar_log = nullptr;
  if (len != nullptr) *len = next - loc;
  return shown;
}

bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- one spelling for both disassemblers ----

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\n");
  size_t e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A number in either form ("-0x8", "+0x5", "0x1f", "3") as 32 bits.
bool parse_number(const std::string &s, uint32_t *v) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  if (i >= s.size()) return false;
  char *end = nullptr;
  unsigned long long x = strtoull(s.c_str() + i, &end, s.compare(i, 2, "0x") == 0 ? 16 : 10);
  if (end != s.c_str() + s.size()) return false;
  *v = static_cast<uint32_t>(neg ? 0 - x : x);
  return true;
}

// Operands split at the commas outside parentheses.
std::vector<std::string> operands(const std::string &s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!out.empty() || !trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

// An operand in canonical form: numbers as 32-bit hexadecimal, a memory
// operand as segment, displacement and registers, with the SIB index that
// names no register dropped.
std::string canon_operand(std::string op) {
  std::string prefix;
  if (!op.empty() && (op[0] == '*' || op[0] == '$')) {
    prefix = op.substr(0, 1);
    op = op.substr(1);
  }
  if (op == "(%dx)") op = "%dx";
  if (op == "%?") op.clear();  // a segment register number that names none
  if (op.compare(0, 3, "%db") == 0) op = "%dr" + op.substr(3);
  std::string seg;
  if (op.size() > 4 && op[0] == '%' && op[3] == ':') {
    seg = op.substr(0, 4);
    op = op.substr(4);
  }
  // The string and table operands' default segment, which one side names.
  if (seg == "%ds:" && (op == "(%esi)" || op == "(%si)" || op == "(%ebx)" || op == "(%bx)")) seg.clear();
  std::string regs;
  size_t paren = op.find('(');
  if (paren != std::string::npos) {
    regs = op.substr(paren);
    op = op.substr(0, paren);
    size_t eiz = regs.find(",%eiz,");
    if (eiz != std::string::npos) regs.erase(eiz, 7);
    if (op.empty()) op = "0";
  }
  uint32_t v;
  if (parse_number(op, &v)) {
    char b[16];
    snprintf(b, sizeof b, "%#x", v);
    op = b;
  }
  return prefix + seg + op + regs;
}

// Mnemonics that the two sides spell differently.
const std::map<std::string, std::string> kAliases = {
    {"cwde", "cwtl"}, {"cdq", "cltd"},     {"cbw", "cbtw"},     {"cwd", "cwtd"},    {"wait", "fwait"},
    {"fildq", "fildll"}, {"fistpq", "fistpll"}, {"repe", "repz"}, {"repne", "repnz"}, {"rep", "repz"}, {"bnd", "repnz"},
    {"fneni", "fneni(8087"}, {"fndisi", "fndisi(8087"}, {"sal", "shl"},
};

std::string alias(const std::string &m) {
  auto it = kAliases.find(m);
  return it == kAliases.end() ? m : it->second;
}

// The mnemonic with its prefixes, and the operands, canonical.
struct canon {
  std::string prefixes, mnemonic;
  std::vector<std::string> ops;
};

canon canonical(const std::string &text) {
  canon c;
  std::string s = trim(text);
  for (;;) {
    size_t sp = s.find_first_of(" \t");
    std::string word = sp == std::string::npos ? s : s.substr(0, sp);
    std::string a = alias(word);
    if ((a == "addr16" || a == "data16") && sp != std::string::npos) {
      s = trim(s.substr(sp));  // the operands show the sizes
      continue;
    }
    if (a == "lock" || a == "repz" || a == "repnz") {
      c.prefixes += a + " ";
      s = sp == std::string::npos ? "" : trim(s.substr(sp));
      continue;
    }
    c.mnemonic = a;
    s = sp == std::string::npos ? "" : trim(s.substr(sp));
    break;
  }
  for (const std::string &op : operands(s)) c.ops.push_back(canon_operand(op));
  if (c.mnemonic == "int3") c.mnemonic = "int", c.ops = {"$0x3"};
  return c;
}

bool same_number_or_text(const std::string &a, const std::string &b, bool far) {
  if (a == b) return true;
  // A far pointer's offset: "$" on one side only.
  if (far && !a.empty() && !b.empty() && (a[0] == '$') != (b[0] == '$'))
    return same_number_or_text(a[0] == '$' ? a.substr(1) : a, b[0] == '$' ? b.substr(1) : b, false);
  // A word operation's numbers: one side keeps 16 bits, the other 32.
  uint32_t x, y;
  std::string pa = a, pb = b;
  if (!pa.empty() && pa[0] == '$') pa = pa.substr(1);
  if (!pb.empty() && pb[0] == '$') pb = pb.substr(1);
  if ((a[0] == '$') != (b[0] == '$')) return false;
  return parse_number(pa, &x) && parse_number(pb, &y) && (x & 0xffff) == (y & 0xffff) &&
         (x <= 0xffff || y <= 0xffff);
}

// Whether the debugger's line and objdump's say the same.
bool agree(const std::string &ours, const std::string &theirs, std::string *why) {
  canon a = canonical(ours), b = canonical(theirs);
  if (a.prefixes != b.prefixes && !(a.prefixes.empty() || b.prefixes.empty())) {
    *why = "prefixes";
    return false;
  }
  // The size suffix: one side may carry it where the other does not.
  bool names = a.mnemonic == b.mnemonic ||
               (a.mnemonic.size() == b.mnemonic.size() + 1 && a.mnemonic.compare(0, b.mnemonic.size(), b.mnemonic) == 0 &&
                strchr("bwlq", a.mnemonic.back()) != nullptr) ||
               (b.mnemonic.size() == a.mnemonic.size() + 1 && b.mnemonic.compare(0, a.mnemonic.size(), a.mnemonic) == 0 &&
                strchr("bwlq", b.mnemonic.back()) != nullptr);
  // The register forms of the reversed subtractions and divisions: AT&T
  // assemblers swap the "r" of the manuals' names.
  auto plain = [](std::string m) {
    if (m.size() > 4 && m[4] == 'r') m.erase(4, 1);
    return m;
  };
  if (!names && a.ops.size() == 2 && a.ops[0] == "%st" &&
      (a.mnemonic.compare(0, 4, "fsub") == 0 || a.mnemonic.compare(0, 4, "fdiv") == 0))
    names = plain(a.mnemonic) == plain(b.mnemonic);
  if (!names) {
    *why = "mnemonic";
    return false;
  }
  // A shift or rotate by one: the constant is named on one side only.
  if (a.ops.size() == b.ops.size() + 1 && a.ops[0] == "$0x1") a.ops.erase(a.ops.begin());
  // Implicit string operands: objdump names both, the debugger the ones
  // the record lists; xlat's and int3's are implicit on one side.
  if (a.ops.size() != b.ops.size()) {
    if (a.ops.empty() || b.ops.empty()) return true;
    *why = "operand count";
    return false;
  }
  for (size_t i = 0; i < a.ops.size(); i++) {
    if (!same_number_or_text(a.ops[i], b.ops[i], a.mnemonic == "ljmp" || a.mnemonic == "lcall")) {
      *why = "operand " + std::to_string(i + 1);
      return false;
    }
  }
  return true;
}

// One line of `objdump -d -w --no-show-raw-insn`: its address and text.
struct listed {
  uint32_t addr;
  std::string text;
};

std::vector<listed> objdump_listing(const std::string &out) {
  std::vector<listed> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    char *end = nullptr;
    unsigned long a = strtoul(line.c_str(), &end, 16);
    if (end == nullptr || static_cast<size_t>(end - line.c_str()) != colon) continue;
    std::string text = line.substr(colon + 2);
    size_t sym = text.find(" <");
    if (sym != std::string::npos) text.erase(sym);
    v.push_back({static_cast<uint32_t>(a), trim(text)});
  }
  return v;
}

// The common case without the canonical forms: the same mnemonic (or one
// with the size suffix) and the very same operand text.
bool plainly_agree(const std::string &ours, const std::string &theirs) {
  size_t tab = ours.find('\t');
  size_t sp = theirs.find(' ');
  if (tab == std::string::npos) return false;
  std::string ours_ops = ours.substr(tab + 1);
  if (!ours_ops.empty() && ours_ops.back() == '\n') ours_ops.pop_back();
  size_t ops_at = sp == std::string::npos ? theirs.size() : theirs.find_first_not_of(' ', sp);
  if (ops_at == std::string::npos) ops_at = theirs.size();
  if (theirs.compare(ops_at, std::string::npos, ours_ops) != 0) return false;
  size_t mlen = sp == std::string::npos ? theirs.size() : sp;
  return (tab == mlen || (tab == mlen + 1 && strchr("bwl", ours[tab - 1]) != nullptr)) &&
         ours.compare(0, mlen, theirs, 0, mlen) == 0;
}

// Instructions outside the decoder's set (later processors' extensions,
// bytes that are no instruction): the listing's mnemonic tells them.
bool outside_the_set(const std::string &theirs) {
  canon c = canonical(theirs);
  const std::string &m = c.mnemonic;
  static const char *const kNames[] = {"(bad)", "pause", "xgetbv", "xsetbv", "rdtscp", "swapgs", "monitor",
                                       "mwait", "vmcall", "clac", "stac", "tzcnt", "lzcnt", "popcnt", "andn",
                                       "rorx", "shlx", "shrx", "sarx", "bzhi", "pdep", "pext", "blsr", "blsi",
                                       "blsmsk", "data16", "addr16", "cs", "ds", "es", "ss", "fs", "gs", "..."};
  for (const char *n : kNames)
    if (m == n) return true;
  // Vector encodings, which this processor reads as les and lds.
  if (!m.empty() && m[0] == 'v' && m != "verr" && m != "verw") return true;
  // 0x66 0x90: the word exchange of %ax with itself, the processor's nop.
  if (m == "xchg" && c.ops.size() == 2 && c.ops[0] == "%ax" && c.ops[1] == "%ax") return true;
  return false;
}

// The decoder's own mark of an instruction it does not know.
bool unknown_to_us(const std::string &ours) {
  std::string t = ours;
  for (const char *p : {"lock ", "repne ", "repe "})
    while (t.compare(0, strlen(p), p) == 0) t = t.substr(strlen(p));
  return t.empty() || t[0] == '\t' || t.compare(0, 3, "???") == 0 || t.compare(0, 17, "<bad instruction>") == 0 ||
         t.compare(0, 5, ".byte") == 0;
}

// Decodes [base, base + size) with both and returns the disagreements
// (at most `limit` of them), counting what was compared and skipped.
std::vector<std::string> compare_ranges(const unsigned char *base, size_t size, const std::string &bin_path,
                                        size_t limit, size_t *compared, size_t *skipped,
                                        std::vector<std::string> *skips = nullptr) {
  char cmd[512];
  snprintf(cmd, sizeof cmd, "objdump -D -z -w --no-show-raw-insn -b binary -m i386 --adjust-vma=%#lx '%s'",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(base)), bin_path.c_str());
  std::vector<listed> list = objdump_listing(run(cmd));
  std::vector<std::string> bad;
  *compared = *skipped = 0;
  uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
  for (size_t i = 0; i < list.size() && bad.size() < limit; i++) {
    uint32_t addr = list[i].addr;
    uint32_t next = i + 1 < list.size() ? list[i + 1].addr : start + static_cast<uint32_t>(size);
    // The last instruction may run past the bytes objdump was given.
    if (i + 1 == list.size()) break;
    size_t len = 0;
    std::string ours = disasm(reinterpret_cast<uintptr_t>(base) + (addr - start), &len);
    if (!unknown_to_us(ours) && len == next - addr && plainly_agree(ours, list[i].text)) {
      (*compared)++;
      continue;
    }
    if (outside_the_set(list[i].text) || unknown_to_us(ours)) {
      (*skipped)++;
      if (skips != nullptr) skips->push_back(trim(ours) + " | " + list[i].text);
      continue;
    }
    (*compared)++;
    std::string why;
    if (len != next - addr)
      why = "length " + std::to_string(len) + " against " + std::to_string(next - addr);
    else if (!agree(ours, list[i].text, &why))
      ;
    else
      continue;
    char where[64];
    snprintf(where, sizeof where, "+%#x: ", addr - start);
    std::string bytes;
    for (uint32_t k = addr; k < next && k < addr + 12; k++) {
      char b[4];
      snprintf(b, sizeof b, "%02x ", base[k - start]);
      bytes += b;
    }
    bad.push_back(where + bytes + "| " + trim(ours) + " | " + list[i].text + " (" + why + ")");
  }
  return bad;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/db_disasm.XXXXXX";
  const char *d = mkdtemp(tmpl);
  return d == nullptr ? "" : d;
}

// The debugger's fixture, under a name of the disassembler's own.
class db_disasm : public Ddb {};

alignas(16) unsigned char code[64];
alignas(16) unsigned char target_code[16];

struct sym_image {
  Elf32_Sym syms[2];
  char strings[16];
};

}  // namespace

// The instruction forms that tell a table-driven decoder's records apart,
// each in full.
TEST_F(db_disasm, InstructionsInFull) {
  db_init();
  db_radix = 16;
  db_maxoff = 0x10000;
  struct {
    std::vector<unsigned char> bytes;
    const char *text;
  } cases[] = {
      {{0x66, 0xb8, 0x34, 0x12}, "movw\t$0x1234,%ax\n"},
      {{0xcd, 0x80}, "int\t$0x80\n"},
      {{0xcc}, "int\t$3\n"},
      {{0xd4, 0x0a}, "aam\t\n"},
      {{0xd4, 0x10}, "aam\t$0x10\n"},
      {{0x8b, 0x45, 0xf8}, "movl\t-0x8(%ebp),%eax\n"},
      {{0x0f, 0x1f}, "???\t\n"},
      {{0xde, 0xf9}, "fdivp\t%st,%st(1)\n"},
      {{0x83, 0xc4, 0xf0}, "addl\t$-0x10,%esp\n"},
      {{0x66, 0x83, 0xc0, 0xff}, "addw\t$0xffff,%ax\n"},
      {{0xf0, 0x0f, 0xb1, 0x0a}, "lock cmpxchgl\t%ecx,0(%edx)\n"},
      {{0xf3, 0xa5}, "repe movsl\t(%esi),%es:(%edi)\n"},
      {{0x64, 0xa1, 0x10, 0, 0, 0}, "movl\t%fs:0x10,%eax\n"},
      {{0x8d, 0x74, 0x9e, 0x04}, "leal\t0x4(%esi,%ebx,4),%esi\n"},
      {{0x67, 0x8b, 0x46, 0xfe}, "movl\t0xfffe(%bp),%eax\n"},
      {{0x98}, "cwde\t\n"},
      {{0x66, 0x98}, "cbw\t\n"},
      {{0x0f, 0x20, 0xc0}, "movl\t%cr0,%eax\n"},
      {{0x0f, 0xcb}, "bswap\t%ebx\n"},
      {{0x0f, 0xb6, 0x45, 0x08}, "movzbl\t0x8(%ebp),%eax\n"},
      {{0x0f, 0xa4, 0xc2, 0x05}, "shldl\t$0x5,%eax,%edx\n"},
      {{0x0f, 0xba, 0xe0, 0x03}, "btl\t$0x3,%eax\n"},
      {{0xf7, 0xf1}, "divl\t%ecx\n"},
      {{0xf6, 0x45, 0x08, 0x01}, "testb\t$0x1,0x8(%ebp)\n"},
      {{0xff, 0x14, 0x85, 0x00, 0x01, 0x00, 0x00}, "call\t*0x100(,%eax,4)\n"},
      {{0xfe, 0x38}, "\t\n"},
      {{0xea, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, "ljmp\t$0x8,0x12345678\n"},
      {{0xc8, 0x10, 0x00, 0x01}, "enter\t$0x10,$0x1\n"},
      {{0xd9, 0xe8}, "fld1\n"},
      {{0xdf, 0xe0}, "fnstsw\t%ax\n"},
      {{0xdd, 0x45, 0xf0}, "fldl\t-0x10(%ebp)\n"},
      {{0xdb, 0x6d, 0x08}, "fldt\t0x8(%ebp)\n"},
      {{0xd9, 0xd8}, "<bad instruction>\n"},
      {{0xd9, 0x08}, "<bad instruction>\n"},
      {{0xd6}, ".byte\t0xd6\t\n"},
  };
  for (const auto &c : cases) {
    memset(code, 0x90, sizeof code);
    memcpy(code, c.bytes.data(), c.bytes.size());
    size_t len = 0;
    std::string text = disasm(reinterpret_cast<uintptr_t>(code), &len);
    std::string expect = c.text;
    EXPECT_EQ(text, expect) << std::hex << int(c.bytes[0]);
    size_t want = c.bytes.size();
    if (c.bytes == std::vector<unsigned char>{0xd9, 0x08}) want = 2;  // no name: the address is not read
    EXPECT_EQ(len, want) << c.text;
  }

  // A call's target is named by the symbol table.
  static sym_image img;
  memcpy(img.strings, "\0callee", 8);
  img.syms[0] = Elf32_Sym{0, 0, 0, 0, 0, 0};
  img.syms[1] = Elf32_Sym{1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target_code)), 16, 0x12, 0, 1};
  db_add_symbol_table(reinterpret_cast<const char *>(img.syms), reinterpret_cast<const char *>(img.syms + 2), "elf",
                      img.strings);
  uint32_t to_callee = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target_code) + 4) -
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(code) + 5);
  code[0] = 0xe8;
  for (int i = 0; i < 4; i++) code[1 + i] = static_cast<unsigned char>(to_callee >> (8 * i));
  size_t len = 0;
  EXPECT_EQ(disasm(reinterpret_cast<uintptr_t>(code), &len), "call\tcallee+0x4\n");
  EXPECT_EQ(len, 5u);
  // Without one it is the address.
  db_init();
  char expect[32];
  snprintf(expect, sizeof expect, "call\t%#x\n", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target_code) + 4));
  EXPECT_EQ(disasm(reinterpret_cast<uintptr_t>(code), &len), expect);
}

// A read that faults ends the instruction with the debugger's error.
TEST_F(db_disasm, FaultEndsTheCommand) {
  long page = sysconf(_SC_PAGESIZE);
  kdb_active = 1;  // the fault comes back to the debugger that reads
  std::string text = disasm(static_cast<db_addr_t>(page) * 3, nullptr);
  kdb_active = 0;
  EXPECT_NE(text.find("*** error reading from address"), std::string::npos) << text;
  EXPECT_NE(text.find("<fault>"), std::string::npos) << text;
}

// An assembled table of the instruction set's forms, decoded by both.
TEST_F(db_disasm, AgreesWithObjdumpOnAssembledForms) {
  if (!have_tool("as") || !have_tool("objdump") || !have_tool("objcopy"))
    GTEST_SKIP() << "binutils (as, objdump, objcopy) are not installed";
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  static const char *const kSource[] = {
      "movw $0x1234,%ax", "int $0x80", "int3", "aam", "aam $0x10", "mov -8(%ebp),%eax", "call .+0x100",
      "fdivp %st,%st(1)", "add $0x12345678,%eax", "adc $-2,%ebx", "sbb %cl,(%esi)", "and 4(%eax,%ecx,2),%edx",
      "sub $0x7f,%al", "xor %eax,%eax", "cmpl $-1,0x10(%esp)", "cmpb $0x80,(%ebx)", "orw $0x10,%ax",
      "push %es", "pop %ds", "push %cs", "daa", "das", "aaa", "aas", "inc %ecx", "dec %si", "push %ebp",
      "pop %edi", "pusha", "popa", "bound %eax,(%ebx)", "arpl %ax,%bx", "push $0x1000", "push $-3",
      "imul $0x30,%eax,%ecx", "imul $1000,(%eax),%edx", "insb", "insl", "outsb", "outsl", "jo .+2", "jno .+4",
      "jb .-10", "jae .+0x7f", "je .+0x80", "jne .-0x80", "jbe .+0x1000", "ja .", "js .+8", "jns .+8", "jp .+8",
      "jnp .+8", "jl .+8", "jge .+8", "jle .+8", "jg .+8", "test %al,%bl", "test %eax,(%ecx)", "xchg %al,(%edx)",
      "xchg %ebx,%ecx", "mov %bl,(%eax)", "mov %ebx,0x1234", "mov (%eax),%cl", "mov %ds,%ax", "mov %ax,%es",
      "lea 0x10(%ebp,%esi,8),%eax", "lea (,%eax,4),%ebx", "popl (%eax)", "nop", "xchg %eax,%esi", "cwtl", "cltd",
      "cbtw", "cwtd", "lcall $0x10,$0x12345678", "fwait", "pushf", "popf", "sahf", "lahf", "mov 0x12345678,%al",
      "mov 0x12345678,%eax", "mov %al,0x1000", "mov %eax,0x1000", "movsb", "movsl", "cmpsb", "cmpsl",
      "test $0x12,%al", "test $0x12345678,%eax", "stosb", "stosl", "lodsb", "lodsl", "scasb", "scasl",
      "mov $0x12,%dh", "mov $0x12345678,%edi", "rol $3,%al", "shr $5,%ecx", "ret $8", "ret", "les (%eax),%ebx",
      "lds (%eax),%ebx", "movb $1,(%eax)", "movl $0x11223344,4(%eax)", "enter $0x10,$0", "leave", "lret $4",
      "lret", "into", "iret", "rcl %al", "rcr %eax", "shl %cl,%bl", "sar %cl,%edx", "sal %ecx", "aad",
      "aad $3", "xlat", "loopne .+10", "loope .+10", "loop .+10", "jecxz .+10", "in $0x60,%al", "in $0x40,%eax",
      "out %al,$0x80", "out %eax,$0x80", "call .+0x12345", "jmp .+0x1000", "ljmp $0x8,$0x100000", "jmp .+2",
      "in (%dx),%al", "in (%dx),%eax", "out %al,(%dx)", "out %eax,(%dx)", "hlt", "cmc", "testb $1,(%eax)",
      "notl (%eax)", "neg %eax", "mul %ecx", "imul %ebx", "div %esi", "idivb (%eax)", "clc", "stc", "cli",
      "sti", "cld", "std", "incb (%eax)", "decb %al", "incl 4(%eax)", "decl (%eax,%ebx,1)", "call *%eax",
      "call *4(%eax)", "lcall *(%eax)", "jmp *%ebx", "jmp *0x1000(,%eax,4)", "ljmp *(%ebx)", "pushl 8(%ebp)",
      "lock incl (%eax)", "rep movsl", "repne scasb", "rep stosb", "mov %fs:0,%eax", "mov %gs:4(%eax),%ebx",
      "mov %es:(%eax),%ecx", "sldt %ax", "str %bx", "lldt %ax", "ltr %ax", "verr %ax", "verw (%eax)",
      "sgdt (%eax)", "sidt (%eax)", "lgdt (%eax)", "lidt (%eax)", "smsw %ax", "lmsw %ax", "invlpg (%eax)",
      "lar %ax,%ebx", "lsl %ax,%ecx", "clts", "invd", "wbinvd", "ud2", "mov %cr0,%eax", "mov %cr3,%ebx",
      "mov %eax,%cr4", "mov %dr7,%eax", "mov %eax,%dr0", "wrmsr", "rdtsc", "rdmsr", "rdpmc", "jo .+0x1000",
      "jne .-0x1000", "jg .+0x1000", "seto %al", "setne (%eax)", "setg %bl", "push %fs", "pop %fs", "push %gs",
      "pop %gs", "cpuid", "bt %eax,(%ebx)", "shld $3,%eax,%ebx", "shld %cl,%eax,(%ebx)", "rsm", "bts %ecx,%edx",
      "shrd $4,%edx,%eax", "shrd %cl,%edx,%eax", "imul (%eax),%ebx", "cmpxchg %bl,(%eax)", "cmpxchg %ebx,(%eax)",
      "lss (%eax),%esp", "btr %eax,%ebx", "lfs (%eax),%ebx", "lgs (%eax),%ebx", "movzbl %al,%eax",
      "movzwl (%eax),%ebx", "movzbw %al,%bx", "btl $5,(%eax)", "btsl $6,%eax", "btr $7,%eax", "btc $8,%eax",
      "btc %eax,%ebx", "bsf %eax,%ebx", "bsr (%eax),%ecx", "movsbl %al,%eax", "movswl %ax,%ebx", "xadd %al,(%ebx)",
      "xadd %eax,(%ebx)", "cmpxchg8b (%esi)", "bswap %eax", "bswap %edi", "fadds (%eax)", "fmull 8(%eax)",
      "fcoms (%ebx)", "fcompl (%ebx)", "fsubs (%eax)", "fsubrl (%eax)", "fdivs (%eax)", "fdivrl (%eax)",
      "fadd %st(2),%st", "fmul %st(1),%st", "fcom %st(3)", "fcomp %st(1)", "fsub %st(1),%st", "fdivr %st(5),%st",
      "flds (%eax)", "fsts (%eax)", "fstps (%eax)", "fldenv (%eax)", "fldcw (%eax)", "fnstenv (%eax)",
      "fnstcw (%eax)", "fld %st(1)", "fxch %st(3)", "fnop", "fchs", "fabs", "ftst", "fxam", "fld1", "fldl2t",
      "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", "f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1",
      "fdecstp", "fincstp", "fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos",
      "fiaddl (%eax)", "fimull (%eax)", "ficoml (%eax)", "ficompl (%eax)", "fisubl (%eax)", "fisubrl (%eax)",
      "fidivl (%eax)", "fidivrl (%eax)", "fucompp", "fildl (%eax)", "fistl (%eax)", "fistpl (%eax)",
      "fldt (%eax)", "fstpt (%eax)", "fnclex", "fninit", "faddl (%eax)", "fadd %st,%st(2)", "fmul %st,%st(3)",
      "fsub %st,%st(1)", "fsubr %st,%st(1)", "fdiv %st,%st(1)", "fdivr %st,%st(1)", "fldl (%eax)", "fstl (%eax)",
      "fstpl (%eax)", "frstor (%eax)", "fnsave (%eax)", "fnstsw (%eax)", "ffree %st(2)", "fst %st(1)",
      "fstp %st(2)", "fucom %st(1)", "fucomp %st(3)", "fiadds (%eax)", "fimuls (%eax)", "ficoms (%eax)",
      "ficomps (%eax)", "fisubs (%eax)", "fisubrs (%eax)", "fidivs (%eax)", "fidivrs (%eax)", "faddp %st,%st(1)",
      "fmulp %st,%st(2)", "fcompp", "fsubp %st,%st(1)", "fsubrp %st,%st(1)", "fdivp %st,%st(1)",
      "fdivrp %st,%st(1)", "filds (%eax)", "fists (%eax)", "fistps (%eax)", "fbld (%eax)", "fildll (%eax)",
      "fbstp (%eax)", "fistpll (%eax)", "fnstsw %ax", "addr16 mov 4(%bx,%si),%ax", "addr16 mov (%bp),%ax",
      "addr16 mov 0x1234,%ax", "addr16 lea 0x10(%di),%ax", "addw $0x1234,%ax", "ds movsb",
  };
  std::string src;
  for (const char *line : kSource) src += std::string(line) + "\n";
  std::string s_path = dir + "/forms.s", o_path = dir + "/forms.o", bin_path = dir + "/forms.bin";
  std::ofstream(s_path) << ".text\n" << src;
  ASSERT_EQ(std::system(("as --32 -o " + o_path + " " + s_path).c_str()), 0) << src;
  ASSERT_EQ(std::system(("objcopy -O binary -j .text " + o_path + " " + bin_path).c_str()), 0);
  std::string bytes = read_file(bin_path);
  static unsigned char image[16384];
  ASSERT_LT(bytes.size() + 16, sizeof image);
  memset(image, 0x90, sizeof image);
  memcpy(image, bytes.data(), bytes.size());
  size_t compared = 0, skipped = 0;
  db_init();
  db_radix = 16;
  std::vector<std::string> skips;
  std::vector<std::string> bad =
      compare_ranges(image, bytes.size() + 1, bin_path, 50, &compared, &skipped, &skips);
  for (const std::string &b : bad) ADD_FAILURE() << b;
  for (const std::string &b : skips) ADD_FAILURE() << "skipped: " << b;
  // Every form above is in the decoder's set; the table's last line ends
  // where objdump's listing stops.
  EXPECT_EQ(skipped, 0u);
  EXPECT_GE(compared + 1, sizeof kSource / sizeof kSource[0]);
  (void)std::system(("rm -rf " + dir).c_str());
}

// The i386 kernel's whole text, where the image has been built.
TEST_F(db_disasm, AgreesWithObjdumpOverTheKernelText) {
  if (!have_tool("objdump") || !have_tool("objcopy")) GTEST_SKIP() << "binutils (objdump, objcopy) are not installed";
  const char *elf = getenv("HALVERN_I386_ELF");
  std::string path = elf != nullptr ? elf : HALVERN_I386_ELF_DEFAULT;
  if (access(path.c_str(), R_OK) != 0)
    GTEST_SKIP() << "no i386 kernel image at " << path << " (cmake --preset i386 && cmake --build build/i386)";
  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string bin_path = dir + "/text.bin";
  ASSERT_EQ(std::system(("objcopy -O binary -j .text '" + path + "' " + bin_path).c_str()), 0);
  std::string bytes = read_file(bin_path);
  static unsigned char image[16 << 20];
  ASSERT_LT(bytes.size() + 16, sizeof image);
  memcpy(image, bytes.data(), bytes.size());
  size_t compared = 0, skipped = 0;
  db_init();
  db_radix = 16;
  std::vector<std::string> bad = compare_ranges(image, bytes.size(), bin_path, 40, &compared, &skipped);
  for (const std::string &b : bad) ADD_FAILURE() << b;
  EXPECT_GT(compared, bytes.size() / 8) << "too little of the text compared";
  RecordProperty("compared", static_cast<int>(compared));
  RecordProperty("skipped", static_cast<int>(skipped));
  printf("compared %zu instructions, %zu outside the decoder's set\n", compared, skipped);
  (void)std::system(("rm -rf " + dir).c_str());
}

// "x/i" at the prompt walks instructions; an empty line goes on after them.
TEST_F(db_disasm, ExamineShowsInstructions) {
  db_init();
  db_radix = 16;
  static const unsigned char bytes[] = {0x55, 0x89, 0xe5, 0x8b, 0x45, 0x08, 0xc9, 0xc3};
  memset(code, 0x90, sizeof code);
  memcpy(code, bytes, sizeof bytes);
  std::string a = hex(code);
  std::string out = session("x/i " + a + ",2\n\n");
  // The console's form of a line: tabs to stops of eight.
  auto line = [](const std::string &text) {
    std::string o;
    for (char c : text) {
      if (c == '\t')
        o.append(8 - o.size() % 8, ' ');
      else
        o += c;
    }
    return o + "\r\n";
  };
  auto at = [&](int off) { return hex(code + off) + ":\t"; };
  EXPECT_NE(out.find("\r\n" + line(at(0) + "pushl\t%ebp") + line(at(1) + "movl\t%esp,%ebp") + "db> \r\n" +
                     line(at(3) + "movl\t0x8(%ebp),%eax") + "db> "),
            std::string::npos)
      << out;
}
