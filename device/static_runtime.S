# The device-side static runtime, in the tile assembly of tamc.
#
# Every tile's boot stub at 0x4C010 branches to vyx_stack_static_start, which
# sets up the stack, passes the initial host synchronisation and runs the
# tile's generated program. Generated code calls the routines below.
#
# Register contract of every routine that returns: it returns by `br` on its
# return register and leaves r11 (stack pointer), r15 (frame delta register)
# and the memory at and above the stack pointer unchanged. Routines use only
# their argument registers, their return register, r0, r1 and r12 to r14.
#
# Memory: the runtime owns 0x58000..0x5C000. The u32 at 0x58000 is the
# completion word (vyx_stack_static_completion); 0x58000..0x586E0 is cleared
# at load. The stack grows down from 0x5C000, the end of that block, towards
# the worker stack base 0x580E0.

        .text
        .p2align 2

# Entry. r11 = stack pointer, r15 = 0 (generated code addresses frame word k
# as ld32/st32 with base r11, delta r15, offset k). The first sync on the host
# zone (12) is this tile's initial host synchronisation, which the loader's
# final mark waits for.
        .global vyx_stack_static_start
        .type vyx_stack_static_start, @function
vyx_stack_static_start:
        setzi r11, 0x5C000
        setzi r15, 0
        sync 12
        brz r15, vyx_stack_static_program
        .size vyx_stack_static_start, .-vyx_stack_static_start

# Entered by a branch (r0) after the last step of the program: store 1 in the
# completion word and stop the context without an exception.
        .global vyx_stack_static_complete
        .type vyx_stack_static_complete, @function
vyx_stack_static_complete:
        setzi r1, vyx_stack_static_completion
        setzi r2, 1
        setzi r3, 0
        st32 r2, r1, r3, 0
        halt
        .size vyx_stack_static_complete, .-vyx_stack_static_complete

# The bring-up probe's kernel (return register r10; r2 output, r3 input):
# stops the context on the patched breakpoint trap, TEXCPT_PBRK0 (status
# 0x20). A debugger that resumes the context returns to the caller.
        .global vyx_stack_static_stallmark
        .type vyx_stack_static_stallmark, @function
vyx_stack_static_stallmark:
        trap 2
        br r10
        .size vyx_stack_static_stallmark, .-vyx_stack_static_stallmark

# Barrier of the tile's workers before an active exchange (return r7). A tile
# runs a single worker context, so the barrier is passed at once.
        .global vyx_stack_static_worker_barrier
        .type vyx_stack_static_worker_barrier, @function
vyx_stack_static_worker_barrier:
        br r7
        .size vyx_stack_static_worker_barrier, .-vyx_stack_static_worker_barrier

# Active host phases (return r9; r2 phase count, r3 run table, r4 phase
# address): one host synchronisation per phase of the group.
        .global vyx_stack_static_host_run
        .type vyx_stack_static_host_run, @function
vyx_stack_static_host_run:
        brz r2, .Lhost_done
.Lhost_next:
        sync 12
        addi r2, r2, -1
        bnz r2, .Lhost_next
.Lhost_done:
        br r9
        .size vyx_stack_static_host_run, .-vyx_stack_static_host_run

# Inactive host phases (return r9; r2 phase count, r3 first phase address):
# nothing involves the host, so there is nothing to run.
        .global vyx_stack_static_repeat_call
        .type vyx_stack_static_repeat_call, @function
vyx_stack_static_repeat_call:
        br r9
        .size vyx_stack_static_repeat_call, .-vyx_stack_static_repeat_call

# Cycle sample (return r10; r2 address): stores the cycle counter there.
        .global vyx_stack_static_sample_cycle
        .type vyx_stack_static_sample_cycle, @function
vyx_stack_static_sample_cycle:
        get r1, cycle
        setzi r0, 0
        st32 r1, r2, r0, 0
        br r10
        .size vyx_stack_static_sample_cycle, .-vyx_stack_static_sample_cycle

# Halfword copies (return r10; r4 pair count n). The n (source, destination)
# word pairs follow the call inline; the routine walks r10 over them and so
# returns to the word after the table, the return address + 8n.
        .global vyx_stack_static_copy_u16
        .type vyx_stack_static_copy_u16, @function
vyx_stack_static_copy_u16:
        setzi r13, 0
        brz r4, .Lcopy_done
