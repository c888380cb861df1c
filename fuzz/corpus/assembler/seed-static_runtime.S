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
