#pragma once
// Device hints: "hint.<driver>.<unit>.<resource>=<value>" texts that
// describe devices probing cannot find. Results are 0, ENOENT (no such hint)
// or EFTYPE (the value is not a number).

#include "sys/cdefs.h"
#include "sys/types.h"

__BEGIN_DECLS
// 0: hints from the environment only; 1: the compiled table only; 2: the
// environment when it holds any hint, else the compiled table.
extern int hintmode;
extern char static_hints[];

[[nodiscard]] int resource_int_value(const char *name, int unit, const char *resname, int *result);
[[nodiscard]] int resource_long_value(const char *name, int unit, const char *resname, long *result);
[[nodiscard]] int resource_string_value(const char *name, int unit, const char *resname,
                                        const char **result);
int resource_disabled(const char *name, int unit);
// Next hint, after the text the anchor names, with that resource and value
// (either may be NULL); the anchor starts at 0 and moves past each match.
[[nodiscard]] int resource_find_match(int *anchor, const char **name, int *unit, const char *resname,
                                      const char *value);
[[nodiscard]] int resource_find_dev(int *anchor, const char *name, int *unit, const char *resname,
                                    const char *value);

// For tests only: the next search chooses its source again.
void hints_test_reset(void);
__END_DECLS
