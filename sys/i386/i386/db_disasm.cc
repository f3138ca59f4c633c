// The debugger's instruction display: one line per i386 instruction in
// AT&T form (size suffix on the mnemonic, source before destination),
// with addresses and branch targets shown as symbols. Decoding is driven
// by tables: one record per opcode, group tables chosen by the ModR/M reg
// field, and the floating-point tables of the escape opcodes. Every byte is
// read through the debugger's fault-catching reads, so a bad address ends
// the command rather than the kernel.

#include "ddb/ddb.h"

#include "machine/db_machdep.h"

namespace {

// Size codes of a record.
constexpr short BYTE = 0;
constexpr short WORD = 1;
constexpr short LONG = 2;
constexpr short QUAD = 3;
constexpr short SNGL = 4;
constexpr short DBLR = 5;
constexpr short EXTR = 6;
constexpr short SDEP = 7;  // the name depends on the operand size
constexpr short NONE = 8;

// Operand codes.
constexpr int E = 1;      // general ModR/M operand
constexpr int Eind = 2;   // indirect jump or call target
constexpr int Ew = 3;     // ModR/M operand, word
constexpr int Eb = 4;     // ModR/M operand, byte
constexpr int R = 5;      // register in the reg field
constexpr int Rw = 6;     // word register in the reg field
constexpr int Ri = 7;     // register in the opcode's low bits
constexpr int S = 8;      // segment register in the reg field
constexpr int Si = 9;     // segment register in opcode bits 3-5
constexpr int A = 10;     // accumulator
constexpr int BX = 11;    // (%ebx) of xlat
constexpr int CL = 12;    // %cl
constexpr int DX = 13;    // %dx
constexpr int SI = 14;    // source string
constexpr int DI = 15;    // destination string
constexpr int CR = 16;    // control register
constexpr int DR = 17;    // debug register
constexpr int TR = 18;    // test register
constexpr int I = 19;     // immediate, unsigned
constexpr int Is = 20;    // immediate, signed
constexpr int Ib = 21;    // byte immediate, unsigned
constexpr int Ibs = 22;   // byte immediate, signed
constexpr int Iw = 23;    // word immediate
constexpr int O = 25;     // direct address
constexpr int Db = 26;    // byte displacement from the next instruction
constexpr int Dl = 27;    // displacement of the operand length
constexpr int o1 = 28;    // constant 1
constexpr int o3 = 29;    // constant 3
constexpr int OS = 30;    // far pointer: offset, then selector
constexpr int ST = 31;    // floating-point stack top
constexpr int STI = 32;   // floating-point stack register
constexpr int X = 33;     // extended floating-point operation
constexpr int XA = 34;    // floating-point operation on %ax
constexpr int El = 35;    // ModR/M operand, long
constexpr int Ril = 36;   // long register in the opcode's low bits
constexpr int Iba = 37;   // byte immediate left out when it is 10

constexpr int op1(int x) { return x; }
constexpr int op2(int x, int y) { return x | (y << 8); }
constexpr int op3(int x, int y, int z) { return x | (y << 8) | (z << 16); }

struct inst {
  const char *i_name;
  short i_has_modrm;
  short i_size;
  int i_mode;
  const void *i_extra;  // a group table, or the 32-bit name of a size-dependent record
};

struct finst {
  const char *f_name;
  int f_size;
  int f_rrmode;
  const void *f_rrname;  // an alternate name, or eight names by r/m
};

constexpr bool T = true;
constexpr bool F = false;

// Operand lengths in bytes by size code.
constexpr int db_lengths[] = {1, 2, 4, 8, 4, 8, 10};

constexpr const char *db_Grp6[] = {"sldt", "str", "lldt", "ltr", "verr", "verw", "", ""};
constexpr const char *db_Grp7[] = {"sgdt", "sidt", "lgdt", "lidt", "smsw", "", "lmsw", "invlpg"};
constexpr const char *db_Grp8[] = {"", "", "", "", "bt", "bts", "btr", "btc"};
constexpr const char *db_Grp9[] = {"", "cmpxchg8b", "", "", "", "", "", ""};
constexpr const char *db_Grp1[] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
constexpr const char *db_Grp2[] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "shl", "sar"};

constexpr inst db_Grp3[] = {
    {"test", T, NONE, op2(I, E), nullptr}, {"test", T, NONE, op2(I, E), nullptr},
    {"not", T, NONE, op1(E), nullptr},     {"neg", T, NONE, op1(E), nullptr},
    {"mul", T, NONE, op1(E), nullptr},     {"imul", T, NONE, op1(E), nullptr},
    {"div", T, NONE, op1(E), nullptr},     {"idiv", T, NONE, op1(E), nullptr},
};

constexpr inst db_Grp4[] = {
    {"inc", T, BYTE, op1(E), nullptr}, {"dec", T, BYTE, op1(E), nullptr}, {"", T, NONE, 0, nullptr},
    {"", T, NONE, 0, nullptr},         {"", T, NONE, 0, nullptr},         {"", T, NONE, 0, nullptr},
    {"", T, NONE, 0, nullptr},         {"", T, NONE, 0, nullptr},
};

constexpr inst db_Grp5[] = {
    {"inc", T, LONG, op1(E), nullptr},     {"dec", T, LONG, op1(E), nullptr},
    {"call", T, NONE, op1(Eind), nullptr}, {"lcall", T, NONE, op1(Eind), nullptr},
    {"jmp", T, NONE, op1(Eind), nullptr},  {"ljmp", T, NONE, op1(Eind), nullptr},
    {"push", T, LONG, op1(E), nullptr},    {"", T, NONE, 0, nullptr},
};

constexpr inst db_bad_inst = {"???", F, NONE, 0, nullptr};

// Two-byte opcodes 0x0f 0xNM, one row of sixteen by N.
constexpr inst db_inst_0f0x[] = {
    {"", T, NONE, op1(Ew), db_Grp6},   {"", T, NONE, op1(Ew), db_Grp7}, {"lar", T, LONG, op2(E, R), nullptr},
    {"lsl", T, LONG, op2(E, R), nullptr}, {"", F, NONE, 0, nullptr},    {"", F, NONE, 0, nullptr},
    {"clts", F, NONE, 0, nullptr},     {"", F, NONE, 0, nullptr},       {"invd", F, NONE, 0, nullptr},
    {"wbinvd", F, NONE, 0, nullptr},   {"", F, NONE, 0, nullptr},       {"ud2", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},         {"", F, NONE, 0, nullptr},       {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},
};