.Lcopy_next:
        ld32 r12, r10, r13, 0
        ld32 r14, r10, r13, 1
        ld16 r1, r12, r13, 0
        st16 r1, r14, r13, 0
        addi r10, r10, 8
        addi r4, r4, -1
        bnz r4, .Lcopy_next
.Lcopy_done:
        br r10
        .size vyx_stack_static_copy_u16, .-vyx_stack_static_copy_u16

# Per-iteration patch of one exchange-program word (return r9; r2 word
# address, r3 values row, r4 iterations left counting down from r5 to 1,
# r5 repeat count): word = values[r5 - r4].
        .global vyx_stack_static_patch_word
        .type vyx_stack_static_patch_word, @function
vyx_stack_static_patch_word:
        sub r12, r5, r4
        shl r12, r12, 2
        ld32 r13, r3, r12, 0
        setzi r14, 0
        st32 r13, r2, r14, 0
        br r9
        .size vyx_stack_static_patch_word, .-vyx_stack_static_patch_word

# Set-up patch of an exchange program (return r9; r2 program address, r3
# offsets row, r4 values row, r5 value count): for each k below r5, program
# word offsets[k] (a word index) = values[k].
        .global vyx_stack_static_patch_row
        .type vyx_stack_static_patch_row, @function
vyx_stack_static_patch_row:
        setzi r13, 0
        brz r5, .Lrow_done
.Lrow_next:
        ld32 r12, r3, r13, 0
        shl r12, r12, 2
        ld32 r14, r4, r13, 0
        st32 r14, r2, r12, 0
        addi r3, r3, 4
        addi r4, r4, 4
        addi r5, r5, -1
        bnz r5, .Lrow_next
.Lrow_done:
        br r9
        .size vyx_stack_static_patch_row, .-vyx_stack_static_patch_row

# ---------------------------------------------------------------------------
# Memory check of the tile's own free memory (return register r10; r2 the
# check block, parameters in and results out; r3, the one input every call
# has, is ignored). The routine never returns on
# its own: it stops on TEXCPT_PBRK0 (trap 2) when every word read back what
# was written, on TEXCPT_MEMERR (trap 14) when it found faults; a debugger
# that resumes the context returns to the caller.
#
# It lives in a section of its own so that section reachability leaves it out
# of every tile image whose program does not call it.
#
# The check block is laid out by the MEMCHECK_ constants at the head of the
# routine's section, its one definition: the host's side is generated from
# them. The host writes the ranges and the address of the last range pair,
# the routine the header and the records.
#
# Each background runs March C-:
#   0 up(w D); 1 up(r D, w ~D); 2 up(r ~D, w D); 3 down(r D, w ~D);
#   4 down(r ~D, w D); 5 up(r D)
# over all ranges, with D = 0 for the solid background and D = 0x55555555 on
# words at addresses with bit 2 clear, 0xAAAAAAAA on the others for the
# checkerboard. The address pass then writes every word's own address
# ascending (element 0) and reads them all back (element 1).
#
# Registers: r0 = 0; r1 difference and scratch; r2 the block; r3 range
# cursor; r4 address; r5 range end (start going down); r6/r7 the words read
# at even/odd addresses; r12/r13 the words written there; r14 the word read;
# r8 the element; r9 return of the failure record; r10 return of an element.
        .section .text.memcheck, "ax"
# The check block: header words by number (as ld32 and st32 take them),
# the records and ranges by byte offset.
        .equ MEMCHECK_STATE, 0            # word: 0 loaded, then one of these two
        .equ MEMCHECK_RUNNING, 1
        .equ MEMCHECK_FINISHED, 2
        .equ MEMCHECK_FAILURES, 1         # word: failures found (every one is counted)
        .equ MEMCHECK_CYCLE_START, 2      # word: cycle counter at the start
        .equ MEMCHECK_CYCLE_END, 3        # word: cycle counter at the end
        .equ MEMCHECK_RETURN, 4           # word: the routine's return address
        .equ MEMCHECK_MARCH_RETURN, 5     # word: the return of a march
        .equ MEMCHECK_SPILL_R3, 6         # words: spills of r3 and r5
        .equ MEMCHECK_SPILL_R5, 7
        .equ MEMCHECK_SLOTS_LEFT, 8       # word: record slots left
        .equ MEMCHECK_NEXT_RECORD, 9      # word: address of the next free record
        .equ MEMCHECK_RECORDS_OFFSET, 48  # bytes: the failure records
        .equ MEMCHECK_RECORD_SLOTS, 8
        .equ MEMCHECK_RECORD_BYTES, 16    # a record's words: address, expected word,
        .equ MEMCHECK_RECORD_ADDRESS, 0   # read word, element (pass << 4 | element:
        .equ MEMCHECK_RECORD_EXPECTED, 1  # pass 0 solid background, 1 checkerboard,
        .equ MEMCHECK_RECORD_READ, 2      # 2 address in address)
        .equ MEMCHECK_RECORD_ELEMENT, 3
        .equ MEMCHECK_LAST_RANGE, 44      # word: address of the last range pair
        .equ MEMCHECK_RANGES_OFFSET, 192  # bytes: (start, end) byte address pairs,
                                          # ascending, each 16-byte aligned and not
                                          # empty (the loops take four words a turn),
                                          # then 0, 0; the pair before the first is
                                          # 0, 0 too, the end of the walk down
        .p2align 2
        .global vyx_stack_static_memcheck
        .type vyx_stack_static_memcheck, @function
