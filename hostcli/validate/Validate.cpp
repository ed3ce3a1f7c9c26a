/*
 * Runs the validator's checks, each in a child process of this same program, and turns each
 * child's JSON lines into one verdict per check. runValidate picks the checks and hands each to
 * runOne, which starts a child with --run-check; the child runs runValidateCheck, which plays
 * repeat rounds with seeds seed, seed+1 and so on, and says its steps and outcome through
 * sayToParent. runOne reads the outcome and the last "step" and "call" lines. When the child died,
 * hung or reported an exception, runOne starts a second child with --direct, which calls the
 * filter without the module, so that the verdict can name the call that failed.
 */
#include "Validate.h"

#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "DirectDriver.h"
#include "ExceptionWatch.h"
#include "Win.h"
#include "LibraryLoader.h"
#include "Scan.h"
#include "ValidateChecks.h"
#include "ValidateReport.h"
#include "WarningCatcher.h"

using json = nlohmann::json;

namespace {

// The step of a check's child in which the filter is called without the module.
const char kDirectStep[] = "the filter's own calls, without the module";

// The filter's class as the module offers it; false when the module does not offer it.
bool filterClass(const Options& o, GUID& clsid) {
    // Gives false when the module cannot be loaded or does not offer o.filter; the load error is
    // dropped, because a missing class only means there is nothing to audit directly.
    LibraryLoader loader;
    std::string error;
    if (!loader.load(o.modulePath, &error) || !loader.find(o.filter)) return false;
    clsid = loader.find(o.filter)->classId;
    return true;
}

// The check's calls on the filter alone: "" when they raised nothing, stayed within the
// call limit and output nothing the module would have to drop; else what they did.
// unaudited: why they could not be made, when the filter can't be created here.
std::string directRound(const Options& o, const Check& check, const Round& round, std::string& unaudited) {
    GUID clsid;
    // When the module does not offer the class, nothing is audited and the round keeps its own
    // verdict.
    if (!filterClass(o, clsid)) return "";
    // If the child dies after this line, runOne sees this step as the last one and adds the last
    // "call" to its reason, which it does only for this step.
    sayToParent({{"step", kDirectStep}});
    DirectFilter filter(clsid, true, double(o.callLimitMs));
    const bool created = filter.create();
    if (created) check.direct(filter, round);
    // A call the DirectFilter named is reported even when creation failed, and it takes precedence
    // over the note about an unaudited filter.
    if (!filter.named().empty()) return "without the module: " + filter.named();
    if (!created) {
        std::vector<ScannedFilter> filters;
        std::string error;
        // The scan only explains why creation failed. If it fails or does not list the class, a
        // default FilterHosting is passed to unauditedNote.
        const ScannedFilter* f = scanFilters(filters, error) ? findScanned(filters, guidText(clsid)) : nullptr;
        unaudited = unauditedNote(f ? f->hosting : FilterHosting());
        return "";
    }
    if (!filter.audit().clean()) return "without the module: " + filter.audit().findings();
    return "";
}

// Checked in order: not started, then timed out, then an exit code given as exception text.
std::string deathText(const ChildResult& child, DWORD timeoutMs) {
    if (!child.started) return "the check's process could not be started (error " + std::to_string(child.startError) + ")";
    if (child.timedOut) return "no answer within " + std::to_string(timeoutMs) + " ms: killed";
    return "the process died with " + exceptionText(child.exitCode);
}

// Passes the options that shape a round, so the child plays the same seeds, repeats, stress size
// and call limit as the parent asked for.
std::vector<std::string> childArgs(const Options& o, const std::string& check, bool direct) {
    std::vector<std::string> args = {"validate", "--filter", o.filter, "--run-check", check, "--seed",
                                     std::to_string(o.seed), "--repeat", std::to_string(o.repeat),
                                     "--stress-events", std::to_string(o.stressEvents), "--call-limit-ms", std::to_string(o.callLimitMs)};
    if (!o.modulePath.empty()) args.insert(args.end(), {"--module", o.modulePath});
    if (direct) args.push_back("--direct");
    return args;
}

Verdict runOne(const Options& o, const CheckInfo& info) {
    Verdict v;
    ChildResult child = runChild(childArgs(o, info.name, false), DWORD(o.timeoutMs));
    v.seconds = child.seconds;
    const json* outcome = child.outcome();
    bool nameTheCall = false;
    if (outcome) {
        std::string status = outcome->value("status", "");
        // Any status other than "pass" or "skip", including a missing one, counts as FAIL.
        v.status = status == "pass" ? "PASS" : status == "skip" ? "SKIP" : "FAIL";
        v.reason = outcome->value("reason", "");
        v.details = outcome->value("details", json::object());
        nameTheCall = outcome->value("exception", false);
    }
    // A child that finishes normally exits with 0 or 1. Any other code, a timeout, or no outcome
    // line means it died or hung, so the verdict is rebuilt from deathText and the last step.
    if (!outcome || child.timedOut || (child.exitCode != 0 && child.exitCode != 1)) {
        // The process ended without its answer, or hung after it.
        std::string step = child.last("step");
        std::string call = child.last("call");
        v.status = "FAIL";
        v.reason = deathText(child, DWORD(o.timeoutMs)) + (step.empty() ? "" : " during " + step) +
                   (call.empty() || step != kDirectStep ? "" : " (in " + call + ")");
        // Exit code 2 with no outcome is the child refusing its arguments (an unknown check), so
        // what it printed is a better reason than a death message.
        if (!outcome && !child.timedOut && child.exitCode <= 2 && !child.text.empty()) v.reason = child.text;
        // Only a hang or an exception exit code calls for the direct rerun. This replaces the
        // outcome's own exception flag.
        nameTheCall = child.timedOut || child.exitCode > 2;
    }
    // The second child repeats the same rounds with --direct and reports the call that failed as
    // "named".
    if (v.status == "FAIL" && nameTheCall) {
        ChildResult direct = runChild(childArgs(o, info.name, true), DWORD(o.timeoutMs));
        std::string named = direct.last("named");
        std::string call = direct.last("call");
        // A named call wins. Otherwise the direct run's own death is described by its last call,
        // or by "loading the filter" if no call was made yet.
        if (!named.empty())
            v.direct = named;
        else if (direct.timedOut || direct.exitCode > 2)
            v.direct = (call.empty() ? "loading the filter" : call) +
                       (direct.timedOut ? " did not return within " + std::to_string(o.timeoutMs) + " ms"
                                        : " ended the process with " + exceptionText(direct.exitCode));
        else
            v.direct = "the failure did not repeat when the filter was called directly";
    }
    return v;
}

}  // namespace

