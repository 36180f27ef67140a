# One C file of the generated library that bench/run-prepare builds to the
# size of libLLVM: PER functions, each a switch (a jump table in read-only
# data), STEPS lines of arithmetic, a call within the file and one into
# another; one in ten exported, the others hidden (direct calls, as in a
# library built with -fvisibility=hidden); a table of function pointers
# (relative relocations). The same arguments give the same file.
#   awk -v file=F -v files=N -v per=P -v steps=S -f large_library.awk
BEGIN {
  srand(file * 7 + 1)
  printf "/* generated: file %d of %d, %d functions */\n", file, files, per
  for (f = 0; f < files; ++f) for (i = 0; i < per; ++i)
    if (f != file && (i % 97) == 0) printf "__attribute__((visibility(\"hidden\"))) int vg_%d_%d(int, int);\n", f, i
  for (i = 0; i < per; ++i) printf "%sint vg_%d_%d(int, int);\n", (i % 10 ? "__attribute__((visibility(\"hidden\"))) " : ""), file, i
  for (i = 0; i < per; ++i) {
    printf "%sint vg_%d_%d(int x, int y) {\n  int a = x * %d + y, b = y ^ %d;\n", (i % 10 ? "__attribute__((visibility(\"hidden\"),noinline)) " : "__attribute__((noinline)) "), file, i, int(rand()*1000)+1, int(rand()*100000)
    printf "  switch ((unsigned)a %% 8u) {\n"
    for (c = 0; c < 8; ++c) printf "  case %d: a = a * %d + b; b += a >> %d; break;\n", c, int(rand()*50000)+3, c + 1
    printf "  }\n"
    for (s = 0; s < steps; ++s) printf "  a = a * %d + (b ^ %d); b = (b << %d) ^ (a >> %d);\n", int(rand()*90000)+1, int(rand()*90000), s % 13 + 1, s % 7 + 1
    callee = int(rand() * per); if (callee == i) callee = (i + 1) % per
    printf "  if (x > %d) a += vg_%d_%d(b, a);\n", 1000000 + i, file, callee
    if (files > 1) { f = (file + 1 + int(rand() * (files - 1))) % files; printf "  if (y > %d) b -= vg_%d_%d(a, b);\n", 2000000 + i, f, int(rand() * per / 97) * 97 }
    printf "  return a ^ b;\n}\n"
  }
  printf "int (*const vg_table_%d[])(int, int) = {", file
  for (i = 0; i < per; i += 50) printf "vg_%d_%d, ", file, i
  printf "};\n"
}
