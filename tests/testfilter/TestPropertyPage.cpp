/*
 * Implements a COM property page for tests that logs every call under the page's serial and class
 * id, then hands the call to the test's misbehaviour and scripting hooks before doing its real
 * work. SetPageSite and SetObjects keep one reference each to the site and the first object.
 * Activate builds a hidden child window of a lazily registered class, holding an edit control that
 * is subclassed to log key messages. Show and Move act on that window, and Deactivate or the
 * destructor destroys it. Live counters track pages, page windows, site references and object
 * references.
 */
#include "TestPropertyPage.h"
#include "HelperAttacks.h"

#include "TestFilter.h"
#include "server/Server.h"

#include <algorithm>
#include <cstring>

namespace testfilter {
namespace {

// Registered at most once per process by ensureWindowClass; classAtom stays nonzero while
// registered and is cleared only when UnregisterClassA succeeds.
const char windowClass[] = "PalisanderTestFilterPage";
ATOM classAtom = 0;

// WM_NCCREATE is the first message a window gets and WM_NCDESTROY the last, so the live page
// window count rises and falls exactly once per window; every message still reaches
// DefWindowProcA.
LRESULT CALLBACK pageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        liveUp(LivePageWindows);
        break;
    case WM_NCDESTROY:
        liveDown(LivePageWindows);
        forgetPageWindows(window);
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Holds the procedure the first subclassed edit control had before Activate replaced it; editProc
// passes every message on to it.
WNDPROC editDefault = nullptr;

// Logs the key messages that reach the edit control, as forwarded keys arrive there.
LRESULT CALLBACK editProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only WM_KEYDOWN, WM_CHAR and WM_KEYUP are logged; any other message passes through
    // unrecorded.
    const char* name = message == WM_KEYDOWN ? "keyDown" : message == WM_CHAR ? "char" : message == WM_KEYUP ? "keyUp" : nullptr;
    if (name) {
        int32_t w = static_cast<int32_t>(wParam), l = static_cast<int32_t>(lParam);
        // The page serial comes from GWLP_USERDATA, set by Activate, because this procedure has no
        // page object; the class id is therefore logged as comid::Null.
        int32_t serial = static_cast<int32_t>(GetWindowLongPtrA(window, GWLP_USERDATA));
        logCall(serial, TfPageKey, comid::Null, format("page.%s(%d,%d)", name, w, l), {w, l});
    }
    return CallWindowProcA(editDefault, window, message, wParam, lParam);
}

// Returns true at once if already registered; COLOR_BTNFACE + 1 is the Win32 way to name a system
// colour brush.
bool ensureWindowClass() {
    if (classAtom) return true;
    WNDCLASSA wc{};
    wc.lpfnWndProc = pageProc;
    wc.hInstance = comserver::instance();
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = windowClass;
    classAtom = RegisterClassA(&wc);
    return classAtom != 0;
}

// PROPPAGEINFO strings must be task-allocated since the caller frees them with CoTaskMemFree; the
// copy includes the terminator, so L"Test Filter" takes (11 + 1) * 2 = 24 bytes. Returns null if
// allocation fails.
LPOLESTR taskString(const wchar_t* text) {
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    LPOLESTR s = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (s) std::memcpy(s, text, bytes);
    return s;
}

}  // namespace

// refs_ starts at 1, so the creator owns the first reference.
TestPropertyPage::TestPropertyPage(const GUID& clsid) : clsid_(clsid), serial_(bump(WordPageSerial)) {
    liveUp(LivePages);
    bump(WordPagesCreated);
}

// The window goes first, then setSite and setObject with null drop the held references and lower
// their live counters.
TestPropertyPage::~TestPropertyPage() {
    destroyWindow();
    setSite(nullptr);
    setObject(nullptr);
    liveDown(LivePages);
}

void TestPropertyPage::unregisterWindowClass() {
    if (classAtom && UnregisterClassA(windowClass, comserver::instance())) classAtom = 0;
}

void TestPropertyPage::note(int32_t site, const std::string& text, std::initializer_list<int32_t> args) {
    logCall(serial_, site, clsid_, "page." + text, args);
}