constexpr inst db_inst_0f2x[] = {
    {"mov", T, LONG, op2(CR, El), nullptr}, {"mov", T, LONG, op2(DR, El), nullptr},
    {"mov", T, LONG, op2(El, CR), nullptr}, {"mov", T, LONG, op2(El, DR), nullptr},
    {"mov", T, LONG, op2(TR, El), nullptr}, {"", F, NONE, 0, nullptr},
    {"mov", T, LONG, op2(El, TR), nullptr}, {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},              {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},              {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},              {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},              {"", F, NONE, 0, nullptr},
};

constexpr inst db_inst_0f3x[] = {
    {"wrmsr", F, NONE, 0, nullptr}, {"rdtsc", F, NONE, 0, nullptr}, {"rdmsr", F, NONE, 0, nullptr},
    {"rdpmc", F, NONE, 0, nullptr}, {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},      {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},
};

constexpr inst db_inst_0f8x[] = {
    {"jo", F, NONE, op1(Dl), nullptr}, {"jno", F, NONE, op1(Dl), nullptr}, {"jb", F, NONE, op1(Dl), nullptr},
    {"jae", F, NONE, op1(Dl), nullptr}, {"je", F, NONE, op1(Dl), nullptr}, {"jne", F, NONE, op1(Dl), nullptr},
    {"jbe", F, NONE, op1(Dl), nullptr}, {"ja", F, NONE, op1(Dl), nullptr}, {"js", F, NONE, op1(Dl), nullptr},
    {"jns", F, NONE, op1(Dl), nullptr}, {"jp", F, NONE, op1(Dl), nullptr}, {"jnp", F, NONE, op1(Dl), nullptr},
    {"jl", F, NONE, op1(Dl), nullptr}, {"jge", F, NONE, op1(Dl), nullptr}, {"jle", F, NONE, op1(Dl), nullptr},
    {"jg", F, NONE, op1(Dl), nullptr},
};

constexpr inst db_inst_0f9x[] = {
    {"seto", T, NONE, op1(Eb), nullptr}, {"setno", T, NONE, op1(Eb), nullptr},
    {"setb", T, NONE, op1(Eb), nullptr}, {"setae", T, NONE, op1(Eb), nullptr},
    {"sete", T, NONE, op1(Eb), nullptr}, {"setne", T, NONE, op1(Eb), nullptr},
    {"setbe", T, NONE, op1(Eb), nullptr}, {"seta", T, NONE, op1(Eb), nullptr},
    {"sets", T, NONE, op1(Eb), nullptr}, {"setns", T, NONE, op1(Eb), nullptr},
    {"setp", T, NONE, op1(Eb), nullptr}, {"setnp", T, NONE, op1(Eb), nullptr},
    {"setl", T, NONE, op1(Eb), nullptr}, {"setge", T, NONE, op1(Eb), nullptr},
    {"setle", T, NONE, op1(Eb), nullptr}, {"setg", T, NONE, op1(Eb), nullptr},
};

constexpr inst db_inst_0fax[] = {
    {"push", F, NONE, op1(Si), nullptr},        {"pop", F, NONE, op1(Si), nullptr},
    {"cpuid", F, NONE, 0, nullptr},             {"bt", T, LONG, op2(R, E), nullptr},
    {"shld", T, LONG, op3(Ib, R, E), nullptr},  {"shld", T, LONG, op3(CL, R, E), nullptr},
    {"", F, NONE, 0, nullptr},                  {"", F, NONE, 0, nullptr},
    {"push", F, NONE, op1(Si), nullptr},        {"pop", F, NONE, op1(Si), nullptr},
    {"rsm", F, NONE, 0, nullptr},               {"bts", T, LONG, op2(R, E), nullptr},
    {"shrd", T, LONG, op3(Ib, R, E), nullptr},  {"shrd", T, LONG, op3(CL, R, E), nullptr},
    {"", F, NONE, 0, nullptr},                  {"imul", T, LONG, op2(E, R), nullptr},
};

constexpr inst db_inst_0fbx[] = {
    {"cmpxchg", T, BYTE, op2(R, E), nullptr},    {"cmpxchg", T, LONG, op2(R, E), nullptr},
    {"lss", T, LONG, op2(E, R), nullptr},        {"btr", T, LONG, op2(R, E), nullptr},
    {"lfs", T, LONG, op2(E, R), nullptr},        {"lgs", T, LONG, op2(E, R), nullptr},
    {"movzbw", T, SDEP, op2(Eb, R), "movzbl"},   {"movzww", T, SDEP, op2(Ew, R), "movzwl"},
    {"", F, NONE, 0, nullptr},                   {"", F, NONE, 0, nullptr},
    {"", T, LONG, op2(Ib, E), db_Grp8},          {"btc", T, LONG, op2(R, E), nullptr},
    {"bsf", T, LONG, op2(E, R), nullptr},        {"bsr", T, LONG, op2(E, R), nullptr},
    {"movsbw", T, SDEP, op2(Eb, R), "movsbl"},   {"movsww", T, SDEP, op2(Ew, R), "movswl"},
};

constexpr inst db_inst_0fcx[] = {
    {"xadd", T, BYTE, op2(R, E), nullptr}, {"xadd", T, LONG, op2(R, E), nullptr},
    {"", F, NONE, 0, nullptr},             {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},             {"", F, NONE, 0, nullptr},
    {"", F, NONE, 0, nullptr},             {"", T, NONE, op1(E), db_Grp9},
    {"bswap", F, NONE, op1(Ril), nullptr}, {"bswap", F, NONE, op1(Ril), nullptr},
    {"bswap", F, NONE, op1(Ril), nullptr}, {"bswap", F, NONE, op1(Ril), nullptr},
    {"bswap", F, NONE, op1(Ril), nullptr}, {"bswap", F, NONE, op1(Ril), nullptr},
    {"bswap", F, NONE, op1(Ril), nullptr}, {"bswap", F, NONE, op1(Ril), nullptr},
};

