#include "Guard.h"

#include <winternl.h>

#include <cstdint>

#if defined(__x86_64__)
// x86-64 has no frame chain: a handler is found through the unwind data of the
// function it guards. palGuardedCall calls fn(context) and returns 0; when an
// exception leaves fn, palGuardHandler unwinds the frames above (running their own
// unwind handlers, ours and foreign alike) and resumes at the label named in the
// handler data, which returns caughtFlag | code.
extern "C" uint64_t palGuardedCall(void (*fn)(void*), void* context);

static constexpr uint64_t caughtFlag = uint64_t(1) << 32;

extern "C" EXCEPTION_DISPOSITION palGuardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                 DISPATCHER_CONTEXT* dispatch) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    const DWORD landing = *static_cast<const DWORD*>(dispatch->HandlerData);
    RtlUnwindEx(frame, reinterpret_cast<void*>(dispatch->ImageBase + landing), record,
                reinterpret_cast<void*>(caughtFlag | record->ExceptionCode), context, dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached: the unwind resumes at the landing
}

// The body only calls: the unwinder restores the non-volatile registers and the
// stack pointer of this frame before it resumes at the landing.
__asm__(R"(
    .text
    .p2align 4
    .globl palGuardedCall
    .def palGuardedCall; .scl 2; .type 32; .endef
    .seh_proc palGuardedCall
palGuardedCall:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler palGuardHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    nop
    addq $32, %rsp
    popq %rbp
    ret
palGuardedCallCaught:
    addq $32, %rsp
    popq %rbp
    ret
    .seh_handlerdata
    .rva palGuardedCallCaught
    .text
    .seh_endproc
)");
#endif

namespace guard {
namespace {

#if defined(__i386__)
struct Frame {
    // Must come first: the system hands the handler this record's address.
    EXCEPTION_REGISTRATION_RECORD record;
    void* jump[5];
    DWORD code;
};
#endif

// The per-thread last code lives in a TLS slot of our own, given back at unload:
// the runtime's emulated thread_local would lose one slot per load.
volatile LONG slot = LONG(TLS_OUT_OF_INDEXES);

DWORD slotIndex() {
    const LONG current = slot;
    if (current != LONG(TLS_OUT_OF_INDEXES)) return DWORD(current);
    const DWORD fresh = TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) return fresh;
    const LONG before = InterlockedCompareExchange(&slot, LONG(fresh), LONG(TLS_OUT_OF_INDEXES));
    if (before == LONG(TLS_OUT_OF_INDEXES)) return fresh;
    TlsFree(fresh);  // another thread was first
    return DWORD(before);
}

void setLastCode(DWORD code) {
    const DWORD index = slotIndex();
    if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, reinterpret_cast<void*>(uintptr_t(code)));
}

#if defined(__i386__)
EXCEPTION_REGISTRATION_RECORD* currentHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void setHead(EXCEPTION_REGISTRATION_RECORD* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

EXCEPTION_DISPOSITION __cdecl handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    Frame* frame = static_cast<Frame*>(establisher);
    frame->code = record->ExceptionCode;
    // Run the unwind handlers of the frames above ours, then jump back.
    RtlUnwind(establisher, nullptr, record, nullptr);
    __builtin_longjmp(frame->jump, 1);
}
#endif

}  // namespace

namespace {
// A guard page at guardPage when that page is committed and unguarded; a guard
// further down, or a page not yet committed, means the stack is still guarded.
void placeGuard(uintptr_t guardPage) {
    MEMORY_BASIC_INFORMATION below;
    if (!VirtualQuery(reinterpret_cast<void*>(guardPage), &below, sizeof below)) return;
    if (below.State != MEM_COMMIT || (below.Protect & PAGE_GUARD)) return;
    DWORD old;
    VirtualProtect(reinterpret_cast<void*>(guardPage), 4096, PAGE_READWRITE | PAGE_GUARD, &old);
}
}  // namespace

