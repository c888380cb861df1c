        .section .rodata.tab, "a"
tab:    .word 1, tab+4
        .half 2
        .byte 3
        .p2align 3
        .quad external
        .section .scratch, "aw", @nobits
        .weak scratch
scratch: .space 32
        .set limit, 0x58000
        .global limit
        .data
here:   .space 16
        .reloc 0, 3, target+1
        .reloc ., 4, 0x1234
        .reloc .-8, 8, .data+2
        .text
        .global entry
        .type entry, @function
entry:  setzi r2, here+8
        call r10, external
.Lback: brz r0, .Lback
        addi r1, r2, -0x10
        put xa7, r15
        shl r1, r1, 0b11
        halt
        .size entry, .-entry
