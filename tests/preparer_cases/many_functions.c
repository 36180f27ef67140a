/* A hundred and twenty small functions, for counting how many move; each is
 * called through a table, so that each is also named in data. */
#define FUNCTION(n) \
  __attribute__((noinline, visibility("default"))) int case_many_##n(int x) { return x * (n % 7 + 1) + n; }
#define TEN(d) FUNCTION(d##0) FUNCTION(d##1) FUNCTION(d##2) FUNCTION(d##3) FUNCTION(d##4) \
  FUNCTION(d##5) FUNCTION(d##6) FUNCTION(d##7) FUNCTION(d##8) FUNCTION(d##9)
TEN(1) TEN(2) TEN(3) TEN(4) TEN(5) TEN(6) TEN(7) TEN(8) TEN(9) TEN(10) TEN(11) TEN(12)

#define NAME(n) case_many_##n,
#define TEN_NAMES(d) NAME(d##0) NAME(d##1) NAME(d##2) NAME(d##3) NAME(d##4) \
  NAME(d##5) NAME(d##6) NAME(d##7) NAME(d##8) NAME(d##9)
static int (*const all[])(int) = {TEN_NAMES(1) TEN_NAMES(2) TEN_NAMES(3) TEN_NAMES(4) TEN_NAMES(5) TEN_NAMES(6)
                                  TEN_NAMES(7) TEN_NAMES(8) TEN_NAMES(9) TEN_NAMES(10) TEN_NAMES(11) TEN_NAMES(12)};

/* The sum over all of them, computed the same way by the probe. */
__attribute__((visibility("default"))) long case_many_sum(int x) {
  long sum = 0;
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) sum += all[i](x + (int)i);
  return sum;
}
