// The module's one message to the user is a warning box; a host that must not block on it
// (tests, the validator's checks) catches it here.
#pragma once

#include <windows.h>
#include <cstring>
#include <string>
#include <vector>

// Catches the module's warning box on this thread, records it and closes it.
class WarningCatcher {
public:
    WarningCatcher() {
        current = this;
        hook_ = SetWindowsHookExA(WH_CBT, &WarningCatcher::proc, nullptr, GetCurrentThreadId());
    }
    ~WarningCatcher() {
        UnhookWindowsHookEx(hook_);
        current = nullptr;
    }
    int boxes = 0;
    std::string caption, text;

    // What the module shows from threads of its own (so as not to hold up a call): waits up
    // to `ms` until `count` such boxes have come, closing each; false if fewer came.
    int asideBoxes = 0;
    std::string asideText;                // the last
    std::vector<std::string> asideTexts;  // all, in the order they were closed
    bool waitForAside(int count, DWORD ms) {
        const DWORD start = GetTickCount();
        for (;;) {
            EnumWindows(&WarningCatcher::closeAside, reinterpret_cast<LPARAM>(this));
            if (asideBoxes >= count) return true;
            if (GetTickCount() - start >= ms) return false;
            Sleep(20);
        }
    }

private:
    // The box's text is set after it activates: read it a moment later.
    static LRESULT CALLBACK proc(int code, WPARAM wp, LPARAM lp) {
        if (code == HCBT_ACTIVATE && current) {
            char cls[32] = {};
            GetClassNameA(reinterpret_cast<HWND>(wp), cls, sizeof cls);
            if (std::strcmp(cls, "#32770") == 0) {
                current->box_ = reinterpret_cast<HWND>(wp);
                SetTimer(nullptr, 0, 50, &WarningCatcher::readAndClose);
            }
        }
        return CallNextHookEx(nullptr, code, wp, lp);
    }
    static void CALLBACK readAndClose(HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        if (!current || !current->box_) return;
        char buffer[256] = {};
        ++current->boxes;
        GetWindowTextA(current->box_, buffer, sizeof buffer);
        current->caption = buffer;
        EnumChildWindows(current->box_, &WarningCatcher::readStatic, 0);
        PostMessageA(current->box_, WM_COMMAND, IDOK, 0);
        current->box_ = nullptr;
    }
    static BOOL CALLBACK readStatic(HWND child, LPARAM into) {
        char cls[32] = {}, buffer[256] = {};
        GetClassNameA(child, cls, sizeof cls);
        GetWindowTextA(child, buffer, sizeof buffer);
        std::string& text = into ? *reinterpret_cast<std::string*>(into) : current->text;
        if (lstrcmpiA(cls, "Static") == 0 && buffer[0]) text = buffer;
        return TRUE;
    }
    static BOOL CALLBACK closeAside(HWND box, LPARAM self) {
        WarningCatcher* catcher = reinterpret_cast<WarningCatcher*>(self);
        DWORD process = 0;
        const DWORD thread = GetWindowThreadProcessId(box, &process);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof cls);
        if (process != GetCurrentProcessId() || thread == GetCurrentThreadId() || std::strcmp(cls, "#32770") != 0 ||
            !IsWindowVisible(box) || box == catcher->lastAside_)
            return TRUE;
        std::string text;
        EnumChildWindows(box, &WarningCatcher::readStatic, reinterpret_cast<LPARAM>(&text));
        if (text.empty()) return TRUE;  // not filled in yet
        catcher->asideText = text;
        catcher->asideTexts.push_back(text);
        ++catcher->asideBoxes;
        catcher->lastAside_ = box;
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        return TRUE;
    }
    static WarningCatcher* current;
    HHOOK hook_ = nullptr;
    HWND box_ = nullptr;
    HWND lastAside_ = nullptr;
};
inline WarningCatcher* WarningCatcher::current = nullptr;

