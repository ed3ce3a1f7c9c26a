// The editor of the real module over the test filter's property page, in real windows:
// the template, the page view inside a host window, key forwarding and page faults.
#include "unit/instance/ModuleFixture.h"
#include "testfilter/Emulation.h"

#include "WarningCatcher.h"
#include "ComIds.h"
#include "unit/editorstate/StillProcessing.h"
#include "Win.h"

namespace {

using namespace fixture;
using Strings = std::vector<std::string>;

// Builds the template text the editor must return, with a preset view on top and the
// property-pages view under it, and with size as its last two numbers; for "500,500" the text has
// 160 characters, as checked below.
std::string templateFor(const char* size) {
    return std::string("<template name=\"editor\">"
                       "<view name=\"host.PresetViewHorizontalSmall\" data=\"Preset\" size=\"0,0,140,20\"/>"
                       "<view name=\"propertyPages\" size=\"0,20,") +
           size + "\"/></template>";
}

// The host's top-level window. Made once for the whole program: each one costs seconds under Wine.
class HostWindow {
public:
    // Registers its own class and shows an 800 by 600 window; the fixture's IsWindow assertion is
    // what catches a missing window.
    HostWindow() {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "EditorStateHost";
        RegisterClassA(&wc);
        window_ = CreateWindowExA(0, "EditorStateHost", "host", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 10, 10, 800,
                                  600, nullptr, nullptr, wc.hInstance, nullptr);
        ShowWindow(window_, SW_SHOW);
    }
    // Runs at program exit, when the function-local static is destroyed.
    ~HostWindow() {
        if (window_) DestroyWindow(window_);
    }
    HWND get() const { return window_; }

private:
    HWND window_ = nullptr;
};

// Created on the first call and shared by every test after it.
HWND hostWindow() {
    static HostWindow window;
    return window.get();
}

struct Posted {
    UINT message;
    WPARAM w;
    LPARAM l;
    bool operator==(const Posted& o) const { return message == o.message && w == o.w && l == o.l; }
};
// Printed so that a failed comparison shows the messages.
std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{" << p.message << "," << p.w << "," << p.l << "}";
}

