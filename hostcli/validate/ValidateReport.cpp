/*
 * Reports the validator's run as each check ends. The constructor prints the opening line and
 * seeds the JSON report. add counts one verdict, prints it and appends it to the report's checks
 * array. finish prints the closing counts, writes the JSON report where one was asked for, and
 * returns the exit code. When the report goes to stdout ("-"), the text lines go to stderr, so
 * stdout carries only the JSON.
 */
#include "ValidateReport.h"

#include "Session.h"

using json = nlohmann::json;

ValidateReport::ValidateReport(const Options& o, size_t checks)
    : options_(o), text_(o.report == "-" ? stderr : stdout) {
    // With only empty and level 2 this reads "at level 2"; otherwise it reads "check" followed by
    // the named check.
    std::string scope = o.only.empty() ? "at level " + std::to_string(o.level) : "check " + o.only;
    std::fprintf(text_, "validating \"%s\" %s, seed %u%s, call limit %d ms: %u check%s, each in its own process\n",
                 o.filter.c_str(), scope.c_str(), o.seed,
                 o.repeat > 1 ? (", " + std::to_string(o.repeat) + " rounds").c_str() : "", o.callLimitMs,
                 unsigned(checks), checks == 1 ? "" : "s");
    // Flushed now so the opening line shows before any check's own output.
    std::fflush(text_);
    report_ = {{"filter", o.filter},          {"level", o.level},   {"seed", o.seed},
               {"repeat", o.repeat},          {"callLimitMs", o.callLimitMs}, {"checks", json::array()}};
}

void ValidateReport::add(const CheckInfo& c, const Verdict& v) {
    (v.status == "PASS" ? passed_ : v.status == "SKIP" ? skipped_ : failed_)++;
    // A reason "timed out" with direct "onEvent" prints as "timed out; directly: onEvent"; an
    // empty direct adds nothing.
    std::string line = v.reason + (v.direct.empty() ? "" : "; directly: " + v.direct);
    std::fprintf(text_, "%-4s %-20s %s (%.1f s)\n", v.status.c_str(), c.name, line.c_str(), v.seconds);
    std::fflush(text_);
    report_["checks"].push_back({{"name", c.name},
                                 {"level", c.level},
                                 {"status", v.status},
                                 {"reason", v.reason},
                                 {"direct", v.direct},
                                 {"seconds", v.seconds},
                                 {"details", v.details}});
}

int ValidateReport::finish() {
    // Every check's process has let the filter go: what its helpers went through is logged.
    const HelperStops stops = helperStops(log_.added(), options_.filter);
    if (stops.stops)
        std::fprintf(text_, "during the checks%s\n", stops.summary().substr(1).c_str());
    std::fprintf(text_, "%d passed, %d failed%s\n", passed_, failed_,
                 skipped_ ? (", " + std::to_string(skipped_) + " skipped").c_str() : "");
    report_["helper_stops"] = stops.stops;
    report_["helper_restarts"] = stops.restarts;
    report_["stopped_for_good"] = stops.forGood;
    report_["passed"] = passed_;
    report_["failed"] = failed_;
    report_["skipped"] = skipped_;
    if (options_.report == "-") {
        std::printf("%s\n", report_.dump(2).c_str());
    } else if (!options_.report.empty()) {
        std::string error;
        std::string body = report_.dump(2) + "\n";
        // A failed write ends the run with exit code 2, whatever the checks found.
        if (!writeFileAtomically(options_.report, std::vector<uint8_t>(body.begin(), body.end()), error)) {
            std::fprintf(stderr, "palisander-host: %s\n", error.c_str());
            return 2;
        }
    }
    // Skipped checks leave the exit code at 0; a single failure makes it 1.
    return failed_ ? 1 : 0;
}
