/*
 * Gives every host interface a default answer and routes interface lookup through a fixed table.
 * QueryInterface first matches an identifier in interfaceTable and then asks answers, which hides
 * IStatePersistence while persistenceExposed is false. initialize takes the module host from the
 * context and holds one use of the shared timer until terminate or destruction. The editor
 * operations serve RT_RCDATA resources of this module, chosen by templateResourceId or by a number
 * given as text, and they report success as 0 and failure as 1.
 */
#include "host/ModuleObject.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/ModuleHandle.h"
#include "host/SharedTimer.h"

// The registry keeps this object's IParameterSet as its owner.
ModuleObject::ModuleObject(const void* classId16)
    : classId(classId16), parameters(static_cast<IParameterSet*>(this)) {}

ModuleObject::~ModuleObject() {
    // A host that never called terminate must not keep the timer running.
    if (timerHeld) releaseTimer();
}

const InterfaceSlot* ModuleObject::interfaceTable() {
    // Three identifiers, IUnknown among them, map to IMidiModule, so a query for IUnknown always
    // gets the same pointer. Paired identifiers share one interface and the one count.
    static const InterfaceSlot table[] = {
        entry<IMidiModule>(hostid::IUnknown.bytes()),
        entry<IMidiModule>(hostid::IMidiModule.bytes()),
        entry<IMidiModule>(hostid::IModuleBase.bytes()),
        entry<IParameterSet>(hostid::IParameterSet.bytes()),
        entry<IParameterSet>(hostid::IParameterSet2.bytes()),
        entry<IEditorDescription>(hostid::IEditorDescription.bytes()),
        entry<IEditorDescription>(hostid::IEditorDescription2.bytes()),
        entry<IViewFactory>(hostid::IViewFactory.bytes()),
        entry<IStatePersistence>(hostid::IStatePersistence.bytes()),
        end(),
    };
    return table;
}

bool ModuleObject::answers(const void* id) const {
    return persistenceExposed || !hostid::IStatePersistence.equals(id);
}

