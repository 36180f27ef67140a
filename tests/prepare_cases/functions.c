/* A library linked with its relocations kept (-ffunction-sections
 * -Wl,--emit-relocs), whose functions call each other directly, through a
 * table of pointers in data and through a switch: what a fresh order of its
 * functions must keep working. velmora_test_answer() is 42 only when every
 * path lands where it should. */
#define STEP(n) \
  __attribute__((noinline)) int velmora_test_step_##n(int x) { return x + (n); }
STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7) STEP(8)

static int (*const steps[])(int) = {velmora_test_step_1, velmora_test_step_2, velmora_test_step_3,
                                     velmora_test_step_4, velmora_test_step_5, velmora_test_step_6,
                                     velmora_test_step_7, velmora_test_step_8};

__attribute__((noinline)) int velmora_test_choose(int which, int x) {
  switch (which) {
    case 0: return velmora_test_step_1(x);
    case 1: return velmora_test_step_3(x) - 1;
    case 2: return velmora_test_step_5(x) * 2;
    case 3: return velmora_test_step_7(x) ^ 1;
    case 4: return velmora_test_step_2(x) + 4;
    case 5: return velmora_test_step_4(x) - 3;
    default: return x;
  }
}

int velmora_test_answer(void) {
  int sum = 0;
  for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; ++i) sum += steps[i](0); /* 36 */
  return sum + velmora_test_choose(0, 0) + velmora_test_choose(4, -1) + velmora_test_choose(6, 0); /* 36+1+5+0 */
}
