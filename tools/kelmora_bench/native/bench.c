// Real time per call of every export, in one Windows process of either edition (win32 or x64);
// scripts/bench runs it under Wine.
//
// usage: bench [--calls N] [--rounds R] [--hostile MXCSR] [--raw] [--check] --dll NAME=DIR... ARG=VALUE...
//
// Each --dll folder holds a kelmora.dll and a kelmora_exit.dll; all of them are loaded side by
// side. ARG=VALUE gives the typical value of every argument name of the export table.
//
// Timing: for each MXCSR state (the default 0x1F80, then --hostile), each mode and each export,
// R rounds of N calls per folder, the folders interleaved within a round; one line per median:
//   time <TAB> lat|thr <TAB> MXCSR <TAB> library <TAB> export <TAB> folder <TAB> ns per call
// lat: each call waits for the last, whose result feeds every argument (the typical value plus
// result * 0, which keeps the value). thr: independent calls with the typical values. --raw also
// prints every round: rounds <TAB> the same five fields <TAB> ns of each round in order.
//
// --check, instead: the first folder's exports with edge arguments under states that unmask
// every exception, flush, or round otherwise. Results must be the default state's bits, the
// control bits must come back, and the caller's flags too (the word exactly where 0x1F80 had to
// be loaded). Prints a line per fault and one summary line; a trap prints its code and exits 3.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DEFAULT_MXCSR 0x1F80u
#define STICKY_FLAGS 0x3Fu
#define MAX_ARGS 16
#define MAX_FOLDERS 8

// The exports' convention: stdcall on win32; x64 has one convention only (gcc warns of stdcall there).
#ifdef __x86_64__
#define EXPORT_CALL
#else
#define EXPORT_CALL __stdcall
#endif

union value {
  double d;
  int i;
  unsigned long long bits;
};

static void set_mxcsr(unsigned w) { __asm__ volatile("ldmxcsr %0" : : "m"(w) : "memory"); }
static unsigned get_mxcsr(void) {
  unsigned w;
  __asm__ volatile("stmxcsr %0" : "=m"(w) : : "memory");
  return w;
}

// A zero computed from a result, so that the next call's arguments wait for it.
static inline void feed_double(double r, double *zd, int *zi) {
  *zd = r * 0.0;
  (void)zi;
}
static inline void feed_int(int r, double *zd, int *zi) {
  __asm__("andl $0, %0" : "+r"(r));
  *zi = r;
  *zd = (double)r;
}
#define FEED(r) _Generic((r), double: feed_double, int: feed_int)((r), &zd, &zi)

static inline void keep_double(union value *v, double r) { v->d = r; }
static inline void keep_int(union value *v, int r) { v->i = r; }
#define KEEP(v, r) _Generic((r), double: keep_double, int: keep_int)(&(v), (r))

typedef void (*loop_fn)(void *f, const union value *a, long calls);
typedef union value (*once_fn)(void *f, const union value *a, unsigned state, unsigned *after);

// The arguments are read from a copy in the loop's own frame, near the stack slots the calls
// store them to: a copy elsewhere could sit a multiple of 4 KiB away from those slots, where
// the CPU mistakes a load for one that must wait for the store, differently in every process.
#define D(k) (a[k].d + zd)
#define I(k) (a[k].i + zi)
#define ROW(lib, name, bytes, R, TYPES, CALL, SIGNATURE)                  \
  static void lat_##lib##_##name(void *fp, const union value *typical, long calls) { \
    R(EXPORT_CALL * f) TYPES = (R(EXPORT_CALL *) TYPES)fp;                  \
    union value a[MAX_ARGS];                                                \
    memcpy(a, typical, sizeof a);                                           \
    double zd = 0.0;                                                        \
    int zi = 0;                                                             \
    for (long k = 0; k < calls; k++) {                                      \
      R r = f CALL;                                                         \
      FEED(r);                                                              \
    }                                                                       \
  }
#include "exports_table.h"
#undef ROW
#undef D
#undef I

#define D(k) (a[k].d)
#define I(k) (a[k].i)
#define ROW(lib, name, bytes, R, TYPES, CALL, SIGNATURE)                  \
  static void thr_##lib##_##name(void *fp, const union value *typical, long calls) { \
    R(EXPORT_CALL * f) TYPES = (R(EXPORT_CALL *) TYPES)fp;                  \
    union value a[MAX_ARGS];                                                \
    memcpy(a, typical, sizeof a);                                           \
    for (long k = 0; k < calls; k++) (void)(f CALL);                        \
  }                                                                         \
  static union value once_##lib##_##name(void *fp, const union value *a, unsigned state, \
                                         unsigned *after) {                 \
    R(EXPORT_CALL * f) TYPES = (R(EXPORT_CALL *) TYPES)fp;                  \
    union value v = {.bits = 0};                                            \
    set_mxcsr(state);                                                       \
    R r = f CALL;                                                           \
    *after = get_mxcsr();                                                   \
    set_mxcsr(DEFAULT_MXCSR);                                               \
    KEEP(v, r);                                                             \
    return v;                                                               \
  }
