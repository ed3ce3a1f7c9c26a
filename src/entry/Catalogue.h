// The catalogue of installed MFX filters, filled once at process attach.
#pragma once

#include <windows.h>
#include <cstdint>

#include "RegistryPaths.h"
#include "host/FilterEntry.h"


// Scans the registry, probes unverified filters and registers usable ones with the
// static factory. True when at least one class was registered.
bool scanCatalogue();
// Probes the filters hosted in a helper that have no cached verdict and offers those
// that could be created; the host's first GetPluginFactory does this, outside the
// loader lock. Safe to call again.
void probeDeferredFilters();
// Frees the catalogue (process detach); harmless without one.
void freeCatalogue();

const FilterEntry* catalogueEntries();
int32_t catalogueCount();