// Key messages waiting in a window's queue, taken out.
std::vector<Posted> takeKeys(HWND window) {
    // With a null window, every key message of this thread is taken, whatever window it is for.
    std::vector<Posted> got;
    MSG m;
    while (PeekMessageA(&m, window, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) got.push_back({m.message, m.wParam, m.lParam});
    return got;
}

// Dispatches every pending message of this thread without TranslateMessage, so no extra WM_CHAR is
// made.
void pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

class Editor : public InstanceTest {
protected:
    // Registers the filter's first page class, initialises the instance and takes the editor and
    // view-factory interfaces; the baseline is read after init so tests compare against pages left
    // by earlier tests.
    void SetUp() override {
        InstanceTest::SetUp();
        if (HasFatalFailure()) return;  // no module or no instance to go on with
        ASSERT_EQ(S_OK, registerClass(control, CLSID_TestFilterPage1, "Test Filter Page 1",
                                         TfRegClassKey | TfRegName | TfRegInproc));
        init();
        // Pages that faulted in earlier tests stay alive by design: count from here.
        baseline = control.counts();
        host_ = hostWindow();
        ASSERT_TRUE(IsWindow(host_));
        editor.reset(query<IEditorDescription>(instance, hostid::IEditorDescription));
        views.reset(query<IViewFactory>(instance, hostid::IViewFactory));
        ASSERT_TRUE(editor && views);
    }
    // The interfaces are dropped and pending messages handled before the instance goes, and the
    // page class is unregistered only after that.
    void TearDown() override {
        editor.reset();
        views.reset();
        pump();
        InstanceTest::TearDown();
        unregisterClass(control, CLSID_TestFilterPage1);
    }
    // Uses the instance's view factory unless another is given. Failures are expected rather than
    // asserted, so callers check the result.
    ComRef<IModuleView> createView(const ViewRect* rect = nullptr, IViewFactory* factory = nullptr) {
        ComRef<IModuleView> view;
        EXPECT_EQ(0, (factory ? factory : views.get())->createView("propertyPages", rect, view.put()));
        EXPECT_TRUE(view);
        return view;
    }
    // The page window's rectangle in the host window's client coordinates.
    // In process the page is a child of the host's window; from a helper it is shown in a
    // frame of its own that the host's top-level window owns, over the host's client area.
    ::testing::AssertionResult shownInHost(HWND page) {
        HWND parent = GetParent(page);
        if (filterHosting() == Hosting::InProcess)
            return parent == host_ ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "parent " << parent;
        // From a helper, the frame must be owned by the host's top-level window, and its top-left
        // must sit on the host's client origin in screen coordinates.
        if (GetWindow(parent, GW_OWNER) != GetAncestor(host_, GA_ROOT))
            return ::testing::AssertionFailure() << "the page's frame " << parent << " is owned by "
                                                 << GetWindow(parent, GW_OWNER) << ", not the host's window "
                                                 << GetAncestor(host_, GA_ROOT);
        RECT frame;
        GetWindowRect(parent, &frame);
        POINT origin = {0, 0};
        ClientToScreen(host_, &origin);
        if (frame.left != origin.x || frame.top != origin.y)
            return ::testing::AssertionFailure() << "frame at " << frame.left << "," << frame.top;
        return ::testing::AssertionSuccess();
    }
    // What the page is told PROPPAGEINFO's size is: that of the page's process.
    static size_t pageInfoSize() {
        const size_t kX86Size = 28;  // four 32-bit pointers, a SIZE and a DWORD
        return hosting() == Hosting::Bridged ? kX86Size : sizeof(PROPPAGEINFO);
    }
    // The page's window rectangle, mapped from the screen into the host's client coordinates; both
    // corners are converted as two points.
    RECT placement(HWND page) {
        RECT r{};
        GetWindowRect(page, &r);
        MapWindowPoints(nullptr, host_, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
    // Only the page's own calls from the control's log, in order.
    Strings pageCalls() {
        return calls({TfPageSetPageSite, TfPageActivate, TfPageDeactivate, TfPageGetPageInfo, TfPageSetObjects,
                      TfPageShow, TfPageMove, TfPageIsPageDirty, TfPageApply, TfPageDestroy});
    }
    // Compared with the counts read at SetUp, so pages kept alive by earlier faults do not count.
    void expectNoPageLeft() {
        TfCounts c = control.counts();
        EXPECT_EQ(c.pagesAlive, baseline.pagesAlive);
        EXPECT_EQ(c.pageWindowsAlive, baseline.pageWindowsAlive);
        EXPECT_EQ(c.siteRefsHeld, baseline.siteRefsHeld);
        EXPECT_EQ(c.objectRefsHeld, baseline.objectRefsHeld);
    }
    void expectProcessing() { expectStillProcessing(instance, host, &now_); }
    HWND host_ = nullptr;
    int32_t now_ = 0;
    TfCounts baseline{};
    ComRef<IEditorDescription> editor;
    ComRef<IViewFactory> views;
};

TEST_F(Editor, TheTemplateHoldsThePagesSizeOrTheDefault) {
    struct Case {
        int32_t width, height;
        const char* size;
    } cases[] = {{320, 240, "320,240"}, {0, 240, "500,500"}, {0, 300, "500,500"},
                 {640, 0, "500,500"},   {-5, 10, "-5,10"},    {500, 500, "500,500"}};
    // A size with both sides nonzero is used as given, even a negative width, while a zero width
    // or height gives the 500,500 default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        control.SetPageSize(c.width, c.height);
        control.ClearLog();
        char name[16], text[256];
        // Both buffers are filled with a byte pattern first, so any text left unwritten or
        // unterminated would show.
        std::memset(name, 0x55, sizeof name);
        std::memset(text, 0x55, sizeof text);
        int32_t size = int32_t(0xCAFECAFE);
        EXPECT_EQ(0, editor->getTemplate("editor", name, text, &size));
        EXPECT_STREQ(name, "editor");
        EXPECT_EQ(std::string(text), templateFor(c.size));
        // The reported size counts the terminating zero.
        EXPECT_EQ(size, int32_t(templateFor(c.size).size() + 1));
        // The size probe never makes a window and gives its page back.
        EXPECT_TRUE(calls({TfPageActivate, TfPageShow}).empty());
        expectNoPageLeft();
    }
    // Fixes the length of the default template.
    EXPECT_EQ(templateFor("500,500").size(), 160u);
}

TEST_F(Editor, OnlyTheEditorTemplateAndThePropertyPagesViewAreKnown) {
    // Names are matched exactly, so a different case, a trailing space or an empty name is refused
    // with 1 and no output is written.
    for (const char* name : {"Editor", "inspector", "editor ", ""}) {
        SCOPED_TRACE(name);
        char text[8] = "keep";
        int32_t size = int32_t(0xCAFECAFE);
        EXPECT_EQ(1, editor->getTemplate(name, nullptr, text, &size));
        EXPECT_STREQ(text, "keep");
        EXPECT_EQ(size, int32_t(0xCAFECAFE));
    }
    // All outputs may be null.
    EXPECT_EQ(0, editor->getTemplate("editor", nullptr, nullptr, nullptr));
    // Only propertyPages makes a view; other names answer 1 and clear the view pointer.
    for (const char* name : {"propertyPages ", "PropertyPages", "editor"}) {
        SCOPED_TRACE(name);
        IModuleView* view = reinterpret_cast<IModuleView*>(0xCAFECAFE);
        EXPECT_EQ(1, views->createView(name, nullptr, &view));
        EXPECT_EQ(view, nullptr);
    }
}

TEST_F(Editor, HasEditorFollowsThePageProvider) {
    ModuleInfo info{sizeof(ModuleInfo), int32_t(0xCAFECAFE)};
    EXPECT_EQ(S_OK, instance->getInfo(&info));
    EXPECT_EQ(info.hasEditor, 1);

    // The second filter is made with only the interfaces named here and reports no editor, its
    // template is empty, and its view cannot attach.
    control.SetInterfaces(TfHasOutputConnect | TfHasPersistStream);
    IMidiModule* other = module->create(CLSID_TestFilter1);
    ASSERT_NE(other, nullptr);
    info.hasEditor = int32_t(0xCAFECAFE);
    EXPECT_EQ(S_OK, other->getInfo(&info));
    EXPECT_EQ(info.hasEditor, 0);
    {
        ComRef<IEditorDescription> e(query<IEditorDescription>(other, hostid::IEditorDescription));
        ComRef<IViewFactory> f(query<IViewFactory>(other, hostid::IViewFactory));
        ASSERT_TRUE(e && f);
        char text[8] = "keep";
        int32_t size = 0;
        EXPECT_EQ(0, e->getTemplate("editor", nullptr, text, &size));
        // The text becomes a single terminator, and the size counts it.
        EXPECT_STREQ(text, "");
        EXPECT_EQ(size, 1);
        ComRef<IModuleView> view = createView(nullptr, f.get());
        ASSERT_TRUE(view);
        EXPECT_EQ(E_FAIL, view->attachToParent(host_));
        EXPECT_EQ(S_OK, view->detachFromParent());
    }
    other->Release();
    expectNoPageLeft();
}

TEST_F(Editor, ThePageSitsAtTheHostWindowsOriginWithItsOwnSize) {
    // The view rectangle is ignored: the page sits at the host's origin at the 320 by 240 it
    // reports.
    ViewRect rect{30, 40, 200, 100};
    ComRef<IModuleView> view = createView(&rect);
    ASSERT_TRUE(view);
    control.ClearLog();
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    HWND page = control.PageWindow();
    ASSERT_TRUE(IsWindow(page));
    EXPECT_TRUE(shownInHost(page));
    EXPECT_TRUE(IsWindowVisible(page));
    RECT r = placement(page);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 320);
    EXPECT_EQ(r.bottom, 240);
    // Show(5) and Show(0) are SW_SHOW and SW_HIDE, and GetPageInfo logs the structure size the
    // page was given.
    EXPECT_EQ(pageCalls(), (Strings{"page.SetPageSite(site)", "page.SetObjects(1,filter#1)",
                                    "page.GetPageInfo(" + std::to_string(pageInfoSize()) + ")",
                                    "page.Activate(0,0,320,240,0)", "page.Show(5)"}));
    // A new view rectangle does not move a page that is shown.
    ViewRect moved{5, 5, 50, 50};
    EXPECT_EQ(S_OK, view->setViewRect(&moved));
    r = placement(page);
    EXPECT_EQ(r.right - r.left, 320);
    EXPECT_EQ(r.left, 0);

    control.ClearLog();
    EXPECT_EQ(S_OK, view->detachFromParent());
    EXPECT_FALSE(IsWindow(page));
    EXPECT_EQ(pageCalls(), (Strings{"page.Show(0)", "page.Deactivate", "page.SetObjects(0,filter#0)",
                                    "page.SetPageSite(null)", "page.destroy"}));
    expectNoPageLeft();

    // Attached again: a fresh page.
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    // The second attach made a second page, and only one is alive.
    EXPECT_EQ(control.counts().pagesCreated, 2);
    EXPECT_EQ(control.counts().pagesAlive, baseline.pagesAlive + 1);
    EXPECT_TRUE(shownInHost(control.PageWindow()));
    EXPECT_EQ(S_OK, view->detachFromParent());
    expectNoPageLeft();
}

TEST_F(Editor, AViewReleasedWhileAttachedClosesItsPage) {
    ComRef<IModuleView> view = createView();
    // A host's null identifier, whichever view the page came through.
    const IID* none = nullptr;
    __asm__("" : "+r"(none));
    void* answer = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(E_NOINTERFACE, view->QueryInterface(*none, &answer));
    EXPECT_EQ(answer, nullptr);
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    // The attach adds one page window over the baseline.
    EXPECT_EQ(control.counts().pageWindowsAlive, baseline.pageWindowsAlive + 1);
    // Dropping the last reference while attached runs the detach and leaves nothing behind.
    view.reset();
    expectNoPageLeft();
}

TEST_F(Editor, TheViewOutlivesTheInstanceThatMadeIt) {
    ComRef<IModuleView> view = createView();
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    editor.reset();
    views.reset();
    // The instance is terminated and released by hand here, and initialised is cleared to match.
    instance->terminate();
    initialised = false;
    instance->Release();
    instance = nullptr;
    // The view's own provider reference keeps the filter.
    EXPECT_EQ(control.counts().filtersAlive, baseline.filtersAlive);
    EXPECT_EQ(S_OK, view->detachFromParent());
    expectNoPageLeft();
    EXPECT_EQ(S_OK, view->attachToParent(host_));
    EXPECT_TRUE(shownInHost(control.PageWindow()));
    EXPECT_EQ(S_OK, view->detachFromParent());
    view.reset();
    expectNoPageLeft();
    // Once the view goes, its provider reference goes too, and the filter is freed.
    EXPECT_EQ(control.counts().filtersAlive, baseline.filtersAlive - 1);
}

class Keys : public Editor {
protected:
    // Each key test starts with one attached view and the focus in the page's edit, with this
    // thread's key messages drained.
    void SetUp() override {
        Editor::SetUp();
        if (HasFatalFailure()) return;
        view = createView();
        ASSERT_EQ(S_OK, view->attachToParent(host_));
        edit = control.PageEdit();
        ASSERT_TRUE(IsWindow(edit));
        SetForegroundWindow(host_);
        SetFocus(edit);
        ASSERT_EQ(GetFocus(), edit);
        pump();
        takeKeys(nullptr);
    }
    void TearDown() override {
        if (view) view->detachFromParent();
        view.reset();
        Editor::TearDown();
    }
    // Past the module-wide 5 ms between forwarded keys.
    int32_t forward(int32_t character, int32_t keyCode) {
        Sleep(20);
        return view->forwardKey(character, keyCode, 0);
    }
    ComRef<IModuleView> view;
    HWND edit = nullptr;
};

TEST_F(Keys, AKeyCodeIsPostedToTheFocusedControlAsItsVirtualKey) {
    struct Case {
        int32_t keyCode;
        WPARAM vk;
    } cases[] = {{11, VK_LEFT}, {1, VK_BACK}, {8, VK_NEXT}, {16, VK_NEXT}, {19, VK_RETURN},
                 {24, VK_NUMPAD0}, {40, VK_F1}, {51, VK_F12}, {56, VK_MENU}, {57, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(0, forward(0x100, c.keyCode));  // low 8 bits 0: the key code counts
        EXPECT_EQ(takeKeys(edit), (std::vector<Posted>{{WM_KEYDOWN, c.vk, 256}, {WM_KEYUP, c.vk, 0}}));
    }
    // Codes outside the mapped set post nothing and still return 0.
    for (int32_t keyCode : {0, 59, -1}) {
        SCOPED_TRACE(keyCode);
        EXPECT_EQ(0, forward(0, keyCode));
        EXPECT_TRUE(takeKeys(edit).empty());
    }
}

TEST_F(Keys, ForwardedKeysReachThePagesEdit) {
    control.ClearLog();
    EXPECT_EQ(0, forward(0, 11));
    // A page in a helper process reads its keys on its own thread there.
    for (int waited = 0; waited < 200 && calls({TfPageKey}).size() < 2; ++waited) {
        pump();
        Sleep(10);
    }
    // 37 is VK_LEFT; the page logs the key down with lParam 256 and the key up with 0.
    EXPECT_EQ(calls({TfPageKey}), (Strings{"page.keyDown(37,256)", "page.keyUp(37,0)"}));
    // Nothing reaches the page while the focus is elsewhere, nor once the view is detached.
    control.ClearLog();
    SetFocus(host_);
    EXPECT_EQ(0, forward(0, 12));
    EXPECT_EQ(S_OK, view->detachFromParent());
    EXPECT_EQ(0, forward(0, 13));
    // Waits about 200 ms, so a stray key from a helper would have time to arrive.
    for (int waited = 0; waited < 20; ++waited) {
        pump();
        Sleep(10);
    }
    EXPECT_TRUE(calls({TfPageKey}).empty());
}

TEST_F(Keys, ACharacterIsPostedAsDownCharUp) {
    EXPECT_EQ(0, forward('a', 11));
    EXPECT_EQ(takeKeys(edit),
              (std::vector<Posted>{{WM_KEYDOWN, 0x61, 0}, {WM_CHAR, 0x61, 0}, {WM_KEYUP, 0x61, 0}}));
}

TEST_F(Keys, ASecondKeyWithinFiveMillisecondsIsDropped) {
    EXPECT_EQ(0, forward(0, 11));
    // Sent right after the previous key, so it is dropped.
    EXPECT_EQ(0, view->forwardKey(0, 12, 0));
    EXPECT_EQ(takeKeys(edit), (std::vector<Posted>{{WM_KEYDOWN, VK_LEFT, 256}, {WM_KEYUP, VK_LEFT, 0}}));
    EXPECT_EQ(0, forward(0, 12));
    EXPECT_EQ(takeKeys(edit), (std::vector<Posted>{{WM_KEYDOWN, VK_UP, 256}, {WM_KEYUP, VK_UP, 0}}));
}

TEST_F(Keys, NothingIsPostedWhenTheFocusIsOutsideThePageOrTheViewIsDetached) {
    SetFocus(host_);
    ASSERT_EQ(GetFocus(), host_);
    EXPECT_EQ(0, forward(0, 11));
    EXPECT_TRUE(takeKeys(nullptr).empty());
    SetFocus(edit);
    // Kept so the test can check, after the detach, that the edit window is gone.
    HWND stale = edit;
    EXPECT_EQ(S_OK, view->detachFromParent());
    EXPECT_EQ(0, forward(0, 11));
    EXPECT_TRUE(takeKeys(nullptr).empty());
    EXPECT_FALSE(IsWindow(stale));
}

PAL_LEFT_OUT_RAISING_WHEN_EMULATED("Editor.AFaultingProviderOrPageGivesTheDocumentedResult");
TEST_F(Editor, AFaultingProviderOrPageGivesTheDocumentedResult) {
    struct Case {
        int32_t site;
        int32_t raise;
        HRESULT attach;     // what attachToParent answers
        bool activated;     // the page's window exists
        const char* size;   // the template's page size
    } cases[] = {
        {TfGetPages, TfRaiseAccessViolation, E_FAIL, false, "500,500"},
        {TfGetPages, TfRaiseCxxSeh, E_FAIL, false, "500,500"},
        {TfPageCreate, TfRaiseAccessViolation, E_FAIL, false, "500,500"},
        {TfPageSetPageSite, TfRaiseCxxSeh, S_OK, false, "500,500"},
        {TfPageSetObjects, TfRaiseAccessViolation, S_OK, false, "500,500"},
        {TfPageGetPageInfo, TfRaiseAccessViolation, S_OK, false, "500,500"},
        {TfPageActivate, TfRaiseAccessViolation, S_OK, false, "320,240"},
        {TfPageActivate, TfRaiseCxxSeh, S_OK, false, "320,240"},
        {TfPageShow, TfRaiseAccessViolation, S_OK, true, "320,240"},
    };
    ComRef<IModuleView> view = createView();
    // A fault in GetPages or in page creation fails the attach; later faults still give S_OK, and
    // only a fault at Show leaves the page window up until the detach. The template shows the
    // page's 320,240 only for faults after GetPageInfo, because the probe never activates or
    // shows; earlier faults give the 500,500 default.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "site " << c.site << " kind " << c.raise);
        // The raise stays armed for both the template probe and the attach until it is set back to
        // TfRaiseNone before the detach.
        control.SetRaise(c.site, c.raise);
        char text[256] = {};
        EXPECT_EQ(0, editor->getTemplate("editor", nullptr, text, nullptr));
        EXPECT_EQ(std::string(text), templateFor(c.size));
        EXPECT_EQ(c.attach, view->attachToParent(host_));
        EXPECT_EQ(control.counts().pageWindowsAlive, baseline.pageWindowsAlive + (c.activated ? 1 : 0));
        control.SetRaise(c.site, TfRaiseNone);
        EXPECT_EQ(S_OK, view->detachFromParent());
        EXPECT_EQ(control.counts().pageWindowsAlive, baseline.pageWindowsAlive);
        // Usable afterwards: the view shows a page, the instance processes.
        ASSERT_EQ(S_OK, view->attachToParent(host_));
        EXPECT_TRUE(shownInHost(control.PageWindow()));
        EXPECT_EQ(S_OK, view->detachFromParent());
        expectProcessing();
    }
}

TEST_F(Editor, AFailingOrEmptyPageListShowsNothing) {
    ComRef<IModuleView> view = createView();
    // A failing GetPages and then an empty list both fail the attach, and the template falls back
    // to 500,500 with no page made.
    control.SetResult(TfGetPages, E_FAIL);
    EXPECT_EQ(E_FAIL, view->attachToParent(host_));
    control.SetResult(TfGetPages, S_OK);
    control.SetPageList(nullptr, 0);
    EXPECT_EQ(E_FAIL, view->attachToParent(host_));
    char text[256] = {};
    EXPECT_EQ(0, editor->getTemplate("editor", nullptr, text, nullptr));
    EXPECT_EQ(std::string(text), templateFor("500,500"));
    EXPECT_EQ(control.counts().pagesCreated, 0);
    // Two pages listed: only the first is made.
    const GUID two[2] = {CLSID_TestFilterPage1, CLSID_TestFilterPage2};
    control.SetPageList(two, 2);
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    EXPECT_EQ(control.counts().pagesCreated, 1);
    // The last log entry names the class created, which is the first one listed.
    EXPECT_EQ(control.entry(control.LogCount() - 1).clsid, CLSID_TestFilterPage1);
    EXPECT_EQ(S_OK, view->detachFromParent());
    expectNoPageLeft();
}

// A page shown from a helper that dies takes only the page with it.
PAL_LEFT_OUT_WHEN_EMULATED("PageHelper.*", "each helper is a 32-bit process the emulator needs about a minute and a half to start");
class PageHelper : public Editor {
protected:
    // Moves an in-process run into a separate process, so every page here comes from a helper;
    // other hostings stay as they are.
    Hosting filterHosting() const override { return hosting() == Hosting::InProcess ? Hosting::Isolated : hosting(); }
};

TEST_F(PageHelper, AHelperKilledWhileItsPageIsShownComesBackWithItsPage) {
    ComRef<IModuleView> view = createView();
    ASSERT_EQ(S_OK, view->attachToParent(host_));
    HWND page = control.PageWindow();
    DWORD helper = 0;
    GetWindowThreadProcessId(page, &helper);
    ASSERT_NE(helper, GetCurrentProcessId());
    WarningCatcher catcher;
    {
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper));
        ASSERT_TRUE(process);
        // The helper is killed with exit code 9, which the warning text is checked for below, and
        // waited on for up to 5 seconds.
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), 5000);
    }
    // The old page goes with its process; a new helper shows the page again where it was,
    // as the host's window carries on.
    HWND again = nullptr;
    // Polls up to 300 times at 10 ms until the old page is gone and a different live page window
    // is reported.
    for (int waited = 0; waited < 300 && (IsWindow(page) || !again); ++waited) {
        pump();
        Sleep(10);
        HWND now = control.PageWindow();
        if (now && now != page && IsWindow(now)) again = now;
    }
    EXPECT_FALSE(IsWindow(page));
    EXPECT_TRUE(IsWindow(host_));
    ASSERT_NE(again, nullptr) << "the page was not shown again";
    DWORD newHelper = 0;
    GetWindowThreadProcessId(again, &newHelper);
    EXPECT_NE(newHelper, helper);
    EXPECT_TRUE(shownInHost(again));
    // Told once, with how the helper went.
    EXPECT_TRUE(catcher.waitForAside(1, 5000));
    EXPECT_NE(catcher.asideText.find("exit code 0x00000009"), std::string::npos) << catcher.asideText;
    EXPECT_EQ(S_OK, view->detachFromParent());
    EXPECT_FALSE(IsWindow(again));
    view.reset();
    // No second warning comes, even after the detach and the release.
    EXPECT_FALSE(catcher.waitForAside(2, 300));
    // The instance still processes, with balanced events, after the helper's death.
    EXPECT_EQ(S_OK, instance->process(0, 479, 0));
    EXPECT_TRUE(events().balanced());
    EXPECT_TRUE(IsWindow(host_));
}

}  // namespace
