/* Code that asks for more than 16 bytes of alignment: a function aligned
 * to 64 bytes that loads a 32-byte constant of its own with vmovdqa (which
 * faults where the constant is not 32-byte aligned), among functions
 * aligned to 16. */
        .text
#define PLAIN(name, value)              \
        .section .text.name,"ax",@progbits; \
        .globl name;                    \
        .type name, @function;          \
        .p2align 4;                     \
name:   movl $value, %eax;              \
        ret;                            \
        .size name, .-name

PLAIN(case_aligned_a, 1)
PLAIN(case_aligned_b, 2)
PLAIN(case_aligned_c, 3)
PLAIN(case_aligned_d, 4)
PLAIN(case_aligned_e, 5)
PLAIN(case_aligned_f, 6)

        .section .text.case_aligned_load,"ax",@progbits
        .globl  case_aligned_load
        .type   case_aligned_load, @function
        .p2align 6
case_aligned_load:
        vmovdqa .Lconstant(%rip), %ymm0
        vmovd   %xmm0, %eax
        vzeroupper
        ret
        .p2align 5
.Lconstant:
        /* Bytes that decode too: add $0x90000000, %eax, then nops. */
        .long   5, 0x90909090, 0x90909090, 0x90909090, 0x90909090, 0x90909090, 0x90909090, 0x90909090
        .size   case_aligned_load, .-case_aligned_load

PLAIN(case_aligned_g, 7)
PLAIN(case_aligned_h, 8)

        .section .note.GNU-stack,"",@progbits
