/*
 * Hands out name tables as a list that always holds one table. Each `table` call creates a fresh
 * `NameTable` of the list's kind, ignoring the index.
 */
#include "services/NameTableList.h"

#include <new>

#include "ComIds.h"
#include "services/NameTable.h"

const InterfaceSlot* NameTableList::interfaceTable() {
    static const InterfaceSlot table[] = {
        entry<IMfxNameTableList>(&comid::IUnknown),
        entry<IMfxNameTableList>(&mfxid::IMfxNameTableList),
        end(),
    };
    return table;
}

HRESULT STDMETHODCALLTYPE NameTableList::count(int32_t* out) {
    if (!out) return E_POINTER;
    *out = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NameTableList::table(int32_t index, IMfxNameTable** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) NameTable(kind_);
    return *out ? S_OK : E_OUTOFMEMORY;
}
