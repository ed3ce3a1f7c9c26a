/*
 * Handles one loader notification per call: attach records the instance and fills the catalogue,
 * detach frees it, and thread detach informs the shared timer.
 */
#include "entry/LibraryMain.h"

#include "bridge/HelperProcess.h"
#include "entry/Catalogue.h"
#include "platform/ModuleLog.h"
#include "host/SharedTimer.h"

bool libraryMain(HINSTANCE instance, DWORD reason, bool processEnding) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        setModuleInstance(instance);
        return scanCatalogue();
    case DLL_PROCESS_DETACH:
        // A detach caused by process exit frees only the catalogue; the timer, helper job and log
        // are left alone, since threads already gone may have left them mid-change.
        if (!processEnding) timerModuleUnloading();
        freeCatalogue();
        if (!processEnding) {
            releaseHelperJob();
            modulelog::flush();
        }
        return true;
    case DLL_THREAD_DETACH:
        timerThreadEnding();
        return true;
    default:
        return true;
    }
}
