/*
 * Checks showWarning by catching the message box it opens on this thread and closing it. A CBT
 * hook notes the first window activated, then a thread timer fires inside the box's modal loop,
 * records its class, caption, text, icon and visible buttons into the shared seenBox, and posts
 * OK. showWithHook resets that shared state, sets the module instance whose file name should
 * become the caption, and clears it again afterwards.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <string>
#include <vector>

#include "entry/LibraryMain.h"
#include "platform/Warning.h"

namespace {

// What the hook saw of the box before closing it.
struct SeenBox {
    bool seen = false;
    std::string windowClass, caption, text;
    std::vector<int> buttonIds;
    HICON icon = nullptr;
};
// A global because the hook, timer and enumeration callbacks receive no pointer to pass it
// through.
SeenBox seenBox;

BOOL CALLBACK collectStatic(HWND child, LPARAM) {
    char cls[64] = {}, text[256] = {};
    GetClassNameA(child, cls, sizeof cls);
    GetWindowTextA(child, text, sizeof text);
    // Only a Static child with non-empty text is taken as the message text.
    if (lstrcmpiA(cls, "Static") == 0 && text[0]) seenBox.text = text;
    // The icon is read back from the Static child that shows it, so it can be compared with the
    // shared system icon handle.
    if (lstrcmpiA(cls, "Static") == 0 && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        seenBox.icon = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
    // Hidden buttons are left out, so only the buttons a user could press are counted.
    if (lstrcmpiA(cls, "Button") == 0 && IsWindowVisible(child)) seenBox.buttonIds.push_back(GetDlgCtrlID(child));
    return TRUE;
}

// Reset before each box; set once by the hook so later activations are ignored.
HWND activeBox = nullptr;

// Runs in the box's own message loop, once its dialog is set up.
void CALLBACK readAndClose(HWND, UINT, UINT_PTR timer, DWORD) {
    // Killed first so the timer fires once, even though the posted OK takes a moment to close the
    // box.
    KillTimer(nullptr, timer);
    char cls[64] = {}, caption[256] = {};
    GetClassNameA(activeBox, cls, sizeof cls);
    GetWindowTextA(activeBox, caption, sizeof caption);
    seenBox.seen = true;
    seenBox.windowClass = cls;
    seenBox.caption = caption;
    EnumChildWindows(activeBox, collectStatic, 0);
    // Posting IDOK ends the box's modal loop, which is why showWarning returns IDOK in the tests.
    PostMessageA(activeBox, WM_COMMAND, IDOK, 0);
}

LRESULT CALLBACK watchActivation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && !activeBox) {
        activeBox = reinterpret_cast<HWND>(wParam);
        // A thread timer with no window gets a system-chosen id, which is passed back to
        // readAndClose for KillTimer; the 50 ms delay lets the dialog finish creating its controls
        // first.
        SetTimer(nullptr, 0, 50, readAndClose);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Shows the box with the module instance set to module; the hook closes it.
int showWithHook(HMODULE module, const char* text) {
    seenBox = SeenBox();
    activeBox = nullptr;
    setModuleInstance(module);
    // Hooking only this thread suffices because showWarning runs its box on the calling thread.
    HHOOK hook = SetWindowsHookExA(WH_CBT, watchActivation, nullptr, GetCurrentThreadId());
    EXPECT_NE(hook, nullptr);
    int result = showWarning(text);
    UnhookWindowsHookEx(hook);
    // Cleared so later tests do not inherit the module set here.
    setModuleInstance(nullptr);
    return result;
}

TEST(Warning, CaptionIsTheModuleFileNameWithoutItsDirectory) {
    // kernel32.dll is loaded in every Win32 process and its file name includes a directory, which
    // the caption must drop.
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    char path[MAX_PATH] = {};
    GetModuleFileNameA(kernel, path, MAX_PATH);
    ASSERT_NE(std::string(path).find('\\'), std::string::npos) << path;

    EXPECT_EQ(showWithHook(kernel, "Could not connect to MFX Event Filter!"), IDOK);
    ASSERT_TRUE(seenBox.seen);
    // "#32770" is the window class of standard dialogs, which message boxes use.
    EXPECT_EQ(seenBox.windowClass, "#32770");
    EXPECT_EQ(std::string(path).substr(std::string(path).rfind('\\') + 1), seenBox.caption);
    EXPECT_EQ(seenBox.text, "Could not connect to MFX Event Filter!");
    // MB_OK with the exclamation icon (topmost and task-modal leave no readable mark).
    EXPECT_EQ(seenBox.buttonIds, std::vector<int>{IDOK});
    EXPECT_EQ(seenBox.icon, LoadIconA(nullptr, IDI_EXCLAMATION));
}

TEST(Warning, NullTextShowsAnEmptyBox) {
    // A null module name gives the test executable's own handle, so the caption should hold its
    // .exe name.
    EXPECT_EQ(showWithHook(GetModuleHandleA(nullptr), nullptr), IDOK);
    EXPECT_TRUE(seenBox.seen);
    EXPECT_EQ(seenBox.text, "");
    EXPECT_NE(seenBox.caption.find(".exe"), std::string::npos) << seenBox.caption;
}

}  // namespace
