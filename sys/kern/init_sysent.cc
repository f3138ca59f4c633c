// The system-call table.
// interim: the handlers of the built-in rows are not in the table yet; every
// row but the module rows holds `nosys`, and `nosys` only answers ENOSYS
// (the signal to the caller comes with the process code).

#include "sys/sysent.h"

#include "sys/errno.h"

extern "C" int nosys(struct thread *, void *) { return ENOSYS; }

namespace {

// Rows free for any module (lkmnosys) and rows reserved for known system
// calls that a module supplies (lkmressys), with their argument words.
struct module_row {
  int number;
  uint32_t narg;
  bool reserved;
};
constexpr module_row kModuleRows[] = {
    {169, 5, true}, {170, 6, true}, {171, 4, true}, {210, 1, false}, {211, 1, false}, {212, 1, false},
    {213, 1, false}, {214, 1, false}, {215, 1, false}, {216, 1, false}, {217, 1, false}, {218, 1, false},
    {219, 1, false}, {220, 4, true}, {221, 3, true}, {222, 3, true}, {224, 3, true}, {225, 2, true},
    {226, 4, true}, {227, 5, true}, {228, 3, true}, {229, 3, true}, {230, 1, true}, {231, 3, true},
    {314, 1, true}, {315, 3, true}, {316, 2, true}, {317, 1, true}, {318, 1, true}, {319, 1, true},
    {320, 4, true}, {359, 2, true}, {370, 1, true}, {400, 1, true}, {401, 1, true}, {402, 1, true},
    {403, 1, true}, {404, 2, true}, {405, 5, true}, {406, 1, true}, {407, 2, true}, {408, 1, true},
    {441, 2, true},
};

// Module rows run under Giant except the reserved rows 169-171, 220-231,
// 400-408 and 441.
constexpr bool giant_row(const module_row &r) {
  return !r.reserved || (r.number >= 314 && r.number <= 320) || r.number == 359 || r.number == 370;
}

constexpr struct sysent row(int n) {
  for (const module_row &r : kModuleRows)
    if (r.number == n) return {r.narg | (giant_row(r) ? 0u : SYF_MPSAFE), r.reserved ? lkmressys : lkmnosys, 0};
  return {0, nosys, 0};
}

}  // namespace

#define R8(n) row(n), row(n + 1), row(n + 2), row(n + 3), row(n + 4), row(n + 5), row(n + 6), row(n + 7)
#define R64(n) R8(n), R8(n + 8), R8(n + 16), R8(n + 24), R8(n + 32), R8(n + 40), R8(n + 48), R8(n + 56)

constinit struct sysent sysent[SYS_MAXSYSCALL] = {R64(0), R64(64), R64(128), R64(192), R64(256), R64(320), R64(384), R8(448)};
static_assert(448 + 8 == SYS_MAXSYSCALL);
