/*
 * Tests forwardKey on the property-page view against the fake page by reading what lands in the
 * focused edit's message queue, and tests the defaults of PluginViewBase. A key goes out either as
 * its character, taken from the low 8 bits, or as a virtual key from a key code. It goes out only
 * when the focus lies inside the view's parent and no key was forwarded anywhere in the module in
 * the last 5 ms. The fixture attaches a one-page view to the host window, focuses the page's edit
 * and drains its queue before each test.
 */
#include <gtest/gtest.h>

#include "EditorFixture.h"
#include "editor/EditorTemplate.h"
#include "editor/PluginViewBase.h"
#include "host/UniqueId.h"
#include "ComIds.h"

namespace {

using fake::world;

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted& o) const {
        return message == o.message && wParam == o.wParam && lParam == o.lParam;
    }
};
using PostedList = std::vector<Posted>;

// Printed in hex, so a failed comparison shows message and key values readably.
std::ostream& operator<<(std::ostream& os, const Posted& p) {
    return os << "{" << std::hex << p.message << "," << p.wParam << "," << p.lParam << "}";
}

// The key messages waiting in one window's queue, taken out.
PostedList takeKeyMessages(HWND window) {
    PostedList out;
    MSG m;
    while (PeekMessageA(&m, window, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) out.push_back({m.message, m.wParam, m.lParam});
    return out;
}

// Far enough from any earlier forwarded key that the 5 ms rule lets the next one pass.
void waitPastDebounce() { Sleep(12); }

class ForwardKeyTest : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        IModuleView* created = nullptr;
        ASSERT_EQ(editorCreateView(&provider, "propertyPages", nullptr, &created), 0);
        view = created;
        ASSERT_EQ(view->attachToParent(host->h), S_OK);
        // The page made by this attach is world.lastPage, and its edit is the control the keys
        // must reach.
        edit = world.lastPage->edit;
        SetForegroundWindow(host->h);
        SetFocus(edit);
        pumpMessages();
        ASSERT_EQ(GetFocus(), edit);
        // Drains key messages left by the focus change, so each test sees only its own.
        takeKeyMessages(edit);
        // The 5 ms time is module-wide and may have been set by an earlier test, which would drop
        // this test's first key.
        waitPastDebounce();
    }
    void TearDown() override {
        view->detachFromParent();
        view->Release();
        EditorTest::TearDown();
    }

    fake::Provider provider{{fake::pageA}};
    IModuleView* view = nullptr;
    HWND edit = nullptr;
};

TEST_F(ForwardKeyTest, CharacterIsPostedAsKeyDownCharKeyUpToTheFocusedControl) {
    EXPECT_EQ(view->forwardKey('a', 0, 0), 0);
    // 'a' is 0x61; a character yields key down, char and key up with that value and a zero lParam.
    EXPECT_EQ(takeKeyMessages(edit), (PostedList{{WM_KEYDOWN, 0x61, 0}, {WM_CHAR, 0x61, 0}, {WM_KEYUP, 0x61, 0}}));

    // Only the low 8 bits count, and the key code is then not looked at.
    waitPastDebounce();
    // 0x1262 keeps only 0x62, so 'b' is posted and key code 11 is ignored.
    EXPECT_EQ(view->forwardKey(0x1262, 11, 0), 0);
    EXPECT_EQ(takeKeyMessages(edit), (PostedList{{WM_KEYDOWN, 0x62, 0}, {WM_CHAR, 0x62, 0}, {WM_KEYUP, 0x62, 0}}));

    // A character of 0x80 or above travels sign-extended in the key messages.
    waitPastDebounce();
    view->forwardKey(0xE9, 0, 0);
    PostedList posted = takeKeyMessages(edit);
    ASSERT_GE(posted.size(), 2u);
    // 0xE9 read as a signed byte is 0xE9 - 0x100 = -0x17, widened to a full WPARAM. Only the first
    // and last messages are checked.
    const WPARAM extended = WPARAM(INT_PTR(-0x17));
    EXPECT_EQ(posted.front(), (Posted{WM_KEYDOWN, extended, 0}));
    EXPECT_EQ(posted.back(), (Posted{WM_KEYUP, extended, 0}));
}

