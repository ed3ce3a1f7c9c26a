// What the validator tells: a line for each check as it ends, a closing count, and the
// same in a JSON report (to a file, or alone on stdout).
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "ModuleLogFile.h"
#include "Options.h"
#include "ValidateChecks.h"

struct Verdict {
    std::string status;  // PASS, FAIL, SKIP
    std::string reason;
    std::string direct;  // the failing call, named by the direct run
    double seconds = 0;
    nlohmann::json details = nlohmann::json::object();
};

class ValidateReport {
public:
    // The opening line: which filter, which checks, which seed.
    ValidateReport(const Options& options, size_t checks);
    void add(const CheckInfo& check, const Verdict& verdict);
    // The closing count, and the JSON report where one was asked for; the exit code.
    int finish();

private:
    // Where the module's log ended when the run began: the helper's stops are told at the end.
    LogWatch log_;
    const Options& options_;
    FILE* text_;
    nlohmann::json report_;
    int32_t passed_ = 0, failed_ = 0, skipped_ = 0;
};
