/*
 * Shows a module's editor in a real top-level window. runEditor opens a Session. EditorFrame::open
 * fetches the "editor" template text, reads its views with parseTemplate, sizes a window around
 * them all, fills the non-page views with static placeholders, and has the module create its
 * "propertyPages" view for a pane of its own. runEditor then attaches that view to the pane. It
 * either handles messages briefly and saves a PNG screenshot, or runs a message loop until the
 * window is closed. Once attached, the view is detached before runEditor returns. frameProc and
 * that loop share the closed flag.
 */
#include "Editor.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "PngWriter.h"
#include "Session.h"
#include "ComIds.h"

namespace {

// The value of attribute `name` inside one tag; false when it is missing.
bool attribute(const std::string& tag, const char* name, std::string& out) {
    // The leading space makes "name" fail to match inside an attribute whose name merely ends in
    // it.
    std::string key = std::string(" ") + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos) return false;
    at += key.size();
    size_t close = tag.find('"', at);
    if (close == std::string::npos) return false;
    out = tag.substr(at, close - at);
    return true;
}

// Needs exactly four base-10 integers separated by commas, with nothing after the fourth:
// "0,30,400,300" passes, "0,30,400" fails. The values are narrowed to int32_t.
bool parseSize(const std::string& text, TemplateView& view) {
    int32_t v[4];
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        if (end == p || (i < 3 ? *end != ',' : *end != 0)) return false;
        v[i] = int32_t(n);
        p = end + (i < 3 ? 1 : 0);
    }
    view.x = v[0];
    view.y = v[1];
    view.width = v[2];
    view.height = v[3];
    return true;
}

// Set by frameProc on WM_CLOSE; runEditor's message loop stops on it.
bool closed = false;

LRESULT CALLBACK frameProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) {
        // Closed by the user: the view is detached before the window goes.
        closed = true;
        // The window is hidden instead of destroyed, so it still exists for the detach;
        // EditorFrame's destructor destroys it later.
        ShowWindow(hwnd, SW_HIDE);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, w, l);
}

// The window's pixels as RGB rows, from the screen or, failing that, by PrintWindow.
bool capture(HWND hwnd, int& width, int& height, std::vector<uint8_t>& rgb) {
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return false;
    width = r.right - r.left;
    height = r.bottom - r.top;
    if (width <= 0 || height <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Copies the window's rectangle from the screen, so anything covering the window is captured
    // too; PrintWindow is tried only when BitBlt fails.
    bool ok = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != 0;
    if (!ok) ok = PrintWindow(hwnd, memory, 0) != 0;
    // The bitmap is taken out of the memory DC first, because GetDIBits needs a bitmap that is not
    // selected into a device context.
    SelectObject(memory, old);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> bgra(size_t(width) * size_t(height) * 4);
    // Success means all height scan lines were copied.
    if (ok) ok = GetDIBits(memory, bitmap, 0, UINT(height), bgra.data(), &info, DIB_RGB_COLORS) == height;
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!ok) return false;
    rgb.resize(size_t(width) * size_t(height) * 3);
    // Each 32-bit DIB pixel is blue, green, red, unused; it is reordered into three bytes, red,
    // green, blue.
    for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i) {
        rgb[i * 3] = bgra[i * 4 + 2];
        rgb[i * 3 + 1] = bgra[i * 4 + 1];
        rgb[i * 3 + 2] = bgra[i * 4];
    }
    return true;
}

// Always returns exit status 1, so callers can return its result directly.
int fail(const std::string& message) {
    std::fprintf(stderr, "palisander-host: %s\n", message.c_str());
    return 1;
}

}  // namespace