TEST_F(ForwardKeyTest, KeyCodesArePostedAsVirtualKeys) {
    struct Case {
        int32_t keyCode;
        WPARAM vk;
    } cases[] = {{11, VK_LEFT},      {1, VK_BACK},       {8, VK_NEXT},    {16, VK_NEXT},
                 {4, VK_RETURN},     {19, VK_RETURN},    {24, VK_NUMPAD0}, {33, VK_NUMPAD9},
                 {39, VK_DIVIDE},    {40, VK_F1},        {51, VK_F12},    {56, VK_MENU},
                 {57, 0xFFFFFFFFu},  {58, 0xFFFFFFFEu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyCode);
        waitPastDebounce();
        // 0x100 has zero low 8 bits, so the key code decides. No WM_CHAR is posted, the key down
        // carries lParam 256, and the third argument 0x7 changes nothing.
        EXPECT_EQ(view->forwardKey(0x100, c.keyCode, 0x7), 0);
        EXPECT_EQ(takeKeyMessages(edit), (PostedList{{WM_KEYDOWN, c.vk, 256}, {WM_KEYUP, c.vk, 0}}));
    }
    // Codes 0 and 59 and negative ones lie outside the codes 1 to 58 tested above; they post
    // nothing and still return 0.
    for (int32_t outside : {0, 59, -1}) {
        SCOPED_TRACE(outside);
        waitPastDebounce();
        EXPECT_EQ(view->forwardKey(0, outside, 0), 0);
        EXPECT_TRUE(takeKeyMessages(edit).empty());
    }
}

TEST_F(ForwardKeyTest, SecondKeyWithinFiveMillisecondsIsDropped) {
    // There is no wait between these two, so code 12 falls inside 5 ms and is dropped.
    view->forwardKey(0, 11, 0);
    view->forwardKey(0, 12, 0);
    EXPECT_EQ(takeKeyMessages(edit), (PostedList{{WM_KEYDOWN, VK_LEFT, 256}, {WM_KEYUP, VK_LEFT, 0}}));
    waitPastDebounce();
    view->forwardKey(0, 12, 0);
    EXPECT_EQ(takeKeyMessages(edit), (PostedList{{WM_KEYDOWN, VK_UP, 256}, {WM_KEYUP, VK_UP, 0}}));

    // The rule is module-wide: a second view right after the first forwards nothing.
    IModuleView* other = nullptr;
    // The second view is attached while the first stays attached, both in host->h, so two pages
    // exist and lastPage is the new one.
    editorCreateView(&provider, "propertyPages", nullptr, &other);
    fake::Page* first = world.lastPage;
    other->attachToParent(host->h);
    HWND otherEdit = world.lastPage->edit;
    ASSERT_NE(world.lastPage, first);
    SetFocus(otherEdit);
    waitPastDebounce();
    view->forwardKey(0, 13, 0);  // not its page: nothing, and the time stays
    // other forwards 13 as VK_RIGHT. The first view's call forwarded nothing and left the time
    // alone, so only the 14 right after is dropped.
    other->forwardKey(0, 13, 0);
    other->forwardKey(0, 14, 0);
    EXPECT_EQ(takeKeyMessages(otherEdit), (PostedList{{WM_KEYDOWN, VK_RIGHT, 256}, {WM_KEYUP, VK_RIGHT, 0}}));
    other->detachFromParent();
    other->Release();
}