// IsWindow guards against a window already destroyed along with its parent; the handles are
// cleared either way, and the edit dies with its parent.
void TestPropertyPage::destroyWindow() {
    if (window_ && IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
    edit_ = nullptr;
}

// The new site is AddRef'd and counted before the old one is dropped, so passing the site already
// held does not lose it; each non-null site raises the live count once and each replaced one
// lowers it once.
void TestPropertyPage::setSite(IPropertyPageSite* site) {
    if (site) {
        site->AddRef();
        liveUp(LiveSiteRefs);
    }
    if (site_) liveDown(LiveSiteRefs);
    site_.reset(site);
}

// Same pattern as setSite, for the single object given by SetObjects.
void TestPropertyPage::setObject(IUnknown* object) {
    if (object) {
        object->AddRef();
        liveUp(LiveObjectRefs);
    }
    if (object_) liveDown(LiveObjectRefs);
    object_.reset(object);
}

// *out is cleared first, so a rejected interface leaves the caller with null.
HRESULT TestPropertyPage::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, comid::IUnknown) && !IsEqualGUID(iid, comid::IPropertyPage)) return E_NOINTERFACE;
    *out = static_cast<IPropertyPage*>(this);
    AddRef();
    return S_OK;
}

ULONG TestPropertyPage::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

// The destroy entry is logged before delete because note reads serial_ and clsid_; raiseIfScripted
// after delete uses no members.
ULONG TestPropertyPage::Release() {
    LONG n = InterlockedDecrement(&refs_);
    if (n != 0) return static_cast<ULONG>(n);
    note(TfPageDestroy, "destroy");
    delete this;
    raiseIfScripted(TfPageDestroy);
    return 0;
}

// The call is logged before the site is stored, so the log records the call even when the scripted
// hook interrupts it.
HRESULT TestPropertyPage::SetPageSite(IPropertyPageSite* site) {
    note(TfPageSetPageSite, site ? "SetPageSite(site)" : "SetPageSite(null)");
    raiseIfScripted(TfPageSetPageSite);
    setSite(site);
    misbehaveWith(TfPageSetPageSite, {site});
    return scriptedResult(TfPageSetPageSite);
}

// A null rect is logged as -1 in all four fields; the last logged number is the parent handle cut
// to 32 bits.
HRESULT TestPropertyPage::Activate(HWND parent, LPCRECT rect, BOOL modal) {
    RECT r = rect ? *rect : RECT{-1, -1, -1, -1};
    note(TfPageActivate, format("Activate(%ld,%ld,%ld,%ld,%d)", r.left, r.top, r.right, r.bottom, modal ? 1 : 0),
         {static_cast<int32_t>(r.left), static_cast<int32_t>(r.top), static_cast<int32_t>(r.right),
          static_cast<int32_t>(r.bottom), modal ? 1 : 0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(parent))});
    misbehaveWith(TfPageActivate, {});
    // When this misbehaviour is set and forgePageReply returns true, Activate never returns.
    if (misbehaviour(TfPageActivate) == TfMisForgePage && forgePageReply(parent))
        for (;;) Sleep(1000);
    raiseIfScripted(TfPageActivate);
    // A scripted failure returns before the arguments are checked or any window is made.
    HRESULT hr = scriptedResult(TfPageActivate);
    if (hr != S_OK) return hr;
    if (!rect) return E_POINTER;
    if (!parent || !IsWindow(parent) || !ensureWindowClass()) return E_INVALIDARG;
    // Any earlier window is destroyed, so repeated activation leaves one page window.
    destroyWindow();
    // There is no WS_VISIBLE, so the page stays hidden until Show; WS_EX_CONTROLPARENT lets dialog
    // tabbing reach the edit.
    window_ = CreateWindowExA(WS_EX_CONTROLPARENT, windowClass, "", WS_CHILD | WS_CLIPCHILDREN, r.left, r.top,
                              r.right - r.left, r.bottom - r.top, parent, nullptr, comserver::instance(), nullptr);
    if (!window_) return E_FAIL;
    // The edit is inset 8 pixels and is 16 pixels narrower than the page, but never narrower than
    // 16: a 200-wide rect gives 184, and a 20-wide rect gives 16.
    edit_ = CreateWindowExA(0, "EDIT", "test filter", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 8, 8,
                            std::max<LONG>(r.right - r.left - 16, 16), 24, window_, nullptr, comserver::instance(),
                            nullptr);
    if (edit_) {
        SetWindowLongPtrA(edit_, GWLP_USERDATA, serial_);
        WNDPROC previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(edit_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&editProc)));
        // Only the first edit's previous procedure is kept, since every edit of the EDIT class
        // starts with the same one.
        if (!editDefault) editDefault = previous;
    }
    // Registered even when the edit control could not be created, in which case edit_ is null.
    setPageWindows(window_, edit_);
    return S_OK;
}

HRESULT TestPropertyPage::Deactivate() {
    note(TfPageDeactivate, "Deactivate");
    misbehaveWith(TfPageDeactivate, {});
    raiseIfScripted(TfPageDeactivate);
    destroyWindow();
    return scriptedResult(TfPageDeactivate);
}

