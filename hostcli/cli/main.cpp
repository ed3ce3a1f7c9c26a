// palisander-host: a command-line host that uses palisander.dll as a sequencer does.
#include <windows.h>
#include <objbase.h>
#include <ole2.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Bench.h"
#include "Editor.h"
#include "Live.h"
#include "LibraryLoader.h"
#include "ModuleLogFile.h"
#include "Options.h"
#include "Render.h"
#include "Scan.h"
#include "Validate.h"

namespace {

// Loads the library at o.modulePath and prints its factory name and each class's CLSID, name and
// category. With o.json set it prints indented JSON, otherwise a fixed-width table. A failed load
// gives exit code 1.
int runList(const Options& o) {
    LibraryLoader loader;
    std::string error;
    if (!loader.load(o.modulePath, &error)) {
        std::fprintf(stderr, "palisander-host: %s\n", error.c_str());
        return 1;
    }
    const std::vector<PluginClass>& classes = loader.classes();
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const PluginClass& c : classes)
            list.push_back({{"clsid", guidText(c.classId)}, {"name", c.name}, {"category", c.category}});
        std::printf("%s\n", nlohmann::json({{"factory", loader.factoryName()}, {"classes", list}}).dump(2).c_str());
        return 0;
    }
    // One class prints "1 class"; any other count, 0 included, prints "N classes".
    std::printf("%s: %u class%s\n", loader.factoryName().c_str(), unsigned(classes.size()),
                classes.size() == 1 ? "" : "es");
    std::printf("%-38s  %-24s  %s\n", "CLSID", "Name", "Category");
    for (const PluginClass& c : classes)
        std::printf("%-38s  %-24s  %s\n", guidText(c.classId).c_str(), c.name.c_str(), c.category.c_str());
    return 0;
}

// Keeps OLE initialised for the rest of main and uninitialises it on the way out, but only when
// initialisation succeeded.
struct OleSession {
    bool ok;
    OleSession() : ok(SUCCEEDED(OleInitialize(nullptr))) {}
    ~OleSession() {
        if (ok) OleUninitialize();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Plain line ends on pipes, as scripts reading the output expect.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Critical-error and file-open failures come back to the code as errors instead of appearing
    // as system dialog boxes.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::string error;
    // A command line that cannot be parsed exits with 2.
    if (!parseOptions(args, options, error)) {
        std::fprintf(stderr, "palisander-host: %s\n", error.c_str());
        return 2;
    }
    if (options.command == Command::Help) {
        // Help with no arguments at all counts as a usage error: the text goes to stderr and the
        // exit code is 2. When help is asked for, it goes to stdout with exit code 0.
        std::fputs(options.helpText.c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (options.command == Command::Version) {
        std::printf("%s\n", versionLine().c_str());
        return 0;
    }
    // Help and version are answered before this point, so they run without OLE.
    OleSession ole;
    if (!ole.ok) {
        std::fprintf(stderr, "palisander-host: COM could not be initialised\n");
        return 1;
    }
    switch (options.command) {
    case Command::List: return runList(options);
    case Command::Render: return runRender(options);
    case Command::Live: return runLive(options);
    case Command::Editor: return runEditor(options);
    case Command::Bench: return runBench(options);
    // When runCheck is set, validate runs that one check instead of the whole validation.
    case Command::Validate: return options.runCheck.empty() ? runValidate(options) : runValidateCheck(options);
    case Command::Scan: return runScan(options);
    case Command::Forget: return runForget(options);
    case Command::Log: return runLog(options);
    case Command::Isolate: return runIsolate(options);
    case Command::Help:
    case Command::Version: break;
    }
    // Help and Version return earlier, so only a command not handled above reaches this.
    return 2;
}
