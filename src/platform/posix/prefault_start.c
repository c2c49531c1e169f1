/* The entry point of the Linux static binary, before the C library's own start.
 *
 * On a virtual machine a page fault costs more than most of a hook's own work, and a start takes
 * dozens: one madvise per segment takes the same pages in a single call instead.
 * - A position-independent static binary writes its own relocations into its writable segments
 *   at every start, one page at a time, each first write a separate copy-on-write fault.
 * - The code a hook or a send runs is laid out first in the text (cmake/start-order.txt, up to
 *   yav_hot_text_end), and the read-only data before the unwind tables is read from all over:
 *   each first read of a 64 KB stretch of either was a fault of its own.
 * The start-up addresses stay random.
 *
 * Runs before relocation and before thread-local storage exists: it may touch nothing but
 * PC-relative data and the stack, so no stack protector, no C library and no global pointers.
 * A kernel without MADV_POPULATE_READ and _WRITE (before 5.14) refuses them and the faults come
 * as before. */
#include <elf.h>
#include <link.h>
#include <stdint.h>

#define YAV_MADV_POPULATE_READ 22L
#define YAV_MADV_POPULATE_WRITE 23L
#define YAV_SYS_MADVISE 28L

extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

/* Placed after every function of the start order by the link; never called. */
__attribute__((used, noinline, visibility("hidden"))) void yav_hot_text_end(void) {}

static inline void populate(uintptr_t from, uintptr_t to, long advice) {
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "0"(YAV_SYS_MADVISE), "D"(from), "S"(to - from), "d"(advice)
                   : "rcx", "r11", "memory");
  (void)ret;
}

__attribute__((no_stack_protector, used, visibility("hidden"))) void yav_prefault_writable(void) {
  const char* base = (const char*)&__ehdr_start;
  const ElfW(Phdr)* ph = (const ElfW(Phdr)*)(base + __ehdr_start.e_phoff);
  /* The unwind tables, read only when an exception is thrown, end the read-only data. */
  uintptr_t unwind = 0;
  for (int i = 0; i < __ehdr_start.e_phnum; ++i)
    if (ph[i].p_type == PT_GNU_EH_FRAME) unwind = ((uintptr_t)base + ph[i].p_vaddr) & ~(uintptr_t)4095;
  for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (ph[i].p_type != PT_LOAD || ph[i].p_filesz == 0) continue;
    /* Only the part read from the file: the zero-filled rest is faulted only where it is used. */
    uintptr_t from = ((uintptr_t)base + ph[i].p_vaddr) & ~(uintptr_t)4095;
    uintptr_t to = ((uintptr_t)base + ph[i].p_vaddr + ph[i].p_filesz + 4095) & ~(uintptr_t)4095;
    if (ph[i].p_flags & PF_W) {
      populate(from, to, YAV_MADV_POPULATE_WRITE);
    } else if (ph[i].p_flags & PF_X) {
#ifdef YAV_HOT_TEXT_ORDERED
      /* Only the code a start runs: the rest of the text is most of the binary. */
      uintptr_t hot = ((uintptr_t)&yav_hot_text_end + 4095) & ~(uintptr_t)4095;
      if (hot > from && hot <= to) populate(from, hot, YAV_MADV_POPULATE_READ);
#endif
    } else {
      if (unwind > from && unwind < to) to = unwind;
      populate(from, to, YAV_MADV_POPULATE_READ);
    }
  }
}

/* The kernel's entry state is kept for _start: %rdx (the exit hook) in a callee-saved register,
 * %rsp untouched, so _start finds argc and argv where it expects them. */
__asm__(".text\n"
        ".globl yav_prefault_start\n"
        ".type yav_prefault_start,@function\n"
        "yav_prefault_start:\n"
        "  mov %rdx, %r12\n"
        "  call yav_prefault_writable\n"
        "  mov %r12, %rdx\n"
        "  jmp _start\n"
        ".size yav_prefault_start, .-yav_prefault_start\n");