// For example, a bridged filter with a 32-bit server and a 64-bit validator gives "...its server
// is a 32-bit DLL, which this 64-bit validator cannot load".
std::string unauditedNote(const FilterHosting& hosting) {
    const std::string note = "the filter's own output was not audited: ";
    if (hosting.kind != Hosting::Bridged) return note + "it could not be created in the validator's process";
    auto bits = [](BinaryArch arch) { return arch == BinaryArch::X64 ? "64-bit" : "32-bit"; };
    return note + "its server is a " + bits(hosting.arch) + " DLL, which this " + bits(ownArch()) +
           " validator cannot load";
}

// Returns 0 for pass, skip and every --direct run, 1 for a failed round, and 2 for an unknown
// check name. runOne relies on these codes.
int runValidateCheck(const Options& o) {
    const Check* check = findCheck(o.runCheck);
    if (!check) {
        std::fprintf(stderr, "palisander-host: no check \"%s\"\n", o.runCheck.c_str());
        return 2;
    }
    // A box would wait for a click that never comes.
    WarningCatcher catcher;
    // In this mode a fresh filter is made for each round, and the first call it names ends the
    // run. "named" is empty when nothing failed or the class is not offered.
    if (o.direct) {
        // Only to name the call that failed through the module.
        GUID clsid;
        if (!filterClass(o, clsid)) {
            sayToParent({{"named", ""}});
            return 0;
        }
        for (int32_t i = 0; i < o.repeat; ++i) {
            Round round{o, o.seed + uint32_t(i)};
            DirectFilter filter(clsid, true, double(o.callLimitMs));
            if (filter.create()) check->direct(filter, round);
            if (!filter.named().empty()) {
                sayToParent({{"named", filter.named()}});
                return 0;
            }
        }
        sayToParent({{"named", ""}});
        return 0;
    }
    // Counts exceptions that come out of the module's filter calls. Round::escapes and stepEnded
    // compare against this count.
    EscapeWatch::install(o.modulePath.empty() ? "palisander.dll" : o.modulePath);
    json last;
    for (int32_t i = 0; i < o.repeat; ++i) {
        Round round{o, o.seed + uint32_t(i)};
        bool passed = check->run(round);
        if (round.skipped) {
            sayToParent({{"status", "skip"}, {"reason", round.reason}});
            return 0;
        }
        // The module hides what it drops: the filter's own output is read without it,
        // also after a failure that was no exception (which the parent names by itself).
        if (passed || !round.exception) {
            std::string unaudited;
            std::string direct = directRound(o, *check, round, unaudited);
            // An audit finding turns a pass into a failure with that finding as its reason, or is
            // added to an existing failure's reason. passed takes round.fail's answer.
            if (!direct.empty()) passed = round.fail(passed ? direct : round.reason + "; " + direct);
            if (!unaudited.empty()) round.reason += "; " + unaudited;
        }
        if (!passed) {
            // For example, with seed 42 and repeat 3, a failure in the third round is prefixed
            // "round 3 (seed 44): ".
            std::string prefix =
                o.repeat > 1 ? "round " + std::to_string(i + 1) + " (seed " + std::to_string(round.seed) + "): " : "";
            sayToParent({{"status", "fail"},
                         {"reason", prefix + round.reason},
                         {"exception", round.exception},
                         {"details", round.details}});
            return 1;
        }
        // When every round passes, only the last round's reason and details are reported.
        last = {{"status", "pass"}, {"reason", round.reason}, {"details", round.details}};
    }
    sayToParent(last);
    return 0;
}

int runValidate(const Options& o) {
    std::vector<const CheckInfo*> chosen;
    for (const CheckInfo& c : validationChecks())
        if (o.only.empty() ? c.level <= o.level : o.only == c.name) chosen.push_back(&c);
    if (chosen.empty()) {
        std::string names;
        for (const CheckInfo& c : validationChecks()) names += std::string(names.empty() ? "" : ", ") + c.name;
        std::fprintf(stderr, "palisander-host: no check \"%s\" (the checks: %s)\n", o.only.c_str(), names.c_str());
        return 2;
    }
    ValidateReport report(o, chosen.size());
    // The checks run one after another, each in its own child process, in the order of
    // validationChecks.
    for (const CheckInfo* c : chosen) report.add(*c, runOne(o, *c));
    return report.finish();
}