// A plain text scan: the first <template tag's name, then each <view .../> before </template>. The
// outputs are assigned only on success, so a failure leaves templateName and views as they were.
bool parseTemplate(const std::string& text, std::string& templateName, std::vector<TemplateView>& views,
                   std::string& error) {
    std::vector<TemplateView> found;
    size_t open = text.find("<template ");
    // When no <template is found, openEnd stays npos and the error below is reported before substr
    // could run.
    size_t openEnd = open == std::string::npos ? open : text.find('>', open);
    std::string name;
    if (openEnd == std::string::npos || !attribute(text.substr(open, openEnd - open), "name", name)) {
        error = "the template has no <template name=\"...\"> tag";
        return false;
    }
    size_t closeTag = text.find("</template>", openEnd);
    if (closeTag == std::string::npos) {
        error = "the template is not closed";
        return false;
    }
    size_t at = openEnd;
    // Views after the closing tag are ignored because the search is bounded by closeTag.
    while ((at = text.find("<view ", at)) != std::string::npos && at < closeTag) {
        size_t end = text.find("/>", at);
        // A view whose /> lies beyond </template> counts as unclosed rather than borrowing a later
        // tag's end.
        if (end == std::string::npos || end > closeTag) {
            error = "a view tag of the template is not closed";
            return false;
        }
        std::string tag = text.substr(at, end - at);
        TemplateView view;
        std::string size;
        if (!attribute(tag, "name", view.name) || !attribute(tag, "size", size) || !parseSize(size, view)) {
            error = "a view of the template lacks a name or a size x,y,width,height: " + tag + "/>";
            return false;
        }
        // data is optional; without it view.data stays empty.
        attribute(tag, "data", view.data);
        found.push_back(view);
        at = end + 2;
    }
    templateName = name;
    views = found;
    return true;
}

void pumpMessages(DWORD milliseconds) {
    // Runs at least one round, even for 0 ms. The 10 ms sleep lets the total run past the request
    // by up to one round, and the signed difference still works across a GetTickCount wrap.
    DWORD until = GetTickCount() + milliseconds;
    MSG msg;
    do {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(10);
    } while (int32_t(until - GetTickCount()) > 0);
}

EditorFrame::~EditorFrame() {
    // The view is released before the windows it was placed in are destroyed.
    view_.reset();
    if (top_ && IsWindow(top_)) DestroyWindow(top_);
}