HRESULT STDMETHODCALLTYPE ModuleObject::initialize(IUnknown* context) {
    if (!context) return E_INVALIDARG;
    ComRef<IMidiModuleHost> host;
    // A context without a usable IMidiModuleHost fails before any state changes, so an earlier
    // initialize stays in force.
    if (context->QueryInterface(hostid::IMidiModuleHost.guid(), host.putVoid()) != S_OK || !host)
        return E_INVALIDARG;
    // A second initialize without terminate replaces the references and keeps one timer use.
    moduleHost = std::move(host);
    initContext.share(context);
    // timerHeld keeps to one acquire per object. Two initialize calls and one terminate leave the
    // shared user count where it was before.
    if (!timerHeld) {
        acquireTimer();
        timerHeld = true;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ModuleObject::terminate() {
    // Only a use this object took is given back, so a stray terminate can't stop
    // another object's timer.
    if (timerHeld) {
        releaseTimer();
        timerHeld = false;
    }
    moduleHost.reset();
    initContext.reset();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ModuleObject::getInfo(ModuleInfo* info) {
    if (!info) return E_POINTER;
    // Only a caller whose struct is at least sizeof(ModuleInfo) gets hasEditor. A smaller one
    // still gets S_OK with nothing written.
    if (info->size >= sizeof(ModuleInfo)) info->hasEditor = hasEditor;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ModuleObject::setValue(int32_t newValue) {
    value = newValue;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ModuleObject::onEvent(HostEvent event) {
    // Before initialize or after terminate there is no host to send to.
    if (!moduleHost) return E_UNEXPECTED;
    return HRESULT(moduleHost->outputEventNow(event));
}

HRESULT STDMETHODCALLTYPE ModuleObject::process(int32_t, int32_t, uint8_t) { return S_OK; }
HRESULT STDMETHODCALLTYPE ModuleObject::reposition(uint32_t) { return S_OK; }
HRESULT STDMETHODCALLTYPE ModuleObject::cycleJump(int32_t, int32_t) { return S_OK; }

HRESULT STDMETHODCALLTYPE ModuleObject::stop(int32_t) {
    running = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ModuleObject::start(int32_t) {
    running = true;
    return S_OK;
}

int32_t STDMETHODCALLTYPE ModuleObject::findByName(const char* name, ParameterEntry** out) {
    // These IParameterSet methods return 0 for success and 1 for failure, not an HRESULT.
    if (!out) return 1;
    *out = parameters.findByName(name);
    return *out ? 0 : 1;
}

int32_t STDMETHODCALLTYPE ModuleObject::queryEntry(uint32_t, uint32_t) { return 1; }

int32_t STDMETHODCALLTYPE ModuleObject::entryCount() { return parameters.count(); }

int32_t STDMETHODCALLTYPE ModuleObject::nameByIndex(int32_t index, char* buffer128) {
    const char* name = parameters.nameAt(index);
    if (!name || !buffer128) return 1;
    // strncpy leaves the text unterminated when the name fills 128 bytes, so the next line cuts it
    // to 127 characters. The caller's buffer must hold 128 bytes.
    std::strncpy(buffer128, name, ParameterRegistry::nameSize);
    buffer128[ParameterRegistry::nameSize - 1] = 0;
    return 0;
}

int32_t STDMETHODCALLTYPE ModuleObject::findById(uint32_t id, ParameterEntry** out) {
    if (!out) return 1;
    *out = parameters.findById(id);
    return *out ? 0 : 1;
}

int32_t STDMETHODCALLTYPE ModuleObject::getClassId(uint8_t* out16) {
    if (!out16) return 1;
    std::memcpy(out16, classId.bytes(), 16);
    return 0;
}

int32_t STDMETHODCALLTYPE ModuleObject::setState(const void*, int32_t) { return 1; }

int32_t STDMETHODCALLTYPE ModuleObject::getState(void*, int32_t* size) {
    if (size) *size = 0;
    return 1;
}

bool ModuleObject::isEditorView(const char* viewName) {
    return viewName && (std::strcmp(viewName, "editor") == 0 || std::strcmp(viewName, "inspector") == 0);
}

int32_t STDMETHODCALLTYPE ModuleObject::getViewParameters(const char* viewName, IParameterSet** out) {
    if (!out) return 1;
    *out = nullptr;
    if (!isEditorView(viewName)) return 1;
    // The caller receives its own reference on this object's single count and must release it.
    AddRef();
    *out = static_cast<IParameterSet*>(this);
    return 0;
}

int32_t STDMETHODCALLTYPE ModuleObject::getTemplate(const char* viewName, char* nameOut, char* textOut,
                                                    int32_t* sizeOut) {
    if (!isEditorView(viewName)) return 1;
    // viewName is "editor" or "inspector" here, so at most 10 bytes are written.
    if (nameOut) std::strcpy(nameOut, viewName);
    return loadResource(templateResourceId, textOut, sizeOut) ? 0 : 1;
}

int32_t STDMETHODCALLTYPE ModuleObject::getResource(const char* number, void* buffer, int32_t* size) {
    int id = 0;
    // "12" gives 12, while null or "abc" gives 0, which loadResource refuses.
    if (!number || std::sscanf(number, "%d", &id) != 1) id = 0;
    return loadResource(id, buffer, size) ? 0 : 1;
}

bool ModuleObject::loadResource(int32_t id, void* buffer, int32_t* size) {
    // Above 0xFFFF the number would be taken for a resource name pointer.
    if (id <= 0 || id > 0xFFFF) return false;
    HMODULE module = moduleInstance();
    // Type 10 is RT_RCDATA.
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));
    if (!resource) return false;
    const DWORD bytes = SizeofResource(module, resource);
    // The size is written before the load, so a load that fails still leaves *size set while the
    // call returns false.
    if (size) *size = int32_t(bytes);
    if (buffer) {
        HGLOBAL loaded = LoadResource(module, resource);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        if (!data) return false;
        std::memcpy(buffer, data, bytes);
    }
    return true;
}

// No view is ever made: *out is cleared and the call reports failure.
int32_t STDMETHODCALLTYPE ModuleObject::createView(const char*, const ViewRect*, IModuleView** out) {
    if (out) *out = nullptr;
    return 1;
}

int32_t STDMETHODCALLTYPE ModuleObject::probeView(uint32_t) { return 1; }