vyx_stack_static_memcheck:
        setzi r0, 0
        st32 r10, r2, r0, MEMCHECK_RETURN
        setzi r1, MEMCHECK_RUNNING
        st32 r1, r2, r0, MEMCHECK_STATE
        st32 r0, r2, r0, MEMCHECK_FAILURES
        setzi r1, MEMCHECK_RECORD_SLOTS
        st32 r1, r2, r0, MEMCHECK_SLOTS_LEFT
        addi r1, r2, MEMCHECK_RECORDS_OFFSET
        st32 r1, r2, r0, MEMCHECK_NEXT_RECORD
        get r1, cycle
        st32 r1, r2, r0, MEMCHECK_CYCLE_START
        setzi r8, 0x00
        setzi r6, 0
        setzi r7, 0
        call r10, .Lmarch
        setzi r8, 0x10
        setzi r6, 0x55555
        shl r6, r6, 12
        addi r6, r6, 0x555
        addi r1, r0, -1
        sub r7, r1, r6
        call r10, .Lmarch
        setzi r8, 0x20
        call r10, .Laddress_write
        setzi r8, 0x21
        call r10, .Laddress_read
        get r1, cycle
        st32 r1, r2, r0, MEMCHECK_CYCLE_END
        setzi r1, MEMCHECK_FINISHED
        st32 r1, r2, r0, MEMCHECK_STATE
        ld32 r10, r2, r0, MEMCHECK_RETURN
        ld32 r1, r2, r0, MEMCHECK_FAILURES
        bnz r1, .Lmemcheck_faulty
        trap 2
        br r10
.Lmemcheck_faulty:
        trap 14
        br r10

# One March C- over every range with the background in r6/r7 and the pass in
# r8; r8 leaves with the last element of the pass.
.Lmarch:
        st32 r10, r2, r0, MEMCHECK_MARCH_RETURN
        add r12, r6, r0
        add r13, r7, r0
        call r10, .Lup_write
        addi r1, r0, -1
        sub r12, r1, r6
        sub r13, r1, r7
        addi r8, r8, 1
        call r10, .Lup_read_write
        call r9, .Lswap
        addi r8, r8, 1
        call r10, .Lup_read_write
        call r9, .Lswap
        addi r8, r8, 1
        call r10, .Ldown_read_write
        call r9, .Lswap
        addi r8, r8, 1
        call r10, .Ldown_read_write
        call r9, .Lswap
        addi r8, r8, 1
        call r10, .Lup_read
        ld32 r10, r2, r0, MEMCHECK_MARCH_RETURN
        br r10

# Exchanges the words read (r6, r7) and written (r12, r13).
.Lswap:
        add r1, r6, r0
        add r6, r12, r0
        add r12, r1, r0
        add r1, r7, r0
        add r7, r13, r0
        add r13, r1, r0
        br r9

.Lup_write:
        addi r3, r2, MEMCHECK_RANGES_OFFSET
.Luw_range:
        ld32 r4, r3, r0, 0
        brz r4, .Luw_done
        ld32 r5, r3, r0, 1
.Luw_quad:
        st32 r12, r4, r0, 0
        st32 r13, r4, r0, 1
        st32 r12, r4, r0, 2
        st32 r13, r4, r0, 3
        addi r4, r4, 16
        sub r1, r4, r5
        bnz r1, .Luw_quad
        addi r3, r3, 8
        brz r0, .Luw_range
.Luw_done:
        br r10

.Lup_read_write:
        addi r3, r2, MEMCHECK_RANGES_OFFSET