#include "exports_table.h"
#undef ROW
#undef D
#undef I

struct row {
  const char *library, *name, *signature;
  loop_fn loops[2];  // lat, thr
  once_fn once;
};
#define ROW(lib, name, bytes, R, TYPES, CALL, SIGNATURE) \
  {#lib, #name, SIGNATURE, {lat_##lib##_##name, thr_##lib##_##name}, once_##lib##_##name},
static const struct row rows[] = {
#include "exports_table.h"
};
#undef ROW
#define ROWS ((int)(sizeof rows / sizeof rows[0]))

static const char *const libraries[] = {"kelmora", "kelmora_exit"};
static const char *const modes[] = {"lat", "thr"};

static void die(const char *what, const char *detail) {
  fprintf(stderr, "bench: %s%s\n", what, detail);
  exit(2);
}

// One row's arguments: types parsed from its signature, values from the ARG=VALUE list.
struct arguments {
  int count;
  int is_int[MAX_ARGS];
  union value typical[MAX_ARGS];
};

static struct arguments parse_signature(const char *signature, int n, char **names, char **values) {
  struct arguments out = {0};
  char buf[512];
  snprintf(buf, sizeof buf, "%s", signature);
  for (char *save = NULL, *a = strtok_r(buf, ",", &save); a; a = strtok_r(NULL, ",", &save)) {
    char type[16], name[64];
    if (out.count == MAX_ARGS || sscanf(a, " %15s %63s", type, name) != 2) die("bad signature: ", signature);
    int k = 0;
    while (k < n && strcmp(names[k], name) != 0) k++;
    if (k == n) die("no typical value given for ", name);
    out.is_int[out.count] = strcmp(type, "int") == 0;
    if (out.is_int[out.count])
      out.typical[out.count].i = (int)strtol(values[k], NULL, 0);
    else
      out.typical[out.count].d = strtod(values[k], NULL);
    out.count++;
  }
  return out;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double ticks(void) {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return (double)t.QuadPart;
}

static void time_all(void *fns[][MAX_FOLDERS], const struct arguments *args, char **folders, int nfolders,
                     long calls, int rounds, unsigned hostile, int raw) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  double *ns = malloc(sizeof(double) * (size_t)(ROWS * nfolders * rounds));
  const unsigned states[] = {DEFAULT_MXCSR, hostile};
  for (int st = 0; st < 2; st++) {
    for (int mode = 0; mode < 2; mode++) {
      for (int r = 0; r < ROWS; r++)  // warm-up
        for (int s = 0; s < nfolders; s++) rows[r].loops[mode](fns[r][s], args[r].typical, calls / 10);
      for (int round = 0; round < rounds; round++) {
        for (int r = 0; r < ROWS; r++) {
          for (int j = 0; j < nfolders; j++) {
            int s = (j + round) % nfolders;
            double t0 = ticks();
            set_mxcsr(states[st]);
            rows[r].loops[mode](fns[r][s], args[r].typical, calls);
            set_mxcsr(DEFAULT_MXCSR);
            double t1 = ticks();
            ns[(r * nfolders + s) * rounds + round] = (t1 - t0) * 1e9 / (double)freq.QuadPart / (double)calls;
          }
        }
      }
      for (int r = 0; r < ROWS; r++) {
        for (int s = 0; s < nfolders; s++) {
          double *x = ns + (r * nfolders + s) * rounds;
          if (raw) {
            printf("rounds\t%s\t%#x\t%s\t%s\t%s", modes[mode], states[st], rows[r].library, rows[r].name, folders[s]);
            for (int k = 0; k < rounds; k++) printf("\t%.2f", x[k]);
            printf("\n");
          }
          qsort(x, (size_t)rounds, sizeof *x, by_value);
          printf("time\t%s\t%#x\t%s\t%s\t%s\t%.3f\n", modes[mode], states[st], rows[r].library, rows[r].name,
                 folders[s], rounds % 2 ? x[rounds / 2] : (x[rounds / 2 - 1] + x[rounds / 2]) / 2);
        }
      }
      fflush(stdout);
    }
  }
  free(ns);
}

// --check: what is being called when a trap ends the process.
static char current[160];

static LONG WINAPI on_trap(EXCEPTION_POINTERS *e) {
  printf("trap\t%s\t%#lx\n", current, (unsigned long)e->ExceptionRecord->ExceptionCode);
  fflush(stdout);
  ExitProcess(3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The MXCSR states of the caller (the x87 word is not set here), and KC_MXCSR_KEPT, the rule for
// what comes back: from the one table of states (kelmora_tables/states.py).
static const unsigned states[] = {
#define KC_STATE(name, mxcsr, fpcw) mxcsr,
#define KC_X87_STATE(name, mxcsr, fpcw)
#include "states.inc"
};

static int check_all(void *fns[][MAX_FOLDERS], const struct arguments *args) {
  // Argument sets: typical, then every double the smallest subnormal, huge, tiny, a signalling
  // NaN, 0.1 with every int 0, and all zero.
  static const char *const sets[] = {"typical", "subnormal", "1e308", "1e-300", "sNaN", "0.1/int 0", "zero"};
  const int nsets = (int)(sizeof sets / sizeof sets[0]);
  const int nstates = (int)(sizeof states / sizeof states[0]);
  int calls = 0, faults = 0, own_flags = 0;
  SetUnhandledExceptionFilter(on_trap);
  for (int r = 0; r < ROWS; r++) {
    for (int set = 0; set < nsets; set++) {
      union value a[MAX_ARGS];
      for (int k = 0; k < args[r].count; k++) {
        a[k] = args[r].typical[k];
        if (args[r].is_int[k]) {
          if (set >= 5) a[k].i = 0;
          continue;
        }
        switch (set) {
          case 1: a[k].bits = 1; break;
          case 2: a[k].d = 1e308; break;
          case 3: a[k].d = 1e-300; break;
          case 4: a[k].bits = 0x7FF0000000000001ull; break;
          case 5: a[k].d = 0.1; break;
          case 6: a[k].d = 0.0; break;
          default: break;
        }
      }
      unsigned after;
      snprintf(current, sizeof current, "%s\t%s\t%s\t%#x", rows[r].library, rows[r].name, sets[set], DEFAULT_MXCSR);
      union value expected = rows[r].once(fns[r][0], a, DEFAULT_MXCSR, &after);
      for (int st = 0; st < nstates; st++) {
        snprintf(current, sizeof current, "%s\t%s\t%s\t%#x", rows[r].library, rows[r].name, sets[set], states[st]);
        union value got = rows[r].once(fns[r][0], a, states[st], &after);
        calls++;
        const char *fault = got.bits != expected.bits ? "result differs from the default state's"
                            : !KC_MXCSR_KEPT(states[st], after) ? "MXCSR does not come back" : NULL;
        if (fault) {
          faults++;
          printf("fault\t%s\t%s (%#llx, %#llx; MXCSR after %#x)\n", current, fault, got.bits, expected.bits, after);
        } else if ((after & ~states[st] & STICKY_FLAGS) != 0) {
          own_flags++;
        }
      }
    }
  }
  printf("check\t%d\t%d\t%d\t%d\n", calls, nstates, faults, own_flags);
  return faults != 0;
}

int main(int argc, char **argv) {
  long calls = 300000;
  int rounds = 9, check = 0, raw = 0, nfolders = 0, nargs = 0;
  unsigned hostile = 0x5F80;  // round up
  char *folders[MAX_FOLDERS], *dirs[MAX_FOLDERS], *names[64], *values[64];
  for (int k = 1; k < argc; k++) {
    char *eq = strchr(argv[k], '=');
    if (!strcmp(argv[k], "--calls") && k + 1 < argc) {
      calls = strtol(argv[++k], NULL, 0);
    } else if (!strcmp(argv[k], "--rounds") && k + 1 < argc) {
      rounds = (int)strtol(argv[++k], NULL, 0);
    } else if (!strcmp(argv[k], "--hostile") && k + 1 < argc) {
      hostile = (unsigned)strtoul(argv[++k], NULL, 0);
    } else if (!strcmp(argv[k], "--check")) {
      check = 1;
    } else if (!strcmp(argv[k], "--raw")) {
      raw = 1;
    } else if (!strcmp(argv[k], "--dll") && k + 1 < argc && strchr(argv[k + 1], '=') && nfolders < MAX_FOLDERS) {
      folders[nfolders] = argv[++k];
      dirs[nfolders] = strchr(argv[k], '=') + 1;
      dirs[nfolders++][-1] = '\0';
    } else if (eq && argv[k][0] != '-' && nargs < 64) {
      *eq = '\0';
      names[nargs] = argv[k];
      values[nargs++] = eq + 1;
    } else {
      die("unknown argument: ", argv[k]);
    }
  }
  if (nfolders == 0 || calls < 10 || rounds < 1) die("usage: see the top of bench.c", "");

  static void *fns[ROWS][MAX_FOLDERS];
  static struct arguments args[ROWS];
  HMODULE loaded[MAX_FOLDERS][2];
  for (int s = 0; s < nfolders; s++) {
    for (int l = 0; l < 2; l++) {
      char path[MAX_PATH];
      snprintf(path, sizeof path, "%s\\%s.dll", dirs[s], libraries[l]);
      loaded[s][l] = LoadLibraryA(path);
      if (!loaded[s][l]) die("cannot load ", path);
      for (int t = 0; t < s; t++)
        if (loaded[t][l] == loaded[s][l]) die("loaded as one module with another folder's: ", path);
    }
  }
  for (int r = 0; r < ROWS; r++) {
    args[r] = parse_signature(rows[r].signature, nargs, names, values);
    int l = strcmp(rows[r].library, libraries[0]) == 0 ? 0 : 1;
    for (int s = 0; s < nfolders; s++) {
      fns[r][s] = (void *)GetProcAddress(loaded[s][l], rows[r].name);
      if (!fns[r][s]) die("missing export ", rows[r].name);
    }
  }
  if (check) return check_all(fns, args);
  time_all(fns, args, folders, nfolders, calls, rounds, hostile, raw);
  return 0;
}
