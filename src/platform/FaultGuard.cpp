// The compiler offers no structured exception handling (__try/__except), so the guard is built from
// two documented pieces: a vectored exception handler, which sees a fault before any frame-based
// handler, and the compiler's own non-local jump (__builtin_setjmp/__builtin_longjmp), whose
// receiver the compiler knows may be entered again with every register lost.
//
// The handler does not jump itself. It takes only faults of the guarded thread at an address inside
// the guarded module while a guarded call runs, and changes the thread's context so that, once the
// system continues it, the thread runs ResumeAtGuard on a fresh piece of the abandoned stack;
// ResumeAtGuard, ordinary code, takes the jump back into CallGuarded. No C++ exception is ever
// thrown through the system's dispatcher or the foreign frames.
//
// What is given up is what the component itself would have cleaned up on its way out (its own
// locks, its own frame handlers): after such a fault it is not called again, only freed.
#include "FaultGuard.h"

namespace {

struct Guard {
    void* jump[5];               // __builtin_setjmp's buffer: five words
    ULONG_PTR moduleStart;
    ULONG_PTR moduleEnd;
    DWORD thread;
    Guard* previous;             // guards nest, though nothing here calls back into a component
#if defined(__i386__)
    // 32-bit Windows chains frame-based handlers through the thread's information block; the
    // component's records lie on the stack that the jump abandons and must leave the chain.
    EXCEPTION_REGISTRATION_RECORD* handlers;
#endif
};

#if defined(__i386__)
// The head of the thread's chain of frame-based handlers, at fs:[0] on 32-bit Windows. Read and
// written directly: NtCurrentTeb() reads the same segment through a header helper that GCC's
// bounds checker takes for an access past an empty array.
EXCEPTION_REGISTRATION_RECORD* HandlerChain()
{
    EXCEPTION_REGISTRATION_RECORD* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetHandlerChain(EXCEPTION_REGISTRATION_RECORD* head)
{
    __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}
#endif

// The guard of the running call. Registration runs on the user-interface thread only; the handler
// runs on whichever thread faults, so it checks the thread too.
Guard* volatile active = nullptr;

[[noreturn]] __attribute__((noinline)) void ResumeAtGuard()
{
    __builtin_longjmp(active->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info)
{
    Guard* const guard = active;
    if (!guard || guard->thread != GetCurrentThreadId())
        return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    const auto address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || address < guard->moduleStart ||
        address >= guard->moduleEnd)
        return EXCEPTION_CONTINUE_SEARCH;

    // ResumeAtGuard runs below CallGuarded's frame, on stack that the component was using and that
    // is given up now; the component's own stack pointer may be what went wrong, so it is not used.
    // Aligned as right after a call, which is how a function expects to be entered.
    const ULONG_PTR stack = ((reinterpret_cast<ULONG_PTR>(guard) - 4096) & ~ULONG_PTR(15)) - sizeof(void*);
    CONTEXT& context = *info->ContextRecord;
#if defined(__x86_64__)
    context.Rsp = stack;
    context.Rip = reinterpret_cast<ULONG_PTR>(&ResumeAtGuard);
#elif defined(__i386__)
    context.Esp = stack;
    context.Eip = reinterpret_cast<ULONG_PTR>(&ResumeAtGuard);
#else
#error "CallGuarded: unknown processor"
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The extent of a loaded module: from its base (the module handle) over SizeOfImage bytes.
ULONG_PTR ModuleEnd(HMODULE module)
{
    const auto base = reinterpret_cast<const BYTE*>(module);
    const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<ULONG_PTR>(base) + nt->OptionalHeader.SizeOfImage;
}

}  // namespace

bool CallGuarded(HMODULE module, GuardedEntry entry, HRESULT& result)
{
    // Kept in memory (its address is published), so it is intact when the jump comes back.
    Guard guard{};
    guard.moduleStart = reinterpret_cast<ULONG_PTR>(module);
    guard.moduleEnd = ModuleEnd(module);
    guard.thread = GetCurrentThreadId();
    guard.previous = active;
#if defined(__i386__)
    guard.handlers = HandlerChain();
#endif
    // First in line, so that nothing else is asked about a fault that is ours.
    void* const handler = AddVectoredExceptionHandler(1, OnException);
    if (!handler) {
        result = entry();   // no guard to be had: the call as it would be without one
        return true;
    }

    if (__builtin_setjmp(guard.jump) != 0) {
        // Back from ResumeAtGuard: the call ended in a fault inside the module.
#if defined(__i386__)
        SetHandlerChain(guard.handlers);
#endif
        active = guard.previous;
        RemoveVectoredExceptionHandler(handler);
        return false;
    }
    active = &guard;
    result = entry();
    active = guard.previous;
    RemoveVectoredExceptionHandler(handler);
    return true;
}
