// The desktop shell's modules, carried as bytes in the executable's read-only data (the shell's is
// read only when a display is there, its WebKit half only at the first window; see
// app/src/ui/shell_module.hpp).

#ifndef VURN_SHELL_MODULE_PATH
#error "VURN_SHELL_MODULE_PATH names the built module"
#endif
#ifndef VURN_WEB_MODULE_PATH
#error "VURN_WEB_MODULE_PATH names the built WebKit module"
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

asm(".section .rodata.tessaryn_web_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl tessaryn_web_module_begin\n"
    ".type tessaryn_web_module_begin,@object\n"
    "tessaryn_web_module_begin:\n"
    ".incbin \"" VURN_WEB_MODULE_PATH
    "\"\n"
    ".globl tessaryn_web_module_end\n"
    ".type tessaryn_web_module_end,@object\n"
    "tessaryn_web_module_end:\n"
    ".previous\n");

// Under the leak sanitizer: the shell's libraries come by dlopen, and their thread-local blocks
// are ones the leak checker's tracer can't walk with this C library (it dies on them), so this
// program's checks leave thread-local storage out; a pointer held only there is then reported.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
#endif
#endif