TEST_F(ForwardKeyTest, NothingPostedWhenFocusIsNotInsideTheParent) {
    // Focus on the parent itself does not count as inside it, so nothing is posted.
    SetFocus(host->h);
    ASSERT_EQ(GetFocus(), host->h);
    EXPECT_EQ(view->forwardKey('a', 11, 0), 0);
    EXPECT_TRUE(takeKeyMessages(host->h).empty());

    WindowHandle elsewhere(createTopLevelWindow("elsewhere", 760));
    SetForegroundWindow(elsewhere.h);
    SetFocus(elsewhere.h);
    pumpMessages();
    ASSERT_EQ(GetFocus(), elsewhere.h);
    EXPECT_EQ(view->forwardKey('a', 11, 0), 0);
    EXPECT_TRUE(takeKeyMessages(elsewhere.h).empty());
    EXPECT_TRUE(takeKeyMessages(edit).empty());

    // Nothing was forwarded, so the 5 ms rule does not stop the next key.
    SetForegroundWindow(host->h);
    SetFocus(edit);
    pumpMessages();
    // No wait here: the refused keys forwarded nothing and set no time.
    EXPECT_EQ(view->forwardKey(0, 11, 0), 0);
    EXPECT_EQ(takeKeyMessages(edit).size(), 2u);

    // A detached view has no parent and forwards nothing, though the focus is in the page.
    view->detachFromParent();
    IModuleView* detached = nullptr;
    editorCreateView(&provider, "propertyPages", nullptr, &detached);
    HWND pageEdit = nullptr;
    detached->attachToParent(host->h);
    pageEdit = world.lastPage->edit;
    SetFocus(pageEdit);
    // Calling the base version by its qualified name skips the view's own detach, so only the
    // stored parent is cleared while the page window and its focused edit remain.
    static_cast<PluginViewBase*>(detached)->PluginViewBase::detachFromParent();  // parent cleared, page still up
    waitPastDebounce();
    EXPECT_EQ(detached->forwardKey(0, 11, 0), 0);
    EXPECT_TRUE(takeKeyMessages(pageEdit).empty());
    detached->Release();
}

// Flags its own destruction, so the test can see which Release frees the view.
class RecordingView : public PluginViewBase {
public:
    RecordingView(const ViewRect* rect, bool* destroyed) : PluginViewBase(rect), destroyed_(destroyed) {}
    ~RecordingView() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

TEST(PluginViewBase, DefaultSlotsCountAndRectangle) {
    bool destroyed = false;
    ViewRect rect = {1, 2, 3, 4};
    IModuleView* view = new RecordingView(&rect, &destroyed);
    // Both reserved slots answer 1, before attach and after it.
    EXPECT_EQ(view->reserved5(), 1);
    EXPECT_EQ(view->reserved6(77), 1);
    HWND parent = reinterpret_cast<HWND>(0x1234);
    // The handle is stored as given and returned by parentWindow.
    EXPECT_EQ(view->attachToParent(parent), S_OK);
    EXPECT_EQ(static_cast<PluginViewBase*>(view)->parentWindow(), parent);
    EXPECT_EQ(view->reserved5(), 1);
    EXPECT_EQ(view->detachFromParent(), S_OK);
    EXPECT_EQ(static_cast<PluginViewBase*>(view)->parentWindow(), nullptr);

    ViewRect other = {-5, 6, -7, 8};
    // A null rectangle keeps the stored one.
    EXPECT_EQ(view->setViewRect(nullptr), S_OK);
    EXPECT_EQ(static_cast<PluginViewBase*>(view)->viewRect().left, 1);
    EXPECT_EQ(view->setViewRect(&other), S_OK);
    const ViewRect& kept = static_cast<PluginViewBase*>(view)->viewRect();
    EXPECT_EQ(kept.left, -5);
    EXPECT_EQ(kept.bottom, 8);

    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(view->QueryInterface(hostid::IMidiModule.guid(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(view->QueryInterface(hostid::IModuleView.guid(), nullptr), E_POINTER);
    // Each successful query adds a reference, so after these two the count is 3 and the releases
    // below return 2, 1 and 0; a failed query clears out, and a null out gives E_POINTER.
    for (const UniqueId* id : {&hostid::IUnknown, &hostid::IModuleView}) {
        EXPECT_EQ(view->QueryInterface(id->guid(), &out), S_OK);
        EXPECT_EQ(out, view);
    }
    EXPECT_EQ(view->Release(), 2u);
    EXPECT_EQ(view->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(view->Release(), 0u);
    EXPECT_TRUE(destroyed);

    // Without a rectangle the view rectangle is all zero.
    IModuleView* empty = new RecordingView(nullptr, &destroyed);
    const ViewRect& zero = static_cast<PluginViewBase*>(empty)->viewRect();
    EXPECT_EQ(zero.left | zero.top | zero.right | zero.bottom, 0);
    empty->Release();
}

}  // namespace
