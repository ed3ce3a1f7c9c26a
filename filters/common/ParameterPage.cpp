/*
 * Provides a property page with one row per parameter of the first object given to SetObjects,
 * queried for ISampleParameters. Each row has a label, an edit box with up-down arrows, and the
 * allowed range. SetObjects reads the parameter descriptions, Activate creates the window and
 * builds the rows, and the window procedure passes each edit to setParameter and asks the site to
 * validate. The window keeps the page pointer in its user data, which Deactivate clears.
 */
#include "common/ParameterPage.h"

#include <commctrl.h>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "server/Server.h"

namespace {

const char kWindowClass[] = "PalisanderSampleFilterPage";
const int kMargin = 8;

// The page's arrows are common controls. Their DLL is loaded with the first page and
// pinned, not imported: an import loads and unloads it with every load of the filter,
// and each such round leaves some of its memory behind, which a host that scans its
// filters thousands of times pays for thousands of times.
void initCommonControls() {
    HMODULE controls = nullptr;
    // The pin flag works only on a module that is already loaded. When it is not yet loaded it is
    // loaded and then pinned, so it stays for the rest of the process.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "comctl32.dll", &controls)) {
        if (!LoadLibraryA("comctl32.dll") ||
            !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "comctl32.dll", &controls))
            return;  // the page shows without its arrows
    }
    typedef BOOL(WINAPI * InitFn)(const INITCOMMONCONTROLSEX*);
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(controls, "InitCommonControlsEx")));
    INITCOMMONCONTROLSEX which{sizeof(INITCOMMONCONTROLSEX), ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES};
    if (init) init(&which);
}

bool registerWindowClass(WNDPROC proc) {
    WNDCLASSA existing;
    // A class registered by an earlier page is reused, and common controls are set up only at
    // first registration.
    if (GetClassInfoA(comserver::instance(), kWindowClass, &existing)) return true;
    initCommonControls();
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = comserver::instance();
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // Win32 takes a system colour index plus one as a class background brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassA(&wc) != 0;
}

HWND child(HWND parent, const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id) {
    HWND w_ = CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), comserver::instance(), nullptr);
    if (w_) SendMessageA(w_, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), FALSE);
    return w_;
}

// A whole decimal integer, sign allowed, nothing else.
bool parseInteger(const char* text, int32_t* value) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Empty text and trailing characters are rejected, so "12a" and "-" both fail.
    if (end == text || *end != '\0') return false;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

ParameterPage::ParameterPage(const wchar_t* title) : title_(title) { comserver::objectCreated(); }

ParameterPage::~ParameterPage() {
    Deactivate();
    comserver::objectDestroyed();
}

void* ParameterPage::find(REFIID iid) {
    return sameId(&iid, &comid::IUnknown) || sameId(&iid, &comid::IPropertyPage) ? static_cast<IPropertyPage*>(this)
                                                                                  : nullptr;
}

HRESULT STDMETHODCALLTYPE ParameterPage::SetPageSite(IPropertyPageSite* site) {
    if (site) site->AddRef();
    site_.reset(site);
    return S_OK;
}

// Fails if the page is already active. Without a rectangle the page takes its own size, kWidth by
// height(). The page pointer is stored before the rows are built so that the window procedure can
// reach it.
HRESULT STDMETHODCALLTYPE ParameterPage::Activate(HWND parent, LPCRECT rect, BOOL) {
    if (window_) return E_UNEXPECTED;
    if (!parent || !IsWindow(parent)) return E_INVALIDARG;
    if (!registerWindowClass(windowProc)) return E_FAIL;
    RECT r = rect ? *rect : RECT{0, 0, kWidth, height()};
    window_ = CreateWindowExA(WS_EX_CONTROLPARENT, kWindowClass, "", WS_CHILD | WS_CLIPCHILDREN, r.left, r.top,
                              r.right - r.left, r.bottom - r.top, parent, nullptr, comserver::instance(), nullptr);
    if (!window_) return E_FAIL;
    SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    buildRows();
    return S_OK;
}