constexpr const inst *db_inst_0f[] = {
    db_inst_0f0x, nullptr, db_inst_0f2x, db_inst_0f3x, nullptr,      nullptr,      nullptr,      nullptr,
    db_inst_0f8x, db_inst_0f9x, db_inst_0fax, db_inst_0fbx, db_inst_0fcx, nullptr, nullptr, nullptr,
};

// Names of the extended floating-point operations, by r/m.
constexpr const char *db_Esc92[] = {"fnop", "", "", "", "", "", "", ""};
constexpr const char *db_Esc94[] = {"fchs", "fabs", "", "", "ftst", "fxam", "", ""};
constexpr const char *db_Esc95[] = {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", ""};
constexpr const char *db_Esc96[] = {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1", "fdecstp", "fincstp"};
constexpr const char *db_Esc97[] = {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos"};
constexpr const char *db_Esca5[] = {"", "fucompp", "", "", "", "", "", ""};
constexpr const char *db_Escb4[] = {"fneni", "fndisi", "fnclex", "fninit", "fsetpm", "", "", ""};
constexpr const char *db_Esce3[] = {"", "fcompp", "", "", "", "", "", ""};
constexpr const char *db_Escf4[] = {"fnstsw", "", "", "", "", "", "", ""};

constexpr finst db_Esc8[] = {
    {"fadd", SNGL, op2(STI, ST), nullptr},  {"fmul", SNGL, op2(STI, ST), nullptr},
    {"fcom", SNGL, op1(STI), nullptr},      {"fcomp", SNGL, op1(STI), nullptr},
    {"fsub", SNGL, op2(STI, ST), nullptr},  {"fsubr", SNGL, op2(STI, ST), nullptr},
    {"fdiv", SNGL, op2(STI, ST), nullptr},  {"fdivr", SNGL, op2(STI, ST), nullptr},
};

constexpr finst db_Esc9[] = {
    {"fld", SNGL, op1(STI), nullptr},     {"", NONE, op1(STI), "fxch"},
    {"fst", SNGL, op1(X), db_Esc92},      {"fstp", SNGL, 0, nullptr},
    {"fldenv", NONE, op1(X), db_Esc94},   {"fldcw", NONE, op1(X), db_Esc95},
    {"fnstenv", NONE, op1(X), db_Esc96},  {"fnstcw", NONE, op1(X), db_Esc97},
};

constexpr finst db_Esca[] = {
    {"fiadd", LONG, 0, nullptr},  {"fimul", LONG, 0, nullptr},          {"ficom", LONG, 0, nullptr},
    {"ficomp", LONG, 0, nullptr}, {"fisub", LONG, 0, nullptr},          {"fisubr", LONG, op1(X), db_Esca5},
    {"fidiv", LONG, 0, nullptr},  {"fidivr", LONG, 0, nullptr},
};

constexpr finst db_Escb[] = {
    {"fild", LONG, 0, nullptr},  {"", NONE, 0, nullptr},   {"fist", LONG, 0, nullptr},
    {"fistp", LONG, 0, nullptr}, {"", WORD, op1(X), db_Escb4}, {"fld", EXTR, 0, nullptr},
    {"", WORD, 0, nullptr},      {"fstp", EXTR, 0, nullptr},
};

constexpr finst db_Escc[] = {
    {"fadd", DBLR, op2(ST, STI), nullptr},   {"fmul", DBLR, op2(ST, STI), nullptr},
    {"fcom", DBLR, 0, nullptr},              {"fcomp", DBLR, 0, nullptr},
    {"fsub", DBLR, op2(ST, STI), "fsubr"},   {"fsubr", DBLR, op2(ST, STI), "fsub"},
    {"fdiv", DBLR, op2(ST, STI), "fdivr"},   {"fdivr", DBLR, op2(ST, STI), "fdiv"},
};

constexpr finst db_Escd[] = {
    {"fld", DBLR, op1(STI), "ffree"},   {"", NONE, 0, nullptr},
    {"fst", DBLR, op1(STI), nullptr},   {"fstp", DBLR, op1(STI), nullptr},
    {"frstor", NONE, op1(STI), "fucom"}, {"", NONE, op1(STI), "fucomp"},
    {"fnsave", NONE, 0, nullptr},       {"fnstsw", NONE, 0, nullptr},
};

constexpr finst db_Esce[] = {
    {"fiadd", WORD, op2(ST, STI), "faddp"},   {"fimul", WORD, op2(ST, STI), "fmulp"},
    {"ficom", WORD, 0, nullptr},              {"ficomp", WORD, op1(X), db_Esce3},
    {"fisub", WORD, op2(ST, STI), "fsubrp"},  {"fisubr", WORD, op2(ST, STI), "fsubp"},
    {"fidiv", WORD, op2(ST, STI), "fdivrp"},  {"fidivr", WORD, op2(ST, STI), "fdivp"},
};

constexpr finst db_Escf[] = {
    {"fild", WORD, 0, nullptr},  {"", NONE, 0, nullptr},          {"fist", WORD, 0, nullptr},
    {"fistp", WORD, 0, nullptr}, {"fbld", NONE, op1(XA), db_Escf4}, {"fild", QUAD, 0, nullptr},
    {"fbstp", NONE, 0, nullptr}, {"fistp", QUAD, 0, nullptr},
};

constexpr const finst *db_Esc_inst[] = {db_Esc8, db_Esc9, db_Esca, db_Escb, db_Escc, db_Escd, db_Esce, db_Escf};

constexpr inst db_inst_table[256] = {
    /*00*/ {"add", T, BYTE, op2(R, E), nullptr},
    /*01*/ {"add", T, LONG, op2(R, E), nullptr},
    /*02*/ {"add", T, BYTE, op2(E, R), nullptr},
    /*03*/ {"add", T, LONG, op2(E, R), nullptr},
    /*04*/ {"add", F, BYTE, op2(I, A), nullptr},
    /*05*/ {"add", F, LONG, op2(Is, A), nullptr},
    /*06*/ {"push", F, NONE, op1(Si), nullptr},
    /*07*/ {"pop", F, NONE, op1(Si), nullptr},
    /*08*/ {"or", T, BYTE, op2(R, E), nullptr},
    /*09*/ {"or", T, LONG, op2(R, E), nullptr},
    /*0a*/ {"or", T, BYTE, op2(E, R), nullptr},
    /*0b*/ {"or", T, LONG, op2(E, R), nullptr},
    /*0c*/ {"or", F, BYTE, op2(I, A), nullptr},
    /*0d*/ {"or", F, LONG, op2(I, A), nullptr},
    /*0e*/ {"push", F, NONE, op1(Si), nullptr},
    /*0f*/ {"", F, NONE, 0, nullptr},

    /*10*/ {"adc", T, BYTE, op2(R, E), nullptr},
    /*11*/ {"adc", T, LONG, op2(R, E), nullptr},
    /*12*/ {"adc", T, BYTE, op2(E, R), nullptr},
    /*13*/ {"adc", T, LONG, op2(E, R), nullptr},
    /*14*/ {"adc", F, BYTE, op2(I, A), nullptr},
    /*15*/ {"adc", F, LONG, op2(Is, A), nullptr},
    /*16*/ {"push", F, NONE, op1(Si), nullptr},
    /*17*/ {"pop", F, NONE, op1(Si), nullptr},
    /*18*/ {"sbb", T, BYTE, op2(R, E), nullptr},
    /*19*/ {"sbb", T, LONG, op2(R, E), nullptr},
    /*1a*/ {"sbb", T, BYTE, op2(E, R), nullptr},
    /*1b*/ {"sbb", T, LONG, op2(E, R), nullptr},
    /*1c*/ {"sbb", F, BYTE, op2(I, A), nullptr},
    /*1d*/ {"sbb", F, LONG, op2(Is, A), nullptr},
    /*1e*/ {"push", F, NONE, op1(Si), nullptr},
    /*1f*/ {"pop", F, NONE, op1(Si), nullptr},

    /*20*/ {"and", T, BYTE, op2(R, E), nullptr},
    /*21*/ {"and", T, LONG, op2(R, E), nullptr},
    /*22*/ {"and", T, BYTE, op2(E, R), nullptr},
    /*23*/ {"and", T, LONG, op2(E, R), nullptr},
    /*24*/ {"and", F, BYTE, op2(I, A), nullptr},
    /*25*/ {"and", F, LONG, op2(I, A), nullptr},
    /*26*/ {"", F, NONE, 0, nullptr},
    /*27*/ {"daa", F, NONE, 0, nullptr},
    /*28*/ {"sub", T, BYTE, op2(R, E), nullptr},
    /*29*/ {"sub", T, LONG, op2(R, E), nullptr},
    /*2a*/ {"sub", T, BYTE, op2(E, R), nullptr},
    /*2b*/ {"sub", T, LONG, op2(E, R), nullptr},
    /*2c*/ {"sub", F, BYTE, op2(I, A), nullptr},
    /*2d*/ {"sub", F, LONG, op2(Is, A), nullptr},
    /*2e*/ {"", F, NONE, 0, nullptr},
    /*2f*/ {"das", F, NONE, 0, nullptr},

    /*30*/ {"xor", T, BYTE, op2(R, E), nullptr},
    /*31*/ {"xor", T, LONG, op2(R, E), nullptr},
    /*32*/ {"xor", T, BYTE, op2(E, R), nullptr},
    /*33*/ {"xor", T, LONG, op2(E, R), nullptr},
    /*34*/ {"xor", F, BYTE, op2(I, A), nullptr},
    /*35*/ {"xor", F, LONG, op2(I, A), nullptr},
    /*36*/ {"", F, NONE, 0, nullptr},
    /*37*/ {"aaa", F, NONE, 0, nullptr},
    /*38*/ {"cmp", T, BYTE, op2(R, E), nullptr},
    /*39*/ {"cmp", T, LONG, op2(R, E), nullptr},
    /*3a*/ {"cmp", T, BYTE, op2(E, R), nullptr},
    /*3b*/ {"cmp", T, LONG, op2(E, R), nullptr},
    /*3c*/ {"cmp", F, BYTE, op2(I, A), nullptr},
    /*3d*/ {"cmp", F, LONG, op2(Is, A), nullptr},
    /*3e*/ {"", F, NONE, 0, nullptr},
    /*3f*/ {"aas", F, NONE, 0, nullptr},

    /*40*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*41*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*42*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*43*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*44*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*45*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*46*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*47*/ {"inc", F, LONG, op1(Ri), nullptr},
    /*48*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*49*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4a*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4b*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4c*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4d*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4e*/ {"dec", F, LONG, op1(Ri), nullptr},
    /*4f*/ {"dec", F, LONG, op1(Ri), nullptr},

    /*50*/ {"push", F, LONG, op1(Ri), nullptr},
    /*51*/ {"push", F, LONG, op1(Ri), nullptr},
    /*52*/ {"push", F, LONG, op1(Ri), nullptr},
    /*53*/ {"push", F, LONG, op1(Ri), nullptr},
    /*54*/ {"push", F, LONG, op1(Ri), nullptr},
    /*55*/ {"push", F, LONG, op1(Ri), nullptr},
    /*56*/ {"push", F, LONG, op1(Ri), nullptr},
    /*57*/ {"push", F, LONG, op1(Ri), nullptr},
    /*58*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*59*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5a*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5b*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5c*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5d*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5e*/ {"pop", F, LONG, op1(Ri), nullptr},
    /*5f*/ {"pop", F, LONG, op1(Ri), nullptr},

    /*60*/ {"pusha", F, LONG, 0, nullptr},
    /*61*/ {"popa", F, LONG, 0, nullptr},
    /*62*/ {"bound", T, LONG, op2(R, E), nullptr},
    /*63*/ {"arpl", T, NONE, op2(Rw, Ew), nullptr},
    /*64*/ {"", F, NONE, 0, nullptr},
    /*65*/ {"", F, NONE, 0, nullptr},
    /*66*/ {"", F, NONE, 0, nullptr},
    /*67*/ {"", F, NONE, 0, nullptr},
    /*68*/ {"push", F, LONG, op1(I), nullptr},
    /*69*/ {"imul", T, LONG, op3(I, E, R), nullptr},
    /*6a*/ {"push", F, LONG, op1(Ibs), nullptr},
    /*6b*/ {"imul", T, LONG, op3(Ibs, E, R), nullptr},
    /*6c*/ {"ins", F, BYTE, op2(DX, DI), nullptr},
    /*6d*/ {"ins", F, LONG, op2(DX, DI), nullptr},
    /*6e*/ {"outs", F, BYTE, op2(SI, DX), nullptr},
    /*6f*/ {"outs", F, LONG, op2(SI, DX), nullptr},

    /*70*/ {"jo", F, NONE, op1(Db), nullptr},
    /*71*/ {"jno", F, NONE, op1(Db), nullptr},
    /*72*/ {"jb", F, NONE, op1(Db), nullptr},
    /*73*/ {"jae", F, NONE, op1(Db), nullptr},
    /*74*/ {"je", F, NONE, op1(Db), nullptr},
    /*75*/ {"jne", F, NONE, op1(Db), nullptr},
    /*76*/ {"jbe", F, NONE, op1(Db), nullptr},
    /*77*/ {"ja", F, NONE, op1(Db), nullptr},
    /*78*/ {"js", F, NONE, op1(Db), nullptr},
    /*79*/ {"jns", F, NONE, op1(Db), nullptr},
    /*7a*/ {"jp", F, NONE, op1(Db), nullptr},
    /*7b*/ {"jnp", F, NONE, op1(Db), nullptr},
    /*7c*/ {"jl", F, NONE, op1(Db), nullptr},
    /*7d*/ {"jge", F, NONE, op1(Db), nullptr},
    /*7e*/ {"jle", F, NONE, op1(Db), nullptr},
    /*7f*/ {"jg", F, NONE, op1(Db), nullptr},

    /*80*/ {"", T, BYTE, op2(I, E), db_Grp1},
    /*81*/ {"", T, LONG, op2(I, E), db_Grp1},
    /*82*/ {"", T, BYTE, op2(I, E), db_Grp1},
    /*83*/ {"", T, LONG, op2(Ibs, E), db_Grp1},
    /*84*/ {"test", T, BYTE, op2(R, E), nullptr},
    /*85*/ {"test", T, LONG, op2(R, E), nullptr},
    /*86*/ {"xchg", T, BYTE, op2(R, E), nullptr},
    /*87*/ {"xchg", T, LONG, op2(R, E), nullptr},
    /*88*/ {"mov", T, BYTE, op2(R, E), nullptr},
    /*89*/ {"mov", T, LONG, op2(R, E), nullptr},
    /*8a*/ {"mov", T, BYTE, op2(E, R), nullptr},
    /*8b*/ {"mov", T, LONG, op2(E, R), nullptr},
    /*8c*/ {"mov", T, NONE, op2(S, E), nullptr},
    /*8d*/ {"lea", T, LONG, op2(E, R), nullptr},
    /*8e*/ {"mov", T, NONE, op2(E, S), nullptr},
    /*8f*/ {"pop", T, LONG, op1(E), nullptr},

    /*90*/ {"nop", F, NONE, 0, nullptr},
    /*91*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*92*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*93*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*94*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*95*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*96*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*97*/ {"xchg", F, LONG, op2(A, Ri), nullptr},
    /*98*/ {"cbw", F, SDEP, 0, "cwde"},
    /*99*/ {"cwd", F, SDEP, 0, "cdq"},
    /*9a*/ {"lcall", F, NONE, op1(OS), nullptr},
    /*9b*/ {"wait", F, NONE, 0, nullptr},
    /*9c*/ {"pushf", F, LONG, 0, nullptr},
    /*9d*/ {"popf", F, LONG, 0, nullptr},
    /*9e*/ {"sahf", F, NONE, 0, nullptr},
    /*9f*/ {"lahf", F, NONE, 0, nullptr},

    /*a0*/ {"mov", F, BYTE, op2(O, A), nullptr},
    /*a1*/ {"mov", F, LONG, op2(O, A), nullptr},
    /*a2*/ {"mov", F, BYTE, op2(A, O), nullptr},
    /*a3*/ {"mov", F, LONG, op2(A, O), nullptr},
    /*a4*/ {"movs", F, BYTE, op2(SI, DI), nullptr},
    /*a5*/ {"movs", F, LONG, op2(SI, DI), nullptr},
    /*a6*/ {"cmps", F, BYTE, op2(DI, SI), nullptr},
    /*a7*/ {"cmps", F, LONG, op2(DI, SI), nullptr},
    /*a8*/ {"test", F, BYTE, op2(I, A), nullptr},
    /*a9*/ {"test", F, LONG, op2(I, A), nullptr},
    /*aa*/ {"stos", F, BYTE, op2(A, DI), nullptr},
    /*ab*/ {"stos", F, LONG, op2(A, DI), nullptr},
    /*ac*/ {"lods", F, BYTE, op2(SI, A), nullptr},
    /*ad*/ {"lods", F, LONG, op2(SI, A), nullptr},
    /*ae*/ {"scas", F, BYTE, op2(DI, A), nullptr},
    /*af*/ {"scas", F, LONG, op2(DI, A), nullptr},

    /*b0*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b1*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b2*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b3*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b4*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b5*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b6*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b7*/ {"mov", F, BYTE, op2(I, Ri), nullptr},
    /*b8*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*b9*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*ba*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*bb*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*bc*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*bd*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*be*/ {"mov", F, LONG, op2(I, Ri), nullptr},
    /*bf*/ {"mov", F, LONG, op2(I, Ri), nullptr},

    /*c0*/ {"", T, BYTE, op2(Ib, E), db_Grp2},
    /*c1*/ {"", T, LONG, op2(Ib, E), db_Grp2},
    /*c2*/ {"ret", F, NONE, op1(Iw), nullptr},
    /*c3*/ {"ret", F, NONE, 0, nullptr},
    /*c4*/ {"les", T, LONG, op2(E, R), nullptr},
    /*c5*/ {"lds", T, LONG, op2(E, R), nullptr},
    /*c6*/ {"mov", T, BYTE, op2(I, E), nullptr},
    /*c7*/ {"mov", T, LONG, op2(I, E), nullptr},
    /*c8*/ {"enter", F, NONE, op2(Iw, Ib), nullptr},
    /*c9*/ {"leave", F, NONE, 0, nullptr},
    /*ca*/ {"lret", F, NONE, op1(Iw), nullptr},
    /*cb*/ {"lret", F, NONE, 0, nullptr},
    /*cc*/ {"int", F, NONE, op1(o3), nullptr},
    /*cd*/ {"int", F, NONE, op1(Ib), nullptr},
    /*ce*/ {"into", F, NONE, 0, nullptr},
    /*cf*/ {"iret", F, NONE, 0, nullptr},

    /*d0*/ {"", T, BYTE, op2(o1, E), db_Grp2},
    /*d1*/ {"", T, LONG, op2(o1, E), db_Grp2},
    /*d2*/ {"", T, BYTE, op2(CL, E), db_Grp2},
    /*d3*/ {"", T, LONG, op2(CL, E), db_Grp2},
    /*d4*/ {"aam", F, NONE, op1(Iba), nullptr},
    /*d5*/ {"aad", F, NONE, op1(Iba), nullptr},
    /*d6*/ {".byte\t0xd6", F, NONE, 0, nullptr},
    /*d7*/ {"xlat", F, BYTE, op1(BX), nullptr},
    /*d8*/ {"", T, NONE, 0, db_Esc8},
    /*d9*/ {"", T, NONE, 0, db_Esc9},
    /*da*/ {"", T, NONE, 0, db_Esca},
    /*db*/ {"", T, NONE, 0, db_Escb},
    /*dc*/ {"", T, NONE, 0, db_Escc},
    /*dd*/ {"", T, NONE, 0, db_Escd},
    /*de*/ {"", T, NONE, 0, db_Esce},
    /*df*/ {"", T, NONE, 0, db_Escf},

    /*e0*/ {"loopne", F, NONE, op1(Db), nullptr},
    /*e1*/ {"loope", F, NONE, op1(Db), nullptr},
    /*e2*/ {"loop", F, NONE, op1(Db), nullptr},
    /*e3*/ {"jcxz", F, SDEP, op1(Db), "jecxz"},
    /*e4*/ {"in", F, BYTE, op2(Ib, A), nullptr},
    /*e5*/ {"in", F, LONG, op2(Ib, A), nullptr},
    /*e6*/ {"out", F, BYTE, op2(A, Ib), nullptr},
    /*e7*/ {"out", F, LONG, op2(A, Ib), nullptr},
    /*e8*/ {"call", F, NONE, op1(Dl), nullptr},
    /*e9*/ {"jmp", F, NONE, op1(Dl), nullptr},
    /*ea*/ {"ljmp", F, NONE, op1(OS), nullptr},
    /*eb*/ {"jmp", F, NONE, op1(Db), nullptr},
    /*ec*/ {"in", F, BYTE, op2(DX, A), nullptr},
    /*ed*/ {"in", F, LONG, op2(DX, A), nullptr},
    /*ee*/ {"out", F, BYTE, op2(A, DX), nullptr},
    /*ef*/ {"out", F, LONG, op2(A, DX), nullptr},

    /*f0*/ {"", F, NONE, 0, nullptr},
    /*f1*/ {".byte\t0xf1", F, NONE, 0, nullptr},
    /*f2*/ {"", F, NONE, 0, nullptr},
    /*f3*/ {"", F, NONE, 0, nullptr},
    /*f4*/ {"hlt", F, NONE, 0, nullptr},
    /*f5*/ {"cmc", F, NONE, 0, nullptr},
    /*f6*/ {"", T, BYTE, 0, db_Grp3},
    /*f7*/ {"", T, LONG, 0, db_Grp3},
    /*f8*/ {"clc", F, NONE, 0, nullptr},
    /*f9*/ {"stc", F, NONE, 0, nullptr},
    /*fa*/ {"cli", F, NONE, 0, nullptr},
    /*fb*/ {"sti", F, NONE, 0, nullptr},
    /*fc*/ {"cld", F, NONE, 0, nullptr},
    /*fd*/ {"std", F, NONE, 0, nullptr},
    /*fe*/ {"", T, NONE, 0, db_Grp4},
    /*ff*/ {"", T, NONE, 0, db_Grp5},
};

// Register names: byte, word and long rows by register number.
constexpr const char *db_reg[3][8] = {
    {"%al", "%cl", "%dl", "%bl", "%ah", "%ch", "%dh", "%bh"},
    {"%ax", "%cx", "%dx", "%bx", "%sp", "%bp", "%si", "%di"},
    {"%eax", "%ecx", "%edx", "%ebx", "%esp", "%ebp", "%esi", "%edi"},
};
constexpr const char *db_seg_reg[8] = {"%es", "%cs", "%ss", "%ds", "%fs", "%gs", "", ""};
// The base registers of 16-bit addressing, by r/m.
constexpr const char *db_index_reg_16[8] = {"%bx,%si", "%bx,%di", "%bp,%si", "%bp,%di",
                                            "%si",     "%di",     "%bp",     "%bx"};

constexpr int f_mod(int byte) { return (byte >> 6) & 0x3; }
constexpr int f_reg(int byte) { return (byte >> 3) & 0x7; }
constexpr int f_rm(int byte) { return byte & 0x7; }
constexpr int sib_ss(int byte) { return (byte >> 6) & 0x3; }
constexpr int sib_index(int byte) { return (byte >> 3) & 0x7; }
constexpr int sib_base(int byte) { return byte & 0x7; }

// A decoded ModR/M operand: a register number, or a memory address.
struct i_addr {
  bool is_reg;
  int32_t disp;       // the displacement, or the register number
  const char *base;   // NULL: no base register
  const char *index;  // NULL: no index register
  int ss;
};

// The decoder's view of the operand size: the row of db_reg it names.
int reg_row(int size) { return size == BYTE ? 0 : size == WORD ? 1 : 2; }

int32_t get_value(db_addr_t loc, int len, bool is_signed) {
  return db_value32(db_get_value(loc, len, is_signed));
}

// Decodes the ModR/M operand (and its SIB byte and displacement) after the
// ModR/M byte at loc; returns the address past them.
db_addr_t db_read_address(db_addr_t loc, bool short_addr, int regmodrm, i_addr *addrp) {
  int mod = f_mod(regmodrm);
  int rm = f_rm(regmodrm);
  loc += 1;  // the ModR/M byte itself
  if (mod == 3) {
    addrp->is_reg = true;
    addrp->disp = rm;
    return loc;
  }
  addrp->is_reg = false;
  addrp->index = nullptr;
  addrp->ss = 0;

  if (short_addr) {
    switch (mod) {
      case 0:
        if (rm == 6) {
          addrp->disp = get_value(loc, 2, false);
          loc += 2;
          addrp->base = nullptr;
        } else {
          addrp->disp = 0;
          addrp->base = db_index_reg_16[rm];
        }
        break;
      case 1:
        addrp->disp = get_value(loc, 1, true) & 0xffff;
        loc += 1;
        addrp->base = db_index_reg_16[rm];
        break;
      default:
        addrp->disp = get_value(loc, 2, false);
        loc += 2;
        addrp->base = db_index_reg_16[rm];
        break;
    }
    return loc;
  }

  if (rm == 4) {
    int sib = get_value(loc, 1, false);
    loc += 1;
    rm = sib_base(sib);
    if (sib_index(sib) != 4) addrp->index = db_reg[2][sib_index(sib)];
    addrp->ss = sib_ss(sib);
  }
  switch (mod) {
    case 0:
      if (rm == 5) {
        addrp->disp = get_value(loc, 4, false);
        loc += 4;
        addrp->base = nullptr;
      } else {
        addrp->disp = 0;
        addrp->base = db_reg[2][rm];
      }
      break;
    case 1:
      addrp->disp = get_value(loc, 1, true);
      loc += 1;
      addrp->base = db_reg[2][rm];
      break;
    default:
      addrp->disp = get_value(loc, 4, false);
      loc += 4;
      addrp->base = db_reg[2][rm];
      break;
  }
  return loc;
}

void db_print_address(const char *seg, int size, const i_addr *addrp) {
  if (addrp->is_reg) {
    db_printf("%s", db_reg[reg_row(size)][addrp->disp]);
    return;
  }
  if (seg != nullptr) db_printf("%s:", seg);
  db_printsym(addrp->disp, DB_STGY_ANY);
  if (addrp->base != nullptr || addrp->index != nullptr) {
    db_printf("(");
    if (addrp->base != nullptr) db_printf("%s", addrp->base);
    if (addrp->index != nullptr) db_printf(",%s,%d", addrp->index, 1 << addrp->ss);
    db_printf(")");
  }
}

// The suffix of a floating-point memory operand's size.
const char *fp_suffix(int size) {
  switch (size) {
    case WORD: return "s";
    case LONG: return "l";
    case QUAD: return "q";
    case SNGL: return "s";
    case DBLR: return "l";
    case EXTR: return "t";
    default: return "";
  }
}

// Decodes the floating-point escape opcode, whose ModR/M byte is at loc.
db_addr_t db_disasm_esc(db_addr_t loc, int opcode, bool short_addr, const char *seg) {
  int regmodrm = get_value(loc, 1, false);
  const finst *fp = &db_Esc_inst[opcode - 0xd8][f_reg(regmodrm)];

  if (f_mod(regmodrm) != 3) {
    if (*fp->f_name == '\0') {
      db_printf("<bad instruction>");
      return loc + 1;
    }
    i_addr address;
    loc = db_read_address(loc, short_addr, regmodrm, &address);
    db_printf("%s%s\t", fp->f_name, fp_suffix(fp->f_size));
    db_print_address(seg, BYTE, &address);
    return loc;
  }

  loc += 1;
  const char *name = fp->f_rrname != nullptr ? static_cast<const char *>(fp->f_rrname) : fp->f_name;
  switch (fp->f_rrmode) {
    case op2(ST, STI):
      if (*name == '\0') break;
      db_printf("%s\t%%st,%%st(%d)", name, f_rm(regmodrm));
      return loc;
    case op2(STI, ST):
      if (*name == '\0') break;
      db_printf("%s\t%%st(%d),%%st", name, f_rm(regmodrm));
      return loc;
    case op1(STI):
      if (*name == '\0') break;
      db_printf("%s\t%%st(%d)", name, f_rm(regmodrm));
      return loc;
    case op1(X):
      name = static_cast<const char *const *>(fp->f_rrname)[f_rm(regmodrm)];
      if (*name == '\0') break;
      db_printf("%s", name);
      return loc;
    case op1(XA):
      name = static_cast<const char *const *>(fp->f_rrname)[f_rm(regmodrm)];
      if (*name == '\0') break;
      db_printf("%s\t%%ax", name);
      return loc;
    default:
      break;
  }
  db_printf("<bad instruction>");
  return loc;
}

bool is_name_group(const void *extra) {
  return extra == db_Grp1 || extra == db_Grp2 || extra == db_Grp6 || extra == db_Grp7 || extra == db_Grp8 ||
         extra == db_Grp9;
}

}  // namespace

extern "C" db_addr_t db_disasm(db_addr_t loc, bool altfmt) {
  (void)altfmt;  // one output form on this processor
  int size = LONG;
  bool short_addr = false;
  const char *seg = nullptr;

  int opcode = get_value(loc, 1, false);
  for (bool prefix = true; prefix;) {
    switch (opcode) {
      case 0x66: size = WORD; break;
      case 0x67: short_addr = true; break;
      case 0x26: seg = "%es"; break;
      case 0x2e: seg = "%cs"; break;
      case 0x36: seg = "%ss"; break;
      case 0x3e: seg = "%ds"; break;
      case 0x64: seg = "%fs"; break;
      case 0x65: seg = "%gs"; break;
      case 0xf0: db_printf("lock "); break;
      case 0xf2: db_printf("repne "); break;
      case 0xf3: db_printf("repe "); break;
      default: prefix = false; break;
    }
    if (prefix) {
      loc += 1;
      opcode = get_value(loc, 1, false);
    }
  }
  loc += 1;  // the opcode

  if (opcode >= 0xd8 && opcode <= 0xdf) {
    loc = db_disasm_esc(loc, opcode, short_addr, seg);
    db_printf("\n");
    return loc;
  }

  const struct inst *ip;
  if (opcode == 0x0f) {
    opcode = get_value(loc, 1, false);
    loc += 1;
    const struct inst *row = db_inst_0f[opcode >> 4];
    ip = row != nullptr ? &row[opcode & 0xf] : &db_bad_inst;
  } else {
    ip = &db_inst_table[opcode];
  }

  int regmodrm = 0;
  i_addr address = {};
  if (ip->i_has_modrm) {
    regmodrm = get_value(loc, 1, false);
    loc = db_read_address(loc, short_addr, regmodrm, &address);
  }

  const char *i_name = ip->i_name;
  int i_size = ip->i_size;
  int i_mode = ip->i_mode;
  if (is_name_group(ip->i_extra)) {
    i_name = static_cast<const char *const *>(ip->i_extra)[f_reg(regmodrm)];
  } else if (ip->i_extra == db_Grp3) {
    const struct inst *g = &db_Grp3[f_reg(regmodrm)];
    i_name = g->i_name;
    i_mode = g->i_mode;
  } else if (ip->i_extra == db_Grp4 || ip->i_extra == db_Grp5) {
    const struct inst *g = &static_cast<const struct inst *>(ip->i_extra)[f_reg(regmodrm)];
    i_name = g->i_name;
    i_mode = g->i_mode;
    i_size = g->i_size;
  }

  if (i_size == SDEP) {
    db_printf("%s", size == WORD ? i_name : static_cast<const char *>(ip->i_extra));
  } else {
    db_printf("%s", i_name);
    switch (i_size) {
      case BYTE:
        db_printf("b");
        size = BYTE;
        break;
      case WORD:
        db_printf("w");
        size = WORD;
        break;
      case LONG:
        db_printf(size == WORD ? "w" : "l");
        break;
      default:
        break;
    }
  }
  db_printf("\t");

  for (bool first = true; i_mode != 0; i_mode >>= 8, first = false) {
    if (!first) db_printf(",");
    int32_t imm, imm2, displ;
    int len;
    switch (i_mode & 0xff) {
      case E:
        db_print_address(seg, size, &address);
        break;
      case Eind:
        db_printf("*");
        db_print_address(seg, size, &address);
        break;
      case El:
        db_print_address(seg, LONG, &address);
        break;
      case Ew:
        db_print_address(seg, WORD, &address);
        break;
      case Eb:
        db_print_address(seg, BYTE, &address);
        break;
      case R:
        db_printf("%s", db_reg[reg_row(size)][f_reg(regmodrm)]);
        break;
      case Rw:
        db_printf("%s", db_reg[1][f_reg(regmodrm)]);
        break;
      case Ri:
        db_printf("%s", db_reg[reg_row(size)][f_rm(opcode)]);
        break;
      case Ril:
        db_printf("%s", db_reg[2][f_rm(opcode)]);
        break;
      case S:
        db_printf("%s", db_seg_reg[f_reg(regmodrm)]);
        break;
      case Si:
        db_printf("%s", db_seg_reg[f_reg(opcode)]);
        break;
      case A:
        db_printf("%s", db_reg[reg_row(size)][0]);
        break;
      case BX:
        if (seg != nullptr) db_printf("%s:", seg);
        db_printf("(%s)", short_addr ? "%bx" : "%ebx");
        break;
      case CL:
        db_printf("%%cl");
        break;
      case DX:
        db_printf("%%dx");
        break;
      case SI:
        if (seg != nullptr) db_printf("%s:", seg);
        db_printf("(%s)", short_addr ? "%si" : "%esi");
        break;
      case DI:
        db_printf("%%es:(%s)", short_addr ? "%di" : "%edi");
        break;
      case CR:
        db_printf("%%cr%d", f_reg(regmodrm));
        break;
      case DR:
        db_printf("%%dr%d", f_reg(regmodrm));
        break;
      case TR:
        db_printf("%%tr%d", f_reg(regmodrm));
        break;
      case I:
        len = db_lengths[size];
        imm = get_value(loc, len, false);
        loc += static_cast<db_addr_t>(len);
        db_printf("$%#r", imm);
        break;
      case Is:
        len = db_lengths[size];
        imm = get_value(loc, len, true);
        loc += static_cast<db_addr_t>(len);
        db_printf("$%+#r", imm);
        break;
      case Ib:
        imm = get_value(loc, 1, false);
        loc += 1;
        db_printf("$%#r", imm);
        break;
      case Iba:
        imm = get_value(loc, 1, false);
        loc += 1;
        if (imm != 0x0a) db_printf("$%#r", imm);
        break;
      case Ibs:
        imm = get_value(loc, 1, true);
        if (size == WORD) imm &= 0xffff;
        loc += 1;
        db_printf("$%+#r", imm);
        break;
      case Iw:
        imm = get_value(loc, 2, false);
        loc += 2;
        db_printf("$%#r", imm);
        break;
      case O:
        len = short_addr ? 2 : 4;
        displ = get_value(loc, len, false);
        loc += static_cast<db_addr_t>(len);
        if (seg != nullptr)
          db_printf("%s:%+#r", seg, displ);
        else
          db_printsym(displ, DB_STGY_ANY);
        break;
      case Db:
        displ = get_value(loc, 1, true);
        loc += 1;
        displ = static_cast<int32_t>(static_cast<uint32_t>(displ) + static_cast<uint32_t>(loc));
        if (size == WORD) displ &= 0xffff;
        db_printsym(displ, DB_STGY_XTRN);
        break;
      case Dl:
        len = db_lengths[size];
        displ = get_value(loc, len, true);
        loc += static_cast<db_addr_t>(len);
        displ = static_cast<int32_t>(static_cast<uint32_t>(displ) + static_cast<uint32_t>(loc));
        if (size == WORD) displ &= 0xffff;
        db_printsym(displ, DB_STGY_XTRN);
        break;
      case o1:
        db_printf("$1");
        break;
      case o3:
        db_printf("$3");
        break;
      case OS:
        len = db_lengths[size];
        imm = get_value(loc, len, false);
        loc += static_cast<db_addr_t>(len);
        imm2 = get_value(loc, 2, false);
        loc += 2;
        db_printf("$%#r,%#r", imm2, imm);
        break;
      default:
        break;
    }
  }
  db_printf("\n");
  return loc;
}
