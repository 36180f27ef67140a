// The library that bench/run-share loads into many processes: some 2 MiB of
// text (random bytes, never run, standing in for a library's code) and one
// function that reads a byte of every page of it, so that every page is
// resident in each process that calls it.
#include <cstddef>

asm(".pushsection .text.velmora_share_blob, \"ax\"\n"
    ".balign 4096\n"
    ".hidden velmora_share_blob\n"
    ".globl velmora_share_blob\n"
    "velmora_share_blob:\n"
    ".incbin \"" VELMORA_SHARE_BLOB "\"\n"
    ".hidden velmora_share_blob_end\n"
    ".globl velmora_share_blob_end\n"
    "velmora_share_blob_end:\n"
    ".popsection\n");

extern "C" const unsigned char velmora_share_blob[];
extern "C" const unsigned char velmora_share_blob_end[];

extern "C" __attribute__((visibility("default"))) unsigned long velmora_share_touch() {
  unsigned long sum = 0;
  for (const volatile unsigned char* page = velmora_share_blob; page < velmora_share_blob_end; page += 4096)
    sum += *page;
  return sum;
}
