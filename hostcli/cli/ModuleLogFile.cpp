/*
 * Reads the module's tab-separated log for the command-line host. A LogWatch remembers the file's
 * length when it is made. Its added returns the complete lines written since then, reading on
 * across a move of the full log to the ".1" file and holding a partly written last line in
 * pending_ until its newline arrives. parseLogLine splits a line into fields, helperStops counts
 * one filter's helper events from such lines, and runLog prints the whole log, older part first,
 * as text or JSON, then with --follow keeps polling.
 */
#include "ModuleLogFile.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include "Win.h"

namespace {

// Always yields at least one part: an empty line gives one empty string, and "a\t\tb" gives three
// parts with an empty middle.
std::vector<std::string> split(const std::string& line, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = line.find(by, at)) != std::string::npos; at = next + 1) parts.push_back(line.substr(at, next - at));
    parts.push_back(line.substr(at));
    return parts;
}

// A missing or unreadable file counts as size 0, so a watch made before the log exists starts at
// its beginning.
uint64_t fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The file's bytes from offset on; empty when there is no such file.
std::string readFrom(const std::wstring& path, uint64_t offset) {
    // The share flags let the module keep writing, renaming or deleting the file while it is open
    // here.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return "";
    const HANDLE f = file.get();
    std::string text;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    // If the seek fails nothing is read and the result is empty. An offset at or past the end also
    // yields nothing.
    if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN)) {
        char chunk[65536];
        DWORD got = 0;
        while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got) text.append(chunk, got);
    }
    return text;
}

// Strips a CR left by CRLF endings and drops blank lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string& line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

nlohmann::json jsonOf(const std::string& line) {
    LogEntry e;
    // A line that is not of the log's shape is kept whole under "note" rather than dropped.
    if (!parseLogLine(line, &e)) return {{"note", line}};
    return {{"time", e.time}, {"pid", e.pid}, {"filter", e.filter}, {"clsid", e.clsid}, {"hosting", e.hosting},
            {"what", e.what}};
}

void show(const std::string& line, bool json) {
    // The replace handler substitutes invalid UTF-8 instead of throwing during dump.
    if (json)
        std::printf("%s\n", jsonOf(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    else
        std::printf("%s\n", line.c_str());
}

// 1 gives "once" and 3 gives "3 times".
std::string times(int n) { return n == 1 ? "once" : std::to_string(n) + " times"; }

}  // namespace

// Needs at least six tab-separated fields, with the second starting "pid ". Tabs inside the
// message are put back, so a seventh field is joined onto what: "...\tstopped: a\tb" keeps what as
// "stopped: a\tb".
bool parseLogLine(const std::string& line, LogEntry* out) {
    const std::vector<std::string> parts = split(line, '\t');
    if (parts.size() < 6 || parts[1].compare(0, 4, "pid ") != 0) return false;
    out->time = parts[0];
    out->pid = parts[1].substr(4);
    out->filter = parts[2];
    out->clsid = parts[3];
    out->hosting = parts[4];
    out->what = parts[5];
    for (size_t i = 6; i < parts.size(); ++i) out->what += "\t" + parts[i];
    return true;
}

std::wstring moduleLogPath() {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    // GetEnvironmentVariableW returns the needed size when the buffer is too small, so n >=
    // MAX_PATH means the value did not fit.
    if (n == 0 || n >= MAX_PATH) return L"";
    return std::wstring(base) + L"\\Palisander\\palisander.log";
}

LogWatch::LogWatch() : at_(fileSize(moduleLogPath())) {}

std::vector<std::string> LogWatch::added() {
    const std::wstring path = moduleLogPath();
    if (path.empty()) return {};
    std::string text;
    // Smaller than before: the module moved the full log aside and began a new one.
    if (fileSize(path) < at_) {
        text = readFrom(path + L".1", at_);
        at_ = 0;
    }
    const std::string fresh = readFrom(path, at_);
    // The offset advances by every byte read, including a partial last line, because that partial
    // line is kept in pending_.
    at_ += fresh.size();
    text = pending_ + text + fresh;
    // A line still being written waits for its end.
    const size_t end = text.rfind('\n');
    // Without any newline, all the text waits, and nothing is returned until a line is complete.
    pending_ = end == std::string::npos ? text : text.substr(end + 1);
    return linesOf(end == std::string::npos ? std::string() : text.substr(0, end + 1));
}

std::string HelperStops::summary() const {
    // Returns empty when no stop and no call past the limit was seen. Otherwise the text starts
    // with the stop count, which may be "0 times".
    if (!stops && !pastLimit) return "";
    std::string text = "; its helper stopped " + times(stops);
    if (restarts) text += " and was started again " + times(restarts);
    if (forGood) text += ", then for good";
    return text;
}

HelperStops helperStops(const std::vector<std::string>& lines, const std::string& filter) {
    HelperStops found;
    for (const std::string& line : lines) {
        LogEntry e;
        // Unparsed lines are skipped.
        if (!parseLogLine(line, &e) || (_stricmp(e.clsid.c_str(), filter.c_str()) != 0 && e.filter != filter)) continue;
        if (e.what.compare(0, 9, "stopped: ") == 0) ++found.stops;
        if (e.what.compare(0, 17, "stopped for good:") == 0) found.forGood = true;
        if (e.what.compare(0, 13, "started again") == 0) ++found.restarts;
        // The other three phrases must start the message, but this one counts wherever it appears
        // in it.
        if (e.what.find("did not answer in time") != std::string::npos) ++found.pastLimit;
    }
    return found;
}

int runLog(const Options& o) {
    const std::wstring path = moduleLogPath();
    if (path.empty()) {
        std::fprintf(stderr, "palisander-host: the user's local application data folder is unknown (LOCALAPPDATA)\n");
        return 1;
    }
    // The older part first, then the current file.
    std::vector<std::string> lines = linesOf(readFrom(path + L".1", 0));
    for (std::string& line : linesOf(readFrom(path, 0))) lines.push_back(line);
    // Without --follow, JSON is one indented array. With --follow, each line becomes its own JSON
    // object so lines can be added as they arrive.
    if (o.json && !o.follow) {
        nlohmann::json all = nlohmann::json::array();
        for (const std::string& line : lines) all.push_back(jsonOf(line));
        std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    for (const std::string& line : lines) show(line, o.json);
    std::fflush(stdout);
    if (!o.follow) return 0;
    // The watch starts where the file ends now, so following prints only lines added after the
    // full listing.
    LogWatch watch;
    for (;;) {
        // Polls every 200 ms with no exit; only interrupting the process ends it.
        Sleep(200);
        for (const std::string& line : watch.added()) show(line, o.json);
        std::fflush(stdout);
    }
}
