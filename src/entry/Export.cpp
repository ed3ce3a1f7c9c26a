#include "entry/Catalogue.h"
#include "entry/PluginFactory.h"

// The module's one export; the caller owns the reference it gets.
extern "C" IModuleFactory* GetPluginFactory() {
    // Filters that run in a helper process are first probed here, where a process may
    // be started.
    probeDeferredFilters();
    PluginFactory& factory = theFactory();
    factory.AddRef();
    return &factory;
}