// The caller's cb is logged as given, or -1 for a null pointer.
HRESULT TestPropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    note(TfPageGetPageInfo, format("GetPageInfo(%d)", info ? static_cast<int32_t>(info->cb) : -1),
         {info ? static_cast<int32_t>(info->cb) : -1});
    misbehaveWith(TfPageGetPageInfo, {});
    raiseIfScripted(TfPageGetPageInfo);
    if (!info) return E_POINTER;
    HRESULT hr = scriptedResult(TfPageGetPageInfo);
    if (hr != S_OK) return hr;
    info->cb = sizeof(PROPPAGEINFO);
    // With this misbehaviour, each call grows the shared page size under the lock, so a 300 by 200
    // page reports 397 by 261, then 494 by 322.
    if (misbehaviour(TfPageGetPageInfo) == TfMisPageSize) {
        SharedLock lock;
        state().pageWidth += 97;
        state().pageHeight += 61;
    }
    info->pszTitle = taskString(L"Test Filter");
    info->size.cx = state().pageWidth;
    info->size.cy = state().pageHeight;
    info->pszDocString = taskString(L"The test filter's page");
    info->pszHelpFile = taskString(L"testfilter.hlp");
    info->dwHelpContext = 0;
    return S_OK;
}

HRESULT TestPropertyPage::SetObjects(ULONG count, IUnknown** objects) {
    // Only objects[0] is used; the logged filter serial is 0 when count is 0 or objects is null.
    int32_t filter = count && objects ? TestFilter::serialOf(objects[0]) : 0;
    note(TfPageSetObjects, format("SetObjects(%lu,filter#%d)", count, filter),
         {static_cast<int32_t>(count), filter});
    raiseIfScripted(TfPageSetObjects);
    // A null array with a nonzero count is rejected after logging; a count of 0 releases the held
    // object.
    if (count && !objects) return E_POINTER;
    setObject(count ? objects[0] : nullptr);
    misbehaveWith(TfPageSetObjects, {count ? objects[0] : nullptr});
    return scriptedResult(TfPageSetObjects);
}

HRESULT TestPropertyPage::Show(UINT command) {
    note(TfPageShow, format("Show(%u)", command), {static_cast<int32_t>(command)});
    misbehaveWith(TfPageShow, {});
    raiseIfScripted(TfPageShow);
    // command is passed straight to ShowWindow as an SW_ value; before Activate, nothing is shown.
    if (window_) ShowWindow(window_, static_cast<int>(command));
    return scriptedResult(TfPageShow);
}

HRESULT TestPropertyPage::Move(LPCRECT rect) {
    RECT r = rect ? *rect : RECT{-1, -1, -1, -1};
    note(TfPageMove, format("Move(%ld,%ld,%ld,%ld)", r.left, r.top, r.right, r.bottom));
    misbehaveWith(TfPageMove, {});
    raiseIfScripted(TfPageMove);
    // Unlike Activate, a null rect is rejected before the scripted result is consulted.
    if (!rect) return E_POINTER;
    if (window_) MoveWindow(window_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return scriptedResult(TfPageMove);
}

HRESULT TestPropertyPage::IsPageDirty() {
    note(TfPageIsPageDirty, "IsPageDirty");
    misbehaveWith(TfPageIsPageDirty, {});
    raiseIfScripted(TfPageIsPageDirty);
    // The page never reports itself dirty, and no scripted result is applied here.
    return S_FALSE;
}

HRESULT TestPropertyPage::Apply() {
    note(TfPageApply, "Apply");
    misbehaveWith(TfPageApply, {});
    raiseIfScripted(TfPageApply);
    return scriptedResult(TfPageApply);
}

HRESULT TestPropertyPage::Help(LPCOLESTR) {
    note(TfPageHelp, "Help");
    misbehaveWith(TfPageHelp, {});
    raiseIfScripted(TfPageHelp);
    return E_NOTIMPL;
}

HRESULT TestPropertyPage::TranslateAccelerator(MSG* message) {
    note(TfPageTranslateAccelerator,
         format("TranslateAccelerator(%u,%u)", message ? message->message : 0u,
                message ? static_cast<unsigned>(message->wParam) : 0u));
    misbehaveWith(TfPageTranslateAccelerator, {});
    raiseIfScripted(TfPageTranslateAccelerator);
    // S_FALSE tells the frame the page did not handle the message.
    return S_FALSE;
}

}  // namespace testfilter
