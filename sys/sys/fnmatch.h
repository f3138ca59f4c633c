#pragma once
// Shell-pattern matching flags and result.

#define FNM_NOMATCH 1        // fnmatch found no match
#define FNM_NOESCAPE 0x01    // backslash is an ordinary character
#define FNM_PATHNAME 0x02    // a slash matches only a slash
#define FNM_PERIOD 0x04      // a leading period matches only a period
#define FNM_LEADING_DIR 0x08 // a match may stop at a slash
#define FNM_CASEFOLD 0x10    // letters match either case
