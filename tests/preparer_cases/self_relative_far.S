/* A self-relative offset far past a base that moved code refers to: read
 * from its own place it reaches a function, read from the base it reaches
 * below the moved text. No order keeps both true but one that leaves the
 * function where it is. */
        .section .text.case_far_reader,"ax",@progbits
        .globl  case_far_reader
        .type   case_far_reader, @function
        .p2align 4
case_far_reader:
        leaq    case_far_base(%rip), %rax
        ret
        .size   case_far_reader, .-case_far_reader

        .section .text.case_far_target,"ax",@progbits
        .globl  case_far_target
        .hidden case_far_target
        .type   case_far_target, @function
        .p2align 4
case_far_target:
        movl    $1, %eax
        ret
        .size   case_far_target, .-case_far_target

        .section .rodata.case_far,"a",@progbits
        .p2align 2
case_far_base:
        .skip   0x1000
        .long   case_far_target - .

        .section .note.GNU-stack,"",@progbits
