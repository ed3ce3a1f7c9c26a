/*
 * A fake COM property page, its class factory and a page provider for the editor tests, all
 * reporting into the one global world. Every fake method first calls record, which appends the
 * method's name to world.log. When that name matches the scripted faultAt, record also raises one
 * scripted fault, and tests compare the log against expected call orders. Pages keep
 * world.livePages and world.lastPage up to date, and the one factory, registered under both pageA
 * and pageB, is where CreateInstance makes pages.
 */
#include "FakePropertyPage.h"

#include <cstdint>
#include <cstring>

#include "ComIds.h"
#include "testfilter/Emulation.h"

namespace fake {

World world;

// Assigning a default World clears the log, the script and the page counters at once, so each test
// case starts from nothing.
void resetWorld() { world = World(); }

void record(const char* entry) {
    world.log.push_back(entry);
    // The entry is logged before the fault, so a faulting call is always the last log entry.
    // faultAt is cleared before raising, so the fault fires once and later calls run normally,
    // such as a detach after a faulted attach.
    if (!world.script.faultAt.empty() && world.script.faultAt == entry) {
        world.script.faultAt.clear();
        if (world.script.faultKind == Fault::AccessViolation) {
            emulation::accessViolation();
        } else {
            // Any other fault kind raises a structured exception with this code and no arguments.
            RaiseException(0xE06D7363, 0, 0, nullptr);
        }
    }
}

namespace {

// PROPPAGEINFO strings are freed by the caller with CoTaskMemFree, hence task memory. The size
// counts the terminator, so L"doc" takes 4 characters, or 8 bytes.
LPOLESTR taskString(const wchar_t* text) {
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    std::memcpy(copy, text, bytes);
    return copy;
}

const char* pageWindowClass() {
    // The static initialiser registers the class once, on the first call; the name is returned
    // whether or not registration succeeded.
    static ATOM atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "PalTestPage";
        return RegisterClassA(&wc);
    }();
    (void)atom;
    return "PalTestPage";
}

// The factory is a static object, so AddRef and Release count nothing and return fixed values.
class Factory : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (sameId(&iid, &comid::IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Aggregation is refused. A new page is handed out through its own QueryInterface, which adds
    // the caller's reference, and the page is deleted again when the asked interface is not
    // supported.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        record("CreateInstance");
        if (outer) return CLASS_E_NOAGGREGATION;
        Page* page = new Page;
        HRESULT hr = page->QueryInterface(iid, out);
        if (FAILED(hr)) delete page;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory factory;

}  // namespace

// Construction and destruction keep livePages and lastPage in step, so tests see how many pages
// are open and can reach the newest; destroying an older page leaves lastPage alone.
Page::Page() {
    ++world.livePages;
    world.lastPage = this;
}

Page::~Page() {
    --world.livePages;
    if (world.lastPage == this) world.lastPage = nullptr;
}

HRESULT STDMETHODCALLTYPE Page::QueryInterface(REFIID iid, void** out) {
    if (sameId(&iid, &comid::IUnknown) || sameId(&iid, &comid::IPropertyPage)) {
        *out = static_cast<IPropertyPage*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE Page::AddRef() { return ++count; }

// Release is logged on every call, even one that does not free the page.
ULONG STDMETHODCALLTYPE Page::Release() {
    record("Release");
    LONG left = --count;
    if (left == 0) delete this;
    return left;
}

// The new site is referenced before the old one is released, so setting the same site again never
// drops it to zero in between; a null site just lets the held one go.
HRESULT STDMETHODCALLTYPE Page::SetPageSite(IPropertyPageSite* newSite) {
    record(newSite ? "SetPageSite(site)" : "SetPageSite(null)");
    if (newSite) newSite->AddRef();
    if (site) site->Release();
    site = newSite;
    return S_OK;
}

// The page window is created hidden at the given rectangle inside parent, with an edit child at
// 8,8 sized 120 by 22 that the key tests focus; Show makes it visible. rect must not be null.
HRESULT STDMETHODCALLTYPE Page::Activate(HWND parent, LPCRECT rect, BOOL) {
    record("Activate");
    activatedParent = parent;
    activatedRect = *rect;
    window = CreateWindowExA(0, pageWindowClass(), "page", WS_CHILD | WS_CLIPCHILDREN, rect->left, rect->top,
                             rect->right - rect->left, rect->bottom - rect->top, parent, nullptr,
                             GetModuleHandleA(nullptr), nullptr);
    edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 8, 8, 120, 22, window, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
    return window && edit ? S_OK : E_FAIL;
}

// Destroying the page window also destroys its edit child, so both handles are cleared together.
HRESULT STDMETHODCALLTYPE Page::Deactivate() {
    record("Deactivate");
    if (window) DestroyWindow(window);
    window = edit = nullptr;
    return S_OK;
}

// A wrong cb is logged, not refused. A scripted failure returns before any string is allocated;
// otherwise the size comes from world.script.
HRESULT STDMETHODCALLTYPE Page::GetPageInfo(PROPPAGEINFO* info) {
    record(info->cb == sizeof(PROPPAGEINFO) ? "GetPageInfo" : "GetPageInfo(bad size)");
    if (FAILED(world.script.pageInfoResult)) return world.script.pageInfoResult;
    info->pszTitle = taskString(L"Fake");
    info->pszDocString = taskString(L"doc");
    info->pszHelpFile = taskString(L"help");
    info->size.cx = world.script.width;
    info->size.cy = world.script.height;
    return S_OK;
}

// Only a single object is kept, as a plain pointer with no AddRef; zero or several objects clear
// it.
HRESULT STDMETHODCALLTYPE Page::SetObjects(ULONG n, IUnknown** objects) {
    record(n == 1 ? "SetObjects(1)" : n == 0 ? "SetObjects(0)" : "SetObjects(n)");
    object = n == 1 ? objects[0] : nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Page::Show(UINT command) {
    record(command == SW_SHOW ? "Show(SW_SHOW)" : command == SW_HIDE ? "Show(SW_HIDE)" : "Show(other)");
    if (window) ShowWindow(window, command);
    return S_OK;
}

// Both class ids are served by the same static factory, so creating either one gives a fake Page.
PageClassRegistration::PageClassRegistration() {
    CoRegisterClassObject(pageA, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies_[0]);
    CoRegisterClassObject(pageB, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookies_[1]);
}

// Zero cookies are skipped, so a registration that never happened is not revoked.
PageClassRegistration::~PageClassRegistration() {
    for (DWORD cookie : cookies_)
        if (cookie) CoRevokeClassObject(cookie);
}

HRESULT STDMETHODCALLTYPE Provider::QueryInterface(REFIID iid, void** out) {
    if (sameId(&iid, &comid::IUnknown) || sameId(&iid, &comid::ISpecifyPropertyPages)) {
        *out = static_cast<ISpecifyPropertyPages*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// A scripted failure returns before out is touched. Otherwise the list is copied into task memory
// for the caller to free; an empty list gives a count of zero and a null array.
HRESULT STDMETHODCALLTYPE Provider::GetPages(CAUUID* out) {
    record("GetPages");
    if (FAILED(getPagesResult)) return getPagesResult;
    out->cElems = ULONG(pages.size());
    out->pElems = nullptr;
    if (!pages.empty()) {
        out->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * pages.size()));
        std::memcpy(out->pElems, pages.data(), sizeof(GUID) * pages.size());
    }
    return S_OK;
}

}  // namespace fake