.Lurw_range:
        ld32 r4, r3, r0, 0
        brz r4, .Lurw_done
        ld32 r5, r3, r0, 1
.Lurw_quad:
        ld32 r14, r4, r0, 0
        sub r1, r14, r6
        bnz r1, .Lurw_bad0
.Lurw_write0:
        st32 r12, r4, r0, 0
        ld32 r14, r4, r0, 1
        sub r1, r14, r7
        bnz r1, .Lurw_bad1
.Lurw_write1:
        st32 r13, r4, r0, 1
        ld32 r14, r4, r0, 2
        sub r1, r14, r6
        bnz r1, .Lurw_bad2
.Lurw_write2:
        st32 r12, r4, r0, 2
        ld32 r14, r4, r0, 3
        sub r1, r14, r7
        bnz r1, .Lurw_bad3
.Lurw_write3:
        st32 r13, r4, r0, 3
        addi r4, r4, 16
        sub r1, r4, r5
        bnz r1, .Lurw_quad
        addi r3, r3, 8
        brz r0, .Lurw_range
.Lurw_done:
        br r10
.Lurw_bad0:
        call r9, .Lrecord
        brz r0, .Lurw_write0
.Lurw_bad1:
        addi r4, r4, 4
        call r9, .Lrecord
        addi r4, r4, -4
        brz r0, .Lurw_write1
.Lurw_bad2:
        addi r4, r4, 8
        call r9, .Lrecord
        addi r4, r4, -8
        brz r0, .Lurw_write2
.Lurw_bad3:
        addi r4, r4, 12
        call r9, .Lrecord
        addi r4, r4, -12
        brz r0, .Lurw_write3

.Ldown_read_write:
        ld32 r3, r2, r0, MEMCHECK_LAST_RANGE
.Ldrw_range:
        ld32 r5, r3, r0, 0
        brz r5, .Ldrw_done
        ld32 r4, r3, r0, 1
.Ldrw_quad:
        addi r4, r4, -16
        ld32 r14, r4, r0, 3
        sub r1, r14, r7
        bnz r1, .Ldrw_bad3
.Ldrw_write3:
        st32 r13, r4, r0, 3
        ld32 r14, r4, r0, 2
        sub r1, r14, r6
        bnz r1, .Ldrw_bad2
.Ldrw_write2:
        st32 r12, r4, r0, 2
        ld32 r14, r4, r0, 1
        sub r1, r14, r7
        bnz r1, .Ldrw_bad1
.Ldrw_write1:
        st32 r13, r4, r0, 1
        ld32 r14, r4, r0, 0
        sub r1, r14, r6
        bnz r1, .Ldrw_bad0
.Ldrw_write0:
        st32 r12, r4, r0, 0
        sub r1, r4, r5
        bnz r1, .Ldrw_quad
        addi r3, r3, -8
        brz r0, .Ldrw_range
.Ldrw_done:
        br r10
.Ldrw_bad3:
        addi r4, r4, 12
        call r9, .Lrecord
        addi r4, r4, -12
        brz r0, .Ldrw_write3
.Ldrw_bad2:
        addi r4, r4, 8
        call r9, .Lrecord
        addi r4, r4, -8
        brz r0, .Ldrw_write2
.Ldrw_bad1:
        addi r4, r4, 4
        call r9, .Lrecord
        addi r4, r4, -4
        brz r0, .Ldrw_write1
.Ldrw_bad0:
        call r9, .Lrecord
        brz r0, .Ldrw_write0

.Lup_read:
        addi r3, r2, MEMCHECK_RANGES_OFFSET
.Lur_range:
        ld32 r4, r3, r0, 0
        brz r4, .Lur_done
        ld32 r5, r3, r0, 1
.Lur_quad:
        ld32 r14, r4, r0, 0
        sub r1, r14, r6
        bnz r1, .Lur_bad0
.Lur_next0:
        ld32 r14, r4, r0, 1
        sub r1, r14, r7
        bnz r1, .Lur_bad1
.Lur_next1:
        ld32 r14, r4, r0, 2
        sub r1, r14, r6
        bnz r1, .Lur_bad2
.Lur_next2:
        ld32 r14, r4, r0, 3
        sub r1, r14, r7
        bnz r1, .Lur_bad3
.Lur_next3:
        addi r4, r4, 16
        sub r1, r4, r5
        bnz r1, .Lur_quad
        addi r3, r3, 8
        brz r0, .Lur_range
.Lur_done:
        br r10
.Lur_bad0:
        call r9, .Lrecord
        brz r0, .Lur_next0
