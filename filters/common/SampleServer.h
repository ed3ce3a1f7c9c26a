// What a sample filter DLL tells the server skeleton: it serves one filter class and
// its property page.
#pragma once

#include <windows.h>

#include "common/ParameterPage.h"
#include "common/SampleFilter.h"
#include "server/Server.h"

// Defines the server's two classes and answers them through comserver::thisServer. The filter is
// registered with both COM and filter keys and "Both" threading. Its page gets COM keys only and
// "Apartment", with " Property Page" appended to the name by literal concatenation. create treats
// every CLSID other than the filter's as the page; since serves is null, factories exist only for
// listed CLSIDs. The skeleton keeps the lifetime counts, and detaching unregisters the page window
// class.
#define SAMPLE_FILTER_SERVER(FilterType, filterClsid, pageClsid, displayName)                        \
    namespace {                                                                                   \
    const comserver::ServerClass kClasses[] = {                                                   \
        {filterClsid, displayName, "Both", comserver::kFilterClass},                              \
        {pageClsid, displayName " Property Page", "Apartment", comserver::kPageClass},            \
    };                                                                                            \
    HRESULT create(const CLSID& clsid, REFIID iid, void** out) {                                  \
        if (sameId(&clsid, &filterClsid)) return createSampleObject<FilterType>(iid, out);       \
        return createParameterPage(L"" displayName, iid, out);                                    \
    }                                                                                             \
    void detaching(bool) { ParameterPage::unregisterWindowClass(); }                              \
    const comserver::ServerDefinition kServer = {kClasses, 2, nullptr, nullptr, create, nullptr, nullptr, detaching}; \
    }                                                                                             \
    const comserver::ServerDefinition& comserver::thisServer() { return kServer; }
