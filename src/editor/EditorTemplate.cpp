/*
 * Answers the host's editor requests for a filter instance: the "editor" template places a preset
 * strip above a "propertyPages" view sized to the filter's page, and the view factory makes that
 * view. The text sits in the caller's EditorTemplateText and is rebuilt by buildEditorTemplate,
 * which measures the page through RemotePages when one is given, else in process.
 */
#include "editor/EditorTemplate.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "editor/PropertyPageView.h"
#include "editor/RemotePageView.h"

void buildEditorTemplate(ISpecifyPropertyPages* pages, char* templateText, RemotePages* remote) {
    if ((!pages && !remote) || !templateText) return;
    int32_t width = 0;
    int32_t height = 0;
    if (remote)
        remote->probePageSize(&width, &height);
    else
        PropertyPageView::probePageSize(pages, &width, &height);
    // A page that gives no size, or a zero one, gets 500 by 500; a 300 by 200 page yields
    // size="0,20,300,200", below the 20-pixel preset strip.
    if (width == 0 || height == 0) {
        width = 500;
        height = 500;
    }
    std::snprintf(templateText, editorTemplateTextSize,
                  "<template name=\"editor\">"
                  "<view name=\"host.PresetViewHorizontalSmall\" data=\"Preset\" size=\"0,0,140,20\"/>"
                  "<view name=\"propertyPages\" "
                  "size=\"0,20,%d,%d\""
                  "/>"
                  "</template>",
                  int(width), int(height));
}

int32_t editorGetTemplate(ISpecifyPropertyPages* pages, EditorTemplateText& state, const char* name, char* nameOut,
                          char* textOut, int32_t* sizeOut, RemotePages* remote) {
    if (!name || std::strcmp(name, "editor") != 0) return 1;
    // The host sized its buffer from the answer before: a page whose size has changed
    // since would make a longer text than that buffer holds.
    if (!(textOut && state.sizeAnswered)) buildEditorTemplate(pages, state.text, remote);
    // True only after a size-only request, so the very next text copy reuses the text that was
    // measured; any other call clears it.
    state.sizeAnswered = !textOut && sizeOut;
    const char* templateText = state.text;
    if (nameOut) std::strcpy(nameOut, "editor");
    if (textOut) std::strcpy(textOut, templateText);
    // Counts the terminating zero that the copy writes.
    if (sizeOut) *sizeOut = int32_t(std::strlen(templateText) + 1);
    return 0;
}

int32_t editorCreateView(ISpecifyPropertyPages* pages, const char* name, const ViewRect* rect, IModuleView** out,
                         RemotePages* remote) {
    if (!out) return 1;
    *out = nullptr;
    if (!name || std::strcmp(name, "propertyPages") != 0) return 1;
    if (remote) {
        RemotePageView* view = new (std::nothrow) RemotePageView(rect, remote);
        if (view) *out = view;
        return 0;
    }
    PropertyPageView* view = new (std::nothrow) PropertyPageView(rect, pages);
    if (view) *out = view->view();
    return 0;
}