.Lur_bad1:
        addi r4, r4, 4
        call r9, .Lrecord
        addi r4, r4, -4
        brz r0, .Lur_next1
.Lur_bad2:
        addi r4, r4, 8
        call r9, .Lrecord
        addi r4, r4, -8
        brz r0, .Lur_next2
.Lur_bad3:
        addi r4, r4, 12
        call r9, .Lrecord
        addi r4, r4, -12
        brz r0, .Lur_next3

# The address pass keeps r6 = r4 + 4k for word k of a quad (r6, r7, r12 and
# r13 are free here).
.Laddress_write:
        addi r3, r2, MEMCHECK_RANGES_OFFSET
.Law_range:
        ld32 r4, r3, r0, 0
        brz r4, .Law_done
        ld32 r5, r3, r0, 1
.Law_quad:
        st32 r4, r4, r0, 0
        addi r6, r4, 4
        st32 r6, r4, r0, 1
        addi r6, r4, 8
        st32 r6, r4, r0, 2
        addi r6, r4, 12
        st32 r6, r4, r0, 3
        addi r4, r4, 16
        sub r1, r4, r5
        bnz r1, .Law_quad
        addi r3, r3, 8
        brz r0, .Law_range
.Law_done:
        br r10

.Laddress_read:
        addi r3, r2, MEMCHECK_RANGES_OFFSET
.Lar_range:
        ld32 r4, r3, r0, 0
        brz r4, .Lar_done
        ld32 r5, r3, r0, 1
.Lar_quad:
        ld32 r14, r4, r0, 0
        sub r1, r14, r4
        bnz r1, .Lar_bad0
.Lar_next0:
        addi r6, r4, 4
        ld32 r14, r4, r0, 1
        sub r1, r14, r6
        bnz r1, .Lar_bad1
.Lar_next1:
        addi r6, r4, 8
        ld32 r14, r4, r0, 2
        sub r1, r14, r6
        bnz r1, .Lar_bad2
.Lar_next2:
        addi r6, r4, 12
        ld32 r14, r4, r0, 3
        sub r1, r14, r6
        bnz r1, .Lar_bad3
.Lar_next3:
        addi r4, r4, 16
        sub r1, r4, r5
        bnz r1, .Lar_quad
        addi r3, r3, 8
        brz r0, .Lar_range
.Lar_done:
        br r10
.Lar_bad0:
        call r9, .Lrecord
        brz r0, .Lar_next0
.Lar_bad1:
        addi r4, r4, 4
        call r9, .Lrecord
        addi r4, r4, -4
        brz r0, .Lar_next1
.Lar_bad2:
        addi r4, r4, 8
        call r9, .Lrecord
        addi r4, r4, -8
        brz r0, .Lar_next2
.Lar_bad3:
        addi r4, r4, 12
        call r9, .Lrecord
        addi r4, r4, -12
        brz r0, .Lar_next3

# A failure at r4: r14 read, r1 = r14 - expected, r8 the element. Counts it
# and, while slots are left, records it. Keeps every register but r1.
.Lrecord:
        st32 r3, r2, r0, MEMCHECK_SPILL_R3
        st32 r5, r2, r0, MEMCHECK_SPILL_R5
        sub r1, r14, r1
        ld32 r3, r2, r0, MEMCHECK_FAILURES
        addi r3, r3, 1
        st32 r3, r2, r0, MEMCHECK_FAILURES
        ld32 r3, r2, r0, MEMCHECK_SLOTS_LEFT
        brz r3, .Lrecord_full
        addi r3, r3, -1
        st32 r3, r2, r0, MEMCHECK_SLOTS_LEFT
        ld32 r5, r2, r0, MEMCHECK_NEXT_RECORD
        st32 r4, r5, r0, MEMCHECK_RECORD_ADDRESS
        st32 r1, r5, r0, MEMCHECK_RECORD_EXPECTED
        st32 r14, r5, r0, MEMCHECK_RECORD_READ
        st32 r8, r5, r0, MEMCHECK_RECORD_ELEMENT
        addi r5, r5, MEMCHECK_RECORD_BYTES
        st32 r5, r2, r0, MEMCHECK_NEXT_RECORD
.Lrecord_full:
        ld32 r3, r2, r0, MEMCHECK_SPILL_R3
        ld32 r5, r2, r0, MEMCHECK_SPILL_R5
        br r9
        .size vyx_stack_static_memcheck, .-vyx_stack_static_memcheck