// An overflow used up the thread's stack guard page; without a new one the next
// overflow would find no guard and kill the process. The new guard goes right below
// the caller's frame: each touch of it moves it one page down, as the system's does.
__attribute__((noinline)) void restoreStackGuard() {
    const uintptr_t page = 4096;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(page - 1);
    MEMORY_BASIC_INFORMATION stack;
    if (!VirtualQuery(reinterpret_cast<void*>(here), &stack, sizeof stack)) return;
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(stack.AllocationBase);
    const uintptr_t guardPage = here - page;
    // The lowest pages stay for the system's own overflow handling.
    if (guardPage < bottom + 4 * page) return;
    placeGuard(guardPage);
}

#if defined(__i386__)
__attribute__((noinline)) bool runGuarded(void (*fn)(void*), void* context, DWORD* code) {
    volatile Frame frame;
    Frame* f = const_cast<Frame*>(&frame);
    f->code = 0;
    f->record.Next = currentHead();
    f->record.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(&handler);
    if (__builtin_setjmp(f->jump) == 0) {
        setHead(&f->record);
        fn(context);
        setHead(f->record.Next);
        return true;
    }
    setHead(f->record.Next);
    if (f->code == EXCEPTION_STACK_OVERFLOW) restoreStackGuard();
    setLastCode(f->code);
    if (code) *code = f->code;
    return false;
}
#elif defined(__x86_64__)
// An overflow is dispatched on what is left of the thread's stack: the x86-64
// dispatcher, our handler and its unwind need more than the two pages a thread keeps
// by default. So each thread is given a larger guarantee at its first guarded call
// (read from the thread's own block, so that later calls ask the system nothing).
// Where the whole stack is committed up front with one guard page at its very
// bottom (Wine does this), the guarantee alone changes nothing: a guard page is also
// put above the guaranteed space, so that the stack grows into it page by page and
// the overflow comes while that space is still free.
constexpr ULONG stackGuarantee = 64 * 1024;

void ensureStackGuarantee() {
    const ULONG current = __readgsdword(0x1748);  // TEB GuaranteedStackBytes
    if (current >= stackGuarantee) return;
    ULONG size = stackGuarantee;
    if (!SetThreadStackGuarantee(&size)) return;
    MEMORY_BASIC_INFORMATION stack;
    if (!VirtualQuery(__builtin_frame_address(0), &stack, sizeof stack)) return;
    const uintptr_t page = 4096;
    const uintptr_t guardPage = reinterpret_cast<uintptr_t>(stack.AllocationBase) + page + stackGuarantee;
    if (guardPage + 16 * page > reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) return;
    placeGuard(guardPage);
}

__attribute__((noinline)) bool runGuarded(void (*fn)(void*), void* context, DWORD* code) {
    ensureStackGuarantee();
    const uint64_t outcome = palGuardedCall(fn, context);
    if (!(outcome & caughtFlag)) return true;
    const DWORD caught = DWORD(outcome);
    if (caught == EXCEPTION_STACK_OVERFLOW) restoreStackGuard();
    setLastCode(caught);
    if (code) *code = caught;
    return false;
}
#endif

DWORD lastCaughtCode() {
    const LONG index = slot;
    if (index == LONG(TLS_OUT_OF_INDEXES)) return 0;
    const DWORD error = GetLastError();
    const DWORD code = DWORD(uintptr_t(TlsGetValue(DWORD(index))));
    SetLastError(error);
    return code;
}

void forgetLastCaught() {
    if (slot == LONG(TLS_OUT_OF_INDEXES)) return;
    const DWORD error = GetLastError();
    setLastCode(0);
    SetLastError(error);
}

void releaseThreadSlot() {
    const LONG index = InterlockedExchange(&slot, LONG(TLS_OUT_OF_INDEXES));
    if (index != LONG(TLS_OUT_OF_INDEXES)) TlsFree(DWORD(index));
}

}  // namespace guard