bool EditorFrame::open(Session& session, std::string& error) {
    const std::string& filterName = session.filterClass().name;
    ComRef<IEditorDescription> editor(session.query<IEditorDescription>(hostiid::IEditorDescription));
    ComRef<IViewFactory> factory(session.query<IViewFactory>(hostiid::IViewFactory));
    if (!editor || !factory) {
        error = "the filter \"" + filterName + "\" offers no editor interfaces";
        return false;
    }
    char templateName[256] = {};
    int32_t size = 0;
    // The first call, with a null buffer, asks only for the size; a size of 1 or less, or above
    // 65536, is refused.
    if (editor->getTemplate("editor", templateName, nullptr, &size) != 0 || size <= 1 || size > 65536) {
        error = "the filter \"" + filterName + "\" has no editor";
        return false;
    }
    // One extra zero byte ensures termination. The second call must report the same size, and
    // strnlen ends the text at the first zero.
    std::vector<char> text(size_t(size) + 1, 0);
    int32_t size2 = size;
    if (editor->getTemplate("editor", templateName, text.data(), &size2) != 0 || size2 != size) {
        error = "the filter \"" + filterName + "\" gave no editor template";
        return false;
    }
    if (!parseTemplate(std::string(text.data(), strnlen(text.data(), text.size())), name_, views_, error))
        return false;

    int clientWidth = 0, clientHeight = 0;
    // page_ starts at views_.size() as a not-found marker, and the last view named propertyPages
    // wins. The client area is the views' bounding box from the origin: views at 0,0,400,30 and
    // 0,30,400,300 give 400 by 330.
    page_ = views_.size();
    for (size_t i = 0; i < views_.size(); ++i) {
        const TemplateView& v = views_[i];
        clientWidth = std::max(clientWidth, v.x + v.width);
        clientHeight = std::max(clientHeight, v.y + v.height);
        if (v.name == "propertyPages") page_ = i;
    }
    if (page_ == views_.size()) {
        error = "the editor template of \"" + filterName + "\" has no \"propertyPages\" view";
        return false;
    }

    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA cls = {};
    cls.lpfnWndProc = frameProc;
    cls.hInstance = instance;
    cls.hCursor = LoadCursor(nullptr, IDC_ARROW);
    cls.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    cls.lpszClassName = "PalisanderHostEditor";
    // Return values are ignored: registering an existing class name again fails, and the class
    // already registered is used.
    RegisterClassA(&cls);
    // The pane copies the frame's class but uses DefWindowProcA, so only the top window handles
    // WM_CLOSE through frameProc.
    WNDCLASSA pane = cls;
    pane.lpfnWndProc = DefWindowProcA;
    pane.lpszClassName = "PalisanderHostViewPane";
    RegisterClassA(&pane);

    DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame = {0, 0, clientWidth, clientHeight};
    // Grows the rectangle by the caption and borders, so the client area, not the outer frame,
    // matches the template's size.
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
    std::string title = "palisander-host: " + filterName;
    // Created without WS_VISIBLE; it stays hidden until runEditor shows it.
    top_ = CreateWindowExA(WS_EX_CONTROLPARENT, cls.lpszClassName, title.c_str(), style, 40, 40,
                           frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
    if (!top_) {
        error = "cannot create the host window";
        return false;
    }
    for (size_t i = 0; i < views_.size(); ++i) {
        const TemplateView& v = views_[i];
        if (i == page_) {
            // If this creation fails, pane_ stays null and the check after the loop reports it.
            pane_ = CreateWindowExA(WS_EX_CONTROLPARENT, pane.lpszClassName, "", WS_CHILD | WS_VISIBLE, v.x, v.y,
                                    v.width, v.height, top_, nullptr, instance, nullptr);
        } else {
            // The host's own views (the preset bar): a placeholder showing the view's data.
            std::string label = v.data.empty() ? v.name : v.data;
            CreateWindowExA(0, "STATIC", label.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | WS_BORDER,
                            v.x, v.y, v.width, v.height, top_, nullptr, instance, nullptr);
        }
    }
    if (!pane_) {
        error = "cannot create the window for the filter's page";
        return false;
    }
    const TemplateView& p = views_[page_];
    // ViewRect takes corners, not sizes: 0,30,400,300 becomes left 0, top 30, right 400, bottom
    // 330.
    ViewRect rect = {p.x, p.y, p.x + p.width, p.y + p.height};
    // A success code with a null view still counts as failure.
    if (factory->createView("propertyPages", &rect, view_.put()) != 0 || !view_) {
        error = "the module did not create the \"propertyPages\" view of \"" + filterName + "\"";
        return false;
    }
    return true;
}

int runEditor(const Options& o) {
    std::string error;
    Session session;
    // session is declared before frame, so it is destroyed after frame and outlives the view.
    if (!session.open(o.modulePath, o.filter, error)) return fail(error);
    const std::string& filterName = session.filterClass().name;
    EditorFrame frame;
    if (!frame.open(session, error)) return fail(error);
    IModuleView* view = frame.view();
    // On refusal the view is detached anyway before the error is reported.
    if (view->attachToParent(frame.pane()) != S_OK) {
        view->detachFromParent();
        return fail("the page of \"" + filterName + "\" could not be shown");
    }
    HWND top = frame.window();
    ShowWindow(top, SW_SHOW);
    UpdateWindow(top);
    SetForegroundWindow(top);

    int rc = 0;
    if (!o.screenshot.empty()) {
        // Gives the window 700 ms of messages to paint before the capture, which reads the
        // window's area from the screen first.
        pumpMessages(700);
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
        if (!capture(top, width, height, rgb)) {
            error = "cannot capture the editor window";
            rc = 1;
        } else if (!writeFileAtomically(o.screenshot, encodePng(width, height, rgb), error)) {
            rc = 1;
        } else {
            std::printf("editor of \"%s\" (%dx%d template \"%s\") saved to %s\n", filterName.c_str(),
                        frame.pageView().width, frame.pageView().height, frame.templateName().c_str(),
                        o.screenshot.c_str());
            // Out before the teardown, which runs the module's and the helper's code: a run that
            // dies there still shows how far it got, even through a pipe.
            std::fflush(stdout);
        }
    } else {
        std::printf("editor of \"%s\" is open; close its window to quit\n", filterName.c_str());
        std::fflush(stdout);
        MSG msg;
        // Stops when closed is set or GetMessageA returns 0 or -1. IsDialogMessageA handles keys
        // such as Tab across the child windows.
        while (!closed && GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (IsDialogMessageA(top, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    // Reached on every path after a successful attach, so the view is detached before frame and
    // session are destroyed.
    view->detachFromParent();
    // The error is printed only after the detach.
    if (rc) return fail(error);
    return 0;
}
