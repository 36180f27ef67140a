/* A library linked with its relocations kept (-ffunction-sections,
 * -Wl,--emit-relocs), so that the preparer can give it a fresh function
 * order: functions that call each other and a table of them in data. */
#define STEP(n, next) \
  __attribute__((noinline)) int velmora_step_##n(int x) { return next(x * 3 + n) ^ n; }

__attribute__((noinline)) int velmora_step_end(int x) { return x + 1; }
STEP(15, velmora_step_end)
STEP(14, velmora_step_15)
STEP(13, velmora_step_14)
STEP(12, velmora_step_13)
STEP(11, velmora_step_12)
STEP(10, velmora_step_11)
STEP(9, velmora_step_10)
STEP(8, velmora_step_9)
STEP(7, velmora_step_8)
STEP(6, velmora_step_7)
STEP(5, velmora_step_6)
STEP(4, velmora_step_5)
STEP(3, velmora_step_4)
STEP(2, velmora_step_3)
STEP(1, velmora_step_2)
STEP(0, velmora_step_1)

int (*const velmora_steps[])(int) = {velmora_step_0, velmora_step_5, velmora_step_10, velmora_step_end};

int velmora_randomizable_answer(int x) {
  int sum = 0;
  for (unsigned i = 0; i < sizeof velmora_steps / sizeof velmora_steps[0]; ++i) sum += velmora_steps[i](x);
  return sum;
}
