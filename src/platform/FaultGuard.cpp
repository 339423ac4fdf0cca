// The compiler offers no structured exception handling (__try/__except), so the guard is built
// from documented pieces: a frame-based handler installed around the call, the way the system's
// own __except would be, and the compiler's non-local jump (__builtin_setjmp/__builtin_longjmp),
// whose receiver the compiler knows may be entered again with every register lost.
//
// The frame handler is asked only after every handler of the component's own frames (deeper on
// the stack) has declined: a component that handles its own faults goes on as if no guard were
// there. On x86_64 frame handlers are found through the unwind tables, so the call goes through
// a small assembly routine whose table entry names our handler; on i386 a record on the stack
// is put at the head of the thread's handler chain at fs:[0].
//
// Only when the system cannot reach that frame at all (the component's stack is too damaged to
// walk) would the fault go unhandled and end the process; a vectored handler, which sees every
// fault first, checks that the walk reaches our frame and otherwise decides at once.
//
// Deciding does not jump from inside the system's dispatcher: the handler changes the faulting
// thread's context so that, once the system continues it, it runs ResumeAtGuard on a fresh piece
// of the abandoned stack, with the direction flag clear; ResumeAtGuard, ordinary code, takes the
// jump back into CallGuarded, which puts back the floating-point control state of before the
// call. No C++ exception is ever thrown through the dispatcher or the foreign frames.
#include "FaultGuard.h"

namespace {

constexpr DWORD DirectionFlag = 0x400;   // EFLAGS.DF: string instructions run backwards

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
    EXCEPTION_REGISTRATION_RECORD* own;   // our record in that chain, while the call runs
#endif
};

// The floating-point control state: the x87 control word and the SSE control and status register.
struct FloatState {
    unsigned short control;
    unsigned int mxcsr;
    bool sse;
};

FloatState SaveFloatState()
{
    FloatState state{};
    __asm__ volatile("fnstcw %0" : "=m"(state.control));
#if defined(__x86_64__)
    state.sse = true;
#else
    state.sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;
#endif
    if (state.sse)
        __asm__ volatile("stmxcsr %0" : "=m"(state.mxcsr));
    return state;
}

// After a fault the x87 register stack may hold the component's values as well: it is emptied
// (fninit) before the control word goes back.
void RestoreFloatState(const FloatState& state, bool afterFault)
{
    if (afterFault)
        __asm__ volatile("fninit");
    __asm__ volatile("fldcw %0" : : "m"(state.control));
    if (state.sse)
        __asm__ volatile("ldmxcsr %0" : : "m"(state.mxcsr));
}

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

// The thread's stack: [low, high).
void StackLimits(ULONG_PTR& low, ULONG_PTR& high)
{
    const NT_TIB* tib;
#if defined(__x86_64__)
    __asm__("movq %%gs:0x30, %0" : "=r"(tib));
#else
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
#endif
    low = reinterpret_cast<ULONG_PTR>(tib->StackLimit);
    high = reinterpret_cast<ULONG_PTR>(tib->StackBase);
}

// The guard of the running call. Registration runs on the user-interface thread only; the handlers
// run on whichever thread faults, so they check the thread too.
Guard* volatile active = nullptr;

[[noreturn]] __attribute__((noinline)) void ResumeAtGuard()
{
    __asm__ volatile("cld");
    __builtin_longjmp(active->jump, 1);
}

// The guard that owns a fault: an access violation of the guarded thread at an address inside the
// guarded module while a guarded call runs; nullptr for any other.
Guard* Owner(const EXCEPTION_RECORD& record)
{
    Guard* const guard = active;
    if (!guard || guard->thread != GetCurrentThreadId())
        return nullptr;
    const auto address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || address < guard->moduleStart ||
        address >= guard->moduleEnd)
        return nullptr;
    return guard;
}

// Sends the faulting thread to ResumeAtGuard once the system continues it.
void Redirect(Guard* guard, CONTEXT& context)
{
    // ResumeAtGuard runs below CallGuarded's frame, on stack that the component was using and that
    // is given up now; the component's own stack pointer may be what went wrong, so it is not used.
    // Aligned as right after a call, which is how a function expects to be entered.
    const ULONG_PTR stack = ((reinterpret_cast<ULONG_PTR>(guard) - 4096) & ~ULONG_PTR(15)) - sizeof(void*);
    // A fault inside a backwards string move leaves the direction flag set; our code expects it
    // clear, as every function does on entry.
    context.EFlags &= ~DirectionFlag;
#if defined(__x86_64__)
    context.Rsp = stack;
    context.Rip = reinterpret_cast<ULONG_PTR>(&ResumeAtGuard);
#elif defined(__i386__)
    context.Esp = stack;
    context.Eip = reinterpret_cast<ULONG_PTR>(&ResumeAtGuard);
#else
#error "CallGuarded: unknown processor"
#endif
}

}  // namespace

// The frame handler of the guarded call: asked after the component's own handlers declined.
extern "C" EXCEPTION_DISPOSITION FaultGuardFrameHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*)
{
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    Guard* const guard = Owner(*record);
    if (!guard)
        return ExceptionContinueSearch;
    Redirect(guard, *context);
    return ExceptionContinueExecution;
}