// User data is cleared before the window is destroyed, so messages sent during destruction reach
// only DefWindowProcA. The rows stay, with their handles nulled, for a later Activate.
HRESULT STDMETHODCALLTYPE ParameterPage::Deactivate() {
    if (window_) {
        SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    window_ = nullptr;
    for (Row& row : rows_) row.edit = row.arrows = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ParameterPage::GetPageInfo(PROPPAGEINFO* info) {
    if (!info) return E_POINTER;
    size_t bytes = (wcslen(title_) + 1) * sizeof(wchar_t);
    // PROPPAGEINFO's title must be COM task memory, which the caller frees, so the title is copied
    // rather than handed out.
    LPOLESTR title = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!title) return E_OUTOFMEMORY;
    memcpy(title, title_, bytes);
    info->cb = sizeof(PROPPAGEINFO);
    info->pszTitle = title;
    info->size.cx = kWidth;
    info->size.cy = height();
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return S_OK;
}

// The earlier target and rows go first, so a count of zero leaves an empty page. Only the first
// object is used, and a parameter whose info cannot be read gets no row.
HRESULT STDMETHODCALLTYPE ParameterPage::SetObjects(ULONG count, IUnknown** objects) {
    target_.reset();
    rows_.clear();
    if (count == 0) return S_OK;
    if (!objects || !objects[0]) return E_POINTER;
    HRESULT hr = objects[0]->QueryInterface(IID_ISampleParameters, target_.putVoid());
    if (FAILED(hr)) return hr;
    int32_t n = target_->parameterCount();
    for (int32_t i = 0; i < n; ++i) {
        Row row{};
        if (SUCCEEDED(target_->parameterInfo(i, &row.info))) rows_.push_back(row);
    }
    if (window_) buildRows();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ParameterPage::Show(UINT command) {
    if (!window_) return E_UNEXPECTED;
    ShowWindow(window_, command);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ParameterPage::Move(LPCRECT rect) {
    if (!rect) return E_POINTER;
    if (!window_) return E_UNEXPECTED;
    MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
    return S_OK;
}

// Changes are applied as they are typed, so nothing is ever pending.
HRESULT STDMETHODCALLTYPE ParameterPage::IsPageDirty() { return S_FALSE; }
HRESULT STDMETHODCALLTYPE ParameterPage::Apply() { return S_OK; }
HRESULT STDMETHODCALLTYPE ParameterPage::Help(LPCOLESTR) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE ParameterPage::TranslateAccelerator(MSG* message) {
    if (!message) return E_POINTER;
    if (window_ && IsDialogMessageA(window_, message)) return S_OK;
    return S_FALSE;
}

void ParameterPage::unregisterWindowClass() { UnregisterClassA(kWindowClass, comserver::instance()); }

// Keeps at least one row's height so an empty page is never zero high: three rows give 2*8 +
// 3*kRowHeight.
int ParameterPage::height() const {
    size_t n = rows_.empty() ? 1 : rows_.size();
    return static_cast<int>(2 * kMargin + n * kRowHeight);
}

void ParameterPage::buildRows() {
    // Controls of an earlier object set go first.
    HWND old;
    while ((old = GetWindow(window_, GW_CHILD)) != nullptr) DestroyWindow(old);
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row& row = rows_[i];
        int y = kMargin + static_cast<int>(i) * kRowHeight;
        // Edit ids start at 100, so windowProc maps id 103 back to row 3.
        int id = 100 + static_cast<int>(i);
        child(window_, "STATIC", row.info.label, SS_LEFT, kMargin, y + 3, 130, 20, 0);
        row.edit = child(window_, "EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 140, y, 70, 22, id);
        // The arrows are created at zero size; UDS_ALIGNRIGHT places them against the edit box
        // once it becomes their buddy.
        row.arrows = child(window_, UPDOWN_CLASSA, "",
                           UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 0, 0, 0);
        if (row.arrows) {
            SendMessageA(row.arrows, UDM_SETBUDDY, reinterpret_cast<WPARAM>(row.edit), 0);
            SendMessageA(row.arrows, UDM_SETRANGE32, row.info.minimum, row.info.maximum);
        }
        char range[48];
        snprintf(range, sizeof range, "%ld .. %ld", static_cast<long>(row.info.minimum),
                 static_cast<long>(row.info.maximum));
        child(window_, "STATIC", range, SS_LEFT, 222, y + 3, 70, 20, 0);
    }
    showValues();
}

void ParameterPage::showValues() {
    if (!target_) return;
    // updating_ stops the EN_CHANGE that SetWindowTextA raises from being written back to the
    // filter as an edit.
    updating_ = true;
    for (size_t i = 0; i < rows_.size(); ++i) {
        int32_t v = 0;
        if (FAILED(target_->getParameter(static_cast<int32_t>(i), &v))) continue;
        char text[16];
        snprintf(text, sizeof text, "%ld", static_cast<long>(v));
        SetWindowTextA(rows_[i].edit, text);
        if (rows_[i].arrows) SendMessageA(rows_[i].arrows, UDM_SETPOS32, 0, v);
    }
    updating_ = false;
}

void ParameterPage::editChanged(size_t row) {
    // Ignored while values are being shown, without a target, or for an id past the last row.
    if (updating_ || !target_ || row >= rows_.size()) return;
    char text[32];
    GetWindowTextA(rows_[row].edit, text, sizeof text);
    int32_t v;
    // An incomplete or out-of-range entry is left for the user to finish; the filter refuses it anyway.
    if (!parseInteger(text, &v)) return;
    if (SUCCEEDED(target_->setParameter(static_cast<int32_t>(row), v)) && site_)
        site_->OnStatusChange(PROPPAGESTATUS_VALIDATE);
}

LRESULT CALLBACK ParameterPage::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    ParameterPage* page = reinterpret_cast<ParameterPage*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    // Only EN_CHANGE notifications from the page's controls are handled here; everything else goes
    // to DefWindowProcA.
    if (page && message == WM_COMMAND && HIWORD(wParam) == EN_CHANGE) {
        int id = LOWORD(wParam);
        if (id >= 100) page->editChanged(static_cast<size_t>(id - 100));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HRESULT createParameterPage(const wchar_t* title, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ParameterPage* page = new (std::nothrow) ParameterPage(title);
    if (!page) return E_OUTOFMEMORY;
    // The caller receives the interface from QueryInterface, and the reference taken by creation
    // is then released.
    HRESULT hr = page->QueryInterface(iid, out);
    page->Release();
    return hr;
}
