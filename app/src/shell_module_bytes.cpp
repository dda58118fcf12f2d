// The desktop shell's module, carried as bytes in the executable's read-only data (it is read
// only when a window is to be shown; see app/src/ui/shell_module.hpp).

#ifndef VURN_SHELL_MODULE_PATH
#error "VURN_SHELL_MODULE_PATH names the built module"
#endif

asm(".section .rodata.tessaryn_shell_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl tessaryn_shell_module_begin\n"
    ".type tessaryn_shell_module_begin,@object\n"
    "tessaryn_shell_module_begin:\n"
    ".incbin \"" VURN_SHELL_MODULE_PATH "\"\n"
    ".globl tessaryn_shell_module_end\n"
    ".type tessaryn_shell_module_end,@object\n"
    "tessaryn_shell_module_end:\n"
    ".previous\n");