#if defined(__x86_64__)
// FaultGuardCall(entry, result): calls entry and stores its result; its unwind table entry names
// FaultGuardFrameHandler as the handler of its frame.
extern "C" void FaultGuardCall(GuardedEntry entry, HRESULT* result);
__asm__(".text\n"
        ".p2align 4\n"
        ".globl FaultGuardCall\n"
        ".def FaultGuardCall; .scl 2; .type 32; .endef\n"
        ".seh_proc FaultGuardCall\n"
        "FaultGuardCall:\n"
        "    pushq %rbx\n"
        "    .seh_pushreg %rbx\n"
        "    subq $32, %rsp\n"
        "    .seh_stackalloc 32\n"
        "    .seh_endprologue\n"
        "    .seh_handler FaultGuardFrameHandler, @except\n"
        "    movq %rdx, %rbx\n"
        "    call *%rcx\n"
        "    movl %eax, (%rbx)\n"
        "    nop\n"
        "    addq $32, %rsp\n"
        "    popq %rbx\n"
        "    ret\n"
        ".seh_endproc\n"
        ".globl FaultGuardCallEnd\n"
        "FaultGuardCallEnd:\n");
extern "C" char FaultGuardCallEnd[];
#endif

namespace {

// True when the system's search for a frame handler, starting at the fault, gets to the guarded
// call's frame: then the component's own handlers are asked first and ours after them.
bool HandlerReachable(const Guard& guard, const CONTEXT& fault)
{
    ULONG_PTR low, high;
    StackLimits(low, high);
    // Everything searched lies between the fault's stack pointer and the guard's own frame.
    const auto top = reinterpret_cast<ULONG_PTR>(&guard);
#if defined(__x86_64__)
    CONTEXT context = fault;
    const auto start = reinterpret_cast<ULONG_PTR>(&FaultGuardCall);
    const auto end = reinterpret_cast<ULONG_PTR>(FaultGuardCallEnd);
    for (int frame = 0; frame < 4096; ++frame) {
        if (context.Rip >= start && context.Rip < end)
            return true;
        if (context.Rsp < low || context.Rsp >= top || (context.Rsp & 7) != 0)
            return false;
        const DWORD64 previous = context.Rsp;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (!function) {
            // A leaf function: the return address is at the stack pointer.
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        } else {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData,
                             &establisher, nullptr);
        }
        if (context.Rsp <= previous)
            return false;
    }
    return false;
#else
    // The chain from its head: each record on the stack, above the last, until ours.
    (void)fault;
    ULONG_PTR last = 0;
    for (EXCEPTION_REGISTRATION_RECORD* record = HandlerChain(); record; record = record->Next) {
        if (record == guard.own)
            return true;
        const auto at = reinterpret_cast<ULONG_PTR>(record);
        if (at < low || at + sizeof *record > top || (at & 3) != 0 || at <= last)
            return false;
        last = at;
    }
    return false;
#endif
}

// Sees every fault first. One that is ours is left to the frame handlers (the component's, then
// ours) when the system can get to our frame, and decided here when it cannot.
LONG CALLBACK OnException(EXCEPTION_POINTERS* info)
{
    Guard* const guard = Owner(*info->ExceptionRecord);
    if (!guard || HandlerReachable(*guard, *info->ContextRecord))
        return EXCEPTION_CONTINUE_SEARCH;
    Redirect(guard, *info->ContextRecord);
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

#if defined(__i386__)
// The call with our record at the head of the handler chain. The record lives in this frame,
// below every record of our callers and above every record the component adds.
__attribute__((noinline)) void CallWithFrameHandler(Guard& guard, GuardedEntry entry, HRESULT& result)
{
    EXCEPTION_REGISTRATION_RECORD record{};
    record.Next = HandlerChain();
    record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&FaultGuardFrameHandler);
    guard.own = &record;
    SetHandlerChain(&record);
    result = entry();
    SetHandlerChain(record.Next);
    guard.own = nullptr;
}
#endif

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
    // The caller's floating-point control state, as the calling convention promises it back.
    const FloatState floatState = SaveFloatState();
    // First in line, so that it can step in when the frame handler cannot be reached.
    void* const handler = AddVectoredExceptionHandler(1, OnException);

    if (__builtin_setjmp(guard.jump) != 0) {
        // Back from ResumeAtGuard: the call ended in a fault inside the module.
        RestoreFloatState(floatState, true);
#if defined(__i386__)
        SetHandlerChain(guard.handlers);
#endif
        active = guard.previous;
        if (handler)
            RemoveVectoredExceptionHandler(handler);
        return false;
    }
    active = &guard;
#if defined(__x86_64__)
    FaultGuardCall(entry, &result);
#else
    CallWithFrameHandler(guard, entry, result);
#endif
    active = guard.previous;
    RestoreFloatState(floatState, false);
    if (handler)
        RemoveVectoredExceptionHandler(handler);
    return true;
}
